#pragma once
// The graph the engine and read-view benchmarks share, built once per
// process: 200,000 nodes (every second one labelled L1, property p = index)
// and 1,000,000 relationships of type T to random targets.

#include <cstdint>
#include <random>

#include "graph/store/graph_store.h"

namespace qv::bench {

inline constexpr std::uint64_t kNodes = 200'000;
inline constexpr std::uint64_t kDegree = 5;

inline const graph::GraphStore& big_graph() {
  using namespace qv::graph;
  using namespace qv::types;
  static const GraphStore g = [] {
    GraphStore s;
    (void)s.apply(mutation::DeclareLabel{"L1", LabelId(1)});
    (void)s.apply(mutation::DeclareProperty{"p", PropertyId(1)});
    (void)s.apply(mutation::DeclareRelationshipType{"T", RelationshipTypeId(1)});
    for (std::uint64_t i = 0; i < kNodes; ++i) {
      NodeInput in{
          NodeId(i + 1), Layer::OBSERVED, 1, {}, {{PropertyId(1), ScalarValue::integer(static_cast<std::int64_t>(i))}}};
      if (i % 2 == 0) in.labels.push_back(LabelId(1));
      (void)s.apply(mutation::InsertNode{std::move(in)});
    }
    std::mt19937_64 rng(3);
    std::uint64_t id = 1;
    for (std::uint64_t i = 0; i < kNodes; ++i) {
      for (std::uint64_t k = 0; k < kDegree; ++k) {
        EdgeInput e{
            EdgeId(id++), NodeId(i + 1), NodeId(rng() % kNodes + 1), RelationshipTypeId(1), Layer::OBSERVED, 1, {}};
        (void)s.apply(mutation::InsertEdge{std::move(e)});
      }
    }
    return s;
  }();
  return g;
}

}  // namespace qv::bench
