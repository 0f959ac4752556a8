#include "server/server/conversion.h"

#include <array>
#include <charconv>
#include <memory>
#include <tuple>

#include <nlohmann/json.hpp>

#include "server/protocol/json_size.h"
#include "server/protocol/request.h"
#include "types/timezone.h"

namespace qv::server {

using execution::ResultValue;
using types::ErrorCode;
using types::fail;
using types::Result;
using types::ScalarValue;

namespace {

constexpr std::int64_t kNanosPerDay = 86'400'000'000'000;
constexpr std::int64_t kMaxOffsetSeconds = 18 * 3600;

types::Error invalid(std::string message) { return types::Error(ErrorCode::InvalidData, std::move(message)); }

Result<std::int64_t> tag_i64(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it != obj.end()) {
    if (it->is_number_unsigned()) {
      auto u = it->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    } else if (it->is_number_integer()) {
      return it->get<std::int64_t>();
    }
  }
  return fail(invalid(fmt::format("typed parameter {} must be an integer", name)));
}

Result<std::int32_t> tag_i32(const nlohmann::json& obj, const char* name) {
  auto v = QV_TRY(tag_i64(obj, name));
  if (v < INT32_MIN || v > INT32_MAX)
    return fail(invalid(fmt::format("typed parameter {} exceeds 32-bit range", name)));
  return static_cast<std::int32_t>(v);
}

Result<std::uint32_t> tag_u32(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it != obj.end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= UINT32_MAX) {
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  if (it != obj.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0 &&
      it->get<std::int64_t>() <= UINT32_MAX) {
    return static_cast<std::uint32_t>(it->get<std::int64_t>());
  }
  return fail(invalid(fmt::format("typed parameter {} is negative or exceeds 32-bit range", name)));
}

Result<void> exact_tag_fields(const nlohmann::json& obj, std::initializer_list<const char*> names) {
  bool ok = obj.size() == names.size() + 1;
  for (const char* n : names) ok = ok && obj.contains(n);
  if (!ok) return fail(invalid("typed parameter has missing or unknown fields"));
  return {};
}

Result<void> check_time_of_day(std::int64_t nanos) {
  if (nanos < 0 || nanos >= kNanosPerDay) return fail(invalid("typed parameter nanos must lie within one day"));
  return {};
}

Result<void> check_fraction(std::uint32_t nanos) {
  if (nanos >= 1'000'000'000u) return fail(invalid("typed parameter nanos must be below one second"));
  return {};
}

Result<void> check_offset(std::int64_t seconds) {
  if (seconds < -kMaxOffsetSeconds || seconds > kMaxOffsetSeconds) {
    return fail(invalid("typed parameter offset_seconds must lie within 18 hours of UTC"));
  }
  return {};
}

// "+HH:MM" or "-HH:MM", optionally ":SS", within 18 hours.
bool is_fixed_offset(std::string_view z) {
  if (z.size() != 6 && z.size() != 9) return false;
  if (z[0] != '+' && z[0] != '-') return false;
  auto two = [&](std::size_t at, int& out) {
    return std::isdigit(static_cast<unsigned char>(z[at])) && std::isdigit(static_cast<unsigned char>(z[at + 1])) &&
           (out = (z[at] - '0') * 10 + (z[at + 1] - '0'), true);
  };
  int h = 0, m = 0, s = 0;
  if (!two(1, h) || z[3] != ':' || !two(4, m) || m > 59) return false;
  if (z.size() == 9 && (z[6] != ':' || !two(7, s) || s > 59)) return false;
  return h * 3600 + m * 60 + s <= kMaxOffsetSeconds;
}

Result<void> check_zone(std::string_view zone) {
  if (zone == "UTC" || is_fixed_offset(zone) || types::find_time_zone(zone)) return {};
  return fail(invalid("typed parameter timezone is not UTC, a fixed offset or a known time zone"));
}

Result<ResultValue> tagged(const nlohmann::json& obj) {
  const auto& tag_value = obj.at("$quorvanta_type");
  if (!tag_value.is_string()) return fail(invalid("typed parameter requires a string $quorvanta_type"));
  const auto& tag = tag_value.get_ref<const std::string&>();
  if (tag == "date") {
    QV_CHECK(exact_tag_fields(obj, {"days"}));
    return ResultValue(ScalarValue::date(QV_TRY(tag_i64(obj, "days"))));
  }
  if (tag == "bytes") {
    QV_CHECK(exact_tag_fields(obj, {"value"}));
    const auto& arr = obj.at("value");
    if (!arr.is_array()) return fail(invalid("bytes parameter requires an array"));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(arr.size());
    for (const auto& b : arr) {
      if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255) {
        return fail(invalid("byte parameter is outside 0..255"));
      }
      bytes.push_back(static_cast<std::uint8_t>(b.get<std::int64_t>()));
    }
    return ResultValue(ScalarValue::bytes(bytes));
  }
  if (tag == "duration") {
    QV_CHECK(exact_tag_fields(obj, {"months", "days", "seconds", "nanos"}));
    const auto months = QV_TRY(tag_i64(obj, "months"));
    const auto days = QV_TRY(tag_i64(obj, "days"));
    const auto seconds = QV_TRY(tag_i64(obj, "seconds"));
    const auto nanos = QV_TRY(tag_i32(obj, "nanos"));
    types::Duration d{months, days, seconds, nanos};
    return ResultValue(ScalarValue::duration(d));
  }
  if (tag == "local_time") {
    QV_CHECK(exact_tag_fields(obj, {"nanos"}));
    auto nanos = QV_TRY(tag_i64(obj, "nanos"));
    QV_CHECK(check_time_of_day(nanos));
    return ResultValue(ScalarValue::local_time(nanos));
  }
  if (tag == "zoned_time") {
    QV_CHECK(exact_tag_fields(obj, {"nanos", "offset_seconds"}));
    auto nanos = QV_TRY(tag_i64(obj, "nanos"));
    auto offset = QV_TRY(tag_i32(obj, "offset_seconds"));
    QV_CHECK(check_time_of_day(nanos));
    QV_CHECK(check_offset(offset));
    return ResultValue(ScalarValue::zoned_time(types::ZonedTime{nanos, offset}));
  }
  if (tag == "local_datetime") {
    QV_CHECK(exact_tag_fields(obj, {"seconds", "nanos"}));
    const auto seconds = QV_TRY(tag_i64(obj, "seconds"));
    const auto nanos = QV_TRY(tag_u32(obj, "nanos"));
    types::LocalDateTime t{seconds, nanos};
    QV_CHECK(check_fraction(t.nanos));
    return ResultValue(ScalarValue::local_date_time(t));
  }
  if (tag == "zoned_datetime") {
    QV_CHECK(exact_tag_fields(obj, {"seconds", "nanos", "timezone"}));
    const auto& zone = obj.at("timezone");
    if (!zone.is_string() || zone.get_ref<const std::string&>().empty() ||
        zone.get_ref<const std::string&>().size() > 255) {
      return fail(invalid("datetime timezone is empty or oversized"));
    }
    auto seconds = QV_TRY(tag_i64(obj, "seconds"));
    auto nanos = QV_TRY(tag_u32(obj, "nanos"));
    QV_CHECK(check_fraction(nanos));
    QV_CHECK(check_zone(zone.get_ref<const std::string&>()));
    return ResultValue(ScalarValue::zoned_date_time(
        types::ZonedDateTime{seconds, nanos, types::SharedText::copy_of(zone.get_ref<const std::string&>())}));
  }
  return fail(invalid("typed parameter has an unknown $quorvanta_type"));
}

// A JSON value other than an array or an object into `out` (a null value);
// false for a value that is not JSON. Every road from JSON to query values
// reads its leaves here.
bool scalar_from_json(const nlohmann::json& v, ResultValue& out) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return true;
    case nlohmann::json::value_t::boolean: out = ResultValue(ScalarValue::boolean(v.get<bool>())); return true;
    case nlohmann::json::value_t::number_integer:
      out = ResultValue(ScalarValue::integer(v.get<std::int64_t>()));
      return true;
    case nlohmann::json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      out = u <= static_cast<std::uint64_t>(INT64_MAX) ? ResultValue(ScalarValue::integer(static_cast<std::int64_t>(u)))
                                                       : ResultValue(ScalarValue::float_(static_cast<double>(u)));
      return true;
    }
    case nlohmann::json::value_t::number_float: out = ResultValue(ScalarValue::float_(v.get<double>())); return true;
    case nlohmann::json::value_t::string:
      out = ResultValue(ScalarValue::string(v.get_ref<const std::string&>()));
      return true;
    default: return false;
  }
}

Result<ResultValue> from_json(const nlohmann::json& v, std::size_t depth) {
  if (depth > kMaxValueDepth) return fail(invalid("parameter value nests deeper than 128 levels"));
  switch (v.type()) {
    case nlohmann::json::value_t::array: {
      ResultValue::List list;
      list.reserve(v.size());
      for (const auto& item : v) list.push_back(QV_TRY(from_json(item, depth + 1)));
      return ResultValue(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      if (v.contains("$quorvanta_type")) return tagged(v);
      std::vector<ResultValue::Map::Entry> entries;
      entries.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) {
        entries.emplace_back(it.key(), QV_TRY(from_json(it.value(), depth + 1)));
      }
      return ResultValue(ResultValue::Map::from_entries(std::move(entries)));
    }
    default: {
      ResultValue out;
      if (!scalar_from_json(v, out)) return fail(invalid("parameter value is not JSON"));
      return out;
    }
  }
}

// from_json, taking the value apart as it goes: each list item and map entry
// is freed as soon as it is converted, while it is still in cache, and every
// container is emptied before it is reset, so the library's destruction
// does not gather the (already converted) children again.
Result<ResultValue> take_json(nlohmann::json& v, std::size_t depth) {
  if (depth > kMaxValueDepth) return fail(invalid("parameter value nests deeper than 128 levels"));
  if (v.is_array()) {
    auto& items = v.get_ref<nlohmann::json::array_t&>();
    ResultValue::List list;
    list.reserve(items.size());
    for (auto& item : items) list.push_back(QV_TRY(take_json(item, depth + 1)));
    items.clear();
    v = nullptr;
    return ResultValue(std::move(list));
  }
  if (v.is_object() && !v.contains("$quorvanta_type")) {
    auto& members = v.get_ref<nlohmann::json::object_t&>();
    std::vector<ResultValue::Map::Entry> entries;
    entries.reserve(members.size());
    while (!members.empty()) {
      auto member = members.extract(members.begin());
      entries.emplace_back(std::move(member.key()), QV_TRY(take_json(member.mapped(), depth + 1)));
    }
    v = nullptr;
    return ResultValue(ResultValue::Map::from_entries(std::move(entries)));
  }
  auto r = from_json(v, depth);
  v = nullptr;
  return r;
}

Result<TypedValue> to_typed(const ResultValue& value, std::size_t depth);

Result<TypedMap> properties_to_typed(const execution::PropertyMap& props, std::size_t depth) {
  TypedMap out;
  out.reserve(props.size());
  for (const auto& [k, v] : props) out.emplace_back(k, QV_TRY(to_typed(ResultValue(v), depth + 1)));
  return out;
}

Result<ResultNode> node_to_typed(const execution::ResultNode& n, std::size_t depth) {
  ResultNode out;
  out.id = std::to_string(n.id.value);
  out.labels = n.labels;
  out.properties = QV_TRY(properties_to_typed(n.properties, depth));
  return out;
}

Result<RelationshipValue> edge_to_typed(const execution::ResultEdge& e, std::size_t depth) {
  RelationshipValue out;
  out.id = std::to_string(e.id.value);
  out.source = std::to_string(e.source.value);
  out.target = std::to_string(e.target.value);
  out.relationship_type = e.relationship_type;
  out.properties = QV_TRY(properties_to_typed(e.properties, depth));
  return out;
}

Result<TypedValue> scalar_typed(const ScalarValue& s, std::size_t depth) {
  using types::ValueKind;
  switch (s.kind()) {
    case ValueKind::Null: return TypedValue();
    case ValueKind::Boolean: return TypedValue(s.as_boolean());
    case ValueKind::Integer: return TypedValue::integer(s.as_integer());
    case ValueKind::Float: return TypedValue(s.as_float());
    case ValueKind::String: return TypedValue(std::string(s.as_string().view()));
    case ValueKind::Bytes: {
      auto span = s.as_bytes().span();
      return TypedValue(BytesValue{{span.begin(), span.end()}});
    }
    case ValueKind::Date: return TypedValue(DateValue{s.as_date()});
    case ValueKind::LocalTime: return TypedValue(TimeValue{s.as_local_time(), std::nullopt});
    case ValueKind::ZonedTime: {
      auto t = s.as_zoned_time();
      return TypedValue(TimeValue{t.nanos, t.offset_seconds});
    }
    case ValueKind::LocalDateTime: {
      auto t = s.as_local_date_time();
      return TypedValue(DateTimeValue{t.seconds, t.nanos, std::nullopt});
    }
    case ValueKind::ZonedDateTime: {
      auto t = s.as_zoned_date_time();
      return TypedValue(DateTimeValue{t.seconds, t.nanos, std::string(t.timezone.view())});
    }
    case ValueKind::Duration: {
      auto d = s.as_duration();
      return TypedValue(DurationValue{d.months, d.days, d.seconds, d.nanos});
    }
    default: {
      auto value = QV_TRY(ResultValue::from_property(s));
      return to_typed(value, depth);
    }
  }
}

Result<TypedValue> to_typed(const ResultValue& value, std::size_t depth) {
  if (depth > kMaxValueDepth) return fail(invalid("result value nests deeper than 128 levels"));
  switch (value.kind()) {
    case ResultValue::Kind::Scalar: return scalar_typed(*value.as_scalar(), depth);
    case ResultValue::Kind::Node: return TypedValue(QV_TRY(node_to_typed(*value.as_node(), depth)));
    case ResultValue::Kind::Relationship: return TypedValue(QV_TRY(edge_to_typed(*value.as_relationship(), depth)));
    case ResultValue::Kind::Path: {
      PathValue path;
      for (const auto& n : value.as_path()->nodes) path.nodes.push_back(QV_TRY(node_to_typed(n, depth)));
      for (const auto& e : value.as_path()->relationships) {
        path.relationships.push_back(QV_TRY(edge_to_typed(e, depth)));
      }
      return TypedValue(std::move(path));
    }
    case ResultValue::Kind::Vector: return TypedValue(VectorValue{*value.as_vector()});
    case ResultValue::Kind::List: {
      ListValue list;
      list.items.reserve(value.as_list()->size());
      for (const auto& item : *value.as_list()) list.items.push_back(QV_TRY(to_typed(item, depth + 1)));
      return TypedValue(std::move(list));
    }
    case ResultValue::Kind::Map: {
      MapValue map;
      map.entries.reserve(value.as_map()->size());
      for (const auto& [k, v] : *value.as_map()) map.entries.emplace_back(k, QV_TRY(to_typed(v, depth + 1)));
      return TypedValue(std::move(map));
    }
  }
  return fail(types::Error(ErrorCode::Internal, "unknown result value kind"));
}

constexpr std::array<std::string_view, execution::kColumnTypeCount> kTypeTexts = {
    "ANY",      "NULL", "BOOLEAN",      "INTEGER", "FLOAT",  "STRING", "BYTES", "TEMPORAL",
    "DURATION", "NODE", "RELATIONSHIP", "PATH",    "VECTOR", "LIST",   "MAP"};

}  // namespace

Result<ResultValue> json_to_result(const nlohmann::json& value) { return from_json(value, 0); }

namespace {

// A parameter's conversion error names the parameter.
Result<ResultValue> named_parameter(std::string_view name, Result<ResultValue> r) {
  if (!r) {
    return fail(types::Error(r.error().code(), fmt::format("parameter ${}: {}", name, r.error().message())));
  }
  return r;
}

}  // namespace

Result<ResultValue> parameter_to_result(std::string_view name, const nlohmann::json& value) {
  return named_parameter(name, from_json(value, 0));
}

Result<ResultValue> parameter_to_result(std::string_view name, nlohmann::json&& value) {
  auto r = take_json(value, 0);
  value = nullptr;
  return named_parameter(name, std::move(r));
}

namespace {

// One walk over JSON parameters that builds their values and counts their
// compact JSON length as the request's bound does (the same size rules), so
// that a batch of rows is neither measured and converted in two passes nor
// taken apart member by member. It declines (false) wherever the request's
// own road must give the answer: the bound passed, a typed map, nesting past
// the bound, a value that is not JSON.
class ParameterWalk {
 public:
  bool add(std::uint64_t n) noexcept {
    bytes_ += n;
    return bytes_ <= kMaxParameterBytes;
  }

  bool value(const nlohmann::json& v, std::size_t depth, ResultValue& out) {
    if (depth > kMaxValueDepth) return false;
    switch (v.type()) {
      case nlohmann::json::value_t::array: {
        const auto& items = v.get_ref<const nlohmann::json::array_t&>();
        if (!add(2 + (items.size() > 1 ? items.size() - 1 : 0))) return false;
        out = ResultValue(ResultValue::List());
        ResultValue::List& list = *out.as_list();
        list.reserve(items.size());
        for (const auto& item : items) {
          list.emplace_back();
          if (!value(item, depth + 1, list.back())) return false;
        }
        return true;
      }
      case nlohmann::json::value_t::object: {
        const auto& members = v.get_ref<const nlohmann::json::object_t&>();
        if (members.contains(kTypeMember)) return false;
        if (!add(2 + (members.size() > 1 ? members.size() - 1 : 0))) return false;
        std::vector<ResultValue::Map::Entry> entries;
        entries.reserve(members.size());
        for (const auto& [key, item] : members) {
          if (!add(dumped_text_size(key) + 1)) return false;
          entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
          if (!value(item, depth + 1, entries.back().second)) return false;
        }
        // A JSON object's members are already in byte order of their names.
        out = ResultValue(ResultValue::Map::from_ascending_unique(std::move(entries)));
        return true;
      }
      case nlohmann::json::value_t::string:
        if (!add(dumped_text_size(v.get_ref<const nlohmann::json::string_t&>()))) return false;
        break;
      case nlohmann::json::value_t::number_float:
        if (!add(dumped_float_size(v.get_ref<const nlohmann::json::number_float_t&>()))) return false;
        break;
      case nlohmann::json::value_t::number_integer:
        if (!add(dumped_integer_size(v.get_ref<const nlohmann::json::number_integer_t&>()))) return false;
        break;
      case nlohmann::json::value_t::number_unsigned:
        if (!add(dumped_unsigned_size(v.get_ref<const nlohmann::json::number_unsigned_t&>()))) return false;
        break;
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::boolean:
        if (!add(v.is_null() || v.get<bool>() ? 4 : 5)) return false;
        break;
      default: return false;
    }
    return scalar_from_json(v, out);
  }

 private:
  static constexpr std::string_view kTypeMember = "$quorvanta_type";
  std::uint64_t bytes_ = 2;  // the braces
};

// Frees a converted value's tree children first, so that the library's own
// destruction finds every container empty and gathers nothing again.
void release(nlohmann::json& v) noexcept {
  if (v.is_array()) {
    auto& items = v.get_ref<nlohmann::json::array_t&>();
    for (auto& item : items) release(item);
    items.clear();
  } else if (v.is_object()) {
    auto& members = v.get_ref<nlohmann::json::object_t&>();
    for (auto& [key, item] : members) release(item);
    members.clear();
  }
  v = nullptr;
}

}  // namespace

std::shared_ptr<ResolvedParameters> resolve_json_parameters(std::map<std::string, nlohmann::json>& parameters) {
  if (parameters.size() > kMaxQueryParameters) return nullptr;
  auto out = std::make_shared<ResolvedParameters>();
  ParameterWalk walk;
  try {
    bool first = true;
    for (const auto& [name, value] : parameters) {
      if (!walk.add(dumped_text_size(name) + 1 + (first ? 0 : 1))) return nullptr;
      first = false;
      ResultValue v;
      if (!walk.value(value, 0, v)) return nullptr;
      out->values.emplace_hint(out->values.end(), name, std::move(v));
    }
  } catch (const nlohmann::json::exception&) {
    return nullptr;  // text dump() refuses: the request's check names it
  }
  for (auto& [name, value] : parameters) release(value);
  parameters.clear();
  return out;
}

Result<TypedValue> result_to_typed(const ResultValue& value) { return to_typed(value, 0); }
Result<TypedValue> scalar_to_typed(const ScalarValue& value) { return scalar_typed(value, 0); }

Result<void> append_typed(const ResultValue& value, std::vector<TypedValue>& out) {
  // The scalars a wide answer is made of go straight into their slot; every
  // other value, and every failure, is to_typed's.
  if (const ScalarValue* s = value.as_scalar()) {
    switch (s->kind()) {
      case types::ValueKind::Null: out.emplace_back(); return {};
      case types::ValueKind::Boolean: out.emplace_back(s->as_boolean()); return {};
      case types::ValueKind::Integer: out.emplace_back().assign_integer(s->as_integer()); return {};
      case types::ValueKind::Float: out.emplace_back(s->as_float()); return {};
      case types::ValueKind::String:
        out.emplace_back().storage().emplace<std::string>(s->as_string().view());
        return {};
      default: break;
    }
  }
  out.push_back(QV_TRY(to_typed(value, 0)));
  return {};
}

std::string_view column_type_text(execution::ColumnType type) noexcept {
  return kTypeTexts[static_cast<std::size_t>(type)];
}

}  // namespace qv::server
