// Accessors and duration addition over typed-row register columns.
#include "execution/cpu/cpu_row_temporal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "execution/temporal/calendar.h"
#include "execution/temporal/shared.h"

namespace qv::execution::cpu_row_temporal_test {
namespace {

using T = ResidentRowValueType;
using types::ErrorCode;
using Acc = ResidentTemporalAccessor;

const types::CancellationToken kLive;

// Zoned date-times at UTC second `seconds`, one zone text a row; an empty
// zone marks a null row.
ResidentRowColumn zoned(const std::vector<std::pair<std::int64_t, std::string>>& rows) {
  ResidentRowColumn c = ResidentRowColumn::empty(T::ZonedDateTime);
  for (const auto& [seconds, zone] : rows) {
    c.validity.push_back(zone.empty() ? 0 : 1);
    c.ints.push_back(zone.empty() ? 0 : seconds);
    c.nanos.push_back(0);
    c.bytes.insert(c.bytes.end(), zone.begin(), zone.end());
    c.offsets.push_back(static_cast<std::uint32_t>(c.bytes.size()));
  }
  return c;
}

ResidentRowColumn dates(const std::vector<std::optional<std::int64_t>>& rows) {
  ResidentRowColumn c = ResidentRowColumn::empty(T::Date);
  for (const auto& d : rows) {
    c.validity.push_back(d ? 1 : 0);
    c.ints.push_back(d.value_or(0));
  }
  return c;
}

TEST(CpuRowTemporal, AccessorsMakeIntegerAndTextColumns) {
  const std::int64_t noon = civil_days_unchecked(2024, 7, 1) * 86'400 + 12 * 3600;
  const ResidentRowColumn zones = zoned({{noon, "Europe/Paris"}, {0, ""}, {noon, "UTC"}});
  auto names = temporal_accessor(zones, static_cast<std::uint8_t>(Acc::Timezone), kLive);
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(names->type, T::String);
  EXPECT_EQ(names->offsets, (std::vector<std::uint32_t>{0, 12, 12, 15}));
  EXPECT_EQ(std::string(names->bytes.begin(), names->bytes.end()), "Europe/ParisUTC");
  EXPECT_EQ(names->validity, zones.validity);
  auto offsets = temporal_accessor(zones, static_cast<std::uint8_t>(Acc::Offset), kLive);
  ASSERT_TRUE(offsets);
  EXPECT_EQ(std::string(offsets->bytes.begin(), offsets->bytes.end()), "+02:00+00:00");

  auto hours = temporal_accessor(zones, static_cast<std::uint8_t>(Acc::Hour), kLive);
  ASSERT_TRUE(hours);
  EXPECT_EQ(hours->type, T::Integer);
  EXPECT_EQ(hours->ints, (std::vector<std::int64_t>{14, 0, 12}));
  EXPECT_EQ(hours->validity, zones.validity);

  ResidentRowColumn times = ResidentRowColumn::empty(T::ZonedTime);
  times.validity = {1};
  times.ints = {3600'000'000'000};
  times.offset_seconds = {-5400};
  auto text = temporal_accessor(times, static_cast<std::uint8_t>(Acc::Offset), kLive);
  ASSERT_TRUE(text);
  EXPECT_EQ(std::string(text->bytes.begin(), text->bytes.end()), "-01:30");
  auto seconds = temporal_accessor(times, static_cast<std::uint8_t>(Acc::OffsetSeconds), kLive);
  ASSERT_TRUE(seconds);
  EXPECT_EQ(seconds->ints, std::vector<std::int64_t>{-5400});

  auto empty = temporal_accessor(dates({}), static_cast<std::uint8_t>(Acc::Year), kLive);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ints.empty() && empty->validity.empty());
  auto empty_text = temporal_accessor(zoned({}), static_cast<std::uint8_t>(Acc::Timezone), kLive);
  ASSERT_TRUE(empty_text);
  EXPECT_EQ(empty_text->offsets, std::vector<std::uint32_t>{0});

  ResidentRowColumn integers = ResidentRowColumn::empty(T::Integer);
  auto refused = temporal_accessor(integers, static_cast<std::uint8_t>(Acc::Year), kLive);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "resident temporal accessor received a non-temporal column");
  ResidentRowColumn bad_zone = zoned({{noon, "Europe/Paris"}});
  bad_zone.bytes[0] = 0xff;
  auto not_utf8 = temporal_accessor(bad_zone, static_cast<std::uint8_t>(Acc::Timezone), kLive);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().code(), ErrorCode::CorruptStorage);
  types::CancellationToken cancelled;
  cancelled.cancel();
  auto stopped = temporal_accessor(zones, static_cast<std::uint8_t>(Acc::Hour), cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code(), ErrorCode::Cancelled);
}

TEST(CpuRowTemporal, DurationsKeepTheColumnsShape) {
  const std::int64_t jan31 = civil_days_unchecked(2024, 1, 31);
  auto later = temporal_add_duration(dates({jan31, std::nullopt}), 1, 1, 0, 0, kLive);
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(later->ints, (std::vector<std::int64_t>{civil_days_unchecked(2024, 3, 1), 0}));
  EXPECT_EQ(later->validity, (std::vector<std::uint8_t>{1, 0}));

  auto empty = temporal_add_duration(dates({}), 0, 1, 0, 0, kLive);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->type, T::Date);
  EXPECT_TRUE(empty->ints.empty());

  // One zone throughout: the zone bytes and offsets are the input's.
  const std::int64_t t = civil_days_unchecked(2024, 3, 30) * 86'400 + 12 * 3600;
  const ResidentRowColumn paris = zoned({{t, "Europe/Paris"}, {0, ""}, {t + 60, "Europe/Paris"}});
  auto next_day = temporal_add_duration(paris, 0, 1, 0, 0, kLive);
  ASSERT_TRUE(next_day) << next_day.error().message();
  EXPECT_EQ(next_day->bytes, paris.bytes);
  EXPECT_EQ(next_day->offsets, paris.offsets);
  // Across the change to summer time a day is 23 hours.
  EXPECT_EQ(next_day->ints, (std::vector<std::int64_t>{t + 23 * 3600, 0, t + 60 + 23 * 3600}));
  EXPECT_EQ(next_day->validity, paris.validity);

  ResidentRowColumn floats = ResidentRowColumn::empty(T::Float);
  floats.validity = {1};
  floats.floats = {1.0};
  auto refused = temporal_add_duration(floats, 0, 1, 0, 0, kLive);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "validated temporal duration operand changed to a non-temporal type");

  // A row the arithmetic refuses (past the last date, into the Paris spring
  // gap) is left to the host, whose error words it its own way.
  const std::int64_t gap = civil_days_unchecked(2024, 3, 30) * 86'400 + 2 * 3600 + 1800 - 3600;
  for (const auto& [name, column] :
       {std::pair{"past the last date", dates({kLibMaxEpochDay})}, {"into a gap", zoned({{gap, "Europe/Paris"}})}}) {
    SCOPED_TRACE(name);
    auto left = temporal_add_duration(column, 0, 1, 0, 0, kLive);
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error().code(), ErrorCode::GpuAdmissionFailure);
  }
}

}  // namespace
}  // namespace qv::execution::cpu_row_temporal_test
