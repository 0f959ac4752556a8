// What a resident write's publisher accepts of the rows a backend claims to
// have read: only rows of the generation the statement pinned, stamped with
// the layer and revision the statement's own graph holds for them.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cypher/exec/resident_delete_publish.h"
#include "cypher/resident/dispatch.h"
#include "graph/store/graph_store.h"

namespace qv::cypher::exec::resident_publish_test {
namespace {

using execution::ResidentMutationReadDependency;
using types::EntityKind;
using types::Layer;
namespace mu = graph::mutation;

// Nodes at dense rows 0..2: 1 (OBSERVED, revision 1), 2 (WORKSPACE,
// revision 1), 3 (KNOWLEDGE, revision 5); relationships at rows 0..1: 11
// (1 -> 2, WORKSPACE, revision 1) and 10 (1 -> 2, OBSERVED, revision 2).
// Revisions only move forward in a store, so the rows go in that order.
graph::GraphStore layered_store() {
  graph::GraphStore store;
  EXPECT_TRUE(store.apply(mu::DeclareRelationshipType{"T", types::RelationshipTypeId(1)}));
  const auto node = [&](std::uint64_t id, Layer layer, std::uint64_t revision) {
    EXPECT_TRUE(store.apply(mu::InsertNode{graph::NodeInput{types::NodeId(id), layer, revision, {}, {}}}));
  };
  const auto edge = [&](std::uint64_t id, Layer layer, std::uint64_t revision) {
    EXPECT_TRUE(store.apply(mu::InsertEdge{graph::EdgeInput{
        types::EdgeId(id), types::NodeId(1), types::NodeId(2), types::RelationshipTypeId(1), layer, revision, {}}}));
  };
  node(1, Layer::OBSERVED, 1);
  node(2, Layer::WORKSPACE, 1);
  edge(11, Layer::WORKSPACE, 1);
  edge(10, Layer::OBSERVED, 2);
  node(3, Layer::KNOWLEDGE, 5);
  return store;
}

types::Result<ExecutionOutput> publish(graph::GraphStore& store, std::vector<ResidentMutationReadDependency> reads,
                                       types::LayerMask layers, std::uint64_t pinned_revision) {
  ExecutionContext context;
  context.graph = &store;
  context.names = &store.catalog();
  context.write_revision = 9;
  PhysicalPlan plan;
  plan.visible_layers = layers;
  return publish_resident_statement(plan, context, nullptr, reads, pinned_revision, "DELETE",
                                    [](GraphReadView&, ExecutionState&) -> types::Result<Rows> { return Rows{}; });
}

TEST(ResidentPublishReads, ForgedReadsAreRefused) {
  auto store = layered_store();
  const auto node = [](std::uint32_t row, Layer layer, std::uint64_t revision) {
    return ResidentMutationReadDependency{EntityKind::Node, row, layer, revision};
  };
  const auto rel = [](std::uint32_t row, Layer layer, std::uint64_t revision) {
    return ResidentMutationReadDependency{EntityKind::Relationship, row, layer, revision};
  };
  const auto all = types::LayerMask::all();
  const auto authority = types::LayerMask::authority();
  struct Case {
    const char* name;
    ResidentMutationReadDependency read;
    types::LayerMask layers;
    std::uint64_t pinned;
    const char* error;  // none: accepted
  };
  const std::vector<Case> cases = {
      {"node as stored", node(0, Layer::OBSERVED, 1), authority, 5, nullptr},
      {"node of a layer the plan sees", node(1, Layer::WORKSPACE, 1), all, 5, nullptr},
      {"node at the pinned revision", node(2, Layer::KNOWLEDGE, 5), authority, 5, nullptr},
      {"relationship as stored", rel(1, Layer::OBSERVED, 2), authority, 5, nullptr},
      // The row is live and current, but the plan does not see its layer.
      {"node of a hidden layer", node(1, Layer::WORKSPACE, 1), authority, 5,
       "resident DELETE node read lies outside the pinned generation"},
      {"relationship of a hidden layer", rel(0, Layer::WORKSPACE, 1), authority, 5,
       "resident DELETE relationship read lies outside the pinned generation"},
      {"node newer than the pinned revision", node(2, Layer::KNOWLEDGE, 5), authority, 4,
       "resident DELETE node read lies outside the pinned generation"},
      {"relationship newer than the pinned revision", rel(1, Layer::OBSERVED, 2), authority, 1,
       "resident DELETE relationship read lies outside the pinned generation"},
      // Claims of a visible layer and an old revision that the row does not carry.
      {"hidden node claimed in a visible layer", node(1, Layer::OBSERVED, 1), authority, 5,
       "resident DELETE node read names another version of its row"},
      {"node claimed in another visible layer", node(0, Layer::KNOWLEDGE, 1), authority, 5,
       "resident DELETE node read names another version of its row"},
      {"node claimed at an older revision", node(2, Layer::KNOWLEDGE, 4), authority, 5,
       "resident DELETE node read names another version of its row"},
      {"hidden relationship claimed in a visible layer", rel(0, Layer::OBSERVED, 1), authority, 5,
       "resident DELETE relationship read names another version of its row"},
      {"relationship claimed at an older revision", rel(1, Layer::OBSERVED, 1), authority, 5,
       "resident DELETE relationship read names another version of its row"},
      {"missing node", node(7, Layer::OBSERVED, 1), authority, 5, "resident DELETE read set contains a missing node"},
      {"missing relationship", rel(7, Layer::OBSERVED, 1), authority, 5,
       "resident DELETE read set contains a missing relationship"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = publish(store, {c.read}, c.layers, c.pinned);
    if (c.error == nullptr) {
      if (!out) {
        ADD_FAILURE() << out.error().message();
      } else if (out->dependencies.entities.size() != 1u) {
        ADD_FAILURE() << "filed " << out->dependencies.entities.size() << " reads";
      } else {
        EXPECT_EQ(out->dependencies.entities.begin()->second, c.read.revision);
      }
    } else if (out) {
      ADD_FAILURE() << "a forged read was filed";
    } else {
      EXPECT_EQ(out.error().code(), types::ErrorCode::CorruptStorage);
      EXPECT_EQ(out.error().message(), c.error);
    }
  }
  // One forged read among genuine ones refuses the whole statement.
  auto mixed =
      publish(store, {node(0, Layer::OBSERVED, 1), node(2, Layer::KNOWLEDGE, 6), rel(1, Layer::OBSERVED, 2)}, all, 5);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().code(), types::ErrorCode::CorruptStorage);
}

// The read set a statement files is its entities in entity order, each once,
// whatever order the backend lists its reads in: rows in id order (a scan's)
// go in as one batch, any other order read by read. The fixture's
// relationship rows run against their ids (row 0 is 11, row 1 is 10).
TEST(ResidentPublishReads, ReadSetIsInEntityOrderWhateverTheReadOrder) {
  auto store = layered_store();
  const auto node = [](std::uint32_t row) {
    static constexpr Layer kLayers[] = {Layer::OBSERVED, Layer::WORKSPACE, Layer::KNOWLEDGE};
    static constexpr std::uint64_t kRevisions[] = {1, 1, 5};
    return ResidentMutationReadDependency{EntityKind::Node, row, kLayers[row], kRevisions[row]};
  };
  const auto rel = [](std::uint32_t row) {
    return ResidentMutationReadDependency{EntityKind::Relationship, row, row == 0 ? Layer::WORKSPACE : Layer::OBSERVED,
                                          row == 0 ? 1u : 2u};
  };
  using Filed = std::vector<EntityReads::value_type>;
  const EntityReads::value_type n1{EntityDependency::node(1), 1}, n2{EntityDependency::node(2), 1},
      n3{EntityDependency::node(3), 5}, r10{EntityDependency::relationship(10), 2},
      r11{EntityDependency::relationship(11), 1};
  struct Case {
    const char* name;
    std::vector<ResidentMutationReadDependency> reads;
    Filed filed;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"nodes in id order", {node(0), node(1), node(2)}, {n1, n2, n3}},
      {"nodes against id order", {node(2), node(1), node(0)}, {n1, n2, n3}},
      {"a node read twice", {node(0), node(0), node(1)}, {n1, n2}},
      {"relationships in row order, against id order", {rel(0), rel(1)}, {r10, r11}},
      {"nodes, then relationships in id order", {node(0), rel(1), rel(0)}, {n1, r10, r11}},
      {"a relationship before a node", {rel(1), node(0)}, {n1, r10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = publish(store, c.reads, types::LayerMask::all(), 5);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(Filed(out->dependencies.entities.begin(), out->dependencies.entities.end()), c.filed);
  }
}

// Past a thousand reads the publisher reads node stamps through page tables
// of the store's columns, and past tens of thousands it files them in
// blocks side by side; the filed set and the refusals are the same, in any
// order of the reads, the first refusal in read order the one reported, and
// rows the statement's earlier writes changed or deleted answer as the
// statement's graph holds them. Nodes 1..70000 at rows 0..69999 (revision
// 1, node 700 at revision 3), relationships 10 and 11 as in the small
// fixture.
TEST(ResidentPublishReads, ManyReadsFileAndRefuseAsFewDo) {
  graph::GraphStore store;
  EXPECT_TRUE(store.apply(mu::DeclareRelationshipType{"T", types::RelationshipTypeId(1)}));
  EXPECT_TRUE(store.apply(mu::DeclareProperty{"p", types::PropertyId(1)}));
  constexpr std::uint32_t kNodes = 70'000;
  for (std::uint64_t id = 1; id <= kNodes; ++id)
    EXPECT_TRUE(store.apply(mu::InsertNode{graph::NodeInput{types::NodeId(id), Layer::OBSERVED, 1, {}, {}}}));
  for (std::uint64_t id : {11, 10})
    EXPECT_TRUE(store.apply(mu::InsertEdge{graph::EdgeInput{
        types::EdgeId(id), types::NodeId(1), types::NodeId(2), types::RelationshipTypeId(1), Layer::OBSERVED, 2, {}}}));
  EXPECT_TRUE(
      store.apply(mu::SetNodeProperty{types::NodeId(700), types::PropertyId(1), types::ScalarValue::integer(1), 3}));
  const auto node = [](std::uint32_t row, std::uint64_t revision = 0) {
    return ResidentMutationReadDependency{EntityKind::Node, row, Layer::OBSERVED,
                                          revision != 0 ? revision : (row == 699 ? 3u : 1u)};
  };
  const auto rel = [](std::uint32_t row) {
    return ResidentMutationReadDependency{EntityKind::Relationship, row, Layer::OBSERVED, 2};
  };
  const auto rows = [&](std::uint32_t from, std::uint32_t to) {
    std::vector<ResidentMutationReadDependency> out;
    for (std::uint32_t r = from; r < to; ++r) out.push_back(node(r));
    return out;
  };
  const auto joined = [](std::vector<ResidentMutationReadDependency> a,
                         const std::vector<ResidentMutationReadDependency>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto descending = rows(0, kNodes);
  std::reverse(descending.begin(), descending.end());
  auto swapped = rows(0, kNodes);
  std::swap(swapped[600], swapped[601]);
  // Neighbours swapped where one block of reads ends and the next begins.
  auto swapped_far = rows(0, kNodes);
  std::swap(swapped_far[16383], swapped_far[16384]);
  // Reads with two forged ones far apart: `early` then `late` in read order.
  const auto forged = [&](ResidentMutationReadDependency early, ResidentMutationReadDependency late) {
    auto out = rows(0, kNodes);
    out[early.row] = early;
    out[late.row] = late;
    return out;
  };
  const auto missing = [](std::uint32_t row) {
    // A row the store holds, read as a relationship row it does not hold.
    return ResidentMutationReadDependency{EntityKind::Relationship, row, Layer::OBSERVED, 2};
  };
  const auto later = types::ScalarValue::integer(2);
  struct Case {
    const char* name;
    std::vector<ResidentMutationReadDependency> reads;
    std::vector<graph::GraphMutation> earlier;  // the statement's writes before the reads
    const char* error;                          // none: filed
  };
  const std::vector<Case> cases = {
      {"nodes in id order", rows(0, kNodes), {}, nullptr},
      {"nodes against id order", descending, {}, nullptr},
      {"two neighbours swapped", swapped, {}, nullptr},
      {"two neighbours swapped far in", swapped_far, {}, nullptr},
      {"an old version early, a missing row late",
       forged(node(20'000, 7), missing(60'000)),
       {},
       "resident DELETE node read names another version of its row"},
      {"a missing row early, an old version late",
       forged(missing(20'000), node(60'000, 7)),
       {},
       "resident DELETE read set contains a missing relationship"},
      {"a node read again at the end", joined(rows(0, kNodes), {node(5)}), {}, nullptr},
      {"nodes, relationships, then nodes again",
       joined(joined(rows(600, kNodes), {rel(0), rel(1)}), rows(0, 600)),
       {},
       nullptr},
      {"relationships in row order after the nodes", joined(rows(0, kNodes), {rel(0), rel(1)}), {}, nullptr},
      {"a node the statement changed, at its new revision",
       joined(rows(0, 5), joined({node(5, 9)}, rows(6, kNodes))),
       {mu::SetNodeProperty{types::NodeId(6), types::PropertyId(1), later, 9}},
       nullptr},
      {"a node the statement changed, at its stored revision",
       rows(0, kNodes),
       {mu::SetNodeProperty{types::NodeId(6), types::PropertyId(1), later, 9}},
       "resident DELETE node read names another version of its row"},
      {"a node the statement deleted",
       rows(0, kNodes),
       {mu::DeleteNode{types::NodeId(1100), false, 9}},
       "resident DELETE read set contains a missing node"},
      {"a node at an older revision among many",
       joined(rows(0, kNodes), {node(699, 1)}),
       {},
       "resident DELETE node read names another version of its row"},
      {"a row past the nodes",
       joined(rows(0, kNodes), {node(kNodes)}),
       {},
       "resident DELETE read set contains a missing node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecutionContext context;
    context.graph = &store;
    context.names = &store.catalog();
    context.write_revision = 9;
    context.pending_graph_mutations = c.earlier;
    PhysicalPlan plan;
    plan.visible_layers = types::LayerMask::all();
    auto out =
        publish_resident_statement(plan, context, nullptr, c.reads, 9, "DELETE",
                                   [](GraphReadView&, ExecutionState&) -> types::Result<Rows> { return Rows{}; });
    if (c.error) {
      ASSERT_FALSE(out) << "a forged read was filed";
      EXPECT_EQ(out.error().code(), types::ErrorCode::CorruptStorage);
      EXPECT_EQ(out.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(out) << out.error().message();
    // Each entity once, ascending, at the revision it was read at.
    std::map<EntityDependency, std::uint64_t> want;
    for (const auto& r : c.reads) {
      const std::uint64_t id = r.kind == EntityKind::Node ? r.row + 1 : (r.row == 0 ? 11 : 10);
      want[r.kind == EntityKind::Node ? EntityDependency::node(id) : EntityDependency::relationship(id)] = r.revision;
    }
    using Filed = std::vector<EntityReads::value_type>;
    EXPECT_EQ(Filed(out->dependencies.entities.begin(), out->dependencies.entities.end()),
              Filed(want.begin(), want.end()));
  }
}

// The counts of a DETACH follow the intents while the graph follows the
// adjacency: an intent list that misses a relationship of a deleted node,
// or names one no deleted node held, is refused rather than counted. Nodes
// 1..4 in a ring of relationships 10: 1->2, 11: 2->3, 12: 3->4, 13: 4->1;
// the statement detaches nodes 2 and 3.
TEST(ResidentPublishDeletes, DetachedRelationshipsMustBeTheIntentsOnes) {
  graph::GraphStore store;
  EXPECT_TRUE(store.apply(mu::DeclareRelationshipType{"T", types::RelationshipTypeId(1)}));
  for (std::uint64_t id = 1; id <= 4; ++id)
    EXPECT_TRUE(store.apply(mu::InsertNode{graph::NodeInput{types::NodeId(id), Layer::OBSERVED, 1, {}, {}}}));
  for (std::uint64_t id = 10; id <= 13; ++id)
    EXPECT_TRUE(store.apply(mu::InsertEdge{graph::EdgeInput{types::EdgeId(id),
                                                            types::NodeId(id - 9),
                                                            types::NodeId(id == 13 ? 1 : id - 8),
                                                            types::RelationshipTypeId(1),
                                                            Layer::OBSERVED,
                                                            2,
                                                            {}}}));
  auto request = std::make_shared<execution::ResidentDeleteRequest>();
  request->commands.emplace_back().detach = true;
  using execution::ResidentDeleteIntent;
  using Origin = execution::ResidentDeleteIntentOrigin;
  const auto detached = [](std::uint64_t id) {
    return ResidentDeleteIntent{0, 0, EntityKind::Relationship, id, Origin::DetachIncident};
  };
  const auto nodes = std::vector{ResidentDeleteIntent{0, 0, EntityKind::Node, 2, Origin::Explicit},
                                 ResidentDeleteIntent{1, 0, EntityKind::Node, 3, Origin::Explicit}};
  struct Case {
    const char* name;
    std::vector<std::uint64_t> relationships;  // named as detached, ascending
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"the relationships the nodes held", {10, 11, 12}, true},
      {"one of them left out", {10, 12}, false},
      {"one more that no deleted node held", {10, 11, 12, 13}, false},
      {"one traded for one no deleted node held", {10, 11, 13}, false},
      {"one named twice", {10, 11, 11, 12}, false},
      {"one that does not exist", {10, 11, 12, 99}, false},
      {"none", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resident::ResidentDeleteWrite write;
    write.request = request;
    for (std::uint64_t id : c.relationships) write.result.intents.push_back(detached(id));
    write.result.intents.insert(write.result.intents.end(), nodes.begin(), nodes.end());
    write.result.selected_rows = 2;
    ExecutionContext context;
    context.graph = &store;
    context.names = &store.catalog();
    context.write_revision = 9;
    PhysicalPlan plan;
    plan.visible_layers = types::LayerMask::all();
    auto out = publish_resident_delete(plan, write, context, nullptr);
    if (!c.accepted) {
      ASSERT_FALSE(out) << "counted "
                        << out->result.statistics[static_cast<std::size_t>(UpdateCounter::RelationshipsDeleted)];
      EXPECT_EQ(out.error().code(), types::ErrorCode::CorruptStorage);
      EXPECT_EQ(out.error().message(),
                "validated resident DELETE intents disagree with the relationships its nodes held");
      continue;
    }
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->result.statistics[static_cast<std::size_t>(UpdateCounter::NodesDeleted)], 2u);
    EXPECT_EQ(out->result.statistics[static_cast<std::size_t>(UpdateCounter::RelationshipsDeleted)], 3u);
    EXPECT_EQ(out->graph_mutations.size(), 2u);
  }
}

}  // namespace
}  // namespace qv::cypher::exec::resident_publish_test
