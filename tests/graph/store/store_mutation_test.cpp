#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "graph/store/graph_store.h"
#include "graph/store_test_util.h"

namespace qv::graph::store_mutation_test {
namespace {

using namespace store_test;

TEST(StoreMutation, InsertNodeStoresSortedLabelsAndProperties) {
  GraphStore g = declared_store();
  auto row = g.insert_node(node(10, {L(3), L(1), L(3)}, {{P(2), S("b")}, {P(1), I(7)}}, 4));
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(*row, 0u);
  auto v = g.node(N(10));
  ASSERT_TRUE(v);
  EXPECT_EQ(label_values(v->labels()), (std::vector<std::uint64_t>{1, 3}));
  auto props = v->properties();
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props[0].first, P(1));
  EXPECT_EQ(props[0].second, I(7));
  EXPECT_EQ(props[1].second, S("b"));
  EXPECT_EQ(v->revision(), 4u);
  EXPECT_EQ(g.revision(), 4u);
  EXPECT_EQ(g.live_counts(), (LiveCounts{1, 0}));
  EXPECT_EQ(g.label_node_count(L(3), LayerMask::all()), 1u);
}

// The writer applies a statement's mutations where they lie and frees them
// afterwards, elsewhere: what the store keeps must not point into them.
TEST(StoreMutation, InPlaceApplyKeepsNothingOfItsInput) {
  const std::string long_text(200, 'x');
  auto batch = [&] {
    std::vector<GraphMutation> b;
    b.push_back(mutation::DeclareLabel{"Fresh" + long_text, L(9)});
    b.push_back(mutation::InsertNode{node(1, {L(3), L(9), L(1), L(3)}, {{P(4), S(long_text + "a")}, {P(2), I(5)}}, 2)});
    b.push_back(mutation::InsertNode{node(2, {}, {{P(1), S("short")}, {P(3), S(long_text + "b")}}, 2)});
    b.push_back(mutation::InsertEdge{edge(7, 2, 1, 2, {{P(5), S(long_text + "c")}, {P(1), I(-1)}}, 3)});
    b.push_back(mutation::AddNodeLabels{N(2), {L(5), L(2), L(5)}, 3});
    b.push_back(mutation::SetNodeProperty{N(2), P(2), S(long_text + "d"), 4});
    b.push_back(mutation::RemoveNodeLabels{N(1), {L(3)}, 4});
    return b;
  };
  GraphStore by_value = declared_store();
  for (GraphMutation& m : batch()) ASSERT_TRUE(by_value.apply(std::move(m)));

  GraphStore in_place = declared_store();
  {
    std::vector<GraphMutation> spent = batch();
    for (GraphMutation& m : spent) ASSERT_TRUE(in_place.apply_in_place(m));
  }
  EXPECT_EQ(in_place.catalog().label_name(LabelId{9}), std::optional<std::string_view>("Fresh" + long_text));
  for (std::uint64_t id : {1, 2}) {
    SCOPED_TRACE(id);
    auto a = in_place.node(N(id));
    auto b = by_value.node(N(id));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(label_values(a->labels()), label_values(b->labels()));
    EXPECT_EQ(a->properties(), b->properties());
    EXPECT_EQ(a->revision(), b->revision());
  }
  EXPECT_EQ(label_values(in_place.node(N(1))->labels()), (std::vector<std::uint64_t>{1, 9}));
  EXPECT_EQ(in_place.node(N(2))->properties(),
            (std::vector<PropertyPair>{{P(1), S("short")}, {P(2), S(long_text + "d")}, {P(3), S(long_text + "b")}}));
  auto e = in_place.edge(E(7));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->properties(), (std::vector<PropertyPair>{{P(1), I(-1)}, {P(5), S(long_text + "c")}}));
  EXPECT_EQ(e->properties(), by_value.edge(E(7))->properties());
  EXPECT_EQ(in_place.label_node_count(L(3), LayerMask::all()), 0u);
  EXPECT_EQ(in_place.label_node_count(L(5), LayerMask::all()), 1u);
  EXPECT_EQ(in_place.revision(), 4u);
}

TEST(StoreMutation, RefusedMutationsChangeNothing) {
  struct Case {
    const char* name;
    GraphMutation mutation;
    ErrorCode code;
    const char* message;
  };
  const Case cases[] = {
      {"existing id", mutation::InsertNode{node(1, {}, {}, 5)}, ErrorCode::TransactionConflict,
       "node ID already exists"},
      {"deleted id", mutation::InsertNode{node(3, {}, {}, 5)}, ErrorCode::TransactionConflict,
       "node ID already exists"},
      {"node revision", mutation::InsertNode{node(9, {}, {}, 4)}, ErrorCode::InvalidData,
       "node revision moves graph state backwards"},
      {"duplicate property", mutation::InsertNode{node(9, {}, {{P(1), I(1)}, {P(1), I(1)}}, 5)}, ErrorCode::InvalidData,
       "node input contains a duplicate property"},
      {"undeclared label", mutation::InsertNode{node(9, {L(77)}, {}, 5)}, ErrorCode::InvalidData,
       "node input references undeclared schema IDs"},
      {"undeclared property", mutation::InsertNode{node(9, {}, {{P(77), I(1)}}, 5)}, ErrorCode::InvalidData,
       "node input references undeclared schema IDs"},
      {"edge id", mutation::InsertEdge{edge(1, 1, 2, 1, {}, 5)}, ErrorCode::TransactionConflict,
       "relationship ID already exists"},
      {"edge revision", mutation::InsertEdge{edge(9, 1, 2, 1, {}, 4)}, ErrorCode::InvalidData,
       "relationship revision moves graph state backwards"},
      {"edge to deleted node", mutation::InsertEdge{edge(9, 1, 3, 1, {}, 5)}, ErrorCode::QueryType,
       "node does not exist"},
      {"edge undeclared type", mutation::InsertEdge{edge(9, 1, 2, 9, {}, 5)}, ErrorCode::InvalidData,
       "relationship input references undeclared schema IDs"},
      {"edge duplicate property", mutation::InsertEdge{edge(9, 1, 2, 1, {{P(2), I(1)}, {P(2), I(2)}}, 5)},
       ErrorCode::InvalidData, "relationship input contains a duplicate property"},
      {"set property revision", mutation::SetNodeProperty{N(1), P(1), I(1), 4}, ErrorCode::InvalidData,
       "mutation revision moves graph state backwards"},
      {"set undeclared property", mutation::SetNodeProperty{N(1), P(77), I(1), 5}, ErrorCode::InvalidData,
       "node property ID is undeclared"},
      {"set on deleted node", mutation::SetNodeProperty{N(3), P(1), I(1), 5}, ErrorCode::QueryType,
       "node does not exist"},
      {"edge property on missing edge", mutation::SetEdgeProperty{E(42), P(1), I(1), 5}, ErrorCode::QueryType,
       "relationship does not exist"},
      {"edge property undeclared", mutation::SetEdgeProperty{E(1), P(77), I(1), 5}, ErrorCode::InvalidData,
       "relationship property ID is undeclared"},
      {"undeclared label before lookup", mutation::AddNodeLabels{N(404), {L(77)}, 5}, ErrorCode::InvalidData,
       "node label ID is undeclared"},
      {"remove undeclared label", mutation::RemoveNodeLabels{N(1), {L(77)}, 5}, ErrorCode::InvalidData,
       "node label ID is undeclared"},
      {"delete with relationships", mutation::DeleteNode{N(1), false, 5}, ErrorCode::QueryType,
       "node still has relationships"},
      {"delete missing node", mutation::DeleteNode{N(404), true, 5}, ErrorCode::QueryType, "node does not exist"},
      {"delete edge twice", mutation::DeleteEdge{E(2), 5}, ErrorCode::QueryType, "relationship does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphStore g = declared_store();
    ASSERT_TRUE(g.insert_node(node(1, {L(1)}, {}, 1)));
    ASSERT_TRUE(g.insert_node(node(2, {}, {}, 1)));
    ASSERT_TRUE(g.insert_node(node(3, {}, {}, 1)));
    ASSERT_TRUE(g.insert_edge(edge(1, 1, 2)));
    ASSERT_TRUE(g.insert_edge(edge(2, 2, 1)));
    ASSERT_TRUE(g.delete_edge(E(2), 5));
    ASSERT_TRUE(g.delete_node(N(3), false, 5));
    const LiveCounts live = g.live_counts();
    const std::uint64_t labelled = g.label_node_count(L(1), LayerMask::all());
    auto r = g.apply(c.mutation);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(r.error().retryable());
    EXPECT_EQ(g.revision(), 5u);
    EXPECT_EQ(g.live_counts(), live);
    EXPECT_EQ(g.label_node_count(L(1), LayerMask::all()), labelled);
    EXPECT_EQ(g.node_rows(), 3u);
    EXPECT_EQ(g.edge_rows(), 2u);
    EXPECT_EQ(g.node(N(1))->revision(), 1u);
  }
}

// Each label, property and relationship type id a mutation uses must be
// declared, whether its space's ids run from 0 without a gap or not.
TEST(StoreMutation, UsedIdsMustBeDeclaredWithOrWithoutGaps) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> declared;  // each space's ids, in declaration order
    std::uint64_t used;
    bool accepted;
  };
  const Case cases[] = {
      {"from 0, the last", {0, 1, 2}, 2, true},
      {"from 0, the next", {0, 1, 2}, 3, false},
      {"in a gap", {0, 1, 3}, 2, false},
      {"past a gap", {0, 1, 3}, 3, true},
      {"declared out of order", {2, 0, 1}, 1, true},
      {"below the first", {1, 2, 3}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphStore g;
    for (std::uint64_t id : c.declared) {
      const std::string n = std::to_string(id);
      ASSERT_TRUE(g.apply(mutation::DeclareLabel{"L" + n, L(id)}));
      ASSERT_TRUE(g.apply(mutation::DeclareProperty{"p" + n, P(id)}));
      ASSERT_TRUE(g.apply(mutation::DeclareRelationshipType{"T" + n, T(id)}));
    }
    ASSERT_TRUE(g.insert_node(node(100)));
    EXPECT_EQ(g.insert_node(node(1, {L(c.used)})).has_value(), c.accepted) << "node label";
    EXPECT_EQ(g.insert_node(node(2, {}, {{P(c.used), I(1)}})).has_value(), c.accepted) << "node property";
    EXPECT_EQ(g.insert_edge(edge(1, 100, 100, c.used)).has_value(), c.accepted) << "relationship type";
    EXPECT_EQ(g.apply(mutation::SetNodeProperty{N(100), P(c.used), I(2), 1}).has_value(), c.accepted) << "set";
    EXPECT_EQ(g.apply(mutation::AddNodeLabels{N(100), {L(c.used)}, 1}).has_value(), c.accepted) << "add label";
  }
}

// A stored lookup may name a row past the node rows; such an id is no node,
// and no mutation through it may touch the store.
TEST(StoreMutation, LookupEntryPastTheRowsIsNoNode) {
  GraphStore good = declared_store();
  ASSERT_TRUE(good.insert_node(node(1, {L(1)}, {}, 1)));
  GraphStore::Parts parts = good.to_parts();
  parts.nodes.lookup.insert_cow(id_row_key(99), 7);
  const GraphMutation mutations[] = {
      mutation::SetNodeProperty{N(99), P(1), I(1), 5}, mutation::AddNodeLabels{N(99), {L(2)}, 5},
      mutation::RemoveNodeLabels{N(99), {L(1)}, 5},    mutation::DeleteNode{N(99), true, 5},
      mutation::InsertEdge{edge(9, 1, 99, 1, {}, 5)},
  };
  for (const GraphMutation& m : mutations) {
    SCOPED_TRACE(m.index());
    GraphStore g = GraphStore::from_parts(parts);
    EXPECT_FALSE(g.node(N(99)).has_value());
    auto r = g.apply(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::QueryType);
    EXPECT_EQ(r.error().message(), "node does not exist");
    EXPECT_EQ(g.revision(), 1u);
    EXPECT_EQ(g.node_rows(), 1u);
    EXPECT_EQ(g.edge_rows(), 0u);
    EXPECT_EQ(g.nodes().label_deltas.len(), 1u);
    EXPECT_EQ(g.label_node_count(L(2), LayerMask::all()), 0u);
  }
}

TEST(StoreMutation, EqualRevisionIsAccepted) {
  GraphStore g = declared_store();
  ASSERT_TRUE(g.insert_node(node(1, {}, {}, 3)));
  ASSERT_TRUE(g.insert_node(node(2, {}, {}, 3)));
  EXPECT_EQ(g.revision(), 3u);
}

TEST(StoreMutation, DetachDeleteRemovesSelfLoopOnce) {
  GraphStore g = declared_store();
  ASSERT_TRUE(g.insert_node(node(1, {L(2)})));
  ASSERT_TRUE(g.insert_edge(edge(5, 1, 1)));
  auto refused = g.delete_node(N(1), false, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "node still has relationships");
  ASSERT_TRUE(g.delete_node(N(1), true, 2));
  EXPECT_EQ(g.live_counts(), (LiveCounts{0, 0}));
  EXPECT_EQ(g.edge_count_in_layers(LayerMask::all()), 0u);
  EXPECT_EQ(g.label_node_count(L(2), LayerMask::all()), 0u);
  EXPECT_FALSE(g.node(N(1)));
  EXPECT_TRUE(g.node_is_deleted(0));
  EXPECT_TRUE(g.node_row(N(1)));  // the identifier stays taken
  auto again = g.insert_node(node(1, {}, {}, 3));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "node ID already exists");
}

TEST(StoreMutation, DetachDeleteStampsEveryRelationshipWithTheNodeRevision) {
  GraphStore g = declared_store();
  ASSERT_TRUE(g.insert_node(node(1, {}, {}, 1, Layer::OBSERVED)));
  ASSERT_TRUE(g.insert_node(node(2, {}, {}, 1, Layer::KNOWLEDGE)));
  ASSERT_TRUE(g.insert_edge(edge(7, 1, 2, 1, {}, 1, Layer::WORKSPACE)));
  ASSERT_TRUE(g.insert_edge(edge(8, 2, 1, 2, {}, 1, Layer::KNOWLEDGE)));
  ASSERT_TRUE(g.delete_node(N(1), true, 9));
  EXPECT_TRUE(g.edge_is_deleted(0));
  EXPECT_TRUE(g.edge_is_deleted(1));
  EXPECT_EQ(*g.edges().revisions.get(0), 9u);
  EXPECT_EQ(*g.edges().revisions.get(1), 9u);
  EXPECT_EQ(g.live_counts(), (LiveCounts{1, 0}));
  EXPECT_EQ(g.relationship_count(T(1), LayerMask::all()), 0u);
}

TEST(StoreMutation, LabelChangesKeepCountsExact) {
  GraphStore g = declared_store();
  ASSERT_TRUE(g.insert_node(node(1, {L(1)}, {}, 1, Layer::KNOWLEDGE)));
  ASSERT_TRUE(g.add_node_labels(N(1), {L(3), L(1), L(2)}, 2));
  EXPECT_EQ(label_values(g.node_labels(0)), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(g.label_node_count(L(1), LayerMask::knowledge()), 1u);
  EXPECT_EQ(g.label_node_count(L(2), LayerMask::knowledge()), 1u);
  ASSERT_TRUE(g.remove_node_labels(N(1), {L(2), L(5)}, 3));
  EXPECT_EQ(label_values(g.node_labels(0)), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(g.label_node_count(L(2), LayerMask::all()), 0u);
  EXPECT_EQ(g.label_node_count(L(5), LayerMask::all()), 0u);
  // An empty request still stamps the node and records it.
  ASSERT_TRUE(g.add_node_labels(N(1), {}, 4));
  EXPECT_EQ(g.node(N(1))->revision(), 4u);
  EXPECT_EQ(g.change_journal().revision, 4u);
  EXPECT_TRUE(g.change_journal().nodes.contains(0u));
  EXPECT_EQ(g.node_count_in_layers(LayerMask::knowledge()), 1u);
}

TEST(StoreMutation, NullPropertyRemovesIt) {
  GraphStore g = declared_store();
  ASSERT_TRUE(g.insert_node(node(1, {}, {{P(1), I(5)}})));
  ASSERT_TRUE(g.set_node_property(N(1), P(1), ScalarValue::null(), 2));
  EXPECT_TRUE(g.node(N(1))->properties().empty());
  EXPECT_EQ(g.node(N(1))->revision(), 2u);
}

TEST(StoreMutation, DeclaringLeavesRevisionAndClearsGeneration) {
  GraphStore g = declared_store();
  ASSERT_TRUE(g.insert_node(node(1, {}, {}, 6)));
  const Digest before = g.catalog().optimizer_generation();
  ASSERT_TRUE(g.apply(mutation::DeclareLabel{"Extra", L(40)}));
  EXPECT_EQ(g.revision(), 6u);
  EXPECT_NE(g.catalog().optimizer_generation(), before);
}

TEST(StoreMutation, CopiesAreIsolated) {
  GraphStore g = declared_store();
  ASSERT_TRUE(g.insert_node(node(1, {L(1)}, {{P(1), I(1)}})));
  ASSERT_TRUE(g.insert_node(node(2)));
  ASSERT_TRUE(g.insert_edge(edge(1, 1, 2)));
  const auto counts = g.label_counts();
  const GraphStore before = g;
  ASSERT_TRUE(g.set_node_property(N(1), P(1), I(2), 2));
  ASSERT_TRUE(g.add_node_labels(N(2), {L(1)}, 2));
  ASSERT_TRUE(g.delete_edge(E(1), 2));
  ASSERT_TRUE(g.apply(mutation::DeclareLabel{"New", L(9)}));
  EXPECT_EQ(before.node(N(1))->properties()[0].second, I(1));
  EXPECT_EQ(before.label_node_count(L(1), LayerMask::all()), 1u);
  EXPECT_EQ(counts->by_label.get(map_key(0, 1))->at(0), 1u);
  EXPECT_TRUE(before.edge(E(1)));
  EXPECT_FALSE(before.catalog().label_name(LabelId{9}));
  EXPECT_EQ(before.change_journal().revision, 1u);
  EXPECT_EQ(g.label_node_count(L(1), LayerMask::all()), 2u);
}

TEST(StoreMutation, RelationshipLayerIsIndependentOfItsEndpoints) {
  GraphStore g = declared_store();
  ASSERT_TRUE(g.insert_node(node(1, {}, {}, 1, Layer::OBSERVED)));
  ASSERT_TRUE(g.insert_node(node(2, {}, {}, 1, Layer::OBSERVED)));
  ASSERT_TRUE(g.insert_edge(edge(1, 1, 2, 1, {}, 1, Layer::WORKSPACE)));
  EXPECT_EQ(g.edge(E(1))->layer(), Layer::WORKSPACE);
  EXPECT_EQ(g.edge_count_in_layers(LayerMask::workspace()), 1u);
}

}  // namespace
}  // namespace qv::graph::store_mutation_test

namespace qv::graph::store_mutation_test {
namespace {

using namespace store_test;

// Everything a reader sees of a store, row by row: fixed fields as text,
// properties as values.
using StoreImage = std::vector<std::pair<std::string, std::vector<PropertyPair>>>;
StoreImage store_image(const GraphStore& g) {
  StoreImage out;
  out.emplace_back(fmt::format("{} {}", g.node_rows(), g.edge_rows()), std::vector<PropertyPair>{});
  for (std::uint32_t r = 0; r < g.node_rows(); ++r) {
    const NodeView v(g, r);
    std::string fixed = fmt::format("n{} {} {}", v.id().value, static_cast<int>(v.layer()), v.revision());
    for (StoreLabelId l : v.labels()) fixed += fmt::format(" l{}", l.value);
    out.emplace_back(std::move(fixed), v.properties());
  }
  for (std::uint32_t r = 0; r < g.edge_rows(); ++r) {
    const EdgeView e(g, r);
    out.emplace_back(fmt::format("e{} {}>{} t{} {}", e.id().value, e.source().value, e.target().value,
                                 e.relationship_type().value, e.revision()),
                     e.properties());
  }
  for (std::uint32_t r = 0; r < g.node_rows(); r += 7) {
    std::string x = "x";
    const Expansion expansion = g.expand_out(NodeView(g, r).id(), std::nullopt, LayerMask::all()).value();
    for (const auto& [e, n] : expansion) {
      x += fmt::format(" {}:{}", e.id().value, n.id().value);
    }
    out.emplace_back(std::move(x), std::vector<PropertyPair>{});
  }
  return out;
}

TEST(StoreMutation, EarlierVersionsNeverSeeLaterInserts) {
  // Inserts append to every column's last page in place while this version
  // owns it; copies taken along the way (read views) and a copy that goes
  // on writing on its own must keep exactly what they held. The counts cross
  // several column pages.
  GraphStore g = declared_store();
  std::vector<std::pair<GraphStore, StoreImage>> views;
  std::optional<GraphStore> branch;
  std::uint64_t revision = 1;
  auto take_view = [&] { views.emplace_back(g, store_image(g)); };
  for (std::uint64_t i = 0; i < 3000; ++i) {
    ASSERT_TRUE(g.insert_node(
        node(i, {L(1 + i % 3)}, {{P(1), I(static_cast<std::int64_t>(i))}, {P(2), S(i % 2 ? "a" : "b")}}, revision)));
    if (i % 1100 == 0) take_view();
  }
  for (std::uint64_t i = 0; i < 9000; ++i) {
    if (i % 2500 == 0) ++revision;
    ASSERT_TRUE(g.insert_edge(
        edge(i, (i * 13) % 3000, (i * 7919) % 3000, 1 + i % 3, {{P(3), I(static_cast<std::int64_t>(i))}}, revision)));
    if (i % 1999 == 0) take_view();
    if (i == 4000) {
      // The branch first writes rows far from the tails, so that it copies
      // the column records without the tail pages that the main line goes
      // on appending to.
      branch = g;
      ASSERT_TRUE(branch->set_edge_property(E(10), P(3), I(-3), revision));
      ASSERT_TRUE(branch->set_node_property(N(10), P(1), I(-3), revision));
    }
    if (branch && i % 3 == 0) {
      // The branch writes too, interleaved with the main line.
      ASSERT_TRUE(
          branch->insert_edge(edge(100000 + i, i % 3000, (i + 1) % 3000, 2,
                                   {{P(3), I(-1000 - static_cast<std::int64_t>(i))}, {P(4), I(-1)}}, revision)));
      if (i % 999 == 0) {
        ASSERT_TRUE(branch->insert_node(node(100000 + i, {L(5)}, {}, revision)));
      }
    }
    if (i % 4001 == 0) {
      ASSERT_TRUE(g.set_edge_property(E(i / 2), P(3), I(-7), revision));
    }
  }
  for (const auto& [view, image] : views) ASSERT_EQ(store_image(view), image);
  EXPECT_EQ(g.edge_rows(), 9000u);
  for (std::uint32_t r = 0; r < g.edge_rows(); ++r) ASSERT_EQ(EdgeView(g, r).id().value, r);
  // The branch holds the main line up to the copy, then only its own rows.
  ASSERT_EQ(branch->edge_rows(), 4001u + 1666u);
  for (std::uint32_t r = 0; r < branch->edge_rows(); ++r) {
    const EdgeView e(*branch, r);
    const std::uint64_t id = e.id().value;
    ASSERT_TRUE(r <= 4000 ? id == r : id >= 100000) << r;
    if (r > 4000) {
      ASSERT_EQ(e.properties(),
                (std::vector<PropertyPair>{{P(3), I(-1000 - static_cast<std::int64_t>(id - 100000))}, {P(4), I(-1)}}))
          << r;
      ASSERT_EQ(e.source().value, (id - 100000) % 3000) << r;
      ASSERT_EQ(e.revision(), 2 + (id - 100000) / 2500) << r;
      ASSERT_EQ(e.relationship_type(), T(2)) << r;
    }
  }
  EXPECT_EQ(EdgeView(*branch, 10).properties(), (std::vector<PropertyPair>{{P(3), I(-3)}}));
  EXPECT_EQ(EdgeView(g, 10).properties(), (std::vector<PropertyPair>{{P(3), I(10)}}));
  EXPECT_EQ(branch->node_rows(), 3000u + 5u);
}

}  // namespace
}  // namespace qv::graph::store_mutation_test
