#pragma once
// Query parameters converted straight from Python objects into query values
// for the in-process facade, skipping their JSON form.

#include <Python.h>

#include <memory>

#include "server/server/conversion.h"

namespace qv::python {

// The parameters (a dict of str names, or None) as the JSON road would
// convert them, or null when anything needs that road: a type other than the
// exact built-in None, bool, int, float, str, bytes, bytearray, list, tuple
// and dict; a typed map; an integer or a text that road refuses; a bound it
// checks that could be reached. The road then gives the answer and the
// errors. Needs the interpreter lock; leaves no Python error set.
std::shared_ptr<server::ResolvedParameters> resolve_parameters(PyObject* object);

// True when the parameters' JSON form is certainly larger than the request's
// parameter bound: a walk that builds nothing and stops once the bound is
// passed, so that neither road allocates a value per element of a parameter
// the request refuses anyway. Needs the interpreter lock.
bool parameters_exceed_bound(PyObject* object);

}  // namespace qv::python
