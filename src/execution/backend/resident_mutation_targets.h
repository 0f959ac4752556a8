#pragma once
// The entities a node pipeline bound on each of its rows, as the check of a
// mutation result sees them: a written entity must be the one its command's
// binding holds on the intent's row.

#include <cstdint>
#include <optional>
#include <vector>

#include "execution/backend/resident_mutation_program.h"

namespace qv::execution::node_mutation {

// The entry of a row whose binding is null (an optional part missed it): no
// command may write there.
inline constexpr std::uint64_t kResidentMutationNoTarget = UINT64_MAX;

// Stable ids, column by column, one entry per selected row.
struct ResidentMutationTargets {
  // Start, the intermediate nodes in path order, then the end node.
  std::vector<std::vector<std::uint64_t>> nodes;
  // One column per hop.
  std::vector<std::vector<std::uint64_t>> relationships;

  std::uint64_t rows() const noexcept { return nodes.empty() ? 0 : nodes[0].size(); }
  // The column a binding reads; none where the pipeline has no such column.
  const std::vector<std::uint64_t>* column(const ResidentEntityBinding& binding) const noexcept;
};

// `ResidentMutationProgramResult::validate_for_publication` against the
// entities of every binding, not only the start node.
types::Result<ResidentMutationProgramResult> validate_mutation_result(ResidentMutationProgramResult result,
                                                                      const ResidentMutationProgram& program,
                                                                      std::size_t filter_stages,
                                                                      const ResidentMutationTargets& targets,
                                                                      ResidentDeviceCompletion completion);

}  // namespace qv::execution::node_mutation
