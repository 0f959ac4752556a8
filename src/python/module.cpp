// The extension module quorvanta._native.
#include <Python.h>

namespace {

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "quorvanta._native",
    "Native core of the quorvanta graph database.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native() {
  return PyModuleDef_Init(&kModule);
}
