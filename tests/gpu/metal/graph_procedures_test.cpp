#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <utility>
#include <variant>

#include "execution/cpu/cpu_fixture.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/accelerator/resident_delta.h"
#include "gpu/metal/device_fixture.h"
#include "gpu/metal/device_work.h"
#include "gpu/metal/graph_procedures.h"
#include "gpu/metal/metal_backend.h"
#include "graph/algorithms/algorithms.h"
#include "graph/algorithms/community.h"

namespace qv::gpu::graph_procedures_test {
namespace {

using execution::GraphProcedureKind;
using execution::GraphProcedureRequest;
using execution::testing::EdgeSpec;
using execution::testing::NodeSpec;
using types::ErrorCode;
namespace gp = execution::graph_procedure;

tensor::MetalDevice strict_device() {
  mtl::DeviceOptions o;
  o.strict = true;
  return tensor::MetalDevice::over(mtl::Device::create(o));
}

const types::ProjectId kProject = execution::testing::project(1);

// The host procedures' graph: visible nodes by ascending row (a node's
// position is its ordinal) and the visible relationships between them.
struct Reference {
  std::vector<std::uint32_t> visible;
  graph::Csr outgoing, incoming;
};

Reference reference_graph(const graph::GraphSnapshot& g, std::uint8_t layers) {
  Reference r;
  std::vector<std::uint32_t> ordinal(g.node_ids.size(), UINT32_MAX);
  auto shown = [&](types::Layer l) { return ((layers >> static_cast<unsigned>(l)) & 1) != 0; };
  for (std::uint32_t i = 0; i < g.node_ids.size(); ++i) {
    if (!g.node_live[i] || !shown(g.node_layers[i])) continue;
    ordinal[i] = static_cast<std::uint32_t>(r.visible.size());
    r.visible.push_back(i);
  }
  std::vector<graph::EdgeTriple> triples;
  for (std::uint32_t e = 0; e < g.edge_ids.size(); ++e) {
    if (!g.edge_live[e] || !shown(g.edge_layers[e])) continue;
    const std::uint32_t s = ordinal[g.edge_sources[e]], t = ordinal[g.edge_targets[e]];
    if (s == UINT32_MAX || t == UINT32_MAX) continue;
    triples.push_back({s, t, e});
  }
  r.outgoing = *graph::Csr::build_from(r.visible.size(), triples, false);
  r.incoming = *graph::Csr::build_from(r.visible.size(), triples, true);
  return r;
}

GraphProcedureRequest request(GraphProcedureKind kind, std::uint8_t layers = 7) {
  GraphProcedureRequest q;
  q.kind = static_cast<std::uint32_t>(kind);
  q.project = kProject;
  q.row_budget = UINT64_MAX;
  q.layer_mask = layers;
  return q;
}

GraphProcedureRequest page_rank_request(double damping = 0.85, double tolerance = 1e-9, std::uint64_t iterations = 100,
                                        std::uint8_t layers = 7) {
  GraphProcedureRequest q = request(GraphProcedureKind::PageRank, layers);
  q.parameter = std::bit_cast<std::uint64_t>(damping);
  q.tolerance = tolerance;
  q.max_iterations = iterations;
  return q;
}

class DeviceGraphProcedures : public ::testing::Test {
 protected:
  void load(types::Rc<graph::GraphSnapshot> g) {
    snapshot_ = g;
    auto up = GpuResident::upload(execution::testing::image_of(g, kProject, types::Bookmark{1, 1}),
                                  tensor::Device::metal(device_));
    ASSERT_TRUE(up) << up.error().message();
    image_ = std::make_unique<GpuResident>(std::move(*up));
  }
  // `n` nodes and `links` (row pairs) whole, or `hidden`: one node in 97 in
  // the knowledge layer (out of sight with mask 5) and one relationship in
  // 50 deleted.
  template <typename Links>
  void load_shape(std::uint32_t n, const Links& links, bool hidden) {
    std::vector<NodeSpec> nodes(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      nodes[i] = {i + 1, {}, {}, 1, hidden && i % 97 == 5 ? types::Layer::KNOWLEDGE : types::Layer::OBSERVED};
    }
    std::vector<EdgeSpec> edges;
    for (const auto& [s, t] : links) {
      edges.push_back({edges.size() + 1, s, t, 1, static_cast<std::uint8_t>(!hidden || edges.size() % 50 != 7)});
    }
    load(execution::testing::make_snapshot(nodes, edges));
  }
  // The reference over the graph `make` builds, and a device image of its
  // own copy whose rows r and r + 1 of every `stride`-th r are replaced
  // through the overlays over damaged cold rows (with_replaced_rows).
  void load_replaced(const std::function<types::Rc<graph::GraphSnapshot>()>& make, std::uint32_t stride) {
    snapshot_ = make();
    auto up = GpuResident::upload(execution::testing::image_of(make(), kProject, types::Bookmark{1, 1}),
                                  tensor::Device::metal(device_));
    ASSERT_TRUE(up) << up.error().message();
    auto replaced = testing::with_replaced_rows(*up, device_, stride);
    ASSERT_TRUE(replaced);
    ASSERT_NE(replaced->outgoing_overlay.rows.len(), 0u);
    image_ = std::make_unique<GpuResident>(*replaced);
  }
  types::Result<execution::GraphProcedureResult> run(const GraphProcedureRequest& q) {
    return run_graph_procedure(*image_, device_, q, cancel_, governor_);
  }
  template <typename T>
  T ok(const GraphProcedureRequest& q) {
    auto r = run(q);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return T{};
    EXPECT_TRUE(std::holds_alternative<T>(*r));
    return std::holds_alternative<T>(*r) ? std::get<T>(*r) : T{};
  }
  void expect_error(const GraphProcedureRequest& q, ErrorCode code, std::string_view message) {
    auto r = run(q);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), code);
    EXPECT_EQ(r.error().message(), message);
  }

  // Every device procedure against the host algorithms over the same
  // visible graph, scores compared bit for bit.
  void expect_reference(std::uint8_t layers, std::uint32_t bfs_source, std::uint64_t iterations = 100) {
    const Reference ref = reference_graph(*snapshot_, layers);
    const types::ExecutionContext context;
    const auto& visible = ref.visible;

    const auto degree = ok<gp::Degree>(request(GraphProcedureKind::Degree, layers));
    EXPECT_EQ(degree.nodes, visible);
    const auto out = ref.outgoing.offsets(), in = ref.incoming.offsets();
    for (std::size_t i = 0; i < visible.size() && i < degree.nodes.size(); ++i) {
      EXPECT_EQ(degree.out_degrees[i], out[i + 1] - out[i]) << "row " << visible[i];
      EXPECT_EQ(degree.in_degrees[i], in[i + 1] - in[i]) << "row " << visible[i];
    }

    const auto wcc = ok<gp::Components>(request(GraphProcedureKind::WeaklyConnectedComponents, layers));
    const auto components = *graph::weakly_connected_components_cancellable(ref.outgoing, ref.incoming, context);
    EXPECT_EQ(wcc.nodes, visible);
    EXPECT_EQ(wcc.components, components.components);

    const auto scc = ok<gp::Components>(request(GraphProcedureKind::StronglyConnectedComponents, layers));
    const auto strong = *graph::strongly_connected_components_cancellable(ref.outgoing, ref.incoming, context);
    EXPECT_EQ(scc.nodes, visible);
    EXPECT_EQ(scc.components, strong.components);

    const auto pr = ok<gp::PageRank>(page_rank_request(0.85, 1e-9, iterations, layers));
    const auto scores = *graph::page_rank_cancellable(ref.outgoing, {0.85, 1e-9, iterations}, context);
    EXPECT_EQ(pr.nodes, visible);
    ASSERT_EQ(pr.scores.size(), scores.size());
    for (std::size_t i = 0; i < scores.size(); ++i) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(pr.scores[i]), std::bit_cast<std::uint64_t>(scores[i]))
          << "row " << visible[i] << ": " << pr.scores[i] << " vs " << scores[i];
    }

    const auto lists = *graph::undirected_neighbors(ref.outgoing, ref.incoming);
    EXPECT_EQ(ok<gp::TriangleCount>(request(GraphProcedureKind::TriangleCount, layers)).count,
              *graph::triangle_count_cancellable(lists, context));
    const auto clustering = ok<gp::ClusteringCoefficient>(request(GraphProcedureKind::ClusteringCoefficient, layers));
    const auto coefficients = *graph::clustering_coefficient_cancellable(lists, context);
    EXPECT_EQ(clustering.nodes, visible);
    ASSERT_EQ(clustering.coefficients.size(), coefficients.size());
    for (std::size_t i = 0; i < coefficients.size(); ++i) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(clustering.coefficients[i]), std::bit_cast<std::uint64_t>(coefficients[i]))
          << "row " << visible[i];
    }
    const auto communities = ok<gp::Louvain>(request(GraphProcedureKind::Louvain, layers));
    EXPECT_EQ(communities.nodes, visible);
    EXPECT_EQ(communities.communities, *graph::louvain_cancellable(lists, context));
    const auto cores = ok<gp::KCore>(request(GraphProcedureKind::KCore, layers));
    EXPECT_EQ(cores.nodes, visible);
    EXPECT_EQ(cores.cores, *graph::k_core_cancellable(lists, context));

    auto it = std::find(visible.begin(), visible.end(), bfs_source);
    if (it == visible.end()) return;
    const std::uint32_t source = static_cast<std::uint32_t>(it - visible.begin());

    GraphProcedureRequest d = request(GraphProcedureKind::Dfs, layers);
    d.source = bfs_source;
    const auto dfs = ok<gp::Dfs>(d);
    std::vector<std::uint32_t> preorder;
    const auto host_order = *graph::dfs_cancellable(ref.outgoing, source, context);
    for (std::uint32_t o : host_order) preorder.push_back(visible[o]);
    EXPECT_EQ(dfs.nodes, preorder);
    for (std::size_t i = 0; i < dfs.orders.size(); ++i) EXPECT_EQ(dfs.orders[i], i);

    expect_searches(ref, layers, bfs_source);
  }

  // The breadth-first searches against the host's over `ref`, the visible
  // graph of `layers`: BFS distances, unit-weight Dijkstra costs and
  // predecessors, and the shortest paths to a spread of targets.
  void expect_searches(const Reference& ref, std::uint8_t layers, std::uint32_t bfs_source, std::size_t targets = 7) {
    const types::ExecutionContext context;
    const auto& visible = ref.visible;
    auto it = std::find(visible.begin(), visible.end(), bfs_source);
    if (it == visible.end()) return;
    const std::uint32_t source = static_cast<std::uint32_t>(it - visible.begin());
    GraphProcedureRequest b = request(GraphProcedureKind::Bfs, layers);
    b.source = bfs_source;
    const auto bfs = ok<gp::Bfs>(b);
    const auto host = *graph::bfs_cancellable(ref.outgoing, source, context);
    std::vector<std::uint32_t> rows;
    for (std::uint32_t o : host.rows) rows.push_back(visible[o]);
    EXPECT_EQ(bfs.nodes, rows);
    EXPECT_EQ(bfs.distances, host.distances);

    GraphProcedureRequest u = request(GraphProcedureKind::UnitDijkstra, layers);
    u.source = bfs_source;
    const auto unit = ok<gp::Dijkstra>(u);
    const auto costs = *graph::dijkstra_cancellable(
        ref.outgoing, source, [](std::uint32_t) -> types::Result<double> { return 1.0; }, context);
    std::vector<std::uint32_t> reached;
    std::vector<double> cost;
    std::vector<std::optional<std::uint32_t>> preds;
    for (std::size_t o = 0; o < costs.distances.size(); ++o) {
      if (!costs.distances[o]) continue;
      reached.push_back(visible[o]);
      cost.push_back(*costs.distances[o]);
      preds.push_back(costs.predecessors[o] ? std::optional<std::uint32_t>(visible[*costs.predecessors[o]])
                                            : std::nullopt);
    }
    EXPECT_EQ(unit.nodes, reached);
    EXPECT_EQ(unit.costs, cost);
    EXPECT_EQ(unit.predecessors, preds);

    // Shortest paths to a spread of targets, reachable or not.
    const auto view = ref.outgoing.view();
    for (std::size_t t = 0; t < visible.size(); t += 1 + visible.size() / targets) {
      GraphProcedureRequest p = request(GraphProcedureKind::ShortestPath, layers);
      p.source = bfs_source;
      p.parameter = visible[t];
      const auto path = ok<gp::ShortestPath>(p);
      const auto host_path =
          *graph::shortest_path_cancellable(ref.outgoing, source, static_cast<std::uint32_t>(t), context);
      if (!host_path) {
        EXPECT_TRUE(path.nodes.empty()) << "target " << visible[t];
        EXPECT_EQ(path.hops, 0u);
        continue;
      }
      std::vector<std::uint32_t> nodes, relationships;
      for (std::size_t i = 0; i < host_path->size(); ++i) {
        nodes.push_back(visible[(*host_path)[i]]);
        if (i == 0) continue;
        const std::uint32_t from = (*host_path)[i - 1], to = (*host_path)[i];
        for (std::uint32_t k = view.offsets[from]; k < view.offsets[from + 1]; ++k) {
          if (view.neighbors[k] == to) {
            relationships.push_back(view.edges[k]);
            break;
          }
        }
      }
      EXPECT_EQ(path.nodes, nodes) << "target " << visible[t];
      EXPECT_EQ(path.relationships, relationships) << "target " << visible[t];
      EXPECT_EQ(path.hops, nodes.size() - 1);
    }
  }

  tensor::MetalDevice device_ = strict_device();
  types::CancellationToken cancel_;
  const execution::DeviceMemoryGovernor* governor_ = nullptr;
  types::Rc<graph::GraphSnapshot> snapshot_;
  std::unique_ptr<GpuResident> image_;
};

// 0 -> 1 (twice), 1 -> 1, 1 -> 2, 2 -> 0, 3 -> 4; 5 alone.
types::Rc<graph::GraphSnapshot> small_graph() {
  return execution::testing::make_snapshot(
      {{1, {}, {}}, {2, {}, {}}, {3, {}, {}}, {4, {}, {}}, {5, {}, {}}, {6, {}, {}}},
      {{10, 0, 1}, {11, 0, 1}, {12, 1, 1}, {13, 1, 2}, {14, 2, 0}, {15, 3, 4}});
}

TEST_F(DeviceGraphProcedures, KnownAnswersOnASmallGraph) {
  load(small_graph());
  const auto degree = ok<gp::Degree>(request(GraphProcedureKind::Degree));
  EXPECT_EQ(degree.nodes, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(degree.out_degrees, (std::vector<std::uint32_t>{2, 2, 1, 1, 0, 0}));
  EXPECT_EQ(degree.in_degrees, (std::vector<std::uint32_t>{1, 3, 1, 0, 1, 0}));

  GraphProcedureRequest b = request(GraphProcedureKind::Bfs);
  b.source = 1;
  const auto bfs = ok<gp::Bfs>(b);
  EXPECT_EQ(bfs.nodes, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(bfs.distances, (std::vector<std::uint32_t>{2, 0, 1}));
  b.source = 5;
  EXPECT_EQ(ok<gp::Bfs>(b).nodes, (std::vector<std::uint32_t>{5}));

  const auto wcc = ok<gp::Components>(request(GraphProcedureKind::WeaklyConnectedComponents));
  EXPECT_EQ(wcc.components, (std::vector<std::uint32_t>{0, 0, 0, 1, 1, 2}));
  EXPECT_EQ(ok<gp::Components>(request(GraphProcedureKind::StronglyConnectedComponents)).components,
            (std::vector<std::uint32_t>{0, 0, 0, 1, 2, 3}));
  // One triangle 0-1-2 (the repeat and the self-loop do not count).
  EXPECT_EQ(ok<gp::TriangleCount>(request(GraphProcedureKind::TriangleCount)).count, 1u);
  EXPECT_EQ(ok<gp::KCore>(request(GraphProcedureKind::KCore)).cores, (std::vector<std::uint32_t>{2, 2, 2, 1, 1, 0}));
  EXPECT_EQ(ok<gp::ClusteringCoefficient>(request(GraphProcedureKind::ClusteringCoefficient)).coefficients,
            (std::vector<double>{1.0, 1.0, 1.0, 0.0, 0.0, 0.0}));
  expect_reference(7, 0);
}

// A deleted node, a dead relationship and a knowledge-layer node: each layer
// mask sees its own graph, the same one the host procedures see.
TEST_F(DeviceGraphProcedures, VisibilityFollowsActivityAndLayers) {
  auto g = execution::testing::make_snapshot(
      {{1, {}, {}}, {2, {}, {}, 0}, {3, {}, {}, 1, types::Layer::KNOWLEDGE}, {4, {}, {}}, {5, {}, {}}},
      {{10, 0, 1}, {11, 1, 3}, {12, 0, 2}, {13, 2, 3}, {14, 3, 4, 1, 0}, {15, 4, 0}});
  load(g);
  for (std::uint8_t layers : {1, 2, 3, 7}) {
    SCOPED_TRACE(int(layers));
    expect_reference(layers, 0);
  }
  const auto degree = ok<gp::Degree>(request(GraphProcedureKind::Degree, 1));
  EXPECT_EQ(degree.nodes, (std::vector<std::uint32_t>{0, 3, 4}));
  EXPECT_EQ(degree.out_degrees, (std::vector<std::uint32_t>{0, 0, 1}));
  GraphProcedureRequest b = request(GraphProcedureKind::Bfs, 1);
  b.source = 2;
  expect_error(b, ErrorCode::QueryType, "graph procedure node is not visible");
}

// The default mask leaves the workspace layer out. Where that layer holds
// no row, every row is visible and the procedures read the graph whole; a
// dead relationship or a node in the workspace must still be left out.
TEST_F(DeviceGraphProcedures, AMaskLeavingOutAnEmptyLayerIsReadWhole) {
  // Node 17: in the workspace layer where `workspace_node`; `lone`, none of
  // its relationships hides with it.
  struct Case {
    const char* name;
    bool dead_relationship;
    bool workspace_node;
    bool lone;
  };
  for (const Case& c :
       {Case{"every row visible", false, false, false}, Case{"one relationship dead", true, false, false},
        Case{"a linked node in the workspace", false, true, false},
        Case{"a lone node in the workspace", false, true, true}}) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(5);
    const std::uint32_t n = 300;
    std::vector<NodeSpec> nodes;
    for (std::uint32_t i = 0; i < n; ++i) {
      const types::Layer layer = c.workspace_node && i == 17 ? types::Layer::WORKSPACE
                                 : rng() % 2 == 0            ? types::Layer::OBSERVED
                                                             : types::Layer::KNOWLEDGE;
      nodes.push_back({i + 1, {}, {}, 1, layer});
    }
    const auto end = [&] {
      const auto r = static_cast<std::uint32_t>(rng() % n);
      return c.lone && r == 17 ? 18u : r;
    };
    std::vector<EdgeSpec> edges;
    for (std::uint32_t e = 0; e < 4 * n; ++e) {
      const std::uint32_t s = end(), t = end();
      edges.push_back({1000 + e, s, t, 1, static_cast<std::uint8_t>(!c.dead_relationship || e != 33)});
    }
    if (!c.lone) edges.push_back({9000, 17, 3});
    load(execution::testing::make_snapshot(nodes, edges));
    expect_reference(3, 0);
  }
}

// What a call marks visible is kept with the image for its layer mask: the
// next call under that mask reuses it, one under another mask marks its own,
// a copy of the image (as a delta's next generation starts) marks again; a
// shortest path refused for its budget leaves the searches' lanes clean.
TEST_F(DeviceGraphProcedures, KeptVisibilityIsTheImagesAndTheMasks) {
  auto g = execution::testing::make_snapshot(
      {{1, {}, {}}, {2, {}, {}, 0}, {3, {}, {}, 1, types::Layer::KNOWLEDGE}, {4, {}, {}}, {5, {}, {}}},
      {{10, 0, 1}, {11, 1, 3}, {12, 0, 2}, {13, 2, 3}, {14, 3, 4, 1, 0}, {15, 4, 0}, {16, 0, 4}});
  load(g);
  struct Step {
    std::uint8_t layers;
    std::uint64_t makes;
  };
  for (const Step step : {Step{7, 1}, Step{7, 1}, Step{1, 2}, Step{1, 2}, Step{7, 3}, Step{3, 4}}) {
    SCOPED_TRACE(int(step.layers));
    expect_reference(step.layers, 0);
    EXPECT_EQ(image_->graph_visibility.makes(), step.makes);
    GraphProcedureRequest refused = request(GraphProcedureKind::ShortestPath, step.layers);
    refused.parameter = 4;
    refused.row_budget = 0;
    expect_error(refused, ErrorCode::ResultBudgetExceeded, "shortest path result exceeds the query row budget");
    expect_searches(reference_graph(*snapshot_, step.layers), step.layers, 0);
  }
  image_ = std::make_unique<GpuResident>(*image_);
  EXPECT_EQ(image_->graph_visibility.makes(), 0u);
  expect_reference(3, 0);
  EXPECT_EQ(image_->graph_visibility.makes(), 1u);
}

// A committed write's next generation keeps the marks only where the write
// leaves every flag, layer and endpoint the marks read as it was (property
// writes); any other write marks again, and every answer stays the host's.
TEST_F(DeviceGraphProcedures, KeptVisibilityOutlivesOnlyWritesThatLeaveIt) {
  using execution::testing::prop;
  const std::vector<NodeSpec> nodes = {
      {1, {}, {}}, {2, {}, {}, 0}, {3, {}, {}, 1, types::Layer::KNOWLEDGE}, {4, {}, {}}, {5, {}, {}}};
  const std::vector<EdgeSpec> edges = {{10, 0, 1},       {11, 1, 3}, {12, 0, 2}, {13, 2, 3},
                                       {14, 3, 4, 1, 0}, {15, 4, 0}, {16, 0, 4}};
  auto node_entry = [&](std::uint32_t row, const NodeSpec& n) {
    graph::NodeDeviceDelta d = execution::testing::node_delta(n.id, row, n.properties, true, n.live != 0);
    d.revision = 2;
    d.layer = n.layer;
    return d;
  };
  auto edge_entry = [&](std::uint32_t row, const EdgeSpec& e) {
    return graph::EdgeDeviceDelta{e.properties,
                                  graph::EdgeId{e.id},
                                  graph::StoreRelationshipTypeId(e.type),
                                  2,
                                  row,
                                  e.source,
                                  e.target,
                                  e.live != 0,
                                  true,
                                  types::Layer::OBSERVED};
  };
  struct Case {
    std::string name;
    std::function<void(std::vector<NodeSpec>&, std::vector<EdgeSpec>&, execution::ResidentProjectDelta&)> write;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"a node's property",
       [&](auto& n, auto&, auto& d) {
         n[0].properties = {prop(1, types::ScalarValue::integer(5))};
         d.nodes.push_back(node_entry(0, n[0]));
       },
       true},
      {"a relationship's property and a hidden node's",
       [&](auto& n, auto& e, auto& d) {
         e[5].properties = {prop(2, types::ScalarValue::integer(7))};
         d.relationships.push_back(edge_entry(5, e[5]));
         n[2].properties = {prop(1, types::ScalarValue::integer(1))};
         d.nodes.push_back(node_entry(2, n[2]));
       },
       true},
      {"a node moved out of the layer",
       [&](auto& n, auto&, auto& d) {
         n[3].layer = types::Layer::KNOWLEDGE;
         d.nodes.push_back(node_entry(3, n[3]));
       },
       false},
      {"a node deleted",
       [&](auto& n, auto&, auto& d) {
         n[4].live = 0;
         d.nodes.push_back(node_entry(4, n[4]));
       },
       false},
      {"a deleted node back",
       [&](auto& n, auto&, auto& d) {
         n[1].live = 1;
         d.nodes.push_back(node_entry(1, n[1]));
       },
       false},
      {"a relationship deleted",
       [&](auto&, auto& e, auto& d) {
         e[5].live = 0;
         d.relationships.push_back(edge_entry(5, e[5]));
         d.outgoing_adjacency.push_back({{}, {}, 4});
         d.incoming_adjacency.push_back({{}, {}, 0});
       },
       false},
      {"a node added",
       [&](auto& n, auto&, auto& d) {
         n.push_back({6, {}, {}});
         d.nodes.push_back(node_entry(5, n[5]));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NodeSpec> n = nodes;
    std::vector<EdgeSpec> e = edges;
    load(execution::testing::make_snapshot(n, e));
    expect_reference(1, 0);
    ASSERT_EQ(image_->graph_visibility.makes(), 1u);
    const std::uint64_t kept_bytes = image_->graph_visibility.kept_bytes();
    execution::ResidentProjectDelta d;
    d.project = kProject;
    d.bookmark = types::Bookmark{1, 2};
    d.graph_revision = 2;
    c.write(n, e, d);
    d.node_count = n.size();
    d.edge_count = e.size();
    auto staged = stage_delta(*image_, d, tensor::Device::metal(device_));
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_TRUE(staged->image) << staged->declined;
    image_ = std::make_unique<GpuResident>(std::move(*staged->image));
    snapshot_ = execution::testing::make_snapshot(n, e, 2);
    EXPECT_EQ(image_->graph_visibility.kept_bytes(), c.kept ? kept_bytes : 0u);
    expect_reference(1, 0);
    expect_searches(reference_graph(*snapshot_, 1), 1, 0);
    EXPECT_EQ(image_->graph_visibility.makes(), c.kept ? 0u : 1u);
    // Another mask marks its own over the new generation either way.
    expect_reference(7, 0);
    EXPECT_EQ(image_->graph_visibility.makes(), c.kept ? 1u : 2u);
  }
}

std::uint64_t graph_memory(const execution::DeviceMemoryGovernor& g) {
  return g.lock_ledger()->shared_bytes[static_cast<std::size_t>(execution::SharedMemoryClass::GraphMemory)];
}

// The kept visibility and clean lanes are admitted as the image's memory and
// told by the memo; what the governor does not admit is not kept, and the
// answers are the same whichever is kept. A copy (the next generation) keeps
// nothing, and the dropped generation gives its bytes back.
TEST_F(DeviceGraphProcedures, KeptVisibilityIsAdmittedAsTheImagesMemory) {
  auto g = execution::testing::make_snapshot(
      {{1, {}, {}}, {2, {}, {}, 0}, {3, {}, {}, 1, types::Layer::KNOWLEDGE}, {4, {}, {}}, {5, {}, {}}},
      {{10, 0, 1}, {11, 1, 3}, {12, 0, 2}, {13, 2, 3}, {14, 3, 4, 1, 0}, {15, 4, 0}, {16, 0, 4}});
  load(g);
  constexpr std::uint64_t n = 5, e = 7;
  constexpr std::uint64_t masks = n + e + 4 * n, lane = 4 * n;
  struct Case {
    std::uint64_t limit;
    std::uint64_t kept;  // after a procedure and a shortest path under mask 1
  };
  // Ample; the masks and one lane; the masks alone; less than the masks.
  for (const Case c :
       {Case{UINT64_MAX, masks + 2 * lane}, Case{masks + lane, masks + lane}, Case{masks, masks}, Case{masks - 1, 0}}) {
    SCOPED_TRACE(c.limit);
    load(g);
    const execution::DeviceMemoryGovernor governor(c.limit, 0);
    governor_ = &governor;
    const GraphProcedureRequest wcc = request(GraphProcedureKind::WeaklyConnectedComponents, 1);
    if (c.kept == 0) {
      const auto refused = run(wcc);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure);
      EXPECT_EQ(image_->graph_visibility.makes(), 0u);
    } else {
      expect_reference(1, 0);
      EXPECT_EQ(image_->graph_visibility.makes(), 1u);
    }
    EXPECT_EQ(image_->graph_visibility.kept_bytes(), c.kept);
    EXPECT_EQ(graph_memory(governor), c.kept);
    EXPECT_EQ(governor.lock_ledger()->scratch_bytes, 0u);
    image_ = std::make_unique<GpuResident>(*image_);
    EXPECT_EQ(image_->graph_visibility.kept_bytes(), 0u);
    EXPECT_EQ(graph_memory(governor), 0u);
    governor_ = nullptr;
    image_.reset();
  }
}

TEST_F(DeviceGraphProcedures, RandomGraphsMatchTheHostAlgorithms) {
  for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const std::uint32_t n = 50 + rng() % 700;
    const std::uint32_t m = rng() % (4 * n);
    std::vector<NodeSpec> nodes;
    for (std::uint32_t i = 0; i < n; ++i) {
      nodes.push_back(
          {i + 1, {}, {}, static_cast<std::uint8_t>(rng() % 10 != 0), static_cast<types::Layer>(rng() % 3)});
    }
    std::vector<EdgeSpec> edges;
    for (std::uint32_t e = 0; e < m; ++e) {
      // Clustered ends give long chains, repeats and self-loops.
      const auto s = static_cast<std::uint32_t>(rng() % n);
      const std::uint32_t t = rng() % 4 == 0 ? rng() % n : (s + rng() % 5) % n;
      edges.push_back({1000 + e, s, t, 1, static_cast<std::uint8_t>(rng() % 8 != 0)});
    }
    load(execution::testing::make_snapshot(nodes, edges));
    for (std::uint8_t layers : {7, 5}) expect_reference(layers, rng() % n);
  }
}

// Louvain alone on larger graphs, uniform, with planted groups and with
// hubs: many passes that evaluate only the nodes a move concerns, passes
// that visit every node once marking would cost more, and coarse levels.
TEST_F(DeviceGraphProcedures, LouvainCommunitiesAreTheHosts) {
  enum class Ends { Uniform, Grouped, Hubs };
  struct Case {
    std::uint32_t seed;
    Ends ends;
  };
  for (const Case& c : {Case{11, Ends::Uniform}, Case{12, Ends::Grouped}, Case{13, Ends::Uniform},
                        Case{14, Ends::Grouped}, Case{15, Ends::Uniform}, Case{16, Ends::Grouped}, Case{17, Ends::Hubs},
                        Case{18, Ends::Hubs}, Case{19, Ends::Hubs}, Case{20, Ends::Hubs}}) {
    SCOPED_TRACE(c.seed);
    std::mt19937 rng(c.seed);
    const std::uint32_t n = 500 + rng() % 3000;
    const std::uint32_t m = n + rng() % (6 * n);
    const std::uint32_t group = c.ends == Ends::Grouped ? 5 + rng() % 60 : n;
    std::vector<NodeSpec> nodes;
    for (std::uint32_t i = 0; i < n; ++i) nodes.push_back({i + 1, {}, {}});
    std::vector<EdgeSpec> edges;
    for (std::uint32_t e = 0; e < m; ++e) {
      const auto s = static_cast<std::uint32_t>(rng() % n);
      std::uint32_t t = rng() % 5 != 0 ? std::min<std::uint32_t>(n - 1, s / group * group + rng() % group) : rng() % n;
      // Ends drawn towards low rows: a few carry hundreds of entries.
      if (c.ends == Ends::Hubs) t = static_cast<std::uint32_t>(std::uint64_t{t} * t / n);
      edges.push_back({1 + e, s, t});
    }
    load(execution::testing::make_snapshot(nodes, edges));
    const Reference ref = reference_graph(*snapshot_, 7);
    const auto lists = *graph::undirected_neighbors(ref.outgoing, ref.incoming);
    const types::ExecutionContext context;
    const auto communities = ok<gp::Louvain>(request(GraphProcedureKind::Louvain));
    EXPECT_EQ(communities.nodes, ref.visible);
    EXPECT_EQ(communities.communities, *graph::louvain_cancellable(lists, context));
  }
}

// Tiles of 262,144 rows: a frontier and labels that cross tile bounds.
TEST_F(DeviceGraphProcedures, GraphsWiderThanOneTile) {
  const std::uint32_t n = 262'144 + 3000;
  std::vector<NodeSpec> nodes(n);
  for (std::uint32_t i = 0; i < n; ++i) nodes[i] = {i + 1, {}, {}};
  std::vector<EdgeSpec> edges;
  std::mt19937 rng(9);
  for (std::uint32_t i = 0; i + 1 < n; i += 1 + rng() % 3) edges.push_back({edges.size() + 1, n - 1 - i, n - 2 - i});
  for (int k = 0; k < 2000; ++k)
    edges.push_back({edges.size() + 1, static_cast<std::uint32_t>(rng() % n), static_cast<std::uint32_t>(rng() % n)});
  load(execution::testing::make_snapshot(nodes, edges));
  expect_reference(7, n - 1, 3);
}

// Damping and tolerance at the edges of the valid range exercise the
// arithmetic's rounding (tiny products, long sums).
TEST_F(DeviceGraphProcedures, PageRankArithmeticIsTheHosts) {
  std::mt19937 rng(5);
  std::vector<NodeSpec> nodes(300);
  for (std::uint32_t i = 0; i < nodes.size(); ++i) nodes[i] = {i + 1, {}, {}};
  std::vector<EdgeSpec> edges;
  for (std::uint32_t e = 0; e < 900; ++e)
    edges.push_back({e + 1, static_cast<std::uint32_t>(rng() % 300), static_cast<std::uint32_t>(rng() % 150)});
  load(execution::testing::make_snapshot(nodes, edges));
  const Reference ref = reference_graph(*snapshot_, 7);
  const types::ExecutionContext context;
  struct Case {
    double damping, tolerance;
    std::uint64_t iterations;
  };
  for (const Case& c : {Case{0.0, 1e-300, 100}, Case{0.999999, 1e-15, 60}, Case{1e-300, 1e-12, 10},
                        Case{0.5, std::numeric_limits<double>::denorm_min(), 40}, Case{0.85, 1.0, 100},
                        Case{1e-310, 1e-300, 5}, Case{0.3, 1e-18, 100}}) {
    SCOPED_TRACE(c.damping);
    const auto device = ok<gp::PageRank>(page_rank_request(c.damping, c.tolerance, c.iterations));
    const auto host = *graph::page_rank_cancellable(ref.outgoing, {c.damping, c.tolerance, c.iterations}, context);
    ASSERT_EQ(device.scores.size(), host.size());
    for (std::size_t i = 0; i < host.size(); ++i)
      ASSERT_EQ(std::bit_cast<std::uint64_t>(device.scores[i]), std::bit_cast<std::uint64_t>(host[i])) << i;
  }
}

// Small shapes whose sums are easy to get wrong: mass that all drains into
// sinks, self-loops (a sender that is its own receiver, and never
// dangling), parallel relationships (a share received once per
// relationship), a hidden sender's relationships and a graph where every
// node but one is dangling; scores bit for bit the host's at several
// iteration limits.
TEST_F(DeviceGraphProcedures, PageRankOnSmallShapesIsTheHosts) {
  struct Case {
    const char* name;
    std::uint32_t nodes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> links;
    std::vector<std::uint32_t> hidden;  // deleted node rows
  };
  const std::vector<Case> cases = {
      {"star into one sink", 6, {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}, {}},
      {"self-loops only", 4, {{0, 0}, {2, 2}, {2, 2}}, {}},
      {"self-loop beside a link", 3, {{0, 0}, {0, 1}, {1, 2}}, {}},
      {"parallel relationships", 3, {{0, 1}, {0, 1}, {0, 1}, {0, 2}, {1, 0}, {2, 0}, {2, 0}}, {}},
      {"chain into a sink", 5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}, {}},
      {"cycle", 4, {{0, 1}, {1, 2}, {2, 3}, {3, 0}}, {}},
      {"one sender, the rest dangling", 7, {{3, 0}, {3, 1}, {3, 2}, {3, 4}, {3, 5}, {3, 6}, {3, 6}}, {}},
      {"a deleted sender's links drop", 5, {{0, 1}, {2, 1}, {2, 3}, {4, 2}, {1, 4}}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NodeSpec> nodes;
    for (std::uint32_t i = 0; i < c.nodes; ++i) {
      const bool gone = std::find(c.hidden.begin(), c.hidden.end(), i) != c.hidden.end();
      nodes.push_back({i + 1, {}, {}, static_cast<std::uint8_t>(gone ? 0 : 1)});
    }
    std::vector<EdgeSpec> edges;
    for (const auto& [s, t] : c.links) edges.push_back({edges.size() + 1, s, t});
    load(execution::testing::make_snapshot(nodes, edges));
    const Reference ref = reference_graph(*snapshot_, 7);
    const types::ExecutionContext context;
    for (const std::uint64_t iterations : {1u, 2u, 7u, 100u}) {
      SCOPED_TRACE(iterations);
      const auto device = ok<gp::PageRank>(page_rank_request(0.85, 1e-9, iterations));
      const auto host = *graph::page_rank_cancellable(ref.outgoing, {0.85, 1e-9, iterations}, context);
      EXPECT_EQ(device.nodes, ref.visible);
      ASSERT_EQ(device.scores.size(), host.size());
      for (std::size_t i = 0; i < host.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(device.scores[i]), std::bit_cast<std::uint64_t>(host[i])) << i;
    }
  }
}

// Graphs whose rows are mostly dangling, so that the dangling mass is a long
// ordered sum crossing many binades: isolated rows, whose scores are all the
// same base (a sum of equal terms meets ties and carries), and receivers of
// a few senders, whose scores differ; every row scored as the host scores
// it, at several iteration limits and dampings.
TEST_F(DeviceGraphProcedures, PageRankOverManyDanglingRowsIsTheHosts) {
  struct Case {
    const char* name;
    std::uint32_t nodes, senders, links;
  };
  for (const Case& c : {Case{"isolated rows", 20'000, 3, 12}, Case{"few senders", 20'000, 200, 30'000},
                        Case{"the last rows dangling", 6'400, 6'300, 40'000}}) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(53);
    std::vector<NodeSpec> nodes(c.nodes);
    for (std::uint32_t i = 0; i < c.nodes; ++i) nodes[i] = {i + 1, {}, {}};
    std::vector<EdgeSpec> edges;
    for (std::uint32_t e = 0; e < c.links; ++e) {
      const auto s = static_cast<std::uint32_t>(rng() % c.senders * (c.nodes / c.senders));
      edges.push_back({e + 1, s, static_cast<std::uint32_t>(rng() % c.nodes)});
    }
    load(execution::testing::make_snapshot(nodes, edges));
    const Reference ref = reference_graph(*snapshot_, 7);
    const types::ExecutionContext context;
    for (const double damping : {0.85, 0.999999, 1e-300}) {
      for (const std::uint64_t iterations : {1u, 2u, 30u}) {
        SCOPED_TRACE(damping);
        SCOPED_TRACE(iterations);
        const auto device = ok<gp::PageRank>(page_rank_request(damping, 1e-300, iterations));
        const auto host = *graph::page_rank_cancellable(ref.outgoing, {damping, 1e-300, iterations}, context);
        ASSERT_EQ(device.scores.size(), host.size());
        for (std::size_t i = 0; i < host.size(); ++i)
          ASSERT_EQ(std::bit_cast<std::uint64_t>(device.scores[i]), std::bit_cast<std::uint64_t>(host[i])) << i;
      }
    }
  }
}

// Senders of every out-degree around the largest one divided through a
// reciprocal, and receivers of every in-degree about the pull's window of
// 256 terms (and several windows), on the whole graph and with dead
// relationships and a hidden layer.
TEST_F(DeviceGraphProcedures, PageRankOverLargeDegreesIsTheHosts) {
  struct Case {
    const char* name;
    bool hidden;
    std::uint8_t layers;
  };
  for (const Case& c : {Case{"whole", false, 7}, Case{"dead relationships", true, 7}, Case{"one layer", true, 1}}) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(21);
    const std::uint32_t n = 1403;
    std::vector<NodeSpec> nodes(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      nodes[i] = {i + 1, {}, {}, 1, c.hidden && i % 7 == 3 ? types::Layer::KNOWLEDGE : types::Layer::OBSERVED};
    }
    std::vector<EdgeSpec> edges;
    const auto link = [&](std::uint32_t s, std::uint32_t t) {
      edges.push_back({edges.size() + 1, s, t, 1, static_cast<std::uint8_t>(!c.hidden || rng() % 9 != 0)});
    };
    for (const std::uint32_t degree : {1020u, 1023u, 1024u, 1025u, 1026u, 1100u, 1403u}) {
      const auto s = static_cast<std::uint32_t>(rng() % n);
      for (std::uint32_t k = 0; k < degree; ++k) link(s, rng() % n);
    }
    for (std::uint32_t s = 0; s < n; ++s) {
      for (std::uint32_t k = rng() % 6; k > 0; --k) link(s, rng() % n);
    }
    // Receivers in one run of rows and in neighbouring ones, so that the
    // windows of one row and of the next rows meet; row 73 is hidden where
    // a layer is, so its terms (several windows) lie between visible rows'.
    const std::pair<std::uint32_t, std::uint32_t> receivers[] = {{64, 255}, {65, 256},  {66, 257},  {67, 3},
                                                                 {68, 511}, {69, 2},    {70, 1300}, {73, 700},
                                                                 {74, 5},   {130, 512}, {131, 769}};
    for (const auto& [t, degree] : receivers) {
      for (std::uint32_t k = 0; k < degree; ++k) link(rng() % n, t);
    }
    load(execution::testing::make_snapshot(nodes, edges));
    const Reference ref = reference_graph(*snapshot_, c.layers);
    const types::ExecutionContext context;
    const auto device = ok<gp::PageRank>(page_rank_request(0.85, 1e-12, 30, c.layers));
    const auto host = *graph::page_rank_cancellable(ref.outgoing, {0.85, 1e-12, 30}, context);
    EXPECT_EQ(device.nodes, ref.visible);
    ASSERT_EQ(device.scores.size(), host.size());
    for (std::size_t i = 0; i < host.size(); ++i)
      ASSERT_EQ(std::bit_cast<std::uint64_t>(device.scores[i]), std::bit_cast<std::uint64_t>(host[i])) << i;
  }
}

// Runs of 64 receivers of chosen in-degrees: a run's terms are staged at
// once up to 512 and its rows summed four at a time by length, so these mix
// short and long rows (24 terms and more share a length class), rows alike,
// a run of exactly 512 terms and one of 513, a run without terms and a last
// run of seven rows; on the whole graph and with every fifth row hidden.
TEST_F(DeviceGraphProcedures, PageRankOverRunsOfMixedLengthsIsTheHosts) {
  std::vector<std::vector<std::uint32_t>> runs = {
      {24, 25, 31, 100, 23, 60, 0, 1, 2, 3, 22, 26}, {8}, {8}, {5}, {0}, {3, 1, 4, 1, 5, 9, 2}};
  runs[0].resize(64, 2);  // 421 terms
  runs[2].assign(64, 8);
  runs[2][37] = 9;
  std::vector<std::uint32_t> in_degrees;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const std::size_t rows = r + 1 == runs.size() ? runs[r].size() : 64;
    for (std::size_t i = 0; i < rows; ++i) in_degrees.push_back(runs[r][i % runs[r].size()]);
  }
  const auto n = static_cast<std::uint32_t>(in_degrees.size());
  for (const bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "every fifth row hidden" : "whole");
    std::mt19937 rng(31);
    std::vector<NodeSpec> nodes(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      nodes[i] = {i + 1, {}, {}, 1, hidden && i % 5 == 2 ? types::Layer::KNOWLEDGE : types::Layer::OBSERVED};
    }
    std::vector<EdgeSpec> edges;
    for (std::uint32_t t = 0; t < n; ++t) {
      for (std::uint32_t k = 0; k < in_degrees[t]; ++k) {
        edges.push_back({edges.size() + 1, static_cast<std::uint32_t>(rng() % n), t});
      }
    }
    load(execution::testing::make_snapshot(nodes, edges));
    const std::uint8_t layers = hidden ? 1 : 7;
    const Reference ref = reference_graph(*snapshot_, layers);
    const types::ExecutionContext context;
    for (const std::uint64_t iterations : {1u, 3u, 25u}) {
      SCOPED_TRACE(iterations);
      const auto device = ok<gp::PageRank>(page_rank_request(0.85, 1e-300, iterations, layers));
      const auto host = *graph::page_rank_cancellable(ref.outgoing, {0.85, 1e-300, iterations}, context);
      EXPECT_EQ(device.nodes, ref.visible);
      ASSERT_EQ(device.scores.size(), host.size());
      for (std::size_t i = 0; i < host.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(device.scores[i]), std::bit_cast<std::uint64_t>(host[i])) << i;
    }
  }
}

// A sender's share divides its mass by its out-degree: a sender of every
// degree up to 96 and of each power of two from 128 to 1024 and its
// neighbours, so that the division meets every binade of the divisor, and
// the quotients both binades of their place.
TEST_F(DeviceGraphProcedures, PageRankSharesOverEveryOutDegreeAreTheHosts) {
  std::vector<std::uint32_t> degrees;
  for (std::uint32_t k = 1; k <= 96; ++k) degrees.push_back(k);
  for (const std::uint32_t power : {128u, 256u, 512u, 1024u}) {
    for (const std::uint32_t k : {power - 1, power, power + 1}) degrees.push_back(k);
  }
  const std::uint32_t n = 2000;
  std::mt19937 rng(47);
  std::vector<NodeSpec> nodes(n);
  for (std::uint32_t i = 0; i < n; ++i) nodes[i] = {i + 1, {}, {}};
  std::vector<EdgeSpec> edges;
  for (std::size_t s = 0; s < degrees.size(); ++s) {
    const auto sender = static_cast<std::uint32_t>(s * 17);
    for (std::uint32_t k = 0; k < degrees[s]; ++k) {
      edges.push_back({edges.size() + 1, sender, static_cast<std::uint32_t>(rng() % n)});
    }
  }
  load(execution::testing::make_snapshot(nodes, edges));
  const Reference ref = reference_graph(*snapshot_, 7);
  const types::ExecutionContext context;
  for (const std::uint64_t iterations : {1u, 2u, 9u}) {
    SCOPED_TRACE(iterations);
    const auto device = ok<gp::PageRank>(page_rank_request(0.85, 1e-300, iterations));
    const auto host = *graph::page_rank_cancellable(ref.outgoing, {0.85, 1e-300, iterations}, context);
    ASSERT_EQ(device.scores.size(), host.size());
    for (std::size_t i = 0; i < host.size(); ++i)
      ASSERT_EQ(std::bit_cast<std::uint64_t>(device.scores[i]), std::bit_cast<std::uint64_t>(host[i])) << i;
  }
}

// The change test at its boundary, on a graph of several summing runs: a
// tolerance equal to the host's change at an iteration stops there, the
// next binary64 below does not; tolerances a hair either side (inside the
// estimate's margin) take the one ordered sum, and tolerances a thousandth
// either side (just outside it) are decided by the runs' estimate alone.
TEST_F(DeviceGraphProcedures, PageRankStopsWhereTheHostDoes) {
  std::mt19937 rng(8);
  const std::uint32_t n = 3500;
  std::vector<NodeSpec> nodes(n);
  for (std::uint32_t i = 0; i < n; ++i) nodes[i] = {i + 1, {}, {}};
  std::vector<EdgeSpec> edges;
  for (std::uint32_t e = 0; e < 4 * n; ++e) {
    edges.push_back({e + 1, static_cast<std::uint32_t>(rng() % n), static_cast<std::uint32_t>(rng() % (n / 2))});
  }
  load(execution::testing::make_snapshot(nodes, edges));
  const Reference ref = reference_graph(*snapshot_, 7);
  const types::ExecutionContext context;
  const auto host = [&](double tolerance, std::uint64_t iterations) {
    return *graph::page_rank_cancellable(ref.outgoing, {0.85, tolerance, iterations}, context);
  };
  for (const std::uint64_t k : {2u, 5u, 9u}) {
    // The host's change at iteration k + 1, summed as it sums it.
    const auto before = host(1e-300, k), after = host(1e-300, k + 1);
    double change = -0.0;
    for (std::size_t i = 0; i < before.size(); ++i) change += std::fabs(before[i] - after[i]);
    for (const double tolerance : {change, std::nextafter(change, 0.0), change * (1 + 1e-9), change * (1 - 1e-9),
                                   change * (1 + 1e-3), change * (1 - 1e-3), change * 2, change / 2}) {
      SCOPED_TRACE(::testing::Message() << "iteration " << k + 1 << ", tolerance " << tolerance);
      const auto expected = host(tolerance, 100);
      const auto device = ok<gp::PageRank>(page_rank_request(0.85, tolerance, 100));
      ASSERT_EQ(device.scores.size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(device.scores[i]), std::bit_cast<std::uint64_t>(expected[i])) << i;
      }
    }
  }
}

// Relationship weights of property 9, one per relationship row (none: the
// property is absent there).
void set_weights(graph::GraphSnapshot& g, const std::vector<std::optional<types::ScalarValue>>& weights) {
  g.edge_properties = graph::PropertyColumns();
  for (const auto& w : weights) {
    std::vector<graph::PropertyPair> row;
    if (w) row.push_back(execution::testing::prop(9, *w));
    ASSERT_TRUE(g.edge_properties.push_row(row).has_value());
  }
}

// The scratch a procedure is admitted with covers every buffer the run holds
// at once on the device, kept scratch included: the pool is emptied first,
// so each kept lane is made afresh at its pool length. The visibility is
// kept by a first run and so left out, as the admission leaves it out. Over
// a small graph (whole pages count), a wide one, and one with overlays.
TEST_F(DeviceGraphProcedures, ScratchAdmissionCoversEveryTableTheRunHolds) {
  const std::uint32_t n = 40'000;
  std::mt19937 rng(5);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
  for (std::uint32_t e = 0; e < 3 * n; ++e) edges.push_back({rng() % n, rng() % n});
  for (std::uint32_t i = 0; i + 1 < n / 4; ++i) edges.push_back({i, i + 1});
  const auto wide = [&] {
    std::vector<NodeSpec> nodes(n);
    for (std::uint32_t i = 0; i < n; ++i) nodes[i] = {i + 1, {}, {}};
    std::vector<EdgeSpec> links;
    for (const auto& [s, t] : edges) links.push_back({links.size() + 1, s, t});
    return execution::testing::make_snapshot(nodes, links);
  };
  const auto weighted = [&] {
    auto g = wide();
    std::vector<std::optional<types::ScalarValue>> weights;
    for (std::size_t e = 0; e < edges.size(); ++e) weights.push_back(types::ScalarValue::integer(1 + e % 5));
    set_weights(*g, weights);
    return g;
  };
  struct Graph {
    const char* name;
    std::function<void()> load;
    std::uint32_t target;
    bool weighted = false;
  };
  const std::vector<Graph> graphs = {{"small", [&] { load(small_graph()); }, 2},
                                     {"wide", [&] { load(wide()); }, n / 4 - 1},
                                     {"wide with overlays", [&] { load_replaced(wide, 7); }, n / 4 - 1},
                                     {"wide and weighted", [&] { load(weighted()); }, n / 4 - 1, true}};
  const mtl::Device& device = *device_.device();
  for (const Graph& graph : graphs) {
    SCOPED_TRACE(graph.name);
    graph.load();
    const auto searched = [](GraphProcedureKind kind) {
      GraphProcedureRequest q = request(kind);
      q.source = 0;
      return q;
    };
    GraphProcedureRequest path = searched(GraphProcedureKind::ShortestPath);
    path.parameter = graph.target;
    std::vector<GraphProcedureRequest> cases = {request(GraphProcedureKind::Degree),
                                                searched(GraphProcedureKind::Bfs),
                                                searched(GraphProcedureKind::Dfs),
                                                searched(GraphProcedureKind::UnitDijkstra),
                                                path,
                                                request(GraphProcedureKind::WeaklyConnectedComponents),
                                                request(GraphProcedureKind::StronglyConnectedComponents),
                                                request(GraphProcedureKind::Louvain),
                                                page_rank_request(),
                                                request(GraphProcedureKind::TriangleCount),
                                                request(GraphProcedureKind::ClusteringCoefficient),
                                                request(GraphProcedureKind::KCore)};
    if (graph.weighted) {
      cases.push_back(searched(GraphProcedureKind::WeightedDijkstra));
      cases.back().parameter = 9;
    }
    for (const GraphProcedureRequest& q : cases) {
      SCOPED_TRACE(q.kind);
      ASSERT_TRUE(run(q));
      release_kept_scratch_for_testing(device_);
      device_.device()->reset_buffer_bytes_high_water();
      const std::uint64_t before = device.live_buffer_bytes();
      ASSERT_TRUE(run(q));
      const std::uint64_t held = device.buffer_bytes_high_water() - before;
      EXPECT_LE(held, graph_procedure_scratch_bytes(q.kind, *image_));
      EXPECT_GT(held, 0u);
    }
  }
}

TEST_F(DeviceGraphProcedures, WeightedDijkstraMatchesTheHost) {
  for (std::uint32_t seed : {11u, 12u, 13u, 14u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const std::uint32_t n = 40 + rng() % 400;
    std::vector<NodeSpec> nodes;
    for (std::uint32_t i = 0; i < n; ++i) nodes.push_back({i + 1, {}, {}, static_cast<std::uint8_t>(rng() % 12 != 0)});
    std::vector<EdgeSpec> edges;
    for (std::uint32_t e = 0; e < 4 * n; ++e) {
      const auto s = static_cast<std::uint32_t>(rng() % n);
      const auto t = static_cast<std::uint32_t>(rng() % 3 == 0 ? rng() % n : (s + 1 + rng() % 4) % n);
      edges.push_back({1000 + e, s, t});
    }
    auto g = execution::testing::make_snapshot(nodes, edges);
    // Integer weights with zeros (ties between predecessors), or floats
    // whose sums round.
    const bool integral = seed % 2 == 1;
    std::vector<std::optional<types::ScalarValue>> weights;
    std::vector<double> as_double;
    for (std::size_t e = 0; e < edges.size(); ++e) {
      if (integral) {
        const std::int64_t w = rng() % 6;
        weights.push_back(types::ScalarValue::integer(w));
        as_double.push_back(static_cast<double>(w));
      } else {
        const double w = (rng() % 1000) * 0.1 + 1e-17 * (rng() % 3);
        weights.push_back(types::ScalarValue::float_(w));
        as_double.push_back(w);
      }
    }
    set_weights(*g, weights);
    load(g);
    const Reference ref = reference_graph(*snapshot_, 7);
    const types::ExecutionContext context;
    const std::uint32_t source = 0;  // ordinal; row below
    if (ref.visible.empty()) continue;
    GraphProcedureRequest q = request(GraphProcedureKind::WeightedDijkstra);
    q.source = ref.visible[source];
    q.parameter = 9;
    const auto device = ok<gp::Dijkstra>(q);
    const auto host = *graph::dijkstra_cancellable(
        ref.outgoing, source, [&](std::uint32_t e) -> types::Result<double> { return as_double[e]; }, context);
    std::vector<std::uint32_t> reached;
    std::vector<std::uint64_t> costs, device_costs;
    std::vector<std::optional<std::uint32_t>> preds;
    for (std::size_t o = 0; o < host.distances.size(); ++o) {
      if (!host.distances[o]) continue;
      reached.push_back(ref.visible[o]);
      costs.push_back(std::bit_cast<std::uint64_t>(*host.distances[o]));
      preds.push_back(host.predecessors[o] ? std::optional<std::uint32_t>(ref.visible[*host.predecessors[o]])
                                           : std::nullopt);
    }
    for (double c : device.costs) device_costs.push_back(std::bit_cast<std::uint64_t>(c));
    EXPECT_EQ(device.nodes, reached);
    EXPECT_EQ(device_costs, costs);
    EXPECT_EQ(device.predecessors, preds);
  }
}

// Faults of the weights the walk meets: the host's message when there is one
// kind; a refusal when the order the host meets two kinds in is not known.
TEST_F(DeviceGraphProcedures, WeightedDijkstraWeightFaults) {
  using types::ScalarValue;
  // 0 -> 1 -> 2, 3 -> 4 (not reached from 0).
  auto graph_with = [&](std::vector<std::optional<ScalarValue>> weights) {
    auto g = execution::testing::make_snapshot({{1, {}, {}}, {2, {}, {}}, {3, {}, {}}, {4, {}, {}}, {5, {}, {}}},
                                               {{10, 0, 1}, {11, 1, 2}, {12, 3, 4}});
    set_weights(*g, weights);
    load(g);
  };
  GraphProcedureRequest q = request(GraphProcedureKind::WeightedDijkstra);
  q.parameter = 9;
  graph_with({ScalarValue::integer(2), ScalarValue::integer(3), std::nullopt});
  auto fine = ok<gp::Dijkstra>(q);  // the absent weight is never walked
  EXPECT_EQ(fine.nodes, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(fine.costs, (std::vector<double>{0, 2, 5}));
  graph_with({ScalarValue::integer(2), std::nullopt, ScalarValue::integer(1)});
  expect_error(q, ErrorCode::QueryType, "graph.dijkstra weight must be a present numeric relationship property");
  graph_with({ScalarValue::float_(-0.5), ScalarValue::float_(1.0), ScalarValue::float_(1.0)});
  expect_error(q, ErrorCode::QueryType, "Dijkstra weight must be finite and non-negative");
  graph_with({ScalarValue::float_(1.0), ScalarValue::float_(std::nan("")), ScalarValue::float_(1.0)});
  expect_error(q, ErrorCode::QueryType, "Dijkstra weight must be finite and non-negative");
  graph_with({ScalarValue::float_(-0.0), ScalarValue::float_(0.25), ScalarValue::float_(1.0)});
  EXPECT_EQ(ok<gp::Dijkstra>(q).costs, (std::vector<double>{0, 0, 0.25}));
  graph_with({ScalarValue::integer(-1), ScalarValue::integer(1), ScalarValue::integer(1)});
  expect_error(q, ErrorCode::QueryType, "Dijkstra weight must be finite and non-negative");
  // The absent weight lies past the negative one, where the host's walk
  // has already stopped.
  graph_with({ScalarValue::integer(-1), std::nullopt, ScalarValue::integer(1)});
  expect_error(q, ErrorCode::QueryType, "Dijkstra weight must be finite and non-negative");
  // A fault on a relationship back into the source counts too.
  auto back = execution::testing::make_snapshot({{1, {}, {}}, {2, {}, {}}}, {{10, 0, 1}, {11, 1, 0}});
  set_weights(*back, {ScalarValue::integer(1), std::nullopt});
  load(back);
  expect_error(q, ErrorCode::QueryType, "graph.dijkstra weight must be a present numeric relationship property");
  // Both kinds out of the source: which one the host meets first is not
  // known here.
  auto two = execution::testing::make_snapshot({{1, {}, {}}, {2, {}, {}}, {3, {}, {}}}, {{10, 0, 1}, {11, 0, 2}});
  set_weights(*two, {ScalarValue::integer(-1), std::nullopt});
  load(two);
  auto both = run(q);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().code(), ErrorCode::GpuAdmissionFailure);
  graph_with({ScalarValue::integer(1), ScalarValue::float_(1.5), ScalarValue::integer(1)});
  auto mixed = run(q);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().code(), ErrorCode::GpuAdmissionFailure);
  q.row_budget = 0;
  graph_with({ScalarValue::integer(2), ScalarValue::integer(3), std::nullopt});
  expect_error(q, ErrorCode::ResultBudgetExceeded, "Dijkstra result exceeds the query row budget");
}

// The frontier relaxation against the host's heap over graphs whose answers
// hang on the order costs fall in: paths of equal cost and different hop
// counts (the cheaper path found rounds after a dearer one), zero weights
// and a zero-weight cycle, floating sums that round differently by the path
// taken, sums that overflow to infinity, long chains (many narrow rounds)
// and random graphs (wide ones), whole and with hidden rows. Each with the
// usual widths and narrow ones, so that both the one-lane and the many-lane
// rounds run, and hand over to each other, on every graph.
TEST_F(DeviceGraphProcedures, WeightedDijkstraFrontierIsTheHosts) {
  struct Link {
    std::uint32_t from, to;
    double w;
  };
  struct Shape {
    const char* name;
    std::uint32_t n;
    bool integral;
    std::vector<Link> links;
    std::vector<std::uint32_t> sources;
  };
  std::mt19937 rng(87);
  const auto pick = [&](std::uint32_t below) { return static_cast<std::uint32_t>(rng() % below); };
  std::vector<Shape> shapes;
  // Row 5 first reached at 10 in one hop, then at 3 over three; the tie at
  // row 9 (6 in one hop, over two and over three) goes to the smallest
  // predecessor, which is reached last; rows 5, 6, 7 tie at zero weight and
  // close a zero-weight cycle.
  shapes.push_back({"equal and cheaper paths of more hops",
                    12,
                    true,
                    {{0, 5, 10},
                     {0, 1, 1},
                     {1, 2, 1},
                     {2, 5, 1},
                     {5, 6, 0},
                     {6, 7, 0},
                     {5, 7, 0},
                     {7, 5, 0},
                     {0, 9, 6},
                     {0, 3, 3},
                     {3, 9, 3},
                     {0, 4, 2},
                     {4, 8, 2},
                     {8, 9, 2},
                     {7, 10, 4},
                     {6, 10, 4},
                     {9, 11, 0},
                     {10, 11, 1}},
                    {0, 1}});
  // (1e16 + 1) + 1 rounds to 1e16, below 1e16 + 2 in one hop; 0.1 + 0.2
  // is above 0.3.
  shapes.push_back({"sums that round",
                    8,
                    false,
                    {{0, 1, 1e16},
                     {1, 2, 1},
                     {2, 3, 1},
                     {1, 3, 2},
                     {0, 4, 0.1},
                     {4, 5, 0.2},
                     {0, 5, 0.3},
                     {5, 6, 0.1},
                     {4, 6, 0.3},
                     {3, 7, 0.5},
                     {6, 7, 1e16}},
                    {0}});
  // Costs past the largest double are infinite on both roads, ties and all.
  shapes.push_back({"sums that overflow",
                    6,
                    false,
                    {{0, 1, 1e308}, {1, 2, 1e308}, {0, 3, 1.5e308}, {3, 2, 1e308}, {2, 4, 1}, {3, 4, 1e308}, {4, 5, 0}},
                    {0}});
  {
    // A chain of unit steps with dearer shortcuts: thousands of narrow
    // rounds, each cost falling once the chain's walk reaches it.
    Shape s{"chain with dear shortcuts", 5000, true, {}, {0, 2500}};
    for (std::uint32_t i = 0; i + 1 < s.n; ++i) s.links.push_back({i, i + 1, 1});
    for (int k = 0; k < 2000; ++k) {
      const std::uint32_t a = pick(s.n - 50);
      s.links.push_back({a, a + 2 + pick(40), static_cast<double>(50 + pick(50))});
    }
    shapes.push_back(std::move(s));
  }
  {
    // Five links out of each row, integer weights from 0 to 7: wide rounds
    // full of ties, and costs that fall several times.
    Shape s{"random, integer weights", 20'000, true, {}, {0, 10'000}};
    for (std::uint32_t e = 0; e < 5 * s.n; ++e) s.links.push_back({e % s.n, pick(s.n), double(pick(8))});
    shapes.push_back(std::move(s));
  }
  {
    // Awkward binary fractions and magnitudes, a chain into and out of a
    // random middle.
    Shape s{"narrow, wide, narrow, float weights", 12'000, false, {}, {0}};
    const double values[] = {0.1, 0.2, 0.3, 0.7, 1e-3, 1.0 / 3, 2.5, 1e5, 0.0};
    const auto w = [&] { return values[pick(std::size(values))]; };
    for (std::uint32_t i = 0; i < 1000; ++i) s.links.push_back({i, i + 1, w()});
    for (std::uint32_t e = 0; e < 4 * 10'000; ++e) s.links.push_back({1000 + pick(10'000), 1000 + pick(10'000), w()});
    for (std::uint32_t i = 10'999; i + 1 < s.n; ++i) s.links.push_back({i, i + 1, w()});
    shapes.push_back(std::move(s));
  }
  DeviceSearchWidths& widths = device_search_widths_for_testing();
  const DeviceSearchWidths usual = widths;
  const types::ExecutionContext context;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    for (const bool hidden : {false, true}) {
      SCOPED_TRACE(hidden);
      std::vector<NodeSpec> nodes(shape.n);
      for (std::uint32_t i = 0; i < shape.n; ++i) {
        const bool out_of_sight = hidden && i % 97 == 5;
        nodes[i] = {i + 1, {}, {}, 1, out_of_sight ? types::Layer::KNOWLEDGE : types::Layer::OBSERVED};
      }
      std::vector<EdgeSpec> edges;
      std::vector<std::optional<types::ScalarValue>> weights;
      std::vector<double> as_double;
      for (const Link& l : shape.links) {
        edges.push_back(
            {edges.size() + 1, l.from, l.to, 1, static_cast<std::uint8_t>(!hidden || edges.size() % 50 != 7)});
        weights.push_back(shape.integral ? types::ScalarValue::integer(static_cast<std::int64_t>(l.w))
                                         : types::ScalarValue::float_(l.w));
        as_double.push_back(l.w);
      }
      auto g = execution::testing::make_snapshot(nodes, edges);
      set_weights(*g, weights);
      load(g);
      const std::uint8_t layers = hidden ? 5 : 7;
      const Reference ref = reference_graph(*snapshot_, layers);
      for (const std::uint32_t source_row : shape.sources) {
        const auto at = std::ranges::find(ref.visible, source_row);
        ASSERT_NE(at, ref.visible.end());
        const auto source = static_cast<std::uint32_t>(at - ref.visible.begin());
        const auto host = *graph::dijkstra_cancellable(
            ref.outgoing, source, [&](std::uint32_t e) -> types::Result<double> { return as_double[e]; }, context);
        std::vector<std::uint32_t> reached;
        std::vector<std::uint64_t> costs;
        std::vector<std::optional<std::uint32_t>> preds;
        for (std::size_t o = 0; o < host.distances.size(); ++o) {
          if (!host.distances[o]) continue;
          reached.push_back(ref.visible[o]);
          costs.push_back(std::bit_cast<std::uint64_t>(*host.distances[o]));
          preds.push_back(host.predecessors[o] ? std::optional<std::uint32_t>(ref.visible[*host.predecessors[o]])
                                               : std::nullopt);
        }
        GraphProcedureRequest q = request(GraphProcedureKind::WeightedDijkstra, layers);
        q.source = source_row;
        q.parameter = 9;
        for (const DeviceSearchWidths w : {usual, DeviceSearchWidths{1, 1}, DeviceSearchWidths{64, 256}}) {
          SCOPED_TRACE(w.narrow_entries);
          widths = w;
          const auto device = ok<gp::Dijkstra>(q);
          std::vector<std::uint64_t> device_costs;
          for (double c : device.costs) device_costs.push_back(std::bit_cast<std::uint64_t>(c));
          EXPECT_EQ(device.nodes, reached);
          EXPECT_EQ(device_costs, costs);
          EXPECT_EQ(device.predecessors, preds);
        }
        widths = usual;
      }
    }
  }
}

// One component found by the first row's search, and one the search from
// the first row (which only has incoming relationships) does not cover.
TEST_F(DeviceGraphProcedures, ConnectedGraphsAreOneComponent) {
  load(execution::testing::make_snapshot({{1, {}, {}}, {2, {}, {}}, {3, {}, {}}}, {{10, 0, 1}, {11, 1, 2}}));
  EXPECT_EQ(ok<gp::Components>(request(GraphProcedureKind::WeaklyConnectedComponents)).components,
            (std::vector<std::uint32_t>{0, 0, 0}));
  load(execution::testing::make_snapshot({{1, {}, {}}, {2, {}, {}}, {3, {}, {}}}, {{10, 1, 0}, {11, 1, 2}}));
  EXPECT_EQ(ok<gp::Components>(request(GraphProcedureKind::WeaklyConnectedComponents)).components,
            (std::vector<std::uint32_t>{0, 0, 0}));
}

// Component shapes the sampled linking meets at its worst: long chains in
// both directions (deep trees), a large component whose smallest row is
// reached last, many small components beside a large one, a star whose
// centre has only in-relationships, short hops with self-loops and rows
// left alone (many links a row, one row's list joining trees the lane met
// before), and relationships hidden by layer.
TEST_F(DeviceGraphProcedures, ComponentsOfManyShapesAreTheHosts) {
  const std::uint32_t n = 40'000;
  std::mt19937 rng(21);
  using Edges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Shape {
    const char* name;
    Edges edges;
  };
  std::vector<Shape> shapes(7);
  shapes[0].name = "chain upwards";
  shapes[1].name = "chain downwards";
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    shapes[0].edges.push_back({i, i + 1});
    shapes[1].edges.push_back({n - 1 - i, n - 2 - i});
  }
  shapes[2].name = "large component joined to row 0 last";
  for (std::uint32_t e = 0; e < 3 * n; ++e) shapes[2].edges.push_back({1 + rng() % (n - 1), 1 + rng() % (n - 1)});
  shapes[2].edges.push_back({n - 1, 0});
  shapes[3].name = "pairs beside a large component";
  for (std::uint32_t i = 0; i < n / 2; i += 2) shapes[3].edges.push_back({i, i + 1});
  for (std::uint32_t e = 0; e < 2 * n; ++e)
    shapes[3].edges.push_back({n / 2 + rng() % (n / 2), n / 2 + rng() % (n / 2)});
  shapes[4].name = "star into its centre";
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i != n / 3 && i % 7 != 0) shapes[4].edges.push_back({i, n / 3});
  }
  shapes[5].name = "short hops, self-loops and rows alone";
  for (std::uint32_t e = 0; e < 5 * n; ++e) {
    const auto s = static_cast<std::uint32_t>(rng() % n);
    const std::uint32_t t = e % 11 == 0 ? s : std::min<std::uint32_t>(n - 1, s + 1 + rng() % 8);
    if (s % 13 != 4 && t % 13 != 4) shapes[5].edges.push_back({s, t});
  }
  shapes[6].name = "short hops downwards in blocks of 500";
  for (std::uint32_t e = 0; e < 4 * n; ++e) {
    const auto s = static_cast<std::uint32_t>(rng() % n);
    const auto back = static_cast<std::uint32_t>(1 + rng() % 8);
    if (s % 500 >= back) shapes[6].edges.push_back({s, s - back});
  }
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    // Each graph whole, then with one node in 97 in the knowledge layer (out
    // of sight with mask 5) and one relationship in 50 deleted.
    for (const bool hidden : {false, true}) {
      load_shape(n, shape.edges, hidden);
      for (const std::uint8_t layers : {7, 5}) {
        const Reference ref = reference_graph(*snapshot_, layers);
        const types::ExecutionContext context;
        const auto wcc = ok<gp::Components>(request(GraphProcedureKind::WeaklyConnectedComponents, layers));
        EXPECT_EQ(wcc.nodes, ref.visible);
        EXPECT_EQ(wcc.components,
                  graph::weakly_connected_components_cancellable(ref.outgoing, ref.incoming, context)->components);
      }
    }
  }
}

// Component ids over more rows than one block of the numbering: many
// small components and a few spanning blocks, their roots in every block,
// with rows out of sight in some blocks and not others.
TEST_F(DeviceGraphProcedures, ComponentIdsAcrossBlocksAreTheHosts) {
  const std::uint32_t n = 200'000;
  std::mt19937 rng(61);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> links;
  for (std::uint32_t e = 0; e < n / 2; ++e) {
    const auto s = static_cast<std::uint32_t>(rng() % n);
    const std::uint32_t t =
        e % 5 == 0 ? static_cast<std::uint32_t>(rng() % n) : std::min<std::uint32_t>(n - 1, s + 1 + rng() % 4);
    links.push_back({s, t});
  }
  for (const bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "hidden rows" : "whole");
    load_shape(n, links, hidden);
    const std::uint8_t layers = hidden ? 5 : 7;
    const Reference ref = reference_graph(*snapshot_, layers);
    const types::ExecutionContext context;
    const auto wcc = ok<gp::Components>(request(GraphProcedureKind::WeaklyConnectedComponents, layers));
    EXPECT_EQ(wcc.nodes, ref.visible);
    EXPECT_EQ(wcc.components,
              graph::weakly_connected_components_cancellable(ref.outgoing, ref.incoming, context)->components);
    const auto scc = ok<gp::Components>(request(GraphProcedureKind::StronglyConnectedComponents, layers));
    EXPECT_EQ(scc.components,
              graph::strongly_connected_components_cancellable(ref.outgoing, ref.incoming, context)->components);
  }
}

// Strong components of the shapes that take each road of the device
// algorithm: trimming whole chains, the pivot's reach (pushed, then pulled
// once the frontier is large), and colouring what the pivot leaves. Each
// whole and with hidden nodes and relationships, against the host.
TEST_F(DeviceGraphProcedures, StrongComponentsOfManyShapesAreTheHosts) {
  using Edges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Shape {
    const char* name;
    std::uint32_t n;
    Edges edges;
  };
  std::mt19937 rng(33);
  std::vector<Shape> shapes;
  {
    // Cycles of 1 to 7 nodes in row order, joined only from lower to higher
    // cycles, so that none merges: many small components and no giant.
    Shape s{"many small cycles joined one way", 12'000, {}};
    std::vector<std::uint32_t> starts;
    for (std::uint32_t i = 0; i < s.n;) {
      const std::uint32_t len = std::min<std::uint32_t>(1 + rng() % 7, s.n - i);
      starts.push_back(i);
      for (std::uint32_t k = 0; k < len; ++k) s.edges.push_back({i + k, i + (k + 1) % len});
      i += len;
    }
    for (std::uint32_t e = 0; e < 3 * s.n; ++e) {
      std::uint32_t a = rng() % s.n, b = rng() % s.n;
      if (a > b) std::swap(a, b);
      const auto ca = std::upper_bound(starts.begin(), starts.end(), a);
      const auto cb = std::upper_bound(starts.begin(), starts.end(), b);
      if (ca != cb) s.edges.push_back({a, b});
    }
    shapes.push_back(std::move(s));
  }
  {
    Shape up{"chain upwards", 20'000, {}}, down{"chain downwards", 20'000, {}};
    for (std::uint32_t i = 0; i + 1 < up.n; ++i) {
      up.edges.push_back({i, i + 1});
      down.edges.push_back({down.n - 1 - i, down.n - 2 - i});
    }
    shapes.push_back(std::move(up));
    shapes.push_back(std::move(down));
  }
  {
    Shape s{"one cycle downwards", 3'000, {}};
    for (std::uint32_t i = 0; i < s.n; ++i) s.edges.push_back({i, (i + s.n - 1) % s.n});
    shapes.push_back(std::move(s));
  }
  {
    // A random giant on the odd rows, chains into and out of it on the even
    // rows, and small cycles hanging off the chains.
    Shape s{"giant with chains in and out", 20'000, {}};
    for (std::uint32_t e = 0; e < 4 * s.n / 2; ++e)
      s.edges.push_back({1 + 2 * (rng() % (s.n / 2)), 1 + 2 * (rng() % (s.n / 2))});
    for (std::uint32_t i = 0; i + 4 < s.n / 2; i += 4) {
      s.edges.push_back({i, i + 2});
      s.edges.push_back({i + 2, 1 + 2 * (rng() % (s.n / 2))});
      s.edges.push_back({1 + 2 * (rng() % (s.n / 2)), s.n / 2 + i});
      s.edges.push_back({s.n / 2 + i, s.n / 2 + i + 2});
      s.edges.push_back({s.n / 2 + i + 2, s.n / 2 + i});
    }
    shapes.push_back(std::move(s));
  }
  {
    // Two dense blocks joined one way: the pivot takes one, colouring the
    // other; the block with the pivot's larger degrees holds the larger rows.
    Shape s{"two blocks joined one way", 16'000, {}};
    const std::uint32_t half = s.n / 2;
    for (std::uint32_t e = 0; e < 3 * half; ++e) s.edges.push_back({rng() % half, rng() % half});
    for (std::uint32_t e = 0; e < 6 * half; ++e) s.edges.push_back({half + rng() % half, half + rng() % half});
    for (std::uint32_t e = 0; e < 50; ++e) s.edges.push_back({half + rng() % half, rng() % half});
    shapes.push_back(std::move(s));
  }
  {
    // Brooms: a chain whose end fans out to more nodes than one lane follows
    // at once, each fan node feeding a cycle; the fan nodes it leaves go in
    // later rounds.
    Shape s{"brooms into cycles", 9'000, {}};
    for (std::uint32_t base = 0; base + 300 <= s.n; base += 300) {
      for (std::uint32_t i = 0; i < 100; ++i) s.edges.push_back({base + i, base + i + 1});
      for (std::uint32_t f = 0; f < 60; ++f) {
        s.edges.push_back({base + 100, base + 101 + f});
        s.edges.push_back({base + 101 + f, base + 200 + f % 7});
      }
      for (std::uint32_t c = 0; c < 7; ++c) s.edges.push_back({base + 200 + c, base + 200 + (c + 1) % 7});
    }
    shapes.push_back(std::move(s));
  }
  {
    // Self-loops everywhere, parallel pairs both ways, and parallel edges
    // one way only.
    Shape s{"self-loops and parallel edges", 6'000, {}};
    for (std::uint32_t i = 0; i < s.n; ++i) s.edges.push_back({i, i});
    for (std::uint32_t i = 0; i + 1 < s.n; i += 3) {
      s.edges.push_back({i, i + 1});
      s.edges.push_back({i, i + 1});
      s.edges.push_back({i + 1, i});
      if (i + 2 < s.n) {
        s.edges.push_back({i + 1, i + 2});
        s.edges.push_back({i + 1, i + 2});
      }
    }
    shapes.push_back(std::move(s));
  }
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    for (const bool hidden : {false, true}) {
      std::vector<NodeSpec> nodes(shape.n);
      for (std::uint32_t i = 0; i < shape.n; ++i) {
        nodes[i] = {i + 1, {}, {}, 1, hidden && i % 97 == 5 ? types::Layer::KNOWLEDGE : types::Layer::OBSERVED};
      }
      std::vector<EdgeSpec> edges;
      for (const auto& [s, t] : shape.edges) {
        edges.push_back({edges.size() + 1, s, t, 1, static_cast<std::uint8_t>(!hidden || edges.size() % 50 != 7)});
      }
      load(execution::testing::make_snapshot(nodes, edges));
      for (const std::uint8_t layers : {7, 5}) {
        SCOPED_TRACE(static_cast<int>(layers));
        const Reference ref = reference_graph(*snapshot_, layers);
        const types::ExecutionContext context;
        const auto scc = ok<gp::Components>(request(GraphProcedureKind::StronglyConnectedComponents, layers));
        EXPECT_EQ(scc.nodes, ref.visible);
        EXPECT_EQ(scc.components,
                  graph::strongly_connected_components_cancellable(ref.outgoing, ref.incoming, context)->components);
      }
    }
  }
}

// Triangle counts where list lengths differ widely (a hub beside short
// lists, both as the smallest row and as the largest) and where they are
// alike (a clique), against the host.
TEST_F(DeviceGraphProcedures, TrianglesOverUnevenListsAreTheHosts) {
  using Edges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  const std::uint32_t n = 3'000;
  std::mt19937 rng(44);
  struct Shape {
    const char* name;
    Edges edges;
  };
  std::vector<Shape> shapes(3);
  shapes[0].name = "hub at row 0 beside a ring with chords";
  shapes[1].name = "hub at the last row beside a ring with chords";
  for (std::uint32_t i = 1; i + 1 < n; ++i) {
    shapes[0].edges.push_back({0, i});
    shapes[0].edges.push_back({i, 1 + i % (n - 2)});
    shapes[0].edges.push_back({i, 1 + rng() % (n - 2)});
    shapes[1].edges.push_back({i - 1, n - 1});
    shapes[1].edges.push_back({i - 1, i});
    shapes[1].edges.push_back({rng() % (n - 1), i - 1});
  }
  shapes[2].name = "a clique of 60 with random tails";
  for (std::uint32_t a = 0; a < 60; ++a) {
    for (std::uint32_t b = a + 1; b < 60; ++b) shapes[2].edges.push_back({a, b});
  }
  for (std::uint32_t e = 0; e < 2 * n; ++e) shapes[2].edges.push_back({rng() % n, rng() % 80});
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::vector<NodeSpec> nodes(n);
    for (std::uint32_t i = 0; i < n; ++i) nodes[i] = {i + 1, {}, {}};
    std::vector<EdgeSpec> edges;
    for (const auto& [s, t] : shape.edges) edges.push_back({edges.size() + 1, s, t});
    load(execution::testing::make_snapshot(nodes, edges));
    const Reference ref = reference_graph(*snapshot_, 7);
    const types::ExecutionContext context;
    const auto lists = *graph::undirected_neighbors(ref.outgoing, ref.incoming);
    EXPECT_EQ(ok<gp::TriangleCount>(request(GraphProcedureKind::TriangleCount)).count,
              *graph::triangle_count_cancellable(lists, context));
  }
}

TEST_F(DeviceGraphProcedures, EdgelessGraphs) {
  load(execution::testing::make_snapshot({{1, {}, {}}, {2, {}, {}}, {3, {}, {}}}, {}));
  expect_reference(7, 1);
  EXPECT_EQ(ok<gp::Components>(request(GraphProcedureKind::WeaklyConnectedComponents)).components,
            (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(ok<gp::Degree>(request(GraphProcedureKind::Degree)).out_degrees, (std::vector<std::uint32_t>{0, 0, 0}));
}

// A chain of 300 nodes is 299 levels deep. The search walks each reached
// row once, however deep, so the device answers it whether or not the host
// would answer a refusal.
TEST_F(DeviceGraphProcedures, DeepSearchesAreAnsweredOnTheDevice) {
  constexpr std::uint32_t kChain = 300;
  std::vector<execution::testing::NodeSpec> nodes;
  std::vector<execution::testing::EdgeSpec> edges;
  for (std::uint32_t i = 0; i < kChain; ++i) nodes.push_back({i + 1, {}, {}});
  for (std::uint32_t i = 0; i + 1 < kChain; ++i) edges.push_back({1000 + i, i, i + 1});
  load(execution::testing::make_snapshot(nodes, edges));
  GraphProcedureRequest bfs = request(GraphProcedureKind::Bfs);
  GraphProcedureRequest unit = request(GraphProcedureKind::UnitDijkstra);
  GraphProcedureRequest path = request(GraphProcedureKind::ShortestPath);
  path.parameter = kChain - 1;
  for (const bool host_answers : {true, false}) {
    SCOPED_TRACE(host_answers);
    for (GraphProcedureRequest* q : {&bfs, &unit, &path}) q->host_answers_refusals = host_answers;
    const auto all = ok<gp::Bfs>(bfs);
    ASSERT_EQ(all.nodes.size(), kChain);
    EXPECT_EQ(all.distances.back(), kChain - 1);
    EXPECT_EQ(ok<gp::Dijkstra>(unit).costs.back(), kChain - 1);
    EXPECT_EQ(ok<gp::ShortestPath>(path).hops, kChain - 1);
  }
  expect_searches(reference_graph(*snapshot_, 7), 7, 0);

  load(small_graph());
  bfs.host_answers_refusals = true;
  EXPECT_EQ(ok<gp::Bfs>(bfs).distances, (std::vector<std::uint32_t>{0, 1, 2}));
}

// Searches over shapes that take each road of the device's search: wide
// levels pushed by many lanes and pulled from the unreached rows (random,
// a star out of its centre), long narrow ones on the one-lane queue that
// stops and resumes between dispatches (a chain, a grid), a narrow level
// heavy enough that the one lane stops inside it and the many lanes take
// the rest of it (a fan after a chain), and a graph that narrows again after
// a wide middle. Each whole and with hidden nodes and relationships, from
// several sources, against the host. Run with the engines' usual widths
// and with narrow ones, so that these graphs reach every engine.
TEST_F(DeviceGraphProcedures, SearchesOfManyShapesAreTheHosts) {
  const std::uint32_t n = 60'000;
  std::mt19937 rng(33);
  using Edges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Shape {
    const char* name;
    Edges edges;
    std::vector<std::uint32_t> sources;
  };
  std::vector<Shape> shapes;
  {
    Shape s{"random", {}, {0, n / 2}};
    for (std::uint32_t e = 0; e < 3 * n; ++e) s.edges.push_back({rng() % n, rng() % n});
    shapes.push_back(std::move(s));
  }
  {
    Shape s{"chain", {}, {0, n - 10}};
    for (std::uint32_t i = 0; i + 1 < n; ++i) s.edges.push_back({i, i + 1});
    shapes.push_back(std::move(s));
  }
  {
    Shape s{"star out of its centre", {}, {7, 8}};
    for (std::uint32_t i = 0; i < n; ++i) {
      if (i != 7) s.edges.push_back({7, i});
      if (i % 3 == 0) s.edges.push_back({i, rng() % n});
    }
    shapes.push_back(std::move(s));
  }
  {
    // 250 columns: every level a diagonal of at most 250 rows.
    Shape s{"grid", {}, {0, 125}};
    const std::uint32_t w = 250;
    for (std::uint32_t i = 0; i < n; ++i) {
      if ((i + 1) % w != 0) s.edges.push_back({i, i + 1});
      if (i + w < n) s.edges.push_back({i, i + w});
      if (i % w != 0 && i % 5 == 0) s.edges.push_back({i, i - 1});
    }
    shapes.push_back(std::move(s));
  }
  {
    // Rows 0..99 a chain, row 100 fans out to 4,000 rows of 40 entries each.
    Shape s{"heavy fan after a chain", {}, {0}};
    for (std::uint32_t i = 0; i < 100; ++i) s.edges.push_back({i, i + 1});
    for (std::uint32_t i = 0; i < 4000; ++i) {
      s.edges.push_back({100, 101 + i});
      for (int k = 0; k < 40; ++k) s.edges.push_back({101 + i, 4101 + rng() % (n - 4101)});
    }
    shapes.push_back(std::move(s));
  }
  {
    // A random middle between two chains of 5,000 rows.
    Shape s{"narrow, wide, narrow", {}, {0}};
    const std::uint32_t tail = n - 5000;
    for (std::uint32_t i = 0; i < 5000; ++i) s.edges.push_back({i, i + 1});
    for (std::uint32_t e = 0; e < 4 * (tail - 5000); ++e)
      s.edges.push_back({5000 + rng() % (tail - 5000), 5000 + rng() % (tail - 5000)});
    for (std::uint32_t i = tail - 1; i + 1 < n; ++i) s.edges.push_back({i, i + 1});
    shapes.push_back(std::move(s));
  }
  {
    // 100 layers of 600 rows, ids shuffled so that entries' order is not
    // the ids'; each row links to two rows of the next layer, except every
    // fourth, which only links back: many paths of equal length to a row
    // far away, among them rows that lead nowhere nearer.
    Shape s{"layers of equal paths", {}, {}};
    const std::uint32_t w = 600;
    std::vector<std::uint32_t> id(n);
    std::iota(id.begin(), id.end(), 0u);
    std::shuffle(id.begin(), id.end(), rng);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t layer = i / w;
      if (i % 4 == 3 || layer + 1 == n / w) {
        s.edges.push_back({id[i], id[rng() % (layer * w + 1)]});
        continue;
      }
      for (int k = 0; k < 2; ++k) s.edges.push_back({id[i], id[(layer + 1) * w + rng() % w]});
    }
    s.sources = {id[0], id[3 * w + 5]};
    shapes.push_back(std::move(s));
  }
  DeviceSearchWidths& widths = device_search_widths_for_testing();
  const DeviceSearchWidths usual = widths;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    for (const bool hidden : {false, true}) {
      SCOPED_TRACE(hidden);
      load_shape(n, shape.edges, hidden);
      for (const std::uint8_t layers : {7, 5}) {
        if (!hidden && layers == 5) continue;
        const Reference ref = reference_graph(*snapshot_, layers);
        for (const DeviceSearchWidths w : {usual, DeviceSearchWidths{512, 4096}}) {
          SCOPED_TRACE(w.narrow_entries);
          widths = w;
          for (const std::uint32_t source : shape.sources) expect_searches(ref, layers, source, 3);
        }
        widths = usual;
      }
    }
  }
}

TEST_F(DeviceGraphProcedures, RequestsTheDeviceRefuses) {
  load(small_graph());
  GraphProcedureRequest other = request(GraphProcedureKind::Degree);
  other.project = execution::testing::project(2);
  cancel_.cancel();  // the project is checked first
  expect_error(other, ErrorCode::GpuAdmissionFailure, "resident graph procedure targets a different project");
  expect_error(request(GraphProcedureKind::Degree), ErrorCode::Cancelled, "GPU operation cancelled");
  cancel_ = types::CancellationToken();
  GraphProcedureRequest late = request(GraphProcedureKind::WeaklyConnectedComponents);
  late.deadline = types::MonotonicClock::now();
  expect_error(late, ErrorCode::DeadlineExceeded, "GPU graph operation deadline exceeded");

  GraphProcedureRequest b = request(GraphProcedureKind::Bfs);
  b.source = 6;
  expect_error(b, ErrorCode::QueryType, "BFS source is out of bounds");
  expect_error(request(GraphProcedureKind::Degree, 0), ErrorCode::QueryType, "node scan layer mask is empty");
  for (double damping : {1.0, std::nan("")})
    expect_error(page_rank_request(damping), ErrorCode::QueryType, "invalid PageRank configuration");
  expect_error(page_rank_request(0.85, 0.0), ErrorCode::QueryType, "invalid PageRank configuration");
  expect_error(page_rank_request(0.85, 1e-9, 0), ErrorCode::QueryType, "invalid PageRank configuration");
  // Six visible nodes: the row budget is checked before the configuration.
  GraphProcedureRequest small = page_rank_request(1.0);
  small.row_budget = 5;
  expect_error(small, ErrorCode::ResultBudgetExceeded, "graph procedure result exceeds the query row budget");
  small.row_budget = 6;
  expect_error(small, ErrorCode::QueryType, "invalid PageRank configuration");
  GraphProcedureRequest path = request(GraphProcedureKind::ShortestPath);
  path.source = 0;
  path.parameter = 9;
  expect_error(path, ErrorCode::QueryType, "shortest-path target node is out of bounds");
  path.parameter = 5;
  path.row_budget = 0;  // unreachable: the empty path needs no row
  EXPECT_TRUE(ok<gp::ShortestPath>(path).nodes.empty());
  path.parameter = 2;
  expect_error(path, ErrorCode::ResultBudgetExceeded, "shortest path result exceeds the query row budget");
  GraphProcedureRequest unit = request(GraphProcedureKind::UnitDijkstra);
  unit.source = 0;
  unit.row_budget = 0;
  expect_error(unit, ErrorCode::ResultBudgetExceeded, "Dijkstra result exceeds the query row budget");
  GraphProcedureRequest depth = request(GraphProcedureKind::Dfs);
  depth.source = 0;
  depth.row_budget = 2;
  expect_error(depth, ErrorCode::ResultBudgetExceeded, "DFS result exceeds the query row budget");
  depth.source = 6;
  expect_error(depth, ErrorCode::QueryType, "DFS node is out of bounds");
  GraphProcedureRequest unknown = request(GraphProcedureKind::Degree);
  unknown.kind = 13;
  auto refused = run(unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure);
  // A triangle count is one row whatever the graph.
  GraphProcedureRequest triangles = request(GraphProcedureKind::TriangleCount);
  triangles.row_budget = 0;
  expect_error(triangles, ErrorCode::ResultBudgetExceeded, "graph procedure result exceeds the query row budget");
  triangles.row_budget = 1;
  EXPECT_EQ(ok<gp::TriangleCount>(triangles).count, 1u);
  b.source = 0;
  b.row_budget = 2;
  expect_error(b, ErrorCode::ResultBudgetExceeded, "BFS result exceeds the query row budget");
}

TEST_F(DeviceGraphProcedures, AnImageWithoutNodes) {
  load(execution::testing::make_snapshot({}, {}));
  EXPECT_TRUE(ok<gp::Degree>(request(GraphProcedureKind::Degree)).nodes.empty());
  EXPECT_TRUE(ok<gp::Components>(request(GraphProcedureKind::WeaklyConnectedComponents)).nodes.empty());
  EXPECT_TRUE(ok<gp::PageRank>(page_rank_request()).nodes.empty());
  EXPECT_EQ(ok<gp::TriangleCount>(request(GraphProcedureKind::TriangleCount)).count, 0u);
  EXPECT_TRUE(ok<gp::KCore>(request(GraphProcedureKind::KCore)).nodes.empty());
  EXPECT_TRUE(ok<gp::ClusteringCoefficient>(request(GraphProcedureKind::ClusteringCoefficient)).nodes.empty());
  expect_error(page_rank_request(1.0), ErrorCode::QueryType, "invalid PageRank configuration");
  expect_error(request(GraphProcedureKind::Bfs), ErrorCode::QueryType, "BFS source is out of bounds");
  // The empty-image answers come before the layer mask.
  EXPECT_TRUE(ok<gp::Degree>(request(GraphProcedureKind::Degree, 0)).nodes.empty());
}

TEST_F(DeviceGraphProcedures, CorruptMetadataIsAnError) {
  auto g = small_graph();
  g->node_live[2] = 7;
  load(g);
  auto r = run(request(GraphProcedureKind::Degree));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage);
}

// A whole graph takes the one-pass degree, a run of rows per lane written
// straight into the answer: sizes about a run and a group of runs against
// the host's row lengths, then a corrupt row length.
TEST_F(DeviceGraphProcedures, WholeGraphDegreeMatchesTheRowLengths) {
  for (std::uint32_t n : {1u, 63u, 511u, 512u, 513u, 131'071u, 131'073u}) {
    SCOPED_TRACE(n);
    std::mt19937 rng(n);
    std::vector<NodeSpec> nodes;
    for (std::uint32_t i = 0; i < n; ++i) nodes.push_back({i + 1, {}, {}});
    std::vector<EdgeSpec> edges;
    for (std::uint32_t e = 0; e < 2 * n; ++e) {
      edges.push_back({e + 1, static_cast<std::uint32_t>(rng() % n), static_cast<std::uint32_t>(rng() % n)});
    }
    load(execution::testing::make_snapshot(nodes, edges));
    const Reference ref = reference_graph(*snapshot_, 7);
    const auto degree = ok<gp::Degree>(request(GraphProcedureKind::Degree));
    std::vector<std::uint32_t> outs(n), ins(n);
    const auto out = ref.outgoing.offsets(), in = ref.incoming.offsets();
    for (std::uint32_t i = 0; i < n; ++i) {
      outs[i] = out[i + 1] - out[i];
      ins[i] = in[i + 1] - in[i];
    }
    EXPECT_EQ(degree.nodes, ref.visible);
    EXPECT_EQ(degree.out_degrees, outs);
    EXPECT_EQ(degree.in_degrees, ins);
  }

  // Row 100's outgoing range runs backwards.
  auto read = image_->outgoing_offsets->storage_and_layout();
  const auto* metal = std::get_if<tensor::MetalStorage>(&read.storage);
  ASSERT_NE(metal, nullptr);
  auto* offsets = static_cast<std::uint32_t*>(metal->buffer->contents()) + read.layout.start_offset;
  offsets[100] = offsets[101] + 1;
  auto r = run(request(GraphProcedureKind::Degree));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage);
  EXPECT_EQ(r.error().message().rfind("Metal graph directed degree found corrupt resident data", 0), 0u)
      << r.error().message();
}

// Every procedure over an image whose rows are replaced through the
// overlays, the cold rows under them damaged: the answers are the host's
// over the true graph. The graphs: the small one (all visible, so the
// whole-graph degree and PageRank's whole pass), and random ones with
// hidden nodes and relationships, every row or a spread of rows replaced.
TEST_F(DeviceGraphProcedures, ProceduresOverReplacedRowsAreTheHosts) {
  const auto random = [](std::uint32_t seed) {
    return [seed] {
      std::mt19937 rng(seed);
      const std::uint32_t n = 60 + rng() % 300;
      std::vector<NodeSpec> nodes;
      for (std::uint32_t i = 0; i < n; ++i) {
        nodes.push_back(
            {i + 1, {}, {}, static_cast<std::uint8_t>(rng() % 10 != 0), static_cast<types::Layer>(rng() % 3)});
      }
      std::vector<EdgeSpec> edges;
      for (std::uint32_t e = 0; e < 3 * n; ++e) {
        const std::uint32_t s = e % 7 == 0 ? 0 : rng() % n;
        const std::uint32_t t = rng() % 4 == 0 ? rng() % n : (s + rng() % 5) % n;
        edges.push_back({1000 + e, s, t, 1, static_cast<std::uint8_t>(rng() % 8 != 0)});
      }
      return execution::testing::make_snapshot(nodes, edges);
    };
  };
  struct Case {
    const char* name;
    std::function<types::Rc<graph::GraphSnapshot>()> make;
    std::uint32_t stride;
    std::vector<std::uint8_t> layers;
    std::uint32_t source;
  };
  const std::vector<Case> cases = {
      {"small, every row", small_graph, 1, {7}, 0},           {"small, every third row", small_graph, 3, {7}, 1},
      {"random, every row", random(31), 1, {7, 5}, 0},        {"random, every fifth row", random(32), 5, {7, 5}, 3},
      {"random, every second row", random(33), 2, {7, 3}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load_replaced(c.make, c.stride);
    for (std::uint8_t layers : c.layers) {
      SCOPED_TRACE(int(layers));
      expect_reference(layers, c.source);
    }
  }

  // Weighted Dijkstra over replaced rows, weights per relationship row.
  const auto weighted = [random] {
    auto g = random(34)();
    std::vector<std::optional<types::ScalarValue>> weights;
    for (std::size_t e = 0; e < g->edge_ids.size(); ++e) weights.push_back(types::ScalarValue::integer((e * 7) % 5));
    set_weights(*g, weights);
    return g;
  };
  load_replaced(weighted, 1);
  const Reference ref = reference_graph(*snapshot_, 7);
  ASSERT_FALSE(ref.visible.empty());
  GraphProcedureRequest q = request(GraphProcedureKind::WeightedDijkstra);
  q.source = ref.visible[0];
  q.parameter = 9;
  const auto device = ok<gp::Dijkstra>(q);
  const auto host = *graph::dijkstra_cancellable(
      ref.outgoing, 0, [](std::uint32_t e) -> types::Result<double> { return static_cast<double>((e * 7) % 5); },
      types::ExecutionContext());
  std::vector<std::uint32_t> reached;
  std::vector<double> costs;
  std::vector<std::optional<std::uint32_t>> preds;
  for (std::size_t o = 0; o < host.distances.size(); ++o) {
    if (!host.distances[o]) continue;
    reached.push_back(ref.visible[o]);
    costs.push_back(*host.distances[o]);
    preds.push_back(host.predecessors[o] ? std::optional<std::uint32_t>(ref.visible[*host.predecessors[o]])
                                         : std::nullopt);
  }
  EXPECT_GT(reached.size(), 1u);
  EXPECT_EQ(device.nodes, reached);
  EXPECT_EQ(device.costs, costs);
  EXPECT_EQ(device.predecessors, preds);
}

// A damaged trie link on the way to a replaced row the procedure reads is
// corrupt storage, as a malformed cold row is: the strict reading never
// falls back on the row's stale cold entries. Row 0's outgoing link is
// moved past the slot count; every procedure below reads row 0's
// outgoing row.
TEST_F(DeviceGraphProcedures, ADamagedOverlayLinkIsCorruptStorage) {
  struct Case {
    GraphProcedureKind kind;
    std::uint64_t parameter;
  };
  const std::vector<Case> cases = {
      {GraphProcedureKind::Degree, 0},        {GraphProcedureKind::Bfs, 0},
      {GraphProcedureKind::Dfs, 0},           {GraphProcedureKind::ShortestPath, 2},
      {GraphProcedureKind::UnitDijkstra, 0},  {GraphProcedureKind::WeaklyConnectedComponents, 0},
      {GraphProcedureKind::TriangleCount, 0}, {GraphProcedureKind::ClusteringCoefficient, 0},
      {GraphProcedureKind::KCore, 0},         {GraphProcedureKind::Louvain, 0},
  };
  load_replaced(small_graph, 1);
  testing::damage_trie_link(*image_, true, 0, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    GraphProcedureRequest q = request(c.kind);
    q.source = 0;
    q.parameter = c.parameter;
    auto r = run(q);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage) << r.error().message();
  }
  auto r = run(page_rank_request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage) << r.error().message();
}

// A bitmap that disagrees with the overlay: a replaced row's bit cleared
// (its damaged cold row would be read), a bit set for a row the trie lacks,
// or both at once (the count agrees, the marked row fails as it is read).
TEST_F(DeviceGraphProcedures, ABitmapThatDisagreesWithTheTrieIsCorruptStorage) {
  // Stride 4 replaces rows 0, 1 and 4, 5 of each direction; 2 and 3 are cold.
  const std::vector<std::pair<std::string, std::vector<std::uint32_t>>> flips = {
      {"a replaced row's bit cleared", {1}},
      {"a cold row's bit set", {2}},
      {"one moved to another", {1, 2}},
  };
  for (const auto& [name, rows] : flips) {
    for (const bool outgoing : {true, false}) {
      SCOPED_TRACE(name + (outgoing ? " outgoing" : " incoming"));
      load_replaced(small_graph, 4);
      for (const std::uint32_t row : rows) testing::flip_replaced_bit(*image_, outgoing, row);
      // The degrees read both directions, the components the outgoing one
      // and PageRank the incoming one.
      const std::vector<GraphProcedureRequest> runs = {
          request(GraphProcedureKind::Degree),
          outgoing ? request(GraphProcedureKind::WeaklyConnectedComponents) : page_rank_request()};
      for (const GraphProcedureRequest& q : runs) {
        auto r = run(q);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage) << r.error().message();
      }
    }
  }
}

// Through the backend: the device answers an admitted project, and a
// pinned view answers over the image its overlay patched.
TEST(MetalBackendGraphProcedures, AnswerOnTheDeviceAndOverAnOverlay) {
  auto backend = *MetalBackend::with_governor(0, execution::DeviceMemoryGovernor(UINT64_MAX, 0));
  auto g = small_graph();
  ASSERT_TRUE(backend->admit_project(execution::testing::image_of(g, kProject, types::Bookmark{1, 1})));
  const types::CancellationToken cancel;
  auto wcc = backend->execute_graph_procedure(request(GraphProcedureKind::WeaklyConnectedComponents), cancel);
  ASSERT_TRUE(wcc) << wcc.error().message();
  EXPECT_EQ(std::get<gp::Components>(*wcc).components, (std::vector<std::uint32_t>{0, 0, 0, 1, 1, 2}));
  EXPECT_EQ(backend->gate().held_by_me(), 0u);
  auto louvain = backend->execute_graph_procedure(request(GraphProcedureKind::Louvain), cancel);
  ASSERT_TRUE(louvain) << louvain.error().message();
  EXPECT_EQ(std::get<gp::Louvain>(*louvain).communities, (std::vector<std::uint32_t>{0, 0, 0, 1, 1, 2}));

  auto pinned = *backend->pin_project(kProject);
  execution::ResidentProjectDelta delta;
  delta.project = kProject;
  delta.bookmark = types::Bookmark{1, 1};
  ASSERT_TRUE(pinned->apply_project_overlay(std::move(delta)));
  auto overlaid = pinned->execute_graph_procedure(request(GraphProcedureKind::WeaklyConnectedComponents), cancel);
  ASSERT_TRUE(overlaid) << overlaid.error().message();
  EXPECT_EQ(std::get<gp::Components>(*overlaid).components, (std::vector<std::uint32_t>{0, 0, 0, 1, 1, 2}));
  EXPECT_TRUE(backend->execute_graph_procedure(request(GraphProcedureKind::Degree), cancel));
}

// A procedure whose tables do not fit beside the image is refused before it
// makes any: with room for all but one byte of its admission the backend
// declines and the device holds nothing more; with that room and the
// visibility's it answers, holding no more than that room on the device. The kept scratch is emptied first, so a run makes every table.
TEST(MetalBackendGraphProcedures, ARunPastTheGovernorsRoomIsRefusedBeforeItAllocates) {
  const std::uint32_t n = 20'000;
  std::mt19937 rng(9);
  std::vector<NodeSpec> nodes(n);
  for (std::uint32_t i = 0; i < n; ++i) nodes[i] = {i + 1, {}, {}};
  std::vector<EdgeSpec> links;
  for (std::uint32_t e = 0; e < 2 * n; ++e)
    links.push_back({links.size() + 1, static_cast<std::uint32_t>(rng() % n), static_cast<std::uint32_t>(rng() % n)});
  const auto graph = execution::testing::make_snapshot(nodes, links);
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 32;
  const types::CancellationToken cancel;
  // What the image takes of the governor once admitted, and the visibility
  // a run keeps with it (admitted apart from the procedure's scratch).
  std::uint64_t image_bytes = 0, visibility = 0;
  {
    auto probe = *MetalBackend::with_governor(0, execution::DeviceMemoryGovernor(kLimit, 0));
    ASSERT_TRUE(probe->admit_project(execution::testing::image_of(graph, kProject, types::Bookmark{1, 1})));
    image_bytes = kLimit - probe->available_query_scratch_bytes();
    ASSERT_TRUE(probe->execute_graph_procedure(request(GraphProcedureKind::WeaklyConnectedComponents), cancel));
    visibility = kLimit - image_bytes - probe->available_query_scratch_bytes();
  }
  for (const GraphProcedureKind kind :
       {GraphProcedureKind::WeaklyConnectedComponents, GraphProcedureKind::StronglyConnectedComponents,
        GraphProcedureKind::PageRank, GraphProcedureKind::Bfs}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const GraphProcedureRequest q = kind == GraphProcedureKind::PageRank ? page_rank_request() : request(kind);
    const std::uint64_t admitted = graph_procedure_scratch_bytes(static_cast<std::uint32_t>(kind), n, 2 * n);
    for (const bool fits : {false, true}) {
      const std::uint64_t room = fits ? admitted + visibility : admitted - 1;
      auto backend = *MetalBackend::with_governor(0, execution::DeviceMemoryGovernor(image_bytes + room, 0));
      ASSERT_TRUE(backend->admit_project(execution::testing::image_of(graph, kProject, types::Bookmark{1, 1})));
      ASSERT_EQ(backend->available_query_scratch_bytes(), room);
      release_kept_scratch_for_testing(backend->device());
      const mtl::Device& device = *backend->device().device();
      backend->device().device()->reset_buffer_bytes_high_water();
      const std::uint64_t before = device.live_buffer_bytes();
      auto r = backend->execute_graph_procedure(q, cancel);
      EXPECT_EQ(r.has_value(), fits) << (r ? "" : r.error().message());
      // Refused: nothing made. Answered: no more made than the room.
      EXPECT_LE(device.buffer_bytes_high_water() - before, fits ? room : 0);
      if (!fits) {
        EXPECT_EQ(r.error().code(), ErrorCode::GpuAdmissionFailure);
      }
    }
  }
}

// A run's scratch stays in the device's pool afterwards; an admission the
// host is short for gets it back, through the hook the backend gives its
// governor (still there once a pinned backend is gone), and then sees the
// room it made.
TEST(MetalBackendGraphProcedures, AHostShortOfMemoryGetsTheKeptScratchBack) {
  const std::uint32_t n = 20'000;
  std::mt19937 rng(3);
  std::vector<NodeSpec> nodes(n);
  for (std::uint32_t i = 0; i < n; ++i) nodes[i] = {i + 1, {}, {}};
  std::vector<EdgeSpec> links;
  for (std::uint32_t e = 0; e < 2 * n; ++e)
    links.push_back({links.size() + 1, static_cast<std::uint32_t>(rng() % n), static_cast<std::uint32_t>(rng() % n)});
  const auto graph = execution::testing::make_snapshot(nodes, links);
  const types::CancellationToken cancel;
  for (const bool short_after : {false, true}) {
    SCOPED_TRACE(short_after);
    const execution::DeviceMemoryGovernor governor(std::uint64_t{1} << 32, 0);
    auto backend = *MetalBackend::with_governor(0, governor);
    ASSERT_TRUE(backend->admit_project(execution::testing::image_of(graph, kProject, types::Bookmark{1, 1})));
    const mtl::Device& device = *backend->device().device();
    ASSERT_TRUE(backend->execute_graph_procedure(page_rank_request(), cancel));
    // A reader's pinned backend shares the governor and leaves the hook.
    ASSERT_TRUE(backend->pin_project(kProject));
    const std::uint64_t kept = device.live_buffer_bytes();
    // The host has room only once the pool's buffers are freed (or never).
    execution::DeviceMemoryGovernor probe = governor;
    probe.set_host_free_bytes([&] {
      return std::optional<std::uint64_t>(!short_after && device.live_buffer_bytes() < kept ? 1u << 30 : 0u);
    });
    auto staging = probe.reserve_staging(1u << 20);
    EXPECT_EQ(staging.has_value(), !short_after);
    // Everything kept was given back (what is left lives with the image).
    const std::uint64_t left = device.live_buffer_bytes();
    EXPECT_LT(left, kept);
    release_kept_scratch_for_testing(backend->device());
    EXPECT_EQ(device.live_buffer_bytes(), left);
    // The device still answers, from fresh scratch.
    EXPECT_TRUE(backend->execute_graph_procedure(page_rank_request(), cancel));
  }
}

}  // namespace
}  // namespace qv::gpu::graph_procedures_test
