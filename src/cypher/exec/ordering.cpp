// Placeholder bodies until the operators are built; each refuses plainly.
#include "cypher/exec/operators.h"

namespace qv::cypher::exec {
namespace {
types::Error not_built(std::string_view what) {
  return types::Error(types::ErrorCode::Internal, std::string(what) + " is not available yet");
}
}  // namespace

types::Result<Rows> sort_rows(Rows, std::span<const SortItem>, ExecutionState&, const ExecutionContext&) {
  return std::unexpected(not_built("ORDER BY"));
}
types::Result<Rows> top_k_rows(Rows, std::span<const SortItem>, std::uint64_t, ExecutionState&,
                               const ExecutionContext&) {
  return std::unexpected(not_built("ORDER BY with LIMIT"));
}
types::Result<Rows> distinct_rows(Rows, ExecutionState&, const ExecutionContext&) {
  return std::unexpected(not_built("DISTINCT"));
}

}  // namespace qv::cypher::exec
