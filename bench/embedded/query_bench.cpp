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

void BM_PointRead(benchmark::State& state) {
  Opened o;
  for (int i = 0; i < 1000; ++i) o.run(cypher("USE b CREATE (:P {id: $id, name: 'n'})", {{"id", i}}));
  std::int64_t i = 0;
  for (auto _ : state) {
    auto r = o.db->query(cypher("USE b MATCH (p:P {id: $id}) RETURN p.name AS name", {{"id", i++ % 1000}}));
    if (!r || r->rows.size() != 1) state.SkipWithError("read failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointRead)->Unit(benchmark::kMicrosecond);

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

}  // namespace
}  // namespace qv::embedded
