#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/broker/ingress_codec.h"
#include "server/broker/reply_codec.h"
#include "support/cbor_builder.h"
#include "support/hex.h"
#include "support/result_check.h"

namespace qv::server::broker {
namespace {

using test_support::cbor_bytes;
using test_support::hex;
using R = BrokerReply;
namespace cbor = types::cbor;

std::vector<std::uint8_t> bytes_of(const BrokerReply& r) { return encode_broker_reply(r); }

types::Result<std::optional<BrokerReply>> decode(std::span<const std::uint8_t> b) { return decode_broker_reply(b); }

std::string reason(std::span<const std::uint8_t> b) {
  auto r = decode(b);
  EXPECT_FALSE(r);
  if (r) return "";
  EXPECT_EQ(test_support::error_of(r).code(), types::ErrorCode::CorruptStorage);
  const std::string prefix = "database apply response is invalid: ";
  EXPECT_EQ(test_support::error_of(r).message().rfind(prefix, 0), 0u) << test_support::error_of(r).message();
  return test_support::error_of(r).message().substr(prefix.size());
}

SharedPayloadRecord payload(IngressMetadata ingress, Bytes body, std::int64_t time = 9) {
  PayloadRecord p;
  p.id = MessageId{4};
  p.resolved_time_ms = time;
  p.ingress = std::move(ingress);
  p.payload = types::SharedBytes::copy_of(std::span<const std::uint8_t>(body));
  for (std::size_t i = 0; i < 32; ++i) p.checksum[i] = static_cast<std::uint8_t>(i * 8);
  return std::make_shared<const PayloadRecord>(std::move(p));
}

Delivery delivery(std::string queue = "q") {
  return Delivery{
      std::move(queue), 5, 6, true, 2, "ex", "rk", payload(AmqpIngress{"ex", "rk", {{"p", {1}}}, {}, 2}, {0, 255})};
}

TEST(BrokerReplyCodec, ByteExamples) {
  EXPECT_EQ(encode_broker_reply(std::nullopt), hex("f6"));
  EXPECT_EQ(bytes_of(R::Deleted{}), hex("67 44656c65746564"));
  EXPECT_EQ(bytes_of(R::MessagesDiscarded{3}),
            hex("a1 71 4d657373616765734469736361726465 64 a1 6d 6d6573736167655f636f756e74 03"));
  EXPECT_EQ(bytes_of(R::Published{MessageId{7}, {{StreamId{2}, 40}}}),
            hex("a1 69 5075626c6973686564 a2 67 6d657373616765 07 67 6f666673657473 81 82 02 18 28"));
  EXPECT_EQ(bytes_of(R::Group{1, "a", {"a"}, "p", {{"a", {1}}}}),
            hex("a1 65 47726f7570 a5 6a 67656e65726174696f6e 01 66 6c6561646572 61 61 67 6d656d62657273 81 61 61 "
                "68 70726f746f636f6c 61 70 68 6d65746164617461 a1 61 61 81 01"));
  // generation -1 is the single byte 20; an empty metadata value is 80.
  auto g = bytes_of(R::Group{-1, "", {}, "", {{"m", {}}}});
  const auto minus_one = hex("6a 67656e65726174696f6e 20");
  EXPECT_NE(std::search(g.begin(), g.end(), minus_one.begin(), minus_one.end()), g.end());
  EXPECT_EQ(std::vector<std::uint8_t>(g.end() - 3, g.end()), hex("61 6d 80"));
}

TEST(BrokerReplyCodec, EveryVariantRoundTrips) {
  const BrokerReply replies[] = {
      R::Declared{},
      R::TopicAlreadyExists{},
      R::Deleted{},
      R::Unbound{},
      R::MessagesDiscarded{UINT32_MAX},
      R::Published{MessageId{0}, {}},
      R::Published{MessageId{7}, {{StreamId{2}, 40}, {StreamId{UINT64_MAX}, 0}}},
      R::KafkaBatchPublished{1ull << 40, 1000},
      R::AmqpBatchPublished{{{}, {{StreamId{1}, 1}}}},
      R::AmqpUniformBatchPublished{3, true},
      R::Group{-7, "b", {"a", "b"}, "range", {{"a", {}}, {"b", {1, 2, 200}}}},
      R::OffsetCommitted{},
      R::Acknowledged{},
      R::Deliveries{},
      R::Deliveries{{delivery("q1"), delivery("q2")}},
      R::Retained{1, 2},
  };
  for (const BrokerReply& r : replies) {
    auto b = bytes_of(r);
    auto back = decode(b);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ(**back, r);
    EXPECT_EQ(bytes_of(**back), b);
  }
  // Absent replies; bytes after a complete reply are ignored.
  EXPECT_FALSE(decode(hex("f6"))->has_value());
  EXPECT_FALSE(decode(hex("f7"))->has_value());
  EXPECT_EQ(**decode(hex("67 44656c65746564 ff ff")), BrokerReply(R::Deleted{}));
}

TEST(BrokerReplyCodec, LenientForms) {
  // A unit variant as the key of a one-entry map, with any value, byte-string key too.
  EXPECT_EQ(**decode(hex("a1 67 44656c65746564 82 01 02")), BrokerReply(R::Deleted{}));
  EXPECT_EQ(**decode(hex("a1 47 44656c65746564 f6")), BrokerReply(R::Deleted{}));
  // A tag in front of the reply is skipped.
  EXPECT_EQ(**decode(hex("c6 67 44656c65746564")), BrokerReply(R::Deleted{}));
  // MessagesDiscarded as an array.
  EXPECT_EQ(**decode(hex("a1 71 4d657373616765734469736361726465 64 81 05")), BrokerReply(R::MessagesDiscarded{5}));
  // Group with its fields reversed and an extra key.
  auto group = cbor_bytes([](cbor::Encoder& e) {
    (void)e.write_map_head(1);
    (void)e.write_text("Group");
    (void)e.write_map_head(6);
    (void)e.write_text("metadata");
    (void)e.write_map_head(2);
    (void)e.write_text("m");
    (void)e.write_bytes(std::vector<std::uint8_t>{1, 2});  // a byte string is taken too
    (void)e.write_text("m");
    (void)e.write_byte_array(std::vector<std::uint8_t>{3});  // the later value wins
    (void)e.write_field("protocol", "p");
    (void)e.write_field("zzz", std::optional<int>());
    (void)e.write_text("members");
    (void)e.write_array_head(1);
    (void)e.write_text("m");
    (void)e.write_field("leader", "m");
    (void)e.write_field("generation", 2);
  });
  EXPECT_EQ(**decode(group), BrokerReply(R::Group{2, "m", {"m"}, "p", {{"m", {3}}}}));
  // An empty byte string reads as an empty Deliveries list.
  EXPECT_EQ(**decode(hex("a1 6a 44656c69766572696573 40")), BrokerReply(R::Deliveries{}));
}

TEST(BrokerReplyCodec, Refusals) {
  const std::string names =
      "expected one of `Declared`, `TopicAlreadyExists`, `Deleted`, `Unbound`, `MessagesDiscarded`, `Published`, "
      "`KafkaBatchPublished`, `AmqpBatchPublished`, `AmqpUniformBatchPublished`, `Group`, `OffsetCommitted`, "
      "`Acknowledged`, `Deliveries`, `Retained`";
  EXPECT_EQ(reason(hex("67 64656c65746564")), "unknown variant `deleted`, " + names);
  EXPECT_EQ(reason(hex("47 44656c65746564")), "invalid type: byte array, expected enum");
  EXPECT_EQ(reason(hex("a2 67 44656c65746564 f6 61 61 f6")), "invalid type: map, expected enum");
  EXPECT_EQ(reason(hex("a1 71 4d657373616765734469736361726465 64 80")),
            "invalid length 0, expected struct variant BrokerReply::MessagesDiscarded with 1 element");
  EXPECT_EQ(
      reason(hex("a1 71 4d657373616765734469736361726465 64 a1 6d 6d6573736167655f636f756e74 1b 0000000100000000")),
      "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(reason(hex("a1 68 52657461696e6564 61 78")),
            "invalid type: string, expected struct variant BrokerReply::Retained");
  EXPECT_EQ(reason(hex("a1 65 47726f7570 a2 66 6c6561646572 61 61 66 6c6561646572 61 61")), "duplicate field `leader`");
  EXPECT_EQ(reason(hex("a1 65 47726f7570 a0")), "missing field `generation`");
  EXPECT_EQ(reason(hex("a1 69 5075626c6973686564 a2 67 6d657373616765 07 67 6f666673657473 81 81 02")),
            "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(reason(hex("a1 78 19 416d717055 6e69666f726d42617463685075626c6973686564 a2 6c 7265636f72645f636f756e74 01 "
                       "66 726f75746564 01")),
            "expected bool");
}

// One Deliveries reply around a hand-written delivery map.
template <typename F>
std::vector<std::uint8_t> deliveries_with(F&& write_delivery) {
  return cbor_bytes([&](cbor::Encoder& e) {
    (void)e.write_map_head(1);
    (void)e.write_text("Deliveries");
    (void)e.write_array_head(1);
    write_delivery(e);
  });
}

void write_payload_fields(cbor::Encoder& e, std::size_t extra = 0) {
  (void)e.write_map_head(5 + extra);
  (void)e.write_field("id", 4);
  (void)e.write_field("resolved_time_ms", -5);
  (void)e.write_text("ingress");
  (void)write_ingress(e, KafkaIngress{});
  (void)e.write_text("payload");
  (void)e.write_bytes(std::vector<std::uint8_t>{7, 8});
  (void)e.write_text("checksum");
  (void)e.write_byte_array(std::vector<std::uint8_t>(32, 1));
  if (extra) (void)e.write_field("extra", 1);
}

TEST(BrokerReplyCodec, DeliveryRecords) {
  // Written form: keys in table order, payload and checksum as arrays.
  const std::vector<std::uint8_t> one = bytes_of(R::Deliveries{{delivery()}});
  EXPECT_EQ(one[0], 0xa1);
  auto contains = [&](std::string_view h) {
    auto n = hex(h);
    return std::search(one.begin(), one.end(), n.begin(), n.end()) != one.end();
  };
  EXPECT_TRUE(contains("81 a8 65 7175657565 61 71 66 6f6666736574 05 6c 64656c69766572795f746167 06"));
  EXPECT_TRUE(contains("67 7061796c6f6164 a5 62 6964 04 70 7265736f6c7665645f74696d655f6d73 09 67 696e6772657373 a6"));
  EXPECT_TRUE(contains("67 7061796c6f6164 82 00 18ff 68 636865636b73756d 9820 00 08 10 1818"));

  // An unknown delivery key is skipped; resolved_time_ms -5; a body as a byte string.
  auto lenient = deliveries_with([](cbor::Encoder& e) {
    (void)e.write_map_head(9);
    (void)e.write_field("zzz", 1);
    (void)e.write_field("queue", "q");
    (void)e.write_field("offset", 1);
    (void)e.write_field("delivery_tag", 2);
    (void)e.write_field("redelivered", false);
    (void)e.write_field("death_count", 0);
    (void)e.write_field("exchange", "");
    (void)e.write_field("routing_key", "");
    (void)e.write_text("payload");
    write_payload_fields(e);
  });
  auto got = decode(lenient);
  ASSERT_TRUE(got) << got.error().message();
  const Delivery& d = (**got).as<R::Deliveries>().deliveries.at(0);
  EXPECT_EQ(d.payload->resolved_time_ms, -5);
  EXPECT_EQ(d.payload->payload.span().size(), 2u);

  auto extra = deliveries_with([](cbor::Encoder& e) {
    (void)e.write_map_head(1);
    (void)e.write_text("payload");
    write_payload_fields(e, 1);
  });
  EXPECT_EQ(reason(extra),
            "unknown field `extra`, expected one of `id`, `resolved_time_ms`, `ingress`, `payload`, `checksum`");
  auto no_death = deliveries_with([](cbor::Encoder& e) {
    (void)e.write_map_head(1);
    (void)e.write_field("queue", "q");
  });
  EXPECT_EQ(reason(no_death), "missing field `offset`");
  auto as_array = deliveries_with([](cbor::Encoder& e) { (void)e.write_array_head(0); });
  EXPECT_EQ(reason(as_array), "invalid type: sequence, expected map");
  auto big_death = deliveries_with([](cbor::Encoder& e) {
    (void)e.write_map_head(1);
    (void)e.write_field("death_count", 1ull << 32);
  });
  EXPECT_EQ(reason(big_death), "invalid value: integer `4294967296`, expected u32");
  auto neg_offset = deliveries_with([](cbor::Encoder& e) {
    (void)e.write_map_head(1);
    (void)e.write_field("offset", -1);
  });
  EXPECT_EQ(reason(neg_offset), "unexpected negative integer");
  auto short_checksum = deliveries_with([](cbor::Encoder& e) {
    (void)e.write_map_head(1);
    (void)e.write_text("payload");
    (void)e.write_map_head(1);
    (void)e.write_text("checksum");
    (void)e.write_byte_array(std::vector<std::uint8_t>(31, 1));
  });
  EXPECT_EQ(reason(short_checksum), "invalid length 31, expected an array of length 32");
  EXPECT_EQ(reason(hex("a1 6a 44656c69766572696573 41 05")), "invalid type: integer `5`, expected struct Delivery");
}

// ---------------------------------------------------------------------------
// Ingress metadata

cbor::DecodeResult<std::optional<IngressMetadata>> read_stream(std::span<const std::uint8_t> b) {
  cbor::Decoder d(b);
  return read_optional_ingress(d);
}
cbor::DecodeResult<IngressMetadata> read_slice(std::span<const std::uint8_t> b) {
  cbor::Decoder d(b);
  return read_ingress(d);
}
std::vector<std::uint8_t> ingress_bytes(const IngressMetadata& m) {
  return cbor_bytes([&](cbor::Encoder& e) { return write_ingress(e, m); });
}

TEST(IngressCodec, ByteExampleAndRoundTrips) {
  const IngressMetadata k = KafkaIngress{1000, std::nullopt, {{"h", {1, 200}}}, false};
  const auto b = ingress_bytes(k);
  EXPECT_EQ(b, hex("a5 64 6b696e64 65 6b61666b61 6e 6372656174655f74696d655f6d73 1903e8 63 6b6579 f6 67 68656164657273 "
                   "a1 61 68 82 01 18c8 6d 76616c75655f69735f6e756c6c f4"));
  EXPECT_EQ(b.size(), 65u);
  const IngressMetadata cases[] = {
      k,
      KafkaIngress{-1, Bytes{}, {}, true},
      AmqpIngress{"ex", "rk", {{"a", {}}}, {{"b", {0}}}, UINT32_MAX},
  };
  for (const IngressMetadata& m : cases) {
    auto bytes = ingress_bytes(m);
    EXPECT_EQ(*read_slice(bytes), m);
    EXPECT_EQ(**read_stream(bytes), m);
  }
  EXPECT_EQ(read_stream(hex("f6"))->has_value(), false);
  EXPECT_EQ(read_stream(hex("f7"))->has_value(), false);
  EXPECT_EQ(test_support::error_of(read_slice(hex("f6"))).message(),
            "invalid type: null, expected internally tagged enum IngressMetadata");
}

TEST(IngressCodec, ReaderForms) {
  auto map = [](auto&&... write) { return cbor_bytes([&](cbor::Encoder& e) { (write(e), ...); }); };
  auto text = [](std::string_view s) { return [s](cbor::Encoder& e) { (void)e.write_text(s); }; };
  auto head = [](std::uint64_t n) { return [n](cbor::Encoder& e) { (void)e.write_map_head(n); }; };
  auto raw = [](std::string_view h) { return [h](cbor::Encoder& e) { (void)e.write_raw(hex(h)); }; };

  // "kind" last; headers only; value_is_null defaults to false.
  auto last = map(head(2), text("headers"), raw("a0"), text("kind"), text("kafka"));
  EXPECT_EQ(*read_slice(last), IngressMetadata(KafkaIngress{}));
  // Position keys; array form with three field elements.
  EXPECT_EQ(*read_slice(map(head(3), text("kind"), text("kafka"), raw("00 20 02 a0"))),
            IngressMetadata(KafkaIngress{-1, {}, {}, false}));
  EXPECT_EQ(*read_slice(hex("84 65 6b61666b61 f6 80 a0")), IngressMetadata(KafkaIngress{{}, Bytes{}, {}, false}));

  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  const Case cases[] = {
      {map(head(1), text("create_time_ms"), raw("01")), "missing field `kind`"},
      {map(head(1), text("kind"), text("kafka")), "missing field `headers`"},
      {map(head(2), text("kind"), text("kafka"), text("kind"), text("kafka")), "duplicate field `kind`"},
      {map(head(1), text("kind"), raw("00")), "invalid type: integer `0`, expected str or bytes"},
      {map(head(1), text("kind"), text("Kafka")), "unknown variant `Kafka`, expected `kafka` or `amqp`"},
      {map(head(3), text("kind"), text("kafka"), text("headers"), raw("a0"), text("extra"), raw("01")),
       "unknown field `extra`, expected one of `create_time_ms`, `key`, `headers`, `value_is_null`"},
      {map(head(2), text("kind"), text("kafka"), raw("04 f5")),
       "invalid value: integer `4`, expected field index 0 <= i < 4"},
      {map(head(2), text("kind"), text("kafka"), text("key"), raw("42 0102")),
       "invalid type: byte array, expected a sequence"},
      {map(head(2), text("kind"), text("kafka"), text("key"), raw("81 190100")),
       "invalid value: integer `256`, expected u8"},
      {hex("83 65 6b61666b61 f6 f6"),
       "invalid length 2, expected struct variant IngressMetadata::Kafka with 4 elements"},
      {hex("86 65 6b61666b61 f6 f6 a0 f4 f4"), "invalid length 5, expected 4 elements in sequence"},
      {hex("80"), "missing field `kind`"},
      {hex("c6 a0"), "invalid type: tag, expected internally tagged enum IngressMetadata"},
      {map(head(2), text("kind"), text("amqp"), text("death_count"), raw("1b 0000000100000000")),
       "invalid value: integer `4294967296`, expected u32"},
      {map(head(1), text("kind"), text("amqp")), "missing field `exchange`"},
  };
  for (const Case& c : cases) {
    auto r = read_slice(c.bytes);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace qv::server::broker
