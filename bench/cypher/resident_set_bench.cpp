// SET and REMOVE over matched nodes through the engine, on the host
// (resident route declined) and on the resident route over a CPU backend
// holding a current image of the same graph, in one run: N nodes (the
// argument), all P with an integer id and a string name; the statement's
// share only (no commit).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "cypher/exec/query_engine.h"
#include "cypher/resident/dispatch.h"
#include "execution/cpu/cpu_backend.h"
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
  bench::insert_named_nodes(s, nodes);
}

void run(benchmark::State& state, const char* text) {
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  const bench::ResidentGraph& f = bench::resident_graph(nodes, build_people, std::uint64_t{1} << 34);
  cypher::exec::ExecutionContext context = bench::graph_context(f);
  bench::offer_writes(context, f, nodes + 1, 1);
  const bool resident = state.range(1) != 0;
  bench::run_resident_statement(state, context, text, resident,
                                resident ? std::optional(cypher::resident::ResidentFamily::Mutation) : std::nullopt);
}

// A map parameter merged into, or replacing, every matched node's
// properties.
void run_with_map(benchmark::State& state, const char* text) {
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  const bench::ResidentGraph& f = bench::resident_graph(nodes, build_people, std::uint64_t{1} << 34);
  cypher::exec::ExecutionContext context = bench::graph_context(f);
  bench::offer_writes(context, f, nodes + 1, 1);
  execution::ResultValue::Map map =
      execution::ResultValue::Map::from_entries({{"flag", execution::ResultValue(ScalarValue::boolean(true))},
                                                 {"score", execution::ResultValue(ScalarValue::float_(1.5))},
                                                 {"tag", execution::ResultValue(ScalarValue::string("t"))}});
  context.parameters.emplace("m", execution::ResultValue(std::move(map)));
  const bool resident = state.range(1) != 0;
  bench::run_resident_statement(state, context, text, resident,
                                resident ? std::optional(cypher::resident::ResidentFamily::Mutation) : std::nullopt);
}
void BM_SetParameterMap(benchmark::State& state) { run_with_map(state, "MATCH (n:P) SET n += $m"); }
void BM_SetReplacedByParameterMap(benchmark::State& state) { run_with_map(state, "MATCH (n:P) SET n = $m"); }

// A constant list on every node, alone or under a RETURN that reads
// something else; a map merged in, then summed.
void BM_SetList(benchmark::State& state) { run(state, "MATCH (n:P) SET n.tags = [1, 2, 3]"); }
void BM_SetListThenReturnId(benchmark::State& state) {
  run(state, "MATCH (n:P) WHERE n.id < 100000 SET n.tags = [1, 2, 3] RETURN n.id");
}
void BM_SetMapThenSum(benchmark::State& state) { run(state, "MATCH (n:P) SET n += {c: 5} RETURN sum(n.c) AS s"); }

// A WITH passing the node on, with its own WHERE, before the SET.
void BM_SetAfterPassingWith(benchmark::State& state) {
  run(state, "MATCH (n:P) WITH n WHERE n.id % 2 = 0 SET n.flag = true, n.id = n.id + 1");
}

void BM_SetAllMatched(benchmark::State& state) { run(state, "MATCH (n:P) SET n.flag = true, n.id = n.id + 1"); }
void BM_SetFilteredLabels(benchmark::State& state) {
  run(state, "MATCH (n:P) WHERE n.id < 100000 SET n:Q REMOVE n.name");
}
// A RETURN after the write: one sum over every node, and a property of
// each of 100K nodes.
void BM_SetThenSum(benchmark::State& state) { run(state, "MATCH (n:P) SET n.id = n.id + 1 RETURN sum(n.id) AS s"); }
void BM_SetThenReturnProperty(benchmark::State& state) {
  run(state, "MATCH (n:P) WHERE n.id < 100000 SET n.flag = 1 RETURN n.id");
}
// Values computed on each row: a product written to every node, the same
// with the written value and a text returned on every row, and a float
// written to 100K nodes and a value computed from it returned.
void BM_SetProduct(benchmark::State& state) { run(state, "MATCH (n:P) SET n.x = n.id * 2"); }
void BM_SetThenReturnRowValues(benchmark::State& state) {
  run(state, "MATCH (n:P) SET n.x = n.id * 2 RETURN n.x, n.name");
}
void BM_SetFloatThenReturnComputed(benchmark::State& state) {
  run(state, "MATCH (n:P) WHERE n.id < 100000 SET n.f = n.id * 1.5 RETURN n.f * 2 AS g");
}
// A quotient and a remainder of every node.
void BM_SetQuotients(benchmark::State& state) { run(state, "MATCH (n:P) SET n.q = n.id / 3, n.r = n.id % 7"); }

// The matched nodes collected, one value of them read before the writes,
// unwound and each given one text: the list of every name (its length
// bounds the graph to 4,096 nodes on the resident route), and a count of
// the nodes holding one name.
void BM_SetCollectedList(benchmark::State& state) {
  run(state,
      "MATCH (a:P) WITH collect(a) AS ns WITH ns, [x IN ns | x.name] AS old "
      "UNWIND ns AS u SET u.name = 'renamed' RETURN u.name, old");
}
void BM_SetCollectedCount(benchmark::State& state) {
  run(state,
      "MATCH (a:P) WITH collect(a) AS ns WITH ns, [x IN ns WHERE x.name = 'p7'] AS hits "
      "UNWIND ns AS u SET u.name = 'renamed' RETURN u.name, size(hits)");
}

// SET along paths over a chain of N Person nodes (N - 1 KNOWS
// relationships): every relationship, a relationship from its start node's
// value, the end nodes of 100K of them, and the second relationship of
// every two-hop path.
void run_chain(benchmark::State& state, const char* text) {
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  const bench::ResidentGraph& f = bench::resident_graph(nodes, bench::build_person_chain, std::uint64_t{1} << 34);
  cypher::exec::ExecutionContext context = bench::graph_context(f);
  bench::offer_writes(context, f, nodes + 1, nodes + 1);
  const bool resident = state.range(1) != 0;
  bench::run_resident_statement(state, context, text, resident,
                                resident ? std::optional(cypher::resident::ResidentFamily::Mutation) : std::nullopt);
}
void BM_SetRelationships(benchmark::State& state) { run_chain(state, "MATCH (a:Person)-[r:KNOWS]->(b) SET r.w = 1"); }
void BM_SetRelationshipsFromStart(benchmark::State& state) {
  run_chain(state, "MATCH (a:Person)-[r:KNOWS]->(b) SET r.w = a.id");
}
void BM_SetFilteredEndNodes(benchmark::State& state) {
  run_chain(state, "MATCH (a:Person)-[r:KNOWS]->(b) WHERE a.id < 100000 SET b:Reached, b.seen = true");
}
void BM_SetSecondHop(benchmark::State& state) {
  run_chain(state, "MATCH (a:Person)-[:KNOWS]->(b)-[s:KNOWS]->(c) SET s.mid = true");
}
// Two clauses along the paths, and a RETURN after the writes: one sum over
// every relationship, and two properties of each of 100K paths.
void BM_SetTwoClauses(benchmark::State& state) {
  run_chain(state, "MATCH (a:Person)-[r:KNOWS]->(b) SET r.w = 1 SET b.x = 2");
}
void BM_SetRelationshipsThenSum(benchmark::State& state) {
  run_chain(state, "MATCH (a:Person)-[r:KNOWS]->(b) SET r.w = a.id RETURN sum(r.w) AS s");
}
void BM_SetEndNodesThenReturn(benchmark::State& state) {
  run_chain(state, "MATCH (a:Person)-[r:KNOWS]->(b) WHERE a.id < 100000 SET b.seen = 1 RETURN b.id, r.w");
}
// Counts after the writes: the rows, each of 100K end nodes' properties
// beside its id, and the texts a SET joined on every relationship.
void BM_SetRelationshipsThenCount(benchmark::State& state) {
  run_chain(state, "MATCH (a:Person)-[r:KNOWS]->(b) SET r.w = 1 RETURN count(*) AS c");
}
void BM_SetEndNodesThenKeys(benchmark::State& state) {
  run_chain(state, "MATCH (a:Person)-[r:KNOWS]->(b) WHERE a.id < 100000 SET b.seen = true RETURN b.id, size(keys(b))");
}
void BM_SetJoinedTextsThenCount(benchmark::State& state) {
  run_chain(state, "MATCH (a:Person)-[r:KNOWS]->(b) SET r.t = 'w', r.t = r.t + '!' RETURN count(r.t) AS c");
}

// Values read from the other end of each path, where no row writes what
// another reads: each node ends one path and starts the next.
void BM_SetFromNextNode(benchmark::State& state) { run_chain(state, "MATCH (a:Person)-[:KNOWS]->(b) SET a.x = b.id"); }
void BM_SetBothEndsFromEachOther(benchmark::State& state) {
  run_chain(state, "MATCH (a:Person)-[r:KNOWS]->(b) SET a.next = b.id, b.prev = a.id");
}
void BM_SetFromNextNodeThenSum(benchmark::State& state) {
  run_chain(state, "MATCH (a:Person)-[:KNOWS]->(b) SET a.x = b.id + 1 RETURN sum(a.x) AS s");
}

// SET after an OPTIONAL MATCH that matches nothing (a label or a type the
// graph does not hold): the writes on the matched nodes alone.
void BM_SetBesideMissingLabel(benchmark::State& state) {
  run(state, "MATCH (n:P) OPTIONAL MATCH (n)-[:R]->(m:Missing) SET n.flag = true, m.flag = true");
}
void BM_SetBesideMissingLabelThenSum(benchmark::State& state) {
  run(state, "MATCH (n:P) OPTIONAL MATCH (n)-[:R]->(m:Missing) SET n.x = n.id + 1 RETURN sum(n.x) AS s");
}
void BM_SetBesideMissingTypeThenReturn(benchmark::State& state) {
  run(state, "MATCH (n:P) WHERE n.id < 100000 OPTIONAL MATCH (n)-[r:NONE]-(m) SET n.tag = m.name RETURN n.id");
}

// SET after an OPTIONAL MATCH that matches on some rows, over the chain:
// on all but the last node (a value read from the other end), on one row
// only (items on both sides), and a RETURN of the optional entity or a
// count of what was written on it.
void BM_SetOptionalNext(benchmark::State& state) {
  run_chain(state, "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) SET a.next = b.id");
}
void BM_SetOptionalAfterPassingWith(benchmark::State& state) {
  run_chain(state, "MATCH (a:Person) WITH a WHERE a.id % 2 = 0 OPTIONAL MATCH (a)-[:KNOWS]->(b) SET a.next = b.id");
}
void BM_SetOptionalMostlyMissing(benchmark::State& state) {
  run_chain(state, "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b {id: 7}) SET b.hit = true, a.checked = true");
}
void BM_SetOptionalThenReturn(benchmark::State& state) {
  run_chain(state,
            "MATCH (a:Person) WHERE a.id < 100000 OPTIONAL MATCH (a)<-[r:KNOWS]-(b) SET a.prev = b.id RETURN a.id, b");
}
void BM_SetOptionalThenCount(benchmark::State& state) {
  run_chain(state, "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) SET b.seen = true RETURN count(b.seen) AS c");
}

// The same with the OPTIONAL MATCH's own WHERE: an equality on the reached
// node matching one row, a WHERE that keeps every match, and one on 100K
// start nodes returning the optional entity.
void BM_SetOptionalWhereMostlyMissing(benchmark::State& state) {
  run_chain(state,
            "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) WHERE b.id = 7 SET b.hit = true, a.checked = true");
}
void BM_SetOptionalWhereTrue(benchmark::State& state) {
  run_chain(state, "MATCH (a:Person) OPTIONAL MATCH (a)<-[:KNOWS]-(b) WHERE true SET a.prev = b.id");
}
void BM_SetOptionalWhereThenReturn(benchmark::State& state) {
  run_chain(state,
            "MATCH (a:Person) WHERE a.id < 100000 OPTIONAL MATCH (a)-[:KNOWS]->(b) WHERE 500 = b.id "
            "SET a.x = b.id RETURN a.id, b");
}

// A value each row reads from what the row before wrote (each node ends
// one path and starts the next), the same with a sum after it, and two
// clauses that meet every node in the same order either way.
void BM_SetCarriedDownChain(benchmark::State& state) {
  run_chain(state, "MATCH (a:Person)-[:KNOWS]->(b) SET b.id = a.id + 2");
}
void BM_SetCarriedDownChainThenSum(benchmark::State& state) {
  run_chain(state, "MATCH (a:Person)-[:KNOWS]->(b) SET b.id = a.id + 2 RETURN sum(b.id) AS s");
}
void BM_SetTwoClausesMeetingInOrder(benchmark::State& state) {
  run_chain(state, "MATCH (a:Person)-[:KNOWS]->(b) SET a.x = b.id SET b.id = 7");
}

BENCHMARK(BM_SetCarriedDownChain)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetCarriedDownChainThenSum)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetTwoClausesMeetingInOrder)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetOptionalNext)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetOptionalAfterPassingWith)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetOptionalMostlyMissing)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetOptionalThenReturn)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetOptionalThenCount)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetOptionalWhereMostlyMissing)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetOptionalWhereTrue)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetOptionalWhereThenReturn)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetFromNextNode)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetBothEndsFromEachOther)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetFromNextNodeThenSum)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetBesideMissingLabel)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetBesideMissingLabelThenSum)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetAfterPassingWith)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetParameterMap)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetList)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetListThenReturnId)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetMapThenSum)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetReplacedByParameterMap)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetBesideMissingTypeThenReturn)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetRelationships)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetRelationshipsFromStart)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetFilteredEndNodes)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetSecondHop)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetTwoClauses)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetRelationshipsThenSum)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetEndNodesThenReturn)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetRelationshipsThenCount)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetEndNodesThenKeys)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetJoinedTextsThenCount)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetCollectedList)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{4'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetCollectedCount)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{100'000, 1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetAllMatched)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetFilteredLabels)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetThenSum)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetThenReturnProperty)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetProduct)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetThenReturnRowValues)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetFloatThenReturnComputed)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetQuotients)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// coalesce in a SET's value: of every node (the first argument always
// null), the same under a sum, and a counter along the chain each middle
// node reads on one row and writes on the next.
void BM_SetCoalesce(benchmark::State& state) { run(state, "MATCH (n:P) SET n.x = coalesce(n.missing, n.id, 0)"); }
void BM_SetCoalesceThenSum(benchmark::State& state) {
  run(state, "MATCH (n:P) SET n.x = coalesce(n.name, n.id), n.y = coalesce(n.id * 2, 0) RETURN sum(n.y) AS s");
}
void BM_SetCoalesceCounterDownChain(benchmark::State& state) {
  run_chain(state, "MATCH (a:Person)-[:KNOWS]->(b) SET b.n = coalesce(b.n, a.id, 0) + 1");
}
// Clauses whose order against the rows decides the answer: both write each
// middle node on two rows, and the first reads what the second writes on
// an earlier row; then a count of the entities an optional part binds.
void BM_SetTwoClausesCrossingRows(benchmark::State& state) {
  run_chain(state, "MATCH (a:Person)-[:KNOWS]->(b) SET a.x = 1 SET b.x = 2");
}
void BM_SetClauseReadsLaterWrite(benchmark::State& state) {
  run_chain(state, "MATCH (a:Person)-[:KNOWS]->(b) SET b.x = a.id SET a.id = 0");
}
void BM_SetOptionalThenCountEntities(benchmark::State& state) {
  run_chain(state, "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) SET a.seen = true RETURN count(b) AS c");
}
BENCHMARK(BM_SetCoalesce)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetCoalesceThenSum)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetCoalesceCounterDownChain)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetTwoClausesCrossingRows)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetClauseReadsLaterWrite)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetOptionalThenCountEntities)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Over a MATCH filtered by a computed test: `%` (cannot fail), `+` (could
// overflow) and an IN list of texts.
void BM_SetModuloFiltered(benchmark::State& state) { run(state, "MATCH (n:P) WHERE n.id % 10 = 3 SET n.flag = true"); }
void BM_SetSumFiltered(benchmark::State& state) { run(state, "MATCH (x:P) WHERE x.id + 1 > 900000 SET x.top = 1"); }
void BM_SetInTextsFiltered(benchmark::State& state) {
  run(state, "MATCH (n:P) WHERE n.name IN ['p1', 'p42', 'p4242', 'p999999'] SET n:Picked");
}
BENCHMARK(BM_SetModuloFiltered)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetSumFiltered)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetInTextsFiltered)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Label tests before the writes: a label the catalog does not know (on no
// node), a label every node holds, and one beside a computed test.
void BM_SetWhereNotUnknownLabel(benchmark::State& state) { run(state, "MATCH (n:P) WHERE NOT n:Q SET n:Q"); }
void BM_SetWhereNotHeldLabel(benchmark::State& state) {
  run(state, "MATCH (n) WHERE NOT n:P OR n.id % 2 = 0 SET n.flag = true");
}
void BM_SetWhereLabelAndTest(benchmark::State& state) {
  run(state, "MATCH (n) WHERE n:P AND n.id % 4 = 1 SET n.x = n.id RETURN count(*) AS c");
}
// Signs in the values: a negated property, and a negated sum in a product.
void BM_SetNegated(benchmark::State& state) { run(state, "MATCH (n:P) SET n.neg = -n.id"); }
void BM_SetNegatedSum(benchmark::State& state) { run(state, "MATCH (n:P) SET n.x = -(n.id + 1) * 2, n.y = +n.id"); }
// A WITH renaming the node before the writes.
void BM_SetAfterRenamingWith(benchmark::State& state) {
  run(state, "MATCH (n:P) WITH n AS m SET m.flag = true, m.id = m.id + 1");
}
void BM_SetAfterRenamingWithWhere(benchmark::State& state) {
  run(state, "MATCH (n:P) WITH n AS m WHERE m.id % 2 = 0 SET m.flag = true, m.id = m.id + 1");
}
void BM_SetAfterRenamingWithThenSum(benchmark::State& state) {
  run(state, "MATCH (n:P) WHERE n.id % 2 = 0 WITH n AS m SET m.x = 1 RETURN sum(m.x) AS s");
}
BENCHMARK(BM_SetWhereNotUnknownLabel)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetWhereNotHeldLabel)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetWhereLabelAndTest)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetNegated)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetNegatedSum)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetAfterRenamingWith)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetAfterRenamingWithWhere)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetAfterRenamingWithThenSum)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// The plain shapes over every matched node: a constant, a value computed
// from the node, a literal map merged in, a new label.
void BM_SetConstant(benchmark::State& state) { run(state, "MATCH (n:P) SET n.x = 1"); }
void BM_SetIdPlusOne(benchmark::State& state) { run(state, "MATCH (n:P) SET n.x = n.id + 1"); }
void BM_SetMergedLiteralMap(benchmark::State& state) { run(state, "MATCH (n:P) SET n += {a: 1}"); }
void BM_SetNewLabel(benchmark::State& state) { run(state, "MATCH (n:P) SET n:Tag"); }
BENCHMARK(BM_SetConstant)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetIdPlusOne)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetMergedLiteralMap)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetNewLabel)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Labels and removals over every matched node: a label every node holds
// (nothing written), one held beside one new, the held label removed, a
// label no node holds removed (nothing written), a property removed, and
// every property replaced by a literal map.
void BM_SetHeldLabel(benchmark::State& state) { run(state, "MATCH (n:P) SET n:P"); }
void BM_SetHeldAndNewLabel(benchmark::State& state) { run(state, "MATCH (n:P) SET n:P:Tag"); }
void BM_RemoveHeldLabel(benchmark::State& state) { run(state, "MATCH (n:P) REMOVE n:P"); }
void BM_RemoveAbsentLabel(benchmark::State& state) { run(state, "MATCH (n:P) REMOVE n:Tag"); }
void BM_RemoveProperty(benchmark::State& state) { run(state, "MATCH (n:P) REMOVE n.name"); }
void BM_SetReplacedLiteralMap(benchmark::State& state) { run(state, "MATCH (n:P) SET n = {a: 1}"); }
BENCHMARK(BM_SetHeldLabel)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetHeldAndNewLabel)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveHeldLabel)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveAbsentLabel)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveProperty)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetReplacedLiteralMap)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
