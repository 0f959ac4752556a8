// The test-only extension module quorvanta._native_testing: switches and
// counters of the running engine for the test suite and the benchmark
// scripts; it is never packaged. It carries no engine code: the engine's
// static libraries are linked into _native alone, and a second copy here
// would hold globals of its own. So the hooks are built into _native
// (testing_hooks.cpp) and this module only lists them, found through the one
// function that file exports.
#include <Python.h>
#include <dlfcn.h>

namespace {

using TestingMethods = PyMethodDef* (*)();

int exec_module(PyObject* module) {
  PyObject* native = PyImport_ImportModule("quorvanta._native");
  if (native == nullptr) return -1;
  PyObject* file = PyObject_GetAttrString(native, "__file__");
  Py_DECREF(native);
  if (file == nullptr) return -1;
  PyObject* path = PyUnicode_EncodeFSDefault(file);
  Py_DECREF(file);
  if (path == nullptr) return -1;
  // The file is loaded already; this only takes a handle on that copy.
  void* handle = dlopen(PyBytes_AsString(path), RTLD_NOW | RTLD_NOLOAD);
  Py_DECREF(path);
  if (handle == nullptr) {
    PyErr_SetString(PyExc_ImportError, "quorvanta._native is not loaded");
    return -1;
  }
  auto methods = reinterpret_cast<TestingMethods>(dlsym(handle, "qv_native_testing_methods"));
  // Python keeps its own handle, so the file stays loaded.
  dlclose(handle);
  if (methods == nullptr) {
    PyErr_SetString(PyExc_ImportError, "quorvanta._native carries no testing hooks");
    return -1;
  }
  return PyModule_AddFunctions(module, methods());
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_native_testing", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native_testing() {
  return PyModuleDef_Init(&kModule);
}
