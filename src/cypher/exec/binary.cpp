#include "cypher/exec/binary.h"

#include <cmath>
#include <cstring>

#include <re2/re2.h>

#include "cypher/value/compare.h"
#include "execution/temporal/result_bridge.h"
#include "types/float_bits.h"

namespace qv::cypher::exec {

using types::ErrorCode;
using types::Result;
using types::ScalarValue;
using types::ValueKind;
using value::Ordering;
using value::Truth;

namespace {

std::unexpected<types::Error> query_type(std::string message) {
  return types::fail(ErrorCode::QueryType, std::move(message));
}

ResultValue boolean(bool b) { return ResultValue(ScalarValue::boolean(b)); }
ResultValue truth_value(Truth t) { return t == Truth::Null ? ResultValue() : boolean(t == Truth::True); }

const ScalarValue* scalar(const ResultValue& v) { return v.as_scalar(); }
bool is_kind(const ResultValue& v, ValueKind k) {
  const ScalarValue* s = scalar(v);
  return s && s->kind() == k;
}
bool is_number(const ResultValue& v) { return is_kind(v, ValueKind::Integer) || is_kind(v, ValueKind::Float); }
double as_double(const ResultValue& v) {
  const ScalarValue& s = *scalar(v);
  return s.kind() == ValueKind::Integer ? static_cast<double>(s.as_integer()) : s.as_float();
}

// -1 false, 1 true, 0 null; an error for anything else.
Result<int> logic_operand(const ResultValue& v) {
  if (v.is_null()) return 0;
  if (is_kind(v, ValueKind::Boolean)) return v.as_scalar()->as_boolean() ? 1 : -1;
  return query_type("predicate expression must be BOOLEAN or NULL");
}

ResultValue string_value(std::string_view a, std::string_view b) {
  return ResultValue(ScalarValue::string(types::SharedText::build(a.size() + b.size(), [&](std::uint8_t* out) {
    // An empty view may hold no pointer at all, which memcpy may not take.
    if (!a.empty()) std::memcpy(out, a.data(), a.size());
    if (!b.empty()) std::memcpy(out + a.size(), b.data(), b.size());
  })));
}

ResultValue concat_lists(ResultValue left, ResultValue right) {
  ResultValue::List& l = *left.as_list();
  ResultValue::List& r = *right.as_list();
  l.reserve(l.size() + r.size());
  for (auto& e : r) l.push_back(std::move(e));
  return left;
}

Result<ResultValue> regex_match(const ResultValue& left, const ResultValue& right, RegexCache* regexes) {
  if (left.is_null() || right.is_null()) return ResultValue();
  if (!is_kind(left, ValueKind::String) || !is_kind(right, ValueKind::String)) {
    return query_type("=~ requires STRING operands");
  }
  std::string_view text = left.as_scalar()->as_string().view();
  std::string_view pattern = right.as_scalar()->as_string().view();
  if (regexes) {
    const re2::RE2* re = QV_TRY(regexes->get(pattern));
    return boolean(re2::RE2::PartialMatch(text, *re));
  }
  RegexCache once;
  const re2::RE2* re = QV_TRY(once.get(pattern));
  return boolean(re2::RE2::PartialMatch(text, *re));
}

using Arithmetic = execution::arithmetic::Operator;

// Two integers under `op`, with the operator's failure.
Result<ResultValue> integer_result(Arithmetic op, const ResultValue& left, const ResultValue& right) {
  std::int64_t out = 0;
  const auto f =
      execution::arithmetic::integer(op, left.as_scalar()->as_integer(), right.as_scalar()->as_integer(), out);
  if (f != execution::arithmetic::Failure::None) return query_type(execution::arithmetic::message(f));
  return ResultValue(ScalarValue::integer(out));
}

// Two numbers under `op` as floats; a NaN is stored canonical.
ResultValue float_result(Arithmetic op, const ResultValue& left, const ResultValue& right) {
  return ResultValue(ScalarValue::float_(
      types::canonicalize_nan(execution::arithmetic::floating(op, as_double(left), as_double(right)))));
}

Result<ResultValue> add(ResultValue left, ResultValue right) {
  if (auto d = QV_TRY(execution::evaluate_duration_addition(left, right))) return std::move(*d);
  if (is_kind(left, ValueKind::String) && is_kind(right, ValueKind::String)) {
    return string_value(left.as_scalar()->as_string().view(), right.as_scalar()->as_string().view());
  }
  if (left.as_list()) {
    if (right.as_list()) return concat_lists(std::move(left), std::move(right));
    left.as_list()->push_back(std::move(right));
    return left;
  }
  if (right.as_list()) {
    ResultValue::List& r = *right.as_list();
    r.insert(r.begin(), std::move(left));
    return right;
  }
  if (is_kind(left, ValueKind::Integer) && is_kind(right, ValueKind::Integer))
    return integer_result(Arithmetic::Add, left, right);
  if (left.is_null() || right.is_null()) return ResultValue();
  if (is_number(left) && is_number(right)) return float_result(Arithmetic::Add, left, right);
  return query_type("numeric value required");
}

// Subtraction, multiplication, division and remainder of two numbers.
Result<ResultValue> arithmetic_result(Arithmetic op, const ResultValue& left, const ResultValue& right) {
  if (is_kind(left, ValueKind::Integer) && is_kind(right, ValueKind::Integer)) return integer_result(op, left, right);
  if (!is_number(left) || !is_number(right)) return query_type("numeric value required");
  return float_result(op, left, right);
}

}  // namespace

std::optional<execution::arithmetic::Operator> arithmetic_operator(BinaryOperator op) noexcept {
  switch (op) {
    case BinaryOperator::Add: return Arithmetic::Add;
    case BinaryOperator::Subtract: return Arithmetic::Subtract;
    case BinaryOperator::Multiply: return Arithmetic::Multiply;
    case BinaryOperator::Divide: return Arithmetic::Divide;
    case BinaryOperator::Modulo: return Arithmetic::Modulo;
    case BinaryOperator::Power: return Arithmetic::Power;
    default: return std::nullopt;
  }
}

RegexCache::RegexCache() = default;
RegexCache::~RegexCache() = default;

Result<const re2::RE2*> RegexCache::get(std::string_view pattern) {
  if (auto it = compiled_.find(pattern); it != compiled_.end()) return it->second.get();
  re2::RE2::Options options;
  options.set_log_errors(false);
  // A cap on one compiled program; a pattern that needs more fails to compile.
  options.set_max_mem(8 << 20);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return query_type("invalid regular expression: " + re->error());
  const re2::RE2* out = re.get();
  compiled_.emplace(std::string(pattern), std::move(re));
  return out;
}

Result<ResultValue> numeric_binary(const ResultValue& left, const ResultValue& right, bool multiply) {
  return arithmetic_result(multiply ? Arithmetic::Multiply : Arithmetic::Subtract, left, right);
}

Result<ResultValue> evaluate_division(const ResultValue& left, const ResultValue& right) {
  return arithmetic_result(Arithmetic::Divide, left, right);
}

Result<ResultValue> evaluate_modulo(const ResultValue& left, const ResultValue& right) {
  return arithmetic_result(Arithmetic::Modulo, left, right);
}

Result<ResultValue> evaluate_binary(ResultValue left, BinaryOperator op, ResultValue right, RegexCache* regexes) {
  using enum BinaryOperator;
  switch (op) {
    case Or:
    case Xor:
    case And: {
      int a = QV_TRY(logic_operand(left));
      int b = QV_TRY(logic_operand(right));
      if (op == Or) {
        if (a == 1 || b == 1) return boolean(true);
        if (a == 0 || b == 0) return ResultValue();
        return boolean(false);
      }
      if (op == And) {
        if (a == -1 || b == -1) return boolean(false);
        if (a == 0 || b == 0) return ResultValue();
        return boolean(true);
      }
      if (a == 0 || b == 0) return ResultValue();
      return boolean(a != b);
    }
    case Equal:
    case NotEqual: {
      Truth t = QV_TRY(value::equal(left, right));
      if (op == NotEqual && t != Truth::Null) t = t == Truth::True ? Truth::False : Truth::True;
      return truth_value(t);
    }
    case Less:
    case LessOrEqual:
    case Greater:
    case GreaterOrEqual: return truth_value(QV_TRY(value::compare_predicate(left, right, op)));
    case In: {
      if (const auto* list = right.as_list()) return truth_value(QV_TRY(value::contains(*list, left)));
      if (right.is_null()) return ResultValue();
      return query_type("IN right operand must be a list");
    }
    case StartsWith:
    case EndsWith:
    case Contains: {
      if (left.is_null() || right.is_null()) return ResultValue();
      if (!is_kind(left, ValueKind::String) || !is_kind(right, ValueKind::String)) return ResultValue();
      std::string_view a = left.as_scalar()->as_string().view();
      std::string_view b = right.as_scalar()->as_string().view();
      if (op == StartsWith) return boolean(a.starts_with(b));
      if (op == EndsWith) return boolean(a.ends_with(b));
      return boolean(a.find(b) != std::string_view::npos);
    }
    case RegexMatch: return regex_match(left, right, regexes);
    case Concat:
      if (is_kind(left, ValueKind::String) && is_kind(right, ValueKind::String)) {
        return string_value(left.as_scalar()->as_string().view(), right.as_scalar()->as_string().view());
      }
      if (left.as_list() && right.as_list()) return concat_lists(std::move(left), std::move(right));
      if (left.is_null() || right.is_null()) return ResultValue();
      return query_type("|| requires two lists or two strings");
    case Add: return add(std::move(left), std::move(right));
    case Subtract:
      if (left.is_null() || right.is_null()) return ResultValue();
      if (auto d = QV_TRY(execution::evaluate_duration_subtraction(left, right))) return std::move(*d);
      return numeric_binary(left, right, false);
    case Multiply:
      if (left.is_null() || right.is_null()) return ResultValue();
      if (auto d = QV_TRY(execution::evaluate_duration_multiplication(left, right))) return std::move(*d);
      return numeric_binary(left, right, true);
    case Divide:
      if (left.is_null() || right.is_null()) return ResultValue();
      if (auto d = QV_TRY(execution::evaluate_duration_division(left, right))) return std::move(*d);
      return evaluate_division(left, right);
    case Modulo:
      if (left.is_null() || right.is_null()) return ResultValue();
      return evaluate_modulo(left, right);
    case Power:
      if (left.is_null() || right.is_null()) return ResultValue();
      if (!is_number(left) || !is_number(right)) return query_type("numeric value required");
      return float_result(Arithmetic::Power, left, right);
  }
  return types::fail(ErrorCode::Internal, "unknown binary operator");
}

std::optional<PropertyComparisonOperand> property_operand(const Expression& subject, const Expression& other,
                                                          BinaryOperator op, const Parameters& parameters) {
  const auto* prop = subject.get<expr::Property>();
  if (!prop || !prop->base) return std::nullopt;
  const auto* var = prop->base->get<expr::Variable>();
  if (!var) return std::nullopt;
  std::int64_t constant = 0;
  if (const auto* lit = other.get<expr::Literal>()) {
    if (lit->value.kind() != LiteralValue::Kind::Integer) return std::nullopt;
    constant = lit->value.as_int();
  } else if (const auto* param = other.get<expr::Parameter>()) {
    auto it = parameters.find(param->name);
    if (it == parameters.end() || !is_kind(it->second, ValueKind::Integer)) return std::nullopt;
    constant = it->second.as_scalar()->as_integer();
  } else {
    return std::nullopt;
  }
  auto code = static_cast<std::uint8_t>(op);
  auto first = static_cast<std::uint8_t>(BinaryOperator::Equal);
  auto last = static_cast<std::uint8_t>(BinaryOperator::GreaterOrEqual);
  if (code < first || code > last) return std::nullopt;
  return PropertyComparisonOperand{var->name, prop->key, static_cast<std::uint8_t>(code - first), constant};
}

}  // namespace qv::cypher::exec
