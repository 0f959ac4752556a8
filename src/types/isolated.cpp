#include "types/isolated.h"

#include <tbb/task_arena.h>

#include "types/atomic_fence.h"

namespace qv::types {

void run_isolated(void (*body)(void*), void* context) {
  // Under ThreadSanitizer the parallel layer runs its work on threads of its
  // own, which take no other task, so nothing needs isolating; and the
  // distribution's TBB is not instrumented, so the sanitizer would take its
  // hand-offs between those threads for races.
  if constexpr (kThreadSanitizer) {
    body(context);
  } else {
    tbb::this_task_arena::isolate([&] { body(context); });
  }
}

}  // namespace qv::types
