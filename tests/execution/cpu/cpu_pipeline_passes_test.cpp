#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "pipeline_fixture.h"

namespace qv::execution::cpu_pipeline_passes_test {
namespace {

using namespace testing;

// 700 nodes, so that predicates run over eleven 64-row blocks, the last one
// partial: label 1 on all but every seventh, label 2 on every third, every
// eleventh not live, every thirteenth in the knowledge layer. Property 1 is
// (7i mod 10) but missing on every fifth, 2 is i mod 100 on every node, 3 is
// 31i mod 1000 but missing on every fourth, 4 a text, 5 a float (NaN,
// -0.0 and 0.0 among them) missing on every sixth, 6 a Boolean missing on
// every eighth. Node i has ten
// relationships to (17i + 29k) mod 700, of type 1 for even k and 2 for odd.
struct Passes : ::testing::Test {
  static constexpr std::uint32_t kNodes = 700;
  static double float_of(std::uint32_t i) {
    if (i % 50 == 1) return std::nan("");
    if (i % 50 == 2) return -0.0;
    return static_cast<double>(i % 17) / 4 - 1;
  }
  std::vector<NodeSpec> nodes;
  CpuBackend backend{DeviceMemoryGovernor(kBig, 0)};
  types::CancellationToken cancel;

  void SetUp() override {
    std::vector<EdgeSpec> edges;
    for (std::uint32_t i = 0; i < kNodes; ++i) {
      NodeSpec n{5000 + i, {}, {}};
      if (i % 7 != 0) n.labels.push_back(1);
      if (i % 3 == 0) n.labels.push_back(2);
      if (i % 11 == 0) n.live = 0;
      if (i % 13 == 0) n.layer = types::Layer::KNOWLEDGE;
      if (i % 5 != 0) n.properties.push_back(prop(1, i64((7 * i) % 10)));
      n.properties.push_back(prop(2, i64(i % 100)));
      if (i % 4 != 0) n.properties.push_back(prop(3, i64((31 * i) % 1000)));
      n.properties.push_back(prop(4, str("t" + std::to_string(i % 9))));
      if (i % 6 != 0) n.properties.push_back(prop(5, ScalarValue::float_(float_of(i))));
      if (i % 8 != 0) n.properties.push_back(prop(6, ScalarValue::boolean(i % 3 == 0)));
      nodes.push_back(std::move(n));
      for (std::uint32_t k = 0; k < 10; ++k)
        edges.push_back({100000 + i * 10 + k, i, (17 * i + 29 * k) % kNodes, k % 2 == 0 ? 1u : 2u});
    }
    ASSERT_TRUE(backend.admit_project(image_of(make_snapshot(nodes, edges), project(4), {1, 1})).has_value());
  }

  // What a predicate answers for node i, read from the specs.
  bool passes(std::uint32_t i, const ResidentI64Predicate& p) const {
    for (const auto& [key, value] : nodes[i].properties)
      if (key == p.property)
        return value.kind() == types::ValueKind::Integer && compare_i64(value.as_integer(), p.operation, p.operand);
    return false;
  }
  bool visible(std::uint32_t i, const std::vector<std::uint64_t>& labels, std::uint8_t layers) const {
    const NodeSpec& n = nodes[i];
    if (n.live == 0 || ((layers >> static_cast<std::uint8_t>(n.layer)) & 1) == 0) return false;
    for (std::uint64_t l : labels)
      if (std::find(n.labels.begin(), n.labels.end(), l) == n.labels.end()) return false;
    return true;
  }
  ResidentNodePipelineRequest request(const std::vector<std::uint64_t>& labels, std::uint8_t layers) const {
    ResidentNodePipelineRequest q;
    q.project = project(4);
    for (std::uint64_t l : labels) q.labels.push_back(LabelId{l});
    q.layers = types::LayerMask{layers};
    q.max_output_rows = 100000;
    return q;
  }
};

ResidentI64Predicate start(std::uint64_t property, CompareOp op, std::int64_t operand) {
  return ResidentI64Predicate{B::start(), PropertyId{property}, op, operand};
}

TEST_F(Passes, StartPredicatesKeepTheRowsEachPredicateKeeps) {
  using Op = CompareOp;
  const std::uint8_t all = types::LayerMask::kAll;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> labels;
    std::uint8_t layers;
    std::vector<ResidentI64Predicate> predicates;
  };
  const std::vector<Case> cases = {
      {"one", {1}, all, {start(1, Op::Greater, 5)}},
      {"two, one with nulls", {1}, all, {start(1, Op::GreaterOrEqual, 3), start(2, Op::Less, 40)}},
      {"three, the most selective last",
       {1},
       all,
       {start(1, Op::NotEq, 4), start(3, Op::LessOrEqual, 500), start(2, Op::Eq, 42)}},
      {"five",
       {1},
       all,
       {start(1, Op::Greater, 0), start(1, Op::Less, 9), start(2, Op::GreaterOrEqual, 10),
        start(2, Op::LessOrEqual, 90), start(3, Op::NotEq, 31)}},
      {"none passes", {1}, all, {start(2, Op::Greater, 1000), start(1, Op::Less, 100)}},
      {"every row passes", {}, all, {start(2, Op::GreaterOrEqual, 0)}},
      {"a property no node holds", {1}, all, {start(2, Op::Less, 50), start(9, Op::Eq, 1)}},
      {"two labels, one layer", {1, 2}, 1, {start(3, Op::Greater, 100), start(2, Op::NotEq, 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentNodePipelineRequest q = request(c.labels, c.layers);
    q.predicates = c.predicates;
    q.integer_projections = {{B::start(), PropertyId{2}}};
    Rows expected;
    for (std::uint32_t i = 0; i < kNodes; ++i) {
      bool keep = visible(i, c.labels, c.layers);
      for (const auto& p : c.predicates) keep = keep && passes(i, p);
      if (keep) expected.push_back(i);
    }
    auto got = backend.execute_node_pipeline(q, cancel);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->start_rows, expected);
    ASSERT_TRUE(validate_node_pipeline_result(q, *got).has_value());
  }
  // A start predicate over a text column fails as the row test fails.
  ResidentNodePipelineRequest q = request({1}, all);
  q.predicates = {start(2, Op::Less, 50), start(4, Op::Eq, 1)};
  auto got = backend.execute_node_pipeline(q, cancel);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "resident property is not an integer column");
}

TEST_F(Passes, TextTestsOfTheStartNodeJoinTheStartPass) {
  // Conjunctions of text tests run in the start pass, other programs after
  // it; both keep the rows the tests pass, with or without integer
  // predicates beside them.
  using I = ResidentPropertyFilterInstruction;
  using K = ResidentStringPredicateOperation::Kind;
  const auto test = [](K kind, CompareOp op, std::string operand) {
    ResidentStringPredicateOperation o;
    o.kind = kind;
    o.op = op;
    return I{I::CompareString{B::start(), PropertyId{4}, o, std::move(operand)}};
  };
  ResidentPropertyFilterProgram both;  // "t3" <= text AND text STARTS WITH "t"
  both.instructions = {test(K::Compare, CompareOp::GreaterOrEqual, "t3"), test(K::StartsWith, CompareOp::Eq, "t"),
                       I{I::And{0, 1}}};
  both.output = 2;
  ResidentPropertyFilterProgram either = both;  // the same tests under OR
  either.instructions[2] = I{I::Or{0, 1}};
  ResidentPropertyFilterProgram one;
  one.instructions = {test(K::Compare, CompareOp::Eq, "t5")};
  const auto text_of = [&](std::uint32_t i) { return "t" + std::to_string(i % 9); };
  struct Case {
    const char* name;
    std::vector<ResidentPropertyFilterProgram> programs;
    std::vector<ResidentI64Predicate> predicates;
    std::function<bool(const std::string&)> keeps;
  };
  const std::vector<Case> cases = {
      {"one equality", {one}, {}, [](const std::string& t) { return t == "t5"; }},
      {"a conjunction", {both}, {}, [](const std::string& t) { return t >= "t3"; }},
      {"a disjunction", {either}, {}, [](const std::string&) { return true; }},
      {"two programs and an integer predicate",
       {one, both},
       {start(2, CompareOp::Less, 60)},
       [](const std::string& t) { return t == "t5"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResidentNodePipelineRequest q = request({1}, types::LayerMask::kAll);
    q.property_filters = c.programs;
    q.predicates = c.predicates;
    Rows expected;
    for (std::uint32_t i = 0; i < kNodes; ++i) {
      bool keep = visible(i, {1}, types::LayerMask::kAll) && c.keeps(text_of(i));
      for (const auto& p : c.predicates) keep = keep && passes(i, p);
      if (keep) expected.push_back(i);
    }
    auto got = backend.execute_node_pipeline(q, cancel);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->start_rows, expected);
  }
}

// g++ 12 takes the text test's members in a moved program instruction for
// uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TEST_F(Passes, NumberAndBooleanTestsKeepTheRowsTheHostsComparisonKeeps) {
  // Conjunctions run in the start pass a block at a time, other programs
  // row by row; both must keep the rows three-valued comparison keeps:
  // integers against floats exactly, NaN passing only <>, another kind
  // FALSE to =, TRUE to <> and NULL to an ordering.
  using I = ResidentPropertyFilterInstruction;
  using Op = CompareOp;
  const auto number = [](std::uint64_t property, Op op, double x) {
    return I{I::CompareNumber{B::start(), PropertyId{property}, op, std::bit_cast<std::uint64_t>(x)}};
  };
  const auto boolean = [](std::uint64_t property, Op op, bool b) {
    return I{I::CompareBoolean{B::start(), PropertyId{property}, op, b}};
  };
  const auto order = [](int c, Op op) {
    switch (op) {
      case Op::Eq: return c == 0;
      case Op::NotEq: return c != 0;
      case Op::Less: return c < 0;
      case Op::LessOrEqual: return c <= 0;
      case Op::Greater: return c > 0;
      case Op::GreaterOrEqual: return c >= 0;
    }
    return false;
  };
  // The reference: 0 NULL, 1 FALSE, 2 TRUE.
  const auto truth = [&](std::uint32_t i, const I& test) -> int {
    const auto* n = std::get_if<I::CompareNumber>(&test.instruction);
    const auto* b = std::get_if<I::CompareBoolean>(&test.instruction);
    const PropertyId key = n ? n->property : b->property;
    const Op op = n ? n->operation : b->operation;
    const ScalarValue* v = nullptr;
    for (const auto& [k, value] : nodes[i].properties)
      if (k == key) v = &value;
    if (v == nullptr) return 0;
    const bool numeric = v->kind() == types::ValueKind::Integer || v->kind() == types::ValueKind::Float;
    const bool same = n ? numeric : v->kind() == types::ValueKind::Boolean;
    if (!same) return op == Op::Eq ? 1 : (op == Op::NotEq ? 2 : 0);
    if (b) return order(v->as_boolean() == b->operand ? 0 : (v->as_boolean() ? 1 : -1), op) ? 2 : 1;
    const double x = n->operand();
    const double value = v->kind() == types::ValueKind::Float ? v->as_float() : static_cast<double>(v->as_integer());
    if (std::isnan(x) || std::isnan(value)) return op == Op::NotEq ? 2 : 1;
    return order(value < x ? -1 : (value > x ? 1 : 0), op) ? 2 : 1;
  };
  const auto program = [](const std::vector<I>& tests, bool either) {
    ResidentPropertyFilterProgram p;
    for (const I& t : tests) {
      p.instructions.push_back(t);
      const auto last = static_cast<std::uint16_t>(p.instructions.size() - 1);
      if (last > 0) p.instructions.push_back(either ? I{I::Or{p.output, last}} : I{I::And{p.output, last}});
      p.output = static_cast<std::uint16_t>(p.instructions.size() - 1);
    }
    return p;
  };
  struct Case {
    const char* name;
    std::vector<I> tests;
  };
  const double nan = std::nan("");
  const std::vector<Case> cases = {
      {"a float ordering", {number(5, Op::Less, 0.5)}},
      {"a float equality meets -0.0 and 0.0", {number(5, Op::Eq, 0.0)}},
      {"<> keeps NaN", {number(5, Op::NotEq, 1.0)}},
      {"NaN as the constant", {number(5, Op::Eq, nan)}},
      {"NaN under <>", {number(5, Op::NotEq, nan)}},
      {"an integer column against a fraction", {number(2, Op::GreaterOrEqual, 49.5)}},
      {"a text column", {number(4, Op::NotEq, 1.0)}},
      {"a Boolean", {boolean(6, Op::Eq, true)}},
      {"a Boolean ordering", {boolean(6, Op::Less, true)}},
      {"a Boolean against a number column", {boolean(5, Op::NotEq, false)}},
      {"a number against a Boolean column", {number(6, Op::Eq, 1.0)}},
      {"a property no node holds", {number(9, Op::NotEq, 1.0)}},
      {"several", {number(5, Op::Greater, -0.5), boolean(6, Op::NotEq, false), number(2, Op::Less, 70.0)}},
  };
  for (const Case& c : cases) {
    for (bool either : {false, true}) {
      for (bool with_integer : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (either ? ", OR" : ", AND") + (with_integer ? ", beside an integer" : ""));
        ResidentNodePipelineRequest q = request({1}, types::LayerMask::kAll);
        q.property_filters = {program(c.tests, either)};
        if (with_integer) q.predicates = {start(2, Op::Less, 80)};
        Rows expected;
        for (std::uint32_t i = 0; i < kNodes; ++i) {
          bool keep = visible(i, {1}, types::LayerMask::kAll);
          for (const auto& p : q.predicates) keep = keep && passes(i, p);
          int value = either ? 1 : 2;
          for (const I& t : c.tests) {
            const int v = truth(i, t);
            if (either) value = (value == 2 || v == 2) ? 2 : (value == 0 || v == 0 ? 0 : 1);
            else value = (value == 1 || v == 1) ? 1 : (value == 0 || v == 0 ? 0 : 2);
          }
          if (keep && value == 2) expected.push_back(i);
        }
        auto got = backend.execute_node_pipeline(q, cancel);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(got->start_rows, expected);
      }
    }
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST_F(Passes, EndMapPredicatesKeepWhatTheSameFilterAfterTheHopKeeps) {
  // A hop's end predicates give the rows that the same predicates give as a
  // filter over the path rows (more than one stretch of new rows here).
  using Op = CompareOp;
  struct Case {
    const char* name;
    std::vector<ResidentI64Predicate> predicates;
  };
  const auto end = [](std::uint64_t property, Op op, std::int64_t operand) {
    return ResidentI64Predicate{B::end(), PropertyId{property}, op, operand};
  };
  const std::vector<Case> cases = {
      {"one", {end(1, Op::Eq, 4)}},
      {"two, with nulls", {end(1, Op::Greater, 2), end(3, Op::Less, 600)}},
      {"none passes", {end(2, Op::Greater, 500)}},
      {"a text column", {end(2, Op::Less, 50), end(4, Op::Eq, 1)}},
  };
  for (const Case& c : cases) {
    for (bool second_hop : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (second_hop ? ", second hop" : ", first hop"));
      ResidentNodePipelineRequest q = request({}, types::LayerMask::kAll);
      ResidentExpansion h;
      h.direction = ResidentDirection::Outgoing;
      h.relationship_types = {types::RelationshipTypeId{1}};
      h.end_labels = {LabelId{1}};
      q.expansion = h;
      if (second_hop) q.continuations = {h};
      ResidentNodePipelineRequest filtered = q;
      (second_hop ? q.continuations.back() : *q.expansion).end_predicates = c.predicates;
      filtered.predicates = c.predicates;
      auto in_map = backend.execute_node_pipeline(q, cancel);
      auto after = backend.execute_node_pipeline(filtered, cancel);
      ASSERT_EQ(in_map.has_value(), after.has_value());
      if (!in_map) {
        EXPECT_EQ(in_map.error().message(), after.error().message());
        continue;
      }
      EXPECT_EQ(in_map->start_rows, after->start_rows);
      EXPECT_EQ(in_map->end_rows, after->end_rows);
      EXPECT_EQ(in_map->final_relationship_rows, after->final_relationship_rows);
      EXPECT_EQ(in_map->intermediate_rows, after->intermediate_rows);
    }
  }
}

}  // namespace
}  // namespace qv::execution::cpu_pipeline_passes_test
