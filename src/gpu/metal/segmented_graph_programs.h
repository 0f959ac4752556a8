#pragma once
// The sealed segmented program over a graph relation, on the device: the
// relation's rows come from the device's nullable relation program, and
// its first row stage, the aggregate, runs as the host-built form's device
// program over the bound columns. The stages the device takes after it
// only copy slots (WITH a AS b), keep the groups whose slot compares with
// an integer, a text or null (WITH k, c WHERE c > 1), order by slots of
// integers, texts or entities, skip and limit, so what they do is laid out
// here over the groups. The answer is the CPU executor's: the same
// grouped relation, the groups put in the host's key order wherever a
// later stage or output reads a reduction, the same receipts (stamped
// Metal) and graph dependencies. What else the program holds (UNWIND,
// other filters, property reads, other orderings, expressions) is refused with
// `GpuAdmissionFailure`, for the host.
// Internal to gpu/metal.

#include <cstdint>
#include <optional>
#include <vector>

#include "execution/backend/resident_nullable_relation.h"
#include "execution/backend/resident_segmented.h"
#include "types/error.h"

namespace qv::execution {
struct ResidentReference;
}

namespace qv::gpu {

struct SegmentedGraphPlan {
  // Per group, then per reduction with an input: the graph binding it reads.
  std::vector<std::uint16_t> key_bindings;
  std::vector<std::optional<std::uint16_t>> input_bindings;
  // Whether the groups come in the host's key order rather than as they
  // first appear.
  bool host_order = false;
  // Whether a key is a node or relationship: the host orders those by
  // their stable ids.
  bool entity_keys = false;
};

// The plan of a validated request, or the refusal of a program the device
// does not run.
types::Result<SegmentedGraphPlan> plan_segmented_graph_program(
    const execution::ResidentSegmentedAggregationRequest& request);

// The host-built request of the aggregate stage over the rows `relation`
// gave; it is validated. Fails as the CPU executor does on a relation past
// the program's row budget.
types::Result<execution::ResidentSegmentedAggregationRequest> segmented_graph_grouped_request(
    const execution::ResidentSegmentedAggregationRequest& request, const SegmentedGraphPlan& plan,
    const execution::ResidentNullableRelationResult& relation);

// The program's result from the grouped one: the groups in the plan's
// order, the later stages, the outputs, every receipt and the relation's
// graph dependencies. `ids` is the image of the request's generation that
// names the entities' stable ids, needed where entity keys are put in the
// host's order.
types::Result<execution::ResidentSegmentedAggregationResult> finish_segmented_graph_program(
    const execution::ResidentSegmentedAggregationRequest& request, const SegmentedGraphPlan& plan,
    const execution::ResidentNullableRelationResult& relation, execution::ResidentSegmentedAggregationResult grouped,
    const execution::ResidentReference* ids);

}  // namespace qv::gpu
