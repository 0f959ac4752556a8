#pragma once
// The Client class of the module: one remote query client (HTTP or Bolt),
// made by its static constructors only.

#include <Python.h>

namespace qv::python {

// A new reference to the class object, or nullptr with an exception set.
PyObject* make_client_type();

}  // namespace qv::python
