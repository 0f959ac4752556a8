// The quantifier compiler and its run.

#include "cypher/resident/decline.h"
#include "cypher/resident/quantifier_compile.h"

#include <algorithm>
#include <bit>
#include <map>

#include "cypher/resident/boolean_plan.h"
#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/resident/program_lowering.h"
#include "cypher/resident/quantifier_precheck.h"
#include "cypher/resident/segmented_compile.h"
#include "cypher/syntax/expression_rules.h"
#include "cypher/syntax/builtin.h"
#include "cypher/view/graph_read_view.h"
#include "cypher/view/render_view.h"
#include "execution/backend/backend_road.h"
#include "execution/row/binding.h"
#include "execution/row/render.h"
#include "execution/row/row.h"
#include "types/ascii.h"

namespace qv::cypher::resident {

using execution::ResidentQuantifierBinary;
using execution::ResidentQuantifierExpression;
using execution::ResidentQuantifierProgram;
using execution::ResidentQuantifierSlot;
using execution::ResidentQuantifierStage;
using execution::ResidentQuantifierValue;
using types::ErrorCode;
using QExpr = ResidentQuantifierExpression;
using QKind = ResidentQuantifierExpression::Kind;

namespace {

// Rows a program with an UNWIND stage may hold; past them the program fails
// and the host answers.
constexpr std::uint64_t kUnwindRowCap = 1 << 16;

std::optional<ResidentQuantifierValue> value_of_result(const execution::ResultValue& v, std::size_t depth) {
  if (depth > 32) return std::nullopt;
  if (const auto* list = v.as_list()) {
    std::vector<ResidentQuantifierValue> items;
    items.reserve(list->size());
    for (const auto& item : *list) {
      auto q = value_of_result(item, depth + 1);
      if (!q) return std::nullopt;
      items.push_back(std::move(*q));
    }
    return ResidentQuantifierValue::of_list(std::move(items));
  }
  if (const auto* map = v.as_map()) {
    ResidentQuantifierValue out;
    out.kind = ResidentQuantifierValue::Kind::Map;
    for (const auto& [key, value] : map->entries()) {
      auto q = value_of_result(value, depth + 1);
      if (!q) return std::nullopt;
      out.entries.push_back({key, std::move(*q)});
    }
    return out;
  }
  const auto* s = v.as_scalar();
  if (!s) return std::nullopt;
  switch (s->kind()) {
    case types::ValueKind::Null: return ResidentQuantifierValue::null();
    case types::ValueKind::Boolean: return ResidentQuantifierValue::of_boolean(s->as_boolean());
    case types::ValueKind::Integer: return ResidentQuantifierValue::of_integer(s->as_integer());
    case types::ValueKind::Float: return ResidentQuantifierValue::of_float(s->as_float());
    case types::ValueKind::String: return ResidentQuantifierValue::of_string(std::string(s->as_string().view()));
    default: return std::nullopt;  // bytes, temporal values and stored documents
  }
}

// The column type of the value's result form; none for null, which leaves
// a column's type as it is.
std::optional<execution::ColumnType> column_type_of(const ResidentQuantifierValue& v) {
  using K = ResidentQuantifierValue::Kind;
  switch (v.kind) {
    case K::Null: return std::nullopt;
    case K::Boolean: return execution::ColumnType::Boolean;
    case K::Integer: return execution::ColumnType::Integer;
    case K::Float: return execution::ColumnType::Float;
    case K::String: return execution::ColumnType::String;
    case K::List: return execution::ColumnType::List;
    case K::Map: return execution::ColumnType::Map;
  }
  return execution::ColumnType::Any;
}

BuiltinFunction builtin(const expr::Function& f) {
  return f.builtin != BuiltinFunction::Unresolved ? f.builtin : resolve_builtin(f.name);
}

bool is_count_star(const Expression& e) {
  const auto* f = e.get<expr::Function>();
  return f && !f->distinct && f->arguments.size() == 1 && f->arguments[0].kind() == ExpressionKind::Star &&
         f->name.size() == 1 && types::ascii_iequals(f->name[0], "count");
}

class Builder {
 public:
  explicit Builder(const Parameters& parameters) : parameters_(parameters) {}

  // Slots are never given back, so a refusal past the last one stands for
  // the whole compilation (exhausted()).
  std::optional<ResidentQuantifierSlot> fresh() {
    if (next_ >= kMaxSlots) {
      exhausted_ = true;
      return std::nullopt;
    }
    return next_++;
  }
  std::uint16_t slot_count() const noexcept { return next_; }
  bool exhausted() const noexcept { return exhausted_; }
  bool saw_list_form() const noexcept { return list_forms_ > 0; }

  using Scope = std::map<std::string, ResidentQuantifierSlot, std::less<>>;

  std::optional<QExpr> lower(const Expression& e, const Scope& scope, std::size_t depth = 0) {
    static const ProgramLoweringRules rules{
        true,
        true,
        true,
        {BuiltinFunction::Size, BuiltinFunction::Head, BuiltinFunction::Tail, BuiltinFunction::Reverse,
         BuiltinFunction::Coalesce, BuiltinFunction::ToString}};
    return lower_program_expression(
        e, rules,
        [&](const Expression& node, std::size_t d) {
          switch (node.kind()) {
            case ExpressionKind::Literal:
            case ExpressionKind::Parameter:
            case ExpressionKind::Variable:
            case ExpressionKind::ListComprehension:
            case ExpressionKind::ListPredicate: return OwnLowering::of(lower_own(node, scope, d));
            default: return OwnLowering::shared();
          }
        },
        depth);
  }

 private:
  static constexpr std::uint16_t kMaxSlots = 128;
  bool exhausted_ = false;
  // Literals, parameters and variables, and the list forms that bind a
  // variable of their own.
  std::optional<QExpr> lower_own(const Expression& e, const Scope& scope, std::size_t depth) {
    auto sub = [&](const Expression& c) { return lower(c, scope, depth + 1); };
    switch (e.kind()) {
      case ExpressionKind::Literal: {
        const auto& v = e.get<expr::Literal>()->value;
        switch (v.kind()) {
          case LiteralValue::Kind::Null: return QExpr::of_literal(ResidentQuantifierValue::null());
          case LiteralValue::Kind::Boolean: return QExpr::of_literal(ResidentQuantifierValue::of_boolean(v.as_bool()));
          case LiteralValue::Kind::Integer: return QExpr::of_literal(ResidentQuantifierValue::of_integer(v.as_int()));
          case LiteralValue::Kind::Float: return QExpr::of_literal(ResidentQuantifierValue::of_float(v.as_float()));
          case LiteralValue::Kind::String:
            return QExpr::of_literal(ResidentQuantifierValue::of_string(std::string(v.as_string())));
          case LiteralValue::Kind::Bytes: return std::nullopt;
        }
        return std::nullopt;
      }
      case ExpressionKind::Parameter: {
        auto it = parameters_.find(e.get<expr::Parameter>()->name);
        if (it == parameters_.end()) return std::nullopt;  // the host's error
        auto v = value_of_result(it->second, 0);
        if (!v) return std::nullopt;
        return QExpr::of_literal(std::move(*v));
      }
      case ExpressionKind::Variable: {
        auto it = scope.find(e.get<expr::Variable>()->name);
        if (it == scope.end()) return std::nullopt;
        return QExpr::of_slot(it->second);
      }
      case ExpressionKind::ListComprehension: {
        const auto& c = *e.get<expr::ListComprehension>();
        if (!c.list) return std::nullopt;
        auto list = sub(*c.list);
        auto slot = fresh();
        if (!list || !slot) return std::nullopt;
        Scope inner = scope;
        inner[c.variable] = *slot;
        QExpr out;
        out.kind = QKind::ListComprehension;
        out.slot = *slot;
        out.children.push_back(std::move(*list));
        if (c.predicate) {
          auto q = lower(*c.predicate, inner, depth + 1);
          if (!q) return std::nullopt;
          out.predicate = std::make_unique<QExpr>(std::move(*q));
        }
        if (c.projection) {
          auto q = lower(*c.projection, inner, depth + 1);
          if (!q) return std::nullopt;
          out.projection = std::make_unique<QExpr>(std::move(*q));
        }
        ++list_forms_;
        return out;
      }
      case ExpressionKind::ListPredicate: {
        const auto& p = *e.get<expr::ListPredicate>();
        if (!p.list || !p.predicate) return std::nullopt;
        auto list = sub(*p.list);
        auto slot = fresh();
        if (!list || !slot) return std::nullopt;
        Scope inner = scope;
        inner[p.variable] = *slot;
        auto predicate = lower(*p.predicate, inner, depth + 1);
        if (!predicate) return std::nullopt;
        QExpr out;
        out.kind = QKind::Predicate;
        out.slot = *slot;
        out.quantifier = static_cast<execution::ResidentQuantifierKind>(static_cast<std::uint8_t>(p.kind) + 1);
        out.children.push_back(std::move(*list));
        out.children.push_back(std::move(*predicate));
        ++list_forms_;
        return out;
      }
      default: return std::nullopt;
    }
  }

  const Parameters& parameters_;
  std::uint16_t next_ = 0;
  std::size_t list_forms_ = 0;
};

std::optional<execution::ResidentRangeProgramRequest> range_of(const Expression& e, const Parameters& parameters) {
  const auto* f = e.get<expr::Function>();
  if (!f || f->distinct || builtin(*f) != BuiltinFunction::Range) return std::nullopt;
  if (f->arguments.size() != 2 && f->arguments.size() != 3) return std::nullopt;
  execution::ResidentRangeProgramRequest r;
  std::int64_t* operands[] = {&r.start, &r.end, &r.step};
  for (std::size_t k = 0; k < f->arguments.size(); ++k) {
    auto v = signed_integer_constant(f->arguments[k], parameters);
    if (!v) return std::nullopt;
    *operands[k] = *v;
  }
  return r;
}

// The items of a parameter bound to a list, or none for a null parameter;
// none at all for a missing parameter or another value (the host's answer).
std::optional<std::span<const execution::ResultValue>> parameter_items(const Expression& e,
                                                                       const Parameters& parameters) {
  const auto* p = e.get<expr::Parameter>();
  if (!p) return std::nullopt;
  auto it = parameters.find(p->name);
  if (it == parameters.end()) return std::nullopt;
  if (const auto* list = it->second.as_list()) return std::span<const execution::ResultValue>(*list);
  if (it->second.is_null()) return std::span<const execution::ResultValue>();
  return std::nullopt;
}

// How deeply lists may nest in an expression's values: 0 where it gives no
// list, kAnyDepth where that is not known. A MIN or MAX that may select a
// list is the host's: a sealed program publishes no list as an extreme.
constexpr std::uint8_t kAnyDepth = 255;
using ListDepths = std::map<ResidentQuantifierSlot, std::uint8_t>;

std::uint8_t deeper(std::uint8_t d) { return d >= kAnyDepth - 1 ? kAnyDepth : static_cast<std::uint8_t>(d + 1); }
std::uint8_t element_depth(std::uint8_t d) {
  return d == kAnyDepth ? d : d == 0 ? 0 : static_cast<std::uint8_t>(d - 1);
}

std::uint8_t value_depth(const ResidentQuantifierValue& v) {
  if (v.kind != ResidentQuantifierValue::Kind::List) return 0;
  std::uint8_t d = 0;
  for (const auto& item : v.items) d = std::max(d, value_depth(item));
  return deeper(d);
}

std::uint8_t result_depth(const execution::ResultValue& v) {
  const auto* list = v.as_list();
  if (!list) return 0;
  std::uint8_t d = 0;
  for (const auto& item : *list) d = std::max(d, result_depth(item));
  return deeper(d);
}

std::uint8_t list_depth(const QExpr& e, ListDepths& slots) {
  const auto of = [&](const QExpr& c) { return list_depth(c, slots); };
  switch (e.kind) {
    case QKind::Slot: {
      const auto it = slots.find(e.slot);
      return it == slots.end() ? kAnyDepth : it->second;
    }
    case QKind::Literal: return value_depth(e.literal);
    case QKind::Property: return kAnyDepth;
    case QKind::List: {
      std::uint8_t d = 0;
      for (const auto& c : e.children) d = std::max(d, of(c));
      return deeper(d);
    }
    case QKind::Case: {
      std::uint8_t d = e.default_ ? of(*e.default_) : 0;
      for (const auto& c : e.children) d = std::max(d, of(c));
      return d;
    }
    case QKind::ListComprehension: {
      const std::uint8_t list = e.children.empty() ? kAnyDepth : of(e.children[0]);
      if (!e.projection) return std::max<std::uint8_t>(list, 1);
      std::optional<std::uint8_t> saved;
      if (const auto it = slots.find(e.slot); it != slots.end()) saved = it->second;
      slots[e.slot] = element_depth(list);
      const std::uint8_t d = deeper(of(*e.projection));
      if (saved) {
        slots[e.slot] = *saved;
      } else {
        slots.erase(e.slot);
      }
      return d;
    }
    case QKind::Function: {
      using F = execution::ResidentQuantifierFunction;
      std::uint8_t d = 0;
      switch (e.function) {
        case F::Split: return 1;
        case F::Reverse:
        case F::Tail: return e.children.empty() ? kAnyDepth : of(e.children[0]);
        case F::Head: return e.children.empty() ? kAnyDepth : element_depth(of(e.children[0]));
        case F::Coalesce:
          for (const auto& c : e.children) d = std::max(d, of(c));
          return d;
        case F::Rand:
        case F::Size:
        case F::ToString:
        case F::Substring: return 0;
      }
      return kAnyDepth;
    }
    case QKind::Binary:
      // Only + joins lists; the other operators give numbers, texts or truth values.
      if (e.binary != ResidentQuantifierBinary::Add) return 0;
      return e.children.size() == 2 ? std::max(of(e.children[0]), of(e.children[1])) : kAnyDepth;
    case QKind::Map:
    case QKind::Predicate:
    case QKind::Unary:
    case QKind::IsNull: return 0;
  }
  return kAnyDepth;
}

}  // namespace

std::optional<ResidentQuantifierProgram> compile_unit_value_program(const Expression& e, const std::string& column,
                                                                    const Parameters& parameters) {
  Builder builder(parameters);
  auto q = builder.lower(e, Builder::Scope{});
  if (!q) return std::nullopt;
  auto slot = builder.fresh();
  if (!slot) return std::nullopt;
  ResidentQuantifierStage s;
  s.kind = ResidentQuantifierStage::Kind::Project;
  s.bindings.push_back({*slot, std::move(*q)});
  ResidentQuantifierProgram program;
  program.stages.push_back(std::move(s));
  program.outputs.push_back({column, *slot});
  program.slot_count = builder.slot_count();
  return program;
}

std::optional<LoweredSlotExpression> lower_slot_expression(const Expression& e,
                                                           const std::vector<std::string>& variables,
                                                           const Parameters& parameters) {
  Builder builder(parameters);
  Builder::Scope scope;
  for (const auto& name : variables) {
    auto slot = builder.fresh();
    if (!slot || !scope.emplace(name, *slot).second) return std::nullopt;
  }
  auto q = builder.lower(e, scope);
  if (!q) return std::nullopt;
  return LoweredSlotExpression{std::move(*q), builder.slot_count()};
}

namespace {

std::optional<CompiledQuantifierPlan> compile_quantifier_with(Builder& builder, const PhysicalPlan& plan,
                                                              const Parameters& parameters, std::uint64_t row_budget,
                                                              std::uint64_t statement_rows) {
  if (row_budget == 0 || !may_be_quantifier_plan(plan)) return std::nullopt;
  if (statement_rows == 0) statement_rows = row_budget;
  statement_rows = std::max(statement_rows, row_budget);
  std::vector<const PhysicalOperator*> ops;
  for (const auto& o : plan.operators) {
    if (o.kind() != PhysicalOperatorKind::CardinalityCheckpoint) ops.push_back(&o);
  }
  if (ops.empty()) return std::nullopt;
  Builder::Scope scope;
  CompiledQuantifierPlan out;
  std::size_t first = 0;
  bool grows = false;  // an UNWIND stage may multiply the rows
  std::uint64_t source_rows = 1;
  if (const auto* u = ops[0]->get<op::Unwind>()) {
    if (auto range = range_of(u->expression, parameters)) {
      auto slot = builder.fresh();
      if (!slot) return std::nullopt;
      // Sized by the range itself; a range past the statement's rows is the
      // host's, and one past the rows held unless it streams (below).
      range->max_values = statement_rows;
      auto count = range->value_count();
      if (!count) return std::nullopt;
      source_rows = std::max<std::uint64_t>(*count, 1);
      execution::ResidentQuantifierRangeSource source;
      source.request = *range;
      source.output = *slot;
      source.obligation = {
          0x515552414E470001ull, execution::ResidentObligationKind::Expression,
          execution::ResidentObligationScope::of(execution::ResidentObligationScope::Kind::Expression, 65533)};
      out.source = source;
      scope[u->variable] = *slot;
      first = 1;
    } else if (auto items = parameter_items(u->expression, parameters)) {
      auto slot = builder.fresh();
      if (!slot || items->size() > row_budget) return std::nullopt;
      source_rows = std::max<std::uint64_t>(items->size(), 1);
      execution::ResidentQuantifierParameterListSource source;
      source.parameter = u->expression.get<expr::Parameter>()->name;
      source.items = *items;
      source.output = *slot;
      source.obligation = {
          0x5155414E5041524Dull, execution::ResidentObligationKind::Expression,
          execution::ResidentObligationScope::of(execution::ResidentObligationScope::Kind::Expression, 65532)};
      out.source = std::move(source);
      scope[u->variable] = *slot;
      first = 1;
    }
  }
  auto& stages = out.program.stages;
  for (std::size_t i = first; i < ops.size(); ++i) {
    const bool last = i + 1 == ops.size();
    if (const auto* u = ops[i]->get<op::Unwind>()) {
      auto q = builder.lower(u->expression, scope);
      auto slot = builder.fresh();
      if (!q || !slot || last) return std::nullopt;
      ResidentQuantifierStage s;
      s.kind = ResidentQuantifierStage::Kind::Unwind;
      s.expression = std::move(*q);
      s.output = *slot;
      stages.push_back(std::move(s));
      scope[u->variable] = *slot;
      grows = true;
    } else if (const auto* f = ops[i]->get<op::Filter>()) {
      auto q = builder.lower(f->predicate, scope);
      if (!q || last) return std::nullopt;
      ResidentQuantifierStage s;
      s.kind = ResidentQuantifierStage::Kind::Filter;
      s.expression = std::move(*q);
      stages.push_back(std::move(s));
    } else if (const auto* p = ops[i]->get<op::Project>()) {
      const auto& items = p->projection.items;
      if (p->projection.distinct || items.empty() || (last && p->extends_scope)) return std::nullopt;
      // RETURN count(*) alone: one group of every row, 0 for none.
      if (last && items.size() == 1 && is_count_star(items[0].expression)) {
        auto slot = builder.fresh();
        if (!slot) return std::nullopt;
        ResidentQuantifierStage s;
        s.kind = ResidentQuantifierStage::Kind::GroupCount;
        s.count_outputs.push_back(*slot);
        stages.push_back(std::move(s));
        out.program.outputs.push_back({items[0].column_name(), *slot});
        out.columns.push_back(items[0].column_name());
        break;
      }
      ResidentQuantifierStage s;
      s.kind = ResidentQuantifierStage::Kind::Project;
      s.keep_scope = p->extends_scope;
      Builder::Scope next = p->extends_scope ? scope : Builder::Scope{};
      for (const auto& item : items) {
        auto q = builder.lower(item.expression, scope);
        auto slot = builder.fresh();
        if (!q || !slot) return std::nullopt;
        s.bindings.push_back({*slot, std::move(*q)});
        const std::string name = item.column_name();
        if (last) {
          if (std::any_of(out.columns.begin(), out.columns.end(), [&](const auto& c) { return c == name; })) {
            return std::nullopt;
          }
          out.program.outputs.push_back({name, *slot});
          out.columns.push_back(name);
        }
        next[name] = *slot;
      }
      stages.push_back(std::move(s));
      scope = std::move(next);
    } else {
      return std::nullopt;
    }
  }
  auto* range = std::get_if<execution::ResidentQuantifierRangeSource>(&out.source);
  const auto* list = std::get_if<execution::ResidentQuantifierParameterListSource>(&out.source);
  // A range or list source is row work of its own; over one empty row, only
  // a list form is.
  if (out.program.outputs.empty() || !(builder.saw_list_form() || range || list)) return std::nullopt;
  out.program.slot_count = builder.slot_count();
  out.max_rows = grows ? std::min(row_budget, kUnwindRowCap) : std::min(row_budget, source_rows);
  if (range) {
    if (grows) return std::nullopt;  // the range's bound is the program's
    // Without an UNWIND every row goes through the stages on its own: the
    // backends take the range a block at a time, and a closing count holds
    // one block, so only the statement's rows bound it. Published rows are
    // held, so a projection keeps the bound of the rows held.
    const bool counts = !stages.empty() && stages.back().kind == ResidentQuantifierStage::Kind::GroupCount;
    if (!counts && source_rows > row_budget) return std::nullopt;
    out.max_rows = std::min(statement_rows, source_rows);
    range->request.max_values = out.max_rows;
  }
  // A later UNWIND bounds the rows; a longer list is the host's.
  if (list && list->items.size() > out.max_rows) return std::nullopt;
  // Truth values through truth-valued expressions are the Boolean program's,
  // which the dispatcher tries next: it answers them without a value a row.
  if (list && !builder.saw_list_form()) {
    auto boolean = compile_literal_boolean(plan, parameters, row_budget);
    if (boolean && *boolean) return std::nullopt;
  }
  return out;
}

}  // namespace

types::Result<std::optional<CompiledQuantifierPlan>> compile_quantifier(const PhysicalPlan& plan,
                                                                        const Parameters& parameters,
                                                                        std::uint64_t row_budget,
                                                                        std::uint64_t statement_rows) {
  Builder builder(parameters);
  auto out = compile_quantifier_with(builder, plan, parameters, row_budget, statement_rows);
  if (!out && builder.exhausted()) {
    return types::fail(ErrorCode::GpuAdmissionFailure, "resident quantifier compiler exceeded its bounded slot count");
  }
  return out;
}

std::optional<CompiledSegmentedUnitPlan> compile_segmented_unit_aggregation(const PhysicalPlan& plan,
                                                                            const Parameters& parameters,
                                                                            std::uint64_t row_budget) {
  namespace x = execution;
  namespace sop = execution::segmented_operation;
  using Scope = x::ResidentObligationScope;
  using ObligationKind = x::ResidentObligationKind;
  if (row_budget == 0 || !plan.read_only || plan.at_time || !plan.union_branches.empty()) return std::nullopt;
  std::vector<const PhysicalOperator*> ops;
  for (const auto& o : plan.operators) {
    if (o.kind() != PhysicalOperatorKind::CardinalityCheckpoint && o.kind() != PhysicalOperatorKind::Finish) {
      ops.push_back(&o);
    }
  }
  if (ops.empty()) return std::nullopt;
  constexpr std::uint64_t kTag = std::uint64_t{0x53454755} << 32;  // "SEGU"
  // Rows past this bound fail the run, and the host answers. A leading range
  // or list parameter widens it to its own size, within the row budget.
  std::uint64_t bound = std::min(row_budget, kUnwindRowCap);
  std::optional<std::span<const execution::ResultValue>> items;
  if (const auto* u = ops[0]->get<op::Unwind>()) {
    if (auto range = range_of(u->expression, parameters)) {
      range->max_values = std::min<std::uint64_t>(row_budget, UINT32_MAX);
      if (auto count = range->value_count()) bound = std::max(bound, *count);
    } else if ((items = parameter_items(u->expression, parameters))) {
      if (items->size() > std::min<std::uint64_t>(row_budget, UINT32_MAX)) return std::nullopt;
      bound = std::max<std::uint64_t>(bound, items->size());
    }
  }
  const auto rows = static_cast<std::uint32_t>(bound);
  CompiledSegmentedUnitPlan out;
  x::ResidentSegmentedAggregationProgram& p = out.program;
  p.maximum_intermediate_rows = rows;
  p.maximum_list_items = 1024;
  const x::ResidentExecutionObligation source{kTag | 1, ObligationKind::Expression,
                                              Scope::of(Scope::Kind::Expression, x::kSegmentedSourceScope)};
  p.source = x::segmented_source::Unit{{}, source};
  Builder builder(parameters);
  Builder::Scope scope;
  ListDepths depths;
  std::size_t first = 0;
  if (const auto* u = ops[0]->get<op::Unwind>()) {
    if (auto range = range_of(u->expression, parameters)) {
      auto slot = builder.fresh();
      range->max_values = rows;
      if (!slot || !range->value_count()) return std::nullopt;
      p.source = x::segmented_source::Range{*range, *slot, source};
      scope[u->variable] = *slot;
      depths[*slot] = 0;
      first = 1;
    } else if (items) {
      auto slot = builder.fresh();
      if (!slot) return std::nullopt;
      std::uint8_t& depth = depths[*slot];
      for (const auto& item : *items) depth = std::max(depth, result_depth(item));
      p.source = x::segmented_source::ParameterList{u->expression.get<expr::Parameter>()->name, *items, *slot, source};
      scope[u->variable] = *slot;
      first = 1;
    }
  }
  auto stage = [&](x::ResidentSegmentedAggregationOperation operation) {
    const auto index = static_cast<std::uint16_t>(p.stages.size());
    x::ResidentExecutionObligation o{kTag | (0x100 + index), ObligationKind::Expression,
                                     Scope::of(Scope::Kind::Expression, index)};
    if (std::holds_alternative<sop::Filter>(operation)) {
      o = {o.id, ObligationKind::Filter, Scope::of(Scope::Kind::Filter, index)};
    } else if (std::holds_alternative<sop::Aggregate>(operation)) {
      o = {o.id, ObligationKind::Aggregate, Scope::of(Scope::Kind::PatternFinal)};
    }
    p.stages.push_back({std::move(operation), o});
  };
  // ORDER BY keys over the slots in scope; none when one does not lower.
  auto order_keys = [&](const std::vector<SortItem>& items) -> std::optional<sop::Order> {
    sop::Order keys;
    for (const SortItem& item : items) {
      auto q = builder.lower(item.expression, scope);
      if (!q) return std::nullopt;
      // The host's order puts null last, and a descending order reverses
      // it whole.
      keys.keys.push_back({std::move(*q), !item.ascending, !item.ascending});
    }
    if (keys.keys.empty()) return std::nullopt;
    return keys;
  };
  auto count = [&](const Expression& e) -> std::optional<std::uint32_t> {
    const auto n = non_negative_count(e, parameters);
    if (!n || *n > UINT32_MAX) return std::nullopt;  // the host's to answer
    return static_cast<std::uint32_t>(*n);
  };
  bool aggregated = false;
  bool projected = false;  // the last projection is the result's
  for (std::size_t i = first; i < ops.size(); ++i) {
    const PhysicalOperator& o = *ops[i];
    if (const auto* u = o.get<op::Unwind>()) {
      auto q = builder.lower(u->expression, scope);
      auto slot = builder.fresh();
      if (!q || !slot) return std::nullopt;
      depths[*slot] = element_depth(list_depth(*q, depths));
      stage(sop::Unwind{std::move(*q), *slot});
      scope[u->variable] = *slot;
      projected = false;
    } else if (const auto* f = o.get<op::Filter>()) {
      auto q = builder.lower(f->predicate, scope);
      if (!q) return std::nullopt;
      stage(sop::Filter{std::move(*q)});
      projected = false;
    } else if (const auto* project = o.get<op::Project>()) {
      const auto& items = project->projection.items;
      if (project->projection.distinct || items.empty()) return std::nullopt;
      const bool grouping = std::any_of(items.begin(), items.end(), [](const ProjectionItem& item) {
        return expression::contains_aggregate(item.expression);
      });
      if (grouping && project->extends_scope) return std::nullopt;
      Builder::Scope next = project->extends_scope ? scope : Builder::Scope{};
      sop::Project plain;
      plain.keep_scope = project->extends_scope;
      sop::Aggregate aggregate;
      out.columns.clear();
      p.outputs.clear();
      for (const auto& item : items) {
        const std::string name = item.column_name();
        auto slot = builder.fresh();
        if (!slot || std::find(out.columns.begin(), out.columns.end(), name) != out.columns.end()) {
          return std::nullopt;
        }
        if (!grouping) {
          auto q = builder.lower(item.expression, scope);
          if (!q) return std::nullopt;
          depths[*slot] = list_depth(*q, depths);
          plain.bindings.push_back({*slot, std::move(*q)});
        } else if (!expression::contains_aggregate(item.expression)) {
          auto q = builder.lower(item.expression, scope);
          if (!q) return std::nullopt;
          depths[*slot] = list_depth(*q, depths);
          aggregate.groups.push_back({*slot, std::move(*q)});
        } else {
          const auto call = segmented_aggregate(item.expression);
          if (!call) return std::nullopt;
          std::optional<QExpr> input;
          if (call->input) {
            input = builder.lower(*call->input, scope);
            if (!input) return std::nullopt;
          }
          const std::uint8_t in_depth = input ? list_depth(*input, depths) : 0;
          const bool extreme = call->kind == x::ResidentSegmentedAggregateKind::Minimum ||
                               call->kind == x::ResidentSegmentedAggregateKind::Maximum;
          if (extreme && in_depth > 0) return std::nullopt;
          depths[*slot] = call->kind == x::ResidentSegmentedAggregateKind::Collect ? deeper(in_depth)
                          : extreme                                                ? in_depth
                                                                                   : 0;
          const auto j = static_cast<std::uint16_t>(aggregate.reductions.size());
          aggregate.reductions.push_back({*slot,
                                          call->kind,
                                          std::move(input),
                                          call->distinct,
                                          std::nullopt,
                                          {kTag | (0x10000 + (p.stages.size() << 8) + j), ObligationKind::Aggregate,
                                           Scope::of(Scope::Kind::Expression, j)}});
        }
        next[name] = *slot;
        out.columns.push_back(name);
        p.outputs.push_back({name, *slot});
      }
      if (grouping) {
        if (aggregate.reductions.size() > 64 || aggregate.groups.size() > 32) return std::nullopt;
        stage(std::move(aggregate));
        aggregated = true;
      } else {
        stage(std::move(plain));
      }
      scope = std::move(next);
      projected = true;
    } else if (const auto* order = o.get<op::OrderBy>()) {
      auto keys = order_keys(order->items);
      if (!keys) return std::nullopt;
      stage(std::move(*keys));
    } else if (const auto* top = o.get<op::TopK>()) {
      auto keys = order_keys(top->items);
      if (!keys || top->limit > UINT32_MAX) return std::nullopt;
      stage(std::move(*keys));
      stage(sop::Limit{static_cast<std::uint32_t>(top->limit)});
    } else if (const auto* skip = o.get<op::Skip>()) {
      const auto n = count(skip->count);
      if (!n) return std::nullopt;
      stage(sop::Skip{*n});
    } else if (const auto* limit = o.get<op::Limit>()) {
      const auto n = count(limit->count);
      if (!n) return std::nullopt;
      stage(sop::Limit{*n});
    } else {
      return std::nullopt;
    }
  }
  if (!aggregated || !projected || p.stages.size() > 64) return std::nullopt;
  p.slot_count = builder.slot_count();
  return out;
}

types::Result<execution::ResultValue> decode_resident_quantifier_value(const ResidentQuantifierValue& v) {
  using K = ResidentQuantifierValue::Kind;
  switch (v.kind) {
    case K::Null: return execution::ResultValue();
    case K::Boolean: return execution::ResultValue(types::ScalarValue::boolean(v.boolean));
    case K::Integer: return execution::ResultValue(types::ScalarValue::integer(v.integer));
    case K::Float: return execution::ResultValue(types::ScalarValue::float_(v.as_float()));
    case K::String: return execution::ResultValue(types::ScalarValue::string(std::string_view(v.text)));
    case K::List: {
      execution::ResultValue::List items;
      items.reserve(v.items.size());
      for (const auto& item : v.items) items.push_back(QV_TRY(decode_resident_quantifier_value(item)));
      return execution::ResultValue(std::move(items));
    }
    case K::Map: {
      // Sorted by key; of equal keys the later entry is kept.
      std::vector<execution::ResultValue::Map::Entry> entries;
      entries.reserve(v.entries.size());
      for (const auto& e : v.entries) entries.emplace_back(e.key, QV_TRY(decode_resident_quantifier_value(e.value)));
      return execution::ResultValue(execution::ResultValue::Map::from_entries(std::move(entries)));
    }
  }
  return execution::ResultValue();
}

types::Result<std::optional<ResidentReadOutput>> run_quantifier_plan(const PhysicalPlan& plan, const ResidentInputs& in,
                                                                     const execution::ResultSink* sink) {
  if (!in.backend || !in.backend->supports_native_quantifier_program())
    return decline(DeclineReason::BackendLacksCapability);
  auto maybe = compile_quantifier(plan, *in.parameters, in.row_budget, in.statement_row_budget);
  // Past the program's slots the host answers.
  if (!maybe && leaves_to_host(maybe.error())) return decline(DeclineReason::Budget);
  auto compiled = QV_TRY(std::move(maybe));
  if (!compiled) return decline();
  execution::ResidentQuantifierGeneration generation;
  generation.project = in.project;
  generation.bookmark = in.expected_bookmark;
  generation.graph_revision = in.graph->revision();
  generation.layout_version = in.graph->layout_version();
  auto built = execution::ResidentQuantifierProgramRequest::build_with_source(
      generation, execution::ResidentExecutionId::random(), std::move(compiled->source), std::move(compiled->program),
      compiled->max_rows, execution::kQuantifierMaxListItems, 0);
  // A program past the bounds of the format (literal sizes, depth, node
  // budget) is the host's to answer.
  if (!built) return decline();
  auto ran = execute_resident_quantifier_plan(plan, *built, *in.backend, in, sink);
  // A backend that cannot pin the statement's snapshot leaves it to the
  // host.
  if (!ran && ran.error().code() == ErrorCode::GpuAdmissionFailure) return decline(DeclineReason::NotTheSnapshot);
  return ran;
}

types::Result<std::optional<ResidentReadOutput>> execute_resident_quantifier_plan(
    const PhysicalPlan& plan, const execution::ResidentQuantifierProgramRequest& request,
    const execution::ExecutionBackend& backend, const ResidentInputs& in, const execution::ResultSink* sink,
    const ResidentQuantifierEntityParts* entities) {
  QV_CHECK(types::check_execution(*in.execution));
  const auto pinned = QV_TRY(backend.pin_project(in.project));
  {
    const auto bookmark = pinned->resident_bookmark(in.project);
    const auto revision = pinned->resident_graph_revision(in.project);
    if (!bookmark || bookmark->term != in.expected_bookmark.term || bookmark->index != in.expected_bookmark.index ||
        revision != in.graph->revision() || !pinned->supports_native_quantifier_program()) {
      // clang-format off
      return types::fail(ErrorCode::GpuAdmissionFailure, "pinned backend does not own the requested native quantifier command, entity source, and snapshot");
      // clang-format on
    }
  }
  auto ran = pinned->execute_quantifier_program(request, in.execution->cancellation);
  if (!ran) {
    const auto code = ran.error().code();
    if (code == ErrorCode::Cancelled || code == ErrorCode::DeadlineExceeded) return std::unexpected(ran.error());
    // Any other failure (an operand the host rejects, overflow, division
    // by zero, a value this evaluator leaves to the host, a capacity or a
    // refused scratch): nothing was published, and the host answers with
    // its own value or error.
    const bool refused = code == ErrorCode::GpuAdmissionFailure || code == ErrorCode::ResultBudgetExceeded;
    return decline(refused ? DeclineReason::Budget : DeclineReason::HostAnswerDiffers);
  }
  // The receipts name the backend that answered.
  const auto completion =
      execution::receipt_completion(*pinned).value_or(execution::ResidentDeviceCompletion::CpuReference);
  const auto validated = QV_TRY(execution::validate_quantifier_result(std::move(*ran), request, completion));
  QV_CHECK(types::check_execution(*in.execution));
  const auto& result = validated.result();
  if (result.rows.size() > std::max(in.row_budget, in.statement_row_budget)) {
    return types::fail(ErrorCode::CorruptStorage, "validated resident quantifier result exceeded the query row budget");
  }
  // Column by column, as the host renders rows: each column's type from all
  // its values first, then the batches, each value made in its batch slot.
  const auto& outputs = request.program.outputs;
  const std::size_t width = outputs.size();
  const std::size_t n = result.rows.size();
  if (n > 0 && result.rows.width() != width) {
    return types::fail(ErrorCode::CorruptStorage,
                       "validated resident quantifier output width changed during publication");
  }
  if (n > std::size_t{UINT32_MAX} + 1) {
    return types::fail(ErrorCode::CorruptStorage, "validated resident quantifier row is not addressable");
  }
  if (n > 0 && width > std::size_t{UINT16_MAX} + 1) {
    return types::fail(ErrorCode::CorruptStorage, "validated resident quantifier column is not addressable");
  }
  // Entity-list cells, by (row, column); of two lists for one cell the
  // later is kept. Each is taken out as its cell is bound.
  std::map<std::pair<std::uint32_t, std::uint16_t>, const ResidentQuantifierEntityList*> lists;
  if (entities)
    for (const auto& cell : entities->lists) lists[{cell.row, cell.column}] = &cell.entities;
  GraphReadView view(*in.graph);
  const RenderView render(view);
  std::map<std::pair<std::size_t, std::size_t>, execution::ResultValue> entity_cells;
  for (auto it = lists.begin(); it != lists.end();) {
    const auto [row, column] = it->first;
    if (row >= n || column >= width) {
      ++it;
      continue;
    }
    execution::ResultValue::List items;
    items.reserve(it->second->size());
    for (const auto& [kind, dense] : *it->second) {
      if (kind == ResidentQuantifierEntityKind::Node) {
        if (dense >= in.graph->node_rows() || in.graph->node_is_deleted(dense))
          return types::fail(ErrorCode::CorruptStorage, "validated resident quantifier returned a deleted node");
        items.emplace_back(QV_TRY(execution::materialize_node(render, dense)));
      } else {
        if (dense >= in.graph->edge_rows() || in.graph->edge_is_deleted(dense))
          return types::fail(ErrorCode::CorruptStorage,
                             "validated resident quantifier returned a deleted relationship");
        items.emplace_back(QV_TRY(execution::materialize_edge(render, dense)));
      }
    }
    entity_cells.emplace(std::pair<std::size_t, std::size_t>{row, column}, execution::ResultValue(std::move(items)));
    it = lists.erase(it);
  }
  if (!lists.empty()) {
    return types::fail(ErrorCode::CorruptStorage, "validated resident quantifier entity output was not published");
  }
  execution::Schema schema;
  schema.reserve(width);
  for (std::size_t c = 0; c < width; ++c) {
    execution::ColumnType type = execution::ColumnType::Null;
    for (std::size_t r = 0; r < n && type != execution::ColumnType::Any; ++r) {
      const auto kind = entity_cells.empty() || !entity_cells.contains({r, c})
                            ? column_type_of(result.rows[r][c])
                            : std::optional(execution::ColumnType::List);
      if (!kind) continue;
      type = type == execution::ColumnType::Null || type == *kind ? *kind : execution::ColumnType::Any;
    }
    schema.emplace_back(outputs[c].name, type);
  }
  const auto run = [&](std::size_t c, std::size_t begin, std::size_t end,
                       std::vector<execution::ResultValue>& out) -> types::Result<void> {
    QV_CHECK(types::check_execution(*in.execution));
    for (std::size_t r = begin; r < end; ++r) {
      if (!entity_cells.empty()) {
        if (const auto cell = entity_cells.find({r, c}); cell != entity_cells.end()) {
          out.push_back(cell->second);
          continue;
        }
      }
      out.push_back(QV_TRY(decode_resident_quantifier_value(result.rows[r][c])));
    }
    return {};
  };
  ResidentReadOutput published;
  published.result = QV_TRY(execution::column_runs_to_result(std::move(schema), n, run, in.expected_bookmark,
                                                             execution::WriteStatistics{}, in.batch_rows,
                                                             sink ? *sink : execution::ResultSink{}));
  published.dependencies = stamp_dependencies(plan, in);
  published.family = ResidentFamily::Quantifier;
  if (entities) {
    for (const auto& read : entities->reads) {
      if (read.kind == ResidentQuantifierEntityKind::Relationship) {
        if (read.row >= in.graph->edge_rows() || in.graph->edge_is_deleted(read.row))
          return types::fail(ErrorCode::CorruptStorage, "validated resident quantifier read a deleted relationship");
        const auto edge = view.edge_dense(read.row);
        if (!edge)
          return types::fail(ErrorCode::CorruptStorage, "validated resident quantifier read a deleted relationship");
        published.dependencies.entities.insert_or_assign(EntityDependency::relationship(edge->id().value),
                                                         edge->revision());
      } else {
        if (read.row >= in.graph->node_rows() || in.graph->node_is_deleted(read.row))
          return types::fail(ErrorCode::CorruptStorage, "validated resident quantifier read a deleted node");
        const auto node = view.node_dense(read.row);
        if (!node) return types::fail(ErrorCode::CorruptStorage, "validated resident quantifier read a deleted node");
        published.dependencies.entities.insert_or_assign(EntityDependency::node(node->id().value), node->revision());
      }
    }
  }
  return std::optional<ResidentReadOutput>(std::move(published));
}

}  // namespace qv::cypher::resident
