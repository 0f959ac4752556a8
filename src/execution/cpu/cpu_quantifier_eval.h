#pragma once
// The expression evaluator of quantifier programs, shared with the
// segmented program executor: the host's value semantics over a row of
// slots, failing with `QueryType` where the host's answer is not reproduced.

#include <cstdint>
#include <optional>
#include <vector>

#include "execution/backend/resident_quantifier.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::execution {

// One value per slot; an absent slot is unbound. Iterator variables are
// bound in the row while their comprehension runs and restored after.
using CpuQuantifierRow = std::vector<std::optional<ResidentQuantifierValue>>;

// Lists longer than `list_capacity` fail with `ResultBudgetExceeded`.
types::Result<ResidentQuantifierValue> cpu_quantifier_evaluate(const ResidentQuantifierExpression& expression,
                                                               CpuQuantifierRow& row, std::uint64_t list_capacity,
                                                               const types::CancellationToken& cancel);

// `x op y` over integers exactly as the host computes it (a modulo by -1 is
// 0), or nothing where the host fails or the operator is not arithmetic:
// overflow, division or modulo by zero, INT64_MIN / -1. The fast paths then
// hand the row to the general evaluator, which reports the host's error.
inline std::optional<std::int64_t> cpu_checked_integer_arithmetic(ResidentQuantifierBinary op, std::int64_t x,
                                                                  std::int64_t y) {
  using B = ResidentQuantifierBinary;
  std::int64_t out = 0;
  switch (op) {
    case B::Add:
      if (__builtin_add_overflow(x, y, &out)) return std::nullopt;
      return out;
    case B::Subtract:
      if (__builtin_sub_overflow(x, y, &out)) return std::nullopt;
      return out;
    case B::Multiply:
      if (__builtin_mul_overflow(x, y, &out)) return std::nullopt;
      return out;
    case B::Divide:
      if (y == 0 || (x == INT64_MIN && y == -1)) return std::nullopt;
      return x / y;
    case B::Modulo:
      if (y == 0) return std::nullopt;
      return y == -1 ? 0 : x % y;
    default: return std::nullopt;
  }
}

}  // namespace qv::execution
