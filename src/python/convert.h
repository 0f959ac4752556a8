#pragma once
// Conversion between Python objects and the native requests and results of
// the module's methods. Requests are read with the interpreter lock held
// before it is released; results are built after it is re-acquired. Every
// reader returns the failure's text, which the caller raises as RuntimeError.

#include <Python.h>

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "embedded/database.h"
#include "python/pyref.h"
#include "server/protocol/events.h"
#include "server/protocol/typed_value.h"
#include "types/ids.h"

namespace qv::python {

template <typename T>
using Converted = std::expected<T, std::string>;

// Interned key and tag strings, made once per process when the module loads.
bool init_conversion_cache();

// ---- Python to native

// The generic conversion of a Python object into a JSON value.
Converted<nlohmann::json> to_json(PyObject* object);

// True for an instance (not the class) of a dataclass.
Converted<bool> is_dataclass_instance(PyObject* object);

// Reads a record's fields from a mapping or a dataclass instance by name:
// one slot per accepted field, empty when the field was not given. Refuses
// unknown and repeated keys; `None` is kept as given (the caller decides).
Converted<std::vector<PyRef>> read_record_fields(PyObject* object, std::span<const std::string_view> fields);

// (key, value) pairs of a mapping with string keys; `None` is a mismatch.
Converted<std::vector<std::pair<std::string, PyRef>>> read_record_map(PyObject* object);

Converted<embedded::OperationOptions> read_operation_options(PyObject* object);

// The message-stream requests as the caller states them.
struct StreamRecordInput {
  std::optional<std::vector<std::uint8_t>> key;
  std::map<std::string, std::vector<std::uint8_t>> headers;
  std::optional<std::vector<std::uint8_t>> value;
  std::optional<std::int64_t> create_time_ms;
};
struct StreamAppendInput {
  types::ProjectId project_id;
  std::string topic;
  std::int32_t partition = 0;
  std::vector<StreamRecordInput> records;
};
struct StreamFetchInput {
  types::ProjectId project_id;
  std::string topic;
  std::int32_t partition = 0;
  std::uint64_t offset = 0;
  std::size_t max_records = 0;
  std::size_t max_bytes = 0;
};
Converted<StreamAppendInput> read_stream_append(PyObject* object);
Converted<StreamFetchInput> read_stream_fetch(PyObject* object);

// A query's project: a UUID in any textual form; the parser's own message.
Converted<std::optional<types::ProjectId>> read_query_project(PyObject* object);

// Query parameters: a mapping or dataclass instance, names to JSON values.
Converted<std::map<std::string, nlohmann::json>> read_parameters(PyObject* object);

// ---- native to Python (new references; nullptr with an exception set)

// The interned key object of a fixed dictionary key (a string literal);
// borrowed, kept for the life of the process.
PyObject* dict_key(const char* literal);
PyObject* typed_value_to_python(const server::TypedValue& value);
PyObject* bookmark_to_python(const types::Bookmark& bookmark);
PyObject* catalog_to_python(const server::CatalogEvent& catalog);
PyObject* columns_to_python(const std::vector<server::QueryColumn>& columns);
PyObject* statistics_to_python(const server::QueryStatistics& statistics);
// Rows of values in column order.
PyObject* rows_to_python(const std::vector<std::vector<server::TypedValue>>& rows);
// Appends a batch's rows to the list `rows` as rows_to_python makes them,
// read column by column; false with an exception set. With `filled`, `rows`
// was made with room: its first *filled items are set, the next rows take
// the empty items after them (then are appended) and *filled counts them.
bool append_batch_rows(PyObject* rows, std::uint64_t row_count, const std::vector<server::BatchColumn>& columns,
                       Py_ssize_t* filled = nullptr);
// The engine's own value made into what typed_value_to_python makes of its
// typed form, without building that form.
PyObject* engine_value_to_python(const execution::ResultValue& value);
// append_batch_rows for a batch in the engine's values: the same rows as
// for its rendered event. Each column holds the batch's row count of values.
bool append_engine_rows(PyObject* rows, const execution::ResultBatch& batch, Py_ssize_t* filled = nullptr);
// Raises "path contains invalid UTF-8 characters" for such a directory.
PyObject* status_to_python(const embedded::EmbeddedStatus& status);
// The append and fetch dictionaries.
PyObject* stream_append_to_python(const embedded::StreamAppendOutcome& outcome);
PyObject* stream_page_to_python(const embedded::StreamPage& page);

}  // namespace qv::python
