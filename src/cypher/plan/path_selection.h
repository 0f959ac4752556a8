#pragma once
// The path selectors' rule, shared by the host's match and the resident
// path plans so that both keep the same paths.

#include <algorithm>
#include <cstddef>

#include "cypher/syntax/ast.h"

namespace qv::cypher {

// How many of the first paths of one (start, end) group, in path order
// (shortest first), the selector keeps; `length(i)` is the length of the
// group's path i.
template <typename Length>
std::size_t selected_path_count(const PathSelector& selector, std::size_t size, Length length) {
  using K = PathSelector::Kind;
  std::size_t take = 0;
  switch (selector.kind) {
    case K::All: take = size; break;
    case K::Any:
    case K::AnyShortest: take = std::min<std::size_t>(size, 1); break;
    case K::AllShortest:
      while (take < size && length(take) == length(0)) ++take;
      break;
    case K::Shortest:
      if (!selector.groups) {
        take = std::min<std::size_t>(size, selector.count);
      } else {
        std::size_t lengths = 0;
        for (; take < size; ++take) {
          // A new length differs from the last, the paths coming shortest first.
          if (take == 0 || length(take) != length(take - 1)) {
            if (lengths >= selector.count) break;
            ++lengths;
          }
        }
      }
      break;
  }
  return take;
}

}  // namespace qv::cypher
