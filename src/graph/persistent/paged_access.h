#pragma once
// Fast read paths over a PagedVec for loops that visit many elements: runs
// of contiguous elements page by page, and (paged_lookup.h) a per-page
// pointer table for random access without a directory descent per element.
// Both read exactly what PagedVec::get reads. Also the copy into, and the
// view over, a flat shared block that backends publish.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "graph/persistent/paged_lookup.h"
#include "graph/persistent/paged_vec.h"
#include "graph/persistent/shared_flat.h"
#include "types/error.h"

namespace qv::graph {

// Calls f(first, ptr, count, stride) for consecutive runs covering indexes
// 0 .. len - 1 in order, stride 1 for stored elements and 0 for a repeated
// fill value. Stops early at an element get() would not find.
template <typename T, typename F>
void for_each_page_run(const PagedVec<T>& v, F&& f) {
  const PageDirectory<T>* dir = v.directory();
  if (dir == nullptr) return;
  constexpr std::uint64_t cap = PagedVec<T>::kPageCapacity;
  const std::uint64_t len = dir->len;
  const T* fill = dir->fill_value();
  for (std::uint64_t start = 0; start < len; start += cap) {
    const std::uint64_t want = std::min(cap, len - start);
    std::uint64_t p = 0;
    const ValuePage<T>* page = __builtin_add_overflow(dir->base_page, start / cap, &p) ? nullptr : dir->page(p);
    std::uint64_t have = 0;
    if (page != nullptr) {
      have = std::min<std::uint64_t>(page->size(), want);
      if (have > 0) f(start, page->data(), have, std::uint64_t{1});
    }
    if (have < want) {
      if (fill == nullptr) return;
      f(start + have, fill, want - have, std::uint64_t{0});
    }
  }
}

// Copies the vector's elements to `out`, which has room for all of them,
// page run by page run.
template <typename T, typename U>
void copy_paged_to(const PagedVec<T>& v, U* out) {
  std::uint64_t at = 0;
  for_each_page_run(v, [&](std::uint64_t, const T* p, std::uint64_t count, std::uint64_t step) {
    for (std::uint64_t i = 0; i < count; ++i) out[at + i] = static_cast<U>(p[i * step]);
    at += count;
  });
}

// A vector reading `count` elements of a shared block from byte `offset`.
template <typename T>
types::Result<PagedVec<T>> shared_paged_view(const SharedAllocationRef& block, std::uint64_t offset,
                                             std::uint64_t count) {
  PlainResult<SharedFlat<T>> flat = SharedFlat<T>::new_(block, offset, count);
  if (!flat) return std::unexpected(flat.error().to_error(types::ErrorCode::Internal));
  PlainResult<PagedVec<T>> paged = PagedVec<T>::from_shared(std::move(*flat));
  if (!paged) return std::unexpected(paged.error().to_error(types::ErrorCode::Internal));
  return std::move(*paged);
}

}  // namespace qv::graph
