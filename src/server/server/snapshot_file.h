#pragma once
// The standalone snapshot file: "QVDBS007" (or "QVDBS006"), a 4-byte
// big-endian manifest length, the manifest (CBOR) and the database state of
// exactly the manifest's `state_bytes`: one CBOR item, followed in format 7
// by the sections the manifest lists (large values kept out of the item, so
// that they decode side by side). Byte layout: docs/formats/snapshot.md.
//
// The writer never holds the state in memory as bytes: it streams it once
// into a temporary file behind room for the header and links it into place
// (small states are copied by `copy_exact_file` in 1 MiB pieces). The readers
// decode a file of exactly its declared extent from a read-only mapping of it
// (the page cache's copy, given back when the check ends), where the stored
// graph decodes side by side; any other file through a reader limited to
// `state_bytes`, with the same checks and messages. The
// writer also records a BLAKE3 digest of the state region in the manifest
// ("state_digest"): the snapshot is the only copy once the log is compacted,
// so a flipped byte must not install silently. Files without it are accepted.

#include <array>
#include <cstdint>
#include <functional>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/io.h"
#include "storage/segment_store.h"
#include "types/cbor.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/mutex.h"

namespace qv::server {

inline constexpr std::string_view kSnapshotMagic = "QVDBS007";
inline constexpr std::string_view kSnapshotMagicWithoutSections = "QVDBS006";
inline constexpr std::uint32_t kMaxManifestBytes = 16u * 1024 * 1024;
// The version written; the one before it (no sections) is still read.
inline constexpr std::uint16_t kSnapshotFormatVersion = 7;
inline constexpr std::uint16_t kSnapshotFormatWithoutSections = 6;
inline constexpr std::size_t kCopyChunkBytes = 1024 * 1024;
// Each of the two buffers the state is encoded into while the other is written.
inline constexpr std::size_t kSnapshotWriteBufferBytes = std::size_t{4} << 20;

using StateDigest = std::array<std::uint8_t, 32>;

// One section of a format-7 state: the value of entry `field` of project
// `project`'s stored graph, `bytes` long from `offset` (counted from the
// start of the state region).
struct SnapshotSection {
  types::Uuid project;
  std::string field;
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const SnapshotSection&, const SnapshotSection&) = default;
};

struct DatabaseCheckpointManifest {
  std::uint16_t format_version = kSnapshotFormatVersion;
  types::Uuid store_id;
  types::Bookmark included;
  std::uint64_t state_bytes = 0;
  std::vector<storage::SegmentDescriptor> broker_segments;
  // Format 7 only: the sections after the state item, in the file's order.
  std::vector<SnapshotSection> sections;
  // BLAKE3-256 of the state region; absent in files written without it.
  std::optional<StateDigest> state_digest;
  friend bool operator==(const DatabaseCheckpointManifest&, const DatabaseCheckpointManifest&) = default;
};

// The section table's own rules: format 6 has none; in format 7 the first
// starts after the state item (past offset 0), each where the one before
// ends, none empty, the last ending at `state_bytes`, and no project's field
// twice. CorruptStorage "<state_prefix>section <field> of project <id> ...".
types::Result<void> check_section_table(const DatabaseCheckpointManifest& m, std::string_view state_prefix);

types::Result<void> write_checkpoint_manifest(types::cbor::Encoder& enc, const DatabaseCheckpointManifest& m);
types::Result<std::vector<std::uint8_t>> encode_checkpoint_manifest(const DatabaseCheckpointManifest& m);
types::cbor::DecodeResult<DatabaseCheckpointManifest> read_checkpoint_manifest(types::cbor::Decoder& d);
// CorruptStorage "<context> is invalid: <description>" on failure. Bytes after
// the manifest's item are not examined.
types::Result<DatabaseCheckpointManifest> decode_checkpoint_manifest(std::span<const std::uint8_t> bytes,
                                                                     std::string_view context);

// What a state reader reports of the state it decoded, for the checks that
// compare it with the manifest.
class DatabaseState;
struct SnapshotStateSummary {
  types::Bookmark applied;
  // The decoded state itself, when the reader keeps it (installation).
  std::shared_ptr<const DatabaseState> state;
  std::vector<storage::SegmentDescriptor> broker_segments;
  // The state's own whole-state validation; its error passes through unchanged.
  std::function<types::Result<void>()> validate;
  // Set by `validate` when it passed only after changing the decoded state
  // (a repair): such a pass says nothing of the bytes as stored.
  std::shared_ptr<bool> altered;
};
// Streams the whole state item into the encoder.
using SnapshotStateWriter = std::function<types::Result<void>(types::cbor::Encoder&)>;
// Streams one section's value, after the state item.
struct SnapshotSectionWriter {
  types::Uuid project;
  std::string field;
  SnapshotStateWriter write;
};

// What a state reader asks of the sections the state item leaves null: one
// read a section, naming its project and field.
struct SnapshotSectionRead {
  types::Uuid project;
  std::string_view field;
  std::function<types::cbor::DecodeResult<void>(types::cbor::Decoder&)> decode;
};
class SnapshotSections {
 public:
  virtual ~SnapshotSections() = default;
  // Whether the state is kept in sections (format 7): its stored graphs then
  // hold their section entries null.
  virtual bool sectioned() const = 0;
  // Called once the state item is decoded. Decodes every section by the one
  // read naming it, side by side where the file allows, each through a
  // decoder limited to its bytes, which it must consume exactly. Every
  // section must be named by exactly one read and every read must name a
  // section. When several fail, the error is that of the lowest offset.
  virtual types::cbor::DecodeResult<void> decode(std::span<const SnapshotSectionRead> reads) = 0;
};
// Decodes one state item from the decoder, and its sections.
using SnapshotStateReader =
    std::function<types::cbor::DecodeResult<SnapshotStateSummary>(types::cbor::Decoder&, SnapshotSections&)>;

struct StateFileInfo {
  std::uint64_t bytes = 0;
  StateDigest digest{};
};
// Streams the state into a new file at `path` (created exclusively), hashing
// as it goes, and fully syncs it.
types::Result<StateFileInfo> write_snapshot_state_file(std::string_view path, const SnapshotStateWriter& writer);

// Appends exactly `length` bytes of `source` from `offset` on to `dest_fd`;
// CorruptStorage "checkpoint state exceeds its declared length" when the
// source holds more.
types::Result<void> copy_exact_file(std::string_view source, int dest_fd, std::uint64_t length,
                                    std::uint64_t offset = 0);

// Writes a snapshot file at its final path (created exclusively, mode 0666
// before the umask) from a fully synced temporary state file; returns the
// file's size. A failure after creation leaves a partial file that the
// caller removes.
types::Result<std::uint64_t> write_standalone_snapshot_file(std::string_view path,
                                                            const DatabaseCheckpointManifest& manifest,
                                                            std::string_view state_path);

// Writes the snapshot file at `path` with the state streamed once (the state
// item, then each of `sections` in order, listed in the manifest): into
// `temp_path` (created exclusively) behind room for the header, the header
// (with `manifest`'s state length and digest set) written in front, one sync,
// `before_naming` (its error is returned), then linked to `path`, which is
// never replaced, and the directory synced.
// A state whose length does not fit that room (under 64 KiB, or 4 GiB and
// more) is copied behind its own header into a second temporary file beside
// `temp_path` (".whole" before a ".checkpoint.tmp" ending), synced, and linked
// to `path` the same way; that file is removed whatever happens. The caller
// removes `temp_path`, and `path` after a failure. A failure to create or
// stream the state is InvalidData "database checkpoint state encoding
// failed: <error>".
struct StreamedSnapshot {
  StateFileInfo state;
  std::uint64_t file_bytes = 0;
  std::vector<std::uint8_t> manifest;  // the manifest's bytes as written
};
types::Result<StreamedSnapshot> write_standalone_snapshot(
    std::string_view path, std::string_view temp_path, DatabaseCheckpointManifest manifest,
    const SnapshotStateWriter& writer, const std::function<types::Result<void>()>& before_naming = {},
    std::span<const SnapshotSectionWriter> sections = {});

// Reads the header and the manifest only.
types::Result<DatabaseCheckpointManifest> read_standalone_snapshot_manifest(std::string_view path);

// Which of the two full checks runs: they differ in their messages, and
// installation also compares the store identifier and the expected bookmark.
enum class SnapshotCheck : std::uint8_t { Completeness, Installation };
struct SnapshotExpectation {
  types::Uuid store_id;
  types::Bookmark included;
};
struct CheckedSnapshot {
  DatabaseCheckpointManifest manifest;
  SnapshotStateSummary state;
  std::uint64_t file_bytes = 0;
};
// Files that passed the full check under one kind of state reader, known by
// their header and manifest bytes. The manifest carries the digest of the
// state, so a file with the same header whose state hashes to that digest and
// whose length is exact holds the very bytes that passed: its completeness
// check hashes the file instead of decoding and validating the state again
// (at a million nodes, seconds instead of tens of seconds). Only files with a
// digest are remembered; a bounded number, the oldest forgotten first.
//
// Where the pass was of a file the memo could open again and find unchanged,
// the memo also keeps that file open with its stat. A later check that finds
// the same file (device and inode: no other file can take that inode while it
// is held) with the same length and the same change times holds the bytes
// that passed without reading them: a close after a session that wrote
// nothing reads no snapshot.
class CheckedSnapshotMemo {
 public:
  static constexpr std::size_t kCapacity = 8;
  CheckedSnapshotMemo() = default;
  CheckedSnapshotMemo(const CheckedSnapshotMemo&) = delete;
  CheckedSnapshotMemo& operator=(const CheckedSnapshotMemo&) = delete;
  ~CheckedSnapshotMemo();

  bool contains(std::span<const std::uint8_t> head) const;
  void remember(std::span<const std::uint8_t> head);
  // Remembers a pass of the file at `path` whose stat was `before` when its
  // check began; the file is kept open only when it still has that stat.
  void remember(std::span<const std::uint8_t> head, std::string_view path, const storage::FileStat& before);
  // Whether a file with `head` and the stat `now` is one kept open here since
  // its pass, unchanged.
  bool unchanged(std::span<const std::uint8_t> head, const storage::FileStat& now) const;
  // Closes what is kept open of files that have lost every name (pruned), so
  // that their space is given back.
  void release_removed();
  // Closes every file kept open; what passed stays remembered by its bytes.
  void release_files();

 private:
  struct Entry {
    std::vector<std::uint8_t> head;
    storage::Io* io = nullptr;  // what `fd` was opened through
    int fd = -1;
    storage::FileStat stat;
  };
  static void release(Entry& e);
  Entry* find(std::span<const std::uint8_t> head) QV_REQUIRES(mutex_);
  const Entry* find(std::span<const std::uint8_t> head) const QV_REQUIRES(mutex_);
  Entry& slot(std::span<const std::uint8_t> head) QV_REQUIRES(mutex_);

  mutable types::Mutex mutex_;
  std::deque<Entry> entries_ QV_GUARDED_BY(mutex_);
};

// The full check of a snapshot file, front to back. `expect` is required for
// Installation. With a memo, a pass that changed nothing of the decoded state
// is remembered, and a completeness check of a remembered file only hashes it
// (any difference falls back to the full check).
types::Result<CheckedSnapshot> check_standalone_snapshot_file(std::string_view path, SnapshotCheck check,
                                                              const std::optional<SnapshotExpectation>& expect,
                                                              const SnapshotStateReader& read_state,
                                                              CheckedSnapshotMemo* memo = nullptr);

}  // namespace qv::server
