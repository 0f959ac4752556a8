// The variable-length path compiler on planned statements: the requests it
// builds, the columns it names and the shapes it leaves to the host; and the
// compile-time helpers every resident compiler shares.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cypher/planned_statement.h"
#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/variable_path_compile.h"
#include "graph/store_test_util.h"

namespace qv::cypher::resident::variable_path_compile_test {
namespace {

namespace st = qv::graph::store_test;
namespace mu = qv::graph::mutation;
using execution::ResidentDirection;
using Kind = CompiledResidentVariablePathOutput::Kind;

class VariablePathCompileTest : public ::testing::Test {
 protected:
  VariablePathCompileTest() : store(st::declared_store()) {
    // p1 integers, p2 strings.
    for (std::uint64_t id = 1; id <= 4; ++id) {
      EXPECT_TRUE(store.apply(mu::InsertNode{
          st::node(id, id % 2 == 0 ? std::vector{st::L(1)} : std::vector<graph::StoreLabelId>{},
                   {{st::P(1), st::I(static_cast<std::int64_t>(id))}, {st::P(2), st::S("n" + std::to_string(id))}})}));
    }
    EXPECT_TRUE(store.apply(mu::InsertEdge{st::edge(100, 1, 2, 1)}));
    parameters.emplace("i", execution::ResultValue(types::ScalarValue::integer(2)));
    parameters.emplace("s", execution::ResultValue(types::ScalarValue::string("n3")));
  }

  types::Result<std::optional<CompiledResidentVariablePathPlan>> compile(std::string_view text) {
    auto p = test_support::planned(text);
    EXPECT_TRUE(p) << text;
    if (!p) return std::optional<CompiledResidentVariablePathPlan>();
    plan = std::move(*p);
    VariablePathCompileInputs in;
    in.catalog = &store.catalog();
    in.graph = &store;
    in.parameters = &parameters;
    in.capacity = 100;
    return compile_variable_path(plan, in);
  }
  std::optional<CompiledResidentVariablePathPlan> compiled(std::string_view text) {
    auto out = compile(text);
    EXPECT_TRUE(out) << text << ": " << (out ? "" : out.error().message());
    return out ? std::move(*out) : std::nullopt;
  }

  graph::GraphStore store;
  Parameters parameters;
  PhysicalPlan plan;
};

TEST_F(VariablePathCompileTest, ShapesLeftToTheHost) {
  for (const char* text : {
           "MATCH (a)-[:T1]->(b) RETURN b",
           "MATCH (a)-[*1..2]->(b) WHERE b.p1 > 1 RETURN b",
           "MATCH (a)-[*1..2]->(b) RETURN DISTINCT b",
           "MATCH (a)-[*1..2]->(b) RETURN b.unknown",
           "MATCH (a)-[*1..2]->(b) RETURN id(b)",
           "MATCH (a)-[*1..2]->(b) RETURN a, count(DISTINCT b)",
           "MATCH (a)-[*1..2]->(b) RETURN sum(b.p1)",
           "MATCH p = (a)-[*1..2]->(b) RETURN count(DISTINCT p)",
           "MATCH (a)-[*1..2]->(b)-[s]->(c) RETURN *",
           "MATCH (a)-[*1..2]->(b) RETURN b LIMIT $i",
           "MATCH (c) MATCH (a)-[*1..2]->(b) RETURN b",
           "OPTIONAL MATCH (a)-[*1..2]->(b) RETURN b",
           "MATCH (a:Unknown)-[*1..2]->(b) RETURN b",
           "MATCH (a)-[*1..2 {p1: [1]}]->(b) RETURN b",
           "MATCH (a {p1: [1]})-[*1..2]->(b) RETURN b",
           "MATCH p = REPEATABLE ELEMENTS (a)-[*1..2]->(b) RETURN p",
           "MATCH (a)-[*1..2]->(b)-[*1..2]->(b) RETURN b",
       }) {
    auto out = compile(text);
    ASSERT_TRUE(out) << text << ": " << out.error().message();
    EXPECT_FALSE(out->has_value()) << text;
  }
}

TEST_F(VariablePathCompileTest, FusedStartScanAndSegment) {
  auto c = compiled("MATCH (a:L1 {p2: 'n2'})-[:T1|T2|Unknown*2..]->(b) RETURN b, a.p1 AS x");
  ASSERT_TRUE(c);
  const auto& r = c->request;
  const auto* scan = std::get_if<execution::ResidentVariablePathVisibleNodeScan>(&r.input);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->node_slots, store.node_rows());
  EXPECT_EQ(scan->labels, std::vector{st::L(1)});
  ASSERT_EQ(scan->predicates.size(), 1u);
  EXPECT_EQ(scan->predicates[0].property, st::P(2));
  EXPECT_EQ(scan->predicates[0].values[0].view(), "n2");
  ASSERT_EQ(r.segments.size(), 1u);
  const auto& s = r.segments[0];
  EXPECT_EQ(s.direction, ResidentDirection::Outgoing);
  EXPECT_EQ(s.minimum_hops, 2u);
  EXPECT_FALSE(s.maximum_hops);
  EXPECT_EQ(s.relationship_types.size(), 2u);
  EXPECT_TRUE(std::is_sorted(s.relationship_types.begin(), s.relationship_types.end()));
  EXPECT_FALSE(s.relationship_types_known_empty);
  EXPECT_EQ(r.expected_edge_slots, store.edge_rows());
  EXPECT_EQ(r.maximum_frontier_paths, 100u);
  EXPECT_TRUE(r.validate().has_value());
  ASSERT_EQ(c->outputs.size(), 2u);
  EXPECT_EQ(c->outputs[0].kind, Kind::NodeAtPosition);
  EXPECT_EQ(c->outputs[0].position.code, 3);
  EXPECT_EQ(c->outputs[1].kind, Kind::NodePropertyAtPosition);
  EXPECT_EQ(c->outputs[1].position.code, 0);
  EXPECT_EQ(c->outputs[1].name(), "x");
}

TEST_F(VariablePathCompileTest, StartMapsOfOtherKindsBecomeStartRows) {
  // Integer and float constants match under Cypher equality; a NULL or an
  // unknown key matches nothing.
  struct Case {
    const char* text;
    std::vector<std::uint32_t> rows;
  };
  for (const Case& c : std::vector<Case>{
           {"MATCH (a {p1: $i})-[*1..2]->(b) RETURN b", {1}},
           {"MATCH (a {p1: 3.0})-[*1..2]->(b) RETURN b", {2}},
           {"MATCH (a:L1 {p1: 3})-[*1..2]->(b) RETURN b", {}},
           {"MATCH (a {p1: 1, p2: 'n1'})-[*1..2]->(b) RETURN b", {0}},
           {"MATCH (a {p1: null})-[*1..2]->(b) RETURN b", {}},
           {"MATCH (a {ghost: 1})-[*1..2]->(b) RETURN b", {}},
       }) {
    auto out = compiled(c.text);
    ASSERT_TRUE(out) << c.text;
    const auto* rows = std::get_if<execution::ResidentVariablePathRows>(&out->request.input);
    ASSERT_TRUE(rows) << c.text;
    EXPECT_EQ(rows->rows, c.rows) << c.text;
  }
}

TEST_F(VariablePathCompileTest, SegmentsTargetsAndOutputs) {
  auto c = compiled(
      "MATCH p = (a)<-[:T1*0..0]-(x:L1)-[r:T1*1..3]-(b:Unknown {p2: $s}) RETURN p, nodes(p), length(p), "
      "relationships(p), r, last(r), x");
  ASSERT_TRUE(c);
  const auto& segments = c->request.segments;
  ASSERT_EQ(segments.size(), 2u);
  // The zero-length step leaves x at the start: its label joins the scan.
  EXPECT_EQ(std::get<execution::ResidentVariablePathVisibleNodeScan>(c->request.input).labels, std::vector{st::L(1)});
  EXPECT_EQ(segments[0].direction, ResidentDirection::Incoming);
  EXPECT_TRUE(segments[0].target_labels.empty());
  EXPECT_EQ(segments[1].direction, ResidentDirection::Undirected);
  EXPECT_TRUE(segments[1].target_labels_known_empty);
  ASSERT_EQ(segments[1].target_predicates.size(), 1u);
  EXPECT_EQ(segments[1].target_predicates[0].values[0].view(), "n3");
  EXPECT_EQ(segments[1].obligation.scope.index, 1);
  std::vector<Kind> kinds;
  for (const auto& o : c->outputs) kinds.push_back(o.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::WholePath, Kind::PathNodes, Kind::PathLength, Kind::PathRelationships,
                                      Kind::PathRelationships, Kind::LastRelationship, Kind::NodeAtPosition}));
  EXPECT_EQ(c->outputs.back().position.code, 0);

  auto cycle = compiled("MATCH (a)-[:T1*1..2]->(a) RETURN a");
  ASSERT_TRUE(cycle);
  EXPECT_TRUE(cycle->request.segments[0].target_equals_path_start);
  auto limited = compiled("MATCH (a)-[*1..2]->(b) RETURN b LIMIT 3");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->limit, 3u);
  EXPECT_FALSE(limited->request.output_limit);
  auto missing = compiled("MATCH (a)-[:Missing*1..2]->(b) RETURN b");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->request.segments[0].relationship_types_known_empty);
}

TEST_F(VariablePathCompileTest, ContradictoryRelationshipMapsMatchNothing) {
  auto c = compiled("MATCH (a)-[*1..2 {p1: 1, p1: 2}]->(b) RETURN b");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->request.segments[0].relationship_types_known_empty);
  EXPECT_TRUE(c->request.segments[0].relationship_types.empty());
}

TEST_F(VariablePathCompileTest, CanonicalPredicateOrder) {
  using P = execution::ResidentVariablePathStringSetPredicate;
  auto t = [](std::string_view s) { return types::SharedText::copy_of(s); };
  std::vector<P> list = {{st::P(2), {t("b")}},
                         {st::P(1), {t("z")}},
                         {st::P(2), {t("a"), t("b")}},
                         {st::P(2), {t("a")}},
                         {st::P(2), {t("a")}}};
  canonicalize_string_set_predicates(list);
  const std::vector<P> expected = {
      {st::P(1), {t("z")}}, {st::P(2), {t("a")}}, {st::P(2), {t("a"), t("b")}}, {st::P(2), {t("b")}}};
  EXPECT_EQ(list, expected);
  std::vector<types::SharedText> values = {t("b"), t("a"), t("b"), t("ab")};
  canonicalize_string_values(values);
  EXPECT_EQ(values, (std::vector{t("a"), t("ab"), t("b")}));
}

TEST_F(VariablePathCompileTest, NodePositions) {
  auto pattern = [](std::string_view text) {
    auto p = test_support::planned(std::string("MATCH ") + std::string(text) + " RETURN 1");
    return p->operators[0].get<op::Match>()->pattern;
  };
  const auto zero_first = pattern("(a)-[*0..0]->(b)-[*]->(c)");
  EXPECT_EQ(node_output_position(zero_first, std::nullopt, "b").code, 0);
  const auto zero_last = pattern("(a)-[*]->(b)-[*0..0]->(c)");
  EXPECT_EQ(node_output_position(zero_last, std::nullopt, "b").code, 3);
  const auto fixed = pattern("(a)-[]->(b)-[]->(c)");
  EXPECT_EQ(node_output_position(fixed, std::nullopt, "b"), (VariablePathNodePosition{2, 0}));
  EXPECT_EQ(node_output_position(fixed, std::nullopt, "z").code, 0xFFFF);
}

// The minimum-length endpoint lists are marked text-keyed only when every
// candidate start and every node of the end's labels holds its key as a
// text; node 5 holds no key and no label.
TEST_F(VariablePathCompileTest, EndpointKeysAreTextsOnlyWhereEveryCandidateHoldsOne) {
  ASSERT_TRUE(store.apply(mu::InsertNode{st::node(5)}));
  const std::string minimum = " WHERE a <> b WITH a, b, min(length(p)) AS m RETURN ";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"MATCH p = (a:L1)-[*]->(b:L1)" + minimum + "a.p2, collect(b.p2), m", true},
      {"MATCH p = (a:L1)-[*]->(b:L1) WHERE b <> a WITH b, a, min(length(p)) AS m RETURN m, collect(b.p2), a.p2", true},
      {"MATCH p = (a {p1: 2})-[*]->(b:L1)" + minimum + "a.p2, collect(b.p2), m", true},
      {"MATCH p = (a)-[*]->(b)" + minimum + "a.p2, collect(b.p2), m", false},
      {"MATCH p = (a:L1)-[*]->(b)" + minimum + "a.p2, collect(b.p2), m", false},
      {"MATCH p = (a)-[*]->(b:L1)" + minimum + "a.p2, collect(b.p2), m", false},
      {"MATCH p = (a:L1)-[*]->(b:L1)" + minimum + "a.p1, collect(b.p2), m", false},
      {"MATCH p = (a:L1)-[*]->(b:L1)" + minimum + "a.p2, collect(b.p1), m", false},
      {"MATCH p = (a:L1)-[*]->(b:L1)" + minimum + "a.p3, collect(b.p2), m", false},
  };
  for (const auto& [text, texts] : cases) {
    SCOPED_TRACE(text);
    auto c = compiled(text);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->outputs.size(), 3u);
    EXPECT_TRUE(
        std::holds_alternative<execution::vp::GroupedMinimumPathLengthEndpointLists>(c->request.final_projection));
    EXPECT_EQ(c->endpoint_keys_are_texts, texts);
  }
}

TEST(ResidentCompilerHelpers, CountsAndIdentities) {
  Parameters parameters;
  parameters.emplace("seven", execution::ResultValue(types::ScalarValue::integer(7)));
  parameters.emplace("half", execution::ResultValue(types::ScalarValue::float_(3.5)));
  parameters.emplace("minus", execution::ResultValue(types::ScalarValue::integer(-1)));
  struct Case {
    Expression e;
    std::optional<std::int64_t> integer;
    std::optional<std::uint64_t> count;
  };
  const std::vector<Case> cases = {
      {Expression::integer(0), 0, 0u},
      {Expression::integer(-1), -1, std::nullopt},
      {Expression::unary(UnaryOperator::Negative, Expression::integer(3)), std::nullopt, std::nullopt},
      {Expression(expr::Parameter{"seven"}), 7, 7u},
      {Expression(expr::Parameter{"half"}), std::nullopt, std::nullopt},
      {Expression(expr::Parameter{"minus"}), -1, std::nullopt},
      {Expression(expr::Parameter{"absent"}), std::nullopt, std::nullopt},
      {Expression::string("1"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(integer_literal_or_parameter(c.e, parameters), c.integer);
    EXPECT_EQ(non_negative_count(c.e, parameters), c.count);
  }
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  for (int i = 0; i < 64; ++i) {
    const auto id = fresh_execution_id();
    EXPECT_FALSE(id.high == 0 && id.low == 0);
    EXPECT_TRUE(seen.insert({id.high, id.low}).second);
  }
}

// The generator's block function against the published ChaCha20 block
// (the same function with 20 rounds): key bytes 0 to 31, nonce 00 00 00 09
// 00 00 00 4a 00 00 00 00, block counter 1.
TEST(ResidentCompilerHelpers, ChaChaBlockKnownAnswer) {
  std::uint32_t key[8];
  for (std::uint32_t i = 0; i < 8; ++i) {
    key[i] = (4 * i) | ((4 * i + 1) << 8) | ((4 * i + 2) << 16) | ((4 * i + 3) << 24);
  }
  const std::uint32_t nonce[2] = {0x4a000000, 0};
  std::uint32_t out[16];
  detail::chacha_block(key, 1 | (std::uint64_t{0x09000000} << 32), nonce, out, 20);
  const std::uint32_t expected[16] = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                      0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                      0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_TRUE(std::equal(out, out + 16, expected));
}

// Each lane is the block at its own counter, the low word's carry reaching
// the high word included.
TEST(ResidentCompilerHelpers, ChaChaFourBlocksAreConsecutiveBlocks) {
  std::uint32_t key[8];
  for (std::uint32_t i = 0; i < 8; ++i) key[i] = 0x9e3779b9u * (i + 1);
  const std::uint32_t nonce[2] = {0x01020304, 0xa0b0c0d0};
  for (const std::uint64_t counter : {std::uint64_t{0}, std::uint64_t{0xfffffffe}, ~std::uint64_t{1}}) {
    for (const int rounds : {12, 20}) {
      std::uint32_t four[64];
      detail::chacha_blocks4(key, counter, nonce, four, rounds);
      for (std::uint64_t lane = 0; lane < 4; ++lane) {
        std::uint32_t one[16];
        detail::chacha_block(key, counter + lane, nonce, one, rounds);
        EXPECT_TRUE(std::equal(one, one + 16, four + 16 * lane)) << counter << " lane " << lane;
      }
    }
  }
}

}  // namespace
}  // namespace qv::cypher::resident::variable_path_compile_test
