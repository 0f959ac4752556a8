#pragma once
// The temporal device image: the store flattened into plain fixed-width
// arrays for the execution backends, built afresh for every resident image.
// It carries external entity ids, not graph rows.

#include <cstdint>
#include <variant>
#include <vector>

#include "graph/temporal/store.h"

namespace qv::graph {

// Sample values, typed by the declaration; the variant's position is the
// TemporalType ordinal. A NULL sample stores zeros and no text.
struct TemporalDeviceBooleans {
  std::vector<std::uint8_t> values;
};
template <TemporalType K>
struct TemporalDeviceI64s {
  std::vector<std::int64_t> values;
};
struct TemporalDeviceFloats {
  std::vector<double> values;  // the stored bits
};
struct TemporalDeviceStrings {
  std::vector<std::uint32_t> offsets{0};  // n + 1; sample i is bytes[offsets[i], offsets[i+1])
  std::vector<std::uint8_t> bytes;
};
struct TemporalDeviceZonedTimes {
  std::vector<std::int64_t> nanos;
  std::vector<std::int32_t> offset_seconds;
};
struct TemporalDeviceLocalDateTimes {
  std::vector<std::int64_t> seconds;
  std::vector<std::uint32_t> nanos;
};
struct TemporalDeviceZonedDateTimes {
  std::vector<std::int64_t> seconds;
  std::vector<std::uint32_t> nanos;
  std::vector<std::uint32_t> timezone_offsets{0};  // n + 1
  std::vector<std::uint8_t> timezone_bytes;
};
struct TemporalDeviceDurations {
  std::vector<std::int64_t> months;
  std::vector<std::int64_t> days;
  std::vector<std::int64_t> seconds;
  std::vector<std::int32_t> nanos;
};

using TemporalDeviceValues =
    std::variant<TemporalDeviceBooleans, TemporalDeviceI64s<TemporalType::Integer>, TemporalDeviceFloats,
                 TemporalDeviceStrings, TemporalDeviceI64s<TemporalType::Date>,
                 TemporalDeviceI64s<TemporalType::LocalTime>, TemporalDeviceZonedTimes, TemporalDeviceLocalDateTimes,
                 TemporalDeviceZonedDateTimes, TemporalDeviceDurations>;

// One canonical column in device order: samples grouped by entity (ascending
// unsigned id), each entity's samples by (event time, sequence index), equal
// keys in row order. A sample's index is its device row.
struct TemporalDeviceColumn {
  TemporalDeviceValues values;
  std::vector<std::uint64_t> entity_ids;
  std::vector<std::int64_t> event_time_nanos;
  std::vector<std::uint64_t> sequence_indexes;
  std::vector<std::uint8_t> valid;                // 1 present, 0 NULL
  std::vector<std::uint64_t> current_entity_ids;  // ascending
  std::vector<std::uint32_t> current_rows;        // device row of each entity's current sample
  std::uint64_t target = 0;
  PropertyId property;
  std::uint8_t entity_kind = 0;
  TemporalType value_type = TemporalType::Integer;

  // The column's byte size for residency accounting, saturating.
  std::uint64_t resident_bytes() const noexcept;
};

// One materialised rollup's merged buckets, ascending by (entity, start).
struct RollupDeviceColumn {
  std::vector<std::uint8_t> name;
  std::vector<std::uint64_t> entity_ids;
  std::vector<std::int64_t> start_nanos;
  std::vector<std::int64_t> end_nanos;
  std::vector<std::uint64_t> count;
  std::vector<double> sum;  // 0.0 when absent
  std::vector<double> min;
  std::vector<double> max;
  std::vector<double> avg;
  // Bit 0: sum present, bit 1 min, bit 2 max, bit 3 avg.
  std::vector<std::uint8_t> present;
};

struct TemporalDeviceImage {
  std::vector<TemporalDeviceColumn> columns;  // ascending series key
  std::vector<RollupDeviceColumn> rollups;    // ascending name bytes
};

// Builds the whole image from the store's present state; any failure
// abandons it.
Result<TemporalDeviceImage> device_image(const TemporalStore& store);

}  // namespace qv::graph
