// Pattern predicates lowered into leaf programs: the leaves, their
// obligations and the postfix program, and the conditions with no form here.

#include "cypher/resident/pattern_predicate_plan.h"

#include "cypher/resident/pattern_comprehension_plan.h"
#include "cypher/resident/pattern_pair_plan.h"

#include <gtest/gtest.h>

#include "cypher/planned_statement.h"
#include "graph/store_test_util.h"

namespace qv::cypher::resident::pattern_predicate_test {
namespace {

namespace st = qv::graph::store_test;
using execution::ResidentPatternLength;
using execution::ResidentPatternTypeFilter;
using Op = execution::ResidentPatternPredicateInstruction::Op;
using Length = ResidentPatternLength;
using Direction = execution::ResidentDirection;

class PatternPredicateTest : public ::testing::Test {
 protected:
  PatternPredicateTest() : store(st::declared_store()) {}

  types::Result<std::optional<execution::ResidentPatternPredicateProgram>> lower(const std::string& condition) {
    auto plan = test_support::planned("MATCH (n) WHERE " + condition + " RETURN n");
    EXPECT_TRUE(plan) << condition;
    if (!plan) return std::optional<execution::ResidentPatternPredicateProgram>();
    for (const auto& o : plan->operators)
      if (const auto* f = o.get<op::Filter>())
        return compile_pattern_predicate_expression(f->predicate, "n", store.catalog(), {1, 1});
    ADD_FAILURE() << "no filter: " << condition;
    return std::optional<execution::ResidentPatternPredicateProgram>();
  }

  graph::GraphStore store;
};

TEST_F(PatternPredicateTest, LeavesAndPrograms) {
  struct Leaf {
    Length length;
    Direction direction;
    ResidentPatternTypeFilter::Kind types;
    bool equality = false;  // the end node's property against the outer's
  };
  struct Case {
    const char* condition;
    std::vector<Leaf> leaves;
    std::vector<Op> program;
  };
  using K = ResidentPatternTypeFilter::Kind;
  for (const Case& c : std::vector<Case>{
           {"NOT NOT (n)-->()", {{Length::OneHop, Direction::Outgoing, K::Any}}, {Op::Leaf, Op::Not, Op::Not}},
           {"(n)-[:T1]->() AND ((n)<-[:T2]-() OR NOT (n)--())",
            {{Length::OneHop, Direction::Outgoing, K::Listed},
             {Length::OneHop, Direction::Incoming, K::Listed},
             {Length::OneHop, Direction::Undirected, K::Any}},
            {Op::Leaf, Op::Leaf, Op::Leaf, Op::Not, Op::Or, Op::And}},
           {"(n)-[:T1|Missing]->()", {{Length::OneHop, Direction::Outgoing, K::Listed}}, {Op::Leaf}},
           {"(n)-[:Missing]->()", {{Length::OneHop, Direction::Outgoing, K::Impossible}}, {Op::Leaf}},
           {"(n)-[*1..]->()", {{Length::VariableLength, Direction::Outgoing, K::Any}}, {Op::Leaf}},
           {"(n)-[*]-()", {{Length::VariableLength, Direction::Undirected, K::Any}}, {Op::Leaf}},
           {"(n)<-[:T3*2..2]-()", {{Length::ExactTwo, Direction::Incoming, K::Listed}}, {Op::Leaf}},
           {"EXISTS { MATCH (n)-[:T2]-() }", {{Length::OneHop, Direction::Undirected, K::Listed}}, {Op::Leaf}},
           {"EXISTS { MATCH (n)<--() RETURN true }", {{Length::OneHop, Direction::Incoming, K::Any}}, {Op::Leaf}},
           {"EXISTS { MATCH (n)-->(m) WHERE m.p1 = n.p3 }",
            {{Length::OneHop, Direction::Outgoing, K::Any, true}},
            {Op::Leaf}},
           {"EXISTS { MATCH (n)<-[:T1]-(m) WHERE n.p3 = m.p1 AND (n)-->() RETURN true }",
            {{Length::OneHop, Direction::Incoming, K::Listed, true}, {Length::OneHop, Direction::Outgoing, K::Any}},
            {Op::Leaf, Op::Leaf, Op::And}},
           {"NOT EXISTS { MATCH (n)--() WHERE NOT EXISTS { MATCH (n)<-[:T2]-(x) WHERE x.p1 = n.p1 } }",
            {{Length::OneHop, Direction::Undirected, K::Any}, {Length::OneHop, Direction::Incoming, K::Listed, true}},
            {Op::Leaf, Op::Leaf, Op::Not, Op::And, Op::Not}},
           {"EXISTS { MATCH (n)-->(m) WHERE (n)<--() AND EXISTS { MATCH (n)--(m2) WHERE m2.p1 = n.p1 } }",
            {{Length::OneHop, Direction::Outgoing, K::Any},
             {Length::OneHop, Direction::Incoming, K::Any},
             {Length::OneHop, Direction::Undirected, K::Any, true}},
            {Op::Leaf, Op::Leaf, Op::And, Op::Leaf, Op::And}},
       }) {
    SCOPED_TRACE(c.condition);
    auto out = lower(c.condition);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(out->has_value());
    const auto& p = **out;
    ASSERT_EQ(p.leaves.size(), c.leaves.size());
    for (std::size_t i = 0; i < c.leaves.size(); ++i) {
      EXPECT_EQ(p.leaves[i].length, c.leaves[i].length);
      EXPECT_EQ(p.leaves[i].direction, c.leaves[i].direction);
      EXPECT_EQ(p.leaves[i].relationship_types.kind, c.leaves[i].types);
      EXPECT_EQ(p.leaves[i].obligation.id, 2 + i);
      EXPECT_EQ(p.leaves[i].property_equality.has_value(), c.leaves[i].equality);
    }
    std::vector<Op> ops;
    for (const auto& ins : p.instructions) ops.push_back(ins.op);
    EXPECT_EQ(ops, c.program);
    EXPECT_EQ(p.final_obligation.id, 2 + c.leaves.size());
  }
}

TEST_F(PatternPredicateTest, ConditionsWithoutAForm) {
  for (const char* condition : {
           "(n)-[*1..3]->()",
           "(n)-[:T1]->(:L1)",
           "(n)-[{p1: 1}]->()",
           "(n)-->()-->()",
           "(n)-->() XOR (n)<--()",
           "(n)-->() AND n.p1 = 1",
           "EXISTS { MATCH (n)-->(m) WHERE m.p1 = 3 }",
           "EXISTS { MATCH (n)-[*1..]->() }",
           "EXISTS { MATCH (n)-->() RETURN 1 }",
           // One equality a leaf; only `=`; keys the catalog knows; the
           // end node's variable, not one an enclosing subquery bound.
           "EXISTS { MATCH (n)-->(m) WHERE m.p1 = n.p1 AND m.p3 = n.p3 }",
           "EXISTS { MATCH (n)-->(m) WHERE m.p1 > n.p1 }",
           "EXISTS { MATCH (n)-->(m) WHERE m.ghost = n.p1 }",
           "EXISTS { MATCH (n)-->(m) WHERE m.p1 = m.p3 }",
           "EXISTS { MATCH (n)-->(n) WHERE n.p1 = n.p3 }",
           "EXISTS { MATCH (n)-->(m) WHERE EXISTS { MATCH (m)-->() } }",
           "EXISTS { MATCH (n)-->(m) WHERE EXISTS { MATCH (n)<--(m) WHERE m.p1 = n.p1 } }",
           "EXISTS { MATCH (n)-->(m) WHERE m.p1 = n.p1 OR (n)<--() }",
       }) {
    SCOPED_TRACE(condition);
    auto out = lower(condition);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_FALSE(out->has_value());
  }
}

TEST_F(PatternPredicateTest, LeafLimit) {
  auto many = [](int n) {
    std::string text = "(n)-->()";
    for (int i = 1; i < n; ++i) text += " OR (n)-->()";
    return text;
  };
  auto fits = lower(many(64));
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_TRUE(fits->has_value());
  auto over = lower(many(65));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), types::ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(over.error().message(), "resident pattern predicate leaf limit exceeded during lowering");
}

// The pair shape from either scan to the other; none for anything else.
class PatternPairTest : public PatternPredicateTest {
 protected:
  types::Result<std::optional<PatternPairComponents>> components(const std::string& statement) {
    auto plan = test_support::planned(statement);
    EXPECT_TRUE(plan) << statement;
    if (!plan) return std::optional<PatternPairComponents>();
    std::vector<const PhysicalOperator*> ops;
    for (const auto& o : plan->operators)
      if (!o.get<op::CardinalityCheckpoint>()) ops.push_back(&o);
    if (ops.size() != 4 || !ops[0]->get<op::Match>() || !ops[1]->get<op::Match>() || !ops[2]->get<op::Filter>() ||
        !ops[3]->get<op::Project>())
      return std::optional<PatternPairComponents>();
    const auto& a = *ops[0]->get<op::Match>();
    const auto& b = *ops[1]->get<op::Match>();
    const auto& f = *ops[2]->get<op::Filter>();
    const auto& p = *ops[3]->get<op::Project>();
    auto out = QV_TRY(compile_pattern_pair_predicate_components(a, b, f, p, store.catalog(), {1, 1}));
    if (out) return out;
    return compile_pattern_pair_predicate_components(b, a, f, p, store.catalog(), {1, 1});
  }
};

TEST_F(PatternPairTest, ShapesFromOneScanToTheOther) {
  struct Case {
    const char* statement;
    Length length;
    Direction direction;
    ResidentPatternTypeFilter::Kind types;
  };
  using K = ResidentPatternTypeFilter::Kind;
  for (const Case& c : std::vector<Case>{
           {"MATCH (n), (m) WHERE (n)-->(m) RETURN n, m", Length::OneHop, Direction::Outgoing, K::Any},
           {"MATCH (a), (b) WHERE (b)<-[:T1|Missing]-(a) RETURN b, a", Length::OneHop, Direction::Incoming, K::Listed},
           {"MATCH (n), (m) WHERE (n)-[:Missing*]-(m) RETURN n, m", Length::VariableLength, Direction::Undirected,
            K::Impossible},
           {"MATCH (n), (m) WHERE (n)-[*2..2]->(m) RETURN n, m", Length::ExactTwo, Direction::Outgoing, K::Any},
       }) {
    SCOPED_TRACE(c.statement);
    auto out = components(c.statement);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(out->has_value());
    const auto& program = (*out)->program;
    EXPECT_EQ(program.length, c.length);
    EXPECT_EQ(program.direction, c.direction);
    EXPECT_EQ(program.relationship_types.kind, c.types);
    EXPECT_EQ((*out)->n_scan.id, 1u);
    EXPECT_EQ((*out)->cartesian.id, 3u);
    EXPECT_EQ(program.final_obligation.id, 5u);
  }
  for (const char* statement : {
           "MATCH (n), (m) WHERE (n)-[*1..3]->(m) RETURN n, m",
           "MATCH (n), (m) WHERE (n)-[{p1: 1}]->(m) RETURN n, m",
           "MATCH (n), (m) WHERE (n)-->(:L1) RETURN n, m",
           "MATCH (n), (m) WHERE (n)-->()-->(m) RETURN n, m",
           "MATCH (n), (m) WHERE (n)-->(n) RETURN n, m",
           "MATCH (n), (m:L1) WHERE (n)-->(m) RETURN n, m",
           "MATCH (n), (m) WHERE (n)-->(m) RETURN m, n",
           "MATCH (n), (m) WHERE (n)-->(m) RETURN n AS a, m",
           "MATCH (n), (m) WHERE (n)-->(m) RETURN DISTINCT n, m",
           "MATCH (n), (m) WHERE (n)-->(m) RETURN n, m.p1",
       }) {
    SCOPED_TRACE(statement);
    auto out = components(statement);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_FALSE(out->has_value());
  }
  std::string many = "MATCH (n), (m) WHERE (n)-[:T1";
  for (int i = 0; i < 256; ++i) many += "|T1";
  auto over = components(many + "]->(m) RETURN n, m");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "resident paired pattern type limit exceeded during lowering");
}

// The list item a comprehension of one outgoing step names: the path, the
// end node's property or the relationship's; none for anything else.
TEST_F(PatternPredicateTest, ComprehensionItems) {
  using Kind = PatternComprehensionItem::Kind;
  struct Case {
    const char* comprehension;
    std::optional<Kind> kind;  // none: no item
    bool known_key = false;
  };
  for (const Case& c : std::vector<Case>{
           {"[(a)-->(b) | b.p1]", Kind::TargetNodeProperty, true},
           {"[(a)-[:T1]->(b:L1) | b.ghost]", Kind::TargetNodeProperty, false},
           {"[(a)-[r:T2]->() | r.p1]", Kind::RelationshipProperty, true},
           {"[p = (a)-->() | p]", Kind::Path},
           // A named relationship needs an anonymous end; one step out only.
           {"[(a)-[r]->(b) | r.p1]", std::nullopt},
           {"[(a)<--(b) | b.p1]", std::nullopt},
           {"[(a)-[*1..2]->(b) | b.p1]", std::nullopt},
           {"[(a)-[:T1|T2]->(b) | b.p1]", std::nullopt},
           {"[(a)-->(b)-->(c) | c.p1]", std::nullopt},
           {"[(a)-->(b {p1: 1}) | b.p1]", std::nullopt},
           {"[(a)-->(b) | a.p1]", std::nullopt},
           {"[(a)-->(b) | b.p1 + 1]", std::nullopt},
           {"[p = (a)-[r]->() | p]", std::nullopt},
       }) {
    SCOPED_TRACE(c.comprehension);
    auto plan = test_support::planned(std::string("MATCH (a) RETURN ") + c.comprehension + " AS x");
    ASSERT_TRUE(plan);
    const op::Project* project = nullptr;
    for (const auto& o : plan->operators)
      if (const auto* p = o.get<op::Project>()) project = p;
    ASSERT_TRUE(project);
    const auto parts = Expression::pattern_comprehension_parts(project->projection.items[0].expression);
    ASSERT_TRUE(parts && parts->projection);
    const auto item = compile_pattern_comprehension_item(parts->pattern, *parts->projection, store.catalog());
    ASSERT_EQ(item.has_value(), c.kind.has_value());
    if (!item) continue;
    EXPECT_EQ(item->kind, *c.kind);
    EXPECT_EQ(item->property.has_value(), c.known_key);
  }
}

}  // namespace
}  // namespace qv::cypher::resident::pattern_predicate_test
