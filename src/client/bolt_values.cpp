// Bolt values: bookmarks and update counters, diagnostic renderings, JSON
// parameters as Bolt values and Bolt results as typed wire values.
#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/bolt_client.h"

namespace qv::client {

using query::ClientError;
using query::ClientResult;

using packstream::Kind;
using packstream::List;
using packstream::Map;
using packstream::Structure;
using packstream::Value;
using server::TypedValue;

// ---------------------------------------------------------------------------
// Bookmarks and counters

std::string bolt_bookmark_text(const types::Bookmark& bookmark) {
  return fmt::format("qv:{}:{}", bookmark.term, bookmark.index);
}

namespace {

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<types::Bookmark> parse_bolt_bookmark(std::string_view text) {
  const std::size_t a = text.find(':');
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t b = text.find(':', a + 1);
  if (b == std::string_view::npos || text.find(':', b + 1) != std::string_view::npos) return std::nullopt;
  if (text.substr(0, a) != "qv") return std::nullopt;
  auto term = parse_u64(text.substr(a + 1, b - a - 1));
  auto index = parse_u64(text.substr(b + 1));
  if (!term || !index) return std::nullopt;
  return types::Bookmark{*term, *index};
}

std::uint64_t bolt_update_count(const Map& stats) {
  static constexpr std::array<std::string_view, 12> kCounters = {
      "nodes-created",   "nodes-deleted",     "relationships-created", "relationships-deleted",
      "properties-set",  "labels-added",      "labels-removed",        "indexes-added",
      "indexes-removed", "constraints-added", "constraints-removed",   "system-updates"};
  std::uint64_t total = 0;
  for (std::string_view name : kCounters) {
    // The last entry of a name wins, as a map read from the wire would keep it.
    std::int64_t v = 0;
    for (const auto& [k, value] : stats) {
      if (k != name) continue;
      const auto* n = value.get_if<std::int64_t>();
      v = n ? *n : 0;
    }
    if (v <= 0) continue;
    const auto add = static_cast<std::uint64_t>(v);
    total = add > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                    : total + add;
  }
  return total;
}

// ---------------------------------------------------------------------------
// Diagnostics

namespace {

constexpr std::size_t kDescribeLimit = 256;

void describe_into(std::string& out, const Value& v, std::size_t depth) {
  if (out.size() > kDescribeLimit) return;
  switch (v.kind()) {
    case Kind::Null: out += "Null"; return;
    case Kind::Boolean: out += fmt::format("Boolean({})", *v.get_if<bool>()); return;
    case Kind::Integer: out += fmt::format("Integer({})", *v.get_if<std::int64_t>()); return;
    case Kind::Float: out += fmt::format("Float({})", *v.get_if<double>()); return;
    case Kind::Bytes: out += fmt::format("Bytes({} bytes)", v.get_if<packstream::Bytes>()->size()); return;
    case Kind::String: {
      const std::string& s = *v.get_if<std::string>();
      out += fmt::format("String({:?})", s.size() > 64 ? s.substr(0, 64) : s);
      return;
    }
    case Kind::List:
    case Kind::Structure: {
      const std::vector<Value>* items = v.get_if<List>();
      if (const auto* s = v.get_if<Structure>()) {
        items = &s->fields;
        out += fmt::format("Structure(0x{:02X}, [", s->tag);
      } else {
        out += "List([";
      }
      for (std::size_t i = 0; i < items->size() && out.size() <= kDescribeLimit; ++i) {
        if (i) out += ", ";
        if (depth < 8) describe_into(out, (*items)[i], depth + 1);
        else out += "…";
      }
      out += "])";
      return;
    }
    case Kind::Map: {
      out += "Map({";
      const Map& m = *v.get_if<Map>();
      for (std::size_t i = 0; i < m.size() && out.size() <= kDescribeLimit; ++i) {
        if (i) out += ", ";
        out += fmt::format("{:?}: ", m[i].first.size() > 64 ? m[i].first.substr(0, 64) : m[i].first);
        if (depth < 8) describe_into(out, m[i].second, depth + 1);
        else out += "…";
      }
      out += "})";
      return;
    }
  }
}

}  // namespace

std::string describe_bolt_value(const Value& value) {
  std::string out;
  describe_into(out, value, 0);
  if (out.size() > kDescribeLimit) {
    out.resize(kDescribeLimit);
    out += "…";
  }
  return out;
}

// ---------------------------------------------------------------------------
// Parameters

namespace {

ClientResult<Value> json_to_bolt_at(const nlohmann::json& j, std::size_t depth) {
  if (depth > packstream::kMaxDepth) {
    return fail(ClientError::invalid_configuration(
        fmt::format("parameter value nests deeper than {} levels", packstream::kMaxDepth)));
  }
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null: return Value();
    case T::boolean: return Value(j.get<bool>());
    case T::number_integer: return Value(j.get<std::int64_t>());
    case T::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(ClientError::invalid_configuration("unsigned parameter exceeds i64"));
      }
      return Value(static_cast<std::int64_t>(u));
    }
    case T::number_float: return Value(j.get<double>());
    case T::string: return Value(j.get_ref<const std::string&>());
    case T::array: {
      List items;
      items.reserve(j.size());
      for (const auto& e : j) {
        auto v = json_to_bolt_at(e, depth + 1);
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      return Value(std::move(items));
    }
    case T::object: {
      Map entries;
      entries.reserve(j.size());
      for (const auto& [k, e] : j.items()) {
        auto v = json_to_bolt_at(e, depth + 1);
        if (!v) return v;
        entries.emplace_back(k, std::move(*v));
      }
      return Value(std::move(entries));
    }
    case T::binary:
    case T::discarded: break;
  }
  return fail(ClientError::invalid_configuration("parameter value is not JSON"));
}

}  // namespace

ClientResult<Value> json_to_bolt(const nlohmann::json& value) { return json_to_bolt_at(value, 0); }

// ---------------------------------------------------------------------------
// Result values

namespace {

std::unexpected<ClientError> broken(std::string_view reason, const Value& v) {
  return fail(ClientError::unsupported_bolt_value(
      fmt::format("BrokenValue {{ reason: {:?}, value: {} }}", reason, describe_bolt_value(v))));
}

const std::int64_t* int_field(const Structure& s, std::size_t i) { return s.fields[i].get_if<std::int64_t>(); }
const std::string* string_field(const Structure& s, std::size_t i) { return s.fields[i].get_if<std::string>(); }

ClientResult<server::TypedMap> properties(const Value& v, const Value& whole) {
  const Map* m = v.get_if<Map>();
  if (!m) return broken("properties are not a map", whole);
  server::TypedMap out;
  out.reserve(m->size());
  for (const auto& [k, e] : *m) {
    auto t = bolt_to_typed(e);
    if (!t) return std::unexpected(std::move(t).error());
    out.emplace_back(k, std::move(*t));
  }
  server::normalize_map(out);
  return out;
}

struct Unbound {
  std::string id;
  std::string type;
  server::TypedMap props;
};

ClientResult<Unbound> unbound_relationship(const Value& v) {
  const Structure* s = v.get_if<Structure>();
  if (!s || s->tag != bolt::kUnboundRelationship || s->fields.size() != 4 || !int_field(*s, 0) ||
      !string_field(*s, 1) || !string_field(*s, 3)) {
    return broken("malformed unbound relationship", v);
  }
  auto props = properties(s->fields[2], v);
  if (!props) return std::unexpected(std::move(props).error());
  return Unbound{*string_field(*s, 3), *string_field(*s, 1), std::move(*props)};
}

ClientResult<server::RelationshipValue> relationship(const Structure& s, const Value& whole) {
  if (s.fields.size() != 8 || !int_field(s, 0) || !int_field(s, 1) || !int_field(s, 2) || !string_field(s, 3) ||
      !string_field(s, 5) || !string_field(s, 6) || !string_field(s, 7)) {
    return broken("malformed relationship", whole);
  }
  auto props = properties(s.fields[4], whole);
  if (!props) return std::unexpected(std::move(props).error());
  server::RelationshipValue r;
  r.id = *string_field(s, 5);
  r.source = *string_field(s, 6);
  r.target = *string_field(s, 7);
  r.relationship_type = *string_field(s, 3);
  r.properties = std::move(*props);
  return r;
}

ClientResult<server::PathValue> path(const Structure& s, const Value& whole) {
  if (s.fields.size() != 3) return broken("malformed path", whole);
  const List* nodes = s.fields[0].get_if<List>();
  const List* rels = s.fields[1].get_if<List>();
  const List* indices = s.fields[2].get_if<List>();
  if (!nodes || !rels || !indices || nodes->empty() || indices->size() % 2 != 0) {
    return broken("malformed path", whole);
  }
  std::vector<server::ResultNode> all_nodes;
  all_nodes.reserve(nodes->size());
  for (const Value& n : *nodes) {
    auto node = bolt_node(n);
    if (!node) return std::unexpected(std::move(node).error());
    all_nodes.push_back(std::move(*node));
  }
  std::vector<Unbound> all_rels;
  all_rels.reserve(rels->size());
  for (const Value& r : *rels) {
    auto rel = unbound_relationship(r);
    if (!rel) return std::unexpected(std::move(rel).error());
    all_rels.push_back(std::move(*rel));
  }
  server::PathValue out;
  out.nodes.reserve(indices->size() / 2 + 1);
  out.relationships.reserve(indices->size() / 2);
  std::size_t current = 0;
  out.nodes.push_back(all_nodes[0]);
  for (std::size_t i = 0; i < indices->size(); i += 2) {
    const auto* ri = (*indices)[i].get_if<std::int64_t>();
    const auto* ni = (*indices)[i + 1].get_if<std::int64_t>();
    // A hop names its relationship 1-based, negative when walked against it.
    if (!ri || !ni || *ri == 0 || *ri == std::numeric_limits<std::int64_t>::min() || *ni < 0 ||
        static_cast<std::uint64_t>(*ni) >= all_nodes.size() ||
        static_cast<std::uint64_t>(*ri < 0 ? -*ri : *ri) > all_rels.size()) {
      return broken("path hop out of range", whole);
    }
    const auto next = static_cast<std::size_t>(*ni);
    const Unbound& rel = all_rels[static_cast<std::size_t>((*ri < 0 ? -*ri : *ri) - 1)];
    server::RelationshipValue r;
    r.id = rel.id;
    r.relationship_type = rel.type;
    r.properties = rel.props;
    r.source = *ri > 0 ? all_nodes[current].id : all_nodes[next].id;
    r.target = *ri > 0 ? all_nodes[next].id : all_nodes[current].id;
    out.relationships.push_back(std::move(r));
    out.nodes.push_back(all_nodes[next]);
    current = next;
  }
  return out;
}

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerDay = 86'400 * kNanosPerSecond;

bool valid_offset(std::int64_t offset) { return offset > -86'400 && offset < 86'400; }

std::string offset_text(std::int64_t offset) {
  const char sign = offset < 0 ? '-' : '+';
  const std::int64_t a = offset < 0 ? -offset : offset;
  std::string out = fmt::format("{}{:02}:{:02}", sign, a / 3600, a / 60 % 60);
  if (a % 60 != 0) out += fmt::format(":{:02}", a % 60);
  return out;
}

ClientResult<TypedValue> structure_to_typed(const Structure& s, const Value& whole) {
  auto ints = [&](std::size_t n) {
    if (s.fields.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!int_field(s, i)) return false;
    }
    return true;
  };
  switch (s.tag) {
    case bolt::kNode: {
      auto n = bolt_node(whole);
      if (!n) return std::unexpected(std::move(n).error());
      return TypedValue(std::move(*n));
    }
    case bolt::kRelationship: {
      auto r = relationship(s, whole);
      if (!r) return std::unexpected(std::move(r).error());
      return TypedValue(std::move(*r));
    }
    case bolt::kPath: {
      auto p = path(s, whole);
      if (!p) return std::unexpected(std::move(p).error());
      return TypedValue(std::move(*p));
    }
    case bolt::kDate:
      if (!ints(1)) break;
      return TypedValue(server::DateValue{*int_field(s, 0)});
    case bolt::kLocalTime: {
      if (!ints(1) || *int_field(s, 0) < 0 || *int_field(s, 0) >= kNanosPerDay) break;
      return TypedValue(server::TimeValue{*int_field(s, 0), std::nullopt});
    }
    case bolt::kTime: {
      if (!ints(2) || *int_field(s, 0) < 0 || *int_field(s, 0) >= kNanosPerDay || !valid_offset(*int_field(s, 1))) {
        break;
      }
      return TypedValue(server::TimeValue{*int_field(s, 0), static_cast<std::int32_t>(*int_field(s, 1))});
    }
    case bolt::kLocalDateTime:
    case bolt::kDateTime:
    case bolt::kDateTimeZoneId: {
      const std::size_t n = s.tag == bolt::kLocalDateTime ? 2 : 3;
      if (s.fields.size() != n || !int_field(s, 0) || !int_field(s, 1) || *int_field(s, 1) < 0 ||
          *int_field(s, 1) >= kNanosPerSecond) {
        break;
      }
      server::DateTimeValue dt;
      dt.seconds = *int_field(s, 0);
      dt.nanos = static_cast<std::uint32_t>(*int_field(s, 1));
      if (s.tag == bolt::kDateTime) {
        if (!int_field(s, 2) || !valid_offset(*int_field(s, 2))) break;
        dt.timezone = offset_text(*int_field(s, 2));
      } else if (s.tag == bolt::kDateTimeZoneId) {
        if (!string_field(s, 2)) break;
        dt.timezone = *string_field(s, 2);
      }
      return TypedValue(std::move(dt));
    }
    case bolt::kDuration: {
      if (!ints(4) || *int_field(s, 3) < std::numeric_limits<std::int32_t>::min() ||
          *int_field(s, 3) > std::numeric_limits<std::int32_t>::max()) {
        break;
      }
      return TypedValue(server::DurationValue{*int_field(s, 0), *int_field(s, 1), *int_field(s, 2),
                                              static_cast<std::int32_t>(*int_field(s, 3))});
    }
    case bolt::kPoint2D:
    case bolt::kPoint3D: {
      const bool three = s.tag == bolt::kPoint3D;
      auto num = [&](std::size_t i) -> std::string {
        if (const auto* d = s.fields[i].get_if<double>()) return fmt::format("{}", *d);
        if (const auto* n = s.fields[i].get_if<std::int64_t>()) return fmt::format("{}", *n);
        return describe_bolt_value(s.fields[i]);
      };
      if (s.fields.size() == (three ? 4u : 3u)) {
        std::string text =
            fmt::format("{} {{ srid: {}, x: {}, y: {}", three ? "Point3D" : "Point2D", num(0), num(1), num(2));
        if (three) text += fmt::format(", z: {}", num(3));
        text += " }";
        return fail(ClientError::unsupported_bolt_value(std::move(text)));
      }
      break;
    }
    default: return broken("unknown structure", whole);
  }
  return broken("malformed structure", whole);
}

}  // namespace

ClientResult<server::ResultNode> bolt_node(const Value& value) {
  const Structure* s = value.get_if<Structure>();
  if (!s || s->tag != bolt::kNode || s->fields.size() != 4 || !int_field(*s, 0) || !string_field(*s, 3)) {
    return broken("malformed node", value);
  }
  const List* labels = s->fields[1].get_if<List>();
  if (!labels) return broken("malformed node", value);
  server::ResultNode out;
  out.id = *string_field(*s, 3);
  out.labels.reserve(labels->size());
  for (const Value& l : *labels) {
    const auto* text = l.get_if<std::string>();
    if (!text) return broken("node label is not a string", value);
    out.labels.push_back(*text);
  }
  auto props = properties(s->fields[2], value);
  if (!props) return std::unexpected(std::move(props).error());
  out.properties = std::move(*props);
  return out;
}

ClientResult<TypedValue> bolt_to_typed(const Value& value) {
  switch (value.kind()) {
    case Kind::Null: return TypedValue::null();
    case Kind::Boolean: return TypedValue(*value.get_if<bool>());
    case Kind::Integer: return TypedValue::integer(*value.get_if<std::int64_t>());
    case Kind::Float: return TypedValue(*value.get_if<double>());
    case Kind::Bytes: return TypedValue(server::BytesValue{*value.get_if<packstream::Bytes>()});
    case Kind::String: return TypedValue(*value.get_if<std::string>());
    case Kind::List: {
      const List& l = *value.get_if<List>();
      server::ListValue out;
      out.items.reserve(l.size());
      for (const Value& e : l) {
        auto t = bolt_to_typed(e);
        if (!t) return t;
        out.items.push_back(std::move(*t));
      }
      return TypedValue(std::move(out));
    }
    case Kind::Map: {
      auto m = properties(value, value);
      if (!m) return std::unexpected(std::move(m).error());
      return TypedValue(server::MapValue{std::move(*m)});
    }
    case Kind::Structure: return structure_to_typed(*value.get_if<Structure>(), value);
  }
  return broken("unknown kind", value);
}

}  // namespace qv::client
