#pragma once
// SEARCH over the nodes of one node pattern: the candidates (the pattern's
// labels, its integer map entries and the integer comparisons of the WHERE
// before the SEARCH) are selected by a node pipeline on the backend; the
// search itself and the operators after it are the host interpreter's, run
// by the executor over the selected nodes (cypher/exec/resident_vector.h),
// so both routes give the same rows, scores, ties and errors.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "cypher/plan/physical_plan.h"
#include "cypher/resident/dispatch.h"
#include "execution/backend/resident_pipeline.h"

namespace qv::cypher::resident {

struct CompiledResidentVectorPlan {
  SearchClause search;
  // Selects the candidate nodes: no hops, no orders, no limit.
  execution::ResidentNodePipelineRequest pipeline;
  // What follows the SEARCH, in order.
  std::vector<PhysicalOperator> operators;
  // The SEARCH operator's access-path cell, as planning left it.
  SearchPlan search_state;
};

// None for any other shape (this compiler reports no errors).
std::optional<CompiledResidentVectorPlan> compile_vector(const PhysicalPlan& plan, types::ProjectId project,
                                                         const graph::NameCatalog& catalog,
                                                         const Parameters& parameters);

// What the dispatcher hands the executor: the compiled plan and the nodes
// its pipeline selected (dense rows, each live and visible, no two alike).
struct ResidentVectorSelection {
  CompiledResidentVectorPlan plan;
  std::vector<std::uint32_t> candidates;
};

// The vector family: the candidates selected on the statement's CPU
// backend, or none where the host answers (another shape, a filter over a
// column the store does not keep as integers, a small row budget, a backend
// that cannot run the pipeline).
types::Result<std::optional<ResidentReadOutput>> run_vector_plan(const PhysicalPlan& plan,
                                                                 const ResidentInputs& inputs);

}  // namespace qv::cypher::resident
