// Statements through the in-process facade on the real node (below any
// Python): a point read by a property, and a single-node CREATE up to its
// answer (the log is synced by group commit, not per write).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "embedded/database.h"
#include "embedded/database_core.h"
#include "storage/temp_dir.h"

namespace qv::embedded {
namespace {

query::Query cypher(std::string text, std::map<std::string, nlohmann::json> parameters = {}) {
  query::Query q;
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
  void run(query::Query q) {
    auto r = db->query(std::move(q));
    if (!r) types::panic(r.error().display());
  }
};

// 1,000 nodes :P {id, name} in project b, with an index on id or without.
void load_points(Opened& o, bool indexed) {
  nlohmann::json rows = nlohmann::json::array();
  for (int i = 0; i < 1000; ++i) rows.push_back({{"id", i}, {"name", "n"}});
  o.run(cypher("USE b UNWIND $rows AS r CREATE (:P {id: r.id, name: r.name})", {{"rows", rows}}));
  if (indexed) o.run(cypher("USE b CREATE INDEX p_id FOR (p:P) ON (p.id)"));
}

// CPU seconds the process's threads named `name` have run, from the
// scheduler's own account (/proc/self/task/*/schedstat, in nanoseconds):
// what the writer thread spends, beside the wall time.
double thread_cpu_seconds(const std::string& name) {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string shown;
    std::getline(comm, shown);
    if (shown != name) continue;
    std::ifstream stat(task.path() / "schedstat");
    double on_cpu_ns = 0;
    if (stat >> on_cpu_ns) total += on_cpu_ns / 1e9;
  }
  return total;
}

// Runs body(0) … body(count - 1) on threads of their own; false when any
// returned false.
template <typename Body>
bool on_threads(int count, const Body& body) {
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  for (int t = 0; t < count; ++t) {
    threads.emplace_back([&, t] {
      if (!body(t)) failed = true;
    });
  }
  for (auto& t : threads) t.join();
  return !failed;
}

// The point lookup by an indexed property; /0 without the index (a scan).
void BM_PointRead(benchmark::State& state) {
  Opened o;
  load_points(o, state.range(0) != 0);
  std::int64_t i = 0;
  for (auto _ : state) {
    auto r = o.db->query(cypher("USE b MATCH (p:P {id: $id}) RETURN p.name AS name", {{"id", i++ % 1000}}));
    if (!r || r->rows.size() != 1) state.SkipWithError("read failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointRead)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The indexed point read from range(0) threads at once, 2,000 reads each:
// what concurrent readers share (the plan cache, the published state).
void BM_ConcurrentPointReads(benchmark::State& state) {
  Opened o;
  load_points(o, true);
  const int readers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const bool read = on_threads(readers, [&](int t) {
      bool ok = true;
      for (int i = 0; i < 2000; ++i) {
        auto r =
            o.db->query(cypher("USE b MATCH (p:P {id: $id}) RETURN p.name AS name", {{"id", (t * 131 + i) % 1000}}));
        ok = ok && r && r->rows.size() == 1;
      }
      return ok;
    });
    if (!read) state.SkipWithError("read failed");
  }
  state.SetItemsProcessed(state.iterations() * readers * 2000);
}
BENCHMARK(BM_ConcurrentPointReads)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// Group commit through the facade on the real database: each caller runs
// 1,000 single-node CREATE statements, each answered once applied, then
// flushes (one sync makes them durable); items are the statements answered
// across all callers. Each caller writes its own project: writes to one
// project from several callers at once conflict by design (the later one is
// refused, retryable, as its snapshot is stale).
void BM_GroupCommitCreates(benchmark::State& state) {
  Opened o;
  const int callers = static_cast<int>(state.range(0));
  for (int c = 0; c < callers; ++c) o.run(cypher("CREATE PROJECT g" + std::to_string(c)));
  std::int64_t next = 0;
  // The writer thread, "quorvanta-wal-writer", as the kernel shows its name
  // (cut to 15 characters).
  constexpr char kWriter[] = "quorvanta-wal-w";
  const double writer_before = thread_cpu_seconds(kWriter);
  for (auto _ : state) {
    const std::int64_t first = next;
    const bool written = on_threads(callers, [&](int c) {
      const std::string text = "USE g" + std::to_string(c) + " CREATE (:P {id: $id})";
      for (int i = 0; i < 1000; ++i) {
        auto r = o.db->query(cypher(text, {{"id", first + i}}));
        if (!r) {
          fprintf(stderr, "%s\n", r.error().display().c_str());
          return false;
        }
      }
      auto f = o.db->flush();
      if (!f) fprintf(stderr, "%s\n", f.error().display().c_str());
      return f.has_value();
    });
    next += 1000;
    if (!written) state.SkipWithError("write or flush failed");
  }
  state.SetItemsProcessed(state.iterations() * callers * 1000);
  // The writer's CPU for each write: the bound on throughput once it is busy
  // all the time, and far steadier than the wall time.
  state.counters["writer_us"] =
      (thread_cpu_seconds(kWriter) - writer_before) * 1e6 / static_cast<double>(state.iterations() * callers * 1000);
}
BENCHMARK(BM_GroupCommitCreates)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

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
