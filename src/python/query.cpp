#include "python/query.h"

namespace qv::python {

Converted<QueryInput> build_query(PyObject* cypher, PyObject* project_id, PyObject* parameters,
                                  PyObject* query_options) {
  QueryInput out;
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(cypher, &n);
  if (!p) return std::unexpected(take_error_text());
  out.cypher.assign(p, static_cast<std::size_t>(n));
  auto project = read_query_project(project_id);
  if (!project) return std::unexpected(project.error());
  out.project_id = *project;
  auto params = read_parameters(parameters);
  if (!params) return std::unexpected(params.error());
  out.parameters = std::move(*params);
  if (query_options && query_options != Py_None) {
    auto json = to_json(query_options);
    if (!json) return std::unexpected(json.error());
    out.options = std::move(*json);
  }
  return out;
}

embedded::EmbeddedResult<QueryAnswer> run_query(embedded::EmbeddedDatabase&, QueryInput,
                                                const embedded::OperationOptions&) {
  return embedded::fail(embedded::EmbeddedError::configuration("queries are not available yet"));
}

PyObject* answer_to_python(const QueryAnswer&) { Py_RETURN_NONE; }

}  // namespace qv::python
