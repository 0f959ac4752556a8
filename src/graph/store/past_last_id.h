#pragma once
// Whether an id lies past every id a table holds, read from the last row
// alone (through the append cache): the check an insert makes of each new
// id it hands out, without the row search a lookup does.

#include "graph/store/entity_table.h"

namespace qv::graph {

// True only where no row can hold `id`: every row is ordered (the ids
// ascend with the rows and the map files none) and the last row's id is
// smaller. False says nothing; the caller looks the id up.
template <typename Id>
bool past_last_id(const EntityTable<Id>& table, Id id) noexcept {
  if (!table.lookup.empty() || table.ordered_rows != table.rows()) return false;
  const Id* last = table.ids.back();
  return last != nullptr && last->value < id.value;
}

}  // namespace qv::graph
