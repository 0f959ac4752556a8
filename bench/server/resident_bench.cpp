// What keeping the execution backend's resident images current adds to a
// write: each benchmark runs without a backend (/0) and with the CPU backend
// bound (/1), through an inline write runtime (no log, no fsync). Figures in
// docs/perf/database.md.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "server/server/cypher_query_engine.h"
#include "server_server/fixture.h"

namespace qv::server {
namespace {

using nlohmann::json;

struct Db {
  testing::Bound b;
  types::ProjectId project;
  std::uint64_t next_request = 1;
  std::uint64_t next_node = 1;

  explicit Db(bool backend) : b(testing::bound_database({}, backend)) {
    b.db->bind_query_engine(std::make_shared<CypherQueryEngine>());
    run("CREATE PROJECT p");
    project = *b.db->resolve_project_name("p");
  }
  void run(std::string query, std::map<std::string, json> parameters = {}) {
    auto r = testing::request(std::move(query));
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = 0x42;
    const std::uint64_t n = next_request++;
    for (int i = 0; i < 8; ++i) bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    r.request_id = types::Uuid(bytes);
    r.parameters = std::move(parameters);
    auto out = b.db->execute(std::move(r), [](QueryStreamEvent) -> types::Result<void> { return {}; });
    if (!out) types::panic(out.error().message());
  }
};

// A one-node write below the engine: encode, admit, prepare, reserve, apply
// and, with a backend, the delta published to the image.
void BM_ResidentCommitOneNode(benchmark::State& state) {
  Db db(state.range(0) != 0);
  for (auto _ : state) {
    dbm::Graph g;
    g.project = db.project;
    g.validation.snapshot = db.b.db->applied_bookmark();
    graph::mutation::InsertNode m;
    m.input.id = types::NodeId{db.next_node++};
    g.mutations.push_back(m);
    auto r = db.b.db->commit_from(std::move(g), db.project, std::nullopt, 7, std::chrono::seconds(10));
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResidentCommitOneNode)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// `CREATE (:P {id: $id})` through the Cypher engine, into a growing project.
void BM_ResidentCreateOneNode(benchmark::State& state) {
  Db db(state.range(0) != 0);
  std::int64_t i = 0;
  for (auto _ : state) db.run("USE p CREATE (:P {id: $id})", {{"id", i++}});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResidentCreateOneNode)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// `UNWIND $rows AS r CREATE (:P {id: r.id, name: r.name})`, 10,000 rows.
void BM_ResidentUnwindCreate10k(benchmark::State& state) {
  Db db(state.range(0) != 0);
  std::int64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    json rows = json::array();
    for (int i = 0; i < 10'000; ++i, ++next) rows.push_back(json{{"id", next}, {"name", "node"}});
    state.ResumeTiming();
    db.run("USE p UNWIND $rows AS r CREATE (:P {id: r.id, name: r.name})", {{"rows", std::move(rows)}});
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_ResidentUnwindCreate10k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::server
