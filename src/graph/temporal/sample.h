#pragma once
// The vocabulary of the temporal store: series keys, declared types,
// declarations and time-stamped samples, with the sample's CBOR record.

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

#include "types/cbor.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/value.h"

namespace qv::graph {

using types::EntityKind;
using types::PropertyId;
using types::Result;
using types::ScalarValue;

// (entity kind code, target, property), ordered in that order as unsigned
// numbers. The target is a label id (nodes, code 0) or a relationship type id
// (relationships, code 1).
struct TemporalSeriesKey {
  std::uint8_t kind = 0;
  std::uint64_t target = 0;
  std::uint64_t property = 0;

  friend auto operator<=>(const TemporalSeriesKey&, const TemporalSeriesKey&) = default;
};

inline std::uint8_t entity_kind_code(EntityKind kind) noexcept { return static_cast<std::uint8_t>(kind); }

// The one scalar kind a temporal property's samples may carry; the number is
// the stored code.
enum class TemporalType : std::uint8_t {
  Boolean,
  Integer,
  Float,
  String,
  Date,
  LocalTime,
  ZonedTime,
  LocalDateTime,
  ZonedDateTime,
  Duration,
};

inline constexpr std::size_t kTemporalTypeCount = 10;
static_assert(static_cast<std::size_t>(TemporalType::Duration) + 1 == kTemporalTypeCount);
inline constexpr std::string_view kTemporalTypeNames[kTemporalTypeCount] = {
    "Boolean",   "Integer",   "Float",         "String",        "Date",
    "LocalTime", "ZonedTime", "LocalDateTime", "ZonedDateTime", "Duration"};

// The value kind a temporal type admits.
types::ValueKind admitted_kind(TemporalType type) noexcept;
// NULL, or the admitted kind.
inline bool temporal_type_accepts(TemporalType type, const ScalarValue& v) noexcept {
  return v.is_null() || v.kind() == admitted_kind(type);
}

struct TemporalDeclaration {
  EntityKind entity_kind = EntityKind::Node;
  std::uint64_t target = 0;
  PropertyId property;
  TemporalType value_type = TemporalType::Integer;
  // How far back from an operation's time samples are kept; at least 1.
  std::int64_t retention_nanos = 1;

  TemporalSeriesKey key() const noexcept { return {entity_kind_code(entity_kind), target, property.value}; }
  friend bool operator==(const TemporalDeclaration&, const TemporalDeclaration&) = default;
};

struct TemporalSample {
  std::uint64_t entity_id = 0;
  PropertyId property;
  std::int64_t event_time_nanos = 0;
  // Orders samples of equal event time; set by the caller.
  std::uint64_t sequence_index = 0;
  ScalarValue value;

  friend bool operator==(const TemporalSample&, const TemporalSample&) = default;
};

// The order of samples: event time (signed), then sequence index (unsigned).
inline bool sample_newer(std::int64_t a_time, std::uint64_t a_seq, std::int64_t b_time, std::uint64_t b_seq) noexcept {
  return a_time > b_time || (a_time == b_time && a_seq > b_seq);
}
inline bool sample_newer(const TemporalSample& a, const TemporalSample& b) noexcept {
  return sample_newer(a.event_time_nanos, a.sequence_index, b.event_time_nanos, b.sequence_index);
}

// The horizon of a retention: now - retention, saturating at the smallest i64.
inline std::int64_t retention_horizon(std::int64_t now_nanos, std::int64_t retention_nanos) noexcept {
  std::int64_t h;
  if (__builtin_sub_overflow(now_nanos, retention_nanos, &h)) return retention_nanos > 0 ? INT64_MIN : INT64_MAX;
  return h;
}

// ---- The sample record: a map of entity_id, property, event_time_nanos,
// sequence_index and value (the tagged scalar map).

Result<void> serialize(types::cbor::Encoder& enc, const TemporalSample& sample);
// Stream reader (snapshot files): a map only.
types::cbor::DecodeResult<TemporalSample> read_temporal_sample(types::cbor::Decoder& d);
// Buffered reader (mutation records): a map, or an array of the five fields.
types::cbor::DecodeResult<TemporalSample> temporal_sample_from_item(const types::cbor::Item& item);

}  // namespace qv::graph
