#include "server/server/snapshot_build.h"

#include <fcntl.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "server/server/events.h"
#include "storage/durable_file.h"
#include "types/entropy.h"
#include "storage/io.h"
#include "types/mutex.h"

namespace qv::server {

using types::ErrorCode;
using types::Result;
namespace fs = std::filesystem;

namespace {

constexpr int kSnapshotAttempts = 16;

std::string address_hex(const ContentAddress& a) { return storage::segment_file_name(a).substr(0, 64); }

void remove_tree(const std::string& path) { (void)storage::remove_tree(path); }

// One mutex per snapshot directory, for the life of the process: runs of the
// same directory never overlap, whoever starts them.
types::Mutex& directory_lock(std::string_view dir) {
  static types::Mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<types::Mutex>> locks;
  std::error_code ec;
  fs::path key = fs::weakly_canonical(fs::path(dir), ec);
  if (ec) key = fs::path(dir).lexically_normal();
  types::LockGuard guard(registry_mutex);
  auto& slot = locks[key.string()];
  if (!slot) slot = std::make_unique<types::Mutex>();
  return *slot;
}

void warn_with_error(std::string_view message, const std::string& path, const types::Error& e) {
  emit_event(Event{EventLevel::Warning,
                   std::string(message),
                   {{"path", path}, {"code", std::string(types::wire_name_view(e.code()))}, {"message", e.message()}}});
}

bool older(const types::Bookmark& a, const types::Bookmark& b) {
  return a.term < b.term || (a.term == b.term && a.index < b.index);
}

}  // namespace

Result<std::pair<types::Bookmark, BackendSnapshot>> probe_standalone_snapshot(std::string_view path) {
  DatabaseCheckpointManifest m = QV_TRY(read_standalone_snapshot_manifest(path));
  std::string dir = QV_TRY(standalone_snapshot_attachment_directory(path));
  std::vector<SnapshotAttachment> attachments;
  for (const auto& d : m.broker_segments)
    attachments.push_back(
        QV_TRY(SnapshotAttachment::make(storage::join_path(dir, address_hex(d.checksum)), d.bytes, d.checksum)));
  std::string cpath = QV_TRY(storage::c_path(path));
  storage::FileStat st;
  if (storage::io().stat(cpath.c_str(), &st) != 0) return std::unexpected(storage::os_error(errno));
  BackendSnapshot snapshot = QV_TRY(BackendSnapshot::make(std::string(path), st.size, std::move(attachments)));
  return std::pair<types::Bookmark, BackendSnapshot>(m.included, std::move(snapshot));
}

Result<SegmentPins> pin_snapshot_segments(const storage::SegmentStore& store,
                                          const std::vector<storage::SegmentDescriptor>& descriptors) {
  SegmentPins pins;
  for (const auto& d : descriptors) {
    auto it = pins.find(d.checksum);
    if (it != pins.end()) {
      if (it->second.first.bytes != d.bytes)
        return types::fail(ErrorCode::CorruptStorage, "snapshot content address has inconsistent segment lengths");
      continue;
    }
    storage::SegmentPin pin = QV_TRY(store.pin(d));
    pins.emplace(std::piecewise_construct, std::forward_as_tuple(d.checksum), std::forward_as_tuple(d, std::move(pin)));
  }
  return pins;
}

Result<BackendSnapshot> build_standalone_snapshot(SnapshotSource& source, const types::Bookmark& b,
                                                  std::string_view path) {
  CapturedSnapshot captured = QV_TRY(source.capture_snapshot(b));
  std::string dir;
  if (!storage::parent_of(path, &dir)) return types::fail(ErrorCode::InvalidData, "checkpoint path has no parent");
  const types::Uuid state_id = QV_TRY(types::random_uuid_v4());
  const types::Uuid staging_id = QV_TRY(types::random_uuid_v4());
  const std::string state_path = storage::join_path(dir, ".state." + state_id.to_string() + ".checkpoint.tmp");
  const std::string staging = storage::join_path(dir, ".attachments." + staging_id.to_string() + ".checkpoint.tmp");

  bool created_file = false, created_staging = false;
  auto build = [&]() -> Result<BackendSnapshot> {
    DatabaseCheckpointManifest m;
    m.store_id = source.snapshot_store_id();
    m.included = b;
    m.broker_segments = captured.broker_segments;
    const bool existed = storage::path_exists(path);
    // The state's check runs beside the write; the file is named only once
    // both passed, and the check's verdict comes first.
    std::optional<std::future<Result<void>>> checked;
    if (captured.check) checked = std::async(std::launch::async, captured.check);
    const auto check_passed = [&]() -> Result<void> {
      if (!checked) return {};
      Result<void> verdict = checked->get();
      checked.reset();
      return verdict;
    };
    auto written = write_standalone_snapshot(path, state_path, std::move(m), captured.write_state, check_passed,
                                             captured.sections);
    created_file = !existed && storage::path_exists(path);
    QV_CHECK(check_passed());
    const StreamedSnapshot streamed = QV_TRY(std::move(written));
    std::string cstaging = QV_TRY(storage::c_path(staging));
    if (storage::io().mkdir(cstaging.c_str(), 0777) != 0) return std::unexpected(storage::os_error(errno));
    created_staging = true;
    std::vector<SnapshotAttachment> attachments;
    for (const auto& [address, entry] : captured.pins) {
      const std::string target = storage::join_path(staging, address_hex(address));
      QV_CHECK(entry.second.link_raw_to(target));
      attachments.push_back(QV_TRY(SnapshotAttachment::make(target, entry.first.bytes, address)));
    }
    QV_CHECK(storage::sync_directory_path(staging));
    // These bytes encode a state that passed the whole check: a later run
    // for the same bookmark (a close after a session that wrote nothing)
    // hashes the file rather than decoding and checking it again.
    CheckedSnapshotMemo* memo = source.snapshot_check_memo();
    if (memo && captured.check) {
      storage::FileStat written_stat;
      std::string cpath = QV_TRY(storage::c_path(path));
      if (storage::io().stat(cpath.c_str(), &written_stat) != 0) written_stat = {};
      memo->remember(streamed.manifest, path, written_stat);
    }
    return BackendSnapshot::make(std::string(path), streamed.file_bytes, std::move(attachments));
  };
  auto result = build();
  (void)storage::io().unlink(state_path.c_str());
  if (!result) {
    if (created_file) (void)storage::io().unlink(std::string(path).c_str());
    if (created_staging) remove_tree(staging);
  }
  return result;
}

Result<void> publish_standalone_snapshot_attachments(std::string_view path, const BackendSnapshot& snapshot) {
  if (snapshot.attachments.empty()) return {};
  std::string staging;
  if (!storage::parent_of(snapshot.attachments.front().path, &staging))
    return types::fail(ErrorCode::InvalidData, "snapshot attachment has no parent directory");
  for (const auto& a : snapshot.attachments) {
    std::string parent;
    if (!storage::parent_of(a.path, &parent) ||
        fs::path(parent).lexically_normal() != fs::path(staging).lexically_normal())
      return types::fail(ErrorCode::CorruptStorage,
                         "standalone snapshot attachments do not share one staging directory");
  }
  std::string target = QV_TRY(standalone_snapshot_attachment_directory(path));
  if (storage::path_exists(target))
    return types::fail(ErrorCode::CorruptStorage, "standalone snapshot attachment directory already exists");
  if (storage::io().rename(staging.c_str(), target.c_str()) != 0) return std::unexpected(storage::os_error(errno));
  std::string parent;
  if (storage::parent_of(target, &parent)) QV_CHECK(storage::sync_directory_path(parent));
  return {};
}

Result<types::Bookmark> run_standalone_snapshot(SnapshotSource& source, std::string_view dir) {
  types::LockGuard guard(directory_lock(dir));
  QV_CHECK(storage::create_dir_all(dir, 0777));
  const SnapshotStateReader reader = source.snapshot_state_reader();
  CheckedSnapshotMemo* const memo = source.snapshot_check_memo();
  std::optional<types::Error> last;
  // LATEST names the snapshot returned, always: callers compact the log
  // behind it, and recovery starts from LATEST.
  const auto name_latest = [&](const types::Bookmark& b) -> Result<void> {
    const std::string name = standalone_snapshot_file_name(b);
    return storage::atomic_write(storage::join_path(dir, "LATEST"),
                                 std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()), false);
  };
  const auto publish = [&](const types::Bookmark& b, const std::string& path) -> Result<types::Bookmark> {
    QV_CHECK(name_latest(b));
    prune_standalone_snapshots(dir, path, reader, memo);
    return b;
  };
  for (int attempt = 0; attempt < kSnapshotAttempts; ++attempt) {
    const types::Bookmark b = source.snapshot_applied_bookmark();
    const std::string path = storage::join_path(dir, standalone_snapshot_file_name(b));
    if (storage::path_exists(path)) {
      auto complete = standalone_snapshot_is_complete(path, reader, memo);
      // Built before, by a run that may have stopped before naming it. The
      // directory was pruned when it was published; another pass would check
      // every older file in full for nothing (a close after a session that
      // wrote nothing).
      if (complete && *complete) {
        // A LATEST that names it already is left as it is: a close after a
        // session that wrote nothing writes nothing.
        const std::string name = standalone_snapshot_file_name(b);
        auto latest = storage::read_bounded(storage::join_path(dir, "LATEST"), 4096);
        if (!latest || !std::equal(latest->begin(), latest->end(), name.begin(), name.end())) QV_CHECK(name_latest(b));
        return b;
      }
      // Incomplete or invalid: moved aside before it is rebuilt.
      if (complete) {
        emit_event(Event{
            EventLevel::Warning, "quarantining incomplete standalone snapshot before replacement", {{"path", path}}});
      } else {
        warn_with_error("quarantining invalid standalone snapshot before replacement", path, complete.error());
      }
      QV_CHECK(quarantine_standalone_snapshot(path));
    }
    auto built = build_standalone_snapshot(source, b, path);
    if (!built) {
      last = built.error();
      (void)storage::io().unlink(path.c_str());
      continue;
    }
    QV_CHECK(publish_standalone_snapshot_attachments(path, *built));
    return publish(b, path);
  }
  return std::unexpected(std::move(*last));
}

Result<InstallableSnapshot> check_snapshot_for_install(const BackendSnapshot& snapshot, const types::Bookmark& expected,
                                                       const types::Uuid& store_id,
                                                       const SnapshotStateReader& read_state,
                                                       CheckedSnapshotMemo* memo) {
  InstallableSnapshot out;
  out.checked = QV_TRY(check_standalone_snapshot_file(snapshot.path, SnapshotCheck::Installation,
                                                      SnapshotExpectation{store_id, expected}, read_state, memo));
  out.attachments =
      QV_TRY(validate_database_snapshot_attachments(snapshot.attachments, out.checked.manifest.broker_segments));
  return out;
}

Result<std::optional<types::Bookmark>> recover_standalone_snapshot(std::string_view dir,
                                                                   const SnapshotInstaller& install,
                                                                   std::uint64_t log_base) {
  const std::vector<std::string> candidates = standalone_snapshot_paths_with_latest_first(dir);
  if (candidates.empty()) {
    if (log_base != 0)
      return types::fail(ErrorCode::CorruptStorage,
                         "durable state is missing its snapshot: the log was compacted through index {} but no "
                         "snapshot was found",
                         log_base);
    return std::optional<types::Bookmark>();
  }
  std::optional<types::Error> last;
  bool only_unreadable = true;
  for (const auto& path : candidates) {
    auto probed = probe_standalone_snapshot(path);
    if (!probed) {
      warn_with_error("standalone snapshot candidate is unreadable; trying previous", path, probed.error());
      last = probed.error();
      continue;
    }
    auto installed = install(probed->second, probed->first);
    if (!installed) {
      warn_with_error("standalone snapshot candidate was rejected; trying previous", path, installed.error());
      last = installed.error();
      only_unreadable = false;
      continue;
    }
    return std::optional<types::Bookmark>(probed->first);
  }
  // A run stopped while writing the first snapshot can leave it without its
  // attachments; a log that was never compacted holds everything it would.
  if (log_base == 0 && only_unreadable) return std::optional<types::Bookmark>();
  return std::unexpected(std::move(*last));
}

std::optional<types::Bookmark> newest_snapshot_before(std::string_view dir, const types::Bookmark& limit) {
  // Every manifest, not the first by name: a file named after another
  // bookmark than its own must not hide a newer candidate.
  std::optional<types::Bookmark> newest;
  for (const auto& path : standalone_snapshot_paths(dir)) {
    auto m = read_standalone_snapshot_manifest(path);
    if (m && older(m->included, limit) && (!newest || older(*newest, m->included))) newest = m->included;
  }
  return newest;
}

types::Bookmark choose_compaction_bookmark(std::string_view dir, const types::Bookmark& limit,
                                           const SnapshotStateReader& read_state, CheckedSnapshotMemo* memo) {
  for (const auto& path : standalone_snapshot_paths(dir)) {
    auto m = read_standalone_snapshot_manifest(path);
    if (!m || !older(m->included, limit)) continue;
    auto complete = standalone_snapshot_is_complete(path, read_state, memo);
    if (complete && *complete) return m->included;
  }
  return {};
}

}  // namespace qv::server
