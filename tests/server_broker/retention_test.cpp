// The retain command: trimming by settlement, age and bytes, front release
// of record pages, and the payload release that follows.

#include <gtest/gtest.h>

#include "server/broker/flow_commands.h"
#include "server_broker/broker_fixture.h"

namespace qv::server::broker::test {
namespace {

using types::ErrorCode;

class Retaining : public BrokerFixture {
 protected:
  // A stream with one record per (message time) in a queue or topic.
  StreamId filled(const std::string& name, const std::vector<std::int64_t>& times, RetentionPolicy policy = {},
                  bool topic = false) {
    StreamId s = topic ? state.allocate_stream().value() : make_queue(name);
    if (topic) {
      Topic t;
      t.partitions = {s};
      t.retention = policy;
      state.topics.make_mut().emplace(ObjectKey{project_a(), name}, t);
    } else {
      state.queues.make_mut().find(ObjectKey{project_a(), name})->second.retention = policy;
    }
    for (std::int64_t t : times) {
      auto ids = store_messages({{amqp(), bytes_of("p")}}, t);
      append(s, ids[0]);
    }
    return s;
  }
  void set(StreamId s, std::uint64_t offset, DeliveryState d) {
    StreamState* st = state.streams.get_mut(s);
    st->records.get_mut(st->index_of(offset))->delivery = d;
  }
  const StreamState& stream(StreamId s) { return *state.streams.get(s); }
};

TEST_F(Retaining, SettledFrontRecordsGo) {
  StreamId q = filled("q", {1, 1, 1, 1});
  set(q, 0, DeliveryState::acknowledged());
  set(q, 1, DeliveryState::dead_lettered());
  set(q, 3, DeliveryState::acknowledged());
  auto r = apply_retain(state, project_a(), 10);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->removed_references, 2u);
  EXPECT_EQ(r->removed_payloads, 2u);
  EXPECT_EQ(stream(q).base_offset, 2u);
  EXPECT_EQ(stream(q).records.head, 2u);
  EXPECT_EQ(state.payloads.count, 2u);
}

TEST_F(Retaining, UnackedShieldsUntilItsLeaseExpires) {
  StreamId q = filled("q", {0, 0}, {1, std::nullopt});
  set(q, 0, DeliveryState::unacked(owner_n(1), 1, 1));
  state.delivery_leases.make_mut()[OwnerKey{project_a(), owner_n(1)}] = 500;
  EXPECT_EQ(apply_retain(state, project_a(), 499).value().removed_references, 0u);
  // The lease expires in the same command, and the record then counts as ready (and old).
  EXPECT_EQ(apply_retain(state, project_a(), 500).value().removed_references, 2u);
  EXPECT_TRUE(state.delivery_leases->empty());
}

TEST_F(Retaining, AgeBound) {
  StreamId q = filled("q", {4000, 4001, 0}, {1000, std::nullopt});
  auto r = apply_retain(state, project_a(), 5000).value();
  EXPECT_EQ(r.removed_references, 1u);  // 4001 is young and ends the walk
  EXPECT_EQ(stream(q).base_offset, 1u);
}

TEST_F(Retaining, ByteBoundOnATopic) {
  StreamId t = filled("t", {1, 1, 1}, {std::nullopt, 0}, true);
  const std::uint64_t each = stream(t).retained_bytes / 3;
  state.topics.make_mut().begin()->second.retention.max_bytes = each + each / 2;
  auto r = apply_retain(state, project_a(), 1).value();
  EXPECT_EQ(r.removed_references, 2u);
  EXPECT_EQ(stream(t).retained_bytes, each);
}

TEST_F(Retaining, SharedMessageKeepsItsPayload) {
  StreamId q1 = filled("q1", {1});
  StreamId q2 = make_queue("q2");
  append(q2, MessageId{1});
  set(q1, 0, DeliveryState::acknowledged());
  auto r = apply_retain(state, project_a(), 1).value();
  EXPECT_EQ(r.removed_references, 1u);
  EXPECT_EQ(r.removed_payloads, 0u);
  EXPECT_NE(state.payloads.get(MessageId{1}), nullptr);
}

TEST_F(Retaining, FrontPagesAreReleased) {
  const std::uint64_t n = 37'376 + 10;
  StreamId q = make_queue("q");
  auto id = store_messages({{amqp(), bytes_of("p")}});
  for (std::uint64_t i = 0; i < n; ++i) {
    append(q, id[0]);
    if (i < 37'376) set(q, i, DeliveryState::acknowledged());
  }
  EXPECT_EQ(apply_retain(state, project_a(), 1).value().removed_references, 37'376u);
  EXPECT_EQ(stream(q).records.head, 0u);
  EXPECT_EQ(stream(q).records.len(), 10u);
  EXPECT_EQ(stream(q).base_offset, 37'376u);
  EXPECT_EQ(stream(q).records.get(0)->offset, 37'376u);
  for (std::uint64_t i = 37'376; i < n; ++i) set(q, i, DeliveryState::acknowledged());
  auto r = apply_retain(state, project_a(), 1).value();
  EXPECT_EQ(r.removed_references, 10u);
  EXPECT_EQ(r.removed_payloads, 1u);
  EXPECT_EQ(stream(q).records.len(), 0u);
  EXPECT_EQ(stream(q).base_offset, stream(q).next_offset);
  EXPECT_EQ(stream(q).retained_bytes, 0u);
}

TEST_F(Retaining, EmptyProjectAndBrokenState) {
  auto r = apply_retain(state, project_a(), 1);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->removed_references, 0u);
  StreamId q = filled("q", {1});
  state.payloads.pages.get_mut(0)->reset();
  expect_error(apply_retain(state, project_a(), 1), ErrorCode::Internal, "retention payload is missing");
  state.streams.remove(q);
  expect_error(apply_retain(state, project_a(), 1), ErrorCode::Internal, "retention stream is missing");
}

}  // namespace
}  // namespace qv::server::broker::test
