#pragma once
// What the variable-path benchmarks share: a pair of backends per graph size,
// and a request that walks from every visible node (or a label's) of the
// pair's current image, to which each benchmark adds its segments.

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "bench_backends.h"
#include "bench_graph.h"
#include "execution/backend/resident_variable_path.h"

namespace qv::bench {

// A random graph of `size` nodes, a quarter of them labelled, and
// `per_node` relationships a node, loaded once per size.
inline BackendPair& quarter_labelled_pair(std::uint64_t size, std::uint64_t per_node) {
  static std::map<std::pair<std::uint64_t, std::uint64_t>, BackendPair*> made;
  auto& b = made[{size, per_node}];
  if (!b) {
    b = new BackendPair();
    admit_both(*b, quarter_labelled_graph(size, per_node * size));
  }
  return *b;
}

inline execution::ResidentVariablePathRequest visible_scan_paths(const BackendPair& b,
                                                                 std::vector<types::LabelId> start_labels = {}) {
  using execution::ResidentObligationKind;
  using execution::ResidentObligationScope;
  const auto image = b.cpu->resident(b.project);
  execution::ResidentVariablePathRequest r;
  r.project = b.project;
  r.expected_bookmark = image->bookmark;
  r.expected_graph_revision = image->graph_revision;
  r.expected_layout_version = image->layout_version;
  r.expected_node_slots = image->node_count;
  r.expected_edge_slots = image->edge_count;
  r.layers = 7;
  r.input = execution::ResidentVariablePathVisibleNodeScan{
      image->node_count,
      std::move(start_labels),
      {},
      {1, ResidentObligationKind::PatternScan,
       ResidentObligationScope::of(ResidentObligationScope::Kind::PatternScan)}};
  r.execution = {1, 1};
  return r;
}

}  // namespace qv::bench
