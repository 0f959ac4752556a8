#include "execution/cpu/cpu_range_backend.h"

#include "execution/backend/execution_backend.h"

namespace qv::execution {

types::Result<std::vector<std::int64_t>> execute_cpu_range_program(const ResidentRangeProgramRequest& request,
                                                                   const types::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  const std::uint64_t n = QV_TRY(request.value_count());
  std::vector<std::int64_t> out;
  out.reserve(n);
  // Every value lies between start and end, so the sum never overflows;
  // it is formed unsigned to say so.
  std::uint64_t x = static_cast<std::uint64_t>(request.start);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i % 4096 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    out.push_back(static_cast<std::int64_t>(x));
    x += static_cast<std::uint64_t>(request.step);
  }
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  return out;
}

types::Result<std::vector<std::int64_t>> execute_cpu_range_backend_program(const CpuBackend& backend,
                                                                           const ResidentRangeProgramRequest& request,
                                                                           const types::CancellationToken& cancel) {
  // The values themselves, not the whole row budget: a statement's budget
  // is unbounded unless the caller sets one.
  const std::uint64_t n = QV_TRY(request.value_count());
  if (n >= kRangeProgramMaxBudget) {
    return types::fail(types::ErrorCode::GpuAdmissionFailure, "resident range program scratch accounting overflow");
  }
  const auto reservation = QV_TRY(backend.governor().reserve_scratch(n * 8 + 32));
  return execute_cpu_range_program(request, cancel);
}

}  // namespace qv::execution
