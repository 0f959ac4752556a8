#pragma once
// The cancellation and deadline part of a statement's execution context.
//
// The graph layer's long-running loops (the CPU graph algorithms) poll it; the
// execution layer, which fills the full per-statement context, builds on this
// type rather than defining its own token and deadline, so one check serves
// every operator.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "types/error.h"

namespace qv::types {

using MonotonicClock = std::chrono::steady_clock;
using MonotonicInstant = MonotonicClock::time_point;

// A shared flag that any thread may fire; copies share the flag, so the
// context can hold a clone of the operation's token.
class CancellationToken {
 public:
  CancellationToken() : state_(std::make_shared<std::atomic<bool>>(false)) {}

  void cancel() const noexcept { state_->store(true, std::memory_order_release); }
  // Never blocks; a fire from another thread is seen at the next call.
  bool is_cancelled() const noexcept { return state_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> state_;
};

struct ExecutionContext {
  CancellationToken cancellation;
  std::optional<MonotonicInstant> deadline;
  // Runs at every poll, before the checks: a test counts the polls a
  // statement makes with it, or fires the token after so many, so that how
  // much work runs between polls is measured without a clock.
  std::function<void()> on_poll;
};

// Cancellation first, then the deadline (reached when now >= deadline).
Result<void> check_execution(const ExecutionContext& context);

}  // namespace qv::types
