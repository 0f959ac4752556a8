#include "cypher/resident/segmented_graph_compile.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "cypher/plan/expression_analysis.h"
#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/decline.h"
#include "cypher/resident/nullable_relation_plan.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/resident/program_lowering.h"
#include "cypher/resident/segmented_compile.h"
#include "cypher/syntax/expression_rules.h"
#include "execution/backend/backend_road.h"
#include "execution/backend/execution_backend.h"
#include "types/ascii.h"

namespace qv::cypher::resident {
namespace {

namespace x = execution;
namespace src = execution::segmented_source;
namespace sop = execution::segmented_operation;
using Compiled = types::Result<std::optional<CompiledSealedSegmentedPlan>>;
using QExpr = x::ResidentQuantifierExpression;
using QKind = QExpr::Kind;
using QValue = x::ResidentQuantifierValue;
using Slot = x::ResidentQuantifierSlot;
using AggKind = x::ResidentSegmentedAggregateKind;
using Scope = x::ResidentObligationScope;
using ObligationKind = x::ResidentObligationKind;
using Variant = x::ResidentNullableRelationOutputSource::Variant;

Compiled declined() { return std::optional<CompiledSealedSegmentedPlan>(); }

// "SEGG": the high 32 bits of every obligation id of the form.
constexpr std::uint64_t kTag = std::uint64_t{0x53454747} << 32;
// The program's bounded contract (validated again with the request).
constexpr std::size_t kMaxSlots = 128;
constexpr std::size_t kMaxStages = 64;
// Bytes a number may take as text, where a concatenation turns it into one.
constexpr std::uint64_t kNumberText = 32;

bool call_named(const expr::Function& f, std::string_view name, std::size_t arguments_min, std::size_t arguments_max) {
  return f.name.size() == 1 && !f.distinct && types::ascii_iequals(f.name[0], name) &&
         f.arguments.size() >= arguments_min && f.arguments.size() <= arguments_max;
}

bool comparison_or_arithmetic(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Equal:
    case BinaryOperator::NotEqual:
    case BinaryOperator::Less:
    case BinaryOperator::LessOrEqual:
    case BinaryOperator::Greater:
    case BinaryOperator::GreaterOrEqual:
    case BinaryOperator::Add:
    case BinaryOperator::Subtract:
    case BinaryOperator::Multiply:
    case BinaryOperator::Divide:
    case BinaryOperator::Modulo: return true;
    default: return false;
  }
}

bool arithmetic(BinaryOperator op) {
  return op == BinaryOperator::Add || op == BinaryOperator::Subtract || op == BinaryOperator::Multiply ||
         op == BinaryOperator::Divide || op == BinaryOperator::Modulo;
}

void add_unique(std::vector<Expression>& list, const Expression& e) {
  if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(e);
}

// Whether the expression reads only what the relation can supply (pattern
// variables and their properties) through operators the program evaluates
// as the host does; appends those reads to `sources`.
bool value_sources(const Expression& e, std::vector<Expression>& sources) {
  switch (e.kind()) {
    case ExpressionKind::Literal:
    case ExpressionKind::Parameter: return true;
    case ExpressionKind::Variable: add_unique(sources, e); return true;
    case ExpressionKind::Property: {
      const auto& p = *e.get<expr::Property>();
      if (!p.base || p.base->kind() != ExpressionKind::Variable) return false;
      add_unique(sources, e);
      return true;
    }
    case ExpressionKind::List:
      for (const auto& item : e.get<expr::List>()->items) {
        if (!value_sources(item, sources)) return false;
      }
      return true;
    case ExpressionKind::Map:
      for (const auto& entry : e.get<expr::Map>()->entries) {
        if (!value_sources(entry.value, sources)) return false;
      }
      return true;
    case ExpressionKind::Function: {
      const auto& f = *e.get<expr::Function>();
      if (!call_named(f, "coalesce", 1, SIZE_MAX)) return false;
      for (const auto& a : f.arguments) {
        if (!value_sources(a, sources)) return false;
      }
      return true;
    }
    case ExpressionKind::Unary: {
      const auto& u = *e.get<expr::Unary>();
      return u.operation != UnaryOperator::Not && u.operand && value_sources(*u.operand, sources);
    }
    case ExpressionKind::Binary: {
      const auto& b = *e.get<expr::Binary>();
      return comparison_or_arithmetic(b.operation) && b.left && b.right && value_sources(*b.left, sources) &&
             value_sources(*b.right, sources);
    }
    default: return false;
  }
}

bool value_expression(const Expression& e) {
  std::vector<Expression> scratch;
  return value_sources(e, scratch);
}

// A literal or parameter as a program value; none for anything else and
// for values a program does not hold (bytes, non-finite floats, temporal
// values, documents, entities).
std::optional<QValue> literal_value(const Expression& e, const Parameters& parameters) {
  if (const auto* l = e.get<expr::Literal>()) {
    const LiteralValue& v = l->value;
    switch (v.kind()) {
      case LiteralValue::Kind::Null: return QValue::null();
      case LiteralValue::Kind::Boolean: return QValue::of_boolean(v.as_bool());
      case LiteralValue::Kind::Integer: return QValue::of_integer(v.as_int());
      case LiteralValue::Kind::Float:
        if (!std::isfinite(v.as_float())) return std::nullopt;
        return QValue::of_float(v.as_float());
      case LiteralValue::Kind::String: return QValue::of_string(std::string(v.as_string()));
      case LiteralValue::Kind::Bytes: return std::nullopt;
    }
    return std::nullopt;
  }
  if (e.kind() != ExpressionKind::Parameter) return std::nullopt;
  const auto it = parameters.find(e.get<expr::Parameter>()->name);
  if (it == parameters.end()) return std::nullopt;
  const types::ScalarValue* s = it->second.as_scalar();
  if (!s) return std::nullopt;
  switch (s->kind()) {
    case types::ValueKind::Null: return QValue::null();
    case types::ValueKind::Boolean: return QValue::of_boolean(s->as_boolean());
    case types::ValueKind::Integer: return QValue::of_integer(s->as_integer());
    case types::ValueKind::Float:
      if (!std::isfinite(s->as_float())) return std::nullopt;
      return QValue::of_float(s->as_float());
    case types::ValueKind::String: return QValue::of_string(std::string(s->as_string().view()));
    default: return std::nullopt;
  }
}

// Expressions already computed into a slot.
using Bound = std::vector<std::pair<Expression, Slot>>;
using Names = std::map<std::string, Slot, std::less<>>;

std::optional<Slot> bound_slot(const Bound& bound, const Expression& e) {
  for (const auto& [expression, slot] : bound) {
    if (expression == e) return slot;
  }
  return std::nullopt;
}

// The program form of an expression over computed slots; none where the
// program's evaluator would not give the host's value. The connectives,
// string and list predicates, CASE, || and ^ stay the host's, and of the
// functions only coalesce, head and size are lowered: abs is left to the host
// (its sign of a negative zero and its error for a non-number have no exact
// program form).
std::optional<QExpr> lower(const Expression& e, const Parameters& parameters, const Names& names, const Bound& first,
                           const Bound& second) {
  static const ProgramLoweringRules rules{
      false, false, false, {BuiltinFunction::Coalesce, BuiltinFunction::Head, BuiltinFunction::Size}};
  return lower_program_expression(e, rules, [&](const Expression& node, std::size_t) {
    if (auto s = bound_slot(first, node)) return OwnLowering::of(QExpr::of_slot(*s));
    if (auto s = bound_slot(second, node)) return OwnLowering::of(QExpr::of_slot(*s));
    if (const auto* v = node.get<expr::Variable>()) {
      if (auto it = names.find(v->name); it != names.end()) return OwnLowering::of(QExpr::of_slot(it->second));
      return OwnLowering::of(std::nullopt);
    }
    if (node.kind() == ExpressionKind::Literal || node.kind() == ExpressionKind::Parameter) {
      auto value = literal_value(node, parameters);
      if (!value) return OwnLowering::of(std::nullopt);
      return OwnLowering::of(QExpr::of_literal(std::move(*value)));
    }
    return OwnLowering::shared();
  });
}

// Pairs of expression and whether it yields only numbers or null.
using Facts = std::vector<std::pair<Expression, bool>>;

bool numeric(const Expression& e, const Parameters& parameters, const Facts& facts) {
  for (const auto& [expression, flag] : facts) {
    if (expression == e) return flag;
  }
  if (auto v = literal_value(e, parameters)) {
    return v->kind == QValue::Kind::Null || v->kind == QValue::Kind::Integer || v->kind == QValue::Kind::Float;
  }
  switch (e.kind()) {
    case ExpressionKind::Unary: {
      const auto& u = *e.get<expr::Unary>();
      return u.operation != UnaryOperator::Not && u.operand && numeric(*u.operand, parameters, facts);
    }
    case ExpressionKind::Binary: {
      const auto& b = *e.get<expr::Binary>();
      return arithmetic(b.operation) && b.left && b.right && numeric(*b.left, parameters, facts) &&
             numeric(*b.right, parameters, facts);
    }
    case ExpressionKind::Function: {
      const auto& f = *e.get<expr::Function>();
      if (!call_named(f, "coalesce", 1, SIZE_MAX)) return false;
      return std::all_of(f.arguments.begin(), f.arguments.end(),
                         [&](const Expression& a) { return numeric(a, parameters, facts); });
    }
    default: return false;
  }
}

// Every arithmetic node of a grouping key is proven numeric: a string
// concatenated into a key is left to the host.
bool key_arithmetic_numeric(const Expression& e, const Parameters& parameters, const Facts& facts) {
  switch (e.kind()) {
    case ExpressionKind::Unary: {
      const auto& u = *e.get<expr::Unary>();
      if (u.operation != UnaryOperator::Not) return numeric(e, parameters, facts);
      return !u.operand || key_arithmetic_numeric(*u.operand, parameters, facts);
    }
    case ExpressionKind::IsNull: {
      const auto& n = *e.get<expr::IsNull>();
      return !n.expression || key_arithmetic_numeric(*n.expression, parameters, facts);
    }
    case ExpressionKind::Binary: {
      const auto& b = *e.get<expr::Binary>();
      if (arithmetic(b.operation)) return numeric(e, parameters, facts);
      return (!b.left || key_arithmetic_numeric(*b.left, parameters, facts)) &&
             (!b.right || key_arithmetic_numeric(*b.right, parameters, facts));
    }
    case ExpressionKind::List:
      for (const auto& item : e.get<expr::List>()->items) {
        if (!key_arithmetic_numeric(item, parameters, facts)) return false;
      }
      return true;
    case ExpressionKind::Map:
      for (const auto& entry : e.get<expr::Map>()->entries) {
        if (!key_arithmetic_numeric(entry.value, parameters, facts)) return false;
      }
      return true;
    case ExpressionKind::Function:
      for (const auto& a : e.get<expr::Function>()->arguments) {
        if (!key_arithmetic_numeric(a, parameters, facts)) return false;
      }
      return true;
    default: return true;
  }
}

// One aggregate call of the aggregation's items.
struct Reduction {
  Expression call;
  AggKind kind = AggKind::CountAll;
  bool distinct = false;
  // The bits of a percentile's fraction, once resolved.
  std::optional<std::uint64_t> percentile;
  bool percentile_kind() const { return kind == AggKind::PercentileDisc || kind == AggKind::PercentileCont; }
  // The call's argument; none for count(*).
  const Expression* argument() const {
    return kind == AggKind::CountAll ? nullptr : &call.get<expr::Function>()->arguments[0];
  }
};

// Walks one item: its aggregate calls are appended (once each), and the
// expression around them must be one the program lowers.
bool collect_reductions(const Expression& e, std::vector<Reduction>& out) {
  // percentileDisc(x, p) and percentileCont(x, p); p is resolved later.
  if (const auto* f = e.get<expr::Function>(); f && f->arguments.size() == 2 && f->name.size() == 1 && !f->distinct) {
    const bool disc = types::ascii_iequals(f->name[0], "percentileDisc");
    if (disc || types::ascii_iequals(f->name[0], "percentileCont")) {
      if (!value_expression(f->arguments[0])) return false;
      if (std::none_of(out.begin(), out.end(), [&](const Reduction& r) { return r.call == e; })) {
        Reduction r;
        r.call = e;
        r.kind = disc ? AggKind::PercentileDisc : AggKind::PercentileCont;
        out.push_back(std::move(r));
      }
      return true;
    }
  }
  if (auto call = segmented_aggregate(e)) {
    if (call->distinct && call->kind != AggKind::CountValue && call->kind != AggKind::Collect) return false;
    if (call->input && !value_expression(*call->input)) return false;
    if (std::none_of(out.begin(), out.end(), [&](const Reduction& r) { return r.call == e; })) {
      Reduction r;
      r.call = e;
      r.kind = call->kind;
      r.distinct = call->distinct;
      out.push_back(std::move(r));
    }
    return true;
  }
  switch (e.kind()) {
    case ExpressionKind::Literal:
    case ExpressionKind::Parameter:
    case ExpressionKind::Variable: return true;
    case ExpressionKind::Property: {
      const auto& p = *e.get<expr::Property>();
      return p.base && collect_reductions(*p.base, out);
    }
    case ExpressionKind::List:
      for (const auto& item : e.get<expr::List>()->items) {
        if (!collect_reductions(item, out)) return false;
      }
      return true;
    case ExpressionKind::Map:
      for (const auto& entry : e.get<expr::Map>()->entries) {
        if (!collect_reductions(entry.value, out)) return false;
      }
      return true;
    case ExpressionKind::Function: {
      const auto& f = *e.get<expr::Function>();
      if (!call_named(f, "coalesce", 1, SIZE_MAX) && !call_named(f, "head", 1, 1) && !call_named(f, "size", 1, 1)) {
        return false;
      }
      for (const auto& a : f.arguments) {
        if (!collect_reductions(a, out)) return false;
      }
      return true;
    }
    case ExpressionKind::Unary: {
      const auto& u = *e.get<expr::Unary>();
      return u.operation != UnaryOperator::Not && u.operand && collect_reductions(*u.operand, out);
    }
    case ExpressionKind::Binary: {
      const auto& b = *e.get<expr::Binary>();
      return comparison_or_arithmetic(b.operation) && b.left && b.right && collect_reductions(*b.left, out) &&
             collect_reductions(*b.right, out);
    }
    case ExpressionKind::IsNull: {
      const auto& n = *e.get<expr::IsNull>();
      return n.expression && collect_reductions(*n.expression, out);
    }
    default: return false;
  }
}

// Whether an entity variable stands inside a list or map: the result would
// hold an entity inside a document, which a cell does not.
bool entity_in_document(const Expression& e, const std::map<std::string, std::uint8_t>& kinds, bool inside) {
  switch (e.kind()) {
    case ExpressionKind::Variable: return inside && kinds.contains(e.get<expr::Variable>()->name);
    case ExpressionKind::List:
      for (const auto& item : e.get<expr::List>()->items) {
        if (entity_in_document(item, kinds, true)) return true;
      }
      return false;
    case ExpressionKind::Map:
      for (const auto& entry : e.get<expr::Map>()->entries) {
        if (entity_in_document(entry.value, kinds, true)) return true;
      }
      return false;
    case ExpressionKind::Unary: {
      const auto& u = *e.get<expr::Unary>();
      return u.operand && entity_in_document(*u.operand, kinds, inside);
    }
    case ExpressionKind::IsNull: {
      const auto& n = *e.get<expr::IsNull>();
      return n.expression && entity_in_document(*n.expression, kinds, inside);
    }
    case ExpressionKind::Binary: {
      const auto& b = *e.get<expr::Binary>();
      return (b.left && entity_in_document(*b.left, kinds, inside)) ||
             (b.right && entity_in_document(*b.right, kinds, inside));
    }
    case ExpressionKind::Function:
      for (const auto& a : e.get<expr::Function>()->arguments) {
        if (entity_in_document(a, kinds, inside)) return true;
      }
      return false;
    default: return false;
  }
}

std::optional<std::string> first_entity(const Pattern& p) {
  if (p.start.variable) return p.start.variable;
  for (const auto& step : p.steps) {
    if (step.relationship.variable) return step.relationship.variable;
    if (step.node.variable) return step.node.variable;
  }
  return std::nullopt;
}

// Whether the expression may give an entity, or a list or map holding one:
// a variable `is_entity` names, as it is, in a list or map, or through
// coalesce or head. Properties, operators and counts give values.
bool mentions_entity(const Expression& e, const std::function<bool(std::string_view)>& is_entity) {
  switch (e.kind()) {
    case ExpressionKind::Variable: return is_entity(e.get<expr::Variable>()->name);
    case ExpressionKind::List:
      return std::any_of(e.get<expr::List>()->items.begin(), e.get<expr::List>()->items.end(),
                         [&](const Expression& item) { return mentions_entity(item, is_entity); });
    case ExpressionKind::Map:
      return std::any_of(e.get<expr::Map>()->entries.begin(), e.get<expr::Map>()->entries.end(),
                         [&](const auto& entry) { return mentions_entity(entry.value, is_entity); });
    case ExpressionKind::Function: {
      const auto& f = *e.get<expr::Function>();
      if (!call_named(f, "coalesce", 1, SIZE_MAX) && !call_named(f, "head", 1, 1)) return false;
      return std::any_of(f.arguments.begin(), f.arguments.end(),
                         [&](const Expression& a) { return mentions_entity(a, is_entity); });
    }
    default: return false;
  }
}

// A list whose every element is a number or null: one known so, or a
// literal list of number literals.
bool numeric_list(const Expression& e, const Parameters& parameters, const std::vector<Expression>& known) {
  if (std::find(known.begin(), known.end(), e) != known.end()) return true;
  const auto* list = e.get<expr::List>();
  return list && std::all_of(list->items.begin(), list->items.end(), [&](const Expression& item) {
           const auto v = literal_value(item, parameters);
           return v &&
                  (v->kind == QValue::Kind::Null || v->kind == QValue::Kind::Integer || v->kind == QValue::Kind::Float);
         });
}

// Rows pass a checkpoint unchanged (a Finish drops them: the host's).
bool passes(const PhysicalOperator& o) { return o.kind() == PhysicalOperatorKind::CardinalityCheckpoint; }

bool aggregating(const PhysicalOperator& o) {
  const auto* p = o.get<op::Project>();
  return p && std::any_of(p->projection.items.begin(), p->projection.items.end(),
                          [](const ProjectionItem& item) { return expression::contains_aggregate(item.expression); });
}

// Upper bounds of what one value puts into the output: text bytes and list
// elements per group, and those of collected lists over every row.
struct Extent {
  std::uint64_t bytes = 0, items = 0;                      // per group
  std::uint64_t collected_bytes = 0, collected_items = 0;  // over all groups
  bool overflow = false;

  Extent& operator+=(const Extent& o) {
    overflow |= o.overflow || __builtin_add_overflow(bytes, o.bytes, &bytes) ||
                __builtin_add_overflow(items, o.items, &items) ||
                __builtin_add_overflow(collected_bytes, o.collected_bytes, &collected_bytes) ||
                __builtin_add_overflow(collected_items, o.collected_items, &collected_items);
    return *this;
  }
};

// The slot and stage model under construction.
class Builder {
 public:
  std::optional<Slot> fresh() {
    if (next_ >= kMaxSlots) return std::nullopt;
    return static_cast<Slot>(next_++);
  }
  std::size_t slots() const noexcept { return next_; }
  void start_at(std::size_t n) noexcept { next_ = n; }

  // The extent of a lowered expression from those of the slots it reads.
  Extent extent(const QExpr& e) const {
    Extent out;
    switch (e.kind) {
      case QKind::Slot: {
        if (auto it = extents.find(e.slot); it != extents.end()) return it->second;
        out.bytes = kNumberText;
        return out;
      }
      case QKind::Literal: {
        out.bytes = std::max<std::uint64_t>(e.literal.text.size(), kNumberText);
        out.items = e.literal.items.size();
        return out;
      }
      case QKind::List: out.items = e.children.size(); break;
      case QKind::Binary:
        // A concatenation holds both sides; any other operator a number or
        // a Boolean.
        if (e.binary != x::ResidentQuantifierBinary::Add) {
          out.bytes = kNumberText;
          return out;
        }
        break;
      default: break;
    }
    for (const QExpr& c : e.children) out += extent(c);
    for (const QExpr::Box* box : {&e.operand, &e.default_}) {
      if (*box) out += extent(**box);
    }
    if (out.bytes < kNumberText) out.bytes = kNumberText;
    return out;
  }

  std::map<Slot, Extent> extents;
  // What one element of a list slot holds, where it is known.
  std::map<Slot, Extent> elements;

 private:
  std::size_t next_ = 0;
};

x::ResidentExecutionObligation obligation(std::uint64_t low, ObligationKind kind, Scope::Kind scope,
                                          std::size_t index) {
  return {kTag | low, kind, Scope::of(scope, static_cast<std::uint16_t>(index))};
}

// A DISTINCT projection of values straight after the MATCH part: a group
// per distinct row of them, null included, is its answer, so it compiles as
// a grouping that carries a hidden count(*). The groups keep the order of
// their first appearance only where nothing reads the count, so a SKIP or
// LIMIT must follow an ORDER BY that orders every column (the rows it keeps
// are then the host's); with no operator after the DISTINCT the program
// stops at its grouping (`trimmed`). A count of the distinct rows after it
// is a second aggregation of the groups.
struct DistinctGrouping {
  PhysicalPlan plan;
  std::vector<std::string> columns;
  bool trimmed = true;
  bool counted = false;  // a count of the rows follows
};

std::optional<DistinctGrouping> distinct_as_grouping(const PhysicalPlan& plan) {
  const auto& ops = plan.operators;
  std::size_t at = 0;
  while (at < ops.size() && !ops[at].get<op::Project>()) {
    const PhysicalOperator& o = ops[at];
    if (!passes(o) && !o.get<op::Match>() && !o.get<op::Filter>()) return std::nullopt;
    ++at;
  }
  if (at == ops.size()) return std::nullopt;
  const auto& distinct = *ops[at].get<op::Project>();
  const auto& items = distinct.projection.items;
  if (!distinct.projection.distinct || distinct.extends_scope || items.empty()) return std::nullopt;
  DistinctGrouping out;
  for (const auto& item : items) {
    if (expression::contains_aggregate(item.expression)) return std::nullopt;
    out.columns.push_back(item.column_name());
  }
  // Every column ordered, as a variable, by one ORDER BY.
  const auto orders_all = [&](const std::vector<SortItem>& sort) {
    return std::all_of(out.columns.begin(), out.columns.end(), [&](const std::string& name) {
      return std::any_of(sort.begin(), sort.end(), [&](const SortItem& s) {
        const auto* v = s.expression.get<expr::Variable>();
        return v && v->name == name;
      });
    });
  };
  bool ordered = false;
  std::optional<std::size_t> star;
  for (std::size_t i = at + 1; i < ops.size(); ++i) {
    const PhysicalOperator& o = ops[i];
    if (passes(o) || o.kind() == PhysicalOperatorKind::Finish) continue;
    out.trimmed = false;
    if (const auto* order = o.get<op::OrderBy>()) {
      if (order->items.empty()) return std::nullopt;
      ordered = ordered || orders_all(order->items);
    } else if (const auto* top = o.get<op::TopK>()) {
      if (top->items.empty() || !(ordered || orders_all(top->items))) return std::nullopt;
      ordered = true;
    } else if (o.get<op::Skip>() || o.get<op::Limit>()) {
      if (!ordered) return std::nullopt;
    } else if (aggregating(o)) {
      // Counted without keys, the rows give one answer in any order; the
      // operators after it are the graph form's to take or refuse.
      const auto& columns = o.get<op::Project>()->projection.items;
      std::vector<Reduction> calls;
      for (const auto& item : columns) {
        if (!expression::contains_aggregate(item.expression) || !collect_reductions(item.expression, calls)) {
          return std::nullopt;
        }
      }
      if (std::any_of(calls.begin(), calls.end(), [](const Reduction& r) {
            return r.kind != AggKind::CountAll && r.kind != AggKind::CountValue;
          })) {
        return std::nullopt;
      }
      out.counted = true;
      break;
    } else if (const auto* p = o.get<op::Project>()) {
      const auto& columns = p->projection.items;
      if (star || p->projection.distinct || p->extends_scope || columns.size() != 1 || columns[0].alias ||
          columns[0].expression.kind() != ExpressionKind::Star) {
        return std::nullopt;
      }
      star = i;
    } else {
      return std::nullopt;
    }
  }
  out.plan = plan;
  auto& rewritten = out.plan.operators;
  Projection grouping;
  grouping.items = items;
  ProjectionItem count;
  expr::Function call;
  call.name = {"count"};
  call.arguments.emplace_back(expr::Star{});
  count.expression = Expression(std::move(call));
  count.alias = std::string("\0quorvanta_return5_distinct_count", 33);
  grouping.items.push_back(std::move(count));
  rewritten[at] = op::Project{std::move(grouping), false};
  if (!out.trimmed && !out.counted) {
    // The visible columns alone, in place of RETURN * or before the end.
    Projection visible;
    for (const std::string& name : out.columns) {
      ProjectionItem item;
      item.expression = Expression::variable(name);
      item.alias = name;
      visible.items.push_back(std::move(item));
    }
    if (star) {
      rewritten[*star] = op::Project{std::move(visible), false};
    } else {
      auto end = std::find_if(rewritten.begin() + static_cast<std::ptrdiff_t>(at) + 1, rewritten.end(),
                              [](const PhysicalOperator& o) { return o.kind() == PhysicalOperatorKind::Finish; });
      rewritten.insert(end, op::Project{std::move(visible), false});
    }
  }
  return out;
}

Compiled compile_distinct_as_grouping(const DistinctGrouping& distinct, const ResidentInputs& in,
                                      const execution::ResidentReference& image);

// A hidden ORDER BY column of an aggregation (the planner's name for a
// sort key the RETURN does not show) that is a function of the grouping
// keys alone adds nothing to the grouping: it is computed by the ORDER BY
// from the keys' columns instead. Only keys of integer or text columns are
// read so (their equal values are identical, so a function of the key is
// one of the group), the ORDER BY must come straight after the aggregation
// and the projection after it must keep only the aggregation's visible
// columns. None when the plan has no such column.
bool one_kind_key(const Expression& e, const ResidentInputs& in) {
  const auto* p = e.get<expr::Property>();
  if (!p || !p->base || !p->base->get<expr::Variable>()) return false;
  const auto key = in.names->property_id(p->key);
  if (!key) return true;  // null on every entity
  const auto& nodes = in.graph->nodes().properties;
  const auto& edges = in.graph->edges().properties;
  if (nodes.is_mixed(*key) || edges.is_mixed(*key)) return false;
  const auto* node = nodes.column(*key);
  const auto* edge = edges.column(*key);
  const auto text_or_integer = [](const graph::TypedColumn* c) {
    return !c || c->kind() == graph::ColumnKind::Integer || c->kind() == graph::ColumnKind::String;
  };
  return text_or_integer(node) && text_or_integer(edge) && (!node || !edge || node->kind() == edge->kind());
}

bool hidden_sort_alias(const std::optional<std::string>& alias) {
  return alias && alias->size() > 7 && alias->compare(0, 7, std::string("\0order_", 7)) == 0;
}

// `e` with every part equal to a key's expression read from that key's
// column; false when anything else of the row is left in it.
bool over_keys(Expression& e, const std::vector<std::pair<const Expression*, std::string>>& keys, int depth) {
  if (depth > 64) return false;
  for (const auto& [expression, name] : keys) {
    if (e == *expression) {
      e = Expression::variable(name);
      return true;
    }
  }
  if (const auto* v = e.get<expr::Variable>()) {
    return std::any_of(keys.begin(), keys.end(), [&](const auto& k) { return k.second == v->name; });
  }
  switch (e.kind()) {
    case ExpressionKind::Literal:
    case ExpressionKind::Parameter:
    case ExpressionKind::List:
    case ExpressionKind::Map:
    case ExpressionKind::Function:
    case ExpressionKind::Unary:
    case ExpressionKind::Binary:
    case ExpressionKind::IsNull: break;
    default: return false;
  }
  if (expression::contains_aggregate(e)) return false;
  std::vector<const Expression*> children;
  append_children(e, children);
  for (const Expression* child : children)
    if (!over_keys(const_cast<Expression&>(*child), keys, depth + 1)) return false;
  return true;
}

std::optional<PhysicalPlan> sort_keys_after_grouping(const PhysicalPlan& plan, const ResidentInputs& in) {
  const auto& ops = plan.operators;
  std::size_t at = 0;
  while (at < ops.size() && !aggregating(ops[at])) ++at;
  if (at + 2 >= ops.size()) return std::nullopt;
  const auto& aggregation = *ops[at].get<op::Project>();
  const auto* order = ops[at + 1].get<op::OrderBy>();
  const auto* trim = ops[at + 2].get<op::Project>();
  if (aggregation.projection.distinct || aggregation.extends_scope || !order || !trim || trim->projection.distinct ||
      trim->extends_scope)
    return std::nullopt;
  std::vector<std::pair<const Expression*, std::string>> keys;
  std::set<std::string> visible;
  std::vector<std::size_t> hidden;
  for (std::size_t i = 0; i < aggregation.projection.items.size(); ++i) {
    const ProjectionItem& item = aggregation.projection.items[i];
    if (hidden_sort_alias(item.alias)) {
      if (!expression::contains_aggregate(item.expression)) hidden.push_back(i);
      continue;
    }
    visible.insert(item.column_name());
    if (!expression::contains_aggregate(item.expression) && one_kind_key(item.expression, in))
      keys.emplace_back(&item.expression, item.column_name());
  }
  if (hidden.empty()) return std::nullopt;
  for (const auto& item : trim->projection.items) {
    const auto* v = item.expression.get<expr::Variable>();
    if (!v || v->name != item.column_name() || !visible.contains(v->name)) return std::nullopt;
  }
  PhysicalPlan out = plan;
  auto& rewritten = out.operators[at].get<op::Project>()->projection.items;
  auto& sort = out.operators[at + 1].get<op::OrderBy>()->items;
  std::vector<std::pair<std::string, Expression>> moved;
  for (const std::size_t i : hidden) {
    Expression e = aggregation.projection.items[i].expression;
    if (!over_keys(e, keys, 0)) return std::nullopt;
    moved.emplace_back(*aggregation.projection.items[i].alias, std::move(e));
  }
  for (auto& s : sort) {
    const auto* v = s.expression.get<expr::Variable>();
    if (!v) continue;
    for (const auto& [name, e] : moved)
      if (v->name == name) {
        s.expression = e;
        break;
      }
  }
  // A hidden column the ORDER BY does not read as a whole stays the host's.
  for (const auto& s : sort) {
    std::vector<Expression> reads;
    if (!value_sources(s.expression, reads)) return std::nullopt;
    for (const auto& r : reads) {
      const auto* v = r.get<expr::Variable>();
      if (v && std::any_of(moved.begin(), moved.end(), [&](const auto& m) { return m.first == v->name; }))
        return std::nullopt;
    }
  }
  std::erase_if(rewritten, [&](const ProjectionItem& item) {
    return item.alias && std::any_of(moved.begin(), moved.end(), [&](const auto& m) { return m.first == *item.alias; });
  });
  return out;
}

// A comprehension over a collected variable that keeps the elements whose
// comparison with null holds keeps none: every comparison with null is
// null. Each such comprehension in an aggregating projection becomes
// collect(null), the empty list of every group, which the program holds;
// the collected variable's read cannot fail, so nothing the host would
// report is lost. None when the plan has none.
bool compares_with_null(const Expression& e, const std::string& variable) {
  const auto* b = e.get<expr::Binary>();
  if (!b || !b->left || !b->right || !compare_op_of(b->operation)) return false;
  const auto is_variable = [&](const Expression& side) {
    const auto* v = side.get<expr::Variable>();
    return v && v->name == variable;
  };
  const auto is_null = [](const Expression& side) {
    const auto* l = side.get<expr::Literal>();
    return l && l->value.kind() == LiteralValue::Kind::Null;
  };
  return (is_variable(*b->left) && is_null(*b->right)) || (is_null(*b->left) && is_variable(*b->right));
}

bool empty_null_filters(Expression& e, int depth) {
  if (depth > 64) return false;
  if (const auto* c = e.get<expr::ListComprehension>(); c && c->list && c->predicate) {
    const auto* collect = c->list->get<expr::Function>();
    if (collect && collect->name.size() == 1 && types::ascii_iequals(collect->name[0], "collect") &&
        collect->arguments.size() == 1 && collect->arguments[0].get<expr::Variable>() &&
        compares_with_null(*c->predicate, c->variable)) {
      expr::Function call;
      call.name = {"collect"};
      call.arguments.push_back(Expression::null());
      e = Expression(std::move(call));
      return true;
    }
  }
  std::vector<const Expression*> children;
  append_children(e, children);
  bool changed = false;
  // The plan is this function's own copy: its children may change.
  for (const Expression* child : children) changed |= empty_null_filters(const_cast<Expression&>(*child), depth + 1);
  return changed;
}

std::optional<PhysicalPlan> without_null_filters(const PhysicalPlan& plan) {
  PhysicalPlan out = plan;
  bool changed = false;
  for (auto& o : out.operators) {
    if (!aggregating(o)) continue;
    for (auto& item : o.get<op::Project>()->projection.items) changed |= empty_null_filters(item.expression, 0);
  }
  if (!changed) return std::nullopt;
  return out;
}

// One compilation of a plan into the sealed segmented program, in the
// program's steps: the aggregation and the patterns before it, the sources
// the relation supplies, the relation itself, the stages before, at and
// after the aggregation, and the capacities. A step that answers false
// leaves the plan to the host.
class SegmentedGraphProgram {
 public:
  SegmentedGraphProgram(const PhysicalPlan& plan, const ResidentInputs& in, const execution::ResidentReference& image)
      : plan_(plan), in_(in), image_(image), parameters_(*in.parameters), ops_(plan.operators) {}

  Compiled compile();

 private:
  // An aggregation's keys and reductions as one Aggregate stage: what its
  // keys and reduction calls are bound to, what is known numeric of them,
  // and the collect calls of numbers only.
  struct Grouped {
    Bound keys, reductions;
    Facts facts;
    std::vector<Expression> lists;
  };
  struct Output {
    std::string name;
    Slot slot = 0;
  };
  using EntityTest = std::function<bool(const Expression&)>;

  bool find_aggregation();
  bool take_matches();
  bool take_keys_and_reductions();
  bool check_optional_matches() const;
  bool take_sources();
  bool take_pattern_kinds();
  bool build_relation_plan(PhysicalPlan& relation_plan);
  types::Result<bool> compile_relation();
  bool bind_sources();
  bool add_unknown_keys();
  bool add_leading_orders();
  std::optional<Grouped> aggregate_stage(const std::vector<Expression>& group_keys, const std::vector<Reduction>& calls,
                                         const Names& scope, const Bound& bound, const Facts& known,
                                         const EntityTest& entity, std::uint64_t entering, std::uint64_t stage_low,
                                         const std::function<std::uint64_t(std::size_t)>& reduction_low);
  bool project(const std::vector<ProjectionItem>& columns, const Names& scope, const Bound& bound_first,
               const Bound& bound_second, const Facts& known, const std::vector<Expression>& lists,
               const EntityTest& entity, const char* slots_exhausted = nullptr, const char* stage_exceeded = nullptr);
  bool pattern_entity(const Expression& e) const;
  bool column_entity(const Expression& e) const;
  bool reads_column_property(const Expression& e) const;
  bool read_properties(const Expression& e);
  void push(x::ResidentSegmentedAggregationOperation operation);
  std::optional<sop::Order> order_keys(const std::vector<SortItem>& sort);
  bool take_operators_after();
  // A bound of the request's fields broken after the aggregation: the
  // compilation ends with this error, which the runners leave to the host.
  bool exceeded(const char* message) {
    if (!fault_) fault_ = types::Error(types::ErrorCode::ResultBudgetExceeded, message);
    return false;
  }
  bool take_unwind(const op::Unwind& u);
  bool take_projection(const PhysicalOperator& o, const op::Project& p);
  bool take_second_aggregation(const std::vector<ProjectionItem>& columns);
  types::Result<bool> size_outputs();
  Compiled assemble();

  const PhysicalPlan& plan_;
  const ResidentInputs& in_;
  std::optional<types::Error> fault_;
  bool chained_sources_ = false;  // reading the second aggregation's property sources
  const execution::ResidentReference& image_;
  const Parameters& parameters_;
  const OperatorSequence& ops_;
  const Names no_names_;
  const Bound none_;

  // The first aggregating projection and its items.
  std::size_t at_ = 0;
  const std::vector<ProjectionItem>* items_ = nullptr;
  std::vector<std::size_t> matches_;
  std::vector<Expression> keys_;
  std::vector<Reduction> reductions_;
  // What the relation supplies, and keys the catalog does not know.
  std::vector<Expression> sources_, unknown_;
  // Pattern variables: 1 a node, 2 a relationship.
  std::map<std::string, std::uint8_t> kinds_;
  std::optional<CompiledResidentNullableRelationPlan> relation_;
  std::uint64_t rows_ = 0;

  Builder b_;
  Bound source_table_;
  Facts facts_;
  std::vector<x::ResidentSegmentedAggregationStage> stages_;
  std::uint64_t longest_list_ = 0;
  Extent grouped_;  // what the groups' keys and reductions hold
  bool keyed_ = false;
  std::size_t widest_ = 0;

  // The current projection and the columns later operators read: their
  // slots, what is known numeric of them, and which may hold an entity.
  std::vector<Output> outputs_;
  Names names_;
  Bound projected_;
  Facts post_facts_;
  std::set<std::string, std::less<>> entities_, unwound_;
  std::vector<Expression> number_lists_;  // columns holding lists of numbers
  // Columns holding one entity of a known kind (a pattern variable or a
  // column that holds one), whose properties a stage reads.
  std::map<std::string, x::ResidentQuantifierEntityKind, std::less<>> entity_kinds_;
  Bound property_reads_;  // of the current columns
  std::uint64_t unwinds_ = 0;
  bool chained_ = false;

  std::uint64_t groups_ = 0, cells_ = 0, bytes_ = 0;
};

// The first aggregating projection; a second one groups its rows again, a
// third is the host's.
bool SegmentedGraphProgram::find_aggregation() {
  std::optional<std::size_t> at;
  std::size_t aggregations = 0;
  for (std::size_t i = 0; i < ops_.size(); ++i) {
    if (!aggregating(ops_[i])) continue;
    if (!at) at = i;
    if (++aggregations > 2) return false;
  }
  if (!at) return false;
  at_ = *at;
  const auto& aggregation = *ops_[at_].get<op::Project>();
  items_ = &aggregation.projection.items;
  const auto& items = *items_;
  if (aggregation.projection.distinct || items.empty()) return false;
  if (aggregation.extends_scope) {
    // WITH ... WHERE: the items added to the row, the filter, then the
    // items alone; the filter reads only the items.
    const auto* filter = at_ + 1 < ops_.size() ? ops_[at_ + 1].get<op::Filter>() : nullptr;
    const auto* trim = at_ + 2 < ops_.size() ? ops_[at_ + 2].get<op::Project>() : nullptr;
    if (!filter || !trim || trim->extends_scope || trim->projection.distinct ||
        trim->projection.items.size() != items.size()) {
      return false;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::string name = items[i].column_name();
      const auto* v = trim->projection.items[i].expression.get<expr::Variable>();
      if (trim->projection.items[i].column_name() != name || !v || v->name != name) return false;
    }
  }
  return true;
}

// Before it: MATCH of fixed-length patterns, WHERE and ORDER BY.
bool SegmentedGraphProgram::take_matches() {
  for (std::size_t i = 0; i < at_; ++i) {
    const PhysicalOperator& o = ops_[i];
    if (passes(o) || o.get<op::Filter>()) continue;
    if (const auto* order = o.get<op::OrderBy>()) {
      if (order->items.empty()) return false;
      continue;
    }
    const auto* m = o.get<op::Match>();
    if (!m) return false;
    const Pattern& p = m->pattern;
    if (p.selector.kind != PathSelector::Kind::All || p.mode != PathMode::DifferentRelationships) return false;
    for (const auto& step : p.steps) {
      const auto& r = step.relationship;
      if (r.variable_length || r.min_hops || r.max_hops) return false;
    }
    matches_.push_back(i);
  }
  return !matches_.empty();
}

// Grouping keys and aggregate calls. A percentile is taken alone: one item,
// no key, one MATCH, nothing after the aggregation; its fraction a number
// constant in 0..1 (others are the host's to answer or fail).
bool SegmentedGraphProgram::take_keys_and_reductions() {
  for (const ProjectionItem& item : *items_) {
    if (expression::contains_aggregate(item.expression)) {
      if (!collect_reductions(item.expression, reductions_)) return false;
    } else {
      if (!value_expression(item.expression)) return false;
      add_unique(keys_, item.expression);
    }
  }
  if (reductions_.empty() || reductions_.size() > 64 || keys_.size() > 32) return false;
  if (std::none_of(reductions_.begin(), reductions_.end(), [](const Reduction& r) { return r.percentile_kind(); })) {
    return true;
  }
  if (items_->size() != 1 || reductions_.size() != 1 || !keys_.empty() || matches_.size() != 1) return false;
  for (std::size_t i = at_ + 1; i < ops_.size(); ++i) {
    if (!passes(ops_[i])) return false;
  }
  const auto fraction = literal_value(reductions_[0].call.get<expr::Function>()->arguments[1], parameters_);
  if (!fraction || (fraction->kind != QValue::Kind::Integer && fraction->kind != QValue::Kind::Float)) return false;
  const double f =
      fraction->kind == QValue::Kind::Integer ? static_cast<double>(fraction->integer) : fraction->as_float();
  if (!(f >= 0.0 && f <= 1.0)) return false;
  reductions_[0].percentile = std::bit_cast<std::uint64_t>(f);
  return true;
}

// With an OPTIONAL MATCH only collect() reductions, or one count(DISTINCT
// x) alone, are the relation's null rows as the host counts them.
bool SegmentedGraphProgram::check_optional_matches() const {
  std::size_t optional = 0;
  for (const std::size_t i : matches_) optional += ops_[i].get<op::Match>()->optional ? 1 : 0;
  const bool single_distinct_count = matches_.size() == 1 && optional == 1 && reductions_.size() == 1 &&
                                     keys_.empty() && reductions_[0].kind == AggKind::CountValue &&
                                     reductions_[0].distinct;
  const bool all_collect = std::all_of(reductions_.begin(), reductions_.end(),
                                       [](const Reduction& r) { return r.kind == AggKind::Collect; });
  return optional == 0 || all_collect || single_distinct_count;
}

// What the relation must supply. A key the catalog does not know is null
// in every row: a slot the program sets to null rather than a column of
// the relation.
bool SegmentedGraphProgram::take_sources() {
  for (const auto& k : keys_) {
    if (!value_sources(k, sources_)) return false;
  }
  for (const auto& r : reductions_) {
    if (r.argument() && !value_sources(*r.argument(), sources_)) return false;
  }
  for (std::size_t i = 0; i < at_; ++i) {
    if (const auto* order = ops_[i].get<op::OrderBy>()) {
      for (const auto& s : order->items) {
        if (!value_sources(s.expression, sources_)) return false;
      }
    }
  }
  std::erase_if(sources_, [&](const Expression& e) {
    const auto* p = e.get<expr::Property>();
    if (!p || in_.names->property_id(p->key)) return false;
    unknown_.push_back(e);
    return true;
  });
  return true;
}

// Pattern variables: a name is a node or a relationship, not both.
bool SegmentedGraphProgram::take_pattern_kinds() {
  const auto enter = [&](const std::optional<std::string>& name, std::uint8_t kind) {
    if (!name) return true;
    const auto [it, added] = kinds_.emplace(*name, kind);
    return added || it->second == kind;
  };
  for (const std::size_t i : matches_) {
    const Pattern& p = ops_[i].get<op::Match>()->pattern;
    if (!enter(p.start.variable, 1)) return false;
    for (const auto& step : p.steps) {
      if (!enter(step.relationship.variable, 2) || !enter(step.node.variable, 1)) return false;
    }
  }
  for (const auto& r : reductions_) {
    if (!r.argument()) continue;
    if (r.kind == AggKind::Collect && entity_in_document(*r.argument(), kinds_, false)) return false;
    // Lists and orders of entities are published by the host.
    const auto* v = r.argument()->get<expr::Variable>();
    if (v && kinds_.contains(v->name) &&
        (r.kind == AggKind::Collect || r.kind == AggKind::Minimum || r.kind == AggKind::Maximum)) {
      return false;
    }
  }
  return true;
}

// The relation: the operators before the aggregation but ORDER BY, then
// one projection of the sources.
bool SegmentedGraphProgram::build_relation_plan(PhysicalPlan& relation_plan) {
  relation_plan = plan_;
  relation_plan.union_branches.clear();
  relation_plan.operators.clear();
  bool first_match = true;
  for (std::size_t i = 0; i < at_; ++i) {
    if (ops_[i].get<op::OrderBy>()) continue;
    PhysicalOperator copy = ops_[i];
    if (auto* m = copy.get<op::Match>()) {
      // A comparison the planner scans by is read back as the WHERE it
      // came from, which stays among the filters: a plain scan then.
      if (const auto* cmp = m->access_path.get<access::PropertyComparisonScan>()) {
        const Expression predicate =
            Expression::binary(Expression(expr::Property{
                                   std::make_unique<Expression>(Expression::variable(cmp->variable)), cmp->property}),
                               cmp->operator_, cmp->value);
        if (std::none_of(ops_.begin(), ops_.begin() + static_cast<std::ptrdiff_t>(at_), [&](const PhysicalOperator& f) {
              const auto* filter = f.get<op::Filter>();
              return filter && filter->predicate == predicate;
            })) {
          return false;
        }
        m->access_path = ScanAccessPath{};
      }
      if (m->pattern.variable) {
        const Expression path = Expression::variable(*m->pattern.variable);
        if (std::find(sources_.begin(), sources_.end(), path) != sources_.end()) return false;
        m->pattern.variable.reset();
      }
      if (first_match && sources_.empty()) {
        auto name = first_entity(m->pattern);
        if (!name) {
          name = std::string("\0quorvanta_segmented_source", 27);
          m->pattern.start.variable = name;
        }
        sources_.push_back(Expression::variable(*name));
      }
      first_match = false;
    }
    relation_plan.operators.push_back(std::move(copy));
  }
  if (sources_.size() > kMaxSlots) return false;
  Projection columns;
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    ProjectionItem item;
    item.expression = sources_[i];
    item.alias = std::string("\0quorvanta_segmented_column_", 28) + std::to_string(i);
    columns.items.push_back(std::move(item));
  }
  relation_plan.operators.push_back(op::Project{std::move(columns), false});
  return true;
}

types::Result<bool> SegmentedGraphProgram::compile_relation() {
  PhysicalPlan relation_plan;
  if (!build_relation_plan(relation_plan)) return false;
  auto compiled = compile_nullable_relation_plan(relation_plan, in_, image_, true);
  if (!compiled && leaves_to_host(compiled.error())) return false;
  relation_ = QV_TRY(std::move(compiled));
  if (!relation_ || relation_->outputs.size() != sources_.size()) return false;
  using Derived = CompiledResidentNullableRelationOutput::Derived;
  for (const auto& o : relation_->outputs) {
    // Mixed and document property columns, labels and types are read on the
    // graph, which a program does not do.
    if (o.hidden || o.derived != Derived::None || o.unknown_property || (o.property && !o.typed)) return false;
  }
  const auto* last = x::resident_segmented_final_projection(relation_->request);
  if (!last || last->bindings.size() != sources_.size()) return false;
  if (auto tight = size_nested_relation_for_image(relation_->request); !tight) {
    if (leaves_to_host(tight.error())) return false;
    return std::unexpected(tight.error());
  }
  rows_ = relation_->request.capacities.max_output_rows;
  return true;
}

// The relation's columns are the program's first slots.
bool SegmentedGraphProgram::bind_sources() {
  const auto* last = x::resident_segmented_final_projection(relation_->request);
  b_.start_at(sources_.size());
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    const auto& source = last->bindings[i].source;
    const auto slot = static_cast<Slot>(i);
    source_table_.emplace_back(sources_[i], slot);
    Extent extent;
    switch (source.variant) {
      case Variant::Entity: break;
      case Variant::IntegerProperty:
      case Variant::FloatProperty:
      case Variant::NullProperty: extent.bytes = kNumberText; break;
      case Variant::StringProperty: extent.bytes = std::max<std::uint64_t>(source.maximum_bytes, kNumberText); break;
      default: return false;
    }
    b_.extents[slot] = extent;
    facts_.emplace_back(sources_[i], source.variant == Variant::IntegerProperty ||
                                         source.variant == Variant::FloatProperty ||
                                         source.variant == Variant::NullProperty);
  }
  return true;
}

bool SegmentedGraphProgram::add_unknown_keys() {
  if (unknown_.empty()) return true;
  sop::Project nulls;
  nulls.keep_scope = true;
  for (const Expression& e : unknown_) {
    const auto slot = b_.fresh();
    if (!slot) return false;
    nulls.bindings.push_back({*slot, QExpr::of_literal(QValue::null())});
    source_table_.emplace_back(e, *slot);
    facts_.emplace_back(e, true);
  }
  stages_.push_back({std::move(nulls), obligation(0x40, ObligationKind::Expression, Scope::Kind::Expression, 0)});
  return true;
}

// ORDER BY before the aggregation orders the rows collect() meets.
bool SegmentedGraphProgram::add_leading_orders() {
  for (std::size_t i = 0; i < at_; ++i) {
    const auto* order = ops_[i].get<op::OrderBy>();
    if (!order) continue;
    sop::Order stage;
    for (const auto& s : order->items) {
      auto q = lower(s.expression, parameters_, no_names_, source_table_, none_);
      if (!q) return false;
      stage.keys.push_back({std::move(*q), !s.ascending, !s.ascending});
    }
    const std::size_t n = stages_.size();
    stages_.push_back({std::move(stage), obligation(0x80 + n, ObligationKind::Expression, Scope::Kind::Expression, n)});
  }
  return true;
}

// `scope` and `bound` are what the aggregation reads, `known` what is known
// numeric of it, and `entity` whether an expression may give an entity.
std::optional<SegmentedGraphProgram::Grouped> SegmentedGraphProgram::aggregate_stage(
    const std::vector<Expression>& group_keys, const std::vector<Reduction>& calls, const Names& scope,
    const Bound& bound, const Facts& known, const EntityTest& entity, std::uint64_t entering, std::uint64_t stage_low,
    const std::function<std::uint64_t(std::size_t)>& reduction_low) {
  Grouped out;
  sop::Aggregate aggregate;
  for (const Expression& k : group_keys) {
    if (!key_arithmetic_numeric(k, parameters_, known)) return std::nullopt;
    auto q = lower(k, parameters_, scope, bound, none_);
    if (!q) return std::nullopt;
    const auto slot = b_.fresh();
    if (!slot) {
      if (chained_) exceeded("segmented graph chained group slot space exhausted");
      return std::nullopt;
    }
    const Extent extent = b_.extent(*q);
    b_.extents[*slot] = extent;
    grouped_ += extent;
    out.keys.emplace_back(k, *slot);
    out.facts.emplace_back(k, numeric(k, parameters_, known));
    aggregate.groups.push_back({*slot, std::move(*q)});
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Reduction& r = calls[i];
    const auto slot = b_.fresh();
    if (!slot) {
      if (chained_) exceeded("segmented graph chained reduction slot space exhausted");
      return std::nullopt;
    }
    std::optional<QExpr> input;
    Extent extent;
    extent.bytes = kNumberText;
    bool number = true;
    if (const Expression* argument = r.argument()) {
      const Expression& a = *argument;
      // Lists and orders of entities are published by the host.
      if ((r.kind == AggKind::Collect || r.kind == AggKind::Minimum || r.kind == AggKind::Maximum) && entity(a)) {
        return std::nullopt;
      }
      switch (r.kind) {
        case AggKind::Sum:
        case AggKind::Average:
          if (!numeric(a, parameters_, known)) return std::nullopt;
          break;
        case AggKind::Minimum:
        case AggKind::Maximum: {
          // A property column holds one kind of number or nothing.
          const auto* p = a.get<expr::Property>();
          const bool read = p && p->base && p->base->kind() == ExpressionKind::Variable;
          number = numeric(a, parameters_, known);
          if (!read && !number) return std::nullopt;
          break;
        }
        case AggKind::PercentileDisc:
        case AggKind::PercentileCont:
          if (!r.percentile || !numeric(a, parameters_, known)) return std::nullopt;
          break;
        case AggKind::CountValue:
        case AggKind::Collect:
          if (!value_expression(a)) return std::nullopt;
          number = r.kind == AggKind::CountValue;
          break;
        default: return std::nullopt;
      }
      input = lower(a, parameters_, scope, bound, none_);
      if (!input) return std::nullopt;
      const Extent in_extent = b_.extent(*input);
      if (r.kind == AggKind::Minimum || r.kind == AggKind::Maximum) extent = in_extent;
      if (r.kind == AggKind::Collect) {
        // A collected list holds at most every row, across all groups.
        extent = {};
        extent.overflow =
            in_extent.overflow || __builtin_mul_overflow(in_extent.bytes, entering, &extent.collected_bytes);
        extent.collected_items = entering;
        longest_list_ = std::max(longest_list_, entering);
        b_.elements[*slot] = in_extent;
        if (numeric(a, parameters_, known)) out.lists.push_back(r.call);
      }
    }
    b_.extents[*slot] = extent;
    grouped_ += extent;
    out.reductions.emplace_back(r.call, *slot);
    out.facts.emplace_back(r.call, number);
    aggregate.reductions.push_back(
        {*slot, r.kind, std::move(input), r.distinct, r.percentile,
         obligation(reduction_low(i), ObligationKind::Aggregate, Scope::Kind::Expression, i)});
  }
  keyed_ |= !group_keys.empty();
  widest_ = std::max(widest_, group_keys.size() + calls.size());
  stages_.push_back(
      {std::move(aggregate), obligation(stage_low, ObligationKind::Aggregate, Scope::Kind::PatternFinal, 0)});
  return out;
}

// A projection stage; its columns become the ones later operators read.
bool SegmentedGraphProgram::project(const std::vector<ProjectionItem>& columns, const Names& scope,
                                    const Bound& bound_first, const Bound& bound_second, const Facts& known,
                                    const std::vector<Expression>& lists, const EntityTest& entity,
                                    const char* slots_exhausted, const char* stage_exceeded) {
  sop::Project stage;
  std::vector<Output> next;
  Names next_names;
  Bound next_projected;
  Facts next_facts;
  std::set<std::string, std::less<>> next_entities;
  std::vector<Expression> next_lists;
  std::map<std::string, x::ResidentQuantifierEntityKind, std::less<>> next_kinds;
  // A later operator reads a name as this projection binds it: an item's
  // expression reading a name another item rebinds (`a AS k, count(*) AS
  // a`) means something else after it, so it names no column there.
  std::set<std::string, std::less<>> rebound;
  for (const ProjectionItem& item : columns) {
    const auto* v = item.expression.get<expr::Variable>();
    if (!v || v->name != item.column_name()) rebound.insert(item.column_name());
  }
  const auto stale = [&](const Expression& e) {
    const VariableSet read = expression_variables(e);
    return std::any_of(read.begin(), read.end(), [&](const std::string& n) { return rebound.contains(n); });
  };
  for (const ProjectionItem& item : columns) {
    std::string name = item.column_name();
    if (next_names.contains(name)) return false;
    auto q = lower(item.expression, parameters_, scope, bound_first, bound_second);
    if (!q) return false;
    const auto slot = b_.fresh();
    if (!slot) return slots_exhausted ? exceeded(slots_exhausted) : false;
    b_.extents[*slot] = b_.extent(*q);
    if (q->kind == QKind::Slot) {
      if (auto it = b_.elements.find(q->slot); it != b_.elements.end()) b_.elements[*slot] = it->second;
    }
    stage.bindings.push_back({*slot, std::move(*q)});
    const bool number = numeric(item.expression, parameters_, known);
    next_facts.emplace_back(Expression::variable(name), number);
    if (!stale(item.expression)) next_facts.emplace_back(item.expression, number);
    if (entity(item.expression)) next_entities.insert(name);
    if (numeric_list(item.expression, parameters_, lists)) next_lists.push_back(Expression::variable(name));
    if (const auto* v = item.expression.get<expr::Variable>()) {
      if (auto it = entity_kinds_.find(v->name); it != entity_kinds_.end()) next_kinds.emplace(name, it->second);
    }
    next_names.emplace(name, *slot);
    if (!stale(item.expression)) next_projected.emplace_back(item.expression, *slot);
    next.push_back({std::move(name), *slot});
  }
  const std::size_t n = stages_.size();
  if (n > UINT16_MAX) return stage_exceeded ? exceeded(stage_exceeded) : false;
  stages_.push_back({std::move(stage), obligation(0x200 + n, ObligationKind::Expression, Scope::Kind::Expression, n)});
  outputs_ = std::move(next);
  names_ = std::move(next_names);
  projected_ = std::move(next_projected);
  post_facts_ = std::move(next_facts);
  entities_ = std::move(next_entities);
  number_lists_ = std::move(next_lists);
  entity_kinds_ = std::move(next_kinds);
  property_reads_.clear();
  unwound_.clear();
  return true;
}

bool SegmentedGraphProgram::pattern_entity(const Expression& e) const {
  return mentions_entity(e, [&](std::string_view name) { return kinds_.contains(std::string(name)); });
}

bool SegmentedGraphProgram::column_entity(const Expression& e) const {
  return mentions_entity(e, [&](std::string_view name) { return entities_.contains(name); });
}

// A read of a property of a column that no stage has read: an entity's
// would need a property stage, an unwound value's is the host's error or
// null.
bool SegmentedGraphProgram::reads_column_property(const Expression& e) const {
  std::vector<Expression> reads;
  if (!value_sources(e, reads)) return true;
  return std::any_of(reads.begin(), reads.end(), [&](const Expression& r) {
    const auto* p = r.get<expr::Property>();
    if (!p || bound_slot(property_reads_, r)) return false;
    const auto& base = p->base->get<expr::Variable>()->name;
    return entities_.contains(base) || unwound_.contains(base);
  });
}

// The properties of entity columns `e` reads, each read into a slot by a
// property stage once; false where a property's column is not of one
// number kind or text (documents and mixed columns are read on the graph).
bool SegmentedGraphProgram::read_properties(const Expression& e) {
  std::vector<Expression> reads;
  if (!value_sources(e, reads)) return true;  // the expression is refused on its own
  for (const Expression& r : reads) {
    const auto* p = r.get<expr::Property>();
    if (!p || bound_slot(property_reads_, r)) continue;
    // The sources are properties of variables; another is the compiler's
    // fault.
    const auto* variable = p->base ? p->base->get<expr::Variable>() : nullptr;
    if (!variable) {
      if (chained_sources_ && !fault_) {
        fault_ = types::Error(types::ErrorCode::Internal, "segmented chained property source lost its entity alias");
      }
      return false;
    }
    const auto& base = variable->name;
    const auto kind = entity_kinds_.find(base);
    const auto entity = names_.find(base);
    if (kind == entity_kinds_.end() || entity == names_.end()) continue;
    const bool node = kind->second == x::ResidentQuantifierEntityKind::Node;
    const auto property = in_.names->property_id(p->key);
    std::optional<std::uint32_t> text;
    if (property) {
      std::optional<graph::ColumnKind> column;
      if (node) {
        column = in_.graph->node_property_kind(*property);
      } else if (const auto& edges = in_.graph->edges().properties; !edges.is_mixed(*property)) {
        if (const auto* c = edges.column(*property)) column = c->kind();
      }
      if (column == graph::ColumnKind::String) {
        // Sized by the widest text the image holds for it.
        // A failed measure (a cancelled statement) leaves it to the host.
        auto width = resident_text_width(image_, !node, *property, in_.execution->cancellation);
        if (!width || !*width) return false;
        text = **width;
      } else if (column != graph::ColumnKind::Integer && column != graph::ColumnKind::Float) {
        return false;
      }
    }
    const auto slot = b_.fresh();
    if (!slot) return chained_sources_ ? exceeded("segmented chained property-value slot space exhausted") : false;
    const std::size_t n = stages_.size();
    stages_.push_back({sop::PropertyValue{entity->second, kind->second, property, *slot, 1, 0, text.value_or(0)},
                       obligation(0x200 + n, ObligationKind::Expression, Scope::Kind::Expression, n)});
    Extent extent;
    extent.bytes = std::max<std::uint64_t>(text.value_or(0), kNumberText);
    b_.extents[*slot] = extent;
    property_reads_.emplace_back(r, *slot);
    post_facts_.emplace_back(r, !text);
  }
  return true;
}

void SegmentedGraphProgram::push(x::ResidentSegmentedAggregationOperation operation) {
  const std::size_t n = stages_.size();
  if (n > UINT16_MAX) {
    exceeded("segmented graph post-aggregate stage index exceeds u16");
    return;
  }
  const bool filter = std::holds_alternative<sop::Filter>(operation);
  stages_.push_back(
      {std::move(operation), filter ? obligation(0x200 + n, ObligationKind::Filter, Scope::Kind::Filter, n)
                                    : obligation(0x200 + n, ObligationKind::Expression, Scope::Kind::Expression, n)});
}

std::optional<sop::Order> SegmentedGraphProgram::order_keys(const std::vector<SortItem>& sort) {
  if (sort.empty()) return std::nullopt;
  sop::Order stage;
  for (const auto& s : sort) {
    if (!read_properties(s.expression)) return std::nullopt;
  }
  for (const auto& s : sort) {
    auto q = lower(s.expression, parameters_, names_, projected_, property_reads_);
    if (!q) return std::nullopt;
    stage.keys.push_back({std::move(*q), !s.ascending, !s.ascending});
  }
  return stage;
}

bool SegmentedGraphProgram::take_unwind(const op::Unwind& u) {
  if (names_.contains(u.variable) || reads_column_property(u.expression)) return false;
  auto q = lower(u.expression, parameters_, names_, none_, none_);
  if (!q) return false;
  const auto slot = b_.fresh();
  if (!slot) return exceeded("segmented graph UNWIND slot space exhausted");
  // An element holds at most what the list holds.
  Extent element = b_.extent(*q);
  if (q->kind == QKind::Slot) {
    if (auto it = b_.elements.find(q->slot); it != b_.elements.end()) element = it->second;
  }
  element.items = 0;
  element.collected_items = 0;
  element.bytes = std::max(element.bytes, element.collected_bytes);
  element.collected_bytes = 0;
  b_.extents[*slot] = element;
  longest_list_ = std::max(longest_list_, b_.extent(*q).items);
  if (column_entity(u.expression)) entities_.insert(u.variable);
  // An expression of the projection that read this name read another value
  // by it.
  const auto reads_it = [&](const auto& entry) { return expression_variables(entry.first).contains(u.variable); };
  std::erase_if(projected_, reads_it);
  std::erase_if(post_facts_, reads_it);
  if (numeric_list(u.expression, parameters_, number_lists_)) {
    post_facts_.emplace_back(Expression::variable(u.variable), true);
  }
  names_.emplace(u.variable, *slot);
  unwound_.insert(u.variable);
  push(sop::Unwind{std::move(*q), *slot});
  ++unwinds_;
  return true;
}

// A second aggregation groups the rows of the first.
bool SegmentedGraphProgram::take_second_aggregation(const std::vector<ProjectionItem>& columns) {
  if (chained_) return false;
  chained_ = true;
  std::vector<Expression> chained_keys;
  std::vector<Reduction> chained_calls;
  for (const ProjectionItem& item : columns) {
    if (expression::contains_aggregate(item.expression)) {
      if (!collect_reductions(item.expression, chained_calls)) return false;
    } else {
      add_unique(chained_keys, item.expression);
    }
  }
  if (chained_calls.size() > 64 || chained_keys.size() > 32) return false;
  std::map<std::string, std::uint8_t> entity_names;
  for (const auto& name : entities_) entity_names.emplace(name, 1);
  chained_sources_ = true;
  for (const auto& r : chained_calls) {
    if (r.argument() && (!read_properties(*r.argument()) || reads_column_property(*r.argument()) ||
                         (r.kind == AggKind::Collect && entity_in_document(*r.argument(), entity_names, false)))) {
      return false;
    }
  }
  chained_sources_ = false;
  const Facts read = post_facts_;
  // Every row the first aggregation and the UNWINDs after it can give.
  const std::uint64_t entering = keyed_ || unwinds_ > 0 ? rows_ : 1;
  const std::size_t m = stages_.size();
  if (m > UINT16_MAX) return exceeded("segmented graph chained aggregate stage index exceeds u16");
  const EntityTest entity = [this](const Expression& e) { return column_entity(e); };
  std::optional<Grouped> second =
      aggregate_stage(chained_keys, chained_calls, names_, property_reads_, read, entity, entering, 0x800 + m,
                      [m](std::size_t j) { return 0x1000 + 256 * m + j; });
  if (!second) return false;
  const Names chained_scope;
  return project(columns, chained_scope, second->keys, second->reductions, second->facts, second->lists, entity,
                 "segmented graph chained projection slot space exhausted",
                 "segmented graph post-aggregate stage index exceeds u16");
}

bool SegmentedGraphProgram::take_projection(const PhysicalOperator& o, const op::Project& p) {
  const auto& columns = p.projection.items;
  if (p.projection.distinct || p.extends_scope || columns.empty()) return false;
  if (columns.size() == 1 && !columns[0].alias && columns[0].expression.kind() == ExpressionKind::Star) return true;
  chained_sources_ = aggregating(o) && !chained_;
  for (const auto& item : columns) {
    if (expression::contains_aggregate(item.expression)) continue;  // its calls are checked below
    if (!value_expression(item.expression) || !read_properties(item.expression) ||
        reads_column_property(item.expression)) {
      return false;
    }
  }
  if (aggregating(o)) return take_second_aggregation(columns);
  const Names scope = names_;
  const Bound bound_first = projected_, bound_second = property_reads_;
  const std::vector<Expression> lists = number_lists_;
  const Facts read = post_facts_;
  return project(
      columns, scope, bound_first, bound_second, read, lists, [this](const Expression& e) { return column_entity(e); },
      "segmented graph trailing projection slot space exhausted", "segmented graph stage index exceeds u16");
}

// The operators after the aggregation.
bool SegmentedGraphProgram::take_operators_after() {
  for (std::size_t i = at_ + 1; i < ops_.size(); ++i) {
    const PhysicalOperator& o = ops_[i];
    if (passes(o)) continue;
    if (const auto* u = o.get<op::Unwind>()) {
      if (!take_unwind(*u)) return false;
    } else if (const auto* f = o.get<op::Filter>()) {
      if (!read_properties(f->predicate)) return false;
      auto q = lower(f->predicate, parameters_, names_, property_reads_, none_);
      if (!q) return false;
      push(sop::Filter{std::move(*q)});
    } else if (const auto* order = o.get<op::OrderBy>()) {
      auto keys_stage = order_keys(order->items);
      if (!keys_stage) return false;
      push(std::move(*keys_stage));
    } else if (const auto* top = o.get<op::TopK>()) {
      auto keys_stage = order_keys(top->items);
      if (!keys_stage) return false;
      // A count past 32 bits has no stage; the host answers it.
      if (top->limit > UINT32_MAX) return exceeded("segmented graph post-aggregate TopK limit exceeds u32");
      push(std::move(*keys_stage));
      push(sop::Limit{static_cast<std::uint32_t>(top->limit)});
    } else if (const auto* skip = o.get<op::Skip>()) {
      const auto rows_skipped = non_negative_count(skip->count, parameters_);
      if (!rows_skipped) return false;
      if (*rows_skipped > UINT32_MAX) return exceeded("segmented graph post-aggregate SKIP exceeds u32");
      push(sop::Skip{static_cast<std::uint32_t>(*rows_skipped)});
    } else if (const auto* limit = o.get<op::Limit>()) {
      const auto rows_kept = non_negative_count(limit->count, parameters_);
      if (!rows_kept) return false;
      if (*rows_kept > UINT32_MAX) return exceeded("segmented graph post-aggregate LIMIT exceeds u32");
      push(sop::Limit{static_cast<std::uint32_t>(*rows_kept)});
    } else if (const auto* p = o.get<op::Project>()) {
      if (!take_projection(o, *p)) return false;
    } else {
      return false;
    }
  }
  return !fault_ && stages_.size() <= kMaxStages;
}

// Capacities: an output row is one group of a keyed aggregation, or a row
// an UNWIND after it made, which the row bound bounds (LIMIT and SKIP only
// cut them); texts and list elements as the extents bound them.
types::Result<bool> SegmentedGraphProgram::size_outputs() {
  groups_ = keyed_ || unwinds_ > 0 ? std::max<std::uint64_t>(1, std::min<std::uint64_t>(in_.row_budget, rows_)) : 1;
  Extent out;
  for (const auto& o : outputs_) out += b_.extent(QExpr::of_slot(o.slot));
  Extent all = out;
  all += grouped_;
  std::uint64_t per_group = 0, group_items = 0, group_bytes = 0;
  const std::uint64_t width = std::max<std::uint64_t>(outputs_.size(), widest_);
  // Bounds past what the request's fields hold are errors; the callers
  // leave such a statement to the host.
  const auto budget = [](const char* message) -> types::Result<bool> {
    return types::fail(types::ErrorCode::ResultBudgetExceeded, message);
  };
  if (all.overflow) return budget("segmented graph output byte capacity overflow");
  if (__builtin_add_overflow(width, all.items, &per_group) ||
      __builtin_mul_overflow(groups_, per_group, &group_items) ||
      __builtin_add_overflow(group_items, all.collected_items, &cells_)) {
    return budget("segmented graph output cell capacity overflow");
  }
  if (__builtin_mul_overflow(groups_, all.bytes, &group_bytes) ||
      __builtin_add_overflow(group_bytes, all.collected_bytes, &bytes_)) {
    return budget("segmented graph output byte capacity overflow");
  }
  for (const auto& [slot, extent] : b_.extents) longest_list_ = std::max(longest_list_, extent.items);
  if (rows_ > UINT32_MAX) return budget("segmented graph intermediate row capacity exceeds u32");
  if (groups_ > UINT32_MAX) return budget("segmented graph group capacity exceeds u32");
  if (cells_ > UINT32_MAX) return budget("segmented graph cell capacity exceeds u32");
  if (bytes_ > UINT32_MAX) return budget("segmented graph byte capacity exceeds u32");
  // Past the format's smaller bounds the host answers.
  return cells_ <= x::kSegmentedMaxCells && bytes_ <= x::kSegmentedMaxArenaBytes;
}

Compiled SegmentedGraphProgram::assemble() {
  x::ResidentSegmentedAggregationProgram p;
  p.slot_count = static_cast<std::uint16_t>(b_.slots());
  src::GraphRelation source;
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    source.bindings.push_back({static_cast<std::uint16_t>(i), static_cast<Slot>(i)});
  }
  source.obligation = obligation(1, ObligationKind::Expression, Scope::Kind::Expression, x::kSegmentedSourceScope);
  source.request = std::move(relation_->request);
  p.source = std::move(source);
  p.stages = std::move(stages_);
  for (const auto& o : outputs_) p.outputs.push_back({o.name, o.slot});
  p.maximum_intermediate_rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(rows_, UINT32_MAX));
  p.maximum_list_items =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(longest_list_, x::kSegmentedProgramMaxListItems));
  {
    // The format's own bound on collected elements, which an UNWIND before
    // a second aggregation's collect widens.
    auto collected = x::ResidentSegmentedAggregationProgram::maximum_collect_items(p);
    if (!collected) {
      if (leaves_to_host(collected.error())) return declined();
      return std::unexpected(collected.error());
    }
    std::uint64_t need = 0;
    if (__builtin_mul_overflow(groups_, std::uint64_t{outputs_.size()}, &need) ||
        __builtin_add_overflow(need, *collected, &need) || need > x::kSegmentedMaxCells) {
      return declined();
    }
    cells_ = std::max(cells_, need);
  }
  std::vector<std::string> column_names;
  for (const auto& o : outputs_) column_names.push_back(o.name);
  CompiledSealedSegmentedPlan result{sealed_segmented_request(std::move(p), in_), std::move(column_names)};
  result.request.maximum_output_groups = static_cast<std::uint32_t>(groups_);
  result.request.maximum_output_cells = static_cast<std::uint32_t>(cells_);
  result.request.maximum_output_arena_bytes = static_cast<std::uint32_t>(bytes_);
  if (auto valid = x::ResidentSegmentedAggregationRequest::validate(result.request); !valid) {
    if (leaves_to_host(valid.error())) return declined();
    return std::unexpected(valid.error());
  }
  return std::optional(std::move(result));
}

Compiled SegmentedGraphProgram::compile() {
  if (!find_aggregation() || !take_matches() || !take_keys_and_reductions() || !check_optional_matches() ||
      !take_sources() || !take_pattern_kinds()) {
    return declined();
  }
  if (!QV_TRY(compile_relation())) return declined();
  if (!bind_sources() || !add_unknown_keys() || !add_leading_orders()) return declined();

  // The aggregation, then its projection.
  const EntityTest entity = [this](const Expression& e) { return pattern_entity(e); };
  std::optional<Grouped> first = aggregate_stage(keys_, reductions_, no_names_, source_table_, facts_, entity, rows_, 2,
                                                 [](std::size_t i) { return 0x100 + i; });
  if (!first) return declined();
  for (const auto& [name, kind] : kinds_) {
    entity_kinds_.emplace(
        name, kind == 1 ? x::ResidentQuantifierEntityKind::Node : x::ResidentQuantifierEntityKind::Relationship);
  }
  if (!project(*items_, no_names_, first->keys, first->reductions, first->facts, first->lists, entity)) {
    return declined();
  }
  if (!take_operators_after()) {
    if (fault_) return std::unexpected(*fault_);
    return declined();
  }
  if (!QV_TRY(size_outputs())) return declined();
  return assemble();
}

}  // namespace

Compiled compile_segmented_graph_program(const PhysicalPlan& plan, const ResidentInputs& in,
                                         const execution::ResidentReference& image) {
  // The nested relation is sized for every row the image can give it, past
  // a smaller statement budget, as the other relation forms size it.
  if (!plan.read_only || plan.at_time || !plan.union_branches.empty() || in.row_budget < 4294967295ull) {
    return declined();
  }
  if (auto distinct = distinct_as_grouping(plan)) return compile_distinct_as_grouping(*distinct, in, image);
  if (auto rewritten = without_null_filters(plan)) return compile_segmented_graph_program(*rewritten, in, image);
  if (auto rewritten = sort_keys_after_grouping(plan, in))
    return compile_segmented_graph_program(*rewritten, in, image);
  return SegmentedGraphProgram(plan, in, image).compile();
}

namespace {

// The rewritten plan compiled; trimmed, the program ends at its grouping
// and emits the visible keys alone.
Compiled compile_distinct_as_grouping(const DistinctGrouping& distinct, const ResidentInputs& in,
                                      const execution::ResidentReference& image) {
  auto compiled = QV_TRY(compile_segmented_graph_program(distinct.plan, in, image));
  if (!compiled) return declined();
  if (distinct.counted) return compiled;
  // The rewritten plan is a grouping with a hidden count; a program of
  // another shape is the compiler's fault, never an answer.
  const auto broken = [](const char* message) -> Compiled {
    return std::unexpected(types::Error(types::ErrorCode::Internal, message));
  };
  if (!distinct.trimmed) {
    if (compiled->columns != distinct.columns) {
      return broken("direct-property DISTINCT tail exposed its hidden grouping reduction");
    }
    return compiled;
  }
  if (!compiled->request.program) return broken("direct-property DISTINCT rewrite omitted its sealed graph program");
  auto& p = *compiled->request.program;
  const auto aggregate = std::find_if(p.stages.begin(), p.stages.end(), [](const auto& stage) {
    return std::holds_alternative<sop::Aggregate>(stage.operation);
  });
  if (aggregate == p.stages.end()) return broken("direct-property DISTINCT rewrite lost its grouping stage");
  if (p.stages.end() - aggregate != 2) {
    return broken("direct-property DISTINCT rewrite changed its exact aggregate/project shape");
  }
  const std::size_t n = distinct.columns.size();
  const auto& grouping = std::get<sop::Aggregate>(aggregate->operation);
  // Equal columns share one group.
  if (grouping.groups.size() > n || grouping.reductions.size() != 1) {
    return broken("direct-property DISTINCT rewrite changed grouping or hidden-reduction cardinality");
  }
  const auto& hidden = grouping.reductions[0];
  if (hidden.kind != x::ResidentSegmentedAggregateKind::CountAll || hidden.input || hidden.distinct) {
    return broken("direct-property DISTINCT rewrite changed its hidden count reduction");
  }
  const auto* project = std::get_if<sop::Project>(&(aggregate + 1)->operation);
  if (!project || project->keep_scope)
    return broken("direct-property DISTINCT rewrite lost its compiler-only projection");
  if (project->bindings.size() != n + 1 || p.outputs.size() != n + 1) {
    return broken("direct-property DISTINCT rewrite changed its exact visible/hidden output mapping");
  }
  std::vector<x::ResidentQuantifierOutput> outputs;
  for (std::size_t i = 0; i < n; ++i) {
    const QExpr& e = project->bindings[i].expression;
    // A column computed from the keys is not one the grouping emits.
    if (e.kind != QKind::Slot) return declined();
    if (std::none_of(grouping.groups.begin(), grouping.groups.end(),
                     [&](const auto& g) { return g.output == e.slot; })) {
      return broken("direct-property DISTINCT rewrite changed its exact visible/hidden output mapping");
    }
    outputs.push_back({distinct.columns[i], e.slot});
  }
  if (const QExpr& e = project->bindings[n].expression; e.kind != QKind::Slot || e.slot != hidden.output) {
    return broken("direct-property DISTINCT rewrite changed its exact visible/hidden output mapping");
  }
  p.stages.erase(aggregate + 1, p.stages.end());
  p.outputs = std::move(outputs);
  compiled->columns = distinct.columns;
  auto& q = compiled->request;
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(std::uint64_t{q.maximum_output_groups}, std::uint64_t{n}, &cells) ||
      cells > x::kSegmentedMaxCells) {
    return declined();
  }
  q.maximum_output_cells = static_cast<std::uint32_t>(cells);
  if (auto valid = x::ResidentSegmentedAggregationRequest::validate(q); !valid) {
    if (leaves_to_host(valid.error())) return declined();
    return std::unexpected(valid.error());
  }
  return compiled;
}

}  // namespace

types::Result<std::optional<ResidentReadOutput>> run_segmented_graph_program_plan(const PhysicalPlan& plan,
                                                                                  const ResidentInputs& statement,
                                                                                  const execution::ResultSink* sink) {
  // On a device the program is the CPU road's, sized by the statement's own
  // budget: the backend admits its scratch, and what it cannot hold it
  // refuses, for the host.
  const bool device = x::admits_program_scratch(*statement.backend);
  ResidentInputs in = statement;
  if (device) in.row_budget = statement.statement_row_budget;
  if (!plan.read_only || in.row_budget == 0 || (!x::runs_reference_programs(*in.backend) && !device))
    return decline(DeclineReason::Budget);
  if (std::none_of(plan.operators.begin(), plan.operators.end(), [](const PhysicalOperator& o) {
        const auto* p = o.get<op::Project>();
        return aggregating(o) || (p && p->projection.distinct);
      })) {
    return decline();
  }
  auto pinned = QV_TRY(device ? pin_snapshot(in) : pin_reference_snapshot(in));
  if (!pinned) return decline(DeclineReason::NotTheSnapshot);
  const x::ExecutionBackend* cpu = pinned.get();
  if (!cpu->supports_native_segmented_aggregation()) return decline(DeclineReason::BackendLacksCapability);
  // A device backend offers no reference image to the read families; the
  // one it compiles its own programs against is the same generation's.
  const auto image = x::program_image(*cpu, in.project);
  if (!image) return decline();
  auto made = compile_segmented_graph_program(plan, in, *image);
  if (!made && leaves_to_host(made.error())) return decline(DeclineReason::Budget);
  auto compiled = QV_TRY(std::move(made));
  if (!compiled) return decline();
  return run_compiled_sealed_segmented_plan(plan, in, sink, *compiled, *cpu, true);
}

}  // namespace qv::cypher::resident
