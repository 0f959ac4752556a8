#pragma once
// A result value in wire form: a self-describing value whose alternative is
// named by a tag. Plain data with deep value semantics; the JSON writer
// appends straight into the caller's buffer.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "server/protocol/json_tree.h"

namespace qv::server {

class TypedValue;

// Keys unique, ascending by their UTF-8 bytes.
using TypedMap = std::vector<std::pair<std::string, TypedValue>>;

struct IntegerText {
  std::string text;  // decimal text of a signed 64-bit integer; not checked
  friend bool operator==(const IntegerText&, const IntegerText&) = default;
};
struct BytesValue {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const BytesValue&, const BytesValue&) = default;
};
struct DateValue {
  std::int64_t days = 0;  // since 1970-01-01
  friend bool operator==(const DateValue&, const DateValue&) = default;
};
struct TimeValue {
  std::int64_t nanos = 0;  // since midnight
  std::optional<std::int32_t> offset_seconds;
  friend bool operator==(const TimeValue&, const TimeValue&) = default;
};
struct DateTimeValue {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  std::optional<std::string> timezone;
  friend bool operator==(const DateTimeValue&, const DateTimeValue&) = default;
};
struct DurationValue {
  std::int64_t months = 0;
  std::int64_t days = 0;
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  friend bool operator==(const DurationValue&, const DurationValue&) = default;
};
struct VectorValue {
  std::vector<float> values;
  friend bool operator==(const VectorValue& a, const VectorValue& b);
};
struct ResultNode {
  std::string id;
  std::vector<std::string> labels;
  TypedMap properties;
  friend bool operator==(const ResultNode&, const ResultNode&);
};
struct RelationshipValue {
  std::string id;
  std::string source;
  std::string target;
  std::string relationship_type;
  TypedMap properties;
  friend bool operator==(const RelationshipValue&, const RelationshipValue&);
};
struct PathValue {
  std::vector<ResultNode> nodes;
  std::vector<RelationshipValue> relationships;
  friend bool operator==(const PathValue&, const PathValue&);
};
struct ListValue {
  std::vector<TypedValue> items;
  friend bool operator==(const ListValue&, const ListValue&);
};
struct MapValue {
  TypedMap entries;
  friend bool operator==(const MapValue&, const MapValue&);
};

enum class TypedTag : std::uint8_t {
  Null,
  Boolean,
  Integer,
  Float,
  String,
  Bytes,
  Date,
  Time,
  DateTime,
  Duration,
  Vector,
  Node,
  Relationship,
  Path,
  List,
  Map,
};
inline constexpr std::size_t kTypedTagCount = 16;
std::string_view tag_text(TypedTag tag) noexcept;

// The rare large alternatives live behind a deep-copying box, so that a
// value stays small (batches hold millions of them).
template <typename T>
class Box {
 public:
  explicit Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  const T& operator*() const noexcept { return *p_; }
  T& operator*() noexcept { return *p_; }
  const T* get() const noexcept { return p_.get(); }
  T* get() noexcept { return p_.get(); }
  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

template <typename T>
struct StoredAs {
  using type = T;
};
template <>
struct StoredAs<DateTimeValue> {
  using type = Box<DateTimeValue>;
};
template <>
struct StoredAs<ResultNode> {
  using type = Box<ResultNode>;
};
template <>
struct StoredAs<RelationshipValue> {
  using type = Box<RelationshipValue>;
};
template <>
struct StoredAs<PathValue> {
  using type = Box<PathValue>;
};

class TypedValue {
 public:
  // Alternatives in tag order: index() is the tag's index.
  using Storage = std::variant<std::monostate, bool, IntegerText, double, std::string, BytesValue, DateValue, TimeValue,
                               Box<DateTimeValue>, DurationValue, VectorValue, Box<ResultNode>, Box<RelationshipValue>,
                               Box<PathValue>, ListValue, MapValue>;

  TypedValue() = default;
  template <typename T, typename S = typename StoredAs<std::remove_cvref_t<T>>::type>
    requires std::is_constructible_v<Storage, S&&> && (!std::is_same_v<std::remove_cvref_t<T>, TypedValue>)
  TypedValue(T&& v) : storage_(S(std::forward<T>(v))) {}  // NOLINT: values convert implicitly

  static TypedValue null() { return TypedValue(); }
  static TypedValue integer(std::int64_t v);
  // This value made the integer v, its text written in place.
  void assign_integer(std::int64_t v);

  TypedTag tag() const noexcept { return static_cast<TypedTag>(storage_.index()); }
  const Storage& storage() const noexcept { return storage_; }
  Storage& storage() noexcept { return storage_; }
  template <typename T>
  const T* get_if() const noexcept {
    using S = typename StoredAs<T>::type;
    const S* p = std::get_if<S>(&storage_);
    if constexpr (std::is_same_v<S, T>) {
      return p;
    } else {
      return p ? p->get() : nullptr;
    }
  }

  // Copies are deep; `clone` says so where it matters.
  TypedValue clone() const { return *this; }

  // Appends the compact JSON text; cannot fail.
  void serialize(std::string& out) const;
  // The length of that text, computed without writing it.
  std::uint64_t serialized_size() const;
  std::string to_json() const {
    std::string s;
    serialize(s);
    return s;
  }
  // One parsed JSON value; the first error ends the reading.
  static std::expected<TypedValue, std::string> deserialize(const JsonValue& json);

  friend bool operator==(const TypedValue& a, const TypedValue& b);

 private:
  Storage storage_;
};

// The payload forms without envelopes, as paths carry their members.
void serialize_node(std::string& out, const ResultNode& node);
void serialize_relationship(std::string& out, const RelationshipValue& rel);
void serialize_map(std::string& out, const TypedMap& map);

// Sorts entries by key bytes; a later duplicate key replaces the earlier one.
void normalize_map(TypedMap& map);

}  // namespace qv::server
