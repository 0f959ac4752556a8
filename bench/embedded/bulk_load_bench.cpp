// Bulk loads through the in-process facade at the statement size an import
// uses (20,000 rows): nodes by `UNWIND $rows AS r CREATE (...)` of several
// row shapes, and relationships by `UNWIND $rows AS r MATCH (a {key: r.a}),
// (b {key: r.b}) CREATE (a)-[...]->(b)` against an index on an integer or a
// text key. Rows are built outside the timing; each statement is committed
// as the facade commits it (in the log before the call returns).
// `process_us_a_row` is the CPU time of every thread of the process inside
// the timed calls, which the machine's load disturbs less than the wall.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "cypher/resident/dispatch.h"
#include "embedded/database.h"
#include "server/server/resident_publication.h"
#include "storage/temp_dir.h"

namespace qv::embedded {
namespace {

constexpr std::int64_t kBatch = 20'000;

EmbeddedResult<std::unique_ptr<EmbeddedDatabase>> open_fresh(benchmark::State& state,
                                                             const storage::test::TempDir& tmp) {
  EmbeddedOptions o;
  o.data_dir = std::filesystem::path(tmp.path()) / "db";
  o.load_embeddings = false;
  o.device = DeviceKind::Cpu;
  o.snapshot_interval = Duration{3600, 0};
  auto db = EmbeddedDatabase::open(o);
  if (!db) {
    state.SkipWithError(db.error().display().c_str());
    return db;
  }
  return db;
}

bool run(benchmark::State& state, EmbeddedDatabase& db, std::string text, nlohmann::json parameters = {}) {
  query::Query q;
  q.cypher = std::move(text);
  if (!parameters.is_null()) q.parameters = std::move(parameters);
  if (auto r = db.query(std::move(q)); !r) {
    state.SkipWithError(r.error().display().c_str());
    return false;
  }
  return true;
}

enum NodeShape : int { OneInteger = 0, OneText = 1, FiveProperties = 2 };

const char* node_statement(int shape) {
  switch (shape) {
    case OneText: return "USE b UNWIND $rows AS r CREATE (:Person {name: r.name})";
    case FiveProperties:
      return "USE b UNWIND $rows AS r CREATE (:Person {id: r.id, name: r.name, age: r.age, score: r.score, "
             "city: r.city})";
    default: return "USE b UNWIND $rows AS r CREATE (:Person {id: r.id})";
  }
}

nlohmann::json node_rows(int shape, std::int64_t first, std::int64_t count) {
  nlohmann::json out = nlohmann::json::array();
  for (std::int64_t i = first; i < first + count; ++i) {
    switch (shape) {
      case OneText: out.push_back({{"name", "p" + std::to_string(i)}}); break;
      case FiveProperties:
        out.push_back({{"id", i},
                       {"name", "p" + std::to_string(i)},
                       {"age", i % 90},
                       {"score", static_cast<double>(i) * 0.25},
                       {"city", "city-" + std::to_string(i % 1000)}});
        break;
      default: out.push_back({{"id", i}});
    }
  }
  return out;
}

// range(0): node shape, range(1): nodes loaded.
void BM_BulkLoadNodes(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const std::int64_t total = state.range(1);
  std::int64_t rows = 0;
  double process_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      storage::test::TempDir tmp;
      auto db = open_fresh(state, tmp);
      if (!db || !run(state, **db, "CREATE PROJECT b")) break;
      server::wait_for_resident_rebuilds_for_testing();
      for (std::int64_t first = 0; first < total; first += kBatch) {
        nlohmann::json parameters = {{"rows", node_rows(shape, first, std::min(kBatch, total - first))}};
        const std::clock_t cpu_before = std::clock();
        state.ResumeTiming();
        const bool ok = run(state, **db, node_statement(shape), std::move(parameters));
        state.PauseTiming();
        process_seconds += static_cast<double>(std::clock() - cpu_before) / CLOCKS_PER_SEC;
        if (!ok) break;
        rows += std::min(kBatch, total - first);
      }
      (void)(*db)->close_inner();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(rows);
  state.counters["process_us_a_row"] = rows ? process_seconds * 1e6 / static_cast<double>(rows) : 0.0;
}
BENCHMARK(BM_BulkLoadNodes)
    ->ArgNames({"shape", "nodes"})
    ->ArgsProduct({{OneInteger, OneText, FiveProperties}, {200'000}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

enum EdgeShape : int { IntegerKey = 0, TextKey = 1, IntegerKeyWithProperty = 2 };

// range(0): relationship shape, range(1): nodes, range(2): relationships a
// node, range(3): rows a statement, range(4): the delta bound (entities a
// write may lay on the image as a delta; 0: the database's own). The nodes
// and the index are made outside the timing. A statement whose change the
// image cannot take as a delta leaves the image owed a rebuild, and the
// statements committed before the rebuild ends are the host's;
// `resident_share` is the part of the statements the resident route
// answered. `peak_rss_mib` is the process's peak resident memory so far
// (run one benchmark a process to read it as the load's).
void BM_BulkLoadRelationships(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const std::int64_t nodes = state.range(1);
  const std::int64_t total = nodes * state.range(2);
  const std::int64_t batch_rows = state.range(3);
  struct Bound {
    std::uint64_t previous;
    explicit Bound(std::int64_t b)
        : previous(b > 0 ? server::set_resident_delta_entities_for_testing(static_cast<std::uint64_t>(b)) : 0) {}
    ~Bound() {
      if (previous) server::set_resident_delta_entities_for_testing(previous);
    }
  } bound(state.range(4));
  const bool text = shape == TextKey;
  const std::string key = text ? "name" : "id";
  const std::string statement = "USE b UNWIND $rows AS r MATCH (a:Person {" + key + ": r.a}), (b:Person {" + key +
                                ": r.b}) CREATE (a)-[:KNOWS" +
                                (shape == IntegerKeyWithProperty ? " {since: r.s}" : "") + "]->(b)";
  std::int64_t rows = 0;
  std::int64_t statements = 0;
  std::uint64_t resident = 0;
  double process_seconds = 0;
  const auto row_mutations = [] {
    return cypher::resident::resident_route_counts_for_testing()[static_cast<std::size_t>(
        cypher::resident::ResidentFamily::RowMutation)];
  };
  for (auto _ : state) {
    state.PauseTiming();
    {
      storage::test::TempDir tmp;
      auto db = open_fresh(state, tmp);
      if (!db || !run(state, **db, "CREATE PROJECT b")) break;
      bool ok = true;
      for (std::int64_t first = 0; first < nodes && ok; first += kBatch) {
        nlohmann::json batch = nlohmann::json::array();
        for (std::int64_t i = first; i < std::min(nodes, first + kBatch); ++i) {
          batch.push_back({{"id", i}, {"name", "p" + std::to_string(i)}});
        }
        ok = run(state, **db, "USE b UNWIND $rows AS r CREATE (:Person {id: r.id, name: r.name})",
                 {{"rows", std::move(batch)}});
      }
      if (!ok || !run(state, **db, "USE b CREATE INDEX person_key FOR (p:Person) ON (p." + key + ")")) break;
      server::wait_for_resident_rebuilds_for_testing();
      for (std::int64_t first = 0; first < total && ok; first += batch_rows) {
        nlohmann::json batch = nlohmann::json::array();
        const std::int64_t per_node = state.range(2);
        for (std::int64_t i = first; i < std::min(total, first + batch_rows); ++i) {
          const std::int64_t a = i / per_node;
          const std::int64_t b = (i * 7919) % nodes;
          nlohmann::json row;
          if (text) {
            row = {{"a", "p" + std::to_string(a)}, {"b", "p" + std::to_string(b)}};
          } else {
            row = {{"a", a}, {"b", b}};
          }
          if (shape == IntegerKeyWithProperty) row["s"] = 1990 + i % 30;
          batch.push_back(std::move(row));
        }
        nlohmann::json parameters = {{"rows", std::move(batch)}};
        const std::uint64_t resident_before = row_mutations();
        const std::clock_t cpu_before = std::clock();
        state.ResumeTiming();
        ok = run(state, **db, statement, std::move(parameters));
        state.PauseTiming();
        process_seconds += static_cast<double>(std::clock() - cpu_before) / CLOCKS_PER_SEC;
        resident += row_mutations() - resident_before;
        ++statements;
        if (ok) rows += std::min(batch_rows, total - first);
      }
      (void)(*db)->close_inner();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(rows);
  state.counters["process_us_a_row"] = rows ? process_seconds * 1e6 / static_cast<double>(rows) : 0.0;
  state.counters["resident_share"] = statements ? static_cast<double>(resident) / static_cast<double>(statements) : 0.0;
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_BulkLoadRelationships)
    ->ArgNames({"shape", "nodes", "per_node", "batch", "bound"})
    ->ArgsProduct({{IntegerKey, TextKey, IntegerKeyWithProperty}, {200'000}, {5}, {16'000, kBatch, 60'000}, {0}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// The same loads under the delta bound of before (16,384 entities), beside
// the database's own.
BENCHMARK(BM_BulkLoadRelationships)
    ->ArgNames({"shape", "nodes", "per_node", "batch", "bound"})
    ->ArgsProduct({{IntegerKey}, {200'000}, {5}, {16'000, kBatch, 60'000}, {16'384}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::embedded
