#include <gtest/gtest.h>

#include <fmt/format.h>

#include "execution/result_builders.h"
#include "execution/temporal/result_bridge.h"
#include "support/result_check.h"

namespace qv::execution::temporal_result_bridge_test {
namespace {

using namespace testing;
using types::ErrorCode;
using types::ScalarValue;

std::string show(const ResultValue& v) {
  const ScalarValue* s = v.as_scalar();
  if (!s) return fmt::format("<{}>", column_type_name(v.column_type()));
  switch (s->kind()) {
    case types::ValueKind::Null: return "null";
    case types::ValueKind::Integer: return std::to_string(s->as_integer());
    case types::ValueKind::String: return std::string(s->as_string().view());
    default: {
      auto t = format_temporal_scalar(*s);
      if (!t) return fmt::format("!{}", t.error());
      return t->value_or("null");
    }
  }
}
std::string show(const types::Result<ResultValue>& r) { return r ? show(*r) : fmt::format("!{}", r.error()); }
std::string show(const types::Result<std::optional<ResultValue>>& r) {
  if (!r) return fmt::format("!{}", r.error());
  return *r ? show(**r) : "n/a";
}

ResultValue call(std::string_view name, std::vector<ResultValue> args, std::int64_t clock = 0) {
  auto r = temporal_constructor(name, args, clock);
  if (!r) throw std::runtime_error(fmt::format("{}", r.error()));
  return *r;
}
ResultValue dur(const char* iso) { return *duration_constructor(str_v(iso)); }
ResultValue zdt(const char* text) { return call("datetime", {str_v(text)}); }

TEST(TemporalResultBridge, ScalarsRoundTrip) {
  const ScalarValue values[] = {
      ScalarValue::null(),
      ScalarValue::boolean(true),
      ScalarValue::integer(-7),
      ScalarValue::float_(-0.5),
      ScalarValue::string("héllo"),
      ScalarValue::date(-719'528),
      ScalarValue::local_time(86'399'999'999'999),
      ScalarValue::zoned_time({3'600'000'000'000, -3'661}),
      ScalarValue::local_date_time({-1, 1'999'999'999}),
      ScalarValue::zoned_date_time({1'719'835'200, 5, types::SharedText::copy_of("Europe/Berlin")}),
      ScalarValue::duration({-14, 3, -1, 500'000'000}),
  };
  for (const auto& v : values) {
    auto back = scalar_value_of(temporal_scalar_of(v));
    ASSERT_TRUE(back.has_value()) << value_kind_name(v.kind());
    EXPECT_EQ(*back, v) << value_kind_name(v.kind());
  }
  // Bytes and documents keep only their kind: they name themselves in
  // messages, but a function that tried to return one would be a fault.
  const ScalarValue opaque[] = {ScalarValue::bytes(types::SharedBytes::copy_of("ab")),
                                *ResultValue::into_property(list_v({int_v(1)})),
                                *ResultValue::into_property(map_v({{"a", int_v(1)}}))};
  for (const auto& v : opaque) {
    auto t = temporal_scalar_of(v);
    EXPECT_EQ(static_cast<int>(scalar_kind(t)), static_cast<int>(v.kind()));
    auto back = scalar_value_of(t);
    ASSERT_FALSE(back.has_value());
    EXPECT_EQ(back.error().code(), ErrorCode::Internal);
  }
}

TEST(TemporalResultBridge, ConstructorsThroughResultValues) {
  const std::int64_t day = 86'400'000'000'000;
  struct Case {
    const char* name;
    std::vector<ResultValue> args;
    std::int64_t clock;
    const char* expected;
  };
  ResultValue berlin = zdt("2024-07-01T14:00+02:00[Europe/Berlin]");
  const Case cases[] = {
      {"date", {}, -1, "1969-12-31"},
      {"localtime", {}, day - 1, "23:59:59.999999999"},
      {"datetime", {}, 0, "1970-01-01T00:00:00+00:00"},
      {"date", {str_v("2024-05-15")}, 0, "2024-05-15"},
      {"date", {str_v("2020-01-01"), str_v("x")}, 0, "!QueryType: date requires zero or one arguments but received 2"},
      {"date", {null_v()}, 0, "!QueryType: InvalidArgumentType: temporal projection requires a temporal value"},
      {"date", {node_v(1)}, 0, "!QueryType: InvalidArgumentType: temporal projection requires a temporal value"},
      {"date",
       {list_v({int_v(2020)})},
       0,
       "!QueryType: InvalidArgumentType: temporal projection requires a temporal value"},
      // A map still in its stored document form is a scalar, not a map argument.
      {"date",
       {doc_v(map_v({{"year", int_v(2020)}}))},
       0,
       "!QueryType: InvalidArgumentType: temporal projection requires a temporal value"},
      {"localtime", {call("time", {str_v("12:00+01:00")})}, 0, "12:00:00"},
      {"time", {call("localtime", {str_v("12:00")})}, 0, "12:00:00+00:00"},
      {"datetime", {call("localdatetime", {str_v("2020-06-01T10:00")})}, 0, "2020-06-01T10:00:00+00:00"},
      {"localdatetime", {berlin}, 0, "2024-07-01T14:00:00"},
      {"date", {map_v({{"year", int_v(2020)}, {"month", int_v(3)}})}, 0, "2020-03-01"},
      {"date",
       {map_v({{"year", int_v(2020)}, {"month", map_v({})}})},
       0,
       "!QueryType: InvalidArgumentType: temporal field `month` must be an INTEGER"},
      {"date",
       {map_v({{"year", int_v(2020)}, {"month", list_v({})}})},
       0,
       "!QueryType: InvalidArgumentType: temporal field `month` must be an INTEGER"},
      {"datetime", {map_v({{"year", int_v(2020)}, {"timezone", str_v("+05:30")}})}, 0, "2020-01-01T00:00:00+05:30"},
      {"date", {map_v({{"date", berlin}})}, 0, "2024-07-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(temporal_constructor(c.name, c.args, c.clock)), c.expected) << c.name;

  // Zoned results keep their zone text, and the instant is the stored one.
  auto z = call("datetime", {map_v({{"year", int_v(2020)}, {"timezone", str_v("+05:30")}})});
  auto stored = z.as_scalar()->as_zoned_date_time();
  EXPECT_EQ(stored.seconds, 1'577'817'000);
  EXPECT_EQ(stored.timezone.view(), "+05:30");

  EXPECT_TRUE(evaluate_explicit_temporal_constructor("date", null_v())->is_null());
  EXPECT_EQ(show(evaluate_explicit_temporal_constructor("date", str_v("2020-02-29"))), "2020-02-29");
  EXPECT_EQ(show(temporal_map_constructor("localtime", ResultValue::Map())), "00:00:00");
}

TEST(TemporalResultBridge, SourcesProjectionAndMapReaders) {
  auto parts = temporal_projection_parts(zdt("2024-07-01T14:00+02:00[Europe/Berlin]"));
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->clock, 14 * 3'600'000'000'000LL);
  EXPECT_EQ(parts->zone->view(), "Europe/Berlin");

  EXPECT_EQ(*temporal_source_date(call("date", {str_v("1970-01-02")})), 1);
  EXPECT_EQ(test_support::error_of(temporal_source_date(node_v(1))).message(),
            "InvalidArgumentType: truncating to a date requires DATE, LOCAL DATETIME, or DATETIME");
  EXPECT_EQ(temporal_source_clock(call("time", {str_v("12:00+01:00")}))->offset, 3600);
  EXPECT_EQ(*temporal_source_timezone(call("date", {str_v("2020-01-01")})), "UTC");
  EXPECT_EQ(temporal_source_datetime(call("date", {str_v("1970-01-02")}), true)->seconds, 86'400);

  auto m = *map_v({{"big", int_v(4'294'967'296)},
                   {"neg", int_v(-1)},
                   {"ok", int_v(7)},
                   {"tz", int_v(1)},
                   {"nested", map_v({})}})
                .as_map();
  EXPECT_EQ(test_support::error_of(temporal_map_u32(m, "big")).message(),
            "InvalidArgumentValue: temporal field `big` must be non-negative");
  EXPECT_EQ(test_support::error_of(temporal_map_u32(m, "neg")).message(),
            "InvalidArgumentValue: temporal field `neg` must be non-negative");
  EXPECT_EQ(*temporal_map_u32(m, "ok"), 7u);
  EXPECT_EQ(*temporal_map_i64(m, "absent"), std::nullopt);
  EXPECT_EQ(test_support::error_of(temporal_map_i64(m, "nested")).message(),
            "InvalidArgumentType: temporal field `nested` must be an INTEGER");
  EXPECT_EQ(test_support::error_of(temporal_map_string(m, "tz")).message(),
            "InvalidArgumentType: temporal field `tz` must be a STRING");
  EXPECT_EQ(test_support::error_of(temporal_map_i32(m, "big")).code(), ErrorCode::TemporalRange);
}

TEST(TemporalResultBridge, Accessors) {
  auto date = *call("date", {str_v("2024-05-15")}).as_scalar();
  auto berlin = *zdt("2024-07-01T14:00+02:00[Europe/Berlin]").as_scalar();
  auto t = *call("time", {str_v("12:30+05:30")}).as_scalar();
  struct Case {
    const ScalarValue* value;
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {&date, "dayOfQuarter", "45"},
      {&date, "yaer", "!QueryType: UnsupportedTemporalUnit: no such DATE field `yaer`"},
      {&date, "hour", "!QueryType: UnsupportedTemporalUnit: no such DATE field `hour`"},
      {&t, "timezone", "+05:30"},
      {&t, "offsetMinutes", "330"},
      {&t, "epochSeconds", "!QueryType: UnsupportedTemporalUnit: no such ZONED TIME field `epochseconds`"},
      {&berlin, "hour", "14"},
      {&berlin, "offset", "+02:00"},
      {&berlin, "epochSeconds", "1719835200"},
      {&berlin, "timezone", "Europe/Berlin"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(temporal_property(*c.value, c.name)), c.expected) << c.name;

  // The executor's reader and the shared one agree where both succeed, and
  // both hand back stored values.
  auto a = ResidentTemporalAccessor::OffsetSeconds;
  EXPECT_EQ(*executor::evaluate_temporal_accessor(berlin, a), ScalarValue::integer(7200));
  EXPECT_EQ(*evaluate_temporal_accessor(berlin, a), ScalarValue::integer(7200));
  EXPECT_EQ(test_support::error_of(evaluate_temporal_accessor(ScalarValue::integer(1), a)).message(),
            "temporal accessor requires a temporal or duration value");
  EXPECT_EQ(*format_temporal_scalar(berlin), "2024-07-01T14:00:00+02:00[Europe/Berlin]");
  EXPECT_EQ(*format_temporal_scalar(ScalarValue::null()), std::nullopt);
  auto later = *zdt("2024-07-01T13:00Z").as_scalar();
  EXPECT_EQ(*compare_temporal_scalars(berlin, later, CompareOp::Less), true);
  EXPECT_EQ(show(ResultValue(*apply_duration_to_temporal_scalar(date, 1, 0, 0, 0))), "2024-06-15");
}

TEST(TemporalResultBridge, Durations) {
  auto fields = [](const types::Result<ResultValue>& r) -> std::string {
    if (!r) return fmt::format("!{}", r.error());
    const ScalarValue* s = r->as_scalar();
    if (!s || s->kind() != types::ValueKind::Duration) return show(*r);
    auto d = s->as_duration();
    return fmt::format("{}mo {}d {}s {}ns", d.months, d.days, d.seconds, d.nanos);
  };
  EXPECT_EQ(fields(duration_constructor(str_v("P1Y2M3DT4H5M6.5S"))), "14mo 3d 14706s 500000000ns");
  EXPECT_EQ(fields(duration_constructor(map_v({{"days", float_v(1.5)}}))), "0mo 1d 43200s 0ns");
  EXPECT_EQ(fields(duration_constructor(map_v({{"hours", int_v(1)}, {"minutes", int_v(90)}}))), "0mo 0d 9000s 0ns");
  EXPECT_EQ(fields(duration_constructor(map_v({{"Days", int_v(1)}}))),
            "!QueryType: InvalidArgumentValue: `Days` is not a duration field");
  EXPECT_EQ(fields(duration_constructor(map_v({{"days", list_v({})}}))),
            "!QueryType: InvalidArgumentType: duration field `days` must be numeric");
  EXPECT_TRUE(duration_constructor(null_v())->is_null());
  EXPECT_EQ(fields(duration_constructor(int_v(1))),
            "!QueryType: InvalidArgumentType: duration requires a STRING or MAP");
  EXPECT_EQ(fields(duration_constructor(node_v(1))),
            "!QueryType: InvalidArgumentType: duration requires a STRING or MAP");
  std::vector<ResultValue> two{str_v("P1D"), int_v(2)};
  EXPECT_EQ(fields(evaluate_explicit_duration_constructor(two)),
            "!QueryType: duration requires 1 arguments but received 2");
  std::vector<ResultValue> with_null{null_v()};
  EXPECT_TRUE(evaluate_explicit_duration_constructor(with_null)->is_null());
  auto m = *map_v({{"days", float_v(2.5)}}).as_map();
  EXPECT_EQ(std::get<double>(*duration_map_number(m, "days")), 2.5);
  EXPECT_EQ(std::get<std::int64_t>(*duration_map_number(m, "weeks")), 0);
}

TEST(TemporalResultBridge, Operators) {
  ResultValue p1m = dur("P1M"), p1d = dur("P1D");
  ResultValue jan31 = call("date", {str_v("2024-01-31")});
  using Op = types::Result<std::optional<ResultValue>> (*)(const ResultValue&, const ResultValue&);
  struct Case {
    Op op;
    ResultValue l, r;
    const char* expected;
  };
  const Case cases[] = {
      {evaluate_duration_addition, jan31, p1m, "2024-02-29"},
      {evaluate_duration_addition, p1m, jan31, "2024-02-29"},
      {evaluate_duration_addition, p1m, dur("P-1M"), "PT0S"},
      {evaluate_duration_subtraction, call("date", {str_v("2024-03-31")}), p1m, "2024-02-29"},
      {evaluate_duration_subtraction, p1m, p1d, "P1M-1D"},
      {evaluate_duration_multiplication, p1m, int_v(2), "P2M"},
      {evaluate_duration_multiplication, int_v(2), p1m, "P2M"},
      {evaluate_duration_division, dur("P1Y"), int_v(3), "P4M"},
      {evaluate_duration_division, p1d, float_v(0.0), "!QueryType: cannot divide a duration by zero"},
      // Not duration combinations: the evaluator's other rules decide.
      {evaluate_duration_subtraction, p1d, jan31, "n/a"},
      {evaluate_duration_division, int_v(2), p1d, "n/a"},
      {evaluate_duration_addition, str_v("a"), str_v("b"), "n/a"},
      {evaluate_duration_addition, list_v({int_v(1)}), p1d, "n/a"},
      {evaluate_duration_addition, p1d, list_v({int_v(1)}), "n/a"},
      {evaluate_duration_multiplication, p1d, map_v({}), "n/a"},
      {evaluate_duration_subtraction, null_v(), p1d, "n/a"},
      {evaluate_duration_addition, jan31, jan31, "n/a"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(show(cases[i].op(cases[i].l, cases[i].r)), cases[i].expected) << i;

  DurationValue d{1, 0, 0, 0};
  EXPECT_EQ(scale_duration(d, ScalarValue::float_(0.5))->days, 15);
  EXPECT_EQ(test_support::error_of(scale_duration(d, ScalarValue::string("x"))).code(), ErrorCode::QueryType);
  EXPECT_EQ(divide_duration(d, ScalarValue::integer(2))->seconds, 18'873);
  EXPECT_EQ(show(ResultValue(*apply_duration_to_temporal(*jan31.as_scalar(), d, -1))), "2023-12-31");
}

TEST(TemporalResultBridge, BetweenAndTruncate) {
  ResultValue a = call("date", {str_v("2024-01-31")}), b = call("date", {str_v("2024-03-01")});
  std::vector<ResultValue> ab{a, b};
  EXPECT_EQ(show(temporal_duration_function("duration.between", ab)), "P1M1D");
  EXPECT_EQ(show(temporal_duration_function("duration.indays", ab)), "P30D");
  std::vector<ResultValue> with_null{a, null_v()};
  EXPECT_TRUE(temporal_duration_function("duration.between", with_null)->is_null());
  std::vector<ResultValue> one{a};
  EXPECT_EQ(show(temporal_duration_function("duration.inmonths", one)),
            "!QueryType: duration.inmonths requires 2 arguments but received 1");
  std::vector<ResultValue> with_node{a, node_v(1)};
  EXPECT_EQ(show(temporal_duration_function("duration.between", with_node)),
            "!QueryType: InvalidArgumentType: duration between functions require temporal values");
  EXPECT_TRUE(interval_temporal_of(a).has_value());

  std::vector<ResultValue> month{str_v("month"), call("date", {str_v("2017-11-11")}), map_v({{"day", int_v(5)}})};
  EXPECT_EQ(show(temporal_truncate("date.truncate", month)), "2017-11-05");
  std::vector<ResultValue> bad_overrides{str_v("month"), call("date", {str_v("2017-11-11")}), list_v({})};
  EXPECT_FALSE(temporal_truncate("date.truncate", bad_overrides).has_value());

  auto overrides = *map_v({{"day", int_v(5)}}).as_map();
  auto day = *apply_truncated_date_fields(*temporal_source_date(call("date", {str_v("2017-11-01")})), &overrides);
  EXPECT_EQ(show(ResultValue(ScalarValue::date(day))), "2017-11-05");
  EXPECT_EQ(*apply_truncated_date_fields(10, static_cast<const ResultValue::Map*>(nullptr)), 10);
  auto ldt = truncate_local_datetime(LocalDateTimeValue{86'400 + 3'661, 5}, TruncationUnit::Hour, &overrides);
  ASSERT_TRUE(ldt.has_value());
  EXPECT_EQ(show(ResultValue(ScalarValue::local_date_time({ldt->seconds, ldt->nanos}))), "1970-01-05T01:00:00");
  auto minute = *map_v({{"minute", int_v(5)}}).as_map();
  EXPECT_EQ(*apply_truncated_clock_fields(3'600'000'000'000, TruncationUnit::Hour, &minute), 3'900'000'000'000);
}

}  // namespace
}  // namespace qv::execution::temporal_result_bridge_test
