// The value-matrix compiler on planned statements: the request it builds,
// the shapes it leaves to the other families and the validator's errors.

#include <gtest/gtest.h>

#include <functional>

#include "cypher/planned_statement.h"
#include "cypher/resident/value_matrix_plan.h"
#include "graph/store_test_util.h"

namespace qv::cypher::resident::value_matrix_plan_test {
namespace {

namespace st = qv::graph::store_test;
namespace mu = qv::graph::mutation;
using execution::CompareOp;
using execution::ResidentNodeBinding;
using V = execution::ResidentValueMatrixValue;
using Output = ResidentValueMatrixOutput;

// The statement with a list, a comparison and a start pattern of a test's own.
std::string shape(std::string_view list, std::string_view op = "<",
                  std::string_view match = "MATCH p = (a:L1 {p1: 1})-[r]->(b)") {
  return fmt::format(
      "{} WITH {} AS values UNWIND range(0, size(values) - 1) AS i UNWIND range(0, size(values) - 1) AS j "
      "WITH values[i] AS lhs, values[j] AS rhs WHERE i <> j WITH lhs, rhs, lhs {} rhs AS result WHERE result "
      "RETURN lhs, rhs",
      match, list, op);
}

class ValueMatrixPlanTest : public ::testing::Test {
 protected:
  ValueMatrixPlanTest() : store(st::declared_store()) {
    // p1 an integer column, p2 a string column.
    EXPECT_TRUE(store.apply(mu::InsertNode{st::node(1, {st::L(1)}, {{st::P(1), st::I(1)}, {st::P(2), st::S("a")}})}));
    parameters.emplace("one", execution::ResultValue(types::ScalarValue::integer(1)));
    parameters.emplace("s", execution::ResultValue(types::ScalarValue::string("x")));
  }

  types::Result<std::optional<CompiledResidentValueMatrixPlan>> compiled(const std::string& text) {
    auto p = test_support::planned(text);
    if (!p) return types::fail(types::ErrorCode::Internal, "not planned");
    CompileInputs in;
    in.catalog = &store.catalog();
    in.graph = &store;
    in.parameters = &parameters;
    in.row_budget = 1000;
    return compile_value_matrix(*p, in);
  }

  graph::GraphStore store;
  Parameters parameters;
};

TEST_F(ValueMatrixPlanTest, TheShapeBecomesOnePipelineWithItsProgram) {
  auto out = compiled(shape("[a, r, p, b, 1, 'x', [1, 2], {k: 1}, null, 1.5, $s]", ">="));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(*out);
  const auto& plan = **out;
  const auto& q = plan.request;
  ASSERT_TRUE(q.value_matrix);
  EXPECT_EQ(q.value_matrix->comparison, CompareOp::GreaterOrEqual);
  EXPECT_TRUE(q.value_matrix->exclude_same_index);
  const std::vector<V> values = {V::of_kind(V::Kind::Node),
                                 V::of_kind(V::Kind::Relationship),
                                 V::of_kind(V::Kind::Path),
                                 V::of_kind(V::Kind::Node),
                                 V::of_integer(1),
                                 V::of_string("x"),
                                 V::of_list({V::of_integer(1), V::of_integer(2)}),
                                 V::of_kind(V::Kind::Map),
                                 V::null(),
                                 V::of_float(1.5),
                                 V::of_string("x")};
  EXPECT_TRUE(q.value_matrix->values == values);
  ASSERT_EQ(plan.outputs.size(), values.size());
  EXPECT_EQ(plan.outputs[0].kind, Output::Kind::Node);
  EXPECT_EQ(plan.outputs[0].binding, ResidentNodeBinding::start());
  EXPECT_EQ(plan.outputs[1].kind, Output::Kind::Relationship);
  EXPECT_EQ(plan.outputs[2].kind, Output::Kind::Path);
  EXPECT_EQ(plan.outputs[3].kind, Output::Kind::Node);
  EXPECT_EQ(plan.outputs[3].binding, ResidentNodeBinding::end());
  EXPECT_EQ(plan.outputs[4].kind, Output::Kind::Literal);
  EXPECT_EQ(plan.outputs[4].literal, execution::ResultValue(types::ScalarValue::integer(1)));
  EXPECT_EQ(plan.left_column, "lhs");
  EXPECT_EQ(plan.right_column, "rhs");
  // The match: its label, the start equality and one hop; the rows are
  // neither cut nor ordered.
  EXPECT_EQ(q.labels, std::vector<types::LabelId>{store.catalog().label_id("L1").value()});
  ASSERT_EQ(q.predicates.size(), 1u);
  EXPECT_EQ(q.predicates[0].binding, ResidentNodeBinding::start());
  EXPECT_EQ(q.predicates[0].operand, 1);
  EXPECT_TRUE(q.expansion);
  EXPECT_TRUE(q.property_filters.empty());
  EXPECT_TRUE(q.orders.empty());
  EXPECT_EQ(q.offset, 0u);
  EXPECT_EQ(q.limit, UINT64_MAX);
  EXPECT_EQ(q.max_output_rows, 1000u);
}

TEST_F(ValueMatrixPlanTest, EveryOrderingComparisonAndOtherNamesCompile) {
  const std::vector<std::pair<std::string, CompareOp>> cases = {
      {shape("[a, 1]", "<"), CompareOp::Less},
      {shape("[a, 1]", "<="), CompareOp::LessOrEqual},
      {shape("[a, 1]", ">"), CompareOp::Greater},
      {shape("[a, 1]", ">=", "MATCH p = (a {p1: $one})<-[r:T1]-()"), CompareOp::GreaterOrEqual},
      {"MATCH q = (x)-[e]-(y) WITH [x, e, q, y] AS vs UNWIND RANGE(0, SIZE(vs) - 1) AS m "
       "UNWIND range(0, size(vs) - 1) AS n WITH vs[m] AS u, vs[n] AS w WHERE n <> m "
       "WITH u, w, u < w AS ok WHERE ok RETURN u, w",
       CompareOp::Less},
  };
  for (const auto& [text, op] : cases) {
    SCOPED_TRACE(text);
    auto out = compiled(text);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(*out);
    EXPECT_EQ((*out)->request.value_matrix->comparison, op);
  }
}

TEST_F(ValueMatrixPlanTest, OtherShapesHaveNoPlan) {
  for (const std::string& text : std::vector<std::string>{
           shape("[a, 1]", "="),
           shape("[a, 1]", "<>"),
           shape("[a, 1]", "<", "MATCH p = (a:L1 {p1: 'x'})-[r]->(b)"),
           shape("[a, 1]", "<", "MATCH p = (a:L1 {p1: $s})-[r]->(b)"),
           shape("[a, 1]", "<", "MATCH (a:L1)-[r]->(b)"),
           shape("[a, 1]", "<", "MATCH p = (a)-[]->(b)"),
           shape("[a, 1]", "<", "MATCH p = (a)-[r]->(b)-[s]->(c)"),
           shape("[a, 1]", "<", "MATCH p = (a:Unknown)-[r]->(b)"),
           shape("[a, 1]", "<", "MATCH p = (a)-[r*1..2]->(b)"),
           shape("[a, 1]", "<", "OPTIONAL MATCH p = (a)-[r]->(b)"),
           // The end's string property is a property filter of the pipeline.
           shape("[a, 1]", "<", "MATCH p = (a)-[r]->(b {p2: 'a'})"),
           shape("[a, date('2024-01-01')]"),
           shape("[a, 1 + 2]"),
           shape("[a, a.p1]"),
           // An extra clause, or the UNWINDs over other ranges.
           shape("[a, 1]") + " LIMIT 3",
           "MATCH p = (a)-[r]->(b) WITH [a, 1] AS values UNWIND range(0, size(values)) AS i "
           "UNWIND range(0, size(values) - 1) AS j WITH values[i] AS lhs, values[j] AS rhs WHERE i <> j "
           "WITH lhs, rhs, lhs < rhs AS result WHERE result RETURN lhs, rhs",
           "MATCH p = (a)-[r]->(b) WITH [a, 1] AS values UNWIND range(0, size(values) - 1) AS i "
           "UNWIND range(0, size(values) - 1) AS j WITH values[i] AS lhs, values[j] AS rhs WHERE i = j "
           "WITH lhs, rhs, lhs < rhs AS result WHERE result RETURN lhs, rhs",
           "MATCH p = (a)-[r]->(b) WITH [a, 1] AS values UNWIND range(0, size(values) - 1) AS i "
           "UNWIND range(0, size(values) - 1) AS j WITH values[i] AS lhs, values[j] AS rhs WHERE i <> j "
           "WITH lhs, rhs, rhs < lhs AS result WHERE result RETURN lhs, rhs",
           "MATCH p = (a)-[r]->(b) WITH [a, 1] AS values UNWIND range(0, size(values) - 1) AS i "
           "UNWIND range(0, size(values) - 1) AS j WITH values[i] AS lhs, values[j] AS rhs WHERE i <> j "
           "WITH lhs, rhs, lhs < rhs AS result WHERE result RETURN rhs, lhs",
       }) {
    SCOPED_TRACE(text);
    auto out = compiled(text);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_FALSE(*out);
  }
}

TEST_F(ValueMatrixPlanTest, TheCellBoundIsTheValidatorsError) {
  // 128 values in all pass; one more, nested or not, fails instead of
  // leaving the plan to the host.
  const auto numbers = [](std::size_t n) {
    std::string s;
    for (std::size_t k = 0; k < n; ++k) s += (k ? ", " : "") + std::to_string(k);
    return s;
  };
  auto fits = compiled(shape("[a, [" + numbers(126) + "]]"));
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_TRUE(*fits);
  for (const std::string& list : {"[a, [" + numbers(127) + "]]", "[a, " + numbers(128) + "]"}) {
    auto out = compiled(shape(list));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), types::ErrorCode::GpuAdmissionFailure);
    EXPECT_EQ(out.error().message(), "resident value matrix exceeds the bounded scalar cell arena");
  }
}

// The backend's answer is checked before a row is built: its shape and
// indices, then the pipeline's own rules, then the entities it names.
TEST_F(ValueMatrixPlanTest, AnswersThatAreNotTheRequestsAreRefused) {
  ASSERT_TRUE(store.apply(mu::InsertNode{st::node(2, {st::L(1)}, {{st::P(1), st::I(2)}})}));
  ASSERT_TRUE(store.apply(mu::InsertEdge{st::edge(10, 1, 2)}));
  const std::string text = shape("[a, r, b]");
  auto plan = test_support::planned(text);
  auto out = compiled(text);
  ASSERT_TRUE(plan && out && *out);
  const CompiledResidentValueMatrixPlan& matrix = **out;
  // Node 1 is dense row 0, node 2 row 1, the relationship row 0.
  execution::ResidentNodePipelineResult good;
  good.start_rows = {0, 0};
  good.end_rows = {1, 1};
  good.final_relationship_rows = {0, 0};
  good.value_matrix_left = {0, 1};
  good.value_matrix_right = {2, 0};
  const GraphReadView view(store);
  auto checked = check_value_matrix_answer(*plan, matrix, view, good, 1000);
  ASSERT_TRUE(checked) << checked.error().message();

  const char* inconsistent = "resident value matrix returned inconsistent row columns";
  using Damage = std::function<void(execution::ResidentNodePipelineResult&)>;
  struct Case {
    const char* name;
    Damage damage;
    std::uint64_t budget;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"one row past the budget", [](auto&) {}, 1, inconsistent},
      {"at the budget", [](auto&) {}, 2, nullptr},
      {"start column short", [](auto& r) { r.start_rows.pop_back(); }, 1000, inconsistent},
      {"end column short", [](auto& r) { r.end_rows.pop_back(); }, 1000, inconsistent},
      {"relationship column short", [](auto& r) { r.final_relationship_rows.pop_back(); }, 1000, inconsistent},
      {"left index column long", [](auto& r) { r.value_matrix_left.push_back(0); }, 1000, inconsistent},
      {"right index column short", [](auto& r) { r.value_matrix_right.pop_back(); }, 1000, inconsistent},
      {"an intermediate binding",
       [](auto& r) {
         r.intermediate_rows.push_back({0, 0});
       },
       1000, inconsistent},
      {"another relationship column",
       [](auto& r) {
         r.relationship_rows.push_back({0, 0});
       },
       1000, inconsistent},
      {"an integer projection", [](auto& r) { r.integer_projections.emplace_back(); }, 1000, inconsistent},
      {"a null projection", [](auto& r) { r.property_null_projections.emplace_back(); }, 1000, inconsistent},
      {"left index past the list", [](auto& r) { r.value_matrix_left[1] = 3; }, 1000, inconsistent},
      {"right index past the list", [](auto& r) { r.value_matrix_right[0] = 3; }, 1000, inconsistent},
      {"a node that is not stored", [](auto& r) { r.end_rows[0] = 7; }, 1000,
       "resident value matrix selected a deleted node"},
      {"a relationship that is not stored", [](auto& r) { r.final_relationship_rows[1] = 4; }, 1000,
       "resident value matrix selected a deleted relationship"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = good;
    c.damage(bad);
    auto answer = check_value_matrix_answer(*plan, matrix, view, bad, c.budget);
    if (!c.message) {
      EXPECT_TRUE(answer) << answer.error().message();
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), c.message);
    EXPECT_EQ(answer.error().code(), types::ErrorCode::CorruptStorage);
  }
  // A request with both an expansion and a continuation, or neither, has
  // not one step.
  auto two = matrix;
  two.request.continuations.emplace_back();
  auto none = matrix;
  none.request.expansion.reset();
  for (const auto* request : {&two, &none}) {
    auto answer = check_value_matrix_answer(*plan, *request, view, good, 1000);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), inconsistent);
  }
}

}  // namespace
}  // namespace qv::cypher::resident::value_matrix_plan_test
