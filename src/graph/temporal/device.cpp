#include "graph/temporal/device.h"

#include <algorithm>
#include <numeric>

#include "types/saturating.h"

namespace qv::graph {

using types::sat_add;
using types::sat_mul;

namespace {

using types::ErrorCode;
using types::fail;

TemporalDeviceValues empty_values(TemporalType type) {
  switch (type) {
    case TemporalType::Boolean: return TemporalDeviceBooleans{};
    case TemporalType::Integer: return TemporalDeviceI64s<TemporalType::Integer>{};
    case TemporalType::Float: return TemporalDeviceFloats{};
    case TemporalType::String: return TemporalDeviceStrings{};
    case TemporalType::Date: return TemporalDeviceI64s<TemporalType::Date>{};
    case TemporalType::LocalTime: return TemporalDeviceI64s<TemporalType::LocalTime>{};
    case TemporalType::ZonedTime: return TemporalDeviceZonedTimes{};
    case TemporalType::LocalDateTime: return TemporalDeviceLocalDateTimes{};
    case TemporalType::ZonedDateTime: return TemporalDeviceZonedDateTimes{};
    case TemporalType::Duration: return TemporalDeviceDurations{};
  }
  types::panic("unknown temporal type");
}

// Appends text and pushes the new end offset, refusing totals beyond u32.
Result<void> push_text(std::vector<std::uint32_t>& offsets, std::vector<std::uint8_t>& bytes, std::string_view text,
                       const char* too_large) {
  if (text.size() > UINT32_MAX - bytes.size()) return fail(ErrorCode::ResultBudgetExceeded, too_large);
  bytes.insert(bytes.end(), text.begin(), text.end());
  offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
  return {};
}

// Appends one sample value (NULL as zeros) to the typed arrays.
Result<void> push_value(TemporalDeviceValues& out, const ScalarValue& v, TemporalType type) {
  const bool null = v.is_null();
  if (!null && v.kind() != admitted_kind(type))
    return fail(ErrorCode::CorruptStorage, "temporal sample value differs from its declared scalar type");
  return std::visit(
      [&](auto& a) -> Result<void> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, TemporalDeviceBooleans>) {
          a.values.push_back(null ? 0 : (v.as_boolean() ? 1 : 0));
        } else if constexpr (std::is_same_v<A, TemporalDeviceI64s<TemporalType::Integer>>) {
          a.values.push_back(null ? 0 : v.as_integer());
        } else if constexpr (std::is_same_v<A, TemporalDeviceI64s<TemporalType::Date>>) {
          a.values.push_back(null ? 0 : v.as_date());
        } else if constexpr (std::is_same_v<A, TemporalDeviceI64s<TemporalType::LocalTime>>) {
          a.values.push_back(null ? 0 : v.as_local_time());
        } else if constexpr (std::is_same_v<A, TemporalDeviceFloats>) {
          a.values.push_back(null ? 0.0 : v.as_float());
        } else if constexpr (std::is_same_v<A, TemporalDeviceStrings>) {
          return push_text(a.offsets, a.bytes, null ? std::string_view() : v.as_string().view(),
                           "temporal string bytes exceed u32");
        } else if constexpr (std::is_same_v<A, TemporalDeviceZonedTimes>) {
          types::ZonedTime z = null ? types::ZonedTime{} : v.as_zoned_time();
          a.nanos.push_back(z.nanos);
          a.offset_seconds.push_back(z.offset_seconds);
        } else if constexpr (std::is_same_v<A, TemporalDeviceLocalDateTimes>) {
          types::LocalDateTime l = null ? types::LocalDateTime{} : v.as_local_date_time();
          a.seconds.push_back(l.seconds);
          a.nanos.push_back(l.nanos);
        } else if constexpr (std::is_same_v<A, TemporalDeviceZonedDateTimes>) {
          a.seconds.push_back(null ? 0 : v.as_zoned_date_time().seconds);
          a.nanos.push_back(null ? 0 : v.as_zoned_date_time().nanos);
          return push_text(a.timezone_offsets, a.timezone_bytes, null ? std::string_view() : v.zone_name().view(),
                           "temporal timezone bytes exceed u32");
        } else {
          types::Duration d = null ? types::Duration{} : v.as_duration();
          a.months.push_back(d.months);
          a.days.push_back(d.days);
          a.seconds.push_back(d.seconds);
          a.nanos.push_back(d.nanos);
        }
        return {};
      },
      out);
}

void reserve_values(TemporalDeviceValues& out, std::size_t n) {
  std::visit(
      [&](auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, TemporalDeviceStrings>) {
          a.offsets.reserve(n + 1);
        } else if constexpr (std::is_same_v<A, TemporalDeviceZonedTimes>) {
          a.nanos.reserve(n);
          a.offset_seconds.reserve(n);
        } else if constexpr (std::is_same_v<A, TemporalDeviceLocalDateTimes>) {
          a.seconds.reserve(n);
          a.nanos.reserve(n);
        } else if constexpr (std::is_same_v<A, TemporalDeviceZonedDateTimes>) {
          a.seconds.reserve(n);
          a.nanos.reserve(n);
          a.timezone_offsets.reserve(n + 1);
        } else if constexpr (std::is_same_v<A, TemporalDeviceDurations>) {
          a.months.reserve(n);
          a.days.reserve(n);
          a.seconds.reserve(n);
          a.nanos.reserve(n);
        } else {
          a.values.reserve(n);
        }
      },
      out);
}

Result<TemporalDeviceColumn> build_column(const TemporalColumn& col, const TemporalDeclaration& decl) {
  TemporalDeviceColumn out;
  out.values = empty_values(decl.value_type);
  // Every row below the row count yields a sample, so positions are rows.
  const std::uint64_t n = col.rows();
  if (n > std::uint64_t{UINT32_MAX} + 1)
    return fail(ErrorCode::ResultBudgetExceeded, "temporal device row exceeds u32");
  std::vector<std::uint64_t> ids = col.entity_ids().to_vec();
  std::vector<std::int64_t> times = col.event_time_nanos().to_vec();
  std::vector<std::uint64_t> seqs = col.sequence_indexes().to_vec();
  if (ids.size() != n || times.size() != n || seqs.size() != n)
    return fail(ErrorCode::CorruptStorage, "flat temporal column lengths differ");
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  auto less = [&](std::uint32_t a, std::uint32_t b) {
    if (ids[a] != ids[b]) return ids[a] < ids[b];
    if (times[a] != times[b]) return times[a] < times[b];
    return seqs[a] < seqs[b];
  };
  std::stable_sort(order.begin(), order.end(), less);

  out.entity_ids.reserve(n);
  out.event_time_nanos.reserve(n);
  out.sequence_indexes.reserve(n);
  out.valid.reserve(n);
  reserve_values(out.values, n);
  for (std::uint32_t row : order) {
    const ScalarValue v = col.value(row);
    out.valid.push_back(v.is_null() ? 0 : 1);
    QV_CHECK(push_value(out.values, v, decl.value_type));
    out.entity_ids.push_back(ids[row]);
    out.event_time_nanos.push_back(times[row]);
    out.sequence_indexes.push_back(seqs[row]);
  }

  // The sample index: the last device row of equal (entity, time, sequence),
  // found by a search over the sorted order; the last written of equally new
  // samples is the one the host reads as well.
  out.current_entity_ids.reserve(col.current().len());
  out.current_rows.reserve(col.current().len());
  for (auto it = col.current().iter(); const auto* e = it.next();) {
    if (key_high(e->key) != 0) return fail(ErrorCode::CorruptStorage, "temporal current entity exceeds u64");
    const std::uint32_t row = e->value;
    if (row >= n) return fail(ErrorCode::CorruptStorage, "temporal current row is outside canonical history");
    auto ub = std::upper_bound(order.begin(), order.end(), row, less);
    if (ub == order.begin() || less(*(ub - 1), row))
      return fail(ErrorCode::CorruptStorage, "temporal current row is absent from canonical history");
    out.current_entity_ids.push_back(key_low(e->key));
    out.current_rows.push_back(static_cast<std::uint32_t>(ub - order.begin() - 1));
  }
  out.target = decl.target;
  out.property = decl.property;
  out.entity_kind = entity_kind_code(decl.entity_kind);
  out.value_type = decl.value_type;
  return out;
}

RollupDeviceColumn build_rollup(const std::string& name, const MaterializedRollup& rollup) {
  RollupDeviceColumn out;
  out.name.assign(name.begin(), name.end());
  const auto merged = rollup.merged_buckets();
  const std::size_t b = merged.size();
  for (auto* v : {&out.sum, &out.min, &out.max, &out.avg}) v->reserve(b);
  out.entity_ids.reserve(b);
  out.start_nanos.reserve(b);
  out.end_nanos.reserve(b);
  out.count.reserve(b);
  out.present.reserve(b);
  for (const auto& [key, bucket] : merged) {
    out.entity_ids.push_back(key.first);
    out.start_nanos.push_back(bucket->start_nanos);
    out.end_nanos.push_back(bucket->end_nanos);
    out.count.push_back(bucket->count);
    out.sum.push_back(bucket->sum.value_or(0.0));
    out.min.push_back(bucket->min.value_or(0.0));
    out.max.push_back(bucket->max.value_or(0.0));
    out.avg.push_back(bucket->avg.value_or(0.0));
    out.present.push_back(static_cast<std::uint8_t>((bucket->sum ? 1 : 0) | (bucket->min ? 2 : 0) |
                                                    (bucket->max ? 4 : 0) | (bucket->avg ? 8 : 0)));
  }
  return out;
}

}  // namespace

std::uint64_t TemporalDeviceColumn::resident_bytes() const noexcept {
  std::uint64_t total = 0;
  auto add = [&](std::uint64_t width, std::size_t count) { total = sat_add(total, sat_mul(width, count)); };
  add(8, entity_ids.size());
  add(8, event_time_nanos.size());
  add(8, sequence_indexes.size());
  add(1, valid.size());
  add(8, current_entity_ids.size());
  add(4, current_rows.size());
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, TemporalDeviceBooleans>) {
          add(1, a.values.size());
        } else if constexpr (std::is_same_v<A, TemporalDeviceStrings>) {
          add(4, a.offsets.size());
          add(1, a.bytes.size());
        } else if constexpr (std::is_same_v<A, TemporalDeviceZonedTimes>) {
          add(8, a.nanos.size());
          add(4, a.offset_seconds.size());
        } else if constexpr (std::is_same_v<A, TemporalDeviceLocalDateTimes>) {
          add(8, a.seconds.size());
          add(4, a.nanos.size());
        } else if constexpr (std::is_same_v<A, TemporalDeviceZonedDateTimes>) {
          add(8, a.seconds.size());
          add(4, a.nanos.size());
          add(4, a.timezone_offsets.size());
          add(1, a.timezone_bytes.size());
        } else if constexpr (std::is_same_v<A, TemporalDeviceDurations>) {
          add(8, a.months.size());
          add(8, a.days.size());
          add(8, a.seconds.size());
          add(4, a.nanos.size());
        } else {
          add(8, a.values.size());
        }
      },
      values);
  return total;
}

Result<TemporalDeviceImage> TemporalStore::device_image() const { return graph::device_image(*this); }

Result<TemporalDeviceImage> device_image(const TemporalStore& store) {
  TemporalDeviceImage image;
  image.columns.reserve(store.columns().size());
  image.rollups.reserve(store.rollups().size());
  for (const auto& [key, col] : store.columns()) {
    auto d = store.declarations().find(key);
    if (d == store.declarations().end())
      return fail(ErrorCode::CorruptStorage, "temporal column has no target-qualified declaration");
    image.columns.push_back(QV_TRY(build_column(*col, d->second)));
  }
  for (const auto& [name, rollup] : store.rollups()) image.rollups.push_back(build_rollup(name, *rollup));
  return image;
}

}  // namespace qv::graph
