#pragma once
// Dropping whole pages from the front of a persistent paged vector: the
// message table and the stream record lists shrink only at the front.

#include <cstdint>

#include "graph/persistent/paged_vec.h"

namespace qv::server::broker {

// Pages per leaf of the page directory: a front release drops one leaf.
inline constexpr std::uint64_t kFrontReleasePages = 256;

// Drops the first `slots` elements, which are either all of them or exactly
// one leaf of pages starting at the directory's page base (which front
// releases keep a multiple of 256 pages). Later elements keep their contents
// and move down by `slots` indexes.
template <typename T>
void release_front(graph::PagedVec<T>& vec, std::uint64_t slots) {
  if (slots == 0) return;
  if (slots >= vec.len()) {
    vec = graph::PagedVec<T>();
    return;
  }
  auto& dir = vec.directory_mut();
  dir.pages.remove(graph::page_leaf_key(dir.base_page >> 8));
  dir.base_page += kFrontReleasePages;
  dir.len -= slots;
}

}  // namespace qv::server::broker
