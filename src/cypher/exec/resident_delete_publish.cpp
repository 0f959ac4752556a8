#include "cypher/exec/resident_delete_publish.h"

#include <algorithm>

#include "cypher/exec/query_engine.h"
#include "cypher/exec/resident_writes.h"
#include "cypher/exec/writes.h"
#include "cypher/resident/delete_compile.h"
#include "types/parallel_first_fault.h"
#include "types/prefault_pages.h"

namespace qv::cypher::exec {
namespace {

using types::ErrorCode;
using types::Result;
namespace mu = graph::mutation;
using execution::ResidentDeleteIntentOrigin;

std::unexpected<types::Error> corrupt(const char* message) { return types::fail(ErrorCode::CorruptStorage, message); }

// A read is the backend's claim to have seen the row at a layer and revision
// of the generation it pinned: a layer the plan does not see, or a revision
// the generation cannot hold, means it read another graph; a stamp the
// statement's row does not carry, that it read another version of the row.
// Reads in ascending entity order (a scan's, on an image laid out by id) are
// filed as one sorted batch: through the pending list, each 64k of them were
// merged into the whole read set so far, a cost growing as the square of a
// read set of millions.
constexpr std::size_t kStampTablesFrom = 1024;

// The three ways a read fails, kept out of the filing loop.
[[gnu::cold, gnu::noinline]] std::unexpected<types::Error> read_outside(bool relationship, std::string_view family,
                                                                        const ResidentReadTexts* texts) {
  if (texts) return corrupt(relationship ? texts->outside_relationship : texts->outside_node);
  return types::fail(ErrorCode::CorruptStorage, "resident {} {} read lies outside the pinned generation", family,
                     relationship ? "relationship" : "node");
}
[[gnu::cold, gnu::noinline]] std::unexpected<types::Error> read_missing(bool relationship, std::string_view family,
                                                                        const ResidentReadTexts* texts) {
  if (texts) return corrupt(relationship ? texts->missing_relationship : texts->missing_node);
  return types::fail(ErrorCode::CorruptStorage, "resident {} read set contains a missing {}", family,
                     relationship ? "relationship" : "node");
}
[[gnu::cold, gnu::noinline]] std::unexpected<types::Error> read_other_version(bool relationship,
                                                                              std::string_view family,
                                                                              const ResidentReadTexts* texts) {
  if (texts) return corrupt(relationship ? texts->outside_relationship : texts->outside_node);
  return types::fail(ErrorCode::CorruptStorage, "resident {} {} read names another version of its row", family,
                     relationship ? "relationship" : "node");
}

// Reads filed on the pool from this many, in blocks of the grain: each is
// a stamp lookup in the store's columns, and a bulk DELETE files millions.
constexpr std::size_t kFileOnPoolFrom = std::size_t{1} << 16;
constexpr std::uint64_t kFileGrain = std::uint64_t{1} << 14;

// A read's fault, named by its place here: the kind of entity, then the
// first check it fails.
constexpr char kReadFault[6] = {};
enum : std::size_t { kNodeOutside, kNodeMissing, kNodeOther, kEdgeOutside, kEdgeMissing, kEdgeOther };

// One read into its place in the batch, or the first check it fails.
struct ReadFiler {
  std::span<const execution::ResidentMutationReadDependency> reads;
  const GraphReadView& view;
  const std::optional<GraphReadView::NodeStamps>& stamps;
  types::LayerMask layers;
  std::uint64_t pinned_revision;
  std::vector<EntityReads::value_type>& batch;

  // Flattened: the stamp lookups inline into the filing loop.
  [[gnu::flatten]] const char* operator()(std::uint64_t i) const {
    const auto& read = reads[i];
    if (read.kind == types::EntityKind::Relationship) {
      if (!layers.contains(read.layer) || read.revision > pinned_revision) return &kReadFault[kEdgeOutside];
      auto edge = view.edge_dense(read.row);
      if (!edge) return &kReadFault[kEdgeMissing];
      if (edge->layer() != read.layer || edge->revision() != read.revision) return &kReadFault[kEdgeOther];
      batch[i] = {EntityDependency::relationship(edge->id().value), read.revision};
      return nullptr;
    }
    if (!layers.contains(read.layer) || read.revision > pinned_revision) return &kReadFault[kNodeOutside];
    GraphReadView::NodeStamp node;
    bool seen = false;
    if (stamps) {
      seen = stamps->at(read.row, node);
    } else if (auto row = view.node_dense(read.row)) {
      node = GraphReadView::NodeStamp{row->id(), row->layer(), row->revision()};
      seen = true;
    }
    if (!seen) return &kReadFault[kNodeMissing];
    if (node.layer != read.layer || node.revision != read.revision) return &kReadFault[kNodeOther];
    batch[i] = {EntityDependency::node(node.id.value), read.revision};
    return nullptr;
  }
};

Result<void> file_resident_reads(std::span<const execution::ResidentMutationReadDependency> reads,
                                 const GraphReadView& view, ExecutionState& state, std::string_view family,
                                 std::uint64_t pinned_revision, const ResidentReadTexts* texts) {
  std::vector<EntityReads::value_type> batch;
  batch.reserve(reads.size());
  // Fresh memory, faulted in on the pool before it is sized: a read set of
  // millions is hundreds of megabytes of faults on this thread otherwise.
  types::prefault_pages(batch.data(), batch.capacity() * sizeof(EntityReads::value_type));
  batch.resize(reads.size());
  // Page tables of the node columns pay for themselves over many reads.
  std::optional<GraphReadView::NodeStamps> stamps;
  if (reads.size() >= kStampTablesFrom) stamps.emplace(view);
  const ReadFiler file{reads, view, stamps, state.layers, pinned_revision, batch};
  // The fault a pass in read order meets first, whichever block finds one.
  const char* fault = nullptr;
  if (reads.size() >= kFileOnPoolFrom) {
    fault = types::first_fault_of(reads.size(), kFileGrain, file);
  } else {
    for (std::size_t i = 0; i < reads.size() && fault == nullptr; ++i) fault = file(i);
  }
  if (fault != nullptr) {
    const auto k = static_cast<std::size_t>(fault - kReadFault);
    const bool relationship = k >= kEdgeOutside;
    if (k % 3 == kNodeOutside) return read_outside(relationship, family, texts);
    if (k % 3 == kNodeMissing) return read_missing(relationship, family, texts);
    return read_other_version(relationship, family, texts);
  }
  // Nodes sort before relationships and each kind by id: the batch is in
  // the read set's order when every entity sorts after the one before it
  // (a scan's reads, on an image laid out by id).
  const auto unordered = [&](std::uint64_t i) -> const char* {
    return batch[i].first < batch[i + 1].first ? nullptr : "unordered";
  };
  bool ascending = true;
  if (batch.size() >= kFileOnPoolFrom) {
    ascending = types::first_fault_of(batch.size() - 1, kFileGrain, unordered) == nullptr;
  } else {
    for (std::size_t i = 0; i + 1 < batch.size() && ascending; ++i) ascending = unordered(i) == nullptr;
  }
  if (!ascending) {
    for (const auto& [entity, held] : batch) state.record_entity(entity, held);
    return {};
  }
  // Reads still pending came first: filed before the batch, which replaces
  // what they say of the same entities.
  state.file_entity_reads();
  state.dependencies.entities.merge(std::move(batch));
  return {};
}

// Whether the relationships named as detached are exactly `detached` (each
// once). Both come ascending by id where the store keeps its rows in id
// order, a scan's batches' order; otherwise they are compared sorted.
bool detached_as_intents(std::span<const execution::ResidentDeleteIntent> intents,
                         std::vector<graph::EdgeId>& detached) {
  const auto by_id = [](graph::EdgeId a, graph::EdgeId b) { return a.value < b.value; };
  if (!std::is_sorted(detached.begin(), detached.end(), by_id)) std::sort(detached.begin(), detached.end(), by_id);
  std::size_t k = 0;
  bool same = true;
  for (const auto& intent : intents) {
    if (intent.origin != ResidentDeleteIntentOrigin::DetachIncident) continue;
    same = same && k < detached.size() && detached[k].value == intent.target_id;
    ++k;
  }
  if (same && k == detached.size()) return true;
  if (k != detached.size()) return false;
  std::vector<std::uint64_t> named;
  named.reserve(k);
  for (const auto& intent : intents)
    if (intent.origin == ResidentDeleteIntentOrigin::DetachIncident) named.push_back(intent.target_id);
  std::sort(named.begin(), named.end());
  for (std::size_t i = 0; i < k; ++i)
    if (named[i] != detached[i].value) return false;
  return true;
}

Result<Rows> publish_deletes(const PhysicalPlan& plan, const resident::ResidentDeleteWrite& write,
                             const GraphReadView& view, ExecutionState& state, ExecutionContext& context) {
  const execution::ResidentDeleteRequest& q = *write.request;
  const execution::ValidatedResidentDeleteResult& r = write.result;
  // Node deletions run as batches on the overlay (the validated intents hold
  // the nodes last, ascending by id), with what each single DeleteNode would
  // leave: its write target, mutation and count, in intent order.
  std::vector<GraphReadView::NodeDeletion> batch;
  // One mutation an intent but the detached relationships' (their nodes'
  // deletes take them): reserved and faulted in on the pool, so a bulk
  // DELETE's millions are neither moved as the list grows nor faulted in a
  // page at a time here. In the kernel's own pages: a list written once
  // and dropped after its commit is not worth a compaction stall.
  const auto detaching =
      static_cast<std::size_t>(std::count_if(r.intents.begin(), r.intents.end(), [](const auto& intent) {
        return intent.origin == ResidentDeleteIntentOrigin::DetachIncident;
      }));
  const std::size_t held = state.graph_mutations.size();
  state.graph_mutations.reserve(held + r.intents.size() - detaching);
  types::prefault_pages(state.graph_mutations.data() + held,
                        (r.intents.size() - detaching) * sizeof(state.graph_mutations[0]),
                        types::PrefaultPages::Default);
  // The relationships the nodes' detaching deletes took, held against the
  // intents that name them once the nodes are gone: the counts and write
  // targets follow the intents and the graph the adjacency, so a list that
  // misses one, or names one no deleted node held, would leave wrong counts
  // without an error. The two being the same, each intent's relationship
  // existed, so none is looked up by id.
  std::vector<graph::EdgeId> detached;
  detached.reserve(detaching);
  // A target an intent (some may be held already).
  state.dependencies.write_targets.reserve(state.dependencies.write_targets.size() + r.intents.size());
  // The overlay's room for the batches' nodes and the relationships their
  // detaching deletes take (a named relationship's delete is filed singly).
  const auto nodes = static_cast<std::size_t>(std::count_if(r.intents.begin(), r.intents.end(), [](const auto& intent) {
    return intent.target_kind == types::EntityKind::Node;
  }));
  state.view().reserve_deletions(nodes, detaching);
  auto delete_batch = [&]() -> Result<void> {
    if (batch.empty()) return {};
    std::size_t applied = 0;
    auto deleted = state.view().delete_nodes(batch, state.write_revision, applied, &detached);
    for (std::size_t i = 0; i < applied; ++i) {
      state.dependencies.write_targets.insert(EntityDependency::node(batch[i].node.value));
      state.graph_mutations.push_back(mu::DeleteNode{batch[i].node, batch[i].detach, state.write_revision});
      state.count(UpdateCounter::NodesDeleted);
    }
    if (!deleted) {
      const GraphReadView::NodeDeletion& failed = batch[applied];
      if (!view.node(failed.node)) return corrupt("validated resident DELETE node target disappeared");
      const types::Error& e = deleted.error();
      if (!failed.detach && e.code() == ErrorCode::QueryType && e.message() == "node still has relationships")
        return corrupt("backend authorized an ordinary DELETE for a connected node");
      return std::unexpected(deleted.error());
    }
    batch.clear();
    return {};
  };
  std::uint64_t index = 0;
  for (const auto& intent : r.intents) {
    QV_CHECK(poll_row(index++, context));
    if (intent.command >= q.commands.size())
      return types::fail(ErrorCode::Internal, "validated resident DELETE command disappeared");
    if (intent.target_kind == types::EntityKind::Relationship) QV_CHECK(delete_batch());
    if (intent.origin == ResidentDeleteIntentOrigin::DetachIncident) {
      // Removed by its node's detaching delete below; deleted as surely as a
      // named one, so it counts and (below) a concurrent change to it
      // conflicts.
      state.count(UpdateCounter::RelationshipsDeleted);
      continue;
    }
    if (intent.target_kind == types::EntityKind::Relationship) {
      if (!view.edge(graph::EdgeId(intent.target_id)))
        return corrupt("validated resident DELETE relationship target disappeared");
      QV_CHECK(apply_mutation(mu::DeleteEdge{graph::EdgeId(intent.target_id), state.write_revision}, state));
      state.count(UpdateCounter::RelationshipsDeleted);
      continue;
    }
    batch.push_back({graph::NodeId(intent.target_id), q.commands[intent.command].detach});
    // Cancellation is seen between batches as between single deletions.
    if (batch.size() == kPollStride) QV_CHECK(delete_batch());
  }
  QV_CHECK(delete_batch());
  if (!detached_as_intents(r.intents, detached))
    return corrupt("validated resident DELETE intents disagree with the relationships its nodes held");
  // The detached relationships' write targets after the nodes': every node
  // sorts before every relationship, so targets filed in that order (and
  // each kind ascending, a scan's order) append, where relationships first
  // put every node aside to be sorted and merged in.
  for (const graph::EdgeId e : detached)
    state.dependencies.write_targets.insert(EntityDependency::relationship(e.value));

  std::vector<ResidentOutputColumn> columns;
  if (r.final_relation) {
    // The continuation's one column, typed by its source: an integer, the
    // name of a relationship type, or a null entity.
    if (!q.continuation) return corrupt("resident DELETE final relation has no compiled continuation");
    const execution::ResidentDeleteFinalRelation& f = *r.final_relation;
    if (f.values.size() != f.row_count || f.validity.size() != f.row_count)
      return corrupt("resident DELETE final relation is misaligned");
    using Source = execution::ResidentDeleteOutputSource::Kind;
    const Source kind = q.continuation->output.source.kind;
    columns.push_back({q.continuation->output.name, {}});
    auto& values = columns.back().values;
    values.reserve(f.row_count);
    for (std::uint64_t i = 0; i < f.row_count; ++i) {
      if (f.validity[i] == 0 || kind == Source::NullEntity) {
        values.emplace_back(ResultValue(ScalarValue::null()));
      } else if (kind == Source::RelationshipType) {
        const auto name =
            view.relationship_type_name(types::RelationshipTypeId{static_cast<std::uint64_t>(f.values[i])});
        if (!name) return corrupt("resident DELETE returned a relationship type outside the pinned catalog");
        values.emplace_back(ResultValue(ScalarValue::string(*name)));
      } else {
        values.emplace_back(ResultValue(ScalarValue::integer(f.values[i])));
      }
    }
    return resident_output_rows(columns, f.row_count, state);
  }
  // The rows the host's DELETE leaves: one per selected row, with no
  // columns, or the one row of their counts.
  std::size_t rows = r.selected_rows;
  for (auto& name : resident::deleted_rows_count_columns(plan)) {
    columns.push_back({std::move(name), {}});
    columns.back().values.emplace_back(ResultValue(ScalarValue::integer(static_cast<std::int64_t>(r.selected_rows))));
    rows = 1;
  }
  return resident_output_rows(columns, rows, state);
}

}  // namespace

Result<ExecutionOutput> publish_resident_statement(const PhysicalPlan& plan, ExecutionContext& context,
                                                   const execution::ResultSink* sink,
                                                   std::span<const execution::ResidentMutationReadDependency> reads,
                                                   std::uint64_t pinned_revision, std::string_view family,
                                                   const ResidentStatementPublish& publish,
                                                   const ResidentReadTexts* texts) {
  auto view = QV_TRY(transaction_graph_view(context));
  auto temporal = QV_TRY(transaction_temporal_view(context));
  ExecutionState state(*view, &temporal);
  start_statement_state(state, plan, context);
  QV_CHECK(file_resident_reads(reads, *view, state, family, pinned_revision, texts));
  const Rows rows = QV_TRY(publish(*view, state));
  return statement_output(rows, state, *view, temporal, context, sink);
}

Result<ExecutionOutput> publish_resident_delete(const PhysicalPlan& plan, const resident::ResidentDeleteWrite& write,
                                                ExecutionContext& context, const execution::ResultSink* sink) {
  return publish_resident_statement(plan, context, sink, write.result.read_dependencies,
                                    write.request->expected_graph_revision, "DELETE",
                                    [&](GraphReadView& view, ExecutionState& state) -> Result<Rows> {
                                      return publish_deletes(plan, write, view, state, context);
                                    });
}

}  // namespace qv::cypher::exec
