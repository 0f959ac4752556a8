#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "pipeline_fixture.h"

namespace qv::execution {
namespace {

using namespace testing;
using I = ResidentPropertyFilterInstruction;
using Step = ResidentFilterStep;
using K = Step::Kind;
using C = ResidentFilterConstant;

Step property(std::uint64_t p, B binding = B::start()) {
  Step s;
  s.kind = K::Property;
  s.binding = binding;
  s.property = PropertyId{p};
  return s;
}
C integer(std::int64_t v) { return {C::Kind::Integer, false, v, 0, {}}; }
C real(double v) { return {C::Kind::Float, false, 0, std::bit_cast<std::uint64_t>(v), {}}; }
C text(std::string v) { return {C::Kind::String, false, 0, 0, std::move(v)}; }
C null() { return {}; }
Step constant(C c) {
  Step s;
  s.kind = K::Constant;
  s.constants = {std::move(c)};
  return s;
}
Step op(K kind) {
  Step s;
  s.kind = kind;
  return s;
}
Step compare(CompareOp o) {
  Step s;
  s.kind = K::Compare;
  s.operation = o;
  return s;
}
Step in(std::vector<C> items) {
  Step s;
  s.kind = K::In;
  s.constants = std::move(items);
  return s;
}
ResidentPropertyFilterProgram program(std::vector<Step> steps, bool negate = false) {
  ResidentPropertyFilterProgram p;
  p.instructions.push_back(I{I::Compute{std::move(steps)}});
  if (negate) p.instructions.push_back(I{I::Not{0}});
  p.output = static_cast<std::uint16_t>(p.instructions.size() - 1);
  return p;
}

// Property 1 holds 5, -2, 7, (none), 5, 1; property 2 texts on nodes 0-3;
// property 3 the floats 1.5 (node 0) and -0.5 (node 2).
TEST_F(Pipelines, ComputedTestsFollowTheHostsValues) {
  struct Case {
    const char* name;
    ResidentPropertyFilterProgram filter;
    Rows want;
  };
  const Case cases[] = {
      // A missing value is null through arithmetic: node 3 never passes.
      {"odd",
       program({property(1), constant(integer(2)), op(K::Modulo), constant(integer(1)), compare(CompareOp::Eq)}),
       {0, 2, 4, 5}},
      {"remainder keeps the dividend's sign",
       program({property(1), constant(integer(3)), op(K::Modulo), constant(integer(-2)), compare(CompareOp::Eq)}),
       {1}},
      {"modulo by -1 is 0",
       program({property(1), constant(integer(-1)), op(K::Modulo), constant(integer(0)), compare(CompareOp::Eq)}),
       {0, 1, 2, 4, 5}},
      {"INT64_MIN % -1 is 0",
       program({constant(integer(std::numeric_limits<std::int64_t>::min())), constant(integer(-1)), op(K::Modulo),
                constant(integer(0)), compare(CompareOp::Eq)}),
       {0, 1, 2, 3, 4, 5}},
      {"float modulo is fmod",
       program({property(3), constant(integer(1)), op(K::Modulo), constant(real(0.5)), compare(CompareOp::Eq)}),
       {0}},
      {"float modulo by zero is NaN, unequal to itself",
       program({property(3), constant(integer(0)), op(K::Modulo), property(3), constant(integer(0)), op(K::Modulo),
                compare(CompareOp::NotEq)}),
       {0, 2}},
      {"float division by zero is infinite",
       program(
           {property(3), constant(integer(0)), op(K::Divide), constant(integer(1000)), compare(CompareOp::Greater)}),
       {0}},
      {"integer division truncates",
       program({property(1), constant(integer(2)), op(K::Divide), constant(integer(-1)), compare(CompareOp::Eq)}),
       {1}},
      {"sum against a constant",
       program({property(1), constant(integer(1)), op(K::Add), constant(integer(5)), compare(CompareOp::Greater)}),
       {0, 2, 4}},
      {"product against another property sum",
       program({property(1), constant(integer(2)), op(K::Multiply), property(1), property(1), op(K::Add),
                compare(CompareOp::Eq)}),
       {0, 1, 2, 4, 5}},
      {"negation", program({property(1), op(K::Negate), constant(integer(0)), compare(CompareOp::Less)}), {0, 2, 4, 5}},
      {"integer against float exactly",
       program({property(1), constant(real(0.5)), op(K::Subtract), constant(real(4.5)), compare(CompareOp::Eq)}),
       {0, 4}},
      {"IN with a null item: true on a match", program({property(1), in({integer(5), null()})}), {0, 4}},
      // Elsewhere the test is null, and NOT null stays null.
      {"IN with a null item: null otherwise", program({property(1), in({integer(5), null()})}, true), {}},
      {"IN over mixed kinds",
       program({property(1), in({real(7.0), text("5"), C{C::Kind::Boolean, true, 0, 0, {}}})}),
       {2}},
      {"IN of texts", program({property(2), in({text("bob"), text("alice")})}), {0, 2}},
      {"a null is in no empty list", program({property(1), in({})}, true), {0, 1, 2, 3, 4, 5}},
      {"text against an integer is unequal, not null",
       program({property(2), constant(integer(5)), compare(CompareOp::Eq)}, true),
       {0, 1, 2, 3}},
      {"text against an integer is unordered",
       program({property(2), constant(integer(5)), compare(CompareOp::Less)}, true),
       {}},
      {"text order is byte order", program({property(2), constant(text("b")), compare(CompareOp::Less)}), {1, 2}},
      {"null arithmetic over a text is null",
       program({property(2), constant(null()), op(K::Subtract), constant(integer(0)), compare(CompareOp::Eq)}, true),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.filter.validate().has_value());
    auto q = request();
    q.property_filters = {c.filter};
    auto r = run(q);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->start_rows, c.want);
  }
}

// Rows the host fails, and values the test does not model, leave the
// statement to the host: the run fails with GpuAdmissionFailure.
TEST_F(Pipelines, ComputedTestsLeaveFailingRowsToTheHost) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<std::vector<Step>> cases = {
      {property(1), constant(integer(kMax)), op(K::Add), constant(integer(0)), compare(CompareOp::Eq)},
      {property(1), constant(integer(kMax)), op(K::Multiply), constant(integer(0)), compare(CompareOp::Eq)},
      {constant(integer(-kMax)), property(1), op(K::Subtract), constant(integer(0)), compare(CompareOp::Eq)},
      {property(1), constant(integer(0)), op(K::Modulo), constant(integer(0)), compare(CompareOp::Eq)},
      {property(1), constant(integer(0)), op(K::Divide), constant(integer(0)), compare(CompareOp::Eq)},
      {constant(integer(std::numeric_limits<std::int64_t>::min())), constant(integer(-1)), op(K::Divide),
       constant(integer(0)), compare(CompareOp::Eq)},
      {constant(integer(std::numeric_limits<std::int64_t>::min())), op(K::Negate), constant(integer(0)),
       compare(CompareOp::Eq)},
      {property(2), constant(integer(1)), op(K::Add), constant(integer(0)), compare(CompareOp::Eq)},
      {property(2), constant(text("x")), op(K::Add), constant(text("bobx")), compare(CompareOp::Eq)},
      {property(2), op(K::Negate), constant(integer(0)), compare(CompareOp::Eq)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto q = request();
    q.property_filters = {program(cases[i])};
    auto r = run(q);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ErrorCode::GpuAdmissionFailure);
  }
  // A row the other stages drop first is never computed.
  auto q = request();
  q.labels = {LabelId{2}};
  q.predicates = {pred(B::start(), 1, CompareOp::Eq, 5)};
  q.property_filters = {
      program({property(2), constant(integer(1)), op(K::Add), constant(integer(0)), compare(CompareOp::Eq)})};
  auto r = run(q);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->start_rows, Rows{});
}

TEST_F(Pipelines, ComputedTestsReadOtherBindingsAndChangedNodes) {
  // The end node of a hop: 0→1 and 0→2 (t1); 7 % 2 = 1 only on node 2.
  auto q = request();
  q.labels = {LabelId{1}};
  q.predicates = {pred(B::start(), 1, CompareOp::Eq, 5)};
  q.expansion = hop(ResidentDirection::Outgoing, {1});
  q.property_filters = {program(
      {property(1, B::end()), constant(integer(2)), op(K::Modulo), constant(integer(1)), compare(CompareOp::Eq)})};
  auto r = run(q);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->start_rows, (Rows{0}));
  EXPECT_EQ(r->end_rows, (Rows{2}));

  // Node 1 now holds a text where the integer was.
  auto one = node_delta(11, 1, {prop(1, str("text"))});
  one.labels = {LabelId{1}};
  apply({one});
  q = request();
  q.labels = {LabelId{1}};
  q.property_filters = {program({property(1), in({text("text"), integer(7)})})};
  r = run(q);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->start_rows, (Rows{1, 2}));
  q.property_filters = {
      program({property(1), constant(integer(1)), op(K::Add), constant(integer(6)), compare(CompareOp::Eq)})};
  EXPECT_EQ(run(q).error().code(), ErrorCode::GpuAdmissionFailure);
}

TEST_F(Pipelines, ComputedTestsMustBeWellFormedStackPrograms) {
  const std::vector<std::vector<Step>> cases = {
      {},
      {property(1)},
      {property(1), compare(CompareOp::Eq)},
      {property(1), property(1), op(K::Add)},
      {op(K::Negate), in({})},
      {property(1), property(1), property(1), compare(CompareOp::Eq)},
      {Step{K::Constant, B::start(), std::nullopt, CompareOp::Eq, {}}, in({})},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto checked = program(cases[i]).validate();
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), "resident computed filter is not a well-formed stack program");
    auto q = request();
    q.property_filters = {program(cases[i])};
    EXPECT_EQ(run(q).error().code(), ErrorCode::QueryType);
  }
}

}  // namespace
}  // namespace qv::execution
