// How much memory the rows a statement holds may take.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cypher/exec/host_memory.h"
#include "cypher/exec/operators.h"

namespace qv::cypher::exec {
namespace {

using types::ErrorCode;

// Rows are admitted in steps of this many bytes, so the governor and the
// host are asked once per step, not per row.
constexpr std::uint64_t kAdmissionStep = std::uint64_t{64} << 20;

// The refusal of the governor's own scratch admission, which a statement
// also meets when the host itself runs short; it says which limit was met
// and what the caller can do.
types::Error memory_refused(std::uint64_t held, bool governor) {
  constexpr std::string_view kGovernor =
      "reached the query scratch the device memory limit admits; raise the device_memory_limit_bytes budget";
  constexpr std::string_view kHost =
      "would leave the host less free memory than its reserve (an eighth of its memory, at least 256 MiB); "
      "free memory on the host";
  return types::Error(ErrorCode::GpuAdmissionFailure,
                      fmt::format("insufficient admitted query scratch beside graph and model allocations: the rows "
                                  "this query holds ({} bytes) {}, or return fewer rows",
                                  held, governor ? kGovernor : kHost))
      .with_retry_after_ms(10);
}

}  // namespace

// What one row takes in memory, roughly: its slot, its entry block, and a
// box for each boxed binding. Payloads that rows share (lists, strings of
// an input row bound in every row it unwinds to) are not counted.
std::uint64_t held_row_bytes(const Row& row) {
  constexpr std::uint64_t kAllocation = 16;  // allocator overhead of a block or box
  std::uint64_t bytes = sizeof(Row) + 16 + kAllocation + row.size() * sizeof(Row::Entry);
  for (const auto& [name, binding] : row) {
    if (name.size() >= sizeof(std::string)) bytes += name.size() + 1 + kAllocation;
    if (!binding.as_node() && !binding.as_relationship() && !binding.is_absent()) {
      bytes += sizeof(ResultValue) + 16 + kAllocation;
    }
  }
  return bytes;
}

types::Result<void> admit_rows(std::uint64_t count, const Row& sample, ExecutionState& state,
                               const ExecutionContext& context) {
  const std::uint64_t each = held_row_bytes(sample);
  return admit_held_bytes(count > UINT64_MAX / each ? UINT64_MAX : count * each, state, context);
}

types::Result<void> admit_held_bytes(std::uint64_t bytes, ExecutionState& state, const ExecutionContext& context) {
  while (state.admitted_row_bytes < bytes) {
    if (!execution::host_keeps_reserve(kAdmissionStep)) {
      return types::fail(memory_refused(bytes, false));
    }
    std::uint64_t step = kAdmissionStep;
    if (context.memory_backend) {
      auto reserved = context.memory_backend->reserve_query_scratch(step);
      // Under a limit near the step, a statement that needs less than a
      // whole step is admitted what it needs.
      if (!reserved && bytes - state.admitted_row_bytes < step) {
        step = bytes - state.admitted_row_bytes;
        reserved = context.memory_backend->reserve_query_scratch(step);
      }
      if (!reserved) return types::fail(memory_refused(bytes, true));
      state.row_scratch.push_back(std::move(*reserved));
    }
    state.admitted_row_bytes = types::sat_add(state.admitted_row_bytes, step);
  }
  return {};
}

}  // namespace qv::cypher::exec
