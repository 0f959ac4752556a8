// The literal sort compiler and its run: rows evaluated at compile time,
// ordered on the backend by total-order key columns.

#include "cypher/resident/literal_sort_plan.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/value/order_key.h"
#include "cypher/view/graph_read_view.h"
#include "execution/backend/order_columns.h"
#include "execution/row/binding.h"
#include "execution/row/row.h"

namespace qv::cypher::resident {
namespace {

using execution::ResidentOrderColumn;
using execution::ResidentSortKey;
using execution::ResultValue;
using types::ErrorCode;
using types::ScalarValue;
using types::ValueKind;

constexpr std::uint64_t kU32Max = 4294967295ull;
// Rows times bound names the compiler evaluates at most; past it the host
// answers (it streams or reports its own budget error).
constexpr std::uint64_t kMaxValues = std::uint64_t{1} << 26;

types::Error budget(std::string_view message) {
  return types::Error(ErrorCode::ResultBudgetExceeded, std::string(message));
}

std::optional<ResultValue> evaluate(const Expression& e, const LiteralSortRows* rows, std::uint64_t row,
                                    const Parameters& parameters, std::size_t depth) {
  if (depth > 128) return std::nullopt;
  switch (e.kind()) {
    case ExpressionKind::Literal: {
      const auto& v = e.get<expr::Literal>()->value;
      switch (v.kind()) {
        case LiteralValue::Kind::Null: return ResultValue(ScalarValue::null());
        case LiteralValue::Kind::Boolean: return ResultValue(ScalarValue::boolean(v.as_bool()));
        case LiteralValue::Kind::Integer: return ResultValue(ScalarValue::integer(v.as_int()));
        case LiteralValue::Kind::Float: return ResultValue(ScalarValue::float_(v.as_float()));
        case LiteralValue::Kind::String: return ResultValue(ScalarValue::string(v.as_string()));
        default: return std::nullopt;
      }
    }
    case ExpressionKind::Parameter: {
      auto it = parameters.find(e.get<expr::Parameter>()->name);
      if (it == parameters.end()) return std::nullopt;
      return it->second;
    }
    case ExpressionKind::Variable: {
      if (!rows) return std::nullopt;
      const auto slot = rows->slot(e.get<expr::Variable>()->name);
      if (!slot) return std::nullopt;
      return rows->row(row)[*slot];
    }
    case ExpressionKind::Unary: {
      const auto& u = *e.get<expr::Unary>();
      if (u.operation == UnaryOperator::Not) return std::nullopt;
      auto v = evaluate(*u.operand, rows, row, parameters, depth + 1);
      if (!v) return std::nullopt;
      // As the host: a sign of null is null, a sign of anything but a number
      // is its error, and a negated float flips the sign bit only.
      if (v->is_null()) return v;
      const ScalarValue* s = v->as_scalar();
      if (!s || (s->kind() != ValueKind::Integer && s->kind() != ValueKind::Float)) return std::nullopt;
      if (u.operation == UnaryOperator::Positive) return v;
      if (s->kind() == ValueKind::Integer) {
        if (s->as_integer() == INT64_MIN) return std::nullopt;
        return ResultValue(ScalarValue::integer(-s->as_integer()));
      }
      const auto bits = std::bit_cast<std::uint64_t>(s->as_float()) ^ (std::uint64_t{1} << 63);
      return ResultValue(ScalarValue::float_(std::bit_cast<double>(bits)));
    }
    case ExpressionKind::List: {
      const auto& list = *e.get<expr::List>();
      ResultValue::List items;
      items.reserve(list.items.size());
      for (const auto& item : list.items) {
        auto v = evaluate(item, rows, row, parameters, depth + 1);
        if (!v) return std::nullopt;
        items.push_back(std::move(*v));
      }
      return ResultValue(std::move(items));
    }
    case ExpressionKind::Map: {
      const auto& map = *e.get<expr::Map>();
      std::vector<ResultValue::Map::Entry> entries;
      entries.reserve(map.entries.size());
      for (const auto& entry : map.entries) {
        auto v = evaluate(entry.value, rows, row, parameters, depth + 1);
        if (!v) return std::nullopt;
        entries.emplace_back(entry.key, std::move(*v));
      }
      // A key written twice keeps its later value, as on the host.
      return ResultValue(ResultValue::Map::from_entries(std::move(entries)));
    }
    default: return std::nullopt;
  }
}

bool null_scalar(const ResultValue& v) {
  const ScalarValue* s = v.as_scalar();
  return s && s->kind() == ValueKind::Null;
}

// The slot a name takes in a new row layout: its old one, or a new last one.
std::size_t bind_slot(std::vector<std::string>& names, const std::string& name) {
  auto it = std::find(names.begin(), names.end(), name);
  if (it != names.end()) return static_cast<std::size_t>(it - names.begin());
  names.push_back(name);
  return names.size() - 1;
}

using Compiled = std::optional<CompiledResidentLiteralSortPlan>;

types::Result<std::optional<LiteralSortRows>> unwind(const LiteralSortRows& rows, const op::Unwind& u,
                                                     const Parameters& parameters, std::uint64_t row_budget) {
  using Out = std::optional<LiteralSortRows>;
  LiteralSortRows out;
  out.names = rows.names;
  const std::size_t slot = bind_slot(out.names, u.variable);
  const std::size_t width = out.names.size();
  out.count = 0;
  for (std::uint64_t r = 0; r < rows.count; ++r) {
    auto v = evaluate(u.expression, &rows, r, parameters, 0);
    if (!v) return Out();
    if (null_scalar(*v)) continue;
    const ResultValue::List* list = v->as_list();
    if (!list) return Out();
    for (const ResultValue& element : *list) {
      if (out.count >= row_budget)
        return types::fail(budget("native literal sort row expansion exceeds the query row budget"));
      if ((out.count + 1) * width > kMaxValues) return Out();
      const ResultValue* source = rows.row(r);
      for (std::size_t k = 0; k < rows.names.size(); ++k) out.values.push_back(k == slot ? element : source[k]);
      if (slot == rows.names.size()) out.values.push_back(element);
      ++out.count;
    }
  }
  return Out(std::move(out));
}

// The projection's rows, or none for a shape this family does not take.
std::optional<std::pair<LiteralSortRows, std::vector<std::string>>> project(const LiteralSortRows& rows,
                                                                            const op::Project& p,
                                                                            const Parameters& parameters) {
  const auto& items = p.projection.items;
  if (p.projection.distinct || items.empty()) return std::nullopt;
  std::vector<std::string> columns;
  columns.reserve(items.size());
  for (const auto& item : items) {
    if (item.expression.kind() == ExpressionKind::Star) return std::nullopt;
    std::string name = item.column_name();
    if (std::find(columns.begin(), columns.end(), name) != columns.end()) return std::nullopt;
    columns.push_back(std::move(name));
  }
  LiteralSortRows out;
  out.count = rows.count;
  if (p.extends_scope) out.names = rows.names;
  std::vector<std::size_t> slots;
  slots.reserve(columns.size());
  for (const auto& c : columns) slots.push_back(bind_slot(out.names, c));
  const std::size_t width = out.names.size();
  if (rows.count * width > kMaxValues) return std::nullopt;
  out.values.resize(rows.count * width);
  for (std::uint64_t r = 0; r < rows.count; ++r) {
    ResultValue* target = out.values.data() + r * width;
    if (p.extends_scope) std::copy(rows.row(r), rows.row(r) + rows.names.size(), target);
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto v = evaluate(items[i].expression, &rows, r, parameters, 0);
      if (!v) return std::nullopt;
      target[slots[i]] = std::move(*v);
    }
  }
  return std::pair{std::move(out), std::move(columns)};
}

// Whether the expression is of a form `evaluate` takes, so that a read it
// cannot take costs no evaluation of its rows.
bool evaluable(const Expression& root) {
  std::vector<std::pair<const Expression*, std::size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    const auto [e, depth] = stack.back();
    stack.pop_back();
    if (depth > 128) return false;
    switch (e->kind()) {
      case ExpressionKind::Literal:
      case ExpressionKind::Parameter:
      case ExpressionKind::Variable: break;
      case ExpressionKind::Unary: {
        const auto& u = *e->get<expr::Unary>();
        if (u.operation == UnaryOperator::Not) return false;
        stack.emplace_back(u.operand.get(), depth + 1);
        break;
      }
      case ExpressionKind::List:
        for (const auto& item : e->get<expr::List>()->items) stack.emplace_back(&item, depth + 1);
        break;
      case ExpressionKind::Map:
        for (const auto& entry : e->get<expr::Map>()->entries) stack.emplace_back(&entry.value, depth + 1);
        break;
      default: return false;
    }
  }
  return true;
}

// One ORDER BY or top-k, and only operators and expressions the compiler
// takes: checked before any row is evaluated.
bool sort_shape(const PhysicalPlan& plan) {
  std::size_t sorts = 0;
  for (const auto& o : plan.operators) {
    switch (o.kind()) {
      case PhysicalOperatorKind::CardinalityCheckpoint:
      case PhysicalOperatorKind::Skip:
      case PhysicalOperatorKind::Limit: break;
      case PhysicalOperatorKind::Unwind:
        if (!evaluable(o.get<op::Unwind>()->expression)) return false;
        break;
      case PhysicalOperatorKind::Project:
        for (const auto& item : o.get<op::Project>()->projection.items)
          if (!evaluable(item.expression)) return false;
        break;
      case PhysicalOperatorKind::OrderBy:
      case PhysicalOperatorKind::TopK: {
        const auto* order = o.get<op::OrderBy>();
        for (const auto& item : order ? order->items : o.get<op::TopK>()->items)
          if (!evaluable(item.expression)) return false;
        ++sorts;
        break;
      }
      default: return false;
    }
  }
  return sorts == 1;
}

}  // namespace

std::optional<std::size_t> LiteralSortRows::slot(std::string_view name) const {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

std::optional<ResultValue> literal_sort_value(const Expression& e, const LiteralSortRows* rows, std::uint64_t row,
                                              const Parameters& parameters) {
  return evaluate(e, rows, row, parameters, 0);
}

types::Result<std::optional<ResidentOrderColumn>> literal_sort_order_column(const LiteralSortRows& rows,
                                                                            const Expression& e,
                                                                            const Parameters& parameters) {
  using Out = std::optional<ResidentOrderColumn>;
  ResidentOrderColumn column;
  column.offsets.reserve(rows.count + 1);
  column.present.reserve(rows.count);
  column.offsets.push_back(0);
  order_key::KeyBuffer bytes;
  for (std::uint64_t r = 0; r < rows.count; ++r) {
    auto v = evaluate(e, &rows, r, parameters, 0);
    if (!v) return Out();
    QV_CHECK(order_key::append_value(bytes, *v));
    if (bytes.size() > kU32Max) return types::fail(budget("native literal sort key exceeds u32 addressing"));
    column.offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
    column.present.push_back(null_scalar(*v) ? 0 : 1);
  }
  column.bytes.resize(bytes.size());
  if (!bytes.empty()) std::memcpy(column.bytes.data(), bytes.data(), bytes.size());
  return Out(std::move(column));
}

types::Result<std::optional<std::vector<ResidentSortKey>>> literal_sort_keys(std::span<const SortItem> items,
                                                                             const LiteralSortRows& rows,
                                                                             const Parameters& parameters) {
  using Out = std::optional<std::vector<ResidentSortKey>>;
  if (items.empty()) return Out();
  std::vector<ResidentSortKey> keys;
  keys.reserve(items.size());
  for (const auto& item : items) {
    auto column = QV_TRY(literal_sort_order_column(rows, item.expression, parameters));
    if (!column) return Out();
    // Nulls are the greatest values: last ascending, first descending.
    keys.push_back(ResidentSortKey{std::move(*column), !item.ascending, !item.ascending});
  }
  return Out(std::move(keys));
}

types::Result<Compiled> compile_literal_sort(const PhysicalPlan& plan, const Parameters& parameters,
                                             std::uint64_t row_budget) {
  if (!plan.read_only || plan.at_time || !plan.union_branches.empty() || !sort_shape(plan)) return Compiled();
  CompiledResidentLiteralSortPlan out;
  bool projected = false;
  bool sorted = false;
  const auto window_limit = [&](std::uint64_t n) { out.limit = out.limit ? std::min(*out.limit, n) : n; };
  for (const auto& o : plan.operators) {
    switch (o.kind()) {
      case PhysicalOperatorKind::CardinalityCheckpoint: continue;
      case PhysicalOperatorKind::Unwind: {
        if (sorted) return Compiled();
        auto rows = QV_TRY(unwind(out.rows, *o.get<op::Unwind>(), parameters, row_budget));
        if (!rows) return Compiled();
        out.rows = std::move(*rows);
        continue;
      }
      case PhysicalOperatorKind::Project: {
        auto projected_rows = project(out.rows, *o.get<op::Project>(), parameters);
        if (!projected_rows) return Compiled();
        out.rows = std::move(projected_rows->first);
        out.columns = std::move(projected_rows->second);
        projected = true;
        continue;
      }
      case PhysicalOperatorKind::OrderBy:
      case PhysicalOperatorKind::TopK: {
        if (sorted) return Compiled();
        const auto* order = o.get<op::OrderBy>();
        const auto* top = o.get<op::TopK>();
        auto keys = QV_TRY(literal_sort_keys(order ? order->items : top->items, out.rows, parameters));
        if (!keys) return Compiled();
        out.keys = std::move(*keys);
        sorted = true;
        if (top) window_limit(top->limit);
        continue;
      }
      case PhysicalOperatorKind::Skip: {
        const auto n = sorted ? non_negative_count(o.get<op::Skip>()->count, parameters) : std::nullopt;
        if (!n) return Compiled();
        if (out.skip > UINT64_MAX - *n) return types::fail(budget("native literal sort offset overflow"));
        out.skip += *n;
        // A SKIP after a LIMIT takes its rows out of the limited ones.
        if (out.limit) out.limit = *out.limit > *n ? *out.limit - *n : 0;
        continue;
      }
      case PhysicalOperatorKind::Limit: {
        const auto n = sorted ? non_negative_count(o.get<op::Limit>()->count, parameters) : std::nullopt;
        if (!n) return Compiled();
        window_limit(*n);
        continue;
      }
      // FINISH ends the read with no rows: the host's.
      default: return Compiled();
    }
  }
  if (!projected || out.columns.empty() || out.keys.empty()) return Compiled();
  std::uint64_t bound = out.rows.count;
  if (out.limit) {
    if (out.skip > UINT64_MAX - *out.limit) return types::fail(budget("native literal sort top-k bound overflow"));
    bound = std::min(bound, out.skip + *out.limit);
  }
  if (bound < out.rows.count) out.top_k = bound;
  return Compiled(std::move(out));
}

types::Result<void> check_literal_sort_positions(const CompiledResidentLiteralSortPlan& plan,
                                                 std::span<const std::uint32_t> positions) {
  const std::uint64_t n = plan.rows.count;
  const std::uint64_t expected = plan.top_k.value_or(n);
  const auto corrupt = [](std::string_view what) {
    return types::fail(ErrorCode::CorruptStorage, "resident literal sort returned {}", what);
  };
  if (positions.size() != expected) return corrupt("the wrong number of positions");
  std::vector<bool> taken(n, false);
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const std::uint32_t p = positions[i];
    if (p >= n || taken[p]) return corrupt("a duplicate or out-of-range position");
    taken[p] = true;
    if (i > 0 && !execution::order_columns_before(plan.keys, positions[i - 1], p))
      return corrupt("positions out of order");
  }
  if (positions.empty() || expected == n) return {};
  const std::uint32_t last = positions.back();
  for (std::uint64_t p = 0; p < n; ++p) {
    if (!taken[p] && execution::order_columns_before(plan.keys, p, last))
      return corrupt("a window that leaves out an earlier row");
  }
  return {};
}

types::Result<std::optional<ResidentReadOutput>> run_literal_sort_plan(const PhysicalPlan& plan,
                                                                       const ResidentInputs& in,
                                                                       const execution::ResultSink* sink) {
  using Attempt = types::Result<std::optional<ResidentReadOutput>>;
  auto decline = [] { return Attempt(std::optional<ResidentReadOutput>()); };
  if (in.row_budget == 0) return decline();
  auto compiled = compile_literal_sort(plan, *in.parameters, in.row_budget);
  // Past a bound of the family the host answers, with its own limits.
  if (!compiled && leaves_to_host(compiled.error())) return decline();
  if (!compiled) return std::unexpected(std::move(compiled).error());
  if (!*compiled) return decline();
  CompiledResidentLiteralSortPlan& program = **compiled;
  if (program.rows.count >= (std::uint64_t{1} << 32)) return decline();
  QV_CHECK(types::check_execution(*in.execution));
  execution::ResidentSortRequest request;
  request.limit = program.top_k;
  request.project = in.project;
  request.row_count = program.rows.count;
  request.keys = std::move(program.keys);
  auto sorted = in.backend->sort_rows(request, in.execution->cancellation);
  if (!sorted && leaves_to_host(sorted.error())) return decline();
  const std::vector<std::uint32_t> positions = QV_TRY(std::move(sorted));
  program.keys = std::move(request.keys);
  QV_CHECK(check_literal_sort_positions(program, positions));
  QV_CHECK(types::check_execution(*in.execution));

  std::vector<std::size_t> slots;
  slots.reserve(program.columns.size());
  for (const auto& c : program.columns) slots.push_back(*program.rows.slot(c));
  const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(program.skip, positions.size()));
  const execution::Row base;
  execution::RowMaker maker(base, program.columns.size());
  execution::ValueMaker made;
  std::vector<execution::Row> rows;
  rows.reserve(positions.size() - first);
  for (std::size_t i = first; i < positions.size(); ++i) {
    const ResultValue* values = program.rows.row(positions[i]);
    execution::Row row = maker.make();
    for (std::size_t k = 0; k < slots.size(); ++k) {
      const ResultValue& v = values[slots[k]];
      row.insert(program.columns[k], null_scalar(v) ? execution::BindingValue() : made.make(v));
    }
    rows.push_back(std::move(row));
  }
  auto out = QV_TRY(publish_resident_rows(plan, in, sink, GraphReadView(*in.graph), rows, program.columns,
                                          ResidentFamily::LiteralSort));
  return std::optional<ResidentReadOutput>(std::move(out));
}

}  // namespace qv::cypher::resident
