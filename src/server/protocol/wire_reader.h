#pragma once
// Shared pieces of the wire readers: integer conversions and records given
// as objects (fields by name) or arrays (fields in order), with the messages
// callers match on.

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "server/protocol/json_tree.h"

namespace qv::server::wire {

using Read = std::expected<void, std::string>;
template <typename T>
using ReadResult = std::expected<T, std::string>;

ReadResult<std::int64_t> read_i64(const JsonValue& v);
ReadResult<std::int32_t> read_i32(const JsonValue& v);
ReadResult<std::uint32_t> read_u32(const JsonValue& v);
ReadResult<std::uint64_t> read_u64(const JsonValue& v);
ReadResult<std::uint8_t> read_u8(const JsonValue& v);
ReadResult<bool> read_bool(const JsonValue& v);
ReadResult<std::string> read_string(const JsonValue& v);

// "unknown field `x`, expected one of `a`, `b`, `c`" (or "expected `a` or
// `b`" for two fields, "expected `a`" for one).
std::string unknown_field(std::string_view name, std::span<const std::string_view> fields);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);

struct RecordShape {
  std::span<const std::string_view> fields;
  bool reject_unknown = false;  // unknown members fail instead of being skipped
  bool accept_array = true;     // fields in declaration order
  std::string_view expecting;   // "struct ResultNode": for arrays and other kinds
  std::size_t min_array = 0;    // arrays shorter than this fail; 0 = all fields
};

// Slot i is the member named fields[i], or null. For arrays every slot up to
// the array's length is filled. Missing required fields are the caller's
// check, so it reports them in its own order.
template <std::size_t N>
ReadResult<std::array<const JsonValue*, N>> read_record(const JsonValue& v, const RecordShape& shape) {
  std::array<const JsonValue*, N> slots{};
  if (v.is_object()) {
    for (const auto& [name, value] : v.members) {
      std::size_t i = 0;
      while (i < N && shape.fields[i] != name) ++i;
      if (i == N) {
        if (shape.reject_unknown) return std::unexpected(unknown_field(name, shape.fields));
        continue;
      }
      if (slots[i]) return std::unexpected(duplicate_field(name));
      slots[i] = &value;
    }
    return slots;
  }
  if (v.is_array() && shape.accept_array) {
    std::size_t min = shape.min_array ? shape.min_array : N;
    if (v.items.size() < min) {
      return std::unexpected(
          fmt::format("invalid length {}, expected {} with {} elements", v.items.size(), shape.expecting, N));
    }
    if (v.items.size() > N) {
      return std::unexpected(fmt::format("invalid length {}, expected {} elements in sequence", v.items.size(), N));
    }
    for (std::size_t i = 0; i < v.items.size(); ++i) slots[i] = &v.items[i];
    return slots;
  }
  return std::unexpected(invalid_type(v, shape.expecting));
}

}  // namespace qv::server::wire
