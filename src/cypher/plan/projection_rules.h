#pragma once
// The planner's rules about projections: matching UNION branch columns, what
// an ORDER BY after WITH or RETURN may refer to, and rewriting an ORDER BY
// expression in terms of the projection's input.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cypher/syntax/ast.h"
#include "types/error.h"

namespace qv::cypher {

using AliasMap = std::map<std::string, Expression, std::less<>>;
using ShadowedNames = std::set<std::string, std::less<>>;

types::Result<std::vector<std::string>> terminal_return_columns(const std::vector<Clause>& clauses);
types::Result<void> validate_union_schemas(const QueryBody& body);
types::Result<void> validate_order_by_projections(const std::vector<Clause>& clauses);
types::Result<void> validate_aggregate_order_expression(const Expression& e, const Projection& p);
bool expression_is_derived_from_projection(const Expression& e, const Projection& p);
bool expression_contains_only_constants(const Expression& e);
Expression substitute_projection_aliases(const Expression& e, const AliasMap& aliases, const ShadowedNames& shadowed);

}  // namespace qv::cypher
