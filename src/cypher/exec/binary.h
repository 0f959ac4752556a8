#pragma once
// The binary operators of Cypher over result values: three-valued logic,
// equality and ordering, IN, string predicates, regular expressions,
// concatenation and arithmetic (temporal and duration arithmetic through the
// temporal module). Both operands are always evaluated before an operator runs.

#include <cstdint>
#include <optional>
#include <string>

#include "cypher/exec/execution_context.h"
#include "cypher/syntax/ast.h"
#include "execution/result/arithmetic.h"
#include "execution/result/value.h"
#include "types/error.h"

namespace qv::cypher::exec {

// `regexes` caches compiled patterns for the statement; without it each
// evaluation compiles its pattern.
types::Result<ResultValue> evaluate_binary(ResultValue left, BinaryOperator op, ResultValue right,
                                           RegexCache* regexes = nullptr);

// The arithmetic operator a binary operator is (+ - * / % ^); none for the others.
std::optional<execution::arithmetic::Operator> arithmetic_operator(BinaryOperator op) noexcept;

// Subtraction (multiply false) or multiplication of two numbers.
types::Result<ResultValue> numeric_binary(const ResultValue& left, const ResultValue& right, bool multiply);
types::Result<ResultValue> evaluate_division(const ResultValue& left, const ResultValue& right);
types::Result<ResultValue> evaluate_modulo(const ResultValue& left, const ResultValue& right);

// n.p <comparison> integer, recognised so a row filter can skip building values.
struct PropertyComparisonOperand {
  std::string variable;
  std::string key;
  std::uint8_t comparison = 0;  // Equal, NotEqual, Less, LessOrEqual, Greater, GreaterOrEqual
  std::int64_t constant = 0;
};

std::optional<PropertyComparisonOperand> property_operand(const Expression& subject, const Expression& other,
                                                          BinaryOperator op, const Parameters& parameters);

}  // namespace qv::cypher::exec
