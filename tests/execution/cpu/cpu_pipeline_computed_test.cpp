#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "pipeline_fixture.h"

namespace qv::execution::cpu_pipeline_computed_test {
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
Step coalesce(std::uint16_t count) {
  Step s;
  s.kind = K::Coalesce;
  s.count = count;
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
      {"+ joins two texts",
       program({property(2), constant(text("x")), op(K::Add), constant(text("bobx")), compare(CompareOp::Eq)}),
       {0}},
      {"+ of texts joins them before a comparison",
       program({constant(text("<")), property(2), op(K::Add), constant(text(">")), op(K::Add), constant(text("<Bob>")),
                compare(CompareOp::Eq)}),
       {1}},
      {"a text joined with null is null",
       program({property(2), constant(null()), op(K::Add), constant(text("bob")), compare(CompareOp::Eq)}, true),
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

// The operators and functions beyond arithmetic, over the same nodes.
TEST_F(Pipelines, ComputedFunctionsFollowTheHostsValues) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    ResidentPropertyFilterProgram filter;
    Rows want;
  };
  const Case cases[] = {
      {"^ of integers is a float",
       program({property(1), constant(integer(2)), op(K::Power), constant(real(25.0)), compare(CompareOp::Eq)}),
       {0, 4}},
      {"^ never overflows",
       program({constant(integer(kMax)), constant(integer(3)), op(K::Power), constant(real(1e56)),
                compare(CompareOp::Greater)}),
       {0, 1, 2, 3, 4, 5}},
      {"^ of a negative base to a fraction is NaN, unequal to itself",
       program({property(1), constant(real(0.5)), op(K::Power), property(1), constant(real(0.5)), op(K::Power),
                compare(CompareOp::Eq)}),
       {0, 2, 4, 5}},
      // The host checks for a null before it checks the kinds.
      {"null ^ a text is null",
       program({constant(null()), property(2), op(K::Power), constant(integer(1)), compare(CompareOp::Eq)}, true),
       {}},
      {"abs of integers", program({property(1), op(K::Abs), constant(integer(2)), compare(CompareOp::Eq)}), {1}},
      {"abs of floats", program({property(3), op(K::Abs), constant(real(0.5)), compare(CompareOp::Eq)}), {2}},
      {"abs of null is null",
       program({property(3), op(K::Abs), constant(integer(5)), compare(CompareOp::Greater)}, true),
       {0, 2}},
      {"size of a text", program({property(2), op(K::Size), constant(integer(5)), compare(CompareOp::Eq)}), {2, 3}},
      {"size counts code points",
       program({constant(text("h\xc3\xa9llo \xf0\x9f\x99\x82")), op(K::Size), constant(integer(7)),
                compare(CompareOp::Eq)}),
       {0, 1, 2, 3, 4, 5}},
      {"size of null is null",
       program({property(4), op(K::Size), constant(integer(5)), compare(CompareOp::Greater)}, true),
       {5}},
      {"lower", program({property(2), op(K::Lower), constant(text("bob")), compare(CompareOp::Eq)}), {0, 1}},
      {"upper", program({property(2), op(K::Upper), constant(text("BOB")), compare(CompareOp::Eq)}), {0, 1}},
      {"case maps every ASCII letter and nothing else",
       program({constant(text("aZ09 _@[`{~")), op(K::Upper), constant(text("AZ09 _@[`{~")), compare(CompareOp::Eq),
                constant(text("aZ09 _@[`{~")), op(K::Lower), constant(text("az09 _@[`{~")), compare(CompareOp::Eq),
                compare(CompareOp::Eq)}),
       {0, 1, 2, 3, 4, 5}},
      {"|| joins texts",
       program({property(2), constant(text("!")), op(K::Concat), constant(text("bob!")), compare(CompareOp::Eq)}),
       {0}},
      {"|| with null is null, whatever the other side",
       program({constant(integer(1)), constant(null()), op(K::Concat), constant(text("")), compare(CompareOp::Eq)},
               true),
       {}},
      {"coalesce takes the first value that is not null",
       program({property(3), property(1), coalesce(2), constant(integer(1)), compare(CompareOp::Greater)}),
       {0, 4}},
      {"coalesce of nulls is null",
       program({property(3), property(1), coalesce(2), constant(integer(1)), compare(CompareOp::Greater)}, true),
       {1, 2, 5}},
      {"coalesce of one value", program({property(4), coalesce(1), constant(text("x")), compare(CompareOp::Eq)}), {5}},
      {"coalesce keeps a text it takes",
       program({constant(null()), property(2), op(K::Lower), constant(text("?")), coalesce(3), constant(text("bob")),
                compare(CompareOp::Eq)}),
       {0, 1}},
      // Null tests and string tests of computed values.
      {"a sum is null where a value is missing",
       program({property(1), constant(integer(1)), op(K::Add), op(K::IsNull)}),
       {3}},
      {"and not null elsewhere",
       program({property(1), constant(integer(1)), op(K::Add), op(K::IsNotNull)}),
       {0, 1, 2, 4, 5}},
      {"a null test is never null", program({property(3), op(K::Abs), op(K::IsNull)}, true), {0, 2}},
      {"a joined text starts with",
       program({property(2), constant(text("!")), op(K::Add), constant(text("bo")), op(K::StartsWith)}),
       {0}},
      {"ends with",
       program({property(2), constant(text("!")), op(K::Add), constant(text("ol!")), op(K::EndsWith)}),
       {3}},
      {"contains", program({property(2), op(K::Lower), constant(text("li")), op(K::Contains)}), {2}},
      {"every text contains the empty text", program({property(2), constant(text("")), op(K::Contains)}), {0, 1, 2, 3}},
      // Anything but two texts is null, never false.
      {"a string test of a number is null", program({property(1), constant(text("5")), op(K::StartsWith)}, true), {}},
      {"a string test of a converted number",
       program({property(1), op(K::ToString), constant(text("5")), op(K::StartsWith)}),
       {0, 4}},
      // Conversions.
      {"toString of integers keeps the sign",
       program({property(1), op(K::ToString), constant(text("-2")), compare(CompareOp::Eq)}),
       {1}},
      {"toString of floats",
       program({property(3), op(K::ToString), constant(text("-0.5")), compare(CompareOp::Eq)}),
       {2}},
      {"toString of a large float has no exponent",
       program(
           {constant(real(1e22)), op(K::ToString), constant(text("10000000000000000000000")), compare(CompareOp::Eq)}),
       {0, 1, 2, 3, 4, 5}},
      {"toString of Booleans and texts",
       program({constant(C{C::Kind::Boolean, true, 0, 0, {}}), op(K::ToString), property(2), op(K::ToString),
                op(K::Add), constant(text("truebob")), compare(CompareOp::Eq)}),
       {0}},
      {"toInteger of a text with white space and a sign",
       program({constant(text(" \t+42\n")), op(K::ToInteger), constant(integer(42)), compare(CompareOp::Eq)}),
       {0, 1, 2, 3, 4, 5}},
      {"toInteger of a decimal text truncates",
       program({constant(text("-3.9")), op(K::ToInteger), constant(text("1e3")), op(K::ToInteger), op(K::Add),
                constant(integer(997)), compare(CompareOp::Eq)}),
       {0, 1, 2, 3, 4, 5}},
      {"toInteger of a text it cannot read is null",
       program({constant(text("5x")), op(K::ToInteger), op(K::IsNull)}),
       {0, 1, 2, 3, 4, 5}},
      {"toInteger beyond the integers is null",
       program({constant(text("9223372036854775808")), op(K::ToInteger), constant(text("inf")), op(K::ToInteger),
                coalesce(2), op(K::IsNull)}),
       {0, 1, 2, 3, 4, 5}},
      {"toInteger of the largest integer text",
       program(
           {constant(text("9223372036854775807")), op(K::ToInteger), constant(integer(kMax)), compare(CompareOp::Eq)}),
       {0, 1, 2, 3, 4, 5}},
      {"toInteger of floats truncates toward zero",
       program({property(3), op(K::ToInteger), constant(integer(0)), compare(CompareOp::Eq)}),
       {2}},
      {"toInteger of a Boolean",
       program({constant(C{C::Kind::Boolean, true, 0, 0, {}}), op(K::ToInteger), property(1), compare(CompareOp::Eq)}),
       {5}},
      {"sign",
       program({property(1), op(K::Sign), property(3), op(K::Sign), op(K::Add), constant(integer(0)),
                compare(CompareOp::Eq)}),
       {2}},
      {"sign of -0.0 and NaN is 0",
       program({constant(real(-0.0)), op(K::Sign), constant(real(std::nan(""))), op(K::Sign), op(K::Add),
                constant(integer(0)), compare(CompareOp::Eq)}),
       {0, 1, 2, 3, 4, 5}},
      // Texts by code point.
      {"trim",
       program({constant(text(" \t a b \r\n")), op(K::Trim), constant(text("a b")), compare(CompareOp::Eq)}),
       {0, 1, 2, 3, 4, 5}},
      {"ltrim and rtrim",
       program({constant(text(" a ")), op(K::LTrim), constant(text(" a ")), op(K::RTrim), op(K::Add),
                constant(text("a  a")), compare(CompareOp::Eq)}),
       {0, 1, 2, 3, 4, 5}},
      {"trim stops at a letter beyond ASCII",
       program({constant(text(" \xc3\xa9 ")), op(K::Trim), op(K::Size), constant(integer(1)), compare(CompareOp::Eq)}),
       {0, 1, 2, 3, 4, 5}},
      {"left",
       program({property(2), constant(integer(2)), op(K::Left), constant(text("bo")), compare(CompareOp::Eq)}),
       {0}},
      {"right",
       program({property(2), constant(integer(3)), op(K::Right), constant(text("rol")), compare(CompareOp::Eq)}),
       {3}},
      {"left and right by code point",
       program({constant(text("h\xc3\xa9llo")), constant(integer(2)), op(K::Left), constant(text("\xf0\x9f\x99\x82x")),
                constant(integer(2)), op(K::Right), op(K::Add), constant(text("h\xc3\xa9\xf0\x9f\x99\x82x")),
                compare(CompareOp::Eq)}),
       {0, 1, 2, 3, 4, 5}},
      {"left and right beyond the text and of nothing",
       program({property(2), constant(integer(10)), op(K::Left), property(2), constant(integer(0)), op(K::Right),
                op(K::Add), property(2), compare(CompareOp::Eq)}),
       {0, 1, 2, 3}},
      {"substring by code point",
       program({constant(text("h\xc3\xa9llo")), constant(integer(1)), constant(integer(3)), op(K::Substring),
                constant(text("\xc3\xa9ll")), compare(CompareOp::Eq)}),
       {0, 1, 2, 3, 4, 5}},
      {"substring to the end and past it",
       program({property(2), constant(integer(1)), constant(integer(kMax)), op(K::Substring), property(2),
                constant(integer(9)), constant(integer(1)), op(K::Substring), op(K::Add), constant(text("lice")),
                compare(CompareOp::Eq)}),
       {2}},
      {"replace",
       program({property(2), constant(text("o")), constant(text("00")), op(K::Replace), constant(text("b00b")),
                compare(CompareOp::Eq)}),
       {0}},
      {"replace of the empty text goes between code points",
       program({constant(text("a\xc3\xa9")), constant(text("")), constant(text("-")), op(K::Replace),
                constant(text("-a-\xc3\xa9-")), compare(CompareOp::Eq)}),
       {0, 1, 2, 3, 4, 5}},
      {"reverse by code point",
       program({constant(text("h\xc3\xa9!")), op(K::Reverse), constant(text("!\xc3\xa9h")), compare(CompareOp::Eq)}),
       {0, 1, 2, 3, 4, 5}},
      {"reverse", program({property(2), op(K::Reverse), constant(text("lorac")), compare(CompareOp::Eq)}), {3}},
      // A null argument makes null before any kind is checked.
      {"functions of null are null",
       program({constant(null()), constant(text("x")), op(K::Left), property(2), constant(null()), constant(integer(1)),
                op(K::Substring), property(1), constant(text("a")), constant(null()), op(K::Replace), constant(null()),
                op(K::Trim), constant(null()), op(K::Sign), constant(null()), op(K::ToInteger), coalesce(6),
                op(K::IsNull)}),
       {0, 1, 2, 3, 4, 5}},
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
      {property(2), op(K::Negate), constant(integer(0)), compare(CompareOp::Eq)},
      {constant(integer(1)), property(2), op(K::Add), constant(text("")), compare(CompareOp::Eq)},
      {property(2), constant(integer(2)), op(K::Power), constant(integer(0)), compare(CompareOp::Eq)},
      {constant(integer(std::numeric_limits<std::int64_t>::min())), op(K::Abs), constant(integer(0)),
       compare(CompareOp::Eq)},
      {property(2), op(K::Abs), constant(integer(0)), compare(CompareOp::Eq)},
      {property(1), op(K::Size), constant(integer(0)), compare(CompareOp::Eq)},
      {property(1), op(K::Lower), constant(text("")), compare(CompareOp::Eq)},
      // A case this test cannot map as the host does.
      {constant(text("\xc3\x89")), op(K::Lower), constant(text("")), compare(CompareOp::Eq)},
      {property(2), constant(integer(1)), op(K::Concat), constant(text("")), compare(CompareOp::Eq)},
      // Every argument of coalesce is evaluated, also after a value.
      {property(2), property(2), constant(integer(1)), op(K::Add), coalesce(2), constant(text("")),
       compare(CompareOp::Eq)},
      // Functions of values they do not take.
      {property(2), op(K::Sign), op(K::IsNull)},
      {property(1), op(K::Trim), op(K::IsNull)},
      {property(1), op(K::Reverse), op(K::IsNull)},
      {property(1), constant(integer(1)), op(K::Left), op(K::IsNull)},
      {property(2), constant(integer(-1)), op(K::Right), op(K::IsNull)},
      {property(2), constant(real(1.0)), op(K::Left), op(K::IsNull)},
      {property(2), constant(integer(0)), constant(integer(-1)), op(K::Substring), op(K::IsNull)},
      {property(2), constant(integer(1)), constant(text("")), op(K::Replace), op(K::IsNull)},
      // White space beyond ASCII at an end, which the host also trims.
      {constant(text("a\xc2\xa0")), op(K::RTrim), op(K::IsNull)},
      {constant(text("\xe3\x80\x80"
                     "a")),
       op(K::LTrim), op(K::IsNull)},
      {constant(text(" 5\xe2\x80\xa8")), op(K::ToInteger), op(K::IsNull)},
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

// Long lists are looked up in hashed sets: every list answers the same
// padded past that length with items no needle equals (which change no
// answer of a non-empty list), and `NOT` tells null from false.
TEST_F(Pipelines, InAnswersAlikeOverShortAndLongLists) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const Rows all{0, 1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    Step needle;
    std::vector<C> items;
    Rows in, not_in;
  };
  const Case cases[] = {
      {"integers", property(1), {integer(5), integer(1)}, {0, 4, 5}, {1, 2}},
      {"an integer equals an integral float", property(1), {real(7.0)}, {2}, {0, 1, 4, 5}},
      {"floats", property(3), {real(-0.5), integer(1)}, {2}, {0}},
      {"a float equals an integer", constant(real(-0.0)), {integer(0)}, all, {}},
      {"large floats", constant(real(1e300)), {real(1e300)}, all, {}},
      {"exact beyond 2^53", constant(integer(9007199254740993)), {real(9007199254740992.0)}, {}, all},
      {"exact at the integer range's end", constant(integer(kMax)), {real(9223372036854775808.0)}, {}, all},
      {"NaN equals nothing", property(3), {real(std::nan(""))}, {}, {0, 2}},
      {"a null item", property(1), {null(), integer(7)}, {2}, {}},
      {"texts", property(2), {text("Bob"), text("carol")}, {1, 3}, {0, 2}},
      {"Booleans", property(1), {C{C::Kind::Boolean, true, 0, 0, {}}, integer(-2)}, {1}, {0, 2, 4, 5}},
      {"a null needle", constant(null()), {integer(1)}, {}, {}},
  };
  for (const Case& c : cases) {
    for (bool padded : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (padded ? " (long)" : " (short)"));
      std::vector<C> items = c.items;
      for (int i = 0; padded && i < 40; ++i)
        items.push_back(i % 3 == 0 ? integer(1000 + i) : i % 3 == 1 ? real(0.25 + i) : text("pad" + std::to_string(i)));
      for (bool negate : {false, true}) {
        auto q = request();
        q.property_filters = {program({c.needle, in(items)}, negate)};
        auto r = run(q);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->start_rows, negate ? c.not_in : c.in);
      }
    }
  }
}

TEST_F(Pipelines, ComputedTestsMustBeWellFormedStackPrograms) {
  const std::vector<std::vector<Step>> cases = {
      {},
      {property(1)},
      {property(1), compare(CompareOp::Eq)},
      {property(1), property(1), op(K::Add)},
      {op(K::Negate), in({})},
      {property(1), property(1), property(1), compare(CompareOp::Eq)},
      {Step{K::Constant, B::start(), std::nullopt, CompareOp::Eq, {}, 0, {}}, in({})},
      {property(1), coalesce(0), in({})},
      {property(1), coalesce(2), in({})},
      {property(1), op(K::Power), in({})},
      {op(K::Size), in({})},
      {property(1), op(K::Trim)},
      {property(1), op(K::Left), op(K::IsNull)},
      {property(1), property(1), op(K::Replace), op(K::IsNull)},
      {property(1), op(K::IsNull), op(K::Reverse)},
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

// Relationship tests in a row program: the row's relationship in a column,
// null on a null-extended row. Relationships out of each node in row
// order: 0→1 t1, 0→2 t1, 1→2 t2, 1→3 t1, 2→0 t1, 3→3 t1, 4→0 t2.
TEST_F(Pipelines, RowProgramsTestRelationshipColumns) {
  const auto one = [](I instruction, bool negate = false) {
    ResidentPropertyFilterProgram p;
    p.instructions.push_back(std::move(instruction));
    if (negate) p.instructions.push_back(I{I::Not{0}});
    p.output = static_cast<std::uint16_t>(p.instructions.size() - 1);
    return p;
  };
  const std::vector<types::RelationshipTypeId> t1{types::RelationshipTypeId{1}};
  const std::vector<types::RelationshipTypeId> both{types::RelationshipTypeId{1}, types::RelationshipTypeId{2}};
  struct Case {
    const char* name;
    ResidentPropertyFilterProgram filter;
    bool optional;
    Rows starts;
  };
  const Case cases[] = {
      {"type", one(I{I::RelationshipType{0, t1}}), false, {0, 0, 1, 2, 3}},
      {"not the type", one(I{I::RelationshipType{0, t1}}, true), false, {1, 4}},
      {"either type", one(I{I::RelationshipType{0, both}}), false, {0, 0, 1, 1, 2, 3, 4}},
      {"no type", one(I{I::RelationshipType{0, {}}}), false, {}},
      // Node 5 has no relationship: its row of nulls has no type at all.
      {"type of a null", one(I{I::RelationshipType{0, t1}}), true, {0, 0, 1, 2, 3}},
      {"not the type of a null", one(I{I::RelationshipType{0, t1}}, true), true, {1, 4}},
      {"null", one(I{I::RelationshipIsNull{0, false}}), true, {5}},
      {"not null", one(I{I::RelationshipIsNull{0, true}}), true, {0, 0, 1, 1, 2, 3, 4}},
      {"null without an optional hop", one(I{I::RelationshipIsNull{0, false}}), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = request();
    q.expansion = hop(ResidentDirection::Outgoing);
    q.expansion->optional = c.optional;
    q.property_filters = {c.filter};
    auto r = run(q);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->start_rows, c.starts);
  }
  auto q = request();
  q.expansion = hop(ResidentDirection::Outgoing);
  q.property_filters = {one(I{I::RelationshipIsNull{1, false}})};
  auto r = run(q);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::QueryType);
}

// Start filters test the start rows before the hops: a row without a
// relationship is tested too, and the hops walk from the rows they keep.
TEST_F(Pipelines, StartFiltersTestTheStartRowsBeforeTheHops) {
  // Node 5 has no relationship and a text in property 4.
  const auto fails_on_5 =
      program({property(4), constant(integer(1)), op(K::Add), constant(integer(0)), compare(CompareOp::Eq)});
  const auto odd =
      program({property(1), constant(integer(2)), op(K::Modulo), constant(integer(1)), compare(CompareOp::Eq)});
  auto q = request();
  q.expansion = hop(ResidentDirection::Outgoing);
  q.property_filters = {fails_on_5};
  auto r = run(q);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->start_rows, Rows{});
  q.start_property_filters = 1;
  r = run(q);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::GpuAdmissionFailure);

  // The odd start rows walk on; the filter after the hops tests the end.
  q.property_filters = {odd, program({property(1, B::end()), constant(integer(5)), compare(CompareOp::Eq)})};
  r = run(q);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->start_rows, (Rows{2, 4}));
  EXPECT_EQ(r->end_rows, (Rows{0, 0}));
  // A start filter reads only the start rows.
  q.property_filters = {program({property(1, B::end()), constant(integer(5)), compare(CompareOp::Eq)})};
  EXPECT_EQ(run(q).error().code(), ErrorCode::QueryType);
  // Without a hop they are row filters like the others.
  q = request();
  q.property_filters = {odd};
  q.start_property_filters = 1;
  r = run(q);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->start_rows, (Rows{0, 2, 4, 5}));

  // A label test after them narrows only the rows they kept: node 5, which
  // has no label, still meets the test before.
  ResidentPropertyFilterProgram labelled;
  labelled.instructions.push_back(I{I::NodeLabels{B::start(), {LabelId{2}}}});
  q = request();
  q.expansion = hop(ResidentDirection::Outgoing);
  q.property_filters = {odd, labelled};
  q.start_property_filters = 2;
  r = run(q);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->start_rows, (Rows{2, 4}));
  EXPECT_EQ(r->end_rows, (Rows{0, 0}));
  q.property_filters = {fails_on_5, labelled};
  EXPECT_EQ(run(q).error().code(), ErrorCode::GpuAdmissionFailure);
  // After the hops it tests the end node; a null one is NULL.
  labelled.instructions.push_back(I{I::Not{0}});
  labelled.output = 1;
  labelled.instructions[0] = I{I::NodeLabels{B::end(), {LabelId{2}}}};
  q = request();
  q.expansion = hop(ResidentDirection::Outgoing);
  q.expansion->optional = true;
  q.property_filters = {labelled};
  r = run(q);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->start_rows, (Rows{0, 1, 2, 3, 4}));
  EXPECT_EQ(r->end_rows, (Rows{1, 3, 0, 3, 0}));
}

}  // namespace
}  // namespace qv::execution::cpu_pipeline_computed_test
