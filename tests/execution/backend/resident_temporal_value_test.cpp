#include "execution/backend/resident_temporal_value.h"

#include "execution/backend/resident_temporal_value_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "execution/temporal_map_packet.h"

namespace qv::execution::resident_temporal_value_test {
namespace {

using F = ResidentTemporalValueFunction;
namespace in = temporal_input;
namespace kind = temporal_kind;
using Inv = ResidentTemporalValueInvocation;
using Request = ResidentTemporalValueProgramRequest;

std::string message(const types::Result<void>& r) { return r ? std::string() : r.error().message(); }

std::uint64_t zone_bound_of(const Inv& inv, std::vector<Inv> before = {}) {
  before.push_back(inv);
  auto kinds = infer_register_kinds(before);
  EXPECT_TRUE(kinds.has_value()) << kinds.error().message();
  auto* t = std::get_if<kind::Temporal>(&kinds->back());
  EXPECT_TRUE(t);
  return t ? t->zone_name_bytes : 0;
}

TEST(ResidentTemporalValue, OutputRegisters) {
  Request r{{{F::Date, in::Null{}}, {F::Time, in::Null{}}, {F::Duration, in::Null{}}}, {}};
  EXPECT_EQ(effective_output_registers(r), (std::vector<std::uint16_t>{0, 1, 2}));
  r.output_registers = {2, 0, 2};
  EXPECT_EQ(effective_output_registers(r), (std::vector<std::uint16_t>{2, 0, 2}));
  EXPECT_TRUE(validate(r));
  auto kinds = output_kinds(r);
  ASSERT_TRUE(kinds);
  EXPECT_EQ((*kinds)[0], ResidentTemporalRegisterKind(kind::Temporal{F::Duration, 0}));
  r.output_registers = {3};
  EXPECT_EQ(output_kinds(r).error().message(), "resident temporal output register kind is unavailable");
  EXPECT_EQ(message(validate(r)), "resident temporal value program names an unknown output register");
}

TEST(ResidentTemporalValue, RegisterCount) {
  Request r;
  auto empty = validate(r);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), types::ErrorCode::QueryType);
  EXPECT_EQ(empty.error().message(), "resident temporal value program has no invocations");
  r.invocations.assign(65536, Inv{F::Date, in::Null{}});
  EXPECT_TRUE(validate(r));
  r.invocations.push_back(Inv{F::Date, in::Null{}});
  auto over = validate(r);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), types::ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(over.error().message(), "resident temporal value program exceeds u16 register addressing");
}

TEST(ResidentTemporalValue, ValidationMessages) {
  const Inv date{F::Date, in::String{"2024-01-01"}};
  const Inv duration{F::Duration, in::String{"P1D"}};
  struct Case {
    std::vector<Inv> invocations;
    std::string message;  // empty: valid
  };
  const Case cases[] = {
      {{{F::Date, in::Register{0}}}, "resident temporal value program reads a non-prior register"},
      {{date, {F::Duration, in::DurationBetween{ResidentTemporalDurationMode::Between, 0, 1}}},
       "resident temporal value program reads a non-prior register"},
      {{date, date, {F::Date, in::DurationBetween{ResidentTemporalDurationMode::InDays, 0, 1}}},
       "resident temporal duration reads a non-temporal prior register"},
      {{date, {F::Date, in::DurationProperty{0, ResidentTemporalDurationProperty::Days}}},
       "resident temporal duration property reads a non-duration register"},
      {{date, {F::Duration, in::DurationProperty{0, ResidentTemporalDurationProperty::Days}}},
       "resident temporal duration property reads a non-duration register"},
      {{duration,
        {F::Duration, in::DurationProperty{0, ResidentTemporalDurationProperty::Days}},
        {F::Date, in::Register{1}}},
       "resident temporal constructor register is neither temporal nor String"},
      {{date, {F::Time, in::Comparison{CompareOp::Less, 0, 0}}},
       "resident temporal comparison register families are inconsistent"},
      {{date, duration, {F::Date, in::Comparison{CompareOp::Less, 0, 1}}}, ""},  // right family unchecked
      {{date, {F::Date, in::ToString{0}}, {F::Date, in::Comparison{CompareOp::Eq, 1, 0}}},
       "resident temporal comparison reads a non-temporal register"},
      {{date, {F::Date, in::ToString{0}}, {F::Date, in::ToString{1}}},
       "resident temporal toString source is not a typed temporal register"},
      {{date, {F::Time, in::ToString{0}}}, "resident temporal toString source family is inconsistent"},
      {{{F::Date, in::Current{0, 1'000'000'000}}}, "resident temporal current-time input is invalid"},
      {{{F::Duration, in::Current{0, 0}}}, "resident temporal current-time input is invalid"},
      // A clock whose day would start below the 64-bit range; the earliest
      // whole day passes.
      {{{F::Date, in::Current{std::numeric_limits<std::int64_t>::min(), 0}}},
       "resident temporal current-time input is invalid"},
      {{{F::LocalTime, in::Current{-9'223'372'036'854'720'001, 0}}}, "resident temporal current-time input is invalid"},
      {{{F::LocalTime, in::Current{-9'223'372'036'854'720'000, 0}}}, ""},
      {{{F::DateTime, in::Current{1'700'000'000, 999'999'999}}, {F::Date, in::Other{}}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(message(validate(Request{c.invocations, {}})), c.message);
}

TEST(ResidentTemporalValue, ZoneBoundsAndStride) {
  const std::string paris = "2024-03-31T02:30+01:00[Europe/Paris]";
  EXPECT_EQ(zone_bound_of({F::DateTime, in::String{paris}}), 12u);
  EXPECT_EQ(zone_bound_of({F::DateTime, in::String{"2024-03-31T02:30+01:00"}}), 0u);
  EXPECT_EQ(zone_bound_of({F::Date, in::String{paris}}), 0u);
  EXPECT_EQ(zone_bound_of({F::DateTime, in::Truncate{{1, 0}}}), kUnknownZoneNameBytes);

  TemporalMapPacket named;
  named.integer(1, 2024).text(15, "Europe/Paris");
  EXPECT_EQ(zone_bound_of({F::DateTime, in::Map{named.bytes}}), 12u);
  for (const char* fixed : {"Z", "utc", "+01:00", "-05"}) {
    TemporalMapPacket p;
    p.text(15, fixed);
    EXPECT_EQ(zone_bound_of({F::DateTime, in::Map{p.bytes}}), 0u) << fixed;
  }
  TemporalMapPacket nested;
  nested.nested_text(18, 4, "2024-01-01T00:00[America/New_York]");
  EXPECT_EQ(zone_bound_of({F::DateTime, in::Map{nested.bytes}}), 16u);
  TemporalMapPacket bad_utf8;
  bad_utf8.nested_text(18, 4, "\xff[Europe/Paris]");
  EXPECT_EQ(zone_bound_of({F::DateTime, in::Map{bad_utf8.bytes}}), kUnknownZoneNameBytes);
  TemporalMapPacket by_register;
  by_register.reg(18, 0);
  EXPECT_EQ(zone_bound_of({F::DateTime, in::Map{by_register.bytes}}, {{F::DateTime, in::String{paris}}}), 12u);
  TemporalMapPacket forward;
  forward.reg(18, 5);
  EXPECT_EQ(zone_bound_of({F::DateTime, in::Map{forward.bytes}}), kUnknownZoneNameBytes);
  // A malformed packet only makes the bound unknown; it is not an error here.
  auto trailing = named.bytes;
  trailing.push_back(0);
  EXPECT_EQ(zone_bound_of({F::DateTime, in::Map{trailing}}), kUnknownZoneNameBytes);
  auto unknown_tag = named.bytes;
  unknown_tag[2 + 1] = 7;
  EXPECT_EQ(zone_bound_of({F::DateTime, in::Map{unknown_tag}}), kUnknownZoneNameBytes);
  EXPECT_EQ(zone_bound_of({F::Date, in::Map{unknown_tag}}), 0u);

  Request r{{{F::DateTime, in::String{paris}}, {F::DateTime, in::ToString{0}}}, {}};
  auto kinds = infer_register_kinds(r.invocations);
  ASSERT_TRUE(kinds);
  EXPECT_EQ((*kinds)[1], ResidentTemporalRegisterKind(kind::String{58, 12}));
  EXPECT_EQ(register_stride_words(r), 17u);
  // U + 40n + R + S + 12 sn + 4 sm with n = m = 2, stride 17, one text register of 58 bytes.
  EXPECT_EQ(scratch_bytes(r), paris.size() + 80 + 58 + 58 + 12 * 34 + 4 * 34);
  r.output_registers = {0};
  EXPECT_EQ(scratch_bytes(r), paris.size() + 80 + 58 + 12 * 34 + 4 * 17);
  EXPECT_EQ(register_stride_words(Request{{{F::Date, in::Null{}}}, {}}), 8u);
}

TEST(ResidentTemporalValue, MapPackets) {
  TemporalMapPacket p;
  p.integer(1, -7).text(15, "UTC").reg(16, 3).head(2, 0).head(3, 5);
  p.head(4, 2), p.le(std::uint64_t{0x3ff0000000000000});
  auto entries = parse_temporal_map_packet(p.bytes);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 6u);
  EXPECT_EQ((*entries)[0].integer, -7);
  EXPECT_EQ((*entries)[1].text, "UTC");
  EXPECT_EQ((*entries)[2].register_id, 3);
  EXPECT_EQ((*entries)[4].tag, TemporalMapTag::Unrepresentable);
  EXPECT_EQ((*entries)[5].float_bits, 0x3ff0000000000000u);
  EXPECT_TRUE(parse_temporal_map_packet(std::vector<std::uint8_t>{1, 0}));
  for (auto bad : std::vector<std::vector<std::uint8_t>>{
           {1}, {2, 0}, {1, 1, 31, 0}, {1, 1, 0, 0}, {1, 2, 5, 0, 5, 0}, {1, 1, 5, 1, 0}, {1, 0, 0}})
    EXPECT_FALSE(parse_temporal_map_packet(bad));
  EXPECT_EQ(resident_temporal_map_key_code("year"), 1);
  EXPECT_EQ(resident_temporal_map_key_code("timezone"), 15);
  EXPECT_EQ(resident_temporal_map_key_code("epochMillis"), 20);
  EXPECT_EQ(resident_temporal_map_key_code("nanoseconds"), 30);
  EXPECT_EQ(resident_temporal_map_key_code("Year"), 0);
  EXPECT_EQ(resident_temporal_map_key_code(""), 0);
}

TEST(ResidentTemporalValue, CanonicalHash) {
  std::vector<Inv> invocations{
      {F::Date, in::Null{}},       {F::Duration, in::DurationBetween{ResidentTemporalDurationMode::InDays, 0, 1}},
      {F::Date, in::Other{}},      {F::Date, in::ToString{0}},
      {F::Time, in::String{"ab"}}, {F::DateTime, in::Current{-2, 7}},
  };
  std::vector<std::uint8_t> expected{0, 0,    5,    5,    2,    0,    0,    1,    0,    0, 9, 0,   10,  0,
                                     0, 2,    1,    2,    0,    0,    0,    0,    0,    0, 0, 'a', 'b', 4,
                                     8, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 7, 0, 0,   0};
  types::Blake3 fed = types::Blake3::derived_key("test");
  resident_hash_temporal_value_invocations(fed, invocations);
  EXPECT_EQ(fed.digest(), types::Blake3::derived_key("test").update(expected).digest());
}

// The in-place checks answer exactly as `validate` of a request holding the
// same invocations: every input kind of one invocation in every family (the
// ones reading a register fail, nothing being prior), and programs of
// several invocations with and without named outputs.
TEST(ResidentTemporalValue, InPlaceChecksAnswerAsTheRequestDoes) {
  const auto verdict = [](const types::Result<void>& r) {
    return r ? std::string("ok") : std::to_string(static_cast<int>(r.error().code())) + " " + r.error().message();
  };
  const std::vector<ResidentTemporalValueInput> inputs = {
      in::Null{},
      in::String{"2024-03-31T03:30+02:00[Europe/Paris]"},
      in::String{"\xff["},
      in::Map{{1, 1, 15, 3, 12, 0, 0, 0, 'E', 'u', 'r', 'o', 'p', 'e', '/', 'P', 'a', 'r', 'i', 's'}},
      in::Map{{7}},
      in::Truncate{{1, 2, 3}},
      in::Register{0},
      in::DurationBetween{ResidentTemporalDurationMode::InSeconds, 0, 0},
      in::DurationProperty{0, ResidentTemporalDurationProperty::Months},
      in::Comparison{CompareOp::Less, 0, 0},
      in::Current{1'715'941'230, 500},
      in::Current{0, 1'000'000'000},
      in::ToString{0},
      in::Other{},
  };
  for (std::uint8_t f = 0; f <= kMaxTemporalFamilyCode; ++f) {
    for (const auto& input : inputs) {
      const Inv inv{static_cast<F>(f), input};
      const std::string expected = verdict(validate(Request{{inv}, {0}}));
      SCOPED_TRACE("family " + std::to_string(f) + " input " + std::to_string(input.index()));
      EXPECT_EQ(verdict(validate_single_temporal_value_invocation(inv)), expected);
      const std::uint16_t zero = 0;
      EXPECT_EQ(verdict(validate_temporal_value_invocations({&inv, 1}, {&zero, 1})), expected);
    }
  }
  const Inv date{F::Date, in::String{"2024-01-01"}};
  const Inv now{F::DateTime, in::Current{5, 6}};
  const Request programs[] = {
      {{date, now, {F::Date, in::Comparison{CompareOp::Eq, 0, 1}}}, {}},
      {{date, {F::Date, in::ToString{0}}, {F::Date, in::Register{1}}}, {2, 0}},
      {{date, now}, {2}},
      {{date, {F::Duration, in::DurationBetween{ResidentTemporalDurationMode::Between, 0, 2}}}, {}},
      {{now, {F::Duration, in::Current{1, 2}}}, {0}},
      {{}, {}},
  };
  for (const auto& program : programs)
    EXPECT_EQ(verdict(validate_temporal_value_invocations(program.invocations, program.output_registers)),
              verdict(validate(program)));
}

}  // namespace
}  // namespace qv::execution::resident_temporal_value_test
