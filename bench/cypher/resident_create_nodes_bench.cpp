// Standalone CREATEs of nodes through the engine, on the host (resident
// route declined) and on the create-nodes family over a CPU backend holding
// a current image, in one run; the statement's share only (no commit), over
// a graph of N nodes (the argument). Several shapes: plain values, new and
// known names, temporal values, a RETURN, two nodes; one, two and four
// parameter values; several nodes nothing returns, and a returned property.
#include <benchmark/benchmark.h>

#include <string>

#include "graph/store/graph_store.h"
#include "resident_runs.h"

namespace {

using namespace qv;
using types::LabelId;
using types::PropertyId;
using types::ScalarValue;

void build_people(graph::GraphStore& s, std::uint64_t nodes) {
  (void)s.apply(graph::mutation::DeclareLabel{"P", LabelId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"id", PropertyId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"name", PropertyId(2)});
  bench::insert_keyed_nodes(s, nodes);
}

void run(benchmark::State& state, const char* text) {
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  const bench::ResidentGraph& f = bench::resident_graph(nodes, build_people, std::uint64_t{1} << 32);
  cypher::exec::ExecutionContext context = bench::graph_context(f);
  bench::offer_writes(context, f, nodes + 1, 1);
  context.parameters.emplace("id", execution::ResultValue(ScalarValue::integer(7)));
  context.parameters.emplace("name", execution::ResultValue(ScalarValue::string("a name")));
  context.parameters.emplace("age", execution::ResultValue(ScalarValue::integer(41)));
  context.parameters.emplace("score", execution::ResultValue(ScalarValue::float_(0.75)));
  const bool resident = state.range(1) != 0;
  bench::run_resident_statement(state, context, text, resident,
                                resident ? std::optional(cypher::resident::ResidentFamily::CreateNodes) : std::nullopt);
}

void BM_CreateNodePlain(benchmark::State& state) { run(state, "CREATE (:P {id: $id, name: $name, age: 3})"); }
void BM_CreateNodeNewNames(benchmark::State& state) { run(state, "CREATE (:Q:R {k: 1, v: 'x', w: true})"); }
void BM_CreateNodeTemporal(benchmark::State& state) {
  run(state, "CREATE (:P {id: $id, on: date('2020-01-02'), d: duration('P1D')})");
}
void BM_CreateNodeReturned(benchmark::State& state) {
  run(state, "CREATE (n:P {id: $id, name: $name}) RETURN n, n.name");
}
void BM_CreateTwoNodes(benchmark::State& state) { run(state, "CREATE (:P {id: $id}), (b:P {name: $name}) RETURN b"); }
// Several nodes nothing returns, of several property kinds; one node whose
// property alone is returned.
void BM_CreateThreeNodes(benchmark::State& state) {
  run(state, "CREATE (:P {id: $id}), (:P {name: $name, on: true}), (:Q {score: $score, k: 'x'})");
}
void BM_CreateNodePropertyReturned(benchmark::State& state) {
  run(state, "CREATE (n:P {id: $id, name: $name}) RETURN n.name");
}
// One, two and four parameter values of the kinds a load writes.
void BM_CreateNodeOneProperty(benchmark::State& state) { run(state, "CREATE (:P {id: $id})"); }
void BM_CreateNodeTwoProperties(benchmark::State& state) { run(state, "CREATE (:P {id: $id, name: $name})"); }
void BM_CreateNodeFourProperties(benchmark::State& state) {
  run(state, "CREATE (:P {id: $id, name: $name, age: $age, score: $score})");
}

#define QV_CREATE_BENCH(name) BENCHMARK(name)->ArgsProduct({{1'000, 100'000}, {0, 1}})->ArgNames({"nodes", "resident"})
QV_CREATE_BENCH(BM_CreateNodePlain);
QV_CREATE_BENCH(BM_CreateNodeNewNames);
QV_CREATE_BENCH(BM_CreateNodeTemporal);
QV_CREATE_BENCH(BM_CreateNodeReturned);
QV_CREATE_BENCH(BM_CreateTwoNodes);
QV_CREATE_BENCH(BM_CreateThreeNodes);
QV_CREATE_BENCH(BM_CreateNodePropertyReturned);
QV_CREATE_BENCH(BM_CreateNodeOneProperty);
QV_CREATE_BENCH(BM_CreateNodeTwoProperties);
QV_CREATE_BENCH(BM_CreateNodeFourProperties);

}  // namespace
