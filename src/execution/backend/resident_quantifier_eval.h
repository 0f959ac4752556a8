#pragma once
// The expression evaluator of quantifier programs, shared with the
// segmented program, row CREATE and MERGE executors and with the compilers
// that fold a program over constants: the host's value semantics over a row
// of slots, failing with `QueryType` where the host's answer is not
// reproduced.

#include <cstdint>
#include <optional>
#include <vector>

#include "execution/backend/resident_quantifier.h"
#include "execution/result/arithmetic.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::execution {

// One value per slot; an absent slot is unbound. Iterator variables are
// bound in the row while their comprehension runs and restored after.
using ResidentQuantifierRow = std::vector<std::optional<ResidentQuantifierValue>>;

// Lists longer than `list_capacity` fail with `ResultBudgetExceeded`.
types::Result<ResidentQuantifierValue> resident_quantifier_evaluate(const ResidentQuantifierExpression& expression,
                                                                    ResidentQuantifierRow& row,
                                                                    std::uint64_t list_capacity,
                                                                    const types::CancellationToken& cancel);

// The arithmetic operator a binary operator is; none for the others.
inline std::optional<arithmetic::Operator> resident_quantifier_arithmetic(ResidentQuantifierBinary op) {
  using B = ResidentQuantifierBinary;
  using O = arithmetic::Operator;
  switch (op) {
    case B::Add: return O::Add;
    case B::Subtract: return O::Subtract;
    case B::Multiply: return O::Multiply;
    case B::Divide: return O::Divide;
    case B::Modulo: return O::Modulo;
    default: return std::nullopt;
  }
}

// `x op y` over integers exactly as the host computes it (a modulo by -1 is
// 0), or nothing where the host fails or the operator is not arithmetic:
// overflow, division or modulo by zero, INT64_MIN / -1. The fast paths then
// hand the row to the general evaluator, which reports the host's error.
inline std::optional<std::int64_t> resident_checked_integer_arithmetic(ResidentQuantifierBinary op, std::int64_t x,
                                                                       std::int64_t y) {
  const auto o = resident_quantifier_arithmetic(op);
  std::int64_t out = 0;
  if (!o || arithmetic::integer(*o, x, y, out) != arithmetic::Failure::None) return std::nullopt;
  return out;
}

}  // namespace qv::execution
