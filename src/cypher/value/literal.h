#pragma once
// The scalar a syntax-tree literal stands for; shared by constant folding and
// the evaluator so that both see the same value.

#include "cypher/syntax/ast.h"
#include "types/value.h"

namespace qv::cypher::value {

types::ScalarValue scalar_of_literal(const LiteralValue& literal);

}  // namespace qv::cypher::value
