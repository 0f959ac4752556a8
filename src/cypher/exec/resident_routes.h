#pragma once
// Host MATCH reads answered by a resident execution backend: start node
// scans with one pushed-down integer comparison, one-hop expansions and the
// intersection of candidate sets. A backend answers only while its image is
// exactly the statement's graph (same bookmark, same graph revision), so both
// routes give the same rows; otherwise the statement's view answers.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "cypher/exec/evaluator.h"
#include "cypher/plan/physical_plan.h"

namespace qv::cypher::exec {

// The statement's overlay backend when it holds one, else the context's when
// the statement may use it; none unless its image for the project is at the
// statement's bookmark and at the graph revision of the statement's view.
const execution::ExecutionBackend* resident_read_backend(const ExecutionState& state, const ExecutionContext& context);

// The plan's bound on the rows a start node scan reads (the scan counts
// rows before the node test); none when the scan is unbounded.
std::optional<std::uint64_t> start_scan_bound(const ExecutionState& state) noexcept;

// Under a scan bound, the first `bound` nodes by id of the view's nodes that
// carry every label of `labels` in `layers`, ascending by id: the order
// every road matches nodes in, whether or not the store's rows hold their
// ids ascending.
types::Result<void> bounded_start_rows(const GraphReadView& view, std::span<const types::LabelId> labels,
                                       types::LayerMask layers, std::uint64_t bound, const ExecutionContext& context,
                                       std::vector<std::uint32_t>& out);

// The start rows of a node pattern from a resident scan of `scan_label`
// (under a scan bound, the view's bounded scan of the rows carrying every
// label of `labels` instead), narrowed by one integer comparison (the access
// path's, else the pattern's first integer property) where the backend's
// answer is exact; in scan order, still to be tested with the node test.
// None when no backend is usable.
types::Result<std::optional<std::vector<std::uint32_t>>> resident_start_rows(
    const Row& row, const NodePattern& node, const ScanAccessPath& access, std::optional<types::LabelId> scan_label,
    std::span<const types::LabelId> labels, ExecutionState& state, const ExecutionContext& context);

// Appends the (relationship row, other node row) pairs of a node in one
// direction as the backend holds them, keeping those the statement sees in
// its layers.
types::Result<void> resident_expand(const execution::ExecutionBackend& backend, std::uint32_t node, bool outgoing,
                                    const ExecutionState& state, const ExecutionContext& context,
                                    std::vector<std::pair<std::uint32_t, std::uint32_t>>& out);

// The intersection of sorted, duplicate-free candidate sets on the backend;
// none when no backend is usable.
types::Result<std::optional<std::vector<std::uint32_t>>> resident_intersect(
    std::vector<std::vector<std::uint32_t>>& sets, const ExecutionState& state, const ExecutionContext& context);

}  // namespace qv::cypher::exec
