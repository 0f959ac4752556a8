#pragma once
// Aggregations over MATCH patterns as one sealed segmented program. The
// program matches nothing itself: the statement's MATCH and WHERE part
// becomes a relation program whose columns are exactly the entities and
// typed property columns the aggregation reads. Grouping keys, aggregate
// arguments, the projection of the aggregation (count(*) + 1, several
// aggregates in one expression), ORDER BY before it, and ORDER BY, SKIP,
// LIMIT, WHERE and plain projections after it are stages of the program
// over those columns, as are UNWIND and a second aggregation of the rows
// after it. A DISTINCT projection straight after the MATCH part is a
// grouping with a hidden count; a percentile is taken alone.
//
// Expressions are lowered only where the program's evaluator gives the
// host's value: literals, parameters, property reads of pattern variables,
// lists, maps, comparisons, arithmetic and coalesce, and after the
// aggregation NOT, IS NULL, head and size too. Boolean connectives, string
// and list predicates, abs and every other function are left to the host,
// as are a third aggregation, DISTINCT projections elsewhere, properties of
// entity columns after the aggregation, variable-length or
// shortest-path patterns and relation columns the relation reads on the
// graph (text or mixed property columns, labels, types). A run that fails
// for any reason but cancellation leaves the statement to the host too,
// which answers with its own value or error; nothing was published.

#include <optional>

#include "cypher/plan/physical_plan.h"
#include "cypher/resident/dispatch.h"
#include "cypher/resident/segmented_sealed_compile.h"
#include "execution/backend/resident_reference.h"

namespace qv::cypher::resident {

// None when the plan is not of this shape.
types::Result<std::optional<CompiledSealedSegmentedPlan>> compile_segmented_graph_program(
    const PhysicalPlan& plan, const ResidentInputs& in, const execution::ResidentReference& image);

// Compiles and runs it on the pinned CPU backend; none when the plan is not
// of this shape or the run leaves it to the host.
types::Result<std::optional<ResidentReadOutput>> run_segmented_graph_program_plan(const PhysicalPlan& plan,
                                                                                  const ResidentInputs& in,
                                                                                  const execution::ResultSink* sink);

}  // namespace qv::cypher::resident
