#include "cypher/exec/resident_overlay.h"

#include <bit>
#include <map>
#include <optional>
#include <type_traits>
#include <variant>

namespace qv::cypher::exec {
namespace {

using types::ErrorCode;
using types::Result;

bool is_declaration(const graph::GraphMutation& m) noexcept {
  return std::holds_alternative<graph::mutation::DeclareLabel>(m) ||
         std::holds_alternative<graph::mutation::DeclareProperty>(m) ||
         std::holds_alternative<graph::mutation::DeclareRelationshipType>(m);
}

// The revision a data mutation is stamped with; the store journals the rows
// it changes under that revision.
std::uint64_t mutation_revision(const graph::GraphMutation& m) noexcept {
  return std::visit(
      [](const auto& v) -> std::uint64_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, graph::mutation::InsertNode> ||
                      std::is_same_v<T, graph::mutation::InsertEdge>) {
          return v.input.revision;
        } else if constexpr (requires { v.revision; }) {
          return v.revision;
        } else {
          return 0;
        }
      },
      m);
}

// The change of the store since the base, gathered from its journal: the
// journal holds the rows of one revision, so the rows of every run of equal
// revisions are taken when the run ends. A later record of a row replaces an
// earlier one; rows a later run does not touch have not changed since.
class ChangeGatherer {
 public:
  Result<void> end_run(const graph::GraphStore& store, std::uint64_t revision) {
    // A run whose writes changed no row left the journal where it was.
    if (store.change_journal().revision != revision) return {};
    graph::GraphDeviceDelta d = QV_TRY(store.device_delta(revision));
    for (auto& n : d.nodes) nodes_.insert_or_assign(n.row, std::move(n));
    for (auto& e : d.relationships) relationships_.insert_or_assign(e.row, std::move(e));
    for (auto& a : d.outgoing) outgoing_.insert_or_assign(a.row, std::move(a));
    for (auto& a : d.incoming) incoming_.insert_or_assign(a.row, std::move(a));
    return {};
  }

  void fill(execution::ResidentProjectDelta& delta) {
    delta.nodes.reserve(nodes_.size());
    for (auto& [row, n] : nodes_) delta.nodes.push_back(std::move(n));
    delta.relationships.reserve(relationships_.size());
    for (auto& [row, e] : relationships_) delta.relationships.push_back(std::move(e));
    delta.outgoing_adjacency.reserve(outgoing_.size());
    for (auto& [row, a] : outgoing_) delta.outgoing_adjacency.push_back(std::move(a));
    delta.incoming_adjacency.reserve(incoming_.size());
    for (auto& [row, a] : incoming_) delta.incoming_adjacency.push_back(std::move(a));
  }

 private:
  std::map<std::uint32_t, graph::NodeDeviceDelta> nodes_;
  std::map<std::uint32_t, graph::EdgeDeviceDelta> relationships_;
  std::map<std::uint32_t, graph::AdjacencyRowDeviceDelta> outgoing_;
  std::map<std::uint32_t, graph::AdjacencyRowDeviceDelta> incoming_;
};

// A prepared temporal sample as the resident temporal programs read it:
// entity, property, event time, sequence index and target; never excluded.
execution::ResidentTemporalDelta temporal_delta(const TemporalReadView::AppendedSample& s) {
  execution::ResidentTemporalDelta d;
  d.value = s.sample.value;
  d.identity = {s.sample.entity_id, s.sample.property.value, std::bit_cast<std::uint64_t>(s.sample.event_time_nanos),
                s.sample.sequence_index, s.target};
  d.flag = 0;
  return d;
}

}  // namespace

Result<void> refresh_resident_overlay(ExecutionState& state, const ExecutionContext& context) {
  const std::vector<graph::GraphMutation>& pending = context.pending_graph_mutations;
  const std::vector<graph::GraphMutation>& own = state.graph_mutations;
  std::uint64_t total = 0;
  if (__builtin_add_overflow(pending.size(), own.size(), &total)) {
    return types::fail(ErrorCode::ResultBudgetExceeded, "statement-local resident overlay mutation count overflow");
  }
  const std::uint64_t samples = state.temporal() ? state.temporal()->samples().size() : 0;
  // A SET of temporal properties alone adds samples and no graph mutation;
  // it too has to reach the overlay.
  if (total == state.overlay_applied && samples == state.overlay_temporal_applied) return {};
  if (!state.overlay_backend) return {};

  auto mutation_at = [&](std::uint64_t i) -> const graph::GraphMutation& {
    return i < pending.size() ? pending[i] : own[i - pending.size()];
  };
  const graph::GraphStore& base = context.graph ? *context.graph : state.view().graph();
  // Shares every persistent structure with the base: only handles are copied.
  graph::GraphStore copy = base;
  ChangeGatherer changes;
  std::optional<std::uint64_t> run;
  bool new_data = false;
  for (std::uint64_t i = 0; i < total; ++i) {
    const graph::GraphMutation& m = mutation_at(i);
    if (!is_declaration(m)) {
      const std::uint64_t revision = mutation_revision(m);
      if (run && *run != revision) QV_CHECK(changes.end_run(copy, *run));
      run = revision;
      if (i >= state.overlay_applied) new_data = true;
    }
    QV_CHECK(copy.apply(m));
  }
  // Only declarations since the last refresh: no row of the image changes.
  const bool new_samples = samples > state.overlay_temporal_applied;
  if (!new_data && !new_samples) {
    state.overlay_applied = total;
    return {};
  }
  if (run) QV_CHECK(changes.end_run(copy, *run));

  execution::ResidentProjectDelta delta;
  changes.fill(delta);
  // The image now equals what the statement's view shows, so it carries the
  // view's revision: the store copy's revision does not advance once per
  // mutation as the view's does, and the reads compare against the view's.
  delta.graph_revision = state.view().revision();
  delta.node_count = copy.node_rows();
  delta.edge_count = copy.edge_rows();
  delta.node_properties = copy.nodes().properties;
  // Every call carries the whole graph change since the base, which the
  // backend lays over its pinned image again; samples are appended there, so
  // each goes once.
  if (new_samples) {
    const auto& appended = state.temporal()->samples();
    delta.temporal.reserve(samples - state.overlay_temporal_applied);
    for (std::uint64_t i = state.overlay_temporal_applied; i < samples; ++i) {
      delta.temporal.push_back(temporal_delta(appended[i]));
    }
  }
  delta.project = context.project_id;
  delta.bookmark = context.expected_bookmark;
  delta.statement_local = 1;
  QV_CHECK(state.overlay_backend->apply_project_overlay(std::move(delta)));
  state.overlay_applied = total;
  state.overlay_temporal_applied = samples;
  return {};
}

}  // namespace qv::cypher::exec
