#pragma once
// The content-addressed segment store: a directory of immutable segment files
// (framed files, "QVSEG001", of segment records), each named by the BLAKE3
// hash of its whole content: "<64 lowercase hex digits>.segment". Byte
// layouts: docs/formats/segments.md.
//
// A file becomes visible only by an atomic rename or hard link to its content
// address and is never changed afterwards. Import, pin, link and the broker's
// publication serialise on the file registry lock; pinning takes the pin
// registry lock inside it, dropping a pin takes the pin registry lock alone.
// Reads take no lock: they read only published files.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/framed_file.h"
#include "types/cbor.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::storage {

using types::ProjectId;

enum class SegmentFamily : std::uint8_t {
  Nodes = 0,
  Edges = 1,
  NodeTemporal = 2,
  EdgeTemporal = 3,
  Embeddings = 4,
  BrokerPayload = 5,
  BrokerReferences = 6,
  BrokerCoordination = 7,
  Security = 8,
  Catalog = 9,
};
inline constexpr std::size_t kSegmentFamilyCount = 10;

std::string_view segment_family_name(SegmentFamily family) noexcept;
// Families 8 and 9 are store-wide; every other one belongs to a project.
constexpr bool family_project_scoped(SegmentFamily family) noexcept {
  return static_cast<std::uint8_t>(family) < static_cast<std::uint8_t>(SegmentFamily::Security);
}

using ContentHash = std::array<std::uint8_t, 32>;

// "<64 lowercase hex digits of the hash>.segment"
std::string segment_file_name(const ContentHash& hash);

struct SegmentDescriptor {
  SegmentFamily family = SegmentFamily::Nodes;
  std::optional<ProjectId> project_id;
  std::string file_name;
  std::uint64_t bytes = 0;
  ContentHash checksum{};

  // Family number, project (absent first), file name, size, checksum.
  friend auto operator<=>(const SegmentDescriptor&, const SegmentDescriptor&) = default;
};

// CBOR: a map of "family" (variant name), "project_id" (16-byte string or
// null), "file_name", "bytes", "checksum" (array of 32 integers). Readers take
// keys as text or bytes and skip unknown ones.
types::Result<void> serialize(types::cbor::Encoder& enc, const SegmentDescriptor& d);
types::cbor::DecodeResult<SegmentDescriptor> read_segment_descriptor(types::cbor::Decoder& d);
types::cbor::DecodeResult<SegmentDescriptor> segment_descriptor_from_item(const types::cbor::Item& item);

struct SegmentRecordLocation {
  std::uint64_t offset = 0;  // of the record's header
  std::uint64_t bytes = 0;   // framed length: 32 + payload
  friend auto operator<=>(const SegmentRecordLocation&, const SegmentRecordLocation&) = default;
};

// CBOR: a map {"offset", "bytes"} of unsigned integers.
types::Result<void> serialize(types::cbor::Encoder& enc, const SegmentRecordLocation& l);
types::cbor::DecodeResult<SegmentRecordLocation> read_segment_record_location(types::cbor::Decoder& d);
types::cbor::DecodeResult<SegmentRecordLocation> segment_record_location_from_item(const types::cbor::Item& item);

// The payload of each framed record of a segment file, in the compact
// encoding: kind as a 16-bit varint, then the length-prefixed payload.
struct SegmentRecord {
  std::uint16_t kind = 0;
  std::vector<std::uint8_t> payload;

  std::vector<std::uint8_t> encode() const;
  // Bytes after the record are ignored; failures are CorruptStorage.
  static types::Result<SegmentRecord> decode(std::span<const std::uint8_t> bytes);
  friend bool operator==(const SegmentRecord&, const SegmentRecord&) = default;
};

// The size the file system reports and the BLAKE3 hash of the content.
types::Result<std::pair<std::uint64_t, ContentHash>> hash_file(std::string_view path);

// A lock that remembers when a holder left it by an exception: later takers
// are refused instead of trusting half-done work.
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), exceptions_(o.exceptions_) {}
    Guard(const Guard&) = delete;
    ~Guard();

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex* m) noexcept;
    PoisonableMutex* m_;
    int exceptions_;
  };
  // Refused with Internal `poisoned_message` when poisoned.
  types::Result<Guard> lock(const char* poisoned_message);
  bool poisoned() const noexcept { return poisoned_; }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
};

struct SegmentRuntime {
  PoisonableMutex file_registry;
  PoisonableMutex pin_registry;
  std::map<std::string, std::uint64_t> pins;  // under pin_registry
};

class SegmentPin;

// Where imported bytes come from: fills up to buf.size() bytes and returns
// how many (0 only at the end).
using SegmentSource = std::function<types::Result<std::size_t>(std::span<std::uint8_t> buf)>;

class SegmentStore {
 public:
  // Creates the directory, deletes leftover temporary files.
  static types::Result<SegmentStore> open(std::string_view dir, std::uint64_t payload_limit);

  types::Result<std::string> path_for(const SegmentDescriptor& d) const;
  types::Result<SegmentRecord> read_record_at(const SegmentDescriptor& d, const SegmentRecordLocation& at) const;
  // The file exists and matches the descriptor entirely (size and hash).
  types::Result<void> validate(const SegmentDescriptor& d) const;
  types::Result<SegmentPin> pin(const SegmentDescriptor& d) const;
  // Makes the store hold a valid file for `d` from the next `d.bytes` bytes
  // of `source`, which on success has advanced by exactly that many.
  types::Result<void> import_raw_from(const SegmentDescriptor& d, const SegmentSource& source) const;
  types::Result<void> import_raw_from(const SegmentDescriptor& d, int source_fd) const;
  // The file registry lock, for publishing a staged segment file under it.
  types::Result<PoisonableMutex::Guard> lock_file_registry() const;

  const std::string& dir() const noexcept { return dir_; }
  std::uint64_t payload_limit() const noexcept { return payload_limit_; }
  // The current pin count of a file name (0 when not pinned).
  std::uint64_t pin_count(const std::string& file_name) const;

 private:
  friend class SegmentPin;
  SegmentStore(std::string dir, std::uint64_t payload_limit)
      : dir_(std::move(dir)), runtime_(std::make_shared<SegmentRuntime>()), payload_limit_(payload_limit) {}

  std::string dir_;
  std::shared_ptr<SegmentRuntime> runtime_;
  std::uint64_t payload_limit_ = 0;
};

// Keeps one segment file pinned while a snapshot links it.
class SegmentPin {
 public:
  SegmentPin(SegmentPin&& o) noexcept : store_(o.store_), descriptor_(o.descriptor_), active_(o.active_) {
    o.active_ = false;
  }
  SegmentPin(const SegmentPin&) = delete;
  SegmentPin& operator=(const SegmentPin&) = delete;
  SegmentPin& operator=(SegmentPin&&) = delete;
  ~SegmentPin();

  // Hard-links the pinned file at `target` after a full sync of the file,
  // then syncs the target's directory.
  types::Result<void> link_raw_to(std::string_view target) const;
  const SegmentDescriptor& descriptor() const noexcept { return descriptor_; }

 private:
  friend class SegmentStore;
  SegmentPin(SegmentStore store, SegmentDescriptor descriptor)
      : store_(std::move(store)), descriptor_(std::move(descriptor)) {}
  SegmentStore store_;
  SegmentDescriptor descriptor_;
  bool active_ = true;
};

}  // namespace qv::storage
