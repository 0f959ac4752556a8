// The cached counts and their in-place maintenance.

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <tbb/blocked_range.h>

#include "graph/persistent/paged_access.h"
#include "graph/store/graph_store.h"
#include "graph/store/store_internal.h"
#include "types/parallel.h"

namespace qv::graph {

using namespace store_detail;

void adjust_layer_count(LayerCountMap& counts, MapKey key, std::size_t layer, bool increment) {
  if (LayerCounts* triple = counts.find_cow(key)) {
    (*triple)[layer] = increment ? types::sat_inc((*triple)[layer]) : types::sat_dec((*triple)[layer]);
    return;
  }
  LayerCounts fresh{};
  if (increment) fresh[layer] = 1;
  counts.insert_cow(key, fresh);
}

// ---------------------------------------------------------------------------
// Filling the caches

LabelCounts GraphStore::compute_label_counts() const {
  LabelCounts c;
  const std::uint64_t n = node_rows();
  std::uint64_t r = 0;
  for (PagedVecIter<Layer> it = s_.nodes.layers.iter(); r < n && r <= UINT32_MAX && !(it == std::default_sentinel);
       ++it, ++r) {
    const auto row = static_cast<std::uint32_t>(r);
    if (node_is_deleted(row)) continue;
    const std::size_t layer = layer_index(*it);
    c.totals[layer] = types::sat_inc(c.totals[layer]);
    for (StoreLabelId label : node_labels(row)) adjust_layer_count(c.by_label, id_key(label.value), layer, true);
  }
  return c;
}

RelationshipCounts GraphStore::compute_relationship_counts() const {
  RelationshipCounts c;
  const std::uint64_t m = std::min<std::uint64_t>(edge_rows(), std::uint64_t{UINT32_MAX} + 1);
  // The columns are read through their page tables and the rows counted by
  // type in a hash table, each type filed into the map once: ten million
  // rows name a handful of types, and two directory descents and a map update
  // per row were a tenth of reading a stored graph back. Long tables are
  // counted in pieces side by side and the pieces' counts added up.
  const PagedLookup<Layer> layers(s_.edges.layers);
  const PagedLookup<StoreRelationshipTypeId> type_column(s_.edges.types);
  struct Tally {
    LayerCounts totals{};
    std::unordered_map<std::uint64_t, LayerCounts> by_type;
  };
  const auto count = [&](std::uint64_t from, std::uint64_t to, Tally& t) {
    LayerCounts* last = nullptr;
    std::uint64_t last_type = 0;
    for (std::uint64_t e = from; e < to; ++e) {
      const auto row = static_cast<std::uint32_t>(e);
      if (edge_is_deleted(row)) continue;
      const Layer* layer = layers.get(row);
      if (layer == nullptr) continue;
      const std::size_t l = layer_index(*layer);
      ++t.totals[l];  // at most 2^32 rows: no saturation
      if (const StoreRelationshipTypeId* type = type_column.get(row)) {
        if (last == nullptr || type->value != last_type) {
          last = &t.by_type[type->value];
          last_type = type->value;
        }
        ++(*last)[l];
      }
    }
  };
  constexpr std::uint64_t kPieceRows = std::uint64_t{1} << 16;
  Tally all;
  if (m < 2 * kPieceRows) {
    count(0, m, all);
  } else {
    const std::uint64_t pieces = (m + kPieceRows - 1) / kPieceRows;
    std::vector<Tally> tallies(pieces);
    types::parallel_for(tbb::blocked_range<std::uint64_t>(0, pieces, 1),
                        [&](const tbb::blocked_range<std::uint64_t>& r) {
                          for (std::uint64_t k = r.begin(); k < r.end(); ++k) {
                            count(k * kPieceRows, std::min(m, (k + 1) * kPieceRows), tallies[k]);
                          }
                        });
    for (const Tally& t : tallies) {
      for (std::size_t l = 0; l < all.totals.size(); ++l) all.totals[l] += t.totals[l];
      for (const auto& [type, counts] : t.by_type) {
        LayerCounts& sum = all.by_type[type];
        for (std::size_t l = 0; l < sum.size(); ++l) sum[l] += counts[l];
      }
    }
  }
  c.totals = all.totals;
  for (const auto& [type, counts] : all.by_type) c.by_type.insert_cow(id_key(type), counts);
  return c;
}

LiveCounts GraphStore::live_counts() const {
  return live_counts_cache_.get_or_init([&] { return LiveCounts{s_.nodes.count_live(), s_.edges.count_live()}; });
}

types::Rc<LabelCounts> GraphStore::label_counts() const {
  return label_counts_cache_.get_or_init([&] { return types::Rc<LabelCounts>::make(compute_label_counts()); });
}

types::Rc<RelationshipCounts> GraphStore::edge_type_counts() const {
  return relationship_counts_cache_.get_or_init(
      [&] { return types::Rc<RelationshipCounts>::make(compute_relationship_counts()); });
}

std::uint64_t GraphStore::label_node_count(StoreLabelId label, LayerMask layers) const {
  types::Rc<LabelCounts> c = label_counts();
  const LayerCounts* triple = c->by_label.get(id_key(label.value));
  return triple ? sum_in_mask(*triple, layers) : 0;
}

std::uint64_t GraphStore::relationship_count(StoreRelationshipTypeId type, LayerMask layers) const {
  types::Rc<RelationshipCounts> c = edge_type_counts();
  const LayerCounts* triple = c->by_type.get(id_key(type.value));
  return triple ? sum_in_mask(*triple, layers) : 0;
}

std::uint64_t GraphStore::node_count_in_layers(LayerMask layers) const {
  return sum_in_mask(label_counts()->totals, layers);
}

std::uint64_t GraphStore::edge_count_in_layers(LayerMask layers) const {
  return sum_in_mask(edge_type_counts()->totals, layers);
}

std::pair<LayerCountMap, LayerCountMap> GraphStore::optimizer_count_generations() const {
  return {label_counts()->by_label, edge_type_counts()->by_type};
}

// ---------------------------------------------------------------------------
// In-place maintenance

void GraphStore::adjust_label_counts(Layer layer, std::span<const StoreLabelId> labels, bool increment,
                                     bool count_node) {
  if (label_counts_cache_.get() == nullptr) (void)label_counts();
  // Changed where the cell holds them: in place unless a reader holds them
  // too, when `make_mut` puts a copy in the cell. Only the store's writer
  // touches its cells, so nobody reads the cell meanwhile.
  LabelCounts& c = const_cast<types::Rc<LabelCounts>&>(*label_counts_cache_.get()).make_mut();
  const std::size_t l = layer_index(layer);
  if (count_node) c.totals[l] = increment ? types::sat_inc(c.totals[l]) : types::sat_dec(c.totals[l]);
  for (StoreLabelId label : labels) adjust_layer_count(c.by_label, id_key(label.value), l, increment);
}

void GraphStore::adjust_edge_type_counts(Layer layer, StoreRelationshipTypeId type, bool increment) {
  if (relationship_counts_cache_.get() == nullptr) (void)edge_type_counts();
  RelationshipCounts& c = const_cast<types::Rc<RelationshipCounts>&>(*relationship_counts_cache_.get()).make_mut();
  const std::size_t l = layer_index(layer);
  c.totals[l] = increment ? types::sat_inc(c.totals[l]) : types::sat_dec(c.totals[l]);
  adjust_layer_count(c.by_type, id_key(type.value), l, increment);
}

void GraphStore::set_live_counts(std::uint64_t nodes, std::uint64_t relationships) {
  live_counts_cache_.set(LiveCounts{nodes, relationships});
}

}  // namespace qv::graph
