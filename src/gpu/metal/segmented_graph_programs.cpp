#include "gpu/metal/segmented_graph_programs.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "execution/backend/execution_backend.h"
#include "execution/backend/resident_reference.h"
#include "execution/backend/resident_segmented_key.h"
#include "execution/backend/resident_segmented_words.h"
#include "execution/result/arithmetic.h"
#include "execution/result/order.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/device_work.h"
#include "gpu/shaders/segmented_pipelines.h"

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

// The values the device's arithmetic holds at once.
constexpr std::size_t kArithmeticDepth = 16;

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
  // The rows' texts, which the cells' payloads index.
  std::vector<std::uint8_t>* arena = nullptr;
  std::uint64_t count = 0;
  std::vector<Cell> grid;
  // The elements of the lists a projection made, which the list cells
  // index, and their texts.
  std::vector<Cell> elements;
  std::vector<std::uint8_t> element_arena;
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
    return fail(ErrorCode::GpuAdmissionFailure,
                "native Metal segmented graph expression requires a different value type");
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

// The text of a string literal, if `e` is one.
const std::string* text_literal(const Expr& e) {
  return e.kind == EKind::Literal && e.literal.kind == LiteralKind::String ? &e.literal.text : nullptr;
}

// The slot of the first WHEN of a simple CASE on `variable` equal to
// `name` whose THEN `then` takes; none if no WHEN is. Every WHEN is a text
// (checked by the caller).
template <typename Then>
std::optional<Slot> case_slot(const Expr& c, const std::string& name, Then then) {
  for (std::size_t i = 0; i + 1 < c.children.size(); i += 2) {
    if (*text_literal(c.children[i]) == name) return then(c.children[i + 1]);
  }
  return std::nullopt;
}

// Whether `c` is CASE `variable` WHEN text THEN ... ELSE `otherwise` END,
// each THEN read by `then` (which gives its slot or nothing).
template <typename Then>
bool simple_text_case(const Expr& c, Slot variable, Then then, std::initializer_list<LiteralKind> otherwise) {
  if (c.kind != EKind::Case || !c.operand || c.operand->kind != EKind::Slot || c.operand->slot != variable ||
      c.children.size() % 2 != 0) {
    return false;
  }
  if (c.default_ && (c.default_->kind != EKind::Literal ||
                     std::find(otherwise.begin(), otherwise.end(), c.default_->literal.kind) == otherwise.end() ||
                     (c.default_->literal.kind == LiteralKind::Boolean && c.default_->literal.boolean))) {
    return false;
  }
  for (std::size_t i = 0; i < c.children.size(); i += 2) {
    if (!text_literal(c.children[i]) || !then(c.children[i + 1])) return false;
  }
  return true;
}

// The key-value list `e` is, over slots of `slots`: a comprehension over a
// literal list of texts that keeps a name where its tested slot is not
// null and maps it to name + separator + its value slot.
std::optional<SegmentedGraphPlan::KeyValueBinding> key_value_list(const Expr& e, const std::set<Slot>& slots) {
  if (e.kind != EKind::ListComprehension || e.children.size() != 1 || !e.predicate || !e.projection) return {};
  const Expr& list = e.children[0];
  if (list.kind != EKind::Literal || list.literal.kind != LiteralKind::List) return {};
  const Slot k = e.slot;
  const auto column = [&](const Expr& x) { return x.kind == EKind::Slot && x.slot != k && slots.contains(x.slot); };
  const auto not_null = [&](const Expr& x) {
    return x.kind == EKind::IsNull && x.negated && x.children.size() == 1 && column(x.children[0]);
  };
  const Expr& has = *e.predicate;
  if (!simple_text_case(has, k, not_null, {LiteralKind::Null, LiteralKind::Boolean})) return {};
  const Expr& joined = *e.projection;
  if (joined.kind != EKind::Binary || joined.binary != Binary::Add || joined.children.size() != 2) return {};
  const Expr& head = joined.children[0];
  if (head.kind != EKind::Binary || head.binary != Binary::Add || head.children.size() != 2 ||
      head.children[0].kind != EKind::Slot || head.children[0].slot != k || !text_literal(head.children[1])) {
    return {};
  }
  const Expr& value = joined.children[1];
  if (!simple_text_case(value, k, column, {LiteralKind::Null})) return {};
  SegmentedGraphPlan::KeyValueBinding b;
  b.separator = *text_literal(head.children[1]);
  for (const auto& item : list.literal.items) {
    if (item.kind != LiteralKind::String) return {};
    b.names.push_back(item.text);
    b.tested.push_back(case_slot(has, item.text, [](const Expr& x) { return x.children[0].slot; }));
    b.values.push_back(case_slot(value, item.text, [](const Expr& x) { return x.slot; }));
  }
  return b;
}

// `run`: the program's source is a range whose stages before the aggregate
// keep that run of its values; its one binding, 0, is the value.
Result<SegmentedGraphPlan> plan(const ResidentSegmentedAggregationRequest& q, const SegmentedRangePlan* run) {
  const src::GraphRelation* g = graph_source(q);
  if (!g && !run) {
    return fail(ErrorCode::GpuAdmissionFailure, "Metal segmented graph encoder received a different source");
  }
  const auto& stages = q.program->stages;
  const execution::nr::FinalProject* last = g ? execution::resident_segmented_final_projection(g->request) : nullptr;
  if (g && !last) return fail(ErrorCode::Internal, "validated segmented graph source lost its final projection");
  SegmentedGraphPlan plan;
  // The binding a slot names, if it names one.
  const auto bound = [&](Slot slot) -> std::optional<std::uint16_t> {
    if (g) return binding_of(*g, slot);
    if (std::find(run->slots.begin(), run->slots.end(), slot) != run->slots.end()) return std::uint16_t{0};
    return std::nullopt;
  };
  if (run) {
    plan.range = SegmentedGraphPlan::RangeRun{run->start, run->step, run->count, run->cardinalities};
    plan.aggregate_stage = run->aggregate_stage;
  }
  // UNWIND keys(n) AS k: the keys of a bound entity, unwound straight away.
  std::optional<Slot> unwound;
  if (g && stages.size() > 2) {
    const auto* keys = std::get_if<op::PropertyKeys>(&stages[0].operation);
    const auto* unwind = std::get_if<op::Unwind>(&stages[1].operation);
    const auto binding = keys ? bound(keys->input) : std::nullopt;
    const auto list = unwind ? bare_slot(unwind->expression) : std::nullopt;
    if (keys && unwind && binding && list == keys->output && !bound(keys->output) && !bound(unwind->output) &&
        unwind->output != keys->output) {
      const auto kind = last->bindings[g->bindings[*binding].relation_output].source.kind();
      const bool node = keys->kind == execution::ResidentQuantifierEntityKind::Node;
      if (kind != (node ? execution::ResidentNullableRelationBindingKind::Node
                        : execution::ResidentNullableRelationBindingKind::Relationship)) {
        return fail(ErrorCode::GpuAdmissionFailure, "Metal PropertyKeys source is not its sealed nullable entity kind");
      }
      SegmentedGraphPlan::KeysUnwind k{*binding, node, {}, 0};
      k.order.resize(keys->descriptors.size());
      std::iota(k.order.begin(), k.order.end(), 0);
      std::sort(k.order.begin(), k.order.end(),
                [&](std::size_t a, std::size_t b) { return keys->descriptors[a].name < keys->descriptors[b].name; });
      plan.keys = std::move(k);
      plan.aggregate_stage = 2;
      unwound = unwind->output;
    }
  }
  const std::size_t at = plan.aggregate_stage;
  const auto* aggregate = stages.size() <= at ? nullptr : std::get_if<op::Aggregate>(&stages[at].operation);
  if (!aggregate) {
    const auto first = std::find_if(stages.begin(), stages.end(), [](const auto& stage) {
      return std::holds_alternative<op::Aggregate>(stage.operation);
    });
    if (first == stages.end())
      return fail(ErrorCode::GpuAdmissionFailure, "Metal segmented graph program omits aggregation");
    if (plan.keys) {
      return fail(ErrorCode::GpuAdmissionFailure,
                  "Metal segmented graph program must aggregate before post-processing");
    }
    if (g && std::holds_alternative<op::PropertyKeys>(stages[0].operation)) {
      const auto* unwind = stages.size() > 1 ? std::get_if<op::Unwind>(&stages[1].operation) : nullptr;
      const auto list = unwind ? bare_slot(unwind->expression) : std::nullopt;
      if (list != std::get<op::PropertyKeys>(stages[0].operation).output) {
        return fail(ErrorCode::GpuAdmissionFailure, "Metal PropertyKeys requires its exact adjacent Slot UNWIND stage");
      }
    }
    // One ORDER or property read before the aggregate is a shape the
    // device could take; the others are not.
    const bool one = first - stages.begin() == 1 && (std::holds_alternative<op::Order>(stages[0].operation) ||
                                                     std::holds_alternative<op::PropertyValue>(stages[0].operation) ||
                                                     std::holds_alternative<op::PropertyKeys>(stages[0].operation));
    if (g && !one && !std::holds_alternative<op::PropertyKeys>(stages[0].operation)) {
      return fail(ErrorCode::GpuAdmissionFailure, "Metal segmented graph admits at most one pre-aggregate ORDER stage");
    }
    return refused("a row stage before its aggregate");
  }
  // A bare slot the aggregate reads: a bound column or the unwound key.
  const auto column_of = [&](const Expr& e) -> std::optional<std::uint16_t> {
    const auto slot = bare_slot(e);
    if (slot && unwound && *slot == *unwound) return SegmentedGraphPlan::kUnwoundKey;
    return slot ? bound(*slot) : std::nullopt;
  };
  // Integer arithmetic over what the aggregate reads, as postfix steps.
  using Step = SegmentedGraphPlan::ArithmeticStep;
  // `why`: the reason an expression has no steps, where it is one the
  // device names; else left empty.
  std::string_view why;
  const auto arithmetic = [&](const Expr& e, std::vector<Step>& steps, auto& self) -> bool {
    using B = execution::ResidentQuantifierBinary;
    switch (e.kind) {
      case EKind::Slot: {
        const auto binding = column_of(e);
        if (!binding) why = "Metal segmented graph source expression references a non-source slot";
        if (!binding) return false;
        steps.push_back({Step::Op::Column, *binding, 0, 0});
        return true;
      }
      case EKind::Literal:
        if (e.literal.kind == execution::ResidentQuantifierValue::Kind::Integer) {
          steps.push_back({Step::Op::Literal, 0, e.literal.integer, 0});
          return true;
        }
        if (e.literal.kind == LiteralKind::String || e.literal.kind == LiteralKind::List ||
            e.literal.kind == LiteralKind::Map) {
          why = "Metal segmented graph expressions do not admit literal documents or strings";
        }
        if (e.literal.kind != execution::ResidentQuantifierValue::Kind::Null) return false;
        steps.push_back({Step::Op::Null, 0, 0, 0});
        return true;
      case EKind::Binary: {
        constexpr B kOperators[] = {B::Add, B::Subtract, B::Multiply, B::Divide, B::Modulo};
        const auto* at = std::find(std::begin(kOperators), std::end(kOperators), e.binary);
        if (e.binary == B::Or || e.binary == B::Xor || e.binary == B::And || e.binary == B::StartsWith ||
            e.binary == B::EndsWith || e.binary == B::Contains) {
          why = "Metal segmented graph expression uses an unsupported binary operation";
        }
        if (e.children.size() != 2 || at == std::end(kOperators)) return false;
        if (!self(e.children[0], steps, self) || !self(e.children[1], steps, self)) return false;
        steps.push_back({Step::Op::Binary, 0, 0, static_cast<std::uint8_t>(at - std::begin(kOperators))});
        return true;
      }
      case EKind::Unary:
        if (e.children.size() != 1 || e.unary == execution::ResidentQuantifierUnary::Not) return false;
        if (!self(e.children[0], steps, self)) return false;
        steps.push_back(
            {e.unary == execution::ResidentQuantifierUnary::Negative ? Step::Op::Negate : Step::Op::Keep, 0, 0, 0});
        return true;
      case EKind::IsNull: return false;
      case EKind::Function: {
        // size, head and coalesce have a device form the arithmetic lacks.
        using F = execution::ResidentQuantifierFunction;
        const bool one = e.children.size() == 1 && (e.function == F::Size || e.function == F::Head);
        if (!one && !(e.function == F::Coalesce && !e.children.empty()))
          why = "Metal segmented graph expression has no complete native lowering";
        return false;
      }
      default: why = "Metal segmented graph expression has no complete native lowering"; return false;
    }
  };
  // The program of an expression that is not a bound column, within the
  // device's stack; none where it is not integer arithmetic.
  const auto program_of = [&](const Expr& e) -> std::optional<std::vector<Step>> {
    std::vector<Step> steps;
    why = {};
    if (!arithmetic(e, steps, arithmetic)) return std::nullopt;
    std::size_t depth = 0, deepest = 0;
    for (const Step& step : steps) {
      depth += step.op == Step::Op::Column || step.op == Step::Op::Literal || step.op == Step::Op::Null;
      deepest = std::max(deepest, depth);
      depth -= step.op == Step::Op::Binary;
    }
    if (deepest > kArithmeticDepth) return std::nullopt;
    return steps;
  };
  bool entity_keys = false;
  for (const auto& group : aggregate->groups) {
    auto binding = column_of(group.expression);
    std::vector<Step> steps;
    if (!binding) {
      auto program = program_of(group.expression);
      if (bare_slot(group.expression)) {
        return fail(ErrorCode::GpuAdmissionFailure, "Metal segmented graph grouping references a non-source slot");
      }
      if (!program && !why.empty()) return fail(ErrorCode::GpuAdmissionFailure, "{}", why);
      if (!program) return refused("a grouping key other than a bound column or integer arithmetic");
      steps = std::move(*program);
      binding = SegmentedGraphPlan::kComputed;
    }
    plan.key_bindings.push_back(*binding);
    plan.key_programs.push_back(std::move(steps));
    if (g && *binding != SegmentedGraphPlan::kUnwoundKey && *binding != SegmentedGraphPlan::kComputed)
      entity_keys |= last->bindings[g->bindings[*binding].relation_output].source.variant == Variant::Entity;
  }
  std::set<Slot> reduced;
  for (const auto& r : aggregate->reductions) {
    std::optional<std::uint16_t> binding;
    std::vector<Step> steps;
    if (r.input) {
      binding = column_of(*r.input);
      if (!binding) {
        auto program = program_of(*r.input);
        if (bare_slot(*r.input)) {
          return fail(ErrorCode::GpuAdmissionFailure, "Metal segmented graph reduction references a non-source slot");
        }
        if (!program && !why.empty()) return fail(ErrorCode::GpuAdmissionFailure, "{}", why);
        if (!program) return refused("an aggregate over an expression other than integer arithmetic");
        steps = std::move(*program);
        binding = SegmentedGraphPlan::kComputed;
      }
    }
    plan.input_bindings.push_back(binding);
    plan.input_programs.push_back(std::move(steps));
    reduced.insert(r.output);
  }
  // The later stages over the slots the aggregate leaves; a reduction read
  // by one of them or by an output puts the groups in the host's order.
  std::set<Slot> slots;
  for (const auto& group : aggregate->groups) slots.insert(group.output);
  slots.insert(reduced.begin(), reduced.end());
  // The slots that hold a collected list, which an UNWIND may read: every
  // cell of one is a list (an empty one for a group without values).
  std::set<Slot> lists;
  for (const auto& r : aggregate->reductions)
    if (r.kind == Kind::Collect) lists.insert(r.output);
  bool read = false;
  for (std::size_t i = at + 1; i < stages.size(); ++i) {
    const auto& operation = stages[i].operation;
    if (std::holds_alternative<op::Skip>(operation) || std::holds_alternative<op::Limit>(operation)) continue;
    if (const auto* unwind = std::get_if<op::Unwind>(&operation)) {
      const auto slot = bare_slot(unwind->expression);
      if (!slot || !lists.contains(*slot) || slots.contains(unwind->output))
        return refused("an UNWIND of anything but a collected list after its aggregate");
      read |= reduced.contains(*slot);
      slots.insert(unwind->output);
      continue;
    }
    if (const auto* order = std::get_if<op::Order>(&operation)) {
      for (const auto& k : order->keys) {
        const auto slot = bare_slot(k.expression);
        if (!slot || !slots.contains(*slot)) return refused("an ordering by an expression");
        read |= reduced.contains(*slot);
      }
      continue;
    }
    if (const auto* value = std::get_if<op::PropertyValue>(&operation)) {
      if (!g || !slots.contains(value->input) || reduced.contains(value->input) || slots.contains(value->output))
        return refused("a property read of a reduction");
      slots.insert(value->output);
      plan.property_reads = true;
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
      return fail(ErrorCode::GpuAdmissionFailure,
                  "Metal segmented graph program contains an unsupported aggregate or stage");
    }
    std::set<Slot> next = project->keep_scope ? slots : std::set<Slot>{};
    std::set<Slot> next_lists = project->keep_scope ? lists : std::set<Slot>{};
    for (std::size_t j = 0; j < project->bindings.size(); ++j) {
      const auto& b = project->bindings[j];
      next.insert(b.output);
      next_lists.erase(b.output);
      if (auto listed = key_value_list(b.expression, slots)) {
        for (const auto& s : {listed->tested, listed->values})
          for (const auto& slot : s) read |= slot && reduced.contains(*slot);
        listed->stage = i;
        listed->binding = j;
        plan.key_value_lists.push_back(std::move(*listed));
        continue;
      }
      const auto slot = bare_slot(b.expression);
      if (!slot || !slots.contains(*slot)) return refused("a projection that computes");
      read |= reduced.contains(*slot);
      if (lists.contains(*slot)) next_lists.insert(b.output);
    }
    slots = std::move(next);
    lists = std::move(next_lists);
  }
  for (const auto& out : q.program->outputs) read |= reduced.contains(out.source);
  plan.host_order = !aggregate->groups.empty() && read;
  plan.entity_keys = entity_keys;
  return plan;
}

// The bindings the computed columns read, each once, in the order first
// read: the grouped relation's columns after the keys and inputs.
std::vector<std::uint16_t> arithmetic_operands(const SegmentedGraphPlan& plan) {
  std::vector<std::uint16_t> out;
  for (const auto* programs : {&plan.key_programs, &plan.input_programs})
    for (const auto& steps : *programs)
      for (const auto& step : steps)
        if (step.op == SegmentedGraphPlan::ArithmeticStep::Op::Column &&
            std::find(out.begin(), out.end(), step.binding) == out.end())
          out.push_back(step.binding);
  return out;
}

// The device's program words: per computed column its step count and
// column, then three words a step, columns by their place in the grouped
// relation.
std::vector<std::uint32_t> arithmetic_words(const SegmentedGraphPlan& plan, std::uint64_t& programs) {
  using Op = SegmentedGraphPlan::ArithmeticStep::Op;
  const std::vector<std::uint16_t> operands = arithmetic_operands(plan);
  std::uint32_t base = static_cast<std::uint32_t>(plan.key_bindings.size());
  for (const auto& b : plan.input_bindings) base += b.has_value();
  std::vector<std::uint32_t> words;
  programs = 0;
  std::uint32_t column = 0;
  const auto add = [&](const std::vector<SegmentedGraphPlan::ArithmeticStep>& steps) {
    if (!steps.empty()) {
      ++programs;
      words.push_back(static_cast<std::uint32_t>(steps.size()));
      words.push_back(column);
      for (const auto& step : steps) {
        const auto literal = static_cast<std::uint64_t>(step.literal);
        switch (step.op) {
          case Op::Column: {
            const auto at = std::find(operands.begin(), operands.end(), step.binding) - operands.begin();
            words.insert(words.end(), {0u, base + static_cast<std::uint32_t>(at), 0u});
            break;
          }
          case Op::Literal:
            words.insert(words.end(),
                         {1u, static_cast<std::uint32_t>(literal), static_cast<std::uint32_t>(literal >> 32)});
            break;
          case Op::Null: words.insert(words.end(), {2u, 0u, 0u}); break;
          case Op::Binary: words.insert(words.end(), {3u, step.binary, 0u}); break;
          case Op::Negate: words.insert(words.end(), {4u, 0u, 0u}); break;
          case Op::Keep: words.insert(words.end(), {5u, 0u, 0u}); break;
        }
      }
    }
    ++column;
  };
  for (const auto& steps : plan.key_programs) add(steps);
  for (std::size_t i = 0; i < plan.input_bindings.size(); ++i) {
    if (plan.input_bindings[i]) add(plan.input_programs[i]);
  }
  return words;
}

// The grouped request before its rows: the request's identity, and its
// columns by the binding each reads (the keys, then each reduction's
// input, then the bindings the computed columns read).
struct GroupedFrame {
  ResidentSegmentedAggregationRequest request;
  std::vector<std::uint16_t> columns;
  std::uint64_t collects = 0;  // reductions whose result may be a list
  std::uint64_t width = 0;     // keys and reductions
  std::size_t stage = 0;       // the aggregate's
};

Result<GroupedFrame> grouped_frame(const ResidentSegmentedAggregationRequest& q, const SegmentedGraphPlan& plan) {
  const auto& stage = q.program->stages[plan.aggregate_stage];
  const auto& aggregate = std::get<op::Aggregate>(stage.operation);
  GroupedFrame frame;
  frame.stage = plan.aggregate_stage;
  std::uint64_t& collects = frame.collects;
  std::uint64_t& width = frame.width;
  std::vector<std::uint16_t>& columns = frame.columns;
  ResidentSegmentedAggregationRequest& grouped = frame.request;
  grouped.project = q.project;
  grouped.expected_bookmark = q.expected_bookmark;
  grouped.expected_graph_revision = q.expected_graph_revision;
  grouped.expected_layout_version = q.expected_layout_version;
  grouped.execution = q.execution;
  grouped.segmentation_obligation = stage.obligation;
  // The grouped relation's columns: the keys, then each reduction's input.
  // The grouped relation's columns by the binding each reads.
  for (const std::uint16_t b : plan.key_bindings) {
    grouped.grouping_columns.push_back(static_cast<std::uint16_t>(columns.size()));
    columns.push_back(b);
  }
  width = plan.key_bindings.size();
  for (std::size_t i = 0; i < aggregate.reductions.size(); ++i) {
    const auto& r = aggregate.reductions[i];
    std::optional<std::uint16_t> input;
    if (const auto b = plan.input_bindings[i]) {
      input = static_cast<std::uint16_t>(columns.size());
      columns.push_back(*b);
    }
    grouped.aggregates.push_back({r.kind, input, r.distinct, r.percentile});
    grouped.aggregate_obligations.push_back(r.obligation);
    collects += r.kind == Kind::Collect || r.kind == Kind::Minimum || r.kind == Kind::Maximum;
    ++width;
  }
  // The bindings computed columns read, after the others.
  for (const std::uint16_t b : arithmetic_operands(plan)) columns.push_back(b);
  if (columns.size() > execution::kSegmentedMaxColumns) {
    return fail(ErrorCode::GpuAdmissionFailure, "Metal segmented graph source exceeds native column width");
  }
  return frame;
}

// The request once its `rows_in` rows are in: its output capacities, and
// it validated.
Result<ResidentSegmentedAggregationRequest> bounded(const ResidentSegmentedAggregationRequest& q, GroupedFrame frame,
                                                    std::uint64_t rows_in) {
  const auto& program = *q.program;
  const auto& aggregate = std::get<op::Aggregate>(program.stages[frame.stage].operation);
  ResidentSegmentedAggregationRequest& grouped = frame.request;
  const std::uint64_t collects = frame.collects;
  const std::uint64_t width = frame.width;
  const std::uint64_t groups = aggregate.groups.empty() ? 1 : std::max<std::uint64_t>(rows_in, 1);
  grouped.maximum_output_groups = static_cast<std::uint32_t>(std::min<std::uint64_t>(groups, q.maximum_output_groups));
  // Every top-level cell, and the elements chosen lists could bring.
  const std::uint64_t elements = collects * std::max<std::uint64_t>(rows_in, 1) * (program.maximum_list_items + 1);
  grouped.maximum_output_cells = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      execution::kSegmentedMaxCells, std::uint64_t{grouped.maximum_output_groups} * width +
                                         std::min<std::uint64_t>(elements, execution::kSegmentedMaxCells)));
  grouped.maximum_output_arena_bytes = q.maximum_output_arena_bytes;
  QV_CHECK(ResidentSegmentedAggregationRequest::validate(grouped));
  return std::move(grouped);
}

Result<ResidentSegmentedAggregationRequest> grouped_request(const ResidentSegmentedAggregationRequest& q,
                                                            const SegmentedGraphPlan& plan,
                                                            const execution::ResidentNullableRelationResult& relation,
                                                            std::span<const std::uint8_t> presence) {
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
  // Per source row the keys it unwinds to, checked as the reference's
  // UNWIND checks each list: its items, then the rows so far.
  const std::size_t key_count = plan.keys ? plan.keys->order.size() : 0;
  std::vector<std::uint32_t> held;
  if (plan.keys) {
    if (presence.size() != rows * key_count)
      return fail(ErrorCode::Internal, "Metal segmented property keys lost their presence");
    held.resize(rows);
    std::uint64_t unwound = 0;
    for (std::uint64_t r = 0; r < rows; ++r) {
      for (std::size_t k = 0; k < key_count; ++k) held[r] += presence[r * key_count + k];
      if (held[r] > program.maximum_list_items) {
        return fail(ErrorCode::ResultBudgetExceeded, "sealed segmented UNWIND list exceeds its admitted list items");
      }
      if (unwound + held[r] > program.maximum_intermediate_rows) {
        return fail(ErrorCode::ResultBudgetExceeded, "sealed segmented UNWIND exceeded its intermediate-row budget");
      }
      unwound += held[r];
    }
  }
  const auto* keys = plan.keys ? &std::get<op::PropertyKeys>(program.stages[plan.keys->stage].operation) : nullptr;
  GroupedFrame frame = QV_TRY(grouped_frame(q, plan));
  ResidentSegmentedAggregationRequest& grouped = frame.request;
  const std::vector<std::uint16_t>& columns = frame.columns;
  ResidentSegmentedRelation& in = grouped.input;
  in.column_count = static_cast<std::uint16_t>(columns.size());
  const auto cell = [&](std::uint16_t binding, std::uint64_t r, const std::string* key) -> Cell {
    if (binding == SegmentedGraphPlan::kComputed) return {};  // written on the device
    if (binding != SegmentedGraphPlan::kUnwoundKey)
      return graph_cell(relation.columns[g.bindings[binding].relation_output], r, in.arena);
    const Cell c{Tag::String, in.arena.size(), key->size()};
    in.arena.insert(in.arena.end(), key->begin(), key->end());
    return c;
  };
  // Every row's cells at once: grown a cell at a time, the copies of the
  // growing vector cost more than the cells.
  {
    std::uint64_t made = rows;
    if (keys) made = std::accumulate(held.begin(), held.end(), std::uint64_t{0});
    in.cells.reserve(made * columns.size());
  }
  std::uint64_t in_rows = 0;
  for (std::uint64_t r = 0; r < rows; ++r) {
    if (!keys) {
      for (const std::uint16_t b : columns) in.cells.push_back(cell(b, r, nullptr));
      ++in_rows;
      continue;
    }
    for (std::size_t k = 0; k < key_count; ++k) {
      if (presence[r * key_count + k] == 0) continue;
      const std::string& name = keys->descriptors[plan.keys->order[k]].name;
      for (const std::uint16_t b : columns) in.cells.push_back(cell(b, r, &name));
      ++in_rows;
    }
  }
  in.row_count = static_cast<std::uint32_t>(in_rows);
  return bounded(q, std::move(frame), in_rows);
}

// The run's values, one row each: every column but a computed one holds
// the value.
Result<ResidentSegmentedAggregationRequest> range_grouped_request(const ResidentSegmentedAggregationRequest& q,
                                                                  const SegmentedGraphPlan& plan) {
  if (!plan.range) return fail(ErrorCode::Internal, "Metal segmented range aggregate lost its run");
  const auto& run = *plan.range;
  if (run.count > q.program->maximum_intermediate_rows) {
    return fail(ErrorCode::ResultBudgetExceeded,
                "sealed segmented pre-aggregate rows exceed the configured intermediate row budget");
  }
  GroupedFrame frame = QV_TRY(grouped_frame(q, plan));
  const std::vector<std::uint16_t>& columns = frame.columns;
  if (run.count * columns.size() > execution::kSegmentedMaxCells) {
    return fail(ErrorCode::GpuAdmissionFailure, "Metal segmented graph source exceeds the bounded cell ABI");
  }
  ResidentSegmentedRelation& in = frame.request.input;
  in.column_count = static_cast<std::uint16_t>(columns.size());
  in.row_count = static_cast<std::uint32_t>(run.count);
  in.cells.resize(run.count * columns.size());
  // Every value of the run lies in the range, so stepping never overflows.
  std::uint64_t x = static_cast<std::uint64_t>(run.start);
  const auto step = static_cast<std::uint64_t>(run.step);
  Cell* at = in.cells.data();
  for (std::uint64_t r = 0; r < run.count; ++r, x += step) {
    for (const std::uint16_t b : columns)
      *at++ = b == SegmentedGraphPlan::kComputed ? Cell{} : Cell{Tag::Integer, x, 0};
  }
  return bounded(q, std::move(frame), run.count);
}

namespace gather {

struct Args {
  std::uint64_t row_count;
  std::uint64_t value_rows;
  std::uint64_t validity_rows;
};

}  // namespace gather

Result<std::vector<std::optional<std::uint64_t>>> decode_gathered(std::span<const std::uint64_t> words,
                                                                  std::span<const std::uint32_t> entities) {
  const auto corrupt = [](std::string_view what) {
    return fail(ErrorCode::CorruptStorage, "Metal segmented property values {}", what);
  };
  if (words.size() % 2 != 0 || words.size() / 2 != entities.size()) return corrupt("have the wrong length");
  std::vector<std::optional<std::uint64_t>> out(entities.size());
  for (std::size_t r = 0; r < entities.size(); ++r) {
    const std::uint64_t held = words[2 * r], value = words[2 * r + 1];
    if (held > 1) return corrupt("carry a malformed held word");
    if (held == 0 && value != 0) return corrupt("carry a value of a row holding none");
    if (held == 1 && entities[r] == kNullableNullRow) return corrupt("give a null entity a value");
    if (held == 1) out[r] = value;
  }
  return out;
}

// The rows with one more column, `o.output`: each row's entity's value of
// the property, as the reference reads it (null for a null entity, an
// absent property or an entity without it), gathered on the device from
// the image's integer, float or text column. A property held in several
// columns or of another kind is refused.
Result<void> read_property(Rows& rows, const op::PropertyValue& o, const GpuResident& image,
                           const tensor::MetalDevice& device, const types::CancellationToken& cancel) {
  const auto input = rows.column(o.input);
  if (!input)
    return fail(ErrorCode::CorruptStorage, "sealed property-value transform references an absent entity slot");
  const bool node = o.kind == execution::ResidentQuantifierEntityKind::Node;
  const std::size_t width = rows.slots.size();
  std::vector<std::uint32_t> entities(rows.count);
  for (std::uint64_t r = 0; r < rows.count; ++r) {
    const Cell& c = rows.grid[r * width + *input];
    if (c.tag == Tag::Null) {
      entities[r] = kNullableNullRow;
      continue;
    }
    if (c.tag != (node ? Tag::Node : Tag::Relationship))
      return fail(ErrorCode::CorruptStorage, "sealed property-value transform received the wrong entity kind");
    if (c.payload >= kNullableNullRow)
      return fail(ErrorCode::CorruptStorage, "sealed property-value transform lost its canonical entity row");
    entities[r] = static_cast<std::uint32_t>(c.payload);
  }
  const auto& t = node ? image.node_properties : image.edge_properties;
  enum class Held : std::uint8_t { None, Integer, Float, Text };
  Held held = Held::None;
  const OptTensor* values = nullptr;
  const OptTensor* validity = nullptr;
  if (o.property) {
    const types::PropertyId p = *o.property;
    const bool elsewhere = t.booleans.contains(p) || t.dates.contains(p) || t.local_times.contains(p) ||
                           t.zoned_times.contains(p) || t.local_date_times.contains(p) ||
                           t.zoned_date_times.contains(p) || t.durations.contains(p) || t.mixed.contains(p) ||
                           t.lists.contains(p) || t.maps.contains(p) || t.bytes.contains(p) ||
                           t.byte_validity.contains(p) || t.composite_properties.contains(p);
    const int plain = static_cast<int>(t.integers.contains(p)) + static_cast<int>(t.floats.contains(p)) +
                      static_cast<int>(t.strings.contains(p));
    if (elsewhere || plain > 1) return refused("a property read of values other than numbers or texts");
    if (const auto it = t.integers.find(p); it != t.integers.end()) {
      held = Held::Integer;
      values = &it->second.values;
      validity = &it->second.validity;
    } else if (const auto f = t.floats.find(p); f != t.floats.end()) {
      held = Held::Float;
      values = &f->second.values;
      validity = &f->second.validity;
    } else if (const auto x = t.strings.find(p); x != t.strings.end()) {
      held = Held::Text;
      values = &x->second.ids;
      validity = &x->second.validity;
      if (!t.dictionary) return fail(ErrorCode::CorruptStorage, "Metal segmented property read lost its dictionary");
    }
    if (held != Held::None && (!*values || !*validity))
      return fail(ErrorCode::CorruptStorage, "Metal segmented property read lost its device column");
  }
  std::vector<std::optional<std::uint64_t>> read(rows.count);
  if (held != Held::None && rows.count != 0) {
    if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
    auto pipelines = shaders::metal_segmented_pipelines(device);
    if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));
    DeviceWork work(device);
    const BoundColumn v = QV_TRY(work.column(*values, held == Held::Text ? tensor::DType::U32 : tensor::DType::I64));
    const BoundColumn m = QV_TRY(work.column(*validity, tensor::DType::U8));
    mtl::Rc<mtl::Buffer> in = QV_TRY(work.upload(std::as_bytes(std::span(entities))));
    mtl::Rc<mtl::Buffer> out = QV_TRY(work.scratch(rows.count * 16));
    const gather::Args args{rows.count, v.count, m.count};
    const auto kernel =
        held == Held::Text ? shaders::SegmentedKernel::GatherIds : shaders::SegmentedKernel::GatherWords;
    work.dispatch((*pipelines)[kernel], {in, v, m, out}, args, rows.count);
    QV_CHECK(work.run());
    if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
    read = QV_TRY(
        decode_gathered(std::span(static_cast<const std::uint64_t*>(out->contents()), rows.count * 2), entities));
  }
  // Each text by its id, read once.
  std::map<std::uint32_t, std::string> named;
  if (held == Held::Text) {
    std::set<std::uint32_t> ids;
    for (const auto& v : read) {
      if (v && *v > UINT32_MAX) return fail(ErrorCode::CorruptStorage, "Metal segmented property read has a bad id");
      if (v) ids.insert(static_cast<std::uint32_t>(*v));
    }
    if (!ids.empty()) named = QV_TRY(resident_string_dictionary_lookup(*t.dictionary, ids));
    for (const std::uint32_t id : ids) {
      if (!named.contains(id)) return fail(ErrorCode::CorruptStorage, "Metal segmented property read has a bad id");
    }
  }
  std::vector<Cell> grid;
  grid.reserve(rows.count * (width + 1));
  for (std::uint64_t r = 0; r < rows.count; ++r) {
    grid.insert(grid.end(), rows.grid.begin() + static_cast<std::ptrdiff_t>(r * width),
                rows.grid.begin() + static_cast<std::ptrdiff_t>((r + 1) * width));
    Cell c;
    if (read[r] && held == Held::Integer) c = {Tag::Integer, *read[r], 0};
    if (read[r] && held == Held::Float) c = {Tag::Float, *read[r], 0};
    if (read[r] && held == Held::Text) {
      const std::string& text = named.at(static_cast<std::uint32_t>(*read[r]));
      // A scalar counts one item and no list, so only its bytes can pass
      // the stage's document bounds.
      if (text.size() > o.maximum_string_bytes) {
        return fail(ErrorCode::GpuAdmissionFailure,
                    "sealed segmented property value exceeds its generation-fenced document metrics");
      }
      c = {Tag::String, rows.arena->size(), text.size()};
      rows.arena->insert(rows.arena->end(), text.begin(), text.end());
    }
    grid.push_back(c);
  }
  rows.slots.push_back(o.output);
  rows.grid = std::move(grid);
  return {};
}

// The rows of an UNWIND of a collected list: each row once per element, in
// row order and then the list's order, with the element in one more
// column, `o.output`, as the reference unwinds them, its budgets checked in
// its order. A list of entities is refused (the reference reads entities
// only as bare slots, so the host answers).
Result<void> unwind_rows(Rows& rows, const op::Unwind& o, const execution::ResidentSegmentedAggregationProgram& p,
                         const types::CancellationToken& cancel) {
  const std::size_t width = rows.slots.size();
  const auto input = rows.column(*bare_slot(o.expression));
  if (!input) return fail(ErrorCode::Internal, "Metal segmented graph UNWIND lost its slot");
  std::uint64_t made = 0;
  for (std::uint64_t r = 0; r < rows.count; ++r) {
    const Cell& list = rows.grid[r * width + *input];
    if (list.tag == Tag::Null) continue;
    if (list.tag != Tag::List || list.payload + list.auxiliary > rows.elements.size())
      return fail(ErrorCode::Internal, "Metal segmented graph UNWIND read a cell that is not a collected list");
    for (std::uint64_t e = list.payload; e < list.payload + list.auxiliary; ++e) {
      const Tag t = rows.elements[e].tag;
      if (t == Tag::Node || t == Tag::Relationship) return refused("an UNWIND of collected entities");
    }
    if (list.auxiliary > p.maximum_list_items) {
      return fail(ErrorCode::ResultBudgetExceeded, "sealed segmented UNWIND list exceeds its admitted list items");
    }
    if (made + list.auxiliary > p.maximum_intermediate_rows) {
      return fail(ErrorCode::ResultBudgetExceeded, "sealed segmented UNWIND exceeded its intermediate-row budget");
    }
    made += list.auxiliary;
  }
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  std::vector<Cell> grid;
  grid.reserve(made * (width + 1));
  for (std::uint64_t r = 0; r < rows.count; ++r) {
    const Cell list = rows.grid[r * width + *input];
    if (list.tag == Tag::Null) continue;
    const auto row = rows.grid.begin() + static_cast<std::ptrdiff_t>(r * width);
    for (std::uint64_t e = list.payload; e < list.payload + list.auxiliary; ++e) {
      grid.insert(grid.end(), row, row + static_cast<std::ptrdiff_t>(width));
      // An element's text moves to the rows' texts, which row cells index.
      Cell c = rows.elements[e];
      if (text(c)) {
        const auto at = rows.element_arena.begin() + static_cast<std::ptrdiff_t>(c.payload);
        c.payload = rows.arena->size();
        rows.arena->insert(rows.arena->end(), at, at + static_cast<std::ptrdiff_t>(c.auxiliary));
      }
      grid.push_back(c);
    }
  }
  rows.slots.push_back(o.output);
  rows.grid = std::move(grid);
  rows.count = made;
  return {};
}

// `relation`: the graph relation the source gave, none for a range's run.
Result<ResidentSegmentedAggregationResult> finish(
    const ResidentSegmentedAggregationRequest& q, const SegmentedGraphPlan& plan,
    const execution::ResidentNullableRelationResult* relation, std::uint64_t aggregated_rows,
    const ResidentSegmentedRelation& grouped, const execution::ResidentReference* ids, const GpuResident* image,
    const tensor::MetalDevice& device, const types::CancellationToken& cancel) {
  const src::GraphRelation* g = graph_source(q);
  if (!g != !relation || !relation != plan.range.has_value())
    return fail(ErrorCode::Internal, "Metal segmented graph executor received a different source");
  const auto& program = *q.program;
  const auto& stages = program.stages;
  const auto& aggregate = std::get<op::Aggregate>(stages[plan.aggregate_stage].operation);
  const ResidentSegmentedRelation& out = grouped;
  const std::uint64_t source_rows = relation ? relation->row_count : 0;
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
  if (plan.range) {
    const auto& c = plan.range->cardinalities;
    if (c.size() != plan.aggregate_stage + 1)
      return fail(ErrorCode::Internal, "Metal segmented range aggregate lost its stages' receipts");
    receipt(std::get<src::Range>(program.source).obligation, c[0].first, c[0].second);
    for (std::size_t i = 0; i < plan.aggregate_stage; ++i)
      receipt(stages[i].obligation, c[i + 1].first, c[i + 1].second);
  } else {
    receipt(g->obligation, 1, source_rows);
  }
  if (plan.keys) {
    receipt(stages[plan.keys->stage].obligation, source_rows, source_rows);
    receipt(stages[plan.keys->stage + 1].obligation, source_rows, aggregated_rows);
  }
  receipt(stages[plan.aggregate_stage].obligation, aggregated_rows, out.row_count);
  for (const auto& r : aggregate.reductions) receipt(r.obligation, aggregated_rows, out.row_count);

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
  // The grouped texts, then those later stages read.
  std::vector<std::uint8_t> texts = out.arena;
  rows.arena = &texts;
  for (const auto& group : aggregate.groups) rows.slots.push_back(group.output);
  for (const auto& r : aggregate.reductions) rows.slots.push_back(r.output);
  rows.count = out.row_count;
  rows.grid.reserve(rows.count * width);
  for (const std::uint32_t row : order) {
    for (std::uint64_t k = 0; k < width; ++k) {
      Cell c = out.cells[row * width + k];
      if (c.tag == Tag::List) {
        // A collected list's elements join the rows' ones, their texts the
        // elements' texts.
        if (c.payload + c.auxiliary > out.cells.size())
          return fail(ErrorCode::Internal, "Metal segmented graph aggregate lost a list's elements");
        const std::uint64_t first = rows.elements.size();
        for (std::uint64_t e = c.payload; e < c.payload + c.auxiliary; ++e) {
          Cell element = out.cells[e];
          if (element.tag == Tag::List) return fail(ErrorCode::Internal, "Metal segmented graph list holds a list");
          if (text(element)) {
            const auto at = out.arena.begin() + static_cast<std::ptrdiff_t>(element.payload);
            element.payload = rows.element_arena.size();
            rows.element_arena.insert(rows.element_arena.end(), at,
                                      at + static_cast<std::ptrdiff_t>(element.auxiliary));
          }
          rows.elements.push_back(element);
        }
        c.payload = first;
      }
      rows.grid.push_back(c);
    }
  }

  // The later stages: projections that copy slots, filters, orderings, SKIP
  // and LIMIT.
  for (std::size_t i = plan.aggregate_stage + 1; i < stages.size(); ++i) {
    const auto& stage = stages[i];
    const std::size_t from_width = rows.slots.size();
    const std::uint64_t from_rows = rows.count;
    if (const auto* project = std::get_if<op::Project>(&stage.operation)) {
      std::vector<Slot> slots = project->keep_scope ? rows.slots : std::vector<Slot>{};
      std::vector<std::pair<std::size_t, std::size_t>> copies;  // (from column, to column)
      // Per listing binding its column and its lists, made on the device.
      std::vector<std::pair<std::size_t, SegmentedListRows>> listed;
      for (std::size_t j = 0; j < project->bindings.size(); ++j) {
        const auto& b = project->bindings[j];
        auto at = std::find(slots.begin(), slots.end(), b.output);
        if (at == slots.end()) at = slots.insert(slots.end(), b.output);
        const auto to = static_cast<std::size_t>(at - slots.begin());
        const auto list = std::find_if(plan.key_value_lists.begin(), plan.key_value_lists.end(),
                                       [&](const auto& l) { return l.stage == i && l.binding == j; });
        if (list != plan.key_value_lists.end()) {
          SegmentedKeyValueList columns{list->names, list->separator, {}, {}};
          const auto column_of = [&](std::optional<Slot> s) -> Result<std::optional<std::uint16_t>> {
            if (!s) return std::optional<std::uint16_t>();
            const auto c = rows.column(*s);
            if (!c) return fail(ErrorCode::Internal, "Metal segmented graph projection lost its slot");
            return std::optional(static_cast<std::uint16_t>(*c));
          };
          for (std::size_t n = 0; n < list->names.size(); ++n) {
            columns.tested.push_back(QV_TRY(column_of(list->tested[n])));
            columns.values.push_back(QV_TRY(column_of(list->values[n])));
          }
          listed.emplace_back(to, QV_TRY(device_segmented_key_value_lists(device, columns, rows.grid, rows.count,
                                                                          from_width, *rows.arena, cancel)));
          continue;
        }
        const auto from = rows.column(*bare_slot(b.expression));
        if (!from) return fail(ErrorCode::Internal, "Metal segmented graph projection lost its slot");
        copies.emplace_back(*from, to);
      }
      // The lists' elements join the rows' ones, which their cells index.
      for (auto& [to, made] : listed) {
        const std::uint64_t base = rows.elements.size();
        const std::uint64_t bytes = rows.element_arena.size();
        for (Cell& c : made.lists) c.payload += base;
        for (Cell e : made.elements) {
          if (e.tag == Tag::String) e.payload += bytes;
          rows.elements.push_back(e);
        }
        rows.element_arena.insert(rows.element_arena.end(), made.arena.begin(), made.arena.end());
      }
      std::vector<Cell> grid;
      grid.reserve(rows.count * slots.size());
      std::vector<Cell> row(slots.size());
      for (std::uint64_t r = 0; r < rows.count; ++r) {
        const auto at = rows.grid.begin() + static_cast<std::ptrdiff_t>(r * from_width);
        if (project->keep_scope) std::copy_n(at, from_width, row.begin());
        for (const auto& [from, to] : copies) row[to] = at[static_cast<std::ptrdiff_t>(from)];
        for (const auto& [to, made] : listed) row[to] = made.lists[r];
        grid.insert(grid.end(), row.begin(), row.end());
      }
      rows.slots = std::move(slots);
      rows.grid = std::move(grid);
      receipt(stage.obligation, rows.count, rows.count);
      continue;
    }
    if (const auto* value = std::get_if<op::PropertyValue>(&stage.operation)) {
      if (!image) return fail(ErrorCode::Internal, "Metal segmented property read lost its image");
      QV_CHECK(read_property(rows, *value, *image, device, cancel));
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
    if (const auto* unwind = std::get_if<op::Unwind>(&stage.operation)) {
      QV_CHECK(unwind_rows(rows, *unwind, program, cancel));
      receipt(stage.obligation, from_rows, rows.count);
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
  // Texts copied in the order the cells and then each list's elements
  // come, as the reference copies them.
  const auto copy = [&](Cell c, const std::vector<std::uint8_t>& from) -> Result<Cell> {
    if (!text(c)) return c;
    if (published.arena.size() + c.auxiliary > q.maximum_output_arena_bytes) {
      return fail(ErrorCode::ResultBudgetExceeded, c.tag == Tag::Map
                                                       ? "sealed segmented map output exceeded its byte arena"
                                                       : "sealed segmented graph output exceeded its byte arena");
    }
    const auto at = from.begin() + static_cast<std::ptrdiff_t>(c.payload);
    c.payload = published.arena.size();
    published.arena.insert(published.arena.end(), at, at + static_cast<std::ptrdiff_t>(c.auxiliary));
    return c;
  };
  std::vector<Cell> elements;
  for (std::uint64_t r = 0; r < rows.count; ++r) {
    for (const std::size_t column : columns) {
      const Cell c = rows.grid[r * rows.slots.size() + column];
      if (c.tag != Tag::List) {
        published.cells.push_back(QV_TRY(copy(c, *rows.arena)));
        continue;
      }
      if (top + elements.size() + c.auxiliary > q.maximum_output_cells) {
        return fail(ErrorCode::ResultBudgetExceeded,
                    "sealed segmented collect exceeded its admitted output cell arena");
      }
      published.cells.push_back({Tag::List, top + elements.size(), c.auxiliary});
      for (std::uint64_t e = c.payload; e < c.payload + c.auxiliary; ++e) {
        elements.push_back(QV_TRY(copy(rows.elements[e], rows.element_arena)));
      }
    }
  }
  published.cells.insert(published.cells.end(), elements.begin(), elements.end());
  QV_CHECK(ResidentSegmentedRelation::validate_shape(published, true));

  // What the source read, row-major by (row, binding).
  using D = execution::ResidentSegmentedGraphDependency;
  std::vector<D> dependencies;
  if (g) dependencies.reserve(source_rows * g->bindings.size());
  for (std::uint64_t r = 0; r < source_rows; ++r) {
    for (const auto& b : g->bindings) {
      const auto& column = relation->columns[b.relation_output];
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

namespace lists {

struct Args {
  std::uint64_t row_count;
  std::uint64_t width;
  std::uint64_t item_count;
  std::uint64_t separator_offset;
  std::uint64_t separator_length;
};
constexpr std::uint32_t kNone = 0xFFFF'FFFFu;

std::unexpected<types::Error> corrupt(std::string_view what) {
  return fail(ErrorCode::CorruptStorage, "Metal segmented key-value list output {}", what);
}

}  // namespace lists

Result<SegmentedListRows> decode_lists(const SegmentedKeyValueList& list, std::uint64_t rows,
                                       std::span<const std::uint64_t> row_words, std::span<const std::uint64_t> totals,
                                       std::span<const std::uint64_t> element_words,
                                       std::span<const std::uint8_t> bytes) {
  if (row_words.size() != rows * 4 || totals.size() != 2) return lists::corrupt("has the wrong length");
  if (totals[0] > rows * list.names.size() || element_words.size() != totals[0] * 3 || totals[1] != bytes.size()) {
    return lists::corrupt("disagrees with its totals");
  }
  SegmentedListRows out;
  out.lists.reserve(rows);
  out.elements.reserve(totals[0]);
  std::uint64_t element = 0, cursor = 0;
  for (std::uint64_t r = 0; r < rows; ++r) {
    const std::uint64_t* w = row_words.data() + r * 4;
    if (w[0] > list.names.size() || w[2] != element || w[3] != cursor || w[0] > totals[0] - element ||
        w[1] > totals[1] - cursor) {
      return lists::corrupt("does not number its rows in order");
    }
    out.lists.push_back({Tag::List, element, w[0]});
    const std::uint64_t row_end = cursor + w[1];
    for (std::uint64_t e = 0; e < w[0]; ++e, ++element) {
      const std::uint64_t* c = element_words.data() + element * 3;
      if (c[0] == static_cast<std::uint64_t>(Tag::Null) && c[1] == 0 && c[2] == 0) {
        out.elements.push_back({});
        continue;
      }
      if (c[0] != static_cast<std::uint64_t>(Tag::String) || c[1] != cursor || c[2] > row_end - cursor) {
        return lists::corrupt("carries an element its row cannot have");
      }
      out.elements.push_back({Tag::String, c[1], c[2]});
      cursor += c[2];
    }
    if (cursor != row_end) return lists::corrupt("does not fill its row's bytes");
  }
  if (element != totals[0] || cursor != totals[1]) return lists::corrupt("disagrees with its totals");
  out.arena.assign(bytes.begin(), bytes.end());
  return out;
}

Result<SegmentedListRows> run_lists(const tensor::MetalDevice& device, const SegmentedKeyValueList& list,
                                    std::span<const Cell> grid, std::uint64_t rows, std::uint64_t width,
                                    std::span<const std::uint8_t> arena, const types::CancellationToken& cancel) {
  using K = shaders::SegmentedKernel;
  const std::size_t n = list.names.size();
  if (list.tested.size() != n || list.values.size() != n || grid.size() < rows * width) {
    return fail(ErrorCode::Internal, "Metal segmented key-value list lost its columns");
  }
  for (std::size_t j = 0; j < n; ++j) {
    for (const auto& c : {list.tested[j], list.values[j]}) {
      if (c && *c >= width) return fail(ErrorCode::Internal, "Metal segmented key-value list lost its columns");
    }
  }
  if (rows == 0) return SegmentedListRows{};
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  auto pipelines = shaders::metal_segmented_pipelines(device);
  if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));
  const auto& p = *pipelines;
  // The names' texts, then the separator.
  std::vector<std::uint8_t> texts;
  std::vector<std::uint32_t> words;
  for (std::size_t j = 0; j < n; ++j) {
    words.push_back(static_cast<std::uint32_t>(texts.size()));
    words.push_back(static_cast<std::uint32_t>(list.names[j].size()));
    words.push_back(list.tested[j] ? *list.tested[j] : lists::kNone);
    words.push_back(list.values[j] ? *list.values[j] : lists::kNone);
    texts.insert(texts.end(), list.names[j].begin(), list.names[j].end());
  }
  const lists::Args args{rows, width, n, texts.size(), list.separator.size()};
  texts.insert(texts.end(), list.separator.begin(), list.separator.end());
  DeviceWork work(device);
  mtl::Rc<mtl::Buffer> cells = QV_TRY(work.upload(std::as_bytes(grid.first(rows * width))));
  mtl::Rc<mtl::Buffer> bytes = QV_TRY(work.upload(std::as_bytes(arena)));
  mtl::Rc<mtl::Buffer> plan = QV_TRY(work.upload(std::as_bytes(std::span(words))));
  mtl::Rc<mtl::Buffer> names = QV_TRY(work.upload(std::as_bytes(std::span(texts))));
  mtl::Rc<mtl::Buffer> per_row = QV_TRY(work.scratch(rows * 4 * 8));
  mtl::Rc<mtl::Buffer> status = QV_TRY(work.scratch(8));
  mtl::Rc<mtl::Buffer> control = QV_TRY(work.scratch(16));
  std::fill_n(static_cast<std::uint32_t*>(status->contents()), 2, 0u);
  work.dispatch(p[K::ListSizes], {cells, plan, per_row, status}, args, rows);
  work.dispatch(p[K::ListScan], {per_row, control}, args, 1);
  QV_CHECK(work.run());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const std::uint32_t refusal = *static_cast<const std::uint32_t*>(status->contents());
  if (refusal > 1) return lists::corrupt("carries an unknown status");
  if (refusal != 0) return refused("a key-value list of values other than texts");
  const auto* total = static_cast<const std::uint64_t*>(control->contents());
  // Each row lists each name at most once, with at most its texts.
  if (total[0] > rows * n) return lists::corrupt("disagrees with its totals");
  const std::uint64_t items = total[0], written = total[1];
  mtl::Rc<mtl::Buffer> elements = QV_TRY(work.scratch(std::max<std::uint64_t>(items, 1) * 3 * 8));
  mtl::Rc<mtl::Buffer> out = QV_TRY(work.scratch(std::max<std::uint64_t>(written, 1)));
  work.dispatch(p[K::ListWrite], {cells, bytes, plan, names, per_row, elements, out}, args, rows);
  QV_CHECK(work.run());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  return decode_lists(list, rows, std::span(static_cast<const std::uint64_t*>(per_row->contents()), rows * 4),
                      std::span(total, 2),
                      std::span(static_cast<const std::uint64_t*>(elements->contents()), items * 3),
                      std::span(static_cast<const std::uint8_t*>(out->contents()), written));
}

namespace presence {

struct Args {
  std::uint64_t row_count;
  std::uint64_t key_count;
  std::uint64_t key;
  std::uint64_t validity_rows;
};

// The validity of the one column that holds `p`; none where no entity
// holds it. Mixed values, or a property in columns of several kinds, would
// need their values read: refused.
Result<const OptTensor*> column(const UploadedPropertyColumns& t, types::PropertyId p) {
  const OptTensor* found = nullptr;
  int held = 0;
  const auto look = [&](const auto& columns) {
    if (const auto it = columns.find(p); it != columns.end()) {
      found = &it->second.validity;
      ++held;
    }
  };
  look(t.integers);
  look(t.floats);
  look(t.strings);
  look(t.booleans);
  look(t.dates);
  look(t.local_times);
  look(t.zoned_times);
  look(t.local_date_times);
  look(t.zoned_date_times);
  look(t.durations);
  look(t.lists);
  look(t.maps);
  look(t.bytes);
  if (held > 1 || t.mixed.contains(p) || t.byte_validity.contains(p)) return refused("the keys of mixed properties");
  if (found && !*found)
    return fail(ErrorCode::CorruptStorage, "Metal segmented property keys lost a property's device column");
  return found;
}

}  // namespace presence

Result<std::vector<std::uint32_t>> decode_presence(std::span<const std::uint8_t> bytes,
                                                   std::span<const std::uint32_t> entities, std::uint64_t keys) {
  const auto corrupt = [](std::string_view what) {
    return fail(ErrorCode::CorruptStorage, "Metal segmented property key presence {}", what);
  };
  if (keys != 0 && entities.size() > bytes.size() / keys) return corrupt("has the wrong length");
  if (bytes.size() != entities.size() * keys) return corrupt("has the wrong length");
  std::vector<std::uint32_t> held(entities.size());
  for (std::size_t r = 0; r < entities.size(); ++r) {
    for (std::uint64_t k = 0; k < keys; ++k) {
      const std::uint8_t b = bytes[r * keys + k];
      if (b > 1) return corrupt("holds a byte other than 0 or 1");
      if (b == 1 && entities[r] == kNullableNullRow) return corrupt("gives a null entity a key");
      held[r] += b;
    }
  }
  return held;
}

Result<std::vector<std::uint8_t>> key_presence(const tensor::MetalDevice& device, const GpuResident& image,
                                               const ResidentSegmentedAggregationRequest& q,
                                               const SegmentedGraphPlan& plan,
                                               const execution::ResidentNullableRelationResult& relation,
                                               const types::CancellationToken& cancel) {
  if (!plan.keys) return std::vector<std::uint8_t>{};
  const src::GraphRelation& g = *graph_source(q);
  const auto& keys = std::get<op::PropertyKeys>(q.program->stages[plan.keys->stage].operation);
  const std::uint16_t output = g.bindings[plan.keys->binding].relation_output;
  if (output >= relation.columns.size() || relation.columns[output].rows.size() != relation.row_count)
    return fail(ErrorCode::CorruptStorage, "validated segmented graph source omitted a bound output");
  const std::span<const std::uint32_t> entities = relation.columns[output].rows;
  const std::uint64_t rows = entities.size(), n = plan.keys->order.size();
  const auto& table = plan.keys->node ? image.node_properties : image.edge_properties;
  std::vector<const OptTensor*> validity;
  for (const std::size_t d : plan.keys->order)
    validity.push_back(QV_TRY(presence::column(table, keys.descriptors[d].property)));
  if (rows == 0 || n == 0) return std::vector<std::uint8_t>(rows * n, 0);
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  auto pipelines = shaders::metal_segmented_pipelines(device);
  if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));
  DeviceWork work(device);
  mtl::Rc<mtl::Buffer> in = QV_TRY(work.upload(std::as_bytes(entities)));
  mtl::Rc<mtl::Buffer> out = QV_TRY(work.scratch(rows * n));
  for (std::uint64_t k = 0; k < n; ++k) {
    const BoundColumn column = QV_TRY(work.column(validity[k] ? *validity[k] : OptTensor{}, tensor::DType::U8));
    const presence::Args args{rows, n, k, column.count};
    work.dispatch((*pipelines)[shaders::SegmentedKernel::KeyPresence], {in, column, out}, args, rows);
  }
  QV_CHECK(work.run());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(out->contents()), rows * n);
  QV_CHECK(decode_presence(bytes, entities, n));
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace segmented_graph

// Every helper stays in its namespace: the folder's unity build joins this
// file with the others.
Result<SegmentedListRows> device_segmented_key_value_lists(const tensor::MetalDevice& device,
                                                           const SegmentedKeyValueList& list,
                                                           std::span<const ResidentSegmentedCell> grid,
                                                           std::uint64_t rows, std::uint64_t width,
                                                           std::span<const std::uint8_t> arena,
                                                           const types::CancellationToken& cancel) {
  return segmented_graph::run_lists(device, list, grid, rows, width, arena, cancel);
}

std::uint64_t segmented_graph_list_device_bytes(const SegmentedGraphPlan& plan, std::uint64_t groups,
                                                std::uint64_t slots, std::uint64_t arena_bytes,
                                                std::uint64_t output_bytes) {
  std::uint64_t bytes = 0;
  // One list runs at a time: the rows' cells and texts, its words, its
  // rows' counts, its elements and its texts.
  for (const auto& l : plan.key_value_lists) {
    std::uint64_t texts = l.separator.size();
    for (const auto& n : l.names) texts += n.size();
    bytes = std::max(bytes, groups * slots * sizeof(ResidentSegmentedCell) + arena_bytes + l.names.size() * 16 + texts +
                                groups * 32 + 24 + groups * l.names.size() * 24 + output_bytes);
  }
  return bytes;
}

Result<SegmentedListRows> decode_segmented_list_packet(const SegmentedKeyValueList& list, std::uint64_t rows,
                                                       std::span<const std::uint64_t> row_words,
                                                       std::span<const std::uint64_t> totals,
                                                       std::span<const std::uint64_t> element_words,
                                                       std::span<const std::uint8_t> bytes) {
  return segmented_graph::decode_lists(list, rows, row_words, totals, element_words, bytes);
}

Result<SegmentedGraphPlan> plan_segmented_graph_program(const ResidentSegmentedAggregationRequest& request) {
  return segmented_graph::plan(request, nullptr);
}

Result<SegmentedGraphPlan> plan_segmented_range_grouped(const ResidentSegmentedAggregationRequest& request,
                                                        const SegmentedRangePlan& run) {
  if (!run.grouped) return fail(ErrorCode::Internal, "Metal segmented range program streams its aggregate");
  return segmented_graph::plan(request, &run);
}

Result<ResidentSegmentedAggregationRequest> segmented_range_grouped_request(
    const ResidentSegmentedAggregationRequest& request, const SegmentedGraphPlan& plan) {
  return segmented_graph::range_grouped_request(request, plan);
}

namespace segmented_graph {

constexpr std::uint64_t kArithmeticUncovered = 6;

Result<std::vector<Cell>> decode_arithmetic(std::span<const std::uint64_t> words, std::uint64_t rows,
                                            std::uint64_t programs) {
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(rows, programs, &cells) || words.size() / 3 != cells || words.size() % 3 != 0)
    return fail(ErrorCode::CorruptStorage, "native Metal segmented graph program returned the wrong packet length");
  std::vector<Cell> out(cells);
  std::optional<std::uint64_t> failed;
  for (std::uint64_t i = 0; i < cells; ++i) {
    const std::uint64_t status = words[3 * i], tag = words[3 * i + 1], payload = words[3 * i + 2];
    const bool value = status == 0 && tag == static_cast<std::uint64_t>(Tag::Integer);
    const bool empty = tag == static_cast<std::uint64_t>(Tag::Null) && payload == 0;
    if (status > kArithmeticUncovered || !(value || empty))
      return fail(ErrorCode::CorruptStorage, "Metal segmented arithmetic packet carries a cell it cannot have");
    if (status != 0 && !failed) failed = status;
    if (value) out[i] = {Tag::Integer, payload, 0};
  }
  if (!failed) return out;
  // The host computes what the device's integers do not.
  if (*failed == kArithmeticUncovered) {
    return fail(ErrorCode::GpuAdmissionFailure,
                "native Metal segmented graph expression requires a different value type");
  }
  constexpr execution::arithmetic::Failure kFailures[] = {
      execution::arithmetic::Failure::None,         execution::arithmetic::Failure::AdditionOverflow,
      execution::arithmetic::Failure::Overflow,     execution::arithmetic::Failure::DivisionByZero,
      execution::arithmetic::Failure::ModuloByZero, execution::arithmetic::Failure::NegationOverflow};
  // The reference's evaluator names the failure; the program's words are
  // put on it as the reference's are.
  const types::Error error(ErrorCode::QueryType, execution::arithmetic::message(kFailures[*failed]));
  return execution::segmented_program_error(error, execution::kSegmentedExpressionWords);
}

Result<void> arithmetic(const tensor::MetalDevice& device, const SegmentedGraphPlan& plan,
                        ResidentSegmentedAggregationRequest& grouped, const types::CancellationToken& cancel) {
  std::uint64_t programs = 0;
  const std::vector<std::uint32_t> words = arithmetic_words(plan, programs);
  if (programs == 0) return {};
  ResidentSegmentedRelation& in = grouped.input;
  const std::uint64_t rows = in.row_count;
  if (rows == 0) return {};
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  auto pipelines = shaders::metal_segmented_pipelines(device);
  if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));
  DeviceWork work(device);
  mtl::Rc<mtl::Buffer> cells = QV_TRY(work.upload(std::as_bytes(std::span(in.cells))));
  mtl::Rc<mtl::Buffer> program = QV_TRY(work.upload(std::as_bytes(std::span(words))));
  mtl::Rc<mtl::Buffer> out = QV_TRY(work.scratch(rows * programs * 3 * 8));
  struct Args {
    std::uint64_t row_count;
    std::uint64_t column_count;
    std::uint64_t program_count;
    std::uint64_t word_count;
  };
  const Args args{rows, in.column_count, programs, words.size()};
  work.dispatch((*pipelines)[shaders::SegmentedKernel::Arithmetic], {cells, program, out}, args, rows);
  QV_CHECK(work.run());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const std::vector<Cell> computed = QV_TRY(decode_arithmetic(
      std::span<const std::uint64_t>(static_cast<const std::uint64_t*>(out->contents()), rows * programs * 3), rows,
      programs));
  // Each computed column's cells into the relation.
  std::vector<std::uint32_t> targets;
  for (std::size_t at = 0; at < words.size(); at += 2 + 3 * std::size_t{words[at]}) targets.push_back(words[at + 1]);
  for (std::uint64_t r = 0; r < rows; ++r)
    for (std::uint64_t p = 0; p < programs; ++p)
      in.cells[r * in.column_count + targets[p]] = computed[r * programs + p];
  return {};
}

}  // namespace segmented_graph

Result<void> segmented_graph_arithmetic(const tensor::MetalDevice& device, const SegmentedGraphPlan& plan,
                                        ResidentSegmentedAggregationRequest& grouped,
                                        const types::CancellationToken& cancel) {
  return segmented_graph::arithmetic(device, plan, grouped, cancel);
}

Result<std::vector<ResidentSegmentedCell>> decode_segmented_arithmetic(std::span<const std::uint64_t> words,
                                                                       std::uint64_t rows, std::uint64_t programs) {
  return segmented_graph::decode_arithmetic(words, rows, programs);
}

Result<ResidentSegmentedAggregationRequest> segmented_graph_grouped_request(
    const ResidentSegmentedAggregationRequest& request, const SegmentedGraphPlan& plan,
    const execution::ResidentNullableRelationResult& relation, std::span<const std::uint8_t> presence) {
  return segmented_graph::grouped_request(request, plan, relation, presence);
}

Result<std::vector<std::uint8_t>> segmented_graph_key_presence(
    const tensor::MetalDevice& device, const GpuResident& image, const ResidentSegmentedAggregationRequest& request,
    const SegmentedGraphPlan& plan, const execution::ResidentNullableRelationResult& relation,
    const types::CancellationToken& cancel) {
  return segmented_graph::key_presence(device, image, request, plan, relation, cancel);
}

Result<std::vector<std::uint32_t>> decode_segmented_key_presence(std::span<const std::uint8_t> bytes,
                                                                 std::span<const std::uint32_t> entities,
                                                                 std::uint64_t keys) {
  return segmented_graph::decode_presence(bytes, entities, keys);
}

Result<std::vector<std::optional<std::uint64_t>>> decode_segmented_gathered_values(
    std::span<const std::uint64_t> words, std::span<const std::uint32_t> entities) {
  return segmented_graph::decode_gathered(words, entities);
}

Result<ResidentSegmentedAggregationResult> finish_segmented_graph_program(
    const ResidentSegmentedAggregationRequest& request, const SegmentedGraphPlan& plan,
    const execution::ResidentNullableRelationResult& relation, std::uint64_t aggregated_rows,
    const ResidentSegmentedRelation& grouped, const execution::ResidentReference* ids, const GpuResident* image,
    const tensor::MetalDevice& device, const types::CancellationToken& cancel) {
  return segmented_graph::finish(request, plan, &relation, aggregated_rows, grouped, ids, image, device, cancel);
}

Result<ResidentSegmentedAggregationResult> finish_segmented_range_grouped(
    const ResidentSegmentedAggregationRequest& request, const SegmentedGraphPlan& plan,
    const ResidentSegmentedRelation& grouped, const tensor::MetalDevice& device,
    const types::CancellationToken& cancel) {
  if (!plan.range) return fail(ErrorCode::Internal, "Metal segmented range aggregate lost its run");
  return segmented_graph::finish(request, plan, nullptr, plan.range->count, grouped, nullptr, nullptr, device, cancel);
}

}  // namespace qv::gpu
