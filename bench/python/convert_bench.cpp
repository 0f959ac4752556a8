// The Python layer's result conversion: a 10,000-row × 5-column result of
// the common kinds turned into the result dictionary's rows, inside an
// embedded interpreter. This file also holds the benchmarks' main.
#include <Python.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "python/convert.h"
#include "query/query.h"

namespace {

using qv::server::TypedValue;

std::vector<std::vector<TypedValue>> make_rows(std::size_t n) {
  std::vector<std::vector<TypedValue>> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<TypedValue> row;
    row.reserve(5);
    row.push_back(TypedValue::integer(static_cast<std::int64_t>(i)));
    row.push_back(TypedValue(static_cast<double>(i) * 1.5));
    row.push_back(TypedValue(std::string("name-") + std::to_string(i)));
    row.push_back(TypedValue(i % 2 == 0));
    row.push_back(i % 7 == 0 ? TypedValue::null() : TypedValue::integer(static_cast<std::int64_t>(i * 3)));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Building only: the caller frees the result when it is done with it.
void convert_rows(benchmark::State& state, bool free_in_timing) {
  const auto rows = make_rows(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    PyObject* out = qv::python::rows_to_python(rows);
    if (!out) {
      state.SkipWithError("conversion failed");
      break;
    }
    if (free_in_timing) {
      Py_DECREF(out);
    } else {
      state.PauseTiming();
      Py_DECREF(out);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 5);
  state.counters["values/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0) * 5), benchmark::Counter::kIsRate);
}
void BM_ConvertRows(benchmark::State& state) { convert_rows(state, false); }
BENCHMARK(BM_ConvertRows)->Arg(10000)->Unit(benchmark::kMillisecond);
// Building and freeing: the allocator's share shows here.
void BM_ConvertAndFreeRows(benchmark::State& state) { convert_rows(state, true); }
BENCHMARK(BM_ConvertAndFreeRows)->Arg(10000)->Unit(benchmark::kMillisecond);

// The query method's road from the answer's columns: the fold into rows and
// their conversion, against the columns turned into Python rows directly.
std::vector<qv::server::BatchColumn> make_columns(std::size_t n) {
  auto rows = make_rows(n);
  std::vector<qv::server::BatchColumn> columns(5);
  for (auto& column : columns) column.values.reserve(n);
  for (auto& row : rows) {
    for (std::size_t c = 0; c < 5; ++c) columns[c].values.push_back(std::move(row[c]));
  }
  return columns;
}

void convert_columns(benchmark::State& state, bool through_rows) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto columns = make_columns(n);
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = columns;
    state.ResumeTiming();
    PyObject* out = nullptr;
    if (through_rows) {
      qv::query::QueryResult result;
      if (qv::query::append_batch(result, n, std::move(batch))) out = qv::python::rows_to_python(result.rows);
    } else {
      out = PyList_New(0);
      if (out && !qv::python::append_batch_rows(out, n, batch)) Py_CLEAR(out);
    }
    if (!out) {
      state.SkipWithError("conversion failed");
      break;
    }
    state.PauseTiming();
    Py_DECREF(out);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 5);
}
void BM_FoldThenConvertRows(benchmark::State& state) { convert_columns(state, true); }
BENCHMARK(BM_FoldThenConvertRows)->Arg(10000)->Unit(benchmark::kMillisecond);
void BM_ConvertBatchColumns(benchmark::State& state) { convert_columns(state, false); }
BENCHMARK(BM_ConvertBatchColumns)->Arg(10000)->Unit(benchmark::kMillisecond);

// Whole answers of one integer column cut into the engine's 4,096-row
// batches, turned into one rows list: grown row by row, against made once
// with room for every batch's rows (what the query method does).
void convert_batches(benchmark::State& state, bool with_room) {
  const auto n = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kBatch = 4096;
  std::vector<std::vector<qv::server::BatchColumn>> batches;
  for (std::size_t start = 0; start < n; start += kBatch) {
    qv::server::BatchColumn column{"id", "INTEGER", {}};
    for (std::size_t i = start; i < std::min(n, start + kBatch); ++i)
      column.values.push_back(TypedValue::integer(static_cast<std::int64_t>(i * 7919)));
    batches.push_back({std::move(column)});
  }
  for (auto _ : state) {
    PyObject* out = PyList_New(with_room ? static_cast<Py_ssize_t>(n) : 0);
    Py_ssize_t filled = 0;
    for (const auto& batch : batches) {
      if (!out) break;
      const bool ok = with_room ? qv::python::append_batch_rows(out, batch.front().values.size(), batch, &filled)
                                : qv::python::append_batch_rows(out, batch.front().values.size(), batch);
      if (!ok) Py_CLEAR(out);
    }
    if (!out) {
      state.SkipWithError("conversion failed");
      break;
    }
    state.PauseTiming();
    Py_DECREF(out);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
void BM_BatchesIntoGrownList(benchmark::State& state) { convert_batches(state, false); }
BENCHMARK(BM_BatchesIntoGrownList)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
void BM_BatchesIntoListWithRoom(benchmark::State& state) { convert_batches(state, true); }
BENCHMARK(BM_BatchesIntoListWithRoom)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  Py_Initialize();
  if (!qv::python::init_conversion_cache()) {
    PyErr_Print();
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
