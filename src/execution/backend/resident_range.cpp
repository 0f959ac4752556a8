#include "execution/backend/resident_range.h"

namespace qv::execution {

using types::ErrorCode;
using types::fail;

types::Result<std::uint64_t> ResidentRangeProgramRequest::value_count() const {
  for (const bool integer : integer_operands) {
    if (!integer) return fail(ErrorCode::QueryType, "InvalidArgumentType: range requires INTEGER arguments");
  }
  if (step == 0) return fail(ErrorCode::QueryType, "NumberOutOfRange: range step must not be zero");
  if ((step > 0 && start > end) || (step < 0 && start < end)) return 0;
  // Exact on the unsigned differences, also at the extreme integers.
  const std::uint64_t span = step > 0 ? static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start)
                                      : static_cast<std::uint64_t>(start) - static_cast<std::uint64_t>(end);
  const std::uint64_t stride = step > 0 ? static_cast<std::uint64_t>(step) : 0 - static_cast<std::uint64_t>(step);
  const std::uint64_t q = span / stride;
  if (q >= max_values) return fail(ErrorCode::ResultBudgetExceeded, "range exceeds the query row budget");
  return q + 1;
}

}  // namespace qv::execution
