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

namespace {

// The portable layout of one array container holding one value: a cookie
// without run containers, one container, its key and cardinality − 1, its
// offset, the value's low half.
constexpr std::uint32_t kNoRunCookie = 12346;
constexpr std::uint32_t kSingleRowOffset = 16;

void put_u16(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::uint8_t* p, std::uint32_t v) noexcept {
  put_u16(p, v & 0xFFFF);
  put_u16(p + 2, v >> 16);
}
std::uint32_t get_u16(const std::uint8_t* p) noexcept { return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8); }
std::uint32_t get_u32(const std::uint8_t* p) noexcept { return get_u16(p) | (get_u16(p + 2) << 16); }

}  // namespace

std::array<std::uint8_t, kSingleRowBytes> single_row_bytes(std::uint32_t row) noexcept {
  std::array<std::uint8_t, kSingleRowBytes> out{};
  put_u32(out.data(), kNoRunCookie);
  put_u32(out.data() + 4, 1);
  put_u16(out.data() + 8, row >> 16);
  put_u16(out.data() + 10, 0);
  put_u32(out.data() + 12, kSingleRowOffset);
  put_u16(out.data() + 16, row & 0xFFFF);
  return out;
}

std::optional<std::uint32_t> single_row_of_bytes(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() != kSingleRowBytes) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  if (get_u32(p) != kNoRunCookie || get_u32(p + 4) != 1 || get_u16(p + 10) != 0 || get_u32(p + 12) != kSingleRowOffset)
    return std::nullopt;
  return (get_u16(p + 8) << 16) | get_u16(p + 16);
}

PostingRows::PostingRows(RowBitmap rows) {
  if (rows.isEmpty()) return;
  if (rows.cardinality() == 1 && rows.getSizeInBytes(true) == kSingleRowBytes) {
    // Kept in place only when written back it gives the same bytes.
    std::array<std::uint8_t, kSingleRowBytes> written{};
    rows.write(reinterpret_cast<char*>(written.data()), true);
    const std::uint32_t row = rows.minimum();
    if (written == single_row_bytes(row)) {
      *this = one(row);
      return;
    }
  }
  bits_ = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(new RowBitmap(std::move(rows))));
}

types::Result<void> write_posting_rows(cbor::Encoder& enc, const PostingRows& rows) {
  if (const auto row = rows.single()) {
    const auto bytes = single_row_bytes(*row);
    return enc.write_bytes(bytes);
  }
  if (const RowBitmap* b = rows.many()) return write_row_bitmap(enc, *b);
  return write_row_bitmap(enc, RowBitmap());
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

std::uint64_t posting_cardinality(const PostingRows* base, const RowChanges* changes) noexcept {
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
