// Bulk node loads through the in-process facade, the host route against the
// resident route in one run: `UNWIND $rows AS r CREATE (...)` in 5,000-row
// statements (range(3) rows each) into one project until it holds
// range(1) nodes, each statement committed as the facade commits it. The rows are built outside the timing;
// `resident_share` is the fraction of statements the resident route
// answered (1 on the resident half, 0 on the host half), so that a silent
// fallback never passes for a resident figure.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>
#include <string>

#include "cypher/resident/dispatch.h"
#include "embedded/database.h"
#include "gpu/metal/metal_backend.h"
#include "server/server/resident_publication.h"
#include "storage/temp_dir.h"

namespace qv::embedded {
namespace {

constexpr int kBatch = 5'000;

enum Shape : int { TwoProperties = 0, SixProperties = 1, TwoLabels = 2 };

const char* statement(int shape) {
  switch (shape) {
    case SixProperties:
      return "USE b UNWIND $rows AS r CREATE (:L {id: r.id, name: r.name, age: r.age, score: r.score, "
             "active: r.active, city: r.city})";
    case TwoLabels: return "USE b UNWIND $rows AS r CREATE (:L:M {id: r.id, name: r.name})";
    default: return "USE b UNWIND $rows AS r CREATE (:L {id: r.id, name: r.name})";
  }
}

nlohmann::json rows(int shape, std::int64_t first, std::int64_t batch) {
  nlohmann::json out = nlohmann::json::array();
  for (std::int64_t i = first; i < first + batch; ++i) {
    nlohmann::json row = {{"id", i}, {"name", "person-" + std::to_string(i)}};
    if (shape == SixProperties) {
      row["age"] = i % 90;
      row["score"] = static_cast<double>(i) * 0.25;
      row["active"] = i % 2 == 0;
      row["city"] = "city-" + std::to_string(i % 100);
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::uint64_t resident_answers(
    cypher::resident::ResidentFamily family = cypher::resident::ResidentFamily::RowMutation) {
  const auto counts = cypher::resident::resident_route_counts_for_testing();
  return counts[static_cast<std::size_t>(family)];
}

// A fresh database in `tmp` holding project b; an error is reported to the
// benchmark and returned.
EmbeddedResult<std::unique_ptr<EmbeddedDatabase>> open_with_project(benchmark::State& state,
                                                                    const storage::test::TempDir& tmp,
                                                                    DeviceKind device = DeviceKind::Cpu,
                                                                    std::uint64_t max_write_bytes = 0) {
  EmbeddedOptions o;
  o.data_dir = std::filesystem::path(tmp.path()) / "db";
  if (max_write_bytes != 0) o.max_write_bytes = max_write_bytes;
  o.load_embeddings = false;
  o.device = device;
  o.snapshot_interval = Duration{3600, 0};
  auto db = EmbeddedDatabase::open(o);
  if (!db) {
    state.SkipWithError(db.error().display().c_str());
    return db;
  }
  query::Query create;
  create.cypher = "CREATE PROJECT b";
  if (auto r = (*db)->query(std::move(create)); !r) {
    state.SkipWithError(r.error().display().c_str());
    return std::unexpected(std::move(r.error()));
  }
  return db;
}

// Loads `total` nodes in statements of `batch` rows into a fresh database
// an iteration, timing the statements alone; reports rows/s, the process's
// CPU a row and the share the resident route answered.
void run_load(benchmark::State& state, DeviceKind device, std::int64_t total, std::int64_t batch,
              const char* (*text)(int), nlohmann::json (*make_rows)(int, std::int64_t, std::int64_t), int shape) {
  std::uint64_t statements = 0;
  std::uint64_t answered = 0;
  // The process's CPU during the statements (writer and background threads
  // too): what one core would have to give.
  double process_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      storage::test::TempDir tmp;
      auto db = open_with_project(state, tmp, device);
      if (!db) break;
      // The new project's image is built off the write path.
      server::wait_for_resident_rebuilds_for_testing();
      bool failed = false;
      for (std::int64_t first = 0; first < total && !failed; first += batch) {
        query::Query q;
        q.cypher = text(shape);
        q.parameters = {{"rows", make_rows(shape, first, batch)}};
        const std::uint64_t before = resident_answers();
        const std::clock_t cpu_before = std::clock();
        state.ResumeTiming();
        auto r = (*db)->query(std::move(q));
        state.PauseTiming();
        process_seconds += static_cast<double>(std::clock() - cpu_before) / CLOCKS_PER_SEC;
        if (!r) {
          state.SkipWithError(r.error().display().c_str());
          failed = true;
        }
        ++statements;
        answered += resident_answers() - before;
      }
      (void)(*db)->close_inner();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(statements) * batch);
  state.counters["process_us_a_row"] =
      statements ? process_seconds * 1e6 / static_cast<double>(statements * static_cast<std::uint64_t>(batch)) : 0.0;
  state.counters["resident_share"] = statements ? static_cast<double>(answered) / static_cast<double>(statements) : 0.0;
}

// range(0): shape, range(1): nodes loaded, range(2): 1 for the resident
// route, range(3): rows a statement.
void BM_UnwindCreateRoute(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const std::int64_t total = state.range(1);
  const bool resident = state.range(2) != 0;
  const std::int64_t batch = state.range(3);
  cypher::resident::set_resident_route_declined_for_testing(!resident);
  struct Restore {
    ~Restore() { cypher::resident::set_resident_route_declined_for_testing(false); }
  } restore;
  run_load(state, DeviceKind::Cpu, total, batch, statement, rows, shape);
}
BENCHMARK(BM_UnwindCreateRoute)
    ->ArgNames({"shape", "nodes", "resident", "batch"})
    ->ArgsProduct({{TwoProperties, SixProperties, TwoLabels}, {1'000'000}, {0, 1}, {kBatch}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// The Python load's statement size, at 200k and 1M nodes.
BENCHMARK(BM_UnwindCreateRoute)
    ->ArgNames({"shape", "nodes", "resident", "batch"})
    ->ArgsProduct({{TwoProperties, SixProperties, TwoLabels}, {200'000, 1'000'000}, {0, 1}, {10'000}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The bulk load on each device's resident road: 1,000,000 nodes in 10,000-row
// statements, `(:Node {id})`, `(:Person {id, name})` and `(:Person {id,
// name, age, score, city})` (texts new in every row and a text repeated
// every 1,000 rows), range(1) 0 for the CPU backend, 1 for the Metal
// backend. The Metal backend applies every statement's delta to its device
// image as well, which is what the pair measures.
const char* device_statement(int shape) {
  switch (shape) {
    case 0: return "USE b UNWIND $rows AS r CREATE (:Node {id: r.id})";
    case 1: return "USE b UNWIND $rows AS r CREATE (:Person {id: r.id, name: r.name})";
    case 3: return "USE b UNWIND $rows AS r CREATE (:Person {id: r.id, age: r.age})";
    default:
      return "USE b UNWIND $rows AS r CREATE (:Person {id: r.id, name: r.name, age: r.age, score: r.score, "
             "city: r.city})";
  }
}

nlohmann::json device_rows(int shape, std::int64_t first, std::int64_t batch) {
  nlohmann::json out = nlohmann::json::array();
  for (std::int64_t i = first; i < first + batch; ++i) {
    nlohmann::json row = {{"id", i}};
    if (shape == 3) {
      row["age"] = i % 90;
    } else if (shape >= 1) {
      row["name"] = "p" + std::to_string(i);
    }
    if (shape == 2) {
      row["age"] = i % 90;
      row["score"] = static_cast<double>(i) * 0.25;
      row["city"] = "city-" + std::to_string(i % 1000);
    }
    out.push_back(std::move(row));
  }
  return out;
}

// range(3): 1 for the device image copying each delta's node entries for
// itself rather than sharing them with the host reference (the earlier road).
// range(4): 0 for a fold staged for a compaction published only onto the
// generation it was staged from (the earlier road), 1 for the deltas laid
// on meanwhile patched onto it. The counters `folds_*` say what became of
// the folds staged during the load. range(5): the pause of the writes (ms)
// a Metal compaction waits for (0: staged as soon as asked for, as before).
// range(6): 1 for a fold's upload made under the device gate, the load's
// statements and deltas waiting for it (the earlier road); `fold_upload_ms`
// is the folds' upload time.
void BM_UnwindCreateDevice(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const DeviceKind device = state.range(1) != 0 ? DeviceKind::Metal : DeviceKind::Cpu;
  const std::int64_t total = state.range(2);
  constexpr std::int64_t batch = 10'000;
  gpu::testing::copy_node_entries(state.range(3) != 0);
  gpu::testing::catch_up_folds(state.range(4) != 0);
  const std::int64_t pause = gpu::testing::set_compaction_pause_ms(state.range(5));
  gpu::testing::stage_folds_under_gate(state.range(6) != 0);
  gpu::testing::reset_fold_counts();
  struct Restore {
    std::int64_t pause;
    ~Restore() {
      gpu::testing::copy_node_entries(false);
      gpu::testing::catch_up_folds(true);
      gpu::testing::stage_folds_under_gate(false);
      gpu::testing::set_compaction_pause_ms(pause);
    }
  } restore{pause};
  run_load(state, device, total, batch, device_statement, device_rows, shape);
  const gpu::testing::FoldCounts folds = gpu::testing::fold_counts();
  state.counters["folds_staged"] = static_cast<double>(folds.staged);
  state.counters["folds_published"] = static_cast<double>(folds.published);
  state.counters["folds_caught_up"] = static_cast<double>(folds.caught_up);
  state.counters["folds_dropped"] = static_cast<double>(folds.dropped);
  state.counters["fold_upload_ms"] = static_cast<double>(folds.upload_us) / 1000.0;
  state.counters["folds_merged"] = static_cast<double>(folds.merged);
  state.counters["folds_behind"] = static_cast<double>(folds.behind);
}
// shape 0 `Node {id}`, 1 `Person {id, name}`, 2 five properties, 3
// `Person {id, age}`.
BENCHMARK(BM_UnwindCreateDevice)
    ->ArgNames({"shape", "metal", "nodes", "copied", "caught", "pause_ms", "gated"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}, {1'000'000}, {0}, {1}, {250}, {0}})
    ->ArgsProduct({{0, 1, 2, 3}, {1}, {1'000'000}, {1}, {1}, {250}, {0}})
    ->ArgsProduct({{0, 1, 2, 3}, {1}, {1'000'000}, {0}, {0, 1}, {0}, {0}})
    ->ArgsProduct({{0, 1, 2, 3}, {1}, {1'000'000}, {0}, {1}, {0, 250}, {1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A SET over every one of 1,000,000 loaded `Person {id, age}` nodes, one
// statement an iteration on the same database: range(0) the shape (0
// `n.x = 1`, 1 `n.x = n.id + 1`, 2 `n.x = n.age + n.id, n.tag = 'seen'`),
// range(1) the road (0 the CPU backend's resident route, 1 the Metal
// backend's, 2 the host: the CPU backend with the resident route declined).
// The load, its compactions and the rebuilds a SET asks for are outside
// the timing; `resident_share` is the share of the SETs a resident family
// answered. A million changed nodes encode past the default 64 MiB write
// bound, so the bound is raised.
void BM_SetEveryNodeDevice(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const DeviceKind device = state.range(1) == 1 ? DeviceKind::Metal : DeviceKind::Cpu;
  const bool host = state.range(1) == 2;
  struct Restore {
    ~Restore() { cypher::resident::set_resident_route_declined_for_testing(false); }
  } restore;
  constexpr std::int64_t kNodes = 1'000'000, kRows = 10'000;
  static constexpr const char* kSet[] = {"USE b MATCH (n:Person) SET n.x = 1",
                                         "USE b MATCH (n:Person) SET n.x = n.id + 1",
                                         "USE b MATCH (n:Person) SET n.x = n.age + n.id, n.tag = 'seen'"};
  storage::test::TempDir tmp;
  auto db = open_with_project(state, tmp, device, std::uint64_t{1} << 30);
  if (!db) return;
  server::wait_for_resident_rebuilds_for_testing();
  for (std::int64_t first = 0; first < kNodes; first += kRows) {
    query::Query q;
    q.cypher = device_statement(3);
    q.parameters = {{"rows", device_rows(3, first, kRows)}};
    if (auto r = (*db)->query(std::move(q)); !r) {
      state.SkipWithError(r.error().display().c_str());
      return;
    }
  }
  server::wait_for_resident_rebuilds_for_testing();
  cypher::resident::set_resident_route_declined_for_testing(host);
  const auto answered = [] {
    std::uint64_t n = 0;
    for (const std::uint64_t c : cypher::resident::resident_route_counts_for_testing()) n += c;
    return n;
  };
  std::uint64_t statements = 0, resident = 0;
  for (auto _ : state) {
    query::Query q;
    q.cypher = kSet[shape];
    const std::uint64_t before = answered();
    auto r = (*db)->query(std::move(q));
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
    ++statements;
    resident += answered() > before ? 1 : 0;
    // A million changed nodes may have the image rebuilt; the next SET
    // starts from a settled one.
    state.PauseTiming();
    server::wait_for_resident_rebuilds_for_testing();
    state.ResumeTiming();
  }
  (void)(*db)->close_inner();
  state.SetItemsProcessed(static_cast<std::int64_t>(statements) * kNodes);
  state.counters["resident_share"] = statements ? static_cast<double>(resident) / static_cast<double>(statements) : 0.0;
}
BENCHMARK(BM_SetEveryNodeDevice)
    ->ArgNames({"shape", "road"})
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

enum NodeShape : int {
  Plain = 0,
  Temporal = 1,
  Returned = 2,
  TwoNodes = 3,
  OneProperty = 4,
  PropertyReturned = 5,
  ThreeNodes = 6
};

const char* node_statement(int shape) {
  switch (shape) {
    case Temporal: return "USE b CREATE (:E {id: $id, on: date('2020-01-02'), d: duration('P1D')})";
    case Returned: return "USE b CREATE (n:L {id: $id, name: $name}) RETURN n, n.name";
    case TwoNodes: return "USE b CREATE (:L {id: $id}), (:M {name: $name})";
    case OneProperty: return "USE b CREATE (:L {id: $id})";
    case PropertyReturned: return "USE b CREATE (n:L {id: $id, name: $name}) RETURN n.name";
    case ThreeNodes: return "USE b CREATE (:L {id: $id}), (:L {name: $name, on: true}), (:M {score: $score, k: 'x'})";
    default: return "USE b CREATE (:L {id: $id, name: $name, age: 3})";
  }
}

// One statement a node (or two, or three), as an application creates them
// one by one: range(1) statements into a project that holds range(2) nodes
// already, both routes in one run. `process_us_a_statement` is the CPU time
// of every thread of the process inside the timed calls.
void BM_CreateNodeStatements(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const std::int64_t statements = state.range(1);
  const std::int64_t held = state.range(2);
  const bool resident = state.range(3) != 0;
  cypher::resident::set_resident_route_declined_for_testing(!resident);
  struct Restore {
    ~Restore() { cypher::resident::set_resident_route_declined_for_testing(false); }
  } restore;
  std::uint64_t ran = 0;
  std::uint64_t answered = 0;
  double process_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      storage::test::TempDir tmp;
      auto db = open_with_project(state, tmp);
      if (!db) break;
      for (std::int64_t first = 0; first < held; first += kBatch) {
        query::Query q;
        q.cypher = statement(TwoProperties);
        q.parameters = {{"rows", rows(TwoProperties, -first - kBatch, kBatch)}};
        (void)(*db)->query(std::move(q));
      }
      server::wait_for_resident_rebuilds_for_testing();
      bool failed = false;
      for (std::int64_t i = 0; i < statements && !failed; ++i) {
        query::Query q;
        q.cypher = node_statement(shape);
        q.parameters = {{"id", i}, {"name", "person-" + std::to_string(i)}, {"score", static_cast<double>(i) * 0.25}};
        const std::uint64_t before = resident_answers(cypher::resident::ResidentFamily::CreateNodes);
        const std::clock_t cpu_before = std::clock();
        state.ResumeTiming();
        auto r = (*db)->query(std::move(q));
        state.PauseTiming();
        process_seconds += static_cast<double>(std::clock() - cpu_before) / CLOCKS_PER_SEC;
        if (!r) {
          state.SkipWithError(r.error().display().c_str());
          failed = true;
        }
        ++ran;
        answered += resident_answers(cypher::resident::ResidentFamily::CreateNodes) - before;
      }
      (void)(*db)->close_inner();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(ran));
  state.counters["process_us_a_statement"] = ran ? process_seconds * 1e6 / static_cast<double>(ran) : 0.0;
  state.counters["resident_share"] = ran ? static_cast<double>(answered) / static_cast<double>(ran) : 0.0;
}
BENCHMARK(BM_CreateNodeStatements)
    ->ArgNames({"shape", "statements", "held", "resident"})
    ->ArgsProduct({{Plain, Temporal, Returned, TwoNodes, OneProperty, PropertyReturned, ThreeNodes},
                   {2'000},
                   {0, 100'000},
                   {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Rows of one, two and four properties (an integer id; a text; an integer
// and a float), with and without an index on the label's id, both routes in
// one run: range(0) properties, range(1) 1 for the index, range(2) 1 for the
// resident route, range(3) 0 for one node a statement (2,000 of them) or the
// rows a statement of a 200,000-node bulk load.
std::string shape_properties(int properties, bool unwound) {
  const char* const keys[] = {"id", "name", "age", "score"};
  std::string out;
  for (int i = 0; i < properties; ++i) {
    if (i > 0) out += ", ";
    out += std::string(keys[i]) + (unwound ? ": r." : ": $") + keys[i];
  }
  return out;
}

nlohmann::json shape_row(std::int64_t i) {
  return {
      {"id", i}, {"name", "person-" + std::to_string(i)}, {"age", i % 90}, {"score", static_cast<double>(i) * 0.25}};
}

void BM_CreateShapeRoute(benchmark::State& state) {
  const int properties = static_cast<int>(state.range(0));
  const bool indexed = state.range(1) != 0;
  const bool resident = state.range(2) != 0;
  const std::int64_t batch = state.range(3);
  const bool unwound = batch > 0;
  const std::int64_t statements = unwound ? 200'000 / batch : 2'000;
  const std::string text = unwound ? "USE b UNWIND $rows AS r CREATE (:L {" + shape_properties(properties, true) + "})"
                                   : "USE b CREATE (:L {" + shape_properties(properties, false) + "})";
  const auto family =
      unwound ? cypher::resident::ResidentFamily::RowMutation : cypher::resident::ResidentFamily::CreateNodes;
  cypher::resident::set_resident_route_declined_for_testing(!resident);
  struct Restore {
    ~Restore() { cypher::resident::set_resident_route_declined_for_testing(false); }
  } restore;
  std::uint64_t ran = 0;
  std::uint64_t answered = 0;
  double process_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      storage::test::TempDir tmp;
      auto db = open_with_project(state, tmp);
      if (!db) break;
      if (indexed) {
        // An index names declared names: one node declares them first.
        for (const char* setup : {"USE b CREATE (:L {id: -1, name: 'x', age: 0, score: 0.5})",
                                  "USE b CREATE INDEX l_id FOR (n:L) ON (n.id)"}) {
          query::Query q;
          q.cypher = setup;
          if (auto r = (*db)->query(std::move(q)); !r) {
            state.SkipWithError(r.error().display().c_str());
            return;
          }
        }
      }
      server::wait_for_resident_rebuilds_for_testing();
      bool failed = false;
      for (std::int64_t k = 0; k < statements && !failed; ++k) {
        query::Query q;
        q.cypher = text;
        if (unwound) {
          nlohmann::json rows = nlohmann::json::array();
          for (std::int64_t i = k * batch; i < (k + 1) * batch; ++i) rows.push_back(shape_row(i));
          q.parameters = {{"rows", std::move(rows)}};
        } else {
          q.parameters = shape_row(k);
        }
        const std::uint64_t before = resident_answers(family);
        const std::clock_t cpu_before = std::clock();
        state.ResumeTiming();
        auto r = (*db)->query(std::move(q));
        state.PauseTiming();
        process_seconds += static_cast<double>(std::clock() - cpu_before) / CLOCKS_PER_SEC;
        if (!r) {
          state.SkipWithError(r.error().display().c_str());
          failed = true;
        }
        ++ran;
        answered += resident_answers(family) - before;
      }
      (void)(*db)->close_inner();
    }
    state.ResumeTiming();
  }
  const std::uint64_t nodes = ran * static_cast<std::uint64_t>(unwound ? batch : 1);
  state.SetItemsProcessed(static_cast<std::int64_t>(nodes));
  state.counters["process_us_a_node"] = nodes ? process_seconds * 1e6 / static_cast<double>(nodes) : 0.0;
  state.counters["resident_share"] = ran ? static_cast<double>(answered) / static_cast<double>(ran) : 0.0;
}
BENCHMARK(BM_CreateShapeRoute)
    ->ArgNames({"properties", "indexed", "resident", "batch"})
    ->ArgsProduct({{1, 2, 4}, {0, 1}, {0, 1}, {0, 10'000}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::embedded
