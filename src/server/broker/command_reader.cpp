// Reads logged broker commands back from their buffered CBOR tree. One scheme
// serves every kind and nested record: a map by name (text, byte-string or
// field-number keys; unknown and repeated keys refused; required fields
// checked in declaration order after the last entry) or an array by
// position. The first fault ends the reading with one decode error.

#include <fmt/format.h>

#include "server/broker/command.h"
#include "server/broker/item_fields.h"

namespace qv::server::broker {

namespace cbor = types::cbor;
using cbor::DecodeResult;
using cbor::fail_decode;
using cbor::Item;
using cbor::Unexpected;
using C = BrokerCommand;

using namespace item_fields;

namespace {

// ---------------------------------------------------------------------------
// Nested records and kinds

const RecordSpec<RetentionPolicy, 2> kRetention{
    "struct RetentionPolicy",
    "struct RetentionPolicy with 2 elements",
    {{
        QV_FIELD(RetentionPolicy, max_age_ms,
                 ([](const Item& i) { return read_optional<std::uint64_t>(i, read_u64); })),
        QV_FIELD(RetentionPolicy, max_bytes, ([](const Item& i) { return read_optional<std::uint64_t>(i, read_u64); })),
    }},
    0b11,
};

DecodeResult<RetentionPolicy> read_retention(const Item& it) { return read_record(Content{&it}, kRetention); }

DecodeResult<Bytes> read_bytes_field(const Item& it) { return read_bytes(it); }
DecodeResult<std::optional<Bytes>> read_opt_bytes(const Item& it) { return read_optional<Bytes>(it, read_bytes); }
DecodeResult<std::optional<std::int64_t>> read_opt_i64(const Item& it) {
  return read_optional<std::int64_t>(it, read_i64);
}
DecodeResult<std::optional<std::int32_t>> read_opt_i32(const Item& it) {
  return read_optional<std::int32_t>(it, read_i32);
}
DecodeResult<std::optional<std::string>> read_opt_text(const Item& it) {
  return read_optional<std::string>(it, read_text);
}
DecodeResult<std::optional<types::Uuid>> read_opt_uuid(const Item& it) {
  return read_optional<types::Uuid>(it, read_uuid);
}

const RecordSpec<KafkaBatchRecord, 5> kKafkaRecord{
    "struct KafkaBatchRecord",
    "struct KafkaBatchRecord with 5 elements",
    {{
        QV_FIELD(KafkaBatchRecord, create_time_ms, read_opt_i64),
        QV_FIELD(KafkaBatchRecord, key, read_opt_bytes),
        QV_FIELD(KafkaBatchRecord, headers, read_byte_map),
        QV_FIELD(KafkaBatchRecord, payload, read_bytes_field),
        QV_FIELD(KafkaBatchRecord, value_is_null, read_bool),
    }},
    0b10011,
    true,
};

const RecordSpec<AmqpBatchRecord, 6> kAmqpRecord{
    "struct AmqpBatchRecord",
    "struct AmqpBatchRecord with 6 elements",
    {{
        QV_FIELD(AmqpBatchRecord, exchange, read_text),
        QV_FIELD(AmqpBatchRecord, routing_key, read_text),
        QV_FIELD(AmqpBatchRecord, mandatory, read_bool),
        QV_FIELD(AmqpBatchRecord, properties, read_byte_map),
        QV_FIELD(AmqpBatchRecord, headers, read_byte_map),
        QV_FIELD(AmqpBatchRecord, payload, read_bytes_field),
    }},
};

template <typename Rec, std::size_t N>
DecodeResult<std::vector<Rec>> read_record_list(const Item& it, const RecordSpec<Rec, N>& spec) {
  if (!it.is(Item::Kind::Array)) return fail_decode(cbor::invalid_type(it.unexpected(), "a sequence"));
  std::vector<Rec> out;
  out.reserve(it.elements().size());
  for (const Item& e : it.elements()) out.push_back(QV_TRY(read_record(Content{&e}, spec)));
  return out;
}
DecodeResult<std::vector<KafkaBatchRecord>> read_kafka_records(const Item& it) {
  return read_record_list(it, kKafkaRecord);
}
DecodeResult<std::vector<AmqpBatchRecord>> read_amqp_records(const Item& it) {
  return read_record_list(it, kAmqpRecord);
}

// An externally tagged form: a name, or a map of one entry naming the form
// (by name or number) with the form's value. Returns the form and its value
// (null for a bare name).
DecodeResult<std::pair<std::size_t, const Item*>> read_form(const Item& it, cbor::Names names) {
  auto identify = [&](const Item& k) -> DecodeResult<std::size_t> {
    if (k.is(Item::Kind::Text) || k.is(Item::Kind::Bytes)) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == k.str()) return i;
      }
      return fail_decode(cbor::unknown_variant(k.str(), names));
    }
    if (k.is(Item::Kind::Integer) && !k.negative()) {
      if (k.raw() < names.size()) return static_cast<std::size_t>(k.raw());
      return fail_decode(cbor::invalid_value(k.unexpected(), fmt::format("variant index 0 <= i < {}", names.size())));
    }
    return fail_decode(cbor::invalid_type(k.unexpected(), "variant identifier"));
  };
  if (it.is(Item::Kind::Text) || it.is(Item::Kind::Bytes)) {
    // A bare name, never a number.
    const std::size_t f = QV_TRY(identify(it));
    return std::pair<std::size_t, const Item*>(f, nullptr);
  }
  if (it.is(Item::Kind::Map)) {
    if (it.map_size() != 1) {
      return fail_decode(cbor::invalid_value(Unexpected::simple(Unexpected::Kind::Map), "map with a single key"));
    }
    const std::size_t f = QV_TRY(identify(it.key(0)));
    return std::pair<std::size_t, const Item*>(f, &it.value(0));
  }
  return fail_decode(cbor::invalid_type(it.unexpected(), "string or map"));
}

// A form without a value given in map form holds an empty map.
DecodeResult<void> unit_value(const Item* v) {
  if (v == nullptr) return {};
  if (v->is(Item::Kind::Map) && v->map_size() == 0) return {};
  return fail_decode(cbor::invalid_type(v->unexpected(), "unit variant"));
}

DecodeResult<QueueKind> read_queue_kind(const Item& it) {
  auto [f, v] = QV_TRY(read_form(it, kQueueKindNames));
  QV_CHECK(unit_value(v));
  return static_cast<QueueKind>(f);
}

DecodeResult<AmqpExchangeKind> read_exchange_kind(const Item& it) {
  auto [f, v] = QV_TRY(read_form(it, kExchangeKindNames));
  QV_CHECK(unit_value(v));
  return static_cast<AmqpExchangeKind>(f);
}

constexpr std::array<std::string_view, 5> kOffsetNames = {"First", "Last", "Absolute", "Timestamp", "Next"};

DecodeResult<StreamOffset> read_stream_offset(const Item& it) {
  auto [f, v] = QV_TRY(read_form(it, kOffsetNames));
  const auto kind = static_cast<StreamOffset::Kind>(f);
  if (kind == StreamOffset::Kind::Absolute || kind == StreamOffset::Kind::Timestamp) {
    if (v == nullptr) {
      return fail_decode(cbor::invalid_type(Unexpected::simple(Unexpected::Kind::UnitVariant), "newtype variant"));
    }
    if (kind == StreamOffset::Kind::Absolute) return StreamOffset::at(QV_TRY(read_u64(*v)));
    const std::int64_t ms = QV_TRY(read_i64(*v));
    return StreamOffset::from_time(ms);
  }
  QV_CHECK(unit_value(v));
  return StreamOffset{kind, 0, 0};
}

// ---------------------------------------------------------------------------
// The 30 kinds

const RecordSpec<C::CreateTopic, 4> kCreateTopic{
    "struct variant BrokerCommand::CreateTopic",
    "struct variant BrokerCommand::CreateTopic with 4 elements",
    {{QV_FIELD(C::CreateTopic, project, read_project), QV_FIELD(C::CreateTopic, name, read_text),
      QV_FIELD(C::CreateTopic, partitions, read_u16), QV_FIELD(C::CreateTopic, retention, read_retention)}},
};
const RecordSpec<C::SetTopicRetention, 3> kSetTopicRetention{
    "struct variant BrokerCommand::SetTopicRetention",
    "struct variant BrokerCommand::SetTopicRetention with 3 elements",
    {{QV_FIELD(C::SetTopicRetention, project, read_project), QV_FIELD(C::SetTopicRetention, name, read_text),
      QV_FIELD(C::SetTopicRetention, retention, read_retention)}},
};
const RecordSpec<C::DeleteTopic, 2> kDeleteTopic{
    "struct variant BrokerCommand::DeleteTopic",
    "struct variant BrokerCommand::DeleteTopic with 2 elements",
    {{QV_FIELD(C::DeleteTopic, project, read_project), QV_FIELD(C::DeleteTopic, name, read_text)}},
};
const RecordSpec<C::ClearTopic, 2> kClearTopic{
    "struct variant BrokerCommand::ClearTopic",
    "struct variant BrokerCommand::ClearTopic with 2 elements",
    {{QV_FIELD(C::ClearTopic, project, read_project), QV_FIELD(C::ClearTopic, name, read_text)}},
};
const RecordSpec<C::CreateExchange, 5> kCreateExchange{
    "struct variant BrokerCommand::CreateExchange",
    "struct variant BrokerCommand::CreateExchange with 5 elements",
    {{QV_FIELD(C::CreateExchange, project, read_project), QV_FIELD(C::CreateExchange, name, read_text),
      QV_FIELD(C::CreateExchange, kind, read_exchange_kind), QV_FIELD(C::CreateExchange, durable, read_bool),
      QV_FIELD(C::CreateExchange, passive, read_bool)}},
};
const RecordSpec<C::CreateQueue, 10> kCreateQueue{
    "struct variant BrokerCommand::CreateQueue",
    "struct variant BrokerCommand::CreateQueue with 10 elements",
    {{QV_FIELD(C::CreateQueue, project, read_project), QV_FIELD(C::CreateQueue, name, read_text),
      QV_FIELD(C::CreateQueue, kind, read_queue_kind), QV_FIELD(C::CreateQueue, durable, read_bool),
      QV_FIELD(C::CreateQueue, passive, read_bool), QV_FIELD(C::CreateQueue, dead_letter_exchange, read_opt_text),
      QV_FIELD(C::CreateQueue, dead_letter_routing_key, read_opt_text),
      QV_FIELD(C::CreateQueue, retention, read_retention), QV_FIELD(C::CreateQueue, exclusive_owner, read_opt_uuid),
      QV_FIELD(C::CreateQueue, auto_delete, read_bool)}},
    (1u << 5) | (1u << 6) | (1u << 8),
};
const RecordSpec<C::SetQueueRetention, 3> kSetQueueRetention{
    "struct variant BrokerCommand::SetQueueRetention",
    "struct variant BrokerCommand::SetQueueRetention with 3 elements",
    {{QV_FIELD(C::SetQueueRetention, project, read_project), QV_FIELD(C::SetQueueRetention, name, read_text),
      QV_FIELD(C::SetQueueRetention, retention, read_retention)}},
};
const RecordSpec<C::RegisterConsumer, 4> kRegisterConsumer{
    "struct variant BrokerCommand::RegisterConsumer",
    "struct variant BrokerCommand::RegisterConsumer with 4 elements",
    {{QV_FIELD(C::RegisterConsumer, project, read_project), QV_FIELD(C::RegisterConsumer, queue, read_text),
      QV_FIELD(C::RegisterConsumer, owner, read_uuid), QV_FIELD(C::RegisterConsumer, consumer, read_u64)}},
};
const RecordSpec<C::UnregisterConsumer, 4> kUnregisterConsumer{
    "struct variant BrokerCommand::UnregisterConsumer",
    "struct variant BrokerCommand::UnregisterConsumer with 4 elements",
    {{QV_FIELD(C::UnregisterConsumer, project, read_project), QV_FIELD(C::UnregisterConsumer, queue, read_text),
      QV_FIELD(C::UnregisterConsumer, owner, read_uuid), QV_FIELD(C::UnregisterConsumer, consumer, read_u64)}},
};
const RecordSpec<C::ReleaseConnection, 2> kReleaseConnection{
    "struct variant BrokerCommand::ReleaseConnection",
    "struct variant BrokerCommand::ReleaseConnection with 2 elements",
    {{QV_FIELD(C::ReleaseConnection, project, read_project), QV_FIELD(C::ReleaseConnection, owner, read_uuid)}},
};
const RecordSpec<C::BindQueue, 4> kBindQueue{
    "struct variant BrokerCommand::BindQueue",
    "struct variant BrokerCommand::BindQueue with 4 elements",
    {{QV_FIELD(C::BindQueue, project, read_project), QV_FIELD(C::BindQueue, exchange, read_text),
      QV_FIELD(C::BindQueue, queue, read_text), QV_FIELD(C::BindQueue, routing_key, read_text)}},
};
const RecordSpec<C::UnbindQueue, 4> kUnbindQueue{
    "struct variant BrokerCommand::UnbindQueue",
    "struct variant BrokerCommand::UnbindQueue with 4 elements",
    {{QV_FIELD(C::UnbindQueue, project, read_project), QV_FIELD(C::UnbindQueue, exchange, read_text),
      QV_FIELD(C::UnbindQueue, queue, read_text), QV_FIELD(C::UnbindQueue, routing_key, read_text)}},
};
const RecordSpec<C::PurgeQueue, 2> kPurgeQueue{
    "struct variant BrokerCommand::PurgeQueue",
    "struct variant BrokerCommand::PurgeQueue with 2 elements",
    {{QV_FIELD(C::PurgeQueue, project, read_project), QV_FIELD(C::PurgeQueue, name, read_text)}},
};
const RecordSpec<C::DeleteQueue, 4> kDeleteQueue{
    "struct variant BrokerCommand::DeleteQueue",
    "struct variant BrokerCommand::DeleteQueue with 4 elements",
    {{QV_FIELD(C::DeleteQueue, project, read_project), QV_FIELD(C::DeleteQueue, name, read_text),
      QV_FIELD(C::DeleteQueue, if_unused, read_bool), QV_FIELD(C::DeleteQueue, if_empty, read_bool)}},
};
const RecordSpec<C::DeleteExchange, 3> kDeleteExchange{
    "struct variant BrokerCommand::DeleteExchange",
    "struct variant BrokerCommand::DeleteExchange with 3 elements",
    {{QV_FIELD(C::DeleteExchange, project, read_project), QV_FIELD(C::DeleteExchange, name, read_text),
      QV_FIELD(C::DeleteExchange, if_unused, read_bool)}},
};
const RecordSpec<C::PublishKafkaBatch, 5> kPublishKafkaBatch{
    "struct variant BrokerCommand::PublishKafkaBatch",
    "struct variant BrokerCommand::PublishKafkaBatch with 5 elements",
    {{QV_FIELD(C::PublishKafkaBatch, project, read_project), QV_FIELD(C::PublishKafkaBatch, topic, read_text),
      QV_FIELD(C::PublishKafkaBatch, partition, read_i32), QV_FIELD(C::PublishKafkaBatch, resolved_time_ms, read_i64),
      QV_FIELD(C::PublishKafkaBatch, records, read_kafka_records)}},
};
const RecordSpec<C::PublishAmqp, 8> kPublishAmqp{
    "struct variant BrokerCommand::PublishAmqp",
    "struct variant BrokerCommand::PublishAmqp with 8 elements",
    {{QV_FIELD(C::PublishAmqp, project, read_project), QV_FIELD(C::PublishAmqp, exchange, read_text),
      QV_FIELD(C::PublishAmqp, routing_key, read_text), QV_FIELD(C::PublishAmqp, mandatory, read_bool),
      QV_FIELD(C::PublishAmqp, resolved_time_ms, read_i64), QV_FIELD(C::PublishAmqp, properties, read_byte_map),
      QV_FIELD(C::PublishAmqp, headers, read_byte_map), QV_FIELD(C::PublishAmqp, payload, read_bytes_field)}},
};
const RecordSpec<C::PublishAmqpBatch, 3> kPublishAmqpBatch{
    "struct variant BrokerCommand::PublishAmqpBatch",
    "struct variant BrokerCommand::PublishAmqpBatch with 3 elements",
    {{QV_FIELD(C::PublishAmqpBatch, project, read_project), QV_FIELD(C::PublishAmqpBatch, resolved_time_ms, read_i64),
      QV_FIELD(C::PublishAmqpBatch, records, read_amqp_records)}},
};
const RecordSpec<C::PublishAmqpUniformBatch, 8> kPublishAmqpUniformBatch{
    "struct variant BrokerCommand::PublishAmqpUniformBatch",
    "struct variant BrokerCommand::PublishAmqpUniformBatch with 8 elements",
    {{QV_FIELD(C::PublishAmqpUniformBatch, project, read_project),
      QV_FIELD(C::PublishAmqpUniformBatch, resolved_time_ms, read_i64),
      QV_FIELD(C::PublishAmqpUniformBatch, exchange, read_text),
      QV_FIELD(C::PublishAmqpUniformBatch, routing_key, read_text),
      QV_FIELD(C::PublishAmqpUniformBatch, mandatory, read_bool),
      QV_FIELD(C::PublishAmqpUniformBatch, properties, read_byte_map),
      QV_FIELD(C::PublishAmqpUniformBatch, headers, read_byte_map),
      QV_FIELD(C::PublishAmqpUniformBatch, payloads, read_byte_list)}},
};
const RecordSpec<C::CommitOffset, 7> kCommitOffset{
    "struct variant BrokerCommand::CommitOffset",
    "struct variant BrokerCommand::CommitOffset with 7 elements",
    {{QV_FIELD(C::CommitOffset, project, read_project), QV_FIELD(C::CommitOffset, group, read_text),
      QV_FIELD(C::CommitOffset, topic, read_text), QV_FIELD(C::CommitOffset, partition, read_i32),
      QV_FIELD(C::CommitOffset, offset, read_u64), QV_FIELD(C::CommitOffset, generation, read_opt_i32),
      QV_FIELD(C::CommitOffset, member, read_opt_text)}},
    (1u << 5) | (1u << 6),
};
const RecordSpec<C::JoinGroup, 6> kJoinGroup{
    "struct variant BrokerCommand::JoinGroup",
    "struct variant BrokerCommand::JoinGroup with 6 elements",
    {{QV_FIELD(C::JoinGroup, project, read_project), QV_FIELD(C::JoinGroup, group, read_text),
      QV_FIELD(C::JoinGroup, member, read_text), QV_FIELD(C::JoinGroup, session_timeout_ms, read_u32),
      QV_FIELD(C::JoinGroup, resolved_time_ms, read_i64), QV_FIELD(C::JoinGroup, protocols, read_byte_map)}},
};
const RecordSpec<C::SyncGroup, 4> kSyncGroup{
    "struct variant BrokerCommand::SyncGroup",
    "struct variant BrokerCommand::SyncGroup with 4 elements",
    {{QV_FIELD(C::SyncGroup, project, read_project), QV_FIELD(C::SyncGroup, group, read_text),
      QV_FIELD(C::SyncGroup, generation, read_i32), QV_FIELD(C::SyncGroup, assignments, read_byte_map)}},
};
const RecordSpec<C::LeaveGroup, 3> kLeaveGroup{
    "struct variant BrokerCommand::LeaveGroup",
    "struct variant BrokerCommand::LeaveGroup with 3 elements",
    {{QV_FIELD(C::LeaveGroup, project, read_project), QV_FIELD(C::LeaveGroup, group, read_text),
      QV_FIELD(C::LeaveGroup, member, read_text)}},
};
const RecordSpec<C::HeartbeatGroup, 5> kHeartbeatGroup{
    "struct variant BrokerCommand::HeartbeatGroup",
    "struct variant BrokerCommand::HeartbeatGroup with 5 elements",
    {{QV_FIELD(C::HeartbeatGroup, project, read_project), QV_FIELD(C::HeartbeatGroup, group, read_text),
      QV_FIELD(C::HeartbeatGroup, generation, read_i32), QV_FIELD(C::HeartbeatGroup, member, read_text),
      QV_FIELD(C::HeartbeatGroup, resolved_time_ms, read_i64)}},
};
const RecordSpec<C::Ack, 6> kAck{
    "struct variant BrokerCommand::Ack",
    "struct variant BrokerCommand::Ack with 6 elements",
    {{QV_FIELD(C::Ack, project, read_project), QV_FIELD(C::Ack, queue, read_text), QV_FIELD(C::Ack, owner, read_uuid),
      QV_FIELD(C::Ack, consumer, read_u64), QV_FIELD(C::Ack, delivery_tag, read_u64),
      QV_FIELD(C::Ack, multiple, read_bool)}},
};
const RecordSpec<C::Nack, 7> kNack{
    "struct variant BrokerCommand::Nack",
    "struct variant BrokerCommand::Nack with 7 elements",
    {{QV_FIELD(C::Nack, project, read_project), QV_FIELD(C::Nack, queue, read_text),
      QV_FIELD(C::Nack, owner, read_uuid), QV_FIELD(C::Nack, consumer, read_u64),
      QV_FIELD(C::Nack, delivery_tag, read_u64), QV_FIELD(C::Nack, multiple, read_bool),
      QV_FIELD(C::Nack, requeue, read_bool)}},
};
const RecordSpec<C::DeliverQueue, 8> kDeliverQueue{
    "struct variant BrokerCommand::DeliverQueue",
    "struct variant BrokerCommand::DeliverQueue with 8 elements",
    {{QV_FIELD(C::DeliverQueue, project, read_project), QV_FIELD(C::DeliverQueue, queue, read_text),
      QV_FIELD(C::DeliverQueue, offset, read_stream_offset), QV_FIELD(C::DeliverQueue, maximum, read_u32),
      QV_FIELD(C::DeliverQueue, owner, read_uuid), QV_FIELD(C::DeliverQueue, consumer, read_u64),
      QV_FIELD(C::DeliverQueue, automatic_ack, read_bool), QV_FIELD(C::DeliverQueue, resolved_time_ms, read_i64)}},
};
const RecordSpec<C::RenewDeliveryLease, 3> kRenewDeliveryLease{
    "struct variant BrokerCommand::RenewDeliveryLease",
    "struct variant BrokerCommand::RenewDeliveryLease with 3 elements",
    {{QV_FIELD(C::RenewDeliveryLease, project, read_project), QV_FIELD(C::RenewDeliveryLease, owner, read_uuid),
      QV_FIELD(C::RenewDeliveryLease, resolved_time_ms, read_i64)}},
};
const RecordSpec<C::ReleaseDeliveryLease, 2> kReleaseDeliveryLease{
    "struct variant BrokerCommand::ReleaseDeliveryLease",
    "struct variant BrokerCommand::ReleaseDeliveryLease with 2 elements",
    {{QV_FIELD(C::ReleaseDeliveryLease, project, read_project), QV_FIELD(C::ReleaseDeliveryLease, owner, read_uuid)}},
};
const RecordSpec<C::Retain, 2> kRetain{
    "struct variant BrokerCommand::Retain",
    "struct variant BrokerCommand::Retain with 2 elements",
    {{QV_FIELD(C::Retain, project, read_project), QV_FIELD(C::Retain, resolved_time_ms, read_i64)}},
};

#undef QV_FIELD

template <typename Rec, std::size_t N>
DecodeResult<BrokerCommand> read_kind(const Content& c, const RecordSpec<Rec, N>& spec) {
  return BrokerCommand(QV_TRY(read_record(c, spec)));
}

DecodeResult<BrokerCommand> read_kind(C::Kind kind, const Content& c) {
  switch (kind) {
    case C::Kind::CreateTopic: return read_kind(c, kCreateTopic);
    case C::Kind::SetTopicRetention: return read_kind(c, kSetTopicRetention);
    case C::Kind::DeleteTopic: return read_kind(c, kDeleteTopic);
    case C::Kind::ClearTopic: return read_kind(c, kClearTopic);
    case C::Kind::CreateExchange: return read_kind(c, kCreateExchange);
    case C::Kind::CreateQueue: return read_kind(c, kCreateQueue);
    case C::Kind::SetQueueRetention: return read_kind(c, kSetQueueRetention);
    case C::Kind::RegisterConsumer: return read_kind(c, kRegisterConsumer);
    case C::Kind::UnregisterConsumer: return read_kind(c, kUnregisterConsumer);
    case C::Kind::ReleaseConnection: return read_kind(c, kReleaseConnection);
    case C::Kind::BindQueue: return read_kind(c, kBindQueue);
    case C::Kind::UnbindQueue: return read_kind(c, kUnbindQueue);
    case C::Kind::PurgeQueue: return read_kind(c, kPurgeQueue);
    case C::Kind::DeleteQueue: return read_kind(c, kDeleteQueue);
    case C::Kind::DeleteExchange: return read_kind(c, kDeleteExchange);
    case C::Kind::PublishKafkaBatch: return read_kind(c, kPublishKafkaBatch);
    case C::Kind::PublishAmqp: return read_kind(c, kPublishAmqp);
    case C::Kind::PublishAmqpBatch: return read_kind(c, kPublishAmqpBatch);
    case C::Kind::PublishAmqpUniformBatch: return read_kind(c, kPublishAmqpUniformBatch);
    case C::Kind::CommitOffset: return read_kind(c, kCommitOffset);
    case C::Kind::JoinGroup: return read_kind(c, kJoinGroup);
    case C::Kind::SyncGroup: return read_kind(c, kSyncGroup);
    case C::Kind::LeaveGroup: return read_kind(c, kLeaveGroup);
    case C::Kind::HeartbeatGroup: return read_kind(c, kHeartbeatGroup);
    case C::Kind::Ack: return read_kind(c, kAck);
    case C::Kind::Nack: return read_kind(c, kNack);
    case C::Kind::DeliverQueue: return read_kind(c, kDeliverQueue);
    case C::Kind::RenewDeliveryLease: return read_kind(c, kRenewDeliveryLease);
    case C::Kind::ReleaseDeliveryLease: return read_kind(c, kReleaseDeliveryLease);
    case C::Kind::Retain: return read_kind(c, kRetain);
  }
  types::panic("broker command kind out of range");
}

// A kind identifier: one of the 30 names (text or bytes) or the kind's number.
DecodeResult<C::Kind> read_kind_identifier(const Item& it) {
  if (it.is(Item::Kind::Text) || it.is(Item::Kind::Bytes)) {
    const std::string_view s = it.str();
    for (std::size_t i = 0; i < C::kKindCount; ++i) {
      if (kBrokerCommandNames[i] == s) return static_cast<C::Kind>(i);
    }
    return fail_decode(cbor::unknown_variant(s, kBrokerCommandNames));
  }
  if (it.is(Item::Kind::Integer) && !it.negative()) {
    if (it.raw() < C::kKindCount) return static_cast<C::Kind>(static_cast<std::size_t>(it.raw()));
    return fail_decode(cbor::invalid_value(it.unexpected(), "variant index 0 <= i < 30"));
  }
  return fail_decode(cbor::invalid_type(it.unexpected(), "variant identifier"));
}

bool is_type_key(const Item& k) { return (k.is(Item::Kind::Text) || k.is(Item::Kind::Bytes)) && k.str() == "type"; }

}  // namespace

DecodeResult<BrokerCommand> read_broker_command(const Item& item) {
  if (item.is(Item::Kind::Map)) {
    // Every entry is looked at for the kind first; the others are set aside
    // for the kind's reader.
    std::optional<std::size_t> kind_entry;
    C::Kind kind = C::Kind::CreateTopic;
    for (std::size_t i = 0; i < item.map_size(); ++i) {
      if (!is_type_key(item.key(i))) continue;
      if (kind_entry) return fail_decode(cbor::duplicate_field("type"));
      kind = QV_TRY(read_kind_identifier(item.value(i)));
      kind_entry = i;
    }
    if (!kind_entry) return fail_decode(cbor::missing_field("type"));
    return read_kind(kind, Content{&item, *kind_entry, 0});
  }
  if (item.is(Item::Kind::Array)) {
    const Item::Elements elems = item.elements();
    if (elems.empty()) return fail_decode(cbor::missing_field("type"));
    const C::Kind kind = QV_TRY(read_kind_identifier(elems[0]));
    return read_kind(kind, Content{&item, SIZE_MAX, 1});
  }
  return fail_decode(cbor::invalid_type(item.unexpected(), "internally tagged enum BrokerCommand"));
}

DecodeResult<BrokerCommand> decode_broker_command(std::span<const std::uint8_t> bytes) {
  Item item = QV_TRY(cbor::decode_item(bytes));
  return read_broker_command(item);
}

}  // namespace qv::server::broker
