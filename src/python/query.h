#pragma once
// The query method's road: its arguments become a client query (the same
// conversion serves any query method), the facade runs it, and the folded
// result becomes the result dictionary.

#include <Python.h>

#include "query/query.h"
#include "python/convert.h"

namespace qv::python {

// Parses the project, converts the parameters, then converts and applies
// the query options; the first failure's text.
Converted<query::Query> build_query(PyObject* cypher, PyObject* project_id, PyObject* parameters,
                                    PyObject* query_options);

// {"catalog", "columns", "rows", "summary"}; nullptr with an exception set.
PyObject* result_to_python(const query::QueryResult& result);

}  // namespace qv::python
