#pragma once
// A parsed JSON text that keeps what the wire readers must see and a plain
// document tree loses: members in text order, repeated member names, and
// whether a number was written as an integer. The readers of typed values,
// events and limits report their messages against it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::server {

struct JsonMember;

struct JsonValue {
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t int_value = 0;       // Kind::Int (negative integers)
  std::uint64_t uint_value = 0;     // Kind::UInt (non-negative integers)
  double float_value = 0;           // Kind::Float
  std::string text;                 // Kind::String
  std::vector<JsonValue> items;     // Kind::Array
  std::vector<JsonMember> members;  // Kind::Object, text order

  bool is_null() const noexcept { return kind == Kind::Null; }
  bool is_object() const noexcept { return kind == Kind::Object; }
  bool is_array() const noexcept { return kind == Kind::Array; }
  bool is_string() const noexcept { return kind == Kind::String; }
  bool is_integer() const noexcept { return kind == Kind::Int || kind == Kind::UInt; }
  bool is_number() const noexcept { return is_integer() || kind == Kind::Float; }
};

// A named member of an object; a plain pair would need JsonValue complete
// where the vector above is declared.
struct JsonMember {
  std::string first;
  JsonValue second;
};

// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"a\"", "sequence", "map": how reader messages name what they found.
std::string describe(const JsonValue& value);
// "invalid type: <found>, expected <expectation>"
std::string invalid_type(const JsonValue& value, std::string_view expectation);

struct JsonParseError {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 0;
};

// Line and column (1-based line, column counted in bytes) of a byte offset.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset);

inline constexpr std::size_t kJsonMaxDepth = 128;

// One complete JSON text; only JSON white space may follow the value
// ("trailing characters"); arrays and objects nest at most 128 levels
// ("recursion limit exceeded").
std::expected<JsonValue, JsonParseError> parse_json(std::string_view text);

}  // namespace qv::server
