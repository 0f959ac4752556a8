// The basic resident compiler on planned statements: which shapes it takes,
// the requests it builds, and the shapes it leaves to the host.

#include <limits>

#include <gtest/gtest.h>

#include "cypher/resident/compile.h"
#include "cypher/planned_statement.h"
#include "graph/store_test_util.h"

namespace qv::cypher::resident::compile_test {
namespace {

namespace st = qv::graph::store_test;
namespace mu = qv::graph::mutation;
using execution::CompareOp;
using execution::ResidentGroupAggregate;
using execution::ResidentNodeBinding;
using Instruction = execution::ResidentPropertyFilterInstruction;
using Kind = ResidentOutput::Kind;

class CompileTest : public ::testing::Test {
 protected:
  CompileTest() : store(st::declared_store()) {
    // p1 an integer column, p2 a string column, p4 a Boolean column.
    EXPECT_TRUE(store.apply(mu::InsertNode{
        st::node(1, {st::L(1)},
                 {{st::P(1), st::I(1)}, {st::P(2), st::S("a")}, {st::P(4), types::ScalarValue::boolean(true)}})}));
    parameters.emplace("i", execution::ResultValue(types::ScalarValue::integer(7)));
    parameters.emplace("s", execution::ResultValue(types::ScalarValue::string("x")));
    parameters.emplace("f", execution::ResultValue(types::ScalarValue::float_(1.5)));
  }

  std::optional<CompiledResidentPlan> compiled(std::string_view text, std::uint64_t budget = 100) {
    auto p = test_support::planned(text);
    if (!p) return std::nullopt;
    CompileInputs in;
    in.catalog = &store.catalog();
    in.graph = &store;
    in.parameters = &parameters;
    in.row_budget = budget;
    auto out = compile(*p, in);
    EXPECT_TRUE(out) << text << ": " << (out ? "" : out.error().message());
    return out ? std::move(*out) : std::nullopt;
  }

  graph::GraphStore store;
  Parameters parameters;
};

TEST_F(CompileTest, ShapesWithoutResidentForm) {
  for (const char* text : {
           "MATCH (n:Unknown) RETURN n",
           "MATCH ()-[r]->(b) RETURN *",
           // Only the last relationship column has a null filter.
           "MATCH (a)-[r]->(b)-[s]->(c) WHERE r IS NOT NULL RETURN c",
           "MATCH (n) RETURN n.p1 LIMIT $s",
           "MATCH (n) WHERE n.p1 = $missing RETURN n",
           "MATCH (n) WHERE FALSE RETURN n",
           "MATCH (a)-[r:T1 {p1: $missing}]->(b) RETURN b",
           "MATCH (a)-[r:T1 {p1: null}]->(b) RETURN b",
           "MATCH (n) WHERE n.p1 RETURN n",
           "MATCH (a) OPTIONAL MATCH (a)-->(b {p4: true}) RETURN b",
           "MATCH (a)-->(a {p4: true}) RETURN a",
           "MATCH (a)-[*1..2]->(b) RETURN b",
           "MATCH (n) RETURN count(DISTINCT n)",
           "MATCH (n) RETURN sum(DISTINCT n.p1)",
           "MATCH (n) RETURN count(n.p1 + 1)",
           "MATCH (a)-[r]->(b) RETURN a.p1, count(DISTINCT r)",
           "OPTIONAL MATCH (n) WHERE n.p1 = 1 RETURN n",
           "MATCH (n) WITH n LIMIT 2 WHERE n.p1 = 1 RETURN n",
           "MATCH (n) WITH n LIMIT 2 RETURN n ORDER BY n.p1",
           "MATCH (a) OPTIONAL MATCH (a)-[r]->(b) WHERE b.p1 = 1 RETURN b",
           "MATCH (n) RETURN count(*) AS c ORDER BY c",
           "UNWIND [1] AS x MATCH (n) RETURN n",
       }) {
    EXPECT_FALSE(compiled(text)) << text;
  }
}

TEST_F(CompileTest, LabelScanTakesTheBudget) {
  auto c = compiled("MATCH (n:L1) RETURN n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->pipeline.labels, std::vector<types::LabelId>{st::L(1)});
  EXPECT_FALSE(c->pipeline.expansion);
  EXPECT_EQ(c->pipeline.limit, 101u);
  EXPECT_EQ(c->pipeline.max_output_rows, 100u);
  ASSERT_EQ(c->outputs.size(), 1u);
  EXPECT_EQ(c->outputs[0].kind, Kind::Node);
  EXPECT_EQ(c->outputs[0].name, "n");
}

TEST_F(CompileTest, HopsBindingsAndStar) {
  auto c = compiled("MATCH (a)-[r]->(b) RETURN *");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->outputs.size(), 3u);
  EXPECT_EQ(c->outputs[0].name, "a");
  EXPECT_EQ(c->outputs[1].name, "b");
  EXPECT_EQ(c->outputs[1].binding, ResidentNodeBinding::end());
  EXPECT_EQ(c->outputs[2].kind, Kind::Relationship);

  c = compiled("MATCH (a)-->(b)-[s]->(c) RETURN b.p1, s");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->pipeline.continuations.size(), 1u);
  EXPECT_EQ(c->outputs[0].binding, ResidentNodeBinding::intermediate(0));

  c = compiled("MATCH (a)-[r]->(b)-[s]->(c) RETURN id(r), s, id(c)");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->outputs.size(), 3u);
  EXPECT_EQ(c->outputs[0].kind, Kind::RelationshipId);
  EXPECT_EQ(c->outputs[0].index, 0u);
  EXPECT_EQ(c->outputs[1].kind, Kind::Relationship);
  EXPECT_EQ(c->outputs[1].index, 1u);
  EXPECT_EQ(c->outputs[2].kind, Kind::NodeId);
  EXPECT_EQ(c->outputs[2].binding, ResidentNodeBinding::end());

  c = compiled("MATCH (a)-[r:T1|T2]->(b) WHERE type(r) = 'T2' OR type(r) = 'Nowhere' RETURN b");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->pipeline.expansion->relationship_types.size(), 1u);
  EXPECT_TRUE(c->pipeline.property_filters.empty());

  c = compiled("MATCH (a)-[]->(a) RETURN a");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->pipeline.expansion->end_equals_start);

  // The loop of an OPTIONAL MATCH keeps `a` the start node.
  c = compiled("MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(a) RETURN a, r");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->pipeline.expansion->optional);
  EXPECT_TRUE(c->pipeline.expansion->end_equals_start);
  EXPECT_EQ(c->outputs[0].binding, ResidentNodeBinding::start());

  c = compiled("OPTIONAL MATCH (n) RETURN n");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->pipeline.initial_optional);
}

TEST_F(CompileTest, SkipAndLimit) {
  struct Case {
    const char* text;
    std::uint64_t offset, limit;
  };
  for (const Case& k : std::vector<Case>{
           {"MATCH (n) WITH n SKIP 2 WITH n SKIP 3 RETURN n", 5, 101},
           {"MATCH (n) WITH n LIMIT 10 WITH n LIMIT 4 RETURN n", 0, 4},
           // A SKIP after a LIMIT skips from the rows that LIMIT kept.
           {"MATCH (n) WITH n LIMIT 10 WITH n SKIP 3 RETURN n", 3, 7},
           {"MATCH (n) RETURN n SKIP $i LIMIT $i", 7, 7},
       }) {
    auto c = compiled(k.text);
    ASSERT_TRUE(c) << k.text;
    EXPECT_EQ(c->pipeline.offset, k.offset) << k.text;
    EXPECT_EQ(c->pipeline.limit, k.limit) << k.text;
  }
}

TEST_F(CompileTest, PredicatesAndFilterPrograms) {
  auto c = compiled("MATCH (n) WHERE 5 < n.p1 RETURN n");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->pipeline.predicates.size(), 1u);
  EXPECT_EQ(c->pipeline.predicates[0].operation, CompareOp::Greater);
  EXPECT_EQ(c->pipeline.predicates[0].operand, 5);

  c = compiled("MATCH (n {p1: $i}) RETURN n");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->pipeline.predicates.size(), 1u);
  EXPECT_EQ(c->pipeline.predicates[0].operand, 7);

  c = compiled("MATCH (n) WHERE NOT (n.p2 = 'x' OR n.p3 IS NULL) RETURN n");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->pipeline.property_filters.size(), 1u);
  const auto& program = c->pipeline.property_filters[0];
  ASSERT_EQ(program.instructions.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<Instruction::CompareString>(program.instructions[0].instruction));
  EXPECT_TRUE(std::holds_alternative<Instruction::IsNull>(program.instructions[1].instruction));
  EXPECT_EQ(std::get<Instruction::Or>(program.instructions[2].instruction), (Instruction::Or{0, 1}));
  EXPECT_EQ(std::get<Instruction::Not>(program.instructions[3].instruction), (Instruction::Not{2}));
  EXPECT_EQ(program.output, 3);

  // Two filters in a row are one program: the second shifted, then AND.
  c = compiled("MATCH (n) WHERE n.p2 STARTS WITH 'a' WITH n WHERE n.p2 ENDS WITH $s RETURN n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->pipeline.property_filters.size(), 2u);  // a projection stands between them

  c = compiled("MATCH (n) WHERE n.p2 = NULL RETURN n");
  ASSERT_TRUE(c);
  const auto& leaf = std::get<Instruction::CompareString>(c->pipeline.property_filters[0].instructions[0].instruction);
  EXPECT_FALSE(leaf.operand);

  // A string test over a property the store does not keep as strings, and
  // an integer no double holds, compare as computed tests (their other kind
  // is unequal and unordered, as on the host).
  for (const char* text : {"MATCH (n) WHERE n.p1 = 'x' RETURN n", "MATCH (n) WHERE n.p2 > 9007199254740993 RETURN n"}) {
    c = compiled(text);
    ASSERT_TRUE(c) << text;
    ASSERT_EQ(c->pipeline.property_filters.size(), 1u) << text;
    EXPECT_TRUE(
        std::holds_alternative<Instruction::Compute>(c->pipeline.property_filters[0].instructions[0].instruction))
        << text;
  }
  // Folded away when the other side cannot fail.
  c = compiled("MATCH (n) WHERE TRUE OR n.p2 = 'x' RETURN n");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->pipeline.property_filters.empty());
}

TEST_F(CompileTest, NumberBooleanAndRelationshipMapTests) {
  const auto only_leaf = [](const CompiledResidentPlan& c) -> const Instruction& {
    EXPECT_EQ(c.pipeline.property_filters.size(), 1u);
    EXPECT_EQ(c.pipeline.property_filters.at(0).instructions.size(), 1u);
    return c.pipeline.property_filters.at(0).instructions.at(0);
  };
  // A float on either side, from a literal, a negated literal or a
  // parameter, is one number test whatever the column holds.
  struct Case {
    const char* text;
    CompareOp op;
    double operand;
  };
  for (const Case& k : {Case{"MATCH (n) WHERE n.p1 = $f RETURN n", CompareOp::Eq, 1.5},
                        Case{"MATCH (n) WHERE 2.5 > n.p1 RETURN n", CompareOp::Less, 2.5},
                        Case{"MATCH (n) WHERE n.p2 <> -0.5 RETURN n", CompareOp::NotEq, -0.5},
                        Case{"MATCH (x) WHERE x.p1 >= -3.0 RETURN x.p1 AS v", CompareOp::GreaterOrEqual, -3.0},
                        // An integer over a column of another kind.
                        Case{"MATCH (n) WHERE n.p2 < 4 RETURN n", CompareOp::Less, 4.0},
                        Case{"MATCH (n {p2: 3}) RETURN n", CompareOp::Eq, 3.0}}) {
    auto c = compiled(k.text);
    ASSERT_TRUE(c) << k.text;
    EXPECT_TRUE(c->pipeline.predicates.empty()) << k.text;
    const auto* leaf = std::get_if<Instruction::CompareNumber>(&only_leaf(*c).instruction);
    ASSERT_TRUE(leaf) << k.text;
    EXPECT_EQ(leaf->operation, k.op) << k.text;
    EXPECT_EQ(leaf->operand(), k.operand) << k.text;
  }
  // An integer comparison over the integer column stays a predicate, also
  // inside a map.
  auto c = compiled("MATCH (n {p1: 1}) WHERE n.p1 < 10 RETURN n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->pipeline.predicates.size(), 2u);
  EXPECT_TRUE(c->pipeline.property_filters.empty());
  // Booleans: a bare property of a Boolean column, its negation, a map.
  for (const char* text :
       {"MATCH (n) WHERE n.p4 RETURN n", "MATCH (n) WHERE n.p4 = true RETURN n", "MATCH (n {p4: true}) RETURN n"}) {
    c = compiled(text);
    ASSERT_TRUE(c) << text;
    const auto* leaf = std::get_if<Instruction::CompareBoolean>(&only_leaf(*c).instruction);
    ASSERT_TRUE(leaf) << text;
    EXPECT_EQ(leaf->operation, CompareOp::Eq);
    EXPECT_TRUE(leaf->operand);
  }
  c = compiled("MATCH (n) WHERE NOT n.p4 OR n.p1 > 1.5 RETURN n");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->pipeline.property_filters.size(), 1u);
  EXPECT_EQ(c->pipeline.property_filters[0].instructions.size(), 4u);
  // An end node's map after the hop, as a test of its binding.
  c = compiled("MATCH (a)-->(b {p4: false})-->(d) RETURN d");
  ASSERT_TRUE(c);
  const auto* end = std::get_if<Instruction::CompareBoolean>(&only_leaf(*c).instruction);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->binding, ResidentNodeBinding::intermediate(0));
  // Relationship maps, sorted by key, whatever the spelling.
  using Rel = execution::ResidentRelationshipPredicate;
  for (const char* text :
       {"MATCH (a)-[r:T1 {p2: 'x', p1: 1}]->(b) RETURN b", "MATCH (a)-[:T1 {p2: $s, p1: $i}]->(b) RETURN b.p1 AS v",
        "MATCH (a) OPTIONAL MATCH (a)-[r:T1 {p1: 1, p2: 'x'}]->(b) RETURN b"}) {
    c = compiled(text);
    ASSERT_TRUE(c) << text;
    const auto hops = c->pipeline.hops();
    ASSERT_EQ(hops.size(), 1u);
    const auto& rels = hops[0]->relationship_predicates;
    ASSERT_EQ(rels.size(), 2u) << text;
    EXPECT_EQ(rels[0].kind, Rel::Kind::Integer);
    EXPECT_EQ(rels[1].kind, Rel::Kind::String);
  }
  c = compiled("MATCH (a)-[:T1 {p1: 2.5, p4: false}]->(b) RETURN b");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->pipeline.hops().size(), 1u);
  const auto& rels = c->pipeline.hops()[0]->relationship_predicates;
  ASSERT_EQ(rels.size(), 2u);
  EXPECT_EQ(rels[0].kind, Rel::Kind::Float);
  EXPECT_EQ(rels[1].kind, Rel::Kind::Boolean);
}

// The steps of the one computed test of the plan's one filter program.
std::vector<execution::ResidentFilterStep::Kind> computed_kinds(const CompiledResidentPlan& c) {
  std::vector<execution::ResidentFilterStep::Kind> out;
  for (const auto& program : c.pipeline.property_filters)
    for (const auto& i : program.instructions)
      if (const auto* t = std::get_if<Instruction::Compute>(&i.instruction))
        for (const auto& s : t->steps) out.push_back(s.kind);
  return out;
}

TEST_F(CompileTest, ArithmeticAndInListsAreComputedTests) {
  using K = execution::ResidentFilterStep::Kind;
  using V = execution::ResultValue;
  parameters.emplace("list", V(V::List{V(types::ScalarValue::string("a")), V(types::ScalarValue::null())}));
  parameters.emplace("nested", V(V::List{V(V::List{V(types::ScalarValue::integer(1))})}));
  parameters.emplace("none", V(types::ScalarValue::null()));
  struct Case {
    const char* text;
    std::vector<K> steps;
  };
  const Case cases[] = {
      {"MATCH (n) WHERE n.p1 % 2 = 1 RETURN n", {K::Property, K::Constant, K::Modulo, K::Constant, K::Compare}},
      {"MATCH (n) WHERE 1 = n.p1 % $i RETURN n.p1", {K::Constant, K::Property, K::Constant, K::Modulo, K::Compare}},
      {"MATCH (n) WHERE n.p1 * 2 = n.p1 + n.p1 RETURN n",
       {K::Property, K::Constant, K::Multiply, K::Property, K::Property, K::Add, K::Compare}},
      {"MATCH (n) WHERE -n.p1 < 0 RETURN n", {K::Property, K::Negate, K::Constant, K::Compare}},
      {"MATCH (n) WHERE n.p1 - 1.5 >= n.p3 / 2 RETURN count(*)",
       {K::Property, K::Constant, K::Subtract, K::Property, K::Constant, K::Divide, K::Compare}},
      {"MATCH (n) WHERE n.p1 IN [1, 2.5, 'x', null, true] RETURN n", {K::Property, K::In}},
      {"MATCH (n) WHERE n.p2 IN $list RETURN n", {K::Property, K::In}},
      {"MATCH (n) WHERE n.p1 % 2 IN [0] RETURN n", {K::Property, K::Constant, K::Modulo, K::In}},
      {"MATCH (n) WHERE n.p1 = n.p3 RETURN n", {K::Property, K::Property, K::Compare}},
      // Lists and maps are carried beside the scalar items, as documents,
      // for a value that is a list or map. `x IN null` is `x = null`.
      {"MATCH (n) WHERE n.p1 IN [1, [2], {k: [3]}] RETURN n", {K::Property, K::In}},
      {"MATCH (n) WHERE n.p1 + 1 IN [[1], {k: 2}] RETURN n", {K::Property, K::Constant, K::Add, K::In}},
      {"MATCH (n) WHERE n.p1 IN $nested RETURN n", {K::Property, K::In}},
      {"MATCH (n) WHERE n.p1 IN $none RETURN n", {K::Property, K::Constant, K::Compare}},
      {"MATCH (n) WHERE n.p2 IN null RETURN n", {K::Property, K::Constant, K::Compare}},
  };
  for (const Case& k : cases) {
    auto c = compiled(k.text);
    ASSERT_TRUE(c) << k.text;
    EXPECT_EQ(computed_kinds(*c), k.steps) << k.text;
  }
  auto c = compiled("MATCH (n) WHERE n.p1 IN [1, 2.5, 'x', null, true] RETURN n");
  ASSERT_TRUE(c);
  const auto& in = std::get<Instruction::Compute>(c->pipeline.property_filters[0].instructions[0].instruction);
  using CK = execution::ResidentFilterConstant::Kind;
  ASSERT_EQ(in.steps[1].constants.size(), 5u);
  EXPECT_EQ(in.steps[1].constants[1].kind, CK::Float);
  EXPECT_EQ(in.steps[1].constants[2].text, "x");
  EXPECT_EQ(in.steps[1].constants[3].kind, CK::Null);
  EXPECT_EQ(in.steps[1].constants[4].kind, CK::Boolean);
  c = compiled("MATCH (n) WHERE n.p1 IN [1, [2], {k: [3]}] RETURN n");
  ASSERT_TRUE(c);
  const auto& kept = std::get<Instruction::Compute>(c->pipeline.property_filters[0].instructions[0].instruction);
  ASSERT_EQ(kept.steps[1].constants.size(), 1u);
  EXPECT_EQ(kept.steps[1].constants[0].integer, 1);
  // The documents as the host stores the same values: a map literal's keys
  // sorted, 1.0 kept a float, nulls inside kept.
  const auto stored = [](V v) {
    auto s = V::into_property(std::move(v));
    EXPECT_TRUE(s.has_value());
    const types::SharedBytes& b = s->kind() == types::ValueKind::List ? s->as_list().bytes() : s->as_map().bytes();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  };
  const auto integer = [](std::int64_t i) { return V(types::ScalarValue::integer(i)); };
  ASSERT_EQ(kept.steps[1].documents.size(), 2u);
  EXPECT_EQ(kept.steps[1].documents[0], stored(V(V::List{integer(2)})));
  EXPECT_EQ(kept.steps[1].documents[1], stored(V(V::Map::from_entries({{"k", V(V::List{integer(3)})}}))));
  c = compiled("MATCH (n) WHERE n.p1 IN [[1.0, null], {b: 1, a: 2}] RETURN n");
  ASSERT_TRUE(c);
  const auto& alone = std::get<Instruction::Compute>(c->pipeline.property_filters[0].instructions[0].instruction);
  ASSERT_EQ(alone.steps.back().kind, K::In);
  EXPECT_TRUE(alone.steps.back().constants.empty());
  ASSERT_EQ(alone.steps.back().documents.size(), 2u);
  EXPECT_EQ(alone.steps.back().documents[0],
            stored(V(V::List{V(types::ScalarValue::float_(1.0)), V(types::ScalarValue::null())})));
  EXPECT_EQ(alone.steps.back().documents[1], stored(V(V::Map::from_entries({{"a", integer(2)}, {"b", integer(1)}}))));
  // A map literal repeating a key is the host's.
  EXPECT_FALSE(compiled("MATCH (n) WHERE n.p1 IN [{a: 1, a: 2}] RETURN n"));

  for (const char* text : {
           // An item the host would evaluate.
           "MATCH (n) WHERE n.p1 IN [[n.p1]] RETURN n",
           "MATCH (n) WHERE n.p1 IN [1, {k: n.p2}] RETURN n",
           "MATCH (n) WHERE n.p1 IN $missing RETURN n",
           "MATCH (n) WHERE n.p1 IN n.p2 RETURN n",
           "MATCH (n) WHERE n.p1 + $missing > 1 RETURN n",
           // Calls the host answers with an error or that the test does not
           // compute.
           "MATCH (n) WHERE size(n.p2, 1) > 1 RETURN n",
           "MATCH (n) WHERE abs() > 1 RETURN n",
           "MATCH (n) WHERE power(n.p1) > 1 RETURN n",
           "MATCH (n) WHERE size([n.p1]) = 1 RETURN n",
       }) {
    EXPECT_FALSE(compiled(text)) << text;
  }
}

// Operators and functions beyond arithmetic, whatever their spelling.
TEST_F(CompileTest, FunctionsAreComputedSteps) {
  using K = execution::ResidentFilterStep::Kind;
  using V = execution::ResultValue;
  parameters.emplace("list", V(V::List{V(types::ScalarValue::string("a")), V(types::ScalarValue::null())}));
  struct Case {
    const char* text;
    std::vector<K> steps;
  };
  const Case cases[] = {
      {"MATCH (n) WHERE n.p1 ^ 2 > 1 RETURN n", {K::Property, K::Constant, K::Power, K::Constant, K::Compare}},
      {"MATCH (n) WHERE power(n.p1, 2) > 1 RETURN n", {K::Property, K::Constant, K::Power, K::Constant, K::Compare}},
      {"MATCH (n) WHERE abs(n.p1 - 3) = 1 RETURN n",
       {K::Property, K::Constant, K::Subtract, K::Abs, K::Constant, K::Compare}},
      {"MATCH (n) WHERE size(n.p2) + 1 > 1 RETURN n",
       {K::Property, K::Size, K::Constant, K::Add, K::Constant, K::Compare}},
      {"MATCH (n) WHERE length(n.p2) = 1 RETURN n", {K::Property, K::Size, K::Constant, K::Compare}},
      {"MATCH (n) WHERE SIZE(n.p5) = 1 RETURN n", {K::Property, K::Size, K::Constant, K::Compare}},
      // The size of a list of constants is a constant.
      {"MATCH (n) WHERE size([1, [2], {k: 3}]) = n.p1 RETURN n", {K::Constant, K::Property, K::Compare}},
      {"MATCH (n) WHERE n.p1 < size($list) RETURN n", {K::Property, K::Constant, K::Compare}},
      {"MATCH (n) WHERE toLower(n.p2) = 'a' RETURN n", {K::Property, K::Lower, K::Constant, K::Compare}},
      {"MATCH (n) WHERE 'a' = lower(n.p2) RETURN n", {K::Constant, K::Property, K::Lower, K::Compare}},
      {"MATCH (n) WHERE upper(n.p2) IN ['A', 'B'] RETURN n", {K::Property, K::Upper, K::In}},
      {"MATCH (n) WHERE (n.p2 || 'x') = 'ax' RETURN n", {K::Property, K::Constant, K::Concat, K::Constant, K::Compare}},
      {"MATCH (n) WHERE coalesce(n.p1, n.p3, 0) > 1 RETURN n",
       {K::Property, K::Property, K::Constant, K::Coalesce, K::Constant, K::Compare}},
      // String and null tests of computed values end a test as a comparison.
      {"MATCH (n) WHERE n.p2 + 'x' STARTS WITH 'a' RETURN n",
       {K::Property, K::Constant, K::Add, K::Constant, K::StartsWith}},
      {"MATCH (n) WHERE lower(n.p2) ENDS WITH n.p2 RETURN n", {K::Property, K::Lower, K::Property, K::EndsWith}},
      {"MATCH (n) WHERE n.p1 CONTAINS '1' RETURN n", {K::Property, K::Constant, K::Contains}},
      {"MATCH (n) WHERE 'ab' STARTS WITH n.p2 RETURN n", {K::Constant, K::Property, K::StartsWith}},
      {"MATCH (n) WHERE (n.p1 + 1) IS NULL RETURN n", {K::Property, K::Constant, K::Add, K::IsNull}},
      {"MATCH (n) WHERE abs(n.p1) IS NOT NULL RETURN n", {K::Property, K::Abs, K::IsNotNull}},
      {"MATCH (n) WHERE toString(n.p1) = '1' RETURN n", {K::Property, K::ToString, K::Constant, K::Compare}},
      {"MATCH (n) WHERE toInteger(n.p2) = sign(n.p3) RETURN n",
       {K::Property, K::ToInteger, K::Property, K::Sign, K::Compare}},
      {"MATCH (n) WHERE trim(n.p2) = LTRIM(rtrim(n.p2)) RETURN n",
       {K::Property, K::Trim, K::Property, K::RTrim, K::LTrim, K::Compare}},
      {"MATCH (n) WHERE left(n.p2, 1) = right(n.p2, $i) RETURN n",
       {K::Property, K::Constant, K::Left, K::Property, K::Constant, K::Right, K::Compare}},
      // Without a length, the rest of the text.
      {"MATCH (n) WHERE substring(n.p2, 1) = substring(n.p2, 0, 2) RETURN n",
       {K::Property, K::Constant, K::Constant, K::Substring, K::Property, K::Constant, K::Constant, K::Substring,
        K::Compare}},
      {"MATCH (n) WHERE reverse(replace(n.p2, 'a', '')) = '' RETURN n",
       {K::Property, K::Constant, K::Constant, K::Replace, K::Reverse, K::Constant, K::Compare}},
      // A relationship's property, read from its column.
      {"MATCH (a)-[r]->(b) WHERE r.p1 + 1 > a.p1 RETURN b",
       {K::RelationshipProperty, K::Constant, K::Add, K::Property, K::Compare}},
      {"MATCH (a)-[r]->(b) WHERE r.p2 IS NULL RETURN b", {K::RelationshipProperty, K::IsNull}},
  };
  for (const Case& k : cases) {
    auto c = compiled(k.text);
    ASSERT_TRUE(c) << k.text;
    EXPECT_EQ(computed_kinds(*c), k.steps) << k.text;
  }
  auto c = compiled("MATCH (n) WHERE substring(n.p2, 1) = 'a' RETURN n");
  ASSERT_TRUE(c);
  EXPECT_EQ(std::get<Instruction::Compute>(c->pipeline.property_filters[0].instructions[0].instruction)
                .steps[2]
                .constants[0]
                .integer,
            std::numeric_limits<std::int64_t>::max());
  // Calls of another arity are the host's: it fails them unless an
  // argument is null.
  for (const char* text :
       {"MATCH (n) WHERE left(n.p2) = 'a' RETURN n", "MATCH (n) WHERE substring(n.p2, 1, 2, 3) = 'a' RETURN n",
        "MATCH (n) WHERE replace(n.p2, 'a') = 'a' RETURN n", "MATCH (n) WHERE toString(n.p1, 2) = 'a' RETURN n"}) {
    EXPECT_FALSE(compiled(text)) << text;
  }
  c = compiled("MATCH (n) WHERE coalesce(n.p1, n.p3, 0) > 1 RETURN n");
  ASSERT_TRUE(c);
  EXPECT_EQ(std::get<Instruction::Compute>(c->pipeline.property_filters[0].instructions[0].instruction).steps[3].count,
            3u);
  c = compiled("MATCH (n) WHERE size([1, [2], {k: 3}]) = n.p1 RETURN n");
  ASSERT_TRUE(c);
  EXPECT_EQ(std::get<Instruction::Compute>(c->pipeline.property_filters[0].instructions[0].instruction)
                .steps[0]
                .constants[0]
                .integer,
            3);
}

// How many instructions of each program hold an alternative `T`.
template <typename T>
std::vector<std::size_t> instructions_of(const CompiledResidentPlan& c) {
  std::vector<std::size_t> out;
  for (const auto& program : c.pipeline.property_filters) {
    std::size_t n = 0;
    for (const auto& i : program.instructions) n += std::holds_alternative<T>(i.instruction) ? 1 : 0;
    out.push_back(n);
  }
  return out;
}

// From a computed test that may fail a row on, every WHERE test is a row
// filter in its written place, so that no stage hides a row from it that
// the host's filter meets; the tests before it keep their place, as the
// host tests them first. One that cannot fail leaves the integer tests
// where they run fastest.
// A text test of a column of several kinds (p5: an integer and a text) is a
// string test where the host answers NULL for a value of another kind (an
// ordering, a substring test), and a computed test where it answers FALSE
// or TRUE (`=`, `<>`); a column of one other kind stays computed.
TEST_F(CompileTest, TextTestsOfAColumnOfSeveralKinds) {
  ASSERT_TRUE(store.apply(mu::InsertNode{st::node(2, {st::L(1)}, {{st::P(5), st::I(1)}})}));
  ASSERT_TRUE(store.apply(mu::InsertNode{st::node(3, {st::L(1)}, {{st::P(5), st::S("a")}})}));
  ASSERT_TRUE(store.nodes().properties.is_mixed(st::P(5)));
  const std::pair<const char*, bool> cases[] = {
      {"MATCH (n) WHERE n.p5 < 'b' RETURN n", true},          {"MATCH (n) WHERE 'b' >= n.p5 RETURN n", true},
      {"MATCH (n) WHERE n.p5 STARTS WITH $s RETURN n", true}, {"MATCH (n) WHERE n.p5 CONTAINS 'a' RETURN n", true},
      {"MATCH (n) WHERE n.p5 = 'a' RETURN n", false},         {"MATCH (n) WHERE n.p5 <> 'a' RETURN n", false},
      {"MATCH (n) WHERE n.p1 < 'b' RETURN n", false},
  };
  for (const auto& [text, string_test] : cases) {
    auto c = compiled(text);
    ASSERT_TRUE(c) << text;
    ASSERT_EQ(c->pipeline.property_filters.size(), 1u) << text;
    const auto& leaf = c->pipeline.property_filters[0].instructions[0].instruction;
    EXPECT_EQ(std::holds_alternative<Instruction::CompareString>(leaf), string_test) << text;
    EXPECT_EQ(std::holds_alternative<Instruction::Compute>(leaf), !string_test) << text;
  }
}

TEST_F(CompileTest, FallibleComputedTestsMeetEveryMatchedRow) {
  using Sizes = std::vector<std::size_t>;
  auto c = compiled("MATCH (n {p1: 1}) WHERE n.p1 + 1 > 3 AND n.p2 = 'a' WITH n WHERE n.p1 < 10 RETURN n");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->pipeline.predicates.size(), 1u);  // the pattern's own
  EXPECT_EQ(c->pipeline.predicates[0].operation, CompareOp::Eq);
  // A test after it that cannot fail joins its program; the integer test
  // after the WITH is a program of its own.
  EXPECT_EQ(instructions_of<Instruction::Compute>(*c), (Sizes{1, 1}));
  EXPECT_EQ(instructions_of<Instruction::CompareString>(*c), (Sizes{1, 0}));
  // A guard before it runs first, in a program of its own.
  for (const char* text : {"MATCH (n) WHERE n.p1 IN [1, 2, 3, 5] WITH n WHERE n.p2 % n.p1 = 0 RETURN n",
                           "MATCH (n) WHERE n.p1 + 1 IN [1, 2, 3, 5] WITH n WHERE n.p2 % n.p1 = 0 RETURN n",
                           "MATCH (n) WHERE n.p2 STARTS WITH 'a' WITH n WHERE n.p2 % n.p1 = 0 RETURN n"}) {
    c = compiled(text);
    ASSERT_TRUE(c) << text;
    ASSERT_EQ(c->pipeline.property_filters.size(), 2u) << text;
    EXPECT_EQ(computed_kinds(*c).back(), execution::ResidentFilterStep::Kind::Compare) << text;
  }
  c = compiled("MATCH (n) WHERE n.p2 % n.p1 = 0 AND n.p1 IN [1, 2, 3, 5] RETURN n");
  ASSERT_TRUE(c);
  EXPECT_EQ(instructions_of<Instruction::Compute>(*c), (Sizes{2}));

  c = compiled("MATCH (n {p1: 1}) WHERE n.p1 < 10 WITH n WHERE n.p1 + 1 > 3 WITH n WHERE n.p1 > 0 RETURN n");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->pipeline.predicates.size(), 2u);
  EXPECT_EQ(c->pipeline.predicates[1].operation, CompareOp::Less);
  EXPECT_EQ(computed_kinds(*c).size(), 8u);

  c = compiled("MATCH (n) WHERE n.p1 % 2 = 0 WITH n WHERE n.p1 < 10 RETURN n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->pipeline.predicates.size(), 1u);
  // Over hops tests that cannot fail leave the integer tests in place.
  c = compiled("MATCH (a)-->(b) WHERE b.p1 % 2 = 0 AND a.p1 / 3 = 0 WITH a, b WHERE a.p1 > 1 RETURN b");
  ASSERT_TRUE(c);
  EXPECT_EQ(computed_kinds(*c).size(), 10u);
  EXPECT_EQ(c->pipeline.predicates.size(), 1u);
  // A negated literal is a constant, not a negation that could overflow.
  c = compiled("MATCH (a)-->(b) WHERE b.p1 % -3 = -1 WITH a, b WHERE a.p1 > 1 RETURN b");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->pipeline.predicates.size(), 1u);
  EXPECT_FALSE(compiled("MATCH (a)-->(b) WHERE b.p1 % 0 = 0 RETURN b"));
  // Tests that may fail run after the hops on the pattern's rows, as the
  // host's WHERE does, and the WHERE's integer tests of every node after
  // them; the maps stay with the pattern.
  for (const char* text : {
           "MATCH (a)-->(b {p1: 1}) WHERE b.p2 % 2 = 0 WITH a, b WHERE b.p1 < 10 RETURN b",
           "MATCH (a)-->(m)-->(b {p1: 1}) WHERE m.p1 / -1 = 0 WITH a, m, b WHERE a.p1 > 1 RETURN b",
           "MATCH (a)-[r]->(b {p1: 1}) WHERE type(r) = 'T1' WITH a, b WHERE a.p1 * 2 > 0 WITH a, b WHERE b.p1 <> 3 "
           "RETURN b",
       }) {
    c = compiled(text);
    ASSERT_TRUE(c) << text;
    EXPECT_TRUE(c->pipeline.predicates.empty()) << text;
    EXPECT_EQ(c->pipeline.hops().back()->end_predicates.size(), 1u) << text;
    EXPECT_EQ(instructions_of<Instruction::Compute>(*c), (Sizes{1, 1})) << text;
    EXPECT_EQ(c->pipeline.start_property_filters, 0u) << text;
  }
  c = compiled("MATCH (a)-->(b) WHERE a.p1 > 1 WITH a, b WHERE b.p1 * 2 > 0 RETURN b");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->pipeline.predicates.size(), 1u);
  EXPECT_EQ(c->pipeline.predicates[0].binding, ResidentNodeBinding::start());
  // An optional hop keeps every row it extends.
  for (const char* text : {
           "MATCH (a) OPTIONAL MATCH (a)-->(b) WITH a, b WHERE a.p1 * 2 > b.p1 RETURN b",
           "MATCH (a) WHERE a.p1 * 2 > 0 OPTIONAL MATCH (a)-->(b) RETURN b",
       }) {
    c = compiled(text);
    ASSERT_TRUE(c) << text;
    EXPECT_TRUE(c->pipeline.hops().back()->optional) << text;
  }
  // After such a test a relationship type test or null test is a row
  // filter after it rather than a narrower hop or an earlier stage.
  c = compiled("MATCH (a)-[r]->(b) WHERE a.p1 * 2 > 0 WITH a, r, b WHERE type(r) = 'T1' OR type(r) = 'T9' RETURN b");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->pipeline.hops()[0]->relationship_types.empty());
  ASSERT_EQ(c->pipeline.property_filters.size(), 2u);
  const auto* type =
      std::get_if<Instruction::RelationshipType>(&c->pipeline.property_filters[1].instructions[0].instruction);
  ASSERT_TRUE(type);
  EXPECT_EQ(type->column, 0u);
  EXPECT_EQ(type->types, (std::vector<types::RelationshipTypeId>{types::RelationshipTypeId{1}}));
  c = compiled("MATCH (a) OPTIONAL MATCH (a)-[r]->(b) WITH a, r WHERE a.p1 * 2 > 0 WITH a, r WHERE r IS NULL RETURN a");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->pipeline.relationship_null_filter);
  ASSERT_EQ(c->pipeline.property_filters.size(), 2u);
  const auto* null =
      std::get_if<Instruction::RelationshipIsNull>(&c->pipeline.property_filters[1].instructions[0].instruction);
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->negated);
  // The filters before a later MATCH test its start rows before its hops;
  // a label new to that MATCH is tested after them, and a map declines.
  c = compiled("MATCH (a) WHERE a.p1 * 2 > 0 MATCH (a)-->(b) RETURN b");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->pipeline.start_property_filters, 1u);
  EXPECT_EQ(c->pipeline.property_filters.size(), 1u);
  c = compiled("MATCH (a:L1) WHERE a.p1 * 2 > 0 MATCH (a:L1)-->(b) WHERE b.p1 > 1 RETURN b");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->pipeline.predicates.empty());
  EXPECT_EQ(c->pipeline.start_property_filters, 1u);
  EXPECT_EQ(instructions_of<Instruction::Compute>(*c), (Sizes{1, 1}));
  const std::pair<const char*, std::size_t> later_labels[] = {
      {"MATCH (a) WHERE a.p1 * 2 > 0 MATCH (a:L1)-->(b) RETURN b", 0},
      {"MATCH (a:L1) WHERE a.p1 * 2 > 0 MATCH (a:L2:L1)-->(b) RETURN b", 1}};
  for (const auto& [text, scanned] : later_labels) {
    c = compiled(text);
    ASSERT_TRUE(c) << text;
    ASSERT_EQ(c->pipeline.property_filters.size(), 2u) << text;
    EXPECT_EQ(c->pipeline.start_property_filters, 2u) << text;
    const auto* labels =
        std::get_if<Instruction::NodeLabels>(&c->pipeline.property_filters[1].instructions[0].instruction);
    ASSERT_TRUE(labels) << text;
    EXPECT_EQ(labels->labels.size(), 1u) << text;
    EXPECT_EQ(c->pipeline.labels.size(), scanned) << text;
  }
  EXPECT_FALSE(compiled("MATCH (a) WHERE a.p1 * 2 > 0 MATCH (a {p1: 1})-->(b) RETURN b"));
  // The same shapes with a test that cannot fail.
  EXPECT_TRUE(compiled("MATCH (a)-[r]->(b) WHERE a.p1 % 2 > 0 WITH a, r, b WHERE type(r) = 'T1' RETURN b"));
  EXPECT_TRUE(compiled("MATCH (a) WHERE a.p1 % 2 > 0 MATCH (a)-->(b) RETURN b"));
  EXPECT_TRUE(
      compiled("MATCH (a) OPTIONAL MATCH (a)-[r]->(b) WITH a, r WHERE a.p1 % 2 > 0 WITH a, r WHERE r IS NULL "
               "RETURN a"));
}

TEST_F(CompileTest, OrdersAndProjections) {
  auto c = compiled("MATCH (n) WITH n.p1 AS x RETURN x ORDER BY x DESC");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->pipeline.orders.size(), 1u);
  EXPECT_TRUE(c->pipeline.orders[0].descending);
  EXPECT_TRUE(c->pipeline.orders[0].nulls_first);
  EXPECT_EQ(c->outputs[0].kind, Kind::IntegerProperty);
  EXPECT_EQ(c->pipeline.integer_projections.size(), 1u);

  c = compiled("MATCH (n) RETURN n.p1 IS NULL AS missing, n.p1 ORDER BY n.p1 LIMIT 3");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->pipeline.limit, 3u);
  EXPECT_EQ(c->pipeline.property_null_projections.size(), 1u);
}

TEST_F(CompileTest, Grouping) {
  auto c = compiled("MATCH (n) RETURN n.p1, count(*)");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->group);
  EXPECT_TRUE(c->group->key);
  EXPECT_FALSE(c->group->value);
  EXPECT_EQ(c->group->aggregate, ResidentGroupAggregate::CountRows);
  EXPECT_EQ(c->outputs[0].kind, Kind::GroupKey);
  EXPECT_EQ(c->outputs[0].name, "n.p1");
  EXPECT_EQ(c->outputs[1].kind, Kind::Aggregate);

  c = compiled("MATCH (n) RETURN sum(n.p1), avg(n.p3)");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->additional_groups.size(), 1u);
  EXPECT_EQ(c->additional_groups[0].aggregate, ResidentGroupAggregate::Average);
  EXPECT_EQ(c->outputs[1].index, 1);

  c = compiled("MATCH (n) RETURN stdev(n.p1)");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->group->aggregate, ResidentGroupAggregate::SampleVariance);
  EXPECT_TRUE(c->group->square_root);

  c = compiled("MATCH (a)-[r]->(b) RETURN count(DISTINCT r)");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->group->distinct_relationships);

  c = compiled("MATCH (n) RETURN DISTINCT n.p1");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->group->aggregate, ResidentGroupAggregate::CountRows);
  ASSERT_EQ(c->outputs.size(), 1u);
  EXPECT_EQ(c->outputs[0].kind, Kind::GroupKey);

  // Several keys, in projection order wherever the aggregates stand: the
  // first is the request's key, the others its further keys, for every
  // aggregate alike; each key column names its place in the tuple.
  c = compiled("MATCH (n) RETURN n.p2 AS b, count(*) AS c, n.p1 AS a, n.p3, max(n.p1) AS m");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->group && c->group->key);
  EXPECT_EQ(c->group->key->property, c->additional_groups.at(0).key->property);
  ASSERT_EQ(c->group->further_keys.size(), 2u);
  EXPECT_EQ(c->group->further_keys, c->additional_groups.at(0).further_keys);
  EXPECT_NE(c->group->further_keys[0].key.property, c->group->key->property);
  ASSERT_EQ(c->outputs.size(), 5u);
  for (const std::size_t i : {0u, 2u, 3u}) EXPECT_EQ(c->outputs[i].kind, Kind::GroupKey) << i;
  EXPECT_EQ(c->outputs[0].index, 0);
  EXPECT_EQ(c->outputs[2].index, 1);
  EXPECT_EQ(c->outputs[3].index, 2);
  // A distinct relationship count is of one global group.
  EXPECT_FALSE(compiled("MATCH (a)-[r]->(b) RETURN a.p1, b.p2, count(DISTINCT r)"));
}

TEST_F(CompileTest, IdentitySelfJoinCountsOneScan) {
  auto c = compiled("MATCH (a) WITH a MATCH (b) WHERE a = b RETURN count(b) AS c");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->group);
  EXPECT_FALSE(c->pipeline.expansion);
  EXPECT_EQ(c->outputs[0].name, "c");
  EXPECT_FALSE(compiled("MATCH (a), (b) WHERE a = b RETURN count(b) AS c"));
}

}  // namespace
}  // namespace qv::cypher::resident::compile_test
