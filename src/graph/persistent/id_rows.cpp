#include "graph/persistent/id_rows.h"

namespace qv::graph {

std::optional<std::uint32_t> stable_id_row(const IdRowMap& map, std::uint64_t id) noexcept {
  if (!map.root()) return std::nullopt;
  if (const std::uint32_t* row = map.get(map_key(id, 0))) return *row;
  // Tables that file ids in the low half answer as well.
  if (const std::uint32_t* row = map.get(map_key(0, id))) return *row;
  return std::nullopt;
}

}  // namespace qv::graph
