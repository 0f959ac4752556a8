#pragma once
// Range programs: the values of range(start, end[, step]) over integer
// constants, bounded by the query's row budget.

#include <array>
#include <cstdint>
#include <vector>

#include "types/error.h"
#include "types/execution_context.h"

namespace qv::execution {

// The scratch of a run is max_values × 8 + 32 bytes; budgets from here on
// could not be accounted.
inline constexpr std::uint64_t kRangeProgramMaxBudget = 0x1FFFFFFFFFFFFFFCull;

struct ResidentRangeProgramRequest {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t step = 1;
  // Whether each of start, end and step is an integer constant; one that is
  // not fails the run with the host's type error.
  std::array<bool, 3> integer_operands{true, true, true};
  std::uint64_t max_values = 0;

  // The number of values, with the host's errors for a non-integer operand,
  // a zero step and a range past the budget.
  types::Result<std::uint64_t> value_count() const;
  friend bool operator==(const ResidentRangeProgramRequest&, const ResidentRangeProgramRequest&) = default;
};

}  // namespace qv::execution
