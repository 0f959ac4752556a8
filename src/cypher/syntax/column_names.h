#pragma once
// Column names of projected values and the display text of expressions.
// Several stages must agree byte for byte on these names.

#include <string>

#include "cypher/syntax/ast.h"

namespace qv::cypher {

// Short Cypher-like text of an expression (no parentheses are added).
std::string expression_display_name(const Expression& e);

// The shortest text that reads back as the same double, in positional notation.
std::string display_float(double d);

}  // namespace qv::cypher
