#pragma once
// Pinned files made trustworthy before use: opened one directory at a time
// without following links, of exactly the pinned length, hashed with SHA-256
// before anything reads them, and remembered as verified in a marker beside
// them so later starts skip the hashing. Every error is EMBEDDING_UNAVAILABLE;
// callers add their own context.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "types/error.h"

namespace qv::artifact_loader {

using Sha256Digest = std::array<std::uint8_t, 32>;

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const noexcept { return fd_; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// "<message>: <path>".
types::Error artifact_error(const std::filesystem::path& path, std::string_view message);
// "path: \"<path>\" <text>".
types::Error artifact_io_error(const std::filesystem::path& path, std::string_view text);

// 64 lower-case hexadecimal digits.
std::string sha256_hex(const Sha256Digest& digest);
// The marker beside an artifact: its file name's extension replaced by
// "verified".
std::filesystem::path marker_path(const std::filesystem::path& artifact);
// True when the marker holds `digest` (surrounding white space ignored) and
// the artifact has not been modified since the marker was written.
bool marker_trusted(const std::filesystem::path& artifact, const Sha256Digest& digest);
// Writes the marker; a failure is ignored (the next start hashes again).
void write_marker(const std::filesystem::path& artifact, const Sha256Digest& digest);

types::Result<UniqueFd> open_regular_exact(const std::filesystem::path& path, std::uint64_t expected_length);
// Hashes from the descriptor's current position to the end of the file.
types::Result<Sha256Digest> sha256_descriptor(int fd, const std::filesystem::path& path, std::uint64_t pinned_length);
types::Result<UniqueFd> open_verified_sha256_exact(const std::filesystem::path& path, std::uint64_t length,
                                                   const Sha256Digest& digest);
// As open_verified_sha256_exact, but a trusted marker spares the hashing.
types::Result<UniqueFd> open_verified_once(const std::filesystem::path& path, std::uint64_t length,
                                           const Sha256Digest& digest);

// A read-only shared mapping of a whole file, unmapped when dropped.
class Mapping {
 public:
  Mapping() = default;
  Mapping(const void* base, std::size_t length) noexcept : base_(base), length_(length) {}
  Mapping(Mapping&& o) noexcept : base_(o.base_), length_(o.length_) {
    o.base_ = nullptr;
    o.length_ = 0;
  }
  Mapping& operator=(Mapping&& o) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();
  const std::uint8_t* data() const noexcept { return static_cast<const std::uint8_t*>(base_); }
  std::size_t size() const noexcept { return length_; }

 private:
  void reset() noexcept;
  const void* base_ = nullptr;
  std::size_t length_ = 0;
};

// Maps a file read-only (links followed, no pinned length). An empty file
// maps to an empty mapping.
types::Result<Mapping> map_owned_file(const std::filesystem::path& path);
// Maps an open descriptor whole.
types::Result<Mapping> map_descriptor(int fd, const std::filesystem::path& path);

}  // namespace qv::artifact_loader
