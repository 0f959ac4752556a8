#include "gpu/metal/temporal_programs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "execution/backend/execution_backend.h"
#include "execution/cpu/cpu_backend.h"
#include "execution/cpu/cpu_temporal_value.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/mtl/device.h"

namespace qv::gpu::temporal_programs_test {
namespace {

using execution::ResidentTemporalValue;
using execution::ResidentTemporalValueInvocation;
using execution::ResidentTemporalValueProgramRequest;
using Family = execution::ResidentTemporalValueFunction;
namespace in = execution::temporal_input;

tensor::MetalDevice strict_device() {
  mtl::DeviceOptions o;
  o.strict = true;
  return tensor::MetalDevice::over(mtl::Device::create(o));
}

// Map packet keys and tags.
enum Key : std::uint8_t {
  kYear = 1,
  kMonth,
  kDay,
  kWeek,
  kDayOfWeek,
  kOrdinalDay,
  kQuarter,
  kDayOfQuarter,
  kHour,
  kMinute,
  kSecond,
  kMillisecond,
  kMicrosecond,
  kNanosecond,
  kTimezone,
  kDate,
  kTime,
  kDateTime,
  kEpochSeconds,
  kEpochMillis,
  kYears,
};
enum Tag : std::uint8_t { kNull, kInteger, kFloat, kString, kNested, kUnrepresentable, kRegister };

struct Entry {
  Entry(std::uint8_t k, Tag t = kInteger, std::int64_t v = 0, std::string s = {})
      : key(k), tag(t), value(v), text(std::move(s)) {}
  std::uint8_t key;
  Tag tag;
  std::int64_t value;
  std::string text;
};

void put(std::vector<std::uint8_t>& b, const void* p, std::size_t n) {
  const auto* c = static_cast<const std::uint8_t*>(p);
  b.insert(b.end(), c, c + n);
}

std::vector<std::uint8_t> packet(const std::vector<Entry>& entries) {
  std::vector<std::uint8_t> b = {1, static_cast<std::uint8_t>(entries.size())};
  for (const Entry& e : entries) {
    b.push_back(e.key);
    b.push_back(e.tag);
    switch (e.tag) {
      case kInteger:
      case kFloat: put(b, &e.value, 8); break;
      case kString: {
        const auto n = static_cast<std::uint32_t>(e.text.size());
        put(b, &n, 4);
        put(b, e.text.data(), n);
        break;
      }
      case kRegister: {
        const auto r = static_cast<std::uint16_t>(e.value);
        put(b, &r, 2);
        break;
      }
      case kNested: {  // a date from a text
        b.push_back(0);
        b.push_back(1);
        const auto n = static_cast<std::uint32_t>(e.text.size());
        put(b, &n, 4);
        put(b, e.text.data(), n);
        break;
      }
      case kNull:
      case kUnrepresentable: break;
    }
  }
  return b;
}

ResidentTemporalValueInvocation map_of(Family f, std::vector<std::uint8_t> bytes) {
  return {f, in::Map{std::move(bytes)}};
}

// The CPU reference's value of every invocation on its own.
std::vector<ResidentTemporalValue> reference(std::span<const ResidentTemporalValueInvocation> invocations) {
  std::vector<ResidentTemporalValue> out;
  for (const auto& i : invocations) {
    auto v = execution::evaluate_resident_temporal_invocation(i, {}, 0);
    EXPECT_TRUE(v) << v.error().message();
    out.push_back(v ? *v : ResidentTemporalValue{});
  }
  return out;
}

void expect_batch_matches(const tensor::MetalDevice& device, Family f,
                          const std::vector<ResidentTemporalValueInvocation>& rows) {
  auto got = device_temporal_map_batch(device, rows, f, {});
  ASSERT_TRUE(got) << got.error().message();
  const auto want = reference(rows);
  ASSERT_EQ(got->size(), want.size());
  for (std::size_t r = 0; r < want.size(); ++r) EXPECT_EQ((*got)[r], want[r]) << "family " << int(f) << " row " << r;
}

std::size_t values_in(const std::vector<ResidentTemporalValue>& v) {
  return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](const auto& x) {
    return !std::holds_alternative<execution::temporal_value::InvalidArgument>(x);
  }));
}

// Values where the calendar and the field checks turn: field bounds and one
// past them, leap days and years, the first and last years the calendar
// holds, week 53, negative values, values past 32 bits.
std::int64_t edge_value(std::mt19937_64& rng, std::uint8_t key) {
  static const std::int64_t kYears[] = {1970, 2000, 1900, 2024, 2023,    2100,   1600,    0,      -1,      -400,
                                        2020, 2015, 2026, 2009, -262143, 262142, -262144, 262143, 1 << 20, -5};
  static const std::int64_t kSmall[] = {
      0,   1,    2,      3,       4,  5,  6,  7,   8,         12,         13,         28,         29,       30,
      31,  32,   52,     53,      54, 59, 60, 23,  24,        91,         92,         365,        366,      367,
      999, 1000, 999999, 1000000, -1, 90, 89, 100, 999999999, 1000000000, 4294967295, 4294967296, INT64_MIN};
  if (key == kYear) return kYears[rng() % std::size(kYears)];
  if (rng() % 8 == 0) return static_cast<std::int64_t>(rng() % 2000) - 100;
  return kSmall[rng() % std::size(kSmall)];
}

// A plausible value of a field: in its range most of the time.
std::int64_t plain_value(std::mt19937_64& rng, std::uint8_t key) {
  auto below = [&](std::uint64_t n) { return static_cast<std::int64_t>(rng() % n); };
  switch (key) {
    case kYear: return below(600) + 1700;
    case kMonth: return below(12) + 1;
    case kDay: return below(31) + 1;
    case kWeek: return below(53) + 1;
    case kDayOfWeek: return below(7) + 1;
    case kOrdinalDay: return below(366) + 1;
    case kQuarter: return below(4) + 1;
    case kDayOfQuarter: return below(92) + 1;
    case kHour: return below(24);
    case kMinute:
    case kSecond: return below(60);
    case kMillisecond: return below(1000);
    case kMicrosecond: return below(rng() % 2 ? 1000 : 1000000);
    default: return below(rng() % 2 ? 1000 : 1000000000);
  }
}

// A random map of one date form (calendar, week, ordinal, quarter, or keys
// of any form) with clock fields, its values edge values a quarter of the
// time, sometimes with a key no constructor of the row takes, a value of
// the wrong kind or a zone that is not a text.
std::vector<Entry> random_map(std::mt19937_64& rng, Family f) {
  // Keys of the other half a constructor does not take, now and then.
  const bool dates = f == Family::Date || f == Family::LocalDateTime || f == Family::DateTime || rng() % 16 == 0;
  const bool clocks = f != Family::Date || rng() % 16 == 0;
  static const std::vector<std::uint8_t> kForms[] = {
      {kMonth, kDay},
      {kWeek, kDayOfWeek},
      {kOrdinalDay},
      {kQuarter, kDayOfQuarter},
      {kMonth, kDay, kWeek, kDayOfWeek, kOrdinalDay, kQuarter, kDayOfQuarter}};
  std::vector<std::uint8_t> keys;
  if (dates) {
    if (rng() % 10 != 0) keys.push_back(kYear);  // without it a date is refused
    const auto& form = kForms[rng() % std::size(kForms)];
    for (std::uint8_t k : form)
      if (rng() % 3 != 0) keys.push_back(k);
  }
  if (clocks)
    for (std::uint8_t k = kHour; k <= kNanosecond; ++k)
      if (rng() % 2 == 0) keys.push_back(k);
  std::vector<Entry> entries;
  for (std::uint8_t key : keys) {
    Entry e{key, kInteger, rng() % 4 == 0 ? edge_value(rng, key) : plain_value(rng, key)};
    const auto odd = rng() % 64;
    if (odd == 0) e.tag = kFloat;
    if (odd == 1) e.tag = kNull;
    if (odd == 2) e.tag = kUnrepresentable;
    if (odd == 3) {
      e.tag = kString;
      e.text = "7";
    }
    entries.push_back(e);
  }
  if (rng() % 40 == 0) entries.push_back({kTimezone, kInteger, 1});
  if (rng() % 40 == 0) entries.push_back({kYears, kInteger, 1});
  std::shuffle(entries.begin(), entries.end(), rng);
  return entries;
}

void put_run(std::vector<std::uint8_t>& b, const std::vector<std::uint8_t>& bytes) {
  const auto n = static_cast<std::uint32_t>(bytes.size());
  put(b, &n, 4);
  b.insert(b.end(), bytes.begin(), bytes.end());
}

// A truncation packet: the unit, the source's constructor and its map (or
// text), and the fields set afterwards.
std::vector<std::uint8_t> truncation(const std::string& unit, Family source, const std::vector<Entry>& map,
                                     const std::optional<std::vector<Entry>>& overrides,
                                     const std::optional<std::string>& text = std::nullopt) {
  std::vector<std::uint8_t> b = {1, 1};
  put_run(b, std::vector<std::uint8_t>(unit.begin(), unit.end()));
  b.push_back(static_cast<std::uint8_t>(source));
  b.push_back(text ? 1 : 3);
  put_run(b, text ? std::vector<std::uint8_t>(text->begin(), text->end()) : packet(map));
  b.push_back(overrides ? 3 : 0);
  put_run(b, overrides ? packet(*overrides) : std::vector<std::uint8_t>{});
  return b;
}

class TemporalMapProgramTest : public ::testing::Test {
 protected:
  tensor::MetalDevice device_ = strict_device();
};

TEST_F(TemporalMapProgramTest, RandomMapsEqualTheCpuReferenceForEveryConstructor) {
  std::mt19937_64 rng(89);
  for (std::uint8_t f = 0; f <= 4; ++f) {
    std::vector<ResidentTemporalValueInvocation> rows;
    for (int r = 0; r < 6000; ++r)
      rows.push_back(map_of(static_cast<Family>(f), packet(random_map(rng, static_cast<Family>(f)))));
    expect_batch_matches(device_, static_cast<Family>(f), rows);
    // The table reaches values as well as refusals.
    const auto values = values_in(reference(rows));
    EXPECT_GT(values, 300u) << "family " << int(f);
    EXPECT_LT(values, 5700u) << "family " << int(f);
  }
}

// Every calendar form over whole ranges: each day of leap and common years
// near the calendar's ends, every ISO week and weekday, every quarter day.
TEST_F(TemporalMapProgramTest, CalendarFormsOverWholeYearsEqualTheCpuReference) {
  std::vector<ResidentTemporalValueInvocation> rows;
  for (std::int64_t year :
       {-262143LL, -262142LL, -1LL, 0LL, 1900LL, 2000LL, 2004LL, 2020LL, 2021LL, 262141LL, 262142LL}) {
    for (std::int64_t month = 0; month <= 13; ++month)
      for (std::int64_t day = 0; day <= 32; ++day)
        rows.push_back(
            map_of(Family::Date, packet({{kYear, kInteger, year}, {kMonth, kInteger, month}, {kDay, kInteger, day}})));
    for (std::int64_t week = 0; week <= 54; ++week)
      for (std::int64_t dow = 0; dow <= 8; dow += (week % 5 == 0 ? 1 : 3))
        rows.push_back(map_of(Family::Date,
                              packet({{kYear, kInteger, year}, {kWeek, kInteger, week}, {kDayOfWeek, kInteger, dow}})));
    for (std::int64_t od = 0; od <= 367; od += 1)
      rows.push_back(map_of(Family::Date, packet({{kYear, kInteger, year}, {kOrdinalDay, kInteger, od}})));
    for (std::int64_t q = 0; q <= 5; ++q)
      for (std::int64_t dq = 0; dq <= 93; dq += (dq > 85 ? 1 : 7))
        rows.push_back(map_of(
            Family::Date, packet({{kYear, kInteger, year}, {kQuarter, kInteger, q}, {kDayOfQuarter, kInteger, dq}})));
    rows.push_back(map_of(Family::Date, packet({{kYear, kInteger, year}, {kWeek, kInteger, 1}})));
    rows.push_back(map_of(Family::Date, packet({{kYear, kInteger, year}, {kDayOfWeek, kInteger, 7}})));
    rows.push_back(map_of(Family::Date, packet({{kYear, kInteger, year}, {kQuarter, kInteger, 4}})));
    rows.push_back(map_of(Family::Date, packet({{kYear, kInteger, year}, {kDayOfQuarter, kInteger, 60}})));
    rows.push_back(map_of(Family::Date, packet({{kYear, kInteger, year}})));
  }
  expect_batch_matches(device_, Family::Date, rows);
}

// Clock fields with and without a date, at and past their bounds, and the
// sub-second fields combined as the host combines them.
TEST_F(TemporalMapProgramTest, ClockFieldsEqualTheCpuReference) {
  const std::int64_t kValues[] = {-1, 0, 1, 23, 24, 59, 60, 999, 1000, 999999, 1000000, 999999999, 1000000000};
  for (Family f : {Family::LocalTime, Family::Time, Family::LocalDateTime, Family::DateTime}) {
    std::vector<ResidentTemporalValueInvocation> rows;
    for (std::int64_t a : kValues) {
      for (std::int64_t b : kValues) {
        for (std::uint8_t key = kHour; key <= kNanosecond; ++key) {
          std::vector<Entry> e = {{key, kInteger, a}};
          if (key < kNanosecond) e.push_back({static_cast<std::uint8_t>(key + 1), kInteger, b});
          if (f == Family::LocalDateTime || f == Family::DateTime) e.push_back({kYear, kInteger, 2024});
          rows.push_back(map_of(f, packet(e)));
        }
      }
    }
    rows.push_back(map_of(f, packet({{kYear, kInteger, 262142},
                                     {kMonth, kInteger, 12},
                                     {kDay, kInteger, 31},
                                     {kHour, kInteger, 23},
                                     {kMinute, kInteger, 59},
                                     {kSecond, kInteger, 59},
                                     {kNanosecond, kInteger, 999999999}})));
    rows.push_back(map_of(f, packet({{kYear, kInteger, -262143}, {kMonth, kInteger, 1}, {kDay, kInteger, 1}})));
    expect_batch_matches(device_, f, rows);
  }
}

// Packets the host cannot read are invalid arguments on the device too;
// null rows stay null; a map of another constructor or a value with no map
// form is invalid; a map with a nested value in a field is invalid.
TEST_F(TemporalMapProgramTest, MalformedPacketsNullsAndOtherRowsEqualTheCpuReference) {
  const auto good = packet({{kYear, kInteger, 2024}, {kMonth, kInteger, 2}, {kDay, kInteger, 29}});
  std::vector<std::vector<std::uint8_t>> packets = {
      {},
      {1},
      {2, 0},
      {1, 0},
      {1, 1, 1},
      {1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
      {1, 1, 31, 1, 0, 0, 0, 0, 0, 0, 0, 0},
      {1, 1, 1, 7},
      {1, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 0, 0, 0, 0, 0, 0, 0},
      packet({{kYear, kNested, 0, "2024-01-01"}}),
      packet({{kMonth, kString, 0, "\xff\xfe"}, {kYear, kInteger, 2024}}),
      good,
  };
  auto trailing = good;
  trailing.push_back(0);
  packets.push_back(trailing);
  for (std::size_t cut = 0; cut < good.size(); ++cut) packets.emplace_back(good.begin(), good.begin() + cut);
  for (std::uint8_t f = 0; f <= 5; ++f) {
    std::vector<ResidentTemporalValueInvocation> rows;
    for (const auto& p : packets) rows.push_back(map_of(static_cast<Family>(f), p));
    rows.push_back({static_cast<Family>(f), in::Null{}});
    rows.push_back({static_cast<Family>(f), in::Other{}});
    expect_batch_matches(device_, static_cast<Family>(f), rows);
    // A row of another constructor in this kernel's batch is invalid.
    const std::vector<ResidentTemporalValueInvocation> stray = {map_of(static_cast<Family>((f + 1) % 6), good)};
    auto got = device_temporal_map_batch(device_, stray, static_cast<Family>(f), {});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->front(), ResidentTemporalValue{execution::temporal_value::InvalidArgument{}});
  }
}

// What the device does not compute is refused, so the host answers it; an
// invalid request fails with the CPU reference's error.
TEST_F(TemporalMapProgramTest, ProgramsTheDeviceDoesNotComputeAreRefused) {
  const auto date = map_of(Family::Date, packet({{kYear, kInteger, 2024}}));
  const std::vector<ResidentTemporalValueProgramRequest> refused = {
      {{{Family::Duration, in::String{"PT9223372036854775808S"}}}, {}},
      {{{Family::Date,
         in::Truncate{truncation("month", Family::DateTime, {}, std::nullopt, "2200-12-31T23:00[America/Santiago]")}}},
       {}},
      {{map_of(Family::Duration, packet({{kYears, kFloat, std::bit_cast<std::int64_t>(1.5)}}))}, {}},
      {{date, {Family::Date, in::Register{0}}}, {}},
      {{map_of(Family::Time, packet({{kTimezone, kString, 0, "+01:00"}}))}, {}},
      {{map_of(Family::DateTime, packet({{kYear, kInteger, 1700}, {kTimezone, kString, 0, "Europe/Berlin"}}))}, {}},
      {{map_of(Family::DateTime, packet({{kEpochSeconds, kInteger, 5}}))}, {}},
      {{map_of(Family::Date, packet({{kDate, kNested, 0, "2024-01-01"}}))}, {}},
      {{date, map_of(Family::Date, packet({{kYear, kRegister, 0}}))}, {}},
  };
  for (const auto& r : refused) {
    auto got = device_temporal_value_program(device_, r, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), types::ErrorCode::GpuAdmissionFailure) << got.error().message();
  }
  // Identity outputs and maps of every constructor in one program: the
  // values come back in invocation order.
  ResidentTemporalValueProgramRequest mixed;
  mixed.invocations.push_back(
      map_of(Family::Duration, packet({{static_cast<std::uint8_t>(kYears + 3), kInteger, 40}})));
  for (std::uint8_t f : {4, 0, 3, 1, 2, 0, 4}) {
    mixed.invocations.push_back(map_of(
        static_cast<Family>(f), packet({{kYear, kInteger, 2000 + f}, {kHour, kInteger, f}, {kDay, kInteger, 3}})));
  }
  mixed.invocations.push_back({Family::Date, in::Null{}});
  for (std::uint16_t k = 0; k < mixed.invocations.size(); ++k) mixed.output_registers.push_back(k);
  auto got = device_temporal_value_program(device_, mixed, {});
  auto want = execution::execute_cpu_temporal_value_program(mixed, {});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(want) << want.error().message();
  EXPECT_EQ(*got, *want);
  for (const std::vector<std::uint16_t>& outputs : {std::vector<std::uint16_t>{1, 0}, {1}, {0, 0, 1}}) {
    const ResidentTemporalValueProgramRequest selected{{date, map_of(Family::Date, packet({{kYear, kInteger, 1999}}))},
                                                       outputs};
    auto device_selected = device_temporal_value_program(device_, selected, {});
    auto cpu_selected = execution::execute_cpu_temporal_value_program(selected, {});
    ASSERT_TRUE(device_selected) << device_selected.error().message();
    ASSERT_TRUE(cpu_selected) << cpu_selected.error().message();
    EXPECT_EQ(*device_selected, *cpu_selected);
  }
  ResidentTemporalValueProgramRequest unknown{{date}, {3}};
  auto device_error = device_temporal_value_program(device_, unknown, {});
  auto cpu_error = execution::execute_cpu_temporal_value_program(unknown, {});
  ASSERT_FALSE(device_error);
  ASSERT_FALSE(cpu_error);
  EXPECT_EQ(device_error.error().code(), cpu_error.error().code());
  EXPECT_EQ(device_error.error().message(), cpu_error.error().message());
}

// Duration fields: every unit, signs mixed, nanoseconds carried into
// seconds, values of the wrong kind; sums past 64 bits are refused or equal
// to the reference's answer.
TEST_F(TemporalMapProgramTest, DurationMapsEqualTheCpuReference) {
  std::mt19937_64 rng(30);
  const std::int64_t kEdges[] = {0, 1, -1, 999999999, 1000000000, -1000000000, 86400, -86401, 1LL << 40, -(1LL << 40)};
  std::vector<ResidentTemporalValueInvocation> rows;
  for (int r = 0; r < 4000; ++r) {
    std::vector<Entry> e;
    for (std::uint8_t key = kYears; key <= kYears + 9; ++key) {
      if (rng() % 3 != 0) continue;
      Entry x{
          key, kInteger,
          rng() % 3 == 0 ? kEdges[rng() % std::size(kEdges)] : static_cast<std::int64_t>(rng() % 2000001) - 1000000};
      if (rng() % 50 == 0) x.tag = kNull;
      if (rng() % 50 == 0) x.tag = kUnrepresentable;
      e.push_back(x);
    }
    if (rng() % 30 == 0) e.push_back({kYear, kInteger, 1});
    std::shuffle(e.begin(), e.end(), rng);
    rows.push_back(map_of(Family::Duration, packet(e)));
  }
  rows.push_back({Family::Duration, in::Null{}});
  rows.push_back({Family::Duration, in::Other{}});
  rows.push_back(map_of(Family::Duration, packet({})));
  rows.push_back(
      map_of(Family::Duration,
             packet({{kYears, kFloat, std::bit_cast<std::int64_t>(std::numeric_limits<double>::infinity())}})));
  rows.push_back(
      map_of(Family::Duration,
             packet({{kYears, kInteger, 2},
                     {kYears + 3, kFloat, std::bit_cast<std::int64_t>(std::numeric_limits<double>::quiet_NaN())}})));
  expect_batch_matches(device_, Family::Duration, rows);
  const std::int64_t kWide[] = {INT64_MAX, INT64_MIN, INT64_MAX / 12, INT64_MAX / 3600 + 1, INT64_MIN / 1000000 - 1};
  for (std::int64_t a : kWide) {
    for (std::int64_t b : kWide) {
      for (std::uint8_t key = kYears; key <= kYears + 8; ++key) {
        const std::vector<ResidentTemporalValueInvocation> one = {
            map_of(Family::Duration, packet({{key, kInteger, a}, {static_cast<std::uint8_t>(key + 1), kInteger, b}}))};
        auto got = device_temporal_map_batch(device_, one, Family::Duration, {});
        if (!got) {
          EXPECT_EQ(got.error().code(), types::ErrorCode::GpuAdmissionFailure);
          continue;
        }
        EXPECT_EQ(got->front(), reference(one).front()) << a << " " << b << " key " << int(key);
      }
    }
  }
}

// Truncations of every target from sources of every constructor, every
// unit in mixed letter case and some that are none, with and without fields
// set afterwards; malformed packets.
TEST_F(TemporalMapProgramTest, TruncationsOfMapSourcesEqualTheCpuReference) {
  static const std::string kUnits[] = {"millennium",  "CENTURY",     "decade",     "Year", "weekYear", "quarter",
                                       "month",       "week",        "day",        "hour", "minute",   "second",
                                       "MilliSecond", "microsecond", "nanosecond", "",     "years"};
  std::mt19937_64 rng(26);
  std::vector<ResidentTemporalValueInvocation> rows;
  for (int r = 0; r < 8000; ++r) {
    const auto target = static_cast<Family>(rng() % 6 == 5 && rng() % 4 == 0 ? 5 : rng() % 5);
    // Mostly a source and a unit the target takes, so that values come
    // back as well as invalid arguments.
    auto source = static_cast<Family>(rng() % 5);
    if (rng() % 3 != 0) {
      if (target == Family::Date) source = rng() % 2 ? Family::Date : Family::LocalDateTime;
      if (target == Family::LocalTime || target == Family::Time)
        source = rng() % 2 ? Family::LocalTime : Family::DateTime;
      if (target == Family::LocalDateTime || target == Family::DateTime)
        source = rng() % 2 ? Family::Date : Family::LocalDateTime;
    }
    std::size_t unit = rng() % std::size(kUnits);
    if (rng() % 3 != 0)
      unit = target == Family::Date                                  ? rng() % 9
             : target == Family::LocalTime || target == Family::Time ? 8 + rng() % 6
                                                                     : rng() % 14;
    std::optional<std::vector<Entry>> overrides;
    if (rng() % 2 == 0) {
      overrides.emplace();
      for (std::uint8_t key = kYear; key <= kNanosecond; ++key)
        if (rng() % 6 == 0)
          overrides->push_back({key, kInteger, rng() % 3 == 0 ? edge_value(rng, key) : plain_value(rng, key)});
      if (rng() % 40 == 0) overrides->push_back({kTimezone, kInteger, 0});
      if (rng() % 40 == 0) overrides->push_back({kYears, kInteger, 0});
    }
    rows.push_back({target, in::Truncate{truncation(kUnits[unit], source, random_map(rng, source), overrides)}});
  }
  auto good = truncation("month", Family::Date, {{kYear, kInteger, 2024}, {kDay, kInteger, 17}}, std::nullopt);
  for (std::size_t cut = 0; cut < good.size(); ++cut)
    rows.push_back({Family::Date, in::Truncate{std::vector<std::uint8_t>(good.begin(), good.begin() + cut)}});
  auto trailing = good;
  trailing.push_back(0);
  rows.push_back({Family::Date, in::Truncate{trailing}});
  rows.push_back({Family::Date, in::Truncate{good}});
  rows.push_back({Family::Date, in::Null{}});
  auto got = device_temporal_truncate_batch(device_, rows, {});
  ASSERT_TRUE(got) << got.error().message();
  const auto want = reference(rows);
  ASSERT_EQ(got->size(), want.size());
  for (std::size_t r = 0; r < want.size(); ++r) EXPECT_EQ((*got)[r], want[r]) << "row " << r;
  const auto values = values_in(want);
  EXPECT_GT(values, 800u);
}

// Field reads of durations in earlier registers: every field of durations
// with edge and random fields, of nulls, of values that are not durations,
// of earlier reads, through the wrong family, with outputs selected; the
// device's answer or error is the CPU reference's.
TEST_F(TemporalMapProgramTest, DurationFieldReadsEqualTheCpuReference) {
  std::mt19937_64 rng(157);
  const std::int64_t kEdges[] = {0, 1, -1, 999999999, -1000000001, 1LL << 40, -(1LL << 40)};
  std::size_t answered = 0, cpu_errors = 0;
  for (int program = 0; program < 300; ++program) {
    ResidentTemporalValueProgramRequest request;
    const std::size_t count = 2 + rng() % 12;
    for (std::size_t k = 0; k < count; ++k) {
      const auto pick = rng() % 10;
      if (k == 0 || pick < 3) {
        std::vector<Entry> e;
        for (std::uint8_t key = kYears; key <= kYears + 9; ++key)
          if (rng() % 3 == 0)
            e.push_back({key, kInteger,
                         rng() % 3 == 0 ? kEdges[rng() % std::size(kEdges)]
                                        : static_cast<std::int64_t>(rng() % 2000001) - 1000000});
        request.invocations.push_back(map_of(Family::Duration, packet(e)));
      } else if (pick == 3) {
        request.invocations.push_back({Family::Duration, in::Null{}});
      } else if (pick == 4) {
        request.invocations.push_back(map_of(Family::Date, packet({{kYear, kInteger, 2000}})));
      } else if (pick == 5) {
        request.invocations.push_back({Family::Duration, in::Other{}});
      } else {
        // Mostly a register holding a duration; now and then any, which
        // the program's check refuses alike on both roads.
        std::vector<std::uint16_t> durations;
        for (std::uint16_t r = 0; r < k; ++r)
          if (request.invocations[r].function == Family::Duration &&
              !std::holds_alternative<in::DurationProperty>(request.invocations[r].input))
            durations.push_back(r);
        in::DurationProperty read;
        read.source = durations.empty() || rng() % 20 == 0 ? static_cast<std::uint16_t>(rng() % k)
                                                           : durations[rng() % durations.size()];
        read.property = static_cast<execution::ResidentTemporalDurationProperty>(rng() % 4);
        const Family f = rng() % 20 == 0 ? Family::Date : Family::Duration;
        request.invocations.push_back({f, read});
      }
    }
    if (rng() % 2 == 0)
      for (std::size_t o = 0; o < 1 + rng() % 4; ++o)
        request.output_registers.push_back(static_cast<std::uint16_t>(rng() % count));
    auto got = device_temporal_value_program(device_, request, {});
    auto want = execution::execute_cpu_temporal_value_program(request, {});
    if (!want) {
      ++cpu_errors;
      ASSERT_FALSE(got) << "program " << program;
      EXPECT_EQ(got.error().code(), want.error().code());
      EXPECT_EQ(got.error().message(), want.error().message());
      continue;
    }
    // Durations past 64-bit sums go to the host, as their maps do.
    if (!got && got.error().code() == types::ErrorCode::GpuAdmissionFailure &&
        got.error().message() == "the device does not answer this temporal map")
      continue;
    ASSERT_TRUE(got) << "program " << program << ": " << got.error().message();
    EXPECT_EQ(*got, *want) << "program " << program;
    answered += static_cast<std::size_t>(std::count_if(want->begin(), want->end(), [](const auto& v) {
      return std::holds_alternative<execution::temporal_value::Integer>(v);
    }));
  }
  EXPECT_GT(answered, 200u) << cpu_errors << " programs were errors";
}

TEST_F(TemporalMapProgramTest, TheMetalBackendAnswersMapProgramsAsTheCpuBackend) {
  auto metal = MetalBackend::with_governor(0, execution::DeviceMemoryGovernor(UINT64_MAX, 0));
  ASSERT_TRUE(metal) << metal.error().message();
  execution::CpuBackend cpu(execution::DeviceMemoryGovernor(UINT64_MAX, 0));
  EXPECT_TRUE((*metal)->supports_native_temporal_value_program());
  std::mt19937_64 rng(7);
  ResidentTemporalValueProgramRequest request;
  for (int k = 0; k < 500; ++k)
    request.invocations.push_back(
        map_of(static_cast<Family>(k % 5), packet(random_map(rng, static_cast<Family>(k % 5)))));
  auto got = (*metal)->execute_temporal_value_program(request, {});
  auto want = cpu.execute_temporal_value_program(request, {});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(want) << want.error().message();
  EXPECT_EQ(*got, *want);
  types::CancellationToken cancelled;
  cancelled.cancel();
  auto stopped = (*metal)->execute_temporal_value_program(request, cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code(), types::ErrorCode::Cancelled);
}

}  // namespace
}  // namespace qv::gpu::temporal_programs_test

namespace qv::gpu::temporal_programs_test {
namespace {

// Truncations of values read from texts: every source kind, offsets and
// fixed zones kept, units and overrides of each target, texts the grammar
// rejects; the device's answers are the CPU reference's.
TEST_F(TemporalMapProgramTest, TruncationsOfTextSourcesEqualTheCpuReference) {
  const std::vector<std::pair<Family, std::string>> sources = {
      {Family::Date, "2024-05-17"},
      {Family::Date, "-0044-03-15"},
      {Family::Date, "+262142-12-31"},
      {Family::Date, "2021-01-02"},
      {Family::Date, "2024-02-30"},
      {Family::Date, "+999999999-01-01"},
      {Family::LocalTime, "23:59:59.999999999"},
      {Family::LocalTime, "12:30"},
      {Family::Time, "12:30:45.123456+05:45"},
      {Family::Time, "00:00:01-18:00"},
      {Family::LocalDateTime, "1969-12-31T23:59:59.5"},
      {Family::LocalDateTime, "2024-W53-1T10:00"},
      {Family::DateTime, "2024-01-01T00:30:15.25+01:00"},
      {Family::DateTime, "1970-01-01T00:00Z"},
      {Family::DateTime, "0000-03-01T23:00-05:00"},
      {Family::DateTime, "2024-06-01T12:00:00+00:00:30"},
      {Family::DateTime, "-262143-01-01T00:30+01:00"},
      {Family::DateTime, "2024-06-01T12:00[UTC]"},
      {Family::DateTime, "2024-10-27T02:30+01:00[Europe/Berlin]"},
      {Family::DateTime, "2024-10-27T02:30:00.5+02:00[Europe/Berlin]"},
      {Family::DateTime, "2024-03-31T01:30[Europe/Berlin]"},
      {Family::DateTime, "2100-12-31T23:59:59.000000001[Pacific/Chatham]"},
      {Family::DateTime, "2024-06-01T12:00[Asia/Kathmandu]"},
      {Family::DateTime, "2024-06-01T12:00[Mars/Olympus]"},
  };
  static const std::string kUnits[] = {"millennium", "century", "decade",      "year",       "weekyear",
                                       "quarter",    "month",   "week",        "day",        "hour",
                                       "minute",     "second",  "millisecond", "microsecond"};
  const std::vector<std::optional<std::vector<Entry>>> overrides = {
      std::nullopt, std::vector<Entry>{{kDay, kInteger, 2}}, std::vector<Entry>{{kNanosecond, kInteger, 7}},
      std::vector<Entry>{{kHour, kInteger, 5}, {kMicrosecond, kInteger, 3}}};
  std::vector<ResidentTemporalValueInvocation> rows;
  for (std::uint8_t target = 0; target <= 4; ++target)
    for (const auto& [family, text] : sources)
      for (const auto& unit : kUnits)
        for (const auto& o : overrides)
          rows.push_back({static_cast<Family>(target), in::Truncate{truncation(unit, family, {}, o, text)}});
  // A map source beside them takes the map kernel's road in the same batch.
  rows.push_back({Family::Date, in::Truncate{truncation("month", Family::Date, {{kYear, kInteger, 2024}}, {})}});
  rows.push_back({Family::Date, in::Null{}});
  auto got = device_temporal_truncate_batch(device_, rows, {});
  ASSERT_TRUE(got) << got.error().message();
  const auto want = reference(rows);
  ASSERT_EQ(got->size(), want.size());
  for (std::size_t r = 0; r < want.size(); ++r) EXPECT_EQ((*got)[r], want[r]) << "row " << r;
  EXPECT_GT(values_in(want), 1000u);
  // In a program: the truncation of a text beside a comparison, and one of a
  // datetime in a named zone whose record a later duration and toString read
  // through the program's table.
  const ResidentTemporalValueProgramRequest program{
      {{Family::Date, in::Truncate{truncation("month", Family::Date, {}, std::nullopt, "2024-02-29")}},
       {Family::LocalTime, in::String{"12:00"}},
       {Family::LocalTime, in::String{"13:00"}},
       {Family::LocalTime, in::Comparison{execution::CompareOp::Less, 1, 2}},
       {Family::DateTime, in::String{"2024-06-01T10:00[Asia/Tokyo]"}},
       {Family::DateTime,
        in::Truncate{truncation("day", Family::DateTime, {}, std::nullopt, "2024-10-27T05:30[Europe/Berlin]")}},
       {Family::Duration, in::DurationBetween{execution::ResidentTemporalDurationMode::Between, 4, 5}},
       {Family::DateTime, in::ToString{5}}},
      {0, 3, 5, 6, 7}};
  auto device_answer = device_temporal_value_program(device_, program, {});
  auto cpu_answer = execution::execute_cpu_temporal_value_program(program, {});
  ASSERT_TRUE(device_answer) << device_answer.error().message();
  ASSERT_TRUE(cpu_answer) << cpu_answer.error().message();
  EXPECT_EQ(*device_answer, *cpu_answer);
}

// toString of every temporal kind at its edges: years below 0, 0, past
// 9999 and at the calendar's ends, fractions of each width, offsets with
// seconds, datetimes in named zones either side of a change and in zones
// with odd offsets, durations of every sign and size. Each source is read
// and written in one program, as a query's toString of a constructor is.
TEST_F(TemporalMapProgramTest, ToStringEqualsTheCpuReferenceOverEdgeValues) {
  const std::vector<ResidentTemporalValueInvocation> sources = {
      {Family::Date, in::String{"-0044-03-15"}},
      {Family::Date, in::String{"0000-01-01"}},
      {Family::Date, in::String{"-0001-12-31"}},
      {Family::Date, in::String{"9999-12-31"}},
      {Family::Date, in::String{"+10000-01-01"}},
      {Family::Date, in::String{"+12345-06-07"}},
      {Family::Date, in::String{"+262142-12-31"}},
      {Family::Date, in::String{"-262143-01-01"}},
      {Family::Date, in::String{"+262143-01-01"}},
      {Family::Date, in::String{"-999999999-01-01"}},
      {Family::Date, in::Null{}},
      map_of(Family::Date, packet({{kYear, kInteger, -5}, {kMonth, kInteger, 2}, {kDay, kInteger, 28}})),
      {Family::LocalTime, in::String{"00:00"}},
      {Family::LocalTime, in::String{"23:59:59.999999999"}},
      {Family::LocalTime, in::String{"12:00:00.5"}},
      {Family::LocalTime, in::String{"12:00:00.000001"}},
      {Family::LocalTime, in::String{"12:00:00.1234"}},
      {Family::LocalTime, in::String{"12:00:00.000000010"}},
      {Family::Time, in::String{"12:00-01:01:01"}},
      {Family::Time, in::String{"23:59:59.999+18:00"}},
      {Family::Time, in::String{"00:00Z"}},
      {Family::Time, in::String{"10:15:30-00:30"}},
      {Family::LocalDateTime, in::String{"2024-01-15T10:00"}},
      {Family::LocalDateTime, in::String{"-0001-12-31T23:59:59.000000001"}},
      {Family::LocalDateTime, in::String{"+262142-12-31T23:59:59.999999999"}},
      {Family::DateTime, in::String{"1969-12-31T23:59:59.5Z"}},
      {Family::DateTime, in::String{"2024-06-01T12:00+05:45"}},
      {Family::DateTime, in::String{"2024-06-01T12:00-00:00:01"}},
      {Family::DateTime, in::String{"-262143-01-01T00:30+01:00"}},
      {Family::DateTime, in::String{"2024-10-27T02:30+01:00[Europe/Berlin]"}},
      {Family::DateTime, in::String{"2024-10-27T02:30+02:00[Europe/Berlin]"}},
      {Family::DateTime, in::String{"2024-03-31T03:30+02:00[Europe/Paris]"}},
      {Family::DateTime, in::String{"2024-06-01T12:00[Asia/Kathmandu]"}},
      {Family::DateTime, in::String{"1900-01-01T00:00[Europe/Amsterdam]"}},
      {Family::DateTime, in::String{"2100-12-31T23:59:59.000001[Pacific/Chatham]"}},
      {Family::DateTime, in::String{"2024-11-03T01:30-05:00[America/New_York]"}},
      {Family::DateTime, in::String{"2024-01-01T00:00[UTC]"}},
      map_of(Family::DateTime, packet({{kYear, kInteger, 2024}, {kTimezone, kString, 0, "Australia/Lord_Howe"}})),
      map_of(Family::DateTime, packet({{kYear, kInteger, 1950}, {kHour, kInteger, 7}})),
      {Family::Duration, in::String{"P1Y2M3DT1H1M1.5S"}},
      {Family::Duration, in::String{"PT-90S"}},
      {Family::Duration, in::String{"PT0S"}},
      {Family::Duration, in::String{"-P1D"}},
      {Family::Duration, in::String{"PT-0.5S"}},
      {Family::Duration, in::String{"P-14M"}},
      {Family::Duration, in::String{"-P1Y2M3DT4H5M6.000000007S"}},
      {Family::Duration, in::String{"PT0.000000001S"}},
      {Family::Duration, in::String{"PT36H"}},
      // Months, days and seconds at the ends of 64 bits.
      map_of(Family::Duration, packet({{static_cast<std::uint8_t>(kYears + 1), kInteger, INT64_MIN}})),
      map_of(Family::Duration, packet({{static_cast<std::uint8_t>(kYears + 1), kInteger, INT64_MAX}})),
      map_of(Family::Duration, packet({{static_cast<std::uint8_t>(kYears + 3), kInteger, INT64_MIN}})),
      map_of(Family::Duration, packet({{static_cast<std::uint8_t>(kYears + 6), kInteger, INT64_MAX}})),
      map_of(Family::Duration, packet({{static_cast<std::uint8_t>(kYears + 6), kInteger, INT64_MIN + 1},
                                       {static_cast<std::uint8_t>(kYears + 9), kInteger, -500000000}})),
      {Family::Duration, in::String{"PT1H-1S"}},
      map_of(Family::Duration, packet({{static_cast<std::uint8_t>(kYears + 3), kInteger, -40},
                                       {static_cast<std::uint8_t>(kYears + 9), kInteger, 1}})),
  };
  std::size_t answered = 0;
  for (const auto& source : sources) {
    const ResidentTemporalValueProgramRequest program{{source, {source.function, in::ToString{0}}}, {}};
    auto want = execution::execute_cpu_temporal_value_program(program, {});
    ASSERT_TRUE(want) << want.error().message();
    auto got = device_temporal_value_program(device_, program, {});
    ASSERT_TRUE(got) << got.error().message() << " for " << fmt::format("{}", answered);
    EXPECT_EQ(*got, *want) << "source " << answered;
    ++answered;
  }
  // All of them in one program, some read twice: one batch of texts.
  ResidentTemporalValueProgramRequest all{sources, {}};
  const auto n = static_cast<std::uint16_t>(sources.size());
  for (std::uint16_t k = 0; k < n; ++k) all.invocations.push_back({sources[k].function, in::ToString{k}});
  all.invocations.push_back({sources[n - 1].function, in::ToString{static_cast<std::uint16_t>(n - 1)}});
  auto got = device_temporal_value_program(device_, all, {});
  auto want = execution::execute_cpu_temporal_value_program(all, {});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(want) << want.error().message();
  EXPECT_EQ(*got, *want);
  // The table reaches texts: all but the values outside the calendar and the null.
  const auto texts = std::count_if(want->begin(), want->end(), [](const auto& v) {
    return std::holds_alternative<execution::temporal_value::String>(v);
  });
  EXPECT_GE(texts, static_cast<std::ptrdiff_t>(sources.size()) - 6);
  const auto* named = std::get_if<execution::temporal_value::String>(&(*got)[n + 29]);
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->text, "2024-10-27T02:30:00+01:00[Europe/Berlin]");
}

// Random texts of every kind (years of one to six digits and either sign,
// fractions of one to nine digits, offsets with seconds, named zones either
// side of their changes, durations of every unit and sign): toString of the
// values and truncations of the texts by every unit equal the reference's.
TEST_F(TemporalMapProgramTest, RandomTextsWriteAndTruncateAsTheCpuReference) {
  std::mt19937_64 rng(151);
  auto below = [&](std::uint64_t n) { return static_cast<std::int64_t>(rng() % n); };
  auto fraction = [&] {
    if (below(3) == 0) return std::string();
    std::string f = ".";
    const auto digits = 1 + below(9);
    for (std::int64_t d = 0; d < digits; ++d) f += static_cast<char>('0' + below(10));
    return f;
  };
  auto offset = [&] {
    const std::int64_t seconds = below(4) == 0 ? below(60) : 0;
    std::string o = fmt::format("{}{:02}:{:02}", below(2) ? '+' : '-', below(18), below(4) * 15);
    if (seconds != 0) o += fmt::format(":{:02}", seconds);
    return below(8) == 0 ? std::string("Z") : o;
  };
  auto date = [&](bool named) {
    const std::int64_t year = named           ? 1900 + below(200)
                              : below(4) == 0 ? below(2) ? -below(262143) : below(262142)
                                              : below(2500);
    const std::string y = year < 0      ? fmt::format("-{:04}", -year)
                          : year > 9999 ? fmt::format("+{}", year)
                                        : fmt::format("{:04}", year);
    return fmt::format("{}-{:02}-{:02}", y, 1 + below(12), 1 + below(28));
  };
  auto clock = [&] { return fmt::format("{:02}:{:02}:{:02}", below(24), below(60), below(60)) + fraction(); };
  static const char* kZones[] = {"Europe/Berlin",
                                 "America/New_York",
                                 "Asia/Kathmandu",
                                 "Australia/Lord_Howe",
                                 "Pacific/Chatham",
                                 "Africa/Casablanca",
                                 "UTC"};
  std::vector<ResidentTemporalValueInvocation> sources;
  std::vector<std::string> texts;
  for (int r = 0; r < 3000; ++r) {
    const auto family = static_cast<Family>(below(6));
    std::string text;
    switch (family) {
      case Family::Date: text = date(false); break;
      case Family::LocalTime: text = clock(); break;
      case Family::Time: text = clock() + offset(); break;
      case Family::LocalDateTime: text = date(false) + "T" + clock(); break;
      case Family::DateTime:
        text = below(2) ? date(false) + "T" + clock() + offset()
                        : date(true) + "T" + clock() + (below(2) ? offset() : "") + "[" + kZones[below(7)] + "]";
        break;
      case Family::Duration:
        text = fmt::format("{}P{}Y{}M{}DT{}H{}M{}{}S", below(2) ? "-" : "", below(200) - 100, below(30) - 15,
                           below(400) - 200, below(100) - 50, below(100) - 50, below(100) - 50, fraction());
        break;
    }
    sources.push_back({family, in::String{text}});
    texts.push_back(text);
  }
  // toString of each value, in programs of 1,000 values and their texts.
  std::size_t written = 0;
  for (std::size_t start = 0; start < sources.size(); start += 1000) {
    ResidentTemporalValueProgramRequest program;
    for (std::size_t k = start; k < start + 1000; ++k) program.invocations.push_back(sources[k]);
    for (std::uint16_t k = 0; k < 1000; ++k)
      program.invocations.push_back({sources[start + k].function, in::ToString{k}});
    auto got = device_temporal_value_program(device_, program, {});
    auto want = execution::execute_cpu_temporal_value_program(program, {});
    ASSERT_TRUE(want) << want.error().message();
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), want->size());
    for (std::size_t k = 0; k < want->size(); ++k) {
      EXPECT_EQ((*got)[k], (*want)[k]) << texts[start + k % 1000];
      written += std::holds_alternative<execution::temporal_value::String>((*got)[k]);
    }
  }
  EXPECT_GT(written, 2000u);
  // Truncations of each text to each target by a random unit.
  static const std::string kUnits[] = {"millennium", "century", "decade",      "year",       "weekyear",
                                       "quarter",    "month",   "week",        "day",        "hour",
                                       "minute",     "second",  "millisecond", "microsecond"};
  std::vector<ResidentTemporalValueInvocation> rows;
  for (std::size_t k = 0; k < sources.size(); ++k) {
    if (sources[k].function == Family::Duration) continue;
    // Named zones stay within the zone table for units of a year or less.
    const bool named = texts[k].back() == ']';
    const std::string& unit = kUnits[named ? 3 + below(11) : below(14)];
    rows.push_back({static_cast<Family>(below(5)),
                    in::Truncate{truncation(unit, sources[k].function, {}, std::nullopt, texts[k])}});
  }
  auto got = device_temporal_truncate_batch(device_, rows, {});
  ASSERT_TRUE(got) << got.error().message();
  const auto want = reference(rows);
  ASSERT_EQ(got->size(), want.size());
  for (std::size_t r = 0; r < want.size(); ++r) EXPECT_EQ((*got)[r], want[r]) << "row " << r;
  EXPECT_GT(values_in(want), 400u);
}

}  // namespace
}  // namespace qv::gpu::temporal_programs_test
