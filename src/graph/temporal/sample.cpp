#include "graph/temporal/sample.h"

#include "types/value_serialization.h"

namespace qv::graph {

namespace cbor = types::cbor;

types::ValueKind admitted_kind(TemporalType type) noexcept {
  using K = types::ValueKind;
  switch (type) {
    case TemporalType::Boolean: return K::Boolean;
    case TemporalType::Integer: return K::Integer;
    case TemporalType::Float: return K::Float;
    case TemporalType::String: return K::String;
    case TemporalType::Date: return K::Date;
    case TemporalType::LocalTime: return K::LocalTime;
    case TemporalType::ZonedTime: return K::ZonedTime;
    case TemporalType::LocalDateTime: return K::LocalDateTime;
    case TemporalType::ZonedDateTime: return K::ZonedDateTime;
    case TemporalType::Duration: return K::Duration;
  }
  return K::Null;
}

namespace {

constexpr std::string_view kSampleFields[] = {"entity_id", "property", "event_time_nanos", "sequence_index", "value"};
constexpr cbor::FieldMask kAllSampleFields = 0b11111;

}  // namespace

Result<void> serialize(cbor::Encoder& enc, const TemporalSample& s) {
  QV_CHECK(enc.write_map_head(5));
  QV_CHECK(enc.write_field("entity_id", s.entity_id));
  QV_CHECK(enc.write_field("property", s.property.value));
  QV_CHECK(enc.write_field("event_time_nanos", s.event_time_nanos));
  QV_CHECK(enc.write_field("sequence_index", s.sequence_index));
  QV_CHECK(enc.write_text("value"));
  return types::serialize(enc, s.value);
}

cbor::DecodeResult<TemporalSample> read_temporal_sample(cbor::Decoder& d) {
  TemporalSample s;
  auto seen = QV_TRY(cbor::read_fields(d, kSampleFields, [&](std::size_t f) -> cbor::DecodeResult<void> {
    switch (f) {
      case 0: s.entity_id = QV_TRY(d.read_u64()); break;
      case 1: s.property = PropertyId(QV_TRY(d.read_u64())); break;
      case 2: s.event_time_nanos = QV_TRY(d.read_i64()); break;
      case 3: s.sequence_index = QV_TRY(d.read_u64()); break;
      default: s.value = QV_TRY(types::deserialize_value(d)); break;
    }
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kSampleFields, kAllSampleFields));
  return s;
}

cbor::DecodeResult<TemporalSample> temporal_sample_from_item(const cbor::Item& item) {
  TemporalSample s;
  auto field = [&](std::size_t f, const cbor::Item& v) -> cbor::DecodeResult<void> {
    switch (f) {
      case 0: s.entity_id = QV_TRY(cbor::item_u64(v)); break;
      case 1: s.property = PropertyId(QV_TRY(cbor::item_u64(v))); break;
      case 2: s.event_time_nanos = QV_TRY(cbor::item_i64(v)); break;
      case 3: s.sequence_index = QV_TRY(cbor::item_u64(v)); break;
      default: s.value = QV_TRY(types::deserialize_value(v)); break;
    }
    return {};
  };
  const cbor::Item* it = &item;
  while (it->is(cbor::Item::Kind::Tag)) it = &it->tagged();
  if (it->is(cbor::Item::Kind::Array)) {
    auto elems = QV_TRY(cbor::item_tuple(*it, 5, "struct TemporalSample with 5 elements"));
    for (std::size_t f = 0; f < 5; ++f) QV_CHECK(field(f, elems[f]));
    return s;
  }
  auto seen = QV_TRY(cbor::item_fields(*it, kSampleFields, "struct TemporalSample", field, true));
  QV_CHECK(cbor::require_fields(seen, kSampleFields, kAllSampleFields));
  return s;
}

}  // namespace qv::graph
