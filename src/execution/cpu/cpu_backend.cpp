#include "execution/cpu/cpu_backend.h"

#include <algorithm>
#include <cmath>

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

types::Result<std::vector<float>> CpuBackend::exact_l2(std::span<const float> matrix, std::uint64_t rows,
                                                      std::uint64_t dimension, std::span<const float> query,
                                                      const types::CancellationToken& cancel) const {
  std::uint64_t cells;
  if (__builtin_mul_overflow(rows, dimension, &cells))
    return types::fail(ErrorCode::ResultBudgetExceeded, "matrix shape overflow");
  if (dimension == 0 || dimension != query.size() || cells != matrix.size())
    return types::fail(ErrorCode::QueryType, "matrix and query dimensions do not match");
  const auto finite = [](float x) { return std::isfinite(x); };
  if (!std::all_of(matrix.begin(), matrix.end(), finite) || !std::all_of(query.begin(), query.end(), finite))
    return types::fail(ErrorCode::QueryType, "vector coordinates must be finite");
  std::vector<float> out;
  out.reserve(rows);
  for (std::uint64_t i = 0; i < rows; ++i) {
    if (i % 1024 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    std::uint64_t end;
    if (__builtin_mul_overflow(i + 1, dimension, &end))
      return types::fail(ErrorCode::ResultBudgetExceeded, "matrix row offset overflow");
    if (end > matrix.size()) return types::fail(ErrorCode::InvalidData, "matrix row lies outside buffer");
    const float* row = matrix.data() + (end - dimension);
    // In coordinate order from -0, no fused multiply-add (the build turns
    // contraction off), so every backend gets the same bits.
    float sum = -0.0f;
    for (std::uint64_t t = 0; t < dimension; ++t) {
      const float diff = row[t] - query[t];
      sum += diff * diff;
    }
    out.push_back(sum);
  }
  return out;
}

}  // namespace qv::execution
