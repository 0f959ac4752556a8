#pragma once
// Deep recursive descent continues on a fresh stack segment when the current
// one runs low, so no legal input can overflow the thread's stack.

#include <cstddef>
#include <optional>
#include <utility>

namespace qv::cypher::detail {

inline constexpr std::size_t kStackRedZone = 256 * 1024;
inline constexpr std::size_t kStackSegmentSize = 2 * 1024 * 1024;

// Bytes left below the current frame on this thread's stack (or segment);
// nullopt when the bounds are unknown.
std::optional<std::size_t> remaining_stack() noexcept;

// Runs fn(ctx) on a new segment of kStackSegmentSize bytes; exceptions thrown
// by fn propagate to the caller.
void run_on_new_segment(void (*fn)(void*), void* ctx);

// Runs f directly when at least kStackRedZone bytes remain, else on a new
// segment; returns what f returns.
template <typename F>
auto with_sufficient_stack(F&& f) -> decltype(f()) {
  auto left = remaining_stack();
  if (left && *left >= kStackRedZone) return f();
  using R = decltype(f());
  std::optional<R> slot;
  struct Ctx {
    F* f;
    std::optional<R>* slot;
  } ctx{&f, &slot};
  run_on_new_segment(
      [](void* p) {
        auto* c = static_cast<Ctx*>(p);
        c->slot->emplace((*c->f)());
      },
      &ctx);
  if (!slot) std::terminate();  // the segment returned without a result: a broken invariant
  return std::move(*slot);
}

}  // namespace qv::cypher::detail
