#pragma once
// The broker's commands: every change of the broker state is one
// `BrokerCommand`, logged inside a database mutation of the kind "broker" and
// applied in log order. Their one stored form is a CBOR map whose first entry
// "type" names the kind, followed by the kind's fields in declaration order
// (docs/formats/broker-command.md). The encoding is a pure function of the
// command, since the request intent digest hashes it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/broker/records.h"
#include "types/bounded_encoding.h"
#include "types/cbor.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::server::broker {

// One record of a Kafka batch.
struct KafkaBatchRecord {
  std::optional<std::int64_t> create_time_ms;
  std::optional<Bytes> key;
  ByteMap headers;
  Bytes payload;
  bool value_is_null = false;
  friend bool operator==(const KafkaBatchRecord&, const KafkaBatchRecord&) = default;
};

// One message of an AMQP batch.
struct AmqpBatchRecord {
  std::string exchange;
  std::string routing_key;
  bool mandatory = false;
  ByteMap properties;
  ByteMap headers;
  Bytes payload;
  friend bool operator==(const AmqpBatchRecord&, const AmqpBatchRecord&) = default;
};

// The records of the 30 command kinds. They sit outside BrokerCommand so that
// they are complete types when its variant member is declared.
namespace command_kinds {
using ProjectId = types::ProjectId;
using Uuid = types::Uuid;

struct CreateTopic {
  ProjectId project;
  std::string name;
  std::uint16_t partitions = 0;
  RetentionPolicy retention;
  friend bool operator==(const CreateTopic&, const CreateTopic&) = default;
};
struct SetTopicRetention {
  ProjectId project;
  std::string name;
  RetentionPolicy retention;
  friend bool operator==(const SetTopicRetention&, const SetTopicRetention&) = default;
};
struct DeleteTopic {
  ProjectId project;
  std::string name;
  friend bool operator==(const DeleteTopic&, const DeleteTopic&) = default;
};
struct ClearTopic {
  ProjectId project;
  std::string name;
  friend bool operator==(const ClearTopic&, const ClearTopic&) = default;
};
struct CreateExchange {
  ProjectId project;
  std::string name;
  AmqpExchangeKind kind = AmqpExchangeKind::Direct;
  bool durable = false;
  bool passive = false;
  friend bool operator==(const CreateExchange&, const CreateExchange&) = default;
};
struct CreateQueue {
  ProjectId project;
  std::string name;
  QueueKind kind = QueueKind::Classic;
  bool durable = false;
  bool passive = false;
  std::optional<std::string> dead_letter_exchange;
  std::optional<std::string> dead_letter_routing_key;
  RetentionPolicy retention;
  std::optional<Uuid> exclusive_owner;
  bool auto_delete = false;
  friend bool operator==(const CreateQueue&, const CreateQueue&) = default;
};
struct SetQueueRetention {
  ProjectId project;
  std::string name;
  RetentionPolicy retention;
  friend bool operator==(const SetQueueRetention&, const SetQueueRetention&) = default;
};
struct RegisterConsumer {
  ProjectId project;
  std::string queue;
  Uuid owner;
  std::uint64_t consumer = 0;
  friend bool operator==(const RegisterConsumer&, const RegisterConsumer&) = default;
};
struct UnregisterConsumer {
  ProjectId project;
  std::string queue;
  Uuid owner;
  std::uint64_t consumer = 0;
  friend bool operator==(const UnregisterConsumer&, const UnregisterConsumer&) = default;
};
struct ReleaseConnection {
  ProjectId project;
  Uuid owner;
  friend bool operator==(const ReleaseConnection&, const ReleaseConnection&) = default;
};
struct BindQueue {
  ProjectId project;
  std::string exchange;
  std::string queue;
  std::string routing_key;
  friend bool operator==(const BindQueue&, const BindQueue&) = default;
};
struct UnbindQueue {
  ProjectId project;
  std::string exchange;
  std::string queue;
  std::string routing_key;
  friend bool operator==(const UnbindQueue&, const UnbindQueue&) = default;
};
struct PurgeQueue {
  ProjectId project;
  std::string name;
  friend bool operator==(const PurgeQueue&, const PurgeQueue&) = default;
};
struct DeleteQueue {
  ProjectId project;
  std::string name;
  bool if_unused = false;
  bool if_empty = false;
  friend bool operator==(const DeleteQueue&, const DeleteQueue&) = default;
};
struct DeleteExchange {
  ProjectId project;
  std::string name;
  bool if_unused = false;
  friend bool operator==(const DeleteExchange&, const DeleteExchange&) = default;
};
struct PublishKafkaBatch {
  ProjectId project;
  std::string topic;
  std::int32_t partition = 0;
  std::int64_t resolved_time_ms = 0;
  std::vector<KafkaBatchRecord> records;
  friend bool operator==(const PublishKafkaBatch&, const PublishKafkaBatch&) = default;
};
struct PublishAmqp {
  ProjectId project;
  std::string exchange;
  std::string routing_key;
  bool mandatory = false;
  std::int64_t resolved_time_ms = 0;
  ByteMap properties;
  ByteMap headers;
  Bytes payload;
  friend bool operator==(const PublishAmqp&, const PublishAmqp&) = default;
};
struct PublishAmqpBatch {
  ProjectId project;
  std::int64_t resolved_time_ms = 0;
  std::vector<AmqpBatchRecord> records;
  friend bool operator==(const PublishAmqpBatch&, const PublishAmqpBatch&) = default;
};
struct PublishAmqpUniformBatch {
  ProjectId project;
  std::int64_t resolved_time_ms = 0;
  std::string exchange;
  std::string routing_key;
  bool mandatory = false;
  ByteMap properties;
  ByteMap headers;
  std::vector<Bytes> payloads;
  friend bool operator==(const PublishAmqpUniformBatch&, const PublishAmqpUniformBatch&) = default;
};
struct CommitOffset {
  ProjectId project;
  std::string group;
  std::string topic;
  std::int32_t partition = 0;
  std::uint64_t offset = 0;
  std::optional<std::int32_t> generation;
  std::optional<std::string> member;
  friend bool operator==(const CommitOffset&, const CommitOffset&) = default;
};
struct JoinGroup {
  ProjectId project;
  std::string group;
  std::string member;
  std::uint32_t session_timeout_ms = 0;
  std::int64_t resolved_time_ms = 0;
  ByteMap protocols;
  friend bool operator==(const JoinGroup&, const JoinGroup&) = default;
};
struct SyncGroup {
  ProjectId project;
  std::string group;
  std::int32_t generation = 0;
  ByteMap assignments;
  friend bool operator==(const SyncGroup&, const SyncGroup&) = default;
};
struct LeaveGroup {
  ProjectId project;
  std::string group;
  std::string member;
  friend bool operator==(const LeaveGroup&, const LeaveGroup&) = default;
};
struct HeartbeatGroup {
  ProjectId project;
  std::string group;
  std::int32_t generation = 0;
  std::string member;
  std::int64_t resolved_time_ms = 0;
  friend bool operator==(const HeartbeatGroup&, const HeartbeatGroup&) = default;
};
struct Ack {
  ProjectId project;
  std::string queue;
  Uuid owner;
  std::uint64_t consumer = 0;
  std::uint64_t delivery_tag = 0;
  bool multiple = false;
  friend bool operator==(const Ack&, const Ack&) = default;
};
struct Nack {
  ProjectId project;
  std::string queue;
  Uuid owner;
  std::uint64_t consumer = 0;
  std::uint64_t delivery_tag = 0;
  bool multiple = false;
  bool requeue = false;
  friend bool operator==(const Nack&, const Nack&) = default;
};
struct DeliverQueue {
  ProjectId project;
  std::string queue;
  StreamOffset offset;
  std::uint32_t maximum = 0;
  Uuid owner;
  std::uint64_t consumer = 0;
  bool automatic_ack = false;
  std::int64_t resolved_time_ms = 0;
  friend bool operator==(const DeliverQueue&, const DeliverQueue&) = default;
};
struct RenewDeliveryLease {
  ProjectId project;
  Uuid owner;
  std::int64_t resolved_time_ms = 0;
  friend bool operator==(const RenewDeliveryLease&, const RenewDeliveryLease&) = default;
};
struct ReleaseDeliveryLease {
  ProjectId project;
  Uuid owner;
  friend bool operator==(const ReleaseDeliveryLease&, const ReleaseDeliveryLease&) = default;
};
struct Retain {
  ProjectId project;
  std::int64_t resolved_time_ms = 0;
  friend bool operator==(const Retain&, const Retain&) = default;
};

}  // namespace command_kinds

struct BrokerCommand {
  using ProjectId = types::ProjectId;
  using Uuid = types::Uuid;

  using CreateTopic = command_kinds::CreateTopic;
  using SetTopicRetention = command_kinds::SetTopicRetention;
  using DeleteTopic = command_kinds::DeleteTopic;
  using ClearTopic = command_kinds::ClearTopic;
  using CreateExchange = command_kinds::CreateExchange;
  using CreateQueue = command_kinds::CreateQueue;
  using SetQueueRetention = command_kinds::SetQueueRetention;
  using RegisterConsumer = command_kinds::RegisterConsumer;
  using UnregisterConsumer = command_kinds::UnregisterConsumer;
  using ReleaseConnection = command_kinds::ReleaseConnection;
  using BindQueue = command_kinds::BindQueue;
  using UnbindQueue = command_kinds::UnbindQueue;
  using PurgeQueue = command_kinds::PurgeQueue;
  using DeleteQueue = command_kinds::DeleteQueue;
  using DeleteExchange = command_kinds::DeleteExchange;
  using PublishKafkaBatch = command_kinds::PublishKafkaBatch;
  using PublishAmqp = command_kinds::PublishAmqp;
  using PublishAmqpBatch = command_kinds::PublishAmqpBatch;
  using PublishAmqpUniformBatch = command_kinds::PublishAmqpUniformBatch;
  using CommitOffset = command_kinds::CommitOffset;
  using JoinGroup = command_kinds::JoinGroup;
  using SyncGroup = command_kinds::SyncGroup;
  using LeaveGroup = command_kinds::LeaveGroup;
  using HeartbeatGroup = command_kinds::HeartbeatGroup;
  using Ack = command_kinds::Ack;
  using Nack = command_kinds::Nack;
  using DeliverQueue = command_kinds::DeliverQueue;
  using RenewDeliveryLease = command_kinds::RenewDeliveryLease;
  using ReleaseDeliveryLease = command_kinds::ReleaseDeliveryLease;
  using Retain = command_kinds::Retain;

  // The kinds in their fixed wire order: the index is the kind's number.
  using Variant =
      std::variant<CreateTopic, SetTopicRetention, DeleteTopic, ClearTopic, CreateExchange, CreateQueue,
                   SetQueueRetention, RegisterConsumer, UnregisterConsumer, ReleaseConnection, BindQueue, UnbindQueue,
                   PurgeQueue, DeleteQueue, DeleteExchange, PublishKafkaBatch, PublishAmqp, PublishAmqpBatch,
                   PublishAmqpUniformBatch, CommitOffset, JoinGroup, SyncGroup, LeaveGroup, HeartbeatGroup, Ack, Nack,
                   DeliverQueue, RenewDeliveryLease, ReleaseDeliveryLease, Retain>;
  static constexpr std::size_t kKindCount = 30;
  static_assert(std::variant_size_v<Variant> == kKindCount);

  enum class Kind : std::uint8_t {
    CreateTopic,
    SetTopicRetention,
    DeleteTopic,
    ClearTopic,
    CreateExchange,
    CreateQueue,
    SetQueueRetention,
    RegisterConsumer,
    UnregisterConsumer,
    ReleaseConnection,
    BindQueue,
    UnbindQueue,
    PurgeQueue,
    DeleteQueue,
    DeleteExchange,
    PublishKafkaBatch,
    PublishAmqp,
    PublishAmqpBatch,
    PublishAmqpUniformBatch,
    CommitOffset,
    JoinGroup,
    SyncGroup,
    LeaveGroup,
    HeartbeatGroup,
    Ack,
    Nack,
    DeliverQueue,
    RenewDeliveryLease,
    ReleaseDeliveryLease,
    Retain,
  };

  Variant value;

  BrokerCommand() = default;
  template <typename T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, BrokerCommand>)
  BrokerCommand(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: a kind record is a command

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
  // The "type" name: "create_topic" … "retain".
  std::string_view name() const noexcept;
  // The project every kind carries first.
  const ProjectId& project() const noexcept;
  // The command time of the nine kinds that carry one, which the database
  // overwrites with the resolved commit time before logging; null otherwise.
  std::int64_t* resolved_time_ms() noexcept;
  const std::int64_t* resolved_time_ms() const noexcept;

  template <typename T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
  template <typename T>
  T* get_if() noexcept {
    return std::get_if<T>(&value);
  }

  // The CBOR map into any encoder. Into a growable vector it never fails;
  // into a `BoundedEncoding` it stops at the first write the bound refuses
  // and returns that failure (the partial output is of no use).
  types::Result<void> encode(types::cbor::Encoder& enc) const;
  // Appends the encoding to `out`.
  void serialize(std::vector<std::uint8_t>& out) const;
  types::Result<void> serialize(types::BoundedEncoding& out) const { return encode(out); }

  friend bool operator==(const BrokerCommand&, const BrokerCommand&) = default;
};

// The 30 "type" names in wire order.
extern const std::array<std::string_view, BrokerCommand::kKindCount> kBrokerCommandNames;

// Reads one command from its buffered CBOR tree (the value of a broker
// mutation's "command" entry): a map tagged by "type" (name or kind number)
// or an array whose first element is the kind, the fields by name or by
// position. The first fault ends the reading with one decode error.
types::cbor::DecodeResult<BrokerCommand> read_broker_command(const types::cbor::Item& item);
// Decodes one command from bytes (trailing bytes refused).
types::cbor::DecodeResult<BrokerCommand> decode_broker_command(std::span<const std::uint8_t> bytes);

// The nested values in their command form, for the other broker codecs.
types::Result<void> write_retention_policy(types::cbor::Encoder& enc, const RetentionPolicy& r);
types::Result<void> write_byte_map(types::cbor::Encoder& enc, const ByteMap& m);
std::string_view queue_kind_name(QueueKind k) noexcept;            // "classic", "stream"
std::string_view exchange_kind_name(AmqpExchangeKind k) noexcept;  // "direct", "fanout", "topic"
extern const std::array<std::string_view, 2> kQueueKindNames;
extern const std::array<std::string_view, 3> kExchangeKindNames;

}  // namespace qv::server::broker
