#include "graph/columns/mixed.h"

#include <bit>
#include <cstring>

#include "types/document.h"

namespace qv::graph {

using types::ErrorCode;
using types::ScalarValue;
using types::ValueKind;

namespace {

void mixed_put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t mixed_get_le(std::span<const std::uint8_t> b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

void mixed_append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::unexpected<types::Error> mixed_corrupt(const char* message) {
  return types::fail(ErrorCode::CorruptStorage, message);
}

}  // namespace

std::uint64_t mixed_payload_size(const ScalarValue& value) noexcept {
  switch (value.kind()) {
    case ValueKind::Null: return 0;
    case ValueKind::Boolean: return 2;
    case ValueKind::Integer:
    case ValueKind::Float:
    case ValueKind::Date:
    case ValueKind::LocalTime: return 9;
    case ValueKind::String: return 1 + value.as_string().size();
    case ValueKind::Bytes: return 1 + value.as_bytes().size();
    case ValueKind::ZonedTime:
    case ValueKind::LocalDateTime: return 13;
    case ValueKind::ZonedDateTime: return 13 + value.zone_name().size();
    case ValueKind::Duration: return 29;
    case ValueKind::List: return 1 + value.as_list().bytes().size();
    case ValueKind::Map: return 1 + value.as_map().bytes().size();
  }
  return 0;
}

types::Result<std::optional<std::vector<std::uint8_t>>> mixed_payload(const ScalarValue& value) {
  const ValueKind kind = value.kind();
  if (kind == ValueKind::Null) return std::optional<std::vector<std::uint8_t>>();
  if (kind == ValueKind::List) {
    QV_CHECK(types::document::validate_canonical(value.as_list().bytes().span(), types::RootKind::List));
  } else if (kind == ValueKind::Map) {
    QV_CHECK(types::document::validate_canonical(value.as_map().bytes().span(), types::RootKind::Map));
  }
  std::vector<std::uint8_t> out;
  out.reserve(mixed_payload_size(value));
  out.push_back(static_cast<std::uint8_t>(kind));
  switch (kind) {
    case ValueKind::Null: break;
    case ValueKind::Boolean: out.push_back(value.as_boolean() ? 1 : 0); break;
    case ValueKind::Integer: mixed_put_le(out, static_cast<std::uint64_t>(value.as_integer()), 8); break;
    case ValueKind::Float: mixed_put_le(out, std::bit_cast<std::uint64_t>(value.as_float()), 8); break;
    case ValueKind::String: mixed_append(out, value.as_string().span()); break;
    case ValueKind::Bytes: mixed_append(out, value.as_bytes().span()); break;
    case ValueKind::Date: mixed_put_le(out, static_cast<std::uint64_t>(value.as_date()), 8); break;
    case ValueKind::LocalTime: mixed_put_le(out, static_cast<std::uint64_t>(value.as_local_time()), 8); break;
    case ValueKind::ZonedTime: {
      const auto t = value.as_zoned_time();
      mixed_put_le(out, static_cast<std::uint64_t>(t.nanos), 8);
      mixed_put_le(out, static_cast<std::uint32_t>(t.offset_seconds), 4);
      break;
    }
    case ValueKind::LocalDateTime: {
      const auto t = value.as_local_date_time();
      mixed_put_le(out, static_cast<std::uint64_t>(t.seconds), 8);
      mixed_put_le(out, t.nanos, 4);
      break;
    }
    case ValueKind::ZonedDateTime: {
      const auto t = value.as_zoned_date_time();
      mixed_put_le(out, static_cast<std::uint64_t>(t.seconds), 8);
      mixed_put_le(out, t.nanos, 4);
      mixed_append(out, t.timezone.span());
      break;
    }
    case ValueKind::Duration: {
      const auto d = value.as_duration();
      mixed_put_le(out, static_cast<std::uint64_t>(d.months), 8);
      mixed_put_le(out, static_cast<std::uint64_t>(d.days), 8);
      mixed_put_le(out, static_cast<std::uint64_t>(d.seconds), 8);
      mixed_put_le(out, static_cast<std::uint32_t>(d.nanos), 4);
      break;
    }
    case ValueKind::List: mixed_append(out, value.as_list().bytes().span()); break;
    case ValueKind::Map: mixed_append(out, value.as_map().bytes().span()); break;
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(out));
}

types::Result<ScalarValue> mixed_value(std::span<const std::uint8_t> b) {
  if (b.empty()) return mixed_corrupt("mixed property payload is empty");
  const std::size_t n = b.size();
  const auto rest = b.subspan(1);
  switch (b[0]) {
    case 0x01:
      if (n != 2 || b[1] > 1) return mixed_corrupt("mixed Boolean payload is invalid");
      return ScalarValue::boolean(b[1] == 1);
    case 0x02:
      if (n != 9) return mixed_corrupt("mixed integer payload is invalid");
      return ScalarValue::integer(static_cast<std::int64_t>(mixed_get_le(b, 1, 8)));
    case 0x03:
      if (n != 9) return mixed_corrupt("mixed float payload is invalid");
      return ScalarValue::float_(std::bit_cast<double>(mixed_get_le(b, 1, 8)));
    case 0x04:
      if (!types::document::is_valid_utf8(rest.data(), rest.size())) {
        return mixed_corrupt("mixed string payload is not UTF-8");
      }
      return ScalarValue::string(types::SharedText::copy_of(rest));
    case 0x05: return ScalarValue::bytes(types::SharedBytes::copy_of(rest));
    case 0x06:
      if (n != 9) return mixed_corrupt("mixed date payload is invalid");
      return ScalarValue::date(static_cast<std::int64_t>(mixed_get_le(b, 1, 8)));
    case 0x07:
      if (n != 9) return mixed_corrupt("mixed local-time payload is invalid");
      return ScalarValue::local_time(static_cast<std::int64_t>(mixed_get_le(b, 1, 8)));
    case 0x08:
      if (n != 13) return mixed_corrupt("mixed zoned-time payload is invalid");
      return ScalarValue::zoned_time(
          {static_cast<std::int64_t>(mixed_get_le(b, 1, 8)), static_cast<std::int32_t>(mixed_get_le(b, 9, 4))});
    case 0x09:
      if (n != 13) return mixed_corrupt("mixed local-datetime payload is invalid");
      return ScalarValue::local_date_time(
          {static_cast<std::int64_t>(mixed_get_le(b, 1, 8)), static_cast<std::uint32_t>(mixed_get_le(b, 9, 4))});
    case 0x0A: {
      if (n < 13) return mixed_corrupt("mixed zoned-datetime payload is invalid");
      const auto zone = b.subspan(13);
      if (!types::document::is_valid_utf8(zone.data(), zone.size())) {
        return mixed_corrupt("mixed zoned-datetime timezone is not UTF-8");
      }
      return ScalarValue::zoned_date_time({static_cast<std::int64_t>(mixed_get_le(b, 1, 8)),
                                           static_cast<std::uint32_t>(mixed_get_le(b, 9, 4)),
                                           types::SharedText::copy_of(zone)});
    }
    case 0x0B:
      if (n != 29) return mixed_corrupt("mixed duration payload is invalid");
      return ScalarValue::duration(
          {static_cast<std::int64_t>(mixed_get_le(b, 1, 8)), static_cast<std::int64_t>(mixed_get_le(b, 9, 8)),
           static_cast<std::int64_t>(mixed_get_le(b, 17, 8)), static_cast<std::int32_t>(mixed_get_le(b, 25, 4))});
    case 0x0C: {
      QV_CHECK(types::document::validate_canonical(rest, types::RootKind::List));
      return ScalarValue::list(types::DocumentList::from_trusted(types::SharedBytes::copy_of(rest)));
    }
    case 0x0D: {
      QV_CHECK(types::document::validate_canonical(rest, types::RootKind::Map));
      return ScalarValue::map(types::DocumentMap::from_trusted(types::SharedBytes::copy_of(rest)));
    }
    default: return mixed_corrupt("mixed property tag is invalid");
  }
}

types::Result<void> validate_property_value_shape(const ScalarValue& value) {
  if (value.kind() != ValueKind::List) return {};
  auto root = QV_TRY(types::document::decode(value.as_list().bytes().span(), types::RootKind::List));
  if (!root.is_list()) return types::fail(ErrorCode::CorruptStorage, "list document has a non-list root");
  std::optional<ValueKind> first;
  for (const types::DocumentItem& item : root.list()) {
    const char* rule = nullptr;
    if (!item.is_scalar()) {
      rule = "property lists must be flat homogeneous lists of scalar values";
    } else {
      const ValueKind k = item.scalar().kind();
      if (k == ValueKind::Null) {
        rule = "property lists cannot contain NULL";
      } else if (k == ValueKind::List || k == ValueKind::Map) {
        rule = "property lists cannot contain nested collections";
      } else if (first && *first != k) {
        rule = "property lists must contain values of one scalar type";
      } else if (!first) {
        first = k;
      }
    }
    if (rule != nullptr) return types::fail(ErrorCode::QueryType, "InvalidPropertyType: {}", rule);
  }
  return {};
}

}  // namespace qv::graph
