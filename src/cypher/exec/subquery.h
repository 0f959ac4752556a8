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

// The expression with every pattern predicate replaced by the Boolean
// literal the graph gives for the row (true when one path exists; the walk
// stops at the first). Existential subqueries are not entered, and neither
// are the bodies of list comprehensions, list predicates and reduce: those
// are evaluated once per element, with the element variable bound.
types::Result<Expression> resolve_pattern_predicates(const Expression& expression, const Row& row,
                                                     ExecutionState& state, const ExecutionContext& context);

// The binding of an expression that may hold correlated constructs. Reads
// entities through the state's view and records what the MATCH engine reads.
types::Result<BindingValue> evaluate_correlated_binding_state(const Expression& expression, const Row& row,
                                                              ExecutionState& state, const ExecutionContext& context);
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
