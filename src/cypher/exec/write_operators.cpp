// Placeholder bodies until the operators are built; each refuses plainly.
#include "cypher/exec/operators.h"

namespace qv::cypher::exec {
namespace {
types::Error not_built(std::string_view what) {
  return types::Error(types::ErrorCode::Internal, std::string(what) + " is not available yet");
}
}  // namespace

types::Result<void> apply_mutation(graph::GraphMutation, ExecutionState&) {
  return std::unexpected(not_built("writing"));
}
types::Result<Rows> create_pattern(Rows, const Pattern&, ExecutionState&, const ExecutionContext&) {
  return std::unexpected(not_built("CREATE"));
}
types::Result<Rows> set_items(Rows, std::span<const SetItem>, ExecutionState&, const ExecutionContext&) {
  return std::unexpected(not_built("SET"));
}
types::Result<Rows> remove_items(Rows, std::span<const RemoveItem>, ExecutionState&, const ExecutionContext&) {
  return std::unexpected(not_built("REMOVE"));
}
types::Result<Rows> delete_rows(Rows, const op::Delete&, ExecutionState&, const ExecutionContext&) {
  return std::unexpected(not_built("DELETE"));
}
types::Result<Rows> merge_rows(Rows, const op::Merge&, ExecutionState&, const ExecutionContext&) {
  return std::unexpected(not_built("MERGE"));
}

}  // namespace qv::cypher::exec
