#include <gtest/gtest.h>

#include <limits>

#include "server/broker/command.h"
#include "server/broker/flow_commands.h"
#include "server/broker/reply.h"
#include "server/broker/state.h"
#include "server_broker/broker_fixture.h"

namespace qv::server::broker::test {
namespace {

using types::ErrorCode;
using C = BrokerCommand;

class Validation : public BrokerFixture {
 protected:
  const ProjectId p = project_a();

  void SetUp() override {
    ok(C::CreateTopic{p, "t", 2, {}});
    ok(C::CreateExchange{p, "x", AmqpExchangeKind::Direct, true, false});
    C::CreateQueue q;
    q.project = p;
    q.name = "q";
    ok(q);
    q.name = "owned";
    q.exclusive_owner = owner_n(1);
    ok(q);
    ok(C::BindQueue{p, "x", "q", "k"});
    ok(C::JoinGroup{p, "g", "m1", 10000, 1000, {{"range", {}}}});
  }
  void ok(BrokerCommand c) {
    auto r = state.apply(std::move(c), store);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  C::CreateQueue queue(std::string name) {
    C::CreateQueue q;
    q.project = p;
    q.name = std::move(name);
    return q;
  }
};

TEST_F(Validation, RefusalsBeforeLogging) {
  struct Case {
    BrokerCommand command;
    ErrorCode code;
    std::string message;
  };
  C::CreateQueue redeclare = queue("q");
  redeclare.dead_letter_exchange = "missing";
  C::CreateQueue passive = queue("new");
  passive.passive = true;
  C::CreateQueue foreign = queue("owned");
  foreign.exclusive_owner = owner_n(2);
  const std::vector<Case> cases = {
      {C::CreateTopic{p, std::string(256, 'n'), 1, {}}, ErrorCode::InvalidData,
       "broker name is empty, oversized, or contains control bytes"},
      {C::CreateTopic{p, "t", 3, {}}, ErrorCode::InvalidData, "topic partition count is immutable"},
      {C::CreateTopic{p, "n", 4097, {}}, ErrorCode::InvalidData, "topic partition count must be 1..=4096"},
      {C::SetTopicRetention{p, "t\t", {}}, ErrorCode::InvalidData, "topic does not exist"},
      {C::ClearTopic{p, "nope"}, ErrorCode::InvalidData, "topic does not exist"},
      {C::CreateExchange{p, "x", AmqpExchangeKind::Topic, true, false}, ErrorCode::InvalidData,
       "exchange redeclaration is incompatible"},
      {C::DeleteExchange{p, "x", true}, ErrorCode::InvalidData, "exchange still has bindings"},
      {redeclare, ErrorCode::InvalidData, "dead-letter exchange does not exist"},
      {passive, ErrorCode::InvalidData, "passive queue does not exist"},
      {foreign, ErrorCode::AuthorizationDenied, "queue is exclusive to another connection"},
      {C::RegisterConsumer{p, "owned", owner_n(2), 1}, ErrorCode::AuthorizationDenied,
       "queue is exclusive to another connection"},
      {C::BindQueue{p, "x", "q", std::string(256, 'k')}, ErrorCode::InvalidData,
       "broker routing key is oversized or contains control bytes"},
      {C::BindQueue{p, "x", "nope", "k"}, ErrorCode::InvalidData, "binding endpoint does not exist"},
      {C::UnbindQueue{p, "x", "q", "other"}, ErrorCode::InvalidData, "binding does not exist"},
      {C::PublishAmqp{p, "nope", "k", false, 0, {}, {}, {}}, ErrorCode::InvalidData, "exchange does not exist"},
      {C::PublishKafkaBatch{p, "t", 2, 0, {KafkaBatchRecord{}}}, ErrorCode::InvalidData,
       "topic partition does not exist"},
      {C::CommitOffset{p, "g", "t", 0, 1, std::nullopt, std::nullopt}, ErrorCode::InvalidData,
       "committed offset exceeds the partition log end"},
      {C::CommitOffset{p, "nope", "t", 0, 0, std::nullopt, std::nullopt}, ErrorCode::InvalidData,
       "consumer group does not exist"},
      {C::CommitOffset{p, "g", "t", 0, 0, 0, std::nullopt}, ErrorCode::TransactionConflict,
       "consumer group generation or member changed"},
      {C::SyncGroup{p, "g", 5, {}}, ErrorCode::TransactionConflict, "consumer group generation changed"},
      {C::SyncGroup{p, "g", 1, {{"other", {}}}}, ErrorCode::InvalidData,
       "group sync must install one assignment per member"},
      {C::LeaveGroup{p, "nope", "m"}, ErrorCode::InvalidData, "consumer group does not exist"},
      {C::HeartbeatGroup{p, "g", 1, "m1", 1000 + 10000}, ErrorCode::TransactionConflict,
       "consumer group generation or member changed"},
      {C::HeartbeatGroup{p, "g", 1, "m2", 1000}, ErrorCode::TransactionConflict,
       "consumer group generation or member changed"},
      {C::DeliverQueue{p, "q", StreamOffset::first(), 0, Uuid{}, 1, false, 0}, ErrorCode::InvalidData,
       "delivery lease owner is invalid"},
      {C::DeliverQueue{p, "q", StreamOffset::first(), 65537, owner_n(1), 1, false, 0}, ErrorCode::InvalidData,
       "delivery maximum must be 1..=65536"},
      {C::DeliverQueue{p, "nope", StreamOffset::first(), 1, owner_n(1), 1, false, 0}, ErrorCode::InvalidData,
       "queue does not exist"},
      {C::RenewDeliveryLease{p, Uuid{}, 0}, ErrorCode::InvalidData, "delivery lease owner is invalid"},
      {C::ReleaseDeliveryLease{p, Uuid{}}, ErrorCode::InvalidData, "delivery lease owner is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const BrokerStateMachine before = state;
    expect_error(state.validate_command(c.command), c.code, c.message);
    EXPECT_EQ(state, before);
  }
}

TEST_F(Validation, PayloadBound) {
  C::PublishAmqp c{p, "x", "k", false, 0, {}, {}, Bytes(kMaxPayloadBytes, 0)};
  EXPECT_TRUE(state.validate_command(BrokerCommand(std::move(c))).has_value());
  C::PublishAmqp over{p, "x", "k", false, 0, {}, {}, Bytes(kMaxPayloadBytes + 1, 0)};
  expect_error(state.validate_command(BrokerCommand(std::move(over))), ErrorCode::Backpressure,
               "broker payload exceeds 256 MiB");
}

TEST_F(Validation, Acceptances) {
  C::CreateQueue passive_exchange_queue = queue("q");
  passive_exchange_queue.passive = true;
  C::CreateQueue dlx = queue("new");
  dlx.dead_letter_exchange = "";
  const std::vector<BrokerCommand> cases = {
      C::CreateTopic{p, "t", 2, {5, std::nullopt}},
      C::CreateTopic{p, "big", 4096, {}},
      C::CreateExchange{p, "x", AmqpExchangeKind::Direct, true, true},
      passive_exchange_queue,
      dlx,
      C::UnregisterConsumer{p, "nope", owner_n(1), 1},
      C::ReleaseConnection{p, owner_n(9)},
      C::BindQueue{p, "x", "q", ""},
      C::PublishAmqpBatch{p, 0, {AmqpBatchRecord{"", "nobody", false, {}, {}, {}}}},
      C::CommitOffset{p, "g", "t", 0, 0, std::nullopt, std::nullopt},
      C::CommitOffset{p, "g", "t", 0, 0, 1, std::string("m1")},
      C::SyncGroup{p, "g", 1, {}},
      C::SyncGroup{p, "g", 1, {{"m1", {1}}}},
      C::HeartbeatGroup{p, "g", 1, "m1", 2000},
      C::JoinGroup{p, "g", "m2", 10000, 2000, {{"range", {}}}},
      C::DeliverQueue{p, "q", StreamOffset::first(), 65536, owner_n(1), 1, false, 0},
      C::Retain{p, 0},
  };
  for (const BrokerCommand& c : cases) {
    auto r = state.validate_command(c);
    EXPECT_TRUE(r.has_value()) << c.name() << ": " << r.error().message();
  }
}

TEST_F(Validation, ExhaustedCountersAndGenerations) {
  state.next_stream_id = std::numeric_limits<std::uint64_t>::max() - 1;
  expect_error(state.validate_command(C::CreateTopic{p, "n", 2, {}}), ErrorCode::Internal, "stream ID exhausted");
  EXPECT_TRUE(state.validate_command(C::CreateTopic{p, "n", 1, {}}).has_value());
  state.next_stream_id = std::numeric_limits<std::uint64_t>::max();
  C::CreateQueue passive = queue("new");
  passive.passive = true;
  expect_error(state.validate_command(passive), ErrorCode::InvalidData, "passive queue does not exist");
  expect_error(state.validate_command(queue("new")), ErrorCode::Internal, "stream ID exhausted");

  state.next_message_id = std::numeric_limits<std::uint64_t>::max();
  expect_error(state.validate_command(C::PublishAmqp{p, "x", "k", false, 0, {}, {}, {}}), ErrorCode::Internal,
               "message ID exhausted");
  // A single publish checks the counter even when it routes nowhere; a batch
  // whose records all route nowhere checks nothing.
  expect_error(state.validate_command(C::PublishAmqp{p, "x", "none", false, 0, {}, {}, {}}), ErrorCode::Internal,
               "message ID exhausted");
  EXPECT_TRUE(
      state.validate_command(C::PublishAmqpBatch{p, 0, {AmqpBatchRecord{"x", "none", false, {}, {}, {}}}}).has_value());

  state.groups.make_mut().at(ObjectKey{p, "g"}).make_mut().generation = std::numeric_limits<std::int32_t>::max();
  EXPECT_TRUE(state.validate_command(C::JoinGroup{p, "g", "m1", 10000, 2000, {{"range", {}}}}).has_value());
  expect_error(state.validate_command(C::JoinGroup{p, "g", "m2", 10000, 2000, {{"range", {}}}}), ErrorCode::Internal,
               "group generation exhausted");
}

TEST_F(Validation, StreamAppendsAndMissingStreams) {
  const StreamId t0 = state.partition_stream(p, "t", 0).value();
  const StreamId missing{999};
  const std::vector<StreamId> both = {t0, missing};
  expect_error(state.validate_stream_appends(both, 1), ErrorCode::Internal, "broker stream does not exist");
  state.streams.get_mut(t0)->next_offset = std::numeric_limits<std::uint64_t>::max();
  state.streams.get_mut(t0)->base_offset = std::numeric_limits<std::uint64_t>::max();
  expect_error(state.validate_stream_appends(both, 1), ErrorCode::Internal, "broker offset exhausted");
  expect_error(state.validate_stream_appends(both, 0), ErrorCode::Internal, "broker stream does not exist");
  EXPECT_TRUE(state.validate_stream_appends({}, 5).has_value());

  state.streams.remove(state.queues->at(ObjectKey{p, "q"}).stream);
  expect_error(state.validate_command(C::Retain{p, 0}), ErrorCode::Internal, "retention stream is missing");
  expect_error(state.validate_command(C::DeliverQueue{p, "q", StreamOffset::first(), 1, owner_n(1), 1, false, 0}),
               ErrorCode::Internal, "queue stream is missing");
}

TEST_F(Validation, DeliveryResponseBound) {
  // Two messages: the first alone fits, both together pass the bound.
  const std::size_t big = kDeliveryResponseBytes / 2;
  ok(C::PublishAmqp{p, "", "q", false, 0, {}, {}, Bytes(big, 1)});
  ok(C::PublishAmqp{p, "", "q", false, 0, {}, {}, Bytes(big, 2)});
  EXPECT_TRUE(
      state.validate_command(C::DeliverQueue{p, "q", StreamOffset::first(), 10, owner_n(1), 1, false, 0}).has_value());
  C::CreateQueue q2 = queue("huge");
  ok(q2);
  ok(C::PublishAmqp{p, "", "huge", false, 0, {}, {}, Bytes(kDeliveryResponseBytes - 1000, 3)});
  expect_error(state.validate_command(C::DeliverQueue{p, "huge", StreamOffset::first(), 10, owner_n(1), 1, false, 0}),
               ErrorCode::ResultBudgetExceeded, "delivery response exceeds the durable result bound");
}

}  // namespace
}  // namespace qv::server::broker::test
