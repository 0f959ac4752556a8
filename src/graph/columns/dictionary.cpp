#include "graph/columns/dictionary.h"

#include "types/blake3_hash.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include <tbb/blocked_range.h>

#include "types/document.h"
#include "types/hash_mix.h"
#include "types/mutex.h"
#include "types/parallel.h"

namespace qv::graph {

// The library's compression of one block (its dispatch picks the widest
// instructions the machine has).
extern "C" void blake3_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                                         std::uint64_t counter, std::uint8_t flags);

MapKey dictionary_hash_key(std::string_view text) {
  static constexpr char kDomain[] = "dictionary";  // hashed with its terminating 0x00
  constexpr std::size_t kBlock = 64;
  if (text.size() <= kBlock - sizeof(kDomain)) {
    // Most texts fit one block with the domain: the digest's first words are
    // then that block's root compression, which a new text of a bulk write
    // (keyed once each) gets without the hasher's buffering and output
    // stages around it.
    static constexpr std::uint32_t kIv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                             0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
    constexpr std::uint8_t kChunkStart = 1, kChunkEnd = 2, kRoot = 8;
    std::uint8_t block[kBlock] = {};
    std::memcpy(block, kDomain, sizeof(kDomain));
    if (!text.empty()) std::memcpy(block + sizeof(kDomain), text.data(), text.size());
    std::uint32_t cv[8];
    std::memcpy(cv, kIv, sizeof(cv));
    blake3_compress_in_place(cv, block, static_cast<std::uint8_t>(sizeof(kDomain) + text.size()), 0,
                             kChunkStart | kChunkEnd | kRoot);
    // The digest's bytes are the words little-endian.
    return map_key(cv[2] | (std::uint64_t{cv[3]} << 32), cv[0] | (std::uint64_t{cv[1]} << 32));
  }
  types::Blake3 hasher;
  hasher.update(kDomain, sizeof(kDomain));
  hasher.update(text.data(), text.size());
  std::uint8_t out[16];
  hasher.finalize(out);
  std::uint64_t low = 0, high = 0;
  for (int i = 7; i >= 0; --i) {
    low = (low << 8) | out[i];
    high = (high << 8) | out[8 + i];
  }
  return map_key(high, low);
}

// Open addressing over 64-bit slots, each the 32-bit tag of a key above the
// id filed under it (0: empty). A slot's home is the tag's top bits, so keys
// in order fill the table in order. Only whoever holds `append` writes, and
// never moves or clears a slot, so a reader probes without a lock and finds
// every entry that was filed before its version was published; a slot is
// stored whole by one atomic store, so it is never seen half-written. A full
// table is not grown in place: the version that needs room takes a larger
// copy of its own entries, and older versions keep the table they hold.
class DictionaryIndex final : public types::RefCounted {
 public:
  explicit DictionaryIndex(unsigned bits)
      : bits_(bits), slots_(new std::atomic<std::uint64_t>[std::size_t{1} << bits]) {
    for (std::size_t i = 0, n = capacity(); i < n; ++i) slots_[i].store(0, std::memory_order_relaxed);
  }

  static constexpr unsigned kMinBits = 6;
  static constexpr unsigned kMaxBits = 32;

  static std::uint32_t tag_of(MapKey key) noexcept {
    const auto tag = static_cast<std::uint32_t>(key >> 96);
    return tag == 0 ? 1 : tag;
  }
  static unsigned bits_for(std::uint64_t entries) noexcept {
    unsigned bits = kMinBits;
    while (bits < kMaxBits && (std::uint64_t{1} << bits) / 4 * 3 < entries) ++bits;
    return bits;
  }

  std::size_t capacity() const noexcept { return std::size_t{1} << bits_; }
  std::uint64_t entries() const noexcept { return entries_.load(std::memory_order_relaxed); }
  bool has_room_for_one() const noexcept {
    const std::uint64_t cap = capacity();
    return bits_ == kMaxBits ? entries() + 1 < cap : entries() + 1 <= cap / 4 * 3;
  }

  // Calls `f(id)` for each id filed under `tag`, in filing order among
  // equal keys, until it returns true; returns that id.
  template <typename F>
  std::optional<std::uint32_t> find(std::uint32_t tag, F&& f) const {
    const std::size_t mask = capacity() - 1;
    for (std::size_t at = home(tag);; at = (at + 1) & mask) {
      const std::uint64_t slot = slots_[at].load(std::memory_order_acquire);
      if (slot == 0) return std::nullopt;
      if (static_cast<std::uint32_t>(slot >> 32) == tag && f(static_cast<std::uint32_t>(slot))) {
        return static_cast<std::uint32_t>(slot);
      }
    }
  }

  // Under `append`, with room for one more.
  void file(std::uint32_t tag, std::uint32_t id) noexcept {
    const std::size_t mask = capacity() - 1;
    std::size_t at = home(tag);
    while (slots_[at].load(std::memory_order_relaxed) != 0) at = (at + 1) & mask;
    slots_[at].store((std::uint64_t{tag} << 32) | id, std::memory_order_release);
    entries_.store(entries() + 1, std::memory_order_relaxed);
  }

  // A table with room for one more, holding this one's entries with ids
  // below `below` (other versions' entries among them too: their ids below
  // it may have been handed out again); none when even the largest table
  // would be full. Under `append`, so that no entry is filed meanwhile.
  // The walk starts past an empty slot, so entries of one key keep their
  // filing order.
  types::Rc<DictionaryIndex> copy_below(std::uint64_t below) const {
    const std::size_t n = capacity();
    const auto count_kept = [&] {
      std::uint64_t kept = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t slot = slots_[i].load(std::memory_order_relaxed);
        if (slot != 0 && static_cast<std::uint32_t>(slot) < below) ++kept;
      }
      return kept;
    };
    // No more entries than `below` (a table outgrown by one version's own
    // texts): then at most `below` are kept, and a table sized for one more
    // than that has room, so they are counted only for the largest table.
    std::optional<std::uint64_t> kept;
    if (entries() > below) kept = count_kept();
    auto out = types::Rc<DictionaryIndex>::make(bits_for(std::max(kept.value_or(0), below) + 1));
    if (out->bits_ == kMaxBits && !kept) kept = count_kept();
    if (kept && *kept + 1 >= out->capacity()) return {};
    std::size_t start = 0;
    while (slots_[start].load(std::memory_order_relaxed) != 0) ++start;
    for (std::size_t k = 1; k <= n; ++k) {
      const std::uint64_t slot = slots_[(start + k) & (n - 1)].load(std::memory_order_relaxed);
      if (slot != 0 && static_cast<std::uint32_t>(slot) < below) {
        out->file(static_cast<std::uint32_t>(slot >> 32), static_cast<std::uint32_t>(slot));
      }
    }
    return out;
  }

  // One appender at a time; readers go by the atomic slots and take no lock.
  types::Mutex append;

 private:
  std::size_t home(std::uint32_t tag) const noexcept { return static_cast<std::size_t>(tag >> (32 - bits_)); }

  const unsigned bits_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> slots_;
  std::atomic<std::uint64_t> entries_{0};
};

Dictionary::Dictionary() noexcept = default;
Dictionary::Dictionary(const Dictionary&) noexcept = default;
Dictionary::Dictionary(Dictionary&&) noexcept = default;
Dictionary& Dictionary::operator=(const Dictionary&) noexcept = default;
Dictionary& Dictionary::operator=(Dictionary&&) noexcept = default;
Dictionary::~Dictionary() = default;

std::uint64_t Dictionary::index_entries() const noexcept { return index_ ? index_->entries() : 0; }

std::optional<std::uint32_t> Dictionary::find_filed(std::string_view text, MapKey key) const {
  if (!index_) return std::nullopt;
  // Entries past this version's size belong to later versions or to a
  // refused write; one below it may be a refused write's too, whose id was
  // handed out again, so the stored text decides.
  const std::uint64_t size = values_.row_count();
  return index_->find(DictionaryIndex::tag_of(key), [&](std::uint32_t candidate) {
    if (candidate >= size) return false;
    auto row = values_.get(candidate);
    if (!row) return false;
    const std::string_view stored = bytes_text(*row);
    return stored == text && valid_text(candidate, stored);
  });
}

std::optional<std::uint32_t> Dictionary::id_with_key(std::string_view text, MapKey key) const {
  return find_filed(text, key);
}

namespace {

std::size_t recent_slot(std::uint64_t hash) noexcept { return static_cast<std::size_t>(hash >> 58); }
static_assert(Dictionary::kRecentTexts == 64);

}  // namespace

std::optional<std::uint32_t> Dictionary::recent_id(std::string_view text, std::uint64_t hash) const {
  const RecentText& e = recent_[recent_slot(hash)];
  if (e.hash != hash || e.len != text.size()) return std::nullopt;
  if (text.size() <= sizeof(e.head)) {
    if (!text.empty() && std::memcmp(e.head, text.data(), text.size()) != 0) return std::nullopt;
  } else {
    auto row = values_.get(e.id);
    if (!row || bytes_text(*row) != text) return std::nullopt;
  }
  return e.id;
}

void Dictionary::remember(std::string_view text, std::uint64_t hash, std::uint32_t id) noexcept {
  if (text.size() >= UINT32_MAX) return;
  RecentText& e = recent_[recent_slot(hash)];
  e.hash = hash;
  e.id = id;
  e.len = static_cast<std::uint32_t>(text.size());
  // An empty view may carry no pointer at all, which memcpy must not see.
  if (!text.empty() && text.size() <= sizeof(e.head)) std::memcpy(e.head, text.data(), text.size());
}

Dictionary::TextLookup Dictionary::lookup(std::string_view text) const {
  // A recent text answers without its BLAKE3 key, as in `intern`.
  if (std::optional<std::uint32_t> hit = recent_id(text, types::text_hash(text))) return {hit, {}};
  const MapKey key = dictionary_hash_key(text);
  return {find_filed(text, key), key, values_.row_count(), index_.get()};
}

std::optional<std::uint32_t> Dictionary::id(std::string_view text) const { return lookup(text).id; }

types::Result<std::uint32_t> Dictionary::intern(std::string_view text) {
  const std::uint64_t hash = types::text_hash(text);
  if (std::optional<std::uint32_t> id = recent_id(text, hash)) return *id;
  return intern_keyed(text, hash, dictionary_hash_key(text));
}

types::Result<std::uint32_t> Dictionary::intern_missing(std::string_view text, const TextLookup& missed) {
  const std::uint64_t hash = types::text_hash(text);
  // Nothing filed since the miss: the text is new, no second probe.
  if (missed.size == values_.row_count() && missed.index == index_.get()) {
    const std::uint32_t id = QV_TRY(append_text(text, missed.key));
    if (valid_text(id, text)) remember(text, hash, id);
    return id;
  }
  return intern_keyed(text, hash, missed.key);
}

types::Result<std::uint32_t> Dictionary::intern_keyed(std::string_view text, std::uint64_t hash, MapKey key) {
  // Only what the keyed lookup finds is remembered (a text it refuses, such
  // as one stored with broken UTF-8, is never answered from the slots).
  if (std::optional<std::uint32_t> id = find_filed(text, key)) {
    remember(text, hash, *id);
    return *id;
  }
  const std::uint32_t id = QV_TRY(append_text(text, key));
  if (valid_text(id, text)) remember(text, hash, id);
  return id;
}

types::Result<std::uint32_t> Dictionary::intern_with_key(std::string_view text, MapKey key) {
  if (auto existing = find_filed(text, key)) return *existing;
  return append_text(text, key);
}

types::Result<std::uint32_t> Dictionary::append_text(std::string_view text, MapKey key) {
  const std::uint64_t next = values_.row_count();
  if (next > UINT32_MAX) return types::fail(types::ErrorCode::ResultBudgetExceeded, "string dictionary exhausted");
  if (!index_) index_ = types::Rc<DictionaryIndex>::make(DictionaryIndex::kMinBits);
  // Held while filing; kept alive here, as a larger copy may replace it.
  const types::Rc<DictionaryIndex> held = index_;
  types::LockGuard lock(held->append);
  if (!held->has_room_for_one()) {
    // Entries of later versions stay behind.
    types::Rc<DictionaryIndex> larger = held->copy_below(next);
    if (!larger || !larger->has_room_for_one())
      return types::fail(types::ErrorCode::ResultBudgetExceeded, "string dictionary exhausted");
    index_ = std::move(larger);
  }
  QV_CHECK(values_.push(text_bytes(text)));
  if (checked_ == next) {
    if (!types::document::is_valid_utf8(text)) invalid_.push_back(static_cast<std::uint32_t>(next));
    checked_ = next + 1;
  }
  const auto id = static_cast<std::uint32_t>(next);
  index_->file(DictionaryIndex::tag_of(key), id);
  return id;
}

types::Result<Dictionary> Dictionary::from_keyed_texts(std::span<const std::string_view> texts,
                                                       std::span<const MapKey> keys) {
  if (keys.size() != texts.size()) types::panic("dictionary texts and keys differ in number");
  const std::size_t n = texts.size();
  std::vector<std::uint8_t> valid(n);
  types::parallel_for(tbb::blocked_range<std::size_t>(0, n, 4096), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) valid[i] = types::document::is_valid_utf8(texts[i]) ? 1 : 0;
  });
  // Where interning one by one would stop first: the id space or the packed
  // bytes running out at `exhausted`, or a text found already interned (only
  // a valid text is found again, and a repeat shares its key, so its bucket),
  // which is looked for before the text is added.
  std::size_t exhausted = n;
  std::optional<types::Error> exhaustion;
  {
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > UINT32_MAX) {
        exhausted = i;
        exhaustion = types::Error(types::ErrorCode::ResultBudgetExceeded, "string dictionary exhausted");
        break;
      }
      bytes += texts[i].size();
      if (bytes > kMaxPackedValues) {
        exhausted = i;
        exhaustion = types::Error(types::ErrorCode::ResultBudgetExceeded, "packed list exhausted");
        break;
      }
    }
  }
  // (key, id) in key order, ids ascending within a key: bucketed by the key's
  // top bits (keys are hashes, so the buckets are even), each sorted apart.
  struct Keyed {
    MapKey key;
    std::uint32_t id;
  };
  const std::size_t m = exhausted == n ? n : exhausted + 1;
  std::size_t repeated = n;
  constexpr unsigned kBucketBits = 12;
  const auto bucket_of = [](MapKey k) { return static_cast<std::size_t>(k >> (128 - kBucketBits)); };
  std::vector<std::uint32_t> starts((std::size_t{1} << kBucketBits) + 1, 0);
  for (std::size_t i = 0; i < m; ++i) ++starts[bucket_of(keys[i]) + 1];
  for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
  std::vector<Keyed> sorted(m);
  {
    std::vector<std::uint32_t> fill(starts.begin(), starts.end() - 1);
    for (std::size_t i = 0; i < m; ++i) sorted[fill[bucket_of(keys[i])]++] = {keys[i], static_cast<std::uint32_t>(i)};
  }
  const auto sort_buckets = [&](std::size_t from, std::size_t to) {
    for (std::size_t b = from; b < to; ++b) {
      std::sort(sorted.begin() + starts[b], sorted.begin() + starts[b + 1],
                [](const Keyed& x, const Keyed& y) { return x.key < y.key || (x.key == y.key && x.id < y.id); });
    }
  };
  // A small dictionary sorts on the caller: the pool's threads are not worth
  // waking for it, and a process that never needed them keeps none.
  constexpr std::size_t kParallelSort = std::size_t{1} << 16;
  if (m < kParallelSort) {
    sort_buckets(0, starts.size() - 1);
  } else {
    types::parallel_for(tbb::blocked_range<std::size_t>(0, starts.size() - 1, 16),
                        [&](const tbb::blocked_range<std::size_t>& r) { sort_buckets(r.begin(), r.end()); });
  }
  // Runs of one key: their first ids in order, and a repeat in any of them.
  std::vector<std::size_t> runs;
  runs.reserve(m + 1);
  for (std::size_t i = 0; i < m; ++i) {
    if (i == 0 || sorted[i].key != sorted[i - 1].key) {
      runs.push_back(i);
      continue;
    }
    // Shared keys are all but unheard of: the earlier texts are compared.
    const std::size_t first = runs.back();
    for (std::size_t j = first; j < i; ++j) {
      const std::uint32_t earlier = sorted[j].id;
      if (valid[earlier] && texts[earlier] == texts[sorted[i].id])
        repeated = std::min<std::size_t>(repeated, sorted[i].id);
    }
  }
  if (repeated < n && repeated <= exhausted)
    return types::fail(types::ErrorCode::CorruptStorage, "string dictionary repeats a string");
  if (exhaustion) return types::fail(std::move(*exhaustion));
  runs.push_back(m);

  Dictionary dict;
  // In key order the slots fill from the front, ids ascending within a key.
  if (n > 0) {
    dict.index_ = types::Rc<DictionaryIndex>::make(DictionaryIndex::bits_for(n));
    for (const Keyed& k : sorted) dict.index_->file(DictionaryIndex::tag_of(k.key), k.id);
  }
  for (std::size_t i = 0; i < n; ++i) {
    QV_CHECK(dict.values_.push(text_bytes(texts[i])));
    if (!valid[i]) dict.invalid_.push_back(static_cast<std::uint32_t>(i));
  }
  dict.checked_ = n;
  return dict;
}

bool Dictionary::valid_text(std::uint32_t id, std::string_view text) const noexcept {
  if (id >= checked_) return types::document::is_valid_utf8(text);
  return !std::binary_search(invalid_.begin(), invalid_.end(), id);
}

}  // namespace qv::graph
