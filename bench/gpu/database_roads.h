#pragma once
// Statements through the database on each road: the host interpreter (the
// resident route declined), the CPU resident programs and the device.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "cypher/resident/dispatch.h"
#include "embedded/database.h"
#include "server/server/resident_publication.h"
#include "storage/temp_dir.h"

namespace qv::bench {

enum Road : int { Host = 0, Cpu = 1, Metal = 2 };

// The one embedded database a process may hold, shared by the benchmarks
// that load one: kept while the next benchmark asks for the same `key`,
// closed before another is loaded, and closed by main once the benchmarks
// have run (an exit handler would close it after the function statics its
// close uses are gone).
struct HeldDatabase {
  std::string key;
  std::unique_ptr<embedded::EmbeddedDatabase> db;
  std::unique_ptr<storage::test::TempDir> dir;
};
inline HeldDatabase& held_database() {
  static HeldDatabase held;
  return held;
}
inline void close_held_database() {
  HeldDatabase& held = held_database();
  if (held.db) (void)held.db->close_inner();
  held.db.reset();
  held.dir.reset();
  held.key.clear();
}

// The held database for `key`: the one held if it has that key, else a
// fresh one on `device` loaded by `texts` and left with its resident images
// rebuilt. Null (with the state skipped) when the open or a text fails.
inline embedded::EmbeddedDatabase* hold_database(benchmark::State& state, const std::string& key,
                                                 embedded::DeviceKind device, const std::vector<std::string>& texts) {
  HeldDatabase& slot = held_database();
  if (slot.db && slot.key == key) return slot.db.get();
  close_held_database();
  slot.key = key;
  slot.dir = std::make_unique<storage::test::TempDir>();
  embedded::EmbeddedOptions o;
  o.data_dir = std::filesystem::path(slot.dir->path()) / "db";
  o.load_embeddings = false;
  o.device = device;
  o.snapshot_interval = embedded::Duration{3600, 0};
  auto db = embedded::EmbeddedDatabase::open(o);
  if (!db) {
    state.SkipWithError(db.error().display().c_str());
    return nullptr;
  }
  for (const std::string& text : texts) {
    query::Query q;
    q.cypher = text;
    if (auto r = (*db)->query(std::move(q)); !r) {
      state.SkipWithError(r.error().display().c_str());
      return nullptr;
    }
  }
  server::wait_for_resident_rebuilds_for_testing();
  slot.db = std::move(*db);
  return slot.db.get();
}

// Runs `text` once an iteration and sets `counter` to the fraction of runs
// the road of interest answered, by the rise of `answers()` (a count of the
// answers that road gave) over each run, so that a silent fallback to the
// host never passes for a resident figure.
template <typename Answers>
void run_counted(benchmark::State& state, embedded::EmbeddedDatabase& db, Road road, const char* text,
                 Answers&& answers, const char* counter) {
  cypher::resident::set_resident_route_declined_for_testing(road == Host);
  struct Restore {
    ~Restore() { cypher::resident::set_resident_route_declined_for_testing(false); }
  } restore;
  std::uint64_t runs = 0, answered = 0;
  for (auto _ : state) {
    query::Query q;
    q.cypher = text;
    const std::uint64_t before = answers();
    auto r = db.query(std::move(q));
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
    answered += answers() - before;
    ++runs;
  }
  state.counters[counter] = runs ? static_cast<double>(answered) / static_cast<double>(runs) : 0.0;
}

// The same, counting what `family` answered.
inline void run_on_road(benchmark::State& state, embedded::EmbeddedDatabase& db, Road road, const char* text,
                        cypher::resident::ResidentFamily family, const char* counter) {
  run_counted(
      state, db, road, text,
      [family] { return cypher::resident::resident_route_counts_for_testing()[static_cast<std::size_t>(family)]; },
      counter);
}

// The same, counting what any family answered.
inline void run_on_any_family(benchmark::State& state, embedded::EmbeddedDatabase& db, Road road, const char* text,
                              const char* counter) {
  run_counted(
      state, db, road, text,
      [] {
        std::uint64_t sum = 0;
        for (const std::uint64_t n : cypher::resident::resident_route_counts_for_testing()) sum += n;
        return sum;
      },
      counter);
}

// Registers every shape of `shapes` at each of `persons` on the CPU road and
// then the Metal road: in that order each database is loaded once.
inline void each_road_and_shape(benchmark::internal::Benchmark* b, std::size_t shapes,
                                std::initializer_list<std::int64_t> persons) {
  b->ArgNames({"shape", "persons", "road"});
  for (const std::int64_t n : persons)
    for (const int road : {Cpu, Metal})
      for (std::int64_t shape = 0; shape < static_cast<std::int64_t>(shapes); ++shape) b->Args({shape, n, road});
}

}  // namespace qv::bench
