#pragma once
// MATCH streamed into what consumes it: the paths of one pattern go straight
// from the walk into the groups of an aggregating projection (or, for a
// projection of counts only, into a counter), or into the heap of ORDER BY
// ... LIMIT, instead of becoming one row each. A count over a pattern then
// never materialises a row, whatever the number of paths.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cypher/exec/operator_loop.h"
#include "cypher/exec/operators.h"

namespace qv::cypher::exec {

// The operators at `index` as one step when they are the MATCH patterns of
// one clause that follow one another up to its last (not OPTIONAL), at most
// one cardinality checkpoint, any filters, and either an aggregating
// projection without `*` or a row-wise projection with ORDER BY ... LIMIT
// (the shapes of plan_top_k_before_projection). Each path of a pattern
// feeds the next pattern, and the last one's paths feed the consumer, so no
// row of the product is held. The statement must see the store as it is
// (no changes of its own, no reads recorded; a resident image of the same
// revision answers as the store does), and the patterns must have
// fixed-length steps whose nodes test labels only. None otherwise; `rows`
// is then untouched. The rows, groups and values are those of running the
// operators one by one: paths are fed in path order whenever the
// aggregation could tell the difference.
types::Result<std::optional<SequenceStep>> stream_match(std::span<const PhysicalOperator> operators,
                                                        std::uint64_t index, Rows& rows, ExecutionState& state,
                                                        const ExecutionContext& context);

// The rows of the store's live nodes that carry `label` (any node without
// one) in the given layers, ascending, into `out`. A large store is scanned
// in parts of a fixed number of rows on several threads; the rows are those
// of one scan in its order, and cancellation or the deadline is met as the
// serial scan would meet it.
types::Result<void> scan_label_rows(const graph::GraphStore& store, std::optional<types::LabelId> label,
                                    types::LayerMask layers, const ExecutionContext& context,
                                    std::vector<std::uint32_t>& out);

}  // namespace qv::cypher::exec
