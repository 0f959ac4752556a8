#pragma once
// A table's whole id filing as one map, as the resident image holds it.

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "graph/persistent/id_rows.h"
#include "graph/persistent/radix_bulk.h"
#include "graph/store/entity_table.h"

namespace qv::graph {

// EntityTable::lookup_map, but a table filed by the order of its ids alone
// (as after a load or an open) is built bottom up from the ids, whose keys
// ascend with them, rather than by an insert per row: three million inserts
// for the relationships of a graph of a million nodes.
template <typename Id>
IdRowMap whole_filing(const EntityTable<Id>& table) {
  if (!table.lookup.empty()) return table.lookup_map();
  std::vector<RadixEntry<std::uint32_t>> entries;
  entries.reserve(std::min<std::uint64_t>(table.ordered_rows, table.ids.len()));
  std::uint64_t r = 0;
  for (PagedVecIter<Id> it = table.ids.iter(); r < table.ordered_rows && !(it == std::default_sentinel); ++it, ++r) {
    const MapKey key = id_row_key(it->value);
    // Out of order only in a damaged table: its own filing answers for it.
    if (!entries.empty() && !(entries.back().key < key)) return table.lookup_map();
    entries.push_back({key, static_cast<std::uint32_t>(r)});
  }
  return persistent_map_from_sorted(std::move(entries));
}

}  // namespace qv::graph
