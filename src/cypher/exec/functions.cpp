// Built-in functions. Names arrive lower-cased; the null rule (any null
// argument gives null, except for coalesce) runs before the name is looked
// up, so a call with a null argument never fails.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "cypher/exec/element_program.h"
#include "cypher/exec/evaluator.h"
#include "cypher/exec/operators.h"
#include "cypher/exec/random.h"
#include "cypher/view/render_view.h"
#include "execution/backend/host_reserve.h"
#include "execution/backend/resident_scalar_text.h"
#include "execution/row/deferred_release.h"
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
using B = BuiltinFunction;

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
  for (std::size_t i = cp.starts.size() - 1; i-- > 0;)
    out.append(s.substr(cp.starts[i], cp.starts[i + 1] - cp.starts[i]));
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

ResultValue truncated_integer(double d) {
  const auto i = execution::resident_float_to_integer(d);
  return i ? integer(*i) : ResultValue();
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
    auto d = execution::resident_parse_float(t);
    return d ? truncated_integer(*d) : ResultValue();
  }
  return query_type("InvalidArgumentValue: toInteger requires a BOOLEAN, INTEGER, FLOAT, or STRING");
}

Result<ResultValue> to_float_value(const ResultValue& v) {
  if (const ScalarValue* s = scalar_of(v, ValueKind::Integer)) return real(static_cast<double>(s->as_integer()));
  if (scalar_of(v, ValueKind::Float)) return v;
  if (const ScalarValue* s = scalar_of(v, ValueKind::String)) {
    auto d = execution::resident_parse_float(trim(s->as_string().view(), true, true));
    if (!d || !std::isfinite(*d)) return ResultValue();
    return real(*d);
  }
  return query_type("InvalidArgumentValue: toFloat requires an INTEGER, FLOAT, or STRING");
}

Result<ResultValue> to_string_value(const ResultValue& v) {
  const ScalarValue* s = v.as_scalar();
  if (s) {
    switch (s->kind()) {
      case ValueKind::Boolean: return string_value(s->as_boolean() ? "true" : "false");
      case ValueKind::Integer: return string_value(fmt::format("{}", s->as_integer()));
      case ValueKind::Float: return string_value(execution::resident_float_text(s->as_float()));
      case ValueKind::String: return v;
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
      default: break;
    }
  }
  return query_type("InvalidArgumentValue: toString received an unsupported value type");
}

// ---- Temporal helpers

Result<ResultValue> zoned_utc(std::int64_t seconds, std::uint32_t nanos, const char* range_message) {
  static const std::int64_t kMinSeconds =
      static_cast<std::int64_t>(types::civil::days_from_civil(-262144, 1, 1)) * 86400;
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
  // A list the host can hold is reserved whole: growing by doubling would
  // move millions of values at once, with no poll between, and free the old
  // block on this thread. A list the host could not hold grows by doubling
  // from the cap, so a huge budget reserves nothing huge.
  constexpr std::uint64_t kReserveCap = 1 << 20;
  std::uint64_t reserved = std::min(spec.count, kReserveCap);
  if (spec.count > kReserveCap && spec.count <= SIZE_MAX / sizeof(ResultValue) &&
      execution::host_keeps_reserve(spec.count * sizeof(ResultValue))) {
    reserved = spec.count;
  }
  try {
    out.reserve(static_cast<std::size_t>(reserved));
  } catch (const std::bad_alloc&) {
    out.reserve(static_cast<std::size_t>(std::min(spec.count, kReserveCap)));
  }
  std::int64_t x = spec.start;
  for (std::uint64_t i = 0; i < spec.count; ++i) {
    // A long list is built between polls of the statement that asked for it.
    if (polled && i % kPollStride == 0) {
      auto live = types::check_execution(*polled);
      if (!live) {
        // Millions of values built before a stop are freed off the caller's thread.
        if (execution::stops_the_statement(live.error())) execution::release_later(std::move(out));
        return std::unexpected(std::move(live.error()));
      }
    }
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

Result<ResultValue> is_empty(const ResultValue& v) {
  if (const ScalarValue* s = scalar_of(v, ValueKind::String)) return boolean(s->as_string().size() == 0);
  if (const auto* l = v.as_list()) return boolean(l->empty());
  if (const auto* m = v.as_map()) return boolean(m->empty());
  return query_type("isEmpty requires a LIST, MAP, or STRING");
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

Result<ResultValue> vector_binary(BuiltinFunction fn, const ResultValue& a, const ResultValue& b) {
  auto x = QV_TRY(vector_values(a));
  auto y = QV_TRY(vector_values(b));
  if (x.size() != y.size()) return query_type("vector dimensions differ");
  if (fn == B::VectorDistance) {
    double sum = 0;
    for (std::size_t i = 0; i < x.size(); ++i) sum += (x[i] - y[i]) * (x[i] - y[i]);
    return real(std::sqrt(sum));
  }
  double dot = -0.0;
  for (std::size_t i = 0; i < x.size(); ++i) dot += x[i] * y[i];
  if (fn == B::VectorDot) return real(dot);
  if (fn == B::VectorCosine) {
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

namespace {

// `type` and `labels` read a bound entity from the view without
// materialising it; none for every other function.
Result<std::optional<ResultValue>> entity_metadata(BuiltinFunction fn, std::span<const Expression> arguments,
                                                   const Row& row, const EvalEnv& env) {
  if (fn != B::Type && fn != B::Labels) return std::optional<ResultValue>();
  QV_CHECK(require_arity(builtin_name(fn), 1, arguments.size()));
  BindingValue b = QV_TRY(evaluate_binding_with_temporal(arguments[0], row, env));
  if (b.is_absent() || (b.as_value() && b.as_value()->is_null())) return std::optional<ResultValue>(ResultValue());
  if (fn == B::Type) {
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

}  // namespace

Result<std::optional<ResultValue>> evaluate_entity_metadata_function(std::string_view name,
                                                                     std::span<const Expression> arguments,
                                                                     const Row& row, const EvalEnv& env) {
  return entity_metadata(builtin_of(name), arguments, row, env);
}

namespace {

Result<ResultValue> id_or_revision(BuiltinFunction fn, std::span<const Expression> arguments, const Row& row,
                                   const EvalEnv& env) {
  const std::string_view name = builtin_name(fn);
  const expr::Variable* var = arguments.empty() ? nullptr : arguments[0].get<expr::Variable>();
  if (!var) return query_type(fmt::format("{} requires an entity variable", name));
  const BindingValue* b = row.get(var->name);
  if (!b) return ResultValue();
  if (fn == B::Id) {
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

Result<ResultValue> math1(BuiltinFunction fn, const Args& args) {
  QV_CHECK(require_arity(builtin_name(fn), 1, args.size()));
  double x = QV_TRY(number_arg(args[0]));
  switch (fn) {
    case B::Ceil: return real(std::ceil(x));
    case B::Floor: return real(std::floor(x));
    case B::Round: return real(std::round(x));
    case B::Sqrt: return real(std::sqrt(x));
    case B::Exp: return real(std::exp(x));
    case B::Log: return real(std::log(x));
    case B::Log10: return real(std::log10(x));
    case B::Sin: return real(std::sin(x));
    case B::Cos: return real(std::cos(x));
    case B::Tan: return real(std::tan(x));
    case B::Cot: return real(1.0 / std::tan(x));
    case B::Asin: return real(std::asin(x));
    case B::Acos: return real(std::acos(x));
    case B::Atan: return real(std::atan(x));
    case B::Degrees: return real(x * 57.29577951308232);
    case B::Radians: return real(x * 0.017453292519943295);
    default: return types::fail(ErrorCode::Internal, "numeric function dispatch is inconsistent");
  }
}

// `name` is the call's lower-cased name, for messages and the temporal
// functions, which take it.
Result<ResultValue> dispatch(BuiltinFunction fn, std::string_view name, Args& args,
                             std::span<const Expression> arguments, const Row& row, const EvalEnv& env) {
  auto arity = [&](std::size_t n) { return require_arity(name, n, args.size()); };
  switch (fn) {
    // Constants and numbers.
    case B::E: QV_CHECK(arity(0)); return real(2.718281828459045);
    case B::Pi: QV_CHECK(arity(0)); return real(3.141592653589793);
    case B::Rand: QV_CHECK(arity(0)); return real(random_unit());
    case B::Abs: {
      QV_CHECK(arity(1));
      if (const ScalarValue* s = scalar_of(args[0], ValueKind::Integer)) {
        if (s->as_integer() == INT64_MIN) return query_type("integer absolute overflow");
        return integer(s->as_integer() < 0 ? -s->as_integer() : s->as_integer());
      }
      return real(std::fabs(QV_TRY(number_arg(args[0]))));
    }
    case B::Sign: {
      QV_CHECK(arity(1));
      double x = QV_TRY(number_arg(args[0]));
      return integer(x > 0.0 ? 1 : (x < 0.0 ? -1 : 0));
    }
    case B::Ceil:
    case B::Floor:
    case B::Round:
    case B::Sqrt:
    case B::Exp:
    case B::Log:
    case B::Log10:
    case B::Sin:
    case B::Cos:
    case B::Tan:
    case B::Cot:
    case B::Asin:
    case B::Acos:
    case B::Atan:
    case B::Degrees:
    case B::Radians: return math1(fn, args);
    case B::Atan2:
    case B::Power: {
      QV_CHECK(arity(2));
      double a = QV_TRY(number_arg(args[0]));
      double b = QV_TRY(number_arg(args[1]));
      return real(fn == B::Atan2 ? std::atan2(a, b) : std::pow(a, b));
    }
    // Strings.
    case B::Lower:
    case B::ToLower:
    case B::Upper: QV_CHECK(arity(1)); return string_value(case_map(QV_TRY(string_arg(args, 0)), fn == B::Upper));
    case B::Trim:
    case B::LTrim:
    case B::RTrim:
      QV_CHECK(arity(1));
      return string_value(trim(QV_TRY(string_arg(args, 0)), fn != B::RTrim, fn != B::LTrim));
    case B::Left:
    case B::Right: {
      QV_CHECK(arity(2));
      std::string_view s = QV_TRY(string_arg(args, 0));
      std::uint64_t n = QV_TRY(non_negative_usize_arg(args, name));
      CodePoints cp = code_points(s);
      std::uint64_t count = cp.starts.size() - 1;
      n = std::min(n, count);
      if (fn == B::Left) return string_value(s.substr(0, cp.starts[n]));
      return string_value(s.substr(cp.starts[count - n]));
    }
    case B::Substring: return substring(args);
    case B::Replace: {
      QV_CHECK(arity(3));
      std::string_view s = QV_TRY(string_arg(args, 0));
      std::string_view search = QV_TRY(string_arg(args, 1));
      std::string_view replacement = QV_TRY(string_arg(args, 2));
      return replace(s, search, replacement);
    }
    case B::Split: {
      QV_CHECK(arity(2));
      std::string_view s = QV_TRY(string_arg(args, 0));
      std::string_view d = QV_TRY(string_arg(args, 1));
      return split(s, d);
    }
    // Conversions.
    case B::ToBoolean: QV_CHECK(arity(1)); return to_boolean_value(args[0]);
    case B::ToInteger: QV_CHECK(arity(1)); return to_integer_value(args[0]);
    case B::ToFloat: QV_CHECK(arity(1)); return to_float_value(args[0]);
    case B::ToString: QV_CHECK(arity(1)); return to_string_value(args[0]);
    // Temporal.
    case B::Date:
    case B::Time:
    case B::DateTime:
    case B::LocalTime:
    case B::LocalDateTime: return execution::temporal_constructor(name, args, env.context.statement_clock);
    case B::DateTruncate:
    case B::TimeTruncate:
    case B::DateTimeTruncate:
    case B::LocalTimeTruncate:
    case B::LocalDateTimeTruncate: return execution::temporal_truncate(name, args);
    case B::Duration: QV_CHECK(arity(1)); return execution::duration_constructor(args[0]);
    case B::DurationBetween:
    case B::DurationInMonths:
    case B::DurationInDays:
    case B::DurationInSeconds: return execution::temporal_duration_function(name, args);
    case B::DateTimeFromEpoch: {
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
    case B::DateTimeFromEpochMillis: {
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
    case B::Size:
    case B::Length: QV_CHECK(arity(1)); return size_of(args[0], fn == B::Length);
    case B::IsEmpty: QV_CHECK(arity(1)); return is_empty(args[0]);
    case B::Head:
    case B::Last: {
      QV_CHECK(arity(1));
      auto* l = args[0].as_list();
      if (!l) return query_type("head/last requires a LIST");
      if (l->empty()) return ResultValue();
      return std::move(fn == B::Head ? l->front() : l->back());
    }
    case B::Tail: {
      QV_CHECK(arity(1));
      auto* l = args[0].as_list();
      if (!l) return query_type("tail requires a LIST");
      if (!l->empty()) l->erase(l->begin());
      return std::move(args[0]);
    }
    case B::Reverse:
      QV_CHECK(arity(1));
      if (auto* l = args[0].as_list()) {
        std::reverse(l->begin(), l->end());
        return std::move(args[0]);
      }
      if (const ScalarValue* s = scalar_of(args[0], ValueKind::String)) {
        return string_value(reverse_text(s->as_string().view()));
      }
      return query_type("reverse requires a LIST or STRING");
    case B::ToList: {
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
    case B::Keys: {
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
    case B::Properties:
      QV_CHECK(arity(1));
      if (const auto* n = args[0].as_node()) return ResultValue(QV_TRY(execution::property_map(n->properties)));
      if (const auto* e = args[0].as_relationship()) {
        return ResultValue(QV_TRY(execution::property_map(e->properties)));
      }
      if (args[0].as_map()) return std::move(args[0]);
      return query_type("properties requires a MAP, node, or relationship");
    case B::Nodes:
    case B::Relationships: {
      QV_CHECK(arity(1));
      const auto* p = args[0].as_path();
      if (!p) return query_type("nodes/relationships requires a path");
      ResultValue::List out;
      if (fn == B::Nodes) {
        for (const auto& n : p->nodes) out.emplace_back(n);
      } else {
        for (const auto& e : p->relationships) out.emplace_back(e);
      }
      return ResultValue(std::move(out));
    }
    case B::StartNode:
    case B::EndNode: QV_CHECK(arity(1)); return endpoint(args[0], fn == B::StartNode, env);
    case B::Id:
    case B::Revision: return id_or_revision(fn, arguments, row, env);
    case B::Range: return cypher_range_with_demand(args, env.context.row_budget, std::nullopt, &env.context);
    case B::VectorDot:
    case B::VectorCosine:
    case B::VectorDistance: QV_CHECK(arity(2)); return vector_binary(fn, args[0], args[1]);
    case B::VectorNormalize: QV_CHECK(arity(1)); return vector_normalize(args[0]);
    // Answered before the arguments are evaluated, or not scalar built-ins.
    case B::Type:
    case B::Labels:
    case B::Coalesce:
    case B::Unresolved:
    case B::Other: break;
  }
  return query_type("built-in function has no scalar implementation in this operator");
}

Result<ResultValue> call_builtin(BuiltinFunction fn, std::string_view name, std::span<const Expression> arguments,
                                 const Row& row, const EvalEnv& env) {
  if (auto meta = QV_TRY(entity_metadata(fn, arguments, row, env))) return std::move(*meta);
  // id and revision of a visible entity read one field: the entity is not
  // materialised as an argument first.
  if ((fn == B::Id || fn == B::Revision) && arguments.size() == 1) {
    if (const auto* var = arguments[0].get<expr::Variable>()) {
      if (const BindingValue* b = row.get(var->name)) {
        const auto* n = b->as_node();
        const auto* r = b->as_relationship();
        if ((n && env.view.node_dense(n->row)) || (r && env.view.edge_dense(r->row))) {
          return id_or_revision(fn, arguments, row, env);
        }
      }
    }
  }
  // size of a comprehension counts what it keeps without building the list.
  if (fn == B::Size && arguments.size() == 1) {
    if (const auto* lc = arguments[0].get<expr::ListComprehension>()) {
      if (auto n = QV_TRY(count_list_comprehension(*lc, row, env))) return std::move(*n);
    }
  }
  // A function that only measures its argument reads a variable's value
  // where it lies: a list bound by WITH is not copied to be counted.
  if ((fn == B::Size || fn == B::Length || fn == B::IsEmpty) && arguments.size() == 1) {
    if (const auto* var = arguments[0].get<expr::Variable>()) {
      const BindingValue* b = row.get(var->name);
      if (const ResultValue* v = b ? b->as_value() : nullptr) {
        if (v->is_null()) return ResultValue();
        return fn == B::IsEmpty ? is_empty(*v) : size_of(*v, fn == B::Length);
      }
    }
  }
  Args args;
  args.reserve(arguments.size());
  for (const auto& a : arguments) args.push_back(QV_TRY(evaluate_with_temporal(a, row, env)));
  if (fn == B::Coalesce) {
    for (auto& a : args) {
      if (!a.is_null()) return std::move(a);
    }
    return ResultValue();
  }
  for (const auto& a : args) {
    if (a.is_null()) return ResultValue();
  }
  return dispatch(fn, name, args, arguments, row, env);
}

}  // namespace

Result<ResultValue> evaluate_function(std::string_view name, std::span<const Expression> arguments, const Row& row,
                                      const EvalEnv& env) {
  return call_builtin(builtin_of(name), name, arguments, row, env);
}

Result<ResultValue> evaluate_function(const expr::Function& call, const Row& row, const EvalEnv& env) {
  // Other needs no name: no built-in answers it.
  if (call.builtin != B::Unresolved) {
    return call_builtin(call.builtin, builtin_name(call.builtin), call.arguments, row, env);
  }
  const std::string name = lower_function_name(call.name);
  return call_builtin(builtin_of(name), name, call.arguments, row, env);
}

}  // namespace qv::cypher::exec
