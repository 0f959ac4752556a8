// Segmented aggregation of a 1M-row host-built relation on the device beside
// the CPU reference, upload and decoding included. Shapes: keyless count,
// sum, min and max of integers; keyless sum and avg of floats (multiples of
// 1/64, whose running sums are exact doubles: added exactly, in parallel);
// count, sum and avg of integers by one key of
// 1,000 groups; the same by two keys of 100,000 groups; min, max and avg of
// floats by a key of 1,000 groups (each group replayed in row order);
// collect of integers and count(*) by a key of 1,000 groups, collect of
// floats and of integers by two keys of 100,000 groups, and a keyless
// collect of integers (one list of 900,000 values); min and max of texts
// (1,000 kinds sharing prefixes, one not ASCII) by a key of 1,000 groups;
// by a text key of 1,000 kinds, count, sum and avg of integers, and beside
// an integer key (100,000 groups) min and max and a collect; and floats
// that are multiples of 0.01 (on no binary grid: replayed in row order),
// keyless sum and avg, and min, max and avg by 1,000 groups. Then
// the sealed range form through both backends: the sum of a rising range of
// 1M values, of one of 1M values that turns sign halfway, of the first 1M
// of 100M values (a LIMIT), and of 16M values; and under filters comparing
// the value with integers, which the CPU reference makes rows of: 1M values
// of which one filter keeps 750,000, two filters keep 2,001 around the sign
// turn, and a filter then a LIMIT keep 500,000 of 4M; and means of ranges
// (below); float grouping keys (below); keyed and collecting aggregates of
// a range (below); percentiles (below). Run under
// `taskset -c 2-9` for the figures on 8 cores (docs/perf/gpu.md). Last, host-built
// shapes through a backend and the publication check, the request hashed
// twice or once (below).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <random>
#include <string>
#include <vector>

#include "bench_backends.h"
#include "execution/backend/segmented_builders.h"
#include "execution/cpu/cpu_segmented.h"
#include "gpu/metal/segmented_programs.h"
#include "gpu/metal/segmented_range_programs.h"
#include "gpu/mtl/device.h"

namespace {

using namespace qv;
using namespace qv::execution::segmented_test;
using AK = execution::ResidentSegmentedAggregateKind;
using Tag = execution::ResidentSegmentedValueTag;

constexpr std::uint32_t kRows = 1'000'000;

struct Shape {
  std::uint16_t keys;
  std::uint64_t groups;  // of the first key; a second key splits each in 100
  std::vector<execution::ResidentSegmentedAggregate> aggregates;
  bool texts = false;             // a third value: texts of 1,000 kinds sharing prefixes
  std::uint64_t domain = 100000;  // of the integer value
  bool float_key = false;         // the first key a float: half of its values whole, half halves
  bool text_key = false;          // the first key a text of `groups` kinds sharing a prefix
  bool decimal = false;           // the float value a multiple of 0.01, not of 1/64
};

// Columns: the keys, then an integer and a float value (a tenth null);
// aggregate columns count from the first value.
const std::vector<Shape>& shapes() {
  static const std::vector<Shape> s = {
      {0, 1, {agg(AK::CountAll, {}), agg(AK::Sum, 0), agg(AK::Minimum, 0), agg(AK::Maximum, 0)}},
      {0, 1, {agg(AK::Sum, 1), agg(AK::Average, 1)}},
      {1, 1000, {agg(AK::CountAll, {}), agg(AK::Sum, 0), agg(AK::Average, 0)}},
      {2, 1000, {agg(AK::CountAll, {}), agg(AK::Sum, 0), agg(AK::Average, 0)}},
      {1, 1000, {agg(AK::Minimum, 1), agg(AK::Maximum, 1), agg(AK::Average, 1)}},
      {1, 1000, {agg(AK::Collect, 0), agg(AK::CountAll, {})}},
      {2, 1000, {agg(AK::Collect, 1), agg(AK::Collect, 0)}},
      {0, 1, {agg(AK::Collect, 0)}},
      {1, 1000, {agg(AK::Minimum, 2), agg(AK::Maximum, 2), agg(AK::CountAll, {})}, true},
      {1, 1000, {agg(AK::CountAll, {}), agg(AK::Sum, 0), agg(AK::Average, 0)}, false, 100000, false, true},
      {2, 1000, {agg(AK::Minimum, 0), agg(AK::Maximum, 1), agg(AK::Collect, 0)}, false, 100000, false, true},
      {0, 1, {agg(AK::Sum, 1), agg(AK::Average, 1)}, false, 100000, false, false, true},
      {1, 1000, {agg(AK::Minimum, 1), agg(AK::Maximum, 1), agg(AK::Average, 1)}, false, 100000, false, false, true},
  };
  return s;
}

execution::ResidentSegmentedAggregationRequest request_of(const Shape& shape, std::uint32_t rows = kRows) {
  std::mt19937_64 rng(7);
  execution::ResidentSegmentedRelation r;
  r.column_count = static_cast<std::uint16_t>(shape.keys + 2 + (shape.texts ? 1 : 0));
  r.row_count = rows;
  r.cells.reserve(std::uint64_t{rows} * r.column_count);
  for (std::uint32_t i = 0; i < rows; ++i) {
    if (shape.keys > 0 && shape.text_key) {
      const std::string t = "city-" + std::to_string(rng() % shape.groups);
      r.cells.push_back({Tag::String, r.arena.size(), t.size()});
      r.arena.insert(r.arena.end(), t.begin(), t.end());
    } else if (shape.keys > 0 && shape.float_key) {
      r.cells.push_back({Tag::Float, std::bit_cast<std::uint64_t>(static_cast<double>(rng() % shape.groups) * 0.5), 0});
    } else if (shape.keys > 0) {
      r.cells.push_back({Tag::Integer, rng() % shape.groups, 0});
    }
    if (shape.keys > 1) r.cells.push_back({Tag::Integer, rng() % 100, 0});
    const bool null = rng() % 10 == 0;
    r.cells.push_back(null ? execution::ResidentSegmentedCell{}
                           : execution::ResidentSegmentedCell{Tag::Integer, rng() % shape.domain, 0});
    const double f = shape.decimal ? static_cast<double>(rng() % 1000000) * 0.01 - 5000.0
                                   : static_cast<double>(rng() % 1000000) / 64.0 - 5000.0;
    r.cells.push_back(null ? execution::ResidentSegmentedCell{}
                           : execution::ResidentSegmentedCell{Tag::Float, std::bit_cast<std::uint64_t>(f), 0});
    if (shape.texts) {
      const std::string t =
          "st\xc3\xa4"
          "dt-" +
          std::to_string(rng() % 1000);
      r.cells.push_back({Tag::String, r.arena.size(), t.size()});
      r.arena.insert(r.arena.end(), t.begin(), t.end());
    }
  }
  auto aggregates = shape.aggregates;
  for (auto& a : aggregates) {
    if (a.input_column) a.input_column = static_cast<std::uint16_t>(*a.input_column + shape.keys);
  }
  return request(std::move(r), shape.keys, std::move(aggregates));
}

const gpu::tensor::MetalDevice& device() {
  static const auto* d =
      new gpu::tensor::MetalDevice(gpu::tensor::MetalDevice::over(gpu::mtl::Device::create_system_default_device()));
  return *d;
}

// One shape run on the device (plan and run, as a statement pays them) or
// by the CPU reference, over the same request.
void run_shape(benchmark::State& state, const Shape& shape, bool on_device, std::uint32_t rows = kRows) {
  const auto q = request_of(shape, rows);
  types::CancellationToken cancel;
  for (auto _ : state) {
    if (on_device) {
      const auto plan = gpu::plan_segmented_aggregation(q);
      if (!plan) {
        state.SkipWithError(plan.error().message().c_str());
        break;
      }
      auto result = gpu::device_segmented_aggregation(device(), q, *plan, cancel);
      if (!result) state.SkipWithError(result.error().message().c_str());
      benchmark::DoNotOptimize(result);
    } else {
      auto result = execution::execute_cpu_segmented_aggregation(q, cancel);
      if (!result) state.SkipWithError(result.error().message().c_str());
      benchmark::DoNotOptimize(result);
    }
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_SegmentedDevice(benchmark::State& state) { run_shape(state, shapes()[state.range(0)], true); }

void BM_SegmentedCpuReference(benchmark::State& state) { run_shape(state, shapes()[state.range(0)], false); }

BENCHMARK(BM_SegmentedDevice)->DenseRange(0, 12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SegmentedCpuReference)->DenseRange(0, 12)->Unit(benchmark::kMillisecond)->UseRealTime();

// Small relations, where a run's fixed costs weigh: the keyless integer
// aggregates (shape 0) and those by one key (shape 2) over 1,000 rows.
constexpr std::uint32_t kSmallRows = 1'000;
void BM_SegmentedSmallDevice(benchmark::State& state) { run_shape(state, shapes()[state.range(0)], true, kSmallRows); }
void BM_SegmentedSmallCpuReference(benchmark::State& state) {
  run_shape(state, shapes()[state.range(0)], false, kSmallRows);
}
BENCHMARK(BM_SegmentedSmallDevice)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SegmentedSmallCpuReference)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// DISTINCT aggregates of the same 1M rows: the device's runs of distinct
// (keys, value) pairs and the aggregates over them, joined; the reference's
// one pass. Shapes: a keyless count of integers of 100,000 values; a count
// beside count(*) by a key of 1,000 groups (nearly every pair distinct);
// a sum and a mean of 1,000 values by the same key; collect of 100 values
// by it; collect and count of texts (1,000 kinds) by it; a count by two
// keys of 100,000 groups; and a keyless collect of 100,000 values; then
// over the float column (a tenth null, 1M values of which many repeat in
// a group): a count and a sum of DISTINCT floats by the key of 1,000
// groups, and a keyless count and collect of them.
const std::vector<Shape>& distinct_shapes() {
  static const std::vector<Shape> s = {
      {0, 1, {agg(AK::CountValue, 0, true)}},
      {1, 1000, {agg(AK::CountValue, 0, true), agg(AK::CountAll, {})}},
      {1, 1000, {agg(AK::Sum, 0, true), agg(AK::Average, 0, true)}, false, 1000},
      {1, 1000, {agg(AK::Collect, 0, true)}, false, 100},
      {1, 1000, {agg(AK::Collect, 2, true), agg(AK::CountValue, 2, true)}, true},
      {2, 1000, {agg(AK::CountValue, 0, true)}},
      {0, 1, {agg(AK::Collect, 0, true)}},
      {1, 1000, {agg(AK::CountValue, 1, true), agg(AK::Sum, 1, true)}},
      {0, 1, {agg(AK::CountValue, 1, true), agg(AK::Collect, 1, true)}},
  };
  return s;
}

void BM_SegmentedDistinctDevice(benchmark::State& state) { run_shape(state, distinct_shapes()[state.range(0)], true); }

void BM_SegmentedDistinctCpuReference(benchmark::State& state) {
  run_shape(state, distinct_shapes()[state.range(0)], false);
}

BENCHMARK(BM_SegmentedDistinctDevice)->DenseRange(0, 8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SegmentedDistinctCpuReference)->DenseRange(0, 8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Float grouping keys over the same 1M rows, the first key's values the
// halves of 0 to groups - 1 (every other one whole, which the reference
// keys as the integer it equals). Shapes: count, sum and avg of integers by
// a float key of 1,000 groups; count and sum by it and an integer key
// (100,000 groups); collect of integers beside count(*) by it; min, max
// and avg of floats by it; and count(*) by a float key of 1M values
// (about 630,000 groups).
const std::vector<Shape>& float_key_shapes() {
  static const std::vector<Shape> s = {
      {1, 1000, {agg(AK::CountAll, {}), agg(AK::Sum, 0), agg(AK::Average, 0)}, false, 100000, true},
      {2, 1000, {agg(AK::CountAll, {}), agg(AK::Sum, 0)}, false, 100000, true},
      {1, 1000, {agg(AK::Collect, 0), agg(AK::CountAll, {})}, false, 100000, true},
      {1, 1000, {agg(AK::Minimum, 1), agg(AK::Maximum, 1), agg(AK::Average, 1)}, false, 100000, true},
      {1, 1000000, {agg(AK::CountAll, {})}, false, 100000, true},
  };
  return s;
}

void BM_SegmentedFloatKeyDevice(benchmark::State& state) { run_shape(state, float_key_shapes()[state.range(0)], true); }

void BM_SegmentedFloatKeyCpuReference(benchmark::State& state) {
  run_shape(state, float_key_shapes()[state.range(0)], false);
}

BENCHMARK(BM_SegmentedFloatKeyDevice)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SegmentedFloatKeyCpuReference)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Percentiles of the same 1M rows (a tenth null): each group's values
// sorted on the device, then picked or interpolated. Shapes: a keyless
// percentileCont of the floats at 0.9; a keyless percentileDisc of the
// integers at 0.5; both, at 0.9 and 0.5, by a key of 1,000 groups; and by
// two keys of 100,000 groups (about ten values a group) a percentileCont
// of the integers at 0.25 beside count(*) and a sum.
execution::ResidentSegmentedAggregate percentile_of(AK kind, std::uint16_t column, double p) {
  return {kind, column, false, std::bit_cast<std::uint64_t>(p)};
}

const std::vector<Shape>& percentile_shapes() {
  static const std::vector<Shape> s = {
      {0, 1, {percentile_of(AK::PercentileCont, 1, 0.9)}},
      {0, 1, {percentile_of(AK::PercentileDisc, 0, 0.5)}},
      {1, 1000, {percentile_of(AK::PercentileCont, 1, 0.9), percentile_of(AK::PercentileDisc, 0, 0.5)}},
      {2, 1000, {percentile_of(AK::PercentileCont, 0, 0.25), agg(AK::CountAll, {}), agg(AK::Sum, 0)}},
  };
  return s;
}

void BM_SegmentedPercentileDevice(benchmark::State& state) {
  run_shape(state, percentile_shapes()[state.range(0)], true);
}

void BM_SegmentedPercentileCpuReference(benchmark::State& state) {
  run_shape(state, percentile_shapes()[state.range(0)], false);
}

BENCHMARK(BM_SegmentedPercentileDevice)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SegmentedPercentileCpuReference)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both backends over a one-node image: the range form reads no graph.
bench::BackendPair& backends() {
  static bench::BackendPair* b = [] {
    auto* out = new bench::BackendPair();
    auto g = types::Rc<graph::GraphSnapshot>::make();
    g->node_ids.push_back(graph::NodeId{1});
    g->node_layers.push_back(types::Layer::OBSERVED);
    g->node_revisions.push_back(1);
    g->node_live.push_back(1);
    (void)g->node_labels.push({});
    (void)g->node_properties.push_row({});
    g->edge_properties = graph::PropertyColumns::from_parts(types::Rc<graph::Dictionary>::make(), 0, {}, {});
    g->outgoing = *graph::Csr::build_from(1, {}, false);
    g->incoming = *graph::Csr::build_from(1, {}, true);
    g->revision = 1;
    bench::admit_both(*out, g);
    return out;
  }();
  return *b;
}

struct RangeShape {
  std::int64_t start, end;
  std::uint32_t limit;
};
constexpr RangeShape kRanges[] = {
    {1, 1'000'000, 1'000'000},
    {-500'000, 499'999, 1'000'000},
    {1, 100'000'000, 1'000'000},
    {1, 16'000'000, 16'000'000},
};

execution::ResidentSegmentedAggregationRequest range_request(const RangeShape& shape) {
  execution::ResidentRangeProgramRequest range{shape.start, shape.end, 1, {true, true, true}, 1ull << 32};
  auto q = range_sum_request(range, {shape.limit}, shape.limit);
  const auto image = backends().cpu->resident(backends().project);
  q.project = backends().project;
  q.expected_bookmark = image->bookmark;
  q.expected_graph_revision = image->graph_revision;
  q.expected_layout_version = image->layout_version;
  return q;
}

template <bool Device>
void BM_SegmentedRange(benchmark::State& state) {
  const RangeShape& shape = kRanges[state.range(0)];
  const auto q = range_request(shape);
  const execution::ExecutionBackend& backend =
      Device ? *backends().metal : static_cast<const execution::ExecutionBackend&>(*backends().cpu);
  types::CancellationToken cancel;
  for (auto _ : state) {
    auto result = backend.execute_segmented_aggregation(q, cancel);
    if (!result) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * shape.limit);
}

// The same sums on the blocked range kernels every other range program
// takes (one thread per block of 16,384 values).
void BM_SegmentedRangeBlocks(benchmark::State& state) {
  const auto q = range_request(kRanges[state.range(0)]);
  const auto plan = gpu::plan_segmented_range_program(q);
  if (!plan) {
    state.SkipWithError(plan.error().message().c_str());
    return;
  }
  types::CancellationToken cancel;
  for (auto _ : state) {
    auto result = gpu::device_segmented_range_program(device(), q, *plan, cancel);
    if (!result) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * kRanges[state.range(0)].limit);
}

BENCHMARK(BM_SegmentedRangeBlocks)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SegmentedRange<true>)
    ->Name("BM_SegmentedRangeDevice")
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SegmentedRange<false>)
    ->Name("BM_SegmentedRangeCpuReference")
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A host-built request through a backend and the publication check, as a
// statement runs it: with the request hashed by the backend for its result
// and again by the check (second argument 0), or hashed once by the caller
// and handed to both (1). Shapes of the table above.
template <bool Device>
void BM_SegmentedChecked(benchmark::State& state) {
  auto q = request_of(shapes()[state.range(0)]);
  const auto image = backends().cpu->resident(backends().project);
  q.project = backends().project;
  q.expected_bookmark = image->bookmark;
  q.expected_graph_revision = image->graph_revision;
  q.expected_layout_version = image->layout_version;
  const execution::ExecutionBackend& backend =
      Device ? *backends().metal : static_cast<const execution::ExecutionBackend&>(*backends().cpu);
  const bool handed = state.range(1) != 0;
  types::CancellationToken cancel;
  using Result = execution::ResidentSegmentedAggregationResult;
  for (auto _ : state) {
    types::Result<Result> checked = std::unexpected(types::Error(types::ErrorCode::Internal, "not run"));
    if (handed) {
      const auto digest = execution::ResidentSegmentedRequestDigest::of(q);
      if (digest) {
        auto ran = backend.execute_segmented_aggregation(q, *digest, cancel);
        checked = ran ? Result::validate_for_publication(std::move(*ran), q, *digest, backend.kind())
                      : types::Result<Result>(std::unexpected(ran.error()));
      } else {
        checked = std::unexpected(digest.error());
      }
    } else {
      auto ran = backend.execute_segmented_aggregation(q, cancel);
      checked = ran ? Result::validate_for_publication(std::move(*ran), q, backend.kind())
                    : types::Result<Result>(std::unexpected(ran.error()));
    }
    if (!checked) {
      state.SkipWithError(checked.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(checked);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_SegmentedChecked<true>)
    ->Name("BM_SegmentedCheckedDevice")
    ->ArgsProduct({{0, 2, 5, 8, 9}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SegmentedChecked<false>)
    ->Name("BM_SegmentedCheckedCpuReference")
    ->ArgsProduct({{0, 2, 5, 8, 9}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The mean of a range: of 1M values whose sums are exact doubles (the
// device's blocks in parallel), and of 1,000 and of 65,536 values past
// 2^53 (the device adds them again on one thread in range order, as the
// reference adds them).
constexpr RangeShape kMeans[] = {
    {1, 1'000'000, 1'000'000},
    {std::int64_t{1} << 53, (std::int64_t{1} << 53) + 999, 1'000},
    {std::int64_t{1} << 53, (std::int64_t{1} << 53) + 65'535, 65'536},
};

template <bool Device>
void BM_SegmentedRangeMean(benchmark::State& state) {
  const RangeShape& shape = kMeans[state.range(0)];
  auto q = range_request(shape);
  std::get<execution::segmented_operation::Aggregate>(q.program->stages.back().operation).reductions[0].kind =
      execution::ResidentSegmentedAggregateKind::Average;
  q.aggregates[0].kind = execution::ResidentSegmentedAggregateKind::Average;
  const execution::ExecutionBackend& backend =
      Device ? *backends().metal : static_cast<const execution::ExecutionBackend&>(*backends().cpu);
  types::CancellationToken cancel;
  for (auto _ : state) {
    auto result = backend.execute_segmented_aggregation(q, cancel);
    if (!result) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * shape.limit);
}

BENCHMARK(BM_SegmentedRangeMean<true>)
    ->Name("BM_SegmentedRangeMeanDevice")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SegmentedRangeMean<false>)
    ->Name("BM_SegmentedRangeMeanCpuReference")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// WHERE x > 250000; WHERE x >= -1000 WITH x WHERE x <= 1000; WHERE x >
// 1000000 WITH x LIMIT 500000.
struct FilteredShape {
  std::int64_t start, end;
  std::vector<std::pair<execution::ResidentQuantifierBinary, std::int64_t>> filters;
  std::uint32_t limit;
  std::uint32_t budget;
};
const FilteredShape kFiltered[] = {
    {1, 1'000'000, {{execution::ResidentQuantifierBinary::Greater, 250'000}}, 1'000'000, 1'000'000},
    {-500'000,
     499'999,
     {{execution::ResidentQuantifierBinary::GreaterOrEqual, -1000},
      {execution::ResidentQuantifierBinary::LessOrEqual, 1000}},
     1'000'000,
     1'000'000},
    {1, 4'000'000, {{execution::ResidentQuantifierBinary::Greater, 1'000'000}}, 500'000, 4'000'000},
};

execution::ResidentSegmentedAggregationRequest filtered_request(const FilteredShape& shape) {
  using Expr = execution::ResidentQuantifierExpression;
  using SK = execution::ResidentObligationScope::Kind;
  auto q = range_request({shape.start, shape.end, shape.limit});
  auto& program = *q.program;
  program.maximum_intermediate_rows = shape.budget;
  // The source's LIMIT of range_request goes after the filters.
  auto limit = program.stages.front();
  program.stages.erase(program.stages.begin());
  std::vector<execution::ResidentSegmentedAggregationStage> stages;
  for (const auto& [op, bound] : shape.filters) {
    const auto at = static_cast<std::uint16_t>(stages.size());
    stages.push_back(
        {execution::segmented_operation::Filter{Expr::of_binary(
             Expr::of_slot(0), op, Expr::of_literal(execution::ResidentQuantifierValue::of_integer(bound)))},
         {50u + at, execution::ResidentObligationKind::Filter,
          execution::ResidentObligationScope::of(SK::Filter, at)}});
  }
  limit.obligation.scope =
      execution::ResidentObligationScope::of(SK::Expression, static_cast<std::uint16_t>(stages.size()));
  stages.push_back(limit);
  program.stages.insert(program.stages.begin(), stages.begin(), stages.end());
  return q;
}

template <bool Device>
void BM_SegmentedFilteredRange(benchmark::State& state) {
  const FilteredShape& shape = kFiltered[state.range(0)];
  const auto q = filtered_request(shape);
  const execution::ExecutionBackend& backend =
      Device ? *backends().metal : static_cast<const execution::ExecutionBackend&>(*backends().cpu);
  types::CancellationToken cancel;
  for (auto _ : state) {
    auto result = backend.execute_segmented_aggregation(q, cancel);
    if (!result) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(shape.end - shape.start + 1));
}

BENCHMARK(BM_SegmentedFilteredRange<true>)
    ->Name("BM_SegmentedFilteredRangeDevice")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SegmentedFilteredRange<false>)
    ->Name("BM_SegmentedFilteredRangeCpuReference")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Keyed and collecting aggregates of 1M range values, which the reference
// makes rows of and groups: count(*) and sum by x % 1000; avg, min and max
// by x % 7 and x % 11 (77 groups); collect by x % 100; a global collect;
// count(*) by x itself (1M groups).
struct KeyedRangeShape {
  std::vector<std::int64_t> moduli;  // per key x % m; 0: x itself
  std::vector<AK> reductions;        // of x, count(*) for CountAll
  std::uint64_t groups;
};
const std::vector<KeyedRangeShape>& keyed_range_shapes() {
  static const std::vector<KeyedRangeShape> s = {
      {{1000}, {AK::CountAll, AK::Sum}, 1000},
      {{7, 11}, {AK::Average, AK::Minimum, AK::Maximum}, 77},
      {{100}, {AK::Collect}, 100},
      {{}, {AK::Collect}, 1},
      {{0}, {AK::CountAll}, 1'000'000},
  };
  return s;
}

execution::ResidentSegmentedAggregationRequest keyed_range_request(const KeyedRangeShape& shape) {
  using Expr = execution::ResidentQuantifierExpression;
  namespace op = execution::segmented_operation;
  auto q = range_request({1, 1'000'000, 1'000'000});
  auto& program = *q.program;
  op::Aggregate aggregate;
  program.outputs.clear();
  q.grouping_columns.clear();
  q.aggregates.clear();
  q.aggregate_obligations.clear();
  execution::ResidentQuantifierSlot slot = 1;
  for (const std::int64_t m : shape.moduli) {
    Expr key = m == 0 ? Expr::of_slot(0)
                      : Expr::of_binary(Expr::of_slot(0), execution::ResidentQuantifierBinary::Modulo,
                                        Expr::of_literal(execution::ResidentQuantifierValue::of_integer(m)));
    aggregate.groups.push_back({slot, std::move(key)});
    q.grouping_columns.push_back(static_cast<std::uint16_t>(q.grouping_columns.size()));
    program.outputs.push_back({"k" + std::to_string(slot), slot});
    ++slot;
  }
  for (const AK kind : shape.reductions) {
    const auto j = static_cast<std::uint16_t>(aggregate.reductions.size());
    const auto obligation = aggregate_obligation(200u + j, j);
    std::optional<Expr> input;
    if (kind != AK::CountAll) input = Expr::of_slot(0);
    aggregate.reductions.push_back({slot, kind, std::move(input), false, std::nullopt, obligation});
    q.aggregates.push_back(agg(kind, kind == AK::CountAll ? std::nullopt : std::optional<std::uint16_t>(0)));
    q.aggregate_obligations.push_back(obligation);
    program.outputs.push_back({"r" + std::to_string(slot), slot});
    ++slot;
  }
  program.slot_count = slot;
  program.stages.back().operation = std::move(aggregate);
  const bool collects =
      std::find(shape.reductions.begin(), shape.reductions.end(), AK::Collect) != shape.reductions.end();
  q.maximum_output_groups = static_cast<std::uint32_t>(shape.groups);
  q.maximum_output_cells =
      static_cast<std::uint32_t>(shape.groups * program.outputs.size() + (collects ? 1'000'000 : 0));
  return q;
}

template <bool Device>
void BM_SegmentedKeyedRange(benchmark::State& state) {
  const auto q = keyed_range_request(keyed_range_shapes()[state.range(0)]);
  const execution::ExecutionBackend& backend =
      Device ? *backends().metal : static_cast<const execution::ExecutionBackend&>(*backends().cpu);
  types::CancellationToken cancel;
  for (auto _ : state) {
    auto result = backend.execute_segmented_aggregation(q, cancel);
    if (!result) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * 1'000'000);
}

BENCHMARK(BM_SegmentedKeyedRange<true>)
    ->Name("BM_SegmentedKeyedRangeDevice")
    ->DenseRange(0, 4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SegmentedKeyedRange<false>)
    ->Name("BM_SegmentedKeyedRangeCpuReference")
    ->DenseRange(0, 4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
