#pragma once
// Patching and growing a device column for a new generation: copy-on-write
// of the changed pages, or writes in place (with undo records) while no
// reader can see the old generation.

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "gpu/accelerator/metal_pages/write_pages.h"
#include "graph/persistent/radix_map.h"

namespace qv::gpu::metal_pages {

// A new one-dimensional tensor of n elements of the source's type with the
// updates (row, value) applied in order. Instances: u8, u32 (also for f32
// columns), i64 (also for u64 bits).
template <typename T>
Result<tensor::Tensor> extend(const tensor::Tensor& source, const std::vector<std::pair<std::uint64_t, T>>& updates,
                              std::uint64_t n, const tensor::Device& device);
// The same with a dense run of values written at [from, from + tail.size())
// after the updates: an append's new rows, copied in one piece.
template <typename T>
Result<tensor::Tensor> extend(const tensor::Tensor& source, const std::vector<std::pair<std::uint64_t, T>>& updates,
                              std::uint64_t from, std::span<const T> tail, std::uint64_t n,
                              const tensor::Device& device);

// A new one-dimensional tensor of `keep + tail.size()` elements: the
// source's first `keep` elements followed by the tail. Pages wholly below
// `keep` stay shared with the source; the rest are private copies. Same
// instances as extend.
template <typename T>
Result<tensor::Tensor> splice(const tensor::Tensor& source, std::uint64_t keep, std::span<const T> tail,
                              const tensor::Device& device);

// The same with the tail written in place by `fill` (n - keep elements).
// Instances: u8, u32.
template <typename T>
Result<tensor::Tensor> splice(const tensor::Tensor& source, std::uint64_t keep, std::uint64_t n,
                              const std::function<void(std::span<T>)>& fill, const tensor::Device& device);

// The page ownership of one branch generation relative to its base.
struct BranchRoot {
  std::uint64_t base_length = 0;
  std::uint64_t extent = 0;
};

class BranchPages {
 public:
  // Folds one capture into the branch.
  void apply(const WritePages& capture);

  std::uint64_t owned_bytes() const noexcept { return owned_bytes_; }
  const BranchRoot* root(std::uint64_t root) const noexcept { return roots_.get(root_key(root)); }
  bool page_changed(std::uint64_t root, std::uint64_t page) const noexcept {
    return changed_pages_.contains(page_key(root, page));
  }

 private:
  static graph::MapKey root_key(std::uint64_t root) noexcept;
  static graph::MapKey page_key(std::uint64_t root, std::uint64_t page) noexcept;

  graph::PersistentMap<BranchRoot> roots_;
  graph::PersistentMap<bool> changed_pages_;
  std::uint64_t owned_bytes_ = 0;
  graph::PersistentMap<std::uint64_t> host_pages_;
};

}  // namespace qv::gpu::metal_pages
