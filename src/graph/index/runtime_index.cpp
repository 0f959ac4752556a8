#include "graph/index/runtime_index.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <span>

#include "graph/index/posting_bytes.h"
#include "graph/index/tokenizer.h"
#include "types/parallel.h"
#include "types/saturating.h"

namespace qv::graph {

using types::sat_add;
using types::sat_mul;

using types::ErrorCode;

namespace {

// Value order of two numeric keys, neither of them NaN.
std::strong_ordering numeric_cmp(const IndexKey& a, const IndexKey& b) noexcept {
  const bool ai = a.kind() == IndexKeyKind::Integer, bi = b.kind() == IndexKeyKind::Integer;
  if (ai && bi) return a.word_a() <=> b.word_a();
  if (ai) return compare_int_double(a.word_a(), b.as_float());
  if (bi) return 0 <=> compare_int_double(b.word_a(), a.as_float());
  const double x = a.as_float(), y = b.as_float();
  return x < y ? std::strong_ordering::less : (x > y ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// The smallest key of a variant.
IndexKey min_key_of(IndexKeyKind kind) {
  constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  switch (kind) {
    case IndexKeyKind::Boolean: return IndexKey::boolean(false);
    case IndexKeyKind::Integer: return IndexKey::integer(lo);
    case IndexKeyKind::Float: return IndexKey::float_(-std::numeric_limits<double>::infinity());
    case IndexKeyKind::String: return IndexKey::string("");
    case IndexKeyKind::Bytes: return IndexKey::bytes({});
    case IndexKeyKind::Date: return IndexKey::date(lo);
    case IndexKeyKind::LocalTime: return IndexKey::local_time(lo);
    case IndexKeyKind::ZonedTime: return IndexKey::zoned_time(lo, std::numeric_limits<std::int32_t>::min());
    case IndexKeyKind::LocalDateTime: return IndexKey::local_date_time(lo, 0);
    case IndexKeyKind::ZonedDateTime: return IndexKey::zoned_date_time(lo, 0, "");
    case IndexKeyKind::Duration: return IndexKey::duration(lo, lo, lo, std::numeric_limits<std::int32_t>::min());
    case IndexKeyKind::Composite: return IndexKey::composite({});
  }
  return IndexKey();
}

// What a range admits: a test per key plus where its keys sit in the order.
struct RangeFilter {
  const RangeBound* lower;
  const RangeBound* upper;
  bool numeric = false;
  IndexKeyKind kind = IndexKeyKind::Boolean;

  bool above_lower(const IndexKey& k) const {
    if (lower->kind == BoundKind::Unbounded) return true;
    const auto c = numeric ? numeric_cmp(k, lower->key) : (k <=> lower->key);
    return c > 0 || (c == 0 && lower->kind == BoundKind::Inclusive);
  }
  bool below_upper(const IndexKey& k) const {
    if (upper->kind == BoundKind::Unbounded) return true;
    const auto c = numeric ? numeric_cmp(k, upper->key) : (k <=> upper->key);
    return c < 0 || (c == 0 && upper->kind == BoundKind::Inclusive);
  }
  bool admits(const IndexKey& k) const {
    if (numeric) {
      if (!k.is_numeric() || k.is_nan()) return false;
    } else if (k.kind() != kind) {
      return false;
    }
    return above_lower(k) && below_upper(k);
  }
  // Past the upper bound: nothing later in this section can be admitted.
  bool past_upper(const IndexKey& k) const {
    if (upper->kind == BoundKind::Unbounded) return false;
    if (numeric) return !k.is_nan() && numeric_cmp(k, upper->key) > 0;
    return (k <=> upper->key) > 0;
  }
};

// Where a walk of one numeric section starts: at or before the first key that
// can lie above the lower bound.
IndexKey numeric_seek(IndexKeyKind section, const RangeBound& lower) {
  if (lower.kind == BoundKind::Unbounded || lower.key.kind() == section) {
    return lower.kind == BoundKind::Unbounded ? min_key_of(section) : lower.key;
  }
  if (section == IndexKeyKind::Integer) {
    const double f = lower.key.as_float();
    if (f <= -9223372036854775808.0) return min_key_of(section);
    if (f >= 9223372036854775808.0) return IndexKey::integer(std::numeric_limits<std::int64_t>::max());
    return IndexKey::integer(static_cast<std::int64_t>(std::floor(f)));
  }
  const double d = static_cast<double>(lower.key.word_a());
  return IndexKey::float_(std::nextafter(d, -std::numeric_limits<double>::infinity()));
}

template <typename K>
types::Result<void> write_delta_log(cbor::Encoder& enc, const PostingDeltaLog<K>& log, std::string_view key_name) {
  QV_CHECK(enc.write_map_head(log.len()));
  for (auto it = log.iter(); const auto* e = it.next();) {
    QV_CHECK(enc.write_u128(e->key));
    const auto& items = e->value->value;
    QV_CHECK(enc.write_array_head(items.size()));
    for (const Delta<K>& d : items) {
      QV_CHECK(enc.write_map_head(2));
      QV_CHECK(enc.write_text(key_name));
      if constexpr (std::is_same_v<K, IndexKey>) {
        QV_CHECK(d.key->value.serialize(enc));
      } else {
        QV_CHECK(enc.write_text(d.key->value));
      }
      QV_CHECK(enc.write_text("changes"));
      QV_CHECK(write_row_changes(enc, d.changes));
    }
  }
  return {};
}

template <typename K>
cbor::DecodeResult<K> read_delta_key(cbor::Decoder& d) {
  if constexpr (std::is_same_v<K, IndexKey>) {
    return IndexKey::deserialize(d);
  } else {
    return std::string(QV_TRY(d.read_text()));
  }
}

// Files a stored delta under the bucket of its own key, merging into a delta
// already there for an equal key (stored slots are not trusted).
template <typename K>
void refile_delta(PostingDeltaLog<K>& log, K key, RowChanges changes) {
  const u128 bucket = bucket_of(key);
  if (DeltaList<K>* slot = log.find_cow(bucket)) {
    auto& items = slot->make_mut().value;
    for (Delta<K>& d : items) {
      if (d.key->value == key) {
        for (auto it = changes.iter(); const auto* c = it.next();) d.changes.insert_cow(c->key, c->value);
        return;
      }
    }
    items.push_back(Delta<K>{make_rc_box(std::move(key)), std::move(changes)});
    return;
  }
  std::vector<Delta<K>> items;
  items.push_back(Delta<K>{make_rc_box(std::move(key)), std::move(changes)});
  log.insert_cow(bucket, make_rc_box(std::move(items)));
}

template <typename K>
cbor::DecodeResult<PostingDeltaLog<K>> read_delta_log(cbor::Decoder& d, std::string_view key_name) {
  const cbor::Header h = QV_TRY(d.pull_untagged());
  if (h.kind != cbor::Header::Kind::Map) return cbor::fail_decode(cbor::invalid_type(h.unexpected(), "map"));
  cbor::Decoder::Seq seq = QV_TRY(d.begin_container(h));
  std::vector<MapKey> slots;
  PostingDeltaLog<K> log;
  while (QV_TRY(d.next(seq))) {
    slots.push_back(QV_TRY(d.read_u128()));
    cbor::Decoder::Seq items = QV_TRY(d.begin_array());
    while (QV_TRY(d.next(items))) {
      const std::string_view names[] = {key_name, "changes"};
      std::optional<K> key;
      std::optional<RowChanges> changes;
      const cbor::FieldMask seen = QV_TRY(cbor::read_fields(d, names, [&](std::size_t f) -> cbor::DecodeResult<void> {
        if (f == 0) {
          key = QV_TRY(read_delta_key<K>(d));
        } else {
          changes = QV_TRY(read_row_changes(d));
        }
        return {};
      }));
      QV_CHECK(cbor::require_fields(seen, names, 0b11));
      refile_delta(log, std::move(*key), std::move(*changes));
    }
  }
  std::sort(slots.begin(), slots.end());
  if (std::adjacent_find(slots.begin(), slots.end()) != slots.end())
    return cbor::fail_decode(cbor::custom("persistent map contains a duplicate key"));
  return log;
}

// The keys of a stored posting map as they are read: bare words while every
// key is an integer, the keys themselves from the first that is not.
template <typename K>
struct ReadKeys {
  std::vector<K> keys;
  std::vector<std::int64_t> words;
  bool integers = std::is_same_v<K, IndexKey>;

  std::size_t size() const noexcept { return integers ? words.size() : keys.size(); }
  void reserve(std::size_t n) {
    if (integers) {
      words.reserve(n);
    } else {
      keys.reserve(n);
    }
  }
  std::size_t capacity() const noexcept { return integers ? words.capacity() : keys.capacity(); }
  void push(K key) {
    if constexpr (std::is_same_v<K, IndexKey>) {
      if (integers && key.kind() == IndexKeyKind::Integer) {
        words.push_back(key.word_a());
        return;
      }
      if (integers) {
        keys.reserve(std::max(words.capacity(), words.size() + 1));
        for (std::int64_t w : words) keys.push_back(IndexKey::integer(w));
        words = {};
        integers = false;
      }
    }
    keys.push_back(std::move(key));
  }
  bool ascending() const noexcept {
    if (integers) return std::adjacent_find(words.begin(), words.end(), std::greater_equal<>()) == words.end();
    return std::adjacent_find(keys.begin(), keys.end(), [](const K& a, const K& b) { return !(a < b); }) == keys.end();
  }
};

template <typename K>
cbor::DecodeResult<PostingMapRef<K>> read_posting_map(cbor::Decoder& d) {
  using Entry = typename PostingMap<K>::Entry;
  const cbor::Header h = QV_TRY(d.pull_untagged());
  if (h.kind != cbor::Header::Kind::Map) return cbor::fail_decode(cbor::invalid_type(h.unexpected(), "map"));
  cbor::Decoder::Seq seq = QV_TRY(d.begin_container(h));
  ReadKeys<K> keys;
  std::vector<PostingRows> rows;
  // Growing by doubling would move a million postings several times over; a
  // length read ahead of its entries is trusted only up to a bound.
  if (const auto n = seq.size()) {
    keys.reserve(std::min<std::uint64_t>(*n, 1u << 20));
    rows.reserve(std::min<std::uint64_t>(*n, 1u << 20));
  }
  // A one-row posting is read in place from its bytes. The other bitmaps'
  // bytes are copied out of the stream and decoded in parallel once the map
  // is read: an index over a million nodes may hold a million of them.
  std::vector<std::uint8_t> arena;
  std::vector<std::uint64_t> ends;
  const auto decode_bitmaps = [&]() -> cbor::DecodeResult<void> {
    std::atomic<bool> bad = false;
    types::parallel_for(
        tbb::blocked_range<std::size_t>(0, ends.size(), 2048), [&](const tbb::blocked_range<std::size_t>& r) {
          for (std::size_t i = r.begin(); i < r.end() && !bad.load(std::memory_order_relaxed); ++i) {
            if (!rows[i].empty()) continue;  // read in place
            const std::uint64_t begin = i == 0 ? 0 : ends[i - 1];
            auto bitmap = row_bitmap_from_bytes(std::span<const std::uint8_t>(arena).subspan(begin, ends[i] - begin));
            if (!bitmap) {
              bad.store(true, std::memory_order_relaxed);
              return;
            }
            rows[i] = PostingRows(std::move(*bitmap));
          }
        });
    // Every bitmap fails with the same error, so which one is found first
    // does not show.
    if (bad.load()) return cbor::fail_decode(row_bitmap_error());
    return {};
  };
  // A failure in the stream is reported after those of the bitmaps before
  // it, in the order reading them one by one would meet them.
  const auto failed = [&](cbor::DecodeError e) -> cbor::DecodeResult<PostingMapRef<K>> {
    QV_CHECK(decode_bitmaps());
    return cbor::fail_decode(std::move(e));
  };
  // Past the trusted bound the stated length is reached without doubling
  // beyond it: slack capacity would be held for the life of the index.
  const auto grow = [&seq](auto& column, std::size_t size, std::size_t capacity) {
    if (size != capacity) return;
    const std::uint64_t doubled = std::max<std::uint64_t>(2 * capacity, 1);
    const std::uint64_t stated = size + 1 + seq.size().value_or(doubled);  // this entry and those after
    column.reserve(std::min(doubled, stated));
  };
  while (true) {
    auto more = d.next(seq);
    if (!more) return failed(std::move(more).error());
    if (!*more) break;
    auto key = read_delta_key<K>(d);
    if (!key) return failed(std::move(key).error());
    const std::size_t at = arena.size();
    if (auto bytes = append_row_bitmap_bytes(d, arena); !bytes) return failed(std::move(bytes).error());
    // The table's positions stop short of 2^31 entries.
    if (rows.size() + 1 >= (std::size_t{1} << 31)) return failed(cbor::custom("posting map holds too many keys"));
    grow(keys, keys.size(), keys.capacity());
    grow(rows, rows.size(), rows.capacity());
    keys.push(std::move(*key));
    if (auto one = single_row_of_bytes(std::span<const std::uint8_t>(arena).subspan(at))) {
      arena.resize(at);
      rows.push_back(PostingRows::one(*one));
    } else {
      rows.emplace_back();
    }
    ends.push_back(arena.size());
  }
  QV_CHECK(decode_bitmaps());
  // The writer's order (keys strictly ascending) needs no sort and no copy:
  // a million entries for an index over a million nodes.
  if (keys.ascending()) {
    if (std::any_of(rows.begin(), rows.end(), [](const PostingRows& r) { return r.empty(); })) {
      std::size_t kept = 0;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].empty()) continue;
        if (keys.integers) {
          keys.words[kept] = keys.words[i];
        } else {
          keys.keys[kept] = std::move(keys.keys[i]);
        }
        rows[kept++] = std::move(rows[i]);
      }
      rows.resize(kept);
      if (keys.integers) {
        keys.words.resize(kept);
      } else {
        keys.keys.resize(kept);
      }
    }
    if constexpr (std::is_same_v<K, IndexKey>) {
      if (keys.integers) return PostingMapRef<K>::make(IntegerKeys{}, std::move(keys.words), std::move(rows));
    }
    return PostingMapRef<K>::make(std::move(keys.keys), std::move(rows));
  }
  // A repeated key keeps the later posting; empty postings carry nothing.
  std::vector<Entry> entries;
  entries.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if constexpr (std::is_same_v<K, IndexKey>) {
      if (keys.integers) {
        entries.push_back(Entry{IndexKey::integer(keys.words[i]), std::move(rows[i])});
        continue;
      }
    }
    entries.push_back(Entry{std::move(keys.keys[i]), std::move(rows[i])});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::vector<Entry> out;
  out.reserve(entries.size());
  for (Entry& e : entries) {
    if (!out.empty() && out.back().key == e.key) {
      out.back() = std::move(e);
    } else {
      out.push_back(std::move(e));
    }
  }
  std::erase_if(out, [](const Entry& e) { return e.rows.empty(); });
  return PostingMapRef<K>::make(std::move(out));
}

template <typename K>
types::Result<void> write_posting_map(cbor::Encoder& enc, const PostingMap<K>* map) {
  if (map == nullptr) return enc.write_map_head(0);
  QV_CHECK(enc.write_map_head(map->size()));
  K scratch{};
  for (std::size_t i = 0; i < map->size(); ++i) {
    if constexpr (std::is_same_v<K, IndexKey>) {
      QV_CHECK(map->key(i, scratch).serialize(enc));
    } else {
      QV_CHECK(enc.write_text(map->key(i, scratch)));
    }
    QV_CHECK(write_posting_rows(enc, map->rows(i)));
  }
  return {};
}

types::Result<void> write_terms(cbor::Encoder& enc, const TermSet& terms) {
  QV_CHECK(enc.write_array_head(terms.size()));
  for (const std::string& t : terms) QV_CHECK(enc.write_text(t));
  return {};
}

cbor::DecodeResult<TermSetRef> read_terms(cbor::Decoder& d) {
  cbor::Decoder::Seq seq = QV_TRY(d.begin_array());
  TermSet terms;
  while (QV_TRY(d.next(seq))) terms.emplace_back(QV_TRY(d.read_text()));
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return make_rc_box(std::move(terms));
}

cbor::DecodeResult<ScalarPostings> read_scalar_body(cbor::Decoder& d) {
  static constexpr std::string_view kNames[] = {"postings", "deltas"};
  ScalarPostings p;
  const cbor::FieldMask seen = QV_TRY(cbor::read_fields(d, kNames, [&](std::size_t f) -> cbor::DecodeResult<void> {
    if (f == 0) {
      p.postings = QV_TRY(read_posting_map<IndexKey>(d));
    } else {
      p.deltas = QV_TRY(read_delta_log<IndexKey>(d, "key"));
    }
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kNames, 0b01));
  return p;
}

cbor::DecodeResult<TextIndex> read_text_body(cbor::Decoder& d) {
  static constexpr std::string_view kNames[] = {"postings", "rows", "posting_deltas", "row_overrides"};
  TextIndex t;
  const cbor::FieldMask seen = QV_TRY(cbor::read_fields(d, kNames, [&](std::size_t f) -> cbor::DecodeResult<void> {
    switch (f) {
      case 0: t.postings = QV_TRY(read_posting_map<std::string>(d)); return {};
      case 1: {
        const cbor::Header h = QV_TRY(d.pull_untagged());
        if (h.kind != cbor::Header::Kind::Map) return cbor::fail_decode(cbor::invalid_type(h.unexpected(), "map"));
        cbor::Decoder::Seq seq = QV_TRY(d.begin_container(h));
        while (QV_TRY(d.next(seq))) {
          const std::uint32_t row = QV_TRY(d.read_u32());
          t.rows.insert_cow(row_key(row), QV_TRY(read_terms(d)));  // a repeated row keeps the later set
        }
        return {};
      }
      case 2: t.posting_deltas = QV_TRY(read_delta_log<std::string>(d, "term")); return {};
      default: {
        const cbor::Header h = QV_TRY(d.pull_untagged());
        if (h.kind != cbor::Header::Kind::Map) return cbor::fail_decode(cbor::invalid_type(h.unexpected(), "map"));
        cbor::Decoder::Seq seq = QV_TRY(d.begin_container(h));
        while (QV_TRY(d.next(seq))) {
          const MapKey row = QV_TRY(d.read_u128());
          std::optional<TermSetRef> set;
          const cbor::Header v = QV_TRY(d.peek());
          if (v.kind == cbor::Header::Kind::Simple && (v.arg == cbor::kNull || v.arg == cbor::kUndefined)) {
            QV_CHECK(d.read_null());
          } else {
            set = QV_TRY(read_terms(d));
          }
          if (t.row_overrides.insert(row, std::move(set)).has_value())
            return cbor::fail_decode(cbor::custom("persistent map contains a duplicate key"));
        }
        return {};
      }
    }
  }));
  QV_CHECK(cbor::require_fields(seen, kNames, 0b0011));
  return t;
}

cbor::DecodeResult<VectorRuntime> read_vector_body(cbor::Decoder& d) {
  VectorRuntime v;
  auto read_approximate = [&]() -> cbor::DecodeResult<void> {
    const cbor::Header h = QV_TRY(d.peek());
    if (h.kind == cbor::Header::Kind::Simple && (h.arg == cbor::kNull || h.arg == cbor::kUndefined)) {
      QV_CHECK(d.read_null());
      return {};
    }
    v.approximate = types::Rc<IvfPqIndex>::make(QV_TRY(IvfPqIndex::decode(d)));
    return {};
  };
  const cbor::Header h = QV_TRY(d.peek());
  if (h.kind == cbor::Header::Kind::Array) {
    cbor::Decoder::Seq seq = QV_TRY(d.begin_array());
    constexpr std::string_view kLen = "struct variant RuntimeIndex::Vector with 2 elements";
    if (!QV_TRY(d.next(seq))) return cbor::fail_decode(cbor::invalid_length(0, kLen));
    v.property = types::PropertyId(QV_TRY(d.read_u64()));
    if (!QV_TRY(d.next(seq))) return cbor::fail_decode(cbor::invalid_length(1, kLen));
    QV_CHECK(read_approximate());
    while (QV_TRY(d.next(seq))) QV_CHECK(d.skip());
    return v;
  }
  if (h.kind != cbor::Header::Kind::Map)
    return cbor::fail_decode(cbor::invalid_type(h.unexpected(), "struct variant RuntimeIndex::Vector"));
  static constexpr std::string_view kNames[] = {"property", "approximate"};
  const cbor::FieldMask seen = QV_TRY(cbor::read_fields(d, kNames, [&](std::size_t f) -> cbor::DecodeResult<void> {
    if (f == 0) {
      v.property = types::PropertyId(QV_TRY(d.read_u64()));
      return {};
    }
    return read_approximate();
  }));
  QV_CHECK(cbor::require_fields(seen, kNames, 0b01));
  return v;
}

}  // namespace

std::optional<RowBitmap> ScalarPostings::get_exact(const IndexKey& key) const {
  RowBitmap rows = effective_posting(postings.get(), deltas, key, index_key_bucket(key));
  if (rows.isEmpty()) return std::nullopt;
  return rows;
}

std::optional<RowBitmap> ScalarPostings::get(const IndexKey& key) const {
  std::optional<RowBitmap> out;
  for (const IndexKey& k : numeric_equal_keys(key)) {
    if (auto rows = get_exact(k)) {
      if (out) {
        *out |= *rows;
      } else {
        out = std::move(rows);
      }
    }
  }
  return out;
}

void ScalarPostings::append_rows(const IndexKey& key, std::vector<std::uint32_t>& out) const {
  auto append = [&out](const RowBitmap& rows) {
    const std::size_t at = out.size();
    out.resize(at + rows.cardinality());
    rows.toUint32Array(out.data() + at);
  };
  if (key.kind() == IndexKeyKind::Composite) {
    if (auto rows = get(key)) append(*rows);
    return;
  }
  if (key.is_nan()) return;
  // Rows of one exact key: the base posting as it stands unless the log
  // changed that key.
  auto add = [&](const IndexKey& k) {
    if (!deltas.empty()) {
      const u128 bucket = index_key_bucket(k);
      if (find_changes(deltas, k, bucket) != nullptr) {
        append(effective_posting(postings.get(), deltas, k, bucket));
        return;
      }
    }
    if (!postings || !postings->may_hold(k)) return;
    postings->append_rows(k, out);
  };
  const std::size_t start = out.size();
  add(key);
  if (std::optional<IndexKey> twin = numeric_twin(key)) {
    const std::size_t mid = out.size();
    add(*twin);
    if (mid != start && out.size() != mid) {
      std::inplace_merge(out.begin() + static_cast<std::ptrdiff_t>(start),
                         out.begin() + static_cast<std::ptrdiff_t>(mid), out.end());
    }
  }
}

std::uint64_t ScalarPostings::exact_cardinality(const IndexKey& key) const {
  const u128 bucket = index_key_bucket(key);
  const PostingRows* base = postings ? postings->find(key, bucket) : nullptr;
  return posting_cardinality(base, find_changes(deltas, key, bucket));
}

std::uint64_t ScalarPostings::cardinality(const IndexKey& key) const {
  std::uint64_t n = 0;
  // A row holds one key per index, so the rows of different keys are distinct.
  for (const IndexKey& k : numeric_equal_keys(key)) n = sat_add(n, exact_cardinality(k));
  return n;
}

RowBitmap ScalarPostings::between(const RangeBound& lower, const RangeBound& upper) const {
  RowBitmap out;
  const PostingMap<IndexKey>* base = postings.get();
  const bool lo = lower.kind != BoundKind::Unbounded, hi = upper.kind != BoundKind::Unbounded;
  auto add_base = [&](const IndexKey& key, const PostingRows& rows) {
    const RowChanges* changes = deltas.empty() ? nullptr : find_changes(deltas, key);
    if (changes == nullptr) {
      rows.add_to(out);
      return;
    }
    RowBitmap changed = rows.to_bitmap();
    apply_changes(changed, changes);
    out |= changed;
  };
  IndexKey scratch;
  auto add_logged = [&](auto&& admits) {
    for (auto it = deltas.iter(); const auto* bucket = it.next();) {
      for (const Delta<IndexKey>& d : bucket->value->value) {
        if (base != nullptr && base->find(d.key->value, bucket->key) != nullptr) continue;
        if (!admits(d.key->value)) continue;
        RowBitmap rows;
        apply_changes(rows, &d.changes);
        out |= rows;
      }
    }
  };

  if (!lo && !hi) {
    if (base != nullptr) {
      for (std::size_t i = 0; i < base->size(); ++i) add_base(base->key(i, scratch), base->rows(i));
    }
    add_logged([](const IndexKey&) { return true; });
    return out;
  }
  const IndexKey& some = lo ? lower.key : upper.key;
  RangeFilter f{&lower, &upper, some.is_numeric(), some.kind()};
  if (lo && hi) {
    const bool same_class = f.numeric ? upper.key.is_numeric() : upper.key.kind() == lower.key.kind();
    if (!same_class) return out;
  }
  if ((lo && lower.key.is_nan()) || (hi && upper.key.is_nan())) {
    if (f.numeric) return out;
  }
  if (base != nullptr) {
    auto walk = [&](IndexKeyKind section, const IndexKey& seek) {
      for (std::size_t i = base->lower_bound(seek); i < base->size(); ++i) {
        const IndexKey& k = base->key(i, scratch);
        if (k.kind() != section || f.past_upper(k)) break;
        if (k.is_nan() && f.numeric) break;
        if (f.admits(k)) add_base(k, base->rows(i));
      }
    };
    if (f.numeric) {
      walk(IndexKeyKind::Integer, numeric_seek(IndexKeyKind::Integer, lower));
      walk(IndexKeyKind::Float, numeric_seek(IndexKeyKind::Float, lower));
    } else {
      walk(f.kind, lo ? lower.key : min_key_of(f.kind));
    }
  }
  add_logged([&](const IndexKey& k) { return f.admits(k); });
  return out;
}

ScalarPostingShape ScalarPostings::shape() const {
  ScalarPostingShape s;
  for_each_counted_key<IndexKey>(postings.get(), deltas, [&](const IndexKey& key, std::uint64_t n) {
    s.distinct_keys = sat_add(s.distinct_keys, 1);
    s.total_postings = sat_add(s.total_postings, n);
    s.max_postings = std::max(s.max_postings, n);
    s.estimated_bytes = sat_add(s.estimated_bytes, sat_add(index_key_estimated_bytes(key), sat_mul(4, n)));
  });
  return s;
}

const TermSet* TextIndex::terms_of(std::uint32_t row) const {
  if (const auto* o = row_overrides.get(row_key(row))) return o->has_value() ? &(**o)->value : nullptr;
  if (const TermSetRef* r = rows.get(row_key(row))) return &(*r)->value;
  return nullptr;
}

void TextIndex::remove(std::uint32_t row) {
  TermSetRef current;
  if (const auto* o = row_overrides.get(row_key(row))) {
    if (!o->has_value()) return;
    current = **o;
  } else if (const TermSetRef* r = rows.get(row_key(row))) {
    current = *r;
  } else {
    return;
  }
  for (const std::string& term : current->value) append_delta(posting_deltas, std::string(term), row, false);
  row_overrides.insert_cow(row_key(row), std::nullopt);
}

void TextIndex::upsert(std::uint32_t row, std::string_view text) {
  remove(row);
  TermSet terms = term_set(text);
  for (const std::string& term : terms) append_delta(posting_deltas, std::string(term), row, true);
  row_overrides.insert_cow(row_key(row), std::optional<TermSetRef>(make_rc_box(std::move(terms))));
}

RowBitmap TextIndex::term_rows(const std::string& term) const {
  return effective_posting(postings.get(), posting_deltas, term, text_term_bucket(term));
}

std::uint64_t TextIndex::term_cardinality(const std::string& term) const {
  const u128 bucket = text_term_bucket(term);
  const PostingRows* base = postings ? postings->find(term, bucket) : nullptr;
  return posting_cardinality(base, find_changes(posting_deltas, term, bucket));
}

ScalarPostingShape TextIndex::shape() const {
  ScalarPostingShape s;
  for_each_counted_key<std::string>(postings.get(), posting_deltas, [&](const std::string& term, std::uint64_t n) {
    s.distinct_keys = sat_add(s.distinct_keys, 1);
    s.total_postings = sat_add(s.total_postings, n);
    s.max_postings = std::max(s.max_postings, n);
    s.estimated_bytes = sat_add(s.estimated_bytes, sat_add(term.size(), sat_mul(4, n)));
  });
  return s;
}

TextIndex fold_text_build(const TextIndex& building) {
  TextIndex out;
  out.postings = building.materialized_postings();
  out.rows = building.rows;
  for (auto it = building.row_overrides.iter(); const auto* e = it.next();) {
    if (e->value.has_value()) {
      out.rows.insert_cow(e->key, *e->value);
    } else {
      (void)out.rows.remove(e->key);
    }
  }
  return out;
}

types::Result<void> RuntimeIndex::serialize(cbor::Encoder& enc) const {
  QV_CHECK(enc.write_map_head(1));
  QV_CHECK(enc.write_text(graph_index_kind_name(kind_)));
  switch (kind_) {
    case GraphIndexKind::Equality:
    case GraphIndexKind::Range:
      QV_CHECK(enc.write_map_head(2));
      QV_CHECK(enc.write_text("postings"));
      QV_CHECK(write_posting_map(enc, scalar_.postings.get()));
      QV_CHECK(enc.write_text("deltas"));
      return write_delta_log(enc, scalar_.deltas, "key");
    case GraphIndexKind::Text: {
      QV_CHECK(enc.write_map_head(4));
      QV_CHECK(enc.write_text("postings"));
      QV_CHECK(write_posting_map(enc, text_.postings.get()));
      QV_CHECK(enc.write_text("rows"));
      QV_CHECK(enc.write_map_head(text_.rows.len()));
      for (auto it = text_.rows.iter(); const auto* e = it.next();) {
        QV_CHECK(enc.write_u128(e->key));
        QV_CHECK(write_terms(enc, e->value->value));
      }
      QV_CHECK(enc.write_text("posting_deltas"));
      QV_CHECK(write_delta_log(enc, text_.posting_deltas, "term"));
      QV_CHECK(enc.write_text("row_overrides"));
      QV_CHECK(enc.write_map_head(text_.row_overrides.len()));
      for (auto it = text_.row_overrides.iter(); const auto* e = it.next();) {
        QV_CHECK(enc.write_u128(e->key));
        if (e->value.has_value()) {
          QV_CHECK(write_terms(enc, (*e->value)->value));
        } else {
          QV_CHECK(enc.write_null());
        }
      }
      return {};
    }
    case GraphIndexKind::Vector:
      QV_CHECK(enc.write_map_head(2));
      QV_CHECK(enc.write_text("property"));
      QV_CHECK(enc.write_uint(vector_.property.value));
      QV_CHECK(enc.write_text("approximate"));
      if (!vector_.approximate) return enc.write_null();
      return vector_.approximate->encode(enc);
  }
  return {};
}

cbor::DecodeResult<types::Rc<RuntimeIndex>> RuntimeIndex::deserialize(cbor::Decoder& d) {
  types::Rc<RuntimeIndex> out;
  QV_CHECK(cbor::read_enum(d, types::kGraphIndexKindNames, [&](std::size_t v, bool) -> cbor::DecodeResult<void> {
    const auto kind = static_cast<GraphIndexKind>(v);
    switch (kind) {
      case GraphIndexKind::Equality:
      case GraphIndexKind::Range: out = make(kind, QV_TRY(read_scalar_body(d))); return {};
      case GraphIndexKind::Text: out = text(QV_TRY(read_text_body(d))); return {};
      case GraphIndexKind::Vector: out = vector(QV_TRY(read_vector_body(d))); return {};
    }
    return {};
  }));
  return out;
}

types::Result<void> validate_unique_runtime(const RuntimeIndex& runtime) {
  if (runtime.kind() != GraphIndexKind::Equality)
    return types::fail(ErrorCode::QueryType, "uniqueness constraints require an equality runtime");
  const PostingMapRef<IndexKey> folded = runtime.scalar().materialized();
  auto violated = [] {
    return types::fail(ErrorCode::TransactionConflict, "existing data violates the requested uniqueness constraint");
  };
  IndexKey scratch;
  for (std::size_t i = 0; i < folded->size(); ++i) {
    if (folded->rows(i).cardinality() > 1) return violated();
    const IndexKey& key = folded->key(i, scratch);
    // Integer n and Float n.0 are one value: only the Integer side looks, so
    // each pair is checked once.
    if (key.kind() == IndexKeyKind::Integer || key.kind() == IndexKeyKind::Composite) {
      // A map of integer keys alone holds no float to meet.
      if (key.kind() == IndexKeyKind::Integer && !folded->may_hold(IndexKey::float_(0))) continue;
      for (const IndexKey& k : numeric_equal_keys(key)) {
        if (k == key) continue;
        if (folded->find(k) != nullptr) return violated();
      }
    }
  }
  return {};
}

}  // namespace qv::graph
