// The extension module quorvanta._native: one execution step that adds the
// classes. It keeps no per-module state and lists no functions; the test-only
// hooks built into this file (testing_hooks.cpp) are reached through
// quorvanta._native_testing.
#include <Python.h>

#include "python/client.h"
#include "python/convert.h"
#include "python/embedded_database.h"
#include "python/pyref.h"

namespace {

int exec_module(PyObject* module) {
  if (!qv::python::init_conversion_cache()) return -1;
  qv::python::PyRef embedded(qv::python::make_embedded_database_type());
  if (!embedded) return -1;
  if (PyModule_AddObjectRef(module, "EmbeddedDatabase", embedded.get()) < 0) return -1;
  qv::python::PyRef client(qv::python::make_client_type());
  if (!client) return -1;
  if (PyModule_AddObjectRef(module, "Client", client.get()) < 0) return -1;
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "quorvanta's native module: EmbeddedDatabase and Client.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native() { return PyModuleDef_Init(&kModule); }
