#pragma once
// The operation registry: every query, stream append and stream fetch runs
// as an operation with an id, a deadline and a cancellation token, and
// counts against the concurrency budget while it runs. `cancel` from any
// thread fires the token; the operation sees it at its next dispatch check.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "embedded/options.h"
#include "types/adaptive_mutex.h"
#include "types/execution_context.h"

namespace qv::embedded {

using types::CancellationToken;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kMaxOperationIdBytes = 256;

struct OperationOptions {
  std::optional<std::string> operation_id;
  std::optional<std::uint64_t> timeout_ms;
  // A token the caller keeps: firing it cancels the operation as `cancel`
  // with its id does (the Python module fires it on an interrupt).
  std::optional<CancellationToken> token = std::nullopt;
};

class OperationRegistry;

// Registered from `begin` until destroyed.
class Operation {
 public:
  Operation(Operation&& o) noexcept
      : id_(std::move(o.id_)), deadline_(o.deadline_), registry_(o.registry_), token_(o.token_) {
    o.registry_ = nullptr;
  }
  Operation& operator=(Operation&&) = delete;
  Operation(const Operation&) = delete;
  ~Operation();

  // Cancellation first, then the deadline (reached when now >= deadline).
  EmbeddedResult<void> check() const;

  const std::string& id() const noexcept { return id_; }
  Clock::time_point deadline() const noexcept { return deadline_; }
  const CancellationToken& token() const noexcept { return token_; }

 private:
  friend class OperationRegistry;
  Operation(std::string id, Clock::time_point deadline, OperationRegistry* registry, CancellationToken token)
      : id_(std::move(id)), deadline_(deadline), registry_(registry), token_(std::move(token)) {}

  std::string id_;
  Clock::time_point deadline_;
  OperationRegistry* registry_;
  CancellationToken token_;
};

class OperationRegistry {
 public:
  OperationRegistry(Duration request_timeout, std::uint64_t max_concurrent_operations)
      : request_timeout_(request_timeout), max_concurrent_(max_concurrent_operations) {}

  EmbeddedResult<Operation> begin(const OperationOptions& options);
  // True when an operation with that id was registered and is now cancelled.
  bool cancel(const std::string& operation_id);
  std::uint64_t active() const { return active_.load(std::memory_order_acquire); }

 private:
  friend class Operation;
  void end(const std::string& id);

  // Every statement begins and ends an operation: with one lock, concurrent
  // callers queued behind each other in the kernel. The ids are spread over
  // shards by hash (an id is always in the same shard, so a duplicate is
  // seen there); the budget is one counter.
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    types::AdaptiveMutex mutex;
    std::unordered_map<std::string, CancellationToken> operations QV_GUARDED_BY(mutex);
  };
  Shard& shard_of(const std::string& id) { return shards_[std::hash<std::string>{}(id) % kShards]; }

  Duration request_timeout_;
  std::uint64_t max_concurrent_;
  std::array<Shard, kShards> shards_;
  std::atomic<std::uint64_t> active_{0};
  std::atomic<std::uint64_t> next_operation_number_{0};
};

// The dispatch check of a token and deadline, as operations repeat it
// wherever they hand work on.
EmbeddedResult<void> check_dispatch(const CancellationToken& token, Clock::time_point deadline);

}  // namespace qv::embedded
