#pragma once
// Aggregations answered by sealed segmented programs, which the backend runs
// from its own source with no input rows built on the query side:
//   - a global SUM over an integer range after one or more LIMITs
//     (UNWIND range(a, b[, c]) AS x [WITH x AS y] LIMIT n RETURN sum(y));
//   - count(*) per nullness of an OPTIONAL MATCH relationship
//     (MATCH ... OPTIONAL MATCH (a)-[r]->(b) RETURN r IS NULL, count(*));
//   - other aggregations over such a chain's entities and number columns;
//   - aggregations over literal lists and ranges (quantifier_compile.h);
//   - the DISTINCT property keys of all nodes, or of one relationship type;
//   - the key-value texts of every relationship of one type.
// Whatever could answer otherwise than the host is declined.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cypher/plan/physical_plan.h"
#include "cypher/resident/dispatch.h"
#include "execution/backend/resident_segmented.h"
#include "execution/backend/execution_backend.h"
#include "execution/backend/resident_reference.h"

namespace qv::cypher::resident {

struct CompiledSealedSegmentedPlan {
  execution::ResidentSegmentedAggregationRequest request;
  std::vector<std::string> columns;  // column i of the result, in the statement's order
};

// None when the plan is not the range-SUM shape, or when the host would
// answer otherwise (its row budget applies to the range cut by the first
// LIMIT, so such statements are left to it).
types::Result<std::optional<CompiledSealedSegmentedPlan>> compile_segmented_range_aggregation(const PhysicalPlan& plan,
                                                                                              const ResidentInputs& in);

// None when the plan is not the nullable IS NULL count shape or its
// relation is not one the nullable-relation family takes; the image fixes
// the counts the relation is sized for.
types::Result<std::optional<CompiledSealedSegmentedPlan>> compile_segmented_nullable_is_null_count(
    const PhysicalPlan& plan, const ResidentInputs& in, const execution::ResidentReference& image);

// An aggregation over a MATCH ... OPTIONAL MATCH chain the nullable-relation
// family takes, grouping by and aggregating its entities and number
// properties: a program of the relation's columns and one aggregate. None
// for text or mixed properties (read on the graph), collect, and anything
// else the host-built route's shape does not take.
types::Result<std::optional<CompiledSealedSegmentedPlan>> compile_segmented_graph_aggregation(
    const PhysicalPlan& plan, const ResidentInputs& in, const execution::ResidentReference& image);

// MATCH (n) UNWIND keys(n) AS k RETURN DISTINCT k, and the same over the
// relationships of one type matched undirected (MATCH ()-[r:T]-()): the keys
// of every entity the relation reads, tested against the catalog's property
// names. None for any other shape, or where the host would answer otherwise.
types::Result<std::optional<CompiledSealedSegmentedPlan>> compile_segmented_property_keys_distinct(
    const PhysicalPlan& plan, const ResidentInputs& in, const execution::ResidentReference& image);

// MATCH ()-[r:T]->() RETURN [k IN keys(r) | k + '->' + r[k]]: one row per
// relationship of the type, its text properties as key-value texts in key
// order, joined on the backend. None for any other shape, when some
// relationship holds a key with another kind of value, past 31 keys, or
// where the host would answer otherwise.
types::Result<std::optional<CompiledSealedSegmentedPlan>> compile_segmented_relationship_key_value_list(
    const PhysicalPlan& plan, const ResidentInputs& in, const execution::ResidentReference& image);

// The bounds of the key-value program's output: its rows (the budget's and
// the relation's, at least one), a list and the relationship per row, and
// per row the texts of every key, each sized by its name's bytes, "->" and
// its widest value (`texts` holds these two lengths per key). A bound past
// what the program's fields hold is an error.
struct KeyValueListSizes {
  std::uint32_t rows = 0, cells = 0, arena_bytes = 0;
};
types::Result<KeyValueListSizes> relationship_key_value_sizes(
    std::uint64_t row_budget, std::uint64_t relation_rows,
    std::span<const std::pair<std::uint64_t, std::uint32_t>> texts);

// The request of a program with an aggregate stage: the statement's
// generation, a fresh execution identity, the catalog generation and the
// descriptor of the program's last aggregate stage. Capacities are the
// caller's.
execution::ResidentSegmentedAggregationRequest sealed_segmented_request(
    execution::ResidentSegmentedAggregationProgram program, const ResidentInputs& in);

// Sizes a nested relation for the rows its program can produce on the image
// rather than for the statement's budget: the bound the program's groups,
// cells and scratch are sized by.
types::Result<void> size_nested_relation_for_image(execution::ResidentNullableRelationRequest& request);

// Runs a compiled plan on the pinned CPU backend and publishes its rows.
// Where the backend leaves the request to the host, and with
// `host_on_failure` on every failure but cancellation, none: nothing was
// published, so the host answers with its own value or error.
types::Result<std::optional<ResidentReadOutput>> run_compiled_sealed_segmented_plan(
    const PhysicalPlan& plan, const ResidentInputs& in, const execution::ResultSink* sink,
    const CompiledSealedSegmentedPlan& compiled, const execution::ExecutionBackend& cpu, bool host_on_failure);

// The forms, in the groups the family's entry tries them in: the fixed
// shapes over the graph (the IS NULL count, the key-value texts, the
// DISTINCT property keys), the aggregation over an OPTIONAL MATCH chain
// among the forms over a pattern, and the range and Unit forms.
enum class SealedSegmentedForms : std::uint8_t { Patterns, Graph, Values };

// Compiles and runs the first of these forms that takes the plan on the
// pinned CPU backend; none when none does or the backend leaves it to the
// host.
types::Result<std::optional<ResidentReadOutput>> run_sealed_segmented_aggregation_plan(
    const PhysicalPlan& plan, const ResidentInputs& in, const execution::ResultSink* sink, SealedSegmentedForms forms);

}  // namespace qv::cypher::resident
