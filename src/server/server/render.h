#pragma once
// Renders a statement's answer as stream events: catalog, schema, batches of
// typed columns, summary.

#include "execution/result/query_result.h"
#include "graph/catalog/name_catalog.h"
#include "graph/index/catalog.h"
#include "server/protocol/request.h"

namespace qv::server {

inline constexpr std::size_t kBatchRows = 4096;

types::Result<void> emit_catalog(std::optional<types::ProjectId> project, std::uint64_t schema_revision,
                                 const graph::NameCatalog& names, const graph::IndexCatalog& indexes,
                                 const QueryEventSink& sink);

// Counters of one answer: the next batch number and the rows emitted.
struct StreamCounters {
  std::uint64_t sequence = 0;
  std::uint64_t rows = 0;
};

types::Result<void> emit_schema(const types::Uuid& request_id, const execution::Schema& schema,
                                const QueryEventSink& sink);
types::Result<BatchEvent> render_batch(const types::Uuid& request_id, const execution::ResultBatch& batch,
                                       std::uint64_t sequence);

// Where an in-process caller takes a statement's batches in the engine's own
// values, unrendered, each with the sequence number its event would carry.
using ResultBatchSink = std::function<types::Result<void>(std::uint64_t sequence, execution::ResultBatch batch)>;

// How observe_batch finds a batch's length: exactly, or, where the budget has
// no byte limit, by an upper bound wherever that decides as the exact length
// would (QueryResultBudget::bound_decides), which skips laying out numbers
// and escaping texts.
enum class BatchLength { Exact, BoundWithoutByteLimit };

// Accounts a batch to the budget exactly as render_batch's event for it
// would be accounted (its JSON length, rows, nodes and relationships), with
// render_batch's failures first, without rendering it. With a bound the
// refusals, messages and other totals are the same; only the byte total
// may be above the exact one.
types::Result<void> observe_batch(QueryResultBudget& budget, const types::Uuid& request_id,
                                  const execution::ResultBatch& batch, std::uint64_t sequence,
                                  BatchLength length = BatchLength::Exact);

// To `sink` rendered, or, with `batches`, to it as it is (a copy of it, from
// the first form).
types::Result<void> emit_batch(const types::Uuid& request_id, const execution::ResultBatch& batch,
                               StreamCounters& counters, const QueryEventSink& sink,
                               const ResultBatchSink* batches = nullptr);
types::Result<void> emit_batch(const types::Uuid& request_id, execution::ResultBatch&& batch, StreamCounters& counters,
                               const QueryEventSink& sink, const ResultBatchSink* batches);
SummaryEvent query_summary(const types::Uuid& request_id, const execution::QueryResult& result, std::uint64_t rows);
// A write's whole answer after its commit: catalog without project, schema,
// batches (to `batches` unrendered when given), summary.
types::Result<void> emit_result(const types::Uuid& request_id, const execution::QueryResult& result,
                                const graph::NameCatalog& names, const graph::IndexCatalog& indexes,
                                const QueryEventSink& sink, const ResultBatchSink* batches = nullptr);

}  // namespace qv::server
