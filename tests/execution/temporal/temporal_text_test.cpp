#include <gtest/gtest.h>

#include "execution/temporal/iso_text.h"
#include "execution/temporal/temporal_cases.h"
#include "execution/temporal_test_util.h"
#include "support/result_check.h"

namespace qv::execution::temporal_text_test {
namespace {

using namespace testing;

struct Case {
  const char* fn;
  const char* arg;
  const char* expected;
};

// String forms of the constructors: the value's text, or the error.
TEST(TemporalText, ConstructorStringForms) {
  for (const auto& c : temporal_cases::text_constructor_cases())
    EXPECT_EQ(ctor(c.fn, {S(c.arg)}), c.expected) << c.fn << "('" << c.arg << "')";
}

TEST(TemporalText, DatetimeKeepsZoneAndInstant) {
  auto v = std::get<ZonedDateTimeValue>(value("datetime", "2024-07-01T14:00+02:00[Europe/Berlin]"));
  EXPECT_EQ(v.seconds, 1'719'835'200);  // 12:00Z
  EXPECT_EQ(v.timezone.view(), "Europe/Berlin");
  EXPECT_EQ(std::get<ZonedDateTimeValue>(value("datetime", "2024-07-01T14:00Z")).timezone.view(), "UTC");
  EXPECT_EQ(std::get<ZonedDateTimeValue>(value("datetime", "2024-07-01T14:00+0000")).timezone.view(), "+00:00");
  EXPECT_EQ(std::get<ZonedTimeValue>(value("time", "12:00-0530")).offset_seconds, -19800);
}

TEST(TemporalText, OffsetScan) {
  struct OffsetCase {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  const OffsetCase cases[] = {
      {"+05:30", 19800},
      {"+0530", 19800},
      {"-05 30", -19800},
      {"+05:30:15", 19815},
      {"\xE2\x88\x92"
       "05:00",
       -18000},
      {"+99:00", 356400},
      {"+05", std::nullopt},
      {"+05:60", std::nullopt},
      {"05:30", std::nullopt},
      {"+05:30x", std::nullopt},
      {"+05:30:", std::nullopt},
      {"+05:30:1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_offset(c.text), c.seconds) << c.text;
  EXPECT_EQ(offset_text(0), "+00:00");
  EXPECT_EQ(offset_text(19800), "+05:30");
  EXPECT_EQ(offset_text(-3661), "-01:01:01");
}

TEST(TemporalText, ZoneOperations) {
  // 2021-03-28T02:30, 2021-10-31T02:30 and 03:30 as local seconds.
  auto local = [](const char* t) { return *parse_iso_local_datetime(t); };
  auto placed = [&](const char* t, const char* zone) {
    auto r = zoned_datetime_scalar(local(t), zone);
    return r ? text(TemporalScalar(*r)) : error_text(r.error());
  };
  EXPECT_EQ(placed("2021-03-28T02:30", "Europe/Berlin"),
            "!QueryType: InvalidArgumentValue: local datetime does not exist in the timezone");
  EXPECT_EQ(placed("2021-10-31T02:30", "Europe/Berlin"),
            "!QueryType: InvalidArgumentValue: local datetime is ambiguous in the timezone");
  EXPECT_EQ(placed("2021-10-31T03:30", "Europe/Berlin"), "2021-10-31T03:30:00+01:00[Europe/Berlin]");
  EXPECT_EQ(zoned_datetime_scalar(local("2021-10-31T03:30"), "Europe/Berlin")->seconds,
            zoned_datetime_scalar(local("2021-10-31T02:30"), "UTC")->seconds);
  EXPECT_EQ(zoned_datetime_scalar(local("2021-10-31T03:30"), "+0530")->timezone.view(), "+05:30");
  EXPECT_EQ(zoned_datetime_scalar(local("2021-10-31T03:30"), "utc")->timezone.view(), "UTC");
  EXPECT_EQ(placed("2021-10-31T03:30", "Mars/Base"), "!QueryType: InvalidArgumentValue: unknown timezone `Mars/Base`");
  EXPECT_EQ(placed("262142-12-31T23:00", "-05:00"),
            "!QueryType: InvalidArgumentValue: local datetime is invalid in the fixed timezone");

  EXPECT_EQ(zoned_datetime_at_instant(0, 0, "z")->timezone.view(), "UTC");
  EXPECT_EQ(zoned_datetime_at_instant(0, 0, "+05 30")->timezone.view(), "+05:30");
  EXPECT_EQ(zoned_datetime_at_instant(0, 0,
                                      "\xE2\x88\x92"
                                      "05:00")
                ->timezone.view(),
            "-05:00");

  EXPECT_EQ(*timezone_offset_at(1'719'835'200, 0, "Europe/Berlin"), 7200);
  EXPECT_EQ(*timezone_offset_at(1'704'110'400, 0, "Europe/Berlin"), 3600);
  EXPECT_EQ(*timezone_offset_at(INT64_MAX, 0, "+05:30"), 19800);  // no range check for fixed offsets
  EXPECT_EQ(test_support::error_of(timezone_offset_at(INT64_MAX, 0, "Europe/Berlin")).message(),
            "datetime is outside the supported range");
  EXPECT_EQ(*parse_fixed_timezone_seconds("-01:01:01"), -3661);
  EXPECT_EQ(test_support::error_of(parse_fixed_timezone_seconds("Europe/Berlin")).message(),
            "InvalidArgumentValue: time timezone must be a fixed UTC offset");
}

}  // namespace
}  // namespace qv::execution::temporal_text_test
