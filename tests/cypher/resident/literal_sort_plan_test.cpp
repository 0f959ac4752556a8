// The literal sort compiler on planned statements: its rows, keys and
// window, the shapes it declines, its bounds, and the checks of a backend's
// answer.
#include <gtest/gtest.h>

#include <cmath>

#include "cypher/bind/binder.h"
#include "cypher/plan/planner.h"
#include "cypher/resident/literal_sort_plan.h"
#include "cypher/syntax/parser.h"
#include "execution/cpu/cpu_backend.h"
#include "execution/result/order.h"

namespace qv::cypher::resident::literal_sort_plan_test {
namespace {

using execution::ResidentOrderColumn;
using execution::ResultValue;
using types::ErrorCode;
using types::ScalarValue;

class LiteralSortPlanTest : public ::testing::Test {
 protected:
  LiteralSortPlanTest() {
    parameters.emplace("min", ResultValue(ScalarValue::integer(INT64_MIN)));
    parameters.emplace("max", ResultValue(ScalarValue::integer(INT64_MAX)));
    parameters.emplace("one", ResultValue(ScalarValue::integer(1)));
    parameters.emplace(
        "xs", ResultValue(ResultValue::List{ResultValue(ScalarValue::integer(2)), ResultValue(ScalarValue::null()),
                                            ResultValue(ScalarValue::integer(1))}));
  }
  types::Result<std::optional<CompiledResidentLiteralSortPlan>> compiled(std::string_view text,
                                                                         std::uint64_t budget = 1000) {
    auto q = parser::parse(text);
    EXPECT_TRUE(q) << text;
    auto bound = bind_internal(std::move(*q), nullptr, nullptr, QueryCapabilities::all(), false);
    EXPECT_TRUE(bound) << text << ": " << (bound ? "" : bound.error().message());
    auto p = plan(std::move(*bound));
    EXPECT_TRUE(p) << text;
    return compile_literal_sort(*p, parameters, budget);
  }
  // The positions a CPU backend returns for the compiled plan.
  std::vector<std::uint32_t> sorted(const CompiledResidentLiteralSortPlan& program) {
    execution::CpuBackend backend(execution::DeviceMemoryGovernor(1ULL << 24, 0));
    execution::ResidentSortRequest request;
    request.limit = program.top_k;
    request.row_count = program.rows.count;
    request.keys = program.keys;
    auto out = backend.sort_rows(request, types::CancellationToken());
    EXPECT_TRUE(out) << out.error().message();
    EXPECT_TRUE(check_literal_sort_positions(program, *out));
    return *out;
  }
  Parameters parameters;
};

TEST_F(LiteralSortPlanTest, RowsKeysAndWindow) {
  struct Case {
    const char* text;
    std::uint64_t rows;
    std::uint64_t skip;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> top_k;
    std::vector<std::uint32_t> positions;  // what the backend keeps, in order
  };
  const std::vector<Case> cases = {
      {"UNWIND [3, 1, 2] AS x RETURN x ORDER BY x", 3, 0, std::nullopt, std::nullopt, {1, 2, 0}},
      {"UNWIND [3, 1, 2] AS x RETURN x ORDER BY x SKIP 1 LIMIT 1", 3, 1, 1, 2, {1, 2}},
      {"UNWIND [3, 1, 2] AS x RETURN x ORDER BY x LIMIT 5", 3, 0, 5, std::nullopt, {1, 2, 0}},
      {"UNWIND [3, 1, 2] AS x RETURN x ORDER BY x DESC LIMIT $one", 3, 0, 1, 1, {0}},
      {"UNWIND null AS x RETURN x ORDER BY x", 0, 0, std::nullopt, std::nullopt, {}},
      // Nulls last ascending and first descending; equal keys keep their order.
      {"UNWIND $xs AS x RETURN x ORDER BY x", 3, 0, std::nullopt, std::nullopt, {2, 0, 1}},
      {"UNWIND $xs AS x RETURN x ORDER BY x DESC", 3, 0, std::nullopt, std::nullopt, {1, 0, 2}},
      {"UNWIND [2, 1, 2, 1] AS x RETURN x ORDER BY x DESC", 4, 0, std::nullopt, std::nullopt, {0, 2, 1, 3}},
      // Across kinds: maps, nodes-free lists, strings, Booleans, numbers, null.
      {"UNWIND [1, 'a', true, [1], {k: 1}, null, 0.5] AS x RETURN x ORDER BY x",
       7,
       0,
       std::nullopt,
       std::nullopt,
       {4, 3, 1, 2, 6, 0, 5}},
      // Two keys, the second deciding the first's ties.
      {"UNWIND [1, 0, 1] AS k UNWIND ['b', 'a'] AS n RETURN k, n ORDER BY k, n DESC",
       6,
       0,
       std::nullopt,
       std::nullopt,
       {2, 3, 0, 4, 1, 5}},
      // 1 and 1.0 are equal under the order and keep their input order.
      {"UNWIND [1.0, 1, 0.5] AS x RETURN x ORDER BY x", 3, 0, std::nullopt, std::nullopt, {2, 0, 1}},
      {"UNWIND [[1, 2], [3]] AS l UNWIND l AS x RETURN x ORDER BY -x", 3, 0, std::nullopt, std::nullopt, {2, 1, 0}},
      // A key that names a variable the projection keeps only under an alias.
      {"UNWIND [2, 1, 3] AS x RETURN x AS y ORDER BY x", 3, 0, std::nullopt, std::nullopt, {1, 0, 2}},
      {"UNWIND [2, 1, 3] AS x WITH x AS y ORDER BY x DESC LIMIT 2 RETURN y", 3, 0, 2, 2, {2, 0}},
      // A SKIP after a LIMIT takes its rows out of the limited ones.
      {"UNWIND [5, 4, 3, 2, 1] AS x WITH x ORDER BY x SKIP 0 LIMIT 3 WITH x SKIP 1 RETURN x", 5, 1, 2, 3, {4, 3, 2}},
      {"UNWIND [5, 4, 3, 2, 1] AS x WITH x ORDER BY x LIMIT 3 WITH x LIMIT 2 RETURN x", 5, 0, 2, 2, {4, 3}},
      {"UNWIND [5, 4, 3] AS x WITH x ORDER BY x SKIP 1 WITH x SKIP 1 LIMIT 9 RETURN x",
       3,
       2,
       9,
       std::nullopt,
       {2, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto out = compiled(c.text);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(*out);
    const auto& p = **out;
    EXPECT_EQ(p.rows.count, c.rows);
    EXPECT_EQ(p.skip, c.skip);
    EXPECT_EQ(p.limit, c.limit);
    EXPECT_EQ(p.top_k, c.top_k);
    EXPECT_EQ(sorted(p), c.positions);
  }
}

TEST_F(LiteralSortPlanTest, KeyColumnLayout) {
  auto out = compiled("UNWIND [3, null, [null]] AS x RETURN x ORDER BY x DESC");
  ASSERT_TRUE(out && *out);
  ASSERT_EQ((*out)->keys.size(), 1u);
  const auto& key = (*out)->keys[0];
  EXPECT_TRUE(key.descending);
  EXPECT_TRUE(key.nulls_first);
  const auto& column = std::get<ResidentOrderColumn>(key.source);
  ASSERT_EQ(column.offsets.size(), 4u);
  EXPECT_EQ(column.offsets[0], 0u);
  EXPECT_EQ(column.offsets[3], column.bytes.size());
  // The null scalar is absent but has its key bytes; a list holding a null
  // is present.
  EXPECT_EQ(column.present, (std::vector<std::uint8_t>{1, 0, 1}));
  EXPECT_GT(column.offsets[2], column.offsets[1]);
  EXPECT_TRUE(ResidentOrderColumn::validate(column, 3));

  auto ascending = compiled("UNWIND [1] AS x RETURN x AS y ORDER BY y");
  ASSERT_TRUE(ascending && *ascending);
  EXPECT_FALSE((*ascending)->keys[0].descending);
  EXPECT_FALSE((*ascending)->keys[0].nulls_first);
  EXPECT_EQ((*ascending)->columns, std::vector<std::string>{"y"});
}

TEST_F(LiteralSortPlanTest, Values) {
  // A map literal keeps a key's later value; signs follow the host.
  auto out = compiled("UNWIND [0.0] AS x RETURN {a: 1, a: 2} AS m, -x AS n, +x AS p, -null AS z ORDER BY x");
  ASSERT_TRUE(out && *out);
  const auto& rows = (*out)->rows;
  const ResultValue* row = rows.row(0);
  const ResultValue& m = row[*rows.slot("m")];
  ASSERT_TRUE(m.as_map());
  ASSERT_EQ(m.as_map()->size(), 1u);
  EXPECT_EQ((*m.as_map())[0].second.as_scalar()->as_integer(), 2);
  EXPECT_TRUE(std::signbit(row[*rows.slot("n")].as_scalar()->as_float()));
  EXPECT_FALSE(std::signbit(row[*rows.slot("p")].as_scalar()->as_float()));
  EXPECT_TRUE(row[*rows.slot("z")].is_null());
}

TEST_F(LiteralSortPlanTest, DeclinesOtherShapes) {
  for (const char* text : {
           "UNWIND [3, 1] AS x WITH x SKIP 1 RETURN x ORDER BY x",
           "UNWIND [3, 1] AS x WITH x ORDER BY x WITH x ORDER BY x RETURN x",
           "UNWIND [3, 1] AS x WITH x ORDER BY x UNWIND [1] AS y RETURN x, y",
           "UNWIND 1 AS x RETURN x ORDER BY x",
           "UNWIND [1] AS x RETURN * ORDER BY x",
           "UNWIND [1] AS x RETURN -$min AS y ORDER BY y",
           "UNWIND [1] AS x RETURN x + 1 AS y ORDER BY y",
           "UNWIND ['a'] AS x RETURN +x AS y ORDER BY y",
           "UNWIND [1] AS x RETURN NOT x AS y ORDER BY y",
           "UNWIND [1, 1] AS x RETURN DISTINCT x ORDER BY x",
           "UNWIND [1] AS x RETURN x",
           "UNWIND [1] AS x RETURN x ORDER BY x SKIP $missing",
           "UNWIND [1] AS x RETURN x ORDER BY x LIMIT toInteger(1)",
           "UNWIND [[1, 2]] AS p RETURN p[0] AS k ORDER BY k",
           "MATCH (n) RETURN n ORDER BY n",
           "UNWIND $missing AS x RETURN x ORDER BY x",
       }) {
    auto out = compiled(text);
    ASSERT_TRUE(out) << text << ": " << out.error().message();
    EXPECT_FALSE(*out) << text;
  }
}

TEST_F(LiteralSortPlanTest, Bounds) {
  struct Case {
    const char* text;
    std::uint64_t budget;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"UNWIND [1, 2, 3] AS x RETURN x ORDER BY x", 2,
       "native literal sort row expansion exceeds the query row budget"},
      {"UNWIND [1] AS x WITH x ORDER BY x SKIP $max WITH x SKIP $max WITH x SKIP $max RETURN x", 1000,
       "native literal sort offset overflow"},
      {"UNWIND [1] AS x WITH x ORDER BY x SKIP $max WITH x SKIP $max LIMIT $max RETURN x", 1000,
       "native literal sort top-k bound overflow"},
  };
  for (const auto& c : cases) {
    auto out = compiled(c.text, c.budget);
    ASSERT_FALSE(out) << c.text;
    EXPECT_EQ(out.error().code(), ErrorCode::ResultBudgetExceeded) << c.text;
    EXPECT_EQ(out.error().message(), c.message) << c.text;
  }
  auto within = compiled("UNWIND [1, 2, 3] AS x RETURN x ORDER BY x", 3);
  ASSERT_TRUE(within && *within);
}

TEST_F(LiteralSortPlanTest, BackendAnswersAreChecked) {
  auto all = compiled("UNWIND [2, 1, 2, 0] AS x RETURN x ORDER BY x");
  auto top = compiled("UNWIND [2, 1, 2, 0] AS x RETURN x ORDER BY x LIMIT 2");
  ASSERT_TRUE(all && *all && top && *top);
  EXPECT_TRUE(check_literal_sort_positions(**all, std::vector<std::uint32_t>{3, 1, 0, 2}));
  EXPECT_TRUE(check_literal_sort_positions(**top, std::vector<std::uint32_t>{3, 1}));
  struct Case {
    bool top;
    std::vector<std::uint32_t> positions;
    const char* message;
  };
  const std::vector<Case> corrupt = {
      {false, {3, 1, 0}, "native literal sort returned the wrong row count"},
      {true, {3, 1, 0, 2}, "native literal sort returned the wrong row count"},  // all rows under LIMIT 2
      {false, {3, 1, 0, 0}, "native literal sort returned a duplicate row position"},
      {false, {3, 1, 0, 4}, "native literal sort returned an out-of-range row position"},
      {false, {3, 1, 2, 0}, "native literal sort returned rows out of key order"},  // equal keys out of input order
      {false, {1, 3, 0, 2}, "native literal sort returned rows out of key order"},
      // Leaves out the 1, which orders before the last kept.
      {true, {3, 0}, "native literal sort returned a window that leaves out an earlier row"},
  };
  for (const auto& c : corrupt) {
    auto checked = check_literal_sort_positions(c.top ? **top : **all, c.positions);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code(), ErrorCode::CorruptStorage);
    EXPECT_EQ(checked.error().message(), c.message);
  }
}

// The values a compiled plan publishes: the backend's order, then the window.
std::vector<std::vector<ResultValue>> published(const CompiledResidentLiteralSortPlan& program,
                                                const std::vector<std::uint32_t>& positions) {
  std::vector<std::vector<ResultValue>> out;
  for (std::size_t i = program.skip; i < positions.size(); ++i) {
    if (program.limit && out.size() == *program.limit) break;
    std::vector<ResultValue> row;
    for (const auto& c : program.columns) row.push_back(program.rows.row(positions[i])[*program.rows.slot(c)]);
    out.push_back(std::move(row));
  }
  return out;
}

// Under a window, rows are kept only while they can still reach it: through
// many selections the answer is the one of all rows, ties and nulls included,
// and the kept rows stay bounded.
TEST_F(LiteralSortPlanTest, BoundedWindowsKeepOnlyRowsThatCanStillReachThem) {
  ResultValue::List xs;
  for (std::int64_t i = 0; i < 20'000; ++i) {
    const std::int64_t v = (i * 7919) % 1000;
    xs.emplace_back(v % 97 == 0 ? ScalarValue::null() : ScalarValue::integer(v));
  }
  parameters.emplace("big", ResultValue(std::move(xs)));
  execution::CpuBackend backend(execution::DeviceMemoryGovernor(1ULL << 26, 0));
  std::uint64_t selections = 0;
  const LiteralSortSelect select = [&](execution::ResidentSortRequest& request) {
    ++selections;
    return backend.sort_rows(request, types::CancellationToken());
  };
  for (const char* text : {
           "UNWIND $big AS x RETURN x ORDER BY x LIMIT 5",
           "UNWIND $big AS x RETURN x ORDER BY x DESC SKIP 3 LIMIT 4",
           "UNWIND $big AS x UNWIND [1, 0] AS y RETURN x, y ORDER BY y, x DESC LIMIT 6",
           "UNWIND $big AS x WITH x AS v ORDER BY x SKIP 990 LIMIT 30 RETURN v",
           "UNWIND $big AS x RETURN x ORDER BY x DESC LIMIT 400",
       }) {
    SCOPED_TRACE(text);
    auto q = parser::parse(text);
    ASSERT_TRUE(q);
    auto bound = bind_internal(std::move(*q), nullptr, nullptr, QueryCapabilities::all(), false);
    ASSERT_TRUE(bound);
    auto p = plan(std::move(*bound));
    ASSERT_TRUE(p);
    selections = 0;
    auto streamed = compile_literal_sort(*p, parameters, 1'000'000, &select);
    auto whole = compile_literal_sort(*p, parameters, 1'000'000);
    ASSERT_TRUE(streamed && *streamed && whole && *whole);
    EXPECT_GT(selections, 0u);
    EXPECT_LT((*streamed)->rows.count, 8'192u);
    EXPECT_GE((*whole)->rows.count, 20'000u);
    EXPECT_EQ(published(**streamed, sorted(**streamed)), published(**whole, sorted(**whole)));
  }
  // A selection that is not the window's best rows is refused.
  const LiteralSortSelect wrong = [](execution::ResidentSortRequest& request) {
    std::vector<std::uint32_t> first(static_cast<std::size_t>(*request.limit));
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint32_t>(i);
    return types::Result<std::vector<std::uint32_t>>(std::move(first));
  };
  auto q = parser::parse("UNWIND $big AS x RETURN x ORDER BY x LIMIT 5");
  auto bound = bind_internal(std::move(*q), nullptr, nullptr, QueryCapabilities::all(), false);
  auto p = plan(std::move(*bound));
  auto refused = compile_literal_sort(*p, parameters, 1'000'000, &wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::CorruptStorage);
}

}  // namespace
}  // namespace qv::cypher::resident::literal_sort_plan_test
