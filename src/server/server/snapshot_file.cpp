#include "server/server/snapshot_file.h"

#include "types/blake3_hash.h"
#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "storage/durable_file.h"
#include "storage/io.h"
#include "types/mutex.h"
#include "types/parallel.h"
#include "types/value_serialization.h"

namespace qv::server {

namespace cbor = types::cbor;
using types::ErrorCode;
using types::Result;

namespace {

constexpr std::string_view kManifestFields[] = {"format_version",  "store_id",     "included", "state_bytes",
                                                "broker_segments", "state_digest", "sections"};
constexpr std::string_view kSectionFields[] = {"project", "field", "offset", "bytes"};

// An unsigned integer in a fixed nine-byte head: the table's room is reserved
// before its offsets are known.
Result<void> write_fixed_uint(cbor::Encoder& enc, std::uint64_t v) {
  std::uint8_t b[9];
  b[0] = 0x1b;
  for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  return enc.write_raw(b, 9);
}

cbor::DecodeResult<SnapshotSection> read_section_record(cbor::Decoder& d) {
  SnapshotSection s;
  auto seen = QV_TRY(cbor::read_fields(d, kSectionFields, [&](std::size_t f) -> cbor::DecodeResult<void> {
    switch (f) {
      case 0: s.project = QV_TRY(types::read_project_id(d)).uuid; break;
      case 1: s.field = std::string(QV_TRY(d.read_text())); break;
      case 2: s.offset = QV_TRY(d.read_u64()); break;
      default: s.bytes = QV_TRY(d.read_u64()); break;
    }
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kSectionFields, 0b1111));
  return s;
}

std::string_view magic_of(std::uint16_t format_version) {
  return format_version == kSnapshotFormatWithoutSections ? kSnapshotMagicWithoutSections : kSnapshotMagic;
}

Result<void> write_digest(cbor::Encoder& enc, const StateDigest& d) { return enc.write_bytes(d); }

cbor::DecodeResult<StateDigest> read_digest(cbor::Decoder& d) {
  std::string_view b = QV_TRY(d.read_bytes());
  if (b.size() != 32) return cbor::fail_decode(cbor::invalid_length(b.size(), "a 32-byte digest"));
  StateDigest out{};
  std::memcpy(out.data(), b.data(), 32);
  return out;
}

struct Messages {
  std::string_view unsupported, oversized, manifest_context, metadata, state_prefix, state_length, segments, digest;
};
constexpr Messages kCompleteness{
    "standalone snapshot format is unsupported",
    "standalone snapshot manifest is oversized",
    "standalone snapshot manifest",
    "standalone snapshot format version or state length is invalid",
    "standalone snapshot state is invalid: ",
    "standalone snapshot state length or bookmark is invalid",
    "standalone snapshot broker payload segment set is incomplete",
    "standalone snapshot state digest does not match its manifest",
};
constexpr Messages kInstallation{
    "database checkpoint format is unsupported",
    "database checkpoint manifest is oversized",
    "database checkpoint manifest",
    "database checkpoint metadata is invalid",
    "database checkpoint state is invalid: ",
    "database checkpoint state length or bookmark is invalid",
    "database checkpoint broker payload segment set is incomplete",
    "database checkpoint state digest does not match its manifest",
};

types::Error corrupt(std::string_view message) { return types::Error(ErrorCode::CorruptStorage, std::string(message)); }

std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Reads magic, length and manifest bytes; the checks differ only in messages.
// A file that ends inside its header or manifest is damaged, not an I/O
// failure: the same text, as CorruptStorage.
Result<void> read_exact_or_corrupt(int fd, std::uint8_t* out, std::size_t n) {
  auto r = storage::read_exact(fd, out, n);
  if (!r && r.error().code() == ErrorCode::Io && r.error().message() == "failed to fill whole buffer") {
    return types::fail(ErrorCode::CorruptStorage, "failed to fill whole buffer");
  }
  return r;
}

// `format_version`, when given, is set to the version the magic names.
Result<std::vector<std::uint8_t>> read_header(int fd, const Messages& msg, std::uint16_t* format_version = nullptr) {
  std::uint8_t head[12];
  QV_CHECK(read_exact_or_corrupt(fd, head, 8));
  std::uint16_t version = kSnapshotFormatVersion;
  if (std::memcmp(head, kSnapshotMagicWithoutSections.data(), 8) == 0) {
    version = kSnapshotFormatWithoutSections;
  } else if (std::memcmp(head, kSnapshotMagic.data(), 8) != 0) {
    return std::unexpected(corrupt(msg.unsupported));
  }
  if (format_version) *format_version = version;
  QV_CHECK(read_exact_or_corrupt(fd, head + 8, 4));
  std::uint32_t len = load_be32(head + 8);
  if (len == 0 || len > kMaxManifestBytes) return std::unexpected(corrupt(msg.oversized));
  std::vector<std::uint8_t> manifest(len);
  QV_CHECK(read_exact_or_corrupt(fd, manifest.data(), len));
  return manifest;
}

// The whole file is 12 header bytes, the manifest and exactly the state.
bool expected_extent(std::uint64_t manifest_len, std::uint64_t state_bytes, std::uint64_t* want) {
  return !__builtin_add_overflow(std::uint64_t{12} + manifest_len, state_bytes, want);
}

}  // namespace

namespace {

bool same_file_as_before(const storage::FileStat& a, const storage::FileStat& b) {
  return a.inode != 0 && a.regular && a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

}  // namespace

CheckedSnapshotMemo::~CheckedSnapshotMemo() {
  for (auto& e : entries_) release(e);
}

void CheckedSnapshotMemo::release(Entry& e) {
  if (e.fd >= 0) (void)e.io->close(e.fd);
  e.fd = -1;
  e.io = nullptr;
}

CheckedSnapshotMemo::Entry* CheckedSnapshotMemo::find(std::span<const std::uint8_t> head) {
  for (auto& e : entries_)
    if (std::equal(e.head.begin(), e.head.end(), head.begin(), head.end())) return &e;
  return nullptr;
}

const CheckedSnapshotMemo::Entry* CheckedSnapshotMemo::find(std::span<const std::uint8_t> head) const {
  return const_cast<CheckedSnapshotMemo*>(this)->find(head);
}

CheckedSnapshotMemo::Entry& CheckedSnapshotMemo::slot(std::span<const std::uint8_t> head) {
  if (Entry* e = find(head)) return *e;
  if (entries_.size() == kCapacity) {
    release(entries_.front());
    entries_.pop_front();
  }
  Entry& e = entries_.emplace_back();
  e.head.assign(head.begin(), head.end());
  return e;
}

bool CheckedSnapshotMemo::contains(std::span<const std::uint8_t> head) const {
  types::LockGuard lock(mutex_);
  return find(head) != nullptr;
}

void CheckedSnapshotMemo::remember(std::span<const std::uint8_t> head) {
  types::LockGuard lock(mutex_);
  (void)slot(head);
}

void CheckedSnapshotMemo::remember(std::span<const std::uint8_t> head, std::string_view path,
                                   const storage::FileStat& before) {
  // Opened and compared before the lock: a file changed since its check
  // began is remembered by its bytes alone. Files are held only through the
  // operating system's own calls: a stand-in file system (a test's) may be
  // gone before the memo lets its file go.
  storage::Io& io = storage::posix_io();
  int fd = -1;
  storage::FileStat now;
  if (before.inode != 0 && &storage::io() == &io) {
    if (auto cpath = storage::c_path(path)) fd = io.open(cpath->c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd >= 0 && (io.fstat(fd, &now) != 0 || !same_file_as_before(now, before))) {
      (void)io.close(fd);
      fd = -1;
    }
  }
  types::LockGuard lock(mutex_);
  Entry& e = slot(head);
  if (fd < 0) return;
  release(e);
  e.io = &io;
  e.fd = fd;
  e.stat = now;
}

bool CheckedSnapshotMemo::unchanged(std::span<const std::uint8_t> head, const storage::FileStat& now) const {
  types::LockGuard lock(mutex_);
  const Entry* e = find(head);
  return e && e->fd >= 0 && now.links > 0 && same_file_as_before(now, e->stat);
}

void CheckedSnapshotMemo::release_files() {
  types::LockGuard lock(mutex_);
  for (auto& e : entries_) release(e);
}

void CheckedSnapshotMemo::release_removed() {
  types::LockGuard lock(mutex_);
  for (auto& e : entries_) {
    storage::FileStat st;
    if (e.fd >= 0 && (e.io->fstat(e.fd, &st) != 0 || st.links == 0)) release(e);
  }
}

namespace {

// The completeness check of a remembered file by its bytes alone; nothing
// when anything differs or cannot be read, and the full check then decides
// (with its own messages).
std::optional<CheckedSnapshot> recheck_remembered(std::string_view path, CheckedSnapshotMemo& memo) {
  auto raw = storage::open_path(path, O_RDONLY | O_CLOEXEC);
  if (!raw) return std::nullopt;
  storage::Fd fd(*raw);
  std::uint16_t magic_version = 0;
  auto manifest_bytes = read_header(fd.get(), kCompleteness, &magic_version);
  if (!manifest_bytes || !memo.contains(*manifest_bytes)) return std::nullopt;
  auto m = decode_checkpoint_manifest(*manifest_bytes, kCompleteness.manifest_context);
  if (!m || !m->state_digest || m->format_version != magic_version || m->state_bytes == 0) return std::nullopt;
  std::uint64_t want = 0;
  storage::FileStat st;
  if (storage::io().fstat(fd.get(), &st) != 0 || !expected_extent(manifest_bytes->size(), m->state_bytes, &want) ||
      st.size != want)
    return std::nullopt;
  if (!memo.unchanged(*manifest_bytes, st)) {
    types::Blake3 hasher;
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyChunkBytes);
    for (std::uint64_t left = m->state_bytes; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyChunkBytes));
      if (!storage::read_exact(fd.get(), buffer.get(), n)) return std::nullopt;
      hasher.update(buffer.get(), n);
      left -= n;
    }
    if (hasher.digest() != *m->state_digest) return std::nullopt;
    memo.remember(*manifest_bytes, path, st);
  }
  CheckedSnapshot out;
  out.manifest = std::move(*m);
  out.state.applied = out.manifest.included;
  out.state.broker_segments = out.manifest.broker_segments;
  out.file_bytes = st.size;
  return out;
}

}  // namespace

Result<void> write_checkpoint_manifest(cbor::Encoder& enc, const DatabaseCheckpointManifest& m) {
  const bool sectioned = m.format_version != kSnapshotFormatWithoutSections;
  if (!sectioned && !m.sections.empty())
    return types::fail(ErrorCode::InvalidData, "a snapshot without sections cannot list any");
  QV_CHECK(enc.write_map_head(5 + (m.state_digest ? 1 : 0) + (sectioned ? 1 : 0)));
  QV_CHECK(enc.write_text("format_version"));
  QV_CHECK(enc.write_uint(m.format_version));
  QV_CHECK(enc.write_text("store_id"));
  QV_CHECK(enc.write_bytes(m.store_id.bytes()));
  QV_CHECK(enc.write_text("included"));
  QV_CHECK(m.included.encode(enc));
  QV_CHECK(enc.write_text("state_bytes"));
  QV_CHECK(enc.write_uint(m.state_bytes));
  QV_CHECK(enc.write_text("broker_segments"));
  QV_CHECK(enc.write_array_head(m.broker_segments.size()));
  for (const auto& s : m.broker_segments) QV_CHECK(storage::serialize(enc, s));
  if (sectioned) {
    QV_CHECK(enc.write_text("sections"));
    QV_CHECK(enc.write_array_head(m.sections.size()));
    for (const auto& s : m.sections) {
      QV_CHECK(enc.write_map_head(4));
      QV_CHECK(enc.write_text("project"));
      QV_CHECK(enc.write_bytes(s.project.bytes()));
      QV_CHECK(enc.write_field("field", s.field));
      QV_CHECK(enc.write_text("offset"));
      QV_CHECK(write_fixed_uint(enc, s.offset));
      QV_CHECK(enc.write_text("bytes"));
      QV_CHECK(write_fixed_uint(enc, s.bytes));
    }
  }
  if (m.state_digest) {
    QV_CHECK(enc.write_text("state_digest"));
    QV_CHECK(write_digest(enc, *m.state_digest));
  }
  return {};
}

Result<std::vector<std::uint8_t>> encode_checkpoint_manifest(const DatabaseCheckpointManifest& m) {
  std::vector<std::uint8_t> out;
  cbor::Encoder enc(out);
  QV_CHECK(write_checkpoint_manifest(enc, m));
  return out;
}

cbor::DecodeResult<DatabaseCheckpointManifest> read_checkpoint_manifest(cbor::Decoder& d) {
  DatabaseCheckpointManifest m;
  auto seen = QV_TRY(cbor::read_fields(d, kManifestFields, [&](std::size_t f) -> cbor::DecodeResult<void> {
    switch (f) {
      case 0: m.format_version = QV_TRY(d.read_u16()); break;
      case 1: m.store_id = QV_TRY(types::read_project_id(d)).uuid; break;
      case 2: m.included = QV_TRY(types::read_bookmark(d)); break;
      case 3: m.state_bytes = QV_TRY(d.read_u64()); break;
      case 4: {
        auto seq = QV_TRY(d.begin_array());
        while (QV_TRY(d.next(seq))) m.broker_segments.push_back(QV_TRY(storage::read_segment_descriptor(d)));
        break;
      }
      case 5: m.state_digest = QV_TRY(read_digest(d)); break;
      default: {
        auto seq = QV_TRY(d.begin_array());
        while (QV_TRY(d.next(seq))) m.sections.push_back(QV_TRY(read_section_record(d)));
        break;
      }
    }
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kManifestFields, 0b1111));
  if ((seen & (cbor::FieldMask{1} << 6)) && m.format_version == kSnapshotFormatWithoutSections)
    return cbor::fail_decode(cbor::custom("a format-6 manifest lists sections"));
  return m;
}

Result<void> check_section_table(const DatabaseCheckpointManifest& m, std::string_view state_prefix) {
  if (m.sections.empty()) return {};
  std::set<std::pair<types::Uuid, std::string_view>> named;
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < m.sections.size(); ++i) {
    const SnapshotSection& s = m.sections[i];
    const auto refuse = [&](std::string_view why) {
      return types::fail(ErrorCode::CorruptStorage, "{}section {} of project {} {}", state_prefix, s.field,
                         s.project.to_string(), why);
    };
    if (m.format_version == kSnapshotFormatWithoutSections) return refuse("is listed in a format without sections");
    if (i == 0 && s.offset == 0) return refuse("leaves no room for the state item");
    if (i > 0 && s.offset < end) return refuse("overlaps the section before it");
    if (i > 0 && s.offset > end) return refuse("leaves a gap after the section before it");
    if (s.bytes == 0) return refuse("is empty");
    if (__builtin_add_overflow(s.offset, s.bytes, &end) || end > m.state_bytes)
      return refuse("runs past the end of the state");
    if (!named.emplace(s.project, s.field).second) return refuse("is listed twice");
  }
  if (end != m.state_bytes)
    return types::fail(ErrorCode::CorruptStorage, "{}the last section ends before the end of the state", state_prefix);
  return {};
}

Result<DatabaseCheckpointManifest> decode_checkpoint_manifest(std::span<const std::uint8_t> bytes,
                                                              std::string_view context) {
  cbor::Decoder d(bytes, cbor::kDefaultNesting);
  auto m = read_checkpoint_manifest(d);
  if (!m) return types::fail(ErrorCode::CorruptStorage, "{} is invalid: {}", context, m.error().describe());
  return std::move(*m);
}

namespace {

// The encoder fills one large buffer while a writer thread hashes and writes
// the one before: encoding, BLAKE3 and the write calls overlap, and the
// encoder's raw mode keeps small writes to a bounds test and a copy.
// An encoder's overflow into buffers [cur, end): copies what fits, and hands
// a full buffer off (which points cur and end at the next) before the rest.
template <typename HandOff>
Result<void> fill_buffers(std::uint8_t*& cur, std::uint8_t*& end, const std::uint8_t* data, std::size_t n,
                          HandOff&& hand_off) {
  while (n > 0) {
    if (cur == end) QV_CHECK(hand_off());
    const std::size_t k = std::min(n, static_cast<std::size_t>(end - cur));
    std::memcpy(cur, data, k);
    cur += k;
    data += k;
    n -= k;
  }
  return {};
}

class PipelinedFileEncoder final : public cbor::Encoder {
 public:
  static constexpr std::size_t kBufferBytes = kSnapshotWriteBufferBytes;

  PipelinedFileEncoder(int fd, std::uint64_t offset, types::Blake3& hasher)
      : Encoder(nullptr, UINT64_MAX), fd_(fd), offset_(offset), hasher_(hasher) {
    for (auto& b : buffers_) b = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferBytes);
    use(0);
    writer_ = std::thread([this] { run(); });
  }
  PipelinedFileEncoder(const PipelinedFileEncoder&) = delete;
  PipelinedFileEncoder& operator=(const PipelinedFileEncoder&) = delete;
  ~PipelinedFileEncoder() override { stop(); }

  // Writes what is buffered and waits for the writer; its first error, if any.
  Result<void> finish() {
    QV_CHECK(hand_off());
    QV_CHECK(wait_idle());
    stop();
    return {};
  }
  std::uint64_t bytes_written() const noexcept { return handed_ + static_cast<std::uint64_t>(cur_ - begin_); }

 protected:
  Result<void> overflow(const std::uint8_t* data, std::size_t n) override {
    return fill_buffers(cur_, end_, data, n, [this] { return hand_off(); });
  }

 private:
  void use(int which) {
    current_ = which;
    begin_ = cur_ = buffers_[which].get();
    end_ = begin_ + kBufferBytes;
  }
  Result<void> wait_idle() {
    types::UniqueLock lock(mutex_);
    idle_.wait(lock, [&]() QV_REQUIRES(mutex_) { return pending_ == 0; });
    if (error_) return std::unexpected(*error_);
    return {};
  }
  Result<void> hand_off() {
    const std::size_t n = static_cast<std::size_t>(cur_ - begin_);
    if (n == 0) return {};
    QV_CHECK(wait_idle());
    {
      types::LockGuard lock(mutex_);
      pending_ = n;
      pending_data_ = begin_;
    }
    work_.notify_one();
    handed_ += n;
    use(current_ ^ 1);
    return {};
  }
  void run() {
    types::UniqueLock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&]() QV_REQUIRES(mutex_) { return pending_ != 0 || stopping_; });
      if (pending_ == 0) return;
      const std::uint8_t* data = pending_data_;
      const std::size_t n = pending_;
      lock.unlock();
      // The hash and the write of one buffer side by side: both only read it.
      types::TaskGroup hashing;
      hashing.run([&] { hasher_.update(data, n); });
      auto written = storage::write_all(fd_, data, n);
      hashing.wait();
      // Writeback starts now rather than all at the final sync, so the disk
      // works while the rest is encoded. Advisory only: the sync decides.
#ifdef __linux__
      if (written)
        (void)::sync_file_range(fd_, static_cast<off_t>(offset_), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
#endif
      offset_ += n;
      lock.lock();
      if (!written && !error_) error_ = written.error();
      pending_ = 0;
      idle_.notify_one();
    }
  }
  void stop() {
    if (!writer_.joinable()) return;
    {
      types::LockGuard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_one();
    writer_.join();
  }

  int fd_;
  std::uint64_t offset_;  // of the next write; the writer's own
  types::Blake3& hasher_;
  std::unique_ptr<std::uint8_t[]> buffers_[2];
  std::uint8_t* begin_ = nullptr;
  int current_ = 0;
  std::uint64_t handed_ = 0;
  types::Mutex mutex_;
  types::CondVar work_, idle_;
  std::size_t pending_ QV_GUARDED_BY(mutex_) = 0;
  const std::uint8_t* pending_data_ QV_GUARDED_BY(mutex_) = nullptr;
  bool stopping_ QV_GUARDED_BY(mutex_) = false;
  std::optional<types::Error> error_ QV_GUARDED_BY(mutex_);
  std::thread writer_;
};

// The state's bytes for the decoder, read and hashed a chunk ahead on a
// thread of its own. At most two chunks are held (one being filled, one
// being decoded from), so the state is still decoded straight from the file,
// never held as bytes; the decoder gets the bytes, the end and a read's
// error in the file's order, as reading at each of its requests gives them.
class ReadAheadSource {
 public:
  static constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

  ReadAheadSource(int fd, std::uint64_t limit, types::Blake3& hasher) : fd_(fd), unread_(limit), hasher_(hasher) {
    for (Chunk& c : chunks_) c.data = std::make_unique_for_overwrite<std::uint8_t[]>(kChunkBytes);
    reader_ = std::thread([this] { run(); });
  }
  ReadAheadSource(const ReadAheadSource&) = delete;
  ReadAheadSource& operator=(const ReadAheadSource&) = delete;
  ~ReadAheadSource() { stop(); }

  Result<std::size_t> read(std::span<std::uint8_t> buf) {
    for (;;) {
      Chunk& c = chunks_[consuming_];
      {
        types::UniqueLock lock(mutex_);
        filled_.wait(lock, [&] { return c.ready; });
      }
      // A ready chunk is the consumer's alone until it is handed back.
      if (c.pos < c.len) {
        const std::size_t n = std::min(buf.size(), c.len - c.pos);
        std::memcpy(buf.data(), c.data.get() + c.pos, n);
        c.pos += n;
        return n;
      }
      if (c.error) return std::unexpected(*c.error);
      if (c.end) return 0;
      {
        types::LockGuard lock(mutex_);
        c.ready = false;
      }
      emptied_.notify_one();
      consuming_ ^= 1;
    }
  }
  // Waits for the reader: afterwards every byte it read is hashed.
  void stop() {
    if (!reader_.joinable()) return;
    {
      types::LockGuard lock(mutex_);
      stopping_ = true;
    }
    emptied_.notify_one();
    reader_.join();
  }

 private:
  struct Chunk {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t len = 0;
    std::size_t pos = 0;
    bool ready = false;
    bool end = false;                   // nothing follows this chunk's bytes
    std::optional<types::Error> error;  // the read that stopped after its bytes
  };

  void run() {
    for (int k = 0;; k ^= 1) {
      Chunk& c = chunks_[k];
      {
        types::UniqueLock lock(mutex_);
        emptied_.wait(lock, [&]() QV_REQUIRES(mutex_) { return !c.ready || stopping_; });
        if (stopping_) return;
      }
      std::size_t n = 0;
      while (n < kChunkBytes && unread_ > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes - n, unread_));
        Result<std::size_t> got = storage::read_some(fd_, c.data.get() + n, want);
        if (!got) {
          c.error = std::move(got.error());
          break;
        }
        if (*got == 0) {
          unread_ = 0;
          break;
        }
        n += *got;
        unread_ -= *got;
      }
      hasher_.update(c.data.get(), n);
      c.len = n;
      c.pos = 0;
      c.end = unread_ == 0;
      const bool last = c.end || c.error.has_value();
      {
        types::LockGuard lock(mutex_);
        c.ready = true;
      }
      filled_.notify_one();
      if (last) return;
    }
  }

  int fd_;
  std::uint64_t unread_;  // the reader's own
  types::Blake3& hasher_;
  Chunk chunks_[2];
  int consuming_ = 0;  // the consumer's own
  types::Mutex mutex_;
  types::CondVar filled_, emptied_;
  bool stopping_ QV_GUARDED_BY(mutex_) = false;
  std::thread reader_;
};

// The state region of a whole snapshot file, mapped read-only: decoded from
// memory, the graph's entries decode side by side and a thread hashes the
// bytes meanwhile. Only a file of exactly its declared extent, read through
// the operating system itself, is mapped; any other (a short file, a test's
// stand-in file system) is streamed, and fails as reading it fails. Snapshot
// files are written once and never changed afterwards, so the mapping sees
// the bytes that are checked.
class MappedState {
 public:
  static std::optional<MappedState> map(int fd, std::uint64_t manifest_len, std::uint64_t state_bytes) {
    if (&storage::io() != &storage::posix_io()) return std::nullopt;
    std::uint64_t want = 0;
    if (!expected_extent(manifest_len, state_bytes, &want) || want > SIZE_MAX) return std::nullopt;
    auto size = storage::file_size(fd);
    if (!size || *size != want) return std::nullopt;
    const auto length = static_cast<std::size_t>(want);
    // Populated up front: one pass in the kernel costs less than a fault per
    // page taken by the scan, the decoders and the hash.
    void* base = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (base == MAP_FAILED) return std::nullopt;
    return MappedState(static_cast<const std::uint8_t*>(base), length, static_cast<std::size_t>(12 + manifest_len));
  }
  MappedState(MappedState&& o) noexcept
      : base_(std::exchange(o.base_, nullptr)), length_(o.length_), state_begin_(o.state_begin_) {}
  MappedState(const MappedState&) = delete;
  MappedState& operator=(const MappedState&) = delete;
  MappedState& operator=(MappedState&&) = delete;
  ~MappedState() {
    if (base_) (void)::munmap(const_cast<std::uint8_t*>(base_), length_);
  }
  std::span<const std::uint8_t> state() const noexcept { return {base_ + state_begin_, length_ - state_begin_}; }

 private:
  MappedState(const std::uint8_t* base, std::size_t length, std::size_t state_begin) noexcept
      : base_(base), length_(length), state_begin_(state_begin) {}
  const std::uint8_t* base_;
  std::size_t length_;
  std::size_t state_begin_;
};

// The sections of a state for its reader, matched to the reads it names.
class FileSections : public SnapshotSections {
 public:
  FileSections(const DatabaseCheckpointManifest& m, const cbor::Decoder& item, std::uint64_t item_bytes)
      : m_(m), item_(item), item_bytes_(item_bytes) {}

  bool sectioned() const override { return m_.format_version != kSnapshotFormatWithoutSections; }

  cbor::DecodeResult<void> decode(std::span<const SnapshotSectionRead> reads) override {
    if (decoded_) return cbor::fail_decode(cbor::custom("the state's sections are read twice"));
    decoded_ = true;
    if (!m_.sections.empty() && item_.offset() != item_bytes_) {
      return cbor::fail_decode(cbor::custom(
          fmt::format("the state item ends at {}, its first section starts at {}", item_.offset(), item_bytes_)));
    }
    std::map<std::pair<types::Uuid, std::string_view>, std::size_t> listed;
    for (std::size_t i = 0; i < m_.sections.size(); ++i)
      listed.emplace(std::pair{m_.sections[i].project, std::string_view(m_.sections[i].field)}, i);
    std::vector<const SnapshotSectionRead*> by_section(m_.sections.size(), nullptr);
    for (const SnapshotSectionRead& r : reads) {
      auto it = listed.find({r.project, r.field});
      if (it == listed.end()) {
        return cbor::fail_decode(cbor::custom(
            fmt::format("the state's entry {} of project {} has no section", r.field, r.project.to_string())));
      }
      by_section[it->second] = &r;  // the table names each once, the reader each entry once
    }
    for (std::size_t i = 0; i < by_section.size(); ++i) {
      if (by_section[i] == nullptr) return fail_section(i, "names no null entry of the state");
    }
    return run(by_section);
  }

  // The reader's answer, refused when the file lists sections it never read.
  cbor::DecodeResult<SnapshotStateSummary> finish(cbor::DecodeResult<SnapshotStateSummary> r) const {
    if (r && !decoded_ && !m_.sections.empty())
      return cbor::fail_decode(cbor::custom("the state's sections are not read"));
    return r;
  }
  // The state bytes consumed: the item's, and every section's once they were read.
  std::uint64_t consumed() const { return decoded_ && !m_.sections.empty() ? m_.state_bytes : item_.offset(); }

 protected:
  virtual cbor::DecodeResult<void> run(std::span<const SnapshotSectionRead* const> reads) = 0;

  cbor::DecodeError section_error(std::size_t i, std::string_view what) const {
    const SnapshotSection& s = m_.sections[i];
    return cbor::custom(
        fmt::format("section {} of project {} at {}: {}", s.field, s.project.to_string(), s.offset, what));
  }
  std::unexpected<cbor::DecodeError> fail_section(std::size_t i, std::string_view what) const {
    return cbor::fail_decode(section_error(i, what));
  }
  // Section `i` decoded by `read` from `d`, which is limited to its bytes.
  std::optional<cbor::DecodeError> decode_one(std::size_t i, const SnapshotSectionRead& read, cbor::Decoder& d) const {
    auto r = read.decode(d);
    if (!r) return section_error(i, r.error().describe());
    if (d.offset() != m_.sections[i].bytes) return section_error(i, "its value ends before its bytes do");
    return std::nullopt;
  }

  const DatabaseCheckpointManifest& m_;

 private:
  const cbor::Decoder& item_;
  std::uint64_t item_bytes_;
  bool decoded_ = false;
};

// Sections of a mapped state: each decoded on a task of its own from its own
// bytes.
class MappedSections final : public FileSections {
 public:
  MappedSections(const DatabaseCheckpointManifest& m, std::span<const std::uint8_t> state, const cbor::Decoder& item,
                 std::uint64_t item_bytes)
      : FileSections(m, item, item_bytes), state_(state) {}

 private:
  cbor::DecodeResult<void> run(std::span<const SnapshotSectionRead* const> reads) override {
    std::vector<std::optional<cbor::DecodeError>> errors(reads.size());
    {
      types::TaskGroup tasks;
      for (std::size_t i = 0; i < reads.size(); ++i) {
        tasks.run([this, i, read = reads[i], &errors] {
          const SnapshotSection& s = m_.sections[i];
          cbor::Decoder d(state_.subspan(static_cast<std::size_t>(s.offset), static_cast<std::size_t>(s.bytes)),
                          cbor::kDefaultNesting);
          errors[i] = decode_one(i, *read, d);
        });
      }
      tasks.wait();
    }
    // The lowest offset's error: the one a reader front to back meets first.
    for (auto& e : errors)
      if (e) return cbor::fail_decode(std::move(*e));
    return {};
  }

  std::span<const std::uint8_t> state_;
};

// Sections of a streamed state: decoded in the file's order from the same
// stream, so that the stream is still read (and hashed) once, front to back.
class StreamedSections final : public FileSections {
 public:
  StreamedSections(const DatabaseCheckpointManifest& m, ReadAheadSource& source, const cbor::Decoder& item,
                   std::uint64_t item_bytes)
      : FileSections(m, item, item_bytes), source_(source) {}

 private:
  cbor::DecodeResult<void> run(std::span<const SnapshotSectionRead* const> reads) override {
    for (std::size_t i = 0; i < reads.size(); ++i) {
      cbor::Decoder d([this](std::span<std::uint8_t> buf) { return source_.read(buf); }, m_.sections[i].bytes,
                      cbor::kDefaultNesting);
      if (auto e = decode_one(i, *reads[i], d)) return cbor::fail_decode(std::move(*e));
    }
    return {};
  }

  ReadAheadSource& source_;
};

// The sections encoded side by side while the state item and then each
// section in turn are written: the file's bytes and their hash stay in file
// order, so they are those of one encoding front to back. The section being
// written is streamed as it is encoded; those ahead of it are encoded into
// chunks held here, at most kAheadBytes of them in all, past which they wait
// for the writer. One thread per encoder, not the shared task pool: an
// encoder that waits must never keep the section being written from running.
class SideBySideSections {
 public:
  static constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
  static constexpr std::uint64_t kAheadBytes = std::uint64_t{256} << 20;
  static constexpr std::size_t kMaxEncoders = 4;

  explicit SideBySideSections(std::span<const SnapshotSectionWriter> sections)
      : sections_(sections), units_(sections.size()) {
    const std::size_t hw = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    const std::size_t n = std::min({sections.size(), kMaxEncoders, hw});
    for (std::size_t t = 0; t < n; ++t) threads_.emplace_back([this] { encode_next(); });
  }
  SideBySideSections(const SideBySideSections&) = delete;
  SideBySideSections& operator=(const SideBySideSections&) = delete;
  ~SideBySideSections() {
    {
      types::LockGuard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Writes section `i`'s bytes into `out` as they come; its encoding error, if any.
  Result<void> write(std::size_t i, cbor::Encoder& out) {
    types::UniqueLock lock(mutex_);
    front_ = i;
    changed_.notify_all();
    Unit& u = units_[i];
    for (;;) {
      changed_.wait(lock, [&]() QV_REQUIRES(mutex_) { return !u.chunks.empty() || u.done; });
      if (u.chunks.empty()) break;
      Chunk c = std::move(u.chunks.front());
      u.chunks.pop_front();
      held_ -= c.n;
      changed_.notify_all();
      lock.unlock();
      auto written = out.write_raw(c.data.get(), c.n);
      lock.lock();
      free_.push_back(std::move(c.data));
      QV_CHECK(std::move(written));
    }
    if (u.error) return std::unexpected(*u.error);
    return {};
  }

 private:
  struct Chunk {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t n = 0;
  };
  struct Unit {
    std::deque<Chunk> chunks;
    bool done = false;
    std::optional<types::Error> error;
  };

  // Encodes one section into chunks handed to the writer.
  class ChunkEncoder final : public cbor::Encoder {
   public:
    ChunkEncoder(SideBySideSections& owner, std::size_t unit)
        : Encoder(nullptr, UINT64_MAX), owner_(owner), unit_(unit) {}
    // Hands over what is left.
    Result<void> finish() {
      if (!chunk_ || cur_ == begin_) return {};
      return owner_.push(unit_, Chunk{std::move(chunk_), static_cast<std::size_t>(cur_ - begin_)});
    }

   protected:
    Result<void> overflow(const std::uint8_t* data, std::size_t n) override {
      return fill_buffers(cur_, end_, data, n, [this] { return hand_off(); });
    }

   private:
    Result<void> hand_off() {
      if (chunk_) {
        QV_CHECK(owner_.push(unit_, Chunk{std::move(chunk_), static_cast<std::size_t>(cur_ - begin_)}));
      }
      if (!chunk_) {
        chunk_ = owner_.take_buffer();
        begin_ = cur_ = chunk_.get();
        end_ = begin_ + kChunkBytes;
      }
      return {};
    }

    SideBySideSections& owner_;
    std::size_t unit_;
    std::unique_ptr<std::uint8_t[]> chunk_;
    std::uint8_t* begin_ = nullptr;
  };

  std::unique_ptr<std::uint8_t[]> take_buffer() {
    {
      types::LockGuard lock(mutex_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::make_unique_for_overwrite<std::uint8_t[]>(kChunkBytes);
  }

  Result<void> push(std::size_t unit, Chunk c) {
    types::UniqueLock lock(mutex_);
    changed_.wait(lock, [&]() QV_REQUIRES(mutex_) { return stopping_ || unit == front_ || held_ < kAheadBytes; });
    if (stopping_) return types::fail(ErrorCode::Internal, "snapshot section encoding was stopped");
    held_ += c.n;
    units_[unit].chunks.push_back(std::move(c));
    changed_.notify_all();
    return {};
  }

  // Each encoder takes the next section not yet taken, in the file's order:
  // the one being written is then running, or next to be taken by an
  // encoder that is free, since every section before it is written.
  void encode_next() {
    for (;;) {
      std::size_t i = 0;
      {
        types::LockGuard lock(mutex_);
        if (stopping_ || next_ == sections_.size()) return;
        i = next_++;
      }
      ChunkEncoder enc(*this, i);
      Result<void> r = sections_[i].write(enc);
      if (r) r = enc.finish();
      types::LockGuard lock(mutex_);
      units_[i].done = true;
      if (!r) units_[i].error = r.error();
      changed_.notify_all();
    }
  }

  std::span<const SnapshotSectionWriter> sections_;
  types::Mutex mutex_;
  types::CondVar changed_;
  std::vector<Unit> units_ QV_GUARDED_BY(mutex_);
  std::vector<std::unique_ptr<std::uint8_t[]>> free_ QV_GUARDED_BY(mutex_);
  // The section being written; none while the state item is.
  std::size_t front_ QV_GUARDED_BY(mutex_) = SIZE_MAX;
  std::uint64_t held_ QV_GUARDED_BY(mutex_) = 0;
  std::size_t next_ QV_GUARDED_BY(mutex_) = 0;  // the next section to encode
  bool stopping_ QV_GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

// Streams the state into `fd` from `offset`, where it is positioned: the
// state item, then each section, whose place is set in `table` (one record
// a section, in their order). The sections are encoded side by side.
Result<StateFileInfo> stream_state(int fd, std::uint64_t offset, const SnapshotStateWriter& writer,
                                   std::span<const SnapshotSectionWriter> sections = {},
                                   std::span<SnapshotSection> table = {}) {
  types::Blake3 hasher;
  PipelinedFileEncoder enc(fd, offset, hasher);
  std::optional<SideBySideSections> ahead;
  if (sections.size() > 1) ahead.emplace(sections);
  QV_CHECK(writer(enc));
  for (std::size_t i = 0; i < sections.size(); ++i) {
    table[i].offset = enc.bytes_written();
    QV_CHECK(ahead ? ahead->write(i, enc) : sections[i].write(enc));
    table[i].bytes = enc.bytes_written() - table[i].offset;
  }
  ahead.reset();
  QV_CHECK(enc.finish());
  StateFileInfo info;
  info.bytes = enc.bytes_written();
  hasher.finalize(info.digest);
  return info;
}

// Magic, manifest length and manifest.
Result<std::vector<std::uint8_t>> encode_snapshot_head(const DatabaseCheckpointManifest& manifest) {
  std::vector<std::uint8_t> head;
  head.reserve(256);
  head.assign(12, 0);
  std::memcpy(head.data(), magic_of(manifest.format_version).data(), 8);
  {
    cbor::Encoder enc(head);
    QV_CHECK(write_checkpoint_manifest(enc, manifest));
  }
  const std::size_t len = head.size() - 12;
  if (len == 0 || len > kMaxManifestBytes)
    return types::fail(ErrorCode::ResultBudgetExceeded, "database checkpoint manifest is oversized");
  head[8] = static_cast<std::uint8_t>(len >> 24);
  head[9] = static_cast<std::uint8_t>(len >> 16);
  head[10] = static_cast<std::uint8_t>(len >> 8);
  head[11] = static_cast<std::uint8_t>(len);
  return head;
}

Result<void> close_fd(storage::Fd& fd) {
  if (storage::io().close(fd.release()) != 0) return std::unexpected(storage::os_error(errno));
  return {};
}

// The snapshot file at `path` from `state_bytes` of `source` starting at
// `offset`, created exclusively and synced; its size.
Result<std::uint64_t> write_snapshot_from(std::string_view path, const DatabaseCheckpointManifest& manifest,
                                          std::string_view source, std::uint64_t offset) {
  const std::vector<std::uint8_t> head = QV_TRY(encode_snapshot_head(manifest));
  int raw = QV_TRY(storage::open_path(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  storage::Fd fd(raw);
  QV_CHECK(storage::write_all(fd.get(), head));
  QV_CHECK(copy_exact_file(source, fd.get(), manifest.state_bytes, offset));
  QV_CHECK(storage::full_fsync(fd.get()));
  std::uint64_t size = QV_TRY(storage::file_size(fd.get()));
  QV_CHECK(close_fd(fd));
  return size;
}

}  // namespace

Result<StateFileInfo> write_snapshot_state_file(std::string_view path, const SnapshotStateWriter& writer) {
  int raw = QV_TRY(storage::open_path(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  storage::Fd fd(raw);
  StateFileInfo info = QV_TRY(stream_state(fd.get(), 0, writer));
  QV_CHECK(storage::full_fsync(fd.get()));
  QV_CHECK(close_fd(fd));
  return info;
}

Result<void> copy_exact_file(std::string_view source, int dest_fd, std::uint64_t length, std::uint64_t offset) {
  int raw = QV_TRY(storage::open_path(source, O_RDONLY | O_CLOEXEC));
  storage::Fd src(raw);
  if (offset != 0) QV_CHECK(storage::seek(src.get(), offset));
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyChunkBytes);
  while (length > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kCopyChunkBytes));
    QV_CHECK(storage::read_exact(src.get(), buffer.get(), n));
    QV_CHECK(storage::write_all(dest_fd, buffer.get(), n));
    length -= n;
  }
  std::uint8_t extra;
  std::size_t got = QV_TRY(storage::read_some(src.get(), &extra, 1));
  if (got != 0) return types::fail(ErrorCode::CorruptStorage, "checkpoint state exceeds its declared length");
  return {};
}

Result<std::uint64_t> write_standalone_snapshot_file(std::string_view path, const DatabaseCheckpointManifest& manifest,
                                                     std::string_view state_path) {
  return write_snapshot_from(path, manifest, state_path, 0);
}

namespace {

// The name of a complete file's temporary copy beside `temp_path`: ".whole"
// before a ".checkpoint.tmp" ending, so the directory's pruning of left-over
// temporaries covers it too.
std::string whole_file_temp_path(std::string_view temp_path) {
  constexpr std::string_view kEnding = ".checkpoint.tmp";
  std::string out(temp_path);
  if (out.ends_with(kEnding)) {
    out.insert(out.size() - kEnding.size(), ".whole");
  } else {
    out += ".whole";
  }
  return out;
}

// A complete, synced file gets its final name; an existing one is never
// replaced.
Result<void> link_into_place(std::string_view from_path, std::string_view path) {
  const std::string target = QV_TRY(storage::c_path(path));
  const std::string from = QV_TRY(storage::c_path(from_path));
  if (storage::io().link(from.c_str(), target.c_str()) != 0) return std::unexpected(storage::os_error(errno));
  return {};
}

}  // namespace

Result<StreamedSnapshot> write_standalone_snapshot(std::string_view path, std::string_view temp_path,
                                                   DatabaseCheckpointManifest manifest,
                                                   const SnapshotStateWriter& writer,
                                                   const std::function<Result<void>()>& before_naming,
                                                   std::span<const SnapshotSectionWriter> sections) {
  // Room for the header as it will read when the state's length takes a
  // four-byte argument (64 KiB to 4 GiB): every state worth streaming once.
  // The section table's integers have fixed heads, so its room is known
  // before its offsets.
  manifest.state_bytes = UINT32_MAX;
  manifest.state_digest = StateDigest{};
  if (!sections.empty() && manifest.format_version == kSnapshotFormatWithoutSections)
    return types::fail(ErrorCode::InvalidData, "a snapshot without sections cannot hold any");
  manifest.sections.clear();
  for (const SnapshotSectionWriter& w : sections) manifest.sections.push_back({w.project, w.field, 0, 0});
  const std::size_t room = QV_TRY(encode_snapshot_head(manifest)).size();
  storage::Fd fd;
  auto streamed = [&]() -> Result<StateFileInfo> {
    fd = storage::Fd(QV_TRY(storage::open_path(temp_path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666)));
    QV_CHECK(storage::seek(fd.get(), room));
    return stream_state(fd.get(), room, writer, sections, manifest.sections);
  }();
  if (!streamed) {
    return types::fail(ErrorCode::InvalidData, "database checkpoint state encoding failed: {}",
                       streamed.error().display());
  }
  StreamedSnapshot out;
  out.state = *streamed;
  manifest.state_bytes = out.state.bytes;
  manifest.state_digest = out.state.digest;
  const std::vector<std::uint8_t> head = QV_TRY(encode_snapshot_head(manifest));
  out.manifest.assign(head.begin() + 12, head.end());
  if (head.size() != room) {
    // A small state: copied behind its own header into a second temporary
    // file, which is named like the first, so that a run killed part-way
    // leaves no partial file under a snapshot's name.
    QV_CHECK(close_fd(fd));
    if (before_naming) QV_CHECK(before_naming());
    const std::string whole = whole_file_temp_path(temp_path);
    auto copied = write_snapshot_from(whole, manifest, temp_path, room);
    Result<void> linked = copied ? link_into_place(whole, path) : Result<void>{};
    (void)storage::io().unlink(whole.c_str());
    out.file_bytes = QV_TRY(std::move(copied));
    QV_CHECK(std::move(linked));
    QV_CHECK(storage::sync_parent(path));
    return out;
  }
  QV_CHECK(storage::seek(fd.get(), 0));
  QV_CHECK(storage::write_all(fd.get(), head));
  // One sync for the data; the name appears only on the complete file, and
  // never replaces one; then the directory entry is made durable.
  QV_CHECK(storage::full_fsync(fd.get()));
  out.file_bytes = QV_TRY(storage::file_size(fd.get()));
  QV_CHECK(close_fd(fd));
  if (before_naming) QV_CHECK(before_naming());
  QV_CHECK(link_into_place(temp_path, path));
  const std::string from = QV_TRY(storage::c_path(temp_path));
  if (storage::io().unlink(from.c_str()) != 0) return std::unexpected(storage::os_error(errno));
  QV_CHECK(storage::sync_parent(path));
  return out;
}

Result<DatabaseCheckpointManifest> read_standalone_snapshot_manifest(std::string_view path) {
  int raw = QV_TRY(storage::open_path(path, O_RDONLY | O_CLOEXEC));
  storage::Fd fd(raw);
  std::uint16_t magic_version = 0;
  std::vector<std::uint8_t> bytes = QV_TRY(read_header(fd.get(), kCompleteness, &magic_version));
  DatabaseCheckpointManifest m = QV_TRY(decode_checkpoint_manifest(bytes, "standalone snapshot manifest"));
  if (m.format_version != magic_version)
    return types::fail(ErrorCode::CorruptStorage, "standalone snapshot format version mismatch");
  QV_CHECK(check_section_table(m, kCompleteness.state_prefix));
  return m;
}

Result<CheckedSnapshot> check_standalone_snapshot_file(std::string_view path, SnapshotCheck check,
                                                       const std::optional<SnapshotExpectation>& expect,
                                                       const SnapshotStateReader& read_state,
                                                       CheckedSnapshotMemo* memo) {
  const bool install = check == SnapshotCheck::Installation;
  if (memo && !install) {
    if (auto known = recheck_remembered(path, *memo)) return std::move(*known);
  }
  const Messages& msg = install ? kInstallation : kCompleteness;
  if (install && !expect) types::panic("snapshot installation check needs the expected store and bookmark");
  int raw = QV_TRY(storage::open_path(path, O_RDONLY | O_CLOEXEC));
  storage::Fd fd(raw);
  // What the file was before a byte of it was read, for the memo.
  storage::FileStat opened;
  if (memo && storage::io().fstat(fd.get(), &opened) != 0) opened = {};
  std::uint16_t magic_version = 0;
  std::vector<std::uint8_t> manifest_bytes = QV_TRY(read_header(fd.get(), msg, &magic_version));
  const std::uint64_t manifest_len = manifest_bytes.size();
  CheckedSnapshot out;
  out.manifest = QV_TRY(decode_checkpoint_manifest(manifest_bytes, msg.manifest_context));
  const auto& m = out.manifest;
  bool meta_ok = m.format_version == magic_version && m.state_bytes != 0;
  if (install) meta_ok = meta_ok && m.store_id == expect->store_id && m.included == expect->included;
  if (!meta_ok) return std::unexpected(corrupt(msg.metadata));
  QV_CHECK(check_section_table(m, msg.state_prefix));
  // The state item ends where the first section starts.
  const std::uint64_t item_bytes = m.sections.empty() ? m.state_bytes : m.sections.front().offset;

  // The state, read through a reader limited to state_bytes and hashed as read.
  types::Blake3 hasher;
  std::uint64_t consumed = 0;
  std::optional<cbor::DecodeResult<SnapshotStateSummary>> state;
  if (auto mapped = MappedState::map(fd.get(), manifest_len, m.state_bytes)) {
    std::thread hashing([&] { hasher.update(mapped->state()); });
    cbor::Decoder d(mapped->state().first(static_cast<std::size_t>(item_bytes)), cbor::kDefaultNesting);
    MappedSections sections(m, mapped->state(), d, item_bytes);
    state.emplace(sections.finish(read_state(d, sections)));
    consumed = sections.consumed();
    hashing.join();
  } else {
    ReadAheadSource source(fd.get(), m.state_bytes, hasher);
    cbor::Decoder d([&](std::span<std::uint8_t> buf) { return source.read(buf); }, item_bytes, cbor::kDefaultNesting);
    StreamedSections sections(m, source, d, item_bytes);
    state.emplace(sections.finish(read_state(d, sections)));
    consumed = sections.consumed();
    source.stop();
  }
  if (!*state) return types::fail(ErrorCode::CorruptStorage, "{}{}", msg.state_prefix, state->error().describe());
  out.state = std::move(**state);
  if (consumed != m.state_bytes || out.state.applied != m.included) return std::unexpected(corrupt(msg.state_length));
  if (m.state_digest) {
    StateDigest got{};
    hasher.finalize(got);
    if (got != *m.state_digest) return std::unexpected(corrupt(msg.digest));
  }

  auto extent = [&]() -> Result<void> {
    std::uint64_t size = QV_TRY(storage::file_size(fd.get()));
    std::uint64_t want = 0;
    if (!expected_extent(manifest_len, m.state_bytes, &want))
      return types::fail(ErrorCode::CorruptStorage, "database checkpoint declared length overflow");
    if (size != want)
      return types::fail(ErrorCode::CorruptStorage, "database checkpoint declared extent differs from its file");
    out.file_bytes = size;
    return {};
  };
  if (!install) QV_CHECK(extent());
  if (out.state.validate) QV_CHECK(out.state.validate());
  if (out.state.broker_segments != m.broker_segments) return std::unexpected(corrupt(msg.segments));
  if (install) QV_CHECK(extent());
  if (memo && m.state_digest && !(out.state.altered && *out.state.altered))
    memo->remember(manifest_bytes, path, opened);
  return out;
}

}  // namespace qv::server
