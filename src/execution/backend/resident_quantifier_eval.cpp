#include "execution/backend/resident_quantifier_eval.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "execution/backend/execution_backend.h"
#include "execution/result/value.h"
#include "types/float_bits.h"
#include "execution/result/number_compare.h"

namespace qv::execution {

using types::ErrorCode;
using Value = ResidentQuantifierValue;
using VKind = ResidentQuantifierValue::Kind;
using Expr = ResidentQuantifierExpression;
using EKind = ResidentQuantifierExpression::Kind;
using Row = ResidentQuantifierRow;

namespace {

std::unexpected<types::Error> query_type(std::string_view message) {
  return types::fail(ErrorCode::QueryType, "{}", message);
}
// A value the host computes in a way this evaluator does not reproduce.
std::unexpected<types::Error> not_reproduced(std::string_view what) {
  return types::fail(ErrorCode::QueryType, "resident quantifier evaluation does not reproduce {}", what);
}

constexpr std::string_view kNotBoolean = "resident quantifier predicate produced a non-Boolean value";

enum class Order : std::uint8_t { Less, Equal, Greater, Unknown, Unordered };
enum class Truth : std::uint8_t { False, True, Null };

Value boolean(bool b) { return Value::of_boolean(b); }
Value truth_value(Truth t) { return t == Truth::Null ? Value::null() : boolean(t == Truth::True); }
Value float_value(double d) { return Value::of_float(types::canonicalize_nan(d)); }

bool is_number(const Value& v) { return v.kind == VKind::Integer || v.kind == VKind::Float; }
double as_double(const Value& v) { return v.kind == VKind::Integer ? static_cast<double>(v.integer) : v.as_float(); }

template <typename T>
Order cmp(const T& a, const T& b) {
  return a < b ? Order::Less : (b < a ? Order::Greater : Order::Equal);
}

// The integer against a float that is not a NaN, exactly.
Order compare_integer_float(std::int64_t i, double f) {
  const int c = number_compare::integer_vs_float(i, f);
  return c < 0 ? Order::Less : (c > 0 ? Order::Greater : Order::Equal);
}
Order reverse(Order o) { return o == Order::Less ? Order::Greater : (o == Order::Greater ? Order::Less : o); }

int scalar_class(VKind k) {
  switch (k) {
    case VKind::Integer:
    case VKind::Float: return 1;
    case VKind::Boolean: return 2;
    case VKind::String: return 3;
    default: return 0;
  }
}

bool structured(const Value& v) { return v.kind == VKind::List || v.kind == VKind::Map; }

types::Result<Order> compare(const Value& a, const Value& b) {
  if (structured(a) || structured(b)) return not_reproduced("the ordering of lists and maps");
  if (a.kind == VKind::Null || b.kind == VKind::Null) return Order::Unknown;
  if (is_number(a) && is_number(b)) {
    if (a.kind == VKind::Integer && b.kind == VKind::Integer) return cmp(a.integer, b.integer);
    if (a.kind == VKind::Float && std::isnan(a.as_float())) return Order::Unordered;
    if (b.kind == VKind::Float && std::isnan(b.as_float())) return Order::Unordered;
    if (a.kind == VKind::Integer) return compare_integer_float(a.integer, b.as_float());
    if (b.kind == VKind::Integer) return reverse(compare_integer_float(b.integer, a.as_float()));
    return cmp(a.as_float(), b.as_float());
  }
  if (scalar_class(a.kind) != scalar_class(b.kind)) return Order::Unknown;
  if (a.kind == VKind::Boolean) return cmp(a.boolean, b.boolean);
  return cmp(std::string_view(a.text), std::string_view(b.text));
}

types::Result<Truth> equal(const Value& a, const Value& b) {
  if (structured(a) || structured(b)) return not_reproduced("the equality of lists and maps");
  if (a.kind == VKind::Null || b.kind == VKind::Null) return Truth::Null;
  if (is_number(a) && is_number(b)) {
    const Order o = QV_TRY(compare(a, b));
    return o == Order::Equal ? Truth::True : Truth::False;
  }
  if (scalar_class(a.kind) != scalar_class(b.kind)) return Truth::False;
  if (a.kind == VKind::Boolean) return a.boolean == b.boolean ? Truth::True : Truth::False;
  return a.text == b.text ? Truth::True : Truth::False;
}

// -1 false, 1 true, 0 null.
types::Result<int> truth_of(const Value& v) {
  if (v.kind == VKind::Null) return 0;
  if (v.kind != VKind::Boolean) return query_type(kNotBoolean);
  return v.boolean ? 1 : -1;
}

std::unexpected<types::Error> over_capacity(std::string_view message) {
  return types::fail(ErrorCode::ResultBudgetExceeded, "{}", message);
}

// Lists concatenate, or take the other value at their end or front, up to
// the admitted capacity.
types::Result<Value> add(const Value& a, const Value& b, std::uint64_t capacity) {
  if (a.kind == VKind::List) {
    if (b.kind == VKind::List) {
      if (a.items.size() + b.items.size() > capacity) {
        return over_capacity("resident quantifier list addition exceeded its admitted capacity");
      }
      Value out = a;
      out.items.insert(out.items.end(), b.items.begin(), b.items.end());
      return out;
    }
    if (a.items.size() >= capacity) {
      return over_capacity("resident quantifier list append exceeded its admitted capacity");
    }
    Value out = a;
    out.items.push_back(b);
    return out;
  }
  if (a.kind == VKind::String && b.kind == VKind::String) {
    if (b.text.size() > a.text.max_size() - a.text.size()) {
      return over_capacity("resident quantifier string concatenation exceeds host capacity");
    }
    return Value::of_string(a.text + b.text);
  }
  if (b.kind == VKind::List) {
    if (b.items.size() >= capacity) {
      return over_capacity("resident quantifier list prepend exceeded its admitted capacity");
    }
    Value out = b;
    out.items.insert(out.items.begin(), a);
    return out;
  }
  if (a.kind == VKind::Integer && b.kind == VKind::Integer) {
    std::int64_t out = 0;
    const auto f = arithmetic::integer(arithmetic::Operator::Add, a.integer, b.integer, out);
    if (f != arithmetic::Failure::None) return query_type(arithmetic::message(f));
    return Value::of_integer(out);
  }
  if (a.kind == VKind::Null || b.kind == VKind::Null) return Value::null();
  if (is_number(a) && is_number(b))
    return float_value(arithmetic::floating(arithmetic::Operator::Add, as_double(a), as_double(b)));
  return query_type("resident quantifier arithmetic received incompatible values");
}

types::Result<Value> arithmetic_value(const Value& a, ResidentQuantifierBinary op, const Value& b) {
  const auto arithmetic_operator = resident_quantifier_arithmetic(op);
  if (!arithmetic_operator) return types::fail(ErrorCode::Internal, "invalid resident quantifier arithmetic operation");
  if (a.kind == VKind::Null || b.kind == VKind::Null) return Value::null();
  const arithmetic::Operator o = *arithmetic_operator;
  if (a.kind == VKind::Integer && b.kind == VKind::Integer) {
    std::int64_t out = 0;
    const auto f = arithmetic::integer(o, a.integer, b.integer, out);
    if (f != arithmetic::Failure::None) return query_type(arithmetic::message(f));
    return Value::of_integer(out);
  }
  if (!is_number(a) || !is_number(b)) return query_type("resident quantifier arithmetic received incompatible values");
  return float_value(arithmetic::floating(o, as_double(a), as_double(b)));
}

// An ordering's answer for one of the four ordering operators.
types::Result<Value> ordering(Order o, ResidentQuantifierBinary op) {
  using B = ResidentQuantifierBinary;
  if (o == Order::Unknown) return Value::null();
  if (o == Order::Unordered) return boolean(false);
  switch (op) {
    case B::Less: return boolean(o == Order::Less);
    case B::LessOrEqual: return boolean(o != Order::Greater);
    case B::Greater: return boolean(o == Order::Greater);
    case B::GreaterOrEqual: return boolean(o != Order::Less);
    default: return types::fail(ErrorCode::Internal, "invalid resident quantifier comparison operation");
  }
}

types::Result<Value> binary(const Value& a, ResidentQuantifierBinary op, const Value& b, std::uint64_t capacity) {
  using B = ResidentQuantifierBinary;
  switch (op) {
    case B::Or:
    case B::Xor:
    case B::And: {
      const int x = QV_TRY(truth_of(a));
      const int y = QV_TRY(truth_of(b));
      if (op == B::Or) {
        if (x == 1 || y == 1) return boolean(true);
        if (x == 0 || y == 0) return Value::null();
        return boolean(false);
      }
      if (op == B::And) {
        if (x == -1 || y == -1) return boolean(false);
        if (x == 0 || y == 0) return Value::null();
        return boolean(true);
      }
      if (x == 0 || y == 0) return Value::null();
      return boolean(x != y);
    }
    case B::Equal:
    case B::NotEqual: {
      Truth t = QV_TRY(equal(a, b));
      if (op == B::NotEqual && t != Truth::Null) t = t == Truth::True ? Truth::False : Truth::True;
      return truth_value(t);
    }
    case B::Less:
    case B::LessOrEqual:
    case B::Greater:
    case B::GreaterOrEqual: return ordering(QV_TRY(compare(a, b)), op);
    case B::Add: return add(a, b, capacity);
    case B::Subtract:
    case B::Multiply:
    case B::Divide:
    case B::Modulo: return arithmetic_value(a, op, b);
    case B::StartsWith:
    case B::EndsWith:
    case B::Contains: {
      if (a.kind != VKind::String || b.kind != VKind::String) return Value::null();
      const std::string_view x = a.text, y = b.text;
      if (op == B::StartsWith) return boolean(x.starts_with(y));
      if (op == B::EndsWith) return boolean(x.ends_with(y));
      return boolean(x.find(y) != std::string_view::npos);
    }
  }
  return query_type("unknown binary operator");
}

types::Result<Value> unary(ResidentQuantifierUnary op, Value v) {
  using U = ResidentQuantifierUnary;
  if (v.kind == VKind::Null) return v;
  switch (op) {
    case U::Not:
      if (v.kind == VKind::Boolean) return boolean(!v.boolean);
      return query_type(kNotBoolean);
    case U::Positive:
      if (is_number(v)) return v;
      return query_type("unary plus requires a number");
    case U::Negative:
      if (v.kind == VKind::Integer) {
        std::int64_t out = 0;
        const auto f = arithmetic::negate(v.integer, out);
        if (f != arithmetic::Failure::None) return query_type(arithmetic::message(f));
        return Value::of_integer(out);
      }
      if (v.kind == VKind::Float) {
        v.float_bits ^= std::uint64_t{1} << 63;
        return v;
      }
      return query_type("unary minus requires a number");
  }
  return query_type("unary minus requires a number");
}

types::Result<Value> code_points(std::string_view text) {
  std::uint64_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (n > static_cast<std::uint64_t>(INT64_MAX)) return over_capacity("size() exceeds i64");
  return Value::of_integer(static_cast<std::int64_t>(n));
}

class Evaluator {
 public:
  Evaluator(std::uint64_t list_capacity, const types::CancellationToken& cancel)
      : list_capacity_(list_capacity), cancel_(cancel) {}

  types::Result<Value> eval(const Expr& e, Row& row) {
    if (cancel_.is_cancelled()) return types::fail(backend_cancelled());
    if (e.kind == EKind::Binary || e.kind == EKind::Unary || e.kind == EKind::IsNull) {
      if (const auto s = scalar(e, row)) return s->value();
    }
    switch (e.kind) {
      case EKind::Slot: {
        if (e.slot >= row.size() || !row[e.slot]) {
          return types::fail(ErrorCode::CorruptStorage, "quantifier slot is absent");
        }
        return *row[e.slot];
      }
      case EKind::Literal: return e.literal;
      case EKind::Property: {
        Value base = QV_TRY(eval(e.children[0], row));
        if (base.kind == VKind::Null) return base;
        if (base.kind != VKind::Map)
          return query_type("resident quantifier property access requires a map or entity handle");
        for (auto& entry : base.entries) {
          if (entry.key == e.key) return std::move(entry.value);
        }
        return Value::null();
      }
      case EKind::List: {
        if (e.children.size() > list_capacity_) {
          return over_capacity("resident quantifier list exceeded its admitted capacity");
        }
        std::vector<Value> items;
        items.reserve(e.children.size());
        for (const auto& c : e.children) items.push_back(QV_TRY(eval(c, row)));
        return Value::of_list(std::move(items));
      }
      case EKind::Map: {
        Value out;
        out.kind = VKind::Map;
        for (std::size_t i = 0; i < e.children.size(); ++i) {
          Value v = QV_TRY(eval(e.children[i], row));
          out.entries.push_back({e.keys[i], std::move(v)});
        }
        return out;
      }
      case EKind::Case: return eval_case(e, row);
      case EKind::ListComprehension: return comprehension(e, row);
      case EKind::Predicate: return quantified(e, row);
      case EKind::Function: return function(e, row);
      case EKind::Unary: return unary(e.unary, QV_TRY(eval(e.children[0], row)));
      case EKind::Binary: {
        // Made only for an operand that is not read in place.
        std::optional<Value> left, right;
        const Value* a = QV_TRY(operand(e.children[0], row, left));
        const Value* b = QV_TRY(operand(e.children[1], row, right));
        return binary(*a, e.binary, *b, list_capacity_);
      }
      case EKind::IsNull: {
        const Value v = QV_TRY(eval(e.children[0], row));
        return boolean((v.kind == VKind::Null) != e.negated);
      }
    }
    return query_type("unknown quantifier expression");
  }

 private:
  // A slot or a literal is read in place; anything else is evaluated into
  // `storage`.
  types::Result<const Value*> operand(const Expr& e, Row& row, std::optional<Value>& storage) {
    if (e.kind == EKind::Literal) return &e.literal;
    if (e.kind == EKind::Slot && e.slot < row.size() && row[e.slot]) return &*row[e.slot];
    storage.emplace(QV_TRY(eval(e, row)));
    return &*storage;
  }

  // Null, Boolean, Integer and Float operands and results, without making a
  // value per node: the common case of row expressions. Anything else, and
  // every error, is left to the general evaluation, which then evaluates the
  // expression from the start (expressions have no effects) and gives its
  // own answer or error. The rules are the general ones restricted to these
  // kinds.
  struct Scalar {
    VKind kind = VKind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t float_bits = 0;

    static std::optional<Scalar> of(const Value& v) {
      switch (v.kind) {
        case VKind::Null:
        case VKind::Boolean:
        case VKind::Integer:
        case VKind::Float: return Scalar{v.kind, v.boolean, v.integer, v.float_bits};
        default: return std::nullopt;
      }
    }
    static Scalar of_boolean(bool b) { return {VKind::Boolean, b, 0, 0}; }
    static Scalar of_truth(Truth t) { return t == Truth::Null ? Scalar{} : of_boolean(t == Truth::True); }
    static Scalar of_float(double d) {
      return {VKind::Float, false, 0, std::bit_cast<std::uint64_t>(types::canonicalize_nan(d))};
    }
    bool number() const noexcept { return kind == VKind::Integer || kind == VKind::Float; }
    double as_double() const noexcept {
      return kind == VKind::Integer ? static_cast<double>(integer) : std::bit_cast<double>(float_bits);
    }
    Value value() const {
      Value v;
      v.kind = kind;
      v.boolean = boolean;
      v.integer = integer;
      v.float_bits = float_bits;
      return v;
    }
  };

  static Order scalar_compare(const Scalar& a, const Scalar& b) {
    if (a.kind == VKind::Null || b.kind == VKind::Null) return Order::Unknown;
    if (a.number() && b.number()) {
      if (a.kind == VKind::Integer && b.kind == VKind::Integer) return cmp(a.integer, b.integer);
      if (a.kind == VKind::Float && std::isnan(a.as_double())) return Order::Unordered;
      if (b.kind == VKind::Float && std::isnan(b.as_double())) return Order::Unordered;
      if (a.kind == VKind::Integer) return compare_integer_float(a.integer, b.as_double());
      if (b.kind == VKind::Integer) return reverse(compare_integer_float(b.integer, a.as_double()));
      return cmp(a.as_double(), b.as_double());
    }
    if (a.kind != b.kind) return Order::Unknown;
    return cmp(a.boolean, b.boolean);
  }
  static Truth scalar_equal(const Scalar& a, const Scalar& b) {
    if (a.kind == VKind::Null || b.kind == VKind::Null) return Truth::Null;
    if (a.number() && b.number()) return scalar_compare(a, b) == Order::Equal ? Truth::True : Truth::False;
    if (a.kind != b.kind) return Truth::False;
    return a.boolean == b.boolean ? Truth::True : Truth::False;
  }
  // -1 false, 1 true, 0 null; none for a kind the host refuses.
  static std::optional<int> scalar_truth(const Scalar& v) {
    if (v.kind == VKind::Null) return 0;
    if (v.kind != VKind::Boolean) return std::nullopt;
    return v.boolean ? 1 : -1;
  }

  static std::optional<Scalar> scalar_binary(const Scalar& a, ResidentQuantifierBinary op, const Scalar& b) {
    using B = ResidentQuantifierBinary;
    switch (op) {
      case B::Or:
      case B::Xor:
      case B::And: {
        const auto x = scalar_truth(a), y = scalar_truth(b);
        if (!x || !y) return std::nullopt;
        if (op == B::Or) {
          if (*x == 1 || *y == 1) return Scalar::of_boolean(true);
          if (*x == 0 || *y == 0) return Scalar{};
          return Scalar::of_boolean(false);
        }
        if (op == B::And) {
          if (*x == -1 || *y == -1) return Scalar::of_boolean(false);
          if (*x == 0 || *y == 0) return Scalar{};
          return Scalar::of_boolean(true);
        }
        if (*x == 0 || *y == 0) return Scalar{};
        return Scalar::of_boolean(*x != *y);
      }
      case B::Equal:
      case B::NotEqual: {
        Truth t = scalar_equal(a, b);
        if (op == B::NotEqual && t != Truth::Null) t = t == Truth::True ? Truth::False : Truth::True;
        return Scalar::of_truth(t);
      }
      case B::Less:
      case B::LessOrEqual:
      case B::Greater:
      case B::GreaterOrEqual: {
        const Order o = scalar_compare(a, b);
        if (o == Order::Unknown) return Scalar{};
        if (o == Order::Unordered) return Scalar::of_boolean(false);
        if (op == B::Less) return Scalar::of_boolean(o == Order::Less);
        if (op == B::LessOrEqual) return Scalar::of_boolean(o != Order::Greater);
        if (op == B::Greater) return Scalar::of_boolean(o == Order::Greater);
        return Scalar::of_boolean(o != Order::Less);
      }
      case B::Add:
        if (a.kind == VKind::Integer && b.kind == VKind::Integer) {
          const std::optional<std::int64_t> out = resident_checked_integer_arithmetic(op, a.integer, b.integer);
          if (!out) return std::nullopt;
          return Scalar{VKind::Integer, false, *out, 0};
        }
        if (a.kind == VKind::Null || b.kind == VKind::Null) return Scalar{};
        if (a.number() && b.number())
          return Scalar::of_float(arithmetic::floating(arithmetic::Operator::Add, a.as_double(), b.as_double()));
        return std::nullopt;
      case B::Subtract:
      case B::Multiply:
      case B::Divide:
      case B::Modulo: {
        if (a.kind == VKind::Null || b.kind == VKind::Null) return Scalar{};
        if (a.kind == VKind::Integer && b.kind == VKind::Integer) {
          const std::optional<std::int64_t> out = resident_checked_integer_arithmetic(op, a.integer, b.integer);
          if (!out) return std::nullopt;
          return Scalar{VKind::Integer, false, *out, 0};
        }
        if (!a.number() || !b.number()) return std::nullopt;
        const arithmetic::Operator o = resident_quantifier_arithmetic(op).value_or(arithmetic::Operator::Modulo);
        return Scalar::of_float(arithmetic::floating(o, a.as_double(), b.as_double()));
      }
      case B::StartsWith:
      case B::EndsWith:
      case B::Contains: return Scalar{};  // never two texts here
    }
    return std::nullopt;
  }

  std::optional<Scalar> scalar(const Expr& e, const Row& row) const {
    switch (e.kind) {
      case EKind::Slot:
        if (e.slot >= row.size() || !row[e.slot]) return std::nullopt;
        return Scalar::of(*row[e.slot]);
      case EKind::Literal: return Scalar::of(e.literal);
      case EKind::IsNull: {
        const auto v = scalar(e.children[0], row);
        if (!v) return std::nullopt;
        return Scalar::of_boolean((v->kind == VKind::Null) != e.negated);
      }
      case EKind::Unary: {
        auto v = scalar(e.children[0], row);
        if (!v || v->kind == VKind::Null) return v;
        switch (e.unary) {
          case ResidentQuantifierUnary::Not:
            if (v->kind != VKind::Boolean) return std::nullopt;
            return Scalar::of_boolean(!v->boolean);
          case ResidentQuantifierUnary::Positive:
            if (!v->number()) return std::nullopt;
            return v;
          case ResidentQuantifierUnary::Negative:
            if (v->kind == VKind::Integer && v->integer != INT64_MIN)
              return Scalar{VKind::Integer, false, -v->integer, 0};
            if (v->kind == VKind::Float)
              return Scalar{VKind::Float, false, 0, v->float_bits ^ (std::uint64_t{1} << 63)};
            return std::nullopt;
        }
        return std::nullopt;
      }
      case EKind::Binary: {
        const auto a = scalar(e.children[0], row);
        if (!a) return std::nullopt;
        const auto b = scalar(e.children[1], row);
        if (!b) return std::nullopt;
        return scalar_binary(*a, e.binary, *b);
      }
      default: return std::nullopt;
    }
  }

  // The CASE's chosen value expression (null: none, the CASE is null), when
  // its operand and conditions are all scalars.
  std::optional<const Expr*> scalar_case(const Expr& e, const Row& row) const {
    std::optional<Scalar> operand;
    if (e.operand) {
      operand = scalar(*e.operand, row);
      if (!operand) return std::nullopt;
    }
    for (std::size_t i = 0; i + 1 < e.children.size(); i += 2) {
      const auto when = scalar(e.children[i], row);
      if (!when) return std::nullopt;
      bool selected = false;
      if (operand) {
        selected = scalar_equal(*operand, *when) == Truth::True;
      } else if (when->kind == VKind::Boolean) {
        selected = when->boolean;
      } else if (when->kind != VKind::Null) {
        return std::nullopt;
      }
      if (selected) return &e.children[i + 1];
    }
    if (e.default_) return e.default_.get();
    return static_cast<const Expr*>(nullptr);
  }

  types::Result<Value> eval_case(const Expr& e, Row& row) {
    if (const auto chosen = scalar_case(e, row)) {
      if (!*chosen) return Value::null();
      return eval(**chosen, row);
    }
    std::optional<Value> operand;
    if (e.operand) operand = QV_TRY(eval(*e.operand, row));
    for (std::size_t i = 0; i + 1 < e.children.size(); i += 2) {
      const Value when = QV_TRY(eval(e.children[i], row));
      bool selected = false;
      if (operand) {
        selected = QV_TRY(equal(*operand, when)) == Truth::True;
      } else if (when.kind == VKind::Null) {
        selected = false;
      } else if (when.kind == VKind::Boolean) {
        selected = when.boolean;
      } else {
        return query_type(kNotBoolean);
      }
      if (selected) return eval(e.children[i + 1], row);
    }
    if (e.default_) return eval(*e.default_, row);
    return Value::null();
  }

  // The iterated list, or none for null.
  types::Result<std::optional<std::vector<Value>>> iterated(const Expr& e, Row& row, std::string_view message) {
    Value v = QV_TRY(eval(e, row));
    if (v.kind == VKind::Null) return std::optional<std::vector<Value>>();
    if (v.kind != VKind::List) return query_type(message);
    return std::optional<std::vector<Value>>(std::move(v.items));
  }

  // Binds the iterator slot for one element, restoring what it held after.
  template <typename F>
  types::Result<void> each(ResidentQuantifierSlot slot, std::vector<Value>& items, Row& row, F&& body) {
    std::optional<Value> saved = std::move(row[slot]);
    types::Result<void> outcome;
    for (auto& item : items) {
      row[slot] = std::move(item);
      auto step = body(*row[slot]);
      if (!step) {
        outcome = std::unexpected(std::move(step.error()));
        break;
      }
      if (!*step) break;  // decided
    }
    row[slot] = std::move(saved);
    return outcome;
  }

  types::Result<Value> comprehension(const Expr& e, Row& row) {
    auto list = QV_TRY(iterated(e.children[0], row, "resident list comprehension requires a list"));
    if (!list) return Value::null();
    std::vector<Value> out;
    out.reserve(list->size());
    QV_CHECK(each(e.slot, *list, row, [&](Value& item) -> types::Result<bool> {
      if (e.predicate) {
        const int t = QV_TRY(truth_of(QV_TRY(eval(*e.predicate, row))));
        if (t != 1) return true;
      }
      out.push_back(e.projection ? QV_TRY(eval(*e.projection, row)) : std::move(item));
      if (out.size() > list_capacity_) {
        return over_capacity("resident list comprehension exceeded its admitted capacity");
      }
      return true;
    }));
    return Value::of_list(std::move(out));
  }

  types::Result<Value> quantified(const Expr& e, Row& row) {
    using K = ResidentQuantifierKind;
    auto list = QV_TRY(iterated(e.children[0], row, "resident list predicate requires a list"));
    if (!list) return Value::null();
    std::uint64_t trues = 0, nulls = 0;
    std::optional<bool> decided;
    QV_CHECK(each(e.slot, *list, row, [&](Value&) -> types::Result<bool> {
      const int t = QV_TRY(truth_of(QV_TRY(eval(e.children[1], row))));
      if (t == 1) ++trues;
      if (t == 0) ++nulls;
      switch (e.quantifier) {
        case K::All:
          if (t == -1) decided = false;
          break;
        case K::Any:
          if (t == 1) decided = true;
          break;
        case K::None:
          if (t == 1) decided = false;
          break;
        case K::Single:
          if (trues > 1) decided = false;
          break;
      }
      return !decided.has_value();
    }));
    if (decided) return boolean(*decided);
    if (nulls > 0) return Value::null();
    switch (e.quantifier) {
      case K::All:
      case K::None: return boolean(true);
      case K::Any: return boolean(false);
      case K::Single: return boolean(trues == 1);
    }
    return Value::null();
  }

  types::Result<Value> function(const Expr& e, Row& row) {
    using F = ResidentQuantifierFunction;
    std::vector<Value> args;
    args.reserve(e.children.size());
    for (const auto& c : e.children) args.push_back(QV_TRY(eval(c, row)));
    if (e.function == F::Coalesce) {
      for (auto& a : args) {
        if (a.kind != VKind::Null) return std::move(a);
      }
      return Value::null();
    }
    for (const auto& a : args) {
      if (a.kind == VKind::Null) return Value::null();
    }
    if (args.empty()) return not_reproduced("this function");
    Value& v = args[0];
    switch (e.function) {
      case F::Size:
        if (v.kind == VKind::String) return code_points(v.text);
        if (v.kind == VKind::List) return Value::of_integer(static_cast<std::int64_t>(v.items.size()));
        if (v.kind == VKind::Map) return Value::of_integer(static_cast<std::int64_t>(v.entries.size()));
        return query_type("size() requires a list, map, or string");
      case F::Head:
        if (v.kind != VKind::List) return query_type("head() requires a list");
        if (v.items.empty()) return Value::null();
        return std::move(v.items.front());
      case F::Tail:
        if (v.kind != VKind::List) return query_type("tail() requires a list");
        if (!v.items.empty()) v.items.erase(v.items.begin());
        return std::move(v);
      case F::Reverse:
        if (v.kind == VKind::List) {
          std::reverse(v.items.begin(), v.items.end());
          return std::move(v);
        }
        if (v.kind != VKind::String) return query_type("reverse() requires a list or string");
        return not_reproduced("reverse of a text");
      case F::ToString:
        // The host's text of a float is its own; lists and maps it refuses.
        if (v.kind == VKind::Boolean) return Value::of_string(v.boolean ? "true" : "false");
        if (v.kind == VKind::Integer) return Value::of_string(fmt::format("{}", v.integer));
        if (v.kind == VKind::String) return std::move(v);
        if (v.kind == VKind::List || v.kind == VKind::Map) {
          return query_type("InvalidArgumentValue: toString received an unsupported value type");
        }
        return not_reproduced("text conversion of this value");
      default: return not_reproduced("this function");
    }
  }

  std::uint64_t list_capacity_;
  const types::CancellationToken& cancel_;
};

}  // namespace

types::Result<ResidentQuantifierValue> resident_quantifier_evaluate(const ResidentQuantifierExpression& expression,
                                                                    ResidentQuantifierRow& row,
                                                                    std::uint64_t list_capacity,
                                                                    const types::CancellationToken& cancel) {
  return Evaluator(list_capacity, cancel).eval(expression, row);
}

}  // namespace qv::execution
