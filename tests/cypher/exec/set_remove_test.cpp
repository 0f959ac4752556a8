#include "write_fixture.h"

namespace qv::cypher::exec::write_test::set_remove_test {
namespace {

class SetRemoveTest : public WriteTest {
 protected:
  // n: node 2 (L1 L2, p1 = 2, p2 = "x"); m: node 1 (L1, p1 = 1); r:
  // relationship 100 (p1 = 5); x: null; s: a string.
  Row bound_row() const {
    return row_of({{"n", node(2)},
                   {"m", node(1)},
                   {"r", rel(100)},
                   {"x", null()},
                   {"u", BindingValue::absent()},
                   {"s", value(ScalarValue::string("text"))}});
  }

  // Runs the SET or REMOVE clause ending the text over one row.
  types::Result<Rows> run(std::string_view text, Row row) {
    std::string query = fmt::format("MATCH (n) {}", text);
    Rows rows;
    rows.push_back(std::move(row));
    if (text.starts_with("SET")) {
      set_clause = clause<clause::Set>(query);
      return set_items(std::move(rows), set_clause.items, state, context);
    }
    remove_clause = clause<clause::Remove>(query);
    return remove_items(std::move(rows), remove_clause.items, state, context);
  }
  types::Result<Rows> run(std::string_view text) { return run(text, bound_row()); }

  // properties set / labels added / labels removed
  std::string counts() const {
    return fmt::format("{}/{}/{}", counter(UpdateCounter::PropertiesSet), counter(UpdateCounter::LabelsAdded),
                       counter(UpdateCounter::LabelsRemoved));
  }

  clause::Set set_clause;
  clause::Remove remove_clause;
};

TEST_F(SetRemoveTest, WritesOnlyWhatChanges) {
  struct Case {
    std::string_view text;
    Lines mutations;
    std::string counts;
  };
  const std::vector<Case> cases = {
      {"SET n.p1 = 2", {}, "0/0/0"},
      {"SET n.p3 = null", {}, "0/0/0"},
      // A key nobody declared is not declared to be cleared.
      {"SET n.q = null", {}, "0/0/0"},
      {"SET n.p2 = null", {"set node 2 2=null"}, "1/0/0"},
      {"SET n.p1 = 3", {"set node 2 1=3"}, "1/0/0"},
      // Another variant is a change even when equal in value; -0.0 is not 0.0.
      {"SET n.p1 = 2.0", {"set node 2 1=2f"}, "1/0/0"},
      {"SET n.p1 = 0.0, n.p1 = -0.0, n.p1 = -0.0", {"set node 2 1=0f", "set node 2 1=-0f"}, "2/0/0"},
      {"SET n.p1 = 0.0/0.0, n.p1 = 0.0/0.0", {"set node 2 1=nanf"}, "1/0/0"},
      {"SET n.q = 1", {"property q=6", "set node 2 6=1"}, "1/0/0"},
      // Later items see earlier ones.
      {"SET n.p1 = n.p1 + 1, n.p1 = n.p1 + 1", {"set node 2 1=3", "set node 2 1=4"}, "2/0/0"},
      // Maps write every entry, in key order, unchanged values too.
      {"SET n += {p2: null, p1: 2}", {"set node 2 1=2", "set node 2 2=null"}, "2/0/0"},
      {"SET n = {p1: 1}", {"set node 2 1=1", "set node 2 2=null"}, "2/0/0"},
      {"SET n = m", {"set node 2 1=1", "set node 2 2=null"}, "2/0/0"},
      {"SET n = r", {"set node 2 1=5", "set node 2 2=null"}, "2/0/0"},
      {"SET m += n", {"set node 1 1=2", "set node 1 2='x'"}, "2/0/0"},
      {"SET r.p1 = 6", {"set edge 100 1=6"}, "1/0/0"},
      {"SET r += {p2: 'y'}", {"set edge 100 2='y'"}, "1/0/0"},
      {"SET x.p1 = 1, u.p1 = 1, x = {p1: 1}, x:L3, u:L3", {}, "0/0/0"},
      {"SET n:L1:L1:L3", {"add labels 2 [3]"}, "0/1/0"},
      {"SET n:New:L3", {"label New=6", "add labels 2 [3,6]"}, "0/2/0"},
      {"SET n:L1", {}, "0/0/0"},
      {"REMOVE n:Unknown", {}, "0/0/0"},
      {"REMOVE n:L1:L3:Unknown", {"remove labels 2 [1]"}, "0/0/1"},
      {"REMOVE missing.unknownKey", {}, "0/0/0"},
      {"REMOVE n.p2", {"set node 2 2=null"}, "1/0/0"},
      {"REMOVE n.p3, x.p1, u.p1, x:L1", {}, "0/0/0"},
      {"REMOVE r.p1", {"set edge 100 1=null"}, "1/0/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh statement per case.
    GraphReadView fresh(g);
    ExecutionState statement(fresh, nullptr);
    statement.write_revision = g.revision() + 1;
    Rows rows;
    rows.push_back(bound_row());
    std::string query = fmt::format("MATCH (n) {}", c.text);
    types::Result<Rows> out;
    if (c.text.starts_with("SET")) {
      auto items = clause<clause::Set>(query).items;
      out = set_items(std::move(rows), items, statement, context);
    } else {
      auto items = clause<clause::Remove>(query).items;
      out = remove_items(std::move(rows), items, statement, context);
    }
    ASSERT_TRUE(out) << outcome(out);
    // The rows come back unchanged.
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0], bound_row());
    Lines lines;
    for (const auto& m : statement.graph_mutations) lines.push_back(show(m));
    EXPECT_EQ(lines, c.mutations);
    auto count = [&](UpdateCounter k) { return statement.counters[static_cast<std::size_t>(k)]; };
    EXPECT_EQ(fmt::format("{}/{}/{}", count(UpdateCounter::PropertiesSet), count(UpdateCounter::LabelsAdded),
                          count(UpdateCounter::LabelsRemoved)),
              c.counts);
    // What the statement produced commits cleanly.
    graph::GraphStore copy = g;
    for (const auto& m : statement.graph_mutations) {
      auto applied = copy.apply(m);
      EXPECT_TRUE(applied) << show(m) << ": " << outcome(applied);
    }
  }
}

TEST_F(SetRemoveTest, ReplacedPropertiesReachTheCommittedGraph) {
  ASSERT_TRUE(run("SET n = {p3: 7, p1: 1}"));
  graph::GraphStore after = committed();
  auto n2 = after.node(NodeId(2));
  ASSERT_TRUE(n2);
  EXPECT_EQ(show(n2->properties()), "{1:1,3:7}");
}

TEST_F(SetRemoveTest, LabelChangesReachTheCommittedGraph) {
  ASSERT_TRUE(run("SET n:L4:Fresh"));
  ASSERT_TRUE(run("REMOVE n:L1"));
  graph::GraphStore after = committed();
  auto n2 = after.node(NodeId(2));
  ASSERT_TRUE(n2);
  EXPECT_EQ(show(n2->labels()), "[2,4,6]");
  EXPECT_EQ(after.catalog().label_names().get("Fresh"), 6u);
}

TEST_F(SetRemoveTest, Errors) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  for (const Case& c : std::vector<Case>{
           {"SET missing.p1 = 1", "SET target is missing"},
           {"SET s.p1 = 1", "SET target must be a node or relationship"},
           {"SET missing:L1", "SET label target is missing"},
           {"SET r:L1", "SET labels target must be a node"},
           {"SET s:L1", "SET labels target must be a node"},
           {"SET missing = {p1: 1}", "SET map target is missing"},
           {"SET s = {p1: 1}", "SET map target must be a node or relationship"},
           {"SET n = 1", "SET map value must be a map, node, or relationship"},
           {"SET n += x", "SET map value must be a map, node, or relationship"},
           {"SET n.p1 = 1 AT TIME 5", "AT TIME is legal only for a declared temporal property"},
           {"SET n.p1 = [1, 'a']", "InvalidPropertyType: property lists must contain values of one scalar type"},
           {"SET n += {p1: [1, null]}", "InvalidPropertyType: property lists cannot contain NULL"},
           {"SET n.p1 = n", "property documents may contain only scalar, list, and map values"},
           {"REMOVE missing.p1", "REMOVE target is missing"},
           {"REMOVE s.p1", "REMOVE target must be a node or relationship"},
           {"REMOVE missing:L1", "REMOVE labels target is missing"},
           {"REMOVE r:L1", "REMOVE labels target must be a node"},
       }) {
    SCOPED_TRACE(c.text);
    auto out = run(c.text);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.error);
    EXPECT_EQ(out.error().code(), ErrorCode::QueryType);
  }
  EXPECT_EQ(mutations(), Lines{});
}

TEST_F(SetRemoveTest, EntitiesTheStatementDeletedAreRefused) {
  Row row = bound_row();
  ASSERT_TRUE(apply_mutation(mu::DeleteNode{NodeId(2), true, state.write_revision}, state));
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  for (const Case& c : std::vector<Case>{
           {"SET n.p1 = 1", "temporal node is deleted"},
           {"SET n.p2 = null", "temporal node is deleted"},
           {"SET n += {p1: 1}", "SET node is deleted"},
           {"SET n:L3", "SET node is deleted"},
           {"SET m = n", "SET map source node is deleted"},
           {"SET m = r", "SET map source relationship is deleted"},
           {"SET r.p1 = 1", "temporal relationship is deleted"},
           {"REMOVE n.p1", "SET node is deleted"},
           {"REMOVE r.p1", "SET relationship is deleted"},
           {"REMOVE n:L1", "REMOVE node is deleted"},
       }) {
    SCOPED_TRACE(c.text);
    auto out = run(c.text, row);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.error);
  }
}

TEST_F(SetRemoveTest, WriteTargetsNameEachChangedEntityOnce) {
  ASSERT_TRUE(run("SET n.p1 = 10, n.p2 = 'y', r.p1 = 1, n:L5, m.p1 = 1"));
  ASSERT_TRUE(run("REMOVE n.p1, r.p1, m:L1"));
  // m.p1 = 1 was unchanged; REMOVE m:L1 is a change.
  EXPECT_EQ(write_targets(), (std::vector<std::uint64_t>{1, 2, 1100}));
}

TEST_F(SetRemoveTest, DeclaredTemporalPropertiesTakeSamples) {
  graph::TemporalStore temporal;
  constexpr std::int64_t kClock = 1'000'000'000'000;
  ASSERT_TRUE(temporal.declare(
      graph::TemporalDeclaration{types::EntityKind::Node, 2, PropertyId(3), graph::TemporalType::Integer, kClock},
      kClock));
  TemporalReadView temporal_view(&temporal);
  GraphReadView fresh(g);
  ExecutionState statement(fresh, &temporal_view);
  statement.write_revision = g.revision() + 1;
  context.statement_clock = kClock;
  Rows rows;
  rows.push_back(bound_row());
  // n carries L2, which declares p3 temporal; m does not.
  auto items =
      clause<clause::Set>("MATCH (n) SET n.p3 = 5, n.p3 = 6 AT TIME 999, n.p3 = 7 AT TIME localdatetime({year: 2001})")
          .items;
  auto out = set_items(std::move(rows), items, statement, context);
  ASSERT_TRUE(out) << outcome(out);
  ASSERT_EQ(temporal_view.samples().size(), 3u);
  EXPECT_EQ(temporal_view.samples()[0].sample.event_time_nanos, kClock);
  EXPECT_EQ(temporal_view.samples()[0].sample.entity_id, 2u);
  EXPECT_EQ(temporal_view.samples()[0].sample.sequence_index, statement.write_revision);
  EXPECT_EQ(temporal_view.samples()[1].sample.event_time_nanos, 999);
  EXPECT_EQ(temporal_view.samples()[2].sample.event_time_nanos, 978'307'200'000'000'000);
  EXPECT_EQ(statement.counters[static_cast<std::size_t>(UpdateCounter::PropertiesSet)], 3u);
  // Temporal writes are samples, not graph mutations.
  EXPECT_TRUE(statement.graph_mutations.empty());

  for (auto [text, error] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"MATCH (n) SET n.p3 = 1 AT TIME 'soon'", "temporal instant is required"},
           {"MATCH (n) SET n.p3 = 1 AT TIME null", "temporal instant is required"},
           {"MATCH (n) SET m.p3 = 1 AT TIME 5", "AT TIME is legal only for a declared temporal property"},
           {"MATCH (n) SET n.p3 = 1 AT TIME localdatetime({year: 3000})", "timestamp overflow"},
       }) {
    SCOPED_TRACE(text);
    Rows again;
    again.push_back(bound_row());
    auto set = clause<clause::Set>(text).items;
    auto failed = set_items(std::move(again), set, statement, context);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), error);
  }
}

}  // namespace
}  // namespace qv::cypher::exec::write_test::set_remove_test
