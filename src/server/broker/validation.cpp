// Checking a command against the state before it is logged: the refusals
// apply would make, plus the bounds that only make sense at that moment.

#include <limits>
#include <map>

#include "server/broker/command.h"
#include "server/broker/flow_commands.h"
#include "server/broker/publish.h"
#include "server/broker/state.h"

namespace qv::server::broker {

namespace {

using C = BrokerCommand;
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMaxDeliveryMaximum = 65'536;
constexpr std::int32_t kMaxGeneration = std::numeric_limits<std::int32_t>::max();

std::unexpected<Error> invalid(std::string_view m) { return broker_error(ErrorCode::InvalidData, m); }
std::unexpected<Error> conflict(std::string_view m) { return broker_error(ErrorCode::TransactionConflict, m); }

Result<void> check_lease_owner(const Uuid& owner) {
  if (owner == Uuid{}) return invalid("delivery lease owner is invalid");
  return {};
}

struct Checks {
  const BrokerStateMachine& s;

  ObjectKey key(const ProjectId& p, std::string_view name) const { return ObjectKey{p, std::string(name)}; }

  const GroupState* group(const ProjectId& p, std::string_view name) const {
    const auto it = s.groups->find(key(p, name));
    return it == s.groups->end() ? nullptr : &*it->second;
  }

  Result<void> operator()(const C::CreateTopic& c) const {
    QV_CHECK(check_broker_name(c.name));
    QV_CHECK(check_retention(c.retention));
    if (c.partitions < 1 || c.partitions > kMaxTopicPartitions)
      return invalid("topic partition count must be 1..=4096");
    if (const auto it = s.topics->find(key(c.project, c.name)); it != s.topics->end()) {
      if (it->second.partitions.size() != c.partitions) return invalid("topic partition count is immutable");
      return {};
    }
    std::uint64_t end = 0;
    if (__builtin_add_overflow(s.next_stream_id, static_cast<std::uint64_t>(c.partitions), &end))
      return broker_error(ErrorCode::Internal, "stream ID exhausted");
    return {};
  }
  Result<void> operator()(const C::SetTopicRetention& c) const {
    QV_CHECK(check_retention(c.retention));
    return topic_exists(c.project, c.name);
  }
  Result<void> operator()(const C::DeleteTopic& c) const { return topic_exists(c.project, c.name); }
  Result<void> operator()(const C::ClearTopic& c) const { return topic_exists(c.project, c.name); }
  Result<void> topic_exists(const ProjectId& p, std::string_view name) const {
    if (!s.topics->contains(key(p, name))) return invalid("topic does not exist");
    return {};
  }

  Result<void> operator()(const C::CreateExchange& c) const {
    QV_CHECK(check_broker_name(c.name));
    if (const auto it = s.exchanges->find(key(c.project, c.name)); it != s.exchanges->end()) {
      if (it->second.kind != c.kind || it->second.durable != c.durable)
        return invalid("exchange redeclaration is incompatible");
      return {};
    }
    if (c.passive) return invalid("passive exchange does not exist");
    return {};
  }
  Result<void> operator()(const C::DeleteExchange& c) const {
    if (!s.exchanges->contains(key(c.project, c.name))) return invalid("exchange does not exist");
    if (c.if_unused && BrokerStateMachine::exchange_has_bindings(*s.bindings, c.project, c.name))
      return invalid("exchange still has bindings");
    return {};
  }
  Result<void> operator()(const C::CreateQueue& c) const {
    QV_CHECK(check_broker_name(c.name));
    QV_CHECK(check_retention(c.retention));
    if (const auto it = s.queues->find(key(c.project, c.name)); it != s.queues->end()) {
      const Queue& q = it->second;
      if (q.kind != c.kind || q.durable != c.durable) return invalid("queue redeclaration is incompatible");
      if (q.exclusive_owner && (!c.exclusive_owner || *c.exclusive_owner != *q.exclusive_owner))
        return broker_error(ErrorCode::AuthorizationDenied, "queue is exclusive to another connection");
    } else {
      if (c.passive) return invalid("passive queue does not exist");
      if (s.next_stream_id == kMax64) return broker_error(ErrorCode::Internal, "stream ID exhausted");
    }
    if (c.dead_letter_exchange && !c.dead_letter_exchange->empty() &&
        !s.exchanges->contains(key(c.project, *c.dead_letter_exchange)))
      return invalid("dead-letter exchange does not exist");
    return {};
  }
  Result<void> operator()(const C::SetQueueRetention& c) const {
    QV_CHECK(check_retention(c.retention));
    return queue_exists(c.project, c.name);
  }
  Result<void> operator()(const C::PurgeQueue& c) const { return queue_exists(c.project, c.name); }
  Result<void> queue_exists(const ProjectId& p, std::string_view name) const {
    if (!s.queues->contains(key(p, name))) return invalid("queue does not exist");
    return {};
  }
  Result<void> operator()(const C::DeleteQueue& c) const {
    QV_CHECK(s.queue_deletion_counts(c.project, c.name, c.if_unused, c.if_empty));
    return {};
  }
  Result<void> operator()(const C::RegisterConsumer& c) const {
    const auto it = s.queues->find(key(c.project, c.queue));
    if (it == s.queues->end()) return invalid("queue does not exist");
    if (it->second.exclusive_owner && *it->second.exclusive_owner != c.owner)
      return broker_error(ErrorCode::AuthorizationDenied, "queue is exclusive to another connection");
    return {};
  }
  Result<void> operator()(const C::UnregisterConsumer&) const { return {}; }
  Result<void> operator()(const C::ReleaseConnection&) const { return {}; }
  Result<void> operator()(const C::BindQueue& c) const {
    QV_CHECK(check_routing_key(c.routing_key));
    if (!s.exchanges->contains(key(c.project, c.exchange)) || !s.queues->contains(key(c.project, c.queue)))
      return invalid("binding endpoint does not exist");
    return {};
  }
  Result<void> operator()(const C::UnbindQueue& c) const {
    QV_CHECK(check_routing_key(c.routing_key));
    if (!BrokerStateMachine::binding_exists(*s.bindings, c.project, c.exchange, c.queue, c.routing_key))
      return invalid("binding does not exist");
    return {};
  }

  Result<void> operator()(const C::PublishKafkaBatch& c) const {
    QV_CHECK(validate_kafka_batch(c.records));
    const StreamId stream = QV_TRY(s.partition_stream(c.project, c.topic, c.partition));
    return s.validate_stream_appends(std::span(&stream, 1), c.records.size());
  }
  Result<void> operator()(const C::PublishAmqp& c) const {
    if (c.payload.size() > kMaxPayloadBytes)
      return broker_error(ErrorCode::Backpressure, "broker payload exceeds 256 MiB");
    const TargetSet targets = QV_TRY(s.amqp_targets(c.project, c.exchange, c.routing_key));
    return s.validate_stream_appends(targets, 1);
  }
  Result<void> operator()(const C::PublishAmqpBatch& c) const {
    QV_CHECK(validate_amqp_batch(c.records));
    std::map<StreamId, std::uint64_t> counts;
    for (const AmqpBatchRecord& r : c.records)
      for (const StreamId t : QV_TRY(s.amqp_targets(c.project, r.exchange, r.routing_key))) counts[t] += 1;
    for (const auto& [stream, n] : counts) QV_CHECK(s.validate_stream_appends(std::span(&stream, 1), n));
    return {};
  }
  Result<void> operator()(const C::PublishAmqpUniformBatch& c) const {
    QV_CHECK(validate_amqp_uniform_batch(c.properties, c.headers, c.payloads));
    const TargetSet targets = QV_TRY(s.amqp_targets(c.project, c.exchange, c.routing_key));
    return s.validate_stream_appends(targets, c.payloads.size());
  }

  Result<void> operator()(const C::CommitOffset& c) const {
    const StreamId stream = QV_TRY(s.partition_stream(c.project, c.topic, c.partition));
    const StreamState* st = s.streams.get(stream);
    if (st == nullptr) return broker_error(ErrorCode::Internal, "topic partition stream is missing");
    if (c.offset > st->next_offset) return invalid("committed offset exceeds the partition log end");
    const GroupState* g = group(c.project, c.group);
    if (g == nullptr) return invalid("consumer group does not exist");
    if (!c.generation && !c.member) return {};
    if (!c.generation || !c.member || *c.generation != g->generation || !g->members.contains(*c.member))
      return conflict("consumer group generation or member changed");
    return {};
  }
  Result<void> operator()(const C::JoinGroup& c) const {
    QV_CHECK(check_broker_name(c.group));
    QV_CHECK(check_broker_name(c.member));
    QV_CHECK(validate_group_member(c.session_timeout_ms, c.protocols));
    const GroupState* g = group(c.project, c.group);
    if (g == nullptr) return {};
    std::map<std::string, GroupMember> members;
    for (const auto& [id, m] : g->members)
      if (!group_member_expired(m, c.resolved_time_ms)) members.emplace(id, m);
    members[c.member] = GroupMember{c.protocols, c.session_timeout_ms, 0};
    QV_CHECK(select_group_protocol(members));
    const auto present = g->members.find(c.member);
    const bool same = present != g->members.end() && present->second.protocols == c.protocols &&
                      present->second.session_timeout_ms == c.session_timeout_ms;
    if (!same && g->generation >= kMaxGeneration)
      return broker_error(ErrorCode::Internal, "group generation exhausted");
    return {};
  }
  Result<void> operator()(const C::SyncGroup& c) const {
    const GroupState* g = group(c.project, c.group);
    if (g == nullptr) return invalid("consumer group does not exist");
    if (c.generation != g->generation) return conflict("consumer group generation changed");
    if (c.assignments.empty()) return {};
    if (c.assignments.size() != g->members.size()) return invalid("group sync must install one assignment per member");
    for (const auto& [member, bytes] : c.assignments)
      if (!g->members.contains(member)) return invalid("group sync must install one assignment per member");
    return {};
  }
  Result<void> operator()(const C::LeaveGroup& c) const {
    if (group(c.project, c.group) == nullptr) return invalid("consumer group does not exist");
    return {};
  }
  Result<void> operator()(const C::HeartbeatGroup& c) const {
    const GroupState* g = group(c.project, c.group);
    if (g == nullptr) return invalid("consumer group does not exist");
    for (const auto& [id, m] : g->members)
      if (group_member_expired(m, c.resolved_time_ms)) return conflict("consumer group generation or member changed");
    if (c.generation != g->generation) return conflict("consumer group generation or member changed");
    const auto it = g->members.find(c.member);
    if (it == g->members.end() || group_member_expired(it->second, c.resolved_time_ms))
      return conflict("consumer group generation or member changed");
    return {};
  }

  Result<void> operator()(const C::Ack& c) const {
    return validate_settlement(s, c.project, c.queue, c.owner, c.consumer, c.delivery_tag, c.multiple);
  }
  Result<void> operator()(const C::Nack& c) const {
    QV_CHECK(validate_settlement(s, c.project, c.queue, c.owner, c.consumer, c.delivery_tag, c.multiple));
    if (!c.requeue)
      QV_CHECK(validate_dead_letter_appends(s, c.project, c.queue, c.owner, c.consumer, c.delivery_tag, c.multiple));
    return {};
  }
  Result<void> operator()(const C::DeliverQueue& c) const {
    QV_CHECK(check_lease_owner(c.owner));
    if (c.maximum < 1 || c.maximum > kMaxDeliveryMaximum) return invalid("delivery maximum must be 1..=65536");
    const auto it = s.queues->find(key(c.project, c.queue));
    if (it == s.queues->end()) return invalid("queue does not exist");
    const StreamState* st = s.streams.get(it->second.stream);
    if (st == nullptr) return broker_error(ErrorCode::Internal, "queue stream is missing");
    const std::uint64_t start = QV_TRY(s.resolve_offset(*st, c.offset));
    const bool classic = it->second.kind == QueueKind::Classic;
    std::uint64_t total = 0;
    std::uint32_t taken = 0;
    std::optional<Error> failure;
    st->records.for_each_live([&](const StreamReference& r) {
      if (r.offset < start) return true;
      if (classic && !r.delivery.is_ready()) return true;
      const StoredPayloadRecord* m = s.payloads.get(r.message);
      if (m == nullptr) {
        failure = Error(ErrorCode::Internal, "broker payload is missing");
        return false;
      }
      Result<std::uint64_t> a =
          BrokerStateMachine::accounted_payload_bytes(s.payload_segments, m->segment, m->retained_bytes);
      if (!a) {
        failure = a.error();
        return false;
      }
      if (__builtin_add_overflow(total, *a, &total) || __builtin_add_overflow(total, std::uint64_t{1024}, &total)) {
        failure = Error(ErrorCode::Internal, "delivery response size overflow");
        return false;
      }
      if (total > kDeliveryResponseBytes) {
        if (taken == 0)
          failure = Error(ErrorCode::ResultBudgetExceeded, "delivery response exceeds the durable result bound");
        return false;
      }
      taken += 1;
      return taken < c.maximum;
    });
    if (failure) return std::unexpected(std::move(*failure));
    return {};
  }
  Result<void> operator()(const C::RenewDeliveryLease& c) const { return check_lease_owner(c.owner); }
  Result<void> operator()(const C::ReleaseDeliveryLease& c) const { return check_lease_owner(c.owner); }
  Result<void> operator()(const C::Retain& c) const {
    for (auto it = s.topics->lower_bound(ObjectKey{c.project, {}});
         it != s.topics->end() && it->first.project == c.project; ++it)
      for (const StreamId p : it->second.partitions)
        if (!s.streams.contains_key(p)) return broker_error(ErrorCode::Internal, "retention stream is missing");
    for (auto it = s.queues->lower_bound(ObjectKey{c.project, {}});
         it != s.queues->end() && it->first.project == c.project; ++it)
      if (!s.streams.contains_key(it->second.stream))
        return broker_error(ErrorCode::Internal, "retention stream is missing");
    return {};
  }
};

}  // namespace

Result<void> BrokerStateMachine::validate_command(const BrokerCommand& command) const {
  return std::visit(Checks{*this}, command.value);
}

Result<void> BrokerStateMachine::validate_stream_appends(std::span<const StreamId> targets, std::uint64_t count) const {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(next_message_id, count, &end))
    return broker_error(ErrorCode::Internal, "message ID exhausted");
  for (const StreamId id : targets) {
    const StreamState* st = streams.get(id);
    if (st == nullptr) return broker_error(ErrorCode::Internal, "broker stream does not exist");
    if (__builtin_add_overflow(st->next_offset, count, &end))
      return broker_error(ErrorCode::Internal, "broker offset exhausted");
  }
  return {};
}

}  // namespace qv::server::broker
