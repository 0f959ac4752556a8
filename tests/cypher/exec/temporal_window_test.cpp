#include <gtest/gtest.h>

#include "cypher/exec/row_fixture.h"
#include "cypher/exec/row_support.h"
#include "cypher/exec/temporal_window.h"

namespace qv::cypher::exec::temporal_window_test {
namespace {

using namespace testing;
using types::ErrorCode;

constexpr std::int64_t kDay = 86'400'000'000'000;

class TemporalWindowTest : public RowFixture {
 protected:
  WindowClause window(std::string_view width, std::optional<std::string_view> every = std::nullopt,
                      bool emit_empty = false) {
    WindowClause c;
    c.kind = every ? WindowSyntax::Hopping : WindowSyntax::Tumbling;
    c.width = parse_expression(width);
    if (every) c.every = parse_expression(*every);
    c.event_expression = parse_expression("t");
    c.emit_empty = emit_empty;
    c.variable = "w";
    return c;
  }
  static ResultValue bucket(std::int64_t start, std::int64_t end) {
    return map_v({{"end", int_v(end)}, {"start", int_v(start)}});
  }
};

TEST_F(TemporalWindowTest, TumblingWithEmptyBuckets) {
  auto out = temporal_window(column_rows("t", {int_v(5), int_v(0), int_v(25)}), window("10", std::nullopt, true), state,
                             context);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(column(*out, "w"),
            (std::vector<ResultValue>{bucket(0, 10), bucket(0, 10), bucket(10, 20), bucket(20, 30)}));
  EXPECT_EQ(column(*out, "t"), (std::vector<ResultValue>{int_v(5), int_v(0), null_v(), int_v(25)}));
  EXPECT_TRUE(carries_window_empty_marker((*out)[2]));
  EXPECT_FALSE(carries_window_empty_marker((*out)[0]));
}

TEST_F(TemporalWindowTest, HoppingPutsARowIntoEveryBucketHoldingIt) {
  auto out = temporal_window(column_rows("t", {int_v(7)}), window("10", "5"), state, context);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(column(*out, "w"), (std::vector<ResultValue>{bucket(0, 10), bucket(5, 15)}));
  // Tumbling ignores EVERY.
  auto tumbling = window("10", "5");
  tumbling.kind = WindowSyntax::Tumbling;
  auto one = temporal_window(column_rows("t", {int_v(7)}), tumbling, state, context);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
}

TEST_F(TemporalWindowTest, NoRowsNoBuckets) {
  auto out = temporal_window({}, window("10", std::nullopt, true), state, context);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
}

TEST_F(TemporalWindowTest, WidthsAndEventTimes) {
  auto spec = resolved_window_spec(window("duration('P1D')"), Row(), state, context);
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(std::get<graph::FixedWindow>(spec->kind).width_nanos, kDay);
  expect_error(resolved_window_spec(window("duration('P1M')"), Row(), state, context),
               "fixed WINDOW requires an elapsed duration", ErrorCode::TemporalRange);
  expect_error(resolved_window_spec(window("'10'"), Row(), state, context), "fixed WINDOW requires an elapsed duration",
               ErrorCode::TemporalRange);
  expect_error(resolved_window_spec(window("duration({days: 200000})"), Row(), state, context), "duration overflow",
               ErrorCode::TemporalRange);
  expect_error(temporal_window(column_rows("t", {null_v()}), window("10"), state, context),
               "temporal instant is required", ErrorCode::QueryType);
  expect_error(temporal_window(column_rows("t", {int_v(INT64_MAX)}), window("10"), state, context),
               "WINDOW time range overflow", ErrorCode::TemporalRange);
  expect_error(temporal_window(column_rows("t", {int_v(1)}), window("0"), state, context),
               "window width and EVERY must be positive and EVERY cannot exceed width", ErrorCode::TemporalRange);
  auto dated = temporal_window(column_rows("t", {int_v(0)}), window("duration('PT1H')"), state, context);
  ASSERT_TRUE(dated);
  auto datetime =
      evaluate_with_temporal(parse_expression("datetime('1970-01-02T00:00:00Z')"), Row(), EvalEnv::of(state, context));
  ASSERT_TRUE(datetime);
  EXPECT_EQ(event_time_of(*datetime).value(), kDay);
}

TEST_F(TemporalWindowTest, EmptyWindowsCountZeroUnderAggregation) {
  auto rows = temporal_window(column_rows("t", {int_v(1), int_v(2), int_v(25)}), window("10", std::nullopt, true),
                              state, context);
  ASSERT_TRUE(rows);
  state.visible = {"t", "w"};
  op::Project p{parse_projection("RETURN w, count(*) AS c, count(t) AS n"), false};
  auto out = project_rows(std::move(*rows), p, state, context);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(column(*out, "c"), (std::vector<ResultValue>{int_v(2), int_v(0), int_v(1)}));
  EXPECT_EQ(column(*out, "n"), (std::vector<ResultValue>{int_v(2), int_v(0), int_v(1)}));
}

TEST_F(TemporalWindowTest, SampleValue) {
  graph::TemporalSample s;
  s.event_time_nanos = 42;
  s.value = types::ScalarValue::string("x");
  EXPECT_EQ(sample_result(s), map_v({{"time", int_v(42)}, {"value", str_v("x")}}));
}

}  // namespace
}  // namespace qv::cypher::exec::temporal_window_test
