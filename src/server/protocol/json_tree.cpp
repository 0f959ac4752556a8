#include "server/protocol/json_tree.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "server/protocol/json_text.h"

namespace qv::server {

namespace {

// Builds the tree from the library's event parser, so member order and
// repeated names survive and the nesting depth is enforced while parsing.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  JsonValue root;
  bool root_done = false;
  std::string own_error;

  bool null() override { return put(JsonValue{}); }
  bool boolean(bool v) override {
    JsonValue j;
    j.kind = JsonValue::Kind::Bool;
    j.boolean = v;
    return put(std::move(j));
  }
  bool number_integer(number_integer_t v) override {
    JsonValue j;
    if (v >= 0) {
      j.kind = JsonValue::Kind::UInt;
      j.uint_value = static_cast<std::uint64_t>(v);
    } else {
      j.kind = JsonValue::Kind::Int;
      j.int_value = v;
    }
    return put(std::move(j));
  }
  bool number_unsigned(number_unsigned_t v) override {
    JsonValue j;
    j.kind = JsonValue::Kind::UInt;
    j.uint_value = v;
    return put(std::move(j));
  }
  bool number_float(number_float_t v, const string_t&) override {
    JsonValue j;
    j.kind = JsonValue::Kind::Float;
    j.float_value = v;
    return put(std::move(j));
  }
  bool string(string_t& v) override {
    JsonValue j;
    j.kind = JsonValue::Kind::String;
    j.text = std::move(v);
    return put(std::move(j));
  }
  bool binary(binary_t&) override {
    own_error = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override { return open(JsonValue::Kind::Object); }
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonValue::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error_position = position;
    if (root_done) {
      own_error = "trailing characters";
    } else if (own_error.empty()) {
      own_error = ex.what();
    }
    return false;
  }

  std::size_t error_position = 0;

 private:
  bool open(JsonValue::Kind kind) {
    if (stack_.size() >= kJsonMaxDepth) {
      own_error = "recursion limit exceeded";
      return false;
    }
    JsonValue j;
    j.kind = kind;
    JsonValue* slot = place(std::move(j));
    stack_.push_back(slot);
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (stack_.empty()) root_done = true;
    return true;
  }
  bool put(JsonValue v) {
    place(std::move(v));
    if (stack_.empty()) root_done = true;
    return true;
  }
  // Pointers into parents stay valid: a container only grows at its end and
  // only the innermost open container grows.
  JsonValue* place(JsonValue v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    JsonValue* parent = stack_.back();
    if (parent->kind == JsonValue::Kind::Array) {
      parent->items.push_back(std::move(v));
      return &parent->items.back();
    }
    parent->members.emplace_back(std::move(pending_key_), std::move(v));
    return &parent->members.back().second;
  }

  std::vector<JsonValue*> stack_;
  std::string pending_key_;
};

}  // namespace

std::string describe(const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return fmt::format("boolean `{}`", value.boolean);
    case JsonValue::Kind::Int: return fmt::format("integer `{}`", value.int_value);
    case JsonValue::Kind::UInt: return fmt::format("integer `{}`", value.uint_value);
    case JsonValue::Kind::Float: {
      std::string out = "floating point `";
      append_f64(out, value.float_value);
      out += '`';
      return out;
    }
    case JsonValue::Kind::String: return fmt::format("string \"{}\"", value.text);
    case JsonValue::Kind::Array: return "sequence";
    case JsonValue::Kind::Object: return "map";
  }
  return "value";
}

std::string invalid_type(const JsonValue& value, std::string_view expectation) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expectation);
}

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

std::expected<JsonValue, JsonParseError> parse_json(std::string_view text) {
  TreeBuilder builder;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) {
    std::size_t offset = builder.error_position;
    // The depth and binary refusals stop the parser without a position.
    if (offset == 0 && !builder.own_error.empty()) offset = text.size();
    auto [line, column] = line_column(text, offset);
    return std::unexpected(JsonParseError{builder.own_error, line, column});
  }
  return std::move(builder.root);
}

}  // namespace qv::server
