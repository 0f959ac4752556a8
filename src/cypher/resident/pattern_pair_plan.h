#pragma once
// Paired pattern predicates: `MATCH (n), (m) WHERE (n)-[:R]->(m) RETURN n,
// m`, one pattern of one step (one hop, `*1..` or `*2..2`) from one plain
// node scan to the other. The backend keeps the pairs of visible nodes the
// pattern leads between.

#include <optional>
#include <string>

#include "cypher/resident/dispatch.h"
#include "execution/backend/resident_pattern.h"
#include "graph/catalog/name_catalog.h"

namespace qv::cypher::resident {

struct PatternPairComponents {
  std::string n;
  std::string m;
  execution::ResidentPatternPairPredicateProgram program;
  execution::ResidentExecutionObligation n_scan;
  execution::ResidentExecutionObligation m_scan;
  execution::ResidentExecutionObligation cartesian;
};

// The two scans, the filter and the projection as a pair program from the
// first scan's variable to the second's; none when they are not that shape,
// an error (GpuAdmissionFailure) past the program's bounds.
types::Result<std::optional<PatternPairComponents>> compile_pattern_pair_predicate_components(
    const op::Match& first, const op::Match& second, const op::Filter& filter, const op::Project& projection,
    const graph::NameCatalog& names, execution::ResidentExecutionId execution);

types::Result<std::optional<ResidentReadOutput>> run_pattern_pair_predicate_plan(const PhysicalPlan& plan,
                                                                                 const ResidentInputs& inputs,
                                                                                 const execution::ResultSink* sink);

}  // namespace qv::cypher::resident
