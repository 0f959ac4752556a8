#pragma once
// Runs a body so that, while it waits on parallel work of its own, its thread
// takes no other task of the pool. A body that holds a lock and then waits on
// the pool could otherwise pick up a task that asks for the same lock, and
// the thread would wait on itself.

#include <type_traits>
#include <utility>

namespace qv::types {

void run_isolated(void (*body)(void*), void* context);

template <typename F>
void isolated(F&& body) {
  using Body = std::remove_reference_t<F>;
  run_isolated([](void* p) { (*static_cast<Body*>(p))(); }, const_cast<void*>(static_cast<const void*>(&body)));
}

}  // namespace qv::types
