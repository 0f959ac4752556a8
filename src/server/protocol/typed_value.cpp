#include "server/protocol/typed_value.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "server/protocol/json_text.h"
#include "server/protocol/typed_payload.h"
#include "server/protocol/wire_reader.h"

namespace qv::server {

namespace {

constexpr std::array<std::string_view, kTypedTagCount> kTags = {
    "null",      "boolean",  "integer", "float", "string",       "bytes", "date", "time",
    "date_time", "duration", "vector",  "node",  "relationship", "path",  "list", "map"};

constexpr std::array<std::string_view, 3> kNodeFields = {"id", "labels", "properties"};
constexpr std::array<std::string_view, 5> kRelFields = {"id", "source", "target", "relationship_type", "properties"};
constexpr std::array<std::string_view, 2> kPathFields = {"nodes", "relationships"};

std::optional<TypedTag> tag_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i] == text) return static_cast<TypedTag>(i);
  }
  return std::nullopt;
}

std::string unknown_variant(std::string_view text) {
  std::string msg = fmt::format("unknown variant `{}`, expected one of ", text);
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (i) msg += ", ";
    msg += fmt::format("`{}`", kTags[i]);
  }
  return msg;
}

template <typename Out>
void write_envelope(Out& out, const TypedValue& value);

template <typename Out>
Written write_property(Out& out, const TypedValue& value) {
  write_envelope(out, value);
  return Written{};
}

template <typename Out>
void write_payload(Out& out, const TypedValue& value) {
  const auto property = [&](const TypedValue& v) { return write_property(out, v); };
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Box<DateTimeValue>>) {
          const DateTimeValue& t = *v;
          const std::string_view zone = t.timezone ? std::string_view(*t.timezone) : std::string_view();
          write_date_time_payload(out, t.seconds, t.nanos, t.timezone ? &zone : nullptr);
        } else if constexpr (std::is_same_v<T, Box<ResultNode>>) {
          write_node_payload(out, *v, property);
        } else if constexpr (std::is_same_v<T, Box<RelationshipValue>>) {
          write_relationship_payload(out, *v, property);
        } else if constexpr (std::is_same_v<T, Box<PathValue>>) {
          write_path_payload(out, *v, property);
        } else if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, IntegerText>) {
          append_json_string(out, v.text);
        } else if constexpr (std::is_same_v<T, double>) {
          write_float_payload(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_json_string(out, v);
        } else if constexpr (std::is_same_v<T, BytesValue>) {
          write_bytes_payload(out, v.bytes);
        } else if constexpr (std::is_same_v<T, DateValue>) {
          append_i64(out, v.days);
        } else if constexpr (std::is_same_v<T, TimeValue>) {
          write_time_payload(out, v.nanos, v.offset_seconds);
        } else if constexpr (std::is_same_v<T, DurationValue>) {
          write_duration_payload(out, v.months, v.days, v.seconds, v.nanos);
        } else if constexpr (std::is_same_v<T, VectorValue>) {
          write_vector_payload(out, v.values);
        } else if constexpr (std::is_same_v<T, ListValue>) {
          write_typed_sequence(out, v.items, property);
        } else if constexpr (std::is_same_v<T, MapValue>) {
          write_typed_map(out, v.entries, property);
        }
      },
      value.storage());
}

template <typename Out>
void write_envelope(Out& out, const TypedValue& value) {
  if (value.tag() == TypedTag::Null) {
    write_null_envelope(out);
    return;
  }
  write_typed_envelope(out, value.tag(), [&] {
    write_payload(out, value);
    return Written{};
  });
}

// ---- reading ----

using wire::ReadResult;

ReadResult<TypedValue> read_envelope(const JsonValue& json);

ReadResult<TypedMap> read_map(const JsonValue& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  TypedMap map;
  map.reserve(v.members.size());
  for (const auto& [key, member] : v.members) {
    auto value = read_envelope(member);
    if (!value) return std::unexpected(std::move(value).error());
    map.emplace_back(key, std::move(*value));
  }
  normalize_map(map);
  return map;
}

ReadResult<std::vector<std::string>> read_string_list(const JsonValue& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto s = wire::read_string(item);
    if (!s) return std::unexpected(std::move(s).error());
    out.push_back(std::move(*s));
  }
  return out;
}

ReadResult<ResultNode> read_node(const JsonValue& v) {
  auto slots = wire::read_record<3>(v, {kNodeFields, true, true, "struct ResultNode", 0});
  if (!slots) return std::unexpected(std::move(slots).error());
  for (std::size_t i = 0; i < 3; ++i) {
    if (!(*slots)[i]) return std::unexpected(wire::missing_field(kNodeFields[i]));
  }
  ResultNode node;
  auto id = wire::read_string(*(*slots)[0]);
  if (!id) return std::unexpected(std::move(id).error());
  node.id = std::move(*id);
  auto labels = read_string_list(*(*slots)[1]);
  if (!labels) return std::unexpected(std::move(labels).error());
  node.labels = std::move(*labels);
  auto props = read_map(*(*slots)[2]);
  if (!props) return std::unexpected(std::move(props).error());
  node.properties = std::move(*props);
  return node;
}

ReadResult<RelationshipValue> read_relationship(const JsonValue& v) {
  auto slots = wire::read_record<5>(v, {kRelFields, true, true, "struct RelationshipValue", 0});
  if (!slots) return std::unexpected(std::move(slots).error());
  for (std::size_t i = 0; i < 5; ++i) {
    if (!(*slots)[i]) return std::unexpected(wire::missing_field(kRelFields[i]));
  }
  RelationshipValue rel;
  std::string* texts[4] = {&rel.id, &rel.source, &rel.target, &rel.relationship_type};
  for (std::size_t i = 0; i < 4; ++i) {
    auto s = wire::read_string(*(*slots)[i]);
    if (!s) return std::unexpected(std::move(s).error());
    *texts[i] = std::move(*s);
  }
  auto props = read_map(*(*slots)[4]);
  if (!props) return std::unexpected(std::move(props).error());
  rel.properties = std::move(*props);
  return rel;
}

ReadResult<PathValue> read_path(const JsonValue& v) {
  auto slots = wire::read_record<2>(v, {kPathFields, true, true, "struct PathValue", 0});
  if (!slots) return std::unexpected(std::move(slots).error());
  for (std::size_t i = 0; i < 2; ++i) {
    if (!(*slots)[i]) return std::unexpected(wire::missing_field(kPathFields[i]));
  }
  PathValue path;
  const JsonValue& nodes = *(*slots)[0];
  if (!nodes.is_array()) return std::unexpected(invalid_type(nodes, "a sequence"));
  for (const auto& item : nodes.items) {
    auto n = read_node(item);
    if (!n) return std::unexpected(std::move(n).error());
    path.nodes.push_back(std::move(*n));
  }
  const JsonValue& rels = *(*slots)[1];
  if (!rels.is_array()) return std::unexpected(invalid_type(rels, "a sequence"));
  for (const auto& item : rels.items) {
    auto r = read_relationship(item);
    if (!r) return std::unexpected(std::move(r).error());
    path.relationships.push_back(std::move(*r));
  }
  return path;
}

// Floats also accept the texts "NaN", "Infinity" and "-Infinity", so values
// the writer can only send as null can be sent at all.
std::optional<double> special_float(const JsonValue& v) {
  if (!v.is_string()) return std::nullopt;
  if (v.text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (v.text == "Infinity") return std::numeric_limits<double>::infinity();
  if (v.text == "-Infinity") return -std::numeric_limits<double>::infinity();
  return std::nullopt;
}

std::optional<double> number_as_double(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Int: return static_cast<double>(v.int_value);
    case JsonValue::Kind::UInt: return static_cast<double>(v.uint_value);
    case JsonValue::Kind::Float: return v.float_value;
    default: return special_float(v);
  }
}

template <std::size_t N>
ReadResult<std::array<const JsonValue*, N>> struct_fields(const JsonValue& v,
                                                          const std::array<std::string_view, N>& fields,
                                                          std::string_view expecting, std::size_t required) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
  auto slots = wire::read_record<N>(v, {fields, false, false, expecting, 0});
  if (!slots) return slots;
  for (std::size_t i = 0; i < required; ++i) {
    if (!(*slots)[i]) return std::unexpected(wire::missing_field(fields[i]));
  }
  return slots;
}

#define QV_READ(var, expr)                                          \
  auto var##_r = (expr);                                            \
  if (!var##_r) return std::unexpected(std::move(var##_r).error()); \
  auto var = std::move(*var##_r)

ReadResult<TypedValue> read_payload(TypedTag tag, const JsonValue* payload) {
  static const JsonValue kNull{};
  const JsonValue& v = payload ? *payload : kNull;
  switch (tag) {
    case TypedTag::Null:
      if (!v.is_null()) return std::unexpected(invalid_type(v, "unit variant TypedValue::Null"));
      return TypedValue();
    case TypedTag::Boolean: {
      QV_READ(b, wire::read_bool(v));
      return TypedValue(b);
    }
    case TypedTag::Integer: {
      QV_READ(s, wire::read_string(v));
      return TypedValue(IntegerText{std::move(s)});
    }
    case TypedTag::Float: {
      auto d = number_as_double(v);
      if (!d) return std::unexpected(invalid_type(v, "f64"));
      return TypedValue(*d);
    }
    case TypedTag::String: {
      QV_READ(s, wire::read_string(v));
      return TypedValue(std::move(s));
    }
    case TypedTag::Bytes: {
      if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
      BytesValue bytes;
      bytes.bytes.reserve(v.items.size());
      for (const auto& item : v.items) {
        QV_READ(b, wire::read_u8(item));
        bytes.bytes.push_back(b);
      }
      return TypedValue(std::move(bytes));
    }
    case TypedTag::Date: {
      QV_READ(d, wire::read_i64(v));
      return TypedValue(DateValue{d});
    }
    case TypedTag::Time: {
      static constexpr std::array<std::string_view, 2> f = {"nanos", "offset_seconds"};
      QV_READ(slots, struct_fields(v, f, "struct variant TypedValue::Time", 1));
      TimeValue t;
      QV_READ(n, wire::read_i64(*slots[0]));
      t.nanos = n;
      if (slots[1] && !slots[1]->is_null()) {
        QV_READ(o, wire::read_i32(*slots[1]));
        t.offset_seconds = o;
      }
      return TypedValue(t);
    }
    case TypedTag::DateTime: {
      static constexpr std::array<std::string_view, 3> f = {"seconds", "nanos", "timezone"};
      QV_READ(slots, struct_fields(v, f, "struct variant TypedValue::DateTime", 2));
      DateTimeValue t;
      QV_READ(s, wire::read_i64(*slots[0]));
      QV_READ(n, wire::read_u32(*slots[1]));
      t.seconds = s;
      t.nanos = n;
      if (slots[2] && !slots[2]->is_null()) {
        QV_READ(z, wire::read_string(*slots[2]));
        t.timezone = std::move(z);
      }
      return TypedValue(std::move(t));
    }
    case TypedTag::Duration: {
      static constexpr std::array<std::string_view, 4> f = {"months", "days", "seconds", "nanos"};
      QV_READ(slots, struct_fields(v, f, "struct variant TypedValue::Duration", 4));
      DurationValue d;
      QV_READ(m, wire::read_i64(*slots[0]));
      QV_READ(dd, wire::read_i64(*slots[1]));
      QV_READ(s, wire::read_i64(*slots[2]));
      QV_READ(n, wire::read_i32(*slots[3]));
      d.months = m;
      d.days = dd;
      d.seconds = s;
      d.nanos = n;
      return TypedValue(d);
    }
    case TypedTag::Vector: {
      if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
      VectorValue vec;
      vec.values.reserve(v.items.size());
      for (const auto& item : v.items) {
        auto d = number_as_double(item);
        if (!d) return std::unexpected(invalid_type(item, "f32"));
        vec.values.push_back(static_cast<float>(*d));
      }
      return TypedValue(std::move(vec));
    }
    case TypedTag::Node: {
      QV_READ(n, read_node(v));
      return TypedValue(std::move(n));
    }
    case TypedTag::Relationship: {
      QV_READ(r, read_relationship(v));
      return TypedValue(std::move(r));
    }
    case TypedTag::Path: {
      QV_READ(p, read_path(v));
      return TypedValue(std::move(p));
    }
    case TypedTag::List: {
      if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
      ListValue list;
      list.items.reserve(v.items.size());
      for (const auto& item : v.items) {
        QV_READ(x, read_envelope(item));
        list.items.push_back(std::move(x));
      }
      return TypedValue(std::move(list));
    }
    case TypedTag::Map: {
      QV_READ(m, read_map(v));
      return TypedValue(MapValue{std::move(m)});
    }
  }
  return std::unexpected(std::string("unreachable typed value tag"));
}

// The tag under `type`: its text, or a one-member map {"tag": null or {}}.
ReadResult<TypedTag> read_tag_member(const JsonValue& v) {
  if (v.is_string()) {
    auto tag = tag_from_text(v.text);
    if (!tag) return std::unexpected(unknown_variant(v.text));
    return *tag;
  }
  if (v.is_object()) {
    if (v.members.size() != 1)
      return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    const auto& [name, inner] = v.members.front();
    auto tag = tag_from_text(name);
    if (!tag) return std::unexpected(unknown_variant(name));
    if (!inner.is_null() && !(inner.is_object() && inner.members.empty())) {
      return std::unexpected(invalid_type(inner, "unit"));
    }
    return *tag;
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

ReadResult<TypedValue> read_envelope(const JsonValue& json) {
  if (json.is_object()) {
    std::optional<TypedTag> tag;
    const JsonValue* payload = nullptr;
    std::optional<TypedValue> result;
    for (const auto& [name, member] : json.members) {
      if (name == "type") {
        if (tag) return std::unexpected(wire::duplicate_field("type"));
        QV_READ(t, read_tag_member(member));
        tag = t;
      } else if (name == "value") {
        if (payload) return std::unexpected(wire::duplicate_field("value"));
        payload = &member;
      } else {
        continue;
      }
      if (tag && payload && !result) {
        QV_READ(x, read_payload(*tag, payload));
        result = std::move(x);
      }
    }
    if (!tag) return std::unexpected(wire::missing_field("type"));
    if (result) return std::move(*result);
    if (*tag != TypedTag::Null) return std::unexpected(wire::missing_field("value"));
    return TypedValue();
  }
  if (json.is_array()) {
    if (json.items.size() < 2) {
      return std::unexpected(
          fmt::format("invalid length {}, expected adjacently tagged enum TypedValue", json.items.size()));
    }
    if (json.items.size() > 2) {
      return std::unexpected(fmt::format("invalid length {}, expected 2 elements in sequence", json.items.size()));
    }
    const JsonValue& t = json.items[0];
    TypedTag tag;
    if (t.is_string()) {
      auto found = tag_from_text(t.text);
      if (!found) return std::unexpected(unknown_variant(t.text));
      tag = *found;
    } else if (t.kind == JsonValue::Kind::UInt) {
      if (t.uint_value >= kTypedTagCount) {
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}",
                                           t.uint_value, kTypedTagCount));
      }
      tag = static_cast<TypedTag>(t.uint_value);
    } else {
      return std::unexpected(invalid_type(t, "variant identifier"));
    }
    return read_payload(tag, &json.items[1]);
  }
  return std::unexpected(invalid_type(json, "adjacently tagged enum TypedValue"));
}

bool same_map(const TypedMap& a, const TypedMap& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first || !(a[i].second == b[i].second)) return false;
  }
  return true;
}

}  // namespace

std::string_view tag_text(TypedTag tag) noexcept { return kTags[static_cast<std::size_t>(tag)]; }

TypedValue TypedValue::integer(std::int64_t v) {
  TypedValue out;
  out.assign_integer(v);
  return out;
}

void TypedValue::assign_integer(std::int64_t v) {
  // The text written once, where it stays: a result's integers are made by
  // the million, and each move of a short text is a copy.
  char digits[24];
  const auto length = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, v).ptr - digits);
  storage_.emplace<IntegerText>().text.assign(digits, length);
}

void TypedValue::serialize(std::string& out) const { write_envelope(out, *this); }

std::uint64_t TypedValue::serialized_size() const {
  JsonSize size;
  write_envelope(size, *this);
  return size.bytes;
}

std::expected<TypedValue, std::string> TypedValue::deserialize(const JsonValue& json) { return read_envelope(json); }

void serialize_node(std::string& out, const ResultNode& node) {
  write_node_payload(out, node, [&](const TypedValue& v) { return write_property(out, v); });
}
void serialize_relationship(std::string& out, const RelationshipValue& rel) {
  write_relationship_payload(out, rel, [&](const TypedValue& v) { return write_property(out, v); });
}
void serialize_map(std::string& out, const TypedMap& map) {
  write_typed_map(out, map, [&](const TypedValue& v) { return write_property(out, v); });
}

void normalize_map(TypedMap& map) {
  // Stable, so among equal keys the text order survives and the last wins.
  std::stable_sort(map.begin(), map.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t out = 0;
  for (std::size_t i = 0; i < map.size(); ++i) {
    if (out > 0 && map[out - 1].first == map[i].first) {
      map[out - 1].second = std::move(map[i].second);
    } else {
      if (out != i) map[out] = std::move(map[i]);
      ++out;
    }
  }
  map.resize(out);
}

bool operator==(const VectorValue& a, const VectorValue& b) {
  if (a.values.size() != b.values.size()) return false;
  return a.values.empty() || std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(float)) == 0;
}
bool operator==(const ResultNode& a, const ResultNode& b) {
  return a.id == b.id && a.labels == b.labels && same_map(a.properties, b.properties);
}
bool operator==(const RelationshipValue& a, const RelationshipValue& b) {
  return a.id == b.id && a.source == b.source && a.target == b.target && a.relationship_type == b.relationship_type &&
         same_map(a.properties, b.properties);
}
bool operator==(const PathValue& a, const PathValue& b) {
  return a.nodes == b.nodes && a.relationships == b.relationships;
}
bool operator==(const ListValue& a, const ListValue& b) { return a.items == b.items; }
bool operator==(const MapValue& a, const MapValue& b) { return same_map(a.entries, b.entries); }
bool operator==(const TypedValue& a, const TypedValue& b) { return a.storage_ == b.storage_; }

static_assert(sizeof(TypedValue) <= 48, "typed values stay small");

}  // namespace qv::server
