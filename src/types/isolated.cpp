#include "types/isolated.h"

#include <tbb/task_arena.h>

namespace qv::types {

void run_isolated(void (*body)(void*), void* context) {
  tbb::this_task_arena::isolate([&] { body(context); });
}

}  // namespace qv::types
