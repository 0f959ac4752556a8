// A MERGE request's candidate limits against a reference that reads every
// row of the store for every clause: the same numbers with and without the
// equality indexes, over stores with deleted, relabelled and parallel
// entities.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "cypher/resident/merge_candidate_limits.h"
#include "cypher/resident_write_run.h"

namespace qv::cypher::resident::merge_candidate_limits_test {
namespace {

using Command = execution::ResidentRowBoundRelationshipCommand;
using execution::ResidentMergeRequest;
using execution::ResidentRowCreateProperty;
using execution::ResidentRowCreateValueInput;
using types::LabelId;
using types::PropertyId;
using types::ScalarValue;

// Every node row, every relationship row, for every clause.
std::vector<std::uint64_t> reference_limits(const graph::GraphStore& g, const ResidentMergeRequest& q) {
  const auto literal_keys = [&](const Command& k) {
    std::vector<std::pair<std::uint16_t, ScalarValue>> out;
    for (const auto& key : k.keys)
      if (key.value.kind == ResidentRowCreateValueInput::Kind::Literal && !key.value.literal.is_null())
        out.emplace_back(key.property, key.value.literal);
    return out;
  };
  const auto holds = [&](const graph::PropertyColumns& columns, std::uint32_t row, const Command& k) {
    for (const auto& [slot, value] : literal_keys(k)) {
      if (slot >= q.property_ids.size() || !q.property_ids[slot]) return false;
      const auto stored = columns.get(row, *q.property_ids[slot]);
      if (!stored || !(*stored == value)) return false;
    }
    return true;
  };
  const auto nodes = [&](const Command& k) {
    std::uint64_t n = 0;
    for (std::uint64_t r = 0; r < g.node_rows(); ++r) {
      const auto row = static_cast<std::uint32_t>(r);
      if (g.node_is_deleted(row)) continue;
      const auto own = g.node_labels(row);
      bool fits = true;
      for (std::uint16_t s : k.labels)
        fits = fits && s < q.label_ids.size() && q.label_ids[s] &&
               std::find(own.begin(), own.end(), *q.label_ids[s]) != own.end();
      if (fits && holds(g.nodes().properties, row, k)) ++n;
    }
    return n;
  };
  std::vector<std::uint64_t> out;
  for (std::size_t l = 0; l < q.commands.size(); ++l) {
    const Command& k = q.commands[l];
    switch (k.kind) {
      case Command::Kind::NodeMatch: out.push_back(nodes(k)); break;
      case Command::Kind::MergeNode:
      case Command::Kind::PathNode: {
        std::uint64_t n = nodes(k);
        bool created_before = true;
        for (std::size_t e = 0; e < l; ++e)
          created_before = created_before && q.commands[e].kind == Command::Kind::CreateNode;
        if (k.keys.empty() && created_before) {
          for (std::size_t e = 0; e < l; ++e) {
            const auto& own = q.commands[e].labels;
            bool covered = true;
            for (std::uint16_t s : k.labels) covered = covered && std::find(own.begin(), own.end(), s) != own.end();
            n += covered ? 1 : 0;
          }
        }
        out.push_back(std::max<std::uint64_t>(n, 1));
        break;
      }
      case Command::Kind::MergeRelationship: {
        std::map<std::pair<types::NodeId, types::NodeId>, std::uint64_t> pairs;
        const auto type = q.relationship_type_ids[k.relationship_type];
        for (std::uint64_t r = 0; r < g.edge_rows(); ++r) {
          const auto row = static_cast<std::uint32_t>(r);
          if (g.edge_is_deleted(row) || !type || g.edges().type_at(row) != *type) continue;
          if (!holds(g.edges().properties, row, k)) continue;
          auto pair =
              std::make_pair(g.nodes().id_at(g.edges().source_at(row)), g.nodes().id_at(g.edges().target_at(row)));
          if (k.walk == Command::Walk::Undirected && pair.second < pair.first) std::swap(pair.first, pair.second);
          ++pairs[pair];
        }
        std::uint64_t most = 0;
        for (const auto& [pair, n] : pairs) most = std::max(most, n);
        out.push_back(std::max<std::uint64_t>(most, 1));
        break;
      }
      default: out.push_back(1); break;
    }
  }
  return out;
}

ResidentRowCreateProperty literal(std::uint16_t slot, ScalarValue v) {
  return {ResidentRowCreateValueInput::of_literal(std::move(v)), slot};
}
ResidentRowCreateProperty input(std::uint16_t slot) { return {ResidentRowCreateValueInput::of_input(0), slot}; }

Command node_clause(Command::Kind kind, std::vector<std::uint16_t> labels,
                    std::vector<ResidentRowCreateProperty> keys) {
  Command k;
  k.kind = kind;
  k.labels = std::move(labels);
  k.keys = std::move(keys);
  return k;
}
Command relationship_clause(std::uint16_t type, std::vector<ResidentRowCreateProperty> keys,
                            Command::Walk walk = Command::Walk::Outgoing) {
  Command k;
  k.kind = Command::Kind::MergeRelationship;
  k.relationship_type = type;
  k.keys = std::move(keys);
  k.walk = walk;
  return k;
}

Command created_relationship() {
  Command k = relationship_clause(0, {});
  k.kind = Command::Kind::CreateRelationship;
  return k;
}

// Labels: 0 Person, 1 City, 2 Nowhere (unknown to the catalog). Properties:
// 0 id, 1 name, 2 w, 3 nothing (unknown). Types: 0 KNOWS, 1 LIKES, 2 unknown.
ResidentMergeRequest request(std::vector<Command> commands) {
  ResidentMergeRequest q;
  q.label_names = {"Person", "City", "Nowhere"};
  q.label_ids = {LabelId(1), LabelId(2), std::nullopt};
  q.property_names = {"id", "name", "w", "nothing"};
  q.property_ids = {PropertyId(1), PropertyId(2), PropertyId(3), std::nullopt};
  q.relationship_type_names = {"KNOWS", "LIKES", "NONE"};
  q.relationship_type_ids = {types::RelationshipTypeId(1), types::RelationshipTypeId(2), std::nullopt};
  q.commands = std::move(commands);
  return q;
}

// Persons 1..8 {id: i % 4, name: "p<i>"} (5..8 also City), City 9 and 10
// {id: 1}; node 4 deleted, node 6 loses Person. KNOWS: three from 1 to 2,
// one from 2 to 1, two from 3 to 5 {w: 1}, one from 3 to 5 {w: 2}, a loop on
// 7, and two from 1 to 2 later deleted; LIKES from 1 to 3.
struct Graph : test_support::WriteGraph {
  Graph() {
    declare({"Person", "City"}, {"id", "name", "w"}, {"KNOWS", "LIKES"});
    for (std::uint64_t i = 1; i <= 8; ++i) {
      std::vector<LabelId> labels = {LabelId(1)};
      if (i >= 5) labels.push_back(LabelId(2));
      node(i, labels,
           {{PropertyId(1), ScalarValue::integer(static_cast<std::int64_t>(i % 4))},
            {PropertyId(2), ScalarValue::string("p" + std::to_string(i))}});
    }
    node(9, {LabelId(2)}, {{PropertyId(1), ScalarValue::integer(1)}});
    node(10, {LabelId(2)}, {{PropertyId(1), ScalarValue::integer(1)}});
    std::uint64_t id = 1;
    for (int i = 0; i < 3; ++i) edge(id++, 1, 2, {});
    edge(id++, 2, 1, {});
    edge(id++, 3, 5, {{PropertyId(3), ScalarValue::integer(1)}});
    edge(id++, 3, 5, {{PropertyId(3), ScalarValue::integer(1)}});
    edge(id++, 3, 5, {{PropertyId(3), ScalarValue::integer(2)}});
    edge(id++, 7, 7, {});
    edge(98, 1, 2, {});
    edge(99, 1, 2, {});
    (void)store.apply(graph::mutation::InsertEdge{graph::EdgeInput{types::EdgeId(50),
                                                                   types::NodeId(1),
                                                                   types::NodeId(3),
                                                                   types::RelationshipTypeId(2),
                                                                   types::Layer::OBSERVED,
                                                                   1,
                                                                   {}}});
    (void)store.apply(graph::mutation::DeleteEdge{types::EdgeId(98), 2});
    (void)store.apply(graph::mutation::DeleteEdge{types::EdgeId(99), 2});
    (void)store.apply(graph::mutation::DeleteNode{types::NodeId(4), true, 2});
    (void)store.apply(graph::mutation::RemoveNodeLabels{types::NodeId(6), {LabelId(1)}, 2});
  }
};

TEST(MergeCandidateLimits, CountsAsEveryRowIsRead) {
  using K = Command::Kind;
  const auto both = Command::Walk::Undirected;
  struct Case {
    const char* name;
    std::vector<Command> commands;
    std::vector<std::uint64_t> limits;
  };
  const std::vector<Case> cases = {
      {"no clauses", {}, {}},
      // Person 1..8 less the deleted 4 and the relabelled 6.
      {"a key the rows give", {node_clause(K::MergeNode, {0}, {input(0)})}, {6}},
      {"a literal key", {node_clause(K::MergeNode, {0}, {literal(0, ScalarValue::integer(1))})}, {2}},
      {"two labels and a key", {node_clause(K::NodeMatch, {0, 1}, {literal(0, ScalarValue::integer(3))})}, {1}},
      {"two labels", {node_clause(K::NodeMatch, {1, 0}, {input(0)})}, {3}},
      {"no labels", {node_clause(K::NodeMatch, {}, {literal(0, ScalarValue::integer(1))})}, {4}},
      {"every node", {node_clause(K::NodeMatch, {}, {input(0)})}, {9}},
      {"a string key", {node_clause(K::NodeMatch, {0}, {literal(1, ScalarValue::string("p2"))})}, {1}},
      {"a key of another kind", {node_clause(K::NodeMatch, {0}, {literal(0, ScalarValue::string("1"))})}, {0}},
      {"a null literal narrows nothing", {node_clause(K::NodeMatch, {1}, {literal(0, ScalarValue::null())})}, {6}},
      {"the deleted node's key", {node_clause(K::NodeMatch, {0}, {literal(1, ScalarValue::string("p4"))})}, {0}},
      {"an unknown label", {node_clause(K::NodeMatch, {2}, {input(0)})}, {0}},
      {"an unknown property", {node_clause(K::NodeMatch, {0}, {literal(3, ScalarValue::integer(1))})}, {0}},
      // A MERGE may match what it creates: never below one.
      {"a MERGE on an unknown label", {node_clause(K::MergeNode, {2}, {input(0)})}, {1}},
      {"a MERGE matching nothing", {node_clause(K::MergeNode, {0}, {literal(0, ScalarValue::integer(7))})}, {1}},
      {"three parallel relationships",
       {node_clause(K::NodeMatch, {0}, {input(0)}), relationship_clause(0, {})},
       {6, 3}},
      // (1, 2) three times and (2, 1) once; the loop on 7 once.
      {"without a direction", {relationship_clause(0, {}, both)}, {4}},
      {"a literal relationship key", {relationship_clause(0, {literal(2, ScalarValue::integer(1))})}, {2}},
      {"a relationship key the rows give", {relationship_clause(0, {input(2)})}, {3}},
      {"one relationship of its type", {relationship_clause(1, {})}, {1}},
      {"an unknown type", {relationship_clause(2, {})}, {1}},
      {"a relationship key no relationship holds",
       {relationship_clause(0, {literal(2, ScalarValue::integer(5))})},
       {1}},
      {"CREATE clauses",
       {node_clause(K::CreateNode, {0}, {}), node_clause(K::CreateNode, {0}, {}), created_relationship()},
       {1, 1, 1}},
  };
  Graph g;
  for (const bool indexed : {false, true}) {
    if (indexed)
      g.hold_indexed_image({{LabelId(1), PropertyId(1)}, {LabelId(1), PropertyId(2)}, {LabelId(2), PropertyId(1)}});
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (indexed ? ", indexed" : ""));
      ResidentMergeRequest q = request(c.commands);
      auto limits = merge_candidate_limits(g.store, g.indexes.get(), q);
      ASSERT_TRUE(limits) << limits.error().message();
      EXPECT_EQ(*limits, c.limits);
      EXPECT_EQ(*limits, reference_limits(g.store, q));
    }
  }
}

TEST(MergeCandidateLimits, KeylessMergeAfterCreatedNodesCountsThem) {
  using K = Command::Kind;
  Graph g;
  // Persons 1, 2, 3, 5, 7, 8 and Cities 5 to 10 are live; nine nodes in
  // all. A created City alone does not carry Person; a node without labels
  // is covered only by a MERGE without labels.
  struct Case {
    std::vector<Command> commands;
    std::uint64_t limit;
  };
  const std::vector<Case> cases = {
      {{node_clause(K::CreateNode, {0}, {}), node_clause(K::CreateNode, {0}, {}), node_clause(K::PathNode, {0}, {})},
       8},
      {{node_clause(K::CreateNode, {1}, {}), node_clause(K::CreateNode, {0, 1}, {}), node_clause(K::PathNode, {0}, {})},
       7},
      {{node_clause(K::CreateNode, {}, {}), node_clause(K::PathNode, {}, {})}, 10},
      {{node_clause(K::CreateNode, {}, {}), node_clause(K::PathNode, {1}, {})}, 6},
      // With a key, or after a clause that is not a CREATE, nothing is added.
      {{node_clause(K::CreateNode, {0}, {}), node_clause(K::MergeNode, {0}, {input(0)})}, 6},
      {{node_clause(K::MergeNode, {1}, {input(0)}), node_clause(K::PathNode, {1}, {})}, 6},
  };
  for (const auto& c : cases) {
    ResidentMergeRequest q = request(c.commands);
    auto limits = merge_candidate_limits(g.store, nullptr, q);
    ASSERT_TRUE(limits) << limits.error().message();
    EXPECT_EQ(limits->back(), c.limit);
    EXPECT_EQ(*limits, reference_limits(g.store, q));
  }
}

// Many relationships among few nodes, some deleted: the pass that keeps
// only the pairs whose hash repeats must still count every pair exactly.
TEST(MergeCandidateLimits, ParallelRelationshipsAmongManyPairs) {
  test_support::WriteGraph g;
  g.declare({"Person"}, {"id", "name", "w"}, {"KNOWS"});
  std::mt19937_64 random(7);
  for (std::uint64_t i = 1; i <= 400; ++i)
    g.node(i, {LabelId(1)}, {{PropertyId(1), ScalarValue::integer(static_cast<std::int64_t>(i))}});
  std::uint64_t id = 1;
  for (int e = 0; e < 6000; ++e) {
    const std::uint64_t a = 1 + random() % 400, b = 1 + random() % 400;
    g.edge(id++, a, b, {{PropertyId(3), ScalarValue::integer(static_cast<std::int64_t>(random() % 3))}});
  }
  // One pair far above the rest, then most of it deleted again.
  for (int e = 0; e < 9; ++e) g.edge(id++, 5, 6, {{PropertyId(3), ScalarValue::integer(1)}});
  const auto same_as_reference = [&] {
    for (const auto walk : {Command::Walk::Outgoing, Command::Walk::Undirected}) {
      for (const auto& keys : {std::vector<ResidentRowCreateProperty>{}, {literal(2, ScalarValue::integer(1))}}) {
        ResidentMergeRequest q = request({relationship_clause(0, keys, walk)});
        auto limits = merge_candidate_limits(g.store, nullptr, q);
        ASSERT_TRUE(limits) << limits.error().message();
        EXPECT_EQ(*limits, reference_limits(g.store, q));
      }
    }
  };
  // One type, nothing deleted: every relationship row passes.
  same_as_reference();
  EXPECT_EQ(merge_candidate_limits(g.store, nullptr, request({relationship_clause(0, {})})).value(),
            std::vector<std::uint64_t>{9});
  for (std::uint64_t e = id - 9; e < id - 2; ++e) (void)g.store.apply(graph::mutation::DeleteEdge{types::EdgeId(e), 2});
  for (std::uint64_t e = 1; e < 3000; e += 7) (void)g.store.apply(graph::mutation::DeleteEdge{types::EdgeId(e), 2});
  same_as_reference();
}

// Whether stored node `row` is one clause `k` binds on input row i: every
// label, every key with the row's value; never a created node.
bool binds(const graph::GraphStore& g, const ResidentMergeRequest& q, const Command& k, std::uint64_t i,
           std::uint32_t row) {
  if (k.kind == Command::Kind::CreateNode || g.node_is_deleted(row)) return false;
  const auto own = g.node_labels(row);
  for (std::uint16_t s : k.labels)
    if (!q.label_ids[s] || std::find(own.begin(), own.end(), *q.label_ids[s]) == own.end()) return false;
  for (const auto& key : k.keys) {
    const ScalarValue want =
        key.value.kind == ResidentRowCreateValueInput::Kind::Literal
            ? key.value.literal
            : execution::resident_row_create_input_value(q.inputs, i, key.value.input, q.input_keys).value();
    const auto stored =
        q.property_ids[key.property] ? g.nodes().properties.get(row, *q.property_ids[key.property]) : std::nullopt;
    if (!stored || !(*stored == want)) return false;
  }
  return true;
}

// The most stored relationships of the last clause between one pair of
// nodes that its ends bind on one input row: every input row, node row and
// relationship row read.
std::uint64_t reference_joined(const graph::GraphStore& g, const ResidentMergeRequest& q) {
  const Command& k = q.commands.back();
  const auto type = q.relationship_type_ids[k.relationship_type];
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> pairs;
  for (std::uint64_t r = 0; r < g.edge_rows(); ++r) {
    const auto row = static_cast<std::uint32_t>(r);
    if (g.edge_is_deleted(row) || !type || g.edges().type_at(row) != *type) continue;
    bool keys = true;
    for (const auto& key : k.keys)
      if (key.value.kind == ResidentRowCreateValueInput::Kind::Literal) {
        const auto stored = g.edges().properties.get(row, *q.property_ids[key.property]);
        keys = keys && stored && *stored == key.value.literal;
      }
    if (!keys) continue;
    std::uint32_t a = g.edges().source_at(row), b = g.edges().target_at(row);
    bool joined = false;
    for (std::uint64_t i = 0; i < q.inputs.size() && !joined; ++i) {
      const auto at = [&](std::uint32_t s, std::uint32_t e) {
        return binds(g, q, q.commands[k.start], i, s) && binds(g, q, q.commands[k.end], i, e);
      };
      joined = at(a, b) || (k.walk == Command::Walk::Undirected && at(b, a));
    }
    if (!joined) continue;
    if (k.walk == Command::Walk::Undirected && b < a) std::swap(a, b);
    ++pairs[{a, b}];
  }
  std::uint64_t most = 1;
  for (const auto& [pair, n] : pairs) most = std::max(most, n);
  return most;
}

// A relationship clause whose end binds stored nodes by the rows' keys
// counts over the pairs those rows can join, read from the ends' adjacency:
// never below what they can match (the slow reference), never above the
// count over every pair.
TEST(MergeCandidateLimits, RelationshipOverTheNodesItsRowsBind) {
  using K = Command::Kind;
  const auto both = Command::Walk::Undirected;
  const auto in = Command::Walk::Incoming;
  const auto keyed = [](std::uint16_t input) {
    return ResidentRowCreateProperty{ResidentRowCreateValueInput::of_input(input), 0};
  };
  const auto between = [](Command::Walk walk, std::vector<ResidentRowCreateProperty> keys = {}) {
    Command k = relationship_clause(0, std::move(keys), walk);
    k.start = 0;
    k.end = 1;
    return k;
  };
  // Input slot 0 is the target's key, 1 the source's. Person ids are i % 4:
  // id 1 is nodes 1 and 5, id 2 node 2 alone (6 is no Person), id 3 nodes 3
  // and 7, id 0 node 8.
  const Command start = node_clause(K::MergeNode, {0}, {keyed(1)});
  const Command end = node_clause(K::MergeNode, {0}, {keyed(0)});
  struct Case {
    const char* name;
    std::vector<Command> commands;
    std::vector<std::pair<std::int64_t, std::int64_t>> rows;  // (src, dst)
    std::uint64_t limit;
  };
  const std::vector<Case> cases = {
      {"three from 1 to 2", {start, end, between(Command::Walk::Outgoing)}, {{1, 2}}, 3},
      {"2 to 1 once; the three from 1 are not joined", {start, end, between(Command::Walk::Outgoing)}, {{2, 1}}, 1},
      {"three from 3 to 5, the loop on 7", {start, end, between(Command::Walk::Outgoing)}, {{3, 1}, {0, 0}}, 3},
      {"a literal key",
       {start, end, between(Command::Walk::Outgoing, {literal(2, ScalarValue::integer(1))})},
       {{3, 1}},
       2},
      {"no relationship at the nodes", {start, end, between(Command::Walk::Outgoing)}, {{0, 3}}, 1},
      {"without a direction, both ways", {start, end, between(both)}, {{2, 1}}, 4},
      {"written right to left", {start, end, between(in)}, {{1, 2}, {3, 1}}, 3},
      {"a created start", {node_clause(K::CreateNode, {0}, {}), end, between(Command::Walk::Outgoing)}, {{1, 2}}, 1},
      // The start lists nothing without a key: the end's incoming ones.
      {"a keyless start", {node_clause(K::NodeMatch, {0}, {}), end, between(Command::Walk::Outgoing)}, {{0, 1}}, 3},
      // Rows enough to cost more than every relationship row: every pair.
      {"many rows",
       {start, end, between(Command::Walk::Outgoing)},
       std::vector<std::pair<std::int64_t, std::int64_t>>(16, {2, 1}),
       3},
  };
  Graph g;
  // Relationships of another type, so that a few rows' ends cost less to
  // read than every relationship row.
  for (std::uint64_t e = 0; e < 2'000; ++e)
    (void)g.store.apply(graph::mutation::InsertEdge{graph::EdgeInput{types::EdgeId(1'000 + e),
                                                                     types::NodeId(9),
                                                                     types::NodeId(10),
                                                                     types::RelationshipTypeId(2),
                                                                     types::Layer::OBSERVED,
                                                                     3,
                                                                     {}}});
  g.hold_indexed_image({{LabelId(1), PropertyId(1)}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentMergeRequest q = request(c.commands);
    q.input_keys = {"dst", "src"};
    for (const auto& [src, dst] : c.rows) {
      q.inputs.add(0, ScalarValue::integer(dst));
      q.inputs.add(1, ScalarValue::integer(src));
      q.inputs.end_row();
    }
    auto limits = merge_candidate_limits(g.store, g.indexes.get(), q);
    ASSERT_TRUE(limits) << limits.error().message();
    EXPECT_EQ(limits->back(), c.limit);
    EXPECT_GE(limits->back(), reference_joined(g.store, q));
    EXPECT_LE(limits->back(), reference_limits(g.store, q).back());
  }
  // A key twenty stored nodes share lists more than the pass would read:
  // the start is not listed, the end is (its incoming three from 3 to 5).
  for (std::uint64_t n = 0; n < 20; ++n)
    ASSERT_TRUE(
        g.store.apply(graph::mutation::InsertNode{graph::NodeInput{types::NodeId(3'000 + n),
                                                                   types::Layer::OBSERVED,
                                                                   4,
                                                                   {LabelId(1)},
                                                                   {{PropertyId(1), ScalarValue::integer(9)}}}}));
  g.hold_indexed_image({{LabelId(1), PropertyId(1)}});
  {
    ResidentMergeRequest q = request({start, end, between(Command::Walk::Outgoing)});
    q.input_keys = {"dst", "src"};
    q.inputs.add(0, ScalarValue::integer(1));
    q.inputs.add(1, ScalarValue::integer(9));
    q.inputs.end_row();
    EXPECT_EQ(merge_candidate_limits(g.store, g.indexes.get(), q).value().back(), 3u);
    EXPECT_GE(3u, reference_joined(g.store, q));
  }
  // An item writing an end's key could move a later row's match: every pair.
  ResidentMergeRequest q = request({start, end, between(Command::Walk::Outgoing)});
  q.input_keys = {"dst", "src"};
  q.inputs.add(0, ScalarValue::integer(1));
  q.inputs.add(1, ScalarValue::integer(2));
  q.inputs.end_row();
  EXPECT_EQ(merge_candidate_limits(g.store, g.indexes.get(), q).value().back(), 1u);
  execution::ResidentRowBoundMergePropertySet set;
  set.property = 0;
  q.property_sets.push_back(set);
  EXPECT_EQ(merge_candidate_limits(g.store, g.indexes.get(), q).value().back(), 3u);
}

// Many relationships between random people, so that first nodes repeat:
// a few rows list the pairs their starts hold (never below what they join,
// below the count over every pair), rows enough to cost more than the
// pass's later passes count every pair, and so does a clause without an
// index to list by.
TEST(MergeCandidateLimits, RepeatedFirstNodesListFewRowsInstead) {
  test_support::WriteGraph g;
  g.declare({"Person"}, {"id"}, {"KNOWS"});
  for (std::uint64_t i = 1; i <= 2'000; ++i)
    g.node(i, {LabelId(1)}, {{PropertyId(1), ScalarValue::integer(static_cast<std::int64_t>(i))}});
  std::uint64_t id = 1;
  for (int e = 0; e < 4; ++e) g.edge(id++, 1, 2, {});
  for (int e = 0; e < 2; ++e) g.edge(id++, 3, 4, {});
  std::mt19937_64 random(5);
  // Ends above 10, so that no random pair joins the rows' nodes.
  for (int e = 0; e < 70'000; ++e) g.edge(id++, 11 + random() % 1'990, 11 + random() % 1'990, {});
  g.hold_indexed_image({{LabelId(1), PropertyId(1)}});
  const auto keyed = [](std::uint16_t input) {
    return ResidentRowCreateProperty{ResidentRowCreateValueInput::of_input(input), 0};
  };
  Command between = relationship_clause(0, {});
  between.start = 0;
  between.end = 1;
  const auto with_rows = [&](std::vector<std::pair<std::int64_t, std::int64_t>> rows) {
    ResidentMergeRequest q = request({node_clause(Command::Kind::MergeNode, {0}, {keyed(1)}),
                                      node_clause(Command::Kind::MergeNode, {0}, {keyed(0)}), between});
    q.input_keys = {"dst", "src"};
    for (const auto& [src, dst] : rows) {
      q.inputs.add(0, ScalarValue::integer(dst));
      q.inputs.add(1, ScalarValue::integer(src));
      q.inputs.end_row();
    }
    return q;
  };
  const ResidentMergeRequest few = with_rows({{3, 4}, {5, 6}, {3, 7}});
  const auto listed = merge_candidate_limits(g.store, g.indexes.get(), few);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->back(), 2u);
  EXPECT_GE(listed->back(), reference_joined(g.store, few));
  EXPECT_EQ(reference_limits(g.store, few).back(), 4u);
  EXPECT_EQ(merge_candidate_limits(g.store, nullptr, few).value().back(), 4u);
  // More rows than would list cheaper than one pass, fewer than would cost
  // more than its later passes.
  std::vector<std::pair<std::int64_t, std::int64_t>> rows;
  for (int i = 0; i < 1'000; ++i)
    rows.push_back(i % 2 == 0 ? std::pair<std::int64_t, std::int64_t>{3, 4}
                              : std::pair<std::int64_t, std::int64_t>{5, 6});
  const ResidentMergeRequest middle = with_rows(rows);
  EXPECT_EQ(merge_candidate_limits(g.store, g.indexes.get(), middle).value().back(), 2u);
  EXPECT_EQ(merge_candidate_limits(g.store, nullptr, middle).value().back(), 4u);
  const ResidentMergeRequest many = with_rows(std::vector<std::pair<std::int64_t, std::int64_t>>(8'000, {3, 4}));
  EXPECT_EQ(merge_candidate_limits(g.store, g.indexes.get(), many).value().back(), 4u);
}

TEST(MergeCandidateLimits, ClauseKindsItDoesNotKnowAreAnError) {
  ResidentMergeRequest q = request({node_clause(static_cast<Command::Kind>(3), {0}, {})});
  Graph g;
  auto limits = merge_candidate_limits(g.store, nullptr, q);
  ASSERT_FALSE(limits);
  EXPECT_EQ(limits.error().code(), types::ErrorCode::Internal);
  EXPECT_EQ(limits.error().message(), "bound-relationship candidate compiler encountered misaligned semantics");
}

}  // namespace
}  // namespace qv::cypher::resident::merge_candidate_limits_test
