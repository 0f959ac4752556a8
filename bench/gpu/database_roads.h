#pragma once
// Statements through the database on each road: the host interpreter (the
// resident route declined), the CPU resident programs and the device.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cypher/resident/dispatch.h"
#include "embedded/database.h"
#include "storage/temp_dir.h"

namespace qv::bench {

enum Road : int { Host = 0, Cpu = 1, Metal = 2 };

// The one embedded database a process may hold, shared by the benchmarks
// that load one: kept while the next benchmark asks for the same `key`, and
// closed before another is loaded.
struct HeldDatabase {
  std::string key;
  std::unique_ptr<embedded::EmbeddedDatabase> db;
  std::unique_ptr<storage::test::TempDir> dir;
};
inline HeldDatabase& held_database() {
  static HeldDatabase held;
  return held;
}

// Runs `text` once an iteration and sets `counter` to the fraction of runs
// `family` answered, so that a silent fallback to the host never passes for
// a resident figure.
inline void run_on_road(benchmark::State& state, embedded::EmbeddedDatabase& db, Road road, const char* text,
                        cypher::resident::ResidentFamily family, const char* counter) {
  const auto answers = [family] {
    return cypher::resident::resident_route_counts_for_testing()[static_cast<std::size_t>(family)];
  };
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

}  // namespace qv::bench
