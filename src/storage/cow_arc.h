#pragma once
// CowArc<T>: a shared, reference-counted handle to a value with copy-on-write
// mutable access. Copying a handle is constant time; `make_mut` copies the
// value first when another handle shares it, so a snapshot that copied a
// state keeps seeing the old value. A CowArc has no stored form of its own:
// it is written and read exactly as T (a reader builds a fresh handle).

#include <utility>

#include "types/rc.h"

namespace qv::storage {

template <typename T>
class CowArc {
 public:
  CowArc() : node_(types::Rc<Node>::make()) {}
  explicit CowArc(T value) : node_(types::Rc<Node>::make(std::move(value))) {}
  template <typename... Args>
  static CowArc make(Args&&... args) {
    return CowArc(T(std::forward<Args>(args)...));
  }

  const T& operator*() const noexcept { return node_->value; }
  const T* operator->() const noexcept { return &node_->value; }
  const T& get() const noexcept { return node_->value; }

  // The value for changing: copied into a handle of its own first when shared.
  T& make_mut() {
    if (!node_.unique()) node_ = types::Rc<Node>::make(node_->value);
    return node_->value;
  }

  // Whether both handles share one value (not whether the values are equal).
  bool ptr_eq(const CowArc& o) const noexcept { return node_.same(o.node_); }
  bool unique() const noexcept { return node_.unique(); }

  friend bool operator==(const CowArc& a, const CowArc& b) { return a.ptr_eq(b) || a.get() == b.get(); }

 private:
  struct Node final : types::RefCounted {
    Node() = default;
    explicit Node(const T& v) : value(v) {}
    explicit Node(T&& v) : value(std::move(v)) {}
    T value;
  };
  types::Rc<Node> node_;
};

}  // namespace qv::storage
