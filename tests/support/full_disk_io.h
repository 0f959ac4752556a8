#pragma once
// A disk that fills up on demand, behind the storage layer's file-system seam.

#include <cerrno>

#include <atomic>
#include <vector>

#include "storage/io.h"

namespace qv::test_support {

// Fails every write with ENOSPC once armed, as a full disk does.
class FullDiskIo final : public storage::Io {
 public:
  std::atomic<bool> full{false};
  storage::Io& base = storage::posix_io();
  int open(const char* p, int f, mode_t m) override { return base.open(p, f, m); }
  int close(int fd) override { return base.close(fd); }
  ssize_t read(int fd, void* b, std::size_t n) override { return base.read(fd, b, n); }
  ssize_t write(int fd, const void* b, std::size_t n) override {
    if (full.load()) {
      errno = ENOSPC;
      return -1;
    }
    return base.write(fd, b, n);
  }
  off_t lseek(int fd, off_t o, int w) override { return base.lseek(fd, o, w); }
  int fstat(int fd, storage::FileStat* out) override { return base.fstat(fd, out); }
  int stat(const char* p, storage::FileStat* out) override { return base.stat(p, out); }
  int ftruncate(int fd, off_t l) override { return base.ftruncate(fd, l); }
  int fsync(int fd) override { return base.fsync(fd); }
  int fdatasync(int fd) override { return base.fdatasync(fd); }
  int rename(const char* a, const char* b) override { return base.rename(a, b); }
  int link(const char* a, const char* b) override { return base.link(a, b); }
  int unlink(const char* p) override { return base.unlink(p); }
  int mkdir(const char* p, mode_t m) override { return base.mkdir(p, m); }
  int rmdir(const char* p) override { return base.rmdir(p); }
  int list_dir(const char* p, std::vector<storage::DirEntry>* out) override { return base.list_dir(p, out); }
};

}  // namespace qv::test_support
