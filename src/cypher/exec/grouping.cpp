// Grouping for projections whose items aggregate. All aggregate calls of a
// group are accumulated in the same pass that assigns rows to groups, so
// every input row is read once; errors are kept per call and reported in
// the order a group-by-group evaluation would meet them.
#include "cypher/exec/grouping.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include <tbb/blocked_range.h>

#include "cypher/exec/aggregates.h"
#include "cypher/exec/evaluator_rows.h"
#include "cypher/exec/row_support.h"
#include "cypher/syntax/expression_rules.h"
#include "cypher/view/render_view.h"
#include "types/parallel.h"
#include "execution/row/deferred_release.h"

namespace qv::cypher::exec {
namespace {

std::string placeholder_name(std::uint64_t counter) {
  std::string name("\0aggregate_", 11);
  name += std::to_string(counter);
  return name;
}

bool is_aggregate_call(const Expression& e) {
  const auto* f = e.get<expr::Function>();
  return f && aggregate_kind(f->name).has_value();
}

// The aggregate calls of an expression in rewrite order: depth first, left
// to right, not looking inside an aggregate call's own arguments.
template <typename E>
std::vector<E*> aggregate_calls(E& root) {
  std::vector<E*> out;
  std::vector<E*> stack{&root};
  std::vector<const Expression*> children;
  while (!stack.empty()) {
    E* e = stack.back();
    stack.pop_back();
    if (is_aggregate_call(*e)) {
      out.push_back(e);
      continue;
    }
    children.clear();
    append_children(*e, children);
    for (std::size_t i = children.size(); i-- > 0;) stack.push_back(const_cast<E*>(children[i]));
  }
  return out;
}

struct ItemPlan {
  enum class Kind : std::uint8_t { Star, Grouping, DirectAggregate, Aggregate };
  Kind kind = Kind::Grouping;
  std::size_t first_call = 0;
  std::size_t call_count = 0;
  Expression rewritten;                    // Aggregate: each call replaced by its placeholder variable
  std::optional<VariableLookup> variable;  // Grouping by a plain variable
};

struct Group {
  std::string key;
  std::optional<Row> first_row;
};

// Group key bytes to group number: open addressing with linear probing over
// a power-of-two table of (hash, group) slots; keys live in the groups.
class GroupIndex {
 public:
  GroupIndex() : slots_(16) {}

  // The group of the key, or `fresh` after recording the key under it.
  std::size_t find_or_add(std::string_view key, std::size_t fresh, const std::vector<Group>& groups) {
    const std::uint64_t hash = std::hash<std::string_view>{}(key) | 1;  // 0 marks an empty slot
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.hash == 0) {
        slot = {hash, fresh};
        if (++used_ * 2 > slots_.size()) grow();
        return fresh;
      }
      if (slot.hash == hash && groups[slot.group].key == key) return slot.group;
    }
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::size_t group = 0;
  };
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.hash == 0) continue;
      std::size_t i = s.hash & mask;
      while (slots_[i].hash != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// Integer key to group number, in front of the byte-key index for the
// common single integer key: a row whose key is an integer already seen
// costs one multiplicative hash and a probe, no key bytes.
class IntegerGroups {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  IntegerGroups() : keys_(16), groups_(16, kNone) {}

  std::uint32_t find(std::int64_t key) const noexcept {
    if (const std::uint64_t d = direct_slot(key); d < kDirect) return direct_.empty() ? kNone : direct_[d];
    const std::size_t mask = keys_.size() - 1;
    for (std::size_t i = slot_of(key, mask);; i = (i + 1) & mask) {
      if (groups_[i] == kNone) return kNone;
      if (keys_[i] == key) return groups_[i];
    }
  }

  void add(std::int64_t key, std::uint32_t group) {
    if (const std::uint64_t d = direct_slot(key); d < kDirect) {
      if (direct_.empty()) direct_.assign(kDirect, kNone);
      direct_[d] = group;
      return;
    }
    if ((used_ + 1) * 2 > keys_.size()) grow();
    place(key, group);
    ++used_;
  }

 private:
  // Small keys (a remainder, a bucket number) index a table directly, with
  // no hash and no probe.
  static constexpr std::uint64_t kDirect = 1024;
  static constexpr std::uint64_t kDirectBias = 128;
  static std::uint64_t direct_slot(std::int64_t key) noexcept { return static_cast<std::uint64_t>(key) + kDirectBias; }
  static std::size_t slot_of(std::int64_t key, std::size_t mask) noexcept {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9e3779b97f4a7c15ull) >> 32) & mask;
  }
  void place(std::int64_t key, std::uint32_t group) noexcept {
    const std::size_t mask = keys_.size() - 1;
    std::size_t i = slot_of(key, mask);
    while (groups_[i] != kNone) i = (i + 1) & mask;
    keys_[i] = key;
    groups_[i] = group;
  }
  void grow() {
    std::vector<std::int64_t> keys(keys_.size() * 2);
    std::vector<std::uint32_t> groups(groups_.size() * 2, kNone);
    keys.swap(keys_);
    groups.swap(groups_);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (groups[i] != kNone) place(keys[i], groups[i]);
    }
  }

  std::vector<std::int64_t> keys_;
  std::vector<std::uint32_t> groups_;
  std::size_t used_ = 0;
  std::vector<std::uint32_t> direct_;  // kDirect slots once a small key is added
};

// Node rows grouped on several threads: enough rows for the threads to pay
// off, split into chunks of a fixed size so that the split does not depend
// on the machine.
constexpr std::size_t kParallelNodes = std::size_t{1} << 15;
constexpr std::size_t kNodeChunk = std::size_t{1} << 14;
// Integers up to this magnitude, and sums of them, are exact in a double.
constexpr std::int64_t kExactInDouble = std::int64_t{1} << 53;

// One call over one group of a chunk: its non-null values, their sum, and
// the least and greatest running sum from 0.
struct PartialCall {
  std::uint64_t values = 0;
  std::int64_t total = 0;
  std::int64_t low = 0;
  std::int64_t high = 0;
};

struct PartialGroup {
  std::int64_t key = 0;
  std::uint32_t first = 0;  // position of the group's first row
  std::uint64_t rows = 0;
};

// A chunk's groups in the order the chunk met them.
struct ChunkGroups {
  std::unique_ptr<BlockEvaluator> key;
  std::vector<std::unique_ptr<BlockEvaluator>> arguments;  // per argument slot
  // Per argument slot, the key's lane that holds the argument (a property
  // the key reads too, read once for both), or null to run its evaluator.
  std::vector<const LaneValue*> shared;
  IntegerGroups index;
  std::vector<PartialGroup> groups;
  std::vector<PartialCall> calls;  // per group, per call
  bool failed = false;
};

}  // namespace

struct GroupingSink::Plan {
  std::vector<ItemPlan> items;
  std::vector<AggregateCall> calls;
  bool any_grouping = false;
  // The one grouping item when it is the only one (no `*`): its integer
  // values go through `integers` first.
  std::optional<std::size_t> single_key;
  IntegerGroups integers;
  GroupIndex index;
  std::vector<Group> groups;
  std::vector<AggregateAccumulator> accumulators;
  std::string key;
  // Calls whose argument another call also has: the argument is evaluated
  // once per row into its slot (none: the call evaluates its own).
  std::vector<std::optional<std::size_t>> shared_argument;
  struct Evaluated {
    types::Result<bool> scalar{false};
    types::ScalarValue value;
  };
  std::vector<Evaluated> evaluated;

  void add_to_group(std::size_t g, const Row& row, const EvalEnv& env) {
    const std::size_t call_count = calls.size();
    AggregateAccumulator* group_accumulators = accumulators.data() + g * call_count;
    if (evaluated.empty()) {
      for (std::size_t c = 0; c < call_count; ++c) group_accumulators[c].add_row(calls[c], row, env);
      return;
    }
    for (std::size_t c = 0; c < call_count; ++c) {
      if (!shared_argument[c]) {
        group_accumulators[c].add_row(calls[c], row, env);
        continue;
      }
      Evaluated& e = evaluated[*shared_argument[c]];
      group_accumulators[c].add_row_evaluated(calls[c], row, env, e.scalar, e.value);
    }
  }
  void evaluate_shared(const Row& row, const EvalEnv& env) {
    for (std::size_t slot = 0; slot < evaluated.size(); ++slot) {
      evaluated[slot].scalar = evaluate_scalar(*calls[shared_first[slot]].argument, row, env, evaluated[slot].value);
    }
  }
  std::vector<std::size_t> shared_first;  // per slot, the first call that has the argument
  std::size_t last_group = 0;             // the group `add` added to last

  // Block evaluation: whether the single key is computed a block at a
  // time, and per call the argument slot whose block values it reads.
  bool block_key = false;
  std::vector<std::optional<std::size_t>> block_argument;
  std::vector<const Expression*> block_arguments;  // per slot
  std::unique_ptr<BlockEvaluator> key_block;
  std::vector<std::unique_ptr<BlockEvaluator>> argument_blocks;  // per slot
  std::vector<std::uint8_t> argument_ok;                         // per slot, for the block at hand
  // How a row of a known integer group reaches each call's accumulator.
  enum class Feed : std::uint8_t {
    Row,        // add_row: the general path
    CountStar,  // count(*): counted without a row
    CountNode,  // count(v) of a variable: counted when v is a visible node
    Lane,       // the argument's lane value, unboxed
    Evaluated,  // the lane value through add_row_evaluated (percentiles)
  };
  std::vector<Feed> feeds;
  bool any_count_star = false;
  bool columnwise = false;  // every call counts rows or reads a lane
  std::vector<std::uint32_t> block_groups;

  // The groups of a block's rows when every key is an integer of a group
  // met already (none is made here); false otherwise.
  bool known_groups(std::size_t rows) {
    block_groups.resize(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      const LaneValue& key = key_block->at(i);
      if (key.kind != types::ValueKind::Integer) return false;
      const std::uint32_t g = integers.find(key.i);
      if (g == IntegerGroups::kNone) return false;
      block_groups[i] = g;
    }
    return true;
  }

  // A block whose rows all belong to known groups, one call at a time over
  // the rows: each accumulator still takes its group's rows in row order,
  // and no accumulator reads another's. False (nothing added) when a call
  // needs the row itself.
  bool add_columnwise(std::size_t rows, bool marked) {
    if (!columnwise || marked) return false;
    for (std::size_t slot = 0; slot < argument_ok.size(); ++slot) {
      if (!argument_ok[slot]) return false;
    }
    const std::size_t call_count = calls.size();
    for (std::size_t c = 0; c < call_count; ++c) {
      AggregateAccumulator* column = accumulators.data() + c;
      if (feeds[c] == Feed::CountStar) {
        for (std::size_t i = 0; i < rows; ++i) column[block_groups[i] * call_count].count_row();
        continue;
      }
      const AggregateCall& call = calls[c];
      const BlockEvaluator& lane = *argument_blocks[*block_argument[c]];
      for (std::size_t i = 0; i < rows; ++i) column[block_groups[i] * call_count].add_value(call, lane.at(i));
    }
    return true;
  }

  // Row i of a block, its key an integer of group g. `at` gives the row
  // (built on demand for a block of node rows) and a variable's binding.
  template <typename At>
  void add_block_row(std::size_t g, std::size_t i, bool marked, const EvalEnv& env, At& at) {
    const std::size_t call_count = calls.size();
    AggregateAccumulator* group_accumulators = accumulators.data() + g * call_count;
    for (std::size_t c = 0; c < call_count; ++c) {
      AggregateAccumulator& a = group_accumulators[c];
      const AggregateCall& call = calls[c];
      switch (feeds[c]) {
        case Feed::CountStar:
          if (marked) break;
          a.count_row();
          continue;
        case Feed::CountNode:
          if (const BindingValue* b = at.variable(*call.variable);
              b && b->as_node() && env.view.node_dense(b->as_node()->row)) {
            a.count_row();
            continue;
          }
          break;
        case Feed::Lane: {
          const std::size_t slot = *block_argument[c];
          if (!argument_ok[slot]) break;
          a.add_value(call, argument_blocks[slot]->at(i));
          continue;
        }
        case Feed::Evaluated: {
          const std::size_t slot = *block_argument[c];
          if (!argument_ok[slot]) break;
          static const types::Result<bool> answered(true);
          a.add_row_evaluated(call, at.row(), env, answered, argument_blocks[slot]->at(i).value());
          continue;
        }
        case Feed::Row: break;
      }
      a.add_row(call, at.row(), env);
    }
  }
};

GroupingSink::GroupingSink(const Projection& projection, bool keep_input, std::vector<std::string> names,
                           std::vector<std::string> star, ExecutionState& state, const ExecutionContext& context)
    : projection_(projection),
      keep_input_(keep_input),
      names_(std::move(names)),
      star_(std::move(star)),
      state_(state),
      env_(EvalEnv::of(state, context)),
      plan_(std::make_unique<Plan>()) {
  std::vector<ItemPlan>& plans = plan_->items;
  std::vector<AggregateCall>& calls = plan_->calls;
  plans.resize(projection.items.size());
  for (std::size_t k = 0; k < projection.items.size(); ++k) {
    const Expression& e = projection.items[k].expression;
    ItemPlan& plan = plans[k];
    if (e.kind() == ExpressionKind::Star) {
      plan.kind = ItemPlan::Kind::Star;
      plan_->any_grouping = true;
      continue;
    }
    if (!expression::contains_aggregate(e)) {
      plan.kind = ItemPlan::Kind::Grouping;
      if (const auto* v = e.get<expr::Variable>()) plan.variable.emplace(v->name);
      plan_->any_grouping = true;
      continue;
    }
    plan.first_call = calls.size();
    for (const Expression* call : aggregate_calls(e)) calls.emplace_back(*call->get<expr::Function>());
    plan.call_count = calls.size() - plan.first_call;
    if (is_aggregate_call(e)) {
      plan.kind = ItemPlan::Kind::DirectAggregate;
      continue;
    }
    // The rewrite is the same for every group: placeholders count from 0 in
    // each item, in call order.
    plan.kind = ItemPlan::Kind::Aggregate;
    plan.rewritten = e;
    std::uint64_t counter = 0;
    for (Expression* call : aggregate_calls(plan.rewritten)) {
      *call = Expression::variable(placeholder_name(counter));
      if (counter != UINT64_MAX) ++counter;
    }
  }
  std::size_t keys = 0;
  for (std::size_t k = 0; k < plans.size(); ++k) {
    if (plans[k].kind == ItemPlan::Kind::Star) keys = 2;
    if (plans[k].kind == ItemPlan::Kind::Grouping && ++keys == 1) plan_->single_key = k;
  }
  if (keys != 1) plan_->single_key.reset();

  // Arguments read the row and the graph only (no function call, so no
  // rand() that two calls must each draw): equal ones are evaluated once.
  auto shareable = [](const AggregateCall& c) {
    return c.argument && !c.variable && c.kind != AggregateKind::Collect && pure_scalar_form(*c.argument);
  };
  Plan& p = *plan_;
  p.shared_argument.assign(calls.size(), std::nullopt);
  for (std::size_t c = 0; c < calls.size(); ++c) {
    if (p.shared_argument[c] || !shareable(calls[c])) continue;
    for (std::size_t d = c + 1; d < calls.size(); ++d) {
      if (p.shared_argument[d] || !shareable(calls[d]) || !(*calls[d].argument == *calls[c].argument)) continue;
      if (!p.shared_argument[c]) {
        p.shared_argument[c] = p.evaluated.size();
        p.evaluated.emplace_back();
        p.shared_first.push_back(c);
      }
      p.shared_argument[d] = p.shared_argument[c];
    }
  }
  // Only a single computed key takes the block form: a plain variable is
  // read without evaluation already.
  p.block_key =
      p.single_key && !plans[*p.single_key].variable && pure_scalar_form(projection.items[*p.single_key].expression);
  p.block_argument.assign(calls.size(), std::nullopt);
  for (std::size_t c = 0; c < calls.size(); ++c) {
    const AggregateCall& call = calls[c];
    if (!call.argument || call.variable || call.kind == AggregateKind::Collect || !pure_scalar_form(*call.argument)) {
      continue;
    }
    for (std::size_t d = 0; d < c && !p.block_argument[c]; ++d) {
      if (p.block_argument[d] && *calls[d].argument == *call.argument) p.block_argument[c] = p.block_argument[d];
    }
    if (!p.block_argument[c]) {
      p.block_argument[c] = p.block_arguments.size();
      p.block_arguments.push_back(call.argument);
    }
  }
  if (p.block_key) {
    p.key_block = std::make_unique<BlockEvaluator>(projection.items[*p.single_key].expression, env_);
    // A key the block form never takes on gains nothing from blocks.
    if (!p.key_block->compiled()) p.block_key = false;
  }
  for (const Expression* argument : p.block_arguments) {
    p.argument_blocks.push_back(std::make_unique<BlockEvaluator>(*argument, env_));
  }
  p.argument_ok.assign(p.block_arguments.size(), 0);
  p.feeds.assign(calls.size(), Plan::Feed::Row);
  for (std::size_t c = 0; c < calls.size(); ++c) {
    const AggregateCall& call = calls[c];
    const bool plain_count = call.kind == AggregateKind::Count && !call.call->distinct && !call.percentile;
    if (call.star && plain_count) {
      p.feeds[c] = Plan::Feed::CountStar;
      p.any_count_star = true;
    } else if (call.variable && plain_count) {
      p.feeds[c] = Plan::Feed::CountNode;
    } else if (p.block_argument[c]) {
      p.feeds[c] = call.percentile ? Plan::Feed::Evaluated : Plan::Feed::Lane;
    }
  }
  p.columnwise = p.block_key && std::all_of(p.feeds.begin(), p.feeds.end(), [](Plan::Feed f) {
                   return f == Plan::Feed::CountStar || f == Plan::Feed::Lane;
                 });
}

namespace {

// The row of a block of rows, as add_block_row reads it.
struct RowAt {
  const Row& row_;
  const Row& row() const noexcept { return row_; }
  const BindingValue* variable(VariableLookup& lookup) const noexcept { return lookup.find(row_); }
};

// A row of a block of node rows: `base` with `name` bound to the node, built
// only when a call reads the row itself.
struct NodeAt {
  const Row& base;
  const std::string& name;
  std::uint32_t node;
  BindingValue node_binding;
  std::optional<Row> built;
  const Row& row() {
    if (!built) {
      built.emplace(base);
      built->insert(name, BindingValue::node(node));
    }
    return *built;
  }
  const BindingValue* variable(VariableLookup& lookup) {
    if (lookup.name() == name) return &node_binding;
    return lookup.find(base);
  }
};

}  // namespace

types::Result<void> GroupingSink::add_rows(std::span<const Row> rows) {
  Plan& p = *plan_;
  if (!p.block_key) {
    for (const Row& row : rows) QV_CHECK(add(row));
    return {};
  }
  for (std::size_t at = 0; at < rows.size(); at += BlockEvaluator::kRows) {
    const std::span<const Row> block = rows.subspan(at, std::min(BlockEvaluator::kRows, rows.size() - at));
    // A key the block form does not take on (an error included): the rows
    // take `add`, which meets the same values and the same first error.
    if (!p.key_block->run(block)) {
      for (const Row& row : block) QV_CHECK(add(row));
      continue;
    }
    for (std::size_t s = 0; s < p.argument_blocks.size(); ++s) p.argument_ok[s] = p.argument_blocks[s]->run(block);
    if (p.columnwise && p.known_groups(block.size())) {
      bool marked = false;
      if (p.any_count_star) {
        for (const Row& row : block) marked = marked || carries_window_empty_marker(row);
      }
      if (p.add_columnwise(block.size(), marked)) continue;
    }
    for (std::size_t i = 0; i < block.size(); ++i) {
      const Row& row = block[i];
      const LaneValue& key = p.key_block->at(i);
      const std::uint32_t g = key.kind == types::ValueKind::Integer ? p.integers.find(key.i) : IntegerGroups::kNone;
      // A group not met yet, or a key of another kind, takes the general path.
      if (g == IntegerGroups::kNone) {
        QV_CHECK(add(row));
        continue;
      }
      RowAt one{row};
      p.add_block_row(g, i, p.any_count_star && carries_window_empty_marker(row), env_, one);
    }
  }
  return {};
}

types::Result<bool> GroupingSink::add_nodes_parallel(const Row& base, const std::string& name,
                                                     std::span<const std::uint32_t> nodes) {
  Plan& p = *plan_;
  const std::size_t call_count = p.calls.size();
  if (!p.columnwise || !p.groups.empty() || nodes.size() < kParallelNodes || nodes.size() > UINT32_MAX) {
    return false;
  }
  for (std::size_t c = 0; c < call_count; ++c) {
    const AggregateCall& call = p.calls[c];
    if (p.feeds[c] == Plan::Feed::CountStar) continue;
    const AggregateKind kind = call.kind;
    if (call.call->distinct || call.percentile ||
        (kind != AggregateKind::Count && kind != AggregateKind::Sum && kind != AggregateKind::Avg)) {
      return false;
    }
  }
  const std::size_t chunks = (nodes.size() + kNodeChunk - 1) / kNodeChunk;
  std::vector<ChunkGroups> parts(chunks);
  // Compiled here: compiling reads the statement's memo, running does not.
  for (ChunkGroups& part : parts) {
    part.key = std::make_unique<BlockEvaluator>(projection_.items[*p.single_key].expression, env_);
    if (!part.key->compiled()) return false;
    for (const Expression* argument : p.block_arguments) {
      part.shared.push_back(part.key->lane_of(*argument));
      part.arguments.push_back(part.shared.back() ? nullptr : std::make_unique<BlockEvaluator>(*argument, env_));
    }
  }
  const ExecutionContext& context = env_.context;
  auto run_chunk = [&](std::size_t chunk) {
    ChunkGroups& part = parts[chunk];
    const std::size_t lo = chunk * kNodeChunk;
    const std::size_t hi = std::min(nodes.size(), lo + kNodeChunk);
    for (std::size_t at = lo; at < hi; at += BlockEvaluator::kRows) {
      const auto block = nodes.subspan(at, std::min(BlockEvaluator::kRows, hi - at));
      bool ok = types::check_execution(context).has_value() && part.key->run_nodes(base, name, block);
      for (std::size_t s = 0; s < part.arguments.size() && ok; ++s) {
        if (!part.shared[s]) ok = part.arguments[s]->run_nodes(base, name, block);
      }
      if (!ok) {
        part.failed = true;
        return;
      }
      for (std::size_t i = 0; i < block.size(); ++i) {
        const LaneValue& key = part.key->at(i);
        if (key.kind != types::ValueKind::Integer) {
          part.failed = true;
          return;
        }
        std::uint32_t g = part.index.find(key.i);
        if (g == IntegerGroups::kNone) {
          g = static_cast<std::uint32_t>(part.groups.size());
          part.index.add(key.i, g);
          part.groups.push_back({key.i, static_cast<std::uint32_t>(at + i), 0});
          part.calls.resize(part.calls.size() + call_count);
        }
        ++part.groups[g].rows;
        for (std::size_t c = 0; c < call_count; ++c) {
          if (p.feeds[c] == Plan::Feed::CountStar) continue;
          const std::size_t slot = *p.block_argument[c];
          const LaneValue& v = part.shared[slot] ? part.shared[slot][i] : part.arguments[slot]->at(i);
          if (v.kind == types::ValueKind::Null) continue;
          const AggregateKind kind = p.calls[c].kind;
          PartialCall& pc = part.calls[g * call_count + c];
          // Only integers sum exactly in any order.
          if (v.kind != types::ValueKind::Integer ||
              (kind == AggregateKind::Avg && (v.i > kExactInDouble || v.i < -kExactInDouble)) ||
              __builtin_add_overflow(pc.total, v.i, &pc.total)) {
            part.failed = true;
            return;
          }
          ++pc.values;
          pc.low = std::min(pc.low, pc.total);
          pc.high = std::max(pc.high, pc.total);
        }
      }
    }
  };
  types::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t chunk = r.begin(); chunk != r.end(); ++chunk) run_chunk(chunk);
  });
  QV_CHECK(types::check_execution(context));
  // The groups in the order of their first rows, each call's running sum
  // checked the way the rows in order would meet it: an overflow (the row
  // path's error) or an average's sum that a double would round sends every
  // row through that path.
  IntegerGroups merged_index;
  std::vector<PartialGroup> merged;
  std::vector<PartialCall> totals;
  for (const ChunkGroups& part : parts) {
    if (part.failed) return false;
    for (std::size_t g = 0; g < part.groups.size(); ++g) {
      const PartialGroup& group = part.groups[g];
      std::uint32_t m = merged_index.find(group.key);
      if (m == IntegerGroups::kNone) {
        m = static_cast<std::uint32_t>(merged.size());
        merged_index.add(group.key, m);
        merged.push_back({group.key, group.first, 0});
        totals.resize(totals.size() + call_count);
      }
      merged[m].rows += group.rows;
      for (std::size_t c = 0; c < call_count; ++c) {
        const PartialCall& pc = part.calls[g * call_count + c];
        PartialCall& total = totals[m * call_count + c];
        std::int64_t low = 0, high = 0;
        if (__builtin_add_overflow(total.total, pc.low, &low) || __builtin_add_overflow(total.total, pc.high, &high) ||
            __builtin_add_overflow(total.total, pc.total, &total.total)) {
          return false;
        }
        if (p.calls[c].kind == AggregateKind::Avg && (low < -kExactInDouble || high > kExactInDouble)) return false;
        total.values += pc.values;
      }
    }
  }
  // Each group made by its first row on the row path, then given the
  // state of all its rows.
  for (std::size_t m = 0; m < merged.size(); ++m) {
    Row row = base;
    row.insert(name, BindingValue::node(nodes[merged[m].first]));
    QV_CHECK(add(row));
    const std::uint32_t g = p.integers.find(merged[m].key);
    if (g == IntegerGroups::kNone) types::panic("a group made from an integer key is not found by it");
    AggregateAccumulator* accumulators = p.accumulators.data() + g * call_count;
    for (std::size_t c = 0; c < call_count; ++c) {
      const PartialCall& total = totals[m * call_count + c];
      accumulators[c].assign_exact(p.calls[c], merged[m].rows, total.values, total.total);
    }
  }
  return true;
}

types::Result<void> GroupingSink::add_nodes(const Row& base, const std::string& name,
                                            std::span<const std::uint32_t> nodes) {
  Plan& p = *plan_;
  auto build = [&](std::uint32_t node) {
    Row row = base;
    row.insert(name, BindingValue::node(node));
    return row;
  };
  if (!p.block_key) {
    for (std::uint32_t node : nodes) QV_CHECK(add(build(node)));
    return {};
  }
  // The marker sits in the base row, if anywhere: the node's name is a
  // pattern variable.
  const bool marked = p.any_count_star && !nodes.empty() && carries_window_empty_marker(build(nodes[0]));
  if (!marked && QV_TRY(add_nodes_parallel(base, name, nodes))) return {};
  for (std::size_t at = 0; at < nodes.size(); at += BlockEvaluator::kRows) {
    const std::span<const std::uint32_t> block = nodes.subspan(at, std::min(BlockEvaluator::kRows, nodes.size() - at));
    if (!p.key_block->run_nodes(base, name, block)) {
      for (std::uint32_t node : block) QV_CHECK(add(build(node)));
      continue;
    }
    for (std::size_t s = 0; s < p.argument_blocks.size(); ++s) {
      p.argument_ok[s] = p.argument_blocks[s]->run_nodes(base, name, block);
    }
    if (p.columnwise && p.known_groups(block.size()) && p.add_columnwise(block.size(), marked)) continue;
    for (std::size_t i = 0; i < block.size(); ++i) {
      const LaneValue& key = p.key_block->at(i);
      const std::uint32_t g = key.kind == types::ValueKind::Integer ? p.integers.find(key.i) : IntegerGroups::kNone;
      if (g == IntegerGroups::kNone) {
        QV_CHECK(add(build(block[i])));
        continue;
      }
      NodeAt one{base, name, block[i], BindingValue::node(block[i]), std::nullopt};
      p.add_block_row(g, i, marked, env_, one);
    }
  }
  return {};
}

GroupingSink::~GroupingSink() = default;

void GroupingSink::release_groups_later() noexcept { execution::release_later(std::move(plan_)); }

bool GroupingSink::takes_integers(const Row& sample, const std::string& name) const {
  const Plan& p = *plan_;
  if (p.any_grouping) return false;
  for (const AggregateCall& call : p.calls) {
    if (call.percentile) return false;
    if (call.star) {
      // A marked row counts nothing: left to the row path.
      if (call.kind != AggregateKind::Count || carries_window_empty_marker(sample)) return false;
      continue;
    }
    const AggregateKind kind = call.kind;
    if (kind != AggregateKind::Count && kind != AggregateKind::Sum && kind != AggregateKind::Avg &&
        kind != AggregateKind::Min && kind != AggregateKind::Max) {
      return false;
    }
    const auto* v = call.argument ? call.argument->get<expr::Variable>() : nullptr;
    if (!v || v->name != name) return false;
  }
  return true;
}

// One call at a time over a column's values: each accumulator still takes
// them in row order, and a value gathers as its binding would.
template <typename T>
void GroupingSink::add_column(std::span<const T> values) {
  constexpr bool floats = std::is_same_v<T, double>;
  Plan& p = *plan_;
  if (p.groups.size() != 1) types::panic("a column added to a sink without its one group");
  const auto set = [](LaneValue& lane, T v) {
    if constexpr (floats) {
      lane.float_(v);
    } else {
      lane.integer(v);
    }
  };
  for (std::size_t c = 0; c < p.calls.size(); ++c) {
    AggregateAccumulator& a = p.accumulators[c];
    const AggregateCall& call = p.calls[c];
    if (call.star) {
      for (std::size_t i = 0; i < values.size(); ++i) a.count_row();
      continue;
    }
    LaneValue lane;
    // Only the least (greatest) can be kept: the one is added. Floats are
    // in numeric order, equal ones alike, without NaN and zeros (whose
    // signs compare equal).
    if ((call.kind == AggregateKind::Min || call.kind == AggregateKind::Max) && !values.empty() &&
        (!floats || std::none_of(values.begin(), values.end(), [](T v) { return v != v || v == 0; }))) {
      const auto [least, greatest] = std::minmax_element(values.begin(), values.end());
      set(lane, call.kind == AggregateKind::Min ? *least : *greatest);
      a.add_value(call, lane);
      continue;
    }
    if constexpr (floats) {
      if (a.add_floats(call, values)) continue;
    } else if (call.call->distinct) {
      // A value seen before changes nothing: the ones a small table of
      // values already added still holds skip the DISTINCT set's key.
      std::array<std::int64_t, 256> recent;
      std::array<bool, 256> held{};
      for (const std::int64_t v : values) {
        const std::size_t slot = static_cast<std::size_t>(static_cast<std::uint64_t>(v) * 0x9E3779B97F4A7C15u >> 56);
        if (held[slot] && recent[slot] == v) continue;
        held[slot] = true;
        recent[slot] = v;
        set(lane, v);
        a.add_value(call, lane);
      }
      continue;
    }
    for (const T v : values) {
      set(lane, v);
      a.add_value(call, lane);
    }
  }
}

void GroupingSink::add_integers(std::span<const std::int64_t> values) { add_column(values); }

void GroupingSink::add_floats(std::span<const double> values) { add_column(values); }

bool GroupingSink::takes_keyed_integers(const Row& sample, const std::string& name) const {
  const Plan& p = *plan_;
  if (!p.single_key || carries_window_empty_marker(sample)) return false;
  const ItemPlan& key = p.items[*p.single_key];
  if (!key.variable || key.variable->name() != name) return false;
  return std::all_of(p.feeds.begin(), p.feeds.end(), [](Plan::Feed f) { return f == Plan::Feed::CountStar; });
}

std::size_t GroupingSink::add_known_integers(std::span<const std::int64_t> values) {
  Plan& p = *plan_;
  const std::size_t call_count = p.calls.size();
  std::size_t i = 0;
  for (; i < values.size(); ++i) {
    // The group `add` finds for an integer key, without the row.
    const std::uint32_t g = p.integers.find(values[i]);
    if (g == IntegerGroups::kNone) break;
    AggregateAccumulator* group_accumulators = p.accumulators.data() + std::size_t{g} * call_count;
    for (std::size_t c = 0; c < call_count; ++c) group_accumulators[c].count_row();
    p.last_group = g;
  }
  return i;
}

bool GroupingSink::takes_blocks() const noexcept { return plan_->block_key; }

types::Result<void> GroupingSink::add(const Row& row) {
  Plan& p = *plan_;
  const std::size_t call_count = p.calls.size();
  // A single integer key: its group is found without key bytes, and the
  // bytes are made once per group (a float or other key of the same group
  // still meets it in the byte index).
  std::optional<std::int64_t> integer_key;
  types::ScalarValue scalar;
  bool scalar_known = false;
  if (p.single_key) {
    ItemPlan& plan = p.items[*p.single_key];
    if (plan.variable) {
      const BindingValue* b = plan.variable->find(row);
      const ResultValue* v = b ? b->as_value() : nullptr;
      const types::ScalarValue* sv = v ? v->as_scalar() : nullptr;
      if (sv && sv->kind() == types::ValueKind::Integer) integer_key = sv->as_integer();
    } else {
      scalar_known = QV_TRY(evaluate_scalar(projection_.items[*p.single_key].expression, row, env_, scalar));
      if (scalar_known && scalar.kind() == types::ValueKind::Integer) integer_key = scalar.as_integer();
    }
    if (integer_key) {
      const std::uint32_t g = p.integers.find(*integer_key);
      if (g != IntegerGroups::kNone) {
        p.evaluate_shared(row, env_);
        p.add_to_group(g, row, env_);
        p.last_group = g;
        return {};
      }
    }
  }
  const GraphReadView& view = state_.view();
  const BindingValue absent;
  std::string& key = p.key;
  key.clear();
  for (std::size_t k = 0; k < p.items.size(); ++k) {
    ItemPlan& plan = p.items[k];
    if (plan.kind == ItemPlan::Kind::Grouping) {
      if (plan.variable) {
        const BindingValue* b = plan.variable->find(row);
        QV_CHECK(append_binding_key(key, b ? *b : absent, view));
      } else {
        // A scalar key is keyed as its binding would be, without the box.
        const Expression& e = projection_.items[k].expression;
        types::ScalarValue s;
        if (p.single_key == k && scalar_known) {
          equality_key::append_scalar(key, scalar);
        } else if (p.single_key != k && QV_TRY(evaluate_scalar(e, row, env_, s))) {
          equality_key::append_scalar(key, s);
        } else {
          BindingValue b = QV_TRY(evaluate_row_binding(e, row, env_));
          QV_CHECK(append_binding_key(key, b, view));
        }
      }
    } else if (plan.kind == ItemPlan::Kind::Star) {
      ResultValue::List values;
      values.reserve(row.size());
      for (const auto& [name, binding] : row) {
        values.push_back(QV_TRY(execution::binding_to_result(binding, RenderView(view))));
      }
      equality_key::append_value(key, ResultValue(std::move(values)));
    }
  }
  const std::size_t g = p.index.find_or_add(key, p.groups.size(), p.groups);
  if (g == p.groups.size()) {
    if (g >= IntegerGroups::kNone) return types::fail(types::ErrorCode::ResultBudgetExceeded, "too many groups");
    // A copy shares the row's entries: a lent row that changes later
    // copies them first.
    p.groups.push_back({key, row});
    p.accumulators.resize(p.accumulators.size() + call_count);
  }
  if (integer_key) p.integers.add(*integer_key, static_cast<std::uint32_t>(g));
  p.evaluate_shared(row, env_);
  p.add_to_group(g, row, env_);
  p.last_group = g;
  return {};
}

types::Result<void> GroupingSink::add_repeated(const Row& row, std::uint64_t times) {
  if (times == 0) return {};
  QV_CHECK(add(row));
  Plan& p = *plan_;
  const std::size_t call_count = p.calls.size();
  AggregateAccumulator* group_accumulators = p.accumulators.data() + p.last_group * call_count;
  // One call at a time: each accumulator still takes the rows in order, and
  // no accumulator reads another's. An argument that reads nothing random
  // has the same value in every copy of the row: it is evaluated once.
  for (std::size_t c = 0; c < call_count; ++c) {
    AggregateAccumulator& a = group_accumulators[c];
    const AggregateCall& call = p.calls[c];
    const bool once = call.argument && !call.variable && call.kind != AggregateKind::Collect &&
                      !expression::contains_volatile_function(*call.argument);
    types::ScalarValue value;
    const types::Result<bool> scalar =
        once ? evaluate_scalar(*call.argument, row, env_, value) : types::Result<bool>(false);
    if ((call.star || (scalar && *scalar)) && a.add_copies(call, row, call.star ? nullptr : &value, times - 1)) {
      continue;
    }
    for (std::uint64_t i = 1; i < times; ++i) {
      QV_CHECK(poll_row(i, env_.context));
      if (once) {
        a.add_row_evaluated(call, row, env_, scalar, value);
      } else {
        a.add_row(call, row, env_);
      }
    }
  }
  return {};
}

types::Result<Rows> GroupingSink::finish() {
  Plan& p = *plan_;
  const std::size_t call_count = p.calls.size();
  std::vector<Group>& groups = p.groups;
  if (groups.empty()) {
    if (p.any_grouping) return Rows{};
    groups.push_back({std::string(), std::nullopt});
    p.accumulators.resize(call_count);
  }

  // ---- one output row per group, in key order
  std::vector<std::size_t> order(groups.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return groups[a].key < groups[b].key; });
  Rows out;
  out.reserve(groups.size());
  for (std::size_t g : order) {
    Row base = groups[g].first_row ? std::move(*groups[g].first_row) : Row();
    Row output = keep_input_ ? base : Row();
    AggregateAccumulator* group_accumulators = p.accumulators.data() + g * call_count;
    for (std::size_t k = 0; k < p.items.size(); ++k) {
      const ItemPlan& plan = p.items[k];
      switch (plan.kind) {
        case ItemPlan::Kind::Star:
          for (const auto& name : star_) {
            if (const BindingValue* b = base.get(name)) output.insert(name, *b);
          }
          continue;
        case ItemPlan::Kind::Grouping:
          output.insert(names_[k], QV_TRY(projection_binding(projection_.items[k].expression, base, env_)));
          continue;
        case ItemPlan::Kind::DirectAggregate:
          output.insert(names_[k], QV_TRY(group_accumulators[plan.first_call].finish(p.calls[plan.first_call], env_)));
          continue;
        case ItemPlan::Kind::Aggregate: {
          // Outside its aggregate calls the item reads the group's first row.
          Row aggregation = base;
          for (std::size_t j = 0; j < plan.call_count; ++j) {
            const std::size_t c = plan.first_call + j;
            aggregation.insert(placeholder_name(j), QV_TRY(group_accumulators[c].finish(p.calls[c], env_)));
          }
          output.insert(names_[k], QV_TRY(evaluate_row_binding(plan.rewritten, aggregation, env_)));
          continue;
        }
      }
    }
    out.push_back(std::move(output));
  }
  if (projection_.distinct) QV_CHECK(deduplicate_rows(out, state_.view()));
  return out;
}

types::Result<Rows> aggregate_projection(Rows rows, const Projection& projection, bool keep_input,
                                         std::span<const std::string> names, const std::vector<std::string>& star,
                                         ExecutionState& state, const ExecutionContext& context) {
  GroupingSink sink(projection, keep_input, std::vector<std::string>(names.begin(), names.end()), star, state, context);
  // Blocks of rows, polled as a row loop polls; the group keeps its first
  // row, the rest are dropped once their block is read.
  constexpr std::size_t kRows = 1024;
  static_assert(kPollStride % kRows == 0);
  const std::span<const Row> all(rows);
  for (std::size_t at = 0; at < rows.size(); at += kRows) {
    QV_CHECK(poll_row(at, context));
    const std::size_t n = std::min(kRows, rows.size() - at);
    QV_CHECK(sink.add_rows(all.subspan(at, n)));
    for (std::size_t r = at; r < at + n; ++r) rows[r] = Row();
  }
  return sink.finish();
}

}  // namespace qv::cypher::exec
