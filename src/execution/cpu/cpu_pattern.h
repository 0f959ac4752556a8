#pragma once
// The CPU reference of pattern predicates: every visible node slot of the
// project's image, each leaf's witness over its adjacency, the Boolean
// program over the witnesses, the kept slots in order and one receipt per
// obligation. The image is only read; the scratch is reserved from the
// backend's governor for the call.

#include <cstdint>
#include <vector>

#include "execution/backend/resident_pattern.h"
#include "execution/backend/resident_variable_path.h"
#include "execution/cpu/cpu_backend.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::execution {

types::Result<ResidentPatternPredicateResult> execute_cpu_pattern_predicate(
    const CpuBackend& backend, const ResidentPatternPredicateRequest& request, const types::CancellationToken& cancel);

// Every visible node with the start labels, in slot order, with its number
// of qualifying one-hop relationships (parallel ones each count; an
// undirected self-loop counts once).
types::Result<ResidentPatternCountResult> execute_cpu_pattern_count(const CpuBackend& backend,
                                                                    const ResidentPatternCountRequest& request,
                                                                    const types::CancellationToken& cancel);

// Every pair (n, m) of visible node slots that the program's pattern leads
// from n to m, in row-major order (n * N + m), walked in the request's chunks.
types::Result<ResidentPatternPairPredicateResult> execute_cpu_pattern_pair_predicate(
    const CpuBackend& backend, const ResidentPatternPairPredicateRequest& request,
    const types::CancellationToken& cancel);

// The path-node label counts of a variable-path request's one-hop path
// rows: for row i, the visible outgoing relationships of each of its two
// nodes whose neighbour is visible and carries the label (any neighbour
// without one); `traversal` is the number of relationships counted.
types::Result<ResidentVariablePathFinalRelation> cpu_path_node_label_counts(
    const ResidentReference& image, const ResidentVariablePathRequest& request,
    const vp::PathNodeOutgoingLabelCounts& counts, const std::vector<ResidentVariablePathPublicationRow>& rows,
    std::uint64_t& traversal, const types::CancellationToken& cancel);

}  // namespace qv::execution
