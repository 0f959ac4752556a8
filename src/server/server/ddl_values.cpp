#include "server/server/ddl_values.h"

#include <charconv>
#include <cmath>
#include <string>

#include "execution/temporal/iso_text.h"
#include "types/ascii.h"

namespace qv::server {

using types::ErrorCode;
using types::fail;
using types::Result;

namespace {

// The one string-literal argument of a constant call such as duration('P1D'),
// when `expression` is a call of `name`.
struct ConstantCall {
  bool matches = false;
  const cypher::LiteralValue* text = nullptr;  // null unless a string literal
};

ConstantCall constant_call(const cypher::Expression& expression, std::string_view name) {
  const auto* call = expression.get<cypher::expr::Function>();
  if (!call || call->distinct || call->name.size() != 1 || !types::ascii_iequals(call->name[0], name)) return {};
  ConstantCall out{true, nullptr};
  if (!call->arguments.empty()) {
    if (const auto* lit = call->arguments[0].get<cypher::expr::Literal>();
        lit && lit->value.kind() == cypher::LiteralValue::Kind::String) {
      out.text = &lit->value;
    }
  }
  return out;
}

const cypher::LiteralValue* integer_literal(const cypher::Expression& expression) {
  const auto* lit = expression.get<cypher::expr::Literal>();
  if (!lit || lit->value.kind() != cypher::LiteralValue::Kind::Integer) return nullptr;
  return &lit->value;
}

}  // namespace

Result<std::int64_t> parse_fixed_duration_nanos(std::string_view text) {
  auto range = [](std::string_view message) { return fail(ErrorCode::TemporalRange, "{}", message); };
  if (text.empty() || text[0] != 'P') return range("duration must use ISO-8601 P notation");
  double total = 0;
  bool time_part = false;
  std::size_t i = 1;
  std::size_t number_start = i;
  while (i < text.size()) {
    const char c = text[i];
    if ((c >= '0' && c <= '9') || c == '.') {
      ++i;
      continue;
    }
    const std::string_view number = text.substr(number_start, i - number_start);
    if (c == 'T') {
      if (time_part || !number.empty()) return range("invalid duration");
      time_part = true;
      number_start = ++i;
      continue;
    }
    double unit = 0;
    if (!time_part && c == 'D') {
      unit = 86400;
    } else if (time_part && c == 'H') {
      unit = 3600;
    } else if (time_part && c == 'M') {
      unit = 60;
    } else if (time_part && c == 'S') {
      unit = 1;
    } else {
      return range("fixed duration contains a calendar or unsupported component");
    }
    double value = 0;
    auto parsed = std::from_chars(number.data(), number.data() + number.size(), value);
    if (number.empty() || parsed.ec != std::errc() || parsed.ptr != number.data() + number.size()) {
      return range("invalid duration component");
    }
    const double seconds = value * unit;
    if (!std::isfinite(seconds)) return range("invalid duration value");
    total += seconds;
    number_start = ++i;
  }
  if (number_start != text.size() || !(total > 0) || !std::isfinite(total)) {
    return range("duration is empty or invalid");
  }
  const double nanos = total * 1e9;
  if (nanos > 9223372036854775808.0) return range("duration overflows");
  const double rounded = std::round(nanos);  // halves away from zero
  if (rounded >= 9223372036854775808.0) return range("duration overflows");
  return static_cast<std::int64_t>(rounded);
}

Result<std::int64_t> duration_expression_nanos(const cypher::Expression& expression) {
  if (const auto* lit = integer_literal(expression); lit && lit->as_int() > 0) return lit->as_int();
  if (auto call = constant_call(expression, "duration"); call.matches) {
    if (!call.text) return fail(ErrorCode::TemporalRange, "duration DDL expression must contain a constant string");
    return parse_fixed_duration_nanos(call.text->as_string());
  }
  return fail(ErrorCode::TemporalRange,
              "retention/window width must be a positive fixed duration or nanosecond integer");
}

Result<std::int64_t> instant_expression_nanos(const cypher::Expression& expression) {
  if (const auto* lit = integer_literal(expression)) return lit->as_int();
  if (auto call = constant_call(expression, "datetime"); call.matches) {
    if (!call.text) return fail(ErrorCode::TemporalRange, "datetime DDL expression must contain a constant string");
    const std::string_view text = call.text->as_string();
    // An instant needs its offset: the text after the time designator
    // carries "Z" or a signed offset.
    const auto t = text.find_first_of("Tt");
    const bool has_offset = t != std::string_view::npos && text.find_first_of("Zz+-", t) != std::string_view::npos;
    auto parsed = has_offset ? execution::parse_datetime_text(text) : Result<execution::ZonedDateTimeValue>();
    if (!has_offset || !parsed) return fail(ErrorCode::TemporalRange, "ALIGN requires an RFC 3339 instant");
    std::int64_t out = 0;
    if (__builtin_mul_overflow(parsed->seconds, std::int64_t{1'000'000'000}, &out) ||
        __builtin_add_overflow(out, static_cast<std::int64_t>(parsed->nanos), &out)) {
      return fail(ErrorCode::TemporalRange, "ALIGN instant overflows");
    }
    return out;
  }
  return fail(ErrorCode::TemporalRange, "ALIGN requires a constant nanosecond integer or datetime instant");
}

Result<graph::Similarity> parse_similarity(std::string_view text) {
  if (types::ascii_iequals(text, "COSINE")) return graph::Similarity::Cosine;
  if (types::ascii_iequals(text, "DOT")) return graph::Similarity::Dot;
  if (types::ascii_iequals(text, "EUCLIDEAN")) return graph::Similarity::Euclidean;
  return fail(ErrorCode::QueryType, "embedding similarity must be COSINE, DOT, or EUCLIDEAN");
}

}  // namespace qv::server
