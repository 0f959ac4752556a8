#include <gtest/gtest.h>

#include "execution/temporal/accessors.h"
#include "execution/temporal/shared.h"
#include "execution/temporal_test_util.h"
#include "support/result_check.h"

namespace qv::execution::temporal_shared_test {
namespace {

using namespace testing;
using Acc = ResidentTemporalAccessor;

std::string acc(const TemporalScalar& v, Acc a) { return text(evaluate_temporal_accessor(v, a)); }
std::string prop(const TemporalScalar& v, const char* name) { return text(temporal_property(v, name)); }

TEST(SharedTemporal, AccessorNamesAndKinds) {
  EXPECT_EQ(accessor_from_property_name("offsetSeconds"), Acc::OffsetSeconds);
  EXPECT_EQ(accessor_from_property_name("OFFSETSECONDS"), Acc::OffsetSeconds);
  EXPECT_EQ(accessor_from_property_name("dayOfWeek"), Acc::Weekday);
  EXPECT_EQ(accessor_from_property_name("weekYear"), Acc::WeekYear);
  EXPECT_EQ(accessor_from_property_name("nanosecondsOfSecond"), Acc::NanosecondsOfSecond);
  EXPECT_FALSE(accessor_from_property_name("epoch_millis"));
  EXPECT_FALSE(accessor_from_property_name(""));
  EXPECT_EQ(static_cast<int>(Acc::NanosecondsOfSecond), 41);
  EXPECT_FALSE(accessor_supports(Acc::Hour, 5));
  EXPECT_TRUE(accessor_supports(Acc::Hour, 6));
  EXPECT_FALSE(accessor_supports(Acc::EpochSeconds, 8));
  EXPECT_TRUE(accessor_supports(Acc::EpochSeconds, 9));
  EXPECT_TRUE(accessor_supports(Acc::Offset, 7));
  EXPECT_FALSE(accessor_supports(Acc::Offset, 8));
  EXPECT_FALSE(accessor_supports(Acc::None, 5));
  for (std::uint8_t kind = 0; kind < 12; ++kind) EXPECT_FALSE(accessor_supports(Acc::Years, kind));
}

TEST(SharedTemporal, Accessors) {
  auto epoch = TemporalScalar(DateValue{0});
  EXPECT_EQ(acc(epoch, Acc::Year), "1970");
  EXPECT_EQ(acc(epoch, Acc::Weekday), "4");
  EXPECT_EQ(acc(value("date", "2021-01-03"), Acc::Week), "53");
  EXPECT_EQ(acc(value("date", "2021-01-03"), Acc::WeekYear), "2020");
  EXPECT_EQ(acc(value("date", "2024-05-15"), Acc::DayOfQuarter), "45");
  EXPECT_EQ(acc(epoch, Acc::Hour), "!QueryType: unsupported temporal field `hour`");
  EXPECT_EQ(acc(TemporalScalar(NullValue{}), Acc::Year),
            "!QueryType: temporal accessor requires a temporal or duration value");
  EXPECT_EQ(acc(TemporalScalar(DateValue{kLibMaxEpochDay + 1}), Acc::Year),
            "!TemporalRange: date is outside the supported range");
  auto zt = TemporalScalar(ZonedTimeValue{0, -5430});
  EXPECT_EQ(acc(zt, Acc::OffsetMinutes), "-90");
  EXPECT_EQ(acc(zt, Acc::Offset), "-01:30:30");
  EXPECT_EQ(acc(zt, Acc::Timezone), "-01:30:30");
  auto z = TemporalScalar(ZonedDateTimeValue{-1, 999'999'999, ZoneText("UTC")});
  EXPECT_EQ(acc(z, Acc::EpochMillis), "-1");
  EXPECT_EQ(acc(TemporalScalar(ZonedDateTimeValue{INT64_MAX, 0, ZoneText("UTC")}), Acc::EpochMillis),
            "!TemporalRange: datetime epochMillis overflow");
  auto berlin = value("datetime", "2024-07-01T14:00+02:00[Europe/Berlin]");
  EXPECT_EQ(acc(berlin, Acc::Hour), "14");
  EXPECT_EQ(acc(berlin, Acc::OffsetSeconds), "7200");
  EXPECT_EQ(acc(TemporalScalar(ZonedDateTimeValue{0, 0, ZoneText("Mars/Base")}), Acc::Hour),
            "!TemporalRange: datetime timezone is invalid");
  auto d = [](std::int64_t m, std::int64_t dd, std::int64_t s, std::int32_t n) {
    return TemporalScalar(DurationValue{m, dd, s, n});
  };
  EXPECT_EQ(acc(d(0, 0, -1, 500'000'000), Acc::Nanoseconds), "-500000000");
  EXPECT_EQ(acc(d(-7, 0, 0, 0), Acc::QuartersOfYear), "-2");
  EXPECT_EQ(acc(d(0, 0, -3700, 0), Acc::MinutesOfHour), "-1");
  EXPECT_EQ(acc(d(0, 0, INT64_MAX, 0), Acc::Milliseconds), "!TemporalRange: duration milliseconds overflow");
  EXPECT_EQ(acc(d(0, 0, INT64_MAX / 1000, 0), Acc::Microseconds), "!TemporalRange: duration microseconds overflow");
  EXPECT_EQ(acc(d(0, 0, 1LL << 40, 0), Acc::Nanoseconds), "!TemporalRange: duration nanoseconds overflow");
  // A leap second at the end of the day has no clock reading.
  auto leap = TemporalScalar(LocalDateTimeValue{86'399, 1'500'000'000});
  EXPECT_EQ(acc(leap, Acc::Day), "1");
  EXPECT_EQ(acc(leap, Acc::Second), "!TemporalRange: time is outside one day");
}

TEST(SharedTemporal, TextForms) {
  EXPECT_EQ(text(TemporalScalar(DateValue{19'782})), "2024-02-29");
  EXPECT_EQ(text(TemporalScalar(DateValue{kLibMinEpochDay})), "-262143-01-01");
  EXPECT_EQ(text(TemporalScalar(DateValue{kLibMaxEpochDay})), "+262142-12-31");
  EXPECT_EQ(text(TemporalScalar(DateValue{kLibMaxEpochDay + 1})),
            "!TemporalRange: date is outside the supported range");
  EXPECT_EQ(text(TemporalScalar(LocalTimeValue{86'400'000'000'000})), "!TemporalRange: local time is outside one day");
  EXPECT_EQ(text(TemporalScalar(ZonedTimeValue{45'000'000'000'000, 3600})), "12:30:00+01:00");
  EXPECT_EQ(text(TemporalScalar(ZonedTimeValue{0, 86'400})), "!TemporalRange: time offset is invalid");
  EXPECT_EQ(text(TemporalScalar(LocalDateTimeValue{0, 1'000})), "1970-01-01T00:00:00.000001");
  EXPECT_EQ(text(TemporalScalar(LocalDateTimeValue{59, 1'250'000'000})), "1970-01-01T00:00:60.250");
  EXPECT_EQ(text(TemporalScalar(LocalDateTimeValue{58, 1'250'000'000})),
            "!TemporalRange: datetime is outside the supported range");
  EXPECT_EQ(text(TemporalScalar(ZonedDateTimeValue{0, 0, ZoneText("UTC")})), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(text(TemporalScalar(ZonedDateTimeValue{0, 0, ZoneText("+01:01:01")})), "1970-01-01T01:01:01+01:01:01");
  EXPECT_EQ(text(TemporalScalar(ZonedDateTimeValue{0, 0, ZoneText("Mars/Base")})),
            "!TemporalRange: datetime timezone is invalid");
  EXPECT_EQ(text(TemporalScalar(ZonedDateTimeValue{INT64_MAX, 0, ZoneText("UTC")})),
            "!TemporalRange: datetime is outside the format range");
  EXPECT_EQ(test_support::error_of(format_temporal_scalar(TemporalScalar(IntValue{1}))).message(),
            "temporal serialization requires a temporal value");
  EXPECT_FALSE(*format_temporal_scalar(TemporalScalar(NullValue{})));
}

TEST(SharedTemporal, Comparison) {
  auto cmp = [](const TemporalScalar& l, const TemporalScalar& r, CompareOp op) -> std::string {
    auto c = compare_temporal_scalars(l, r, op);
    if (!c) return error_text(c.error());
    return !*c ? "none" : (**c ? "true" : "false");
  };
  auto date = value("date", "2020-01-01");
  auto ldt = value("localdatetime", "2020-01-01T00:00");
  auto dur = TemporalScalar(DurationValue{0, 1, 0, 0});
  EXPECT_EQ(cmp(date, TemporalScalar(NullValue{}), CompareOp::Less), "none");
  EXPECT_EQ(cmp(dur, dur, CompareOp::Less), "none");
  EXPECT_EQ(cmp(dur, dur, CompareOp::Eq), "true");
  EXPECT_EQ(cmp(date, ldt, CompareOp::Greater), "none");
  EXPECT_EQ(cmp(date, ldt, CompareOp::Eq), "false");
  EXPECT_EQ(cmp(date, TemporalScalar(IntValue{1}), CompareOp::Eq),
            "!QueryType: temporal comparison requires temporal values");
  auto noon_plus1 = value("time", "12:00+01:00"), eleven_z = value("time", "11:00Z");
  EXPECT_EQ(cmp(noon_plus1, eleven_z, CompareOp::Eq), "false");
  EXPECT_EQ(cmp(noon_plus1, eleven_z, CompareOp::Greater), "true");  // same instant, larger offset
  EXPECT_EQ(cmp(value("time", "10:00+01:00"), value("time", "09:30Z"), CompareOp::Less), "true");
  auto berlin = value("datetime", "2024-07-01T14:00+02:00[Europe/Berlin]");
  auto utc = value("datetime", "2024-07-01T12:00Z");
  EXPECT_EQ(cmp(berlin, utc, CompareOp::Eq), "false");
  EXPECT_EQ(cmp(berlin, utc, CompareOp::Less), "true");  // "Europe/Berlin" < "UTC"
  EXPECT_EQ(cmp(utc, utc, CompareOp::GreaterOrEqual), "true");
  EXPECT_EQ(cmp(date, value("date", "2019-12-31"), CompareOp::LessOrEqual), "false");
}

TEST(SharedTemporal, MovesByDuration) {
  auto move = [](const TemporalScalar& v, std::int64_t m, std::int64_t d, std::int64_t s, std::int32_t n) {
    return text(apply_duration_to_temporal_scalar(v, m, d, s, n));
  };
  EXPECT_EQ(move(value("localdatetime", "2023-01-31T10:00"), 1, 0, 0, 0), "2023-02-28T10:00:00");
  EXPECT_EQ(move(value("date", "2024-01-31"), 1, 0, 0, 0), "2024-02-29");
  EXPECT_EQ(move(value("localtime", "23:30"), 0, -1, 3600, 0), "00:30:00");
  EXPECT_EQ(move(value("localtime", "00:30"), 0, 0, -3600, 0), "23:30:00");
  EXPECT_EQ(move(value("date", "2024-01-01"), 0, 0, 86'399, 0), "2024-01-01");
  EXPECT_EQ(move(value("date", "2024-01-01"), 0, 0, 86'400, 0), "2024-01-02");
  EXPECT_EQ(move(value("date", "2024-01-01"), 0, 0, -1, 0), "2024-01-01");
  auto before = value("datetime", "2024-03-30T12:00+01:00[Europe/Berlin]");
  EXPECT_EQ(move(before, 0, 1, 0, 0), "2024-03-31T12:00:00+02:00[Europe/Berlin]");
  EXPECT_EQ(move(before, 0, 0, 86'400, 0), "2024-03-31T13:00:00+02:00[Europe/Berlin]");
  EXPECT_EQ(move(value("datetime", "2024-03-30T02:30+01:00[Europe/Berlin]"), 0, 1, 0, 0),
            "!TemporalRange: local datetime is ambiguous or nonexistent");
  auto bad = TemporalScalar(ZonedDateTimeValue{0, 0, ZoneText("Mars/Base")});
  EXPECT_EQ(move(bad, 0, 0, 1, 0), "!TemporalRange: datetime timezone is invalid");
  EXPECT_EQ(move(bad, 1, 0, 0, 0), "!TemporalRange: datetime timezone is invalid");
  EXPECT_EQ(move(TemporalScalar(DurationValue{}), 0, 1, 0, 0),
            "!QueryType: duration arithmetic requires a temporal value");
  EXPECT_EQ(move(TemporalScalar(StringValue{"x"}), 0, 1, 0, 0),
            "!QueryType: duration arithmetic requires a temporal value");
  EXPECT_EQ(move(value("date", "2024-01-01"), 0, 1'000'000'000'000, 0, 0), "!TemporalRange: date duration overflow");
  EXPECT_EQ(move(value("localdatetime", "2024-01-01T00:00"), 0, 1'000'000'000'000, 0, 0),
            "!TemporalRange: calendar day overflow");
  EXPECT_EQ(move(value("localdatetime", "2024-01-01T00:00"), INT64_MAX, 0, 0, 0),
            "!TemporalRange: calendar month overflow");
  EXPECT_EQ(move(value("localdatetime", "2024-01-01T00:00"), 12LL * 3'000'000'000, 0, 0, 0),
            "!TemporalRange: calendar year overflow");
  EXPECT_EQ(move(value("localdatetime", "2024-01-01T00:00"), 12LL * 300'000, 0, 0, 0),
            "!TemporalRange: calendar date overflow");
  EXPECT_EQ(move(value("localdatetime", "2024-01-01T00:00"), 0, 0, INT64_MAX, 0),
            "!TemporalRange: datetime duration overflow");
}

TEST(ExecutorAccessors, ByName) {
  EXPECT_EQ(prop(value("date", "2024-05-15"), "dayOfQuarter"), "45");
  EXPECT_EQ(prop(TemporalScalar(DateValue{0}), "weekday"), "4");
  EXPECT_EQ(prop(TemporalScalar(DateValue{0}), "dayOfWeek"), "4");
  EXPECT_EQ(prop(value("date", "2021-01-03"), "week"), "53");
  EXPECT_EQ(prop(value("date", "2021-01-03"), "weekYear"), "2020");
  EXPECT_EQ(prop(value("date", "500000-06-01"), "year"), "500000");     // beyond the zone-aware range
  EXPECT_EQ(prop(value("date", "500000-06-01"), "ordinalDay"), "153");  // a leap year
  EXPECT_EQ(prop(value("date", "2024-01-01"), "yaer"),
            "!QueryType: UnsupportedTemporalUnit: no such DATE field `yaer`");
  EXPECT_EQ(prop(value("date", "2024-01-01"), "hour"),
            "!QueryType: UnsupportedTemporalUnit: no such DATE field `hour`");
  EXPECT_EQ(prop(value("time", "12:30+05:30"), "epochSeconds"),
            "!QueryType: UnsupportedTemporalUnit: no such ZONED TIME field `epochseconds`");
  EXPECT_EQ(prop(TemporalScalar(DurationValue{}), "year"),
            "!QueryType: UnsupportedTemporalUnit: no such DURATION field `year`");
  EXPECT_EQ(prop(TemporalScalar(IntValue{1}), "Year"),
            "!QueryType: UnsupportedTemporalUnit: no such INTEGER field `year`");
  auto t = value("time", "12:30+05:30");
  EXPECT_EQ(prop(t, "timezone"), "+05:30");
  EXPECT_EQ(prop(t, "offset"), "+05:30");
  EXPECT_EQ(prop(t, "offsetMinutes"), "330");
  EXPECT_EQ(prop(t, "offsetSeconds"), "19800");
  EXPECT_EQ(prop(TemporalScalar(ZonedTimeValue{0, 90'000}), "offset"),
            "!TemporalRange: temporal UTC offset is invalid");
  auto berlin = TemporalScalar(ZonedDateTimeValue{1'719'835'200, 0, ZoneText("Europe/Berlin")});
  EXPECT_EQ(prop(berlin, "hour"), "14");
  EXPECT_EQ(prop(berlin, "offset"), "+02:00");
  EXPECT_EQ(prop(berlin, "offsetSeconds"), "7200");
  EXPECT_EQ(prop(berlin, "epochSeconds"), "1719835200");
  EXPECT_EQ(prop(berlin, "timezone"), "Europe/Berlin");
  auto unknown = TemporalScalar(ZonedDateTimeValue{1'719'835'200, 5'000'000, ZoneText("Mars/Base")});
  EXPECT_EQ(prop(unknown, "epochSeconds"), "1719835200");
  EXPECT_EQ(prop(unknown, "epochMillis"), "1719835200005");
  EXPECT_EQ(prop(unknown, "timezone"), "Mars/Base");
  EXPECT_EQ(prop(unknown, "year"), "!QueryType: InvalidArgumentValue: unknown timezone `Mars/Base`");
  auto lt = value("localtime", "12:00:00.123456789");
  EXPECT_EQ(prop(lt, "millisecond"), "123");
  EXPECT_EQ(prop(lt, "microsecond"), "123456");
  EXPECT_EQ(prop(lt, "nanosecond"), "123456789");
  EXPECT_EQ(prop(TemporalScalar(LocalTimeValue{-1}), "hour"), "!TemporalRange: temporal clock is outside one day");
  EXPECT_EQ(prop(TemporalScalar(LocalDateTimeValue{59, 1'000'000'000}), "year"),
            "!TemporalRange: local datetime nanoseconds are invalid");
  EXPECT_EQ(prop(TemporalScalar(DurationValue{-7, 0, 0, 0}), "quartersOfYear"), "-2");
  EXPECT_EQ(prop(TemporalScalar(DurationValue{0, 0, -3700, 0}), "minutesOfHour"), "-1");
  EXPECT_EQ(prop(TemporalScalar(ZonedDateTimeValue{INT64_MAX, 0, ZoneText("+01:00")}), "hour"),
            "!TemporalRange: datetime local clock overflow");
}

}  // namespace
}  // namespace qv::execution::temporal_shared_test
