#include "graph/temporal/rollup.h"
#include "types/float_bits.h"

#include <bit>
#include <cmath>

namespace qv::graph {

namespace {

double canonical(double v) { return types::canonicalize_nan(v); }

bool same_opt(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::bit_cast<std::uint64_t>(*a) == std::bit_cast<std::uint64_t>(*b);
}

// IEEE 754 minNum / maxNum: a NaN operand is ignored unless both are NaN.
double min_num(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b < a ? b : a;
}
double max_num(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b > a ? b : a;
}

}  // namespace

bool same_bits(const RollupBucket& a, const RollupBucket& b) noexcept {
  return a.start_nanos == b.start_nanos && a.end_nanos == b.end_nanos && a.count == b.count && same_opt(a.sum, b.sum) &&
         same_opt(a.min, b.min) && same_opt(a.max, b.max) && same_opt(a.avg, b.avg);
}

Result<void> fold_into(std::optional<RollupBucket>& bucket, std::int64_t start, std::int64_t end,
                       const ScalarValue& v) {
  if (!bucket) {
    bucket = RollupBucket{start, end, 0, {}, {}, {}, {}};
  } else if (bucket->end_nanos != end) {
    return types::fail(types::ErrorCode::Internal, "rollup boundary changed for an existing bucket");
  }
  double x;
  if (v.kind() == types::ValueKind::Integer) {
    x = static_cast<double>(v.as_integer());  // nearest, ties to even
  } else if (v.kind() == types::ValueKind::Float) {
    x = v.as_float();
  } else {
    return {};
  }
  RollupBucket& b = *bucket;
  if (b.count != UINT64_MAX) ++b.count;
  b.sum = canonical(b.sum.value_or(0.0) + x);
  b.min = b.min ? min_num(*b.min, x) : x;
  b.max = b.max ? max_num(*b.max, x) : x;
  b.avg = canonical(*b.sum / static_cast<double>(b.count));
  return {};
}

Result<const ResolvedWindow*> RollupWindowCache::window(const WindowSpec& spec) {
  if (!window_ || !(window_->spec() == spec)) {
    window_.reset();
    last_ = WindowBucket{0, 0};
    window_ = QV_TRY(ResolvedWindow::resolve(spec));
    calendar_ = std::holds_alternative<CalendarWindow>(spec.kind);
  }
  return &*window_;
}

std::map<RollupBucketKey, const RollupBucket*> MaterializedRollup::merged_buckets() const {
  std::map<RollupBucketKey, const RollupBucket*> out;
  for (const auto& [k, b] : buckets->map) out.emplace_hint(out.end(), k, &b);
  for (auto it = incremental_buckets.iter(); const auto* e = it.next();)
    out[rollup_bucket_key_parts(e->key)] = &e->value;
  return out;
}

const RollupBucket* MaterializedRollup::find(const RollupBucketKey& key) const {
  if (const RollupBucket* b = incremental_buckets.get(rollup_bucket_key(key.first, key.second))) return b;
  if (auto it = buckets->map.find(key); it != buckets->map.end()) return &it->second;
  return nullptr;
}

}  // namespace qv::graph
