// The temporal value compiler on planned statements: the invocations it
// builds, the byte forms of its arguments, what it declines, and the
// decoding of a program's outputs.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "cypher/planned_statement.h"
#include "cypher/resident/temporal_value_compile.h"

namespace qv::cypher::resident::temporal_value_compile_test {
namespace {

using execution::ResidentTemporalValueInvocation;
using execution::ResultValue;
using types::ErrorCode;
using Family = execution::ResidentTemporalValueFunction;
namespace in = execution::temporal_input;
using Bytes = std::vector<std::uint8_t>;

// 2024-05-17T10:20:30.5Z
constexpr std::int64_t kClock = 1'715'941'230'500'000'000;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes u32(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 24)};
}
Bytes i64(std::int64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
  return out;
}

class TemporalValueCompileTest : public ::testing::Test {
 protected:
  TemporalValueCompileTest() {
    parameters.emplace("s", ResultValue(types::ScalarValue::string("2024-01-02")));
    parameters.emplace("n", ResultValue());
    parameters.emplace("i", ResultValue(types::ScalarValue::integer(3)));
  }
  types::Result<std::optional<CompiledResidentTemporalValuePlan>> compiled(std::string_view text) {
    auto p = test_support::planned(text);
    if (!p) return std::optional<CompiledResidentTemporalValuePlan>();
    return compile_temporal_values(*p, parameters, kClock);
  }
  // The invocations of a statement that must compile.
  std::vector<ResidentTemporalValueInvocation> invocations(std::string_view text) {
    auto out = compiled(text);
    EXPECT_TRUE(out) << text << ": " << out.error().message();
    if (!out) return {};
    EXPECT_TRUE(*out) << text;
    if (!*out) return {};
    return (*out)->request.invocations;
  }
  // The map or truncate payload of the last invocation of `RETURN <e>`.
  Bytes payload(std::string_view expression) {
    const auto list = invocations(std::string("RETURN ") + std::string(expression));
    if (list.empty()) return {};
    if (const auto* m = std::get_if<in::Map>(&list.back().input)) return m->bytes;
    if (const auto* t = std::get_if<in::Truncate>(&list.back().input)) return t->bytes;
    ADD_FAILURE() << expression << " has no byte input";
    return {};
  }
  Parameters parameters;
};

TEST_F(TemporalValueCompileTest, BuildsInvocationsRegistersAndColumns) {
  const in::Current now{1'715'941'230, 500'000'000};
  struct Case {
    const char* text;
    std::vector<ResidentTemporalValueInvocation> invocations;
    std::vector<std::uint16_t> outputs;
  };
  const std::vector<Case> cases = {
      {"RETURN date('2024-05-17') AS d", {{Family::Date, in::String{"2024-05-17"}}}, {0}},
      {"RETURN date() AS a, datetime() AS b", {{Family::Date, now}, {Family::DateTime, now}}, {0, 1}},
      {"WITH date('2024-01-01') AS d RETURN d AS x, d AS y", {{Family::Date, in::String{"2024-01-01"}}}, {0, 0}},
      {"WITH date('2024-01-01') AS d RETURN date(d)",
       {{Family::Date, in::String{"2024-01-01"}}, {Family::Date, in::Register{0}}},
       {1}},
      {"RETURN date($s), date($n), date($i), date($missing)",
       {{Family::Date, in::String{"2024-01-02"}},
        {Family::Date, in::Null{}},
        {Family::Date, in::Other{}},
        {Family::Date, in::Other{}}},
       {0, 1, 2, 3}},
      {"RETURN duration.between(date(), date()).days AS n",
       {{Family::Date, now},
        {Family::Date, now},
        {Family::Duration, in::DurationBetween{execution::ResidentTemporalDurationMode::Between, 0, 1}},
        {Family::Duration, in::DurationProperty{2, execution::ResidentTemporalDurationProperty::Days}}},
       {3}},
      {"RETURN duration.inDays(null, date('2024-01-01'))",
       {{Family::Date, in::Null{}},
        {Family::Date, in::String{"2024-01-01"}},
        {Family::Duration, in::DurationBetween{execution::ResidentTemporalDurationMode::InDays, 0, 1}}},
       {2}},
      {"RETURN date(toString(date()))",
       {{Family::Date, now}, {Family::Date, in::ToString{0}}, {Family::Date, in::Register{1}}},
       {2}},
      {"RETURN time('12:00Z') < time('13:00Z') AS earlier",
       {{Family::Time, in::String{"12:00Z"}},
        {Family::Time, in::String{"13:00Z"}},
        {Family::Time, in::Comparison{execution::CompareOp::Less, 0, 1}}},
       {2}},
      {"WITH duration.between(date(), date()) AS e RETURN e.DAYS",
       {{Family::Date, now},
        {Family::Date, now},
        {Family::Duration, in::DurationBetween{execution::ResidentTemporalDurationMode::Between, 0, 1}},
        {Family::Duration, in::DurationProperty{2, execution::ResidentTemporalDurationProperty::Days}}},
       {3}},
  };
  for (const auto& c : cases) {
    auto out = compiled(c.text);
    ASSERT_TRUE(out) << c.text << ": " << out.error().message();
    ASSERT_TRUE(*out) << c.text;
    EXPECT_EQ((*out)->request.invocations, c.invocations) << c.text;
    EXPECT_EQ((*out)->request.output_registers, c.outputs) << c.text;
    EXPECT_TRUE(execution::validate((*out)->request)) << c.text;
  }
  auto named = compiled("RETURN date('2024-05-17') AS d, date('2024-05-18')");
  ASSERT_TRUE(named && *named);
  EXPECT_EQ((*named)->columns, (std::vector<std::string>{"d", "date('2024-05-18')"}));
}

TEST_F(TemporalValueCompileTest, DeclinesShapesWithoutAProgramOrWithAnotherAnswer) {
  for (const char* text : {
           "WITH date('2024-01-01') AS d, 1 AS n RETURN d",
           "RETURN (date() < date()) = (date() < date())",
           "WITH date() AS e RETURN e.year",
           "RETURN DISTINCT date()",
           "MATCH (n) RETURN date()",
           "RETURN 1",
           "RETURN date('2024-01-01') + duration('P1D')",
           "UNWIND [1] AS x RETURN date()",
           "RETURN date() ORDER BY 1",
           // The host has no clock functions and reads no string or map as
           // an operand of duration.between.
           "RETURN date.statement(null)",
           "RETURN duration.between('2024-01-01', date())",
           "RETURN duration.between({year: 2024}, date())",
           "RETURN duration.between(date())",
           // A map the packet cannot hold (nested eight deep).
           "RETURN date({date: {a: {b: {c: {d: {e: {f: {g: {h: 1}}}}}}}}})",
       }) {
    auto out = compiled(text);
    ASSERT_TRUE(out) << text << ": " << out.error().message();
    EXPECT_FALSE(*out) << text;
  }
}

// Maps whose programs' reading parts from the host's are left to the host
// with a reason; the same maps read alike compile.
TEST_F(TemporalValueCompileTest, MapsTheHostReadsOtherwiseAreLeftToIt) {
  struct Case {
    const char* text;
    bool alike;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"RETURN duration({years: 1.5}) AS d", false},
           {"RETURN date('2024-01-01') AS d, duration({years: 1.5}) AS e", false},
           {"RETURN duration({years: 2}) AS d", true},
           {"RETURN datetime({year: 1799, month: 6, day: 1, timezone: 'Europe/Paris'}) AS d", false},
           {"RETURN datetime({year: 1800, month: 6, day: 1, timezone: 'Europe/Paris'}) AS d", true},
           {"RETURN time({hour: 1, timezone: '+05 30'}) AS t", false},
           {"RETURN time({hour: 1, timezone: '+05:30'}) AS t", true},
       }) {
    auto out = compiled(c.text);
    if (c.alike) {
      ASSERT_TRUE(out) << c.text << ": " << out.error().message();
      EXPECT_TRUE(*out) << c.text;
    } else {
      ASSERT_FALSE(out) << c.text;
      EXPECT_EQ(out.error().code(), ErrorCode::GpuAdmissionFailure) << c.text;
    }
  }
}

TEST_F(TemporalValueCompileTest, RegisterAddressingIsBounded) {
  std::vector<ResidentTemporalValueInvocation> list(65535, {Family::Date, in::Null{}});
  ASSERT_TRUE(append_temporal_value_invocation(list, {Family::Date, in::Null{}}));
  auto full = append_temporal_value_invocation(list, {Family::Date, in::Null{}});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code(), ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(full.error().message(), "resident temporal value program exceeds u16 register addressing");
  EXPECT_EQ(list.size(), 65536u);
}

TEST_F(TemporalValueCompileTest, EncodesArgumentsByteForByte) {
  const Bytes month = cat({{0x01}, u32(5), text_bytes("month")});
  const Bytes day17 = cat({{0x01}, u32(10), text_bytes("2024-05-17")});
  struct Case {
    const char* expression;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"date({year: 2024, month: 5, day: 17})",
       cat({{0x01, 0x03, 0x01, 0x01}, i64(2024), {0x02, 0x01}, i64(5), {0x03, 0x01}, i64(17)})},
      {"datetime({timezone: 'UTC'})", cat({{0x01, 0x01, 0x0f, 0x03}, u32(3), text_bytes("UTC")})},
      {"date({yaer: 1})", cat({{0x01, 0x01, 0x00, 0x01}, i64(1)})},
      {"date({year: -5})", cat({{0x01, 0x01, 0x01, 0x01}, i64(-5)})},
      {"localtime({second: -1.5})",
       cat({{0x01, 0x01, 0x0b, 0x02}, i64(static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(-1.5)))})},
      {"date({year: true, month: $i, day: $missing})",
       cat({{0x01, 0x03, 0x01, 0x05, 0x02, 0x01}, i64(3), {0x03, 0x05}})},
      {"date({date: date('2024-05-17')})",
       cat({{0x01, 0x01, 0x10, 0x04, 0x00, 0x01}, u32(10), text_bytes("2024-05-17")})},
      {"datetime({date: {year: 1}})",
       cat({{0x01, 0x01, 0x10, 0x04, 0xff, 0x03}, u32(12), {0x01, 0x01, 0x01, 0x01}, i64(1)})},
      {"date.truncate('month', date('2024-05-17'))", cat({{0x01}, month, {0x00}, day17, {0x00}, u32(0)})},
      {"date.truncate('month', date('2024-05-17'), {day: 2})",
       cat({{0x01}, month, {0x00}, day17, {0x03}, u32(12), {0x01, 0x01, 0x03, 0x01}, i64(2)})},
      {"date.truncate('month', date('2024-05-17'), $i)", cat({{0x01}, month, {0x00}, day17, {0x02}, u32(0)})},
      {"datetime.fromepochmillis(1000)", cat({{0x01, 0x01, 0x14, 0x01}, i64(1000)})},
      {"datetime.fromepoch(-1, 5)", cat({{0x01, 0x02, 0x13, 0x01}, i64(-1), {0x0e, 0x01}, i64(5)})},
  };
  for (const auto& c : cases) EXPECT_EQ(payload(c.expression), c.bytes) << c.expression;
  // A variable in the scope is a register; without one it has no encoding.
  TemporalScope scope{{"d", 3}};
  std::vector<MapEntry> entries;
  entries.push_back(MapEntry{"date", Expression::variable("d")});
  TemporalBytes with_scope, without;
  ASSERT_TRUE(encode_temporal_map_literal_inner(with_scope, entries, parameters, 0, &scope));
  ASSERT_TRUE(encode_temporal_map_literal_inner(without, entries, parameters, 0, nullptr));
  EXPECT_EQ(with_scope, (Bytes{0x01, 0x01, 0x10, 0x06, 0x03, 0x00}));
  EXPECT_EQ(without, (Bytes{0x01, 0x01, 0x10, 0x05}));
  std::vector<Expression> truncate_args;
  truncate_args.push_back(Expression::string("month"));
  truncate_args.push_back(Expression::variable("d"));
  TemporalBytes truncated;
  ASSERT_TRUE(encode_temporal_truncate(truncated, truncate_args, parameters));
  EXPECT_EQ(truncated, cat({{0x01}, month, {0xff, 0x02}, u32(0), {0x00}, u32(0)}));
}

TEST_F(TemporalValueCompileTest, MapEncodingBounds) {
  const auto map_of = [](std::size_t n) {
    std::vector<MapEntry> entries;
    for (std::size_t i = 0; i < n; ++i) entries.push_back(MapEntry{"k" + std::to_string(i), Expression::integer(1)});
    return entries;
  };
  TemporalBytes out;
  EXPECT_TRUE(encode_temporal_map_literal_inner(out, map_of(255), parameters, 0, nullptr));
  EXPECT_EQ(out.size(), 2u + 255u * 10u);
  EXPECT_FALSE(encode_temporal_map_literal_inner(out, map_of(256), parameters, 0, nullptr));
  EXPECT_FALSE(encode_temporal_map_literal_inner(out, map_of(1), parameters, 8, nullptr));
  EXPECT_TRUE(encode_temporal_map_literal_inner(out, map_of(1), parameters, 7, nullptr));
  // The most negative integer cannot be negated.
  std::vector<MapEntry> negated;
  negated.push_back(MapEntry{"year", Expression::unary(UnaryOperator::Negative,
                                                       Expression::integer(std::numeric_limits<std::int64_t>::min()))});
  EXPECT_FALSE(encode_temporal_map_literal_inner(out, negated, parameters, 0, nullptr));
}

TEST_F(TemporalValueCompileTest, DecodesOutputsAgainstTheirKinds) {
  namespace value = execution::temporal_value;
  namespace kind = execution::temporal_kind;
  const kind::Temporal datetime{Family::DateTime, 5};
  struct Zone {
    std::int32_t offset;
    const char* text;
  };
  for (const Zone& z : {Zone{0, "UTC"}, Zone{3600, "+01:00"}, Zone{-5430, "-01:30:30"}}) {
    auto v = decode_resident_temporal_value(value::FixedOffsetDateTime{10, 0, z.offset}, datetime, Family::DateTime);
    ASSERT_TRUE(v) << z.offset;
    EXPECT_EQ(v->as_zoned_date_time().timezone.view(), z.text);
  }
  auto bad_offset = decode_resident_temporal_value(value::FixedOffsetDateTime{0, 0, 86400}, datetime, Family::DateTime);
  ASSERT_FALSE(bad_offset);
  EXPECT_EQ(bad_offset.error().message(), "resident temporal value program returned an invalid UTC offset");
  struct Forged {
    execution::ResidentTemporalValue value;
    execution::ResidentTemporalRegisterKind kind;
  };
  for (const Forged& f : {
           Forged{value::NamedDateTime{0, 0, "Europe/Paris"}, datetime},  // zone longer than its bound
           Forged{execution::DateValue{1}, datetime},
           Forged{value::String{"abcdef"}, kind::String{5, 0}},
           Forged{value::Integer{1}, kind::Boolean{}},
           Forged{value::Boolean{true}, kind::Integer{}},
           Forged{execution::LocalTimeValue{1}, kind::Temporal{Family::Time, 0}},
       }) {
    auto v = decode_resident_temporal_value(f.value, f.kind, Family::DateTime);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code(), ErrorCode::CorruptStorage);
    EXPECT_EQ(v.error().message(),
              "resident temporal value program returned a forged output register kind or capacity");
  }
  auto null = decode_resident_temporal_value(value::Null{}, kind::Integer{}, Family::Duration);
  ASSERT_TRUE(null);
  EXPECT_EQ(null->kind(), types::ValueKind::Null);
  auto invalid =
      decode_resident_temporal_value(value::InvalidArgument{}, kind::Temporal{Family::Duration, 0}, Family::Duration);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code(), ErrorCode::QueryType);
  EXPECT_EQ(invalid.error().message(), "InvalidArgumentValue: duration requires ISO-8601 P notation");
}

}  // namespace
}  // namespace qv::cypher::resident::temporal_value_compile_test
