#pragma once
// A query as a caller states it, its options document, the check every query
// passes before it leaves the caller, its wire request, and the result its
// answer is folded into. The in-process facade and the remote clients share
// all of it, so a query means the same and answers the same shape wherever
// it runs.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "query/error.h"
#include "server/protocol/events.h"
#include "server/protocol/json_tree.h"
#include "server/protocol/request.h"
#include "types/ids.h"

namespace qv::query {

using server::QueryLimits;

struct Query {
  std::string cypher;
  std::map<std::string, nlohmann::json> parameters;  // ascending name bytes
  // In process only, in place of `parameters` (see server::QueryRequest).
  std::shared_ptr<server::ResolvedParameters> resolved;
  std::optional<types::ProjectId> project_id;
  std::optional<types::Bookmark> bookmark;
  QueryLimits limits;  // every limit unset

  // Out of line, so that the parameters' JSON stays a declaration here.
  Query();
  Query(const Query&);
  Query(Query&&) noexcept;
  Query& operator=(const Query&);
  Query& operator=(Query&&) noexcept;
  ~Query();

  // Text not blank (Unicode white space at both ends stripped), no zero limit.
  ClientResult<void> validate() const;
  // The wire request: a fresh random request id, consistency "PUBLISHED", a
  // cancellation token nobody else holds, no deadline, and a random
  // connection number.
  server::QueryRequest into_protocol() &&;
};

// Applies a query-options document ({"bookmark", "consistency", "limits"} or
// an array of one to three of them in that order), then validates. A document
// that does not decode leaves the query unchanged.
ClientResult<void> configure_query(Query& query, const server::JsonValue& options);
ClientResult<void> configure_query(Query& query, const nlohmann::json& options);

struct QuerySummary {
  std::optional<types::Bookmark> bookmark;
  server::QueryStatistics statistics;
  bool truncated = false;
  std::optional<std::string> truncation_reason;
  friend bool operator==(const QuerySummary&, const QuerySummary&) = default;
};

using Row = std::vector<server::TypedValue>;

struct QueryResult {
  std::optional<server::CatalogEvent> catalog;
  std::vector<server::QueryColumn> columns;
  std::vector<Row> rows;
  QuerySummary summary;
  friend bool operator==(const QueryResult&, const QueryResult&) = default;

  // The compact JSON document {"catalog","columns","rows","summary"}.
  std::string to_json() const;
};

// Folds one batch: every column must hold `row_count` values (else Malformed
// and the result is unchanged); the batch is not compared with the schema.
ClientResult<void> append_batch(QueryResult& result, std::uint64_t row_count, std::vector<server::BatchColumn> columns);

// Takes a checked batch's columns in place of the fold's rows.
using BatchConsumer =
    std::function<ClientResult<void>(std::uint64_t row_count, std::vector<server::BatchColumn>& columns)>;

// Folds a query's events in order into a fresh result. An error event ends
// the fold as a Database error with the event's code, message and retry
// facts; later events are not looked at. With a consumer, each batch passes
// append_batch's checks and goes to it column by column; the result keeps
// no rows.
class EventFold {
 public:
  EventFold() = default;
  explicit EventFold(BatchConsumer consumer) : consumer_(std::move(consumer)) {}
  ClientResult<void> add(server::QueryStreamEvent event);
  QueryResult take() && { return std::move(result_); }
  const QueryResult& result() const noexcept { return result_; }
  // The rows folded so far, for a caller that adds the rows of batches it
  // holds in another form between the events, in their turn.
  std::vector<Row>& rows() noexcept { return result_.rows; }

 private:
  friend ClientResult<QueryResult> fold_events(std::vector<server::QueryStreamEvent>, BatchConsumer);
  QueryResult result_;
  BatchConsumer consumer_;
  std::uint64_t consumed_rows_ = 0;
};
ClientResult<QueryResult> fold_events(std::vector<server::QueryStreamEvent> events, BatchConsumer consumer = {});

// Nodes and relationships inside a value, per occurrence; none on overflow.
std::optional<std::pair<std::uint64_t, std::uint64_t>> typed_graph_counts(const server::TypedValue& value);

struct ResultCounts {
  std::uint64_t rows = 0;
  std::uint64_t nodes = 0;
  std::uint64_t relationships = 0;
  friend bool operator==(const ResultCounts&, const ResultCounts&) = default;
};
// The caller's limits checked on a finished result, for a server that does
// not apply them itself: rows, JSON bytes, nodes, relationships, in order.
ClientResult<ResultCounts> enforce_result_limits(const QueryResult& result, const QueryLimits& limits);

// The rows and JSON bytes of a result checked while its rows arrive, so that
// an answer past the caller's limits is refused before it is all held, with
// the error `enforce_result_limits` gives (the count it names is the one
// reached when the answer was stopped). It counts no more than that check
// will on the finished result, so it refuses nothing the check would pass;
// the finished result still goes through the check.
class ResultLimitGuard {
 public:
  // `head` is the result before its first row: its catalog and columns.
  // Without a caller's bytes limit, `default_bytes` bounds the bytes, with
  // an error that says it is the client's bound.
  ResultLimitGuard(const QueryLimits& limits, const QueryResult& head, std::uint64_t default_bytes = server::kNoLimit);
  ClientResult<void> add_row(const Row& row);

 private:
  QueryLimits limits_;
  std::uint64_t default_bytes_;
  std::uint64_t rows_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace qv::query
