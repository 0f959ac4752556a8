#include "server/broker/publish.h"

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

KafkaBatchRecord raw_record(std::string_view value, std::int64_t create = 5) {
  return KafkaBatchRecord{create, std::nullopt, {}, bytes_of(value), false};
}

class Publish : public BrokerFixture {
 protected:
  const ProjectId p = project_a();

  Result<BrokerReply> run(BrokerCommand c) { return state.apply(std::move(c), store); }
  void ok(BrokerCommand c) {
    auto r = run(std::move(c));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  StreamId queue_stream(const std::string& name) { return state.queues->at(ObjectKey{p, name}).stream; }
  void declare_queue(const std::string& name) {
    C::CreateQueue q;
    q.project = p;
    q.name = name;
    ok(q);
  }
  void expect_audit_passes() {
    auto r = state.validate_state();
    EXPECT_TRUE(r.has_value()) << r.error().message();
  }
};

TEST_F(Publish, RawKafkaBatchSharesEqualPayloads) {
  ok(C::CreateTopic{p, "t", 2, {}});
  auto r = run(C::PublishKafkaBatch{p, "t", 1, 1000, {raw_record("A", 11), raw_record("B", 12), raw_record("A", 13)}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->as<BrokerReply::KafkaBatchPublished>(), (BrokerReply::KafkaBatchPublished{0, 3}));
  const StoredPayloadRecord& m1 = *state.payloads.get(MessageId{1});
  const StoredPayloadRecord& m2 = *state.payloads.get(MessageId{2});
  const StoredPayloadRecord& m3 = *state.payloads.get(MessageId{3});
  EXPECT_EQ(m1.location, m3.location);
  EXPECT_EQ(m1.checksum, m3.checksum);
  EXPECT_NE(m1.location, m2.location);
  EXPECT_EQ(m1.kafka_time_ms, 11);
  EXPECT_EQ(m3.kafka_time_ms, 13);
  EXPECT_EQ(m2.resolved_time_ms, 1000);
  const BrokerPayloadSegment& seg = *state.payload_segments.get(m1.segment);
  EXPECT_EQ(seg.live_records, 3u);
  EXPECT_EQ(seg.descriptor.bytes, m1.location.bytes + m2.location.bytes);  // two records in the file
  EXPECT_EQ(seg.shared_kafka_ingress, std::optional<IngressMetadata>(KafkaIngress{}));
  EXPECT_EQ(seg.shared_ingress_bytes, 64u);
  const StreamState& s = *state.streams.get(state.partition_stream(p, "t", 1).value());
  EXPECT_EQ(s.next_offset, 3u);
  EXPECT_EQ(s.retained_bytes, m1.retained_bytes * 2 + m2.retained_bytes + 3 * 64);

  auto again = run(C::PublishKafkaBatch{p, "t", 1, 2000, {raw_record("C")}});
  EXPECT_EQ(again->as<BrokerReply::KafkaBatchPublished>(), (BrokerReply::KafkaBatchPublished{3, 1}));
  EXPECT_EQ(state.streams.get(state.partition_stream(p, "t", 1).value())->next_offset, 4u);
  expect_audit_passes();
}

TEST_F(Publish, OneEnvelopeRecordMakesTheBatchEncoded) {
  ok(C::CreateTopic{p, "t", 1, {}});
  KafkaBatchRecord keyed = raw_record("x");
  keyed.key = bytes_of("k");
  KafkaBatchRecord timeless = raw_record("y");
  timeless.create_time_ms = std::nullopt;
  ok(C::PublishKafkaBatch{p, "t", 0, 1000, {raw_record("A"), keyed, timeless}});
  const StoredPayloadRecord& m1 = *state.payloads.get(MessageId{1});
  const BrokerPayloadSegment& seg = *state.payload_segments.get(m1.segment);
  EXPECT_FALSE(seg.shared_kafka_ingress.has_value());
  EXPECT_EQ(seg.shared_ingress_bytes, 0u);
  EXPECT_EQ(state.payloads.get(MessageId{3})->kafka_time_ms, 1000);  // the command's time stands in
  EXPECT_EQ(state.payloads.get(MessageId{2})->kafka_time_ms, 5);

  // Each message reads back with its own envelope.
  std::vector<StoredPayloadRecord> wanted = {*state.payloads.get(MessageId{3})};
  auto loaded = load_payloads(state.payload_segments, store, wanted);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  const auto& k = std::get<KafkaIngress>(loaded->at(MessageId{3})->ingress);
  EXPECT_FALSE(k.create_time_ms.has_value());
  expect_audit_passes();
}

TEST_F(Publish, KafkaBatchRefusals) {
  expect_error(run(C::PublishKafkaBatch{p, "t", -1, 0, {raw_record("a")}}), ErrorCode::InvalidData,
               "partition must be non-negative");
  expect_error(run(C::PublishKafkaBatch{p, "t", 0, 0, {}}), ErrorCode::InvalidData,
               "Kafka partition batch must contain 1..=1000000 records");
  ok(C::CreateTopic{p, "t", 1, {}});
  const StreamId s = state.partition_stream(p, "t", 0).value();
  state.streams.get_mut(s)->next_offset = std::numeric_limits<std::uint64_t>::max() - 1;
  state.streams.get_mut(s)->base_offset = std::numeric_limits<std::uint64_t>::max() - 1;
  const std::size_t files = files_in_store();
  expect_error(run(C::PublishKafkaBatch{p, "t", 0, 0, {raw_record("a"), raw_record("b")}}), ErrorCode::Internal,
               "broker offset exhausted");
  EXPECT_EQ(files_in_store(), files);  // refused before any file was written
  state.next_message_id = std::numeric_limits<std::uint64_t>::max();
  expect_error(run(C::PublishKafkaBatch{p, "t", 0, 0, {raw_record("a")}}), ErrorCode::Internal, "message ID exhausted");
}

TEST_F(Publish, AmqpToTheDefaultExchangeAndBindings) {
  auto none = run(C::PublishAmqp{p, "", "nobody", true, 1000, {}, {}, bytes_of("x")});
  EXPECT_EQ(none->as<BrokerReply::Published>(), BrokerReply::Published{});
  EXPECT_EQ(state.next_message_id, 0u);
  expect_error(run(C::PublishAmqp{p, "nope", "k", false, 1000, {}, {}, bytes_of("x")}), ErrorCode::InvalidData,
               "exchange does not exist");

  declare_queue("a");
  declare_queue("b");
  ok(C::CreateExchange{p, "fan", AmqpExchangeKind::Fanout, true, false});
  ok(C::BindQueue{p, "fan", "b", ""});
  ok(C::BindQueue{p, "fan", "a", "x"});
  ok(C::BindQueue{p, "fan", "a", "y"});
  auto r = run(C::PublishAmqp{p, "fan", "rk", false, 1000, {{"p", {1}}}, {}, bytes_of("body")});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto& pub = r->as<BrokerReply::Published>();
  EXPECT_EQ(pub.message, MessageId{1});
  EXPECT_EQ(pub.offsets, (std::vector<StreamOffsetPair>{{queue_stream("a"), 0}, {queue_stream("b"), 0}}));
  const StreamReference& ref = *state.streams.get(queue_stream("a"))->records.get(0);
  EXPECT_EQ(ref.current_exchange, "fan");
  EXPECT_EQ(ref.current_routing_key, "rk");
  const BrokerPayloadSegment& seg = *state.payload_segments.get(1);
  EXPECT_EQ(seg.live_records, 1u);
  ASSERT_TRUE(seg.shared_amqp_ingress.has_value());
  EXPECT_EQ(std::get<AmqpIngress>(*seg.shared_amqp_ingress).properties, (ByteMap{{"p", {1}}}));
  expect_audit_passes();
}

TEST_F(Publish, AmqpBatchSkipsUnroutedRecords) {
  declare_queue("q");
  ok(C::CreateExchange{p, "x", AmqpExchangeKind::Direct, true, false});
  ok(C::BindQueue{p, "x", "q", "k"});
  const AmqpBatchRecord routed{"x", "k", false, {}, {}, bytes_of("one")};
  const AmqpBatchRecord lost{"x", "other", false, {}, {}, bytes_of("two")};
  auto r = run(C::PublishAmqpBatch{p, 1000, {routed, lost, routed}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const StreamId q = queue_stream("q");
  EXPECT_EQ(r->as<BrokerReply::AmqpBatchPublished>().offsets,
            (std::vector<std::vector<StreamOffsetPair>>{{{q, 0}}, {}, {{q, 1}}}));
  EXPECT_EQ(state.streams.get(q)->records.get(1)->message, MessageId{2});
  // Equal envelopes: raw records with one shared envelope.
  EXPECT_TRUE(state.payload_segments.get(1)->shared_amqp_ingress.has_value());

  AmqpBatchRecord differs = routed;
  differs.headers = {{"h", {1}}};
  ok(C::PublishAmqpBatch{p, 1000, {routed, differs}});
  EXPECT_FALSE(state.payload_segments.get(2)->shared_amqp_ingress.has_value());

  auto nothing = run(C::PublishAmqpBatch{p, 1000, {lost}});
  EXPECT_EQ(nothing->as<BrokerReply::AmqpBatchPublished>().offsets, (std::vector<std::vector<StreamOffsetPair>>{{}}));
  EXPECT_EQ(state.next_message_id, 4u);
  expect_audit_passes();
}

TEST_F(Publish, UniformBatch) {
  declare_queue("q1");
  declare_queue("q2");
  ok(C::CreateExchange{p, "x", AmqpExchangeKind::Topic, true, false});
  ok(C::BindQueue{p, "x", "q1", "a.#"});
  ok(C::BindQueue{p, "x", "q2", "a.*"});
  auto unrouted = run(C::PublishAmqpUniformBatch{p, 1000, "x", "b", false, {}, {}, {bytes_of("1"), bytes_of("2")}});
  EXPECT_EQ(unrouted->as<BrokerReply::AmqpUniformBatchPublished>(), (BrokerReply::AmqpUniformBatchPublished{2, false}));
  auto r =
      run(C::PublishAmqpUniformBatch{p, 1000, "x", "a.b", false, {}, {{"h", {2}}}, {bytes_of("1"), bytes_of("2")}});
  EXPECT_EQ(r->as<BrokerReply::AmqpUniformBatchPublished>(), (BrokerReply::AmqpUniformBatchPublished{2, true}));
  for (const char* q : {"q1", "q2"}) {
    const StreamState& s = *state.streams.get(queue_stream(q));
    EXPECT_EQ(s.next_offset, 2u);
    EXPECT_FALSE(s.records.get(0)->current_exchange.has_value());
    EXPECT_EQ(s.records.get(1)->message, MessageId{2});
  }
  EXPECT_EQ(state.payload_segments.get(1)->live_records, 2u);
  expect_audit_passes();
}

TEST(BatchChecks, KafkaBounds) {
  KafkaBatchRecord r{1, std::nullopt, {}, {}, false};
  EXPECT_TRUE(validate_kafka_batch(std::span(&r, 1)).has_value());
  r.headers = {{"", {}}};
  expect_error(validate_kafka_batch(std::span(&r, 1)), ErrorCode::InvalidData, "Kafka record header is invalid");
  r.headers = {{std::string(32767, 'h'), {}}};
  EXPECT_TRUE(validate_kafka_batch(std::span(&r, 1)).has_value());
  r.headers = {{std::string(32768, 'h'), {}}};
  expect_error(validate_kafka_batch(std::span(&r, 1)), ErrorCode::InvalidData, "Kafka record header is invalid");
  r.headers = {{"h", {}}};
  r.key = Bytes(kMaxBatchBytes - 1, 0);
  EXPECT_TRUE(validate_kafka_batch(std::span(&r, 1)).has_value());  // exactly 128 MiB
  r.key = Bytes(kMaxBatchBytes, 0);
  expect_error(validate_kafka_batch(std::span(&r, 1)), ErrorCode::Backpressure,
               "Kafka partition batch exceeds the request frame bound");
  r.key.reset();
  r.payload = Bytes(kMaxPayloadBytes + 1, 0);
  expect_error(validate_kafka_batch(std::span(&r, 1)), ErrorCode::Backpressure, "broker payload exceeds 256 MiB");
}

TEST(BatchChecks, AmqpBounds) {
  expect_error(validate_amqp_batch({}), ErrorCode::InvalidData, "AMQP publish batch must contain 1..=1000000 records");
  // Exchange names and routing keys are not counted; properties and headers are.
  AmqpBatchRecord r{
      std::string(300, 'x'),           std::string(300, 'k'), false, {{"p", Bytes(kMaxBatchBytes / 2, 0)}}, {},
      Bytes(kMaxBatchBytes / 2 - 1, 0)};
  EXPECT_TRUE(validate_amqp_batch(std::span(&r, 1)).has_value());
  r.headers = {{"h", {}}};
  expect_error(validate_amqp_batch(std::span(&r, 1)), ErrorCode::Backpressure,
               "AMQP publish batch exceeds the request frame bound");

  const ByteMap big = {{"p", Bytes(kMaxBatchBytes, 0)}};
  const std::vector<Bytes> one = {bytes_of("x")};
  expect_error(validate_amqp_uniform_batch(big, {}, one), ErrorCode::Backpressure,
               "AMQP publish batch exceeds the request frame bound");
  EXPECT_TRUE(validate_amqp_uniform_batch({}, {}, one).has_value());
  expect_error(validate_amqp_uniform_batch({}, {}, {}), ErrorCode::InvalidData,
               "AMQP publish batch must contain 1..=1000000 records");
}

}  // namespace
}  // namespace qv::server::broker::test
