// Statements through the in-process facade on the real node (below any
// Python): a point read by a property, and a single-node CREATE up to its
// answer (the log is synced by group commit, not per write).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "embedded/database.h"
#include "embedded/database_core.h"
#include "storage/temp_dir.h"

namespace qv::embedded {
namespace {

client::Query cypher(std::string text, std::map<std::string, nlohmann::json> parameters = {}) {
  client::Query q;
  q.cypher = std::move(text);
  q.parameters = std::move(parameters);
  return q;
}

struct Opened {
  storage::test::TempDir tmp;
  std::unique_ptr<EmbeddedDatabase> db;
  Opened() {
    EmbeddedOptions o;
    o.data_dir = std::filesystem::path(tmp.path()) / "db";
    o.load_embeddings = false;
    o.device = DeviceKind::Cpu;
    o.snapshot_interval = Duration{3600, 0};
    auto opened = EmbeddedDatabase::open(o);
    if (!opened) types::panic(opened.error().display());
    db = std::move(*opened);
    run(cypher("CREATE PROJECT b"));
  }
  ~Opened() { (void)db->close_inner(); }
  void run(client::Query q) {
    auto r = db->query(std::move(q));
    if (!r) types::panic(r.error().display());
  }
};

// The point lookup by an indexed property; /0 without the index (a scan).
void BM_PointRead(benchmark::State& state) {
  Opened o;
  nlohmann::json rows = nlohmann::json::array();
  for (int i = 0; i < 1000; ++i) rows.push_back({{"id", i}, {"name", "n"}});
  o.run(cypher("USE b UNWIND $rows AS r CREATE (:P {id: r.id, name: r.name})", {{"rows", rows}}));
  if (state.range(0) != 0) o.run(cypher("USE b CREATE INDEX p_id FOR (p:P) ON (p.id)"));
  std::int64_t i = 0;
  for (auto _ : state) {
    auto r = o.db->query(cypher("USE b MATCH (p:P {id: $id}) RETURN p.name AS name", {{"id", i++ % 1000}}));
    if (!r || r->rows.size() != 1) state.SkipWithError("read failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointRead)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_CreateOneNode(benchmark::State& state) {
  Opened o;
  std::int64_t i = 0;
  for (auto _ : state) {
    auto r = o.db->query(cypher("USE b CREATE (:P {id: $id})", {{"id", i++}}));
    if (!r) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateOneNode)->Unit(benchmark::kMicrosecond);

// `UNWIND $rows AS r CREATE (:P {id: r.id, name: r.name})`, 10,000 rows a statement.
void BM_UnwindCreate10k(benchmark::State& state) {
  Opened o;
  std::int64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    nlohmann::json rows = nlohmann::json::array();
    for (int i = 0; i < 10'000; ++i) rows.push_back({{"id", next++}, {"name", "node"}});
    auto q = cypher("USE b UNWIND $rows AS r CREATE (:P {id: r.id, name: r.name})", {{"rows", std::move(rows)}});
    state.ResumeTiming();
    auto r = o.db->query(std::move(q));
    if (!r) state.SkipWithError(r.error().display().c_str());
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_UnwindCreate10k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::embedded
