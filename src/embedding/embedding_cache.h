#pragma once
// Passage vectors kept on disk, one append-only file of fixed 1,568-byte
// records (32-byte key, 384 little-endian floats) per embedding profile, and
// recent query vectors kept in memory. Both are aids: a failure to read or
// write makes a miss, never an error, and a record is used only when the key
// stored in front of it is the key asked for. Several processes may share the
// file: appends, torn-tail repair and compaction hold an exclusive lock on it.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "artifact_loader/artifact_files.h"
#include "embedding/pinned_contract.h"
#include "types/error.h"
#include "types/mutex.h"

namespace qv::embedding {

inline constexpr std::size_t kCacheDimension = 384;
inline constexpr std::size_t kCacheRecordBytes = 32 + 4 * kCacheDimension;
inline constexpr std::uint64_t kCacheMaxRecords = 1'000'000;

struct DigestHash {
  std::size_t operator()(const Digest32& d) const noexcept {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

class EmbeddingCache {
 public:
  // ~/.quorvanta/embeddings/<profile hex>.vectors; none when HOME is unset or
  // the directory cannot be made.
  static std::unique_ptr<EmbeddingCache> open(std::string_view profile_hex);
  // The same under another directory, compacting beyond `max_records`.
  static std::unique_ptr<EmbeddingCache> open_in(const std::filesystem::path& directory, std::string_view profile_hex,
                                                 std::uint64_t max_records = kCacheMaxRecords);

  // SHA-256 of the cache tag, the dimension as 8 little-endian bytes, and the
  // text as given (no instruction prefix).
  static Digest32 key(std::string_view text);

  std::optional<std::vector<float>> lookup(const Digest32& key) const;
  // Appends the rows of exactly 384 coordinates in one write; a file that
  // cannot be opened or written leaves them unsaved without an error.
  types::Result<void> append(std::span<const std::pair<Digest32, std::vector<float>>> rows);

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  EmbeddingCache() = default;
  std::optional<std::vector<float>> read_at(const std::uint8_t* record, const Digest32& key) const;

  artifact_loader::Mapping mapping_;
  std::filesystem::path path_;
  std::unordered_map<Digest32, std::uint64_t, DigestHash> mapped_index_;  // key -> vector offset
  mutable types::Mutex offset_mutex_;
  std::unordered_map<Digest32, std::uint64_t, DigestHash> appended_index_ QV_GUARDED_BY(offset_mutex_);
  // One append at a time in this process; taken before `offset_mutex_`.
  types::Mutex append_mutex_ QV_ACQUIRED_BEFORE(offset_mutex_);
};

// The 1,024 most recently inserted distinct queries, first in first out.
class QueryEmbeddingCache {
 public:
  static constexpr std::size_t kCapacity = 1024;
  std::optional<std::vector<float>> lookup(const std::string& text) const;
  void insert(const std::string& text, const std::vector<float>& vector);
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  std::deque<std::string> order_;
  std::unordered_map<std::string, std::vector<float>> entries_;
};

}  // namespace qv::embedding
