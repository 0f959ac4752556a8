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

#include <map>
#include <memory>
#include <random>
#include <string>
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

// The graph a shape counts over: the Person chain of N nodes, or 1M Person
// nodes joined by N random relationships.
enum class Graph { Chain, RandomPairs };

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

struct Shape {
  const char* name;
  Graph graph;
  std::vector<Command> commands;
  bool indexed;
  bool rows;  // with one batch of random pairs as the input rows
  std::vector<std::int64_t> args;
};

void run(benchmark::State& state, const Shape& shape) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  auto q = request(shape.commands);
  // Random pairs are drawn among the people the graph holds.
  if (shape.rows) q = with_rows(std::move(q), shape.graph == Graph::Chain ? n : kRandomPairPeople);
  const bench::ResidentGraph& g =
      bench::resident_graph(n, shape.graph == Graph::Chain ? bench::build_person_chain : build_random_pairs);
  const graph::IndexCatalog* indexes = shape.indexed ? &person_index(g) : nullptr;
  for (auto _ : state) {
    auto limits = cypher::resident::merge_candidate_limits(g.store, indexes, q);
    if (!limits) {
      state.SkipWithError(limits.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(limits->data());
  }
}

const bool kRegistered = [] {
  const auto source = execution::ResidentRowCreateValueInput::of_input(1);
  const auto target = execution::ResidentRowCreateValueInput::of_input(0);
  const auto literal = execution::ResidentRowCreateValueInput::of_literal(types::ScalarValue::integer(42));
  const std::vector<Command> pair = {node(source), node(target), relationship({})};
  const std::vector<Command> pair_literal = {node(source), node(target), relationship({{literal, 0}})};
  const std::vector<std::int64_t> chain = {100'000, 1'000'000};
  const std::vector<std::int64_t> random = {20'000, 50'000, 150'000, 600'000};
  const std::vector<Shape> shapes = {
      {"RelationshipPair", Graph::Chain, pair, true, true, chain},
      {"LiteralKeyIndexed", Graph::Chain, {node(literal)}, true, false, chain},
      {"LiteralKeyScanned", Graph::Chain, {node(literal)}, false, false, chain},
      {"RelationshipLiteralKey", Graph::Chain, pair_literal, true, true, chain},
      {"RelationshipPairEveryPair", Graph::Chain, pair, false, true, chain},
      {"RelationshipLiteralKeyEveryPair", Graph::Chain, pair_literal, false, true, chain},
      {"RandomPairs", Graph::RandomPairs, pair, true, true, random},
      {"RandomPairsEveryPair", Graph::RandomPairs, pair, false, true, random},
  };
  for (const Shape& shape : shapes) {
    const std::string name = std::string("BM_MergeLimits") + shape.name;
    auto* b = benchmark::RegisterBenchmark(name.c_str(), [shape](benchmark::State& state) { run(state, shape); });
    for (const std::int64_t n : shape.args) b->Arg(n);
    b->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
