// Value matrices through the engine on the host (resident route declined)
// and resident on a CPU backend, in one run: a one-hop match whose rows
// carry a list of entities and literals, crossed with two UNWINDs of its
// indices and kept by an ordering comparison. The graph has N nodes (the
// benchmark's argument), all labelled L, with k = i % 100 (so one node in a
// hundred is a start of `{k: 1}`) and 4 relationships a node to random
// targets.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "resident_runs.h"

namespace {

using namespace qv;

void build(graph::GraphStore& s, std::uint64_t nodes) {
  using types::ScalarValue;
  (void)s.apply(graph::mutation::DeclareLabel{"L", types::LabelId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"k", types::PropertyId(1)});
  (void)s.apply(graph::mutation::DeclareRelationshipType{"T", types::RelationshipTypeId(1)});
  for (std::uint64_t i = 0; i < nodes; ++i) {
    graph::NodeInput in{types::NodeId(i + 1),
                        types::Layer::OBSERVED,
                        1,
                        {types::LabelId(1)},
                        {{types::PropertyId(1), ScalarValue::integer(static_cast<std::int64_t>(i % 100))}}};
    (void)s.apply(graph::mutation::InsertNode{std::move(in)});
  }
  std::mt19937_64 rng(11);
  std::uint64_t id = 1;
  for (std::uint64_t i = 0; i < nodes; ++i) {
    for (int r = 0; r < 4; ++r) {
      graph::EdgeInput e{types::EdgeId(id++),
                         types::NodeId(i + 1),
                         types::NodeId(rng() % nodes + 1),
                         types::RelationshipTypeId(1),
                         types::Layer::OBSERVED,
                         1,
                         {}};
      (void)s.apply(graph::mutation::InsertEdge{std::move(e)});
    }
  }
}

void run(benchmark::State& state, const char* text, bool resident) {
  auto& g = bench::resident_graph(static_cast<std::uint64_t>(state.range(0)), build);
  auto context = bench::graph_context(g);
  context.backend = g.backend.get();
  context.statistics = &*g.statistics;
  context.parameters.emplace("p", execution::ResultValue(types::ScalarValue::integer(1)));
  bench::run_resident_statement(state, context, text, resident);
}

#define QV_MATRIX_BENCH(name, text)                                                     \
  void BM_##name##_Host(benchmark::State& state) { run(state, text, false); }           \
  BENCHMARK(BM_##name##_Host)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond); \
  void BM_##name##_Resident(benchmark::State& state) { run(state, text, true); }        \
  BENCHMARK(BM_##name##_Resident)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond)

#define QV_MATRIX_TAIL(values, op)                                                           \
  " WITH " values                                                                            \
  " AS values UNWIND range(0, size(values) - 1) AS i UNWIND range(0, size(values) - 1) AS j" \
  " WITH values[i] AS lhs, values[j] AS rhs WHERE i <> j WITH lhs, rhs, lhs " op             \
  " rhs AS result"                                                                           \
  " WHERE result RETURN lhs, rhs"

// Eight values: the four entities of the row (which order with nothing) and four literals.
QV_MATRIX_BENCH(MatrixEntities, "MATCH p = (a:L {k: 1})-[r]->(b)" QV_MATRIX_TAIL("[a, r, p, b, 1, 2, 'x', 'y']", "<"));
// The same at 1,000,000 nodes (about 2.5 M rows into the comparison); one
// iteration a run, as the host takes seconds a statement. Named apart so
// that `BM_Matrix` runs do not build the large graph (run it under the
// shared memory lock).
constexpr const char* kMillionMatrix =
    "MATCH p = (a:L {k: 1})-[r]->(b)" QV_MATRIX_TAIL("[a, r, p, b, 1, 2, 'x', 'y']", "<");
void BM_MillionNodeMatrix_Host(benchmark::State& state) { run(state, kMillionMatrix, false); }
BENCHMARK(BM_MillionNodeMatrix_Host)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);
void BM_MillionNodeMatrix_Resident(benchmark::State& state) { run(state, kMillionMatrix, true); }
BENCHMARK(BM_MillionNodeMatrix_Resident)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);
// Twelve values of every kind the family takes, nested lists and a map among them.
QV_MATRIX_BENCH(MatrixMixed, "MATCH p = (a:L {k: 1})-[r]->(b)" QV_MATRIX_TAIL(
                                 "[a, r, p, b, 1, 'x', 2.5, null, [1, 2], [1, null], {k: 1}, true]", "<"));
// Literals only, a parameter start, both directions, `>=`.
QV_MATRIX_BENCH(MatrixLiterals,
                "MATCH p = (a {k: $p})-[r]-(b)" QV_MATRIX_TAIL("[3, 3.0, -1, 'b', 'a', false, 7, 'c']", ">="));

}  // namespace
