// The hooks of quorvanta._native_testing. They are compiled into the
// _native file, not into the testing module, so that they act on the one copy
// of the process-wide state that the classes use: the static libraries are
// linked into _native alone. The testing module finds this table through the
// one exported function below; _native itself lists none of them.
#include <Python.h>

#include <string_view>

#include "python/convert.h"
#include "python/embedded_database.h"
#include "python/pyref.h"
#include "python/services.h"
#include "cypher/exec/host_memory.h"
#include "execution/backend/host_reserve_bounds.h"
#include "cypher/exec/procedures.h"
#include "cypher/resident/decline.h"
#include "cypher/resident/dispatch.h"
#include "server/server/resident_publication.h"
#include "gpu/metal/metal_backend.h"

namespace {

// The resident route declined (True) or offered again (False), and the counts
// of statements each resident family answered, for the differential tests.
PyObject* testing_decline_resident_route(PyObject*, PyObject* flag) {
  const int declined = PyObject_IsTrue(flag);
  if (declined < 0) return nullptr;
  qv::cypher::resident::set_resident_route_declined_for_testing(declined != 0);
  Py_RETURN_NONE;
}

PyObject* testing_resident_route_counts(PyObject*, PyObject*) {
  qv::python::PyRef out(PyDict_New());
  if (!out) return nullptr;
  const auto counts = qv::cypher::resident::resident_route_counts_for_testing();
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const auto name = qv::cypher::resident::resident_family_name(static_cast<qv::cypher::resident::ResidentFamily>(i));
    qv::python::PyRef value(PyLong_FromUnsignedLongLong(counts[i]));
    if (!value) return nullptr;
    qv::python::PyRef key(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!key || PyDict_SetItem(out.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return out.release();
}

// {procedure: {road: count}}: the CALLs of each built-in graph procedure
// that the host, the CPU backend and the Metal backend answered.
PyObject* testing_graph_procedure_road_counts(PyObject*, PyObject*) {
  namespace e = qv::cypher::exec;
  qv::python::PyRef out(PyDict_New());
  if (!out) return nullptr;
  const auto counts = e::graph_procedure_road_counts_for_testing();
  const auto names = e::graph_procedure_names();
  for (std::size_t p = 0; p < counts.size() && p < names.size(); ++p) {
    qv::python::PyRef roads(PyDict_New());
    if (!roads) return nullptr;
    for (std::size_t r = 0; r < counts[p].size(); ++r) {
      const auto road = e::graph_procedure_road_name(static_cast<e::GraphProcedureRoad>(r));
      qv::python::PyRef value(PyLong_FromUnsignedLongLong(counts[p][r]));
      qv::python::PyRef key(PyUnicode_FromStringAndSize(road.data(), static_cast<Py_ssize_t>(road.size())));
      if (!value || !key || PyDict_SetItem(roads.get(), key.get(), value.get()) < 0) return nullptr;
    }
    qv::python::PyRef key(PyUnicode_FromStringAndSize(names[p].data(), static_cast<Py_ssize_t>(names[p].size())));
    if (!key || PyDict_SetItem(out.get(), key.get(), roads.get()) < 0) return nullptr;
  }
  return out.release();
}

// {family: {reason: count}}: the declines of each family by reason, and of
// the dispatcher's gates under "gate".
PyObject* testing_resident_decline_counts(PyObject*, PyObject*) {
  namespace r = qv::cypher::resident;
  qv::python::PyRef out(PyDict_New());
  if (!out) return nullptr;
  const auto counts = r::resident_decline_counts_for_testing();
  for (std::size_t f = 0; f < counts.size(); ++f) {
    qv::python::PyRef reasons(PyDict_New());
    if (!reasons) return nullptr;
    for (std::size_t i = 0; i < counts[f].size(); ++i) {
      const auto name = r::decline_reason_name(static_cast<r::DeclineReason>(i));
      qv::python::PyRef value(PyLong_FromUnsignedLongLong(counts[f][i]));
      qv::python::PyRef key(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
      if (!value || !key || PyDict_SetItem(reasons.get(), key.get(), value.get()) < 0) return nullptr;
    }
    const auto family = r::decline_counter_name(f);
    qv::python::PyRef key(PyUnicode_FromStringAndSize(family.data(), static_cast<Py_ssize_t>(family.size())));
    if (!key || PyDict_SetItem(out.get(), key.get(), reasons.get()) < 0) return nullptr;
  }
  return out.release();
}

// Test-only: the small model a test serves, for the opens that follow (None:
// the published model again).
PyObject* testing_embedding_contract(PyObject*, PyObject* contract) {
  std::optional<nlohmann::json> json;
  if (contract != Py_None) {
    auto converted = qv::python::to_json(contract);
    if (!converted) {
      PyErr_SetString(PyExc_RuntimeError, converted.error().c_str());
      return nullptr;
    }
    json = std::move(*converted);
  }
  if (auto error = qv::python::set_embedding_contract_for_testing(json)) {
    PyErr_SetString(PyExc_RuntimeError, error->c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Until every open database's queued rebuilds of resident images have run,
// so that a test's reads find the images in step.
PyObject* testing_wait_for_resident_publication(PyObject*, PyObject*) {
  Py_BEGIN_ALLOW_THREADS qv::server::wait_for_resident_rebuilds_for_testing();
  Py_END_ALLOW_THREADS Py_RETURN_NONE;
}

// Test-only: the entities laid on an image as deltas after which its
// compaction is asked for; returns the previous bound.
PyObject* testing_resident_compaction_entities(PyObject*, PyObject* entities) {
  const unsigned long long n = PyLong_AsUnsignedLongLong(entities);
  if (PyErr_Occurred()) return nullptr;
  return PyLong_FromUnsignedLongLong(qv::server::set_resident_compaction_entities_for_testing(n));
}

// Test-only: whether the Metal backend patches the deltas laid on while a
// compaction's fold was staged onto it (true) or publishes a fold only onto
// the generation it was staged from (false).
PyObject* testing_metal_fold_catch_up(PyObject*, PyObject* on) {
  const int catch_up = PyObject_IsTrue(on);
  if (catch_up < 0) return nullptr;
  qv::gpu::testing::catch_up_folds(catch_up != 0);
  Py_RETURN_NONE;
}

// Test-only: True has a fold's upload hold the Metal device gate
// throughout, as before it ran beside the device's statements.
PyObject* testing_metal_fold_staging_gated(PyObject*, PyObject* on) {
  const int gated = PyObject_IsTrue(on);
  if (gated < 0) return nullptr;
  qv::gpu::testing::stage_folds_under_gate(gated != 0);
  Py_RETURN_NONE;
}

// Test-only: the pause of a project's writes the Metal backend has its
// compactions wait for, in ms (read when a database opens); returns the
// previous one.
PyObject* testing_metal_compaction_pause_ms(PyObject*, PyObject* ms) {
  const long long n = PyLong_AsLongLong(ms);
  if (PyErr_Occurred()) return nullptr;
  return PyLong_FromLongLong(qv::gpu::testing::set_compaction_pause_ms(n));
}

// Test-only: what became of the folds the Metal backend staged since the
// last call (which starts the count again), as a dict.
PyObject* testing_metal_fold_counts(PyObject*, PyObject*) {
  const qv::gpu::testing::FoldCounts c = qv::gpu::testing::fold_counts();
  qv::gpu::testing::reset_fold_counts();
  return Py_BuildValue(
      "{s:K,s:K,s:K,s:K,s:K,s:K}", "staged", static_cast<unsigned long long>(c.staged), "published",
      static_cast<unsigned long long>(c.published), "caught_up", static_cast<unsigned long long>(c.caught_up),
      "dropped", static_cast<unsigned long long>(c.dropped), "deltas_patched",
      static_cast<unsigned long long>(c.deltas_patched), "upload_us", static_cast<unsigned long long>(c.upload_us));
}

// Test-only: the most entities a write may change and still be laid on an
// image as a delta, and the same for a write whose inserted nodes the delta
// takes from its mutation; each returns the previous bound.
PyObject* testing_resident_delta_entities(PyObject*, PyObject* entities) {
  const unsigned long long n = PyLong_AsUnsignedLongLong(entities);
  if (PyErr_Occurred()) return nullptr;
  return PyLong_FromUnsignedLongLong(qv::server::set_resident_delta_entities_for_testing(n));
}

PyObject* testing_resident_taken_delta_entities(PyObject*, PyObject* entities) {
  const unsigned long long n = PyLong_AsUnsignedLongLong(entities);
  if (PyErr_Occurred()) return nullptr;
  return PyLong_FromUnsignedLongLong(qv::server::set_resident_taken_delta_entities_for_testing(n));
}

// Test-only: True counts the host as always keeping its reserve of free
// memory, so that no test's verdict depends on what other processes on the
// machine hold; "address space" judges only the process's own address-space
// cap (a test of that cap must not also meet the machine's free memory);
// False reads the host again.
PyObject* testing_host_keeps_reserve(PyObject*, PyObject* flag) {
  qv::cypher::exec::HostReserveProbe probe = nullptr;
  if (PyUnicode_Check(flag)) {
    Py_ssize_t size = 0;
    const char* mode = PyUnicode_AsUTF8AndSize(flag, &size);
    if (mode == nullptr) return nullptr;
    if (std::string_view(mode, static_cast<std::size_t>(size)) != "address space") {
      PyErr_SetString(PyExc_ValueError, "host_keeps_reserve takes a bool or \"address space\"");
      return nullptr;
    }
    probe = [](std::uint64_t more) {
      qv::execution::HostMemoryBounds bounds = qv::execution::read_host_memory_bounds();
      bounds.machine.reset();
      bounds.control_group.reset();
      return qv::execution::keeps_reserve(bounds, more);
    };
  } else {
    const int enough = PyObject_IsTrue(flag);
    if (enough < 0) return nullptr;
    if (enough != 0) probe = [](std::uint64_t) { return true; };
  }
  qv::cypher::exec::set_host_reserve_probe(probe);
  Py_RETURN_NONE;
}

// Test-only: query answers through typed values (True) or straight from the
// engine's values (False, the default).
PyObject* testing_render_result_batches(PyObject*, PyObject* flag) {
  const int rendered = PyObject_IsTrue(flag);
  if (rendered < 0) return nullptr;
  qv::python::set_rendered_batches_for_testing(rendered != 0);
  Py_RETURN_NONE;
}

PyMethodDef kTestingMethods[] = {
    {"decline_resident_route", testing_decline_resident_route, METH_O, nullptr},
    {"resident_route_counts", testing_resident_route_counts, METH_NOARGS, nullptr},
    {"resident_decline_counts", testing_resident_decline_counts, METH_NOARGS, nullptr},
    {"graph_procedure_road_counts", testing_graph_procedure_road_counts, METH_NOARGS, nullptr},
    {"embedding_contract", testing_embedding_contract, METH_O, nullptr},
    {"wait_for_resident_publication", testing_wait_for_resident_publication, METH_NOARGS, nullptr},
    {"resident_compaction_entities", testing_resident_compaction_entities, METH_O, nullptr},
    {"resident_delta_entities", testing_resident_delta_entities, METH_O, nullptr},
    {"resident_taken_delta_entities", testing_resident_taken_delta_entities, METH_O, nullptr},
    {"metal_fold_catch_up", testing_metal_fold_catch_up, METH_O, nullptr},
    {"metal_fold_counts", testing_metal_fold_counts, METH_NOARGS, nullptr},
    {"metal_fold_staging_gated", testing_metal_fold_staging_gated, METH_O, nullptr},
    {"metal_compaction_pause_ms", testing_metal_compaction_pause_ms, METH_O, nullptr},
    {"render_result_batches", testing_render_result_batches, METH_O, nullptr},
    {"host_keeps_reserve", testing_host_keeps_reserve, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyMethodDef* qv_native_testing_methods() { return kTestingMethods; }
