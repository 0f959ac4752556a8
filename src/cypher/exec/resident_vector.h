#pragma once
// The executor of the resident vector family: the SEARCH over the
// candidates the backend selected, then the operators after it, as the host
// interpreter runs them, and the rows rendered as the statement's result.

#include "cypher/exec/query_engine.h"
#include "cypher/plan/physical_plan.h"
#include "cypher/resident/vector_plan.h"

namespace qv::cypher::exec {

types::Result<ExecutionOutput> execute_resident_vector_plan(const PhysicalPlan& plan,
                                                            const resident::ResidentVectorSelection& selection,
                                                            ExecutionContext& context,
                                                            const ProcedureDefinitions* procedures,
                                                            const execution::ResultSink* sink);

}  // namespace qv::cypher::exec
