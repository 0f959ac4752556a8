#pragma once
// Admission of every byte placed on an execution device or in memory it
// shares with the host: persistent images, peak staging, per-query scratch
// and shared model/runtime bytes, all against one limit and a safety reserve.
// The governor is a cheap handle; clones share the limit and the ledger.

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "types/error.h"
#include "types/mutex.h"

namespace qv::execution {

enum class SharedMemoryClass : std::uint8_t {
  ModelWeights,
  EmbeddingWeights,
  EncoderState,
  GraphMemory,
  DeviceOverhead
};
inline constexpr std::size_t kSharedMemoryClassCount = 5;
std::string_view shared_memory_class_name(SharedMemoryClass c) noexcept;

class SharedGenerationReservation;

// Six words ordered word by word: the first five name a group of pages, the
// sixth one page of it (all ones: no particular page).
struct PageKey {
  std::array<std::uint64_t, 6> words{};
  friend auto operator<=>(const PageKey&, const PageKey&) = default;
  friend bool operator==(const PageKey&, const PageKey&) = default;
};

// One superseded page version kept for the readers that can still see it.
struct RetainedVersion {
  std::uint64_t first_generation = 0;
  std::uint64_t last_generation = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const RetainedVersion&, const RetainedVersion&) = default;
};

// The mutable accounts, with the copy-on-write generations and the pins of
// readers that keep older generations admitted.
struct MemoryLedger {
  std::uint64_t persistent_bytes = 0;
  std::uint64_t retained_bytes = 0;
  std::array<std::uint64_t, kSharedMemoryClassCount> shared_bytes{};
  std::uint64_t scratch_bytes = 0;
  std::uint64_t staging_bytes = 0;
  std::uint64_t generation = 0;
  // Weak: the ledger never keeps a reader's pin alive.
  std::map<std::uint64_t, std::weak_ptr<SharedGenerationReservation>> shared_pins;
  std::map<std::uint64_t, std::vector<RetainedVersion>> retained_versions;
  std::map<PageKey, std::uint64_t> page_births;
  std::map<PageKey, std::uint64_t> range_births;
  // (generation, bytes) of whole replaced totals, oldest first.
  std::deque<std::pair<std::uint64_t, std::uint64_t>> retired_generations;

  // The generation a page's current version was born at; 0 when unknown.
  std::uint64_t page_birth(const PageKey& key) const;
  // The newest live pin in [first, last].
  std::optional<std::uint64_t> retaining_pin(std::uint64_t first, std::uint64_t last) const;
  bool pin_is_live(std::uint64_t generation) const;
  bool any_pin_live() const;
  std::vector<std::uint64_t> live_pins() const;

  // Accounts, generations, retained versions, births and live pins.
  friend bool operator==(const MemoryLedger& a, const MemoryLedger& b);
};

// The private bytes of one pinned backend, counted inside retained bytes.
class PinnedGenerationReservation;

// What the clones of a governor share. Defined ahead of the governor, so that
// the annotations of its helpers can name the mutex.
struct GovernorState {
  std::atomic<std::uint64_t> limit;
  // Innermost: taken under a backend's or a cache's own lock, never before
  // one; only the reclaim hook's kept-memory lock is taken under it.
  types::Mutex mutex;
  MemoryLedger ledger QV_GUARDED_BY(mutex);
  std::function<std::optional<std::uint64_t>()> host_free_bytes QV_GUARDED_BY(mutex);
  std::function<bool()> host_reclaim QV_GUARDED_BY(mutex);
};

class ScratchReservation;
class StagingReservation;
class SharedMemoryReservation;

class DeviceMemoryGovernor {
 public:
  using HostFreeBytes = std::function<std::optional<std::uint64_t>()>;
  using HostReclaim = std::function<bool()>;

  DeviceMemoryGovernor(std::uint64_t limit, std::uint64_t reserved_bytes);

  types::Result<ScratchReservation> reserve_scratch(std::uint64_t bytes) const;
  types::Result<StagingReservation> reserve_staging(std::uint64_t bytes) const;
  // The same reservation, also telling under the same lock whether a reader
  // pins a generation: what a delta laid on next must account for.
  types::Result<StagingReservation> reserve_staging(std::uint64_t bytes, bool& pins_live) const;
  types::Result<SharedMemoryReservation> reserve_shared(SharedMemoryClass c, std::uint64_t bytes) const;
  std::uint64_t available_scratch_bytes() const;
  types::Result<std::uint64_t> cap_limit(std::uint64_t measured) const;

  // Publication of new persistent totals (for a pinned governor: its private
  // bytes) against the staging reserved for them; each consumes the
  // reservation, which is given back on failure.
  types::Result<void> commit_staging(StagingReservation reservation, std::uint64_t needed,
                                     std::uint64_t new_persistent);
  types::Result<void> admit_persistent(std::uint64_t new_persistent);
  types::Result<void> publish_shared_page_staging(StagingReservation reservation, std::uint64_t needed,
                                                  std::uint64_t new_persistent,
                                                  const std::vector<std::pair<PageKey, std::uint64_t>>& pages,
                                                  std::uint64_t private_bytes);
  types::Result<std::uint64_t> current_generation() const;
  // A reader's governor that keeps generation `g` admitted while it lives.
  types::Result<DeviceMemoryGovernor> pin_shared_generation(std::uint64_t g) const;
  // The current generation pinned, read and pinned under one lock.
  types::Result<DeviceMemoryGovernor> pin_current_generation() const;
  types::Result<bool> has_live_shared_pins() const;
  bool holds_shared_pin() const noexcept { return shared_pin_ != nullptr; }
  // The private bytes this pinned governor has published; 0 for the root.
  std::uint64_t pinned_bytes() const noexcept;

  // A backend that keeps part of its bookkeeping itself works on the ledger
  // under this lock.
  class LockedLedger {
   public:
    MemoryLedger& operator*() { return *ledger_; }
    MemoryLedger* operator->() { return ledger_; }

   private:
    friend class DeviceMemoryGovernor;
    LockedLedger(types::Mutex& m, MemoryLedger& l) : lock_(m), ledger_(&l) {}
    types::UniqueLock<types::Mutex> lock_;
    MemoryLedger* ledger_;
  };
  // The analysis does not follow the lock into the returned object.
  LockedLedger lock_ledger() const QV_NO_THREAD_SAFETY_ANALYSIS;
  // Reserve + a + b + c + the shared classes.
  types::Result<std::uint64_t> total_with(const MemoryLedger& ledger, std::uint64_t a, std::uint64_t b,
                                          std::uint64_t c) const;

  // Installed only by a device backend; the CPU backend has none.
  void set_host_free_bytes(HostFreeBytes probe);
  // Memory the backend keeps idle but could give back (its kept scratch):
  // where the probe finds fewer free bytes than an admission needs, this is
  // called, under the governor's lock, and the probe asked again when it
  // says it gave any back.
  void set_host_reclaim(HostReclaim reclaim);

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

  using Shared = GovernorState;
  // The admitted total with `changed` standing in for the changed account.
  enum class Account : std::uint8_t { Scratch, Staging, Shared };
  types::Result<std::uint64_t> projected_total(const MemoryLedger& l, Account account, std::uint64_t value,
                                               SharedMemoryClass c = SharedMemoryClass::ModelWeights) const;

  // The host's free bytes for an admission of `need`, kept memory given
  // back first where the host is short; none known without a probe.
  std::optional<std::uint64_t> host_free_for(std::uint64_t need) const QV_REQUIRES(shared_->mutex);
  // Bytes above `current` that the host cannot supply, as (growth, free).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> host_shortfall(std::uint64_t current,
                                                                        std::uint64_t projected) const
      QV_REQUIRES(shared_->mutex);
  types::Result<void> check_reservation(const StagingReservation& r, std::uint64_t needed) const;
  // Callers hold the ledger's lock.
  types::Result<StagingReservation> reserve_staging_locked(std::uint64_t bytes) const QV_REQUIRES(shared_->mutex);
  types::Result<DeviceMemoryGovernor> pin_locked(std::uint64_t g) const QV_REQUIRES(shared_->mutex);

  std::shared_ptr<Shared> shared_;
  std::uint64_t reserved_;
  std::shared_ptr<PinnedGenerationReservation> pinned_;
  std::shared_ptr<SharedGenerationReservation> shared_pin_;
};

class PinnedGenerationReservation {
 public:
  explicit PinnedGenerationReservation(std::shared_ptr<GovernorState> state, std::uint64_t bytes = 0)
      : state_(std::move(state)), bytes_(bytes) {}
  PinnedGenerationReservation(const PinnedGenerationReservation&) = delete;
  PinnedGenerationReservation& operator=(const PinnedGenerationReservation&) = delete;
  ~PinnedGenerationReservation();
  std::atomic<std::uint64_t>& bytes() noexcept { return bytes_; }

 private:
  std::shared_ptr<GovernorState> state_;
  std::atomic<std::uint64_t> bytes_;
};

class SharedGenerationReservation {
 public:
  SharedGenerationReservation(std::shared_ptr<GovernorState> state, std::uint64_t generation)
      : state_(std::move(state)), generation_(generation) {}
  SharedGenerationReservation(const SharedGenerationReservation&) = delete;
  SharedGenerationReservation& operator=(const SharedGenerationReservation&) = delete;
  ~SharedGenerationReservation();
  std::uint64_t generation() const noexcept { return generation_; }

 private:
  std::shared_ptr<GovernorState> state_;
  std::uint64_t generation_;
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
  ScratchReservation(std::uint64_t bytes, DeviceMemoryGovernor governor)
      : bytes_(bytes), governor_(std::move(governor)) {}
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
  // Committed: the bytes already left the staging account.
  void mark_released() noexcept { released_ = true; }
  bool belongs_to(const DeviceMemoryGovernor& g) const noexcept { return governor_ && governor_->belongs_with(g); }
  // Gives the bytes back now; later releases do nothing.
  void release() noexcept;

 private:
  friend class DeviceMemoryGovernor;
  StagingReservation(std::uint64_t bytes, DeviceMemoryGovernor governor)
      : bytes_(bytes), governor_(std::move(governor)) {}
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
