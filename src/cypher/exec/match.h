#pragma once
// The host MATCH engine for one path pattern: start candidates, the node
// test, depth-first relationship walks (fixed and variable length, three path
// modes), the total order of paths, the path selectors and OPTIONAL rows.

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cypher/exec/evaluator.h"
#include "cypher/plan/physical_plan.h"

namespace qv::cypher::exec {

// Cancellation and the deadline, checked on the first call and then every
// 64th: each unit between two checks is a few hundred nanoseconds at most,
// far inside the polling interval, and a clock read per relationship would
// cost more than the relationship.
class Poller {
 public:
  types::Result<void> operator()(const ExecutionContext& context) {
    if ((count_++ & 63U) != 0) return {};
    return types::check_execution(context);
  }

 private:
  std::uint32_t count_ = 0;
};

// One candidate path as the public ordering sees it; the engine itself keeps
// its paths in one flat store.
struct MatchedPath {
  std::vector<std::uint32_t> nodes;          // dense rows in walk order
  std::vector<std::uint32_t> relationships;  // one fewer than nodes
  Row row;                                   // every binding of the path

  MatchedPath(std::vector<std::uint32_t> n, std::vector<std::uint32_t> r, Row w)
      : nodes(std::move(n)), relationships(std::move(r)), row(std::move(w)) {}
  MatchedPath(MatchedPath&&) noexcept = default;
  MatchedPath& operator=(MatchedPath&&) noexcept = default;
  MatchedPath(const MatchedPath&) = default;
  MatchedPath& operator=(const MatchedPath&) = default;
};

using Candidate = std::pair<std::uint32_t, Row>;

// `access` is the plan's access path for the start node; the default form
// when there is no plan.
types::Result<std::vector<Row>> match_pattern(std::vector<Row> rows, const Pattern& pattern,
                                              const ScanAccessPath& access, bool optional, ExecutionState& state,
                                              const ExecutionContext& context);
types::Result<std::vector<Row>> match_pattern(std::vector<Row> rows, const Pattern& pattern, bool optional,
                                              ExecutionState& state, const ExecutionContext& context);

// Whether at least one path of the pattern exists for the row: the walk
// stops at the first complete path. No binding escapes; read dependencies
// are recorded as for a MATCH.
types::Result<bool> pattern_has_path(const Row& row, const Pattern& pattern, ExecutionState& state,
                                     const ExecutionContext& context);
// The number of rows match_pattern makes of the row (not optional), with
// the same walk, selection, budget and read dependencies, but no row made.
types::Result<std::uint64_t> count_pattern_paths(const Row& row, const Pattern& pattern, ExecutionState& state,
                                                 const ExecutionContext& context);
// The same question answered by a breadth-first search over the reachable
// nodes, where that search decides it (one unnamed variable-length step
// between settled ends); none where the trails have to be walked.
types::Result<std::optional<bool>> pattern_reaches(const Row& row, const Pattern& pattern, ExecutionState& state,
                                                   const ExecutionContext& context);

types::Result<std::vector<Candidate>> start_candidates(const Row& row, const NodePattern& node,
                                                       const ScanAccessPath& access, bool record_dependencies,
                                                       ExecutionState& state, const ExecutionContext& context);

// The dense rows of the candidates start_candidates gives, in its order,
// without the rows.
types::Result<std::vector<std::uint32_t>> start_nodes(const Row& row, const NodePattern& node,
                                                      const ScanAccessPath& access, bool record_dependencies,
                                                      ExecutionState& state, const ExecutionContext& context);

types::Result<bool> node_matches(std::uint32_t dense, const NodePattern& node, const Row& row, ExecutionState& state,
                                 const ExecutionContext& context);

// (relationship row, other node row) of a node in a direction, sorted, each once.
types::Result<std::vector<std::pair<std::uint32_t, std::uint32_t>>> expand_relationship(
    std::uint32_t node, Direction direction, ExecutionState& state, const ExecutionContext& context);

types::Result<bool> relationship_properties_match(std::uint32_t relationship, std::span<const MapEntry> properties,
                                                  const Row& row, ExecutionState& state,
                                                  const ExecutionContext& context);

// Shorter first, then the node-id sequence, then the relationship-id sequence.
std::weak_ordering path_order(const MatchedPath& a, const MatchedPath& b, const GraphReadView& view);

void bind_pattern_nulls(const Pattern& pattern, Row& row);
void extend_pattern_scope(std::set<std::string>& names, const Pattern& pattern);

// Records a node or relationship the statement read, at its revision in the
// transaction's base store; entities that store does not hold record nothing.
// Nothing is recorded when the state does not record reads.
void record_node_read(std::uint32_t dense, ExecutionState& state, const ExecutionContext& context);
void record_relationship_read(std::uint32_t dense, ExecutionState& state, const ExecutionContext& context);

}  // namespace qv::cypher::exec
