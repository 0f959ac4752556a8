#pragma once
// Test disks behind the storage Io seam.
//
// SimDisk: an in-memory file system that keeps, beside what the process sees,
// what would survive a power loss. POSIX-strict: a file's bytes survive only
// when the file was fsynced, a directory entry (create, rename, link, unlink)
// only when its directory was fsynced. `crash()` throws away the rest.
// Directories made by mkdir, and directories renamed, are durable at once.
//
// FaultyIo: wraps another Io and, by rule, makes the n-th call of an
// operation fail with an errno, accept fewer bytes, or "crash": from that
// call on every call fails with EIO, so nothing more reaches the disk, as if
// the process had died there. It also keeps a trace of mutating calls.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "storage/io.h"

namespace qv::storage::test {

class SimDisk final : public Io {
 public:
  enum class CrashMode {
    DropUnsynced,  // only what was synced survives
    KeepAll,       // everything written reached the disk
    TornUnsynced,  // half of each file's unsynced appended bytes survives
  };

  SimDisk();
  int open(const char* path, int flags, mode_t mode) override;
  int close(int fd) override;
  ssize_t read(int fd, void* buf, std::size_t n) override;
  ssize_t write(int fd, const void* buf, std::size_t n) override;
  off_t lseek(int fd, off_t offset, int whence) override;
  int fstat(int fd, FileStat* out) override;
  int stat(const char* path, FileStat* out) override;
  int ftruncate(int fd, off_t length) override;
  int fsync(int fd) override;
  int fdatasync(int fd) override { return fsync(fd); }
  int rename(const char* from, const char* to) override;
  int link(const char* from, const char* to) override;
  int unlink(const char* path) override;
  int mkdir(const char* path, mode_t mode) override;
  int rmdir(const char* path) override;
  int list_dir(const char* path, std::vector<DirEntry>* out) override;

  // Power loss: open descriptors vanish, the disk keeps what the mode says.
  void crash(CrashMode mode = CrashMode::DropUnsynced);
  // The bytes of a file as the process sees them (empty when absent).
  std::vector<std::uint8_t> contents(const std::string& path) const;
  bool exists(const std::string& path) const;
  void put(const std::string& path, const std::vector<std::uint8_t>& bytes);
  std::size_t open_fds() const { return fds_.size(); }

 private:
  struct Inode {
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> durable;
  };
  struct Dir {
    std::map<std::string, std::shared_ptr<Inode>> entries;
    std::map<std::string, std::shared_ptr<Inode>> durable;
  };
  struct Open {
    std::shared_ptr<Inode> inode;  // null for a directory
    std::string dir;
    std::uint64_t pos = 0;
  };
  bool split(const std::string& path, Dir** dir, std::string* name);

  std::map<std::string, Dir> dirs_;
  std::map<int, Open> fds_;
  int next_fd_ = 3;
};

enum class Op { Open, Write, Read, Fsync, Ftruncate, Rename, Link, Unlink, Mkdir, Close, Lseek, Stat, List, Rmdir };
const char* op_name(Op op);

struct Fault {
  enum class Kind { Errno, Short, Crash };
  Op op;
  int nth;  // 1-based count of that op's calls
  Kind kind;
  int value = 0;  // the errno, or the byte count a short write takes
};

class FaultyIo final : public Io {
 public:
  explicit FaultyIo(Io& base) : base_(base) {}
  void add(const Fault& f) { faults_.push_back(f); }
  // Crash before the n-th mutating call (write, fsync, ftruncate, rename,
  // link, unlink, creating open, mkdir).
  void crash_at_boundary(int n) { crash_boundary_ = n; }
  bool crashed() const { return crashed_; }
  int boundaries() const { return boundaries_; }
  // "fsync(/d/f)", "rename(/d/.t -> /d/f)" …, of mutating calls that ran.
  const std::vector<std::string>& trace() const { return trace_; }

  int open(const char* path, int flags, mode_t mode) override;
  int close(int fd) override;
  ssize_t read(int fd, void* buf, std::size_t n) override;
  ssize_t write(int fd, const void* buf, std::size_t n) override;
  off_t lseek(int fd, off_t offset, int whence) override;
  int fstat(int fd, FileStat* out) override;
  int stat(const char* path, FileStat* out) override;
  int ftruncate(int fd, off_t length) override;
  int fsync(int fd) override;
  int fdatasync(int fd) override;
  int rename(const char* from, const char* to) override;
  int link(const char* from, const char* to) override;
  int unlink(const char* path) override;
  int mkdir(const char* path, mode_t mode) override;
  int rmdir(const char* path) override;
  int list_dir(const char* path, std::vector<DirEntry>* out) override;

 private:
  // Counts the call; returns the fault to apply, if any. A crash (rule or
  // boundary) sets `crashed_`.
  const Fault* hit(Op op, bool mutating);
  std::string name_of(int fd) const;

  Io& base_;
  std::vector<Fault> faults_;
  std::map<Op, int> counts_;
  int crash_boundary_ = 0;
  int boundaries_ = 0;
  bool crashed_ = false;
  std::map<int, std::string> paths_;
  std::vector<std::string> trace_;
};

}  // namespace qv::storage::test
