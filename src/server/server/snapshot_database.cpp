#include "server/server/snapshot_database.h"

#include <fcntl.h>

#include <algorithm>
#include <set>

#include "graph/store/store_serialization.h"
#include "server/server/events.h"
#include "server/server/state_serialization.h"
#include "storage/durable_file.h"
#include "storage/io.h"

namespace qv::server {

namespace {

// "<64 lower-case hex digits>.segment": the only files the sweep may remove.
bool is_segment_file_name(std::string_view name) {
  if (name.size() != 64 + 8 || !name.ends_with(".segment")) return false;
  return std::all_of(name.begin(), name.begin() + 64,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

using types::ErrorCode;
using types::Result;
namespace cbor = types::cbor;

SnapshotStateReader database_state_reader(bool repair_relationships) {
  return
      [repair_relationships](cbor::Decoder& d, SnapshotSections& sections) -> cbor::DecodeResult<SnapshotStateSummary> {
        auto state = std::make_shared<DatabaseState>(QV_TRY(deserialize_database_state(d, &sections)));
        SnapshotStateSummary out;
        out.applied = state->applied;
        out.broker_segments = state->broker.payload_segment_list();
        out.state = state;
        out.altered = std::make_shared<bool>(false);
        out.validate = [state, repair_relationships, altered = out.altered]() -> Result<void> {
          // The whole check first: a sound state (the common case) is walked once.
          auto checked = validate_database_state(*state);
          if (checked || !repair_relationships) return checked;
          // Installation tombstones relationship rows that break a project's
          // structure rather than refusing the whole snapshot; the decoded state
          // is not shared yet, so nothing is copied.
          *altered = true;
          for (auto& [id, project] : state->projects) {
            auto broken = project->graph->validate_structure();
            if (broken) continue;
            auto repaired = make_unique_shared(project->graph).quarantine_invalid_relationships();
            if (!repaired) {
              return types::fail(ErrorCode::CorruptStorage,
                                 "checkpoint project {} cannot be recovered: {}; relationship quarantine failed: {}",
                                 id.uuid.to_string(), broken.error().message(), repaired.error().message());
            }
            emit_event(Event{EventLevel::Warning,
                             "recovered checkpoint by quarantining invalid relationship state",
                             {{"project", id.uuid.to_string()},
                              {"relationships", std::to_string(*repaired)},
                              {"reason", broken.error().message()}}});
          }
          return validate_database_state(*state);
        };
        return out;
      };
}

CheckedSnapshotMemo& database_snapshot_memo() {
  static CheckedSnapshotMemo memo;
  return memo;
}

types::Uuid DatabaseSnapshotSource::snapshot_store_id() const { return types::Uuid(db_.store_id()); }

types::Bookmark DatabaseSnapshotSource::snapshot_applied_bookmark() { return db_.applied_bookmark(); }

Result<CapturedSnapshot> DatabaseSnapshotSource::capture_snapshot(const types::Bookmark& b) {
  CapturedSnapshot out;
  // Cloned and pinned with no mutation able to apply: a segment the clone
  // refers to cannot be reclaimed before its pin is held. The clone shares
  // the stores, which writers copy before changing, so it is checked after
  // the lock is released, beside the write.
  QV_CHECK(db_.with_quiesced_state([&](const DatabaseState& live, const auto&) -> Result<void> {
    if (live.applied != b) {
      return types::fail(ErrorCode::CorruptStorage,
                         "database state does not exactly match the requested snapshot bookmark");
    }
    auto state = std::make_shared<const DatabaseState>(live.clone());
    out.check = [state]() { return validate_database_state(*state); };
    out.broker_segments = state->broker.payload_segment_list();
    if (!out.broker_segments.empty()) {
      if (!db_.segment_store()) {
        return types::fail(ErrorCode::Internal, "broker payload segment store is not configured");
      }
      out.pins = QV_TRY(pin_snapshot_segments(*db_.segment_store(), out.broker_segments));
    }
    out.write_state = [state](cbor::Encoder& enc) { return serialize_database_state(enc, *state, true); };
    // Each project's large graph entries and its index catalog after the
    // state item, in the state's project order.
    for (const auto& [id, project] : state->projects) {
      for (const std::string_view name : graph::graph_section_names()) {
        out.sections.push_back({id.uuid, std::string(name), [graph = project->graph, name](cbor::Encoder& enc) {
                                  return graph::serialize_graph_section(enc, *graph, name);
                                }});
      }
      out.sections.push_back({id.uuid, std::string(kIndexesSection),
                              [indexes = project->indexes](cbor::Encoder& enc) { return indexes->serialize(enc); }});
    }
    return {};
  }));
  return out;
}

Result<types::Bookmark> standalone_snapshot(Database& db, std::string_view dir) {
  DatabaseSnapshotSource source(db);
  const types::Bookmark b = QV_TRY(run_standalone_snapshot(source, dir));
  // The snapshot holds its segments by hard link: the store keeps only what
  // the live state still refers to. A failed sweep leaves files for the next.
  (void)reclaim_unreferenced_segments(db);
  return b;
}

Result<DatabaseSnapshot> read_database_snapshot(std::string_view path, const types::Uuid& store_id,
                                                const storage::SegmentStore* segments) {
  auto [included, candidate] = QV_TRY(probe_standalone_snapshot(path));
  InstallableSnapshot checked = QV_TRY(check_snapshot_for_install(
      candidate, included, store_id, database_state_reader(true), &database_snapshot_memo()));
  const auto& descriptors = checked.checked.manifest.broker_segments;
  if (!descriptors.empty()) {
    if (segments == nullptr) return types::fail(ErrorCode::Internal, "broker payload segment store is not configured");
    // Back into the store under their content addresses (a file already
    // there with that content stays), then read back against the state.
    for (const auto& d : descriptors) {
      auto it = checked.attachments.find(d.checksum);
      if (it == checked.attachments.end()) {
        return types::fail(ErrorCode::CorruptStorage, "database checkpoint broker attachment is absent");
      }
      storage::Fd fd(QV_TRY(storage::open_path(it->second.path, O_RDONLY)));
      QV_CHECK(segments->import_raw_from(d, fd.get()));
    }
    QV_CHECK(checked.checked.state.state->broker.validate_payload_segments(*segments));
  }
  DatabaseSnapshot out{checked.checked.state.state, checked.checked.manifest.included};
  out.validated = true;
  return out;
}

Result<std::size_t> reclaim_unreferenced_segments(Database& db) {
  const auto& store = db.segment_store();
  if (!store) return std::size_t{0};
  // Listed first: a file written after the listing is no candidate.
  std::string cdir = QV_TRY(storage::c_path(store->dir()));
  std::vector<storage::DirEntry> entries;
  if (storage::io().list_dir(cdir.c_str(), &entries) != 0) return std::unexpected(storage::os_error(errno));
  std::erase_if(entries, [](const storage::DirEntry& e) { return !e.regular || !is_segment_file_name(e.name); });
  if (entries.empty()) return std::size_t{0};
  std::size_t removed = 0;
  // Under the commit mutex: an apply that writes a segment (perhaps the very
  // content a candidate holds) refers to it before a sweep can look again.
  QV_CHECK(db.with_quiesced_state(
      [&](const DatabaseState& live, const std::map<std::uint64_t, DatabaseState>& staged) -> Result<void> {
        std::set<std::string> referenced;
        for (const auto& d : live.broker.payload_segment_list()) referenced.insert(d.file_name);
        for (const auto& [position, state] : staged)
          for (const auto& d : state.broker.payload_segment_list()) referenced.insert(d.file_name);
        // Pins, links and imports serialise on the file registry.
        auto files = QV_TRY(store->lock_file_registry());
        for (const auto& e : entries) {
          if (referenced.contains(e.name) || store->pin_count(e.name) != 0) continue;
          const std::string path = storage::join_path(store->dir(), e.name);
          if (storage::io().unlink(path.c_str()) != 0) {
            if (errno == ENOENT) continue;
            return std::unexpected(storage::os_error(errno));
          }
          ++removed;
        }
        return {};
      }));
  if (removed != 0) QV_CHECK(storage::sync_directory_path(store->dir()));
  return removed;
}

Result<std::optional<types::Bookmark>> recover_database_snapshot(Database& db, std::string_view dir,
                                                                 std::uint64_t log_base) {
  const types::Uuid store_id(db.store_id());
  return recover_standalone_snapshot(
      dir,
      [&](const BackendSnapshot& candidate, const types::Bookmark& b) -> Result<void> {
        DatabaseSnapshot snapshot = QV_TRY(read_database_snapshot(candidate.path, store_id, db.segment_store().get()));
        if (snapshot.bookmark != b) {
          return types::fail(ErrorCode::CorruptStorage, "snapshot bookmark differs from its state");
        }
        return db.install_snapshot(b, snapshot);
      },
      log_base);
}

types::Bookmark standalone_wal_compaction_bookmark(std::string_view dir, const types::Bookmark& newest) {
  return choose_compaction_bookmark(dir, newest, database_state_reader(), &database_snapshot_memo());
}

}  // namespace qv::server
