#pragma once
// The host operator loop: one step of an operator sequence at a time, each
// operator taking the whole row set of the previous one and returning a whole
// new one. Six shapes are fused into one step: an OPTIONAL MATCH clause
// with the filters after it (so WHERE applies before null extension), an
// UNWIND that passes a later LIMIT's count down as a demand, ORDER BY ...
// LIMIT after a row-wise projection, whose top-k runs first so that only the
// kept rows are projected (ordering.h), a MATCH whose paths stream into
// an aggregating projection (match_stream.h), an UNWIND whose rows
// stream through the row-wise operators after it (unwind_stream.h), and a
// built-in graph procedure's CALL whose rows go into the aggregating
// projection after it (procedures.h, call_into_groups).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cypher/bind/binder.h"
#include "cypher/exec/operators.h"

namespace qv::cypher::exec {

struct SequenceStep {
  Rows rows;
  std::uint64_t consumed = 0;  // 0 only at or past the end of the sequence
};

// Runs the step starting at `index`; at or past the end the rows come back
// unchanged with nothing consumed. `procedures` serves CALL only.
types::Result<SequenceStep> apply_operator_sequence_step(std::span<const PhysicalOperator> operators,
                                                         std::uint64_t index, Rows rows, ExecutionState& state,
                                                         const ExecutionContext& context,
                                                         const ProcedureDefinitions* procedures);

// Applies exactly one operator (an UNWIND without look-ahead).
types::Result<Rows> apply_operator(const PhysicalOperator& op, Rows rows, ExecutionState& state,
                                   const ExecutionContext& context, const ProcedureDefinitions* procedures);

// The names under which the patterns of the MATCH clause at `index` that
// come before it bind their relationships (hidden names for anonymous ones),
// less the pattern's own names: a path of the pattern may use none of
// those relationships.
std::vector<std::string> earlier_clause_relationships(std::span<const PhysicalOperator> operators, std::uint64_t index);

// The names the relationships of `pattern`, the MATCH at `op` of a clause
// with several patterns, are bound under (hidden names for anonymous ones).
void clause_relationship_names(const Pattern& pattern, std::uint32_t scope, std::uint64_t op,
                               std::vector<std::string>& out);

// The rows of the relationships a binding holds (one, or a list of them).
void bound_relationships(const BindingValue* binding, std::vector<std::uint32_t>& out);

// Adds the node, relationship and path variables of a pattern to the scope.
void extend_visible_variables(ExecutionState& state, const Pattern& pattern);

// The count of the first LIMIT that the rows made at `index` may honour
// early, with a SKIP before it counted in: only checkpoints and row-wise
// projections may stand between them.
types::Result<std::optional<std::uint64_t>> unwind_demand(std::span<const PhysicalOperator> ops, std::uint64_t index,
                                                          const Rows& rows, ExecutionState& state,
                                                          const ExecutionContext& context);

}  // namespace qv::cypher::exec
