#include <gtest/gtest.h>

#include "server/broker/reply.h"
#include "server/broker/state.h"
#include "server_broker/broker_fixture.h"

namespace qv::server::broker::test {
namespace {

using types::ErrorCode;
constexpr auto kTopic = static_cast<std::uint8_t>(AmqpExchangeKind::Topic);
constexpr auto kDirect = static_cast<std::uint8_t>(AmqpExchangeKind::Direct);
constexpr auto kFanout = static_cast<std::uint8_t>(AmqpExchangeKind::Fanout);

TEST(RouteMatches, TopicPatterns) {
  struct Case {
    std::string pattern;
    std::string key;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"a.*", "a.b", true},   {"a.*", "a", false},        {"a.*", "a.b.c", false}, {"a.#", "a", true},
      {"a.#", "a.b", true},   {"a.#", "a.b.c", true},     {"#", "", true},         {"#", "x.y", true},
      {"*", "", true},        {"*", "a.b", false},        {"a.*.c", "a..c", true}, {"#.c", "c", true},
      {"#.c", "x.y.c", true}, {"#.c", "x.c.d", false},    {"a*", "a*", true},      {"a*", "ab", false},
      {"a.#.b", "a.b", true}, {"a.#.b", "a.x.y.b", true}, {"A", "a", false},       {"x", "x", true},
      {"#.#", "", true},      {"b#", "b", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(route_matches(kTopic, c.pattern, c.key), c.matches) << c.pattern << " / " << c.key;
  EXPECT_TRUE(route_matches(7, "a.*", "a.b"));  // unknown kinds route as topic exchanges
}

TEST(RouteMatches, DirectAndFanout) {
  EXPECT_TRUE(route_matches(kDirect, "k", "k"));
  EXPECT_FALSE(route_matches(kDirect, "k", "K"));
  EXPECT_FALSE(route_matches(kDirect, "k", "kk"));
  EXPECT_FALSE(route_matches(kDirect, "a.*", "a.b"));
  EXPECT_TRUE(route_matches(kFanout, "anything", "else"));
}

class Targets : public BrokerFixture {};

TEST_F(Targets, DefaultExchangeBindingsAndRepeats) {
  const ProjectId p = project_a();
  EXPECT_TRUE(state.amqp_targets(p, "", "nothing").value().empty());
  const StreamId q1 = make_queue("q1");
  const StreamId q2 = make_queue("q2");
  EXPECT_EQ(state.amqp_targets(p, "", "q1").value(), TargetSet{q1});
  expect_error(state.amqp_targets(p, "missing", "k"), ErrorCode::InvalidData, "exchange does not exist");

  ASSERT_TRUE(state.create_exchange(p, "x", AmqpExchangeKind::Topic, true, false).has_value());
  ASSERT_TRUE(state.bind_queue(p, "x", "q2", "a.*").has_value());
  ASSERT_TRUE(state.bind_queue(p, "x", "q2", "#").has_value());
  ASSERT_TRUE(state.bind_queue(p, "x", "q1", "a.b").has_value());
  EXPECT_EQ(state.amqp_targets(p, "x", "a.b").value(), (TargetSet{q1, q2}));
  EXPECT_EQ(state.amqp_targets(p, "x", "z").value(), TargetSet{q2});
  // Another project's queue of the same name is never a target.
  EXPECT_TRUE(state.amqp_targets(ProjectId{}, "", "q1").value().empty());
}

}  // namespace
}  // namespace qv::server::broker::test
