#pragma once
// Exact query shapes of the variable-length path compiler: each accepts one
// complete query, down to its names, and computes its grouping or
// aggregation in the backend through a sealed final projection. A shape not
// found declines.

#include <optional>
#include <span>

#include "cypher/resident/variable_path_compile.h"

namespace qv::cypher::resident {

// MATCH (david {name: 'David'})--(otherPerson)-->() WITH otherPerson,
// count(*) AS foaf WHERE foaf > 1 WITH otherPerson WHERE otherPerson.k <>
// 'xxxxxxxx' RETURN count(*), with any known key k and any 8-byte text.
// `ops` are the plan's operators without checkpoints.
types::Result<std::optional<CompiledResidentVariablePathPlan>> compile_exact_with7_grouped_intermediate_count(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, std::span<const PhysicalOperator* const> ops);

}  // namespace qv::cypher::resident
