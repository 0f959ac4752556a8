// SEARCH over vectors handed in by bench/peers/vector_search/run.py: with
// QV_SEARCH_DATA naming a folder with shape.txt ("<n> <d> <nq>"), base.f32
// and query.f32 (raw little-endian float32, row-major), the base vectors
// belong to nodes 1..n of an in-memory store (Euclidean F16 column, the
// IVF-PQ index built with the column's default configuration), and every
// query runs as one search for its 10 nearest nodes. Each benchmark writes
// the node rows it found, 10 per query, for the script's recall check.
//
// BM_FileSearchExactStatement: the whole statement through
// QueryEngine::execute (parse, plan cache, exact scan, rendering).
// BM_FileSearchExact and BM_FileSearchIvfPq: the SEARCH operator with the
// exact or the IVF-PQ access path on one input row.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cypher/exec/query_engine.h"
#include "cypher/exec/vector_search.h"
#include "cypher/syntax/parser.h"
#include "graph/index/vector/ivfpq_config.h"
#include "graph/index/vector/ivfpq_index.h"
#include "graph/index/vector/ivfpq_kernel.h"

namespace {

using namespace qv;

struct SearchData {
  std::string dir;
  std::uint64_t n = 0, d = 0, nq = 0;
  std::vector<float> queries;
  std::unique_ptr<graph::GraphStore> store;
  graph::VectorSearchSource source;
};

template <typename T>
std::vector<T> read_raw(const std::string& path, std::uint64_t count) {
  std::vector<T> out(count);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count * sizeof(T)));
  if (!in) std::abort();
  return out;
}

const SearchData* search_data() {
  static const SearchData* loaded = []() -> const SearchData* {
    const char* dir = std::getenv("QV_SEARCH_DATA");
    if (dir == nullptr) return nullptr;
    auto* s = new SearchData();
    s->dir = dir;
    std::ifstream shape(s->dir + "/shape.txt");
    shape >> s->n >> s->d >> s->nq;
    const std::vector<float> base = read_raw<float>(s->dir + "/base.f32", s->n * s->d);
    s->queries = read_raw<float>(s->dir + "/query.f32", s->nq * s->d);
    s->store = std::make_unique<graph::GraphStore>();
    for (std::uint64_t i = 0; i < s->n; ++i) {
      (void)s->store->apply(
          graph::mutation::InsertNode{graph::NodeInput{types::NodeId(i + 1), types::Layer::OBSERVED, 1, {}, {}}});
    }
    auto column = graph::VectorIndex::new_with_dtype(s->d, graph::Similarity::Euclidean, graph::EmbeddingDType::F16);
    if (!column) std::abort();
    for (std::uint64_t i = 0; i < s->n; ++i) {
      const std::span<const float> v(&base[i * s->d], s->d);
      if (!column->upsert_quantized(i + 1, *column->quantize(v), 1)) std::abort();
    }
    auto index =
        graph::IvfPqIndex::build_with_kernel(*column, graph::ivf_config(*column), graph::cpu_ivfpq_build_kernel());
    if (!index) std::abort();
    s->source.column = types::Rc<graph::VectorIndex>::make(std::move(*column));
    s->source.approximate = types::Rc<graph::IvfPqIndex>::make(std::move(*index));
    s->source.owner = 1;
    return s;
  }();
  return loaded;
}

cypher::exec::ExecutionContext context_for(const SearchData& s) {
  cypher::exec::ExecutionContext context;
  context.graph = s.store.get();
  context.names = &s.store->catalog();
  context.vector_search_sources.emplace("vecs", s.source);
  return context;
}

execution::ResultValue query_value(const SearchData& s, std::uint64_t q) {
  return execution::ResultValue(
      execution::ResultValue::FloatVector(s.queries.begin() + static_cast<std::ptrdiff_t>(q * s.d),
                                          s.queries.begin() + static_cast<std::ptrdiff_t>((q + 1) * s.d)));
}

void write_found(const SearchData& s, const char* file, const std::vector<std::uint32_t>& found) {
  std::FILE* f = std::fopen((s.dir + "/" + file).c_str(), "wb");
  if (f == nullptr || std::fwrite(found.data(), 4, found.size(), f) != found.size()) std::abort();
  std::fclose(f);
}

constexpr const char* kSearch =
    "SEARCH d IN (EMBEDDING INDEX vecs FOR VECTOR $q LIMIT 10) SCORE AS s RETURN id(d) AS id";

void BM_FileSearchExactStatement(benchmark::State& state) {
  const SearchData* s = search_data();
  if (s == nullptr) {
    state.SkipWithError("QV_SEARCH_DATA is not set");
    return;
  }
  std::vector<std::uint32_t> found(s->nq * 10, UINT32_MAX);
  for (auto _ : state) {
    for (std::uint64_t q = 0; q < s->nq; ++q) {
      cypher::exec::ExecutionContext context = context_for(*s);
      context.parameters.emplace("q", query_value(*s, q));
      auto out = cypher::exec::QueryEngine::execute(kSearch, context);
      if (!out) {
        state.SkipWithError(out.error().message().c_str());
        return;
      }
      std::uint64_t j = 0;
      for (const auto& batch : out->result.batches) {
        for (std::size_t r = 0; r < batch.row_count && j < 10; ++r, ++j) {
          found[q * 10 + j] = static_cast<std::uint32_t>(batch.columns[0].values[r].as_scalar()->as_integer() - 1);
        }
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s->nq));
  write_found(*s, "exact_statement.u32", found);
}
BENCHMARK(BM_FileSearchExactStatement)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void operator_search(benchmark::State& state, std::uint32_t strategy, const char* file) {
  const SearchData* s = search_data();
  if (s == nullptr) {
    state.SkipWithError("QV_SEARCH_DATA is not set");
    return;
  }
  auto parsed = cypher::parser::parse(kSearch);
  if (!parsed) std::abort();
  const cypher::SearchClause clause =
      std::get<cypher::clause::Search>(std::get<cypher::stmt::Query>(parsed->statement).body.clauses.at(0)).search;
  cypher::SearchPlan cell;
  cell.strategy = strategy;
  std::vector<std::uint32_t> found(s->nq * 10, UINT32_MAX);
  cypher::exec::ExecutionContext context = context_for(*s);
  cypher::GraphReadView view(*s->store);
  const cypher::exec::Rows one(1);
  for (auto _ : state) {
    for (std::uint64_t q = 0; q < s->nq; ++q) {
      context.parameters["q"] = query_value(*s, q);
      // A fresh state per query keeps the statement's trace budget.
      cypher::exec::ExecutionState st(view, nullptr);
      auto rows = cypher::exec::vector_search_with_selection(one, clause, cell, nullptr, st, context);
      if (!rows) {
        state.SkipWithError(rows.error().message().c_str());
        return;
      }
      for (std::size_t j = 0; j < rows->size() && j < 10; ++j) {
        found[q * 10 + j] = (*rows)[j].get("d")->as_node()->row;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s->nq));
  write_found(*s, file, found);
}

void BM_FileSearchExact(benchmark::State& state) {
  operator_search(state, cypher::SearchPlan::kExactScan, "exact.u32");
}
BENCHMARK(BM_FileSearchExact)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_FileSearchIvfPq(benchmark::State& state) {
  operator_search(state, cypher::SearchPlan::kDeviceApproximate, "ivfpq.u32");
}
BENCHMARK(BM_FileSearchIvfPq)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
