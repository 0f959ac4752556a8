#pragma once
// The JSON layout of typed values, written once for every kind of value that
// is sent in typed form: the typed-value writer and the result budget's
// measure of engine values, which must give the same text without building
// typed values first. `Out` is a std::string or a JsonSize.
//
// The layouts take the parts that differ between value kinds as callables
// (a property's or a list item's value). A part returns either `Written`,
// where it cannot fail, or a result that is false on failure; a layout
// stops at the first failure and returns it.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "server/protocol/json_text.h"
#include "server/protocol/typed_value.h"

namespace qv::server {

// What a part that cannot fail returns.
struct Written {
  explicit constexpr operator bool() const noexcept { return true; }
};

template <typename Range, typename Item>
using TypedItemResult = std::invoke_result_t<Item&, decltype(*std::declval<const Range&>().begin())>;
template <typename Map, typename Item>
using TypedEntryResult = std::invoke_result_t<Item&, decltype((std::declval<const Map&>().begin()->second))>;

template <typename Out>
void write_null_envelope(Out& out) {
  out += R"({"type":"null"})";
}

// {"type":"<tag>","value":<payload>}; the tag is not null.
template <typename Out, typename Payload>
std::invoke_result_t<Payload&> write_typed_envelope(Out& out, TypedTag tag, Payload&& payload) {
  out += R"({"type":")";
  out += tag_text(tag);
  out += R"(","value":)";
  if (auto r = payload(); !r) return r;
  out += '}';
  return {};
}

// [item,item,...]
template <typename Out, typename Range, typename Item>
TypedItemResult<Range, Item> write_typed_sequence(Out& out, const Range& items, Item&& item) {
  out += '[';
  bool first = true;
  for (const auto& x : items) {
    if (!first) out += ',';
    first = false;
    if (auto r = item(x); !r) return r;
  }
  out += ']';
  return {};
}

// {"key":item,...}, in the entries' order.
template <typename Out, typename Map, typename Item>
TypedEntryResult<Map, Item> write_typed_map(Out& out, const Map& entries, Item&& item) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : entries) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
    out += ':';
    if (auto r = item(value); !r) return r;
  }
  out += '}';
  return {};
}

// Identifiers are texts of decimal digits: a typed value holds the text, an
// engine value the number.
template <typename Out>
void write_typed_id(Out& out, const std::string& id) {
  append_json_string(out, id);
}
template <typename Out, typename Id>
  requires requires(const Id& id) {
    { id.value } -> std::convertible_to<std::uint64_t>;
  }
void write_typed_id(Out& out, const Id& id) {
  // Digits need no escapes.
  out += '"';
  append_u64(out, id.value);
  out += '"';
}

template <typename Out>
void write_float_payload(Out& out, double v) {
  if (std::isfinite(v)) {
    append_f64(out, v);
  } else {
    out += "null";
  }
}

template <typename Out, typename Range>
void write_bytes_payload(Out& out, const Range& bytes) {
  write_typed_sequence(out, bytes, [&](std::uint8_t b) {
    append_u64(out, b);
    return Written{};
  });
}

template <typename Out, typename Range>
void write_vector_payload(Out& out, const Range& values) {
  write_typed_sequence(out, values, [&](float v) {
    if (std::isfinite(v)) {
      append_f32(out, v);
    } else {
      out += "null";
    }
    return Written{};
  });
}

// {"id":..,"labels":[..],"properties":{..}}; `property` writes one value.
template <typename Out, typename Node, typename Property>
TypedEntryResult<decltype(Node::properties), Property> write_node_payload(Out& out, const Node& node,
                                                                          Property&& property) {
  out += R"({"id":)";
  write_typed_id(out, node.id);
  out += R"(,"labels":)";
  write_typed_sequence(out, node.labels, [&](const std::string& label) {
    append_json_string(out, label);
    return Written{};
  });
  out += R"(,"properties":)";
  if (auto r = write_typed_map(out, node.properties, property); !r) return r;
  out += '}';
  return {};
}

template <typename Out, typename Relationship, typename Property>
TypedEntryResult<decltype(Relationship::properties), Property> write_relationship_payload(Out& out,
                                                                                          const Relationship& rel,
                                                                                          Property&& property) {
  out += R"({"id":)";
  write_typed_id(out, rel.id);
  out += R"(,"source":)";
  write_typed_id(out, rel.source);
  out += R"(,"target":)";
  write_typed_id(out, rel.target);
  out += R"(,"relationship_type":)";
  append_json_string(out, rel.relationship_type);
  out += R"(,"properties":)";
  if (auto r = write_typed_map(out, rel.properties, property); !r) return r;
  out += '}';
  return {};
}

// {"nodes":[..],"relationships":[..]}
template <typename Out, typename Path, typename Property>
TypedEntryResult<decltype(std::declval<const Path&>().relationships.front().properties), Property> write_path_payload(
    Out& out, const Path& path, Property&& property) {
  out += R"({"nodes":)";
  if (auto r = write_typed_sequence(out, path.nodes,
                                    [&](const auto& node) { return write_node_payload(out, node, property); });
      !r)
    return r;
  out += R"(,"relationships":)";
  if (auto r = write_typed_sequence(out, path.relationships,
                                    [&](const auto& rel) { return write_relationship_payload(out, rel, property); });
      !r)
    return r;
  out += '}';
  return {};
}

template <typename Out>
void write_time_payload(Out& out, std::int64_t nanos, std::optional<std::int64_t> offset_seconds) {
  out += R"({"nanos":)";
  append_i64(out, nanos);
  out += R"(,"offset_seconds":)";
  if (offset_seconds) {
    append_i64(out, *offset_seconds);
  } else {
    out += "null";
  }
  out += '}';
}

template <typename Out>
void write_date_time_payload(Out& out, std::int64_t seconds, std::uint32_t nanos, const std::string_view* zone) {
  out += R"({"seconds":)";
  append_i64(out, seconds);
  out += R"(,"nanos":)";
  append_u64(out, nanos);
  out += R"(,"timezone":)";
  if (zone) {
    append_json_string(out, *zone);
  } else {
    out += "null";
  }
  out += '}';
}

template <typename Out>
void write_duration_payload(Out& out, std::int64_t months, std::int64_t days, std::int64_t seconds,
                            std::int64_t nanos) {
  out += R"({"months":)";
  append_i64(out, months);
  out += R"(,"days":)";
  append_i64(out, days);
  out += R"(,"seconds":)";
  append_i64(out, seconds);
  out += R"(,"nanos":)";
  append_i64(out, nanos);
  out += '}';
}

}  // namespace qv::server
