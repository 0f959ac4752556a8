#pragma once
// A reference-counted holder for a value that is not itself RefCounted.

#include <utility>

#include "types/rc.h"

namespace qv::graph {

template <typename T>
struct RcBox final : types::RefCounted {
  template <typename... Args>
  explicit RcBox(Args&&... args) : value(std::forward<Args>(args)...) {}
  T value;
};

template <typename T>
types::Rc<RcBox<T>> make_rc_box(T value) {
  return types::Rc<RcBox<T>>(new RcBox<T>(std::move(value)));
}

}  // namespace qv::graph
