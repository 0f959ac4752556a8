// A loader's batch of parameters (N rows of {id, name, age}, the shape of an
// UNWIND ... CREATE load) turned into query values: through the JSON form, as
// a remote query's are, and directly, as the in-process facade's are. Both
// include freeing the values.
#include <Python.h>
#include <benchmark/benchmark.h>

#include "python/convert.h"
#include "python/resolved_parameters.h"
#include "server/server/conversion.h"

namespace {

PyObject* make_batch(long n) {
  PyObject* rows = PyList_New(n);
  for (long i = 0; i < n; ++i) {
    PyObject* row = Py_BuildValue("{s:l,s:N,s:l}", "id", i, "name", PyUnicode_FromFormat("p%ld", i), "age", i % 90);
    PyList_SetItem(rows, i, row);  // steals the row
  }
  PyObject* params = PyDict_New();
  PyDict_SetItemString(params, "rows", rows);
  Py_DECREF(rows);
  return params;
}

void BM_ParametersThroughJson(benchmark::State& state) {
  PyObject* params = make_batch(static_cast<long>(state.range(0)));
  for (auto _ : state) {
    auto json = qv::python::read_parameters(params);
    if (!json) {
      state.SkipWithError("conversion failed");
      break;
    }
    for (auto& [name, value] : *json) {
      auto v = qv::server::parameter_to_result(name, std::move(value));
      if (!v) {
        state.SkipWithError("conversion failed");
        break;
      }
      benchmark::DoNotOptimize(v);
    }
  }
  Py_DECREF(params);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParametersThroughJson)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_ParametersDirect(benchmark::State& state) {
  PyObject* params = make_batch(static_cast<long>(state.range(0)));
  for (auto _ : state) {
    auto resolved = qv::python::resolve_parameters(params);
    if (!resolved) {
      state.SkipWithError("conversion declined");
      break;
    }
    benchmark::DoNotOptimize(resolved);
  }
  Py_DECREF(params);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParametersDirect)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
