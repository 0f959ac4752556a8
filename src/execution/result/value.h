#pragma once
// ResultValue: the one value type every query yields, with the nodes,
// relationships and paths it can hold and the column type of a single value.
//
// A value is a tree (lists and maps nest). Copy, equality and destruction walk
// it with explicit heap stacks, so a list nested as deep as a stored document
// can be (unbounded) never exhausts the thread's stack.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "execution/result/sorted_map.h"
#include "types/document.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/value.h"

namespace qv::execution {

// The type of a result column, one byte; the numbering is the variant order.
enum class ColumnType : std::uint8_t {
  Any,
  Null,
  Boolean,
  Integer,
  Float,
  String,
  Bytes,
  Temporal,
  Duration,
  Node,
  Relationship,
  Path,
  Vector,
  List,
  Map,
};

inline constexpr std::size_t kColumnTypeCount = 15;
static_assert(static_cast<std::size_t>(ColumnType::Map) + 1 == kColumnTypeCount);

// The variant name exactly ("Any", "Null", ..., "Map").
std::string_view column_type_name(ColumnType type) noexcept;

// Property maps of nodes and relationships: name to stored value, ascending by
// name. List and map properties stay documents here.
using PropertyMap = SortedMap<types::ScalarValue>;

struct ResultNode {
  types::NodeId id{};
  std::vector<std::string> labels;  // in the order of the node's label list
  PropertyMap properties;
  types::Layer layer{};
  std::uint64_t revision = 0;

  friend bool operator==(const ResultNode& a, const ResultNode& b);
};

struct ResultEdge {
  types::EdgeId id{};
  std::string relationship_type;  // empty when the type id has no name
  types::NodeId source{};
  types::NodeId target{};
  PropertyMap properties;
  types::Layer layer{};
  std::uint64_t revision = 0;

  friend bool operator==(const ResultEdge& a, const ResultEdge& b);
};

// A path alternates nodes and relationships: relationship i joins node i and
// node i + 1, so a non-empty path has one more node than relationships.
struct ResultPath {
  std::vector<ResultNode> nodes;
  std::vector<ResultEdge> relationships;

  friend bool operator==(const ResultPath& a, const ResultPath& b) = default;
};

class ResultValue {
 public:
  // Variant order; the number is the variant's position.
  enum class Kind : std::uint8_t { Scalar, Node, Relationship, Path, Vector, List, Map };

  using List = std::vector<ResultValue>;
  using Map = SortedMap<ResultValue>;
  using FloatVector = std::vector<float>;

  // The null scalar.
  ResultValue() noexcept;
  ResultValue(types::ScalarValue scalar) noexcept;  // NOLINT: a scalar is a value
  explicit ResultValue(ResultNode node) noexcept;
  explicit ResultValue(ResultEdge edge) noexcept;
  explicit ResultValue(ResultPath path) noexcept;
  explicit ResultValue(FloatVector vector) noexcept;
  explicit ResultValue(List list) noexcept;
  explicit ResultValue(Map map) noexcept;

  ResultValue(const ResultValue& other);
  ResultValue(ResultValue&& other) noexcept = default;
  ResultValue& operator=(const ResultValue& other);
  ResultValue& operator=(ResultValue&& other) noexcept;
  ~ResultValue();

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept;

  const types::ScalarValue* as_scalar() const noexcept { return std::get_if<types::ScalarValue>(&v_); }
  const ResultNode* as_node() const noexcept { return std::get_if<ResultNode>(&v_); }
  const ResultEdge* as_relationship() const noexcept { return std::get_if<ResultEdge>(&v_); }
  const ResultPath* as_path() const noexcept { return std::get_if<ResultPath>(&v_); }
  const FloatVector* as_vector() const noexcept { return std::get_if<FloatVector>(&v_); }
  const List* as_list() const noexcept { return std::get_if<List>(&v_); }
  const Map* as_map() const noexcept { return std::get_if<Map>(&v_); }
  List* as_list() noexcept { return std::get_if<List>(&v_); }
  Map* as_map() noexcept { return std::get_if<Map>(&v_); }

  ColumnType column_type() const noexcept;

  // Structural equality: same variant and equal payloads. A list or map that
  // is still a property document never equals a List or Map value.
  friend bool operator==(const ResultValue& a, const ResultValue& b);

  // Stored value to result value: list and map documents decode into nested
  // List and Map values; every other scalar is kept as it is.
  static types::Result<ResultValue> from_property(types::ScalarValue value);
  // Result value to stored value: List and Map values encode into documents;
  // nodes, relationships, paths and vectors have no stored form.
  static types::Result<types::ScalarValue> into_property(ResultValue value);

 private:
  friend class ValueTreeAccess;

  // True when a child is a non-empty list or map, so that destroying or
  // copying this value the plain way would recurse more than one level.
  bool has_nested_children() const noexcept;
  void copy_tree_from(const ResultValue& src);

  std::variant<types::ScalarValue, ResultNode, ResultEdge, ResultPath, FloatVector, List, Map> v_;
};

// One document item to a result value (consumed), and back.
types::Result<ResultValue> document_item_to_result(types::DocumentItem item);
types::Result<types::DocumentItem> result_to_document_item(ResultValue value);

}  // namespace qv::execution
