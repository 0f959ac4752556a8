// IVF-PQ build and search on 100k vectors of dimension 128 (Euclidean, F16
// column, the parameters ivf_config chooses: 1024 lists, 16 subquantizers,
// 24 probes). Search reports recall@10 against exact neighbours.
//
// Data: by default a seeded Gaussian mixture generated here. With
// QV_IVFPQ_DATA=<dir> the data comes from <dir>/base.f32, query.f32 (raw
// little-endian float32, row-major) and gt.u32 (10 exact neighbour rows per
// query), with "n d nq" in <dir>/shape.txt; bench/graph/ivfpq_vs_faiss.py
// writes these and runs faiss on the same files.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "graph/index/vector/ivfpq_index.h"
#include "graph/index/vector/packed_distances.h"

namespace {

using namespace qv::graph;

struct Dataset {
  std::uint64_t n = 100'000, d = 128, nq = 1000;
  std::vector<float> base, queries;
  std::vector<std::uint32_t> gt;  // 10 per query
};

template <typename T>
std::vector<T> read_raw(const std::string& path, std::uint64_t count) {
  std::vector<T> out(count);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count * sizeof(T)));
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return out;
}

Dataset load_dataset() {
  Dataset ds;
  if (const char* dir = std::getenv("QV_IVFPQ_DATA")) {
    std::ifstream shape(std::string(dir) + "/shape.txt");
    shape >> ds.n >> ds.d >> ds.nq;
    ds.base = read_raw<float>(std::string(dir) + "/base.f32", ds.n * ds.d);
    ds.queries = read_raw<float>(std::string(dir) + "/query.f32", ds.nq * ds.d);
    ds.gt = read_raw<std::uint32_t>(std::string(dir) + "/gt.u32", ds.nq * 10);
    return ds;
  }
  std::mt19937 rng(42);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  const std::uint64_t clusters = 1000;
  std::vector<float> centers(clusters * ds.d);
  for (float& c : centers) c = nd(rng) * 4.0f;
  auto sample = [&](std::vector<float>& out, std::uint64_t count) {
    out.resize(count * ds.d);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t c = rng() % clusters;
      for (std::uint64_t t = 0; t < ds.d; ++t) out[i * ds.d + t] = centers[c * ds.d + t] + nd(rng);
    }
  };
  sample(ds.base, ds.n);
  sample(ds.queries, ds.nq);
  return ds;
}

struct Fixture {
  Dataset ds;
  VectorIndex column;
  IvfPqIndex index;

  static Fixture& get() {
    static Fixture* f = new Fixture();
    return *f;
  }

 private:
  Fixture() : ds(load_dataset()), column(make_column(ds)), index(build(column)) {
    if (ds.gt.empty()) exact_neighbours();
  }

  static VectorIndex make_column(const Dataset& ds) {
    VectorIndex col = *VectorIndex::new_with_dtype(ds.d, Similarity::Euclidean, EmbeddingDType::F16);
    for (std::uint64_t i = 0; i < ds.n; ++i) {
      std::span<const float> v(&ds.base[i * ds.d], ds.d);
      if (!col.upsert_quantized(i, *col.quantize(v), 1)) std::abort();
    }
    return col;
  }
  static IvfPqIndex build(const VectorIndex& col) {
    auto r = IvfPqIndex::build_with_kernel(col, ivf_config(col), cpu_ivfpq_build_kernel());
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      std::abort();
    }
    return std::move(*r);
  }
  // Exact neighbours on the stored (F16-rounded) vectors.
  void exact_neighbours() {
    std::vector<float> stored(ds.n * ds.d);
    for (std::uint64_t i = 0; i < ds.n; ++i) column.vector_into(i, &stored[i * ds.d]);
    const PackedCentroids packed(stored.data(), ds.n, ds.d);
    std::vector<float> dist(packed.padded());
    ds.gt.resize(ds.nq * 10);
    std::vector<std::uint64_t> order(ds.n);
    for (std::uint64_t q = 0; q < ds.nq; ++q) {
      packed.distances(&ds.queries[q * ds.d], dist.data());
      for (std::uint64_t i = 0; i < ds.n; ++i) order[i] = i;
      std::partial_sort(order.begin(), order.begin() + 10, order.end(), [&](std::uint64_t a, std::uint64_t b) {
        return dist[a] != dist[b] ? dist[a] < dist[b] : a < b;
      });
      for (int j = 0; j < 10; ++j) ds.gt[q * 10 + j] = static_cast<std::uint32_t>(order[j]);
    }
  }
};

double recall_at_10(const Fixture& f) {
  std::uint64_t found = 0;
  for (std::uint64_t q = 0; q < f.ds.nq; ++q) {
    const auto hits = *f.index.search(f.column, std::span<const float>(&f.ds.queries[q * f.ds.d], f.ds.d), 10);
    for (const VectorHit& h : hits) {
      for (int j = 0; j < 10; ++j) found += f.ds.gt[q * 10 + j] == h.entity_id ? 1 : 0;
    }
  }
  return static_cast<double>(found) / static_cast<double>(f.ds.nq * 10);
}

void BM_IvfPqBuild(benchmark::State& state) {
  Fixture& f = Fixture::get();
  const IvfPqConfig cfg = ivf_config(f.column);
  for (auto _ : state) {
    auto index = IvfPqIndex::build_with_kernel(f.column, cfg, cpu_ivfpq_build_kernel());
    benchmark::DoNotOptimize(index);
  }
  state.counters["lists"] = static_cast<double>(cfg.coarse_centroids);
  state.counters["subquantizers"] = static_cast<double>(cfg.subquantizers);
  state.counters["vectors"] = static_cast<double>(f.ds.n);
}
BENCHMARK(BM_IvfPqBuild)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_IvfPqSearch(benchmark::State& state) {
  Fixture& f = Fixture::get();
  static const double recall = recall_at_10(f);
  std::uint64_t q = static_cast<std::uint64_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    auto hits = f.index.search(f.column, std::span<const float>(&f.ds.queries[(q % f.ds.nq) * f.ds.d], f.ds.d), 10);
    benchmark::DoNotOptimize(hits);
    ++q;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["recall_at_10"] = benchmark::Counter(recall, benchmark::Counter::kAvgThreads);
  state.counters["probes"] =
      benchmark::Counter(static_cast<double>(f.index.config().probes), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_IvfPqSearch)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_IvfPqSearch)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(8);

// One query over and over: its lists, codes and re-ranked rows stay in the
// caches. The gap to BM_IvfPqSearch is what cold memory costs a query.
void BM_IvfPqSearchRepeatedQuery(benchmark::State& state) {
  Fixture& f = Fixture::get();
  const std::span<const float> query(&f.ds.queries[0], f.ds.d);
  for (auto _ : state) {
    auto hits = f.index.search(f.column, query, 10);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_IvfPqSearchRepeatedQuery)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
