#include "server/server/snapshot_directory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "server/server/snapshot_file.h"
#include "storage/durable_file.h"
#include "types/entropy.h"
#include "storage/io.h"
#include "types/cbor.h"

namespace qv::server {

using types::ErrorCode;
using types::Result;
namespace fs = std::filesystem;

namespace {

std::string address_hex(const ContentAddress& a) {
  std::string name = storage::segment_file_name(a);
  return name.substr(0, 64);
}

bool starts_with(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool is_snapshot_name(std::string_view name) {
  return name.size() >= 14 && starts_with(name, "snapshot-") && ends_with(name, ".qvdb");
}

// Metadata without following a link: regular file and length, or the errno.
struct Lstat {
  bool regular = false;
  std::uint64_t size = 0;
};
// Through the file seam, so that a simulated disk sees it too: a link is
// not followed (it is not a regular file here), nor is a FIFO waited on.
Result<Lstat> lstat_path(const std::string& path) {
  const int fd = storage::io().open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (fd < 0) {
    if (errno == ELOOP) return Lstat{false, 0};
    return std::unexpected(storage::os_error(errno));
  }
  storage::Fd owned(fd);
  storage::FileStat st;
  if (storage::io().fstat(fd, &st) != 0) return std::unexpected(storage::os_error(errno));
  return Lstat{st.regular, st.size};
}

// Component-by-component equality, as paths are compared.
bool same_path(std::string_view a, std::string_view b) {
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

void remove_tree(const std::string& path) { (void)storage::remove_tree(path); }

}  // namespace

std::string standalone_snapshot_file_name(const types::Bookmark& b) {
  return fmt::format("snapshot-{:020}-{:020}.qvdb", b.term, b.index);
}

Result<std::string> standalone_snapshot_attachment_directory(std::string_view snapshot_path) {
  std::string parent;
  if (!storage::parent_of(snapshot_path, &parent))
    return types::fail(ErrorCode::InvalidData, "standalone snapshot path has no parent");
  std::string_view name = storage::file_name_of(snapshot_path);
  if (name.empty() || name == "." || name == ".." || !types::cbor::valid_utf8(name))
    return types::fail(ErrorCode::InvalidData, "standalone snapshot has no UTF-8 file name");
  if (parent.empty()) return std::string(name) + ".attachments";
  return storage::join_path(parent, std::string(name) + ".attachments");
}

Result<SnapshotAttachment> SnapshotAttachment::make(std::string path, std::uint64_t bytes,
                                                    const ContentAddress& address) {
  Lstat st = QV_TRY(lstat_path(path));
  const bool zero = std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; });
  if (bytes == 0 || !st.regular || st.size != bytes || zero)
    return types::fail(ErrorCode::CorruptStorage, "snapshot attachment metadata is invalid");
  return SnapshotAttachment{std::move(path), bytes, address};
}

Result<BackendSnapshot> BackendSnapshot::make(std::string path, std::uint64_t bytes,
                                              std::vector<SnapshotAttachment> attachments) {
  Lstat st = QV_TRY(lstat_path(path));
  if (bytes == 0 || !st.regular || st.size != bytes)
    return types::fail(ErrorCode::CorruptStorage, "snapshot canonical state metadata is invalid");
  std::stable_sort(attachments.begin(), attachments.end(),
                   [](const auto& a, const auto& b) { return a.content_address < b.content_address; });
  std::vector<SnapshotAttachment> kept;
  for (auto& a : attachments) {
    if (!kept.empty() && kept.back().content_address == a.content_address) {
      if (kept.back().bytes != a.bytes || !same_path(kept.back().path, a.path))
        return types::fail(ErrorCode::CorruptStorage, "snapshot attachment content address is ambiguous");
      continue;
    }
    kept.push_back(std::move(a));
  }
  return BackendSnapshot{std::move(path), std::move(kept), bytes};
}

std::vector<std::string> standalone_snapshot_paths(std::string_view dir) {
  std::vector<std::string> out;
  auto cdir = storage::c_path(dir);
  if (!cdir) return out;
  std::vector<storage::DirEntry> entries;
  if (storage::io().list_dir(cdir->c_str(), &entries) != 0) return out;
  std::vector<std::string> names;
  for (const auto& e : entries)
    if (types::cbor::valid_utf8(e.name) && is_snapshot_name(e.name)) names.push_back(e.name);
  std::stable_sort(names.begin(), names.end(), std::greater<>());
  for (const auto& n : names) out.push_back(storage::join_path(dir, n));
  return out;
}

std::vector<std::string> standalone_snapshot_paths_with_latest_first(std::string_view dir) {
  std::vector<std::string> paths = standalone_snapshot_paths(dir);
  auto latest = storage::read_bounded(storage::join_path(dir, "LATEST"), 4096);
  if (!latest) return paths;
  std::string_view text(reinterpret_cast<const char*>(latest->data()), latest->size());
  if (!types::cbor::valid_utf8(text)) return paths;
  const auto not_space = [](char c) {
    return !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v');
  };
  auto b = std::find_if(text.begin(), text.end(), not_space);
  auto e = std::find_if(text.rbegin(), text.rend(), not_space).base();
  std::string named = storage::join_path(dir, b < e ? std::string(b, e) : std::string());
  auto cnamed = storage::c_path(named);
  storage::FileStat st;
  if (!cnamed || storage::io().stat(cnamed->c_str(), &st) != 0) return paths;
  auto it = std::find_if(paths.begin(), paths.end(), [&](const std::string& p) { return same_path(p, named); });
  if (it != paths.end()) std::rotate(paths.begin(), it, it + 1);
  return paths;
}

Result<bool> standalone_snapshot_is_complete(std::string_view path, const SnapshotStateReader& read_state,
                                             CheckedSnapshotMemo* memo) {
  CheckedSnapshot checked =
      QV_TRY(check_standalone_snapshot_file(path, SnapshotCheck::Completeness, std::nullopt, read_state, memo));
  if (checked.manifest.broker_segments.empty()) return true;
  std::string dir = QV_TRY(standalone_snapshot_attachment_directory(path));
  for (const auto& d : checked.manifest.broker_segments) {
    if (!SnapshotAttachment::make(storage::join_path(dir, address_hex(d.checksum)), d.bytes, d.checksum)) return false;
  }
  return true;
}

Result<std::size_t> set_aside_snapshots_beyond(std::string_view dir, const types::Bookmark& tail) {
  std::size_t moved = 0;
  for (const auto& path : standalone_snapshot_paths(dir)) {
    auto manifest = read_standalone_snapshot_manifest(path);
    // Unreadable ones are never restored; pruning moves them aside later.
    if (!manifest || manifest->included.index <= tail.index) continue;
    QV_CHECK(quarantine_standalone_snapshot(path));
    ++moved;
  }
  return moved;
}

Result<std::string> quarantine_standalone_snapshot(std::string_view path) {
  std::string parent;
  if (!storage::parent_of(path, &parent))
    return types::fail(ErrorCode::InvalidData, "standalone snapshot has no parent directory");
  std::string_view name = storage::file_name_of(path);
  if (name.empty() || !types::cbor::valid_utf8(name))
    return types::fail(ErrorCode::InvalidData, "standalone snapshot has no UTF-8 file name");
  types::Uuid id = QV_TRY(types::random_uuid_v4());
  std::string new_name = std::string(name) + ".corrupt-" + id.to_string();
  std::string target = storage::join_path(parent, new_name);
  std::string from = QV_TRY(storage::c_path(path));
  std::string to = QV_TRY(storage::c_path(target));
  if (storage::io().rename(from.c_str(), to.c_str()) != 0) return std::unexpected(storage::os_error(errno));
  std::string attachments = QV_TRY(standalone_snapshot_attachment_directory(path));
  if (storage::path_exists(attachments)) {
    std::string moved = storage::join_path(parent, new_name + ".attachments");
    if (storage::io().rename(attachments.c_str(), moved.c_str()) != 0) return std::unexpected(storage::os_error(errno));
  }
  QV_CHECK(storage::sync_directory_path(parent));
  return target;
}

void prune_standalone_snapshots(std::string_view dir, std::string_view keep, const SnapshotStateReader& read_state,
                                CheckedSnapshotMemo* memo) {
  std::vector<std::string> retained{std::string(keep)};
  for (const auto& p : standalone_snapshot_paths(dir)) {
    if (same_path(p, keep)) continue;
    auto complete = standalone_snapshot_is_complete(p, read_state, memo);
    if (complete && *complete) {
      if (retained.size() < 2) {
        retained.push_back(p);
      } else {
        (void)storage::io().unlink(p.c_str());
        if (auto a = standalone_snapshot_attachment_directory(p)) remove_tree(*a);
      }
    } else {
      (void)quarantine_standalone_snapshot(p);
    }
  }
  // Files deleted above give their space back only once nothing holds them.
  if (memo) memo->release_removed();
  auto cdir = storage::c_path(dir);
  if (!cdir) return;
  std::vector<storage::DirEntry> entries;
  if (storage::io().list_dir(cdir->c_str(), &entries) != 0) return;
  std::vector<std::string> kept_attachments;
  for (const auto& r : retained)
    if (auto a = standalone_snapshot_attachment_directory(r)) kept_attachments.push_back(*a);
  for (const auto& e : entries) {
    if (!types::cbor::valid_utf8(e.name)) continue;
    const std::string p = storage::join_path(dir, e.name);
    if (starts_with(e.name, ".attachments.") && ends_with(e.name, ".checkpoint.tmp")) {
      remove_tree(p);
    } else if ((starts_with(e.name, ".state.") && ends_with(e.name, ".checkpoint.tmp")) ||
               (starts_with(e.name, ".LATEST.") && ends_with(e.name, ".tmp"))) {
      // Left by a run that stopped part-way; their writers hold this
      // directory's lock, as the caller does.
      (void)storage::io().unlink(p.c_str());
    } else if (starts_with(e.name, "snapshot-") && ends_with(e.name, ".qvdb.attachments")) {
      bool kept = std::any_of(kept_attachments.begin(), kept_attachments.end(),
                              [&](const std::string& a) { return same_path(a, p); });
      if (!kept) remove_tree(p);
    }
  }
}

Result<std::map<ContentAddress, SnapshotAttachment>> validate_database_snapshot_attachments(
    const std::vector<SnapshotAttachment>& attachments, const std::vector<storage::SegmentDescriptor>& descriptors) {
  std::map<ContentAddress, std::uint64_t> lengths;
  for (const auto& d : descriptors) {
    auto [it, inserted] = lengths.emplace(d.checksum, d.bytes);
    if (!inserted && it->second != d.bytes)
      return types::fail(ErrorCode::CorruptStorage, "database checkpoint content address has inconsistent lengths");
  }
  if (attachments.size() != lengths.size())
    return types::fail(ErrorCode::CorruptStorage, "database checkpoint attachment set is incomplete");
  std::map<ContentAddress, SnapshotAttachment> out;
  for (const auto& a : attachments) {
    auto it = lengths.find(a.content_address);
    if (it == lengths.end() || it->second != a.bytes || out.contains(a.content_address))
      return types::fail(ErrorCode::CorruptStorage, "database checkpoint attachment metadata is invalid");
    Lstat st = QV_TRY(lstat_path(a.path));
    if (!st.regular || st.size != a.bytes)
      return types::fail(ErrorCode::CorruptStorage, "database checkpoint attachment file is invalid");
    out.emplace(a.content_address, a);
  }
  return out;
}

}  // namespace qv::server
