#pragma once
// The query method's road: its arguments become a client query (the same
// conversion serves any query method), the facade runs it, and the folded
// result becomes the result dictionary.

#include <Python.h>

#include "query/query.h"
#include "python/convert.h"

namespace qv::python {

// Parses the project, converts the parameters, then converts and applies
// the query options; the first failure's text. A query run `in_process`
// carries its parameters as query values where they convert directly.
Converted<query::Query> build_query(PyObject* cypher, PyObject* project_id, PyObject* parameters,
                                    PyObject* query_options, bool in_process);

// {"catalog", "columns", "rows", "summary"}; nullptr with an exception set.
// `rows`, when given, is the rows list (consumed), made in place of the
// result's own rows.
PyObject* result_to_python(const query::QueryResult& result, PyObject* rows = nullptr);

// A query's events folded straight into that dictionary, each batch's
// columns turned into Python rows as it is met (no native rows are made);
// the fold's failure is raised as the facade's query reports it.
PyObject* events_to_python(std::vector<server::QueryStreamEvent> events);
// The same for an answer whose batches kept the engine's values: the same
// dictionary, rows and failures.
PyObject* parts_to_python(std::vector<embedded::AnswerPart> parts);

}  // namespace qv::python
