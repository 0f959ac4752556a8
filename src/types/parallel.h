#pragma once
// Fork-join over TBB's pool: `parallel_for` over a TBB range and
// `parallel_invoke`, as TBB's own. Callers link TBB.
//
// Under ThreadSanitizer the work runs on threads of its own instead. The
// distribution's TBB is not instrumented, so the sanitizer cannot see its
// hand-offs: it would report TBB's task objects and every read of the
// caller's data as races, and any suppression wide enough to hide those would
// hide the bodies' real races with each other too. Threads started and joined
// here carry the same ordering TBB gives (caller before bodies, bodies before
// the return) in a form the sanitizer sees, and the bodies still run at once.
//
// Call them qualified (`types::parallel_for`): on a TBB range, argument-
// dependent lookup also finds TBB's own, whose constraints make it win.

#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_group.h>

#include "types/atomic_fence.h"

namespace qv::types {

namespace parallel_detail {

// Enough threads for bodies to overlap, few enough for nested calls.
inline constexpr std::size_t kSanitizerThreads = 4;

// Runs each task on a thread of its own but the first, which runs on the
// caller; rethrows the first task's exception, as TBB does, once all ended.
template <typename Task>
void run_joined(std::vector<Task>& tasks) {
  std::vector<std::exception_ptr> errors(tasks.size());
  std::vector<std::thread> threads;
  threads.reserve(tasks.size());
  for (std::size_t i = 1; i < tasks.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        tasks[i]();
      } catch (...) {
        errors[i] = std::current_exception();
      }
    });
  }
  try {
    if (!tasks.empty()) tasks[0]();
  } catch (...) {
    errors[0] = std::current_exception();
  }
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace parallel_detail

template <typename Range, typename Body>
void parallel_for(const Range& range, const Body& body) {
  if constexpr (!kThreadSanitizer) {
    tbb::parallel_for(range, body);
  } else {
    // Split as TBB would, every piece once a round, into a few pieces.
    std::vector<Range> pieces{range};
    for (bool split = true; split && pieces.size() < parallel_detail::kSanitizerThreads;) {
      split = false;
      for (std::size_t i = 0, n = pieces.size(); i < n && pieces.size() < parallel_detail::kSanitizerThreads; ++i) {
        if (!pieces[i].is_divisible()) continue;
        Range right(pieces[i], tbb::split());
        pieces.push_back(std::move(right));
        split = true;
      }
    }
    std::vector<std::function<void()>> tasks;
    tasks.reserve(pieces.size());
    for (const Range& piece : pieces) tasks.emplace_back([&body, &piece] { body(piece); });
    parallel_detail::run_joined(tasks);
  }
}

template <typename... F>
void parallel_invoke(F&&... f) {
  if constexpr (!kThreadSanitizer) {
    tbb::parallel_invoke(std::forward<F>(f)...);
  } else {
    std::vector<std::function<void()>> tasks;
    (tasks.emplace_back([&f] { f(); }), ...);
    parallel_detail::run_joined(tasks);
  }
}

// Tasks run beside the caller until `wait`, as TBB's task_group runs them;
// under ThreadSanitizer each on a thread of its own, for the reason above.
// `wait` rethrows the first task's exception once all ended.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() {
    try {
      wait();
    } catch (...) {  // a destructor may not throw: the caller that wanted the error called wait
    }
  }

  template <typename F>
  void run(F&& f) {
    if constexpr (!kThreadSanitizer) {
      group_.run(std::forward<F>(f));
    } else {
      // Each task's slot stays where it is while later tasks are added.
      std::exception_ptr* error = errors_.emplace_back(std::make_unique<std::exception_ptr>()).get();
      threads_.emplace_back([error, task = std::forward<F>(f)]() mutable {
        try {
          task();
        } catch (...) {
          *error = std::current_exception();
        }
      });
    }
  }

  void wait() {
    if constexpr (!kThreadSanitizer) {
      group_.wait();
    } else {
      for (std::thread& t : threads_) t.join();
      threads_.clear();
      std::vector<std::unique_ptr<std::exception_ptr>> errors;
      errors.swap(errors_);
      for (const auto& e : errors) {
        if (*e) std::rethrow_exception(*e);
      }
    }
  }

 private:
  tbb::task_group group_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<std::exception_ptr>> errors_;
};

}  // namespace qv::types
