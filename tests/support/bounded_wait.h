#pragma once
// Waits that fail instead of hanging. A test that waits for the code under
// test (a future, a gate, a condition, a call that must meet its own
// deadline) waits at most kHangBound, far above what any machine takes for
// the work, so no verdict depends on speed. Past the bound the test fails
// naming what it waited for, and the binary ends at once: the thread still
// blocked in the code under test can be neither joined nor abandoned, and
// every destructor behind the wait would block on it as well.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <source_location>
#include <string_view>
#include <thread>
#include <utility>

namespace qv::test_support {

inline constexpr std::chrono::seconds kHangBound{60};

[[noreturn]] inline void hung(std::string_view what, std::source_location where = std::source_location::current()) {
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
      << what << " did not finish within " << kHangBound.count() << " s; ending the test binary";
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

// The future's value, once ready within the bound.
template <class T>
T await(std::future<T>& f, std::string_view what = "a future",
        std::source_location where = std::source_location::current()) {
  if (f.wait_for(kHangBound) != std::future_status::ready) hung(what, where);
  return f.get();
}
template <class T>
T await(std::future<T>&& f, std::string_view what = "a future",
        std::source_location where = std::source_location::current()) {
  return await(f, what, where);
}

// Polls `done` until it holds, within the bound.
template <class Done>
void await_until(Done&& done, std::string_view what, std::source_location where = std::source_location::current()) {
  const auto end = std::chrono::steady_clock::now() + kHangBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) hung(what, where);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// A condition wait within the bound.
template <class Done>
void await_condition(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Done&& done,
                     std::string_view what, std::source_location where = std::source_location::current()) {
  if (!cv.wait_for(lock, kHangBound, std::forward<Done>(done))) hung(what, where);
}

// Runs `call` (a call that must return by itself, such as one under its own
// deadline) on another thread and gives its result, within the bound.
template <class Call>
auto within_bound(Call&& call, std::string_view what, std::source_location where = std::source_location::current()) {
  return await(std::async(std::launch::async, std::forward<Call>(call)), what, where);
}

// Joins `t`, which is to end by itself, within the bound.
inline void join_within_bound(std::thread& t, std::string_view what,
                              std::source_location where = std::source_location::current()) {
  std::promise<void> joined;
  std::future<void> done = joined.get_future();
  std::thread joiner([&] {
    t.join();
    joined.set_value();
  });
  if (done.wait_for(kHangBound) != std::future_status::ready) hung(what, where);
  joiner.join();
}

}  // namespace qv::test_support
