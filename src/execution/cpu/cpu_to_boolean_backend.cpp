#include "execution/cpu/cpu_to_boolean_backend.h"

#include "execution/cpu/cpu_boolean_program.h"

namespace qv::execution {

types::Result<std::vector<ResidentBooleanValue>> execute_to_boolean(const CpuBackend& backend,
                                                                    const ResidentToBooleanRequest& request,
                                                                    const types::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return std::unexpected(backend_cancelled());
  const std::uint64_t bytes = QV_TRY(to_boolean_scratch_bytes(request));
  const auto reservation = QV_TRY(backend.governor().reserve_scratch(bytes));
  return execute_cpu_to_boolean(request, cancel);
}

}  // namespace qv::execution
