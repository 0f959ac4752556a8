#include "execution/row/binding.h"

#include "execution/result/tree_walk.h"

namespace qv::execution {

BindingValue::BindingValue() noexcept : v_(std::in_place_index<6>) {}
BindingValue::BindingValue(NodeRef node) noexcept : v_(std::in_place_index<0>, node) {}
BindingValue::BindingValue(RelationshipRef relationship) noexcept : v_(std::in_place_index<1>, relationship) {}
BindingValue::BindingValue(PathRefs path) noexcept : v_(std::in_place_index<2>, std::move(path)) {}
BindingValue::BindingValue(List list) noexcept : v_(std::in_place_index<3>, std::move(list)) {}
BindingValue::BindingValue(Map map) noexcept : v_(std::in_place_index<4>, std::move(map)) {}
BindingValue::BindingValue(ResultValue value) noexcept : v_(std::in_place_index<5>, std::move(value)) {}

// Grants the tree walkers access to the payload variant.
class BindingTreeAccess {
 public:
  static void copy_leaf(const BindingValue& s, BindingValue& d) { d.v_ = s.v_; }
};

BindingValue::BindingValue(const BindingValue& other) : v_(std::in_place_index<6>) {
  tree_walk::copy_tree(other, *this, BindingTreeAccess::copy_leaf);
}

BindingValue& BindingValue::operator=(const BindingValue& other) {
  if (this != &other) {
    BindingValue copy(other);
    *this = std::move(copy);
  }
  return *this;
}

BindingValue& BindingValue::operator=(BindingValue&& other) noexcept {
  if (this != &other) {
    // `other` may be a descendant of this binding; keep the old tree alive
    // until the move is done.
    BindingValue old(std::move(*this));
    v_ = std::move(other.v_);
  }
  return *this;
}

BindingValue::~BindingValue() {
  if (tree_walk::has_nested(*this)) tree_walk::dismantle(*this);
}

namespace {

bool binding_shallow_equal(const BindingValue& a, const BindingValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case BindingValue::Kind::Node:
      return *a.as_node() == *b.as_node();
    case BindingValue::Kind::Relationship:
      return *a.as_relationship() == *b.as_relationship();
    case BindingValue::Kind::Path:
      return *a.as_path() == *b.as_path();
    case BindingValue::Kind::List:
    case BindingValue::Kind::Map:
      return tree_walk::same_shape(a, b);
    case BindingValue::Kind::Value:
      return *a.as_value() == *b.as_value();
    case BindingValue::Kind::Absent:
      return true;
  }
  return false;
}

}  // namespace

bool operator==(const BindingValue& a, const BindingValue& b) { return tree_walk::equal_trees(a, b, binding_shallow_equal); }

}  // namespace qv::execution
