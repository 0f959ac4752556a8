#pragma once
// Recursion over syntax trees that may be deeper than the thread's stack:
// every 32 levels the walk checks the stack and continues on a fresh segment
// when it runs low.

#include <cstddef>
#include <utility>

#include "cypher/syntax/stack_growth.h"

namespace qv::cypher::detail {

template <typename F>
auto deep_call(std::size_t depth, F f) -> decltype(f()) {
  if ((depth & 31) == 31) return with_sufficient_stack(std::move(f));
  return f();
}

}  // namespace qv::cypher::detail
