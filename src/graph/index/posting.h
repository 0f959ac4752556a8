#pragma once
// Postings: the rows of one index key or one text term. A runtime keeps an
// immutable base map of postings, replaced only as a whole by a build, and a
// persistent log of per-row changes that node writes append to; lookups merge
// the two without folding the log.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <roaring/roaring.hh>

#include "graph/index/index_key.h"
#include "graph/persistent/radix_map.h"
#include "graph/persistent/rc_box.h"
#include "types/huge_pages.h"
#include "types/rc.h"

namespace qv::graph {

using RowBitmap = ::Roaring;

// The portable serialisation of a row set, as its bytes.
std::vector<std::uint8_t> row_bitmap_bytes(const RowBitmap& rows);
// Reads a portable serialisation; the bytes must hold exactly one valid set.
cbor::DecodeResult<RowBitmap> row_bitmap_from_bytes(std::span<const std::uint8_t> bytes);
// A byte string, or an array of integers 0..255 giving the same bytes.
cbor::DecodeResult<RowBitmap> read_row_bitmap(cbor::Decoder& d);
types::Result<void> write_row_bitmap(cbor::Encoder& enc, const RowBitmap& rows);

// Bucket of a text term: BLAKE3 over "text-posting", a zero byte, the term.
u128 text_term_bucket(std::string_view term) noexcept;

inline u128 bucket_of(const IndexKey& key) noexcept { return index_key_bucket(key); }
inline u128 bucket_of(const std::string& term) noexcept { return text_term_bucket(term); }
// The in-memory point-lookup hash of a posting map (the stored buckets are
// BLAKE3, too slow to pay on every probe).
inline std::uint64_t table_hash_of(const IndexKey& key) noexcept { return index_key_table_hash(key); }
inline std::uint64_t table_hash_of(const std::string& term) noexcept { return std::hash<std::string>{}(term); }

// Row → membership flag; rows are the low half of the key.
using RowChanges = PersistentMap<bool>;
inline MapKey row_key(std::uint32_t row) noexcept { return map_key(0, row); }

// One key's (or term's) pending changes.
template <typename K>
struct Delta {
  types::Rc<RcBox<K>> key;
  RowChanges changes;
};
template <typename K>
using DeltaList = types::Rc<RcBox<std::vector<Delta<K>>>>;
// Bucket → the deltas of the keys that hash there (one entry per key).
template <typename K>
using PostingDeltaLog = PersistentMap<DeltaList<K>>;

// The rows of one posting. A posting of one row (an id, say) keeps its row in
// place, without a bitmap: an index over a million ids would otherwise hold a
// million bitmaps of three heap blocks each. Only a set whose stored bytes are
// those single_row_bytes writes is kept in place, so every posting is written
// back as the bytes it was read from.
class PostingRows {
 public:
  PostingRows() noexcept = default;
  // Not explicit: a bitmap is a posting's rows.
  PostingRows(RowBitmap rows);  // NOLINT(google-explicit-constructor)
  static PostingRows one(std::uint32_t row) noexcept {
    PostingRows p;
    p.bits_ = (std::uint64_t{row} << 1) | 1;
    return p;
  }
  PostingRows(const PostingRows& o) : bits_(o.many() != nullptr ? boxed(*o.many()) : o.bits_) {}
  PostingRows(PostingRows&& o) noexcept : bits_(std::exchange(o.bits_, 0)) {}
  PostingRows& operator=(const PostingRows& o) {
    if (this != &o) *this = PostingRows(o);
    return *this;
  }
  PostingRows& operator=(PostingRows&& o) noexcept {
    if (this != &o) {
      release();
      bits_ = std::exchange(o.bits_, 0);
    }
    return *this;
  }
  ~PostingRows() { release(); }

  bool empty() const noexcept { return bits_ == 0 || (many() != nullptr && many()->isEmpty()); }
  std::uint64_t cardinality() const noexcept {
    if (const RowBitmap* b = many()) return b->cardinality();
    return bits_ != 0 ? 1 : 0;
  }
  // The row of a posting kept in place.
  std::optional<std::uint32_t> single() const noexcept {
    if ((bits_ & 1) == 0) return std::nullopt;
    return static_cast<std::uint32_t>(bits_ >> 1);
  }
  // The bitmap of a posting not kept in place; null otherwise.
  const RowBitmap* many() const noexcept {
    return (bits_ & 1) == 0 ? reinterpret_cast<const RowBitmap*>(static_cast<std::uintptr_t>(bits_)) : nullptr;
  }
  bool contains(std::uint32_t row) const noexcept {
    if (const RowBitmap* b = many()) return b->contains(row);
    return bits_ != 0 && static_cast<std::uint32_t>(bits_ >> 1) == row;
  }
  RowBitmap to_bitmap() const {
    if (const RowBitmap* b = many()) return *b;
    RowBitmap out;
    if (bits_ != 0) out.add(static_cast<std::uint32_t>(bits_ >> 1));
    return out;
  }
  // out |= rows
  void add_to(RowBitmap& out) const {
    if (const RowBitmap* b = many()) {
      out |= *b;
    } else if (bits_ != 0) {
      out.add(static_cast<std::uint32_t>(bits_ >> 1));
    }
  }
  // Appends the rows, ascending.
  void append_to(std::vector<std::uint32_t>& out) const {
    if (const RowBitmap* b = many()) {
      const std::size_t at = out.size();
      out.resize(at + b->cardinality());
      b->toUint32Array(out.data() + at);
    } else if (bits_ != 0) {
      out.push_back(static_cast<std::uint32_t>(bits_ >> 1));
    }
  }
  // The same rows.
  friend bool operator==(const PostingRows& a, const PostingRows& b) {
    if (a.many() == nullptr && b.many() == nullptr) return a.bits_ == b.bits_;
    if (a.cardinality() != b.cardinality()) return false;
    return a.to_bitmap() == b.to_bitmap();
  }

 private:
  static std::uint64_t boxed(const RowBitmap& rows) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(new RowBitmap(rows)));
  }
  void release() noexcept {
    delete many();
    bits_ = 0;
  }

  std::uint64_t bits_ = 0;  // (row << 1) | 1 kept in place; else a RowBitmap* (0: empty)
};
static_assert(alignof(RowBitmap) >= 2, "a bitmap's address must leave the low bit free");

// The stored bytes of the set {row}, as the bitmap library writes them.
inline constexpr std::size_t kSingleRowBytes = 18;
std::array<std::uint8_t, kSingleRowBytes> single_row_bytes(std::uint32_t row) noexcept;
// The row of bytes single_row_bytes wrote; none for any other bytes.
std::optional<std::uint32_t> single_row_of_bytes(std::span<const std::uint8_t> bytes) noexcept;
types::Result<void> write_posting_rows(cbor::Encoder& enc, const PostingRows& rows);

// Marks a posting map built from integer keys only (kept as bare words).
struct IntegerKeys {};

// An immutable sorted map key → posting with a hash index for point lookups.
// It never holds an empty posting. When every key is an integer the keys are
// kept as bare words: an id index holds 16 bytes a key besides its table.
template <typename K>
class PostingMap final : public types::RefCounted {
 public:
  struct Entry {
    K key;
    PostingRows rows;
  };
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  PostingMap() = default;
  // `entries` must be in ascending key order without duplicates.
  explicit PostingMap(std::vector<Entry> entries) {
    if constexpr (std::is_same_v<K, IndexKey>) {
      if (std::all_of(entries.begin(), entries.end(),
                      [](const Entry& e) { return e.key.kind() == IndexKeyKind::Integer; })) {
        words_.reserve(entries.size());
        for (const Entry& e : entries) words_.push_back(e.key.word_a());
        integers_ = true;
      }
    }
    if (!integers_) {
      keys_.reserve(entries.size());
      for (Entry& e : entries) keys_.push_back(std::move(e.key));
    }
    rows_.reserve(entries.size());
    for (Entry& e : entries) rows_.push_back(std::move(e.rows));
    build_table();
  }
  // The same as columns: `keys` ascending without duplicates, one posting each.
  PostingMap(std::vector<K> keys, std::vector<PostingRows> rows) : keys_(std::move(keys)), rows_(std::move(rows)) {
    build_table();
  }
  // Integer keys given by their values, ascending without duplicates.
  PostingMap(IntegerKeys, std::vector<std::int64_t> words, std::vector<PostingRows> rows)
    requires std::is_same_v<K, IndexKey>
      : words_(std::move(words)), rows_(std::move(rows)), integers_(true) {
    build_table();
  }

  std::size_t size() const noexcept { return rows_.size(); }
  bool empty() const noexcept { return rows_.empty(); }
  // The key at position i: the stored one, or, for a map of bare integer
  // words, `scratch` set to it.
  const K& key(std::size_t i, K& scratch) const {
    if constexpr (std::is_same_v<K, IndexKey>) {
      if (integers_) {
        scratch = IndexKey::integer(words_[i]);
        return scratch;
      }
    }
    return keys_[i];
  }
  const PostingRows& rows(std::size_t i) const noexcept { return rows_[i]; }

  // Expected O(1): one probe sequence keyed by the table hash.
  std::size_t position(const K& key) const noexcept {
    if (table_.empty()) return npos;
    if constexpr (std::is_same_v<K, IndexKey>) {
      if (integers_ && key.kind() != IndexKeyKind::Integer) return npos;
    }
    const std::uint64_t h = table_hash_of(key);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = table_[i];
      if (s.index == 0) return npos;
      if (s.hash == h && holds_at(s.position(), key)) return s.position();
    }
  }
  const PostingRows* find(const K& key) const noexcept {
    const std::size_t p = position(key);
    return p == npos ? nullptr : &rows_[p];
  }
  // The same; callers that hold the stored bucket may pass it.
  const PostingRows* find(const K& key, u128) const noexcept { return find(key); }
  // Appends the rows of `key`, ascending. A key with one row (an id, say)
  // is answered from the hash table alone when it is an integer: the key
  // and its posting are not read, which saves their cache misses per probe.
  void append_rows(const K& key, std::vector<std::uint32_t>& out) const {
    if (table_.empty()) return;
    const std::optional<std::int64_t> word = integer_word(key);
    if constexpr (std::is_same_v<K, IndexKey>) {
      if (integers_ && !word) return;
    }
    const std::uint64_t h = table_hash_of(key);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = table_[i];
      if (s.index == 0) return;
      if (s.hash != h) continue;
      if (s.single != 0 && word && s.integer() && s.word == *word) {
        out.push_back(s.single - 1);
        return;
      }
      if (!holds_at(s.position(), key)) continue;
      if (s.single != 0) {
        out.push_back(s.single - 1);
        return;
      }
      rows_[s.position()].append_to(out);
      return;
    }
  }
  // Starts loading the slot a lookup of the key hashed to `h` reads first.
  void prefetch_slot(std::uint64_t h) const noexcept {
    if (!table_.empty()) __builtin_prefetch(&table_[h & mask_]);
  }
  // The only row of the key hashed to `h` when its first slot holds a
  // one-row posting of that hash: a guess (another key may share the hash)
  // that lets a caller start loading the row before it probes.
  std::optional<std::uint32_t> likely_single(std::uint64_t h) const noexcept {
    if (table_.empty()) return std::nullopt;
    const Slot& s = table_[h & mask_];
    if (s.index == 0 || s.hash != h || s.single == 0) return std::nullopt;
    return s.single - 1;
  }
  // False when no key of this key's kind is in the map (so a probe can be
  // skipped).
  bool may_hold(const K& key) const noexcept { return (kinds_ & kind_bit(key)) != 0; }
  // First position whose key is not less than `key`.
  std::size_t lower_bound(const K& key) const noexcept {
    if constexpr (std::is_same_v<K, IndexKey>) {
      if (integers_) {
        if (key.kind() != IndexKeyKind::Integer) return key.kind() < IndexKeyKind::Integer ? 0 : size();
        return static_cast<std::size_t>(std::lower_bound(words_.begin(), words_.end(), key.word_a()) - words_.begin());
      }
    }
    return static_cast<std::size_t>(std::lower_bound(keys_.begin(), keys_.end(), key) - keys_.begin());
  }

 private:
  // 24 bytes: the table is the larger part of an id index.
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t index = 0;   // position + 1 below the top bit; 0 marks an empty slot
    std::uint32_t single = 0;  // the posting's only row + 1, 0 when it holds more
    std::int64_t word = 0;     // an integer key's value when the top bit of `index` is set

    static constexpr std::uint32_t kInteger = 0x8000'0000u;
    std::size_t position() const noexcept { return (index & ~kInteger) - 1; }
    bool integer() const noexcept { return (index & kInteger) != 0; }
  };
  static_assert(sizeof(Slot) == 24);
  static std::uint32_t kind_bit(const IndexKey& key) noexcept { return 1u << static_cast<unsigned>(key.kind()); }
  static std::uint32_t kind_bit(const std::string&) noexcept { return 1; }
  static std::optional<std::int64_t> integer_word(const IndexKey& key) noexcept {
    if (key.kind() != IndexKeyKind::Integer) return std::nullopt;
    return key.word_a();
  }
  static std::optional<std::int64_t> integer_word(const std::string&) noexcept { return std::nullopt; }
  bool holds_at(std::size_t p, const K& key) const noexcept {
    if constexpr (std::is_same_v<K, IndexKey>) {
      if (integers_) return words_[p] == key.word_a();  // `key` is an integer here
    }
    return keys_[p] == key;
  }
  void build_table() {
    if (rows_.empty()) return;
    // Positions sit below the slot's flag bit.
    if (rows_.size() >= Slot::kInteger) std::abort();
    std::size_t cap = 4;
    while (cap < rows_.size() * 2) cap <<= 1;
    // Probes land on random slots: on small pages a large table would cost
    // a TLB miss per probe as well as the cache miss.
    table_.reserve(cap);
    types::advise_huge_pages(table_.data(), cap * sizeof(Slot));
    table_.assign(cap, Slot{});
    mask_ = cap - 1;
    K scratch{};
    for (std::size_t p = 0; p < rows_.size(); ++p) {
      const K& k = key(p, scratch);
      kinds_ |= kind_bit(k);
      const std::uint64_t h = table_hash_of(k);
      std::size_t i = h & mask_;
      while (table_[i].index != 0) i = (i + 1) & mask_;
      Slot slot{h, static_cast<std::uint32_t>(p + 1)};
      const PostingRows& rows = rows_[p];
      if (auto one = rows.single()) {
        slot.single = *one + 1;
      } else if (rows.cardinality() == 1) {
        slot.single = rows.many()->minimum() + 1;
      }
      if (auto w = integer_word(k); w && slot.single != 0) {
        slot.word = *w;
        slot.index |= Slot::kInteger;
      }
      table_[i] = slot;
    }
  }

  std::vector<K> keys_;              // empty for a map of integer words
  std::vector<std::int64_t> words_;  // the keys of a map of integer words
  std::vector<PostingRows> rows_;
  std::vector<Slot> table_;
  std::size_t mask_ = 0;
  std::uint32_t kinds_ = 0;  // bit per key kind present
  bool integers_ = false;
};
template <typename K>
using PostingMapRef = types::Rc<PostingMap<K>>;

// The pending changes of one key, or null.
template <typename K>
const RowChanges* find_changes(const PostingDeltaLog<K>& log, const K& key, u128 bucket) noexcept {
  if (log.empty()) return nullptr;
  const DeltaList<K>* list = log.get(bucket);
  if (list == nullptr) return nullptr;
  for (const Delta<K>& d : (*list)->value) {
    if (d.key->value == key) return &d.changes;
  }
  return nullptr;
}
template <typename K>
const RowChanges* find_changes(const PostingDeltaLog<K>& log, const K& key) noexcept {
  if (log.empty()) return nullptr;
  return find_changes(log, key, bucket_of(key));
}

// Appends row → flag under `key`; a later change of a row replaces the earlier.
template <typename K>
void append_delta(PostingDeltaLog<K>& log, K key, u128 bucket, std::uint32_t row, bool flag) {
  DeltaList<K>* slot = log.find_cow(bucket);
  if (slot == nullptr) {
    Delta<K> d{make_rc_box(std::move(key)), RowChanges{}};
    d.changes.insert_cow(row_key(row), flag);
    std::vector<Delta<K>> items;
    items.push_back(std::move(d));
    log.insert_cow(bucket, make_rc_box(std::move(items)));
    return;
  }
  // Copies the list only when another version of the log shares it.
  std::vector<Delta<K>>& items = slot->make_mut().value;
  for (Delta<K>& d : items) {
    if (d.key->value == key) {
      d.changes.insert_cow(row_key(row), flag);
      return;
    }
  }
  Delta<K> d{make_rc_box(std::move(key)), RowChanges{}};
  d.changes.insert_cow(row_key(row), flag);
  items.push_back(std::move(d));
}
template <typename K>
void append_delta(PostingDeltaLog<K>& log, K key, std::uint32_t row, bool flag) {
  const u128 bucket = bucket_of(key);
  append_delta(log, std::move(key), bucket, row, flag);
}

// Applies changes in ascending row order; rows beyond 32 bits are skipped.
void apply_changes(RowBitmap& rows, const RowChanges* changes);
// Size of base + changes without building it.
std::uint64_t posting_cardinality(const PostingRows* base, const RowChanges* changes) noexcept;

// Folds the log into a new map (ascending keys, no empty posting).
template <typename K>
PostingMapRef<K> materialize_postings(const PostingMap<K>* base, const PostingDeltaLog<K>& log) {
  using Entry = typename PostingMap<K>::Entry;
  std::vector<Entry> entries;
  K scratch{};
  if (base != nullptr) {
    entries.reserve(base->size());
    for (std::size_t i = 0; i < base->size(); ++i) entries.push_back(Entry{base->key(i, scratch), base->rows(i)});
  }
  std::vector<Entry> added;
  bool dropped = false;
  for (auto it = log.iter(); const auto* bucket = it.next();) {
    for (const Delta<K>& d : bucket->value->value) {
      const std::size_t hit = base != nullptr ? base->position(d.key->value) : PostingMap<K>::npos;
      if (hit != PostingMap<K>::npos) {
        RowBitmap rows = base->rows(hit).to_bitmap();
        apply_changes(rows, &d.changes);
        dropped = dropped || rows.isEmpty();
        entries[hit].rows = PostingRows(std::move(rows));
      } else {
        RowBitmap rows;
        apply_changes(rows, &d.changes);
        if (!rows.isEmpty()) added.push_back(Entry{d.key->value, PostingRows(std::move(rows))});
      }
    }
  }
  if (dropped) std::erase_if(entries, [](const Entry& e) { return e.rows.empty(); });
  if (!added.empty()) {
    std::sort(added.begin(), added.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    const std::size_t mid = entries.size();
    for (Entry& e : added) entries.push_back(std::move(e));
    std::inplace_merge(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(mid), entries.end(),
                       [](const Entry& a, const Entry& b) { return a.key < b.key; });
  }
  return PostingMapRef<K>::make(std::move(entries));
}

// The effective posting of one key: base with its changes applied.
template <typename K>
RowBitmap effective_posting(const PostingMap<K>* base, const PostingDeltaLog<K>& log, const K& key, u128 bucket) {
  RowBitmap rows;
  if (base != nullptr) {
    if (const PostingRows* e = base->find(key, bucket)) rows = e->to_bitmap();
  }
  apply_changes(rows, find_changes(log, key, bucket));
  return rows;
}

// Visits (key, count) of every key of base and log with a non-zero effective
// count, each key once; the order is base order, then logged keys.
template <typename K, typename F>
void for_each_counted_key(const PostingMap<K>* base, const PostingDeltaLog<K>& log, F&& visit) {
  if (base != nullptr) {
    K scratch{};
    for (std::size_t i = 0; i < base->size(); ++i) {
      const K& key = base->key(i, scratch);
      const RowChanges* changes = log.empty() ? nullptr : find_changes(log, key);
      const std::uint64_t n = posting_cardinality(&base->rows(i), changes);
      if (n != 0) visit(key, n);
    }
  }
  for (auto it = log.iter(); const auto* bucket = it.next();) {
    for (const Delta<K>& d : bucket->value->value) {
      if (base != nullptr && base->find(d.key->value, bucket->key) != nullptr) continue;
      const std::uint64_t n = posting_cardinality(nullptr, &d.changes);
      if (n != 0) visit(d.key->value, n);
    }
  }
}

// CBOR of a delta log: a map bucket → array of {key-or-term, changes} records.
types::Result<void> write_row_changes(cbor::Encoder& enc, const RowChanges& changes);
cbor::DecodeResult<RowChanges> read_row_changes(cbor::Decoder& d);

}  // namespace qv::graph
