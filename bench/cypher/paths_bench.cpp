// Path bindings, the `p` of `MATCH p = ...`:
// - BM_PathBindingMake: making one-hop path bindings as a MATCH does, a block
//   of 1,024 at a time held in a vector, by one maker that lives across
//   blocks; BM_PathBindingMakeAlone the same with one allocation per path;
// - BM_PathBindingCopy: copying a block of 1,024 path bindings;
// - BM_StatementPathCount / BM_StatementReturnPath: whole statements binding
//   a path per row over N nodes with 10 relationships each (N * 10 rows),
//   counted and returned (rendered).
// Each reports items/s and allocs_per_row (allocations on the calling
// thread).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <vector>

#include "cypher/exec/query_engine.h"
#include "execution/row/binding.h"
#include "graph/store/graph_store.h"
#include "knows_graph.h"
#include "statement_runs.h"
#include "support/allocation_counter.h"

namespace {

using namespace qv::graph;
using qv::execution::BindingValue;
using qv::types::EdgeId;
using qv::types::LabelId;
using qv::types::Layer;
using qv::types::NodeId;
using qv::types::PropertyId;
using qv::types::RelationshipTypeId;
using qv::types::ScalarValue;

constexpr std::size_t kBlock = 1024;

void report(benchmark::State& state, std::size_t items, std::size_t allocations) {
  state.SetItemsProcessed(static_cast<std::int64_t>(items));
  state.counters["allocs_per_row"] = items ? static_cast<double>(allocations) / static_cast<double>(items) : 0.0;
}

template <typename Make>
void make_paths(benchmark::State& state, Make make) {
  std::vector<BindingValue> block(kBlock);
  std::size_t allocations = 0;
  std::uint32_t at = 0;
  for (auto _ : state) {
    qv::test_support::AllocationCounter counter;
    for (std::size_t i = 0; i < kBlock; ++i, ++at) {
      const std::uint32_t nodes[] = {at, at + 1};
      const std::uint32_t relationships[] = {at};
      block[i] = make(nodes, relationships);
    }
    allocations += counter.count();
    benchmark::DoNotOptimize(block.data());
  }
  report(state, state.iterations() * kBlock, allocations);
}

void BM_PathBindingMake(benchmark::State& state) {
  qv::execution::PathMaker maker;
  make_paths(state,
             [&](std::span<const std::uint32_t> n, std::span<const std::uint32_t> r) { return maker.make(n, r); });
}
BENCHMARK(BM_PathBindingMake);

void BM_PathBindingMakeAlone(benchmark::State& state) {
  make_paths(state, [](std::span<const std::uint32_t> n, std::span<const std::uint32_t> r) {
    return BindingValue::path(n, r);
  });
}
BENCHMARK(BM_PathBindingMakeAlone);

void BM_PathBindingCopy(benchmark::State& state) {
  qv::execution::PathMaker maker;
  std::vector<BindingValue> from;
  for (std::uint32_t i = 0; i < kBlock; ++i) {
    const std::uint32_t nodes[] = {i, i + 1};
    const std::uint32_t relationships[] = {i};
    from.push_back(maker.make(nodes, relationships));
  }
  std::vector<BindingValue> to(kBlock);
  std::size_t allocations = 0;
  for (auto _ : state) {
    qv::test_support::AllocationCounter counter;
    for (std::size_t i = 0; i < kBlock; ++i) to[i] = from[i];
    allocations += counter.count();
    benchmark::DoNotOptimize(to.data());
  }
  report(state, state.iterations() * kBlock, allocations);
}
BENCHMARK(BM_PathBindingCopy);

// N Person nodes with an integer `age`, 10 KNOWS relationships each to
// uniform random targets, compacted; built once per size.
const GraphStore& graph_of(std::uint64_t nodes) {
  static std::map<std::uint64_t, GraphStore> cache;
  if (auto it = cache.find(nodes); it != cache.end()) return it->second;
  GraphStore g = qv::bench::knows_graph(nodes, 10, {"age"}, [](std::uint64_t i, auto&) {
    return std::vector<ScalarValue>{ScalarValue::integer(static_cast<std::int64_t>(i % 100))};
  });
  return cache.emplace(nodes, std::move(g)).first->second;
}

void run_statement(benchmark::State& state, const char* text) {
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  qv::bench::run_counted_statement(state, graph_of(nodes), text, nodes * 10);
}

void BM_StatementPathCount(benchmark::State& state) {
  run_statement(state, "MATCH p = (a:Person)-[r]->(b) RETURN count(p) AS c");
}
BENCHMARK(BM_StatementPathCount)->Arg(100'000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_StatementPathLength(benchmark::State& state) {
  run_statement(state, "MATCH p = (a:Person)-[r]->(b) WITH p RETURN sum(length(p)) AS c");
}
BENCHMARK(BM_StatementPathLength)->Arg(100'000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_StatementReturnPath(benchmark::State& state) { run_statement(state, "MATCH p = (a:Person)-[r]->(b) RETURN p"); }
BENCHMARK(BM_StatementReturnPath)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
