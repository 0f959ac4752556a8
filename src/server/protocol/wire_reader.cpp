#include "server/protocol/wire_reader.h"

namespace qv::server::wire {

namespace {

template <typename T>
ReadResult<T> read_integer(const JsonValue& v, std::string_view expectation) {
  if (v.kind == JsonValue::Kind::UInt) {
    if (v.uint_value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v.uint_value, expectation));
    }
    return static_cast<T>(v.uint_value);
  }
  if (v.kind == JsonValue::Kind::Int) {
    if constexpr (std::is_signed_v<T>) {
      if (v.int_value >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
        return static_cast<T>(v.int_value);
      }
    }
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v.int_value, expectation));
  }
  return std::unexpected(invalid_type(v, expectation));
}

}  // namespace

ReadResult<std::int64_t> read_i64(const JsonValue& v) { return read_integer<std::int64_t>(v, "i64"); }
ReadResult<std::int32_t> read_i32(const JsonValue& v) { return read_integer<std::int32_t>(v, "i32"); }
ReadResult<std::uint32_t> read_u32(const JsonValue& v) { return read_integer<std::uint32_t>(v, "u32"); }
ReadResult<std::uint64_t> read_u64(const JsonValue& v) { return read_integer<std::uint64_t>(v, "u64"); }
ReadResult<std::uint8_t> read_u8(const JsonValue& v) { return read_integer<std::uint8_t>(v, "u8"); }

ReadResult<bool> read_bool(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
  return v.boolean;
}

ReadResult<std::string> read_string(const JsonValue& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.text;
}

std::string unknown_field(std::string_view name, std::span<const std::string_view> fields) {
  std::string msg = fmt::format("unknown field `{}`, expected ", name);
  if (fields.size() == 1) return msg + fmt::format("`{}`", fields[0]);
  if (fields.size() == 2) return msg + fmt::format("`{}` or `{}`", fields[0], fields[1]);
  msg += "one of ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) msg += ", ";
    msg += fmt::format("`{}`", fields[i]);
  }
  return msg;
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

}  // namespace qv::server::wire
