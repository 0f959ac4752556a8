// Existence of a variable-length pattern between two bound nodes on the
// host: a clique of K nodes plus one lone node, every ordered pair tested
// (`MATCH (n), (m) WHERE (n)-[*1..]-(m) RETURN n, m`). The pairs that reach
// the lone node have no trail at all, which a walk of every trail finds only
// after trying them all; the bounded form `[*1..3]` as well, and the same
// question asked by an EXISTS body (its pattern alone, a MATCH naming the
// relationships, a MATCH with a RETURN). Reports the tested pairs as
// items/s and allocs_per_row.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "graph/store/graph_store.h"
#include "statement_runs.h"

namespace {

using namespace qv::graph;
using namespace qv::types;

GraphStore clique_with_a_lone_node(std::uint64_t k) {
  GraphStore g;
  (void)g.apply(mutation::DeclareRelationshipType{"T", RelationshipTypeId(1)});
  for (std::uint64_t i = 1; i <= k + 1; ++i) {
    (void)g.apply(mutation::InsertNode{NodeInput{NodeId(i), Layer::OBSERVED, 1, {}, {}}});
  }
  std::uint64_t id = 1;
  for (std::uint64_t i = 1; i <= k; ++i) {
    for (std::uint64_t j = i + 1; j <= k; ++j) {
      (void)g.apply(mutation::InsertEdge{
          EdgeInput{EdgeId(id++), NodeId(i), NodeId(j), RelationshipTypeId(1), Layer::OBSERVED, 1, {}}});
    }
  }
  return g;
}

void run(benchmark::State& state, const char* text) {
  const auto k = static_cast<std::uint64_t>(state.range(0));
  const GraphStore g = clique_with_a_lone_node(k);
  // Every pair is tested; the rows are the clique's pairs.
  qv::bench::run_counted_statement(state, g, text, (k + 1) * (k + 1));
}

void BM_PatternReachUnbounded(benchmark::State& state) {
  run(state, "MATCH (n), (m) WHERE (n)-[*1..]-(m) RETURN n, m");
}
BENCHMARK(BM_PatternReachUnbounded)->Arg(6)->Arg(12)->Arg(24);

void BM_PatternReachBounded(benchmark::State& state) { run(state, "MATCH (n), (m) WHERE (n)-[*1..3]-(m) RETURN n, m"); }
BENCHMARK(BM_PatternReachBounded)->Arg(6)->Arg(12)->Arg(24);

void BM_PatternReachExistsPattern(benchmark::State& state) {
  run(state, "MATCH (n), (m) WHERE EXISTS { (n)-[*1..]-(m) } RETURN n, m");
}
BENCHMARK(BM_PatternReachExistsPattern)->Arg(6)->Arg(12)->Arg(24);

void BM_PatternReachExistsMatch(benchmark::State& state) {
  run(state, "MATCH (n), (m) WHERE EXISTS { MATCH (n)-[r*1..]-(m) } RETURN n, m");
}
BENCHMARK(BM_PatternReachExistsMatch)->Arg(6)->Arg(12)->Arg(24);

void BM_PatternReachExistsReturn(benchmark::State& state) {
  run(state, "MATCH (n), (m) WHERE EXISTS { MATCH p = (n)-[*1..3]-(m) RETURN p } RETURN n, m");
}
BENCHMARK(BM_PatternReachExistsReturn)->Arg(6)->Arg(12)->Arg(24);

}  // namespace
