#pragma once
// Helpers shared by the store's source files.

#include <cstdint>
#include <optional>

#include "graph/catalog/name_catalog.h"
#include "types/saturating.h"
#include "graph/store/entity_table.h"
#include "graph/store/graph_types.h"
#include "types/error.h"

namespace qv::graph::store_detail {

inline bool label_declared(const NameCatalog& c, StoreLabelId id) {
  return c.label_name(LabelId{id.value}).has_value();
}
inline bool property_declared(const NameCatalog& c, StorePropertyId id) {
  return c.property_name(PropertyId{id.value}).has_value();
}
inline bool relationship_type_declared(const NameCatalog& c, StoreRelationshipTypeId id) {
  return c.relationship_type_name(RelationshipTypeId{id.value}).has_value();
}

inline std::uint64_t id_value(std::uint64_t v) noexcept { return v; }
template <typename Tag>
std::uint64_t id_value(types::NumericId<Tag> v) noexcept {
  return v.value;
}

inline MapKey row_key(std::uint32_t row) noexcept { return map_key(0, row); }
inline MapKey id_key(std::uint64_t id) noexcept { return map_key(0, id); }

// A dense row from a count; callers have checked the count is below 2^32.
inline std::uint32_t to_row(std::uint64_t n) {
  if (n > UINT32_MAX) types::panic("dense row exceeds u32");
  return static_cast<std::uint32_t>(n);
}

}  // namespace qv::graph::store_detail
