#include "types/value_serialization.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "types/document.h"

namespace qv::types {

using cbor::DecodeResult;
using cbor::Header;
using cbor::Item;

namespace {

// Payload-map fields of the four struct variants, in declaration order.
constexpr std::array<std::string_view, 2> kZonedTimeFields{"nanos", "offset_seconds"};
constexpr std::array<std::string_view, 2> kLocalDateTimeFields{"seconds", "nanos"};
constexpr std::array<std::string_view, 3> kZonedDateTimeFields{"seconds", "nanos", "timezone"};
constexpr std::array<std::string_view, 4> kDurationFields{"months", "days", "seconds", "nanos"};

constexpr std::string_view kNullExpected = "unit variant ScalarValue::Null";
constexpr std::string_view kEnvelopeExpected = "adjacently tagged enum ScalarValue";
// Room reserved ahead of elements from a declared length.
constexpr std::size_t kReserveBytes = 1 << 20;

std::string_view struct_expected(ValueKind k) {
  switch (k) {
    case ValueKind::ZonedTime: return "struct variant ScalarValue::ZonedTime";
    case ValueKind::LocalDateTime: return "struct variant ScalarValue::LocalDateTime";
    case ValueKind::ZonedDateTime: return "struct variant ScalarValue::ZonedDateTime";
    default: return "struct variant ScalarValue::Duration";
  }
}

cbor::Names struct_fields(ValueKind k) {
  switch (k) {
    case ValueKind::ZonedTime: return kZonedTimeFields;
    case ValueKind::LocalDateTime: return kLocalDateTimeFields;
    case ValueKind::ZonedDateTime: return kZonedDateTimeFields;
    default: return kDurationFields;
  }
}

cbor::FieldMask all_fields(std::size_t n) { return (cbor::FieldMask{1} << n) - 1; }

// The struct payload as it is being read; `finish` builds the value.
struct StructPayload {
  std::int64_t a = 0, b = 0, c = 0;  // the 64-bit fields in declaration order
  std::int64_t small = 0;            // the 32-bit field
  std::string zone;

  ScalarValue finish(ValueKind k) {
    switch (k) {
      case ValueKind::ZonedTime: return ScalarValue::zoned_time({a, static_cast<std::int32_t>(small)});
      case ValueKind::LocalDateTime: return ScalarValue::local_date_time({a, static_cast<std::uint32_t>(small)});
      case ValueKind::ZonedDateTime:
        return ScalarValue::zoned_date_time({a, static_cast<std::uint32_t>(small), SharedText::copy_of(zone)});
      default: return ScalarValue::duration({a, b, c, static_cast<std::int32_t>(small)});
    }
  }
};

// Turns validated document bytes into the value; a rejected document becomes
// the decoding failure "<Code>: <message>".
DecodeResult<ScalarValue> document_value(ValueKind k, const std::vector<std::uint8_t>& bytes) {
  RootKind root = k == ValueKind::List ? RootKind::List : RootKind::Map;
  auto valid = document::validate_canonical(bytes, root);
  if (!valid) return cbor::fail_decode(cbor::DecodeError(valid.error()));
  SharedBytes shared = SharedBytes::copy_of(bytes.data(), bytes.size());
  if (k == ValueKind::List) return ScalarValue::list(DocumentList::from_trusted(std::move(shared)));
  return ScalarValue::map(DocumentMap::from_trusted(std::move(shared)));
}

// ------------------------------------------------------------ buffered reader

DecodeResult<std::vector<std::uint8_t>> byte_array_from_item(const Item& item, std::string_view expected) {
  if (!item.is(Item::Kind::Array)) return cbor::fail_decode(cbor::invalid_type(item.unexpected(), expected));
  Item::Elements elems = item.elements();
  if (auto packed = elems.packed()) return std::vector<std::uint8_t>(packed->begin(), packed->end());
  std::vector<std::uint8_t> out(elems.size());
  for (std::size_t i = 0; i < elems.size(); ++i) {
    const Item& e = elems[i];
    if (e.is(Item::Kind::Integer) && !e.negative() && e.raw() <= 0xFF) [[likely]] {
      out[i] = static_cast<std::uint8_t>(e.raw());
    } else {
      out[i] = QV_TRY(cbor::item_u8(e));  // fails with the reader's message
    }
  }
  return out;
}

DecodeResult<ScalarValue> struct_from_item(ValueKind k, const Item& item) {
  StructPayload p;
  cbor::Names names = struct_fields(k);
  auto seen = QV_TRY(cbor::item_fields(
      item, names, struct_expected(k),
      [&](std::size_t f, const Item& v) -> DecodeResult<void> {
        std::string_view name = names[f];
        if (name == "timezone") {
          if (!v.is(Item::Kind::Text)) return cbor::fail_decode(cbor::invalid_type(v.unexpected(), "a string"));
          p.zone = std::string(v.str());
        } else if (name == "offset_seconds" || (name == "nanos" && k == ValueKind::Duration)) {
          p.small = QV_TRY(cbor::item_i32(v));
        } else if (name == "nanos" && k != ValueKind::ZonedTime) {
          p.small = QV_TRY(cbor::item_u32(v));
        } else {
          std::int64_t x = QV_TRY(cbor::item_i64(v));
          (f == 0 ? p.a : f == 1 ? p.b : p.c) = x;
        }
        return {};
      },
      /*index_keys=*/true));
  QV_CHECK(cbor::require_fields(seen, names, all_fields(names.size())));
  return p.finish(k);
}

DecodeResult<ScalarValue> payload_from_item(ValueKind k, const Item& item) {
  switch (k) {
    case ValueKind::Null:
      if (item.is(Item::Kind::Null) || item.is(Item::Kind::Undefined)) return ScalarValue();
      return cbor::fail_decode(cbor::invalid_type(item.unexpected(), kNullExpected));
    case ValueKind::Boolean: return ScalarValue::boolean(QV_TRY(cbor::item_bool(item)));
    case ValueKind::Integer: return ScalarValue::integer(QV_TRY(cbor::item_i64(item)));
    case ValueKind::Date: return ScalarValue::date(QV_TRY(cbor::item_i64(item)));
    case ValueKind::LocalTime: return ScalarValue::local_time(QV_TRY(cbor::item_i64(item)));
    case ValueKind::Float: return ScalarValue::float_(QV_TRY(cbor::item_f64(item)));
    case ValueKind::String: return ScalarValue::string(QV_TRY(cbor::item_text(item)));
    case ValueKind::Bytes: {
      auto bytes = QV_TRY(byte_array_from_item(item, "a sequence"));
      return ScalarValue::bytes(SharedBytes::copy_of(bytes.data(), bytes.size()));
    }
    case ValueKind::List:
    case ValueKind::Map: return document_value(k, QV_TRY(canonical_document_bytes_from_item(item)));
    default: return struct_from_item(k, item);
  }
}

// ------------------------------------------------------------ stream reader

DecodeResult<ScalarValue> read_struct_payload(cbor::Decoder& d, ValueKind k) {
  // A tag in front of a payload map is refused, unlike elsewhere on this path.
  Header h = QV_TRY(d.pull());
  if (h.kind != Header::Kind::Map) return cbor::fail_decode(cbor::invalid_type(h.unexpected(), struct_expected(k)));
  d.push_back(h);
  StructPayload p;
  cbor::Names names = struct_fields(k);
  auto seen = QV_TRY(cbor::read_fields(d, names, [&](std::size_t f) -> DecodeResult<void> {
    std::string_view name = names[f];
    if (name == "timezone") {
      p.zone = std::string(QV_TRY(d.read_text()));
    } else if (name == "offset_seconds" || (name == "nanos" && k == ValueKind::Duration)) {
      p.small = QV_TRY(d.read_i32());
    } else if (name == "nanos" && k != ValueKind::ZonedTime) {
      p.small = QV_TRY(d.read_u32());
    } else {
      std::int64_t x = QV_TRY(d.read_i64());
      (f == 0 ? p.a : f == 1 ? p.b : p.c) = x;
    }
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, names, all_fields(names.size())));
  return p.finish(k);
}

DecodeResult<ScalarValue> read_payload(cbor::Decoder& d, ValueKind k) {
  switch (k) {
    case ValueKind::Null: {
      Header h = QV_TRY(d.pull_untagged());
      if (h.kind == Header::Kind::Simple && (h.arg == cbor::kNull || h.arg == cbor::kUndefined)) return ScalarValue();
      return cbor::fail_decode(cbor::invalid_type(h.unexpected(), kNullExpected));
    }
    case ValueKind::Boolean: return ScalarValue::boolean(QV_TRY(d.read_bool()));
    case ValueKind::Integer: return ScalarValue::integer(QV_TRY(d.read_i64()));
    case ValueKind::Date: return ScalarValue::date(QV_TRY(d.read_i64()));
    case ValueKind::LocalTime: return ScalarValue::local_time(QV_TRY(d.read_i64()));
    case ValueKind::Float: return ScalarValue::float_(QV_TRY(d.read_f64()));
    case ValueKind::String: return ScalarValue::string(QV_TRY(d.read_text()));
    case ValueKind::Bytes: {
      auto bytes = QV_TRY(cbor::read_byte_array(d));
      return ScalarValue::bytes(SharedBytes::copy_of(bytes.data(), bytes.size()));
    }
    case ValueKind::List:
    case ValueKind::Map: return document_value(k, QV_TRY(read_canonical_document_bytes(d)));
    default: return read_struct_payload(d, k);
  }
}

// ------------------------------------------------------------ writer

Result<void> write_struct_payload(cbor::Encoder& enc, const ScalarValue& v) {
  switch (v.kind()) {
    case ValueKind::ZonedTime: {
      ZonedTime t = v.as_zoned_time();
      QV_CHECK(enc.write_map_head(2));
      QV_CHECK(enc.write_field("nanos", t.nanos));
      return enc.write_field("offset_seconds", t.offset_seconds);
    }
    case ValueKind::LocalDateTime: {
      LocalDateTime t = v.as_local_date_time();
      QV_CHECK(enc.write_map_head(2));
      QV_CHECK(enc.write_field("seconds", t.seconds));
      return enc.write_field("nanos", t.nanos);
    }
    case ValueKind::ZonedDateTime: {
      QV_CHECK(enc.write_map_head(3));
      ZonedDateTime t = v.as_zoned_date_time();
      QV_CHECK(enc.write_field("seconds", t.seconds));
      QV_CHECK(enc.write_field("nanos", t.nanos));
      return enc.write_field("timezone", t.timezone.view());
    }
    default: {
      Duration t = v.as_duration();
      QV_CHECK(enc.write_map_head(4));
      QV_CHECK(enc.write_field("months", t.months));
      QV_CHECK(enc.write_field("days", t.days));
      QV_CHECK(enc.write_field("seconds", t.seconds));
      return enc.write_field("nanos", t.nanos);
    }
  }
}

// The bytes every value of a kind starts with: the map head, "type", the
// kind's name and, but for null, "value". Written as one piece: a log record
// holds a value per property of every row, and seven small writes a value
// were most of its encoding.
struct KindPrefix {
  std::array<std::uint8_t, 32> bytes{};
  std::size_t size = 0;
};

std::array<KindPrefix, kValueKindCount> make_kind_prefixes() {
  std::array<KindPrefix, kValueKindCount> out{};
  const auto text = [](KindPrefix& p, std::string_view s) {
    // Every name here is shorter than 24 bytes, so its head is one byte.
    p.bytes[p.size++] = static_cast<std::uint8_t>(0x60 | s.size());
    for (char c : s) p.bytes[p.size++] = static_cast<std::uint8_t>(c);
  };
  const auto names = value_kind_names();
  for (std::size_t i = 0; i < out.size(); ++i) {
    KindPrefix& p = out[i];
    const bool null = static_cast<ValueKind>(i) == ValueKind::Null;
    p.bytes[p.size++] = null ? 0xA1 : 0xA2;
    text(p, "type");
    text(p, names[i]);
    if (!null) text(p, "value");
  }
  return out;
}

// Inlined: its callers write a value per property of every row.
[[gnu::always_inline]] inline const KindPrefix& kind_prefix(ValueKind k) {
  static const std::array<KindPrefix, kValueKindCount> prefixes = make_kind_prefixes();
  return prefixes[static_cast<std::size_t>(k)];
}

}  // namespace

// ------------------------------------------------------------ property values

Result<void> serialize(cbor::Encoder& enc, const ScalarValue& v) {
  ValueKind k = v.kind();
  // Readers refuse text that is not UTF-8, so such a value would make its log
  // record or snapshot unreadable: refuse it before writing a byte.
  if ((k == ValueKind::String && !document::is_valid_utf8(v.as_string().view())) ||
      (k == ValueKind::ZonedDateTime && !document::is_valid_utf8(v.zone_name().view())))
    return fail(ErrorCode::InvalidData, "{} value text is not valid UTF-8", value_kind_name(k));
  const KindPrefix& prefix = kind_prefix(k);
  QV_CHECK(enc.write_raw(prefix.bytes.data(), prefix.size));
  if (k == ValueKind::Null) return {};
  switch (k) {
    case ValueKind::Boolean: return enc.write_bool(v.as_boolean());
    case ValueKind::Integer: return enc.write_int(v.as_integer());
    case ValueKind::Date: return enc.write_int(v.as_date());
    case ValueKind::LocalTime: return enc.write_int(v.as_local_time());
    case ValueKind::Float: return enc.write_float(v.as_float());
    case ValueKind::String: return enc.write_text(v.as_string().view());
    case ValueKind::Bytes: return enc.write_byte_array(v.as_bytes().span());
    case ValueKind::List: return enc.write_byte_array(v.as_list().bytes().span());
    case ValueKind::Map: return enc.write_byte_array(v.as_map().bytes().span());
    default: return write_struct_payload(enc, v);
  }
}

Result<void> serialize(std::vector<std::uint8_t>& out, const ScalarValue& value) {
  cbor::Encoder enc(out);
  return serialize(enc, value);
}

Result<void> ScalarValue::encode(cbor::Encoder& enc) const { return serialize(enc, *this); }

DecodeResult<ScalarValue> deserialize_value(cbor::Decoder& d) {
  Header h = QV_TRY(d.pull_untagged());
  if (h.kind != Header::Kind::Map) return cbor::fail_decode(cbor::invalid_type(h.unexpected(), "map"));
  auto seq = QV_TRY(d.begin_container(h));
  std::optional<ValueKind> kind;
  std::optional<Item> kept;  // a "value" that came before its "type"
  bool have_value = false;
  ScalarValue result;
  while (QV_TRY(d.next(seq))) {
    std::string_view key = QV_TRY(d.read_str_or_bytes());
    if (key == "type") {
      if (kind) return cbor::fail_decode(cbor::duplicate_field("type"));
      std::string_view name = QV_TRY(d.read_text());
      kind = static_cast<ValueKind>(QV_TRY(cbor::variant_index(name, value_kind_names())));
      if (kept) result = QV_TRY(payload_from_item(*kind, *kept));
    } else if (key == "value") {
      if (have_value) return cbor::fail_decode(cbor::duplicate_field("value"));
      have_value = true;
      if (kind) {
        result = QV_TRY(read_payload(d, *kind));
      } else {
        kept = QV_TRY(d.read_item());
      }
    } else {
      QV_CHECK(d.skip());
    }
  }
  if (!kind) return cbor::fail_decode(cbor::missing_field("type"));
  if (!have_value && *kind != ValueKind::Null) return cbor::fail_decode(cbor::missing_field("value"));
  return result;
}

DecodeResult<ScalarValue> deserialize_value(const Item& item) {
  if (item.is(Item::Kind::Array)) {
    Item::Elements elems = item.elements();
    if (elems.size() < 2) return cbor::fail_decode(cbor::invalid_length(elems.size(), kEnvelopeExpected));
    if (elems.size() > 2) return cbor::fail_decode(cbor::invalid_length(elems.size(), "2 elements in sequence"));
    auto kind = static_cast<ValueKind>(QV_TRY(cbor::item_variant_identifier(elems[0], value_kind_names(), true)));
    return payload_from_item(kind, elems[1]);
  }
  if (!item.is(Item::Kind::Map)) return cbor::fail_decode(cbor::invalid_type(item.unexpected(), kEnvelopeExpected));
  std::optional<ValueKind> kind;
  const Item* kept = nullptr;
  bool have_value = false;
  ScalarValue result;
  for (std::size_t i = 0; i < item.map_size(); ++i) {
    const Item& k = item.key(i);
    if (!k.is(Item::Kind::Text) && !k.is(Item::Kind::Bytes))
      return cbor::fail_decode(cbor::invalid_type(k.unexpected(), "field identifier"));
    const Item& v = item.value(i);
    if (k.str() == "type") {
      if (kind) return cbor::fail_decode(cbor::duplicate_field("type"));
      if (!v.is(Item::Kind::Text)) return cbor::fail_decode(cbor::invalid_type(v.unexpected(), "variant identifier"));
      kind = static_cast<ValueKind>(QV_TRY(cbor::variant_index(v.str(), value_kind_names())));
      if (kept) result = QV_TRY(payload_from_item(*kind, *kept));
    } else if (k.str() == "value") {
      if (have_value) return cbor::fail_decode(cbor::duplicate_field("value"));
      have_value = true;
      if (kind) {
        result = QV_TRY(payload_from_item(*kind, v));
      } else {
        kept = &v;
      }
    }
  }
  if (!kind) return cbor::fail_decode(cbor::missing_field("type"));
  if (!have_value && *kind != ValueKind::Null) return cbor::fail_decode(cbor::missing_field("value"));
  return result;
}

DecodeResult<std::vector<std::uint8_t>> read_canonical_document_bytes(cbor::Decoder& d) {
  return cbor::read_byte_array(d);
}

DecodeResult<std::vector<std::uint8_t>> canonical_document_bytes_from_item(const Item& item) {
  return byte_array_from_item(item, "canonical document bytes");
}

// ------------------------------------------------------------ property lists

namespace {

// Texts up to this long are written with their pair in one piece.
constexpr std::size_t kFusedText = 64;
// Room for the longest fused pair: its head and id (10), a kind prefix (32),
// the zoned date-time's map of three fields (61) and its zone's text.
constexpr std::size_t kFusedBytes = 10 + 32 + 61 + kFusedText;

// Whether a short text is all ASCII, which is valid UTF-8: most texts are,
// and this costs less than the validator's call. A word at a time, and a
// tail in two overlapping loads.
[[gnu::always_inline]] inline bool ascii_text(std::string_view t) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  const std::size_t n = t.size();
  std::uint64_t bits = 0;
  if (n >= 8) {
    std::uint64_t w;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&w, p + i, 8);
      bits |= w;
    }
    std::memcpy(&w, p + n - 8, 8);
    bits |= w;
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    bits = a | b;
  } else {
    for (std::size_t i = 0; i < n; ++i) bits |= p[i];
  }
  return (bits & 0x8080808080808080ull) == 0;
}

// After `n` bytes of `out`, the value of a pair as serialize() writes it,
// for the kinds whose whole form is a few heads and at most one short text;
// the new length, or 0 for a value that takes serialize() (lists, maps,
// bytes, longer texts, and text that is not UTF-8, which serialize()
// refuses).
// Flattened, so that each head is encoded in place: most of them have a
// constant argument, and a call each cost more than the head.
[[gnu::flatten]] std::size_t fuse_value(std::uint8_t* out, std::size_t n, const ScalarValue& v) {
  const ValueKind k = v.kind();
  std::string_view text;
  switch (k) {
    case ValueKind::String: text = v.as_string().view(); break;
    case ValueKind::ZonedDateTime: text = v.zone_name().view(); break;
    case ValueKind::Bytes:
    case ValueKind::List:
    case ValueKind::Map: return 0;
    default: break;
  }
  // Only a kind with a text has one to check.
  if (text.size() > kFusedText || (!ascii_text(text) && !document::is_valid_utf8(text))) return 0;
  const KindPrefix& prefix = kind_prefix(k);
  // The whole array (a fixed-size copy, no call); the bytes past the prefix
  // are written over next.
  std::memcpy(out + n, prefix.bytes.data(), prefix.bytes.size());
  n += prefix.size;
  // Inlined, so that the struct kinds' fixed field names are copied as
  // constants rather than through a call each.
  const auto head = [&](cbor::Major major, std::uint64_t arg) __attribute__((always_inline)) {
    n += cbor::Encoder::encode_head(out + n, major, arg);
  };
  const auto integer = [&](std::int64_t i) __attribute__((always_inline)) {
    if (i >= 0) {
      head(cbor::Major::Unsigned, static_cast<std::uint64_t>(i));
    } else {
      head(cbor::Major::Negative, ~static_cast<std::uint64_t>(i));
    }
  };
  const auto put_text = [&](std::string_view t) __attribute__((always_inline)) {
    head(cbor::Major::Text, t.size());
    if (!t.empty()) std::memcpy(out + n, t.data(), t.size());
    n += t.size();
  };
  switch (k) {
    case ValueKind::Null: break;
    case ValueKind::Boolean:
      out[n++] = static_cast<std::uint8_t>(0xE0 | (v.as_boolean() ? cbor::kTrue : cbor::kFalse));
      break;
    case ValueKind::Integer: integer(v.as_integer()); break;
    case ValueKind::Date: integer(v.as_date()); break;
    case ValueKind::LocalTime: integer(v.as_local_time()); break;
    case ValueKind::Float: n += cbor::Encoder::encode_float(out + n, v.as_float()); break;
    case ValueKind::String: put_text(text); break;
    // The struct kinds as write_struct_payload writes them.
    case ValueKind::ZonedTime: {
      const ZonedTime t = v.as_zoned_time();
      head(cbor::Major::Map, 2);
      put_text("nanos");
      integer(t.nanos);
      put_text("offset_seconds");
      integer(t.offset_seconds);
      break;
    }
    case ValueKind::LocalDateTime: {
      const LocalDateTime t = v.as_local_date_time();
      head(cbor::Major::Map, 2);
      put_text("seconds");
      integer(t.seconds);
      put_text("nanos");
      head(cbor::Major::Unsigned, t.nanos);
      break;
    }
    case ValueKind::ZonedDateTime: {
      const ZonedDateTime t = v.as_zoned_date_time();
      head(cbor::Major::Map, 3);
      put_text("seconds");
      integer(t.seconds);
      put_text("nanos");
      head(cbor::Major::Unsigned, t.nanos);
      put_text("timezone");
      put_text(text);
      break;
    }
    default: {
      const Duration t = v.as_duration();
      head(cbor::Major::Map, 4);
      put_text("months");
      integer(t.months);
      put_text("days");
      integer(t.days);
      put_text("seconds");
      integer(t.seconds);
      put_text("nanos");
      integer(t.nanos);
      break;
    }
  }
  return n;
}

}  // namespace

Result<void> serialize_property_list(cbor::Encoder& enc, std::span<const std::pair<PropertyId, ScalarValue>> list) {
  // The array's head and its pairs (each its head, the id and most values)
  // gather in one buffer, written when the next pair may not fit or takes
  // serialize(): a record of created nodes is mostly these lists.
  std::uint8_t buf[4 * kFusedBytes];
  std::size_t n = cbor::Encoder::encode_head(buf, cbor::Major::Array, list.size());
  for (const auto& [id, value] : list) {
    if (sizeof(buf) - n < kFusedBytes) {
      QV_CHECK(enc.write_raw(buf, n));
      n = 0;
    }
    buf[n] = 0x82;
    const std::size_t head = n + 1 + cbor::Encoder::encode_head(buf + n + 1, cbor::Major::Unsigned, id.value);
    if (const std::size_t fused = fuse_value(buf, head, value)) {
      n = fused;
      continue;
    }
    QV_CHECK(enc.write_raw(buf, head));
    n = 0;
    QV_CHECK(serialize(enc, value));
  }
  if (n > 0) QV_CHECK(enc.write_raw(buf, n));
  return {};
}

DecodeResult<PropertyList> deserialize_property_list(const Item& item) {
  Item::Elements elems = QV_TRY(cbor::item_array(item, "a sequence"));
  PropertyList out;
  out.reserve(std::min(elems.size(), kReserveBytes / sizeof(PropertyList::value_type)));
  for (const Item& e : elems) {
    Item::Elements pair = QV_TRY(cbor::item_tuple(e, 2, "a tuple of size 2"));
    PropertyId id(QV_TRY(cbor::item_u64(pair[0])));
    out.emplace_back(id, QV_TRY(deserialize_value(pair[1])));
  }
  return out;
}

// ------------------------------------------------------------ identifiers

namespace {

constexpr std::array<std::string_view, 2> kBookmarkFields{"term", "index"};
constexpr std::string_view kBookmarkTuple = "struct Bookmark with 2 elements";

DecodeResult<ProjectId> project_id_from_bytes(std::string_view bytes) {
  auto id = ProjectId::from_bytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!id) return cbor::fail_decode(cbor::custom(id.error().message()));
  return *id;
}

// A unit enumeration from buffered content: a name, its number, or a map of
// one entry keyed by the name (whose value must be null).
DecodeResult<std::size_t> unit_enum_from_item(const Item& item, cbor::Names names) {
  cbor::ItemVariant v = QV_TRY(cbor::item_enum(item, names));
  if (v.payload != nullptr) QV_CHECK(cbor::item_null(*v.payload));
  return v.index;
}

DecodeResult<std::size_t> unit_enum_from_stream(cbor::Decoder& d, cbor::Names names) {
  return cbor::variant_index(QV_TRY(d.read_str_or_bytes()), names);
}

// The elements of an array that must hold exactly n, read one by one on the
// stream path (definite or indefinite length).
template <typename F>
DecodeResult<void> read_tuple(cbor::Decoder& d, std::size_t n, std::string_view expected, F&& element) {
  auto seq = QV_TRY(d.begin_array());
  for (std::size_t i = 0; i < n; ++i) {
    if (!QV_TRY(d.next(seq))) return cbor::fail_decode(cbor::invalid_length(i, expected));
    QV_CHECK(element(i));
  }
  // A longer array: count what follows for the message.
  std::size_t count = n;
  while (QV_TRY(d.next(seq))) {
    QV_CHECK(d.skip());
    ++count;
  }
  if (count != n) return cbor::fail_decode(cbor::invalid_length(count, expected));
  return {};
}

template <typename T, typename F>
DecodeResult<std::vector<T>> read_sequence(cbor::Decoder& d, F&& element) {
  auto seq = QV_TRY(d.begin_array());
  std::vector<T> out;
  if (auto n = seq.size())
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*n, kReserveBytes / sizeof(T))));
  while (QV_TRY(d.next(seq))) out.push_back(QV_TRY(element()));
  return out;
}

template <typename T, typename F>
DecodeResult<std::vector<T>> sequence_from_item(const Item& item, F&& element) {
  Item::Elements elems = QV_TRY(cbor::item_array(item, "a sequence"));
  std::vector<T> out;
  out.reserve(elems.size());
  for (const Item& e : elems) out.push_back(QV_TRY(element(e)));
  return out;
}

DecodeResult<std::pair<StreamId, std::uint64_t>> read_stream_offset(cbor::Decoder& d) {
  std::pair<StreamId, std::uint64_t> out;
  QV_CHECK(read_tuple(d, 2, "a tuple of size 2", [&](std::size_t i) -> DecodeResult<void> {
    std::uint64_t v = QV_TRY(d.read_u64());
    if (i == 0) {
      out.first = StreamId(v);
    } else {
      out.second = v;
    }
    return {};
  }));
  return out;
}

DecodeResult<std::pair<StreamId, std::uint64_t>> stream_offset_from_item(const Item& item) {
  Item::Elements t = QV_TRY(cbor::item_tuple(item, 2, "a tuple of size 2"));
  return std::pair<StreamId, std::uint64_t>(StreamId(QV_TRY(cbor::item_u64(t[0]))), QV_TRY(cbor::item_u64(t[1])));
}

DecodeResult<RelationshipNames> sorted_names(RelationshipNames names) {
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < names.size(); ++i) {
    if (names[i].first == names[i - 1].first)
      return cbor::fail_decode(cbor::custom(fmt::format("duplicate relationship type id {}", names[i].first.value)));
  }
  return names;
}

}  // namespace

Result<void> serialize(cbor::Encoder& enc, const ProjectId& id) { return id.encode(enc); }

DecodeResult<ProjectId> read_project_id(cbor::Decoder& d) { return project_id_from_bytes(QV_TRY(d.read_bytes())); }

DecodeResult<ProjectId> project_id_from_item(const Item& item) {
  if (!item.is(Item::Kind::Bytes)) return cbor::fail_decode(cbor::invalid_type(item.unexpected(), "bytes"));
  return project_id_from_bytes(item.str());
}

Result<void> serialize(cbor::Encoder& enc, const Bookmark& b) { return b.encode(enc); }

DecodeResult<Bookmark> read_bookmark(cbor::Decoder& d) {
  Header h = QV_TRY(d.pull_untagged());
  Bookmark b;
  if (h.kind == Header::Kind::Array) {
    d.push_back(h);
    QV_CHECK(read_tuple(d, 2, kBookmarkTuple, [&](std::size_t i) -> DecodeResult<void> {
      (i == 0 ? b.term : b.index) = QV_TRY(d.read_u64());
      return {};
    }));
    return b;
  }
  if (h.kind != Header::Kind::Map) return cbor::fail_decode(cbor::invalid_type(h.unexpected(), "struct Bookmark"));
  d.push_back(h);
  auto seen = QV_TRY(cbor::read_fields(d, kBookmarkFields, [&](std::size_t f) -> DecodeResult<void> {
    (f == 0 ? b.term : b.index) = QV_TRY(d.read_u64());
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kBookmarkFields, 0b11));
  return b;
}

DecodeResult<Bookmark> bookmark_from_item(const Item& item) {
  Bookmark b;
  if (item.is(Item::Kind::Array)) {
    Item::Elements t = QV_TRY(cbor::item_tuple(item, 2, kBookmarkTuple));
    b.term = QV_TRY(cbor::item_u64(t[0]));
    b.index = QV_TRY(cbor::item_u64(t[1]));
    return b;
  }
  auto seen = QV_TRY(cbor::item_fields(item, kBookmarkFields, "struct Bookmark",
                                       [&](std::size_t f, const Item& v) -> DecodeResult<void> {
                                         (f == 0 ? b.term : b.index) = QV_TRY(cbor::item_u64(v));
                                         return {};
                                       }));
  QV_CHECK(cbor::require_fields(seen, kBookmarkFields, 0b11));
  return b;
}

Result<void> serialize(cbor::Encoder& enc, Layer layer) { return enc.write_text(layer_name(layer)); }
DecodeResult<Layer> read_layer(cbor::Decoder& d) {
  return static_cast<Layer>(QV_TRY(unit_enum_from_stream(d, layer_names())));
}
DecodeResult<Layer> layer_from_item(const Item& item) {
  return static_cast<Layer>(QV_TRY(unit_enum_from_item(item, layer_names())));
}

Result<void> serialize(cbor::Encoder& enc, EntityKind kind) { return enc.write_text(entity_kind_name(kind)); }
DecodeResult<EntityKind> read_entity_kind(cbor::Decoder& d) {
  return static_cast<EntityKind>(QV_TRY(unit_enum_from_stream(d, entity_kind_names())));
}
DecodeResult<EntityKind> entity_kind_from_item(const Item& item) {
  return static_cast<EntityKind>(QV_TRY(unit_enum_from_item(item, entity_kind_names())));
}

// ------------------------------------------------------------ composite forms

Result<void> serialize_project_key(cbor::Encoder& enc, const ProjectId& project, std::string_view name) {
  QV_CHECK(enc.write_array_head(2));
  QV_CHECK(project.encode(enc));
  return enc.write_text(name);
}

DecodeResult<std::pair<ProjectId, std::string>> read_project_key(cbor::Decoder& d) {
  std::pair<ProjectId, std::string> out;
  QV_CHECK(read_tuple(d, 2, "a tuple of size 2", [&](std::size_t i) -> DecodeResult<void> {
    if (i == 0) {
      out.first = QV_TRY(read_project_id(d));
    } else {
      out.second = std::string(QV_TRY(d.read_text()));
    }
    return {};
  }));
  return out;
}

DecodeResult<std::pair<ProjectId, std::string>> project_key_from_item(const Item& item) {
  Item::Elements t = QV_TRY(cbor::item_tuple(item, 2, "a tuple of size 2"));
  ProjectId id = QV_TRY(project_id_from_item(t[0]));
  return std::pair<ProjectId, std::string>(id, std::string(QV_TRY(cbor::item_text(t[1]))));
}

Result<void> serialize(cbor::Encoder& enc, const DeclarationKey& key) {
  QV_CHECK(enc.write_array_head(3));
  QV_CHECK(enc.write_uint(key.kind));
  QV_CHECK(enc.write_uint(key.id));
  return enc.write_uint(key.property.value);
}

DecodeResult<DeclarationKey> read_declaration_key(cbor::Decoder& d) {
  DeclarationKey k;
  QV_CHECK(read_tuple(d, 3, "a tuple of size 3", [&](std::size_t i) -> DecodeResult<void> {
    if (i == 0) {
      k.kind = QV_TRY(d.read_u8());
    } else if (i == 1) {
      k.id = QV_TRY(d.read_u64());
    } else {
      k.property = PropertyId(QV_TRY(d.read_u64()));
    }
    return {};
  }));
  return k;
}

DecodeResult<DeclarationKey> declaration_key_from_item(const Item& item) {
  Item::Elements t = QV_TRY(cbor::item_tuple(item, 3, "a tuple of size 3"));
  DeclarationKey k;
  k.kind = QV_TRY(cbor::item_u8(t[0]));
  k.id = QV_TRY(cbor::item_u64(t[1]));
  k.property = PropertyId(QV_TRY(cbor::item_u64(t[2])));
  return k;
}

Result<void> serialize(cbor::Encoder& enc, std::span<const std::pair<StreamId, std::uint64_t>> offsets) {
  QV_CHECK(enc.write_array_head(offsets.size()));
  for (const auto& [stream, offset] : offsets) {
    QV_CHECK(enc.write_array_head(2));
    QV_CHECK(enc.write_uint(stream.value));
    QV_CHECK(enc.write_uint(offset));
  }
  return {};
}

Result<void> serialize(cbor::Encoder& enc, std::span<const StreamOffsets> batches) {
  QV_CHECK(enc.write_array_head(batches.size()));
  for (const auto& batch : batches)
    QV_CHECK(serialize(enc, std::span<const std::pair<StreamId, std::uint64_t>>(batch)));
  return {};
}

DecodeResult<StreamOffsets> read_stream_offsets(cbor::Decoder& d) {
  return read_sequence<std::pair<StreamId, std::uint64_t>>(d, [&] { return read_stream_offset(d); });
}

DecodeResult<StreamOffsets> stream_offsets_from_item(const Item& item) {
  return sequence_from_item<std::pair<StreamId, std::uint64_t>>(item, stream_offset_from_item);
}

DecodeResult<std::vector<StreamOffsets>> read_stream_offset_batches(cbor::Decoder& d) {
  return read_sequence<StreamOffsets>(d, [&] { return read_stream_offsets(d); });
}

DecodeResult<std::vector<StreamOffsets>> stream_offset_batches_from_item(const Item& item) {
  return sequence_from_item<StreamOffsets>(item, stream_offsets_from_item);
}

Result<void> serialize(cbor::Encoder& enc, std::span<const LabelId> labels) {
  QV_CHECK(enc.write_array_head(labels.size()));
  for (LabelId l : labels) QV_CHECK(enc.write_uint(l.value));
  return {};
}

DecodeResult<std::vector<LabelId>> read_labels(cbor::Decoder& d) {
  return read_sequence<LabelId>(d, [&] { return read_id<LabelId>(d); });
}

DecodeResult<std::vector<LabelId>> labels_from_item(const Item& item) {
  return sequence_from_item<LabelId>(item, id_from_item<LabelId>);
}

Result<void> serialize_relationship_names(cbor::Encoder& enc, const RelationshipNames& names) {
  std::vector<const std::pair<RelationshipTypeId, std::string>*> order;
  order.reserve(names.size());
  for (const auto& n : names) order.push_back(&n);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
  QV_CHECK(enc.write_map_head(order.size()));
  for (const auto* n : order) {
    QV_CHECK(enc.write_uint(n->first.value));
    QV_CHECK(enc.write_text(n->second));
  }
  return {};
}

DecodeResult<RelationshipNames> read_relationship_names(cbor::Decoder& d) {
  auto seq = QV_TRY(d.begin_map());
  RelationshipNames out;
  while (QV_TRY(d.next(seq))) {
    RelationshipTypeId id(QV_TRY(d.read_u64()));
    out.emplace_back(id, std::string(QV_TRY(d.read_text())));
  }
  return sorted_names(std::move(out));
}

DecodeResult<RelationshipNames> relationship_names_from_item(const Item& item) {
  if (!item.is(Item::Kind::Map)) return cbor::fail_decode(cbor::invalid_type(item.unexpected(), "a map"));
  RelationshipNames out;
  out.reserve(item.map_size());
  for (std::size_t i = 0; i < item.map_size(); ++i) {
    RelationshipTypeId id(QV_TRY(cbor::item_u64(item.key(i))));
    out.emplace_back(id, std::string(QV_TRY(cbor::item_text(item.value(i)))));
  }
  return sorted_names(std::move(out));
}

}  // namespace qv::types
