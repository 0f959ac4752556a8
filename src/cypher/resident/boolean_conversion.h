#pragma once
// Reads whose last step returns toBoolean(x) over literals, parameters and
// UNWINDs of literal lists or list parameters: the compiler evaluates the
// rows itself and hands the backend one input per row to convert
// (docs/resident.md).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cypher/resident/dispatch.h"
#include "execution/backend/resident_to_boolean.h"

namespace qv::cypher::resident {

struct CompiledResidentToBooleanPlan {
  std::string column;
  std::vector<execution::ResidentScalarInput> inputs;  // one per row, in row order
};

execution::ResidentScalarInput resident_scalar_input_from_scalar(const types::ScalarValue& value);

// None when the plan has no toBoolean form or would make more rows than the
// budget (the host reports its own budget error).
std::optional<CompiledResidentToBooleanPlan> compile_scalar(const PhysicalPlan& plan, const Parameters* parameters,
                                                            std::uint64_t row_budget);

// The family's place in the dispatcher: compile, run, publish.
types::Result<std::optional<ResidentReadOutput>> run_to_boolean_plan(const PhysicalPlan& plan,
                                                                     const ResidentInputs& inputs,
                                                                     const execution::ResultSink* sink);

}  // namespace qv::cypher::resident
