#pragma once
// The file-system calls of the durable files, behind one replaceable seam.
//
// Every durable structure reaches the operating system only through `io()`.
// Production uses the POSIX calls directly; tests install another `Io` (a
// fault injector, an in-memory disk that can lose what was not synced) with
// `ScopedIo` to prove what survives short writes, EINTR, EIO, ENOSPC and a
// crash at any write boundary. The calls keep POSIX conventions: -1 and errno
// on failure, so an injected failure looks exactly like a real one.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/error.h"

namespace qv::storage {

using types::Result;

struct FileStat {
  std::uint64_t size = 0;
  bool regular = false;
  bool directory = false;
  // Which file this is, how many names it has, and when its bytes and its
  // metadata last changed. An Io that cannot tell leaves `inode` 0: such a
  // stat identifies no file.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
};

struct DirEntry {
  std::string name;
  bool regular = false;
};

class Io {
 public:
  virtual ~Io() = default;

  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual int close(int fd) = 0;
  virtual ssize_t read(int fd, void* buf, std::size_t n) = 0;
  virtual ssize_t write(int fd, const void* buf, std::size_t n) = 0;
  virtual off_t lseek(int fd, off_t offset, int whence) = 0;
  virtual int fstat(int fd, FileStat* out) = 0;
  virtual int stat(const char* path, FileStat* out) = 0;
  virtual int ftruncate(int fd, off_t length) = 0;
  virtual int fsync(int fd) = 0;
  virtual int fdatasync(int fd) = 0;
  // Starts writing [offset, offset + n) of a file back without waiting: a
  // hint that leaves a later sync less to write. Only a sync makes anything
  // durable. The default does nothing.
  virtual int start_writeback(int /*fd*/, off_t /*offset*/, off_t /*n*/) { return 0; }
  virtual int rename(const char* from, const char* to) = 0;
  virtual int link(const char* from, const char* to) = 0;
  virtual int unlink(const char* path) = 0;
  virtual int mkdir(const char* path, mode_t mode) = 0;
  // Removes an empty directory.
  virtual int rmdir(const char* path) = 0;
  // The entries of a directory except "." and "..".
  virtual int list_dir(const char* path, std::vector<DirEntry>* out) = 0;
};

// The POSIX calls.
Io& posix_io() noexcept;
// The seam every durable file goes through: posix_io() unless a test replaced it.
Io& io() noexcept;

// Installs another Io for the lifetime of the guard (tests only; not thread-safe
// against concurrent file work).
class ScopedIo {
 public:
  explicit ScopedIo(Io& replacement) noexcept;
  ~ScopedIo();
  ScopedIo(const ScopedIo&) = delete;
  ScopedIo& operator=(const ScopedIo&) = delete;

 private:
  Io* previous_;
};

// ---------------------------------------------------------------------------
// Helpers over io() with the system's error texts.

// An errno as an Io error with the system's text.
types::Error os_error(int errnum);

// A path as a C string; a NUL byte inside is the Io error "file name
// contained an unexpected NUL byte".
Result<std::string> c_path(std::string_view path);

// Writes every byte: short writes continue, EINTR repeats, a write that
// accepts 0 bytes is "failed to write whole buffer".
Result<void> write_all(int fd, const void* data, std::size_t n);
inline Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_all(fd, bytes.data(), bytes.size());
}
// Reads exactly n bytes under the same rules; an early end of file is
// "failed to fill whole buffer".
Result<void> read_exact(int fd, void* data, std::size_t n);
// Reads up to n bytes (fewer only at end of file); EINTR repeats.
Result<std::size_t> read_some(int fd, void* data, std::size_t n);

Result<std::uint64_t> seek(int fd, std::uint64_t offset);
Result<std::uint64_t> seek_end(int fd);
Result<std::uint64_t> file_size(int fd);
// Truncates, repeating on EINTR.
Result<void> truncate_fd(int fd, std::uint64_t length);

// Opens a path; failures are Io errors.
Result<int> open_path(std::string_view path, int flags, mode_t mode = 0);

// Closes its descriptor when it goes out of scope.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// The parent directory of a path as written ("a/b" → "a", "b" → "",
// "/b" → "/"); none for "/", "" and paths ending in "..".
bool parent_of(std::string_view path, std::string* parent);
// The last component of a path ("a/b" → "b"); empty when there is none.
std::string_view file_name_of(std::string_view path);
// a joined with b by one "/".
std::string join_path(std::string_view dir, std::string_view name);

// Creates a directory and its missing ancestors (mode before the umask).
Result<void> create_dir_all(std::string_view path, mode_t mode = 0777);
// Whether anything is at the path (following a final symbolic link): false
// when the metadata cannot be read for any reason.
bool path_exists(std::string_view path);
// Removes a file, or a directory with everything in it. A symbolic link is
// removed, never followed. Absent is success.
Result<void> remove_tree(std::string_view path);

}  // namespace qv::storage
