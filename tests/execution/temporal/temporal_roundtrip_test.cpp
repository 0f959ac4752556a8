#include <gtest/gtest.h>

#include <random>

#include "execution/temporal/constructors.h"
#include "execution/temporal/duration.h"
#include "execution/temporal/iso_text.h"
#include "execution/temporal_test_util.h"

namespace qv::execution::temporal_roundtrip_test {
namespace {

using namespace testing;

// Text reads years of the wide civil calendar; the writer covers only the
// zone library's years and refuses the rest with a range error.
TEST(TemporalRoundTrip, DateBeyondTheWritableYearsIsRefusedByTheWriter) {
  struct Case {
    const char* text;
    const char* written;  // none: refused
  } cases[] = {{"262142-12-31", "+262142-12-31"},
               {"-262143-01-01", "-262143-01-01"},
               {"262143-01-01", nullptr},
               {"55555555-03-29", nullptr},
               {"-999999999-01-01", nullptr}};
  for (const auto& c : cases) {
    std::vector<TemporalArg> args{TemporalScalar(StringValue{c.text})};
    auto value = temporal_constructor("date", args, 0);
    ASSERT_TRUE(value) << c.text << ": " << value.error().message();
    auto written = format_temporal_scalar(*value);
    if (c.written) {
      ASSERT_TRUE(written) << c.text;
      EXPECT_EQ(**written, c.written);
    } else {
      ASSERT_FALSE(written) << c.text;
      EXPECT_EQ(written.error().code(), types::ErrorCode::TemporalRange);
      EXPECT_EQ(written.error().message(), "date is outside the supported range");
    }
  }
}

// Every value the system writes as text reads back to the same value.
TEST(TemporalRoundTrip, TextReadsBackToTheSameValue) {
  std::mt19937_64 rng(20240229);
  auto uniform = [&](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
  };
  const char* zones[] = {"UTC",
                         "+05:30",
                         "-01:01:01",
                         "+14:00",
                         "Europe/Berlin",
                         "America/New_York",
                         "Australia/Lord_Howe",
                         "Asia/Kathmandu",
                         "America/Sao_Paulo"};
  for (int i = 0; i < 4000; ++i) {
    // Mostly the years zone rules cover, sometimes the whole range.
    std::int64_t day = i % 4 == 0 ? uniform(kLibMinEpochDay + 1, kLibMaxEpochDay - 1) : uniform(-60'000, 60'000);
    std::int64_t seconds = day * 86'400 + uniform(0, 86'399);
    auto nanos = static_cast<std::uint32_t>(uniform(0, 2) == 0 ? 0 : uniform(0, 999'999'999));
    ZonedDateTimeValue z{seconds, nanos, ZoneText(zones[i % std::size(zones)])};
    auto written = format_temporal_scalar(TemporalScalar(z));
    ASSERT_TRUE(written) << written.error().message();
    auto read = parse_datetime_text(**written);
    ASSERT_TRUE(read) << **written << ": " << read.error().message();
    // The zone "UTC" is written as the offset +00:00 and reads back as that offset.
    if (z.timezone.view() == "UTC") z.timezone = ZoneText("+00:00");
    EXPECT_EQ(read->seconds, z.seconds) << **written;
    EXPECT_EQ(read->nanos, z.nanos) << **written;
    EXPECT_EQ(read->timezone.view(), z.timezone.view()) << **written;

    LocalDateTimeValue l{seconds, nanos};
    auto lw = format_temporal_scalar(TemporalScalar(l));
    ASSERT_TRUE(lw);
    EXPECT_EQ(*parse_iso_local_datetime(**lw), l) << **lw;

    auto civil = CivilDate::from_epoch_day(uniform(kCivilMinEpochDay, kCivilMaxEpochDay));
    ASSERT_TRUE(civil);
    EXPECT_EQ(*CivilDate::from_epoch_day(*civil->epoch_day()), *civil);

    DurationValue d{uniform(INT32_MIN, INT32_MAX), uniform(INT32_MIN, INT32_MAX), uniform(INT64_MIN / 2, INT64_MAX / 2),
                    static_cast<std::int32_t>(uniform(0, 999'999'999))};
    auto dt = format_duration(d);
    auto back = parse_duration(dt);
    ASSERT_TRUE(back) << dt;
    EXPECT_EQ(*back, d) << dt;
  }
}

}  // namespace
}  // namespace qv::execution::temporal_roundtrip_test
