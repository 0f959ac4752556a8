#include "graph/columns/dictionary.h"

#include "types/blake3_hash.h"

#include <algorithm>
#include <cstring>

#include <tbb/blocked_range.h>

#include "graph/persistent/radix_bulk.h"
#include "types/document.h"
#include "types/parallel.h"

namespace qv::graph {

MapKey dictionary_hash_key(std::string_view text) {
  static constexpr char kDomain[] = "dictionary";  // hashed with its terminating 0x00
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

std::optional<std::uint32_t> Dictionary::find_filed(std::string_view text, MapKey key,
                                                    const std::uint32_t* first) const {
  if (first == nullptr) return std::nullopt;
  const auto matches = [&](std::uint32_t candidate) {
    auto row = values_.get(candidate);
    if (!row) return false;
    const std::string_view stored = bytes_text(*row);
    return stored == text && valid_text(candidate, stored);
  };
  if (matches(*first)) return *first;
  if (later_ids_.empty()) [[likely]]
    return std::nullopt;
  if (const std::vector<std::uint32_t>* later = later_ids_.get(key)) {
    for (std::uint32_t candidate : *later) {
      if (matches(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> Dictionary::id_with_key(std::string_view text, MapKey key) const {
  return find_filed(text, key, lookup_.get(key));
}

namespace {

// A fast, non-cryptographic hash for the recent-text slots only.
std::uint64_t recent_hash(std::string_view text) noexcept {
  constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ull;
  std::uint64_t h = text.size() * kMul;
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  return h * kMul;
}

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
  if (std::optional<std::uint32_t> hit = recent_id(text, recent_hash(text))) return {hit, {}};
  const MapKey key = dictionary_hash_key(text);
  return {id_with_key(text, key), key};
}

std::optional<std::uint32_t> Dictionary::id(std::string_view text) const { return lookup(text).id; }

types::Result<std::uint32_t> Dictionary::intern(std::string_view text) {
  const std::uint64_t hash = recent_hash(text);
  if (std::optional<std::uint32_t> id = recent_id(text, hash)) return *id;
  return intern_keyed(text, hash, dictionary_hash_key(text));
}

types::Result<std::uint32_t> Dictionary::intern_missing(std::string_view text, const TextLookup& missed) {
  return intern_keyed(text, recent_hash(text), missed.key);
}

types::Result<std::uint32_t> Dictionary::intern_keyed(std::string_view text, std::uint64_t hash, MapKey key) {
  // Only what the keyed lookup finds is remembered (a text it refuses, such
  // as one stored with broken UTF-8, is never answered from the slots).
  // One descent serves the lookup and the filing of a new text.
  const std::uint32_t* first = lookup_.get(key);
  if (std::optional<std::uint32_t> id = find_filed(text, key, first)) {
    remember(text, hash, *id);
    return *id;
  }
  const std::uint32_t id = QV_TRY(append_text(text, key, first));
  if (valid_text(id, text)) remember(text, hash, id);
  return id;
}

types::Result<std::uint32_t> Dictionary::intern_with_key(std::string_view text, MapKey key) {
  const std::uint32_t* first = lookup_.get(key);
  if (auto existing = find_filed(text, key, first)) return *existing;
  return append_text(text, key, first);
}

types::Result<std::uint32_t> Dictionary::append_text(std::string_view text, MapKey key, const std::uint32_t* first) {
  const std::uint64_t next = values_.row_count();
  if (next > UINT32_MAX) return types::fail(types::ErrorCode::ResultBudgetExceeded, "string dictionary exhausted");
  QV_CHECK(values_.push(text_bytes(text)));
  if (checked_ == next) {
    if (!types::document::is_valid_utf8(text)) invalid_.push_back(static_cast<std::uint32_t>(next));
    checked_ = next + 1;
  }
  const auto id = static_cast<std::uint32_t>(next);
  // `first` points into the lookup, which the push above left alone.
  if (first == nullptr) {
    lookup_.insert_cow(key, id);
    return id;
  }
  std::vector<std::uint32_t> later;
  if (const auto* old = later_ids_.get(key)) {
    later.reserve(old->size() + 1);
    later = *old;
  }
  later.push_back(id);
  later_ids_.insert_cow(key, std::move(later));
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
  std::vector<RadixEntry<std::uint32_t>> entries(runs.size() - 1);
  types::parallel_for(tbb::blocked_range<std::size_t>(0, entries.size(), 4096),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t e = r.begin(); e < r.end(); ++e)
                          entries[e] = {sorted[runs[e]].key, sorted[runs[e]].id};
                      });
  std::vector<RadixEntry<std::vector<std::uint32_t>>> later;
  for (std::size_t e = 0; e < entries.size(); ++e) {
    if (runs[e + 1] - runs[e] > 1) [[unlikely]] {
      std::vector<std::uint32_t> ids;
      for (std::size_t i = runs[e] + 1; i < runs[e + 1]; ++i) ids.push_back(sorted[i].id);
      later.push_back({sorted[runs[e]].key, std::move(ids)});
    }
  }
  dict.lookup_ = persistent_map_from_sorted(std::move(entries));
  dict.later_ids_ = persistent_map_from_sorted(std::move(later));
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
