#pragma once
// The snapshot directory `standalone-snapshots/`: snapshot files
// "snapshot-<term:020>-<index:020>.qvdb", their attachment directories
// ("<file>.attachments", one hard link per broker payload segment named by
// its 64-digit content address), `LATEST` naming the published snapshot, and
// what quarantine and failed builds leave. Listing, completeness,
// quarantine, pruning and attachment checks live here.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/server/snapshot_file.h"
#include "storage/segment_store.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::server {

using ContentAddress = storage::ContentHash;

// "snapshot-" + 20-digit term + "-" + 20-digit index + ".qvdb" (55 characters).
std::string standalone_snapshot_file_name(const types::Bookmark& b);
// "<parent>/<name>.attachments".
types::Result<std::string> standalone_snapshot_attachment_directory(std::string_view snapshot_path);

// One file carried beside a snapshot: checked on disk when made.
struct SnapshotAttachment {
  std::string path;
  std::uint64_t bytes = 0;
  ContentAddress content_address{};
  // A regular file (not a link) of exactly `bytes` bytes, `bytes` not 0, the
  // address not all zero: CorruptStorage "snapshot attachment metadata is
  // invalid" otherwise.
  static types::Result<SnapshotAttachment> make(std::string path, std::uint64_t bytes, const ContentAddress& address);
  friend bool operator==(const SnapshotAttachment&, const SnapshotAttachment&) = default;
};

// One built snapshot: the file, its length, attachments by ascending address.
struct BackendSnapshot {
  std::string path;
  std::vector<SnapshotAttachment> attachments;
  std::uint64_t bytes = 0;
  static types::Result<BackendSnapshot> make(std::string path, std::uint64_t bytes,
                                             std::vector<SnapshotAttachment> attachments);
};

// Snapshot files of `dir`, greatest (newest) name first; a missing directory is empty.
std::vector<std::string> standalone_snapshot_paths(std::string_view dir);
// The same with the file that `LATEST` names moved to the front when it exists.
std::vector<std::string> standalone_snapshot_paths_with_latest_first(std::string_view dir);

// The full file check plus the attachments' presence (metadata only).
types::Result<bool> standalone_snapshot_is_complete(std::string_view path, const SnapshotStateReader& read_state,
                                                    CheckedSnapshotMemo* memo = nullptr);
// Moves the file (and its attachment directory) aside as
// "<name>.corrupt-<uuid>"; returns the new path.
types::Result<std::string> quarantine_standalone_snapshot(std::string_view path);
// Moves aside every snapshot that holds writes beyond `tail`, the last write
// recovery found. A snapshot may include applied writes that never reached
// the log before a crash; once later writes reuse those positions it no
// longer describes the data, and restoring or compacting behind it would
// lose writes. Returns how many were moved.
types::Result<std::size_t> set_aside_snapshots_beyond(std::string_view dir, const types::Bookmark& tail);
// Keeps `keep` and the newest other complete snapshot, deletes older complete
// ones, quarantines bad ones, removes staging files and directories and
// orphaned attachment directories. Failures are ignored. Only under the
// directory's lock.
void prune_standalone_snapshots(std::string_view dir, std::string_view keep, const SnapshotStateReader& read_state,
                                CheckedSnapshotMemo* memo = nullptr);

// Checks the attachments of a snapshot being installed against the segments
// its state refers to.
types::Result<std::map<ContentAddress, SnapshotAttachment>> validate_database_snapshot_attachments(
    const std::vector<SnapshotAttachment>& attachments, const std::vector<storage::SegmentDescriptor>& descriptors);

}  // namespace qv::server
