#include <gtest/gtest.h>

#include <limits>

#include "server/broker/command.h"
#include "server/broker/reply.h"
#include "server/broker/state.h"
#include "server_broker/broker_fixture.h"
#include "support/result_check.h"

namespace qv::server::broker::test {
namespace {

using types::ErrorCode;
using C = BrokerCommand;

class Lifecycle : public BrokerFixture {
 protected:
  const ProjectId p = project_a();

  Result<BrokerReply> run(BrokerCommand c) { return state.apply(std::move(c), store); }
  void ok(BrokerCommand c) {
    auto r = run(std::move(c));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  C::CreateQueue queue(std::string name) {
    C::CreateQueue q;
    q.project = p;
    q.name = std::move(name);
    q.durable = true;
    return q;
  }
  void publish(std::string exchange, std::string key, std::string body = "m") {
    C::PublishAmqp c;
    c.project = p;
    c.exchange = std::move(exchange);
    c.routing_key = std::move(key);
    c.resolved_time_ms = 1000;
    c.payload = bytes_of(body);
    ok(c);
  }
  void expect_audit_passes() {
    auto r = state.validate_state();
    EXPECT_TRUE(r.has_value()) << r.error().message();
  }
  std::uint32_t discarded(const Result<BrokerReply>& r) {
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r->as<BrokerReply::MessagesDiscarded>().message_count;
  }
};

TEST_F(Lifecycle, Topics) {
  expect_error(run(C::CreateTopic{p, "t", 0, {}}), ErrorCode::InvalidData, "topic partition count must be 1..=4096");
  expect_error(run(C::CreateTopic{p, "t", 4097, {}}), ErrorCode::InvalidData, "topic partition count must be 1..=4096");
  expect_error(run(C::CreateTopic{p, "t\t", 1, {}}), ErrorCode::InvalidData,
               "broker name is empty, oversized, or contains control bytes");
  EXPECT_TRUE(run(C::CreateTopic{p, "big", 4096, {}})->is<BrokerReply::Declared>());
  EXPECT_TRUE(run(C::CreateTopic{p, "t", 3, {std::nullopt, 10}})->is<BrokerReply::Declared>());
  EXPECT_TRUE(run(C::CreateTopic{p, "t", 3, {5, std::nullopt}})->is<BrokerReply::TopicAlreadyExists>());
  EXPECT_EQ(state.topics->at(ObjectKey{p, "t"}).retention, (RetentionPolicy{std::nullopt, 10}));
  expect_error(run(C::CreateTopic{p, "t", 4, {}}), ErrorCode::InvalidData, "topic partition count is immutable");

  expect_error(run(C::SetTopicRetention{p, "nope", {}}), ErrorCode::InvalidData, "topic does not exist");
  expect_error(run(C::SetTopicRetention{p, "t", {0, 0}}), ErrorCode::InvalidData,
               "retention bounds must be positive when present");
  ok(C::SetTopicRetention{p, "t", {7, std::nullopt}});
  EXPECT_EQ(state.topics->at(ObjectKey{p, "t"}).retention.max_age_ms, 7u);
  for (const BrokerCommand& c : {BrokerCommand(C::DeleteTopic{p, "nope"}), BrokerCommand(C::ClearTopic{p, "nope"})})
    expect_error(run(c), ErrorCode::InvalidData, "topic does not exist");
  expect_audit_passes();
}

TEST_F(Lifecycle, ClearTopicKeepsOffsetNumbering) {
  ok(C::CreateTopic{p, "t", 1, {}});
  C::PublishKafkaBatch batch{p, "t", 0, 1000, {}};
  for (int i = 0; i < 15; ++i) batch.records.push_back(KafkaBatchRecord{5, std::nullopt, {}, bytes_of("v"), false});
  ok(batch);
  // Offsets 0..9 were trimmed earlier: only 10..14 are live.
  const StreamId s = state.partition_stream(p, "t", 0).value();
  {
    StreamState& st = *state.streams.get_mut(s);
    st.base_offset = 10;
    st.records.head = 10;
  }
  EXPECT_EQ(discarded(run(C::ClearTopic{p, "t"})), 5u);
  const StreamState& st = *state.streams.get(s);
  EXPECT_EQ(st.base_offset, 15u);
  EXPECT_EQ(st.retained_bytes, 0u);
  batch.records.resize(1);
  EXPECT_EQ(run(batch)->as<BrokerReply::KafkaBatchPublished>().first_offset, 15u);
}

TEST_F(Lifecycle, DeleteTopicReleasesMessagesAndGroupState) {
  ok(C::CreateTopic{p, "t", 2, {}});
  ok(C::CreateTopic{p, "other", 1, {}});
  ok(C::PublishKafkaBatch{p, "t", 1, 1000, {KafkaBatchRecord{5, std::nullopt, {}, bytes_of("v"), false}}});
  ok(C::PublishKafkaBatch{p, "other", 0, 1000, {KafkaBatchRecord{5, std::nullopt, {}, bytes_of("w"), false}}});
  ok(C::JoinGroup{p, "g1", "m", 10000, 1000, {{"range", {}}}});
  ok(C::JoinGroup{p, "g2", "m", 10000, 1000, {{"range", {}}}});
  ok(C::CommitOffset{p, "g1", "t", 1, 1, std::nullopt, std::nullopt});
  ok(C::CommitOffset{p, "g1", "other", 0, 1, std::nullopt, std::nullopt});
  for (const char* g : {"g1", "g2"}) state.groups.make_mut().at(ObjectKey{p, g}).make_mut().assignments = {{"m", {1}}};

  EXPECT_TRUE(run(C::DeleteTopic{p, "t"})->is<BrokerReply::Deleted>());
  EXPECT_FALSE(state.topics->contains(ObjectKey{p, "t"}));
  EXPECT_EQ(state.streams.len(), 1u);
  EXPECT_EQ(state.payloads.count, 1u);
  const GroupState& g1 = *state.groups->at(ObjectKey{p, "g1"});
  EXPECT_EQ(g1.offsets.size(), 1u);
  EXPECT_TRUE(g1.offsets.contains({"other", 0}));
  EXPECT_TRUE(g1.assignments.empty());
  EXPECT_TRUE(state.groups->at(ObjectKey{p, "g2"})->assignments.empty());
  EXPECT_EQ(state.groups->at(ObjectKey{p, "g2"})->members.size(), 1u);
  expect_audit_passes();
}

TEST_F(Lifecycle, Exchanges) {
  ok(C::CreateExchange{p, "x", AmqpExchangeKind::Direct, true, false});
  ok(C::CreateExchange{p, "x", AmqpExchangeKind::Direct, true, true});
  expect_error(run(C::CreateExchange{p, "x", AmqpExchangeKind::Fanout, true, true}), ErrorCode::InvalidData,
               "exchange redeclaration is incompatible");
  expect_error(run(C::CreateExchange{p, "y", AmqpExchangeKind::Direct, true, true}), ErrorCode::InvalidData,
               "passive exchange does not exist");
  ok(queue("q"));
  ok(C::BindQueue{p, "x", "q", "k"});
  expect_error(run(C::DeleteExchange{p, "x", true}), ErrorCode::InvalidData, "exchange still has bindings");
  expect_error(run(C::DeleteExchange{p, "y", false}), ErrorCode::InvalidData, "exchange does not exist");
  EXPECT_TRUE(run(C::DeleteExchange{p, "x", false})->is<BrokerReply::Deleted>());
  EXPECT_TRUE(state.bindings->empty());
  expect_audit_passes();
}

TEST_F(Lifecycle, QueueDeclarations) {
  const Uuid owner = owner_n(1);
  C::CreateQueue exclusive = queue("ex");
  exclusive.exclusive_owner = owner;
  ok(exclusive);
  C::CreateQueue again = queue("ex");
  expect_error(run(again), ErrorCode::AuthorizationDenied, "queue is exclusive to another connection");
  again.exclusive_owner = owner_n(2);
  expect_error(run(again), ErrorCode::AuthorizationDenied, "queue is exclusive to another connection");
  again.exclusive_owner = owner;
  ok(again);
  again.kind = QueueKind::Stream;
  expect_error(run(again), ErrorCode::InvalidData, "queue redeclaration is incompatible");

  ok(queue("open"));
  C::CreateQueue claim = queue("open");
  claim.exclusive_owner = owner;
  ok(claim);
  EXPECT_FALSE(state.queues->at(ObjectKey{p, "open"}).exclusive_owner.has_value());

  C::CreateQueue passive = queue("nope");
  passive.passive = true;
  expect_error(run(passive), ErrorCode::InvalidData, "passive queue does not exist");
  C::CreateQueue dlx = queue("d");
  dlx.dead_letter_exchange = "";
  ok(dlx);
  dlx.name = "d2";
  dlx.dead_letter_exchange = "missing";
  expect_error(run(dlx), ErrorCode::InvalidData, "dead-letter exchange does not exist");

  expect_error(run(C::SetQueueRetention{p, "nope", {}}), ErrorCode::InvalidData, "queue does not exist");
  ok(C::SetQueueRetention{p, "d", {std::nullopt, 5}});
  EXPECT_EQ(state.queues->at(ObjectKey{p, "d"}).retention.max_bytes, 5u);
  expect_error(run(C::RegisterConsumer{p, "nope", owner, 1}), ErrorCode::InvalidData, "queue does not exist");
  expect_error(run(C::RegisterConsumer{p, "ex", owner_n(2), 1}), ErrorCode::AuthorizationDenied,
               "queue is exclusive to another connection");
  for (const BrokerCommand& c :
       {BrokerCommand(C::PurgeQueue{p, "nope"}), BrokerCommand(C::DeleteQueue{p, "nope", false, false})})
    expect_error(run(c), ErrorCode::InvalidData, "queue does not exist");
  expect_audit_passes();
}

TEST_F(Lifecycle, BindingsAreKeptOnce) {
  ok(C::CreateExchange{p, "x", AmqpExchangeKind::Direct, true, false});
  ok(queue("q"));
  expect_error(run(C::BindQueue{p, "x", "nope", "k"}), ErrorCode::InvalidData, "binding endpoint does not exist");
  expect_error(run(C::BindQueue{p, "x", "q", std::string(256, 'k')}), ErrorCode::InvalidData,
               "broker routing key is oversized or contains control bytes");
  ok(C::BindQueue{p, "x", "q", "k"});
  ok(C::BindQueue{p, "x", "q", "k"});
  EXPECT_EQ(state.bindings->size(), 1u);
  EXPECT_TRUE(run(C::UnbindQueue{p, "x", "q", "k"})->is<BrokerReply::Unbound>());
  expect_error(run(C::UnbindQueue{p, "x", "q", "k"}), ErrorCode::InvalidData, "binding does not exist");
}

TEST_F(Lifecycle, PurgeAndDeleteCountReadyRecords) {
  ok(queue("q"));
  for (int i = 0; i < 4; ++i) publish("", "q");
  const StreamId s = state.queues->at(ObjectKey{p, "q"}).stream;
  {
    StreamState& st = *state.streams.get_mut(s);
    st.records.get_mut(2)->delivery = DeliveryState::unacked(owner_n(1), 1, 3);
    st.records.get_mut(3)->delivery = DeliveryState::acknowledged();
    state.delivery_leases.make_mut()[OwnerKey{p, owner_n(1)}] = 5000;
  }
  const BrokerStateMachine before = state;
  EXPECT_EQ(discarded(run(C::PurgeQueue{p, "q"})), 2u);
  EXPECT_TRUE(state.streams.get(s)->records.get(2)->delivery.is_unacked());
  EXPECT_EQ(state.streams.get(s)->records.get(0)->delivery, DeliveryState::acknowledged());
  EXPECT_TRUE(before.streams.get(s)->records.get(0)->delivery.is_ready());  // the old version is untouched

  ok(C::RegisterConsumer{p, "q", owner_n(1), 7});
  expect_error(run(C::DeleteQueue{p, "q", true, false}), ErrorCode::InvalidData, "queue is still in use");
  state = before;
  expect_error(run(C::DeleteQueue{p, "q", false, true}), ErrorCode::InvalidData, "queue is not empty");
  ok(C::PurgeQueue{p, "q"});
  // Only unacked and acknowledged records are left: the queue counts as empty.
  EXPECT_EQ(discarded(run(C::DeleteQueue{p, "q", false, true})), 0u);
  EXPECT_EQ(state.payloads.count, 0u);
  EXPECT_EQ(state.payload_segments.len(), 0u);
  // The removed delivery was the owner's last one: its lease goes too.
  EXPECT_TRUE(state.delivery_leases->empty());
  expect_audit_passes();
}

TEST_F(Lifecycle, DeletingAQueueDropsTheLeasesOfItsDeliveries) {
  ok(queue("q"));
  ok(queue("r"));
  publish("", "q");
  publish("", "r");
  const Uuid a = owner_n(1);
  const Uuid b = owner_n(2);
  C::DeliverQueue d{p, "q", StreamOffset::first(), 10, a, 1, false, 1000};
  ok(d);
  d.queue = "r";
  d.owner = b;
  ok(d);
  EXPECT_EQ(state.delivery_leases->size(), 2u);
  ok(C::DeleteQueue{p, "q", false, false});
  EXPECT_FALSE(state.delivery_leases->contains(OwnerKey{p, a}));
  EXPECT_TRUE(state.delivery_leases->contains(OwnerKey{p, b}));
  expect_audit_passes();
}

TEST_F(Lifecycle, ConsumersAndAutoDelete) {
  C::CreateQueue auto_q = queue("auto");
  auto_q.auto_delete = true;
  ok(auto_q);
  ok(queue("plain"));
  ok(C::CreateExchange{p, "x", AmqpExchangeKind::Fanout, true, false});
  ok(C::BindQueue{p, "x", "auto", ""});
  publish("x", "");
  const Uuid o = owner_n(1);
  ok(C::RegisterConsumer{p, "auto", o, 1});
  ok(C::RegisterConsumer{p, "auto", o, 1});
  ok(C::RegisterConsumer{p, "auto", o, 2});
  ok(C::RegisterConsumer{p, "plain", o, 1});
  EXPECT_EQ(state.queue_consumers->at(ObjectKey{p, "auto"}).size(), 2u);
  ok(C::UnregisterConsumer{p, "missing", o, 1});
  ok(C::UnregisterConsumer{p, "auto", o, 1});
  EXPECT_TRUE(state.queues->contains(ObjectKey{p, "auto"}));
  ok(C::UnregisterConsumer{p, "auto", o, 2});
  EXPECT_FALSE(state.queues->contains(ObjectKey{p, "auto"}));
  EXPECT_TRUE(state.bindings->empty());
  EXPECT_EQ(state.payloads.count, 0u);
  ok(C::UnregisterConsumer{p, "plain", o, 1});
  EXPECT_TRUE(state.queues->contains(ObjectKey{p, "plain"}));
  EXPECT_FALSE(state.queue_consumers->contains(ObjectKey{p, "plain"}));
  expect_audit_passes();
}

TEST_F(Lifecycle, ReleaseConnection) {
  const Uuid o = owner_n(1);
  EXPECT_TRUE(run(C::ReleaseConnection{p, o})->is<BrokerReply::Deleted>());
  C::CreateQueue ex = queue("exclusive");
  ex.exclusive_owner = o;
  ok(ex);
  C::CreateQueue shared_auto = queue("shared");
  shared_auto.auto_delete = true;
  ok(shared_auto);
  C::CreateQueue kept = queue("kept");
  kept.auto_delete = true;
  ok(kept);
  ok(C::RegisterConsumer{p, "shared", o, 1});
  ok(C::RegisterConsumer{p, "kept", o, 1});
  ok(C::RegisterConsumer{p, "kept", owner_n(2), 1});
  EXPECT_TRUE(run(C::ReleaseConnection{p, o})->is<BrokerReply::Deleted>());
  EXPECT_FALSE(state.queues->contains(ObjectKey{p, "exclusive"}));
  EXPECT_FALSE(state.queues->contains(ObjectKey{p, "shared"}));
  EXPECT_TRUE(state.queues->contains(ObjectKey{p, "kept"}));
  EXPECT_EQ(state.queue_consumers->at(ObjectKey{p, "kept"}).size(), 1u);
  expect_audit_passes();
}

TEST_F(Lifecycle, ReleaseConnectionDropsTheLeaseOfDeliveriesOnItsQueues) {
  const Uuid o = owner_n(3);
  C::CreateQueue ex = queue("exclusive");
  ex.exclusive_owner = o;
  ok(ex);
  publish("", "exclusive");
  ok(C::DeliverQueue{p, "exclusive", StreamOffset::first(), 1, o, 1, false, 1000});
  EXPECT_TRUE(state.delivery_leases->contains(OwnerKey{p, o}));
  ok(C::ReleaseConnection{p, o});
  EXPECT_TRUE(state.delivery_leases->empty());
  expect_audit_passes();
}

TEST_F(Lifecycle, AFailedCommandLeavesThePublishedVersionAlone) {
  ok(C::CreateTopic{p, "t", 1, {}});
  state.next_stream_id = std::numeric_limits<std::uint64_t>::max() - 1;
  const BrokerStateMachine published = state;
  BrokerStateMachine work = published;
  // The first partition gets a stream before the second exhausts the counter.
  expect_error(work.apply(C::CreateTopic{p, "u", 3, {}}, store), ErrorCode::Internal, "stream ID exhausted");
  EXPECT_EQ(work.streams.len(), 2u);
  EXPECT_EQ(published.streams.len(), 1u);
  EXPECT_EQ(published, state);
}

TEST_F(Lifecycle, SameCommandsGiveSameStates) {
  BrokerStateMachine copy = state;
  std::vector<BrokerCommand> commands = {
      C::CreateTopic{p, "t", 2, {}},
      C::CreateExchange{p, "x", AmqpExchangeKind::Topic, true, false},
      queue("q"),
      C::BindQueue{p, "x", "q", "a.#"},
      C::PublishAmqp{p, "x", "a.b", false, 1000, {}, {}, bytes_of("body")},
      C::DeleteTopic{p, "t"},
      C::DeleteTopic{p, "t"},
      C::UnbindQueue{p, "x", "q", "nothing"},
  };
  for (const BrokerCommand& c : commands) {
    auto a = state.apply(c, store);
    auto b = copy.apply(c, store);
    ASSERT_EQ(a.has_value(), b.has_value());
    if (a) {
      EXPECT_EQ(*a, *b);
    } else {
      EXPECT_EQ(test_support::error_of(a).message(), test_support::error_of(b).message());
    }
  }
  EXPECT_EQ(state, copy);
}

}  // namespace
}  // namespace qv::server::broker::test
