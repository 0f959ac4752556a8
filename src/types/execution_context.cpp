#include "types/execution_context.h"

namespace qv::types {

Result<void> check_execution(const ExecutionContext& context) {
  if (context.on_poll) [[unlikely]]
    context.on_poll();
  if (context.cancellation.is_cancelled()) {
    return fail(ErrorCode::Cancelled, "query execution cancelled");
  }
  if (context.deadline && MonotonicClock::now() >= *context.deadline) {
    return fail(ErrorCode::DeadlineExceeded, "query execution deadline exceeded");
  }
  return {};
}

}  // namespace qv::types
