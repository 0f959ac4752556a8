#pragma once
// The kinds of graph index, on their own so that the parser can name them
// without pulling in the index runtimes.

#include <cstdint>
#include <string_view>

namespace qv::graph {

enum class GraphIndexKind : std::uint8_t { Equality, Range, Text, Vector };
std::string_view graph_index_kind_name(GraphIndexKind kind) noexcept;

}  // namespace qv::graph
