#include "storage/io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

namespace qv::storage {

using types::Error;
using types::ErrorCode;

namespace {

class PosixIo final : public Io {
 public:
  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags | O_CLOEXEC, mode); }
  int close(int fd) override { return ::close(fd); }
  ssize_t read(int fd, void* buf, std::size_t n) override { return ::read(fd, buf, n); }
  ssize_t write(int fd, const void* buf, std::size_t n) override { return ::write(fd, buf, n); }
  off_t lseek(int fd, off_t offset, int whence) override { return ::lseek(fd, offset, whence); }
  int fstat(int fd, FileStat* out) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    fill(st, out);
    return 0;
  }
  int stat(const char* path, FileStat* out) override {
    struct stat st;
    if (::stat(path, &st) != 0) return -1;
    fill(st, out);
    return 0;
  }
  int ftruncate(int fd, off_t length) override { return ::ftruncate(fd, length); }
  int fsync(int fd) override { return ::fsync(fd); }
  int fdatasync(int fd) override { return ::fdatasync(fd); }
#ifdef __linux__
  int start_writeback(int fd, off_t offset, off_t n) override {
    return ::sync_file_range(fd, offset, n, SYNC_FILE_RANGE_WRITE);
  }
#endif
  int rename(const char* from, const char* to) override { return ::rename(from, to); }
  int link(const char* from, const char* to) override { return ::link(from, to); }
  int unlink(const char* path) override { return ::unlink(path); }
  int mkdir(const char* path, mode_t mode) override { return ::mkdir(path, mode); }
  int rmdir(const char* path) override { return ::rmdir(path); }
  int list_dir(const char* path, std::vector<DirEntry>* out) override {
    DIR* dir = ::opendir(path);
    if (dir == nullptr) return -1;
    out->clear();
    errno = 0;
    while (struct dirent* e = ::readdir(dir)) {
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      bool regular = e->d_type == DT_REG;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        regular = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
      }
      out->push_back(DirEntry{std::string(name), regular});
      errno = 0;
    }
    int err = errno;
    ::closedir(dir);
    if (err != 0) {
      errno = err;
      return -1;
    }
    return 0;
  }

 private:
  static void fill(const struct stat& st, FileStat* out) {
    out->size = static_cast<std::uint64_t>(st.st_size);
    out->regular = S_ISREG(st.st_mode);
    out->directory = S_ISDIR(st.st_mode);
    out->device = static_cast<std::uint64_t>(st.st_dev);
    out->inode = static_cast<std::uint64_t>(st.st_ino);
    out->links = static_cast<std::uint64_t>(st.st_nlink);
    out->modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    out->changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  }
};

PosixIo g_posix;
std::atomic<Io*> g_io{&g_posix};

}  // namespace

Io& posix_io() noexcept { return g_posix; }
Io& io() noexcept { return *g_io.load(std::memory_order_acquire); }

ScopedIo::ScopedIo(Io& replacement) noexcept : previous_(g_io.exchange(&replacement)) {}
ScopedIo::~ScopedIo() { g_io.store(previous_); }

Error os_error(int errnum) { return Error::from_errno(errnum); }

Result<std::string> c_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return types::fail(ErrorCode::Io, "file name contained an unexpected NUL byte");
  }
  return std::string(path);
}

Result<void> write_all(int fd, const void* data, std::size_t n) {
  auto p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    ssize_t w = io().write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (w == 0) return types::fail(ErrorCode::Io, "failed to write whole buffer");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

Result<std::size_t> read_some(int fd, void* data, std::size_t n) {
  auto p = static_cast<std::uint8_t*>(data);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = io().read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

Result<void> read_exact(int fd, void* data, std::size_t n) {
  std::size_t got = QV_TRY(read_some(fd, data, n));
  if (got != n) return types::fail(ErrorCode::Io, "failed to fill whole buffer");
  return {};
}

Result<std::uint64_t> seek(int fd, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(os_error(EINVAL));
  }
  off_t r = io().lseek(fd, static_cast<off_t>(offset), SEEK_SET);
  if (r < 0) return std::unexpected(os_error(errno));
  return static_cast<std::uint64_t>(r);
}

Result<std::uint64_t> seek_end(int fd) {
  off_t r = io().lseek(fd, 0, SEEK_END);
  if (r < 0) return std::unexpected(os_error(errno));
  return static_cast<std::uint64_t>(r);
}

Result<std::uint64_t> file_size(int fd) {
  FileStat st;
  if (io().fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  return st.size;
}

Result<void> truncate_fd(int fd, std::uint64_t length) {
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(os_error(EINVAL));
  }
  while (io().ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  return {};
}

Result<int> open_path(std::string_view path, int flags, mode_t mode) {
  std::string p = QV_TRY(c_path(path));
  int fd = io().open(p.c_str(), flags, mode);
  if (fd < 0) return std::unexpected(os_error(errno));
  return fd;
}

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) io().close(fd_);
  fd_ = fd;
}

namespace {
// Trailing separators do not change which file a path names.
std::string_view strip_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}
}  // namespace

bool parent_of(std::string_view path, std::string* parent) {
  path = strip_trailing_slashes(path);
  if (path.empty() || path == "/") return false;
  std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last == "..") return false;
  if (slash == std::string_view::npos) {
    parent->clear();
    return true;
  }
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  parent->assign(dir.empty() ? std::string_view("/") : dir);
  return true;
}

std::string_view file_name_of(std::string_view path) {
  path = strip_trailing_slashes(path);
  std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last == "." || last == ".." || last == "/") return {};
  return last;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

Result<void> create_dir_all(std::string_view path, mode_t mode) {
  std::string p = QV_TRY(c_path(path));
  if (p.empty()) return {};
  FileStat st;
  if (io().stat(p.c_str(), &st) == 0) {
    if (st.directory) return {};
    return std::unexpected(os_error(EEXIST));
  }
  std::string parent;
  if (parent_of(p, &parent) && !parent.empty()) QV_CHECK(create_dir_all(parent, mode));
  if (io().mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
  return {};
}

bool path_exists(std::string_view path) {
  auto p = c_path(path);
  FileStat st;
  return p && io().stat(p->c_str(), &st) == 0;
}

Result<void> remove_tree(std::string_view path) {
  std::string root = QV_TRY(c_path(path));
  if (io().unlink(root.c_str()) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return std::unexpected(os_error(errno));
  // Depth first on a heap stack: a directory goes once its entries are gone.
  std::vector<std::pair<std::string, bool>> stack;
  stack.emplace_back(std::move(root), false);
  while (!stack.empty()) {
    if (stack.back().second) {
      if (io().rmdir(stack.back().first.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
      stack.pop_back();
      continue;
    }
    stack.back().second = true;
    const std::string dir = stack.back().first;
    std::vector<DirEntry> entries;
    if (io().list_dir(dir.c_str(), &entries) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(os_error(errno));
    }
    for (const DirEntry& e : entries) {
      std::string child = join_path(dir, e.name);
      if (io().unlink(child.c_str()) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR && errno != EPERM) return std::unexpected(os_error(errno));
      stack.emplace_back(std::move(child), false);
    }
  }
  return {};
}

}  // namespace qv::storage
