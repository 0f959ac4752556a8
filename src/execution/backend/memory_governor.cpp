#include "execution/backend/memory_governor.h"

#include <utility>

namespace qv::execution {

using types::ErrorCode;
using types::Result;

std::string_view shared_memory_class_name(SharedMemoryClass c) noexcept {
  switch (c) {
    case SharedMemoryClass::ModelWeights: return "ModelWeights";
    case SharedMemoryClass::EmbeddingWeights: return "EmbeddingWeights";
    case SharedMemoryClass::EncoderState: return "EncoderState";
    case SharedMemoryClass::GraphMemory: return "GraphMemory";
    case SharedMemoryClass::DeviceOverhead: return "DeviceOverhead";
  }
  return "";
}

namespace {

types::Error admission(std::string message) { return types::Error(ErrorCode::GpuAdmissionFailure, std::move(message)); }

bool add_to(std::uint64_t& total, std::uint64_t x) { return !__builtin_add_overflow(total, x, &total); }

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

constexpr std::string_view kScratchRefused = "insufficient admitted query scratch beside graph and model allocations";

}  // namespace

DeviceMemoryGovernor::DeviceMemoryGovernor(std::uint64_t limit, std::uint64_t reserved_bytes)
    : shared_(std::make_shared<Shared>()), reserved_(reserved_bytes) {
  shared_->limit.store(limit, std::memory_order_release);
}

std::uint64_t DeviceMemoryGovernor::limit() const noexcept { return shared_->limit.load(std::memory_order_acquire); }

bool DeviceMemoryGovernor::belongs_with(const DeviceMemoryGovernor& other) const noexcept {
  return shared_ == other.shared_ && reserved_ == other.reserved_;
}

MemoryLedger DeviceMemoryGovernor::ledger_snapshot() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->ledger;
}

void DeviceMemoryGovernor::set_host_free_bytes(HostFreeBytes probe) {
  std::lock_guard lock(shared_->mutex);
  shared_->host_free_bytes = std::move(probe);
}

DeviceMemoryGovernor::LockedLedger DeviceMemoryGovernor::lock_ledger() const {
  return LockedLedger(shared_->mutex, shared_->ledger);
}

// Adds the changed account first, then persistent + retained, then the rest,
// so each overflow names the account that caused it.
Result<std::uint64_t> DeviceMemoryGovernor::projected_total(const MemoryLedger& l, Account account,
                                                            std::uint64_t value, SharedMemoryClass c) const {
  std::uint64_t total = value;
  std::uint64_t persistent = l.persistent_bytes;
  if (!add_to(persistent, l.retained_bytes) || !add_to(total, persistent))
    return types::fail(admission("device persistent byte accounting overflow"));
  bool ok = add_to(total, reserved_);
  if (account != Account::Scratch) ok = ok && add_to(total, l.scratch_bytes);
  if (account != Account::Staging) ok = ok && add_to(total, l.staging_bytes);
  for (std::size_t i = 0; i < kSharedMemoryClassCount; ++i)
    if (account != Account::Shared || i != static_cast<std::size_t>(c)) ok = ok && add_to(total, l.shared_bytes[i]);
  if (!ok) return types::fail(admission("device byte accounting overflow"));
  return total;
}

Result<std::uint64_t> DeviceMemoryGovernor::total_with(const MemoryLedger& l, std::uint64_t a, std::uint64_t b,
                                                       std::uint64_t c) const {
  std::uint64_t total = reserved_;
  bool ok = add_to(total, a) && add_to(total, b) && add_to(total, c);
  for (std::uint64_t s : l.shared_bytes) ok = ok && add_to(total, s);
  if (!ok) return types::fail(admission("device byte accounting overflow"));
  return total;
}

Result<ScratchReservation> DeviceMemoryGovernor::reserve_scratch(std::uint64_t bytes) const {
  std::lock_guard lock(shared_->mutex);
  MemoryLedger& l = shared_->ledger;
  std::uint64_t scratch = l.scratch_bytes;
  if (!add_to(scratch, bytes)) return types::fail(admission("device scratch byte accounting overflow"));
  auto total = projected_total(l, Account::Scratch, scratch);
  if (!total) return types::fail(std::move(total.error()));
  if (*total > limit()) return types::fail(admission(std::string(kScratchRefused)).with_retry_after_ms(10));
  l.scratch_bytes = scratch;
  return ScratchReservation(bytes, *this);
}

Result<void> ScratchReservation::resize(std::uint64_t bytes) {
  if (bytes == bytes_) return {};
  auto& shared = *governor_->shared_;
  std::lock_guard lock(shared.mutex);
  MemoryLedger& l = shared.ledger;
  if (l.scratch_bytes < bytes_)
    return types::fail(ErrorCode::Internal, "device scratch reservation accounting underflow");
  std::uint64_t scratch = l.scratch_bytes - bytes_;
  if (!add_to(scratch, bytes)) return types::fail(admission("device scratch reservation accounting overflow"));
  auto total = governor_->projected_total(l, DeviceMemoryGovernor::Account::Scratch, scratch);
  if (!total) return types::fail(std::move(total.error()));
  if (*total > governor_->limit()) return types::fail(admission(std::string(kScratchRefused)));
  l.scratch_bytes = scratch;
  bytes_ = bytes;
  return {};
}

Result<StagingReservation> DeviceMemoryGovernor::reserve_staging(std::uint64_t bytes) const {
  std::lock_guard lock(shared_->mutex);
  MemoryLedger& l = shared_->ledger;
  std::uint64_t staging = l.staging_bytes;
  if (!add_to(staging, bytes)) return types::fail(admission("device staging byte accounting overflow"));
  auto total = projected_total(l, Account::Staging, staging);
  if (!total) return types::fail(std::move(total.error()));
  if (*total > limit())
    return types::fail(admission("insufficient peak memory for atomic project-image replacement beside model allocations"));
  if (bytes != 0 && shared_->host_free_bytes) {
    if (auto free = shared_->host_free_bytes(); free && *free < bytes)
      return types::fail(admission(fmt::format("staging needs {} bytes with {} host bytes available", bytes, *free)));
  }
  l.staging_bytes = staging;
  return StagingReservation(bytes, *this);
}

Result<SharedMemoryReservation> DeviceMemoryGovernor::reserve_shared(SharedMemoryClass c, std::uint64_t bytes) const {
  std::lock_guard lock(shared_->mutex);
  MemoryLedger& l = shared_->ledger;
  std::uint64_t entry = l.shared_bytes[static_cast<std::size_t>(c)];
  if (!add_to(entry, bytes)) return types::fail(admission("shared model/runtime byte accounting overflow"));
  auto total = projected_total(l, Account::Shared, entry, c);
  if (!total) return types::fail(std::move(total.error()));
  if (*total > limit())
    return types::fail(admission(fmt::format("insufficient shared device/unified memory for {}: requested {} bytes",
                                             shared_memory_class_name(c), bytes)));
  l.shared_bytes[static_cast<std::size_t>(c)] = entry;
  return SharedMemoryReservation(bytes, *this, c);
}

std::uint64_t DeviceMemoryGovernor::available_scratch_bytes() const {
  std::lock_guard lock(shared_->mutex);
  const MemoryLedger& l = shared_->ledger;
  std::uint64_t persistent = l.persistent_bytes;
  if (!add_to(persistent, l.retained_bytes)) persistent = UINT64_MAX;
  std::uint64_t total = persistent;
  bool ok = add_to(total, reserved_) && add_to(total, l.scratch_bytes) && add_to(total, l.staging_bytes);
  for (std::uint64_t s : l.shared_bytes) ok = ok && add_to(total, s);
  if (!ok) return 0;
  return saturating_sub(limit(), total);
}

Result<std::uint64_t> DeviceMemoryGovernor::cap_limit(std::uint64_t measured) const {
  std::lock_guard lock(shared_->mutex);
  const std::uint64_t current = limit();
  if (measured == 0) return current;
  const std::uint64_t cap = std::min(measured, current);
  auto total = projected_total(shared_->ledger, Account::Scratch, shared_->ledger.scratch_bytes);
  if (!total) return types::fail(std::move(total.error()));
  if (*total > cap)
    return types::fail(admission(fmt::format(
        "already admitted device/unified-memory allocations ({} bytes) exceed the measured hardware working-set "
        "limit ({} bytes)",
        *total, cap)));
  shared_->limit.store(cap, std::memory_order_release);
  return cap;
}

// Reservations.

ScratchReservation::ScratchReservation(ScratchReservation&& other) noexcept
    : bytes_(other.bytes_), governor_(std::move(other.governor_)) {
  other.governor_.reset();
}

ScratchReservation& ScratchReservation::operator=(ScratchReservation&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = other.bytes_;
    governor_ = std::move(other.governor_);
    other.governor_.reset();
  }
  return *this;
}

ScratchReservation::~ScratchReservation() { release(); }

void ScratchReservation::release() noexcept {
  if (!governor_) return;
  auto& shared = *governor_->shared_;
  {
    std::lock_guard lock(shared.mutex);
    shared.ledger.scratch_bytes = saturating_sub(shared.ledger.scratch_bytes, bytes_);
  }
  governor_.reset();
}

StagingReservation::StagingReservation(StagingReservation&& other) noexcept
    : bytes_(other.bytes_), governor_(std::move(other.governor_)), released_(other.released_) {
  other.governor_.reset();
  other.released_ = true;
}

StagingReservation& StagingReservation::operator=(StagingReservation&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = other.bytes_;
    governor_ = std::move(other.governor_);
    released_ = other.released_;
    other.governor_.reset();
    other.released_ = true;
  }
  return *this;
}

StagingReservation::~StagingReservation() { release(); }

void StagingReservation::release() noexcept {
  if (released_ || !governor_) return;
  auto& shared = *governor_->shared_;
  std::lock_guard lock(shared.mutex);
  shared.ledger.staging_bytes = saturating_sub(shared.ledger.staging_bytes, bytes_);
  released_ = true;
}

SharedMemoryReservation::SharedMemoryReservation(SharedMemoryReservation&& other) noexcept
    : bytes_(other.bytes_), governor_(std::move(other.governor_)), class_(other.class_), released_(other.released_) {
  other.governor_.reset();
  other.released_ = true;
}

SharedMemoryReservation& SharedMemoryReservation::operator=(SharedMemoryReservation&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = other.bytes_;
    governor_ = std::move(other.governor_);
    class_ = other.class_;
    released_ = other.released_;
    other.governor_.reset();
    other.released_ = true;
  }
  return *this;
}

SharedMemoryReservation::~SharedMemoryReservation() { release(); }

void SharedMemoryReservation::release() noexcept {
  if (released_ || !governor_) return;
  auto& shared = *governor_->shared_;
  std::lock_guard lock(shared.mutex);
  auto& entry = shared.ledger.shared_bytes[static_cast<std::size_t>(class_)];
  entry = saturating_sub(entry, bytes_);
  released_ = true;
}

}  // namespace qv::execution
