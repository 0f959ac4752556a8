#pragma once
// The generated graphs of the executor benchmarks: `nodes` live nodes, each
// with one label (`first_label` + row mod 3), the properties `properties`
// writes for it, and `degree` outgoing relationships of type 1 to uniform
// targets, drawn from one seeded generator in node order.

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "execution/backend/resident_image.h"
#include "graph/store/graph_snapshot.h"

namespace qv::bench {

template <typename Properties>
execution::ResidentProjectImage random_graph_image(types::ProjectId project, std::uint32_t nodes, std::uint32_t degree,
                                                   std::uint64_t seed, std::uint64_t first_label,
                                                   Properties&& properties) {
  auto g = types::Rc<graph::GraphSnapshot>::make();
  std::mt19937_64 rng(seed);
  std::vector<graph::EdgeTriple> triples;
  triples.reserve(std::uint64_t{nodes} * degree);
  for (std::uint32_t i = 0; i < nodes; ++i) {
    g->node_ids.push_back(graph::NodeId{i + 1});
    g->node_layers.push_back(types::Layer::OBSERVED);
    g->node_revisions.push_back(1);
    g->node_live.push_back(1);
    const types::LabelId label{i % 3 + first_label};
    (void)g->node_labels.push(std::span<const types::LabelId>(&label, 1));
    const std::vector<graph::PropertyPair> props = properties(rng);
    (void)g->node_properties.push_row(props);
    for (std::uint32_t d = 0; d < degree; ++d) {
      const auto e = static_cast<std::uint32_t>(triples.size());
      const auto target = static_cast<std::uint32_t>(rng() % nodes);
      triples.push_back({i, target, e});
      g->edge_ids.push_back(graph::EdgeId{e + 1});
      g->edge_sources.push_back(i);
      g->edge_targets.push_back(target);
      g->edge_types.push_back(graph::StoreRelationshipTypeId(1));
      g->edge_layers.push_back(types::Layer::OBSERVED);
      g->edge_revisions.push_back(1);
      g->edge_live.push_back(1);
    }
  }
  g->outgoing = *graph::Csr::build_from(nodes, triples, false);
  g->incoming = *graph::Csr::build_from(nodes, triples, true);
  g->revision = 1;
  auto out = execution::ResidentProjectImage::graph_only(g);
  out.project_id = project;
  out.bookmark = types::Bookmark{1, 1};
  return out;
}

}  // namespace qv::bench
