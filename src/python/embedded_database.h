#pragma once
// The EmbeddedDatabase class of the module.

#include <Python.h>

namespace qv::python {

// A new reference to the class object, or nullptr with an exception set.
PyObject* make_embedded_database_type();

// Test-only: with `rendered`, query answers take the typed values of the
// remote road on their way to Python (the module's earlier road), for tests
// that compare the two.
void set_rendered_batches_for_testing(bool rendered);

}  // namespace qv::python
