// Dates, times and datetimes read from ISO text on the device, beside the CPU
// reference: every value and every rejected text is the reference's, and
// texts the device leaves to the host are refused.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "execution/cpu/cpu_temporal_value.h"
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
  void expect_program_matches(const std::vector<std::string>& texts) {
    ResidentTemporalValueProgramRequest request;
    for (const auto& text : texts)
      for (Family f : kTextFamilies) {
        // A named zone is the host's: those are checked on their own.
        if (f == Family::DateTime && !text.empty() && text.back() == ']') continue;
        // Every other text is the kernel's to read or refuse.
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
    EXPECT_GT(values, request.invocations.size() / 20);
    EXPECT_LT(values, request.invocations.size());
  }

  tensor::MetalDevice device_ = strict_device();
};

// The kernel reads the shared grammar: week, ordinal and basic dates, a
// lower-case separator, hour-only and second offsets are its own to read, and
// texts the grammar refuses (a one-digit hour, ten fraction digits, "+2" as a
// month, a leap second, offsets past 18 hours) are its own to refuse; only a
// datetime in a named zone is the host's.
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
      {Family::DateTime, "2024-02-29T12:00[Europe/Paris]", false},
      {Family::DateTime, "2024-02-29T12:00+01:00[Europe/Paris]", false},
      {Family::Date, "2024-02-29", true},
      {Family::Date, "2024-02-30", true},
      {Family::LocalTime, "12:30:00.123456789", true},
      {Family::Time, "12:00+01:00", true},
      {Family::LocalDateTime, "2024-02-29T12:00", true},
      {Family::DateTime, "2024-02-29T12:00+01:00", true},
      {Family::DateTime, "2024-02-29T12:00", true},
      {Family::Duration, "P1D", false},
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

// Texts the host reads with its zone rules or its duration grammar: the
// device refuses the program, so the host answers it.
TEST_F(TemporalTextProgramTest, NamedZonesAndDurationTextsAreRefused) {
  for (const ResidentTemporalValueInvocation& i : std::vector<ResidentTemporalValueInvocation>{
           {Family::DateTime, in::String{"2024-03-31T03:30+02:00[Europe/Paris]"}},
           {Family::DateTime, in::String{"2024-03-31T03:30Z[UTC]"}},
           {Family::Duration, in::String{"P1M2DT3S"}},
       }) {
    const ResidentTemporalValueProgramRequest request{{{Family::Date, in::String{"2024-01-01"}}, i}, {}};
    auto got = device_temporal_value_program(device_, request, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), types::ErrorCode::GpuAdmissionFailure) << got.error().message();
  }
}

}  // namespace
}  // namespace qv::gpu::temporal_text_test
