#pragma once
// Cyclic multi-way pattern joins: the shared node variables of patterns
// that close a cycle are bound one at a time, always the variable with the
// fewest candidate nodes first, where a variable's candidates are the
// intersection of what every pattern says about it. Once every node
// variable is bound, the patterns are matched in order and only check and
// bind their relationships.

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cypher/exec/match.h"

namespace qv::cypher::exec {

using MultiwayPatterns = std::span<const std::pair<Pattern, ScanAccessPath>>;

// Appends the joined rows of one input row to `out`. Stops (without error)
// as soon as `out` holds more rows than the context's row budget; the caller
// reports that overflow.
types::Result<void> bind_multiway_nodes(MultiwayPatterns patterns, Row row, ExecutionState& state,
                                        const ExecutionContext& context, std::vector<Row>& out);

// The candidate nodes of one variable, ascending, each once.
types::Result<std::vector<std::uint32_t>> multiway_node_candidates(const std::string& name, MultiwayPatterns patterns,
                                                                   const Row& row, ExecutionState& state,
                                                                   const ExecutionContext& context);

// The nodes at the other end of a bound endpoint's relationships that fit
// the step's types and relationship properties; `reverse` when the bound
// node is the step's end node.
types::Result<std::vector<std::uint32_t>> adjacency_candidates(std::uint32_t node, const PatternStep& step,
                                                               bool reverse, const Row& row, ExecutionState& state,
                                                               const ExecutionContext& context);

// The dense row a name is bound to; none for no name, an unbound name or
// null.
types::Result<std::optional<std::uint32_t>> bound_node(const Row& row, const std::optional<std::string>& name);

}  // namespace qv::cypher::exec
