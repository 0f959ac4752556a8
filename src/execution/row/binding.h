#pragma once
// BindingValue: the executor's binding of one variable. Graph entities stay
// references (dense rows of the graph as the statement sees it) until rows
// are rendered; a binding can also hold a plain ResultValue.

#include <cstdint>
#include <variant>
#include <vector>

#include "execution/result/sorted_map.h"
#include "execution/result/value.h"

namespace qv::execution {

struct NodeRef {
  std::uint32_t row = 0;
  friend bool operator==(const NodeRef&, const NodeRef&) = default;
};

struct RelationshipRef {
  std::uint32_t row = 0;
  friend bool operator==(const RelationshipRef&, const RelationshipRef&) = default;
};

// Dense node and relationship rows in path order.
struct PathRefs {
  std::vector<std::uint32_t> nodes;
  std::vector<std::uint32_t> relationships;
  friend bool operator==(const PathRefs&, const PathRefs&) = default;
};

class BindingValue {
 public:
  // Variant order; the number is the variant's position.
  enum class Kind : std::uint8_t { Node, Relationship, Path, List, Map, Value, Absent };

  using List = std::vector<BindingValue>;
  using Map = SortedMap<BindingValue>;

  // Absent: no value; renders as the null scalar.
  BindingValue() noexcept;
  explicit BindingValue(NodeRef node) noexcept;
  explicit BindingValue(RelationshipRef relationship) noexcept;
  explicit BindingValue(PathRefs path) noexcept;
  explicit BindingValue(List list) noexcept;
  explicit BindingValue(Map map) noexcept;
  explicit BindingValue(ResultValue value) noexcept;

  static BindingValue node(std::uint32_t row) noexcept { return BindingValue(NodeRef{row}); }
  static BindingValue relationship(std::uint32_t row) noexcept { return BindingValue(RelationshipRef{row}); }
  static BindingValue absent() noexcept { return BindingValue(); }

  BindingValue(const BindingValue& other);
  BindingValue(BindingValue&& other) noexcept = default;
  BindingValue& operator=(const BindingValue& other);
  BindingValue& operator=(BindingValue&& other) noexcept;
  ~BindingValue();

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_absent() const noexcept { return kind() == Kind::Absent; }

  const NodeRef* as_node() const noexcept { return std::get_if<NodeRef>(&v_); }
  const RelationshipRef* as_relationship() const noexcept { return std::get_if<RelationshipRef>(&v_); }
  const PathRefs* as_path() const noexcept { return std::get_if<PathRefs>(&v_); }
  const List* as_list() const noexcept { return std::get_if<List>(&v_); }
  const Map* as_map() const noexcept { return std::get_if<Map>(&v_); }
  const ResultValue* as_value() const noexcept { return std::get_if<ResultValue>(&v_); }
  List* as_list() noexcept { return std::get_if<List>(&v_); }
  Map* as_map() noexcept { return std::get_if<Map>(&v_); }
  ResultValue* as_value() noexcept { return std::get_if<ResultValue>(&v_); }

  // Structural: different variants are never equal (a node reference is not
  // a Value holding a node; Absent is not the null scalar).
  friend bool operator==(const BindingValue& a, const BindingValue& b);

 private:
  struct AbsentTag {
    friend bool operator==(AbsentTag, AbsentTag) { return true; }
  };
  friend class BindingTreeAccess;

  std::variant<NodeRef, RelationshipRef, PathRefs, List, Map, ResultValue, AbsentTag> v_;
};

}  // namespace qv::execution
