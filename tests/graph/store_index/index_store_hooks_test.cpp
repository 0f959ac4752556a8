// Index maintenance driven by real graph mutations applied to a real store.

#include <gtest/gtest.h>

#include <algorithm>

#include "graph/index/catalog.h"
#include "graph/index/runtime_index.h"
#include "graph/store_index/store_index_graph.h"
#include "graph/store_test_util.h"

namespace qv::graph {
namespace index_store_hooks_tests {

using namespace store_test;
using mutation::AddNodeLabels;
using mutation::DeleteNode;
using mutation::InsertNode;
using mutation::RemoveNodeLabels;
using mutation::SetNodeProperty;

// L1 nodes are indexed; p1 carries an Equality and a Range index, p2 a
// uniqueness constraint, p3 a Text index.
class StoreHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = declared_store();
    for (std::uint64_t id = 1; id <= 6; ++id) {
      std::vector<PropertyPair> props = {{P(1), I(static_cast<std::int64_t>(id % 3))},
                                         {P(2), I(static_cast<std::int64_t>(100 + id))},
                                         {P(3), S(id % 2 ? "red apple" : "green pear")}};
      ASSERT_TRUE(store.apply(InsertNode{node(id, {id == 6 ? L(2) : L(1)}, std::move(props))}));
    }
    const StoreIndexGraph g(store);
    ASSERT_TRUE(
        catalog.create_with_vector_population(g, {"by_p1", GraphIndexKind::Equality, L(1), {P(1)}, false}, true));
    ASSERT_TRUE(
        catalog.create_with_vector_population(g, {"range_p1", GraphIndexKind::Range, L(1), {P(1)}, false}, true));
    ASSERT_TRUE(
        catalog.create_with_vector_population(g, {"unique_p2", GraphIndexKind::Equality, L(1), {P(2)}, true}, true));
    ASSERT_TRUE(catalog.create_with_vector_population(g, {"text_p3", GraphIndexKind::Text, L(1), {P(3)}, false}, true));
    for (const auto& s : catalog.statuses()) ASSERT_EQ(s.state, DerivedIndexState::Online) << s.name;
  }

  // One mutation of a write, in the order the database applies it.
  static types::Result<void> write(GraphStore& s, IndexCatalog& c, const GraphMutation& m) {
    QV_CHECK(c.before_graph_apply(StoreIndexGraph(s), m));
    QV_CHECK(s.apply(m));
    return c.after_graph_apply(StoreIndexGraph(s), m);
  }

  // A write of several mutations on private copies, published only when every
  // step succeeds (what the database does with its working copies).
  types::Result<void> commit(std::vector<GraphMutation> batch) {
    GraphStore s = store;
    IndexCatalog c = catalog;
    for (const GraphMutation& m : batch) QV_CHECK(write(s, c, m));
    store = std::move(s);
    catalog = std::move(c);
    return {};
  }

  // Live L1 rows whose property equals `v`, by a scan of the store.
  static std::vector<std::uint32_t> scan(const GraphStore& s, StorePropertyId p, const ScalarValue& v) {
    std::vector<std::uint32_t> out;
    for (NodeView n : s.scan_nodes(L(1), LayerMask::all())) {
      for (const auto& [key, value] : n.properties()) {
        if (key == p && value == v) out.push_back(n.row());
      }
    }
    return out;
  }

  static std::vector<std::uint32_t> rows(const IndexCatalog& c, StorePropertyId p, const ScalarValue& v) {
    auto r = c.equality_candidates(L(1), {{p, v}});
    EXPECT_TRUE(r && r->has_value());
    return r && r->has_value() ? **r : std::vector<std::uint32_t>{};
  }

  // Live L1 rows whose p3 is a string holding the word `term`.
  static std::vector<std::uint32_t> scan_text(const GraphStore& s, std::string_view term) {
    std::vector<std::uint32_t> out;
    for (NodeView n : s.scan_nodes(L(1), LayerMask::all())) {
      for (const auto& [key, value] : n.properties()) {
        if (key != P(3) || value.kind() != types::ValueKind::String) continue;
        const std::string text(value.as_string().view());
        std::size_t at = 0;
        bool found = false;
        while (at <= text.size()) {
          const std::size_t end = std::min(text.find(' ', at), text.size());
          found = found || text.substr(at, end - at) == term;
          at = end + 1;
        }
        if (found) out.push_back(n.row());
      }
    }
    return out;
  }

  // Every maintained index answers as a scan of the store does.
  void expect_consistent(const std::string& step) {
    for (std::int64_t v = -1; v <= 4; ++v) {
      EXPECT_EQ(rows(catalog, P(1), I(v)), scan(store, P(1), I(v))) << step << " p1=" << v;
      auto named = catalog.equality_candidates_named("range_p1", L(1), {{P(1), I(v)}});
      ASSERT_TRUE(named && named->has_value());
      EXPECT_EQ(**named, scan(store, P(1), I(v))) << step << " range p1=" << v;
    }
    for (std::int64_t v = 100; v <= 110; ++v) EXPECT_EQ(rows(catalog, P(2), I(v)), scan(store, P(2), I(v))) << step;
    const TextIndex& text = catalog.entry("text_p3")->runtime->text();
    for (const char* term : {"red", "apple", "green", "pear", "blue"}) {
      std::vector<std::uint32_t> got;
      for (std::uint32_t r : text.term_rows(term)) got.push_back(r);
      EXPECT_EQ(got, scan_text(store, term)) << step << " term " << term;
    }
  }

  GraphStore store;
  IndexCatalog catalog;
};

TEST(NodeWriteOf, MapsEveryMutationKind) {
  const NodeId n = N(9);
  const std::pair<GraphMutation, std::optional<NodeWriteKind>> cases[] = {
      {mutation::DeclareLabel{"X", L(9)}, std::nullopt},
      {mutation::DeclareProperty{"x", P(9)}, std::nullopt},
      {mutation::DeclareRelationshipType{"X", T(9)}, std::nullopt},
      {InsertNode{node(9)}, NodeWriteKind::Insert},
      {mutation::InsertEdge{edge(1, 9, 9)}, std::nullopt},
      {SetNodeProperty{n, P(1), I(1), 2}, NodeWriteKind::Change},
      {AddNodeLabels{n, {L(1)}, 2}, NodeWriteKind::Change},
      {RemoveNodeLabels{n, {L(1)}, 2}, NodeWriteKind::Change},
      {mutation::SetEdgeProperty{E(1), P(1), I(1), 2}, std::nullopt},
      {DeleteNode{n, true, 2}, NodeWriteKind::Delete},
      {mutation::DeleteEdge{E(1), 2}, std::nullopt},
  };
  static_assert(std::variant_size_v<GraphMutation> == std::size(cases));
  for (const auto& [m, kind] : cases) {
    const auto got = node_write_of(m);
    ASSERT_EQ(got.has_value(), kind.has_value()) << m.index();
    if (got) {
      EXPECT_EQ(got->first, *kind) << m.index();
      EXPECT_EQ(got->second, n) << m.index();
    }
  }
}

TEST_F(StoreHooksTest, IndexesFollowASequenceOfWrites) {
  expect_consistent("initial");
  const std::vector<std::pair<std::string, std::vector<GraphMutation>>> steps = {
      {"insert", {InsertNode{node(7, {L(1)}, {{P(1), I(2)}, {P(2), I(107)}, {P(3), S("blue pear")}})}}},
      {"insert without indexed values", {InsertNode{node(8, {L(1)}, {})}}},
      {"set a missing value", {SetNodeProperty{N(8), P(1), I(4), 2}}},
      {"change a value", {SetNodeProperty{N(1), P(1), I(2), 2}, SetNodeProperty{N(1), P(3), S("blue apple"), 2}}},
      {"clear a value", {SetNodeProperty{N(2), P(1), ScalarValue::null(), 2}}},
      {"text to a non-string", {SetNodeProperty{N(3), P(3), I(5), 2}}},
      {"gain the label", {AddNodeLabels{N(6), {L(1)}, 2}}},
      {"lose the label", {RemoveNodeLabels{N(4), {L(1)}, 2}}},
      {"delete", {DeleteNode{N(5), true, 2}}},
      {"relationships and declarations change nothing",
       {mutation::InsertEdge{edge(1, 1, 7, 1, {}, 3)}, mutation::SetEdgeProperty{E(1), P(1), I(0), 3},
        mutation::DeleteEdge{E(1), 4}, mutation::DeclareLabel{"L9", L(9)}}},
      {"move a unique value between nodes",
       {SetNodeProperty{N(7), P(2), I(200), 5}, SetNodeProperty{N(8), P(2), I(107), 5}}},
      {"reinsert after delete", {InsertNode{node(9, {L(1)}, {{P(1), I(1)}, {P(2), I(105)}}, 6)}}},
  };
  for (const auto& [name, batch] : steps) {
    auto r = commit(batch);
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    expect_consistent(name);
  }
  EXPECT_EQ(rows(catalog, P(2), I(107)), std::vector<std::uint32_t>{*store.node_row(N(8))});
}

TEST_F(StoreHooksTest, UniquenessViolationsAreRefusedAndNothingIsPublished) {
  const GraphStore published_store = store;
  const std::vector<std::uint8_t> before = [&] {
    std::vector<std::uint8_t> out;
    cbor::Encoder enc(out);
    EXPECT_TRUE(catalog.serialize(enc));
    return out;
  }();
  const std::vector<std::pair<std::string, std::vector<GraphMutation>>> refused = {
      {"set another node's value", {SetNodeProperty{N(2), P(2), I(101), 2}}},
      {"insert a taken value", {InsertNode{node(7, {L(1)}, {{P(2), I(103)}})}}},
      {"gain the label with a taken value", {AddNodeLabels{N(6), {L(1)}, 2}, SetNodeProperty{N(6), P(2), I(104), 3}}},
      {"second write of a batch", {SetNodeProperty{N(1), P(1), I(9), 2}, SetNodeProperty{N(3), P(2), I(102), 2}}},
  };
  for (const auto& [name, batch] : refused) {
    auto r = commit(batch);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code(), ErrorCode::TransactionConflict) << name;
    EXPECT_EQ(r.error().message(), "node property uniqueness constraint was violated") << name;
    EXPECT_EQ(store.revision(), published_store.revision()) << name;
    std::vector<std::uint8_t> now;
    cbor::Encoder enc(now);
    ASSERT_TRUE(catalog.serialize(enc));
    EXPECT_EQ(now, before) << name;
    expect_consistent(name);
  }
  // A value written again onto the node that holds it, and a freed value
  // taken by another node, are accepted.
  ASSERT_TRUE(commit({SetNodeProperty{N(1), P(2), I(101), 2}}));
  ASSERT_TRUE(commit({SetNodeProperty{N(1), P(2), I(999), 3}, SetNodeProperty{N(2), P(2), I(101), 3}}));
  expect_consistent("after accepted writes");
}

}  // namespace index_store_hooks_tests
}  // namespace qv::graph
