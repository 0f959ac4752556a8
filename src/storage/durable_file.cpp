#include "storage/durable_file.h"

#include <fcntl.h>

#include <cerrno>

#include "types/entropy.h"
#include "storage/io.h"
#include "types/cbor.h"

namespace qv::storage {

using types::ErrorCode;
using types::fail;

Result<void> full_fsync(int fd) {
  if (io().fsync(fd) == 0) return {};
  int err = errno;
  if (err == EINVAL || err == ENOTTY || err == ENOTSUP) {
    while (io().fdatasync(fd) != 0) {
      if (errno != EINTR) return std::unexpected(os_error(errno));
    }
    return {};
  }
  return std::unexpected(os_error(err));
}

namespace {

Result<std::string> parent_dir(std::string_view path) {
  std::string parent;
  if (!parent_of(path, &parent)) return fail(ErrorCode::InvalidData, "durable file has no parent directory");
  return parent;
}

Result<std::string_view> ordinary_name(std::string_view path) {
  std::string_view name = file_name_of(path);
  if (name.empty() || !types::cbor::valid_utf8(name)) {
    return fail(ErrorCode::InvalidData, "durable file name is not valid UTF-8");
  }
  return name;
}

// Deletes a temporary file on every path out of a publication that has not
// disarmed it; a failed delete is ignored.
class TempGuard {
 public:
  explicit TempGuard(std::string path) : path_(std::move(path)) {}
  ~TempGuard() {
    if (armed_) io().unlink(path_.c_str());
  }
  void disarm() { armed_ = false; }

 private:
  std::string path_;
  bool armed_ = true;
};

}  // namespace

Result<void> sync_directory_path(std::string_view dir) {
  Fd fd(QV_TRY(open_path(dir, O_RDONLY | O_DIRECTORY)));
  return full_fsync(fd.get());
}

Result<void> sync_parent(std::string_view path) {
  std::string parent = QV_TRY(parent_dir(path));
  return sync_directory_path(parent);
}

Result<std::string> temporary_path(std::string_view path) {
  std::string parent = QV_TRY(parent_dir(path));
  std::string_view name = QV_TRY(ordinary_name(path));
  types::Uuid id = QV_TRY(types::random_uuid_v4());
  std::string tmp = ".";
  tmp.append(name);
  tmp.push_back('.');
  tmp.append(id.to_string());
  tmp.append(".tmp");
  return join_path(parent, tmp);
}

namespace {

// Steps 1 to 5 of a publication: a fully synced temporary sibling holding
// `bytes`. The guard deletes it unless the caller disarms it.
Result<std::string> write_synced_temporary(std::string_view path, std::span<const std::uint8_t> bytes, bool private_) {
  std::string parent = QV_TRY(parent_dir(path));
  QV_CHECK(create_dir_all(parent));
  std::string tmp = QV_TRY(temporary_path(path));
  QV_TRY(c_path(path));
  Fd fd(QV_TRY(open_path(tmp, O_WRONLY | O_CREAT | O_EXCL, private_ ? 0600 : 0640)));
  TempGuard guard(tmp);
  QV_CHECK(write_all(fd.get(), bytes));
  QV_CHECK(full_fsync(fd.get()));
  guard.disarm();
  return tmp;
}

}  // namespace

Result<void> atomic_write(std::string_view path, std::span<const std::uint8_t> bytes, bool private_) {
  std::string tmp = QV_TRY(write_synced_temporary(path, bytes, private_));
  TempGuard guard(tmp);
  std::string target = QV_TRY(c_path(path));
  if (io().rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(os_error(errno));
  return sync_parent(path);
}

Result<bool> atomic_create(std::string_view path, std::span<const std::uint8_t> bytes, bool private_) {
  std::string tmp = QV_TRY(write_synced_temporary(path, bytes, private_));
  TempGuard guard(tmp);
  std::string target = QV_TRY(c_path(path));
  bool created = true;
  if (io().link(tmp.c_str(), target.c_str()) != 0) {
    if (errno != EEXIST) return std::unexpected(os_error(errno));
    created = false;
  }
  guard.disarm();
  if (io().unlink(tmp.c_str()) != 0) return std::unexpected(os_error(errno));
  QV_CHECK(sync_parent(path));
  return created;
}

Result<std::vector<std::uint8_t>> read_bounded(std::string_view path, std::uint64_t limit) {
  std::string p = QV_TRY(c_path(path));
  FileStat st;
  if (io().stat(p.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (st.size > limit) return fail(ErrorCode::CorruptStorage, "durable file exceeds its configured size limit");
  Fd fd(QV_TRY(open_path(p, O_RDONLY)));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(st.size));
  std::size_t got = QV_TRY(read_some(fd.get(), out.data(), out.size()));
  if (got != out.size()) return fail(ErrorCode::CorruptStorage, "durable file changed while it was read");
  // One more byte means the file grew after its size was taken.
  std::uint8_t extra;
  std::size_t more = QV_TRY(read_some(fd.get(), &extra, 1));
  if (more != 0) return fail(ErrorCode::CorruptStorage, "durable file changed while it was read");
  return out;
}

Result<std::size_t> remove_stray_temporaries(std::string_view dir) {
  std::string d = QV_TRY(c_path(dir));
  std::vector<DirEntry> entries;
  if (io().list_dir(d.c_str(), &entries) != 0) return std::unexpected(os_error(errno));
  std::size_t removed = 0;
  for (const DirEntry& e : entries) {
    if (!e.regular || e.name.size() < 4 || e.name.front() != '.' || !e.name.ends_with(".tmp")) continue;
    if (!types::cbor::valid_utf8(e.name)) continue;
    std::string p = join_path(d, e.name);
    if (io().unlink(p.c_str()) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(os_error(errno));
    }
    ++removed;
  }
  return removed;
}

Result<std::size_t> remove_stray_temporaries_of(std::string_view path) {
  const std::string parent = QV_TRY(parent_dir(path));
  const std::string_view name = QV_TRY(ordinary_name(path));
  const std::string d = QV_TRY(c_path(parent));
  std::string prefix = ".";
  prefix.append(name);
  prefix.push_back('.');
  std::vector<DirEntry> entries;
  if (io().list_dir(d.c_str(), &entries) != 0) return std::unexpected(os_error(errno));
  std::size_t removed = 0;
  for (const DirEntry& e : entries) {
    // Something between the name and ".tmp", as temporary_path always puts.
    if (!e.regular || e.name.size() <= prefix.size() + 4 || !e.name.starts_with(prefix) || !e.name.ends_with(".tmp")) {
      continue;
    }
    const std::string p = join_path(d, e.name);
    if (io().unlink(p.c_str()) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(os_error(errno));
    }
    ++removed;
  }
  return removed;
}

}  // namespace qv::storage
