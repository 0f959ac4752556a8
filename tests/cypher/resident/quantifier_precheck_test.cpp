// The quantifier family's precheck: it turns away reads the compiler would
// decline anyway, and none of the shapes the compiler takes.
#include <gtest/gtest.h>

#include "cypher/bind/binder.h"
#include "cypher/plan/planner.h"
#include "cypher/resident/quantifier_compile.h"
#include "cypher/resident/quantifier_precheck.h"
#include "cypher/syntax/parser.h"

namespace qv::cypher::resident::quantifier_precheck_test {
namespace {

using execution::ResultValue;
using types::ScalarValue;

std::optional<PhysicalPlan> planned(std::string_view text) {
  auto q = parser::parse(text);
  if (!q) return std::nullopt;
  auto bound = bind_internal(std::move(*q), nullptr, nullptr, QueryCapabilities::all(), false);
  if (!bound) return std::nullopt;
  auto p = plan(std::move(*bound));
  if (!p) return std::nullopt;
  return std::move(*p);
}

Parameters parameters() {
  Parameters out;
  out.emplace("p", ResultValue(ScalarValue::integer(12)));
  out.emplace("list",
              ResultValue(ResultValue::List{ScalarValue::integer(4), ScalarValue::null(), ScalarValue::integer(2)}));
  return out;
}

TEST(QuantifierPrecheckTest, TurnsAwayOnlyWhatTheCompilerDeclines) {
  struct Case {
    const char* text;
    bool may;
  };
  // The first ones compile: between them every expression kind and call
  // the lowering takes, so a precheck that turns one away fails here.
  const Case cases[] = {
      {"RETURN [x IN [1, 2, 3] WHERE x > 1] AS xs", true},
      {"RETURN any(x IN $list WHERE x IS NULL) AS a, none(x IN [] WHERE NOT x) AS b", true},
      {"UNWIND range(1, 10) AS i RETURN [x IN [i, -i] | x * 2] AS xs", true},
      {"UNWIND [[1], [2, 3]] AS l WITH l WHERE all(x IN l WHERE x > 0) RETURN count(*) AS c", true},
      {"RETURN CASE WHEN size([x IN [1] | x]) = 1 THEN 'one' END AS c", true},
      {"WITH {a: [1, 2]} AS m RETURN [x IN m.a | coalesce(null, x)] AS xs", true},
      {"RETURN [x IN reverse(tail([1, 2, 3])) WHERE x IS NOT NULL | head([x, 'a'])] AS xs", true},
      {"RETURN single(x IN [1, 2] WHERE CASE x WHEN 1 THEN true ELSE false END) AS s", true},
      {"RETURN [x IN [1, true, 'a'] | toString(x)] AS xs", true},
      // The rows of a leading range are the program's work.
      {"UNWIND range(1, 10) AS i RETURN CASE WHEN i % 2 = 0 THEN i END AS c", true},
      {"UNWIND range(1, $p, 2) AS i WITH i WHERE i > 3 RETURN count(*) AS n", true},
      // So are a leading list parameter's, even after another UNWIND.
      {"UNWIND $list AS x RETURN x * 2 AS d", true},
      {"UNWIND $list AS x WITH x WHERE x > 3 RETURN count(*) AS n", true},
      {"UNWIND $list AS x UNWIND [x, 1] AS y RETURN y AS v", true},
      // No list form anywhere, and no leading range.
      {"RETURN CASE 1 WHEN 1 THEN 'a' ELSE 'b' END AS c", false},
      {"WITH 5 AS n UNWIND range(1, n) AS i RETURN i * 2 AS d", false},
      {"UNWIND [1, 2] AS i RETURN i * 2 AS d", false},
      {"UNWIND [3, 1, 2] AS x RETURN x ORDER BY x", false},
      {"UNWIND $list AS x RETURN x ORDER BY x", false},
      // An operator, expression or call the lowering does not take.
      {"MATCH (n) RETURN [x IN [1] | x] AS xs", false},
      {"RETURN [x IN ['a'] | trim(x)] AS xs", false},
      {"RETURN [x IN [1, 2][0..1] | x] AS xs", false},
      {"RETURN reduce(s = 0, x IN [1] | s + x) AS s", false},
      {"RETURN [x IN [1] | x] AS xs ORDER BY xs", false},
      {"RETURN [x IN [1] | x] AS xs UNION RETURN [1] AS xs", false},
  };
  const Parameters params = parameters();
  for (const auto& c : cases) {
    auto p = planned(c.text);
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(may_be_quantifier_plan(*p), c.may) << c.text;
    const auto compiled = compile_quantifier(*p, params, 1000);
    ASSERT_TRUE(compiled) << c.text << ": " << compiled.error().message();
    EXPECT_EQ(compiled->has_value(), c.may) << c.text;
  }
}

// A leading UNWIND of a parameter is a list source only for a list or null
// within the row budget; the program's bound is then the list's size.
TEST(QuantifierPrecheckTest, ParameterListSourcesFollowTheBoundValue) {
  struct Case {
    const char* name;
    std::optional<ResultValue> xs;
    std::uint64_t budget;
    std::optional<std::uint64_t> rows;  // the program's row bound; none: declined
  };
  const ResultValue three(ResultValue::List{ScalarValue::integer(1), ScalarValue::integer(2), ScalarValue::null()});
  const Case cases[] = {
      {"a list", three, 1000, 3},
      {"an empty list", ResultValue(ResultValue::List{}), 1000, 1},
      {"null", ResultValue(), 1000, 1},
      {"an integer", ResultValue(ScalarValue::integer(3)), 1000, std::nullopt},
      {"missing", std::nullopt, 1000, std::nullopt},
      {"within the budget", three, 3, 3},
      {"past the budget", three, 2, std::nullopt},
  };
  auto p = planned("UNWIND $xs AS x RETURN x * 2 AS d");
  ASSERT_TRUE(p);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parameters params;
    if (c.xs) params.emplace("xs", *c.xs);
    auto result = compile_quantifier(*p, params, c.budget);
    ASSERT_TRUE(result) << result.error().message();
    auto& compiled = *result;
    ASSERT_EQ(compiled.has_value(), c.rows.has_value());
    if (!compiled) continue;
    EXPECT_EQ(compiled->max_rows, *c.rows);
    const auto* source = std::get_if<execution::ResidentQuantifierParameterListSource>(&compiled->source);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->parameter, "xs");
    // In place: the request's items are the parameter's own.
    if (const auto* list = params.at("xs").as_list()) {
      EXPECT_EQ(source->items.data(), list->data());
    }
  }
}

// A leading range that no UNWIND multiplies runs a block at a time: a count
// of it is bounded by the statement's rows, not by the rows a program holds;
// a projection, which holds its rows, and a range that a later UNWIND
// multiplies keep the held bound.
TEST(QuantifierPrecheckTest, LeadingRangesAreBoundedByTheStatementRows) {
  struct Case {
    const char* text;
    std::uint64_t held, statement;
    std::optional<std::uint64_t> rows;  // none: declined
  };
  const Case cases[] = {
      {"UNWIND range(1, 5000) AS x RETURN count(*) AS c", 100, 10000, 5000},
      {"UNWIND range(1, 5000) AS x WITH x WHERE x % 7 = 0 RETURN count(*) AS c", 100, 10000, 5000},
      {"UNWIND range(1, 5000) AS x RETURN x * 2 AS y", 5000, 10000, 5000},
      {"UNWIND range(1, 5000) AS x RETURN x * 2 AS y", 4999, 10000, std::nullopt},
      {"UNWIND range(1, 5000) AS x WITH x WHERE x % 7 = 0 RETURN x", 100, 10000, std::nullopt},
      {"UNWIND range(1, 5000) AS x RETURN count(*) AS c", 100, 0, std::nullopt},
      {"UNWIND range(1, 5000) AS x RETURN count(*) AS c", 100, 4999, std::nullopt},
      {"UNWIND range(1, 5000) AS x UNWIND [x, 1] AS y RETURN y AS v", 100, 10000, std::nullopt},
      {"UNWIND range(1, 50) AS x UNWIND [x, 1] AS y RETURN y AS v", 100, 10000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = planned(c.text);
    ASSERT_TRUE(p);
    const auto result = compile_quantifier(*p, parameters(), c.held, c.statement);
    ASSERT_TRUE(result) << result.error().message();
    const auto& compiled = *result;
    ASSERT_EQ(compiled.has_value(), c.rows.has_value());
    if (!compiled) continue;
    EXPECT_EQ(compiled->max_rows, *c.rows);
    const auto& range = std::get<execution::ResidentQuantifierRangeSource>(compiled->source);
    EXPECT_EQ(range.request.max_values, *c.rows);
  }
}

// A program has 128 slots: the range's, one per projected column and one
// per local list variable. One more is an admission failure, also when the
// last one asked for is a comprehension's variable, not a program that
// wraps its slot numbers.
TEST(QuantifierPrecheckTest, SlotsPastTheBoundAreAnAdmissionFailure) {
  const auto text = [](int columns, const char* last) {
    std::string t = "UNWIND range(1, 3) AS x RETURN ";
    for (int i = 0; i < columns; ++i) t += (i ? ", x + " : "x + ") + std::to_string(i) + " AS c" + std::to_string(i);
    return t + last;
  };
  struct Case {
    std::string text;
    bool fits;
  };
  const Case cases[] = {
      {text(127, ""), true},
      {text(128, ""), false},
      {text(125, ", [y IN [x] | y] AS ys"), true},
      {text(126, ", [y IN [x] | y] AS ys"), false},
      {text(127, ", [y IN [x] | y] AS ys"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(c.text.size() - 30));
    auto p = planned(c.text);
    ASSERT_TRUE(p);
    const auto compiled = compile_quantifier(*p, parameters(), 1000);
    if (c.fits) {
      ASSERT_TRUE(compiled) << compiled.error().message();
      ASSERT_TRUE(*compiled);
      EXPECT_EQ((*compiled)->program.slot_count, 128);
      const auto& range = std::get<execution::ResidentQuantifierRangeSource>((*compiled)->source);
      EXPECT_EQ(range.obligation.id, 0x515552414E470001ull);  // "QURANG", 1
      continue;
    }
    ASSERT_FALSE(compiled);
    EXPECT_EQ(compiled.error().code(), types::ErrorCode::GpuAdmissionFailure);
    EXPECT_EQ(compiled.error().message(), "resident quantifier compiler exceeded its bounded slot count");
  }
}

}  // namespace
}  // namespace qv::cypher::resident::quantifier_precheck_test
