// The compiled predicates, projections and steps of the list forms.

#include "cypher/exec/element_program.h"

#include <cmath>

#include <fmt/format.h>

#include "cypher/exec/binary.h"
#include "cypher/exec/evaluator.h"
#include "types/float_bits.h"

namespace qv::cypher::exec {

using execution::BindingValue;
using types::ErrorCode;
using types::Result;
using types::ScalarValue;
using types::ValueKind;
using value::ScalarRef;

namespace {

std::unexpected<types::Error> query_type(const char* message) { return types::fail(ErrorCode::QueryType, message); }

// Past this depth the form keeps the general evaluator.
constexpr int kDepth = 32;

bool plain(const ScalarValue& s) { return s.kind() != ValueKind::List && s.kind() != ValueKind::Map; }

// The value of a plain scalar read from outside the form, or none.
std::optional<ScalarValue> plain_scalar(const ResultValue& v) {
  const ScalarValue* s = v.as_scalar();
  if (!s || !plain(*s)) return std::nullopt;
  return *s;
}

// A key of the element or accumulator: null for a null base or a missing
// key, false where the general evaluator answers.
bool read_key(const ElementView& base, const std::string& key, ScalarRef& out) {
  switch (base.kind) {
    case ElementView::Kind::Null: out.set_null(); return true;
    case ElementView::Kind::ValueMap: {
      const ResultValue* v = base.value_map->find(key);
      if (!v) {
        out.set_null();
        return true;
      }
      const ScalarValue* s = v->as_scalar();
      if (!s || !plain(*s)) return false;
      out.borrow(*s);
      return true;
    }
    case ElementView::Kind::BindingMap: return read_binding_map_key(*base.binding_map, key, out);
    default: return false;
  }
}

bool read_whole(const ElementView& v, ScalarRef& out) {
  if (v.kind == ElementView::Kind::Null) {
    out.set_null();
    return true;
  }
  if (v.kind != ElementView::Kind::Scalar) return false;
  out.borrow(*v.scalar);
  return true;
}

bool is_comparison(BinaryOperator op) {
  using enum BinaryOperator;
  return op == Equal || op == NotEqual || op == Less || op == LessOrEqual || op == Greater || op == GreaterOrEqual;
}

bool is_integer_arithmetic(BinaryOperator op) {
  using enum BinaryOperator;
  return op == Add || op == Subtract || op == Multiply || op == Divide || op == Modulo;
}

// A comparison of two integers (is_comparison(op)).
bool integer_comparison(BinaryOperator op, std::int64_t a, std::int64_t c) {
  using enum BinaryOperator;
  switch (op) {
    case Equal: return a == c;
    case NotEqual: return a != c;
    case Less: return a < c;
    case LessOrEqual: return a <= c;
    case Greater: return a > c;
    default: return a >= c;
  }
}

// The integer arithmetic of scalar_operator (is_integer_arithmetic(op)):
// the value in `v`, or the operator's error text.
const char* integer_arithmetic(BinaryOperator op, std::int64_t a, std::int64_t c, std::int64_t& v) {
  const auto f = execution::arithmetic::integer(*arithmetic_operator(op), a, c, v);
  return f == execution::arithmetic::Failure::None ? nullptr : execution::arithmetic::message(f);
}

// The integer operators as scalar_operator has them for two integers:
// false for the others; else the value in `out`, or the operator's error
// in `error`.
bool integer_operator(BinaryOperator op, std::int64_t a, std::int64_t c, ScalarValue& out, const char*& error) {
  if (is_comparison(op)) {
    out = ScalarValue::boolean(integer_comparison(op, a, c));
    return true;
  }
  if (!is_integer_arithmetic(op)) return false;
  std::int64_t v = 0;
  error = integer_arithmetic(op, a, c, v);
  if (!error) out = ScalarValue::integer(v);
  return true;
}

// The arithmetic operators of evaluate_binary for two numbers that are not
// both integers (power for any two): false for the other operators.
bool float_operator(BinaryOperator op, const ScalarValue& a, const ScalarValue& c, ScalarValue& out) {
  auto number = [](const ScalarValue& s) {
    return s.kind() == ValueKind::Integer ? static_cast<double>(s.as_integer()) : s.as_float();
  };
  const auto o = arithmetic_operator(op);
  if (!o) return false;
  out = ScalarValue::float_(types::canonicalize_nan(execution::arithmetic::floating(*o, number(a), number(c))));
  return true;
}

bool is_number(const ScalarValue& s) { return s.kind() == ValueKind::Integer || s.kind() == ValueKind::Float; }

bool integer_of(const ElementView& v, std::int64_t& out) {
  if (v.kind != ElementView::Kind::Scalar || v.scalar->kind() != ValueKind::Integer) return false;
  out = v.scalar->as_integer();
  return true;
}

}  // namespace

bool read_binding_map_key(const BindingValue::Map& map, const std::string& key, ScalarRef& out) {
  const BindingValue* b = map.find(key);
  if (!b) {
    out.set_null();
    return true;
  }
  const ResultValue* v = b->as_value();
  const ScalarValue* s = v ? v->as_scalar() : nullptr;
  if (!s || !plain(*s)) return false;
  out.borrow(*s);
  return true;
}

// A constant's, the element's or the accumulator's scalar where it lies;
// null for anything else.
const ScalarValue* ElementProgram::leaf(const Node& n, const ElementView& element, const ElementView& accumulator) {
  switch (n.op) {
    case Op::Constant: return &n.constant;
    case Op::Element: return element.kind == ElementView::Kind::Scalar ? element.scalar : nullptr;
    case Op::Accumulator: return accumulator.kind == ElementView::Kind::Scalar ? accumulator.scalar : nullptr;
    default: return nullptr;
  }
}

ElementView ElementView::of(const ScalarValue& s) noexcept {
  if (s.is_null()) return {};
  if (!plain(s)) return {Kind::Other};
  return {Kind::Scalar, &s};
}

ElementView ElementView::of(const ResultValue& v) noexcept {
  if (const ScalarValue* s = v.as_scalar()) return of(*s);
  if (const ResultValue::Map* m = v.as_map()) return {Kind::ValueMap, nullptr, m};
  return {Kind::Other};
}

ElementView ElementView::of(const BindingValue& b) noexcept {
  if (b.is_absent()) return {};
  if (const ResultValue* v = b.as_value()) return of(*v);
  if (const BindingValue::Map* m = b.as_map()) return {Kind::BindingMap, nullptr, nullptr, m};
  return {Kind::Other};
}

Result<int> ElementProgram::truth(const ScalarRef& v) {
  if (v.is_null()) return 0;
  if (v.kind() == ValueKind::Boolean) return v.held().as_boolean() ? 1 : -1;
  return types::fail(ErrorCode::QueryType, "predicate expression must be BOOLEAN or NULL");
}

std::optional<ElementProgram> ElementProgram::compile(const Expression& expression, std::string_view element,
                                                      std::string_view accumulator, const Row& row, const EvalEnv& env,
                                                      bool value_root) {
  // A variable or a map's key passes its binding along (absent stays
  // absent, an entity a reference): the binding evaluator answers those.
  if (value_root && (expression.kind() == ExpressionKind::Property || expression.kind() == ExpressionKind::Variable)) {
    return std::nullopt;
  }
  ElementProgram p;
  if (!p.add(expression, element, accumulator, row, env, 0)) return std::nullopt;
  if (p.nodes_[0].op == Op::Binary && !p.add_step(0, true)) p.chain_.clear();
  return p;
}

std::optional<std::uint8_t> ElementProgram::add_step(std::uint32_t i, bool root) {
  const Node& n = nodes_[i];
  Step s;
  s.op = n.op;
  switch (n.op) {
    case Op::Constant:
      if (n.constant.kind() != ValueKind::Integer) return std::nullopt;
      s.constant = n.constant.as_integer();
      break;
    case Op::Element:
    case Op::Accumulator: break;
    case Op::ElementKey:
    case Op::AccumulatorKey: s.node = i; break;
    case Op::Binary: {
      if (!is_integer_arithmetic(n.binary) && !(root && is_comparison(n.binary))) return std::nullopt;
      auto l = add_step(n.left, false);
      if (!l) return std::nullopt;
      auto r = add_step(n.right, false);
      if (!r) return std::nullopt;
      s.binary = n.binary;
      s.left = *l;
      s.right = *r;
      if (root) chain_compares_ = is_comparison(n.binary);
      break;
    }
    default: return std::nullopt;
  }
  if (chain_.size() >= kChainSteps) return std::nullopt;
  chain_.push_back(s);
  return static_cast<std::uint8_t>(chain_.size() - 1);
}

Result<bool> ElementProgram::run_chain(const ElementView& element, const ElementView& accumulator,
                                       ScalarRef& out) const {
  // Both operands of every operator are computed before it, in the tree's
  // order, so the first error is the tree's.
  std::int64_t r[kChainSteps];
  const std::size_t last = chain_.size() - 1;
  for (std::size_t k = 0; k < last; ++k) {
    const Step& s = chain_[k];
    switch (s.op) {
      case Op::Constant: r[k] = s.constant; break;
      case Op::Element:
        if (!integer_of(element, r[k])) return false;
        break;
      case Op::Accumulator:
        if (!integer_of(accumulator, r[k])) return false;
        break;
      case Op::ElementKey:
      case Op::AccumulatorKey: {
        ScalarRef v;
        if (!read_key(s.op == Op::ElementKey ? element : accumulator, nodes_[s.node].key, v) ||
            v.kind() != ValueKind::Integer) {
          return false;
        }
        r[k] = v.held().as_integer();
        break;
      }
      default:
        if (const char* error = integer_arithmetic(s.binary, r[s.left], r[s.right], r[k])) return query_type(error);
        break;
    }
  }
  const Step& root = chain_[last];
  if (chain_compares_) {
    out.set(ScalarValue::boolean(integer_comparison(root.binary, r[root.left], r[root.right])));
    return true;
  }
  std::int64_t v = 0;
  if (const char* error = integer_arithmetic(root.binary, r[root.left], r[root.right], v)) return query_type(error);
  out.set(ScalarValue::integer(v));
  return true;
}

std::optional<std::uint32_t> ElementProgram::add(const Expression& e, std::string_view element,
                                                 std::string_view accumulator, const Row& row, const EvalEnv& env,
                                                 int depth) {
  if (depth > kDepth) return std::nullopt;
  const auto at = static_cast<std::uint32_t>(nodes_.size());
  nodes_.emplace_back();
  auto node = [&]() -> Node& { return nodes_[at]; };
  switch (e.kind()) {
    case ExpressionKind::Literal: {
      ScalarValue s = value::scalar_of_literal(e.get<expr::Literal>()->value);
      if (!plain(s)) return std::nullopt;
      node().constant = std::move(s);
      return at;
    }
    case ExpressionKind::Parameter: {
      const auto& name = e.get<expr::Parameter>()->name;
      auto it = env.context.parameters.find(name);
      if (it == env.context.parameters.end()) {
        // Reported when evaluation reaches it, as the evaluator does.
        node().op = Op::Failure;
        node().error = types::Error(ErrorCode::QueryType, fmt::format("parameter `${}` is missing", name));
        return at;
      }
      auto s = plain_scalar(it->second);
      if (!s) return std::nullopt;
      node().constant = std::move(*s);
      return at;
    }
    case ExpressionKind::Variable: {
      const auto& name = e.get<expr::Variable>()->name;
      if (name == element) {
        node().op = Op::Element;
        return at;
      }
      if (!accumulator.empty() && name == accumulator) {
        node().op = Op::Accumulator;
        return at;
      }
      const BindingValue* b = row.get(name);
      if (!b || b->is_absent()) return at;  // null
      const ResultValue* v = b->as_value();
      auto s = v ? plain_scalar(*v) : std::nullopt;
      if (!s) return std::nullopt;
      node().constant = std::move(*s);
      return at;
    }
    case ExpressionKind::Property: {
      const auto& prop = *e.get<expr::Property>();
      const auto* base = prop.base->get<expr::Variable>();
      if (!base) return std::nullopt;
      if (base->name == element) {
        node().op = Op::ElementKey;
      } else if (!accumulator.empty() && base->name == accumulator) {
        node().op = Op::AccumulatorKey;
      } else {
        return std::nullopt;
      }
      node().key = prop.key;
      return at;
    }
    case ExpressionKind::Binary: {
      const auto& b = *e.get<expr::Binary>();
      node().op = Op::Binary;
      node().binary = b.operation;
      auto l = add(*b.left, element, accumulator, row, env, depth + 1);
      if (!l) return std::nullopt;
      auto r = add(*b.right, element, accumulator, row, env, depth + 1);
      if (!r) return std::nullopt;
      node().left = *l;
      node().right = *r;
      return at;
    }
    case ExpressionKind::IsNull: {
      const auto& n = *e.get<expr::IsNull>();
      node().op = Op::IsNull;
      node().negated = n.negated;
      auto c = add(*n.expression, element, accumulator, row, env, depth + 1);
      if (!c) return std::nullopt;
      node().left = *c;
      return at;
    }
    case ExpressionKind::Unary: {
      const auto& u = *e.get<expr::Unary>();
      // Over a literal (a negative number, say): computed now, its error
      // kept for when evaluation reaches it.
      if (const auto* lit = u.operand->get<expr::Literal>()) {
        auto v = evaluate_unary(u.operation, ResultValue(value::scalar_of_literal(lit->value)));
        if (!v) {
          node().op = Op::Failure;
          node().error = v.error();
          return at;
        }
        auto s = plain_scalar(*v);
        if (!s) return std::nullopt;
        node().constant = std::move(*s);
        return at;
      }
      node().op = Op::Unary;
      node().unary = u.operation;
      auto c = add(*u.operand, element, accumulator, row, env, depth + 1);
      if (!c) return std::nullopt;
      node().left = *c;
      return at;
    }
    default: return std::nullopt;
  }
}

Result<bool> ElementProgram::eval(std::uint32_t i, const ElementView& element, const ElementView& accumulator,
                                  const EvalEnv& env, ScalarRef& out) const {
  const Node& n = nodes_[i];
  switch (n.op) {
    case Op::Constant: out.borrow(n.constant); return true;
    case Op::Failure: return std::unexpected(*n.error);
    case Op::Element: return read_whole(element, out);
    case Op::Accumulator: return read_whole(accumulator, out);
    case Op::ElementKey: return read_key(element, n.key, out);
    case Op::AccumulatorKey: return read_key(accumulator, n.key, out);
    case Op::Binary: {
      // Both sides are evaluated whatever the left one gives, AND and OR
      // too; a leaf is read where it lies. Two integers take the integer
      // operators of scalar_operator without copying either operand.
      ScalarRef l, r;
      const ScalarValue* a = leaf(nodes_[n.left], element, accumulator);
      const bool left_leaf = a != nullptr;
      if (!a) {
        if (!QV_TRY(eval(n.left, element, accumulator, env, l))) return false;
        if (!l.lends()) a = &l.held();
      }
      const ScalarValue* c = leaf(nodes_[n.right], element, accumulator);
      const bool right_leaf = c != nullptr;
      if (!c) {
        if (!QV_TRY(eval(n.right, element, accumulator, env, r))) return false;
        if (!r.lends()) c = &r.held();
      }
      if (a && c && a->kind() == ValueKind::Integer && c->kind() == ValueKind::Integer) {
        ScalarValue v;
        const char* error = nullptr;
        if (integer_operator(n.binary, a->as_integer(), c->as_integer(), v, error)) {
          if (error) return query_type(error);
          out.set(v);
          return true;
        }
      }
      if (a && c && is_number(*a) && is_number(*c)) {
        ScalarValue v;
        if (float_operator(n.binary, *a, *c, v)) {
          out.set(v);
          return true;
        }
      }
      if (left_leaf) l.borrow(*a);
      if (right_leaf) r.borrow(*c);
      if (QV_TRY(scalar_operator(n.binary, l, r, out))) return true;
      ResultValue v = QV_TRY(
          evaluate_binary(ResultValue(std::move(l).take()), n.binary, ResultValue(std::move(r).take()), env.regexes));
      const ScalarValue* s = v.as_scalar();
      if (!s || !plain(*s)) return false;
      out.set(*s);
      return true;
    }
    case Op::IsNull: {
      const Node& c = nodes_[n.left];
      // The whole element or accumulator is null or not, whatever it holds.
      if (c.op == Op::Element || c.op == Op::Accumulator) {
        const ElementView& v = c.op == Op::Element ? element : accumulator;
        out.set(ScalarValue::boolean((v.kind == ElementView::Kind::Null) != n.negated));
        return true;
      }
      ScalarRef v;
      if (!QV_TRY(eval(n.left, element, accumulator, env, v))) return false;
      out.set(ScalarValue::boolean(v.is_null() != n.negated));
      return true;
    }
    case Op::Unary: {
      ScalarRef v;
      if (!QV_TRY(eval(n.left, element, accumulator, env, v))) return false;
      ResultValue r = QV_TRY(evaluate_unary(n.unary, ResultValue(std::move(v).take())));
      const ScalarValue* s = r.as_scalar();
      if (!s || !plain(*s)) return false;
      out.set(*s);
      return true;
    }
  }
  return false;
}

}  // namespace qv::cypher::exec
