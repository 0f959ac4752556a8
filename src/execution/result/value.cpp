#include "execution/result/value.h"

#include "execution/result/tree_walk.h"

#include <array>

namespace qv::execution {

using types::ScalarValue;
using types::ValueKind;

std::string_view column_type_name(ColumnType type) noexcept {
  static constexpr std::array<std::string_view, kColumnTypeCount> kNames = {
      "Any",      "Null", "Boolean",      "Integer", "Float",  "String", "Bytes", "Temporal",
      "Duration", "Node", "Relationship", "Path",    "Vector", "List",   "Map"};
  auto i = static_cast<std::size_t>(type);
  return i < kNames.size() ? kNames[i] : std::string_view("Any");
}

bool operator==(const ResultNode& a, const ResultNode& b) {
  return a.id == b.id && a.revision == b.revision && a.layer == b.layer && a.labels == b.labels &&
         a.properties == b.properties;
}

bool operator==(const ResultEdge& a, const ResultEdge& b) {
  return a.id == b.id && a.source == b.source && a.target == b.target && a.revision == b.revision &&
         a.layer == b.layer && a.relationship_type == b.relationship_type && a.properties == b.properties;
}

ResultValue::ResultValue() noexcept : v_(std::in_place_index<0>) {}
ResultValue::ResultValue(ScalarValue scalar) noexcept : v_(std::in_place_index<0>, std::move(scalar)) {}
ResultValue::ResultValue(ResultNode node) noexcept : v_(std::in_place_index<1>, std::move(node)) {}
ResultValue::ResultValue(ResultEdge edge) noexcept : v_(std::in_place_index<2>, std::move(edge)) {}
ResultValue::ResultValue(ResultPath path) noexcept : v_(std::in_place_index<3>, std::move(path)) {}
ResultValue::ResultValue(FloatVector vector) noexcept : v_(std::in_place_index<4>, std::move(vector)) {}
ResultValue::ResultValue(List list) noexcept : v_(std::in_place_index<5>, std::move(list)) {}
ResultValue::ResultValue(Map map) noexcept : v_(std::in_place_index<6>, std::move(map)) {}

bool ResultValue::is_null() const noexcept {
  const ScalarValue* s = as_scalar();
  return s != nullptr && s->is_null();
}

// Grants the tree walkers of this file access to the payload variant.
class ValueTreeAccess {
 public:
  using Variant = decltype(ResultValue::v_);
  static Variant& v(ResultValue& x) noexcept { return x.v_; }
  static const Variant& v(const ResultValue& x) noexcept { return x.v_; }
};

bool ResultValue::has_nested_children() const noexcept { return tree_walk::has_nested(*this); }

ResultValue::~ResultValue() {
  // A list is always taken apart here: one pass both looks at and frees its
  // children.
  if (v_.index() == 0) return;
  if (as_list() || has_nested_children()) tree_walk::dismantle(*this);
}

void ResultValue::copy_tree_from(const ResultValue& src) {
  tree_walk::copy_tree(src, *this,
                       [](const ResultValue& s, ResultValue& d) { ValueTreeAccess::v(d) = ValueTreeAccess::v(s); });
}

ResultValue::ResultValue(const ResultValue& other) : v_(std::in_place_index<0>) { copy_tree_from(other); }

ResultValue& ResultValue::operator=(const ResultValue& other) {
  if (this != &other) {
    ResultValue copy(other);
    *this = std::move(copy);
  }
  return *this;
}

ResultValue& ResultValue::operator=(ResultValue&& other) noexcept {
  if (this != &other) {
    // The old tree stays alive until the move is done: `other` may be one of
    // its own descendants (v = child of v).
    ResultValue old(std::move(*this));
    v_ = std::move(other.v_);
  }
  return *this;
}

ColumnType ResultValue::column_type() const noexcept {
  switch (kind()) {
    case Kind::Scalar:
      switch (as_scalar()->kind()) {
        case ValueKind::Null: return ColumnType::Null;
        case ValueKind::Boolean: return ColumnType::Boolean;
        case ValueKind::Integer: return ColumnType::Integer;
        case ValueKind::Float: return ColumnType::Float;
        case ValueKind::String: return ColumnType::String;
        case ValueKind::Bytes: return ColumnType::Bytes;
        case ValueKind::Date:
        case ValueKind::LocalTime:
        case ValueKind::ZonedTime:
        case ValueKind::LocalDateTime:
        case ValueKind::ZonedDateTime: return ColumnType::Temporal;
        case ValueKind::Duration: return ColumnType::Duration;
        case ValueKind::List: return ColumnType::List;
        case ValueKind::Map: return ColumnType::Map;
      }
      return ColumnType::Any;
    case Kind::Node: return ColumnType::Node;
    case Kind::Relationship: return ColumnType::Relationship;
    case Kind::Path: return ColumnType::Path;
    case Kind::Vector: return ColumnType::Vector;
    case Kind::List: return ColumnType::List;
    case Kind::Map: return ColumnType::Map;
  }
  return ColumnType::Any;
}

namespace {

// IEEE comparison: a NaN element is never equal, 0.0 equals -0.0.
bool float_vectors_equal(const ResultValue::FloatVector& a, const ResultValue::FloatVector& b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

// Equality of two values whose lists and maps are not looked into; containers
// only compare their sizes (and map keys) here.
bool value_shallow_equal(const ResultValue& a, const ResultValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ResultValue::Kind::Scalar: return *a.as_scalar() == *b.as_scalar();
    case ResultValue::Kind::Node: return *a.as_node() == *b.as_node();
    case ResultValue::Kind::Relationship: return *a.as_relationship() == *b.as_relationship();
    case ResultValue::Kind::Path: return *a.as_path() == *b.as_path();
    case ResultValue::Kind::Vector: return float_vectors_equal(*a.as_vector(), *b.as_vector());
    case ResultValue::Kind::List:
    case ResultValue::Kind::Map: return tree_walk::same_shape(a, b);
  }
  return false;
}

}  // namespace

bool operator==(const ResultValue& a, const ResultValue& b) {
  return tree_walk::equal_trees(a, b, value_shallow_equal);
}

}  // namespace qv::execution
