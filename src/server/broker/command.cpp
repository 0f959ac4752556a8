#include "server/broker/command.h"

#include <type_traits>

namespace qv::server::broker {

namespace cbor = types::cbor;
using types::Result;

const std::array<std::string_view, BrokerCommand::kKindCount> kBrokerCommandNames = {
    "create_topic",
    "set_topic_retention",
    "delete_topic",
    "clear_topic",
    "create_exchange",
    "create_queue",
    "set_queue_retention",
    "register_consumer",
    "unregister_consumer",
    "release_connection",
    "bind_queue",
    "unbind_queue",
    "purge_queue",
    "delete_queue",
    "delete_exchange",
    "publish_kafka_batch",
    "publish_amqp",
    "publish_amqp_batch",
    "publish_amqp_uniform_batch",
    "commit_offset",
    "join_group",
    "sync_group",
    "leave_group",
    "heartbeat_group",
    "ack",
    "nack",
    "deliver_queue",
    "renew_delivery_lease",
    "release_delivery_lease",
    "retain",
};

const std::array<std::string_view, 2> kQueueKindNames = {"classic", "stream"};
const std::array<std::string_view, 3> kExchangeKindNames = {"direct", "fanout", "topic"};

std::string_view queue_kind_name(QueueKind k) noexcept { return kQueueKindNames[static_cast<std::size_t>(k) & 1]; }
std::string_view exchange_kind_name(AmqpExchangeKind k) noexcept {
  const auto i = static_cast<std::size_t>(k);
  return kExchangeKindNames[i < 3 ? i : 0];
}

std::string_view BrokerCommand::name() const noexcept { return kBrokerCommandNames[value.index()]; }

const types::ProjectId& BrokerCommand::project() const noexcept {
  return std::visit([](const auto& c) -> const types::ProjectId& { return c.project; }, value);
}

std::int64_t* BrokerCommand::resolved_time_ms() noexcept {
  return std::visit(
      [](auto& c) -> std::int64_t* {
        if constexpr (requires { c.resolved_time_ms; }) {
          return &c.resolved_time_ms;
        } else {
          return nullptr;
        }
      },
      value);
}

const std::int64_t* BrokerCommand::resolved_time_ms() const noexcept {
  return const_cast<BrokerCommand*>(this)->resolved_time_ms();
}

namespace {

// Writes one command's fields. Every value goes down unchanged: validation
// is the state machine's, and the bytes must be a pure function of the value.
class Writer {
 public:
  explicit Writer(cbor::Encoder& e) : e_(e) {}

  Result<void> key(std::string_view k) { return e_.write_text(k); }
  Result<void> uuid(std::string_view k, const types::Uuid& u) {
    QV_CHECK(key(k));
    return e_.write_bytes(u.bytes());
  }
  Result<void> project(const types::ProjectId& p) { return uuid("project", p.uuid); }
  Result<void> text(std::string_view k, std::string_view v) {
    QV_CHECK(key(k));
    return e_.write_text(v);
  }
  Result<void> opt_text(std::string_view k, const std::optional<std::string>& v) {
    QV_CHECK(key(k));
    return v ? e_.write_text(*v) : e_.write_null();
  }
  Result<void> opt_uuid(std::string_view k, const std::optional<types::Uuid>& v) {
    QV_CHECK(key(k));
    return v ? e_.write_bytes(v->bytes()) : e_.write_null();
  }
  Result<void> uint(std::string_view k, std::uint64_t v) {
    QV_CHECK(key(k));
    return e_.write_uint(v);
  }
  Result<void> sint(std::string_view k, std::int64_t v) {
    QV_CHECK(key(k));
    return e_.write_int(v);
  }
  Result<void> opt_sint(std::string_view k, const std::optional<std::int64_t>& v) {
    QV_CHECK(key(k));
    return v ? e_.write_int(*v) : e_.write_null();
  }
  Result<void> opt_sint(std::string_view k, const std::optional<std::int32_t>& v) {
    QV_CHECK(key(k));
    return v ? e_.write_int(*v) : e_.write_null();
  }
  Result<void> boolean(std::string_view k, bool v) {
    QV_CHECK(key(k));
    return e_.write_bool(v);
  }
  Result<void> bytes(std::string_view k, const Bytes& v) {
    QV_CHECK(key(k));
    return e_.write_byte_array(v);
  }
  Result<void> opt_bytes(std::string_view k, const std::optional<Bytes>& v) {
    QV_CHECK(key(k));
    return v ? e_.write_byte_array(*v) : e_.write_null();
  }
  Result<void> byte_map(std::string_view k, const ByteMap& m) {
    QV_CHECK(key(k));
    return write_byte_map(e_, m);
  }
  Result<void> retention(const RetentionPolicy& r) {
    QV_CHECK(key("retention"));
    return write_retention_policy(e_, r);
  }
  Result<void> offset(const StreamOffset& o) {
    QV_CHECK(key("offset"));
    switch (o.kind) {
      case StreamOffset::Kind::First: return e_.write_text("First");
      case StreamOffset::Kind::Last: return e_.write_text("Last");
      case StreamOffset::Kind::Next: return e_.write_text("Next");
      case StreamOffset::Kind::Absolute:
        QV_CHECK(e_.write_map_head(1));
        QV_CHECK(e_.write_text("Absolute"));
        return e_.write_uint(o.absolute);
      case StreamOffset::Kind::Timestamp:
        QV_CHECK(e_.write_map_head(1));
        QV_CHECK(e_.write_text("Timestamp"));
        return e_.write_int(o.timestamp);
    }
    return e_.write_text("First");
  }
  cbor::Encoder& enc() { return e_; }

 private:
  cbor::Encoder& e_;
};

using C = BrokerCommand;

// Field count of each kind, the map head being one more (the "type" entry).
template <typename T>
constexpr std::uint64_t field_count() {
  if constexpr (std::is_same_v<T, C::CreateTopic>) return 4;
  else if constexpr (std::is_same_v<T, C::SetTopicRetention>) return 3;
  else if constexpr (std::is_same_v<T, C::DeleteTopic> || std::is_same_v<T, C::ClearTopic>) return 2;
  else if constexpr (std::is_same_v<T, C::CreateExchange>) return 5;
  else if constexpr (std::is_same_v<T, C::CreateQueue>) return 10;
  else if constexpr (std::is_same_v<T, C::SetQueueRetention>) return 3;
  else if constexpr (std::is_same_v<T, C::RegisterConsumer> || std::is_same_v<T, C::UnregisterConsumer>) return 4;
  else if constexpr (std::is_same_v<T, C::ReleaseConnection>) return 2;
  else if constexpr (std::is_same_v<T, C::BindQueue> || std::is_same_v<T, C::UnbindQueue>) return 4;
  else if constexpr (std::is_same_v<T, C::PurgeQueue>) return 2;
  else if constexpr (std::is_same_v<T, C::DeleteQueue>) return 4;
  else if constexpr (std::is_same_v<T, C::DeleteExchange>) return 3;
  else if constexpr (std::is_same_v<T, C::PublishKafkaBatch>) return 5;
  else if constexpr (std::is_same_v<T, C::PublishAmqp>) return 8;
  else if constexpr (std::is_same_v<T, C::PublishAmqpBatch>) return 3;
  else if constexpr (std::is_same_v<T, C::PublishAmqpUniformBatch>) return 8;
  else if constexpr (std::is_same_v<T, C::CommitOffset>) return 7;
  else if constexpr (std::is_same_v<T, C::JoinGroup>) return 6;
  else if constexpr (std::is_same_v<T, C::SyncGroup>) return 4;
  else if constexpr (std::is_same_v<T, C::LeaveGroup>) return 3;
  else if constexpr (std::is_same_v<T, C::HeartbeatGroup>) return 5;
  else if constexpr (std::is_same_v<T, C::Ack>) return 6;
  else if constexpr (std::is_same_v<T, C::Nack>) return 7;
  else if constexpr (std::is_same_v<T, C::DeliverQueue>) return 8;
  else if constexpr (std::is_same_v<T, C::RenewDeliveryLease>) return 3;
  else if constexpr (std::is_same_v<T, C::ReleaseDeliveryLease>) return 2;
  else if constexpr (std::is_same_v<T, C::Retain>) return 2;
}

Result<void> fields(Writer& w, const C::CreateTopic& c) {
  QV_CHECK(w.project(c.project));
  QV_CHECK(w.text("name", c.name));
  QV_CHECK(w.uint("partitions", c.partitions));
  return w.retention(c.retention);
}
Result<void> fields(Writer& w, const C::SetTopicRetention& c) {
  QV_CHECK(w.project(c.project));
  QV_CHECK(w.text("name", c.name));
  return w.retention(c.retention);
}
template <typename T>
  requires std::is_same_v<T, C::DeleteTopic> || std::is_same_v<T, C::ClearTopic> || std::is_same_v<T, C::PurgeQueue>
Result<void> fields(Writer& w, const T& c) {
  QV_CHECK(w.project(c.project));
  return w.text("name", c.name);
}
Result<void> fields(Writer& w, const C::CreateExchange& c) {
  QV_CHECK(w.project(c.project));
  QV_CHECK(w.text("name", c.name));
  QV_CHECK(w.text("kind", exchange_kind_name(c.kind)));
  QV_CHECK(w.boolean("durable", c.durable));
  return w.boolean("passive", c.passive);
}
Result<void> fields(Writer& w, const C::CreateQueue& c) {
  QV_CHECK(w.project(c.project));
  QV_CHECK(w.text("name", c.name));
  QV_CHECK(w.text("kind", queue_kind_name(c.kind)));
  QV_CHECK(w.boolean("durable", c.durable));
  QV_CHECK(w.boolean("passive", c.passive));
  QV_CHECK(w.opt_text("dead_letter_exchange", c.dead_letter_exchange));
  QV_CHECK(w.opt_text("dead_letter_routing_key", c.dead_letter_routing_key));
  QV_CHECK(w.retention(c.retention));
  QV_CHECK(w.opt_uuid("exclusive_owner", c.exclusive_owner));
  return w.boolean("auto_delete", c.auto_delete);
}
Result<void> fields(Writer& w, const C::SetQueueRetention& c) {
  QV_CHECK(w.project(c.project));
  QV_CHECK(w.text("name", c.name));
  return w.retention(c.retention);
}
template <typename T>
  requires std::is_same_v<T, C::RegisterConsumer> || std::is_same_v<T, C::UnregisterConsumer>
Result<void> fields(Writer& w, const T& c) {
  QV_CHECK(w.project(c.project));
  QV_CHECK(w.text("queue", c.queue));
  QV_CHECK(w.uuid("owner", c.owner));
  return w.uint("consumer", c.consumer);
}
template <typename T>
  requires std::is_same_v<T, C::ReleaseConnection> || std::is_same_v<T, C::ReleaseDeliveryLease>
Result<void> fields(Writer& w, const T& c) {
  QV_CHECK(w.project(c.project));
  return w.uuid("owner", c.owner);
}
template <typename T>
  requires std::is_same_v<T, C::BindQueue> || std::is_same_v<T, C::UnbindQueue>
Result<void> fields(Writer& w, const T& c) {
  QV_CHECK(w.project(c.project));
  QV_CHECK(w.text("exchange", c.exchange));
  QV_CHECK(w.text("queue", c.queue));
  return w.text("routing_key", c.routing_key);
}
Result<void> fields(Writer& w, const C::DeleteQueue& c) {
  QV_CHECK(w.project(c.project));
  QV_CHECK(w.text("name", c.name));
  QV_CHECK(w.boolean("if_unused", c.if_unused));
  return w.boolean("if_empty", c.if_empty);
}
Result<void> fields(Writer& w, const C::DeleteExchange& c) {
  QV_CHECK(w.project(c.project));
  QV_CHECK(w.text("name", c.name));
  return w.boolean("if_unused", c.if_unused);
}
Result<void> fields(Writer& w, const C::PublishKafkaBatch& c) {
  QV_CHECK(w.project(c.project));
  QV_CHECK(w.text("topic", c.topic));
  QV_CHECK(w.sint("partition", c.partition));
  QV_CHECK(w.sint("resolved_time_ms", c.resolved_time_ms));
  QV_CHECK(w.key("records"));
  QV_CHECK(w.enc().write_array_head(c.records.size()));
  for (const KafkaBatchRecord& r : c.records) {
    QV_CHECK(w.enc().write_map_head(5));
    QV_CHECK(w.opt_sint("create_time_ms", r.create_time_ms));
    QV_CHECK(w.opt_bytes("key", r.key));
    QV_CHECK(w.byte_map("headers", r.headers));
    QV_CHECK(w.bytes("payload", r.payload));
    QV_CHECK(w.boolean("value_is_null", r.value_is_null));
  }
  return {};
}
Result<void> fields(Writer& w, const C::PublishAmqp& c) {
  QV_CHECK(w.project(c.project));
  QV_CHECK(w.text("exchange", c.exchange));
  QV_CHECK(w.text("routing_key", c.routing_key));
  QV_CHECK(w.boolean("mandatory", c.mandatory));
  QV_CHECK(w.sint("resolved_time_ms", c.resolved_time_ms));
  QV_CHECK(w.byte_map("properties", c.properties));
  QV_CHECK(w.byte_map("headers", c.headers));
  return w.bytes("payload", c.payload);
}
Result<void> fields(Writer& w, const C::PublishAmqpBatch& c) {
  QV_CHECK(w.project(c.project));
  QV_CHECK(w.sint("resolved_time_ms", c.resolved_time_ms));
  QV_CHECK(w.key("records"));
  QV_CHECK(w.enc().write_array_head(c.records.size()));
  for (const AmqpBatchRecord& r : c.records) {
    QV_CHECK(w.enc().write_map_head(6));
    QV_CHECK(w.text("exchange", r.exchange));
    QV_CHECK(w.text("routing_key", r.routing_key));
    QV_CHECK(w.boolean("mandatory", r.mandatory));
    QV_CHECK(w.byte_map("properties", r.properties));
    QV_CHECK(w.byte_map("headers", r.headers));
    QV_CHECK(w.bytes("payload", r.payload));
  }
  return {};
}
Result<void> fields(Writer& w, const C::PublishAmqpUniformBatch& c) {
  QV_CHECK(w.project(c.project));
  QV_CHECK(w.sint("resolved_time_ms", c.resolved_time_ms));
  QV_CHECK(w.text("exchange", c.exchange));
  QV_CHECK(w.text("routing_key", c.routing_key));
  QV_CHECK(w.boolean("mandatory", c.mandatory));
  QV_CHECK(w.byte_map("properties", c.properties));
  QV_CHECK(w.byte_map("headers", c.headers));
  QV_CHECK(w.key("payloads"));
  QV_CHECK(w.enc().write_array_head(c.payloads.size()));
  for (const Bytes& p : c.payloads) QV_CHECK(w.enc().write_byte_array(p));
  return {};
}
Result<void> fields(Writer& w, const C::CommitOffset& c) {
  QV_CHECK(w.project(c.project));
  QV_CHECK(w.text("group", c.group));
  QV_CHECK(w.text("topic", c.topic));
  QV_CHECK(w.sint("partition", c.partition));
  QV_CHECK(w.uint("offset", c.offset));
  QV_CHECK(w.opt_sint("generation", c.generation));
  return w.opt_text("member", c.member);
}
Result<void> fields(Writer& w, const C::JoinGroup& c) {
  QV_CHECK(w.project(c.project));
  QV_CHECK(w.text("group", c.group));
  QV_CHECK(w.text("member", c.member));
  QV_CHECK(w.uint("session_timeout_ms", c.session_timeout_ms));
  QV_CHECK(w.sint("resolved_time_ms", c.resolved_time_ms));
  return w.byte_map("protocols", c.protocols);
}
Result<void> fields(Writer& w, const C::SyncGroup& c) {
  QV_CHECK(w.project(c.project));
  QV_CHECK(w.text("group", c.group));
  QV_CHECK(w.sint("generation", c.generation));
  return w.byte_map("assignments", c.assignments);
}
Result<void> fields(Writer& w, const C::LeaveGroup& c) {
  QV_CHECK(w.project(c.project));
  QV_CHECK(w.text("group", c.group));
  return w.text("member", c.member);
}
Result<void> fields(Writer& w, const C::HeartbeatGroup& c) {
  QV_CHECK(w.project(c.project));
  QV_CHECK(w.text("group", c.group));
  QV_CHECK(w.sint("generation", c.generation));
  QV_CHECK(w.text("member", c.member));
  return w.sint("resolved_time_ms", c.resolved_time_ms);
}
template <typename T>
  requires std::is_same_v<T, C::Ack> || std::is_same_v<T, C::Nack>
Result<void> fields(Writer& w, const T& c) {
  QV_CHECK(w.project(c.project));
  QV_CHECK(w.text("queue", c.queue));
  QV_CHECK(w.uuid("owner", c.owner));
  QV_CHECK(w.uint("consumer", c.consumer));
  QV_CHECK(w.uint("delivery_tag", c.delivery_tag));
  QV_CHECK(w.boolean("multiple", c.multiple));
  if constexpr (std::is_same_v<T, C::Nack>) QV_CHECK(w.boolean("requeue", c.requeue));
  return {};
}
Result<void> fields(Writer& w, const C::DeliverQueue& c) {
  QV_CHECK(w.project(c.project));
  QV_CHECK(w.text("queue", c.queue));
  QV_CHECK(w.offset(c.offset));
  QV_CHECK(w.uint("maximum", c.maximum));
  QV_CHECK(w.uuid("owner", c.owner));
  QV_CHECK(w.uint("consumer", c.consumer));
  QV_CHECK(w.boolean("automatic_ack", c.automatic_ack));
  return w.sint("resolved_time_ms", c.resolved_time_ms);
}
Result<void> fields(Writer& w, const C::RenewDeliveryLease& c) {
  QV_CHECK(w.project(c.project));
  QV_CHECK(w.uuid("owner", c.owner));
  return w.sint("resolved_time_ms", c.resolved_time_ms);
}
Result<void> fields(Writer& w, const C::Retain& c) {
  QV_CHECK(w.project(c.project));
  return w.sint("resolved_time_ms", c.resolved_time_ms);
}

}  // namespace

Result<void> write_byte_map(cbor::Encoder& enc, const ByteMap& m) {
  QV_CHECK(enc.write_map_head(m.size()));
  for (const auto& [k, v] : m) {
    QV_CHECK(enc.write_text(k));
    QV_CHECK(enc.write_byte_array(v));
  }
  return {};
}

Result<void> write_retention_policy(cbor::Encoder& enc, const RetentionPolicy& r) {
  QV_CHECK(enc.write_map_head(2));
  QV_CHECK(enc.write_text("max_age_ms"));
  QV_CHECK(r.max_age_ms ? enc.write_uint(*r.max_age_ms) : enc.write_null());
  QV_CHECK(enc.write_text("max_bytes"));
  return r.max_bytes ? enc.write_uint(*r.max_bytes) : enc.write_null();
}

Result<void> BrokerCommand::encode(cbor::Encoder& enc) const {
  Writer w(enc);
  return std::visit(
      [&](const auto& c) -> Result<void> {
        QV_CHECK(enc.write_map_head(1 + field_count<std::remove_cvref_t<decltype(c)>>()));
        QV_CHECK(w.text("type", name()));
        return fields(w, c);
      },
      value);
}

void BrokerCommand::serialize(std::vector<std::uint8_t>& out) const {
  cbor::Encoder enc(out);
  // A growable vector refuses nothing.
  (void)encode(enc);
}

}  // namespace qv::server::broker
