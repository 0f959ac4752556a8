// Row CREATEs whose MATCH is keyed (`MATCH (c:C {id: $k}) CREATE ...`,
// `UNWIND $rows AS r MATCH (c:C {id: r.k}) CREATE ...`) through the
// database, over 100,000 and 1,000,000 stored :C nodes with an index on
// each key: a statement's wall time from query to rows on the CPU resident
// programs and on the device. Shapes: one integer or one text key of a
// parameter, two integer keys of a parameter, and UNWINDs of 1,000 and
// 10,000 rows of integer or text keys (or two integer keys) spread over
// the nodes; and statements that add fresh texts (`$t`, or `r.t` of 1,000
// rows) sorting before, among or after the stored ones, each run its own.
// Each run creates, so each case runs a fixed few times after
// two untimed runs, each after the images have taken the last one's
// writes (untimed). A statement's time includes taking the previous
// statement's writes into the device image; the first such after a load
// also reads the image's texts back once, which the second untimed run
// pays.
// `row_mutation_share` is the fraction of runs the row mutation family
// answered, so a silent fallback to the host never passes for a resident
// figure; `create_nodes_share` the same for the create-nodes family, which
// answers the plain `CREATE (:C {name: $t})`.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "cypher/resident/dispatch.h"
#include "database_roads.h"
#include "embedded/database.h"

namespace qv::embedded {
namespace row_create_keyed_database_bench {

using bench::Cpu;
using bench::Metal;
using bench::Road;

struct Shape {
  const char* cypher;
  bool text;          // the key is the node's text `name`, else its integer `id`
  std::int64_t rows;  // UNWIND rows; 0: one key of a parameter
  // The fresh texts' first bytes ("b" below every stored `c<i>`, "c5_"
  // among them, "d" above); none: no fresh texts.
  const char* fresh = nullptr;
};
constexpr Shape kShapes[] = {
    {"USE b MATCH (c:C {id: $k}) CREATE (c)-[:COPY]->(:N {n: c.n})", false, 0},
    {"USE b MATCH (c:C {name: $k}) CREATE (c)-[:COPY]->(:N {n: c.n})", true, 0},
    {"USE b MATCH (c:C {id: $k, n: $k}) CREATE (c)-[:COPY]->(:N {n: c.n})", false, 0},
    {"USE b UNWIND $rows AS r MATCH (c:C {id: r.k}) CREATE (c)-[:COPY {v: r.v}]->(:N)", false, 1000},
    {"USE b UNWIND $rows AS r MATCH (c:C {id: r.k}) CREATE (c)-[:COPY {v: r.v}]->(:N)", false, 10000},
    {"USE b UNWIND $rows AS r MATCH (c:C {id: r.k, n: r.k}) CREATE (c)-[:COPY {v: r.v}]->(:N)", false, 1000},
    {"USE b UNWIND $rows AS r MATCH (c:C {name: r.k}) CREATE (c)-[:COPY {v: r.v}]->(:N)", true, 1000},
    {"USE b UNWIND $rows AS r MATCH (c:C {name: r.k}) CREATE (c)-[:COPY {v: r.v}]->(:N)", true, 10000},
    {"USE b MATCH (c:C {id: $k}) CREATE (c)-[:COPY]->(:N {name: $t})", false, 0, "b"},
    {"USE b MATCH (c:C {id: $k}) CREATE (c)-[:COPY]->(:N {name: $t})", false, 0, "d"},
    {"USE b CREATE (:C {name: $t})", false, 0, "c5_"},
    {"USE b CREATE (:C {name: $t})", false, 0, "b"},
    {"USE b UNWIND $rows AS r CREATE (:N {name: r.t})", false, 1000, "c5_"},
};

EmbeddedDatabase* database(benchmark::State& state, DeviceKind device, std::int64_t nodes) {
  // Loaded 100,000 nodes a statement, as a write's admission bounds it.
  std::vector<std::string> texts{"CREATE PROJECT b"};
  for (std::int64_t first = 0; first < nodes; first += 100000)
    texts.push_back("USE b UNWIND range(" + std::to_string(first) + ", " +
                    std::to_string(std::min(nodes, first + 100000) - 1) +
                    ") AS i CREATE (:C {id: i, name: 'c' + toString(i), n: i})");
  texts.push_back("USE b CREATE INDEX c_id FOR (n:C) ON (n.id)");
  texts.push_back("USE b CREATE INDEX c_name FOR (n:C) ON (n.name)");
  return bench::hold_database(
      state, "row create keyed " + std::to_string(static_cast<int>(device)) + " " + std::to_string(nodes), device,
      texts);
}

nlohmann::json key(bool text, std::int64_t i) {
  return text ? nlohmann::json("c" + std::to_string(i)) : nlohmann::json(i);
}

// range(0): shape, range(1): stored nodes, range(2): road.
void BM_RowCreateKeyedMatchThroughDatabase(benchmark::State& state) {
  const Shape& shape = kShapes[static_cast<std::size_t>(state.range(0))];
  const std::int64_t nodes = state.range(1);
  const auto road = static_cast<Road>(state.range(2));
  EmbeddedDatabase* db = database(state, road == Metal ? DeviceKind::Metal : DeviceKind::Cpu, nodes);
  if (!db) return;
  std::map<std::string, nlohmann::json> parameters;
  // Texts no earlier run of any case has added.
  static std::int64_t fresh_count = 0;
  const auto fresh = [&](std::map<std::string, nlohmann::json>& p) {
    if (!shape.fresh) return;
    if (shape.rows == 0) {
      p["t"] = shape.fresh + std::to_string(fresh_count++);
      return;
    }
    nlohmann::json rows = nlohmann::json::array();
    for (std::int64_t i = 0; i < shape.rows; ++i) rows.push_back({{"t", shape.fresh + std::to_string(fresh_count++)}});
    p["rows"] = std::move(rows);
  };
  if (shape.fresh) {
    parameters["k"] = key(false, nodes / 2 + 7);
  } else if (shape.rows == 0) {
    parameters["k"] = key(shape.text, nodes / 2 + 7);
  } else {
    nlohmann::json rows = nlohmann::json::array();
    const std::int64_t step = nodes / shape.rows;
    for (std::int64_t i = 0; i < shape.rows; ++i) rows.push_back({{"k", key(shape.text, i * step + 3)}, {"v", i}});
    parameters["rows"] = std::move(rows);
  }
  const auto answers_of = [](cypher::resident::ResidentFamily family) {
    return cypher::resident::resident_route_counts_for_testing()[static_cast<std::size_t>(family)];
  };
  const auto answers = [&] { return answers_of(cypher::resident::ResidentFamily::RowMutation); };
  const auto created = [&] { return answers_of(cypher::resident::ResidentFamily::CreateNodes); };
  // Two untimed runs first: the first device search of an image's index
  // copies its keys to the device, and the first write the image takes
  // reads its texts back, once per image.
  for (int warm = 0; warm < 2; ++warm) {
    server::wait_for_resident_rebuilds_for_testing();
    query::Query q;
    q.cypher = shape.cypher;
    q.parameters = parameters;
    fresh(q.parameters);
    if (auto r = db->query(std::move(q)); !r) {
      state.SkipWithError(r.error().display().c_str());
      return;
    }
  }
  std::uint64_t runs = 0, answered = 0, answered_create = 0;
  for (auto _ : state) {
    state.PauseTiming();
    server::wait_for_resident_rebuilds_for_testing();
    query::Query q;
    q.cypher = shape.cypher;
    q.parameters = parameters;
    fresh(q.parameters);
    state.ResumeTiming();
    const std::uint64_t before = answers(), before_create = created();
    auto r = db->query(std::move(q));
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
    answered += answers() - before;
    answered_create += created() - before_create;
    ++runs;
  }
  state.counters["row_mutation_share"] = runs ? static_cast<double>(answered) / static_cast<double>(runs) : 0.0;
  state.counters["create_nodes_share"] = runs ? static_cast<double>(answered_create) / static_cast<double>(runs) : 0.0;
}
// In the order that loads each database once.
void each_run(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "nodes", "road"});
  for (const std::int64_t nodes : {100000, 1000000})
    for (const int road : {Cpu, Metal})
      for (std::int64_t shape = 0; shape < static_cast<std::int64_t>(std::size(kShapes)); ++shape)
        b->Args({shape, nodes, road});
}
BENCHMARK(BM_RowCreateKeyedMatchThroughDatabase)
    ->Apply(each_run)
    ->Iterations(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace row_create_keyed_database_bench
}  // namespace qv::embedded
