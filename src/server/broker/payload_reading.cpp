// Reading payloads back from segment files, checked against the message table.

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "server/broker/payload_internal.h"
#include "server/broker/payload_segments.h"
#include "storage/compact.h"
#include "storage/framed_file.h"
#include "storage/io.h"
#include "types/blake3_hash.h"
#include "types/cbor.h"
#include "types/saturating.h"

namespace qv::server::broker {

using types::blake3_of;

namespace {

using storage::SegmentDescriptor;
using storage::compact::Reader;

constexpr const char* kDiffers = "broker payload segment differs from its canonical reference";

Result<std::uint8_t> flag(Reader& r) {
  auto b = QV_TRY(r.raw(1));
  if (b[0] > 1) return broker_error(ErrorCode::CorruptStorage, "option tag or boolean is not 0 or 1");
  return b[0];
}

Result<std::string> text(Reader& r) {
  auto b = QV_TRY(r.bytes());
  std::string s(reinterpret_cast<const char*>(b.data()), b.size());
  if (!types::cbor::valid_utf8(s)) return broker_error(ErrorCode::CorruptStorage, "text is not valid UTF-8");
  return s;
}

Result<ByteMap> byte_map(Reader& r) {
  const std::uint64_t n = QV_TRY(r.u64());
  ByteMap out;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::string key = QV_TRY(text(r));
    auto value = QV_TRY(r.bytes());
    out.insert_or_assign(std::move(key), Bytes(value.begin(), value.end()));
  }
  return out;
}

Result<IngressMetadata> ingress(Reader& r) {
  const std::uint32_t variant = QV_TRY(r.variant(1));
  if (variant == 0) {
    KafkaIngress k;
    if (QV_TRY(flag(r))) k.create_time_ms = QV_TRY(r.i64());
    if (QV_TRY(flag(r))) {
      auto key = QV_TRY(r.bytes());
      k.key = Bytes(key.begin(), key.end());
    }
    k.headers = QV_TRY(byte_map(r));
    k.value_is_null = QV_TRY(flag(r)) == 1;
    return IngressMetadata(std::move(k));
  }
  AmqpIngress a;
  a.exchange = QV_TRY(text(r));
  a.routing_key = QV_TRY(text(r));
  a.properties = QV_TRY(byte_map(r));
  a.headers = QV_TRY(byte_map(r));
  a.death_count = static_cast<std::uint32_t>(QV_TRY(r.uvarint(32)));
  return IngressMetadata(std::move(a));
}

Result<PayloadSegmentRecord> decode_v2(std::span<const std::uint8_t> body) {
  Reader r(body);
  PayloadSegmentRecord out;
  auto project = QV_TRY(r.bytes());
  if (project.size() != 16) {
    return broker_error(ErrorCode::CorruptStorage, "project length prefix is not 16");
  }
  std::array<std::uint8_t, 16> uuid;
  std::memcpy(uuid.data(), project.data(), 16);
  out.project = ProjectId{types::Uuid(uuid)};
  const std::uint64_t id = QV_TRY(r.u64());
  out.id = MessageId{id};
  out.resolved_time_ms = QV_TRY(r.i64());
  out.ingress = QV_TRY(ingress(r));
  out.payload = QV_TRY(r.bytes());
  auto checksum = QV_TRY(r.raw(32));
  std::memcpy(out.checksum.data(), checksum.data(), 32);
  return out;
}

std::unexpected<Error> corrupt(std::string message) {
  return std::unexpected<Error>(Error(ErrorCode::CorruptStorage, std::move(message)));
}

// The stored record's kind and body, read without copying from a frame payload.
Result<std::pair<std::uint16_t, std::span<const std::uint8_t>>> split_segment_record(
    std::span<const std::uint8_t> frame) {
  Reader r(frame);
  auto kind = r.uvarint(16);
  auto body = kind ? r.bytes() : Result<std::span<const std::uint8_t>>(std::unexpected(kind.error()));
  if (!body) {
    // The store's decoder gives the texts every reader of segment records reports.
    auto decoded = storage::SegmentRecord::decode(frame);
    if (!decoded) return std::unexpected(decoded.error());
    return std::unexpected(body.error());
  }
  return std::pair{static_cast<std::uint16_t>(*kind), *body};
}

// One segment file opened for a run of reads, with the checks the store's
// own record reader makes.
class SegmentReader {
 public:
  static Result<SegmentReader> open(const storage::SegmentStore& store, const SegmentDescriptor& d) {
    std::string path = QV_TRY(store.path_for(d));
    if (d.file_name != storage::segment_file_name(d.checksum) ||
        d.project_id.has_value() != storage::family_project_scoped(d.family)) {
      return corrupt("indexed segment metadata differs from its descriptor");
    }
    storage::Fd fd(QV_TRY(storage::open_path(path, O_RDONLY)));
    const std::uint64_t size = QV_TRY(storage::file_size(fd.get()));
    if (size != d.bytes) return corrupt("indexed segment metadata differs from its descriptor");
    return SegmentReader(std::move(fd), size, store.payload_limit());
  }

  // Loads [begin, end) of the file into memory when it is small enough for
  // one read; records inside it are then served from the buffer.
  Result<void> preload(std::uint64_t begin, std::uint64_t end, std::uint64_t wanted) {
    // Only when the records fill most of the range: a sparse read would cost
    // more than reading the records one by one.
    if (end <= begin || end > size_ || end - begin > kPreloadBytes || end - begin > 2 * wanted + (1u << 20)) {
      return {};
    }
    buffer_.resize(static_cast<std::size_t>(end - begin));
    QV_CHECK(storage::seek(fd_.get(), begin));
    QV_CHECK(storage::read_exact(fd_.get(), buffer_.data(), buffer_.size()));
    buffer_begin_ = begin;
    preloaded_ = true;
    return {};
  }

  // The frame payload of the framed record at (offset, length).
  Result<std::span<const std::uint8_t>> frame(std::uint64_t offset, std::uint64_t length) {
    std::uint64_t end;
    if (length < storage::kFramedHeaderBytes || __builtin_add_overflow(offset, length, &end) || end > size_) {
      return corrupt("framed record extent exceeds the immutable file");
    }
    const std::uint8_t* bytes;
    if (preloaded_ && offset >= buffer_begin_ && end - buffer_begin_ <= buffer_.size()) {
      bytes = buffer_.data() + (offset - buffer_begin_);
    } else {
      scratch_.resize(static_cast<std::size_t>(length));
      QV_CHECK(storage::seek(fd_.get(), offset));
      QV_CHECK(storage::read_exact(fd_.get(), scratch_.data(), scratch_.size()));
      bytes = scratch_.data();
    }
    std::span<const std::uint8_t, storage::kFramedHeaderBytes> header(bytes, storage::kFramedHeaderBytes);
    const std::uint64_t len = QV_TRY(storage::decode_header(header, limit_));
    if (len + storage::kFramedHeaderBytes != length) {
      return corrupt("framed record length differs from its canonical extent");
    }
    std::span<const std::uint8_t> payload(bytes + storage::kFramedHeaderBytes, static_cast<std::size_t>(len));
    if (storage::crc32_ieee(payload) != le32(bytes + 20)) return corrupt("framed payload checksum mismatch");
    return payload;
  }

 private:
  static constexpr std::uint64_t kPreloadBytes = 64ull << 20;
  static std::uint32_t le32(const std::uint8_t* p) noexcept {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
  }
  SegmentReader(storage::Fd fd, std::uint64_t size, std::uint64_t limit)
      : fd_(std::move(fd)), size_(size), limit_(limit), buffer_(kept()) {}
  // The thread keeps the read buffer, so reads touch no fresh memory pages
  // (one reader is open at a time on a thread).
  static std::vector<std::uint8_t>& kept() {
    thread_local std::vector<std::uint8_t> buffer;
    if (buffer.capacity() > kPreloadBytes / 4) buffer = {};
    return buffer;
  }

  storage::Fd fd_;
  std::uint64_t size_ = 0;
  std::uint64_t limit_ = 0;
  std::vector<std::uint8_t>& buffer_;
  std::uint64_t buffer_begin_ = 0;
  bool preloaded_ = false;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace

Result<PayloadSegmentRecord> materialize_stored_payload(std::uint16_t kind, std::span<const std::uint8_t> body,
                                                        const StoredPayloadRecord& stored,
                                                        const BrokerPayloadSegment& segment) {
  switch (kind) {
    case kPayloadRecordEncoded: {
      if (body.size() >= 4 && std::memcmp(body.data(), "QVP2", 4) == 0) {
        auto decoded = decode_v2(body.subspan(4));
        if (!decoded) return corrupt("broker payload segment v2 is invalid: " + decoded.error().message());
        return decoded;
      }
      auto decoded = decode_legacy_payload_record(body);
      if (!decoded) return corrupt("legacy broker payload segment is invalid: " + decoded.error());
      return std::move(*decoded);
    }
    case kPayloadRecordRawAmqp: {
      if (!segment.shared_amqp_ingress)
        return corrupt("raw AMQP payload segment is missing its shared ingress metadata");
      if (!std::holds_alternative<AmqpIngress>(*segment.shared_amqp_ingress)) {
        return corrupt("raw AMQP payload segment carries non-AMQP ingress metadata");
      }
      if (!segment.descriptor.project_id) return corrupt("raw AMQP payload segment has no project");
      return PayloadSegmentRecord{*segment.descriptor.project_id,
                                  stored.id,
                                  stored.resolved_time_ms,
                                  *segment.shared_amqp_ingress,
                                  body,
                                  stored.checksum,
                                  {}};
    }
    case kPayloadRecordRawKafka: {
      if (!segment.shared_kafka_ingress) {
        return corrupt("raw Kafka payload segment is missing its shared ingress metadata");
      }
      const auto* k = std::get_if<KafkaIngress>(&*segment.shared_kafka_ingress);
      if (k == nullptr) return corrupt("raw Kafka payload segment carries non-Kafka ingress metadata");
      if (k->key || !k->headers.empty() || k->value_is_null) {
        return corrupt("raw Kafka payload segment carries a non-uniform envelope");
      }
      if (!segment.descriptor.project_id) return corrupt("raw Kafka payload segment has no project");
      KafkaIngress own;
      own.create_time_ms = stored.kafka_time_ms;
      return PayloadSegmentRecord{*segment.descriptor.project_id,
                                  stored.id,
                                  stored.resolved_time_ms,
                                  IngressMetadata(std::move(own)),
                                  body,
                                  stored.checksum,
                                  {}};
    }
    default: return corrupt("broker payload segment has an unknown record kind");
  }
}

Result<PayloadSegmentRecord> materialize_stored_payload(const storage::SegmentRecord& record,
                                                        const StoredPayloadRecord& stored,
                                                        const BrokerPayloadSegment& segment) {
  return materialize_stored_payload(record.kind, record.payload, stored, segment);
}

Result<void> validate_loaded_payload(const StoredPayloadRecord& stored, const SegmentDescriptor& descriptor,
                                     const PayloadSegmentRecord& loaded) {
  bool ok = descriptor.family == storage::SegmentFamily::BrokerPayload && descriptor.project_id &&
            *descriptor.project_id == loaded.project && loaded.id == stored.id &&
            loaded.resolved_time_ms == stored.resolved_time_ms && loaded.payload.size() == stored.payload_bytes &&
            stored.location.bytes == stored.retained_bytes && loaded.checksum == stored.checksum;
  if (ok) {
    if (const auto* k = std::get_if<KafkaIngress>(&loaded.ingress)) {
      const std::int64_t expected = k->create_time_ms ? *k->create_time_ms : loaded.resolved_time_ms;
      ok = stored.kafka_time_ms && *stored.kafka_time_ms == expected;
    } else {
      ok = !stored.kafka_time_ms;
    }
  }
  // The hash comes last: it is the only check that reads every payload byte.
  if (!ok || blake3_of(loaded.payload) != loaded.checksum) return corrupt(kDiffers);
  return {};
}

Result<LoadedPayloads> load_payloads(const PayloadSegmentTable& segments, const storage::SegmentStore& store,
                                     std::span<const StoredPayloadRecord> records) {
  LoadedPayloads out;
  if (records.empty()) return out;
  std::vector<const StoredPayloadRecord*> order;
  order.reserve(records.size());
  {
    std::vector<MessageId> requested;
    requested.reserve(records.size());
    for (const StoredPayloadRecord& r : records) {
      requested.push_back(r.id);
      order.push_back(&r);
    }
    std::sort(requested.begin(), requested.end());
    if (std::adjacent_find(requested.begin(), requested.end()) != requested.end()) {
      return broker_error(ErrorCode::Internal, "broker payload request repeats a canonical message ID");
    }
  }
  // Each file is read front to back, files in ascending segment id.
  std::stable_sort(order.begin(), order.end(), [](const StoredPayloadRecord* a, const StoredPayloadRecord* b) {
    return std::pair(a->segment, a->location.offset) < std::pair(b->segment, b->location.offset);
  });
  std::size_t i = 0;
  while (i < order.size()) {
    const std::uint64_t segment_id = order[i]->segment;
    std::size_t end = i;
    while (end < order.size() && order[end]->segment == segment_id) ++end;
    const BrokerPayloadSegment* segment = segments.get(segment_id);
    if (segment == nullptr)
      return broker_error(ErrorCode::CorruptStorage, "broker payload segment table is incomplete");
    SegmentReader reader = QV_TRY(SegmentReader::open(store, segment->descriptor));
    std::uint64_t lo = order[i]->location.offset;
    std::uint64_t hi = 0;
    std::uint64_t wanted = 0;
    for (std::size_t k = i; k < end; ++k) {
      std::uint64_t e;
      wanted = types::sat_add(wanted, order[k]->location.bytes);
      if (__builtin_add_overflow(order[k]->location.offset, order[k]->location.bytes, &e)) e = UINT64_MAX;
      hi = std::max(hi, e);
    }
    QV_CHECK(reader.preload(lo, hi, wanted));
    for (; i < end; ++i) {
      const StoredPayloadRecord& stored = *order[i];
      auto frame = QV_TRY(reader.frame(stored.location.offset, stored.location.bytes));
      auto [kind, body] = QV_TRY(split_segment_record(frame));
      PayloadSegmentRecord loaded = QV_TRY(materialize_stored_payload(kind, body, stored, *segment));
      QV_CHECK(validate_loaded_payload(stored, segment->descriptor, loaded));
      auto record = std::make_shared<PayloadRecord>();
      record->id = loaded.id;
      record->resolved_time_ms = loaded.resolved_time_ms;
      record->ingress = std::move(loaded.ingress);
      record->payload = types::SharedBytes::copy_of(loaded.payload);
      record->checksum = loaded.checksum;
      const MessageId id = record->id;
      const std::size_t before = out.size();
      out.emplace_hint(out.end(), id, std::move(record));  // ids mostly come in ascending order
      if (out.size() == before) {
        return broker_error(ErrorCode::CorruptStorage, "broker payload segment repeats a message ID");
      }
    }
  }
  // Every entry was checked to carry its request's id, and the requested ids
  // are distinct: a result of the request's size covers it exactly.
  if (out.size() != records.size()) {
    return broker_error(ErrorCode::CorruptStorage, "broker payload segment omitted a canonical message ID");
  }
  return out;
}

Result<void> payload_detail::audit_segment_records(const storage::SegmentStore& store,
                                                   const BrokerPayloadSegment& segment,
                                                   std::span<const StoredPayloadRecord* const> sorted) {
  if (sorted.empty()) return {};
  SegmentReader reader = QV_TRY(SegmentReader::open(store, segment.descriptor));
  std::uint64_t wanted = 0;
  std::uint64_t hi = 0;
  for (const StoredPayloadRecord* r : sorted) {
    wanted = types::sat_add(wanted, r->location.bytes);
    hi = std::max(hi, types::sat_add(r->location.offset, r->location.bytes));
  }
  QV_CHECK(reader.preload(sorted.front()->location.offset, hi, wanted));
  const StoredPayloadRecord* previous = nullptr;
  std::uint64_t previous_end = 0;
  for (const StoredPayloadRecord* r : sorted) {
    if (previous != nullptr) {
      if (r->location.offset == previous->location.offset) {
        if (previous->location.bytes != 0 && previous->location.bytes != r->location.bytes) {
          return corrupt("broker payload record extents overlap");
        }
      } else if (r->location.offset < previous_end) {
        return corrupt("broker payload record extents overlap");
      }
    }
    if (__builtin_add_overflow(r->location.offset, r->location.bytes, &previous_end)) {
      return corrupt("broker payload record extent overflows");
    }
    previous = r;
    auto frame = QV_TRY(reader.frame(r->location.offset, r->location.bytes));
    auto [kind, body] = QV_TRY(split_segment_record(frame));
    PayloadSegmentRecord loaded = QV_TRY(materialize_stored_payload(kind, body, *r, segment));
    QV_CHECK(validate_loaded_payload(*r, segment.descriptor, loaded));
  }
  return {};
}

}  // namespace qv::server::broker
