#include "gpu/metal/segmented_graph_programs.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <numeric>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "execution/backend/resident_reference.h"
#include "execution/backend/resident_segmented_key.h"
#include "execution/result/order.h"

namespace qv::gpu {

using execution::ResidentExecutionObligation;
using execution::ResidentExecutionReceipt;
using execution::ResidentSegmentedAggregationRequest;
using execution::ResidentSegmentedAggregationResult;
using execution::ResidentSegmentedCell;
using execution::ResidentSegmentedRelation;
using types::ErrorCode;
using types::fail;
using types::Result;

namespace segmented_graph {

using Tag = execution::ResidentSegmentedValueTag;
using Kind = execution::ResidentSegmentedAggregateKind;
using Cell = ResidentSegmentedCell;
using Slot = execution::ResidentQuantifierSlot;
using Expr = execution::ResidentQuantifierExpression;
using EKind = execution::ResidentQuantifierExpression::Kind;
using Source = execution::ResidentNullableRelationOutputSource;
using Variant = execution::ResidentNullableRelationOutputSource::Variant;
using execution::kNullableNullRow;
namespace src = execution::segmented_source;
namespace op = execution::segmented_operation;

std::unexpected<types::Error> refused(std::string_view what) {
  return fail(ErrorCode::GpuAdmissionFailure, "the device does not run a sealed segmented graph program with {}", what);
}

const src::GraphRelation* graph_source(const ResidentSegmentedAggregationRequest& q) {
  return q.program ? std::get_if<src::GraphRelation>(&q.program->source) : nullptr;
}

// The binding of `slot`, if it is one.
std::optional<std::uint16_t> binding_of(const src::GraphRelation& g, Slot slot) {
  for (std::size_t i = 0; i < g.bindings.size(); ++i) {
    if (g.bindings[i].output == slot) return static_cast<std::uint16_t>(i);
  }
  return std::nullopt;
}

std::optional<Slot> bare_slot(const Expr& e) {
  if (e.kind != EKind::Slot) return std::nullopt;
  return e.slot;
}

bool text(const Cell& c) { return c.tag == Tag::String || c.tag == Tag::Bytes || c.tag == Tag::Map; }

// The cell of row r of a checked typed column; entities by their dense row,
// which is the identity the query side publishes them by.
Cell graph_cell(const execution::ResidentNullableRelationOutputColumn& column, std::uint64_t r,
                std::vector<std::uint8_t>& arena) {
  const Source& s = column.source();
  if (s.variant == Variant::Entity) {
    if (column.rows[r] == kNullableNullRow) return {};
    const bool node = s.kind() == execution::ResidentNullableRelationBindingKind::Node;
    return {node ? Tag::Node : Tag::Relationship, column.rows[r], 0};
  }
  if (s.variant == Variant::NullProperty || !column.validity[r]) return {};
  if (s.variant == Variant::IntegerProperty) return {Tag::Integer, static_cast<std::uint64_t>(column.integers[r]), 0};
  if (s.variant == Variant::FloatProperty) return {Tag::Float, std::bit_cast<std::uint64_t>(column.floats[r]), 0};
  const std::uint32_t from = column.offsets[r], to = column.offsets[r + 1];
  const Cell c{Tag::String, arena.size(), to - from};
  arena.insert(arena.end(), column.bytes.begin() + from, column.bytes.begin() + to);
  return c;
}

// The host's grouping emits its groups in ascending byte order of their
// equality keys.
Result<void> append_host_key(std::string& key, const ResidentSegmentedRelation& r, const Cell& c,
                             const execution::ResidentReference* ids) {
  if (!QV_TRY(execution::append_segmented_host_key(key, r, c, ids, "Metal")))
    return fail(ErrorCode::Internal, "Metal segmented graph aggregate grouped by a list or map");
  return {};
}

// The rows after the aggregate: row-major cells of `slots` over the
// grouped relation's arena.
struct Rows {
  std::vector<Slot> slots;
  // The grouped relation's texts, which the cells' payloads index.
  const std::vector<std::uint8_t>* arena = nullptr;
  std::uint64_t count = 0;
  std::vector<Cell> grid;
  std::optional<std::size_t> column(Slot s) const {
    const auto at = std::find(slots.begin(), slots.end(), s);
    if (at == slots.end()) return std::nullopt;
    return static_cast<std::size_t>(at - slots.begin());
  }
};
Result<void> order_rows(Rows& rows, const op::Order& order);

using Binary = execution::ResidentQuantifierBinary;
using LiteralKind = execution::ResidentQuantifierValue::Kind;

bool comparison(Binary b) {
  return b == Binary::Equal || b == Binary::NotEqual || b == Binary::Less || b == Binary::LessOrEqual ||
         b == Binary::Greater || b == Binary::GreaterOrEqual;
}

// Whether a filter after the aggregate is one laid out here: a comparison
// of a slot in `slots` with an integer, a text or null, either way round.
// The slot compared is added to `compared`.
bool simple_filter(const Expr& e, const std::set<Slot>& slots, std::set<Slot>& compared) {
  if (e.kind != EKind::Binary || e.children.size() != 2 || !comparison(e.binary)) return false;
  const bool slot_first = e.children[0].kind == EKind::Slot;
  const Expr& slot = e.children[slot_first ? 0 : 1];
  const Expr& literal = e.children[slot_first ? 1 : 0];
  if (slot.kind != EKind::Slot || literal.kind != EKind::Literal || !slots.contains(slot.slot)) return false;
  const LiteralKind k = literal.literal.kind;
  if (k != LiteralKind::Null && k != LiteralKind::Integer && k != LiteralKind::String) return false;
  compared.insert(slot.slot);
  return true;
}

// Truth of a simple filter on row `r`: null and false both drop the row.
// Integers compare with integers and texts with texts by their unsigned
// bytes, as the host's comparisons do; a cell of another kind is refused,
// so the host answers.
Result<bool> kept_by(const Rows& rows, std::uint64_t r, const Expr& e) {
  const bool slot_first = e.children[0].kind == EKind::Slot;
  const Expr& slot = e.children[slot_first ? 0 : 1];
  const auto& literal = e.children[slot_first ? 1 : 0].literal;
  const Cell& c = rows.grid[r * rows.slots.size() + *rows.column(slot.slot)];
  if (c.tag == Tag::Null || literal.kind == LiteralKind::Null) return false;
  std::strong_ordering o = std::strong_ordering::equal;
  if (c.tag == Tag::Integer && literal.kind == LiteralKind::Integer) {
    o = static_cast<std::int64_t>(c.payload) <=> literal.integer;
  } else if (c.tag == Tag::String && literal.kind == LiteralKind::String) {
    // The character traits compare bytes unsigned.
    const std::string_view bytes(reinterpret_cast<const char*>(rows.arena->data()) + c.payload, c.auxiliary);
    o = bytes <=> std::string_view(literal.text);
  } else {
    return refused("a filter comparing values of other kinds");
  }
  if (!slot_first) o = 0 <=> o;
  switch (e.binary) {
    case Binary::Equal: return o == 0;
    case Binary::NotEqual: return o != 0;
    case Binary::Less: return o < 0;
    case Binary::LessOrEqual: return o <= 0;
    case Binary::Greater: return o > 0;
    default: return o >= 0;
  }
}

Result<SegmentedGraphPlan> plan(const ResidentSegmentedAggregationRequest& q) {
  const src::GraphRelation* g = graph_source(q);
  if (!g) return refused("a source other than a graph relation");
  const auto& stages = q.program->stages;
  const auto* aggregate = stages.empty() ? nullptr : std::get_if<op::Aggregate>(&stages.front().operation);
  if (!aggregate) return refused("a row stage before its aggregate");
  const execution::nr::FinalProject* last = execution::resident_segmented_final_projection(g->request);
  if (!last) return fail(ErrorCode::Internal, "validated segmented graph source lost its final projection");
  SegmentedGraphPlan plan;
  bool entity_keys = false;
  for (const auto& group : aggregate->groups) {
    const auto slot = bare_slot(group.expression);
    const auto binding = slot ? binding_of(*g, *slot) : std::nullopt;
    if (!binding) return refused("a grouping key other than a bound column");
    plan.key_bindings.push_back(*binding);
    entity_keys |= last->bindings[g->bindings[*binding].relation_output].source.variant == Variant::Entity;
  }
  std::set<Slot> reduced;
  for (const auto& r : aggregate->reductions) {
    if (r.kind == Kind::Collect || r.kind == Kind::PercentileDisc || r.kind == Kind::PercentileCont) {
      return refused(execution::debug_string(r.kind));
    }
    std::optional<std::uint16_t> binding;
    if (r.input) {
      const auto slot = bare_slot(*r.input);
      binding = slot ? binding_of(*g, *slot) : std::nullopt;
      if (!binding) return refused("an aggregate over an expression");
    }
    plan.input_bindings.push_back(binding);
    reduced.insert(r.output);
  }
  // The later stages over the slots the aggregate leaves; a reduction read
  // by one of them or by an output puts the groups in the host's order.
  std::set<Slot> slots;
  for (const auto& group : aggregate->groups) slots.insert(group.output);
  slots.insert(reduced.begin(), reduced.end());
  bool read = false;
  for (std::size_t i = 1; i < stages.size(); ++i) {
    const auto& operation = stages[i].operation;
    if (std::holds_alternative<op::Skip>(operation) || std::holds_alternative<op::Limit>(operation)) continue;
    if (const auto* order = std::get_if<op::Order>(&operation)) {
      for (const auto& k : order->keys) {
        const auto slot = bare_slot(k.expression);
        if (!slot || !slots.contains(*slot)) return refused("an ordering by an expression");
        read |= reduced.contains(*slot);
      }
      continue;
    }
    if (const auto* filter = std::get_if<op::Filter>(&operation)) {
      std::set<Slot> compared;
      if (!simple_filter(filter->predicate, slots, compared)) return refused("a filter that computes");
      for (const Slot s : compared) read |= reduced.contains(s);
      continue;
    }
    const auto* project = std::get_if<op::Project>(&operation);
    if (!project) {
      return refused(
          "a row stage other than a projection, a comparing filter, ORDER BY, SKIP or LIMIT after its "
          "aggregate");
    }
    std::set<Slot> next = project->keep_scope ? slots : std::set<Slot>{};
    for (const auto& b : project->bindings) {
      const auto slot = bare_slot(b.expression);
      if (!slot || !slots.contains(*slot)) return refused("a projection that computes");
      read |= reduced.contains(*slot);
      next.insert(b.output);
    }
    slots = std::move(next);
  }
  for (const auto& out : q.program->outputs) read |= reduced.contains(out.source);
  plan.host_order = !aggregate->groups.empty() && read;
  plan.entity_keys = entity_keys;
  return plan;
}

Result<ResidentSegmentedAggregationRequest> grouped_request(const ResidentSegmentedAggregationRequest& q,
                                                            const SegmentedGraphPlan& plan,
                                                            const execution::ResidentNullableRelationResult& relation) {
  const src::GraphRelation& g = *graph_source(q);
  const auto& program = *q.program;
  const std::uint64_t rows = relation.row_count;
  if (rows > program.maximum_intermediate_rows) {
    return fail(ErrorCode::ResultBudgetExceeded,
                "sealed segmented graph source exceeds the configured intermediate row budget");
  }
  for (const auto& b : g.bindings) {
    if (b.relation_output >= relation.columns.size() || relation.columns[b.relation_output].rows.size() != rows) {
      return fail(ErrorCode::CorruptStorage, "validated segmented graph source omitted a bound output");
    }
  }
  const auto& stage = program.stages.front();
  const auto& aggregate = std::get<op::Aggregate>(stage.operation);
  ResidentSegmentedAggregationRequest grouped;
  grouped.project = q.project;
  grouped.expected_bookmark = q.expected_bookmark;
  grouped.expected_graph_revision = q.expected_graph_revision;
  grouped.expected_layout_version = q.expected_layout_version;
  grouped.execution = q.execution;
  grouped.segmentation_obligation = stage.obligation;
  // The grouped relation's columns: the keys, then each reduction's input.
  std::vector<std::uint16_t> columns;
  for (const std::uint16_t b : plan.key_bindings) {
    grouped.grouping_columns.push_back(static_cast<std::uint16_t>(columns.size()));
    columns.push_back(g.bindings[b].relation_output);
  }
  std::uint64_t collects = 0;
  std::uint64_t width = plan.key_bindings.size();
  for (std::size_t i = 0; i < aggregate.reductions.size(); ++i) {
    const auto& r = aggregate.reductions[i];
    std::optional<std::uint16_t> input;
    if (const auto b = plan.input_bindings[i]) {
      input = static_cast<std::uint16_t>(columns.size());
      columns.push_back(g.bindings[*b].relation_output);
    }
    grouped.aggregates.push_back({r.kind, input, r.distinct, r.percentile});
    grouped.aggregate_obligations.push_back(r.obligation);
    collects += r.kind == Kind::Minimum || r.kind == Kind::Maximum;
    ++width;
  }
  if (columns.size() > execution::kSegmentedMaxColumns) return refused("more columns than a relation holds");
  ResidentSegmentedRelation& in = grouped.input;
  in.row_count = static_cast<std::uint32_t>(rows);
  in.column_count = static_cast<std::uint16_t>(columns.size());
  in.cells.reserve(rows * columns.size());
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (const std::uint16_t c : columns) in.cells.push_back(graph_cell(relation.columns[c], r, in.arena));
  }
  const std::uint64_t groups = aggregate.groups.empty() ? 1 : std::max<std::uint64_t>(rows, 1);
  grouped.maximum_output_groups = static_cast<std::uint32_t>(std::min<std::uint64_t>(groups, q.maximum_output_groups));
  // Every top-level cell, and the elements chosen lists could bring.
  const std::uint64_t elements = collects * std::max<std::uint64_t>(rows, 1) * (program.maximum_list_items + 1);
  grouped.maximum_output_cells = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      execution::kSegmentedMaxCells, std::uint64_t{grouped.maximum_output_groups} * width +
                                         std::min<std::uint64_t>(elements, execution::kSegmentedMaxCells)));
  grouped.maximum_output_arena_bytes = q.maximum_output_arena_bytes;
  QV_CHECK(ResidentSegmentedAggregationRequest::validate(grouped));
  return grouped;
}

Result<ResidentSegmentedAggregationResult> finish(const ResidentSegmentedAggregationRequest& q,
                                                  const SegmentedGraphPlan& plan,
                                                  const execution::ResidentNullableRelationResult& relation,
                                                  ResidentSegmentedAggregationResult grouped,
                                                  const execution::ResidentReference* ids) {
  const src::GraphRelation& g = *graph_source(q);
  const auto& program = *q.program;
  const auto& stages = program.stages;
  const auto& aggregate = std::get<op::Aggregate>(stages.front().operation);
  const ResidentSegmentedRelation& out = grouped.output;
  const std::uint64_t source_rows = relation.row_count;
  const std::uint64_t width = out.column_count;
  if (width != aggregate.groups.size() + aggregate.reductions.size() ||
      out.cells.size() < std::uint64_t{out.row_count} * width) {
    return fail(ErrorCode::Internal, "Metal segmented graph aggregate changed its shape");
  }
  const auto completion = execution::ResidentDeviceCompletion::Metal;
  std::vector<ResidentExecutionReceipt> receipts;
  receipts.reserve(execution::ResidentSegmentedAggregationProgram::obligations(program).size());
  const auto receipt = [&](const ResidentExecutionObligation& o, std::uint64_t in, std::uint64_t to) {
    receipts.push_back({q.execution, o, in, to, completion});
  };
  receipt(g.obligation, 1, source_rows);
  receipt(stages.front().obligation, source_rows, out.row_count);
  for (const auto& r : aggregate.reductions) receipt(r.obligation, source_rows, out.row_count);

  // The groups in the plan's order.
  std::vector<std::uint32_t> order(out.row_count);
  std::iota(order.begin(), order.end(), 0);
  if (plan.host_order) {
    std::vector<std::string> keys(out.row_count);
    for (std::uint64_t row = 0; row < out.row_count; ++row) {
      for (std::size_t k = 0; k < aggregate.groups.size(); ++k) {
        QV_CHECK(append_host_key(keys[row], out, out.cells[row * width + k], ids));
      }
    }
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  }
  Rows rows;
  rows.arena = &out.arena;
  for (const auto& group : aggregate.groups) rows.slots.push_back(group.output);
  for (const auto& r : aggregate.reductions) rows.slots.push_back(r.output);
  rows.count = out.row_count;
  rows.grid.reserve(rows.count * width);
  for (const std::uint32_t row : order) {
    rows.grid.insert(rows.grid.end(), out.cells.begin() + static_cast<std::ptrdiff_t>(row * width),
                     out.cells.begin() + static_cast<std::ptrdiff_t>((row + 1) * width));
  }

  // The later stages: projections that copy slots, filters, orderings, SKIP
  // and LIMIT.
  for (std::size_t i = 1; i < stages.size(); ++i) {
    const auto& stage = stages[i];
    const std::size_t from_width = rows.slots.size();
    if (const auto* project = std::get_if<op::Project>(&stage.operation)) {
      std::vector<Slot> slots = project->keep_scope ? rows.slots : std::vector<Slot>{};
      std::vector<std::pair<std::size_t, std::size_t>> copies;  // (from column, to column)
      for (const auto& b : project->bindings) {
        const auto from = rows.column(*bare_slot(b.expression));
        if (!from) return fail(ErrorCode::Internal, "Metal segmented graph projection lost its slot");
        auto at = std::find(slots.begin(), slots.end(), b.output);
        if (at == slots.end()) at = slots.insert(slots.end(), b.output);
        copies.emplace_back(*from, static_cast<std::size_t>(at - slots.begin()));
      }
      std::vector<Cell> grid;
      grid.reserve(rows.count * slots.size());
      std::vector<Cell> row(slots.size());
      for (std::uint64_t r = 0; r < rows.count; ++r) {
        const auto at = rows.grid.begin() + static_cast<std::ptrdiff_t>(r * from_width);
        if (project->keep_scope) std::copy_n(at, from_width, row.begin());
        for (const auto& [from, to] : copies) row[to] = at[static_cast<std::ptrdiff_t>(from)];
        grid.insert(grid.end(), row.begin(), row.end());
      }
      rows.slots = std::move(slots);
      rows.grid = std::move(grid);
      receipt(stage.obligation, rows.count, rows.count);
      continue;
    }
    if (const auto* order = std::get_if<op::Order>(&stage.operation)) {
      QV_CHECK(order_rows(rows, *order));
      receipt(stage.obligation, rows.count, rows.count);
      continue;
    }
    if (const auto* filter = std::get_if<op::Filter>(&stage.operation)) {
      std::uint64_t kept = 0;
      for (std::uint64_t r = 0; r < rows.count; ++r) {
        if (!QV_TRY(kept_by(rows, r, filter->predicate))) continue;
        std::copy_n(rows.grid.begin() + static_cast<std::ptrdiff_t>(r * from_width), from_width,
                    rows.grid.begin() + static_cast<std::ptrdiff_t>(kept * from_width));
        ++kept;
      }
      receipt(stage.obligation, rows.count, kept);
      rows.grid.resize(kept * from_width);
      rows.count = kept;
      continue;
    }
    const bool skip = std::holds_alternative<op::Skip>(stage.operation);
    const std::uint64_t n = skip ? std::get<op::Skip>(stage.operation).rows : std::get<op::Limit>(stage.operation).rows;
    const std::uint64_t first = skip ? std::min(n, rows.count) : 0;
    const std::uint64_t end = skip ? rows.count : std::min(n, rows.count);
    receipt(stage.obligation, rows.count, end - first);
    rows.grid.erase(rows.grid.begin() + static_cast<std::ptrdiff_t>(end * from_width), rows.grid.end());
    rows.grid.erase(rows.grid.begin(), rows.grid.begin() + static_cast<std::ptrdiff_t>(first * from_width));
    rows.count = end - first;
  }

  // The outputs of every row, texts copied in cell order.
  std::vector<std::size_t> columns;
  for (const auto& o : program.outputs) {
    const auto c = rows.column(o.source);
    if (!c) return fail(ErrorCode::CorruptStorage, "sealed segmented graph output references an absent slot");
    columns.push_back(*c);
  }
  const std::uint64_t top = rows.count * columns.size();
  if (top > q.maximum_output_cells) {
    return fail(ErrorCode::ResultBudgetExceeded, "sealed segmented graph output exceeded its cell capacity");
  }
  ResidentSegmentedRelation published;
  published.row_count = static_cast<std::uint32_t>(rows.count);
  published.column_count = static_cast<std::uint16_t>(columns.size());
  published.cells.reserve(top);
  for (std::uint64_t r = 0; r < rows.count; ++r) {
    for (const std::size_t column : columns) {
      Cell c = rows.grid[r * rows.slots.size() + column];
      if (c.tag == Tag::List) return fail(ErrorCode::Internal, "Metal segmented graph aggregate made a list");
      if (text(c)) {
        if (published.arena.size() + c.auxiliary > q.maximum_output_arena_bytes) {
          return fail(ErrorCode::ResultBudgetExceeded, c.tag == Tag::Map
                                                           ? "sealed segmented map output exceeded its byte arena"
                                                           : "sealed segmented graph output exceeded its byte arena");
        }
        const auto at = out.arena.begin() + static_cast<std::ptrdiff_t>(c.payload);
        c.payload = published.arena.size();
        published.arena.insert(published.arena.end(), at, at + static_cast<std::ptrdiff_t>(c.auxiliary));
      }
      published.cells.push_back(c);
    }
  }
  QV_CHECK(ResidentSegmentedRelation::validate_shape(published, true));

  // What the source read, row-major by (row, binding).
  using D = execution::ResidentSegmentedGraphDependency;
  std::vector<D> dependencies;
  dependencies.reserve(source_rows * g.bindings.size());
  for (std::uint64_t r = 0; r < source_rows; ++r) {
    for (const auto& b : g.bindings) {
      const auto& column = relation.columns[b.relation_output];
      const std::uint32_t entity = column.rows[r];
      const bool node = column.source().kind() == execution::ResidentNullableRelationBindingKind::Node;
      dependencies.push_back(entity == kNullableNullRow ? D{}
                                                        : D{node ? D::Kind::Node : D::Kind::Relationship, entity});
    }
  }
  return ResidentSegmentedAggregationResult::completed_with_graph_dependencies(
      q, std::move(published), std::move(receipts), std::move(dependencies));
}

// The rows in the order of `order`, ties kept in place, as the reference
// sorts them: nulls first or last as each key says, then by the host's
// order of its values. Keys whose values are all numbers (integers and
// floats by the host's total order: NaN above every number, -0.0 equal to
// 0.0), all texts (by their unsigned bytes, the host's
// text order), or all nodes or all relationships (by dense row, as the
// reference compares them), are ordered here; any other key is refused.
Result<void> order_rows(Rows& rows, const op::Order& order) {
  const std::size_t width = rows.slots.size();
  std::vector<std::size_t> columns;
  for (const auto& k : order.keys) {
    const std::size_t c = *rows.column(*bare_slot(k.expression));
    std::optional<Tag> kind;
    for (std::uint64_t r = 0; r < rows.count; ++r) {
      const Tag t = rows.grid[r * width + c].tag;
      if (t == Tag::Null) continue;
      if (t != Tag::Integer && t != Tag::Float && t != Tag::String && t != Tag::Node && t != Tag::Relationship)
        return refused("an ordering of such values");
      // Integers and floats are one kind to the host's order.
      const Tag k = t == Tag::Float ? Tag::Integer : t;
      if (kind && *kind != k) return refused("an ordering of values of several kinds");
      kind = k;
    }
    columns.push_back(c);
  }
  const auto bytes = [&](const Cell& c) {
    return std::string_view(reinterpret_cast<const char*>(rows.arena->data()) + c.payload, c.auxiliary);
  };
  const auto number = [](const Cell& c) {
    return c.tag == Tag::Float ? types::ScalarValue::float_(std::bit_cast<double>(c.payload))
                               : types::ScalarValue::integer(static_cast<std::int64_t>(c.payload));
  };
  std::vector<std::uint64_t> at(rows.count);
  std::iota(at.begin(), at.end(), 0);
  std::stable_sort(at.begin(), at.end(), [&](std::uint64_t a, std::uint64_t b) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const Cell& x = rows.grid[a * width + columns[i]];
      const Cell& y = rows.grid[b * width + columns[i]];
      const bool x_null = x.tag == Tag::Null, y_null = y.tag == Tag::Null;
      if (x_null && y_null) continue;
      if (x_null != y_null) return x_null == order.keys[i].nulls_first;
      std::weak_ordering c = x.payload <=> y.payload;
      if (x.tag == Tag::Integer && y.tag == Tag::Integer) {
        c = static_cast<std::int64_t>(x.payload) <=> static_cast<std::int64_t>(y.payload);
      } else if (x.tag == Tag::String) {
        c = bytes(x) <=> bytes(y);
      } else if (x.tag == Tag::Float || y.tag == Tag::Float) {
        c = execution::compare_plain_scalars(number(x), number(y));
      }
      if (order.keys[i].descending) c = 0 <=> c;
      if (c != 0) return c < 0;
    }
    return false;
  });
  std::vector<Cell> grid;
  grid.reserve(rows.grid.size());
  for (const std::uint64_t r : at) {
    grid.insert(grid.end(), rows.grid.begin() + static_cast<std::ptrdiff_t>(r * width),
                rows.grid.begin() + static_cast<std::ptrdiff_t>((r + 1) * width));
  }
  rows.grid = std::move(grid);
  return {};
}

}  // namespace segmented_graph

// Every helper stays in its namespace: the folder's unity build joins this
// file with the others.
Result<SegmentedGraphPlan> plan_segmented_graph_program(const ResidentSegmentedAggregationRequest& request) {
  return segmented_graph::plan(request);
}

Result<ResidentSegmentedAggregationRequest> segmented_graph_grouped_request(
    const ResidentSegmentedAggregationRequest& request, const SegmentedGraphPlan& plan,
    const execution::ResidentNullableRelationResult& relation) {
  return segmented_graph::grouped_request(request, plan, relation);
}

Result<ResidentSegmentedAggregationResult> finish_segmented_graph_program(
    const ResidentSegmentedAggregationRequest& request, const SegmentedGraphPlan& plan,
    const execution::ResidentNullableRelationResult& relation, ResidentSegmentedAggregationResult grouped,
    const execution::ResidentReference* ids) {
  return segmented_graph::finish(request, plan, relation, std::move(grouped), ids);
}

}  // namespace qv::gpu
