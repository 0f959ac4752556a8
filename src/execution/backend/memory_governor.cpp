#include "execution/backend/memory_governor.h"

#include "execution/backend/borrowed_scratch.h"
#include "types/dcheck.h"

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
  types::LockGuard lock(shared_->mutex);
  return shared_->ledger;
}

void DeviceMemoryGovernor::set_host_free_bytes(HostFreeBytes probe) {
  types::LockGuard lock(shared_->mutex);
  shared_->host_free_bytes = std::move(probe);
}

void DeviceMemoryGovernor::set_host_reclaim(HostReclaim reclaim) {
  types::LockGuard lock(shared_->mutex);
  shared_->host_reclaim = std::move(reclaim);
}

std::optional<std::uint64_t> DeviceMemoryGovernor::host_free_for(std::uint64_t need) const {
  if (!shared_->host_free_bytes) return std::nullopt;
  std::optional<std::uint64_t> free = shared_->host_free_bytes();
  if (free && *free < need && shared_->host_reclaim && shared_->host_reclaim()) free = shared_->host_free_bytes();
  return free;
}

DeviceMemoryGovernor::LockedLedger DeviceMemoryGovernor::lock_ledger() const {
  return LockedLedger(shared_->mutex, shared_->ledger);
}

// Adds the changed account first, then persistent + retained, then the rest,
// so each overflow names the account that caused it.
Result<std::uint64_t> DeviceMemoryGovernor::projected_total(const MemoryLedger& l, Account account, std::uint64_t value,
                                                            SharedMemoryClass c) const {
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
  types::LockGuard lock(shared_->mutex);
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
  types::LockGuard lock(shared.mutex);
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

// The admission `reserve_scratch` makes, through the governor's public
// ledger: the same sums in the same order, so the same refusals.
Result<BorrowedScratch> BorrowedScratch::reserve(const DeviceMemoryGovernor& governor, std::uint64_t bytes) {
  auto l = governor.lock_ledger();
  std::uint64_t scratch = l->scratch_bytes;
  if (!add_to(scratch, bytes)) return types::fail(admission("device scratch byte accounting overflow"));
  std::uint64_t total = scratch;
  std::uint64_t persistent = l->persistent_bytes;
  if (!add_to(persistent, l->retained_bytes) || !add_to(total, persistent))
    return types::fail(admission("device persistent byte accounting overflow"));
  total = QV_TRY(governor.total_with(*l, total, l->staging_bytes, 0));
  if (total > governor.limit()) return types::fail(admission(std::string(kScratchRefused)).with_retry_after_ms(10));
  l->scratch_bytes = scratch;
  return BorrowedScratch(governor, bytes);
}

void BorrowedScratch::release() noexcept {
  auto l = governor_->lock_ledger();
  l->scratch_bytes = saturating_sub(l->scratch_bytes, bytes_);
}

Result<StagingReservation> DeviceMemoryGovernor::reserve_staging(std::uint64_t bytes) const {
  types::LockGuard lock(shared_->mutex);
  return reserve_staging_locked(bytes);
}

Result<StagingReservation> DeviceMemoryGovernor::reserve_staging(std::uint64_t bytes, bool& pins_live) const {
  types::LockGuard lock(shared_->mutex);
  pins_live = shared_->ledger.any_pin_live();
  return reserve_staging_locked(bytes);
}

Result<StagingReservation> DeviceMemoryGovernor::reserve_staging_locked(std::uint64_t bytes) const {
  MemoryLedger& l = shared_->ledger;
  std::uint64_t staging = l.staging_bytes;
  if (!add_to(staging, bytes)) return types::fail(admission("device staging byte accounting overflow"));
  auto total = projected_total(l, Account::Staging, staging);
  if (!total) return types::fail(std::move(total.error()));
  if (*total > limit())
    return types::fail(
        admission("insufficient peak memory for atomic project-image replacement beside model allocations"));
  if (bytes != 0) {
    if (auto free = host_free_for(bytes); free && *free < bytes)
      return types::fail(admission(fmt::format("staging needs {} bytes with {} host bytes available", bytes, *free)));
  }
  l.staging_bytes = staging;
  return StagingReservation(bytes, *this);
}

Result<SharedMemoryReservation> DeviceMemoryGovernor::reserve_shared(SharedMemoryClass c, std::uint64_t bytes) const {
  types::LockGuard lock(shared_->mutex);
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
  types::LockGuard lock(shared_->mutex);
  MemoryLedger& l = shared_->ledger;
  std::uint64_t persistent = l.persistent_bytes;
  if (!add_to(persistent, l.retained_bytes)) persistent = UINT64_MAX;
  std::uint64_t total = persistent;
  bool ok = add_to(total, reserved_) && add_to(total, l.scratch_bytes) && add_to(total, l.staging_bytes);
  for (std::uint64_t s : l.shared_bytes) ok = ok && add_to(total, s);
  if (!ok) return 0;
  return saturating_sub(limit(), total);
}

Result<std::uint64_t> DeviceMemoryGovernor::cap_limit(std::uint64_t measured) const {
  types::LockGuard lock(shared_->mutex);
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
    types::LockGuard lock(shared.mutex);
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
  types::LockGuard lock(shared.mutex);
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
  types::LockGuard lock(shared.mutex);
  auto& entry = shared.ledger.shared_bytes[static_cast<std::size_t>(class_)];
  entry = saturating_sub(entry, bytes_);
  released_ = true;
}

}  // namespace qv::execution

// ---------------------------------------------------------------------------
// Generations, pins and publication.

namespace qv::execution {

namespace {

types::Error internal(std::string message) { return types::Error(ErrorCode::Internal, std::move(message)); }

std::uint64_t sum_shared(const MemoryLedger& l, bool& ok) {
  std::uint64_t total = 0;
  for (std::uint64_t s : l.shared_bytes) ok = ok && add_to(total, s);
  return total;
}

}  // namespace

std::uint64_t MemoryLedger::page_birth(const PageKey& key) const {
  constexpr std::uint64_t kAll = UINT64_MAX;
  if (key.words[5] != kAll) {
    if (auto it = page_births.find(key); it != page_births.end()) return it->second;
  }
  PageKey low = key;
  low.words[5] = 0;
  PageKey high = key;
  if (high.words[5] == kAll) high.words[5] = 0;
  auto it = range_births.upper_bound(high);
  if (it == range_births.begin()) return 0;
  --it;
  return it->first < low ? 0 : it->second;
}

bool MemoryLedger::pin_is_live(std::uint64_t generation) const {
  auto it = shared_pins.find(generation);
  return it != shared_pins.end() && !it->second.expired();
}

bool MemoryLedger::any_pin_live() const {
  for (const auto& [g, pin] : shared_pins)
    if (!pin.expired()) return true;
  return false;
}

std::vector<std::uint64_t> MemoryLedger::live_pins() const {
  std::vector<std::uint64_t> out;
  for (const auto& [g, pin] : shared_pins)
    if (!pin.expired()) out.push_back(g);
  return out;
}

std::optional<std::uint64_t> MemoryLedger::retaining_pin(std::uint64_t first, std::uint64_t last) const {
  if (first > last) return std::nullopt;
  auto it = shared_pins.upper_bound(last);
  while (it != shared_pins.begin()) {
    --it;
    if (it->first < first) break;
    if (!it->second.expired()) return it->first;
  }
  return std::nullopt;
}

bool operator==(const MemoryLedger& a, const MemoryLedger& b) {
  return a.persistent_bytes == b.persistent_bytes && a.retained_bytes == b.retained_bytes &&
         a.shared_bytes == b.shared_bytes && a.scratch_bytes == b.scratch_bytes && a.staging_bytes == b.staging_bytes &&
         a.generation == b.generation && a.retained_versions == b.retained_versions && a.page_births == b.page_births &&
         a.range_births == b.range_births && a.retired_generations == b.retired_generations &&
         a.live_pins() == b.live_pins();
}

PinnedGenerationReservation::~PinnedGenerationReservation() {
  const std::uint64_t old = bytes_.exchange(0, std::memory_order_acq_rel);
  if (old == 0 || !state_) return;
  types::LockGuard lock(state_->mutex);
  state_->ledger.retained_bytes = saturating_sub(state_->ledger.retained_bytes, old);
}

SharedGenerationReservation::~SharedGenerationReservation() {
  if (!state_) return;
  types::LockGuard lock(state_->mutex);
  MemoryLedger& l = state_->ledger;
  // Generations only rise: a pin was made at one already reached.
  QV_DCHECK(generation_ <= l.generation);
  // This reservation is dead by now; a newer live one of the same generation
  // keeps its entry. The map's last entry stays, expired, for the next pin
  // to take over without a node of its own: a reader pins once a statement.
  bool still_pinned = false;
  if (auto it = l.shared_pins.find(generation_); it != l.shared_pins.end()) {
    if (!it->second.expired()) still_pinned = true;
    else if (l.shared_pins.size() > 1) l.shared_pins.erase(it);
  }
  std::optional<std::uint64_t> oldest;
  for (const auto& [g, pin] : l.shared_pins)
    if (!pin.expired()) {
      oldest = g;
      break;
    }
  if (!still_pinned && !l.retained_versions.empty()) {
    if (auto node = l.retained_versions.extract(generation_)) {
      for (const RetainedVersion& v : node.mapped()) {
        QV_DCHECK(v.first_generation <= v.last_generation);
        if (auto h = l.retaining_pin(v.first_generation, v.last_generation)) l.retained_versions[*h].push_back(v);
        else l.retained_bytes = saturating_sub(l.retained_bytes, v.bytes);
      }
    }
  }
  if (!oldest) {
    l.page_births.clear();
    l.range_births.clear();
  }
  while (!l.retired_generations.empty() && (!oldest || l.retired_generations.front().first < *oldest)) {
    l.retained_bytes = saturating_sub(l.retained_bytes, l.retired_generations.front().second);
    l.retired_generations.pop_front();
  }
}

std::uint64_t DeviceMemoryGovernor::pinned_bytes() const noexcept {
  return pinned_ ? pinned_->bytes().load(std::memory_order_acquire) : 0;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> DeviceMemoryGovernor::host_shortfall(
    std::uint64_t current, std::uint64_t projected) const {
  const std::uint64_t growth = saturating_sub(projected, current);
  if (growth == 0) return std::nullopt;
  if (auto free = host_free_for(growth); free && *free < growth) return std::pair{growth, *free};
  return std::nullopt;
}

Result<void> DeviceMemoryGovernor::check_reservation(const StagingReservation& r, std::uint64_t needed) const {
  if (!r.belongs_to(*this) || r.released() || needed > r.bytes())
    return types::fail(admission("device replacement exceeded or mismatched its peak reservation"));
  return {};
}

Result<void> DeviceMemoryGovernor::commit_staging(StagingReservation reservation, std::uint64_t needed,
                                                  std::uint64_t p) {
  QV_CHECK(check_reservation(reservation, needed));
  const std::uint64_t s = reservation.bytes();
  // A pinned governor's next reservation is made before the lock and given
  // its bytes under it; the one it replaces is freed after it.
  auto fresh = shared_pin_ ? std::make_shared<PinnedGenerationReservation>(shared_) : nullptr;
  std::shared_ptr<PinnedGenerationReservation> previous;
  {
    types::LockGuard lock(shared_->mutex);
    MemoryLedger& l = shared_->ledger;
    auto current = projected_total(l, Account::Staging, l.staging_bytes);
    if (!current) return types::fail(std::move(current.error()));
    bool ok = true;
    const std::uint64_t shared_total = sum_shared(l, ok);
    if (!shared_pin_) {
      if (l.staging_bytes < s) return types::fail(internal("device staging accounting underflow"));
      const std::uint64_t new_staging = l.staging_bytes - s;
      const std::uint64_t carried = l.any_pin_live() ? l.persistent_bytes : 0;
      std::uint64_t new_retained = l.retained_bytes;
      std::uint64_t committed = 0;
      if (!add_to(new_retained, carried) || l.generation == UINT64_MAX || !add_to(committed, new_retained) ||
          !add_to(committed, p))
        return types::fail(admission("device persistent byte accounting overflow"));
      std::uint64_t projected = reserved_;
      ok = ok && add_to(projected, committed) && add_to(projected, l.scratch_bytes) && add_to(projected, new_staging) &&
           add_to(projected, shared_total);
      if (!ok) return types::fail(admission("device byte accounting overflow"));
      if (projected > limit())
        return types::fail(admission("replacement project set no longer fits the admitted device budget"));
      if (auto shortfall = host_shortfall(*current, projected))
        return types::fail(admission(fmt::format(
            "admitting {} more bytes exceeds the {} bytes the host has free; the device budget still allows it but "
            "the machine does not",
            shortfall->first, shortfall->second)));
      // Oldest first: the release of a pin drops them from the front.
      QV_DCHECK(l.retired_generations.empty() || l.retired_generations.back().first <= l.generation);
      if (new_retained > l.retained_bytes)
        l.retired_generations.emplace_back(l.generation, new_retained - l.retained_bytes);
      l.persistent_bytes = p;
      l.retained_bytes = new_retained;
      l.staging_bytes = new_staging;
      l.generation += 1;
    } else {
      if (l.staging_bytes < s) return types::fail(admission("device persistent byte accounting overflow"));
      const std::uint64_t new_staging = l.staging_bytes - s;
      std::uint64_t new_retained = l.retained_bytes;
      if (!add_to(new_retained, p)) return types::fail(admission("device persistent byte accounting overflow"));
      std::uint64_t projected = reserved_;
      ok = ok && add_to(projected, l.persistent_bytes) && add_to(projected, new_retained) &&
           add_to(projected, l.scratch_bytes) && add_to(projected, new_staging) && add_to(projected, shared_total);
      if (!ok) return types::fail(admission("device byte accounting overflow"));
      if (projected > limit()) return types::fail(admission("shared publication exceeds admitted memory"));
      if (auto shortfall = host_shortfall(*current, projected))
        return types::fail(admission(fmt::format("shared publication needs {} more bytes with {} host bytes available",
                                                 shortfall->first, shortfall->second)));
      l.staging_bytes = new_staging;
      l.retained_bytes = new_retained;
      fresh->bytes().store(p, std::memory_order_release);
      previous = std::exchange(pinned_, std::move(fresh));
    }
    reservation.mark_released();
  }
  return {};
}

Result<void> DeviceMemoryGovernor::admit_persistent(std::uint64_t p) {
  if (shared_pin_) {
    auto reservation = reserve_staging(0);
    if (!reservation) return types::fail(std::move(reservation.error()));
    return commit_staging(std::move(*reservation), 0, p);
  }
  types::LockGuard lock(shared_->mutex);
  MemoryLedger& l = shared_->ledger;
  const bool changes = p != l.persistent_bytes;
  const std::uint64_t carried = changes && l.any_pin_live() ? l.persistent_bytes : 0;
  std::uint64_t new_retained = l.retained_bytes;
  std::uint64_t committed = 0;
  if (!add_to(new_retained, carried) || !add_to(committed, new_retained) || !add_to(committed, p))
    return types::fail(admission("device persistent byte accounting overflow"));
  bool ok = true;
  std::uint64_t projected = reserved_;
  ok = ok && add_to(projected, committed) && add_to(projected, l.scratch_bytes) && add_to(projected, l.staging_bytes);
  ok = ok && add_to(projected, sum_shared(l, ok));
  if (!ok) return types::fail(admission("device byte accounting overflow"));
  if (projected > limit())
    return types::fail(admission("complete graph does not fit beside the admitted model/runtime and safety reserve"));
  if (changes) {
    if (l.generation == UINT64_MAX) return types::fail(admission("device persistent byte accounting overflow"));
    QV_DCHECK(l.retired_generations.empty() || l.retired_generations.back().first <= l.generation);
    if (carried > 0) l.retired_generations.emplace_back(l.generation, carried);
    l.generation += 1;
    l.retained_bytes = new_retained;
  }
  l.persistent_bytes = p;
  return {};
}

Result<void> DeviceMemoryGovernor::publish_shared_page_staging(
    StagingReservation reservation, std::uint64_t needed, std::uint64_t p,
    const std::vector<std::pair<PageKey, std::uint64_t>>& pages, std::uint64_t q) {
  QV_CHECK(check_reservation(reservation, needed));
  const std::uint64_t s = reservation.bytes();
  // The pages are folded, and a pinned governor's next reservation made,
  // before the lock: both depend on the arguments alone. They are freed after
  // it, as is the reservation replaced.
  std::map<PageKey, std::uint64_t> folded;
  if (!shared_pin_) {
    for (const auto& [key, bytes] : pages) {
      auto [it, inserted] = folded.emplace(key, bytes);
      if (!inserted) it->second = std::max(it->second, bytes);
    }
  }
  std::vector<std::pair<std::uint64_t, RetainedVersion>> noted;
  auto fresh = shared_pin_ ? std::make_shared<PinnedGenerationReservation>(shared_) : nullptr;
  std::shared_ptr<PinnedGenerationReservation> previous;
  {
    types::LockGuard lock(shared_->mutex);
    MemoryLedger& l = shared_->ledger;
    auto current = projected_total(l, Account::Staging, l.staging_bytes);
    if (!current) return types::fail(std::move(current.error()));
    if (l.staging_bytes < s) return types::fail(admission("device persistent byte accounting overflow"));
    const std::uint64_t new_staging = l.staging_bytes - s;
    std::uint64_t new_retained = l.retained_bytes;
    std::uint64_t committed = 0;
    if (!shared_pin_) {
      if (l.generation == UINT64_MAX) return types::fail(admission("device persistent byte accounting overflow"));
      for (const auto& [key, bytes] : folded) {
        const std::uint64_t birth = l.page_birth(key);
        if (bytes == 0) continue;
        if (auto g = l.retaining_pin(birth, l.generation)) {
          noted.emplace_back(*g, RetainedVersion{birth, l.generation, bytes});
          if (!add_to(new_retained, bytes)) return types::fail(admission("device persistent byte accounting overflow"));
        }
      }
      if (!add_to(committed, p) || !add_to(committed, new_retained))
        return types::fail(admission("device persistent byte accounting overflow"));
    } else {
      if (!add_to(new_retained, q) || !add_to(committed, l.persistent_bytes) || !add_to(committed, new_retained))
        return types::fail(admission("device persistent byte accounting overflow"));
    }
    bool ok = true;
    std::uint64_t projected = reserved_;
    ok = ok && add_to(projected, committed) && add_to(projected, l.scratch_bytes) && add_to(projected, new_staging);
    ok = ok && add_to(projected, sum_shared(l, ok));
    if (!ok) return types::fail(admission("device byte accounting overflow"));
    if (projected > limit()) return types::fail(admission("shared publication exceeds admitted memory"));
    if (auto shortfall = host_shortfall(*current, projected))
      return types::fail(admission(fmt::format("shared publication needs {} more bytes with {} host bytes available",
                                               shortfall->first, shortfall->second)));
    l.staging_bytes = new_staging;
    l.retained_bytes = new_retained;
    if (!shared_pin_) {
      for (auto& [g, version] : noted) l.retained_versions[g].push_back(version);
      if (!folded.empty() && l.any_pin_live())
        for (const auto& [key, bytes] : folded) l.page_births[key] = l.generation + 1;
      l.generation += 1;
      l.persistent_bytes = p;
    } else {
      fresh->bytes().store(q, std::memory_order_release);
      previous = std::exchange(pinned_, std::move(fresh));
    }
    reservation.mark_released();
  }
  return {};
}

Result<std::uint64_t> DeviceMemoryGovernor::current_generation() const {
  if (shared_pin_) return shared_pin_->generation();
  types::LockGuard lock(shared_->mutex);
  return shared_->ledger.generation;
}

Result<bool> DeviceMemoryGovernor::has_live_shared_pins() const {
  types::LockGuard lock(shared_->mutex);
  return shared_->ledger.any_pin_live();
}

Result<DeviceMemoryGovernor> DeviceMemoryGovernor::pin_shared_generation(std::uint64_t g) const {
  if (shared_pin_) {
    if (shared_pin_->generation() != g) return types::fail(internal("shared branch pin changed its root generation"));
    return DeviceMemoryGovernor(*this);
  }
  types::LockGuard lock(shared_->mutex);
  return pin_locked(g);
}

Result<DeviceMemoryGovernor> DeviceMemoryGovernor::pin_current_generation() const {
  if (shared_pin_) return DeviceMemoryGovernor(*this);
  types::LockGuard lock(shared_->mutex);
  return pin_locked(shared_->ledger.generation);
}

// A pinned governor starts with no private bytes: it has no pinned
// reservation until its first publication makes one.
Result<DeviceMemoryGovernor> DeviceMemoryGovernor::pin_locked(std::uint64_t g) const {
  MemoryLedger& l = shared_->ledger;
  if (g > l.generation) return types::fail(internal("shared pin targets a future generation"));
  auto it = l.shared_pins.find(g);
  std::shared_ptr<SharedGenerationReservation> pin = it != l.shared_pins.end() ? it->second.lock() : nullptr;
  if (!pin) {
    if (g != l.generation) return types::fail(internal("shared generation is no longer retained"));
    pin = std::make_shared<SharedGenerationReservation>(shared_, g);
    if (it != l.shared_pins.end()) {
      it->second = pin;
    } else if (l.shared_pins.size() == 1 && l.shared_pins.begin()->second.expired()) {
      // The entry a released pin left, moved to this generation.
      auto node = l.shared_pins.extract(l.shared_pins.begin());
      node.key() = g;
      node.mapped() = pin;
      l.shared_pins.insert(std::move(node));
    } else {
      l.shared_pins.emplace_hint(it, g, pin);
    }
  }
  QV_DCHECK(pin->generation() == g);
  DeviceMemoryGovernor pinned(*this);
  pinned.shared_pin_ = std::move(pin);
  return pinned;
}

}  // namespace qv::execution
