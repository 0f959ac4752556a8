// ack and nack: finding the settled records, leases, requeue and
// dead-lettering, applied directly to the state.

#include <gtest/gtest.h>

#include "server/broker/flow_commands.h"
#include "server_broker/broker_fixture.h"

namespace qv::server::broker::test {
namespace {

using types::ErrorCode;

class Settling : public BrokerFixture {
 protected:
  // Queue "q" with `n` records of distinct messages, all unacked by owner 1,
  // consumer 7, tag = offset + 1.
  StreamId setup(std::size_t n) {
    StreamId q = make_queue("q");
    std::vector<std::pair<IngressMetadata, Bytes>> messages;
    for (std::size_t i = 0; i < n; ++i) messages.emplace_back(amqp(), bytes_of("m" + std::to_string(i)));
    for (MessageId id : store_messages(messages)) append(q, id);
    for (std::uint64_t o = 0; o < n; ++o) at(q, o).delivery = DeliveryState::unacked(owner_n(1), 7, o + 1);
    state.delivery_leases.make_mut()[OwnerKey{project_a(), owner_n(1)}] = 1'000'000;
    return q;
  }
  StreamReference& at(StreamId q, std::uint64_t offset) {
    StreamState* s = state.streams.get_mut(q);
    return *s->records.get_mut(s->index_of(offset));
  }
  Result<void> ack(std::uint64_t tag, bool multiple = false, std::uint64_t consumer = 7) {
    QV_CHECK(validate_settlement(state, project_a(), "q", owner_n(1), consumer, tag, multiple));
    return settle(state, project_a(), "q", owner_n(1), consumer, tag, multiple, true, false);
  }
  Result<void> nack(std::uint64_t tag, bool requeue) {
    QV_CHECK(validate_dead_letter_appends(state, project_a(), "q", owner_n(1), 7, tag, false));
    return settle(state, project_a(), "q", owner_n(1), 7, tag, false, false, requeue);
  }
  void dead_letter_to(std::optional<std::string> exchange, std::optional<std::string> key) {
    Queue& q = state.queues.make_mut().at(ObjectKey{project_a(), "q"});
    q.dead_letter_exchange = std::move(exchange);
    q.dead_letter_routing_key = std::move(key);
  }
  bool leased() { return state.delivery_leases->contains(OwnerKey{project_a(), owner_n(1)}); }
};

TEST_F(Settling, UnknownTags) {
  StreamId q = setup(3);
  at(q, 1).delivery = DeliveryState::ready();
  at(q, 2).delivery = DeliveryState::unacked(owner_n(1), 8, 3);
  for (std::uint64_t tag : {0, 2, 3, 99}) {
    expect_error(ack(tag), ErrorCode::ProtocolViolation, "delivery tag is unknown");
    expect_error(settle(state, project_a(), "q", owner_n(1), 7, tag, false, true, false), ErrorCode::ProtocolViolation,
                 "delivery tag is unknown");
  }
  expect_error(ack(1, false, 9), ErrorCode::ProtocolViolation, "delivery tag is unknown");
}

TEST_F(Settling, MultipleUpToTheTag) {
  StreamId q = setup(12);
  for (std::uint64_t o = 0; o < 12; ++o) {
    if (o != 2 && o != 6 && o != 11) at(q, o).delivery = DeliveryState::acknowledged();
  }
  expect_error(settle(state, project_a(), "q", owner_n(1), 7, 2, true, true, false), ErrorCode::ProtocolViolation,
               "delivery tag is unknown");
  ASSERT_TRUE(ack(10, true).has_value());
  EXPECT_EQ(at(q, 2).delivery, DeliveryState::acknowledged());
  EXPECT_EQ(at(q, 6).delivery, DeliveryState::acknowledged());
  EXPECT_TRUE(at(q, 11).delivery.is_unacked());
  EXPECT_TRUE(leased());
  ASSERT_TRUE(ack(12).has_value());
  EXPECT_FALSE(leased());  // the owner's last unacked record
}

TEST_F(Settling, LeaseStaysWhileAnotherQueueHoldsRecords) {
  setup(1);
  StreamId other = make_queue("other");
  append(other, MessageId{1});
  at(other, 0).delivery = DeliveryState::unacked(owner_n(1), 3, 1);
  ASSERT_TRUE(ack(1).has_value());
  EXPECT_TRUE(leased());
}

TEST_F(Settling, RequeueAndPlainDeadLettering) {
  StreamId q = setup(2);
  at(q, 0).death_count = 4;
  ASSERT_TRUE(nack(1, true).has_value());
  EXPECT_TRUE(at(q, 0).delivery.is_ready());
  EXPECT_TRUE(at(q, 0).redelivered);
  EXPECT_EQ(at(q, 0).death_count, 4u);
  ASSERT_TRUE(nack(2, false).has_value());  // no dead-letter exchange: only marked
  EXPECT_EQ(at(q, 1).delivery, DeliveryState::dead_lettered());
  EXPECT_EQ(state.streams.get(q)->next_offset, 2u);
}

TEST_F(Settling, DeadLetterThroughTheDefaultExchange) {
  StreamId q = setup(1);
  StreamId dlq = make_queue("dlq");
  at(q, 0).death_count = UINT32_MAX;
  dead_letter_to("", "dlq");
  ASSERT_TRUE(nack(1, false).has_value());
  const StreamState& d = *state.streams.get(dlq);
  ASSERT_EQ(d.next_offset, 1u);
  const StreamReference& r = *d.records.get(0);
  EXPECT_EQ(r.message, MessageId{1});
  EXPECT_EQ(r.death_count, UINT32_MAX);
  EXPECT_EQ(r.current_exchange, "");
  EXPECT_EQ(r.current_routing_key, "dlq");
  EXPECT_GT(d.retained_bytes, 0u);
  auto ds = state.fetch_queue(project_a(), "dlq", StreamOffset::first(), 5, owner_n(2), 1, true, 0, store).value();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].exchange, "");
  EXPECT_EQ(ds[0].routing_key, "dlq");
  EXPECT_EQ(ds[0].death_count, UINT32_MAX);
}

TEST_F(Settling, DeadLetterFanout) {
  setup(1);
  state.exchanges.make_mut().emplace(ObjectKey{project_a(), "dlx"}, Exchange{AmqpExchangeKind::Fanout, true});
  std::vector<StreamId> targets;
  for (const char* name : {"c", "a", "b"}) {
    targets.push_back(make_queue(name));
    state.bindings.make_mut().push_back({ObjectKey{project_a(), "dlx"}, Binding{"dlx", name, "ignored"}});
  }
  state.bindings.make_mut().push_back({ObjectKey{project_a(), "dlx"}, Binding{"dlx", "gone", ""}});
  dead_letter_to("dlx", std::nullopt);
  ASSERT_TRUE(nack(1, false).has_value());
  for (StreamId t : targets) {
    EXPECT_EQ(state.streams.get(t)->next_offset, 1u);
    EXPECT_EQ(state.streams.get(t)->records.get(0)->current_exchange, "dlx");
    EXPECT_EQ(state.streams.get(t)->records.get(0)->death_count, 1u);
  }
}

TEST_F(Settling, RefusedSettlements) {
  setup(1);
  make_queue("s", QueueKind::Stream);
  expect_error(settle(state, project_a(), "s", owner_n(1), 7, 1, false, true, false), ErrorCode::InvalidData,
               "stream queues use offsets, not destructive acknowledgements");
  expect_error(validate_settlement(state, project_a(), "s", owner_n(1), 7, 1, false), ErrorCode::InvalidData,
               "stream queues use offsets, not destructive acknowledgements");
  expect_error(settle(state, project_a(), "none", owner_n(1), 7, 1, false, true, false), ErrorCode::InvalidData,
               "queue does not exist");
  dead_letter_to("vanished", std::nullopt);
  expect_error(validate_dead_letter_appends(state, project_a(), "q", owner_n(1), 7, 1, false), ErrorCode::InvalidData,
               "exchange does not exist");
  expect_error(settle(state, project_a(), "q", owner_n(1), 7, 1, false, false, false), ErrorCode::Internal,
               "configured dead-letter exchange is missing");
}

}  // namespace
}  // namespace qv::server::broker::test
