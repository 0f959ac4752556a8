#include "types/execution_context.h"

#include <time.h>

namespace qv::types {

void CancellationToken::expire_at(MonotonicInstant deadline) const noexcept {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  std::int64_t current = state_->deadline_ns.load(std::memory_order_relaxed);
  while (ns < current && !state_->deadline_ns.compare_exchange_weak(current, ns, std::memory_order_relaxed)) {}
}

bool CancellationToken::deadline_passed(std::int64_t deadline_ns) noexcept {
  // The coarse clock is the same clock as steady_clock's, read without a
  // counter read; it lags by at most one tick.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec >= deadline_ns;
}

Result<void> check_execution(const ExecutionContext& context) {
  if (context.on_poll) [[unlikely]]
    context.on_poll();
  // The fire is read after the token reads as stopped: the flag never
  // clears, so a cancel landing between the two reads is still a cancel and
  // not taken for the deadline.
  if (context.cancellation.is_cancelled()) {
    if (context.cancellation.cancel_requested()) return fail(ErrorCode::Cancelled, "query execution cancelled");
    return fail(ErrorCode::DeadlineExceeded, "query execution deadline exceeded");
  }
  if (context.deadline && MonotonicClock::now() >= *context.deadline) {
    return fail(ErrorCode::DeadlineExceeded, "query execution deadline exceeded");
  }
  return {};
}

}  // namespace qv::types
