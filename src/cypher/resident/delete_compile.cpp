#include "cypher/resident/delete_compile.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "cypher/plan/projection_rules.h"
#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/resident/variable_path_compile.h"
#include "cypher/syntax/expression_rules.h"
#include "execution/backend/resident_delete_paths.h"
#include "execution/cpu/cpu_pipeline.h"
#include "execution/result/value.h"

namespace qv::cypher::resident {
namespace {

using execution::CompareOp;
using execution::ResultValue;
using execution::ResidentDeleteCommand;
using execution::ResidentDeleteRequest;
using execution::ResidentDeleteSelectionFilter;
using execution::ResidentEntityBinding;
using execution::ResidentNodeBinding;
using Obligation = execution::ResidentExecutionObligation;
using OKind = execution::ResidentObligationKind;
using Scope = execution::ResidentObligationScope;

using Bindings = std::map<std::string, ResidentEntityBinding, std::less<>>;
using execution::ResidentDeleteContinuation;
using execution::ResidentDeleteIntegerSource;
using execution::ResidentDeleteOutputSource;
using execution::ResidentDeletePostStage;
using execution::ResidentDeleteTargetSelector;

// What a name in scope stands for while the statement is compiled.
struct Symbol {
  enum class Kind : std::uint8_t {
    Entity,            // a pattern entity
    CollectedEntity,   // collect(x) of one: its rows' entities in row order
    Path,              // every entity of the path, in path order
    CollectedList,     // collect(p) of a path
    SingleKeyMap,      // {key: x}
    Integer,           // an integer read before the DELETE
    RelationshipType,  // type(r)
  };
  Kind kind = Kind::Entity;
  std::vector<ResidentEntityBinding> bindings;
  std::string key;
  std::shared_ptr<const Symbol> inner;
  ResidentDeleteIntegerSource integer;

  static Symbol entity(ResidentEntityBinding b) { return {Kind::Entity, {b}, {}, {}, {}}; }
  bool is_relationship_entity() const {
    return kind == Kind::Entity && bindings.front().kind == ResidentEntityBinding::Kind::Relationship;
  }
};
using Symbols = std::map<std::string, Symbol, std::less<>>;

struct PatternScope {
  Bindings bindings;
  Symbols symbols;
};

// The variable-length shape a DELETE selects over: a single step (bounded
// or not, up to at least one hop, of any direction and types, named or not,
// with a map its relationships must match) between two nodes (their maps
// are taken apart by the compiler), with a path variable or not.
bool variable_path_shape(const Pattern& pattern) {
  if (pattern.steps.size() != 1) return false;
  const RelationshipPattern& r = pattern.steps.front().relationship;
  const std::uint64_t fewest = r.min_hops.value_or(1);
  return r.variable_length && (!r.max_hops || (*r.max_hops >= fewest && *r.max_hops >= 1));
}

// The integer entries of a trail endpoint's map, each key once (by name);
// none for another value or a key given two values.
std::optional<std::map<std::string, std::int64_t>> endpoint_map(const NodePattern& n, const Parameters& parameters) {
  std::map<std::string, std::int64_t> out;
  for (const MapEntry& entry : n.properties) {
    const auto value = integer_literal_or_parameter(entry.value, parameters);
    if (!value) return std::nullopt;
    const auto [it, inserted] = out.emplace(entry.key, *value);
    if (!inserted && it->second != *value) return std::nullopt;
  }
  return out;
}

// The pattern's named entities by column: the start, then per step its
// relationship and node (the last step's node is the end). None for a shape
// the selection cannot carry, or a name bound twice (a cyclic pattern).
std::optional<PatternScope> pattern_bindings(const Pattern& pattern) {
  if (pattern.steps.size() > 65535 || !(pattern.selector == PathSelector{}) ||
      pattern.mode != PathMode::DifferentRelationships)
    return std::nullopt;
  const bool variable_path = variable_path_shape(pattern);
  PatternScope out;
  std::vector<ResidentEntityBinding> path;
  // A trail's relationships are a list, no entity of a row: the name binds
  // nothing a DELETE, a count or a filter could take, and any use of it
  // stays with the host.
  auto bind = [&](const std::optional<std::string>& name, ResidentEntityBinding b, bool entity = true) {
    path.push_back(b);
    return !name || !entity ||
           (out.bindings.emplace(*name, b).second && out.symbols.emplace(*name, Symbol::entity(b)).second);
  };
  if (!bind(pattern.start.variable, ResidentEntityBinding::of_node(ResidentNodeBinding::start()))) return std::nullopt;
  for (std::size_t j = 0; j < pattern.steps.size(); ++j) {
    const PatternStep& step = pattern.steps[j];
    if (!variable_path &&
        (step.relationship.variable_length || step.relationship.min_hops || step.relationship.max_hops))
      return std::nullopt;
    const auto hop = static_cast<std::uint16_t>(j);
    const auto node =
        j + 1 == pattern.steps.size() ? ResidentNodeBinding::end() : ResidentNodeBinding::intermediate(hop);
    if (!bind(step.relationship.variable, ResidentEntityBinding::relationship(hop), !variable_path) ||
        !bind(step.node.variable, ResidentEntityBinding::of_node(node)))
      return std::nullopt;
  }
  if (pattern.variable) {
    Symbol p;
    p.kind = Symbol::Kind::Path;
    p.bindings = std::move(path);
    if (!out.symbols.emplace(*pattern.variable, std::move(p)).second) return std::nullopt;
  }
  return out;
}

bool function_named(const expr::Function& f, std::string_view name);
CompareOp mirrored(CompareOp op);

// The comparison that holds exactly where `op` is false (over integers).
CompareOp negated(CompareOp op) {
  switch (op) {
    case CompareOp::Eq: return CompareOp::NotEq;
    case CompareOp::NotEq: return CompareOp::Eq;
    case CompareOp::Less: return CompareOp::GreaterOrEqual;
    case CompareOp::LessOrEqual: return CompareOp::Greater;
    case CompareOp::Greater: return CompareOp::LessOrEqual;
    case CompareOp::GreaterOrEqual: return CompareOp::Less;
  }
  return op;
}

// `length(p) OP n` or `size(r) OP n` (either way round, n an integer
// literal or parameter) of the path or the relationships of a pattern of
// one variable-length step: the comparison, as `length OP n`, and n.
std::optional<std::pair<CompareOp, std::int64_t>> trail_length_test(const Expression& e, const Pattern& pattern,
                                                                    const Parameters& parameters) {
  const auto* cmp = e.get<expr::Binary>();
  auto op = cmp ? compare_op_of(cmp->operation) : std::nullopt;
  if (!op || pattern.steps.size() != 1) return std::nullopt;
  const auto length_of = [&](const Expression& side) {
    const auto* f = side.get<expr::Function>();
    const auto* v = f && !f->distinct && f->arguments.size() == 1 ? f->arguments[0].get<expr::Variable>() : nullptr;
    if (!v) return false;
    if (function_named(*f, "length")) return pattern.variable && v->name == *pattern.variable;
    const auto& r = pattern.steps.front().relationship.variable;
    return function_named(*f, "size") && r && v->name == *r;
  };
  if (length_of(*cmp->left)) {
    if (auto n = integer_literal_or_parameter(*cmp->right, parameters)) return std::pair{*op, *n};
  } else if (length_of(*cmp->right)) {
    if (auto n = integer_literal_or_parameter(*cmp->left, parameters)) return std::pair{mirrored(*op), *n};
  }
  return std::nullopt;
}

bool function_named(const expr::Function& f, std::string_view name) {
  if (f.name.size() != 1 || f.name[0].size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = f.name[0][i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != name[i]) return false;
  }
  return true;
}

// A call of `name` (any letter case) with one argument, not DISTINCT.
const Expression* single_argument(const Expression& e, std::string_view name) {
  const auto* f = e.get<expr::Function>();
  if (!f || f->distinct || f->arguments.size() != 1 || !function_named(*f, name)) return nullptr;
  return &f->arguments[0];
}

// An integer the continuation reads: a constant, a name standing for one,
// or (before the DELETE only) a property of a pattern entity.
std::optional<ResidentDeleteIntegerSource> integer_source(const Expression& e, const Symbols& symbols,
                                                          const graph::NameCatalog& names, const Parameters& parameters,
                                                          bool properties) {
  if (auto c = integer_literal_or_parameter(e, parameters)) return ResidentDeleteIntegerSource::of_constant(*c);
  if (const auto* v = e.get<expr::Variable>()) {
    const auto it = symbols.find(v->name);
    if (it != symbols.end() && it->second.kind == Symbol::Kind::Integer) return it->second.integer;
    return std::nullopt;
  }
  if (const auto* p = e.get<expr::Property>(); p && properties) {
    const auto* v = p->base->get<expr::Variable>();
    if (!v) return std::nullopt;
    const auto it = symbols.find(v->name);
    if (it == symbols.end() || it->second.kind != Symbol::Kind::Entity) return std::nullopt;
    return ResidentDeleteIntegerSource::of_property(it->second.bindings.front(), names.property_id(p->key));
  }
  return std::nullopt;
}

// The symbol of a projection item before the DELETE; none declines.
std::optional<Symbol> projection_symbol(const Expression& e, const Symbols& symbols, const graph::NameCatalog& names,
                                        const Parameters& parameters) {
  if (const auto* v = e.get<expr::Variable>()) {
    const auto it = symbols.find(v->name);
    if (it == symbols.end()) return std::nullopt;
    return it->second;
  }
  if (const auto* m = e.get<expr::Map>()) {
    if (m->entries.size() != 1) return std::nullopt;
    auto inner = projection_symbol(m->entries[0].value, symbols, names, parameters);
    if (!inner || inner->kind == Symbol::Kind::Integer) return std::nullopt;
    Symbol out;
    out.kind = Symbol::Kind::SingleKeyMap;
    out.key = m->entries[0].key;
    out.inner = std::make_shared<const Symbol>(std::move(*inner));
    return out;
  }
  if (const Expression* arg = single_argument(e, "collect")) {
    const auto* v = arg->get<expr::Variable>();
    const auto it = v ? symbols.find(v->name) : symbols.end();
    if (it == symbols.end()) return std::nullopt;
    Symbol out = it->second;
    if (out.kind == Symbol::Kind::Entity) {
      out.kind = Symbol::Kind::CollectedEntity;
    } else if (out.kind == Symbol::Kind::Path) {
      out.kind = Symbol::Kind::CollectedList;
    } else {
      return std::nullopt;
    }
    return out;
  }
  if (auto source = integer_source(e, symbols, names, parameters, true)) {
    Symbol out;
    out.kind = Symbol::Kind::Integer;
    out.integer = *source;
    return out;
  }
  return std::nullopt;
}

// A map literal, or collect() of a bare variable: the projection wraps a
// DELETE target (and a collect() folds every row into one).
bool wraps_target(const Projection& projection) {
  for (const auto& item : projection.items) {
    if (item.expression.get<expr::Map>()) return true;
    if (const Expression* arg = single_argument(item.expression, "collect"); arg && arg->get<expr::Variable>())
      return true;
  }
  return false;
}

CompareOp mirrored(CompareOp op) {
  switch (op) {
    case CompareOp::Less: return CompareOp::Greater;
    case CompareOp::LessOrEqual: return CompareOp::GreaterOrEqual;
    case CompareOp::Greater: return CompareOp::Less;
    case CompareOp::GreaterOrEqual: return CompareOp::LessOrEqual;
    default: return op;
  }
}

// `x.k` or `x.k % m` (m a non-zero integer) of a pattern entity.
struct FilterSide {
  std::string variable;
  std::string key;
  std::optional<std::int64_t> modulus;
};

std::optional<FilterSide> filter_side(const Expression& e, const Parameters& parameters) {
  const Expression* subject = &e;
  std::optional<std::int64_t> modulus;
  if (const auto* b = e.get<expr::Binary>(); b && b->operation == BinaryOperator::Modulo) {
    modulus = integer_literal_or_parameter(*b->right, parameters);
    if (!modulus || *modulus == 0) return std::nullopt;
    subject = b->left.get();
  }
  const auto* p = subject->get<expr::Property>();
  if (!p) return std::nullopt;
  const auto* v = p->base->get<expr::Variable>();
  if (!v) return std::nullopt;
  return FilterSide{v->name, p->key, modulus};
}

// `x.k OP y.k2` where one side is a relationship's (the pipeline compares
// two nodes' properties itself): the relationship's side is the filter's
// binding.
std::optional<ResidentDeleteSelectionFilter> two_property_filter(const expr::Binary& b, CompareOp op,
                                                                 const Bindings& bindings,
                                                                 const graph::NameCatalog& names,
                                                                 const Parameters& parameters) {
  auto left = filter_side(*b.left, parameters);
  auto right = filter_side(*b.right, parameters);
  if (!left || !right || left->modulus || right->modulus) return std::nullopt;
  const auto l = bindings.find(left->variable);
  const auto r = bindings.find(right->variable);
  if (l == bindings.end() || r == bindings.end()) return std::nullopt;
  const auto relationship = [](const ResidentEntityBinding& x) {
    return x.kind == ResidentEntityBinding::Kind::Relationship;
  };
  if (!relationship(l->second) && !relationship(r->second)) return std::nullopt;
  const bool swap = !relationship(l->second);
  const FilterSide& first = swap ? *right : *left;
  const FilterSide& second = swap ? *left : *right;
  ResidentDeleteSelectionFilter f;
  f.binding = (swap ? r : l)->second;
  f.property = names.property_id(first.key);
  f.operation = swap ? mirrored(op) : op;
  f.other = execution::ResidentDeleteFilterProperty{(swap ? l : r)->second, names.property_id(second.key)};
  return f;
}

// Adds the node id that `id(n) = v` holds for, as the host compares the
// integer id with v: an integer names itself, a float of a whole value that
// integer (a NaN or a fraction none), a null, a Boolean or a text none (the
// test is null or false). False for a value of another kind, or a float too
// large to stand for one integer alone: the host judges those.
bool compared_node_id(const types::ScalarValue& v, std::vector<std::uint64_t>& ids) {
  switch (v.kind()) {
    case types::ValueKind::Null:
    case types::ValueKind::Boolean:
    case types::ValueKind::String: return true;
    case types::ValueKind::Integer:
      if (v.as_integer() >= 0) ids.push_back(static_cast<std::uint64_t>(v.as_integer()));
      return true;
    case types::ValueKind::Float: {
      const double d = v.as_float();
      if (std::isnan(d)) return true;
      if (std::fabs(d) >= 0x1p53) return false;
      if (d >= 0 && d == std::trunc(d)) ids.push_back(static_cast<std::uint64_t>(d));
      return true;
    }
    default: return false;
  }
}

// A constant the statement spells: a literal (a negated number too) or a
// parameter's value; none for anything else.
std::optional<ResultValue> constant_value(const Expression& e, const Parameters& parameters) {
  const Expression* subject = &e;
  bool negated = false;
  if (const auto* u = e.get<expr::Unary>(); u && u->operation == UnaryOperator::Negative && u->operand) {
    subject = u->operand.get();
    negated = true;
  }
  if (const auto* literal = subject->get<expr::Literal>()) {
    const LiteralValue& l = literal->value;
    switch (l.kind()) {
      case LiteralValue::Kind::Integer:
        if (!negated) return ResultValue(types::ScalarValue::integer(l.as_int()));
        if (l.as_int() == INT64_MIN) return std::nullopt;
        return ResultValue(types::ScalarValue::integer(-l.as_int()));
      case LiteralValue::Kind::Float:
        return ResultValue(types::ScalarValue::float_(negated ? -l.as_float() : l.as_float()));
      case LiteralValue::Kind::Null:
        if (negated) return std::nullopt;
        return ResultValue();
      case LiteralValue::Kind::Boolean:
        if (negated) return std::nullopt;
        return ResultValue(types::ScalarValue::boolean(l.as_bool()));
      case LiteralValue::Kind::String:
        if (negated) return std::nullopt;
        return ResultValue(types::ScalarValue::string(std::string(l.as_string())));
      default: return std::nullopt;
    }
  }
  if (negated) return std::nullopt;
  if (const auto* list = e.get<expr::List>()) {
    ResultValue::List items;
    for (const Expression& item : list->items) {
      auto v = constant_value(item, parameters);
      if (!v) return std::nullopt;
      items.push_back(std::move(*v));
    }
    return ResultValue(std::move(items));
  }
  if (const auto* parameter = e.get<expr::Parameter>()) {
    const auto it = parameters.find(parameter->name);
    if (it == parameters.end()) return std::nullopt;
    return it->second;
  }
  return std::nullopt;
}

// The node ids `value` names as the host tests `id(n) = value` (or, with
// `listed`, `id(n) IN value`: an id the list names once or more; a null
// list none), ascending and distinct; none for a value the host judges.
std::optional<std::vector<std::uint64_t>> compared_node_ids(const ResultValue& value, bool listed) {
  std::vector<std::uint64_t> ids;
  const auto add = [&](const ResultValue& v) {
    const types::ScalarValue* scalar = v.as_scalar();
    return scalar != nullptr && compared_node_id(*scalar, ids);
  };
  if (!listed || value.is_null()) {
    if (!add(value)) return std::nullopt;
  } else {
    const ResultValue::List* items = value.as_list();
    if (items == nullptr) return std::nullopt;
    for (const ResultValue& item : *items)
      if (!add(item)) return std::nullopt;
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// `id(n) = v`, `v = id(n)` or `id(n) IN list` of a pattern node n and a
// constant: a filter of the ids it holds for.
std::optional<ResidentDeleteSelectionFilter> node_id_filter(const expr::Binary& b, const Bindings& bindings,
                                                            const Parameters& parameters) {
  if (b.operation != BinaryOperator::Equal && b.operation != BinaryOperator::In) return std::nullopt;
  const auto id_of = [&](const Expression& x) -> std::optional<ResidentEntityBinding> {
    const auto* f = x.get<expr::Function>();
    if (!f || f->distinct || !function_named(*f, "id") || f->arguments.size() != 1) return std::nullopt;
    const auto* v = f->arguments[0].get<expr::Variable>();
    if (!v) return std::nullopt;
    const auto bound = bindings.find(v->name);
    if (bound == bindings.end() || bound->second.kind != ResidentEntityBinding::Kind::Node) return std::nullopt;
    return bound->second;
  };
  auto binding = id_of(*b.left);
  const Expression* other = b.right.get();
  if (!binding && b.operation == BinaryOperator::Equal) {
    binding = id_of(*b.right);
    other = b.left.get();
  }
  if (!binding) return std::nullopt;
  const auto value = constant_value(*other, parameters);
  if (!value) return std::nullopt;
  auto ids = compared_node_ids(*value, b.operation == BinaryOperator::In);
  if (!ids) return std::nullopt;
  ResidentDeleteSelectionFilter f;
  f.binding = *binding;
  f.node_ids = std::move(*ids);
  return f;
}

// An integer comparison the request's selection filters evaluate, a test
// of a node's id, or a comparison of a relationship's property with another
// entity's; none leaves the conjunct to the selection pipeline.
std::optional<ResidentDeleteSelectionFilter> selection_filter(const Expression& e, const Bindings& bindings,
                                                              const graph::NameCatalog& names,
                                                              const Parameters& parameters) {
  const auto* b = e.get<expr::Binary>();
  if (!b) return std::nullopt;
  if (auto f = node_id_filter(*b, bindings, parameters)) return f;
  auto op = compare_op_of(b->operation);
  if (!op) return std::nullopt;
  if (auto f = two_property_filter(*b, *op, bindings, names, parameters)) return f;
  auto side = filter_side(*b->left, parameters);
  auto operand = integer_literal_or_parameter(*b->right, parameters);
  if (!side || !operand) {
    side = filter_side(*b->right, parameters);
    operand = integer_literal_or_parameter(*b->left, parameters);
    if (!side || !operand) return std::nullopt;
    op = mirrored(*op);
  }
  auto bound = bindings.find(side->variable);
  if (bound == bindings.end()) return std::nullopt;
  ResidentDeleteSelectionFilter f;
  f.binding = bound->second;
  f.property = names.property_id(side->key);
  f.modulus = side->modulus;
  f.operation = *op;
  f.operand = *operand;
  return f;
}

void conjuncts(const Expression& e, std::vector<const Expression*>& out);

// `all(x IN r WHERE ...)` (or `none` of one comparison) over the relationships of a pattern of one
// variable-length step (its relationships' name, or `relationships(p)` of
// its path), whose WHERE is conjuncts the request's filters take of x alone:
// one filter each, bound to the trail's relationships, which keeps a trail
// when every relationship of it passes (a trail of no hops passes). None
// for anything else.
std::optional<std::vector<ResidentDeleteSelectionFilter>> trail_relationship_filters(const Expression& e,
                                                                                     const Pattern& pattern,
                                                                                     const graph::NameCatalog& names,
                                                                                     const Parameters& parameters) {
  const auto* q = e.get<expr::ListPredicate>();
  if (!q || (q->kind != ListPredicateKind::All && q->kind != ListPredicateKind::None) || !q->list || !q->predicate ||
      pattern.steps.size() != 1)
    return std::nullopt;
  const auto& r = pattern.steps.front().relationship.variable;
  const auto* list = q->list->get<expr::Variable>();
  bool trail = list && r && list->name == *r;
  if (const auto* f = q->list->get<expr::Function>();
      f && !f->distinct && function_named(*f, "relationships") && f->arguments.size() == 1) {
    const auto* path = f->arguments[0].get<expr::Variable>();
    trail = path && pattern.variable && path->name == *pattern.variable;
  }
  if (!trail) return std::nullopt;
  const Bindings element{{q->variable, ResidentEntityBinding::relationship(0)}};
  std::vector<const Expression*> parts;
  conjuncts(*q->predicate, parts);
  // `none(x IN r WHERE t)` of one comparison t is `all` of its negation:
  // a null comparison is null either way, so the trail drops.
  if (q->kind == ListPredicateKind::None && parts.size() != 1) return std::nullopt;
  std::vector<ResidentDeleteSelectionFilter> out;
  for (const Expression* part : parts) {
    auto f = selection_filter(*part, element, names, parameters);
    if (!f || f->other) return std::nullopt;
    if (q->kind == ListPredicateKind::None) f->operation = negated(f->operation);
    out.push_back(std::move(*f));
  }
  return out;
}

void conjuncts(const Expression& e, std::vector<const Expression*>& out) {
  if (const auto* b = e.get<expr::Binary>(); b && b->operation == BinaryOperator::And) {
    conjuncts(*b->left, out);
    conjuncts(*b->right, out);
    return;
  }
  out.push_back(&e);
}

// What each name in scope stands for in terms of the pattern's own
// variables: a WHERE after a WITH, restated so, filters the selected rows
// as it would filter the WITH's rows (the WITH neither groups nor drops a
// row, and nothing before the DELETE writes).
using Definitions = AliasMap;

// The expression in terms of the pattern's variables; none when it holds a
// name without a definition or anything but plain operators over
// properties, literals and parameters (no call, list scope or subquery
// whose own names a substitution could capture).
std::optional<Expression> restated(const Expression& e, const Definitions& definitions) {
  std::vector<const Expression*> stack{&e};
  while (!stack.empty()) {
    const Expression* x = stack.back();
    stack.pop_back();
    switch (x->kind()) {
      case ExpressionKind::Variable:
        if (!definitions.contains(x->get<expr::Variable>()->name)) return std::nullopt;
        break;
      case ExpressionKind::Literal:
      case ExpressionKind::Parameter:
      case ExpressionKind::Property:
      case ExpressionKind::Unary:
      case ExpressionKind::Binary:
      case ExpressionKind::IsNull:
      case ExpressionKind::List: break;
      default: return std::nullopt;
    }
    for (const Expression* c : expression::children(*x)) stack.push_back(c);
  }
  return substitute_projection_aliases(e, definitions, {});
}

// Whether a test can fail the statement on some row's values (arithmetic,
// a sign, a call) rather than only be true, false or null.
bool may_fail(const Expression& e) {
  std::vector<const Expression*> stack{&e};
  while (!stack.empty()) {
    const Expression* x = stack.back();
    stack.pop_back();
    if (x->get<expr::Function>()) return true;
    if (const auto* u = x->get<expr::Unary>(); u && u->operation != UnaryOperator::Not) return true;
    if (const auto* b = x->get<expr::Binary>()) {
      switch (b->operation) {
        case BinaryOperator::Add:
        case BinaryOperator::Subtract:
        case BinaryOperator::Multiply:
        case BinaryOperator::Divide:
        case BinaryOperator::Modulo:
        case BinaryOperator::Power: return true;
        default: break;
      }
    }
    for (const Expression* c : expression::children(*x)) stack.push_back(c);
  }
  return false;
}

// `count(*)` or `count(x)` of a pattern variable (every `bound` name when
// none is given), in any case of its name. A pattern variable is never null
// in the rows a MATCH yields, so both count the rows the DELETE passes on.
bool row_count(const Expression& e, const Bindings* bound) {
  const auto* f = e.get<expr::Function>();
  if (!f || f->distinct || f->name.size() != 1 || f->arguments.size() != 1) return false;
  if (!f->arguments[0].get<expr::Star>()) {
    const auto* v = f->arguments[0].get<expr::Variable>();
    if (!v || (bound && !bound->contains(v->name))) return false;
  }
  std::string name = f->name[0];
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return name == "count";
}

// Whether no row's `binding` can be an entity the DELETE removes: the host
// fails a count of a deleted entity (DeletedEntityAccess). A node of one row
// may be another row's deleted node, and a DETACH takes relationships along.
// Another column of the same kind may hold, on another row, the entity a
// target removes (`(a)-[r]->(b)-[s]->(c) DELETE s` removes some rows' r).
bool never_deleted(const ResidentEntityBinding& binding, const std::vector<ResidentEntityBinding>& targets,
                   bool detach) {
  const bool relationship = binding.kind == ResidentEntityBinding::Kind::Relationship;
  for (const auto& t : targets) {
    const bool node_target = t.kind != ResidentEntityBinding::Kind::Relationship;
    if (relationship ? (!node_target || detach) : node_target) return false;
  }
  return true;
}

// The node column of a binding in rows of `hops` hops: the start, each
// hop's node, the end.
std::size_t node_column(const ResidentNodeBinding& n, std::size_t hops) {
  switch (n.kind) {
    case ResidentNodeBinding::Kind::Start: return 0;
    case ResidentNodeBinding::Kind::Intermediate: return std::size_t{n.index} + 1;
    case ResidentNodeBinding::Kind::End: break;
  }
  return hops;
}

// Whether the DELETE removes every row's `binding`: it is one of
// `every_row` (targets no row leaves null), or, with DETACH, a relationship
// whose node on either side is.
bool deleted_on_every_row(const ResidentEntityBinding& binding, const std::vector<ResidentEntityBinding>& every_row,
                          bool detach, std::size_t hops) {
  for (const auto& t : every_row) {
    if (t == binding) return true;
    if (!detach || binding.kind != ResidentEntityBinding::Kind::Relationship ||
        t.kind == ResidentEntityBinding::Kind::Relationship)
      continue;
    const std::size_t column = node_column(t.node, hops);
    if (column == binding.hop || column == std::size_t{binding.hop} + 1) return true;
  }
  return false;
}

// What follows the DELETE at `at`: nothing (a null projection) or a
// `RETURN` of counts of its rows (its projection); none for anything else.
std::optional<const op::Project*> count_after(const std::vector<PhysicalOperator>& ops, std::size_t at,
                                              const Bindings* bound) {
  const op::Project* project = nullptr;
  for (; at < ops.size(); ++at) {
    if (ops[at].get<op::Finish>() || ops[at].get<op::CardinalityCheckpoint>()) continue;
    const auto* p = ops[at].get<op::Project>();
    if (!p || project || p->extends_scope || p->projection.distinct || p->projection.items.empty()) return std::nullopt;
    for (const auto& item : p->projection.items)
      if (!row_count(item.expression, bound)) return std::nullopt;
    project = p;
  }
  return project;
}

// The RETURN after the DELETE as continuation stages, from the operators
// at `at` on. Nothing there: no continuation. None declines: a shape the
// stages cannot carry, or one whose rows could differ from the host's (a
// second aggregate, paging after one, a property read after the DELETE).
struct ContinuationShape {
  std::vector<ResidentDeletePostStage> stages;
  std::string name;
  ResidentDeleteOutputSource source;
  // An ORDER BY of the one integer column (true: ascending) and the SKIP
  // and LIMIT after it: run_delete_plan sorts and pages the rows the
  // stages give, so the stages stop before it.
  std::optional<bool> ascending;
  std::vector<ResidentDeletePostStage> ordered_paging;
  // A WHERE over the one aggregated row (`WITH count(*) AS c WHERE c > 2`):
  // run_delete_plan keeps or drops that row, so the stages give the
  // aggregate itself and `constant` stands in for it afterwards when the
  // RETURN gives a constant.
  std::vector<ResidentDeletePostStage> after_aggregate;
  std::optional<std::int64_t> constant;
};
std::optional<std::optional<ContinuationShape>> continuation_after(const std::vector<PhysicalOperator>& ops,
                                                                   std::size_t at, Symbols symbols,
                                                                   const graph::NameCatalog& names,
                                                                   const Parameters& parameters) {
  using Out = std::optional<std::optional<ContinuationShape>>;
  std::vector<const PhysicalOperator*> rest;
  for (std::size_t i = at; i < ops.size(); ++i)
    if (!ops[i].get<op::CardinalityCheckpoint>()) rest.push_back(&ops[i]);
  if (rest.empty()) return Out(std::optional<ContinuationShape>());
  // FINISH (the statement's own, and the one every write without a RETURN
  // ends with): nothing is returned.
  if (std::all_of(rest.begin(), rest.end(), [](const PhysicalOperator* o) { return o->get<op::Finish>() != nullptr; }))
    return Out(std::optional<ContinuationShape>());
  ContinuationShape k;
  bool aggregated = false, output = false;
  using SK = ResidentDeletePostStage::Kind;
  for (const PhysicalOperator* o : rest) {
    const auto* order = o->get<op::OrderBy>();
    const auto* top = o->get<op::TopK>();
    if (order || top) {
      // Of the one integer column the RETURN made, once: its values alone
      // are the rows, so ties are equal rows.
      const auto& items = order ? order->items : top->items;
      const auto* v = items.size() == 1 ? items[0].expression.get<expr::Variable>() : nullptr;
      if (!v || !output || aggregated || k.ascending || v->name != k.name ||
          k.source.kind != ResidentDeleteOutputSource::Kind::Integer)
        return std::nullopt;
      k.ascending = items[0].ascending;
      if (top) {
        ResidentDeletePostStage st;
        st.kind = SK::Limit;
        st.rows = top->limit;
        k.ordered_paging.push_back(st);
      }
      continue;
    }
    // After the ORDER BY only its SKIP and LIMIT.
    if (k.ascending && !o->get<op::Skip>() && !o->get<op::Limit>()) return std::nullopt;
    if (const auto* p = o->get<op::Project>()) {
      if (p->projection.distinct || p->projection.items.size() != 1) return std::nullopt;
      const ProjectionItem& item = p->projection.items[0];
      ResidentDeletePostStage st;
      Symbol bound;
      bound.kind = Symbol::Kind::Integer;
      if (const Expression* arg = single_argument(item.expression, "sum")) {
        auto source = integer_source(*arg, symbols, names, parameters, false);
        if (!source || aggregated) return std::nullopt;
        st.kind = SK::SumInteger;
        st.source = *source;
        bound.integer = ResidentDeleteIntegerSource::of_aggregate();
        aggregated = true;
      } else if (const Expression* star = single_argument(item.expression, "count"); star && star->get<expr::Star>()) {
        if (aggregated) return std::nullopt;
        st.kind = SK::Count;
        bound.integer = ResidentDeleteIntegerSource::of_aggregate();
        aggregated = true;
      } else if (const Expression* r = single_argument(item.expression, "type")) {
        const auto* v = r->get<expr::Variable>();
        const auto it = v ? symbols.find(v->name) : symbols.end();
        if (it == symbols.end() || !it->second.is_relationship_entity() || aggregated) return std::nullopt;
        st.output = ResidentDeleteOutputSource::of_relationship_type(it->second.bindings.front());
        bound.kind = Symbol::Kind::RelationshipType;
        bound.bindings = it->second.bindings;
      } else if (const auto* v = item.expression.get<expr::Variable>();
                 v && symbols.contains(v->name) &&
                 symbols.find(v->name)->second.kind == Symbol::Kind::RelationshipType) {
        // A name standing for type(r) passes on.
        bound = symbols.find(v->name)->second;
        if (aggregated) return std::nullopt;
        st.output = ResidentDeleteOutputSource::of_relationship_type(bound.bindings.front());
      } else {
        auto source = integer_source(item.expression, symbols, names, parameters, false);
        // After an aggregate only the aggregate and constants are in scope.
        if (!source || (aggregated && source->kind == ResidentDeleteIntegerSource::Kind::Property)) return std::nullopt;
        st.output = ResidentDeleteOutputSource::of_integer(*source);
        bound.integer = *source;
      }
      if (st.kind == SK::SumInteger || st.kind == SK::Count) {
        k.source = ResidentDeleteOutputSource::of_integer(ResidentDeleteIntegerSource::of_aggregate());
      } else {
        k.source = st.output;
      }
      k.stages.push_back(std::move(st));
      if (!p->extends_scope) symbols.clear();
      k.name = item.column_name();
      symbols.insert_or_assign(k.name, std::move(bound));
      output = true;
      continue;
    }
    const auto* skip = o->get<op::Skip>();
    const auto* limit = o->get<op::Limit>();
    if (skip || limit) {
      auto rows = non_negative_count(skip ? skip->count : limit->count, parameters);
      if (!rows || aggregated) return std::nullopt;
      ResidentDeletePostStage st;
      st.kind = skip ? SK::Skip : SK::Limit;
      st.rows = *rows;
      (k.ascending ? k.ordered_paging : k.stages).push_back(st);
      continue;
    }
    if (const auto* f = o->get<op::Filter>()) {
      // Conjuncts of `s % d = o` and `s OP c` (either way round): over
      // integers and nulls none can fail, so one after the other they keep
      // the rows the host's WHERE keeps. After an aggregate they judge its
      // one row, which a name read before it no longer is.
      std::vector<const Expression*> parts;
      conjuncts(f->predicate, parts);
      for (const Expression* part : parts) {
        const auto* cmp = part->get<expr::Binary>();
        auto op = cmp ? compare_op_of(cmp->operation) : std::nullopt;
        if (!op) return std::nullopt;
        ResidentDeletePostStage st;
        const auto* mod = cmp->left->get<expr::Binary>();
        if (mod && mod->operation == BinaryOperator::Modulo) {
          auto source = integer_source(*mod->left, symbols, names, parameters, false);
          auto divisor = signed_integer_constant(*mod->right, parameters);
          auto operand = signed_integer_constant(*cmp->right, parameters);
          if (*op != CompareOp::Eq || !source || !divisor || *divisor == 0 || !operand) return std::nullopt;
          st.kind = SK::FilterIntegerModuloEquals;
          st.source = *source;
          st.divisor = *divisor;
          st.operand = *operand;
        } else {
          auto source = integer_source(*cmp->left, symbols, names, parameters, false);
          auto operand = signed_integer_constant(*cmp->right, parameters);
          if (!source || !operand) {
            source = integer_source(*cmp->right, symbols, names, parameters, false);
            operand = signed_integer_constant(*cmp->left, parameters);
            op = mirrored(*op);
          }
          if (!source || !operand) return std::nullopt;
          st.kind = SK::FilterIntegerCompare;
          st.source = *source;
          st.comparison = *op;
          st.operand = *operand;
        }
        // The host's aggregated row keeps the first row's names, which
        // the request no longer holds: only the aggregate and constants.
        if (aggregated && st.source.kind != ResidentDeleteIntegerSource::Kind::Aggregate) return std::nullopt;
        (aggregated ? k.after_aggregate : k.stages).push_back(st);
      }
      continue;
    }
    return std::nullopt;
  }
  if (!output || k.stages.empty()) return std::nullopt;
  if (!k.after_aggregate.empty()) {
    // After an aggregate the RETURN gives it or a constant (a projection
    // of anything else declined above).
    if (k.source.kind != ResidentDeleteOutputSource::Kind::Integer) return std::nullopt;
    if (k.source.integer.kind == ResidentDeleteIntegerSource::Kind::Constant) k.constant = k.source.integer.constant;
    k.source = ResidentDeleteOutputSource::of_integer(ResidentDeleteIntegerSource::of_aggregate());
  }
  return Out(std::move(k));
}

Obligation obligation(std::uint64_t id, OKind kind, Scope::Kind scope, std::size_t index = 0) {
  return {id, kind, Scope::of(scope, static_cast<std::uint16_t>(index))};
}

// The symbol a DELETE target names: a variable, or a key of a one-entry map
// (`m.k` of `{k: n} AS m`, also chained).
const Symbol* target_symbol(const Expression& e, const Symbols& symbols) {
  if (const auto* v = e.get<expr::Variable>()) {
    const auto it = symbols.find(v->name);
    return it == symbols.end() ? nullptr : &it->second;
  }
  if (const auto* p = e.get<expr::Property>()) {
    const Symbol* base = target_symbol(*p->base, symbols);
    if (base && base->kind == Symbol::Kind::SingleKeyMap && base->key == p->key) return base->inner.get();
  }
  return nullptr;
}

// The targets of one DELETE expression; false declines.
bool delete_targets(const Expression& e, const Symbols& symbols, const Parameters& parameters,
                    std::vector<std::pair<ResidentEntityBinding, ResidentDeleteTargetSelector>>& out) {
  if (const auto* index = e.get<expr::Index>()) {
    const Symbol* list = target_symbol(*index->expression, symbols);
    const auto i = integer_literal_or_parameter(*index->index, parameters);
    if (!list || !i || *i < 0 || *i > std::int64_t{UINT32_MAX}) return false;
    if (list->kind != Symbol::Kind::CollectedEntity && list->kind != Symbol::Kind::CollectedList) return false;
    for (const auto& b : list->bindings)
      out.emplace_back(b, ResidentDeleteTargetSelector::collected_ordinal(static_cast<std::uint32_t>(*i)));
    return true;
  }
  const Symbol* symbol = target_symbol(e, symbols);
  if (!symbol || (symbol->kind != Symbol::Kind::Entity && symbol->kind != Symbol::Kind::Path)) return false;
  for (const auto& b : symbol->bindings) out.emplace_back(b, ResidentDeleteTargetSelector::each_selected_row());
  return true;
}

// `OPTIONAL MATCH <one node or one hop> DELETE v [RETURN v]`: the pattern as
// the selection runs it (names the catalog does not know removed), which
// of its parts matched nothing for sure, and the output.
struct NullableShape {
  Pattern pattern;
  bool start_label_removed = false, types_emptied = false, end_label_removed = false;
  bool statically_empty = false;
  std::optional<std::string> output;
  types::EntityKind kind = types::EntityKind::Node;
};

// None declines the whole DELETE.
std::optional<NullableShape> nullable_shape(const PhysicalPlan& plan, const graph::NameCatalog& names,
                                            const graph::GraphStore& graph) {
  std::vector<const PhysicalOperator*> ops;
  for (const auto& o : plan.operators)
    if (!o.get<op::CardinalityCheckpoint>()) ops.push_back(&o);
  if (ops.size() < 2 || ops.size() > 3) return std::nullopt;
  const auto* match = ops[0]->get<op::Match>();
  const auto* deletion = ops[1]->get<op::Delete>();
  if (!match || !match->optional || !deletion || deletion->expressions.size() != 1) return std::nullopt;
  const Pattern& pattern = match->pattern;
  if (!(pattern.selector == PathSelector{}) || pattern.mode != PathMode::DifferentRelationships ||
      pattern.start.property_predicate_present || !pattern.start.properties.empty() || pattern.steps.size() > 1)
    return std::nullopt;
  if (!pattern.steps.empty()) {
    const PatternStep& step = pattern.steps.front();
    if (step.relationship.variable_length || step.relationship.min_hops || step.relationship.max_hops ||
        !step.relationship.properties.empty() || step.node.property_predicate_present || !step.node.properties.empty())
      return std::nullopt;
  }
  const auto* v = deletion->expressions[0].get<expr::Variable>();
  if (!v) return std::nullopt;
  NullableShape out;
  bool path = false;
  if (pattern.variable == v->name && pattern.steps.size() == 1) {
    path = true;
  } else if (!pattern.steps.empty() && pattern.steps[0].relationship.variable == v->name) {
    out.kind = types::EntityKind::Relationship;
  } else if (pattern.start.variable != v->name) {
    return std::nullopt;
  }
  if (ops.size() == 3 && !ops[2]->get<op::Finish>()) {
    const auto* p = ops[2]->get<op::Project>();
    if (!p || p->extends_scope || p->projection.distinct || p->projection.items.size() != 1) return std::nullopt;
    const auto* item = p->projection.items[0].expression.get<expr::Variable>();
    if (!item || item->name != v->name) return std::nullopt;
    out.output = p->projection.items[0].column_name();
  }
  out.pattern = pattern;
  auto known_labels = [&](std::vector<std::string>& labels) {
    const auto before = labels.size();
    std::erase_if(labels, [&](const std::string& l) { return !names.label_id(l); });
    return labels.size() != before;
  };
  out.start_label_removed = known_labels(out.pattern.start.labels);
  if (!out.pattern.steps.empty()) {
    auto& types = out.pattern.steps[0].relationship.types;
    const bool had = !types.empty();
    std::erase_if(types, [&](const std::string& t) { return !names.relationship_type_id(t); });
    out.types_emptied = had && types.empty();
    out.end_label_removed = known_labels(out.pattern.steps[0].node.labels);
  }
  const bool removed = out.start_label_removed || out.types_emptied || out.end_label_removed;
  out.statically_empty = removed || (pattern.steps.size() == 1 && graph.edge_count_in_layers(plan.visible_layers) == 0);
  // A deleted entity may be returned only when it is null for sure.
  if (path) {
    if (out.output) return std::nullopt;
  } else if (out.output) {
    if (!out.statically_empty) return std::nullopt;
  } else if (out.kind == types::EntityKind::Relationship || !pattern.steps.empty()) {
    return std::nullopt;
  }
  return out;
}

// The variable of the first pattern's last node: its start, or the end of
// its chain of hops.
const std::optional<std::string>& last_node_variable(const Pattern& first) {
  return first.steps.empty() ? first.start.variable : first.steps.back().node.variable;
}

// `OPTIONAL MATCH (a)-[r]->(b)` after `MATCH (... a)`: one fixed hop from
// the first pattern's last node (its one node, or the end of its hops), no
// path name, new names only (no loop back to the node). The selection runs
// it as its optional hop. After hops tests of its far node are its labels;
// where it could walk one of their relationships again (the selection's one
// pattern may not, the host's OPTIONAL MATCH may) the backend refuses the
// run and the host answers.
bool optional_hop_shape(const Pattern& first, const Pattern& p, const Bindings& bound) {
  const auto& from = last_node_variable(first);
  if (!from || p.variable || p.steps.size() != 1 || !(p.selector == PathSelector{}) ||
      p.mode != PathMode::DifferentRelationships || p.start.variable != from || !p.start.labels.empty() ||
      !p.start.properties.empty() || p.start.property_predicate_present)
    return false;
  const PatternStep& step = p.steps.front();
  const RelationshipPattern& r = step.relationship;
  if (r.variable_length || r.min_hops || r.max_hops) return false;
  if (!first.steps.empty() &&
      (!r.properties.empty() || !step.node.properties.empty() || step.node.property_predicate_present))
    return false;
  for (const auto& name : {r.variable, step.node.variable})
    if (name && bound.contains(*name)) return false;
  return !(r.variable && step.node.variable && *r.variable == *step.node.variable);
}

// Every use of `from` as `to`: the first pattern's end becomes a hop's node
// once an optional hop walks on from it.
void rebind(ResidentEntityBinding& b, const ResidentEntityBinding& from, const ResidentEntityBinding& to) {
  if (b == from) b = to;
}
Symbol rebound(Symbol s, const ResidentEntityBinding& from, const ResidentEntityBinding& to) {
  for (auto& b : s.bindings) rebind(b, from, to);
  if (s.integer.kind == ResidentDeleteIntegerSource::Kind::Property) rebind(s.integer.binding, from, to);
  if (s.inner) s.inner = std::make_shared<const Symbol>(rebound(*s.inner, from, to));
  return s;
}

// `MATCH (a ...) MATCH (a)-[r]->(b)...`: a later MATCH of fixed hops that
// walks on from the one node of the first, new names only (no loop back):
// the same rows as one pattern, as the first has no relationship the second
// could repeat. Its names by the selection's columns; none declines.
std::optional<Bindings> later_match_bindings(const Pattern& first, const Pattern& p, const Symbols& bound) {
  if (!first.steps.empty() || !first.start.variable || p.variable || p.steps.empty() || p.steps.size() > 65535 ||
      !(p.selector == PathSelector{}) || p.mode != PathMode::DifferentRelationships ||
      p.start.variable != first.start.variable)
    return std::nullopt;
  Bindings out;
  auto bind = [&](const std::optional<std::string>& name, ResidentEntityBinding b) {
    return !name || (!bound.contains(*name) && out.emplace(*name, b).second);
  };
  for (std::size_t j = 0; j < p.steps.size(); ++j) {
    const PatternStep& step = p.steps[j];
    const RelationshipPattern& r = step.relationship;
    if (r.variable_length || r.min_hops || r.max_hops) return std::nullopt;
    const auto hop = static_cast<std::uint16_t>(j);
    const auto node = j + 1 == p.steps.size() ? ResidentNodeBinding::end() : ResidentNodeBinding::intermediate(hop);
    if (!bind(r.variable, ResidentEntityBinding::relationship(hop)) ||
        !bind(step.node.variable, ResidentEntityBinding::of_node(node)))
      return std::nullopt;
  }
  return out;
}

// A later clause's pattern with its start named as the first MATCH's last
// node (its one node, or the end of its hops): after a WITH it may name
// that node as the WITH calls it. None when its start stands for anything
// else, or a name it binds anew is one the pattern or the WITH already gave
// (once restated the two would meet).
std::optional<Pattern> from_last_node(const Pattern& first, const Pattern& p, const Bindings& bindings,
                                      const Symbols& symbols) {
  const auto& last = last_node_variable(first);
  if (!last || !p.start.variable) return std::nullopt;
  const auto node = first.steps.empty() ? ResidentNodeBinding::start() : ResidentNodeBinding::end();
  const auto it = symbols.find(*p.start.variable);
  if (it == symbols.end() || it->second.kind != Symbol::Kind::Entity ||
      !(it->second.bindings.front() == ResidentEntityBinding::of_node(node)))
    return std::nullopt;
  for (const auto& step : p.steps)
    for (const auto& name : {step.relationship.variable, step.node.variable})
      if (name && (bindings.contains(*name) || symbols.contains(*name))) return std::nullopt;
  Pattern out = p;
  out.start.variable = last;
  return out;
}

// The most trails a DELETE over the variable-length selection takes on:
// its commands' attempts and the relationships a DETACH takes along must
// stay within the compact intent range. The trails are walked one at a
// time, so the bound costs no memory; more is the host's to enumerate.
std::optional<std::uint64_t> variable_path_rows(std::uint64_t relationship_rows, std::size_t commands) {
  constexpr std::uint64_t kCompact = 0xFFFFFFFFull;
  if (relationship_rows >= kCompact) return std::nullopt;
  return (kCompact - relationship_rows) / std::max<std::size_t>(commands, 1);
}

// The most rows a selection's walk can yield over the statement's graph:
// the walks through its adjacency from every node (every relationship, so
// never fewer than the walk yields), with an optional hop's null rows, at
// the hop that yields the most. The
// pipeline's own worst case multiplies each hop by every relationship, which
// leaves the compact row range at two hops over a few hundred thousand
// relationships; the run checks its rows against the bound all the same.
// None past the compact range.
std::optional<std::uint64_t> walked_rows(const graph::GraphStore& g, const execution::ResidentNodePipelineRequest& s) {
  constexpr std::uint64_t kCompact = std::uint64_t{1} << 32;
  const std::uint64_t n = g.node_rows();
  if (n >= kCompact) return std::nullopt;
  std::vector<std::uint64_t> walks(n, 1), next(n, 0);
  std::vector<graph::NeighborEdge> scratch;
  // The pipeline holds each hop's rows in turn: the bound covers the most.
  std::uint64_t rows = n, peak = n;
  for (const execution::ResidentExpansion* hop : s.hops()) {
    std::fill(next.begin(), next.end(), 0);
    std::uint64_t total = 0;
    bool over = false;
    for (std::uint32_t u = 0; u < n && !over; ++u) {
      const std::uint64_t w = walks[u];
      if (w == 0) continue;
      const auto step = [&](std::uint32_t v, std::uint32_t) {
        if (v >= n || over) return;
        next[v] += w;
        total += w;
        over = total >= kCompact;
      };
      if (hop->direction != execution::ResidentDirection::Incoming) g.adjacency().for_each(true, u, scratch, step);
      if (hop->direction != execution::ResidentDirection::Outgoing) g.adjacency().for_each(false, u, scratch, step);
    }
    if (over) return std::nullopt;
    if (hop->optional) total += rows;
    if (total >= kCompact) return std::nullopt;
    rows = total;
    peak = std::max(peak, rows);
    walks.swap(next);
  }
  return peak;
}

// The selection's row bound: the pipeline's worst case, or where that leaves
// the compact range the walks the graph holds.
types::Result<std::optional<std::uint64_t>> selection_rows(const graph::GraphStore& g,
                                                           const execution::ResidentNodePipelineRequest& s) {
  const std::uint64_t worst = QV_TRY(s.maximum_pipeline_rows(g.node_rows(), g.edge_rows()));
  if (worst < (std::uint64_t{1} << 32)) return std::optional<std::uint64_t>(worst);
  return walked_rows(g, s);
}

// Whether `e` names `name` anywhere (a scope that rebinds it counts too).
bool mentions(const Expression& e, const std::string& name) {
  std::vector<const Expression*> stack{&e};
  while (!stack.empty()) {
    const Expression* x = stack.back();
    stack.pop_back();
    if (const auto* v = x->get<expr::Variable>(); v && v->name == name) return true;
    for (const Expression* c : expression::children(*x)) stack.push_back(c);
  }
  return false;
}
bool mentions(const Pattern& p, const std::string& name) {
  const auto in_map = [&](const std::vector<MapEntry>& entries) {
    return std::any_of(entries.begin(), entries.end(), [&](const MapEntry& m) { return mentions(m.value, name); });
  };
  if (p.variable == name || p.start.variable == name || in_map(p.start.properties)) return true;
  for (const auto& step : p.steps)
    if (step.relationship.variable == name || step.node.variable == name || in_map(step.relationship.properties) ||
        in_map(step.node.properties))
      return true;
  return false;
}

// An empty read-only plan over what the statement's plan sees.
PhysicalPlan reading_plan(const PhysicalPlan& plan) {
  PhysicalPlan p;
  p.dependencies = plan.dependencies;
  p.project = plan.project;
  p.write_layer = plan.write_layer;
  p.visible_layers = plan.visible_layers;
  p.read_only = true;
  return p;
}

// Each name as its own column.
op::Project project_names(const std::vector<std::string>& names) {
  Projection projection;
  for (const std::string& name : names) {
    ProjectionItem item;
    item.expression = Expression::variable(name);
    item.alias = name;
    projection.items.push_back(std::move(item));
  }
  return op::Project{std::move(projection), false};
}

// A plan the DELETE reads through: one ungrouped pipeline of the present
// over columns the store serves. The DELETE bounds its rows itself, so no
// row budget applies here; none when another form would be needed.
types::Result<std::optional<CompiledResidentPlan>> compile_selection(const PhysicalPlan& plan, CompileInputs inputs) {
  inputs.row_budget = UINT64_MAX;
  auto compiled = QV_TRY(compile(plan, inputs));
  if (!compiled || compiled->temporal || compiled->group || !compiled->additional_groups.empty() ||
      !store_serves(*compiled, *inputs.graph))
    return std::optional<CompiledResidentPlan>();
  return compiled;
}

// A selection the DELETE runs to read: every row, in the statement's
// project, writing nothing itself.
void read_only_selection(execution::ResidentNodePipelineRequest& s, types::ProjectId project) {
  s.project = project;
  s.limit = execution::kResidentNoLimit;
  s.mutation.reset();
}

// Whether an operator after `at` names `name` (or is one these DELETE
// forms do not take, which may).
bool named_after(const PhysicalPlan& plan, std::size_t at, const std::string& name) {
  for (std::size_t i = at + 1; i < plan.operators.size(); ++i) {
    const PhysicalOperator& o = plan.operators[i];
    if (const auto* f = o.get<op::Filter>()) {
      if (mentions(f->predicate, name)) return true;
    } else if (const auto* p = o.get<op::Project>()) {
      for (const auto& item : p->projection.items)
        if (mentions(item.expression, name)) return true;
    } else if (const auto* d = o.get<op::Delete>()) {
      for (const auto& e : d->expressions)
        if (mentions(e, name)) return true;
    } else if (const auto* later = o.get<op::Match>()) {
      if (mentions(later->pattern, name)) return true;
    } else if (const auto* order = o.get<op::OrderBy>()) {
      for (const auto& item : order->items)
        if (mentions(item.expression, name)) return true;
    } else if (const auto* top = o.get<op::TopK>()) {
      for (const auto& item : top->items)
        if (mentions(item.expression, name)) return true;
    } else if (!o.get<op::CardinalityCheckpoint>() && !o.get<op::Finish>() && !o.get<op::Skip>() &&
               !o.get<op::Limit>()) {
      return true;
    }
  }
  return false;
}

// A MATCH of one node, scanned, carrying a label the catalog does not know
// (and a map of literals or parameters at most, which cannot fail): it
// matches nothing, and reads nothing. Its name (if any) must be named by no
// operator after `at`.
bool unknown_lone_node(const PhysicalPlan& plan, std::size_t at, const graph::NameCatalog& names) {
  const auto* m = plan.operators[at].get<op::Match>();
  const auto constant = [](const MapEntry& e) {
    return e.value.get<expr::Literal>() != nullptr || e.value.get<expr::Parameter>() != nullptr;
  };
  if (!m || m->optional || !m->pattern.steps.empty() || m->pattern.variable ||
      !(m->pattern.selector == PathSelector{}) ||
      !std::all_of(m->pattern.start.properties.begin(), m->pattern.start.properties.end(), constant) ||
      !access_follows_pattern(m->access_path, m->pattern.start) ||
      std::all_of(m->pattern.start.labels.begin(), m->pattern.start.labels.end(),
                  [&](const std::string& l) { return names.label_id(l).has_value(); }))
    return false;
  return !m->pattern.start.variable || !named_after(plan, at, *m->pattern.start.variable);
}

// `MATCH ()-[:Nope]->() ...` first: a MATCH whose first hop is over only
// types the catalog does not know matches nothing; the host reads its start
// candidates (labels the catalog knows, no maps, so no test of them) and
// walks no hop. None of its names may be named after it.
bool unknown_type_guard(const PhysicalPlan& plan, const graph::NameCatalog& names) {
  const auto* m = plan.operators[0].get<op::Match>();
  if (!m || m->optional || m->pattern.steps.empty() || m->pattern.variable ||
      !(m->pattern.selector == PathSelector{}) || !access_follows_pattern(m->access_path, m->pattern.start))
    return false;
  const auto bare = [](const NodePattern& n) { return n.properties.empty() && !n.property_predicate_present; };
  const NodePattern& start = m->pattern.start;
  if (!bare(start) || !std::all_of(start.labels.begin(), start.labels.end(),
                                   [&](const std::string& l) { return names.label_id(l).has_value(); }))
    return false;
  const RelationshipPattern& first = m->pattern.steps.front().relationship;
  if (first.types.empty() || std::any_of(first.types.begin(), first.types.end(), [&](const std::string& t) {
        return names.relationship_type_id(t).has_value();
      }))
    return false;
  std::vector<const std::optional<std::string>*> named{&start.variable};
  for (const auto& step : m->pattern.steps) {
    const RelationshipPattern& r = step.relationship;
    if (r.variable_length || r.min_hops || r.max_hops || !r.properties.empty() || !bare(step.node)) return false;
    named.push_back(&r.variable);
    named.push_back(&step.node.variable);
  }
  return std::none_of(named.begin(), named.end(), [&](const auto* n) { return *n && named_after(plan, 0, **n); });
}

// `MATCH (g ...), (x ...) ...` or `MATCH (g ...) MATCH (x ...) ...`: a
// first MATCH of one node, scanned, that nothing after it names. Its rows
// only repeat the rest's: with one of them the rest deletes what it deletes
// alone (each entity once), and the host reads its nodes first. None for any
// other plan, or an operator this family does not know (it might name it).
std::optional<op::Match> independent_first_node(const PhysicalPlan& plan) {
  const auto& ops = plan.operators;
  if (ops.size() < 3) return std::nullopt;
  const auto* g = ops[0].get<op::Match>();
  const auto* next = ops[1].get<op::Match>();
  if (!g || !next || g->optional || next->optional || !g->pattern.steps.empty() || g->pattern.variable ||
      !(g->pattern.selector == PathSelector{}) || !access_follows_pattern(g->access_path, g->pattern.start) ||
      !access_follows_pattern(next->access_path, next->pattern.start))
    return std::nullopt;
  const auto& name = g->pattern.start.variable;
  if (!name) return *g;
  // Once a WITH that does not pass it on has dropped the name, a later one
  // that extends its scope (`WITH v WHERE ...`) cannot bring it back.
  bool in_scope = true;
  for (std::size_t i = 1; i < ops.size(); ++i) {
    const PhysicalOperator& o = ops[i];
    if (const auto* m = o.get<op::Match>()) {
      if (mentions(m->pattern, *name)) return std::nullopt;
    } else if (const auto* f = o.get<op::Filter>()) {
      if (mentions(f->predicate, *name)) return std::nullopt;
    } else if (const auto* p = o.get<op::Project>()) {
      // An aggregate's one row repeats nothing: it counts or sums the
      // product of the rows, whichever names it keeps.
      const bool aggregating =
          std::any_of(p->projection.items.begin(), p->projection.items.end(),
                      [](const ProjectionItem& item) { return expression::contains_aggregate(item.expression); });
      if (p->extends_scope && in_scope && !aggregating) return std::nullopt;
      for (const auto& item : p->projection.items)
        if (mentions(item.expression, *name)) return std::nullopt;
      in_scope &= p->extends_scope;
    } else if (const auto* d = o.get<op::Delete>()) {
      for (const auto& e : d->expressions)
        if (mentions(e, *name)) return std::nullopt;
    } else if (o.get<op::OrderBy>() || o.get<op::TopK>()) {
      for (const auto& item : o.get<op::OrderBy>() ? o.get<op::OrderBy>()->items : o.get<op::TopK>()->items)
        if (mentions(item.expression, *name)) return std::nullopt;
    } else if (!o.get<op::CardinalityCheckpoint>() && !o.get<op::Finish>() && !o.get<op::Skip>() &&
               !o.get<op::Limit>()) {
      return std::nullopt;
    }
  }
  return *g;
}

// A continuation whose one value is the guard's nodes times the rest's: rows
// kept or dropped one by one, one count or sum of them, then that value (or
// a constant) projected.
bool guard_scaled(const ResidentDeleteContinuation& k) {
  using SK = ResidentDeletePostStage::Kind;
  bool aggregated = false;
  for (const ResidentDeletePostStage& st : k.stages) {
    if (st.kind == SK::Count || st.kind == SK::SumInteger) {
      if (aggregated) return false;
      aggregated = true;
    } else if (st.kind != SK::Project && !(st.is_filter() && !aggregated)) {
      return false;
    }
  }
  const ResidentDeleteOutputSource& o = k.output.source;
  return aggregated && o.kind == ResidentDeleteOutputSource::Kind::Integer &&
         o.integer.kind != ResidentDeleteIntegerSource::Kind::Property;
}

// SKIP and LIMIT over the rest's rows repeated once per guard node, and a
// count or sum of the rows they leave (`RETURN sum(v)` after `WITH v SKIP 1
// LIMIT 9`), which run_delete_plan applies there.
struct GuardTail {
  std::vector<ResidentDeletePostStage> paging;
  // Count or SumInteger; the RETURN then gives its value, or `constant`.
  std::optional<ResidentDeletePostStage> aggregate;
  std::optional<std::int64_t> constant;
};

// A continuation of rows kept or dropped one by one, each giving its value,
// then only SKIP and LIMIT, and after them at most one count or sum and
// projections of it or of constants: the paging and the aggregate, taken
// off the continuation, which is left to give each row's value (the summed
// one). None for another shape.
std::optional<GuardTail> guard_paging(ResidentDeleteContinuation& k, std::uint64_t rows, std::uint64_t budget) {
  using SK = ResidentDeletePostStage::Kind;
  using IK = ResidentDeleteIntegerSource::Kind;
  std::size_t rowwise = 0;
  while (rowwise < k.stages.size() && (k.stages[rowwise].kind == SK::Project || k.stages[rowwise].is_filter()))
    ++rowwise;
  GuardTail tail;
  std::size_t j = rowwise;
  for (; j < k.stages.size() && (k.stages[j].kind == SK::Skip || k.stages[j].kind == SK::Limit); ++j)
    tail.paging.push_back(k.stages[j]);
  const ResidentDeleteOutputSource& o = k.output.source;
  const bool aggregate_out = o.kind == ResidentDeleteOutputSource::Kind::Integer && o.integer.kind == IK::Aggregate;
  if (j == k.stages.size()) {
    if (aggregate_out) return std::nullopt;
  } else {
    if (k.stages[j].kind != SK::Count && k.stages[j].kind != SK::SumInteger) return std::nullopt;
    tail.aggregate = k.stages[j];
    for (std::size_t after = j + 1; after < k.stages.size(); ++after) {
      const ResidentDeletePostStage& st = k.stages[after];
      if (st.kind != SK::Project || st.output.kind != ResidentDeleteOutputSource::Kind::Integer ||
          st.output.integer.kind == IK::Property)
        return std::nullopt;
    }
    if (o.kind != ResidentDeleteOutputSource::Kind::Integer || o.integer.kind == IK::Property) return std::nullopt;
    if (o.integer.kind == IK::Constant) tail.constant = o.integer.constant;
  }
  Obligation aggregate_obligation;
  if (tail.aggregate) aggregate_obligation = k.stage_obligations[j];
  k.stages.resize(rowwise);
  k.stage_obligations.resize(rowwise);
  if (tail.aggregate) {
    // Each row's summed value (a count reads none), under the aggregate's
    // obligation id.
    ResidentDeletePostStage value;
    value.output = ResidentDeleteOutputSource::of_integer(
        tail.aggregate->kind == SK::SumInteger ? tail.aggregate->source : ResidentDeleteIntegerSource::of_constant(0));
    k.stages.push_back(value);
    aggregate_obligation.kind = value.obligation_kind();
    aggregate_obligation.scope = Scope::of(Scope::Kind::Expression, static_cast<std::uint16_t>(rowwise));
    k.stage_obligations.push_back(aggregate_obligation);
    k.output.source = value.output;
  }
  k.final_relation_obligation.scope = Scope::of(Scope::Kind::Expression, static_cast<std::uint16_t>(k.stages.size()));
  k.maximum_output_rows = k.maximum_output_cells = std::min(rows, budget);
  return tail;
}

// `WITH n ORDER BY n.k SKIP s LIMIT l` before the DELETE: run_delete_plan
// reads the key of every row the request selects, finds the window of
// rows the host's sort and paging keep, and adds the request filters
// `key >= first AND key <= last` that keep exactly those rows (refusing
// where equal keys straddle an end of the window, or it holds a null).
// Without an ORDER BY (`by_node_id`) the host's MATCH of one node gives
// its rows in node id order: run_delete_plan finds the rows of the window
// in that order and deletes exactly those, each by its place among the
// selected rows (`collect(n)[i]`).
struct BeforePaging {
  ResidentDeleteIntegerSource key;
  bool ascending = true;
  bool by_node_id = false;
  std::vector<ResidentDeletePostStage> paging;
};

// An ORDER BY after the DELETE and the paging after it, which the request
// leaves out (ContinuationShape).
struct Ordering {
  std::optional<bool> ascending;
  std::vector<ResidentDeletePostStage> paging;
  // The WHERE over the aggregated row, and the constant the RETURN gives
  // for it (ContinuationShape).
  std::vector<ResidentDeletePostStage> after_aggregate;
  std::optional<std::int64_t> constant;
  // ORDER BY one integer of the selected rows, then SKIP and LIMIT, before
  // the DELETE (BeforePaging), when `paged`.
  bool paged = false;
  BeforePaging before;
};

// `deleted_count`: set when a count after the DELETE reads an entity the
// DELETE removes on every row; the host then fails with DeletedEntityAccess
// (of that kind) as soon as there is a row.
// `rows_read_only`: the host reads no candidate its pattern's test rejects
// (the keys of an UNWIND in that test): the read selections are left out.
// Without `sealed` the request is left for the caller to seal and validate
// (the shape run_delete_plan asks for first gets its generation after).
types::Result<std::optional<ResidentDeleteRequest>> compile_delete_body(
    const PhysicalPlan& plan, const CompileInputs& inputs, const execution::ResidentWriteGeneration& target,
    std::optional<types::EntityKind>& deleted_count, Ordering& ordering, bool rows_read_only = false,
    bool sealed = true);

struct GuardedDelete {
  ResidentDeleteRequest request;
  // The first MATCH's node whose rows repeat the rest's; the rest runs only
  // when it has one.
  std::optional<execution::ResidentNodePipelineRequest> guard;
  std::optional<types::EntityKind> deleted_count;
  // SKIP and LIMIT of the rest's rows repeated per guard node (and sorted
  // first where `ascending` is set), and the count or sum of what they leave.
  GuardTail tail;
  std::optional<bool> ascending;
  // The WHERE over the aggregated row, applied last (after the guard's
  // nodes scaled it), and the constant returned for a row it keeps.
  std::vector<ResidentDeletePostStage> after_aggregate;
  std::optional<std::int64_t> constant;
  bool paged = false;
  BeforePaging before;
};

// `UNWIND <list> AS i MATCH (n:L {k: i}) [DETACH] DELETE n`, or the key in
// a WHERE (`MATCH (n:L) WHERE n.k = i`, either side), or a field of rows
// the list holds as maps (`{k: row.id}`, a missing field null), nothing
// after the DELETE but FINISH. The host's rows are, per item of the list, the nodes
// whose k equals it, and its DELETE removes each node of any row once, in
// id order: what `MATCH (n:L) WHERE n.k IN <list>` deletes. Only what the
// host reads depends on the spelling: a key in the pattern is tested before
// a candidate is read, so only the nodes some item matches are; a WHERE
// runs after the MATCH read every candidate, on every row (none over an
// empty list).
struct KeyedUnwind {
  PhysicalPlan plan;  // the selection of every item's nodes at once
  bool reads_candidates = false;
  // The rows' fields as the list the selection's IN reads, under a name no
  // statement can spell, in place of the list of rows.
  std::optional<std::pair<std::string, execution::ResultValue>> fields;
  std::string rows_parameter;
};

std::optional<KeyedUnwind> keyed_unwind(const PhysicalPlan& plan, const Parameters& parameters) {
  if (plan.read_only || !plan.union_branches.empty() || plan.at_time) return std::nullopt;
  std::vector<const PhysicalOperator*> ops;
  for (const auto& o : plan.operators)
    if (!o.get<op::CardinalityCheckpoint>()) ops.push_back(&o);
  if (ops.size() < 3) return std::nullopt;
  const auto* unwind = ops[0]->get<op::Unwind>();
  const auto* match = ops[1]->get<op::Match>();
  if (!unwind || !match || match->optional) return std::nullopt;
  // A list the statement gives: a parameter holding one, or a list literal
  // (whose items the IN below takes as constants or not at all).
  bool empty = false;
  const execution::ResultValue::List* rows = nullptr;
  if (const auto* p = unwind->expression.get<expr::Parameter>()) {
    const auto it = parameters.find(p->name);
    rows = it == parameters.end() ? nullptr : it->second.as_list();
    if (!rows) return std::nullopt;
    empty = rows->empty();
  } else if (const auto* l = unwind->expression.get<expr::List>()) {
    empty = l->items.empty();
  } else {
    return std::nullopt;
  }
  const std::string& item = unwind->variable;
  const Pattern& pattern = match->pattern;
  const NodePattern& node = pattern.start;
  if (!pattern.steps.empty() || pattern.variable || !(pattern.selector == PathSelector{}) || !node.variable ||
      *node.variable == item)
    return std::nullopt;
  const std::string& name = *node.variable;
  // The access path is the pattern's own scan: a seek or a narrowed scan
  // would read otherwise.
  if (!match->access_path.get<access::Unplanned>() && !match->access_path.get<access::LabelScan>() &&
      !match->access_path.get<access::AllNodes>())
    return std::nullopt;
  // The item itself (no field) or a field of it.
  std::optional<std::string> field;
  const auto is_item = [&](const Expression& e) {
    if (const auto* v = e.get<expr::Variable>(); v && v->name == item) {
      field.reset();
      return true;
    }
    const auto* p = e.get<expr::Property>();
    const auto* v = p ? p->base->get<expr::Variable>() : nullptr;
    if (!v || v->name != item || !rows) return false;
    field = p->key;
    return true;
  };
  const auto key_of = [&](const Expression& e) -> std::optional<std::string> {
    const auto* p = e.get<expr::Property>();
    const auto* v = p ? p->base->get<expr::Variable>() : nullptr;
    if (!v || v->name != name) return std::nullopt;
    return p->key;
  };
  Pattern selected = pattern;
  std::optional<std::string> key;
  std::size_t next = 2;
  const auto keyed = std::find_if(node.properties.begin(), node.properties.end(),
                                  [&](const MapEntry& entry) { return is_item(entry.value); });
  bool in_where = false;
  if (keyed != node.properties.end()) {
    key = keyed->key;
    selected.start.properties.erase(selected.start.properties.begin() + (keyed - node.properties.begin()));
    selected.start.property_predicate_present = !selected.start.properties.empty();
  } else if (const auto* f = ops[2]->get<op::Filter>()) {
    const auto* b = f->predicate.get<expr::Binary>();
    if (!b || b->operation != BinaryOperator::Equal) return std::nullopt;
    if (is_item(*b->right)) key = key_of(*b->left);
    else if (is_item(*b->left)) key = key_of(*b->right);
    if (!key) return std::nullopt;
    in_where = true;
    next = 3;
  } else {
    return std::nullopt;
  }
  // The key once, and the item nowhere else.
  if (mentions(selected, item)) return std::nullopt;
  if (next >= ops.size()) return std::nullopt;
  const auto* deletion = ops[next]->get<op::Delete>();
  if (!deletion || deletion->expressions.size() != 1 || !deletion->expressions.front().get<expr::Variable>() ||
      deletion->expressions.front().get<expr::Variable>()->name != name)
    return std::nullopt;
  for (std::size_t i = next + 1; i < ops.size(); ++i)
    if (!ops[i]->get<op::Finish>()) return std::nullopt;

  KeyedUnwind out;
  Expression keys = unwind->expression;
  if (field) {
    // Each row's field; a row that is not a map (a null, whose field the
    // host reads as null, or a value it fails to read a field of) is the
    // host's.
    execution::ResultValue::List values;
    values.reserve(rows->size());
    for (const execution::ResultValue& row : *rows) {
      const auto* map = row.as_map();
      if (!map) return std::nullopt;
      const execution::ResultValue* value = map->find(*field);
      values.push_back(value ? *value : execution::ResultValue());
    }
    std::string hidden(1, '\0');
    hidden += "resident_delete_keys";
    out.fields.emplace(hidden, execution::ResultValue(std::move(values)));
    out.rows_parameter = unwind->expression.get<expr::Parameter>()->name;
    keys = Expression(expr::Parameter{hidden});
  }
  out.plan = reading_plan(plan);
  out.plan.read_only = false;
  out.plan.route_memo = std::make_shared<PlanRouteMemo>();
  op::Match m = *match;
  m.pattern = std::move(selected);
  out.plan.operators.push_back(std::move(m));
  Expression in = Expression::binary(Expression(expr::Property{box(Expression::variable(name)), *key}),
                                     BinaryOperator::In, std::move(keys));
  out.plan.operators.push_back(op::Filter{std::move(in)});
  for (std::size_t i = next; i < ops.size(); ++i) out.plan.operators.push_back(*ops[i]);
  out.reads_candidates = in_where && !empty;
  return out;
}

// `MATCH (n ...) WHERE NOT (n)-[:R]->(:M) [DETACH] DELETE n`: the nodes
// without such a hop (of any direction, types the catalog knows, far
// labels it knows), nothing after the DELETE but FINISH. The MATCH alone
// and the pattern as the OPTIONAL hop its absence keeps, unnamed in the
// statement (`OPTIONAL MATCH (n)-[h:R]->(:M) WITH n WHERE h IS NULL`).
struct AbsentHop {
  PhysicalPlan deletion;   // the MATCH and the DELETE
  PhysicalPlan selection;  // the MATCH, the OPTIONAL hop and its null test
};

std::optional<AbsentHop> absent_hop(const PhysicalPlan& plan, const graph::NameCatalog& names) {
  if (plan.read_only || !plan.union_branches.empty() || plan.at_time) return std::nullopt;
  std::vector<const PhysicalOperator*> ops;
  for (const auto& o : plan.operators)
    if (!o.get<op::CardinalityCheckpoint>()) ops.push_back(&o);
  if (ops.size() < 3) return std::nullopt;
  const auto* match = ops[0]->get<op::Match>();
  const auto* filter = ops[1]->get<op::Filter>();
  const auto* deletion = ops[2]->get<op::Delete>();
  if (!match || match->optional || !filter || !deletion) return std::nullopt;
  for (std::size_t i = 3; i < ops.size(); ++i)
    if (!ops[i]->get<op::Finish>()) return std::nullopt;
  const Pattern& first = match->pattern;
  if (!first.steps.empty() || first.variable || !(first.selector == PathSelector{}) || !first.start.variable)
    return std::nullopt;
  const std::string& name = *first.start.variable;
  if (deletion->expressions.size() != 1 || !deletion->expressions.front().get<expr::Variable>() ||
      deletion->expressions.front().get<expr::Variable>()->name != name)
    return std::nullopt;
  const auto* negation = filter->predicate.get<expr::Unary>();
  if (!negation || negation->operation != UnaryOperator::Not || !negation->operand) return std::nullopt;
  auto pattern = Expression::pattern_predicate_pattern(*negation->operand);
  if (!pattern || pattern->steps.size() != 1 || pattern->variable || !(pattern->selector == PathSelector{}) ||
      pattern->start.variable != name || !pattern->start.labels.empty() || !pattern->start.properties.empty() ||
      pattern->start.property_predicate_present)
    return std::nullopt;
  PatternStep step = pattern->steps.front();
  const RelationshipPattern& r = step.relationship;
  if (r.variable || r.variable_length || r.min_hops || r.max_hops || !r.properties.empty() || step.node.variable ||
      !step.node.properties.empty() || step.node.property_predicate_present)
    return std::nullopt;
  // A name the catalog does not know would drop out of the hop's tests.
  for (const auto& t : r.types)
    if (!names.relationship_type_id(t)) return std::nullopt;
  for (const auto& l : step.node.labels)
    if (!names.label_id(l)) return std::nullopt;

  AbsentHop out;
  out.deletion = plan;
  out.deletion.route_memo = std::make_shared<PlanRouteMemo>();
  std::erase_if(out.deletion.operators, [](const PhysicalOperator& o) { return o.get<op::Filter>() != nullptr; });
  out.selection = reading_plan(plan);
  out.selection.operators.push_back(*match);
  std::string hop(1, '\0');
  hop += "resident_delete_absent";
  step.relationship.variable = hop;
  Pattern walk;
  walk.start.variable = name;
  walk.steps.push_back(std::move(step));
  op::Match optional{std::move(walk), ScanAccessPath{access::BoundStart{}}, match->scope + 1, true};
  out.selection.operators.push_back(std::move(optional));
  // A WHERE right after an OPTIONAL MATCH would be the hop's own: the test
  // comes after the rows are made.
  out.selection.operators.push_back(project_names({name, hop}));
  out.selection.operators.push_back(op::Filter{Expression(expr::IsNull{box(Expression::variable(hop)), false})});
  out.selection.operators.push_back(project_names({name}));
  return out;
}

types::Result<std::optional<GuardedDelete>> compile_guarded_delete(const PhysicalPlan& plan,
                                                                   const CompileInputs& inputs,
                                                                   const execution::ResidentWriteGeneration& target,
                                                                   bool sealed = true) {
  using Out = std::optional<GuardedDelete>;
  if (auto absent = absent_hop(plan, *inputs.catalog)) {
    std::optional<types::EntityKind> deleted_count;
    Ordering ordering;
    auto q = QV_TRY(compile_delete_body(absent->deletion, inputs, target, deleted_count, ordering, false, sealed));
    if (!q || q->selection.hop_count() != 0 || q->variable_path_selection || q->continuation ||
        !q->selection_filters.empty() || !q->read_selections.empty() || ordering.paged)
      return Out();
    auto compiled = QV_TRY(compile_selection(absent->selection, inputs));
    if (!compiled) return Out();
    execution::ResidentNodePipelineRequest s = std::move(compiled->pipeline);
    // The starts are the MATCH's own (its tests before the hop), each kept
    // where the hop found nothing.
    if (s.hop_count() != 1 || !s.expansion->optional || s.relationship_null_filter != std::optional<bool>(true) ||
        s.initial_optional || s.correlated_optional || !s.property_filters.empty() ||
        !s.expansion->end_predicates.empty() || !s.expansion->relationship_predicates.empty() ||
        s.labels != q->selection.labels || s.predicates != q->selection.predicates ||
        !q->selection.property_filters.empty())
      return Out();
    read_only_selection(s, q->project);
    s.max_output_rows = q->selection.max_output_rows;
    QV_CHECK(s.validate_mutation());
    q->selection = std::move(s);
    if (sealed) {
      q->seal();
      QV_CHECK(q->validate());
    }
    Out out(std::in_place);
    out->request = std::move(*q);
    return out;
  }
  if (auto keyed = keyed_unwind(plan, *inputs.parameters)) {
    std::optional<types::EntityKind> deleted_count;
    Ordering ordering;
    // The rows' fields stand for the rows, which nothing else reads.
    Parameters fields;
    CompileInputs keyed_inputs = inputs;
    if (keyed->fields) {
      for (const auto& [name, value] : *inputs.parameters)
        if (name != keyed->rows_parameter) fields.emplace(name, value);
      fields.insert(std::move(*keyed->fields));
      keyed_inputs.parameters = &fields;
    }
    // The host reads every candidate only where the WHERE ran on a row.
    auto q = QV_TRY(compile_delete_body(keyed->plan, keyed_inputs, target, deleted_count, ordering,
                                        !keyed->reads_candidates, sealed));
    if (!q || q->selection.hop_count() != 0 || q->variable_path_selection || q->continuation ||
        !q->selection_filters.empty() || ordering.paged ||
        (keyed->reads_candidates && (q->read_selections.size() != 1 || q->read_selections.front().hop_count() != 0)))
      return Out();
    Out out(std::in_place);
    out->request = std::move(*q);
    return out;
  }
  const auto guard = independent_first_node(plan);
  std::optional<types::EntityKind> deleted_count;
  Ordering ordering;
  // The answer for a request of the rest, with what its ordering leaves
  // for after the deletion.
  const auto answer = [&](ResidentDeleteRequest q) {
    Out out(std::in_place);
    out->request = std::move(q);
    out->deleted_count = deleted_count;
    out->ascending = ordering.ascending;
    out->after_aggregate = std::move(ordering.after_aggregate);
    out->constant = ordering.constant;
    return out;
  };
  // The read selection of a first MATCH's start candidates alone, which
  // the host reads before anything of the rest.
  const auto start_reads =
      [&](op::Match m,
          types::ProjectId project) -> types::Result<std::optional<execution::ResidentNodePipelineRequest>> {
    std::string hidden(1, '\0');
    hidden += "resident_delete_guard";
    if (!m.pattern.start.variable) m.pattern.start.variable = hidden;
    const std::string name = *m.pattern.start.variable;
    PhysicalPlan p = reading_plan(plan);
    p.operators.push_back(std::move(m));
    p.operators.push_back(project_names({name}));
    auto compiled = QV_TRY(compile_selection(p, inputs));
    if (!compiled) return std::nullopt;
    execution::ResidentNodePipelineRequest s = std::move(compiled->pipeline);
    if (s.hop_count() != 0 || s.offset != 0 || s.initial_optional || s.correlated_optional) return std::nullopt;
    read_only_selection(s, project);
    s.max_output_rows = std::max<std::uint64_t>(
        QV_TRY(s.maximum_pipeline_rows(inputs.graph->node_rows(), inputs.graph->edge_rows())), 1);
    QV_CHECK(s.validate_mutation());
    return std::optional(std::move(s));
  };
  const bool type_guard = plan.operators.size() >= 3 && unknown_type_guard(plan, *inputs.catalog);
  if (!guard && !type_guard) {
    auto q = QV_TRY(compile_delete_body(plan, inputs, target, deleted_count, ordering, false, sealed));
    if (!q) return Out();
    Out out = answer(std::move(*q));
    out->tail.paging = std::move(ordering.paging);
    out->paged = ordering.paged;
    out->before = std::move(ordering.before);
    return out;
  }
  if (plan.read_only || !plan.union_branches.empty() || plan.at_time) return Out();
  PhysicalPlan rest = plan;
  rest.operators.erase(rest.operators.begin());
  if (type_guard || unknown_lone_node(plan, 0, *inputs.catalog)) {
    // A first node of a label the catalog does not know, or a first hop
    // over only unknown types: no row, and the host reads nothing of the
    // rest, whose selection and read selections then carry a label no node
    // carries.
    auto q = QV_TRY(compile_delete_body(rest, inputs, target, deleted_count, ordering, false, false));
    if (!q || q->variable_path_selection || q->selection_is_statically_empty || ordering.paged) return Out();
    const auto carry_none = [&](execution::ResidentNodePipelineRequest& s) {
      s.labels.push_back(types::LabelId(inputs.catalog->next_label()));
      std::sort(s.labels.begin(), s.labels.end());
    };
    carry_none(q->selection);
    for (auto& s : q->read_selections) carry_none(s);
    if (type_guard) {
      // The host reads the hop's start candidates, then walks nothing.
      op::Match m = *plan.operators[0].get<op::Match>();
      m.pattern.steps.clear();
      auto s = QV_TRY(start_reads(std::move(m), q->project));
      if (!s) return Out();
      q->read_selections.insert(q->read_selections.begin(), std::move(*s));
    }
    if (sealed) {
      q->seal();
      QV_CHECK(q->validate());
    }
    Out out = answer(std::move(*q));
    out->tail.paging = std::move(ordering.paging);
    return out;
  }
  auto q = QV_TRY(compile_delete_body(rest, inputs, target, deleted_count, ordering, false, sealed));
  // Paging before the DELETE would page the repeated rows.
  if (!q || ordering.paged) return Out();
  // Each row of the rest comes once per guard node: counts of the rows and
  // a sum over them scale by the guard's nodes, and the rows' values repeat
  // before their paging (run_delete_plan).
  GuardTail tail;
  if (q->continuation && !guard_scaled(*q->continuation)) {
    auto taken = guard_paging(*q->continuation, q->selection.max_output_rows, inputs.row_budget);
    if (!taken) return Out();
    tail = std::move(*taken);
  }
  // An ORDER BY left only the rows' values to the continuation.
  if (ordering.ascending) tail.paging = std::move(ordering.paging);
  for (const auto& c : q->commands)
    if (c.selector.kind != ResidentDeleteTargetSelector::Kind::EachSelectedRow) return Out();
  auto s = QV_TRY(start_reads(*guard, q->project));
  if (!s) return Out();
  // The host reads the guard's nodes before anything of the rest.
  q->read_selections.insert(q->read_selections.begin(), *s);
  if (sealed) {
    q->seal();
    QV_CHECK(q->validate());
  }
  Out out = answer(std::move(*q));
  out->guard = std::move(*s);
  out->tail = std::move(tail);
  return out;
}

}  // namespace

types::Result<std::optional<ResidentDeleteRequest>> compile_delete(const PhysicalPlan& plan,
                                                                   const CompileInputs& inputs,
                                                                   const execution::ResidentWriteGeneration& target) {
  auto guarded = QV_TRY(compile_guarded_delete(plan, inputs, target));
  // The request alone would count what the host fails to read, or give
  // the values a count or sum after the guard's paging folds.
  if (!guarded || guarded->deleted_count || guarded->ascending || guarded->tail.aggregate ||
      !guarded->after_aggregate.empty() || guarded->paged)
    return declined<ResidentDeleteRequest>();
  return std::optional<ResidentDeleteRequest>(std::move(guarded->request));
}

namespace {

// A variable-length step from zero hops over only types the catalog does
// not know still matches its start node, which the walks here, taking
// such a step as matching nothing, would lose.
bool zero_hops_over_unknown_types(const PhysicalPlan& plan, const graph::NameCatalog& names) {
  for (const auto& o : plan.operators) {
    const auto* m = o.get<op::Match>();
    if (!m) continue;
    for (const auto& step : m->pattern.steps) {
      const RelationshipPattern& r = step.relationship;
      if (!r.variable_length || r.min_hops.value_or(1) != 0 || r.types.empty()) continue;
      if (std::none_of(r.types.begin(), r.types.end(),
                       [&](const std::string& t) { return names.relationship_type_id(t).has_value(); }))
        return true;
    }
  }
  return false;
}

types::Result<std::optional<ResidentDeleteRequest>> compile_delete_body(
    const PhysicalPlan& plan, const CompileInputs& inputs, const execution::ResidentWriteGeneration& target,
    std::optional<types::EntityKind>& deleted_count, Ordering& ordering, bool rows_read_only, bool sealed) {
  const auto& ops = plan.operators;
  if (plan.read_only || !plan.union_branches.empty() || plan.at_time || ops.empty() ||
      zero_hops_over_unknown_types(plan, *inputs.catalog))
    return declined<ResidentDeleteRequest>();
  const auto* match = ops[0].get<op::Match>();
  if (!match) return declined<ResidentDeleteRequest>();
  std::optional<NullableShape> nullable;
  if (match->optional) {
    nullable = nullable_shape(plan, *inputs.catalog, *inputs.graph);
    if (!nullable) return declined<ResidentDeleteRequest>();
  }
  auto scope = pattern_bindings(match->pattern);
  if (!scope) return declined<ResidentDeleteRequest>();
  Bindings& bindings = scope->bindings;
  Symbols symbols = scope->symbols;
  const bool variable_path = variable_path_shape(match->pattern);

  PhysicalPlan selection_plan = reading_plan(plan);
  selection_plan.operators.push_back(ops[0]);
  auto selection_pattern = [&]() -> Pattern& { return selection_plan.operators.front().get<op::Match>()->pattern; };
  if (nullable) {
    // Names the catalog does not know match nothing; the pipeline gets ids
    // no entity carries in their place below.
    selection_pattern() = nullable->pattern;
    selection_plan.operators.front().get<op::Match>()->access_path = ScanAccessPath{};
    // Compiled as the mandatory pattern; the pipeline's OPTIONAL start
    // then keeps one null row when nothing matched, as the host does.
    selection_plan.operators.front().get<op::Match>()->optional = false;
  }
  // A path variable stands for the pattern's columns, which the selection
  // returns anyway.
  selection_pattern().variable.reset();
  bool path_types_unknown = false, path_label_unknown = false, path_start_unknown = false;
  // A trail endpoint's map: the start's entries test its candidates (the
  // host reads only the starts that match it, index or not), the end's
  // judge each trail as a WHERE of the end does (the host reads every node
  // it walks to before it tests the map).
  std::vector<Expression> start_map_tests;
  std::vector<ResidentDeleteSelectionFilter> end_map_filters;
  // The trail's own pattern for the path request: the walk tests the
  // relationships' map itself (below), and the names bind no column.
  Pattern trail;
  if (variable_path) {
    // The selection stands for the path's one hop: its columns are the
    // path's start and end.
    NodePattern& from = selection_pattern().start;
    NodePattern& to = selection_pattern().steps.front().node;
    const auto start_map = endpoint_map(from, *inputs.parameters);
    const auto end_map = endpoint_map(to, *inputs.parameters);
    if (!start_map || !end_map || (!start_map->empty() && !from.variable)) return declined<ResidentDeleteRequest>();
    for (const auto& [key, value] : *start_map) {
      // Compared exactly only where the store holds the key as integers.
      const auto property = inputs.catalog->property_id(key);
      if (!property || inputs.graph->node_property_kind(*property) != graph::ColumnKind::Integer)
        return declined<ResidentDeleteRequest>();
      start_map_tests.push_back(
          Expression::binary(Expression(expr::Property{box(Expression::variable(*from.variable)), key}),
                             BinaryOperator::Equal, Expression::integer(value)));
    }
    for (const auto& [key, value] : *end_map) {
      ResidentDeleteSelectionFilter f;
      f.binding = ResidentEntityBinding::of_node(ResidentNodeBinding::end());
      f.property = inputs.catalog->property_id(key);
      f.operation = CompareOp::Eq;
      f.operand = value;
      end_map_filters.push_back(f);
    }
    if (!from.properties.empty()) {
      // An index probe by the map is the start's test now.
      auto& access = selection_plan.operators.front().get<op::Match>()->access_path;
      if (access_follows_pattern(access, from) && !access.get<access::LabelScan>() && !access.get<access::AllNodes>())
        access = ScanAccessPath{};
    }
    from.properties.clear();
    from.property_predicate_present = false;
    to.properties.clear();
    to.property_predicate_present = false;
    RelationshipPattern& r = selection_pattern().steps.front().relationship;
    r.variable_length = false;
    r.min_hops.reset();
    r.max_hops.reset();
    r.variable.reset();
    r.properties.clear();
    trail = selection_pattern();
    trail.steps.front().relationship = match->pattern.steps.front().relationship;
    trail.steps.front().relationship.variable.reset();
    trail.steps.front().relationship.properties.clear();
    // A start label the catalog does not know: no start, nothing read; both
    // get an id no node carries in its place below.
    const auto unknown_label = [&](const std::string& l) { return !inputs.catalog->label_id(l); };
    path_start_unknown = std::erase_if(selection_pattern().start.labels, unknown_label) > 0;
    std::erase_if(trail.start.labels, unknown_label);
    if (path_start_unknown) selection_plan.operators.front().get<op::Match>()->access_path = ScanAccessPath{};
    // Names the catalog does not know match nothing: the hop gets ids no
    // entity carries in their place below, as the path request marks them.
    path_types_unknown =
        std::erase_if(r.types, [&](const std::string& t) { return !inputs.catalog->relationship_type_id(t); }) > 0 &&
        r.types.empty();
    path_label_unknown = std::erase_if(selection_pattern().steps.front().node.labels,
                                       [&](const std::string& l) { return !inputs.catalog->label_id(l); }) > 0;
  }
  std::vector<ResidentDeleteSelectionFilter> filters = std::move(end_map_filters);
  const op::Delete* deletion = nullptr;
  bool projected = false, wrapped = false, collected = false;
  Definitions definitions;
  for (const auto& [name, b] : bindings) definitions.emplace(name, Expression::variable(name));
  // An OPTIONAL MATCH of one hop from the first MATCH's node: the names it
  // binds are null on the rows it null-extends.
  bool optional_hop = false;
  Bindings optional_bindings;
  // The hops a later MATCH from the first MATCH's node adds.
  std::size_t later_hops = 0;
  // The filters of the WHERE before that clause (they run before its hops).
  std::size_t filters_before_hops = 0;
  // The later MATCH or OPTIONAL MATCH (its start named as the first
  // MATCH's node), and the WHERE conjuncts the selection pipeline runs
  // itself (true: after that clause).
  std::optional<op::Match> walk;
  std::vector<std::pair<Expression, bool>> pipeline_where;
  // The tests taken as request filters since the last clause that walks
  // on: their places in `filters`, the selection plan and `pipeline_where`,
  // should a later conjunct of theirs go to the pipeline.
  struct Held {
    std::size_t filter, op, where;
    Expression part;
  };
  std::vector<Held> held;
  // A request filter after a pipeline test that may fail: before an
  // optional hop the selection runs the start's filters first, which would
  // spare rows the host fails on.
  bool piped_seen = false, filter_after_piped = false;
  // The host tests a WHERE's conjuncts in written order; the request's
  // filters run after the pipeline's tests, so a remainder (which fails on
  // a text) of an earlier clause's WHERE, still a request filter when a
  // later test goes to the pipeline, would meet fewer rows than the host's.
  bool modulus_then_piped = false;
  // ORDER BY, SKIP and LIMIT before the DELETE: after them only WITHs that
  // pass names on.
  bool paged = false;
  BeforePaging before;
  // A later MATCH of a node whose label the catalog does not know.
  bool matches_nothing = false;
  std::size_t at = 1;
  for (; at < ops.size(); ++at) {
    if (const auto* d = ops[at].get<op::Delete>()) {
      deletion = d;
      ++at;
      break;
    }
    if (ops[at].get<op::CardinalityCheckpoint>()) {
      selection_plan.operators.push_back(ops[at]);
      continue;
    }
    // After a map or collect() wrapping a target only the DELETE follows.
    if (wrapped) return declined<ResidentDeleteRequest>();
    const auto* order = ops[at].get<op::OrderBy>();
    const auto* top = ops[at].get<op::TopK>();
    if (order || top) {
      // One integer of the rows; ties between the rows kept and those
      // dropped are refused at the run.
      const auto& items = order ? order->items : top->items;
      auto key = items.size() == 1
                     ? integer_source(items[0].expression, symbols, *inputs.catalog, *inputs.parameters, true)
                     : std::nullopt;
      if (paged || !key || key->kind != ResidentDeleteIntegerSource::Kind::Property)
        return declined<ResidentDeleteRequest>();
      paged = true;
      before.key = *key;
      before.ascending = items[0].ascending;
      if (top) {
        ResidentDeletePostStage st;
        st.kind = ResidentDeletePostStage::Kind::Limit;
        st.rows = top->limit;
        before.paging.push_back(st);
      }
      continue;
    }
    if (ops[at].get<op::Skip>() || ops[at].get<op::Limit>()) {
      // Without an ORDER BY the host keeps the rows of its MATCH in the
      // order it yields them.
      const auto* skip = ops[at].get<op::Skip>();
      auto rows = non_negative_count(skip ? skip->count : ops[at].get<op::Limit>()->count, *inputs.parameters);
      if (!rows) return declined<ResidentDeleteRequest>();
      if (!paged) paged = before.by_node_id = true;
      ResidentDeletePostStage st;
      st.kind = skip ? ResidentDeletePostStage::Kind::Skip : ResidentDeletePostStage::Kind::Limit;
      st.rows = *rows;
      before.paging.push_back(st);
      continue;
    }
    if (paged && !ops[at].get<op::Project>()) return declined<ResidentDeleteRequest>();
    // After a later node that matches nothing the host has no row to test
    // or walk on from.
    if (matches_nothing && (ops[at].get<op::Match>() || ops[at].get<op::Filter>()))
      return declined<ResidentDeleteRequest>();
    if (const auto* m = ops[at].get<op::Match>()) {
      if (later_hops || optional_hop || nullable || variable_path) return declined<ResidentDeleteRequest>();
      if (unknown_lone_node(plan, at, *inputs.catalog)) {
        // The host reads the rows before it, testing them, and then finds
        // no node of the label: a filter after every other one drops each
        // row, once they are read.
        matches_nothing = true;
        continue;
      }
      held.clear();
      // A WITH before it passes the node on, renamed or not: the clause
      // walks from it as it would without the WITH.
      auto pattern = from_last_node(match->pattern, m->pattern, bindings, symbols);
      if (!pattern) return declined<ResidentDeleteRequest>();
      walk = *m;
      walk->pattern = std::move(*pattern);
      if (!m->optional) {
        auto more = later_match_bindings(match->pattern, walk->pattern, symbols);
        if (!more) return declined<ResidentDeleteRequest>();
        for (const auto& [name, b] : *more) {
          bindings.emplace(name, b);
          symbols.emplace(name, Symbol::entity(b));
          definitions.insert_or_assign(name, Expression::variable(name));
        }
        later_hops = walk->pattern.steps.size();
        filters_before_hops = filters.size();
        selection_plan.operators.push_back(*walk);
        continue;
      }
      if (!optional_hop_shape(match->pattern, walk->pattern, bindings)) return declined<ResidentDeleteRequest>();
      // A WHERE right after it is its own: it decides what is null-extended.
      std::size_t next = at + 1;
      while (next < ops.size() && ops[next].get<op::CardinalityCheckpoint>()) ++next;
      if (next < ops.size() && (ops[next].get<op::Filter>() || ops[next].get<op::Match>()))
        return declined<ResidentDeleteRequest>();
      const PatternStep& step = walk->pattern.steps.front();
      const std::size_t first_steps = match->pattern.steps.size();
      if (first_steps > 0) {
        // The first pattern's end is now the node of its last hop.
        const auto end = ResidentEntityBinding::of_node(ResidentNodeBinding::end());
        const auto node = ResidentEntityBinding::of_node(
            ResidentNodeBinding::intermediate(static_cast<std::uint16_t>(first_steps - 1)));
        for (auto& [name, b] : bindings) rebind(b, end, node);
        for (auto& [name, symbol] : symbols) symbol = rebound(std::move(symbol), end, node);
        for (auto& f : filters) rebind(f.binding, end, node);
      }
      auto bind = [&](const std::optional<std::string>& name, ResidentEntityBinding b) {
        if (!name) return;
        bindings.emplace(*name, b);
        optional_bindings.emplace(*name, b);
        symbols.insert_or_assign(*name, Symbol::entity(b));
        definitions.insert_or_assign(*name, Expression::variable(*name));
      };
      bind(step.relationship.variable, ResidentEntityBinding::relationship(static_cast<std::uint16_t>(first_steps)));
      bind(step.node.variable, ResidentEntityBinding::of_node(ResidentNodeBinding::end()));
      selection_plan.operators.push_back(*walk);
      optional_hop = true;
      filters_before_hops = filters.size();
      continue;
    }
    if (const auto* p = ops[at].get<op::Project>()) {
      // A WITH before the DELETE: its names stand for pattern entities,
      // integers read now, or a wrapped target.
      if (p->projection.distinct || p->projection.items.empty()) return declined<ResidentDeleteRequest>();
      wrapped = wraps_target(p->projection);
      if (wrapped && (p->projection.items.size() != 1 || p->extends_scope)) return declined<ResidentDeleteRequest>();
      Symbols next = p->extends_scope ? symbols : Symbols{};
      Definitions next_definitions = p->extends_scope ? definitions : Definitions{};
      for (const auto& item : p->projection.items) {
        auto symbol = projection_symbol(item.expression, symbols, *inputs.catalog, *inputs.parameters);
        if (!symbol) return declined<ResidentDeleteRequest>();
        collected |= symbol->kind == Symbol::Kind::CollectedEntity || symbol->kind == Symbol::Kind::CollectedList;
        next.insert_or_assign(item.column_name(), std::move(*symbol));
        if (auto d = restated(item.expression, definitions)) {
          next_definitions.insert_or_assign(item.column_name(), std::move(*d));
        } else {
          next_definitions.erase(item.column_name());
        }
      }
      symbols = std::move(next);
      definitions = std::move(next_definitions);
      projected = true;
      continue;
    }
    const auto* filter = ops[at].get<op::Filter>();
    if (!filter) return declined<ResidentDeleteRequest>();
    // A WHERE after a WITH names what the WITH made: restated over the
    // pattern's variables, it is a WHERE of the MATCH.
    const std::optional<Expression> predicate =
        projected ? restated(filter->predicate, definitions) : std::optional<Expression>(filter->predicate);
    if (!predicate) return declined<ResidentDeleteRequest>();
    std::vector<const Expression*> parts;
    conjuncts(*predicate, parts);
    // `true` keeps every row.
    std::erase_if(parts, [](const Expression* part) {
      const auto* l = part->get<expr::Literal>();
      return l && l->value.kind() == LiteralValue::Kind::Boolean && l->value.as_bool();
    });
    if (variable_path && !projected) {
      // A trail's length compared with an integer raises its fewest hops
      // (the walk, and what it reads, stay the same) or holds for every
      // trail its longest admits; one that would cut the walk short stays
      // with the host. Tests the host runs before it meet every trail.
      for (std::size_t k = 0; k < parts.size();) {
        const auto test = trail_length_test(*parts[k], match->pattern, *inputs.parameters);
        if (!test) {
          ++k;
          continue;
        }
        // The planner may test the WHERE's other conjuncts first, whatever
        // their written order: none of them may be one that can fail.
        const bool failing_before =
            std::any_of(filters.begin(), filters.end(), [](const auto& f) { return f.modulus.has_value(); }) ||
            std::any_of(parts.begin(), parts.end(), [&](const Expression* e) {
              return may_fail(*e) && !trail_length_test(*e, match->pattern, *inputs.parameters);
            });
        const std::int64_t n = test->second;
        const std::optional<std::uint32_t>& longest = trail.steps.front().relationship.max_hops;
        const auto at_most = [&](std::int64_t most) { return longest && most >= 0 && std::int64_t{*longest} <= most; };
        std::optional<std::int64_t> least;
        bool holds = false;
        switch (test->first) {
          case CompareOp::GreaterOrEqual: least = n; break;
          case CompareOp::Greater: least = n == INT64_MAX ? std::nullopt : std::optional<std::int64_t>(n + 1); break;
          case CompareOp::Eq: least = n, holds = at_most(n); break;
          case CompareOp::LessOrEqual: holds = at_most(n); break;
          case CompareOp::Less: holds = n > INT64_MIN && at_most(n - 1); break;
          default: break;
        }
        if (failing_before ||
            (test->first != CompareOp::GreaterOrEqual && test->first != CompareOp::Greater && !holds) ||
            ((test->first == CompareOp::GreaterOrEqual || test->first == CompareOp::Greater) && !least))
          return declined<ResidentDeleteRequest>();
        auto& fewest = trail.steps.front().relationship.min_hops;
        std::int64_t hops = fewest.value_or(1);
        if (least) hops = std::max(hops, *least);
        // Bounds that admit no length, or past the step's range, are the host's.
        if ((longest && hops > std::int64_t{*longest}) || hops > UINT32_MAX) return declined<ResidentDeleteRequest>();
        fewest = static_cast<std::uint32_t>(hops);
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(k));
      }
      // A test of every relationship of the trail judges the trail, as the
      // host's WHERE does after the walk.
      for (std::size_t k = 0; k < parts.size();) {
        auto every = trail_relationship_filters(*parts[k], match->pattern, *inputs.catalog, *inputs.parameters);
        if (!every) {
          ++k;
          continue;
        }
        for (auto& f : *every) filters.push_back(std::move(f));
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(k));
      }
    }
    // The host judges one WHERE's conjuncts together, each on every row it
    // meets (one that fails fails the statement even where another is
    // false): the pipeline runs those it takes as one test, and the
    // request's filters the others after it.
    std::vector<std::optional<ResidentDeleteSelectionFilter>> taken;
    for (const Expression* part : parts)
      taken.push_back(selection_filter(*part, bindings, *inputs.catalog, *inputs.parameters));
    // A remainder fails on a text: beside a test the pipeline runs it must
    // meet every row that test meets, not only those it keeps, so it runs
    // in the pipeline's test too.
    if (std::any_of(taken.begin(), taken.end(), [](const auto& t) { return !t; }))
      for (auto& t : taken)
        if (t && t->modulus) t.reset();
    std::optional<Expression> piped;
    for (std::size_t k = 0; k < parts.size(); ++k)
      if (!taken[k]) piped = piped ? Expression::binary(std::move(*piped), BinaryOperator::And, *parts[k]) : *parts[k];
    piped_seen |= piped && may_fail(*piped);
    if (piped) {
      // After the OPTIONAL MATCH the selection plan would read it as that
      // clause's WHERE; the request's filters drop a null row.
      if (optional_hop) return declined<ResidentDeleteRequest>();
      // The request's filters judge the selected rows, after the
      // pipeline's: the tests of the WHEREs before this one run in the
      // pipeline in their place, so that it meets only the rows they keep
      // (`a.age > 0` guards a later `a.id % a.age = 0` as on the host, and
      // `r.w > 0` a later `a.id % r.w = 0`), and a remainder meets every
      // row the host's does.
      for (auto h = held.rbegin(); h != held.rend(); ++h) {
        filters.erase(filters.begin() + static_cast<std::ptrdiff_t>(h->filter));
        selection_plan.operators.insert(selection_plan.operators.begin() + static_cast<std::ptrdiff_t>(h->op),
                                        op::Filter{h->part});
        pipeline_where.insert(pipeline_where.begin() + static_cast<std::ptrdiff_t>(h->where),
                              {h->part, later_hops > 0});
      }
      held.clear();
      modulus_then_piped |= std::any_of(filters.begin(), filters.end(), [](const auto& f) { return f.modulus; });
      selection_plan.operators.push_back(op::Filter{*piped});
      pipeline_where.push_back({std::move(*piped), later_hops > 0});
    }
    for (std::size_t k = 0; k < parts.size(); ++k) {
      if (!taken[k]) continue;
      filter_after_piped |= piped_seen;
      held.push_back({filters.size(), selection_plan.operators.size(), pipeline_where.size(), *parts[k]});
      filters.push_back(std::move(*taken[k]));
    }
  }
  if (!deletion || (optional_hop && filter_after_piped) || modulus_then_piped) return declined<ResidentDeleteRequest>();
  // Paged rows of the selection's own pipeline, whole rows only.
  if (paged && (variable_path || nullable || optional_hop || later_hops || wrapped || collected))
    return declined<ResidentDeleteRequest>();

  // A filter of the start after the clause that walks on from it: the host
  // read every start's hops before it judged them.
  const bool start_filter_after_hops =
      (later_hops || optional_hop) &&
      std::any_of(filters.begin() + static_cast<std::ptrdiff_t>(filters_before_hops), filters.end(),
                  [](const ResidentDeleteSelectionFilter& f) {
                    return f.binding == ResidentEntityBinding::of_node(ResidentNodeBinding::start());
                  });
  // The selection runs the start's filters before an optional hop's walk,
  // which a start filter after it would not see; after a later MATCH it
  // judges every walked row, so the walk is from every start, which one
  // before the clause would have pruned.
  const auto start_filter = [](const ResidentDeleteSelectionFilter& f) {
    return f.binding == ResidentEntityBinding::of_node(ResidentNodeBinding::start());
  };
  if (start_filter_after_hops &&
      (optional_hop ||
       std::any_of(filters.begin(), filters.begin() + static_cast<std::ptrdiff_t>(filters_before_hops), start_filter)))
    return declined<ResidentDeleteRequest>();
  // An optional hop from the end of the first pattern's hops: the filters
  // before it judge the first MATCH's rows (the host walks on from those it
  // keeps), those after it only the hop's own entities (one of the first
  // MATCH's would judge rows the host walked from every one).
  const std::size_t first_steps = match->pattern.steps.size();
  const auto walk_binding = [&](const ResidentEntityBinding& b) {
    return b == ResidentEntityBinding::relationship(static_cast<std::uint16_t>(first_steps)) ||
           b == ResidentEntityBinding::of_node(ResidentNodeBinding::end());
  };
  // A comparison of two entities' properties judges whole rows: the walk's
  // place of each filter reads one binding.
  if (optional_hop && std::any_of(filters.begin(), filters.end(),
                                  [](const ResidentDeleteSelectionFilter& f) { return f.other.has_value(); }))
    return declined<ResidentDeleteRequest>();
  const bool chain_walk = optional_hop && first_steps > 0;
  if (chain_walk) {
    for (std::size_t k = filters_before_hops; k < filters.size(); ++k)
      if (!walk_binding(filters[k].binding)) return declined<ResidentDeleteRequest>();
  }

  std::vector<std::pair<ResidentEntityBinding, ResidentDeleteTargetSelector>> targets;
  for (const Expression& e : deletion->expressions)
    if (!delete_targets(e, symbols, *inputs.parameters, targets)) return declined<ResidentDeleteRequest>();

  // What follows the DELETE: nothing, a RETURN the continuation computes,
  // or counts of its rows (one DELETE clause only: a second one could see
  // what the first one deleted).
  auto continuation = continuation_after(ops, at, symbols, *inputs.catalog, *inputs.parameters);
  if (nullable && nullable->output) {
    // The target is null for sure: the RETURN gives its one null row.
    ContinuationShape k;
    ResidentDeletePostStage st;
    st.output = ResidentDeleteOutputSource::of_null_entity(nullable->kind);
    k.stages.push_back(st);
    k.name = *nullable->output;
    k.source = st.output;
    continuation.emplace(std::move(k));
  } else if (nullable && !continuation) {
    return declined<ResidentDeleteRequest>();
  }
  std::vector<ResidentEntityBinding> counted;
  if (!continuation) {
    // count(x) of a name the OPTIONAL MATCH binds skips its null rows; a
    // name a WITH passed on counts the entity it stands for.
    Bindings never_null;
    for (const auto& [name, symbol] : symbols) {
      if (symbol.kind != Symbol::Kind::Entity) continue;
      const ResidentEntityBinding& b = symbol.bindings.front();
      if (std::none_of(optional_bindings.begin(), optional_bindings.end(),
                       [&](const auto& o) { return o.second == b; }))
        never_null.emplace(name, b);
    }
    // collect() folded the rows into one, which the host counts.
    if (collected) return declined<ResidentDeleteRequest>();
    std::optional<const op::Project*> counts = count_after(ops, at, &never_null);
    if (!counts || !*counts) return declined<ResidentDeleteRequest>();
    // A count reads its variable's entity on every row: one the DELETE
    // removed fails the host's count. Removed on every row, it fails at the
    // first row; removed on some rows only, the host finds out which.
    std::vector<ResidentEntityBinding> deleted, every_row;
    for (const auto& t : targets) {
      deleted.push_back(t.first);
      const bool nullable = std::any_of(optional_bindings.begin(), optional_bindings.end(),
                                        [&](const auto& o) { return o.second == t.first; });
      if (t.second.kind == ResidentDeleteTargetSelector::Kind::EachSelectedRow && !nullable)
        every_row.push_back(t.first);
    }
    // Removed on some rows only, the run finds out whether any row's
    // entity went; the host fails then with the kind of the first column
    // that reads one, so such counts must read one kind only.
    std::optional<types::EntityKind> kind;
    bool mixed = false;
    for (const auto& item : (*counts)->projection.items) {
      const auto* v = item.expression.get<expr::Function>()->arguments[0].get<expr::Variable>();
      if (!v) continue;
      const ResidentEntityBinding& b = never_null.find(v->name)->second;
      if (never_deleted(b, deleted, deletion->detach)) continue;
      const auto k = b.kind == ResidentEntityBinding::Kind::Relationship ? types::EntityKind::Relationship
                                                                         : types::EntityKind::Node;
      mixed |= kind && *kind != k;
      if (!kind) kind = k;
      if (!deleted_on_every_row(b, every_row, deletion->detach,
                                match->pattern.steps.size() + later_hops + (optional_hop ? 1 : 0))) {
        if (std::find(counted.begin(), counted.end(), b) == counted.end()) counted.push_back(b);
        continue;
      }
      if (!deleted_count) deleted_count = k;
    }
    if (!counted.empty() && (mixed || variable_path)) return declined<ResidentDeleteRequest>();
    // Removed on every row, the host fails at the first row anyway.
    if (deleted_count) counted.clear();
    continuation.emplace();
  }
  // collect() folded the rows into one: what follows counts that row.
  if (collected && *continuation) return declined<ResidentDeleteRequest>();
  // collect() skips nulls, so ordinals would not count the selected rows.
  if (collected && optional_hop) return declined<ResidentDeleteRequest>();
  if (variable_path) {
    // The trails' endpoints or whole trails (a path variable), filters of
    // the endpoints, and after the DELETE nothing or a count of the trails:
    // the trails are walked, never held as rows to read.
    const auto start = ResidentEntityBinding::of_node(ResidentNodeBinding::start());
    const auto end = ResidentEntityBinding::of_node(ResidentNodeBinding::end());
    // `DETACH DELETE b, a` deletes what `a, b` does, with the same counts:
    // the commands are taken in the endpoints' order whichever is named first.
    if (targets.size() == 2 && targets[0].first == end && targets[1].first == start) std::swap(targets[0], targets[1]);
    const bool endpoints = std::all_of(targets.begin(), targets.end(), [&](const auto& t) {
      return (t.first == start || t.first == end || t.first == ResidentEntityBinding::relationship(0)) &&
             t.second == ResidentDeleteTargetSelector{};
    });
    const bool endpoint_filters = std::all_of(filters.begin(), filters.end(), [&](const auto& f) {
      return f.binding == start || f.binding == end || f.binding == ResidentEntityBinding::relationship(0);
    });
    const auto counted = [](const ContinuationShape& k) { return execution::counts_read_no_row(k.stages, k.source); };
    const bool pipeline_filters = std::any_of(
        selection_plan.operators.begin(), selection_plan.operators.end(),
        [](const PhysicalOperator& o) { return !o.get<op::Match>() && !o.get<op::CardinalityCheckpoint>(); });
    if (!endpoints || !endpoint_filters || pipeline_filters || (*continuation && !counted(**continuation)))
      return declined<ResidentDeleteRequest>();
  }

  // The host's index probe by a WHERE key reads only the nodes it finds:
  // the selection, and what it reads, is cut by the same keys.
  std::vector<Expression> seek_keys;
  // A start label the catalog does not know: no node carries it and the
  // host reads nothing; the selections get an id no node carries in its
  // place below.
  bool start_label_unknown = false;
  if (!nullable && !variable_path) {
    start_label_unknown = std::erase_if(selection_pattern().start.labels,
                                        [&](const std::string& l) { return !inputs.catalog->label_id(l); }) > 0;
    if (start_label_unknown) selection_plan.operators.front().get<op::Match>()->access_path = ScanAccessPath{};
  }
  // A hop of the first MATCH or of a later one walking on, over only types
  // the catalog does not know: no relationship carries them and the host
  // walks no further; the hop gets an id no relationship carries in their
  // place below. Unknown names beside known ones add nothing.
  std::optional<std::size_t> first_unknown_hop;
  std::vector<std::size_t> unknown_type_hops;
  const auto unknown_type = [&](const std::string& t) { return !inputs.catalog->relationship_type_id(t); };
  if (!nullable && !variable_path) {
    std::size_t hop = 0;
    for (auto& o : selection_plan.operators) {
      auto* m = o.get<op::Match>();
      if (!m || m->optional) continue;
      for (auto& step : m->pattern.steps) {
        auto& types = step.relationship.types;
        if (std::erase_if(types, unknown_type) > 0 && types.empty()) {
          unknown_type_hops.push_back(hop);
          if (!first_unknown_hop) first_unknown_hop = hop;
        }
        ++hop;
      }
    }
  }
  // The host's lookup of its start by id reads that node alone (none for a
  // negative id or a null); an id of another kind leaves it to scan, its
  // WHERE judging each candidate.
  std::optional<std::vector<std::uint64_t>> start_ids;
  if (const auto* by_id = match->access_path.get<access::StableIdSeek>()) {
    const NodePattern& start = selection_pattern().start;
    if (nullable || variable_path || !start.variable || by_id->variable != *start.variable)
      return declined<ResidentDeleteRequest>();
    const auto value = constant_value(by_id->id, *inputs.parameters);
    const types::ScalarValue* scalar = value ? value->as_scalar() : nullptr;
    if (!value || (!value->is_null() && !scalar)) return declined<ResidentDeleteRequest>();
    if (value->is_null()) {
      start_ids.emplace();
    } else if (scalar->kind() == types::ValueKind::Integer) {
      start_ids.emplace();
      if (scalar->as_integer() >= 0) start_ids->push_back(static_cast<std::uint64_t>(scalar->as_integer()));
    }
    selection_plan.operators.front().get<op::Match>()->access_path = ScanAccessPath{};
  }
  if (!nullable) {
    const op::Match& first = *selection_plan.operators.front().get<op::Match>();
    const NodePattern& start = first.pattern.start;
    auto key_of = [&](const std::string& key) {
      return Expression(expr::Property{box(Expression::variable(*start.variable)), key});
    };
    if (const auto* cmp = first.access_path.get<access::PropertyComparisonScan>()) {
      // The host narrows its candidates by an integer comparison only over
      // a property the store holds as integers (run_delete_plan leaves the
      // scan out where the host has no image to narrow them with).
      const auto property = inputs.catalog->property_id(cmp->property);
      if (start.variable && cmp->variable == *start.variable && compare_op_of(cmp->operator_) &&
          integer_literal_or_parameter(cmp->value, *inputs.parameters) && property &&
          inputs.graph->node_property_kind(*property) == graph::ColumnKind::Integer)
        seek_keys.push_back(Expression::binary(key_of(cmp->property), cmp->operator_, cmp->value));
    } else if (!access_follows_pattern(first.access_path, start)) {
      const auto* seek = first.access_path.get<access::IndexSeek>();
      if (!seek || !start.variable ||
          std::find(start.labels.begin(), start.labels.end(), seek->label) == start.labels.end())
        return declined<ResidentDeleteRequest>();
      for (const auto& [key, value] : seek->keys)
        seek_keys.push_back(Expression::binary(key_of(key), BinaryOperator::Equal, value));
    }
  }
  seek_keys.insert(seek_keys.end(), start_map_tests.begin(), start_map_tests.end());
  // Right after the first MATCH: one after an OPTIONAL MATCH would be its WHERE.
  for (std::size_t k = 0; k < seek_keys.size(); ++k)
    selection_plan.operators.insert(selection_plan.operators.begin() + static_cast<std::ptrdiff_t>(k + 1),
                                    op::Filter{seek_keys[k]});

  // The selection returns every pattern name as its bare variable; without
  // any, its start gets a name no statement can spell.
  std::string hidden(1, '\0');
  hidden += "resident_delete_start";
  std::vector<std::string> projected_names;
  for (const auto& [name, b] : bindings) projected_names.push_back(name);
  if (projected_names.empty()) {
    if (selection_pattern().start.variable) return declined<ResidentDeleteRequest>();
    selection_pattern().start.variable = hidden;
    projected_names.push_back(hidden);
  }

  // What the host's MATCH reads before its WHERE that the selection's rows
  // miss, by level: 0 is every start candidate, k the walk of the first k
  // hops from the nodes the earlier steps' tests kept, the k-th node
  // untested (the host reads a hop before it tests the node it reaches).
  // The rows hold every complete walk the WHERE the selection runs keeps.
  // A copy: the selection plan grows below.
  const op::Match first_match = *selection_plan.operators.front().get<op::Match>();
  const std::size_t first_hops = first_match.pattern.steps.size();
  const std::size_t total_hops = first_hops + later_hops + (optional_hop ? 1 : 0);
  const bool where_after =
      std::any_of(pipeline_where.begin(), pipeline_where.end(), [](const auto& w) { return w.second; });
  const NodePattern& last_node = walk              ? walk->pattern.steps.back().node
                                 : first_hops == 0 ? first_match.pattern.start
                                                   : first_match.pattern.steps.back().node;
  const bool last_tested =
      !last_node.labels.empty() || !last_node.properties.empty() || last_node.property_predicate_present;
  std::vector<std::size_t> read_levels;
  if (variable_path) {
    // A node on no path is still a start the host read (none with a label
    // the catalog does not know).
    if (!path_start_unknown) read_levels.push_back(0);
  } else if (nullable && nullable->statically_empty) {
    // The proof matches nothing, but the host read the start candidates it
    // walked from, and the hops it walked before it tested their end node.
    if (!nullable->start_label_removed && first_hops > 0) {
      read_levels.push_back(0);
      if (!nullable->types_emptied && (last_tested || nullable->end_label_removed)) read_levels.push_back(1);
    }
  } else {
    if (!pipeline_where.empty()) read_levels.push_back(0);
    for (std::size_t k = 1; k < total_hops; ++k) read_levels.push_back(k);
    if (total_hops > 0 && (last_tested || (walk ? where_after : !pipeline_where.empty())))
      read_levels.push_back(total_hops);
  }
  auto read_plan = [&](std::size_t k) {
    PhysicalPlan p = reading_plan(plan);
    auto strip = [](NodePattern& n) {
      n.labels.clear();
      n.properties.clear();
      n.property_predicate_present = false;
    };
    // Every entity named and returned, so that each hop is walked.
    std::vector<std::string> names;
    auto name = [&](std::optional<std::string>& v) {
      if (!v) v = hidden + "_" + std::to_string(names.size());
      names.push_back(*v);
    };
    auto name_steps = [&](Pattern& pattern) {
      for (auto& step : pattern.steps) {
        name(step.relationship.variable);
        name(step.node.variable);
      }
    };
    op::Match head = first_match;
    name(head.pattern.start.variable);
    head.pattern.steps.erase(head.pattern.steps.begin() + static_cast<std::ptrdiff_t>(std::min(k, first_hops)),
                             head.pattern.steps.end());
    if (k > 0 && k <= first_hops) strip(head.pattern.steps.back().node);
    name_steps(head.pattern);
    p.operators.push_back(std::move(head));
    for (const Expression& key : seek_keys) p.operators.push_back(op::Filter{key});
    if (k > first_hops && chain_walk) {
      // The hop walks on from the end of the first pattern's: one pattern,
      // as the selection runs it.
      op::Match& whole = *p.operators.front().get<op::Match>();
      PatternStep step = walk->pattern.steps.front();
      std::erase_if(step.relationship.types,
                    [&](const std::string& t) { return !inputs.catalog->relationship_type_id(t); });
      name(step.relationship.variable);
      name(step.node.variable);
      strip(step.node);
      whole.pattern.steps.push_back(std::move(step));
      for (const auto& [e, after] : pipeline_where)
        if (!after) p.operators.push_back(op::Filter{e});
    } else if (k > first_hops) {
      for (const auto& [e, after] : pipeline_where)
        if (!after) p.operators.push_back(op::Filter{e});
      op::Match next = *walk;
      next.optional = false;
      for (auto& step : next.pattern.steps) std::erase_if(step.relationship.types, unknown_type);
      next.pattern.steps.erase(next.pattern.steps.begin() + static_cast<std::ptrdiff_t>(k - first_hops),
                               next.pattern.steps.end());
      strip(next.pattern.steps.back().node);
      name_steps(next.pattern);
      p.operators.push_back(std::move(next));
    }
    p.operators.push_back(project_names(names));
    return p;
  };
  bool walk_types_unknown = false, walk_label_unknown = false;
  if (chain_walk) {
    // One pattern of the first MATCH's hops and the optional one, compiled
    // as a mandatory walk whose last hop is made optional below: the
    // pipeline null-extends each row of the hops before it, as the host's
    // OPTIONAL MATCH does, and the hop cannot repeat their relationships.
    auto& operators = selection_plan.operators;
    const auto at_walk = std::find_if(operators.begin() + 1, operators.end(),
                                      [](const PhysicalOperator& o) { return o.get<op::Match>() != nullptr; });
    if (at_walk == operators.end()) return declined<ResidentDeleteRequest>();
    PatternStep step = at_walk->get<op::Match>()->pattern.steps.front();
    operators.erase(at_walk);
    // Names the catalog does not know match nothing: the hop gets ids no
    // entity carries in their place below, and null-extends every row.
    auto& types = step.relationship.types;
    walk_types_unknown =
        std::erase_if(types, [&](const std::string& t) { return !inputs.catalog->relationship_type_id(t); }) > 0 &&
        types.empty();
    auto& labels = step.node.labels;
    walk_label_unknown = std::erase_if(labels, [&](const std::string& l) { return !inputs.catalog->label_id(l); }) > 0;
    selection_pattern().steps.push_back(std::move(step));
  }
  selection_plan.operators.push_back(project_names(projected_names));

  auto compiled = QV_TRY(compile_selection(selection_plan, inputs));
  if (!compiled) return declined<ResidentDeleteRequest>();
  // Every projected name must stand for the column the pattern gives it.
  for (const auto& name : projected_names) {
    auto out = std::find_if(compiled->outputs.begin(), compiled->outputs.end(),
                            [&](const ResidentOutput& o) { return o.name == name; });
    if (out == compiled->outputs.end()) return declined<ResidentDeleteRequest>();
    const auto bound = bindings.find(name);
    const ResidentEntityBinding b =
        bound == bindings.end() ? ResidentEntityBinding::of_node(ResidentNodeBinding::start()) : bound->second;
    const bool agrees = b.kind == ResidentEntityBinding::Kind::Relationship
                            ? out->kind == ResidentOutput::Kind::Relationship && out->index == b.hop
                            : out->kind == ResidentOutput::Kind::Node && out->binding == b.node;
    if (!agrees) return declined<ResidentDeleteRequest>();
  }

  // The walk after the start's filters, in the rows and in what is read.
  auto walk_after_start_filters = [](execution::ResidentNodePipelineRequest& s) {
    auto& last = s.continuations.empty() ? *s.expansion : s.continuations.back();
    last.optional = true;
    s.relationship_null_filter = false;
  };
  const bool start_filters_first = optional_hop || (later_hops && !start_filter_after_hops);
  ResidentDeleteRequest q;
  static_cast<execution::ResidentWriteGeneration&>(q) = target;
  q.selection = std::move(compiled->pipeline);
  q.start_node_ids = std::move(start_ids);
  const auto label_no_node_carries = [&](execution::ResidentNodePipelineRequest& s) {
    if (!start_label_unknown) return;
    s.labels.push_back(types::LabelId(inputs.catalog->next_label()));
    std::sort(s.labels.begin(), s.labels.end());
  };
  label_no_node_carries(q.selection);
  if (q.selection.hop_count() != match->pattern.steps.size() + later_hops + (optional_hop ? 1 : 0) ||
      q.selection.offset != 0 || q.selection.correlated_optional || q.selection.initial_optional ||
      q.selection.relationship_null_filter)
    return declined<ResidentDeleteRequest>();
  for (const std::size_t hop : unknown_type_hops)
    (hop == 0 ? *q.selection.expansion : q.selection.continuations[hop - 1]).relationship_types = {
        types::RelationshipTypeId(inputs.catalog->next_relationship_type())};
  if (chain_walk) {
    auto& last = q.selection.continuations.empty() ? *q.selection.expansion : q.selection.continuations.back();
    // Tests of the hop's far node are its own, kept with the hop.
    for (const auto& p : q.selection.predicates)
      if (p.binding == ResidentNodeBinding::end()) return declined<ResidentDeleteRequest>();
    if (!last.end_predicates.empty() || !last.relationship_predicates.empty()) return declined<ResidentDeleteRequest>();
    if (walk_types_unknown)
      last.relationship_types = {types::RelationshipTypeId(inputs.catalog->next_relationship_type())};
    if (walk_label_unknown) {
      last.end_labels.push_back(types::LabelId(inputs.catalog->next_label()));
      std::sort(last.end_labels.begin(), last.end_labels.end());
    }
    last.optional = true;
  }
  if (optional_hop && !q.selection.hops().back()->optional) return declined<ResidentDeleteRequest>();
  if (later_hops && !start_filter_after_hops) {
    // The later MATCH's last hop as an optional one whose null rows drop:
    // the same rows, marked as walked from the first MATCH's node, so the
    // start's filters run before the walk, as the host's WHERE between the
    // clauses does.
    walk_after_start_filters(q.selection);
  }
  if (nullable) {
    q.selection.initial_optional = true;
    const std::vector<const execution::ResidentExpansion*> hops = q.selection.hops();
    if ((nullable->types_emptied || nullable->end_label_removed) && hops.empty())
      return declined<ResidentDeleteRequest>();
    if (nullable->start_label_removed) {
      q.selection.labels.push_back(types::LabelId(inputs.catalog->next_label()));
      std::sort(q.selection.labels.begin(), q.selection.labels.end());
    }
    if (!hops.empty()) {
      auto& hop = q.selection.expansion ? *q.selection.expansion : q.selection.continuations.front();
      if (nullable->types_emptied)
        hop.relationship_types = {types::RelationshipTypeId(inputs.catalog->next_relationship_type())};
      if (nullable->end_label_removed) {
        hop.end_labels.push_back(types::LabelId(inputs.catalog->next_label()));
        std::sort(hop.end_labels.begin(), hop.end_labels.end());
      }
    }
    q.selection_is_statically_empty = nullable->statically_empty;
  }
  read_only_selection(q.selection, q.project);
  const std::uint64_t node_rows = inputs.graph->node_rows(), edge_rows = inputs.graph->edge_rows();
  std::uint64_t bound = 0;
  if (variable_path) {
    VariablePathCompileInputs in;
    in.project = target.project;
    in.expected_bookmark = target.expected_bookmark;
    in.catalog = inputs.catalog;
    in.graph = inputs.graph;
    in.parameters = inputs.parameters;
    const auto rows = variable_path_rows(edge_rows, targets.size());
    if (!rows || *rows == 0) return declined<ResidentDeleteRequest>();
    in.capacity = *rows;
    auto path = QV_TRY(compile_request(plan, in, trail, target.execution));
    if (!path || path->segments.size() != 1) return declined<ResidentDeleteRequest>();
    // Every relationship of a trail matches the map: integer values only
    // (another kind of value the host compares on its own terms); a key the
    // catalog does not know is an id no relationship carries. Two values of
    // one key stay with the host.
    std::map<types::PropertyId, std::int64_t> fixed;
    for (const MapEntry& entry : match->pattern.steps.front().relationship.properties) {
      const auto value = integer_literal_or_parameter(entry.value, *inputs.parameters);
      if (!value) return declined<ResidentDeleteRequest>();
      const auto key = inputs.catalog->property_id(entry.key);
      const auto [it, inserted] =
          fixed.emplace(key ? *key : types::PropertyId(inputs.catalog->next_property()), *value);
      if (!inserted && (key && it->second != *value)) return declined<ResidentDeleteRequest>();
    }
    for (const auto& [key, value] : fixed)
      path->segments.front().relationship_integer_predicates.push_back({key, value});
    if (path_start_unknown) {
      const types::LabelId none(inputs.catalog->next_label());
      for (auto* labels :
           {&q.selection.labels, &std::get<execution::ResidentVariablePathVisibleNodeScan>(path->input).labels}) {
        labels->push_back(none);
        std::sort(labels->begin(), labels->end());
      }
    }
    auto& hop = q.selection.expansion ? *q.selection.expansion : q.selection.continuations.front();
    if (path_types_unknown)
      hop.relationship_types = {types::RelationshipTypeId(inputs.catalog->next_relationship_type())};
    if (path_label_unknown) {
      hop.end_labels.push_back(types::LabelId(inputs.catalog->next_label()));
      std::sort(hop.end_labels.begin(), hop.end_labels.end());
    }
    bound = path->maximum_output_rows;
    q.variable_path_selection = std::move(*path);
  } else {
    const auto rows = QV_TRY(selection_rows(*inputs.graph, q.selection));
    if (!rows)
      return types::fail(types::ErrorCode::ResultBudgetExceeded,
                         "resident DELETE selection exceeds its compact row ABI");
    bound = *rows;
  }
  if (bound >= (std::uint64_t{1} << 32))
    return types::fail(types::ErrorCode::ResultBudgetExceeded, "resident DELETE selection exceeds its compact row ABI");
  q.selection.max_output_rows = std::max<std::uint64_t>(bound, 1);
  if (q.variable_path_selection) {
    q.variable_path_selection->maximum_output_rows = q.selection.max_output_rows;
    q.variable_path_selection->maximum_frontier_paths = q.selection.max_output_rows;
    q.variable_path_selection->expected_graph_revision = q.expected_graph_revision;
    q.variable_path_selection->expected_layout_version = q.expected_layout_version;
  }
  QV_CHECK(q.selection.validate_mutation());
  for (std::size_t k : read_levels) {
    // A hop over types the catalog does not know walks nothing.
    if ((walk_types_unknown && k == total_hops) || (first_unknown_hop && k > *first_unknown_hop)) continue;
    auto reads = QV_TRY(compile_selection(read_plan(k), inputs));
    if (!reads) return declined<ResidentDeleteRequest>();
    execution::ResidentNodePipelineRequest s = std::move(reads->pipeline);
    if (s.hop_count() != k || s.offset != 0 || s.correlated_optional || s.initial_optional ||
        s.relationship_null_filter)
      return declined<ResidentDeleteRequest>();
    if (k > first_hops && start_filters_first) walk_after_start_filters(s);
    label_no_node_carries(s);
    read_only_selection(s, q.project);
    const auto walked = QV_TRY(selection_rows(*inputs.graph, s));
    if (!walked) return declined<ResidentDeleteRequest>();
    const std::uint64_t rows = *walked;
    s.max_output_rows = std::max<std::uint64_t>(rows, 1);
    QV_CHECK(s.validate_mutation());
    q.read_selections.push_back(std::move(s));
  }

  std::uint64_t id = 1;
  auto next_id = [&]() -> types::Result<std::uint64_t> {
    if (id == UINT64_MAX)
      return types::fail(types::ErrorCode::ResultBudgetExceeded, "resident DELETE obligation ID space exhausted");
    return id++;
  };
  q.selection_obligation = obligation(QV_TRY(next_id()), OKind::MutationSelect, Scope::Kind::Selection);
  if (matches_nothing) {
    // Every row's tests run first, as the host's do; a filter of a key no
    // node holds then drops it.
    if (paged || collected || start_filters_first) return declined<ResidentDeleteRequest>();
    ResidentDeleteSelectionFilter none;
    none.binding = ResidentEntityBinding::of_node(ResidentNodeBinding::start());
    filters.push_back(std::move(none));
  }
  if (filters.size() > 65535)
    return types::fail(types::ErrorCode::ResultBudgetExceeded, "resident DELETE selection filter index exceeds u16");
  for (std::size_t k = 0; k < filters.size(); ++k) {
    filters[k].obligation = obligation(QV_TRY(next_id()), OKind::Filter, Scope::Kind::Filter, k);
    q.selection_filters.push_back(filters[k]);
  }
  q.read_dependency_obligation = obligation(QV_TRY(next_id()), OKind::MutationReadSet, Scope::Kind::Selection);
  if (targets.size() > 65535)
    return types::fail(types::ErrorCode::ResultBudgetExceeded, "resident DELETE command index exceeds u16");
  for (std::size_t c = 0; c < targets.size(); ++c) {
    ResidentDeleteCommand command;
    command.target = targets[c].first;
    command.selector = targets[c].second;
    command.detach = deletion->detach;
    command.rhs_obligation = obligation(QV_TRY(next_id()), OKind::MutationRhs, Scope::Kind::MutationCommand, c);
    command.effect_obligation = obligation(QV_TRY(next_id()), OKind::MutationEffect, Scope::Kind::MutationCommand, c);
    q.commands.push_back(command);
  }
  if (*continuation) {
    ContinuationShape& shape = **continuation;
    ordering.ascending = shape.ascending;
    ordering.paging = std::move(shape.ordered_paging);
    ordering.after_aggregate = std::move(shape.after_aggregate);
    ordering.constant = shape.constant;
    ResidentDeleteContinuation k;
    if (shape.stages.size() > 65535)
      return types::fail(types::ErrorCode::ResultBudgetExceeded, "resident DELETE stage index exceeds u16");
    std::uint64_t rows = q.selection.max_output_rows;
    for (std::size_t j = 0; j < shape.stages.size(); ++j) {
      const ResidentDeletePostStage& st = shape.stages[j];
      k.stage_obligations.push_back(obligation(QV_TRY(next_id()), st.obligation_kind(), Scope::Kind::Expression, j));
      switch (st.kind) {
        case ResidentDeletePostStage::Kind::Skip: rows = rows > st.rows ? rows - st.rows : 0; break;
        case ResidentDeletePostStage::Kind::Limit: rows = std::min(rows, st.rows); break;
        case ResidentDeletePostStage::Kind::SumInteger:
        case ResidentDeletePostStage::Kind::Count: rows = 1; break;
        default: break;
      }
    }
    k.final_relation_obligation =
        obligation(QV_TRY(next_id()), OKind::Sort, Scope::Kind::Expression, shape.stages.size());
    k.stages = std::move(shape.stages);
    k.output = {std::move(shape.name), shape.source};
    k.maximum_output_rows = k.maximum_output_cells = std::min(rows, inputs.row_budget);
    q.continuation = std::move(k);
  }
  if (paged) {
    // The window's rows come in the selection's order, not the sort's: only
    // what reads no row may follow (a sum could overflow in one order and
    // not the other).
    if (q.continuation && !execution::counts_read_no_row(q.continuation->stages, q.continuation->output.source))
      return declined<ResidentDeleteRequest>();
    // Node id order is a lone node's (a pattern of hops orders its paths
    // otherwise); what the DELETE passes on is the window's rows, which a
    // count of the selection would not count.
    if (before.by_node_id &&
        (!match->pattern.steps.empty() || q.selection.hop_count() != 0 || q.continuation || !counted.empty()))
      return declined<ResidentDeleteRequest>();
    ordering.paged = true;
    ordering.before = std::move(before);
  }
  std::uint64_t reads = 0, intents = 0;
  if (__builtin_add_overflow(node_rows, edge_rows, &reads))
    return types::fail(types::ErrorCode::ResultBudgetExceeded, "resident DELETE read-dependency capacity overflow");
  for (const auto& c : q.commands) {
    const std::uint64_t each =
        c.selector.kind == ResidentDeleteTargetSelector::Kind::EachSelectedRow ? q.selection.max_output_rows : 1;
    if (__builtin_add_overflow(intents, each, &intents))
      return types::fail(types::ErrorCode::ResultBudgetExceeded, "resident DELETE intent capacity overflow");
  }
  if (deletion->detach && __builtin_add_overflow(intents, edge_rows, &intents))
    return types::fail(types::ErrorCode::ResultBudgetExceeded, "resident DELETE intent capacity overflow");
  q.maximum_read_dependencies = reads;
  q.maximum_delete_intents = std::max<std::uint64_t>(intents, 1);
  q.counted_entities = std::move(counted);
  // A name the catalog does not know, or a test the trail walk does not
  // make, leaves the path selection outside what a backend walks.
  if (q.variable_path_selection && !q.exact_variable_path_delete_profile() &&
      !execution::endpoint_variable_path_delete_profile(q))
    return declined<ResidentDeleteRequest>();
  if (rows_read_only) q.read_selections.clear();
  if (sealed) {
    q.seal();
    QV_CHECK(q.validate());
  }
  return std::optional<ResidentDeleteRequest>(std::move(q));
}

}  // namespace

std::vector<std::string> deleted_rows_count_columns(const PhysicalPlan& plan) {
  const auto& ops = plan.operators;
  std::vector<std::string> out;
  for (std::size_t at = 0; at < ops.size(); ++at) {
    if (!ops[at].get<op::Delete>()) continue;
    const auto project = count_after(ops, at + 1, nullptr);
    if (project && *project)
      for (const auto& item : (*project)->projection.items) out.push_back(item.column_name());
    break;
  }
  return out;
}

namespace {

// The rows SKIP and LIMIT keep of `rows` ordered rows: the first's place
// and how many.
std::pair<std::uint64_t, std::uint64_t> paged_window(const std::vector<ResidentDeletePostStage>& paging,
                                                     std::uint64_t rows) {
  std::uint64_t from = 0, count = rows;
  for (const ResidentDeletePostStage& st : paging) {
    if (st.kind == ResidentDeletePostStage::Kind::Skip) {
      const std::uint64_t skipped = std::min(st.rows, count);
      from += skipped;
      count -= skipped;
    } else {
      count = std::min(count, st.rows);
    }
  }
  return {from, count};
}

// The request filters that keep exactly the rows of the host's window over
// the selected rows sorted by `before.key`: every row whose key lies between
// the window's first and last. None where that is not the window: a null
// in it, or a key equal to its first or last just outside it (the host's
// order of equal keys would decide).
types::Result<std::optional<std::vector<ResidentDeleteSelectionFilter>>> window_filters(
    const execution::ExecutionBackend& backend, const ResidentDeleteRequest& q, const BeforePaging& before,
    const types::CancellationToken& cancel) {
  using Out = std::optional<std::vector<ResidentDeleteSelectionFilter>>;
  std::vector<std::optional<std::int64_t>> keys = QV_TRY(backend.delete_selected_integers(q, before.key, cancel));
  const auto [from, count] = paged_window(before.paging, keys.size());
  const auto filter = [&](CompareOp op, std::int64_t operand) {
    ResidentDeleteSelectionFilter f;
    f.binding = before.key.binding;
    f.property = before.key.property;
    f.operation = op;
    f.operand = operand;
    return f;
  };
  // An empty window keeps no row (an integer is never below the least).
  if (count == 0) return Out(std::vector{filter(CompareOp::Less, INT64_MIN)});
  // Only the keys at the window's ends and just outside them are needed in
  // their sorted places (nulls last ascending, first descending, as the
  // host sorts them): each selection below keeps the smallest ones before
  // it, so the next one, taken among those, lands in its place overall.
  const auto sorts_before = [&](const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b) {
    if (a.has_value() != b.has_value()) return before.ascending ? a.has_value() : !a.has_value();
    return a && (before.ascending ? *a < *b : *a > *b);
  };
  std::uint64_t end = keys.size();
  for (const std::uint64_t at : {from + count, from + count - 1, from, from - 1}) {
    if (at >= end) continue;  // past the rows, or before the first
    std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(at),
                     keys.begin() + static_cast<std::ptrdiff_t>(end), sorts_before);
    end = at;
  }
  const auto& first = keys[from];
  const auto& last = keys[from + count - 1];
  if (!first || !last || (from > 0 && keys[from - 1] == first) ||
      (from + count < keys.size() && keys[from + count] == last))
    return Out();
  std::vector<ResidentDeleteSelectionFilter> out{
      filter(before.ascending ? CompareOp::GreaterOrEqual : CompareOp::LessOrEqual, *first),
      filter(before.ascending ? CompareOp::LessOrEqual : CompareOp::GreaterOrEqual, *last)};
  // The one that keeps fewer rows first: the other then reads only those.
  std::uint64_t kept[2] = {0, 0};
  for (const auto& k : keys)
    for (std::size_t i = 0; i < 2; ++i) kept[i] += k && execution::compare_i64(*k, out[i].operation, out[i].operand);
  if (kept[1] < kept[0]) std::swap(out[0], out[1]);
  return Out(std::move(out));
}

// The commands that delete the rows of the host's window over the selected
// rows in node id order: each command once per row of the window, naming
// the row by its place among the selected rows; over an empty window, once
// past the last row (it deletes nothing). None where the window needs more
// commands than a request holds.
types::Result<std::optional<std::vector<ResidentDeleteCommand>>> window_commands(
    const execution::ExecutionBackend& backend, const ResidentDeleteRequest& q, const BeforePaging& before,
    const types::CancellationToken& cancel) {
  using Out = std::optional<std::vector<ResidentDeleteCommand>>;
  const std::vector<std::uint64_t> ids = QV_TRY(backend.delete_selected_node_ids(q, cancel));
  std::vector<std::uint32_t> order(ids.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return ids[a] < ids[b]; });
  const auto [from, count] = paged_window(before.paging, ids.size());
  const std::uint64_t each = std::max<std::uint64_t>(count, 1);
  if (q.commands.empty() || each > 65535 / q.commands.size()) return Out();
  std::vector<ResidentDeleteCommand> out;
  for (const ResidentDeleteCommand& c : q.commands)
    for (std::uint64_t k = 0; k < each; ++k) {
      ResidentDeleteCommand command = c;
      command.selector = ResidentDeleteTargetSelector::collected_ordinal(
          count == 0 ? static_cast<std::uint32_t>(ids.size()) : order[from + k]);
      out.push_back(std::move(command));
    }
  return Out(std::move(out));
}

}  // namespace

types::Result<std::optional<ResidentDeleteWrite>> run_delete_plan(const PhysicalPlan& plan, const ResidentInputs& in) {
  // The shape first, against a placeholder generation: pinning settles the
  // image's held changes, so it is asked only for a DELETE of this family.
  const CompileInputs inputs = compile_inputs(in);
  // The host narrows its first MATCH's candidates by the planned comparison
  // through the image it reads from, and reads only those; without one it
  // reads every candidate.
  std::optional<PhysicalPlan> unnarrowed;
  if (const auto* m = plan.operators.empty() ? nullptr : plan.operators.front().get<op::Match>();
      m && m->access_path.get<access::PropertyComparisonScan>()) {
    const bool narrowed = in.backend && in.backend->resident_bookmark(in.project) == in.expected_bookmark &&
                          in.backend->resident_graph_revision(in.project) == in.graph->revision();
    if (!narrowed) {
      unnarrowed = plan;
      unnarrowed->operators.front().get<op::Match>()->access_path = ScanAccessPath{};
    }
  }
  const PhysicalPlan& planned = unnarrowed ? *unnarrowed : plan;
  execution::ResidentWriteGeneration probe;
  probe.project = in.project;
  probe.expected_bookmark = in.expected_bookmark;
  probe.catalog_generation = in.names->optimizer_generation();
  probe.execution = {1, 1};
  auto shape = compile_guarded_delete(planned, inputs, probe, false);
  if (!shape) {
    if (leaves_to_host(shape.error())) return declined<ResidentDeleteWrite>();
    return types::fail(std::move(shape.error()));
  }
  if (!*shape) return declined<ResidentDeleteWrite>();

  const auto image = write_image(in);
  if (!image) return declined<ResidentDeleteWrite>();
  const execution::ExecutionBackend* backend = image->backend;
  if (!backend->supports_native_delete()) return declined<ResidentDeleteWrite>();
  const auto& resident = image->resident;
  std::uint64_t guard_nodes = 1;
  if ((*shape)->guard) {
    // Without a guard node the statement deletes nothing and reads only the
    // guard's candidates: the host's to answer.
    auto guard = execution::run_cpu_node_pipeline(*resident, *backend->reference_governor(), *(*shape)->guard,
                                                  in.execution->cancellation);
    if (!guard) {
      if (leaves_to_host(guard.error())) return declined<ResidentDeleteWrite>();
      return types::fail(std::move(guard.error()));
    }
    if (guard->start_rows.empty()) return declined<ResidentDeleteWrite>();
    guard_nodes = guard->start_rows.size();
  }
  ResidentDeleteRequest q = std::move((*shape)->request);
  q.expected_graph_revision = resident->graph_revision;
  q.expected_layout_version = resident->layout_version;
  q.execution = fresh_execution_id();
  if (q.variable_path_selection) {
    // The path selection runs on the same generation, as the same execution.
    q.variable_path_selection->expected_bookmark = q.expected_bookmark;
    q.variable_path_selection->expected_graph_revision = q.expected_graph_revision;
    q.variable_path_selection->expected_layout_version = q.expected_layout_version;
    q.variable_path_selection->execution = q.execution;
  }
  q.seal();
  // Not on this backend: the host answers; any other failure is the
  // statement's.
  const auto refused = [](types::Error e) -> types::Result<std::optional<ResidentDeleteWrite>> {
    if (leaves_to_host(e)) return declined<ResidentDeleteWrite>();
    return types::fail(std::move(e));
  };
  if ((*shape)->paged) {
    std::uint64_t id = 0;
    for (const auto& o : q.obligations()) id = std::max(id, o.id);
    if ((*shape)->before.by_node_id) {
      auto window = window_commands(*backend, q, (*shape)->before, in.execution->cancellation);
      if (!window) return refused(std::move(window.error()));
      if (!*window) return declined<ResidentDeleteWrite>();
      for (std::size_t c = 0; c < (*window)->size(); ++c) {
        ResidentDeleteCommand& command = (**window)[c];
        command.rhs_obligation = obligation(++id, OKind::MutationRhs, Scope::Kind::MutationCommand, c);
        command.effect_obligation = obligation(++id, OKind::MutationEffect, Scope::Kind::MutationCommand, c);
      }
      q.commands = std::move(**window);
    } else {
      auto window = window_filters(*backend, q, (*shape)->before, in.execution->cancellation);
      if (!window) return refused(std::move(window.error()));
      if (!*window) return declined<ResidentDeleteWrite>();
      for (ResidentDeleteSelectionFilter& f : **window) {
        if (q.selection_filters.size() >= 65535) return declined<ResidentDeleteWrite>();
        f.obligation = obligation(++id, OKind::Filter, Scope::Kind::Filter, q.selection_filters.size());
        q.selection_filters.push_back(std::move(f));
      }
    }
    q.seal();
    if (auto valid = q.validate(); !valid) return refused(std::move(valid.error()));
  }
  QV_CHECK(types::check_execution(*in.execution));
  auto raw = backend->execute_delete_pipeline(q, in.execution->cancellation);
  if (!raw) return refused(std::move(raw.error()));
  ResidentDeleteWrite out;
  out.result = QV_TRY(execution::ResidentDeleteResult::validate_for_publication(
      std::move(*raw), q, execution::ResidentMutationBackend::Cpu));
  if (((*shape)->guard || (*shape)->ascending) && out.result.final_relation &&
      !(q.continuation->output.source.kind == execution::ResidentDeleteOutputSource::Kind::Integer &&
        q.continuation->output.source.integer.kind == execution::ResidentDeleteIntegerSource::Kind::Aggregate)) {
    // The rows' values once per guard node, in the host's order (the guard
    // outermost; sorted, each value's repetitions together), then their
    // SKIP and LIMIT; more than the statement may return is the host's to
    // answer.
    execution::ResidentDeleteFinalRelation& f = *out.result.final_relation;
    std::vector<std::uint64_t> order;
    if ((*shape)->ascending) {
      // Nulls last ascending, first descending; equal values are equal rows.
      const bool up = *(*shape)->ascending;
      order.resize(f.row_count);
      for (std::uint64_t i = 0; i < f.row_count; ++i) order[i] = i;
      std::sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
        if (f.validity[a] != f.validity[b]) return up ? f.validity[a] > f.validity[b] : f.validity[a] < f.validity[b];
        return f.validity[a] && (up ? f.values[a] < f.values[b] : f.values[a] > f.values[b]);
      });
    }
    std::uint64_t from = 0, count = 0;
    if (__builtin_mul_overflow(f.row_count, guard_nodes, &count)) return declined<ResidentDeleteWrite>();
    for (const execution::ResidentDeletePostStage& st : (*shape)->tail.paging) {
      if (st.kind == execution::ResidentDeletePostStage::Kind::Skip) {
        const std::uint64_t skipped = std::min(st.rows, count);
        from += skipped;
        count -= skipped;
      } else {
        count = std::min(count, st.rows);
      }
    }
    if (count > inputs.row_budget) return declined<ResidentDeleteWrite>();
    execution::ResidentDeleteFinalRelation paged;
    paged.values.reserve(count);
    paged.validity.reserve(count);
    for (std::uint64_t i = from; i < from + count; ++i) {
      const std::uint64_t at = order.empty() ? i % f.row_count : order[i / guard_nodes];
      paged.values.push_back(f.values[at]);
      paged.validity.push_back(f.validity[at]);
    }
    paged.row_count = count;
    if (const auto& aggregate = (*shape)->tail.aggregate) {
      // The host's count or sum of the paged rows, in their order (a sum
      // that overflows on the way is the host's to report).
      std::int64_t value = 0;
      if (aggregate->kind == execution::ResidentDeletePostStage::Kind::Count) {
        if (count > INT64_MAX) return declined<ResidentDeleteWrite>();
        value = static_cast<std::int64_t>(count);
      } else {
        for (std::uint64_t i = 0; i < count; ++i)
          if (paged.validity[i] && __builtin_add_overflow(value, paged.values[i], &value))
            return declined<ResidentDeleteWrite>();
      }
      paged.values.assign(1, (*shape)->tail.constant.value_or(value));
      paged.validity.assign(1, 1);
      paged.row_count = 1;
    }
    f = std::move(paged);
  }
  if (guard_nodes > 1) {
    // The host's rows are the rest's once per guard node: so are their
    // count and a sum over them. Past the integer range the host answers.
    std::uint64_t rows = 0;
    if (__builtin_mul_overflow(out.result.selected_rows, guard_nodes, &rows) || rows > INT64_MAX)
      return declined<ResidentDeleteWrite>();
    out.result.selected_rows = rows;
    if (out.result.final_relation &&
        q.continuation->output.source.kind == execution::ResidentDeleteOutputSource::Kind::Integer &&
        q.continuation->output.source.integer.kind == execution::ResidentDeleteIntegerSource::Kind::Aggregate) {
      for (std::size_t i = 0; i < out.result.final_relation->values.size(); ++i) {
        std::int64_t& v = out.result.final_relation->values[i];
        if (out.result.final_relation->validity[i] &&
            __builtin_mul_overflow(v, static_cast<std::int64_t>(guard_nodes), &v))
          return declined<ResidentDeleteWrite>();
      }
    }
  }
  if (!(*shape)->after_aggregate.empty() && out.result.final_relation) {
    // The one aggregated row, kept or dropped as the host's WHERE does:
    // over an integer that is never null none of its tests can fail.
    execution::ResidentDeleteFinalRelation& f = *out.result.final_relation;
    if (f.row_count != 1 || !f.validity[0]) return declined<ResidentDeleteWrite>();
    const std::int64_t v = f.values[0];
    const bool kept = std::all_of(
        (*shape)->after_aggregate.begin(), (*shape)->after_aggregate.end(),
        [&](const execution::ResidentDeletePostStage& st) {
          const std::int64_t x =
              st.source.kind == execution::ResidentDeleteIntegerSource::Kind::Constant ? st.source.constant : v;
          return st.kind == execution::ResidentDeletePostStage::Kind::FilterIntegerCompare
                     ? execution::compare_i64(x, st.comparison, st.operand)
                     : execution::resident_delete_remainder(x, st.divisor) == st.operand;
        });
    if (!kept) {
      f.row_count = 0;
      f.values.clear();
      f.validity.clear();
    } else if ((*shape)->constant) {
      f.values[0] = *(*shape)->constant;
    }
  }
  if ((*shape)->deleted_count && out.result.selected_rows > 0)
    return types::fail(types::ErrorCode::QueryType, "DeletedEntityAccess: {} was deleted in this query",
                       *(*shape)->deleted_count == types::EntityKind::Node ? "node" : "relationship");
  out.request = std::make_shared<const ResidentDeleteRequest>(std::move(q));
  return std::optional<ResidentDeleteWrite>(std::move(out));
}

}  // namespace qv::cypher::resident
