// Payload segment files: the record encodings and the three writers.

#include "server/broker/payload_segments.h"

#include "server/broker/payload_internal.h"

#include <tbb/blocked_range.h>
#include <tbb/task_group.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "storage/durable_file.h"
#include "types/blake3_hash.h"
#include "types/entropy.h"
#include "storage/framed_file.h"
#include "storage/io.h"
#include "types/parallel.h"

namespace qv::server::broker {

namespace {

using storage::SegmentDescriptor;
using storage::SegmentRecordLocation;
using Buffer = std::vector<std::uint8_t>;

constexpr std::array<std::uint8_t, 4> kMagicV2 = {'Q', 'V', 'P', '2'};

void put_varint(Buffer& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
void put_zigzag(Buffer& out, std::int64_t v) {
  put_varint(out, (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}
void put_bytes(Buffer& out, std::span<const std::uint8_t> bytes) {
  put_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}
void put_text(Buffer& out, std::string_view text) {
  put_bytes(out, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}
void put_map(Buffer& out, const ByteMap& map) {
  put_varint(out, map.size());
  for (const auto& [key, value] : map) {
    put_text(out, key);
    put_bytes(out, value);
  }
}

std::string staging_name(const types::Uuid& uuid) { return "." + uuid.to_string() + ".segment.tmp"; }

void remove_quietly(const std::string& path) {
  auto c = storage::c_path(path);
  if (c) (void)storage::io().unlink(c->c_str());
}

bool path_exists(const std::string& path) {
  auto c = storage::c_path(path);
  if (!c) return false;
  storage::FileStat st;
  return storage::io().stat(c->c_str(), &st) == 0;
}

std::size_t varint_size(std::uint64_t v) noexcept {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Frames, hashes and installs the records as one segment file of the
// project; returns the descriptor and each record's location.
Result<std::pair<SegmentDescriptor, std::vector<SegmentRecordLocation>>> install_segment(
    const ProjectId& project, std::span<const payload_detail::FrameSource> records,
    const storage::SegmentStore& store) {
  const std::uint64_t limit = store.payload_limit();
  for (const auto& r : records) {
    const std::uint64_t frame = varint_size(r.kind) + varint_size(r.bytes.size()) + r.bytes.size();
    if (frame > limit) return broker_error(ErrorCode::InvalidData, "segment record exceeds configured limit");
  }
  types::Uuid uuid = QV_TRY(types::random_uuid_v4());
  const std::string staging = storage::join_path(store.dir(), staging_name(uuid));
  auto file = storage::FramedFile::create_staged(staging, limit);
  if (!file) {
    remove_quietly(staging);
    return std::unexpected(std::move(file.error()));
  }
  auto fail_staged = [&](types::Error e) -> std::unexpected<types::Error> {
    remove_quietly(staging);
    return std::unexpected(std::move(e));
  };

  // Each group of frames (at most 8192, or about 1 MiB) is framed in place in
  // a buffer the thread keeps (a publish touches no fresh memory pages),
  // hashed in one pass and written with one call at the end of the file.
  thread_local std::vector<std::uint8_t> image;
  types::Blake3 content;
  std::uint64_t length = 0;
  std::vector<SegmentRecordLocation> locations;
  locations.reserve(records.size());
  std::size_t queued = 0;
  image.clear();
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::size_t header_at = image.size();
    image.resize(header_at + storage::kFramedHeaderBytes);
    payload_detail::put_segment_record(image, records[i].kind, records[i].bytes);
    const std::span<const std::uint8_t> frame(image.data() + header_at + storage::kFramedHeaderBytes,
                                              image.size() - header_at - storage::kFramedHeaderBytes);
    storage::encode_header(storage::kSegmentMagic, frame, image.data() + header_at);
    const std::uint64_t framed = frame.size() + storage::kFramedHeaderBytes;
    locations.push_back({length, framed});
    if (__builtin_add_overflow(length, framed, &length)) {
      return fail_staged(types::Error(ErrorCode::Internal, "immutable segment length overflow"));
    }
    ++queued;
    const bool last = i + 1 == records.size();
    if (!last && queued < kPayloadAppendRecords && image.size() < kPayloadAppendBytes) continue;
    content.update(image);
    if (auto w = storage::write_all(file->fd(), image); !w) return fail_staged(std::move(w.error()));
    image.clear();
    queued = 0;
  }
  if (image.capacity() > 4 * kPayloadAppendBytes) image = {};  // one huge payload is not kept

  const storage::ContentHash hash = content.digest();
  SegmentDescriptor descriptor;
  descriptor.family = storage::SegmentFamily::BrokerPayload;
  descriptor.project_id = project;
  descriptor.file_name = storage::segment_file_name(hash);
  descriptor.bytes = length;
  descriptor.checksum = hash;
  { storage::FramedFile closing = std::move(*file); }  // closed before it is linked

  auto guard = store.lock_file_registry();
  if (!guard) return fail_staged(std::move(guard.error()));
  const std::string final_path = storage::join_path(store.dir(), descriptor.file_name);
  if (path_exists(final_path)) {
    if (store.validate(descriptor)) {
      remove_quietly(staging);
      return std::pair{std::move(descriptor), std::move(locations)};
    }
    // A damaged file under the content address is replaced by the fresh one.
    remove_quietly(final_path);
    if (auto synced = storage::sync_directory_path(store.dir()); !synced) return fail_staged(synced.error());
  }
  auto from = storage::c_path(staging);
  auto to = storage::c_path(final_path);
  if (!from) return fail_staged(from.error());
  if (!to) return fail_staged(to.error());
  if (storage::io().link(from->c_str(), to->c_str()) != 0) {
    const int err = errno;
    remove_quietly(staging);
    if (err != EEXIST) return std::unexpected(storage::os_error(err));
    QV_CHECK(store.validate(descriptor));
    return std::pair{std::move(descriptor), std::move(locations)};
  }
  remove_quietly(staging);
  return std::pair{std::move(descriptor), std::move(locations)};
}

}  // namespace

namespace payload_detail {

void put_segment_record(Buffer& out, std::uint16_t kind, std::span<const std::uint8_t> bytes) {
  put_varint(out, kind);
  put_bytes(out, bytes);
}

Result<WrittenPayloadSegment> write_records(const ProjectId& project, std::span<const FrameSource> records,
                                            const storage::SegmentStore& store) {
  auto [descriptor, locations] = QV_TRY(install_segment(project, records, store));
  WrittenPayloadSegment out;
  out.descriptor = std::move(descriptor);
  out.locations = std::move(locations);
  return out;
}

}  // namespace payload_detail

using types::blake3_of;
using payload_detail::put_segment_record;
using payload_detail::FrameSource;
using payload_detail::write_records;

void encode_payload_record(const ProjectId& project, MessageId id, std::int64_t resolved_time_ms,
                           const IngressMetadata& ingress, std::span<const std::uint8_t> payload,
                           const PayloadChecksum& checksum, Buffer& out) {
  out.insert(out.end(), kMagicV2.begin(), kMagicV2.end());
  put_bytes(out, project.uuid.bytes());
  put_varint(out, id.value);
  put_zigzag(out, resolved_time_ms);
  put_varint(out, ingress.index());
  if (const auto* k = std::get_if<KafkaIngress>(&ingress)) {
    out.push_back(k->create_time_ms ? 1 : 0);
    if (k->create_time_ms) put_zigzag(out, *k->create_time_ms);
    out.push_back(k->key ? 1 : 0);
    if (k->key) put_bytes(out, *k->key);
    put_map(out, k->headers);
    out.push_back(k->value_is_null ? 1 : 0);
  } else {
    const auto& a = std::get<AmqpIngress>(ingress);
    put_text(out, a.exchange);
    put_text(out, a.routing_key);
    put_map(out, a.properties);
    put_map(out, a.headers);
    put_varint(out, a.death_count);
  }
  put_bytes(out, payload);
  out.insert(out.end(), checksum.begin(), checksum.end());
}

Result<WrittenPayloadSegment> write_payload_segment_batch(const ProjectId& project, std::int64_t resolved_time_ms,
                                                          std::span<const PendingPayloadRecord> records,
                                                          const storage::SegmentStore& store) {
  if (records.empty()) return broker_error(ErrorCode::InvalidData, "broker payload segment batch is empty");
  const std::size_t n = records.size();
  std::vector<Buffer> frames(n);
  std::vector<PayloadChecksum> checksums(n);
  std::atomic<bool> failed{false};
  std::once_flag first_failure;
  std::string failure;
  // Each record is encoded by itself; results land at their input index, so
  // the file does not depend on scheduling.
  types::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& range) {
    Buffer body;
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      if (failed.load(std::memory_order_relaxed)) return;
      const PendingPayloadRecord& r = records[i];
      if (r.ingress == nullptr) {
        std::call_once(first_failure, [&] { failure = "the record has no ingress metadata"; });
        failed.store(true, std::memory_order_relaxed);
        return;
      }
      checksums[i] = blake3_of(r.payload);
      body.clear();
      encode_payload_record(project, r.id, resolved_time_ms, *r.ingress, r.payload, checksums[i], body);
      frames[i] = body;
    }
  });
  if (failed.load()) return broker_error(ErrorCode::InvalidData, "broker payload encoding failed: " + failure);
  std::vector<FrameSource> sources;
  sources.reserve(n);
  for (const Buffer& body : frames) sources.push_back({kPayloadRecordEncoded, body});
  WrittenPayloadSegment out = QV_TRY(write_records(project, sources, store));
  out.checksums = std::move(checksums);
  return out;
}

Result<WrittenPayloadSegment> write_raw_amqp_payload_segment_batch(const ProjectId& project,
                                                                   std::span<const PendingPayloadRecord> records,
                                                                   const storage::SegmentStore& store) {
  bool ok = !records.empty();
  for (const PendingPayloadRecord& r : records) {
    if (r.ingress == nullptr || !std::holds_alternative<AmqpIngress>(*r.ingress)) ok = false;
  }
  if (!ok) return broker_error(ErrorCode::InvalidData, "raw AMQP payload segment batch is empty or heterogeneous");
  std::vector<FrameSource> sources;
  sources.reserve(records.size());
  std::vector<PayloadChecksum> checksums;
  checksums.reserve(records.size());
  for (const PendingPayloadRecord& r : records) {
    sources.push_back({kPayloadRecordRawAmqp, r.payload});
    checksums.push_back(blake3_of(r.payload));
  }
  WrittenPayloadSegment out = QV_TRY(write_records(project, sources, store));
  out.checksums = std::move(checksums);
  return out;
}

}  // namespace qv::server::broker
