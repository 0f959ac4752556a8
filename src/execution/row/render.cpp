#include "execution/row/render.h"

#include <algorithm>
#include <optional>

namespace qv::execution {

using types::ErrorCode;
using types::Result;

namespace {

// The type a binding contributes to its column; none for Absent and null.
std::optional<ColumnType> binding_kind(const BindingValue& b) noexcept {
  switch (b.kind()) {
    case BindingValue::Kind::Node: return ColumnType::Node;
    case BindingValue::Kind::Relationship: return ColumnType::Relationship;
    case BindingValue::Kind::Path: return ColumnType::Path;
    case BindingValue::Kind::List: return ColumnType::List;
    case BindingValue::Kind::Map: return ColumnType::Map;
    case BindingValue::Kind::Absent: return std::nullopt;
    case BindingValue::Kind::Value: {
      const ResultValue& v = *b.as_value();
      if (v.is_null()) return std::nullopt;
      return v.column_type();
    }
  }
  return std::nullopt;
}

void merge_type(ColumnType& column, std::optional<ColumnType> kind) noexcept {
  if (!kind) return;
  if (column == ColumnType::Null) {
    column = *kind;
  } else if (column != *kind) {
    column = ColumnType::Any;
  }
}

// Named properties, ordered by name; ids without a name are dropped.
PropertyMap name_properties(const ReadView& view, PropertyList properties) {
  std::vector<PropertyMap::Entry> named;
  named.reserve(properties.size());
  for (auto& [id, value] : properties) {
    if (auto name = view.property_name(id)) named.emplace_back(std::string(*name), std::move(value));
  }
  return PropertyMap::from_entries(std::move(named));
}

Result<ResultPath> materialize_path(const ReadView& view, const PathView& refs) {
  ResultPath path;
  path.nodes.reserve(refs.nodes.size());
  path.relationships.reserve(refs.relationships.size());
  for (std::uint32_t row : refs.nodes) path.nodes.push_back(QV_TRY(materialize_node(view, row)));
  for (std::uint32_t row : refs.relationships) path.relationships.push_back(QV_TRY(materialize_edge(view, row)));
  return path;
}

}  // namespace

Result<ResultNode> materialize_node(const ReadView& view, std::uint32_t dense) {
  std::optional<ViewNode> node = view.node_dense(dense);
  if (!node) {
    if (view.node_dense_was_deleted(dense)) {
      return types::fail(ErrorCode::QueryType, "DeletedEntityAccess: node was deleted in this query");
    }
    return types::fail(ErrorCode::QueryType, "node binding does not exist");
  }
  ResultNode out;
  out.id = node->id;
  out.layer = node->layer;
  out.revision = node->revision;
  out.labels.reserve(node->labels.size());
  for (types::LabelId label : node->labels) {
    if (auto name = view.label_name(label)) out.labels.emplace_back(*name);
  }
  out.properties = name_properties(view, std::move(node->properties));
  return out;
}

Result<ResultEdge> materialize_edge(const ReadView& view, std::uint32_t dense) {
  std::optional<ViewEdge> edge = view.edge_dense(dense);
  if (!edge) {
    if (view.edge_dense_was_deleted(dense)) {
      return types::fail(ErrorCode::QueryType, "DeletedEntityAccess: relationship was deleted in this query");
    }
    return types::fail(ErrorCode::QueryType, "relationship binding does not exist");
  }
  ResultEdge out;
  out.id = edge->id;
  // A type without a name keeps the relationship, with an empty type name.
  if (auto name = view.relationship_type_name(edge->relationship_type)) out.relationship_type = *name;
  out.source = edge->source;
  out.target = edge->target;
  out.layer = edge->layer;
  out.revision = edge->revision;
  out.properties = name_properties(view, std::move(edge->properties));
  return out;
}

Result<ResultValue> binding_to_result(const BindingValue& binding, const ReadView& view) {
  // Lists and maps of bindings nest; walk them with a heap stack. Children
  // are pushed last first so that they convert in order and the error
  // returned is the first one met in that order.
  struct Work {
    const BindingValue* src;
    ResultValue* dst;
  };
  std::vector<Work> work;
  ResultValue out;
  auto convert = [&](const BindingValue& b, ResultValue& dst) -> Result<void> {
    switch (b.kind()) {
      case BindingValue::Kind::Node: dst = ResultValue(QV_TRY(materialize_node(view, b.as_node()->row))); return {};
      case BindingValue::Kind::Relationship:
        dst = ResultValue(QV_TRY(materialize_edge(view, b.as_relationship()->row)));
        return {};
      case BindingValue::Kind::Path: dst = ResultValue(QV_TRY(materialize_path(view, *b.as_path()))); return {};
      case BindingValue::Kind::List: {
        const auto& list = *b.as_list();
        dst = ResultValue(ResultValue::List(list.size()));
        auto& dl = *dst.as_list();
        for (std::size_t i = list.size(); i-- > 0;) work.push_back({&list[i], &dl[i]});
        return {};
      }
      case BindingValue::Kind::Map: {
        const auto& map = *b.as_map();
        std::vector<ResultValue::Map::Entry> entries;
        entries.reserve(map.size());
        for (const auto& e : map) entries.emplace_back(e.first, ResultValue());
        dst = ResultValue(ResultValue::Map::from_entries(std::move(entries)));
        auto& dm = *dst.as_map();
        for (std::size_t i = map.size(); i-- > 0;) work.push_back({&map[i].second, &dm.value_at(i)});
        return {};
      }
      case BindingValue::Kind::Value: dst = *b.as_value(); return {};
      case BindingValue::Kind::Absent: dst = ResultValue(); return {};
    }
    return {};
  };
  QV_CHECK(convert(binding, out));
  while (!work.empty()) {
    Work w = work.back();
    work.pop_back();
    QV_CHECK(convert(*w.src, *w.dst));
  }
  return out;
}

Result<ResultValue::Map> property_map(const PropertyMap& properties) {
  std::vector<ResultValue::Map::Entry> entries;
  entries.reserve(properties.size());
  for (const auto& [name, value] : properties) {
    entries.emplace_back(name, QV_TRY(ResultValue::from_property(value)));
  }
  return ResultValue::Map::from_entries(std::move(entries));
}

ColumnType result_values_type(std::span<const ResultValue> values) noexcept {
  ColumnType type = ColumnType::Null;
  for (const ResultValue& v : values) {
    if (v.is_null()) continue;
    merge_type(type, v.column_type());
    if (type == ColumnType::Any) break;
  }
  return type;
}

Result<QueryResult> column_runs_to_result(Schema schema, std::size_t rows, const ResultColumnRun& run,
                                          types::Bookmark bookmark, const WriteStatistics& statistics,
                                          std::size_t batch_size, const ResultSink& sink) {
  QueryResult result;
  result.schema = std::move(schema);
  result.bookmark = bookmark;
  result.statistics = statistics;
  result.truncated = false;

  if (sink) QV_CHECK(sink(ExecutionStreamItem(std::in_place_index<0>, result.schema)));

  if (result.schema.empty() || rows == 0) return result;
  const std::size_t size = batch_size == 0 ? 1 : batch_size;
  for (std::size_t start = 0; start < rows; start += size) {
    const std::size_t end = start + std::min(size, rows - start);
    ResultBatch batch;
    batch.row_count = end - start;
    batch.rows_after = rows - end;
    batch.columns.reserve(result.schema.size());
    for (std::size_t c = 0; c < result.schema.size(); ++c) {
      ResultColumn column;
      column.name = result.schema[c].first;
      column.column_type = result.schema[c].second;
      column.values.reserve(batch.row_count);
      QV_CHECK(run(c, start, end, column.values));
      if (column.values.size() != batch.row_count)
        types::panic("a result column run appended the wrong number of values");
      batch.columns.push_back(std::move(column));
    }
    if (sink) {
      QV_CHECK(sink(ExecutionStreamItem(std::in_place_index<1>, std::move(batch))));
    } else {
      result.batches.push_back(std::move(batch));
    }
  }
  return result;
}

Result<QueryResult> columns_to_result(Schema schema, std::size_t rows, const ResultCell& cell, types::Bookmark bookmark,
                                      const WriteStatistics& statistics, std::size_t batch_size,
                                      const ResultSink& sink) {
  return column_runs_to_result(
      std::move(schema), rows,
      [&](std::size_t c, std::size_t begin, std::size_t end, std::vector<ResultValue>& out) -> Result<void> {
        for (std::size_t r = begin; r < end; ++r) out.push_back(QV_TRY(cell(c, r)));
        return {};
      },
      bookmark, statistics, batch_size, sink);
}

namespace {

// rows_to_result; with `owned` (the same rows, the caller's to give up) a
// plain list or map value a row alone holds moves into the result instead of
// being copied.
Result<QueryResult> render_rows(std::span<const Row> rows, std::span<Row> owned, std::span<const std::string> columns,
                                const ReadView& view, types::Bookmark bookmark, const WriteStatistics& statistics,
                                std::size_t batch_size, const ResultSink& sink) {
  // 1. Column names: the given ones, else the first row's variables.
  std::vector<std::string> names(columns.begin(), columns.end());
  if (names.empty() && !rows.empty()) {
    for (const auto& entry : rows.front()) names.push_back(entry.first);
  }
  // A value moves out only when no other column reads the same name.
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) owned = {};

  // 2. Column types, from every binding before any value is converted, so a
  // column's type does not depend on how the rows are cut into batches.
  std::vector<ColumnType> column_types(names.size(), ColumnType::Null);
  for (const Row& row : rows) {
    for (std::size_t c = 0; c < names.size(); ++c) {
      if (column_types[c] == ColumnType::Any) continue;
      if (const BindingValue* b = row.get(names[c])) merge_type(column_types[c], binding_kind(*b));
    }
  }
  Schema schema;
  schema.reserve(names.size());
  for (std::size_t c = 0; c < names.size(); ++c) schema.emplace_back(names[c], column_types[c]);

  const BindingValue absent;
  return columns_to_result(
      std::move(schema), rows.size(),
      [&](std::size_t c, std::size_t r) -> Result<ResultValue> {
        if (!owned.empty() && !owned[r].shares_entries()) {
          Row& row = owned[r];
          if (auto at = row.position(names[c])) {
            const ResultValue* v = row[*at].second.as_value();
            if (v && (v->as_list() || v->as_map())) {
              BindingValue taken = row[*at].second;
              row.rebind(*at, BindingValue());
              // as_value copies the box only when another binding shares it.
              return std::move(*taken.as_value());
            }
          }
        }
        const BindingValue* b = rows[r].get(names[c]);
        return binding_to_result(b ? *b : absent, view);
      },
      bookmark, statistics, batch_size, sink);
}

}  // namespace

Result<QueryResult> rows_to_result(std::span<const Row> rows, std::span<const std::string> columns,
                                   const ReadView& view, types::Bookmark bookmark, const WriteStatistics& statistics,
                                   std::size_t batch_size, const ResultSink& sink) {
  return render_rows(rows, {}, columns, view, bookmark, statistics, batch_size, sink);
}

Result<QueryResult> rows_to_result_taking(std::span<Row> rows, std::span<const std::string> columns,
                                          const ReadView& view, types::Bookmark bookmark,
                                          const WriteStatistics& statistics, std::size_t batch_size,
                                          const ResultSink& sink) {
  return render_rows(rows, rows, columns, view, bookmark, statistics, batch_size, sink);
}

}  // namespace qv::execution
