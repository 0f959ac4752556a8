#pragma once
// Identifiers of the three name spaces: plain 64-bit numbers.
#include <cstdint>

namespace qv::graph {
using LabelId = std::uint64_t;
using PropertyId = std::uint64_t;
using RelationshipTypeId = std::uint64_t;
}  // namespace qv::graph
