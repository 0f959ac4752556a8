// The state side of payload segments: segment and message entries, release,
// byte accounting, the segment audit and the snapshot hooks.

#include <algorithm>
#include <limits>
#include <map>

#include "server/broker/paged_front.h"
#include "server/broker/payload_internal.h"
#include "server/broker/payload_segments.h"
#include "types/blake3_hash.h"
#include "types/saturating.h"

namespace qv::server::broker {

using types::blake3_of;

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kCompactionSlots = kFrontReleasePages * MessageTable::kPageCapacity;  // 40,192

std::uint64_t segment_ingress_share(const BrokerPayloadSegment& s) noexcept {
  if (s.shared_ingress_bytes != 0) return s.shared_ingress_bytes;
  if (s.shared_amqp_ingress) return ingress_accounted_bytes(&*s.shared_amqp_ingress);
  if (s.shared_kafka_ingress) return ingress_accounted_bytes(&*s.shared_kafka_ingress);
  return 0;
}

std::unexpected<Error> corrupt(const char* message) { return broker_error(ErrorCode::CorruptStorage, message); }

}  // namespace

Result<std::uint64_t> BrokerStateMachine::allocate_payload_segment_with_shared_ingress(
    storage::SegmentDescriptor descriptor, std::uint32_t live_records,
    std::optional<IngressMetadata> shared_amqp_ingress, std::optional<IngressMetadata> shared_kafka_ingress) {
  if (live_records == 0 || descriptor.family != storage::SegmentFamily::BrokerPayload) {
    return broker_error(ErrorCode::Internal, "broker payload segment metadata is invalid");
  }
  const std::uint64_t shared_bytes = shared_amqp_ingress    ? ingress_accounted_bytes(&*shared_amqp_ingress)
                                     : shared_kafka_ingress ? ingress_accounted_bytes(&*shared_kafka_ingress)
                                                            : 0;
  if (next_payload_segment_id == kMax64) {
    return broker_error(ErrorCode::Internal, "broker payload segment ID exhausted");
  }
  const std::uint64_t id = next_payload_segment_id + 1;
  next_payload_segment_id = id;
  if (payload_segments.contains_key(id)) {
    return broker_error(ErrorCode::Internal, "broker payload segment ID was reused");
  }
  payload_segments.insert(id,
                          BrokerPayloadSegment{id, std::move(descriptor), live_records, std::move(shared_amqp_ingress),
                                               std::move(shared_kafka_ingress), shared_bytes});
  return id;
}

Result<MessageId> allocate_message_in_segment(BrokerStateMachine& state, MessageId id, std::int64_t resolved_time_ms,
                                              const IngressMetadata& ingress, std::uint64_t payload_bytes,
                                              const PayloadChecksum& checksum, std::uint64_t segment,
                                              storage::SegmentRecordLocation location) {
  std::optional<std::int64_t> kafka_time_ms;
  if (const auto* k = std::get_if<KafkaIngress>(&ingress)) {
    kafka_time_ms = k->create_time_ms ? *k->create_time_ms : resolved_time_ms;
  }
  if (payload_bytes > kMaxPayloadBytes) return broker_error(ErrorCode::Backpressure, "broker payload exceeds 256 MiB");
  if (state.next_message_id == kMax64) return broker_error(ErrorCode::Internal, "message ID exhausted");
  if (id.value != state.next_message_id + 1) {
    return broker_error(ErrorCode::Internal, "prepared broker message ID differs from the allocator cursor");
  }
  const BrokerPayloadSegment* seg = state.payload_segments.get(segment);
  if (seg == nullptr) return broker_error(ErrorCode::Internal, "broker payload segment is missing");
  std::uint64_t end = 0;
  if (location.bytes < payload_bytes || __builtin_add_overflow(location.offset, location.bytes, &end) ||
      end > seg->descriptor.bytes) {
    return broker_error(ErrorCode::Internal, "broker payload record extent differs from its segment");
  }
  state.next_message_id = id.value;
  QV_CHECK(state.payloads.insert(StoredPayloadRecord{id, resolved_time_ms, segment, location, location.bytes,
                                                     payload_bytes, checksum, kafka_time_ms}));
  return id;
}

Result<MessageId> BrokerStateMachine::allocate_message_in_segment(MessageId id, std::int64_t resolved_time_ms,
                                                                  const IngressMetadata& ingress, Bytes payload,
                                                                  std::uint64_t segment,
                                                                  storage::SegmentRecordLocation location) {
  const PayloadChecksum checksum = blake3_of(payload);
  const std::uint64_t size = payload.size();
  payload = Bytes();
  return broker::allocate_message_in_segment(*this, id, resolved_time_ms, ingress, size, checksum, segment, location);
}

Result<void> BrokerStateMachine::remove_payload(MessageId id) {
  MessageTable& table = payloads;
  if (id.value < table.base.value || id.value - table.base.value >= table.len()) return {};
  std::optional<StoredPayloadRecord>* slot = table.pages.get_mut(id.value - table.base.value);
  if (slot == nullptr || !slot->has_value()) return {};
  const std::uint64_t segment = (*slot)->segment;
  slot->reset();
  table.count = types::sat_dec(table.count);
  // Leading released entries leave the table a leaf of pages at a time.
  for (;;) {
    const std::uint64_t n = std::min(table.len(), kCompactionSlots);
    if (n == 0) break;
    bool present = false;
    auto it = table.pages.iter();
    for (std::uint64_t i = 0; i < n; ++i) {
      const auto* e = it.next();
      if (e == nullptr || e->has_value()) {
        present = e != nullptr;
        break;
      }
    }
    if (present) break;
    release_front(table.pages, n);
    table.base = MessageId{types::sat_add(table.base.value, n)};
  }
  const BrokerPayloadSegment* seg = payload_segments.get(segment);
  if (seg == nullptr) return broker_error(ErrorCode::Internal, "broker payload segment is missing");
  if (seg->live_records == 0) return broker_error(ErrorCode::Internal, "broker payload segment live count underflow");
  BrokerPayloadSegment* mut = payload_segments.get_mut(segment);
  mut->live_records -= 1;
  if (mut->live_records == 0 && !payload_segments.remove(segment)) {
    return broker_error(ErrorCode::Internal, "broker payload segment disappeared");
  }
  return {};
}

Result<void> BrokerStateMachine::reclaim_payload_candidates(const ProjectId& project,
                                                            const std::set<MessageId>& candidates) {
  if (candidates.empty()) return {};
  std::vector<StreamId> live;
  for (auto it = topics->lower_bound(ObjectKey{project, {}}); it != topics->end() && it->first.project == project;
       ++it) {
    live.insert(live.end(), it->second.partitions.begin(), it->second.partitions.end());
  }
  for (auto it = queues->lower_bound(ObjectKey{project, {}}); it != queues->end() && it->first.project == project;
       ++it) {
    live.push_back(it->second.stream);
  }
  std::sort(live.begin(), live.end());
  live.erase(std::unique(live.begin(), live.end()), live.end());
  std::set<MessageId> referenced;
  for (StreamId id : live) {
    const StreamState* stream = streams.get(id);
    if (stream == nullptr) continue;
    stream->records.for_each_live([&](const StreamReference& r) {
      if (candidates.contains(r.message)) referenced.insert(r.message);
      return true;
    });
  }
  for (MessageId id : candidates) {
    if (!referenced.contains(id)) QV_CHECK(remove_payload(id));
  }
  return {};
}

Result<std::uint64_t> BrokerStateMachine::accounted_payload_bytes(const PayloadSegmentTable& segments,
                                                                  std::uint64_t segment, std::uint64_t retained_bytes) {
  const BrokerPayloadSegment* seg = segments.get(segment);
  if (seg == nullptr) return corrupt("broker payload segment table is incomplete");
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(segment_ingress_share(*seg), retained_bytes, &sum)) {
    return broker_error(ErrorCode::Internal, "broker accounted byte length overflow");
  }
  return sum;
}

Result<void> BrokerStateMachine::validate_payload_segments(const storage::SegmentStore& store) const {
  std::map<std::uint64_t, std::vector<const StoredPayloadRecord*>> groups;
  std::optional<Error> first;
  // The table's pages are walked once (slots of unstored pages are released
  // and skipped); an error stops further checks.
  payloads.for_each([&](MessageId slot_id, const StoredPayloadRecord& r) {
    if (first) return;
    const BrokerPayloadSegment* seg = payload_segments.get(r.segment);
    if (seg == nullptr) {
      first = Error(ErrorCode::CorruptStorage, "broker payload segment table is incomplete");
      return;
    }
    std::uint64_t end = 0;
    const bool ok = r.id == slot_id && r.payload_bytes <= kMaxPayloadBytes && r.retained_bytes >= r.payload_bytes &&
                    r.retained_bytes == r.location.bytes &&
                    !__builtin_add_overflow(r.location.offset, r.retained_bytes, &end) && end <= seg->descriptor.bytes;
    if (!ok) {
      first = Error(ErrorCode::CorruptStorage, "broker payload reference is invalid");
      return;
    }
    groups[r.segment].push_back(&r);
  });
  if (first) return std::unexpected(*first);
  for (auto& [segment_id, records] : groups) {
    const BrokerPayloadSegment* seg = payload_segments.get(segment_id);
    if (seg == nullptr) return corrupt("broker payload segment table is incomplete");
    if (seg->live_records != records.size()) {
      return corrupt("broker payload segment live count differs from canonical messages");
    }
    QV_CHECK(store.validate(seg->descriptor));
    std::stable_sort(records.begin(), records.end(),
                     [](const auto* a, const auto* b) { return a->location.offset < b->location.offset; });
    QV_CHECK(payload_detail::audit_segment_records(store, *seg, records));
  }
  return {};
}

std::vector<storage::SegmentDescriptor> BrokerStateMachine::payload_segment_descriptors() const {
  std::vector<storage::SegmentDescriptor> out;
  out.reserve(payload_segments.len());
  payload_segments.for_each([&](std::uint64_t, const BrokerPayloadSegment& s) { out.push_back(s.descriptor); });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<storage::SegmentDescriptor> BrokerStateMachine::payload_segment_list() const {
  std::vector<storage::SegmentDescriptor> out;
  out.reserve(payload_segments.len());
  payload_segments.for_each([&](std::uint64_t, const BrokerPayloadSegment& s) { out.push_back(s.descriptor); });
  return out;
}

std::optional<storage::SegmentDescriptor> BrokerStateMachine::newest_payload_segment_after(MessageId after) const {
  if (next_message_id <= after.value) return std::nullopt;
  const StoredPayloadRecord* newest = payloads.get(MessageId{next_message_id});
  if (newest == nullptr) return std::nullopt;
  const BrokerPayloadSegment* seg = payload_segments.get(newest->segment);
  if (seg == nullptr) return std::nullopt;
  return seg->descriptor;
}

}  // namespace qv::server::broker
