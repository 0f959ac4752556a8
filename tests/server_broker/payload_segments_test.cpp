#include "server/broker/payload_segments.h"

#include <gtest/gtest.h>

#include "blake3.h"
#include "server_broker/broker_fixture.h"
#include "server/broker/command.h"
#include "server/broker/ingress_codec.h"
#include "types/cbor.h"
#include "storage/framed_file.h"

namespace qv::server::broker::test {
namespace {

using types::ErrorCode;

PayloadChecksum hash_of(std::span<const std::uint8_t> b) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, b.data(), b.size());
  PayloadChecksum out;
  blake3_hasher_finalize(&h, out.data(), 32);
  return out;
}

class PayloadSegments : public BrokerFixture {
 protected:
  std::vector<StoredPayloadRecord> entries(const std::vector<MessageId>& ids) {
    std::vector<StoredPayloadRecord> out;
    for (MessageId id : ids) out.push_back(*state.payloads.get(id));
    return out;
  }
  std::string segment_path(std::uint64_t segment) {
    return store.path_for(state.payload_segments.get(segment)->descriptor).value();
  }
};

TEST_F(PayloadSegments, EncodedRecordLayout) {
  // project 16 bytes, id 300 (two varint bytes), time -1 (zigzag 1), amqp
  // ingress, payload "hi".
  Bytes out;
  AmqpIngress a;
  a.exchange = "e";
  a.routing_key = "";
  a.headers = {{"h", {7}}};
  a.death_count = 2;
  const Bytes payload = bytes_of("hi");
  PayloadChecksum checksum{};
  checksum[0] = 0xcc;
  encode_payload_record(project_a(), MessageId{300}, -1, IngressMetadata(a), payload, checksum, out);
  Bytes expected = {'Q', 'V', 'P', '2', 0x10};
  for (std::uint8_t i = 0; i < 16; ++i) expected.push_back(static_cast<std::uint8_t>(0xa0 + i));
  const Bytes rest = {0xac, 0x02,  // id 300
                      0x01,        // zigzag(-1)
                      0x01,        // amqp
                      0x01, 'e',  0x00, 0x00, 0x01,
                      0x01, 'h',  0x01, 0x07, 0x02,  // exchange, key, props, headers, deaths
                      0x02, 'h',  'i'};
  expected.insert(expected.end(), rest.begin(), rest.end());
  expected.insert(expected.end(), checksum.begin(), checksum.end());
  EXPECT_EQ(out, expected);
}

TEST_F(PayloadSegments, WriteStoreAndLoadBack) {
  auto ids = store_messages({{amqp(), bytes_of("one")}, {kafka(77), bytes_of("two")}, {kafka(), {}}});
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], MessageId{1});
  EXPECT_EQ(state.next_payload_segment_id, 1u);
  const BrokerPayloadSegment* seg = state.payload_segments.get(1);
  ASSERT_NE(seg, nullptr);
  EXPECT_EQ(seg->live_records, 3u);
  EXPECT_EQ(seg->descriptor.file_name, storage::segment_file_name(seg->descriptor.checksum));
  const StoredPayloadRecord* first = state.payloads.get(ids[0]);
  EXPECT_EQ(first->location.offset, 0u);
  EXPECT_FALSE(first->kafka_time_ms);
  EXPECT_EQ(state.payloads.get(ids[1])->kafka_time_ms, 77);
  EXPECT_EQ(state.payloads.get(ids[2])->kafka_time_ms, 1000);  // no create time: the command time

  auto all = entries(ids);
  std::reverse(all.begin(), all.end());
  auto loaded = load_payloads(state.payload_segments, store, all);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_EQ(loaded->size(), 3u);
  const PayloadRecord& two = *loaded->at(ids[1]);
  EXPECT_EQ(two.payload.view(), "two");
  EXPECT_EQ(two.resolved_time_ms, 1000);
  EXPECT_EQ(std::get<KafkaIngress>(two.ingress).create_time_ms, 77);
  EXPECT_EQ(two.checksum, hash_of(bytes_of("two")));
  EXPECT_EQ(std::get<AmqpIngress>(loaded->at(ids[0])->ingress).exchange, "ex");
  EXPECT_TRUE(loaded->at(ids[2])->payload.empty());
  EXPECT_TRUE(state.validate_payload_segments(store).has_value());
}

TEST_F(PayloadSegments, RewritingTheSameBatchKeepsOneFile) {
  const std::vector<std::pair<IngressMetadata, Bytes>> batch = {{amqp(), bytes_of("same")}};
  const IngressMetadata& ingress = batch[0].first;
  PendingPayloadRecord r{MessageId{1}, &ingress, batch[0].second};
  auto a = write_payload_segment_batch(project_a(), 5, std::span(&r, 1), store);
  auto b = write_payload_segment_batch(project_a(), 5, std::span(&r, 1), store);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->descriptor, b->descriptor);
  EXPECT_EQ(a->locations, b->locations);
  EXPECT_EQ(files_in_store(), 1u);  // no staging file left behind
  // A damaged file under the content address is replaced.
  const std::string path = store.path_for(a->descriptor).value();
  storage::test::write_file(path, bytes_of("garbage"));
  auto c = write_payload_segment_batch(project_a(), 5, std::span(&r, 1), store);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(store.validate(a->descriptor).has_value());
  EXPECT_EQ(files_in_store(), 1u);
  // A different time is a different file.
  auto d = write_payload_segment_batch(project_a(), 6, std::span(&r, 1), store);
  EXPECT_NE(d->descriptor.file_name, a->descriptor.file_name);
}

TEST_F(PayloadSegments, WriterRefusals) {
  expect_error(write_payload_segment_batch(project_a(), 0, {}, store), ErrorCode::InvalidData,
               "broker payload segment batch is empty");
  const IngressMetadata k = kafka();
  const Bytes p = bytes_of("x");
  PendingPayloadRecord r{MessageId{1}, &k, p};
  expect_error(write_raw_amqp_payload_segment_batch(project_a(), std::span(&r, 1), store), ErrorCode::InvalidData,
               "raw AMQP payload segment batch is empty or heterogeneous");
  auto small = storage::SegmentStore::open(dir / "small", 8).value();
  expect_error(write_payload_segment_batch(project_a(), 0, std::span(&r, 1), small), ErrorCode::InvalidData,
               "segment record exceeds configured limit");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "small"), {}), 0);
}

TEST_F(PayloadSegments, RawAmqpRecordsShareTheEnvelope) {
  auto ids = store_messages({{amqp("x", "k"), bytes_of("a")}, {amqp("x", "k"), bytes_of("bb")}}, 9, true);
  const StoredPayloadRecord* second = state.payloads.get(ids[1]);
  EXPECT_EQ(second->location.offset, 32u + 3u);
  EXPECT_EQ(second->location.bytes, 32u + 4u);
  auto loaded = load_payloads(state.payload_segments, store, entries(ids)).value();
  EXPECT_EQ(loaded.at(ids[1])->payload.view(), "bb");
  EXPECT_EQ(std::get<AmqpIngress>(loaded.at(ids[1])->ingress).routing_key, "k");
  // 64 + 1 + 1 accounted for the shared envelope, per message.
  EXPECT_EQ(BrokerStateMachine::accounted_payload_bytes(state.payload_segments, 1, 36).value(), 36u + 66u);
}

TEST_F(PayloadSegments, AllocationChecks) {
  auto ids = store_messages({{amqp(), bytes_of("abc")}});
  const StoredPayloadRecord stored = *state.payloads.get(ids[0]);
  const IngressMetadata ingress = amqp();
  expect_error(allocate_message_in_segment(state, MessageId{5}, 0, ingress, 3, {}, 1, stored.location),
               ErrorCode::Internal, "prepared broker message ID differs from the allocator cursor");
  expect_error(allocate_message_in_segment(state, MessageId{2}, 0, ingress, 3, {}, 9, stored.location),
               ErrorCode::Internal, "broker payload segment is missing");
  expect_error(allocate_message_in_segment(state, MessageId{2}, 0, ingress, 3, {}, 1, {stored.location.offset, 2}),
               ErrorCode::Internal, "broker payload record extent differs from its segment");
  expect_error(
      allocate_message_in_segment(state, MessageId{2}, 0, ingress, kMaxPayloadBytes + 1, {}, 1, stored.location),
      ErrorCode::Backpressure, "broker payload exceeds 256 MiB");
  state.next_message_id = UINT64_MAX;
  expect_error(allocate_message_in_segment(state, MessageId{0}, 0, ingress, 3, {}, 1, stored.location),
               ErrorCode::Internal, "message ID exhausted");
  storage::SegmentDescriptor d = state.payload_segments.get(1)->descriptor;
  expect_error(state.allocate_payload_segment_with_shared_ingress(d, 0, std::nullopt, std::nullopt),
               ErrorCode::Internal, "broker payload segment metadata is invalid");
  state.next_payload_segment_id = UINT64_MAX;
  expect_error(state.allocate_payload_segment_with_shared_ingress(d, 1, std::nullopt, std::nullopt),
               ErrorCode::Internal, "broker payload segment ID exhausted");
}

TEST_F(PayloadSegments, LoadRefusals) {
  auto ids = store_messages({{amqp(), bytes_of("abc")}, {amqp(), bytes_of("def")}});
  auto all = entries(ids);
  EXPECT_TRUE(load_payloads(state.payload_segments, store, {}).value().empty());
  std::vector<StoredPayloadRecord> twice = {all[0], all[0]};
  expect_error(load_payloads(state.payload_segments, store, twice), ErrorCode::Internal,
               "broker payload request repeats a canonical message ID");
  std::vector<StoredPayloadRecord> lost = {all[0]};
  lost[0].segment = 7;
  expect_error(load_payloads(state.payload_segments, store, lost), ErrorCode::CorruptStorage,
               "broker payload segment table is incomplete");
  std::vector<StoredPayloadRecord> wrong = {all[1]};
  wrong[0].retained_bytes += 1;
  expect_error(load_payloads(state.payload_segments, store, wrong), ErrorCode::CorruptStorage,
               "broker payload segment differs from its canonical reference");
  // Two messages naming one record: the second reads back another id.
  std::vector<StoredPayloadRecord> aliased = {all[0], all[1]};
  aliased[1].location = aliased[0].location;
  expect_error(load_payloads(state.payload_segments, store, aliased), ErrorCode::CorruptStorage,
               "broker payload segment differs from its canonical reference");
}

TEST_F(PayloadSegments, ChangedPayloadBytesAreCaught) {
  auto ids = store_messages({{amqp(), bytes_of("payload")}});
  const StoredPayloadRecord stored = *state.payloads.get(ids[0]);
  const std::string path = segment_path(stored.segment);
  Bytes file = storage::test::read_file(path);
  // Change a payload byte and mend the frame checksum, so only the content hash can tell.
  std::size_t at = std::search(file.begin(), file.end(), std::begin("payload"), std::end("payload") - 1) - file.begin();
  ASSERT_LT(at, file.size());
  file[at] = 'P';
  std::span<const std::uint8_t> frame(file.data() + 32, file.size() - 32);
  std::uint8_t header[32];
  storage::encode_header(storage::kSegmentMagic, frame, header);
  std::copy(header, header + 32, file.begin());
  storage::test::write_file(path, file);
  expect_error(load_payloads(state.payload_segments, store, std::span(&stored, 1)), ErrorCode::CorruptStorage,
               "broker payload segment differs from its canonical reference");
  // A damaged frame is the store's error.
  file[40] ^= 1;
  storage::test::write_file(path, file);
  expect_error(load_payloads(state.payload_segments, store, std::span(&stored, 1)), ErrorCode::CorruptStorage,
               "framed payload checksum mismatch");
}

KafkaBatchRecord kafka_record(std::string_view payload, std::int64_t create = 1) {
  KafkaBatchRecord r;
  r.create_time_ms = create;
  r.payload = bytes_of(payload);
  return r;
}

TEST_F(PayloadSegments, RawKafkaStoresEachValueOnce) {
  std::vector<KafkaBatchRecord> same = {kafka_record("v"), kafka_record("v"), kafka_record("v")};
  auto one = write_raw_kafka_payload_segment_batch(project_a(), same, store).value();
  EXPECT_EQ(one.descriptor.bytes, 32u + 3u);
  EXPECT_EQ(one.locations, (std::vector<storage::SegmentRecordLocation>(3, {0, 35})));
  EXPECT_EQ(one.checksums[2], hash_of(bytes_of("v")));

  std::vector<KafkaBatchRecord> aba = {kafka_record("A", 10), kafka_record("BB", 20), kafka_record("A", 30)};
  auto two = write_raw_kafka_payload_segment_batch(project_a(), aba, store).value();
  EXPECT_EQ(two.locations[0], two.locations[2]);
  EXPECT_EQ(two.locations[1].offset, 35u);
  EXPECT_EQ(two.descriptor.bytes, 35u + 36u);

  // Recorded the way the publishing arm does, then read back with each record's own time.
  auto segment = state
                     .allocate_payload_segment_with_shared_ingress(two.descriptor, 3, std::nullopt,
                                                                   IngressMetadata(KafkaIngress{}))
                     .value();
  std::vector<MessageId> ids;
  for (std::size_t i = 0; i < aba.size(); ++i) {
    ids.push_back(allocate_message_in_segment(state, MessageId{i + 1}, 99, kafka(aba[i].create_time_ms),
                                              aba[i].payload.size(), two.checksums[i], segment, two.locations[i])
                      .value());
  }
  std::vector<StoredPayloadRecord> all;
  for (MessageId id : ids) all.push_back(*state.payloads.get(id));
  auto loaded = load_payloads(state.payload_segments, store, all).value();
  EXPECT_EQ(loaded.at(ids[2])->payload.view(), "A");
  EXPECT_EQ(std::get<KafkaIngress>(loaded.at(ids[2])->ingress).create_time_ms, 30);
  EXPECT_TRUE(state.validate_payload_segments(store).has_value());  // shared extents pass the audit

  for (int variant = 0; variant < 5; ++variant) {
    std::vector<KafkaBatchRecord> bad = {kafka_record("x"), kafka_record("y")};
    if (variant == 0) bad[1].create_time_ms.reset();
    if (variant == 1) bad[1].key = Bytes{};
    if (variant == 2) bad[1].headers = {{"h", {}}};
    if (variant == 3) bad[1].value_is_null = true;
    if (variant == 4) bad.clear();
    expect_error(write_raw_kafka_payload_segment_batch(project_a(), bad, store), ErrorCode::InvalidData,
                 "raw Kafka payload segment batch is empty or carries per-record envelope data");
  }
}

// --- decoding one record ------------------------------------------------------

class Materialize : public ::testing::Test {
 protected:
  Materialize() {
    segment.descriptor.family = storage::SegmentFamily::BrokerPayload;
    segment.descriptor.project_id = project_a();
    stored.id = MessageId{4};
    stored.resolved_time_ms = 50;
  }
  Bytes encoded(const IngressMetadata& ingress, const Bytes& payload) {
    Bytes out;
    encode_payload_record(project_a(), MessageId{4}, 50, ingress, payload, hash_of(payload), out);
    return out;
  }
  BrokerPayloadSegment segment;
  StoredPayloadRecord stored;
};

TEST_F(Materialize, EncodedForms) {
  Bytes body = encoded(kafka(3), bytes_of("xyz"));
  body.push_back(0x99);  // trailing bytes are not examined
  auto r = materialize_stored_payload(kPayloadRecordEncoded, body, stored, segment);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->project, project_a());
  EXPECT_EQ(std::string(r->payload.begin(), r->payload.end()), "xyz");

  for (std::uint8_t len : {15, 17}) {
    Bytes bad = encoded(kafka(), {});
    bad[4] = len;
    auto e = materialize_stored_payload(kPayloadRecordEncoded, bad, stored, segment);
    ASSERT_FALSE(e.has_value());
    EXPECT_TRUE(e.error().message().starts_with("broker payload segment v2 is invalid: ")) << e.error().message();
  }
  Bytes truncated = encoded(amqp(), bytes_of("p"));
  truncated.resize(truncated.size() - 1);
  EXPECT_FALSE(materialize_stored_payload(kPayloadRecordEncoded, truncated, stored, segment).has_value());
  Bytes bad_flag = encoded(kafka(), {});
  bad_flag[4 + 17 + 1 + 2] = 2;  // create_time_ms option tag after id 4 and time 50 (zigzag 100)
  EXPECT_FALSE(materialize_stored_payload(kPayloadRecordEncoded, bad_flag, stored, segment).has_value());

  for (const Bytes& legacy : {Bytes{}, bytes_of("QVP"), bytes_of("QVP1xxxx")}) {
    auto e = materialize_stored_payload(kPayloadRecordEncoded, legacy, stored, segment);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().code(), ErrorCode::CorruptStorage);
    EXPECT_TRUE(e.error().message().starts_with("legacy broker payload segment is invalid: ")) << e.error().message();
  }
  expect_error(materialize_stored_payload(9, body, stored, segment), ErrorCode::CorruptStorage,
               "broker payload segment has an unknown record kind");
}

// The older CBOR form: a map of the six fields, keys as text.
Bytes legacy(std::span<const std::string_view> keys, const Bytes& payload) {
  Bytes out;
  types::cbor::Encoder enc(out);
  EXPECT_TRUE(enc.write_map_head(keys.size()).has_value());
  for (std::string_view key : keys) {
    EXPECT_TRUE(enc.write_text(key).has_value());
    if (key == "project") {
      EXPECT_TRUE(enc.write_bytes(project_a().uuid.bytes()).has_value());
    } else if (key == "id") {
      EXPECT_TRUE(enc.write_uint(4).has_value());
    } else if (key == "resolved_time_ms") {
      EXPECT_TRUE(enc.write_int(50).has_value());
    } else if (key == "ingress") {
      EXPECT_TRUE(write_ingress(enc, kafka(9)).has_value());
    } else if (key == "payload") {
      EXPECT_TRUE(enc.write_bytes(payload).has_value());
    } else {
      EXPECT_TRUE(enc.write_bytes(hash_of(payload)).has_value());
    }
  }
  return out;
}

TEST_F(Materialize, LegacyForm) {
  const Bytes payload = bytes_of("old");
  constexpr std::string_view kAll[] = {"project", "id", "resolved_time_ms", "ingress", "payload", "checksum"};
  const Bytes body = legacy(kAll, payload);
  auto r = materialize_stored_payload(kPayloadRecordEncoded, body, stored, segment);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->project, project_a());
  EXPECT_EQ(r->id, MessageId{4});
  EXPECT_EQ(std::get<KafkaIngress>(r->ingress).create_time_ms, 9);
  EXPECT_EQ(std::string(r->payload.begin(), r->payload.end()), "old");
  EXPECT_EQ(r->checksum, hash_of(payload));
  constexpr std::string_view kExtra[] = {"project", "id", "resolved_time_ms", "ingress", "payload", "checksum", "x"};
  constexpr std::string_view kTwice[] = {"project", "id", "id", "resolved_time_ms", "ingress", "payload", "checksum"};
  constexpr std::string_view kShort[] = {"project", "id", "resolved_time_ms", "ingress", "payload"};
  for (std::span<const std::string_view> keys :
       {std::span<const std::string_view>(kExtra), std::span<const std::string_view>(kTwice),
        std::span<const std::string_view>(kShort)}) {
    auto e = materialize_stored_payload(kPayloadRecordEncoded, legacy(keys, payload), stored, segment);
    ASSERT_FALSE(e.has_value());
    EXPECT_TRUE(e.error().message().starts_with("legacy broker payload segment is invalid: ")) << e.error().message();
  }
}

TEST_F(Materialize, RawKinds) {
  const Bytes body = bytes_of("raw");
  expect_error(materialize_stored_payload(kPayloadRecordRawAmqp, body, stored, segment), ErrorCode::CorruptStorage,
               "raw AMQP payload segment is missing its shared ingress metadata");
  segment.shared_amqp_ingress = kafka();
  expect_error(materialize_stored_payload(kPayloadRecordRawAmqp, body, stored, segment), ErrorCode::CorruptStorage,
               "raw AMQP payload segment carries non-AMQP ingress metadata");
  segment.shared_amqp_ingress = amqp();
  segment.descriptor.project_id.reset();
  expect_error(materialize_stored_payload(kPayloadRecordRawAmqp, body, stored, segment), ErrorCode::CorruptStorage,
               "raw AMQP payload segment has no project");
  segment.descriptor.project_id = project_a();
  EXPECT_TRUE(materialize_stored_payload(kPayloadRecordRawAmqp, body, stored, segment).has_value());

  expect_error(materialize_stored_payload(kPayloadRecordRawKafka, body, stored, segment), ErrorCode::CorruptStorage,
               "raw Kafka payload segment is missing its shared ingress metadata");
  segment.shared_kafka_ingress = amqp();
  expect_error(materialize_stored_payload(kPayloadRecordRawKafka, body, stored, segment), ErrorCode::CorruptStorage,
               "raw Kafka payload segment carries non-Kafka ingress metadata");
  for (int variant = 0; variant < 3; ++variant) {
    KafkaIngress k;
    if (variant == 0) k.key = Bytes{};
    if (variant == 1) k.headers = {{"h", {}}};
    if (variant == 2) k.value_is_null = true;
    segment.shared_kafka_ingress = k;
    expect_error(materialize_stored_payload(kPayloadRecordRawKafka, body, stored, segment), ErrorCode::CorruptStorage,
                 "raw Kafka payload segment carries a non-uniform envelope");
  }
  segment.shared_kafka_ingress = kafka(123456);  // its own create time is not used
  stored.kafka_time_ms = 8;
  auto r = materialize_stored_payload(kPayloadRecordRawKafka, body, stored, segment);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<KafkaIngress>(r->ingress).create_time_ms, 8);
}

TEST_F(Materialize, ComparisonWithTheTableEntry) {
  const Bytes payload = bytes_of("body");
  const Bytes body = encoded(kafka(), payload);
  PayloadSegmentRecord loaded = materialize_stored_payload(kPayloadRecordEncoded, body, stored, segment).value();
  stored.payload_bytes = 4;
  stored.location.bytes = stored.retained_bytes = 99;
  stored.checksum = hash_of(payload);
  stored.kafka_time_ms = 50;  // no create time: the resolved time
  EXPECT_TRUE(validate_loaded_payload(stored, segment.descriptor, loaded).has_value());
  auto differs = [&](auto change) {
    StoredPayloadRecord s = stored;
    storage::SegmentDescriptor d = segment.descriptor;
    change(s, d);
    expect_error(validate_loaded_payload(s, d, loaded), ErrorCode::CorruptStorage,
                 "broker payload segment differs from its canonical reference");
  };
  differs([](auto& s, auto&) { s.retained_bytes = 98; });
  differs([](auto& s, auto&) { s.kafka_time_ms.reset(); });
  differs([](auto& s, auto&) { s.kafka_time_ms = 51; });
  differs([](auto& s, auto&) { s.payload_bytes = 5; });
  differs([](auto& s, auto&) { s.resolved_time_ms = 49; });
  differs([](auto&, auto& d) { d.project_id.reset(); });
  differs([](auto&, auto& d) { d.family = storage::SegmentFamily::Nodes; });
  // An AMQP message whose entry carries a Kafka time.
  const Bytes amqp_body = encoded(amqp(), payload);
  PayloadSegmentRecord a = materialize_stored_payload(kPayloadRecordEncoded, amqp_body, stored, segment).value();
  expect_error(validate_loaded_payload(stored, segment.descriptor, a), ErrorCode::CorruptStorage,
               "broker payload segment differs from its canonical reference");
}

}  // namespace
}  // namespace qv::server::broker::test
