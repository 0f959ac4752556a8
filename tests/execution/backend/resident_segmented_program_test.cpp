#include "execution/backend/resident_segmented_program.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "execution/result/value.h"

namespace qv::execution::resident_segmented_program_test {
namespace {

using types::ErrorCode;
using AK = ResidentSegmentedAggregateKind;
using Expr = ResidentQuantifierExpression;
using OK = ResidentObligationKind;
using SK = ResidentObligationScope::Kind;
namespace op = segmented_operation;
using Program = ResidentSegmentedAggregationProgram;

ResidentExecutionObligation obligation(std::uint64_t id, OK kind, SK scope, std::uint16_t index = 0) {
  return {id, kind, ResidentObligationScope::of(scope, index)};
}
ResidentSegmentedAggregationStage stage(ResidentSegmentedAggregationOperation operation, std::uint64_t id,
                                        std::uint16_t position) {
  if (std::holds_alternative<op::Filter>(operation))
    return {std::move(operation), obligation(id, OK::Filter, SK::Filter, position)};
  if (std::holds_alternative<op::Aggregate>(operation)) {
    return {std::move(operation), obligation(id, OK::Aggregate, SK::PatternFinal)};
  }
  return {std::move(operation), obligation(id, OK::Expression, SK::Expression, position)};
}
ResidentSegmentedAggregationReduction reduction(AK kind, std::optional<Expr> input, ResidentQuantifierSlot output,
                                                std::uint64_t id, std::uint16_t j) {
  return {output, kind, std::move(input), false, std::nullopt, obligation(id, OK::Aggregate, SK::Expression, j)};
}

// UNWIND range(1, 1000) AS x WITH x LIMIT 10 RETURN sum(x): the range in
// slot 0, the sum in slot 1.
Program range_sum() {
  Program p;
  p.slot_count = 4;
  segmented_source::Range range;
  range.request = {1, 1000, 1, {true, true, true}, 1000};
  range.output = 0;
  range.obligation = obligation(1, OK::Expression, SK::Expression, kSegmentedSourceScope);
  p.source = range;
  p.stages.push_back(stage(op::Limit{10}, 2, 0));
  op::Aggregate sum;
  sum.reductions.push_back(reduction(AK::Sum, Expr::of_slot(0), 1, 4, 0));
  p.stages.push_back(stage(sum, 3, 1));
  p.outputs = {{"s", 1}};
  p.maximum_intermediate_rows = 1000;
  p.maximum_list_items = 8;
  return p;
}

// UNWIND $xs AS x RETURN sum(x): the items in slot 0, the sum in slot 1.
Program list_sum(std::span<const ResultValue> items) {
  Program p = range_sum();
  p.source = segmented_source::ParameterList{"xs", items, 0,
                                             obligation(1, OK::Expression, SK::Expression, kSegmentedSourceScope)};
  p.stages.erase(p.stages.begin());
  return p;
}

op::Aggregate& last_aggregate(Program& p) { return std::get<op::Aggregate>(p.stages.back().operation); }

std::string error_of(const types::Result<void>& r) { return r ? "" : r.error().message(); }

TEST(ResidentSegmentedProgram, ValidationRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(Program&)> change;
    std::string error;
    ErrorCode code = ErrorCode::GpuAdmissionFailure;
  };
  const std::uint64_t nan = std::bit_cast<std::uint64_t>(std::nan(""));
  auto percentile = [](AK kind, std::optional<double> p) {
    return [kind, p](Program& q) {
      auto& r = last_aggregate(q).reductions[0];
      r.kind = kind;
      r.percentile = p ? std::optional(std::bit_cast<std::uint64_t>(*p)) : std::nullopt;
    };
  };
  const Case cases[] = {
      {"valid", [](Program&) {}, ""},
      {"128 slots, 4096 list items", [](Program& p) { p.slot_count = 128, p.maximum_list_items = 4096; }, ""},
      {"no slot", [](Program& p) { p.slot_count = 0; },
       "resident segmented program slot count is outside its bounded contract"},
      {"129 slots", [](Program& p) { p.slot_count = 129; },
       "resident segmented program slot count is outside its bounded contract"},
      {"no stage", [](Program& p) { p.stages.clear(); },
       "resident segmented program stage count is outside its bounded contract"},
      {"65 stages", [](Program& p) { p.stages.resize(65); },
       "resident segmented program stage count is outside its bounded contract"},
      {"257 outputs", [](Program& p) { p.outputs.resize(257); },
       "resident segmented program output count is outside its bounded contract"},
      {"4097 list items", [](Program& p) { p.maximum_list_items = 4097; },
       "resident segmented program list capacity exceeds its bounded contract"},
      {"range slot out of bounds", [](Program& p) { std::get<segmented_source::Range>(p.source).output = 4; },
       "resident segmented range source writes an out-of-bounds slot"},
      {"source obligation scope",
       [](Program& p) { std::get<segmented_source::Range>(p.source).obligation.scope.index = 0; },
       "resident segmented source has an invalid execution obligation"},
      {"stage obligation repeats the source's", [](Program& p) { p.stages[0].obligation.id = 1; },
       "resident segmented program has a missing or duplicate stage obligation"},
      {"LIMIT with a filter obligation",
       [](Program& p) { p.stages[0].obligation = obligation(2, OK::Filter, SK::Filter, 0); },
       "resident segmented stage obligation disagrees with its operation"},
      {"only a filter",
       [](Program& p) {
         p.stages = {stage(op::Filter{Expr::of_literal(ResidentQuantifierValue::of_boolean(true))}, 2, 0)};
       },
       "resident segmented program omits its aggregate stage"},
      {"ORDER, SKIP and LIMIT after the aggregate",
       [](Program& p) {
         p.stages.push_back(stage(op::Order{{{Expr::of_slot(1), true, false}}}, 5, 2));
         p.stages.push_back(stage(op::Skip{1}, 6, 3));
         p.stages.push_back(stage(op::Limit{1}, 7, 4));
       },
       ""},
      {"output of a slot the aggregate dropped",
       [](Program& p) {
         p.outputs = {{"x", 0}};
       },
       "resident segmented final output has an invalid name or source slot"},
      {"outputs of one name",
       [](Program& p) {
         p.outputs = {{"s", 1}, {"s", 1}};
       },
       "resident segmented final output has an invalid name or source slot"},
      {"projection writes a slot twice",
       [](Program& p) {
         p.stages[0] = stage(op::Project{true, {{2, Expr::of_slot(0)}, {2, Expr::of_slot(0)}}}, 2, 0);
       },
       "resident segmented projection has an invalid output slot"},
      {"projection rewrites a slot in scope",
       [](Program& p) {
         p.stages[0] = stage(op::Project{true, {{0, Expr::of_slot(0)}}}, 2, 0);
       },
       ""},
      {"a dropped slot read later",
       [](Program& p) {
         p.stages[0] = stage(op::Project{false, {{2, Expr::of_slot(0)}}}, 2, 0);
         last_aggregate(p).reductions[0].input = Expr::of_slot(0);
       },
       "*"},
      {"UNWIND into a slot in scope",
       [](Program& p) {
         p.stages[0] = stage(op::Unwind{Expr::of_slot(0), 0}, 2, 0);
       },
       "resident segmented UNWIND has an invalid output slot"},
      {"reduction scopes out of order",
       [](Program& p) {
         auto& a = last_aggregate(p);
         a.reductions.push_back(reduction(AK::CountAll, std::nullopt, 2, 5, 1));
         std::swap(a.reductions[0].obligation.scope, a.reductions[1].obligation.scope);
       },
       "resident segmented reduction has an invalid output or obligation"},
      {"reduction obligation repeats a stage's", [](Program& p) { last_aggregate(p).reductions[0].obligation.id = 2; },
       "resident segmented reduction has an invalid output or obligation"},
      {"count(*) with DISTINCT",
       [](Program& p) {
         auto& r = last_aggregate(p).reductions[0];
         r.kind = AK::CountAll;
         r.input.reset();
         r.distinct = true;
       },
       "resident segmented count(*) cannot carry input or DISTINCT", ErrorCode::QueryType},
      {"count(*) with an input", [](Program& p) { last_aggregate(p).reductions[0].kind = AK::CountAll; },
       "resident segmented count(*) cannot carry input or DISTINCT", ErrorCode::QueryType},
      {"sum without input", [](Program& p) { last_aggregate(p).reductions[0].input.reset(); },
       "resident segmented value aggregate requires an input expression", ErrorCode::QueryType},
      {"percentile 0.5", percentile(AK::PercentileCont, 0.5), ""},
      {"percentile 1", percentile(AK::PercentileDisc, 1.0), ""},
      {"percentile -0", percentile(AK::PercentileCont, -0.0), ""},
      {"percentile 1.5", percentile(AK::PercentileCont, 1.5),
       "NumberOutOfRange: percentile must be finite and in 0..=1", ErrorCode::QueryType},
      {"percentile infinity", percentile(AK::PercentileCont, std::numeric_limits<double>::infinity()),
       "NumberOutOfRange: percentile must be finite and in 0..=1", ErrorCode::QueryType},
      {"percentile NaN", percentile(AK::PercentileCont, std::bit_cast<double>(nan)),
       "NumberOutOfRange: percentile must be finite and in 0..=1", ErrorCode::QueryType},
      {"percentile without payload", percentile(AK::PercentileDisc, std::nullopt),
       "segmented percentile reduction requires a percentile payload", ErrorCode::QueryType},
      {"sum with a payload", percentile(AK::Sum, 0.5),
       "only segmented percentile reductions may carry a percentile payload", ErrorCode::QueryType},
      {"literal list past the capacity",
       [](Program& p) {
         std::vector<ResidentQuantifierValue> items(9, ResidentQuantifierValue::of_integer(1));
         p.stages[0] = stage(op::Unwind{Expr::of_literal(ResidentQuantifierValue::of_list(items)), 2}, 2, 0);
       },
       "resident segmented literal list exceeds its declared capacity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program p = range_sum();
    c.change(p);
    const auto r = Program::validate(p);
    if (c.error == "*") {
      EXPECT_FALSE(r);
      continue;
    }
    EXPECT_EQ(error_of(r), c.error);
    if (!r) {
      EXPECT_EQ(r.error().code(), c.code);
    }
  }
}

TEST(ResidentSegmentedProgram, FingerprintsTellProgramsApart) {
  const auto base = *Program::fingerprint(range_sum());
  EXPECT_EQ(*Program::fingerprint(range_sum()), base);
  std::vector<std::function<void(Program&)>> changes = {
      [](Program& p) { p.random_seed = 1; },
      [](Program& p) { p.stages[0] = stage(op::Skip{10}, 2, 0); },
      [](Program& p) { p.maximum_intermediate_rows = 999; },
      [](Program& p) { p.outputs[0].name = "t"; },
      [](Program& p) {
        auto& r = last_aggregate(p).reductions[0];
        r.kind = AK::PercentileCont;
        r.percentile = 0;
      },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    Program p = range_sum();
    changes[i](p);
    auto f = Program::fingerprint(p);
    ASSERT_TRUE(f) << i << ": " << f.error().message();
    EXPECT_NE(*f, base) << i;
  }
  // ORDER keys that differ by nulls_first alone.
  Program a = range_sum();
  a.stages.push_back(stage(op::Order{{{Expr::of_slot(1), false, false}}}, 5, 2));
  Program b = a;
  std::get<op::Order>(b.stages.back().operation).keys[0].nulls_first = true;
  EXPECT_NE(*Program::fingerprint(a), *Program::fingerprint(b));
  Program invalid = range_sum();
  invalid.slot_count = 0;
  EXPECT_FALSE(Program::fingerprint(invalid));
}

// The digest of a program with source, stage and reduction obligations is pinned, so
// that any change to its byte stream is a deliberate one.
TEST(ResidentSegmentedProgram, FingerprintIsPinned) {
  const auto digest = Program::fingerprint(range_sum());
  ASSERT_TRUE(digest);
  std::string hex;
  for (std::uint8_t b : *digest) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, "d751f3651888b07631d61c7aee0c88066c9983c0178a7439cea0fd44c21f1024");
}

TEST(ResidentSegmentedProgram, ObligationsAndCapacityBounds) {
  Program p = range_sum();
  auto& a = last_aggregate(p);
  a.reductions = {reduction(AK::Collect, Expr::of_slot(0), 1, 4, 0), reduction(AK::Collect, Expr::of_slot(0), 2, 5, 1)};
  p.outputs = {{"a", 1}, {"b", 2}};
  ASSERT_TRUE(Program::validate(p)) << Program::validate(p).error().message();
  EXPECT_EQ(*Program::aggregate_capacity_bounds(p), (std::pair<std::uint64_t, std::uint64_t>{10, 20}));
  EXPECT_EQ(*Program::maximum_collect_items(p), 20u);
  std::vector<std::uint64_t> ids;
  for (const auto& o : Program::obligations(p)) ids.push_back(o.id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));

  // A Unit source, a filter and an aggregate of two reductions.
  Program unit = p;
  unit.source = segmented_source::Unit{{}, obligation(9, OK::Expression, SK::Expression, kSegmentedSourceScope)};
  unit.stages[0] = stage(op::Filter{Expr::of_literal(ResidentQuantifierValue::of_boolean(true))}, 2, 0);
  for (auto& r : last_aggregate(unit).reductions) r.input = Expr::of_literal(ResidentQuantifierValue::of_integer(1));
  ASSERT_TRUE(Program::validate(unit)) << Program::validate(unit).error().message();
  std::vector<std::pair<std::uint64_t, OK>> order;
  for (const auto& o : Program::obligations(unit)) order.emplace_back(o.id, o.kind);
  EXPECT_EQ(order,
            (std::vector<std::pair<std::uint64_t, OK>>{
                {9, OK::Expression}, {2, OK::Filter}, {3, OK::Aggregate}, {4, OK::Aggregate}, {5, OK::Aggregate}}));

  Program wide = range_sum();
  std::get<segmented_source::Range>(wide.source).request.max_values = std::uint64_t{1} << 62;
  wide.stages[0] = stage(op::Unwind{Expr::of_slot(0), 2}, 2, 0);
  const auto overflow = Program::aggregate_capacity_bounds(wide);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().code(), ErrorCode::ResultBudgetExceeded);
  EXPECT_EQ(overflow.error().message(), "resident row program scratch shape overflow");
}

TEST(ResidentSegmentedProgram, SealedRangeSum) {
  Program two = range_sum();
  two.stages.insert(two.stages.begin() + 1, stage(op::Limit{5}, 6, 1));
  auto seen = Program::range_limit_sum(two);
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(seen->limits.size(), 2u);
  EXPECT_EQ(seen->limits.data(), two.stages.data());
  EXPECT_EQ(seen->sum, &last_aggregate(two).reductions[0]);
  EXPECT_EQ(seen->range, &std::get<segmented_source::Range>(two.source).request);

  struct Case {
    const char* name;
    std::function<void(Program&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"no LIMIT", [](Program& p) { p.stages.erase(p.stages.begin()); },
       "sealed segmented range-SUM tranche admits only one or more pre-aggregate LIMIT stages"},
      {"SKIP before the aggregate", [](Program& p) { p.stages[0] = stage(op::Skip{1}, 2, 0); },
       "sealed segmented range-SUM tranche admits only one or more pre-aggregate LIMIT stages"},
      {"DISTINCT sum", [](Program& p) { last_aggregate(p).reductions[0].distinct = true; },
       "sealed segmented range-SUM tranche admits only global SUM of the Range slot"},
      {"a count", [](Program& p) { last_aggregate(p).reductions[0].kind = AK::CountValue; },
       "sealed segmented range-SUM tranche admits only global SUM of the Range slot"},
      {"a Unit source",
       [](Program& p) {
         p.source = segmented_source::Unit{{}, obligation(1, OK::Expression, SK::Expression, kSegmentedSourceScope)};
         last_aggregate(p).reductions[0].input = Expr::of_literal(ResidentQuantifierValue::of_integer(1));
       },
       "sealed segmented range-SUM tranche requires a device-owned Range source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program p = range_sum();
    c.change(p);
    ASSERT_TRUE(Program::validate(p)) << Program::validate(p).error().message();
    const auto r = Program::range_limit_sum(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ResidentSegmentedProgram, ParameterListSourcesAreBoundedAndHashedByValue) {
  using types::ScalarValue;
  const ResultValue::List base{ScalarValue::integer(1), ScalarValue::null(), ScalarValue::float_(0.0),
                               ScalarValue::string("a"), ResultValue(ResultValue::List{ScalarValue::integer(2)})};
  auto source = [](Program& p) -> segmented_source::ParameterList& {
    return std::get<segmented_source::ParameterList>(p.source);
  };
  ResultValue deep = ScalarValue::integer(1);
  for (int i = 0; i < 33; ++i) deep = ResultValue(ResultValue::List{deep});
  const ResultValue::List temporal{ScalarValue::integer(1), ScalarValue::duration(types::Duration{0, 0, 0, 5})};
  const ResultValue::List vector{ResultValue(ResultValue::FloatVector{1.0f})};
  const ResultValue::List too_deep{deep};
  const ResultValue::List too_wide{ResultValue(ResultValue::List(4096, ScalarValue::integer(0)))};
  const std::string bad_item =
      "resident quantifier parameter list holds an item outside the value language or its bounds";
  const std::string bad_source =
      "resident segmented parameter list source has an invalid name, output slot or row bound";
  struct Case {
    const char* name;
    std::function<void(Program&)> change;
    std::string error;
  };
  for (const Case& c : {
           Case{"plain", [](Program&) {}, ""},
           Case{"no name", [&](Program& p) { source(p).parameter.clear(); }, bad_source},
           Case{"output past the slots", [&](Program& p) { source(p).output = 4; }, bad_source},
           Case{"more items than rows", [&](Program& p) { p.maximum_intermediate_rows = 4; }, bad_source},
           Case{"as many items as rows", [&](Program& p) { p.maximum_intermediate_rows = 5; }, ""},
           Case{"obligation of another scope",
                [&](Program& p) { source(p).obligation.scope = ResidentObligationScope::of(SK::Expression, 65532); },
                "resident segmented source has an invalid execution obligation"},
           Case{"a duration", [&](Program& p) { source(p).items = temporal; }, bad_item},
           Case{"a vector", [&](Program& p) { source(p).items = vector; }, bad_item},
           Case{"33 levels", [&](Program& p) { source(p).items = too_deep; }, bad_item},
           Case{"4097 nodes", [&](Program& p) { source(p).items = too_wide; }, bad_item},
           // The items are checked after every other rule.
           Case{"a duration and an output of no slot",
                [&](Program& p) {
                  source(p).items = temporal;
                  p.outputs = {{"s", 3}};
                },
                "resident segmented final output has an invalid name or source slot"},
       }) {
    SCOPED_TRACE(c.name);
    Program p = list_sum(base);
    c.change(p);
    EXPECT_EQ(error_of(Program::validate(p)), c.error);
    // The fingerprint checks the items in its own walk, with the same verdict.
    const auto f = Program::fingerprint(p);
    EXPECT_EQ(f ? "" : f.error().message(), c.error);
  }

  // Values the host's equality joins (1 and 1.0, 0.0 and -0.0) but this
  // program tells apart hash apart, as do the name, the slot and a longer list.
  const auto print = *Program::fingerprint(list_sum(base));
  for (const auto& change : std::vector<std::function<void(ResultValue::List&, Program&)>>{
           [](auto& l, auto&) { l[0] = ScalarValue::float_(1.0); },
           [](auto& l, auto&) { l[2] = ScalarValue::float_(-0.0); },
           [](auto& l, auto&) { l[1] = ScalarValue::boolean(false); },
           [](auto& l, auto&) { l[3] = ScalarValue::string("b"); },
           [](auto& l, auto&) {
             l[4] = ResultValue(ResultValue::List{ScalarValue::integer(2), ScalarValue::null()});
           },
           [](auto& l, auto&) { l.push_back(ScalarValue::null()); },
           [&](auto&, auto& p) { source(p).parameter = "ys"; },
           [&](auto&, auto& p) {
             source(p).output = 2;
             last_aggregate(p).reductions[0].input = Expr::of_slot(2);
           },
       }) {
    ResultValue::List items = base;
    Program p = list_sum(items);
    change(items, p);
    source(p).items = items;
    const auto f = Program::fingerprint(p);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_NE(*f, print);
  }
  const ResultValue::List nan_a{ScalarValue::float_(std::bit_cast<double>(std::uint64_t{0x7ff8000000000000}))};
  const ResultValue::List nan_b{ScalarValue::float_(std::bit_cast<double>(std::uint64_t{0x7ff8000000000001}))};
  EXPECT_NE(*Program::fingerprint(list_sum(nan_a)), *Program::fingerprint(list_sum(nan_b)));

  // Read in place: a change after hashing is another program, and no
  // longer equals its copy of before.
  ResultValue::List items = base;
  const Program held = list_sum(items);
  const ResultValue::List copy = base;
  Program twin = held;
  source(twin).items = copy;
  EXPECT_TRUE(twin == held);
  items[0] = ScalarValue::integer(9);
  EXPECT_NE(*Program::fingerprint(held), print);
  EXPECT_FALSE(twin == held);

  // The rows entering the aggregate, and the items a collect may hold, are
  // the items.
  Program collected = list_sum(base);
  last_aggregate(collected).reductions[0].kind = AK::Collect;
  EXPECT_EQ(*Program::aggregate_capacity_bounds(collected), (std::pair<std::uint64_t, std::uint64_t>{5, 5}));
  EXPECT_EQ(Program::initial_slots(collected.source), (std::set<ResidentQuantifierSlot>{0}));
}

}  // namespace
}  // namespace qv::execution::resident_segmented_program_test
