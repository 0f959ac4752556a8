#include "storage/segment_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "storage/compact.h"
#include "storage/durable_file.h"
#include "types/entropy.h"
#include "storage/io.h"
#include "types/value_serialization.h"

namespace qv::storage {

namespace cbor = types::cbor;
using cbor::DecodeResult;
using types::ErrorCode;
using types::fail;
using types::Result;

namespace {

constexpr std::string_view kFamilyNames[] = {
    "Nodes",      "Edges",         "NodeTemporal",     "EdgeTemporal",
    "Embeddings", "BrokerPayload", "BrokerReferences", "BrokerCoordination",
    "Security",   "Catalog",
};
constexpr std::string_view kDescriptorFields[] = {"family", "project_id", "file_name", "bytes", "checksum"};
constexpr std::string_view kLocationFields[] = {"offset", "bytes"};
constexpr std::size_t kCopyChunk = 1 << 20;
constexpr std::size_t kHashBlock = 16384;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 72 bytes: 64 hexadecimal digits of either case, then ".segment".
Result<void> check_name_syntax(std::string_view name) {
  bool ok = name.size() == 72 && name.ends_with(".segment");
  for (std::size_t i = 0; ok && i < 64; ++i) ok = is_hex(name[i]);
  if (!ok) return fail(ErrorCode::CorruptStorage, "invalid segment file name");
  return {};
}

bool name_matches_checksum(const SegmentDescriptor& d) { return d.file_name == segment_file_name(d.checksum); }
bool scope_matches_family(const SegmentDescriptor& d) {
  return d.project_id.has_value() == family_project_scoped(d.family);
}

Result<std::uint64_t> size_of(const std::string& path) {
  FileStat st;
  if (io().stat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  return st.size;
}

DecodeResult<ContentHash> read_hash(std::vector<std::uint8_t> bytes) {
  if (bytes.size() != 32) return cbor::fail_decode(cbor::invalid_length(bytes.size(), "an array of length 32"));
  ContentHash h;
  std::copy(bytes.begin(), bytes.end(), h.begin());
  return h;
}

}  // namespace

std::string_view segment_family_name(SegmentFamily family) noexcept {
  return kFamilyNames[static_cast<std::size_t>(family)];
}

std::string segment_file_name(const ContentHash& hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(72);
  for (std::uint8_t b : hash) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  out.append(".segment");
  return out;
}

// ---------------------------------------------------------------------------
// Stored forms

Result<void> serialize(cbor::Encoder& enc, const SegmentDescriptor& d) {
  QV_CHECK(enc.write_map_head(5));
  QV_CHECK(enc.write_field("family", segment_family_name(d.family)));
  QV_CHECK(enc.write_text("project_id"));
  if (d.project_id) {
    QV_CHECK(enc.write_bytes(d.project_id->uuid.bytes()));
  } else {
    QV_CHECK(enc.write_null());
  }
  QV_CHECK(enc.write_field("file_name", std::string_view(d.file_name)));
  QV_CHECK(enc.write_field("bytes", d.bytes));
  QV_CHECK(enc.write_text("checksum"));
  return enc.write_byte_array(d.checksum);
}

DecodeResult<SegmentDescriptor> read_segment_descriptor(cbor::Decoder& d) {
  SegmentDescriptor out;
  auto seen = QV_TRY(cbor::read_fields(d, kDescriptorFields, [&](std::size_t f) -> DecodeResult<void> {
    switch (f) {
      case 0:
        out.family =
            static_cast<SegmentFamily>(QV_TRY(cbor::variant_index(QV_TRY(d.read_str_or_bytes()), kFamilyNames)));
        break;
      case 1: {
        cbor::Header h = QV_TRY(d.pull_untagged());
        d.push_back(h);
        if (h.kind == cbor::Header::Kind::Simple && (h.arg == cbor::kNull || h.arg == cbor::kUndefined)) {
          QV_CHECK(d.read_null());
          out.project_id.reset();
        } else {
          out.project_id = QV_TRY(types::read_project_id(d));
        }
        break;
      }
      case 2: out.file_name = std::string(QV_TRY(d.read_text())); break;
      case 3: out.bytes = QV_TRY(d.read_u64()); break;
      default: out.checksum = QV_TRY(read_hash(QV_TRY(cbor::read_byte_array(d)))); break;
    }
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kDescriptorFields, 0b11111));
  return out;
}

DecodeResult<SegmentDescriptor> segment_descriptor_from_item(const cbor::Item& item) {
  SegmentDescriptor out;
  auto seen = QV_TRY(cbor::item_fields(item, kDescriptorFields, "struct SegmentDescriptor",
                                       [&](std::size_t f, const cbor::Item& v) -> DecodeResult<void> {
                                         switch (f) {
                                           case 0:
                                             out.family = static_cast<SegmentFamily>(QV_TRY(cbor::variant_index(
                                                 QV_TRY(cbor::item_str_or_bytes(v)), kFamilyNames)));
                                             break;
                                           case 1:
                                             if (v.is(cbor::Item::Kind::Null) || v.is(cbor::Item::Kind::Undefined)) {
                                               out.project_id.reset();
                                             } else {
                                               out.project_id = QV_TRY(types::project_id_from_item(v));
                                             }
                                             break;
                                           case 2: out.file_name = std::string(QV_TRY(cbor::item_text(v))); break;
                                           case 3: out.bytes = QV_TRY(cbor::item_u64(v)); break;
                                           default:
                                             out.checksum = QV_TRY(read_hash(QV_TRY(cbor::item_byte_array(v))));
                                             break;
                                         }
                                         return {};
                                       }));
  QV_CHECK(cbor::require_fields(seen, kDescriptorFields, 0b11111));
  return out;
}

Result<void> serialize(cbor::Encoder& enc, const SegmentRecordLocation& l) {
  QV_CHECK(enc.write_map_head(2));
  QV_CHECK(enc.write_field("offset", l.offset));
  return enc.write_field("bytes", l.bytes);
}

DecodeResult<SegmentRecordLocation> read_segment_record_location(cbor::Decoder& d) {
  SegmentRecordLocation out;
  auto seen = QV_TRY(cbor::read_fields(d, kLocationFields, [&](std::size_t f) -> DecodeResult<void> {
    (f == 0 ? out.offset : out.bytes) = QV_TRY(d.read_u64());
    return {};
  }));
  QV_CHECK(cbor::require_fields(seen, kLocationFields, 0b11));
  return out;
}

DecodeResult<SegmentRecordLocation> segment_record_location_from_item(const cbor::Item& item) {
  SegmentRecordLocation out;
  auto seen = QV_TRY(cbor::item_fields(item, kLocationFields, "struct SegmentRecordLocation",
                                       [&](std::size_t f, const cbor::Item& v) -> DecodeResult<void> {
                                         (f == 0 ? out.offset : out.bytes) = QV_TRY(cbor::item_u64(v));
                                         return {};
                                       }));
  QV_CHECK(cbor::require_fields(seen, kLocationFields, 0b11));
  return out;
}

std::vector<std::uint8_t> SegmentRecord::encode() const {
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() + 13);
  compact::put_uvarint(out, kind);
  compact::put_bytes(out, payload);
  return out;
}

Result<SegmentRecord> SegmentRecord::decode(std::span<const std::uint8_t> bytes) {
  compact::Reader r(bytes);
  SegmentRecord out;
  out.kind = static_cast<std::uint16_t>(QV_TRY(r.uvarint(16)));
  auto payload = QV_TRY(r.bytes());
  out.payload.assign(payload.begin(), payload.end());
  return out;
}

Result<std::pair<std::uint64_t, ContentHash>> hash_file(std::string_view path) {
  Fd fd(QV_TRY(open_path(path, O_RDONLY)));
  std::uint64_t size = QV_TRY(file_size(fd.get()));
  types::Blake3 h;
  std::uint8_t block[kHashBlock];
  for (;;) {
    std::size_t got = QV_TRY(read_some(fd.get(), block, sizeof block));
    if (got == 0) break;
    h.update(block, got);
    if (got < sizeof block) break;
  }
  ContentHash out;
  h.finalize(out);
  return std::pair{size, out};
}

// ---------------------------------------------------------------------------
// Locks

PoisonableMutex::Guard::Guard(PoisonableMutex* m) noexcept : m_(m), exceptions_(std::uncaught_exceptions()) {}

PoisonableMutex::Guard::~Guard() {
  if (!m_) return;
  // Leaving by an exception means the holder's work may be half done.
  if (std::uncaught_exceptions() > exceptions_) m_->poisoned_ = true;
  m_->mutex_.unlock();
}

Result<PoisonableMutex::Guard> PoisonableMutex::lock(const char* poisoned_message) {
  mutex_.lock();
  if (poisoned_) {
    mutex_.unlock();
    return fail(ErrorCode::Internal, poisoned_message);
  }
  return Guard(this);
}

constexpr const char* kFileRegistryPoisoned = "segment file registry is poisoned";
constexpr const char* kPinRegistryPoisoned = "segment pin registry is poisoned";

// ---------------------------------------------------------------------------
// Store

Result<SegmentStore> SegmentStore::open(std::string_view dir, std::uint64_t payload_limit) {
  QV_CHECK(create_dir_all(dir));
  std::size_t removed = QV_TRY(remove_stray_temporaries(dir));
  if (removed > 0) QV_CHECK(sync_directory_path(dir));
  return SegmentStore(std::string(dir), payload_limit);
}

Result<std::string> SegmentStore::path_for(const SegmentDescriptor& d) const {
  QV_CHECK(check_name_syntax(d.file_name));
  return join_path(dir_, d.file_name);
}

Result<PoisonableMutex::Guard> SegmentStore::lock_file_registry() const {
  return runtime_->file_registry.lock(kFileRegistryPoisoned);
}

Result<SegmentRecord> SegmentStore::read_record_at(const SegmentDescriptor& d, const SegmentRecordLocation& at) const {
  std::string path = QV_TRY(path_for(d));
  if (!name_matches_checksum(d) || !scope_matches_family(d) || QV_TRY(size_of(path)) != d.bytes) {
    return fail(ErrorCode::CorruptStorage, "indexed segment metadata differs from its descriptor");
  }
  auto [payload, offset] = QV_TRY(FramedFile::read_record_at(path, payload_limit_, at.offset, at.bytes));
  (void)offset;
  return SegmentRecord::decode(payload);
}

Result<void> SegmentStore::validate(const SegmentDescriptor& d) const {
  std::string path = QV_TRY(path_for(d));
  if (!name_matches_checksum(d)) {
    return fail(ErrorCode::CorruptStorage, "segment file name does not match its content address");
  }
  if (!scope_matches_family(d)) return fail(ErrorCode::CorruptStorage, "segment project scope does not match family");
  auto [size, hash] = QV_TRY(hash_file(path));
  if (size != d.bytes || hash != d.checksum) {
    return fail(ErrorCode::CorruptStorage, "checkpoint segment size or checksum mismatch");
  }
  return {};
}

Result<SegmentPin> SegmentStore::pin(const SegmentDescriptor& d) const {
  auto files = QV_TRY(runtime_->file_registry.lock(kFileRegistryPoisoned));
  auto pins = QV_TRY(runtime_->pin_registry.lock(kPinRegistryPoisoned));
  std::string path = QV_TRY(path_for(d));
  if (!name_matches_checksum(d) || !scope_matches_family(d) || QV_TRY(size_of(path)) != d.bytes) {
    return fail(ErrorCode::CorruptStorage, "segment pin metadata differs from its descriptor");
  }
  runtime_->pins[d.file_name] += 1;
  return SegmentPin(*this, d);
}

std::uint64_t SegmentStore::pin_count(const std::string& file_name) const {
  auto pins = runtime_->pin_registry.lock(kPinRegistryPoisoned);
  if (!pins) return 0;
  auto it = runtime_->pins.find(file_name);
  return it == runtime_->pins.end() ? 0 : it->second;
}

namespace {

// Reads exactly buf.size() bytes from the source.
Result<void> fill(const SegmentSource& source, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    std::size_t n = QV_TRY(source(buf.subspan(got)));
    if (n == 0) return fail(ErrorCode::Io, "failed to fill whole buffer");
    got += n;
  }
  return {};
}

}  // namespace

Result<void> SegmentStore::import_raw_from(const SegmentDescriptor& d, const SegmentSource& source) const {
  std::string path = QV_TRY(path_for(d));
  if (!name_matches_checksum(d) || !scope_matches_family(d)) {
    return fail(ErrorCode::CorruptStorage, "imported segment descriptor is invalid");
  }
  auto files = QV_TRY(runtime_->file_registry.lock(kFileRegistryPoisoned));
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(d.bytes, kCopyChunk)));
  FileStat st;
  if (io().stat(path.c_str(), &st) == 0) {
    if (validate(d)) {
      // Already here: only move the source past the segment's bytes.
      for (std::uint64_t left = d.bytes; left > 0;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyChunk));
        QV_CHECK(fill(source, {chunk.data(), n}));
        left -= n;
      }
      return {};
    }
    if (io().unlink(path.c_str()) != 0) return std::unexpected(os_error(errno));
    QV_CHECK(sync_directory_path(dir_));
  }

  types::Uuid id = QV_TRY(types::random_uuid_v4());
  std::string tmp = join_path(dir_, "." + id.to_string() + ".segment.tmp");
  Fd fd(QV_TRY(open_path(tmp, O_WRONLY | O_CREAT | O_EXCL, 0666)));
  auto copied = [&]() -> Result<void> {
    types::Blake3 h;
    for (std::uint64_t left = d.bytes; left > 0;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyChunk));
      QV_CHECK(fill(source, {chunk.data(), n}));
      QV_CHECK(write_all(fd.get(), chunk.data(), n));
      h.update(chunk.data(), n);
      left -= n;
    }
    ContentHash got;
    h.finalize(got);
    if (got != d.checksum) return fail(ErrorCode::CorruptStorage, "imported segment checksum mismatch");
    QV_CHECK(full_fsync(fd.get()));
    if (io().rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(os_error(errno));
    return {};
  }();
  fd.reset();
  if (!copied) {
    io().unlink(tmp.c_str());
    return copied;
  }
  return sync_parent(path);
}

Result<void> SegmentStore::import_raw_from(const SegmentDescriptor& d, int source_fd) const {
  return import_raw_from(
      d, [source_fd](std::span<std::uint8_t> buf) { return read_some(source_fd, buf.data(), buf.size()); });
}

// ---------------------------------------------------------------------------
// Pins

SegmentPin::~SegmentPin() {
  if (!active_) return;
  auto pins = store_.runtime_->pin_registry.lock(kPinRegistryPoisoned);
  if (!pins) return;
  auto& map = store_.runtime_->pins;
  auto it = map.find(descriptor_.file_name);
  if (it == map.end()) return;
  if (it->second <= 1) {
    map.erase(it);
  } else {
    it->second -= 1;
  }
}

Result<void> SegmentPin::link_raw_to(std::string_view target) const {
  auto files = QV_TRY(store_.runtime_->file_registry.lock(kFileRegistryPoisoned));
  std::string path = join_path(store_.dir_, descriptor_.file_name);
  if (QV_TRY(size_of(path)) != descriptor_.bytes) {
    return fail(ErrorCode::CorruptStorage, "pinned segment length changed before snapshot linking");
  }
  {
    Fd fd(QV_TRY(open_path(path, O_RDONLY)));
    QV_CHECK(full_fsync(fd.get()));
  }
  std::string to = QV_TRY(c_path(target));
  if (io().link(path.c_str(), to.c_str()) != 0) return std::unexpected(os_error(errno));
  return sync_parent(target);
}

}  // namespace qv::storage
