#include "python/pyref.h"

namespace qv::python {

PyObject* make_bare_type(PyType_Spec* spec) {
  // The type name is the bare class name. Python 3.11 warns about a type
  // created without a module path; the warning is silenced for this one
  // creation and __module__ is then given the value built-in types have, so
  // that tools reading it do not fail.
  PyRef warnings(PyImport_ImportModule("warnings"));
  if (!warnings) return nullptr;
  PyRef guard(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
  if (!guard) return nullptr;
  PyRef entered(PyObject_CallMethod(guard.get(), "__enter__", nullptr));
  if (!entered) return nullptr;
  PyRef filtered(PyObject_CallMethod(warnings.get(), "simplefilter", "sO", "ignore", PyExc_DeprecationWarning));
  PyRef type(filtered ? PyType_FromSpec(spec) : nullptr);
  PyObject *et = nullptr, *ev = nullptr, *tb = nullptr;
  PyErr_Fetch(&et, &ev, &tb);  // the warning filters are restored whatever happened
  PyRef exited(PyObject_CallMethod(guard.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
  if (et) {
    PyErr_Restore(et, ev, tb);
    return nullptr;
  }
  if (!type || !exited) return nullptr;
  PyRef module_name(PyUnicode_FromString("builtins"));
  if (!module_name || PyObject_SetAttrString(type.get(), "__module__", module_name.get()) < 0) return nullptr;
  return type.release();
}

}  // namespace qv::python
