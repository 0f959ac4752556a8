#include "execution/cpu/cpu_temporal_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "execution/temporal/result_bridge.h"
#include "execution/temporal_map_packet.h"

namespace qv::execution::cpu_temporal_value_test {
namespace {

using F = ResidentTemporalValueFunction;
namespace in = temporal_input;
namespace out = temporal_value;
using Inv = ResidentTemporalValueInvocation;
using Value = ResidentTemporalValue;

std::vector<Value> run(std::vector<Inv> invocations) {
  auto values = execute_cpu_temporal_value_program({std::move(invocations), {}}, types::CancellationToken{});
  EXPECT_TRUE(values.has_value()) << values.error().display();
  return values ? *values : std::vector<Value>{};
}

Value last(std::vector<Inv> invocations) {
  auto values = run(std::move(invocations));
  return values.empty() ? Value(out::Null{}) : values.back();
}

std::string name_of(F f) {
  static const char* const names[] = {"date", "localtime", "time", "localdatetime", "datetime", "duration"};
  return names[static_cast<int>(f)];
}

// The host's answer for a constructor called on one text.
std::optional<types::ScalarValue> host(F f, const std::string& text) {
  std::vector<ResultValue> args{ResultValue(types::ScalarValue::string(text))};
  auto made = f == F::Duration ? duration_constructor(args[0]) : temporal_constructor(name_of(f), args, 0);
  if (!made) return std::nullopt;
  return *made->as_scalar();
}

TEST(CpuTemporalValue, TextArgumentsGiveTheHostsValues) {
  struct Case {
    F family;
    std::string text;
  };
  const Case cases[] = {
      {F::Date, "2024-02-29"},
      {F::Date, "2023-02-29"},
      {F::Date, "2024-W09-4"},
      {F::Date, "not a date"},
      {F::LocalTime, "23:59:60.5"},
      {F::Time, "12:00+05:30"},
      {F::LocalDateTime, "2015-07-21T21:40:32.142"},
      {F::DateTime, "2024-03-31T02:30+01:00[Europe/Paris]"},
      {F::DateTime, "2024-10-27T02:30[Europe/Paris]"},
      {F::DateTime, "2015-06-24T12:50:35.556+01:00"},
      {F::DateTime, "2015-06-24T12:50:35Z"},
      {F::Duration, "P1Y2M10DT12H45M30.25S"},
      {F::Duration, "-PT0.5S"},
      {F::Duration, "P"},
  };
  for (const auto& c : cases) {
    Value v = last({{c.family, in::String{c.text}}});
    auto expected = host(c.family, c.text);
    if (!expected) {
      EXPECT_TRUE(std::holds_alternative<out::InvalidArgument>(v)) << c.text;
      continue;
    }
    auto got = resident_temporal_value_scalar(v);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, *expected) << c.text;
  }
  EXPECT_TRUE(std::holds_alternative<out::NamedDateTime>(
      last({{F::DateTime, in::String{"2024-01-01T00:00+09:00[Asia/Tokyo]"}}})));
  EXPECT_EQ(last({{F::DateTime, in::String{"2024-01-01T00:00+01:00"}}}),
            Value(out::FixedOffsetDateTime{1704063600, 0, 3600}));
}

// Texts where the strict grammar parts from the host's earlier, more lenient
// reading: the programs read them by the strict grammar, as the host does.
TEST(CpuTemporalValue, TextsReadByTheSharedGrammar) {
  constexpr std::int64_t s = 1'000'000'000;
  const Value invalid = out::InvalidArgument{};
  const std::int64_t leap_day = civil_days_unchecked(2024, 2, 29);
  const struct Case {
    F family;
    std::string text;
    Value expected;
  } cases[] = {
      // At most nine fraction digits, and only after seconds.
      {F::Time, "12:00:00.1234567891", invalid},
      {F::Time, "12:00:00.123456789", ZonedTimeValue{12 * 3600 * s + 123'456'789, 0}},
      {F::LocalTime, "12:30:00.123456789123", invalid},
      {F::LocalTime, "12:00.5", invalid},
      // Two-digit fields only, and no second 60.
      {F::LocalTime, "1:02", invalid},
      {F::LocalTime, "01:02", LocalTimeValue{(3600 + 2 * 60) * s}},
      {F::LocalTime, "12:30:60", invalid},
      {F::LocalTime, "24:00", invalid},
      {F::LocalTime, "1230.5", invalid},
      // Week, ordinal and basic dates; fields of exactly two digits.
      {F::Date, "2020W011", DateValue{civil_days_unchecked(2019, 12, 30)}},
      {F::Date, "2020-W01-1", DateValue{civil_days_unchecked(2019, 12, 30)}},
      {F::Date, "20200101", DateValue{civil_days_unchecked(2020, 1, 1)}},
      {F::Date, "2020-001", DateValue{civil_days_unchecked(2020, 1, 1)}},
      {F::Date, "2020", DateValue{civil_days_unchecked(2020, 1, 1)}},
      {F::Date, "+2024-+2-+9", invalid},
      // Offsets of hours alone, up to 18 hours.
      {F::Time, "12:00+19:00", invalid},
      {F::Time, "12:00+01", ZonedTimeValue{12 * 3600 * s, 3600}},
      {F::LocalDateTime, "2024-02-29t12:00", LocalDateTimeValue{leap_day * 86'400 + 12 * 3600, 0}},
      // A bracketed zone without an offset resolves in the zone.
      {F::DateTime, "2024-07-01T14:00[Europe/Berlin]", out::NamedDateTime{1'719'835'200, 0, "Europe/Berlin"}},
      // Durations as six numbers around "T"; a year's fraction is of its
      // 31,556,952 seconds.
      {F::Duration, "P0001-02-03T04:05:06.5", DurationValue{14, 3, 14'706, 500'000'000}},
      {F::Duration, "P0001-02-03T04:05", invalid},
      {F::Duration, "P0.5Y", DurationValue{0, 182, 53'676, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_resident_temporal_string(c.family, c.text), c.expected);
    EXPECT_EQ(last({{c.family, in::String{c.text}}}), c.expected);
  }
}

TEST(CpuTemporalValue, MapsRegistersAndConversions) {
  TemporalMapPacket ymd;
  ymd.integer(1, 2024).integer(2, 3).integer(3, 1);
  EXPECT_EQ(last({{F::Date, in::Map{ymd.bytes}}}), Value(DateValue{civil_days_unchecked(2024, 3, 1)}));

  TemporalMapPacket from_register;
  from_register.reg(16, 0).integer(9, 10);  // date: register 0, hour: 10
  auto values = run({{F::Date, in::String{"2024-03-01"}}, {F::LocalDateTime, in::Map{from_register.bytes}}});
  EXPECT_EQ(values[1], Value(LocalDateTimeValue{civil_days_unchecked(2024, 3, 1) * 86'400 + 36'000, 0}));

  TemporalMapPacket nested;
  nested.nested_text(16, 0, "2024-03-01").text(15, "Europe/Paris").integer(9, 12);
  Value paris_noon = last({{F::DateTime, in::Map{nested.bytes}}});
  EXPECT_EQ(paris_noon,
            Value(out::NamedDateTime{civil_days_unchecked(2024, 3, 1) * 86'400 + 11 * 3600, 0, "Europe/Paris"}));

  TemporalMapPacket inner;
  inner.integer(1, 2020).integer(2, 1).integer(3, 2);
  TemporalMapPacket outer;
  outer.nested_map(16, 0, inner);
  EXPECT_EQ(last({{F::Date, in::Map{outer.bytes}}}), Value(DateValue{civil_days_unchecked(2020, 1, 2)}));

  TemporalMapPacket bad_month;
  bad_month.integer(1, 2024).integer(2, 13);
  EXPECT_EQ(last({{F::Date, in::Map{bad_month.bytes}}}), Value(out::InvalidArgument{}));
  EXPECT_EQ(last({{F::Date, in::Map{{1, 1, 1}}}}), Value(out::InvalidArgument{}));

  // A register converts to the invocation's family; text is parsed; null stays null.
  values = run({{F::DateTime, in::String{"2024-03-01T23:30+01:00"}},
                {F::Date, in::Register{0}},
                {F::Date, in::Null{}},
                {F::Date, in::Register{2}},
                {F::Date, in::ToString{1}},
                {F::Date, in::Register{4}},
                {F::Date, in::Other{}}});
  EXPECT_EQ(values[1], Value(DateValue{civil_days_unchecked(2024, 3, 1)}));
  EXPECT_EQ(values[3], Value(out::Null{}));
  EXPECT_EQ(values[4], Value(out::String{"2024-03-01"}));
  EXPECT_EQ(values[5], values[1]);
  EXPECT_EQ(values[6], Value(out::InvalidArgument{}));
}

// Key codes of the packets below.
constexpr std::uint8_t kYear = 1, kMonth = 2, kDay = 3, kHour = 9, kZone = 15, kYears = 21, kMonths = 22, kWeeks = 23,
                       kHours = 25, kMinutes = 26, kSeconds = 27, kMillis = 28, kNanos = 30;

TemporalMapPacket ymd_in(std::int64_t year, std::string_view zone) {
  TemporalMapPacket p;
  p.integer(kYear, year).integer(kMonth, 6).integer(kDay, 1).text(kZone, zone);
  return p;
}

TEST(CpuTemporalValue, MapsReadByTheProgramsOwnRules) {
  auto duration = [](std::initializer_list<std::pair<std::uint8_t, double>> parts) {
    TemporalMapPacket p;
    for (auto [key, v] : parts) p.real(key, v);
    return p;
  };
  TemporalMapPacket whole;
  whole.integer(kYears, 1).integer(kMillis, 2'500).integer(kNanos, -1);
  TemporalMapPacket with_null;
  with_null.null(kHours);
  TemporalMapPacket with_year;
  with_year.integer(kYear, 1).integer(kYears, 1);
  TemporalMapPacket time_plus_one;
  time_plus_one.integer(kHour, 12).text(kZone, "+01");
  TemporalMapPacket time_spaced;
  time_spaced.integer(kHour, 12).text(kZone, "+05 30");
  TemporalMapPacket time_named;
  time_named.integer(kHour, 12).text(kZone, "Europe/Paris");
  const std::int64_t june_1800 = civil_days_unchecked(1800, 6, 1) * 86'400;
  struct Case {
    const char* what;
    F family;
    std::vector<std::uint8_t> packet;
    Value expected;
  };
  const Case cases[] = {
      {"a year and a half", F::Duration, duration({{kYears, 1.5}}).bytes, DurationValue{12, 182, 53'676, 0}},
      {"a month and a half", F::Duration, duration({{kMonths, 1.5}}).bytes, DurationValue{1, 15, 18'873, 0}},
      {"a week and a half", F::Duration, duration({{kWeeks, 1.5}}).bytes, DurationValue{0, 10, 43'200, 0}},
      {"negative minutes", F::Duration, duration({{kMinutes, -1.5}}).bytes, DurationValue{0, 0, -90, 0}},
      {"a tenth of a second beside hours", F::Duration, duration({{kHours, 1.5}, {kSeconds, 0.1}}).bytes,
       DurationValue{0, 0, 5'400, 100'000'000}},
      {"a borrowed second", F::Duration, duration({{kSeconds, 1}, {kNanos, -1}}).bytes,
       DurationValue{0, 0, 0, 999'999'999}},
      {"whole units", F::Duration, whole.bytes, DurationValue{12, 0, 2, 499'999'999}},
      {"the empty map", F::Duration, TemporalMapPacket{}.bytes, DurationValue{0, 0, 0, 0}},
      {"NaN", F::Duration, duration({{kSeconds, std::nan("")}}).bytes, out::InvalidArgument{}},
      {"past 64 bits", F::Duration, duration({{kSeconds, 1e19}}).bytes, out::InvalidArgument{}},
      {"a null unit", F::Duration, with_null.bytes, out::InvalidArgument{}},
      {"a constructor key", F::Duration, with_year.bytes, out::InvalidArgument{}},
      {"hours-only offset", F::Time, time_plus_one.bytes, ZonedTimeValue{12 * 3'600'000'000'000LL, 3'600}},
      {"an offset with a space", F::Time, time_spaced.bytes, out::InvalidArgument{}},
      {"a named zone for a time", F::Time, time_named.bytes, out::InvalidArgument{}},
      {"a named zone before its table", F::DateTime, ymd_in(1799, "Europe/Paris").bytes, out::InvalidArgument{}},
      {"a named zone in its first year", F::DateTime, ymd_in(1800, "Europe/Paris").bytes,
       out::NamedDateTime{june_1800 - 561, 0, "Europe/Paris"}},
      {"a fixed offset before the zone table", F::DateTime, ymd_in(1799, "+01:00").bytes,
       out::FixedOffsetDateTime{civil_days_unchecked(1799, 6, 1) * 86'400 - 3'600, 0, 3'600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(last({{c.family, in::Map{c.packet}}}), c.expected);
  }
}

// The maps on which the programs' reading and the host's part are exactly
// the ones a program must leave to the host.
TEST(CpuTemporalValue, MapsTheHostReadsOtherwiseAreFound) {
  auto one = [](std::uint8_t key, double v) {
    TemporalMapPacket p;
    p.real(key, v);
    return p.bytes;
  };
  auto time_in = [](std::string_view zone) {
    TemporalMapPacket p;
    p.integer(kHour, 12).text(kZone, zone);
    return p.bytes;
  };
  TemporalMapPacket clock_units;
  clock_units.real(kWeeks, 1.5).real(kHours, 1.5).real(kSeconds, 0.1);
  TemporalMapPacket reads_register;
  reads_register.reg(16, 0).real(kYears, 1.5);
  struct Case {
    const char* what;
    F family;
    std::vector<std::uint8_t> packet;
    bool alike;
  };
  const Case cases[] = {
      {"a fractional year", F::Duration, one(kYears, 1.5), false},
      {"a binary64 sum that drops a nanosecond", F::Duration, clock_units.bytes, false},
      {"a fractional month", F::Duration, one(kMonths, 1.5), true},
      {"fractional minutes", F::Duration, one(kMinutes, -1.5), true},
      {"a named zone before its table", F::DateTime, ymd_in(1799, "Europe/Paris").bytes, false},
      {"a named zone after its table", F::DateTime, ymd_in(2201, "Asia/Tokyo").bytes, false},
      {"a named zone inside its table", F::DateTime, ymd_in(2020, "Europe/Paris").bytes, true},
      {"a fixed offset before the table", F::DateTime, ymd_in(1799, "+01:00").bytes, true},
      {"an hours-only offset", F::Time, time_in("+01"), false},
      {"an offset with a space", F::Time, time_in("+05 30"), false},
      {"a Unicode minus", F::DateTime, ymd_in(2020, "\u221201:00").bytes, false},
      {"an offset past 18 hours", F::Time, time_in("+19:00"), false},
      {"an offset both read", F::Time, time_in("+05:30"), true},
      {"UTC", F::Time, time_in("UTC"), true},
      {"a map reading a register", F::Duration, reads_register.bytes, true},
      {"a malformed packet", F::Date, {1, 1, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(resident_temporal_map_reads_as_host(c.family, c.packet), c.alike);
  }
}

TEST(CpuTemporalValue, ClockComparisonsDurationsAndText) {
  auto clock =
      run({{F::Date, in::Current{-1, 5}}, {F::LocalTime, in::Current{-1, 5}}, {F::DateTime, in::Current{-1, 5}}});
  EXPECT_EQ(clock[0], Value(DateValue{-1}));
  EXPECT_EQ(clock[1], Value(LocalTimeValue{86'399'000'000'000 + 5}));
  EXPECT_EQ(clock[2], Value(out::FixedOffsetDateTime{-1, 5, 0}));

  const Inv date{F::Date, in::String{"2024-01-01"}};
  const Inv datetime{F::DateTime, in::String{"2024-01-01T00:00Z"}};
  auto compared = run({date,
                       datetime,
                       {F::Date, in::Comparison{CompareOp::Less, 0, 1}},
                       {F::Date, in::Comparison{CompareOp::Eq, 0, 1}},
                       {F::Date, in::Comparison{CompareOp::NotEq, 0, 1}},
                       {F::Date, in::Comparison{CompareOp::LessOrEqual, 0, 0}}});
  EXPECT_EQ(compared[2], Value(out::Null{}));
  EXPECT_EQ(compared[3], Value(out::Boolean{false}));
  EXPECT_EQ(compared[4], Value(out::Boolean{true}));
  EXPECT_EQ(compared[5], Value(out::Boolean{true}));

  auto durations = run({date,
                        {F::Date, in::String{"2024-03-15"}},
                        {F::Date, in::Null{}},
                        {F::Duration, in::DurationBetween{ResidentTemporalDurationMode::Between, 0, 1}},
                        {F::Duration, in::DurationBetween{ResidentTemporalDurationMode::InDays, 0, 1}},
                        {F::Duration, in::DurationBetween{ResidentTemporalDurationMode::InDays, 0, 2}},
                        {F::Duration, in::DurationProperty{3, ResidentTemporalDurationProperty::Months}},
                        {F::Duration, in::DurationProperty{3, ResidentTemporalDurationProperty::Days}},
                        {F::Duration, in::ToString{3}}});
  EXPECT_EQ(durations[3], Value(DurationValue{2, 14, 0, 0}));
  EXPECT_EQ(durations[4], Value(DurationValue{0, 74, 0, 0}));
  EXPECT_EQ(durations[5], Value(out::Null{}));
  EXPECT_EQ(durations[6], Value(out::Integer{2}));
  EXPECT_EQ(durations[7], Value(out::Integer{14}));
  EXPECT_EQ(durations[8], Value(out::String{"P2M14D"}));

  // toString of a null register is null, not the text "null".
  EXPECT_EQ(last({{F::Date, in::Null{}}, {F::Date, in::ToString{0}}}), Value(out::Null{}));
}

// A truncate packet: unit text, source family and argument (kind 1 text or
// 3 map packet), override kind and bytes.
std::vector<std::uint8_t> truncate_packet(std::string_view unit, std::uint8_t family, std::string_view source,
                                          std::uint8_t override_kind = 0, const std::vector<std::uint8_t>& map = {},
                                          std::uint8_t source_kind = 1) {
  std::vector<std::uint8_t> b{1, 1};
  auto run = [&](std::string_view s) {
    const auto n = static_cast<std::uint32_t>(s.size());
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    b.insert(b.end(), s.begin(), s.end());
  };
  run(unit);
  b.push_back(family);
  b.push_back(source_kind);
  run(source);
  b.push_back(override_kind);
  run(std::string_view(reinterpret_cast<const char*>(map.data()), map.size()));
  return b;
}

TEST(CpuTemporalValue, TruncationGivesTheHostsValues) {
  TemporalMapPacket day5, year2000, nanos5, hour_minute;
  day5.integer(3, 5);
  year2000.integer(1, 2000);
  nanos5.integer(14, 5);
  hour_minute.integer(9, 2).integer(10, 30);
  const std::int64_t paris_day = civil_days_unchecked(2021, 3, 28) * 86'400;
  struct Case {
    F family;
    std::vector<std::uint8_t> packet;
    Value expected;
  };
  const std::vector<Case> cases = {
      {F::Date, truncate_packet("YEAR", 0, "2021-05-17"), DateValue{civil_days_unchecked(2021, 1, 1)}},
      {F::Date, truncate_packet("weekyear", 0, "2021-01-01"), DateValue{civil_days_unchecked(2019, 12, 30)}},
      {F::Date, truncate_packet("week", 0, "2021-01-01"), DateValue{civil_days_unchecked(2020, 12, 28)}},
      {F::Date, truncate_packet("month", 0, "2021-05-17", 3, day5.bytes), DateValue{civil_days_unchecked(2021, 5, 5)}},
      {F::Date, truncate_packet("month", 3, "2021-05-17T10:00"), DateValue{civil_days_unchecked(2021, 5, 1)}},
      {F::LocalTime, truncate_packet("day", 1, "12:34"), LocalTimeValue{0}},
      {F::LocalTime, truncate_packet("millisecond", 1, "12:00:00.123456789", 3, nanos5.bytes),
       LocalTimeValue{12 * 3'600'000'000'000 + 123'000'005}},
      {F::DateTime, truncate_packet("day", 4, "2021-03-28T12:00+02:00[Europe/Paris]"),
       out::NamedDateTime{paris_day - 3600, 0, "Europe/Paris"}},
      // Refused by the host: a unit of another family, an unknown unit, an
      // override of a coarser rank, a local time in the daylight-saving gap.
      {F::Date, truncate_packet("hour", 0, "2021-05-17"), out::InvalidArgument{}},
      {F::Date, truncate_packet("nanosecond", 0, "2021-05-17"), out::InvalidArgument{}},
      {F::Date, truncate_packet("month", 0, "2021-05-17", 3, year2000.bytes), out::InvalidArgument{}},
      {F::DateTime, truncate_packet("day", 4, "2021-03-28T12:00+02:00[Europe/Paris]", 3, hour_minute.bytes),
       out::InvalidArgument{}},
      {F::Duration, truncate_packet("day", 0, "2021-05-17"), out::InvalidArgument{}},
      // Malformed packets: a register source, overrides of kind 2, bytes
      // under override kind 0, a source family past datetime, a short or
      // long packet.
      {F::Date, truncate_packet("day", 0, "\x01\x00", 0, {}, 2), out::InvalidArgument{}},
      {F::Date, truncate_packet("day", 0, "2021-05-17", 2), out::InvalidArgument{}},
      {F::Date, truncate_packet("day", 0, "2021-05-17", 0, day5.bytes), out::InvalidArgument{}},
      {F::Date, truncate_packet("day", 5, "P1D"), out::InvalidArgument{}},
      {F::Date, {1}, out::InvalidArgument{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.packet.begin(), c.packet.end()));
    EXPECT_EQ(last({{c.family, in::Truncate{c.packet}}}), c.expected);
  }
  auto longer = truncate_packet("day", 0, "2021-05-17");
  longer.push_back(0);
  EXPECT_EQ(last({{F::Date, in::Truncate{longer}}}), Value(out::InvalidArgument{}));
  // The source may be a map packet.
  TemporalMapPacket ymd;
  ymd.integer(1, 2024).integer(2, 5).integer(3, 17);
  const std::string map(ymd.bytes.begin(), ymd.bytes.end());
  EXPECT_EQ(last({{F::Date, in::Truncate{truncate_packet("month", 0, map, 0, {}, 3)}}}),
            Value(DateValue{civil_days_unchecked(2024, 5, 1)}));
}

TEST(CpuTemporalValue, StoredValues) {
  auto zone_of = [](std::int32_t offset) -> std::optional<std::string> {
    auto v = resident_temporal_value_scalar(out::FixedOffsetDateTime{0, 0, offset});
    if (!v) return std::nullopt;
    return std::string(v->as_zoned_date_time().timezone.view());
  };
  EXPECT_EQ(zone_of(-12'600), "-03:30");
  EXPECT_EQ(zone_of(0), "UTC");
  EXPECT_EQ(zone_of(19'845), "+05:30:45");
  EXPECT_EQ(zone_of(86'400), std::nullopt);
  EXPECT_FALSE(resident_temporal_value_scalar(out::InvalidArgument{}));
  EXPECT_EQ(resident_temporal_value_scalar(out::Null{}), types::ScalarValue());
}

TEST(CpuTemporalValue, ValidationAndCancellation) {
  auto empty = execute_cpu_temporal_value_program({}, types::CancellationToken{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), types::ErrorCode::QueryType);
  types::CancellationToken cancel;
  cancel.cancel();
  auto stopped = execute_cpu_temporal_value_program({{{F::Date, in::Null{}}}, {}}, cancel);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code(), types::ErrorCode::Cancelled);
  EXPECT_EQ(stopped.error().message(), "GPU operation cancelled");
}

}  // namespace
}  // namespace qv::execution::cpu_temporal_value_test
