// The whole-state audit: every invariant the commands keep, checked in one
// pass over the live records. Runs on snapshots and after project drops, not
// after ordinary commands.

#include <limits>
#include <map>
#include <set>

#include "server/broker/flow_commands.h"
#include "server/broker/state.h"

namespace qv::server::broker {

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

std::unexpected<Error> corrupt(std::string_view message) { return broker_error(ErrorCode::CorruptStorage, message); }

bool retention_valid(const RetentionPolicy& r) noexcept {
  if (r.max_age_ms &&
      (*r.max_age_ms == 0 || *r.max_age_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
    return false;
  return !(r.max_bytes && *r.max_bytes == 0);
}

}  // namespace

Result<void> BrokerStateMachine::validate_state() const {
  // 1. Counters.
  {
    std::optional<std::uint64_t> last_message;
    payloads.for_each([&](MessageId id, const StoredPayloadRecord&) { last_message = id.value; });
    std::optional<std::uint64_t> last_stream;
    streams.for_each([&](StreamId id, const StreamState&) { last_stream = id.value; });
    std::optional<std::uint64_t> last_segment;
    payload_segments.for_each([&](std::uint64_t id, const BrokerPayloadSegment&) { last_segment = id; });
    if ((last_message && *last_message > next_message_id) || (last_stream && *last_stream > next_stream_id) ||
        (last_segment && *last_segment > next_payload_segment_id))
      return corrupt("broker allocator cursor precedes canonical records");
  }

  // 2-3. Stream owners.
  std::map<StreamId, ProjectId> owners;
  for (const auto& [key, topic] : *topics) {
    if (topic.partitions.empty() || topic.partitions.size() > kMaxTopicPartitions || !retention_valid(topic.retention))
      return corrupt("broker topic partition set is invalid");
    for (const StreamId s : topic.partitions)
      if (!owners.emplace(s, key.project).second) return corrupt("broker stream is assigned more than once");
  }
  for (const auto& [key, queue] : *queues) {
    if (!retention_valid(queue.retention)) return corrupt("broker queue retention policy is invalid");
    if (!owners.emplace(queue.stream, key.project).second)
      return corrupt("broker queue stream is assigned more than once");
  }

  // 4. Declarations against the stream table.
  if (owners.size() != streams.len()) return corrupt("broker stream declaration set is incomplete");
  for (const auto& [s, project] : owners)
    if (!streams.contains_key(s)) return corrupt("broker stream declaration set is incomplete");

  // 5. Streams.
  std::set<MessageId> referenced;
  std::map<std::uint64_t, std::uint32_t> segment_counts;
  std::set<OwnerKey> holders;
  std::optional<Error> failure;
  streams.for_each([&](StreamId id, const StreamState& stream) {
    if (failure) return;
    auto fail = [&](Error e) { failure = std::move(e); };
    if (stream.base_offset > stream.next_offset) return fail(corrupt("broker stream cursor moved backwards").error());
    const auto owner = owners.find(id);
    if (owner == owners.end()) return fail(corrupt("broker stream has no project owner").error());
    const ProjectId& project = owner->second;
    std::uint64_t expected = stream.base_offset;
    std::uint64_t sum = 0;
    stream.records.for_each_live([&](const StreamReference& r) {
      if (r.offset != expected) {
        fail(corrupt("broker stream offsets are not consecutive").error());
        return false;
      }
      if (expected == kMax64) {
        fail(corrupt("broker stream offset overflow").error());
        return false;
      }
      expected += 1;
      const StoredPayloadRecord* m = payloads.get(r.message);
      if (m == nullptr) {
        fail(corrupt("broker reference has no payload").error());
        return false;
      }
      const BrokerPayloadSegment* seg = payload_segments.get(m->segment);
      if (seg == nullptr) {
        fail(corrupt("broker payload segment is missing").error());
        return false;
      }
      std::uint64_t end = 0;
      if (seg->descriptor.family != storage::SegmentFamily::BrokerPayload || seg->descriptor.project_id != project ||
          m->payload_bytes > kMaxPayloadBytes || m->retained_bytes < m->payload_bytes ||
          m->retained_bytes != m->location.bytes ||
          __builtin_add_overflow(m->location.offset, m->retained_bytes, &end) || end > seg->descriptor.bytes) {
        fail(corrupt("broker payload descriptor has invalid scope or size").error());
        return false;
      }
      if (referenced.insert(r.message).second) {
        std::uint32_t& count = segment_counts[m->segment];
        if (count == std::numeric_limits<std::uint32_t>::max()) {
          fail(corrupt("broker payload segment live count overflow").error());
          return false;
        }
        count += 1;
      }
      Result<std::uint64_t> accounted = accounted_payload_bytes(payload_segments, m->segment, m->retained_bytes);
      if (!accounted) {
        fail(accounted.error());
        return false;
      }
      if (__builtin_add_overflow(sum, *accounted, &sum)) {
        fail(broker_error(ErrorCode::CorruptStorage, "broker retained byte accounting overflow").error());
        return false;
      }
      if (r.delivery.is_unacked()) {
        if (r.delivery.owner == Uuid{}) {
          fail(corrupt("broker delivery lease owner is invalid").error());
          return false;
        }
        holders.insert(OwnerKey{project, r.delivery.owner});
      }
      return true;
    });
    if (failure) return;
    if (expected != stream.next_offset || sum != stream.retained_bytes)
      fail(corrupt("broker stream cursor or retained byte accounting is invalid").error());
  });
  if (failure) return std::unexpected(std::move(*failure));

  // 6. Messages.
  if (referenced.size() != payloads.count) return corrupt("broker payload set differs from live stream references");
  {
    bool ok = true;
    payloads.for_each([&](MessageId id, const StoredPayloadRecord& m) {
      if (!referenced.contains(id) || m.id != id) ok = false;
    });
    if (!ok) return corrupt("broker payload set differs from live stream references");
  }

  // 7. Payload segments.
  if (segment_counts.size() != payload_segments.len())
    return corrupt("broker payload segment table differs from live messages");
  {
    bool ok = true;
    payload_segments.for_each([&](std::uint64_t id, const BrokerPayloadSegment& seg) {
      const auto c = segment_counts.find(id);
      if (seg.id != id || seg.live_records == 0 || c == segment_counts.end() || c->second != seg.live_records)
        ok = false;
    });
    if (!ok) return corrupt("broker payload segment table differs from live messages");
  }

  // 8. Delivery leases.
  {
    bool ok = delivery_leases->size() == holders.size();
    if (ok)
      for (const auto& [key, deadline] : *delivery_leases)
        if (!holders.contains(key)) ok = false;
    if (!ok) return corrupt("broker delivery lease set differs from unacknowledged deliveries");
  }

  // 9. Bindings.
  for (const auto& [key, binding] : *bindings) {
    if (key.name != binding.exchange || !exchanges->contains(key) ||
        !queues->contains(ObjectKey{key.project, binding.queue}))
      return corrupt("broker binding endpoint is missing or cross-project");
  }

  // 10. Groups.
  for (const auto& [key, shared] : *groups) {
    const GroupState& g = *shared;
    if (g.generation < 0) return corrupt("broker consumer group state is invalid");
    if (!g.members.empty()) {
      if (!g.members.contains(g.leader)) return corrupt("broker consumer group state is invalid");
      Result<std::string> selected = select_group_protocol(g.members);
      if (!selected) return corrupt("broker consumer group has no common protocol");
      if (*selected != g.protocol) return corrupt("broker consumer group state is invalid");
    }
    for (const auto& [member, bytes] : g.assignments)
      if (!g.members.contains(member)) return corrupt("broker consumer group state is invalid");
    for (const auto& [tp, offset] : g.offsets) {
      const StreamId s = QV_TRY(partition_stream(key.project, tp.first, tp.second));
      const StreamState* stream = streams.get(s);
      if (stream == nullptr) return corrupt("broker committed offset stream is missing");
      if (offset > stream->next_offset) return corrupt("broker committed offset exceeds the log end");
    }
  }
  return {};
}

}  // namespace qv::server::broker
