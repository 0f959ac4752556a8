#include "graph/index/posting.h"

#include "graph/index/posting_bytes.h"

#include <roaring/roaring.h>

namespace qv::graph {

std::vector<std::uint8_t> row_bitmap_bytes(const RowBitmap& rows) {
  std::vector<std::uint8_t> out(rows.getSizeInBytes(true));
  if (!out.empty()) rows.write(reinterpret_cast<char*>(out.data()), true);
  return out;
}

cbor::DecodeError row_bitmap_error() {
  return cbor::custom("row bitmap is not a valid portable roaring serialisation");
}

cbor::DecodeResult<RowBitmap> row_bitmap_from_bytes(std::span<const std::uint8_t> bytes) {
  auto bad = [] { return cbor::fail_decode(row_bitmap_error()); };
  const char* p = reinterpret_cast<const char*>(bytes.data());
  const std::size_t need = roaring_bitmap_portable_deserialize_size(p, bytes.size());
  if (need == 0 || need != bytes.size()) return bad();
  roaring_bitmap_t* r = roaring_bitmap_portable_deserialize_safe(p, bytes.size());
  if (r == nullptr) return bad();
  RowBitmap rows(r);
  // The library trusts container contents: check that values ascend strictly
  // and that the stated cardinalities hold.
  std::uint64_t n = 0;
  std::int64_t prev = -1;
  for (std::uint32_t v : rows) {
    if (static_cast<std::int64_t>(v) <= prev) return bad();
    prev = v;
    ++n;
  }
  if (n != rows.cardinality()) return bad();
  return rows;
}

cbor::DecodeResult<void> append_row_bitmap_bytes(cbor::Decoder& d, std::vector<std::uint8_t>& out) {
  const cbor::Header h = QV_TRY(d.pull_untagged());
  if (h.kind == cbor::Header::Kind::Bytes && !h.indefinite) {
    const std::string_view body = QV_TRY(d.read_string_body(h));
    out.insert(out.end(), body.begin(), body.end());
    return {};
  }
  if (h.kind == cbor::Header::Kind::Array) {
    d.push_back(h);
    const std::vector<std::uint8_t> bytes = QV_TRY(cbor::read_byte_array(d));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
  }
  return cbor::fail_decode(cbor::invalid_type(h.unexpected(), "row bitmap bytes"));
}

types::Result<void> write_row_bitmap(cbor::Encoder& enc, const RowBitmap& rows) {
  return enc.write_bytes(row_bitmap_bytes(rows));
}

cbor::DecodeResult<RowBitmap> read_row_bitmap(cbor::Decoder& d) {
  std::vector<std::uint8_t> bytes;
  QV_CHECK(append_row_bitmap_bytes(d, bytes));
  return row_bitmap_from_bytes(bytes);
}

u128 text_term_bucket(std::string_view term) noexcept {
  types::Blake3 h;
  static constexpr char kTag[13] = "text-posting";  // the terminating zero is hashed
  h.update(kTag, sizeof kTag);
  h.update(term.data(), term.size());
  std::uint8_t out[16];
  h.finalize(out);
  return digest_bucket(out);
}

void apply_changes(RowBitmap& rows, const RowChanges* changes) {
  if (changes == nullptr) return;
  for (auto it = changes->iter(); const auto* e = it.next();) {
    if (e->key > 0xFFFFFFFFu) continue;
    const auto row = static_cast<std::uint32_t>(e->key);
    if (e->value) {
      rows.add(row);
    } else {
      rows.remove(row);
    }
  }
}

std::uint64_t posting_cardinality(const RowBitmap* base, const RowChanges* changes) noexcept {
  std::uint64_t n = base != nullptr ? base->cardinality() : 0;
  if (changes == nullptr) return n;
  for (auto it = changes->iter(); const auto* e = it.next();) {
    if (e->key > 0xFFFFFFFFu) continue;
    const bool in_base = base != nullptr && base->contains(static_cast<std::uint32_t>(e->key));
    if (e->value) {
      if (!in_base && n != UINT64_MAX) ++n;
    } else if (in_base && n > 0) {
      --n;
    }
  }
  return n;
}

types::Result<void> write_row_changes(cbor::Encoder& enc, const RowChanges& changes) {
  QV_CHECK(enc.write_map_head(changes.len()));
  for (auto it = changes.iter(); const auto* e = it.next();) {
    QV_CHECK(enc.write_u128(e->key));
    QV_CHECK(enc.write_bool(e->value));
  }
  return {};
}

cbor::DecodeResult<RowChanges> read_row_changes(cbor::Decoder& d) {
  const cbor::Header h = QV_TRY(d.pull_untagged());
  if (h.kind != cbor::Header::Kind::Map) return cbor::fail_decode(cbor::invalid_type(h.unexpected(), "map"));
  cbor::Decoder::Seq seq = QV_TRY(d.begin_container(h));
  RowChanges m;
  while (QV_TRY(d.next(seq))) {
    const MapKey key = QV_TRY(d.read_u128());
    const bool flag = QV_TRY(d.read_bool());
    if (m.insert(key, flag).has_value())
      return cbor::fail_decode(cbor::custom("persistent map contains a duplicate key"));
  }
  return m;
}

}  // namespace qv::graph
