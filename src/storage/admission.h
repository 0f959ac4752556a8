#pragma once
// Write admission: bounds how many writes, and how many bytes of writes, are
// in flight, globally and per connection, with a reserve that only
// privileged writes (class 2 and above) may use. Nothing waits here: a full
// share is a retryable refusal with a retry-after hint, and a write that could
// never be admitted in its class is refused as invalid, never as "retry".

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "types/adaptive_mutex.h"
#include "types/error.h"

namespace qv::storage {

struct AdmissionLimits {
  std::uint64_t max_requests = 0;
  std::uint64_t max_bytes = 0;  // also the largest single write
  std::uint64_t reserved_requests = 0;
  std::uint64_t reserved_bytes = 0;
  std::uint64_t connection_requests = 0;
  std::uint64_t connection_bytes = 0;
  std::uint64_t retry_after_ms = 0;

  // The write engine's configuration for a write budget of `max_write_bytes`.
  static AdmissionLimits for_write_budget(std::uint64_t max_write_bytes);
};

// The identity of a writing connection; 0 means none and is refused.
class ConnectionId {
 public:
  // A fresh identity: the first 64 bits of a random version-4 UUID.
  ConnectionId();
  static ConnectionId new_() { return ConnectionId(); }
  static constexpr ConnectionId from_value(std::uint64_t v) noexcept { return ConnectionId(v, 0); }
  constexpr std::uint64_t value() const noexcept { return value_; }
  friend constexpr auto operator<=>(const ConnectionId&, const ConnectionId&) = default;

 private:
  constexpr ConnectionId(std::uint64_t v, int) noexcept : value_(v) {}
  std::uint64_t value_;
};

struct ConnectionUsage {
  std::uint64_t requests = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const ConnectionUsage&, const ConnectionUsage&) = default;
};

using ConnectionMap = std::map<ConnectionId, ConnectionUsage>;

struct AdmissionState {
  types::AdaptiveMutex mutex;
  std::uint64_t requests QV_GUARDED_BY(mutex) = 0;
  std::uint64_t bytes QV_GUARDED_BY(mutex) = 0;
  ConnectionMap connections QV_GUARDED_BY(mutex);  // only those with writes in flight
};

// Holds one write's share until released or dropped.
class AdmissionPermit {
 public:
  AdmissionPermit(AdmissionPermit&& o) noexcept
      : state_(std::move(o.state_)), connection_(o.connection_), bytes_(o.bytes_), released_(o.released_) {
    o.released_ = true;
  }
  AdmissionPermit& operator=(AdmissionPermit&& o) noexcept {
    if (this != &o) {
      release_inner();
      state_ = std::move(o.state_);
      connection_ = o.connection_;
      bytes_ = o.bytes_;
      released_ = o.released_;
      o.released_ = true;
    }
    return *this;
  }
  AdmissionPermit(const AdmissionPermit&) = delete;
  AdmissionPermit& operator=(const AdmissionPermit&) = delete;
  ~AdmissionPermit() { release_inner(); }

  // Returns the share once; later calls do nothing.
  void release_inner() noexcept;

  ConnectionId connection() const noexcept { return connection_; }
  std::uint64_t bytes() const noexcept { return bytes_; }
  bool released() const noexcept { return released_; }

 private:
  friend class AdmissionController;
  AdmissionPermit(std::shared_ptr<AdmissionState> state, ConnectionId connection, std::uint64_t bytes) noexcept
      : state_(std::move(state)), connection_(connection), bytes_(bytes) {}

  std::shared_ptr<AdmissionState> state_;
  ConnectionId connection_;
  std::uint64_t bytes_ = 0;
  bool released_ = false;
};

class AdmissionController {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // "invalid write-admission limits" unless the limits are coherent.
  static types::Result<AdmissionController> new_(const AdmissionLimits& limits);

  types::Result<AdmissionPermit> try_admit(ConnectionId connection, std::uint8_t admission_class, std::uint64_t bytes,
                                           Deadline deadline);

  const AdmissionLimits& limits() const noexcept { return limits_; }
  // Global admitted requests and bytes, and one connection's usage (for
  // status reports and tests).
  std::pair<std::uint64_t, std::uint64_t> usage() const;
  std::optional<ConnectionUsage> connection_usage(ConnectionId connection) const;

 private:
  AdmissionController(const AdmissionLimits& limits) : state_(std::make_shared<AdmissionState>()), limits_(limits) {}

  std::shared_ptr<AdmissionState> state_;
  AdmissionLimits limits_;
};

}  // namespace qv::storage
