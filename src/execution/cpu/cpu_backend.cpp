#include "execution/cpu/cpu_backend.h"

namespace qv::execution {

using types::ErrorCode;

types::Result<std::vector<std::uint32_t>> CpuBackend::filter_i64(std::span<const std::int64_t> values,
                                                                 std::span<const bool> validity, CompareOp op,
                                                                 std::int64_t constant,
                                                                 const types::CancellationToken& cancel) const {
  if (values.size() != validity.size())
    return types::fail(ErrorCode::QueryType, "filter value and validity lengths differ");
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i % 4096 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    if (!validity[i] || !compare_i64(values[i], op, constant)) continue;
    if (i > UINT32_MAX) return types::fail(ErrorCode::ResultBudgetExceeded, "selection row exceeds u32");
    out.push_back(static_cast<std::uint32_t>(i));
  }
  return out;
}

}  // namespace qv::execution
