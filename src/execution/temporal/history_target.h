#pragma once
// Where the history of a property of a bound node or relationship lives: the
// entity's stable id and the label or relationship type whose declaration
// makes the property temporal. The operators that write temporal properties
// and read their history resolve their target through this.

#include <cstdint>
#include <optional>

#include "execution/result/read_view.h"
#include "execution/row/binding.h"
#include "graph/temporal/store.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::execution {

struct TemporalTarget {
  std::uint64_t id = 0;  // stable NodeId or EdgeId
  types::EntityKind kind = types::EntityKind::Node;
  // The declaring LabelId or RelationshipTypeId; none when no declaration
  // matches or the statement has no temporal store.
  std::optional<std::uint64_t> target;

  friend bool operator==(const TemporalTarget&, const TemporalTarget&) = default;
};

// `binding` must be a node or relationship reference (a dense row of the
// statement's view); `temporal_store` is null when the statement has none.
types::Result<TemporalTarget> temporal_target_for_binding(const BindingValue& binding, types::PropertyId property,
                                                          const ReadView& view,
                                                          const graph::TemporalStore* temporal_store);

}  // namespace qv::execution
