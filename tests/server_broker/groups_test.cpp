// Consumer groups, committed offsets and the partition assignment, applied
// directly to the state.

#include <gtest/gtest.h>

#include "server/broker/flow_commands.h"
#include "server_broker/broker_fixture.h"

namespace qv::server::broker::test {
namespace {

using types::ErrorCode;

ByteMap protocols(std::initializer_list<std::string> names, Bytes metadata = {}) {
  ByteMap out;
  for (const auto& n : names) out.emplace(n, metadata);
  return out;
}

// A Kafka consumer-protocol subscription (version 1, no user data).
Bytes subscription(std::initializer_list<std::string> topics) {
  Bytes out = {0, 1};
  const auto n = static_cast<std::uint32_t>(topics.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  for (const auto& t : topics) {
    out.push_back(static_cast<std::uint8_t>(t.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(t.size()));
    out.insert(out.end(), t.begin(), t.end());
  }
  return out;
}

class Groups : public BrokerFixture {
 protected:
  Result<BrokerReply::Group> join(const std::string& member, ByteMap p, std::int64_t t = 0,
                                  std::uint32_t timeout = 10'000) {
    return join_group(state, project_a(), "g", member, timeout, t, std::move(p));
  }
  const GroupState& group() { return *state.groups->at(ObjectKey{project_a(), "g"}); }
  // A topic with one partition per lag value: next_offset = lag, base 0.
  void topic(const std::string& name, std::vector<std::uint64_t> lags) {
    Topic t;
    for (std::uint64_t lag : lags) {
      StreamId s = state.allocate_stream().value();
      state.streams.get_mut(s)->next_offset = lag;
      t.partitions.push_back(s);
    }
    state.topics.make_mut().emplace(ObjectKey{project_a(), name}, t);
  }
};

TEST_F(Groups, JoinSelectsTheSmallestCommonProtocol) {
  auto first = join("m1", protocols({"c", "b"}));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->generation, 1);
  EXPECT_EQ(first->leader, "m1");
  EXPECT_EQ(first->protocol, "b");
  auto second = join("m2", protocols({"a", "c"}));
  EXPECT_EQ(second->protocol, "c");
  EXPECT_EQ(second->generation, 2);
  EXPECT_EQ(second->members, (std::vector<std::string>{"m1", "m2"}));
  auto left = leave_group(state, project_a(), "g", "m2").value();
  EXPECT_EQ(left.protocol, "b");
  EXPECT_EQ(left.generation, 3);
  EXPECT_EQ(leave_group(state, project_a(), "g", "stranger").value(), left);  // nothing changes
}

TEST_F(Groups, RejoinRebalancesOnlyOnChange) {
  ASSERT_TRUE(join("m1", protocols({"p"}, {1})).has_value());
  state.groups.make_mut().begin()->second.make_mut().assignments = {{"m1", {9}}};
  auto same = join("m1", protocols({"p"}, {1}), 50).value();
  EXPECT_EQ(same.generation, 1);
  EXPECT_EQ(group().assignments.size(), 1u);
  EXPECT_EQ(group().members.at("m1").last_heartbeat_ms, 50);
  EXPECT_EQ(same.metadata.at("m1"), Bytes{1});
  EXPECT_EQ(join("m1", protocols({"p"}, {1}), 50, 20'000).value().generation, 2);
  EXPECT_TRUE(group().assignments.empty());
}

TEST_F(Groups, JoinRefusals) {
  ASSERT_TRUE(join("m1", protocols({"a"})).has_value());
  expect_error(join("m2", protocols({"b"})), ErrorCode::InvalidData,
               "consumer group has no common assignment protocol");
  expect_error(join("", protocols({"a"})), ErrorCode::InvalidData,
               "broker name is empty, oversized, or contains control bytes");
  struct Case {
    std::uint32_t timeout;
    std::size_t count;
    bool ok;
  };
  for (const Case& c : {Case{999, 1, false}, Case{86'400'001, 1, false}, Case{1000, 1, true}, Case{86'400'000, 1, true},
                        Case{1000, 128, true}, Case{1000, 129, false}, Case{1000, 0, false}}) {
    ByteMap p;
    for (std::size_t i = 0; i < c.count; ++i) p.emplace(fmt::format("p{:03}", i), Bytes{});
    EXPECT_EQ(validate_group_member(c.timeout, p).has_value(), c.ok) << c.timeout << " " << c.count;
  }
  EXPECT_TRUE(validate_group_member(1000, protocols({"a"}, Bytes(kMaxGroupMetadataBytes))).has_value());
  expect_error(validate_group_member(1000, protocols({"a"}, Bytes(kMaxGroupMetadataBytes + 1))),
               ErrorCode::Backpressure, "Kafka group member metadata exceeds 16 MiB");
  expect_error(validate_group_member(1000, protocols({"a\x01"})), ErrorCode::InvalidData,
               "broker name is empty, oversized, or contains control bytes");
}

TEST_F(Groups, ExpiryRaisesTheGenerationOnce) {
  ASSERT_TRUE(join("m1", protocols({"a"}), 0, 1000).has_value());
  ASSERT_TRUE(join("m2", protocols({"a"}), 0, 1000).has_value());
  EXPECT_EQ(group().generation, 2);
  // At 1000 both expired: the expiry raises once, the join again.
  auto r = join("m3", protocols({"a"}), 1000).value();
  EXPECT_EQ(r.generation, 4);
  EXPECT_EQ(r.leader, "m3");
  EXPECT_EQ(r.members, (std::vector<std::string>{"m3"}));
  // A heartbeat of a live member after another expired sees a new generation.
  ASSERT_TRUE(join("m4", protocols({"a"}), 1000, 1000).has_value());
  EXPECT_EQ(group().generation, 5);
  expect_error(heartbeat_group(state, project_a(), "g", 5, "m3", 2000), ErrorCode::TransactionConflict,
               "consumer group generation changed");
}

TEST_F(Groups, Heartbeats) {
  ASSERT_TRUE(join("m1", protocols({"a"}), 100).has_value());
  ASSERT_TRUE(heartbeat_group(state, project_a(), "g", 1, "m1", 50).has_value());
  EXPECT_EQ(group().members.at("m1").last_heartbeat_ms, 50);  // earlier times are taken as they are
  expect_error(heartbeat_group(state, project_a(), "g", 1, "zz", 60), ErrorCode::TransactionConflict,
               "consumer group member is unknown");
  expect_error(heartbeat_group(state, project_a(), "none", 1, "m1", 60), ErrorCode::InvalidData,
               "consumer group does not exist");
  auto last = leave_group(state, project_a(), "g", "m1").value();
  EXPECT_EQ(last.leader, "");
  EXPECT_EQ(last.protocol, "");
  EXPECT_EQ(last.generation, 2);
}

TEST_F(Groups, CommittedOffsets) {
  topic("t", {10});
  ASSERT_TRUE(join("m1", protocols({"a"})).has_value());
  ASSERT_TRUE(commit_offset(state, project_a(), "g", "t", 0, 7, std::nullopt, std::nullopt).has_value());
  ASSERT_TRUE(commit_offset(state, project_a(), "g", "t", 0, 3, 1, std::string("m1")).has_value());
  EXPECT_EQ(group().offsets.at({"t", 0}), 3u);  // may move backwards
  expect_error(commit_offset(state, project_a(), "g", "t", 0, 3, 1, std::nullopt), ErrorCode::TransactionConflict,
               "consumer group generation or member changed");
  expect_error(commit_offset(state, project_a(), "g", "t", 0, 3, 2, std::string("m1")), ErrorCode::TransactionConflict,
               "consumer group generation or member changed");
  expect_error(commit_offset(state, project_a(), "x", "t", 0, 3, std::nullopt, std::nullopt), ErrorCode::InvalidData,
               "consumer group does not exist");
  expect_error(commit_offset(state, project_a(), "g", "t", 1, 3, std::nullopt, std::nullopt), ErrorCode::InvalidData,
               "topic partition does not exist");
  // Offsets outlive the members.
  ASSERT_TRUE(leave_group(state, project_a(), "g", "m1").has_value());
  EXPECT_EQ(group().offsets.size(), 1u);
}

TEST_F(Groups, SyncInstallsAndComputesAssignments) {
  ASSERT_TRUE(join("a", protocols({"range"}, bytes_of("opaque"))).has_value());
  ASSERT_TRUE(join("b", protocols({"range"}, bytes_of("opaque"))).has_value());
  expect_error(sync_group(state, project_a(), "g", 1, {}), ErrorCode::TransactionConflict,
               "consumer group generation changed");
  expect_error(sync_group(state, project_a(), "g", 2, {{"a", {1}}, {"x", {2}}}), ErrorCode::InvalidData,
               "group sync must install one assignment per member");
  ASSERT_TRUE(sync_group(state, project_a(), "g", 2, {{"a", {1}}, {"b", {2}}}).has_value());
  EXPECT_EQ(group().assignments.at("b"), Bytes{2});  // metadata is no subscription: kept as sent

  topic("t", {5, 5, 3, 0});
  for (const char* m : {"a", "b"}) ASSERT_TRUE(join(m, protocols({"range"}, subscription({"t"}))).has_value());
  auto r = sync_group(state, project_a(), "g", group().generation, {});
  ASSERT_TRUE(r.has_value());
  const Bytes a = {0, 0, 0, 0, 0, 1, 0, 1, 't', 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 2, 0xff, 0xff, 0xff, 0xff};
  const Bytes b = {0, 0, 0, 0, 0, 1, 0, 1, 't', 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 3, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(group().assignments.at("a"), a);
  EXPECT_EQ(group().assignments.at("b"), b);
}

TEST(Assignment, BalancesByLag) {
  using Lags = std::map<std::pair<std::string, std::int32_t>, std::uint64_t>;
  const std::map<std::string, std::vector<std::string>> both = {{"a", {"t"}}, {"b", {"t", "t"}}};
  auto d = balance_partitions_by_lag(both, Lags{{{"t", 0}, 5}, {{"t", 1}, 5}, {{"t", 2}, 3}, {{"t", 3}, 0}});
  EXPECT_EQ(d.at("a").at("t"), (std::vector<std::int32_t>{0, 2}));
  EXPECT_EQ(d.at("b").at("t"), (std::vector<std::int32_t>{1, 3}));
  auto idle = balance_partitions_by_lag(both, Lags{{{"t", 0}, 0}, {{"t", 1}, 0}});
  EXPECT_EQ(idle.at("a").at("t"), (std::vector<std::int32_t>{0, 1}));
  EXPECT_TRUE(idle.at("b").empty());
  auto saturated = balance_partitions_by_lag({{"a", {"t"}}}, Lags{{{"t", 0}, UINT64_MAX}, {{"t", 1}, 9}});
  EXPECT_EQ(saturated.at("a").at("t").size(), 2u);

  EXPECT_EQ(encode_partition_assignment({}), (Bytes{0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(encode_partition_assignment({{"t", {2, 0}}}),
            (Bytes{0, 0, 0, 0, 0, 1, 0, 1, 0x74, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}));
}

TEST(Assignment, ReadsSubscriptions) {
  EXPECT_EQ(read_consumer_subscription(Bytes{0, 0, 0, 0, 0, 0}), std::vector<std::string>{});
  Bytes with_user_data = subscription({"x", "y"});
  with_user_data.insert(with_user_data.end(), {0, 0, 0, 3, 1, 2, 3});
  EXPECT_EQ(read_consumer_subscription(with_user_data), (std::vector<std::string>{"x", "y"}));
  const std::vector<Bytes> bad = {
      Bytes{0, 0, 0, 0, 0},                       // too short
      Bytes{0, 0, 0xff, 0xff, 0xff, 0xff},        // negative count
      Bytes{0, 0, 0, 0, 0, 1, 0, 5, 'a'},         // name past the end
      Bytes{0, 0, 0, 0, 0, 1, 0, 1, 0xff},        // not UTF-8
      Bytes{0, 0, 0x7f, 0xff, 0xff, 0xff, 0, 0},  // count beyond the bytes
  };
  for (const Bytes& b : bad) EXPECT_FALSE(read_consumer_subscription(b).has_value());
}

}  // namespace
}  // namespace qv::server::broker::test
