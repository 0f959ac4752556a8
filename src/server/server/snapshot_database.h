#pragma once
// Standalone snapshots of a Database: its state record streamed into the
// snapshot file, and read back, checked and installed at open.
//
//   auto b = QV_TRY(standalone_snapshot(db, dir));          // a run under the directory's lock
//   auto s = QV_TRY(read_database_snapshot(path, store_id)); // the full installation check
//   QV_CHECK(db.install_snapshot(s.bookmark, s));

#include <memory>
#include <string_view>

#include "server/server/database.h"
#include "server/server/snapshot_build.h"

namespace qv::server {

// Decodes a state record and validates it as a whole; the summary keeps the
// decoded state. With `repair_relationships` (installation), a project whose
// graph fails its structural check has the offending relationship rows
// tombstoned first; CorruptStorage "checkpoint project <id> cannot be
// recovered: ..." when that fails too.
SnapshotStateReader database_state_reader(bool repair_relationships = false);
// Passes of the full check under the database's readers in this process.
CheckedSnapshotMemo& database_snapshot_memo();

// The database as a snapshot run sees it.
class DatabaseSnapshotSource final : public SnapshotSource {
 public:
  explicit DatabaseSnapshotSource(Database& db) : db_(db) {}
  types::Uuid snapshot_store_id() const override;
  types::Bookmark snapshot_applied_bookmark() override;
  types::Result<CapturedSnapshot> capture_snapshot(const types::Bookmark& b) override;
  SnapshotStateReader snapshot_state_reader() const override { return database_state_reader(false); }
  CheckedSnapshotMemo* snapshot_check_memo() const override { return &database_snapshot_memo(); }

 private:
  Database& db_;
};

// Writes, publishes and prunes a snapshot of `db` in `dir`; its bookmark.
types::Result<types::Bookmark> standalone_snapshot(Database& db, std::string_view dir);
// Reads one snapshot file with the installation check against `store_id`
// and the bookmark its manifest names, then imports its broker payload
// segments from the attachments into `segments` and checks the state's
// payload references against them. Nothing of the live database changes.
types::Result<DatabaseSnapshot> read_database_snapshot(std::string_view path, const types::Uuid& store_id,
                                                       const storage::SegmentStore* segments = nullptr);
// Deletes the segment files of the store that neither the live state nor a
// staged ordered state refers to and that no snapshot build has pinned; the
// number removed. Runs with no mutation able to apply, so a segment written
// for a mutation is referenced before a sweep can see it.
types::Result<std::size_t> reclaim_unreferenced_segments(Database& db);
// Tries the snapshots of `dir` (LATEST first) until one installs into `db`;
// see recover_standalone_snapshot for the empty directory and `log_base`.
types::Result<std::optional<types::Bookmark>> recover_database_snapshot(Database& db, std::string_view dir,
                                                                        std::uint64_t log_base);
// The bookmark through which the log may be compacted after a snapshot at
// `newest` was written: the newest complete one strictly older; {0, 0} if none.
types::Bookmark standalone_wal_compaction_bookmark(std::string_view dir, const types::Bookmark& newest);

}  // namespace qv::server
