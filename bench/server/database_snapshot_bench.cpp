// Standalone snapshots of a real database: the whole run (capture under the
// commit lock with the state's validation, streaming the state record into
// the temporary file, the snapshot file, publication, LATEST, pruning) and
// recovery at open (probe, the full installation check with the state
// decoded from the file, validation, swap), and a run that finds its
// snapshot already in place (a close after a session that wrote nothing),
// installed at open or written by the process itself.
// One project of N nodes with three properties each and 10·N relationships.
//
//   QV_SNAPSHOT_BENCH_NODES=1000000 qv_bench_server --benchmark_filter=DatabaseSnapshot
// (default 100,000 nodes; the state is built in memory once per process).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "server/server/snapshot_database.h"
#include "storage/temp_dir.h"

namespace qv::server {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kEdgesPerNode = 10;

std::uint64_t bench_nodes() {
  const char* v = std::getenv("QV_SNAPSHOT_BENCH_NODES");
  return v ? std::strtoull(v, nullptr, 10) : 100'000;
}

DatabaseOptions options() {
  DatabaseOptions o;
  o.store_id.fill(0x5d);
  return o;
}

const DatabaseState& big_state() {
  static const DatabaseState state = [] {
    const std::uint64_t n = bench_nodes();
    DatabaseState s;
    auto p = std::make_shared<ProjectState>();
    std::array<std::uint8_t, 16> id{};
    id[0] = 9;
    p->id = types::ProjectId{types::Uuid(id)};
    p->display_name = "bench";
    auto& graph = *p->graph;
    (void)graph.apply(graph::mutation::DeclareLabel{"Person", graph::StoreLabelId(1)});
    (void)graph.apply(graph::mutation::DeclareRelationshipType{"KNOWS", graph::StoreRelationshipTypeId(1)});
    for (std::uint32_t k = 1; k <= 3; ++k) {
      (void)graph.apply(graph::mutation::DeclareProperty{"p" + std::to_string(k), graph::StorePropertyId(k)});
    }
    for (std::uint64_t i = 1; i <= n; ++i) {
      graph::mutation::InsertNode node;
      node.input.id = types::NodeId{i};
      node.input.labels = {graph::StoreLabelId(1)};
      node.input.properties = {{graph::StorePropertyId(1), types::ScalarValue::string("name-" + std::to_string(i))},
                               {graph::StorePropertyId(2), types::ScalarValue::integer(static_cast<std::int64_t>(i))},
                               {graph::StorePropertyId(3), types::ScalarValue::float_(0.25 * static_cast<double>(i))}};
      if (!graph.apply(std::move(node))) types::panic("node insert failed");
    }
    std::uint64_t edge = 0;
    for (std::uint64_t i = 1; i <= n; ++i) {
      for (std::uint64_t k = 0; k < kEdgesPerNode; ++k) {
        graph::mutation::InsertEdge e;
        e.input.id = types::EdgeId{++edge};
        e.input.source = types::NodeId{i};
        e.input.target = types::NodeId{(i * 31 + k * 7919) % n + 1};
        e.input.relationship_type = graph::StoreRelationshipTypeId(1);
        if (!graph.apply(std::move(e))) types::panic("edge insert failed");
      }
    }
    s.applied = {1, 1};
    s.names.emplace("bench", p->id);
    s.projects.emplace(p->id, std::move(p));
    return s;
  }();
  return state;
}

// A snapshot of the big state written into `dir` by a database dropped after.
types::Bookmark snapshot_of_big_state(const std::string& dir) {
  auto db = Database::create(options(), big_state().clone());
  auto b = standalone_snapshot(*db, dir);
  if (!b) types::panic("snapshot of the bench state failed");
  return *b;
}

std::uint64_t file_bytes(const std::string& dir, const types::Bookmark& b) {
  return fs::file_size(fs::path(dir) / standalone_snapshot_file_name(b));
}

void BM_DatabaseSnapshotRun(benchmark::State& st) {
  auto db = Database::create(options(), big_state().clone());
  storage::test::TempDir tmp;
  const std::string dir = (fs::path(tmp.path()) / "standalone-snapshots").string();
  std::uint64_t bytes = 0;
  for (auto _ : st) {
    st.PauseTiming();
    fs::remove_all(dir);
    st.ResumeTiming();
    auto b = standalone_snapshot(*db, dir);
    if (!b) {
      st.SkipWithError(b.error().message().c_str());
      return;
    }
    bytes = file_bytes(dir, *b);
  }
  st.counters["file_MiB"] = static_cast<double>(bytes) / (1 << 20);
  st.SetBytesProcessed(static_cast<std::int64_t>(bytes * st.iterations()));
}
BENCHMARK(BM_DatabaseSnapshotRun)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_DatabaseSnapshotRecover(benchmark::State& st) {
  storage::test::TempDir tmp;
  const std::string dir = (fs::path(tmp.path()) / "standalone-snapshots").string();
  const types::Bookmark at = snapshot_of_big_state(dir);
  const std::uint64_t bytes = file_bytes(dir, at);
  for (auto _ : st) {
    auto fresh = Database::create(options());
    auto installed = recover_database_snapshot(*fresh, dir, at.index);
    if (!installed) {
      st.SkipWithError(installed.error().message().c_str());
      return;
    }
    st.PauseTiming();
    fresh.reset();  // dropping a large state is not part of opening
    st.ResumeTiming();
  }
  st.counters["file_MiB"] = static_cast<double>(bytes) / (1 << 20);
  st.SetBytesProcessed(static_cast<std::int64_t>(bytes * st.iterations()));
}
BENCHMARK(BM_DatabaseSnapshotRecover)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A close after a session that wrote nothing: the database was opened from
// its snapshot (the installation check passed in this process) and the run
// finds that snapshot already complete for the applied bookmark.
void BM_DatabaseSnapshotRerunUnchanged(benchmark::State& st) {
  storage::test::TempDir tmp;
  const std::string dir = (fs::path(tmp.path()) / "standalone-snapshots").string();
  const types::Bookmark at = snapshot_of_big_state(dir);
  auto opened = Database::create(options());
  if (auto installed = recover_database_snapshot(*opened, dir, at.index); !installed) {
    st.SkipWithError(installed.error().message().c_str());
    return;
  }
  const std::uint64_t bytes = file_bytes(dir, at);
  for (auto _ : st) {
    auto b = standalone_snapshot(*opened, dir);
    if (!b || *b != at) {
      st.SkipWithError(b ? "the run wrote a new snapshot" : b.error().message().c_str());
      return;
    }
  }
  st.counters["file_MiB"] = static_cast<double>(bytes) / (1 << 20);
  st.SetBytesProcessed(static_cast<std::int64_t>(bytes * st.iterations()));
}
BENCHMARK(BM_DatabaseSnapshotRerunUnchanged)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A close after a session whose last write the process snapshotted itself
// (a periodic or explicit snapshot, then only reads): the run finds the file
// it wrote, whose state passed the whole check before the file was named.
void BM_DatabaseSnapshotRerunAfterItsOwn(benchmark::State& st) {
  auto db = Database::create(options(), big_state().clone());
  storage::test::TempDir tmp;
  const std::string dir = (fs::path(tmp.path()) / "standalone-snapshots").string();
  const auto written = standalone_snapshot(*db, dir);
  if (!written) {
    st.SkipWithError(written.error().message().c_str());
    return;
  }
  for (auto _ : st) {
    auto b = standalone_snapshot(*db, dir);
    if (!b || *b != *written) {
      st.SkipWithError(b ? "the run wrote a new snapshot" : b.error().message().c_str());
      return;
    }
  }
  const std::uint64_t bytes = file_bytes(dir, *written);
  st.counters["file_MiB"] = static_cast<double>(bytes) / (1 << 20);
  st.SetBytesProcessed(static_cast<std::int64_t>(bytes * st.iterations()));
}
BENCHMARK(BM_DatabaseSnapshotRerunAfterItsOwn)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The completeness check in full (decode and validate), as the run above made
// it of the snapshot in place (and pruning of every older one) before a pass
// was remembered.
void BM_DatabaseSnapshotCompletenessInFull(benchmark::State& st) {
  storage::test::TempDir tmp;
  const std::string dir = (fs::path(tmp.path()) / "standalone-snapshots").string();
  const types::Bookmark at = snapshot_of_big_state(dir);
  const std::string path = (fs::path(dir) / standalone_snapshot_file_name(at)).string();
  for (auto _ : st) {
    auto complete = standalone_snapshot_is_complete(path, database_state_reader());
    if (!complete || !*complete) {
      st.SkipWithError("the snapshot is not complete");
      return;
    }
  }
  const std::uint64_t bytes = file_bytes(dir, at);
  st.counters["file_MiB"] = static_cast<double>(bytes) / (1 << 20);
  st.SetBytesProcessed(static_cast<std::int64_t>(bytes * st.iterations()));
}
BENCHMARK(BM_DatabaseSnapshotCompletenessInFull)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace qv::server
