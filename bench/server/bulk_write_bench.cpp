// Bulk writes through Cypher below the facade, as the dataset importer sends
// them: JSON `$rows` parameters, the Cypher engine, the database mutation and
// its apply to the store (inline write runtime, no log). Figures in
// docs/perf/datasets.md and docs/perf/engine.md.

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "server/server/cypher_query_engine.h"
#include "server/server/dataset_loader.h"
#include "server_server/fixture.h"

namespace qv::server {
namespace {

using nlohmann::json;

struct EngineDatabase {
  testing::Bound b;
  std::uint64_t next_request = 1;

  // Every statement its own request id, so idempotency never answers one.
  QueryRequest request(std::string query) {
    auto r = testing::request(std::move(query));
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = 0x42;
    std::uint64_t n = next_request++;
    for (int i = 0; i < 8; ++i) bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    r.request_id = types::Uuid(bytes);
    return r;
  }

  EngineDatabase() {
    DatabaseOptions options;
    options.max_write_bytes = 64ull << 20;
    b = testing::bound_database(options);
    b.db->bind_query_engine(std::make_shared<CypherQueryEngine>());
  }

  void run(std::string query, std::map<std::string, json> parameters = {}) {
    auto r = request(std::move(query));
    r.parameters = std::move(parameters);
    auto out = b.db->execute(std::move(r), [](QueryStreamEvent) -> types::Result<void> { return {}; });
    if (!out) types::panic(out.error().message());
  }
  types::Result<void> try_run(std::string query) {
    auto r = request(std::move(query));
    return b.db->execute(std::move(r), [](QueryStreamEvent) -> types::Result<void> { return {}; });
  }
};

// Sends rows in the importer's batches.
void run_rows(EngineDatabase& db, const std::string& statement, const std::vector<json>& rows) {
  for (std::size_t at = 0; at < rows.size(); at += kDatasetBatchRows) {
    json batch = json::array();
    for (std::size_t i = at; i < std::min(rows.size(), at + kDatasetBatchRows); ++i) batch.push_back(rows[i]);
    db.run(statement, {{"rows", std::move(batch)}});
  }
}

// UNWIND $rows AS r CREATE (:P {id: r.id, name: r.name}) with 10,000 rows per
// statement, into a growing project.
void BM_UnwindCreateNodes(benchmark::State& state) {
  EngineDatabase db;
  db.run("CREATE PROJECT p");
  const std::int64_t n = state.range(0);
  std::int64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    json rows = json::array();
    for (std::int64_t i = 0; i < n; ++i, ++next)
      rows.push_back(json{{"id", next}, {"name", "person-" + std::to_string(next)}});
    state.ResumeTiming();
    db.run("USE p UNWIND $rows AS r CREATE (:P {id: r.id, name: r.name})", {{"rows", std::move(rows)}});
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_UnwindCreateNodes)->Arg(10000)->Unit(benchmark::kMillisecond);

// UNWIND $rows AS row MATCH (s:L {k: row.x}), (t:L {k: row.y}) CREATE
// (s)-[:R]->(t) over N indexed nodes, N rows of random pairs in batches of
// the importer's size. One iteration: every batch.
void BM_UnwindMatchCreateRelationships(benchmark::State& state) {
  const auto n = static_cast<std::int64_t>(state.range(0));
  EngineDatabase db;
  db.run("CREATE PROJECT p");
  std::vector<json> nodes;
  for (std::int64_t i = 0; i < n; ++i) nodes.push_back(json{{"id", i}});
  run_rows(db, "USE p UNWIND $rows AS row CREATE (:L {k: row.id})", nodes);
  nodes.clear();
  db.run("USE p CREATE INDEX l_k FOR (n:L) ON (n.k)");
  std::mt19937_64 random(42);
  std::vector<json> edges;
  for (std::int64_t i = 0; i < n; ++i) {
    edges.push_back(json{{"x", static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(n))},
                         {"y", static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(n))}});
  }
  for (auto _ : state) {
    run_rows(db, "USE p UNWIND $rows AS row MATCH (s:L {k: row.x}), (t:L {k: row.y}) CREATE (s)-[:R]->(t)", edges);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_UnwindMatchCreateRelationships)
    ->Arg(20000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// IMPORT DATASET of one bundled dataset into a fresh database, under the
// import's own deadline (one iteration: a second would find it present).
void BM_ImportDataset(benchmark::State& state, const char* name) {
  auto db = std::make_unique<EngineDatabase>();
  for (auto _ : state) {
    auto out = db->try_run(std::string("IMPORT DATASET ") + name);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      break;
    }
  }
}
BENCHMARK_CAPTURE(BM_ImportDataset, fraud, "fraud")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ImportDataset, email, "email")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ImportDataset, social, "social")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ImportDataset, trust, "trust")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ImportDataset, flights, "flights")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ImportDataset, citations, "citations")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ImportDataset, epinions, "epinions")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ImportDataset, overflow, "overflow")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ImportDataset, dblp, "dblp")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv::server
