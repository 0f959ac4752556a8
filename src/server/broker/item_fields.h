#pragma once
// Readers of buffered CBOR items shared by the broker's buffered codecs (the
// logged commands, the fields of ingress metadata): the value kinds and one
// record scheme. A record comes from a map by name (text, byte-string or
// field-number keys; unknown and repeated keys refused; required fields
// checked in declaration order after the last entry) or from an array by
// position. The first fault ends the reading with one decode error.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "server/broker/records.h"
#include "types/cbor.h"
#include "types/ids.h"

namespace qv::server::broker::item_fields {

using types::cbor::DecodeResult;
using types::cbor::fail_decode;
using types::cbor::Item;
using types::cbor::Unexpected;
namespace cbor = types::cbor;

inline DecodeResult<types::Uuid> read_uuid(const Item& it) {
  if (it.is(Item::Kind::Bytes)) {
    auto u = types::Uuid::from_bytes(it.byte_span());
    if (!u) return fail_decode(cbor::custom("UUID parsing failed: " + u.error()));
    return *u;
  }
  if (it.is(Item::Kind::Text)) {
    auto u = types::Uuid::parse(it.str());
    if (!u) return fail_decode(cbor::custom("UUID parsing failed: " + u.error()));
    return *u;
  }
  return fail_decode(cbor::invalid_type(it.unexpected(), "a formatted UUID string"));
}

inline DecodeResult<types::ProjectId> read_project(const Item& it) {
  const types::Uuid u = QV_TRY(read_uuid(it));
  return types::ProjectId{u};
}

inline DecodeResult<std::string> read_text(const Item& it) { return std::string(QV_TRY(cbor::item_text(it))); }

// Any integer in [min, max]; out of range (negative for an unsigned field
// included) is an invalid value naming the integer and the width.
inline DecodeResult<std::int64_t> read_signed(const Item& it, std::int64_t min, std::int64_t max,
                                              std::string_view type) {
  if (!it.is(Item::Kind::Integer)) return fail_decode(cbor::invalid_type(it.unexpected(), type));
  const cbor::u128 raw = it.raw();
  if (raw > static_cast<cbor::u128>(INT64_MAX)) return fail_decode(cbor::invalid_value(it.unexpected(), type));
  const std::int64_t v = it.negative() ? -1 - static_cast<std::int64_t>(raw) : static_cast<std::int64_t>(raw);
  if (v < min || v > max) return fail_decode(cbor::invalid_value(it.unexpected(), type));
  return v;
}
inline DecodeResult<std::uint64_t> read_unsigned(const Item& it, std::uint64_t max, std::string_view type) {
  if (!it.is(Item::Kind::Integer)) return fail_decode(cbor::invalid_type(it.unexpected(), type));
  if (it.negative() || it.raw() > max) return fail_decode(cbor::invalid_value(it.unexpected(), type));
  return static_cast<std::uint64_t>(it.raw());
}
inline DecodeResult<std::uint64_t> read_u64(const Item& it) { return read_unsigned(it, UINT64_MAX, "u64"); }
inline DecodeResult<std::uint32_t> read_u32(const Item& it) {
  return static_cast<std::uint32_t>(QV_TRY(read_unsigned(it, UINT32_MAX, "u32")));
}
inline DecodeResult<std::uint16_t> read_u16(const Item& it) {
  return static_cast<std::uint16_t>(QV_TRY(read_unsigned(it, UINT16_MAX, "u16")));
}
inline DecodeResult<std::int64_t> read_i64(const Item& it) { return read_signed(it, INT64_MIN, INT64_MAX, "i64"); }
inline DecodeResult<std::int32_t> read_i32(const Item& it) {
  return static_cast<std::int32_t>(QV_TRY(read_signed(it, INT32_MIN, INT32_MAX, "i32")));
}
inline DecodeResult<bool> read_bool(const Item& it) { return cbor::item_bool(it); }

inline bool is_absent(const Item& it) { return it.is(Item::Kind::Null) || it.is(Item::Kind::Undefined); }

// Bytes: an array of integers 0 to 255 only; the log never holds byte strings.
inline DecodeResult<Bytes> read_bytes(const Item& it) {
  if (!it.is(Item::Kind::Array)) return fail_decode(cbor::invalid_type(it.unexpected(), "a sequence"));
  const Item::Elements elems = it.elements();
  if (auto packed = elems.packed()) return Bytes(packed->begin(), packed->end());
  Bytes out;
  out.reserve(elems.size());
  for (const Item& e : elems) out.push_back(static_cast<std::uint8_t>(QV_TRY(read_unsigned(e, 255, "u8"))));
  return out;
}

inline DecodeResult<ByteMap> read_byte_map(const Item& it) {
  if (!it.is(Item::Kind::Map)) return fail_decode(cbor::invalid_type(it.unexpected(), "a map"));
  ByteMap out;
  for (std::size_t i = 0; i < it.map_size(); ++i) {
    std::string key = QV_TRY(read_text(it.key(i)));
    // A repeated key keeps its later value.
    out.insert_or_assign(std::move(key), QV_TRY(read_bytes(it.value(i))));
  }
  return out;
}

inline DecodeResult<std::vector<Bytes>> read_byte_list(const Item& it) {
  if (!it.is(Item::Kind::Array)) return fail_decode(cbor::invalid_type(it.unexpected(), "a sequence"));
  std::vector<Bytes> out;
  out.reserve(it.elements().size());
  for (const Item& e : it.elements()) out.push_back(QV_TRY(read_bytes(e)));
  return out;
}

template <typename T, typename F>
inline DecodeResult<std::optional<T>> read_optional(const Item& it, F&& read) {
  if (is_absent(it)) return std::optional<T>();
  return std::optional<T>(QV_TRY(read(it)));
}

// ---------------------------------------------------------------------------
// Records by name or by position

// A view of a record's content: the entries of a map (less the kind entry of
// a command) or the elements of an array from `first` on.
struct Content {
  const Item* item;
  std::size_t skip = SIZE_MAX;  // map: the entry set aside (the kind)
  std::size_t first = 0;        // array: the first element of the record
};

template <typename Rec>
struct Field {
  std::string_view name;
  DecodeResult<void> (*read)(Rec&, const Item&);
};

template <typename Rec, std::size_t N>
struct RecordSpec {
  std::string_view shape;        // what a wrong item was expected to be
  std::string_view short_array;  // expected text of a too-short array
  std::array<Field<Rec>, N> fields;
  cbor::FieldMask may_be_left_out = 0;  // map form: absent, or the default
  bool last_may_be_left_off = false;    // array form: the last field may be missing

  std::array<std::string_view, N> names() const {
    std::array<std::string_view, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = fields[i].name;
    return out;
  }
};

template <typename Rec, std::size_t N>
inline DecodeResult<std::size_t> field_of_key(const Item& k, const RecordSpec<Rec, N>& spec) {
  if (k.is(Item::Kind::Text) || k.is(Item::Kind::Bytes)) {
    const std::string_view s = k.str();
    for (std::size_t f = 0; f < N; ++f) {
      if (spec.fields[f].name == s) return f;
    }
    const auto names = spec.names();
    return fail_decode(cbor::unknown_field(s, names));
  }
  if (k.is(Item::Kind::Integer) && !k.negative()) {
    if (k.raw() < N) return static_cast<std::size_t>(k.raw());
    return fail_decode(cbor::invalid_value(k.unexpected(), fmt::format("field index 0 <= i < {}", N)));
  }
  return fail_decode(cbor::invalid_type(k.unexpected(), "field identifier"));
}

template <typename Rec, std::size_t N>
inline DecodeResult<Rec> read_record(const Content& c, const RecordSpec<Rec, N>& spec) {
  static_assert(N <= 64);
  const Item& it = *c.item;
  Rec rec{};
  if (it.is(Item::Kind::Map)) {
    cbor::FieldMask seen = 0;
    for (std::size_t i = 0; i < it.map_size(); ++i) {
      if (i == c.skip) continue;
      const std::size_t f = QV_TRY(field_of_key(it.key(i), spec));
      // Refused before the value is looked at, also when the values agree.
      if (seen & (cbor::FieldMask{1} << f)) return fail_decode(cbor::duplicate_field(spec.fields[f].name));
      seen |= cbor::FieldMask{1} << f;
      QV_CHECK(spec.fields[f].read(rec, it.value(i)));
    }
    for (std::size_t f = 0; f < N; ++f) {
      const cbor::FieldMask bit = cbor::FieldMask{1} << f;
      if (!(seen & bit) && !(spec.may_be_left_out & bit)) {
        return fail_decode(cbor::missing_field(spec.fields[f].name));
      }
    }
    return rec;
  }
  if (it.is(Item::Kind::Array)) {
    const Item::Elements elems = it.elements();
    const std::size_t n = elems.size() - c.first;
    for (std::size_t f = 0; f < N; ++f) {
      if (f >= n) {
        if (f == N - 1 && spec.last_may_be_left_off) break;
        return fail_decode(cbor::invalid_length(n, spec.short_array));
      }
      QV_CHECK(spec.fields[f].read(rec, elems[c.first + f]));
    }
    if (n > N) return fail_decode(cbor::invalid_length(n, fmt::format("{} elements in sequence", N)));
    return rec;
  }
  return fail_decode(cbor::invalid_type(it.unexpected(), spec.shape));
}

// Field readers: `F(Rec, field, reader)` reads one member.
#define QV_FIELD(Rec, member, reader)                           \
  Field<Rec> {                                                  \
    #member, [](Rec& r, const Item& it) -> DecodeResult<void> { \
      r.member = QV_TRY(reader(it));                            \
      return {};                                                \
    }                                                           \
  }

}  // namespace qv::server::broker::item_fields
