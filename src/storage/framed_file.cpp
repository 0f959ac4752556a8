#include "storage/framed_file.h"

#include <fcntl.h>
#include <libdeflate.h>

#include <tbb/blocked_range.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cerrno>
#include <cstring>
#include <limits>

#include "storage/durable_file.h"
#include "types/parallel.h"

namespace qv::storage {

using types::Error;
using types::ErrorCode;
using types::fail;

// Log frames of a bulk write run to megabytes: libdeflate folds them by
// carry-less multiplication where the processor has it, several times
// zlib's table walk, with the same checksum.
std::uint32_t crc32_ieee(std::span<const std::uint8_t> bytes) noexcept {
  return libdeflate_crc32(0, bytes.data(), bytes.size());
}

namespace {

void store_le16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void store_le32(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void store_le64(std::uint8_t* p, std::uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t load_le16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t load_le32(const std::uint8_t* p) noexcept {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t load_le64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

Result<void> check_limit(std::uint64_t payload_limit) {
  if (payload_limit == 0) return fail(ErrorCode::InvalidData, "framed payload limit must be non-zero");
  return {};
}

Result<std::string> framed_parent(std::string_view path) {
  std::string parent;
  if (!parent_of(path, &parent)) return fail(ErrorCode::InvalidData, "framed file has no parent directory");
  QV_CHECK(create_dir_all(parent));
  return parent;
}

Error corrupt(const char* message) { return Error(ErrorCode::CorruptStorage, message); }

// Damage found by a scan names the frame it starts at, so that whoever reads
// the error can find it in the file (and cut the log there by hand).
Error at_offset(const Error& e, std::uint64_t offset) {
  return Error(e.code(), fmt::format("{} at byte offset {}", e.message(), offset));
}

// Header checks shared by the scan and `decode_header`, in their order; the
// result is the payload length.
Result<std::uint64_t> check_header(const std::uint8_t* h, const Magic& magic, std::uint64_t payload_limit) {
  if (std::memcmp(h, magic.data(), magic.size()) != 0) return std::unexpected(corrupt("framed file magic mismatch"));
  if (load_le16(h + 8) != kFramedVersion) return std::unexpected(corrupt("unsupported framed file version"));
  if (load_le16(h + 10) != 0 || load_le32(h + 28) != 0) {
    return std::unexpected(corrupt("framed header reserved bytes are non-zero"));
  }
  if (crc32_ieee({h, 24}) != load_le32(h + 24)) return std::unexpected(corrupt("framed header checksum mismatch"));
  std::uint64_t len = load_le64(h + 12);
  if (len > payload_limit) return std::unexpected(corrupt("framed payload length exceeds configured limit"));
  return len;
}

}  // namespace

void encode_header(const Magic& magic, std::span<const std::uint8_t> payload,
                   std::uint8_t out[kFramedHeaderBytes]) noexcept {
  std::memcpy(out, magic.data(), magic.size());
  store_le16(out + 8, kFramedVersion);
  store_le16(out + 10, 0);
  store_le64(out + 12, payload.size());
  store_le32(out + 20, crc32_ieee(payload));
  store_le32(out + 24, crc32_ieee({out, 24}));
  store_le32(out + 28, 0);
}

Result<std::uint64_t> decode_header(std::span<const std::uint8_t, kFramedHeaderBytes> header,
                                    std::uint64_t payload_limit) {
  return check_header(header.data(), kSegmentMagic, payload_limit);
}

Result<ScanResult> recover_partial_tail(int fd, std::uint64_t offset, std::uint64_t size, bool recover,
                                        std::vector<RecordLocation> records) {
  if (!recover) return fail(ErrorCode::CorruptStorage, "framed file has a truncated tail at byte offset {}", offset);
  QV_CHECK(truncate_fd(fd, offset));
  QV_CHECK(full_fsync(fd));
  return ScanResult{std::move(records), size - offset};
}

namespace {

constexpr std::uint64_t kScanWindowBytes = 4 << 20;

// Whether every byte from `from` to `size` is zero. A file system that grew
// the file's length before the data reached the disk leaves such a tail
// after a power loss: nothing of it was ever a complete record.
Result<bool> zero_through_end(int fd, std::uint64_t from, std::uint64_t size) {
  QV_CHECK(seek(fd, from));
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(size - from, 1 << 16)));
  for (std::uint64_t p = from; p < size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - p, chunk.size()));
    QV_CHECK(read_exact(fd, chunk.data(), want));
    if (std::any_of(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(want),
                    [](std::uint8_t b) { return b != 0; })) {
      return false;
    }
    p += want;
  }
  return true;
}

struct PendingRecord {
  std::uint64_t offset;
  std::uint64_t length;
  std::uint32_t crc;
};

// The position of the first record whose payload CRC differs, or size();
// payloads are checked in parallel when there are enough bytes to share.
std::size_t first_crc_mismatch(const std::vector<PendingRecord>& batch, const std::uint8_t* base,
                               std::uint64_t base_offset) {
  auto ok = [&](const PendingRecord& r) {
    return crc32_ieee({base + (r.offset + kFramedHeaderBytes - base_offset), static_cast<std::size_t>(r.length)}) ==
           r.crc;
  };
  std::uint64_t bytes = 0;
  for (const auto& r : batch) bytes += r.length;
  if (bytes < (512 << 10) || batch.size() < 8) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!ok(batch[i])) return i;
    }
    return batch.size();
  }
  std::atomic<std::size_t> first_bad{batch.size()};
  types::parallel_for(
      tbb::blocked_range<std::size_t>(0, batch.size(), 16), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i < r.end() && i < first_bad.load(std::memory_order_relaxed); ++i) {
          if (ok(batch[i])) continue;
          std::size_t seen = first_bad.load();
          while (i < seen && !first_bad.compare_exchange_weak(seen, i)) {}
          return;
        }
      });
  return first_bad.load();
}

}  // namespace

Result<ScanResult> scan_and_recover(int fd, const Magic& magic, std::uint64_t payload_limit, bool recover,
                                    const RecordVisitor& visit) {
  const std::uint64_t size = QV_TRY(file_size(fd));
  ScanResult result;
  if (size == 0) return result;
  QV_CHECK(seek(fd, 0));

  // Reads sequentially through a window of a few MiB; the records wholly
  // inside it are checked as one batch (their CRCs in parallel), then
  // visited in file order. A record larger than the window grows it.
  // `win_pos` is the file offset of buf[0].
  std::vector<std::uint8_t> buf;
  std::uint64_t win_pos = 0;
  std::size_t win_len = 0;
  std::uint64_t read_pos = 0;  // file offset the descriptor stands at
  auto ensure = [&](std::uint64_t from, std::uint64_t n) -> Result<void> {
    if (from >= win_pos && from + n <= win_pos + win_len) return {};
    std::size_t keep = 0;
    if (from >= win_pos && from < win_pos + win_len) {
      keep = static_cast<std::size_t>(win_pos + win_len - from);
      std::memmove(buf.data(), buf.data() + (from - win_pos), keep);
    } else if (from != read_pos) {
      QV_CHECK(seek(fd, from));
      read_pos = from;
    }
    win_pos = from;
    win_len = keep;
    if (buf.size() < n) buf.resize(static_cast<std::size_t>(n));
    std::size_t got = QV_TRY(read_some(fd, buf.data() + keep, static_cast<std::size_t>(n) - keep));
    read_pos += got;
    win_len = keep + got;
    if (win_len < n) return fail(ErrorCode::Io, "failed to fill whole buffer");
    return {};
  };

  std::vector<PendingRecord> batch;
  std::uint64_t p = 0;
  std::uint64_t need = 0;
  for (;;) {
    if (size - p < kFramedHeaderBytes) {
      return recover_partial_tail(fd, p, size, recover, std::move(result.records));
    }
    QV_CHECK(ensure(p, std::max(need, std::min(size - p, kScanWindowBytes))));
    need = 0;
    batch.clear();
    std::optional<Error> damage;
    bool torn = false;
    std::uint64_t q = p;
    const std::uint64_t win_end = win_pos + win_len;
    for (;;) {
      if (size - q < kFramedHeaderBytes) {
        torn = true;
        break;
      }
      if (q + kFramedHeaderBytes > win_end) break;
      const std::uint8_t* h = buf.data() + (q - win_pos);
      auto len = check_header(h, magic, payload_limit);
      if (!len) {
        damage = at_offset(len.error(), q);
        break;
      }
      if (*len > std::numeric_limits<std::uint64_t>::max() - kFramedHeaderBytes - q) {
        damage = at_offset(corrupt("framed record offset overflow"), q);
        break;
      }
      const std::uint64_t end = q + kFramedHeaderBytes + *len;
      if (end > size) {
        torn = true;
        break;
      }
      if (end > win_end) {
        need = end - q;
        break;
      }
      batch.push_back(PendingRecord{q, *len, load_le32(h + 20)});
      q = end;
      if (q == size) break;
    }
    const std::size_t bad = first_crc_mismatch(batch, buf.data(), win_pos);
    if (result.records.empty()) result.records.reserve(batch.size());
    for (std::size_t i = 0; i < bad; ++i) {
      result.records.push_back(RecordLocation{batch[i].offset, batch[i].length});
      if (visit) {
        visit(batch[i].offset, {buf.data() + (batch[i].offset + kFramedHeaderBytes - win_pos),
                                static_cast<std::size_t>(batch[i].length)});
      }
    }
    if (bad < batch.size()) {
      return fail(ErrorCode::CorruptStorage, "framed payload checksum mismatch at byte offset {}", batch[bad].offset);
    }
    if (damage) {
      // Zeros from a bad header to the end are a torn tail; anything else
      // there is damage and is never cut.
      if (QV_TRY(zero_through_end(fd, q, size)))
        return recover_partial_tail(fd, q, size, recover, std::move(result.records));
      return std::unexpected(std::move(*damage));
    }
    if (torn) return recover_partial_tail(fd, q, size, recover, std::move(result.records));
    if (q == size) return result;
    p = q;
  }
}

// ---------------------------------------------------------------------------

Result<FramedFile> FramedFile::create_staged(std::string_view path, std::uint64_t payload_limit) {
  QV_CHECK(check_limit(payload_limit));
  QV_TRY(c_path(path));
  QV_TRY(framed_parent(path));
  Fd fd(QV_TRY(open_path(path, O_RDWR | O_CREAT | O_EXCL, 0666)));
  return FramedFile(std::string(path), std::move(fd), kSegmentMagic, payload_limit);
}

Result<FramedFile> FramedFile::open(std::string_view path, const Magic& magic, std::uint64_t payload_limit,
                                    const RecordVisitor& visit) {
  QV_CHECK(check_limit(payload_limit));
  std::string p = QV_TRY(c_path(path));
  QV_TRY(framed_parent(path));
  FileStat st;
  bool existed = io().stat(p.c_str(), &st) == 0;
  Fd fd(QV_TRY(open_path(p, O_RDWR | O_CREAT, 0666)));
  if (!existed) {
    QV_CHECK(full_fsync(fd.get()));
    QV_CHECK(sync_parent(p));
  }
  auto scan = scan_and_recover(fd.get(), magic, payload_limit, true, visit);
  if (!scan) {
    // The file's name, so that a damaged log among several files is found.
    const Error& e = scan.error();
    Error named(e.code(), fmt::format("{} in {}", e.message(), p));
    if (e.retryable()) named = std::move(named).with_retryable();
    return fail(std::move(named));
  }
  return adopt(std::move(p), std::move(fd), magic, payload_limit, std::move(*scan));
}

FramedFile FramedFile::adopt(std::string path, Fd file, const Magic& magic, std::uint64_t payload_limit,
                             ScanResult scan) {
  FramedFile f(std::move(path), std::move(file), magic, payload_limit);
  f.scanned_records_ = scan.records.size();
  f.truncated_bytes_ = scan.truncated_bytes;
  f.records_ = std::move(scan.records);
  return f;
}

Result<void> FramedFile::check_usable() const {
  if (poisoned_) {
    return fail(ErrorCode::Io, "framed file refuses writes after a {}; reopen it", poisoned_->message());
  }
  return {};
}

void FramedFile::poison(const char* step, const Error& cause) {
  if (!poisoned_) poisoned_ = Error(ErrorCode::Io, fmt::format("failed {}: {}", step, cause.message()));
}

Result<void> FramedFile::sync_or_poison() {
  auto r = full_fsync(file_.get());
  if (!r) poison("sync", r.error());
  return r;
}

Result<void> FramedFile::sync() {
  QV_CHECK(check_usable());
  return sync_or_poison();
}

Result<void> FramedFile::rollback_partial_append(std::uint64_t offset) {
  auto truncated = truncate_fd(file_.get(), offset);
  if (!truncated) {
    // The file now holds an unknown tail; another append behind it would turn
    // a torn tail into corruption in the middle.
    poison("rollback", truncated.error());
    return truncated;
  }
  QV_CHECK(sync_or_poison());
  auto pos = seek(file_.get(), offset);
  if (!pos) {
    poison("rollback", pos.error());
    return std::unexpected(pos.error());
  }
  return {};
}

Error FramedFile::roll_back_after(std::uint64_t offset, Error cause) {
  auto r = rollback_partial_append(offset);
  if (!r) return std::move(r).error();
  return cause;
}

Result<std::uint64_t> FramedFile::append(std::span<const std::uint8_t> payload, bool durable) {
  QV_CHECK(check_usable());
  if (payload.size() > payload_limit_) return fail(ErrorCode::InvalidData, "framed payload exceeds configured limit");
  std::uint64_t p = QV_TRY(seek_end(file_.get()));
  std::uint8_t header[kFramedHeaderBytes];
  encode_header(magic_, payload, header);
  auto w = write_all(file_.get(), header, sizeof header);
  if (w) w = write_all(file_.get(), payload);
  if (!w) return std::unexpected(roll_back_after(p, std::move(w).error()));
  if (durable) {
    auto s = sync_or_poison();
    if (!s) return std::unexpected(roll_back_after(p, std::move(s).error()));
  }
  records_.push_back(RecordLocation{p, payload.size()});
  return p;
}

Result<void> FramedFile::flush_buffer() {
  if (buffer_.empty()) return {};
  auto r = write_all(file_.get(), buffer_);
  buffer_.clear();
  return r;
}

Result<void> FramedFile::buffered_write(const std::uint8_t* data, std::size_t n, std::size_t capacity) {
  if (buffer_.size() + n > capacity) QV_CHECK(flush_buffer());
  if (n >= capacity) return write_all(file_.get(), data, n);
  buffer_.insert(buffer_.end(), data, data + n);
  return {};
}

Result<std::vector<std::uint64_t>> FramedFile::append_batch(std::span<const std::span<const std::uint8_t>> payloads,
                                                            bool durable) {
  QV_CHECK(check_usable());
  if (payloads.empty()) return fail(ErrorCode::InvalidData, "framed append batch is empty");
  std::uint64_t total = 0;
  for (const auto& payload : payloads) {
    if (payload.size() > payload_limit_) {
      return fail(ErrorCode::InvalidData, "framed payload exceeds configured limit");
    }
  }
  for (const auto& payload : payloads) {
    std::uint64_t framed = static_cast<std::uint64_t>(payload.size()) + kFramedHeaderBytes;
    if (framed < kFramedHeaderBytes || __builtin_add_overflow(total, framed, &total)) {
      return fail(ErrorCode::ResultBudgetExceeded, "framed batch size overflow");
    }
  }
  std::uint64_t p = QV_TRY(seek_end(file_.get()));
  const std::size_t capacity =
      static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(total, 32), kBatchBufferBytes));
  buffer_.clear();
  if (buffer_.capacity() < capacity) buffer_.reserve(capacity);

  std::vector<std::uint64_t> offsets;
  offsets.reserve(payloads.size());
  auto written = [&]() -> Result<void> {
    std::uint64_t offset = p;
    for (const auto& payload : payloads) {
      offsets.push_back(offset);
      std::uint8_t header[kFramedHeaderBytes];
      encode_header(magic_, payload, header);
      QV_CHECK(buffered_write(header, sizeof header, capacity));
      QV_CHECK(buffered_write(payload.data(), payload.size(), capacity));
      if (__builtin_add_overflow(offset, kFramedHeaderBytes + static_cast<std::uint64_t>(payload.size()), &offset)) {
        return fail(ErrorCode::Internal, "framed batch offset overflow");
      }
    }
    QV_CHECK(flush_buffer());
    if (durable) QV_CHECK(sync_or_poison());
    return {};
  }();
  if (!written) {
    buffer_.clear();
    return std::unexpected(roll_back_after(p, std::move(written).error()));
  }
  for (std::size_t i = 0; i < payloads.size(); ++i) records_.push_back(RecordLocation{offsets[i], payloads[i].size()});
  return offsets;
}

std::uint64_t FramedFile::update_content_hash(const Magic& magic, std::span<const std::uint8_t> payload,
                                              types::Blake3& hasher) noexcept {
  std::uint8_t header[kFramedHeaderBytes];
  encode_header(magic, payload, header);
  hasher.update(header, sizeof header);
  hasher.update(payload.data(), payload.size());
  return static_cast<std::uint64_t>(payload.size()) + kFramedHeaderBytes;
}

Result<std::pair<std::vector<std::uint8_t>, std::uint64_t>> FramedFile::read_record_at(std::string_view path,
                                                                                       std::uint64_t payload_limit,
                                                                                       std::uint64_t offset,
                                                                                       std::uint64_t length) {
  Fd fd(QV_TRY(open_path(path, O_RDONLY)));
  std::uint64_t size = QV_TRY(file_size(fd.get()));
  std::uint64_t end;
  if (length < kFramedHeaderBytes || __builtin_add_overflow(offset, length, &end) || end > size) {
    return fail(ErrorCode::CorruptStorage, "framed record extent exceeds the immutable file");
  }
  QV_CHECK(seek(fd.get(), offset));
  std::array<std::uint8_t, kFramedHeaderBytes> header;
  QV_CHECK(read_exact(fd.get(), header.data(), header.size()));
  std::uint64_t len = QV_TRY(decode_header(header, payload_limit));
  if (len > std::numeric_limits<std::uint64_t>::max() - kFramedHeaderBytes || len + kFramedHeaderBytes != length) {
    return fail(ErrorCode::CorruptStorage, "framed record length differs from its canonical extent");
  }
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(len));
  QV_CHECK(read_exact(fd.get(), payload.data(), payload.size()));
  if (crc32_ieee(payload) != load_le32(header.data() + 20)) {
    return fail(ErrorCode::CorruptStorage, "framed payload checksum mismatch");
  }
  return std::pair{std::move(payload), offset};
}

}  // namespace qv::storage
