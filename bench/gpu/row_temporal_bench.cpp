// Temporal typed-row programs over 1M literal rows of dates and local times
// (10% nulls each), on the CPU reference and on the Metal backend (software
// device), both over one 8-thread pool: the first argument is the backend
// (0 the CPU reference, 1 Metal), the second the shape: 0 year, month, day
// and ISO week of every date; 1 hour, minute and nanosecond of every local
// time; 2 date + P1M (months that clamp) and its day; 3 local time + PT90M
// (clocks that wrap); 4 (date + P13M).month ORDER BY it LIMIT 100; 5
// ordinalDay and dayOfQuarter ORDER BY the date LIMIT 10; over local
// date-times: 6 year, week, hour and nanosecond of every row; 7
// (ldt + P1MT90M).day ORDER BY it LIMIT 100.
//
// BM_RowTemporalOrder: sort keys of the kinds with lanes over 1M literal
// rows (10% nulls, instants that tie often so the lanes decide), the same
// two backends; the shape: 0 ORDER BY a local date-time LIMIT 100; 1 the
// same, every row; 2 ORDER BY a time with an offset DESC LIMIT 100; 3 the
// same ascending, every row; 4 ORDER BY a zoned date-time in six fixed
// offsets LIMIT 100; 5 the same, every row; 6 ORDER BY an integer of 13
// values, then a local date-time LIMIT 100; 7 ORDER BY a zoned date-time
// in six named zones DESC LIMIT 10; 8 the same, every row.
//
// BM_RowTemporalFingerprint: the manifest fingerprint alone (no memo) of
// those programs' literal columns, as a request's sealing computes it: 0
// the tied local date-times, 1 the times with an offset, 2 the six fixed
// offsets, 3 the six named zones (each beside the integer column).
//
// BM_RowZonePacketDecode: the host's decoding of the result packet of a
// zoned date-time projection of every one of those 1M rows, alone, in the
// same 8-thread arena: 0 the six fixed offsets, 1 the six named zones.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include "../execution/random_graph.h"
#include "execution/backend/resident_reference.h"
#include "execution/backend/resident_row.h"
#include "execution/cpu/cpu_backend.h"
#include "execution/row_program_builders.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/row_program.h"

namespace {

using namespace qv;
using namespace qv::execution::testing;

constexpr std::uint32_t kRows = 1'000'000;
constexpr std::int64_t kNanosPerDay = 86'400'000'000'000;

struct Fixture {
  types::ProjectId project{types::Uuid(std::array<std::uint8_t, 16>{3})};
  std::unique_ptr<execution::ExecutionBackend> backends[2];
  execution::ResidentRowColumn dates, clocks, datetimes, tied_datetimes, times, fixed_zoned, named_zoned, tiers;
  types::Bookmark bookmark;
  std::uint64_t revision = 0, layout = 0;
  tbb::task_arena arena{8};
  Fixture() {
    auto image = bench::random_graph_image(project, 16, 0, 11, 1,
                                           [](std::mt19937_64&) { return std::vector<graph::PropertyPair>{}; });
    auto cpu = std::make_unique<execution::CpuBackend>(execution::DeviceMemoryGovernor(UINT64_MAX, 0));
    backends[1] = std::move(*gpu::MetalBackend::with_governor(0, execution::DeviceMemoryGovernor(UINT64_MAX, 0)));
    (void)cpu->admit_project(image);
    (void)backends[1]->admit_project(image);
    const auto resident = cpu->resident(project);
    bookmark = resident->bookmark;
    revision = resident->graph_revision;
    layout = resident->layout_version;
    backends[0] = std::move(cpu);
    std::mt19937_64 rng(13);
    std::vector<std::optional<std::int64_t>> ds(kRows), ts(kRows);
    for (std::uint32_t i = 0; i < kRows; ++i) {
      // Days from 1700 to 2250.
      if (rng() % 10 != 0) ds[i] = static_cast<std::int64_t>(rng() % 200'000) - 98'000;
      if (rng() % 10 != 0) ts[i] = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(kNanosPerDay));
    }
    dates = int_column(ds, T::Date);
    clocks = int_column(ts, T::LocalTime);
    datetimes = execution::ResidentRowColumn::empty(T::LocalDateTime);
    for (std::uint32_t i = 0; i < kRows; ++i) {
      const bool present = rng() % 10 != 0;
      datetimes.validity.push_back(present ? 1 : 0);
      datetimes.ints.push_back(present ? static_cast<std::int64_t>(rng() % 17'000'000'000) - 8'500'000'000 : 0);
      datetimes.nanos.push_back(present ? static_cast<std::uint32_t>(rng() % 1'000'000'000) : 0);
    }
    // About ten rows a second, the nanoseconds of four values.
    tied_datetimes = execution::ResidentRowColumn::empty(T::LocalDateTime);
    times = execution::ResidentRowColumn::empty(T::ZonedTime);
    std::vector<std::optional<std::int64_t>> ks(kRows);
    for (std::uint32_t i = 0; i < kRows; ++i) {
      const bool present = rng() % 10 != 0;
      tied_datetimes.validity.push_back(present ? 1 : 0);
      tied_datetimes.ints.push_back(present ? 1'600'000'000 + static_cast<std::int64_t>(rng() % 100'000) : 0);
      tied_datetimes.nanos.push_back(present ? static_cast<std::uint32_t>(rng() % 4) * 250'000'000 : 0);
      // Clocks on the quarter hour at offsets on the half hour: instants
      // shared by several offsets.
      const bool timed = rng() % 10 != 0;
      times.validity.push_back(timed ? 1 : 0);
      times.ints.push_back(timed ? static_cast<std::int64_t>(rng() % 96) * 900'000'000'000 : 0);
      times.offset_seconds.push_back(timed ? static_cast<std::int32_t>(rng() % 9) * 1'800 - 7'200 : 0);
      ks[i] = static_cast<std::int64_t>(rng() % 13);
    }
    tiers = int_column(ks);
    const auto zoned = [&](const std::vector<std::string>& zones) {
      execution::ResidentRowColumn c = execution::ResidentRowColumn::empty(T::ZonedDateTime);
      c.offsets.assign(1, 0);
      for (std::uint32_t i = 0; i < kRows; ++i) {
        const bool present = rng() % 10 != 0;
        c.validity.push_back(present ? 1 : 0);
        c.ints.push_back(present ? 1'600'000'000 + static_cast<std::int64_t>(rng() % 100'000) : 0);
        c.nanos.push_back(present ? static_cast<std::uint32_t>(rng() % 4) * 250'000'000 : 0);
        if (present) {
          const std::string& z = zones[rng() % zones.size()];
          c.bytes.insert(c.bytes.end(), z.begin(), z.end());
        }
        c.offsets.push_back(static_cast<std::uint32_t>(c.bytes.size()));
      }
      return c;
    };
    fixed_zoned = zoned({"+01:00", "+00:00", "-05:30", "+14:00", "-00:00:30", "+02:00"});
    named_zoned =
        zoned({"Europe/Paris", "Europe/Berlin", "America/New_York", "Asia/Kolkata", "UTC", "Australia/Lord_Howe"});
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

execution::ResidentRowInstruction part(std::uint16_t source, std::uint8_t id) {
  auto i = op(Code::TemporalAccessor, T::Integer, source);
  i.operation.accessor = id;
  return i;
}

execution::ResidentRowInstruction plus(std::uint16_t source, T type, std::int64_t months, std::int64_t seconds) {
  auto i = op(Code::TemporalAddDuration, type, source);
  i.operation.months = months;
  i.operation.seconds = seconds;
  return i;
}

void BM_RowTemporal(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<execution::ResidentRowInstruction> p = {literal(f.dates), literal(f.clocks)};
  if (state.range(1) >= 6) p = {literal(f.datetimes), literal(f.clocks)};
  std::vector<execution::ResidentRowSortKey> keys;
  std::vector<std::uint16_t> projected;
  std::uint64_t limit = execution::kResidentNoLimit;
  switch (state.range(1)) {
    case 0:
      p.insert(p.end(), {part(0, 1), part(0, 3), part(0, 6), part(0, 4)});
      projected = {2, 3, 4, 5};
      break;
    case 1:
      p.insert(p.end(), {part(1, 10), part(1, 11), part(1, 15)});
      projected = {2, 3, 4};
      break;
    case 2:
      p.insert(p.end(), {plus(0, T::Date, 1, 0), part(2, 6)});
      projected = {2, 3};
      break;
    case 3:
      p.insert(p.end(), {plus(1, T::LocalTime, 0, 5'400)});
      projected = {2};
      break;
    case 4:
      p.insert(p.end(), {plus(0, T::Date, 13, 0), part(2, 3)});
      projected = {3, 0};
      keys = {{3, false, false}, {0, true, false}};
      limit = 100;
      break;
    case 6:
      p.insert(p.end(), {part(0, 1), part(0, 4), part(0, 10), part(0, 15)});
      projected = {2, 3, 4, 5};
      break;
    case 7:
      p.insert(p.end(), {plus(0, T::LocalDateTime, 1, 5'400), part(2, 6)});
      projected = {3};
      keys = {{3, true, false}};
      limit = 100;
      break;
    default:
      p.insert(p.end(), {part(0, 7), part(0, 9)});
      projected = {2, 3};
      keys = {{0, false, false}};
      limit = 10;
      break;
  }
  auto request = row_request(std::move(p), projected, keys, 0, limit, kRows, kRows);
  request.project = f.project;
  request.pipeline.project = f.project;
  request.expected_bookmark = f.bookmark;
  request.expected_graph_revision = f.revision;
  request.expected_layout_version = f.layout;
  const types::CancellationToken cancel;
  const execution::ExecutionBackend& backend = *f.backends[state.range(0)];
  for (auto _ : state) {
    bool ok = true;
    f.arena.execute([&] {
      auto out = backend.execute_row_program(request, cancel);
      ok = out.has_value();
      benchmark::DoNotOptimize(out);
    });
    if (!ok) {
      state.SkipWithError("the program failed");
      return;
    }
  }
}
BENCHMARK(BM_RowTemporal)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4, 5, 6, 7}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RowTemporalOrder(benchmark::State& state) {
  Fixture& f = fixture();
  const std::int64_t shape = state.range(1);
  const execution::ResidentRowColumn& column = shape <= 1 || shape == 6 ? f.tied_datetimes
                                               : shape <= 3             ? f.times
                                               : shape <= 5             ? f.fixed_zoned
                                                                        : f.named_zoned;
  std::vector<execution::ResidentRowInstruction> p = {literal(column), literal(f.tiers)};
  std::vector<execution::ResidentRowSortKey> keys = {{0, false, false}};
  std::uint64_t limit = shape % 2 == 0 ? 100 : execution::kResidentNoLimit;
  if (shape == 2) keys = {{0, true, true}};
  if (shape == 6) keys = {{1, false, false}, {0, false, false}};
  if (shape >= 7) keys = {{0, true, true}};
  if (shape == 7) limit = 10;
  if (shape == 8) limit = execution::kResidentNoLimit;
  auto request = row_request(std::move(p), {0, 1}, keys, 0, limit, kRows, kRows);
  request.project = f.project;
  request.pipeline.project = f.project;
  request.expected_bookmark = f.bookmark;
  request.expected_graph_revision = f.revision;
  request.expected_layout_version = f.layout;
  const types::CancellationToken cancel;
  const execution::ExecutionBackend& backend = *f.backends[state.range(0)];
  // Page faults a run: whether the packet and the scratch come from kept
  // pages or fault in afresh each time.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    bool ok = true;
    f.arena.execute([&] {
      auto out = backend.execute_row_program(request, cancel);
      ok = out.has_value();
      if (!ok) state.SkipWithError(out.error().message().c_str());
      benchmark::DoNotOptimize(out);
    });
    if (!ok) return;
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  const auto runs = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["faults"] = static_cast<double>(after.ru_minflt - before.ru_minflt) / runs;
}
BENCHMARK(BM_RowTemporalOrder)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RowTemporalFingerprint(benchmark::State& state) {
  Fixture& f = fixture();
  const execution::ResidentRowColumn* columns[] = {&f.tied_datetimes, &f.times, &f.fixed_zoned, &f.named_zoned};
  auto request = row_request({literal(*columns[state.range(0)]), literal(f.tiers)}, {0, 1}, {{0, false, false}}, 0, 100,
                             kRows, kRows);
  for (auto _ : state) {
    auto got = execution::resident_row_manifest_fingerprint(
        request.program, request.sort_keys, request.offset, request.limit, request.max_output_rows, request.projections,
        request.manifest.instruction_obligations, request.manifest.sort_obligation);
    if (!got || *got != request.manifest.fingerprint) {
      state.SkipWithError("the fingerprint changed");
      return;
    }
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_RowTemporalFingerprint)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The packet of the device's answer as the finalize lays it out: header,
// sources, the section's values, nanoseconds, name lengths, validity and
// the names a slot of the zone capacity each, then the receipts.
std::vector<std::int64_t> zoned_packet(const execution::ResidentRowProgramResultParts& parts, std::uint64_t capacity) {
  std::vector<std::int64_t> w(20, 0);
  w[0] = static_cast<std::int64_t>(gpu::kRowPacketMagic);
  w[14] = static_cast<std::int64_t>(parts.input_rows);
  const std::uint64_t m = parts.source_positions.size();
  w[15] = w[16] = static_cast<std::int64_t>(m);
  w[17] = 1;
  w[18] = static_cast<std::int64_t>(parts.receipts.size());
  w[19] = static_cast<std::int64_t>(parts.scratch_bytes);
  for (auto p : parts.source_positions) w.push_back(static_cast<std::int64_t>(p));
  const auto& c = parts.projections[0].column;
  w.push_back(parts.projections[0].reg);
  w.push_back(static_cast<std::int64_t>(c.type));
  w.insert(w.end(), c.ints.begin(), c.ints.end());
  for (std::uint64_t k = 0; k < m; ++k) w.push_back(c.nanos[k]);
  std::vector<std::uint8_t> names((m * capacity + 7) / 8 * 8, 0);
  for (std::uint64_t k = 0; k < m; ++k) {
    w.push_back(c.offsets[k + 1] - c.offsets[k]);
    std::copy(c.bytes.begin() + c.offsets[k], c.bytes.begin() + c.offsets[k + 1],
              names.begin() + static_cast<std::ptrdiff_t>(k * capacity));
  }
  for (std::uint64_t k = 0; k < m; ++k) w.push_back(c.validity[k]);
  const std::size_t at = w.size();
  w.resize(at + names.size() / 8);
  std::memcpy(w.data() + at, names.data(), names.size());
  for (const auto& q : parts.receipts) {
    const bool sort = q.obligation.kind == execution::ResidentObligationKind::Sort;
    for (std::int64_t v : {static_cast<std::int64_t>(q.execution.high), static_cast<std::int64_t>(q.execution.low),
                           static_cast<std::int64_t>(q.obligation.id), std::int64_t{sort ? 9 : 3}, std::int64_t{1},
                           std::int64_t{q.obligation.scope.index}, static_cast<std::int64_t>(q.input_cardinality),
                           static_cast<std::int64_t>(q.output_cardinality), std::int64_t{2}})
      w.push_back(v);
  }
  return w;
}

void BM_RowZonePacketDecode(benchmark::State& state) {
  Fixture& f = fixture();
  const execution::ResidentRowColumn& column = state.range(0) == 0 ? f.fixed_zoned : f.named_zoned;
  auto request = row_request({literal(column)}, {0}, {}, 0, execution::kResidentNoLimit, kRows, kRows);
  request.project = f.project;
  request.pipeline.project = f.project;
  request.expected_bookmark = f.bookmark;
  request.expected_graph_revision = f.revision;
  request.expected_layout_version = f.layout;
  const types::CancellationToken cancel;
  std::vector<std::int64_t> packet;
  std::string failure;
  f.arena.execute([&] {
    auto parts = f.backends[1]->execute_row_program(request, cancel);
    const auto capacity = request.program.timezone_register_capacity(0);
    if (!parts || !capacity || !*capacity) {
      failure = parts ? "no zone capacity" : parts.error().message();
      return;
    }
    packet = zoned_packet(*parts, **capacity);
  });
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  for (auto _ : state) {
    bool ok = true;
    f.arena.execute([&] {
      auto out = gpu::decode_row_packet(packet, request);
      ok = out.has_value();
      if (!ok) state.SkipWithError(out.error().message().c_str());
      benchmark::DoNotOptimize(out);
    });
    if (!ok) return;
  }
}
BENCHMARK(BM_RowZonePacketDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
