#include "execution/backend/resident_range.h"

#include "execution/backend/execution_backend.h"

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

types::Result<std::vector<std::int64_t>> execute_cpu_range_program(const ResidentRangeProgramRequest& request,
                                                                   const types::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return fail(backend_cancelled());
  const std::uint64_t n = QV_TRY(request.value_count());
  std::vector<std::int64_t> out;
  out.reserve(n);
  // Every value lies between start and end, so the sum never overflows;
  // it is formed unsigned to say so.
  std::uint64_t x = static_cast<std::uint64_t>(request.start);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i % 4096 == 0 && cancel.is_cancelled()) return fail(backend_cancelled());
    out.push_back(static_cast<std::int64_t>(x));
    x += static_cast<std::uint64_t>(request.step);
  }
  if (cancel.is_cancelled()) return fail(backend_cancelled());
  return out;
}

}  // namespace qv::execution
