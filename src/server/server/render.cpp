#include "server/server/render.h"

#include <optional>

#include "server/server/conversion.h"
#include "server/server/typed_measure.h"

namespace qv::server {

using types::Result;

namespace {

constexpr std::array<std::string_view, 25> kFunctions = {"abs",
                                                         "avg",
                                                         "ceil",
                                                         "coalesce",
                                                         "collect",
                                                         "count",
                                                         "date",
                                                         "datetime",
                                                         "duration",
                                                         "floor",
                                                         "max",
                                                         "min",
                                                         "percentileCont",
                                                         "percentileDisc",
                                                         "round",
                                                         "stDev",
                                                         "stDevP",
                                                         "sum",
                                                         "time",
                                                         "toBoolean",
                                                         "toFloat",
                                                         "toInteger",
                                                         "toString",
                                                         "vector.similarity.cosine",
                                                         "vector.similarity.euclidean"};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

// The bound of a value whose bound its kind alone fixes (an integer, at its
// longest text, and null), so that a wide column of them is summed without
// writing each value's envelope; none for any other value.
std::optional<std::uint64_t> kind_bound(const execution::ResultValue& value) {
  static const auto of = [](types::ScalarValue v) {
    TypedCounts counts;
    return *typed_json_size_bound(execution::ResultValue(std::move(v)), counts);
  };
  static const std::uint64_t integer = of(types::ScalarValue::integer(0));
  static const std::uint64_t null = of(types::ScalarValue());
  const types::ScalarValue* s = value.as_scalar();
  if (!s) return std::nullopt;
  if (s->kind() == types::ValueKind::Integer) return integer;
  if (s->kind() == types::ValueKind::Null) return null;
  return std::nullopt;
}

}  // namespace

Result<void> emit_catalog(std::optional<types::ProjectId> project, std::uint64_t schema_revision,
                          const graph::NameCatalog& names, const graph::IndexCatalog& indexes,
                          const QueryEventSink& sink) {
  CatalogEvent c;
  c.project_id = project;
  c.schema_revision = schema_revision;
  for (const auto& [id, name] : names.labels()) c.labels.emplace_back(name);
  for (const auto& [id, name] : names.relationship_types()) c.relationship_types.emplace_back(name);
  for (const auto& [id, name] : names.properties()) c.properties.emplace_back(name);
  c.functions.assign(kFunctions.begin(), kFunctions.end());
  for (const auto& status : indexes.statuses()) c.indexes.push_back(status.name);
  return sink(std::move(c));
}

Result<void> emit_schema(const types::Uuid& request_id, const execution::Schema& schema, const QueryEventSink& sink) {
  SchemaEvent e{request_id, {}};
  e.columns.reserve(schema.size());
  for (const auto& [name, type] : schema)
    e.columns.push_back(QueryColumn{name, std::string(column_type_text(type)), true});
  return sink(std::move(e));
}

Result<BatchEvent> render_batch(const types::Uuid& request_id, const execution::ResultBatch& batch,
                                std::uint64_t sequence) {
  BatchEvent e{request_id, sequence, batch.row_count, {}};
  e.columns.reserve(batch.columns.size());
  for (const auto& column : batch.columns) {
    BatchColumn out{column.name, std::string(column_type_text(column.column_type)), {}};
    out.values.reserve(column.values.size());
    for (const auto& value : column.values) out.values.push_back(QV_TRY(result_to_typed(value)));
    e.columns.push_back(std::move(out));
  }
  return e;
}

Result<void> observe_batch(QueryResultBudget& budget, const types::Uuid& request_id,
                           const execution::ResultBatch& batch, std::uint64_t sequence, BatchLength length) {
  const bool bound = length == BatchLength::BoundWithoutByteLimit && budget.limits().bytes == kNoLimit;
  // The event without its values, then each value's text and the commas
  // between them: the length of the whole event's text.
  BatchEvent frame{request_id, sequence, batch.row_count, {}};
  frame.columns.reserve(batch.columns.size());
  std::uint64_t values_bytes = 0;
  MeasuredBatch measured;
  measured.rows = batch.row_count;
  for (const auto& column : batch.columns) {
    frame.columns.push_back(BatchColumn{column.name, std::string(column_type_text(column.column_type)), {}});
    if (!column.values.empty()) values_bytes = saturating_add(values_bytes, column.values.size() - 1);
  }
  // Every value converts before the budget counts any (render_batch runs
  // first); the counts stop at their first failure.
  for (const auto& column : batch.columns) {
    for (const auto& value : column.values) {
      if (bound) {
        if (const auto fixed = kind_bound(value)) {
          values_bytes = saturating_add(values_bytes, *fixed);
          continue;
        }
      }
      TypedCounts counts;
      const auto value_bytes = QV_TRY(bound ? typed_json_size_bound(value, counts) : typed_json_size(value, counts));
      values_bytes = saturating_add(values_bytes, value_bytes);
      if (!measured.failure) measured.add_counts(counts.nodes, counts.relationships);
    }
  }
  const std::uint64_t bytes = saturating_add(QueryStreamEvent(std::move(frame)).serialized_size(), values_bytes);
  if (!bound) return budget.observe_batch(bytes, measured);
  if (budget.bound_decides(bytes)) return budget.observe_batch_bound(bytes, measured);
  return observe_batch(budget, request_id, batch, sequence, BatchLength::Exact);
}

Result<void> emit_batch(const types::Uuid& request_id, const execution::ResultBatch& batch, StreamCounters& counters,
                        const QueryEventSink& sink, const ResultBatchSink* batches) {
  if (batches) return emit_batch(request_id, execution::ResultBatch(batch), counters, sink, batches);
  counters.rows = saturating_add(counters.rows, batch.row_count);
  auto event = QV_TRY(render_batch(request_id, batch, counters.sequence));
  QV_CHECK(sink(std::move(event)));
  counters.sequence = saturating_add(counters.sequence, 1);
  return {};
}

Result<void> emit_batch(const types::Uuid& request_id, execution::ResultBatch&& batch, StreamCounters& counters,
                        const QueryEventSink& sink, const ResultBatchSink* batches) {
  if (!batches) return emit_batch(request_id, static_cast<const execution::ResultBatch&>(batch), counters, sink);
  counters.rows = saturating_add(counters.rows, batch.row_count);
  QV_CHECK((*batches)(counters.sequence, std::move(batch)));
  counters.sequence = saturating_add(counters.sequence, 1);
  return {};
}

SummaryEvent query_summary(const types::Uuid& request_id, const execution::QueryResult& result, std::uint64_t rows) {
  SummaryEvent s;
  s.request_id = request_id;
  s.bookmark = result.bookmark;
  s.statistics.rows = rows;
  std::uint64_t updates = 0;
  for (std::uint64_t u : result.statistics) updates = saturating_add(updates, u);
  s.statistics.updates = updates;
  s.truncated = result.truncated;
  if (result.truncated) s.truncation_reason = "result_limit";
  return s;
}

Result<void> emit_result(const types::Uuid& request_id, const execution::QueryResult& result,
                         const graph::NameCatalog& names, const graph::IndexCatalog& indexes,
                         const QueryEventSink& sink, const ResultBatchSink* batches) {
  QV_CHECK(emit_catalog(std::nullopt, result.bookmark.index, names, indexes, sink));
  QV_CHECK(emit_schema(request_id, result.schema, sink));
  StreamCounters counters;
  for (const auto& batch : result.batches) QV_CHECK(emit_batch(request_id, batch, counters, sink, batches));
  return sink(query_summary(request_id, result, counters.rows));
}

}  // namespace qv::server
