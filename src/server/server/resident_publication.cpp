#include "server/server/resident_publication.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include <roaring/roaring.hh>

#include "execution/backend/node_delta_lists.h"
#include "execution/backend/execution_backend.h"
#include "graph/index/vector/ivfpq_config.h"
#include "server/server/events.h"
#include "types/saturating.h"

namespace qv::server {

using execution::ExecutionBackend;
using types::Bookmark;
using types::Error;
using types::ErrorCode;
using types::fail;
using types::ProjectId;
using types::Result;

void report_publication_failure(const Error& e, Bookmark entry) {
  emit_event(Event{EventLevel::Warning,
                   std::string(kResidentPublicationFailed),
                   {{"code", std::string(types::wire_name_view(e.code()))},
                    {"message", e.message()},
                    {"bookmark", std::to_string(entry.index)}}});
}

namespace {

using Kind = DeviceImpact::Kind;

// The resident form of one logged sample: its value, and the words that name
// it (column owner, property, entity, event time, write index) with the
// entity kind as the flag.
execution::ResidentTemporalDelta resident_sample(const PersistedTemporalMutation& t, std::uint64_t index,
                                                 std::int64_t commit_nanos) {
  execution::ResidentTemporalDelta d;
  d.value = t.sample.value;
  const std::int64_t event = t.uses_commit_time ? commit_nanos : t.sample.event_time_nanos;
  d.identity = {t.target, t.sample.property.value, t.sample.entity_id, static_cast<std::uint64_t>(event), index};
  d.flag = graph::entity_kind_code(t.entity_kind);
  return d;
}

bool all_zero(const graph::Digest32& d) {
  return std::all_of(d.begin(), d.end(), [](std::uint8_t b) { return b == 0; });
}

// One pending entry's approximate structure: none for a column without
// active vectors.
Result<types::Rc<graph::IvfPqIndex>> build_approximate(const graph::VectorIndex& column,
                                                       const ExecutionBackend& backend,
                                                       const types::CancellationToken& cancel) {
  if (column.len() == 0) return types::Rc<graph::IvfPqIndex>();
  graph::IvfPqIndex built = QV_TRY(backend.build_ivf_pq(column, graph::ivf_config(column), cancel));
  if (all_zero(built.build_generation())) {
    return fail(ErrorCode::IndexUnavailable, "IVF-PQ builder returned an unvalidated generation");
  }
  return types::Rc<graph::IvfPqIndex>::make(std::move(built));
}

bool has_pending_vectors(const graph::IndexCatalog& catalog) {
  return std::any_of(catalog.entries().begin(), catalog.entries().end(), [](const auto& kv) {
    return kv.second->definition.kind == graph::GraphIndexKind::Vector &&
           kv.second->state == graph::DerivedIndexState::Populating;
  });
}

// The image is stale when the backend's revision of the project (its last
// held delta's, while one is held) is not the one the entry starts from.
bool stale_image(const ExecutionBackend& backend, std::optional<std::uint64_t> before, const ProjectId& project,
                 const DeferredDeltas* held) {
  if (!before) return true;
  std::optional<std::uint64_t> resident = held ? held->held_revision(project) : std::nullopt;
  if (!resident) resident = backend.resident_graph_revision(project);
  return !resident || *resident != *before;
}

// Whether the project's deltas may be held back: not where the backend shares
// the project's memory (the state is re-pointed at each publication).
bool may_hold(const ExecutionBackend& backend, const DeferredDeltas* held, const ProjectId& project) {
  return held != nullptr && !backend.shared_project_backing(project);
}

// The most entities one write may change and still be laid on the image as
// its own rows: a bulk load's batches of thousands are, so the image keeps
// up with them. Beyond it a rebuild off the write path costs less than the
// rows: the device delta is built on the commit path, reading each touched
// node's whole adjacency row back, which made 20,000-relationship batches
// about 40% slower as deltas than beside a rebuild. The copy-on-write
// application's reservation (what its trie inserts and records may take at
// worst) would allow about four times this bound.
std::atomic<std::uint64_t> delta_entities{16'384};

// The same for a write that only inserts nodes, whose rows the delta takes
// from its mutation (`take_inserted_nodes`): it reads nothing back, no
// adjacency row (which was the 40%), so the reservation would allow four
// times as many. It is held at the general bound: the CPU image now reads
// nodes laid on as deltas by column, as a rebuilt image's, but a text key
// of many values still groups more slowly over them (a name count over 1M
// nodes loaded in 10,000-node batches: 89 ms against 65 ms after a
// rebuild), the metal image's reads were not changed, and the compaction's
// doubling schedule leaves up to half a bulk load's nodes in overlays.
// Raise it once those reads are as fast.
std::atomic<std::uint64_t> taken_delta_entities{16'384};

// Entities laid on as deltas before an image's first compaction: each
// overlay entry is counted at 4 KiB and read beside the base, so a bulk
// load's image is folded into a new base as it grows.
std::atomic<std::uint64_t> compaction_entities{131'072};

// Few enough nodes and relationships changed at the graph's revision to lay
// them on as a delta. The journal's counts decide; they hold rows, which
// the delta reads (and checks) as it lists them, unless the impact took
// the write's inserted nodes, which bound it by the taken rows' bound.
bool small_change(const graph::GraphStore& graph, const DeviceImpact& impact) {
  const graph::GraphChangeJournal& journal = graph.change_journal();
  if (journal.revision != graph.revision()) return true;  // no row changed at this revision
  const std::uint64_t bound =
      (impact.inserted_nodes.empty() ? delta_entities : taken_delta_entities).load(std::memory_order_relaxed);
  return journal.nodes.cardinality() + journal.relationships.cardinality() <= bound;
}

// Kinds that a typed column gives back as it was given; a delta row holds
// what the store reads back, so a write with any other kind reads it back.
bool kept_as_given(types::ValueKind kind) {
  switch (kind) {
    case types::ValueKind::Null:
    case types::ValueKind::Boolean:
    case types::ValueKind::Integer:
    case types::ValueKind::Float:
    case types::ValueKind::String:
    case types::ValueKind::Date:
    case types::ValueKind::LocalTime:
    case types::ValueKind::ZonedTime:
    case types::ValueKind::LocalDateTime:
    case types::ValueKind::ZonedDateTime:
    case types::ValueKind::Duration: return true;
    default: return false;
  }
}

bool declaration(const graph::GraphMutation& m) {
  return std::holds_alternative<graph::mutation::DeclareLabel>(m) ||
         std::holds_alternative<graph::mutation::DeclareProperty>(m) ||
         std::holds_alternative<graph::mutation::DeclareRelationshipType>(m);
}

// The list as it is when it is already of exactly its length (the image
// accounts a row's lists by their capacity, as the rows read back hold
// them), else an exact copy of it.
template <typename T>
std::vector<T> exact(std::vector<T>& list) {
  if (list.capacity() == list.size()) return std::move(list);
  return std::vector<T>(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
}

// The impact's inserted nodes as the delta of the store's journal, taken
// from the impact; none when they are not the journal's rows, in order (its
// only rows, none of them deleted, each holding its node's id, revision and
// layer), or when a column's values are mixed, which the store reads back
// through its own conversion.
std::optional<graph::GraphDeviceDelta> inserted_delta(const graph::GraphStore& graph, const DeviceImpact& impact) {
  std::vector<graph::NodeDeviceDelta>& nodes = impact.inserted_nodes;
  const graph::GraphChangeJournal& j = graph.change_journal();
  if (nodes.empty() || j.nodes.cardinality() != nodes.size() || j.relationships.cardinality() != 0 ||
      j.outgoing.cardinality() != 0 || j.incoming.cardinality() != 0 || !graph.nodes().properties.mixed().empty()) {
    return std::nullopt;
  }
  const graph::NodeTable& table = graph.nodes();
  const std::uint32_t first = j.nodes.minimum();
  if (std::uint64_t{j.nodes.maximum()} - first + 1 == nodes.size()) {
    // One run of rows (a bulk insert's): the columns are read page by page
    // rather than looked up row by row. A row is set only once all match.
    auto ids = table.ids.iter_from(first);
    auto revisions = table.revisions.iter_from(first);
    auto layers = table.layers.iter_from(first);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const graph::NodeDeviceDelta& e = nodes[i];
      const auto* id = ids.next();
      const auto* revision = revisions.next();
      const auto* layer = layers.next();
      if (id == nullptr || revision == nullptr || layer == nullptr || *id != e.id || *revision != e.revision ||
          *layer != e.layer || graph.node_is_deleted(static_cast<std::uint32_t>(first + i))) {
        return std::nullopt;
      }
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i].row = static_cast<std::uint32_t>(first + i);
  } else {
    std::size_t i = 0;
    for (std::uint32_t row : j.nodes.bitmap()) {
      const graph::NodeDeviceDelta& e = nodes[i++];
      if (graph.node_is_deleted(row) || table.id_at(row) != e.id || table.revision_at(row) != e.revision ||
          table.layer_at(row) != e.layer) {
        return std::nullopt;
      }
    }
    i = 0;
    for (std::uint32_t row : j.nodes.bitmap()) nodes[i++].row = row;
  }
  graph::GraphDeviceDelta d;
  d.revision = graph.revision();
  d.node_rows = graph.node_rows();
  d.edge_rows = graph.edge_rows();
  d.nodes = std::move(nodes);
  nodes.clear();
  return d;
}

Result<execution::ResidentProjectDelta> delta_request(const ProjectState& p, const DeviceImpact& impact,
                                                      Bookmark entry) {
  auto request = execution::ResidentProjectDelta::of_graph(QV_TRY(graph_delta(*p.graph, entry.index, impact)));
  if (p.graph->revision() == request.graph_revision) request.node_properties = p.graph->nodes().properties;
  request.temporal = impact.temporal;
  request.vectors = impact.vectors;
  request.project = impact.project;
  request.bookmark = entry;
  return request;
}

Result<void> admit_image(ExecutionBackend& backend, DatabaseState& next, const ProjectId& project, Bookmark entry,
                         std::string_view missing) {
  const ProjectState* p = next.project(project);
  if (!p) return fail(ErrorCode::CorruptStorage, "{}", missing);
  auto image = QV_TRY(execution::ResidentProjectImage::build(project, entry, *p->graph, *p->temporal, *p->indexes));
  QV_CHECK(backend.admit_project(std::move(image)));
  return rebind_shared_project(next.projects, backend, project);
}

// A Delta applied as it comes: after whatever the project holds back.
Result<void> apply_now(ExecutionBackend& backend, DeferredDeltas* held, execution::ResidentProjectDelta request,
                       bool exclusive) {
  if (held) held->settle(backend, request.project);
  if (exclusive) return backend.apply_project_delta_exclusive(std::move(request));
  return backend.apply_project_delta(std::move(request));
}

// `hold`: a Delta may be held back in `held`, which is settled or forgotten
// before anything else changes the project's image.
Result<void> publish(ExecutionBackend& backend, Kind kind, const DeviceImpact& impact, DatabaseState& next,
                     Bookmark entry, const std::optional<ProjectId>& exclusive, DeferredDeltas* held, bool hold) {
  switch (kind) {
    case Kind::NoImpact: break;
    case Kind::Created:
      if (held) held->drop(impact.project);
      QV_CHECK(admit_image(backend, next, impact.project, entry, "device publication references a missing project"));
      break;
    case Kind::Rebuild:
      if (held) held->drop(impact.project);
      QV_CHECK(admit_image(backend, next, impact.project, entry, "device rebuild references a missing project"));
      break;
    case Kind::Delta: {
      const ProjectState* p = next.project(impact.project);
      if (!p) return fail(ErrorCode::CorruptStorage, "device publication references a missing project");
      execution::ResidentProjectDelta request = QV_TRY(delta_request(*p, impact, entry));
      const std::uint64_t entries = request.entry_count();
      if (hold && may_hold(backend, held, impact.project)) {
        held->hold(backend, std::move(request));
      } else {
        QV_CHECK(apply_now(backend, held, std::move(request), exclusive == impact.project));
        QV_CHECK(rebind_shared_project(next.projects, backend, impact.project));
      }
      if (held) held->note_laid(impact.project, entries);
      break;
    }
    case Kind::Dropped:
      if (held) held->drop(impact.project);
      QV_CHECK(backend.evict_project(impact.project));
      break;
  }
  backend.advance_bookmark(entry);
  return {};
}

}  // namespace

DeviceImpact device_impact(const DatabaseMutation& mutation, std::uint64_t index, std::int64_t commit_nanos,
                           bool with_changes) {
  DeviceImpact out;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, dbm::CreateProject>) {
          out.kind = Kind::Created;
          out.project = m.id;
        } else if constexpr (std::is_same_v<T, dbm::DropProject>) {
          out.kind = Kind::Dropped;
          out.project = m.id;
        } else if constexpr (std::is_same_v<T, dbm::EmbeddingProfile>) {
          if (m.command.kind == EmbeddingProfileCommand::Kind::Activate) {
            out.kind = Kind::Rebuild;
            out.project = m.command.project;
          }
        } else if constexpr (std::is_same_v<T, dbm::Graph>) {
          out.project = m.project;
          if (m.administrative) {
            out.kind = Kind::Rebuild;
            return;
          }
          out.kind = Kind::Delta;
          out.graph_changed = !m.mutations.empty();
          if (!with_changes) return;
          out.temporal.reserve(m.temporal.size());
          for (const auto& t : m.temporal) out.temporal.push_back(resident_sample(t, index, commit_nanos));
          out.vectors = m.vectors;
          for (auto& v : out.vectors) v.revision = index;
        }
      },
      mutation);
  return out;
}

void take_inserted_nodes(DeviceImpact& impact, DatabaseMutation& applied) {
  impact.inserted_nodes.clear();
  auto* g = std::get_if<dbm::Graph>(&applied);
  if (impact.kind != Kind::Delta || g == nullptr || g->administrative) return;
  std::uint64_t inserts = 0;
  for (const graph::GraphMutation& m : g->mutations) {
    if (const auto* insert = std::get_if<graph::mutation::InsertNode>(&m)) {
      for (const graph::PropertyPair& p : insert->input.properties) {
        if (!kept_as_given(p.second.kind())) return;
      }
      ++inserts;
    } else if (!declaration(m)) {
      return;
    }
  }
  if (inserts == 0 || inserts > taken_delta_entities.load(std::memory_order_relaxed)) return;
  if (impact.inserted_nodes.capacity() < inserts) {
    // The list becomes the image's block of these nodes: on storage a
    // compacted block left, where there is some, not on a fresh mapping.
    impact.inserted_nodes = execution::take_node_list(inserts);
    impact.inserted_nodes.reserve(inserts);
  }
  for (graph::GraphMutation& m : g->mutations) {
    auto* insert = std::get_if<graph::mutation::InsertNode>(&m);
    if (insert == nullptr) continue;
    graph::NodeInput& input = insert->input;
    graph::NodeDeviceDelta& e = impact.inserted_nodes.emplace_back();
    e.labels = exact(input.labels);
    std::erase_if(input.properties, [](const graph::PropertyPair& p) { return p.second.is_null(); });
    e.properties = exact(input.properties);
    e.id = input.id;
    e.revision = input.revision;
    e.layer = input.layer;
  }
}

Result<graph::GraphDeviceDelta> graph_delta(const graph::GraphStore& graph, std::uint64_t index,
                                            const DeviceImpact& impact) {
  if (graph.change_journal().revision != index) {
    graph::GraphDeviceDelta empty;
    empty.revision = graph.revision();
    empty.node_rows = graph.node_rows();
    empty.edge_rows = graph.edge_rows();
    return empty;
  }
  if (std::optional<graph::GraphDeviceDelta> taken = inserted_delta(graph, impact)) return std::move(*taken);
  return graph.device_delta(index);
}

Result<void> build_pending_vectors(std::shared_ptr<ProjectState>& project, const ExecutionBackend& backend,
                                   bool retry_failed) {
  if (!retry_failed && !has_pending_vectors(*project->indexes)) return {};
  ProjectState& p = make_unique_shared(project);
  graph::IndexCatalog& catalog = make_unique_shared(p.indexes);
  if (retry_failed) catalog.retry_failed_vectors();
  std::vector<std::string> names;
  for (const auto& [name, e] : catalog.entries()) {
    if (e->definition.kind == graph::GraphIndexKind::Vector && e->state == graph::DerivedIndexState::Populating) {
      names.push_back(name);
    }
  }
  if (names.empty()) return {};
  catalog.invalidate_optimizer_generation();
  // The builds run to the end: nothing cancels them.
  const types::CancellationToken cancel;
  for (const std::string& name : names) {
    const graph::IndexEntry* e = catalog.entry(name);
    if (!e) return fail(ErrorCode::Internal, "vector definition disappeared before build");
    if (e->definition.properties.empty()) return fail(ErrorCode::CorruptStorage, "vector index has no source property");
    const types::PropertyId source = e->definition.properties[0];
    auto column = catalog.vector_columns().find(source);
    if (column == catalog.vector_columns().end()) {
      return fail(ErrorCode::CorruptStorage, "vector index has no canonical vector column");
    }
    const types::Rc<graph::VectorIndex> held = column->second;  // the column outlives the build
    Result<types::Rc<graph::IvfPqIndex>> built = build_approximate(*held, backend, cancel);
    if (built) {
      if (!catalog.publish_vector_build(name, source, std::move(*built))) {
        return fail(ErrorCode::Internal, "vector index disappeared before atomic publication");
      }
    } else if (!catalog.record_vector_build_failure(name, built.error().display())) {
      return fail(ErrorCode::Internal, "vector index disappeared while recording build failure");
    }
  }
  return {};
}

Result<void> populate_vectors(DatabaseState& next, const DeviceImpact& impact, const ExecutionBackend* backend) {
  if (impact.kind != Kind::Rebuild) return {};
  auto it = next.projects.find(impact.project);
  if (it == next.projects.end()) {
    return fail(ErrorCode::CorruptStorage, "vector population references a missing project");
  }
  if (!has_pending_vectors(*it->second->indexes)) return {};
  if (backend) return build_pending_vectors(it->second, *backend, false);
  // Unbounded: the builds are the apply's own work, not a device's.
  const auto reference =
      QV_TRY(execution::create_execution_backend_with_governor(0, 0, execution::DeviceMemoryGovernor(UINT64_MAX, 0)));
  return build_pending_vectors(it->second, *reference, false);
}

Result<void> rebind_shared_project(ProjectMap& projects, ExecutionBackend& backend, const ProjectId& project) {
  std::optional<execution::ProjectSharedBacking> backing = backend.shared_project_backing(project);
  if (!backing) return {};
  auto it = projects.find(project);
  if (it == projects.end()) {
    return fail(ErrorCode::CorruptStorage, "shared device publication references a missing project");
  }
  // Rebound on a copy, installed only once every part has taken.
  auto copy = std::make_shared<ProjectState>(*it->second);
  copy->graph = std::make_shared<graph::GraphStore>(*copy->graph);
  QV_CHECK(copy->graph->rebind_shared(std::move(backing->graph)));
  copy->temporal = std::make_shared<graph::TemporalStore>(*copy->temporal);
  QV_CHECK(copy->temporal->rebind_shared(std::move(backing->temporal_columns)));
  copy->indexes = std::make_shared<graph::IndexCatalog>(*copy->indexes);
  QV_CHECK(copy->indexes->rebind_shared_vectors(std::move(backing->vectors)));
  refresh_optimizer_statistics(*copy);
  it->second = std::move(copy);
  return {};
}

Result<void> replace_resident_projects(ExecutionBackend& backend, DatabaseState& state) {
  std::vector<execution::ResidentProjectImage> images;
  images.reserve(state.projects.size());
  for (const auto& [id, p] : state.projects) {
    images.push_back(
        QV_TRY(execution::ResidentProjectImage::build(id, state.applied, *p->graph, *p->temporal, *p->indexes)));
  }
  QV_CHECK(backend.replace_all_projects(std::move(images)));
  for (auto it = state.projects.begin(); it != state.projects.end(); ++it) {
    QV_CHECK(rebind_shared_project(state.projects, backend, it->first));
  }
  return {};
}

bool past_delta_bound(const DeviceImpact& impact, const DatabaseState& after) {
  if (impact.kind != Kind::Rebuild && impact.kind != Kind::Delta) return false;
  const ProjectState* p = after.project(impact.project);
  return p && !small_change(*p->graph, impact);
}

std::optional<ProjectId> exclusive_project(const DatabaseState& current, const DeviceImpact& impact) {
  if (impact.kind != Kind::Delta) return std::nullopt;
  auto it = current.projects.find(impact.project);
  if (it == current.projects.end() || it->second.use_count() != 1) return std::nullopt;
  return impact.project;
}

bool publish_resident(ExecutionBackend* backend, const DeviceImpact& impact, const DatabaseState& current,
                      DatabaseState& next, Bookmark entry, const std::optional<ProjectId>& exclusive,
                      DeferredDeltas* held) {
  if (!backend) return true;
  std::optional<std::uint64_t> before;
  if (const ProjectState* p = current.project(impact.project)) before = p->graph->revision();
  return publish_resident(backend, impact, before, next, entry, exclusive, held);
}

bool publish_resident(ExecutionBackend* backend, const DeviceImpact& impact, std::optional<std::uint64_t> before,
                      DatabaseState& next, Bookmark entry, const std::optional<ProjectId>& exclusive,
                      DeferredDeltas* held) {
  if (!backend) return true;
  Kind kind = impact.kind;
  bool hold = true;
  if (kind == Kind::Rebuild || kind == Kind::Delta) {
    const bool stale = stale_image(*backend, before, impact.project, held);
    const ProjectState* after = next.project(impact.project);
    if (after && after->indexes->entry(graph::kSemanticNodes)) {
      // A semantic search needs a current image: a lagging one is rebuilt,
      // and none is held back.
      if (stale) kind = Kind::Rebuild;
      hold = false;
    } else if (stale) {
      return false;
    } else if (after && !small_change(*after->graph, impact)) {
      return false;  // large changes are left to a rebuild off the write path
    }
  }
  Result<void> published = types::catch_panic(
      [&]() -> Result<void> { return publish(*backend, kind, impact, next, entry, exclusive, held, hold); });
  if (published) return true;
  report_publication_failure(published.error(), entry);
  return false;
}

PreparedDelta prepare_delta(const DeviceImpact& impact, std::optional<std::uint64_t> before_revision,
                            const DatabaseState& after, Bookmark entry) {
  PreparedDelta out;
  out.project = impact.project;
  out.before_revision = before_revision;
  out.entry = entry;
  const ProjectState* p = after.project(impact.project);
  if (!p) return out;
  if (!small_change(*p->graph, impact)) {
    out.past_bound = true;
    return out;
  }
  out.request = types::catch_panic([&]() -> Result<std::optional<execution::ResidentProjectDelta>> {
    return std::optional<execution::ResidentProjectDelta>(QV_TRY(delta_request(*p, impact, entry)));
  });
  return out;
}

bool publish_prepared(ExecutionBackend* backend, PreparedDelta& prepared, const std::optional<ProjectId>& exclusive,
                      DeferredDeltas* held) {
  if (!backend) return true;
  // The checks `publish_resident` makes for a Delta of a project without a
  // semantic index (a batch stages no other kind in place).
  if (stale_image(*backend, prepared.before_revision, prepared.project, held)) return false;
  if (!prepared.request) {
    report_publication_failure(prepared.request.error(), prepared.entry);
    return false;
  }
  if (!*prepared.request) return false;
  Result<void> published = types::catch_panic([&]() -> Result<void> {
    execution::ResidentProjectDelta request = std::move(**prepared.request);
    const std::uint64_t entries = request.entry_count();
    if (may_hold(*backend, held, prepared.project)) {
      held->hold(*backend, std::move(request));
    } else {
      QV_CHECK(apply_now(*backend, held, std::move(request), exclusive == prepared.project));
    }
    if (held) held->note_laid(prepared.project, entries);
    backend->advance_bookmark(prepared.entry);
    return {};
  });
  if (published) return true;
  report_publication_failure(published.error(), prepared.entry);
  return false;
}

namespace {

// A run laid on as one change; refused for room, as the deltas one at a
// time, which is how they would have come without holding them back.
Result<void> lay_run(ExecutionBackend& backend, std::vector<execution::ResidentProjectDelta>& deltas) {
  Result<void> laid = types::catch_panic([&] { return backend.apply_project_deltas(deltas); });
  if (laid || deltas.size() < 2 || laid.error().code() != ErrorCode::GpuAdmissionFailure) return laid;
  for (execution::ResidentProjectDelta& delta : deltas) {
    std::vector<execution::ResidentProjectDelta> one;
    one.push_back(std::move(delta));
    QV_CHECK(types::catch_panic([&] { return backend.apply_project_deltas(one); }));
  }
  return {};
}

// The laid run's list goes back, emptied, to hold the project's next
// deltas: a run laid on at every statement then allocates no list.
void give_back(std::vector<execution::ResidentProjectDelta>& held,
               std::vector<execution::ResidentProjectDelta>&& spent) {
  if (!held.empty()) return;
  spent.clear();
  held = std::move(spent);
}

}  // namespace

std::optional<std::uint64_t> DeferredDeltas::held_revision(const ProjectId& project) const {
  if (!any_.load(std::memory_order_acquire)) return std::nullopt;
  types::LockGuard lock(mutex_);
  auto it = runs_.find(project);
  if (it == runs_.end() || it->second.deltas.empty()) return std::nullopt;
  return it->second.deltas.back().graph_revision;
}

void DeferredDeltas::hold(ExecutionBackend& backend, execution::ResidentProjectDelta delta) {
  std::optional<Error> failed;
  const Bookmark at = delta.bookmark;
  {
    types::LockGuard lock(mutex_);
    const ProjectId project = delta.project;
    Run& run = runs_[project];
    run.bytes = types::sat_add(run.bytes, delta.staging_bytes());
    run.entries = types::sat_add(run.entries, delta.entry_count());
    run.deltas.push_back(std::move(delta));
    any_.store(true, std::memory_order_release);
    if (run.deltas.size() < kMaxRun && run.bytes < kMaxRunBytes) {
      if (run.entries >= kAheadEntries) queue_ahead(project);
      return;
    }
    std::vector<execution::ResidentProjectDelta> full = take_locked(run);
    Result<void> laid = lay_run(backend, full);
    if (!laid) failed = failed_locked(std::move(laid).error(), project);
    give_back(run.deltas, std::move(full));
    note_held_locked();
  }
  if (failed) report_publication_failure(*failed, at);
}

void DeferredDeltas::settle(ExecutionBackend& backend, const ProjectId& project) {
  if (!any_.load(std::memory_order_acquire)) return;
  std::optional<Error> failed;
  Bookmark at;
  {
    // Laid on under the lock, and nothing shown as held only once it is
    // laid: a reader that finds nothing held, even without the lock, may read
    // the image at once, so it must not find a run being laid on.
    types::LockGuard lock(mutex_);
    auto it = runs_.find(project);
    if (it == runs_.end() || it->second.deltas.empty()) return;
    std::vector<execution::ResidentProjectDelta> run = take_locked(it->second);
    at = run.back().bookmark;
    Result<void> laid = lay_run(backend, run);
    if (!laid) failed = failed_locked(std::move(laid).error(), project);
    give_back(it->second.deltas, std::move(run));
    note_held_locked();
  }
  if (failed) report_publication_failure(*failed, at);
}

void DeferredDeltas::settle_all(ExecutionBackend& backend) {
  if (!any_.load(std::memory_order_acquire)) return;
  std::vector<std::pair<Error, Bookmark>> failures;
  {
    types::LockGuard lock(mutex_);
    for (auto& [project, run] : runs_) {
      if (run.deltas.empty()) continue;
      const Bookmark at = run.deltas.back().bookmark;
      Result<void> laid = lay_run(backend, run.deltas);
      if (!laid) failures.emplace_back(failed_locked(std::move(laid).error(), project), at);
    }
    runs_.clear();
    any_.store(false, std::memory_order_release);
  }
  for (const auto& [error, at] : failures) report_publication_failure(error, at);
}

std::vector<execution::ResidentProjectDelta> DeferredDeltas::take_locked(Run& run) {
  std::vector<execution::ResidentProjectDelta> deltas = std::move(run.deltas);
  run.deltas.clear();
  run.bytes = 0;
  run.entries = 0;
  return deltas;
}

void DeferredDeltas::note_held_locked() {
  any_.store(std::any_of(runs_.begin(), runs_.end(), [](const auto& kv) { return !kv.second.deltas.empty(); }),
             std::memory_order_release);
}

Error DeferredDeltas::failed_locked(Error error, const ProjectId& project) {
  if (rebuilds_) rebuilds_->request(project);
  return error;
}

void DeferredDeltas::note_laid(const ProjectId& project, std::uint64_t entries) {
  bool compact = false;
  {
    types::LockGuard lock(mutex_);
    Laid& laid = laid_[project];
    if (laid.next == 0) laid.next = std::max<std::uint64_t>(compaction_entities.load(std::memory_order_relaxed), 1);
    laid.entries = types::sat_add(laid.entries, entries);
    if (laid.entries >= laid.next) {
      laid.next = types::sat_add(laid.entries, laid.entries);
      compact = true;
    }
  }
  if (!rebuilds_) return;
  rebuilds_->note_write(project);
  if (compact) rebuilds_->request_compaction(project);
}

void DeferredDeltas::drop(const ProjectId& project) {
  {
    // A new image: its overlay starts empty.
    types::LockGuard lock(mutex_);
    laid_.erase(project);
  }
  if (!any_.load(std::memory_order_acquire)) return;
  std::vector<execution::ResidentProjectDelta> dropped;  // freed after the lock
  types::LockGuard lock(mutex_);
  auto it = runs_.find(project);
  if (it == runs_.end()) return;
  dropped = take_locked(it->second);
  runs_.erase(it);
  note_held_locked();
}

DeferredDeltas::~DeferredDeltas() { stop_ahead(); }

void DeferredDeltas::stop_ahead() {
  std::thread thread;
  {
    types::LockGuard lock(ahead_.mutex);
    ahead_.stopping = true;
    ahead_.queued.clear();
    thread = std::move(ahead_.thread);
  }
  ahead_.wake.notify_all();
  ahead_.idle.notify_all();
  if (thread.joinable()) thread.join();
}

void DeferredDeltas::hold_ahead_for_testing(bool held) {
  {
    types::LockGuard lock(ahead_.mutex);
    ahead_.held = held;
  }
  ahead_.wake.notify_all();
}

void DeferredDeltas::wait_ahead_for_testing() {
  types::UniqueLock lock(ahead_.mutex);
  while (!ahead_.stopping && (ahead_.running || (!ahead_.held && !ahead_.queued.empty()))) ahead_.idle.wait(lock);
}

void DeferredDeltas::queue_ahead(const ProjectId& project) {
  if (!ahead_.settle) return;
  {
    types::LockGuard lock(ahead_.mutex);
    if (ahead_.stopping) return;
    ahead_.queued.insert(project);
    if (!ahead_.thread.joinable()) ahead_.thread = std::thread([this] { run_ahead(); });
  }
  ahead_.wake.notify_one();
}

void DeferredDeltas::run_ahead() {
  types::UniqueLock lock(ahead_.mutex);
  for (;;) {
    while (!ahead_.stopping && (ahead_.held || ahead_.queued.empty())) ahead_.wake.wait(lock);
    if (ahead_.stopping) break;
    const ProjectId project = *ahead_.queued.begin();
    ahead_.queued.erase(ahead_.queued.begin());
    ahead_.running = true;
    lock.unlock();
    // A run a reader settled, or a drop forgot, meanwhile is no longer held:
    // the settle then finds nothing to lay on.
    ahead_.settle(project);
    lock.lock();
    ahead_.running = false;
    ahead_.idle.notify_all();
  }
  ahead_.running = false;
  ahead_.idle.notify_all();
}

void DeferredDeltas::drop_all() {
  std::map<ProjectId, Run, ProjectIdLess> dropped;
  types::LockGuard lock(mutex_);
  laid_.clear();
  dropped.swap(runs_);
  any_.store(false, std::memory_order_release);
}

namespace {

// How many queues have a rebuild queued or running, over the process: what
// the test-only wait watches.
struct BusyQueues {
  types::Mutex mutex;
  types::CondVar idle;
  std::size_t busy QV_GUARDED_BY(mutex) = 0;
};

BusyQueues& busy_queues() {
  static BusyQueues* queues = new BusyQueues;  // never destroyed: threads may outlive statics
  return *queues;
}

}  // namespace

ResidentRebuilds::~ResidentRebuilds() { stop(); }

void ResidentRebuilds::start(Rebuild rebuild, Compaction compaction) {
  types::LockGuard lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  rebuild_ = std::move(rebuild);
  compaction_ = std::move(compaction);
  thread_ = std::thread([this] { run(); });
  note_busy_locked();
}

void ResidentRebuilds::stop() {
  std::thread thread;
  {
    types::LockGuard lock(mutex_);
    stopping_ = true;
    queued_.clear();
    parked_.clear();
    compactions_.clear();
    pressed_.clear();
    note_busy_locked();
    thread.swap(thread_);
  }
  wake_.notify_all();
  idle_.notify_all();
  if (thread.joinable()) thread.join();
}

void ResidentRebuilds::request(const ProjectId& project, bool past_bound) {
  {
    types::LockGuard lock(mutex_);
    owed_.insert(project);
    any_owed_.store(true, std::memory_order_release);
    if (stopping_) return;
    (deferred_.contains(project) ? parked_ : queued_).insert(project);
    if (past_bound) {
      Pacing& pacing = pacing_[project];
      pacing.last_past_bound = clock_();
      if (rebuilding_ == project) pacing.overtaken = true;
    }
    note_busy_locked();
  }
  wake_.notify_one();
}

void ResidentRebuilds::request_compaction(const ProjectId& project) {
  {
    types::LockGuard lock(mutex_);
    if (stopping_) return;
    if (!compactions_.insert(project).second) pressed_.insert(project);
    note_busy_locked();
  }
  wake_.notify_one();
}

void ResidentRebuilds::note_write(const ProjectId& project) {
  if (compaction_pause_.load(std::memory_order_relaxed) == 0) return;
  types::LockGuard lock(mutex_);
  last_write_[project] = clock_();
}

void ResidentRebuilds::set_compaction_pause(std::chrono::steady_clock::duration pause) {
  compaction_pause_.store(pause.count(), std::memory_order_relaxed);
  wake_.notify_all();
}

bool ResidentRebuilds::owed(const ProjectId& project) const {
  if (!any_owed_.load(std::memory_order_acquire)) return false;
  types::LockGuard lock(mutex_);
  return owed_.contains(project);
}

void ResidentRebuilds::settled(const ProjectId& project) {
  if (!any_owed_.load(std::memory_order_acquire)) return;
  types::LockGuard lock(mutex_);
  owed_.erase(project);
  any_owed_.store(!owed_.empty(), std::memory_order_release);
}

void ResidentRebuilds::settled_all() {
  types::LockGuard lock(mutex_);
  owed_.clear();
  any_owed_.store(false, std::memory_order_release);
}

void ResidentRebuilds::forget(const ProjectId& project) {
  settled(project);
  types::LockGuard lock(mutex_);
  pacing_.erase(project);
  last_write_.erase(project);
}

void ResidentRebuilds::defer(const ProjectId& project) {
  types::LockGuard lock(mutex_);
  if (++deferred_[project] > 1) return;
  if (queued_.erase(project) > 0) parked_.insert(project);
  note_busy_locked();
}

void ResidentRebuilds::resume(const ProjectId& project) {
  {
    types::LockGuard lock(mutex_);
    auto it = deferred_.find(project);
    if (it == deferred_.end() || --it->second > 0) return;
    deferred_.erase(it);
    if (parked_.erase(project) > 0 && !stopping_) queued_.insert(project);
    note_busy_locked();
  }
  wake_.notify_one();
}

void ResidentRebuilds::wait_idle() {
  types::UniqueLock lock(mutex_);
  idle_.wait(lock, [&]() QV_REQUIRES(mutex_) {
    return stopping_ || !thread_.joinable() || (!running_ && ((queued_.empty() && compactions_.empty()) || held_));
  });
}

void ResidentRebuilds::hold(bool held) {
  {
    types::LockGuard lock(mutex_);
    held_ = held;
    note_busy_locked();
  }
  wake_.notify_all();
  idle_.notify_all();
}

void ResidentRebuilds::set_clock_for_testing(Clock clock) {
  types::LockGuard lock(mutex_);
  clock_ = std::move(clock);
}

void ResidentRebuilds::clock_moved_for_testing() {
  { types::LockGuard lock(mutex_); }
  wake_.notify_all();
}

void ResidentRebuilds::wait_parked_for_testing() {
  types::UniqueLock lock(mutex_);
  idle_.wait(lock, [&]() QV_REQUIRES(mutex_) {
    if (stopping_ || !thread_.joinable() || held_) return true;
    if (running_) return false;
    const Next next = next_locked(clock_());
    return !next.rebuild && !next.compaction;
  });
}

std::chrono::steady_clock::time_point ResidentRebuilds::due_at_locked(const ProjectId& project) const {
  auto it = pacing_.find(project);
  if (it == pacing_.end() || !it->second.overtaken) return {};
  return it->second.last_past_bound + it->second.last;
}

ResidentRebuilds::Next ResidentRebuilds::next_locked(std::chrono::steady_clock::time_point now) const {
  Next next;
  for (const ProjectId& project : queued_) {
    const auto due = due_at_locked(project);
    if (due <= now) {
      next.rebuild = project;
      return next;
    }
    if (!next.wake || due < *next.wake) next.wake = due;
  }
  // A compaction of a project queued for a rebuild waits for it: the
  // rebuild replaces the whole image.
  for (const ProjectId& project : compactions_) {
    if (queued_.contains(project)) continue;
    const std::chrono::steady_clock::duration pause{compaction_pause_.load(std::memory_order_relaxed)};
    if (pause != std::chrono::steady_clock::duration::zero() && !pressed_.contains(project)) {
      if (auto it = last_write_.find(project); it != last_write_.end() && it->second + pause > now) {
        const auto due = it->second + pause;
        if (!next.wake || due < *next.wake) next.wake = due;
        continue;
      }
    }
    next.compaction = project;
    break;
  }
  return next;
}

void ResidentRebuilds::note_busy_locked() {
  // Queued work counts only once a thread is there to run it.
  const bool busy =
      running_ || ((!queued_.empty() || !compactions_.empty()) && !held_ && !stopping_ && thread_.joinable());
  if (busy == counted_busy_) return;
  counted_busy_ = busy;
  BusyQueues& all = busy_queues();
  types::LockGuard lock(all.mutex);
  if (busy) {
    ++all.busy;
  } else if (--all.busy == 0) {
    all.idle.notify_all();
  }
}

void ResidentRebuilds::run() {
  types::UniqueLock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    const auto now = clock_();
    const Next next = held_ ? Next{} : next_locked(now);
    if (!next.rebuild && !next.compaction) {
      idle_.notify_all();  // parked: a test's wait for that ends
      if (next.wake) {
        wake_.wait_for(lock, *next.wake - now);
      } else {
        wake_.wait(lock);
      }
      continue;
    }
    if (!next.rebuild) {
      // Compactions come after due rebuilds, which replace the whole image,
      // and are never queued again: a continuous load asks anew only once
      // it has doubled what it laid on.
      const ProjectId project = *next.compaction;
      compactions_.erase(project);
      pressed_.erase(project);
      running_ = true;
      note_busy_locked();
      lock.unlock();
      if (compaction_) compaction_(project);
      lock.lock();
      running_ = false;
      note_busy_locked();
      idle_.notify_all();
      continue;
    }
    // One project at a time, oldest id first among those due: requests for
    // it that come while it is rebuilt queue it again.
    const ProjectId project = *next.rebuild;
    queued_.erase(project);
    running_ = true;
    rebuilding_ = project;
    if (auto it = pacing_.find(project); it != pacing_.end()) it->second.overtaken = false;
    note_busy_locked();
    lock.unlock();
    const auto began = clock_();
    const bool again = rebuild_(project);
    const auto took = clock_() - began;
    lock.lock();
    running_ = false;
    rebuilding_.reset();
    // Timed for the projects that had writes past the bound; kept (or
    // failed, or gone), the next request is served at once.
    if (auto it = pacing_.find(project); it != pacing_.end()) {
      it->second.last = took;
      if (!again) it->second.overtaken = false;
    }
    if (again && !stopping_) (deferred_.contains(project) ? parked_ : queued_).insert(project);
    note_busy_locked();
    idle_.notify_all();
  }
}

std::uint64_t set_resident_delta_entities_for_testing(std::uint64_t entities) {
  return delta_entities.exchange(entities);
}

std::uint64_t set_resident_taken_delta_entities_for_testing(std::uint64_t entities) {
  return taken_delta_entities.exchange(entities);
}

std::uint64_t set_resident_compaction_entities_for_testing(std::uint64_t entities) {
  return compaction_entities.exchange(entities);
}

void wait_for_resident_rebuilds_for_testing() {
  BusyQueues& all = busy_queues();
  types::UniqueLock lock(all.mutex);
  all.idle.wait(lock, [&]() QV_REQUIRES(all.mutex) { return all.busy == 0; });
}

}  // namespace qv::server
