#pragma once
// A read whose one column is range(start, end[, step]) over integer
// constants runs as a range program; its values become the row's list.

#include <string>

#include "cypher/resident/dispatch.h"
#include "execution/backend/resident_range.h"

namespace qv::cypher::resident {

struct CompiledResidentRangePlan {
  std::string column;
  execution::ResidentRangeProgramRequest request;
};

// A range(start, end[, step]) call whose operands are constants (literals
// or present parameters) as a range program bounded by `max_values`; an
// operand of another type is carried as such, to fail as on the host.
std::optional<execution::ResidentRangeProgramRequest> compile_range_call(const Expression& call,
                                                                         const Parameters& parameters,
                                                                         std::uint64_t max_values);

// None when the plan is not one projection of one range call whose
// operands are constants (a parameter that is absent is not one).
std::optional<CompiledResidentRangePlan> compile_range(const PhysicalPlan& plan, const Parameters& parameters,
                                                       std::uint64_t row_budget);

types::Result<std::optional<ResidentReadOutput>> run_range_plan(const PhysicalPlan& plan, const ResidentInputs& inputs,
                                                                const execution::ResultSink* sink);

}  // namespace qv::cypher::resident
