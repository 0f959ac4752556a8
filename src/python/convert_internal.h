#pragma once
// What both directions of the conversion share: the interned "value" key and
// the per-tag result templates, made by `init_conversion_cache`.

#include <Python.h>

#include <array>

#include "server/protocol/typed_value.h"

namespace qv::python::detail {

inline PyObject* g_key_value = nullptr;
// Per tag, {"type": tag, "value": None} ({"type": "null"} for null): a value's
// dictionary is a copy of its template, which clones the key table in one
// piece instead of hashing and inserting each key.
inline std::array<PyObject*, server::kTypedTagCount> g_value_templates{};

}  // namespace qv::python::detail
