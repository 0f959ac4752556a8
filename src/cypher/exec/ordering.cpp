// ORDER BY, ORDER BY with LIMIT, DISTINCT and row deduplication.
#include "cypher/exec/ordering.h"

#include <algorithm>
#include <unordered_set>

#include "cypher/exec/row_support.h"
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
