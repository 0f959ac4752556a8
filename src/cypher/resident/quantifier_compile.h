#pragma once
// Reads whose work is list processing inside each row (list predicates and
// comprehensions over constants, an integer range or UNWIND, with WITH,
// WHERE and RETURN between them, ending in a projection or in count(*))
// compile into one quantifier program. Where the program's answer could
// differ from the host's the compiler declines (docs/resident.md).

#include <optional>
#include <string>
#include <vector>

#include "cypher/resident/dispatch.h"
#include "execution/backend/resident_quantifier.h"
#include "execution/backend/resident_segmented_program.h"

namespace qv::cypher::resident {

struct CompiledQuantifierPlan {
  std::vector<std::string> columns;
  execution::ResidentQuantifierSource source;
  execution::ResidentQuantifierProgram program;
  std::uint64_t max_rows = 0;
};

// None when the plan has no quantifier program form. `row_budget` bounds
// the rows a program holds at once; a leading range that no later UNWIND
// multiplies is run a block at a time, so a count of it is bounded only by
// the rows the statement may produce (`statement_rows`, 0 for `row_budget`).
// A program past its 128 slots is a GPU_ADMISSION_FAILURE.
types::Result<std::optional<CompiledQuantifierPlan>> compile_quantifier(const PhysicalPlan& plan,
                                                                        const Parameters& parameters,
                                                                        std::uint64_t row_budget,
                                                                        std::uint64_t statement_rows = 0);

// The same reads with aggregations (count, sum, avg, min, max, collect,
// DISTINCT inputs, grouping keys), ORDER BY, SKIP and LIMIT: a sealed
// segmented program from one Unit row or an integer range, with the
// expressions lowered as above. The catalog generation is left to the caller.
struct CompiledSegmentedUnitPlan {
  std::vector<std::string> columns;
  execution::ResidentSegmentedAggregationProgram program;
};
std::optional<CompiledSegmentedUnitPlan> compile_segmented_unit_aggregation(const PhysicalPlan& plan,
                                                                            const Parameters& parameters,
                                                                            std::uint64_t row_budget);

// One value over the unit source: `RETURN e` as a program of one row and one
// output named `column`, lowered as the reads above lower it. None when e
// has no program form.
std::optional<execution::ResidentQuantifierProgram> compile_unit_value_program(const Expression& e,
                                                                               const std::string& column,
                                                                               const Parameters& parameters);

// `e` as one program expression over the named variables, variable i read
// from slot i (its own list variables take the slots after them), lowered
// as the reads above lower it; the slot count beside it. None when e has
// no program form.
struct LoweredSlotExpression {
  execution::ResidentQuantifierExpression expression;
  std::uint16_t slot_count = 0;
};
std::optional<LoweredSlotExpression> lower_slot_expression(const Expression& e,
                                                           const std::vector<std::string>& variables,
                                                           const Parameters& parameters);

// One program value as the result value it stands for.
types::Result<execution::ResultValue> decode_resident_quantifier_value(const execution::ResidentQuantifierValue& value);

// Entities a program answers with: a cell whose value is a list of graph
// entities (dense rows) in place of the value the program left there, and
// the entities the program read, which the statement depends on.
enum class ResidentQuantifierEntityKind : std::uint8_t { Node, Relationship };
struct ResidentQuantifierEntity {
  ResidentQuantifierEntityKind kind = ResidentQuantifierEntityKind::Node;
  std::uint32_t row = 0;
};
using ResidentQuantifierEntityList = std::vector<ResidentQuantifierEntity>;
struct ResidentQuantifierEntityCell {
  std::uint32_t row = 0;
  std::uint16_t column = 0;
  ResidentQuantifierEntityList entities;
};
struct ResidentQuantifierEntityParts {
  std::vector<ResidentQuantifierEntityCell> lists;
  std::vector<ResidentQuantifierEntity> reads;
};

// Runs a built request on the backend pinned at the statement's snapshot,
// validates the answer and publishes its rows under the outputs' names.
types::Result<std::optional<ResidentReadOutput>> execute_resident_quantifier_plan(
    const PhysicalPlan& plan, const execution::ResidentQuantifierProgramRequest& request,
    const execution::ExecutionBackend& backend, const ResidentInputs& inputs, const execution::ResultSink* sink,
    const ResidentQuantifierEntityParts* entities = nullptr);

// The family's place in the dispatcher: compile, run, check, publish.
types::Result<std::optional<ResidentReadOutput>> run_quantifier_plan(const PhysicalPlan& plan,
                                                                     const ResidentInputs& inputs,
                                                                     const execution::ResultSink* sink);

}  // namespace qv::cypher::resident
