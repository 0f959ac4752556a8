#include "storage/sim_disk.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qv::storage::test {

namespace {
std::string norm(const char* p) {
  std::string s(p);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}
int fail_errno(int e) {
  errno = e;
  return -1;
}
}  // namespace

SimDisk::SimDisk() { dirs_["/"]; }

bool SimDisk::split(const std::string& path, Dir** dir, std::string* name) {
  if (path.empty() || path[0] != '/' || path == "/") return false;
  std::size_t slash = path.rfind('/');
  std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  auto it = dirs_.find(parent);
  if (it == dirs_.end()) return false;
  *dir = &it->second;
  *name = path.substr(slash + 1);
  return true;
}

int SimDisk::open(const char* p, int flags, mode_t) {
  std::string path = norm(p);
  if (dirs_.contains(path)) {
    if ((flags & O_ACCMODE) != O_RDONLY) return fail_errno(EISDIR);
    int fd = next_fd_++;
    fds_[fd] = Open{nullptr, path, 0};
    return fd;
  }
  if (flags & O_DIRECTORY) return fail_errno(ENOTDIR);
  Dir* dir;
  std::string name;
  if (!split(path, &dir, &name)) return fail_errno(ENOENT);
  auto it = dir->entries.find(name);
  std::shared_ptr<Inode> inode;
  if (it != dir->entries.end()) {
    if ((flags & O_CREAT) && (flags & O_EXCL)) return fail_errno(EEXIST);
    inode = it->second;
  } else {
    if (!(flags & O_CREAT)) return fail_errno(ENOENT);
    inode = std::make_shared<Inode>();
    dir->entries[name] = inode;
  }
  if (flags & O_TRUNC) inode->data.clear();
  int fd = next_fd_++;
  fds_[fd] = Open{inode, {}, 0};
  return fd;
}

int SimDisk::close(int fd) { return fds_.erase(fd) ? 0 : fail_errno(EBADF); }

ssize_t SimDisk::read(int fd, void* buf, std::size_t n) {
  auto it = fds_.find(fd);
  if (it == fds_.end()) return fail_errno(EBADF);
  if (!it->second.inode) return fail_errno(EISDIR);
  auto& data = it->second.inode->data;
  std::uint64_t pos = it->second.pos;
  if (pos >= data.size()) return 0;
  std::size_t k = std::min<std::size_t>(n, data.size() - pos);
  std::memcpy(buf, data.data() + pos, k);
  it->second.pos += k;
  return static_cast<ssize_t>(k);
}

ssize_t SimDisk::write(int fd, const void* buf, std::size_t n) {
  auto it = fds_.find(fd);
  if (it == fds_.end()) return fail_errno(EBADF);
  if (!it->second.inode) return fail_errno(EISDIR);
  auto& data = it->second.inode->data;
  std::uint64_t pos = it->second.pos;
  if (data.size() < pos + n) data.resize(pos + n);
  std::memcpy(data.data() + pos, buf, n);
  it->second.pos += n;
  return static_cast<ssize_t>(n);
}

off_t SimDisk::lseek(int fd, off_t offset, int whence) {
  auto it = fds_.find(fd);
  if (it == fds_.end()) return fail_errno(EBADF);
  std::int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<std::int64_t>(it->second.pos);
  if (whence == SEEK_END) base = it->second.inode ? static_cast<std::int64_t>(it->second.inode->data.size()) : 0;
  if (base + offset < 0) return fail_errno(EINVAL);
  it->second.pos = static_cast<std::uint64_t>(base + offset);
  return static_cast<off_t>(it->second.pos);
}

int SimDisk::fstat(int fd, FileStat* out) {
  auto it = fds_.find(fd);
  if (it == fds_.end()) return fail_errno(EBADF);
  if (!it->second.inode) {
    *out = FileStat{0, false, true};
  } else {
    *out = FileStat{it->second.inode->data.size(), true, false};
  }
  return 0;
}

int SimDisk::stat(const char* p, FileStat* out) {
  std::string path = norm(p);
  if (dirs_.contains(path)) {
    *out = FileStat{0, false, true};
    return 0;
  }
  Dir* dir;
  std::string name;
  if (!split(path, &dir, &name)) return fail_errno(ENOENT);
  auto it = dir->entries.find(name);
  if (it == dir->entries.end()) return fail_errno(ENOENT);
  *out = FileStat{it->second->data.size(), true, false};
  return 0;
}

int SimDisk::ftruncate(int fd, off_t length) {
  auto it = fds_.find(fd);
  if (it == fds_.end() || !it->second.inode) return fail_errno(EBADF);
  it->second.inode->data.resize(static_cast<std::size_t>(length));
  return 0;
}

int SimDisk::fsync(int fd) {
  auto it = fds_.find(fd);
  if (it == fds_.end()) return fail_errno(EBADF);
  if (it->second.inode) {
    it->second.inode->durable = it->second.inode->data;
  } else {
    Dir& d = dirs_[it->second.dir];
    d.durable = d.entries;
  }
  return 0;
}

int SimDisk::rename(const char* from, const char* to) {
  Dir *fd, *td;
  std::string fn, tn;
  if (!split(norm(from), &fd, &fn) || !split(norm(to), &td, &tn)) return fail_errno(ENOENT);
  if (dirs_.contains(norm(from))) {
    // A directory moves with everything under it. Like mkdir, the move is
    // durable at once.
    const std::string src = norm(from), dst = norm(to);
    if (dirs_.contains(dst) || td->entries.contains(tn)) return fail_errno(EEXIST);
    std::vector<std::string> moved;
    for (const auto& [path, dir] : dirs_) {
      if (path == src || path.starts_with(src + "/")) moved.push_back(path);
    }
    for (const auto& path : moved) {
      auto node = dirs_.extract(path);
      node.key() = dst + path.substr(src.size());
      dirs_.insert(std::move(node));
    }
    return 0;
  }
  auto it = fd->entries.find(fn);
  if (it == fd->entries.end()) return fail_errno(ENOENT);
  auto inode = it->second;
  fd->entries.erase(it);
  td->entries[tn] = inode;
  return 0;
}

int SimDisk::link(const char* from, const char* to) {
  Dir *fd, *td;
  std::string fn, tn;
  if (!split(norm(from), &fd, &fn) || !split(norm(to), &td, &tn)) return fail_errno(ENOENT);
  auto it = fd->entries.find(fn);
  if (it == fd->entries.end()) return fail_errno(ENOENT);
  if (td->entries.contains(tn) || dirs_.contains(norm(to))) return fail_errno(EEXIST);
  td->entries[tn] = it->second;
  return 0;
}

int SimDisk::unlink(const char* p) {
  if (dirs_.contains(norm(p))) return fail_errno(EISDIR);
  Dir* dir;
  std::string name;
  if (!split(norm(p), &dir, &name)) return fail_errno(ENOENT);
  return dir->entries.erase(name) ? 0 : fail_errno(ENOENT);
}

int SimDisk::rmdir(const char* p) {
  std::string path = norm(p);
  auto it = dirs_.find(path);
  if (it == dirs_.end()) return fail_errno(ENOENT);
  std::vector<DirEntry> entries;
  list_dir(p, &entries);
  if (!entries.empty()) return fail_errno(ENOTEMPTY);
  dirs_.erase(it);
  return 0;
}

int SimDisk::mkdir(const char* p, mode_t) {
  std::string path = norm(p);
  if (dirs_.contains(path)) return fail_errno(EEXIST);
  Dir* dir;
  std::string name;
  if (!split(path, &dir, &name)) return fail_errno(ENOENT);
  if (dir->entries.contains(name)) return fail_errno(EEXIST);
  dirs_[path];
  return 0;
}

int SimDisk::list_dir(const char* p, std::vector<DirEntry>* out) {
  auto it = dirs_.find(norm(p));
  if (it == dirs_.end()) return fail_errno(ENOENT);
  out->clear();
  for (const auto& [name, inode] : it->second.entries) out->push_back(DirEntry{name, true});
  std::string prefix = it->first == "/" ? "/" : it->first + "/";
  for (const auto& [path, d] : dirs_) {
    if (path.size() > prefix.size() && path.starts_with(prefix) && path.find('/', prefix.size()) == std::string::npos) {
      out->push_back(DirEntry{path.substr(prefix.size()), false});
    }
  }
  return 0;
}

void SimDisk::crash(CrashMode mode) {
  fds_.clear();
  std::set<Inode*> inodes;
  for (auto& [path, d] : dirs_) {
    for (auto& [n, i] : d.entries) inodes.insert(i.get());
    for (auto& [n, i] : d.durable) inodes.insert(i.get());
  }
  for (Inode* i : inodes) {
    switch (mode) {
      case CrashMode::KeepAll: break;
      case CrashMode::DropUnsynced: i->data = i->durable; break;
      case CrashMode::TornUnsynced: {
        bool appended =
            i->data.size() > i->durable.size() && std::equal(i->durable.begin(), i->durable.end(), i->data.begin());
        if (appended) {
          i->data.resize(i->durable.size() + (i->data.size() - i->durable.size()) / 2);
        } else {
          i->data = i->durable;
        }
        break;
      }
    }
    i->durable = i->data;
  }
  for (auto& [path, d] : dirs_) {
    if (mode == CrashMode::KeepAll) {
      d.durable = d.entries;
    } else {
      d.entries = d.durable;
    }
  }
}

std::vector<std::uint8_t> SimDisk::contents(const std::string& path) const {
  auto& self = const_cast<SimDisk&>(*this);
  Dir* dir;
  std::string name;
  if (!self.split(path, &dir, &name)) return {};
  auto it = dir->entries.find(name);
  return it == dir->entries.end() ? std::vector<std::uint8_t>{} : it->second->data;
}

bool SimDisk::exists(const std::string& path) const {
  auto& self = const_cast<SimDisk&>(*this);
  Dir* dir;
  std::string name;
  return self.split(path, &dir, &name) && dir->entries.contains(name);
}

void SimDisk::put(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  Dir* dir;
  std::string name;
  if (!split(path, &dir, &name)) return;
  auto inode = std::make_shared<Inode>();
  inode->data = bytes;
  inode->durable = bytes;
  dir->entries[name] = inode;
  dir->durable[name] = inode;
}

// ---------------------------------------------------------------------------

const char* op_name(Op op) {
  switch (op) {
    case Op::Open: return "open";
    case Op::Write: return "write";
    case Op::Read: return "read";
    case Op::Fsync: return "fsync";
    case Op::Ftruncate: return "ftruncate";
    case Op::Rename: return "rename";
    case Op::Link: return "link";
    case Op::Unlink: return "unlink";
    case Op::Mkdir: return "mkdir";
    case Op::Close: return "close";
    case Op::Lseek: return "lseek";
    case Op::Stat: return "stat";
    case Op::List: return "list";
    case Op::Rmdir: return "rmdir";
  }
  return "?";
}

const Fault* FaultyIo::hit(Op op, bool mutating) {
  int n = ++counts_[op];
  if (mutating && !crashed_ && ++boundaries_ == crash_boundary_) crashed_ = true;
  for (const Fault& f : faults_) {
    if (f.op == op && f.nth == n) {
      if (f.kind == Fault::Kind::Crash) crashed_ = true;
      return &f;
    }
  }
  return nullptr;
}

std::string FaultyIo::name_of(int fd) const {
  auto it = paths_.find(fd);
  return it == paths_.end() ? fmt::format("fd{}", fd) : it->second;
}

#define QV_DEAD_OR_FAULT(op, mutating)                \
  const Fault* fault = hit(op, mutating);             \
  if (crashed_ && (mutating)) return fail_errno(EIO); \
  if (fault && fault->kind == Fault::Kind::Errno) return fail_errno(fault->value)

int FaultyIo::open(const char* path, int flags, mode_t mode) {
  FileStat st;
  bool creating = (flags & O_CREAT) != 0 && base_.stat(path, &st) != 0;
  QV_DEAD_OR_FAULT(Op::Open, creating);
  if (crashed_) return fail_errno(EIO);
  int fd = base_.open(path, flags, mode);
  if (fd >= 0) {
    paths_[fd] = path;
    if (creating) trace_.push_back(fmt::format("create({})", path));
  }
  return fd;
}

int FaultyIo::close(int fd) {
  paths_.erase(fd);
  return base_.close(fd);
}

ssize_t FaultyIo::read(int fd, void* buf, std::size_t n) {
  QV_DEAD_OR_FAULT(Op::Read, false);
  if (fault && fault->kind == Fault::Kind::Short) n = std::min<std::size_t>(n, static_cast<std::size_t>(fault->value));
  return base_.read(fd, buf, n);
}

ssize_t FaultyIo::write(int fd, const void* buf, std::size_t n) {
  QV_DEAD_OR_FAULT(Op::Write, true);
  if (fault && fault->kind == Fault::Kind::Short) n = std::min<std::size_t>(n, static_cast<std::size_t>(fault->value));
  ssize_t r = base_.write(fd, buf, n);
  if (r > 0) {
    std::string t = fmt::format("write({})", name_of(fd));
    if (trace_.empty() || trace_.back() != t) trace_.push_back(t);
  }
  return r;
}

off_t FaultyIo::lseek(int fd, off_t offset, int whence) {
  QV_DEAD_OR_FAULT(Op::Lseek, false);
  return base_.lseek(fd, offset, whence);
}

int FaultyIo::fstat(int fd, FileStat* out) {
  QV_DEAD_OR_FAULT(Op::Stat, false);
  return base_.fstat(fd, out);
}

int FaultyIo::stat(const char* path, FileStat* out) {
  QV_DEAD_OR_FAULT(Op::Stat, false);
  return base_.stat(path, out);
}

int FaultyIo::ftruncate(int fd, off_t length) {
  QV_DEAD_OR_FAULT(Op::Ftruncate, true);
  int r = base_.ftruncate(fd, length);
  if (r == 0) trace_.push_back(fmt::format("ftruncate({}, {})", name_of(fd), length));
  return r;
}

int FaultyIo::fsync(int fd) {
  QV_DEAD_OR_FAULT(Op::Fsync, true);
  int r = base_.fsync(fd);
  if (r == 0) trace_.push_back(fmt::format("fsync({})", name_of(fd)));
  return r;
}

int FaultyIo::fdatasync(int fd) {
  QV_DEAD_OR_FAULT(Op::Fsync, true);
  int r = base_.fdatasync(fd);
  if (r == 0) trace_.push_back(fmt::format("fsync({})", name_of(fd)));
  return r;
}

int FaultyIo::rename(const char* from, const char* to) {
  QV_DEAD_OR_FAULT(Op::Rename, true);
  int r = base_.rename(from, to);
  if (r == 0) {
    trace_.push_back(fmt::format("rename({} -> {})", from, to));
    for (auto& [fd, path] : paths_) {
      if (path == from) path = to;
    }
  }
  return r;
}

int FaultyIo::link(const char* from, const char* to) {
  QV_DEAD_OR_FAULT(Op::Link, true);
  int r = base_.link(from, to);
  if (r == 0) trace_.push_back(fmt::format("link({} -> {})", from, to));
  return r;
}

int FaultyIo::unlink(const char* path) {
  QV_DEAD_OR_FAULT(Op::Unlink, true);
  int r = base_.unlink(path);
  if (r == 0) trace_.push_back(fmt::format("unlink({})", path));
  return r;
}

int FaultyIo::mkdir(const char* path, mode_t mode) {
  QV_DEAD_OR_FAULT(Op::Mkdir, true);
  int r = base_.mkdir(path, mode);
  if (r == 0) trace_.push_back(fmt::format("mkdir({})", path));
  return r;
}

int FaultyIo::rmdir(const char* path) {
  QV_DEAD_OR_FAULT(Op::Rmdir, true);
  int r = base_.rmdir(path);
  if (r == 0) trace_.push_back(fmt::format("rmdir({})", path));
  return r;
}

int FaultyIo::list_dir(const char* path, std::vector<DirEntry>* out) {
  QV_DEAD_OR_FAULT(Op::List, false);
  return base_.list_dir(path, out);
}

}  // namespace qv::storage::test
