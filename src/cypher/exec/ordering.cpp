// ORDER BY, ORDER BY with LIMIT, DISTINCT and row deduplication.
#include "cypher/exec/ordering.h"

#include <algorithm>
#include <unordered_set>

#include "cypher/exec/aggregates.h"
#include "cypher/exec/plan_driver.h"
#include "cypher/exec/row_support.h"
#include "cypher/plan/projection_rules.h"
#include "cypher/syntax/expression_rules.h"
#include "execution/result/order.h"

namespace qv::cypher::exec {
namespace {

using types::ErrorCode;


// The sort items' values of every row, row-major.
struct SortKeys {
  std::size_t width = 0;
  std::vector<ResultValue> values;
  const ResultValue* row(std::size_t r) const { return values.data() + r * width; }
};

// ORDER BY's comparison of two rows' key values: item by item, descending
// items reversed, null last ascending and first descending.
int compare_keys(const ResultValue* a, const ResultValue* b, std::span<const SortItem> items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto c = execution::total_compare(a[i], b[i]);
    if (c == 0) continue;
    const bool less = c < 0;
    return (less == items[i].ascending) ? -1 : 1;
  }
  return 0;
}

types::Result<void> append_keys(std::vector<ResultValue>& out, const Row& row, std::span<const SortItem> items,
                                const EvalEnv& env) {
  for (const auto& item : items) out.push_back(QV_TRY(evaluate_row_value(item.expression, row, env)));
  return {};
}

// A single plain-variable ORDER BY over rows already in order returns them
// as they are: one pass of comparisons, nothing copied.
types::Result<bool> already_sorted(const Rows& rows, const SortItem& item, const ExecutionContext& context) {
  const auto* variable = item.expression.get<expr::Variable>();
  if (!variable) return false;
  VariableLookup lookup(variable->name);
  const ResultValue* previous = nullptr;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    QV_CHECK(poll_row(i, context));
    const BindingValue* b = lookup.find(rows[i]);
    const ResultValue* v = b ? b->as_value() : nullptr;
    if (!v) return false;
    if (previous) {
      auto c = execution::total_compare(*previous, *v);
      if (item.ascending ? c > 0 : c < 0) return false;
    }
    previous = v;
  }
  return true;
}

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

void append_u64_be(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// rows[j] becomes the old rows[order[j]], following the permutation's
// cycles: rows are large, and a fresh vector of them costs more than moves.
void permute_in_place(Rows& rows, std::vector<std::size_t>& order) {
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    Row held = std::move(rows[start]);
    std::size_t j = start;
    for (;;) {
      const std::size_t source = order[j];
      order[j] = j;
      if (source == start) {
        rows[j] = std::move(held);
        break;
      }
      rows[j] = std::move(rows[source]);
      j = source;
    }
  }
}


// A projection that maps each input row to exactly one output row, in place.
const op::Project* row_wise_projection(const PhysicalOperator& o) {
  const auto* p = o.get<op::Project>();
  if (!p || p->extends_scope || p->projection.distinct) return nullptr;
  for (const auto& item : p->projection.items) {
    if (item.expression.kind() == ExpressionKind::Star || expression::contains_aggregate(item.expression)) {
      return nullptr;
    }
  }
  return p;
}

// Whether the expression's value depends only on the row, the parameters
// and the graph, and every variable it reads is a plain reference that a
// substitution reaches (no comprehension scopes, subqueries or reserved
// pattern calls). With `repeatable`, evaluating it twice must also give the
// same value: rand() is refused. Variables read are added to `variables`.
bool substitutable(const Expression& root, bool repeatable, std::vector<std::string>& variables) {
  std::vector<const Expression*> stack{&root};
  while (!stack.empty()) {
    const Expression* e = stack.back();
    stack.pop_back();
    switch (e->kind()) {
      case ExpressionKind::Variable:
        variables.push_back(e->get<expr::Variable>()->name);
        continue;
      case ExpressionKind::Function: {
        const auto& f = *e->get<expr::Function>();
        for (const auto& part : f.name) {
          if (is_hidden_name(part)) return false;
        }
        if (aggregate_kind(f.name)) return false;
        if (repeatable && lower_function_name(f.name) == "rand") return false;
        break;
      }
      case ExpressionKind::Literal:
      case ExpressionKind::Parameter:
      case ExpressionKind::Property:
      case ExpressionKind::List:
      case ExpressionKind::Map:
      case ExpressionKind::Case:
      case ExpressionKind::Unary:
      case ExpressionKind::Binary:
      case ExpressionKind::IsNull:
      case ExpressionKind::Index:
      case ExpressionKind::Slice:
        break;
      default:
        return false;
    }
    for (const Expression* c : expression::children(*e)) stack.push_back(c);
  }
  return true;
}

// The sort items rewritten over the projection's input; none when a key
// reads something other than the projection's columns or an item that
// cannot be evaluated twice.
std::optional<std::vector<SortItem>> keys_over_input(std::span<const SortItem> items, const Projection& projection) {
  AliasMap columns;
  // A repeated column name binds the later item, as the projection does.
  for (const auto& item : projection.items) columns.insert_or_assign(item.column_name(), item.expression);
  std::vector<SortItem> out;
  out.reserve(items.size());
  std::vector<std::string> read;
  std::vector<std::string> unused;
  for (const SortItem& s : items) {
    read.clear();
    if (!substitutable(s.expression, false, read)) return std::nullopt;
    for (const auto& name : read) {
      auto it = columns.find(name);
      if (it == columns.end()) return std::nullopt;
      unused.clear();
      if (!substitutable(it->second, true, unused)) return std::nullopt;
    }
    out.push_back(SortItem{substitute_projection_aliases(s.expression, columns, {}), s.ascending});
  }
  return out;
}

// A SKIP or LIMIT count that reads no row: its value is the same whichever
// row the operator would have evaluated it against.
bool row_free_count(const Expression& count) {
  std::vector<std::string> read;
  return substitutable(count, true, read) && read.empty();
}

}  // namespace

types::Result<std::optional<TopKBeforeProjection>> plan_top_k_before_projection(
    std::span<const PhysicalOperator> ops, std::uint64_t index, ExecutionState& state,
    const ExecutionContext& context) {
  using Plan = std::optional<TopKBeforeProjection>;
  if (index + 1 >= ops.size()) return Plan();
  TopKBeforeProjection plan;
  plan.projection = row_wise_projection(ops[index]);
  if (!plan.projection) return Plan();
  std::span<const SortItem> sort;
  if (const auto* top = ops[index + 1].get<op::TopK>()) {
    sort = top->items;
    plan.limit = top->limit;
    plan.consumed = 2;
  } else if (const auto* order = ops[index + 1].get<op::OrderBy>()) {
    sort = order->items;
    std::size_t at = index + 2;
    if (at < ops.size() && (plan.narrowing = row_wise_projection(ops[at]))) ++at;
    const op::Skip* skipping = at < ops.size() ? ops[at].get<op::Skip>() : nullptr;
    if (skipping) ++at;
    const op::Limit* limiting = at < ops.size() ? ops[at].get<op::Limit>() : nullptr;
    if (!limiting || !row_free_count(limiting->count) || (skipping && !row_free_count(skipping->count))) {
      return Plan();
    }
    if (skipping) plan.skip = QV_TRY(evaluate_non_negative_usize(skipping->count, nullptr, state, context));
    plan.limit = QV_TRY(evaluate_non_negative_usize(limiting->count, nullptr, state, context));
    if (__builtin_add_overflow(plan.limit, plan.skip, &plan.limit)) return Plan();
    plan.consumed = at + 1 - index;
  } else {
    return Plan();
  }
  auto keys = keys_over_input(sort, plan.projection->projection);
  if (!keys) return Plan();
  plan.keys = std::move(*keys);
  return Plan(std::move(plan));
}

types::Result<Rows> TopKBeforeProjection::project(Rows kept, ExecutionState& state,
                                                  const ExecutionContext& context) const {
  kept = QV_TRY(project_rows(std::move(kept), *projection, state, context));
  if (narrowing) kept = QV_TRY(project_rows(std::move(kept), *narrowing, state, context));
  if (skip >= kept.size()) {
    kept.clear();
  } else {
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(skip));
  }
  return kept;
}

types::Result<std::optional<SequenceStep>> top_k_before_projection(std::span<const PhysicalOperator> ops,
                                                                   std::uint64_t index, Rows& rows,
                                                                   ExecutionState& state,
                                                                   const ExecutionContext& context) {
  using Step = std::optional<SequenceStep>;
  auto plan = QV_TRY(plan_top_k_before_projection(ops, index, state, context));
  if (!plan) return Step();
  Rows kept = QV_TRY(top_k_rows(std::move(rows), plan->keys, plan->limit, state, context));
  kept = QV_TRY(plan->project(std::move(kept), state, context));
  return Step(SequenceStep{std::move(kept), plan->consumed});
}

namespace {
}  // namespace

types::Result<Rows> reorder_rows(Rows rows, std::span<const std::uint32_t> positions) {
  std::vector<bool> taken(rows.size(), false);
  Rows out;
  out.reserve(positions.size());
  for (std::uint32_t p : positions) {
    if (p >= rows.size() || taken[p]) {
      return types::fail(ErrorCode::CorruptStorage, "resident sort returned a duplicate or out-of-range position");
    }
    taken[p] = true;
    out.push_back(std::move(rows[p]));
  }
  return out;
}

types::Result<Rows> sort_rows(Rows rows, std::span<const SortItem> items, ExecutionState& state,
                              const ExecutionContext& context) {
  QV_CHECK(types::check_execution(context));
  if (items.size() == 1 && QV_TRY(already_sorted(rows, items[0], context))) return rows;
  const EvalEnv env = EvalEnv::of(state, context);
  SortKeys keys{items.size(), {}};
  keys.values.reserve(rows.size() * items.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    QV_CHECK(poll_row(i, context));
    QV_CHECK(append_keys(keys.values, rows[i], items, env));
  }
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return compare_keys(keys.row(a), keys.row(b), items) < 0;
  });
  QV_CHECK(types::check_execution(context));
  permute_in_place(rows, order);
  return rows;
}

TopKSink::TopKSink(std::span<const SortItem> items, std::uint64_t limit, ExecutionState& state,
                   const ExecutionContext& context)
    : items_(items), limit_(limit), context_(context), env_(EvalEnv::of(state, context)) {
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(limit, 4096));
  slots_.reserve(room * items.size());
  heap_.reserve(room);
  kept_.reserve(room);
  candidate_.reserve(items.size());
  scalar_candidate_.resize(items.size());
  // Plain variables gain nothing from blocks: they are read in place.
  block_keys_ = std::all_of(items.begin(), items.end(),
                            [](const SortItem& item) { return pure_scalar_form(item.expression); }) &&
                std::any_of(items.begin(), items.end(),
                            [](const SortItem& item) { return !item.expression.get<expr::Variable>(); });
  block_values_.resize(items.size());
  block_row_.resize(items.size());
}

// A max-heap of the best rows seen so far, worst on top; a row that does not
// beat the top costs its keys and one comparison, so the pass is linear in
// the rows and holds the keys of `limit` rows only. Ties go by input position,
// which makes the result exactly the first rows of the stable order.
bool TopKSink::before(const ResultValue* ka, std::uint64_t pa, const ResultValue* kb, std::uint64_t pb) const {
  int c = compare_keys(ka, kb, items_);
  return c != 0 ? c < 0 : pa < pb;
}

types::Result<void> TopKSink::add(const Row& row) {
  const std::uint64_t position = seen_++;
  QV_CHECK(poll_row(position, context_));
  if (limit_ == 0) return {};
  const std::size_t m = items_.size();
  auto heap_less = [&](const Entry& a, const Entry& b) {
    return before(slots_.data() + a.slot * m, a.position, slots_.data() + b.slot * m, b.position);
  };
  if (heap_.size() < limit_) {
    const std::size_t slot = heap_.size();
    QV_CHECK(append_keys(slots_, row, items_, env_));
    kept_.push_back(row);
    heap_.push_back({position, slot});
    std::push_heap(heap_.begin(), heap_.end(), heap_less);
    return {};
  }
  bool have_candidate = false;
  // Scalar keys are compared with the worst kept row's before any result
  // value is made: most rows of a large input lose there.
  if (!scalar_candidate_.empty()) {
    bool scalar = true;
    for (std::size_t i = 0; i < m && scalar; ++i) {
      scalar = QV_TRY(evaluate_scalar(items_[i].expression, row, env_, scalar_candidate_[i])) &&
               execution::is_plain_scalar(scalar_candidate_[i]);
    }
    if (scalar) {
      for (std::size_t i = 0; i < m; ++i) block_row_[i] = &scalar_candidate_[i];
      if (!beats_worst(block_row_)) return {};
      candidate_.clear();
      for (types::ScalarValue& k : scalar_candidate_) candidate_.emplace_back(std::move(k));
      have_candidate = true;
    }
  }
  if (!have_candidate) {
    candidate_.clear();
    QV_CHECK(append_keys(candidate_, row, items_, env_));
  }
  replace_worst(row, position);
  return {};
}

bool TopKSink::beats_worst(std::span<const types::ScalarValue* const> keys) const {
  const std::size_t m = items_.size();
  const ResultValue* kept = slots_.data() + heap_.front().slot * m;
  int c = 0;
  for (std::size_t i = 0; i < m && c == 0; ++i) {
    const types::ScalarValue* k = kept[i].as_scalar();
    const std::weak_ordering o = k && execution::is_plain_scalar(*k)
                                     ? execution::compare_plain_scalars(*keys[i], *k)
                                     : execution::total_compare(ResultValue(*keys[i]), kept[i]);
    if (o != 0) c = ((o < 0) == items_[i].ascending) ? -1 : 1;
  }
  // Equal keys: the later row loses its tie.
  return c < 0;
}

void TopKSink::replace_worst(const Row& row, std::uint64_t position) {
  const std::size_t m = items_.size();
  const Entry& worst = heap_.front();
  if (!before(candidate_.data(), position, slots_.data() + worst.slot * m, worst.position)) return;
  auto heap_less = [&](const Entry& a, const Entry& b) {
    return before(slots_.data() + a.slot * m, a.position, slots_.data() + b.slot * m, b.position);
  };
  std::pop_heap(heap_.begin(), heap_.end(), heap_less);
  Entry& freed = heap_.back();
  std::move(candidate_.begin(), candidate_.end(), slots_.begin() + static_cast<std::ptrdiff_t>(freed.slot * m));
  kept_[freed.slot] = row;
  freed.position = position;
  std::push_heap(heap_.begin(), heap_.end(), heap_less);
}

types::Result<void> TopKSink::add_rows(std::span<const Row> rows) {
  const std::size_t m = items_.size();
  std::size_t j = 0;
  // Rows fill the heap one at a time; once it is full the keys of the rest
  // are computed a block at a time and most rows lose to the worst there.
  for (; j < rows.size() && (heap_.size() < limit_ || limit_ == 0 || !block_keys_); ++j) QV_CHECK(add(rows[j]));
  if (j == rows.size()) return {};
  const std::span<const Row> rest = rows.subspan(j);
  // An error stops the values short: rows from it on take `add`, which
  // meets the same error at the same row.
  for (std::size_t i = 0; i < m; ++i) {
    block_values_[i].clear();
    (void)evaluate_rows(items_[i].expression, rest, env_, block_values_[i]);
  }
  for (std::size_t r = 0; r < rest.size(); ++r) {
    bool scalar = true;
    for (std::size_t i = 0; i < m && scalar; ++i) {
      const types::ScalarValue* k = r < block_values_[i].size() ? block_values_[i][r].as_scalar() : nullptr;
      scalar = k && execution::is_plain_scalar(*k);
      block_row_[i] = k;
    }
    if (!scalar) {
      QV_CHECK(add(rest[r]));
      continue;
    }
    const std::uint64_t position = seen_++;
    QV_CHECK(poll_row(position, context_));
    if (!beats_worst(block_row_)) continue;
    candidate_.clear();
    for (std::size_t i = 0; i < m; ++i) candidate_.push_back(std::move(block_values_[i][r]));
    replace_worst(rest[r], position);
  }
  return {};
}

types::Result<Rows> TopKSink::finish() {
  const std::size_t m = items_.size();
  auto heap_less = [&](const Entry& a, const Entry& b) {
    return before(slots_.data() + a.slot * m, a.position, slots_.data() + b.slot * m, b.position);
  };
  std::sort_heap(heap_.begin(), heap_.end(), heap_less);
  QV_CHECK(types::check_execution(context_));
  Rows out;
  out.reserve(heap_.size());
  for (const Entry& e : heap_) out.push_back(std::move(kept_[e.slot]));
  heap_.clear();
  kept_.clear();
  return out;
}

types::Result<Rows> top_k_rows(Rows rows, std::span<const SortItem> items, std::uint64_t limit, ExecutionState& state,
                               const ExecutionContext& context) {
  QV_CHECK(types::check_execution(context));
  if (limit == 0 || rows.empty()) return Rows{};
  TopKSink sink(items, limit, state, context);
  constexpr std::size_t kRows = 1024;
  const std::span<const Row> all(rows);
  for (std::size_t at = 0; at < rows.size(); at += kRows) {
    const std::size_t n = std::min(kRows, rows.size() - at);
    QV_CHECK(sink.add_rows(all.subspan(at, n)));
    // A kept row shares its entries; the input's own references go now.
    for (std::size_t r = at; r < at + n; ++r) rows[r] = Row();
  }
  return sink.finish();
}

types::Result<void> deduplicate_rows(Rows& rows, const GraphReadView& view) {
  std::unordered_set<std::string, KeyHash, std::equal_to<>> seen;
  seen.reserve(rows.size());
  std::string key;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    key.clear();
    for (const auto& [name, binding] : rows[i]) {
      append_u64_be(key, name.size());
      key += name;
      if (auto r = append_binding_key(key, binding, view); !r) {
        rows.clear();
        return std::unexpected(r.error());
      }
    }
    if (seen.find(std::string_view(key)) != seen.end()) continue;
    seen.insert(key);
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
  return {};
}

types::Result<Rows> distinct_rows(Rows rows, ExecutionState& state, const ExecutionContext&) {
  QV_CHECK(deduplicate_rows(rows, state.view()));
  return rows;
}

}  // namespace qv::cypher::exec
