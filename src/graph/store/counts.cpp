// Node scans, the cached counts and their in-place maintenance.

#include "graph/store/graph_store.h"
#include "graph/store/store_internal.h"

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

LiveCounts GraphStore::compute_live_counts() const {
  LiveCounts c;
  const std::uint64_t n = node_rows();
  const std::uint64_t m = edge_rows();
  for (std::uint64_t r = 0; r < n && r <= UINT32_MAX; ++r) {
    if (!node_is_deleted(static_cast<std::uint32_t>(r))) ++c.nodes;
  }
  for (std::uint64_t e = 0; e < m && e <= UINT32_MAX; ++e) {
    if (!edge_is_deleted(static_cast<std::uint32_t>(e))) ++c.relationships;
  }
  return c;
}

LabelCounts GraphStore::compute_label_counts() const {
  LabelCounts c;
  const std::uint64_t n = node_rows();
  std::uint64_t r = 0;
  for (PagedVecIter<Layer> it = node_layers_.iter(); r < n && r <= UINT32_MAX && !(it == std::default_sentinel);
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
  const std::uint64_t m = edge_rows();
  for (std::uint64_t e = 0; e < m && e <= UINT32_MAX; ++e) {
    const auto row = static_cast<std::uint32_t>(e);
    if (edge_is_deleted(row)) continue;
    const Layer* layer = edge_layers_.get(row);
    if (layer == nullptr) continue;
    const std::size_t l = layer_index(*layer);
    c.totals[l] = types::sat_inc(c.totals[l]);
    if (const StoreRelationshipTypeId* type = edge_types_.get(row)) {
      adjust_layer_count(c.by_type, id_key(type->value), l, true);
    }
  }
  return c;
}

LiveCounts GraphStore::live_counts() const {
  return live_counts_cache_.get_or_init([&] { return compute_live_counts(); });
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
  // Take the counts out of the cell so that, unless a reader holds them, the
  // change is made in place rather than on a copy.
  types::Rc<LabelCounts> counts = *label_counts_cache_.get();
  label_counts_cache_.reset();
  LabelCounts& c = counts.make_mut();
  const std::size_t l = layer_index(layer);
  if (count_node) c.totals[l] = increment ? types::sat_inc(c.totals[l]) : types::sat_dec(c.totals[l]);
  for (StoreLabelId label : labels) adjust_layer_count(c.by_label, id_key(label.value), l, increment);
  label_counts_cache_.set(std::move(counts));
}

void GraphStore::adjust_edge_type_counts(Layer layer, StoreRelationshipTypeId type, bool increment) {
  if (relationship_counts_cache_.get() == nullptr) (void)edge_type_counts();
  types::Rc<RelationshipCounts> counts = *relationship_counts_cache_.get();
  relationship_counts_cache_.reset();
  RelationshipCounts& c = counts.make_mut();
  const std::size_t l = layer_index(layer);
  c.totals[l] = increment ? types::sat_inc(c.totals[l]) : types::sat_dec(c.totals[l]);
  adjust_layer_count(c.by_type, id_key(type.value), l, increment);
  relationship_counts_cache_.set(std::move(counts));
}

void GraphStore::set_live_counts(std::uint64_t nodes, std::uint64_t relationships) {
  live_counts_cache_.set(LiveCounts{nodes, relationships});
}

// ---------------------------------------------------------------------------
// Node scan

NodeScan::NodeScan(const GraphStore& graph, std::optional<StoreLabelId> label, LayerMask layers)
    : graph_(&graph), label_(label), layers_(layers), rows_(graph.node_rows()) {
  test_layers_ = !layers.is_all();
  if (test_layers_) {
    if (const types::Rc<LabelCounts>* counts = graph.label_counts_cache_.get()) {
      bool outside_empty = true;
      for (std::size_t l = 0; l < types::kLayerCount; ++l) {
        if (!((layers.bits >> l) & 1u) && (*counts)->totals[l] != 0) outside_empty = false;
      }
      test_layers_ = !outside_empty;
    }
  }
  if (test_layers_) layer_it_ = graph.node_layers_.iter();
  if (label_) {
    delta_it_ = graph.node_label_deltas_.iter();
    if (graph.node_labels_->row_count() > 0) base_ = &graph.node_labels_->flattened();
  }
  if (!graph.node_tombstones_.empty()) {
    tomb_it_ = graph.node_tombstones_.iter();
    tomb_ = tomb_it_.next();
  }
}

std::uint64_t NodeScan::size_hint() const noexcept { return rows_ > row_ ? rows_ - row_ : 0; }

std::optional<NodeView> NodeScan::next() {
  const GraphStore& g = *graph_;
  const std::uint64_t delta_rows = g.node_label_deltas_.len();
  while (row_ < rows_) {
    const std::uint64_t r = row_++;
    // Every cursor advances exactly one row per step, whatever is skipped.
    Layer layer = Layer::OBSERVED;
    if (test_layers_) {
      if (layer_it_ == std::default_sentinel) return std::nullopt;
      layer = *layer_it_;
      ++layer_it_;
    }
    std::span<const StoreLabelId> labels;
    if (label_) {
      const LabelDelta* delta = nullptr;
      if (r < delta_rows && !(delta_it_ == std::default_sentinel)) {
        delta = &*delta_it_;
        ++delta_it_;
      }
      if (delta != nullptr && delta->present()) {
        labels = delta->labels();
      } else if (base_ != nullptr && r + 1 < base_->offsets.size()) {
        const std::uint32_t b = base_->offsets[r];
        const std::uint32_t e = base_->offsets[r + 1];
        labels = std::span<const StoreLabelId>(base_->values.data() + b, e - b);
      }
    }
    bool tombstoned = false;
    while (tomb_ != nullptr && tomb_->key < map_key(0, r)) tomb_ = tomb_it_.next();
    if (tomb_ != nullptr && tomb_->key == map_key(0, r)) tombstoned = true;

    if (test_layers_ && !layers_.contains(layer)) continue;
    if (label_) {
      bool found = false;
      for (StoreLabelId l : labels) {
        if (l == *label_) {
          found = true;
          break;
        }
      }
      if (!found) continue;
    }
    if (r > UINT32_MAX) return std::nullopt;
    const auto row = static_cast<std::uint32_t>(r);
    if (tombstoned || g.node_deleted_.test(row)) continue;
    return NodeView(g, row);
  }
  return std::nullopt;
}

}  // namespace qv::graph
