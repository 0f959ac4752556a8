#include <gtest/gtest.h>

#include "server/broker/command.h"
#include "server/broker/reply.h"
#include "server/broker/state.h"
#include "server_broker/broker_fixture.h"

namespace qv::server::broker::test {
namespace {

using C = BrokerCommand;

ProjectId project_b() {
  std::array<std::uint8_t, 16> b{};
  b[0] = 0xb0;
  return ProjectId{Uuid(b)};
}

class Projects : public BrokerFixture {
 protected:
  const ProjectId p = project_a();
  const ProjectId other = project_b();

  void ok(BrokerCommand c) {
    auto r = state.apply(std::move(c), store);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  void declare_queue(const ProjectId& project, std::string name, QueueKind kind = QueueKind::Classic) {
    C::CreateQueue q;
    q.project = project;
    q.name = std::move(name);
    q.kind = kind;
    q.retention.max_age_ms = 60000;
    ok(q);
  }
  void populate(const ProjectId& project) {
    ok(C::CreateTopic{project, "t", 3, {}});
    for (std::int32_t part = 0; part < 3; ++part)
      ok(C::PublishKafkaBatch{project, "t", part, 1000, {KafkaBatchRecord{1, std::nullopt, {}, bytes_of("v"), false}}});
    ok(C::CreateExchange{project, "x", AmqpExchangeKind::Fanout, true, false});
    declare_queue(project, "q");
    ok(C::BindQueue{project, "x", "q", ""});
    ok(C::PublishAmqp{project, "x", "", false, 1000, {}, {}, bytes_of("m")});
    ok(C::RegisterConsumer{project, "q", owner_n(1), 1});
    ok(C::DeliverQueue{project, "q", StreamOffset::first(), 1, owner_n(1), 1, false, 1000});
    ok(C::JoinGroup{project, "g", "m", 10000, 1000, {{"range", {}}}});
  }
};

TEST_F(Projects, DropProjectRemovesEverythingOfTheProjectOnly) {
  populate(p);
  populate(other);
  EXPECT_FALSE(state.project_is_empty(p));
  const std::uint64_t streams_before = state.next_stream_id;
  ASSERT_TRUE(state.drop_project(p).has_value());
  EXPECT_TRUE(state.project_is_empty(p));
  EXPECT_FALSE(state.project_is_empty(other));
  EXPECT_EQ(state.streams.len(), 4u);
  EXPECT_EQ(state.payloads.count, 4u);
  EXPECT_EQ(state.payload_segments.len(), 4u);
  EXPECT_FALSE(state.queue_consumers->contains(ObjectKey{p, "q"}));  // registrations go with the project
  EXPECT_TRUE(state.queue_consumers->contains(ObjectKey{other, "q"}));
  EXPECT_EQ(state.delivery_leases->size(), 1u);
  EXPECT_EQ(state.allocate_stream().value(), StreamId{streams_before + 1});
}

TEST_F(Projects, EmptinessLooksAtLeasesAndBindings) {
  EXPECT_TRUE(state.project_is_empty(p));
  state.delivery_leases.make_mut()[OwnerKey{p, owner_n(1)}] = 1;
  EXPECT_FALSE(state.project_is_empty(p));
  state.delivery_leases.make_mut().clear();
  state.bindings.make_mut().emplace_back(ObjectKey{p, "x"}, Binding{"x", "q", ""});
  EXPECT_FALSE(state.project_is_empty(p));
  EXPECT_TRUE(state.project_is_empty(other));
}

TEST_F(Projects, Reports) {
  EXPECT_TRUE(state.queue_metrics(p).empty());
  EXPECT_TRUE(state.topic_metrics(p).empty());
  EXPECT_TRUE(state.exchange_metrics(p).empty());
  EXPECT_TRUE(state.consumer_lag_metrics(p).empty());

  ok(C::CreateTopic{p, "t", 12, {std::nullopt, 5}});
  for (int i = 0; i < 3; ++i)
    ok(C::PublishKafkaBatch{p, "t", 10, 1000, {KafkaBatchRecord{1, std::nullopt, {}, bytes_of("v"), false}}});
  const auto topics = state.topic_metrics(p);
  ASSERT_EQ(topics.size(), 12u);
  for (std::uint16_t i = 0; i < 12; ++i) EXPECT_EQ(topics[i].partition, i);
  EXPECT_EQ(topics[10].next_offset, 3u);
  EXPECT_EQ(topics[10].record_count, 3u);
  EXPECT_FALSE(topics[10].retention_ms.has_value());

  declare_queue(p, "orders-eu");
  declare_queue(p, "orders", QueueKind::Stream);
  ok(C::CreateExchange{p, "x", AmqpExchangeKind::Direct, true, false});
  ok(C::CreateExchange{p, "lonely", AmqpExchangeKind::Topic, false, false});
  ok(C::BindQueue{p, "x", "orders", "a"});
  ok(C::BindQueue{p, "x", "orders", "b"});
  ok(C::PublishAmqp{p, "", "orders", false, 1000, {}, {}, bytes_of("m")});
  ok(C::PublishAmqp{p, "", "orders-eu", false, 1000, {}, {}, bytes_of("m")});
  ok(C::PublishAmqp{p, "", "orders-eu", false, 1000, {}, {}, bytes_of("m")});
  ok(C::DeliverQueue{p, "orders", StreamOffset::first(), 1, owner_n(1), 1, true, 1000});
  ok(C::DeliverQueue{p, "orders-eu", StreamOffset::first(), 1, owner_n(1), 1, true, 1000});
  const auto queues = state.queue_metrics(p);
  ASSERT_EQ(queues.size(), 2u);
  EXPECT_EQ(queues[0].name, "orders");
  EXPECT_EQ(queues[0].available_count, 1u);  // a stream queue counts every record
  EXPECT_EQ(queues[1].name, "orders-eu");
  EXPECT_EQ(queues[1].available_count, 1u);
  EXPECT_EQ(queues[1].message_count, 1u);
  EXPECT_EQ(queues[1].retention_ms, 60000u);

  const auto exchanges = state.exchange_metrics(p);
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(exchanges[0], (ExchangeMetrics{"lonely", AmqpExchangeKind::Topic, false, 0}));
  EXPECT_EQ(exchanges[1], (ExchangeMetrics{"x", AmqpExchangeKind::Direct, true, 2}));

  // Lag: committed past the end gives 0; deleted partitions give no row.
  GroupState g;
  g.offsets = {{{"t", 10}, 50}, {{"t", 0}, 0}, {{"t", 12}, 1}, {{"gone", 0}, 1}};
  state.groups.make_mut().emplace(ObjectKey{p, "g"}, storage::CowArc<GroupState>(g));
  const auto lag = state.consumer_lag_metrics(p);
  ASSERT_EQ(lag.size(), 2u);
  EXPECT_EQ(lag[0], (ConsumerLagMetrics{"g", "t", 0, 0, 0, 0}));
  EXPECT_EQ(lag[1], (ConsumerLagMetrics{"g", "t", 10, 50, 3, 0}));

  // A queue whose stream is gone has no row.
  state.streams.remove(state.queues->at(ObjectKey{p, "orders"}).stream);
  EXPECT_EQ(state.queue_metrics(p).size(), 1u);
}

}  // namespace
}  // namespace qv::server::broker::test
