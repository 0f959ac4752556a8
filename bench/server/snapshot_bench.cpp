// Snapshot file pipeline: streaming a large state into the temporary file
// (hashed as written), assembling the snapshot file (1 MiB copy, full syncs),
// and the installation check reading it back through the length-limited
// reader. The state is synthetic: nodes with three properties and edges as
// (source, target, type) triples, generated while streaming.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "server/server/snapshot_file.h"
#include "storage/temp_dir.h"
#include "types/value_serialization.h"

namespace qv::server {
namespace {

namespace cbor = types::cbor;

types::Uuid bench_store() {
  std::array<std::uint8_t, 16> b{};
  b.fill(0x5b);
  return types::Uuid(b);
}

SnapshotStateWriter synthetic_state(std::uint64_t nodes, std::uint64_t edges_per_node) {
  return [=](cbor::Encoder& enc) -> types::Result<void> {
    QV_CHECK(enc.write_map_head(3));
    QV_CHECK(enc.write_text("applied"));
    QV_CHECK((types::Bookmark{1, nodes}.encode(enc)));
    QV_CHECK(enc.write_text("nodes"));
    QV_CHECK(enc.write_array_head(nodes));
    for (std::uint64_t i = 0; i < nodes; ++i) {
      QV_CHECK(enc.write_array_head(4));
      QV_CHECK(enc.write_uint(i));
      QV_CHECK(enc.write_int(static_cast<std::int64_t>(i * 7919)));
      QV_CHECK(enc.write_float(static_cast<double>(i) * 0.37));
      QV_CHECK(enc.write_text("person-name"));
    }
    QV_CHECK(enc.write_text("edges"));
    QV_CHECK(enc.write_array_head(nodes * edges_per_node));
    for (std::uint64_t i = 0; i < nodes * edges_per_node; ++i) {
      QV_CHECK(enc.write_array_head(3));
      QV_CHECK(enc.write_uint(i % nodes));
      QV_CHECK(enc.write_uint((i * 31) % nodes));
      QV_CHECK(enc.write_uint(i % 5));
    }
    return {};
  };
}

SnapshotStateReader synthetic_reader() {
  return [](cbor::Decoder& d, SnapshotSections&) -> cbor::DecodeResult<SnapshotStateSummary> {
    SnapshotStateSummary out;
    auto map = QV_TRY(d.begin_map());
    while (QV_TRY(d.next(map))) {
      std::string_view key = QV_TRY(d.read_text());
      if (key == "applied") {
        out.applied = QV_TRY(types::read_bookmark(d));
        continue;
      }
      auto rows = QV_TRY(d.begin_array());
      while (QV_TRY(d.next(rows))) {
        auto row = QV_TRY(d.begin_array());
        while (QV_TRY(d.next(row))) QV_CHECK(d.skip());
      }
    }
    return out;
  };
}

struct Written {
  storage::test::TempDir dir;
  std::string path;
  std::uint64_t bytes = 0;
};

std::unique_ptr<Written> write_snapshot(std::uint64_t nodes) {
  auto w = std::make_unique<Written>();
  const std::string state = w->dir / "state.tmp";
  auto info = write_snapshot_state_file(state, synthetic_state(nodes, 10));
  DatabaseCheckpointManifest m;
  m.store_id = bench_store();
  m.included = {1, nodes};
  m.state_bytes = info->bytes;
  m.state_digest = info->digest;
  w->path = w->dir / "snapshot.qvdb";
  w->bytes = *write_standalone_snapshot_file(w->path, m, state);
  std::filesystem::remove(state);
  return w;
}

// Write: stream, hash, sync, copy into the snapshot file, sync.
void BM_SnapshotWrite(benchmark::State& st) {
  const auto nodes = static_cast<std::uint64_t>(st.range(0));
  std::uint64_t bytes = 0;
  for (auto _ : st) {
    auto w = write_snapshot(nodes);
    bytes = w->bytes;
    st.PauseTiming();
    w.reset();
    st.ResumeTiming();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(bytes) * st.iterations());
  st.counters["file_MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_SnapshotWrite)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The installation check: header, manifest, state decoded from the file, digest.
void BM_SnapshotInstallCheck(benchmark::State& st) {
  const auto nodes = static_cast<std::uint64_t>(st.range(0));
  auto w = write_snapshot(nodes);
  for (auto _ : st) {
    auto r = check_standalone_snapshot_file(w->path, SnapshotCheck::Installation,
                                            SnapshotExpectation{bench_store(), {1, nodes}}, synthetic_reader());
    if (!r) st.SkipWithError(r.error().display().c_str());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(w->bytes) * st.iterations());
}
BENCHMARK(BM_SnapshotInstallCheck)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv::server
