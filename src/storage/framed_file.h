#pragma once
// Framed record files: the container of the write-ahead log and of segment
// files. Byte layout: docs/formats/framed-file.md.
//
// A file is a plain run of records, each a 32-byte header (magic, version 1,
// payload length, CRC-32 of the payload, CRC-32 of the header) and its
// payload. Guarantees: a record is wholly present with matching checksums or
// absent; a failed append leaves the file exactly as long as before; a scan
// after a crash finds every complete record and may cut only an incomplete
// last one; a writer can hash the whole file while appending.
//
// Appends do not sync unless asked. The write engine appends a group without
// syncing and then calls `sync()` once. A failed sync (or a failed rollback)
// is never trusted again: the kernel may already have dropped the dirty pages
// it could not write, so the handle refuses every later write until the file
// is reopened and scanned.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/blake3_hash.h"
#include "storage/io.h"
#include "types/error.h"

namespace qv::storage {

using Magic = std::array<std::uint8_t, 8>;

inline constexpr Magic kWalMagic = {'Q', 'V', 'W', 'A', 'L', '0', '0', '1'};
inline constexpr Magic kSegmentMagic = {'Q', 'V', 'S', 'E', 'G', '0', '0', '1'};
inline constexpr std::size_t kFramedHeaderBytes = 32;
inline constexpr std::uint16_t kFramedVersion = 1;
inline constexpr std::size_t kBatchBufferBytes = 1 << 20;

// CRC-32 of IEEE 802.3 (zlib's).
std::uint32_t crc32_ieee(std::span<const std::uint8_t> bytes) noexcept;

// The header an append of `payload` under `magic` writes.
void encode_header(const Magic& magic, std::span<const std::uint8_t> payload,
                   std::uint8_t out[kFramedHeaderBytes]) noexcept;

struct RecordLocation {
  std::uint64_t offset = 0;  // of the header
  std::uint64_t length = 0;  // of the payload
  friend bool operator==(const RecordLocation&, const RecordLocation&) = default;
};

struct ScanResult {
  std::vector<RecordLocation> records;
  std::uint64_t truncated_bytes = 0;
};

// Called for each complete, checked record during a scan; the payload view is
// valid only during the call.
using RecordVisitor = std::function<void(std::uint64_t offset, std::span<const std::uint8_t> payload)>;

// Checks a segment record header ("QVSEG001") and returns its payload length.
Result<std::uint64_t> decode_header(std::span<const std::uint8_t, kFramedHeaderBytes> header,
                                    std::uint64_t payload_limit);

// Walks and checks every record of an open file. A torn tail (fewer than 32
// bytes after the last record, a valid header whose payload runs past the
// end, or nothing but zero bytes after the last record) is cut and synced
// when `recover`, else "framed file has a truncated tail". Damage anywhere
// else is never cut. Either error ends in "at byte offset N", N being where
// the record in question starts.
Result<ScanResult> scan_and_recover(int fd, const Magic& magic, std::uint64_t payload_limit, bool recover,
                                    const RecordVisitor& visit = {});
// The tail step of the scan at `offset` of a file of `size` bytes.
Result<ScanResult> recover_partial_tail(int fd, std::uint64_t offset, std::uint64_t size, bool recover,
                                        std::vector<RecordLocation> records);

class FramedFile {
 public:
  FramedFile(FramedFile&&) noexcept = default;
  FramedFile& operator=(FramedFile&&) noexcept = default;

  // A new, empty segment file ("QVSEG001"); fails when the path exists.
  static Result<FramedFile> create_staged(std::string_view path, std::uint64_t payload_limit);
  // Opens (creating it, durably, when missing) and scans in recovery mode; a
  // failed scan's error ends in " in <path>".
  static Result<FramedFile> open(std::string_view path, const Magic& magic, std::uint64_t payload_limit,
                                 const RecordVisitor& visit = {});
  // Takes over an already written and scanned file (a rewrite's result).
  static FramedFile adopt(std::string path, Fd file, const Magic& magic, std::uint64_t payload_limit, ScanResult scan);

  // Appends one record; returns its header offset.
  Result<std::uint64_t> append(std::span<const std::uint8_t> payload, bool durable);
  // Appends consecutive records all or nothing; returns their header offsets.
  Result<std::vector<std::uint64_t>> append_batch(std::span<const std::span<const std::uint8_t>> payloads,
                                                  bool durable);
  // Feeds the header and payload an append would write into `hasher`; returns
  // the framed length (payload + 32).
  static std::uint64_t update_content_hash(const Magic& magic, std::span<const std::uint8_t> payload,
                                           types::Blake3& hasher) noexcept;
  // Cuts the file back to `offset`, syncs it and positions there.
  Result<void> rollback_partial_append(std::uint64_t offset);
  // Fully syncs the file: the group commit of appends made without `durable`.
  Result<void> sync();

  // Reads one record of a closed, immutable segment file; `length` is the
  // framed length. Returns the payload and the offset.
  static Result<std::pair<std::vector<std::uint8_t>, std::uint64_t>> read_record_at(std::string_view path,
                                                                                    std::uint64_t payload_limit,
                                                                                    std::uint64_t offset,
                                                                                    std::uint64_t length);

  const std::string& path() const noexcept { return path_; }
  const std::vector<RecordLocation>& records() const noexcept { return records_; }
  const Magic& magic() const noexcept { return magic_; }
  std::uint64_t payload_limit() const noexcept { return payload_limit_; }
  std::uint64_t scanned_records() const noexcept { return scanned_records_; }
  std::uint64_t truncated_bytes() const noexcept { return truncated_bytes_; }
  int fd() const noexcept { return file_.get(); }
  // Set after a failed sync or rollback ("failed sync: <cause>"); every later
  // write is refused.
  const std::optional<types::Error>& poisoned() const noexcept { return poisoned_; }

 private:
  FramedFile(std::string path, Fd file, const Magic& magic, std::uint64_t payload_limit)
      : path_(std::move(path)), file_(std::move(file)), magic_(magic), payload_limit_(payload_limit) {}

  Result<void> check_usable() const;
  void poison(const char* step, const types::Error& cause);
  // Rolls back to `offset` and returns `cause`, or the rollback's own failure.
  types::Error roll_back_after(std::uint64_t offset, types::Error cause);
  Result<void> sync_or_poison();
  Result<void> flush_buffer();
  Result<void> buffered_write(const std::uint8_t* data, std::size_t n, std::size_t capacity);

  std::string path_;
  Fd file_;
  Magic magic_{};
  std::uint64_t payload_limit_ = 1;
  std::vector<RecordLocation> records_;
  std::uint64_t scanned_records_ = 0;
  std::uint64_t truncated_bytes_ = 0;
  std::optional<types::Error> poisoned_;
  std::vector<std::uint8_t> buffer_;  // reused by append_batch
};

}  // namespace qv::storage
