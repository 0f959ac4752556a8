#pragma once
// The CPU reference executor of variable-length path requests: parent rows
// from the start rows and side scans, trails expanded segment by segment and
// hop by hop, path rows and null rows published, the final projection
// computed, one receipt per obligation. The row and receipt order is part of
// the contract every device executor must reproduce.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "execution/backend/memory_governor.h"
#include "execution/backend/resident_variable_path.h"
#include "execution/cpu/cpu_backend.h"
#include "execution/backend/resident_reference.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::execution {

// The adjacency of a node slot, (neighbour slots, edge slots) in resident row
// order: the overlay row when the node has one, else the base compressed row.
// The path-shaped executors read adjacency only through this. A slot the base
// image has no row for (a node added after it) has no relationships.
types::Result<std::pair<std::span<const std::uint32_t>, std::span<const std::uint32_t>>>
cpu_variable_path_adjacency_row(const ResidentReference& resident, std::uint32_t slot, bool incoming);
// The same as owned (neighbour, edge) pairs.
types::Result<std::vector<std::pair<std::uint32_t, std::uint32_t>>> cpu_variable_path_adjacency(
    const ResidentReference& resident, std::uint32_t slot, bool incoming);

// Whether the node's string properties satisfy every predicate.
types::Result<bool> cpu_variable_path_node_predicates_match(
    const ResidentReference& resident, std::uint32_t slot,
    const std::vector<ResidentVariablePathStringSetPredicate>& predicates);

struct CpuVariablePathExecution {
  std::vector<ResidentVariablePathPublicationRow> rows;
  ResidentVariablePathFinalRelation final_relation;
  std::vector<ResidentExecutionReceipt> receipts;
  std::uint64_t parent_count = 0;
};

types::Result<CpuVariablePathExecution> execute_cpu_variable_path_resident(const ResidentReference& resident,
                                                                           const ResidentVariablePathRequest& request,
                                                                           const types::CancellationToken& cancel);

// Validates, admits the request's scratch, runs it and builds the result.
types::Result<ResidentVariablePathResult> run_cpu_variable_path(const ResidentReference& resident,
                                                                const DeviceMemoryGovernor& governor,
                                                                const ResidentVariablePathRequest& request,
                                                                const types::CancellationToken& cancel);

}  // namespace qv::execution
