// ORDER BY, ORDER BY with LIMIT, DISTINCT and row deduplication.
#include "cypher/exec/ordering.h"

#include <algorithm>
#include <compare>
#include <unordered_set>

#include <tbb/blocked_range.h>

#include "cypher/exec/aggregates.h"
#include "cypher/exec/plan_driver.h"
#include "cypher/exec/row_support.h"
#include "cypher/plan/projection_rules.h"
#include "cypher/syntax/expression_rules.h"
#include "execution/result/order.h"
#include "types/parallel.h"
#include "execution/row/deferred_release.h"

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
      case ExpressionKind::Variable: variables.push_back(e->get<expr::Variable>()->name); continue;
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
      case ExpressionKind::Slice: break;
      default: return false;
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

types::Result<std::optional<TopKBeforeProjection>> plan_top_k_before_projection(std::span<const PhysicalOperator> ops,
                                                                                std::uint64_t index,
                                                                                ExecutionState& state,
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

namespace {}  // namespace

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
  std::vector<std::size_t> order;
  auto sorted = [&]() -> types::Result<void> {
    keys.values.reserve(rows.size() * items.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      QV_CHECK(poll_row(i, context));
      QV_CHECK(append_keys(keys.values, rows[i], items, env));
    }
    order.resize(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return compare_keys(keys.row(a), keys.row(b), items) < 0; });
    return types::check_execution(context);
  }();
  if (!sorted) {
    if (execution::stops_the_statement(sorted.error())) {
      execution::release_later(std::move(rows));
      execution::release_later(std::move(keys));
    }
    return std::unexpected(std::move(sorted).error());
  }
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
  block_keys_ =
      std::all_of(items.begin(), items.end(), [](const SortItem& item) { return pure_scalar_form(item.expression); }) &&
      std::any_of(items.begin(), items.end(),
                  [](const SortItem& item) { return !item.expression.get<expr::Variable>(); });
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
    worst_known_ = false;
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
  worst_known_ = false;
}

bool TopKSink::lanes_compiled() {
  if (!lanes_tried_) {
    lanes_tried_ = true;
    lanes_ = block_keys_;
    for (std::size_t i = 0; i < items_.size() && lanes_; ++i) {
      key_lanes_.push_back(std::make_unique<BlockEvaluator>(items_[i].expression, env_));
      lanes_ = key_lanes_.back()->compiled();
    }
    worst_.resize(items_.size());
    worst_is_lane_.resize(items_.size());
  }
  return lanes_;
}

namespace {

// ORDER BY's order of two lane values: what compare_plain_scalars gives for
// their values, with integers and strings compared in place. A string met
// by another kind is ordered by the kinds alone.
[[gnu::noinline]] std::weak_ordering lane_order_slow(const LaneValue& a, const LaneValue& b) noexcept {
  if (a.kind == types::ValueKind::String && b.kind == types::ValueKind::String) return a.text.compare(b.text) <=> 0;
  return execution::compare_plain_scalars(a.stand_in(), b.stand_in());
}

[[gnu::always_inline]] inline std::weak_ordering lane_order(const LaneValue& a, const LaneValue& b) noexcept {
  if (a.kind == types::ValueKind::Integer && b.kind == types::ValueKind::Integer) return a.i <=> b.i;
  return lane_order_slow(a, b);
}

}  // namespace

bool TopKSink::lanes_beat_worst(std::size_t i) {
  const std::size_t m = items_.size();
  const ResultValue* kept = slots_.data() + heap_.front().slot * m;
  if (!worst_known_) {
    for (std::size_t k = 0; k < m; ++k) {
      const types::ScalarValue* s = kept[k].as_scalar();
      worst_is_lane_[k] = s && worst_[k].borrow(*s) ? 1 : 0;
    }
    worst_known_ = true;
  }
  for (std::size_t k = 0; k < m; ++k) {
    const LaneValue& v = key_lanes_[k]->at(i);
    const std::weak_ordering o =
        worst_is_lane_[k] ? lane_order(v, worst_[k]) : execution::total_compare(ResultValue(v.value()), kept[k]);
    if (o != 0) return (o < 0) == items_[k].ascending;
  }
  // Equal keys: the later row loses its tie.
  return false;
}

template <typename RowOf>
types::Result<void> TopKSink::add_lanes(std::size_t n, RowOf&& row_of) {
  const std::size_t m = items_.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (heap_.size() < limit_) {
      QV_CHECK(add(row_of(i)));
      continue;
    }
    const std::uint64_t position = seen_++;
    QV_CHECK(poll_row(position, context_));
    if (!lanes_beat_worst(i)) continue;
    candidate_.clear();
    for (std::size_t k = 0; k < m; ++k) candidate_.emplace_back(key_lanes_[k]->at(i).value());
    replace_worst(row_of(i), position);
  }
  return {};
}

types::Result<void> TopKSink::add_rows(std::span<const Row> rows) {
  if (limit_ == 0 || !lanes_compiled()) {
    for (const Row& row : rows) QV_CHECK(add(row));
    return {};
  }
  for (std::size_t at = 0; at < rows.size(); at += BlockEvaluator::kRows) {
    const std::span<const Row> block = rows.subspan(at, std::min(BlockEvaluator::kRows, rows.size() - at));
    // Keys the block form does not take on (an error included): the rows
    // take `add`, which meets the same values and the same first error.
    bool lanes = true;
    for (std::size_t k = 0; k < key_lanes_.size() && lanes; ++k) lanes = key_lanes_[k]->run(block);
    if (!lanes) {
      for (const Row& row : block) QV_CHECK(add(row));
      continue;
    }
    QV_CHECK(add_lanes(block.size(), [&](std::size_t i) -> const Row& { return block[i]; }));
  }
  return {};
}

namespace {

// Node rows split over threads: enough rows for the threads to pay off, and
// few enough kept rows for the candidates to be cheap to take in order.
constexpr std::size_t kParallelRows = std::size_t{1} << 15;
constexpr std::size_t kChunkRows = std::size_t{1} << 14;
constexpr std::uint64_t kParallelLimit = 1024;
// Store rows a part of a fused scan lists between two polls.
constexpr std::uint64_t kScanRows = 4096;

// The first sort key when it is a property of the scanned node held in a
// plain integer or float column of the store (no statement-written nodes):
// with the heap full, rows are tested against the worst kept key straight
// from the column's pages, and lane values are made for the rows that may
// enter alone.
struct TypedKey {
  const graph::GraphStore* store = nullptr;
  const graph::IntegerColumn* integers = nullptr;
  const graph::FloatColumn* floats = nullptr;
  std::uint64_t rows = 0;
};

// Compiled by the caller's thread: it reads the statement's memo.
std::optional<TypedKey> typed_first_key(std::span<const SortItem> items, const std::string& name, const EvalEnv& env) {
  const auto* property = items.empty() ? nullptr : items[0].expression.get<expr::Property>();
  const auto* variable = property ? property->base->get<expr::Variable>() : nullptr;
  if (!variable || variable->name != name || !env.view.nodes().empty()) return std::nullopt;
  const auto id = env.memo ? env.memo->property(env.view, property->key) : env.view.property(property->key);
  if (!id) return std::nullopt;
  const graph::GraphStore& store = env.view.graph();
  const graph::TypedColumn* column = store.nodes().properties.column(*id);
  if (!column) return std::nullopt;
  TypedKey key{&store, std::get_if<graph::IntegerColumn>(&column->storage()),
               std::get_if<graph::FloatColumn>(&column->storage()), store.node_rows()};
  if (!key.integers && !key.floats) return std::nullopt;
  return key;
}

// Reads of a typed key column, kept from block to block.
struct TypedReads {
  PageCursor<std::int64_t> integers;
  PageCursor<double> floats;
  PageCursor<std::uint64_t> words;  // of the validity bitmap
};

// One chunk's own top rows by their keys, then their position, fed a block
// of node rows at a time.
class ChunkTop {
 public:
  ChunkTop(std::span<const SortItem> items, std::size_t cap, bool later_keys_quiet, const EvalEnv& env,
           const std::optional<TypedKey>& typed)
      : items_(items), cap_(cap), later_keys_quiet_(later_keys_quiet), typed_(typed ? &*typed : nullptr) {
    // Compiled by the caller's thread: compiling reads the statement's memo,
    // running does not.
    for (const SortItem& item : items) {
      keys_.push_back(std::make_unique<BlockEvaluator>(item.expression, env));
      if (!keys_.back()->compiled()) {
        compiled_ = false;
        break;
      }
    }
  }

  bool compiled() const noexcept { return compiled_; }

  // Ranks node rows `block` (at most a block), row i at position_of(i);
  // false when some key is not computed as lanes for them.
  template <typename PositionOf>
  bool feed(const Row& base, const std::string& name, std::span<const std::uint32_t> block, PositionOf&& position_of) {
    const std::size_t m = items_.size();
    if (slots_.empty()) {
      slots_.resize(cap_ * m);
      heap_.reserve(cap_);
    }
    // With the heap full, a row that loses to the worst kept row on the
    // first key needs no other key, when no other key can fail: the other
    // keys are computed for the rest alone (most blocks have none).
    std::span<const std::uint32_t> rest = block;
    const bool subset = heap_.size() == cap_ && later_keys_quiet_;
    // Whether the first key is computed for the rest alone too.
    bool first_on_rest = false;
    if (subset) {
      const LaneValue& worst = slots_[heap_.front().second * m];
      contenders_.clear();
      first_on_rest = typed_ && typed_contenders(block, worst);
      if (!first_on_rest) {
        if (!keys_[0]->run_nodes(base, name, block)) return false;
        for (std::size_t i = 0; i < block.size(); ++i) {
          const std::weak_ordering o = lane_order(keys_[0]->at(i), worst);
          if (o == 0 || ((o < 0) == items_[0].ascending)) contenders_.push_back(static_cast<std::uint16_t>(i));
        }
      }
      if (contenders_.empty()) return true;
      rest_nodes_.clear();
      for (std::uint16_t i : contenders_) rest_nodes_.push_back(block[i]);
      rest = rest_nodes_;
    } else if (!keys_[0]->run_nodes(base, name, block)) {
      return false;
    }
    for (std::size_t k = first_on_rest ? 0 : 1; k < m; ++k) {
      if (!keys_[k]->run_nodes(base, name, rest)) return false;
    }
    // Row j of `rest` is row i of the block: the first key is at i (at j
    // when computed for the rest alone), the others at j.
    auto before = [&](const Entry& a, const Entry& b) { return precedes(a, b); };
    for (std::size_t j = 0; j < rest.size(); ++j) {
      const std::size_t i = subset ? contenders_[j] : j;
      auto key = [&](std::size_t k) -> const LaneValue& {
        return k == 0 && !first_on_rest ? keys_[0]->at(i) : keys_[k]->at(j);
      };
      std::size_t slot = heap_.size();
      if (slot == cap_) {
        // Full: a row that does not come before the worst kept one (ties
        // go to the earlier position) is dropped without a copy.
        const LaneValue* worst = slots_.data() + heap_.front().second * m;
        int order = 0;
        for (std::size_t k = 0; k < m && order == 0; ++k) {
          const std::weak_ordering o = lane_order(key(k), worst[k]);
          if (o != 0) order = ((o < 0) == items_[k].ascending) ? -1 : 1;
        }
        if (order >= 0) continue;
        std::pop_heap(heap_.begin(), heap_.end(), before);
        slot = heap_.back().second;
        heap_.pop_back();
      }
      for (std::size_t k = 0; k < m; ++k) slots_[slot * m + k] = key(k);
      heap_.emplace_back(static_cast<std::uint32_t>(position_of(i)), slot);
      std::push_heap(heap_.begin(), heap_.end(), before);
    }
    return true;
  }

  // The positions of the `cap` rows that come first among all the chunks'
  // kept rows, ascending: no row outside them can enter the top `cap`.
  static std::vector<std::uint32_t> first_positions(std::span<const ChunkTop> tops, std::size_t cap) {
    std::vector<std::pair<const ChunkTop*, Entry>> all;
    for (const ChunkTop& t : tops) {
      for (const Entry& e : t.heap_) all.emplace_back(&t, e);
    }
    auto first = [](const auto& a, const auto& b) { return a.first->precedes(a.second, *b.first, b.second); };
    if (all.size() > cap) {
      std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cap), all.end(), first);
      all.resize(cap);
    }
    std::vector<std::uint32_t> out;
    out.reserve(all.size());
    for (const auto& [t, e] : all) out.push_back(e.first);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  using Entry = std::pair<std::uint32_t, std::size_t>;  // position, slot

  // The rows of `block` that may come before `worst` on the first key, into
  // `contenders_`, read from the typed column: a row whose key the column
  // does not answer with a value of the worst key's kind (null, not alive,
  // NaN) is kept for the lanes to decide. False, with nothing listed, when
  // the worst key is not of the column's kind.
  bool typed_contenders(std::span<const std::uint32_t> block, const LaneValue& worst) {
    const TypedKey& t = *typed_;
    const bool ascending = items_[0].ascending;
    if (t.integers && worst.kind == types::ValueKind::Integer) {
      return scan_typed(block, t.integers->values, t.integers->validity, typed_reads_.integers,
                        [&](std::int64_t x) { return x == worst.i || ((x < worst.i) == ascending); });
    }
    if (t.floats && worst.kind == types::ValueKind::Float && worst.f == worst.f) {
      // A NaN compares unordered to everything: it stays.
      return scan_typed(block, t.floats->values, t.floats->validity, typed_reads_.floats,
                        [&](double x) { return !(x < worst.f || x > worst.f) || ((x < worst.f) == ascending); });
    }
    return false;
  }

  template <typename T, typename Contends>
  bool scan_typed(std::span<const std::uint32_t> block, const graph::PagedVec<T>& values,
                  const graph::Validity& validity, PageCursor<T>& cursor, Contends&& contends) {
    const TypedKey& t = *typed_;
    for (std::size_t i = 0; i < block.size(); ++i) {
      const std::uint32_t d = block[i];
      bool contender = true;
      if (d < t.rows && d < validity.len() && !t.store->node_is_deleted(d)) {
        const std::uint64_t* word = typed_reads_.words.get(validity.words(), d / 64);
        if (word == nullptr) word = validity.word(d / 64);  // a partial last word
        const T* x = word != nullptr && ((*word >> (d % 64)) & 1) != 0 ? cursor.get(values, d) : nullptr;
        contender = x == nullptr || contends(*x);
      }
      if (contender) contenders_.push_back(static_cast<std::uint16_t>(i));
    }
    return true;
  }

  bool precedes(const Entry& a, const Entry& b) const { return precedes(a, *this, b); }
  bool precedes(const Entry& a, const ChunkTop& other, const Entry& b) const {
    const std::size_t m = items_.size();
    const LaneValue* ka = slots_.data() + a.second * m;
    const LaneValue* kb = other.slots_.data() + b.second * m;
    for (std::size_t k = 0; k < m; ++k) {
      const std::weak_ordering o = lane_order(ka[k], kb[k]);
      if (o != 0) return (o < 0) == items_[k].ascending;
    }
    return a.first < b.first;
  }

  std::span<const SortItem> items_;
  std::size_t cap_;
  bool later_keys_quiet_;
  const TypedKey* typed_;
  TypedReads typed_reads_;
  bool compiled_ = true;
  std::vector<std::unique_ptr<BlockEvaluator>> keys_;
  std::vector<LaneValue> slots_;  // the kept rows' keys, one per sort item
  std::vector<Entry> heap_;
  std::vector<std::uint16_t> contenders_;  // rows of the block that may enter
  std::vector<std::uint32_t> rest_nodes_;
};

// Keys after the first that only read a value (a property of a variable, a
// variable, a literal, a parameter) cannot fail: a row they are not computed
// for loses nothing but its place, which the first key decides.
bool later_keys_quiet(std::span<const SortItem> items) {
  return std::all_of(items.begin() + 1, items.end(), [](const SortItem& item) {
    const Expression& e = item.expression;
    if (const auto* property = e.get<expr::Property>()) return property->base->get<expr::Variable>() != nullptr;
    return e.get<expr::Variable>() || e.get<expr::Literal>() || e.get<expr::Parameter>();
  });
}

// One top-k per chunk; none when the sort keys are not computed as lanes.
// The chunks point at `typed`, which must outlive them.
std::optional<std::vector<ChunkTop>> chunk_tops(std::span<const SortItem> items, std::size_t chunks, std::size_t cap,
                                                const EvalEnv& env, const std::optional<TypedKey>& typed) {
  const bool quiet = later_keys_quiet(items);
  std::vector<ChunkTop> tops;
  tops.reserve(chunks);
  for (std::size_t c = 0; c < chunks; ++c) {
    if (!tops.emplace_back(items, cap, quiet, env, typed).compiled()) return std::nullopt;
  }
  return tops;
}

Row node_row(const Row& base, const std::string& name, std::uint32_t node) {
  Row row = base;
  row.insert(name, BindingValue::node(node));
  return row;
}

}  // namespace

types::Result<std::optional<std::vector<std::uint32_t>>> TopKSink::parallel_candidates(
    const Row& base, const std::string& name, std::span<const std::uint32_t> nodes) {
  using Candidates = std::optional<std::vector<std::uint32_t>>;
  const std::size_t chunks = (nodes.size() + kChunkRows - 1) / kChunkRows;
  const std::size_t cap = static_cast<std::size_t>(limit_);
  const std::optional<TypedKey> typed = typed_first_key(items_, name, env_);
  std::optional<std::vector<ChunkTop>> made = chunk_tops(items_, chunks, cap, env_, typed);
  if (!made) return Candidates();
  std::vector<ChunkTop>& tops = *made;
  std::vector<std::uint8_t> failed(chunks, 0);
  auto run_chunk = [&](std::size_t c) {
    const std::size_t lo = c * kChunkRows;
    const std::size_t hi = std::min(nodes.size(), lo + kChunkRows);
    for (std::size_t at = lo; at < hi; at += BlockEvaluator::kRows) {
      const auto block = nodes.subspan(at, std::min(BlockEvaluator::kRows, hi - at));
      if (!types::check_execution(context_) ||
          !tops[c].feed(base, name, block, [&](std::size_t i) { return at + i; })) {
        failed[c] = 1;
        return;
      }
    }
  };
  types::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t c = r.begin(); c != r.end(); ++c) run_chunk(c);
  });
  QV_CHECK(types::check_execution(context_));
  if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return Candidates();
  return Candidates(ChunkTop::first_positions(tops, cap));
}

types::Result<bool> TopKSink::add_scanned_nodes(const Row& base, const std::string& name, std::uint64_t rows,
                                                const NodeRangeScan& scan) {
  rows = std::min<std::uint64_t>(rows, std::uint64_t{UINT32_MAX} + 1);
  if (limit_ == 0 || limit_ > kParallelLimit || rows < kParallelRows || !lanes_compiled()) return false;
  const std::uint64_t parts = (rows + kChunkRows - 1) / kChunkRows;
  const std::size_t cap = static_cast<std::size_t>(limit_);
  const std::optional<TypedKey> typed = typed_first_key(items_, name, env_);
  std::optional<std::vector<ChunkTop>> made = chunk_tops(items_, parts, cap, env_, typed);
  if (!made) return false;
  std::vector<ChunkTop>& tops = *made;
  std::vector<std::uint8_t> failed(parts, 0);
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, parts, 1), [&](const tbb::blocked_range<std::uint64_t>& r) {
    std::vector<std::uint32_t> listed;
    listed.reserve(kScanRows);
    for (std::uint64_t p = r.begin(); p != r.end(); ++p) {
      const std::uint64_t end = std::min(rows, (p + 1) * kChunkRows);
      for (std::uint64_t at = p * kChunkRows; at < end && !failed[p]; at += kScanRows) {
        if (!types::check_execution(context_)) {
          failed[p] = 1;
          break;
        }
        listed.clear();
        scan(at, std::min(end, at + kScanRows), listed);
        // Nodes are listed in row order, the order of their positions.
        for (std::size_t i = 0; i < listed.size() && !failed[p]; i += BlockEvaluator::kRows) {
          const auto block =
              std::span<const std::uint32_t>(listed).subspan(i, std::min(BlockEvaluator::kRows, listed.size() - i));
          if (!tops[p].feed(base, name, block, [&](std::size_t j) { return block[j]; })) failed[p] = 1;
        }
      }
    }
  });
  QV_CHECK(types::check_execution(context_));
  if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return false;
  for (std::uint32_t node : ChunkTop::first_positions(tops, cap)) QV_CHECK(add(node_row(base, name, node)));
  return true;
}

types::Result<void> TopKSink::add_nodes(const Row& base, const std::string& name,
                                        std::span<const std::uint32_t> nodes) {
  if (limit_ == 0) {
    for (std::size_t i = 0; i < nodes.size(); ++i) QV_CHECK(poll_row(seen_++, context_));
    return {};
  }
  auto build = [&](std::uint32_t node) { return node_row(base, name, node); };
  const bool compiled = lanes_compiled();
  // Many node rows and few kept: chunks pick their own top rows on several
  // threads, and only the first of those go through the sink, in position
  // order, which keeps exactly the rows (ties included) that taking every
  // row would.
  if (compiled && limit_ <= kParallelLimit && nodes.size() >= kParallelRows && nodes.size() <= UINT32_MAX) {
    const auto picked = QV_TRY(parallel_candidates(base, name, nodes));
    if (picked) {
      for (std::uint32_t at : *picked) QV_CHECK(add(build(nodes[at])));
      return {};
    }
  }
  for (std::size_t at = 0; at < nodes.size(); at += BlockEvaluator::kRows) {
    const std::span<const std::uint32_t> block = nodes.subspan(at, std::min(BlockEvaluator::kRows, nodes.size() - at));
    bool lanes = compiled;
    for (std::size_t k = 0; k < key_lanes_.size() && lanes; ++k) lanes = key_lanes_[k]->run_nodes(base, name, block);
    if (!lanes) {
      for (std::uint32_t node : block) QV_CHECK(add(build(node)));
      continue;
    }
    QV_CHECK(add_lanes(block.size(), [&](std::size_t i) { return build(block[i]); }));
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
