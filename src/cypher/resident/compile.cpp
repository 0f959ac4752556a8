#include "cypher/resident/compile.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <map>
#include <tuple>
#include <utility>

#include "cypher/resident/compile_temporal.h"
#include "cypher/resident/compiler_helpers.h"
#include "cypher/syntax/builtin.h"
#include "cypher/syntax/expression_rules.h"
#include "cypher/syntax/pattern_calls.h"
#include "types/ascii.h"
#include "types/document.h"
#include "types/saturating.h"

namespace qv::cypher::resident {
namespace {

using execution::CompareOp;
using execution::ResidentDirection;
using execution::ResidentExpansion;
using execution::ResidentGroupAggregate;
using execution::ResidentI64Predicate;
using execution::ResidentI64Projection;
using execution::ResidentNodeBinding;
using execution::ResidentPropertyFilterInstruction;
using execution::ResidentPropertyFilterProgram;
using execution::ResidentStringPredicateOperation;
using types::ErrorCode;
using Kind = ResidentOutput::Kind;
using Names = std::map<std::string, ResidentOutput, std::less<>>;

// The start node's name when the pattern gives it none; no user variable can
// spell it.
const std::string kHiddenStart = std::string(1, '\0') + "resident_start";

template <typename T>
using Maybe = std::optional<T>;

ResidentOutput node_source(ResidentNodeBinding binding) {
  ResidentOutput s;
  s.kind = Kind::Node;
  s.binding = binding;
  return s;
}

ResidentOutput named(ResidentOutput source, std::string name) {
  source.name = std::move(name);
  return source;
}

Maybe<std::int64_t> integer_constant(const Expression& e, const Parameters& parameters) {
  if (const auto* l = e.get<expr::Literal>()) {
    if (l->value.kind() == LiteralValue::Kind::Integer) return l->value.as_int();
    return std::nullopt;
  }
  if (const auto* p = e.get<expr::Parameter>()) {
    auto it = parameters.find(p->name);
    if (it == parameters.end()) return std::nullopt;
    const types::ScalarValue* s = it->second.as_scalar();
    if (s && s->kind() == types::ValueKind::Integer) return s->as_integer();
  }
  return std::nullopt;
}

Maybe<std::uint64_t> non_negative_constant(const Expression& e, const Parameters& parameters) {
  auto v = integer_constant(e, parameters);
  if (!v || *v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

// A string constant: present text, or absent for a NULL literal or a
// parameter bound to null. None when the expression is neither.
Maybe<std::optional<std::string>> string_constant(const Expression& e, const Parameters& parameters) {
  if (const auto* l = e.get<expr::Literal>()) {
    if (l->value.kind() == LiteralValue::Kind::String)
      return std::optional<std::string>(std::string(l->value.as_string()));
    if (l->value.kind() == LiteralValue::Kind::Null) return std::optional<std::string>();
    return std::nullopt;
  }
  if (const auto* p = e.get<expr::Parameter>()) {
    auto it = parameters.find(p->name);
    if (it == parameters.end()) return std::nullopt;
    const types::ScalarValue* s = it->second.as_scalar();
    if (!s) return std::nullopt;
    if (s->kind() == types::ValueKind::String) return std::optional<std::string>(std::string(s->as_string().view()));
    if (s->kind() == types::ValueKind::Null) return std::optional<std::string>();
  }
  return std::nullopt;
}

// A number or Boolean constant: a literal (a negated number too) or a
// parameter bound to one.
struct ScalarConstant {
  enum class Kind : std::uint8_t { Integer, Float, Boolean };
  Kind kind = Kind::Integer;
  std::int64_t integer = 0;
  double real = 0.0;
  bool boolean = false;
};

Maybe<ScalarConstant> scalar_constant(const Expression& e, const Parameters& parameters) {
  using K = ScalarConstant::Kind;
  if (const auto* u = e.get<expr::Unary>(); u && u->operation == UnaryOperator::Negative && u->operand) {
    const auto* l = u->operand->get<expr::Literal>();
    if (!l) return std::nullopt;
    if (l->value.kind() == LiteralValue::Kind::Float) return ScalarConstant{K::Float, 0, -l->value.as_float(), false};
    if (l->value.kind() == LiteralValue::Kind::Integer && l->value.as_int() != INT64_MIN)
      return ScalarConstant{K::Integer, -l->value.as_int(), 0.0, false};
    return std::nullopt;
  }
  if (const auto* l = e.get<expr::Literal>()) {
    switch (l->value.kind()) {
      case LiteralValue::Kind::Integer: return ScalarConstant{K::Integer, l->value.as_int(), 0.0, false};
      case LiteralValue::Kind::Float: return ScalarConstant{K::Float, 0, l->value.as_float(), false};
      case LiteralValue::Kind::Boolean: return ScalarConstant{K::Boolean, 0, 0.0, l->value.as_bool()};
      default: return std::nullopt;
    }
  }
  if (const auto* p = e.get<expr::Parameter>()) {
    auto it = parameters.find(p->name);
    if (it == parameters.end()) return std::nullopt;
    const types::ScalarValue* s = it->second.as_scalar();
    if (!s) return std::nullopt;
    switch (s->kind()) {
      case types::ValueKind::Integer: return ScalarConstant{K::Integer, s->as_integer(), 0.0, false};
      case types::ValueKind::Float: return ScalarConstant{K::Float, 0, s->as_float(), false};
      case types::ValueKind::Boolean: return ScalarConstant{K::Boolean, 0, 0.0, s->as_boolean()};
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

// A node property against a number or a Boolean. An integer becomes a
// number test only where a double holds it exactly, so that the exact
// integer-float order is kept.
Maybe<ResidentPropertyFilterInstruction> scalar_test(ResidentNodeBinding binding, types::PropertyId property,
                                                     CompareOp op, const ScalarConstant& c) {
  using I = ResidentPropertyFilterInstruction;
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  switch (c.kind) {
    case ScalarConstant::Kind::Boolean: return I{I::CompareBoolean{binding, property, op, c.boolean}};
    case ScalarConstant::Kind::Float:
      return I{I::CompareNumber{binding, property, op, std::bit_cast<std::uint64_t>(c.real)}};
    case ScalarConstant::Kind::Integer:
      if (c.integer < -kExact || c.integer > kExact) return std::nullopt;
      return I{I::CompareNumber{binding, property, op, std::bit_cast<std::uint64_t>(static_cast<double>(c.integer))}};
  }
  return std::nullopt;
}

// One map entry of a node pattern as an equality test of the program
// family: numbers, Booleans, and texts over a column of strings (the
// host's equality of a value of another type is false, not null).
Maybe<ResidentPropertyFilterInstruction> map_entry_test(ResidentNodeBinding binding, types::PropertyId key,
                                                        const Expression& value, const graph::GraphStore& graph,
                                                        const Parameters& parameters) {
  if (auto c = scalar_constant(value, parameters)) return scalar_test(binding, key, CompareOp::Eq, *c);
  auto text = string_constant(value, parameters);
  if (!text || !*text || graph.node_property_kind(key) != graph::ColumnKind::String) return std::nullopt;
  return ResidentPropertyFilterInstruction{ResidentPropertyFilterInstruction::CompareString{
      binding, key, ResidentStringPredicateOperation{}, std::move(*text)}};
}

// The conjunction of tests as one program, in their order.
ResidentPropertyFilterProgram conjunction(std::vector<ResidentPropertyFilterInstruction> tests) {
  using I = ResidentPropertyFilterInstruction;
  ResidentPropertyFilterProgram program;
  for (auto& t : tests) {
    program.instructions.push_back(std::move(t));
    const auto last = static_cast<std::uint16_t>(program.instructions.size() - 1);
    if (last > 0) program.instructions.push_back(I{I::And{program.output, last}});
    program.output = static_cast<std::uint16_t>(program.instructions.size() - 1);
  }
  return program;
}

// An integer test as a computed program of its own, with the same answer.
ResidentPropertyFilterProgram integer_test(const ResidentI64Predicate& p) {
  using Step = execution::ResidentFilterStep;
  std::vector<Step> steps(3);
  steps[0].kind = Step::Kind::Property;
  steps[0].binding = p.binding;
  steps[0].property = p.property;
  steps[1].kind = Step::Kind::Constant;
  steps[1].constants.push_back({execution::ResidentFilterConstant::Kind::Integer, false, p.operand, 0, {}});
  steps[2].kind = Step::Kind::Compare;
  steps[2].operation = p.operation;
  ResidentPropertyFilterProgram program;
  program.instructions.push_back({ResidentPropertyFilterInstruction::Compute{std::move(steps)}});
  return program;
}

// Sets the requests carry sorted and without repeats, so that equal queries
// give equal requests.
template <typename T>
void sort_unique(std::vector<T>& v) {
  std::sort(v.begin(), v.end(), [](const T& a, const T& b) { return a.value < b.value; });
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

Maybe<std::vector<types::LabelId>> resolve_labels(const std::vector<std::string>& names,
                                                  const graph::NameCatalog& catalog) {
  std::vector<types::LabelId> out;
  for (const auto& name : names) {
    if (name.empty()) return std::nullopt;
    auto id = catalog.label_id(name);
    if (!id) return std::nullopt;
    out.push_back(*id);
  }
  sort_unique(out);
  return out;
}

bool one_hop(const RelationshipPattern& r) { return !r.variable_length && !r.min_hops && !r.max_hops; }

bool fixed_length(const RelationshipPattern& r) { return one_hop(r) && r.properties.empty(); }

ResidentDirection direction_of(Direction d) {
  switch (d) {
    case Direction::Outgoing: return ResidentDirection::Outgoing;
    case Direction::Incoming: return ResidentDirection::Incoming;
    case Direction::Undirected: return ResidentDirection::Undirected;
  }
  return ResidentDirection::Outgoing;
}

auto predicate_key(const ResidentI64Predicate& p) {
  return std::make_tuple(p.binding, p.property.value, static_cast<std::uint8_t>(p.operation), p.operand);
}

// A relationship map's entries: integer, float, Boolean and text constants.
// A key named twice declines.
Maybe<std::vector<execution::ResidentRelationshipPredicate>> relationship_map(const RelationshipPattern& r,
                                                                              const graph::NameCatalog& catalog,
                                                                              const Parameters& parameters) {
  using P = execution::ResidentRelationshipPredicate;
  std::vector<P> out;
  for (const auto& entry : r.properties) {
    auto key = catalog.property_id(entry.key);
    if (!key) return std::nullopt;
    if (std::any_of(out.begin(), out.end(), [&](const P& p) { return p.property == *key; })) return std::nullopt;
    P p;
    p.property = *key;
    if (auto c = scalar_constant(entry.value, parameters)) {
      switch (c->kind) {
        case ScalarConstant::Kind::Integer: p.kind = P::Kind::Integer, p.integer = c->integer; break;
        case ScalarConstant::Kind::Float:
          p.kind = P::Kind::Float, p.float_bits = std::bit_cast<std::uint64_t>(c->real);
          break;
        case ScalarConstant::Kind::Boolean: p.kind = P::Kind::Boolean, p.boolean = c->boolean; break;
      }
    } else {
      auto text = string_constant(entry.value, parameters);
      if (!text || !*text) return std::nullopt;
      p.kind = P::Kind::String;
      p.text = std::move(**text);
    }
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), [](const P& a, const P& b) { return a.property.value < b.property.value; });
  return out;
}

// One fixed-length hop: its types, relationship map, end labels and end
// property map. Integer entries over integer columns become end
// predicates; the others go to `end_tests` for the caller to place, and
// decline where the caller passes none.
Maybe<ResidentExpansion> fixed_expansion(const PatternStep& step, bool end_equals_start,
                                         const graph::NameCatalog& catalog, const Parameters& parameters,
                                         const graph::GraphStore& graph, ResidentNodeBinding end_binding,
                                         std::vector<ResidentPropertyFilterInstruction>* end_tests) {
  const RelationshipPattern& r = step.relationship;
  if (!one_hop(r)) return std::nullopt;
  ResidentExpansion hop;
  hop.direction = direction_of(r.direction);
  for (const auto& type : r.types) {
    auto id = catalog.relationship_type_id(type);
    if (!id) return std::nullopt;
    hop.relationship_types.push_back(*id);
  }
  sort_unique(hop.relationship_types);
  auto labels = resolve_labels(step.node.labels, catalog);
  if (!labels) return std::nullopt;
  hop.end_labels = std::move(*labels);
  auto relationships = relationship_map(r, catalog, parameters);
  if (!relationships) return std::nullopt;
  hop.relationship_predicates = std::move(*relationships);
  for (const auto& entry : step.node.properties) {
    auto key = catalog.property_id(entry.key);
    if (!key) return std::nullopt;
    auto value = integer_constant(entry.value, parameters);
    if (value && graph.node_property_kind(*key) == graph::ColumnKind::Integer) {
      hop.end_predicates.push_back({ResidentNodeBinding::end(), *key, CompareOp::Eq, *value});
      continue;
    }
    // A loop's end is its start, which the end tests would not name.
    if (end_tests == nullptr || end_equals_start) return std::nullopt;
    auto test = map_entry_test(end_binding, *key, entry.value, graph, parameters);
    if (!test) return std::nullopt;
    end_tests->push_back(std::move(*test));
  }
  std::stable_sort(hop.end_predicates.begin(), hop.end_predicates.end(),
                   [](const auto& a, const auto& b) { return predicate_key(a) < predicate_key(b); });
  hop.end_equals_start = end_equals_start;
  return hop;
}

Maybe<CompareOp> compare_op(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Equal: return CompareOp::Eq;
    case BinaryOperator::NotEqual: return CompareOp::NotEq;
    case BinaryOperator::Less: return CompareOp::Less;
    case BinaryOperator::LessOrEqual: return CompareOp::LessOrEqual;
    case BinaryOperator::Greater: return CompareOp::Greater;
    case BinaryOperator::GreaterOrEqual: return CompareOp::GreaterOrEqual;
    default: return std::nullopt;
  }
}

struct NodeProperty {
  ResidentNodeBinding binding;
  std::optional<types::PropertyId> property;  // none: the catalog does not know the key
};

// v.key with v bound as a node.
Maybe<NodeProperty> node_property(const Expression& e, const Names& names, const graph::NameCatalog& catalog) {
  const auto* p = e.get<expr::Property>();
  if (!p || !p->base) return std::nullopt;
  const auto* v = p->base->get<expr::Variable>();
  if (!v) return std::nullopt;
  auto it = names.find(v->name);
  if (it == names.end() || it->second.kind != Kind::Node) return std::nullopt;
  return NodeProperty{it->second.binding, catalog.property_id(p->key)};
}

Maybe<ResidentI64Predicate> integer_predicate(const Expression& e, const Names& names,
                                              const graph::NameCatalog& catalog, const Parameters& parameters) {
  const auto* b = e.get<expr::Binary>();
  if (!b || !b->left || !b->right || !compare_op(b->operation)) return std::nullopt;
  auto attempt = [&](const Expression& property, BinaryOperator op,
                     const Expression& value) -> Maybe<ResidentI64Predicate> {
    auto np = node_property(property, names, catalog);
    auto constant = integer_constant(value, parameters);
    if (!np || !np->property || !constant) return std::nullopt;
    return ResidentI64Predicate{np->binding, *np->property, *compare_op(op), *constant};
  };
  if (auto p = attempt(*b->left, b->operation, *b->right)) return p;
  return attempt(*b->right, *mirrored_comparison(b->operation), *b->left);
}

// r IS NULL (true) / r IS NOT NULL (false) over the pipeline's last
// relationship column.
Maybe<bool> relationship_null_predicate(const Expression& e, const Names& names, std::size_t last_column) {
  const auto* n = e.get<expr::IsNull>();
  if (!n || !n->expression) return std::nullopt;
  const auto* v = n->expression->get<expr::Variable>();
  if (!v) return std::nullopt;
  auto it = names.find(v->name);
  if (it == names.end() || it->second.kind != Kind::Relationship || it->second.index != last_column) {
    return std::nullopt;
  }
  return !n->negated;
}

// `type(r) = 'T'` (either side), or a disjunction of such tests of one
// relationship: its column and the type names it keeps. Over a matched
// relationship every test is TRUE or FALSE, so the filter keeps exactly the
// rows whose relationship has one of the types.
struct RelationshipTypeTest {
  std::uint16_t column = 0;
  std::vector<std::string> types;
};

Maybe<RelationshipTypeTest> relationship_type_test(const Expression& root, const Names& names,
                                                   const Parameters& parameters) {
  RelationshipTypeTest out;
  std::optional<std::string> variable;
  std::vector<const Expression*> stack{&root};
  while (!stack.empty()) {
    const Expression& e = *stack.back();
    stack.pop_back();
    const auto* b = e.get<expr::Binary>();
    if (!b || !b->left || !b->right) return std::nullopt;
    if (b->operation == BinaryOperator::Or) {
      stack.push_back(b->right.get());
      stack.push_back(b->left.get());
      continue;
    }
    if (b->operation != BinaryOperator::Equal) return std::nullopt;
    auto type_of = [](const Expression& x) -> const expr::Variable* {
      const auto* f = x.get<expr::Function>();
      if (!f || f->distinct || f->name.size() != 1 || !types::ascii_iequals(f->name[0], "type") ||
          f->arguments.size() != 1) {
        return nullptr;
      }
      return f->arguments[0].get<expr::Variable>();
    };
    const expr::Variable* v = type_of(*b->left);
    const Expression* other = b->right.get();
    if (!v) {
      v = type_of(*b->right);
      other = b->left.get();
    }
    if (!v || (variable && *variable != v->name)) return std::nullopt;
    auto it = names.find(v->name);
    if (it == names.end() || it->second.kind != Kind::Relationship) return std::nullopt;
    // A null operand makes the test NULL, which a disjunction does not
    // reduce to a type set.
    auto text = string_constant(*other, parameters);
    if (!text || !*text) return std::nullopt;
    variable = v->name;
    out.column = it->second.index;
    out.types.push_back(std::move(**text));
  }
  return out;
}

bool literal_boolean(const Expression& e, bool value) {
  const auto* l = e.get<expr::Literal>();
  return l && l->value.kind() == LiteralValue::Kind::Boolean && l->value.as_bool() == value;
}

// Whether the expression always gives a Boolean or null. A string equality
// of a node property counts only while the store keeps the property as
// strings, so that no comparison can fail.
bool total(const Expression& e, const Names& names, const graph::NameCatalog& catalog, const graph::GraphStore& graph) {
  std::vector<const Expression*> stack{&e};
  while (!stack.empty()) {
    const Expression& x = *stack.back();
    stack.pop_back();
    if (const auto* l = x.get<expr::Literal>()) {
      if (l->value.kind() != LiteralValue::Kind::Null && l->value.kind() != LiteralValue::Kind::Boolean) return false;
    } else if (const auto* u = x.get<expr::Unary>()) {
      if (u->operation != UnaryOperator::Not || !u->operand) return false;
      stack.push_back(u->operand.get());
    } else if (const auto* b = x.get<expr::Binary>()) {
      if (!b->left || !b->right) return false;
      if (b->operation == BinaryOperator::Or || b->operation == BinaryOperator::Xor ||
          b->operation == BinaryOperator::And) {
        stack.push_back(b->left.get());
        stack.push_back(b->right.get());
      } else if (b->operation == BinaryOperator::Equal || b->operation == BinaryOperator::NotEqual) {
        auto side = [&](const Expression& property, const Expression& value) {
          auto np = node_property(property, names, catalog);
          const auto* l = value.get<expr::Literal>();
          if (!np || !l || l->value.kind() != LiteralValue::Kind::String) return false;
          return !np->property || graph.node_property_kind(*np->property) == graph::ColumnKind::String;
        };
        if (!side(*b->left, *b->right) && !side(*b->right, *b->left)) return false;
      } else {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

// Folds TRUE OR x, x OR TRUE, FALSE AND x and x AND FALSE (x total) and NOT
// of a Boolean literal, bottom-up over an explicit stack.
Expression fold(const Expression& root, const Names& names, const graph::NameCatalog& catalog,
                const graph::GraphStore& graph) {
  struct Frame {
    const Expression* e;
    bool expanded;
  };
  std::vector<Frame> stack{{&root, false}};
  std::vector<Expression> done;
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    const Expression& e = *f.e;
    const auto* b = e.get<expr::Binary>();
    const auto* u = e.get<expr::Unary>();
    const bool binary = b && b->left && b->right;
    const bool negation = u && u->operation == UnaryOperator::Not && u->operand;
    if (!binary && !negation) {
      done.push_back(e);
      continue;
    }
    if (!f.expanded) {
      stack.push_back({f.e, true});
      if (binary) {
        stack.push_back({b->right.get(), false});
        stack.push_back({b->left.get(), false});
      } else {
        stack.push_back({u->operand.get(), false});
      }
      continue;
    }
    if (negation) {
      Expression operand = std::move(done.back());
      done.pop_back();
      const auto* l = operand.get<expr::Literal>();
      if (l && l->value.kind() == LiteralValue::Kind::Boolean) {
        done.push_back(Expression::boolean(!l->value.as_bool()));
      } else if (l && l->value.kind() == LiteralValue::Kind::Null) {
        done.push_back(std::move(operand));
      } else {
        done.push_back(Expression::unary(UnaryOperator::Not, std::move(operand)));
      }
      continue;
    }
    Expression right = std::move(done.back());
    done.pop_back();
    Expression left = std::move(done.back());
    done.pop_back();
    if (b->operation == BinaryOperator::Or) {
      if ((literal_boolean(left, true) && total(right, names, catalog, graph)) ||
          (literal_boolean(right, true) && total(left, names, catalog, graph))) {
        done.push_back(Expression::boolean(true));
        continue;
      }
    } else if (b->operation == BinaryOperator::And) {
      if ((literal_boolean(left, false) && total(right, names, catalog, graph)) ||
          (literal_boolean(right, false) && total(left, names, catalog, graph))) {
        done.push_back(Expression::boolean(false));
        continue;
      }
    }
    done.push_back(Expression::binary(std::move(left), b->operation, std::move(right)));
  }
  return std::move(done.back());
}

// Lowers a WHERE expression over node properties into a register program:
// string comparisons, IS [NOT] NULL and three-valued AND, OR, NOT. String
// tests need a property the store keeps as strings, so that they never meet
// a value of another type, where the host's answer differs from NULL.
class FilterLowering {
 public:
  // `start_bound`: no row holds a null start node (the first MATCH is not
  // OPTIONAL); `nodes_bound`: no row holds a null node at all (nothing
  // optional either).
  FilterLowering(const Names& names, const graph::NameCatalog& catalog, const graph::GraphStore& graph,
                 const Parameters& parameters, bool start_bound, bool nodes_bound)
      : names_(names),
        catalog_(catalog),
        graph_(graph),
        parameters_(parameters),
        start_bound_(start_bound),
        nodes_bound_(nodes_bound) {}

  // Some computed test of the lowered program could fail a row on the host.
  bool faultable() const noexcept { return faultable_; }

  Maybe<ResidentPropertyFilterProgram> lower(const Expression& root) {
    // Post-order over an explicit stack; each finished node leaves its
    // register on `registers`.
    struct Frame {
      const Expression* e;
      bool expanded;
    };
    std::vector<Frame> stack{{&root, false}};
    std::vector<std::uint16_t> registers;
    while (!stack.empty()) {
      Frame f = stack.back();
      stack.pop_back();
      const Expression& e = *f.e;
      const auto* b = e.get<expr::Binary>();
      const auto* u = e.get<expr::Unary>();
      const bool logical =
          b && b->left && b->right && (b->operation == BinaryOperator::And || b->operation == BinaryOperator::Or);
      const bool negation = u && u->operation == UnaryOperator::Not && u->operand;
      if (logical || negation) {
        if (!f.expanded) {
          stack.push_back({f.e, true});
          if (logical) {
            stack.push_back({b->right.get(), false});
            stack.push_back({b->left.get(), false});
          } else {
            stack.push_back({u->operand.get(), false});
          }
          continue;
        }
        auto instruction = [&]() -> ResidentPropertyFilterInstruction {
          if (negation) {
            const std::uint16_t operand = registers.back();
            registers.pop_back();
            return {ResidentPropertyFilterInstruction::Not{operand}};
          }
          const std::uint16_t right = registers.back();
          registers.pop_back();
          const std::uint16_t left = registers.back();
          registers.pop_back();
          if (b->operation == BinaryOperator::And) return {ResidentPropertyFilterInstruction::And{left, right}};
          return {ResidentPropertyFilterInstruction::Or{left, right}};
        }();
        auto r = emit(std::move(instruction));
        if (!r) return std::nullopt;
        registers.push_back(*r);
        continue;
      }
      auto leaf = lower_leaf(e);
      if (!leaf) return std::nullopt;
      auto r = emit(std::move(*leaf));
      if (!r) return std::nullopt;
      registers.push_back(*r);
    }
    if (registers.size() != 1) return std::nullopt;
    program_.output = registers.back();
    return std::move(program_);
  }

 private:
  Maybe<std::uint16_t> emit(ResidentPropertyFilterInstruction instruction) {
    if (program_.instructions.size() >= 65535) return std::nullopt;
    program_.instructions.push_back(std::move(instruction));
    return static_cast<std::uint16_t>(program_.instructions.size() - 1);
  }

  Maybe<ResidentPropertyFilterInstruction> lower_leaf(const Expression& e) {
    if (is_reserved_call(e, kEntityLabelPredicateName)) return label_test(*e.get<expr::Function>());
    if (const auto* n = e.get<expr::IsNull>()) {
      if (!n->expression) return std::nullopt;
      auto np = node_property(*n->expression, names_, catalog_);
      if (!np) return computed_null_test(*n->expression, n->negated);
      return ResidentPropertyFilterInstruction{
          ResidentPropertyFilterInstruction::IsNull{np->binding, np->property, n->negated}};
    }
    // A bare property is a test only where every value is a Boolean: the
    // host raises an error for a filter of another type.
    if (auto np = node_property(e, names_, catalog_)) {
      if (!np->property || graph_.node_property_kind(*np->property) != graph::ColumnKind::Boolean) return std::nullopt;
      return ResidentPropertyFilterInstruction{
          ResidentPropertyFilterInstruction::CompareBoolean{np->binding, *np->property, CompareOp::Eq, true}};
    }
    const auto* b = e.get<expr::Binary>();
    if (!b || !b->left || !b->right) return std::nullopt;
    auto attempt = [&](const Expression& property, BinaryOperator op,
                       const Expression& value) -> Maybe<ResidentPropertyFilterInstruction> {
      auto np = node_property(property, names_, catalog_);
      if (!np || !np->property) return std::nullopt;
      if (auto c = scalar_constant(value, parameters_)) {
        auto compare = compare_op(op);
        if (!compare) return std::nullopt;
        return scalar_test(np->binding, *np->property, *compare, *c);
      }
      // A column of several kinds takes a string test where the host's
      // answer for a value of another kind is NULL, as the test gives: an
      // ordering or a substring test, not `=` or `<>` (FALSE and TRUE).
      const bool strings = graph_.node_property_kind(*np->property) == graph::ColumnKind::String;
      if (!strings && !graph_.nodes().properties.is_mixed(*np->property)) return std::nullopt;
      auto operand = string_constant(value, parameters_);
      if (!operand) return std::nullopt;
      ResidentStringPredicateOperation operation;
      switch (op) {
        case BinaryOperator::StartsWith: operation.kind = ResidentStringPredicateOperation::Kind::StartsWith; break;
        case BinaryOperator::EndsWith: operation.kind = ResidentStringPredicateOperation::Kind::EndsWith; break;
        case BinaryOperator::Contains: operation.kind = ResidentStringPredicateOperation::Kind::Contains; break;
        default: {
          auto c = compare_op(op);
          if (!c) return std::nullopt;
          if (!strings && (*c == CompareOp::Eq || *c == CompareOp::NotEq)) return std::nullopt;
          operation.kind = ResidentStringPredicateOperation::Kind::Compare;
          operation.op = *c;
        }
      }
      return ResidentPropertyFilterInstruction{
          ResidentPropertyFilterInstruction::CompareString{np->binding, *np->property, operation, std::move(*operand)}};
    };
    if (auto leaf = attempt(*b->left, b->operation, *b->right)) return leaf;
    if (auto m = mirrored_comparison(b->operation)) {
      if (auto leaf = attempt(*b->right, *m, *b->left)) return leaf;
    }
    return computed(*b);
  }

  // `v:A:B` of a bound node: true where it carries every label, null where
  // it is null. A label the catalog does not know is on no node: the test
  // is false on every start node, which no row holds null; elsewhere a null
  // node would make it null, which no instruction gives, so it declines.
  Maybe<ResidentPropertyFilterInstruction> label_test(const expr::Function& f) {
    if (f.arguments.size() < 2) return std::nullopt;
    const auto* v = f.arguments[0].get<expr::Variable>();
    const auto it = v ? names_.find(v->name) : names_.end();
    if (it == names_.end() || it->second.kind != Kind::Node) return std::nullopt;
    const ResidentNodeBinding binding = it->second.binding;
    std::vector<types::LabelId> labels;
    bool unknown = false;
    for (std::size_t i = 1; i < f.arguments.size(); ++i) {
      const auto* l = f.arguments[i].get<expr::Literal>();
      if (!l || l->value.kind() != LiteralValue::Kind::String) return std::nullopt;
      const auto id = catalog_.label_id(l->value.as_string());
      if (id) labels.push_back(*id);
      unknown = unknown || !id;
    }
    if (unknown) {
      if (!nodes_bound_ && !(start_bound_ && binding.kind == ResidentNodeBinding::Kind::Start)) return std::nullopt;
      // A property no key names is null on every row: not null is false.
      using Step = execution::ResidentFilterStep;
      Step read;
      read.kind = Step::Kind::Property;
      read.binding = binding;
      Step test;
      test.kind = Step::Kind::IsNotNull;
      return ResidentPropertyFilterInstruction{ResidentPropertyFilterInstruction::Compute{{read, test}}};
    }
    sort_unique(labels);
    return ResidentPropertyFilterInstruction{ResidentPropertyFilterInstruction::NodeLabels{binding, std::move(labels)}};
  }

  // A comparison or IN whose sides are arithmetic over node properties and
  // constants, as a computed test.
  Maybe<ResidentPropertyFilterInstruction> computed(const expr::Binary& b) {
    using Step = execution::ResidentFilterStep;
    std::vector<Step> steps;
    if (!value_steps(*b.left, steps, 0)) return std::nullopt;
    Step last;
    if (b.operation == BinaryOperator::In && null_list(*b.right)) {
      Step null;
      null.kind = Step::Kind::Constant;
      null.constants.emplace_back();
      steps.push_back(std::move(null));
      last.kind = Step::Kind::Compare;
      last.operation = CompareOp::Eq;
    } else if (b.operation == BinaryOperator::In) {
      auto items = list_constant(*b.right);
      if (!items) return std::nullopt;
      last.kind = Step::Kind::In;
      last.constants = std::move(items->scalars);
      last.documents = std::move(items->documents);
    } else if (auto test = string_test(b.operation)) {
      if (!value_steps(*b.right, steps, 0)) return std::nullopt;
      last.kind = *test;
    } else {
      auto op = compare_op(b.operation);
      if (!op || !value_steps(*b.right, steps, 0)) return std::nullopt;
      last.kind = Step::Kind::Compare;
      last.operation = *op;
    }
    steps.push_back(std::move(last));
    return settle(std::move(steps));
  }

  // `x IS [NOT] NULL` of a computed value.
  Maybe<ResidentPropertyFilterInstruction> computed_null_test(const Expression& e, bool negated) {
    using Step = execution::ResidentFilterStep;
    std::vector<Step> steps;
    if (!value_steps(e, steps, 0)) return std::nullopt;
    Step last;
    last.kind = negated ? Step::Kind::IsNotNull : Step::Kind::IsNull;
    steps.push_back(std::move(last));
    return settle(std::move(steps));
  }

  static Maybe<execution::ResidentFilterStep::Kind> string_test(BinaryOperator op) noexcept {
    using K = execution::ResidentFilterStep::Kind;
    switch (op) {
      case BinaryOperator::StartsWith: return K::StartsWith;
      case BinaryOperator::EndsWith: return K::EndsWith;
      case BinaryOperator::Contains: return K::Contains;
      default: return std::nullopt;
    }
  }

  Maybe<ResidentPropertyFilterInstruction> settle(std::vector<execution::ResidentFilterStep> steps) {
    using Step = execution::ResidentFilterStep;
    if (steps.size() > 65535) return std::nullopt;
    // An integer division or modulo by a zero constant fails on every row
    // with a value: the host's from the start.
    for (std::size_t i = 1; i < steps.size(); ++i) {
      const auto& divisor = steps[i - 1];
      if ((steps[i].kind == Step::Kind::Divide || steps[i].kind == Step::Kind::Modulo) &&
          divisor.kind == Step::Kind::Constant &&
          divisor.constants.front().kind == execution::ResidentFilterConstant::Kind::Integer &&
          divisor.constants.front().integer == 0)
        return std::nullopt;
    }
    faultable_ = faultable_ || may_fault(steps);
    return ResidentPropertyFilterInstruction{ResidentPropertyFilterInstruction::Compute{std::move(steps)}};
  }

  // Appends the steps of `e`, a node property, a constant or `+ - * / %`
  // and unary `-` / `+` of such; false for anything else.
  bool value_steps(const Expression& e, std::vector<execution::ResidentFilterStep>& out, std::size_t depth) {
    using Step = execution::ResidentFilterStep;
    if (depth > 32) return false;
    if (auto np = node_property(e, names_, catalog_)) {
      Step s;
      s.kind = Step::Kind::Property;
      s.binding = np->binding;
      s.property = np->property;
      out.push_back(std::move(s));
      return true;
    }
    if (const auto* p = e.get<expr::Property>(); p && p->base) {
      // A property of the row's relationship in a column.
      const auto* v = p->base->get<expr::Variable>();
      const auto it = v ? names_.find(v->name) : names_.end();
      if (it == names_.end() || it->second.kind != Kind::Relationship) return false;
      Step s;
      s.kind = Step::Kind::RelationshipProperty;
      s.count = it->second.index;
      s.property = catalog_.property_id(p->key);
      out.push_back(std::move(s));
      return true;
    }
    if (auto c = filter_constant(e)) {
      Step s;
      s.kind = Step::Kind::Constant;
      s.constants.push_back(std::move(*c));
      out.push_back(std::move(s));
      return true;
    }
    if (const auto* u = e.get<expr::Unary>()) {
      if (!u->operand || u->operation == UnaryOperator::Not) return false;
      // A negated number literal is a constant, which cannot fail.
      if (auto c = u->operation == UnaryOperator::Negative ? scalar_constant(e, parameters_) : std::nullopt;
          c && c->kind != ScalarConstant::Kind::Boolean) {
        Step k;
        k.kind = Step::Kind::Constant;
        auto& v = k.constants.emplace_back();
        if (c->kind == ScalarConstant::Kind::Integer) {
          v.kind = execution::ResidentFilterConstant::Kind::Integer, v.integer = c->integer;
        } else {
          v.kind = execution::ResidentFilterConstant::Kind::Float, v.float_bits = std::bit_cast<std::uint64_t>(c->real);
        }
        out.push_back(std::move(k));
        return true;
      }
      if (!value_steps(*u->operand, out, depth + 1)) return false;
      Step s;
      s.kind = u->operation == UnaryOperator::Negative ? Step::Kind::Negate : Step::Kind::Positive;
      out.push_back(std::move(s));
      return true;
    }
    if (const auto* f = e.get<expr::Function>()) return function_steps(*f, out, depth);
    const auto* b = e.get<expr::Binary>();
    if (!b || !b->left || !b->right) return false;
    Step s;
    switch (b->operation) {
      case BinaryOperator::Add: s.kind = Step::Kind::Add; break;
      case BinaryOperator::Subtract: s.kind = Step::Kind::Subtract; break;
      case BinaryOperator::Multiply: s.kind = Step::Kind::Multiply; break;
      case BinaryOperator::Divide: s.kind = Step::Kind::Divide; break;
      case BinaryOperator::Modulo: s.kind = Step::Kind::Modulo; break;
      case BinaryOperator::Power: s.kind = Step::Kind::Power; break;
      case BinaryOperator::Concat: s.kind = Step::Kind::Concat; break;
      default: return false;
    }
    if (!value_steps(*b->left, out, depth + 1) || !value_steps(*b->right, out, depth + 1)) return false;
    out.push_back(std::move(s));
    return true;
  }

  // The built-ins a test computes with the host's rules: abs, power,
  // size and length (of a text, list or map), lower, toLower and upper,
  // and coalesce, which evaluates all its arguments first as the host does.
  bool function_steps(const expr::Function& f, std::vector<execution::ResidentFilterStep>& out, std::size_t depth) {
    using Step = execution::ResidentFilterStep;
    using B = BuiltinFunction;
    if (f.distinct) return false;
    B fn = f.builtin;
    if (fn == B::Unresolved) fn = builtin_of(lower_function_name(f.name));
    const std::size_t n = f.arguments.size();
    Step s;
    switch (fn) {
      case B::Abs: s.kind = Step::Kind::Abs; break;
      case B::Size:
      case B::Length:
        // A list or map of constants has a known size.
        if (n == 1) {
          if (auto items = document_size(f.arguments[0])) {
            Step k;
            k.kind = Step::Kind::Constant;
            k.constants.push_back({execution::ResidentFilterConstant::Kind::Integer, false, *items, 0, {}});
            out.push_back(std::move(k));
            return true;
          }
        }
        s.kind = Step::Kind::Size;
        break;
      case B::Lower:
      case B::ToLower: s.kind = Step::Kind::Lower; break;
      case B::Upper: s.kind = Step::Kind::Upper; break;
      case B::Power: s.kind = Step::Kind::Power; break;
      case B::Coalesce:
        if (n < 1 || n > 65535) return false;
        s.kind = Step::Kind::Coalesce;
        s.count = static_cast<std::uint16_t>(n);
        break;
      case B::ToString: s.kind = Step::Kind::ToString; break;
      case B::ToInteger: s.kind = Step::Kind::ToInteger; break;
      case B::Sign: s.kind = Step::Kind::Sign; break;
      case B::Trim: s.kind = Step::Kind::Trim; break;
      case B::LTrim: s.kind = Step::Kind::LTrim; break;
      case B::RTrim: s.kind = Step::Kind::RTrim; break;
      case B::Reverse: s.kind = Step::Kind::Reverse; break;
      case B::Left: s.kind = Step::Kind::Left; break;
      case B::Right: s.kind = Step::Kind::Right; break;
      case B::Substring: s.kind = Step::Kind::Substring; break;
      case B::Replace: s.kind = Step::Kind::Replace; break;
      default: return false;
    }
    // The host answers a call of another arity with an error unless an
    // argument is null: such calls stay the host's.
    std::size_t arity = 1;
    switch (s.kind) {
      case Step::Kind::Coalesce: arity = n; break;
      case Step::Kind::Power:
      case Step::Kind::Left:
      case Step::Kind::Right: arity = 2; break;
      case Step::Kind::Substring: arity = n == 2 ? 2 : 3; break;
      case Step::Kind::Replace: arity = 3; break;
      default: break;
    }
    if (n != arity) return false;
    for (const auto& a : f.arguments)
      if (!value_steps(a, out, depth + 1)) return false;
    if (s.kind == Step::Kind::Substring && n == 2) {
      // Without a length the rest of the text: a length no text reaches.
      Step k;
      k.kind = Step::Kind::Constant;
      k.constants.push_back(
          {execution::ResidentFilterConstant::Kind::Integer, false, std::numeric_limits<std::int64_t>::max(), 0, {}});
      out.push_back(std::move(k));
    }
    out.push_back(std::move(s));
    return true;
  }

  // The item count of a list or map literal of constants, or of a
  // parameter bound to a list or map.
  Maybe<std::int64_t> document_size(const Expression& e) const {
    if (!constant_document(e, 0)) return std::nullopt;
    if (const auto* l = e.get<expr::List>()) return static_cast<std::int64_t>(l->items.size());
    if (const auto* m = e.get<expr::Map>()) return static_cast<std::int64_t>(m->entries.size());
    const auto* p = e.get<expr::Parameter>();
    if (!p) return std::nullopt;
    auto it = parameters_.find(p->name);
    if (it == parameters_.end()) return std::nullopt;
    if (const auto* list = it->second.as_list()) return static_cast<std::int64_t>(list->size());
    if (const auto* map = it->second.as_map()) return static_cast<std::int64_t>(map->size());
    return std::nullopt;
  }

  // A null, Boolean, number or text literal, or a parameter bound to one.
  Maybe<execution::ResidentFilterConstant> filter_constant(const Expression& e) const {
    using C = execution::ResidentFilterConstant;
    C c;
    if (const auto* l = e.get<expr::Literal>()) {
      switch (l->value.kind()) {
        case LiteralValue::Kind::Null: return c;
        case LiteralValue::Kind::Boolean: c.kind = C::Kind::Boolean, c.boolean = l->value.as_bool(); return c;
        case LiteralValue::Kind::Integer: c.kind = C::Kind::Integer, c.integer = l->value.as_int(); return c;
        case LiteralValue::Kind::Float:
          c.kind = C::Kind::Float, c.float_bits = std::bit_cast<std::uint64_t>(l->value.as_float());
          return c;
        case LiteralValue::Kind::String: c.kind = C::Kind::String, c.text = std::string(l->value.as_string()); return c;
        default: return std::nullopt;
      }
    }
    if (const auto* p = e.get<expr::Parameter>()) {
      auto it = parameters_.find(p->name);
      if (it == parameters_.end()) return std::nullopt;
      return scalar_filter_constant(it->second);
    }
    return std::nullopt;
  }

  static Maybe<execution::ResidentFilterConstant> scalar_filter_constant(const execution::ResultValue& v) {
    using C = execution::ResidentFilterConstant;
    const types::ScalarValue* s = v.as_scalar();
    if (!s) return std::nullopt;
    C c;
    switch (s->kind()) {
      case types::ValueKind::Null: return c;
      case types::ValueKind::Boolean: c.kind = C::Kind::Boolean, c.boolean = s->as_boolean(); return c;
      case types::ValueKind::Integer: c.kind = C::Kind::Integer, c.integer = s->as_integer(); return c;
      case types::ValueKind::Float:
        c.kind = C::Kind::Float, c.float_bits = std::bit_cast<std::uint64_t>(s->as_float());
        return c;
      case types::ValueKind::String: c.kind = C::Kind::String, c.text = std::string(s->as_string().view()); return c;
      default: return std::nullopt;
    }
  }

  // A list or map literal of constants (at any depth): a value the host
  // builds without failing.
  bool constant_document(const Expression& e, std::size_t depth) const {
    if (depth > 32) return false;
    if (const auto* l = e.get<expr::List>()) {
      for (const auto& item : l->items) {
        if (!filter_constant(item) && !constant_document(item, depth + 1)) return false;
      }
      return true;
    }
    if (const auto* m = e.get<expr::Map>()) {
      for (const auto& entry : m->entries) {
        if (!filter_constant(entry.value) && !constant_document(entry.value, depth + 1)) return false;
      }
      return true;
    }
    if (const auto* p = e.get<expr::Parameter>()) {
      auto it = parameters_.find(p->name);
      return it != parameters_.end() && document_value(it->second);
    }
    return false;
  }

  static bool document_value(const execution::ResultValue& v) {
    if (v.as_list() || v.as_map()) return true;
    const types::ScalarValue* s = v.as_scalar();
    return s && (s->kind() == types::ValueKind::List || s->kind() == types::ValueKind::Map);
  }

  // The scalar items of a list literal of constants or of a parameter bound
  // to a list, and whether it held lists or maps besides (which no value the
  // test computes equals, and which compare null with a null); none when an
  // item is anything else.
  struct ListItems {
    std::vector<execution::ResidentFilterConstant> scalars;
    std::vector<std::string> documents;  // canonical document bytes
  };
  Maybe<ListItems> list_constant(const Expression& e) const {
    ListItems out;
    if (const auto* l = e.get<expr::List>()) {
      for (const auto& item : l->items) {
        if (auto c = filter_constant(item)) {
          out.scalars.push_back(std::move(*c));
        } else if (constant_document(item, 0)) {
          auto d = document_item(item, 0);
          if (!d) return std::nullopt;
          auto bytes = encoded_document(std::move(*d));
          if (!bytes) return std::nullopt;
          out.documents.push_back(std::move(*bytes));
        } else {
          return std::nullopt;
        }
      }
      return out;
    }
    const auto* p = e.get<expr::Parameter>();
    if (!p) return std::nullopt;
    auto it = parameters_.find(p->name);
    if (it == parameters_.end()) return std::nullopt;
    const auto* list = it->second.as_list();
    if (!list) return std::nullopt;
    for (const auto& item : *list) {
      if (auto c = scalar_filter_constant(item)) {
        out.scalars.push_back(std::move(*c));
      } else if (document_value(item)) {
        auto d = execution::result_to_document_item(item);
        if (!d) return std::nullopt;
        auto bytes = encoded_document(std::move(*d));
        if (!bytes) return std::nullopt;
        out.documents.push_back(std::move(*bytes));
      } else {
        return std::nullopt;
      }
    }
    return out;
  }

  // A list or map literal of constants (constant_document) as the value
  // tree the host builds; none where a map repeats a key.
  Maybe<types::DocumentItem> document_item(const Expression& e, std::size_t depth) const {
    if (depth > 32) return std::nullopt;
    if (auto c = filter_constant(e)) {
      using K = execution::ResidentFilterConstant::Kind;
      switch (c->kind) {
        case K::Null: return types::DocumentItem();
        case K::Boolean: return types::DocumentItem(types::ScalarValue::boolean(c->boolean));
        case K::Integer: return types::DocumentItem(types::ScalarValue::integer(c->integer));
        case K::Float: return types::DocumentItem(types::ScalarValue::float_(std::bit_cast<double>(c->float_bits)));
        case K::String: return types::DocumentItem(types::ScalarValue::string(c->text));
      }
      return std::nullopt;
    }
    if (const auto* l = e.get<expr::List>()) {
      std::vector<types::DocumentItem> items;
      items.reserve(l->items.size());
      for (const auto& item : l->items) {
        auto d = document_item(item, depth + 1);
        if (!d) return std::nullopt;
        items.push_back(std::move(*d));
      }
      return types::DocumentItem(std::move(items));
    }
    if (const auto* m = e.get<expr::Map>()) {
      types::DocumentItemMap entries;
      for (const auto& entry : m->entries) {
        auto d = document_item(entry.value, depth + 1);
        if (!d || !entries.insert(std::string_view(entry.key), std::move(*d))) return std::nullopt;
      }
      return types::DocumentItem(std::move(entries));
    }
    if (const auto* p = e.get<expr::Parameter>()) {
      auto it = parameters_.find(p->name);
      if (it == parameters_.end()) return std::nullopt;
      auto d = execution::result_to_document_item(it->second);
      if (!d) return std::nullopt;
      return std::move(*d);
    }
    return std::nullopt;
  }

  static Maybe<std::string> encoded_document(types::DocumentItem item) {
    if (item.is_scalar()) return std::nullopt;
    const types::RootKind root = item.is_map() ? types::RootKind::Map : types::RootKind::List;
    auto bytes = types::document::encode(std::move(item), root);
    if (!bytes) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }

  // A null list, literal or parameter: `x IN null` is null as `x = null` is.
  bool null_list(const Expression& e) const {
    auto c = filter_constant(e);
    return c && c->kind == execution::ResidentFilterConstant::Kind::Null;
  }

  // Whether the host could fail some row of the test: arithmetic that can
  // overflow, divide by zero or meet a value that is not a number, or a
  // property whose column may hold a value the test does not model. Only
  // `%` and `/` of a numeric column by an integer constant that can neither
  // fail nor overflow are known not to.
  bool may_fault(const std::vector<execution::ResidentFilterStep>& steps) const {
    using K = execution::ResidentFilterStep::Kind;
    const auto column_kind = [&](const execution::ResidentFilterStep& s) -> Maybe<Maybe<graph::ColumnKind>> {
      if (!s.property) return Maybe<graph::ColumnKind>();
      if (graph_.nodes().properties.is_mixed(*s.property)) return std::nullopt;
      return graph_.node_property_kind(*s.property);
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const auto& s = steps[i];
      switch (s.kind) {
        case K::Property: {
          const auto kind = column_kind(s);
          if (!kind) return true;
          if (*kind && **kind != graph::ColumnKind::Integer && **kind != graph::ColumnKind::Float &&
              **kind != graph::ColumnKind::Boolean && **kind != graph::ColumnKind::String)
            return true;
          break;
        }
        case K::Constant:
        case K::Compare:
        case K::In:
        case K::IsNull:
        case K::IsNotNull:
        case K::StartsWith:
        case K::EndsWith:
        case K::Contains:
        case K::Coalesce: break;
        case K::Modulo:
        case K::Divide: {
          if (i < 2 || steps[i - 1].kind != K::Constant || steps[i - 2].kind != K::Property) return true;
          const auto& divisor = steps[i - 1].constants.front();
          if (divisor.kind != execution::ResidentFilterConstant::Kind::Integer || divisor.integer == 0 ||
              (s.kind == K::Divide && divisor.integer == -1))
            return true;
          const auto kind = column_kind(steps[i - 2]);
          if (!kind || (*kind && **kind != graph::ColumnKind::Integer && **kind != graph::ColumnKind::Float))
            return true;
          break;
        }
        default: return true;
      }
    }
    return false;
  }

  const Names& names_;
  const graph::NameCatalog& catalog_;
  const graph::GraphStore& graph_;
  const Parameters& parameters_;
  const bool start_bound_;
  const bool nodes_bound_;
  ResidentPropertyFilterProgram program_;
  bool faultable_ = false;
};

types::Result<void> check_registers(const ResidentPropertyFilterProgram& p) {
  if (p.output >= p.instructions.size()) {
    return types::fail(ErrorCode::GpuAdmissionFailure, "resident property filter has no bounded output register");
  }
  for (std::size_t k = 0; k < p.instructions.size(); ++k) {
    bool early = true;
    std::visit(
        [&](const auto& i) {
          using T = std::decay_t<decltype(i)>;
          if constexpr (std::is_same_v<T, ResidentPropertyFilterInstruction::And> ||
                        std::is_same_v<T, ResidentPropertyFilterInstruction::Or>) {
            early = i.left < k && i.right < k;
          } else if constexpr (std::is_same_v<T, ResidentPropertyFilterInstruction::Not>) {
            early = i.operand < k;
          }
        },
        p.instructions[k].instruction);
    if (!early)
      return types::fail(ErrorCode::QueryType, "resident property filter reads a register before it is defined");
  }
  return {};
}

// ANDs `next` into `prior`, its registers shifted past the prior program's.
types::Result<void> conjoin(ResidentPropertyFilterProgram& prior, const ResidentPropertyFilterProgram& next) {
  QV_CHECK(check_registers(prior));
  QV_CHECK(check_registers(next));
  const std::size_t n = prior.instructions.size();
  auto shifted = [&](std::uint16_t r) -> Maybe<std::uint16_t> {
    if (n + r >= 65536) return std::nullopt;
    return static_cast<std::uint16_t>(n + r);
  };
  if (n >= 65536)
    return types::fail(ErrorCode::GpuAdmissionFailure, "resident property-filter register count exceeds u16");
  for (const auto& instruction : next.instructions) {
    ResidentPropertyFilterInstruction copy = instruction;
    bool fits = true;
    std::visit(
        [&](auto& i) {
          using T = std::decay_t<decltype(i)>;
          if constexpr (std::is_same_v<T, ResidentPropertyFilterInstruction::And> ||
                        std::is_same_v<T, ResidentPropertyFilterInstruction::Or>) {
            auto l = shifted(i.left), r = shifted(i.right);
            fits = l && r;
            if (fits) i.left = *l, i.right = *r;
          } else if constexpr (std::is_same_v<T, ResidentPropertyFilterInstruction::Not>) {
            auto o = shifted(i.operand);
            fits = o.has_value();
            if (fits) i.operand = *o;
          }
        },
        copy.instruction);
    if (!fits)
      return types::fail(ErrorCode::GpuAdmissionFailure, "resident property-filter register count exceeds u16");
    prior.instructions.push_back(std::move(copy));
  }
  auto output = shifted(next.output);
  if (!output)
    return types::fail(ErrorCode::GpuAdmissionFailure, "resident property-filter output register exceeds u16");
  const std::size_t m = prior.instructions.size();
  if (m >= 65536) {
    return types::fail(ErrorCode::GpuAdmissionFailure, "resident property-filter conjunction register exceeds u16");
  }
  prior.instructions.push_back(
      ResidentPropertyFilterInstruction{ResidentPropertyFilterInstruction::And{prior.output, *output}});
  prior.output = static_cast<std::uint16_t>(m);
  return prior.validate();
}

// ---- projections

Maybe<ResidentOutput> expression_source(const Expression& e, const Names& names, const graph::NameCatalog& catalog) {
  if (const auto* v = e.get<expr::Variable>()) {
    auto it = names.find(v->name);
    if (it == names.end()) return std::nullopt;
    ResidentOutput s = it->second;
    s.name.clear();
    return s;
  }
  if (const auto* p = e.get<expr::Property>()) {
    if (!p->base) return std::nullopt;
    const auto* v = p->base->get<expr::Variable>();
    if (!v) return std::nullopt;
    auto it = names.find(v->name);
    if (it == names.end()) return std::nullopt;
    ResidentOutput s;
    switch (it->second.kind) {
      case Kind::Node: {
        auto id = catalog.property_id(p->key);
        if (!id) return std::nullopt;
        s.kind = Kind::IntegerProperty;
        s.binding = it->second.binding;
        s.property = *id;
        return s;
      }
      case Kind::Relationship:
        s.kind = Kind::RelationshipProperty;
        s.index = it->second.index;
        s.property = catalog.property_id(p->key);
        return s;
      case Kind::Sample:
        // Map keys: the host's lookup is exact.
        if (p->key == "time") return s.kind = Kind::SampleTime, s;
        if (p->key == "value") return s.kind = Kind::SampleValue, s;
        return std::nullopt;
      case Kind::Window:
        if (p->key == "start") return s.kind = Kind::WindowStart, s;
        if (p->key == "end") return s.kind = Kind::WindowEnd, s;
        return std::nullopt;
      default: return std::nullopt;
    }
  }
  if (const auto* f = e.get<expr::Function>()) {
    // id(x) of a bound node or relationship, as the host reads it.
    if (f->distinct || f->name.size() != 1 || !types::ascii_iequals(f->name[0], "id") || f->arguments.size() != 1) {
      return std::nullopt;
    }
    const auto* v = f->arguments[0].get<expr::Variable>();
    if (!v) return std::nullopt;
    auto it = names.find(v->name);
    if (it == names.end()) return std::nullopt;
    ResidentOutput s = it->second;
    s.name.clear();
    if (s.kind == Kind::Node) return s.kind = Kind::NodeId, s;
    if (s.kind == Kind::Relationship) return s.kind = Kind::RelationshipId, s;
    return std::nullopt;
  }
  if (const auto* n = e.get<expr::IsNull>()) {
    if (!n->expression) return std::nullopt;
    const auto* p = n->expression->get<expr::Property>();
    if (!p || !p->base) return std::nullopt;
    const auto* v = p->base->get<expr::Variable>();
    if (!v) return std::nullopt;
    auto it = names.find(v->name);
    if (it == names.end() || it->second.kind != Kind::Node) return std::nullopt;
    ResidentOutput s;
    s.kind = Kind::NullTest;
    s.binding = it->second.binding;
    s.property = catalog.property_id(p->key);
    s.negated = n->negated;
    return s;
  }
  return std::nullopt;
}

struct Aggregate {
  ResidentGroupAggregate aggregate;
  bool square_root;
};

Maybe<Aggregate> root_aggregate(const Expression& e) {
  const auto* f = e.get<expr::Function>();
  if (!f || f->name.empty()) return std::nullopt;
  std::string name;
  for (std::size_t i = 0; i < f->name.size(); ++i) {
    if (i) name += ".";
    for (char c : f->name[i]) name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (name == "count") return Aggregate{ResidentGroupAggregate::CountValues, false};
  if (name == "sum") return Aggregate{ResidentGroupAggregate::Sum, false};
  if (name == "avg") return Aggregate{ResidentGroupAggregate::Average, false};
  if (name == "min") return Aggregate{ResidentGroupAggregate::Minimum, false};
  if (name == "max") return Aggregate{ResidentGroupAggregate::Maximum, false};
  if (name == "stdev") return Aggregate{ResidentGroupAggregate::SampleVariance, true};
  if (name == "stdevp") return Aggregate{ResidentGroupAggregate::PopulationVariance, true};
  if (name == "variance") return Aggregate{ResidentGroupAggregate::SampleVariance, false};
  if (name == "variancep") return Aggregate{ResidentGroupAggregate::PopulationVariance, false};
  return std::nullopt;
}

struct GroupingSpec {
  std::optional<ResidentI64Projection> key;
  std::vector<ResidentI64Projection> further_keys;
  std::optional<ResidentI64Projection> value;
  ResidentGroupAggregate aggregate = ResidentGroupAggregate::CountRows;
  bool square_root = false;
  bool distinct_relationships = false;
  bool distinct_values = false;
};

struct PathVariable {
  std::string name;
  bool directed_single_hop = false;
};

class Compiler {
 public:
  Compiler(const PhysicalPlan& plan, const CompileInputs& in) : plan_(plan), in_(in) {}

  types::Result<std::optional<CompiledResidentPlan>> run();

 private:
  using Answer = types::Result<std::optional<CompiledResidentPlan>>;
  static Answer none() { return std::optional<CompiledResidentPlan>(); }

  types::Result<bool> first_match(const op::Match& m);
  types::Result<bool> later_match(const op::Match& m);
  types::Result<bool> extend_path(const Pattern& p, const std::string& start, bool optional);
  bool later_optional_match(const op::Match& m);
  types::Result<bool> filter(const Expression& predicate);
  bool project(const Projection& projection, bool keeps_scope);
  bool group_projection(const Projection& projection);
  bool distinct_group_projection(const Projection& projection);
  bool sort(const std::vector<SortItem>& items);
  bool history(const HistoryClause& clause, const WindowClause* window);
  types::Result<bool> settle_faultable();

  const graph::NameCatalog& catalog() const { return *in_.catalog; }
  const Parameters& parameters() const { return *in_.parameters; }

  const PhysicalPlan& plan_;
  const CompileInputs& in_;
  execution::ResidentNodePipelineRequest request_;
  Names names_;
  std::vector<ResidentOutput> outputs_;
  std::vector<ResidentExpansion> hops_;
  std::optional<PathVariable> path_;
  std::vector<GroupingSpec> groups_;
  std::optional<execution::ResidentTemporalPipelineRequest> temporal_;  // HISTORY: nothing but projections follow
  bool prior_was_program_ = false;
  // A computed test could fail a row on the host (see settle_faultable).
  bool faultable_ = false;
  bool optional_first_ = false;
  bool optional_hop_ = false;
  bool limited_ = false;  // a SKIP or LIMIT was taken: later filters and orders would act before it
  bool limit_given_ = false;
  bool projected_ = false;
  bool grouped_ = false;  // an aggregating or DISTINCT projection, which must be last
  std::uint32_t last_optional_scope_ = UINT32_MAX;
};

types::Result<bool> Compiler::first_match(const op::Match& m) {
  const Pattern& p = m.pattern;
  if (p.selector.kind != PathSelector::Kind::All || p.mode != PathMode::DifferentRelationships) return false;
  if (p.steps.size() > 65536) return false;
  auto labels = resolve_labels(p.start.labels, catalog());
  if (!labels) return false;
  if (m.optional) {
    if (!p.steps.empty() || !p.start.properties.empty()) return false;
    optional_first_ = true;
    last_optional_scope_ = m.scope;
  }
  request_.labels = std::move(*labels);
  request_.initial_optional = m.optional;
  const std::string start = p.start.variable ? *p.start.variable : kHiddenStart;
  names_[start] = node_source(ResidentNodeBinding::start());
  if (p.start.variable) outputs_.push_back(named(node_source(ResidentNodeBinding::start()), start));
  if (!QV_TRY(extend_path(p, start, m.optional))) return false;
  if (p.variable && !m.optional)
    path_ =
        PathVariable{*p.variable, p.steps.size() == 1 && p.steps[0].relationship.direction != Direction::Undirected};
  return true;
}

// A later MATCH that walks on from the start node of a first MATCH of one
// node: the same rows as one pattern, since no earlier relationship can
// repeat across the two.
types::Result<bool> Compiler::later_match(const op::Match& m) {
  const Pattern& p = m.pattern;
  if (m.optional || !hops_.empty() || optional_first_ || optional_hop_ || request_.correlated_optional || limited_ ||
      temporal_ || projected_ || path_ || p.variable || p.steps.empty() || p.steps.size() > 65536 ||
      p.selector.kind != PathSelector::Kind::All || p.mode != PathMode::DifferentRelationships || !p.start.variable) {
    return false;
  }
  const auto bound = names_.find(*p.start.variable);
  if (bound == names_.end() || bound->second.kind != Kind::Node ||
      bound->second.binding.kind != ResidentNodeBinding::Kind::Start) {
    return false;
  }
  auto labels = resolve_labels(p.start.labels, catalog());
  if (!labels) return false;
  if (faultable_) {
    // The host tests the rows before this MATCH walks on from them, so the
    // filters so far test the start rows before the hops. A label or map
    // of this MATCH would narrow those rows first: the test that may fail
    // would miss rows the host tests. So a label new to the start node is
    // a start filter after them; a map still declines.
    if (!p.start.properties.empty()) return false;
    std::vector<types::LabelId> added;
    for (const types::LabelId l : *labels)
      if (!std::binary_search(request_.labels.begin(), request_.labels.end(), l)) added.push_back(l);
    sort_unique(added);
    if (!added.empty()) {
      ResidentPropertyFilterProgram program;
      program.instructions.push_back(
          {ResidentPropertyFilterInstruction::NodeLabels{ResidentNodeBinding::start(), std::move(added)}});
      request_.property_filters.push_back(std::move(program));
    }
    if (request_.property_filters.size() > 65535) return false;
    request_.start_property_filters = static_cast<std::uint16_t>(request_.property_filters.size());
    return extend_path(p, *p.start.variable, false);
  }
  request_.labels.insert(request_.labels.end(), labels->begin(), labels->end());
  sort_unique(request_.labels);
  return extend_path(p, *p.start.variable, false);
}

// The start node's map and the pattern's hops, from the start node `start`.
types::Result<bool> Compiler::extend_path(const Pattern& p, const std::string& start, bool optional) {
  std::vector<ResidentPropertyFilterInstruction> map_tests;
  for (const auto& entry : p.start.properties) {
    auto key = catalog().property_id(entry.key);
    if (!key) return false;
    auto value = integer_constant(entry.value, parameters());
    if (value && in_.graph->node_property_kind(*key) == graph::ColumnKind::Integer) {
      request_.predicates.push_back({ResidentNodeBinding::start(), *key, CompareOp::Eq, *value});
      continue;
    }
    auto test = map_entry_test(ResidentNodeBinding::start(), *key, entry.value, *in_.graph, parameters());
    if (!test) return false;
    map_tests.push_back(std::move(*test));
  }
  std::string source = start;
  for (std::size_t i = 0; i < p.steps.size(); ++i) {
    const PatternStep& step = p.steps[i];
    const bool last = i + 1 == p.steps.size();
    const auto& node = step.node.variable;
    const bool loop = node && *node == source;
    if (node && !loop && names_.contains(*node)) return false;
    if (step.relationship.variable && names_.contains(*step.relationship.variable)) return false;
    const ResidentNodeBinding end =
        last ? ResidentNodeBinding::end() : ResidentNodeBinding::intermediate(static_cast<std::uint16_t>(i));
    auto hop = fixed_expansion(step, loop, catalog(), parameters(), *in_.graph, end, optional ? nullptr : &map_tests);
    if (!hop) return false;
    hops_.push_back(std::move(*hop));
    if (step.relationship.variable) {
      ResidentOutput r;
      r.kind = Kind::Relationship;
      r.index = static_cast<std::uint16_t>(i);
      names_[*step.relationship.variable] = r;
      outputs_.push_back(named(r, *step.relationship.variable));
    }
    if (node && !loop) {
      names_[*node] = node_source(end);
      outputs_.push_back(named(node_source(end), *node));
      source = *node;
    } else if (!node) {
      // No variable can name an anonymous node, so no later step loops to it.
      source = kHiddenStart + "_" + std::to_string(i);
    }
  }
  if (!map_tests.empty()) {
    ResidentPropertyFilterProgram program = conjunction(std::move(map_tests));
    QV_CHECK(program.validate());
    request_.property_filters.push_back(std::move(program));
  }
  return true;
}

bool Compiler::later_optional_match(const op::Match& m) {
  const Pattern& p = m.pattern;
  if (!m.optional || p.variable || p.selector.kind != PathSelector::Kind::All ||
      p.mode != PathMode::DifferentRelationships || p.steps.size() != 1 || !p.start.labels.empty() ||
      !p.start.properties.empty() || !p.start.variable) {
    return false;
  }
  // Two patterns of one OPTIONAL MATCH are null-extended together.
  if (m.scope == last_optional_scope_) return false;
  last_optional_scope_ = m.scope;
  const PatternStep& step = p.steps[0];
  const auto start = names_.find(*p.start.variable);
  if (start == names_.end() || start->second.kind != Kind::Node) return false;
  if (hops_.empty() && !optional_hop_ && !request_.correlated_optional) {
    // The pipeline's single optional hop, from the start node.
    if (start->second.binding.kind != ResidentNodeBinding::Kind::Start) return false;
    const auto& node = step.node.variable;
    const bool loop = node && *node == *p.start.variable;
    if (node && !loop && names_.contains(*node)) return false;
    if (step.relationship.variable && names_.contains(*step.relationship.variable)) return false;
    auto hop = fixed_expansion(step, loop, catalog(), parameters(), *in_.graph, ResidentNodeBinding::end(), nullptr);
    if (!hop) return false;
    hop->optional = true;
    hops_.push_back(std::move(*hop));
    optional_hop_ = true;
    if (step.relationship.variable) {
      ResidentOutput r;
      r.kind = Kind::Relationship;
      names_[*step.relationship.variable] = r;
      outputs_.push_back(named(r, *step.relationship.variable));
    }
    if (node && !loop) {
      names_[*node] = node_source(ResidentNodeBinding::end());
      outputs_.push_back(named(node_source(ResidentNodeBinding::end()), *node));
    }
    return true;
  }
  if (request_.correlated_optional || optional_hop_) return false;
  for (const auto& [_, source] : names_) {
    if (source.kind == Kind::Relationship || source.kind == Kind::RelationshipProperty) return false;
  }
  if (!step.node.variable || !step.relationship.variable) return false;
  const auto target = names_.find(*step.node.variable);
  if (target == names_.end() || target->second.kind != Kind::Node) return false;
  if (names_.contains(*step.relationship.variable)) return false;
  const bool loop = *step.node.variable == *p.start.variable;
  auto hop = fixed_expansion(step, loop, catalog(), parameters(), *in_.graph, target->second.binding, nullptr);
  if (!hop) return false;
  request_.correlated_optional =
      execution::ResidentCorrelatedOptionalExpansion{start->second.binding, target->second.binding, std::move(*hop)};
  ResidentOutput r;
  r.kind = Kind::Relationship;
  r.index = static_cast<std::uint16_t>(hops_.size());  // after every hop's column
  names_[*step.relationship.variable] = r;
  outputs_.push_back(named(r, *step.relationship.variable));
  return true;
}

// `e` with every label test of a node no row holds null that names a label
// the catalog does not know as FALSE: it is on no node. No row holds a null
// start node unless the first MATCH is OPTIONAL (`start_bound`), nor a null
// node at all without anything optional (`nodes_bound`).
Expression unknown_labels_false(const Expression& e, const Names& names, const graph::NameCatalog& catalog,
                                bool start_bound, bool nodes_bound) {
  Expression out = e;
  if (!start_bound) return out;
  std::vector<Expression*> stack{&out};
  while (!stack.empty()) {
    Expression* x = stack.back();
    stack.pop_back();
    if (is_reserved_call(*x, kEntityLabelPredicateName)) {
      const auto& f = *x->get<expr::Function>();
      const auto* v = f.arguments.empty() ? nullptr : f.arguments[0].get<expr::Variable>();
      const auto it = v ? names.find(v->name) : names.end();
      const bool start = it != names.end() && it->second.kind == Kind::Node &&
                         (nodes_bound || it->second.binding.kind == ResidentNodeBinding::Kind::Start);
      const bool unknown =
          std::any_of(f.arguments.begin() + (f.arguments.empty() ? 0 : 1), f.arguments.end(), [&](const Expression& a) {
            const auto* l = a.get<expr::Literal>();
            return l && l->value.kind() == LiteralValue::Kind::String && !catalog.label_id(l->value.as_string());
          });
      if (start && unknown) *x = Expression::boolean(false);
      continue;
    }
    for (const Expression* child : expression::children(*x)) stack.push_back(const_cast<Expression*>(child));
  }
  return out;
}

types::Result<bool> Compiler::filter(const Expression& predicate) {
  // `NOT n:Done` before any node carries Done holds on every row: no test.
  const bool nodes_bound =
      !optional_first_ && !optional_hop_ && !request_.correlated_optional &&
      std::none_of(hops_.begin(), hops_.end(), [](const ResidentExpansion& h) { return h.optional; });
  if (literal_boolean(fold(unknown_labels_false(predicate, names_, catalog(), !optional_first_, nodes_bound), names_,
                           catalog(), *in_.graph),
                      true)) {
    prior_was_program_ = false;
    return true;
  }
  const Expression folded = fold(predicate, names_, catalog(), *in_.graph);
  if (literal_boolean(folded, true)) {
    prior_was_program_ = false;
    return true;
  }
  const std::size_t last_column = hops_.size() - (hops_.empty() ? 0 : 1) + (request_.correlated_optional ? 1 : 0);
  if (auto r = relationship_null_predicate(folded, names_, last_column)) {
    prior_was_program_ = false;
    // The pipeline drops those rows before its row filters; after a test
    // that may fail it is a row filter of its own, after that test.
    if (faultable_) {
      if (last_column > 65535) return false;
      ResidentPropertyFilterProgram program;
      program.instructions.push_back(
          {ResidentPropertyFilterInstruction::RelationshipIsNull{static_cast<std::uint16_t>(last_column), !*r}});
      request_.property_filters.push_back(std::move(program));
      return true;
    }
    if (request_.relationship_null_filter) return false;
    request_.relationship_null_filter = *r;
    return true;
  }
  if (auto t = relationship_type_test(folded, names_, parameters())) {
    std::vector<types::RelationshipTypeId> named;
    for (const auto& type : t->types) {
      if (auto id = catalog().relationship_type_id(type)) named.push_back(*id);
    }
    sort_unique(named);
    // After a test that may fail, narrowing the hop would drop rows that
    // test meets on the host: the type is a row filter of its own.
    if (faultable_) {
      if (t->column > hops_.size() || (t->column == hops_.size() && !request_.correlated_optional)) return false;
      ResidentPropertyFilterProgram program;
      program.instructions.push_back({ResidentPropertyFilterInstruction::RelationshipType{
          static_cast<std::uint16_t>(t->column), std::move(named)}});
      request_.property_filters.push_back(std::move(program));
      prior_was_program_ = false;
      return true;
    }
    // The hop keeps only the types both its pattern and the test name; an
    // optional hop or a join must null-extend instead, and no hop can
    // express "no type at all".
    if (t->column >= hops_.size() || hops_[t->column].optional) return false;
    auto& kept = hops_[t->column].relationship_types;
    if (!kept.empty()) {
      std::erase_if(named,
                    [&](types::RelationshipTypeId id) { return !std::binary_search(kept.begin(), kept.end(), id); });
    }
    if (named.empty()) return false;
    kept = std::move(named);
    prior_was_program_ = false;
    return true;
  }
  std::optional<ResidentPropertyFilterProgram> program;
  bool faults = false;
  if (auto p = integer_predicate(folded, names_, catalog(), parameters());
      p && in_.graph->node_property_kind(p->property) == graph::ColumnKind::Integer) {
    // The integer tests run before the row filters; after a test that may
    // fail this one is a row filter after it, as on the host.
    if (!faultable_) {
      prior_was_program_ = false;
      request_.predicates.push_back(*p);
      return true;
    }
    program = integer_test(*p);
  } else {
    FilterLowering lowering(names_, catalog(), *in_.graph, parameters(), !optional_first_, nodes_bound);
    program = lowering.lower(folded);
    if (!program) return false;
    faults = lowering.faultable();
  }
  QV_CHECK(program->validate());
  faultable_ = faultable_ || faults;
  // A test that may fail runs on the rows the filters before it kept, as
  // on the host: it joins no program before it.
  if (prior_was_program_ && !faults) {
    if (request_.property_filters.empty()) {
      return types::fail(ErrorCode::Internal, "resident property-filter merge lost its prior program");
    }
    QV_CHECK(conjoin(request_.property_filters.back(), *program));
  } else {
    request_.property_filters.push_back(std::move(*program));
  }
  prior_was_program_ = true;
  return true;
}

// A computed test that may fail must meet every row the host's filter
// meets, so that a row the host fails also fails the run, which then leaves
// the statement to the host. The host tests the WHERE on the rows of the
// whole pattern (its labels, maps, types and hops), one filter after the
// other, each on the rows the ones before it kept; the pipeline's row
// filters run after every hop, one after the other, on the same rows. So
// from the first test that may fail on, every test is a row filter in its
// written place: integer tests, relationship type tests and relationship
// null tests too, which would otherwise narrow the rows before the row
// filters (see filter). Filters before a later MATCH test the start rows
// before its hops, as the host does (see later_match). An optional hop or
// join after such a test keeps every row it extends (null-extended where
// nothing matches), and a filter after one meets the host's rows; a filter
// of the OPTIONAL MATCH itself is declined anyway.
types::Result<bool> Compiler::settle_faultable() {
  // A filter after a first OPTIONAL MATCH of one node meets the row of
  // nulls the pipeline makes only at the end.
  if (optional_first_) return false;
  return true;
}

bool Compiler::project(const Projection& projection, bool keeps_scope) {
  if (projection.distinct || projection.items.empty()) return false;
  std::size_t stars = 0;
  for (const auto& item : projection.items) stars += item.expression.get<expr::Star>() ? 1 : 0;
  if (stars > 0) {
    const auto& only = projection.items.front();
    if (stars > 1 || projection.items.size() != 1 || only.alias || path_) return false;
    if (names_.empty()) return false;
    std::vector<ResidentOutput> outputs;
    for (const auto& [name, source] : names_) {
      if (!name.empty() && name[0] == '\0') return false;
      outputs.push_back(named(source, name));
    }
    outputs_ = std::move(outputs);
    return true;
  }
  Names next = keeps_scope ? names_ : Names{};
  std::vector<ResidentOutput> outputs = keeps_scope ? outputs_ : std::vector<ResidentOutput>{};
  std::vector<std::string> seen;
  for (const auto& item : projection.items) {
    auto source = expression_source(item.expression, names_, catalog());
    if (!source) return false;
    std::string name = item.column_name();
    // Two items of one name would publish one column where the host has two.
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) return false;
    seen.push_back(name);
    next[name] = *source;
    std::erase_if(outputs, [&](const ResidentOutput& o) { return o.name == name; });
    outputs.push_back(named(*source, name));
  }
  names_ = std::move(next);
  outputs_ = std::move(outputs);
  return true;
}

bool Compiler::group_projection(const Projection& projection) {
  if (projection.distinct || projection.items.empty()) return false;
  std::vector<std::string> seen;
  // The keys in projection order; groups are keyed by their tuple.
  std::vector<ResidentI64Projection> keys;
  std::vector<GroupingSpec> specs;
  std::vector<ResidentOutput> outputs;
  for (const auto& item : projection.items) {
    std::string name = item.column_name();
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) return false;
    seen.push_back(name);
    auto aggregate = root_aggregate(item.expression);
    if (!aggregate) {
      auto source = expression_source(item.expression, names_, catalog());
      // The backends key groups by a tuple of at most 32 keys.
      if (!source || source->kind != Kind::IntegerProperty || keys.size() >= 32) return false;
      ResidentOutput out;
      out.kind = Kind::GroupKey;
      out.index = static_cast<std::uint16_t>(keys.size());
      keys.push_back(ResidentI64Projection{source->binding, *source->property});
      outputs.push_back(named(out, name));
      continue;
    }
    const auto& call = *item.expression.get<expr::Function>();
    if (call.arguments.size() != 1) return false;
    const Expression& argument = call.arguments[0];
    GroupingSpec spec;
    spec.aggregate = aggregate->aggregate;
    spec.square_root = aggregate->square_root;
    const bool count = spec.aggregate == ResidentGroupAggregate::CountValues;
    if (call.distinct && count && argument.get<expr::Property>()) {
      // A property's different values per group.
      auto source = expression_source(argument, names_, catalog());
      if (!source || source->kind != Kind::IntegerProperty) return false;
      spec.value = ResidentI64Projection{source->binding, *source->property};
      spec.distinct_values = true;
    } else if (call.distinct) {
      if (!count) return false;
      const auto* v = argument.get<expr::Variable>();
      if (!v) return false;
      auto it = names_.find(v->name);
      // The pipeline counts distinct relationships of its last column only.
      const bool relationship =
          it != names_.end() && it->second.kind == Kind::Relationship &&
          it->second.index + std::size_t{1} == hops_.size() + (request_.correlated_optional ? 1 : 0);
      const bool path = path_ && path_->name == v->name && path_->directed_single_hop;
      if (!relationship && !path) return false;
      spec.aggregate = ResidentGroupAggregate::CountRows;
      spec.distinct_relationships = true;
    } else if (count && argument.get<expr::Star>()) {
      spec.aggregate = ResidentGroupAggregate::CountRows;
    } else {
      auto source = expression_source(argument, names_, catalog());
      if (count && source && (source->kind == Kind::Node || source->kind == Kind::Relationship)) {
        spec.aggregate = ResidentGroupAggregate::CountRows;
      } else {
        if (!source || source->kind != Kind::IntegerProperty) return false;
        spec.value = ResidentI64Projection{source->binding, *source->property};
      }
    }
    if (specs.size() >= 65536) return false;
    ResidentOutput out;
    out.kind = Kind::Aggregate;
    out.index = static_cast<std::uint16_t>(specs.size());
    outputs.push_back(named(out, name));
    specs.push_back(spec);
  }
  if (specs.empty()) return false;
  const bool distinct_relationships =
      std::any_of(specs.begin(), specs.end(), [](const GroupingSpec& s) { return s.distinct_relationships; });
  if (distinct_relationships && (!keys.empty() || specs.size() != 1)) return false;
  for (auto& spec : specs) {
    if (keys.empty()) continue;
    spec.key = keys.front();
    spec.further_keys.assign(keys.begin() + 1, keys.end());
  }
  groups_ = std::move(specs);
  outputs_ = std::move(outputs);
  return true;
}

bool Compiler::distinct_group_projection(const Projection& projection) {
  if (!projection.distinct || projection.items.size() != 1) return false;
  const auto& item = projection.items.front();
  if (expression::contains_aggregate(item.expression)) return false;
  auto source = expression_source(item.expression, names_, catalog());
  if (!source || source->kind != Kind::IntegerProperty) return false;
  GroupingSpec spec;
  spec.key = ResidentI64Projection{source->binding, *source->property};
  groups_ = {spec};
  ResidentOutput out;
  out.kind = Kind::GroupKey;
  outputs_ = {named(out, item.column_name())};
  return true;
}

bool Compiler::sort(const std::vector<SortItem>& items) {
  if (items.empty()) return false;
  std::vector<execution::ResidentNodeOrder> orders;
  for (const auto& item : items) {
    auto source = expression_source(item.expression, names_, catalog());
    if (!source || source->kind != Kind::IntegerProperty) return false;
    orders.push_back({source->binding, *source->property, !item.ascending, !item.ascending});
  }
  request_.orders = std::move(orders);
  return true;
}

// HISTORY (with WINDOW) over the pipeline's rows: one node's samples, after
// every filter, order and cut of the node rows.
bool Compiler::history(const HistoryClause& clause, const WindowClause* window) {
  // The host extends the null rows of an optional match too; the pipeline
  // samples matched nodes only.
  if (temporal_ || optional_first_ || optional_hop_ || request_.correlated_optional) return false;
  // The temporal answer keeps the last relationship column only.
  for (const auto& [_, source] : names_) {
    if ((source.kind == Kind::Relationship || source.kind == Kind::RelationshipProperty) &&
        source.index + std::size_t{1} != hops_.size())
      return false;
  }
  const auto target = names_.find(clause.target.variable);
  TemporalSpecInputs spec;
  spec.target = target == names_.end() ? nullptr : &target->second;
  spec.start_labels = request_.labels;
  spec.hops = hops_;
  spec.temporal_store = in_.temporal_store;
  spec.catalog = in_.catalog;
  spec.parameters = in_.parameters;
  spec.sequence_bound = in_.sequence_bound;
  spec.row_budget = in_.row_budget;
  auto request = temporal_spec(clause, window, spec);
  if (!request) return false;
  if (names_.contains(clause.variable)) return false;
  ResidentOutput sample;
  sample.kind = Kind::Sample;
  names_[clause.variable] = sample;
  outputs_.push_back(named(sample, clause.variable));
  if (window) {
    if (names_.contains(window->variable)) return false;
    ResidentOutput w;
    w.kind = Kind::Window;
    names_[window->variable] = w;
    outputs_.push_back(named(w, window->variable));
  }
  temporal_ = std::move(request);
  return true;
}

types::Result<std::optional<CompiledResidentPlan>> Compiler::run() {
  if (!plan_.read_only || plan_.at_time || !plan_.union_branches.empty()) return none();
  const auto& ops = plan_.operators;
  if (ops.empty()) return none();
  const auto* first = ops.front().get<op::Match>();
  if (!first) return none();
  request_.project = in_.project;
  request_.layers = plan_.visible_layers;
  if (!QV_TRY(first_match(*first))) return none();
  for (std::size_t i = 1; i < ops.size(); ++i) {
    const PhysicalOperator& o = ops[i];
    // A grouping projection ends the plan.
    if (grouped_) return none();
    const bool was_program = prior_was_program_;
    prior_was_program_ = false;
    if (o.get<op::CardinalityCheckpoint>()) {
      prior_was_program_ = was_program;
      continue;
    }
    if (const auto* m = o.get<op::Match>()) {
      if (!m->optional) {
        if (!QV_TRY(later_match(*m))) return none();
        continue;
      }
      if (limited_ || temporal_ || !later_optional_match(*m)) return none();
      // The filters right after an OPTIONAL MATCH belong to it: the host
      // null-extends a row none of whose matches passes them.
      if (i + 1 < ops.size() && ops[i + 1].get<op::Filter>()) return none();
      continue;
    }
    if (const auto* f = o.get<op::Filter>()) {
      if (optional_first_ || limited_ || temporal_) return none();
      prior_was_program_ = was_program;
      if (!QV_TRY(filter(f->predicate))) return none();
      continue;
    }
    if (const auto* p = o.get<op::Project>()) {
      projected_ = true;
      const bool aggregating = std::any_of(p->projection.items.begin(), p->projection.items.end(),
                                           [](const ProjectionItem& item) { return root_aggregate(item.expression); });
      const bool any_aggregate =
          std::any_of(p->projection.items.begin(), p->projection.items.end(),
                      [](const ProjectionItem& item) { return expression::contains_aggregate(item.expression); });
      if ((aggregating || any_aggregate || p->projection.distinct) && temporal_) return none();
      if (aggregating || any_aggregate) {
        if (p->extends_scope || !aggregating || !group_projection(p->projection)) return none();
        grouped_ = true;
      } else if (p->projection.distinct) {
        if (p->extends_scope || !distinct_group_projection(p->projection)) return none();
        grouped_ = true;
      } else if (!project(p->projection, p->extends_scope)) {
        return none();
      }
      continue;
    }
    if (const auto* s = o.get<op::OrderBy>()) {
      if (limited_ || temporal_ || !sort(s->items)) return none();
      continue;
    }
    if (const auto* t = o.get<op::TopK>()) {
      if (limited_ || temporal_ || !sort(t->items)) return none();
      request_.limit = std::min(request_.limit, t->limit);
      limit_given_ = true;
      limited_ = true;
      continue;
    }
    if (const auto* s = o.get<op::Skip>()) {
      if (temporal_) return none();
      auto n = non_negative_constant(s->count, parameters());
      if (!n) return none();
      request_.offset = types::sat_add(request_.offset, *n);
      // Rows a LIMIT before this SKIP let through are skipped from them.
      if (limit_given_) request_.limit = request_.limit > *n ? request_.limit - *n : 0;
      limited_ = true;
      continue;
    }
    if (const auto* l = o.get<op::Limit>()) {
      if (temporal_) return none();
      auto n = non_negative_constant(l->count, parameters());
      if (!n) return none();
      request_.limit = std::min(request_.limit, *n);
      limit_given_ = true;
      limited_ = true;
      continue;
    }
    if (const auto* h = o.get<op::History>()) {
      if (!history(h->history, nullptr)) return none();
      continue;
    }
    if (const auto* hw = o.get<op::HistoryWindow>()) {
      if (!history(hw->history, &hw->window)) return none();
      continue;
    }
    // WINDOW alone, UNWIND, writes, SEARCH, CALL and the rest.
    return none();
  }
  // A read without RETURN publishes its bound names in the host's order.
  if (outputs_.empty() || !projected_) return none();
  if (optional_first_ && (!hops_.empty() || grouped_)) return none();
  if ((optional_hop_ || request_.correlated_optional) && grouped_) return none();
  if (temporal_ && !temporal_outputs_supported(outputs_)) return none();

  if (faultable_ && !QV_TRY(settle_faultable())) return none();
  if (!hops_.empty()) {
    request_.expansion = std::move(hops_.front());
    request_.continuations.assign(std::make_move_iterator(hops_.begin() + 1), std::make_move_iterator(hops_.end()));
  }
  std::sort(request_.predicates.begin(), request_.predicates.end(),
            [](const auto& a, const auto& b) { return predicate_key(a) < predicate_key(b); });
  request_.predicates.erase(std::unique(request_.predicates.begin(), request_.predicates.end()),
                            request_.predicates.end());
  for (const auto& o : outputs_) {
    if (o.kind == Kind::IntegerProperty) request_.integer_projections.push_back({o.binding, *o.property});
    if (o.kind == Kind::NullTest) request_.property_null_projections.push_back({o.binding, o.property, o.negated});
  }
  auto by_binding = [](const auto& a, const auto& b) {
    const auto pa = a.property ? std::make_optional(a.property->value) : std::nullopt;
    const auto pb = b.property ? std::make_optional(b.property->value) : std::nullopt;
    return std::tie(a.binding, pa) < std::tie(b.binding, pb);
  };
  std::sort(request_.integer_projections.begin(), request_.integer_projections.end(), [](const auto& a, const auto& b) {
    return std::make_tuple(a.binding, a.property.value) < std::make_tuple(b.binding, b.property.value);
  });
  request_.integer_projections.erase(
      std::unique(request_.integer_projections.begin(), request_.integer_projections.end()),
      request_.integer_projections.end());
  std::sort(request_.property_null_projections.begin(), request_.property_null_projections.end(),
            [&](const auto& a, const auto& b) {
              if (by_binding(a, b)) return true;
              if (by_binding(b, a)) return false;
              return a.negated < b.negated;
            });
  request_.property_null_projections.erase(
      std::unique(request_.property_null_projections.begin(), request_.property_null_projections.end()),
      request_.property_null_projections.end());
  const bool grouping = !groups_.empty();
  if (!limit_given_ && !grouping && !temporal_) request_.limit = types::sat_add(in_.row_budget, std::uint64_t{1});
  request_.max_output_rows = grouping || temporal_ ? UINT64_MAX : in_.row_budget;

  CompiledResidentPlan out;
  out.outputs = std::move(outputs_);
  out.pipeline = std::move(request_);
  if (temporal_) {
    out.temporal = std::move(temporal_);
    out.temporal->pipeline = out.pipeline;
  }
  for (std::size_t i = 0; i < groups_.size(); ++i) {
    execution::ResidentNodeGroupPipelineRequest g;
    g.pipeline = out.pipeline;
    g.key = groups_[i].key;
    for (const ResidentI64Projection& k : groups_[i].further_keys) g.further_keys.push_back({k, false});
    g.value = groups_[i].value;
    g.max_output_rows = in_.row_budget;
    g.aggregate = groups_[i].aggregate;
    g.square_root = groups_[i].square_root;
    g.distinct_relationships = groups_[i].distinct_relationships;
    g.distinct_values = groups_[i].distinct_values;
    if (i == 0) {
      out.group = std::move(g);
    } else {
      out.additional_groups.push_back(std::move(g));
    }
  }
  return std::optional<CompiledResidentPlan>(std::move(out));
}

// ---- the identity self-join

enum class IdentityKind { Node, Relationship };
struct IdentityScan {
  IdentityKind kind;
  std::string name;
  std::uint32_t scope;
};

bool bare_node(const NodePattern& n) {
  return n.labels.empty() && n.properties.empty() && !n.property_predicate_present;
}

Maybe<IdentityScan> identity_scan(const PhysicalOperator& o) {
  const auto* m = o.get<op::Match>();
  if (!m || m->optional) return std::nullopt;
  const Pattern& p = m->pattern;
  if (p.variable || p.selector.kind != PathSelector::Kind::All || p.mode != PathMode::DifferentRelationships) {
    return std::nullopt;
  }
  const auto k = m->access_path.kind();
  if (k != ScanAccessKind::Unplanned && k != ScanAccessKind::AllNodes) return std::nullopt;
  if (!bare_node(p.start)) return std::nullopt;
  if (p.steps.empty()) {
    if (!p.start.variable) return std::nullopt;
    return IdentityScan{IdentityKind::Node, *p.start.variable, m->scope};
  }
  if (p.start.variable || p.steps.size() != 1) return std::nullopt;
  const auto& r = p.steps[0].relationship;
  const auto& end = p.steps[0].node;
  if (r.direction != Direction::Outgoing || !r.types.empty() || !fixed_length(r) || !r.variable) return std::nullopt;
  if (end.variable || !bare_node(end)) return std::nullopt;
  return IdentityScan{IdentityKind::Relationship, *r.variable, m->scope};
}

bool is_variable(const Expression& e, std::string_view name) {
  const auto* v = e.get<expr::Variable>();
  return v && v->name == name;
}

}  // namespace

std::optional<PhysicalPlan> collapse_identity_self_join(const PhysicalPlan& plan) {
  const auto& ops = plan.operators;
  std::size_t i = 0;
  auto pass = [&] {
    if (i < ops.size() && ops[i].get<op::CardinalityCheckpoint>()) return ++i, true;
    return false;
  };
  if (ops.empty()) return std::nullopt;
  auto a = identity_scan(ops[i++]);
  if (!a) return std::nullopt;
  const bool a_pass = pass();
  const std::size_t a_pass_index = i - 1;
  if (i >= ops.size()) return std::nullopt;
  const auto* carry = ops[i++].get<op::Project>();
  if (!carry || carry->extends_scope || carry->projection.distinct || carry->projection.items.size() != 1) {
    return std::nullopt;
  }
  const auto& carried = carry->projection.items[0];
  if (carried.alias || carried.column_name() != a->name || !is_variable(carried.expression, a->name)) {
    return std::nullopt;
  }
  if (i >= ops.size()) return std::nullopt;
  auto b = identity_scan(ops[i++]);
  if (!b || b->kind != a->kind || b->name == a->name || b->scope == a->scope) return std::nullopt;
  pass();
  if (i >= ops.size()) return std::nullopt;
  const auto* f = ops[i++].get<op::Filter>();
  if (!f) return std::nullopt;
  const auto* eq = f->predicate.get<expr::Binary>();
  if (!eq || eq->operation != BinaryOperator::Equal || !eq->left || !eq->right) return std::nullopt;
  if (!((is_variable(*eq->left, a->name) && is_variable(*eq->right, b->name)) ||
        (is_variable(*eq->left, b->name) && is_variable(*eq->right, a->name)))) {
    return std::nullopt;
  }
  if (i >= ops.size()) return std::nullopt;
  const auto* count = ops[i++].get<op::Project>();
  if (!count || count->extends_scope || count->projection.distinct || count->projection.items.size() != 1) {
    return std::nullopt;
  }
  const auto* call = count->projection.items[0].expression.get<expr::Function>();
  if (!call || call->distinct || call->name.size() != 1 || !types::ascii_iequals(call->name[0], "count") ||
      call->arguments.size() != 1 || !is_variable(call->arguments[0], b->name)) {
    return std::nullopt;
  }
  if (i != ops.size()) return std::nullopt;
  PhysicalPlan out = plan;
  out.operators.clear();
  out.operators.push_back(ops[0]);
  if (a_pass) out.operators.push_back(ops[a_pass_index]);
  PhysicalOperator counted = *std::prev(ops.end());
  auto& item = counted.get<op::Project>()->projection.items[0];
  item.expression.get<expr::Function>()->arguments[0] = Expression::variable(a->name);
  out.operators.push_back(std::move(counted));
  return out;
}

types::Result<std::optional<CompiledResidentPlan>> compile(const PhysicalPlan& plan, const CompileInputs& inputs) {
  if (!inputs.catalog || !inputs.graph || !inputs.parameters) return std::optional<CompiledResidentPlan>();
  if (!plan.read_only || plan.at_time || !plan.union_branches.empty()) return std::optional<CompiledResidentPlan>();
  if (auto rewritten = collapse_identity_self_join(plan)) return Compiler(*rewritten, inputs).run();
  return Compiler(plan, inputs).run();
}

}  // namespace qv::cypher::resident
