// The CPU node and group pipelines on generated graphs of 100K nodes / 1M
// relationships (argument 0) and 1M / 10M (argument 1): label scan, filters
// with one and three predicates, one and two hops (outgoing, undirected and
// mixed), top-k by two keys, and grouping by an integer key.
//
// Nodes carry label 1, 2 or 3 (row mod 3), an integer `a` uniform in
// [0, 1000), an integer `b` uniform in [0, 100) and a text `c` from 1000
// names; each node has ten outgoing relationships to uniform targets.

#include <random>

#include <benchmark/benchmark.h>

#include "random_graph.h"
#include "execution/cpu/cpu_backend.h"

namespace {

using namespace qv;
using namespace qv::execution;
using B = ResidentNodeBinding;

const types::PropertyId kA{1};
const types::PropertyId kB{2};
const types::PropertyId kC{3};

types::ProjectId bench_project() {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = 7;
  return types::ProjectId{types::Uuid(bytes)};
}

ResidentProjectImage build_image(std::uint32_t nodes, std::uint32_t degree) {
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) names.push_back("name" + std::to_string(i));
  return bench::random_graph_image(bench_project(), nodes, degree, 7, 1, [&](std::mt19937_64& rng) {
    return std::vector<graph::PropertyPair>{
        {kA, types::ScalarValue::integer(static_cast<std::int64_t>(rng() % 1000))},
        {kB, types::ScalarValue::integer(static_cast<std::int64_t>(rng() % 100))},
        {kC, types::ScalarValue::string(names[rng() % names.size()])},
    };
  });
}

// One backend per size, built on first use. The governor admits any scratch:
// the two-hop bound is E² rows.
const CpuBackend& backend(std::int64_t size) {
  static std::unique_ptr<CpuBackend> small, big;
  std::unique_ptr<CpuBackend>& slot = size == 0 ? small : big;
  if (!slot) {
    slot = std::make_unique<CpuBackend>(DeviceMemoryGovernor(UINT64_MAX, 0));
    (void)slot->admit_project(build_image(size == 0 ? 100'000 : 1'000'000, 10));
  }
  return *slot;
}

ResidentNodePipelineRequest base() {
  ResidentNodePipelineRequest q;
  q.project = bench_project();
  q.labels = {types::LabelId{1}};
  q.layers = types::LayerMask{types::LayerMask::kAll};
  q.max_output_rows = UINT64_MAX;
  return q;
}

ResidentPropertyFilterProgram starts_with(std::string prefix) {
  using I = ResidentPropertyFilterInstruction;
  ResidentPropertyFilterProgram p;
  p.instructions = {I{I::CompareString{
      B::start(), kC,
      ResidentStringPredicateOperation{ResidentStringPredicateOperation::Kind::StartsWith, CompareOp::Eq},
      std::move(prefix)}}};
  p.output = 0;
  return p;
}

void run_pipeline(benchmark::State& state, const ResidentNodePipelineRequest& q) {
  const CpuBackend& b = backend(state.range(0));
  types::CancellationToken cancel;
  std::uint64_t rows = 0;
  for (auto _ : state) {
    auto r = b.execute_node_pipeline(q, cancel);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    rows = r->start_rows.size();
    benchmark::DoNotOptimize(r->start_rows.data());
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_PipelineLabelScan(benchmark::State& state) { run_pipeline(state, base()); }

void BM_PipelineFilterOne(benchmark::State& state) {
  auto q = base();
  q.predicates = {{B::start(), kA, CompareOp::Less, 500}};
  q.integer_projections = {{B::start(), kA}};
  run_pipeline(state, q);
}

void BM_PipelineFilterThree(benchmark::State& state) {
  auto q = base();
  q.predicates = {{B::start(), kA, CompareOp::Less, 500}, {B::start(), kB, CompareOp::GreaterOrEqual, 10}};
  q.property_filters = {starts_with("name1")};
  q.integer_projections = {{B::start(), kA}};
  run_pipeline(state, q);
}

void BM_PipelineOneHop(benchmark::State& state) {
  auto q = base();
  q.expansion = ResidentExpansion{};
  q.expansion->end_labels = {types::LabelId{2}};
  run_pipeline(state, q);
}

void BM_PipelineTwoHops(benchmark::State& state) {
  auto q = base();
  q.predicates = {{B::start(), kA, CompareOp::Less, 10}};
  q.expansion = ResidentExpansion{};
  q.continuations = {ResidentExpansion{}};
  run_pipeline(state, q);
}

ResidentExpansion undirected() {
  ResidentExpansion e;
  e.direction = ResidentDirection::Undirected;
  return e;
}

void BM_PipelineOneHopUndirected(benchmark::State& state) {
  auto q = base();
  q.expansion = undirected();
  q.expansion->end_labels = {types::LabelId{2}};
  run_pipeline(state, q);
}

void BM_PipelineTwoHopsUndirected(benchmark::State& state) {
  auto q = base();
  q.predicates = {{B::start(), kA, CompareOp::Less, 10}};
  q.expansion = undirected();
  q.continuations = {undirected()};
  run_pipeline(state, q);
}

void BM_PipelineUndirectedThenOutgoing(benchmark::State& state) {
  auto q = base();
  q.predicates = {{B::start(), kA, CompareOp::Less, 10}};
  q.expansion = undirected();
  q.continuations = {ResidentExpansion{}};
  run_pipeline(state, q);
}

void BM_PipelineTopKTwoKeys(benchmark::State& state) {
  auto q = base();
  q.orders = {{B::start(), kA, true, true}, {B::start(), kB, false, false}};
  q.limit = 10;
  q.integer_projections = {{B::start(), kA}, {B::start(), kB}};
  run_pipeline(state, q);
}

void run_groups(benchmark::State& state, const ResidentNodeGroupPipelineRequest& q) {
  const CpuBackend& b = backend(state.range(0));
  types::CancellationToken cancel;
  std::uint64_t groups = 0;
  for (auto _ : state) {
    auto r = b.execute_node_group_pipeline(q, cancel);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    groups = r->size();
    benchmark::DoNotOptimize(r->data());
  }
  state.counters["groups"] = static_cast<double>(groups);
}

void BM_GroupCountByInteger(benchmark::State& state) {
  ResidentNodeGroupPipelineRequest q;
  q.pipeline = base();
  q.key = ResidentI64Projection{B::start(), kB};
  q.aggregate = ResidentGroupAggregate::CountRows;
  q.max_output_rows = UINT64_MAX;
  run_groups(state, q);
}

void BM_GroupAverageByInteger(benchmark::State& state) {
  ResidentNodeGroupPipelineRequest q;
  q.pipeline = base();
  q.key = ResidentI64Projection{B::start(), kA};
  q.value = ResidentI64Projection{B::start(), kB};
  q.aggregate = ResidentGroupAggregate::Average;
  q.max_output_rows = UINT64_MAX;
  run_groups(state, q);
}

void BM_GroupStdDevGlobal(benchmark::State& state) {
  ResidentNodeGroupPipelineRequest q;
  q.pipeline = base();
  q.value = ResidentI64Projection{B::start(), kA};
  q.aggregate = ResidentGroupAggregate::SampleVariance;
  q.square_root = true;
  q.max_output_rows = 1;
  run_groups(state, q);
}

#define SIZES ->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_PipelineLabelScan) SIZES;
BENCHMARK(BM_PipelineFilterOne) SIZES;
BENCHMARK(BM_PipelineFilterThree) SIZES;
BENCHMARK(BM_PipelineOneHop) SIZES;
BENCHMARK(BM_PipelineTwoHops) SIZES;
BENCHMARK(BM_PipelineOneHopUndirected) SIZES;
BENCHMARK(BM_PipelineTwoHopsUndirected) SIZES;
BENCHMARK(BM_PipelineUndirectedThenOutgoing) SIZES;
BENCHMARK(BM_PipelineTopKTwoKeys) SIZES;
BENCHMARK(BM_GroupCountByInteger) SIZES;
BENCHMARK(BM_GroupAverageByInteger) SIZES;
BENCHMARK(BM_GroupStdDevGlobal) SIZES;

}  // namespace
