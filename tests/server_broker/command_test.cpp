#include <gtest/gtest.h>

#include <string>

#include "item_builder.h"
#include "server/broker/command.h"
#include "support/hex.h"
#include "types/bounded_encoding.h"
#include "support/result_check.h"

namespace qv::server::broker {
namespace {

using namespace test;
using test_support::hex;
using C = BrokerCommand;
namespace cbor = types::cbor;

const types::ProjectId kProject = project_id("00112233-4455-6677-8899-aabbccddeeff");
const types::Uuid kOwner = uuid("0f0e0d0c-0b0a-0908-0706-050403020100");

std::vector<std::uint8_t> encode(const BrokerCommand& c) {
  std::vector<std::uint8_t> out;
  c.serialize(out);
  return out;
}

std::string hex_of(std::span<const std::uint8_t> b) {
  std::string s;
  for (std::uint8_t x : b) s += fmt::format("{:02x}", x);
  return s;
}

bool contains(std::span<const std::uint8_t> hay, std::span<const std::uint8_t> needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// One command of every kind, with values that exercise every value form.
std::vector<BrokerCommand> one_of_each_kind() {
  ByteMap headers{{"b", {1, 200}}, {"a", {}}};
  KafkaBatchRecord k1{1700000000000, Bytes{9, 8}, headers, {0, 24, 255}, false};
  KafkaBatchRecord k2{std::nullopt, std::nullopt, {}, {}, true};
  AmqpBatchRecord a1{"ex", "rk", true, {{"content-type", {'t'}}}, headers, {1, 2, 3}};
  return {
      C::CreateTopic{kProject, "orders", 3, {60000, std::nullopt}},
      C::SetTopicRetention{kProject, "orders", {std::nullopt, 1u << 20}},
      C::DeleteTopic{kProject, "orders"},
      C::ClearTopic{kProject, "orders"},
      C::CreateExchange{kProject, "ex", AmqpExchangeKind::Topic, true, false},
      C::CreateQueue{kProject, "q", QueueKind::Stream, true, false, "dlx", "dead", {1, 2}, kOwner, true},
      C::SetQueueRetention{kProject, "q", {5, std::nullopt}},
      C::RegisterConsumer{kProject, "q", kOwner, 7},
      C::UnregisterConsumer{kProject, "q", kOwner, UINT64_MAX},
      C::ReleaseConnection{kProject, kOwner},
      C::BindQueue{kProject, "ex", "q", "a.*.c"},
      C::UnbindQueue{kProject, "ex", "q", "#"},
      C::PurgeQueue{kProject, "q"},
      C::DeleteQueue{kProject, "q", true, false},
      C::DeleteExchange{kProject, "ex", true},
      C::PublishKafkaBatch{kProject, "orders", -1, -5, {k1, k2}},
      C::PublishAmqp{kProject, "ex", "rk", true, 1700000000000, {{"p", {1}}}, headers, {0xff, 0}},
      C::PublishAmqpBatch{kProject, 12, {a1, a1}},
      C::PublishAmqpUniformBatch{kProject, 13, "ex", "rk", false, {}, headers, {{1}, {}, {2, 3}}},
      C::CommitOffset{kProject, "g", "orders", 3, 1000, 4, "m"},
      C::JoinGroup{kProject, "g", "m", 30000, 99, {{"range", {0, 31}}}},
      C::SyncGroup{kProject, "g", -2, {{"m", {1, 2}}}},
      C::LeaveGroup{kProject, "g", "m"},
      C::HeartbeatGroup{kProject, "g", 5, "m", INT64_MIN},
      C::Ack{kProject, "q", kOwner, 1, 2, true},
      C::Nack{kProject, "q", kOwner, 1, 2, false, true},
      C::DeliverQueue{kProject, "q", StreamOffset::from_time(-5), 65536, kOwner, 3, false, INT64_MAX},
      C::RenewDeliveryLease{kProject, kOwner, 77},
      C::ReleaseDeliveryLease{kProject, kOwner},
      C::Retain{kProject, 1700000000000},
  };
}

constexpr std::size_t kFieldCounts[] = {4, 3, 2, 2, 5, 10, 3, 4, 4, 2, 4, 4, 2, 4, 3,
                                        5, 8, 3, 8, 7, 6,  4, 3, 5, 6, 7, 8, 3, 2, 2};

TEST(BrokerCommandCodec, EveryKindRoundTripsWithTypeFirst) {
  auto commands = one_of_each_kind();
  ASSERT_EQ(commands.size(), C::kKindCount);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const BrokerCommand& c = commands[i];
    ASSERT_EQ(static_cast<std::size_t>(c.kind()), i);
    SCOPED_TRACE(std::string(c.name()));
    auto bytes = encode(c);
    cbor::Item item = *cbor::decode_item(bytes);
    ASSERT_TRUE(item.is(cbor::Item::Kind::Map));
    EXPECT_EQ(item.map_size(), 1 + kFieldCounts[i]);
    EXPECT_EQ(item.key(0).str(), "type");
    EXPECT_EQ(item.value(0).str(), c.name());
    auto back = read_broker_command(item);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c);
    // The same command gives the same bytes.
    EXPECT_EQ(encode(*back), bytes);
  }
}

TEST(BrokerCommandCodec, AlternativeFormsReadAsTheWritersForm) {
  // Reverse entry order, byte-string keys, field-number keys and the array form.
  for (const BrokerCommand& c : one_of_each_kind()) {
    SCOPED_TRACE(std::string(c.name()));
    auto bytes = encode(c);
    cbor::Item item = *cbor::decode_item(bytes);
    std::vector<std::uint8_t> reversed, byte_keys, index_keys, array;
    cbor::Encoder er(reversed), eb(byte_keys), ei(index_keys), ea(array);
    const std::size_t n = item.map_size();
    ASSERT_TRUE(er.write_map_head(n));
    ASSERT_TRUE(eb.write_map_head(n));
    ASSERT_TRUE(ei.write_map_head(n));
    ASSERT_TRUE(ea.write_array_head(n));
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t r = n - 1 - i;
      ASSERT_TRUE(item.key(r).encode(er));
      ASSERT_TRUE(item.value(r).encode(er));
      const std::string_view k = item.key(i).str();
      ASSERT_TRUE(eb.write_bytes({reinterpret_cast<const std::uint8_t*>(k.data()), k.size()}));
      ASSERT_TRUE(item.value(i).encode(eb));
      if (i == 0) {
        ASSERT_TRUE(ei.write_text("type"));
        ASSERT_TRUE(ei.write_uint(static_cast<std::uint64_t>(c.kind())));
      } else {
        ASSERT_TRUE(ei.write_uint(i - 1));
        ASSERT_TRUE(item.value(i).encode(ei));
      }
      ASSERT_TRUE(item.value(i).encode(ea));
    }
    for (const auto* form : {&reversed, &byte_keys, &index_keys, &array}) {
      auto back = decode_broker_command(*form);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, c);
    }
  }
}

TEST(BrokerCommandCodec, ByteExamples) {
  C::DeleteTopic del{kProject, "orders"};
  EXPECT_EQ(encode(del), hex("a3 64 74 79 70 65 6c 64 65 6c 65 74 65 5f 74 6f 70 69 63 67 70 72 6f 6a 65 63 74 50 00 "
                             "11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff 64 6e 61 6d 65 66 6f 72 64 65 72 73"));
  EXPECT_EQ(encode(del).size(), 56u);

  struct Fragment {
    BrokerCommand command;
    const char* hex;
  };
  const Fragment fragments[] = {
      // A payload of 01 ff.
      {C::PublishAmqp{kProject, "", "", false, 0, {}, {}, {0x01, 0xff}}, "677061796c6f6164 8201 18ff"},
      // Retention with an age bound only.
      {C::CreateTopic{kProject, "t", 1, {60000, std::nullopt}},
       "69726574656e74696f6e a2 6a6d61785f6167655f6d73 19ea60 696d61785f6279746573 f6"},
      {C::DeliverQueue{kProject, "q", StreamOffset::at(42), 1, kOwner, 0, false, 0},
       "666f6666736574 a1 684162736f6c757465 182a"},
      {C::DeliverQueue{kProject, "q", StreamOffset::from_time(-5), 1, kOwner, 0, false, 0},
       "a1 6954696d657374616d70 24"},
      {C::DeliverQueue{kProject, "q", StreamOffset::first(), 1, kOwner, 0, false, 0}, "666f6666736574 654669727374"},
      // Partition and time of -1, and a present-day time in its eight-byte form.
      {C::PublishKafkaBatch{kProject, "t", -1, -1, {}},
       "69706172746974696f6e 20 707265736f6c7665645f74696d655f6d73 20"},
      {C::Retain{kProject, 1700000000000}, "707265736f6c7665645f74696d655f6d73 1b0000018bcfe56800"},
      // Empty byte maps, an empty payload and an empty batch.
      {C::PublishAmqp{kProject, "", "", false, 0, {}, {}, {}}, "67 7061796c6f6164 80"},
      {C::PublishAmqp{kProject, "", "", false, 0, {}, {}, {}}, "6a 70726f70657274696573 a0"},
      {C::PublishKafkaBatch{kProject, "t", 0, 0, {}}, "677265636f726473 80"},
      // Byte-map keys in byte order: "B", "a", "b".
      {C::JoinGroup{kProject, "g", "m", 0, 0, {{"b", {}}, {"a", {}}, {"B", {}}}}, "a3 6142 80 6161 80 6162 80"},
      // Optional fields stay present as null.
      {C::CommitOffset{kProject, "g", "t", 3, 1000, std::nullopt, std::nullopt},
       "69706172746974696f6e 03 666f6666736574 1903e8 6a67656e65726174696f6e f6 666d656d626572 f6"},
  };
  for (const Fragment& f : fragments) {
    SCOPED_TRACE(f.hex);
    EXPECT_TRUE(contains(encode(f.command), hex(f.hex))) << hex_of(encode(f.command));
  }

  // A 256-byte payload: head 99 01 00, bytes below 24 in one byte, the others two.
  Bytes all(256);
  for (std::size_t i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  auto big = encode(C::PublishAmqp{kProject, "", "", false, 0, {}, {}, all});
  EXPECT_TRUE(contains(big, hex("7061796c6f6164 990100 00 01 02")));
  EXPECT_TRUE(contains(big, hex("16 17 1818 1819")));
  EXPECT_EQ(big.back(), 0xff);

  // Retain: a map of 3 entries.
  auto retain = encode(C::Retain{kProject, 1700000000000});
  EXPECT_EQ(retain[0], 0xa3);
  // create_queue without dead-lettering or owner: 11 entries, three null.
  auto queue = encode(C::CreateQueue{kProject, "q", QueueKind::Classic, false, false, {}, {}, {}, {}, false});
  EXPECT_EQ(queue[0], 0xab);
  EXPECT_EQ(std::count(queue.begin(), queue.end(), 0xf6), 5);  // three fields and two retention bounds
  // Values that validation would refuse are written unchanged.
  auto odd = encode(C::CreateTopic{kProject, "", 0, {}});
  EXPECT_TRUE(contains(odd, hex("646e616d65 60 6a706172746974696f6e73 00")));
}

TEST(BrokerCommandCodec, InsideAMutationUnderABound) {
  const BrokerCommand c = C::DeleteTopic{kProject, "orders"};
  auto mutation = [&](cbor::Encoder& enc) -> types::Result<void> {
    QV_CHECK(enc.write_map_head(2));
    QV_CHECK(enc.write_field("type", "broker"));
    QV_CHECK(enc.write_text("command"));
    return c.encode(enc);
  };
  std::vector<std::uint8_t> plain;
  cbor::Encoder enc(plain);
  ASSERT_TRUE(mutation(enc));
  EXPECT_EQ(std::vector<std::uint8_t>(plain.begin(), plain.begin() + 21),
            hex("a2 6474797065 6662726f6b6572 67636f6d6d616e64"));
  EXPECT_EQ(std::vector<std::uint8_t>(plain.begin() + 21, plain.end()), encode(c));

  auto exact = types::encode_database_value_bounded(mutation, "mutation", plain.size());
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, plain);
  auto over = types::encode_database_value_bounded(mutation, "mutation", plain.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), types::ErrorCode::WriteAdmissionFull);
  EXPECT_EQ(over.error().message(), "encoded mutation exceeds write-admission bytes");

  types::BoundedEncoding sink(10);
  EXPECT_FALSE(c.serialize(sink));
  EXPECT_TRUE(sink.exceeded());
}

// ---------------------------------------------------------------------------
// Reading: alternative forms and refusals

Item delete_topic(Item project, Item name) {
  return M(T("type"), T("delete_topic"), T("project"), std::move(project), T("name"), std::move(name));
}

TEST(BrokerCommandReader, KindSelection) {
  const C::DeleteTopic want{kProject, "orders"};
  struct Case {
    const char* what;
    Item item;
  };
  Case ok[] = {
      {"type last", M(T("project"), B(kProject.uuid), T("name"), T("orders"), T("type"), T("delete_topic"))},
      {"type in the middle", M(T("project"), B(kProject.uuid), T("type"), T("delete_topic"), T("name"), T("orders"))},
      {"type as bytes", M(B("type"), T("delete_topic"), T("project"), B(kProject.uuid), T("name"), T("orders"))},
      {"kind number", M(T("type"), U(2), T("project"), B(kProject.uuid), T("name"), T("orders"))},
      {"array form", A_(T("delete_topic"), B(kProject.uuid), T("orders"))},
      {"project as text", delete_topic(T("00112233-4455-6677-8899-AABBCCDDEEFF"), T("orders"))},
      {"project as 32 digits", delete_topic(T("00112233445566778899aabbccddeeff"), T("orders"))},
      {"project in braces", delete_topic(T("{00112233-4455-6677-8899-aabbccddeeff}"), T("orders"))},
      {"project as urn", delete_topic(T("urn:uuid:00112233-4455-6677-8899-aabbccddeeff"), T("orders"))},
      {"name as utf-8 bytes", delete_topic(B(kProject.uuid), B("orders"))},
  };
  for (Case& c : ok) {
    SCOPED_TRACE(c.what);
    auto r = read_broker_command(c.item);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, BrokerCommand(want));
  }
}

struct Refusal {
  const char* what;
  Item item;
  std::string message;
};

void expect_refusals(std::span<Refusal> cases) {
  for (Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read_broker_command(c.item);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(BrokerCommandReader, KindSelectionRefusals) {
  Refusal cases[] = {
      {"no type", M(T("project"), B(kProject.uuid), T("name"), T("orders")), "missing field `type`"},
      {"two types", M(T("type"), T("delete_topic"), T("type"), T("delete_topic")), "duplicate field `type`"},
      {"type case", M(T("type"), T("Delete_topic")),
       "unknown variant `Delete_topic`, expected one of `create_topic`, `set_topic_retention`, `delete_topic`, "
       "`clear_topic`, `create_exchange`, `create_queue`, `set_queue_retention`, `register_consumer`, "
       "`unregister_consumer`, `release_connection`, `bind_queue`, `unbind_queue`, `purge_queue`, `delete_queue`, "
       "`delete_exchange`, `publish_kafka_batch`, `publish_amqp`, `publish_amqp_batch`, "
       "`publish_amqp_uniform_batch`, `commit_offset`, `join_group`, `sync_group`, `leave_group`, "
       "`heartbeat_group`, `ack`, `nack`, `deliver_queue`, `renew_delivery_lease`, `release_delivery_lease`, "
       "`retain`"},
      {"kind 30", M(T("type"), U(30)), "invalid value: integer `30`, expected variant index 0 <= i < 30"},
      {"kind true", M(T("type"), Bool(true)), "invalid type: boolean `true`, expected variant identifier"},
      // The kind is read at once, before a later bad entry.
      {"bad kind before a duplicate", M(T("type"), U(31), T("type"), U(2)),
       "invalid value: integer `31`, expected variant index 0 <= i < 30"},
      {"empty array", A_(), "missing field `type`"},
      {"bare text", T("delete_topic"),
       "invalid type: string \"delete_topic\", expected internally tagged enum BrokerCommand"},
      {"integer", U(2), "invalid type: integer `2`, expected internally tagged enum BrokerCommand"},
      {"null", Null(), "invalid type: null, expected internally tagged enum BrokerCommand"},
      {"bytes kind with bad utf-8",
       M(T("type"), B("\xff"
                      "a")),
       "unknown variant `\xef\xbf\xbd"
       "a`, expected one of `create_topic`, `set_topic_retention`, `delete_topic`, "
       "`clear_topic`, `create_exchange`, `create_queue`, `set_queue_retention`, `register_consumer`, "
       "`unregister_consumer`, `release_connection`, `bind_queue`, `unbind_queue`, `purge_queue`, `delete_queue`, "
       "`delete_exchange`, `publish_kafka_batch`, `publish_amqp`, `publish_amqp_batch`, "
       "`publish_amqp_uniform_batch`, `commit_offset`, `join_group`, `sync_group`, `leave_group`, "
       "`heartbeat_group`, `ack`, `nack`, `deliver_queue`, `renew_delivery_lease`, `release_delivery_lease`, "
       "`retain`"},
  };
  expect_refusals(cases);
}

TEST(BrokerCommandReader, FieldRefusals) {
  Refusal cases[] = {
      {"only type", M(T("type"), T("delete_topic")), "missing field `project`"},
      {"unknown key", M(T("type"), T("delete_topic"), T("project"), B(kProject.uuid), T("Name"), T("x")),
       "unknown field `Name`, expected `project` or `name`"},
      {"unknown byte key", M(T("type"), T("delete_topic"), B("n\xffm"), T("x")),
       "unknown field `n\xef\xbf\xbdm`, expected `project` or `name`"},
      {"field index", M(T("type"), T("delete_topic"), U(2), T("x")),
       "invalid value: integer `2`, expected field index 0 <= i < 2"},
      {"negative key", M(T("type"), T("delete_topic"), I(-1), T("x")),
       "invalid type: integer `-1`, expected field identifier"},
      {"repeated name", M(T("type"), T("delete_topic"), T("name"), T("a"), T("name"), T("a")),
       "duplicate field `name`"},
      {"name and index 1", M(T("type"), T("delete_topic"), T("name"), T("a"), U(1), T("a")), "duplicate field `name`"},
      {"null then text",
       M(T("type"), T("create_queue"), T("dead_letter_exchange"), Null(), T("dead_letter_exchange"), T("x")),
       "duplicate field `dead_letter_exchange`"},
      {"unknown before missing", M(T("type"), T("create_topic"), T("bogus"), U(1)),
       "unknown field `bogus`, expected one of `project`, `name`, `partitions`, `retention`"},
      {"first missing in declaration order",
       M(T("type"), T("create_topic"), T("partitions"), U(1), T("project"), B(kProject.uuid)), "missing field `name`"},
      {"array of one", A_(T("delete_topic"), B(kProject.uuid)),
       "invalid length 1, expected struct variant BrokerCommand::DeleteTopic with 2 elements"},
      {"array of three", A_(T("delete_topic"), B(kProject.uuid), T("a"), T("b")),
       "invalid length 3, expected 2 elements in sequence"},
      {"create_queue array of nine",
       A_(T("create_queue"), B(kProject.uuid), T("q"), T("classic"), Bool(false), Bool(false), Null(), Null(), M(),
          Null()),
       "invalid length 9, expected struct variant BrokerCommand::CreateQueue with 10 elements"},
      {"create_queue without auto_delete",
       M(T("type"), T("create_queue"), T("project"), B(kProject.uuid), T("name"), T("q"), T("kind"), T("classic"),
         T("durable"), Bool(true), T("passive"), Bool(false), T("retention"), M()),
       "missing field `auto_delete`"},
      {"partitions 65536", M(T("type"), T("create_topic"), T("partitions"), U(65536)),
       "invalid value: integer `65536`, expected u16"},
      {"negative consumer", M(T("type"), T("register_consumer"), T("consumer"), I(-1)),
       "invalid value: integer `-1`, expected u64"},
      {"time 2^63", M(T("type"), T("retain"), T("resolved_time_ms"), U(1ull << 63)),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"maximum 2^32", M(T("type"), T("deliver_queue"), T("maximum"), U(1ull << 32)),
       "invalid value: integer `4294967296`, expected u32"},
      {"partition 2^31", M(T("type"), T("publish_kafka_batch"), T("partition"), U(1ull << 31)),
       "invalid value: integer `2147483648`, expected i32"},
      {"float offset", M(T("type"), T("commit_offset"), T("offset"), Item::float_(1.0)),
       "invalid type: floating point `1.0`, expected u64"},
      {"project of 15 bytes", delete_topic(B(std::string(15, 'x')), T("o")),
       "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"project as integer", delete_topic(U(1), T("o")), "invalid type: integer `1`, expected a formatted UUID string"},
      {"name with bad utf-8", delete_topic(B(kProject.uuid), B("\xff")),
       "invalid value: byte array, expected a string"},
      {"required null", delete_topic(B(kProject.uuid), Null()), "invalid type: null, expected a string"},
      {"payload as byte string", M(T("type"), T("publish_amqp"), T("payload"), B("ab")),
       "invalid type: byte array, expected a sequence"},
      {"payload element 256", M(T("type"), T("publish_amqp"), T("payload"), Bytes_({1, 256})),
       "invalid value: integer `256`, expected u8"},
      {"mandatory 1", M(T("type"), T("publish_amqp"), T("mandatory"), U(1)),
       "invalid type: integer `1`, expected a boolean"},
      {"headers as array", M(T("type"), T("publish_amqp"), T("headers"), A_()),
       "invalid type: sequence, expected a map"},
      {"extra payloads key", M(T("type"), T("publish_amqp"), T("payloads"), A_()),
       "unknown field `payloads`, expected one of `project`, `exchange`, `routing_key`, `mandatory`, "
       "`resolved_time_ms`, `properties`, `headers`, `payload`"},
      {"kafka index 5", M(T("type"), T("publish_kafka_batch"), U(5), U(0)),
       "invalid value: integer `5`, expected field index 0 <= i < 5"},
      {"records not an array", M(T("type"), T("publish_kafka_batch"), T("records"), M()),
       "invalid type: map, expected a sequence"},
      {"retain kind key", M(T("type"), T("retain"), T("kind"), U(0)),
       "unknown field `kind`, expected `project` or `resolved_time_ms`"},
      {"ack index 6", M(T("type"), T("ack"), U(6), U(0)),
       "invalid value: integer `6`, expected field index 0 <= i < 6"},
      {"ack of five", A_(T("ack"), B(kProject.uuid), T("q"), B(kOwner), U(1), U(2)),
       "invalid length 5, expected struct variant BrokerCommand::Ack with 6 elements"},
      {"commit_offset of five", A_(T("commit_offset"), B(kProject.uuid), T("g"), T("t"), U(1), U(2)),
       "invalid length 5, expected struct variant BrokerCommand::CommitOffset with 7 elements"},
      {"kafka batch of six", A_(T("publish_kafka_batch"), B(kProject.uuid), T("t"), U(0), U(0), A_(), U(0)),
       "invalid length 6, expected 5 elements in sequence"},
  };
  expect_refusals(cases);
}

TEST(BrokerCommandReader, OptionalFieldsAndByteMaps) {
  // Optional fields left out or null read as absent.
  Item left_out = M(T("type"), T("commit_offset"), T("project"), B(kProject.uuid), T("group"), T("g"), T("topic"),
                    T("t"), T("partition"), U(3), T("offset"), U(1000));
  Item nulls = M(T("type"), T("commit_offset"), T("project"), B(kProject.uuid), T("group"), T("g"), T("topic"), T("t"),
                 T("partition"), U(3), T("offset"), U(1000), T("generation"), Null(), T("member"), Item::undefined());
  const BrokerCommand want = C::CommitOffset{kProject, "g", "t", 3, 1000, std::nullopt, std::nullopt};
  EXPECT_EQ(*read_broker_command(left_out), want);
  EXPECT_EQ(*read_broker_command(nulls), want);

  Item queue =
      M(T("type"), T("create_queue"), T("project"), B(kProject.uuid), T("name"), T("q"), T("kind"), T("stream"),
        T("durable"), Bool(true), T("passive"), Bool(false), T("retention"), M(), T("auto_delete"), Bool(false));
  auto q = read_broker_command(queue);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(*q, BrokerCommand(C::CreateQueue{kProject, "q", QueueKind::Stream, true, false, {}, {}, {}, {}, false}));

  // A repeated byte-map key keeps its later value; byte-string keys are text.
  Item join = M(T("type"), T("join_group"), T("project"), B(kProject.uuid), T("group"), T("g"), T("member"), T("m"),
                T("session_timeout_ms"), U(10), T("resolved_time_ms"), I(-1), T("protocols"),
                M(T("range"), Bytes_({1}), B("range"), Bytes_({2, 3}), T("a"), Bytes_({})));
  auto j = read_broker_command(join);
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(*j, BrokerCommand(C::JoinGroup{kProject, "g", "m", 10, -1, {{"a", {}}, {"range", {2, 3}}}}));
}

TEST(BrokerCommandReader, NestedRecordsAndForms) {
  auto offset_of = [](Item offset) {
    return read_broker_command(M(T("type"), T("deliver_queue"), T("project"), B(kProject.uuid), T("queue"), T("q"),
                                 T("offset"), std::move(offset), T("maximum"), U(1), T("owner"), B(kOwner),
                                 T("consumer"), U(0), T("automatic_ack"), Bool(false), T("resolved_time_ms"), U(0)));
  };
  struct OffsetCase {
    const char* what;
    Item offset;
    std::optional<StreamOffset> want;
    std::string message;
  };
  OffsetCase offsets[] = {
      {"Absolute by name", M(T("Absolute"), U(7)), StreamOffset::at(7), ""},
      {"Absolute by number", M(U(2), U(7)), StreamOffset::at(7), ""},
      {"First text", T("First"), StreamOffset::first(), ""},
      {"First with empty map", M(T("First"), M()), StreamOffset::first(), ""},
      {"Next by bytes key", M(B("Next"), M()), StreamOffset::next(), ""},
      {"Timestamp", M(T("Timestamp"), I(-5)), StreamOffset::from_time(-5), ""},
      {"Absolute alone", T("Absolute"), std::nullopt, "invalid type: unit variant, expected newtype variant"},
      {"two entries", M(T("Absolute"), U(7), T("Next"), M()), std::nullopt,
       "invalid value: map, expected map with a single key"},
      {"negative Absolute", M(T("Absolute"), I(-1)), std::nullopt, "invalid value: integer `-1`, expected u64"},
      {"number 5", M(U(5), U(7)), std::nullopt, "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"integer", U(1), std::nullopt, "invalid type: integer `1`, expected string or map"},
      {"lower case", T("first"), std::nullopt,
       "unknown variant `first`, expected one of `First`, `Last`, `Absolute`, `Timestamp`, `Next`"},
  };
  for (OffsetCase& c : offsets) {
    SCOPED_TRACE(c.what);
    auto r = offset_of(std::move(c.offset));
    if (c.want) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->get_if<C::DeliverQueue>()->offset, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }

  auto retention_of = [](Item retention) -> cbor::DecodeResult<RetentionPolicy> {
    auto r = read_broker_command(M(T("type"), T("set_topic_retention"), T("project"), B(kProject.uuid), T("name"),
                                   T("t"), T("retention"), std::move(retention)));
    if (!r) return std::unexpected(r.error());
    return r->get_if<C::SetTopicRetention>()->retention;
  };
  EXPECT_EQ(*retention_of(M()), RetentionPolicy{});
  EXPECT_EQ(*retention_of(A_(Null(), U(10))), (RetentionPolicy{std::nullopt, 10}));
  EXPECT_EQ(test_support::error_of(retention_of(M(T("max_age_ms"), U(1000), T("max_age_ms"), U(2000)))).message(),
            "duplicate field `max_age_ms`");
  EXPECT_EQ(test_support::error_of(retention_of(M(T("max_age"), U(1)))).message(),
            "unknown field `max_age`, expected `max_age_ms` or `max_bytes`");
  EXPECT_EQ(test_support::error_of(retention_of(T("x"))).message(),
            "invalid type: string \"x\", expected struct RetentionPolicy");

  auto kinds = [](Item kind) {
    return read_broker_command(M(T("type"), T("create_exchange"), T("project"), B(kProject.uuid), T("name"), T("e"),
                                 T("kind"), std::move(kind), T("durable"), Bool(true), T("passive"), Bool(false)));
  };
  EXPECT_EQ(kinds(B("fanout"))->get_if<C::CreateExchange>()->kind, AmqpExchangeKind::Fanout);
  EXPECT_EQ(kinds(M(U(2), M()))->get_if<C::CreateExchange>()->kind, AmqpExchangeKind::Topic);
  EXPECT_EQ(test_support::error_of(kinds(T("Direct"))).message(),
            "unknown variant `Direct`, expected one of `direct`, `fanout`, `topic`");
  EXPECT_EQ(test_support::error_of(kinds(M(U(3), M()))).message(),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");

  auto kafka = [](Item record) {
    return read_broker_command(M(T("type"), T("publish_kafka_batch"), T("project"), B(kProject.uuid), T("topic"),
                                 T("t"), T("partition"), U(0), T("resolved_time_ms"), U(0), T("records"),
                                 A_(std::move(record))));
  };
  auto k = kafka(M(T("headers"), M(), T("payload"), Bytes_({1})));
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->get_if<C::PublishKafkaBatch>()->records.at(0), (KafkaBatchRecord{{}, {}, {}, {1}, false}));
  auto k4 = kafka(A_(I(-3), Null(), M(), Bytes_({})));
  ASSERT_TRUE(k4) << k4.error().message();
  EXPECT_EQ(k4->get_if<C::PublishKafkaBatch>()->records.at(0), (KafkaBatchRecord{-3, {}, {}, {}, false}));
  EXPECT_EQ(test_support::error_of(kafka(M(T("headers"), M()))).message(), "missing field `payload`");
  EXPECT_EQ(test_support::error_of(kafka(M(T("partition"), U(1)))).message(),
            "unknown field `partition`, expected one of `create_time_ms`, `key`, `headers`, `payload`, "
            "`value_is_null`");
  EXPECT_EQ(test_support::error_of(kafka(A_(Null(), Null(), M()))).message(),
            "invalid length 3, expected struct KafkaBatchRecord with 5 elements");
  EXPECT_EQ(test_support::error_of(kafka(T("r"))).message(),
            "invalid type: string \"r\", expected struct KafkaBatchRecord");

  auto amqp = read_broker_command(M(T("type"), T("publish_amqp_batch"), T("project"), B(kProject.uuid),
                                    T("resolved_time_ms"), U(0), T("records"),
                                    A_(M(T("exchange"), T("e"), T("routing_key"), T("r"), T("properties"), M(),
                                         T("headers"), M(), T("payload"), Bytes_({})))));
  ASSERT_FALSE(amqp);
  EXPECT_EQ(amqp.error().message(), "missing field `mandatory`");
}

}  // namespace
}  // namespace qv::server::broker
