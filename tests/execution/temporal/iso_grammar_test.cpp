#include "execution/temporal/iso_grammar.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "execution/temporal/calendar.h"

namespace qv::execution {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

std::int64_t days(std::int64_t y, std::uint32_t m, std::uint32_t d) { return civil_days_unchecked(y, m, d); }

TEST(IsoGrammar, Dates) {
  const struct {
    const char* text;
    std::optional<std::int64_t> day;
  } cases[] = {
      {"2020-02-29", days(2020, 2, 29)},
      {"2020-02-30", std::nullopt},
      {"2021-02-29", std::nullopt},
      {"1900-02-29", std::nullopt},
      {"2000-02-29", days(2000, 2, 29)},
      {"+999999999-12-31", days(999'999'999, 12, 31)},
      {"-0001-01-01", days(-1, 1, 1)},
      {"99999-01-01", days(99'999, 1, 1)},
      {"1000000000-01-01", std::nullopt},  // ten year digits
      {"999-01-01", std::nullopt},         // three
      {"2024-2-29", std::nullopt},
      {"+2024-+2-+9", std::nullopt},
      {"2024-13-01", std::nullopt},
      // The fixed shapes with a four-digit year.
      {"2020", days(2020, 1, 1)},
      {"202003", days(2020, 3, 1)},
      {"2020-03", days(2020, 3, 1)},
      {"2020W011", days(2019, 12, 30)},
      {"2020W01", days(2019, 12, 30)},
      {"2020-W01", days(2019, 12, 30)},
      {"2020-W01-1", days(2019, 12, 30)},
      {"2020W537", days(2021, 1, 3)},
      {"2021-W53-1", std::nullopt},
      {"2020W018", std::nullopt},
      {"2020W010", std::nullopt},
      {"2020W00", std::nullopt},
      {"2020060", days(2020, 2, 29)},
      {"2020-366", days(2020, 12, 31)},
      {"2021-366", std::nullopt},
      {"2021-000", std::nullopt},
      {"20200229", days(2020, 2, 29)},
      {"20210229", std::nullopt},
      {"202013", std::nullopt},
      {"2020w011", std::nullopt},
      {"+2020", std::nullopt},
      {" 2020-01-01", std::nullopt},
      {"2020-01-01 ", std::nullopt},
      {"", std::nullopt},
      {"\xEF\xBC\x92\x30\x32\x30", std::nullopt},  // a full-width digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_resident_iso_date(c.text), c.day);
  }
  // Days count from the base date.
  EXPECT_EQ(parse_resident_iso_date("1970-01-11", DateValue{10}), 0);
}

TEST(IsoGrammar, LocalTimes) {
  const auto at = [](std::int64_t h, std::int64_t m, std::int64_t s, std::int64_t ns = 0) {
    return std::optional<std::int64_t>((h * 3600 + m * 60 + s) * kSecond + ns);
  };
  const struct {
    const char* text;
    std::optional<std::int64_t> nanos;
  } cases[] = {
      {"12", at(12, 0, 0)},
      {"1230", at(12, 30, 0)},
      {"12:30", at(12, 30, 0)},
      {"123015", at(12, 30, 15)},
      {"12:30:15", at(12, 30, 15)},
      {"12:30:15.5", at(12, 30, 15, 500'000'000)},
      {"123015.000000001", at(12, 30, 15, 1)},
      {"23:59:59.999999999", at(23, 59, 59, 999'999'999)},
      {"12:00:00.1234567891", std::nullopt},
      {"12:00:00.", std::nullopt},
      {"12:00:00.5.5", std::nullopt},
      {"12:00.5", std::nullopt},
      {"1230.5", std::nullopt},
      {"12.5", std::nullopt},
      {"24:00", std::nullopt},
      {"12:60", std::nullopt},
      {"12:30:60", std::nullopt},
      {"1:02", std::nullopt},
      {"1:2:3", std::nullopt},
      {"123", std::nullopt},
      {"12:3015", std::nullopt},
      {"12:00Z", std::nullopt},
      {"T12:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_resident_iso_local_time(c.text), c.nanos);
  }
}

TEST(IsoGrammar, OffsetTimes) {
  const struct {
    const char* text;
    bool ok;
    std::int32_t offset;
  } cases[] = {
      {"12:00+18:00", true, 64'800},
      {"12:00-18:00", true, -64'800},
      {"12:00+18:01", false, 0},
      {"12:00+19", false, 0},
      {"12:00+01", true, 3600},
      {"12:00+0130", true, 5400},
      {"12:00-01:30", true, -5400},
      {"12:00+013015", true, 5415},
      {"12:00+01:30:15", true, 5415},
      {"12:00-00:00", true, 0},
      {"12:00Z", true, 0},
      {"12:00z", true, 0},
      {"12:00Zx", false, 0},
      {"12:00+1", false, 0},
      {"12:00+01:3", false, 0},
      {"12:00+01:60", false, 0},
      {"12:00+05 30", false, 0},
      {"12:00\xE2\x88\x92"
       "05:00",
       false, 0},  // U+2212 is no sign
      {"+01:00", false, 0},
      {"12:00", false, 0},
      {"1:00+01:00", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_resident_iso_offset_time(c.text);
    ASSERT_EQ(t.has_value(), c.ok);
    if (t) {
      EXPECT_EQ(t->offset_seconds, c.offset);
      EXPECT_EQ(t->nanos_of_day, 12 * 3600 * kSecond);
    }
  }
  // The text of `time` falls back to a local time at offset 0.
  auto plain = parse_resident_iso_time("12:00");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->offset_seconds, 0);
  EXPECT_FALSE(parse_resident_iso_time("12:00[Europe/Paris]"));
}

TEST(IsoGrammar, LocalDateTimes) {
  const std::int64_t day = days(2024, 2, 29) * 86'400;
  const struct {
    const char* text;
    std::optional<LocalDateTimeValue> value;
  } cases[] = {
      {"2024-02-29", LocalDateTimeValue{day, 0}},
      {"2024-02-29T12:00", LocalDateTimeValue{day + 43'200, 0}},
      {"2024-02-29t12:00:00.25", LocalDateTimeValue{day + 43'200, 250'000'000}},
      {"2024W094T12", LocalDateTimeValue{day + 43'200, 0}},
      {"2024-02-29T", std::nullopt},
      {"T12:00", std::nullopt},
      {"2024-02-29T12:00T", std::nullopt},
      {"2024-02-29T12:00t00", std::nullopt},
      {"2024-02-29 12:00", std::nullopt},
      {"2024-02-29T23:59:60", std::nullopt},
      {"2024-02-30T12:00", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_resident_iso_local_datetime(c.text), c.value);
  }
}

TEST(IsoGrammar, DateTimes) {
  const struct {
    const char* text;
    bool ok;
    std::int64_t seconds;
    const char* zone;  // null for a fixed offset
    std::int32_t offset;
  } cases[] = {
      {"2020-01-01T12:00", false, 0, nullptr, 0},
      {"2020-01-01", false, 0, nullptr, 0},
      {"2020-01-01T12:00Z", true, days(2020, 1, 1) * 86'400 + 43'200, nullptr, 0},
      {"2020-01-01t12:00+01:00", true, days(2020, 1, 1) * 86'400 + 39'600, nullptr, 3600},
      {"1799-12-31T12:00Z", true, days(1799, 12, 31) * 86'400 + 43'200, nullptr, 0},
      {"2020-01-01T12:00+19:00", false, 0, nullptr, 0},
      // Gap, both instants of an overlap, a mismatched offset.
      {"2021-03-28T02:30[Europe/Paris]", false, 0, nullptr, 0},
      {"2021-10-31T02:30[Europe/Paris]", false, 0, nullptr, 0},
      {"2021-10-31T02:30+01:00[Europe/Paris]", true, 1'635'643'800, "Europe/Paris", 0},
      {"2021-10-31T02:30+02:00[Europe/Paris]", true, 1'635'640'200, "Europe/Paris", 0},
      {"2021-10-31T02:30+03:00[Europe/Paris]", false, 0, nullptr, 0},
      {"2024-07-01T14:00[Europe/Berlin]", true, 1'719'835'200, "Europe/Berlin", 0},
      {"2024-07-01T14:00Z[Europe/London]", false, 0, nullptr, 0},
      {"2024-01-01T14:00Z[Europe/London]", true, 1'704'117'600, "Europe/London", 0},
      {"1799-12-31T12:00[Europe/London]", false, 0, nullptr, 0},
      {"2024-07-01T14:00+02:00[europe/berlin]", false, 0, nullptr, 0},
      {"2024-07-01T14:00+02:00[]", false, 0, nullptr, 0},
      {"[Europe/Berlin]", false, 0, nullptr, 0},
      {"2024-07-01T14:00[x[Europe/Berlin]", false, 0, nullptr, 0},
      {"2024-07-01T14:00+02:00]", false, 0, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_resident_iso_datetime(c.text);
    ASSERT_EQ(v.has_value(), c.ok);
    if (!v) continue;
    if (c.zone) {
      const auto* named = std::get_if<ZonedDateTimeValue>(&*v);
      ASSERT_TRUE(named);
      EXPECT_EQ(named->seconds, c.seconds);
      EXPECT_EQ(named->timezone.view(), c.zone);
    } else {
      const auto* fixed = std::get_if<ResidentIsoFixedDateTime>(&*v);
      ASSERT_TRUE(fixed);
      EXPECT_EQ(fixed->seconds, c.seconds);
      EXPECT_EQ(fixed->offset_seconds, c.offset);
    }
  }
}

TEST(IsoGrammar, FixedZoneOffsets) {
  const struct {
    const char* text;
    std::optional<std::int32_t> offset;
  } cases[] = {
      {"UTC", 0},
      {"utc", 0},
      {"Z", 0},
      {"z", 0},
      {"+05:30", 19'800},
      {"-0800", -28'800},
      {"+01", 3600},
      {"+18:00", 64'800},
      {"+18:30", std::nullopt},
      {"Europe/Paris", std::nullopt},
      {"+05 30", std::nullopt},
      {"", std::nullopt},
      {"GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(resident_temporal_fixed_timezone_offset(c.text), c.offset);
  }
}

}  // namespace
}  // namespace qv::execution
