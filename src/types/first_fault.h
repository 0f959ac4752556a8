#pragma once
// The earliest position at which a fault was met, among blocks of one pass
// run side by side: the error a pass is to report is the one a single pass
// in order meets first, whichever block meets its fault first. A block
// stops once an earlier fault is known, as nothing past it can be the
// first. The fault's detail is not kept: the caller works it out again at
// the one position, which costs one element.

#include <atomic>
#include <cstdint>

namespace qv::types {

class FirstFault {
 public:
  static constexpr std::uint64_t kNone = UINT64_MAX;

  FirstFault() noexcept = default;

  // Whether position `i` can still hold the first fault.
  bool open(std::uint64_t i) const noexcept { return i < at_.load(std::memory_order_relaxed); }
  // Notes a fault at `i`; an earlier one already noted stays.
  void note(std::uint64_t i) noexcept {
    std::uint64_t seen = at_.load(std::memory_order_relaxed);
    while (i < seen && !at_.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {}
  }
  bool any() const noexcept { return at_.load(std::memory_order_relaxed) != kNone; }
  // The earliest fault's position, or kNone; read after the blocks joined.
  std::uint64_t at() const noexcept { return at_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> at_{kNone};
};

}  // namespace qv::types
