#pragma once
// Reads that add, subtract, multiply or divide temporal values per node
// (`MATCH (t:Task) RETURN date('2024-01-01') + t.lead AS due`) compile into
// one temporal arithmetic program over at most two node scans: constant
// temporal values and node duration properties are its sources, the
// arithmetic its instructions. The backend answers each instruction with
// the host's own duration arithmetic; a row the host would refuse leaves the
// statement to the host, which reports its own error (docs/resident.md).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cypher/resident/dispatch.h"
#include "execution/backend/resident_temporal_arithmetic.h"
#include "execution/backend/resident_reference.h"

namespace qv::cypher::resident {

struct CompiledResidentTemporalArithmeticPlan {
  std::vector<std::string> columns;
  execution::ResidentTemporalArithmeticRequest request;  // output k is column k
};

// None when the plan has no temporal arithmetic form; an error for the
// capacity bounds (which the dispatcher leaves to the host) and broken
// invariants.
types::Result<std::optional<CompiledResidentTemporalArithmeticPlan>> compile_temporal_arithmetic(
    const PhysicalPlan& plan, const ResidentInputs& inputs, const execution::ResidentReference& image,
    execution::ResidentExecutionId execution);

// The family's place in the dispatcher: compile, run, check, publish.
types::Result<std::optional<ResidentReadOutput>> run_temporal_arithmetic_plan(const PhysicalPlan& plan,
                                                                              const ResidentInputs& inputs,
                                                                              const execution::ResultSink* sink);

}  // namespace qv::cypher::resident
