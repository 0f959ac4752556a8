// A loader's batch of parameters (N rows of {id, name, age}, the shape of an
// UNWIND ... CREATE load) turned into query values: through the JSON form, as
// a remote query's are, and directly, as the in-process facade's are. Both
// include freeing the values. BM_ParametersDirectShared takes rows whose keys
// are shared objects, as a Python literal's are: two, three and six members.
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

// Rows {id, name} / {id, name, age} / six members, built as `{"id": i, ...}`
// builds them: every row holds the same key objects.
PyObject* make_shared_batch(long n, long members) {
  static constexpr const char* kNames[] = {"id", "name", "age", "score", "city", "active"};
  PyObject* keys[6];
  for (int k = 0; k < 6; ++k) keys[k] = PyUnicode_InternFromString(kNames[k]);
  PyObject* rows = PyList_New(n);
  for (long i = 0; i < n; ++i) {
    PyObject* row = PyDict_New();
    PyObject* values[6] = {PyLong_FromLong(i),
                           PyUnicode_FromFormat("p%ld", i),
                           PyLong_FromLong(i % 90),
                           PyFloat_FromDouble(static_cast<double>(i) * 0.25),
                           PyUnicode_FromFormat("city-%ld", i % 1000),
                           PyBool_FromLong(i % 2 == 0)};
    for (long k = 0; k < 6; ++k) {
      if (k < members) PyDict_SetItem(row, keys[k], values[k]);
      Py_DECREF(values[k]);
    }
    PyList_SetItem(rows, i, row);  // steals the row
  }
  for (PyObject* k : keys) Py_DECREF(k);
  PyObject* params = PyDict_New();
  PyDict_SetItemString(params, "rows", rows);
  Py_DECREF(rows);
  return params;
}

void BM_ParametersDirectShared(benchmark::State& state) {
  PyObject* params = make_shared_batch(static_cast<long>(state.range(0)), static_cast<long>(state.range(1)));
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
BENCHMARK(BM_ParametersDirectShared)
    ->Args({10000, 2})
    ->Args({10000, 3})
    ->Args({10000, 6})
    ->Unit(benchmark::kMillisecond);

}  // namespace
