// Applying one logged command: the command's kind selects its arm, and the
// arm does all the work. Nothing runs before or after it; the caller works on
// a private copy of the state and drops it when the arm fails.

#include <utility>

#include "server/broker/command.h"
#include "server/broker/flow_commands.h"
#include "server/broker/publish.h"
#include "server/broker/reply.h"
#include "server/broker/state.h"

namespace qv::server::broker {

namespace {

using C = BrokerCommand;

struct Arms {
  BrokerStateMachine& s;
  const storage::SegmentStore& segments;

  Result<BrokerReply> operator()(C::CreateTopic& c) {
    return s.create_topic(c.project, c.name, c.partitions, c.retention);
  }
  Result<BrokerReply> operator()(C::SetTopicRetention& c) {
    return s.set_topic_retention(c.project, c.name, c.retention);
  }
  Result<BrokerReply> operator()(C::DeleteTopic& c) { return s.delete_topic(c.project, c.name); }
  Result<BrokerReply> operator()(C::ClearTopic& c) { return s.clear_topic(c.project, c.name); }
  Result<BrokerReply> operator()(C::CreateExchange& c) {
    return s.create_exchange(c.project, c.name, c.kind, c.durable, c.passive);
  }
  Result<BrokerReply> operator()(C::CreateQueue& c) {
    return s.create_queue(c.project, c.name, c.kind, c.durable, c.passive, std::move(c.dead_letter_exchange),
                          std::move(c.dead_letter_routing_key), c.retention, c.exclusive_owner, c.auto_delete);
  }
  Result<BrokerReply> operator()(C::SetQueueRetention& c) {
    return s.set_queue_retention(c.project, c.name, c.retention);
  }
  Result<BrokerReply> operator()(C::RegisterConsumer& c) {
    return s.register_consumer(c.project, c.queue, c.owner, c.consumer);
  }
  Result<BrokerReply> operator()(C::UnregisterConsumer& c) {
    return s.unregister_consumer(c.project, c.queue, c.owner, c.consumer);
  }
  Result<BrokerReply> operator()(C::ReleaseConnection& c) { return s.release_connection(c.project, c.owner); }
  Result<BrokerReply> operator()(C::BindQueue& c) {
    return s.bind_queue(c.project, c.exchange, c.queue, c.routing_key);
  }
  Result<BrokerReply> operator()(C::UnbindQueue& c) {
    return s.unbind_queue(c.project, c.exchange, c.queue, c.routing_key);
  }
  Result<BrokerReply> operator()(C::PurgeQueue& c) { return s.purge_queue(c.project, c.name); }
  Result<BrokerReply> operator()(C::DeleteQueue& c) {
    return s.delete_queue(c.project, c.name, c.if_unused, c.if_empty);
  }
  Result<BrokerReply> operator()(C::DeleteExchange& c) { return s.delete_exchange(c.project, c.name, c.if_unused); }

  Result<BrokerReply> operator()(C::PublishKafkaBatch& c) { return publish_kafka_batch(s, std::move(c), segments); }
  Result<BrokerReply> operator()(C::PublishAmqp& c) { return publish_amqp(s, std::move(c), segments); }
  Result<BrokerReply> operator()(C::PublishAmqpBatch& c) { return publish_amqp_batch(s, std::move(c), segments); }
  Result<BrokerReply> operator()(C::PublishAmqpUniformBatch& c) {
    return publish_amqp_uniform_batch(s, std::move(c), segments);
  }

  Result<BrokerReply> operator()(C::CommitOffset& c) {
    QV_CHECK(commit_offset(s, c.project, c.group, c.topic, c.partition, c.offset, c.generation, c.member));
    return BrokerReply::OffsetCommitted{};
  }
  Result<BrokerReply> operator()(C::JoinGroup& c) {
    return QV_TRY(
        join_group(s, c.project, c.group, c.member, c.session_timeout_ms, c.resolved_time_ms, std::move(c.protocols)));
  }
  Result<BrokerReply> operator()(C::SyncGroup& c) {
    return QV_TRY(sync_group(s, c.project, c.group, c.generation, std::move(c.assignments)));
  }
  Result<BrokerReply> operator()(C::LeaveGroup& c) { return QV_TRY(leave_group(s, c.project, c.group, c.member)); }
  Result<BrokerReply> operator()(C::HeartbeatGroup& c) {
    QV_CHECK(heartbeat_group(s, c.project, c.group, c.generation, c.member, c.resolved_time_ms));
    return BrokerReply::Acknowledged{};
  }
  Result<BrokerReply> operator()(C::Ack& c) {
    QV_CHECK(settle(s, c.project, c.queue, c.owner, c.consumer, c.delivery_tag, c.multiple, true, false));
    return BrokerReply::Acknowledged{};
  }
  Result<BrokerReply> operator()(C::Nack& c) {
    QV_CHECK(settle(s, c.project, c.queue, c.owner, c.consumer, c.delivery_tag, c.multiple, false, c.requeue));
    return BrokerReply::Acknowledged{};
  }
  Result<BrokerReply> operator()(C::DeliverQueue& c) {
    std::vector<Delivery> deliveries = QV_TRY(s.fetch_queue(c.project, c.queue, c.offset, c.maximum, c.owner,
                                                            c.consumer, c.automatic_ack, c.resolved_time_ms, segments));
    return BrokerReply::Deliveries{std::move(deliveries)};
  }
  Result<BrokerReply> operator()(C::RenewDeliveryLease& c) {
    QV_CHECK(renew_delivery_lease(s, c.project, c.owner, c.resolved_time_ms));
    return BrokerReply::Acknowledged{};
  }
  Result<BrokerReply> operator()(C::ReleaseDeliveryLease& c) {
    s.release_delivery_lease(c.project, c.owner);
    return BrokerReply::Acknowledged{};
  }
  Result<BrokerReply> operator()(C::Retain& c) { return QV_TRY(apply_retain(s, c.project, c.resolved_time_ms)); }
};

}  // namespace

Result<BrokerReply> BrokerStateMachine::apply(BrokerCommand command, const storage::SegmentStore& segments) {
  return std::visit(Arms{*this, segments}, command.value);
}

}  // namespace qv::server::broker
