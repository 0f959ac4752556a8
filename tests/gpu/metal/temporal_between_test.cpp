// Durations between values on the device against the CPU reference: every
// mode over pairs of every kind the map kernels write, month ends and clocks
// that have or have not reached each other, field reads of the results, and
// comparisons of the values and durations.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "execution/cpu/cpu_temporal_value.h"
#include "gpu/metal/temporal_programs.h"
#include "gpu/mtl/device.h"

namespace qv::gpu::temporal_between_test {
namespace {

using execution::ResidentTemporalDurationMode;
using execution::ResidentTemporalDurationProperty;
using execution::ResidentTemporalValueInvocation;
using execution::ResidentTemporalValueProgramRequest;
using Family = execution::ResidentTemporalValueFunction;
namespace in = execution::temporal_input;

tensor::MetalDevice strict_device() {
  mtl::DeviceOptions o;
  o.strict = true;
  return tensor::MetalDevice::over(mtl::Device::create(o));
}

struct Field {
  std::uint8_t key;
  std::int64_t value;
};

ResidentTemporalValueInvocation map_of(Family f, const std::vector<Field>& fields, std::string zone = {}) {
  std::vector<std::uint8_t> b = {1, static_cast<std::uint8_t>(fields.size() + (zone.empty() ? 0 : 1))};
  auto put = [&](const void* p, std::size_t n) {
    const auto* c = static_cast<const std::uint8_t*>(p);
    b.insert(b.end(), c, c + n);
  };
  for (const Field& e : fields) {
    b.push_back(e.key);
    b.push_back(1);
    put(&e.value, 8);
  }
  if (!zone.empty()) {
    b.push_back(15);
    b.push_back(3);
    const auto n = static_cast<std::uint32_t>(zone.size());
    put(&n, 4);
    put(zone.data(), n);
  }
  return {f, in::Map{std::move(b)}};
}

// A date map without a year: an invalid argument.
ResidentTemporalValueInvocation random_invalid() { return map_of(Family::Date, {{2, 3}}); }

// A datetime in a named zone around its changes of offset: clocks near
// 02:00 in the months zones change in, years the zone table holds.
ResidentTemporalValueInvocation random_named(std::mt19937_64& rng) {
  static const char* kZones[] = {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Tokyo",
                                 "America/Sao_Paulo"};
  auto pick = [&](std::initializer_list<std::int64_t> v) { return *(v.begin() + rng() % v.size()); };
  return map_of(Family::DateTime,
                {{1, 1995 + static_cast<std::int64_t>(rng() % 10)},
                 {2, pick({1, 2, 3, 4, 10, 11, 12})},
                 {3, pick({1, 2, 3, 4, 5, 6, 7, 15, 25, 26, 27, 28, 29, 30, 31})},
                 {9, pick({0, 1, 2, 3, 12, 23})},
                 {10, pick({0, 30, 59})},
                 {14, pick({0, 999'999'999})}},
                kZones[rng() % std::size(kZones)]);
}

// A value of a random kind: dates near month ends and far apart, clocks
// near midnight, and the rows no duration is taken between.
ResidentTemporalValueInvocation random_value(std::mt19937_64& rng) {
  auto pick = [&](std::initializer_list<std::int64_t> v) { return *(v.begin() + rng() % v.size()); };
  const std::int64_t year = rng() % 4 == 0 ? static_cast<std::int64_t>(rng() % 500'000) - 250'000
                                           : 1995 + static_cast<std::int64_t>(rng() % 10);
  const std::int64_t month = static_cast<std::int64_t>(rng() % 12) + 1;
  const std::int64_t day = pick({1, 2, 15, 28, 29, 30, 31});
  const std::int64_t hour = pick({0, 0, 1, 12, 23});
  const std::int64_t minute = pick({0, 30, 59});
  const std::int64_t nanos = pick({0, 1, 999'999'999, 500'000'000});
  const std::vector<Field> date = {{1, year}, {2, month}, {3, day}};
  const std::vector<Field> clock = {{9, hour}, {10, minute}, {11, minute}, {14, nanos}};
  std::vector<Field> both = date;
  both.insert(both.end(), clock.begin(), clock.end());
  switch (rng() % 10) {
    case 0: return map_of(Family::Date, date);
    case 1: return map_of(Family::LocalTime, clock);
    case 2: return map_of(Family::Time, clock);
    case 3:
    case 4: return map_of(Family::LocalDateTime, both);
    case 5:
    case 6: return map_of(Family::DateTime, both);
    case 7: return {Family::Date, in::Null{}};
    case 8: return map_of(Family::Duration, {{24, static_cast<std::int64_t>(rng() % 40)}});
    default: return random_invalid();
  }
}

// Whether a map's year lies in the years the zone table holds.
bool values_near_now(const ResidentTemporalValueInvocation& i) {
  const auto& bytes = std::get<in::Map>(i.input).bytes;
  std::int64_t year = 0;
  std::memcpy(&year, bytes.data() + 4, 8);  // the first entry is the year
  return year >= 1900 && year <= 2100;
}

class TemporalBetweenProgramTest : public ::testing::Test {
 protected:
  tensor::MetalDevice device_ = strict_device();
};

TEST_F(TemporalBetweenProgramTest, RandomPairsInEveryModeEqualTheCpuReference) {
  std::mt19937_64 rng(170);
  std::size_t durations = 0;
  for (int program = 0; program < 20; ++program) {
    ResidentTemporalValueProgramRequest request;
    constexpr std::uint16_t kValues = 400;
    // A clock against a value with a date is the host's: pairs are drawn
    // within one class (clocks; values with a date; the rest with any).
    // Named-zone datetimes pair with each other and with values with a
    // date in the years the zone table holds.
    std::vector<std::uint16_t> classes[5];
    for (std::uint16_t v = 0; v < kValues; ++v) {
      if (v % 4 == 0) {
        request.invocations.push_back(random_named(rng));
        classes[3].push_back(v);
        continue;
      }
      request.invocations.push_back(random_value(rng));
      const auto f = request.invocations.back().function;
      const bool map = std::holds_alternative<in::Map>(request.invocations.back().input);
      const int c = !map || f == Family::Duration || request.invocations.back() == random_invalid() ? 2
                    : f == Family::LocalTime || f == Family::Time                                   ? 0
                                                                                                    : 1;
      classes[c].push_back(v);
      if (c == 1 && execution::evaluate_resident_temporal_invocation(request.invocations.back(), {}, 0) &&
          values_near_now(request.invocations.back()))
        classes[4].push_back(v);
    }
    for (int k = 0; k < 2000; ++k) {
      const int kind = static_cast<int>(rng() % 3);
      const auto& from = kind == 2 ? classes[3] : classes[kind];
      const auto& with = rng() % 8 == 0 ? classes[2] : kind == 2 ? (rng() % 2 ? classes[3] : classes[4]) : from;
      auto left = from[rng() % from.size()];
      auto right = with[rng() % with.size()];
      if (rng() % 2) std::swap(left, right);
      const auto mode = static_cast<ResidentTemporalDurationMode>(rng() % 4);
      request.invocations.push_back({Family::Duration, in::DurationBetween{mode, left, right}});
      const auto at = static_cast<std::uint16_t>(request.invocations.size() - 1);
      request.invocations.push_back(
          {Family::Duration, in::DurationProperty{at, static_cast<ResidentTemporalDurationProperty>(rng() % 4)}});
    }
    auto got = device_temporal_value_program(device_, request, {});
    auto want = execution::execute_cpu_temporal_value_program(request, {});
    ASSERT_TRUE(want) << want.error().message();
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), want->size());
    for (std::size_t r = 0; r < want->size(); ++r) {
      ASSERT_EQ((*got)[r], (*want)[r]) << "program " << program << " register " << r;
      durations += std::holds_alternative<execution::DurationValue>((*got)[r]) && r >= kValues;
    }
  }
  EXPECT_GT(durations, 20'000u);
}

// Month ends, leap days and clocks a nanosecond short of each other, both
// ways round, between dates, local datetimes and datetimes.
TEST_F(TemporalBetweenProgramTest, CalendarEdgesEqualTheCpuReference) {
  const std::vector<std::vector<Field>> walls = {
      {{1, 2024}, {2, 1}, {3, 31}},    {{1, 2024}, {2, 2}, {3, 29}},
      {{1, 2023}, {2, 2}, {3, 28}},    {{1, 2024}, {2, 3}, {3, 31}, {9, 23}, {14, 999'999'999}},
      {{1, 2024}, {2, 4}, {3, 30}},    {{1, 2024}, {2, 4}, {3, 30}, {14, 1}},
      {{1, -262'143}, {2, 1}, {3, 1}}, {{1, 262'142}, {2, 12}, {3, 31}, {9, 23}, {10, 59}, {11, 59}, {14, 999'999'999}},
  };
  ResidentTemporalValueProgramRequest request;
  for (Family f : {Family::Date, Family::LocalDateTime, Family::DateTime})
    for (const auto& w : walls) {
      std::vector<Field> fields = w;
      if (f == Family::Date) std::erase_if(fields, [](const Field& x) { return x.key > 3; });
      request.invocations.push_back(map_of(f, fields));
    }
  const auto values = static_cast<std::uint16_t>(request.invocations.size());
  for (std::uint16_t a = 0; a < values; ++a)
    for (std::uint16_t b = 0; b < values; ++b)
      for (int mode = 0; mode < 4; ++mode)
        request.invocations.push_back(
            {Family::Duration, in::DurationBetween{static_cast<ResidentTemporalDurationMode>(mode), a, b}});
  auto got = device_temporal_value_program(device_, request, {});
  auto want = execution::execute_cpu_temporal_value_program(request, {});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(want) << want.error().message();
  ASSERT_EQ(*got, *want);
}

// Named-zone wall clocks that months or days move into a gap or an overlap,
// durations across a change of offset, and a date whose midnight the zone
// skips, in every mode and both ways round.
TEST_F(TemporalBetweenProgramTest, WallClocksMovedAcrossChangesEqualTheCpuReference) {
  auto berlin = [](std::int64_t month, std::int64_t day, std::int64_t hour, std::int64_t minute) {
    return map_of(Family::DateTime, {{1, 2024}, {2, month}, {3, day}, {9, hour}, {10, minute}}, "Europe/Berlin");
  };
  ResidentTemporalValueProgramRequest request;
  request.invocations = {
      berlin(1, 31, 2, 30),
      berlin(4, 1, 12, 0),  // two months on: 2024-03-31T02:30, in the gap
      berlin(8, 27, 2, 30),
      berlin(10, 28, 12, 0),  // two months on: 2024-10-27T02:30, in the overlap
      berlin(3, 30, 12, 0),
      berlin(3, 31, 12, 0),  // one day across the gap
      berlin(10, 26, 12, 0),
      berlin(10, 27, 12, 0),  // one day across the overlap
      map_of(Family::LocalDateTime, {{1, 2024}, {2, 3}, {3, 31}, {9, 2}, {10, 30}}),
      map_of(Family::Date, {{1, 2018}, {2, 11}, {3, 4}}),  // midnight skipped in Sao Paulo
      map_of(Family::DateTime, {{1, 2018}, {2, 12}, {3, 1}}, "America/Sao_Paulo"),
      map_of(Family::DateTime, {{1, 2024}, {2, 6}, {3, 1}}, "Asia/Tokyo"),
      map_of(Family::DateTime, {{1, 2024}, {2, 6}, {3, 1}, {9, 3}}),  // UTC
  };
  const auto values = static_cast<std::uint16_t>(request.invocations.size());
  for (std::uint16_t a = 0; a < values; ++a)
    for (std::uint16_t b = 0; b < values; ++b)
      for (int mode = 0; mode < 4; ++mode)
        request.invocations.push_back(
            {Family::Duration, in::DurationBetween{static_cast<ResidentTemporalDurationMode>(mode), a, b}});
  auto got = device_temporal_value_program(device_, request, {});
  auto want = execution::execute_cpu_temporal_value_program(request, {});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(want) << want.error().message();
  ASSERT_EQ(got->size(), want->size());
  for (std::size_t r = 0; r < want->size(); ++r) EXPECT_EQ((*got)[r], (*want)[r]) << "register " << r;
  // The gap and the overlap make the first two pairs invalid; a day across
  // the gap is a day, not 23 hours.
  EXPECT_TRUE(std::holds_alternative<execution::temporal_value::InvalidArgument>((*got)[values + 1 * 4]));
  EXPECT_TRUE(
      std::holds_alternative<execution::temporal_value::InvalidArgument>((*got)[values + (2 * values + 3) * 4]));
  EXPECT_EQ((*got)[values + (4 * values + 5) * 4],
            execution::ResidentTemporalValue(execution::DurationValue{0, 1, 0, 0}));
}

// Instants in the autumn overlap hour are valid values: a move by no
// months or days keeps the instant, so the durations from them count the
// elapsed time on the same wall clock; a move by a day onto the repeated
// wall clock has no single instant (an invalid argument, as the host says).
TEST_F(TemporalBetweenProgramTest, InstantsInAnOverlapHourEqualTheCpuReference) {
  const auto at = [](const char* t) { return ResidentTemporalValueInvocation{Family::DateTime, in::String{t}}; };
  ResidentTemporalValueProgramRequest request;
  request.invocations = {
      at("2024-10-27T02:30+02:00[Europe/Berlin]"),  // the first 02:30
      at("2024-10-27T02:30+01:00[Europe/Berlin]"),  // the second
      at("2024-10-28T02:30+01:00[Europe/Berlin]"), at("2024-11-27T02:30+01:00[Europe/Berlin]"),
      at("2024-10-26T02:30+02:00[Europe/Berlin]"), {Family::LocalDateTime, in::String{"2024-10-27T04:00"}},
  };
  const auto values = static_cast<std::uint16_t>(request.invocations.size());
  using M = ResidentTemporalDurationMode;
  const auto d = [](std::int64_t months, std::int64_t days, std::int64_t seconds) {
    return execution::ResidentTemporalValue(execution::DurationValue{months, days, seconds, 0});
  };
  const execution::ResidentTemporalValue invalid = execution::temporal_value::InvalidArgument{};
  struct Case {
    M mode;
    std::uint16_t a, b;
    execution::ResidentTemporalValue want;
  };
  const std::vector<Case> cases = {
      {M::Between, 0, 1, d(0, 0, 3600)},   {M::Between, 1, 0, d(0, 0, -3600)}, {M::Between, 1, 1, d(0, 0, 0)},
      {M::InSeconds, 0, 1, d(0, 0, 3600)}, {M::Between, 1, 2, d(0, 1, 0)},     {M::Between, 0, 2, d(0, 1, 0)},
      {M::Between, 0, 3, d(1, 0, 0)},      {M::Between, 2, 1, invalid},        {M::Between, 1, 5, d(0, 0, 5400)},
      {M::Between, 4, 1, invalid},
  };
  for (const Case& c : cases) request.invocations.push_back({Family::Duration, in::DurationBetween{c.mode, c.a, c.b}});
  auto got = device_temporal_value_program(device_, request, {});
  auto want = execution::execute_cpu_temporal_value_program(request, {});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(want) << want.error().message();
  ASSERT_EQ(got->size(), want->size());
  for (std::size_t r = 0; r < want->size(); ++r) EXPECT_EQ((*got)[r], (*want)[r]) << "register " << r;
  for (std::size_t k = 0; k < cases.size(); ++k) EXPECT_EQ((*want)[values + k], cases[k].want) << "case " << k;
}

// Comparisons of values of every kind, named-zone datetimes and durations
// between them, under every operator, equal the CPU reference's: truths,
// nulls for values of two kinds and durations ordered, invalid arguments.
TEST_F(TemporalBetweenProgramTest, ComparisonsEqualTheCpuReference) {
  std::mt19937_64 rng(171);
  std::size_t truths = 0, nulls = 0;
  for (int program = 0; program < 10; ++program) {
    ResidentTemporalValueProgramRequest request;
    constexpr std::uint16_t kValues = 200;
    std::vector<std::uint16_t> named, dated;
    for (std::uint16_t v = 0; v < kValues; ++v) {
      if (v % 4 == 0) {
        request.invocations.push_back(random_named(rng));
        named.push_back(v);
      } else {
        request.invocations.push_back(random_value(rng));
      }
    }
    // Durations between named datetimes, which the comparisons read too.
    for (int k = 0; k < 50; ++k)
      request.invocations.push_back(
          {Family::Duration, in::DurationBetween{ResidentTemporalDurationMode::Between, named[rng() % named.size()],
                                                 named[rng() % named.size()]}});
    const auto written = static_cast<std::uint16_t>(request.invocations.size());
    for (int k = 0; k < 3000; ++k) {
      // Mostly pairs of one kind, often one value with itself.
      auto left = static_cast<std::uint16_t>(rng() % written);
      auto right = rng() % 4 == 0 ? left : static_cast<std::uint16_t>(rng() % written);
      if (rng() % 2 && left % 4 == 0) right = named[rng() % named.size()];
      const auto op = static_cast<execution::CompareOp>(rng() % 6);
      request.invocations.push_back({request.invocations[left].function, in::Comparison{op, left, right}});
    }
    auto want = execution::execute_cpu_temporal_value_program(request, {});
    ASSERT_TRUE(want) << want.error().message();
    auto got = device_temporal_value_program(device_, request, {});
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), want->size());
    for (std::size_t r = 0; r < want->size(); ++r) {
      ASSERT_EQ((*got)[r], (*want)[r]) << "program " << program << " register " << r;
      truths += r >= written && std::holds_alternative<execution::temporal_value::Boolean>((*got)[r]);
      nulls += r >= written && std::holds_alternative<execution::temporal_value::Null>((*got)[r]);
    }
  }
  EXPECT_GT(truths, 10'000u);
  EXPECT_GT(nulls, 1'000u);
}

// Orders and equalities at the edges of each kind's key, each pair both
// ways: a time's offset after its instant, nanoseconds after seconds, one
// instant in two zones, the same duration spelt alike.
TEST_F(TemporalBetweenProgramTest, ComparisonKeysEqualTheCpuReference) {
  const auto text = [](Family f, const char* t) { return ResidentTemporalValueInvocation{f, in::String{t}}; };
  ResidentTemporalValueProgramRequest request;
  request.invocations = {
      text(Family::Time, "12:00+01:00"),
      text(Family::Time, "11:00Z"),  // the same instant, a smaller offset
      text(Family::LocalDateTime, "2024-01-01T00:00:00.000000001"),
      text(Family::LocalDateTime, "2024-01-01T00:00:00"),
      text(Family::DateTime, "2024-10-27T02:30+01:00[Europe/Berlin]"),
      text(Family::DateTime, "2024-10-27T01:30+00:00[Europe/London]"),  // the same instant in another named zone
      text(Family::DateTime, "2024-10-27T02:30+02:00[Europe/Berlin]"),
      text(Family::Duration, "P1D"),
      text(Family::Duration, "PT24H"),
      text(Family::Date, "2024-02-29"),
      {Family::Date, in::Null{}},
      text(Family::Date, "2024-02-30"),  // invalid
  };
  const auto values = static_cast<std::uint16_t>(request.invocations.size());
  for (std::uint16_t a = 0; a < values; ++a)
    for (std::uint16_t b = 0; b < values; ++b)
      for (int op = 0; op < 6; ++op)
        request.invocations.push_back(
            {request.invocations[a].function, in::Comparison{static_cast<execution::CompareOp>(op), a, b}});
  auto want = execution::execute_cpu_temporal_value_program(request, {});
  ASSERT_TRUE(want) << want.error().message();
  auto got = device_temporal_value_program(device_, request, {});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(*got, *want);
  const auto at = [&](std::uint16_t a, std::uint16_t b, int op) { return (*got)[values + (a * values + b) * 6 + op]; };
  using B = execution::temporal_value::Boolean;
  EXPECT_EQ(at(1, 0, 2), execution::ResidentTemporalValue(B{true}));   // 11:00Z < 12:00+01:00
  EXPECT_EQ(at(0, 1, 0), execution::ResidentTemporalValue(B{false}));  // not equal
  EXPECT_EQ(at(4, 5, 0), execution::ResidentTemporalValue(B{false}));
  EXPECT_EQ(at(4, 5, 2), execution::ResidentTemporalValue(B{true}));  // at one instant, by the zones' names
  EXPECT_EQ(at(6, 4, 2), execution::ResidentTemporalValue(B{true}));
  EXPECT_EQ(at(7, 8, 2), execution::ResidentTemporalValue(execution::temporal_value::Null{}));
  EXPECT_EQ(at(7, 7, 0), execution::ResidentTemporalValue(B{true}));
}

// Durations the device does not take: an instant outside the zone table read
// in a named zone, a clock against a value with a date, and durations of
// durations, left to the host.
TEST_F(TemporalBetweenProgramTest, PairsTheDeviceDoesNotComputeAreRefused) {
  const auto date = map_of(Family::Date, {{1, 2024}});
  const auto clock = map_of(Family::LocalTime, {{9, 1}});
  const auto named = map_of(Family::DateTime, {{1, 2024}}, "Europe/Berlin");
  const auto far = map_of(Family::DateTime, {{1, 200'000}});
  const auto between = [](std::uint16_t a, std::uint16_t b) {
    return ResidentTemporalValueInvocation{Family::Duration, in::DurationBetween{{}, a, b}};
  };
  const std::vector<ResidentTemporalValueProgramRequest> refused = {
      {{named, far, between(0, 1)}, {}},  // an instant the zone table does not hold
      {{date, clock, between(1, 0)}, {}},
      {{date, date, between(0, 1), between(2, 0)}, {}},
      // One instant at a fixed offset and in a named zone, whose texts the
      // device does not compare; a comparison of a duration's field.
      {{{Family::DateTime, in::String{"2024-06-01T12:00+02:00"}},
        {Family::DateTime, in::String{"2024-06-01T12:00+02:00[Europe/Berlin]"}},
        {Family::DateTime, in::Comparison{execution::CompareOp::Eq, 0, 1}}},
       {}},
      {{date,
        date,
        between(0, 1),
        {Family::Duration, in::DurationProperty{2, ResidentTemporalDurationProperty::Days}},
        {Family::Duration, in::Comparison{execution::CompareOp::Less, 2, 3}}},
       {}},
  };
  for (const auto& r : refused) {
    auto got = device_temporal_value_program(device_, r, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), types::ErrorCode::GpuAdmissionFailure) << got.error().message();
  }
}

}  // namespace
}  // namespace qv::gpu::temporal_between_test
