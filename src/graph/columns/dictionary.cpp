#include "graph/columns/dictionary.h"

#include "types/blake3_hash.h"

#include <algorithm>
#include <cstring>

#include "types/document.h"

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

std::optional<std::uint32_t> Dictionary::id_with_key(std::string_view text, MapKey key) const {
  const std::vector<std::uint32_t>* bucket = lookup_.get(key);
  if (bucket == nullptr) return std::nullopt;
  for (std::uint32_t candidate : *bucket) {
    auto row = values_.get(candidate);
    if (!row) continue;
    const std::string_view stored = bytes_text(*row);
    if (stored == text && valid_text(candidate, stored)) return candidate;
  }
  return std::nullopt;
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
  if (std::optional<std::uint32_t> id = id_with_key(text, key)) {
    remember(text, hash, *id);
    return *id;
  }
  const std::uint32_t id = QV_TRY(append_text(text, key));
  if (valid_text(id, text)) remember(text, hash, id);
  return id;
}

types::Result<std::uint32_t> Dictionary::intern_with_key(std::string_view text, MapKey key) {
  if (auto existing = id_with_key(text, key)) return *existing;
  return append_text(text, key);
}

types::Result<std::uint32_t> Dictionary::append_text(std::string_view text, MapKey key) {
  const std::uint64_t next = values_.row_count();
  if (next > UINT32_MAX) return types::fail(types::ErrorCode::ResultBudgetExceeded, "string dictionary exhausted");
  QV_CHECK(values_.push(text_bytes(text)));
  if (checked_ == next) {
    if (!types::document::is_valid_utf8(text)) invalid_.push_back(static_cast<std::uint32_t>(next));
    checked_ = next + 1;
  }
  std::vector<std::uint32_t> bucket;
  if (const auto* old = lookup_.get(key)) {
    bucket.reserve(old->size() + 1);
    bucket = *old;
  }
  bucket.push_back(static_cast<std::uint32_t>(next));
  lookup_.insert_cow(key, std::move(bucket));
  return static_cast<std::uint32_t>(next);
}

bool Dictionary::valid_text(std::uint32_t id, std::string_view text) const noexcept {
  if (id >= checked_) return types::document::is_valid_utf8(text);
  return !std::binary_search(invalid_.begin(), invalid_.end(), id);
}

}  // namespace qv::graph
