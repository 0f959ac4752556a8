#include "storage/mutation_log.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <tbb/blocked_range.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "types/blake3_hash.h"
#include "types/spare_storage.h"
#include "storage/compact.h"
#include "storage/durable_file.h"
#include "storage/io.h"
#include "types/parallel.h"
#include "types/bounded_encoding.h"

namespace qv::storage {

using types::Error;
using types::ErrorCode;
using types::fail;
using types::Rc;
using types::Result;

namespace {

constexpr std::uint64_t kMaxIndex = std::numeric_limits<std::uint64_t>::max();

std::optional<Uuid> project_uuid(const std::optional<ProjectId>& p) {
  if (!p) return std::nullopt;
  return p->uuid;
}

// The body encoding of the calling thread, reused between entries.
std::vector<std::uint8_t>& body_scratch() {
  thread_local std::vector<std::uint8_t> buf;
  buf.clear();
  return buf;
}

}  // namespace

void encode_body(const MutationBody& body, std::vector<std::uint8_t>& out) {
  compact::put_uvarint(out, body.term);
  compact::put_uvarint(out, body.index);
  compact::put_uvarint(out, static_cast<std::uint64_t>(body.kind));
  compact::put_optional_uuid(out, project_uuid(body.project_id));
  compact::put_optional_uuid(out, body.request_id);
  compact::put_ivarint(out, body.timestamp_ms);
  compact::put_bytes(out, body.payload);
}

namespace {

// Fields 1 to 6 and the payload's length prefix: everything of the body's
// encoding in front of the payload bytes.
void encode_body_head(const MutationBody& body, std::vector<std::uint8_t>& out) {
  compact::put_uvarint(out, body.term);
  compact::put_uvarint(out, body.index);
  compact::put_uvarint(out, static_cast<std::uint64_t>(body.kind));
  compact::put_optional_uuid(out, project_uuid(body.project_id));
  compact::put_optional_uuid(out, body.request_id);
  compact::put_ivarint(out, body.timestamp_ms);
  compact::put_uvarint(out, body.payload.size());
}

// Hashes the head and then the payload in place, without assembling the body.
Checksum checksum_with(const MutationBody& body, std::vector<std::uint8_t>& head) {
  head.clear();
  encode_body_head(body, head);
  types::Blake3 h;
  h.update(head.data(), head.size());
  h.update(body.payload.data(), body.payload.size());
  Checksum out;
  h.finalize(out);
  return out;
}

}  // namespace

Checksum body_checksum(const MutationBody& body) { return checksum_with(body, body_scratch()); }

Result<MutationEntry> MutationEntry::new_(std::uint64_t term, std::uint64_t index, MutationKind kind,
                                          std::optional<ProjectId> project_id, std::optional<Uuid> request_id,
                                          std::int64_t timestamp_ms, std::vector<std::uint8_t> payload,
                                          PayloadArena* arena) {
  if (term == 0 || index == 0 || payload.empty()) {
    return fail(ErrorCode::InvalidData, "mutation term, index, and payload must be non-zero");
  }
  if (project_scoped(kind) && !project_id) {
    return fail(ErrorCode::InvalidData, "project-scoped mutation is missing project ID");
  }
  if (!project_scoped(kind) && project_id) {
    return fail(ErrorCode::InvalidData, "store-wide mutation must not carry a project ID");
  }
  auto body = Rc<MutationBody>::make();
  body->term = term;
  body->index = index;
  body->kind = kind;
  body->project_id = project_id;
  body->request_id = request_id;
  body->timestamp_ms = timestamp_ms;
  if (arena != nullptr && payload.size() >= types::kRecycledPayloadMin) {
    body->payload = arena->copy(payload, body->block);
    types::recycle_payload(std::move(payload));
  } else {
    body->owned = std::move(payload);
    body->payload = body->owned;
  }
  Checksum sum = body_checksum(*body);
  return MutationEntry(Rc<const MutationBody>(body), sum, true);
}

void MutationEntry::encode_into(std::vector<std::uint8_t>& out) const {
  encode_body(*body_, out);
  out.insert(out.end(), checksum_.begin(), checksum_.end());
}

std::vector<std::uint8_t> MutationEntry::encode() const {
  std::vector<std::uint8_t> out;
  out.reserve(body_->payload.size() + 96);
  encode_into(out);
  return out;
}

Result<void> MutationEntry::verify() {
  if (verified_) return {};
  if (body_checksum(*body_) != checksum_) return fail(ErrorCode::CorruptStorage, "mutation checksum mismatch");
  verified_ = true;
  return {};
}

// Blocks are whole huge pages, so that loading a log makes one allocation
// per block instead of one per entry.
constexpr std::size_t kHugePage = 2 << 20;

namespace {

// Mapped blocks whose entries are gone, kept for the next blocks of their
// size: the writer fills a fresh block or two every large batch, and mapping
// and faulting in a block again (the system clears each huge page) costs
// more than the copy into it. Bounded; used from the writer and from
// whichever thread drops a block's last entry.
struct SpareBlock {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
};
using SpareBlocks = types::SpareStorage<SpareBlock, 8>;

// Never destroyed: blocks may still be dropped while statics go.
SpareBlocks& spare_blocks() noexcept {
  static SpareBlocks* spare = new SpareBlocks(std::size_t{16} << 20);
  return *spare;
}

}  // namespace

PayloadBlock::PayloadBlock(std::size_t n) : size(n) {
  if (n != 0 && n % kHugePage == 0) {
    if (auto spare = spare_blocks().take([n](const SpareBlock& b) { return b.size == n; })) {
      data = spare->data;
      mapped = true;
      return;
    }
    void* raw = ::mmap(nullptr, n + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw != MAP_FAILED) {
      auto* base = static_cast<std::uint8_t*>(raw);
      const auto addr = reinterpret_cast<std::uintptr_t>(base);
      std::uint8_t* aligned = base + ((kHugePage - addr % kHugePage) % kHugePage);
      if (aligned != base) ::munmap(base, static_cast<std::size_t>(aligned - base));
      std::uint8_t* tail = aligned + n;
      const auto tail_bytes = static_cast<std::size_t>(base + n + kHugePage - tail);
      if (tail_bytes != 0) ::munmap(tail, tail_bytes);
      (void)::madvise(aligned, n, MADV_HUGEPAGE);  // a hint: small pages work too
      data = aligned;
      mapped = true;
      return;
    }
  }
  data = new std::uint8_t[n];
}

PayloadBlock::~PayloadBlock() {
  if (mapped) {
    SpareBlock block{data, size};
    if (!spare_blocks().keep(block, size)) ::munmap(data, size);
  } else {
    delete[] data;
  }
}

MutationBody::~MutationBody() {
  payload = {};
  types::recycle_payload(std::move(owned));
}

std::span<const std::uint8_t> PayloadArena::copy(std::span<const std::uint8_t> src, Rc<const PayloadBlock>& owner) {
  if (!block_ || used_ + src.size() > block_->size) {
    // A payload larger than a block gets whole huge pages of its own; the
    // rest of its last page serves the next payloads.
    const std::size_t pages = std::max<std::size_t>(1, (src.size() + kBlockBytes - 1) / kBlockBytes);
    block_ = Rc<PayloadBlock>::make(pages * kBlockBytes);
    used_ = 0;
  }
  std::uint8_t* at = block_->data + used_;
  if (!src.empty()) std::memcpy(at, src.data(), src.size());
  used_ += src.size();
  owner = block_;
  return {at, src.size()};
}

namespace {

// Fields 1 to 6 of a body's encoding.
Result<void> read_body_head(compact::Reader& r, MutationBody& body) {
  body.term = QV_TRY(r.u64());
  body.index = QV_TRY(r.u64());
  body.kind = static_cast<MutationKind>(QV_TRY(r.variant(kMutationKindCount - 1)));
  if (auto p = QV_TRY(r.optional_uuid())) body.project_id = ProjectId{*p};
  body.request_id = QV_TRY(r.optional_uuid());
  body.timestamp_ms = QV_TRY(r.i64());
  return {};
}

}  // namespace

Result<MutationEntry> MutationEntry::decode_unverified(std::span<const std::uint8_t> bytes, PayloadArena* arena,
                                                       std::size_t* body_len) {
  compact::Reader r(bytes);
  auto body = Rc<MutationBody>::make();
  QV_CHECK(read_body_head(r, *body));
  auto payload = QV_TRY(r.bytes());
  if (arena) {
    body->payload = arena->copy(payload, body->block);
  } else {
    body->owned.assign(payload.begin(), payload.end());
    body->payload = body->owned;
  }
  if (body_len) *body_len = r.position();
  auto sum_bytes = QV_TRY(r.raw(32));
  Checksum claimed;
  std::copy(sum_bytes.begin(), sum_bytes.end(), claimed.begin());
  return MutationEntry(Rc<const MutationBody>(body), claimed, false);
}

Result<MutationEntry> MutationEntry::decode(std::span<const std::uint8_t> bytes, PayloadArena* arena) {
  MutationEntry e = QV_TRY(decode_unverified(bytes, arena));
  // Over the body's own encoding, not the bytes read: a varint written longer
  // than needed must not let an entry pass that a rewrite would then store
  // under a checksum that no longer matches.
  QV_CHECK(e.verify());
  return e;
}

std::vector<std::uint8_t> encode_base_record(const Bookmark& base) {
  std::vector<std::uint8_t> out{0};
  compact::put_uvarint(out, base.term);
  compact::put_uvarint(out, base.index);
  return out;
}

// ---------------------------------------------------------------------------

namespace {

// Verifies every entry's checksum, in parallel for long logs; marks the good
// ones and returns the position of the first mismatch (size() when none).
std::size_t first_checksum_mismatch(std::vector<MutationEntry>& entries,
                                    const std::function<void(MutationEntry&)>& mark) {
  std::atomic<std::size_t> first_bad{entries.size()};
  auto check = [&](std::size_t lo, std::size_t hi) {
    std::vector<std::uint8_t> head;
    for (std::size_t i = lo; i < hi && i < first_bad.load(std::memory_order_relaxed); ++i) {
      if (checksum_with(*entries[i].body(), head) == entries[i].checksum()) {
        mark(entries[i]);
        continue;
      }
      std::size_t seen = first_bad.load();
      while (i < seen && !first_bad.compare_exchange_weak(seen, i)) {}
      return;
    }
  };
  if (entries.size() < 4096) {
    check(0, entries.size());
  } else {
    types::parallel_for(tbb::blocked_range<std::size_t>(0, entries.size(), 512),
                        [&](const tbb::blocked_range<std::size_t>& r) { check(r.begin(), r.end()); });
  }
  return first_bad.load();
}

}  // namespace

namespace {

// Deletes the temporary files that rewrites of this log left behind when they
// were interrupted (".<log name>.<uuid>.tmp" beside it).
Result<void> remove_stray_rewrites(const std::string& path) {
  std::string dir;
  if (!parent_of(path, &dir)) return {};
  const std::string prefix = "." + std::string(file_name_of(path)) + ".";
  std::vector<DirEntry> names;
  if (io().list_dir(dir.empty() ? "." : dir.c_str(), &names) != 0) return {};  // no directory yet
  bool removed = false;
  for (const DirEntry& e : names) {
    if (!e.regular || !e.name.starts_with(prefix) || !e.name.ends_with(".tmp")) continue;
    std::string stray = join_path(dir, e.name);
    if (io().unlink(stray.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
    removed = true;
  }
  if (removed) QV_CHECK(sync_directory_path(dir.empty() ? "." : dir));
  return {};
}

}  // namespace

namespace {

// An entry whose payload stays in the file, checked against the bytes the
// scan holds: a mismatch fails here, where the resident road's check after
// the scan names the same record.
Result<std::pair<Rc<const MutationBody>, Checksum>> decode_checked_in_file(std::span<const std::uint8_t> bytes,
                                                                           std::vector<std::uint8_t>& head) {
  compact::Reader r(bytes);
  auto body = Rc<MutationBody>::make();
  QV_CHECK(read_body_head(r, *body));
  body->payload = QV_TRY(r.bytes());
  auto sum_bytes = QV_TRY(r.raw(32));
  Checksum claimed;
  std::copy(sum_bytes.begin(), sum_bytes.end(), claimed.begin());
  const bool matches = checksum_with(*body, head) == claimed;
  body->payload = {};
  body->payload_in_file = true;
  if (!matches) return fail(ErrorCode::CorruptStorage, "mutation checksum mismatch");
  return std::pair{Rc<const MutationBody>(body), claimed};
}

Error at_record(const Error& e, std::uint64_t offset) {
  return Error(e.code(), fmt::format("{} at byte offset {}", e.message(), offset));
}

}  // namespace

Result<DurableLog> DurableLog::open(std::string_view path, std::uint64_t payload_limit, Payloads payloads) {
  // Entries are decoded while the scan reads them; the first failure is kept
  // and reported after the scan, so a damaged frame anywhere still wins and a
  // torn tail is still cut first. Checksums are compared after the scan, in
  // parallel; a record that fails a sequence check has its own checksum
  // compared at once, so errors come out as a record-by-record check finds them.
  std::uint64_t file_bytes = 0;
  {
    std::string p = QV_TRY(c_path(path));
    FileStat st;
    if (io().stat(p.c_str(), &st) == 0) file_bytes = st.size;
    QV_CHECK(remove_stray_rewrites(p));
  }
  Bookmark base;
  std::vector<MutationEntry> entries;
  std::map<Uuid, std::uint64_t> request_index;
  std::optional<Error> failure;
  PayloadArena arena;
  std::vector<std::uint8_t> head;
  bool first = true;
  bool based = false;  // the first record is the compacted base
  std::uint64_t expected = 1;
  std::uint64_t last_term = 0;
  auto visit = [&](std::uint64_t offset, std::span<const std::uint8_t> payload) {
    if (failure) return;
    auto step = [&]() -> Result<void> {
      if (offset > kMaxIndex - 32) return fail(ErrorCode::CorruptStorage, "record offset overflow");
      if (first) {
        first = false;
        if (!payload.empty() && payload[0] == 0) {
          based = true;
          compact::Reader r(payload.subspan(1));
          base.term = QV_TRY(r.u64());
          base.index = QV_TRY(r.u64());
          if (base.index == kMaxIndex) return fail(ErrorCode::CorruptStorage, "compacted log index overflow");
          expected = base.index + 1;
          last_term = base.term;
          return {};
        }
      }
      std::optional<MutationEntry> decoded;
      if (payloads == Payloads::Resident) {
        decoded.emplace(QV_TRY(MutationEntry::decode_unverified(payload, &arena)));
      } else {
        auto [body, claimed] = QV_TRY(decode_checked_in_file(payload, head));
        decoded.emplace(MutationEntry(std::move(body), claimed, true));
      }
      MutationEntry& e = *decoded;
      if (entries.capacity() == 0) {
        // Logs are mostly uniform: the first entry predicts how many follow.
        entries.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(file_bytes / (kFramedHeaderBytes + payload.size()) + 16, file_bytes / 64 + 16)));
      }
      auto sequence = [&]() -> Result<void> {
        if (e.index() != expected) {
          return fail(ErrorCode::CorruptStorage, "mutation log contains a gap or duplicate index");
        }
        if (e.term() < last_term) return fail(ErrorCode::CorruptStorage, "mutation log term moved backwards");
        if (e.request_id() && request_index.contains(*e.request_id())) {
          return fail(ErrorCode::CorruptStorage, "mutation log contains a duplicate request ID");
        }
        if (e.index() == kMaxIndex) return fail(ErrorCode::CorruptStorage, "mutation log index overflow");
        return {};
      }();
      if (!sequence) {
        QV_CHECK(e.verify());
        return sequence;
      }
      if (e.request_id()) request_index.emplace(*e.request_id(), e.index());
      ++expected;
      last_term = e.term();
      entries.push_back(std::move(e));
      return {};
    }();
    if (!step) failure = at_record(step.error(), offset);
  };
  FramedFile file = QV_TRY(FramedFile::open(path, kWalMagic, payload_limit, visit));
  // A damaged entry names its record and the log, as a damaged frame does.
  // Payloads left in the file were checked during the scan.
  const std::size_t bad = payloads == Payloads::InFile
                              ? entries.size()
                              : first_checksum_mismatch(entries, [](MutationEntry& e) { e.verified_ = true; });
  if (bad < entries.size()) {
    const std::size_t record = bad + (based ? 1 : 0);
    failure = at_record(Error(ErrorCode::CorruptStorage, "mutation checksum mismatch"), file.records()[record].offset);
  }
  if (failure) return fail(failure->code(), "{} in {}", failure->message(), file.path());
  DurableLog log(std::move(file));
  log.base_ = base;
  log.entries_ = std::move(entries);
  log.request_index_ = std::move(request_index);
  return log;
}

MutationEntry DurableLog::stub_of(const MutationEntry& e) {
  if (e.body_->payload_in_file) return e;
  auto body = Rc<MutationBody>::make();
  body->term = e.term();
  body->index = e.index();
  body->kind = e.kind();
  body->project_id = e.project_id();
  body->request_id = e.request_id();
  body->timestamp_ms = e.timestamp_ms();
  body->payload_in_file = true;
  return MutationEntry(Rc<const MutationBody>(body), e.checksum_, e.verified_);
}

namespace {

// The payload of one record of an open log, checked against its header.
Result<std::vector<std::uint8_t>> read_wal_record(int fd, const RecordLocation& at) {
  std::uint8_t stored[kFramedHeaderBytes];
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(at.length));
  QV_CHECK(seek(fd, at.offset));
  QV_CHECK(read_exact(fd, stored, sizeof stored));
  QV_CHECK(read_exact(fd, payload.data(), payload.size()));
  std::uint8_t expected[kFramedHeaderBytes];
  encode_header(kWalMagic, payload, expected);
  if (!std::equal(stored, stored + sizeof stored, expected)) {
    return fail(ErrorCode::CorruptStorage, "mutation log record at offset {} changed since the log was read",
                at.offset);
  }
  return payload;
}

}  // namespace

Result<MutationEntry> DurableLog::with_payload(int fd, std::size_t i) const {
  const MutationEntry& kept = entries_[i];
  if (kept.payload_resident()) return kept;
  // The records are the optional base record and then one per kept entry.
  const std::vector<RecordLocation>& records = file_.records();
  if (records.size() < entries_.size() || records.size() > entries_.size() + 1) {
    return fail(ErrorCode::Internal, "mutation log records do not match its entries");
  }
  const std::vector<std::uint8_t> bytes = QV_TRY(read_wal_record(fd, records[records.size() - entries_.size() + i]));
  MutationEntry e = QV_TRY(MutationEntry::decode_unverified(bytes));
  if (e.bookmark() != kept.bookmark() || e.checksum() != kept.checksum()) {
    return fail(ErrorCode::CorruptStorage, "mutation log record of entry {} changed since the log was read",
                kept.index());
  }
  return e;
}

Result<std::vector<MutationEntry>> DurableLog::replay_from(std::uint64_t index) const {
  std::vector<MutationEntry> out;
  std::size_t start = 0;
  if (index > base_.index + 1) {
    start = static_cast<std::size_t>(std::min<std::uint64_t>(index - base_.index - 1, entries_.size()));
  }
  out.reserve(entries_.size() - start);
  Fd fd;
  for (std::size_t i = start; i < entries_.size(); ++i) {
    if (!entries_[i].payload_resident() && fd.get() < 0) fd = Fd(QV_TRY(open_path(file_.path(), O_RDONLY)));
    out.push_back(QV_TRY(with_payload(fd.get(), i)));
  }
  return out;
}

void DurableLog::release_payloads() {
  for (MutationEntry& e : entries_) e = stub_of(e);
}

std::optional<Error> DurableLog::poisoned() const {
  if (poisoned_) return poisoned_;
  return file_.poisoned();
}

Result<void> DurableLog::check_usable() const {
  if (auto p = poisoned()) {
    return fail(ErrorCode::Io, "mutation log refuses writes after a {}; reopen it", p->message());
  }
  return {};
}

Result<void> DurableLog::poison_on_failure(Result<void> r) {
  if (!r && !poisoned()) {
    poisoned_ = Error(ErrorCode::Io, fmt::format("failed directory sync: {}", r.error().message()));
  }
  return r;
}

Result<Bookmark> DurableLog::append_with_durability(MutationEntry entry, bool durable) {
  QV_CHECK(check_usable());
  QV_CHECK(entry.verify());
  const Bookmark tail_at = tail();
  if (tail_at.index == kMaxIndex) return fail(ErrorCode::CorruptStorage, "mutation index overflow");
  if (entry.index() != tail_at.index + 1) {
    return fail(ErrorCode::InvalidData, "mutation index is not the next log index");
  }
  if (entry.term() < tail_at.term) return fail(ErrorCode::InvalidData, "mutation term is older than the log tail");
  if (entry.request_id() && request_index_.contains(*entry.request_id())) {
    return fail(ErrorCode::InvalidData, "request ID already exists in mutation log");
  }
  scratch_.clear();
  entry.encode_into(scratch_);
  QV_TRY(file_.append(scratch_, durable));
  if (entry.request_id()) request_index_.emplace(*entry.request_id(), entry.index());
  Bookmark at = entry.bookmark();
  entries_.push_back(stub_of(entry));
  return at;
}

Result<Bookmark> DurableLog::append_batch_with_durability(std::span<const MutationEntry> batch, bool durable) {
  QV_CHECK(check_usable());
  if (batch.empty()) return fail(ErrorCode::InvalidData, "mutation batch is empty");
  const Bookmark tail_at = tail();
  if (tail_at.index == kMaxIndex) return fail(ErrorCode::CorruptStorage, "mutation index overflow");
  std::vector<MutationEntry> checked(batch.begin(), batch.end());
  std::uint64_t expected = tail_at.index + 1;
  std::uint64_t previous_term = tail_at.term;
  // The first position whose request id an earlier entry of the batch carries.
  std::size_t first_repeat = checked.size();
  {
    std::vector<std::pair<Uuid, std::size_t>> ids;
    for (std::size_t i = 0; i < checked.size(); ++i) {
      if (checked[i].request_id()) ids.emplace_back(*checked[i].request_id(), i);
    }
    std::sort(ids.begin(), ids.end());
    for (std::size_t k = 1; k < ids.size(); ++k) {
      if (ids[k].first == ids[k - 1].first) first_repeat = std::min(first_repeat, ids[k].second);
    }
  }
  scratch_.clear();
  std::vector<std::size_t> ends;
  ends.reserve(checked.size());
  for (std::size_t i = 0; i < checked.size(); ++i) {
    MutationEntry& e = checked[i];
    QV_CHECK(e.verify());
    if (e.index() != expected) {
      return fail(ErrorCode::InvalidData, "mutation batch is not the next contiguous log suffix");
    }
    if (e.term() < previous_term) return fail(ErrorCode::InvalidData, "mutation batch term moves backwards");
    if (const auto& id = e.request_id()) {
      if (i == first_repeat || request_index_.contains(*id)) {
        return fail(ErrorCode::InvalidData, "request ID already exists in mutation log or batch");
      }
    }
    e.encode_into(scratch_);
    ends.push_back(scratch_.size());
    if (e.index() == kMaxIndex) return fail(ErrorCode::CorruptStorage, "mutation index overflow");
    ++expected;
    previous_term = e.term();
  }
  spans_.clear();
  std::size_t begin = 0;
  for (std::size_t end : ends) {
    spans_.emplace_back(scratch_.data() + begin, end - begin);
    begin = end;
  }
  QV_TRY(file_.append_batch(spans_, durable));
  for (MutationEntry& e : checked) {
    if (e.request_id()) request_index_.emplace(*e.request_id(), e.index());
    entries_.push_back(stub_of(e));
  }
  return entries_.back().bookmark();
}

Result<void> DurableLog::sync() {
  QV_CHECK(check_usable());
  return file_.sync();
}

void DurableLog::rebuild_request_index() {
  request_index_.clear();
  for (const MutationEntry& e : entries_) {
    if (e.request_id()) request_index_.emplace(*e.request_id(), e.index());
  }
}

Result<void> DurableLog::rewrite_entries() { return rewrite_keeping(base_, 0, entries_.size()); }

namespace {

// Kept records are read back and written out through one buffer of this
// size: a window of consecutive records is read into it behind the bytes
// still to be written, checked in place and written with them.
constexpr std::size_t kRewriteWindowBytes = std::size_t{16} << 20;

// Whether the framed record `rec` (header and payload, as in the file) is
// byte for byte what the rewrite writes for `kept`: its header is the one
// its payload frames to (the CRC read back), the payload is the body in its
// shortest encoding followed by the kept checksum and nothing else, the
// bookmark is the kept one and the body hashes to the checksum. A "no" is
// no verdict: the entry then takes the road that re-encodes it, which
// names any failure.
bool record_rewrites_as_is(std::span<const std::uint8_t> rec, const MutationEntry& kept, std::uint64_t limit,
                           std::vector<std::uint8_t>& head) {
  if (rec.size() < kFramedHeaderBytes) return false;
  const std::span<const std::uint8_t> payload = rec.subspan(kFramedHeaderBytes);
  if (payload.size() > limit) return false;
  std::uint8_t framed[kFramedHeaderBytes];
  encode_header(kWalMagic, payload, framed);
  if (!std::equal(framed, framed + kFramedHeaderBytes, rec.data())) return false;
  compact::Reader r(payload);
  MutationBody body;
  if (!read_body_head(r, body)) return false;
  auto bytes = r.bytes();
  if (!bytes) return false;
  body.payload = *bytes;
  const std::size_t body_len = r.position();
  const Checksum& sum = kept.checksum();
  if (body_len + sum.size() != payload.size()) return false;
  if (body.term != kept.term() || body.index != kept.index()) return false;
  if (!std::equal(sum.begin(), sum.end(), payload.begin() + static_cast<std::ptrdiff_t>(body_len))) return false;
  head.clear();
  encode_body_head(body, head);
  if (head.size() + body.payload.size() != body_len || !std::equal(head.begin(), head.end(), payload.begin())) {
    return false;
  }
  body.payload = {};
  types::Blake3 h;
  h.update(payload.data(), body_len);
  Checksum got;
  h.finalize(got);
  return got == sum;
}

// The rewrite's output: bytes gathered and written in large writes. The
// memory is left uninitialised, since every byte of it is read or copied
// into before it is written.
class RewriteBuffer {
 public:
  explicit RewriteBuffer(int fd) : fd_(fd) {}
  std::size_t size() const noexcept { return size_; }
  std::size_t free() const noexcept { return cap_ - size_; }
  std::uint8_t* end() noexcept { return data_.get() + size_; }
  void grow_by(std::size_t n) noexcept { size_ += n; }
  Result<void> flush() {
    if (size_ != 0) QV_CHECK(write(data_.get(), size_));
    size_ = 0;
    return {};
  }
  // Room for `n` more bytes after a flush when they do not fit.
  Result<void> make_room(std::size_t n) {
    if (n <= free()) return {};
    QV_CHECK(flush());
    if (n > cap_) {
      cap_ = std::max(n, cap_);
      data_ = std::make_unique_for_overwrite<std::uint8_t[]>(cap_);
    }
    return {};
  }
  // Bytes a payload's own copy holds; a large one is written straight.
  Result<void> append(const std::uint8_t* p, std::size_t n, std::size_t direct_at) {
    if (n > free() || n >= direct_at) QV_CHECK(flush());
    if (n > free() || n >= direct_at) return write(p, n);
    std::memcpy(end(), p, n);
    size_ += n;
    return {};
  }
  void reserve(std::size_t n) {
    cap_ = n;
    data_ = std::make_unique_for_overwrite<std::uint8_t[]>(cap_);
  }

 private:
  // The file's bytes are handed to the disk as they are written, so that
  // the sync before the rename waits for the last of them only.
  Result<void> write(const std::uint8_t* p, std::size_t n) {
    QV_CHECK(write_all(fd_, p, n));
    (void)io().start_writeback(fd_, static_cast<off_t>(written_), static_cast<off_t>(n));
    written_ += n;
    return {};
  }

  int fd_;
  std::uint64_t written_ = 0;
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t cap_ = 0;
  std::size_t size_ = 0;
};

}  // namespace

Result<void> DurableLog::rewrite_keeping(const Bookmark& base, std::size_t first, std::size_t last) {
  QV_CHECK(check_usable());
  const std::uint64_t limit = file_.payload_limit();
  const std::string& path = file_.path();
  std::string tmp = QV_TRY(temporary_path(path));
  Fd fd(QV_TRY(open_path(tmp, O_RDWR | O_CREAT | O_EXCL, 0666)));
  bool renamed = false;
  auto prepared = [&]() -> Result<ScanResult> {
    // What a scan of the new file finds: its bytes are all written here.
    ScanResult written;
    std::uint64_t at = 0;  // the new file's length so far
    RewriteBuffer out(fd.get());
    // The records are the optional base record and then one per kept entry.
    const std::vector<RecordLocation>& records = file_.records();
    const bool records_match = records.size() >= entries_.size() && records.size() <= entries_.size() + 1;
    const std::size_t record_of = records_match ? records.size() - entries_.size() : 0;
    {
      std::uint64_t estimate = 64;
      for (std::size_t i = first; i < last; ++i) {
        estimate += records_match ? kFramedHeaderBytes + records[record_of + i].length : kBatchBufferBytes;
        if (estimate >= kRewriteWindowBytes) break;
      }
      out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(estimate, kRewriteWindowBytes)));
    }
    written.records.reserve(last - first + 1);
    auto put = [&](std::span<const std::uint8_t> payload) -> Result<void> {
      if (payload.size() > limit) return fail(ErrorCode::InvalidData, "rewritten payload exceeds configured limit");
      std::uint8_t header[kFramedHeaderBytes];
      encode_header(kWalMagic, payload, header);
      QV_CHECK(out.append(header, sizeof header, kBatchBufferBytes));
      QV_CHECK(out.append(payload.data(), payload.size(), kBatchBufferBytes));
      written.records.push_back(RecordLocation{at, payload.size()});
      at += kFramedHeaderBytes + payload.size();
      return {};
    };
    QV_CHECK(put(encode_base_record(base)));
    std::vector<std::uint8_t> encoded;
    Fd old;
    auto open_old = [&]() -> Result<void> {
      if (old.get() < 0) old = Fd(QV_TRY(open_path(path, O_RDONLY)));
      return {};
    };
    // One entry decoded and encoded again: an entry held in memory, or a
    // record that is not already what it rewrites to (or is damaged).
    auto reencode = [&](std::size_t i) -> Result<void> {
      encoded.clear();
      if (entries_[i].payload_resident()) {
        entries_[i].encode_into(encoded);
      } else {
        QV_CHECK(open_old());
        // Checked in full: what the new file holds must open again.
        MutationEntry e = QV_TRY(with_payload(old.get(), i));
        QV_CHECK(e.verify());
        e.encode_into(encoded);
      }
      return put(encoded);
    };
    std::size_t i = first;
    while (i < last) {
      if (!records_match || entries_[i].payload_resident()) {
        QV_CHECK(reencode(i));
        ++i;
        continue;
      }
      // A window of consecutive records left in the file, read behind the
      // bytes still to be written.
      const std::uint64_t start = records[record_of + i].offset;
      std::uint64_t end = start;
      std::size_t j = i;
      while (j < last && !entries_[j].payload_resident()) {
        const RecordLocation& rec = records[record_of + j];
        if (rec.offset != end) break;
        const std::uint64_t next = end + kFramedHeaderBytes + rec.length;
        if (j > i && next - start > kRewriteWindowBytes) break;
        end = next;
        ++j;
      }
      const std::size_t n = static_cast<std::size_t>(end - start);
      QV_CHECK(out.make_room(n));
      QV_CHECK(open_old());
      std::uint8_t* window = out.end();
      auto sought = seek(old.get(), start);
      if (!sought || !read_exact(old.get(), window, n)) {
        // Whatever made the read fail, the entry-by-entry road meets it at
        // its own record.
        for (; i < j; ++i) QV_CHECK(reencode(i));
        continue;
      }
      // The records are checked side by side when there are enough bytes;
      // the first one that is not written as it stands ends the window.
      std::atomic<std::size_t> first_other{j};
      auto check = [&](std::size_t lo, std::size_t hi) {
        std::vector<std::uint8_t> head;
        for (std::size_t k = lo; k < hi && k < first_other.load(std::memory_order_relaxed); ++k) {
          const RecordLocation& rec = records[record_of + k];
          const std::span<const std::uint8_t> bytes(window + (rec.offset - start),
                                                    static_cast<std::size_t>(kFramedHeaderBytes + rec.length));
          if (record_rewrites_as_is(bytes, entries_[k], limit, head)) continue;
          std::size_t seen = first_other.load();
          while (k < seen && !first_other.compare_exchange_weak(seen, k)) {}
          return;
        }
      };
      if (n < (512 << 10) || j - i < 2) {
        check(i, j);
      } else {
        types::parallel_for(tbb::blocked_range<std::size_t>(i, j, 1),
                            [&](const tbb::blocked_range<std::size_t>& r) { check(r.begin(), r.end()); });
      }
      const std::size_t good = first_other.load();
      for (; i < good; ++i) {
        const std::uint64_t length = records[record_of + i].length;
        written.records.push_back(RecordLocation{at, length});
        at += kFramedHeaderBytes + length;
      }
      out.grow_by(static_cast<std::size_t>((good < j ? records[record_of + good].offset : end) - start));
      if (good < j) {
        QV_CHECK(reencode(good));
        ++i;
      }
    }
    QV_CHECK(out.flush());
    QV_CHECK(full_fsync(fd.get()));
    return written;
  }();
  if (prepared) {
    std::string target = QV_TRY(c_path(path));
    if (io().rename(tmp.c_str(), target.c_str()) == 0) {
      renamed = true;
    } else {
      prepared = std::unexpected(os_error(errno));
    }
  }
  if (!renamed) {
    fd.reset();
    io().unlink(tmp.c_str());
    return std::unexpected(std::move(prepared).error());
  }
  std::string log_path = path;
  file_ = FramedFile::adopt(std::move(log_path), std::move(fd), kWalMagic, limit, std::move(*prepared));
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(last), entries_.end());
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(first));
  base_ = base;
  rebuild_request_index();
  // Until the directory is synced the rename may revert after a crash, taking
  // later appends with it: a failure here is a failed sync of the log.
  return poison_on_failure(sync_parent(file_.path()));
}

// After a failed truncation, discard or repair the file still holds what
// memory no longer does; an append behind it would leave a log that cannot
// be opened again, so the log takes no writes until it is reopened.
Result<void> DurableLog::refuse_writes_unless(Result<void> rewritten) {
  if (!rewritten && !poisoned()) {
    poisoned_ = Error(ErrorCode::Io, fmt::format("failed rewrite: {}", rewritten.error().message()));
  }
  return rewritten;
}

Result<std::size_t> DurableLog::entries_through(const Bookmark& checkpoint) const {
  const Bookmark tail_at = tail();
  if (checkpoint.index < base_.index || checkpoint.index > tail_at.index) {
    return fail(ErrorCode::InvalidData, "checkpoint bookmark is outside mutation log");
  }
  std::uint64_t term;
  if (checkpoint.index == base_.index) {
    term = base_.term;
  } else {
    std::uint64_t pos = checkpoint.index - base_.index - 1;
    if (pos >= entries_.size()) return fail(ErrorCode::CorruptStorage, "checkpoint term is absent from mutation log");
    term = entries_[static_cast<std::size_t>(pos)].term();
  }
  if (checkpoint.term != term) return fail(ErrorCode::InvalidData, "checkpoint term does not match mutation log");
  return static_cast<std::size_t>(checkpoint.index - base_.index);
}

Result<void> DurableLog::compact_prefix(const Bookmark& checkpoint) {
  QV_CHECK(check_usable());
  const std::size_t drop = QV_TRY(entries_through(checkpoint));
  return rewrite_keeping(checkpoint, drop, entries_.size());
}

Result<DurableLog::PrefixRewrite> DurableLog::prefix_rewrite_bytes(const Bookmark& checkpoint) const {
  const std::size_t drop = QV_TRY(entries_through(checkpoint));
  // The records are the optional base record and then one per kept entry.
  const std::vector<RecordLocation>& records = file_.records();
  if (records.size() < entries_.size() || records.size() > entries_.size() + 1) {
    return fail(ErrorCode::Internal, "mutation log records do not match its entries");
  }
  auto end_of = [](const RecordLocation& r) { return r.offset + kFramedHeaderBytes + r.length; };
  PrefixRewrite out;
  out.file_bytes = records.empty() ? 0 : end_of(records.back());
  const std::size_t first_kept = records.size() - entries_.size() + drop;
  const std::uint64_t kept = first_kept < records.size() ? out.file_bytes - records[first_kept].offset : 0;
  out.rewritten_bytes = kFramedHeaderBytes + encode_base_record(checkpoint).size() + kept;
  return out;
}

Result<void> DurableLog::truncate_uncommitted(std::uint64_t index) {
  QV_CHECK(check_usable());
  if (index < base_.index) return fail(ErrorCode::InvalidData, "cannot truncate before compacted checkpoint");
  if (entries_.empty() || index >= entries_.back().index()) return {};
  return refuse_writes_unless(rewrite_keeping(base_, 0, static_cast<std::size_t>(index - base_.index)));
}

Result<void> DurableLog::discard_snapshot_covered_entries(const Bookmark& snapshot) {
  QV_CHECK(check_usable());
  if (snapshot.index < tail().index) {
    return fail(ErrorCode::InvalidData, "cannot discard log entries beyond the restored snapshot");
  }
  return refuse_writes_unless(rewrite_keeping(snapshot, entries_.size(), entries_.size()));
}

Result<void> DurableLog::repair_base(const Bookmark& bookmark) {
  QV_CHECK(check_usable());
  if (!entries_.empty() || bookmark.index > base_.index) {
    return fail(ErrorCode::CorruptStorage, "cannot repair a non-empty or older standalone WAL base");
  }
  return refuse_writes_unless(rewrite_keeping(bookmark, 0, 0));
}

}  // namespace qv::storage
