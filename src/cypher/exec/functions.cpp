// Built-in functions. Names arrive lower-cased; the null rule (any null
// argument gives null, except for coalesce) runs before the name is looked
// up, so a call with a null argument never fails.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "cypher/exec/evaluator.h"
#include "cypher/exec/operators.h"
#include "cypher/exec/random.h"
#include "cypher/view/render_view.h"
#include "execution/temporal/result_bridge.h"
#include "types/ascii.h"
#include "types/day_numbers.h"
#include "types/float_bits.h"

namespace qv::cypher::exec {

using execution::NodeRef;
using execution::RelationshipRef;
using types::ErrorCode;
using types::Result;
using types::ScalarValue;
using types::ValueKind;
using Args = std::vector<ResultValue>;

namespace {

std::unexpected<types::Error> query_type(std::string message) {
  return types::fail(ErrorCode::QueryType, std::move(message));
}

ResultValue integer(std::int64_t i) { return ResultValue(ScalarValue::integer(i)); }
ResultValue real(double d) { return ResultValue(ScalarValue::float_(types::canonicalize_nan(d))); }
ResultValue boolean(bool b) { return ResultValue(ScalarValue::boolean(b)); }
ResultValue string_value(std::string_view s) { return ResultValue(ScalarValue::string(s)); }

const ScalarValue* scalar_of(const ResultValue& v, ValueKind k) {
  const ScalarValue* s = v.as_scalar();
  return s && s->kind() == k ? s : nullptr;
}

Result<void> require_arity(std::string_view name, std::size_t expected, std::size_t received) {
  if (expected == received) return {};
  return query_type(fmt::format("{} requires {} arguments but received {}", name, expected, received));
}

Result<double> number_arg(const ResultValue& v) {
  if (const ScalarValue* s = scalar_of(v, ValueKind::Integer)) return static_cast<double>(s->as_integer());
  if (const ScalarValue* s = scalar_of(v, ValueKind::Float)) return s->as_float();
  return query_type("numeric value required");
}

Result<std::string_view> string_arg(const Args& args, std::size_t i) {
  if (i >= args.size()) return query_type("STRING argument required");
  const ScalarValue* s = scalar_of(args[i], ValueKind::String);
  if (!s) return query_type("STRING argument required");
  return s->as_string().view();
}

Result<std::uint64_t> non_negative_usize_arg(const Args& args, std::string_view name) {
  if (args.size() < 2) return query_type(fmt::format("{} argument is missing", name));
  const ScalarValue* s = scalar_of(args[1], ValueKind::Integer);
  if (!s) return query_type("INTEGER value required");
  if (s->as_integer() < 0) return query_type(fmt::format("{} length must be non-negative", name));
  return static_cast<std::uint64_t>(s->as_integer());
}

// ---- Unicode text, by code point

struct CodePoints {
  std::vector<std::size_t> starts;  // byte offset of every code point, then the length
};

CodePoints code_points(std::string_view s) {
  CodePoints cp;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) cp.starts.push_back(i);
  }
  cp.starts.push_back(s.size());
  return cp;
}

std::uint64_t code_point_count(std::string_view s) {
  std::uint64_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

bool white_at(std::string_view s, std::size_t at, std::size_t& next) {
  UChar32 c;
  auto i = static_cast<int32_t>(at);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  next = static_cast<std::size_t>(i);
  return c >= 0 && u_isUWhiteSpace(c);
}

std::string_view trim(std::string_view s, bool front, bool back) {
  std::size_t begin = 0, end = s.size();
  if (front) {
    std::size_t next;
    while (begin < end && white_at(s, begin, next)) begin = next;
  }
  if (back) {
    while (end > begin) {
      auto i = static_cast<int32_t>(end);
      UChar32 c;
      U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int32_t>(begin), i, c);
      if (c < 0 || !u_isUWhiteSpace(c)) break;
      end = static_cast<std::size_t>(i);
    }
  }
  return s.substr(begin, end - begin);
}

std::string case_map(std::string_view s, bool upper) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (upper) {
    u.toUpper(icu::Locale::getRoot());
  } else {
    u.toLower(icu::Locale::getRoot());
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string reverse_text(std::string_view s) {
  CodePoints cp = code_points(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = cp.starts.size() - 1; i-- > 0;) out.append(s.substr(cp.starts[i], cp.starts[i + 1] - cp.starts[i]));
  return out;
}

// ---- Conversions

Result<ResultValue> to_boolean_value(const ResultValue& v) {
  if (scalar_of(v, ValueKind::Boolean)) return v;
  if (const ScalarValue* s = scalar_of(v, ValueKind::String)) {
    std::string_view t = s->as_string().view();
    if (types::ascii_iequals(t, "true")) return boolean(true);
    if (types::ascii_iequals(t, "false")) return boolean(false);
    return ResultValue();
  }
  return query_type("InvalidArgumentValue: toBoolean requires a BOOLEAN or STRING");
}

// A decimal floating-point text: optional sign, digits, fraction, exponent,
// or the words for infinity and not-a-number. The whole text must be read.
std::optional<double> parse_float(std::string_view t) {
  if (t.empty()) return std::nullopt;
  bool negative = false;
  std::string_view body = t;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
    if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as an infinity, underflow as zero, as strtod does.
    d = std::strtod(std::string(body).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -d : d;
}

ResultValue truncated_integer(double d) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!std::isfinite(d) || d < -kTwo63 || d >= kTwo63) return ResultValue();
  return integer(static_cast<std::int64_t>(std::trunc(d)));
}

Result<ResultValue> to_integer_value(const ResultValue& v) {
  if (const ScalarValue* s = scalar_of(v, ValueKind::Boolean)) return integer(s->as_boolean() ? 1 : 0);
  if (scalar_of(v, ValueKind::Integer)) return v;
  if (const ScalarValue* s = scalar_of(v, ValueKind::Float)) return truncated_integer(s->as_float());
  if (const ScalarValue* s = scalar_of(v, ValueKind::String)) {
    std::string_view t = trim(s->as_string().view(), true, true);
    std::string_view digits = t;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    std::int64_t i = 0;
    if (!digits.empty() && digits[0] != '+') {
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
      if (ec == std::errc() && ptr == digits.data() + digits.size()) return integer(i);
    }
    auto d = parse_float(t);
    return d ? truncated_integer(*d) : ResultValue();
  }
  return query_type("InvalidArgumentValue: toInteger requires a BOOLEAN, INTEGER, FLOAT, or STRING");
}

Result<ResultValue> to_float_value(const ResultValue& v) {
  if (const ScalarValue* s = scalar_of(v, ValueKind::Integer)) return real(static_cast<double>(s->as_integer()));
  if (scalar_of(v, ValueKind::Float)) return v;
  if (const ScalarValue* s = scalar_of(v, ValueKind::String)) {
    auto d = parse_float(trim(s->as_string().view(), true, true));
    if (!d || !std::isfinite(*d)) return ResultValue();
    return real(*d);
  }
  return query_type("InvalidArgumentValue: toFloat requires an INTEGER, FLOAT, or STRING");
}

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[400];
  // Shortest digits that read back as the same double, without an exponent.
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) types::panic("float text does not fit its buffer");
  return std::string(buf, ptr);
}

Result<ResultValue> to_string_value(const ResultValue& v) {
  const ScalarValue* s = v.as_scalar();
  if (s) {
    switch (s->kind()) {
      case ValueKind::Boolean:
        return string_value(s->as_boolean() ? "true" : "false");
      case ValueKind::Integer:
        return string_value(fmt::format("{}", s->as_integer()));
      case ValueKind::Float:
        return string_value(float_text(s->as_float()));
      case ValueKind::String:
        return v;
      case ValueKind::Date:
      case ValueKind::LocalTime:
      case ValueKind::ZonedTime:
      case ValueKind::LocalDateTime:
      case ValueKind::ZonedDateTime:
      case ValueKind::Duration: {
        auto text = QV_TRY(execution::format_temporal_scalar(*s));
        if (text) return string_value(*text);
        break;
      }
      default:
        break;
    }
  }
  return query_type("InvalidArgumentValue: toString received an unsupported value type");
}

// ---- Temporal helpers

Result<ResultValue> zoned_utc(std::int64_t seconds, std::uint32_t nanos, const char* range_message) {
  static const std::int64_t kMinSeconds = static_cast<std::int64_t>(types::civil::days_from_civil(-262144, 1, 1)) * 86400;
  static const std::int64_t kMaxSeconds =
      static_cast<std::int64_t>(types::civil::days_from_civil(262143, 12, 31)) * 86400 + 86399;
  if (seconds < kMinSeconds || seconds > kMaxSeconds) return types::fail(ErrorCode::TemporalRange, range_message);
  return ResultValue(ScalarValue::zoned_date_time({seconds, nanos, types::SharedText::copy_of("UTC")}));
}

// ---- range

}  // namespace

Result<RangeSpec> cypher_range_spec(const Args& args, std::uint64_t row_budget, std::optional<std::uint64_t> demand) {
  if (args.size() != 2 && args.size() != 3) {
    return query_type(fmt::format("range requires two or three arguments but received {}", args.size()));
  }
  std::int64_t v[3] = {0, 0, 1};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const ScalarValue* s = scalar_of(args[i], ValueKind::Integer);
    if (!s) return query_type("InvalidArgumentType: range requires INTEGER arguments");
    v[i] = s->as_integer();
  }
  auto [start, end, step] = v;
  if (step == 0) return query_type("NumberOutOfRange: range step must not be zero");
  if ((step > 0 && start > end) || (step < 0 && start < end)) return RangeSpec{start, step, 0};
  // Exact element count in 128 bits, cut to the demand, checked against the
  // budget before anything is built. Every counted value lies between start
  // and end, so stepping never overflows before the count is reached.
  __int128 count = (static_cast<__int128>(end) - start) / step + 1;
  if (demand && count > static_cast<__int128>(*demand)) count = static_cast<__int128>(*demand);
  if (count > static_cast<__int128>(row_budget)) {
    return types::fail(ErrorCode::ResultBudgetExceeded, "range exceeds the query row budget");
  }
  return RangeSpec{start, step, static_cast<std::uint64_t>(count)};
}

Result<ResultValue> cypher_range_with_demand(const Args& args, std::uint64_t row_budget,
                                             std::optional<std::uint64_t> demand,
                                             const types::ExecutionContext* polled) {
  const RangeSpec spec = QV_TRY(cypher_range_spec(args, row_budget, demand));
  ResultValue::List out;
  // Growth beyond this goes by doubling, so a huge budget reserves nothing huge.
  constexpr std::uint64_t kReserveCap = 1 << 20;
  out.reserve(static_cast<std::size_t>(std::min(spec.count, kReserveCap)));
  std::int64_t x = spec.start;
  for (std::uint64_t i = 0; i < spec.count; ++i) {
    // A long list is built between polls of the statement that asked for it.
    if (polled && i % kPollStride == 0) QV_CHECK(types::check_execution(*polled));
    out.push_back(integer(x));
    if (i + 1 < spec.count) x += spec.step;
  }
  return ResultValue(std::move(out));
}

namespace {

// ---- List, entity, path and vector functions

Result<ResultValue> size_of(const ResultValue& v, bool length) {
  if (const ScalarValue* s = scalar_of(v, ValueKind::String)) {
    return integer(static_cast<std::int64_t>(code_point_count(s->as_string().view())));
  }
  if (const auto* l = v.as_list()) return integer(static_cast<std::int64_t>(l->size()));
  if (const auto* m = v.as_map()) return integer(static_cast<std::int64_t>(m->size()));
  if (length) {
    if (const auto* p = v.as_path()) return integer(static_cast<std::int64_t>(p->relationships.size()));
  }
  return query_type("size/length received an incompatible value");
}

Result<std::vector<double>> vector_values(const ResultValue& v) {
  std::vector<double> out;
  if (const auto* vec = v.as_vector()) {
    out.assign(vec->begin(), vec->end());
  } else if (const auto* list = v.as_list()) {
    out.reserve(list->size());
    for (const auto& e : *list) out.push_back(QV_TRY(number_arg(e)));
  } else {
    return query_type("vector function requires a VECTOR or numeric LIST");
  }
  if (out.empty() || std::any_of(out.begin(), out.end(), [](double d) { return !std::isfinite(d); })) {
    return query_type("vector function requires finite non-empty vectors");
  }
  return out;
}

double norm(const std::vector<double>& v) {
  double sum = 0;
  for (double d : v) sum += d * d;
  return std::sqrt(sum);
}

constexpr double kZeroNorm = 2.220446049250313e-16;

Result<ResultValue> vector_binary(std::string_view name, const ResultValue& a, const ResultValue& b) {
  auto x = QV_TRY(vector_values(a));
  auto y = QV_TRY(vector_values(b));
  if (x.size() != y.size()) return query_type("vector dimensions differ");
  if (name == "vector.distance") {
    double sum = 0;
    for (std::size_t i = 0; i < x.size(); ++i) sum += (x[i] - y[i]) * (x[i] - y[i]);
    return real(std::sqrt(sum));
  }
  double dot = -0.0;
  for (std::size_t i = 0; i < x.size(); ++i) dot += x[i] * y[i];
  if (name == "vector.dot") return real(dot);
  if (name == "vector.cosine") {
    double nx = norm(x), ny = norm(y);
    if (nx <= kZeroNorm || ny <= kZeroNorm) return query_type("cosine similarity is undefined for a zero vector");
    return real(dot / (nx * ny));
  }
  return types::fail(ErrorCode::Internal, "vector function dispatch is inconsistent");
}

Result<ResultValue> vector_normalize(const ResultValue& a) {
  auto x = QV_TRY(vector_values(a));
  double n = norm(x);
  if (n <= kZeroNorm) return query_type("cannot normalize a zero vector");
  ResultValue::FloatVector out;
  out.reserve(x.size());
  for (double d : x) out.push_back(static_cast<float>(d / n));
  return ResultValue(std::move(out));
}

}  // namespace

// `type` and `labels` read a bound entity from the view without
// materialising it; none for every other name.
Result<std::optional<ResultValue>> evaluate_entity_metadata_function(std::string_view name,
                                                                     std::span<const Expression> arguments,
                                                                     const Row& row, const EvalEnv& env) {
  if (name != "type" && name != "labels") return std::optional<ResultValue>();
  QV_CHECK(require_arity(name, 1, arguments.size()));
  BindingValue b = QV_TRY(evaluate_binding_with_temporal(arguments[0], row, env));
  if (b.is_absent() || (b.as_value() && b.as_value()->is_null())) return std::optional<ResultValue>(ResultValue());
  if (name == "type") {
    if (const auto* ref = b.as_relationship()) {
      std::optional<RelationshipTypeId> type;
      if (auto e = env.view.edge_dense(ref->row)) {
        type = e->relationship_type();
      } else if (auto it = env.view.edges().find(ref->row); it != env.view.edges().end() && it->second.deleted) {
        type = it->second.relationship_type;
      } else {
        return query_type("relationship binding does not exist");
      }
      auto text = env.view.relationship_type_name(*type);
      return std::optional<ResultValue>(string_value(text ? *text : std::string_view()));
    }
    if (const ResultValue* v = b.as_value(); v && v->as_relationship()) {
      return std::optional<ResultValue>(string_value(v->as_relationship()->relationship_type));
    }
    return query_type("InvalidArgumentValue: type requires a relationship");
  }
  if (const auto* ref = b.as_node()) {
    auto n = env.view.node_dense(ref->row);
    if (!n) {
      if (env.view.node_dense_was_deleted(ref->row)) return std::unexpected(deleted_entity_access("node"));
      return query_type("node binding does not exist");
    }
    ResultValue::List out;
    for (LabelId id : n->labels()) {
      if (auto text = env.view.label_name(id)) out.push_back(string_value(*text));
    }
    return std::optional<ResultValue>(ResultValue(std::move(out)));
  }
  if (const ResultValue* v = b.as_value(); v && v->as_node()) {
    ResultValue::List out;
    for (const auto& l : v->as_node()->labels) out.push_back(string_value(l));
    return std::optional<ResultValue>(ResultValue(std::move(out)));
  }
  return query_type("InvalidArgumentValue: labels requires a node");
}

namespace {

Result<ResultValue> id_or_revision(std::string_view name, std::span<const Expression> arguments, const Row& row,
                                   const EvalEnv& env) {
  const expr::Variable* var = arguments.empty() ? nullptr : arguments[0].get<expr::Variable>();
  if (!var) return query_type(fmt::format("{} requires an entity variable", name));
  const BindingValue* b = row.get(var->name);
  if (!b) return ResultValue();
  if (name == "id") {
    if (const auto* n = b->as_node()) return integer(QV_TRY(state_id_node(env.view, n->row)));
    if (const auto* r = b->as_relationship()) return integer(QV_TRY(state_id_edge(env.view, r->row)));
    return ResultValue();
  }
  std::uint64_t revision;
  if (const auto* n = b->as_node()) {
    auto node = env.view.node_dense(n->row);
    if (!node) return query_type("node missing");
    revision = node->revision();
  } else if (const auto* r = b->as_relationship()) {
    auto edge = env.view.edge_dense(r->row);
    if (!edge) return query_type("relationship missing");
    revision = edge->revision();
  } else {
    return ResultValue();
  }
  if (revision >= (std::uint64_t{1} << 63)) return query_type("revision exceeds Cypher INTEGER");
  return integer(static_cast<std::int64_t>(revision));
}

Result<ResultValue> endpoint(const ResultValue& v, bool start, const EvalEnv& env) {
  const auto* e = v.as_relationship();
  if (!e) return query_type("startNode/endNode requires a relationship");
  auto n = env.view.node(start ? e->source : e->target);
  if (!n) return query_type("endpoint node is missing");
  return ResultValue(QV_TRY(execution::materialize_node(RenderView(env.view), n->dense())));
}

Result<ResultValue> substring(const Args& args) {
  if (args.size() != 2 && args.size() != 3) {
    return query_type(fmt::format("substring requires two or three arguments but received {}", args.size()));
  }
  std::string_view s = QV_TRY(string_arg(args, 0));
  std::uint64_t start = QV_TRY(non_negative_usize_arg(args, "substring"));
  std::uint64_t length = UINT64_MAX;
  if (args.size() == 3) {
    const ScalarValue* l = scalar_of(args[2], ValueKind::Integer);
    if (!l) return query_type("INTEGER value required");
    if (l->as_integer() < 0) return query_type("substring length must be non-negative");
    length = static_cast<std::uint64_t>(l->as_integer());
  }
  CodePoints cp = code_points(s);
  std::uint64_t count = cp.starts.size() - 1;
  std::uint64_t from = std::min(start, count);
  std::uint64_t to = std::min(length > UINT64_MAX - from ? UINT64_MAX : from + length, count);
  return string_value(s.substr(cp.starts[from], cp.starts[to] - cp.starts[from]));
}

Result<ResultValue> replace(std::string_view s, std::string_view search, std::string_view replacement) {
  std::string out;
  if (search.empty()) {
    CodePoints cp = code_points(s);
    for (std::size_t i = 0; i + 1 < cp.starts.size(); ++i) {
      out += replacement;
      out += s.substr(cp.starts[i], cp.starts[i + 1] - cp.starts[i]);
    }
    out += replacement;
    return string_value(out);
  }
  std::size_t at = 0;
  for (;;) {
    std::size_t hit = s.find(search, at);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(at, hit - at));
    out.append(replacement);
    at = hit + search.size();
  }
  out.append(s.substr(at));
  return string_value(out);
}

Result<ResultValue> split(std::string_view s, std::string_view delimiter) {
  ResultValue::List out;
  if (delimiter.empty()) {
    out.push_back(string_value(""));
    CodePoints cp = code_points(s);
    for (std::size_t i = 0; i + 1 < cp.starts.size(); ++i) {
      out.push_back(string_value(s.substr(cp.starts[i], cp.starts[i + 1] - cp.starts[i])));
    }
    out.push_back(string_value(""));
    return ResultValue(std::move(out));
  }
  std::size_t at = 0;
  for (;;) {
    std::size_t hit = s.find(delimiter, at);
    if (hit == std::string_view::npos) break;
    out.push_back(string_value(s.substr(at, hit - at)));
    at = hit + delimiter.size();
  }
  out.push_back(string_value(s.substr(at)));
  return ResultValue(std::move(out));
}

Result<ResultValue> math1(std::string_view name, const Args& args) {
  QV_CHECK(require_arity(name, 1, args.size()));
  double x = QV_TRY(number_arg(args[0]));
  if (name == "ceil") return real(std::ceil(x));
  if (name == "floor") return real(std::floor(x));
  if (name == "round") return real(std::round(x));
  if (name == "sqrt") return real(std::sqrt(x));
  if (name == "exp") return real(std::exp(x));
  if (name == "log") return real(std::log(x));
  if (name == "log10") return real(std::log10(x));
  if (name == "sin") return real(std::sin(x));
  if (name == "cos") return real(std::cos(x));
  if (name == "tan") return real(std::tan(x));
  if (name == "cot") return real(1.0 / std::tan(x));
  if (name == "asin") return real(std::asin(x));
  if (name == "acos") return real(std::acos(x));
  if (name == "atan") return real(std::atan(x));
  if (name == "degrees") return real(x * 57.29577951308232);
  if (name == "radians") return real(x * 0.017453292519943295);
  return types::fail(ErrorCode::Internal, "numeric function dispatch is inconsistent");
}

bool is_math1(std::string_view n) {
  static constexpr std::string_view kNames[] = {"ceil", "floor", "round", "sqrt", "exp",  "log",  "log10",  "sin",
                                                "cos",  "tan",   "cot",   "asin", "acos", "atan", "degrees", "radians"};
  return std::find(std::begin(kNames), std::end(kNames), n) != std::end(kNames);
}

bool is_temporal_constructor(std::string_view n) {
  return n == "date" || n == "time" || n == "datetime" || n == "localtime" || n == "localdatetime";
}

bool is_temporal_truncate(std::string_view n) {
  return n == "date.truncate" || n == "time.truncate" || n == "datetime.truncate" || n == "localtime.truncate" ||
         n == "localdatetime.truncate";
}

bool is_duration_function(std::string_view n) {
  return n == "duration.between" || n == "duration.inmonths" || n == "duration.indays" || n == "duration.inseconds";
}

Result<ResultValue> dispatch(std::string_view name, Args& args, std::span<const Expression> arguments,
                             const Row& row, const EvalEnv& env) {
  auto arity = [&](std::size_t n) { return require_arity(name, n, args.size()); };
  // Constants and numbers.
  if (name == "e" || name == "pi" || name == "rand") {
    QV_CHECK(arity(0));
    if (name == "e") return real(2.718281828459045);
    if (name == "pi") return real(3.141592653589793);
    return real(random_unit());
  }
  if (name == "abs") {
    QV_CHECK(arity(1));
    if (const ScalarValue* s = scalar_of(args[0], ValueKind::Integer)) {
      if (s->as_integer() == INT64_MIN) return query_type("integer absolute overflow");
      return integer(s->as_integer() < 0 ? -s->as_integer() : s->as_integer());
    }
    return real(std::fabs(QV_TRY(number_arg(args[0]))));
  }
  if (name == "sign") {
    QV_CHECK(arity(1));
    double x = QV_TRY(number_arg(args[0]));
    return integer(x > 0.0 ? 1 : (x < 0.0 ? -1 : 0));
  }
  if (is_math1(name)) return math1(name, args);
  if (name == "atan2" || name == "power") {
    QV_CHECK(arity(2));
    double a = QV_TRY(number_arg(args[0]));
    double b = QV_TRY(number_arg(args[1]));
    return real(name == "atan2" ? std::atan2(a, b) : std::pow(a, b));
  }
  // Strings.
  if (name == "lower" || name == "tolower" || name == "upper") {
    QV_CHECK(arity(1));
    return string_value(case_map(QV_TRY(string_arg(args, 0)), name == "upper"));
  }
  if (name == "trim" || name == "ltrim" || name == "rtrim") {
    QV_CHECK(arity(1));
    return string_value(trim(QV_TRY(string_arg(args, 0)), name != "rtrim", name != "ltrim"));
  }
  if (name == "left" || name == "right") {
    QV_CHECK(arity(2));
    std::string_view s = QV_TRY(string_arg(args, 0));
    std::uint64_t n = QV_TRY(non_negative_usize_arg(args, name));
    CodePoints cp = code_points(s);
    std::uint64_t count = cp.starts.size() - 1;
    n = std::min(n, count);
    if (name == "left") return string_value(s.substr(0, cp.starts[n]));
    return string_value(s.substr(cp.starts[count - n]));
  }
  if (name == "substring") return substring(args);
  if (name == "replace") {
    QV_CHECK(arity(3));
    std::string_view s = QV_TRY(string_arg(args, 0));
    std::string_view search = QV_TRY(string_arg(args, 1));
    std::string_view replacement = QV_TRY(string_arg(args, 2));
    return replace(s, search, replacement);
  }
  if (name == "split") {
    QV_CHECK(arity(2));
    std::string_view s = QV_TRY(string_arg(args, 0));
    std::string_view d = QV_TRY(string_arg(args, 1));
    return split(s, d);
  }
  // Conversions.
  if (name == "toboolean" || name == "tointeger" || name == "tofloat" || name == "tostring") {
    QV_CHECK(arity(1));
    if (name == "toboolean") return to_boolean_value(args[0]);
    if (name == "tointeger") return to_integer_value(args[0]);
    if (name == "tofloat") return to_float_value(args[0]);
    return to_string_value(args[0]);
  }
  // Temporal.
  if (is_temporal_constructor(name)) return execution::temporal_constructor(name, args, env.context.statement_clock);
  if (is_temporal_truncate(name)) return execution::temporal_truncate(name, args);
  if (name == "duration") {
    QV_CHECK(arity(1));
    return execution::duration_constructor(args[0]);
  }
  if (is_duration_function(name)) return execution::temporal_duration_function(name, args);
  if (name == "datetime.fromepoch") {
    QV_CHECK(arity(2));
    const ScalarValue* s = scalar_of(args[0], ValueKind::Integer);
    const ScalarValue* n = scalar_of(args[1], ValueKind::Integer);
    if (!s || !n) return query_type("INTEGER value required");
    if (n->as_integer() < 0 || n->as_integer() > 999'999'999) {
      return query_type("datetime.fromepoch nanoseconds must be between 0 and 999999999");
    }
    return zoned_utc(s->as_integer(), static_cast<std::uint32_t>(n->as_integer()),
                     "datetime.fromepoch result is outside the temporal range");
  }
  if (name == "datetime.fromepochmillis") {
    QV_CHECK(arity(1));
    const ScalarValue* m = scalar_of(args[0], ValueKind::Integer);
    if (!m) return query_type("INTEGER value required");
    std::int64_t ms = m->as_integer();
    std::int64_t seconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
    std::int64_t rest = ms - seconds * 1000;
    return zoned_utc(seconds, static_cast<std::uint32_t>(rest * 1'000'000),
                     "datetime.fromepochmillis result is outside the temporal range");
  }
  // Lists, maps, entities, paths.
  if (name == "size" || name == "length") {
    QV_CHECK(arity(1));
    return size_of(args[0], name == "length");
  }
  if (name == "isempty") {
    QV_CHECK(arity(1));
    if (const ScalarValue* s = scalar_of(args[0], ValueKind::String)) return boolean(s->as_string().size() == 0);
    if (const auto* l = args[0].as_list()) return boolean(l->empty());
    if (const auto* m = args[0].as_map()) return boolean(m->empty());
    return query_type("isEmpty requires a LIST, MAP, or STRING");
  }
  if (name == "head" || name == "last") {
    QV_CHECK(arity(1));
    auto* l = args[0].as_list();
    if (!l) return query_type("head/last requires a LIST");
    if (l->empty()) return ResultValue();
    return std::move(name == "head" ? l->front() : l->back());
  }
  if (name == "tail") {
    QV_CHECK(arity(1));
    auto* l = args[0].as_list();
    if (!l) return query_type("tail requires a LIST");
    if (!l->empty()) l->erase(l->begin());
    return std::move(args[0]);
  }
  if (name == "reverse") {
    QV_CHECK(arity(1));
    if (auto* l = args[0].as_list()) {
      std::reverse(l->begin(), l->end());
      return std::move(args[0]);
    }
    if (const ScalarValue* s = scalar_of(args[0], ValueKind::String)) return string_value(reverse_text(s->as_string().view()));
    return query_type("reverse requires a LIST or STRING");
  }
  if (name == "tolist") {
    QV_CHECK(arity(1));
    if (args[0].as_list()) return std::move(args[0]);
    ResultValue::List out;
    if (const auto* p = args[0].as_path()) {
      for (const auto& n : p->nodes) out.emplace_back(n);
    } else {
      out.push_back(std::move(args[0]));
    }
    return ResultValue(std::move(out));
  }
  if (name == "keys") {
    QV_CHECK(arity(1));
    ResultValue::List out;
    if (const auto* n = args[0].as_node()) {
      for (const auto& [k, v] : n->properties) out.push_back(string_value(k));
    } else if (const auto* e = args[0].as_relationship()) {
      for (const auto& [k, v] : e->properties) out.push_back(string_value(k));
    } else if (const auto* m = args[0].as_map()) {
      for (const auto& [k, v] : *m) out.push_back(string_value(k));
    } else {
      return query_type("keys requires a MAP, node, or relationship");
    }
    return ResultValue(std::move(out));
  }
  if (name == "properties") {
    QV_CHECK(arity(1));
    if (const auto* n = args[0].as_node()) return ResultValue(QV_TRY(execution::property_map(n->properties)));
    if (const auto* e = args[0].as_relationship()) return ResultValue(QV_TRY(execution::property_map(e->properties)));
    if (args[0].as_map()) return std::move(args[0]);
    return query_type("properties requires a MAP, node, or relationship");
  }
  if (name == "nodes" || name == "relationships") {
    QV_CHECK(arity(1));
    const auto* p = args[0].as_path();
    if (!p) return query_type("nodes/relationships requires a path");
    ResultValue::List out;
    if (name == "nodes") {
      for (const auto& n : p->nodes) out.emplace_back(n);
    } else {
      for (const auto& e : p->relationships) out.emplace_back(e);
    }
    return ResultValue(std::move(out));
  }
  if (name == "startnode" || name == "endnode") {
    QV_CHECK(arity(1));
    return endpoint(args[0], name == "startnode", env);
  }
  if (name == "id" || name == "revision") return id_or_revision(name, arguments, row, env);
  if (name == "range") return cypher_range_with_demand(args, env.context.row_budget, std::nullopt, &env.context);
  if (name == "vector.dot" || name == "vector.cosine" || name == "vector.distance") {
    QV_CHECK(arity(2));
    return vector_binary(name, args[0], args[1]);
  }
  if (name == "vector.normalize") {
    QV_CHECK(arity(1));
    return vector_normalize(args[0]);
  }
  return query_type("built-in function has no scalar implementation in this operator");
}

}  // namespace

Result<ResultValue> evaluate_function(std::string_view name, std::span<const Expression> arguments, const Row& row,
                                      const EvalEnv& env) {
  if (auto meta = QV_TRY(evaluate_entity_metadata_function(name, arguments, row, env))) return std::move(*meta);
  // id and revision of a visible entity read one field: the entity is not
  // materialised as an argument first.
  if ((name == "id" || name == "revision") && arguments.size() == 1) {
    if (const auto* var = arguments[0].get<expr::Variable>()) {
      if (const BindingValue* b = row.get(var->name)) {
        const auto* n = b->as_node();
        const auto* r = b->as_relationship();
        if ((n && env.view.node_dense(n->row)) || (r && env.view.edge_dense(r->row))) {
          return id_or_revision(name, arguments, row, env);
        }
      }
    }
  }
  Args args;
  args.reserve(arguments.size());
  for (const auto& a : arguments) args.push_back(QV_TRY(evaluate_with_temporal(a, row, env)));
  if (name == "coalesce") {
    for (auto& a : args) {
      if (!a.is_null()) return std::move(a);
    }
    return ResultValue();
  }
  for (const auto& a : args) {
    if (a.is_null()) return ResultValue();
  }
  return dispatch(name, args, arguments, row, env);
}

}  // namespace qv::cypher::exec
