#include "server/broker/state.h"

#include <gtest/gtest.h>

#include <limits>

#include "server/broker/reply.h"
#include "server_broker/broker_fixture.h"

namespace qv::server::broker::test {
namespace {

using types::ErrorCode;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(BrokerRules, NamesRoutingKeysAndRetention) {
  struct Case {
    std::string text;
    bool name_ok;
    bool key_ok;
  };
  const std::vector<Case> cases = {
      {"", false, true},
      {std::string(255, 'a'), true, true},
      {std::string(256, 'a'), false, false},
      {"a\tb", false, false},
      {"a\x7f", false, false},
      {"caf\xc3\xa9", true, true},
      {"orders.eu", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_broker_name(c.text), c.name_ok) << c.text.size();
    EXPECT_EQ(valid_routing_key(c.text), c.key_ok) << c.text.size();
  }
  expect_error(check_broker_name(""), ErrorCode::InvalidData,
               "broker name is empty, oversized, or contains control bytes");
  expect_error(check_routing_key(std::string(256, 'k')), ErrorCode::InvalidData,
               "broker routing key is oversized or contains control bytes");

  const std::uint64_t big = std::uint64_t{1} << 63;
  EXPECT_TRUE(check_retention({}).has_value());
  EXPECT_TRUE(check_retention({big - 1, 1}).has_value());
  expect_error(check_retention({0, std::nullopt}), ErrorCode::InvalidData,
               "retention bounds must be positive when present");
  expect_error(check_retention({std::nullopt, 0}), ErrorCode::InvalidData,
               "retention bounds must be positive when present");
  expect_error(check_retention({big, 0}), ErrorCode::InvalidData, "retention bounds must be positive when present");
  expect_error(check_retention({big, std::nullopt}), ErrorCode::InvalidData,
               "retention age exceeds the supported timestamp range");
}

TEST(BrokerRules, IngressAccountedBytes) {
  EXPECT_EQ(ingress_accounted_bytes(std::optional<IngressMetadata>()), 0u);
  AmqpIngress a;
  a.exchange = "ex";
  a.routing_key = "key";
  a.properties = {{"p", {1, 2}}};
  a.headers = {{"hh", {}}};
  a.death_count = 9;
  // 64 + 2 + 3 + (16 + 1 + 2) + (16 + 2 + 0)
  EXPECT_EQ(ingress_accounted_bytes(std::optional<IngressMetadata>(a)), 106u);
  KafkaIngress k;
  k.key = Bytes{1, 2, 3};
  k.headers = {{"h", {9}}};
  k.create_time_ms = 5;
  EXPECT_EQ(ingress_accounted_bytes(std::optional<IngressMetadata>(k)), 64u + 3 + 18);
  EXPECT_EQ(ingress_accounted_bytes(std::optional<IngressMetadata>(KafkaIngress{})), 64u);
}

TEST(BrokerState, AllocatorsStartAtOneAndStopAtTheMaximum) {
  BrokerStateMachine s;
  EXPECT_EQ(s.allocate_stream().value(), StreamId{1});
  EXPECT_TRUE(s.streams.contains_key(StreamId{1}));
  s.next_stream_id = kMax;
  const BrokerStateMachine before = s;
  expect_error(s.allocate_stream(), ErrorCode::Internal, "stream ID exhausted");
  EXPECT_EQ(s, before);
}

TEST(BrokerState, PartitionStream) {
  BrokerStateMachine s;
  expect_error(s.partition_stream(project_a(), "missing", -1), ErrorCode::InvalidData,
               "partition must be non-negative");
  expect_error(s.partition_stream(project_a(), "missing", 0), ErrorCode::InvalidData, "topic partition does not exist");
  ASSERT_TRUE(s.create_topic(project_a(), "t", 3, {}).has_value());
  EXPECT_EQ(s.partition_stream(project_a(), "t", 2).value(), StreamId{3});
  expect_error(s.partition_stream(project_a(), "t", 3), ErrorCode::InvalidData, "topic partition does not exist");
}

TEST(BrokerState, StreamTableFindsTheLowKeyForm) {
  StreamTable t;
  StreamState st;
  st.next_offset = 7;
  t.map.insert_cow(graph::map_key(0, 42), storage::CowArc<StreamState>(st));
  ASSERT_NE(t.get(StreamId{42}), nullptr);
  EXPECT_EQ(t.get(StreamId{42})->next_offset, 7u);
  t.get_mut(StreamId{42})->next_offset = 8;
  EXPECT_EQ(t.get(StreamId{42})->next_offset, 8u);
  EXPECT_TRUE(t.remove(StreamId{42}).has_value());
  EXPECT_FALSE(t.contains_key(StreamId{42}));
}

TEST(BrokerState, MessageTableIdsAreDense) {
  MessageTable t;
  StoredPayloadRecord r;
  r.id = MessageId{5};
  ASSERT_TRUE(t.insert(r).has_value());
  EXPECT_EQ(t.base, MessageId{5});
  r.id = MessageId{7};
  expect_error(t.insert(r), ErrorCode::Internal, "broker message table append is not monotonic");
  r.id = MessageId{6};
  ASSERT_TRUE(t.insert(r).has_value());
  EXPECT_EQ(t.count, 2u);
  EXPECT_EQ(t.get(MessageId{4}), nullptr);
  EXPECT_EQ(t.get(MessageId{7}), nullptr);
  ASSERT_NE(t.get(MessageId{6}), nullptr);
  *t.pages.get_mut(0) = std::nullopt;  // released in place
  EXPECT_EQ(t.get(MessageId{5}), nullptr);
}

TEST(BrokerState, PageCapacitiesAreFixed) {
  EXPECT_EQ(graph::PagedVec<StreamReference>::kPageCapacity, 146u);
  EXPECT_EQ(graph::PagedVec<std::optional<StoredPayloadRecord>>::kPageCapacity, 157u);
}

class ResolveOffset : public BrokerFixture {};

TEST_F(ResolveOffset, EveryForm) {
  StreamState empty;
  EXPECT_EQ(state.resolve_offset(empty, StreamOffset::last()).value(), 0u);
  EXPECT_EQ(state.resolve_offset(empty, StreamOffset::from_time(0)).value(), 0u);

  const StreamId q = make_queue("q");
  const auto ids = store_messages({{amqp(), bytes_of("a")}, {amqp(), bytes_of("b")}}, 100);
  const auto later = store_messages({{amqp(), bytes_of("c")}}, 200);
  append(q, ids[0]);
  append(q, ids[1]);
  append(q, later[0]);
  StreamState& s = *state.streams.get_mut(q);
  s.base_offset = 1;
  s.records.head = 1;
  const StreamState& st = *state.streams.get(q);
  EXPECT_EQ(state.resolve_offset(st, StreamOffset::first()).value(), 1u);
  EXPECT_EQ(state.resolve_offset(st, StreamOffset::last()).value(), 2u);
  EXPECT_EQ(state.resolve_offset(st, StreamOffset::next()).value(), 3u);
  expect_error(state.resolve_offset(st, StreamOffset::at(0)), ErrorCode::RetentionExpired,
               "stream offset was retained");
  EXPECT_EQ(state.resolve_offset(st, StreamOffset::at(13)).value(), 13u);
  EXPECT_EQ(state.resolve_offset(st, StreamOffset::from_time(150)).value(), 2u);
  EXPECT_EQ(state.resolve_offset(st, StreamOffset::from_time(201)).value(), 3u);
}

TEST_F(ResolveOffset, CopiesShareUntilWritten) {
  ASSERT_TRUE(state.create_topic(project_a(), "t", 2, {}).has_value());
  const BrokerStateMachine snapshot = state;
  ASSERT_TRUE(state
                  .create_queue(project_a(), "q", QueueKind::Classic, true, false, std::nullopt, std::nullopt, {},
                                std::nullopt, false)
                  .has_value());
  EXPECT_TRUE(state.topics.ptr_eq(snapshot.topics));
  EXPECT_FALSE(state.queues.ptr_eq(snapshot.queues));
  EXPECT_TRUE(snapshot.queues->empty());
  EXPECT_EQ(snapshot.streams.len(), 2u);
  EXPECT_EQ(state.streams.len(), 3u);
}

}  // namespace
}  // namespace qv::server::broker::test
