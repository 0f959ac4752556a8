// The lazy node scan by label and layer.

#include <algorithm>
#include <array>
#include <cstring>

#include "graph/store/node_scan.h"
#include "graph/store/store_internal.h"

namespace qv::graph {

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
  if (test_layers_) layer_it_ = graph.s_.nodes.layers.iter();
  if (label_) {
    delta_it_ = graph.s_.nodes.label_deltas.iter();
    if (graph.s_.nodes.labels->row_count() > 0) base_ = &graph.s_.nodes.labels->flattened();
  }
  if (!graph.s_.nodes.tombstones.empty()) {
    tomb_it_ = graph.s_.nodes.tombstones.iter();
    tomb_ = tomb_it_.next();
  }
}

NodeScan::NodeScan(const GraphStore& graph, std::optional<StoreLabelId> label, LayerMask layers, std::uint64_t begin,
                   std::uint64_t end)
    : NodeScan(graph, label, layers) {
  rows_ = std::min(rows_, end);
  row_ = std::min(begin, rows_);
  if (row_ == 0) return;
  // The cursors start at the first row; the tombstones before it are
  // passed by next() as it goes.
  if (test_layers_) layer_it_ = graph.s_.nodes.layers.iter_from(row_);
  if (label_) delta_it_ = graph.s_.nodes.label_deltas.iter_from(row_);
}

std::uint64_t NodeScan::size_hint() const noexcept { return rows_ > row_ ? rows_ - row_ : 0; }

std::optional<NodeView> NodeScan::next() {
  const GraphStore& g = *graph_;
  const std::uint64_t delta_rows = g.s_.nodes.label_deltas.len();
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
    if (tombstoned || g.s_.nodes.deleted.test(row)) continue;
    return NodeView(g, row);
  }
  return std::nullopt;
}

}  // namespace qv::graph

namespace qv::graph {

namespace {

// Whether a label list holds `label`.
bool holds(std::span<const StoreLabelId> labels, StoreLabelId label) noexcept {
  bool found = false;
  for (StoreLabelId l : labels) found = found || l == label;
  return found;
}

// Rows loaded by statements each carry a label delta, and runs of them carry
// equal ones: a delta whose bytes equal the last one's (the same shared list,
// or the same inline label) holds the same labels, so the answer is reused
// without reading the list again.
class DeltaTest {
 public:
  explicit DeltaTest(StoreLabelId label) : label_(label) {}
  bool holds(const LabelDelta& delta) {
    if (known_ && std::memcmp(&delta, last_.data(), sizeof(LabelDelta)) == 0) return answer_;
    std::memcpy(last_.data(), static_cast<const void*>(&delta), sizeof(LabelDelta));
    known_ = true;
    answer_ = graph::holds(delta.labels(), label_);
    return answer_;
  }

 private:
  StoreLabelId label_;
  std::array<unsigned char, sizeof(LabelDelta)> last_{};
  bool known_ = false;
  bool answer_ = false;
};

template <bool kLayers>
void scan_rows(const NodeTable& nodes, std::optional<StoreLabelId> label, LayerMask layers, std::uint64_t begin,
               std::uint64_t end, std::vector<std::uint32_t>& out) {
  PagedVecIter<Layer> layer_it;
  if constexpr (kLayers) layer_it = nodes.layers.iter_from(begin);
  // Label deltas may cover fewer rows than the table; a row without one (or
  // whose delta is absent) reads the base lists.
  const std::uint64_t delta_end = label ? std::min(end, nodes.label_deltas.len()) : begin;
  PagedVecIter<LabelDelta> delta_it;
  if (begin < delta_end) delta_it = nodes.label_deltas.iter_from(begin);
  const FlatLists<StoreLabelId>* base = nullptr;
  if (label && nodes.labels->row_count() > 0) base = &nodes.labels->flattened();
  const std::span<const std::uint64_t> deleted = nodes.deleted.words();
  const std::uint64_t deleted_bits = nodes.deleted.len();
  DeltaTest delta_test(label.value_or(StoreLabelId{}));
  auto base_holds = [&](std::uint64_t r) {
    if (base == nullptr || r + 1 >= base->offsets.size()) return false;
    const std::uint32_t b = base->offsets[r];
    return holds(std::span<const StoreLabelId>(base->values.data() + b, base->offsets[r + 1] - b), *label);
  };
  // Passing rows gather in a small buffer, written without a branch.
  std::array<std::uint32_t, 512> buffer;
  std::size_t held = 0;
  for (std::uint64_t r = begin; r < end; ++r) {
    bool take = true;
    if constexpr (kLayers) {
      if (layer_it == std::default_sentinel) break;
      take = layers.contains(*layer_it);
      ++layer_it;
    }
    if (label) {
      const LabelDelta* delta = nullptr;
      if (r < delta_end && !(delta_it == std::default_sentinel)) {
        delta = &*delta_it;
        ++delta_it;
      }
      take = take && (delta != nullptr && delta->present() ? delta_test.holds(*delta) : base_holds(r));
    }
    take = take && !(r < deleted_bits && ((deleted[r / 64] >> (r % 64)) & 1u));
    buffer[held] = static_cast<std::uint32_t>(r);
    held += take ? 1 : 0;
    if (held == buffer.size()) {
      out.insert(out.end(), buffer.begin(), buffer.end());
      held = 0;
    }
  }
  out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(held));
}

}  // namespace

void scan_node_rows(const GraphStore& graph, std::optional<StoreLabelId> label, LayerMask layers, std::uint64_t begin,
                    std::uint64_t end, std::vector<std::uint32_t>& out) {
  const NodeTable& nodes = graph.nodes();
  // Rows past 32 bits name no node (the scan stops there too).
  end = std::min({end, graph.node_rows(), std::uint64_t{UINT32_MAX} + 1});
  if (begin >= end) return;
  if (!nodes.tombstones.empty()) {
    // Rows deleted since the last compaction: the scan passes them in key
    // order, which this run-at-a-time form does not keep.
    NodeScan scan(graph, label, layers, begin, end);
    while (auto n = scan.next()) out.push_back(n->row());
    return;
  }
  if (layers.is_all()) {
    scan_rows<false>(nodes, label, layers, begin, end, out);
  } else {
    scan_rows<true>(nodes, label, layers, begin, end, out);
  }
}

}  // namespace qv::graph
