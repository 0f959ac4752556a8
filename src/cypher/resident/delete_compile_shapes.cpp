// The shapes the DELETE compiler reads off a statement's clauses: the
// names its pattern binds, the tests that become request filters, what
// follows the DELETE, and the selections it reads.
#include <algorithm>
#include <map>
#include <string>

#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/delete_compile_internal.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/syntax/expression_rules.h"
#include "execution/backend/resident_delete_paths.h"
#include "execution/result/value.h"

namespace qv::cypher::resident::delete_detail {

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

Obligation obligation(std::uint64_t id, OKind kind, Scope::Kind scope, std::size_t index) {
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
  const std::uint64_t worst = QV_TRY(s.pipeline_rows_cap(g.node_rows(), g.edge_rows()));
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

}  // namespace qv::cypher::resident::delete_detail
