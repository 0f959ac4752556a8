// Standalone snapshots of a real database: the whole run (capture under the
// commit lock with the state's validation, streaming the state record into
// the temporary file, the snapshot file, publication, LATEST, pruning) and
// recovery at open (probe, the full installation check with the state
// decoded from the file, validation, swap), and a run that finds its
// snapshot already in place (a close after a session that wrote nothing),
// installed at open or written by the process itself.
// One project of N nodes with three properties each and 10·N relationships;
// the recovery also with equality indexes over the nodes' integer key and
// over their integer and text keys.
//
//   QV_SNAPSHOT_BENCH_NODES=1000000 qv_bench_server --benchmark_filter=DatabaseSnapshot
// (default 100,000 nodes; the state is built in memory once per process).
// QV_SNAPSHOT_BENCH_SECTIONS=1 also prints the state item's and each section's
// bytes in the recovered file, largest first.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "execution/backend/resident_image.h"
#include "graph/persistent/node_pool.h"
#include "graph/store_index/store_index_graph.h"
#include "server/server/snapshot_database.h"
#include "server/server/snapshot_file.h"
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

// The big state with `indexes` equality indexes over the nodes: none, the
// integer key, or the integer and the text key. The graph is the one state's.
const DatabaseState& indexed_state(int indexes) {
  static std::map<int, DatabaseState> states;
  if (indexes == 0) return big_state();
  auto [it, fresh] = states.try_emplace(indexes);
  if (!fresh) return it->second;
  it->second = big_state().clone();
  ProjectState& p = *it->second.project_mut(it->second.projects.begin()->first);
  auto& catalog = make_unique_shared(p.indexes);
  const graph::StoreIndexGraph view(*p.graph);
  const std::pair<const char*, std::uint32_t> keys[] = {{"by_p2", 2}, {"by_p1", 1}};
  for (int i = 0; i < indexes; ++i) {
    graph::GraphIndexDefinition def{
        keys[i].first, graph::GraphIndexKind::Equality, types::LabelId(1), {types::PropertyId(keys[i].second)}};
    if (!catalog.create_with_vector_population(view, std::move(def), true)) types::panic("index build failed");
  }
  return it->second;
}

// A snapshot of the big state written into `dir` by a database dropped after.
types::Bookmark snapshot_of_big_state(const std::string& dir, int indexes = 0) {
  auto db = Database::create(options(), indexed_state(indexes).clone());
  auto b = standalone_snapshot(*db, dir);
  if (!b) types::panic("snapshot of the bench state failed");
  return *b;
}

std::uint64_t file_bytes(const std::string& dir, const types::Bookmark& b) {
  return fs::file_size(fs::path(dir) / standalone_snapshot_file_name(b));
}

// The state item's and the sections' sizes from the file's manifest.
void print_sections(const std::string& dir, const types::Bookmark& b) {
  auto m = read_standalone_snapshot_manifest((fs::path(dir) / standalone_snapshot_file_name(b)).string());
  if (!m) types::panic("the bench snapshot's manifest does not read");
  // The sections follow the state item, in the file's order.
  const std::uint64_t item = m->sections.empty() ? m->state_bytes : m->sections.front().offset;
  std::vector<std::pair<std::uint64_t, std::string>> rows{{item, "(state item)"}};
  for (const SnapshotSection& s : m->sections) rows.emplace_back(s.bytes, s.field);
  std::sort(rows.begin(), rows.end(), std::greater<>());
  for (const auto& [n, field] : rows)
    std::fprintf(stderr, "%-22s %10.1f MiB\n", field.c_str(), static_cast<double>(n) / (1 << 20));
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
  const types::Bookmark at = snapshot_of_big_state(dir, static_cast<int>(st.range(0)));
  const std::uint64_t bytes = file_bytes(dir, at);
  if (std::getenv("QV_SNAPSHOT_BENCH_SECTIONS") != nullptr) print_sections(dir, at);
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
BENCHMARK(BM_DatabaseSnapshotRecover)
    ->ArgName("indexes")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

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

// Memory held after an open, in a process that never built the state: the
// snapshot is read from QV_SNAPSHOT_BENCH_DIR (written there, by a run that
// then stops, when the directory has none). Counters, in MiB: the resident
// set after the open and at its peak, what the allocator hands out and keeps
// free, the resident set once free pages are returned, then what each part of
// the state frees when it is dropped alone, largest parts first.
std::uint64_t status_kib(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  std::uint64_t kib = 0;
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') kib = std::strtoull(line + n + 1, nullptr, 10);
  }
  std::fclose(f);
  return kib;
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

std::uint64_t allocated_bytes() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

void BM_DatabaseSnapshotOpenedMemory(benchmark::State& st) {
  const char* env = std::getenv("QV_SNAPSHOT_BENCH_DIR");
  if (env == nullptr) {
    st.SkipWithError("set QV_SNAPSHOT_BENCH_DIR");
    return;
  }
  const std::string dir = env;
  if (!fs::exists(fs::path(dir) / "LATEST")) {
    (void)snapshot_of_big_state(dir);
    st.SkipWithError("snapshot written; run again for the figures");
    return;
  }
  // A directory another process wrote (an embedded database's snapshots)
  // opens under the store identity of its newest snapshot.
  DatabaseOptions opts = options();
  {
    std::string newest;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (entry.path().extension() == ".qvdb" && name > newest) newest = name;
    }
    if (!newest.empty()) {
      if (auto m = read_standalone_snapshot_manifest((fs::path(dir) / newest).string()))
        opts.store_id = m->store_id.bytes();
    }
  }
  std::shared_ptr<Database> opened;
  for (auto _ : st) {
    opened = Database::create(opts);
    if (auto installed = recover_database_snapshot(*opened, dir, 0); !installed || !*installed) {
      st.SkipWithError(installed ? "no snapshot installed" : installed.error().message().c_str());
      return;
    }
  }
  const struct mallinfo2 m = mallinfo2();
  st.counters["rss_MiB"] = static_cast<double>(status_kib("VmRSS")) / 1024;
  st.counters["peak_rss_MiB"] = static_cast<double>(status_kib("VmHWM")) / 1024;
  st.counters["allocated_MiB"] = mib(m.uordblks + m.hblkhd);
  st.counters["allocator_free_MiB"] = mib(m.fordblks);
  st.counters["radix_pool_at_open_MiB"] = mib(graph::node_pool::arena_bytes());
  malloc_trim(0);
  st.counters["rss_trimmed_MiB"] = static_cast<double>(status_kib("VmRSS")) / 1024;

  // Each part is dropped from a copy that is the last owner of it; the
  // figures of several projects add up.
  DatabaseState state = opened->state_copy();
  opened.reset();
  std::vector<std::shared_ptr<ProjectState>> projects;
  for (auto& [id, project] : state.projects) projects.push_back(project);
  state.projects.clear();
  // What a bound backend adds: the resident image of each project.
  std::uint64_t before = allocated_bytes();
  std::vector<execution::ResidentProjectImage> images;
  double charged = 0;
  for (const auto& project : projects) {
    auto image = execution::ResidentProjectImage::build(project->id, state.applied, *project->graph, *project->temporal,
                                                        *project->indexes);
    if (!image) {
      st.SkipWithError(image.error().message().c_str());
      return;
    }
    charged += mib(image->resident_bytes());
    images.push_back(std::move(*image));
  }
  st.counters["projects"] = static_cast<double>(projects.size());
  st.counters["image_MiB"] = mib(allocated_bytes() - before);
  st.counters["radix_pool_MiB"] = mib(graph::node_pool::arena_bytes());
  st.counters["image_charged_MiB"] = charged;
  st.counters["rss_with_image_MiB"] = static_cast<double>(status_kib("VmRSS")) / 1024;
  st.counters["allocator_free_with_image_MiB"] = mib(mallinfo2().fordblks);
  malloc_trim(0);
  st.counters["rss_with_image_trimmed_MiB"] = static_cast<double>(status_kib("VmRSS")) / 1024;
  // A part's figure is what the allocator stops handing out when it goes
  // (name_MiB) and what the resident set loses once free pages are returned
  // (name_rss_MiB): columns mapped apart from the allocator show only in
  // the second, radix nodes (kept in their pool) in neither.
  before = allocated_bytes();
  std::uint64_t rss_before = status_kib("VmRSS");
  const auto drop = [&](const std::string& name, const std::function<void()>& f) {
    f();
    malloc_trim(0);
    const std::uint64_t now = allocated_bytes();
    const std::uint64_t rss_now = status_kib("VmRSS");
    st.counters[name + "_MiB"] += mib(before > now ? before - now : 0);
    st.counters[name + "_rss_MiB"] += static_cast<double>(rss_before > rss_now ? rss_before - rss_now : 0) / 1024;
    before = now;
    rss_before = rss_now;
  };
  drop("image_filings", [&] {
    for (auto& image : images) {
      image.edge_rows = {};
      image.node_rows = {};
    }
  });
  drop("image_graph", [&] {
    for (auto& image : images) image.graph = {};
  });
  drop("image_indexes", [&] {
    for (auto& image : images) image.indexes = {};
  });
  drop("image_rest", [&] { images.clear(); });
  for (auto& project : projects) {
    graph::GraphStore::Parts parts = project->graph->to_parts();
    drop("derived", [&] { project->graph.reset(); });
    drop("index_catalog", [&] { project->indexes.reset(); });
    drop("adjacency", [&] { parts.adjacency = {}; });
    drop("edge_ids", [&] { parts.edges.ids = {}; });
    drop("edge_ends", [&] {
      parts.edges.sources = {};
      parts.edges.targets = {};
    });
    drop("edge_types_layers", [&] {
      parts.edges.types = {};
      parts.edges.layers = {};
    });
    drop("edge_revisions", [&] { parts.edges.revisions = {}; });
    drop("edge_filing", [&] { parts.edges.lookup = {}; });
    drop("edge_properties", [&] { parts.edges.properties = {}; });
    drop("node_fixed_columns", [&] {
      parts.nodes.ids = {};
      parts.nodes.layers = {};
      parts.nodes.revisions = {};
      parts.nodes.lookup = {};
    });
    drop("node_labels", [&] {
      parts.nodes.labels = {};
      parts.nodes.label_deltas = {};
    });
    graph::PropertyColumns::ColumnList columns = parts.nodes.properties.columns();
    drop("dictionary", [&] { parts.nodes.properties = {}; });
    drop("node_property_values", [&] { columns.clear(); });
    drop("rest", [&] {
      parts = {};
      project.reset();
    });
  }
  drop("rest", [&] {
    projects.clear();
    state = {};
  });
}
BENCHMARK(BM_DatabaseSnapshotOpenedMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace qv::server
