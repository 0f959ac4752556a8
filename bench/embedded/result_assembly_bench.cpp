// Large answers through the in-process facade (below any Python): a
// statement's wall time from query to the folded result, over range(1)
// Person nodes (id, name one of 100,000 texts, weight a double, nick a text
// on one person in three and null on the others). Shapes: integer and text
// columns, float and integer, a null-bearing text column, a node column,
// a count by name ordered by name (up to 100,000 rows), an integer, a text
// and a float, the same kept to 100 rows, and those in one map or list a
// row. Each row count but the 100's is the persons' (the grouping's is its
// names'), so the assembly of the rows is most of what a run does. The
// database is loaded once a process. Beside them, the check of the
// caller's limits on a finished answer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>

#include "embedded/database.h"
#include "storage/temp_dir.h"

namespace qv::embedded {
namespace {

constexpr const char* kShapes[] = {
    "USE s MATCH (a:Person) RETURN a.id AS id, a.name AS name",
    "USE s MATCH (a:Person) RETURN a.weight AS w, a.id AS id",
    "USE s MATCH (a:Person) RETURN a.id AS id, a.nick AS nick",
    "USE s MATCH (a:Person) RETURN a",
    "USE s MATCH (p:Person) RETURN p.name AS name, count(*) AS c ORDER BY name",
    "USE s MATCH (a:Person) RETURN a.id AS id, a.name AS name, a.weight AS w",
    "USE s MATCH (a:Person) RETURN a.id AS id, a.name AS name, a.weight AS w LIMIT 100",
    "USE s MATCH (a:Person) RETURN {id: a.id, name: a.name, w: a.weight} AS m",
    "USE s MATCH (a:Person) RETURN [a.id, a.name, a.nick] AS l",
};

struct Held {
  std::int64_t persons = -1;
  std::unique_ptr<storage::test::TempDir> dir;
  std::unique_ptr<EmbeddedDatabase> db;
  ~Held() {
    if (db) (void)db->close_inner();
  }
};

Held& held() {
  static Held h;
  return h;
}

EmbeddedDatabase* database(benchmark::State& state, std::int64_t persons) {
  Held& h = held();
  if (h.db && h.persons == persons) return h.db.get();
  if (h.db) (void)h.db->close_inner();
  h.db.reset();
  h.dir = std::make_unique<storage::test::TempDir>();
  h.persons = persons;
  EmbeddedOptions o;
  o.data_dir = std::filesystem::path(h.dir->path()) / "db";
  o.load_embeddings = false;
  o.device = DeviceKind::Cpu;
  o.snapshot_interval = Duration{3600, 0};
  auto db = EmbeddedDatabase::open(o);
  if (!db) {
    state.SkipWithError(db.error().display().c_str());
    return nullptr;
  }
  auto run = [&](std::string text) {
    query::Query q;
    q.cypher = std::move(text);
    auto r = (*db)->query(std::move(q));
    if (!r) state.SkipWithError(r.error().display().c_str());
    return static_cast<bool>(r);
  };
  if (!run("CREATE PROJECT s")) return nullptr;
  constexpr std::int64_t kStatement = 50'000;
  for (std::int64_t first = 0; first < persons; first += kStatement) {
    const std::int64_t last = std::min(first + kStatement, persons) - 1;
    if (!run("USE s UNWIND range(" + std::to_string(first) + ", " + std::to_string(last) +
             ") AS i CREATE (:Person {id: i, name: 'n' + toString((i * 7907) % 100000), weight: toFloat((i * 613) % "
             "1000) / 10.0, nick: CASE WHEN i % 3 = 0 THEN 'k' + toString(i) ELSE null END})")) {
      return nullptr;
    }
  }
  h.db = std::move(*db);
  return h.db.get();
}

// range(0): shape, range(1): persons.
void BM_LargeResultThroughDatabase(benchmark::State& state) {
  const char* text = kShapes[static_cast<std::size_t>(state.range(0))];
  EmbeddedDatabase* db = database(state, state.range(1));
  if (!db) return;
  std::uint64_t rows = 0;
  for (auto _ : state) {
    query::Query q;
    q.cypher = text;
    auto r = db->query(std::move(q));
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      return;
    }
    rows = r->rows.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
void each_shape(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "persons"});
  for (const std::int64_t persons : {100'000, 1'000'000})
    for (std::int64_t shape = 0; shape < static_cast<std::int64_t>(std::size(kShapes)); ++shape)
      b->Args({shape, persons});
}
BENCHMARK(BM_LargeResultThroughDatabase)->Apply(each_shape)->UseRealTime()->Unit(benchmark::kMillisecond);

// The caller's limits checked on a finished answer (as a client for a server
// that does not apply them does), over range(0) rows of an integer, a float,
// a text, a value null in one row of three, and a node.
void BM_ResultLimitsOnFinishedAnswer(benchmark::State& state) {
  query::QueryResult result;
  result.columns = {server::QueryColumn{"i", "INTEGER", true}, server::QueryColumn{"f", "FLOAT", true},
                    server::QueryColumn{"t", "STRING", true}, server::QueryColumn{"m", "STRING", true},
                    server::QueryColumn{"n", "NODE", true}};
  const auto rows = static_cast<std::size_t>(state.range(0));
  result.rows.reserve(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const auto i = static_cast<std::int64_t>(r);
    server::ResultNode node{std::to_string(r), {"Person"}, {{"id", server::TypedValue::integer(i)}}};
    result.rows.push_back(query::Row{server::TypedValue::integer(i), server::TypedValue(static_cast<double>(r) / 8),
                                     server::TypedValue("n" + std::to_string(r * 7907 % 100'000)),
                                     r % 3 == 0 ? server::TypedValue() : server::TypedValue("k" + std::to_string(r)),
                                     server::TypedValue(std::move(node))});
  }
  query::QueryLimits limits;
  limits.bytes = 1ull << 40;
  for (auto _ : state) {
    auto counts = query::enforce_result_limits(result, limits);
    if (!counts) {
      state.SkipWithError(counts.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(counts);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ResultLimitsOnFinishedAnswer)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::embedded
