#pragma once
// BindingValue: the executor's binding of one variable. Graph entities stay
// references (dense rows of the graph as the statement sees it) until rows
// are rendered; a binding can also hold a plain ResultValue.
//
// Sixteen bytes: references sit inline, everything else in a shared,
// reference-counted box. Copying a binding (and so a row) never copies a
// payload; a mutable accessor copies a shared box first (children stay
// shared), so a binding never sees another's writes.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "execution/result/sorted_map.h"
#include "execution/result/value.h"
#include "execution/row/slab.h"

namespace qv::execution {

struct NodeRef {
  std::uint32_t row = 0;
  friend bool operator==(const NodeRef&, const NodeRef&) = default;
};

struct RelationshipRef {
  std::uint32_t row = 0;
  friend bool operator==(const RelationshipRef&, const RelationshipRef&) = default;
};

// Dense node and relationship rows in path order, for building a path.
struct PathRefs {
  std::vector<std::uint32_t> nodes;
  std::vector<std::uint32_t> relationships;
  friend bool operator==(const PathRefs&, const PathRefs&) = default;
};

// A path binding's rows as it holds them: both lists live in the binding's
// own box, which never changes once made.
struct PathView {
  std::span<const std::uint32_t> nodes;
  std::span<const std::uint32_t> relationships;
  friend bool operator==(const PathView& a, const PathView& b) noexcept {
    return std::ranges::equal(a.nodes, b.nodes) && std::ranges::equal(a.relationships, b.relationships);
  }
};

class BindingValue {
 public:
  enum class Kind : std::uint8_t { Node, Relationship, Path, List, Map, Value, Absent };

  using List = std::vector<BindingValue>;
  using Map = SortedMap<BindingValue>;

  // Absent: no value; renders as the null scalar.
  BindingValue() noexcept = default;
  explicit BindingValue(NodeRef node) noexcept : kind_(Kind::Node), ref_(node) {}
  explicit BindingValue(RelationshipRef relationship) noexcept : kind_(Kind::Relationship), ref_(relationship) {}
  explicit BindingValue(const PathRefs& path);
  explicit BindingValue(List list);
  explicit BindingValue(Map map);
  explicit BindingValue(ResultValue value);

  static BindingValue node(std::uint32_t row) noexcept { return BindingValue(NodeRef{row}); }
  static BindingValue relationship(std::uint32_t row) noexcept { return BindingValue(RelationshipRef{row}); }
  static BindingValue absent() noexcept { return BindingValue(); }
  // A path in one allocation of its own; PathMaker shares one among many.
  static BindingValue path(std::span<const std::uint32_t> nodes, std::span<const std::uint32_t> relationships);

  BindingValue(const BindingValue& other) noexcept : kind_(other.kind_), ref_(other.ref_), box_(other.box_) {
    retain();
  }
  BindingValue(BindingValue&& other) noexcept : kind_(other.kind_), ref_(other.ref_), box_(other.box_) {
    other.kind_ = Kind::Absent;
    other.box_ = nullptr;
  }
  BindingValue& operator=(const BindingValue& other) noexcept;
  BindingValue& operator=(BindingValue&& other) noexcept;
  ~BindingValue() { release(); }

  Kind kind() const noexcept { return kind_; }
  bool is_absent() const noexcept { return kind_ == Kind::Absent; }

  const NodeRef* as_node() const noexcept { return kind_ == Kind::Node ? &ref_.node : nullptr; }
  const RelationshipRef* as_relationship() const noexcept {
    return kind_ == Kind::Relationship ? &ref_.relationship : nullptr;
  }
  const PathView* as_path() const noexcept;
  const List* as_list() const noexcept;
  const Map* as_map() const noexcept;
  const ResultValue* as_value() const noexcept;
  // These copy a shared payload first.
  List* as_list();
  Map* as_map();
  ResultValue* as_value();

  // Structural: different variants are never equal (a node reference is not
  // a Value holding a node; Absent is not the null scalar).
  friend bool operator==(const BindingValue& a, const BindingValue& b);

  struct Box;

 private:
  friend class ValueMaker;
  friend class PathMaker;
  BindingValue(Kind kind, Box* box) noexcept : kind_(kind), box_(box) {}
  void retain() const noexcept;
  void release() noexcept;
  void make_unique();
  static void free_box(Kind kind, Box* box) noexcept;

  Kind kind_ = Kind::Absent;
  union Ref {
    Ref() noexcept : node() {}
    explicit Ref(NodeRef n) noexcept : node(n) {}
    explicit Ref(RelationshipRef r) noexcept : relationship(r) {}
    NodeRef node;
    RelationshipRef relationship;
  };
  Ref ref_;
  Box* box_ = nullptr;  // Path, List, Map and Value
};

static_assert(sizeof(BindingValue) == 16);

// Makes many plain values (a procedure's million scores): their boxes come
// from shared slabs instead of one allocation each.
class ValueMaker {
 public:
  ValueMaker();
  BindingValue make(ResultValue value);

 private:
  Slabs slabs_;
};

}  // namespace qv::execution

namespace qv::execution {

// Makes many path bindings (a MATCH's rows): the boxes of paths up to a few
// hops long come from shared slabs, so a path costs no allocation of its own;
// longer ones get one allocation each.
class PathMaker {
 public:
  PathMaker();
  BindingValue make(std::span<const std::uint32_t> nodes, std::span<const std::uint32_t> relationships);

 private:
  Slabs small_;
  Slabs large_;
};

}  // namespace qv::execution
