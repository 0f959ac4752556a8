#pragma once
// The cancellation and deadline part of a statement's execution context.
//
// The graph layer's long-running loops (the CPU graph algorithms) poll it; the
// execution layer, which fills the full per-statement context, builds on this
// type rather than defining its own token and deadline, so one check serves
// every operator.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "types/error.h"

namespace qv::types {

using MonotonicClock = std::chrono::steady_clock;
using MonotonicInstant = MonotonicClock::time_point;

// A shared flag that any thread may fire; copies share the flag, so the
// context can hold a clone of the operation's token. A token may also carry
// the statement's deadline: from then on it reads as cancelled, so every loop
// that polls the token stops at the deadline too, and `expired` tells the two
// apart.
class CancellationToken {
 public:
  CancellationToken() : state_(std::make_shared<State>()) {}

  void cancel() const noexcept { state_->cancelled.store(true, std::memory_order_release); }
  // The token also reads as cancelled from `deadline` on (the earliest of
  // the deadlines it is given).
  void expire_at(MonotonicInstant deadline) const noexcept;
  // Never blocks; a fire from another thread is seen at the next call. With
  // a deadline it reads a coarse clock (a few nanoseconds, a tick late at most).
  bool is_cancelled() const noexcept {
    if (state_->cancelled.load(std::memory_order_acquire)) return true;
    const std::int64_t deadline = state_->deadline_ns.load(std::memory_order_relaxed);
    return deadline != kNoDeadline && deadline_passed(deadline);
  }
  // Takes the deadline back (the token is the operation's, which outlives
  // the statement that gave it one).
  void clear_deadline() const noexcept { state_->deadline_ns.store(kNoDeadline, std::memory_order_relaxed); }
  // Fired by `cancel` (not only past its deadline).
  bool cancel_requested() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }
  // Past the deadline it was given, and not fired.
  bool expired() const noexcept { return !cancel_requested() && is_cancelled(); }

 private:
  static constexpr std::int64_t kNoDeadline = INT64_MAX;
  struct State {
    std::atomic<bool> cancelled{false};
    std::atomic<std::int64_t> deadline_ns{kNoDeadline};  // the monotonic clock's nanoseconds
  };
  static bool deadline_passed(std::int64_t deadline_ns) noexcept;
  std::shared_ptr<State> state_;
};

struct ExecutionContext {
  CancellationToken cancellation;
  std::optional<MonotonicInstant> deadline;
  // Runs at every poll, before the checks: a test counts the polls a
  // statement makes with it, or fires the token after so many, so that how
  // much work runs between polls is measured without a clock.
  std::function<void()> on_poll;
};

// Cancellation first, then the deadline (reached when now >= deadline, or
// when the token has expired).
Result<void> check_execution(const ExecutionContext& context);

}  // namespace qv::types
