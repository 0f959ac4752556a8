#pragma once
// One process-wide cache of optimised plans under the two keys of
// plan_cache_key.h: at most 512 plans and 16 MiB of estimated memory, least
// recently used out first. Callers get their own deep copy, made outside the
// cache's lock, or (the statement path) the shared immutable plan itself. Freshness comes entirely from the keys. Every
// statement looks its plan up, so lookups share the lock: a use is recorded
// in atomics, and eviction finds the oldest use by a walk (inserts are rare).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "cypher/plan/plan_cache_key.h"

namespace qv::cypher {

inline constexpr std::uint64_t kPlanCacheMaxBytes = 16'777'216;
inline constexpr std::size_t kPlanCacheMaxEntries = 512;

// 1024 + 344 + 4 x token bytes + 560 x operators + text bytes, saturating.
std::uint64_t estimate_plan_cache_bytes(const PhysicalPlan& plan, const EarlyPlanCacheKey& early,
                                        const PlanCacheKey& key) noexcept;

struct PlanCacheHit {
  PhysicalPlan plan;
  bool host_execution = false;
};

// The cache itself, without locking; the process cache wraps one in a mutex.
class PlanCache {
 public:
  using SharedPlan = std::shared_ptr<const PhysicalPlan>;
  struct SharedHit {
    SharedPlan plan;
    bool host_execution = false;
  };

  PlanCache() = default;
  // Holds iterators into its own maps, and atomics: neither copied nor moved.
  PlanCache(const PlanCache&) = delete;
  PlanCache& operator=(const PlanCache&) = delete;

  // Advances the tick whatever the outcome; an entry whose recorded
  // parameter values differ from the caller's is not served (and not touched).
  // Lookups may run on several threads at once, never beside a change.
  std::optional<SharedHit> get(const PlanCacheKey& key, const Parameters& parameters) const;
  // Absent early key: none, and the tick does not move.
  std::optional<SharedHit> get_exact_source(const EarlyPlanCacheKey& key, const Parameters& parameters) const;
  // Returns the plans that left the cache, for the caller to release
  // outside any lock.
  std::vector<SharedPlan> insert(EarlyPlanCacheKey early, PlanCacheKey key, SharedPlan plan, bool host_execution,
                                 Parameters parameter_values);

  // The plan the exact-text key leads to, without counting a use.
  SharedPlan peek_exact_source(const EarlyPlanCacheKey& early) const;
  // Replaces that plan with what a run of it learned, provided it is still
  // `base`; its last use, parameters and keys stay. Returns the plans that
  // left the cache.
  std::vector<SharedPlan> adapt(const EarlyPlanCacheKey& early, const SharedPlan& base, SharedPlan plan);

  std::size_t size() const noexcept { return entries_.size(); }
  std::size_t early_size() const noexcept { return early_entries_.size(); }
  std::uint64_t total_bytes() const noexcept { return total_bytes_; }
  std::uint64_t tick() const noexcept { return tick_.load(std::memory_order_relaxed); }
  bool contains(const PlanCacheKey& key) const { return entries_.contains(key); }

 private:
  using EarlyMap = std::map<EarlyPlanCacheKey, PlanCacheKey>;
  // The tick of an entry's latest use, raised by concurrent lookups.
  struct LastUse {
    std::atomic<std::uint64_t> tick{0};
    LastUse() = default;
    explicit LastUse(std::uint64_t t) : tick(t) {}
    LastUse(const LastUse& o) : tick(o.tick.load(std::memory_order_relaxed)) {}
    LastUse& operator=(const LastUse& o) {
      tick.store(o.tick.load(std::memory_order_relaxed), std::memory_order_relaxed);
      return *this;
    }
    void raise(std::uint64_t t) noexcept {
      std::uint64_t seen = tick.load(std::memory_order_relaxed);
      while (seen < t && !tick.compare_exchange_weak(seen, t, std::memory_order_relaxed)) {}
    }
  };
  struct CachedPlan {
    SharedPlan plan;
    std::uint64_t estimated_bytes = 0;
    mutable LastUse last_used;
    Parameters parameter_values;
    bool host_execution = false;
    // The early keys that lead here, so that dropping the entry drops them
    // without a walk over every early key.
    std::vector<EarlyMap::iterator> early;
  };
  using EntryMap = std::map<PlanCacheKey, CachedPlan>;
  void erase_entry(EntryMap::iterator it);
  // Drops least recently used entries while the bounds are exceeded.
  void evict_over(std::uint64_t max_entries, std::vector<SharedPlan>& released);

  EntryMap entries_;
  EarlyMap early_entries_;
  std::uint64_t total_bytes_ = 0;
  // Ticks are unique, so the entry with the smallest last use goes first.
  mutable std::atomic<std::uint64_t> tick_{0};
};

// Gives a plan reached through the full key the column names that the
// caller's own text gives: texts that differ only in spacing share a full key
// but may name their unaliased RETURN columns differently.
void align_plan_columns(PhysicalPlan& plan, const Query& parsed);

namespace plan_cache {

// Entries in the process-wide cache.
std::size_t size();
std::optional<PlanCacheHit> get(const PlanCacheKey& key, const Parameters& parameters);
std::optional<PlanCacheHit> get_exact_source(const EarlyPlanCacheKey& key, const Parameters& parameters);
// The same probe without the copy: the cached plan itself, which nobody
// changes, kept alive by the reference.
std::optional<PlanCache::SharedHit> get_exact_source_shared(const EarlyPlanCacheKey& key, const Parameters& parameters);
// The full-key probe of a statement that was parsed: a hit carries the
// column names of `parsed`.
std::optional<PlanCacheHit> get_for_query(const PlanCacheKey& key, const Parameters& parameters, const Query& parsed);
void insert(EarlyPlanCacheKey early, PlanCacheKey key, PhysicalPlan plan, bool host_execution,
            Parameters parameter_values);
void insert(EarlyPlanCacheKey early, PlanCacheKey key, PlanCache::SharedPlan plan, bool host_execution,
            Parameters parameter_values);
// Derives a new plan from the one the exact-text key leads to (outside the
// lock) and puts it in its place, unless the entry changed meanwhile or
// `derive` gives none.
void adapt(const EarlyPlanCacheKey& early,
           const std::function<std::optional<PhysicalPlan>(const PhysicalPlan&)>& derive);

}  // namespace plan_cache

}  // namespace qv::cypher
