#pragma once
// The optimizer's toolbox over syntax-tree expressions: constant folding of
// literal logic and comparisons, the variables an expression reads, whether
// a predicate may move, conjunct splitting, the scope after an operator,
// aggregate detection and the key of a dynamic property access that cannot
// change during the statement. Nothing here touches the graph.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cypher/bind/binder.h"
#include "cypher/plan/physical_plan.h"

namespace qv::cypher {

using VariableSet = std::set<std::string, std::less<>>;

Expression fold_expression(Expression e);
bool is_pushdown_safe(const Expression& e);
bool is_constant_expression(const Expression& e);
bool is_static_pattern_value(const Expression& e);
std::vector<Expression> split_conjunction(Expression e);
void collect_expression_variables(const Expression& e, VariableSet& out, const VariableSet& bound);
VariableSet expression_variables(const Expression& e);
VariableSet pattern_variables(const Pattern& p);
void update_scope(const PhysicalOperator& op, VariableSet& scope);
// Whether the expression calls collect (its last name part), searching only
// property bases, list elements, map values, function arguments, unary and
// IS NULL operands and both sides of binary operators.
bool expression_contains_function(const Expression& e);
bool expression_contains_aggregate(const Expression& e);
// Like expression_contains_function, but searches every sub-expression
// (indexes, slices, CASE and comprehensions included).
bool expression_calls_collect_anywhere(const Expression& e);
std::optional<std::string> immutable_dynamic_property_key(const Expression& e, const Parameters& parameters,
                                                          Parameters& used);
VariableSet operator_referenced_variables(const PhysicalOperator& op);
// The variables a pattern reads that it does not bind itself (its inline
// property values).
VariableSet pattern_external_requirements(const Pattern& p);
// Dead-projection item rule: keeps the item (adding what it reads to `live`)
// or reports it droppable.
bool keep_projection_item(VariableSet& live, const ProjectionItem& item);

}  // namespace qv::cypher
