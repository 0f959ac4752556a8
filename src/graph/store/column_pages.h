#pragma once
// ColumnPages: a flat table of a paged column's page addresses, so that a hot
// loop reads element i with one shift, one load of the page address and one
// load of the element, instead of a walk through the column's page
// directory. It borrows the pages: valid while the column is unchanged.

#include <cstdint>
#include <vector>

#include "graph/persistent/paged_vec.h"
#include "types/error.h"

namespace qv::graph {

template <typename T>
class ColumnPages {
 public:
  static constexpr std::uint64_t kCapacity = PagedVec<T>::kPageCapacity;

  ColumnPages() = default;
  explicit ColumnPages(const PagedVec<T>& column) {
    const PageDirectory<T>* dir = column.directory();
    if (dir == nullptr) return;
    len_ = dir->len;
    fill_ = dir->fill_value();
    const std::uint64_t count = len_ / kCapacity + (len_ % kCapacity != 0 ? 1 : 0);
    pages_.resize(count, nullptr);
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::uint64_t want = std::min(kCapacity, len_ - k * kCapacity);
      std::uint64_t p = 0;
      const ValuePage<T>* page = __builtin_add_overflow(dir->base_page, k, &p) ? nullptr : dir->page(p);
      // A page shorter than its share reads as unstored, as iteration has it.
      if (page != nullptr && page->size() >= want) pages_[k] = page->data();
    }
  }

  std::uint64_t len() const noexcept { return len_; }

  // Element i; a row the column does not hold is a broken invariant.
  const T& at(std::uint64_t i) const {
    if (i < len_) {
      if (const T* page = pages_[i / kCapacity]) return page[i % kCapacity];
      if (fill_ != nullptr) return *fill_;
    }
    types::panic("paged vector index out of bounds");
  }

 private:
  std::vector<const T*> pages_;
  std::uint64_t len_ = 0;
  const T* fill_ = nullptr;
};

}  // namespace qv::graph
