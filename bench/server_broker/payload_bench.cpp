// Broker payload throughput: a Kafka batch published into the state and a
// payload segment (hashing included, no fsync), and a batch fetched back
// through load_payloads.

#include <benchmark/benchmark.h>

#include <cstring>

#include "server/broker/command.h"
#include "server/broker/payload_segments.h"
#include "server/broker/reply.h"
#include "server/broker/state.h"
#include "storage/temp_dir.h"

namespace {

using namespace qv::server::broker;

constexpr std::size_t kRecords = 1000;
constexpr std::size_t kPayloadBytes = 100;

ProjectId project() {
  std::array<std::uint8_t, 16> b{};
  b[0] = 7;
  return ProjectId{qv::types::Uuid(b)};
}

// Distinct 100-byte values: every batch writes a file of its own.
void stamp(KafkaBatchRecord& r, std::uint64_t batch, std::uint64_t i) {
  std::memcpy(r.payload.data(), &batch, 8);
  std::memcpy(r.payload.data() + 8, &i, 8);
}

BrokerStateMachine with_topic(const qv::storage::SegmentStore& store) {
  BrokerStateMachine state;
  BrokerCommand::CreateTopic create;
  create.project = project();
  create.name = "t";
  create.partitions = 1;
  if (!state.apply(BrokerCommand(create), store)) std::abort();
  return state;
}

void BM_PayloadKafkaBatchPublish(benchmark::State& bench) {
  qv::storage::test::TempDir dir;
  auto store = qv::storage::SegmentStore::open(dir / "segments", 1 << 24).value();
  BrokerStateMachine state = with_topic(store);
  BrokerCommand::PublishKafkaBatch command;
  command.project = project();
  command.topic = "t";
  command.records.resize(kRecords);
  for (auto& r : command.records) {
    r.create_time_ms = 1;
    r.payload.assign(kPayloadBytes, 0x5a);
  }
  std::uint64_t batch = 0;
  for (auto _ : bench) {
    // The command is decoded before it is applied: building it is not measured.
    bench.PauseTiming();
    ++batch;
    for (std::size_t i = 0; i < kRecords; ++i) stamp(command.records[i], batch, i);
    command.resolved_time_ms = static_cast<std::int64_t>(batch);
    BrokerCommand next(command);
    bench.ResumeTiming();
    auto reply = state.apply(std::move(next), store);
    if (!reply) bench.SkipWithError(reply.error().message().c_str());
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * kRecords));
}
// Each batch leaves a file behind; a bounded run keeps the scratch directory small.
BENCHMARK(BM_PayloadKafkaBatchPublish)->Iterations(400)->Unit(benchmark::kMicrosecond);

// The segment file alone: framing, payload and content hashing, installation.
void BM_RawKafkaSegmentWrite(benchmark::State& bench) {
  qv::storage::test::TempDir dir;
  auto store = qv::storage::SegmentStore::open(dir / "segments", 1 << 24).value();
  std::vector<KafkaBatchRecord> records(kRecords);
  for (auto& r : records) {
    r.create_time_ms = 1;
    r.payload.assign(kPayloadBytes, 0x5a);
  }
  std::uint64_t batch = 0;
  for (auto _ : bench) {
    ++batch;
    for (std::size_t i = 0; i < kRecords; ++i) stamp(records[i], batch, i);
    auto written = write_raw_kafka_payload_segment_batch(project(), records, store);
    if (!written) bench.SkipWithError(written.error().message().c_str());
    benchmark::DoNotOptimize(written);
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * kRecords));
}
BENCHMARK(BM_RawKafkaSegmentWrite)->Iterations(400)->Unit(benchmark::kMicrosecond);

void BM_LoadPayloads(benchmark::State& bench) {
  qv::storage::test::TempDir dir;
  auto store = qv::storage::SegmentStore::open(dir / "segments", 1 << 24).value();
  BrokerStateMachine state = with_topic(store);
  BrokerCommand::PublishKafkaBatch command;
  command.project = project();
  command.topic = "t";
  command.resolved_time_ms = 1;
  command.records.resize(kRecords);
  for (std::size_t i = 0; i < kRecords; ++i) {
    command.records[i].create_time_ms = 1;
    command.records[i].payload.assign(kPayloadBytes, 0x5a);
    stamp(command.records[i], 0, i);
  }
  if (!state.apply(BrokerCommand(command), store)) std::abort();
  std::vector<StoredPayloadRecord> wanted;
  state.payloads.for_each([&](MessageId, const StoredPayloadRecord& r) { wanted.push_back(r); });
  for (auto _ : bench) {
    auto loaded = load_payloads(state.payload_segments, store, wanted);
    if (!loaded || loaded->size() != kRecords) bench.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * kRecords));
}
BENCHMARK(BM_LoadPayloads)->Unit(benchmark::kMicrosecond);

}  // namespace
