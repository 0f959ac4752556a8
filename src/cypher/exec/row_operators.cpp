// Placeholder bodies until the operators are built; each refuses plainly.
#include "cypher/exec/operators.h"

namespace qv::cypher::exec {
namespace {
types::Error not_built(std::string_view what) {
  return types::Error(types::ErrorCode::Internal, std::string(what) + " is not available yet");
}
}  // namespace

types::Result<Rows> filter_rows(Rows, const Expression&, ExecutionState&, const ExecutionContext&) {
  return std::unexpected(not_built("WHERE"));
}
types::Result<Rows> unwind_rows(Rows, const Expression&, const std::string&, std::optional<std::uint64_t>,
                                ExecutionState&, const ExecutionContext&) {
  return std::unexpected(not_built("UNWIND"));
}
types::Result<Rows> project_rows(Rows, const op::Project&, ExecutionState&, const ExecutionContext&) {
  return std::unexpected(not_built("projection"));
}

}  // namespace qv::cypher::exec
