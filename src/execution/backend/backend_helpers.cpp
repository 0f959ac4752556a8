#include <algorithm>
#include <cmath>
#include <limits>

#include "execution/backend/execution_backend.h"

namespace qv::execution {

using types::ErrorCode;

types::Error backend_cancelled() { return types::Error(ErrorCode::Cancelled, "GPU operation cancelled"); }

types::Result<void> ensure_graph_execution(const types::CancellationToken& cancel,
                                           std::optional<types::MonotonicInstant> deadline) {
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  if (deadline && *deadline <= types::MonotonicClock::now())
    return types::fail(ErrorCode::DeadlineExceeded, "GPU graph operation deadline exceeded");
  return {};
}

types::Result<void> validate_vector_queries(const ResidentVectorQuery& query, std::uint64_t dimension) {
  std::uint64_t cells = 0;
  const bool ok = query.query_count != 0 && query.k != 0 &&
                  !__builtin_mul_overflow(query.query_count, dimension, &cells) && cells == query.queries.size() &&
                  std::all_of(query.queries.begin(), query.queries.end(), [](float x) { return std::isfinite(x); });
  if (!ok) {
    return types::fail(ErrorCode::EmbeddingProfileMismatch, "vector query matrix has an invalid shape or coordinate");
  }
  return {};
}

types::Result<void> prepare_vector_query(graph::Similarity similarity, std::span<float> query) {
  if (similarity != graph::Similarity::Cosine) return {};
  // Summed in coordinate order from -0, each square rounded to f32 first, so
  // every backend gets the same norm bit for bit.
  float sum = -0.0f;
  for (float x : query) {
    volatile float square = x * x;
    sum += square;
  }
  const float norm = std::sqrt(sum);
  if (!(norm > std::numeric_limits<float>::epsilon()))
    return types::fail(ErrorCode::EmbeddingProfileMismatch, "cosine query has zero norm");
  for (float& x : query) x /= norm;
  return {};
}

std::optional<std::int64_t> parse_resident_decimal_i64(std::string_view text) noexcept {
  const auto space = [](char c) { return c == ' ' || (c >= 9 && c <= 13); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
  }
  std::size_t i = 0;
  std::int64_t digits = 0, fraction = 0;
  bool point = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    const char c = text[i];
    if (c == '.') {
      if (point) return std::nullopt;
      point = true;
    } else if (c >= '0' && c <= '9') {
      ++digits;
      if (point) ++fraction;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0) return std::nullopt;
  const std::string_view mantissa = text.substr(0, i);
  std::int64_t exponent = 0;
  if (i < text.size()) {
    std::string_view e = text.substr(i + 1);
    bool exponent_negative = false;
    if (!e.empty() && (e.front() == '+' || e.front() == '-')) {
      exponent_negative = e.front() == '-';
      e.remove_prefix(1);
    }
    if (e.empty()) return std::nullopt;
    for (char c : e) {
      if (c < '0' || c > '9') return std::nullopt;
      exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000);
    }
    if (exponent_negative) exponent = -exponent;
  }
  // Digits and exponent are both bounded far below the i64 range.
  const std::int64_t width = (digits - fraction) + exponent;
  if (width <= 0) return 0;
  const std::uint64_t bound = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t value = 0;
  std::int64_t taken = 0;
  for (char c : mantissa) {
    if (taken == std::min(digits, width)) break;
    if (c == '.') continue;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (value > (bound - d) / 10) return std::nullopt;
    value = value * 10 + d;
    ++taken;
  }
  if (value != 0 && width > digits) {
    const std::int64_t missing = width - digits;
    if (missing >= 20) return std::nullopt;
    for (std::int64_t k = 0; k < missing; ++k) {
      if (value > 922'337'203'685'477'580ull) return std::nullopt;
      value *= 10;
    }
  }
  if (negative) return static_cast<std::int64_t>(0 - value);
  return static_cast<std::int64_t>(value);
}

}  // namespace qv::execution

namespace qv::execution {

// The defaults of a backend without the node pipeline families.
types::Result<ResidentNodePipelineResult> ExecutionBackend::execute_node_pipeline(
    const ResidentNodePipelineRequest&, const types::CancellationToken&) const {
  return types::fail(types::ErrorCode::GpuAdmissionFailure,
                     "execution backend lacks a native resident node pipeline implementation");
}

types::Result<std::vector<ResidentGroup>> ExecutionBackend::execute_node_group_pipeline(
    const ResidentNodeGroupPipelineRequest&, const types::CancellationToken&) const {
  return types::fail(types::ErrorCode::GpuAdmissionFailure,
                     "execution backend lacks a native resident group pipeline implementation");
}

types::Result<std::vector<std::vector<ResidentGroup>>> ExecutionBackend::execute_node_group_pipelines(
    const ResidentNodeGroupPipelineRequest& first, std::span<const ResidentNodeGroupPipelineRequest> rest,
    const types::CancellationToken& cancel) const {
  std::vector<std::vector<ResidentGroup>> out;
  out.reserve(rest.size() + 1);
  out.push_back(QV_TRY(execute_node_group_pipeline(first, cancel)));
  for (const ResidentNodeGroupPipelineRequest& r : rest) out.push_back(QV_TRY(execute_node_group_pipeline(r, cancel)));
  return out;
}

types::Result<ResidentScalarProgramResult> ExecutionBackend::execute_scalar_program(
    const PreparedScalarProgram&, const types::CancellationToken&) const {
  return types::fail(types::ErrorCode::GpuAdmissionFailure,
                     "execution backend lacks a native resident scalar program implementation");
}

types::Result<std::vector<ResidentTemporalValue>> ExecutionBackend::execute_temporal_value_program(
    const ResidentTemporalValueProgramRequest&, const types::CancellationToken&) const {
  return types::fail(types::ErrorCode::GpuAdmissionFailure,
                     "execution backend lacks a native resident temporal value program implementation");
}

types::Result<ResidentTemporalArithmeticResult> ExecutionBackend::execute_temporal_arithmetic_program(
    const ResidentTemporalArithmeticRequest&, const types::CancellationToken&) const {
  return types::fail(types::ErrorCode::GpuAdmissionFailure,
                     "execution backend lacks a native resident temporal arithmetic program implementation");
}

types::Result<ResidentTemporalPipelineResult> ExecutionBackend::execute_temporal_pipeline(
    const ResidentTemporalPipelineRequest&, const types::CancellationToken&) const {
  return types::fail(types::ErrorCode::GpuAdmissionFailure,
                     "execution backend lacks a native resident temporal pipeline implementation");
}

types::Result<ResidentVariablePathResult> ExecutionBackend::execute_variable_path(
    const ResidentVariablePathRequest&, const types::CancellationToken&) const {
  return types::fail(types::ErrorCode::GpuAdmissionFailure,
                     "execution backend lacks a native resident variable-path implementation");
}

}  // namespace qv::execution
