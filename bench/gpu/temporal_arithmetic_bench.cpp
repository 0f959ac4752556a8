// Temporal arithmetic over 1M range rows on the device beside the CPU
// reference, the program's run whole: constants built, every register read
// back and checked, columns decoded. Shapes: a date plus a month times the
// row (month ends clamped), a local datetime minus days and seconds times
// the row, a duration plus a scaled duration, a local time around midnight,
// a chain of three operations, and a duration divided by the row and scaled
// by a float (software binary64 on the device). The scan shapes read the
// properties of 1M nodes of an image (the device's selection mask, then one
// gather a property): a date plus a duration property, a duration property
// times an integer property less a constant, a local datetime less twice a
// duration, a time of half the nodes (two labels) moved, and a product of
// two scans of 1,000 nodes each. The text shapes convert text properties
// (each distinct text read once by the device's text kernel): nearly 200,000
// distinct date texts to dates, 1M distinct local datetime texts to local
// datetimes less a duration property, 480 distinct clock texts with offsets
// of half the nodes to times, and date texts of a product of two scans of
// 1,000 nodes each plus a duration property; and datetime texts to
// datetimes, at fixed offsets and in named zones (four zones of one offset
// since 1970, so every text converts); duration texts to durations, a
// date text moved by a duration text of the same node, and datetime texts
// at offsets other than zero moved by a duration property; datetimes in
// named zones moved by a duration property's months and days, durations
// between a date text and a date property and between datetimes in named
// zones and at fixed offsets, local datetimes truncated to their month and
// named datetimes to their day, ISO weeks and hours of named datetimes; and
// over range rows a duration map of the row's values added to a date. Run under `taskset -c 2-9` for the
// figures on 8 cores (docs/perf/gpu.md).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <random>
#include <vector>

#include "execution/backend/resident_image.h"
#include "execution/backend/resident_temporal_arithmetic_functions.h"
#include "execution/cpu/cpu_backend.h"
#include "execution/cpu/cpu_temporal_arithmetic.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/temporal_arithmetic.h"
#include "gpu/mtl/device.h"

namespace bench_temporal_arithmetic {

using namespace qv;
using Family = execution::ResidentTemporalValueFunction;
using VT = execution::ResidentTemporalArithmeticValueType;
using Op = execution::ResidentTemporalArithmeticOperation;
namespace source = execution::temporal_arithmetic_source;
namespace operand = execution::temporal_arithmetic_operand;
namespace fn = execution::temporal_arithmetic_function;

constexpr std::int64_t kRows = 1'000'000;

source::Literal map_of(Family f, const std::vector<std::pair<const char*, std::int64_t>>& fields) {
  std::vector<std::uint8_t> b = {1, static_cast<std::uint8_t>(fields.size())};
  for (const auto& [key, value] : fields) {
    b.push_back(execution::resident_temporal_map_key_code(key));
    b.push_back(1);
    const auto* c = reinterpret_cast<const std::uint8_t*>(&value);
    b.insert(b.end(), c, c + 8);
  }
  return source::Literal{{f, execution::temporal_input::Map{std::move(b)}}};
}

execution::ResidentTemporalArithmeticInstruction ins(Op op, std::uint16_t l, std::uint16_t r, VT t) {
  return {op, operand::Register{l}, operand::Register{r}, t};
}

// Registers 0 and 1 the value and the duration, 2 the row's integer.
execution::ResidentTemporalArithmeticRequest shape(std::int64_t which) {
  source::Literal value = map_of(Family::Date, {{"year", 1900}, {"month", 1}, {"day", 31}});
  source::Literal duration = map_of(Family::Duration, {{"months", 1}});
  VT type = VT::Date;
  std::vector<execution::ResidentTemporalArithmeticInstruction> program;
  switch (which) {
    case 1:
      value = map_of(Family::LocalDateTime, {{"year", 2024}, {"month", 2}, {"day", 29}, {"hour", 12}});
      duration = map_of(Family::Duration, {{"days", 1}, {"seconds", 7}, {"nanoseconds", 333}});
      type = VT::LocalDateTime;
      break;
    case 2:
      value = map_of(Family::Duration, {{"months", 2}, {"nanoseconds", 999'999'999}});
      duration = map_of(Family::Duration, {{"days", 1}, {"nanoseconds", 600'000'001}});
      type = VT::Duration;
      break;
    case 3:
      value = map_of(Family::LocalTime, {{"hour", 23}, {"nanosecond", 5}});
      duration = map_of(Family::Duration, {{"seconds", 61}, {"nanoseconds", 7}});
      type = VT::LocalTime;
      break;
    default: break;
  }
  program = {ins(Op::Multiply, 1, 2, VT::Duration), ins(which == 1 ? Op::Subtract : Op::Add, 0, 3, type)};
  if (which == 4) program.push_back(ins(Op::Add, 4, 1, VT::Date));
  if (which == 6) {
    // A duration map whose values are the row: its entries packed, then built.
    const auto entry = [](std::uint16_t from, const char* key) {
      return execution::ResidentTemporalArithmeticInstruction{
          fn::Entry, operand::Register{from}, operand::Integer{execution::resident_temporal_map_key_code(key)},
          fn::EntryValue};
    };
    value = map_of(Family::Date, {{"year", 2024}, {"month", 2}, {"day", 29}});
    type = VT::Date;
    program = {entry(2, "days"),
               entry(2, "hours"),
               {fn::Construct, operand::Register{3}, operand::Integer{5 * 32 + 2}, VT::Duration},
               ins(Op::Add, 0, 5, VT::Date)};
  }
  if (which == 5) {
    // A duration divided by the row, then scaled by a float.
    value = map_of(Family::Duration, {{"years", 1}, {"seconds", 7}, {"nanoseconds", 5}});
    type = VT::Duration;
    program = {ins(Op::Divide, 0, 2, VT::Duration),
               {Op::Multiply, operand::Register{3}, operand::FloatBits{0x3FF8000000000000}, VT::Duration}};
  }
  const auto last = static_cast<std::uint16_t>(program.size() + 2);
  const execution::ResidentTemporalArithmeticCapacities capacities{0, static_cast<std::uint32_t>(kRows),
                                                                   static_cast<std::uint16_t>(last + 1), 1};
  auto request = execution::ResidentTemporalArithmeticRequest::build(
      {}, {1, 2}, types::LayerMask{7}, {}, {value, duration, source::RowItem{VT::Integer}}, std::move(program),
      {{last, type}}, capacities, 1,
      execution::temporal_arithmetic_rows::Range{{1, kRows, 1, {true, true, true}, static_cast<std::uint64_t>(kRows)}});
  return std::move(*request);
}

void BM_TemporalArithmeticDevice(benchmark::State& state) {
  const auto request = shape(state.range(0));
  auto device = gpu::tensor::MetalDevice::over(gpu::mtl::Device::create_system_default_device());
  for (auto _ : state) {
    auto result = gpu::device_temporal_arithmetic(device, request, {});
    if (!result) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_TemporalArithmeticCpuReference(benchmark::State& state) {
  const auto request = shape(state.range(0));
  const execution::ResidentReference image;
  for (auto _ : state) {
    auto result = execution::execute_cpu_temporal_arithmetic(image, request, {});
    if (!result) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// "YYYY-MM-DD" of a day since 1970-01-01 (years 1 to 9999).
std::string date_text(std::int64_t days) {
  const std::int64_t z = days + 719'468, era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097, yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9, y = yoe + era * 400 + (m <= 2);
  char b[16];
  std::snprintf(b, sizeof b, "%04lld-%02lld-%02lld", static_cast<long long>(y), static_cast<long long>(m),
                static_cast<long long>(d));
  return b;
}

// 1M nodes: label 1 on every node, label 2 on every other one, label 3 on
// the first 1,000; property 20 a duration, 21 a date, 22 a local datetime,
// 23 an integer, 24 a time, 25 a date text, 26 a local datetime text, 27 a
// clock text with an offset, 28 a datetime text at a fixed offset, 29 one in
// a named zone, 30 a duration text, 31 a datetime text at an offset other
// than zero, each missing on one node in eight.
struct ScanFixture {
  gpu::tensor::MetalDevice device = gpu::tensor::MetalDevice::over(gpu::mtl::Device::create_system_default_device());
  std::unique_ptr<gpu::GpuResident> image;
  execution::CpuBackend cpu{execution::DeviceMemoryGovernor(UINT64_MAX, 0)};
  std::shared_ptr<const execution::ResidentReference> reference;
  ScanFixture() {
    auto g = types::Rc<graph::GraphSnapshot>::make();
    std::mt19937_64 rng(7), texts(11), instants(13), spans(17), fixed(19);
    static constexpr const char* kZones[] = {"Asia/Tokyo", "Asia/Kolkata", "UTC", "Africa/Nairobi"};
    for (std::int64_t i = 0; i < kRows; ++i) {
      g->node_ids.push_back(graph::NodeId{static_cast<std::uint64_t>(i) + 1});
      g->node_layers.push_back(types::Layer::OBSERVED);
      g->node_revisions.push_back(1);
      g->node_live.push_back(1);
      std::vector<types::LabelId> labels{types::LabelId{1}};
      if (i % 2 == 0) labels.push_back(types::LabelId{2});
      if (i < 1000) labels.push_back(types::LabelId{3});
      (void)g->node_labels.push(labels);
      std::vector<graph::PropertyPair> props;
      const auto put = [&](std::uint64_t p, types::ScalarValue v) {
        if (rng() % 8 != 0) props.push_back({types::PropertyId{p}, std::move(v)});
      };
      const auto some = [&](std::int64_t span) { return static_cast<std::int64_t>(rng() % span) - span / 2; };
      put(20, types::ScalarValue::duration(
                  {some(40), some(400), some(400'000), static_cast<std::int32_t>(rng() % 1'000'000'000)}));
      put(21, types::ScalarValue::date(some(200'000)));
      put(22, types::ScalarValue::local_date_time(
                  {some(4'000'000'000), static_cast<std::uint32_t>(rng() % 1'000'000'000)}));
      put(23, types::ScalarValue::integer(some(2000)));
      put(24, types::ScalarValue::zoned_time(
                  {static_cast<std::int64_t>(rng() % 86'400'000'000'000), static_cast<std::int32_t>(some(60'000))}));
      // Texts from their own stream: the other properties stay as they were.
      const auto text = [&](std::uint64_t p, std::string v) {
        if (texts() % 8 != 0) props.push_back({types::PropertyId{p}, types::ScalarValue::string(v)});
      };
      const auto day = static_cast<std::int64_t>(texts() % 200'000) - 100'000;
      text(25, date_text(day));
      char clock[40];
      std::snprintf(clock, sizeof clock, "T%02d:%02d:%02d.%06d", static_cast<int>(texts() % 24),
                    static_cast<int>(texts() % 60), static_cast<int>(texts() % 60),
                    static_cast<int>(texts() % 1'000'000));
      text(26, date_text(day) + clock);
      std::snprintf(clock, sizeof clock, "%02d:%02d+%02d:00", static_cast<int>(texts() % 24),
                    static_cast<int>(texts() % 2) * 30, static_cast<int>(texts() % 10));
      text(27, clock);
      // Datetimes from a stream of their own, days 1970 to 2099.
      const auto when = [&] {
        std::snprintf(clock, sizeof clock, "T%02d:%02d:%02d.%03d", static_cast<int>(instants() % 24),
                      static_cast<int>(instants() % 60), static_cast<int>(instants() % 60),
                      static_cast<int>(instants() % 1000));
        return date_text(static_cast<std::int64_t>(instants() % 47'000)) + clock;
      };
      if (instants() % 8 != 0) {
        std::snprintf(clock, sizeof clock, "%+03d:%02d", static_cast<int>(instants() % 27) - 12,
                      static_cast<int>(instants() % 4) * 15);
        const std::string offset = clock;
        props.push_back({types::PropertyId{28}, types::ScalarValue::string(when() + offset)});
      }
      if (instants() % 8 != 0)
        props.push_back(
            {types::PropertyId{29}, types::ScalarValue::string(when() + "[" + kZones[instants() % 4] + "]")});
      // Durations from a stream of their own: a day part, a time part with a
      // fraction, either sign.
      if (spans() % 8 != 0) {
        std::snprintf(clock, sizeof clock, "%sP%dDT%dH%d.%03dS", spans() % 2 ? "-" : "",
                      static_cast<int>(spans() % 400), static_cast<int>(spans() % 24), static_cast<int>(spans() % 3600),
                      static_cast<int>(spans() % 1000));
        props.push_back({types::PropertyId{30}, types::ScalarValue::string(clock)});
      }
      if (fixed() % 8 != 0) {
        const int hours = static_cast<int>(fixed() % 14) + 1;
        std::snprintf(clock, sizeof clock, "T%02d:%02d:%02d%c%02d:30", static_cast<int>(fixed() % 24),
                      static_cast<int>(fixed() % 60), static_cast<int>(fixed() % 60), fixed() % 2 ? '+' : '-', hours);
        props.push_back({types::PropertyId{31},
                         types::ScalarValue::string(date_text(static_cast<std::int64_t>(fixed() % 47'000)) + clock)});
      }
      (void)g->node_properties.push_row(props);
    }
    g->outgoing = *graph::Csr::build_from(static_cast<std::uint64_t>(kRows), {}, false);
    g->incoming = *graph::Csr::build_from(static_cast<std::uint64_t>(kRows), {}, true);
    g->revision = 1;
    auto img = execution::ResidentProjectImage::graph_only(g);
    auto uploaded = gpu::GpuResident::upload(img, gpu::tensor::Device::metal(device));
    if (!uploaded) {
      fprintf(stderr, "temporal arithmetic scan image: %s\n", uploaded.error().message().c_str());
      std::abort();
    }
    image = std::make_unique<gpu::GpuResident>(std::move(*uploaded));
    (void)cpu.admit_project(execution::ResidentProjectImage::graph_only(g));
    reference = cpu.reference_image(types::ProjectId{});
  }
};

ScanFixture& scan_fixture() {
  static ScanFixture f;
  return f;
}

source::TemporalProperty typed(std::uint16_t scan, std::uint64_t p, VT type) {
  return {scan, types::PropertyId{p}, type};
}
source::DurationProperty lasting(std::uint16_t scan) { return {scan, types::PropertyId{20}}; }

execution::ResidentTemporalArithmeticRequest scan_shape(std::int64_t which) {
  std::vector<std::vector<std::uint64_t>> scans{{1}};
  std::vector<execution::ResidentTemporalArithmeticSource> sources;
  std::vector<execution::ResidentTemporalArithmeticInstruction> program;
  VT type = VT::Date;
  switch (which) {
    case 0:
      sources = {typed(0, 21, VT::Date), lasting(0)};
      program = {ins(Op::Add, 0, 1, VT::Date)};
      break;
    case 1:
      sources = {lasting(0), typed(0, 23, VT::Integer), map_of(Family::Duration, {{"hours", 5}})};
      program = {ins(Op::Multiply, 0, 1, VT::Duration), ins(Op::Subtract, 3, 2, VT::Duration)};
      type = VT::Duration;
      break;
    case 2:
      sources = {typed(0, 22, VT::LocalDateTime), lasting(0)};
      program = {{Op::Multiply, operand::Register{1}, operand::Integer{2}, VT::Duration},
                 ins(Op::Subtract, 0, 2, VT::LocalDateTime)};
      type = VT::LocalDateTime;
      break;
    case 3:
      scans = {{1, 2}};
      sources = {typed(0, 24, VT::Time), lasting(0)};
      program = {ins(Op::Add, 0, 1, VT::Time)};
      type = VT::Time;
      break;
    case 4:
      scans = {{3}, {3}};
      sources = {typed(0, 21, VT::Date), lasting(1)};
      program = {ins(Op::Add, 0, 1, VT::Date)};
      break;
    case 5:
      sources = {typed(0, 25, fn::Text)};
      program = {{fn::Convert, operand::Register{0}, operand::Integer{0}, VT::Date}};
      break;
    case 6:
      sources = {typed(0, 26, fn::Text), lasting(0)};
      program = {{fn::Convert, operand::Register{0}, operand::Integer{3}, VT::LocalDateTime},
                 ins(Op::Subtract, 2, 1, VT::LocalDateTime)};
      type = VT::LocalDateTime;
      break;
    case 7:
      scans = {{1, 2}};
      sources = {typed(0, 27, fn::Text)};
      program = {{fn::Convert, operand::Register{0}, operand::Integer{2}, VT::Time}};
      type = VT::Time;
      break;
    case 9:
    case 10:
      sources = {typed(0, which == 9 ? 28 : 29, fn::Text)};
      program = {{fn::Convert, operand::Register{0}, operand::Integer{4}, VT::DateTime}};
      type = VT::DateTime;
      break;
    case 11:
      sources = {typed(0, 30, fn::Text)};
      program = {{fn::Convert, operand::Register{0}, operand::Integer{5}, VT::Duration}};
      type = VT::Duration;
      break;
    case 12:
      sources = {typed(0, 25, fn::Text), typed(0, 30, fn::Text)};
      program = {{fn::Convert, operand::Register{0}, operand::Integer{0}, VT::Date},
                 {fn::Convert, operand::Register{1}, operand::Integer{5}, VT::Duration},
                 ins(Op::Add, 2, 3, VT::Date)};
      break;
    case 13:
      sources = {typed(0, 31, fn::Text), lasting(0)};
      program = {{fn::Convert, operand::Register{0}, operand::Integer{4}, VT::DateTime},
                 ins(Op::Add, 2, 1, VT::DateTime)};
      type = VT::DateTime;
      break;
    case 14:
      // Datetimes in named zones moved by months and days on their wall clocks.
      sources = {typed(0, 29, fn::Text), lasting(0)};
      program = {{fn::Convert, operand::Register{0}, operand::Integer{4}, VT::DateTime},
                 ins(Op::Add, 2, 1, VT::DateTime)};
      type = VT::DateTime;
      break;
    case 15:
      // The duration between a date text and a date property.
      sources = {typed(0, 25, fn::Text), typed(0, 21, VT::Date)};
      program = {{fn::Convert, operand::Register{0}, operand::Integer{0}, VT::Date},
                 ins(fn::Between, 2, 1, VT::Duration)};
      type = VT::Duration;
      break;
    case 16:
      // Between a datetime in a named zone and one at a fixed offset, read in the named zone.
      sources = {typed(0, 29, fn::Text), typed(0, 31, fn::Text)};
      program = {{fn::Convert, operand::Register{0}, operand::Integer{4}, VT::DateTime},
                 {fn::Convert, operand::Register{1}, operand::Integer{4}, VT::DateTime},
                 ins(fn::Between, 2, 3, VT::Duration)};
      type = VT::Duration;
      break;
    case 17:
      // Local datetimes truncated to their month.
      sources = {typed(0, 22, VT::LocalDateTime)};
      program = {{fn::Truncate, operand::Register{0}, operand::Integer{3 * 16 + 6}, VT::LocalDateTime}};
      type = VT::LocalDateTime;
      break;
    case 18:
      // Datetimes in named zones truncated to their day, placed in the zone again.
      sources = {typed(0, 29, fn::Text)};
      program = {{fn::Convert, operand::Register{0}, operand::Integer{4}, VT::DateTime},
                 {fn::Truncate, operand::Register{1}, operand::Integer{4 * 16 + 8}, VT::DateTime}};
      type = VT::DateTime;
      break;
    case 19:
      // The ISO week of a date property and the hour of a datetime in a named zone.
      sources = {typed(0, 21, VT::Date), typed(0, 29, fn::Text)};
      program = {{fn::Component, operand::Register{0}, operand::Integer{4}, VT::Integer},
                 {fn::Convert, operand::Register{1}, operand::Integer{4}, VT::DateTime},
                 {fn::Component, operand::Register{3}, operand::Integer{10}, VT::Integer}};
      type = VT::Integer;
      break;
    default:
      scans = {{3}, {3}};
      sources = {typed(0, 25, fn::Text), lasting(1)};
      program = {{fn::Convert, operand::Register{0}, operand::Integer{0}, VT::Date}, ins(Op::Add, 2, 1, VT::Date)};
      break;
  }
  std::vector<execution::ResidentTemporalArithmeticScan> scan_records;
  for (const auto& labels : scans) {
    execution::ResidentTemporalArithmeticScan scan;
    for (const auto l : labels) scan.labels.push_back(types::LabelId{l});
    scan_records.push_back(std::move(scan));
  }
  const auto last = static_cast<std::uint16_t>(sources.size() + program.size() - 1);
  const execution::ResidentTemporalArithmeticCapacities capacities{
      static_cast<std::uint32_t>(kRows), static_cast<std::uint32_t>(kRows), static_cast<std::uint16_t>(last + 1), 1};
  auto request = execution::ResidentTemporalArithmeticRequest::build({}, {1, 2}, types::LayerMask{7},
                                                                     std::move(scan_records), std::move(sources),
                                                                     std::move(program), {{last, type}}, capacities, 1);
  return std::move(*request);
}

void BM_TemporalArithmeticScanDevice(benchmark::State& state) {
  auto& f = scan_fixture();
  const auto request = scan_shape(state.range(0));
  for (auto _ : state) {
    auto result = gpu::device_temporal_arithmetic(f.device, f.image.get(), request, {});
    if (!result) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_TemporalArithmeticScanCpuReference(benchmark::State& state) {
  auto& f = scan_fixture();
  const auto request = scan_shape(state.range(0));
  for (auto _ : state) {
    auto result = execution::execute_cpu_temporal_arithmetic(*f.reference, request, {});
    if (!result) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

}  // namespace bench_temporal_arithmetic

BENCHMARK(bench_temporal_arithmetic::BM_TemporalArithmeticDevice)
    ->DenseRange(0, 6)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(bench_temporal_arithmetic::BM_TemporalArithmeticCpuReference)
    ->DenseRange(0, 6)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(bench_temporal_arithmetic::BM_TemporalArithmeticScanDevice)
    ->DenseRange(0, 19)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(bench_temporal_arithmetic::BM_TemporalArithmeticScanCpuReference)
    ->DenseRange(0, 19)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
