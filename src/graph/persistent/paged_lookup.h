#pragma once
// Random access into a PagedVec with the page directory walked once: the
// page pointers are gathered up front, so an element costs two array reads
// instead of a descent of the directory per element. Every read answers
// exactly as PagedVec::get does.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "graph/persistent/paged_vec.h"

namespace qv::graph {

template <typename T>
class PagedLookup {
 public:
  static constexpr std::uint64_t kCapacity = PagedVec<T>::kPageCapacity;

  PagedLookup() = default;
  explicit PagedLookup(const PagedVec<T>& v) { build(v); }

  // Gathers v's pages; the vectors keep their capacity, so a lookup reused
  // for column after column allocates only when a column has more pages.
  void build(const PagedVec<T>& v) {
    data_.clear();
    sizes_.clear();
    len_ = 0;
    fill_ = nullptr;
    const PageDirectory<T>* dir = v.directory();
    if (dir == nullptr) return;
    len_ = dir->len;
    fill_ = dir->fill_value();
    const std::uint64_t pages = len_ / kCapacity + (len_ % kCapacity != 0 ? 1 : 0);
    data_.assign(pages, nullptr);
    sizes_.assign(pages, 0);
    for (std::uint64_t k = 0; k < pages; ++k) {
      std::uint64_t p = 0;
      if (__builtin_add_overflow(dir->base_page, k, &p)) continue;
      if (const ValuePage<T>* page = dir->page(p)) {
        data_[k] = page->data();
        sizes_[k] = page->size();
      }
    }
  }

  std::uint64_t len() const noexcept { return len_; }

  // As PagedVec::get.
  [[gnu::always_inline]] const T* get(std::uint64_t i) const noexcept {
    if (i >= len_) return nullptr;
    const std::uint64_t k = i / kCapacity;
    const std::uint64_t o = i % kCapacity;
    if (data_[k] != nullptr && o < sizes_[k]) return data_[k] + o;
    return fill_;
  }

  // Asks the memory system for get(i)'s line without waiting for it.
  [[gnu::always_inline]] void prefetch(std::uint64_t i) const noexcept {
    if (i >= len_) return;
    const std::uint64_t k = i / kCapacity;
    if (data_[k] != nullptr) __builtin_prefetch(data_[k] + i % kCapacity);
  }

  // The stored values from i on: get(i + j) is the result + j for every
  // j < count. None (count 0) where get(i) is not a stored value.
  const T* run(std::uint64_t i, std::uint64_t& count) const noexcept {
    count = 0;
    if (i >= len_) return nullptr;
    const std::uint64_t k = i / kCapacity;
    const std::uint64_t o = i % kCapacity;
    if (data_[k] == nullptr || o >= sizes_[k]) return nullptr;
    count = std::min(sizes_[k] - o, len_ - i);
    return data_[k] + o;
  }

 private:
  std::vector<const T*> data_;
  std::vector<std::uint64_t> sizes_;
  const T* fill_ = nullptr;
  std::uint64_t len_ = 0;
};

}  // namespace qv::graph
