// The toBoolean compiler on planned statements, and the conversions of the
// CPU reference.
#include <gtest/gtest.h>

#include "cypher/resident/planned_statement.h"
#include "cypher/resident/boolean_conversion.h"
#include "execution/cpu/cpu_boolean_program.h"

namespace qv::cypher::resident::boolean_conversion_test {
namespace {

using execution::ResidentBooleanValue;
using execution::ResidentScalarInput;
using execution::ResultValue;
using Kind = ResidentScalarInput::Kind;

class BooleanConversionTest : public ::testing::Test {
 protected:
  BooleanConversionTest() {
    parameters.emplace("p", ResultValue(ResultValue::List{ResultValue(types::ScalarValue::string("True")),
                                                          ResultValue(types::ScalarValue::integer(1)),
                                                          ResultValue(ResultValue::List{})}));
    parameters.emplace("s", ResultValue(types::ScalarValue::string("false")));
  }
  std::optional<CompiledResidentToBooleanPlan> compiled(std::string_view text, std::uint64_t budget = 100) {
    auto p = test::planned(text);
    if (!p) return std::nullopt;
    return compile_scalar(*p, &parameters, budget);
  }
  // One letter an input: N(ull), F, T, S(tring), U(nsupported); "-" without
  // a plan.
  std::string kinds(std::string_view text, std::uint64_t budget = 100) {
    auto out = compiled(text, budget);
    if (!out) return "-";
    std::string s;
    for (const auto& in : out->inputs) {
      s += in.kind == Kind::Boolean ? (in.boolean ? 'T' : 'F') : "NBSU"[static_cast<int>(in.kind)];
    }
    return s;
  }
  Parameters parameters;
};

TEST_F(BooleanConversionTest, RowsAreBuiltByTheCompiler) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"RETURN toBoolean('TRUE') AS b", "S"},
      {"UNWIND [] AS x RETURN toBoolean(x)", ""},
      {"UNWIND [1, 'x', null, true, [1], {a: 1}] AS v RETURN toBoolean(v)", "USNTUU"},
      {"UNWIND $p AS v RETURN toBoolean(v)", "SUU"},
      {"RETURN toBoolean($s)", "S"},
      // The inner list is evaluated per outer row, outer rows first.
      {"UNWIND [1, true] AS x UNWIND [x, false] AS y RETURN toBoolean(y)", "UFTF"},
      {"UNWIND [true, false] AS x RETURN ToBOOLEAN(x)", "TF"},
  };
  for (const auto& [statement, expected] : cases) EXPECT_EQ(kinds(statement), expected) << statement;
  auto named = compiled("RETURN toBoolean('TRUE') AS b");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->column, "b");
  EXPECT_EQ(named->inputs[0].text, "TRUE");
}

TEST_F(BooleanConversionTest, DeclinesOtherShapes) {
  for (const char* text : {
           "UNWIND $missing AS v RETURN toBoolean(v)",
           "UNWIND $s AS v RETURN toBoolean(v)",
           "RETURN toBoolean(true) AS a, toBoolean(false) AS b",
           "RETURN DISTINCT toBoolean(true)",
           "RETURN toBoolean(1 < 2)",
           "RETURN toBoolean($missing)",
           "UNWIND [true] AS x RETURN toBoolean(x.a)",
           "RETURN toBoolean(true) AS b ORDER BY b",
           "WITH true AS x RETURN toBoolean(x)",
           "MATCH (n) RETURN toBoolean(true)",
       }) {
    EXPECT_EQ(kinds(text), "-") << text;
  }
}

TEST_F(BooleanConversionTest, RowsPastTheBudgetAreTheHosts) {
  const char* text = "UNWIND [true, false] AS a UNWIND [true, false] AS b RETURN toBoolean(b)";
  EXPECT_EQ(kinds(text, 4), "TFTF");
  EXPECT_EQ(kinds(text, 3), "-");
  EXPECT_EQ(kinds("RETURN toBoolean(true)", 0), "-");
}

TEST(CpuToBoolean, ConvertsByTheCypherRules) {
  execution::ResidentToBooleanRequest request;
  const std::vector<std::pair<ResidentScalarInput, ResidentBooleanValue>> cases = {
      {{Kind::Null, false, {}}, ResidentBooleanValue::Null},
      {{Kind::Boolean, true, {}}, ResidentBooleanValue::True},
      {{Kind::Boolean, false, {}}, ResidentBooleanValue::False},
      {{Kind::String, false, "TRUE"}, ResidentBooleanValue::True},
      {{Kind::String, false, "fALSE"}, ResidentBooleanValue::False},
      {{Kind::Unsupported, false, {}}, ResidentBooleanValue::InvalidArgument},
      // Nothing after an unsupported input is lost.
      {{Kind::String, false, "True"}, ResidentBooleanValue::True},
      {{Kind::String, false, "true "}, ResidentBooleanValue::Null},
      {{Kind::String, false, ""}, ResidentBooleanValue::Null},
      {{Kind::String, false, "yes"}, ResidentBooleanValue::Null},
      {{Kind::String, false, "1"}, ResidentBooleanValue::Null},
  };
  std::vector<ResidentBooleanValue> expected;
  for (const auto& [in, out] : cases) {
    request.inputs.push_back(in);
    expected.push_back(out);
  }
  auto values = execution::execute_cpu_to_boolean(request, types::CancellationToken());
  ASSERT_TRUE(values) << values.error().message();
  EXPECT_EQ(*values, expected);
  auto empty = execution::execute_cpu_to_boolean({}, types::CancellationToken());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // 3 bytes an input, and the texts.
  EXPECT_EQ(execution::to_boolean_scratch_bytes(request), 3 * cases.size() + 22);
  types::CancellationToken cancelled;
  cancelled.cancel();
  auto stopped = execution::execute_cpu_to_boolean(request, cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code(), types::ErrorCode::Cancelled);
  EXPECT_EQ(stopped.error().message(), "GPU operation cancelled");
}

}  // namespace
}  // namespace qv::cypher::resident::boolean_conversion_test
