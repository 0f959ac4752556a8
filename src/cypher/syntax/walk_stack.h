#pragma once
// The stack of an expression walk that runs for every statement: each caller
// keeps one per thread, so a walk allocates nothing once the stack has grown,
// and an unusually deep tree does not leave its memory held for good.

#include <cstddef>
#include <vector>

#include "cypher/syntax/ast.h"

namespace qv::cypher {

class ReusedWalkStack {
 public:
  explicit ReusedWalkStack(std::vector<const Expression*>& stack) : stack_(stack) { stack_.clear(); }
  ~ReusedWalkStack() {
    if (stack_.capacity() > kKept) std::vector<const Expression*>().swap(stack_);
  }
  ReusedWalkStack(const ReusedWalkStack&) = delete;
  ReusedWalkStack& operator=(const ReusedWalkStack&) = delete;

 private:
  static constexpr std::size_t kKept = 4096;
  std::vector<const Expression*>& stack_;
};

}  // namespace qv::cypher
