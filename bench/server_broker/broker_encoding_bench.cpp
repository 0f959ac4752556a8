// The broker's durable encodings: logged commands (a Kafka batch of 1,000
// records of 100 bytes, and a small settlement command) written and read
// back, and a whole broker state written into and loaded from a snapshot
// buffer. Bytes per second count the encoded bytes.

#include <benchmark/benchmark.h>

#include <vector>

#include "server/broker/command.h"
#include "server/broker/snapshot_codec.h"

namespace qv::server::broker {
namespace {

namespace cbor = types::cbor;
using C = BrokerCommand;

const types::ProjectId kProject{
    types::Uuid(std::array<std::uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})};
const types::Uuid kOwner(std::array<std::uint8_t, 16>{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});

BrokerCommand kafka_batch(std::size_t records, std::size_t bytes) {
  C::PublishKafkaBatch c{kProject, "orders", 3, 1700000000000, {}};
  c.records.reserve(records);
  for (std::size_t i = 0; i < records; ++i) {
    KafkaBatchRecord r;
    r.create_time_ms = 1700000000000 + static_cast<std::int64_t>(i);
    r.key = Bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
    r.payload.resize(bytes);
    for (std::size_t b = 0; b < bytes; ++b) r.payload[b] = static_cast<std::uint8_t>(i * 31 + b);
    c.records.push_back(std::move(r));
  }
  return c;
}

BrokerCommand ack() { return C::Ack{kProject, "queue", kOwner, 7, 123456, true}; }

void encode_command(benchmark::State& state, const BrokerCommand& c) {
  std::vector<std::uint8_t> out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    c.serialize(out);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void decode_command(benchmark::State& state, const BrokerCommand& c) {
  std::vector<std::uint8_t> bytes;
  c.serialize(bytes);
  for (auto _ : state) {
    auto back = decode_broker_command(bytes);
    if (!back) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_KafkaBatchCommandEncode(benchmark::State& state) {
  const BrokerCommand c = kafka_batch(1000, 100);
  encode_command(state, c);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 1000));
}
BENCHMARK(BM_KafkaBatchCommandEncode);

void BM_KafkaBatchCommandDecode(benchmark::State& state) {
  const BrokerCommand c = kafka_batch(1000, 100);
  decode_command(state, c);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 1000));
}
BENCHMARK(BM_KafkaBatchCommandDecode);

void BM_AckCommandEncode(benchmark::State& state) { encode_command(state, ack()); }
BENCHMARK(BM_AckCommandEncode);

void BM_AckCommandDecode(benchmark::State& state) { decode_command(state, ack()); }
BENCHMARK(BM_AckCommandDecode);

// A broker of `messages` messages spread over 16 streams (half of them queue
// logs with unacked deliveries), 64 payload segments, a few objects and groups.
BrokerStateMachine synthetic_broker(std::uint64_t messages) {
  BrokerStateMachine s;
  constexpr std::uint64_t kStreams = 16;
  constexpr std::uint64_t kSegments = 64;
  for (std::uint64_t seg = 1; seg <= kSegments; ++seg) {
    BrokerPayloadSegment p;
    p.id = seg;
    p.descriptor.family = storage::SegmentFamily::BrokerPayload;
    p.descriptor.project_id = kProject;
    p.descriptor.file_name = std::string(64, 'c') + ".segment";
    p.descriptor.bytes = 1 << 20;
    p.live_records = static_cast<std::uint32_t>(messages / kSegments);
    p.shared_kafka_ingress = KafkaIngress{};
    p.shared_ingress_bytes = 64;
    (void)s.payload_segments.insert(seg, p);
  }
  std::vector<StreamState> streams(kStreams);
  for (std::uint64_t id = 1; id <= messages; ++id) {
    StoredPayloadRecord r;
    r.id = MessageId{id};
    r.resolved_time_ms = 1700000000000 + static_cast<std::int64_t>(id);
    r.segment = 1 + id % kSegments;
    r.location = {32 + id * 164, 164};
    r.retained_bytes = 164;
    r.payload_bytes = 100;
    for (std::size_t i = 0; i < 32; ++i) r.checksum[i] = static_cast<std::uint8_t>(id * 7 + i);
    if (id % 2 == 0) r.kafka_time_ms = r.resolved_time_ms;
    (void)s.payloads.insert(r);
    StreamState& st = streams[id % kStreams];
    StreamReference ref;
    ref.offset = st.next_offset++;
    ref.message = MessageId{id};
    if (id % kStreams >= kStreams / 2) {
      ref.delivery = id % 3 == 0 ? DeliveryState::unacked(kOwner, 1, ref.offset + 1) : DeliveryState::ready();
      ref.current_exchange = "exchange";
      ref.current_routing_key = "orders.created";
    }
    st.retained_bytes += 228;
    st.records.push_back(std::move(ref));
  }
  s.next_message_id = messages;
  s.next_payload_segment_id = kSegments;
  for (std::uint64_t i = 0; i < kStreams; ++i) s.streams.insert(StreamId{i + 1}, std::move(streams[i]));
  s.next_stream_id = kStreams;
  s.topics.make_mut()[{kProject, "orders"}] = Topic{{StreamId{1}, StreamId{2}}, {86400000, std::nullopt}};
  s.queues.make_mut()[{kProject, "work"}] = Queue{StreamId{9}, QueueKind::Classic, true, {}, {}, {}, {}, false};
  GroupState g;
  g.generation = 3;
  g.leader = "m";
  g.members["m"] = GroupMember{{{"range", {0, 1, 2}}}, 30000, 1700000000000};
  g.protocol = "range";
  g.offsets[{"orders", 0}] = 10;
  s.groups.make_mut().emplace(ObjectKey{kProject, "g"}, storage::CowArc<GroupState>(g));
  s.delivery_leases.make_mut()[{kProject, kOwner}] = 1700000120000;
  return s;
}

void BM_BrokerSnapshotEncode(benchmark::State& state) {
  const BrokerStateMachine s = synthetic_broker(static_cast<std::uint64_t>(state.range(0)));
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    out.clear();
    cbor::Encoder enc(out);
    if (!write_broker_state(enc, s)) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_BrokerSnapshotEncode)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_BrokerSnapshotDecode(benchmark::State& state) {
  const BrokerStateMachine s = synthetic_broker(static_cast<std::uint64_t>(state.range(0)));
  std::vector<std::uint8_t> bytes;
  cbor::Encoder enc(bytes);
  if (!write_broker_state(enc, s)) state.SkipWithError("write failed");
  for (auto _ : state) {
    cbor::Decoder d(bytes);
    auto back = read_broker_state(d);
    if (!back) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_BrokerSnapshotDecode)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::server::broker
