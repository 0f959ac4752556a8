#pragma once
// The EmbeddedDatabase class of the module.

#include <Python.h>

namespace qv::python {

// A new reference to the class object, or nullptr with an exception set.
PyObject* make_embedded_database_type();

}  // namespace qv::python
