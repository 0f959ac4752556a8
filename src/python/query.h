#pragma once
// The query method's road: its arguments become a query, the facade runs
// it, and the folded result becomes the result dictionary.

#include <Python.h>

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "embedded/database.h"
#include "python/convert.h"

namespace qv::python {

struct QueryInput {
  std::string cypher;
  std::optional<types::ProjectId> project_id;
  std::map<std::string, nlohmann::json> parameters;
  std::optional<nlohmann::json> options;
};

struct QueryAnswer {};

// Parses the project, converts the parameters, then the query options; the
// first failure's text.
Converted<QueryInput> build_query(PyObject* cypher, PyObject* project_id, PyObject* parameters,
                                  PyObject* query_options);

embedded::EmbeddedResult<QueryAnswer> run_query(embedded::EmbeddedDatabase& db, QueryInput query,
                                                const embedded::OperationOptions& options);

PyObject* answer_to_python(const QueryAnswer& answer);

}  // namespace qv::python
