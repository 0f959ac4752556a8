#pragma once
// Building, publishing and recovering standalone snapshots over any state
// that can capture itself at an exact bookmark.
//
// A run never overlaps another run of the same directory: the maintenance
// task and an explicit request take the same per-directory lock.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/server/snapshot_directory.h"
#include "server/server/snapshot_file.h"
#include "storage/segment_store.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::server {

// The pins of one build: one per distinct content address.
using SegmentPins = std::map<ContentAddress, std::pair<storage::SegmentDescriptor, storage::SegmentPin>>;
// Pins every descriptor once by content address; one address with two lengths
// is CorruptStorage "snapshot content address has inconsistent segment lengths".
types::Result<SegmentPins> pin_snapshot_segments(const storage::SegmentStore& store,
                                                 const std::vector<storage::SegmentDescriptor>& descriptors);

// A state captured for a snapshot: an immutable clone with its pins.
struct CapturedSnapshot {
  SnapshotStateWriter write_state;              // streams the cloned state's item
  std::vector<SnapshotSectionWriter> sections;  // and what follows it
  // The captured state's whole check, run beside the write (none: nothing to check).
  std::function<types::Result<void>()> check;
  std::vector<storage::SegmentDescriptor> broker_segments;
  SegmentPins pins;
};

// What a snapshot run needs of a database.
class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  virtual types::Uuid snapshot_store_id() const = 0;
  virtual types::Bookmark snapshot_applied_bookmark() = 0;
  // Under the commit lock: the state must be exactly at `b` (CorruptStorage
  // "database state does not exactly match the requested snapshot bookmark"),
  // valid, cloned and its segments pinned.
  virtual types::Result<CapturedSnapshot> capture_snapshot(const types::Bookmark& b) = 0;
  virtual SnapshotStateReader snapshot_state_reader() const = 0;
  // Where passes of that reader's checks are remembered, if anywhere.
  virtual CheckedSnapshotMemo* snapshot_check_memo() const { return nullptr; }
};

// Builds the snapshot file at `path` for exactly `b` and stages its
// attachments; on failure removes what it created.
types::Result<BackendSnapshot> build_standalone_snapshot(SnapshotSource& source, const types::Bookmark& b,
                                                         std::string_view path);
// Moves the staged attachments into the snapshot's attachment directory.
types::Result<void> publish_standalone_snapshot_attachments(std::string_view path, const BackendSnapshot& snapshot);
// The whole run: choose the bookmark, replace a damaged file of that name,
// build, publish, point LATEST at it, prune; up to 16 attempts while the state
// moves on. A complete file already there for the bookmark is only named by
// LATEST: nothing new was published, so there is nothing to prune. Returns
// the bookmark of the snapshot now in place.
types::Result<types::Bookmark> run_standalone_snapshot(SnapshotSource& source, std::string_view dir);

// ---------------------------------------------------------------------------
// Recovery at open

// The checks of installation before the state is swapped in: the full file
// check with the installation messages against the running store and the
// expected bookmark, then the attachments against the state's segments.
struct InstallableSnapshot {
  CheckedSnapshot checked;
  std::map<ContentAddress, SnapshotAttachment> attachments;
};
types::Result<InstallableSnapshot> check_snapshot_for_install(const BackendSnapshot& snapshot,
                                                              const types::Bookmark& expected,
                                                              const types::Uuid& store_id,
                                                              const SnapshotStateReader& read_state,
                                                              CheckedSnapshotMemo* memo = nullptr);

// What recovery reads of a candidate before it commits to installing it: the
// manifest's bookmark, the attachments' metadata and the file's length.
types::Result<std::pair<types::Bookmark, BackendSnapshot>> probe_standalone_snapshot(std::string_view path);

// Installs one probed candidate at its bookmark (the database's swap).
using SnapshotInstaller = std::function<types::Result<void>(const BackendSnapshot&, const types::Bookmark&)>;
// Tries candidates LATEST first, then newest name first: a candidate whose
// manifest or attachments cannot be read, or whose installation fails, is
// skipped (and left in place) and the next one tried; when all fail the last
// error is returned, except that candidates none of which could be read, over
// a log never compacted (`log_base` 0), mean nothing to install: the log
// holds the whole state. No candidate at all means nothing to install, unless
// `log_base` (the last index compacted out of the log) is not 0: then the
// state the log no longer holds is gone, CorruptStorage "durable state is
// missing its snapshot".
types::Result<std::optional<types::Bookmark>> recover_standalone_snapshot(std::string_view dir,
                                                                          const SnapshotInstaller& install,
                                                                          std::uint64_t log_base);
// The bookmark through which the log may be compacted: the newest complete
// snapshot strictly older than `limit` (the snapshot just written), so that an
// older snapshot plus the log can still stand in if the newest proves bad;
// {0, 0} when there is none.
// The newest bookmark strictly older than `limit` among the snapshots whose
// manifest reads, the rest of each file unread. Every candidate of
// choose_compaction_bookmark is at or before it, so a log that already
// starts behind it has nothing to drop, and no candidate need be checked.
// None when no snapshot is older.
std::optional<types::Bookmark> newest_snapshot_before(std::string_view dir, const types::Bookmark& limit);
types::Bookmark choose_compaction_bookmark(std::string_view dir, const types::Bookmark& limit,
                                           const SnapshotStateReader& read_state, CheckedSnapshotMemo* memo = nullptr);

}  // namespace qv::server
