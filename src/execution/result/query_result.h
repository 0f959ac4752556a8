#pragma once
// A query's columnar result: a schema of named, typed columns and the rows cut
// into batches, with the bookmark and write counters of the statement.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "execution/result/value.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::execution {

// The columns in result order: name and type.
using Schema = std::vector<std::pair<std::string, ColumnType>>;

// The statement's seven write counters; zero for reads.
using WriteStatistics = std::array<std::uint64_t, 7>;

struct ResultColumn {
  std::string name;
  std::vector<ResultValue> values;            // the batch's rows, in row order
  ColumnType column_type = ColumnType::Null;  // the same in every batch and the schema

  friend bool operator==(const ResultColumn&, const ResultColumn&) = default;
};

struct ResultBatch {
  std::vector<ResultColumn> columns;  // in column order, each with row_count values
  std::size_t row_count = 0;
  // The rows the answer holds after this batch, as its producer knew them
  // when it cut the batch: room a caller folding every batch may make at
  // once. A hint, not part of the answer, so equality leaves it out.
  std::size_t rows_after = 0;

  friend bool operator==(const ResultBatch& a, const ResultBatch& b) {
    return a.row_count == b.row_count && a.columns == b.columns;
  }
};

struct QueryResult {
  Schema schema;
  std::vector<ResultBatch> batches;  // empty when the batches went to a sink
  types::Bookmark bookmark;
  WriteStatistics statistics{};
  // When set, the database reports the truncation reason "result_limit".
  bool truncated = false;
};

// What a streaming sink receives: the schema first, then one batch at a time.
using ExecutionStreamItem = std::variant<Schema, ResultBatch>;

// Called on the caller's thread; an error ends the rendering with it.
using ResultSink = std::function<types::Result<void>(ExecutionStreamItem)>;

}  // namespace qv::execution
