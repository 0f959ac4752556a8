#pragma once
// The relationship half of the device benchmarks' synthetic graphs: edges
// of four types, all observed and live, both CSR directions built. Each
// benchmark picks its own endpoints.

#include <cstdint>
#include <utility>
#include <vector>

#include "graph/store/graph_snapshot.h"

namespace qv::bench {

// `endpoints(i)` gives the i-th relationship's (source, target) rows.
template <typename Endpoints>
void add_relationships(graph::GraphSnapshot& g, std::uint64_t nodes, std::uint64_t edges, Endpoints&& endpoints) {
  std::vector<graph::EdgeTriple> triples;
  triples.reserve(edges);
  for (std::uint64_t i = 0; i < edges; ++i) {
    const auto [s, t] = endpoints(i);
    g.edge_ids.push_back(graph::EdgeId{i + 1});
    g.edge_sources.push_back(s);
    g.edge_targets.push_back(t);
    g.edge_types.push_back(graph::StoreRelationshipTypeId(i % 4));
    g.edge_layers.push_back(types::Layer::OBSERVED);
    g.edge_revisions.push_back(1);
    g.edge_live.push_back(1);
    triples.push_back({s, t, static_cast<std::uint32_t>(i)});
  }
  g.edge_properties = graph::PropertyColumns::from_parts(types::Rc<graph::Dictionary>::make(), edges, {}, {});
  g.outgoing = *graph::Csr::build_from(nodes, triples, false);
  g.incoming = *graph::Csr::build_from(nodes, triples, true);
}

// Relationships between pseudo-random rows: `next()` draws the source, then
// the target.
template <typename Next>
void add_random_relationships(graph::GraphSnapshot& g, std::uint64_t nodes, std::uint64_t edges, Next&& next) {
  add_relationships(g, nodes, edges, [&](std::uint64_t) {
    const auto s = static_cast<std::uint32_t>(next() % nodes);
    const auto t = static_cast<std::uint32_t>(next() % nodes);
    return std::pair{s, t};
  });
}

// `nodes` observed, live nodes without properties, every fourth (row 1, 5,
// ...) labelled 2, and `edges` relationships between pseudo-random rows.
inline types::Rc<graph::GraphSnapshot> quarter_labelled_graph(std::uint64_t nodes, std::uint64_t edges) {
  auto g = types::Rc<graph::GraphSnapshot>::make();
  std::uint64_t x = 88172645463325252ULL;
  auto next = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  for (std::uint64_t r = 0; r < nodes; ++r) {
    g->node_ids.push_back(graph::NodeId{r + 1});
    g->node_layers.push_back(types::Layer::OBSERVED);
    g->node_revisions.push_back(1);
    g->node_live.push_back(1);
    std::vector<types::LabelId> labels;
    if (r % 4 == 1) labels.push_back(types::LabelId{2});
    (void)g->node_labels.push(labels);
    (void)g->node_properties.push_row({});
  }
  add_random_relationships(*g, nodes, edges, next);
  g->revision = 1;
  return g;
}

}  // namespace qv::bench
