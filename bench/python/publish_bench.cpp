// A read's answer from the engine's batches to the Python rows list, as the
// query method publishes it, on its two roads: each batch rendered into typed
// values (which the result budget measures) and those converted, against the
// budget measuring the engine's values and those converted directly. The
// engine's batches are made outside the timing; freeing them, and the typed
// values, is inside it, as in a query.
#include <Python.h>
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "execution/row/render.h"
#include "python/convert.h"
#include "server/server/render.h"

namespace {

using qv::execution::ResultBatch;
using qv::execution::ResultValue;
using qv::types::ScalarValue;

constexpr std::size_t kBatch = 4096;

enum class Shape { Integers, Texts, Floats, Nullable, Mixed, Nodes };

ResultValue cell(Shape shape, std::size_t row, std::size_t column) {
  switch (shape) {
    case Shape::Integers: return ScalarValue::integer(static_cast<std::int64_t>(row * 7919));
    case Shape::Texts: return ScalarValue::string("n" + std::to_string(row % 1000));
    case Shape::Floats: return ScalarValue::float_(static_cast<double>(row) * 0.5);
    case Shape::Nullable:
      return row % 3 == 0 ? ResultValue() : ResultValue(ScalarValue::integer(static_cast<std::int64_t>(row)));
    case Shape::Mixed:
      switch (column) {
        case 0: return ScalarValue::integer(static_cast<std::int64_t>(row));
        case 1: return ScalarValue::string("team" + std::to_string(row % 100));
        case 2: return ScalarValue::float_(static_cast<double>(row) * 0.25);
        default: return row % 7 == 0 ? ResultValue() : ResultValue(ScalarValue::boolean(row % 2 == 0));
      }
    case Shape::Nodes: {
      qv::execution::ResultNode n;
      n.id = qv::types::NodeId{row};
      n.labels = {"Person"};
      n.properties =
          qv::execution::PropertyMap::from_entries({{"age", ScalarValue::integer(static_cast<std::int64_t>(row % 100))},
                                                    {"id", ScalarValue::integer(static_cast<std::int64_t>(row))}});
      return ResultValue(std::move(n));
    }
  }
  return ResultValue();
}

std::vector<ResultBatch> make_batches(Shape shape, std::size_t rows) {
  const std::size_t columns = shape == Shape::Mixed ? 4 : 1;
  std::vector<ResultBatch> batches;
  for (std::size_t start = 0; start < rows; start += kBatch) {
    ResultBatch batch;
    batch.row_count = std::min(kBatch, rows - start);
    for (std::size_t c = 0; c < columns; ++c) {
      qv::execution::ResultColumn column{"c" + std::to_string(c), {}, qv::execution::ColumnType::Any};
      column.values.reserve(batch.row_count);
      for (std::size_t r = start; r < start + batch.row_count; ++r) column.values.push_back(cell(shape, r, c));
      column.column_type = qv::execution::result_values_type(column.values);  // as the engine types it
      batch.columns.push_back(std::move(column));
    }
    batches.push_back(std::move(batch));
  }
  return batches;
}

void publish(benchmark::State& state, Shape shape, bool typed_road) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const auto made = make_batches(shape, rows);
  const qv::types::Uuid request_id;
  for (auto _ : state) {
    state.PauseTiming();
    auto batches = made;
    state.ResumeTiming();
    qv::server::QueryResultBudget budget(qv::server::QueryLimits{});
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(rows));
    Py_ssize_t filled = 0;
    bool ok = out != nullptr;
    if (typed_road) {
      std::vector<qv::server::BatchEvent> events;
      for (std::uint64_t i = 0; ok && i < batches.size(); ++i) {
        auto rendered = qv::server::render_batch(request_id, batches[i], i);
        ok = static_cast<bool>(rendered);
        if (!ok) break;
        qv::server::QueryStreamEvent event(std::move(*rendered));
        ok = static_cast<bool>(budget.observe(event));
        if (ok) events.push_back(std::move(*event.get_if<qv::server::BatchEvent>()));
        batches[i] = ResultBatch();  // the engine's batch goes once rendered
      }
      for (const auto& e : events) {
        if (ok) ok = qv::python::append_batch_rows(out, e.row_count, e.columns, &filled);
      }
    } else {
      for (std::uint64_t i = 0; ok && i < batches.size(); ++i) {
        // As the query method measures an answer without a byte limit.
        ok = static_cast<bool>(qv::server::observe_batch(budget, request_id, batches[i], i,
                                                         qv::server::BatchLength::BoundWithoutByteLimit));
      }
      for (const auto& b : batches) {
        if (ok) ok = qv::python::append_engine_rows(out, b, &filled);
      }
      batches.clear();
    }
    if (!ok) {
      state.SkipWithError("publication failed");
      break;
    }
    state.PauseTiming();
    Py_DECREF(out);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The result budget's measure of the engine's batches alone, without a byte
// limit: each value's exact length against a bound of it.
void measure(benchmark::State& state, Shape shape, qv::server::BatchLength length) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const auto batches = make_batches(shape, rows);
  const qv::types::Uuid request_id;
  for (auto _ : state) {
    qv::server::QueryResultBudget budget(qv::server::QueryLimits{});
    for (std::uint64_t i = 0; i < batches.size(); ++i) {
      if (!qv::server::observe_batch(budget, request_id, batches[i], i, length)) {
        state.SkipWithError("measure failed");
        return;
      }
    }
    benchmark::DoNotOptimize(budget.rows_seen());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

using qv::server::BatchLength;
void BM_MeasureIntegersExact(benchmark::State& s) { measure(s, Shape::Integers, BatchLength::Exact); }
void BM_MeasureIntegersBound(benchmark::State& s) { measure(s, Shape::Integers, BatchLength::BoundWithoutByteLimit); }
void BM_MeasureMixedExact(benchmark::State& s) { measure(s, Shape::Mixed, BatchLength::Exact); }
void BM_MeasureMixedBound(benchmark::State& s) { measure(s, Shape::Mixed, BatchLength::BoundWithoutByteLimit); }
void BM_MeasureNodesExact(benchmark::State& s) { measure(s, Shape::Nodes, BatchLength::Exact); }
void BM_MeasureNodesBound(benchmark::State& s) { measure(s, Shape::Nodes, BatchLength::BoundWithoutByteLimit); }
BENCHMARK(BM_MeasureIntegersExact)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeasureIntegersBound)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeasureMixedExact)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeasureMixedBound)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeasureNodesExact)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeasureNodesBound)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_PublishIntegersTyped(benchmark::State& s) { publish(s, Shape::Integers, true); }
void BM_PublishIntegersDirect(benchmark::State& s) { publish(s, Shape::Integers, false); }
void BM_PublishMixedTyped(benchmark::State& s) { publish(s, Shape::Mixed, true); }
void BM_PublishMixedDirect(benchmark::State& s) { publish(s, Shape::Mixed, false); }
void BM_PublishNodesTyped(benchmark::State& s) { publish(s, Shape::Nodes, true); }
void BM_PublishNodesDirect(benchmark::State& s) { publish(s, Shape::Nodes, false); }
BENCHMARK(BM_PublishIntegersTyped)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublishIntegersDirect)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublishMixedTyped)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublishMixedDirect)->Arg(100'000)->Unit(benchmark::kMillisecond);
void BM_PublishTextsDirect(benchmark::State& s) { publish(s, Shape::Texts, false); }
void BM_PublishFloatsDirect(benchmark::State& s) { publish(s, Shape::Floats, false); }
void BM_PublishNullableDirect(benchmark::State& s) { publish(s, Shape::Nullable, false); }
BENCHMARK(BM_PublishTextsDirect)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublishFloatsDirect)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublishNullableDirect)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublishNodesTyped)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublishNodesDirect)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
