#pragma once
// Destroying what a stopped statement held (millions of rows, a set of a
// million keys) takes tens of milliseconds, more on a process's first
// thread, whose heap gives its memory back as it goes. A stop hands such
// holdings to a thread of their own, so that the caller has its error at once.

#include <memory>
#include <type_traits>
#include <utility>

#include "types/error.h"

namespace qv::execution {

namespace deferred {
struct Held {
  virtual ~Held() = default;
};
template <class T>
struct HeldValue final : Held {
  explicit HeldValue(T&& v) : value(std::move(v)) {}
  T value;
};
// Takes `held`; destroys it on the releasing thread, or here when that thread
// cannot be had (none could be started, or this is a forked child).
void hand_over(std::unique_ptr<Held> held) noexcept;
}  // namespace deferred

// Moves `value` out and destroys it off the calling thread. What it holds
// must own itself: counts shared with live objects are atomic, and nothing
// in it points into the caller's frames.
template <class T>
void release_later(T&& value) noexcept {
  std::unique_ptr<deferred::Held> held;
  try {
    held = std::make_unique<deferred::HeldValue<std::remove_cvref_t<T>>>(std::move(value));
  } catch (...) {
    return;  // the value stays the caller's, destroyed where it is
  }
  deferred::hand_over(std::move(held));
}

// A cancel or the deadline: what the statement held is no longer needed.
inline bool stops_the_statement(const types::Error& e) {
  return e.code() == types::ErrorCode::Cancelled || e.code() == types::ErrorCode::DeadlineExceeded;
}

// Runs `work` (which returns a result); when it ends in a stop, what each
// of `held` holds is released later.
template <class Work, class... Held>
auto release_on_stop(Work&& work, Held&... held) {
  auto result = work();
  if (!result && stops_the_statement(result.error())) (release_later(std::move(held)), ...);
  return result;
}

// Blocks until everything handed over so far has been destroyed.
void wait_for_deferred_releases();

}  // namespace qv::execution
