#pragma once
// The durable mutation log: the write-ahead log `write/standalone.wal`, a
// framed file ("QVWAL001") of mutation entries after an optional base record.
// Byte layout: docs/formats/wal.md.
//
// Every kept entry's position and identity live in memory; its payload stays
// in the file once the log has appended it, or once the replay after open is
// done (`release_payloads`), and is read back for a replay or a rewrite. The
// file is only appended to, or replaced whole by a rewrite (temporary sibling,
// full sync, rename, directory sync) at compaction and recovery. A rewrite
// copies a record left in the file as it stands once it has checked it (its
// CRC, its shortest encoding, its BLAKE3), and knows the new file's records
// from what it wrote.
//
// Group commit: the persistence thread appends entries with `durable` off and
// then calls `sync()` once per group; an entry is durable only after that sync
// (or a durable append) succeeded. A failed sync is never retried: the log
// refuses every later write, sync and rewrite with an Io error naming the
// failure until it is opened again, because the kernel may have dropped the
// pages it failed to write. A truncation, discard or repair whose rewrite
// failed does the same: the file then still holds what memory dropped.
//
// No lock of its own: the owner keeps the log behind one mutex.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/framed_file.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/rc.h"

namespace qv::storage {

using types::Bookmark;
using types::ProjectId;
using types::Uuid;

enum class MutationKind : std::uint8_t {
  ProjectWrite = 0,
  StoreWrite = 1,
  Control = 2,
  Broker = 3,
  ProjectLifecycle = 4,
};
inline constexpr std::uint32_t kMutationKindCount = 5;

// Project-scoped kinds carry a project id; store-wide ones never do.
constexpr bool project_scoped(MutationKind kind) noexcept {
  return kind == MutationKind::ProjectWrite || kind == MutationKind::Broker || kind == MutationKind::ProjectLifecycle;
}

using Checksum = std::array<std::uint8_t, 32>;

// Payload bytes of many entries read back from the log in one allocation
// (2 MiB, on a huge page where the system gives one: loading a log then
// faults once per block, not once per 4 KiB).
struct PayloadBlock final : types::RefCounted {
  explicit PayloadBlock(std::size_t n);
  ~PayloadBlock();
  PayloadBlock(const PayloadBlock&) = delete;
  PayloadBlock& operator=(const PayloadBlock&) = delete;
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  bool mapped = false;
};

struct MutationBody final : types::RefCounted {
  MutationBody() = default;
  // Hands `owned` back for the next statement's encoding.
  ~MutationBody();
  // `payload` may point into `owned`: a copy would dangle.
  MutationBody(const MutationBody&) = delete;
  MutationBody& operator=(const MutationBody&) = delete;

  std::uint64_t term = 0;
  std::uint64_t index = 0;
  MutationKind kind = MutationKind::ProjectWrite;
  std::optional<ProjectId> project_id;
  std::optional<Uuid> request_id;
  std::int64_t timestamp_ms = 0;
  // The payload: into `owned`, or into a shared block when read from the log.
  std::span<const std::uint8_t> payload;
  std::vector<std::uint8_t> owned;
  types::Rc<const PayloadBlock> block;
  // The log's own copy of an entry whose payload it left in its file: the
  // span is empty and the checksum is that of the payload in the file.
  bool payload_in_file = false;
};

// Packs payloads one after another into shared blocks of whole 2 MiB huge
// pages (a larger payload gets a block of its own, rounded up, whose tail the
// next payloads fill): fresh memory then faults once per 2 MiB, not once per
// 4 KiB. Used by one thread at a time.
class PayloadArena {
 public:
  static constexpr std::size_t kBlockBytes = std::size_t{2} << 20;
  // Copies `src` into a block; `owner` keeps the block alive.
  std::span<const std::uint8_t> copy(std::span<const std::uint8_t> src, types::Rc<const PayloadBlock>& owner);

 private:
  types::Rc<PayloadBlock> block_;
  std::size_t used_ = 0;
};

// The compact encoding of a body (fields 1 to 7), appended to `out`.
void encode_body(const MutationBody& body, std::vector<std::uint8_t>& out);
// BLAKE3 (plain hash) of the body's encoding.
Checksum body_checksum(const MutationBody& body);

// One log entry: a shared immutable body, its checksum and whether the two
// were compared. Copies share the body and keep the mark.
class MutationEntry {
 public:
  // Checks and builds a verified entry. With an arena a large payload is
  // copied into its blocks and its vector handed back for reuse.
  static types::Result<MutationEntry> new_(std::uint64_t term, std::uint64_t index, MutationKind kind,
                                           std::optional<ProjectId> project_id, std::optional<Uuid> request_id,
                                           std::int64_t timestamp_ms, std::vector<std::uint8_t> payload,
                                           PayloadArena* arena = nullptr);
  // An unverified entry over a body and a claimed checksum (as from a peer).
  static MutationEntry from_parts(types::Rc<const MutationBody> body, const Checksum& checksum) {
    return MutationEntry(std::move(body), checksum, false);
  }
  // Decodes one record payload into a verified entry; with an arena the
  // payload is copied into its shared blocks.
  static types::Result<MutationEntry> decode(std::span<const std::uint8_t> bytes, PayloadArena* arena = nullptr);
  // Decodes without comparing the checksum: the entry is left unverified.
  // `body_len`, when given, receives the length of the body's encoding.
  static types::Result<MutationEntry> decode_unverified(std::span<const std::uint8_t> bytes,
                                                        PayloadArena* arena = nullptr, std::size_t* body_len = nullptr);

  std::vector<std::uint8_t> encode() const;
  void encode_into(std::vector<std::uint8_t>& out) const;
  // Recomputes the checksum unless already verified: "mutation checksum
  // mismatch" on a difference; sets the mark on equality.
  types::Result<void> verify();

  std::uint64_t term() const noexcept { return body_->term; }
  std::uint64_t index() const noexcept { return body_->index; }
  MutationKind kind() const noexcept { return body_->kind; }
  const std::optional<ProjectId>& project_id() const noexcept { return body_->project_id; }
  const std::optional<Uuid>& request_id() const noexcept { return body_->request_id; }
  std::int64_t timestamp_ms() const noexcept { return body_->timestamp_ms; }
  // Empty for an entry of `DurableLog::entries()` whose payload is in the
  // file (`payload_resident` false); `replay_from` reads those back.
  std::span<const std::uint8_t> payload() const noexcept { return body_->payload; }
  bool payload_resident() const noexcept { return !body_->payload_in_file; }
  const Checksum& checksum() const noexcept { return checksum_; }
  bool verified() const noexcept { return verified_; }
  const types::Rc<const MutationBody>& body() const noexcept { return body_; }
  Bookmark bookmark() const noexcept { return Bookmark{body_->term, body_->index}; }

 private:
  friend class DurableLog;
  MutationEntry(types::Rc<const MutationBody> body, const Checksum& checksum, bool verified)
      : body_(std::move(body)), checksum_(checksum), verified_(verified) {}

  types::Rc<const MutationBody> body_;
  Checksum checksum_{};
  bool verified_ = false;
};

// The payload of a base record: 0x00, then the base term and index as varints.
std::vector<std::uint8_t> encode_base_record(const Bookmark& base);

class DurableLog {
 public:
  DurableLog(DurableLog&&) noexcept = default;
  DurableLog& operator=(DurableLog&&) noexcept = default;

  // What an open keeps of the payloads: a copy of each (Resident), or only
  // their place in the file (InFile), as `release_payloads` leaves them. Every
  // entry is checked either way, with the same verdict and message.
  enum class Payloads : std::uint8_t { Resident, InFile };

  // Opens (creating when missing), deletes the files of interrupted rewrites,
  // cuts a torn tail, loads and checks every entry.
  static types::Result<DurableLog> open(std::string_view path, std::uint64_t payload_limit,
                                        Payloads payloads = Payloads::Resident);

  // The kept entries with index ≥ `index`: copies sharing resident bodies,
  // the others read back from the file (unverified: the state machine checks
  // them before it applies them).
  types::Result<std::vector<MutationEntry>> replay_from(std::uint64_t index) const;
  // Leaves every kept payload in the file only: after the replay at open
  // nothing but a rewrite reads them again.
  void release_payloads();

  types::Result<Bookmark> append_with_durability(MutationEntry entry, bool durable);
  // All or nothing; returns the bookmark of the last entry.
  types::Result<Bookmark> append_batch_with_durability(std::span<const MutationEntry> entries, bool durable);
  // Fully syncs the log file: the one sync per group of appends.
  types::Result<void> sync();

  types::Result<void> compact_prefix(const Bookmark& checkpoint);
  // The file's length now, and after `compact_prefix(checkpoint)` (the new
  // base record and the kept records as they stand): what a compaction would
  // free, known without reading the file.
  struct PrefixRewrite {
    std::uint64_t file_bytes = 0;
    std::uint64_t rewritten_bytes = 0;
    // Whether the rewrite frees at least `share` of the file's bytes (a
    // rewrite that would not shrink it frees none).
    bool frees(double share) const noexcept {
      if (rewritten_bytes >= file_bytes) return false;
      return static_cast<double>(file_bytes - rewritten_bytes) >= share * static_cast<double>(file_bytes);
    }
  };
  types::Result<PrefixRewrite> prefix_rewrite_bytes(const Bookmark& checkpoint) const;
  types::Result<void> truncate_uncommitted(std::uint64_t index);
  types::Result<void> discard_snapshot_covered_entries(const Bookmark& snapshot);
  types::Result<void> repair_base(const Bookmark& bookmark);
  // Replaces the file with the base record and the kept entries.
  types::Result<void> rewrite_entries();

  const FramedFile& file() const noexcept { return file_; }
  const Bookmark& base() const noexcept { return base_; }
  // The last entry's position, or the base when no entry is kept.
  Bookmark tail() const noexcept { return entries_.empty() ? base_ : entries_.back().bookmark(); }
  const std::vector<MutationEntry>& entries() const noexcept { return entries_; }
  const std::map<Uuid, std::uint64_t>& request_index() const noexcept { return request_index_; }
  // The failure that made the log refuse writes, if any.
  std::optional<types::Error> poisoned() const;

 private:
  explicit DurableLog(FramedFile file) : file_(std::move(file)) {}
  types::Result<void> check_usable() const;
  types::Result<void> poison_on_failure(types::Result<void> r);
  types::Result<void> refuse_writes_unless(types::Result<void> rewritten);
  // How many kept entries lie at or before `checkpoint`, which must be the
  // base or a kept entry (its term included).
  types::Result<std::size_t> entries_through(const Bookmark& checkpoint) const;
  void rebuild_request_index();
  // Rewrites the file as `base` and the kept entries [first, last); only on
  // success are they what memory holds.
  types::Result<void> rewrite_keeping(const Bookmark& base, std::size_t first, std::size_t last);
  // Kept entry `i` with its payload, read from the file through `fd` when
  // only its stub is kept.
  types::Result<MutationEntry> with_payload(int fd, std::size_t i) const;
  // The log's own copy of an entry: everything but the payload.
  static MutationEntry stub_of(const MutationEntry& e);

  FramedFile file_;
  std::vector<MutationEntry> entries_;
  Bookmark base_;
  std::map<Uuid, std::uint64_t> request_index_;
  std::optional<types::Error> poisoned_;
  // Reused by batch appends.
  std::vector<std::uint8_t> scratch_;
  std::vector<std::span<const std::uint8_t>> spans_;
};

}  // namespace qv::storage
