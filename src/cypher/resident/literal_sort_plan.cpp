// The literal sort compiler and its run: rows evaluated at compile time,
// ordered on the backend by total-order key columns.

#include "cypher/resident/decline.h"
#include "cypher/resident/literal_sort_plan.h"

#include <algorithm>
#include <bit>
#include <set>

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

// Appends one row's total-order key, its end offset and its presence (a
// null scalar is absent but keeps its key bytes).
types::Result<void> append_key(ResidentOrderColumn& column, const ResultValue& value, order_key::KeyBuffer& scratch) {
  scratch.clear();
  QV_CHECK(order_key::append_value(scratch, value));
  if (column.bytes.size() + scratch.size() > kU32Max)
    return types::fail(budget("native literal sort key exceeds u32 addressing"));
  column.bytes.insert(column.bytes.end(), scratch.begin(), scratch.end());
  column.offsets.push_back(static_cast<std::uint32_t>(column.bytes.size()));
  column.present.push_back(null_scalar(value) ? 0 : 1);
  return {};
}

using Compiled = std::optional<CompiledResidentLiteralSortPlan>;

// A value the expression names without copying it (a parameter or a bound
// name of the row), or none when it must be evaluated.
const ResultValue* named_value(const Expression& e, const LiteralSortRows& rows, std::uint64_t row,
                               const Parameters& parameters) {
  if (const auto* p = e.get<expr::Parameter>()) {
    auto it = parameters.find(p->name);
    return it == parameters.end() ? nullptr : &it->second;
  }
  if (const auto* v = e.get<expr::Variable>()) {
    const auto slot = rows.slot(v->name);
    return slot ? &rows.row(row)[*slot] : nullptr;
  }
  return nullptr;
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

// Exactly one ORDER BY (or its top-k form): every plan of the family has
// one, and counting them passes most other plans over without a walk of
// their expressions.
bool one_sort(const PhysicalPlan& plan) {
  std::size_t sorts = 0;
  for (const auto& o : plan.operators) {
    sorts += o.kind() == PhysicalOperatorKind::OrderBy || o.kind() == PhysicalOperatorKind::TopK;
  }
  return sorts == 1;
}

// One ORDER BY or top-k, and only operators and expressions the compiler
// takes: checked before any row is evaluated.
bool sort_shape(const PhysicalPlan& plan) {
  if (!one_sort(plan)) return false;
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
  order_key::KeyBuffer scratch;
  for (std::uint64_t r = 0; r < rows.count; ++r) {
    auto v = evaluate(e, &rows, r, parameters, 0);
    if (!v) return Out();
    QV_CHECK(append_key(column, *v, scratch));
  }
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

namespace {

// The rows that reach the sort, kept by column with their key columns. Under
// a bounded window the backend selects the best rows each time the kept
// rows reach their cap, and a later row that does not order before the
// worst of those can never be kept: a LIMIT holds a bounded number of rows
// whatever the input's size.
class KeptRows {
 public:
  KeptRows(std::vector<std::string> names, std::span<const SortItem> items, std::optional<std::uint64_t> bound,
           const LiteralSortSelect* select)
      : items_(items), bound_(bound), select_(select) {
    rows_.names = std::move(names);
    rows_.count = 0;
    keys_.reserve(items.size());
    for (const auto& item : items) {
      ResidentOrderColumn column;
      column.offsets.push_back(0);
      // Nulls are the greatest values: last ascending, first descending.
      keys_.push_back(ResidentSortKey{std::move(column), !item.ascending, !item.ascending});
    }
    if (bound && select && *bound > 0 && *bound <= UINT64_MAX / 2) cap_ = std::max<std::uint64_t>(2 * *bound, kCapRows);
  }

  // Adds the one row of `row`; none when a key has no value.
  types::Result<bool> add(const LiteralSortRows& row, const Parameters& parameters) {
    for (std::size_t k = 0; k < items_.size(); ++k) {
      const Expression& e = items_[k].expression;
      const ResultValue* value = named_value(e, row, 0, parameters);
      std::optional<ResultValue> evaluated;
      if (!value) {
        evaluated = evaluate(e, &row, 0, parameters, 0);
        if (!evaluated) {
          drop_partial(k);
          return false;
        }
        value = &*evaluated;
      }
      QV_CHECK(append_key(std::get<ResidentOrderColumn>(keys_[k].source), *value, scratch_));
    }
    const std::uint64_t at = rows_.count;
    // A window of no rows keeps none; a row that does not order before the
    // worst of the selected ones cannot reach the window.
    if ((bound_ && *bound_ == 0) || (threshold_ && !execution::order_columns_before(keys_, at, *threshold_))) {
      drop_partial(keys_.size());
      return true;
    }
    rows_.values.insert(rows_.values.end(), row.values.begin(), row.values.end());
    ++rows_.count;
    if (cap_ && rows_.count >= *cap_) QV_CHECK(select());
    return true;
  }

  LiteralSortRows take_rows() { return std::move(rows_); }
  std::vector<ResidentSortKey> take_keys() { return std::move(keys_); }

 private:
  // Past this many kept rows a bounded window asks for its best rows.
  static constexpr std::uint64_t kCapRows = 4096;

  // Takes the last key entries of the row being added out of the first
  // `keys` columns.
  void drop_partial(std::size_t keys) {
    for (std::size_t k = 0; k < keys; ++k) {
      auto& column = std::get<ResidentOrderColumn>(keys_[k].source);
      column.offsets.pop_back();
      column.bytes.resize(column.offsets.back());
      column.present.pop_back();
    }
  }

  // The bound's best rows, asked of the backend and checked, kept in their
  // input order; the worst of them becomes the threshold.
  types::Result<void> select() {
    execution::ResidentSortRequest request;
    request.limit = bound_;
    request.row_count = rows_.count;
    request.keys = std::move(keys_);
    auto positions = (*select_)(request);
    keys_ = std::move(request.keys);
    QV_CHECK(positions);
    QV_CHECK(check_sort_positions(keys_, rows_.count, *bound_, *positions));
    const std::uint32_t worst = positions->back();
    std::vector<std::uint32_t> kept = std::move(*positions);
    std::sort(kept.begin(), kept.end());
    const std::size_t width = rows_.names.size();
    std::vector<ResultValue> values;
    values.reserve(kept.size() * width);
    for (std::uint32_t p : kept) {
      ResultValue* from = rows_.values.data() + p * width;
      values.insert(values.end(), std::make_move_iterator(from), std::make_move_iterator(from + width));
    }
    rows_.values = std::move(values);
    rows_.count = kept.size();
    for (auto& key : keys_) {
      auto& column = std::get<ResidentOrderColumn>(key.source);
      ResidentOrderColumn next;
      next.offsets.reserve(kept.size() + 1);
      next.present.reserve(kept.size());
      next.offsets.push_back(0);
      for (std::uint32_t p : kept) {
        next.bytes.insert(next.bytes.end(), column.bytes.begin() + column.offsets[p],
                          column.bytes.begin() + column.offsets[p + 1]);
        next.offsets.push_back(static_cast<std::uint32_t>(next.bytes.size()));
        next.present.push_back(column.present[p]);
      }
      column = std::move(next);
    }
    threshold_ = static_cast<std::uint64_t>(std::lower_bound(kept.begin(), kept.end(), worst) - kept.begin());
    return {};
  }

  std::span<const SortItem> items_;
  std::optional<std::uint64_t> bound_;
  const LiteralSortSelect* select_;
  std::optional<std::uint64_t> cap_;
  std::optional<std::uint64_t> threshold_;
  LiteralSortRows rows_;
  std::vector<ResidentSortKey> keys_;
  order_key::KeyBuffer scratch_;
};

// One operator before the sort, with the row layout it makes.
struct SourceStage {
  const op::Unwind* unwind = nullptr;
  const op::Project* project = nullptr;
  LiteralSortRows out;             // its one row, in the layout below
  std::size_t slot = 0;            // unwind: the slot of the variable
  std::vector<std::size_t> slots;  // projection: each item's slot
  std::uint64_t produced = 0;
  // Unwind: the list being walked; projection: whether its row was made.
  std::optional<ResultValue> owned;
  const ResultValue::List* list = nullptr;
  std::size_t next = 0;
  bool done = false;
};

// The layouts of the operators before the sort; none for a projection this
// family does not take.
std::optional<std::vector<SourceStage>> source_stages(std::span<const PhysicalOperator* const> ops) {
  std::vector<SourceStage> stages(ops.size());
  std::vector<std::string> names;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    SourceStage& s = stages[i];
    if ((s.unwind = ops[i]->get<op::Unwind>())) {
      s.slot = bind_slot(names, s.unwind->variable);
    } else {
      s.project = ops[i]->get<op::Project>();
      const auto& items = s.project->projection.items;
      if (s.project->projection.distinct || items.empty()) return std::nullopt;
      std::vector<std::string> columns;
      for (const auto& item : items) {
        if (item.expression.kind() == ExpressionKind::Star) return std::nullopt;
        std::string name = item.column_name();
        if (std::find(columns.begin(), columns.end(), name) != columns.end()) return std::nullopt;
        columns.push_back(std::move(name));
      }
      if (!s.project->extends_scope) names.clear();
      for (const auto& c : columns) s.slots.push_back(bind_slot(names, c));
    }
    s.out.names = names;
    s.out.values.resize(names.size());
  }
  return stages;
}

// Walks the rows the operators before the sort make, depth first (the same
// rows in the same order as applying each operator to all rows in turn),
// and hands each to `kept`.
types::Result<bool> stream_rows(std::vector<SourceStage>& stages, KeptRows& kept, const Parameters& parameters,
                                std::uint64_t row_budget) {
  LiteralSortRows empty;
  empty.values.clear();
  if (stages.empty()) return kept.add(empty, parameters);
  const auto input = [&](std::size_t i) -> const LiteralSortRows& { return i == 0 ? empty : stages[i - 1].out; };
  // Prepares stage i for the row its input now holds.
  const auto enter = [&](std::size_t i) -> bool {
    SourceStage& s = stages[i];
    s.next = 0;
    s.done = false;
    if (!s.unwind) return true;
    s.owned.reset();
    s.list = nullptr;
    const ResultValue* v = named_value(s.unwind->expression, input(i), 0, parameters);
    if (!v) {
      s.owned = evaluate(s.unwind->expression, &input(i), 0, parameters, 0);
      if (!s.owned) return false;
      v = &*s.owned;
    }
    if (null_scalar(*v)) return true;  // no rows
    s.list = v->as_list();
    return s.list != nullptr;
  };
  // Makes stage i's next row; false when it has no more for this input.
  const auto advance = [&](std::size_t i) -> types::Result<std::optional<bool>> {
    using Out = std::optional<bool>;
    SourceStage& s = stages[i];
    const LiteralSortRows& in = input(i);
    const std::size_t width = s.out.names.size();
    if (s.unwind) {
      if (!s.list || s.next >= s.list->size()) return Out(false);
      if (s.produced >= row_budget)
        return types::fail(budget("native literal sort row expansion exceeds the query row budget"));
      if ((s.produced + 1) * width > kMaxValues) return Out();
      std::copy(in.values.begin(), in.values.end(), s.out.values.begin());
      s.out.values[s.slot] = (*s.list)[s.next++];
    } else {
      if (s.done) return Out(false);
      s.done = true;
      if ((s.produced + 1) * width > kMaxValues) return Out();
      if (s.project->extends_scope) std::copy(in.values.begin(), in.values.end(), s.out.values.begin());
      const auto& items = s.project->projection.items;
      for (std::size_t k = 0; k < items.size(); ++k) {
        auto v = evaluate(items[k].expression, &in, 0, parameters, 0);
        if (!v) return Out();
        s.out.values[s.slots[k]] = std::move(*v);
      }
    }
    ++s.produced;
    return Out(true);
  };
  if (!enter(0)) return false;
  std::size_t i = 0;
  for (;;) {
    const auto made = QV_TRY(advance(i));
    if (!made) return false;
    if (!*made) {
      if (i == 0) return true;
      --i;
      continue;
    }
    if (i + 1 == stages.size()) {
      if (!QV_TRY(kept.add(stages[i].out, parameters))) return false;
      continue;
    }
    ++i;
    if (!enter(i)) return false;
  }
}

}  // namespace

types::Result<Compiled> compile_literal_sort(const PhysicalPlan& plan, const Parameters& parameters,
                                             std::uint64_t row_budget, const LiteralSortSelect* select) {
  if (!plan.read_only || plan.at_time || !plan.union_branches.empty() || !sort_shape(plan)) return Compiled();
  CompiledResidentLiteralSortPlan out;
  // The operators before the sort, the sort, and those after it. The window
  // does not depend on the rows, so it is known before any row is made.
  std::vector<const PhysicalOperator*> source, after;
  const PhysicalOperator* sort = nullptr;
  for (const auto& o : plan.operators) {
    if (o.kind() == PhysicalOperatorKind::CardinalityCheckpoint) continue;
    if (o.kind() == PhysicalOperatorKind::OrderBy || o.kind() == PhysicalOperatorKind::TopK) {
      sort = &o;
    } else {
      (sort ? after : source).push_back(&o);
    }
  }
  const auto window_limit = [&](std::uint64_t n) { out.limit = out.limit ? std::min(*out.limit, n) : n; };
  bool projected = false;
  for (const PhysicalOperator* o : source) {
    if (o->kind() != PhysicalOperatorKind::Unwind && o->kind() != PhysicalOperatorKind::Project) return Compiled();
    projected = projected || o->kind() == PhysicalOperatorKind::Project;
  }
  const auto* top = sort->get<op::TopK>();
  if (top) window_limit(top->limit);
  for (const PhysicalOperator* o : after) {
    switch (o->kind()) {
      case PhysicalOperatorKind::Project: projected = true; continue;
      case PhysicalOperatorKind::Skip: {
        const auto n = non_negative_count(o->get<op::Skip>()->count, parameters);
        if (!n) return Compiled();
        if (out.skip > UINT64_MAX - *n) return types::fail(budget("native literal sort offset overflow"));
        out.skip += *n;
        // A SKIP after a LIMIT takes its rows out of the limited ones.
        if (out.limit) out.limit = *out.limit > *n ? *out.limit - *n : 0;
        continue;
      }
      case PhysicalOperatorKind::Limit: {
        const auto n = non_negative_count(o->get<op::Limit>()->count, parameters);
        if (!n) return Compiled();
        window_limit(*n);
        continue;
      }
      // An UNWIND after the sort, and FINISH (no rows on the host).
      default: return Compiled();
    }
  }
  if (!projected) return Compiled();
  std::optional<std::uint64_t> bound;
  if (out.limit) {
    if (out.skip > UINT64_MAX - *out.limit) return types::fail(budget("native literal sort top-k bound overflow"));
    bound = out.skip + *out.limit;
  }
  auto stages = source_stages(source);
  if (!stages) return Compiled();
  const auto* order = sort->get<op::OrderBy>();
  const std::span<const SortItem> items = order ? order->items : top->items;
  if (items.empty()) return Compiled();
  KeptRows kept(stages->empty() ? std::vector<std::string>{} : stages->back().out.names, items, bound, select);
  if (!QV_TRY(stream_rows(*stages, kept, parameters, row_budget))) return Compiled();
  out.rows = kept.take_rows();
  out.keys = kept.take_keys();
  for (const PhysicalOperator* o : after) {
    const auto* p = o->get<op::Project>();
    if (!p) continue;
    auto projected_rows = project(out.rows, *p, parameters);
    if (!projected_rows) return Compiled();
    out.rows = std::move(projected_rows->first);
    out.columns = std::move(projected_rows->second);
  }
  if (out.columns.empty()) {
    // The last projection is before the sort.
    for (auto it = source.rbegin(); it != source.rend(); ++it) {
      if (const auto* p = (*it)->get<op::Project>()) {
        for (const auto& item : p->projection.items) out.columns.push_back(item.column_name());
        break;
      }
    }
  }
  if (out.columns.empty()) return Compiled();
  if (bound && *bound < out.rows.count) out.top_k = *bound;
  return Compiled(std::move(out));
}

types::Result<void> check_sort_positions(std::span<const ResidentSortKey> keys, std::uint64_t n, std::uint64_t expected,
                                         std::span<const std::uint32_t> positions) {
  const auto corrupt = [](std::string_view what) {
    return types::fail(ErrorCode::CorruptStorage, "native literal sort returned {}", what);
  };
  if (positions.size() != expected) return corrupt("the wrong row count");
  std::vector<bool> taken(n, false);
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const std::uint32_t p = positions[i];
    if (p >= n) return corrupt("an out-of-range row position");
    if (taken[p]) return corrupt("a duplicate row position");
    taken[p] = true;
    if (i > 0 && !execution::order_columns_before(keys, positions[i - 1], p)) return corrupt("rows out of key order");
  }
  if (positions.empty() || expected == n) return {};
  const std::uint32_t last = positions.back();
  for (std::uint64_t p = 0; p < n; ++p) {
    if (!taken[p] && execution::order_columns_before(keys, p, last))
      return corrupt("a window that leaves out an earlier row");
  }
  return {};
}

types::Result<void> check_literal_sort_positions(const CompiledResidentLiteralSortPlan& plan,
                                                 std::span<const std::uint32_t> positions) {
  return check_sort_positions(plan.keys, plan.rows.count, plan.top_k.value_or(plan.rows.count), positions);
}

namespace {

// A compiled plan kept with the plan for its next runs: the operators and
// parameter values its rows were evaluated from and the row budget that
// bounded them. Only small programs whose rows needed no selection on the
// backend while they were made are kept, so every run still orders them on
// the backend.
struct LiteralSortMemo {
  std::vector<PhysicalOperator> operators;  // checkpoints left out
  std::vector<std::pair<std::string, std::optional<ResultValue>>> parameters;
  std::uint64_t row_budget = 0;
  CompiledResidentLiteralSortPlan compiled;
};

// Past these the program is compiled afresh each run rather than compared
// and kept as long as the plan.
constexpr std::size_t kMemoValues = 4096;
constexpr std::size_t kMemoParameterValues = 1024;

bool same_operator(const PhysicalOperator& a, const PhysicalOperator& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case PhysicalOperatorKind::Unwind: {
      const auto &x = *a.get<op::Unwind>(), &y = *b.get<op::Unwind>();
      return x.variable == y.variable && x.expression == y.expression;
    }
    case PhysicalOperatorKind::Project: {
      const auto &x = *a.get<op::Project>(), &y = *b.get<op::Project>();
      return x.extends_scope == y.extends_scope && x.projection == y.projection;
    }
    case PhysicalOperatorKind::OrderBy: return a.get<op::OrderBy>()->items == b.get<op::OrderBy>()->items;
    case PhysicalOperatorKind::TopK: {
      const auto &x = *a.get<op::TopK>(), &y = *b.get<op::TopK>();
      return x.limit == y.limit && x.items == y.items;
    }
    case PhysicalOperatorKind::Skip: return a.get<op::Skip>()->count == b.get<op::Skip>()->count;
    case PhysicalOperatorKind::Limit: return a.get<op::Limit>()->count == b.get<op::Limit>()->count;
    default: return false;
  }
}

bool memo_fits(const LiteralSortMemo& memo, const PhysicalPlan& plan, const ResidentInputs& in) {
  if (!plan.read_only || plan.at_time || !plan.union_branches.empty() || memo.row_budget != in.row_budget) return false;
  std::size_t k = 0;
  for (const auto& o : plan.operators) {
    if (o.kind() == PhysicalOperatorKind::CardinalityCheckpoint) continue;
    if (k == memo.operators.size() || !same_operator(memo.operators[k++], o)) return false;
  }
  if (k != memo.operators.size()) return false;
  for (const auto& [name, value] : memo.parameters) {
    auto it = in.parameters->find(name);
    if ((it == in.parameters->end()) != !value) return false;
    if (value && !identical_values(*value, it->second)) return false;
  }
  return true;
}

// The parameters the operators' expressions name.
std::set<std::string> named_parameters(std::span<const PhysicalOperator> operators) {
  std::set<std::string> names;
  std::vector<const Expression*> stack;
  for (const auto& o : operators) push_row_expressions(o, stack);
  while (!stack.empty()) {
    const Expression* e = stack.back();
    stack.pop_back();
    if (const auto* p = e->get<expr::Parameter>()) names.insert(p->name);
    append_children(*e, stack);
  }
  return names;
}

// The memo of a program just compiled, or none when it is not to be kept.
std::optional<LiteralSortMemo> memo_for(const PhysicalPlan& plan, const ResidentInputs& in,
                                        const CompiledResidentLiteralSortPlan& compiled) {
  if (compiled.rows.values.size() > kMemoValues) return std::nullopt;
  LiteralSortMemo memo;
  memo.row_budget = in.row_budget;
  for (const auto& o : plan.operators)
    if (o.kind() != PhysicalOperatorKind::CardinalityCheckpoint) memo.operators.push_back(o);
  for (const auto& name : named_parameters(memo.operators)) {
    auto it = in.parameters->find(name);
    if (it == in.parameters->end()) {
      memo.parameters.emplace_back(name, std::nullopt);
      continue;
    }
    if (value_count_up_to(it->second, kMemoParameterValues) > kMemoParameterValues) return std::nullopt;
    memo.parameters.emplace_back(name, it->second);
  }
  memo.compiled = compiled;
  return memo;
}

}  // namespace

types::Result<std::optional<ResidentReadOutput>> run_literal_sort_plan(const PhysicalPlan& plan,
                                                                       const ResidentInputs& in,
                                                                       const execution::ResultSink* sink) {
  // A kept program fits only a plan with the sort it was made from.
  if (!one_sort(plan)) return decline();
  if (in.row_budget == 0) return decline(DeclineReason::Budget);
  auto memo = std::static_pointer_cast<const LiteralSortMemo>(load_route_memo(plan, ResidentFamily::LiteralSort));
  if (!memo || !memo_fits(*memo, plan, in)) {
    memo.reset();
    // Rows the backend selected while they were made are not kept.
    bool selected = false;
    const LiteralSortSelect select = [&](execution::ResidentSortRequest& request) {
      selected = true;
      request.project = in.project;
      return in.backend->sort_rows(request, in.execution->cancellation);
    };
    auto compiled = compile_literal_sort(plan, *in.parameters, in.row_budget, &select);
    // Past a bound of the family the host answers, with its own limits.
    if (!compiled && leaves_to_host(compiled.error())) return decline(DeclineReason::HostAnswerDiffers);
    if (!compiled) return std::unexpected(std::move(compiled).error());
    if (!*compiled) return decline();
    if ((*compiled)->rows.count >= (std::uint64_t{1} << 32)) return decline();
    auto kept = selected ? std::nullopt : memo_for(plan, in, **compiled);
    if (kept) {
      memo = std::make_shared<const LiteralSortMemo>(std::move(*kept));
      store_route_memo(plan, ResidentFamily::LiteralSort, memo);
    } else {
      auto made = std::make_shared<LiteralSortMemo>();
      made->compiled = std::move(**compiled);
      memo = std::move(made);
    }
  }
  const CompiledResidentLiteralSortPlan& program = memo->compiled;
  QV_CHECK(types::check_execution(*in.execution));
  execution::ResidentSortRequest request;
  request.limit = program.top_k;
  request.project = in.project;
  request.row_count = program.rows.count;
  request.keys = program.keys;
  auto sorted = in.backend->sort_rows(request, in.execution->cancellation);
  if (!sorted && leaves_to_host(sorted.error())) return decline(DeclineReason::HostAnswerDiffers);
  const std::vector<std::uint32_t> positions = QV_TRY(std::move(sorted));
  QV_CHECK(check_literal_sort_positions(program, positions));
  QV_CHECK(types::check_execution(*in.execution));

  // The window's rows, column by column.
  const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(program.skip, positions.size()));
  const std::size_t n = positions.size() - first;
  std::vector<ResultValue> values;
  values.reserve(n * program.columns.size());
  for (const auto& c : program.columns) {
    const std::size_t slot = *program.rows.slot(c);
    for (std::size_t i = first; i < positions.size(); ++i) {
      const ResultValue& v = program.rows.row(positions[i])[slot];
      values.push_back(null_scalar(v) ? ResultValue() : v);
    }
  }
  auto out = QV_TRY(
      publish_resident_columns(plan, in, sink, std::move(values), n, program.columns, ResidentFamily::LiteralSort));
  return std::optional<ResidentReadOutput>(std::move(out));
}

}  // namespace qv::cypher::resident
