// Dates, times and datetimes read from ISO text on the device, beside the CPU
// reference: every value and every rejected text is the reference's, and
// texts the device leaves to the host are refused. Datetimes in named zones
// are placed through the device's zone table around every kind of change
// of offset, with and without a declared offset.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "execution/cpu/cpu_temporal_value.h"
#include "execution/temporal/named_zones.h"
#include "gpu/metal/temporal_programs.h"
#include "gpu/mtl/device.h"

namespace qv::gpu::temporal_text_test {
namespace {

using execution::ResidentTemporalValue;
using execution::ResidentTemporalValueInvocation;
using execution::ResidentTemporalValueProgramRequest;
using Family = execution::ResidentTemporalValueFunction;
namespace in = execution::temporal_input;
namespace out = execution::temporal_value;

tensor::MetalDevice strict_device() {
  mtl::DeviceOptions o;
  o.strict = true;
  return tensor::MetalDevice::over(mtl::Device::create(o));
}

constexpr Family kTextFamilies[] = {Family::Date, Family::LocalTime, Family::Time, Family::LocalDateTime,
                                    Family::DateTime};

// Texts near every branch of the grammar: signs, one- and two-digit parts,
// the basic clock forms, fractions past nine digits, leap seconds, offsets
// in every spelling and at their bounds, misplaced separators.
const std::vector<std::string>& edge_texts() {
  static const std::vector<std::string> texts = {
      "2024-02-29",
      "2023-02-29",
      "2020-01-01",
      "-0044-03-15",
      "+2024-01-01",
      "0000-01-01",
      "-0001-12-31",
      "999999999-12-31",
      "-999999999-01-01",
      "1000000000-01-01",
      "00000000000000002024-06-30",
      "2024-+1-+9",
      "2024-1-01",
      "2024-01-1",
      "2024-13-01",
      "2024-00-10",
      "2024-04-31",
      "2024--1-01",
      "-2024",
      "2024-01",
      "20200101",
      "2020-W01-1",
      "2020-001",
      "",
      "-",
      "--",
      "x-01-01",
      "2024-01-01 ",
      "2024-01-0a",
      "12:00",
      "1:02",
      "1:2:3",
      "12:30:00.123456789123",
      "12:00:00.1234567891",
      "12:00:00.",
      "12:00:00.1",
      "23:59:59.999999999",
      "23:59:60",
      "12:30:60",
      "12:60",
      "24:00",
      "12",
      "1230",
      "123000",
      "123000.5",
      "1230.5",
      "123000.1234567891",
      "123060",
      "235960",
      "12:0",
      "12:",
      ":12",
      "1:2:3.x",
      "12:00:00:00",
      "12:00Z",
      "12:00z",
      "12:00+01:00",
      "12:00-01:30",
      "12:00+0130",
      "12:00+0160",
      "12:00+19:00",
      "12:00+23:59",
      "12:00+24:00",
      "12:00+23:59:59",
      "12:00+01:00:60",
      "12:00+01 : 30",
      "12:00+01:30 15",
      "12:00+1",
      "12:00+01:3",
      "12:00UTC",
      "12:00+00:00",
      "12:00-00:00",
      "23:59:60Z",
      "12:00+01:00Z",
      "2024-02-29T12:00",
      "2024-02-29T1:2:3.5",
      "2024-02-29T",
      "2024-02-29t12:00",
      "2024-02-29T24:00",
      "2024-02-29T23:59:60",
      "2024-02-29T23:59:59.999999999",
      "-0044-03-15T12:00:00",
      "2024-02-29T123000",
      "2024-02-29T12:00Z",
      "2024-02-29T12:00z",
      "2024-02-29T12:00+01:00",
      "2024-02-29T12:00-05:00",
      "2024-02-29T12:00+0530",
      "2024-02-29T12:00+00:00",
      "2024-02-29T12:00+0000",
      "2024-02-29T12:00-00:00",
      "2024-02-29T12:00+23:59:59",
      "2024-02-29T12:00+24:00",
      "2024-02-29T12:00+01:00:30",
      "1999-12-31T23:59:59.999999999+14:00",
      "2024-02-29T12:00UTC",
      "2024-02-29T12:00[UTC]",
      "2024-02-29T12:00+01:00[Europe/Paris]",
      "2024-02-29T12:00+01:00[",
      "2024-02-29T12:00+01:00]x",
      "2024-02-29T12:00+01:00[Europe/Paris",
      "2024-02-29",
      "2024-02-29T12:00-",
      "-0001-01-01T00:00+01:00",
      "999999999-12-31T23:59:59.999999999-18:00",
      "-999999999-01-01T00:00+18:00",
      "2024-02-29T12:00+\xE2\x88\x92",
      "P1D",
      "PT1H",
      "2024-02-29T12:00:00.000000000001+01:00",
      // Week, ordinal and basic dates, their bounds, and where a "T" may stand.
      "2020W537",
      "2021W537",
      "2021-W53",
      "2024-W00-1",
      "2024-W01-8",
      "2024W",
      "2024-W1",
      "2024366",
      "2023366",
      "2023-365",
      "2024-000",
      "202402",
      "202413",
      "2024-02-29T12",
      "2024T12:00",
      "20240229T120000Z",
      "2020W011T12:00+01",
      "2021-365t23:59:59.5-0930",
      "T12:00",
      "2024-02-29T12:00t",
      "2024-02-29tT12:00",
      "2024-02-29T12+01",
      "2024-02-29T12:00+00",
      "2024-02-29T12:00+18",
      "2024-02-29T12:00-18:00",
      "2024-02-29T12:00+18:00:01",
      "2024-02-29T12:00+01:00:30.5",
      "12:00+05",
      "12:00-0530",
      "120000+053045",
      "12:00+05:30:45",
      "12:00+05:30:",
      "12:00Zz",
      "12.5",
      "1230.5+01",
  };
  return texts;
}

// A text in the grammar's shape (a date, a clock, both, with or without an
// offset) from random parts, a quarter of them with one character changed.
std::string random_text(std::mt19937_64& rng) {
  auto pick = [&](std::initializer_list<const char*> options) {
    return std::string(*(options.begin() + rng() % options.size()));
  };
  auto two = [&](int bound) {
    const int v = static_cast<int>(rng() % bound);
    return (v < 10 ? "0" : "") + std::to_string(v);
  };
  const std::string date = pick({"", "-", "+"}) + std::to_string(rng() % 3000) + "-" + two(14) + "-" + two(33);
  std::string clock = two(25);
  switch (rng() % 4) {
    case 0: clock += ":" + two(61); break;
    case 1: clock += ":" + two(61) + ":" + two(62); break;
    case 2: clock += two(61) + two(61); break;
    default: clock += ":" + two(60) + ":" + two(61) + "." + std::to_string(rng() % 100000000000ULL); break;
  }
  const std::string offset = pick({"", "Z", "+", "-"});
  const std::string zone = offset == "+" || offset == "-" ? offset + two(25) + pick({":", "", " "}) + two(61) : offset;
  std::string text;
  switch (rng() % 3) {
    case 0: text = date; break;
    case 1: text = clock + zone; break;
    default: text = date + "T" + clock + zone; break;
  }
  if (rng() % 4 == 0 && !text.empty()) {
    static const char alphabet[] = "0123456789-+:.TZz []";
    const std::size_t at = rng() % text.size();
    const char c = alphabet[rng() % (sizeof(alphabet) - 1)];
    switch (rng() % 3) {
      case 0: text[at] = c; break;
      case 1: text.erase(at, 1); break;
      default: text.insert(at, 1, c); break;
    }
  }
  return text;
}

class TemporalTextProgramTest : public ::testing::Test {
 protected:
  // One program of every text under every constructor: the device's values
  // equal the reference's row by row.
  // `value_share`: at least one row in that many is a value.
  void expect_program_matches(const std::vector<std::string>& texts, std::size_t value_share = 20) {
    ResidentTemporalValueProgramRequest request;
    for (const auto& text : texts)
      for (Family f : kTextFamilies) {
        // Every text is the kernel's to read or refuse.
        ASSERT_TRUE(device_reads_temporal_text(f, text)) << "family " << int(f) << " text '" << text << "'";
        request.invocations.push_back({f, in::String{text}});
      }
    request.invocations.push_back({Family::Date, in::Null{}});
    ASSERT_LT(request.invocations.size(), 65536u);
    auto got = device_temporal_value_program(device_, request, {});
    auto want = execution::execute_cpu_temporal_value_program(request, {});
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(want) << want.error().message();
    ASSERT_EQ(got->size(), want->size());
    std::size_t values = 0;
    for (std::size_t r = 0; r < want->size(); ++r) {
      const auto& i = request.invocations[r];
      const auto* text = std::get_if<in::String>(&i.input);
      EXPECT_EQ((*got)[r], (*want)[r]) << "family " << int(i.function) << " text '" << (text ? text->text : "") << "'";
      values +=
          !std::holds_alternative<out::InvalidArgument>((*want)[r]) && !std::holds_alternative<out::Null>((*want)[r]);
    }
    // The table reaches values as well as rejections.
    EXPECT_GT(values, request.invocations.size() / value_share);
    EXPECT_LT(values, request.invocations.size());
  }

  tensor::MetalDevice device_ = strict_device();
};

// The kernel reads the shared grammar: week, ordinal and basic dates, a
// lower-case separator, hour-only and second offsets are its own to read, and
// texts the grammar refuses (a one-digit hour, ten fraction digits, "+2" as a
// month, a leap second, offsets past 18 hours) are its own to refuse, and so
// are datetimes in named zones and durations.
TEST(TemporalTextReading, TextsTheKernelReads) {
  const struct {
    Family family;
    const char* text;
    bool device_reads;
  } cases[] = {
      {Family::Time, "12:00:00.1234567891", true},
      {Family::LocalTime, "1:02", true},
      {Family::Date, "2020W011", true},
      {Family::Date, "2020-W53-7", true},
      {Family::Date, "2021-365", true},
      {Family::Date, "20240229", true},
      {Family::Date, "+2024-+2-+9", true},
      {Family::LocalTime, "12:30:60", true},
      {Family::Time, "12:00+01", true},
      {Family::Time, "12:00+01:00:30", true},
      {Family::Time, "12:00+19:00", true},
      {Family::LocalDateTime, "2024-02-29t12:00", true},
      {Family::DateTime, "2024-02-29T12:00[Europe/Paris]", true},
      {Family::DateTime, "2024-02-29T12:00+01:00[Europe/Paris]", true},
      {Family::DateTime, "2024-02-29T12:00[Nowhere/Atlantis]", true},
      {Family::Date, "2024-02-29", true},
      {Family::Date, "2024-02-30", true},
      {Family::LocalTime, "12:30:00.123456789", true},
      {Family::Time, "12:00+01:00", true},
      {Family::LocalDateTime, "2024-02-29T12:00", true},
      {Family::DateTime, "2024-02-29T12:00+01:00", true},
      {Family::DateTime, "2024-02-29T12:00", true},
      {Family::Duration, "P1D", true},
      {Family::Duration, "PT9500000000S", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(device_reads_temporal_text(c.family, c.text), c.device_reads);
  }
}

TEST_F(TemporalTextProgramTest, EdgeTextsEqualTheCpuReferenceForEveryConstructor) {
  expect_program_matches(edge_texts());
}

TEST_F(TemporalTextProgramTest, RandomTextsEqualTheCpuReferenceForEveryConstructor) {
  std::mt19937_64 rng(89);
  std::vector<std::string> texts;
  for (int k = 0; k < 6000; ++k) texts.push_back(random_text(rng));
  expect_program_matches(texts);
}

// Every day of years near the ends of the calendar and around the epoch, in
// each text form that holds a date.
TEST_F(TemporalTextProgramTest, WholeYearsOfDatesEqualTheCpuReference) {
  std::vector<std::string> texts;
  for (long long year : {-999999999LL, -44LL, -1LL, 0LL, 1969LL, 1970LL, 2000LL, 2100LL, 999999999LL}) {
    for (int month = 1; month <= 12; ++month)
      for (int day = 1; day <= 31; day += (day < 27 ? 5 : 1)) {
        const std::string date = (year < 0 ? "-" : "") + std::to_string(year < 0 ? -year : year) + "-" +
                                 (month < 10 ? "0" : "") + std::to_string(month) + "-" + (day < 10 ? "0" : "") +
                                 std::to_string(day);
        texts.push_back(date);
        texts.push_back(date + "T23:59:59.5");
        texts.push_back(date + "T00:00-09:30");
      }
  }
  expect_program_matches(texts);
}

TEST_F(TemporalTextProgramTest, DurationsBetweenAndFieldsOfTextsEqualTheCpuReference) {
  const ResidentTemporalValueProgramRequest request{
      {{Family::Date, in::String{"2024-02-29"}},
       {Family::Date, in::String{"-0044-03-15"}},
       {Family::Duration, in::DurationBetween{execution::ResidentTemporalDurationMode::Between, 0, 1}},
       {Family::Duration, in::DurationProperty{2, execution::ResidentTemporalDurationProperty::Days}},
       {Family::LocalDateTime, in::String{"2024-02-29T12:30:00.5"}},
       {Family::DateTime, in::String{"2024-03-01T00:00+05:30"}},
       {Family::Duration, in::DurationBetween{execution::ResidentTemporalDurationMode::InSeconds, 4, 5}},
       {Family::Duration, in::DurationBetween{execution::ResidentTemporalDurationMode::InDays, 0, 4}}},
      {}};
  auto got = device_temporal_value_program(device_, request, {});
  auto want = execution::execute_cpu_temporal_value_program(request, {});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(want) << want.error().message();
  EXPECT_EQ(*got, *want);
}

// A duration text whose sums leave 64 bits, which the host sums in 128:
// the device refuses the program, so the host answers it. So is a
// wall clock on the last day the zone table covers, whose instant may lie
// past the table.
TEST_F(TemporalTextProgramTest, WideDurationTextsAndTheTablesLastDayAreRefused) {
  for (const ResidentTemporalValueInvocation& i : std::vector<ResidentTemporalValueInvocation>{
           {Family::Duration, in::String{"PT9223372036854775808S"}},
           {Family::DateTime, in::String{"2200-12-31T12:00[Europe/Berlin]"}},
           {Family::DateTime, in::String{"2200-12-31T00:00+01:00[Europe/Berlin]"}},
       }) {
    const ResidentTemporalValueProgramRequest request{{{Family::Date, in::String{"2024-01-01"}}, i}, {}};
    auto got = device_temporal_value_program(device_, request, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), types::ErrorCode::GpuAdmissionFailure) << got.error().message();
  }
}

// Duration texts beside the CPU reference, one program of them all: units
// in both parts, fractions of every unit (a month's carried into days and
// seconds), signs before the P and before numbers, the form of six numbers
// around "T", and every way the grammar refuses a text.
TEST_F(TemporalTextProgramTest, DurationTextsEqualTheCpuReference) {
  const std::vector<std::string> texts = {
      "P1Y2M3W4DT5H6M7.5S",
      "P1M2DT3S",
      "PT0S",
      "P0D",
      "-P1M2DT3S",
      "+P1D",
      "P-1M",
      "P+1M-2D",
      "-P-1Y",
      "PT-0.000000001S",
      "PT1.000000001S",
      "PT0.5S",
      "P0.5M",
      "P1.5Y",
      "-P0.5M",
      "P0.999999999M",
      "P-0.1M",
      "P1.5W",
      "P0.25D",
      "-P0.25D",
      "P1.5DT-13H",
      "PT1.5H-10M",
      "P1M-0.5DT1S",
      "P12.000000001MT-1S",
      "PT36H",
      "PT-25H",
      "P0.3MT-500000S",
      "PT9223372036S",
      "PT9223372036.854775807S",
      "PT2562047H",
      "PT153722867M",
      "P768614336Y",
      "P9223372036M",
      "P9223372036D",
      "P1317624576W",
      "-PT9223372036.854775807S",
      "P1Y1Y",
      "PT1H1H",
      "P1M1M",
      "PT1M1M",
      "P1MT1M",
      "P1YT1Y",
      "P1D1H",
      "PT1D",
      "P1H",
      "PT1W",
      "P",
      "-P",
      "PT",
      "P1",
      "P1DT",
      "PT1",
      "P1.S",
      "P.5D",
      "P1.5.5D",
      "P1.1234567891D",
      "P1.123456789D",
      "P1D2",
      "PTT1H",
      "P1DT1HT",
      "PT+H",
      "P-D",
      "P1d",
      "p1D",
      "P1DX",
      "P1D ",
      " P1D",
      "1D",
      "P--1D",
      "P+-1D",
      "P1-1D",
      "PT1.5",
      "P1\xc3\xa9",
      "P\xc3\xa9"
      "1D",
      "P1D\xff",
      "PT1h",
      "Pt1H",
      "P1Mt1H",
      "P00000000000000000001D",
      "P1E5D",
      "P,5D",
      "P1,5D",
      "P0.9M0.9D",
      "P0.1Y",
      "-P0.7Y0.7M0.7W0.7DT0.7H0.7M0.7S",
      "P0001-02-03T04:05:06.5",
      "-P0001-02-03T04:05:06.5",
      "P+1-+2-+3T-4:-5:-6.25",
      "P0-0-0T0:0:0",
      "P1-2-3T4:5",
      "P1-2-3-4T4:5:6",
      "P1-2T4:5:6",
      "P1-2-3T4:5:6:7",
      "P1-2-3T4:5:6T",
      "P1-2-3t4:5:6",
      "P1-2-3T4:5.5:6",
      "P1-2.5-3T4:5:6",
      "P1-2-3T4:5:6.",
      "P1-2-3T4:5:6.1234567891",
      "P1-2-3T4:5:6S",
      "PT1:2:3",
      "P-1-2-3T4:5:6",
      "P1Y2-3T4:5:6",
      "P:",
  };
  ResidentTemporalValueProgramRequest request;
  for (const auto& text : texts) request.invocations.push_back({Family::Duration, in::String{text}});
  auto got = device_temporal_value_program(device_, request, {});
  auto want = execution::execute_cpu_temporal_value_program(request, {});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(want) << want.error().message();
  ASSERT_EQ(got->size(), want->size());
  std::size_t values = 0;
  for (std::size_t r = 0; r < want->size(); ++r) {
    EXPECT_EQ((*got)[r], (*want)[r]) << "text '" << texts[r] << "'";
    values += std::holds_alternative<execution::DurationValue>((*want)[r]);
  }
  EXPECT_GT(values, 10u);
  EXPECT_GT(texts.size() - values, 10u);
}

// Texts one of whose sums leaves 64 bits: each is refused, whether the
// host's 128-bit sums give a value or a range error; a number just inside
// the bounds is read.
TEST_F(TemporalTextProgramTest, DurationTextsPastSixtyFourBitsAreRefused) {
  const struct {
    const char* text;
    bool refused;
  } cases[] = {
      {"PT9223372036854775807S", false},       {"PT9223372036854775807.999999999S", false},
      {"PT9223372036854775808S", true},        {"-PT9223372036854775807.5S", false},
      {"-PT9223372036854775808S", true},       {"PT2562047788015215H", false},
      {"PT2562047788015216H", true},           {"PT153722867280912930M", false},
      {"PT153722867280912931M", true},         {"P768614336404564650Y", false},
      {"P768614336404564651Y", true},          {"P9223372036854775807M", false},
      {"P9223372036854775808M", true},         {"P9223372036854775807D", false},
      {"P1317624576693539401W", false},        {"P1317624576693539402W", true},
      {"PT1M9223372036854775807S", true},      {"P1.5DT9223372036854732607S", false},
      {"P1.5DT9223372036854732608S", true},    {"P0-0-9223372036854775807T0:0:0.5", false},
      {"P768614336404564651-0-0T0:0:0", true}, {"P99999999999999999999999999999999999999999D", true},
      {"P768614336404564650YT1S", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ResidentTemporalValueProgramRequest request{{{Family::Duration, in::String{c.text}}}, {}};
    auto got = device_temporal_value_program(device_, request, {});
    if (c.refused) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), types::ErrorCode::GpuAdmissionFailure) << got.error().message();
      continue;
    }
    auto want = execution::execute_cpu_temporal_value_program(request, {});
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(want) << want.error().message();
    EXPECT_EQ(*got, *want);
  }
}

// Random duration texts: units in random order and parts, or six numbers
// around "T"; signs, fractions,
// a quarter of them with one byte changed, every number of six digits or
// fewer.
TEST_F(TemporalTextProgramTest, RandomDurationTextsEqualTheCpuReference) {
  std::mt19937_64 rng(8989);
  static const char units[] = "YMWDHMS";
  static const char alphabet[] = "0123456789PTYMWDHS+-.:";
  ResidentTemporalValueProgramRequest request;
  std::vector<std::string> texts;
  for (int k = 0; k < 6000; ++k) {
    std::string text = std::string(rng() % 4 == 0 ? "-" : "") + "P";
    if (rng() % 5 == 0) {
      // Six numbers around "T", the last with a fraction now and then.
      for (int p = 0; p < 6; ++p) {
        if (p > 0) text += p == 3 ? "T" : p < 3 ? "-" : ":";
        text += std::string(p > 2 && rng() % 5 == 0 ? "-" : "") + std::to_string(rng() % 100000);
      }
      if (rng() % 2 == 0) text += "." + std::to_string(rng() % 1000000000);
    } else {
      const int parts = 1 + static_cast<int>(rng() % 4);
      bool time = false;
      for (int p = 0; p < parts; ++p) {
        if (!time && rng() % 3 == 0) text += "T", time = true;
        text += std::string(rng() % 5 == 0 ? "-" : "") + std::to_string(rng() % 100000);
        if (rng() % 4 == 0) text += "." + std::to_string(rng() % 1000000000);
        text += units[rng() % 7];
      }
    }
    if (rng() % 4 == 0) {
      const std::size_t at = rng() % text.size();
      const char c = alphabet[rng() % (sizeof(alphabet) - 1)];
      switch (rng() % 3) {
        case 0: text[at] = c; break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, c); break;
      }
    }
    // A change that joins a number to its fraction may leave 64 bits, which
    // the device refuses (above).
    std::size_t run = 0, longest = 0;
    for (const char c : text) longest = std::max(longest, run = c >= '0' && c <= '9' ? run + 1 : 0);
    if (longest >= 7) continue;
    texts.push_back(text);
    request.invocations.push_back({Family::Duration, in::String{text}});
  }
  auto got = device_temporal_value_program(device_, request, {});
  auto want = execution::execute_cpu_temporal_value_program(request, {});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(want) << want.error().message();
  ASSERT_EQ(got->size(), want->size());
  std::size_t values = 0;
  for (std::size_t r = 0; r < want->size(); ++r) {
    EXPECT_EQ((*got)[r], (*want)[r]) << "text '" << texts[r] << "'";
    values += std::holds_alternative<execution::DurationValue>((*want)[r]);
  }
  EXPECT_GT(values, texts.size() / 10);
  EXPECT_LT(values, texts.size());
}

std::string two_digits(std::int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// Local seconds since 1970 as an extended ISO date and clock.
std::string wall_clock_text(std::int64_t local) {
  std::int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  const std::int64_t second = local - days * 86400;
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return std::to_string(year) + "-" + two_digits(month) + "-" + two_digits(day) + "T" + two_digits(second / 3600) +
         ":" + two_digits(second / 60 % 60) + ":" + two_digits(second % 60);
}

// An offset as the grammar writes it, its seconds only when it has some.
std::string offset_text(std::int32_t offset) {
  const std::int32_t m = offset < 0 ? -offset : offset;
  std::string t = std::string(offset < 0 ? "-" : "+") + two_digits(m / 3600) + ":" + two_digits(m / 60 % 60);
  if (m % 60 != 0) t += ":" + two_digits(m % 60);
  return t;
}

// Datetimes in named zones: shapes, zone names the database knows or not,
// declared offsets that agree, choose or disagree, and the ends of the
// years the zones cover.
TEST_F(TemporalTextProgramTest, NamedZoneEdgeTextsEqualTheCpuReferenceForEveryConstructor) {
  expect_program_matches({
      "2024-06-01T12:00[Europe/Berlin]",
      "2024-06-01T12:00+02:00[Europe/Berlin]",
      "2024-06-01T12:00+01:00[Europe/Berlin]",
      "2024-06-01T10:00Z[Europe/Berlin]",
      "2024-06-01T12:00z[Europe/London]",
      "2024-01-01T12:00Z[Europe/London]",
      "2024-03-31T02:30[Europe/Berlin]",
      "2024-03-31T02:30+01:00[Europe/Berlin]",
      "2024-03-31T02:30+02:00[Europe/Berlin]",
      "2024-03-31T01:59:59.999999999[Europe/Berlin]",
      "2024-03-31T03:00[Europe/Berlin]",
      "2024-10-27T02:30[Europe/Berlin]",
      "2024-10-27T02:30+01:00[Europe/Berlin]",
      "2024-10-27T02:30+02:00[Europe/Berlin]",
      "2024-10-27T02:30+03:00[Europe/Berlin]",
      "2024-10-27T02:30+0100[Europe/Berlin]",
      "2024-10-27T02:30+01[Europe/Berlin]",
      "2024-10-27t02:30:00.5+02:00[Europe/Berlin]",
      "2024-11-03T01:30-04:00[America/New_York]",
      "2024-11-03T01:30-05:00[America/New_York]",
      "2024-11-03T01:30[America/New_York]",
      "2024-03-10T02:30[America/New_York]",
      "2011-12-30T12:00[Pacific/Apia]",
      "2011-12-29T12:00[Pacific/Apia]",
      "2024-04-07T01:45[Australia/Lord_Howe]",
      "2024-04-07T01:45+11:00[Australia/Lord_Howe]",
      "2024-04-07T01:45+10:30[Australia/Lord_Howe]",
      "1972-01-01T00:00[Africa/Monrovia]",
      "1971-12-31T23:59:59-00:44:30[Africa/Monrovia]",
      "2024W221T12:00[Europe/Berlin]",
      "2024-153T12:00[Europe/Berlin]",
      "20240601T120000[Europe/Berlin]",
      "2024-06-01T12[Europe/Berlin]",
      "1800-01-01T00:00[Europe/Berlin]",
      "1800-01-01T00:00[Asia/Tokyo]",
      "1799-12-31T12:00[Europe/Berlin]",
      "2201-01-01T00:00[Etc/UTC]",
      "2200-12-30T23:59:59[Asia/Tokyo]",
      "2024-06-01T12:00[Etc/UTC]",
      "2024-06-01T12:00[Etc/GMT+5]",
      "2024-06-01T12:00[UTC]",
      // Zones whose names read as a fixed offset, or spell one another way.
      "2024-06-01T12:00[GMT]",
      "2024-06-01T12:00[UCT]",
      "2024-06-01T12:00[Zulu]",
      "2024-06-01T12:00[GMT0]",
      "2024-06-01T12:00[Z]",
      "2024-06-01T12:00[z]",
      "2024-06-01T12:00[Etc/GMT]",
      "2024-06-01T12:00[Universal]",
      "2024-06-01T12:00[+01:00]",
      "2024-06-01T12:00+00:00[UTC]",
      "2024-06-01T12:00[Nowhere/Atlantis]",
      "2024-06-01T12:00[europe/berlin]",
      "2024-06-01T12:00[Europe/Berlin ]",
      "2024-06-01T12:00[]",
      "[Europe/Berlin]",
      "T12:00[Europe/Berlin]",
      "2024-06-01[Europe/Berlin]",
      "2024-06-01T[Europe/Berlin]",
      "2024-06-01T12:00[[Europe/Berlin]",
      "2024-06-01T12:00[Europe[/Berlin]",
      "2024-06-01T12:00[Europe/Berlin]]",
      "2024-06-01T12:00]Europe/Berlin]",
      "2024-06-01T12:00Europe/Berlin]",
      "2024-06-01T12:00[Europe/Berlin]x",
      "2024-06-01T12:00+02:00Z[Europe/Berlin]",
      "2024-06-01T12:00+19:00[Europe/Berlin]",
      "2024-06-01T24:00[Europe/Berlin]",
      "2024-06-01T12:00:60[Europe/Berlin]",
      "2024-02-30T12:00[Europe/Berlin]",
      "+2024-06-01T12:00[Europe/Berlin]",
      "2024-06-01tT12:00[Europe/Berlin]",
      "2024-06-01T12:00[Europe/Berlin][Europe/Paris]",
  });
}

// Pinned instants: the zone's offset in force, and a declared offset
// choosing the later of a repeated hour.
TEST_F(TemporalTextProgramTest, NamedZoneTextsGiveTheirInstants) {
  const ResidentTemporalValueProgramRequest request{
      {{Family::DateTime, in::String{"2024-06-01T12:00[Europe/Berlin]"}},
       {Family::DateTime, in::String{"2024-10-27T02:30+01:00[Europe/Berlin]"}},
       {Family::DateTime, in::String{"2024-10-27T02:30[Europe/Berlin]"}}},
      {}};
  auto got = device_temporal_value_program(device_, request, {});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], ResidentTemporalValue(out::NamedDateTime{1'717'236'000, 0, "Europe/Berlin"}));
  EXPECT_EQ((*got)[1], ResidentTemporalValue(out::NamedDateTime{1'729'992'600, 0, "Europe/Berlin"}));
  EXPECT_EQ((*got)[2], ResidentTemporalValue(out::InvalidArgument{}));
}

// Every change of offset from 1900 to 2100 in zones with summer time, odd
// offsets, changes of standard offset, double changes and half-hour summer
// time: the wall clocks at the edges of both sides and inside any gap or
// overlap, without an offset, with each side's offset, with one the zone
// never has there, and as UTC.
TEST_F(TemporalTextProgramTest, WallClocksAroundEveryChangeEqualTheCpuReference) {
  constexpr std::int64_t k1900 = -2'208'988'800, k2100 = 4'102'444'800;
  std::size_t values = 0, rejected = 0;
  for (const char* zone : {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kathmandu", "Pacific/Apia",
                           "Africa/Casablanca", "Europe/Dublin", "Pacific/Chatham", "Asia/Gaza", "Europe/Moscow",
                           "America/Santiago", "Antarctica/Troll", "Africa/Monrovia"}) {
    SCOPED_TRACE(zone);
    const auto rules = execution::cached_named_zone_rules(zone);
    ASSERT_TRUE(rules);
    ResidentTemporalValueProgramRequest request;
    for (std::size_t k = 1; k < rules->intervals.size(); ++k) {
      const std::int64_t at = rules->intervals[k].start;
      if (at < k1900 || at > k2100) continue;
      const std::int32_t before = rules->intervals[k - 1].offset, after = rules->intervals[k].offset;
      const std::int32_t lo = std::min(before, after), hi = std::max(before, after);
      for (std::int64_t local : {at + lo - 1, at + lo, at + (lo + hi) / 2, at + hi - 1, at + hi}) {
        const std::string clock = wall_clock_text(local);
        for (const std::string& offset :
             {std::string(), offset_text(before), offset_text(after), offset_text(hi + 900), std::string("Z")})
          request.invocations.push_back({Family::DateTime, in::String{clock + offset + "[" + zone + "]"}});
      }
    }
    ASSERT_GT(request.invocations.size(), 0u);
    auto got = device_temporal_value_program(device_, request, {});
    auto want = execution::execute_cpu_temporal_value_program(request, {});
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(want) << want.error().message();
    ASSERT_EQ(got->size(), want->size());
    for (std::size_t r = 0; r < want->size(); ++r) {
      EXPECT_EQ((*got)[r], (*want)[r]) << std::get<in::String>(request.invocations[r].input).text;
      (std::holds_alternative<out::InvalidArgument>((*want)[r]) ? rejected : values) += 1;
    }
  }
  // Both sides of the rule are reached: instants, and skipped, repeated or
  // mismatched wall clocks.
  EXPECT_GT(values, 1000u);
  EXPECT_GT(rejected, 1000u);
}

// Datetime texts in named zones from random parts, a quarter of them with one
// byte changed.
std::string random_zoned_text(std::mt19937_64& rng) {
  auto pick = [&](std::initializer_list<const char*> options) {
    return std::string(*(options.begin() + rng() % options.size()));
  };
  auto two = [&](int bound) { return two_digits(static_cast<std::int64_t>(rng() % bound)); };
  const long year = 1795 + static_cast<long>(rng() % 410);  // up to 2204
  std::string month = two(14), day = two(33);
  if (year == 2200 && month == "12" && day > "30") day = "30";  // the table's last day is the host's
  std::string clock = two(25) + ":" + two(61);
  if (rng() % 2) clock += ":" + two(61) + (rng() % 2 ? "." + std::to_string(rng() % 1000000000) : "");
  const std::string offset = pick({"", "", "Z", "+", "-"});
  const std::string declared =
      offset == "+" || offset == "-" ? offset + two(15) + pick({":00", ":30", "", ":45", ":15:30"}) : offset;
  const std::string zone = pick({"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kolkata",
                                 "Pacific/Apia", "Europe/Dublin", "Nowhere/Atlantis", "Etc/UTC", "UTC", ""});
  std::string text = std::to_string(year) + "-" + month + "-" + day + "T" + clock + declared + "[" + zone + "]";
  if (rng() % 4 == 0) {
    static const char alphabet[] = "0123456789-+:.TZz[]/";
    const std::size_t at = rng() % text.size();
    const char c = alphabet[rng() % (sizeof(alphabet) - 1)];
    switch (rng() % 3) {
      case 0: text[at] = c; break;
      case 1: text.erase(at, 1); break;
      default: text.insert(at, 1, c); break;
    }
  }
  return text;
}

TEST_F(TemporalTextProgramTest, RandomNamedZoneTextsEqualTheCpuReferenceForEveryConstructor) {
  std::mt19937_64 rng(8989);
  std::vector<std::string> texts;
  for (int k = 0; k < 4000; ++k) texts.push_back(random_zoned_text(rng));
  // Only the datetime constructor reads a zone: a value in every 40 rows
  // is about one in eight of its texts.
  expect_program_matches(texts, 40);
}

// A datetime map of a year, month, day and hour in a zone.
ResidentTemporalValueInvocation zoned_map(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                                          std::string_view zone) {
  std::vector<std::uint8_t> b = {1, 5};
  auto put = [&](const void* p, std::size_t n) {
    const auto* c = static_cast<const std::uint8_t*>(p);
    b.insert(b.end(), c, c + n);
  };
  const std::pair<std::uint8_t, std::int64_t> fields[] = {{1, year}, {2, month}, {3, day}, {9, hour}};
  for (const auto& [key, v] : fields) {
    b.push_back(key);
    b.push_back(1);
    put(&v, 8);
  }
  b.push_back(15);
  b.push_back(3);
  const auto n = static_cast<std::uint32_t>(zone.size());
  put(&n, 4);
  put(zone.data(), n);
  return {Family::DateTime, in::Map{std::move(b)}};
}

// Durations between datetimes placed through one program's table: texts and
// maps in named zones share the zone indices their records carry.
TEST_F(TemporalTextProgramTest, DurationsBetweenNamedZoneTextsEqualTheCpuReference) {
  const ResidentTemporalValueProgramRequest request{
      {zoned_map(2024, 6, 1, 12, "Asia/Tokyo"),
       {Family::DateTime, in::String{"2024-10-27T02:30+02:00[Europe/Berlin]"}},
       {Family::DateTime, in::String{"2024-11-03T01:30-05:00[America/New_York]"}},
       {Family::Duration, in::DurationBetween{execution::ResidentTemporalDurationMode::Between, 1, 2}},
       {Family::Duration, in::DurationBetween{execution::ResidentTemporalDurationMode::InSeconds, 2, 1}},
       {Family::LocalDateTime, in::String{"2024-03-31T02:30"}},
       {Family::Duration, in::DurationBetween{execution::ResidentTemporalDurationMode::Between, 5, 1}},
       {Family::DateTime, in::String{"2024-06-01T12:00[Asia/Tokyo]"}},
       {Family::Duration, in::DurationBetween{execution::ResidentTemporalDurationMode::InDays, 2, 5}},
       {Family::Duration, in::DurationBetween{execution::ResidentTemporalDurationMode::Between, 0, 1}},
       {Family::Duration, in::DurationBetween{execution::ResidentTemporalDurationMode::Between, 7, 0}},
       {Family::Duration, in::DurationBetween{execution::ResidentTemporalDurationMode::Between, 0, 2}},
       // A zone named as a fixed offset is published at that offset.
       {Family::DateTime, in::String{"2024-10-27T01:00[UTC]"}},
       {Family::Duration, in::DurationBetween{execution::ResidentTemporalDurationMode::Between, 12, 1}},
       {Family::Duration, in::DurationBetween{execution::ResidentTemporalDurationMode::InSeconds, 5, 12}},
       {Family::DateTime, in::String{"2024-10-27T01:00[GMT]"}},
       {Family::Duration, in::DurationBetween{execution::ResidentTemporalDurationMode::Between, 15, 1}},
       {Family::Duration, in::DurationBetween{execution::ResidentTemporalDurationMode::InSeconds, 5, 15}},
       {Family::DateTime, in::String{"2024-10-27T01:00[Zulu]"}},
       {Family::Duration, in::DurationBetween{execution::ResidentTemporalDurationMode::Between, 18, 2}}},
      {}};
  auto got = device_temporal_value_program(device_, request, {});
  auto want = execution::execute_cpu_temporal_value_program(request, {});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(want) << want.error().message();
  EXPECT_EQ(*got, *want);
}

}  // namespace
}  // namespace qv::gpu::temporal_text_test
