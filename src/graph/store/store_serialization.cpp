#include "graph/store/store_serialization.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <optional>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "graph/persistent/paged_vec_builder.h"
#include "graph/persistent/shared_allocation.h"
#include "graph/persistent/shared_flat.h"
#include "graph/store/store_internal.h"
#include "types/parallel.h"
#include "types/value_serialization.h"

namespace qv::graph {

namespace cbor = types::cbor;
using cbor::DecodeResult;
using cbor::Decoder;
using cbor::Encoder;
using cbor::Header;
using types::Result;

namespace {

// The argument of the unsigned head at p, whose info is below 28 and whose
// bytes are all there; the head's length.
[[gnu::always_inline]] inline std::size_t uint_head_at(const std::uint8_t* p, std::uint64_t& v) {
  const std::uint8_t info = p[0];
  if (info < 24) {
    v = info;
    return 1;
  }
  switch (info) {
    case 24: v = p[1]; return 2;
    case 25: v = (std::uint64_t{p[1]} << 8) | p[2]; return 3;
    case 26: {
      std::uint32_t x;
      std::memcpy(&x, p + 1, 4);
      v = __builtin_bswap32(x);
      return 5;
    }
    default: {
      std::uint64_t x;
      std::memcpy(&x, p + 1, 8);
      v = __builtin_bswap64(x);
      return 9;
    }
  }
}

// An array of unsigned integers up to `max`, or a byte string read as one
// element per byte; each element goes to `push`. `announce` hears the
// length the input gives, where it gives one, before the first element.
template <typename F, typename L>
DecodeResult<void> read_uint_column(Decoder& d, std::uint64_t max, std::string_view type, F&& push, L&& announce) {
  const Header h = QV_TRY(d.pull_untagged());
  if (h.kind == Header::Kind::Bytes) {
    std::string_view bytes = QV_TRY(d.read_string_body(h));
    announce(bytes.size());
    for (char c : bytes) push(static_cast<std::uint8_t>(c));
    return {};
  }
  if (h.kind != Header::Kind::Array) return cbor::fail_decode(cbor::invalid_type(h.unexpected(), "a sequence"));
  Decoder::Seq seq = QV_TRY(d.begin_container(h));
  if (!seq.indefinite) {
    announce(seq.remaining);
    // Runs of plain unsigned heads up to `max` (what read_unsigned takes
    // without a call) are read in place; anything else, one element at a
    // time, goes to read_unsigned with its errors. Ten million elements in
    // each of the long columns at ten million relationships.
    while (seq.remaining > 0) {
      const std::span<const std::uint8_t> w = d.window(9);
      const std::uint8_t* p = w.data();
      const std::uint8_t* const end = p + w.size();
      std::uint64_t taken = 0;
      while (taken < seq.remaining && end - p >= 9 && *p < 0x1C) {
        std::uint64_t v;
        const std::size_t n = uint_head_at(p, v);
        if (v > max) break;
        push(v);
        p += n;
        ++taken;
      }
      d.advance(static_cast<std::size_t>(p - w.data()));
      seq.remaining -= taken;
      if (taken == 0) {
        if (!QV_TRY(d.next(seq))) return {};
        push(QV_TRY(d.read_unsigned(max, type)));
      }
    }
  }
  while (QV_TRY(d.next(seq))) push(QV_TRY(d.read_unsigned(max, type)));
  return {};
}

template <typename F>
DecodeResult<void> read_uint_column(Decoder& d, std::uint64_t max, std::string_view type, F&& push) {
  return read_uint_column(d, max, type, std::forward<F>(push), [](std::uint64_t) {});
}

// A column of at least this many elements is read into one block that its
// pages view, so that a capture of the store (GraphStore::snapshot) shares
// the block instead of copying it; a write to the store copies the page it
// changes, so the block never changes.
constexpr std::uint64_t kOneBlockFrom = std::uint64_t{1} << 16;
// Rows are 32-bit: a longer announced length is damage, read as before.
constexpr std::uint64_t kOneBlockMost = std::uint64_t{1} << 32;

// A block for n elements, or null where n is not worth one or the memory is
// not there (a damaged length; the paged builder then reads what follows).
template <typename T>
types::Rc<HostAllocation> one_block_for(std::uint64_t n) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (n < kOneBlockFrom || n > kOneBlockMost) return {};
  try {
    return HostAllocation::create(n * sizeof(T));
  } catch (const std::bad_alloc&) {
    return {};
  }
}

// The n elements filled into `block` as a paged vector over it.
template <typename T>
DecodeResult<PagedVec<T>> over_block(const types::Rc<HostAllocation>& block, std::uint64_t n) {
  PlainResult<SharedFlat<T>> view = SharedFlat<T>::new_(block, 0, n);
  if (!view) return cbor::fail_decode(cbor::custom(std::string(view.error().message)));
  PlainResult<PagedVec<T>> column = PagedVec<T>::from_shared(std::move(*view));
  if (!column) return cbor::fail_decode(cbor::custom(std::string(column.error().message)));
  return std::move(*column);
}

// A long integer column of the stored graph into a new paged vector.
template <typename T>
DecodeResult<PagedVec<T>> read_paged_uint_column(Decoder& d, std::uint64_t max, std::string_view type) {
  PagedVecBuilder<T> column;
  types::Rc<HostAllocation> block;
  T* out = nullptr;
  std::uint64_t room = 0;
  std::uint64_t filled = 0;
  QV_CHECK(read_uint_column(
      d, max, type,
      [&](std::uint64_t v) {
        if (out == nullptr) return column.push(T(v));
        // Past the announced length only a miscounting reader gets here;
        // the count is checked below.
        if (filled < room) std::construct_at(out + filled, T(v));
        ++filled;
      },
      [&](std::uint64_t n) {
        block = one_block_for<T>(n);
        if (!block) return column.expect(n);
        out = reinterpret_cast<T*>(block->data());
        room = n;
      }));
  if (out == nullptr) return std::move(column).finish();
  if (filled != room)
    return cbor::fail_decode(
        cbor::custom(fmt::format("a {} column announced {} elements and holds {}", type, room, filled)));
  return over_block<T>(block, room);
}

DecodeResult<std::vector<std::uint32_t>> read_u32_array(Decoder& d) {
  std::vector<std::uint32_t> out;
  QV_CHECK(
      read_uint_column(d, UINT32_MAX, "u32", [&](std::uint64_t v) { out.push_back(static_cast<std::uint32_t>(v)); }));
  return out;
}

// Heads and short texts gathered in a block and handed to the encoder a block
// at a time: the bytes of one encoder call per item, without the call. The
// long columns (ten million entries each at a million nodes) go through it.
class ItemBlock {
 public:
  explicit ItemBlock(Encoder& enc) noexcept : enc_(enc) {}
  ItemBlock(const ItemBlock&) = delete;
  ItemBlock& operator=(const ItemBlock&) = delete;

  // Room for `n` more bytes (at most kRecordBytes).
  Result<void> room(std::size_t n) {
    if (used_ + n <= sizeof buf_) [[likely]]
      return {};
    return flush();
  }
  void head(cbor::Major major, std::uint64_t arg) noexcept { used_ += Encoder::encode_head(buf_ + used_, major, arg); }
  void uint(std::uint64_t v) noexcept { head(cbor::Major::Unsigned, v); }
  // As Encoder::write_u128: an integer below 2^64, else tag 2 over the
  // big-endian bytes without leading zeros.
  void u128(cbor::u128 v) noexcept {
    if (v <= UINT64_MAX) return uint(static_cast<std::uint64_t>(v));
    std::size_t n = 0;
    for (cbor::u128 x = v; x != 0; x >>= 8) ++n;
    head(cbor::Major::Tag, cbor::kTagBigPos);
    head(cbor::Major::Bytes, n);
    for (std::size_t i = 0; i < n; ++i) buf_[used_++] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
  }
  // Bytes as they are, at most kRecordBytes.
  void raw(const std::uint8_t* data, std::size_t n) noexcept {
    std::memcpy(buf_ + used_, data, n);
    used_ += n;
  }
  // A text of fewer than 24 bytes.
  void short_text(std::string_view t) noexcept {
    head(cbor::Major::Text, t.size());
    std::memcpy(buf_ + used_, t.data(), t.size());
    used_ += t.size();
  }
  Result<void> flush() {
    if (used_ == 0) return {};
    QV_CHECK(enc_.write_raw(buf_, used_));
    used_ = 0;
    return {};
  }

  // The longest record any writer here adds between two `room` calls.
  static constexpr std::size_t kRecordBytes = 64;

 private:
  Encoder& enc_;
  std::size_t used_ = 0;
  std::uint8_t buf_[8192];
};

template <typename T>
Result<void> write_u64_column(Encoder& enc, const PagedVec<T>& column) {
  QV_CHECK(enc.write_array_head(column.len()));
  ItemBlock block(enc);
  for (const T& v : column) {
    QV_CHECK(block.room(9));
    if constexpr (std::is_integral_v<T>) {
      block.uint(v);
    } else {
      block.uint(v.value);
    }
  }
  return block.flush();
}

Result<void> write_layer_column(Encoder& enc, const PagedVec<Layer>& column) {
  QV_CHECK(enc.write_array_head(column.len()));
  for (Layer l : column) QV_CHECK(types::serialize(enc, l));
  return {};
}

DecodeResult<PagedVec<Layer>> read_layer_column(Decoder& d) {
  PagedVecBuilder<Layer> out;
  Decoder::Seq seq = QV_TRY(d.begin_array());
  if (const auto n = seq.size()) out.expect(*n);
  // types::read_layer's reading, with the last name's layer kept: a column
  // of ten million rows names one or two layers.
  const std::span<const std::string_view> names = types::layer_names();
  std::string_view last;
  Layer last_layer = Layer::OBSERVED;
  const auto read_one = [&]() -> DecodeResult<void> {
    const std::string_view name = QV_TRY(d.read_str_or_bytes());
    if (last.data() == nullptr || name != last) {
      const std::size_t v = QV_TRY(cbor::variant_index(name, names));
      last = names[v];
      last_layer = static_cast<Layer>(v);
    }
    out.push(last_layer);
    return {};
  };
  if (!seq.indefinite) {
    // Runs of the last name spelled as the writer spells it (a short text)
    // are taken in place, bytes compared with that spelling; anything else,
    // one element at a time, goes to the reader above.
    std::uint8_t spelled[32];
    while (seq.remaining > 0) {
      std::uint64_t taken = 0;
      if (last.data() != nullptr && last.size() < 24) {
        const std::size_t len = last.size() + 1;
        spelled[0] = static_cast<std::uint8_t>(0x60 + last.size());
        std::memcpy(spelled + 1, last.data(), last.size());
        const std::span<const std::uint8_t> w = d.window(len);
        const std::uint8_t* p = w.data();
        const std::uint8_t* const end = p + w.size();
        while (taken < seq.remaining && static_cast<std::size_t>(end - p) >= len && std::memcmp(p, spelled, len) == 0) {
          out.push(last_layer);
          p += len;
          ++taken;
        }
        d.advance(static_cast<std::size_t>(p - w.data()));
        seq.remaining -= taken;
      }
      if (taken == 0) {
        if (!QV_TRY(d.next(seq))) return std::move(out).finish();
        QV_CHECK(read_one());
      }
    }
  }
  while (QV_TRY(d.next(seq))) QV_CHECK(read_one());
  return std::move(out).finish();
}

Result<void> write_u32_flat(Encoder& enc, std::string_view key, std::span<const std::uint32_t> column) {
  QV_CHECK(enc.write_text(key));
  QV_CHECK(enc.write_array_head(column.size()));
  ItemBlock block(enc);
  for (std::uint32_t v : column) {
    QV_CHECK(block.room(5));
    block.uint(v);
  }
  return block.flush();
}

Result<void> write_csr(Encoder& enc, std::string_view key, const Csr& csr) {
  QV_CHECK(enc.write_text(key));
  QV_CHECK(enc.write_map_head(3));
  QV_CHECK(write_u32_flat(enc, "offsets", csr.offsets()));
  QV_CHECK(write_u32_flat(enc, "neighbors", csr.neighbors()));
  return write_u32_flat(enc, "edges", csr.edges());
}

constexpr std::string_view kCsrFields[] = {"offsets", "neighbors", "edges"};
constexpr std::string_view kAdjacencyFields[] = {"outgoing", "incoming", "deltas"};
constexpr std::string_view kDeltaCases[] = {"Insert", "Delete"};
constexpr std::string_view kDeltaFields[] = {"source", "target", "edge"};

DecodeResult<Csr> read_csr(Decoder& d) {
  std::vector<std::uint32_t> cols[3];
  const cbor::FieldMask seen = QV_TRY(cbor::read_fields(d, kCsrFields, [&](std::size_t f) -> DecodeResult<void> {
    cols[f] = QV_TRY(read_u32_array(d));
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kCsrFields, 0b111));
  return Csr::from_columns(std::move(cols[0]), std::move(cols[1]), std::move(cols[2]));
}

// An unsigned integer head of at most 32 bits at `p`; its length, 0 for anything else.
[[gnu::always_inline]] inline std::size_t u32_at(const std::uint8_t* p, std::uint32_t& v) {
  const std::uint8_t b = p[0];
  if (b < 24) {
    v = b;
    return 1;
  }
  switch (b) {
    case 24: v = p[1]; return 2;
    case 25: v = (std::uint32_t{p[1]} << 8) | p[2]; return 3;
    case 26:
      v = (std::uint32_t{p[1]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 8) | p[4];
      return 5;
    default: return 0;
  }
}

// The writer's own form of a delta, {"Insert"|"Delete": {"source", "target",
// "edge"}}, read in place: ten million of them at a million nodes. The
// longest such record is kDeltaLongest bytes and the shortest kDeltaShortest.
constexpr std::size_t kDeltaLongest = 2 + 6 + 8 + 5 + 7 + 5 + 5 + 5;
constexpr std::size_t kDeltaShortest = 2 + 6 + 8 + 1 + 7 + 1 + 5 + 1;

// The record at `p`, which has at least kDeltaLongest bytes readable: its
// length, 0 (nothing read) for any other form, which the general reader takes.
[[gnu::always_inline]] inline std::size_t delta_in_place_at(const std::uint8_t* p, AdjacencyDelta& out) {
  static constexpr std::uint8_t kHead[] = {0xA1, 0x66};
  static constexpr std::uint8_t kBody[] = {0xA3, 0x66, 's', 'o', 'u', 'r', 'c', 'e'};
  static constexpr std::uint8_t kTarget[] = {0x66, 't', 'a', 'r', 'g', 'e', 't'};
  static constexpr std::uint8_t kEdge[] = {0x64, 'e', 'd', 'g', 'e'};
  static_assert(kDeltaLongest == 2 + 6 + sizeof kBody + 5 + sizeof kTarget + 5 + sizeof kEdge + 5);
  const std::uint8_t* const begin = p;
  if (std::memcmp(p, kHead, 2) != 0) return 0;
  bool insert;
  if (std::memcmp(p + 2, "Insert", 6) == 0) {
    insert = true;
  } else if (std::memcmp(p + 2, "Delete", 6) == 0) {
    insert = false;
  } else {
    return 0;
  }
  p += 8;
  if (std::memcmp(p, kBody, sizeof kBody) != 0) return 0;
  p += sizeof kBody;
  std::uint32_t f[3];
  std::size_t n = u32_at(p, f[0]);
  if (n == 0 || std::memcmp(p + n, kTarget, sizeof kTarget) != 0) return 0;
  p += n + sizeof kTarget;
  n = u32_at(p, f[1]);
  if (n == 0 || std::memcmp(p + n, kEdge, sizeof kEdge) != 0) return 0;
  p += n + sizeof kEdge;
  n = u32_at(p, f[2]);
  if (n == 0) return 0;
  p += n;
  out = insert ? AdjacencyDelta::insert(f[0], f[1], f[2]) : AdjacencyDelta::remove(f[0], f[1], f[2]);
  return static_cast<std::size_t>(p - begin);
}

bool read_delta_in_place(Decoder& d, AdjacencyDelta& out) {
  const std::span<const std::uint8_t> w = d.window(kDeltaLongest);
  if (w.size() < kDeltaLongest) return false;
  const std::size_t n = delta_in_place_at(w.data(), out);
  if (n == 0) return false;
  d.advance(n);
  return true;
}

DecodeResult<AdjacencyDelta> read_delta(Decoder& d) {
  if (AdjacencyDelta in_place; read_delta_in_place(d, in_place)) return in_place;
  const Header h = QV_TRY(d.pull_untagged());
  if (h.kind != Header::Kind::Map || h.indefinite || h.arg != 1) {
    return cbor::fail_decode(cbor::invalid_type(h.unexpected(), "enum"));
  }
  Decoder::Seq seq = QV_TRY(d.begin_container(h));
  QV_CHECK(d.next(seq));
  const std::size_t which = QV_TRY(cbor::variant_index(QV_TRY(d.read_str_or_bytes()), kDeltaCases));
  // Only an error names the variant: no text is built per delta.
  auto expected = [which] {
    return fmt::format("struct variant AdjacencyDelta::{}", which == 0 ? "Insert" : "Delete");
  };
  std::uint32_t fields[3] = {0, 0, 0};
  const Header body = QV_TRY(d.pull());
  if (body.kind == Header::Kind::Map) {
    d.push_back(body);
    const cbor::FieldMask seen = QV_TRY(cbor::read_fields(d, kDeltaFields, [&](std::size_t f) -> DecodeResult<void> {
      fields[f] = QV_TRY(d.read_u32());
      return {};
    }));
    QV_CHECK(cbor::require_fields(seen, kDeltaFields, 0b111));
  } else if (body.kind == Header::Kind::Array) {
    Decoder::Seq items = QV_TRY(d.begin_container(body));
    std::size_t n = 0;
    while (QV_TRY(d.next(items))) {
      if (n == 3) return cbor::fail_decode(cbor::invalid_length(n + 1, "3 elements in sequence"));
      fields[n++] = QV_TRY(d.read_u32());
    }
    if (n < 3) return cbor::fail_decode(cbor::invalid_length(n, expected() + " with 3 elements"));
  } else {
    return cbor::fail_decode(cbor::invalid_type(body.unexpected(), expected()));
  }
  if (QV_TRY(d.next(seq))) types::panic("one-entry map reported a second entry");
  return which == 0 ? AdjacencyDelta::insert(fields[0], fields[1], fields[2])
                    : AdjacencyDelta::remove(fields[0], fields[1], fields[2]);
}

constexpr std::string_view kCatalogFields[] = {"labels",      "properties",     "relationship_types",
                                               "label_names", "property_names", "relationship_names",
                                               "next_label",  "next_property",  "next_relationship_type"};

template <typename Pairs>
Result<void> write_names(Encoder& enc, std::string_view by_name_key, const Pairs& pairs) {
  std::vector<std::pair<std::string_view, std::uint64_t>> by_name;
  by_name.reserve(pairs.size());
  for (const auto& [id, name] : pairs) by_name.emplace_back(name, store_detail::id_value(id));
  std::stable_sort(by_name.begin(), by_name.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  QV_CHECK(enc.write_text(by_name_key));
  QV_CHECK(enc.write_map_head(by_name.size()));
  for (const auto& [name, id] : by_name) {
    QV_CHECK(enc.write_text(name));
    QV_CHECK(enc.write_uint(id));
  }
  return {};
}

template <typename Pairs>
Result<void> write_ids(Encoder& enc, std::string_view key, const Pairs& pairs) {
  QV_CHECK(enc.write_text(key));
  QV_CHECK(enc.write_map_head(pairs.size()));
  for (const auto& [id, name] : pairs) {
    QV_CHECK(enc.write_uint(store_detail::id_value(id)));
    QV_CHECK(enc.write_text(name));
  }
  return {};
}

DecodeResult<std::map<std::string, std::uint64_t>> read_name_map(Decoder& d) {
  std::map<std::string, std::uint64_t> out;
  Decoder::Seq seq = QV_TRY(d.begin_map());
  while (QV_TRY(d.next(seq))) {
    std::string name(QV_TRY(d.read_text()));
    out[std::move(name)] = QV_TRY(d.read_u64());
  }
  return out;
}

DecodeResult<std::map<std::uint64_t, std::string>> read_id_map(Decoder& d) {
  std::map<std::uint64_t, std::string> out;
  Decoder::Seq seq = QV_TRY(d.begin_map());
  while (QV_TRY(d.next(seq))) {
    const std::uint64_t id = QV_TRY(d.read_u64());
    out[id] = std::string(QV_TRY(d.read_text()));
  }
  return out;
}

constexpr std::string_view kBitFields[] = {"order", "head", "bits", "data"};
constexpr std::string_view kHeadFields[] = {"width", "index"};

// A map whose keys must be text naming one of `names`, each at most once.
template <typename F>
DecodeResult<cbor::FieldMask> read_strict_fields(Decoder& d, cbor::Names names, F&& on_field) {
  Decoder::Seq seq = QV_TRY(d.begin_map());
  cbor::FieldMask seen = 0;
  while (QV_TRY(d.next(seq))) {
    std::string_view key = QV_TRY(d.read_text());
    std::size_t f = 0;
    while (f < names.size() && names[f] != key) ++f;
    if (f == names.size()) return cbor::fail_decode(cbor::unknown_field(key, names));
    if (seen & (cbor::FieldMask{1} << f)) return cbor::fail_decode(cbor::duplicate_field(names[f]));
    seen |= cbor::FieldMask{1} << f;
    QV_CHECK(on_field(f));
  }
  return seen;
}

constexpr std::string_view kGraphFields[] = {
    "revision",        "catalog",           "node_lookup",     "node_ids",     "node_layers",     "node_revisions",
    "node_labels",     "node_label_deltas", "node_properties", "node_deleted", "node_tombstones", "edge_lookup",
    "edge_ids",        "edge_sources",      "edge_targets",    "edge_types",   "edge_layers",     "edge_revisions",
    "edge_properties", "edge_deleted",      "edge_tombstones", "adjacency",    "layout_version"};
// Every entry but node_label_deltas (7), the tombstones (10, 20) and layout_version (22).
constexpr cbor::FieldMask kGraphRequired = ((cbor::FieldMask{1} << 23) - 1) & ~(cbor::FieldMask{1} << 7) &
                                           ~(cbor::FieldMask{1} << 10) & ~(cbor::FieldMask{1} << 20) &
                                           ~(cbor::FieldMask{1} << 22);

constexpr std::string_view kLabelListFields[] = {"offsets", "values"};

DecodeResult<LabelLists> read_label_lists(Decoder& d) {
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint64_t> values;
  const cbor::FieldMask seen = QV_TRY(cbor::read_fields(d, kLabelListFields, [&](std::size_t f) -> DecodeResult<void> {
    if (f == 0) {
      offsets = QV_TRY(read_u32_array(d));
    } else {
      QV_CHECK(read_uint_column(d, UINT64_MAX, "u64", [&](std::uint64_t v) { values.push_back(v); }));
    }
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kLabelListFields, 0b11));
  bool ok = !offsets.empty() && offsets.front() == 0 && offsets.back() == values.size();
  for (std::size_t i = 1; ok && i < offsets.size(); ++i) ok = offsets[i - 1] <= offsets[i];
  if (!ok) return cbor::fail_decode(cbor::custom("packed-list offsets are invalid"));
  LabelLists lists;
  std::vector<StoreLabelId> row;
  for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
    row.clear();
    for (std::uint32_t k = offsets[i]; k < offsets[i + 1]; ++k) row.emplace_back(values[k]);
    QV_CHECK(lists.push(row));
  }
  return lists;
}

// Stored label overrides, flat: row rows[i] has the labels from ends[i - 1]
// (0 for the first) to ends[i]. A million of them after a load of a million
// nodes, so no list of its own each.
struct StoredOverrides {
  std::vector<std::uint32_t> rows;
  std::vector<std::size_t> ends;
  std::vector<StoreLabelId> labels;
};

DecodeResult<StoredOverrides> read_label_deltas(Decoder& d) {
  StoredOverrides out;
  // The writer's keys ascend, which rules out a repeat with no set of them
  // (a million nodes, a million tree nodes); the set is filled only once a
  // key comes out of order.
  std::set<cbor::u128> keys;
  std::vector<cbor::u128> ascending;
  bool in_order = true;
  // Files the entry whose labels were appended from `before` on.
  const auto file = [&](cbor::u128 key, std::size_t before) -> DecodeResult<void> {
    if (in_order && (ascending.empty() || ascending.back() < key)) {
      ascending.push_back(key);
    } else {
      if (in_order) {
        keys.insert(ascending.begin(), ascending.end());
        ascending = {};
        in_order = false;
      }
      if (!keys.insert(key).second) return cbor::fail_decode(cbor::custom("persistent map contains a duplicate key"));
    }
    // Rows are filed in the low half; a key no 32-bit row can have is never read.
    if (key <= UINT32_MAX) {
      out.rows.push_back(static_cast<std::uint32_t>(key));
      out.ends.push_back(out.labels.size());
    } else {
      out.labels.resize(before);
    }
    return {};
  };
  const auto read_entry = [&]() -> DecodeResult<void> {
    const cbor::u128 key = QV_TRY(d.read_u128());
    const std::size_t before = out.labels.size();
    QV_CHECK(read_uint_column(d, UINT64_MAX, "u64", [&](std::uint64_t v) { out.labels.emplace_back(v); }));
    return file(key, before);
  };
  Decoder::Seq seq = QV_TRY(d.begin_map());
  if (const auto n = seq.size()) {
    out.rows.reserve(std::min<std::uint64_t>(*n, 1u << 20));
    out.ends.reserve(std::min<std::uint64_t>(*n, 1u << 20));
  }
  if (!seq.indefinite) {
    // Entries spelled as the writer spells them, in its ascending order (a
    // plain unsigned key, an array head of under 24 labels, plain unsigned
    // labels) are read in place; anything else, one entry at a time, goes to
    // the readers above with their errors. A million entries after a load of
    // a million nodes.
    while (seq.remaining > 0) {
      const std::span<const std::uint8_t> w = d.window(10);
      const std::uint8_t* p = w.data();
      const std::uint8_t* const end = p + w.size();
      std::uint64_t taken = 0;
      while (taken < seq.remaining && in_order && end - p >= 10 && *p < 0x1C) {
        std::uint64_t key;
        const std::uint8_t* q = p + uint_head_at(p, key);
        if (q >= end || *q < 0x80 || *q >= 0x98 || (!ascending.empty() && !(ascending.back() < key))) break;
        const std::size_t count = *q++ - 0x80u;
        const std::size_t before = out.labels.size();
        std::size_t k = 0;
        for (; k < count && end - q >= 9 && *q < 0x1C; ++k) {
          std::uint64_t v;
          q += uint_head_at(q, v);
          out.labels.emplace_back(v);
        }
        if (k < count) {
          out.labels.resize(before);
          break;
        }
        QV_CHECK(file(key, before));  // ascending: never a repeat
        p = q;
        ++taken;
      }
      d.advance(static_cast<std::size_t>(p - w.data()));
      seq.remaining -= taken;
      if (taken == 0) {
        if (!QV_TRY(d.next(seq))) return out;
        QV_CHECK(read_entry());
      }
    }
  }
  while (QV_TRY(d.next(seq))) QV_CHECK(read_entry());
  return out;
}

// The overrides as the node table's column: rows without one read none.
// Overrides past the node rows name no node.
PagedVec<LabelDelta> settle_label_overrides(const StoredOverrides& o, std::uint64_t node_rows) {
  std::vector<std::size_t> order(o.rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (!std::is_sorted(o.rows.begin(), o.rows.end())) {
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return o.rows[a] < o.rows[b]; });
  }
  PagedVecBuilder<LabelDelta> column;
  std::uint64_t next = 0;
  for (const std::size_t i : order) {
    const std::uint32_t row = o.rows[i];
    if (row >= node_rows) break;
    for (; next < row; ++next) column.push(LabelDelta::none());
    const std::size_t first = i == 0 ? 0 : o.ends[i - 1];
    column.push(LabelDelta::of(std::span<const StoreLabelId>(o.labels.data() + first, o.ends[i] - first)));
    next = std::uint64_t{row} + 1;
  }
  return std::move(column).finish();
}

}  // namespace

// ---------------------------------------------------------------------------
// Name catalog

Result<void> serialize_catalog(Encoder& enc, const NameCatalog& c) {
  const auto labels = c.labels();
  const auto properties = c.properties();
  const auto types = c.relationship_types();
  QV_CHECK(enc.write_map_head(9));
  QV_CHECK(write_names(enc, "labels", labels));
  QV_CHECK(write_names(enc, "properties", properties));
  QV_CHECK(write_names(enc, "relationship_types", types));
  QV_CHECK(write_ids(enc, "label_names", labels));
  QV_CHECK(write_ids(enc, "property_names", properties));
  QV_CHECK(write_ids(enc, "relationship_names", types));
  QV_CHECK(enc.write_field("next_label", c.next_label()));
  QV_CHECK(enc.write_field("next_property", c.next_property()));
  return enc.write_field("next_relationship_type", c.next_relationship_type());
}

DecodeResult<NameCatalog> deserialize_catalog(Decoder& d) {
  std::map<std::string, std::uint64_t> by_name[3];
  std::map<std::uint64_t, std::string> by_id[3];
  std::uint64_t next[3] = {0, 0, 0};
  const cbor::FieldMask seen = QV_TRY(cbor::read_fields(d, kCatalogFields, [&](std::size_t f) -> DecodeResult<void> {
    if (f < 3) {
      by_name[f] = QV_TRY(read_name_map(d));
    } else if (f < 6) {
      by_id[f - 3] = QV_TRY(read_id_map(d));
    } else {
      next[f - 6] = QV_TRY(d.read_u64());
    }
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kCatalogFields, 0x1ff));
  for (int s = 0; s < 3; ++s) {
    if (by_name[s].size() != by_id[s].size()) {
      return cbor::fail_decode(cbor::custom("schema name dictionaries are inconsistent"));
    }
  }
  for (int s = 0; s < 3; ++s) {
    for (const auto& [id, name] : by_id[s]) {
      auto it = by_name[s].find(name);
      if (it == by_name[s].end() || it->second != id) {
        return cbor::fail_decode(cbor::custom("schema name dictionaries are inconsistent"));
      }
    }
  }
  NameCatalog c;
  for (auto& [id, name] : by_id[0]) QV_CHECK(c.declare_label(std::move(name), LabelId{id}));
  for (auto& [id, name] : by_id[1]) QV_CHECK(c.declare_property(std::move(name), PropertyId{id}));
  for (auto& [id, name] : by_id[2]) QV_CHECK(c.declare_relationship_type(std::move(name), RelationshipTypeId{id}));
  if (next[0] < c.next_label() || next[1] < c.next_property() || next[2] < c.next_relationship_type()) {
    return cbor::fail_decode(cbor::custom("schema next ID precedes an assigned ID"));
  }
  c.restore_next_ids(next[0], next[1], next[2]);
  c.invalidate_generation();
  return c;
}

// ---------------------------------------------------------------------------
// Adjacency

Result<void> serialize_adjacency(Encoder& enc, const Adjacency& a) {
  QV_CHECK(enc.write_map_head(3));
  QV_CHECK(write_csr(enc, "outgoing", a.outgoing()));
  QV_CHECK(write_csr(enc, "incoming", a.incoming()));
  QV_CHECK(enc.write_text("deltas"));
  QV_CHECK(enc.write_array_head(a.deltas().len()));
  ItemBlock block(enc);
  for (const AdjacencyDelta& delta : a.deltas()) {
    QV_CHECK(block.room(ItemBlock::kRecordBytes));
    block.head(cbor::Major::Map, 1);
    block.short_text(delta.kind == AdjacencyDelta::Kind::Delete ? "Delete" : "Insert");
    block.head(cbor::Major::Map, 3);
    block.short_text("source");
    block.uint(delta.source);
    block.short_text("target");
    block.uint(delta.target);
    block.short_text("edge");
    block.uint(delta.edge);
  }
  return block.flush();
}

namespace {

// A long log's changes decoded in pieces side by side, from the bytes of its
// array's first item to the end of the buffer. Records cannot be found
// without reading those before them, so each piece after the first starts at
// a guessed record head (the writer's form is found by its fixed bytes) and
// reads up to the next piece's start; a guess is taken only when the piece
// before, read from a start already taken, ends exactly on it, so the pieces
// are the records read in order. Each piece files its records in a buffer of
// its own whose pages the log views; only the pages across a piece's end are
// copied. Nothing (the caller reads in order, with its errors) for anything
// else: fewer than two pieces, a record in another form, a piece that does
// not end on the next one's start, or a count other than `n`.
struct LogInPieces {
  DeltaLog log;
  std::size_t bytes = 0;  // the records' length in the input
};

std::optional<LogInPieces> read_log_in_pieces(std::span<const std::uint8_t> bytes, std::uint64_t n,
                                              std::uint64_t piece_changes) {
  constexpr std::uint64_t kMostPieces = 16;
  if (bytes.data() == nullptr || piece_changes == 0) return std::nullopt;
  const std::uint64_t pieces = std::min(kMostPieces, n / piece_changes);
  if (pieces < 2) return std::nullopt;
  const std::uint8_t* const begin = bytes.data();
  const std::uint8_t* const end = begin + bytes.size();
  // The first record head at or after `from`, within a few records of it.
  const auto head_from = [&](const std::uint8_t* from) -> const std::uint8_t* {
    static constexpr std::uint8_t kBody[] = {0xA3, 0x66, 's', 'o', 'u', 'r', 'c', 'e'};
    const std::uint8_t* const limit =
        from + std::min<std::size_t>(static_cast<std::size_t>(end - from), 64 * kDeltaLongest);
    if (limit - from <= 8) return nullptr;
    for (const std::uint8_t* p = from + 8; p < limit;) {
      const void* hit = ::memmem(p, static_cast<std::size_t>(limit - p), kBody, sizeof kBody);
      if (hit == nullptr) return nullptr;
      const auto* body = static_cast<const std::uint8_t*>(hit);
      const std::uint8_t* head = body - 8;
      if (head[0] == 0xA1 && head[1] == 0x66 &&
          (std::memcmp(head + 2, "Insert", 6) == 0 || std::memcmp(head + 2, "Delete", 6) == 0))
        return head;
      p = body + 1;
    }
    return nullptr;
  };
  // The array is at least n shortest records long, so the middle of that is
  // inside it: the records there give the mean length the starts are spaced by.
  if (n > bytes.size() / kDeltaShortest) return std::nullopt;
  const std::uint64_t shortest = n * kDeltaShortest;
  std::uint64_t mean_x16 = kDeltaLongest * 16;
  if (const std::uint8_t* probe = head_from(begin + shortest / 2)) {
    constexpr int kSample = 256;
    const std::uint8_t* p = probe;
    int read = 0;
    AdjacencyDelta unused;
    while (read < kSample && end - p >= static_cast<std::ptrdiff_t>(kDeltaLongest)) {
      const std::size_t len = delta_in_place_at(p, unused);
      if (len == 0) break;
      p += len;
      ++read;
    }
    if (read == kSample) mean_x16 = static_cast<std::uint64_t>(p - probe) * 16 / kSample;
  }
  // Spaced a little short of the estimate, so that the last start stays inside
  // the array when the sample's records are longer than most.
  const std::uint64_t estimate = std::min<std::uint64_t>(bytes.size(), n * mean_x16 / 16 * 31 / 32);
  std::vector<const std::uint8_t*> starts{begin};
  for (std::uint64_t k = 1; k < pieces; ++k) {
    const std::uint8_t* head = head_from(begin + estimate * k / pieces);
    if (head == nullptr || head <= starts.back()) break;
    starts.push_back(head);
  }
  if (starts.size() < 2) return std::nullopt;
  struct Piece {
    const std::uint8_t* from = nullptr;
    const std::uint8_t* to = nullptr;  // the next piece's start; null for the last
    types::Rc<HostAllocation> records;
    std::uint64_t count = 0;
    const std::uint8_t* stop = nullptr;
    bool sound = false;
  };
  std::vector<Piece> parts(starts.size());
  for (std::size_t k = 0; k < parts.size(); ++k) {
    parts[k].from = starts[k];
    parts[k].to = k + 1 < starts.size() ? starts[k + 1] : nullptr;
  }
  const auto read_piece = [&](Piece& piece) {
    const std::uint8_t* const limit = piece.to != nullptr ? piece.to : end;
    const std::uint64_t room =
        std::min<std::uint64_t>(n, static_cast<std::uint64_t>(limit - piece.from) / kDeltaShortest + 1);
    piece.records = HostAllocation::create(room * sizeof(AdjacencyDelta));
    auto* out = reinterpret_cast<AdjacencyDelta*>(piece.records->data());
    const std::uint8_t* p = piece.from;
    std::uint64_t count = 0;
    while (count < room && (piece.to == nullptr || p < piece.to) &&
           end - p >= static_cast<std::ptrdiff_t>(kDeltaLongest)) {
      const std::size_t len = delta_in_place_at(p, out[count]);
      if (len == 0) break;
      p += len;
      ++count;
    }
    piece.count = count;
    piece.stop = p;
    piece.sound = piece.to == nullptr || p == piece.to;
  };
  {
    types::TaskGroup group;
    for (std::size_t k = 1; k < parts.size(); ++k) group.run([&read_piece, &parts, k] { read_piece(parts[k]); });
    read_piece(parts[0]);
    group.wait();
  }
  std::uint64_t total = 0;
  for (const Piece& piece : parts) {
    if (!piece.sound) return std::nullopt;
    total += piece.count;
  }
  if (total != n) return std::nullopt;
  // Pages within one piece view its buffer; a page across pieces, and the
  // last (which appends fill), is a copy of its own.
  constexpr std::uint64_t kPage = DeltaLog::kPageCapacity;
  LogInPieces out;
  auto& dir = out.log.directory_mut();
  std::size_t k = 0;
  std::uint64_t piece_first = 0;  // the index of piece k's first record
  for (std::uint64_t first = 0; first < n; first += kPage) {
    const std::uint64_t count = std::min(kPage, n - first);
    while (first >= piece_first + parts[k].count) piece_first += parts[k++].count;
    const std::uint64_t at = first - piece_first;
    if (count == kPage && at + count <= parts[k].count) {
      auto view = SharedFlat<AdjacencyDelta>::new_(parts[k].records, at * sizeof(AdjacencyDelta), count);
      if (!view) return std::nullopt;
      dir.page_mut(first / kPage) = PageRef<AdjacencyDelta>(new ValuePage<AdjacencyDelta>(std::move(*view)));
    } else {
      PageBuffer<AdjacencyDelta> page;
      page.reserve_exact(kPage);
      std::size_t j = k;
      std::uint64_t jat = at;
      for (std::uint64_t i = 0; i < count; ++i) {
        while (jat >= parts[j].count) {
          ++j;
          jat = 0;
        }
        page.push_back(reinterpret_cast<const AdjacencyDelta*>(parts[j].records->data())[jat++]);
      }
      dir.page_mut(first / kPage) = PageRef<AdjacencyDelta>(new ValuePage<AdjacencyDelta>(std::move(page)));
    }
    dir.len += count;
  }
  out.bytes = static_cast<std::size_t>(parts.back().stop - begin);
  return out;
}

DecodeResult<Adjacency> read_adjacency(Decoder& d, std::uint64_t piece_changes) {
  Csr csr[2];
  DeltaLog log;
  const cbor::FieldMask seen = QV_TRY(cbor::read_fields(d, kAdjacencyFields, [&](std::size_t f) -> DecodeResult<void> {
    if (f < 2) {
      csr[f] = QV_TRY(read_csr(d));
      return {};
    }
    Decoder::Seq seq = QV_TRY(d.begin_array());
    if (const auto n = seq.size(); n && piece_changes != 0) {
      if (auto pieces = read_log_in_pieces(d.window(0), *n, piece_changes)) {
        d.advance(pieces->bytes);
        seq.remaining = 0;
        if (QV_TRY(d.next(seq))) types::panic("a finished array reported another item");
        log = std::move(pieces->log);
        return {};
      }
    }
    PagedVecBuilder<AdjacencyDelta> deltas;
    if (const auto n = seq.size()) deltas.expect(*n);
    while (QV_TRY(d.next(seq))) deltas.push(QV_TRY(read_delta(d)));
    log = std::move(deltas).finish();
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kAdjacencyFields, 0b111));
  return Adjacency(std::move(csr[0]), std::move(csr[1]), std::move(log));
}

}  // namespace

DecodeResult<Adjacency> deserialize_adjacency(Decoder& d) { return read_adjacency(d, 0); }

// ---------------------------------------------------------------------------
// Deleted-row bit vectors

Result<void> serialize_bit_vector(Encoder& enc, const BitVector& bits) {
  QV_CHECK(enc.write_map_head(4));
  QV_CHECK(enc.write_field("order", kBitOrderTag));
  QV_CHECK(enc.write_text("head"));
  QV_CHECK(enc.write_map_head(2));
  QV_CHECK(enc.write_field("width", std::uint64_t{64}));
  QV_CHECK(enc.write_field("index", std::uint64_t{0}));
  QV_CHECK(enc.write_field("bits", bits.len()));
  const std::uint64_t words = bits.len() / 64 + (bits.len() % 64 != 0 ? 1 : 0);
  QV_CHECK(enc.write_text("data"));
  QV_CHECK(enc.write_array_head(words));
  std::span<const std::uint64_t> data = bits.words();
  for (std::uint64_t w = 0; w < words; ++w) {
    std::uint64_t word = data[w];
    // Bits past the vector's end are written as zero.
    if (w + 1 == words && bits.len() % 64 != 0) word &= (std::uint64_t{1} << (bits.len() % 64)) - 1;
    QV_CHECK(enc.write_uint(word));
  }
  return {};
}

DecodeResult<BitVector> deserialize_bit_vector(Decoder& d) {
  std::uint64_t index = 0;
  std::uint64_t bits = 0;
  std::vector<std::uint64_t> data;
  const cbor::FieldMask seen = QV_TRY(read_strict_fields(d, kBitFields, [&](std::size_t f) -> DecodeResult<void> {
    switch (f) {
      case 0: {
        std::string_view tag = QV_TRY(d.read_text());
        if (tag != kBitOrderTag) return cbor::fail_decode(cbor::custom(fmt::format("unknown bit order `{}`", tag)));
        return {};
      }
      case 1: {
        std::uint64_t width = 0;
        const cbor::FieldMask head =
            QV_TRY(read_strict_fields(d, kHeadFields, [&](std::size_t h) -> DecodeResult<void> {
              (h == 0 ? width : index) = QV_TRY(d.read_u64());
              return {};
            }));
        QV_CHECK(cbor::require_fields(head, kHeadFields, 0b11));
        if (width != 64 || index >= 64) return cbor::fail_decode(cbor::custom("invalid bit vector head"));
        return {};
      }
      case 2: bits = QV_TRY(d.read_u64()); return {};
      default: {
        Decoder::Seq seq = QV_TRY(d.begin_array());
        while (QV_TRY(d.next(seq))) data.push_back(QV_TRY(d.read_u64()));
        return {};
      }
    }
  }));
  QV_CHECK(cbor::require_fields(seen, kBitFields, 0b1111));
  const std::uint64_t capacity = static_cast<std::uint64_t>(data.size()) * 64;
  if (bits > capacity || index > capacity - bits) {
    return cbor::fail_decode(cbor::custom("invalid bit sequence: bit count exceeds its storage words"));
  }
  // Keep the vector starting at bit 0 of its first word.
  std::vector<std::uint64_t> words(bits / 64 + (bits % 64 != 0 ? 1 : 0), 0);
  for (std::uint64_t i = 0; i < bits; ++i) {
    const std::uint64_t src = index + i;
    if ((data[src / 64] >> (src % 64)) & 1u) words[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  return BitVector(std::move(words), bits);
}

// ---------------------------------------------------------------------------
// Stored graph

namespace {

// A table's id filing as the one map the stored form holds: (id, 0) -> row,
// ascending by key. Ordered rows are written straight from the ids column.
template <typename Id>
Result<void> serialize_filing(Encoder& enc, const EntityTable<Id>& table) {
  if (table.ordered_rows == 0) return table.lookup.serialize(enc);
  if (!table.lookup.empty()) return table.lookup_map().serialize(enc);
  QV_CHECK(enc.write_map_head(table.ordered_rows));
  ItemBlock block(enc);
  std::uint64_t r = 0;
  for (PagedVecIter<Id> it = table.ids.iter(); r < table.ordered_rows && !(it == std::default_sentinel); ++it, ++r) {
    QV_CHECK(block.room(ItemBlock::kRecordBytes));
    block.u128(id_row_key(it->value));
    block.uint(static_cast<std::uint32_t>(r));
  }
  return block.flush();
}

// A stored id filing, read without building its map where the table will
// not need one. The writer's form for ordered rows files row r under
// (ids[r], 0) for every row, keys ascending; a table holding exactly that
// becomes ordered rows once its ids are known (GraphStore::from_parts would
// otherwise build the map and then drop it: ten million radix inserts at ten
// million relationships). The ids of that leading run are kept; the first
// entry off it files them all into the map, and the rest is read into it as
// the map's own reader does, with its errors at the same places.
// The ids of a filing's leading run, in blocks that are never moved: ten
// million of them grew a flat vector through four copies and as many fresh
// allocations of up to 128 MiB. A first stretch of consecutive ids (every
// store whose ids were handed out without gaps) is kept as its first id
// alone.
class IdRun {
 public:
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::uint64_t back() const noexcept { return (*this)[size_ - 1]; }
  // The leading ids first_, first_ + 1, ... in a row.
  std::size_t consecutive() const noexcept { return consecutive_; }
  // Whether `ids` holds exactly these ids (the caller has checked the count).
  template <typename Id>
  bool names(const PagedVec<Id>& ids) const {
    std::size_t r = 0;
    PagedVecIter<Id> it = ids.iter();
    for (; r < consecutive_ && !(it == std::default_sentinel); ++it, ++r)
      if (it->value != first_ + r) return false;
    for (; r < size_ && !(it == std::default_sentinel); ++it, ++r)
      if (it->value != (*this)[r]) return false;
    return r == size_;
  }
  std::uint64_t operator[](std::size_t i) const noexcept {
    if (i < consecutive_) return first_ + i;
    const std::size_t j = i - consecutive_;
    return blocks_[j >> kBlockBits][j & kBlockMask];
  }
  // Callers push ascending ids, so first_ + size_ cannot wrap.
  void push_back(std::uint64_t id) {
    if (size_ == consecutive_ && (size_ == 0 || id == first_ + size_)) {
      if (size_ == 0) first_ = id;
      ++consecutive_;
      ++size_;
      return;
    }
    const std::size_t j = size_ - consecutive_;
    if ((j & kBlockMask) == 0) blocks_.push_back(std::make_unique_for_overwrite<std::uint64_t[]>(kBlock));
    blocks_.back()[j & kBlockMask] = id;
    ++size_;
  }

 private:
  static constexpr unsigned kBlockBits = 12;
  static constexpr std::size_t kBlock = std::size_t{1} << kBlockBits;
  static constexpr std::size_t kBlockMask = kBlock - 1;
  std::uint64_t first_ = 0;
  std::size_t consecutive_ = 0;  // the leading ids first_, first_ + 1, ...
  std::vector<std::unique_ptr<std::uint64_t[]>> blocks_;
  std::size_t size_ = 0;
};

struct StoredFiling {
  IdRun run;  // entry r filed row r under (run[r], 0)
  IdRowMap map;
  bool mapped = false;
};

// One entry of a filing in the writer's form, read in place: the key as an
// unsigned head or a positive bignum of at most 16 bytes (as `read_u128`
// reads them), the row as an unsigned head of at most 32 bits. False (nothing
// read) for anything else, which the general readers take with their errors.
// Ten million of them at ten million relationships.
bool read_filing_entry_in_place(Decoder& d, MapKey& key, std::uint32_t& row) {
  constexpr std::size_t kLongest = 2 + 16 + 5;
  const std::span<const std::uint8_t> w = d.window(kLongest);
  if (w.size() < kLongest) return false;
  const std::uint8_t* p = w.data();
  if (p[0] == 0xC2 && p[1] >= 0x40 && p[1] <= 0x50) {
    const std::size_t n = p[1] - 0x40;
    // The sixteen bytes after the head are in the window: read them as one
    // big-endian number and drop what follows the n of the key.
    std::uint64_t hi, lo;
    std::memcpy(&hi, p + 2, 8);
    std::memcpy(&lo, p + 10, 8);
    const MapKey all = (MapKey{__builtin_bswap64(hi)} << 64) | __builtin_bswap64(lo);
    key = n == 0 ? MapKey{0} : all >> (8 * (16 - n));
    p += 2 + n;
  } else if (p[0] < 0x1C) {
    std::uint32_t small = 0;
    const std::size_t n = u32_at(p, small);
    if (n == 0) {
      if (p[0] != 0x1B) return false;
      std::uint64_t x;
      std::memcpy(&x, p + 1, 8);
      key = __builtin_bswap64(x);
      p += 9;
    } else {
      key = small;
      p += n;
    }
  } else {
    return false;
  }
  const std::size_t n = u32_at(p, row);
  if (n == 0) return false;
  p += n;
  d.advance(static_cast<std::size_t>(p - w.data()));
  return true;
}

DecodeResult<StoredFiling> read_filing(Decoder& d) {
  const Header h = QV_TRY(d.pull_untagged());
  if (h.kind != Header::Kind::Map) return cbor::fail_decode(cbor::invalid_type(h.unexpected(), "map"));
  Decoder::Seq seq = QV_TRY(d.begin_container(h));
  StoredFiling f;
  while (QV_TRY(d.next(seq))) {
    MapKey key;
    std::uint32_t row;
    if (!read_filing_entry_in_place(d, key, row)) {
      key = QV_TRY(d.read_u128());
      row = QV_TRY(ElementSerialization<std::uint32_t>::read(d));
    }
    if (!f.mapped) {
      const std::uint64_t id = key_high(key);
      if (key_low(key) == 0 && row == f.run.size() && (f.run.empty() || f.run.back() < id)) {
        f.run.push_back(id);
        continue;
      }
      for (std::size_t r = 0; r < f.run.size(); ++r)
        (void)f.map.insert(id_row_key(f.run[r]), static_cast<std::uint32_t>(r));
      f.run = {};
      f.mapped = true;
    }
    if (f.map.insert(key, row).has_value())
      return cbor::fail_decode(cbor::custom("persistent map contains a duplicate key"));
  }
  return f;
}

// The filing into the table whose ids are read, with the table's derived
// filing state settled as EntityTable::settle_filing settles it: ordered rows
// when the run names every row's own id (the ids then ascend, and the run's
// leading consecutive ids are the dense rows, so the comparison is the only
// pass over them), else the map of what was stored.
template <typename Id>
void settle_stored_filing(EntityTable<Id>& table, StoredFiling f) {
  if (!f.mapped) {
    const std::uint64_t n = table.ids.len();
    if (f.run.size() == n && f.run.names(table.ids)) {
      table.lookup = IdRowMap();
      table.ordered_rows = n;
      if (n > std::uint64_t{UINT32_MAX} + 1) {
        table.settle_filing();  // ordered rows end at the row limit
        return;
      }
      table.ids_ascend = true;
      table.dense_rows = f.run.consecutive();
      return;
    }
    for (std::size_t r = 0; r < f.run.size(); ++r)
      (void)f.map.insert(id_row_key(f.run[r]), static_cast<std::uint32_t>(r));
  }
  table.lookup = std::move(f.map);
  table.settle_filing();
}

}  // namespace

namespace {

// Passes what is written on to another encoder, less its first `skip` bytes:
// the property columns write their key in front of their value, and a
// section holds the value alone. Past the skip, writes gather in a buffer of
// its own: each value costs a bounds test and a copy, not a call into the
// encoder behind, which made a large table's section three to four times
// slower to encode.
class SkippingEncoder final : public Encoder {
 public:
  static constexpr std::size_t kBufferBytes = std::size_t{64} << 10;

  SkippingEncoder(Encoder& to, std::size_t skip) : Encoder(nullptr, UINT64_MAX), to_(to), skip_(skip) {}

  // Hands on what is buffered; the writer calls it once it is done.
  Result<void> finish() {
    if (!buffer_ || cur_ == buffer_.get()) return {};
    const std::size_t n = static_cast<std::size_t>(cur_ - buffer_.get());
    cur_ = buffer_.get();
    return to_.write_raw(buffer_.get(), n);
  }

 protected:
  Result<void> overflow(const std::uint8_t* data, std::size_t n) override {
    const std::size_t dropped = std::min(n, skip_);
    skip_ -= dropped;
    data += dropped;
    n -= dropped;
    if (n == 0) return {};
    QV_CHECK(finish());
    if (n >= kBufferBytes) return to_.write_raw(data, n);
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferBytes);
    std::memcpy(buffer_.get(), data, n);
    cur_ = buffer_.get() + n;
    end_ = buffer_.get() + kBufferBytes;
    return {};
  }

 private:
  Encoder& to_;
  std::size_t skip_;
  std::unique_ptr<std::uint8_t[]> buffer_;
};

// The value alone of a property table written under `key`.
Result<void> write_property_value(Encoder& enc, const PropertyColumns& columns, std::string_view key) {
  std::uint8_t head[9];
  const std::size_t key_bytes = Encoder::encode_head(head, cbor::Major::Text, key.size()) + key.size();
  SkippingEncoder value(enc, key_bytes);
  QV_CHECK(columns.serialize(value, key));
  return value.finish();
}

// The value of entry `f` of the stored graph, as read_graph_field reads it.
Result<void> write_graph_field(Encoder& enc, const GraphStore& g, std::size_t f) {
  switch (f) {
    case 0: return enc.write_uint(g.revision());
    case 1: return serialize_catalog(enc, g.catalog());
    case 2: return serialize_filing(enc, g.nodes());
    case 3: return write_u64_column(enc, g.nodes().ids);
    case 4: return write_layer_column(enc, g.nodes().layers);
    case 5: return write_u64_column(enc, g.nodes().revisions);
    case 6: return g.nodes().labels->serialize(enc);
    case 7: {
      std::uint64_t overrides = 0;
      for (const LabelDelta& delta : g.nodes().label_deltas) overrides += delta.present() ? 1 : 0;
      QV_CHECK(enc.write_map_head(overrides));
      std::uint64_t row = 0;
      for (const LabelDelta& delta : g.nodes().label_deltas) {
        if (delta.present()) {
          QV_CHECK(enc.write_u128(row));
          auto labels = delta.labels();
          QV_CHECK(enc.write_array_head(labels.size()));
          for (StoreLabelId l : labels) QV_CHECK(enc.write_uint(l.value));
        }
        ++row;
      }
      return {};
    }
    case 8: return write_property_value(enc, g.nodes().properties, kGraphFields[8]);
    case 9: return serialize_bit_vector(enc, g.nodes().deleted);
    case 10: return g.nodes().tombstones.serialize(enc);
    case 11: return serialize_filing(enc, g.edges());
    case 12: return write_u64_column(enc, g.edges().ids);
    case 13: return write_u64_column(enc, g.edges().sources);
    case 14: return write_u64_column(enc, g.edges().targets);
    case 15: return write_u64_column(enc, g.edges().types);
    case 16: return write_layer_column(enc, g.edges().layers);
    case 17: return write_u64_column(enc, g.edges().revisions);
    case 18: return write_property_value(enc, g.edges().properties, kGraphFields[18]);
    case 19: return serialize_bit_vector(enc, g.edges().deleted);
    case 20: return g.edges().tombstones.serialize(enc);
    case 21: return serialize_adjacency(enc, g.adjacency());
    default: return enc.write_uint(g.layout_version());
  }
}

// The section forms of the longest entries: each column one byte string of
// fixed-width little-endian words, read back by a checked copy. The log's
// changes take 13 bytes each this way against about 43 as maps.
static_assert(std::endian::native == std::endian::little, "the word columns are copied as they lie");

constexpr std::string_view kLogColumns[] = {"kinds", "sources", "targets", "edges"};

Result<void> write_u32_words(Encoder& enc, const PagedVec<std::uint32_t>& column) {
  QV_CHECK(enc.write_head(cbor::Major::Bytes, column.len() * 4));
  ItemBlock block(enc);
  std::uint8_t word[4];
  for (const std::uint32_t v : column) {
    QV_CHECK(block.room(4));
    std::memcpy(word, &v, 4);
    block.raw(word, 4);
  }
  return block.flush();
}

Result<void> write_compact_adjacency(Encoder& enc, const Adjacency& a) {
  QV_CHECK(enc.write_map_head(3));
  QV_CHECK(write_csr(enc, "outgoing", a.outgoing()));
  QV_CHECK(write_csr(enc, "incoming", a.incoming()));
  QV_CHECK(enc.write_text("deltas"));
  QV_CHECK(enc.write_map_head(std::size(kLogColumns)));
  const DeltaLog& log = a.deltas();
  const std::uint64_t n = log.len();
  for (std::size_t c = 0; c < std::size(kLogColumns); ++c) {
    QV_CHECK(enc.write_text(kLogColumns[c]));
    QV_CHECK(enc.write_head(cbor::Major::Bytes, c == 0 ? n : n * 4));
    ItemBlock block(enc);
    for (const AdjacencyDelta& delta : log) {
      QV_CHECK(block.room(4));
      if (c == 0) {
        const std::uint8_t kind = delta.kind == AdjacencyDelta::Kind::Delete ? 1 : 0;
        block.raw(&kind, 1);
        continue;
      }
      const std::uint32_t v = c == 1 ? delta.source : c == 2 ? delta.target : delta.edge;
      std::uint8_t word[4];
      std::memcpy(word, &v, 4);
      block.raw(word, 4);
    }
    QV_CHECK(block.flush());
  }
  return {};
}

// The words of a byte string of `width`-byte words; a length not a multiple
// of the width is refused, naming the section.
DecodeResult<std::string_view> read_word_bytes(Decoder& d, std::string_view section, std::size_t width) {
  const std::string_view bytes = QV_TRY(d.read_bytes());
  if (bytes.size() % width != 0)
    return cbor::fail_decode(cbor::custom(fmt::format(
        "the section {} holds {} bytes, not a whole number of {}-byte words", section, bytes.size(), width)));
  return bytes;
}

DecodeResult<PagedVec<std::uint32_t>> read_u32_words(Decoder& d, std::string_view section) {
  const std::string_view bytes = QV_TRY(read_word_bytes(d, section, 4));
  const std::uint64_t n = bytes.size() / 4;
  if (types::Rc<HostAllocation> block = one_block_for<std::uint32_t>(n)) {
    std::memcpy(block->data(), bytes.data(), n * 4);
    return over_block<std::uint32_t>(block, n);
  }
  PagedVecBuilder<std::uint32_t> column;
  column.expect(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + i * 4, 4);
    column.push(v);
  }
  return std::move(column).finish();
}

// A log of `n` changes over `records`: its full pages view the buffer, the
// last (which appends fill) is a copy of its own.
DeltaLog log_over(const types::Rc<HostAllocation>& records, std::uint64_t n) {
  constexpr std::uint64_t kPage = DeltaLog::kPageCapacity;
  const auto* all = reinterpret_cast<const AdjacencyDelta*>(records->data());
  DeltaLog log;
  auto& dir = log.directory_mut();
  for (std::uint64_t first = 0; first < n; first += kPage) {
    const std::uint64_t count = std::min(kPage, n - first);
    if (count == kPage) {
      if (auto view = SharedFlat<AdjacencyDelta>::new_(records, first * sizeof(AdjacencyDelta), count)) {
        dir.page_mut(first / kPage) = PageRef<AdjacencyDelta>(new ValuePage<AdjacencyDelta>(std::move(*view)));
        dir.len += count;
        continue;
      }
    }
    PageBuffer<AdjacencyDelta> page;
    page.reserve_exact(kPage);
    for (std::uint64_t i = 0; i < count; ++i) page.push_back(all[first + i]);
    dir.page_mut(first / kPage) = PageRef<AdjacencyDelta>(new ValuePage<AdjacencyDelta>(std::move(page)));
    dir.len += count;
  }
  return log;
}

// Runs `fill(from, to)` over [0, n) in ranges side by side once n is long.
template <typename F>
void over_ranges(std::uint64_t n, F&& fill) {
  constexpr std::uint64_t kRange = std::uint64_t{1} << 18;
  const std::uint64_t ranges = std::min<std::uint64_t>(16, (n + kRange - 1) / kRange);
  if (ranges < 2) return fill(std::uint64_t{0}, n);
  types::TaskGroup group;
  for (std::uint64_t k = 1; k < ranges; ++k)
    group.run([&fill, k, n, ranges] { fill(n * k / ranges, n * (k + 1) / ranges); });
  fill(std::uint64_t{0}, n / ranges);
  group.wait();
}

// The log's four columns copied into the changes in place: a record buffer
// whose pages the log views.
DecodeResult<Adjacency> read_compact_adjacency(Decoder& d) {
  constexpr std::string_view kSection = "adjacency";
  Csr csr[2];
  types::Rc<HostAllocation> records;
  std::optional<std::uint64_t> count;  // the changes, once a column has told
  const cbor::FieldMask seen = QV_TRY(cbor::read_fields(d, kAdjacencyFields, [&](std::size_t f) -> DecodeResult<void> {
    if (f < 2) {
      csr[f] = QV_TRY(read_csr(d));
      return {};
    }
    const cbor::FieldMask columns = QV_TRY(cbor::read_fields(d, kLogColumns, [&](std::size_t c) -> DecodeResult<void> {
      const std::size_t width = c == 0 ? 1 : 4;
      const std::string_view bytes = QV_TRY(read_word_bytes(d, kSection, width));
      const std::uint64_t n = bytes.size() / width;
      if (count && *count != n)
        return cbor::fail_decode(cbor::custom(
            fmt::format("the section {} holds {} {} for {} changes", kSection, n, kLogColumns[c], *count)));
      if (!count) {
        count = n;
        records = HostAllocation::create(std::max<std::uint64_t>(1, n) * sizeof(AdjacencyDelta));
      }
      auto* out = reinterpret_cast<AdjacencyDelta*>(records->data());
      const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
      if (c == 0) {
        for (std::uint64_t i = 0; i < n; ++i) {
          if (in[i] > 1)
            return cbor::fail_decode(
                cbor::custom(fmt::format("the section {} holds change kind {} at change {}", kSection, in[i], i)));
        }
        over_ranges(n, [&](std::uint64_t from, std::uint64_t to) {
          for (std::uint64_t i = from; i < to; ++i)
            out[i].kind = in[i] == 1 ? AdjacencyDelta::Kind::Delete : AdjacencyDelta::Kind::Insert;
        });
        return {};
      }
      const std::size_t member = c == 1   ? offsetof(AdjacencyDelta, source)
                                 : c == 2 ? offsetof(AdjacencyDelta, target)
                                          : offsetof(AdjacencyDelta, edge);
      over_ranges(n, [&](std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t i = from; i < to; ++i)
          std::memcpy(reinterpret_cast<std::uint8_t*>(out + i) + member, in + i * 4, 4);
      });
      return {};
    }));
    return cbor::require_fields(columns, kLogColumns, 0b1111);
  }));
  QV_CHECK(cbor::require_fields(seen, kAdjacencyFields, 0b111));
  DeltaLog log = records ? log_over(records, *count) : DeltaLog{};
  return Adjacency(std::move(csr[0]), std::move(csr[1]), std::move(log));
}

// The value of section entry `f`: the compact form for the longest, else the
// item the map would hold.
Result<void> write_section_field(Encoder& enc, const GraphStore& g, std::size_t f) {
  switch (f) {
    case 13: return write_u32_words(enc, g.edges().sources);
    case 14: return write_u32_words(enc, g.edges().targets);
    case 21: return write_compact_adjacency(enc, g.adjacency());
    default: return write_graph_field(enc, g, f);
  }
}

// The entries kept in sections, by their place in kGraphFields.
constexpr std::size_t kSectionFields[] = {2, 3, 4, 5, 7, 8, 11, 12, 13, 14, 15, 16, 17, 18, 21};
constexpr cbor::FieldMask kSectionMask = [] {
  cbor::FieldMask m = 0;
  for (const std::size_t f : kSectionFields) m |= cbor::FieldMask{1} << f;
  return m;
}();
constexpr std::array<std::string_view, std::size(kSectionFields)> kSectionNames = [] {
  std::array<std::string_view, std::size(kSectionFields)> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = kGraphFields[kSectionFields[i]];
  return out;
}();

Result<void> write_graph(Encoder& enc, const GraphStore& g, bool sections_null) {
  QV_CHECK(enc.write_map_head(std::size(kGraphFields)));
  for (std::size_t f = 0; f < std::size(kGraphFields); ++f) {
    QV_CHECK(enc.write_text(kGraphFields[f]));
    if (sections_null && (kSectionMask & (cbor::FieldMask{1} << f))) {
      QV_CHECK(enc.write_null());
    } else {
      QV_CHECK(write_graph_field(enc, g, f));
    }
  }
  return {};
}

}  // namespace

Result<void> serialize_graph(Encoder& enc, const GraphStore& g) { return write_graph(enc, g, false); }

std::span<const std::string_view> graph_section_names() { return kSectionNames; }

Result<void> serialize_graph_without_sections(Encoder& enc, const GraphStore& g) { return write_graph(enc, g, true); }

Result<void> serialize_graph_section(Encoder& enc, const GraphStore& g, std::string_view name) {
  for (const std::size_t f : kSectionFields)
    if (kGraphFields[f] == name) return write_section_field(enc, g, f);
  return types::fail(types::ErrorCode::InvalidData, "the stored graph has no section entry {}", name);
}

namespace {

// What the stored graph's entries decode into before the store is put together.
struct GraphPieces {
  GraphStore::Parts p;
  StoredFiling node_filing, edge_filing;
  StoredOverrides label_overrides;
};

// Decodes the value of entry `f` of the stored graph. Each entry fills its own
// members, so entries may be decoded side by side.
// A long relationship log is read in pieces side by side when
// `log_piece_changes` is not 0 (see read_log_in_pieces).
DecodeResult<void> read_graph_field(Decoder& d, std::size_t f, GraphPieces& g, std::uint64_t log_piece_changes = 0) {
  GraphStore::Parts& p = g.p;
  auto read_u64s = [&](auto& column) -> DecodeResult<void> {
    using T = typename std::decay_t<decltype(column)>::value_type;
    column = QV_TRY(read_paged_uint_column<T>(d, UINT64_MAX, "u64"));
    return {};
  };
  auto read_u32s = [&](PagedVec<std::uint32_t>& column) -> DecodeResult<void> {
    column = QV_TRY(read_paged_uint_column<std::uint32_t>(d, UINT32_MAX, "u32"));
    return {};
  };
  switch (f) {
    case 0: p.revision = QV_TRY(d.read_u64()); return {};
    case 1: {
      NameCatalog c = QV_TRY(deserialize_catalog(d));
      auto box = types::Rc<CatalogBox>::make();
      box->value = std::move(c);
      p.catalog = std::move(box);
      return {};
    }
    case 2: g.node_filing = QV_TRY(read_filing(d)); return {};
    case 3: return read_u64s(p.nodes.ids);
    case 4: p.nodes.layers = QV_TRY(read_layer_column(d)); return {};
    case 5: return read_u64s(p.nodes.revisions);
    case 6: p.nodes.labels = std::make_shared<const LabelLists>(QV_TRY(read_label_lists(d))); return {};
    case 7: g.label_overrides = QV_TRY(read_label_deltas(d)); return {};
    case 8: p.nodes.properties = QV_TRY(PropertyColumns::deserialize(d)); return {};
    case 9: p.nodes.deleted = QV_TRY(deserialize_bit_vector(d)); return {};
    case 10: p.nodes.tombstones = QV_TRY(RowSet::deserialize(d)); return {};
    case 11: g.edge_filing = QV_TRY(read_filing(d)); return {};
    case 12: return read_u64s(p.edges.ids);
    case 13: return read_u32s(p.edges.sources);
    case 14: return read_u32s(p.edges.targets);
    case 15: return read_u64s(p.edges.types);
    case 16: p.edges.layers = QV_TRY(read_layer_column(d)); return {};
    case 17: return read_u64s(p.edges.revisions);
    case 18: p.edges.properties = QV_TRY(PropertyColumns::deserialize(d)); return {};
    case 19: p.edges.deleted = QV_TRY(deserialize_bit_vector(d)); return {};
    case 20: p.edges.tombstones = QV_TRY(RowSet::deserialize(d)); return {};
    case 21: {
      auto box = types::Rc<AdjacencyBox>::make();
      box->value = QV_TRY(read_adjacency(d, log_piece_changes));
      p.adjacency = std::move(box);
      return {};
    }
    default: p.layout_version = QV_TRY(d.read_u64()); return {};
  }
}

// The relationships' entries: their filing, columns and adjacency.
constexpr std::size_t kFirstEdgeField = 11;
constexpr std::size_t kAdjacencyField = 21;
static_assert(kGraphFields[kFirstEdgeField] == "edge_lookup" && kGraphFields[kAdjacencyField] == "adjacency");

// The change index of a long relationship log read back, built as soon as the
// log is there (beside the other entries' decoding) when the structure check
// right after the decode will read rows through it. A log that only inserts
// its relationships in row order over compacted sides holding none (every
// store loaded since its last compaction) is checked against the
// relationships themselves without the index, so its index is left to the
// first read; should the check find it is not the relationships after all,
// the check builds the index itself. Only where the log names rows a
// plausible store has: the index takes a place per row up to the highest row
// named, and a damaged log must not cost more than the check that refuses it.
void seal_read_back_log(const Adjacency& adjacency) {
  constexpr std::uint64_t kLongLog = std::uint64_t{1} << 16;
  constexpr std::uint64_t kRowsPerChange = 16;
  const std::uint64_t len = adjacency.deltas().len();
  if (len < kLongLog) return;
  std::uint64_t rows = 0;
  bool inserts_in_row_order = true;
  std::uint64_t next_edge = 0;  // the lowest row the next insert may name
  for (PagedVecIter<AdjacencyDelta> it = adjacency.deltas().iter(); !(it == std::default_sentinel); ++it) {
    rows = std::max<std::uint64_t>(rows, std::uint64_t{std::max(it->source, it->target)} + 1);
    inserts_in_row_order &= it->kind == AdjacencyDelta::Kind::Insert && it->edge >= next_edge;
    next_edge = std::uint64_t{it->edge} + 1;
  }
  if (rows > len * kRowsPerChange) return;
  const auto holds_none = [](const Csr& csr) { return csr.neighbors().empty() && csr.edges().empty(); };
  if (inserts_in_row_order && holds_none(adjacency.outgoing()) && holds_none(adjacency.incoming())) return;
  (void)adjacency.sealed_deltas();
}

GraphStore settle_graph(GraphPieces g) {
  GraphStore::Parts& p = g.p;
  // The two filings rebuild their hash maps independently.
  types::parallel_invoke([&] { settle_stored_filing(p.nodes, std::move(g.node_filing)); },
                         [&] { settle_stored_filing(p.edges, std::move(g.edge_filing)); });
  p.nodes.label_deltas = settle_label_overrides(g.label_overrides, p.nodes.rows());
  GraphStore store = GraphStore::from_settled_parts(std::move(p));
  // Each count is a pass of its own over the rows (ten million relationships
  // for the last), kept in a cache of its own.
  types::parallel_invoke([&] { (void)store.live_counts(); }, [&] { (void)store.label_counts(); },
                         [&] { (void)store.edge_type_counts(); });
  return store;
}

// Below this many buffered bytes the graph is decoded in order: the tasks
// cost more than they save.
constexpr std::size_t kSideBySideBytes = std::size_t{1} << 20;
// The fewest changes per piece of a relationship log read in pieces: below
// it a piece's task and its buffer cost more than they save.
constexpr std::uint64_t kLogPieceChanges = std::uint64_t{1} << 16;

// The length of the one item at the start of `bytes`, for definite items
// only: a tight walk over heads, several times faster than the decoder's own
// skip. Nothing for an indefinite length, a reserved head, a nesting deeper
// than `nesting` or an item that runs past the end; the caller then reads in
// order, with the decoder's errors.
// The whole length of an item by its first byte, where the head alone tells
// it: integers, simple values, floats and strings of under 24 bytes; 0 for
// any other head. The long columns are runs of such items.
constexpr std::array<std::uint8_t, 256> kSelfSizedItems = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    const unsigned major = b >> 5, info = b & 31;
    const unsigned head = info < 24 ? 1 : info < 28 ? 1 + (1u << (info - 24)) : 0;
    if (major == 0 || major == 1 || major == 7) t[b] = static_cast<std::uint8_t>(head);
    if ((major == 2 || major == 3) && info < 24) t[b] = static_cast<std::uint8_t>(1 + info);
  }
  return t;
}();

std::optional<std::size_t> definite_item_length(std::span<const std::uint8_t> bytes, std::size_t nesting) {
  const std::uint8_t* const begin = bytes.data();
  const std::uint8_t* const end = begin + bytes.size();
  const std::uint8_t* p = begin;
  std::vector<std::uint64_t> open;  // items left in each enclosing container
  std::uint64_t left = 1;           // items left at the current level
  for (;;) {
    // Runs of self-sized items, while a whole item of any such size fits.
    while (left > 0 && end - p >= 32) {
      const std::uint8_t n = kSelfSizedItems[*p];
      if (n == 0) break;
      p += n;
      --left;
    }
    while (left == 0) {
      if (open.empty()) return static_cast<std::size_t>(p - begin);
      left = open.back();
      open.pop_back();
    }
    if (p == end) return std::nullopt;
    const std::uint8_t major = *p >> 5;
    const std::uint8_t info = *p & 31;
    std::uint64_t arg = info;
    std::size_t head = 1;
    if (info >= 24) {
      if (info > 27) return std::nullopt;
      head = 1 + (std::size_t{1} << (info - 24));
      if (static_cast<std::size_t>(end - p) < head) return std::nullopt;
      arg = 0;
      for (std::size_t i = 1; i < head; ++i) arg = (arg << 8) | p[i];
    }
    p += head;
    --left;
    switch (major) {
      case 2:
      case 3:
        if (arg > static_cast<std::uint64_t>(end - p)) return std::nullopt;
        p += arg;
        break;
      case 4:
      case 5:
        if (major == 5 && arg > UINT64_MAX / 2) return std::nullopt;
        if (major == 5) arg *= 2;
        if (arg == 0) {
          if (open.size() + 1 > nesting) return std::nullopt;
          break;
        }
        if (open.size() + 1 > nesting || arg > static_cast<std::uint64_t>(end - p)) return std::nullopt;
        open.push_back(left);
        left = arg;
        break;
      case 6: ++left; break;  // the tagged item follows
      default: break;         // integers, simple values and floats: the head is the item
    }
  }
}

// The stored graph from a decoder over a buffer, its entries found by
// skipping (far cheaper than decoding them) and then decoded side by side.
// Nothing when the input is not in memory or is anything but a plain stored
// graph (a definite map of known, distinct keys) decoded without error: the
// in-order reader then decides, with its own errors, and `d` is untouched.
std::optional<GraphStore> deserialize_graph_side_by_side(Decoder& d, std::size_t min_bytes,
                                                         std::uint64_t log_piece_changes) {
  // The unread bytes in place: all of them for a decoder over a buffer, the
  // window read so far for a stream, where a graph that does not end inside
  // it fails the scan below and is read in order.
  const std::span<const std::uint8_t> rest = d.window(0);
  if (rest.data() == nullptr || rest.size() < min_bytes || d.nesting_left() < 2) return std::nullopt;
  // The map's values are read one level down, as the in-order reader reads them.
  const std::size_t nesting = d.nesting_left() - 1;
  constexpr std::size_t kFields = std::size(kGraphFields);
  GraphPieces pieces;
  std::atomic<bool> failed{false};
  cbor::FieldMask seen = 0;
  std::size_t map_end = 0;
  // Each entry is decoded on a task of its own as soon as the scan has found
  // its end, so that the scan runs beside the decoding of the entries before.
  types::TaskGroup decoding;
  const auto decode_entry = [&](std::size_t f, std::span<const std::uint8_t> bytes) {
    if (failed.load(std::memory_order_relaxed)) return;
    Decoder part(bytes, nesting);
    if (!read_graph_field(part, f, pieces) || part.offset() != bytes.size())
      failed.store(true, std::memory_order_relaxed);
  };
  // The entries from the first of the relationships' on are decoded in order
  // on one task instead of being walked: they are most of the bytes (the
  // adjacency alone is every relationship's change, ten items each), long
  // runs of plain items that cost about as much to walk as to decode, and, as
  // written, only the layout version follows them; the node entries before
  // them are walked and decoded side by side meanwhile.
  // `tail_seen` and `tail_end` are the task's own until the group is waited on.
  cbor::FieldMask tail_seen = 0;
  std::size_t tail_end = 0;
  const auto decode_tail = [&](std::size_t f, std::size_t begin, std::uint64_t entries) {
    if (failed.load(std::memory_order_relaxed)) return;
    Decoder part(rest.subspan(begin), nesting);
    const auto read = [&]() -> bool {
      for (std::uint64_t i = 0; i < entries; ++i) {
        if (i > 0) {
          auto key = part.read_str_or_bytes();
          if (!key) return false;
          f = 0;
          while (f < kFields && kGraphFields[f] != *key) ++f;
          if (f == kFields || ((seen | tail_seen) & (cbor::FieldMask{1} << f))) return false;
        }
        tail_seen |= cbor::FieldMask{1} << f;
        if (!read_graph_field(part, f, pieces, log_piece_changes)) return false;
        if (f == kAdjacencyField) seal_read_back_log(pieces.p.adjacency->value);
      }
      return true;
    };
    if (!read()) {
      failed.store(true, std::memory_order_relaxed);
      return;
    }
    tail_end = begin + static_cast<std::size_t>(part.offset());
  };
  bool tail = false;
  const auto scan_entries = [&]() -> bool {
    Decoder scan(rest, d.nesting_left());
    auto h = scan.pull_untagged();
    if (!h || h->kind != cbor::Header::Kind::Map || h->indefinite || h->arg > kFields) return false;
    if (!scan.enter()) return false;
    for (std::uint64_t i = 0; i < h->arg; ++i) {
      auto key = scan.read_str_or_bytes();
      if (!key) return false;
      std::size_t f = 0;
      while (f < kFields && kGraphFields[f] != *key) ++f;
      if (f == kFields || (seen & (cbor::FieldMask{1} << f))) return false;
      seen |= cbor::FieldMask{1} << f;
      const auto begin = static_cast<std::size_t>(scan.offset());
      if (f >= kFirstEdgeField && f <= kAdjacencyField) {
        tail = true;
        decoding.run([&decode_tail, f, begin, entries = h->arg - i] { decode_tail(f, begin, entries); });
        return true;
      }
      const auto length = definite_item_length(rest.subspan(begin), nesting);
      if (!length) return false;
      decoding.run([&decode_entry, f, bytes = rest.subspan(begin, *length)] { decode_entry(f, bytes); });
      scan.advance(*length);
    }
    scan.leave();
    map_end = static_cast<std::size_t>(scan.offset());
    return true;
  };
  const bool scanned = scan_entries();
  decoding.wait();
  if (!scanned || failed.load()) return std::nullopt;
  if (tail) {
    seen |= tail_seen;
    map_end = tail_end;
  }
  if ((seen & kGraphRequired) != kGraphRequired) return std::nullopt;
  d.advance(map_end);
  return settle_graph(std::move(pieces));
}

}  // namespace

DecodeResult<GraphStore> deserialize_graph(Decoder& d) { return deserialize_graph(d, kSideBySideBytes); }

DecodeResult<GraphStore> deserialize_graph(Decoder& d, std::size_t side_by_side_bytes) {
  return deserialize_graph(d, side_by_side_bytes, kLogPieceChanges);
}

DecodeResult<GraphStore> deserialize_graph(Decoder& d, std::size_t side_by_side_bytes,
                                           std::uint64_t log_piece_changes) {
  if (auto g = deserialize_graph_side_by_side(d, side_by_side_bytes, log_piece_changes)) return std::move(*g);
  GraphPieces pieces;
  const cbor::FieldMask seen =
      QV_TRY(cbor::read_fields(d, kGraphFields, [&](std::size_t f) { return read_graph_field(d, f, pieces); }));
  QV_CHECK(cbor::require_fields(seen, kGraphFields, kGraphRequired));
  return settle_graph(std::move(pieces));
}

namespace {

// The value of section entry `f`, in the form write_section_field writes.
DecodeResult<void> read_section_field(Decoder& d, std::size_t f, GraphPieces& g) {
  switch (f) {
    case 13: g.p.edges.sources = QV_TRY(read_u32_words(d, kGraphFields[f])); return {};
    case 14: g.p.edges.targets = QV_TRY(read_u32_words(d, kGraphFields[f])); return {};
    case 21: {
      auto box = types::Rc<AdjacencyBox>::make();
      box->value = QV_TRY(read_compact_adjacency(d));
      g.p.adjacency = std::move(box);
      return {};
    }
    default: return read_graph_field(d, f, g, kLogPieceChanges);
  }
}

class SectionedGraphReader final : public SectionedGraph {
 public:
  std::span<const std::string_view> null_entries() const override { return null_names_; }

  DecodeResult<void> read_section(std::string_view name, Decoder& d) override {
    std::size_t f = 0;
    while (f < std::size(kGraphFields) && kGraphFields[f] != name) ++f;
    if (f == std::size(kGraphFields) || !(null_ & (cbor::FieldMask{1} << f)))
      return cbor::fail_decode(cbor::custom(fmt::format("the stored graph holds no null entry {}", name)));
    if (read_.fetch_or(cbor::FieldMask{1} << f) & (cbor::FieldMask{1} << f))
      return cbor::fail_decode(cbor::custom(fmt::format("the stored graph's entry {} is read twice", name)));
    QV_CHECK(read_section_field(d, f, pieces_));
    if (f == kAdjacencyField) seal_read_back_log(pieces_.p.adjacency->value);
    return {};
  }

  DecodeResult<GraphStore> finish() override {
    const cbor::FieldMask unread = null_ & ~read_.load();
    for (std::size_t f = 0; f < std::size(kGraphFields); ++f) {
      if (unread & (cbor::FieldMask{1} << f))
        return cbor::fail_decode(
            cbor::custom(fmt::format("the stored graph's entry {} has no section", kGraphFields[f])));
    }
    QV_CHECK(cbor::require_fields(seen_ | null_, kGraphFields, kGraphRequired));
    // A word column's count is known only here: the relationships' ids are
    // a section of their own.
    const std::uint64_t relationships = pieces_.p.edges.ids.len();
    for (const std::size_t f : {std::size_t{13}, std::size_t{14}}) {
      const std::uint64_t n = (f == 13 ? pieces_.p.edges.sources : pieces_.p.edges.targets).len();
      if ((null_ & (cbor::FieldMask{1} << f)) && n != relationships)
        return cbor::fail_decode(cbor::custom(
            fmt::format("the section {} holds {} words for {} relationships", kGraphFields[f], n, relationships)));
    }
    return settle_graph(std::move(pieces_));
  }

  DecodeResult<void> read_map(Decoder& d) {
    seen_ = QV_TRY(cbor::read_fields(d, kGraphFields, [&](std::size_t f) -> DecodeResult<void> {
      if (kSectionMask & (cbor::FieldMask{1} << f)) {
        Header h = QV_TRY(d.pull_untagged());
        if (h.kind == Header::Kind::Simple && h.arg == cbor::kNull) {
          null_ |= cbor::FieldMask{1} << f;
          null_names_.push_back(kGraphFields[f]);
          return {};
        }
        d.push_back(h);
      }
      return read_graph_field(d, f, pieces_);
    }));
    seen_ &= ~null_;
    return {};
  }

 private:
  GraphPieces pieces_;
  cbor::FieldMask seen_ = 0, null_ = 0;
  std::atomic<cbor::FieldMask> read_{0};  // sections read, from any thread
  std::vector<std::string_view> null_names_;
};

}  // namespace

DecodeResult<std::unique_ptr<SectionedGraph>> deserialize_graph_map(Decoder& d) {
  auto g = std::make_unique<SectionedGraphReader>();
  QV_CHECK(g->read_map(d));
  return std::unique_ptr<SectionedGraph>(std::move(g));
}

}  // namespace qv::graph
