// Temporal arithmetic programs: the request's obligations and checks, the
// CPU reference's relation, statuses and receipts, and the publication
// checks a forged result fails.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

#include "cpu_fixture.h"
#include "execution/backend/resident_temporal_arithmetic_functions.h"
#include "execution/cpu/cpu_backend.h"
#include "execution/cpu/cpu_temporal_arithmetic.h"
#include "execution/cpu/cpu_temporal_value.h"
#include "execution/temporal/result_bridge.h"

namespace qv::execution::cpu_temporal_arithmetic_test {
namespace {

using namespace testing;
using types::ScalarValue;
using VT = ResidentTemporalArithmeticValueType;
using Op = ResidentTemporalArithmeticOperation;
using Scope = ResidentObligationScope;
namespace operand = temporal_arithmetic_operand;
namespace source = temporal_arithmetic_source;
namespace fn = temporal_arithmetic_function;

ScalarValue dur(std::int64_t months, std::int64_t days, std::int64_t seconds, std::int32_t nanos) {
  return ScalarValue::duration(types::Duration{months, days, seconds, nanos});
}

source::Literal literal(ResidentTemporalValueFunction f, std::string text) {
  return source::Literal{{f, temporal_input::String{std::move(text)}}};
}

// Label 1 on slots 0..3, label 2 on slots 1, 2 and 4; property 1 a
// duration but an integer on slot 3 and none on slot 2; property 2 a date
// but a text on slot 3 and none on slot 2.
ResidentReference resident() {
  auto g = make_snapshot(
      {
          {1, {1}, {prop(1, dur(1, 2, 3, 500'000'000)), prop(2, ScalarValue::date(19753))}},
          {2, {1, 2}, {prop(1, dur(0, 0, -1, 0)), prop(2, ScalarValue::date(19782))}},
          {3, {1, 2}, {}},
          {4, {1}, {prop(1, i64(7)), prop(2, ScalarValue::string("2024-01-31"))}},
          {5, {2}, {prop(1, dur(INT64_MAX, 0, 0, 0))}},
      },
      {});
  return ResidentReference::from_image(image_of(g, project(1), types::Bookmark{1, 1}));
}

struct Program {
  std::vector<ResidentTemporalArithmeticScan> scans;
  std::vector<ResidentTemporalArithmeticSource> sources;
  std::vector<ResidentTemporalArithmeticInstruction> instructions;
  std::vector<ResidentTemporalArithmeticOutput> outputs;
  std::uint64_t first = 10;
};

types::Result<ResidentTemporalArithmeticRequest> build(const ResidentReference& image, Program p) {
  const ResidentTemporalArithmeticCapacities capacities{
      static_cast<std::uint32_t>(image.node_count), 64,
      static_cast<std::uint16_t>(p.sources.size() + p.instructions.size()),
      static_cast<std::uint16_t>(p.outputs.size())};
  ResidentTemporalArithmeticGeneration generation{
      project(1), image.bookmark, image.graph_revision, image.layout_version, {}};
  return ResidentTemporalArithmeticRequest::build(generation, ResidentExecutionId{1, 2}, types::LayerMask{7},
                                                  std::move(p.scans), std::move(p.sources), std::move(p.instructions),
                                                  std::move(p.outputs), capacities, p.first);
}

ResidentTemporalArithmeticInstruction ins(Op op, ResidentTemporalArithmeticOperand l,
                                          ResidentTemporalArithmeticOperand r, VT out) {
  return {op, std::move(l), std::move(r), out};
}
operand::Register reg(std::uint16_t r) { return {r}; }
ResidentTemporalArithmeticScan scan(std::vector<std::uint64_t> labels) {
  ResidentTemporalArithmeticScan s;
  for (auto l : labels) s.labels.push_back(types::LabelId{l});
  return s;
}

// One duration property of scan 0 added to itself.
Program doubled(std::vector<ResidentTemporalArithmeticScan> scans) {
  return Program{std::move(scans),
                 {source::DurationProperty{0, types::PropertyId{1}}},
                 {ins(Op::Add, reg(0), reg(0), VT::Duration)},
                 {{1, VT::Duration}}};
}

TEST(TemporalArithmeticRequest, ObligationsFollowTheScansSourcesAndInstructions) {
  const ResidentReference image = resident();
  const auto none = build(image, Program{{},
                                         {literal(ResidentTemporalValueFunction::Date, "2024-01-31")},
                                         {ins(Op::Add, reg(0), operand::Null{}, VT::Date)},
                                         {{1, VT::Date}}});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->manifest.source_obligations[0].id, 10u);
  EXPECT_EQ(none->manifest.final_obligation.id, 12u);

  const auto two = build(image, doubled({scan({1}), scan({2})}));
  ASSERT_TRUE(two) << two.error().message();
  const auto o = two->obligations();
  ASSERT_EQ(o.size(), 6u);
  EXPECT_EQ(o[0].scope.kind, Scope::Kind::PatternScanN);
  EXPECT_EQ(o[1].scope.kind, Scope::Kind::PatternScanM);
  EXPECT_EQ(o[2].id, 12u);
  EXPECT_EQ(o[2].kind, ResidentObligationKind::PatternCartesian);
  EXPECT_EQ(o[3].scope, Scope::of(Scope::Kind::Expression, 0));
  EXPECT_EQ(o[4].scope, Scope::of(Scope::Kind::Expression, 1));
  EXPECT_EQ(o[5].scope, Scope::of(Scope::Kind::Expression, 65535));
  EXPECT_EQ(build(image, doubled({scan({1})}))->manifest.scan_obligations[0].scope.kind, Scope::Kind::PatternScan);
}

TEST(TemporalArithmeticRequest, BadProgramsFailWithTheirMessages) {
  const ResidentReference image = resident();
  std::vector<std::uint64_t> many(65);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = i + 1;
  struct Case {
    const char* name;
    Program program;
    const char* message;
  };
  Program zero = doubled({scan({1})});
  zero.first = 0;
  Program top = doubled({scan({1})});
  top.first = UINT64_MAX - 3;  // scan, source, instruction, then the final would take 2^64 - 1
  Program forged = doubled({scan({1})});
  forged.instructions[0].output_type = VT::Date;
  Program own = doubled({scan({1})});
  own.instructions[0].right = reg(1);
  Program unknown = doubled({scan({1})});
  unknown.sources[0] = source::DurationProperty{1, types::PropertyId{1}};
  Program bare = doubled({scan({1})});
  bare.outputs[0].register_ = 0;
  Program unscanned = doubled({scan({1})});
  unscanned.sources[0] = source::TemporalProperty{1, types::PropertyId{2}, VT::Date};
  Program untyped = doubled({scan({1})});
  untyped.sources[0] = source::TemporalProperty{0, types::PropertyId{2}, VT::Duration};
  Program entries = doubled({scan({1})});
  entries.sources[0] = source::TemporalProperty{0, types::PropertyId{2}, fn::EntryValue};
  // A text register fits a conversion only.
  Program text_sum{{scan({1})},
                   {source::TemporalProperty{0, types::PropertyId{2}, fn::Text},
                    literal(ResidentTemporalValueFunction::Duration, "P1D")},
                   {ins(Op::Add, reg(0), reg(1), VT::Date)},
                   {{2, VT::Date}}};
  Program text_truncated{{scan({1})},
                         {source::TemporalProperty{0, types::PropertyId{2}, fn::Text}},
                         {ins(fn::Truncate, reg(0), operand::Integer{6}, VT::Date)},
                         {{1, VT::Date}}};
  Program text_output{{scan({1})},
                      {source::TemporalProperty{0, types::PropertyId{2}, fn::Text}},
                      {ins(Op::Add, operand::Null{}, reg(0), fn::Text)},
                      {{1, fn::Text}}};
  // A map constructor reads the run of entries just before it, each key once.
  const auto year = [] { return ins(fn::Entry, reg(0), operand::Integer{1}, fn::EntryValue); };
  const auto month = [] { return ins(fn::Entry, operand::Integer{2}, operand::Integer{2}, fn::EntryValue); };
  const auto construct = [](std::uint16_t first, std::int64_t count) {
    return ins(fn::Construct, reg(first), operand::Integer{count}, VT::Date);
  };
  const auto map_program = [](std::vector<ResidentTemporalArithmeticInstruction> instructions) {
    const auto out = static_cast<std::uint16_t>(instructions.size());
    return Program{{scan({1})},
                   {source::TemporalProperty{0, types::PropertyId{1}, VT::Integer}},
                   std::move(instructions),
                   {{out, VT::Date}}};
  };
  Program short_run = map_program({year(), construct(1, 2)});
  Program gap = map_program({year(), ins(Op::Add, operand::Null{}, operand::Null{}, VT::Invalid), construct(1, 2)});
  Program twice = map_program({year(), year(), construct(1, 2)});
  Program detached = map_program({year(), month(), construct(1, 1)});
  // Constant sources keep the messages of their one-invocation programs.
  Program reading{{},
                  {source::Literal{{ResidentTemporalValueFunction::Date, temporal_input::Register{0}}}},
                  {ins(Op::Add, reg(0), operand::Null{}, VT::Date)},
                  {{1, VT::Date}}};
  Program late_clock{
      {},
      {source::Literal{{ResidentTemporalValueFunction::DateTime, temporal_input::Current{0, 1'000'000'000}}}},
      {ins(Op::Add, reg(0), operand::Null{}, VT::DateTime)},
      {{1, VT::DateTime}}};
  Program early_clock{{},
                      {source::Literal{{ResidentTemporalValueFunction::DateTime,
                                        temporal_input::Current{std::numeric_limits<std::int64_t>::min(), 0}}}},
                      {ins(Op::Add, reg(0), operand::Null{}, VT::DateTime)},
                      {{1, VT::DateTime}}};
  Program component{{},
                    {source::Literal{{ResidentTemporalValueFunction::Date,
                                      temporal_input::DurationProperty{0, ResidentTemporalDurationProperty::Days}}}},
                    {ins(Op::Add, reg(0), operand::Null{}, VT::Date)},
                    {{1, VT::Date}}};
  const std::vector<Case> cases = {
      {"three scans", doubled({scan({1}), scan({1}), scan({2})}),
       "resident temporal arithmetic supports at most two scan dimensions"},
      {"duplicate labels", doubled({scan({3, 3})}),
       "resident temporal arithmetic scan labels are empty, duplicate, or unsorted"},
      {"unsorted labels", doubled({scan({5, 2})}),
       "resident temporal arithmetic scan labels are empty, duplicate, or unsorted"},
      {"no label", doubled({scan({})}), "resident temporal arithmetic scan labels are empty, duplicate, or unsorted"},
      {"65 labels", doubled({scan(many)}),
       "resident temporal arithmetic scan labels are empty, duplicate, or unsorted"},
      {"first identity 0", zero, "resident temporal arithmetic obligation identity wrapped to zero"},
      {"identity reaches the top", top, "resident temporal arithmetic obligation identity overflow"},
      {"forged output type", forged, "resident temporal arithmetic instruction output type was forged"},
      {"own register", own, "resident temporal arithmetic reads a non-prior register"},
      {"unknown scan", unknown, "resident temporal arithmetic property source names an unknown scan"},
      {"source output", bare, "resident temporal arithmetic output does not name a typed arithmetic register"},
      {"typed property of an unknown scan", unscanned,
       "resident temporal arithmetic property source names an unknown scan"},
      {"typed property of a duration", untyped, "resident temporal arithmetic property source has no temporal type"},
      {"typed property of map entries", entries, "resident temporal arithmetic property source has no temporal type"},
      {"text plus a duration", text_sum, "resident temporal arithmetic instruction output type was forged"},
      {"text truncated", text_truncated, "resident temporal arithmetic instruction output type was forged"},
      {"null plus a text", text_output, "resident temporal arithmetic instruction output type was forged"},
      {"a map past its entries", short_run,
       "resident temporal arithmetic map constructor does not read its own entries"},
      {"a map over another instruction", gap,
       "resident temporal arithmetic map constructor does not read its own entries"},
      {"a key twice", twice, "resident temporal arithmetic map constructor does not read its own entries"},
      {"entries after the first", detached,
       "resident temporal arithmetic map constructor does not read its own entries"},
      {"constant reading a register", reading, "resident temporal value program reads a non-prior register"},
      {"clock past its second", late_clock, "resident temporal current-time input is invalid"},
      {"clock before the 64-bit days", early_clock, "resident temporal current-time input is invalid"},
      {"constant duration component", component, "resident temporal duration property reads a non-duration register"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto built = build(image, c.program);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), c.message);
    EXPECT_EQ(built.error().code(), types::ErrorCode::GpuAdmissionFailure);
  }
  many.pop_back();
  EXPECT_TRUE(build(image, doubled({scan(many)})));
}

// The digest of a request with scan, source, instruction and final obligations is pinned, so
// that any change to its byte stream is a deliberate one.
TEST(TemporalArithmeticRequest, FingerprintIsPinned) {
  const auto built = build(resident(), doubled({scan({1}), scan({2})}));
  ASSERT_TRUE(built) << built.error().message();
  std::string hex;
  for (std::uint8_t b : built->fingerprint) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, "c62dd0a621dc8d08a4ebdace0ea82120f0f37dc9efafad67131691ee8f34bffe");
}

TEST(TemporalArithmeticRequest, AChangedFieldFailsTheFingerprint) {
  auto built = build(resident(), doubled({scan({1})}));
  ASSERT_TRUE(built);
  built->scans[0].labels[0] = types::LabelId{2};
  const auto checked = built->validate();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "resident temporal arithmetic fingerprint does not match its immutable command");
}

TEST(TemporalArithmeticRequest, TamperedObligationIdentitiesFailBeforeTheFingerprint) {
  const auto built = build(resident(), doubled({scan({1}), scan({2})}));
  ASSERT_TRUE(built);
  constexpr const char* kIds = "resident temporal arithmetic obligation IDs are zero or duplicated";
  constexpr const char* kPrint = "resident temporal arithmetic fingerprint does not match its immutable command";
  struct Case {
    const char* name;
    void (*change)(ResidentTemporalArithmeticManifest&);
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a later identity repeats the first",
       [](ResidentTemporalArithmeticManifest& m) { m.final_obligation.id = m.scan_obligations[0].id; }, kIds},
      {"two neighbours swap to a repeat",
       [](ResidentTemporalArithmeticManifest& m) { m.source_obligations[0].id = m.cartesian_obligation->id; }, kIds},
      {"an identity of zero", [](ResidentTemporalArithmeticManifest& m) { m.scan_obligations[0].id = 0; }, kIds},
      {"a zero among decreasing ones",
       [](ResidentTemporalArithmeticManifest& m) {
         m.scan_obligations[0].id = 50;
         m.final_obligation.id = 0;
       },
       kIds},
      // Unique but out of list order: the identities pass, the fingerprint does not.
      {"two identities swapped",
       [](ResidentTemporalArithmeticManifest& m) { std::swap(m.scan_obligations[0].id, m.final_obligation.id); },
       kPrint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = *built;
    c.change(changed.manifest);
    const auto checked = changed.validate();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.message);
  }
}

TEST(CpuTemporalArithmetic, ABuiltRequestRunsAsTheBackendRunsItsCopy) {
  CpuBackend backend(DeviceMemoryGovernor(1ULL << 30, 0));
  auto g = make_snapshot({{1, {1}, {prop(1, dur(1, 2, 3, 500'000'000))}}}, {});
  ASSERT_TRUE(backend.admit_project(image_of(g, project(1), types::Bookmark{1, 1})));
  const auto admitted = backend.resident(project(1));
  ASSERT_TRUE(admitted);
  const ResidentTemporalArithmeticCapacities capacities{static_cast<std::uint32_t>(admitted->node_count), 64, 2, 1};
  const ResidentTemporalArithmeticGeneration generation{
      project(1), admitted->bookmark, admitted->graph_revision, admitted->layout_version, {}};
  auto made = BuiltResidentTemporalArithmeticRequest::build(
      generation, ResidentExecutionId{1, 2}, types::LayerMask{7}, {scan({1})},
      {source::DurationProperty{0, types::PropertyId{1}}}, {ins(Op::Add, reg(0), reg(0), VT::Duration)},
      {{1, VT::Duration}}, capacities, 10);
  ASSERT_TRUE(made) << made.error().message();
  const types::CancellationToken cancel;
  const auto built = execute_built_temporal_arithmetic_program(backend, *made, cancel);
  const auto copied = backend.execute_temporal_arithmetic_program(*made->get(), cancel);
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(built->columns, copied->columns);
  EXPECT_EQ(built->completion_fingerprint, copied->completion_fingerprint);
  ASSERT_EQ(built->columns.size(), 1u);
  ASSERT_EQ(built->columns[0].values.size(), 1u);
  EXPECT_EQ(built->columns[0].values[0], ResidentTemporalValue(DurationValue{2, 4, 7, 0}));
  const auto published = validate_temporal_arithmetic_for_publication(*built, *made->get(), 0);
  EXPECT_TRUE(published) << published.error().message();

  // What a move leaves behind runs nothing.
  auto taken = std::move(*made);
  const auto left = execute_built_temporal_arithmetic_program(backend, *made, cancel);
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().code(), types::ErrorCode::Internal);
  EXPECT_TRUE(execute_built_temporal_arithmetic_program(backend, taken, cancel));
}

// A kept request restamped for a run is the request `build` makes of the
// same program with the run's stamps, fingerprint included, and fails where
// that build fails.
TEST(TemporalArithmeticRequest, ARestampedRequestIsTheOneBuildMakes) {
  using temporal_input::Current;
  struct Case {
    const char* name;
    Program program;
    std::vector<std::size_t> clock_sources;
  };
  const auto clock = [](std::int64_t seconds, std::uint32_t nanos) {
    return source::Literal{{ResidentTemporalValueFunction::DateTime, Current{seconds, nanos}}};
  };
  const std::vector<Case> cases = {
      {"constants",
       {{},
        {literal(ResidentTemporalValueFunction::Date, "2024-01-31"),
         literal(ResidentTemporalValueFunction::Duration, "P1M")},
        {ins(Op::Add, reg(0), reg(1), VT::Date)},
        {{2, VT::Date}}},
       {}},
      {"two clock constants",
       {{},
        {clock(100, 5), literal(ResidentTemporalValueFunction::Duration, "PT1H"), clock(100, 5)},
        {ins(Op::Subtract, reg(0), reg(1), VT::DateTime), ins(Op::Add, reg(2), reg(1), VT::DateTime)},
        {{3, VT::DateTime}, {4, VT::DateTime}}},
       {0, 2}},
      {"one scan", doubled({scan({1})}), {}},
      {"two scans and a clock",
       {{scan({1}), scan({2})},
        {source::DurationProperty{0, types::PropertyId{1}}, clock(7, 0)},
        {ins(Op::Add, reg(1), reg(0), VT::DateTime)},
        {{2, VT::DateTime}}},
       {1}},
  };
  struct Stamps {
    ResidentTemporalArithmeticGeneration generation;
    ResidentExecutionId execution;
    std::uint32_t node_slots;
    std::uint32_t maximum_rows;
    std::uint64_t first;
    Current now;
  };
  ResidentTemporalArithmeticGeneration other{project(2), types::Bookmark{3, 4}, 5, 6, {}};
  other.catalog_generation[0] = 9;
  const std::vector<Stamps> stamps = {
      {{}, {1, 1}, 0, 1, 1, {100, 5}},
      {other, {0x1234, 0x5678}, 5, 25, 0x7000'0000'0000'0000, {1'715'941'230, 999'999'999}},
  };
  const auto build_with = [](Program p, const std::vector<std::size_t>& clocks, const Stamps& st) {
    for (const std::size_t j : clocks) std::get<source::Literal>(p.sources[j]).invocation.input = st.now;
    const ResidentTemporalArithmeticCapacities capacities{
        st.node_slots, st.maximum_rows, static_cast<std::uint16_t>(p.sources.size() + p.instructions.size()),
        static_cast<std::uint16_t>(p.outputs.size())};
    return BuiltResidentTemporalArithmeticRequest::build(
        st.generation, st.execution, types::LayerMask{7}, std::move(p.scans), std::move(p.sources),
        std::move(p.instructions), std::move(p.outputs), capacities, st.first);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kept = build_with(c.program, c.clock_sources, stamps[0]);
    ASSERT_TRUE(kept) << kept.error().message();
    for (const auto& st : stamps) {
      const auto restamped = BuiltResidentTemporalArithmeticRequest::restamp(
          *kept, st.generation, st.execution, st.node_slots, st.maximum_rows, st.first, c.clock_sources, st.now);
      const auto built = build_with(c.program, c.clock_sources, st);
      ASSERT_TRUE(restamped) << restamped.error().message();
      ASSERT_TRUE(built) << built.error().message();
      EXPECT_EQ(*restamped->get(), *built->get());
      EXPECT_TRUE(restamped->get()->validate());
    }
    // Stamps that `build` refuses, refused with its message.
    struct Bad {
      const char* name;
      Stamps stamps;
    };
    const std::vector<Bad> bad = {
        {"no execution id", {{}, {0, 0}, 0, 1, 1, {1, 0}}},
        {"no rows", {{}, {1, 1}, 0, 0, 1, {1, 0}}},
        {"first identity 0", {{}, {1, 1}, 0, 1, 0, {1, 0}}},
        {"identities reach the top", {{}, {1, 1}, 0, 1, UINT64_MAX - 2, {1, 0}}},
        {"clock past its second", {{}, {1, 1}, 0, 1, 1, {1, 1'000'000'000}}},
    };
    for (const auto& b : bad) {
      SCOPED_TRACE(b.name);
      const auto built = build_with(c.program, c.clock_sources, b.stamps);
      const auto restamped = BuiltResidentTemporalArithmeticRequest::restamp(
          *kept, b.stamps.generation, b.stamps.execution, b.stamps.node_slots, b.stamps.maximum_rows, b.stamps.first,
          c.clock_sources, b.stamps.now);
      EXPECT_EQ(restamped.has_value(), built.has_value());
      if (!built && !restamped) {
        EXPECT_EQ(restamped.error().message(), built.error().message());
      }
    }
  }
  // A source that is no clock constant cannot be restamped as one, and a
  // moved-from request cannot be restamped at all.
  auto kept = build_with(cases[0].program, {}, stamps[0]);
  ASSERT_TRUE(kept);
  const std::size_t not_a_clock[] = {0};
  const auto wrong = BuiltResidentTemporalArithmeticRequest::restamp(*kept, {}, {1, 1}, 0, 1, 1, not_a_clock, {1, 0});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), types::ErrorCode::Internal);
  auto taken = std::move(*kept);
  const auto gone = BuiltResidentTemporalArithmeticRequest::restamp(*kept, {}, {1, 1}, 0, 1, 1, {}, {1, 0});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), types::ErrorCode::Internal);
}

// The constant values a kept request carries are what each run would
// evaluate, the clock's included; a restamp stamped in place over the last
// run's request is the request a fresh build makes, and a request another
// holder still reads is never stamped over.
TEST(TemporalArithmeticRequest, KeptConstantsAndRecycledRestampsAnswerAsAFreshBuild) {
  using temporal_input::Current;
  const ResidentReference image = resident();
  const auto clock = [](std::int64_t seconds, std::uint32_t nanos) {
    return source::Literal{{ResidentTemporalValueFunction::DateTime, Current{seconds, nanos}}};
  };
  struct Case {
    const char* name;
    Program program;
    std::vector<std::size_t> clock_sources;
  };
  const std::vector<Case> cases = {
      {"constants",
       {{},
        {literal(ResidentTemporalValueFunction::Date, "2024-01-31"),
         literal(ResidentTemporalValueFunction::Duration, "P1M")},
        {ins(Op::Add, reg(0), reg(1), VT::Date)},
        {{2, VT::Date}}},
       {}},
      {"a refused constant",
       {{},
        {literal(ResidentTemporalValueFunction::Date, "2024-02-30"),
         literal(ResidentTemporalValueFunction::Duration, "P1M")},
        {ins(Op::Add, reg(0), reg(1), VT::Date)},
        {{2, VT::Date}}},
       {}},
      {"a clock between constants",
       {{},
        {literal(ResidentTemporalValueFunction::Duration, "PT1H"), clock(100, 5),
         literal(ResidentTemporalValueFunction::Duration, "P1D")},
        {ins(Op::Subtract, reg(1), reg(0), VT::DateTime), ins(Op::Add, reg(3), reg(2), VT::DateTime)},
        {{4, VT::DateTime}}},
       {1}},
      {"a scan and a clock",
       {{scan({1})},
        {source::DurationProperty{0, types::PropertyId{1}}, clock(7, 0)},
        {ins(Op::Add, reg(1), reg(0), VT::DateTime)},
        {{2, VT::DateTime}}},
       {1}},
  };
  const auto slots = static_cast<std::uint32_t>(image.node_count);
  const auto build_with = [&](Program p, const std::vector<std::size_t>& clocks, ResidentExecutionId execution,
                              Current now, std::uint64_t first, ResidentTemporalArithmeticConstantEvaluator evaluate) {
    for (const std::size_t j : clocks) std::get<source::Literal>(p.sources[j]).invocation.input = now;
    const ResidentTemporalArithmeticCapacities capacities{
        slots, 64, static_cast<std::uint16_t>(p.sources.size() + p.instructions.size()),
        static_cast<std::uint16_t>(p.outputs.size())};
    return BuiltResidentTemporalArithmeticRequest::build({}, execution, types::LayerMask{7}, std::move(p.scans),
                                                         std::move(p.sources), std::move(p.instructions),
                                                         std::move(p.outputs), capacities, first, evaluate);
  };
  const types::CancellationToken cancel;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kept = build_with(c.program, c.clock_sources, {1, 1}, {100, 5}, 1, cpu_temporal_arithmetic_constant);
    ASSERT_TRUE(kept) << kept.error().message();
    const auto plain = build_with(c.program, c.clock_sources, {1, 1}, {100, 5}, 1, nullptr);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->constants().empty());
    std::optional<BuiltResidentTemporalArithmeticRequest> last;
    for (std::uint64_t run = 1; run <= 3; ++run) {
      SCOPED_TRACE(run);
      const Current now{static_cast<std::int64_t>(1'715'941'230 + run * 3600), static_cast<std::uint32_t>(run)};
      const ResidentExecutionId execution{run, run * 7};
      auto restamped = BuiltResidentTemporalArithmeticRequest::restamp(*kept, {}, execution, slots, 64, run * 100,
                                                                       c.clock_sources, now, last ? &*last : nullptr);
      ASSERT_TRUE(restamped) << restamped.error().message();
      const auto fresh = build_with(c.program, c.clock_sources, execution, now, run * 100, nullptr);
      ASSERT_TRUE(fresh);
      const ResidentTemporalArithmeticRequest& request = *restamped->get();
      EXPECT_EQ(request, *fresh->get());
      ASSERT_EQ(restamped->constants().size(), request.sources.size());
      for (std::size_t j = 0; j < request.sources.size(); ++j) {
        const auto* l = std::get_if<source::Literal>(&request.sources[j]);
        if (!l) continue;
        const auto evaluated = cpu_temporal_arithmetic_constant(l->invocation);
        ASSERT_TRUE(evaluated);
        EXPECT_EQ(restamped->constants()[j], *evaluated) << "source " << j;
      }
      // The run over the kept values is the run that evaluates them.
      const auto with = execute_validated_cpu_temporal_arithmetic(image, request, cancel, restamped->constants());
      const auto without = execute_validated_cpu_temporal_arithmetic(image, *fresh->get(), cancel);
      ASSERT_TRUE(with) << with.error().message();
      ASSERT_TRUE(without) << without.error().message();
      EXPECT_EQ(with->status, without->status);
      EXPECT_EQ(with->columns, without->columns);
      EXPECT_EQ(with->completion_fingerprint, without->completion_fingerprint);
      last = std::move(*restamped);
    }
    // A restamp another holder still reads is left as it is.
    const BuiltResidentTemporalArithmeticRequest held = *last;
    const ResidentTemporalArithmeticRequest before = *held.get();
    const std::vector<ResidentTemporalArithmeticConstant> constants_before(held.constants().begin(),
                                                                           held.constants().end());
    const auto next = BuiltResidentTemporalArithmeticRequest::restamp(*kept, {}, {9, 9}, slots, 64, 5000,
                                                                      c.clock_sources, {1, 2}, &*last);
    ASSERT_TRUE(next);
    EXPECT_EQ(*held.get(), before);
    EXPECT_TRUE(
        std::equal(held.constants().begin(), held.constants().end(), constants_before.begin(), constants_before.end()));
    EXPECT_EQ(*next->get(), *build_with(c.program, c.clock_sources, {9, 9}, {1, 2}, 5000, nullptr)->get());
    // Nor is a restamp of another kept request.
    const auto other = build_with(c.program, c.clock_sources, {1, 1}, {100, 5}, 1, cpu_temporal_arithmetic_constant);
    ASSERT_TRUE(other);
    auto foreign = BuiltResidentTemporalArithmeticRequest::restamp(*other, {}, {3, 3}, slots, 64, 7, c.clock_sources,
                                                                   {4, 5}, nullptr);
    ASSERT_TRUE(foreign);
    const ResidentTemporalArithmeticRequest foreign_before = *foreign->get();
    const auto mine = BuiltResidentTemporalArithmeticRequest::restamp(*kept, {}, {6, 6}, slots, 64, 11, c.clock_sources,
                                                                      {8, 9}, &*foreign);
    ASSERT_TRUE(mine);
    EXPECT_EQ(*mine->get(), *build_with(c.program, c.clock_sources, {6, 6}, {8, 9}, 11, nullptr)->get());
    ASSERT_TRUE(foreign->get());
    EXPECT_EQ(*foreign->get(), foreign_before);
  }
}

// The per-row arithmetic answers every pair of operand kinds as the host's
// operator entry points on result values do: the same value, the same
// "not a duration combination", the same error code and text.
TEST(CpuTemporalArithmetic, RowArithmeticAnswersAsTheHostsOperators) {
  const auto zoned = [](std::int64_t seconds, const char* zone) {
    return ScalarValue::zoned_date_time(types::ZonedDateTime{seconds, 5, types::SharedText::copy_of(zone)});
  };
  const std::vector<ScalarValue> values = {
      ScalarValue::boolean(true),
      ScalarValue::integer(3),
      ScalarValue::integer(INT64_MAX),
      ScalarValue::float_(1.5),
      ScalarValue::float_(0.0),
      ScalarValue::string("P1D"),
      ScalarValue::date(19753),
      ScalarValue::local_time(3'600'000'000'123),
      ScalarValue::zoned_time(types::ZonedTime{7'200'000'000'000, -3600}),
      ScalarValue::local_date_time(types::LocalDateTime{1'711'846'800, 7}),
      zoned(1'711'846'800, "Europe/Paris"),
      zoned(1'711'846'800, "+09:00"),
      dur(1, 2, 3, 500'000'000),
      dur(-14, 0, -86'399, 999'999'999),
      dur(INT64_MAX, 0, 0, 0),
  };
  using Host = types::Result<std::optional<ResultValue>> (*)(const ResultValue&, const ResultValue&);
  const std::pair<Op, Host> operations[] = {
      {Op::Add, evaluate_duration_addition},
      {Op::Subtract, evaluate_duration_subtraction},
      {Op::Multiply, evaluate_duration_multiplication},
      {Op::Divide, evaluate_duration_division},
  };
  for (const auto& [op, host] : operations) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      for (std::size_t j = 0; j < values.size(); ++j) {
        SCOPED_TRACE(::testing::Message() << "operation " << static_cast<int>(op) << ", operands " << i << ", " << j);
        const auto expected = host(ResultValue(values[i]), ResultValue(values[j]));
        const auto got = evaluate_resident_temporal_arithmetic(op, values[i], values[j]);
        ASSERT_EQ(got.has_value(), expected.has_value());
        if (!expected) {
          EXPECT_EQ(got.error().code(), expected.error().code());
          EXPECT_EQ(got.error().message(), expected.error().message());
          continue;
        }
        if (!*expected) {
          EXPECT_TRUE(std::holds_alternative<TemporalArithmeticUnsupported>(*got));
          continue;
        }
        const auto* value = std::get_if<ScalarValue>(&*got);
        ASSERT_TRUE(value);
        ASSERT_TRUE((*expected)->as_scalar());
        EXPECT_EQ(*value, *(*expected)->as_scalar());
      }
    }
    const auto null = evaluate_resident_temporal_arithmetic(op, ScalarValue::null(), values[12]);
    ASSERT_TRUE(null);
    EXPECT_EQ(std::get<ScalarValue>(*null), ScalarValue::null());
  }
}

TEST(TemporalArithmeticRequest, InferredTypes) {
  struct Case {
    Op op;
    std::optional<VT> left, right;
    VT out;
  };
  for (const auto& c : {
           Case{Op::Add, VT::Date, VT::Duration, VT::Date},
           Case{Op::Add, VT::Duration, VT::LocalDateTime, VT::LocalDateTime},
           Case{Op::Add, VT::Duration, VT::Duration, VT::Duration},
           Case{Op::Subtract, VT::Date, VT::Date, VT::Invalid},
           Case{Op::Subtract, VT::Duration, VT::Time, VT::Invalid},
           Case{Op::Multiply, VT::Integer, VT::Duration, VT::Duration},
           Case{Op::Divide, VT::Duration, VT::Float, VT::Duration},
           Case{Op::Divide, VT::Integer, VT::Duration, VT::Invalid},
           Case{Op::Add, std::nullopt, VT::Date, VT::Date},
           Case{Op::Multiply, std::nullopt, std::nullopt, VT::Invalid},
       }) {
    EXPECT_EQ(ResidentTemporalArithmeticRequest::inferred_output_type(c.op, c.left, c.right), c.out)
        << static_cast<int>(c.op);
  }
}

// A text register is read by a conversion to any of the five families and
// by nothing else; a null operand does not make it pass for another type.
TEST(TemporalArithmeticRequest, TextsFitConversionsOnly) {
  struct Case {
    Op op;
    std::optional<VT> left, right;
    ResidentTemporalArithmeticOperand right_operand;
    VT out;
  };
  const operand::Register r1{1};
  for (const auto& c : {
           Case{fn::Convert, fn::Text, VT::Integer, operand::Integer{0}, VT::Date},
           Case{fn::Convert, fn::Text, VT::Integer, operand::Integer{2}, VT::Time},
           Case{fn::Convert, fn::Text, VT::Integer, operand::Integer{4}, VT::DateTime},
           Case{fn::Convert, fn::Text, VT::Integer, operand::Integer{5}, VT::Duration},
           Case{fn::Convert, fn::Text, VT::Integer, operand::Integer{6}, VT::Invalid},
           Case{fn::Convert, VT::Duration, VT::Integer, operand::Integer{5}, VT::Invalid},
           Case{fn::Convert, VT::Date, VT::Integer, operand::Integer{5}, VT::Invalid},
           Case{fn::Convert, fn::Text, VT::Integer, operand::Integer{-1}, VT::Invalid},
           Case{fn::Convert, fn::Text, VT::Float, operand::FloatBits{0}, VT::Invalid},
           Case{fn::Truncate, fn::Text, VT::Integer, operand::Integer{6}, VT::Invalid},
           Case{fn::Between, fn::Text, VT::Date, r1, VT::Invalid},
           Case{fn::Between, VT::Date, fn::Text, r1, VT::Invalid},
           Case{fn::InDays, std::nullopt, fn::Text, r1, VT::Invalid},
           Case{fn::Component, fn::Text, VT::Integer, operand::Integer{1}, VT::Invalid},
           Case{Op::Add, fn::Text, VT::Duration, r1, VT::Invalid},
           Case{Op::Add, VT::Duration, fn::Text, r1, VT::Invalid},
           Case{Op::Add, std::nullopt, fn::Text, r1, VT::Invalid},
           Case{Op::Subtract, fn::Text, std::nullopt, operand::Null{}, VT::Invalid},
           Case{Op::Multiply, fn::Text, VT::Integer, operand::Integer{2}, VT::Invalid},
       }) {
    EXPECT_EQ(inferred_temporal_arithmetic_instruction_type(c.op, c.right_operand, c.left, c.right), c.out)
        << static_cast<int>(c.op) << " " << (c.left ? static_cast<int>(*c.left) : -1) << " "
        << (c.right ? static_cast<int>(*c.right) : -1);
  }
}

// A map entry holds any value but another entry under a key the host's
// constructors know; only a constructor of a family reads entries, and a
// constructor reads nothing else.
TEST(TemporalArithmeticRequest, MapEntriesFitTheirConstructorOnly) {
  struct Case {
    Op op;
    std::optional<VT> left, right;
    ResidentTemporalArithmeticOperand right_operand;
    VT out;
  };
  const operand::Register r1{1};
  const auto code = [](std::int64_t family, std::int64_t count) { return operand::Integer{family * 32 + count}; };
  for (const auto& c : {
           Case{fn::Entry, VT::Integer, VT::Integer, operand::Integer{1}, fn::EntryValue},
           Case{fn::Entry, fn::Text, VT::Integer, operand::Integer{15}, fn::EntryValue},
           Case{fn::Entry, VT::Date, VT::Integer, operand::Integer{16}, fn::EntryValue},
           Case{fn::Entry, std::nullopt, VT::Integer, operand::Integer{30}, fn::EntryValue},
           Case{fn::Entry, VT::Float, VT::Integer, operand::Integer{0}, VT::Invalid},
           Case{fn::Entry, VT::Float, VT::Integer, operand::Integer{31}, VT::Invalid},
           Case{fn::Entry, fn::EntryValue, VT::Integer, operand::Integer{1}, VT::Invalid},
           Case{fn::Entry, VT::Invalid, VT::Integer, operand::Integer{1}, VT::Invalid},
           Case{fn::Entry, VT::Integer, VT::Date, r1, VT::Invalid},
           Case{fn::Construct, fn::EntryValue, VT::Integer, code(0, 3), VT::Date},
           Case{fn::Construct, fn::EntryValue, VT::Integer, code(4, 30), VT::DateTime},
           Case{fn::Construct, fn::EntryValue, VT::Integer, code(fn::kDurationFamily, 1), VT::Duration},
           Case{fn::Construct, fn::EntryValue, VT::Integer, code(6, 1), VT::Invalid},
           Case{fn::Construct, fn::EntryValue, VT::Integer, code(0, 0), VT::Invalid},
           Case{fn::Construct, fn::EntryValue, VT::Integer, code(0, 31), VT::Invalid},
           Case{fn::Construct, fn::EntryValue, VT::Integer, operand::Integer{-1}, VT::Invalid},
           Case{fn::Construct, VT::Integer, VT::Integer, code(0, 1), VT::Invalid},
           Case{fn::Construct, std::nullopt, VT::Integer, code(0, 1), VT::Invalid},
           Case{fn::Convert, fn::EntryValue, VT::Integer, operand::Integer{0}, VT::Invalid},
           Case{Op::Add, fn::EntryValue, VT::Duration, r1, VT::Invalid},
           Case{Op::Add, std::nullopt, fn::EntryValue, r1, VT::Invalid},
           Case{fn::Component, fn::EntryValue, VT::Integer, operand::Integer{1}, VT::Invalid},
           // Numbers of a property scale durations, as the host's operator does.
           Case{Op::Multiply, VT::Integer, VT::Duration, r1, VT::Duration},
       }) {
    EXPECT_EQ(inferred_temporal_arithmetic_instruction_type(c.op, c.right_operand, c.left, c.right), c.out)
        << static_cast<int>(c.op) << " " << (c.left ? static_cast<int>(*c.left) : -1) << " "
        << (c.right ? static_cast<int>(*c.right) : -1);
  }
}

// A text property converted per row answers as the host's constructor of
// the same text: every ISO form it reads, the zone kept, the host's type
// error for a text it refuses or a row holding another type, and null where
// the node has no value.
TEST(CpuTemporalArithmetic, TextsParseAsTheHostsConstructors) {
  static constexpr std::string_view kFamilies[] = {"date",          "localtime", "time",
                                                   "localdatetime", "datetime",  "duration"};
  const std::vector<std::optional<std::string>> texts = {
      "P1Y2M3DT4H5M6.5S",
      "PT1.5H",
      "P2W",
      "-P1D",
      "P0.5D",
      "PT-90M",
      "P1M1S",
      "PT0.000000001S",
      "2024-02-29",
      "20240229",
      "2024-W09-4",
      "2024-060",
      "2024-12",
      "2023-02-29",
      "10:20:30.5",
      "23:59:59.999999999+05:30",
      "12:00Z",
      "2024-05-17T10:20:30.123456789Z",
      "2024-10-27T02:30[Europe/Paris]",
      "2024-03-31T02:30+01:00[Europe/Paris]",
      "20240101T1200-0300",
      "2024-01-01T24:00",
      "not a date",
      "",
      std::nullopt,
  };
  std::vector<NodeSpec> nodes;
  for (std::size_t k = 0; k < texts.size(); ++k) {
    std::vector<graph::PropertyPair> props;
    if (texts[k]) props.push_back(prop(1, ScalarValue::string(*texts[k])));
    nodes.push_back({k + 1, {k + 1}, std::move(props)});
  }
  // Slot `texts.size()` holds an integer where the column holds texts.
  nodes.push_back({texts.size() + 1, {texts.size() + 1}, {prop(1, i64(20240229))}});
  const ResidentReference image =
      ResidentReference::from_image(image_of(make_snapshot(nodes, {}), project(1), types::Bookmark{1, 1}));
  std::size_t compared = 0, refused = 0;
  for (std::size_t k = 0; k <= texts.size(); ++k) {
    for (std::int64_t family = 0; family < 6; ++family) {
      SCOPED_TRACE(::testing::Message() << kFamilies[family] << " of "
                                        << (k == texts.size() ? "an integer" : texts[k].value_or("nothing")));
      const VT out = static_cast<VT>(family + 1);
      Program p{{scan({k + 1})},
                {source::TemporalProperty{0, types::PropertyId{1}, fn::Text}},
                {ins(fn::Convert, reg(0), operand::Integer{family}, out)},
                {{1, out}}};
      auto request = build(image, p);
      ASSERT_TRUE(request) << request.error().message();
      auto result = execute_cpu_temporal_arithmetic(image, *request, types::CancellationToken{});
      ASSERT_TRUE(result) << result.error().message();
      if (k < texts.size() && !texts[k]) {
        // No value: null, as every function call over null.
        ASSERT_EQ(result->status.kind, ResidentTemporalArithmeticStatus::Kind::Success);
        EXPECT_EQ(result->columns[0].validity, std::vector<std::uint8_t>{0});
        continue;
      }
      const ResultValue one[] = {k == texts.size() ? ResultValue(i64(20240229))
                                                   : ResultValue(ScalarValue::string(*texts[k]))};
      const auto host = family == fn::kDurationFamily ? duration_constructor(one[0])
                                                      : temporal_constructor(kFamilies[family], one, 0);
      if (!host) {
        EXPECT_EQ(result->status.kind, ResidentTemporalArithmeticStatus::Kind::QueryType) << host.error().message();
        ++refused;
        continue;
      }
      ASSERT_EQ(result->status.kind, ResidentTemporalArithmeticStatus::Kind::Success);
      auto published = validate_temporal_arithmetic_for_publication(*result, *request, 0);
      ASSERT_TRUE(published) << published.error().message();
      ASSERT_TRUE(host->as_scalar());
      const auto expected = cpu_scalar_to_resident_temporal(*host->as_scalar());
      ASSERT_TRUE(expected);
      EXPECT_EQ(published->columns[0].values[0], *expected);
      ++compared;
    }
  }
  // Both outcomes occur: neither half of the table is vacuous.
  EXPECT_GT(compared, 0u);
  EXPECT_GT(refused, 0u);
}

TEST(CpuTemporalArithmetic, TwoScansGiveTheirProductInSlotOrder) {
  const ResidentReference image = resident();
  // Slots 1 and 2 (labels 1 and 2) against slots 1, 2 and 4 (label 2).
  Program p{{scan({1, 2}), scan({2})},
            {source::DurationProperty{0, types::PropertyId{1}}, source::DurationProperty{1, types::PropertyId{1}}},
            {ins(Op::Add, reg(0), reg(1), VT::Duration), ins(Op::Add, reg(1), reg(1), VT::Duration)},
            {{2, VT::Duration}, {3, VT::Duration}}};
  const auto request = build(image, std::move(p));
  ASSERT_TRUE(request) << request.error().message();
  auto result = execute_cpu_temporal_arithmetic(image, *request, types::CancellationToken{});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->status.kind, ResidentTemporalArithmeticStatus::Kind::TemporalRange)
      << "slot 4's months doubled overflow";
  EXPECT_TRUE(result->columns.empty());
  EXPECT_EQ(result->relation_rows, 6u);
  EXPECT_EQ(result->receipts[2].input_cardinality, 5u);   // Cartesian: 2 + 3
  EXPECT_EQ(result->receipts[2].output_cardinality, 6u);  // 2 × 3
  EXPECT_EQ(result->receipts.back().output_cardinality, 0u);
  EXPECT_EQ(result->status.obligation, request->manifest.instruction_obligations[1]);
  const auto published = validate_temporal_arithmetic_for_publication(*result, *request, 0);
  EXPECT_TRUE(published) << published.error().message();
}

TEST(CpuTemporalArithmetic, RowsGiveTheHostsValuesNullsAndFailures) {
  const ResidentReference image = resident();
  // Slots 0..2 of label 1 and 2: dates plus the duration, and the duration
  // scaled and divided.
  Program p{
      {scan({1})},
      {literal(ResidentTemporalValueFunction::Date, "2024-01-31"), source::DurationProperty{0, types::PropertyId{1}}},
      {ins(Op::Add, reg(0), reg(1), VT::Date), ins(Op::Multiply, operand::Integer{3}, reg(1), VT::Duration),
       ins(Op::Divide, reg(1), operand::FloatBits{std::bit_cast<std::uint64_t>(2.0)}, VT::Duration)},
      {{2, VT::Date}, {3, VT::Duration}, {4, VT::Duration}}};
  auto request = build(image, p);
  ASSERT_TRUE(request) << request.error().message();
  auto result = execute_cpu_temporal_arithmetic(image, *request, types::CancellationToken{});
  ASSERT_TRUE(result);
  // Slot 3 holds an integer: the first instruction reading it is a type error.
  EXPECT_EQ(result->status.kind, ResidentTemporalArithmeticStatus::Kind::QueryType);
  EXPECT_EQ(result->status.obligation, request->manifest.instruction_obligations[0]);

  p.scans = {scan({1, 2})};
  request = build(image, p);
  ASSERT_TRUE(request);
  result = execute_cpu_temporal_arithmetic(image, *request, types::CancellationToken{});
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status.kind, ResidentTemporalArithmeticStatus::Kind::Success);
  auto published = validate_temporal_arithmetic_for_publication(*result, *request, 0);
  ASSERT_TRUE(published) << published.error().message();
  const auto& c = published->columns;
  ASSERT_EQ(c.size(), 3u);
  // Slot 1: one second less, which a date does not see; slot 2: no
  // property, null.
  EXPECT_EQ(c[0].values[0], ResidentTemporalValue(DateValue{19753}));  // 2024-01-31
  EXPECT_EQ(c[0].validity, (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(c[1].values[0], ResidentTemporalValue(DurationValue{0, 0, -3, 0}));
  EXPECT_EQ(c[2].values[0], ResidentTemporalValue(DurationValue{0, 0, -1, 500'000'000}));  // -0.5 s
  EXPECT_EQ(c[2].values[1], ResidentTemporalValue(temporal_value::Null{}));
}

// A date property plus a duration: the host's month ends, nulls where the
// node has none, and a type error on a row whose value is not a date.
TEST(CpuTemporalArithmetic, TypedPropertiesGiveTheHostsValuesAndTypeErrors) {
  const ResidentReference image = resident();
  Program p{{scan({1, 2})},
            {source::TemporalProperty{0, types::PropertyId{2}, VT::Date},
             literal(ResidentTemporalValueFunction::Duration, "P1M")},
            {ins(Op::Add, reg(0), reg(1), VT::Date)},
            {{2, VT::Date}}};
  auto request = build(image, p);
  ASSERT_TRUE(request) << request.error().message();
  auto result = execute_cpu_temporal_arithmetic(image, *request, types::CancellationToken{});
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->status.kind, ResidentTemporalArithmeticStatus::Kind::Success);
  auto published = validate_temporal_arithmetic_for_publication(*result, *request, 0);
  ASSERT_TRUE(published) << published.error().message();
  // 2024-02-29 + P1M is 2024-03-29; slot 2 has no date.
  EXPECT_EQ(published->columns[0].values[0], ResidentTemporalValue(DateValue{19811}));
  EXPECT_EQ(published->columns[0].validity, (std::vector<std::uint8_t>{1, 0}));

  p.scans = {scan({1})};
  request = build(image, p);
  ASSERT_TRUE(request);
  result = execute_cpu_temporal_arithmetic(image, *request, types::CancellationToken{});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status.kind, ResidentTemporalArithmeticStatus::Kind::QueryType);
  EXPECT_EQ(result->status.obligation, request->manifest.instruction_obligations[0]);

  // The typed source is part of the fingerprint.
  auto changed = *request;
  std::get<source::TemporalProperty>(changed.sources[0]).property = types::PropertyId{3};
  const auto checked = changed.validate();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "resident temporal arithmetic fingerprint does not match its immutable command");
}

TEST(CpuTemporalArithmetic, PublicationRefusesForgedResults) {
  const ResidentReference image = resident();
  const auto request = build(image, doubled({scan({1, 2})}));
  ASSERT_TRUE(request);
  const auto result = execute_cpu_temporal_arithmetic(image, *request, types::CancellationToken{});
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status.kind, ResidentTemporalArithmeticStatus::Kind::Success);
  const auto refit = [&](ResidentTemporalArithmeticResult r) {
    r.completion_fingerprint = temporal_arithmetic_completion_fingerprint(r);
    return r;
  };
  struct Case {
    const char* name;
    ResidentTemporalArithmeticResult result;
    const char* message;
  };
  auto swapped = *result;
  std::swap(swapped.receipts[0], swapped.receipts[1]);
  auto cell = *result;
  cell.columns[0].validity[1] = 2;
  auto value = *result;
  value.columns[0].values[1] = DurationValue{};
  auto failed = *result;
  failed.status = {ResidentTemporalArithmeticStatus::Kind::QueryType, request->manifest.source_obligations[0]};
  failed.receipts.back().output_cardinality = 0;
  auto stale = *result;
  stale.columns[0].values[0] = DurationValue{};
  auto omitted = *result;
  omitted.receipts.pop_back();
  auto extra = *result;
  extra.receipts.push_back(extra.receipts.back());
  auto foreign = *result;
  foreign.receipts[2].execution.low ^= 1;
  auto device = *result;
  device.receipts[1].completion = ResidentDeviceCompletion::Metal;
  auto renamed = *result;
  renamed.receipts.back().obligation.id += 1;
  const std::vector<Case> cases = {
      {"reordered receipts", refit(swapped),
       "resident temporal arithmetic completion omitted, reordered, or forged a receipt"},
      {"omitted receipt", refit(omitted),
       "resident temporal arithmetic completion omitted, reordered, or forged a receipt"},
      {"extra receipt", refit(extra),
       "resident temporal arithmetic completion omitted, reordered, or forged a receipt"},
      {"receipt of another execution", refit(foreign),
       "resident temporal arithmetic completion omitted, reordered, or forged a receipt"},
      {"receipt of another device", refit(device),
       "resident temporal arithmetic completion omitted, reordered, or forged a receipt"},
      {"receipt of another obligation", refit(renamed),
       "resident temporal arithmetic completion omitted, reordered, or forged a receipt"},
      {"validity 2", refit(cell), "resident temporal arithmetic output column contains a forged cell"},
      {"value in a null cell", refit(value), "resident temporal arithmetic output column contains a forged cell"},
      {"failed with columns", refit(failed), "failed temporal arithmetic completion published result columns"},
      {"changed after completion", stale,
       "resident temporal arithmetic completion has invalid generation, backend, or fingerprint provenance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto published = validate_temporal_arithmetic_for_publication(c.result, *request, 0);
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().message(), c.message);
    EXPECT_EQ(published.error().code(), types::ErrorCode::CorruptStorage);
  }
  EXPECT_FALSE(validate_temporal_arithmetic_for_publication(*result, *request, 1));
}

TEST(CpuTemporalArithmetic, ZonedResultsKeepTheirZoneText) {
  struct Case {
    const char* zone;
    bool fixed;
  };
  for (const auto& c : {Case{"+02:00", true}, Case{"Europe/Paris", false}, Case{"-05:30:15", true}}) {
    SCOPED_TRACE(c.zone);
    const auto v = cpu_scalar_to_resident_temporal(
        ScalarValue::zoned_date_time(types::ZonedDateTime{10, 5, types::SharedText::copy_of(c.zone)}));
    ASSERT_TRUE(v);
    EXPECT_EQ(std::holds_alternative<temporal_value::FixedOffsetDateTime>(*v), c.fixed);
  }
}

// Every truncation unit of every family, every conversion, every integer
// accessor and every duration between two values, over one value of each
// kind (leap day, year end, nanoseconds, a named zone's changed offset, a
// fixed offset, a duration): the program's row answers as the host's own
// function called with the host's names, and fails exactly where the host
// fails.
TEST(CpuTemporalArithmetic, FunctionsAnswerAsTheHostsFunctions) {
  using F = ResidentTemporalValueFunction;
  const std::vector<source::Literal> values = {
      literal(F::Date, "2024-02-29"),
      literal(F::Date, "2021-01-03"),
      literal(F::LocalTime, "23:59:59.999999999"),
      literal(F::Time, "12:34:56.789+05:30"),
      literal(F::LocalDateTime, "2024-12-31T23:59:59.5"),
      literal(F::DateTime, "2024-03-31T03:30+02:00[Europe/Paris]"),
      literal(F::DateTime, "2020-02-29T12:00:00.000000001-03:00"),
      literal(F::Duration, "P1Y2M3DT4H5M6.007S"),
  };
  static constexpr std::string_view kFamilies[] = {"date", "localtime", "time", "localdatetime", "datetime"};
  const auto scalar = [](const source::Literal& l) {
    auto v = evaluate_resident_temporal_invocation(l.invocation, {}, 0, DateValue{0});
    EXPECT_TRUE(v);
    auto s = resident_temporal_value_scalar(*v);
    EXPECT_TRUE(s);
    return *s;
  };
  const auto text = [](std::string_view s) { return ResultValue(ScalarValue::string(std::string(s))); };
  std::size_t compared = 0, refused = 0;
  // Runs `op` over `left` (and `right`) and checks it against the host's
  // answer (none: the host refuses it).
  const auto check = [&](Op op, std::int64_t code, const source::Literal& left, const source::Literal* right,
                         const types::Result<ResultValue>& host) {
    SCOPED_TRACE(::testing::Message() << "operation " << static_cast<int>(op) << " code " << code << " over "
                                      << std::get<temporal_input::String>(left.invocation.input).text);
    const ResidentReference image = resident();
    Program p{{}, {left}, {}, {}};
    ResidentTemporalArithmeticOperand r = operand::Integer{code};
    if (right) {
      p.sources.push_back(*right);
      r = reg(1);
    }
    const auto type = [&](const source::Literal& l) {
      return static_cast<VT>(static_cast<int>(l.invocation.function) + 1);
    };
    const VT out = inferred_temporal_arithmetic_instruction_type(
        op, r, type(left), right ? std::optional<VT>(type(*right)) : std::optional<VT>(VT::Integer));
    if (out == VT::Invalid) {
      EXPECT_FALSE(host && !host->is_null()) << "the program refuses what the host answers";
      return;
    }
    p.instructions = {ins(op, reg(0), r, out)};
    const auto at = static_cast<std::uint16_t>(p.sources.size());
    p.outputs = {{at, out}};
    auto request = build(image, p);
    ASSERT_TRUE(request) << request.error().message();
    auto result = execute_cpu_temporal_arithmetic(image, *request, types::CancellationToken{});
    ASSERT_TRUE(result) << result.error().message();
    if (!host) {
      EXPECT_EQ(result->status.kind, ResidentTemporalArithmeticStatus::Kind::QueryType) << host.error().message();
      ++refused;
      return;
    }
    ASSERT_EQ(result->status.kind, ResidentTemporalArithmeticStatus::Kind::Success);
    auto published = validate_temporal_arithmetic_for_publication(*result, *request, 0);
    ASSERT_TRUE(published) << published.error().message();
    ASSERT_TRUE(host->as_scalar());
    const auto expected = cpu_scalar_to_resident_temporal(*host->as_scalar());
    ASSERT_TRUE(expected);
    EXPECT_EQ(published->columns[0].values[0], *expected);
    ++compared;
  };
  for (const auto& v : values) {
    const ResultValue value(scalar(v));
    for (std::int64_t family = 0; family < 5; ++family) {
      const ResultValue one[] = {value};
      check(fn::Convert, family, v, nullptr, temporal_constructor(kFamilies[family], one, 0));
      for (std::uint8_t unit = 0; !temporal_arithmetic_truncation_unit_name(unit).empty(); ++unit) {
        const ResultValue args[] = {text(temporal_arithmetic_truncation_unit_name(unit)), value};
        check(fn::Truncate, family * 16 + unit, v, nullptr,
              temporal_truncate(std::string(kFamilies[family]) + ".truncate", args));
      }
    }
    for (std::uint8_t a = 1; a <= kMaxTemporalAccessor; ++a) {
      const auto accessor = static_cast<ResidentTemporalAccessor>(a);
      if (accessor == ResidentTemporalAccessor::Timezone || accessor == ResidentTemporalAccessor::Offset) continue;
      check(fn::Component, a, v, nullptr, temporal_property(*value.as_scalar(), accessor_name(accessor)));
    }
    for (const auto& w : values) {
      const ResultValue args[] = {value, ResultValue(scalar(w))};
      static constexpr std::pair<Op, std::string_view> kModes[] = {{fn::Between, "duration.between"},
                                                                   {fn::InMonths, "duration.inmonths"},
                                                                   {fn::InDays, "duration.indays"},
                                                                   {fn::InSeconds, "duration.inseconds"}};
      for (const auto& [op, name] : kModes) check(op, 0, v, &w, temporal_duration_function(name, args));
    }
  }
  // Both outcomes occur: neither half of the table is vacuous.
  EXPECT_GT(compared, 0u);
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace qv::execution::cpu_temporal_arithmetic_test

namespace qv::execution::cpu_temporal_arithmetic_test {
namespace {

namespace rows = temporal_arithmetic_rows;

rows::Range range_rows(std::int64_t start, std::int64_t end, std::int64_t step) {
  ResidentRangeProgramRequest r;
  r.start = start;
  r.end = end;
  r.step = step;
  r.max_values = 64;
  return rows::Range{r};
}

types::Result<ResidentTemporalArithmeticRequest> build_listed(const ResidentReference& image, Program p,
                                                              ResidentTemporalArithmeticRows listed,
                                                              std::uint32_t maximum_rows = 64) {
  const ResidentTemporalArithmeticCapacities capacities{
      static_cast<std::uint32_t>(image.node_count), maximum_rows,
      static_cast<std::uint16_t>(p.sources.size() + p.instructions.size()),
      static_cast<std::uint16_t>(p.outputs.size())};
  ResidentTemporalArithmeticGeneration generation{
      project(1), image.bookmark, image.graph_revision, image.layout_version, {}};
  return ResidentTemporalArithmeticRequest::build(generation, ResidentExecutionId{1, 2}, types::LayerMask{7},
                                                  std::move(p.scans), std::move(p.sources), std::move(p.instructions),
                                                  std::move(p.outputs), capacities, p.first, std::move(listed));
}

ResultValue text(std::string s) { return ResultValue(ScalarValue::string(std::move(s))); }

// `UNWIND <list> AS x RETURN f(x)`: one row an item in list order, each
// answered by the host's own function; a row the host refuses is the
// program's type error.
TEST(CpuTemporalArithmetic, ListRowsGiveOneRowAnItemInOrder) {
  const ResidentReference image = resident();
  // `duration('P1D') * i`, the days of each item of a range.
  const Program days{{},
                     {source::RowItem{VT::Integer}, literal(ResidentTemporalValueFunction::Duration, "P1D")},
                     {ins(Op::Multiply, reg(1), reg(0), VT::Duration)},
                     {{2, VT::Duration}}};
  // `date(s)` of each text item.
  const Program parsed{
      {}, {source::RowItem{fn::Text}}, {ins(fn::Convert, reg(0), operand::Integer{0}, VT::Date)}, {{1, VT::Date}}};
  // `d + duration('P1M')` of each date item.
  const Program shifted{{},
                        {source::RowItem{VT::Date}, literal(ResidentTemporalValueFunction::Duration, "P1M")},
                        {ins(Op::Add, reg(0), reg(1), VT::Date)},
                        {{2, VT::Date}}};
  const std::vector<ResultValue> texts = {text("2024-02-29"), ResultValue(), text("1999-12-31"), text("2024-02-09")};
  const std::vector<ResultValue> bad_text = {text("2024-02-29"), text("2023-02-29")};
  const std::vector<ResultValue> number_in_texts = {text("2024-02-29"), ResultValue(i64(20240229))};
  const std::vector<ResultValue> dates = {ResultValue(ScalarValue::date(19753)), ResultValue(ScalarValue::date(0))};
  const std::vector<ResultValue> empty;
  const auto list = [](const std::vector<ResultValue>& items) {
    return ResidentTemporalArithmeticRows(rows::ParameterList{"xs", items});
  };
  const auto date = [](std::int64_t days) { return ResidentTemporalValue(DateValue{days}); };
  const auto span = [](std::int64_t d) { return ResidentTemporalValue(DurationValue{0, d, 0, 0}); };
  const ResidentTemporalValue null{temporal_value::Null{}};
  struct Case {
    const char* name;
    Program program;
    ResidentTemporalArithmeticRows rows;
    ResidentTemporalArithmeticStatus::Kind status;
    std::vector<ResidentTemporalValue> values;  // Success only
  };
  using K = ResidentTemporalArithmeticStatus::Kind;
  const std::vector<Case> cases = {
      {"range up", days, range_rows(1, 4, 1), K::Success, {span(1), span(2), span(3), span(4)}},
      {"range down by three", days, range_rows(10, 1, -3), K::Success, {span(10), span(7), span(4), span(1)}},
      {"range through zero", days, range_rows(-2, 2, 2), K::Success, {span(-2), span(0), span(2)}},
      {"empty range", days, range_rows(5, 1, 1), K::Success, {}},
      {"one-item range", days, range_rows(7, 7, 5), K::Success, {span(7)}},
      // 2024-02-29 is day 19782, 1999-12-31 day 10956, 2024-02-09 day 19762.
      {"texts with a null", parsed, list(texts), K::Success, {date(19782), null, date(10956), date(19762)}},
      {"a text the host refuses", parsed, list(bad_text), K::QueryType, {}},
      {"a number among texts", parsed, list(number_in_texts), K::QueryType, {}},
      {"dates", shifted, list(dates), K::Success, {date(19753 + 29), date(31)}},
      {"empty list", parsed, list(empty), K::Success, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = build_listed(image, c.program, c.rows);
    ASSERT_TRUE(request) << request.error().message();
    const auto result = execute_cpu_temporal_arithmetic(image, *request, types::CancellationToken{});
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->status.kind, c.status);
    if (c.status != K::Success) {
      EXPECT_EQ(result->status.obligation, request->manifest.instruction_obligations[0]);
      continue;
    }
    const auto published = validate_temporal_arithmetic_for_publication(*result, *request, 0);
    ASSERT_TRUE(published) << published.error().message();
    EXPECT_EQ(published->relation_rows, c.values.size());
    EXPECT_EQ(published->columns[0].values, c.values);
    // The rows' receipt comes first and counts every item.
    EXPECT_EQ(published->receipts[0].obligation, *request->manifest.rows_obligation);
    EXPECT_EQ(published->receipts[0].output_cardinality, c.values.size());
  }
}

TEST(TemporalArithmeticRequest, ListRowsRefuseProgramsTheyCannotRun) {
  const ResidentReference image = resident();
  const Program days{{},
                     {source::RowItem{VT::Integer}, literal(ResidentTemporalValueFunction::Duration, "P1D")},
                     {ins(Op::Multiply, reg(1), reg(0), VT::Duration)},
                     {{2, VT::Duration}}};
  Program scanned = days;
  scanned.scans = {scan({1})};
  Program texts = days;
  texts.sources[0] = source::RowItem{fn::Text};
  texts.instructions[0] = ins(fn::Convert, reg(0), operand::Integer{0}, VT::Date);
  texts.outputs[0].value_type = VT::Date;
  Program entries = days;
  entries.sources[0] = source::RowItem{fn::EntryValue};
  const std::vector<ResultValue> nested = {ResultValue(std::vector<ResultValue>{text("2024-01-01")})};
  const std::vector<ResultValue> fine = {ResultValue(i64(1))};
  const std::vector<ResultValue> two = {ResultValue(i64(1)), ResultValue(i64(2))};
  struct Case {
    const char* name;
    Program program;
    ResidentTemporalArithmeticRows rows;
    std::uint32_t maximum_rows;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"rows and scans", scanned, range_rows(1, 3, 1), 64,
       "resident temporal arithmetic rows come from a list or from scans, not both"},
      {"an item without rows", days, rows::Scans{}, 64,
       "resident temporal arithmetic item source does not fit the rows' items"},
      {"a text item of a range", texts, range_rows(1, 3, 1), 64,
       "resident temporal arithmetic item source does not fit the rows' items"},
      {"an entry item", entries, rows::ParameterList{"xs", fine}, 64,
       "resident temporal arithmetic item source does not fit the rows' items"},
      {"a zero step", days, range_rows(1, 3, 0), 64,
       "resident temporal arithmetic list rows do not fit the row capacity"},
      {"a range past the capacity", days, range_rows(1, 5, 1), 4,
       "resident temporal arithmetic list rows do not fit the row capacity"},
      {"a list past the capacity", days, rows::ParameterList{"xs", two}, 1,
       "resident temporal arithmetic list rows do not fit the row capacity"},
      {"a list item", days, rows::ParameterList{"xs", nested}, 64,
       "resident temporal arithmetic list item is not a scalar value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto built = build_listed(image, c.program, c.rows, c.maximum_rows);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), c.message);
    EXPECT_EQ(built.error().code(), types::ErrorCode::GpuAdmissionFailure);
  }
  // Exactly the capacity fits.
  EXPECT_TRUE(build_listed(image, days, range_rows(1, 4, 1), 4));
}

// The items are part of the command: any change to them, or to the range,
// fails the fingerprint; a forged row count fails publication.
TEST(TemporalArithmeticRequest, ListRowsAreFingerprintedAndCounted) {
  const ResidentReference image = resident();
  const Program parsed{
      {}, {source::RowItem{fn::Text}}, {ins(fn::Convert, reg(0), operand::Integer{0}, VT::Date)}, {{1, VT::Date}}};
  const std::vector<ResultValue> items = {text("2024-02-29"), text("2024-03-01")};
  std::vector<ResultValue> changed = items;
  const auto built = build_listed(image, parsed, rows::ParameterList{"xs", changed});
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->validate());
  changed[1] = text("2024-03-02");
  const auto checked = built->validate();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "resident temporal arithmetic fingerprint does not match its immutable command");

  auto renamed = *build_listed(image, parsed, rows::ParameterList{"xs", items});
  std::get<rows::ParameterList>(renamed.rows).parameter = "ys";
  EXPECT_FALSE(renamed.validate());
  const Program days{{},
                     {source::RowItem{VT::Integer}, literal(ResidentTemporalValueFunction::Duration, "P1D")},
                     {ins(Op::Multiply, reg(1), reg(0), VT::Duration)},
                     {{2, VT::Duration}}};
  auto stepped = *build_listed(image, days, range_rows(1, 9, 2));
  std::get<rows::Range>(stepped.rows).range.step = 4;
  EXPECT_FALSE(stepped.validate());

  const auto request = build_listed(image, days, range_rows(1, 9, 2));
  ASSERT_TRUE(request);
  const auto result = execute_cpu_temporal_arithmetic(image, *request, types::CancellationToken{});
  ASSERT_TRUE(result);
  ASSERT_EQ(result->relation_rows, 5u);
  const auto refit = [](ResidentTemporalArithmeticResult r) {
    r.completion_fingerprint = temporal_arithmetic_completion_fingerprint(r);
    return r;
  };
  auto fewer = *result;
  fewer.relation_rows = 4;
  auto receipt = *result;
  receipt.receipts[0].output_cardinality = 4;
  for (const auto& forged : {refit(fewer), refit(receipt)}) {
    const auto published = validate_temporal_arithmetic_for_publication(forged, *request, 0);
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().message(),
              "resident temporal arithmetic relation cardinality is inconsistent with its source");
  }
}

}  // namespace
}  // namespace qv::execution::cpu_temporal_arithmetic_test
