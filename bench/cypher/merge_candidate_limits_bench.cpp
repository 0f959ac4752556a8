// The candidate limits the MERGE compiler counts for each request, over N
// Person nodes chained by KNOWS (i -> i + 1, N - 1 relationships) with an
// equality index on Person(id). Shapes: the relationship pair statement's
// clauses over one 5,000-row batch of random (src, dst) pairs (two node
// clauses keyed by the rows, answered by the label count, and the
// relationship clause: through the index, the pairs at the rows' sources,
// read from their adjacency; without it, every KNOWS pair); a node clause
// on a literal key through the index and without it; a relationship clause
// with a literal key. The RandomPairs shapes count every pair over 1M Person
// nodes joined by N relationships between random people (the argument), as
// batches of new random pairs leave them: first nodes repeat, so the pass
// over every pair goes on to its later passes; with the index the rows'
// sources may be listed instead.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "cypher/resident/merge_candidate_limits.h"
#include "graph/index/catalog.h"
#include "graph/store_index/store_index_graph.h"
#include "resident_runs.h"

namespace {

using namespace qv;
using Command = execution::ResidentRowBoundRelationshipCommand;

const graph::IndexCatalog& person_index(const bench::ResidentGraph& g) {
  static std::map<const bench::ResidentGraph*, std::unique_ptr<graph::IndexCatalog>> made;
  auto& catalog = made[&g];
  if (!catalog) {
    catalog = std::make_unique<graph::IndexCatalog>();
    (void)catalog->create_with_vector_population(
        graph::StoreIndexGraph(g.store),
        {"person_id", graph::GraphIndexKind::Equality, types::LabelId(1), {types::PropertyId(1)}, false}, true);
  }
  return *catalog;
}

execution::ResidentMergeRequest request(std::vector<Command> commands) {
  execution::ResidentMergeRequest q;
  q.label_names = {"Person"};
  q.label_ids = {types::LabelId(1)};
  q.property_names = {"id"};
  q.property_ids = {types::PropertyId(1)};
  q.relationship_type_names = {"KNOWS"};
  q.relationship_type_ids = {types::RelationshipTypeId(1)};
  q.commands = std::move(commands);
  return q;
}

// The request with one batch of random (src, dst) pairs among N ids: input
// slot 0 is the target's key, 1 the source's.
execution::ResidentMergeRequest with_rows(execution::ResidentMergeRequest q, std::uint64_t nodes) {
  std::mt19937_64 rng(7);
  q.input_keys = {"dst", "src"};
  for (int i = 0; i < 5'000; ++i) {
    q.inputs.add(0, types::ScalarValue::integer(static_cast<std::int64_t>(rng() % nodes)));
    q.inputs.add(1, types::ScalarValue::integer(static_cast<std::int64_t>(rng() % nodes)));
    q.inputs.end_row();
  }
  return q;
}

Command node(execution::ResidentRowCreateValueInput key) {
  Command k;
  k.kind = Command::Kind::MergeNode;
  k.labels = {0};
  k.keys = {{std::move(key), 0}};
  return k;
}
Command relationship(std::vector<execution::ResidentRowCreateProperty> keys) {
  Command k;
  k.kind = Command::Kind::MergeRelationship;
  k.start = 0;
  k.end = 1;
  k.keys = std::move(keys);
  return k;
}

void run(benchmark::State& state, execution::ResidentMergeRequest q, bool indexed, bool rows = false) {
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  if (rows) q = with_rows(std::move(q), nodes);
  const bench::ResidentGraph& g = bench::resident_graph(nodes, bench::build_person_chain);
  const graph::IndexCatalog* indexes = indexed ? &person_index(g) : nullptr;
  for (auto _ : state) {
    auto limits = cypher::resident::merge_candidate_limits(g.store, indexes, q);
    if (!limits) {
      state.SkipWithError(limits.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(limits->data());
  }
}

constexpr std::uint64_t kRandomPairPeople = 1'000'000;

// 1M Person nodes {id: i} and N KNOWS relationships between random people.
void build_random_pairs(graph::GraphStore& s, std::uint64_t relationships) {
  bench::build_person_chain(s, 1);
  for (std::uint64_t i = 1; i < kRandomPairPeople; ++i) {
    graph::NodeInput in{types::NodeId(i + 1),
                        types::Layer::OBSERVED,
                        1,
                        {types::LabelId(1)},
                        {{types::PropertyId(1), types::ScalarValue::integer(static_cast<std::int64_t>(i))}}};
    (void)s.apply(graph::mutation::InsertNode{std::move(in)});
  }
  std::mt19937_64 rng(11);
  for (std::uint64_t i = 0; i < relationships; ++i) {
    graph::EdgeInput in{types::EdgeId(i + 1),
                        types::NodeId(rng() % kRandomPairPeople + 1),
                        types::NodeId(rng() % kRandomPairPeople + 1),
                        types::RelationshipTypeId(1),
                        types::Layer::OBSERVED,
                        1,
                        {}};
    (void)s.apply(graph::mutation::InsertEdge{std::move(in)});
  }
}

void run_random_pairs(benchmark::State& state, bool indexed) {
  const auto q = with_rows(request({node(execution::ResidentRowCreateValueInput::of_input(1)),
                                    node(execution::ResidentRowCreateValueInput::of_input(0)), relationship({})}),
                           kRandomPairPeople);
  const bench::ResidentGraph& g = bench::resident_graph(static_cast<std::uint64_t>(state.range(0)), build_random_pairs);
  const graph::IndexCatalog* indexes = indexed ? &person_index(g) : nullptr;
  for (auto _ : state) {
    auto limits = cypher::resident::merge_candidate_limits(g.store, indexes, q);
    if (!limits) {
      state.SkipWithError(limits.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(limits->data());
  }
}

const auto kSource = execution::ResidentRowCreateValueInput::of_input(1);
const auto kTarget = execution::ResidentRowCreateValueInput::of_input(0);
const auto kLiteral = execution::ResidentRowCreateValueInput::of_literal(types::ScalarValue::integer(42));

void BM_MergeLimitsRelationshipPair(benchmark::State& state) {
  run(state, request({node(kSource), node(kTarget), relationship({})}), true, true);
}
void BM_MergeLimitsRelationshipPairEveryPair(benchmark::State& state) {
  run(state, request({node(kSource), node(kTarget), relationship({})}), false, true);
}
void BM_MergeLimitsLiteralKeyIndexed(benchmark::State& state) { run(state, request({node(kLiteral)}), true); }
void BM_MergeLimitsLiteralKeyScanned(benchmark::State& state) { run(state, request({node(kLiteral)}), false); }
void BM_MergeLimitsRelationshipLiteralKey(benchmark::State& state) {
  run(state, request({node(kSource), node(kTarget), relationship({{kLiteral, 0}})}), true, true);
}
void BM_MergeLimitsRelationshipLiteralKeyEveryPair(benchmark::State& state) {
  run(state, request({node(kSource), node(kTarget), relationship({{kLiteral, 0}})}), false, true);
}

BENCHMARK(BM_MergeLimitsRelationshipPair)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeLimitsLiteralKeyIndexed)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeLimitsLiteralKeyScanned)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeLimitsRelationshipLiteralKey)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeLimitsRelationshipPairEveryPair)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeLimitsRelationshipLiteralKeyEveryPair)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_MergeLimitsRandomPairs(benchmark::State& state) { run_random_pairs(state, true); }
void BM_MergeLimitsRandomPairsEveryPair(benchmark::State& state) { run_random_pairs(state, false); }
BENCHMARK(BM_MergeLimitsRandomPairs)
    ->Arg(20'000)
    ->Arg(50'000)
    ->Arg(150'000)
    ->Arg(600'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeLimitsRandomPairsEveryPair)
    ->Arg(20'000)
    ->Arg(50'000)
    ->Arg(150'000)
    ->Arg(600'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
