#pragma once
// The walk bounds of a chain's hops counted afresh, past the copy kept for
// each image generation: what the first statement over an image pays, for
// the benchmarks that measure it.

#include <cstdint>
#include <vector>

#include "types/error.h"

namespace qv::types {
class CancellationToken;
}

namespace qv::execution {

struct ResidentReference;
struct ResidentNullableRelationProgram;

types::Result<std::vector<std::uint64_t>> counted_nullable_walk_bounds(const ResidentReference& image,
                                                                       const ResidentNullableRelationProgram& program,
                                                                       const types::CancellationToken& cancel);

}  // namespace qv::execution
