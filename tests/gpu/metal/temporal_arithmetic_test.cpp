// Temporal arithmetic on the device against the CPU reference: values plus
// and minus durations over month ends, leap days, midnight and nanosecond
// carries, durations combined and scaled, range rows, nulls, the first
// failing obligation of type and range errors, the programs the device
// refuses, the checks of every record word the host decodes, and scans of an
// image's nodes reading their temporal, duration and number properties.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "execution/backend/resident_temporal_arithmetic_functions.h"
#include "execution/cpu/cpu_temporal_arithmetic.h"
#include "execution/result/value.h"
#include "gpu/metal/device_fixture.h"
#include "gpu/metal/temporal_arithmetic.h"
#include "gpu/mtl/device.h"

namespace qv::gpu::temporal_arithmetic_test {
namespace {

using execution::ResidentTemporalArithmeticInstruction;
using execution::ResidentTemporalArithmeticOperand;
using execution::ResidentTemporalArithmeticRequest;
using execution::ResidentTemporalArithmeticSource;
using execution::ResidentTemporalValueInvocation;
using Family = execution::ResidentTemporalValueFunction;
using VT = execution::ResidentTemporalArithmeticValueType;
using Op = execution::ResidentTemporalArithmeticOperation;
using Kind = execution::ResidentTemporalArithmeticStatus::Kind;
namespace in = execution::temporal_input;
namespace operand = execution::temporal_arithmetic_operand;
namespace fn = execution::temporal_arithmetic_function;
namespace source = execution::temporal_arithmetic_source;
namespace rows = execution::temporal_arithmetic_rows;

tensor::MetalDevice strict_device() {
  mtl::DeviceOptions o;
  o.strict = true;
  return tensor::MetalDevice::over(mtl::Device::create(o));
}

struct Field {
  std::string_view key;
  std::int64_t value;
};

source::Literal map_of(Family f, const std::vector<Field>& fields) {
  std::vector<std::uint8_t> b = {1, static_cast<std::uint8_t>(fields.size())};
  for (const Field& e : fields) {
    b.push_back(execution::resident_temporal_map_key_code(e.key));
    b.push_back(1);
    const auto* c = reinterpret_cast<const std::uint8_t*>(&e.value);
    b.insert(b.end(), c, c + 8);
  }
  return source::Literal{ResidentTemporalValueInvocation{f, in::Map{std::move(b)}}};
}
source::Literal date(std::int64_t y, std::int64_t m, std::int64_t d) {
  return map_of(Family::Date, {{"year", y}, {"month", m}, {"day", d}});
}
source::Literal duration(std::vector<Field> fields) { return map_of(Family::Duration, fields); }

ResidentTemporalArithmeticInstruction ins(Op op, ResidentTemporalArithmeticOperand l,
                                          ResidentTemporalArithmeticOperand r, VT out) {
  return {op, std::move(l), std::move(r), out};
}
operand::Register reg(std::uint16_t r) { return {r}; }

struct Program {
  Program(std::vector<ResidentTemporalArithmeticSource> s, std::vector<ResidentTemporalArithmeticInstruction> i,
          std::vector<execution::ResidentTemporalArithmeticOutput> o,
          std::optional<std::array<std::int64_t, 3>> r = std::nullopt)
      : sources(std::move(s)), instructions(std::move(i)), outputs(std::move(o)), range(r) {}
  std::vector<ResidentTemporalArithmeticSource> sources;
  std::vector<ResidentTemporalArithmeticInstruction> instructions;
  std::vector<execution::ResidentTemporalArithmeticOutput> outputs;
  std::optional<std::array<std::int64_t, 3>> range;  // start, end, step
};

ResidentTemporalArithmeticRequest build(Program p) {
  execution::ResidentTemporalArithmeticRows from = rows::Scans{};
  if (p.range) from = rows::Range{{(*p.range)[0], (*p.range)[1], (*p.range)[2], {true, true, true}, 1 << 20}};
  const execution::ResidentTemporalArithmeticCapacities capacities{
      0, 1 << 20, static_cast<std::uint16_t>(p.sources.size() + p.instructions.size()),
      static_cast<std::uint16_t>(p.outputs.size())};
  auto request = ResidentTemporalArithmeticRequest::build({}, {1, 2}, types::LayerMask{7}, {}, std::move(p.sources),
                                                          std::move(p.instructions), std::move(p.outputs), capacities,
                                                          10, std::move(from));
  EXPECT_TRUE(request) << request.error().message();
  return std::move(*request);
}

// The device's result is the reference's in everything but the backend it
// names; both pass publication for their own backend.
void expect_reference(const tensor::MetalDevice& device, const ResidentTemporalArithmeticRequest& request,
                      const std::string& what) {
  auto got = device_temporal_arithmetic(device, request, {});
  ASSERT_TRUE(got) << what << ": " << got.error().message();
  auto want = execution::execute_cpu_temporal_arithmetic(execution::ResidentReference{}, request, {});
  ASSERT_TRUE(want) << what << ": " << want.error().message();
  EXPECT_EQ(got->status, want->status) << what;
  EXPECT_EQ(got->relation_rows, want->relation_rows) << what;
  EXPECT_EQ(got->columns, want->columns) << what;
  ASSERT_EQ(got->receipts.size(), want->receipts.size()) << what;
  for (std::size_t i = 0; i < got->receipts.size(); ++i) {
    EXPECT_EQ(got->receipts[i].obligation, want->receipts[i].obligation) << what << " receipt " << i;
    EXPECT_EQ(got->receipts[i].input_cardinality, want->receipts[i].input_cardinality) << what << " receipt " << i;
    EXPECT_EQ(got->receipts[i].output_cardinality, want->receipts[i].output_cardinality) << what << " receipt " << i;
  }
  EXPECT_TRUE(execution::validate_temporal_arithmetic_for_publication(*got, request, 1)) << what;
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct Case {
  std::string name;
  Program program;
};

std::vector<Case> cases() {
  const auto ldt = [](std::int64_t y, std::int64_t m, std::int64_t d, std::int64_t h, std::int64_t ns) {
    return map_of(Family::LocalDateTime, {{"year", y}, {"month", m}, {"day", d}, {"hour", h}, {"nanosecond", ns}});
  };
  const auto clock = [](Family f, std::int64_t h, std::int64_t ns) {
    return map_of(f, {{"hour", h}, {"nanosecond", ns}});
  };
  const auto add = [](VT t) { return ins(Op::Add, reg(0), reg(1), t); };
  const auto sub = [](VT t) { return ins(Op::Subtract, reg(0), reg(1), t); };
  return {
      {"month end clamps forward", {{date(2024, 1, 31), duration({{"months", 1}})}, {add(VT::Date)}, {{2, VT::Date}}}},
      {"month end clamps back", {{date(2023, 3, 31), duration({{"months", 1}})}, {sub(VT::Date)}, {{2, VT::Date}}}},
      {"leap day to a common year",
       {{date(2024, 2, 29), duration({{"years", 1}, {"days", -1}})}, {add(VT::Date)}, {{2, VT::Date}}}},
      {"whole days of seconds, toward zero",
       {{date(2024, 3, 1), duration({{"hours", -47}, {"nanoseconds", -5}})}, {add(VT::Date)}, {{2, VT::Date}}}},
      {"duration first", {{duration({{"days", 1}}), date(2024, 2, 28)}, {add(VT::Date)}, {{2, VT::Date}}}},
      {"local time around midnight",
       {{clock(Family::LocalTime, 23, 999'999'999), duration({{"days", 5}, {"nanoseconds", 2}})},
        {add(VT::LocalTime)},
        {{2, VT::LocalTime}}}},
      {"time back past midnight keeps its offset",
       {{clock(Family::Time, 0, 1), duration({{"seconds", -kMax}, {"nanoseconds", 3}})},
        {sub(VT::Time)},
        {{2, VT::Time}}}},
      {"local datetime months, days and a nanosecond borrow",
       {{ldt(2024, 1, 31, 23, 5), duration({{"months", 1}, {"days", 1}, {"nanoseconds", -9}})},
        {add(VT::LocalDateTime)},
        {{2, VT::LocalDateTime}}}},
      {"local datetime past the zone-aware years",
       {{ldt(262142, 12, 31, 23, 0), duration({{"hours", 1}})}, {add(VT::LocalDateTime)}, {{2, VT::LocalDateTime}}}},
      {"durations add with a carry",
       {{duration({{"seconds", 1}, {"nanoseconds", 999'999'999}}), duration({{"months", 2}, {"nanoseconds", 3}})},
        {add(VT::Duration)},
        {{2, VT::Duration}}}},
      {"durations subtract with a borrow",
       {{duration({{"seconds", 1}}), duration({{"nanoseconds", 1}, {"months", -5}})},
        {sub(VT::Duration)},
        {{2, VT::Duration}}}},
      {"months overflow",
       {{duration({{"months", kMax}}), duration({{"months", 1}})}, {add(VT::Duration)}, {{2, VT::Duration}}}},
      {"seconds overflow without a carry",
       {{duration({{"seconds", kMax}}), duration({{"seconds", 1}})}, {add(VT::Duration)}, {{2, VT::Duration}}}},
      {"date years leave the calendar",
       {{date(2024, 1, 1), duration({{"months", kMax}})}, {add(VT::Date)}, {{2, VT::Date}}}},
      {"scaled by a constant, negative",
       {{duration({{"days", 1}, {"seconds", -7}, {"nanoseconds", 999'999'999}})},
        {ins(Op::Multiply, reg(0), operand::Integer{-3'000'000'007}, VT::Duration),
         ins(Op::Multiply, operand::Integer{2}, reg(0), VT::Duration)},
        {{1, VT::Duration}, {2, VT::Duration}}}},
      {"scaled past 64 bits",
       {{duration({{"days", kMax / 2 + 1}})},
        {ins(Op::Multiply, reg(0), operand::Integer{2}, VT::Duration)},
        {{1, VT::Duration}}}},
      {"null operands",
       {{date(2024, 1, 1)},
        {ins(Op::Add, reg(0), operand::Null{}, VT::Date),
         ins(Op::Multiply, operand::Null{}, operand::Integer{3}, VT::Integer)},
        {{1, VT::Date}}}},
      {"an invalid constant fails its source",
       {{map_of(Family::Date, {{"month", 2}}), duration({{"days", 1}})}, {add(VT::Date)}, {{2, VT::Date}}}},
      {"a failed row fails what reads it, the first failure reported",
       {{duration({{"months", kMax}})},
        {ins(Op::Add, reg(0), reg(0), VT::Duration), ins(Op::Add, reg(1), reg(0), VT::Duration)},
        {{2, VT::Duration}}}},
      {"range rows scale a month",
       {{date(2000, 1, 31), duration({{"months", 1}}), source::RowItem{VT::Integer}},
        {ins(Op::Multiply, reg(1), reg(2), VT::Duration), ins(Op::Add, reg(0), reg(3), VT::Date)},
        {{4, VT::Date}, {3, VT::Duration}},
        std::array<std::int64_t, 3>{-400, 400, 3}}},
      {"range rows overflow on a late row",
       {{duration({{"seconds", kMax / 3}}), source::RowItem{VT::Integer}},
        {ins(Op::Multiply, reg(0), reg(1), VT::Duration)},
        {{2, VT::Duration}},
        std::array<std::int64_t, 3>{1, 5, 1}}},
      {"an empty range",
       {{duration({{"days", 1}}), source::RowItem{VT::Integer}},
        {ins(Op::Multiply, reg(0), reg(1), VT::Duration)},
        {{2, VT::Duration}},
        std::array<std::int64_t, 3>{5, 1, 1}}},
      {"halved, the fractions carried down",
       {{duration({{"months", 3}, {"days", 1}, {"seconds", 1}, {"nanoseconds", 1}})},
        {ins(Op::Divide, reg(0), operand::Integer{2}, VT::Duration),
         ins(Op::Divide, reg(0), operand::Integer{-7}, VT::Duration)},
        {{1, VT::Duration}, {2, VT::Duration}}}},
      {"scaled by floats",
       {{duration({{"months", 1}, {"days", -3}, {"seconds", 7}, {"nanoseconds", 999'999'999}})},
        {ins(Op::Multiply, reg(0), operand::FloatBits{std::bit_cast<std::uint64_t>(1.5)}, VT::Duration),
         ins(Op::Multiply, operand::FloatBits{std::bit_cast<std::uint64_t>(-0.1)}, reg(0), VT::Duration),
         ins(Op::Divide, reg(0), operand::FloatBits{std::bit_cast<std::uint64_t>(3.3e-7)}, VT::Duration)},
        {{1, VT::Duration}, {2, VT::Duration}, {3, VT::Duration}}}},
      {"divided by zero",
       {{duration({{"days", 1}})}, {ins(Op::Divide, reg(0), operand::Integer{0}, VT::Duration)}, {{1, VT::Duration}}}},
      {"divided by negative zero",
       {{duration({{"days", 1}})},
        {ins(Op::Divide, reg(0), operand::FloatBits{std::bit_cast<std::uint64_t>(-0.0)}, VT::Duration)},
        {{1, VT::Duration}}}},
      {"a float past 64 bits",
       {{duration({{"seconds", 1}})},
        {ins(Op::Multiply, reg(0), operand::FloatBits{std::bit_cast<std::uint64_t>(1e19)}, VT::Duration)},
        {{1, VT::Duration}}}},
      {"a float NaN",
       {{duration({{"seconds", 1}})},
        {ins(Op::Multiply, reg(0), operand::FloatBits{0x7FF8000000000001}, VT::Duration)},
        {{1, VT::Duration}}}},
      {"range rows divide a year",
       {{duration({{"years", 1}, {"nanoseconds", 5}}), source::RowItem{VT::Integer}},
        {ins(Op::Divide, reg(0), reg(1), VT::Duration)},
        {{2, VT::Duration}},
        std::array<std::int64_t, 3>{-9, 9, 1}}},
      {"an invalid constant fails an empty range too",
       {{map_of(Family::Date, {{"day", 2}}), source::RowItem{VT::Integer}},
        {ins(Op::Add, reg(0), operand::Null{}, VT::Date)},
        {{2, VT::Date}},
        std::array<std::int64_t, 3>{5, 1, 1}}},
  };
}

TEST(DeviceTemporalArithmetic, AnswersAsTheReference) {
  const auto device = strict_device();
  for (auto& c : cases()) expect_reference(device, build(std::move(c.program)), c.name);
}

TEST(DeviceTemporalArithmetic, RandomProgramsAnswerAsTheReference) {
  const auto device = strict_device();
  std::mt19937_64 random(89);
  const auto pick = [&](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(random);
  };
  // Fields near the ends of their ranges now and then.
  const auto wide = [&](std::int64_t small) { return pick(0, 7) == 0 ? pick(-kMax, kMax) : pick(-small, small); };
  const Family families[] = {Family::Date, Family::LocalTime, Family::Time, Family::LocalDateTime};
  const VT types[] = {VT::Date, VT::LocalTime, VT::Time, VT::LocalDateTime};
  int answered = 0, failed = 0;
  for (int round = 0; round < 200; ++round) {
    const std::size_t f = static_cast<std::size_t>(pick(0, 3));
    std::vector<Field> fields;
    if (f != 1 && f != 2) fields = {{"year", pick(-3000, 3000)}, {"month", pick(1, 12)}, {"day", pick(1, 28)}};
    if (f != 0) fields.push_back({"nanosecond", pick(0, 999'999'999)});
    Program p{
        {map_of(families[f], fields),
         duration({{"months", wide(300)},
                   {"days", wide(4000)},
                   {"seconds", wide(1'000'000)},
                   {"nanoseconds", wide(3'000'000'000)}}),
         source::RowItem{VT::Integer}},
        {ins(Op::Multiply, reg(2), reg(1), VT::Duration),
         ins(pick(0, 1) ? Op::Add : Op::Subtract, reg(0), reg(3), types[f]), ins(Op::Add, reg(3), reg(1), VT::Duration),
         ins(pick(0, 1) ? Op::Multiply : Op::Divide, reg(5),
             operand::FloatBits{std::bit_cast<std::uint64_t>(std::uniform_real_distribution<double>(-1e3, 1e3)(random) *
                                                             (pick(0, 3) == 0 ? 1e-9 : 1.0))},
             VT::Duration),
         ins(Op::Divide, reg(3), operand::Integer{pick(0, 1) ? pick(1, 1000) : pick(-1000, -1)}, VT::Duration)},
        {{4, types[f]}, {5, VT::Duration}, {6, VT::Duration}, {7, VT::Duration}},
        std::array<std::int64_t, 3>{pick(-50, 0), pick(0, 50), pick(1, 4)}};
    auto request = build(std::move(p));
    auto got = device_temporal_arithmetic(device, request, {});
    // A step past 64 bits whose answer could still fit is refused.
    if (!got && got.error().code() == types::ErrorCode::GpuAdmissionFailure) continue;
    ++answered;
    failed += got && got->status.kind != Kind::Success;
    expect_reference(device, request, fmt::format("round {}", round));
  }
  // Most programs run, and some of them fail.
  EXPECT_GT(answered, 150);
  EXPECT_GT(failed, 10);
  EXPECT_LT(failed, answered);
}

std::vector<execution::ResultValue> items_of(std::vector<types::ScalarValue> scalars) {
  std::vector<execution::ResultValue> out;
  for (auto& v : scalars) out.emplace_back(std::move(v));
  return out;
}

// Rows from a list parameter: items of the register's type, nulls, and
// items of other types, which fail the first instruction that reads them.
TEST(DeviceTemporalArithmetic, ListItemsAnswerAsTheReference) {
  const auto device = strict_device();
  using types::ScalarValue;
  const auto dates = items_of(
      {ScalarValue::date(19'753), ScalarValue::null(), ScalarValue::date(-719'468), ScalarValue::date(11'016)});
  const auto mixed = items_of({ScalarValue::date(19'753), ScalarValue::integer(3), ScalarValue::null()});
  const auto numbers =
      items_of({ScalarValue::float_(1.5), ScalarValue::float_(-0.25), ScalarValue::null(), ScalarValue::float_(0.0)});
  const auto durations = items_of({ScalarValue::duration(types::Duration{1, 2, 3, 999'999'999}), ScalarValue::null(),
                                   ScalarValue::duration(types::Duration{-5, 0, -1, 1})});
  const auto times = items_of({ScalarValue::zoned_time(types::ZonedTime{86'399'999'999'999, -3600}),
                               ScalarValue::local_date_time(types::LocalDateTime{1'709'208'000, 999'999'999})});
  // Texts, one twice, a null; then a text the host refuses and an integer.
  const auto texts =
      items_of({ScalarValue::string("2024-01-31"), ScalarValue::null(), ScalarValue::string("-0044-03-15"),
                ScalarValue::string("2024-01-31"), ScalarValue::string("2024W011")});
  const auto bad_texts = items_of({ScalarValue::string("2024-01-31"), ScalarValue::string("2024-02-30")});
  const auto texts_and_numbers = items_of({ScalarValue::string("2024-01-31"), ScalarValue::integer(3)});
  const auto stamps = items_of({ScalarValue::string("2024-10-27T02:30+01:00[Europe/Berlin]"),
                                ScalarValue::string("2024-06-01T12:00-00:00"), ScalarValue::string("2024-06-01T12:00Z"),
                                ScalarValue::string("2024-06-01T12:00+05:30"), ScalarValue::null()});
  const auto spans = items_of({ScalarValue::string("P1M2DT3.5S"), ScalarValue::string("-P0.5M"), ScalarValue::null()});
  // Datetimes in named zones, at fixed offsets, at a zero offset by its
  // text and in UTC; a null and an item of another type.
  const auto zoned = [](std::int64_t s, const char* zone) {
    return ScalarValue::zoned_date_time({s, 5, types::SharedText::copy_of(zone)});
  };
  const auto instants = items_of({zoned(1'706'702'400, "Europe/Berlin"), zoned(1'729'989'000, "Europe/Berlin"),
                                  zoned(1'706'702'400, "+05:30"), zoned(1'706'702'400, "+00:00"),
                                  zoned(1'706'702'400, "UTC"), ScalarValue::null()});
  const auto instants_and_dates = items_of({zoned(1'706'702'400, "UTC"), ScalarValue::date(3)});
  struct ListCase {
    std::string name;
    std::span<const execution::ResultValue> items;
    VT type;
    Program program;
  };
  const auto month = duration({{"months", 1}, {"nanoseconds", 3}});
  std::vector<ListCase> list_cases = {
      {"datetimes moved by months and between themselves and a constant",
       instants,
       VT::DateTime,
       {{source::RowItem{VT::DateTime}, month, source::Literal{{Family::DateTime, in::String{"2024-03-31T12:00Z"}}}},
        {ins(Op::Add, reg(0), reg(1), VT::DateTime), ins(fn::Between, reg(0), reg(2), VT::Duration),
         ins(fn::Truncate, reg(0), operand::Integer{4 * 16 + 8}, VT::DateTime)},
        {{3, VT::DateTime}, {4, VT::Duration}, {5, VT::DateTime}}}},
      {"a date among datetimes",
       instants_and_dates,
       VT::DateTime,
       {{source::RowItem{VT::DateTime}, month}, {ins(Op::Add, reg(0), reg(1), VT::DateTime)}, {{2, VT::DateTime}}}},
      {"dates plus a month",
       dates,
       VT::Date,
       {{source::RowItem{VT::Date}, month}, {ins(Op::Add, reg(0), reg(1), VT::Date)}, {{2, VT::Date}}}},
      {"an item of another type",
       mixed,
       VT::Date,
       {{source::RowItem{VT::Date}, month}, {ins(Op::Subtract, reg(0), reg(1), VT::Date)}, {{2, VT::Date}}}},
      {"float items divide",
       numbers,
       VT::Float,
       {{month, source::RowItem{VT::Float}}, {ins(Op::Divide, reg(0), reg(1), VT::Duration)}, {{2, VT::Duration}}}},
      {"float items scale",
       numbers,
       VT::Float,
       {{month, source::RowItem{VT::Float}}, {ins(Op::Multiply, reg(1), reg(0), VT::Duration)}, {{2, VT::Duration}}}},
      {"duration items",
       durations,
       VT::Duration,
       {{source::RowItem{VT::Duration}, month},
        {ins(Op::Subtract, reg(0), reg(1), VT::Duration)},
        {{2, VT::Duration}}}},
      {"times of another kind",
       times,
       VT::Time,
       {{source::RowItem{VT::Time}, month}, {ins(Op::Add, reg(1), reg(0), VT::Time)}, {{2, VT::Time}}}},
      {"local datetimes of another kind",
       times,
       VT::LocalDateTime,
       {{source::RowItem{VT::LocalDateTime}, month},
        {ins(Op::Add, reg(0), reg(1), VT::LocalDateTime)},
        {{2, VT::LocalDateTime}}}},
  };
  const auto convert_to = [](std::int64_t family) {
    return ins(fn::Convert, reg(0), operand::Integer{family}, static_cast<VT>(family + 1));
  };
  const std::vector<ListCase> text_cases = {
      {"text items to dates, moved",
       texts,
       fn::Text,
       {{source::RowItem{fn::Text}, month},
        {convert_to(0), ins(Op::Add, reg(2), reg(1), VT::Date)},
        {{2, VT::Date}, {3, VT::Date}}}},
      {"text items the host refuses",
       bad_texts,
       fn::Text,
       {{source::RowItem{fn::Text}}, {convert_to(0)}, {{1, VT::Date}}}},
      {"text items beside numbers",
       texts_and_numbers,
       fn::Text,
       {{source::RowItem{fn::Text}}, {convert_to(0)}, {{1, VT::Date}}}},
      {"datetime text items, moved by seconds",
       stamps,
       fn::Text,
       {{source::RowItem{fn::Text}, duration({{"seconds", -1}})},
        {convert_to(4), ins(Op::Add, reg(2), reg(1), VT::DateTime)},
        {{2, VT::DateTime}, {3, VT::DateTime}}}},
      {"duration text items",
       spans,
       fn::Text,
       {{source::RowItem{fn::Text}, month},
        {convert_to(5), ins(Op::Subtract, reg(2), reg(1), VT::Duration)},
        {{2, VT::Duration}, {3, VT::Duration}}}},
  };
  list_cases.insert(list_cases.end(), text_cases.begin(), text_cases.end());
  for (auto& c : list_cases) {
    const execution::ResidentTemporalArithmeticCapacities capacities{
        0, 64, static_cast<std::uint16_t>(c.program.sources.size() + c.program.instructions.size()),
        static_cast<std::uint16_t>(c.program.outputs.size())};
    auto request = ResidentTemporalArithmeticRequest::build(
        {}, {1, 2}, types::LayerMask{7}, {}, std::move(c.program.sources), std::move(c.program.instructions),
        std::move(c.program.outputs), capacities, 10, rows::ParameterList{"xs", c.items});
    ASSERT_TRUE(request) << c.name << ": " << request.error().message();
    expect_reference(device, *request, c.name);
    // The datetimes' zones are read, not only failed on.
    if (c.type == VT::DateTime && c.items.size() > 2) {
      auto got = device_temporal_arithmetic(device, *request, {});
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->status.kind, Kind::Success) << c.name;
    }
  }
}

// Constants read from texts by the device's text kernel: month ends moved by
// duration texts, fractions of months carried down, clocks wrapped, and
// texts the host refuses (a type error at the first instruction reading
// them), or whose sums overflow.
TEST(DeviceTemporalArithmetic, TextConstantsAnswerAsTheReference) {
  const auto device = strict_device();
  const auto text = [](Family f, const char* t) { return source::Literal{{f, in::String{t}}}; };
  const std::vector<Case> texts = {
      {"a month end moved by a month",
       {{text(Family::Date, "2024-01-31"), text(Family::Duration, "P1M")},
        {ins(Op::Add, reg(0), reg(1), VT::Date), ins(Op::Subtract, reg(2), reg(1), VT::Date)},
        {{2, VT::Date}, {3, VT::Date}}}},
      {"a fraction of a month, scaled",
       {{text(Family::Duration, "-P0.5MT1.000000001S")},
        {ins(Op::Multiply, reg(0), operand::Integer{3}, VT::Duration),
         ins(Op::Divide, reg(0), operand::Integer{-7}, VT::Duration)},
        {{1, VT::Duration}, {2, VT::Duration}}}},
      {"a clock wrapped, a datetime left",
       {{text(Family::LocalTime, "23:59:59.5"), text(Family::Duration, "PT1M-0.25S"),
         text(Family::LocalDateTime, "2024-02-29T23:00")},
        {ins(Op::Add, reg(0), reg(1), VT::LocalTime), ins(Op::Subtract, reg(2), reg(1), VT::LocalDateTime)},
        {{3, VT::LocalTime}, {4, VT::LocalDateTime}}}},
      {"a text the host refuses",
       {{text(Family::Date, "2024-01-31"), text(Family::Duration, "P1M1M")},
        {ins(Op::Add, reg(0), reg(1), VT::Date)},
        {{2, VT::Date}}}},
      {"a date text the host refuses",
       {{text(Family::Date, "2024-02-30"), text(Family::Duration, "P1D")},
        {ins(Op::Add, reg(0), reg(1), VT::Date)},
        {{2, VT::Date}}}},
      {"datetimes at a fixed offset and in named zones moved",
       {{text(Family::DateTime, "2024-01-31T23:30+05:30"), text(Family::Duration, "P1MT-0.5S"),
         text(Family::DateTime, "2024-10-27T01:30[Europe/Berlin]"), text(Family::Duration, "PT1H"),
         text(Family::DateTime, "2024-06-01T12:00Z")},
        {ins(Op::Add, reg(0), reg(1), VT::DateTime), ins(Op::Add, reg(2), reg(3), VT::DateTime),
         ins(Op::Subtract, reg(4), reg(3), VT::DateTime), ins(Op::Add, reg(3), reg(2), VT::DateTime)},
        {{5, VT::DateTime}, {6, VT::DateTime}, {7, VT::DateTime}, {8, VT::DateTime}}}},
      {"a datetime in a named zone moved by a day into the overlap",
       {{text(Family::DateTime, "2024-10-26T02:30[Europe/Berlin]"), duration({{"days", 1}})},
        {ins(Op::Add, reg(0), reg(1), VT::DateTime)},
        {{2, VT::DateTime}}}},
      {"datetimes in named zones and in UTC moved by months",
       {{text(Family::DateTime, "2024-01-31T12:00[Europe/Berlin]"), duration({{"months", -13}, {"hours", 1}}),
         text(Family::DateTime, "2024-01-31T12:00Z")},
        {ins(Op::Add, reg(0), reg(1), VT::DateTime), ins(Op::Subtract, reg(2), reg(1), VT::DateTime)},
        {{3, VT::DateTime}, {4, VT::DateTime}}}},
      {"a datetime text the host refuses",
       {{text(Family::DateTime, "2024-03-31T02:30[Europe/Berlin]"), text(Family::Duration, "PT1H")},
        {ins(Op::Add, reg(0), reg(1), VT::DateTime)},
        {{2, VT::DateTime}}}},
      {"a text's months summed past 64 bits",
       {{duration({{"months", INT64_MAX}}), text(Family::Duration, "P1M")},
        {ins(Op::Add, reg(0), reg(1), VT::Duration)},
        {{2, VT::Duration}}}},
  };
  for (auto c : texts) expect_reference(device, build(std::move(c.program)), c.name);
}

// Constructors of maps whose values vary by row, over range rows beside the
// reference: months and days past their ends, ISO weeks and ordinal days,
// quarters, clocks, durations of every unit and sign; a field the host
// refuses fails the program at its constructor.
TEST(DeviceTemporalArithmetic, MapsOfRowValuesAnswerAsTheReference) {
  const auto device = strict_device();
  struct Entry {
    std::string_view key;
    std::optional<std::int64_t> constant;  // none: the row's item
  };
  const auto constructor = [](std::int64_t family, std::vector<Entry> entries, std::array<std::int64_t, 3> range) {
    std::vector<ResidentTemporalArithmeticInstruction> is;
    for (const auto& e : entries)
      is.push_back(ins(fn::Entry,
                       e.constant ? ResidentTemporalArithmeticOperand(operand::Integer{*e.constant}) : reg(0),
                       operand::Integer{execution::resident_temporal_map_key_code(e.key)}, fn::EntryValue));
    const auto at = static_cast<std::uint16_t>(1 + is.size());
    const VT type = static_cast<VT>(family + 1);
    is.push_back(
        ins(fn::Construct, reg(1), operand::Integer{family * 32 + static_cast<std::int64_t>(entries.size())}, type));
    return Program({source::RowItem{VT::Integer}}, std::move(is), {{at, type}}, range);
  };
  const struct {
    const char* name;
    std::int64_t family;
    std::vector<Entry> entries;
    std::array<std::int64_t, 3> range;
    bool succeeds;
  } maps[] = {
      {"months", 0, {{"year", 2024}, {"month", {}}, {"day", 28}}, {1, 12, 1}, true},
      {"months past the year", 0, {{"year", 2024}, {"month", {}}, {"day", 28}}, {0, 13, 13}, false},
      {"days of February", 0, {{"year", 2024}, {"month", 2}, {"day", {}}}, {1, 29, 1}, true},
      {"a day past February", 0, {{"year", 2023}, {"month", 2}, {"day", {}}}, {27, 29, 1}, false},
      {"years", 0, {{"year", {}}, {"month", 2}, {"day", 29}}, {2000, 2400, 400}, true},
      {"ISO weeks", 0, {{"year", 2020}, {"week", {}}, {"dayOfWeek", 7}}, {1, 53, 1}, true},
      {"a week past the year", 0, {{"year", 2021}, {"week", {}}}, {52, 53, 1}, false},
      {"ordinal days", 0, {{"year", 2024}, {"ordinalDay", {}}}, {1, 366, 5}, true},
      {"days of a quarter", 0, {{"year", 2024}, {"quarter", 1}, {"dayOfQuarter", {}}}, {1, 91, 3}, true},
      {"quarters", 0, {{"year", 2024}, {"quarter", {}}}, {1, 4, 1}, true},
      {"hours", 1, {{"hour", {}}, {"minute", 30}, {"nanosecond", 999'999'999}}, {0, 23, 1}, true},
      {"an hour past the day", 1, {{"hour", {}}}, {23, 24, 1}, false},
      {"minutes of a time", 2, {{"hour", 12}, {"minute", {}}}, {0, 59, 7}, true},
      {"local datetimes",
       3,
       {{"year", 2024}, {"month", 2}, {"day", {}}, {"hour", 23}, {"millisecond", 5}},
       {1, 29, 4},
       true},
      {"durations", 5, {{"days", {}}, {"hours", {}}, {"nanoseconds", -1}}, {-400, 400, 37}, true},
      {"durations of every unit",
       5,
       {{"years", {}},
        {"months", 1},
        {"weeks", {}},
        {"minutes", 3},
        {"seconds", {}},
        {"milliseconds", {}},
        {"microseconds", -7}},
       {-3, 3, 1},
       true},
      {"no rows", 0, {{"year", {}}}, {5, 1, 1}, true},
  };
  for (const auto& m : maps) {
    const auto request = build(constructor(m.family, m.entries, m.range));
    expect_reference(device, request, m.name);
    auto got = device_temporal_arithmetic(device, request, {});
    ASSERT_TRUE(got) << m.name;
    EXPECT_EQ(got->status.kind == Kind::Success, m.succeeds) << m.name;
  }
  // A datetime's map, and a field of another type, stay the host's.
  const auto zoned = build(constructor(4, {{"year", {}}}, {2020, 2024, 1}));
  auto got = device_temporal_arithmetic(device, zoned, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), types::ErrorCode::GpuAdmissionFailure);
  const auto halves = items_of({types::ScalarValue::float_(1.5)});
  auto floats = ResidentTemporalArithmeticRequest::build(
      {}, {1, 2}, types::LayerMask{7}, {}, {source::RowItem{VT::Float}},
      {ins(fn::Entry, reg(0), operand::Integer{execution::resident_temporal_map_key_code("days")}, fn::EntryValue),
       ins(fn::Construct, reg(1), operand::Integer{5 * 32 + 1}, VT::Duration)},
      {{2, VT::Duration}}, {0, 64, 3, 1}, 10, rows::ParameterList{"xs", halves});
  ASSERT_TRUE(floats) << floats.error().message();
  got = device_temporal_arithmetic(device, *floats, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), types::ErrorCode::GpuAdmissionFailure);
}

TEST(DeviceTemporalArithmetic, RefusesWhatItDoesNotCompute) {
  const auto device = strict_device();
  const std::vector<Case> refused = {
      {"a datetime",
       {{map_of(Family::DateTime, {{"year", 2024}}), duration({{"days", 1}})},
        {ins(Op::Add, reg(0), reg(1), VT::DateTime)},
        {{2, VT::DateTime}}}},
      {"a datetime text at a zero offset in digits",
       {{source::Literal{{Family::DateTime, in::String{"2024-06-01T12:00+00:00"}}}, duration({{"hours", 1}})},
        {ins(Op::Add, reg(0), reg(1), VT::DateTime)},
        {{2, VT::DateTime}}}},
      {"a duration text whose sums leave 64 bits",
       {{source::Literal{{Family::Date, in::String{"2024-01-01"}}},
         source::Literal{{Family::Duration, in::String{"PT9223372036854775808S"}}}},
        {ins(Op::Add, reg(0), reg(1), VT::Date)},
        {{2, VT::Date}}}},
  };
  for (auto c : refused) {
    auto got = device_temporal_arithmetic(device, build(std::move(c.program)), {});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().code(), types::ErrorCode::GpuAdmissionFailure) << c.name;
  }
  // A scan's property without the image.
  execution::ResidentTemporalArithmeticScan scan;
  scan.labels = {types::LabelId{1}};
  auto scanned = ResidentTemporalArithmeticRequest::build(
      {}, {1, 2}, types::LayerMask{7}, {scan}, {source::DurationProperty{0, types::PropertyId{1}}},
      {ins(Op::Add, reg(0), reg(0), VT::Duration)}, {{1, VT::Duration}}, {4, 64, 2, 1}, 10);
  ASSERT_TRUE(scanned) << scanned.error().message();
  for (const auto* request : {&*scanned}) {
    auto got = device_temporal_arithmetic(device, *request, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), types::ErrorCode::GpuAdmissionFailure);
  }
}

using Words = std::array<std::uint32_t, kTemporalArithmeticRecordWords>;

TEST(DeviceTemporalArithmetic, DecodesOnlyRecordsTheKernelsWrite) {
  const std::vector<std::string> zones = {"UTC", "Europe/Berlin"};
  const auto decode = [&](const Words& w) { return decode_temporal_arithmetic_record(std::span(w), zones); };
  const std::vector<std::pair<Words, execution::ResidentTemporalValue>> good = {
      {{0}, execution::temporal_value::Null{}},
      {{1, 0xFFFFFFFFu, 0xFFFFFFFFu}, execution::DateValue{-1}},
      {{2, 5}, execution::LocalTimeValue{5}},
      {{3, 5, 0, static_cast<std::uint32_t>(-3600)}, execution::ZonedTimeValue{5, -3600}},
      {{4, 59, 0, 1'500'000'000}, execution::LocalDateTimeValue{59, 1'500'000'000}},
      {{6, 1, 0, 2, 0, 3, 0, 999'999'999}, execution::DurationValue{1, 2, 3, 999'999'999}},
      {{5, 100, 0, 7, static_cast<std::uint32_t>(-3600)},
       execution::temporal_value::FixedOffsetDateTime{100, 7, -3600}},
      {{9, 0xFFFFFFFFu, 0xFFFFFFFFu, 999'999'999, 1},
       execution::temporal_value::NamedDateTime{-1, 999'999'999, "Europe/Berlin"}},
      {{8, 0, 0x80000000u}, execution::temporal_value::Integer{std::numeric_limits<std::int64_t>::min()}},
  };
  for (const auto& [w, v] : good) {
    auto cell = decode(w);
    ASSERT_TRUE(cell) << w[0];
    EXPECT_EQ(cell->state, TemporalArithmeticCell::State::Value);
    EXPECT_EQ(cell->value, v) << w[0];
  }
  // Every word past a value's own words is zero as the kernels write it
  // (durations between values, truncations and fields included): one set
  // word makes the record corrupt, and so does a zone index past the run's.
  const std::map<std::uint32_t, std::size_t> words_of = {{0, 1}, {1, 3}, {2, 3}, {3, 4}, {4, 4},
                                                         {5, 5}, {6, 8}, {8, 3}, {9, 5}};
  for (const auto& [w, v] : good) {
    for (std::size_t at = words_of.at(w[0]); at < kTemporalArithmeticRecordWords; ++at) {
      Words flipped = w;
      flipped[at] = 1;
      auto cell = decode(flipped);
      ASSERT_FALSE(cell) << w[0] << " word " << at;
      EXPECT_EQ(cell.error().code(), types::ErrorCode::CorruptStorage);
    }
  }
  Words past_the_zones = good[7].first;
  past_the_zones[4] = 2;
  EXPECT_FALSE(decode(past_the_zones));
  for (const auto& [w, state] :
       std::vector<std::pair<Words, TemporalArithmeticCell::State>>{{{15}, TemporalArithmeticCell::State::Refused},
                                                                    {{16}, TemporalArithmeticCell::State::TypeError},
                                                                    {{17}, TemporalArithmeticCell::State::RangeError},
                                                                    {{18}, TemporalArithmeticCell::State::Absent}}) {
    auto cell = decode(w);
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->state, state);
  }
  const std::vector<std::pair<std::string, Words>> corrupt = {
      {"unknown tag", {7}},
      {"tag past the errors", {19}},
      {"absent with a word", {18, 0, 1}},
      {"null with a word", {0, 0, 0, 0, 0, 0, 0, 1}},
      {"error with a word", {16, 1}},
      {"date past the calendar", {1, 0, 0x7FFFFFFFu}},
      {"date with a word", {1, 0, 0, 1}},
      {"local time a day long", {2, 0x914F0000u, 0x4E94}},
      {"local time negative", {2, 0xFFFFFFFFu, 0xFFFFFFFFu}},
      {"local time with an offset", {2, 1, 0, 60}},
      {"time offset past a day", {3, 1, 0, 86'400}},
      {"local datetime nanoseconds past the leap form", {4, 0, 0, 2'000'000'000}},
      {"local datetime leap form off second 59", {4, 58, 0, 1'000'000'000}},
      {"local datetime past the zone-aware days", {4, 0, 0x7FFFFFFFu}},
      {"datetime nanoseconds of a second", {5, 0, 0, 1'000'000'000}},
      {"datetime offset past a day", {5, 0, 0, 0, 86'400}},
      {"datetime with a word", {5, 0, 0, 0, 0, 1}},
      {"datetime past the zone-aware days", {5, 0, 0x7FFFFFFFu}},
      {"named datetime of a zone past the names", {9, 0, 0, 0, 2}},
      {"named datetime with a word", {9, 0, 0, 0, 1, 0, 0, 1}},
      {"duration nanoseconds of a second", {6, 0, 0, 0, 0, 0, 0, 1'000'000'000}},
      {"integer with a word", {8, 1, 0, 0, 0, 0, 0, 2}},
  };
  for (const auto& [name, w] : corrupt) {
    auto cell = decode(w);
    ASSERT_FALSE(cell) << name;
    EXPECT_EQ(cell.error().code(), types::ErrorCode::CorruptStorage) << name;
  }
}

// Nodes with labels 1 and 2 (4 on none), every layer, some deleted; one
// type a property, each missing or null on some rows: 20 a duration, 21 a
// date, 22 a local time, 23 a time, 24 a local datetime, 25 an integer, 26
// a float, 27 a Boolean (another type wherever it is read), 28 mixed.
types::Rc<graph::GraphSnapshot> temporal_graph(std::uint64_t nodes, std::uint32_t seed) {
  using testing::prop;
  using types::ScalarValue;
  std::mt19937 rng(seed);
  std::vector<testing::NodeSpec> ns;
  const auto some = [&](std::int64_t lo, std::int64_t hi) {
    return lo + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(hi - lo + 1));
  };
  for (std::uint64_t r = 0; r < nodes; ++r) {
    testing::NodeSpec n;
    n.id = 100 + r;
    for (std::uint64_t l = 1; l <= 2; ++l)
      if (rng() % 3 != 0) n.labels.push_back(l);
    n.live = rng() % 9 == 0 ? 0 : 1;
    n.layer = static_cast<types::Layer>(rng() % 3);
    const auto maybe = [&](std::uint64_t p, ScalarValue v) {
      const auto pick = rng() % 6;
      if (pick == 0) return;
      n.properties.push_back(prop(p, pick == 1 ? ScalarValue::null() : std::move(v)));
    };
    maybe(20, ScalarValue::duration({some(-30, 30), some(-40, 40), some(-200'000, 200'000),
                                     static_cast<std::int32_t>(some(0, 999'999'999))}));
    maybe(21, ScalarValue::date(some(-800'000, 800'000)));
    maybe(22, ScalarValue::local_time(some(0, 86'400'000'000'000 - 1)));
    maybe(23,
          ScalarValue::zoned_time({some(0, 86'400'000'000'000 - 1), static_cast<std::int32_t>(some(-64'800, 64'800))}));
    maybe(24, ScalarValue::local_date_time(
                  {some(-2'000'000'000, 2'000'000'000), static_cast<std::uint32_t>(some(0, 999'999'999))}));
    maybe(25, ScalarValue::integer(some(-5, 5)));
    const double floats[] = {0.5, -0.25, 2.0, 1.5, -0.0, 1e-9};
    maybe(26, ScalarValue::float_(floats[rng() % 6]));
    maybe(27, ScalarValue::boolean(rng() % 2 == 0));
    maybe(28, r % 2 == 0 ? ScalarValue::integer(1) : ScalarValue::date(3));
    ns.push_back(std::move(n));
  }
  return testing::make_snapshot(ns, {}, 3);
}

source::TemporalProperty typed(std::uint16_t scan, std::uint64_t p, VT type) {
  return {scan, types::PropertyId{p}, type};
}
source::DurationProperty lasting(std::uint16_t scan, std::optional<std::uint64_t> p = 20) {
  return {scan, p ? std::optional(types::PropertyId{*p}) : std::nullopt};
}

struct ScanCase {
  std::string name;
  std::vector<std::vector<std::uint64_t>> scans;
  Program program;
  std::uint8_t layers = 7;
  std::uint32_t maximum_rows = 1 << 20;
};

ResidentTemporalArithmeticRequest build_scan(const ScanCase& c, std::uint32_t node_slots) {
  std::vector<execution::ResidentTemporalArithmeticScan> scans;
  for (const auto& labels : c.scans) {
    execution::ResidentTemporalArithmeticScan scan;
    for (const auto l : labels) scan.labels.push_back(types::LabelId{l});
    scans.push_back(std::move(scan));
  }
  Program p = c.program;
  const execution::ResidentTemporalArithmeticCapacities capacities{
      node_slots, c.maximum_rows, static_cast<std::uint16_t>(p.sources.size() + p.instructions.size()),
      static_cast<std::uint16_t>(p.outputs.size())};
  auto request = ResidentTemporalArithmeticRequest::build({}, {1, 2}, types::LayerMask{c.layers}, std::move(scans),
                                                          std::move(p.sources), std::move(p.instructions),
                                                          std::move(p.outputs), capacities, 10);
  EXPECT_TRUE(request) << c.name << ": " << request.error().message();
  return std::move(*request);
}

// The device's answer over the pair's image is the reference's: status,
// rows, columns and every receipt's cardinalities.
template <typename Pair, typename Reference>
void expect_scan_reference(const Pair& pair, const Reference& reference,
                           const ResidentTemporalArithmeticRequest& request, const std::string& what) {
  auto got = device_temporal_arithmetic(pair.device, pair.image.get(), request, {});
  ASSERT_TRUE(got) << what << ": " << got.error().message();
  auto want = execution::execute_cpu_temporal_arithmetic(reference, request, {});
  ASSERT_TRUE(want) << what << ": " << want.error().message();
  EXPECT_EQ(got->status, want->status) << what;
  EXPECT_EQ(got->relation_rows, want->relation_rows) << what;
  EXPECT_EQ(got->columns, want->columns) << what;
  ASSERT_EQ(got->receipts.size(), want->receipts.size()) << what;
  for (std::size_t i = 0; i < got->receipts.size(); ++i) {
    EXPECT_EQ(got->receipts[i].obligation, want->receipts[i].obligation) << what << " receipt " << i;
    EXPECT_EQ(got->receipts[i].input_cardinality, want->receipts[i].input_cardinality) << what << " receipt " << i;
    EXPECT_EQ(got->receipts[i].output_cardinality, want->receipts[i].output_cardinality) << what << " receipt " << i;
  }
  EXPECT_TRUE(execution::validate_temporal_arithmetic_for_publication(*got, request, 1)) << what;
}

// Every property type the gather reads, nulls and missing rows, a value of
// another type (a type error where it is read), layers, two labels, a label
// no node carries, the Cartesian product of two scans and its capacity, and
// range errors per row: the device's result is the reference's.
TEST(TemporalArithmeticDevice, ScansOfNodePropertiesAreTheReferences) {
  for (const std::uint64_t nodes : {0u, 1u, 37u, 3000u}) {
    auto pair = testing::pair_of(temporal_graph(nodes, 7 + static_cast<std::uint32_t>(nodes)));
    ASSERT_TRUE(pair.image);
    const auto reference = pair.reference->reference_image(pair.project);
    ASSERT_TRUE(reference);
    const auto slots = static_cast<std::uint32_t>(pair.image->node_count);
    const std::vector<ScanCase> cases = {
        {"date plus a duration property",
         {{1}},
         Program({typed(0, 21, VT::Date), lasting(0)}, {ins(Op::Add, reg(0), reg(1), VT::Date)}, {{2, VT::Date}})},
        {"durations combined and scaled by integer and float properties",
         {{2}},
         Program({lasting(0), typed(0, 25, VT::Integer), typed(0, 26, VT::Float)},
                 {ins(Op::Multiply, reg(0), reg(1), VT::Duration), ins(Op::Subtract, reg(3), reg(0), VT::Duration),
                  ins(Op::Multiply, reg(0), reg(2), VT::Duration)},
                 {{4, VT::Duration}, {5, VT::Duration}})},
        {"clocks and local datetimes moved, workspace layer only",
         {{1, 2}},
         Program({typed(0, 22, VT::LocalTime), typed(0, 23, VT::Time), typed(0, 24, VT::LocalDateTime), lasting(0)},
                 {ins(Op::Add, reg(0), reg(3), VT::LocalTime), ins(Op::Subtract, reg(1), reg(3), VT::Time),
                  ins(Op::Add, reg(3), reg(2), VT::LocalDateTime)},
                 {{4, VT::LocalTime}, {5, VT::Time}, {6, VT::LocalDateTime}}),
         4},
        {"a duration divided by an integer property",
         {{1}},
         Program({lasting(0), typed(0, 25, VT::Integer)}, {ins(Op::Divide, reg(0), reg(1), VT::Duration)},
                 {{2, VT::Duration}})},
        {"a Boolean read as a duration",
         {{1}},
         Program({lasting(0, 27), duration({{"days", 1}})}, {ins(Op::Add, reg(0), reg(1), VT::Duration)},
                 {{2, VT::Duration}})},
        {"a property no column holds and no property at all",
         {{2}},
         Program({lasting(0, 99), lasting(0, std::nullopt), duration({{"days", 1}})},
                 {ins(Op::Add, reg(0), reg(2), VT::Duration), ins(Op::Add, reg(1), reg(2), VT::Duration)},
                 {{3, VT::Duration}, {4, VT::Duration}})},
        {"a label no node carries",
         {{4}},
         Program({typed(0, 21, VT::Date), lasting(0)}, {ins(Op::Add, reg(0), reg(1), VT::Date)}, {{2, VT::Date}})},
        {"a date moved past the calendar",
         {{1}},
         Program({typed(0, 21, VT::Date), lasting(0)},
                 {{Op::Multiply, reg(1), operand::Integer{400'000'000'000}, VT::Duration},
                  ins(Op::Add, reg(0), reg(2), VT::Date)},
                 {{3, VT::Date}})},
        {"two scans: each left node with every right node",
         {{1}, {2}},
         Program({typed(0, 21, VT::Date), lasting(1), lasting(0), typed(1, 25, VT::Integer)},
                 {ins(Op::Add, reg(0), reg(1), VT::Date), ins(Op::Multiply, reg(2), reg(3), VT::Duration),
                  ins(Op::Add, reg(5), reg(1), VT::Duration)},
                 {{4, VT::Date}, {6, VT::Duration}})},
    };
    for (const auto& c : cases) {
      // The product of the largest graph's scans is past the reference's
      // register file in a test.
      if (c.scans.size() == 2 && nodes > 100) continue;
      expect_scan_reference(pair, *reference, build_scan(c, slots),
                            c.name + " over " + std::to_string(nodes) + " nodes");
    }
    // A product past the capacity fails on both alike.
    if (nodes >= 37) {
      ScanCase c{"capacity",
                 {{1}, {2}},
                 Program({lasting(0), lasting(1)}, {ins(Op::Add, reg(0), reg(1), VT::Duration)}, {{2, VT::Duration}}),
                 7,
                 3};
      const auto request = build_scan(c, slots);
      auto got = device_temporal_arithmetic(pair.device, pair.image.get(), request, {});
      auto want = execution::execute_cpu_temporal_arithmetic(*reference, request, {});
      ASSERT_FALSE(got);
      ASSERT_FALSE(want);
      EXPECT_EQ(got.error().code(), want.error().code());
    }
  }
}

// What the device leaves to the host: a property of mixed types and a scan
// without its image.
TEST(TemporalArithmeticDevice, ScansItCannotGatherAreRefused) {
  auto pair = testing::pair_of(temporal_graph(50, 3));
  ASSERT_TRUE(pair.image);
  const auto slots = static_cast<std::uint32_t>(pair.image->node_count);
  const std::vector<ScanCase> refused = {
      {"mixed",
       {{1}},
       Program({lasting(0, 28), duration({{"days", 1}})}, {ins(Op::Add, reg(0), reg(1), VT::Duration)},
               {{2, VT::Duration}})},
  };
  for (const auto& c : refused) {
    auto got = device_temporal_arithmetic(pair.device, pair.image.get(), build_scan(c, slots), {});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().code(), types::ErrorCode::GpuAdmissionFailure) << c.name;
  }
  const ScanCase c{
      "no image",
      {{1}},
      Program({typed(0, 21, VT::Date), lasting(0)}, {ins(Op::Add, reg(0), reg(1), VT::Date)}, {{2, VT::Date}})};
  auto got = device_temporal_arithmetic(pair.device, build_scan(c, slots), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), types::ErrorCode::GpuAdmissionFailure);
}

// Nodes with labels 1 and 2 as above; texts missing or null on some rows,
// each property's texts ones the host reads for some conversions: 30 dates
// (calendar, week, ordinal, year-month, year, signed years), 34 local
// clocks, 35 local datetimes, 36 clocks with offsets, 37 datetimes (offsets,
// Z, named zones on both sides of a change and in its overlap by offset), 38
// those and datetime texts the host refuses; 31 all of them and
// texts the host refuses everywhere (a day past the month, a zone no table
// holds, words, the empty text, a leap second); 32 an integer (another type
// wherever it is read); 33 texts where another node holds an integer (mixed).
types::Rc<graph::GraphSnapshot> text_graph(std::uint64_t nodes, std::uint32_t seed) {
  using testing::prop;
  using types::ScalarValue;
  using Texts = std::vector<std::string>;
  static const Texts dates = {"2024-01-15",   "2024-W03-2", "2024-015", "20240229", "-0044-03-15",
                              "+10000-01-01", "2024-06",    "2024",     "1234"};
  static const Texts clocks = {"12:34", "00:00:00.000000001", "235959", "23:59:59.999999999", "12", "1234"};
  static const Texts local = {"1999-12-31T23:59:59.999999999",
                              "2024-06-01T12:00",
                              "2024-06-01T12:00:00.5",
                              "2024-06-01T12",
                              "20240601T1200",
                              "2024-W03-2T10:00",
                              "2024-01-15"};
  static const Texts zoned = {"12:34:56.5Z", "23:59:59-08:00", "12:34+01", "12:34:56-08:00:30", "12:34"};
  static const Texts instants = {"2024-06-01T12:00Z",
                                 "2024-06-01T12:00:00.123456789+05:45",
                                 "1999-12-31T23:59:59-08:00",
                                 "2024-06-01T12:00+00:00",
                                 "2024-03-31T01:59:59[Europe/Berlin]",
                                 "2024-03-31T03:00[Europe/Berlin]",
                                 "2024-10-27T02:30+01:00[Europe/Berlin]",
                                 "2024-10-27T02:30+02:00[Europe/Berlin]",
                                 "2024-11-03T01:30-05:00[America/New_York]",
                                 "2024-11-03T01:30-04:00[America/New_York]",
                                 "1950-06-01T00:00[Asia/Kolkata]",
                                 "2024-06-01T12:00[UTC]",
                                 "2024-06-01T12:00Z[Etc/UTC]",
                                 "2024-06-01T12:00+00:00[GMT]",
                                 "2024-06-01T12:00z",
                                 "2024-06-01T12:00-00:00",
                                 "2024-06-01T12:00+0530",
                                 "2024-06-01T12:00+05",
                                 "2024-06-01T12:00+0000",
                                 "2024-06-01T12:00:00.5+00"};
  // A zone no table holds (an offset in brackets too), a wall clock in a gap,
  // one in an overlap without its offset, no offset at all, an hour past the
  // day.
  static const Texts unplaced = {"2024-06-01T12:00[Nowhere/Atlantis]",
                                 "2024-06-01T12:00+01:00[+01:00]",
                                 "2024-06-01T12:00+01:00[europe/paris]",
                                 "2024-02-30T12:00+00:00",
                                 "2024-06-01T12:00+000",
                                 "2024-06-01T12:00+00:0",
                                 "2024-03-31T02:30[Europe/Berlin]",
                                 "2024-10-27T02:30[Europe/Berlin]",
                                 "2024-03-10T02:30[America/New_York]",
                                 "2024-06-01T12:00",
                                 "2024-06-01T25:00Z"};
  static const Texts refused = {
      "2024-02-30",          "2024-06-01T12:00[Nowhere/Atlantis]", "noon", "", "2024-13-01", "25:00",
      "2024-02-29T23:59:60", "2024-06-01T12:00[Europe/Berlin]"};
  // Durations: every unit, fractions carried down, signs, both bounds of 64
  // bits; then texts the host refuses.
  static const Texts durations = {
      "P1Y2M3W4DT5H6M7.5S", "-P1M2DT3S", "P0.5M", "PT-0.000000001S", "P1.5DT-13H", "+P1D", "PT9223372036.854775807S",
      "P768614336Y",        "-P-1Y",     "PT0S"};
  static const Texts bad_durations = {"P1M1M", "PT", "P1D2", "P1.5.5D", "p1D", "P1H", "2024-01-01", ""};
  std::mt19937 rng(seed);
  const auto any = [&](const Texts& t) { return t[rng() % t.size()]; };
  std::vector<testing::NodeSpec> ns;
  for (std::uint64_t r = 0; r < nodes; ++r) {
    testing::NodeSpec n;
    n.id = 100 + r;
    for (std::uint64_t l = 1; l <= 2; ++l)
      if (rng() % 3 != 0) n.labels.push_back(l);
    n.live = rng() % 9 == 0 ? 0 : 1;
    n.layer = static_cast<types::Layer>(rng() % 3);
    const auto maybe = [&](std::uint64_t p, ScalarValue v) {
      const auto pick = rng() % 6;
      if (pick == 0) return;
      n.properties.push_back(prop(p, pick == 1 ? ScalarValue::null() : std::move(v)));
    };
    maybe(30, ScalarValue::string(any(dates)));
    const Texts* every[] = {&dates, &clocks, &local, &zoned, &refused};
    maybe(31, ScalarValue::string(any(*every[rng() % 5])));
    maybe(32, ScalarValue::integer(static_cast<std::int64_t>(rng() % 7)));
    maybe(33, r % 2 == 0 ? ScalarValue::string("2024-01-01") : ScalarValue::integer(1));
    maybe(34, ScalarValue::string(any(clocks)));
    maybe(35, ScalarValue::string(any(local)));
    maybe(36, ScalarValue::string(any(zoned)));
    maybe(37, ScalarValue::string(any(instants)));
    maybe(38, ScalarValue::string(any(rng() % 2 == 0 ? instants : unplaced)));
    maybe(39, ScalarValue::string(any(durations)));
    maybe(40, ScalarValue::string(any(rng() % 2 == 0 ? durations : bad_durations)));
    maybe(41, ScalarValue::string(rng() % 2 == 0 ? "PT9223372036854775808S" : "P1D"));
    ns.push_back(std::move(n));
  }
  return testing::make_snapshot(ns, {}, 3);
}

ResidentTemporalArithmeticInstruction convert(std::uint16_t from, std::int64_t family) {
  return ins(fn::Convert, reg(from), operand::Integer{family}, static_cast<VT>(family + 1));
}

// Texts of node properties converted to dates, local times, times, local
// datetimes and durations, then moved by a duration: values, nulls, texts the host refuses
// and values of another type (a type error at the conversion), layers and
// two scans, each the reference's answer.
TEST(TemporalArithmeticDevice, TextPropertiesConvertAsTheReference) {
  for (const std::uint64_t nodes : {0u, 1u, 40u, 2000u}) {
    auto pair = testing::pair_of(text_graph(nodes, 11 + static_cast<std::uint32_t>(nodes)));
    ASSERT_TRUE(pair.image);
    const auto reference = pair.reference->reference_image(pair.project);
    ASSERT_TRUE(reference);
    const auto slots = static_cast<std::uint32_t>(pair.image->node_count);
    // Property, family (0 date ... 3 local datetime, 5 duration), whether
    // every text converts (on a graph holding texts at all).
    struct Conversion {
      std::uint64_t property;
      std::int64_t family;
      bool converts;
    };
    const std::vector<Conversion> conversions = {
        {30, 0, true},  {30, 3, true},  {30, 1, false}, {30, 2, false}, {34, 1, true},  {34, 2, true},
        {34, 0, false}, {35, 3, true},  {35, 0, false}, {36, 2, true},  {36, 1, false}, {31, 0, false},
        {31, 1, false}, {31, 2, false}, {31, 3, false}, {32, 0, false}, {32, 2, false}, {99, 0, true},
        {99, 3, true},  {39, 5, true},  {40, 5, false}, {30, 5, false}, {39, 0, false}, {99, 5, true},
    };
    for (const auto& [p, family, converts] : conversions) {
      const VT type = static_cast<VT>(family + 1);
      const ScanCase c{"convert",
                       {{1}},
                       Program({typed(0, p, fn::Text), duration({{"hours", 25}, {"days", 1}})},
                               {convert(0, family), ins(Op::Add, reg(2), reg(1), type)}, {{2, type}, {3, type}})};
      const auto request = build_scan(c, slots);
      const std::string what = "property " + std::to_string(p) + " family " + std::to_string(family) + " over " +
                               std::to_string(nodes) + " nodes";
      expect_scan_reference(pair, *reference, request, what);
      if (nodes < 40) continue;
      auto got = device_temporal_arithmetic(pair.device, pair.image.get(), request, {});
      ASSERT_TRUE(got) << what;
      EXPECT_EQ(got->status.kind == Kind::Success, converts) << what;
      if (converts && p != 99) {
        EXPECT_GT(std::count(got->columns[0].validity.begin(), got->columns[0].validity.end(), 1), 0) << what;
      }
    }
    // Datetimes, kept as the reference's register holds them (a fixed
    // offset, or the zone's name).
    const std::vector<Conversion> datetimes = {{37, 4, true},  {38, 4, false}, {36, 4, false}, {35, 4, false},
                                               {31, 4, false}, {32, 4, false}, {99, 4, true}};
    for (const auto& [p, family, converts] : datetimes) {
      const ScanCase c{"datetime",
                       {{1}},
                       Program({typed(0, p, fn::Text), typed(0, 37, fn::Text)}, {convert(0, 4), convert(1, 4)},
                               {{2, VT::DateTime}, {3, VT::DateTime}})};
      const auto request = build_scan(c, slots);
      const std::string what = "datetime of property " + std::to_string(p) + " over " + std::to_string(nodes);
      expect_scan_reference(pair, *reference, request, what);
      if (nodes < 40) continue;
      auto got = device_temporal_arithmetic(pair.device, pair.image.get(), request, {});
      ASSERT_TRUE(got) << what;
      ASSERT_EQ(got->status.kind == Kind::Success, converts) << what;
      if (!converts) continue;
      // Both kinds of zone are in the answer.
      const auto& values = got->columns[1].values;
      EXPECT_TRUE(std::any_of(values.begin(), values.end(), [](const auto& v) {
        return std::holds_alternative<execution::temporal_value::NamedDateTime>(v);
      })) << what;
      EXPECT_TRUE(std::any_of(values.begin(), values.end(), [](const auto& v) {
        return std::holds_alternative<execution::temporal_value::FixedOffsetDateTime>(v);
      })) << what;
    }
    const std::vector<ScanCase> cases = {
        {"two conversions of one text, workspace layer",
         {{1, 2}},
         Program({typed(0, 30, fn::Text)}, {convert(0, 0), convert(0, 3)}, {{1, VT::Date}, {2, VT::LocalDateTime}}),
         4},
        {"datetimes in named zones and at fixed offsets moved by seconds",
         {{1}},
         Program({typed(0, 37, fn::Text), duration({{"hours", 25}, {"nanoseconds", -1}})},
                 {convert(0, 4), ins(Op::Add, reg(2), reg(1), VT::DateTime),
                  ins(Op::Subtract, reg(2), reg(1), VT::DateTime), ins(Op::Add, reg(1), reg(2), VT::DateTime)},
                 {{3, VT::DateTime}, {4, VT::DateTime}, {5, VT::DateTime}})},
        {"datetimes in named zones and at fixed offsets moved by months and days",
         {{1}},
         Program({typed(0, 37, fn::Text), duration({{"days", 1}}), duration({{"months", 1}, {"seconds", 1}})},
                 {convert(0, 4), ins(Op::Add, reg(3), reg(1), VT::DateTime),
                  ins(Op::Subtract, reg(3), reg(2), VT::DateTime), ins(Op::Add, reg(2), reg(3), VT::DateTime)},
                 {{4, VT::DateTime}, {5, VT::DateTime}, {6, VT::DateTime}})},
        {"the zone table read before a conversion adds named zones, then read for their hours and offsets",
         {{1}},
         Program({typed(0, 37, fn::Text), duration({{"hours", 25}})},
                 {ins(Op::Add, reg(1), reg(1), VT::Duration), convert(0, 4),
                  ins(fn::Component, reg(3), operand::Integer{10}, VT::Integer),
                  ins(fn::Component, reg(3), operand::Integer{19}, VT::Integer)},
                 {{2, VT::Duration}, {4, VT::Integer}, {5, VT::Integer}})},
        {"a date text moved by a duration text",
         {{1}},
         Program({typed(0, 30, fn::Text), typed(0, 39, fn::Text)},
                 {convert(0, 0), convert(1, 5), ins(Op::Add, reg(2), reg(3), VT::Date),
                  ins(Op::Subtract, reg(3), reg(3), VT::Duration)},
                 {{4, VT::Date}, {5, VT::Duration}})},
        {"two scans: a left text and a right duration",
         {{1}, {2}},
         Program({typed(0, 30, fn::Text), duration({{"days", 3}}), typed(1, 34, fn::Text)},
                 {convert(0, 0), ins(Op::Subtract, reg(3), reg(1), VT::Date), convert(2, 1)},
                 {{4, VT::Date}, {5, VT::LocalTime}})},
    };
    for (const auto& c : cases) {
      if (c.scans.size() == 2 && nodes > 100) continue;
      expect_scan_reference(pair, *reference, build_scan(c, slots), c.name + " over " + std::to_string(nodes));
    }
  }
}

// A graph of datetime texts (label 1, property 50) and durations (label 2,
// property 51).
types::Rc<graph::GraphSnapshot> moves_graph(const std::vector<std::string>& texts,
                                            const std::vector<types::Duration>& durations) {
  std::vector<testing::NodeSpec> ns;
  for (std::size_t k = 0; k < texts.size() + durations.size(); ++k) {
    testing::NodeSpec n;
    n.id = 100 + k;
    n.live = 1;
    n.layer = types::Layer::OBSERVED;
    if (k < texts.size()) {
      n.labels = {1};
      n.properties.push_back(testing::prop(50, types::ScalarValue::string(texts[k])));
    } else {
      n.labels = {2};
      n.properties.push_back(testing::prop(51, types::ScalarValue::duration(durations[k - texts.size()])));
    }
    ns.push_back(std::move(n));
  }
  return testing::make_snapshot(ns, {}, 3);
}

// Datetimes at fixed offsets moved by durations either way, beside the
// reference: month ends clamped on the wall clock, leap days, days across
// the offset's midnight, negative durations, nanosecond borrows; then one
// datetime and one duration at a time near the calendar's ends, where the
// wall clock leaves the range (a range error), the moved wall clock names
// no instant in range (a type error) or the instant leaves it.
TEST(TemporalArithmeticDevice, DatetimesAtFixedOffsetsMoveAsTheReference) {
  using types::Duration;
  const auto moves = [] {
    return Program({typed(0, 50, fn::Text), lasting(1, 51)},
                   {convert(0, 4), ins(Op::Add, reg(2), reg(1), VT::DateTime),
                    ins(Op::Subtract, reg(2), reg(1), VT::DateTime), ins(Op::Add, reg(1), reg(2), VT::DateTime)},
                   {{3, VT::DateTime}, {4, VT::DateTime}, {5, VT::DateTime}});
  };
  {
    const std::vector<std::string> texts = {"2024-01-31T23:30+05:30",      "2024-02-29T12:00-08:00",
                                            "2023-03-31T00:15+14:00",      "1999-12-31T23:59:59.999999999-12:00",
                                            "2024-06-01T12:00:00.5+01:00", "-0044-03-15T12:00+00:30:15"};
    const std::vector<Duration> durations = {{1, 0, 0, 0},
                                             {-1, 0, 0, 0},
                                             {0, 1, 0, 0},
                                             {0, 0, -90'000, 0},
                                             {14, 3, 14'706, 7},
                                             {0, 0, 0, 0},
                                             {-13, -40, -1, 999'999'999},
                                             {0, 0, 0, 500'000'000}};
    auto pair = testing::pair_of(moves_graph(texts, durations));
    ASSERT_TRUE(pair.image);
    const auto reference = pair.reference->reference_image(pair.project);
    ASSERT_TRUE(reference);
    const auto request = build_scan({"moves", {{1}, {2}}, moves()}, static_cast<std::uint32_t>(pair.image->node_count));
    expect_scan_reference(pair, *reference, request, "fixed offsets moved");
    auto got = device_temporal_arithmetic(pair.device, pair.image.get(), request, {});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status.kind, Kind::Success);
  }
  const struct {
    const char* text;
    Duration duration;
  } edges[] = {
      {"+262142-12-31T23:59:59.999999999-18:00", {0, 0, 0, 1}},
      {"+262142-12-31T23:59:59.999999999-18:00", {0, 1, 0, 0}},
      {"+262142-12-31T12:00+18:00", {1, 0, 0, 0}},
      {"+262142-12-31T12:00+18:00", {0, 0, 86'400, 0}},
      {"+262142-12-31T23:00-18:00", {0, 0, -3'600, 0}},
      {"-262143-01-01T00:00+18:00", {0, 0, -1, 0}},
      {"-262143-01-01T00:00+18:00", {0, -1, 0, 0}},
      {"-262143-01-01T00:00+18:00", {0, 0, 64'800, 0}},
      {"-262143-01-01T01:00-18:00", {-1, 0, 0, 0}},
      {"-262143-01-01T01:00-18:00", {0, 1, 0, 0}},
      {"+262142-12-30T12:00-18:00", {0, 1, 0, 0}},
      {"-262143-01-02T12:00+18:00", {0, -1, 0, 0}},
      {"-262143-01-02T12:00+18:00", {0, -1, 86'400, 0}},
      {"2024-01-31T12:00+01:00", {INT64_MAX, 0, 0, 0}},
      {"2024-01-31T12:00+01:00", {INT64_MIN, 0, 0, 0}},
      {"2024-01-31T12:00+01:00", {0, INT64_MIN, 0, 0}},
      {"2024-01-31T12:00+01:00", {0, 0, INT64_MAX, 999'999'999}},
      {"2024-01-31T12:00+01:00", {0, 0, INT64_MIN, 0}},
      {"2024-01-31T12:00+01:00", {0, 0, 0, 0}},
  };
  for (const auto& e : edges) {
    const std::string what = std::string(e.text) + " by " + std::to_string(e.duration.months) + "M " +
                             std::to_string(e.duration.days) + "D " + std::to_string(e.duration.seconds) + "S";
    auto pair = testing::pair_of(moves_graph({e.text}, {e.duration}));
    ASSERT_TRUE(pair.image) << what;
    const auto reference = pair.reference->reference_image(pair.project);
    ASSERT_TRUE(reference) << what;
    expect_scan_reference(pair, *reference,
                          build_scan({what, {{1}, {2}}, moves()}, static_cast<std::uint32_t>(pair.image->node_count)),
                          what);
  }
}

// Datetimes in named zones moved by months and days either way, beside the
// reference: month ends and leap days on the zone's wall clock, offsets of
// minutes and seconds, "Z" and "[UTC]"; then one datetime and one duration
// at a time, where the moved wall clock falls in a gap or an overlap of the
// zone (a type error, as the host places it), where an earlier instant of
// an overlap moves to a plain day, or where the step leaves 64 bits.
TEST(TemporalArithmeticDevice, DatetimesInNamedZonesMoveAsTheReference) {
  using types::Duration;
  const auto moves = [] {
    return Program({typed(0, 50, fn::Text), lasting(1, 51)},
                   {convert(0, 4), ins(Op::Add, reg(2), reg(1), VT::DateTime),
                    ins(Op::Subtract, reg(2), reg(1), VT::DateTime), ins(Op::Add, reg(1), reg(2), VT::DateTime)},
                   {{3, VT::DateTime}, {4, VT::DateTime}, {5, VT::DateTime}});
  };
  {
    const std::vector<std::string> texts = {"2024-01-31T12:00[Europe/Berlin]",
                                            "2024-02-29T23:30:00.5[America/New_York]",
                                            "2024-03-10T12:00[America/New_York]",
                                            "1950-06-01T00:00[Asia/Kolkata]",
                                            "1900-01-31T12:00[Europe/Amsterdam]",
                                            "2024-06-01T12:00[UTC]",
                                            "2024-01-31T12:00Z",
                                            "2024-10-27T02:30+01:00[Europe/Berlin]",
                                            "2199-06-15T12:00[Australia/Lord_Howe]",
                                            "2024-01-31T12:00-00:00",
                                            "1987-01-01T00:00+00:00"};
    const std::vector<Duration> durations = {
        {1, 0, 0, 0}, {-1, 0, 0, 0},    {0, 1, 0, 0}, {0, -1, 0, 0}, {12, -30, -1, 999'999'999},
        {0, 0, 0, 0}, {0, 3, 90'000, 1}};
    auto pair = testing::pair_of(moves_graph(texts, durations));
    ASSERT_TRUE(pair.image);
    const auto reference = pair.reference->reference_image(pair.project);
    ASSERT_TRUE(reference);
    const auto request = build_scan({"moves", {{1}, {2}}, moves()}, static_cast<std::uint32_t>(pair.image->node_count));
    expect_scan_reference(pair, *reference, request, "named zones moved");
    auto got = device_temporal_arithmetic(pair.device, pair.image.get(), request, {});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status.kind, Kind::Success);
  }
  const struct {
    const char* text;
    Duration duration;
    Kind kind;  // the reference's, so a case cannot drift into a plain success
  } edges[] = {
      {"2024-03-30T02:30[Europe/Berlin]", {0, 1, 0, 0}, Kind::QueryType},           // into the spring gap
      {"2024-02-10T02:30[America/New_York]", {1, 0, 0, 0}, Kind::QueryType},        // a month into the gap
      {"2024-10-26T02:30[Europe/Berlin]", {0, 1, 0, 0}, Kind::QueryType},           // into the autumn overlap
      {"2024-09-27T02:30+02:00[Europe/Berlin]", {1, 0, 0, 0}, Kind::QueryType},     // a month into it
      {"2024-04-06T01:45[Australia/Lord_Howe]", {0, 1, 0, 0}, Kind::QueryType},     // a half hour repeated
      {"2024-10-27T02:30+01:00[Europe/Berlin]", {0, -1, 0, 0}, Kind::Success},      // the later instant moved back
      {"2024-10-27T02:30+02:00[Europe/Berlin]", {0, 1, -3'600, 0}, Kind::Success},  // a day on, then the clock
      {"2024-03-30T02:30[Europe/Berlin]", {0, 0, 86'400, 0}, Kind::Success},        // seconds pass the gap
      {"2024-01-31T12:00[Europe/Berlin]", {INT64_MAX, 0, 0, 0}, Kind::TemporalRange},
      {"2024-01-31T12:00[Europe/Berlin]", {INT64_MIN, 0, 0, 0}, Kind::TemporalRange},
      {"2024-01-31T12:00[Europe/Berlin]", {0, INT64_MIN, 0, 0}, Kind::TemporalRange},
      {"2024-01-31T12:00[Europe/Berlin]", {0, 1, INT64_MAX, 999'999'999}, Kind::TemporalRange},
  };
  for (const auto& e : edges) {
    const std::string what = std::string(e.text) + " by " + std::to_string(e.duration.months) + "M " +
                             std::to_string(e.duration.days) + "D " + std::to_string(e.duration.seconds) + "S";
    auto pair = testing::pair_of(moves_graph({e.text}, {e.duration}));
    ASSERT_TRUE(pair.image) << what;
    const auto reference = pair.reference->reference_image(pair.project);
    ASSERT_TRUE(reference) << what;
    const auto request = build_scan({what, {{1}, {2}}, moves()}, static_cast<std::uint32_t>(pair.image->node_count));
    expect_scan_reference(pair, *reference, request, what);
    auto got = device_temporal_arithmetic(pair.device, pair.image.get(), request, {});
    ASSERT_TRUE(got) << what;
    EXPECT_EQ(got->status.kind, e.kind) << what;
  }
}

// A graph of texts: label 1 nodes hold property 50, label 2 nodes property
// 51; a text none leaves the property out.
types::Rc<graph::GraphSnapshot> pairs_graph(const std::vector<std::optional<std::string>>& lefts,
                                            const std::vector<std::optional<std::string>>& rights) {
  std::vector<testing::NodeSpec> ns;
  for (std::size_t k = 0; k < lefts.size() + rights.size(); ++k) {
    const bool left = k < lefts.size();
    testing::NodeSpec n;
    n.id = 100 + k;
    n.live = 1;
    n.layer = types::Layer::OBSERVED;
    n.labels = {left ? 1u : 2u};
    const auto& text = left ? lefts[k] : rights[k - lefts.size()];
    if (text) n.properties.push_back(testing::prop(left ? 50 : 51, types::ScalarValue::string(*text)));
    ns.push_back(std::move(n));
  }
  return testing::make_snapshot(ns, {}, 3);
}

// The durations from each left value to each right one and back: all four,
// or for `clocks` (which have no days to count) `duration.between` and
// `inSeconds`.
Program betweens(std::int64_t left_family, std::int64_t right_family, bool clocks = false) {
  std::vector<ResidentTemporalArithmeticInstruction> is = {convert(0, left_family), convert(1, right_family)};
  std::vector<execution::ResidentTemporalArithmeticOutput> outs;
  const std::vector<Op> ops = clocks ? std::vector<Op>{fn::Between, fn::InSeconds}
                                     : std::vector<Op>{fn::Between, fn::InMonths, fn::InDays, fn::InSeconds};
  for (const auto op : ops) {
    for (const auto& [a, b] : {std::pair<std::uint16_t, std::uint16_t>{2, 3}, {3, 2}}) {
      outs.push_back({static_cast<std::uint16_t>(2 + is.size()), VT::Duration});
      is.push_back(ins(op, reg(a), reg(b), VT::Duration));
    }
  }
  return Program({typed(0, 50, fn::Text), typed(1, 51, fn::Text)}, std::move(is), std::move(outs));
}

// Durations between values of every kind on the device, each left value with
// each right one (both orders): month ends and leap days, clocks before and
// after each other, nanoseconds, a date or local datetime taking a named
// zone from the other side, instants on both sides of a change and in its
// overlap, fixed offsets, clocks with and without offsets, missing values;
// then single pairs where the reference fails: a midnight or wall clock the
// other side's zone skips or repeats.
TEST(TemporalArithmeticDevice, DurationsBetweenValuesAreTheReferences) {
  using Texts = std::vector<std::optional<std::string>>;
  const Texts dates = {"2024-01-31", "2024-02-29", "2023-03-01", "-0044-03-15",
                       "2024-12-31", "1999-01-30", std::nullopt};
  // Within the zone table's years: a date takes a named zone from the other side.
  const Texts zoned_dates = {"2024-01-31", "2024-02-29", "2023-03-01", "1800-01-02", "2200-12-30", std::nullopt};
  const Texts locals = {"2024-01-31T23:59:59.999999999", "2024-03-01T00:00", "1999-12-31T12:00:00.5",
                        "2024-02-29T12:00", "2024-03-31T04:00"};
  const Texts instants = {"2024-03-31T01:59:59[Europe/Berlin]",    "2024-10-27T02:30+01:00[Europe/Berlin]",
                          "2024-10-27T02:30+02:00[Europe/Berlin]", "2024-03-10T03:00-04:00[America/New_York]",
                          "2024-06-01T12:00:00.000000001+05:45",   "2024-06-01T12:00Z",
                          "1999-12-31T23:59:59.999999999+14:00",   "2024-01-31T12:00[UTC]",
                          "1950-06-01T00:00[Asia/Kolkata]"};
  // Neither the spring change's day nor the overlap (below).
  const Texts later(instants.begin() + 3, instants.end());
  const Texts times = {"12:00+01:00", "23:59:59.999999999-08:00", "00:00Z", std::nullopt};
  const Texts clocks = {"00:00:00.000000001", "12:34", "23:59:59.999999999"};
  struct Group {
    const char* name;
    const Texts* left;
    std::int64_t left_family;
    const Texts* right;
    std::int64_t right_family;
  };
  const Group groups[] = {
      {"dates", &dates, 0, &dates, 0},
      {"dates and local datetimes", &dates, 0, &locals, 3},
      {"local datetimes", &locals, 3, &locals, 3},
      {"local datetimes and datetimes", &locals, 3, &instants, 4},
      {"dates and datetimes", &zoned_dates, 0, &instants, 4},
      {"datetimes", &instants, 4, &later, 4},
      {"times", &times, 2, &times, 2},
      {"times and local times", &times, 2, &clocks, 1},
      {"local times", &clocks, 1, &clocks, 1},
  };
  for (const auto& g : groups) {
    auto pair = testing::pair_of(pairs_graph(*g.left, *g.right));
    ASSERT_TRUE(pair.image) << g.name;
    const auto reference = pair.reference->reference_image(pair.project);
    ASSERT_TRUE(reference) << g.name;
    const bool clocks = g.left_family == 1 || g.left_family == 2;
    const auto request = build_scan({g.name, {{1}, {2}}, betweens(g.left_family, g.right_family, clocks)},
                                    static_cast<std::uint32_t>(pair.image->node_count));
    expect_scan_reference(pair, *reference, request, g.name);
    auto got = device_temporal_arithmetic(pair.device, pair.image.get(), request, {});
    ASSERT_TRUE(got) << g.name;
    EXPECT_EQ(got->status.kind, Kind::Success) << g.name;
  }
  const struct {
    const char* left;
    std::int64_t left_family;
    const char* right;
    std::int64_t right_family;
    Kind kind;
  } edges[] = {
      {"2018-11-04", 0, "2018-12-01T12:00[America/Sao_Paulo]", 4, Kind::QueryType},  // a midnight skipped
      {"2024-03-31T02:30", 3, "2024-06-01T12:00[Europe/Berlin]", 4, Kind::QueryType},
      {"2024-10-27T02:30", 3, "2024-06-01T12:00[Europe/Berlin]", 4, Kind::QueryType},
      {"2024-01-31T02:30[Europe/Berlin]", 4, "2024-03-31T02:59", 3, Kind::QueryType},
      // A month on from 2024-02-29T02:30 lands in the gap before the days.
      {"2024-02-29T02:30[Europe/Berlin]", 4, "2024-03-31T12:00[Europe/Berlin]", 4, Kind::QueryType},
      {"2024-02-29T02:30+01:00", 4, "2024-03-31T12:00[Europe/Berlin]", 4, Kind::Success},
      // Seven months back from the later instant of the overlap, then 27
      // days: the wall clock that is left lies in the spring gap.
      {"2024-10-27T02:30+01:00[Europe/Berlin]", 4, "2024-03-31T01:00", 3, Kind::QueryType},
      {"2024-10-27T02:30+02:00[Europe/Berlin]", 4, "2024-03-31T01:59:59[Europe/Berlin]", 4, Kind::QueryType},
      {"2024-10-27T02:30+01:00", 4, "2024-03-31T01:59:59[Europe/Berlin]", 4, Kind::Success},
      {"2024-01-01T00:00+01:00", 4, "+10000-01-01T00:00+00:30", 4, Kind::Success},
      // Within the overlap a move by no months or days keeps the instant,
      // whose wall clock has two instants there.
      {"2024-10-27T02:30+02:00[Europe/Berlin]", 4, "2024-10-27T02:30+01:00[Europe/Berlin]", 4, Kind::Success},
      // The way back reads both in the named zone.
      {"2024-10-27T02:30+01:00", 4, "2024-10-27T02:30+02:00[Europe/Berlin]", 4, Kind::Success},
      // A day back from the next day lands on the repeated wall clock.
      {"2024-10-28T02:30+01:00[Europe/Berlin]", 4, "2024-10-27T02:30+01:00[Europe/Berlin]", 4, Kind::QueryType},
      {"2024-10-27T02:30+01:00", 4, "2024-10-27T03:30+01:00[Europe/Berlin]", 4, Kind::Success},
      // A clock has no months or days to count.
      {"12:00", 1, "13:00", 1, Kind::QueryType},
  };
  for (const auto& e : edges) {
    const std::string what = std::string(e.left) + " to " + e.right;
    auto pair = testing::pair_of(pairs_graph({e.left}, {e.right}));
    ASSERT_TRUE(pair.image) << what;
    const auto reference = pair.reference->reference_image(pair.project);
    ASSERT_TRUE(reference) << what;
    const auto request = build_scan({what, {{1}, {2}}, betweens(e.left_family, e.right_family)},
                                    static_cast<std::uint32_t>(pair.image->node_count));
    expect_scan_reference(pair, *reference, request, what);
    auto got = device_temporal_arithmetic(pair.device, pair.image.get(), request, {});
    ASSERT_TRUE(got) << what;
    EXPECT_EQ(got->status.kind, e.kind) << what;
  }
  // The host's: a clock against a value with a date, and a wall clock of a
  // day the zone table does not cover.
  const struct {
    const char* left;
    std::int64_t left_family;
    const char* right;
    std::int64_t right_family;
  } refused[] = {
      {"12:00", 1, "2024-01-01", 0},
      {"-0044-03-15", 0, "2024-06-01T12:00[Europe/Berlin]", 4},
      {"2200-12-31T12:00", 3, "2024-06-01T12:00[Europe/Berlin]", 4},
      {"2024-06-01T12:00[Europe/Berlin]", 4, "1799-12-31T12:00", 3},
      {"2024-01-01T00:00[Europe/Berlin]", 4, "+10000-01-01T00:00Z", 4},
  };
  for (const auto& e : refused) {
    const std::string what = std::string(e.left) + " to " + e.right;
    auto pair = testing::pair_of(pairs_graph({e.left}, {e.right}));
    ASSERT_TRUE(pair.image) << what;
    const auto request = build_scan({what, {{1}, {2}}, betweens(e.left_family, e.right_family)},
                                    static_cast<std::uint32_t>(pair.image->node_count));
    auto got = device_temporal_arithmetic(pair.device, pair.image.get(), request, {});
    ASSERT_FALSE(got) << what;
    EXPECT_EQ(got.error().code(), types::ErrorCode::GpuAdmissionFailure) << what;
  }
}

// Truncations of every kind of value to every family and unit, beside the
// reference: values of each kind (month ends, leap days, ISO weeks across a
// year's end, the last nanosecond of a day, negative years, fixed offsets,
// named zones, UTC), then one value at a time where the truncated wall
// clock falls in its zone's gap or overlap. Units a family does not take
// and values of kinds it does not read are the reference's type errors.
TEST(TemporalArithmeticDevice, TruncationsAreTheReferences) {
  using Texts = std::vector<std::optional<std::string>>;
  const struct {
    const char* name;
    std::int64_t family;
    Texts texts;
  } kinds[] = {
      {"dates", 0, {"2024-02-29", "2021-01-03", "2020-12-31", "-0044-03-15", "1999-12-31", std::nullopt}},
      {"local times", 1, {"23:59:59.999999999", "00:00", "12:34:56.789012345"}},
      {"times", 2, {"23:59:59.999999999+14:00", "00:00:00.5-08:30", "12:34:56.789012345Z"}},
      {"local datetimes", 3, {"2024-02-29T23:59:59.999999999", "2021-01-03T00:00", "-0044-03-15T12:34:56.7"}},
      {"datetimes at fixed offsets", 4, {"2024-02-29T23:59:59.999999999+05:45", "2021-01-03T00:30-08:00"}},
      {"datetimes in named zones",
       4,
       {"2024-03-31T01:59:59.5[Europe/Berlin]", "2024-10-27T02:30+01:00[Europe/Berlin]",
        "2024-06-01T12:34:56.789[America/New_York]", "2024-01-01T00:30Z", "1950-06-01T00:00[Asia/Kolkata]",
        "2024-01-31T12:00+00:00"}},
  };
  for (const auto& k : kinds) {
    auto pair = testing::pair_of(pairs_graph(k.texts, {}));
    ASSERT_TRUE(pair.image) << k.name;
    const auto reference = pair.reference->reference_image(pair.project);
    ASSERT_TRUE(reference) << k.name;
    const auto slots = static_cast<std::uint32_t>(pair.image->node_count);
    std::size_t answered = 0;
    for (std::int64_t family = 0; family <= 4; ++family) {
      for (std::int64_t unit = 0; unit <= 13; ++unit) {
        const VT type = static_cast<VT>(family + 1);
        const ScanCase c{
            "truncate",
            {{1}},
            Program({typed(0, 50, fn::Text)},
                    {convert(0, k.family), ins(fn::Truncate, reg(1), operand::Integer{family * 16 + unit}, type)},
                    {{2, type}})};
        const auto request = build_scan(c, slots);
        const std::string what =
            std::string(k.name) + " to family " + std::to_string(family) + " by unit " + std::to_string(unit);
        // 1950 in Kolkata to its millennium, 1000, is a wall clock before
        // the zone table's years: the host's.
        if (k.texts.size() == 6 && k.family == 4 && family == 4 && unit == 0) {
          auto got = device_temporal_arithmetic(pair.device, pair.image.get(), request, {});
          ASSERT_FALSE(got) << what;
          EXPECT_EQ(got.error().code(), types::ErrorCode::GpuAdmissionFailure) << what;
          continue;
        }
        expect_scan_reference(pair, *reference, request, what);
        auto got = device_temporal_arithmetic(pair.device, pair.image.get(), request, {});
        ASSERT_TRUE(got) << what;
        answered += got->status.kind == Kind::Success;
      }
    }
    // Each kind has families and units that take it.
    EXPECT_GT(answered, 10u) << k.name;
  }
  const struct {
    const char* text;
    std::int64_t code;  // family * 16 + unit
    Kind kind;
  } edges[] = {
      {"2024-10-27T02:30+01:00[Europe/Berlin]", 4 * 16 + 9, Kind::QueryType},   // the hour repeated
      {"2024-10-27T02:30+01:00[Europe/Berlin]", 4 * 16 + 10, Kind::QueryType},  // its own minute repeats too
      {"2024-10-27T03:30+01:00[Europe/Berlin]", 4 * 16 + 9, Kind::Success},     // past the overlap
      {"2018-11-04T12:00[America/Sao_Paulo]", 4 * 16 + 8, Kind::QueryType},     // a skipped midnight
      {"2018-11-04T12:00[America/Sao_Paulo]", 3 * 16 + 8, Kind::Success},
      {"2018-11-10T12:00[America/Sao_Paulo]", 4 * 16 + 7, Kind::Success},  // a Monday after it
  };
  for (const auto& e : edges) {
    const std::string what = std::string(e.text) + " by " + std::to_string(e.code);
    auto pair = testing::pair_of(pairs_graph({e.text}, {}));
    ASSERT_TRUE(pair.image) << what;
    const auto reference = pair.reference->reference_image(pair.project);
    ASSERT_TRUE(reference) << what;
    const VT type = static_cast<VT>(e.code / 16 + 1);
    const ScanCase c{what,
                     {{1}},
                     Program({typed(0, 50, fn::Text)},
                             {convert(0, 4), ins(fn::Truncate, reg(1), operand::Integer{e.code}, type)}, {{2, type}})};
    const auto request = build_scan(c, static_cast<std::uint32_t>(pair.image->node_count));
    expect_scan_reference(pair, *reference, request, what);
    auto got = device_temporal_arithmetic(pair.device, pair.image.get(), request, {});
    ASSERT_TRUE(got) << what;
    EXPECT_EQ(got->status.kind, e.kind) << what;
  }
}

// Every integer field of every kind of value, beside the reference: ISO
// weeks across a year's end, ordinal days of leap years, days of quarters,
// clocks at a day's last nanosecond, offsets of seconds, fixed and named
// zones, UTC, instants; and dates at the calendar's ends, whose ISO week
// may lie past it. A field a kind does not have is the reference's type
// error; a duration's fields are the host's.
TEST(TemporalArithmeticDevice, ComponentsAreTheReferences) {
  using Texts = std::vector<std::optional<std::string>>;
  const struct {
    const char* name;
    std::int64_t family;
    Texts texts;
  } kinds[] = {
      {"dates", 0, {"2024-02-29", "2021-01-03", "2020-12-31", "-0044-03-15", "2026-06-30", std::nullopt}},
      {"local times", 1, {"23:59:59.999999999", "00:00", "12:34:56.789012345"}},
      {"times", 2, {"23:59:59.999999999+14:00", "00:00:00.5-08:30:15", "12:34:56.789012345Z"}},
      {"local datetimes", 3, {"2024-02-29T23:59:59.999999999", "2021-01-03T00:00", "-0044-03-15T12:34:56.7"}},
      {"datetimes",
       4,
       {"2024-12-30T23:59:59.999999999+05:45", "2021-01-03T00:30-08:00", "2024-10-27T02:30+01:00[Europe/Berlin]",
        "2024-03-31T03:00[Europe/Berlin]", "1900-01-01T00:00[Europe/Amsterdam]", "2024-01-31T12:00Z",
        "1969-12-31T23:59:59.999Z"}},
  };
  const auto component = [](std::int64_t family, std::int64_t accessor) {
    return Program({typed(0, 50, fn::Text)},
                   {convert(0, family), ins(fn::Component, reg(1), operand::Integer{accessor}, VT::Integer)},
                   {{2, VT::Integer}});
  };
  for (const auto& k : kinds) {
    auto pair = testing::pair_of(pairs_graph(k.texts, {}));
    ASSERT_TRUE(pair.image) << k.name;
    const auto reference = pair.reference->reference_image(pair.project);
    ASSERT_TRUE(reference) << k.name;
    const auto slots = static_cast<std::uint32_t>(pair.image->node_count);
    std::size_t answered = 0;
    for (std::int64_t accessor = 1; accessor <= 21; ++accessor) {
      if (accessor == 16 || accessor == 17) continue;  // texts, which no integer register holds
      const std::string what = std::string(k.name) + " field " + std::to_string(accessor);
      const auto request = build_scan({what, {{1}}, component(k.family, accessor)}, slots);
      expect_scan_reference(pair, *reference, request, what);
      auto got = device_temporal_arithmetic(pair.device, pair.image.get(), request, {});
      ASSERT_TRUE(got) << what;
      answered += got->status.kind == Kind::Success;
    }
    EXPECT_GT(answered, 1u) << k.name;
  }
  // Dates at and near both ends of the calendar, read as properties.
  {
    std::vector<testing::NodeSpec> ns;
    const std::int64_t days[] = {
        -365'243'219'162, -365'243'219'159, -365'243'219'155, 365'241'780'471, 365'241'780'468, 365'241'780'464, 0};
    for (std::size_t k = 0; k < std::size(days); ++k) {
      testing::NodeSpec n;
      n.id = 100 + k;
      n.live = 1;
      n.layer = types::Layer::OBSERVED;
      n.labels = {1};
      n.properties.push_back(testing::prop(21, types::ScalarValue::date(days[k])));
      ns.push_back(std::move(n));
    }
    auto pair = testing::pair_of(testing::make_snapshot(ns, {}, 3));
    ASSERT_TRUE(pair.image);
    const auto reference = pair.reference->reference_image(pair.project);
    ASSERT_TRUE(reference);
    for (std::size_t k = 0; k < std::size(days); ++k) {
      for (std::int64_t accessor = 1; accessor <= 9; ++accessor) {
        // One date at a time: a week past the calendar fails its row alone.
        const std::string what = "day " + std::to_string(days[k]) + " field " + std::to_string(accessor);
        ScanCase c{what,
                   {{1}},
                   Program({typed(0, 21, VT::Date)},
                           {ins(fn::Component, reg(0), operand::Integer{accessor}, VT::Integer)}, {{1, VT::Integer}})};
        std::vector<testing::NodeSpec> one = {ns[k]};
        auto single = testing::pair_of(testing::make_snapshot(one, {}, 3));
        ASSERT_TRUE(single.image) << what;
        const auto single_reference = single.reference->reference_image(single.project);
        ASSERT_TRUE(single_reference) << what;
        expect_scan_reference(single, *single_reference,
                              build_scan(c, static_cast<std::uint32_t>(single.image->node_count)), what);
      }
    }
  }
  // The fields of durations stay the host's.
  auto pair = testing::pair_of(temporal_graph(20, 3));
  ASSERT_TRUE(pair.image);
  const ScanCase c{"a duration's days",
                   {{1}},
                   Program({lasting(0)},
                           {ins(fn::Component, reg(0),
                                operand::Integer{static_cast<std::int64_t>(execution::ResidentTemporalAccessor::Days)},
                                VT::Integer)},
                           {{1, VT::Integer}})};
  auto got = device_temporal_arithmetic(pair.device, pair.image.get(),
                                        build_scan(c, static_cast<std::uint32_t>(pair.image->node_count)), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), types::ErrorCode::GpuAdmissionFailure);
}

// Datetime properties gathered on the device (label 1, property 60; a
// duration on label 2, property 51), their zones held as the reference
// holds them: fixed offsets, UTC, named zones, a zero offset by its text; a
// date property read as a datetime is the reference's type error.
TEST(TemporalArithmeticDevice, DatetimePropertiesAreTheReferences) {
  const struct {
    std::int64_t seconds;
    std::uint32_t nanos;
    const char* zone;
  } stamps[] = {{1'711'846'740, 7, "Europe/Berlin"}, {1'729'989'000, 0, "Europe/Berlin"},
                {1'706'702'400, 999'999'999, "UTC"}, {1'706'702'400, 5, "+05:30"},
                {-5'000'000'000, 0, "Asia/Kolkata"}, {1'706'702'400, 0, "+00:00"},
                {1'706'702'400, 1, "-08:00:30"},     {1'710'054'000, 0, "America/New_York"}};
  std::vector<testing::NodeSpec> ns;
  for (std::size_t k = 0; k < std::size(stamps) + 3; ++k) {
    testing::NodeSpec n;
    n.id = 100 + k;
    n.live = 1;
    n.layer = types::Layer::OBSERVED;
    if (k < std::size(stamps)) {
      n.labels = {1};
      n.properties.push_back(
          testing::prop(60, types::ScalarValue::zoned_date_time(
                                {stamps[k].seconds, stamps[k].nanos, types::SharedText::copy_of(stamps[k].zone)})));
      n.properties.push_back(testing::prop(61, types::ScalarValue::date(19'000 + static_cast<std::int64_t>(k))));
    } else if (k == std::size(stamps)) {
      n.labels = {1};  // no datetime: null
    } else {
      n.labels = {2};
      n.properties.push_back(testing::prop(
          51, types::ScalarValue::duration(k % 2 ? types::Duration{1, 1, 3'600, 0} : types::Duration{-13, 0, 0, 1})));
    }
    ns.push_back(std::move(n));
  }
  auto pair = testing::pair_of(testing::make_snapshot(ns, {}, 3));
  ASSERT_TRUE(pair.image);
  const auto reference = pair.reference->reference_image(pair.project);
  ASSERT_TRUE(reference);
  const auto slots = static_cast<std::uint32_t>(pair.image->node_count);
  const auto at = typed(0, 60, VT::DateTime);
  const std::vector<ScanCase> cases = {
      {"moved by months and days",
       {{1}, {2}},
       Program({at, lasting(1, 51)},
               {ins(Op::Add, reg(0), reg(1), VT::DateTime), ins(Op::Subtract, reg(0), reg(1), VT::DateTime)},
               {{2, VT::DateTime}, {3, VT::DateTime}})},
      {"durations between and fields",
       {{1}},
       Program({at, typed(0, 61, VT::Date)},
               {ins(fn::Between, reg(0), reg(1), VT::Duration), ins(fn::InSeconds, reg(1), reg(0), VT::Duration),
                ins(fn::Component, reg(0), operand::Integer{10}, VT::Integer),
                ins(fn::Component, reg(0), operand::Integer{19}, VT::Integer)},
               {{2, VT::Duration}, {3, VT::Duration}, {4, VT::Integer}, {5, VT::Integer}})},
      {"truncated and converted",
       {{1}},
       Program({at},
               {ins(fn::Truncate, reg(0), operand::Integer{4 * 16 + 8}, VT::DateTime), convert(0, 0), convert(0, 2),
                convert(0, 4)},
               {{1, VT::DateTime}, {2, VT::Date}, {3, VT::Time}, {4, VT::DateTime}})},
      {"a date read as a datetime",
       {{1}},
       Program({typed(0, 61, VT::DateTime), duration({{"days", 1}})}, {ins(Op::Add, reg(0), reg(1), VT::DateTime)},
               {{2, VT::DateTime}})},
  };
  for (const auto& c : cases) {
    const auto request = build_scan(c, slots);
    expect_scan_reference(pair, *reference, request, c.name);
    auto got = device_temporal_arithmetic(pair.device, pair.image.get(), request, {});
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->status.kind == Kind::Success, c.name != std::string("a date read as a datetime")) << c.name;
  }
}

// Every kind of value taken as every temporal kind, beside the reference:
// a datetime's wall clock in its zone (fixed, named, UTC), a time's offset
// kept and a datetime's in force at its instant, a local datetime placed in
// UTC; a kind without the fields a family needs is the reference's type
// error.
TEST(TemporalArithmeticDevice, ConversionsBetweenKindsAreTheReferences) {
  using Texts = std::vector<std::optional<std::string>>;
  const struct {
    const char* name;
    std::int64_t family;
    Texts texts;
  } kinds[] = {
      {"dates", 0, {"2024-02-29", "-0044-03-15", "+10000-01-01", std::nullopt}},
      {"datetimes near the zone table's end", 4, {"2200-12-30T12:00[Europe/Berlin]", "1800-01-02T12:00[Europe/Paris]"}},
      {"local times", 1, {"23:59:59.999999999", "00:00"}},
      {"times", 2, {"23:59:59.999999999+14:00", "00:00:00.5-08:30:15", "12:00Z"}},
      {"local datetimes", 3, {"2024-02-29T23:59:59.999999999", "-0044-03-15T12:34:56.7"}},
      {"datetimes",
       4,
       {"2024-12-30T23:59:59.999999999+05:45", "2024-10-27T02:30+01:00[Europe/Berlin]", "2024-01-31T12:00Z",
        "1969-12-31T23:59:59.999+00:00", "1950-06-01T00:00[Asia/Kolkata]"}},
  };
  for (const auto& k : kinds) {
    auto pair = testing::pair_of(pairs_graph(k.texts, {}));
    ASSERT_TRUE(pair.image) << k.name;
    const auto reference = pair.reference->reference_image(pair.project);
    ASSERT_TRUE(reference) << k.name;
    std::size_t answered = 0;
    for (std::int64_t family = 0; family <= 4; ++family) {
      const std::string what = std::string(k.name) + " to family " + std::to_string(family);
      const ScanCase c{what,
                       {{1}},
                       Program({typed(0, 50, fn::Text)}, {convert(0, k.family), convert(1, family)},
                               {{2, static_cast<VT>(family + 1)}})};
      const auto request = build_scan(c, static_cast<std::uint32_t>(pair.image->node_count));
      expect_scan_reference(pair, *reference, request, what);
      auto got = device_temporal_arithmetic(pair.device, pair.image.get(), request, {});
      ASSERT_TRUE(got) << what;
      answered += got->status.kind == Kind::Success;
    }
    // A date has no clock; every other kind converts to two families at least.
    EXPECT_GE(answered, k.family == 0 ? 1u : 2u) << k.name;
  }
}

// Conversions the host answers: of a duration text past 64 bits, a mixed
// property.
TEST(TemporalArithmeticDevice, ConversionsItDoesNotComputeAreRefused) {
  auto pair = testing::pair_of(text_graph(60, 5));
  ASSERT_TRUE(pair.image);
  const auto slots = static_cast<std::uint32_t>(pair.image->node_count);
  const std::vector<ScanCase> refused = {
      {"a duration whose sums leave 64 bits",
       {{1}},
       Program({typed(0, 41, fn::Text)}, {convert(0, 5)}, {{1, VT::Duration}})},
      {"mixed", {{1}}, Program({typed(0, 33, fn::Text)}, {convert(0, 0)}, {{1, VT::Date}})},
  };
  for (const auto& c : refused) {
    auto request = build_scan(c, slots);
    auto got = device_temporal_arithmetic(pair.device, pair.image.get(), request, {});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().code(), types::ErrorCode::GpuAdmissionFailure) << c.name;
  }
}

}  // namespace
}  // namespace qv::gpu::temporal_arithmetic_test
