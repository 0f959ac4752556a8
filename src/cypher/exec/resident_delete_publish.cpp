#include "cypher/exec/resident_delete_publish.h"

#include "cypher/exec/query_engine.h"
#include "cypher/exec/resident_writes.h"
#include "cypher/exec/writes.h"
#include "cypher/resident/delete_compile.h"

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

Result<void> file_resident_reads(std::span<const execution::ResidentMutationReadDependency> reads,
                                 const GraphReadView& view, ExecutionState& state, std::string_view family,
                                 std::uint64_t pinned_revision, const ResidentReadTexts* texts) {
  std::vector<EntityReads::value_type> batch;
  batch.reserve(reads.size());
  bool ascending = true;
  // Page tables of the node columns pay for themselves over many reads.
  std::optional<GraphReadView::NodeStamps> stamps;
  if (reads.size() >= kStampTablesFrom) stamps.emplace(view);
  for (const auto& read : reads) {
    const bool relationship = read.kind == types::EntityKind::Relationship;
    const char* what = relationship ? "relationship" : "node";
    if (!state.layers.contains(read.layer) || read.revision > pinned_revision) {
      if (texts) return corrupt(relationship ? texts->outside_relationship : texts->outside_node);
      return types::fail(ErrorCode::CorruptStorage, "resident {} {} read lies outside the pinned generation", family,
                         what);
    }
    std::uint64_t id = 0, revision = 0;
    types::Layer layer{};
    if (relationship) {
      auto edge = view.edge_dense(read.row);
      if (!edge && texts) return corrupt(texts->missing_relationship);
      if (!edge)
        return types::fail(ErrorCode::CorruptStorage, "resident {} read set contains a missing relationship", family);
      id = edge->id().value, layer = edge->layer(), revision = edge->revision();
    } else {
      std::optional<GraphReadView::NodeStamp> node;
      if (stamps) {
        node = stamps->at(read.row);
      } else if (auto seen = view.node_dense(read.row)) {
        node = GraphReadView::NodeStamp{seen->id(), seen->layer(), seen->revision()};
      }
      if (!node && texts) return corrupt(texts->missing_node);
      if (!node) return types::fail(ErrorCode::CorruptStorage, "resident {} read set contains a missing node", family);
      id = node->id.value, layer = node->layer, revision = node->revision;
    }
    if ((layer != read.layer || revision != read.revision) && texts)
      return corrupt(relationship ? texts->outside_relationship : texts->outside_node);
    if (layer != read.layer || revision != read.revision)
      return types::fail(ErrorCode::CorruptStorage, "resident {} {} read names another version of its row", family,
                         what);
    const EntityDependency entity = relationship ? EntityDependency::relationship(id) : EntityDependency::node(id);
    if (!batch.empty() && !(batch.back().first < entity)) ascending = false;
    batch.emplace_back(entity, revision);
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

Result<Rows> publish_deletes(const PhysicalPlan& plan, const resident::ResidentDeleteWrite& write,
                             const GraphReadView& view, ExecutionState& state, ExecutionContext& context) {
  const execution::ResidentDeleteRequest& q = *write.request;
  const execution::ValidatedResidentDeleteResult& r = write.result;
  // Node deletions run as batches on the overlay (the validated intents hold
  // the nodes last, ascending by id), with what each single DeleteNode would
  // leave: its write target, mutation and count, in intent order.
  std::vector<GraphReadView::NodeDeletion> batch;
  auto delete_batch = [&]() -> Result<void> {
    if (batch.empty()) return {};
    std::size_t applied = 0;
    auto deleted = state.view().delete_nodes(batch, state.write_revision, applied);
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
      // named one, so it counts and a concurrent change to it conflicts.
      if (!view.edge(graph::EdgeId(intent.target_id)))
        return corrupt("validated resident DELETE relationship target disappeared");
      state.count(UpdateCounter::RelationshipsDeleted);
      state.dependencies.write_targets.insert(EntityDependency::relationship(intent.target_id));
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
