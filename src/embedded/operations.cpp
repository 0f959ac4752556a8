#include "embedded/operations.h"

#include <limits>

#include <fmt/format.h>

#include "types/mutex.h"

namespace qv::embedded {

using types::Error;
using types::ErrorCode;

namespace {

// now + budget, or nothing when the sum does not fit the clock.
std::optional<Clock::time_point> deadline_after(Duration budget) {
  using Rep = Clock::rep;
  const auto now = Clock::now();
  const Rep room = std::numeric_limits<Rep>::max() - now.time_since_epoch().count();
  constexpr Rep kNanosPerSecond = 1000000000;
  if (budget.seconds > static_cast<std::uint64_t>(room / kNanosPerSecond)) return std::nullopt;
  const Rep span = static_cast<Rep>(budget.seconds) * kNanosPerSecond + budget.nanos;
  if (span > room) return std::nullopt;
  return now + std::chrono::nanoseconds(span);
}

}  // namespace

Operation::~Operation() {
  if (registry_) registry_->end(id_);
}

EmbeddedResult<void> check_dispatch(const CancellationToken& token, Clock::time_point deadline) {
  if (token.is_cancelled()) {
    return fail(EmbeddedError::database(Error(ErrorCode::Cancelled, "operation cancelled before dispatch")));
  }
  if (Clock::now() >= deadline) {
    return fail(
        EmbeddedError::database(Error(ErrorCode::DeadlineExceeded, "operation deadline elapsed before dispatch")));
  }
  return {};
}

EmbeddedResult<void> Operation::check() const { return check_dispatch(token_, deadline_); }

EmbeddedResult<Operation> OperationRegistry::begin(const OperationOptions& options) {
  const Duration budget = options.timeout_ms ? Duration::from_millis(*options.timeout_ms) : request_timeout_;
  const std::optional<Clock::time_point> deadline = deadline_after(budget);
  if (!deadline) return fail(EmbeddedError::configuration("operation timeout is too large"));
  std::string id = options.operation_id
                       ? *options.operation_id
                       : fmt::format("internal:{}", next_operation_number_.fetch_add(1, std::memory_order_relaxed));
  if (id.empty() || id.size() > kMaxOperationIdBytes) {
    return fail(EmbeddedError::configuration("operation ID must contain 1 to 256 bytes"));
  }
  CancellationToken token = options.token.value_or(CancellationToken{});
  {
    Shard& shard = shard_of(id);
    types::LockGuard lock(shard.mutex);
    if (shard.operations.contains(id)) return fail(EmbeddedError::configuration("operation ID is already active"));
    // A place in the budget is taken only while one is free, so a refused
    // begin never counts against another.
    std::uint64_t running = active_.load(std::memory_order_relaxed);
    do {
      if (running >= max_concurrent_) {
        return fail(EmbeddedError::database(
            Error(ErrorCode::Backpressure, "embedded concurrency budget exhausted before dispatch")));
      }
    } while (!active_.compare_exchange_weak(running, running + 1, std::memory_order_acq_rel));
    try {
      shard.operations.emplace(id, token);
    } catch (...) {
      active_.fetch_sub(1, std::memory_order_acq_rel);
      throw;
    }
  }
  return Operation(std::move(id), *deadline, this, std::move(token));
}

void OperationRegistry::end(const std::string& id) {
  Shard& shard = shard_of(id);
  types::LockGuard lock(shard.mutex);
  if (shard.operations.erase(id) != 0) active_.fetch_sub(1, std::memory_order_acq_rel);
}

bool OperationRegistry::cancel(const std::string& operation_id) {
  Shard& shard = shard_of(operation_id);
  types::LockGuard lock(shard.mutex);
  auto it = shard.operations.find(operation_id);
  if (it == shard.operations.end()) return false;
  it->second.cancel();
  return true;
}

}  // namespace qv::embedded
