#pragma once
// EntityTable: the rows of one kind of entity, nodes or relationships.
//
// Rows are dense u32 numbers in insertion order. Every per-row datum is a
// persistent copy-on-write column indexed by row. Stable 64-bit ids map to
// rows by the ids column itself while the ids ascend with the rows (the
// common case: ids are handed out in order, and compaction orders rows by
// id), and through a radix map for the rest. Deleting marks a row (a
// tombstone, or a bit of the stored deletion vector) and keeps its data. A
// store holds two tables, NodeTable and EdgeTable, which add the columns only
// their kind has.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "graph/columns/packed_lists.h"
#include "graph/columns/property_columns.h"
#include "graph/columns/shared_list.h"
#include "graph/persistent/id_rows.h"
#include "graph/persistent/paged_vec.h"
#include "graph/persistent/radix_map.h"
#include "graph/persistent/unit.h"
#include "graph/store/graph_types.h"
#include "types/error.h"
#include "types/rc.h"

namespace qv::graph {

using LabelLists = PackedLists<StoreLabelId>;
using RowSet = PersistentMap<Unit>;

// An immutable sequence of bits with a length, shared between store copies.
class BitVector {
 public:
  BitVector() = default;
  BitVector(std::vector<std::uint64_t> words, std::uint64_t bits);

  std::uint64_t len() const noexcept { return bits_; }
  bool test(std::uint64_t i) const noexcept { return i < bits_ && ((*words_)[i / 64] >> (i % 64)) & 1u; }
  std::span<const std::uint64_t> words() const noexcept {
    return words_ ? std::span<const std::uint64_t>(*words_) : std::span<const std::uint64_t>();
  }
  bool any() const noexcept;

 private:
  std::shared_ptr<const std::vector<std::uint64_t>> words_;
  std::uint64_t bits_ = 0;
};

// The label override of one node row, 16 bytes: no override, or an override
// held inline (empty or one label), or a shared list. Rows inserted by
// mutations always carry an override, so the inline forms keep the common
// cases free of a separate allocation.
class LabelDelta {
 public:
  static LabelDelta none() noexcept { return LabelDelta(); }
  static LabelDelta of(std::span<const StoreLabelId> labels);

  bool present() const noexcept { return list_ || word_.value != kNone; }
  // The override's labels; valid while this slot is unchanged.
  std::span<const StoreLabelId> labels() const noexcept;

 private:
  static constexpr std::uint64_t kNone = UINT64_MAX;
  static constexpr std::uint64_t kEmpty = UINT64_MAX - 1;

  types::Rc<SharedList<StoreLabelId>> list_;
  StoreLabelId word_{kNone};
};
static_assert(sizeof(LabelDelta) == 16);

namespace store_detail {
[[noreturn]] inline void missing_element() { types::panic("paged vector index out of bounds"); }

template <typename Vec>
const auto& at(const Vec& v, std::uint64_t i) {
  const auto* e = v.get(i);
  if (e == nullptr) missing_element();
  return *e;
}
}  // namespace store_detail

template <typename Id>
struct EntityTable {
  // The id filing, one entry for every row ever inserted, deleted or not,
  // in two parts. Rows below `ordered_rows` have strictly ascending ids and
  // are found by searching the ids column: no per-row entry is kept, which
  // was about 45 bytes per row in the radix map. `lookup` files every other
  // row (id -> row), and wins over the ordered rows where both name an id.
  // The stored form is the union, written as one map.
  IdRowMap lookup;
  std::uint64_t ordered_rows = 0;
  // Derived, not stored: the leading ordered rows whose ids have no gaps
  // (row r holds ids[0] + r), found without reading their id. Never more
  // than ordered_rows.
  std::uint64_t dense_rows = 0;
  PagedVec<Id> ids;
  PagedVec<Layer> layers;
  // The revision of the mutation that last inserted or changed the row.
  PagedVec<std::uint64_t> revisions;
  PropertyColumns properties;
  // Deletions carried by the stored form the table was read from.
  BitVector deleted;
  // Rows deleted by mutations.
  RowSet tombstones;
  // Derived, not stored: whether the ids strictly ascend with the rows, so
  // that ordering rows orders ids (true after a compaction, and kept while
  // inserts bring larger ids). GraphStore::from_parts recomputes it.
  bool ids_ascend = true;

  std::uint64_t rows() const noexcept { return ids.len(); }

  std::optional<std::uint32_t> row_of(Id id) const noexcept {
    if (lookup.empty()) return ordered_row(id.value);
    if (const std::uint32_t* row = lookup.get(id_row_key(id.value))) return *row;
    if (std::optional<std::uint32_t> row = ordered_row(id.value)) return row;
    return stable_id_row(lookup, id.value);
  }
  // The row filed under the key (id, 0), as the stored map has it.
  std::optional<std::uint32_t> filed_row(std::uint64_t id) const noexcept {
    if (const std::uint32_t* row = lookup.get(id_row_key(id))) return *row;
    return ordered_row(id);
  }
  // The ordered row holding `id`. Ids are distinct integers ascending with
  // the rows, so row r holds at least ids[0] + r: the row is at most
  // id - ids[0], and exactly that while ids are handed out without gaps.
  std::optional<std::uint32_t> ordered_row(std::uint64_t id) const noexcept {
    const std::uint64_t k = ordered_rows;
    if (k == 0) return std::nullopt;
    const Id* first = ids.get(0);
    if (first == nullptr || id < first->value) return std::nullopt;
    const std::uint64_t gap = id - first->value;
    // Inserts of random endpoints would miss the cache on the id read.
    if (gap < dense_rows) return static_cast<std::uint32_t>(gap);
    std::uint64_t hi = gap < k ? gap + 1 : k;  // one past the last candidate
    const Id* at = ids.get(hi - 1);
    if (at == nullptr) return std::nullopt;
    if (at->value == id) return static_cast<std::uint32_t>(hi - 1);
    if (at->value < id) return std::nullopt;
    std::uint64_t lo = 0;
    hi -= 1;
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      const Id* m = ids.get(mid);
      if (m == nullptr) return std::nullopt;
      if (m->value < id) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    const Id* found = ids.get(lo);
    if (found == nullptr || found->value != id) return std::nullopt;
    return static_cast<std::uint32_t>(lo);
  }
  // The whole filing as one map, as the stored form and the resident image
  // hold it.
  IdRowMap lookup_map() const {
    IdRowMap map = lookup;
    std::uint64_t r = 0;
    for (PagedVecIter<Id> it = ids.iter(); r < ordered_rows && !(it == std::default_sentinel); ++it, ++r) {
      if (!lookup.contains(id_row_key(it->value))) map.insert_cow(id_row_key(it->value), static_cast<std::uint32_t>(r));
    }
    return map;
  }
  bool is_deleted(std::uint32_t row) const noexcept {
    return deleted.test(row) || (!tombstones.empty() && tombstones.contains(map_key(0, row)));
  }
  // The row of a live entity. A lookup entry past the row count (a damaged
  // stored graph) names no entity: writing through it would touch rows that
  // do not exist.
  std::optional<std::uint32_t> live_row(Id id) const noexcept {
    std::optional<std::uint32_t> row = row_of(id);
    if (!row || *row >= rows() || is_deleted(*row)) return std::nullopt;
    return row;
  }

  Id id_at(std::uint32_t row) const { return store_detail::at(ids, row); }
  Layer layer_at(std::uint32_t row) const { return store_detail::at(layers, row); }
  std::uint64_t revision_at(std::uint32_t row) const { return store_detail::at(revisions, row); }

  // Present values in ascending PropertyId order; null and absent left out.
  std::vector<PropertyPair> row_properties(std::uint32_t row) const {
    std::vector<PropertyPair> out;
    for (const auto& [property, column] : properties.columns()) {
      std::optional<ScalarValue> v = properties.get(row, property);
      if (v && !v->is_null()) out.emplace_back(property, std::move(*v));
    }
    return out;
  }

  // Appends the fixed columns of a new row (the caller has pushed its
  // property row) and files its id.
  void append(Id id, Layer layer, std::uint64_t revision) {
    const std::uint64_t n = ids.len();
    const Id* last = ids.back();
    if (n != 0 && last == nullptr) store_detail::missing_element();
    const bool ascends = n == 0 || *last < id;
    if (!ascends) ids_ascend = false;
    if (ascends && ordered_rows == n && lookup.empty()) {
      if (dense_rows == n && (n == 0 || last->value + 1 == id.value)) ++dense_rows;
      ++ordered_rows;
    } else {
      lookup.insert_cow(id_row_key(id.value), static_cast<std::uint32_t>(n));
    }
    ids.push(id);
    layers.push(layer);
    revisions.push(revision);
  }
  void touch(std::uint32_t row, std::uint64_t revision) { revisions.index_mut(row) = revision; }
  void mark_deleted(std::uint32_t row, std::uint64_t revision) {
    tombstones.insert_cow(map_key(0, row), Unit{});
    touch(row, revision);
  }

  // The length of the longest prefix of rows whose ids strictly ascend.
  std::uint64_t ascending_prefix() const {
    std::uint64_t n = 0;
    Id previous{};
    for (const Id& id : ids) {
      if (n != 0 && !(previous < id)) return n;
      previous = id;
      ++n;
    }
    return n;
  }
  bool compute_ids_ascend() const { return ascending_prefix() == ids.len(); }

  // Recomputes the derived state after the parts were assembled: the
  // ascending flag, and the id filing kept sound. Ordered rows end where the
  // ids stop ascending (rows past it lose their implicit filing, as a
  // changed id would in a map built from the old ids), and a map that files
  // exactly every row of ascending ids, as a stored table's does, becomes
  // ordered rows.
  void settle_filing() {
    const std::uint64_t prefix = ascending_prefix();
    ids_ascend = prefix == ids.len();
    ordered_rows = std::min({ordered_rows, prefix, std::uint64_t{UINT32_MAX} + 1});
    settle_dense_rows();
    if (ordered_rows != 0 || !ids_ascend || lookup.len() != ids.len() || ids.len() > std::uint64_t{UINT32_MAX} + 1)
      return;
    PersistentMapIter<std::uint32_t> filed = lookup.iter();
    std::uint64_t r = 0;
    for (PagedVecIter<Id> it = ids.iter(); !(it == std::default_sentinel); ++it, ++r) {
      const RadixEntry<std::uint32_t>* e = filed.next();
      if (e == nullptr || e->key != id_row_key(it->value) || e->value != r) return;
    }
    lookup = IdRowMap();
    ordered_rows = r;
    settle_dense_rows();
  }
  // Recomputes dense_rows from the ids and ordered_rows.
  void settle_dense_rows() {
    std::uint64_t n = 0;
    std::uint64_t first = 0;
    for (PagedVecIter<Id> it = ids.iter(); n < ordered_rows && !(it == std::default_sentinel); ++it, ++n) {
      if (n == 0) first = it->value;
      if (it->value - first != n) break;
    }
    dense_rows = n;
  }

  std::uint64_t count_live() const noexcept {
    std::uint64_t live = 0;
    const std::uint64_t n = rows();
    for (std::uint64_t r = 0; r < n && r <= UINT32_MAX; ++r) {
      if (!is_deleted(static_cast<std::uint32_t>(r))) ++live;
    }
    return live;
  }
};

struct NodeTable : EntityTable<NodeId> {
  // Base label lists as of the last load or compaction; never changed by
  // mutations.
  std::shared_ptr<const LabelLists> labels = std::make_shared<const LabelLists>();
  // Per row, the complete current list of rows inserted or relabelled since
  // the base; overrides `labels`. May be shorter than the rows.
  PagedVec<LabelDelta> label_deltas;

  // The row's current labels; valid until the table changes.
  std::span<const StoreLabelId> labels_at(std::uint32_t row) const {
    if (const LabelDelta* d = label_deltas.get(row); d != nullptr && d->present()) return d->labels();
    if (row < labels->row_count()) {
      if (auto list = labels->get(row)) return *list;
    }
    return {};
  }
  void set_labels(std::uint32_t row, std::span<const StoreLabelId> list) {
    while (label_deltas.len() < row) label_deltas.push(LabelDelta::none());
    if (label_deltas.len() == row) {
      label_deltas.push(LabelDelta::of(list));
    } else {
      label_deltas.index_mut(row) = LabelDelta::of(list);
    }
  }
};

struct EdgeTable : EntityTable<EdgeId> {
  // Endpoints as node rows.
  PagedVec<std::uint32_t> sources;
  PagedVec<std::uint32_t> targets;
  PagedVec<StoreRelationshipTypeId> types;

  std::uint32_t source_at(std::uint32_t row) const { return store_detail::at(sources, row); }
  std::uint32_t target_at(std::uint32_t row) const { return store_detail::at(targets, row); }
  StoreRelationshipTypeId type_at(std::uint32_t row) const { return store_detail::at(types, row); }
};

}  // namespace qv::graph
