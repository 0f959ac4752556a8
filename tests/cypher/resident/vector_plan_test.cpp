// The vector compiler on planned statements: the candidate pipeline it
// builds, the operators it hands on, and the shapes it leaves to the host.

#include <gtest/gtest.h>

#include "cypher/planned_statement.h"
#include "cypher/resident/vector_plan.h"
#include "graph/store_test_util.h"

namespace qv::cypher::resident::vector_plan_test {
namespace {

namespace st = qv::graph::store_test;
using execution::CompareOp;
using execution::ResidentI64Predicate;
using execution::ResidentNodeBinding;

class VectorPlanTest : public ::testing::Test {
 protected:
  VectorPlanTest() : store(st::declared_store()) {
    parameters.emplace("i", execution::ResultValue(types::ScalarValue::integer(7)));
    parameters.emplace("f", execution::ResultValue(types::ScalarValue::float_(7.0)));
    parameters.emplace("s", execution::ResultValue(types::ScalarValue::string("x")));
    parameters.emplace("k", execution::ResultValue(types::ScalarValue::integer(3)));
  }

  std::optional<CompiledResidentVectorPlan> compiled(const std::string& text) {
    auto p = test_support::planned(text);
    if (!p) return std::nullopt;
    return compile_vector(*p, types::ProjectId{}, store.catalog(), parameters);
  }

  graph::GraphStore store;
  Parameters parameters;
};

ResidentI64Predicate start(std::uint64_t property, CompareOp op, std::int64_t operand) {
  return {ResidentNodeBinding::start(), types::PropertyId(property), op, operand};
}

constexpr const char* kSearch = " SEARCH n IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 3) SCORE AS s";

TEST_F(VectorPlanTest, CandidatePipelines) {
  struct Case {
    std::string text;
    std::vector<std::uint64_t> labels;
    std::vector<ResidentI64Predicate> predicates;
    std::vector<PhysicalOperatorKind> operators;
  };
  using K = PhysicalOperatorKind;
  const std::vector<Case> cases = {
      {std::string("MATCH (n:L1 {p3: 7})") + kSearch + " RETURN n", {1}, {start(3, CompareOp::Eq, 7)}, {K::Project}},
      // Map entries and WHERE comparisons in one list ordered by property,
      // whatever the written order; a comparison written twice stays twice.
      {std::string("MATCH (n:L2:L1 {p2: 2, p1: $i}) WHERE 4 > n.p3 AND n.p1 = $i") + kSearch +
           " RETURN n.p1, s ORDER BY s DESC LIMIT 2",
       {2, 1},
       {start(1, CompareOp::Eq, 7), start(1, CompareOp::Eq, 7), start(2, CompareOp::Eq, 2),
        start(3, CompareOp::Less, 4)},
       {K::Project, K::OrderBy, K::Limit}},
      {std::string("MATCH (n) WHERE n.p1 >= 2") + kSearch + " WHERE s > 0.5 RETURN count(*) AS c",
       {},
       {start(1, CompareOp::GreaterOrEqual, 2)},
       {K::Filter, K::Project}},
      {std::string("MATCH (n)") + kSearch + " RETURN n SKIP 1 LIMIT 1", {}, {}, {K::Project, K::Skip, K::Limit}},
      {"MATCH (n) SEARCH n IN (EMBEDDING INDEX docs FOR TEXT 'q' LIMIT $k) SCORE AS s RETURN s", {}, {}, {K::Project}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto plan = compiled(c.text);
    ASSERT_TRUE(plan);
    const auto& r = plan->pipeline;
    std::vector<std::uint64_t> labels;
    for (auto l : r.labels) labels.push_back(l.value);
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(r.predicates, c.predicates);
    EXPECT_FALSE(r.expansion);
    EXPECT_TRUE(r.continuations.empty() && r.property_filters.empty() && r.orders.empty());
    EXPECT_FALSE(r.initial_optional);
    EXPECT_EQ(r.offset, 0u);
    EXPECT_EQ(r.limit, UINT64_MAX);
    EXPECT_EQ(r.max_output_rows, UINT64_MAX);
    std::vector<PhysicalOperatorKind> kinds;
    for (const auto& o : plan->operators) {
      if (o.kind() != K::CardinalityCheckpoint) kinds.push_back(o.kind());
    }
    EXPECT_EQ(kinds, c.operators);
    EXPECT_EQ(plan->search.variable, "n");
    EXPECT_EQ(plan->search.score_variable, "s");
  }
}

TEST_F(VectorPlanTest, ShapesLeftToTheHost) {
  for (const std::string& text : {
           // Another variable, or no SEARCH at all.
           std::string("MATCH (m:L1) SEARCH n IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 3) SCORE AS s RETURN n"),
           std::string("MATCH (n:L1) RETURN n"),
           // Unknown names, values that are not integers, a key named twice.
           std::string("MATCH (n:Nope)") + kSearch + " RETURN n",
           std::string("MATCH (n {nope: 1})") + kSearch + " RETURN n",
           std::string("MATCH (n {p1: 'a'})") + kSearch + " RETURN n",
           std::string("MATCH (n {p1: $f})") + kSearch + " RETURN n",
           std::string("MATCH (n {p1: $s})") + kSearch + " RETURN n",
           std::string("MATCH (n {p1: $missing})") + kSearch + " RETURN n",
           std::string("MATCH (n {p1: 1.5})") + kSearch + " RETURN n",
           std::string("MATCH (n {p1: 1, p1: 2})") + kSearch + " RETURN n",
           // Filters other than integer comparisons of the node.
           std::string("MATCH (n) WHERE n.p1 = 1 OR n.p2 = 2") + kSearch + " RETURN n",
           std::string("MATCH (n) WHERE n.p2 = 'a'") + kSearch + " RETURN n",
           std::string("MATCH (n) WHERE n.p1 = n.p2") + kSearch + " RETURN n",
           std::string("MATCH (n) WHERE n.nope = 1") + kSearch + " RETURN n",
           // Patterns other than one plain node.
           std::string("MATCH p = (n)") + kSearch + " RETURN n",
           std::string("MATCH (n)-->(m)") + kSearch + " RETURN n",
           std::string("OPTIONAL MATCH (n)") + kSearch + " RETURN n",
           std::string("MATCH (n), (m)") + kSearch + " RETURN n",
           std::string("UNWIND [1] AS x MATCH (n)") + kSearch + " RETURN n",
           std::string("MATCH (n) WITH n") + kSearch + " RETURN n",
           // What may follow the SEARCH.
           std::string("MATCH (n)") + kSearch + " UNWIND [1, 2] AS x RETURN x",
           std::string("MATCH (n)") + kSearch + " MATCH (n)-->(m) RETURN m",
           std::string("MATCH (n)") + kSearch + " OPTIONAL MATCH (n)-->(m) RETURN m",
           std::string("MATCH (n)") + kSearch + " SET n.p1 = 1",
           // A query or limit read from the row searches per row.
           std::string("MATCH (n) SEARCH n IN (EMBEDDING INDEX docs FOR VECTOR n.p1 LIMIT 3) SCORE AS s RETURN n"),
           std::string("MATCH (n) SEARCH n IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT n.p1) SCORE AS s RETURN n"),
       }) {
    SCOPED_TRACE(text);
    auto p = test_support::planned(text);
    if (!p) continue;  // refused before planning: no plan either way
    EXPECT_FALSE(compile_vector(*p, types::ProjectId{}, store.catalog(), parameters));
  }
}

}  // namespace
}  // namespace qv::cypher::resident::vector_plan_test
