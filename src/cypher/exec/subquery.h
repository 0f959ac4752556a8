#pragma once
// Expressions that need the graph once per row: pattern predicates, pattern
// comprehensions and EXISTS subqueries. The ordinary evaluators hand each
// such call here where they meet it, so CASE takes only its chosen branch and
// list forms see their element variable bound.

#include "cypher/exec/evaluator.h"

namespace qv::cypher::exec {

bool contains_pattern_predicate(const Expression& expression);
bool contains_pattern_comprehension(const Expression& expression);
bool contains_existential_subquery(const Expression& expression);

// The binding of an expression that may hold correlated constructs. Reads
// entities through the state's view and records what the MATCH engine reads.
types::Result<BindingValue> evaluate_correlated_binding_state(const Expression& expression, const Row& row,
                                                              ExecutionState& state,
                                                              const ExecutionContext& context);
types::Result<ResultValue> evaluate_correlated_state(const Expression& expression, const Row& row,
                                                     ExecutionState& state, const ExecutionContext& context);

// A pattern-predicate or pattern-comprehension call met by the ordinary
// evaluators; none when `expression` is not one (then it is an ordinary call).
types::Result<std::optional<BindingValue>> evaluate_correlated_call(const Expression& expression, const Row& row,
                                                                    const EvalEnv& env);

// all/any/none/single whose predicate holds a correlated call: the elements
// keep their entity identity, so a pattern from the element variable walks
// from that node, once per element. None when the predicate holds none (the
// ordinary member then answers).
types::Result<std::optional<ResultValue>> evaluate_correlated_list_predicate(const expr::ListPredicate& predicate,
                                                                             const Row& row, const EvalEnv& env);

// A list comprehension whose WHERE or projection holds a correlated call,
// computed over bindings for the same reason; none otherwise.
types::Result<std::optional<ResultValue>> evaluate_correlated_list_comprehension(
    const expr::ListComprehension& comprehension, const Row& row, const EvalEnv& env);

}  // namespace qv::cypher::exec
