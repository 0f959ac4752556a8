#include "cypher/exec/evaluator.h"
#include "cypher/exec/element_program.h"

#include <algorithm>

#include "cypher/exec/binary.h"
#include "cypher/exec/existential.h"
#include "cypher/exec/subquery.h"
#include "cypher/syntax/pattern_calls.h"
#include "cypher/value/compare.h"
#include "cypher/view/render_view.h"
#include "execution/temporal/result_bridge.h"
#include "graph/temporal/sample.h"

namespace qv::cypher::exec {

using execution::NodeRef;
using execution::RelationshipRef;
using types::ErrorCode;
using types::Result;
using types::ScalarValue;
using types::ValueKind;

namespace {

std::unexpected<types::Error> query_type(std::string message) {
  return types::fail(ErrorCode::QueryType, std::move(message));
}

}  // namespace

namespace {

// Whether any property of the statement's temporal store is declared
// temporal: without a declaration every property read is the stored one.
bool temporal_properties(const EvalEnv& env) {
  return env.temporal && env.temporal->store() && !env.temporal->store()->declarations().empty();
}

bool is_temporal_kind(ValueKind k) {
  switch (k) {
    case ValueKind::Date:
    case ValueKind::LocalTime:
    case ValueKind::ZonedTime:
    case ValueKind::LocalDateTime:
    case ValueKind::ZonedDateTime:
    case ValueKind::Duration: return true;
    default: return false;
  }
}

Result<ResultValue> from_stored(std::optional<ScalarValue> v) {
  if (!v) return ResultValue();
  return ResultValue::from_property(std::move(*v));
}

// The temporal read of a property declared temporal for one of the entity's
// labels (or its type); none when the property is not temporal there.
Result<std::optional<ResultValue>> temporal_read(const EvalEnv& env, types::EntityKind kind,
                                                 std::span<const std::uint64_t> targets, std::uint64_t entity,
                                                 types::PropertyId property) {
  if (!env.temporal || !env.temporal->store()) return std::optional<ResultValue>();
  auto code = graph::entity_kind_code(kind);
  auto target = QV_TRY(env.temporal->store()->resolve_target(code, targets, property));
  if (!target) return std::optional<ResultValue>();
  std::optional<graph::TemporalSample> sample;
  if (env.context.as_of) {
    sample = env.temporal->at_time(kind, *target, entity, property, *env.context.as_of, env.sequence_bound);
  } else {
    sample = env.temporal->current(kind, *target, entity, property);
  }
  if (!sample) return std::optional<ResultValue>(ResultValue());
  return std::optional<ResultValue>(QV_TRY(ResultValue::from_property(std::move(sample->value))));
}

// n.key for a variable bound to a node or relationship reference: one
// property read, without materialising the entity.
Result<std::optional<ResultValue>> fast_property(const expr::Property& p, const Row& row, const EvalEnv& env) {
  const auto* var = p.base->get<expr::Variable>();
  if (!var) return std::optional<ResultValue>();
  const BindingValue* b = row.get(var->name);
  if (!b) return std::optional<ResultValue>();
  if (const NodeRef* n = b->as_node()) {
    auto node = env.view.node_dense(n->row);
    if (!node && env.view.node_dense_was_deleted(n->row)) return std::unexpected(deleted_entity_access("node"));
    auto property = env.view.property(p.key);
    if (!property || !node) return std::optional<ResultValue>(ResultValue());
    if (temporal_properties(env)) {
      auto labels = node->labels();
      std::vector<std::uint64_t> targets;
      targets.reserve(labels.size());
      for (auto l : labels) targets.push_back(l.value);
      auto t = QV_TRY(temporal_read(env, types::EntityKind::Node, targets, node->id().value, *property));
      if (t) return t;
    }
    return std::optional<ResultValue>(QV_TRY(from_stored(node->property(*property))));
  }
  if (const RelationshipRef* r = b->as_relationship()) {
    auto edge = env.view.edge_dense(r->row);
    if (!edge && env.view.deleted_edge_relationship_type(r->row)) {
      return std::unexpected(deleted_entity_access("relationship"));
    }
    auto property = env.view.property(p.key);
    if (!property || !edge) return std::optional<ResultValue>(ResultValue());
    if (temporal_properties(env)) {
      std::uint64_t target = edge->relationship_type().value;
      auto t = QV_TRY(temporal_read(env, types::EntityKind::Relationship, std::span<const std::uint64_t>(&target, 1),
                                    edge->id().value, *property));
      if (t) return t;
    }
    return std::optional<ResultValue>(QV_TRY(from_stored(edge->property(*property))));
  }
  return std::optional<ResultValue>();
}

Result<ResultValue> property_of(ResultValue base, std::string_view key) {
  if (base.is_null()) return ResultValue();
  if (const ScalarValue* s = base.as_scalar()) {
    if (is_temporal_kind(s->kind())) return execution::temporal_property(*s, key);
    return query_type("property access requires node, relationship, or map");
  }
  if (const auto* n = base.as_node()) {
    const ScalarValue* v = n->properties.find(key);
    return v ? ResultValue::from_property(*v) : Result<ResultValue>(ResultValue());
  }
  if (const auto* e = base.as_relationship()) {
    const ScalarValue* v = e->properties.find(key);
    return v ? ResultValue::from_property(*v) : Result<ResultValue>(ResultValue());
  }
  if (const auto* m = base.as_map()) {
    const ResultValue* v = m->find(key);
    return v ? *v : ResultValue();
  }
  return query_type("property access requires node, relationship, or map");
}

Result<ResultValue> evaluate_case(const expr::Case& c, const Row& row, const EvalEnv& env) {
  std::optional<ResultValue> operand;
  if (c.operand) operand = QV_TRY(evaluate_with_temporal(*c.operand, row, env));
  const Expression* branch = QV_TRY(select_case_branch(c, operand, row, env));
  if (branch) return evaluate_with_temporal(*branch, row, env);
  return ResultValue();
}

}  // namespace

Result<const Expression*> select_case_branch(const expr::Case& c, const std::optional<ResultValue>& operand,
                                             const Row& row, const EvalEnv& env) {
  for (const auto& alt : c.alternatives) {
    ResultValue when = QV_TRY(evaluate_with_temporal(alt.when, row, env));
    bool selected;
    if (operand) {
      selected = QV_TRY(value::equal(*operand, when)) == value::Truth::True;
    } else if (when.is_null()) {
      selected = false;
    } else if (const ScalarValue* s = when.as_scalar(); s && s->kind() == ValueKind::Boolean) {
      selected = s->as_boolean();
    } else {
      return query_type("predicate expression must be BOOLEAN or NULL");
    }
    if (selected) return &alt.then;
  }
  return c.default_.get();
}

Result<ResultValue> evaluate_unary(UnaryOperator op, ResultValue v) {
  if (v.is_null()) return ResultValue();
  const ScalarValue* s = v.as_scalar();
  switch (op) {
    case UnaryOperator::Not:
      if (s && s->kind() == ValueKind::Boolean) return ResultValue(ScalarValue::boolean(!s->as_boolean()));
      return query_type("predicate expression must be BOOLEAN or NULL");
    case UnaryOperator::Positive:
      if (s && (s->kind() == ValueKind::Integer || s->kind() == ValueKind::Float)) return v;
      return query_type("unary + requires a number");
    case UnaryOperator::Negative:
      if (s && s->kind() == ValueKind::Integer) {
        std::int64_t out = 0;
        const auto f = execution::arithmetic::negate(s->as_integer(), out);
        if (f != execution::arithmetic::Failure::None) return query_type(execution::arithmetic::message(f));
        return ResultValue(ScalarValue::integer(out));
      }
      if (s && s->kind() == ValueKind::Float) {
        auto bits = std::bit_cast<std::uint64_t>(s->as_float()) ^ (std::uint64_t{1} << 63);
        return ResultValue(ScalarValue::float_(std::bit_cast<double>(bits)));
      }
      return query_type("unary - requires a number");
  }
  return query_type("unary - requires a number");
}

namespace {

// A slice bound: none for null (the whole slice is null), else its integer.
Result<std::optional<std::int64_t>> slice_bound(const Expression& e, const Row& row, const EvalEnv& env) {
  ResultValue v = QV_TRY(evaluate_with_temporal(e, row, env));
  if (v.is_null()) return std::optional<std::int64_t>();
  const ScalarValue* s = v.as_scalar();
  if (!s || s->kind() != ValueKind::Integer) return query_type("INTEGER value required");
  return std::optional<std::int64_t>(s->as_integer());
}

Result<ResultValue> evaluate_slice(const expr::Slice& slice, const Row& row, const EvalEnv& env) {
  ResultValue list = QV_TRY(evaluate_with_temporal(*slice.expression, row, env));
  ResultValue::List* items = list.as_list();
  if (!items) return query_type("slicing requires a list");
  auto n = static_cast<std::int64_t>(items->size());
  std::int64_t start = 0, end = n;
  if (slice.start) {
    auto b = QV_TRY(slice_bound(*slice.start, row, env));
    if (!b) return ResultValue();
    start = *b;
  }
  if (slice.end) {
    auto b = QV_TRY(slice_bound(*slice.end, row, env));
    if (!b) return ResultValue();
    end = *b;
  }
  auto normalise = [n](std::int64_t b) { return b >= 0 ? std::min(b, n) : std::max<std::int64_t>(n + b, 0); };
  start = normalise(start);
  end = normalise(end);
  ResultValue::List out;
  if (start < end) {
    out.reserve(static_cast<std::size_t>(end - start));
    for (std::int64_t i = start; i < end; ++i) out.push_back(std::move((*items)[static_cast<std::size_t>(i)]));
  }
  return ResultValue(std::move(out));
}

// The reserved label-test call: not DISTINCT, at least two arguments, every
// argument after the first a string literal.
bool is_label_predicate_call(const expr::Function& f) {
  if (f.distinct || f.name.size() != 1 || f.name[0] != kEntityLabelPredicateName || f.arguments.size() < 2) {
    return false;
  }
  for (std::size_t i = 1; i < f.arguments.size(); ++i) {
    const auto* lit = f.arguments[i].get<expr::Literal>();
    if (!lit || lit->value.kind() != LiteralValue::Kind::String) return false;
  }
  return true;
}

}  // namespace

namespace {

// ---- Scalar fast path
//
// Filters and projections mostly combine plain scalars: properties of bound
// entities, literals, parameters. This path computes them as scalars that
// borrow their strings (no result value built, no string copied), and
// answers "not handled" (false) for anything else, which the general
// evaluator then computes from the start. Evaluation is pure, so starting
// again changes nothing but the time; the depth limit keeps that repeated
// work small.

using value::ScalarRef;

constexpr int kScalarDepth = 8;

bool plain(ValueKind k) { return k != ValueKind::List && k != ValueKind::Map; }
bool plain(const ScalarValue& s) { return plain(s.kind()); }

Result<bool> scalar_eval(const Expression& e, const Row& row, const EvalEnv& env, ScalarRef& out, int depth);

// -1 false, 1 true, 0 null.
Result<int> scalar_logic(const ScalarRef& v) {
  if (v.is_null()) return 0;
  if (v.kind() == ValueKind::Boolean) return v.held().as_boolean() ? 1 : -1;
  return query_type("predicate expression must be BOOLEAN or NULL");
}

void set_truth(ScalarRef& out, value::Truth t) {
  out.set(t == value::Truth::Null ? ScalarValue::null() : ScalarValue::boolean(t == value::Truth::True));
}

Result<bool> scalar_property(const expr::Property& p, const Row& row, const EvalEnv& env, ScalarRef& out) {
  const auto* var = p.base->get<expr::Variable>();
  if (!var) return false;
  const BindingValue* b = row.get(var->name);
  if (!b) return false;
  // A key of a map binding (an UNWIND row of a parameter, say), without
  // turning the whole map into a result value first. Maps have no history.
  if (const BindingValue::Map* map = b->as_map()) return read_binding_map_key(*map, p.key, out);
  if (temporal_properties(env)) return false;
  auto property_id = [&] { return env.memo ? env.memo->property(env.view, p.key) : env.view.property(p.key); };
  bool present = false;
  if (const NodeRef* n = b->as_node()) {
    auto node = env.view.node_dense(n->row);
    if (!node && env.view.node_dense_was_deleted(n->row)) return std::unexpected(deleted_entity_access("node"));
    auto id = property_id();
    if (node && id) present = node->property_ref(*id, out);
  } else if (const RelationshipRef* r = b->as_relationship()) {
    auto edge = env.view.edge_dense(r->row);
    if (!edge && env.view.deleted_edge_relationship_type(r->row)) {
      return std::unexpected(deleted_entity_access("relationship"));
    }
    auto id = property_id();
    if (edge && id) present = edge->property_ref(*id, out);
  } else {
    return false;
  }
  if (!present) {
    out.set_null();
    return true;
  }
  return plain(out.kind());
}

}  // namespace

Result<bool> scalar_operator(BinaryOperator op, const ScalarRef& l, const ScalarRef& r, ScalarRef& out) {
  using enum BinaryOperator;
  switch (op) {
    case Or:
    case Xor:
    case And: {
      int x = QV_TRY(scalar_logic(l));
      int y = QV_TRY(scalar_logic(r));
      if (op == Or) {
        out.set(x == 1 || y == 1 ? ScalarValue::boolean(true)
                                 : (x == 0 || y == 0 ? ScalarValue::null() : ScalarValue::boolean(false)));
      } else if (op == And) {
        out.set(x == -1 || y == -1 ? ScalarValue::boolean(false)
                                   : (x == 0 || y == 0 ? ScalarValue::null() : ScalarValue::boolean(true)));
      } else {
        out.set(x == 0 || y == 0 ? ScalarValue::null() : ScalarValue::boolean(x != y));
      }
      return true;
    }
    case Equal:
    case NotEqual: {
      value::Truth t = value::equal_scalar_refs(l, r);
      if (op == NotEqual && t != value::Truth::Null) {
        t = t == value::Truth::True ? value::Truth::False : value::Truth::True;
      }
      set_truth(out, t);
      return true;
    }
    case Less:
    case LessOrEqual:
    case Greater:
    case GreaterOrEqual: {
      value::Ordering o = value::compare_scalar_refs(l, r);
      if (o == value::Ordering::Unknown) {
        out.set_null();
      } else if (o == value::Ordering::Unordered) {
        out.set(ScalarValue::boolean(false));
      } else {
        bool t = op == Less          ? o == value::Ordering::Less
                 : op == LessOrEqual ? o != value::Ordering::Greater
                 : op == Greater     ? o == value::Ordering::Greater
                                     : o != value::Ordering::Less;
        out.set(ScalarValue::boolean(t));
      }
      return true;
    }
    case StartsWith:
    case EndsWith:
    case Contains: {
      if (l.kind() != ValueKind::String || r.kind() != ValueKind::String) {
        out.set_null();
        return true;
      }
      std::string_view x = l.text(), y = r.text();
      bool t = op == StartsWith ? x.starts_with(y)
               : op == EndsWith ? x.ends_with(y)
                                : x.find(y) != std::string_view::npos;
      out.set(ScalarValue::boolean(t));
      return true;
    }
    case Add:
    case Subtract:
    case Multiply:
    case Divide:
    case Modulo: {
      if (l.kind() != ValueKind::Integer || r.kind() != ValueKind::Integer) break;
      // Integer arithmetic as the general operator has it, errors included,
      // without building result values.
      std::int64_t v = 0;
      const auto f =
          execution::arithmetic::integer(*arithmetic_operator(op), l.held().as_integer(), r.held().as_integer(), v);
      if (f != execution::arithmetic::Failure::None) return query_type(execution::arithmetic::message(f));
      out.set(ScalarValue::integer(v));
      return true;
    }
    default: break;
  }
  return false;
}

namespace {

Result<bool> scalar_binary(const expr::Binary& b, const Row& row, const EvalEnv& env, ScalarRef& out, int depth) {
  ScalarRef l, r;
  // Both sides are evaluated whatever the left one gives, AND and OR too.
  if (!QV_TRY(scalar_eval(*b.left, row, env, l, depth + 1))) return false;
  if (!QV_TRY(scalar_eval(*b.right, row, env, r, depth + 1))) return false;
  if (QV_TRY(scalar_operator(b.operation, l, r, out))) return true;
  // Arithmetic and the rest: the general operator on the scalars.
  ResultValue v = QV_TRY(
      evaluate_binary(ResultValue(std::move(l).take()), b.operation, ResultValue(std::move(r).take()), env.regexes));
  const ScalarValue* s = v.as_scalar();
  if (!s || !plain(*s)) return false;
  out.set(*s);
  return true;
}

Result<bool> scalar_eval(const Expression& e, const Row& row, const EvalEnv& env, ScalarRef& out, int depth) {
  if (depth > kScalarDepth) return false;
  switch (e.kind()) {
    case ExpressionKind::Literal: {
      const LiteralValue& lit = e.get<expr::Literal>()->value;
      // The memo keeps the literal's value for the statement: its string
      // is lent, not copied.
      if (env.memo) {
        out.borrow(env.memo->literal(lit));
      } else {
        out.set(scalar_of_literal(lit));
      }
      return true;
    }
    case ExpressionKind::Parameter: {
      const auto& name = e.get<expr::Parameter>()->name;
      auto it = env.context.parameters.find(name);
      if (it == env.context.parameters.end()) return query_type(fmt::format("parameter `${}` is missing", name));
      const ScalarValue* s = it->second.as_scalar();
      if (!s || !plain(*s)) return false;
      out.borrow(*s);
      return true;
    }
    case ExpressionKind::Variable: {
      const BindingValue* b = row.get(e.get<expr::Variable>()->name);
      if (!b || b->is_absent()) {
        out.set_null();
        return true;
      }
      const ResultValue* v = b->as_value();
      const ScalarValue* s = v ? v->as_scalar() : nullptr;
      if (!s || !plain(*s)) return false;
      out.borrow(*s);
      return true;
    }
    case ExpressionKind::Property: return scalar_property(*e.get<expr::Property>(), row, env, out);
    case ExpressionKind::IsNull: {
      const auto& n = *e.get<expr::IsNull>();
      ScalarRef v;
      if (!QV_TRY(scalar_eval(*n.expression, row, env, v, depth + 1))) return false;
      out.set(ScalarValue::boolean(v.is_null() != n.negated));
      return true;
    }
    case ExpressionKind::Binary: return scalar_binary(*e.get<expr::Binary>(), row, env, out, depth);
    default: return false;
  }
}

}  // namespace

Result<bool> evaluate_scalar(const Expression& expression, const Row& row, const EvalEnv& env, ScalarValue& out) {
  ScalarRef r;
  if (!QV_TRY(scalar_eval(expression, row, env, r, 0))) return false;
  out = std::move(r).take();
  return true;
}

types::Error deleted_entity_access(std::string_view kind) {
  return types::Error(ErrorCode::QueryType, fmt::format("DeletedEntityAccess: {} was deleted in this query", kind));
}

Result<std::int64_t> state_id_node(const GraphReadView& view, std::uint32_t dense) {
  auto n = view.node_dense(dense);
  if (!n) return query_type("node missing");
  if (n->id().value > static_cast<std::uint64_t>(INT64_MAX)) return query_type("node ID exceeds Cypher INTEGER");
  return static_cast<std::int64_t>(n->id().value);
}

Result<std::int64_t> state_id_edge(const GraphReadView& view, std::uint32_t dense) {
  auto e = view.edge_dense(dense);
  if (!e) return query_type("relationship missing");
  if (e->id().value > static_cast<std::uint64_t>(INT64_MAX)) {
    return query_type("relationship ID exceeds Cypher INTEGER");
  }
  return static_cast<std::int64_t>(e->id().value);
}

Result<ResultValue> dynamic_entity_property(const execution::PropertyMap& properties, const ResultValue& index) {
  const ScalarValue* s = index.as_scalar();
  if (!s || s->kind() != ValueKind::String) {
    return query_type("MapElementAccessByNonString: entity property index requires a STRING");
  }
  const ScalarValue* v = properties.find(s->as_string().view());
  if (!v) return ResultValue();
  return ResultValue::from_property(*v);
}

Result<ResultValue> evaluate_dynamic_index(ResultValue container, ResultValue index) {
  if (container.is_null() || index.is_null()) return ResultValue();
  if (ResultValue::List* list = container.as_list()) {
    const ScalarValue* s = index.as_scalar();
    if (!s || s->kind() != ValueKind::Integer) return query_type("InvalidArgumentType: list index requires an INTEGER");
    std::int64_t i = s->as_integer();
    // Negative indexes do not count from the end.
    if (i < 0 || static_cast<std::uint64_t>(i) >= list->size()) return ResultValue();
    return std::move((*list)[static_cast<std::size_t>(i)]);
  }
  if (ResultValue::Map* map = container.as_map()) {
    const ScalarValue* s = index.as_scalar();
    if (!s || s->kind() != ValueKind::String) {
      return query_type("MapElementAccessByNonString: map index requires a STRING");
    }
    ResultValue* v = map->find(s->as_string().view());
    return v ? std::move(*v) : ResultValue();
  }
  if (const auto* n = container.as_node()) return dynamic_entity_property(n->properties, index);
  if (const auto* e = container.as_relationship()) return dynamic_entity_property(e->properties, index);
  return query_type("InvalidArgumentType: indexing requires a LIST, MAP, NODE, or RELATIONSHIP");
}

Result<ResultValue> evaluate_map_projection(const Expression& source, std::span<const MapProjectionItem> items,
                                            const Row& row, const EvalEnv& env) {
  ResultValue base = QV_TRY(evaluate_with_temporal(source, row, env));
  if (base.is_null()) return ResultValue();
  ResultValue::Map base_map;
  if (const auto* n = base.as_node()) {
    base_map = QV_TRY(execution::property_map(n->properties));
  } else if (const auto* e = base.as_relationship()) {
    base_map = QV_TRY(execution::property_map(e->properties));
  } else if (ResultValue::Map* m = base.as_map()) {
    base_map = std::move(*m);
  } else {
    return query_type("map projection source must be a map, node, or relationship");
  }
  ResultValue::Map out;
  RenderView render(env.view);
  for (const auto& item : items) {
    switch (item.kind) {
      case MapProjectionItem::Kind::AllProperties:
        for (const auto& [k, v] : base_map) out.insert(k, v);
        break;
      case MapProjectionItem::Kind::Property: {
        const ResultValue* v = base_map.find(item.name);
        out.insert(item.name, v ? *v : ResultValue());
        break;
      }
      case MapProjectionItem::Kind::Variable: {
        const BindingValue* b = row.get(item.name);
        out.insert(item.name, b ? QV_TRY(execution::binding_to_result(*b, render)) : ResultValue());
        break;
      }
      case MapProjectionItem::Kind::Entry:
        out.insert(item.name, item.value ? QV_TRY(evaluate_with_temporal(*item.value, row, env)) : ResultValue());
        break;
    }
  }
  return ResultValue(std::move(out));
}

Result<ResultValue> evaluate_with_temporal(const Expression& expression, const Row& row, const EvalEnv& env) {
  using K = ExpressionKind;
  if (expression.kind() == K::Binary || expression.kind() == K::Property) {
    value::ScalarRef s;
    if (QV_TRY(scalar_eval(expression, row, env, s, 0))) return ResultValue(std::move(s).take());
  }
  switch (expression.kind()) {
    case K::Literal: return ResultValue(scalar_of_literal(expression.get<expr::Literal>()->value));
    case K::Parameter: {
      const auto& name = expression.get<expr::Parameter>()->name;
      auto it = env.context.parameters.find(name);
      if (it == env.context.parameters.end()) return query_type(fmt::format("parameter `${}` is missing", name));
      return it->second;
    }
    case K::Variable: {
      const BindingValue* b = row.get(expression.get<expr::Variable>()->name);
      if (!b) return ResultValue();
      if (const ResultValue* v = b->as_value()) return *v;
      return execution::binding_to_result(*b, RenderView(env.view));
    }
    case K::Property: {
      const auto& p = *expression.get<expr::Property>();
      if (auto fast = QV_TRY(fast_property(p, row, env))) return std::move(*fast);
      ResultValue base = QV_TRY(evaluate_with_temporal(*p.base, row, env));
      return property_of(std::move(base), p.key);
    }
    case K::List: {
      const auto& items = expression.get<expr::List>()->items;
      ResultValue::List out;
      out.reserve(items.size());
      for (const auto& e : items) out.push_back(QV_TRY(evaluate_with_temporal(e, row, env)));
      return ResultValue(std::move(out));
    }
    case K::Map: {
      const auto& entries = expression.get<expr::Map>()->entries;
      std::vector<ResultValue::Map::Entry> out;
      out.reserve(entries.size());
      for (const auto& e : entries) out.emplace_back(e.key, QV_TRY(evaluate_with_temporal(e.value, row, env)));
      // Stable sort: of two equal keys the later entry wins.
      return ResultValue(ResultValue::Map::from_entries(std::move(out)));
    }
    case K::MapProjection: {
      const auto& mp = *expression.get<expr::MapProjection>();
      return evaluate_map_projection(*mp.source, mp.items, row, env);
    }
    case K::Case: return evaluate_case(*expression.get<expr::Case>(), row, env);
    case K::ListComprehension: {
      const auto& lc = *expression.get<expr::ListComprehension>();
      if (auto correlated = QV_TRY(evaluate_correlated_list_comprehension(lc, row, env))) {
        return std::move(*correlated);
      }
      return evaluate_list_comprehension(lc, row, env);
    }
    case K::Reduce: return evaluate_reduce(*expression.get<expr::Reduce>(), row, env);
    case K::ListPredicate: {
      const auto& lp = *expression.get<expr::ListPredicate>();
      if (auto correlated = QV_TRY(evaluate_correlated_list_predicate(lp, row, env))) return std::move(*correlated);
      return evaluate_list_predicate(lp, row, env);
    }
    case K::Function: {
      const auto& f = *expression.get<expr::Function>();
      // The reserved pattern and label calls are never built-ins.
      if (f.builtin == BuiltinFunction::Other || f.builtin == BuiltinFunction::Unresolved) {
        if (auto correlated = QV_TRY(evaluate_correlated_call(expression, row, env))) {
          return execution::binding_to_result(*correlated, RenderView(env.view));
        }
        if (is_label_predicate_call(f)) {
          return evaluate_entity_label_predicate(f.arguments[0], std::span(f.arguments).subspan(1), row, env);
        }
      }
      return evaluate_function(f, row, env);
    }
    case K::ExistentialSubquery: return evaluate_existential_subquery(*expression.get<expr::Existential>(), row, env);
    case K::Unary: {
      const auto& u = *expression.get<expr::Unary>();
      return evaluate_unary(u.operation, QV_TRY(evaluate_with_temporal(*u.operand, row, env)));
    }
    case K::Binary: {
      const auto& b = *expression.get<expr::Binary>();
      ResultValue left = QV_TRY(evaluate_with_temporal(*b.left, row, env));
      ResultValue right = QV_TRY(evaluate_with_temporal(*b.right, row, env));
      return evaluate_binary(std::move(left), b.operation, std::move(right), env.regexes);
    }
    case K::IsNull: {
      const auto& n = *expression.get<expr::IsNull>();
      ResultValue v = QV_TRY(evaluate_with_temporal(*n.expression, row, env));
      return ResultValue(ScalarValue::boolean(v.is_null() != n.negated));
    }
    case K::Index: {
      const auto& ix = *expression.get<expr::Index>();
      ResultValue container = QV_TRY(evaluate_with_temporal(*ix.expression, row, env));
      ResultValue index = QV_TRY(evaluate_with_temporal(*ix.index, row, env));
      return evaluate_dynamic_index(std::move(container), std::move(index));
    }
    case K::Slice: return evaluate_slice(*expression.get<expr::Slice>(), row, env);
    case K::Star: return query_type("star is legal only in a projection or aggregate");
  }
  return types::fail(ErrorCode::Internal, "unknown expression kind");
}

}  // namespace qv::cypher::exec
