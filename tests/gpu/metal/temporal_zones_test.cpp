// Datetimes in named zones on the device against the CPU reference: every
// zone of the system database around every change of its offset, and the
// wall clocks the table cannot place, which the device leaves to the host.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "execution/cpu/cpu_temporal_value.h"
#include "execution/temporal/named_zones.h"
#include "gpu/metal/temporal_programs.h"
#include "gpu/mtl/device.h"
#include "types/timezone.h"

namespace qv::gpu::temporal_zones_test {
namespace {

using execution::ResidentTemporalValue;
using execution::ResidentTemporalValueInvocation;
using execution::ResidentTemporalValueProgramRequest;
using Family = execution::ResidentTemporalValueFunction;
namespace in = execution::temporal_input;
namespace value = execution::temporal_value;

tensor::MetalDevice strict_device() {
  mtl::DeviceOptions o;
  o.strict = true;
  return tensor::MetalDevice::over(mtl::Device::create(o));
}

enum Key : std::uint8_t { kYear = 1, kMonth, kDay, kHour = 9, kMinute, kSecond, kNanosecond = 14, kTimezone };

void put(std::vector<std::uint8_t>& b, const void* p, std::size_t n) {
  const auto* c = static_cast<const std::uint8_t*>(p);
  b.insert(b.end(), c, c + n);
}

struct Field {
  std::uint8_t key;
  std::int64_t value;
};

// A datetime map of integer fields and a timezone text.
ResidentTemporalValueInvocation zoned_map(const std::vector<Field>& fields, std::string_view zone) {
  std::vector<std::uint8_t> b = {1, static_cast<std::uint8_t>(fields.size() + 1)};
  for (const Field& f : fields) {
    b.push_back(f.key);
    b.push_back(1);
    put(b, &f.value, 8);
  }
  b.push_back(kTimezone);
  b.push_back(3);
  const auto n = static_cast<std::uint32_t>(zone.size());
  put(b, &n, 4);
  put(b, zone.data(), n);
  return {Family::DateTime, in::Map{std::move(b)}};
}

// The wall clock of local seconds since 1970 as map fields.
ResidentTemporalValueInvocation wall_clock(std::int64_t local, std::string_view zone, std::int64_t nanos = 0) {
  const std::int64_t days = local >= 0 ? local / 86'400 : (local - 86'399) / 86'400;
  const std::int64_t of_day = local - days * 86'400;
  // Days to a civil date, for the proleptic Gregorian calendar.
  std::int64_t z = days + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return zoned_map({{kYear, year},
                    {kMonth, month},
                    {kDay, day},
                    {kHour, of_day / 3600},
                    {kMinute, of_day / 60 % 60},
                    {kSecond, of_day % 60},
                    {kNanosecond, nanos}},
                   zone);
}

// Every zone name the system database lists, found by walking its folder.
std::vector<std::string> database_zones() {
  std::vector<std::string> names;
  const std::filesystem::path root = "/usr/share/zoneinfo";
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string name = std::filesystem::relative(it->path(), root).string();
    if (name.starts_with("posix/") || name.starts_with("right/")) continue;
    if (types::find_time_zone(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class TemporalZoneProgramTest : public ::testing::Test {
 protected:
  // Device and CPU reference over the rows in programs of at most 50,000
  // invocations; `refused` counts the programs the device left to the host.
  void expect_same(const std::vector<ResidentTemporalValueInvocation>& rows, std::size_t* refused = nullptr) {
    constexpr std::size_t kChunk = 50'000;
    for (std::size_t at = 0; at < rows.size(); at += kChunk) {
      ResidentTemporalValueProgramRequest request;
      request.invocations.assign(rows.begin() + at, rows.begin() + std::min(rows.size(), at + kChunk));
      auto got = device_temporal_value_program(device_, request, {});
      auto want = execution::execute_cpu_temporal_value_program(request, {});
      ASSERT_TRUE(want) << want.error().message();
      if (!got && refused && got.error().code() == types::ErrorCode::GpuAdmissionFailure) {
        ++*refused;
        continue;
      }
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(got->size(), want->size());
      for (std::size_t r = 0; r < want->size(); ++r) {
        if ((*got)[r] == (*want)[r]) continue;
        ADD_FAILURE() << "row " << at + r << " differs";
        return;
      }
    }
  }

  tensor::MetalDevice device_ = strict_device();
};

// Around every change of offset from 1900 to 2100, in every zone: the last
// and first second of each side's wall clock, inside the gap or overlap,
// and an hour either side; also changes twice within one day.
TEST_F(TemporalZoneProgramTest, EveryZoneAroundEveryChangeEqualsTheCpuReference) {
  constexpr std::int64_t k1900 = -2'208'988'800;
  constexpr std::int64_t k2100 = 4'102'444'800;
  const auto zones = database_zones();
  ASSERT_GT(zones.size(), 300u);
  std::vector<ResidentTemporalValueInvocation> rows;
  std::size_t changes = 0;
  for (const std::string& zone : zones) {
    auto rules = execution::cached_named_zone_rules(zone);
    ASSERT_TRUE(rules) << zone;
    for (std::size_t k = 1; k < rules->intervals.size(); ++k) {
      const auto& before = rules->intervals[k - 1];
      const auto& after = rules->intervals[k];
      if (after.start < k1900 || after.start >= k2100) continue;
      ++changes;
      for (std::int64_t local : {after.start + before.offset, after.start + after.offset}) {
        for (std::int64_t d : {-3600, -1, 0, 1, 3600}) rows.push_back(wall_clock(local + d, zone, 7));
      }
      rows.push_back(wall_clock(after.start + (before.offset + after.offset) / 2, zone));
    }
    rows.push_back(wall_clock(k1900 + 43'200, zone));  // zones that never change
  }
  ASSERT_GT(changes, 10'000u);
  expect_same(rows);
}

// Names are looked up byte for byte, as the database spells them; unknown
// names, fixed offsets and maps that are no datetime keep the host's answers.
TEST_F(TemporalZoneProgramTest, ZoneNamesAndGapsAnswerAsTheCpuReference) {
  const std::int64_t gap = 1'711'846'800 + 3600 + 1800;      // 2024-03-31T02:30 local in Berlin
  const std::int64_t overlap = 1'729'990'800 + 3600 + 1800;  // 2024-10-27T02:30 local
  std::vector<ResidentTemporalValueInvocation> rows = {
      wall_clock(1'717'243'200, "Europe/Berlin"),  // 2024-06-01T12:00 local
      wall_clock(gap - 1800 - 1, "Europe/Berlin"),
      wall_clock(gap, "Europe/Berlin"),
      wall_clock(overlap, "Europe/Berlin"),
      wall_clock(1'717'243'200, "europe/berlin"),
      wall_clock(1'717'243'200, "Mars/Olympus"),
      wall_clock(1'717'243'200, ""),
      wall_clock(1'717'243'200, "America/New_York"),
      wall_clock(1'717'243'200, "Asia/Kathmandu", 999'999'999),
      wall_clock(-5'364'662'400, "Asia/Tokyo"),  // the first day the table places
      wall_clock(7'289'567'999, "Asia/Tokyo"),   // the last second a day before the table's end
      zoned_map({{kYear, 2024}}, "Europe/Berlin"),
      zoned_map({{kMonth, 3}}, "Europe/Berlin"),  // no year
      zoned_map({{kYear, 2024}, {kHour, 24}}, "Europe/Berlin"),
      {Family::DateTime, in::Null{}},
  };
  expect_same(rows);
  auto got = device_temporal_value_program(device_, {rows, {}}, {});
  ASSERT_TRUE(got) << got.error().message();
  const auto* summer = std::get_if<value::NamedDateTime>(&(*got)[0]);
  ASSERT_TRUE(summer);
  EXPECT_EQ(summer->seconds, 1'717'236'000);
  EXPECT_EQ(summer->timezone, "Europe/Berlin");
  for (std::size_t r : {2, 3, 4, 5, 6, 12, 13})
    EXPECT_TRUE(std::holds_alternative<value::InvalidArgument>((*got)[r])) << r;
}

// Wall clocks within a day of the table's ends, and zone forms the
// named kernel does not take, are refused; the host answers them.
TEST_F(TemporalZoneProgramTest, WallClocksOutsideTheTableAreRefused) {
  const std::vector<ResidentTemporalValueInvocation> refused = {
      wall_clock(-5'364'662'401, "Europe/Berlin"),           // 1799-12-31T23:59:59 local
      wall_clock(7'289'654'400 - 3600, "America/Santiago"),  // 2200-12-31T23:00 local, west of UTC
      wall_clock(-8'000'000'000, "Asia/Tokyo"),              // 1716
      wall_clock(7'289'568'000, "Asia/Tokyo"),               // 2200-12-31, a day before the end
      zoned_map({{kYear, 2024}}, "+01:00"),                  // a fixed offset
      zoned_map({{kYear, 2024}}, "UTC"),
  };
  for (const auto& row : refused) {
    auto got = device_temporal_value_program(device_, {{row}, {}}, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), types::ErrorCode::GpuAdmissionFailure) << got.error().message();
  }
}

// Random wall clocks over the table's four centuries in zones with many
// changes, with named and fixed-offset rows mixed in one program.
TEST_F(TemporalZoneProgramTest, RandomWallClocksEqualTheCpuReference) {
  static const char* kZones[] = {"Europe/Berlin", "America/New_York",  "Australia/Lord_Howe", "Asia/Kolkata",
                                 "Pacific/Apia",  "Africa/Casablanca", "America/Sao_Paulo",   "Antarctica/Troll",
                                 "Europe/Dublin", "Pacific/Chatham"};
  std::mt19937_64 rng(153);
  std::vector<ResidentTemporalValueInvocation> rows;
  for (int i = 0; i < 40'000; ++i) {
    const std::int64_t local = -5'364'662'400 + static_cast<std::int64_t>(rng() % 12'600'000'000ULL);
    rows.push_back(wall_clock(local, kZones[rng() % std::size(kZones)], static_cast<std::int64_t>(rng() % 1000)));
  }
  expect_same(rows);
}

}  // namespace
}  // namespace qv::gpu::temporal_zones_test
