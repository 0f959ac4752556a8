// The literal Boolean compiler on planned statements, run by the CPU
// reference.
#include <gtest/gtest.h>

#include <limits>

#include "cypher/bind/binder.h"
#include "cypher/plan/planner.h"
#include "cypher/resident/boolean_plan.h"
#include "cypher/syntax/parser.h"
#include "execution/cpu/cpu_boolean_program.h"

namespace qv::cypher::resident::boolean_plan_test {
namespace {

using execution::ResidentBooleanValue;
using execution::ResultValue;
using types::ErrorCode;

class BooleanPlanTest : public ::testing::Test {
 protected:
  BooleanPlanTest() {
    parameters.emplace("t", ResultValue(types::ScalarValue::boolean(true)));
    parameters.emplace("n", ResultValue(types::ScalarValue::integer(12)));
    parameters.emplace("m", ResultValue(ResultValue::Map{}));
    parameters.emplace("flags",
                       ResultValue(ResultValue::List{ResultValue(types::ScalarValue::boolean(true)), ResultValue(),
                                                     ResultValue(types::ScalarValue::boolean(false))}));
    parameters.emplace("lists", ResultValue(ResultValue::List{
                                    ResultValue(ResultValue::List{ResultValue(types::ScalarValue::boolean(true)),
                                                                  ResultValue(types::ScalarValue::boolean(false))}),
                                    ResultValue(ResultValue::List{ResultValue()})}));
    parameters.emplace("nan", ResultValue(types::ScalarValue::float_(std::numeric_limits<double>::quiet_NaN())));
  }
  static types::Result<PhysicalPlan> planned(std::string_view text) {
    auto q = parser::parse(text);
    if (!q) return std::unexpected(q.error());
    auto bound = bind_internal(std::move(*q), nullptr, nullptr, QueryCapabilities::all(), false);
    if (!bound) return std::unexpected(bound.error());
    return plan(std::move(*bound));
  }
  types::Result<std::optional<CompiledResidentBooleanPlan>> compiled(std::string_view text) {
    auto p = planned(text);
    if (!p) return std::unexpected(p.error());
    return compile_literal_boolean(*p, parameters, budget);
  }
  // The aggregate's one row; "-" when the statement has no aggregate
  // program.
  std::string reduced(std::string_view text) {
    auto p = planned(text);
    EXPECT_TRUE(p) << text;
    if (!p) return "?";
    auto out = compile_boolean_aggregate(*p, parameters, budget);
    EXPECT_TRUE(out) << text << ": " << out.error().message();
    if (!out || !*out) return "-";
    reductions = (*out)->request.reductions.size();
    auto ran = execution::execute_cpu_boolean_aggregate_program((*out)->request, types::CancellationToken());
    EXPECT_TRUE(ran) << text << ": " << ran.error().message();
    if (!ran || ran->rows.size() != 1) return "?";
    std::string s;
    for (const auto v : ran->rows[0]) s += "NFTX"[static_cast<int>(v)];
    return s;
  }
  // Every row's letters, rows separated by "|".
  std::string rows(std::string_view text) {
    auto out = compiled(text);
    EXPECT_TRUE(out) << text << ": " << out.error().message();
    if (!out || !*out) return "-";
    auto ran = execution::execute_cpu_boolean_program((*out)->request, types::CancellationToken());
    EXPECT_TRUE(ran) << text << ": " << ran.error().message();
    if (!ran) return "?";
    std::string s;
    for (const auto& row : ran->rows) {
      if (!s.empty()) s += '|';
      for (const auto v : row) s += "NFTX"[static_cast<int>(v)];
    }
    return s;
  }
  // One letter an output (N, F, T, X), the filters' values after the
  // columns'; "-" when the statement has no program.
  std::string letters(std::string_view text) {
    auto out = compiled(text);
    EXPECT_TRUE(out) << text << ": " << out.error().message();
    if (!out || !*out) return "-";
    auto ran = execution::execute_cpu_boolean_program((*out)->request, types::CancellationToken());
    EXPECT_TRUE(ran) << text << ": " << ran.error().message();
    if (!ran || ran->rows.size() != 1) return "?";
    std::string s;
    for (const auto v : ran->rows[0]) s += "NFTX"[static_cast<int>(v)];
    return s;
  }
  Parameters parameters;
  std::uint64_t budget = UINT64_MAX;
  std::size_t reductions = 0;
};

TEST_F(BooleanPlanTest, ThreeValuedAnswers) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"RETURN true AND null, false AND null, true OR null, false OR null, true XOR null", "NFTNN"},
      {"RETURN NOT null, NOT $t, $t XOR true, NOT (1 < 2)", "NFFF"},
      {"RETURN null IS NULL, 1 IS NOT NULL, (null AND true) IS NULL, {a: 1}.b IS NULL, $m.k IS NOT NULL", "TTTTF"},
      {"RETURN 1 = 1.0 AND 'a' < 'b', 2 > 1 OR null, 1 < 'a' OR false, 'é' > 'z' AND 'Z' < 'a'", "TTNT"},
      {"RETURN null IN [] OR false, null IN [1] OR false, 2 IN [1, null] OR false, 1 IN null OR false", "FNNN"},
      {"RETURN (1 < 2) IN [false, null] OR false, (1 < 2) IN [true] AND true", "NT"},
      {"RETURN all(x IN [] WHERE x) AND true, any(x IN [] WHERE x) OR false, none(x IN [1, 2] WHERE x > 1) OR false",
       "TFF"},
      {"RETURN single(x IN [1, 2, 3] WHERE x > 2) AND true, any(x IN [1, null] WHERE x = 2) OR false", "TN"},
      {"RETURN size([1, 2]) = 2 AND true, 3 > size({a: 1}) AND true, size(null) = 1 OR false", "TTN"},
      {"RETURN {a: 1}.a = 1 AND true, 2 = {a: 1}.b OR false, $n + 1 = 13 AND $n % 5 = 2, abs(-3) > 2 AND true", "TNTT"},
      {"RETURN (1 < 2) = (2 < 1), (1 < 2) > (2 < 1), $t = true AND true", "FTT"},
      // A NaN parameter equals nothing and orders with nothing, as on the host.
      {"RETURN $nan = $nan OR false, $nan > 1 OR false, $nan IN [$nan] OR false, $nan <> $nan AND true", "FFFT"},
      {"WITH 1 < 2 AS a, [true, null] AS xs RETURN a AND any(x IN xs WHERE x), NOT a", "TF"},
      // A filter's value is read back after the columns.
      {"WITH $n AS x WHERE x > 10 RETURN x > 11 AND true", "TT"},
      {"WITH $n AS x WHERE x > 20 RETURN x > 11 AND true", "TF"},
      // Type errors become InvalidArgument; the run leaves them to the host.
      {"RETURN 9223372036854775807 + 1 > 0 OR true", "X"},
  };
  for (const auto& [statement, expected] : cases) EXPECT_EQ(letters(statement), expected) << statement;
}

TEST_F(BooleanPlanTest, DeclinesWhatItCannotAnswerAsTheHost) {
  for (const char* text : {
           "RETURN $n AND true",
           "RETURN NOT $m",
           "RETURN [1] < [2] AND true",
           "RETURN {a: 1} < {a: 2} AND true",
           "RETURN 1 / 0 > 0 AND true",
           "RETURN size('ab') = 2 AND true",
           "RETURN 1 + 1 AS x, true AND true AS y",
           "MATCH (n) RETURN true AND false",
           "UNWIND [1, 2] AS x RETURN x = 1 AND true",
           "UNWIND [[true]] AS x RETURN true AND true",
           "UNWIND $n AS x RETURN x AND true",
           "UNWIND [true, $t] AS x RETURN x AND true",
           // Inputs are the registers below every instruction.
           "WITH true AS t UNWIND [true] AS x RETURN x AND t",
           "UNWIND [true] AS x WITH x WHERE x UNWIND [false] AS y RETURN x AND y",
           "RETURN DISTINCT true AND false",
           "RETURN true AND false ORDER BY 1",
           "RETURN true AND $missing",
       }) {
    EXPECT_EQ(letters(text), "-") << text;
  }
}

TEST_F(BooleanPlanTest, UnwindInputsAreTheCrossProductOfTheLists) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      // The first UNWIND's value varies slowest.
      {"UNWIND [true, false, null] AS a UNWIND [true, null] AS b RETURN a AND b, a OR b", "TT|NT|FT|FN|NT|NN"},
      {"UNWIND [] AS a RETURN a", ""},
      {"UNWIND $flags AS a RETURN a, NOT a, a IS NULL", "TFF|NNT|FTF"},
      // A filter's value is read back after the columns.
      {"UNWIND $flags AS a WITH a WHERE a IS NOT NULL RETURN NOT a", "FT|NF|TT"},
      {"UNWIND $flags AS a UNWIND [true] AS b RETURN a = b, a < b, a IN [false, null]", "TFN|NNN|FTT"},
      {"UNWIND [true, false] AS a WITH a, 1 < 2 AS c RETURN a XOR c, a AND size([1]) = 1", "FT|TF"},
  };
  for (const auto& [statement, expected] : cases) EXPECT_EQ(rows(statement), expected) << statement;
}

// An UNWIND's rows past the row budget fail in the compiler, with the
// program's own text (the run leaves them to the host, whose budget error
// answers); inputs of another kind are no plan whatever the budget.
TEST_F(BooleanPlanTest, RowsPastTheBudgetFailWithTheProgramsText) {
  const std::string scalar = "query row budget exceeded in native Boolean scalar program";
  const std::string aggregate = "query row budget exceeded in native Boolean aggregate program";
  const std::string cross = "UNWIND [true, false, null] AS a UNWIND [true, false] AS b ";
  const std::string lists = "UNWIND [true, null] AS a UNWIND [[true], [false], []] AS l ";
  struct Case {
    std::string text;
    bool collects;
    std::uint64_t budget;
    std::string answer;  // the rows, "-" for no plan, or the error
  };
  const std::vector<Case> cases = {
      {cross + "RETURN a AND b", false, 6, "T|F|F|F|N|F"},
      {cross + "RETURN a AND b", false, 5, scalar},
      // The first UNWIND already passes it.
      {cross + "RETURN a AND b", false, 2, scalar},
      {"UNWIND $flags AS a RETURN a", false, 2, scalar},
      {"UNWIND [] AS a UNWIND [true] AS b RETURN a", false, 0, ""},
      {"UNWIND [1, 2, 3] AS a RETURN a = 1 AND true", false, 1, "-"},
      {cross + "WITH collect(a) AS xs RETURN any(x IN xs WHERE x)", true, 6, "T"},
      {cross + "WITH collect(a) AS xs RETURN any(x IN xs WHERE x)", true, 5, aggregate},
      {lists + "WITH collect(a IN l) AS xs RETURN any(x IN xs WHERE x)", true, 6, "T"},
      {lists + "WITH collect(a IN l) AS xs RETURN any(x IN xs WHERE x)", true, 5, aggregate},
      {"UNWIND [[1], [2]] AS l WITH collect(true IN l) AS xs RETURN any(x IN xs WHERE x)", true, 1, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " under " + std::to_string(c.budget));
    budget = c.budget;
    auto p = planned(c.text);
    ASSERT_TRUE(p);
    const auto failed = [&](const types::Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::ResultBudgetExceeded);
      EXPECT_EQ(e.message(), c.answer);
    };
    if (c.collects) {
      if (auto out = compile_boolean_aggregate(*p, parameters, budget); !out) {
        failed(out.error());
      } else {
        EXPECT_EQ(reduced(c.text), c.answer);
      }
    } else if (auto out = compile_literal_boolean(*p, parameters, budget); !out) {
      failed(out.error());
    } else {
      EXPECT_EQ(rows(c.text), c.answer);
    }
  }
}

TEST_F(BooleanPlanTest, AggregatesReduceTheCollectedColumns) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      // No rows: the empty list's answers.
      {"UNWIND [] AS a WITH collect(a) AS xs "
       "RETURN all(x IN xs WHERE x), any(x IN xs WHERE x), none(x IN xs WHERE x), single(x IN xs WHERE x)",
       "TFTF"},
      // collect drops the NULL.
      {"UNWIND [null, true] AS a WITH collect(a) AS xs RETURN single(x IN xs WHERE x), all(x IN xs WHERE x)", "TT"},
      {"UNWIND [null] AS a WITH collect(a) AS xs RETURN all(x IN xs WHERE x), any(x IN xs WHERE x) IS NULL", "TF"},
      {"UNWIND [true, null, false] AS a UNWIND $flags AS b WITH collect(a AND b) AS xs, collect(a OR b) AS ys "
       "RETURN all(y IN ys WHERE y) AND NOT any(x IN xs WHERE x), single(x IN xs WHERE x), null OR false",
       "FTN"},
      // A type error met in a row poisons every reduction over its column.
      {"UNWIND [true, false] AS a WITH collect(9223372036854775807 + 1 > 0 OR a) AS xs, collect(a) AS ys "
       "RETURN any(x IN xs WHERE x), any(y IN ys WHERE y)",
       "XT"},
  };
  for (const auto& [statement, expected] : cases) EXPECT_EQ(reduced(statement), expected) << statement;
  EXPECT_EQ(reduced("UNWIND [true] AS a WITH collect(a) AS xs RETURN any(x IN xs WHERE x), NOT any(y IN xs WHERE y)"),
            "TF");
  EXPECT_EQ(reductions, 1u) << "one reduction per kind and column";
}

// A backend's rows are checked against the program before any is
// published: one row an input row, one value an output.
TEST_F(BooleanPlanTest, AnswersOfAnotherShapeAreRefused) {
  using V = ResidentBooleanValue;
  using Rows = std::vector<std::vector<V>>;
  // Two input rows; the column and the filter are the outputs.
  auto out = compiled("UNWIND [true, false] AS a WITH a WHERE a IS NOT NULL RETURN NOT a AS n");
  ASSERT_TRUE(out && *out);
  const auto& program = **out;
  ASSERT_EQ(program.request.row_count, 2u);
  ASSERT_EQ(program.request.outputs.size(), 2u);
  EXPECT_TRUE(check_boolean_rows(program, {Rows{{V::False, V::True}, {V::True, V::True}}}));
  for (const Rows& rows :
       {Rows{{V::False, V::True}}, Rows{{V::False, V::True}, {V::True, V::True}, {V::Null, V::True}},
        Rows{{V::False}, {V::True, V::True}}, Rows{{V::False, V::True}, {V::True, V::True, V::True}}}) {
    auto checked = check_boolean_rows(program, {rows});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), "resident Boolean program returned an invalid final row shape");
    EXPECT_EQ(checked.error().code(), ErrorCode::CorruptStorage);
  }
  auto p = planned("UNWIND [true, null] AS a WITH collect(a) AS xs RETURN any(x IN xs WHERE x), all(x IN xs WHERE x)");
  ASSERT_TRUE(p);
  auto aggregate = compile_boolean_aggregate(*p, parameters, budget);
  ASSERT_TRUE(aggregate && *aggregate);
  EXPECT_TRUE(check_boolean_aggregate_rows(**aggregate, {Rows{{V::True, V::True}}}));
  for (const Rows& rows : {Rows{}, Rows{{V::True}}, Rows{{V::True, V::True}, {V::True, V::True}}}) {
    auto checked = check_boolean_aggregate_rows(**aggregate, {rows});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), "resident Boolean aggregate program returned an invalid final row shape");
    EXPECT_EQ(checked.error().code(), ErrorCode::CorruptStorage);
  }
}

TEST_F(BooleanPlanTest, AggregatesTakeListInputs) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      // Rows: (true, [true]) T, (true, []) F, (true, [false, null]) N,
      // (null, [true]) N, (null, []) F, (null, [false, null]) N.
      {"UNWIND [true, null] AS a UNWIND [[true], [], [false, null]] AS l WITH collect(a IN l) AS xs "
       "RETURN any(x IN xs WHERE x), all(x IN xs WHERE x), single(x IN xs WHERE x)",
       "TFT"},
      // A later UNWIND of values keeps each row's lists.
      {"UNWIND $lists AS l UNWIND [false, true] AS a WITH collect(a IN l) AS xs, collect(a) AS ys "
       "RETURN all(x IN xs WHERE x), single(y IN ys WHERE y)",
       "TF"},
      {"UNWIND [[true]] AS l UNWIND [[false]] AS m UNWIND [true] AS a WITH collect(a IN l AND NOT a IN m) AS xs "
       "RETURN all(x IN xs WHERE x)",
       "T"},
      // The needle's type error fails the read even over an empty list.
      {"UNWIND [[]] AS l WITH collect((9223372036854775807 + 1 > 0) IN l) AS xs RETURN any(x IN xs WHERE x)", "X"},
  };
  for (const auto& [statement, expected] : cases) EXPECT_EQ(reduced(statement), expected) << statement;
  for (const char* text : {
           "UNWIND [[true]] AS l WITH collect(l) AS xs RETURN any(x IN xs WHERE x)",
           "UNWIND [[true]] AS l WITH collect(l IS NULL) AS xs RETURN any(x IN xs WHERE x)",
           "UNWIND [[true], true] AS l WITH collect(true IN l) AS xs RETURN any(x IN xs WHERE x)",
           "UNWIND [[1]] AS l WITH collect(true IN l) AS xs RETURN any(x IN xs WHERE x)",
       }) {
    EXPECT_EQ(reduced(text), "-") << text;
  }
  // The row program alone takes no list inputs.
  EXPECT_EQ(rows("UNWIND [[true]] AS l RETURN true IN l"), "-");
}

TEST_F(BooleanPlanTest, AggregatesDeclineOtherShapes) {
  for (const char* text : {
           "UNWIND [true] AS a WITH collect(a) AS xs RETURN any(x IN xs WHERE NOT x)",
           "UNWIND [true] AS a WITH collect(DISTINCT a) AS xs RETURN any(x IN xs WHERE x)",
           "UNWIND [true] AS a WITH collect(a) AS xs, a AS k RETURN any(x IN xs WHERE x)",
           "UNWIND [true] AS a WITH collect(a) AS xs RETURN xs",
           "UNWIND [true] AS a WITH collect(a) AS xs RETURN true AS t",
           "UNWIND [1] AS a WITH collect(a = 1) AS xs RETURN any(x IN xs WHERE x)",
           "UNWIND [true] AS a WITH a WHERE a WITH collect(a) AS xs RETURN any(x IN xs WHERE x)",
           "UNWIND [true] AS a WITH collect(a) AS xs WHERE any(x IN xs WHERE x) RETURN any(x IN xs WHERE x)",
           "RETURN true AND false",
       }) {
    EXPECT_EQ(reduced(text), "-") << text;
  }
}

TEST(BooleanAggregateRequest, ValidationBoundsTheReductions) {
  execution::ResidentBooleanAggregateProgramRequest r;
  r.program.row_count = 1;
  r.program.instructions.push_back({2, 0, 0});  // the constant true
  r.program.outputs = {0};
  r.outputs = {0};
  const auto error = [&]() -> std::string {
    auto v = r.validate();
    return v ? "" : v.error().message();
  };
  EXPECT_EQ(error(), "resident Boolean aggregate program exceeds its bounded reduction capacity");
  r.reductions.assign(256, {static_cast<std::uint32_t>(execution::ResidentBooleanReductionKind::Any), 0});
  EXPECT_EQ(error(), "");
  r.reductions.push_back({});
  EXPECT_EQ(error(), "resident Boolean aggregate program exceeds its bounded reduction capacity");
  r.reductions.assign(1, {0, 1});
  EXPECT_EQ(error(), "resident Boolean aggregate reduction references an undefined row output");
  r.reductions.assign(1, {0, 0});
  r.instructions = {{0, 1, static_cast<std::uint8_t>(execution::ResidentBooleanOpcode::And)}};
  EXPECT_EQ(error(), "resident Boolean aggregate program reads a register before it is defined");
  r.instructions = {{0, 0, static_cast<std::uint8_t>(execution::ResidentBooleanOpcode::ScalarPredicate)}};
  EXPECT_EQ(error(), "resident Boolean aggregate final expression cannot read row-local tables");
  r.instructions = {{3, 0, static_cast<std::uint8_t>(execution::ResidentBooleanOpcode::Constant)}};
  EXPECT_EQ(error(), "resident Boolean aggregate constant tag is invalid");
  r.instructions.clear();
  r.outputs = {1};
  EXPECT_EQ(error(), "resident Boolean aggregate output references an undefined register");
  // Reductions and final instructions share 512 registers.
  r.outputs = {0};
  r.reductions.assign(256, {static_cast<std::uint32_t>(execution::ResidentBooleanReductionKind::Any), 0});
  r.instructions.assign(256, {2, 0, static_cast<std::uint8_t>(execution::ResidentBooleanOpcode::Constant)});
  EXPECT_EQ(error(), "");
  r.instructions.push_back(r.instructions.back());
  EXPECT_EQ(error(), "resident Boolean aggregate program exceeds its bounded register capacity");
  const auto v = r.validate();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code(), types::ErrorCode::GpuAdmissionFailure);
}

}  // namespace
}  // namespace qv::cypher::resident::boolean_plan_test
