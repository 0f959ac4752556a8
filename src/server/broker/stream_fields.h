#pragma once
// Direct readers shared by the broker's stream codecs (snapshots, retained
// replies): record keys and record maps read straight from a decoder.

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "types/cbor.h"

namespace qv::server::broker::stream_fields {

namespace cbor = types::cbor;

// A record key or variant name: a definite text or byte string of at most
// 4096 bytes (the decoder's name buffer), tags in front skipped; anything
// else is an invalid type "str or bytes".
inline cbor::DecodeResult<std::string_view> read_name(cbor::Decoder& d) {
  cbor::Header h = QV_TRY(d.pull());
  while (h.kind == cbor::Header::Kind::Tag) h = QV_TRY(d.pull());
  if ((h.kind != cbor::Header::Kind::Text && h.kind != cbor::Header::Kind::Bytes) || h.indefinite ||
      h.arg > cbor::kScratchBytes) {
    return cbor::fail_decode(cbor::invalid_type(h.unexpected(), "str or bytes"));
  }
  return d.read_string_body(h);
}

inline std::size_t index_of(std::string_view name, cbor::Names names) noexcept {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return SIZE_MAX;
}

// A record map (tags skipped; definite or indefinite). `on_field(f)` reads
// field f's value; an unknown key is skipped with its value, or refused
// with the record's names. A field given twice is refused before its value
// is read. Returns the fields that came.
template <typename F>
cbor::DecodeResult<cbor::FieldMask> read_record_map(cbor::Decoder& d, cbor::Names names, bool refuse_unknown,
                                                    F&& on_field) {
  const cbor::Header h = QV_TRY(d.pull_untagged());
  if (h.kind != cbor::Header::Kind::Map) return cbor::fail_decode(cbor::invalid_type(h.unexpected(), "map"));
  cbor::Decoder::Seq seq = QV_TRY(d.begin_container(h));
  cbor::FieldMask seen = 0;
  std::size_t expected = 0;  // writers put the fields in order: try the next one first
  while (QV_TRY(d.next(seq))) {
    const std::string_view key = QV_TRY(read_name(d));
    const std::size_t f = expected < names.size() && names[expected] == key ? expected : index_of(key, names);
    if (f == SIZE_MAX) {
      if (refuse_unknown) return cbor::fail_decode(cbor::unknown_field(key, names));
      QV_CHECK(d.skip());
      continue;
    }
    expected = f + 1;
    if (seen & (cbor::FieldMask{1} << f)) return cbor::fail_decode(cbor::duplicate_field(names[f]));
    seen |= cbor::FieldMask{1} << f;
    QV_CHECK(on_field(f));
  }
  return seen;
}

// "missing field `x`" for the first of `required` (declaration order) not seen.
inline cbor::DecodeResult<void> require(cbor::FieldMask seen, cbor::Names names, cbor::FieldMask required) {
  return cbor::require_fields(seen, names, required);
}
inline cbor::DecodeResult<void> require_all(cbor::FieldMask seen, cbor::Names names) {
  return cbor::require_fields(seen, names, (cbor::FieldMask{1} << names.size()) - 1);
}

// A 32-byte digest: an array of exactly 32 integers 0 to 255 (a byte string
// of 32 bytes is taken too).
inline cbor::DecodeResult<std::array<std::uint8_t, 32>> read_digest(cbor::Decoder& d) {
  std::array<std::uint8_t, 32> out{};
  const cbor::Header h = QV_TRY(d.pull_untagged());
  if (h.kind == cbor::Header::Kind::Bytes) {
    const std::string_view b = QV_TRY(d.read_string_body(h));
    if (b.size() != 32) return cbor::fail_decode(cbor::invalid_length(b.size(), "an array of length 32"));
    std::copy(b.begin(), b.end(), out.begin());
    return out;
  }
  if (h.kind != cbor::Header::Kind::Array)
    return cbor::fail_decode(cbor::invalid_type(h.unexpected(), "an array of length 32"));
  cbor::Decoder::Seq seq = QV_TRY(d.begin_container(h));
  std::size_t n = 0;
  while (QV_TRY(d.next(seq))) {
    if (n == 32) return cbor::fail_decode(cbor::invalid_length(33, "an array of length 32"));
    out[n++] = QV_TRY(d.read_u8());
  }
  if (n != 32) return cbor::fail_decode(cbor::invalid_length(n, "an array of length 32"));
  return out;
}

}  // namespace qv::server::broker::stream_fields
