#include "graph/execution_context.h"

namespace qv::graph {

types::Result<void> check_execution(const ExecutionContext& context) {
  if (context.cancellation.is_cancelled()) {
    return types::fail(types::ErrorCode::Cancelled, "query execution cancelled");
  }
  if (context.deadline && MonotonicClock::now() >= *context.deadline) {
    return types::fail(types::ErrorCode::DeadlineExceeded, "query execution deadline exceeded");
  }
  return {};
}

}  // namespace qv::graph
