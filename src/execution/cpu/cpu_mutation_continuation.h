#pragma once
// What a node-pipeline mutation's continuation reads of a row beyond its
// property values.

#include <cstdint>

#include "execution/backend/resident_reference.h"
#include "types/error.h"

namespace qv::execution {

// How many properties node `row` of `image` holds (null ones are none), as
// `keys(n)` lists them before the statement writes.
types::Result<std::int64_t> cpu_node_property_count(const ResidentReference& image, std::uint32_t row);
// The same for relationship `row`.
types::Result<std::int64_t> cpu_relationship_property_count(const ResidentReference& image, std::uint32_t row);

}  // namespace qv::execution
