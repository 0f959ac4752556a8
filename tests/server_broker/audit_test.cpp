#include <gtest/gtest.h>

#include <limits>

#include "server/broker/command.h"
#include "server/broker/reply.h"
#include "server/broker/state.h"
#include "server_broker/broker_fixture.h"

namespace qv::server::broker::test {
namespace {

using types::ErrorCode;
using C = BrokerCommand;

class Audit : public BrokerFixture {
 protected:
  const ProjectId p = project_a();

  void ok(BrokerCommand c) {
    auto r = state.apply(std::move(c), store);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  void fails_with(std::string_view message, ErrorCode code = ErrorCode::CorruptStorage) {
    expect_error(state.validate_state(), code, message);
  }
  StreamId topic_stream() { return state.partition_stream(p, "t", 0).value(); }

  void SetUp() override {
    ok(C::CreateTopic{p, "t", 1, {}});
    ok(C::PublishKafkaBatch{p,
                            "t",
                            0,
                            1000,
                            {KafkaBatchRecord{1, std::nullopt, {}, bytes_of("a"), false},
                             KafkaBatchRecord{1, std::nullopt, {}, bytes_of("b"), false}}});
    ASSERT_TRUE(state.validate_state().has_value());
  }
};

TEST_F(Audit, FreshStatePasses) { EXPECT_TRUE(BrokerStateMachine{}.validate_state().has_value()); }

TEST_F(Audit, Counters) {
  state.next_message_id = 1;
  fails_with("broker allocator cursor precedes canonical records");
}

TEST_F(Audit, TopicsQueuesAndDeclarations) {
  BrokerStateMachine saved = state;
  state.topics.make_mut().begin()->second.retention.max_bytes = 0;
  fails_with("broker topic partition set is invalid");
  state = saved;
  Queue q;
  q.stream = topic_stream();
  state.queues.make_mut().emplace(ObjectKey{p, "q"}, q);
  fails_with("broker queue stream is assigned more than once");
  state = saved;
  ASSERT_TRUE(state.allocate_stream().has_value());
  fails_with("broker stream declaration set is incomplete");
  state = saved;
  q.retention.max_age_ms = 0;
  state.queues.make_mut().emplace(ObjectKey{p, "q"}, q);
  fails_with("broker queue retention policy is invalid");
}

TEST_F(Audit, StreamRecordsAndAccounting) {
  BrokerStateMachine saved = state;
  state.streams.get_mut(topic_stream())->records.get_mut(1)->offset = 3;
  fails_with("broker stream offsets are not consecutive");
  state = saved;
  state.streams.get_mut(topic_stream())->next_offset = 3;
  fails_with("broker stream cursor or retained byte accounting is invalid");
  state = saved;
  state.streams.get_mut(topic_stream())->retained_bytes += 1;
  fails_with("broker stream cursor or retained byte accounting is invalid");
  state = saved;
  state.streams.get_mut(topic_stream())->base_offset = 5;
  fails_with("broker stream cursor moved backwards");
  state = saved;
  {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    StreamState& s = *state.streams.get_mut(topic_stream());
    s.base_offset = s.next_offset = kMax;
    s.records.get_mut(0)->offset = kMax;
  }
  fails_with("broker stream offset overflow");
}

TEST_F(Audit, MessageCountedOncePerSegmentTwicePerStream) {
  StreamState& s = *state.streams.get_mut(topic_stream());
  const StreamReference copy = *s.records.get(0);
  const std::uint64_t per_record = s.retained_bytes / 2;
  StreamReference again = copy;
  again.offset = s.next_offset++;
  s.records.push_back(again);
  s.retained_bytes += per_record;
  EXPECT_TRUE(state.validate_state().has_value()) << state.validate_state().error().message();
}

TEST_F(Audit, PayloadsSegmentsAndLeases) {
  BrokerStateMachine saved = state;
  state.payload_segments.get_mut(1)->live_records = 3;
  fails_with("broker payload segment table differs from live messages");
  state = saved;
  state.streams.get_mut(topic_stream())->records.get_mut(0)->delivery = DeliveryState::unacked(owner_n(1), 1, 1);
  fails_with("broker delivery lease set differs from unacknowledged deliveries");
  state.delivery_leases.make_mut()[OwnerKey{p, owner_n(1)}] = 10;
  EXPECT_TRUE(state.validate_state().has_value());
  state.delivery_leases.make_mut()[OwnerKey{p, owner_n(2)}] = 10;
  fails_with("broker delivery lease set differs from unacknowledged deliveries");
  state = saved;
  state.streams.get_mut(topic_stream())->records.get_mut(0)->delivery = DeliveryState::unacked(Uuid{}, 1, 1);
  fails_with("broker delivery lease owner is invalid");
}

TEST_F(Audit, BindingsAndGroups) {
  BrokerStateMachine saved = state;
  state.bindings.make_mut().emplace_back(ObjectKey{p, "x"}, Binding{"x", "q", ""});
  fails_with("broker binding endpoint is missing or cross-project");
  state = saved;

  GroupState g;
  g.assignments = {{"m", {}}};
  state.groups.make_mut().emplace(ObjectKey{p, "g"}, storage::CowArc<GroupState>(g));
  fails_with("broker consumer group state is invalid");
  g.assignments.clear();
  g.leader = "anyone";
  g.protocol = "p";
  state.groups.make_mut().at(ObjectKey{p, "g"}) = storage::CowArc<GroupState>(g);
  EXPECT_TRUE(state.validate_state().has_value());
  g.members = {{"m", GroupMember{{{"range", {}}}, 10000, 0}}};
  g.leader = "other";
  g.protocol = "range";
  state.groups.make_mut().at(ObjectKey{p, "g"}) = storage::CowArc<GroupState>(g);
  fails_with("broker consumer group state is invalid");
  g.leader = "m";
  g.offsets = {{{"t", 0}, 2}};
  state.groups.make_mut().at(ObjectKey{p, "g"}) = storage::CowArc<GroupState>(g);
  EXPECT_TRUE(state.validate_state().has_value());
  g.offsets = {{{"t", 0}, 3}};
  state.groups.make_mut().at(ObjectKey{p, "g"}) = storage::CowArc<GroupState>(g);
  fails_with("broker committed offset exceeds the log end");
  g.offsets = {{{"t", 1}, 0}};
  state.groups.make_mut().at(ObjectKey{p, "g"}) = storage::CowArc<GroupState>(g);
  fails_with("topic partition does not exist", ErrorCode::InvalidData);
}

}  // namespace
}  // namespace qv::server::broker::test
