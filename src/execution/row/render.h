#pragma once
// Rendering executor rows into a query result. Entities held by reference are
// materialised through the statement's read view, so a result shows the graph
// as the statement left it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "execution/result/query_result.h"
#include "execution/result/read_view.h"
#include "execution/result/value.h"
#include "execution/row/row.h"
#include "types/error.h"

namespace qv::execution {

// Turns rows into the columnar result. Column names given are the columns in
// that order; when none are given, the variables of the first row are. Column
// types come from one pass over all bindings before any value is converted.
// Rows go out in batches of batch_size rows (0 counts as 1). With a sink the
// schema and then each batch are handed to it as soon as they are built and
// the result keeps no batches; an error from the sink or a conversion ends
// the call, and what was delivered before stays delivered.
types::Result<QueryResult> rows_to_result(std::span<const Row> rows, std::span<const std::string> columns,
                                          const ReadView& view, types::Bookmark bookmark,
                                          const WriteStatistics& statistics, std::size_t batch_size,
                                          const ResultSink& sink = {});
// The same for rows the caller gives up: a plain list or map value that a row
// alone holds moves into the result (the row's binding becomes Absent).
types::Result<QueryResult> rows_to_result_taking(std::span<Row> rows, std::span<const std::string> columns,
                                                 const ReadView& view, types::Bookmark bookmark,
                                                 const WriteStatistics& statistics, std::size_t batch_size,
                                                 const ResultSink& sink = {});

// The value of column c in row r, for columns_to_result.
using ResultCell = std::function<types::Result<ResultValue>(std::size_t c, std::size_t r)>;

// The columnar result of `rows` rows whose schema is already known, in
// batches as rows_to_result cuts them: `cell` is asked batch by batch,
// column by column, row by row, and its first error ends the call.
types::Result<QueryResult> columns_to_result(Schema schema, std::size_t rows, const ResultCell& cell,
                                             types::Bookmark bookmark, const WriteStatistics& statistics,
                                             std::size_t batch_size, const ResultSink& sink = {});

// Appends the values of column c for rows [begin, end) to `out`, for
// column_runs_to_result.
using ResultColumnRun = std::function<types::Result<void>(std::size_t c, std::size_t begin, std::size_t end,
                                                          std::vector<ResultValue>& out)>;

// columns_to_result with a column's whole stretch of a batch asked at once,
// so that a producer holding typed columns builds each value in its batch
// slot; `run` must append exactly end - begin values.
types::Result<QueryResult> column_runs_to_result(Schema schema, std::size_t rows, const ResultColumnRun& run,
                                                 types::Bookmark bookmark, const WriteStatistics& statistics,
                                                 std::size_t batch_size, const ResultSink& sink = {});

// The value of one binding: references materialised, Absent as null.
types::Result<ResultValue> binding_to_result(const BindingValue& binding, const ReadView& view);

types::Result<ResultNode> materialize_node(const ReadView& view, std::uint32_t dense);
types::Result<ResultEdge> materialize_edge(const ReadView& view, std::uint32_t dense);

// The properties of a node or relationship as result values (documents
// decoded into List and Map values); the first conversion error is returned.
types::Result<ResultValue::Map> property_map(const PropertyMap& properties);

// The column type of a sequence: Null until the first typed value, Any once
// two types differ; null scalars count for nothing.
ColumnType result_values_type(std::span<const ResultValue> values) noexcept;

}  // namespace qv::execution
