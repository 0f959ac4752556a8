#pragma once
// Admission of every byte placed on an execution device or in memory it
// shares with the host: persistent images, peak staging, per-query scratch
// and shared model/runtime bytes, all against one limit and a safety reserve.
// The governor is a cheap handle; clones share the limit and the ledger.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "types/error.h"

namespace qv::execution {

enum class SharedMemoryClass : std::uint8_t { ModelWeights, EmbeddingWeights, EncoderState, GraphMemory, DeviceOverhead };
inline constexpr std::size_t kSharedMemoryClassCount = 5;
std::string_view shared_memory_class_name(SharedMemoryClass c) noexcept;

// The mutable accounts. Generations and pins join when copy-on-write
// publication is built; their totals are already part of every sum.
struct MemoryLedger {
  std::uint64_t persistent_bytes = 0;
  std::uint64_t retained_bytes = 0;
  std::array<std::uint64_t, kSharedMemoryClassCount> shared_bytes{};
  std::uint64_t scratch_bytes = 0;
  std::uint64_t staging_bytes = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const MemoryLedger&, const MemoryLedger&) = default;
};

class ScratchReservation;
class StagingReservation;
class SharedMemoryReservation;

class DeviceMemoryGovernor {
 public:
  using HostFreeBytes = std::function<std::optional<std::uint64_t>()>;

  DeviceMemoryGovernor(std::uint64_t limit, std::uint64_t reserved_bytes);

  types::Result<ScratchReservation> reserve_scratch(std::uint64_t bytes) const;
  types::Result<StagingReservation> reserve_staging(std::uint64_t bytes) const;
  types::Result<SharedMemoryReservation> reserve_shared(SharedMemoryClass c, std::uint64_t bytes) const;
  std::uint64_t available_scratch_bytes() const;
  types::Result<std::uint64_t> cap_limit(std::uint64_t measured) const;

  // A backend that keeps part of its bookkeeping itself works on the ledger
  // under this lock.
  class LockedLedger {
   public:
    MemoryLedger& operator*() { return *ledger_; }
    MemoryLedger* operator->() { return ledger_; }

   private:
    friend class DeviceMemoryGovernor;
    LockedLedger(std::mutex& m, MemoryLedger& l) : lock_(m), ledger_(&l) {}
    std::unique_lock<std::mutex> lock_;
    MemoryLedger* ledger_;
  };
  LockedLedger lock_ledger() const;
  // Reserve + a + b + c + the shared classes.
  types::Result<std::uint64_t> total_with(const MemoryLedger& ledger, std::uint64_t a, std::uint64_t b,
                                          std::uint64_t c) const;

  // Installed only by a device backend; the CPU backend has none.
  void set_host_free_bytes(HostFreeBytes probe);

  std::uint64_t limit() const noexcept;
  std::uint64_t reserved_bytes() const noexcept { return reserved_; }
  // A copy of the accounts, for diagnostics and tests.
  MemoryLedger ledger_snapshot() const;
  // Clones share the ledger and the limit.
  bool belongs_with(const DeviceMemoryGovernor& other) const noexcept;

 private:
  friend class ScratchReservation;
  friend class StagingReservation;
  friend class SharedMemoryReservation;

  struct Shared {
    std::atomic<std::uint64_t> limit;
    std::mutex mutex;
    MemoryLedger ledger;
    HostFreeBytes host_free_bytes;
  };
  // The admitted total with `changed` standing in for the changed account.
  enum class Account : std::uint8_t { Scratch, Staging, Shared };
  types::Result<std::uint64_t> projected_total(const MemoryLedger& l, Account account, std::uint64_t value,
                                               SharedMemoryClass c = SharedMemoryClass::ModelWeights) const;

  std::shared_ptr<Shared> shared_;
  std::uint64_t reserved_;
};

class ScratchReservation {
 public:
  ScratchReservation(ScratchReservation&& other) noexcept;
  ScratchReservation& operator=(ScratchReservation&& other) noexcept;
  ~ScratchReservation();
  std::uint64_t bytes() const noexcept { return bytes_; }
  types::Result<void> resize(std::uint64_t bytes);

 private:
  friend class DeviceMemoryGovernor;
  ScratchReservation(std::uint64_t bytes, DeviceMemoryGovernor governor) : bytes_(bytes), governor_(std::move(governor)) {}
  void release() noexcept;
  std::uint64_t bytes_;
  std::optional<DeviceMemoryGovernor> governor_;
};

class StagingReservation {
 public:
  StagingReservation(StagingReservation&& other) noexcept;
  StagingReservation& operator=(StagingReservation&& other) noexcept;
  ~StagingReservation();
  std::uint64_t bytes() const noexcept { return bytes_; }
  bool released() const noexcept { return released_; }
  // Gives the bytes back now; later releases do nothing.
  void release() noexcept;

 private:
  friend class DeviceMemoryGovernor;
  StagingReservation(std::uint64_t bytes, DeviceMemoryGovernor governor) : bytes_(bytes), governor_(std::move(governor)) {}
  std::uint64_t bytes_;
  std::optional<DeviceMemoryGovernor> governor_;
  bool released_ = false;
};

class SharedMemoryReservation {
 public:
  SharedMemoryReservation(SharedMemoryReservation&& other) noexcept;
  SharedMemoryReservation& operator=(SharedMemoryReservation&& other) noexcept;
  ~SharedMemoryReservation();
  std::uint64_t bytes() const noexcept { return bytes_; }
  SharedMemoryClass memory_class() const noexcept { return class_; }
  void release() noexcept;

 private:
  friend class DeviceMemoryGovernor;
  SharedMemoryReservation(std::uint64_t bytes, DeviceMemoryGovernor governor, SharedMemoryClass c)
      : bytes_(bytes), governor_(std::move(governor)), class_(c) {}
  std::uint64_t bytes_;
  std::optional<DeviceMemoryGovernor> governor_;
  SharedMemoryClass class_;
  bool released_ = false;
};

}  // namespace qv::execution
