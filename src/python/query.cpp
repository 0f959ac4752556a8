#include "python/query.h"

#include "python/resolved_parameters.h"

namespace qv::python {

Converted<query::Query> build_query(PyObject* cypher, PyObject* project_id, PyObject* parameters,
                                    PyObject* query_options, bool in_process) {
  query::Query query;
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(cypher, &n);
  if (!p) return std::unexpected(take_error_text());
  query.cypher.assign(p, static_cast<std::size_t>(n));
  auto project = read_query_project(project_id);
  if (!project) return std::unexpected(project.error());
  query.project_id = *project;
  if (in_process) query.resolved = resolve_parameters(parameters);
  if (!query.resolved) {
    auto params = read_parameters(parameters);
    if (!params) return std::unexpected(params.error());
    query.parameters = std::move(*params);
  }
  if (query_options && query_options != Py_None) {
    auto json = to_json(query_options);
    if (!json) return std::unexpected(json.error());
    auto configured = query::configure_query(query, *json);
    if (!configured) return std::unexpected(configured.error().display());
  }
  return query;
}

PyObject* result_to_python(const query::QueryResult& result, PyObject* rows) {
  PyRef owned_rows(rows);
  PyRef d(PyDict_New());
  if (!d) return nullptr;
  auto put = [&](const char* key, PyObject* value) {
    if (!value) return false;
    PyObject* k = dict_key(key);
    int r = k ? PyDict_SetItem(d.get(), k, value) : -1;
    Py_DECREF(value);
    return r == 0;
  };
  if (!put("catalog", result.catalog ? catalog_to_python(*result.catalog) : Py_NewRef(Py_None)) ||
      !put("columns", columns_to_python(result.columns)) ||
      !put("rows", owned_rows ? owned_rows.release() : rows_to_python(result.rows))) {
    return nullptr;
  }
  PyRef summary(PyDict_New());
  if (!summary) return nullptr;
  auto put_summary = [&](const char* key, PyObject* value) {
    if (!value) return false;
    PyObject* k = dict_key(key);
    int r = k ? PyDict_SetItem(summary.get(), k, value) : -1;
    Py_DECREF(value);
    return r == 0;
  };
  const auto& s = result.summary;
  if (!put_summary("bookmark", s.bookmark ? bookmark_to_python(*s.bookmark) : Py_NewRef(Py_None)) ||
      !put_summary("statistics", statistics_to_python(s.statistics)) ||
      !put_summary("truncated", PyBool_FromLong(s.truncated ? 1 : 0)) ||
      !put_summary("truncation_reason", s.truncation_reason ? PyUnicode_FromStringAndSize(
                                                                  s.truncation_reason->data(),
                                                                  static_cast<Py_ssize_t>(s.truncation_reason->size()))
                                                            : Py_NewRef(Py_None)) ||
      !put("summary", summary.release())) {
    return nullptr;
  }
  return d.release();
}

PyObject* events_to_python(std::vector<server::QueryStreamEvent> events) {
  // The rows list is made once with room for the rows the batches hold (as
  // values, so a malformed count claims no memory), not grown row by row;
  // the room is filled in order and any left over is cut off at the end.
  std::size_t held = 0;
  for (const auto& event : events) {
    if (const auto* batch = std::get_if<server::BatchEvent>(&event.storage()); batch && !batch->columns.empty())
      held += batch->columns.front().values.size();
  }
  PyRef rows(PyList_New(static_cast<Py_ssize_t>(held)));
  if (!rows) return nullptr;
  Py_ssize_t filled = 0;
  bool raised = false;
  auto folded = query::fold_events(
      std::move(events),
      [&](std::uint64_t row_count, std::vector<server::BatchColumn>& columns) -> query::ClientResult<void> {
        if (append_batch_rows(rows.get(), row_count, columns, &filled)) return {};
        raised = true;
        return query::fail(query::ClientError::malformed("result rows could not be converted"));
      });
  if (raised) return nullptr;
  if (!folded) return raise_runtime(embedded::EmbeddedError::client(std::move(folded).error()).display());
  if (filled < PyList_Size(rows.get()) && PyList_SetSlice(rows.get(), filled, PyList_Size(rows.get()), nullptr) != 0)
    return nullptr;
  return result_to_python(*folded, rows.release());
}

PyObject* parts_to_python(std::vector<embedded::AnswerPart> parts) {
  // As events_to_python, with the batches the engine's values kept (no typed
  // form is made for them): both kinds fill one rows list in order, under
  // the fold's checks.
  std::size_t held = 0;
  for (const auto& part : parts) {
    if (const auto* batch = std::get_if<execution::ResultBatch>(&part); batch && !batch->columns.empty()) {
      held += batch->columns.front().values.size();
    } else if (const auto* event = std::get_if<server::QueryStreamEvent>(&part)) {
      if (const auto* e = event->get_if<server::BatchEvent>(); e && !e->columns.empty())
        held += e->columns.front().values.size();
    }
  }
  PyRef rows(PyList_New(static_cast<Py_ssize_t>(held)));
  if (!rows) return nullptr;
  Py_ssize_t filled = 0;
  std::uint64_t folded_rows = 0;
  bool raised = false;
  query::EventFold fold(
      [&](std::uint64_t row_count, std::vector<server::BatchColumn>& columns) -> query::ClientResult<void> {
        folded_rows += row_count;
        if (append_batch_rows(rows.get(), row_count, columns, &filled)) return {};
        raised = true;
        return query::fail(query::ClientError::malformed("result rows could not be converted"));
      });
  auto fold_failure = [](query::ClientError error) {
    return raise_runtime(embedded::EmbeddedError::client(std::move(error)).display());
  };
  for (auto& part : parts) {
    if (auto* event = std::get_if<server::QueryStreamEvent>(&part)) {
      if (auto added = fold.add(std::move(*event)); !added) {
        return raised ? nullptr : fold_failure(std::move(added).error());
      }
      continue;
    }
    const auto& batch = std::get<execution::ResultBatch>(part);
    for (const auto& column : batch.columns) {
      if (column.values.size() != batch.row_count) {
        return fold_failure(query::ClientError::malformed("column lengths do not match the batch row count"));
      }
    }
    if (batch.row_count > std::vector<query::Row>().max_size() - folded_rows) {
      return fold_failure(query::ClientError::malformed("batch row count exceeds what a result can hold"));
    }
    folded_rows += batch.row_count;
    if (!append_engine_rows(rows.get(), batch, &filled)) return nullptr;
  }
  if (filled < PyList_Size(rows.get()) && PyList_SetSlice(rows.get(), filled, PyList_Size(rows.get()), nullptr) != 0)
    return nullptr;
  return result_to_python(fold.result(), rows.release());
}

}  // namespace qv::python
