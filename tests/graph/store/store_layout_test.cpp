// Flat snapshots, compaction and the load-time checks and repair.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "graph/store/graph_snapshot.h"
#include "graph/store/graph_store.h"
#include "graph/store_test_util.h"

namespace qv::graph::store_layout_test {
namespace {

using namespace store_test;

TEST(StoreSnapshot, EmptyStore) {
  GraphStore g;
  auto s = g.snapshot();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->outgoing.offsets().size(), 1u);
  EXPECT_EQ(s->incoming.offsets().size(), 1u);
  EXPECT_EQ(s->node_labels.row_count(), 0u);
  EXPECT_EQ(s->resident_bytes(), 8 + s->node_properties.estimated_bytes() + s->edge_properties.estimated_bytes());
}

TEST(StoreSnapshot, LivenessCsrsAndEstimate) {
  GraphStore g = declared_store();
  for (std::uint64_t id = 1; id <= 10; ++id) ASSERT_TRUE(g.insert_node(node(id)));
  ASSERT_TRUE(g.insert_edge(edge(1, 1, 2)));
  ASSERT_TRUE(g.insert_edge(edge(2, 1, 2)));
  ASSERT_TRUE(g.insert_edge(edge(3, 3, 3)));
  ASSERT_TRUE(g.insert_edge(edge(4, 4, 5)));
  auto full = g.snapshot();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->resident_bytes(),
            548 + 8 * 0 + full->node_properties.estimated_bytes() + full->edge_properties.estimated_bytes());
  ASSERT_TRUE(g.delete_node(N(5), true, 2));
  auto s = g.snapshot();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->node_live[4], 0);
  EXPECT_EQ(s->edge_live[3], 0);
  EXPECT_EQ(s->outgoing.offsets().size(), 11u);
  std::vector<std::uint32_t> out0(s->outgoing.edges().begin() + s->outgoing.offsets()[0],
                                  s->outgoing.edges().begin() + s->outgoing.offsets()[1]);
  EXPECT_EQ(out0, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(s->outgoing.offsets()[3] - s->outgoing.offsets()[2], 1u);  // self-loop once per direction
  EXPECT_EQ(s->incoming.offsets()[3] - s->incoming.offsets()[2], 1u);
  EXPECT_EQ(s->revision, 2u);
}

TEST(StoreSnapshot, RelationshipToDeletedEndpointIsInvisibleButLive) {
  GraphStore g = declared_store();
  ASSERT_TRUE(g.insert_node(node(1)));
  ASSERT_TRUE(g.insert_node(node(2)));
  ASSERT_TRUE(g.insert_edge(edge(1, 1, 2)));
  GraphStore::Parts p = g.to_parts();
  p.nodes.tombstones.insert_cow(map_key(0, 1), Unit{});  // stored without detaching
  GraphStore damaged = GraphStore::from_parts(std::move(p));
  EXPECT_TRUE(damaged.visible_edge_triples().empty());
  auto s = damaged.snapshot();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->edge_live[0], 1);
  EXPECT_TRUE(s->outgoing.edges().empty());
}

// The snapshot of a graph large enough to be built side by side, against the
// store read row by row: several labels and none, relabelled nodes, three
// types, deleted relationships, deleted nodes (detached, and one left with
// its relationships as a damaged store holds it), before and after
// compaction.
void expect_snapshot_matches_rows(const GraphStore& g) {
  const std::uint64_t n = g.node_rows();
  const std::uint64_t m = g.edge_rows();
  ASSERT_GT(n + m, std::uint64_t{1} << 17);
  const GraphStore::Parts& parts = g.parts();
  const std::vector<std::uint32_t> sources = parts.edges.sources.to_vec();
  const std::vector<std::uint32_t> targets = parts.edges.targets.to_vec();
  ASSERT_EQ(sources.size(), m);
  std::vector<EdgeTriple> triples;
  std::vector<std::uint8_t> edge_live(m);
  for (std::uint32_t e = 0; e < m; ++e) {
    edge_live[e] = g.edge_is_deleted(e) ? 0 : 1;
    if (edge_live[e] && !g.node_is_deleted(sources[e]) && !g.node_is_deleted(targets[e])) {
      triples.push_back(EdgeTriple{sources[e], targets[e], e});
    }
  }
  EXPECT_EQ(g.visible_edge_triples(), triples);
  auto s = g.snapshot();
  ASSERT_TRUE(s);
  auto out = Csr::build_from(n, triples, false);
  auto in = Csr::build_from(n, triples, true);
  ASSERT_TRUE(out && in);
  for (const auto& [got, want] : {std::pair{&s->outgoing, &*out}, std::pair{&s->incoming, &*in}}) {
    EXPECT_TRUE(std::ranges::equal(got->offsets(), want->offsets()));
    EXPECT_TRUE(std::ranges::equal(got->neighbors(), want->neighbors()));
    EXPECT_TRUE(std::ranges::equal(got->edges(), want->edges()));
  }
  ASSERT_EQ(s->node_labels.row_count(), n);
  std::vector<std::uint8_t> node_live(n);
  for (std::uint32_t r = 0; r < n; ++r) {
    node_live[r] = g.node_is_deleted(r) ? 0 : 1;
    auto list = s->node_labels.get(r);
    ASSERT_TRUE(list) << r;
    ASSERT_TRUE(std::ranges::equal(*list, g.node_labels(r))) << r;
  }
  EXPECT_EQ(s->node_live, node_live);
  EXPECT_EQ(s->edge_live, edge_live);
  EXPECT_EQ(s->node_ids, parts.nodes.ids.to_vec());
  EXPECT_EQ(s->node_layers, parts.nodes.layers.to_vec());
  EXPECT_EQ(s->node_revisions, parts.nodes.revisions.to_vec());
  EXPECT_EQ(s->edge_ids, parts.edges.ids.to_vec());
  EXPECT_EQ(s->edge_sources, sources);
  EXPECT_EQ(s->edge_targets, targets);
  EXPECT_EQ(s->edge_types, parts.edges.types.to_vec());
  EXPECT_EQ(s->edge_layers, parts.edges.layers.to_vec());
  EXPECT_EQ(s->edge_revisions, parts.edges.revisions.to_vec());
  EXPECT_EQ(s->revision, g.revision());
  // The relationship counts, by type and layer, counted in pieces.
  std::map<std::uint64_t, LayerCounts> by_type;
  LayerCounts totals{};
  const std::vector<Layer> layers = parts.edges.layers.to_vec();
  const std::vector<StoreRelationshipTypeId> types = parts.edges.types.to_vec();
  for (std::uint32_t e = 0; e < m; ++e) {
    if (!edge_live[e]) continue;
    const auto l = static_cast<std::size_t>(layers[e]);
    ++totals[l];
    ++by_type[types[e].value][l];
  }
  const types::Rc<RelationshipCounts> counts = g.edge_type_counts();
  EXPECT_EQ(counts->totals, totals);
  EXPECT_EQ(counts->by_type.len(), by_type.size());
  for (const auto& [type, want] : by_type) {
    const LayerCounts* got = counts->by_type.get(map_key(0, type));
    ASSERT_NE(got, nullptr) << type;
    EXPECT_EQ(*got, want) << type;
  }
}

TEST(StoreSnapshot, SideBySideBuildMatchesTheRows) {
  GraphStore g = declared_store();
  constexpr std::uint64_t kNodes = 70'000;
  constexpr std::uint64_t kEdges = 140'000;
  for (std::uint64_t id = 1; id <= kNodes; ++id) {
    std::vector<StoreLabelId> labels;
    if (id % 3 != 0) labels.push_back(L(1 + id % 5));
    if (id % 7 == 0) labels.push_back(L(5));
    ASSERT_TRUE(g.insert_node(node(id, labels, {}, id, id % 11 == 0 ? Layer::KNOWLEDGE : Layer::OBSERVED)));
  }
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t id = 1; id <= kEdges; ++id) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    ASSERT_TRUE(
        g.insert_edge(edge(id, 1 + (x & 0xffff) % kNodes, 1 + (x >> 40) % kNodes, 1 + id % 3, {}, kNodes + id)));
  }
  for (std::uint64_t id = 5; id <= kEdges; id += 97) ASSERT_TRUE(g.delete_edge(E(id), 2 * kNodes + kEdges));
  for (std::uint64_t id = 13; id <= kNodes; id += 1'001)
    ASSERT_TRUE(g.delete_node(N(id), true, 2 * kNodes + kEdges + 1));
  for (std::uint64_t id = 2; id <= kNodes; id += 5'003)
    ASSERT_TRUE(g.add_node_labels(N(id), {L(4)}, 2 * kNodes + kEdges + 2));
  expect_snapshot_matches_rows(g);
  // A node deleted without detaching: its relationships stay live but out
  // of the adjacency.
  GraphStore::Parts p = g.to_parts();
  p.nodes.tombstones.insert_cow(map_key(0, 40'000), Unit{});
  const GraphStore damaged = GraphStore::from_parts(std::move(p));
  expect_snapshot_matches_rows(damaged);
  GraphStore compacted = g;
  ASSERT_TRUE(compacted.compact());
  expect_snapshot_matches_rows(compacted);
}

TEST(StoreSnapshot, EndpointPastTheNodesFailsTheBuild) {
  GraphStore g = declared_store();
  ASSERT_TRUE(g.insert_node(node(1)));
  ASSERT_TRUE(g.insert_node(node(2)));
  ASSERT_TRUE(g.insert_edge(edge(1, 1, 2)));
  GraphStore::Parts p = g.to_parts();
  p.edges.sources = PagedVec<std::uint32_t>();
  p.edges.sources.push(2);
  auto s = GraphStore::from_parts(std::move(p)).snapshot();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "adjacency source is out of bounds");
}

TEST(StoreSnapshot, PresenceTests) {
  GraphStore g = declared_store();
  ASSERT_TRUE(g.insert_node(node(1, {}, {{P(1), I(1)}})));
  ASSERT_TRUE(g.insert_node(node(2)));
  auto s = g.snapshot();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->node_property_is_present(0, P(1)));
  EXPECT_FALSE(s->node_property_is_present(1, P(1)));
  EXPECT_FALSE(s->node_property_is_present(2, P(1)));
  EXPECT_FALSE(s->node_property_is_present(0, P(2)));
}

TEST(StoreCompaction, RenumbersByIdAndDropsDeletedRows) {
  GraphStore g = declared_store();
  ASSERT_TRUE(g.insert_node(node(30, {L(1)}, {{P(1), S("thirty")}})));
  ASSERT_TRUE(g.insert_node(node(10, {}, {{P(1), I(10)}}, 1, Layer::WORKSPACE)));
  ASSERT_TRUE(g.insert_node(node(20)));
  ASSERT_TRUE(g.insert_node(node(7)));
  ASSERT_TRUE(g.insert_edge(edge(2, 30, 10)));
  ASSERT_TRUE(g.insert_edge(edge(1, 20, 30)));
  ASSERT_TRUE(g.insert_edge(edge(3, 7, 20)));
  ASSERT_TRUE(g.set_node_property(N(10), P(1), S("ten"), 2));  // the column turns mixed
  ASSERT_TRUE(g.add_node_labels(N(30), {L(2)}, 2));
  ASSERT_TRUE(g.delete_node(N(7), true, 3));
  ASSERT_TRUE(g.compact());
  EXPECT_EQ(g.layout_version(), 1u);
  EXPECT_EQ(g.revision(), 3u);
  EXPECT_EQ(g.nodes().ids.to_vec(), (std::vector<NodeId>{N(10), N(20), N(30)}));
  EXPECT_EQ(g.edges().ids.to_vec(), (std::vector<EdgeId>{E(1), E(2)}));
  EXPECT_EQ(g.edges().sources.to_vec(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(g.edges().targets.to_vec(), (std::vector<std::uint32_t>{2, 0}));
  EXPECT_EQ(label_values(g.node_labels(2)), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(g.nodes().label_deltas.len(), 0u);
  EXPECT_EQ(g.node_property_kind(P(1)), ColumnKind::String);
  EXPECT_EQ(g.node(N(10))->layer(), Layer::WORKSPACE);
  EXPECT_EQ(g.adjacency().deltas().len(), 0u);
  EXPECT_TRUE(g.validate_structure());
  EXPECT_EQ(g.live_counts(), (LiveCounts{3, 2}));
  EXPECT_EQ(g.change_journal().revision, 0u);
  // The dropped id is free again.
  EXPECT_TRUE(g.insert_node(node(7, {}, {}, 4)));
}

TEST(StoreCompaction, RelationshipsOfUndetachedDeletedNodesAreDropped) {
  GraphStore g = declared_store();
  ASSERT_TRUE(g.insert_node(node(1)));
  ASSERT_TRUE(g.insert_node(node(2)));
  ASSERT_TRUE(g.insert_edge(edge(1, 1, 2)));
  GraphStore::Parts p = g.to_parts();
  p.nodes.tombstones.insert_cow(map_key(0, 0), Unit{});
  GraphStore damaged = GraphStore::from_parts(std::move(p));
  ASSERT_TRUE(damaged.compact());
  EXPECT_EQ(damaged.node_rows(), 1u);
  EXPECT_EQ(damaged.edge_rows(), 0u);
}

TEST(StoreCompaction, LayoutVersionLimit) {
  GraphStore::Parts p = declared_store().to_parts();
  p.layout_version = UINT64_MAX;
  GraphStore g = GraphStore::from_parts(p);
  auto r = g.compact();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::ResultBudgetExceeded);
  EXPECT_EQ(r.error().message(), "graph dense-layout version exhausted");
  p.layout_version = UINT64_MAX - 1;
  GraphStore h = GraphStore::from_parts(p);
  ASSERT_TRUE(h.compact());
  EXPECT_EQ(h.layout_version(), UINT64_MAX);
}

// Compaction leaves out the pages of a fixed column that hold nothing but
// the column's first value (they read it as the fill); a page with another
// value stays. Both in place and with renumbered rows, every value reads as
// before, and later writes land.
TEST(StoreCompaction, UniformPagesAreNotStored) {
  for (bool renumber : {false, true}) {
    SCOPED_TRACE(renumber);
    GraphStore g = declared_store();
    const std::uint64_t n = 5000;  // three pages of revisions, two of layers
    for (std::uint64_t i = 1; i <= n; ++i) {
      const Layer layer = i == 4500 ? Layer::KNOWLEDGE : Layer::OBSERVED;
      ASSERT_TRUE(g.insert_node(node(i, {}, {}, 1, layer)));
    }
    if (renumber) {
      ASSERT_TRUE(g.delete_node(N(2), false, 1));
    }
    ASSERT_TRUE(g.compact());
    const auto* revisions = g.nodes().revisions.directory();
    ASSERT_NE(revisions, nullptr);
    EXPECT_EQ(revisions->page(0), nullptr);
    EXPECT_EQ(revisions->page(2), nullptr);
    const auto* layers = g.nodes().layers.directory();
    EXPECT_EQ(layers->page(0), nullptr);
    EXPECT_NE(layers->page(1), nullptr);
    for (std::uint64_t i = 1; i <= n; ++i) {
      if (renumber && i == 2) continue;
      auto v = g.node(N(i));
      ASSERT_TRUE(v) << i;
      EXPECT_EQ(v->layer(), i == 4500 ? Layer::KNOWLEDGE : Layer::OBSERVED) << i;
      EXPECT_EQ(v->revision(), 1u) << i;
    }
    ASSERT_TRUE(g.set_node_property(N(7), P(1), I(3), 5));
    EXPECT_EQ(g.node(N(7))->revision(), 5u);
    EXPECT_EQ(g.node(N(8))->revision(), 1u);
    ASSERT_TRUE(g.insert_node(node(n + 1, {}, {}, 6)));
    EXPECT_EQ(g.node(N(n + 1))->revision(), 6u);
    EXPECT_TRUE(g.validate_structure());
  }
}

TEST(StoreCompaction, EverythingDeletedLeavesSingleOffsets) {
  GraphStore g = declared_store();
  ASSERT_TRUE(g.insert_node(node(1)));
  ASSERT_TRUE(g.delete_node(N(1), false, 2));
  ASSERT_TRUE(g.compact());
  EXPECT_EQ(g.node_rows(), 0u);
  EXPECT_EQ(g.adjacency().outgoing().offsets().size(), 1u);
}

// A small sound graph whose parts the checks below damage one at a time.
GraphStore::Parts sound_parts() {
  GraphStore g = declared_store();
  EXPECT_TRUE(g.insert_node(node(1)));
  EXPECT_TRUE(g.insert_node(node(2)));
  EXPECT_TRUE(g.insert_node(node(3)));
  EXPECT_TRUE(g.insert_edge(edge(10, 1, 2)));
  EXPECT_TRUE(g.insert_edge(edge(11, 2, 3)));
  EXPECT_TRUE(g.insert_edge(edge(12, 3, 1)));
  return g.to_parts();
}

TEST(StoreValidation, SoundGraphPassesAndRepairsNothing) {
  GraphStore g = GraphStore::from_parts(sound_parts());
  EXPECT_TRUE(g.validate_structure());
  auto q = g.quarantine_invalid_relationships();
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, 0u);
  EXPECT_EQ(g.layout_version(), 0u);
  GraphStore empty;
  EXPECT_TRUE(empty.validate_structure());
}

TEST(StoreValidation, DamagedGraphs) {
  struct Case {
    const char* name;
    void (*damage)(GraphStore::Parts&);
    const char* validation;
    std::optional<std::uint64_t> quarantined;  // none: the repair fails too
  };
  const Case cases[] = {
      {"extra node layer", [](GraphStore::Parts& p) { p.nodes.layers.push(Layer::OBSERVED); },
       "canonical node fixed columns have different cardinalities", std::nullopt},
      {"short edge types", [](GraphStore::Parts& p) { p.edges.types = PagedVec<StoreRelationshipTypeId>(); },
       "canonical relationship fixed columns have different cardinalities", std::nullopt},
      {"repeated node id", [](GraphStore::Parts& p) { *p.nodes.ids.get_mut(2) = N(1); },
       "canonical node ID columns or lookup are inconsistent", std::nullopt},
      {"endpoint deleted", [](GraphStore::Parts& p) { p.nodes.tombstones.insert_cow(map_key(0, 2), Unit{}); },
       "canonical relationship row 1 has an out-of-bounds endpoint: source=1 target=2 nodes=3", 2},
      {"undeclared type", [](GraphStore::Parts& p) { *p.edges.types.get_mut(1) = T(99); },
       "canonical relationship row 1 has invalid identity or schema", 1},
      {"repeated edge id, lookup names the first", [](GraphStore::Parts& p) { *p.edges.ids.get_mut(2) = E(10); },
       "canonical relationship row 2 has invalid identity or schema", 1},
      {"repeated edge id, lookup names the second",
       [](GraphStore::Parts& p) {
         *p.edges.ids.get_mut(2) = E(10);
         p.edges.lookup.insert_cow(id_row_key(10), 2u);
       },
       "canonical relationship row 0 has invalid identity or schema", 2},
      {"deleted relationship still in the adjacency",
       [](GraphStore::Parts& p) { p.edges.tombstones.insert_cow(map_key(0, 0), Unit{}); },
       "canonical outgoing adjacency differs at node row 0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphStore::Parts p = sound_parts();
    c.damage(p);
    GraphStore g = GraphStore::from_parts(std::move(p));
    auto v = g.validate_structure();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code(), ErrorCode::CorruptStorage);
    EXPECT_EQ(v.error().message(), c.validation);
    const std::uint64_t layout = g.layout_version();
    auto q = g.quarantine_invalid_relationships();
    if (!c.quarantined) {
      ASSERT_FALSE(q);
      EXPECT_EQ(q.error().message(), c.validation);
      continue;
    }
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(*q, *c.quarantined);
    EXPECT_TRUE(g.validate_structure());
    EXPECT_EQ(g.layout_version(), *c.quarantined > 0 ? layout + 1 : layout);
    if (*c.quarantined > 0) {
      EXPECT_TRUE(g.edges().tombstones.empty());
    }
  }
}

}  // namespace
// Graphs of several blocks of relationship rows, the rows checked block by
// block side by side: with deletions spread over the blocks a sound graph
// passes (every kept row compared with the adjacency), and of two damaged rows
// in different blocks the lower is reported, whichever check it fails.
TEST(StoreValidation, ManyBlocksReportTheLowestDamagedRow) {
  constexpr std::uint64_t kNodes = 1000;
  constexpr std::uint64_t kEdges = 3 * 65536 + 123;
  GraphStore g = declared_store();
  for (std::uint64_t i = 1; i <= kNodes; ++i) ASSERT_TRUE(g.insert_node(node(i)));
  for (std::uint64_t e = 0; e < kEdges; ++e) {
    ASSERT_TRUE(g.insert_edge(edge(100000 + e, 1 + e % kNodes, 1 + (e * 7919) % kNodes)));
  }
  for (std::uint64_t e = 5; e < kEdges; e += 997) ASSERT_TRUE(g.delete_edge(E(100000 + e), 2));
  const GraphStore::Parts sound = g.to_parts();
  {
    GraphStore copy = GraphStore::from_parts(GraphStore::Parts(sound));
    auto v = copy.validate_structure();
    EXPECT_TRUE(v) << v.error().message();
  }
  struct Case {
    const char* name;
    void (*damage)(GraphStore::Parts&);
    const char* validation;
  };
  const Case cases[] = {
      {"undeclared types in two blocks",
       [](GraphStore::Parts& p) {
         *p.edges.types.get_mut(140000) = T(99);
         *p.edges.types.get_mut(70001) = T(99);
       },
       "canonical relationship row 70001 has invalid identity or schema"},
      {"an endpoint past the nodes after a bad identity",
       [](GraphStore::Parts& p) {
         *p.edges.ids.get_mut(150000) = E(100000);
         *p.edges.sources.get_mut(65536) = 5000;
       },
       "canonical relationship row 65536 has an out-of-bounds endpoint: source=5000 target=584 nodes=1000"},
      {"the last row and a row of the last block",
       [](GraphStore::Parts& p) {
         *p.edges.targets.get_mut(kEdges - 1) = 7000;
         *p.edges.types.get_mut(3 * 65536 + 2) = T(99);
       },
       "canonical relationship row 196610 has invalid identity or schema"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphStore::Parts p = sound;
    c.damage(p);
    auto v = GraphStore::from_parts(std::move(p)).validate_structure();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.validation);
  }
}

// Node rows are checked for their identity in blocks side by side: with
// deletions spread over the blocks (a deleted row's filing is not checked) a
// sound graph passes, and damage in any one block is refused.
TEST(StoreValidation, NodeIdentityOverManyBlocks) {
  constexpr std::uint64_t kNodes = 3 * 65536 + 123;
  GraphStore g = declared_store();
  for (std::uint64_t i = 1; i <= kNodes; ++i) ASSERT_TRUE(g.insert_node(node(i)));
  for (std::uint64_t i = 1; i < kNodes; i += 20011) ASSERT_TRUE(g.insert_edge(edge(i, i, i + 1)));
  for (std::uint64_t i = 7; i <= kNodes; i += 991) ASSERT_TRUE(g.delete_node(N(i), true, 2));
  const GraphStore::Parts sound = g.to_parts();
  struct Case {
    const char* name;
    void (*damage)(GraphStore::Parts&);
    bool refused;
  };
  const Case cases[] = {
      {"sound", [](GraphStore::Parts&) {}, false},
      {"the filing names another row for a deleted row's id",
       [](GraphStore::Parts& p) { p.nodes.lookup.insert_cow(id_row_key(7 + 991 * 150), 3u); }, false},
      {"the last row repeats the first's id", [](GraphStore::Parts& p) { *p.nodes.ids.get_mut(kNodes - 1) = N(1); },
       true},
      {"a row of the second block repeats an id of the first",
       [](GraphStore::Parts& p) { *p.nodes.ids.get_mut(65536 + 300) = N(65536 + 300); }, true},
      {"the filing names another row for an id of the third block",
       [](GraphStore::Parts& p) { p.nodes.lookup.insert_cow(id_row_key(2 * 65536 + 42), 3u); }, true},
      {"damage in two blocks",
       [](GraphStore::Parts& p) {
         *p.nodes.ids.get_mut(2) = N(1);
         *p.nodes.ids.get_mut(3 * 65536 + 5) = N(1);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphStore::Parts p = sound;
    c.damage(p);
    auto v = GraphStore::from_parts(std::move(p)).validate_structure();
    if (!c.refused) {
      EXPECT_TRUE(v) << v.error().message();
      continue;
    }
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code(), ErrorCode::CorruptStorage);
    EXPECT_EQ(v.error().message(), "canonical node ID columns or lookup are inconsistent");
  }
}

// An adjacency that is only a log of inserts (a store loaded since its last
// compaction) passes or fails the check as the row by row comparison decides,
// whether the log is exactly the relationships in row order or differs from
// them anywhere: in order, in kind, in a pair, in length or by a repeat.
TEST(StoreValidation, AnAdjacencyOfInsertsAloneIsCheckedAsItsRows) {
  using Log = PagedVec<AdjacencyDelta>;
  const auto with_log = [](GraphStore::Parts p, void (*edit)(Log&)) {
    const Adjacency& sound = p.adjacency->value;
    EXPECT_TRUE(sound.outgoing().neighbors().empty() && sound.incoming().neighbors().empty());
    EXPECT_EQ(sound.deltas().len(), p.edges.ids.len());
    Log log = sound.deltas();
    edit(log);
    auto box = types::Rc<AdjacencyBox>::make();
    box->value = Adjacency(Csr(), Csr(), std::move(log));
    p.adjacency = std::move(box);
    return GraphStore::from_parts(std::move(p)).validate_structure();
  };
  struct Case {
    const char* name;
    void (*edit)(Log&);
    const char* validation;  // none: passes
  };
  // Rows 0 -> 1, 1 -> 2 and 2 -> 0.
  const Case small[] = {
      {"as loaded", [](Log&) {}, nullptr},
      {"two changes swapped", [](Log& l) { std::swap(*l.get_mut(0), *l.get_mut(2)); }, nullptr},
      {"a repeated insert", [](Log& l) { l.push(AdjacencyDelta::insert(1, 2, 1)); }, nullptr},
      {"another target", [](Log& l) { *l.get_mut(1) = AdjacencyDelta::insert(1, 0, 1); },
       "canonical incoming adjacency differs at node row 0"},
      {"a deletion in place of the insert", [](Log& l) { *l.get_mut(1) = AdjacencyDelta::remove(1, 2, 1); },
       "canonical outgoing adjacency differs at node row 1"},
      {"another relationship row", [](Log& l) { *l.get_mut(2) = AdjacencyDelta::insert(2, 0, 1); },
       "canonical incoming adjacency differs at node row 0"},
      {"the last change missing",
       [](Log& l) {
         Log shorter;
         shorter.push(*l.get(0));
         shorter.push(*l.get(1));
         l = shorter;
       },
       "canonical incoming adjacency differs at node row 0"},
  };
  for (const Case& c : small) {
    SCOPED_TRACE(c.name);
    auto v = with_log(sound_parts(), c.edit);
    if (c.validation == nullptr) {
      EXPECT_TRUE(v) << v.error().message();
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), c.validation);
    }
  }
  // Long enough to be compared in blocks side by side; row 0 is the source
  // of relationship 40000.
  constexpr std::uint64_t kNodes = 40000;
  constexpr std::uint64_t kEdges = 70000;
  GraphStore g = declared_store();
  for (std::uint64_t i = 1; i <= kNodes; ++i) ASSERT_TRUE(g.insert_node(node(i)));
  for (std::uint64_t e = 0; e < kEdges; ++e) {
    ASSERT_TRUE(g.insert_edge(edge(100000 + e, 1 + (e * 7) % kNodes, 1 + (e * 13 + 1) % kNodes)));
  }
  const GraphStore::Parts loaded = g.to_parts();
  const Case large[] = {
      {"as loaded", [](Log&) {}, nullptr},
      {"another target in the middle",
       [](Log& l) {
         AdjacencyDelta& d = *l.get_mut(40000);
         d.target = (d.target + 1) % kNodes;
       },
       "canonical outgoing adjacency differs at node row 0"},
  };
  for (const Case& c : large) {
    SCOPED_TRACE(c.name);
    auto v = with_log(loaded, c.edit);
    if (c.validation == nullptr) {
      EXPECT_TRUE(v) << v.error().message();
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), c.validation);
    }
  }
}

// The adjacency of many node rows is compared with the rows in blocks side
// by side: the first differing row reported is the lowest of either side,
// outgoing first at the same row, wherever the blocks fall.
TEST(StoreValidation, AdjacencyComparedInBlocksReportsTheLowestRow) {
  constexpr std::uint64_t kNodes = 40000;
  constexpr std::uint64_t kEdges = 70000;
  GraphStore g = declared_store();
  for (std::uint64_t i = 1; i <= kNodes; ++i) ASSERT_TRUE(g.insert_node(node(i)));
  for (std::uint64_t e = 0; e < kEdges; ++e) {
    ASSERT_TRUE(g.insert_edge(edge(100000 + e, 1 + (e * 7) % kNodes, 1 + (e * 13 + 1) % kNodes)));
  }
  // Relationships of chosen endpoint rows, rows kEdges + k.
  const std::pair<std::uint64_t, std::uint64_t> chosen[] = {
      {30000, 30001}, {20000, 20002}, {39000, 17000}, {16384, 16384}, {5, 39999}};
  for (std::size_t k = 0; k < std::size(chosen); ++k) {
    ASSERT_TRUE(g.insert_edge(edge(900000 + k, chosen[k].first + 1, chosen[k].second + 1)));
  }
  const GraphStore::Parts sound = g.to_parts();
  {
    auto v = GraphStore::from_parts(GraphStore::Parts(sound)).validate_structure();
    EXPECT_TRUE(v) << v.error().message();
  }
  struct Case {
    std::vector<std::size_t> deleted;  // of the chosen, marked deleted while still adjacent
    const char* validation;
  };
  const Case cases[] = {
      {{0, 1}, "canonical outgoing adjacency differs at node row 20000"},
      {{2}, "canonical incoming adjacency differs at node row 17000"},
      {{0, 2}, "canonical incoming adjacency differs at node row 17000"},
      {{3, 0}, "canonical outgoing adjacency differs at node row 16384"},
      {{4, 1}, "canonical outgoing adjacency differs at node row 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.validation);
    GraphStore::Parts p = sound;
    for (std::size_t k : c.deleted) p.edges.tombstones.insert_cow(map_key(0, kEdges + k), Unit{});
    auto v = GraphStore::from_parts(std::move(p)).validate_structure();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.validation);
  }
}

}  // namespace qv::graph::store_layout_test
