#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "server/broker/snapshot_codec.h"
#include "support/cbor_builder.h"
#include "support/hex.h"
#include "support/result_check.h"

namespace qv::server::broker {
namespace {

using test_support::cbor_bytes;
using test_support::hex;
namespace cbor = types::cbor;

const types::ProjectId kProject{*types::Uuid::parse("00112233-4455-6677-8899-aabbccddeeff")};
const types::Uuid kOwner = *types::Uuid::parse("0f0e0d0c-0b0a-0908-0706-050403020100");

std::vector<std::uint8_t> bytes_of(const BrokerStateMachine& s) {
  return cbor_bytes([&](cbor::Encoder& e) { return write_broker_state(e, s); });
}

cbor::DecodeResult<BrokerStateMachine> load(std::span<const std::uint8_t> b) {
  cbor::Decoder d(b);
  return read_broker_state(d);
}

std::string load_error(std::span<const std::uint8_t> b) {
  auto r = load(b);
  EXPECT_FALSE(r);
  return r ? std::string() : r.error().message();
}

bool contains(std::span<const std::uint8_t> hay, std::string_view needle_hex) {
  const auto n = hex(needle_hex);
  return std::search(hay.begin(), hay.end(), n.begin(), n.end()) != hay.end();
}

StoredPayloadRecord stored(std::uint64_t id, std::optional<std::int64_t> kafka_time = std::nullopt) {
  StoredPayloadRecord r;
  r.id = MessageId{id};
  r.resolved_time_ms = -3;
  r.segment = 1;
  r.location = {32, 64};
  r.retained_bytes = 64;
  r.payload_bytes = 10;
  for (std::size_t i = 0; i < 32; ++i) r.checksum[i] = static_cast<std::uint8_t>(i);
  r.kafka_time_ms = kafka_time;
  return r;
}

StreamReference reference(std::uint64_t offset, DeliveryState delivery = DeliveryState::ready()) {
  return StreamReference{offset, MessageId{7}, delivery, false, 0, std::nullopt, std::nullopt};
}

// A state that uses every field and record form.
BrokerStateMachine populated() {
  BrokerStateMachine s;
  s.next_message_id = 9;
  s.next_stream_id = 3;
  s.next_payload_segment_id = 1;
  EXPECT_TRUE(s.payloads.insert(stored(7, 1700000000000)));
  EXPECT_TRUE(s.payloads.insert(stored(8)));
  BrokerPayloadSegment seg;
  seg.id = 1;
  seg.descriptor.family = storage::SegmentFamily::BrokerPayload;
  seg.descriptor.project_id = kProject;
  seg.descriptor.file_name = std::string(64, 'a') + ".segment";
  seg.descriptor.bytes = 4096;
  seg.live_records = 2;
  seg.shared_amqp_ingress = AmqpIngress{"ex", "rk", {{"p", {1}}}, {}, 0};
  seg.shared_ingress_bytes = 72;
  s.payload_segments.insert(1, seg);
  s.topics.make_mut()[{kProject, "orders"}] = Topic{{StreamId{1}}, {60000, std::nullopt}};
  s.exchanges.make_mut()[{kProject, "ex"}] = Exchange{AmqpExchangeKind::Topic, true};
  s.queues.make_mut()[{kProject, "q"}] =
      Queue{StreamId{2}, QueueKind::Classic, true, "dlx", std::nullopt, {}, kOwner, true};
  s.bindings.make_mut().push_back({{kProject, "ex"}, Binding{"ex", "q", "a.#"}});
  s.bindings.make_mut().push_back({{kProject, "ex"}, Binding{"ex", "q", "a.b"}});
  StreamState partition;
  partition.next_offset = 1;
  partition.retained_bytes = 64;
  partition.records.push_back(reference(0));
  s.streams.insert(StreamId{1}, partition);
  StreamState queue;
  queue.base_offset = 4;
  queue.next_offset = 6;
  queue.records.push_back(reference(4, DeliveryState::unacked(kOwner, 3, 5)));
  auto r5 = reference(5, DeliveryState::dead_lettered());
  r5.current_exchange = "ex";
  r5.current_routing_key = "";
  r5.death_count = 2;
  r5.redelivered = true;
  queue.records.push_back(r5);
  s.streams.insert(StreamId{2}, queue);
  GroupState g;
  g.generation = -1;
  g.leader = "m1";
  g.members["m1"] = GroupMember{{{"range", {1, 2, 255}}}, 30000, -5};
  g.protocol = "range";
  g.assignments["m1"] = {0};
  g.offsets[{"orders", 10}] = 42;
  g.offsets[{"orders", 9}] = 41;
  s.groups.make_mut().emplace(ObjectKey{kProject, "g"}, storage::CowArc<GroupState>(g));
  s.delivery_leases.make_mut()[{kProject, kOwner}] = 120000;
  s.queue_consumers.make_mut()[{kProject, "q"}] = {{kOwner, 2}, {kOwner, 1}};
  return s;
}

TEST(BrokerSnapshot, EmptyStateBytes) {
  EXPECT_EQ(bytes_of(BrokerStateMachine{}),
            hex("ad 6f 6e6578745f6d6573736167655f6964 00 6e 6e6578745f73747265616d5f6964 00 "
                "77 6e6578745f7061796c6f61645f7365676d656e745f6964 00 68 7061796c6f616473 a0 "
                "70 7061796c6f61645f7365676d656e7473 a0 66 746f70696373 a0 69 65786368616e676573 a0 "
                "66 717565756573 a0 68 62696e64696e6773 80 67 73747265616d73 a0 66 67726f757073 a0 "
                "6f 64656c69766572795f6c6561736573 a0 6f 71756575655f636f6e73756d657273 a0"));
}

TEST(BrokerSnapshot, PopulatedStateRoundTrips) {
  const BrokerStateMachine s = populated();
  const auto b = bytes_of(s);
  auto back = load(b);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(bytes_of(*back), b);

  // Message 7's key: tag 2 over 9 bytes; its Kafka time; message 8 without one.
  EXPECT_TRUE(contains(b, "c2 49 07 0000000000000000 a8 62 6964 07"));
  EXPECT_TRUE(contains(b, "6d 6b61666b615f74696d655f6d73 1b 0000018bcfe56800"));
  EXPECT_TRUE(contains(b, "6d 6b61666b615f74696d655f6d73 f6"));
  // The digest as 32 integers: bytes from 24 take two.
  EXPECT_TRUE(contains(b, "68 636865636b73756d 9820 00 01 02"));
  EXPECT_TRUE(contains(b, "16 17 1818 1819"));
  // Bindings in the order they were made.
  EXPECT_TRUE(contains(b, "63 612e23"));
  // Stream 1's key, and an unacked delivery.
  EXPECT_TRUE(contains(b, "c2 49 01 0000000000000000 a4"));
  EXPECT_TRUE(contains(b, "68 64656c6976657279 a1 67 756e61636b6564 a3 65 6f776e6572 50"));
  // A group: A6, generation -1; protocol metadata; offsets by partition number.
  EXPECT_TRUE(contains(b, "a6 6a 67656e65726174696f6e 20"));
  EXPECT_TRUE(contains(b, "65 72616e6765 83 01 02 18ff"));
  EXPECT_TRUE(contains(b, "82 66 6f7264657273 09 18 29 82 66 6f7264657273 0a 18 2a"));
  // Queue without a dead-letter key: null; consumers in order.
  EXPECT_TRUE(contains(b, "77 646561645f6c65747465725f726f7574696e675f6b6579 f6"));
  EXPECT_TRUE(contains(b, "82 82 50 0f0e0d0c0b0a09080706050403020100 01 82 50"));
}

TEST(BrokerSnapshot, MessageTableLayout) {
  // First id 100, slot 1 released: two entries keyed 100 and 102.
  BrokerStateMachine s;
  ASSERT_TRUE(s.payloads.insert(stored(100)));
  ASSERT_TRUE(s.payloads.insert(stored(101)));
  ASSERT_TRUE(s.payloads.insert(stored(102)));
  *s.payloads.pages.get_mut(1) = std::nullopt;
  s.payloads.count = 2;
  auto b = bytes_of(s);
  EXPECT_TRUE(contains(b, "68 7061796c6f616473 a2 c2 49 64 0000000000000000"));
  EXPECT_TRUE(contains(b, "c2 49 66 0000000000000000"));
  auto back = load(b);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->payloads.base, MessageId{100});
  EXPECT_EQ(back->payloads.len(), 3u);
  EXPECT_EQ(back->payloads.count, 2u);
  EXPECT_EQ(back->payloads, s.payloads);

  // Message 256's key.
  BrokerStateMachine t;
  ASSERT_TRUE(t.payloads.insert(stored(256)));
  EXPECT_TRUE(contains(bytes_of(t), "c2 4a 0100 0000000000000000"));

  // A live count that contradicts the entries is refused, not written.
  s.payloads.count = 3;
  std::vector<std::uint8_t> out;
  cbor::Encoder enc(out);
  auto w = write_broker_state(enc, s);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code(), types::ErrorCode::Internal);
}

TEST(BrokerSnapshot, StreamHeadIsCompacted) {
  BrokerStateMachine s;
  StreamState st;
  for (std::uint64_t o = 0; o < 8; ++o) st.records.push_back(reference(o));
  st.records.head = 5;
  st.base_offset = 5;
  st.next_offset = 8;
  s.streams.insert(StreamId{1}, st);
  auto b = bytes_of(s);
  EXPECT_TRUE(contains(b, "67 7265636f726473 83 a7 66 6f6666736574 05"));
  auto back = load(b);
  ASSERT_TRUE(back) << back.error().message();
  const StreamState* got = back->streams.get(StreamId{1});
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->records.head, 0u);
  EXPECT_EQ(got->records.len(), 3u);
  EXPECT_EQ(got->records.get(0)->offset, 5u);
  EXPECT_EQ(*got, st);
}

// A broker map: every required entry empty unless `entries` gives it; the
// entries in `entries` order first, then the defaults not given.
using Writer = std::function<void(cbor::Encoder&)>;
std::vector<std::uint8_t> broker(std::vector<std::pair<std::string, Writer>> entries, bool defaults = true) {
  const std::pair<std::string, Writer> kDefaults[] = {
      {"next_message_id", [](cbor::Encoder& e) { (void)e.write_uint(0); }},
      {"next_stream_id", [](cbor::Encoder& e) { (void)e.write_uint(0); }},
      {"next_payload_segment_id", [](cbor::Encoder& e) { (void)e.write_uint(0); }},
      {"payloads", [](cbor::Encoder& e) { (void)e.write_map_head(0); }},
      {"payload_segments", [](cbor::Encoder& e) { (void)e.write_map_head(0); }},
      {"topics", [](cbor::Encoder& e) { (void)e.write_map_head(0); }},
      {"exchanges", [](cbor::Encoder& e) { (void)e.write_map_head(0); }},
      {"queues", [](cbor::Encoder& e) { (void)e.write_map_head(0); }},
      {"bindings", [](cbor::Encoder& e) { (void)e.write_array_head(0); }},
      {"streams", [](cbor::Encoder& e) { (void)e.write_map_head(0); }},
      {"groups", [](cbor::Encoder& e) { (void)e.write_map_head(0); }},
  };
  if (defaults) {
    for (const auto& d : kDefaults) {
      bool given = false;
      for (const auto& e : entries) given = given || e.first == d.first;
      if (!given) entries.push_back(d);
    }
  }
  return cbor_bytes([&](cbor::Encoder& e) {
    (void)e.write_map_head(entries.size());
    for (const auto& [k, w] : entries) {
      (void)e.write_text(k);
      w(e);
    }
  });
}

Writer raw(std::string_view h) {
  return [v = hex(h)](cbor::Encoder& e) { (void)e.write_raw(v); };
}
cbor::u128 high(std::uint64_t id) { return static_cast<cbor::u128>(id) << 64; }

// One StoredPayloadRecord map as written.
void write_stored(cbor::Encoder& e, std::uint64_t id) {
  (void)e.write_map_head(7);
  (void)e.write_field("id", id);
  (void)e.write_field("resolved_time_ms", 0);
  (void)e.write_field("segment", 1);
  (void)e.write_text("location");
  (void)e.write_map_head(2);
  (void)e.write_field("offset", 0);
  (void)e.write_field("bytes", 0);
  (void)e.write_field("retained_bytes", 0);
  (void)e.write_field("payload_bytes", 0);
  (void)e.write_text("checksum");
  (void)e.write_byte_array(std::vector<std::uint8_t>(32, 0));
}
Writer payloads(std::vector<cbor::u128> keys) {
  return [keys](cbor::Encoder& e) {
    (void)e.write_map_head(keys.size());
    for (cbor::u128 k : keys) {
      (void)e.write_u128(k);
      write_stored(e, static_cast<std::uint64_t>(k >> 64));
    }
  };
}
Writer streams(std::vector<cbor::u128> keys) {
  return [keys](cbor::Encoder& e) {
    (void)e.write_map_head(keys.size());
    for (cbor::u128 k : keys) {
      (void)e.write_u128(k);
      (void)write_stream_state(e, StreamState{});
    }
  };
}

TEST(BrokerSnapshot, LoadingRules) {
  // Leases and consumers may be missing; unknown top-level keys are skipped.
  auto minimal = load(broker({{"zzz", raw("a1 61 61 82 01 02")}}));
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_EQ(*minimal, BrokerStateMachine{});

  // Byte-string keys read like text keys.
  auto b = bytes_of(populated());
  auto bytes_keys = cbor_bytes([&](cbor::Encoder& e) {
    cbor::Item item = *cbor::decode_item(b);
    (void)e.write_map_head(item.map_size());
    for (std::size_t i = 0; i < item.map_size(); ++i) {
      const std::string_view k = item.key(i).str();
      (void)e.write_bytes({reinterpret_cast<const std::uint8_t*>(k.data()), k.size()});
      (void)item.value(i).encode(e);
    }
  });
  EXPECT_EQ(*load(bytes_keys), populated());

  // Ids 5 and 8 give four slots from 5; the plain-id key form is taken too.
  auto sparse = load(broker({{"payloads", payloads({high(5), 8})}}));
  ASSERT_TRUE(sparse) << sparse.error().message();
  EXPECT_EQ(sparse->payloads.base, MessageId{5});
  EXPECT_EQ(sparse->payloads.len(), 4u);
  EXPECT_EQ(sparse->payloads.count, 2u);
  EXPECT_NE(sparse->payloads.get(MessageId{8}), nullptr);
  EXPECT_EQ(sparse->payloads.get(MessageId{6}), nullptr);

  // A wide span keeps a slot per id but stores only the pages with records.
  auto wide = load(broker({{"payloads", payloads({high(1), high(1000000)})}}));
  ASSERT_TRUE(wide) << wide.error().message();
  EXPECT_EQ(wide->payloads.len(), 1000000u);
  EXPECT_NE(wide->payloads.get(MessageId{1000000}), nullptr);
  EXPECT_EQ(wide->payloads.get(MessageId{500000}), nullptr);
  std::uint64_t present = 0;
  wide->payloads.for_each([&](MessageId, const StoredPayloadRecord&) { ++present; });
  EXPECT_EQ(present, 2u);
  EXPECT_EQ(*load(bytes_of(*wide)), *wide);

  // Two topics under one key: the later one wins.
  auto topics = load(broker({{"topics", [](cbor::Encoder& e) {
                                (void)e.write_map_head(2);
                                for (std::uint64_t n : {1, 2}) {
                                  (void)e.write_array_head(2);
                                  (void)e.write_bytes(kProject.uuid.bytes());
                                  (void)e.write_text("t");
                                  (void)e.write_map_head(2);
                                  (void)e.write_text("partitions");
                                  (void)e.write_array_head(n);
                                  for (std::uint64_t i = 0; i < n; ++i) (void)e.write_uint(i + 1);
                                  (void)e.write_text("retention");
                                  (void)e.write_map_head(0);
                                }
                              }}}));
  ASSERT_TRUE(topics) << topics.error().message();
  EXPECT_EQ(topics->topics->at(ObjectKey{kProject, "t"}).partitions.size(), 2u);

  // Optional record fields may be left out.
  auto queue = load(broker({{"queues", [](cbor::Encoder& e) {
                               (void)e.write_map_head(1);
                               (void)e.write_array_head(2);
                               (void)e.write_bytes(kProject.uuid.bytes());
                               (void)e.write_text("q");
                               (void)e.write_map_head(4);
                               (void)e.write_field("stream", 1);
                               (void)e.write_field("kind", "stream");
                               (void)e.write_field("durable", true);
                               (void)e.write_text("retention");
                               (void)e.write_map_head(0);
                             }}}));
  ASSERT_TRUE(queue) << queue.error().message();
  EXPECT_EQ(queue->queues->at(ObjectKey{kProject, "q"}),
            (Queue{StreamId{1}, QueueKind::Stream, true, {}, {}, {}, {}, false}));
}

TEST(BrokerSnapshot, LoadingRefusals) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  const Case cases[] = {
      {"not a map", hex("80"), "invalid type: sequence, expected map"},
      {"missing counter", broker({{"next_message_id", raw("00")}}, false), "missing field `next_stream_id`"},
      {"repeated key", broker({{"topics", raw("a0")}, {"topics", raw("a0")}}), "duplicate field `topics`"},
      {"integer key", hex("a1 01 00"), "invalid type: integer `1`, expected str or bytes"},
      {"message key 0", broker({{"payloads", payloads({0})}}),
       "broker message table key exceeds the canonical ID domain"},
      {"message key both halves", broker({{"payloads", payloads({high(1) | 1})}}),
       "broker message table key exceeds the canonical ID domain"},
      {"message id twice", broker({{"payloads", payloads({5, high(5)})}}),
       "broker message table repeats a logical message ID"},
      {"message id twice out of order", broker({{"payloads", payloads({high(9), high(5), 9})}}),
       "broker message table repeats a logical message ID"},
      {"negative message key", broker({{"payloads", raw("a1 20 a0")}}), "unexpected negative integer"},
      {"span beyond the bound", broker({{"payloads", payloads({high(1), high((1ull << 28) + 1)})}}),
       "broker message table spans 268435457 message IDs, more than the 268435456 a loaded table may hold"},
      {"widest span", broker({{"payloads", payloads({1, UINT64_MAX})}}),
       "broker message table spans 18446744073709551615 message IDs, more than the 268435456 a loaded table may "
       "hold"},
      {"stream key twice", broker({{"streams", streams({high(1), high(1)})}}),
       "persistent map contains a duplicate key"},
      {"stream id in both forms", broker({{"streams", streams({high(1), 1})}}),
       "broker stream table key exceeds the canonical ID domain"},
      {"stream key 0", broker({{"streams", streams({0})}}), "broker stream table key exceeds the canonical ID domain"},
      {"unknown queue key",
       broker({{"queues", raw("a1 82 50 00112233445566778899aabbccddeeff 61 71 a1 63 7a7a7a 00")}}),
       "unknown field `zzz`, expected one of `stream`, `kind`, `durable`, `dead_letter_exchange`, "
       "`dead_letter_routing_key`, `retention`, `exclusive_owner`, `auto_delete`"},
      {"queue without retention",
       broker({{"queues", raw("a1 82 50 00112233445566778899aabbccddeeff 61 71 a3 66 73747265616d 01 64 6b696e64 "
                              "67 636c6173736963 67 64757261626c65 f4")}}),
       "missing field `retention`"},
      {"object key of one element", broker({{"topics", raw("a1 81 50 00112233445566778899aabbccddeeff a0")}}),
       "invalid length 1, expected a tuple of size 2"},
      {"project of 15 bytes", broker({{"topics", raw("a1 82 4f 00112233445566778899aabbccddee 61 74 a0")}}),
       "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"project as text", broker({{"topics", raw("a1 82 61 78 61 74 a0")}}),
       "invalid type: string, expected a 16 byte array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(load_error(c.bytes), c.message);
  }
}

// A payload segment keyed in the plain-id form must be found under its id
// after loading (it once stayed filed under the raw key, unreachable, and
// wrote back as segment 0).
TEST(BrokerSnapshot, PayloadSegmentKeyForms) {
  const auto b = bytes_of(populated());
  const auto name = hex("70 7061796c6f61645f7365676d656e7473");  // "payload_segments"
  const auto high_key = hex("c2 49 01 0000000000000000");
  const auto topics = hex("66 746f70696373");  // "topics"
  auto at = std::search(b.begin(), b.end(), name.begin(), name.end()) + name.size();
  ASSERT_EQ(*at, 0xa1);
  ASSERT_TRUE(std::equal(high_key.begin(), high_key.end(), at + 1));
  const auto value_begin = at + 1 + high_key.size();
  const auto value_end = std::search(value_begin, b.end(), topics.begin(), topics.end());
  auto with_keys = [&](std::uint8_t head, std::vector<std::vector<std::uint8_t>> keys) {
    std::vector<std::uint8_t> out(b.begin(), at);
    out.push_back(head);
    for (const auto& k : keys) {
      out.insert(out.end(), k.begin(), k.end());
      out.insert(out.end(), value_begin, value_end);
    }
    out.insert(out.end(), value_end, b.end());
    return out;
  };

  auto plain = load(with_keys(0xa1, {hex("01")}));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, populated());
  ASSERT_NE(plain->payload_segments.get(1), nullptr);
  EXPECT_EQ(bytes_of(*plain), b);

  EXPECT_EQ(load_error(with_keys(0xa2, {high_key, hex("01")})),
            "broker payload segment key exceeds the canonical ID domain");
  EXPECT_EQ(load_error(with_keys(0xa2, {hex("01"), hex("01")})), "persistent map contains a duplicate key");
  EXPECT_EQ(load_error(with_keys(0xa1, {hex("00")})), "broker payload segment key exceeds the canonical ID domain");
}

cbor::DecodeResult<StreamState> stream_of(std::string_view h) {
  auto b = hex(h);
  cbor::Decoder d(b);
  return read_stream_state(d);
}

// A stream of one record whose "delivery" entry is `delivery` (hex).
std::string one_record(std::string_view delivery) {
  return "a4 6b 626173655f6f6666736574 00 6b 6e6578745f6f6666736574 01 6e 72657461696e65645f6279746573 00 "
         "67 7265636f726473 81 a5 66 6f6666736574 00 67 6d657373616765 07 68 64656c6976657279 " +
         std::string(delivery) + " 6b 726564656c697665726564 f4 6b 64656174685f636f756e74 00";
}

TEST(BrokerSnapshot, StreamRecords) {
  // Ready as text; unacked as a map or an array; absent route fields.
  EXPECT_EQ(stream_of(one_record("65 7265616479"))->records.get(0)->delivery, DeliveryState::ready());
  const auto unacked = DeliveryState::unacked(kOwner, 3, 1);
  EXPECT_EQ(stream_of(one_record("a1 67 756e61636b6564 83 50 0f0e0d0c0b0a09080706050403020100 03 01"))
                ->records.get(0)
                ->delivery,
            unacked);
  EXPECT_EQ(stream_of(one_record("a1 67 756e61636b6564 a4 63 746167 01 68 636f6e73756d6572 03 61 78 f6 "
                                 "65 6f776e6572 50 0f0e0d0c0b0a09080706050403020100"))
                ->records.get(0)
                ->delivery,
            unacked);
  // An empty byte string for the records; an unknown stream key is skipped.
  auto empty = stream_of(
      "a5 61 78 a0 6b 626173655f6f6666736574 00 6b 6e6578745f6f6666736574 00 "
      "6e 72657461696e65645f6279746573 00 67 7265636f726473 40");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->records.len(), 0u);

  struct Case {
    std::string delivery;
    std::string message;
  };
  const Case cases[] = {
      // The name alone of unacked is refused, not read with the next item as content.
      {"67 756e61636b6564", "invalid type: unit variant, expected struct variant DeliveryState::Unacked"},
      {"a1 67 756e61636b6564 82 50 0f0e0d0c0b0a09080706050403020100 03",
       "invalid length 2, expected struct variant DeliveryState::Unacked with 3 elements"},
      {"a1 67 756e61636b6564 84 50 0f0e0d0c0b0a09080706050403020100 03 01 01",
       "invalid length 4, expected struct variant DeliveryState::Unacked with 3 elements"},
      {"a1 67 756e61636b6564 83 4f 0f0e0d0c0b0a090807060504030201 03 01",
       "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"a1 65 7265616479 a0", "invalid type: map, expected unit variant"},
      {"65 7374616c65", "unknown variant `stale`, expected one of `ready`, `unacked`, `acknowledged`, `dead_lettered`"},
      {"a2 65 7265616479 a0 65 7265616479 a0", "invalid type: map, expected enum"},
  };
  for (const Case& c : cases) {
    auto r = stream_of(one_record(c.delivery));
    ASSERT_FALSE(r) << c.delivery;
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(test_support::error_of(stream_of("a1 67 7265636f726473 81 a1 61 78 00")).message(),
            "unknown field `x`, expected one of `offset`, `message`, `delivery`, `redelivered`, `death_count`, "
            "`current_exchange`, `current_routing_key`");
  EXPECT_EQ(
      test_support::error_of(stream_of("a1 67 7265636f726473 81 a1 6b 64656174685f636f756e74 1b 0000000100000000"))
          .message(),
      "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(test_support::error_of(stream_of("a0")).message(), "missing field `base_offset`");
}

cbor::DecodeResult<GroupState> group_of(std::string_view h) {
  auto b = hex(h);
  cbor::Decoder d(b);
  return read_group_state(d);
}

TEST(BrokerSnapshot, Groups) {
  // An indefinite group map behind a tag; offsets keyed (topic, partition).
  auto g = group_of(
      "c6 bf 6a 67656e65726174696f6e 20 66 6c6561646572 61 6d 67 6d656d62657273 a0 "
      "68 70726f746f636f6c 61 70 6b 61737369676e6d656e7473 a1 61 6d 43 0102ff "
      "67 6f666673657473 a1 82 61 74 03 18 2a ff");
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->generation, -1);
  EXPECT_EQ(g->assignments.at("m"), (Bytes{1, 2, 255}));
  EXPECT_EQ(g->offsets.at({"t", 3}), 42u);

  struct Case {
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"a1 63 7a7a7a 00",
       "unknown field `zzz`, expected one of `generation`, `leader`, `members`, `protocol`, `assignments`, `offsets`"},
      {"a1 6a 67656e65726174696f6e 1a 80000000", "invalid value: integer `2147483648`, expected i32"},
      {"a1 6a 67656e65726174696f6e 00", "missing field `leader`"},
      // The offsets key must hold exactly a topic and a partition.
      {"a1 67 6f666673657473 a1 81 61 74 00", "invalid length 1, expected a tuple of size 2"},
      {"a1 67 6f666673657473 a1 83 61 74 03 04 00", "invalid length 3, expected a tuple of size 2"},
      {"a1 67 6f666673657473 a1 9f 61 74 03 04 ff 00", "invalid length 3, expected a tuple of size 2"},
      {"a1 6b 61737369676e6d656e7473 a1 61 6d 81 190100", "invalid value: integer `256`, expected u8"},
      {"a1 67 6d656d62657273 a1 61 6d a1 61 78 00",
       "unknown field `x`, expected one of `protocols`, `session_timeout_ms`, `last_heartbeat_ms`"},
  };
  for (const Case& c : cases) {
    auto r = group_of(c.bytes);
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

cbor::DecodeResult<RetentionPolicy> retention_of(std::string_view h) {
  auto b = hex(h);
  cbor::Decoder d(b);
  return read_snapshot_retention(d);
}

TEST(BrokerSnapshot, Retention) {
  EXPECT_EQ(*retention_of("a0"), RetentionPolicy{});
  EXPECT_EQ(*retention_of("a2 6a 6d61785f6167655f6d73 f6 69 6d61785f6279746573 1a 00100000"),
            (RetentionPolicy{std::nullopt, 1048576}));
  EXPECT_EQ(*retention_of("a1 6a 6d61785f6167655f6d73 00"), (RetentionPolicy{0, std::nullopt}));
  EXPECT_EQ(*retention_of("c6 bf 69 6d61785f6279746573 c6 05 ff"), (RetentionPolicy{std::nullopt, 5}));
  EXPECT_EQ(*retention_of("a1 69 6d61785f6279746573 c2 42 0100"), (RetentionPolicy{std::nullopt, 256}));
  EXPECT_EQ(test_support::error_of(retention_of("a1 69 6d61785f6279746573 c2 49 010000000000000000")).message(),
            "integer too large");
  EXPECT_EQ(test_support::error_of(retention_of("82 f6 f6")).message(), "invalid type: sequence, expected map");
  EXPECT_EQ(test_support::error_of(retention_of("a1 00 01")).message(),
            "invalid type: integer `0`, expected str or bytes");
  EXPECT_EQ(test_support::error_of(retention_of("a1 69 6d61785f6279746573 20")).message(),
            "unexpected negative integer");
  EXPECT_EQ(test_support::error_of(retention_of("a1 67 6d61785f616765 01")).message(),
            "unknown field `max_age`, expected `max_age_ms` or `max_bytes`");
  EXPECT_EQ(test_support::error_of(retention_of("a2 69 6d61785f6279746573 01 69 6d61785f6279746573 01")).message(),
            "duplicate field `max_bytes`");
}

}  // namespace
}  // namespace qv::server::broker
