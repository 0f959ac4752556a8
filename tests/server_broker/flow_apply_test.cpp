// The flow commands through BrokerStateMachine::apply: the paths the
// embedded product never issues, end to end, with the state audit after them.

#include <gtest/gtest.h>

#include "server/broker/command.h"
#include "server/broker/flow_commands.h"
#include "server/broker/reply.h"
#include "server_broker/broker_fixture.h"

namespace qv::server::broker::test {
namespace {

using C = BrokerCommand;

class FlowApply : public BrokerFixture {
 protected:
  BrokerReply run(BrokerCommand command) {
    auto r = state.apply(std::move(command), store);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : BrokerReply{};
  }
  void queue(const std::string& name, std::optional<std::string> dlx = std::nullopt,
             std::optional<std::string> dl_key = std::nullopt, std::optional<Uuid> exclusive = std::nullopt) {
    C::CreateQueue q;
    q.project = project_a();
    q.name = name;
    q.exclusive_owner = exclusive;
    q.dead_letter_exchange = std::move(dlx);
    q.dead_letter_routing_key = std::move(dl_key);
    run(q);
  }
  void publish(const std::string& exchange, const std::string& key, std::string_view body) {
    C::PublishAmqp p;
    p.project = project_a();
    p.exchange = exchange;
    p.routing_key = key;
    p.resolved_time_ms = 10;
    p.payload = bytes_of(body);
    run(p);
  }
  std::vector<Delivery> deliver(const std::string& name, std::uint8_t owner, std::uint32_t max = 10) {
    C::DeliverQueue d;
    d.project = project_a();
    d.queue = name;
    d.offset = StreamOffset::first();
    d.maximum = max;
    d.owner = owner_n(owner);
    d.consumer = 1;
    d.resolved_time_ms = 100;
    return run(d).as<BrokerReply::Deliveries>().deliveries;
  }
  void audited() {
    auto s = state.validate_state();
    EXPECT_TRUE(s.has_value()) << s.error().message();
    auto p = state.validate_payload_segments(store);
    EXPECT_TRUE(p.has_value()) << p.error().message();
  }
  bool leased(std::uint8_t owner) { return state.delivery_leases->contains(OwnerKey{project_a(), owner_n(owner)}); }
};

TEST_F(FlowApply, DroppingAQueueTakesItsLeases) {
  queue("q");
  queue("mine", std::nullopt, std::nullopt, owner_n(2));
  queue("shared");
  publish("", "q", "one");
  publish("", "mine", "two");
  publish("", "shared", "three");
  ASSERT_EQ(deliver("q", 1).size(), 1u);
  ASSERT_EQ(deliver("mine", 2).size(), 1u);
  ASSERT_EQ(deliver("shared", 3).size(), 1u);
  run(C::DeleteQueue{project_a(), "q", false, false});
  EXPECT_FALSE(leased(1));
  EXPECT_TRUE(leased(2));
  audited();
  // Releasing a connection drops its exclusive queue and the lease of those
  // deliveries; other owners keep theirs.
  run(C::ReleaseConnection{project_a(), owner_n(2)});
  EXPECT_FALSE(leased(2));
  EXPECT_TRUE(leased(3));
  audited();
}

TEST_F(FlowApply, TwoRecordsOfOneMessageInOneQueue) {
  // x and y both get the message; a rejection in x dead-letters it into y.
  C::CreateExchange fan;
  fan.project = project_a();
  fan.name = "fan";
  fan.kind = AmqpExchangeKind::Fanout;
  run(fan);
  queue("x", "", "y");
  queue("y");
  run(C::BindQueue{project_a(), "fan", "x", ""});
  run(C::BindQueue{project_a(), "fan", "y", ""});
  publish("fan", "", "shared");
  auto from_x = deliver("x", 1);
  ASSERT_EQ(from_x.size(), 1u);
  run(C::Nack{project_a(), "x", owner_n(1), 1, from_x[0].delivery_tag, false, false});
  auto from_y = deliver("y", 2);
  ASSERT_EQ(from_y.size(), 2u);
  EXPECT_EQ(from_y[0].payload->payload.view(), "shared");
  EXPECT_EQ(from_y[0].payload, from_y[1].payload);
  EXPECT_EQ(from_y[1].death_count, 1u);
  EXPECT_EQ(from_y[1].exchange, "");
  EXPECT_EQ(from_y[1].routing_key, "y");
  run(C::Ack{project_a(), "y", owner_n(2), 1, from_y[1].delivery_tag, true});
  EXPECT_FALSE(leased(2));
  auto retained = run(C::Retain{project_a(), 200}).as<BrokerReply::Retained>();
  EXPECT_EQ(retained.removed_references, 3u);
  EXPECT_EQ(retained.removed_payloads, 1u);
  EXPECT_EQ(state.payloads.count, 0u);
  audited();
}

TEST_F(FlowApply, ReplayGivesTheSameStateAndReplies) {
  queue("q");
  for (int i = 0; i < 3; ++i) publish("", "q", "m" + std::to_string(i));
  const BrokerStateMachine start = state;
  std::vector<BrokerCommand> log = {
      C::DeliverQueue{project_a(), "q", StreamOffset::first(), 2, owner_n(1), 1, false, 100},
      C::Nack{project_a(), "q", owner_n(1), 1, 1, false, true},
      C::RenewDeliveryLease{project_a(), owner_n(1), 150},
      C::Retain{project_a(), 500'000},
      C::DeliverQueue{project_a(), "q", StreamOffset::first(), 5, owner_n(2), 1, true, 600'000},
      C::Retain{project_a(), 600'001},
  };
  std::vector<BrokerReply> first;
  for (const BrokerCommand& c : log) first.push_back(run(c));
  const BrokerStateMachine after = state;
  state = start;
  for (std::size_t i = 0; i < log.size(); ++i) EXPECT_TRUE(run(log[i]) == first[i]) << i;
  EXPECT_TRUE(state == after);
  audited();
}

}  // namespace
}  // namespace qv::server::broker::test
