#pragma once
// Row buffers the grouping route keeps between runs. A run over a large
// resident writes its start rows, key and value columns and row groups into
// memory an earlier run already touched, instead of having fresh pages
// faulted in and zeroed on every run.

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "types/mutex.h"

namespace qv::execution {

class CpuScratchPool {
 public:
  // At most `max_bytes` kept, at most kPerKind buffers of each element type.
  explicit CpuScratchPool(std::uint64_t max_bytes = kDefaultMaxBytes) : max_bytes_(max_bytes) {}
  CpuScratchPool(const CpuScratchPool&) = delete;
  CpuScratchPool& operator=(const CpuScratchPool&) = delete;

  static constexpr std::uint64_t kDefaultMaxBytes = std::uint64_t{256} << 20;
  static constexpr std::size_t kPerKind = 6;

  // A buffer of `n` elements whose contents are unspecified: the caller
  // writes every one. A kept buffer is reused when it holds `n` elements;
  // one more than four times larger than the run asks is dropped (the
  // resident shrank a lot), so that a small store does not pin a large
  // one's memory.
  template <typename T>
  std::vector<T> take(std::uint64_t n) {
    std::vector<T> out = pick<T>(n, n);
    // Shrinking does not write; growing within the capacity writes only
    // the new tail.
    out.resize(n);
    return out;
  }

  // An empty buffer for a run that appends at most `most` elements: the
  // largest kept one within the same bound.
  template <typename T>
  std::vector<T> take_empty(std::uint64_t most) {
    std::vector<T> out = pick<T>(0, most);
    out.clear();
    return out;
  }

  // Keeps `v` for a later run, unless that would pass the bound or leave
  // `free_bytes` (what the memory governor can still admit) below twice what
  // is kept: under memory pressure nothing is kept, and what is kept is
  // dropped.
  template <typename T>
  void give(std::vector<T>&& v, std::uint64_t free_bytes) {
    const std::uint64_t bytes = v.capacity() * sizeof(T);
    std::vector<T> dropped;
    types::LockGuard lock(mutex_);
    if (held_ + bytes > max_bytes_ || (held_ + bytes) * 2 > free_bytes || bytes == 0) {
      if ((held_ + bytes) * 2 > free_bytes) release_locked();
      dropped = std::move(v);
      return;
    }
    auto& list = kept<T>();
    if (list.size() >= kPerKind) {
      held_ -= list.front().capacity() * sizeof(T);
      list.erase(list.begin());
    }
    held_ += bytes;
    list.push_back(std::move(v));
  }

  void release() {
    types::LockGuard lock(mutex_);
    release_locked();
  }

  std::uint64_t held_bytes() const {
    types::LockGuard lock(mutex_);
    return held_;
  }

 private:
  static bool too_large(std::uint64_t capacity, std::uint64_t most) noexcept { return capacity / 4 > most + 4096; }

  // The smallest kept buffer of at least `least` elements (the largest when
  // `least` is 0) that is not too large for `most`; the too large ones go.
  template <typename T>
  std::vector<T> pick(std::uint64_t least, std::uint64_t most) {
    std::vector<T> out;
    std::vector<std::vector<T>> dropped;
    types::LockGuard lock(mutex_);
    auto& list = kept<T>();
    for (std::size_t i = 0; i < list.size();) {
      if (too_large(list[i].capacity(), most)) {
        held_ -= list[i].capacity() * sizeof(T);
        dropped.push_back(std::move(list[i]));
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    std::size_t best = list.size();
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::uint64_t c = list[i].capacity();
      if (c < least) continue;
      if (best == list.size() || (least == 0 ? c > list[best].capacity() : c < list[best].capacity())) best = i;
    }
    if (best != list.size()) {
      out = std::move(list[best]);
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(best));
      held_ -= out.capacity() * sizeof(T);
    }
    return out;
  }

  template <typename T>
  std::vector<std::vector<T>>& kept() QV_REQUIRES(mutex_) {
    static_assert(std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint32_t> ||
                  std::is_same_v<T, std::int64_t>);
    if constexpr (std::is_same_v<T, std::uint8_t>) return bytes_;
    else if constexpr (std::is_same_v<T, std::uint32_t>) return words_;
    else return longs_;
  }
  void release_locked() QV_REQUIRES(mutex_) {
    bytes_.clear();
    words_.clear();
    longs_.clear();
    held_ = 0;
  }

  mutable types::Mutex mutex_;
  const std::uint64_t max_bytes_;
  std::uint64_t held_ QV_GUARDED_BY(mutex_) = 0;
  std::vector<std::vector<std::uint8_t>> bytes_ QV_GUARDED_BY(mutex_);
  std::vector<std::vector<std::uint32_t>> words_ QV_GUARDED_BY(mutex_);
  std::vector<std::vector<std::int64_t>> longs_ QV_GUARDED_BY(mutex_);
};

}  // namespace qv::execution
