#pragma once
// Helpers shared by the store's source files.

#include <cstdint>
#include <algorithm>
#include <optional>
#include <span>

#include "graph/catalog/name_catalog.h"
#include "graph/persistent/paged_vec.h"
#include "types/saturating.h"
#include "graph/store/entity_table.h"
#include "graph/store/graph_types.h"
#include "types/error.h"

namespace qv::graph::store_detail {

// Every bound identifier is below its space's next one, so a space holding
// as many names as that has all of them bound: an id below it needs no
// lookup (each row of a bulk load checks every label and property it has).
inline bool declared_in(const SchemaNames& names, std::uint64_t next, std::uint64_t id) {
  if (id < next && names.size() == next) return true;
  return names.name(id).has_value();
}
inline bool label_declared(const NameCatalog& c, StoreLabelId id) {
  return declared_in(c.label_names(), c.next_label(), id.value);
}
inline bool property_declared(const NameCatalog& c, StorePropertyId id) {
  return declared_in(c.property_names(), c.next_property(), id.value);
}
inline bool relationship_type_declared(const NameCatalog& c, StoreRelationshipTypeId id) {
  return declared_in(c.relationship_type_names(), c.next_relationship_type(), id.value);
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

// A new paged column holding `values`, built page by page. With
// `elide_uniform`, pages holding nothing but the first value are not stored
// and read it as the column's fill: columns that are mostly one value
// (layers, revisions of a bulk load) then cost next to nothing.
template <typename T>
PagedVec<T> paged_from(std::span<const T> values, bool elide_uniform = false) {
  PagedVec<T> v;
  if (values.empty()) return v;
  if (elide_uniform) v = PagedVec<T>::repeat(values.size(), values[0]);
  PageDirectory<T>& d = v.directory_mut();
  constexpr std::uint64_t cap = PagedVec<T>::kPageCapacity;
  for (std::uint64_t start = 0; start < values.size(); start += cap) {
    const std::uint64_t count = std::min<std::uint64_t>(cap, values.size() - start);
    if (elide_uniform && std::all_of(values.begin() + static_cast<std::ptrdiff_t>(start),
                                     values.begin() + static_cast<std::ptrdiff_t>(start + count),
                                     [&](const T& x) { return x == values[0]; })) {
      continue;
    }
    PageBuffer<T> buf;
    buf.reserve_exact(count);
    for (std::uint64_t i = 0; i < count; ++i) buf.push_back(values[start + i]);
    d.page_mut(start / cap) = PageRef<T>(new ValuePage<T>(std::move(buf)));
  }
  d.len = values.size();
  return v;
}

// The column with every stored page that holds nothing but its first value
// left out, read as the fill instead; other pages are shared, not copied.
// A column already holding a different fill, or a short page, comes back as
// it is.
template <typename T>
PagedVec<T> elide_uniform_pages(const PagedVec<T>& column) {
  const PageDirectory<T>* dir = column.directory();
  const T* first = column.get(0);
  if (dir == nullptr || first == nullptr) return column;
  const T fill = *first;
  if (dir->fill_value() != nullptr && !(*dir->fill_value() == fill)) return column;
  PagedVec<T> v = PagedVec<T>::repeat(dir->len, fill);
  PageDirectory<T>& d = v.directory_mut();
  constexpr std::uint64_t cap = PagedVec<T>::kPageCapacity;
  const std::uint64_t pages = dir->len / cap + (dir->len % cap != 0 ? 1 : 0);
  for (std::uint64_t k = 0; k < pages; ++k) {
    const std::uint64_t want = std::min(cap, dir->len - k * cap);
    std::uint64_t p = 0;
    if (__builtin_add_overflow(dir->base_page, k, &p)) return column;
    const auto* leaf = dir->pages.get(page_leaf_key(p >> 8));
    const PageRef<T>* ref = leaf != nullptr && (p & 0xff) < (*leaf)->slots.size() ? &(*leaf)->slots[p & 0xff] : nullptr;
    if (ref == nullptr || !*ref) continue;  // unstored: reads the same fill
    const ValuePage<T>& page = **ref;
    if (page.size() < want) return column;
    const T* data = page.data();
    if (std::all_of(data, data + want, [&](const T& x) { return x == fill; })) continue;
    d.page_mut(k) = *ref;
  }
  return v;
}

}  // namespace qv::graph::store_detail
