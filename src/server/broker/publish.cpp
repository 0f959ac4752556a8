// Publishing: Kafka batches into one partition, AMQP messages through an
// exchange, and the appending of their stream references.

#include "server/broker/publish.h"

#include <limits>
#include <map>

#include "server/broker/payload_segments.h"

namespace qv::server::broker {

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// The next `count` message ids fit the counter.
Result<void> check_message_ids(const BrokerStateMachine& state, std::uint64_t count) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(state.next_message_id, count, &end))
    return broker_error(ErrorCode::Internal, "message ID exhausted");
  return {};
}

// The stream exists and takes `count` more offsets.
Result<void> check_stream_room(const BrokerStateMachine& state, StreamId stream, std::uint64_t count) {
  const StreamState* s = state.streams.get(stream);
  if (s == nullptr) return broker_error(ErrorCode::Internal, "broker stream does not exist");
  std::uint64_t end = 0;
  if (__builtin_add_overflow(s->next_offset, count, &end))
    return broker_error(ErrorCode::Internal, "broker offset exhausted");
  return {};
}

}  // namespace

Result<std::uint64_t> BrokerStateMachine::append_reference_with_route(StreamId stream, MessageId message,
                                                                      std::optional<std::string> current_exchange,
                                                                      std::optional<std::string> current_routing_key,
                                                                      std::uint32_t death_count) {
  const StoredPayloadRecord* m = payloads.get(message);
  if (m == nullptr) return broker_error(ErrorCode::Internal, "broker batch payload is missing");
  const std::uint64_t accounted = QV_TRY(accounted_payload_bytes(payload_segments, m->segment, m->retained_bytes));
  StreamState* s = streams.get_mut(stream);
  if (s == nullptr) return broker_error(ErrorCode::Internal, "broker stream does not exist");
  if (s->next_offset == kMax64) return broker_error(ErrorCode::Internal, "broker offset exhausted");
  std::uint64_t bytes = 0;
  if (__builtin_add_overflow(s->retained_bytes, accounted, &bytes))
    return broker_error(ErrorCode::Internal, "broker retained byte accounting overflow");
  const std::uint64_t offset = s->next_offset;
  s->next_offset += 1;
  s->retained_bytes = bytes;
  StreamReference r;
  r.offset = offset;
  r.message = message;
  r.death_count = death_count;
  r.current_exchange = std::move(current_exchange);
  r.current_routing_key = std::move(current_routing_key);
  s->records.push_back(std::move(r));
  return offset;
}

Result<std::uint64_t> BrokerStateMachine::append_initial_references_batch(StreamId stream,
                                                                          std::span<const MessageId> messages) {
  std::uint64_t sum = 0;
  std::uint64_t cached_segment = 0;
  const BrokerPayloadSegment* segment = nullptr;
  std::uint64_t share = 0;
  for (const MessageId id : messages) {
    const StoredPayloadRecord* m = payloads.get(id);
    if (m == nullptr) return broker_error(ErrorCode::Internal, "broker batch payload is missing");
    // A batch's messages share one segment: look it up once.
    if (segment == nullptr || cached_segment != m->segment) {
      segment = payload_segments.get(m->segment);
      if (segment == nullptr)
        return broker_error(ErrorCode::CorruptStorage, "broker payload segment table is incomplete");
      cached_segment = m->segment;
      share = segment->shared_ingress_bytes;
      if (share == 0) {
        share = segment->shared_amqp_ingress ? ingress_accounted_bytes(segment->shared_amqp_ingress)
                                             : ingress_accounted_bytes(segment->shared_kafka_ingress);
      }
    }
    std::uint64_t accounted = 0;
    if (__builtin_add_overflow(m->retained_bytes, share, &accounted))
      return broker_error(ErrorCode::Internal, "broker accounted byte length overflow");
    if (__builtin_add_overflow(sum, accounted, &sum))
      return broker_error(ErrorCode::Internal, "broker retained byte accounting overflow");
  }
  StreamState* s = streams.get_mut(stream);
  if (s == nullptr) return broker_error(ErrorCode::Internal, "broker stream does not exist");
  std::uint64_t end = 0;
  if (__builtin_add_overflow(s->next_offset, static_cast<std::uint64_t>(messages.size()), &end))
    return broker_error(ErrorCode::Internal, "broker offset exhausted");
  std::uint64_t bytes = 0;
  if (__builtin_add_overflow(s->retained_bytes, sum, &bytes))
    return broker_error(ErrorCode::Internal, "broker retained byte accounting overflow");
  const std::uint64_t first = s->next_offset;
  std::uint64_t offset = first;
  for (const MessageId id : messages) {
    StreamReference r;
    r.offset = offset++;
    r.message = id;
    s->records.push_back(std::move(r));
  }
  s->next_offset = end;
  s->retained_bytes = bytes;
  return first;
}

// ---------------------------------------------------------------------------
// Kafka batches.

bool kafka_batch_is_raw(std::span<const KafkaBatchRecord> records) noexcept {
  for (const KafkaBatchRecord& r : records)
    if (!r.create_time_ms || r.key || !r.headers.empty() || r.value_is_null) return false;
  return true;
}

Result<BrokerReply> publish_kafka_batch(BrokerStateMachine& state, BrokerCommand::PublishKafkaBatch command,
                                        const storage::SegmentStore& segments) {
  QV_CHECK(validate_kafka_batch(command.records));
  const StreamId stream = QV_TRY(state.partition_stream(command.project, command.topic, command.partition));
  const std::uint64_t count = command.records.size();
  if (count > kMax32) return broker_error(ErrorCode::InvalidData, "Kafka partition batch exceeds u32 records");
  if (!state.streams.contains_key(stream))
    return broker_error(ErrorCode::Internal, "Kafka partition stream is missing");
  QV_CHECK(check_message_ids(state, count));
  const std::uint64_t expected = state.streams.get(stream)->next_offset;
  QV_CHECK(check_stream_room(state, stream, count));

  if (kafka_batch_is_raw(command.records))
    return state.publish_raw_kafka_batch(command.project, stream, expected, static_cast<std::uint32_t>(count),
                                         command.resolved_time_ms, std::move(command.records), segments);

  std::vector<IngressMetadata> envelopes;
  envelopes.reserve(count);
  for (KafkaBatchRecord& r : command.records)
    envelopes.emplace_back(KafkaIngress{r.create_time_ms, std::move(r.key), std::move(r.headers), r.value_is_null});
  std::vector<PendingPayloadRecord> pending;
  pending.reserve(count);
  std::vector<MessageId> ids;
  ids.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t id = 0;
    if (__builtin_add_overflow(state.next_message_id, i + 1, &id))
      return broker_error(ErrorCode::Internal, "message ID exhausted");
    ids.push_back(MessageId{id});
    pending.push_back(PendingPayloadRecord{MessageId{id}, &envelopes[i], command.records[i].payload});
  }
  const WrittenPayloadSegment written =
      QV_TRY(write_payload_segment_batch(command.project, command.resolved_time_ms, pending, segments));
  const std::uint64_t segment = QV_TRY(state.allocate_payload_segment_with_shared_ingress(
      written.descriptor, static_cast<std::uint32_t>(count), std::nullopt, std::nullopt));
  for (std::uint64_t i = 0; i < count; ++i) {
    QV_CHECK(allocate_message_in_segment(state, ids[i], command.resolved_time_ms, envelopes[i],
                                         command.records[i].payload.size(), written.checksums[i], segment,
                                         written.locations[i]));
  }
  const std::uint64_t first = QV_TRY(state.append_initial_references_batch(stream, ids));
  if (first != expected)
    return broker_error(ErrorCode::Internal, "Kafka atomic batch offset changed during publication");
  return BrokerReply::KafkaBatchPublished{first, static_cast<std::uint32_t>(count)};
}

Result<BrokerReply> BrokerStateMachine::publish_raw_kafka_batch(
    const ProjectId& project, StreamId stream, std::uint64_t expected_first_offset, std::uint32_t record_count,
    std::int64_t resolved_time_ms, std::vector<KafkaBatchRecord> records, const storage::SegmentStore& segments) {
  const WrittenPayloadSegment written = QV_TRY(write_raw_kafka_payload_segment_batch(project, records, segments));
  const std::uint64_t segment_id = QV_TRY(allocate_payload_segment_with_shared_ingress(
      written.descriptor, record_count, std::nullopt, IngressMetadata(KafkaIngress{})));
  std::vector<MessageId> ids;
  ids.reserve(records.size());
  // Nothing below changes the segment table: one lookup serves every record.
  const BrokerPayloadSegment* segment = payload_segments.get(segment_id);
  const std::uint64_t file_bytes = segment != nullptr ? segment->descriptor.bytes : 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const KafkaBatchRecord& r = records[i];
    if (next_message_id == kMax64) return broker_error(ErrorCode::Internal, "message ID exhausted");
    const MessageId id{next_message_id + 1};
    if (!r.create_time_ms)
      return broker_error(ErrorCode::Internal, "raw Kafka record lost its validated create timestamp");
    if (r.payload.size() > kMaxPayloadBytes)
      return broker_error(ErrorCode::Backpressure, "broker payload exceeds 256 MiB");
    if (segment == nullptr) return broker_error(ErrorCode::Internal, "broker payload segment is missing");
    const storage::SegmentRecordLocation location = written.locations[i];
    std::uint64_t end = 0;
    if (location.bytes < r.payload.size() || __builtin_add_overflow(location.offset, location.bytes, &end) ||
        end > file_bytes)
      return broker_error(ErrorCode::Internal, "broker payload record extent differs from its segment");
    next_message_id = id.value;
    StoredPayloadRecord stored;
    stored.id = id;
    stored.resolved_time_ms = resolved_time_ms;
    stored.segment = segment_id;
    stored.location = location;
    stored.retained_bytes = location.bytes;
    stored.payload_bytes = r.payload.size();
    stored.checksum = written.checksums[i];
    stored.kafka_time_ms = r.create_time_ms;
    QV_CHECK(payloads.insert(std::move(stored)));
    ids.push_back(id);
  }
  const std::uint64_t first = QV_TRY(append_initial_references_batch(stream, ids));
  if (first != expected_first_offset)
    return broker_error(ErrorCode::Internal, "Kafka atomic batch offset changed during raw publication");
  return BrokerReply::KafkaBatchPublished{expected_first_offset, record_count};
}

// ---------------------------------------------------------------------------
// AMQP.

Result<BrokerReply> publish_amqp(BrokerStateMachine& state, BrokerCommand::PublishAmqp command,
                                 const storage::SegmentStore& segments) {
  const TargetSet targets = QV_TRY(state.amqp_targets(command.project, command.exchange, command.routing_key));
  if (targets.empty()) return BrokerReply::Published{};
  QV_CHECK(check_message_ids(state, 1));
  for (const StreamId s : targets) QV_CHECK(check_stream_room(state, s, 1));
  const MessageId id{state.next_message_id + 1};
  const IngressMetadata envelope(
      AmqpIngress{command.exchange, command.routing_key, std::move(command.properties), std::move(command.headers), 0});
  const PendingPayloadRecord pending{id, &envelope, command.payload};
  const WrittenPayloadSegment written =
      QV_TRY(write_raw_amqp_payload_segment_batch(command.project, std::span(&pending, 1), segments));
  if (written.locations.empty() || written.checksums.empty())
    return broker_error(ErrorCode::Internal, "broker payload segment omitted its record extent");
  const std::uint64_t segment =
      QV_TRY(state.allocate_payload_segment_with_shared_ingress(written.descriptor, 1, envelope, std::nullopt));
  QV_CHECK(allocate_message_in_segment(state, id, command.resolved_time_ms, envelope, command.payload.size(),
                                       written.checksums[0], segment, written.locations[0]));
  BrokerReply::Published reply;
  reply.message = id;
  for (const StreamId s : targets) {
    const std::uint64_t offset =
        QV_TRY(state.append_reference_with_route(s, id, command.exchange, command.routing_key, 0));
    reply.offsets.emplace_back(s, offset);
  }
  return reply;
}

Result<BrokerReply> publish_amqp_batch(BrokerStateMachine& state, BrokerCommand::PublishAmqpBatch command,
                                       const storage::SegmentStore& segments) {
  QV_CHECK(validate_amqp_batch(command.records));
  struct Kept {
    std::size_t position;
    TargetSet targets;
  };
  std::vector<Kept> kept;
  std::map<StreamId, std::uint64_t> per_stream;
  for (std::size_t i = 0; i < command.records.size(); ++i) {
    const AmqpBatchRecord& r = command.records[i];
    TargetSet targets = QV_TRY(state.amqp_targets(command.project, r.exchange, r.routing_key));
    if (targets.empty()) continue;
    for (const StreamId s : targets) per_stream[s] += 1;
    kept.push_back(Kept{i, std::move(targets)});
  }
  for (const auto& [stream, count] : per_stream) {
    QV_CHECK(check_message_ids(state, count));
    QV_CHECK(check_stream_room(state, stream, count));
  }
  BrokerReply::AmqpBatchPublished reply;
  reply.offsets.resize(command.records.size());
  if (kept.empty()) return reply;

  std::vector<IngressMetadata> envelopes;
  envelopes.reserve(kept.size());
  std::vector<PendingPayloadRecord> pending;
  pending.reserve(kept.size());
  for (std::size_t k = 0; k < kept.size(); ++k) {
    AmqpBatchRecord& r = command.records[kept[k].position];
    envelopes.emplace_back(AmqpIngress{r.exchange, r.routing_key, std::move(r.properties), std::move(r.headers), 0});
  }
  for (std::size_t k = 0; k < kept.size(); ++k) {
    std::uint64_t id = 0;
    if (__builtin_add_overflow(state.next_message_id, static_cast<std::uint64_t>(k) + 1, &id))
      return broker_error(ErrorCode::Internal, "message ID exhausted");
    pending.push_back(PendingPayloadRecord{MessageId{id}, &envelopes[k], command.records[kept[k].position].payload});
  }
  bool uniform = true;
  for (std::size_t k = 1; k < envelopes.size() && uniform; ++k) uniform = envelopes[k] == envelopes[0];
  std::optional<IngressMetadata> shared;
  WrittenPayloadSegment written;
  if (uniform) {
    written = QV_TRY(write_raw_amqp_payload_segment_batch(command.project, pending, segments));
    shared = envelopes[0];
  } else {
    written = QV_TRY(write_payload_segment_batch(command.project, command.resolved_time_ms, pending, segments));
  }
  if (kept.size() > kMax32) return broker_error(ErrorCode::Internal, "AMQP batch record count exceeds u32");
  const std::uint64_t segment = QV_TRY(state.allocate_payload_segment_with_shared_ingress(
      written.descriptor, static_cast<std::uint32_t>(kept.size()), std::move(shared), std::nullopt));
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const AmqpBatchRecord& r = command.records[kept[k].position];
    QV_CHECK(allocate_message_in_segment(state, pending[k].id, command.resolved_time_ms, envelopes[k], r.payload.size(),
                                         written.checksums[k], segment, written.locations[k]));
    auto& offsets = reply.offsets[kept[k].position];
    for (const StreamId s : kept[k].targets) {
      const std::uint64_t offset =
          QV_TRY(state.append_reference_with_route(s, pending[k].id, r.exchange, r.routing_key, 0));
      offsets.emplace_back(s, offset);
    }
  }
  return reply;
}

Result<BrokerReply> publish_amqp_uniform_batch(BrokerStateMachine& state,
                                               BrokerCommand::PublishAmqpUniformBatch command,
                                               const storage::SegmentStore& segments) {
  QV_CHECK(validate_amqp_uniform_batch(command.properties, command.headers, command.payloads));
  const TargetSet targets = QV_TRY(state.amqp_targets(command.project, command.exchange, command.routing_key));
  const std::uint64_t count = command.payloads.size();
  QV_CHECK(check_message_ids(state, count));
  for (const StreamId s : targets) QV_CHECK(check_stream_room(state, s, count));
  if (count > kMax32) return broker_error(ErrorCode::Internal, "AMQP batch record count exceeds u32");
  if (targets.empty()) return BrokerReply::AmqpUniformBatchPublished{static_cast<std::uint32_t>(count), false};

  const IngressMetadata envelope(
      AmqpIngress{command.exchange, command.routing_key, std::move(command.properties), std::move(command.headers), 0});
  std::vector<MessageId> ids;
  ids.reserve(count);
  std::vector<PendingPayloadRecord> pending;
  pending.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const MessageId id{state.next_message_id + 1 + i};
    ids.push_back(id);
    pending.push_back(PendingPayloadRecord{id, &envelope, command.payloads[i]});
  }
  const WrittenPayloadSegment written =
      QV_TRY(write_raw_amqp_payload_segment_batch(command.project, pending, segments));
  const std::uint64_t segment = QV_TRY(state.allocate_payload_segment_with_shared_ingress(
      written.descriptor, static_cast<std::uint32_t>(count), envelope, std::nullopt));
  for (std::uint64_t i = 0; i < count; ++i) {
    QV_CHECK(allocate_message_in_segment(state, ids[i], command.resolved_time_ms, envelope, command.payloads[i].size(),
                                         written.checksums[i], segment, written.locations[i]));
  }
  for (const StreamId s : targets) QV_CHECK(state.append_initial_references_batch(s, ids));
  return BrokerReply::AmqpUniformBatchPublished{static_cast<std::uint32_t>(count), true};
}

}  // namespace qv::server::broker
