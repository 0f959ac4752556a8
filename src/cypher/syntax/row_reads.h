#pragma once
// Whether an expression can depend on the row it is evaluated against.

#include "cypher/syntax/ast.h"

namespace qv::cypher::expression {

// A variable anywhere, or a form that brings its own scope (comprehensions,
// reduce, list predicates, subqueries, map projections, `*`): such an
// expression may give each row its own value. Parameters and literals never
// read the row.
bool reads_row(const Expression& root);

}  // namespace qv::cypher::expression
