#include "cypher/syntax/stack_growth.h"

#include <pthread.h>

#include <cstdint>
#include <exception>

#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

namespace qv::cypher::detail {

namespace {

// Lowest usable address of the stack the thread currently runs on.
thread_local const char* t_stack_low = nullptr;
thread_local bool t_stack_known = false;

void init_thread_stack() noexcept {
  t_stack_known = true;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr) {
    std::size_t guard = 0;
    pthread_attr_getguardsize(&attr, &guard);
    t_stack_low = static_cast<const char*>(addr) + guard;
  }
  pthread_attr_destroy(&attr);
}

}  // namespace

std::optional<std::size_t> remaining_stack() noexcept {
  if (!t_stack_known) init_thread_stack();
  if (!t_stack_low) return std::nullopt;
  char here;
  const char* sp = &here;
  if (sp <= t_stack_low) return 0;
  return static_cast<std::size_t>(sp - t_stack_low);
}

void run_on_new_segment(void (*fn)(void*), void* ctx) {
  namespace bc = boost::context;
  const char* saved_low = t_stack_low;
  bool saved_known = t_stack_known;
  std::exception_ptr failure;
  bc::fiber segment(std::allocator_arg, bc::protected_fixedsize_stack(kStackSegmentSize), [&](bc::fiber&& caller) {
    // The entry frame sits near the top of the segment; leave a
    // margin for the context record stored above it.
    char top;
    auto top_address = reinterpret_cast<std::uintptr_t>(&top);
    t_stack_low = reinterpret_cast<const char*>(top_address - (kStackSegmentSize - 64 * 1024));
    t_stack_known = true;
    try {
      fn(ctx);
    } catch (...) {
      failure = std::current_exception();
    }
    return std::move(caller);
  });
  segment = std::move(segment).resume();
  t_stack_low = saved_low;
  t_stack_known = saved_known;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qv::cypher::detail
