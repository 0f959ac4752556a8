// A point lookup through EmbeddedDatabase.query against the same query on
// the facade directly: what the Python layer adds (argument conversion, the
// interpreter lock released and re-taken, the result dictionary).
#include <Python.h>
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "query/query.h"
#include "embedded/database.h"
#include "python/embedded_database.h"
#include "python/pyref.h"
#include "python/services.h"
#include "storage/temp_dir.h"

namespace {

using qv::python::PyRef;

constexpr int kNodes = 1000;
constexpr const char* kSetup[] = {
    "CREATE PROJECT bench",
    "USE bench UNWIND range(0, 999) AS i CREATE (:Item {id: i, name: 'item-' + toString(i)})",
    "USE bench CREATE INDEX item_id FOR (n:Item) ON (n.id)",
};
// The point lookup, and the least query that still takes a parameter and
// returns a row: there the engine's share is smallest, so the Python layer's
// share shows most.
constexpr const char* kQueries[] = {
    "USE bench MATCH (n:Item {id: $id}) RETURN n.name AS name",
    "USE bench RETURN $id AS id",
};

void BM_PointLookupNative(benchmark::State& state) {
  const char* query = kQueries[state.range(0)];
  qv::storage::test::TempDir tmp;
  qv::embedded::EmbeddedOptions options;
  options.data_dir = std::filesystem::path(tmp.path()) / "db";
  options.load_embeddings = false;
  auto db = qv::embedded::EmbeddedDatabase::open(options, qv::python::core_services());
  if (!db) {
    state.SkipWithError(db.error().display().c_str());
    return;
  }
  for (const char* text : kSetup) {
    qv::query::Query q;
    q.cypher = text;
    if (auto r = (*db)->query_with_options(std::move(q), {}); !r) {
      state.SkipWithError(r.error().display().c_str());
      return;
    }
  }
  std::int64_t i = 0;
  for (auto _ : state) {
    qv::query::Query q;
    q.cypher = query;
    q.parameters["id"] = (i++ * 7919) % kNodes;
    auto r = (*db)->query_with_options(std::move(q), {});
    if (!r || r->rows.size() != 1) {
      state.SkipWithError(r ? "lookup did not find one row" : r.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->rows);
  }
  (void)(*db)->close_inner();
}
BENCHMARK(BM_PointLookupNative)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_PointLookupPython(benchmark::State& state) {
  const char* text_of_query = kQueries[state.range(0)];
  qv::storage::test::TempDir tmp;
  const std::string dir = (std::filesystem::path(tmp.path()) / "db").string();
  PyRef type(qv::python::make_embedded_database_type());
  PyRef args(Py_BuildValue("(s)", dir.c_str()));
  PyRef kwargs(Py_BuildValue("{s:O}", "load_embeddings", Py_False));
  PyRef db(type && args && kwargs ? PyObject_Call(type.get(), args.get(), kwargs.get()) : nullptr);
  PyRef query(db ? PyObject_GetAttrString(db.get(), "query") : nullptr);
  if (!query) {
    PyErr_Print();
    state.SkipWithError("open failed");
    return;
  }
  for (const char* text : kSetup) {
    PyRef r(PyObject_CallFunction(query.get(), "s", text));
    if (!r) {
      PyErr_Print();
      state.SkipWithError("setup failed");
      return;
    }
  }
  PyRef lookup_args(Py_BuildValue("(s)", text_of_query));
  std::int64_t i = 0;
  for (auto _ : state) {
    PyRef params(Py_BuildValue("{s:{s:L}}", "parameters", "id", static_cast<long long>((i++ * 7919) % kNodes)));
    PyRef r(PyObject_Call(query.get(), lookup_args.get(), params.get()));
    if (!r) {
      PyErr_Print();
      state.SkipWithError("lookup failed");
      break;
    }
  }
  PyRef closed(PyObject_CallMethod(db.get(), "close", nullptr));
  if (!closed) PyErr_Print();
}
BENCHMARK(BM_PointLookupPython)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
