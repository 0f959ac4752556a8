#pragma once
// Shared analyses of parsed expressions: child order, aggregate recognition,
// aggregate nesting and the rules for projections that mix aggregates with
// plain values. None recurses: every walk uses an explicit stack.

#include <string>
#include <string_view>
#include <vector>

#include "cypher/syntax/ast.h"

namespace qv::cypher::expression {

std::vector<const Expression*> children(const Expression& e);
bool is_aggregate_function(const std::vector<std::string>& name);
bool is_volatile_call(const Expression& e);
bool contains_volatile_function(const Expression& e);
bool contains_aggregate(const Expression& e);
types::Result<void> validate_nesting(const Expression& e, bool inside_aggregate = false);
types::Result<void> validate_aggregate_argument_stability(const Expression& e);
bool aggregate_nested_in_container_literal(const Expression& e);

struct GroupingContext {
  std::vector<const Expression*> grouping_keys;
  std::vector<std::string> grouping_names;
  std::vector<std::string> local_names;
};

bool mixed_aggregate_expression_is_legal(const Expression& e, const GroupingContext& ctx);
bool nonaggregate_fragment_is_legal(const Expression& e, const GroupingContext& ctx);
bool variable_is_legal(std::string_view name, const GroupingContext& ctx);

}  // namespace qv::cypher::expression
