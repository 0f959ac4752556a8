#include "artifact_loader/artifact_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "artifact_loader/sha256.h"

namespace qv::artifact_loader {

namespace fs = std::filesystem;
using types::Error;
using types::ErrorCode;
using types::Result;

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Error artifact_error(const fs::path& path, std::string_view message) {
  return Error(ErrorCode::EmbeddingUnavailable, fmt::format("{}: {}", message, path.string()));
}

Error artifact_io_error(const fs::path& path, std::string_view text) {
  return Error(ErrorCode::EmbeddingUnavailable, fmt::format("path: \"{}\" {}", path.string(), text));
}

namespace {

Error errno_error(const fs::path& path, int err) { return artifact_io_error(path, std::strerror(err)); }

struct Stat {
  std::uint64_t size;
  std::int64_t mtime_ns;
  bool regular;
};

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

std::string sha256_hex(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < 32; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

fs::path marker_path(const fs::path& artifact) {
  fs::path p = artifact;
  p.replace_extension("verified");
  return p;
}

namespace {

// The marker's trimmed text and its modification time; none when it cannot be
// read (absent, unreadable, or too long to be a digest).
std::optional<std::pair<std::string, std::int64_t>> read_marker(const fs::path& artifact) {
  const fs::path marker = marker_path(artifact);
  const int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  UniqueFd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096) return std::nullopt;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return std::pair{std::string(), mtime_ns(st)};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::pair{text.substr(first, last - first + 1), mtime_ns(st)};
}

}  // namespace

bool marker_trusted(const fs::path& artifact, const Sha256Digest& digest) {
  const auto marker = read_marker(artifact);
  if (!marker || marker->first != sha256_hex(digest)) return false;
  // A file written after its marker may hold other bytes of the same length:
  // it must be hashed again.
  struct stat st {};
  if (::stat(artifact.c_str(), &st) != 0) return false;
  return mtime_ns(st) <= marker->second;
}

void write_marker(const fs::path& artifact, const Sha256Digest& digest) {
  const fs::path marker = marker_path(artifact);
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return;
  UniqueFd guard(fd);
  const std::string hex = sha256_hex(digest);
  std::size_t put = 0;
  while (put < hex.size()) {
    const ssize_t n = ::write(fd, hex.data() + put, hex.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    put += static_cast<std::size_t>(n);
  }
}

Result<UniqueFd> open_regular_exact(const fs::path& path, std::uint64_t expected_length) {
  const std::string& text = path.native();
  std::vector<std::string> names;
  for (auto it = path.begin(); it != path.end(); ++it) {
    const std::string c = it->native();
    if (c.empty()) continue;  // a trailing separator
    if (c == "/" && it == path.begin()) continue;
    if (c == ".") continue;
    if (c == "..") return std::unexpected(artifact_io_error(path, "artifact path contains a forbidden component"));
    if (c.find('\0') != std::string::npos)
      return std::unexpected(artifact_io_error(path, "file name contains a NUL byte"));
    names.push_back(c);
  }
  if (names.empty()) return std::unexpected(artifact_io_error(path, "artifact path has no file name"));
  const bool absolute = !text.empty() && text[0] == '/';
  const int dir_flags = O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW;
  int start = ::open(absolute ? "/" : ".", dir_flags);
  if (start < 0) return std::unexpected(errno_error(path, errno));
  UniqueFd dir(start);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const int next = ::openat(dir.get(), names[i].c_str(), dir_flags);
    if (next < 0) return std::unexpected(errno_error(path, errno));
    dir = UniqueFd(next);
  }
  const int fd = ::openat(dir.get(), names.back().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errno_error(path, errno));
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_error(path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(artifact_error(path, "artifact is not a regular file"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > expected_length) return std::unexpected(artifact_error(path, "artifact exceeds its byte limit"));
  if (size < expected_length)
    return std::unexpected(artifact_error(path, "artifact length differs from its pinned size"));
  return file;
}

Result<Sha256Digest> sha256_descriptor(int fd, const fs::path& path, std::uint64_t pinned_length) {
  Sha256 hash;
  std::uint64_t total = 0;
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(path, errno));
    }
    if (n == 0) break;
    const auto un = static_cast<std::uint64_t>(n);
    if (total > std::numeric_limits<std::uint64_t>::max() - un)
      return std::unexpected(artifact_error(path, "artifact length overflows"));
    total += un;
    if (total > pinned_length) return std::unexpected(artifact_error(path, "artifact exceeds its pinned size"));
    hash.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
  if (total != pinned_length)
    return std::unexpected(artifact_error(path, "artifact changed length while it was hashed"));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_error(path, errno));
  if (static_cast<std::uint64_t>(st.st_size) != pinned_length)
    return std::unexpected(artifact_error(path, "artifact changed length while it was hashed"));
  return hash.finish();
}

Result<UniqueFd> open_verified_sha256_exact(const fs::path& path, std::uint64_t length, const Sha256Digest& digest) {
  UniqueFd fd = QV_TRY(open_regular_exact(path, length));
  const Sha256Digest got = QV_TRY(sha256_descriptor(fd.get(), path, length));
  if (got != digest) return std::unexpected(artifact_error(path, "artifact SHA-256 mismatch"));
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return std::unexpected(errno_error(path, errno));
  return fd;
}

Result<UniqueFd> open_verified_once(const fs::path& path, std::uint64_t length, const Sha256Digest& digest) {
  if (marker_trusted(path, digest)) return open_regular_exact(path, length);
  UniqueFd fd = QV_TRY(open_verified_sha256_exact(path, length, digest));
  write_marker(path, digest);
  return fd;
}

Mapping& Mapping::operator=(Mapping&& o) noexcept {
  if (this != &o) {
    reset();
    base_ = o.base_;
    length_ = o.length_;
    o.base_ = nullptr;
    o.length_ = 0;
  }
  return *this;
}

Mapping::~Mapping() { reset(); }

void Mapping::reset() noexcept {
  if (base_ && length_) ::munmap(const_cast<void*>(base_), length_);
  base_ = nullptr;
  length_ = 0;
}

Result<Mapping> map_descriptor(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_error(path, errno));
  if (st.st_size < 0) return std::unexpected(artifact_io_error(path, "memory map length overflows isize"));
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) return Mapping();
  void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return std::unexpected(errno_error(path, errno));
  return Mapping(base, size);
}

Result<Mapping> map_owned_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(artifact_error(path, fmt::format("cannot open: {}", std::strerror(errno))));
  UniqueFd guard(fd);
  auto m = map_descriptor(fd, path);
  if (!m) return std::unexpected(artifact_error(path, fmt::format("cannot map: {}", m.error().message())));
  return m;
}

}  // namespace qv::artifact_loader
