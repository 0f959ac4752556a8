#pragma once
// The real disk behind the storage layer's file-system seam, with a record of
// what is read from which file and of every call that changes the disk.

#include <fcntl.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "storage/io.h"

namespace qv::test_support {

class CountingIo final : public storage::Io {
 public:
  storage::Io& base = storage::posix_io();

  // Bytes read through descriptors opened on paths ending in `suffix`.
  std::uint64_t bytes_read_from(const std::string& suffix) const {
    std::lock_guard lock(mutex_);
    std::uint64_t total = 0;
    for (const auto& [path, n] : read_)
      if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
        total += n;
    return total;
  }
  // "write(<path>)", "rename(<a> -> <b>)" …, in call order.
  std::vector<std::string> changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
  }

  int open(const char* p, int f, mode_t m) override {
    const int fd = base.open(p, f, m);
    std::lock_guard lock(mutex_);
    if (fd >= 0) paths_[fd] = p;
    if (fd >= 0 && (f & (O_CREAT | O_TRUNC))) changes_.push_back(std::string("create(") + p + ")");
    return fd;
  }
  int close(int fd) override {
    {
      std::lock_guard lock(mutex_);
      paths_.erase(fd);
    }
    return base.close(fd);
  }
  ssize_t read(int fd, void* b, std::size_t n) override {
    const ssize_t got = base.read(fd, b, n);
    std::lock_guard lock(mutex_);
    if (got > 0) read_[paths_[fd]] += static_cast<std::uint64_t>(got);
    return got;
  }
  ssize_t write(int fd, const void* b, std::size_t n) override {
    {
      std::lock_guard lock(mutex_);
      changes_.push_back("write(" + paths_[fd] + ")");
    }
    return base.write(fd, b, n);
  }
  off_t lseek(int fd, off_t o, int w) override { return base.lseek(fd, o, w); }
  int fstat(int fd, storage::FileStat* out) override { return base.fstat(fd, out); }
  int stat(const char* p, storage::FileStat* out) override { return base.stat(p, out); }
  int ftruncate(int fd, off_t l) override {
    note("ftruncate(" + path_of(fd) + ")");
    return base.ftruncate(fd, l);
  }
  int fsync(int fd) override { return base.fsync(fd); }
  int fdatasync(int fd) override { return base.fdatasync(fd); }
  int rename(const char* a, const char* b) override {
    note(std::string("rename(") + a + " -> " + b + ")");
    return base.rename(a, b);
  }
  int link(const char* a, const char* b) override {
    note(std::string("link(") + a + " -> " + b + ")");
    return base.link(a, b);
  }
  int unlink(const char* p) override {
    note(std::string("unlink(") + p + ")");
    return base.unlink(p);
  }
  int mkdir(const char* p, mode_t m) override {
    const int r = base.mkdir(p, m);
    if (r == 0) note(std::string("mkdir(") + p + ")");
    return r;
  }
  int rmdir(const char* p) override {
    note(std::string("rmdir(") + p + ")");
    return base.rmdir(p);
  }
  int list_dir(const char* p, std::vector<storage::DirEntry>* out) override { return base.list_dir(p, out); }

 private:
  void note(std::string change) {
    std::lock_guard lock(mutex_);
    changes_.push_back(std::move(change));
  }
  std::string path_of(int fd) {
    std::lock_guard lock(mutex_);
    return paths_[fd];
  }

  mutable std::mutex mutex_;
  std::map<int, std::string> paths_;
  std::map<std::string, std::uint64_t> read_;
  std::vector<std::string> changes_;
};

}  // namespace qv::test_support
