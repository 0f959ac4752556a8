// Bulk loads through the in-process facade at the statement size an import
// uses (20,000 rows): nodes by `UNWIND $rows AS r CREATE (...)` of several
// row shapes, and relationships by `UNWIND $rows AS r MATCH (a {key: r.a}),
// (b {key: r.b}) CREATE (a)-[...]->(b)` against an index on an integer or a
// text key. Rows are built outside the timing; each statement is committed
// as the facade commits it (in the log before the call returns).
// `process_us_a_row` is the CPU time of every thread of the process inside
// the timed calls, which the machine's load disturbs less than the wall;
// `faults_a_statement` the process's minor page faults inside them (fresh
// memory touched), which the load does not disturb at all.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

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

std::int64_t minor_faults() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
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
  std::int64_t faults = 0, statements = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      storage::test::TempDir tmp;
      auto db = open_fresh(state, tmp);
      if (!db || !run(state, **db, "CREATE PROJECT b")) break;
      server::wait_for_resident_rebuilds_for_testing();
      for (std::int64_t first = 0; first < total; first += kBatch) {
        nlohmann::json parameters = {{"rows", node_rows(shape, first, std::min(kBatch, total - first))}};
        const std::int64_t faults_before = minor_faults();
        const std::clock_t cpu_before = std::clock();
        state.ResumeTiming();
        const bool ok = run(state, **db, node_statement(shape), std::move(parameters));
        state.PauseTiming();
        process_seconds += static_cast<double>(std::clock() - cpu_before) / CLOCKS_PER_SEC;
        faults += minor_faults() - faults_before;
        ++statements;
        if (!ok) break;
        rows += std::min(kBatch, total - first);
      }
      (void)(*db)->close_inner();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(rows);
  state.counters["process_us_a_row"] = rows ? process_seconds * 1e6 / static_cast<double>(rows) : 0.0;
  state.counters["faults_a_statement"] =
      statements ? static_cast<double>(faults) / static_cast<double>(statements) : 0.0;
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
  std::int64_t statements = 0, faults = 0;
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
        const std::int64_t faults_before = minor_faults();
        const std::clock_t cpu_before = std::clock();
        state.ResumeTiming();
        ok = run(state, **db, statement, std::move(parameters));
        state.PauseTiming();
        process_seconds += static_cast<double>(std::clock() - cpu_before) / CLOCKS_PER_SEC;
        faults += minor_faults() - faults_before;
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
  state.counters["faults_a_statement"] =
      statements ? static_cast<double>(faults) / static_cast<double>(statements) : 0.0;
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

// A load into a store of a million nodes, as the peer benchmark's import
// runs it: the nodes in 20,000-row statements, the index, then range(4)
// relationships a node in 20,000-row statements, with the periodic snapshot
// on its own schedule (range(2), ms; 0: none inside the load). range(0):
// rows as maps or as lists; range(1): properties a node (1 or 5). The
// counters split the load into its phases and each phase's first and last
// tenth of statements, so that a phase which slows as it goes shows.
void BM_BulkLoadAtScale(benchmark::State& state) {
  const bool lists = state.range(0) == 1;
  const bool five = state.range(1) == 5;
  const std::int64_t snapshot_ms = state.range(2);
  const std::int64_t nodes = state.range(3);
  const std::int64_t edges = nodes * state.range(4);
  const std::string node_text =
      lists ? (five ? "USE b UNWIND $rows AS r CREATE (:Person {id: r[0], name: r[1], age: r[2], city: r[3], "
                      "score: r[4]})"
                    : "USE b UNWIND $rows AS r CREATE (:Person {id: r[0]})")
            : (five ? "USE b UNWIND $rows AS r CREATE (:Person {id: r.id, name: r.name, age: r.age, city: r.city, "
                      "score: r.score})"
                    : "USE b UNWIND $rows AS r CREATE (:Person {id: r.id})");
  const std::string edge_text = lists ? "USE b UNWIND $rows AS r MATCH (a:Person {id: r[0]}), (b:Person {id: r[1]}) "
                                        "CREATE (a)-[:KNOWS]->(b)"
                                      : "USE b UNWIND $rows AS r MATCH (a:Person {id: r.a}), (b:Person {id: r.b}) "
                                        "CREATE (a)-[:KNOWS]->(b)";
  std::vector<double> node_walls, edge_walls;
  std::vector<char> edge_resident;
  double process_seconds = 0;
  const auto row_mutations = [] {
    return cypher::resident::resident_route_counts_for_testing()[static_cast<std::size_t>(
        cypher::resident::ResidentFamily::RowMutation)];
  };
  for (auto _ : state) {
    storage::test::TempDir tmp;
    EmbeddedOptions o;
    o.data_dir = std::filesystem::path(tmp.path()) / "db";
    o.load_embeddings = false;
    o.device = DeviceKind::Cpu;
    o.snapshot_interval =
        snapshot_ms > 0 ? Duration::from_millis(static_cast<std::uint64_t>(snapshot_ms)) : Duration{3600, 0};
    auto db = EmbeddedDatabase::open(o);
    if (!db) {
      state.SkipWithError(db.error().display().c_str());
      break;
    }
    if (!run(state, **db, "CREATE PROJECT b")) break;
    server::wait_for_resident_rebuilds_for_testing();
    // Each batch is built with the timing paused; only the statements count.
    const auto timed = [&](const std::string& text, nlohmann::json rows, std::vector<double>& walls) {
      nlohmann::json parameters = {{"rows", std::move(rows)}};
      const std::clock_t cpu_before = std::clock();
      const auto t0 = std::chrono::steady_clock::now();
      state.ResumeTiming();
      const bool ok = run(state, **db, text, std::move(parameters));
      state.PauseTiming();
      walls.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      process_seconds += static_cast<double>(std::clock() - cpu_before) / CLOCKS_PER_SEC;
      return ok;
    };
    state.PauseTiming();
    bool ok = true;
    for (std::int64_t first = 0; first < nodes && ok; first += kBatch) {
      nlohmann::json batch = nlohmann::json::array();
      for (std::int64_t i = first; i < std::min(nodes, first + kBatch); ++i) {
        const std::string name = "p" + std::to_string(i);
        const std::string city = "city" + std::to_string(i % 1000);
        if (lists) {
          batch.push_back(five ? nlohmann::json{i, name, i % 100, city, (i * 31) % 10'000} : nlohmann::json{i});
        } else {
          batch.push_back(five ? nlohmann::json{{"id", i},
                                                {"name", name},
                                                {"age", i % 100},
                                                {"city", city},
                                                {"score", (i * 31) % 10'000}}
                               : nlohmann::json{{"id", i}});
        }
      }
      ok = timed(node_text, std::move(batch), node_walls);
    }
    ok = ok && run(state, **db, "USE b CREATE INDEX person_id FOR (p:Person) ON (p.id)");
    for (std::int64_t first = 0; first < edges && ok; first += kBatch) {
      nlohmann::json batch = nlohmann::json::array();
      for (std::int64_t i = first; i < std::min(edges, first + kBatch); ++i) {
        // Every node starts per_node relationships: a source past the last
        // node would match nothing and create nothing.
        const std::int64_t a = i / state.range(4);
        const std::int64_t b = (i * 7919) % nodes;
        batch.push_back(lists ? nlohmann::json{a, b} : nlohmann::json{{"a", a}, {"b", b}});
      }
      const std::uint64_t resident_before = row_mutations();
      ok = timed(edge_text, std::move(batch), edge_walls);
      edge_resident.push_back(row_mutations() != resident_before ? 1 : 0);
    }
    (void)(*db)->close_inner();
    state.ResumeTiming();
  }
  const auto rate = [](const std::vector<double>& walls, std::size_t from, std::size_t to) {
    double s = 0;
    for (std::size_t i = from; i < to; ++i) s += walls[i];
    return s > 0 ? static_cast<double>(to - from) * static_cast<double>(kBatch) / s : 0.0;
  };
  const auto phase = [&](const char* name, const std::vector<double>& walls) {
    if (walls.empty()) return;
    const std::size_t tenth = std::max<std::size_t>(1, walls.size() / 10);
    state.counters[std::string(name) + "_rows_s"] = rate(walls, 0, walls.size());
    state.counters[std::string(name) + "_first_tenth"] = rate(walls, 0, tenth);
    state.counters[std::string(name) + "_last_tenth"] = rate(walls, walls.size() - tenth, walls.size());
  };
  phase("nodes", node_walls);
  phase("rels", edge_walls);
  // The part of the relationship statements the resident route answered, in
  // the phase's first and last tenth.
  if (!edge_resident.empty()) {
    const std::size_t tenth = std::max<std::size_t>(1, edge_resident.size() / 10);
    const auto share = [&](std::size_t from, std::size_t to) {
      return static_cast<double>(std::count(edge_resident.begin() + static_cast<std::ptrdiff_t>(from),
                                            edge_resident.begin() + static_cast<std::ptrdiff_t>(to), 1)) /
             static_cast<double>(to - from);
    };
    state.counters["rels_resident_first_tenth"] = share(0, tenth);
    state.counters["rels_resident_last_tenth"] = share(edge_resident.size() - tenth, edge_resident.size());
  }
  const std::size_t rows = (node_walls.size() + edge_walls.size()) * kBatch;
  state.SetItemsProcessed(static_cast<std::int64_t>(rows));
  state.counters["process_us_a_row"] = rows ? process_seconds * 1e6 / static_cast<double>(rows) : 0.0;
}
BENCHMARK(BM_BulkLoadAtScale)
    ->ArgNames({"lists", "props", "snapshot_ms", "nodes", "per_node"})
    ->ArgsProduct({{0, 1}, {1, 5}, {0, 4'000}, {1'000'000}, {2}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Ten relationships a node: the store grows to 10M relationships, as the
// peer benchmark's, so that what grows with the store shows in the last tenth.
BENCHMARK(BM_BulkLoadAtScale)
    ->ArgNames({"lists", "props", "snapshot_ms", "nodes", "per_node"})
    ->ArgsProduct({{0}, {1}, {0, 30'000}, {1'000'000}, {10}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::embedded
