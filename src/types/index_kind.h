#pragma once
// The kinds of graph index, a small value type of their own so that the
// syntax tree can name them without depending on the index runtimes.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv::types {

enum class GraphIndexKind : std::uint8_t { Equality, Range, Text, Vector };
inline constexpr std::size_t kGraphIndexKindCount = 4;

// The kinds' names, indexed by the enum's value (the index catalog's stored
// form spells them this way).
inline constexpr std::string_view kGraphIndexKindNames[kGraphIndexKindCount] = {"Equality", "Range", "Text", "Vector"};
static_assert(static_cast<std::size_t>(GraphIndexKind::Vector) + 1 == kGraphIndexKindCount);

inline constexpr std::string_view graph_index_kind_name(GraphIndexKind kind) noexcept {
  return kGraphIndexKindNames[static_cast<std::size_t>(kind)];
}

}  // namespace qv::types
