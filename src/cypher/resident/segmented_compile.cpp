#include "cypher/resident/segmented_compile.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "cypher/resident/decline.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/resident/segmented_graph_compile.h"
#include "cypher/resident/segmented_sealed_compile.h"
#include "cypher/syntax/expression_rules.h"
#include "cypher/value/equality_key.h"
#include "cypher/view/graph_read_view.h"
#include "cypher/view/render_view.h"
#include "execution/backend/backend_road.h"
#include "execution/backend/execution_backend.h"
#include "execution/backend/resident_segmented.h"
#include "execution/result/order.h"
#include "execution/row/binding.h"
#include "execution/row/render.h"
#include "execution/row/row.h"
#include "types/ascii.h"

namespace qv::cypher::resident {
namespace {

using execution::ResidentSegmentedAggregate;
using execution::ResidentSegmentedCell;
using execution::ResidentSegmentedRelation;
using execution::ResultValue;
using types::ErrorCode;
using AggKind = execution::ResidentSegmentedAggregateKind;
using Tag = execution::ResidentSegmentedValueTag;

// "SEGA": the high 32 bits of every obligation id of the family.
constexpr std::uint64_t kObligationTag = std::uint64_t{0x53454741} << 32;

// Names of the hidden columns of the rows plan; a space keeps them apart
// from every name a statement can bind without backquotes.
std::string key_column(std::size_t i) { return fmt::format(" segmented key {}", i); }
std::string input_column(std::size_t i) { return fmt::format(" segmented input {}", i); }

// Entities of the rows by identifier: an output cell naming one is
// published as that same entity, either the value the pipeline rendered or
// the dense row the pipeline's column named.
struct Entities {
  std::unordered_map<std::uint64_t, ResultValue> nodes;
  std::unordered_map<std::uint64_t, ResultValue> relationships;
  std::unordered_map<std::uint64_t, std::uint32_t> node_rows;
  std::unordered_map<std::uint64_t, std::uint32_t> relationship_rows;
};

// The cell of a stored scalar; none for values the relation does not carry
// (temporal values, documents, vectors). Text past the input's arena bound
// is an error the caller leaves to the host.
types::Result<std::optional<ResidentSegmentedCell>> scalar_cell(const types::ScalarValue& s,
                                                                std::vector<std::uint8_t>& arena) {
  using Cell = std::optional<ResidentSegmentedCell>;
  auto bytes = [&](Tag tag, std::span<const std::uint8_t> data) -> types::Result<Cell> {
    if (data.size() > execution::kSegmentedMaxArenaBytes - std::min(arena.size(), execution::kSegmentedMaxArenaBytes)) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "resident segmented input exceeds its bounded byte arena");
    }
    ResidentSegmentedCell c{tag, arena.size(), data.size()};
    try {
      arena.insert(arena.end(), data.begin(), data.end());
    } catch (const std::bad_alloc&) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "resident segmented input byte arena cannot be allocated");
    }
    return Cell(c);
  };
  switch (s.kind()) {
    case types::ValueKind::Null: return Cell(ResidentSegmentedCell{});
    case types::ValueKind::Boolean: return Cell(ResidentSegmentedCell{Tag::Boolean, s.as_boolean() ? 1u : 0u, 0});
    case types::ValueKind::Integer:
      return Cell(ResidentSegmentedCell{Tag::Integer, static_cast<std::uint64_t>(s.as_integer()), 0});
    case types::ValueKind::Float:
      return Cell(ResidentSegmentedCell{Tag::Float, std::bit_cast<std::uint64_t>(s.as_float()), 0});
    case types::ValueKind::String: return bytes(Tag::String, s.as_string().span());
    case types::ValueKind::Bytes: return bytes(Tag::Bytes, s.as_bytes().span());
    default: return Cell();
  }
}

// Appends one value to the relation; false when the relation has no cell
// for it.
types::Result<bool> append_value(const ResultValue& v, ResidentSegmentedRelation& r, Entities& entities) {
  if (const auto* n = v.as_node()) {
    entities.nodes.try_emplace(n->id.value, v);
    r.cells.push_back({Tag::Node, n->id.value, 0});
    return true;
  }
  if (const auto* e = v.as_relationship()) {
    entities.relationships.try_emplace(e->id.value, v);
    r.cells.push_back({Tag::Relationship, e->id.value, 0});
    return true;
  }
  const types::ScalarValue* s = v.as_scalar();
  if (!s) return false;
  auto cell = QV_TRY(scalar_cell(*s, r.arena));
  if (!cell) return false;
  r.cells.push_back(*cell);
  return true;
}

types::Result<ResultValue> decode_cell(const ResidentSegmentedRelation& r, std::uint64_t index,
                                       const Entities& entities, const execution::ReadView& view) {
  if (index >= r.cells.size())
    return types::fail(ErrorCode::CorruptStorage, "segmented aggregation result cell is missing");
  const ResidentSegmentedCell& c = r.cells[index];
  auto arena = [&]() -> types::Result<std::span<const std::uint8_t>> {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(c.payload, c.auxiliary, &end)) {
      return types::fail(ErrorCode::CorruptStorage, "segmented aggregation byte range overflow");
    }
    if (end > r.arena.size()) {
      return types::fail(ErrorCode::CorruptStorage, "segmented aggregation byte range is outside the validated arena");
    }
    return std::span<const std::uint8_t>(r.arena).subspan(c.payload, c.auxiliary);
  };
  switch (c.tag) {
    case Tag::Null: return ResultValue();
    case Tag::Boolean: return ResultValue(types::ScalarValue::boolean(c.payload != 0));
    case Tag::Integer: return ResultValue(types::ScalarValue::integer(static_cast<std::int64_t>(c.payload)));
    case Tag::Float: return ResultValue(types::ScalarValue::float_(std::bit_cast<double>(c.payload)));
    case Tag::String: {
      const auto bytes = QV_TRY(arena());
      const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (!types::document::is_valid_utf8(text)) {
        return types::fail(ErrorCode::CorruptStorage, "validated segmented aggregation returned invalid UTF-8");
      }
      return ResultValue(types::ScalarValue::string(text));
    }
    case Tag::Bytes: return ResultValue(types::ScalarValue::bytes(QV_TRY(arena())));
    case Tag::Node: {
      if (auto it = entities.nodes.find(c.payload); it != entities.nodes.end()) return it->second;
      if (auto it = entities.node_rows.find(c.payload); it != entities.node_rows.end()) {
        return execution::binding_to_result(execution::BindingValue::node(it->second), view);
      }
      return types::fail(ErrorCode::CorruptStorage, "sealed segmented aggregation returned an absent node identity");
    }
    case Tag::Relationship: {
      if (auto it = entities.relationships.find(c.payload); it != entities.relationships.end()) return it->second;
      if (auto it = entities.relationship_rows.find(c.payload); it != entities.relationship_rows.end()) {
        return execution::binding_to_result(execution::BindingValue::relationship(it->second), view);
      }
      return types::fail(ErrorCode::CorruptStorage,
                         "sealed segmented aggregation returned an absent relationship identity");
    }
    case Tag::List: {
      std::uint64_t end = 0;
      if (__builtin_add_overflow(c.payload, c.auxiliary, &end)) {
        return types::fail(ErrorCode::CorruptStorage, "segmented aggregation list range overflow");
      }
      if (c.payload < std::uint64_t{r.row_count} * r.column_count || end > r.cells.size()) {
        return types::fail(ErrorCode::CorruptStorage,
                           "segmented aggregation list range is outside the validated suffix");
      }
      ResultValue::List items;
      items.reserve(c.auxiliary);
      // Elements of a flat list are never lists themselves: no recursion.
      for (std::uint64_t e = c.payload; e < end; ++e) {
        if (r.cells[e].tag == Tag::List) {
          return types::fail(ErrorCode::CorruptStorage, "validated segmented flat list gained a nested LIST child");
        }
        items.push_back(QV_TRY(decode_cell(r, e, entities, view)));
      }
      return ResultValue(std::move(items));
    }
    case Tag::Map: break;
  }
  return types::fail(ErrorCode::CorruptStorage, "segmented aggregation result holds a value it was not asked for");
}

// The relation of a pipeline's columns, written cell by cell without rows;
// none when a value has no cell. `names` are the relation's columns in
// order, each the name of one pipeline output.
types::Result<std::optional<ResidentSegmentedRelation>> relation_of_columns(const PipelineColumns& c,
                                                                            std::span<const std::string> names,
                                                                            const types::ExecutionContext& execution,
                                                                            Entities& entities) {
  using OutputKind = ResidentOutput::Kind;
  using Relation = std::optional<ResidentSegmentedRelation>;
  const std::uint64_t width = names.size();
  if (width == 0 || width > execution::kSegmentedMaxColumns) return Relation();
  // Past the relation's bounds the caller leaves the statement to the host.
  const auto budget = [](const char* message) -> types::Result<Relation> {
    return types::fail(ErrorCode::ResultBudgetExceeded, message);
  };
  if (c.rows > UINT32_MAX) return budget("resident segmented input row count exceeds u32");
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(c.rows, width, &cells)) return budget("resident segmented input cell count overflow");
  if (cells > execution::kSegmentedMaxCells)
    return budget("resident segmented list input exceeds its bounded cell arena");
  ResidentSegmentedRelation r;
  r.row_count = static_cast<std::uint32_t>(c.rows);
  r.column_count = static_cast<std::uint16_t>(width);
  try {
    r.cells.resize(cells);
  } catch (const std::bad_alloc&) {
    return budget("resident segmented input cells cannot be allocated");
  }
  std::vector<std::pair<const ResidentOutput*, const PipelineSource*>> columns;
  for (std::uint64_t k = 0; k < width; ++k) {
    std::size_t i = 0;
    while (i < c.compiled.outputs.size() && c.compiled.outputs[i].name != names[k]) ++i;
    if (i == c.compiled.outputs.size()) {
      return types::fail(ErrorCode::Internal, "resident segmented rows lost a column");
    }
    columns.emplace_back(&c.compiled.outputs[i], &c.sources[i]);
  }
  // Row by row, so that texts are laid out in cell order, as the relation's
  // check expects them.
  for (std::uint64_t row = 0; row < c.rows; ++row) {
    if (row % 4096 == 0) QV_CHECK(types::check_execution(execution));
    for (std::uint64_t k = 0; k < width; ++k) {
      const ResidentOutput& o = *columns[k].first;
      const PipelineSource& s = *columns[k].second;
      ResidentSegmentedCell& cell = r.cells[row * width + k];
      switch (o.kind) {
        case OutputKind::Node: {
          const std::uint32_t dense = (*s.rows)[row];
          if (dense == execution::kResidentNullRow) break;
          auto node = c.view.node_dense(dense);
          if (!node) return types::fail(ErrorCode::CorruptStorage, "resident node pipeline selected a deleted node");
          entities.node_rows.try_emplace(node->id().value, dense);
          cell = {Tag::Node, node->id().value, 0};
          break;
        }
        case OutputKind::Relationship: {
          const std::uint32_t dense = (*s.rows)[row];
          if (dense == execution::kResidentNullRow) break;
          auto edge = c.view.edge_dense(dense);
          if (!edge) {
            return types::fail(ErrorCode::CorruptStorage, "resident node pipeline selected a deleted relationship");
          }
          entities.relationship_rows.try_emplace(edge->id().value, dense);
          cell = {Tag::Relationship, edge->id().value, 0};
          break;
        }
        case OutputKind::NodeId:
        case OutputKind::RelationshipId:
          if (auto id = entity_id(o, (*s.rows)[row], c.view)) cell = {Tag::Integer, static_cast<std::uint64_t>(*id), 0};
          break;
        case OutputKind::IntegerProperty:
          if (s.integers->valid[row]) cell = {Tag::Integer, static_cast<std::uint64_t>(s.integers->values[row]), 0};
          break;
        case OutputKind::NullTest: cell = {Tag::Boolean, pipeline_null_test(o, s, row, c.view) ? 1u : 0u, 0}; break;
        case OutputKind::NodeProperty:
        case OutputKind::RelationshipProperty: {
          const std::uint32_t dense = (*s.rows)[row];
          if (dense == execution::kResidentNullRow || !o.property) break;
          std::optional<types::ScalarValue> value;
          if (o.kind == OutputKind::NodeProperty) {
            if (auto node = c.view.node_dense(dense)) value = node->property(*o.property);
          } else if (auto edge = c.view.edge_dense(dense)) {
            value = edge->property(*o.property);
          }
          if (!value) break;
          auto made = QV_TRY(scalar_cell(*value, r.arena));
          if (!made) return Relation();
          cell = *made;
          break;
        }
        default: return types::fail(ErrorCode::Internal, "resident segmented rows hold a column of another family");
      }
    }
  }
  if (r.arena.size() > execution::kSegmentedMaxArenaBytes)
    return budget("resident segmented input exceeds its bounded byte arena");
  return Relation(std::move(r));
}

// The relation of rows the pipeline rendered; none when a value has no cell.
types::Result<std::optional<ResidentSegmentedRelation>> relation_of_rows(const execution::QueryResult& rows,
                                                                         Entities& entities) {
  using Relation = std::optional<ResidentSegmentedRelation>;
  const std::size_t columns = rows.schema.size();
  ResidentSegmentedRelation relation;
  std::uint64_t row_count = 0;
  for (const auto& batch : rows.batches) row_count += batch.row_count;
  if (row_count * columns <= execution::kSegmentedMaxCells) relation.cells.reserve(row_count * columns);
  row_count = 0;
  for (const auto& batch : rows.batches) {
    if (batch.columns.size() != columns) {
      return types::fail(ErrorCode::Internal, "resident segmented rows changed their column count");
    }
    for (std::size_t r = 0; r < batch.row_count; ++r) {
      for (const auto& column : batch.columns) {
        if (!QV_TRY(append_value(column.values[r], relation, entities))) return Relation();
      }
    }
    row_count += batch.row_count;
  }
  // Past the relation's bounds the caller leaves the statement to the host.
  const auto budget = [](const char* message) -> types::Result<Relation> {
    return types::fail(ErrorCode::ResultBudgetExceeded, message);
  };
  if (row_count > UINT32_MAX) return budget("resident segmented input row count exceeds u32");
  if (relation.cells.size() > execution::kSegmentedMaxCells) {
    return budget("resident segmented list input exceeds its bounded cell arena");
  }
  if (relation.arena.size() > execution::kSegmentedMaxArenaBytes) {
    return budget("resident segmented input exceeds its bounded byte arena");
  }
  relation.row_count = static_cast<std::uint32_t>(row_count);
  relation.column_count = static_cast<std::uint16_t>(columns);
  return Relation(std::move(relation));
}

using Attempt = types::Result<std::optional<ResidentReadOutput>>;

}  // namespace

std::optional<SegmentedAggregateCall> segmented_aggregate(const Expression& e) {
  const auto* f = e.get<expr::Function>();
  if (!f || f->name.size() != 1 || f->arguments.size() != 1) return std::nullopt;
  const bool star = f->arguments[0].kind() == ExpressionKind::Star;
  static constexpr std::pair<std::string_view, AggKind> kNames[] = {
      {"count", AggKind::CountValue}, {"sum", AggKind::Sum},     {"avg", AggKind::Average},
      {"min", AggKind::Minimum},      {"max", AggKind::Maximum}, {"collect", AggKind::Collect},
  };
  for (const auto& [name, kind] : kNames) {
    if (!types::ascii_iequals(f->name[0], name)) continue;
    if (star) {
      if (kind != AggKind::CountValue || f->distinct) return std::nullopt;
      return SegmentedAggregateCall{nullptr, AggKind::CountAll, false};
    }
    return SegmentedAggregateCall{&f->arguments[0], kind, f->distinct};
  }
  return std::nullopt;
}

std::optional<SegmentedAggregationShape> segmented_aggregation_shape(const PhysicalPlan& plan) {
  if (!plan.read_only || plan.at_time || !plan.union_branches.empty() || plan.operators.empty()) return std::nullopt;
  const auto* project = plan.operators.back().get<op::Project>();
  if (!project || project->extends_scope || project->projection.distinct) return std::nullopt;
  SegmentedAggregationShape shape;
  std::vector<ProjectionItem> rows;
  std::vector<const Expression*> inputs;
  std::vector<std::string> names;
  for (const ProjectionItem& item : project->projection.items) {
    std::string name = item.column_name();
    if (std::find(names.begin(), names.end(), name) != names.end()) return std::nullopt;
    names.push_back(name);
    if (!expression::contains_aggregate(item.expression)) {
      if (item.expression.kind() == ExpressionKind::Star) return std::nullopt;
      ProjectionItem key;
      key.expression = item.expression;
      key.alias = key_column(shape.keys);
      rows.push_back(std::move(key));
      shape.outputs.push_back({std::move(name), shape.keys});
      ++shape.keys;
      continue;
    }
    auto call = segmented_aggregate(item.expression);
    if (!call || (call->input && expression::contains_aggregate(*call->input))) return std::nullopt;
    ResidentSegmentedAggregate a;
    a.kind = call->kind;
    a.distinct = call->distinct;
    if (call->input) {
      a.input_column = static_cast<std::uint16_t>(inputs.size());  // made absolute below
      inputs.push_back(call->input);
    }
    shape.outputs.push_back({std::move(name), static_cast<std::uint16_t>(shape.aggregates.size())});
    shape.aggregates.push_back(a);
  }
  if (shape.aggregates.empty() || shape.aggregates.size() > 64 || shape.keys > 32 || rows.size() + inputs.size() == 0) {
    return std::nullopt;
  }
  for (std::size_t j = 0; j < inputs.size(); ++j) {
    ProjectionItem item;
    item.expression = *inputs[j];
    item.alias = input_column(j);
    rows.push_back(std::move(item));
  }
  for (auto& a : shape.aggregates) {
    if (a.input_column) a.input_column = static_cast<std::uint16_t>(*a.input_column + shape.keys);
  }
  // Output columns: the keys, then one per aggregate.
  for (std::size_t i = 0; i < shape.outputs.size(); ++i) {
    if (expression::contains_aggregate(project->projection.items[i].expression)) {
      shape.outputs[i].column = static_cast<std::uint16_t>(shape.keys + shape.outputs[i].column);
    }
  }
  shape.rows = plan;
  auto* rows_project = shape.rows.operators.back().get<op::Project>();
  rows_project->projection.items = std::move(rows);
  return shape;
}

namespace {

types::Result<void> add_cell_arena_capacity(const ResidentSegmentedRelation& relation,
                                            const ResidentSegmentedCell& cell, std::uint64_t& total, int depth) {
  const auto budget = [](const char* message) -> types::Result<void> {
    return types::fail(ErrorCode::ResultBudgetExceeded, message);
  };
  switch (cell.tag) {
    case Tag::String:
    case Tag::Bytes:
    case Tag::Map:
      if (__builtin_add_overflow(total, cell.auxiliary, &total))
        return budget("resident segmented output byte capacity overflow");
      return {};
    case Tag::List: {
      std::uint64_t end = 0;
      if (__builtin_add_overflow(cell.payload, cell.auxiliary, &end))
        return budget("resident segmented list cell range overflow");
      if (end > relation.cells.size()) {
        return types::fail(ErrorCode::CorruptStorage,
                           "resident segmented list suffix disappeared during capacity accounting");
      }
      // The relation's lists are flat; a bound keeps a malformed one from
      // walking without end.
      if (depth > 32) return types::fail(ErrorCode::Internal, "resident segmented list cells nest too deeply");
      for (std::uint64_t i = cell.payload; i < end; ++i)
        QV_CHECK(add_cell_arena_capacity(relation, relation.cells[i], total, depth + 1));
      return {};
    }
    default: return {};
  }
}

}  // namespace

types::Result<void> segmented_add_output_cell_arena_capacity(const ResidentSegmentedRelation& relation,
                                                             const ResidentSegmentedCell& cell, std::uint64_t& total) {
  return add_cell_arena_capacity(relation, cell, total, 0);
}

types::Result<std::uint64_t> segmented_output_arena_capacity(
    const ResidentSegmentedRelation& relation, const std::vector<std::uint16_t>& grouping_columns,
    const std::vector<ResidentSegmentedAggregate>& aggregates) {
  std::vector<std::uint16_t> measured = grouping_columns;
  for (const auto& a : aggregates) {
    if (a.input_column && (a.kind == AggKind::Minimum || a.kind == AggKind::Maximum || a.kind == AggKind::Collect))
      measured.push_back(*a.input_column);
  }
  std::uint64_t total = 0;
  for (const std::uint16_t c : measured) {
    for (std::uint64_t r = 0; r < relation.row_count; ++r) {
      const std::uint64_t at = r * relation.column_count + c;
      if (c >= relation.column_count || at >= relation.cells.size()) {
        return types::fail(ErrorCode::CorruptStorage,
                           "resident segmented input column disappeared during capacity accounting");
      }
      QV_CHECK(segmented_add_output_cell_arena_capacity(relation, relation.cells[at], total));
    }
  }
  if (total > execution::kSegmentedMaxArenaBytes) {
    return types::fail(ErrorCode::ResultBudgetExceeded, "resident segmented output exceeds its bounded byte arena");
  }
  return total;
}

types::Result<execution::ResidentSegmentedAggregationRequest> segmented_aggregation_request(
    const SegmentedAggregationShape& shape, ResidentSegmentedRelation input, const types::ProjectId& project,
    const graph::GraphStore& graph, types::Bookmark bookmark, execution::ResidentExecutionId execution) {
  using Scope = execution::ResidentObligationScope;
  execution::ResidentSegmentedAggregationRequest q;
  q.project = project;
  q.expected_bookmark = bookmark;
  q.expected_graph_revision = graph.revision();
  q.expected_layout_version = graph.layout_version();
  q.execution = execution;
  q.segmentation_obligation = {kObligationTag | 1, execution::ResidentObligationKind::Aggregate,
                               Scope::of(Scope::Kind::PatternFinal)};
  for (std::size_t j = 0; j < shape.aggregates.size(); ++j) {
    if (j > 65535)
      return types::fail(ErrorCode::ResultBudgetExceeded, "resident segmented obligation index exceeds u16");
    q.aggregate_obligations.push_back({kObligationTag | (j + 2), execution::ResidentObligationKind::Aggregate,
                                       Scope::of(Scope::Kind::Expression, static_cast<std::uint16_t>(j))});
  }
  for (std::uint16_t k = 0; k < shape.keys; ++k) q.grouping_columns.push_back(k);
  q.aggregates = shape.aggregates;
  const auto budget = [](const char* message) -> types::Result<execution::ResidentSegmentedAggregationRequest> {
    return types::fail(ErrorCode::ResultBudgetExceeded, message);
  };
  const std::uint64_t rows = input.row_count;
  std::uint64_t width = 0;
  if (__builtin_add_overflow(std::uint64_t{shape.keys}, std::uint64_t{shape.aggregates.size()}, &width)) {
    return budget("resident segmented output column count overflow");
  }
  const std::uint64_t collects = static_cast<std::uint64_t>(std::count_if(
      shape.aggregates.begin(), shape.aggregates.end(), [](const auto& a) { return a.kind == AggKind::Collect; }));
  const std::uint64_t groups = shape.keys == 0 ? 1 : std::max<std::uint64_t>(rows, 1);
  std::uint64_t cells = 0, collected = 0;
  if (__builtin_mul_overflow(groups, width, &cells) || __builtin_mul_overflow(collects, rows, &collected) ||
      __builtin_add_overflow(cells, collected, &cells)) {
    return budget("resident segmented output cell capacity overflow");
  }
  if (cells > UINT32_MAX) return budget("resident segmented cell capacity exceeds u32");
  if (cells > execution::kSegmentedMaxCells || groups > UINT32_MAX) {
    return types::fail(ErrorCode::ResultBudgetExceeded,
                       "resident segmented aggregation output exceeds its bounded arenas");
  }
  // Text of keys, of MIN and MAX and of collected values is copied from the
  // input cells, at most once per row of each such column.
  const std::uint64_t arena = QV_TRY(segmented_output_arena_capacity(input, q.grouping_columns, q.aggregates));
  if (arena > UINT32_MAX) return budget("resident segmented byte capacity exceeds u32");
  q.maximum_output_groups = static_cast<std::uint32_t>(groups);
  q.maximum_output_cells = static_cast<std::uint32_t>(cells);
  q.maximum_output_arena_bytes = static_cast<std::uint32_t>(arena);
  q.input = std::move(input);
  // The backend validates the request before it runs and the result check
  // again before anything is published.
  return q;
}

namespace {

// Groups and aggregates the relation on the pinned backend, whose image is
// the statement's snapshot, and publishes the groups.
Attempt aggregate(const PhysicalPlan& plan, const SegmentedAggregationShape& shape, const ResidentInputs& in,
                  const execution::ResultSink* sink, ResidentSegmentedRelation relation, const Entities& entities,
                  const execution::ExecutionBackend& pinned) {
  auto built = segmented_aggregation_request(shape, std::move(relation), in.project, *in.graph, in.expected_bookmark,
                                             execution::ResidentExecutionId::random());
  if (!built && built.error().code() == ErrorCode::ResultBudgetExceeded) return decline();
  const auto request = QV_TRY(std::move(built));

  QV_CHECK(types::check_execution(*in.execution));
  const auto bookmark = pinned.resident_bookmark(in.project);
  const auto revision = pinned.resident_graph_revision(in.project);
  if (!bookmark || !(*bookmark == in.expected_bookmark) || !revision || *revision != in.graph->revision()) {
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "resident segmented aggregation backend does not own the requested canonical snapshot");
  }
  // A backend without segmented programs leaves them to the host; nothing
  // ran so far but the rows' pipeline, which published nothing.
  if (!pinned.supports_native_segmented_aggregation()) return decline(DeclineReason::BackendLacksCapability);
  QV_CHECK(types::check_execution(*in.execution));
  // The request is hashed once, here: the backend's result and the check
  // take this digest. Its validation is the backend's first step, so a
  // request it fails fails as the backend would have.
  const auto digest = execution::ResidentSegmentedRequestDigest::of(request);
  auto ran = digest ? pinned.execute_segmented_aggregation(request, *digest, in.execution->cancellation)
                    : types::Result<execution::ResidentSegmentedAggregationResult>(std::unexpected(digest.error()));
  // Value errors of several groups are the host's to order; nothing was
  // published yet.
  if (!ran && ran.error().code() == ErrorCode::GpuAdmissionFailure) return decline(DeclineReason::Budget);
  auto answer = QV_TRY(std::move(ran));
  const auto result = QV_TRY(execution::ResidentSegmentedAggregationResult::validate_for_publication(
      std::move(answer), request, *digest, pinned.kind()));
  QV_CHECK(types::check_execution(*in.execution));
  const ResidentSegmentedRelation& out = result.output;
  // On a device the rows' pipeline ran under the statement's budget.
  const bool device = in.backend && execution::admits_program_scratch(*in.backend);
  if (out.row_count > (device ? in.statement_row_budget : in.row_budget)) {
    return types::fail(ErrorCode::CorruptStorage,
                       "validated segmented aggregation exceeded the query result-row budget");
  }

  GraphReadView view(*in.graph);
  RenderView render_view(view);
  const execution::Row base;
  execution::RowMaker maker(base, shape.outputs.size());
  execution::ValueMaker values;
  std::vector<execution::Row> published;
  published.reserve(out.row_count);
  std::vector<std::string> names;
  for (const auto& o : shape.outputs) names.push_back(o.name);
  for (std::uint64_t r = 0; r < out.row_count; ++r) {
    if (r % 4096 == 4095) QV_CHECK(types::check_execution(*in.execution));
    execution::Row row = maker.make();
    for (const auto& o : shape.outputs) {
      if (o.column >= out.column_count) {
        return types::fail(ErrorCode::CorruptStorage,
                           "segmented aggregation output mapping is outside the validated relation");
      }
      const std::uint64_t cell = r * out.column_count + o.column;
      // An entity the pipeline named by its row is published as that row.
      const ResidentSegmentedCell& c = out.cells[cell];
      if (c.tag == Tag::Node && !entities.nodes.contains(c.payload)) {
        if (auto it = entities.node_rows.find(c.payload); it != entities.node_rows.end()) {
          row.insert(o.name, execution::BindingValue::node(it->second));
          continue;
        }
      }
      if (c.tag == Tag::Relationship && !entities.relationships.contains(c.payload)) {
        if (auto it = entities.relationship_rows.find(c.payload); it != entities.relationship_rows.end()) {
          row.insert(o.name, execution::BindingValue::relationship(it->second));
          continue;
        }
      }
      ResultValue value = QV_TRY(decode_cell(out, cell, entities, render_view));
      row.insert(o.name, value.is_null() ? execution::BindingValue() : values.make(std::move(value)));
    }
    published.push_back(std::move(row));
  }
  ResidentReadOutput output;
  output.result = QV_TRY(execution::rows_to_result(published, names, render_view, in.expected_bookmark,
                                                   execution::WriteStatistics{}, in.batch_rows,
                                                   sink ? *sink : execution::ResultSink{}));
  output.dependencies = stamp_dependencies(plan, in);
  output.family = ResidentFamily::SegmentedAggregation;
  return std::optional<ResidentReadOutput>(std::move(output));
}

}  // namespace

namespace {

// count(DISTINCT x), alone or per keys that are integer or text property
// columns, as the groups of the keys and x counted: the rows of the
// grouping by (keys, x, count(*)), which the resident grouping answers,
// are the host's distinct pairs (one equality for groups and DISTINCT).
// Keys of one kind have one representative each, whichever pair gives it.
// Nothing may follow the aggregation: the rows' order is not fixed.
struct DistinctCountShape {
  PhysicalPlan groups;             // the grouping by (keys, x) with count(*)
  std::size_t keys = 0;            // its first columns
  std::vector<std::string> names;  // the statement's columns
  std::size_t count_at = 0;        // the count's position among them
};

bool one_kind_keys(const Expression& e, const ResidentInputs& in) {
  const auto* p = e.get<expr::Property>();
  if (!p || !p->base || !p->base->get<expr::Variable>()) return false;
  const auto key = in.names->property_id(p->key);
  if (!key) return true;  // null on every entity
  const auto fits = [](std::optional<graph::ColumnKind> kind) {
    return !kind || *kind == graph::ColumnKind::Integer || *kind == graph::ColumnKind::String;
  };
  const auto& edges = in.graph->edges().properties;
  if (in.graph->nodes().properties.is_mixed(*key) || edges.is_mixed(*key)) return false;
  const auto* edge_column = edges.column(*key);
  const auto node = in.graph->node_property_kind(*key);
  const auto edge = edge_column ? std::optional(edge_column->kind()) : std::nullopt;
  return fits(node) && fits(edge) && (!node || !edge || *node == *edge);
}

std::optional<DistinctCountShape> distinct_count_shape(const PhysicalPlan& plan, const ResidentInputs& in) {
  const auto& ops = plan.operators;
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto* p = ops[i].get<op::Project>();
    if (!p || !std::any_of(p->projection.items.begin(), p->projection.items.end(),
                           [](const auto& item) { return expression::contains_aggregate(item.expression); }))
      continue;
    if (at) return std::nullopt;
    at = i;
  }
  if (!at) return std::nullopt;
  for (std::size_t i = *at + 1; i < ops.size(); ++i) {
    const auto kind = ops[i].kind();
    if (kind != PhysicalOperatorKind::CardinalityCheckpoint && kind != PhysicalOperatorKind::Finish)
      return std::nullopt;
  }
  const auto& aggregation = *ops[*at].get<op::Project>();
  if (aggregation.projection.distinct || aggregation.extends_scope) return std::nullopt;
  DistinctCountShape out;
  Projection grouping;
  std::optional<Expression> value;
  for (std::size_t i = 0; i < aggregation.projection.items.size(); ++i) {
    const ProjectionItem& item = aggregation.projection.items[i];
    out.names.push_back(item.column_name());
    const auto* f = item.expression.get<expr::Function>();
    if (f && f->distinct && f->name.size() == 1 && types::ascii_iequals(f->name[0], "count") &&
        f->arguments.size() == 1 && !expression::contains_aggregate(f->arguments[0])) {
      if (value) return std::nullopt;
      value = f->arguments[0];
      out.count_at = i;
      continue;
    }
    if (expression::contains_aggregate(item.expression) || !one_kind_keys(item.expression, in)) return std::nullopt;
    ProjectionItem key = item;
    key.alias = item.column_name();
    grouping.items.push_back(std::move(key));
  }
  if (!value) return std::nullopt;
  out.keys = grouping.items.size();
  ProjectionItem x;
  x.expression = *value;
  x.alias = std::string("\0quorvanta_distinct_value", 26);
  grouping.items.push_back(std::move(x));
  ProjectionItem rows;
  expr::Function count;
  count.name = {"count"};
  count.arguments.emplace_back(expr::Star{});
  rows.expression = Expression(std::move(count));
  rows.alias = std::string("\0quorvanta_distinct_rows", 25);
  grouping.items.push_back(std::move(rows));
  out.groups = plan;
  out.groups.operators[*at] = op::Project{std::move(grouping), false};
  return out;
}

Attempt run_distinct_count(const PhysicalPlan& plan, const ResidentInputs& in, const execution::ResultSink* sink) {
  auto shape = distinct_count_shape(plan, in);
  if (!shape) return decline();
  // Whatever the grouping cannot answer is left to the other forms.
  auto ran = run_basic_plan(shape->groups, in, nullptr);
  if (!ran || !*ran || (*ran)->result.schema.size() != shape->keys + 2) return decline();
  const execution::QueryResult& groups = (*ran)->result;
  std::vector<std::vector<ResultValue>> keys;  // per output row, in the order the keys come
  std::vector<std::int64_t> counts;
  std::unordered_map<std::string, std::size_t> rows;
  std::string key;
  for (const auto& batch : groups.batches) {
    if (batch.columns.size() != shape->keys + 2) return decline();
    for (std::size_t r = 0; r < batch.row_count; ++r) {
      key.clear();
      for (std::size_t k = 0; k < shape->keys; ++k) equality_key::append_value(key, batch.columns[k].values[r]);
      const auto [it, added] = rows.try_emplace(key, keys.size());
      if (added) {
        std::vector<ResultValue> row;
        for (std::size_t k = 0; k < shape->keys; ++k) row.push_back(batch.columns[k].values[r]);
        keys.push_back(std::move(row));
        counts.push_back(0);
      }
      if (!batch.columns[shape->keys].values[r].is_null()) ++counts[it->second];
    }
  }
  // Counted without keys, no rows are one row of 0.
  if (shape->keys == 0 && keys.empty()) {
    keys.emplace_back();
    counts.push_back(0);
  }
  const std::size_t n = keys.size();
  std::vector<std::vector<ResultValue>> columns(shape->names.size());
  for (std::size_t c = 0, k = 0; c < shape->names.size(); ++c) {
    auto& column = columns[c];
    column.reserve(n);
    for (std::size_t r = 0; r < n; ++r) {
      column.push_back(c == shape->count_at ? ResultValue(types::ScalarValue::integer(counts[r])) : keys[r][k]);
    }
    if (c != shape->count_at) ++k;
  }
  execution::Schema schema;
  for (std::size_t c = 0; c < shape->names.size(); ++c)
    schema.emplace_back(shape->names[c], execution::result_values_type(columns[c]));
  const auto cell = [&](std::size_t c, std::size_t r) -> types::Result<ResultValue> {
    return std::move(columns[c][r]);
  };
  ResidentReadOutput output;
  output.result = QV_TRY(execution::columns_to_result(std::move(schema), n, cell, in.expected_bookmark,
                                                      execution::WriteStatistics{}, in.batch_rows,
                                                      sink ? *sink : execution::ResultSink{}));
  output.dependencies = std::move((*ran)->dependencies);
  output.family = ResidentFamily::SegmentedAggregation;
  return std::optional<ResidentReadOutput>(std::move(output));
}

// A count of SKIP or LIMIT the host takes as it is: a non-negative integer
// literal or parameter.
std::optional<std::uint64_t> row_count_constant(const Expression& e, const Parameters& parameters) {
  std::optional<std::int64_t> v;
  if (const auto* l = e.get<expr::Literal>()) {
    if (l->value.kind() == LiteralValue::Kind::Integer) v = l->value.as_int();
  } else if (const auto* p = e.get<expr::Parameter>()) {
    auto it = parameters.find(p->name);
    const types::ScalarValue* s = it == parameters.end() ? nullptr : it->second.as_scalar();
    if (s && s->kind() == types::ValueKind::Integer) v = s->as_integer();
  }
  if (!v || *v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

// ORDER BY, SKIP and LIMIT straight after an aggregating projection, over
// its output columns: the grouping runs without them and only its groups
// are sorted here.
struct OrderedGroupsShape {
  PhysicalPlan groups;
  std::vector<std::size_t> keys;  // the grouping items' columns, in item order
  struct Step {
    enum class Kind { Sort, Skip, Limit } kind;
    std::vector<std::pair<std::size_t, bool>> columns;  // column, ascending
    std::uint64_t count = 0;
  };
  std::vector<Step> steps;
};

std::optional<OrderedGroupsShape> ordered_groups_shape(const PhysicalPlan& plan, const ResidentInputs& in) {
  const auto& ops = plan.operators;
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto* p = ops[i].get<op::Project>();
    if (p && std::any_of(p->projection.items.begin(), p->projection.items.end(),
                         [](const auto& item) { return expression::contains_aggregate(item.expression); })) {
      at = i;
      break;
    }
  }
  if (!at) return std::nullopt;
  const auto& aggregation = *ops[*at].get<op::Project>();
  if (aggregation.projection.distinct || aggregation.extends_scope) return std::nullopt;
  OrderedGroupsShape out;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < aggregation.projection.items.size(); ++i) {
    const ProjectionItem& item = aggregation.projection.items[i];
    names.push_back(item.column_name());
    if (!expression::contains_aggregate(item.expression)) out.keys.push_back(i);
  }
  const auto column_of = [&](const Expression& e) -> std::optional<std::size_t> {
    const auto* v = e.get<expr::Variable>();
    if (!v) return std::nullopt;
    const auto it = std::find(names.begin(), names.end(), v->name);
    if (it == names.end() || std::find(it + 1, names.end(), v->name) != names.end()) return std::nullopt;
    return static_cast<std::size_t>(it - names.begin());
  };
  const auto sort_step = [&](std::span<const SortItem> items) -> std::optional<OrderedGroupsShape::Step> {
    OrderedGroupsShape::Step step{OrderedGroupsShape::Step::Kind::Sort, {}, 0};
    for (const auto& item : items) {
      auto c = column_of(item.expression);
      if (!c) return std::nullopt;
      step.columns.emplace_back(*c, item.ascending);
    }
    return step;
  };
  bool sorted = false;
  for (std::size_t i = *at + 1; i < ops.size(); ++i) {
    const PhysicalOperator& o = ops[i];
    if (o.get<op::CardinalityCheckpoint>() || o.get<op::Finish>()) continue;
    if (const auto* s = o.get<op::OrderBy>()) {
      auto step = sort_step(s->items);
      if (!step) return std::nullopt;
      out.steps.push_back(std::move(*step));
      sorted = true;
    } else if (const auto* t = o.get<op::TopK>()) {
      auto step = sort_step(t->items);
      if (!step) return std::nullopt;
      out.steps.push_back(std::move(*step));
      out.steps.push_back({OrderedGroupsShape::Step::Kind::Limit, {}, t->limit});
      sorted = true;
    } else if (const auto* s = o.get<op::Skip>()) {
      auto n = row_count_constant(s->count, *in.parameters);
      if (!n) return std::nullopt;
      out.steps.push_back({OrderedGroupsShape::Step::Kind::Skip, {}, *n});
    } else if (const auto* l = o.get<op::Limit>()) {
      auto n = row_count_constant(l->count, *in.parameters);
      if (!n) return std::nullopt;
      out.steps.push_back({OrderedGroupsShape::Step::Kind::Limit, {}, *n});
    } else {
      return std::nullopt;
    }
  }
  // Unordered groupings are the grouping family's own.
  if (!sorted) return std::nullopt;
  out.groups = plan;
  out.groups.operators.resize(*at + 1);
  return out;
}

// The grouping's values column by column: group r's value of column c at
// `columns[c][r]`.
struct GroupCells {
  std::vector<std::vector<ResultValue>> columns;
  ResultValue& at(std::size_t r, std::size_t c) { return columns[c][r]; }
};

// Whether the first step sorts by every grouping key over key columns of
// integers, texts and nulls only. Two groups then differ in some sorted
// column under the sort's own comparison (such values compare equal only
// when they are the same value), so no two groups tie in that sort and the
// order the groups come in cannot show: the host's order of groups need not
// be built first.
bool first_sort_parts_groups(const OrderedGroupsShape& shape, const GroupCells& rows) {
  if (shape.steps.empty() || shape.steps.front().kind != OrderedGroupsShape::Step::Kind::Sort) return false;
  const auto& sorted = shape.steps.front().columns;
  for (std::size_t c : shape.keys) {
    if (std::none_of(sorted.begin(), sorted.end(), [&](const auto& s) { return s.first == c; })) return false;
    if (c >= rows.columns.size()) return false;
    for (const ResultValue& v : rows.columns[c]) {
      const execution::ColumnType t = v.column_type();
      if (t != execution::ColumnType::Integer && t != execution::ColumnType::String && t != execution::ColumnType::Null)
        return false;
    }
  }
  return true;
}

// The resident grouping's groups, put in the host's order of groups (the
// bytes of their keys) and then sorted stably, skipped and limited as the
// host's operators after the aggregation do.
Attempt run_ordered_groups(const PhysicalPlan& plan, const ResidentInputs& in, const execution::ResultSink* sink) {
  auto shape = ordered_groups_shape(plan, in);
  if (!shape) return decline();
  auto ran = QV_TRY(run_basic_plan(shape->groups, in, nullptr));
  if (!ran || ran->family != ResidentFamily::Grouping) return decline();
  // The grouping's own result is read once: each value moves once into its
  // column here and once into the answer (a single batch's columns are
  // taken whole).
  execution::QueryResult& groups = ran->result;
  const std::size_t width = groups.schema.size();
  std::size_t count = 0;
  for (const auto& batch : groups.batches) {
    if (batch.columns.size() != width) return types::fail(ErrorCode::Internal, "resident grouping batch is ragged");
    for (std::size_t c = 0; c < width; ++c) {
      if (batch.columns[c].values.size() < batch.row_count)
        return types::fail(ErrorCode::Internal, "resident grouping column is short");
    }
    count += batch.row_count;
  }
  GroupCells rows;
  rows.columns.resize(width);
  for (std::size_t c = 0; c < width; ++c) {
    std::vector<ResultValue>& column = rows.columns[c];
    if (groups.batches.size() == 1) {
      column = std::move(groups.batches.front().columns[c].values);
      column.resize(count);
      continue;
    }
    column.reserve(count);
    for (auto& batch : groups.batches) {
      auto& values = batch.columns[c].values;
      column.insert(column.end(), std::make_move_iterator(values.begin()),
                    std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>(batch.row_count)));
    }
  }
  for (const auto& step : shape->steps) {
    for (const auto& [c, ascending] : step.columns) {
      if (c >= width) return types::fail(ErrorCode::Internal, "resident grouping omitted an ordered column");
    }
  }
  for (std::size_t c : shape->keys) {
    if (c >= width) return types::fail(ErrorCode::Internal, "resident grouping omitted a grouping column");
  }
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (!first_sort_parts_groups(*shape, rows)) {
    std::vector<std::string> keys(count);
    for (std::size_t r = 0; r < count; ++r) {
      for (std::size_t c : shape->keys) equality_key::append_value(keys[r], rows.at(r, c));
    }
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  }
  std::size_t begin = 0;
  std::size_t end = order.size();
  for (const auto& step : shape->steps) {
    switch (step.kind) {
      case OrderedGroupsShape::Step::Kind::Sort: {
        const auto before = [&](std::size_t a, std::size_t b) {
          for (const auto& [c, ascending] : step.columns) {
            const auto o = execution::total_compare(rows.at(a, c), rows.at(b, c));
            if (o == 0) continue;
            return (o < 0) == ascending;
          }
          return false;
        };
        // Groups often come in the order asked for already (texts in byte
        // order, integers ascending): a sorted stretch is left as it is,
        // which is what a stable sort would leave.
        if (!std::is_sorted(order.begin() + begin, order.begin() + end, before))
          std::stable_sort(order.begin() + begin, order.begin() + end, before);
        break;
      }
      case OrderedGroupsShape::Step::Kind::Skip: begin = std::min(end, types::sat_add(begin, step.count)); break;
      case OrderedGroupsShape::Step::Kind::Limit: end = std::min(end, types::sat_add(begin, step.count)); break;
    }
  }
  QV_CHECK(types::check_execution(*in.execution));
  const std::size_t n = end - begin;
  // The kept rows' types first, then their values moved straight into the
  // answer's batches (each row is kept once).
  execution::Schema schema;
  for (std::size_t c = 0; c < width; ++c) {
    execution::ColumnType type = execution::ColumnType::Null;
    for (std::size_t r = begin; r < end && type != execution::ColumnType::Any; ++r) {
      const ResultValue& v = rows.at(order[r], c);
      if (v.is_null()) continue;
      const execution::ColumnType t = v.column_type();
      type = type == execution::ColumnType::Null || type == t ? t : execution::ColumnType::Any;
    }
    schema.emplace_back(groups.schema[c].first, type);
  }
  const auto run = [&](std::size_t c, std::size_t from, std::size_t to,
                       std::vector<ResultValue>& column) -> types::Result<void> {
    for (std::size_t r = from; r < to; ++r) column.push_back(std::move(rows.at(order[begin + r], c)));
    return {};
  };
  ResidentReadOutput output;
  output.result = QV_TRY(execution::column_runs_to_result(std::move(schema), n, run, in.expected_bookmark,
                                                          execution::WriteStatistics{}, in.batch_rows,
                                                          sink ? *sink : execution::ResultSink{}));
  output.dependencies = std::move(ran->dependencies);
  output.family = ResidentFamily::SegmentedAggregation;
  return std::optional<ResidentReadOutput>(std::move(output));
}

}  // namespace

namespace {
std::atomic<std::uint64_t> ordered_group_answers{0};
}  // namespace

std::uint64_t ordered_group_answers_for_testing() noexcept {
  return ordered_group_answers.load(std::memory_order_relaxed);
}

Attempt run_segmented_aggregation_plan(const PhysicalPlan& plan, const ResidentInputs& in,
                                       const execution::ResultSink* sink) {
  // Only reads of one graph generation, without UNION branches.
  if (!plan.read_only || plan.at_time || !plan.union_branches.empty()) return decline();
  // The forms in their fixed order; the first that answers or fails ends the
  // search. First the fixed shapes over the graph.
  using Forms = SealedSegmentedForms;
  if (auto sealed = QV_TRY(run_sealed_segmented_aggregation_plan(plan, in, sink, Forms::Patterns))) return sealed;
  // Then the forms over a pattern's relation. Ordering the grouping's
  // groups is far cheaper than any program over the rows.
  if (auto ordered = QV_TRY(run_ordered_groups(plan, in, sink))) {
    ordered_group_answers.fetch_add(1, std::memory_order_relaxed);
    return ordered;
  }
  if (auto sealed = QV_TRY(run_sealed_segmented_aggregation_plan(plan, in, sink, Forms::Graph))) return sealed;
  if (auto counted = QV_TRY(run_distinct_count(plan, in, sink))) return counted;
  if (auto program = QV_TRY(run_segmented_graph_program_plan(plan, in, sink))) return program;
  // Then the forms over a range or no source at all.
  if (auto sealed = QV_TRY(run_sealed_segmented_aggregation_plan(plan, in, sink, Forms::Values))) return sealed;
  // Last the host-built relation, which takes what the programs leave.
  auto shape = segmented_aggregation_shape(plan);
  if (!shape) return decline();
  std::vector<std::string> names;
  for (std::uint16_t k = 0; k < shape->keys; ++k) names.push_back(key_column(k));
  for (const auto& a : shape->aggregates) {
    if (a.input_column) names.push_back(input_column(*a.input_column - shape->keys));
  }
  // The rows before the aggregation, run as a plain pipeline whose columns
  // become the relation's cells directly.
  Entities entities;
  const PipelineColumnsConsumer consume = [&](const PipelineColumns& columns) -> Attempt {
    auto made = relation_of_columns(columns, names, *in.execution, entities);
    // Rows past the relation's bounds are the host's to aggregate.
    if (!made && made.error().code() == ErrorCode::ResultBudgetExceeded) return decline(DeclineReason::Budget);
    auto relation = QV_TRY(std::move(made));
    if (!relation) return decline();
    return aggregate(plan, *shape, in, sink, std::move(*relation), entities, columns.backend);
  };
  auto ran = QV_TRY(run_basic_plan(shape->rows, in, nullptr, &consume));
  // The pipeline's own reason (its budget, the backend's refusal) is the
  // one counted.
  if (!ran) return ran;
  if (ran->family == ResidentFamily::SegmentedAggregation) return ran;
  // Temporal pipelines publish rows: their values become the cells.
  auto made = relation_of_rows(ran->result, entities);
  if (!made && made.error().code() == ErrorCode::ResultBudgetExceeded) return decline(DeclineReason::Budget);
  auto relation = QV_TRY(std::move(made));
  if (!relation) return decline();
  auto pinned = QV_TRY(pin_reference_snapshot(in));
  if (!pinned) return decline(DeclineReason::NotTheSnapshot);
  return aggregate(plan, *shape, in, sink, std::move(*relation), entities, *pinned);
}

}  // namespace qv::cypher::resident
