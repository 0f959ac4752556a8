#pragma once
// The one contract between the query side and an execution device. The
// operations appear in their fixed order; families whose request and result
// records are not part of this library yet join with those records.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "execution/backend/backend_kind.h"
#include "execution/backend/memory_governor.h"
#include "execution/backend/resident_records.h"
#include "graph/index/vector/vector_types.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::execution {

class ExecutionBackend {
 public:
  virtual ~ExecutionBackend() = default;

  // 0
  virtual BackendKind kind() const = 0;
  // 2: bytes of query scratch the governor could still admit.
  virtual std::uint64_t available_query_scratch_bytes() const = 0;
  // 3: admits scratch on the backend's governor; callers also count host-side
  // buffers against the device budget with it.
  virtual types::Result<ScratchReservation> reserve_query_scratch(std::uint64_t bytes) const = 0;

  // 71: positions of valid values that compare true with the constant.
  virtual types::Result<std::vector<std::uint32_t>> filter_i64(std::span<const std::int64_t> values,
                                                               std::span<const bool> validity, CompareOp op,
                                                               std::int64_t constant,
                                                               const types::CancellationToken& cancel) const = 0;
  // 73: squared Euclidean distance of every row of a row-major host matrix
  // to the query.
  virtual types::Result<std::vector<float>> exact_l2(std::span<const float> matrix, std::uint64_t rows,
                                                     std::uint64_t dimension, std::span<const float> query,
                                                     const types::CancellationToken& cancel) const = 0;
};

// The comparison of every integer predicate: stored value on the left.
constexpr bool compare_i64(std::int64_t lhs, CompareOp op, std::int64_t rhs) noexcept {
  switch (op) {
    case CompareOp::Eq: return lhs == rhs;
    case CompareOp::NotEq: return lhs != rhs;
    case CompareOp::Less: return lhs < rhs;
    case CompareOp::LessOrEqual: return lhs <= rhs;
    case CompareOp::Greater: return lhs > rhs;
    case CompareOp::GreaterOrEqual: return lhs >= rhs;
  }
  return false;
}

// "GPU operation cancelled" (Cancelled).
types::Error backend_cancelled();
// The check graph and path operators run between bounded steps: the token,
// then the deadline.
types::Result<void> ensure_graph_execution(const types::CancellationToken& cancel,
                                           std::optional<types::MonotonicInstant> deadline);
// Normalises a cosine query in place; other similarities leave it alone.
types::Result<void> prepare_vector_query(graph::Similarity similarity, std::span<float> query);
// Decimal text to an integer by truncation toward zero; none when the text is
// not a decimal number or the integer does not fit.
std::optional<std::int64_t> parse_resident_decimal_i64(std::string_view text) noexcept;

// Builds the backend of `kind` (0 CPU, 1 Metal, anything else CUDA) over the
// governor. The ordinal is ignored for the CPU.
types::Result<std::unique_ptr<ExecutionBackend>> create_execution_backend_with_governor(std::uint32_t ordinal,
                                                                                        std::uint8_t kind,
                                                                                        DeviceMemoryGovernor governor);

}  // namespace qv::execution
