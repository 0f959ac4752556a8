#pragma once
// The Person/KNOWS graph of the statement benchmarks: nodes 1..n labelled
// Person, `degree` KNOWS relationships from each to uniform random targets,
// compacted unless asked not to (then reads go through the logged form a
// store loaded by statements has). One xorshift stream draws the targets; a node's property values
// may draw from it too, so each benchmark's graph stays what it was.

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "graph/store/graph_store.h"

namespace qv::bench {

// `properties` names the node properties (ids 1, 2, … in that order);
// `values(i, next)` gives node i's values in the same order.
template <typename Values>
graph::GraphStore knows_graph(std::uint64_t nodes, std::uint64_t degree, std::initializer_list<const char*> properties,
                              Values values, bool compact = true) {
  using namespace qv::graph;
  using namespace qv::types;
  GraphStore g;
  (void)g.apply(mutation::DeclareLabel{"Person", LabelId(1)});
  std::uint32_t property = 1;
  for (const char* name : properties) (void)g.apply(mutation::DeclareProperty{name, PropertyId(property++)});
  (void)g.apply(mutation::DeclareRelationshipType{"KNOWS", RelationshipTypeId(1)});
  std::uint64_t s = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  for (std::uint64_t i = 0; i < nodes; ++i) {
    NodeInput in{NodeId(i + 1), Layer::OBSERVED, 1, {LabelId(1)}, {}};
    const std::vector<ScalarValue> row = values(i, next);
    for (std::size_t k = 0; k < row.size(); ++k) {
      in.properties.push_back({PropertyId(static_cast<std::uint32_t>(k + 1)), row[k]});
    }
    if (!g.insert_node(std::move(in))) std::abort();
  }
  std::uint64_t id = 1;
  for (std::uint64_t i = 0; i < nodes; ++i) {
    for (std::uint64_t k = 0; k < degree; ++k) {
      EdgeInput e{
          EdgeId(id++), NodeId(i + 1), NodeId(next() % nodes + 1), RelationshipTypeId(1), Layer::OBSERVED, 1, {}};
      if (!g.insert_edge(std::move(e))) std::abort();
    }
  }
  if (compact && !g.compact()) std::abort();
  return g;
}

}  // namespace qv::bench
