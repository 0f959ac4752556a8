// Queue delivery and delivery leases, applied directly to the state.

#include <gtest/gtest.h>

#include "server/broker/flow_commands.h"
#include "server_broker/broker_fixture.h"

namespace qv::server::broker::test {
namespace {

using types::ErrorCode;

class Delivering : public BrokerFixture {
 protected:
  // A queue with `n` ready records of distinct messages.
  StreamId queue_with(const std::string& name, std::size_t n, QueueKind kind = QueueKind::Classic) {
    StreamId q = make_queue(name, kind);
    std::vector<std::pair<IngressMetadata, Bytes>> messages;
    for (std::size_t i = 0; i < n; ++i) messages.emplace_back(amqp("ex", "rk"), bytes_of("m" + std::to_string(i)));
    if (n > 0) {
      for (MessageId id : store_messages(messages)) append(q, id);
    }
    return q;
  }
  Result<std::vector<Delivery>> deliver(const std::string& queue, StreamOffset from, std::uint32_t max,
                                        std::uint8_t owner = 1, bool auto_ack = false, std::int64_t t = 1000) {
    return state.fetch_queue(project_a(), queue, from, max, owner_n(owner), 7, auto_ack, t, store);
  }
  StreamReference& record(StreamId q, std::uint64_t offset) {
    StreamState* s = state.streams.get_mut(q);
    return *s->records.get_mut(s->index_of(offset));
  }
  std::optional<std::int64_t> lease(std::uint8_t owner) {
    auto it = state.delivery_leases->find(OwnerKey{project_a(), owner_n(owner)});
    if (it == state.delivery_leases->end()) return std::nullopt;
    return it->second;
  }
  static std::vector<std::uint64_t> tags(const std::vector<Delivery>& ds) {
    std::vector<std::uint64_t> out;
    for (const Delivery& d : ds) out.push_back(d.delivery_tag);
    return out;
  }
};

TEST_F(Delivering, ClassicQueueSkipsUnackedRecords) {
  StreamId q = queue_with("q", 10);
  record(q, 3).delivery = DeliveryState::unacked(owner_n(2), 1, 4);
  record(q, 5).delivery = DeliveryState::unacked(owner_n(2), 1, 6);
  auto ds = deliver("q", StreamOffset::first(), 4);
  ASSERT_TRUE(ds.has_value()) << ds.error().message();
  EXPECT_EQ(tags(*ds), (std::vector<std::uint64_t>{1, 2, 3, 5}));
  EXPECT_EQ((*ds)[0].payload->payload.view(), "m0");
  EXPECT_EQ((*ds)[0].exchange, "ex");
  EXPECT_EQ((*ds)[0].routing_key, "rk");
  EXPECT_EQ((*ds)[3].queue, "q");
  EXPECT_EQ(record(q, 4).delivery, DeliveryState::unacked(owner_n(1), 7, 5));
  EXPECT_EQ(lease(1), 121'000);
  auto info = state.queue_info(project_a(), "q").value();
  EXPECT_EQ(info.message_count, 10u);
  EXPECT_EQ(info.available_count, 4u);
  // The next delivery takes what is left.
  EXPECT_EQ(tags(deliver("q", StreamOffset::first(), 100).value()), (std::vector<std::uint64_t>{7, 8, 9, 10}));
}

TEST_F(Delivering, StreamQueueChangesNothing) {
  StreamId q = queue_with("s", 3, QueueKind::Stream);
  record(q, 1).delivery = DeliveryState::acknowledged();
  const BrokerStateMachine before = state;
  for (bool auto_ack : {false, true}) {
    auto ds = deliver("s", StreamOffset::at(1), 10, 1, auto_ack);
    ASSERT_TRUE(ds.has_value());
    EXPECT_EQ(tags(*ds), (std::vector<std::uint64_t>{2, 3}));
  }
  EXPECT_TRUE(state == before);
  auto info = state.queue_info(project_a(), "s").value();
  EXPECT_EQ(info.message_count, 2u);
  EXPECT_EQ(info.available_count, 3u);
}

TEST_F(Delivering, StartOffsets) {
  StreamId q = queue_with("q", 3);
  state.streams.get_mut(q)->base_offset = 1;  // offset 0 retained
  state.streams.get_mut(q)->records.head = 1;
  expect_error(deliver("q", StreamOffset::at(0), 5), ErrorCode::RetentionExpired, "stream offset was retained");
  for (StreamOffset from : {StreamOffset::next(), StreamOffset::at(50)}) {
    auto ds = deliver("q", from, 5);
    ASSERT_TRUE(ds.has_value());
    EXPECT_TRUE(ds->empty());
  }
  EXPECT_FALSE(lease(1).has_value());
  EXPECT_EQ(tags(deliver("q", StreamOffset::last(), 5, 1, true).value()), (std::vector<std::uint64_t>{3}));
  EXPECT_TRUE(deliver("q", StreamOffset::last(), 5).value().empty());  // newest is acknowledged now
  EXPECT_TRUE(deliver("q", StreamOffset::first(), 0).value().empty());
  expect_error(deliver("nope", StreamOffset::first(), 1), ErrorCode::InvalidData, "queue does not exist");
}

TEST_F(Delivering, ResponseBound) {
  StreamId q = queue_with("q", 2);
  const std::uint64_t small = state.payloads.get(MessageId{1})->retained_bytes;
  // Message 2 lives in its own segment whose shared envelope is accounted huge.
  auto big = store_messages({{amqp(), bytes_of("big")}});
  append(q, big[0]);
  state.payload_segments.get_mut(2)->shared_ingress_bytes = kDeliveryResponseBytes - 1024 - small;
  auto ds = deliver("q", StreamOffset::at(1), 10);
  ASSERT_TRUE(ds.has_value());
  EXPECT_EQ(tags(*ds), (std::vector<std::uint64_t>{2}));  // the big one stays for the next delivery
  expect_error(deliver("q", StreamOffset::at(2), 10), ErrorCode::ResultBudgetExceeded,
               "delivery response exceeds the result bound");
}

TEST_F(Delivering, OneMessageTwiceInOneQueue) {
  StreamId q = queue_with("q", 1);
  append(q, MessageId{1});  // e.g. dead-lettered back into the same queue
  auto ds = deliver("q", StreamOffset::first(), 10);
  ASSERT_TRUE(ds.has_value()) << ds.error().message();
  ASSERT_EQ(ds->size(), 2u);
  EXPECT_EQ((*ds)[0].payload, (*ds)[1].payload);  // one load, shared
  EXPECT_EQ(tags(*ds), (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(Delivering, AutomaticAckAndLeases) {
  StreamId q = queue_with("q", 4);
  ASSERT_EQ(deliver("q", StreamOffset::first(), 1, 1, true).value().size(), 1u);
  EXPECT_EQ(record(q, 0).delivery, DeliveryState::acknowledged());
  EXPECT_FALSE(lease(1).has_value());
  ASSERT_TRUE(deliver("q", StreamOffset::first(), 1, 2, false, 1000).has_value());
  ASSERT_TRUE(deliver("q", StreamOffset::first(), 1, 2, false, 500).has_value());
  EXPECT_EQ(lease(2), 121'000);  // never shortened
  EXPECT_TRUE(state.owner_has_unacked(project_a(), owner_n(2)));
  EXPECT_FALSE(state.owner_has_unacked(project_a(), owner_n(1)));

  // Renewal: without unacked records the lease goes; the deadline may overflow.
  ASSERT_TRUE(renew_delivery_lease(state, project_a(), owner_n(2), 200'000).has_value());
  EXPECT_EQ(lease(2), 320'000);
  expect_error(renew_delivery_lease(state, project_a(), owner_n(2), 9223372036854655808LL), ErrorCode::Internal,
               "delivery lease deadline overflow");
  ASSERT_TRUE(renew_delivery_lease(state, project_a(), owner_n(2), 9223372036854655807LL).has_value());
  state.delivery_leases.make_mut()[OwnerKey{project_a(), owner_n(3)}] = 5;
  ASSERT_TRUE(renew_delivery_lease(state, project_a(), owner_n(3), 1).has_value());
  EXPECT_FALSE(lease(3).has_value());

  // Release: the owner's records become ready again, flagged redelivered.
  state.release_delivery_lease(project_a(), owner_n(2));
  EXPECT_FALSE(lease(2).has_value());
  EXPECT_EQ(record(q, 1).delivery, DeliveryState::ready());
  EXPECT_TRUE(record(q, 1).redelivered);
  auto again = deliver("q", StreamOffset::first(), 1, 4).value();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].redelivered);
  EXPECT_EQ(again[0].delivery_tag, 2u);
}

TEST_F(Delivering, ExpiryAtTheDeadline) {
  StreamId q = queue_with("q", 1);
  ASSERT_TRUE(deliver("q", StreamOffset::first(), 1, 1, false, 0).has_value());
  state.expire_delivery_leases(project_a(), 119'999);
  EXPECT_EQ(lease(1), 120'000);
  state.expire_delivery_leases(project_a(), 120'000);
  EXPECT_FALSE(lease(1).has_value());
  EXPECT_TRUE(record(q, 0).delivery.is_ready());
}

TEST_F(Delivering, OrphanedLeasesAreDropped) {
  StreamId q = queue_with("q", 2);
  ASSERT_TRUE(deliver("q", StreamOffset::first(), 1, 1).has_value());
  ASSERT_TRUE(deliver("q", StreamOffset::first(), 1, 2).has_value());
  // The records of owner 1 disappear (its queue's stream is emptied).
  record(q, 0).delivery = DeliveryState::acknowledged();
  drop_orphaned_delivery_leases(state, project_a());
  EXPECT_FALSE(lease(1).has_value());
  EXPECT_TRUE(lease(2).has_value());
}

}  // namespace
}  // namespace qv::server::broker::test
