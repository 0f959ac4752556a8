#include "storage/admission.h"

#include <limits>

#include "types/fresh_ids.h"
#include "types/mutex.h"

namespace qv::storage {

using types::ErrorCode;
using types::fail;
using types::Result;

AdmissionLimits AdmissionLimits::for_write_budget(std::uint64_t max_write_bytes) {
  return AdmissionLimits{1024, max_write_bytes, 64, max_write_bytes / 16, 64, max_write_bytes, 25};
}

ConnectionId::ConnectionId() : value_(types::fresh_connection_id()) {}

Result<AdmissionController> AdmissionController::new_(const AdmissionLimits& l) {
  bool valid = l.max_requests != 0 && l.max_bytes != 0 && l.connection_requests != 0 && l.connection_bytes >= 1 &&
               l.connection_bytes <= l.max_bytes && l.reserved_requests < l.max_requests &&
               l.reserved_bytes < l.max_bytes;
  if (!valid) return fail(ErrorCode::InvalidData, "invalid write-admission limits");
  return AdmissionController(l);
}

Result<AdmissionPermit> AdmissionController::try_admit(ConnectionId connection, std::uint8_t admission_class,
                                                       std::uint64_t bytes, Deadline deadline) {
  if (std::chrono::steady_clock::now() >= deadline) {
    return std::unexpected(
        types::Error(ErrorCode::DeadlineExceeded, "write deadline expired before admission").with_retryable());
  }
  const bool ordinary = admission_class < 2;
  // Only a write above the whole capacity is malformed; one that fits the
  // capacity but not an ordinary class's share of it is refused as full below.
  if (bytes == 0 || bytes > limits_.max_bytes) {
    return fail(ErrorCode::InvalidData, "invalid admitted mutation byte size");
  }
  if (connection.value() == 0) return fail(ErrorCode::InvalidData, "write admission requires a connection identity");

  auto full = [&](const char* message) {
    return std::unexpected(
        types::Error(ErrorCode::WriteAdmissionFull, message).with_retry_after_ms(limits_.retry_after_ms));
  };
  // A connection's entry is made before the lock and dropped after it: every
  // statement of the embedded facade is a connection of its own, and an
  // allocation inside the section would hold every other writer behind it.
  ConnectionMap spare;
  ConnectionMap::node_type entry = spare.extract(spare.emplace(connection, ConnectionUsage{}).first);
  types::LockGuard lock(state_->mutex);
  ConnectionUsage usage;
  auto found = state_->connections.find(connection);
  if (found != state_->connections.end()) usage = found->second;
  std::uint64_t connection_bytes;
  const bool connection_overflow = __builtin_add_overflow(usage.bytes, bytes, &connection_bytes);
  std::uint64_t request_capacity = limits_.max_requests;
  std::uint64_t byte_capacity = limits_.max_bytes;
  if (ordinary) {
    if (usage.requests >= limits_.connection_requests) return full("connection write-admission share is full");
    if (connection_overflow || connection_bytes > limits_.connection_bytes) {
      return full("connection write-admission byte share is full");
    }
    request_capacity = limits_.max_requests - limits_.reserved_requests;
    byte_capacity = limits_.max_bytes - limits_.reserved_bytes;
  }
  if (state_->requests == std::numeric_limits<std::uint64_t>::max()) {
    return fail(ErrorCode::Internal, "write-admission request count overflow");
  }
  std::uint64_t global_bytes;
  if (__builtin_add_overflow(state_->bytes, bytes, &global_bytes)) {
    return fail(ErrorCode::Internal, "write-admission byte count overflow");
  }
  if (state_->requests + 1 > request_capacity || global_bytes > byte_capacity) {
    return full("write-admission capacity is full");
  }
  if (connection_overflow) return fail(ErrorCode::Internal, "connection byte accounting overflow");
  state_->requests += 1;
  state_->bytes = global_bytes;
  const ConnectionUsage now{usage.requests + 1, connection_bytes};
  if (found != state_->connections.end()) {
    found->second = now;
  } else {
    entry.mapped() = now;
    state_->connections.insert(std::move(entry));
  }
  return AdmissionPermit(state_, connection, bytes);
}

std::pair<std::uint64_t, std::uint64_t> AdmissionController::usage() const {
  types::LockGuard lock(state_->mutex);
  return {state_->requests, state_->bytes};
}

std::optional<ConnectionUsage> AdmissionController::connection_usage(ConnectionId connection) const {
  types::LockGuard lock(state_->mutex);
  auto it = state_->connections.find(connection);
  if (it == state_->connections.end()) return std::nullopt;
  return it->second;
}

void AdmissionPermit::release_inner() noexcept {
  if (released_ || !state_) {
    released_ = true;
    return;
  }
  ConnectionMap::node_type dropped;  // freed after the lock
  types::LockGuard lock(state_->mutex);
  auto sub = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  state_->requests = sub(state_->requests, 1);
  state_->bytes = sub(state_->bytes, bytes_);
  if (auto it = state_->connections.find(connection_); it != state_->connections.end()) {
    const std::uint64_t before = it->second.requests;
    it->second.requests = sub(it->second.requests, 1);
    it->second.bytes = sub(it->second.bytes, bytes_);
    if (before <= 1) dropped = state_->connections.extract(it);
  }
  released_ = true;
}

}  // namespace qv::storage
