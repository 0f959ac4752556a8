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

types::Result<std::optional<SequenceStep>> top_k_before_projection(std::span<const PhysicalOperator> ops,
                                                                   std::uint64_t index, Rows& rows,
                                                                   ExecutionState& state,
                                                                   const ExecutionContext& context) {
  using Step = std::optional<SequenceStep>;
  if (index + 1 >= ops.size()) return Step();
  const op::Project* projection = row_wise_projection(ops[index]);
  if (!projection) return Step();
  std::span<const SortItem> sort;
  std::uint64_t limit = 0;
  std::uint64_t skip = 0;
  const op::Project* narrowing = nullptr;
  std::uint64_t consumed = 0;
  if (const auto* top = ops[index + 1].get<op::TopK>()) {
    sort = top->items;
    limit = top->limit;
    consumed = 2;
  } else if (const auto* order = ops[index + 1].get<op::OrderBy>()) {
    sort = order->items;
    std::size_t at = index + 2;
    if (at < ops.size() && (narrowing = row_wise_projection(ops[at]))) ++at;
    const op::Skip* skipping = at < ops.size() ? ops[at].get<op::Skip>() : nullptr;
    if (skipping) ++at;
    const op::Limit* limiting = at < ops.size() ? ops[at].get<op::Limit>() : nullptr;
    if (!limiting || !row_free_count(limiting->count) || (skipping && !row_free_count(skipping->count))) {
      return Step();
    }
    if (skipping) skip = QV_TRY(evaluate_non_negative_usize(skipping->count, nullptr, state, context));
    limit = QV_TRY(evaluate_non_negative_usize(limiting->count, nullptr, state, context));
    if (__builtin_add_overflow(limit, skip, &limit)) return Step();
    consumed = at + 1 - index;
  } else {
    return Step();
  }
  auto keys = keys_over_input(sort, projection->projection);
  if (!keys) return Step();
  Rows kept = QV_TRY(top_k_rows(std::move(rows), *keys, limit, state, context));
  kept = QV_TRY(project_rows(std::move(kept), *projection, state, context));
  if (narrowing) kept = QV_TRY(project_rows(std::move(kept), *narrowing, state, context));
  if (skip >= kept.size()) {
    kept.clear();
  } else {
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(skip));
  }
  return Step(SequenceStep{std::move(kept), consumed});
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

types::Result<Rows> top_k_rows(Rows rows, std::span<const SortItem> items, std::uint64_t limit, ExecutionState& state,
                               const ExecutionContext& context) {
  QV_CHECK(types::check_execution(context));
  if (limit == 0 || rows.empty()) return Rows{};
  const EvalEnv env = EvalEnv::of(state, context);
  const std::size_t m = items.size();
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(limit, rows.size()));
  // A max-heap of the k best rows seen so far, worst on top; a row that does
  // not beat the top costs one comparison, so the pass is linear in the rows
  // and holds the keys of k rows only. Ties go by input position, which makes
  // the result exactly the first k rows of the stable order.
  struct Entry {
    std::size_t position;
    std::size_t slot;  // index of the entry's keys in `slots`
  };
  std::vector<ResultValue> slots;
  slots.reserve(k * m);
  std::vector<Entry> heap;
  heap.reserve(k);
  std::vector<ResultValue> candidate;
  candidate.reserve(m);
  auto before = [&](const ResultValue* ka, std::size_t pa, const ResultValue* kb, std::size_t pb) {
    int c = compare_keys(ka, kb, items);
    return c != 0 ? c < 0 : pa < pb;
  };
  auto heap_less = [&](const Entry& a, const Entry& b) {
    return before(slots.data() + a.slot * m, a.position, slots.data() + b.slot * m, b.position);
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    QV_CHECK(poll_row(i, context));
    const std::size_t position = i;
    if (heap.size() < k) {
      const std::size_t slot = heap.size();
      QV_CHECK(append_keys(slots, rows[i], items, env));
      heap.push_back({position, slot});
      std::push_heap(heap.begin(), heap.end(), heap_less);
      continue;
    }
    candidate.clear();
    QV_CHECK(append_keys(candidate, rows[i], items, env));
    const Entry& worst = heap.front();
    if (!before(candidate.data(), position, slots.data() + worst.slot * m, worst.position)) continue;
    std::pop_heap(heap.begin(), heap.end(), heap_less);
    Entry& freed = heap.back();
    std::move(candidate.begin(), candidate.end(), slots.begin() + static_cast<std::ptrdiff_t>(freed.slot * m));
    freed.position = position;
    std::push_heap(heap.begin(), heap.end(), heap_less);
  }
  std::sort_heap(heap.begin(), heap.end(), heap_less);
  QV_CHECK(types::check_execution(context));
  Rows out;
  out.reserve(heap.size());
  for (const Entry& e : heap) out.push_back(std::move(rows[e.position]));
  return out;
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
