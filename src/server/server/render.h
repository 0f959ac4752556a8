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
types::Result<void> emit_batch(const types::Uuid& request_id, const execution::ResultBatch& batch,
                               StreamCounters& counters, const QueryEventSink& sink);
SummaryEvent query_summary(const types::Uuid& request_id, const execution::QueryResult& result, std::uint64_t rows);
// A write's whole answer after its commit: catalog without project, schema,
// batches, summary.
types::Result<void> emit_result(const types::Uuid& request_id, const execution::QueryResult& result,
                                const graph::NameCatalog& names, const graph::IndexCatalog& indexes,
                                const QueryEventSink& sink);

}  // namespace qv::server
