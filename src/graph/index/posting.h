#pragma once
// Postings: the rows of one index key or one text term. A runtime keeps an
// immutable base map of postings, replaced only as a whole by a build, and a
// persistent log of per-row changes that node writes append to; lookups merge
// the two without folding the log.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// An immutable sorted map key → posting with a hash index for point lookups.
// It never holds an empty posting.
template <typename K>
class PostingMap final : public types::RefCounted {
 public:
  struct Entry {
    K key;
    RowBitmap rows;
  };

  PostingMap() = default;
  // `entries` must be in ascending key order without duplicates.
  explicit PostingMap(std::vector<Entry> entries) : entries_(std::move(entries)) { build_table(); }

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const std::vector<Entry>& entries() const noexcept { return entries_; }

  // Expected O(1): one probe sequence keyed by the table hash.
  const Entry* find(const K& key) const noexcept {
    if (table_.empty()) return nullptr;
    const std::uint64_t h = table_hash_of(key);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = table_[i];
      if (s.index == 0) return nullptr;
      if (s.hash == h && entries_[s.index - 1].key == key) return &entries_[s.index - 1];
    }
  }
  // The same; callers that hold the stored bucket may pass it.
  const Entry* find(const K& key, u128) const noexcept { return find(key); }
  // Appends the rows of `key`, ascending. A key with one row (an id, say)
  // is answered from the hash table alone when it is an integer: the entry
  // and its bitmap are not read, which saves their cache misses per probe.
  void append_rows(const K& key, std::vector<std::uint32_t>& out) const {
    if (table_.empty()) return;
    const std::uint64_t h = table_hash_of(key);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = table_[i];
      if (s.index == 0) return;
      if (s.hash != h) continue;
      if (s.single != 0 && integer_word(key) && s.integer && s.word == *integer_word(key)) {
        out.push_back(s.single - 1);
        return;
      }
      const Entry& e = entries_[s.index - 1];
      if (!(e.key == key)) continue;
      if (s.single != 0) {
        out.push_back(s.single - 1);
        return;
      }
      const std::size_t at = out.size();
      out.resize(at + e.rows.cardinality());
      e.rows.toUint32Array(out.data() + at);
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
    return static_cast<std::size_t>(
        std::lower_bound(entries_.begin(), entries_.end(), key, [](const Entry& e, const K& k) { return e.key < k; }) -
        entries_.begin());
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t index = 0;   // position + 1; 0 marks an empty slot
    std::uint32_t single = 0;  // the posting's only row + 1, 0 when it holds more
    std::int64_t word = 0;     // an integer key's value
    bool integer = false;      // the key is an integer (`word` holds it)
  };
  static std::uint32_t kind_bit(const IndexKey& key) noexcept { return 1u << static_cast<unsigned>(key.kind()); }
  static std::uint32_t kind_bit(const std::string&) noexcept { return 1; }
  static std::optional<std::int64_t> integer_word(const IndexKey& key) noexcept {
    if (key.kind() != IndexKeyKind::Integer) return std::nullopt;
    return key.word_a();
  }
  static std::optional<std::int64_t> integer_word(const std::string&) noexcept { return std::nullopt; }
  void build_table() {
    if (entries_.empty()) return;
    std::size_t cap = 4;
    while (cap < entries_.size() * 2) cap <<= 1;
    // Probes land on random slots: on small pages a large table would cost
    // a TLB miss per probe as well as the cache miss.
    table_.reserve(cap);
    types::advise_huge_pages(table_.data(), cap * sizeof(Slot));
    table_.assign(cap, Slot{});
    mask_ = cap - 1;
    for (std::size_t p = 0; p < entries_.size(); ++p) {
      kinds_ |= kind_bit(entries_[p].key);
      const std::uint64_t h = table_hash_of(entries_[p].key);
      std::size_t i = h & mask_;
      while (table_[i].index != 0) i = (i + 1) & mask_;
      Slot slot{h, static_cast<std::uint32_t>(p + 1)};
      const RowBitmap& rows = entries_[p].rows;
      if (rows.cardinality() == 1) slot.single = rows.minimum() + 1;
      if (auto w = integer_word(entries_[p].key); w && slot.single != 0) {
        slot.word = *w;
        slot.integer = true;
      }
      table_[i] = slot;
    }
  }

  std::vector<Entry> entries_;
  std::vector<Slot> table_;
  std::size_t mask_ = 0;
  std::uint32_t kinds_ = 0;  // bit per key kind present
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
std::uint64_t posting_cardinality(const RowBitmap* base, const RowChanges* changes) noexcept;

// Folds the log into a new map (ascending keys, no empty posting).
template <typename K>
PostingMapRef<K> materialize_postings(const PostingMap<K>* base, const PostingDeltaLog<K>& log) {
  using Entry = typename PostingMap<K>::Entry;
  std::vector<Entry> entries;
  if (base != nullptr) {
    entries.reserve(base->size());
    for (const Entry& e : base->entries()) entries.push_back(Entry{e.key, e.rows});
  }
  std::vector<Entry> added;
  bool dropped = false;
  for (auto it = log.iter(); const auto* bucket = it.next();) {
    for (const Delta<K>& d : bucket->value->value) {
      const Entry* hit = base != nullptr ? base->find(d.key->value, bucket->key) : nullptr;
      if (hit != nullptr) {
        RowBitmap& rows = entries[static_cast<std::size_t>(hit - base->entries().data())].rows;
        apply_changes(rows, &d.changes);
        dropped = dropped || rows.isEmpty();
      } else {
        RowBitmap rows;
        apply_changes(rows, &d.changes);
        if (!rows.isEmpty()) added.push_back(Entry{d.key->value, std::move(rows)});
      }
    }
  }
  if (dropped) std::erase_if(entries, [](const Entry& e) { return e.rows.isEmpty(); });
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
    if (const auto* e = base->find(key, bucket)) rows = e->rows;
  }
  apply_changes(rows, find_changes(log, key, bucket));
  return rows;
}

// Visits (key, count) of every key of base and log with a non-zero effective
// count, each key once; the order is base order, then logged keys.
template <typename K, typename F>
void for_each_counted_key(const PostingMap<K>* base, const PostingDeltaLog<K>& log, F&& visit) {
  if (base != nullptr) {
    for (const auto& e : base->entries()) {
      const RowChanges* changes = log.empty() ? nullptr : find_changes(log, e.key);
      const std::uint64_t n = posting_cardinality(&e.rows, changes);
      if (n != 0) visit(e.key, n);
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
