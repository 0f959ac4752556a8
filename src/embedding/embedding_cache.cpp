#include "embedding/embedding_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "artifact_loader/sha256.h"

namespace qv::embedding {

namespace fs = std::filesystem;
using artifact_loader::UniqueFd;

namespace {

constexpr char kKeyTag[] = "llama-nemotron-bidirectional-masked-average-matryoshka384-v2";

bool write_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_all(int fd, std::uint8_t* data, std::size_t n, off_t at) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, data, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data += r;
    at += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {}
}

// Opens the cache file with its exclusive lock held, making sure the locked
// file is still the one at the path (a compaction may have replaced it).
UniqueFd open_locked(const fs::path& path, int flags) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) return UniqueFd();
    UniqueFd f(fd);
    lock_exclusive(fd);
    struct stat a {
    }, b{};
    if (::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev) return f;
  }
  return UniqueFd();
}

void compact_and_trim(const fs::path& path, std::uint64_t max_records) {
  UniqueFd fd = open_locked(path, O_RDWR);
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return;
  auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t keep = max_records * kCacheRecordBytes;
  if (size >= keep + kCacheRecordBytes) {
    const std::uint64_t whole = size - size % kCacheRecordBytes;
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(keep));
    fs::path tmp = path;
    tmp.replace_extension("compacting");
    if (read_all(fd.get(), tail.data(), tail.size(), static_cast<off_t>(whole - keep))) {
      const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (out >= 0) {
        const bool ok = write_all(out, tail.data(), tail.size()) && ::fsync(out) == 0;
        ::close(out);
        if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
      }
    }
    return;  // the replaced file holds whole records only
  }
  if (size % kCacheRecordBytes != 0) {
    while (::ftruncate(fd.get(), static_cast<off_t>(size - size % kCacheRecordBytes)) != 0 && errno == EINTR) {}
  }
}

}  // namespace

Digest32 EmbeddingCache::key(std::string_view text) {
  artifact_loader::Sha256 h;
  h.update(std::string_view(kKeyTag, sizeof kKeyTag - 1));
  std::uint8_t dim[8] = {};
  const std::uint64_t d = kCacheDimension;
  for (int i = 0; i < 8; ++i) dim[i] = static_cast<std::uint8_t>(d >> (8 * i));
  h.update(std::span<const std::uint8_t>(dim, 8));
  h.update(text);
  return h.finish();
}

std::unique_ptr<EmbeddingCache> EmbeddingCache::open(std::string_view profile_hex) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return nullptr;
  return open_in(fs::path(home) / ".quorvanta" / "embeddings", profile_hex);
}

std::unique_ptr<EmbeddingCache> EmbeddingCache::open_in(const fs::path& directory, std::string_view profile_hex,
                                                        std::uint64_t max_records) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec || !fs::is_directory(directory, ec)) return nullptr;
  std::unique_ptr<EmbeddingCache> cache(new EmbeddingCache());
  cache->path_ = directory / (std::string(profile_hex) + ".vectors");
  compact_and_trim(cache->path_, max_records);
  if (auto m = artifact_loader::map_owned_file(cache->path_)) cache->mapping_ = std::move(*m);
  const std::size_t whole = cache->mapping_.size() / kCacheRecordBytes;
  for (std::size_t i = 0; i < whole; ++i) {
    Digest32 k;
    std::memcpy(k.data(), cache->mapping_.data() + i * kCacheRecordBytes, 32);
    cache->mapped_index_[k] = i * kCacheRecordBytes + 32;
  }
  return cache;
}

std::optional<std::vector<float>> EmbeddingCache::read_at(const std::uint8_t* record, const Digest32& key) const {
  if (std::memcmp(record, key.data(), 32) != 0) return std::nullopt;
  std::vector<float> v(kCacheDimension);
  for (std::size_t i = 0; i < kCacheDimension; ++i) {
    std::uint32_t bits = 0;
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | record[32 + 4 * i + static_cast<std::size_t>(b)];
    v[i] = std::bit_cast<float>(bits);
  }
  return v;
}

std::optional<std::vector<float>> EmbeddingCache::lookup(const Digest32& key) const {
  if (const auto it = mapped_index_.find(key); it != mapped_index_.end()) {
    const std::uint64_t v = it->second;
    if (v >= 32 && v + 4 * kCacheDimension <= mapping_.size()) {
      if (auto hit = read_at(mapping_.data() + (v - 32), key)) return hit;
    }
  }
  std::uint64_t offset;
  {
    types::LockGuard lock(offset_mutex_);
    const auto it = appended_index_.find(key);
    if (it == appended_index_.end()) return std::nullopt;
    offset = it->second;
  }
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  UniqueFd guard(fd);
  std::uint8_t record[kCacheRecordBytes];
  if (!read_all(fd, record, sizeof record, static_cast<off_t>(offset - 32))) return std::nullopt;
  return read_at(record, key);
}

types::Result<void> EmbeddingCache::append(std::span<const std::pair<Digest32, std::vector<float>>> rows) {
  std::vector<std::uint8_t> buffer;
  std::vector<std::pair<Digest32, std::uint64_t>> placed;
  for (const auto& [k, v] : rows) {
    if (v.size() != kCacheDimension) continue;
    const std::size_t p = buffer.size();
    buffer.insert(buffer.end(), k.begin(), k.end());
    for (float f : v) {
      const auto bits = std::bit_cast<std::uint32_t>(f);
      for (int b = 0; b < 4; ++b) buffer.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
    }
    placed.emplace_back(k, p + 32);
  }
  if (buffer.empty()) return {};
  types::LockGuard append_lock(append_mutex_);
  // The file lock keeps other processes' appends out between the size query
  // and the write, so the offsets noted are where the records land.
  UniqueFd fd = open_locked(path_, O_WRONLY | O_CREAT | O_APPEND);
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {};
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size % kCacheRecordBytes != 0) {
    // A torn record of a crashed writer: cut it so ours start on a boundary.
    if (::ftruncate(fd.get(), static_cast<off_t>(size - size % kCacheRecordBytes)) != 0) return {};
    size -= size % kCacheRecordBytes;
  }
  if (!write_all(fd.get(), buffer.data(), buffer.size())) return {};
  types::LockGuard lock(offset_mutex_);
  for (const auto& [k, p] : placed) appended_index_[k] = size + p;
  return {};
}

std::optional<std::vector<float>> QueryEmbeddingCache::lookup(const std::string& text) const {
  const auto it = entries_.find(text);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void QueryEmbeddingCache::insert(const std::string& text, const std::vector<float>& vector) {
  if (entries_.contains(text)) return;
  while (order_.size() >= kCapacity) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  entries_.emplace(text, vector);
  order_.push_back(text);
}

}  // namespace qv::embedding
