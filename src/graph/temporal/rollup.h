#pragma once
// Materialised rollups: per entity and per window bucket, the count, sum,
// minimum, maximum and average of a temporal property's numeric samples.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "graph/persistent/radix_map.h"
#include "graph/temporal/sample.h"
#include "graph/temporal/window.h"
#include "types/rc.h"

namespace qv::graph {

struct RollupBucket {
  std::int64_t start_nanos = 0;
  std::int64_t end_nanos = 0;
  std::uint64_t count = 0;  // numeric samples folded in, saturating
  std::optional<double> sum;
  std::optional<double> min;
  std::optional<double> max;
  std::optional<double> avg;  // sum / count after the last fold
};

// Bit-for-bit equality (NaN payloads and signed zeros included).
bool same_bits(const RollupBucket& a, const RollupBucket& b) noexcept;

struct TemporalRollupDefinition {
  std::string name;
  EntityKind entity_kind = EntityKind::Node;
  std::uint64_t target = 0;
  PropertyId property;
  WindowSpec window;
  AggregateSet aggregates;

  TemporalSeriesKey key() const noexcept { return {entity_kind_code(entity_kind), target, property.value}; }
};

// (entity id, bucket start), ordered unsigned then signed.
using RollupBucketKey = std::pair<std::uint64_t, std::int64_t>;
using RollupBucketMap = std::map<RollupBucketKey, RollupBucket>;

// Folds one sample value into a bucket [start, end): creates the bucket when
// absent; numeric values (Integer to the nearest double, Float) update the
// aggregates, other values leave an existing bucket unchanged.
Result<void> fold_into(std::optional<RollupBucket>& bucket, std::int64_t start, std::int64_t end, const ScalarValue& v);

// The incremental map's key: high half the entity id, low half the bucket
// start with its top bit flipped, so unsigned key order is (entity, start)
// order.
constexpr MapKey rollup_bucket_key(std::uint64_t entity, std::int64_t start) noexcept {
  return map_key(entity, static_cast<std::uint64_t>(start) ^ (std::uint64_t{1} << 63));
}
constexpr RollupBucketKey rollup_bucket_key_parts(MapKey key) noexcept {
  return {key_high(key), static_cast<std::int64_t>(key_low(key) ^ (std::uint64_t{1} << 63))};
}

// A rollup's window checked once, with the last bucket found: calendar
// buckets partition time, so a sample inside the last bucket needs no zone
// lookup at all.
class RollupWindowCache {
 public:
  // The checked window of `spec`, resolved again only when the spec changed.
  Result<const ResolvedWindow*> window(const WindowSpec& spec);

  // Calls fn(WindowBucket) for each bucket containing t (below the i64
  // maximum), ascending.
  template <typename Fn>
  Result<void> for_each_containing(const WindowSpec& spec, std::int64_t t, Fn&& fn);

 private:
  std::optional<ResolvedWindow> window_;
  bool calendar_ = false;
  WindowBucket last_{0, 0};  // empty: none yet
};

class MaterializedRollup final : public types::RefCounted {
 public:
  MaterializedRollup() : buckets(types::Rc<const SharedBuckets>::make()) {}

  TemporalRollupDefinition definition;
  // The buckets of the last full build: shared and never changed; a rebuild
  // replaces the whole map.
  struct SharedBuckets final : types::RefCounted {
    RollupBucketMap map;
  };
  types::Rc<const SharedBuckets> buckets;
  // Buckets changed by appends since the last build, keyed by
  // rollup_bucket_key; copy-on-write, so a fold copies only its path.
  PersistentMap<RollupBucket> incremental_buckets;
  // Derived from definition.window; never stored.
  RollupWindowCache window_cache;

  // The stored buckets with their incremental replacements, plus the
  // incremental buckets without a stored counterpart, in key order.
  std::map<RollupBucketKey, const RollupBucket*> merged_buckets() const;
  // The current bucket of a key: incremental first, then stored.
  const RollupBucket* find(const RollupBucketKey& key) const;
};

template <typename Fn>
Result<void> RollupWindowCache::for_each_containing(const WindowSpec& spec, std::int64_t t, Fn&& fn) {
  const ResolvedWindow* w = QV_TRY(window(spec));
  if (!calendar_) return w->for_each_containing(t, fn);
  if (last_.start_nanos <= t && t < last_.end_nanos) {
    fn(last_);
    return {};
  }
  QV_CHECK(w->for_each_containing(t, [&](WindowBucket b) {
    last_ = b;
    fn(b);
  }));
  return {};
}

}  // namespace qv::graph
