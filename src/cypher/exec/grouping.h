#pragma once
// The aggregating projection: rows split into groups by the values of the
// items without aggregates, one output row per group, aggregate calls
// computed over the group's rows.

#include <span>
#include <string>
#include <vector>

#include "cypher/exec/operators.h"

namespace qv::cypher::exec {

// `names` holds each item's column name; `star` what `*` stands for. Groups
// come out in ascending byte order of their keys.
types::Result<Rows> aggregate_projection(Rows rows, const Projection& projection, bool keep_input,
                                         std::span<const std::string> names, const std::vector<std::string>& star,
                                         ExecutionState& state, const ExecutionContext& context);

}  // namespace qv::cypher::exec
