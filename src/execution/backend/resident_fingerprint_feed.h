#pragma once
// The byte stream the mutation requests' fingerprints share: integers least
// significant byte first, texts and lists length-prefixed, an absent catalog
// id as all ones, an obligation as id, kind (numbered from 1), scope and
// index, a scalar as its kind byte and payload. The material is gathered into
// blocks before it reaches the hasher: a request's rows are many small
// fields, and one call per field would cost more than the hashing itself.
// The digest is the same either way.

#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "execution/backend/resident_records.h"
#include "types/blake3_hash.h"
#include "types/blake3_le.h"
#include "types/value.h"

namespace qv::execution {

// The one byte form of an obligation in every family's fingerprints, over
// any sink with u8, u16 and u64: id, kind (numbered from 1, as stored),
// scope kind, and the scope's index or 0 for a scope without one, least
// significant byte first.
template <typename Out>
void write_resident_obligation(Out& out, const ResidentExecutionObligation& o) {
  out.u64(o.id);
  out.u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(o.kind) + 1));
  out.u8(static_cast<std::uint8_t>(o.scope.kind));
  out.u16(ResidentObligationScope::has_index(o.scope.kind) ? o.scope.index : std::uint16_t{0});
}

// The stream's fields over any sink `Out` with put(data, size) and
// u8(byte): the hasher feed below, and streams kept as bytes or hashed a
// chunk at a time elsewhere, all write the same bytes.
template <typename Out>
class ResidentFingerprintFields {
 public:
  template <std::unsigned_integral T>
  void le(T v) {
    std::uint8_t b[sizeof(T)];
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(b, &v, sizeof(T));
    } else {
      types::store_le(v, b);
    }
    sink().put(b, sizeof(T));
  }
  void u16(std::uint16_t v) { le(v); }
  void u32(std::uint32_t v) { le(v); }
  void u64(std::uint64_t v) { le(v); }
  void raw(const std::uint8_t* data, std::size_t size) { sink().put(data, size); }
  void text(std::string_view s) {
    u64(s.size());
    sink().put(s.data(), s.size());
  }
  void bytes(std::span<const std::uint8_t> s) {
    u64(s.size());
    sink().put(s.data(), s.size());
  }
  void texts(const std::vector<std::string>& list) {
    u64(list.size());
    for (const auto& s : list) text(s);
  }
  template <typename Id>
  void ids(const std::vector<std::optional<Id>>& list) {
    u64(list.size());
    for (const auto& id : list) u64(id ? id->value : ~std::uint64_t{0});
  }
  // Each slot widened to `Width`: the records differ in how wide they hash
  // a slot, and a sealed request's digest may not move.
  template <std::unsigned_integral Width>
  void slots(const std::vector<std::uint16_t>& list) {
    u64(list.size());
    for (std::uint16_t s : list) le(static_cast<Width>(s));
  }
  void obligation(const ResidentExecutionObligation& o) { write_resident_obligation(sink(), o); }
  void scalar(const types::ScalarValue& v) {
    using types::ValueKind;
    sink().u8(static_cast<std::uint8_t>(v.kind()));
    switch (v.kind()) {
      case ValueKind::Null: break;
      case ValueKind::Boolean: sink().u8(v.as_boolean() ? 1 : 0); break;
      case ValueKind::Integer: u64(static_cast<std::uint64_t>(v.as_integer())); break;
      case ValueKind::Float: u64(std::bit_cast<std::uint64_t>(v.as_float())); break;
      case ValueKind::String: bytes(v.as_string().span()); break;
      case ValueKind::Bytes: bytes(v.as_bytes().span()); break;
      case ValueKind::Date: u64(static_cast<std::uint64_t>(v.as_date())); break;
      case ValueKind::LocalTime: u64(static_cast<std::uint64_t>(v.as_local_time())); break;
      case ValueKind::ZonedTime: {
        const auto t = v.as_zoned_time();
        u64(static_cast<std::uint64_t>(t.nanos));
        u32(static_cast<std::uint32_t>(t.offset_seconds));
        break;
      }
      case ValueKind::LocalDateTime: {
        const auto t = v.as_local_date_time();
        u64(static_cast<std::uint64_t>(t.seconds));
        u32(t.nanos);
        break;
      }
      case ValueKind::ZonedDateTime: {
        const auto t = v.as_zoned_date_time();
        u64(static_cast<std::uint64_t>(t.seconds));
        u32(t.nanos);
        bytes(t.timezone.span());
        break;
      }
      case ValueKind::Duration: {
        const auto d = v.as_duration();
        u64(static_cast<std::uint64_t>(d.months));
        u64(static_cast<std::uint64_t>(d.days));
        u64(static_cast<std::uint64_t>(d.seconds));
        u32(static_cast<std::uint32_t>(d.nanos));
        break;
      }
      case ValueKind::List: bytes(v.as_list().bytes().span()); break;
      case ValueKind::Map: bytes(v.as_map().bytes().span()); break;
    }
  }

 private:
  Out& sink() { return static_cast<Out&>(*this); }
};

class ResidentFingerprintFeed : public ResidentFingerprintFields<ResidentFingerprintFeed> {
 public:
  explicit ResidentFingerprintFeed(types::Blake3 hasher) : h_(std::move(hasher)) {}

  // The hasher stages small pieces itself, in runs of whole chunks.
  void put(const void* data, std::size_t size) { h_.update(data, size); }
  void u8(std::uint8_t v) { h_.update_byte(v); }
  std::array<std::uint8_t, 32> digest() { return h_.digest(); }

 private:
  types::Blake3 h_;
};

}  // namespace qv::execution
