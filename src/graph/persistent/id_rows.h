#pragma once
// Resolution of a stable node or relationship id to its dense row.

#include <cstdint>
#include <optional>

#include "graph/persistent/radix_map.h"

namespace qv::graph {

using IdRowMap = PersistentMap<std::uint32_t>;

// The key under which writers file an id: the id in the high half.
constexpr MapKey id_row_key(std::uint64_t id) noexcept { return map_key(id, 0); }

// The row stored under (id, 0), else under (0, id); absent when neither is.
std::optional<std::uint32_t> stable_id_row(const IdRowMap& map, std::uint64_t id) noexcept;

}  // namespace qv::graph
