#include "execution/cpu/cpu_mutation_continuation.h"

#include <algorithm>

namespace qv::execution {
namespace {

// Every property the base columns or the row's pending change may hold,
// each asked once with the change applied.
template <typename Overlay, typename Read>
types::Result<std::int64_t> property_count(const graph::PropertyColumns& base, const Overlay& overlay,
                                           std::uint32_t row, const Read& read) {
  const auto& columns = base.columns();
  std::int64_t count = 0;
  for (const auto& [property, column] : columns)
    if (QV_TRY(read(property))) ++count;
  if (const auto* delta = overlay.get(overlay_row_key(row))) {
    const auto& pairs = (*delta)->properties;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const types::PropertyId p = pairs[i].first;
      const auto at = std::lower_bound(columns.begin(), columns.end(), p,
                                       [](const auto& entry, types::PropertyId key) { return entry.first < key; });
      const bool in_columns = at != columns.end() && at->first == p;
      const bool repeated = std::any_of(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(i),
                                        [&](const auto& e) { return e.first == p; });
      if (!in_columns && !repeated && QV_TRY(read(p))) ++count;
    }
  }
  return count;
}

}  // namespace

types::Result<std::int64_t> cpu_node_property_count(const ResidentReference& image, std::uint32_t row) {
  if (row >= image.node_count) return types::fail(types::ErrorCode::Internal, "resident mutation row disappeared");
  return property_count(image.base().node_properties, image.node_overlay, row,
                        [&](types::PropertyId p) { return image.property_value(row, p); });
}

types::Result<std::int64_t> cpu_relationship_property_count(const ResidentReference& image, std::uint32_t row) {
  if (row >= image.edge_count) return types::fail(types::ErrorCode::Internal, "resident mutation row disappeared");
  return property_count(image.base().edge_properties, image.edge_overlay, row,
                        [&](types::PropertyId p) { return image.edge_property_value(row, p); });
}

}  // namespace qv::execution
