// Broker command application: the Kafka batch road (payload hashing and the
// segment file included, no fsync) and small commands against large states.

#include <benchmark/benchmark.h>

#include <cstring>

#include "server/broker/command.h"
#include "server/broker/reply.h"
#include "server/broker/state.h"
#include "storage/segment_store.h"
#include "storage/temp_dir.h"

namespace qv::server::broker {
namespace {

ProjectId bench_project() {
  std::array<std::uint8_t, 16> b{};
  b[0] = 0x42;
  return ProjectId{Uuid(b)};
}

struct Broker {
  storage::test::TempDir dir;
  storage::SegmentStore store = storage::SegmentStore::open(dir / "segments", 1 << 24).value();
  BrokerStateMachine state;

  void must(BrokerCommand c) {
    auto r = state.apply(std::move(c), store);
    if (!r) throw std::runtime_error(r.error().message());
  }
};

// 1,000 distinct 100-byte values; `salt` keeps every batch's file new.
BrokerCommand::PublishKafkaBatch kafka_batch(std::uint64_t salt, std::size_t records, bool keyed) {
  BrokerCommand::PublishKafkaBatch c;
  c.project = bench_project();
  c.topic = "events";
  c.partition = 0;
  c.resolved_time_ms = 1'700'000'000'000;
  c.records.reserve(records);
  for (std::size_t i = 0; i < records; ++i) {
    KafkaBatchRecord r;
    r.create_time_ms = c.resolved_time_ms;
    r.payload.assign(100, static_cast<std::uint8_t>(i));
    std::memcpy(r.payload.data(), &salt, sizeof salt);
    std::memcpy(r.payload.data() + 8, &i, sizeof i);
    if (keyed) r.key = Bytes{static_cast<std::uint8_t>(i)};
    c.records.push_back(std::move(r));
  }
  return c;
}

// The database applies every command to a copy of its state; so does this.
void BM_KafkaBatchPublish(benchmark::State& st) {
  const bool keyed = st.range(0) != 0;
  Broker b;
  b.must(BrokerCommand::CreateTopic{bench_project(), "events", 1, {}});
  std::uint64_t salt = 0;
  for (auto _ : st) {
    st.PauseTiming();
    BrokerCommand command = kafka_batch(++salt, 1000, keyed);
    BrokerStateMachine copy = b.state;
    st.ResumeTiming();
    auto r = copy.apply(std::move(command), b.store);
    if (!r) st.SkipWithError(r.error().message().c_str());
    b.state = std::move(copy);
  }
  st.SetItemsProcessed(st.iterations() * 1000);
  st.SetBytesProcessed(st.iterations() * 1000 * 100);
}
BENCHMARK(BM_KafkaBatchPublish)->Arg(0)->Arg(1)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A state holding `messages` stored messages in one topic partition, plus
// `queues` queues bound to one exchange.
Broker& large_state(std::int64_t messages, std::int64_t queues) {
  static std::map<std::pair<std::int64_t, std::int64_t>, std::unique_ptr<Broker>> cache;
  auto& slot = cache[{messages, queues}];
  if (slot) return *slot;
  slot = std::make_unique<Broker>();
  Broker& b = *slot;
  const ProjectId p = bench_project();
  b.must(BrokerCommand::CreateTopic{p, "events", 4, {}});
  b.must(BrokerCommand::CreateExchange{p, "x", AmqpExchangeKind::Direct, true, false});
  for (std::int64_t q = 0; q < queues; ++q) {
    BrokerCommand::CreateQueue c;
    c.project = p;
    c.name = "queue-" + std::to_string(q);
    b.must(c);
    b.must(BrokerCommand::BindQueue{p, "x", c.name, c.name});
  }
  for (std::int64_t done = 0; done < messages; done += 10000)
    b.must(kafka_batch(static_cast<std::uint64_t>(done) + 1, 10000, false));
  return b;
}

// One small command against a state of growing size: its cost should not
// follow the number of stored messages.
void BM_SmallCommandOnLargeState(benchmark::State& st) {
  Broker& b = large_state(st.range(0), st.range(1));
  const ProjectId p = bench_project();
  std::uint64_t n = 0;
  for (auto _ : st) {
    BrokerStateMachine copy = b.state;
    // A purge walks only its own queue; a retention change rewrites one topic.
    auto r = copy.apply(BrokerCommand::SetTopicRetention{p, "events", {++n, std::nullopt}}, b.store);
    if (!r) st.SkipWithError(r.error().message().c_str());
    auto q = copy.apply(BrokerCommand::PurgeQueue{p, "queue-0"}, b.store);
    if (!q) st.SkipWithError(q.error().message().c_str());
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_SmallCommandOnLargeState)
    ->Args({10'000, 10})
    ->Args({1'000'000, 10})
    ->Args({10'000, 1'000})
    ->Unit(benchmark::kMicrosecond);

// Binding commands copy the whole bindings array and the exchange map is read
// linearly: their cost follows the number of bindings (the array is plain).
void BM_BindOnManyQueues(benchmark::State& st) {
  Broker& b = large_state(10'000, st.range(0));
  const ProjectId p = bench_project();
  for (auto _ : st) {
    BrokerStateMachine copy = b.state;
    auto r = copy.apply(BrokerCommand::BindQueue{p, "x", "queue-0", "extra"}, b.store);
    if (!r) st.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_BindOnManyQueues)->Arg(10)->Arg(1'000)->Unit(benchmark::kMicrosecond);

// A one-record Kafka publish (a new segment file each time) into a large state.
void BM_SingleRecordPublishOnLargeState(benchmark::State& st) {
  Broker& b = large_state(st.range(0), 10);
  std::uint64_t salt = std::uint64_t{1} << 40;
  for (auto _ : st) {
    BrokerStateMachine copy = b.state;
    auto r = copy.apply(kafka_batch(++salt, 1, false), b.store);
    if (!r) st.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_SingleRecordPublishOnLargeState)
    ->Arg(10'000)
    ->Arg(1'000'000)
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::server::broker

namespace qv::server::broker {
namespace {

// The state's share of a raw Kafka batch: the segment entry, 1,000 message
// entries and their stream references, without the file. Arg 0 keeps every
// batch (the state grows, so fresh memory is faulted in); arg 1 applies each
// batch to the same base state and drops it (memory is reused).
void BM_KafkaBatchStateOnly(benchmark::State& st) {
  const bool keep = st.range(0) == 0;
  Broker b;
  const ProjectId p = bench_project();
  b.must(BrokerCommand::CreateTopic{p, "events", 1, {}});
  const StreamId stream = b.state.partition_stream(p, "events", 0).value();
  storage::SegmentDescriptor d;
  d.family = storage::SegmentFamily::BrokerPayload;
  d.project_id = p;
  d.bytes = 1'000 * 134;
  const IngressMetadata shared = KafkaIngress{};
  std::vector<MessageId> ids(1000);
  for (auto _ : st) {
    BrokerStateMachine copy = b.state;
    const std::uint64_t segment =
        copy.allocate_payload_segment_with_shared_ingress(d, 1000, std::nullopt, shared).value();
    for (std::uint64_t i = 0; i < 1000; ++i) {
      StoredPayloadRecord r;
      r.id = MessageId{copy.next_message_id + 1};
      r.resolved_time_ms = 1;
      r.segment = segment;
      r.location = {i * 134, 134};
      r.retained_bytes = 134;
      r.payload_bytes = 100;
      r.kafka_time_ms = 1;
      copy.next_message_id = r.id.value;
      ids[i] = r.id;
      if (!copy.payloads.insert(std::move(r))) st.SkipWithError("insert failed");
    }
    if (!copy.append_initial_references_batch(stream, ids)) st.SkipWithError("append failed");
    if (keep) b.state = std::move(copy);
  }
  st.SetItemsProcessed(st.iterations() * 1000);
}
BENCHMARK(BM_KafkaBatchStateOnly)->Arg(0)->Arg(1)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::server::broker
