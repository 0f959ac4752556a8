#include "graph/columns/dictionary.h"

#include <blake3.h>

#include <cstring>

#include "types/document.h"

namespace qv::graph {

MapKey dictionary_hash_key(std::string_view text) {
  static constexpr char kDomain[] = "dictionary";  // hashed with its terminating 0x00
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, kDomain, sizeof(kDomain));
  blake3_hasher_update(&hasher, text.data(), text.size());
  std::uint8_t out[16];
  blake3_hasher_finalize(&hasher, out, sizeof(out));
  std::uint64_t low = 0, high = 0;
  for (int i = 7; i >= 0; --i) {
    low = (low << 8) | out[i];
    high = (high << 8) | out[8 + i];
  }
  return map_key(high, low);
}

std::optional<std::uint32_t> Dictionary::id(std::string_view text) const {
  return id_with_key(text, dictionary_hash_key(text));
}

std::optional<std::uint32_t> Dictionary::id_with_key(std::string_view text, MapKey key) const {
  const std::vector<std::uint32_t>* bucket = lookup_.get(key);
  if (bucket == nullptr) return std::nullopt;
  for (std::uint32_t candidate : *bucket) {
    auto row = values_.get(candidate);
    if (!row) continue;
    const std::string_view stored = bytes_text(*row);
    if (stored == text && types::document::is_valid_utf8(stored)) return candidate;
  }
  return std::nullopt;
}

types::Result<std::uint32_t> Dictionary::intern(std::string_view text) {
  return intern_with_key(text, dictionary_hash_key(text));
}

types::Result<std::uint32_t> Dictionary::intern_with_key(std::string_view text, MapKey key) {
  if (auto existing = id_with_key(text, key)) return *existing;
  const std::uint64_t next = values_.row_count();
  if (next > UINT32_MAX) return types::fail(types::ErrorCode::ResultBudgetExceeded, "string dictionary exhausted");
  QV_CHECK(values_.push(text_bytes(text)));
  std::vector<std::uint32_t> bucket;
  if (const auto* old = lookup_.get(key)) {
    bucket.reserve(old->size() + 1);
    bucket = *old;
  }
  bucket.push_back(static_cast<std::uint32_t>(next));
  lookup_.insert_cow(key, std::move(bucket));
  return static_cast<std::uint32_t>(next);
}

std::optional<std::string_view> Dictionary::resolve(std::uint32_t id) const {
  auto row = values_.get(id);
  if (!row) return std::nullopt;
  const std::string_view text = bytes_text(*row);
  if (!types::document::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace qv::graph
