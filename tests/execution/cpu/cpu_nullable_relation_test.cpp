#include "execution/cpu/cpu_nullable_relation.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "../nullable_relation_builders.h"
#include "cpu_fixture.h"

namespace qv::execution::testing::cpu_nullable_relation_test {
namespace {

using namespace nullable;
using types::ErrorCode;
using types::ScalarValue;
using Dir = ResidentDirection;
constexpr std::uint64_t kBig = std::uint64_t{1} << 40;
constexpr std::uint32_t N = kNullableNullRow;
using Rows = std::vector<std::vector<std::uint32_t>>;
using Counts = std::array<std::uint64_t, 5>;  // input, matched, candidates, null, output

ScalarValue str(std::string_view s) { return ScalarValue::string(std::string(s)); }

// Nodes (row: labels, p1, p2): 0: {1} 1 "ab", 1: {1} 2, 2: {2} 3 "c", 3: {1}.
// Relationships (row: source → target, type): 0: 0→2 t1, 1: 0→1 t2,
// 2: 1→1 t1 (a self-loop), 3: 2→3 t1. Adjacency rows are stored by
// neighbour, so node 0 meets relationship 1 before relationship 0.
struct NullableRelations : ::testing::Test {
  CpuBackend backend{DeviceMemoryGovernor(kBig, 0)};
  types::CancellationToken cancel;
  types::ProjectId p = project(4);

  void SetUp() override {
    auto g = make_snapshot({{10, {1}, {prop(1, i64(1)), prop(2, str("ab"))}},
                            {11, {1}, {prop(1, i64(2))}},
                            {12, {2}, {prop(1, i64(3)), prop(2, str("c"))}},
                            {13, {1}, {}}},
                           {{100, 0, 2, 1}, {101, 0, 1, 2}, {102, 1, 1, 1}, {103, 2, 3, 1}});
    ASSERT_TRUE(backend.admit_project(image_of(g, p, {1, 1})).has_value());
  }

  ResidentNullableRelationGeneration generation() const {
    const auto r = backend.resident(p);
    return {p, r->bookmark, r->graph_revision, r->layout_version, {}};
  }

  types::Result<ResidentNullableRelationRequest> make(std::vector<ResidentNullableRelationStage> stages,
                                                      ResidentNullableRelationPredicateProgram predicates = {},
                                                      std::uint64_t max_rows = 1000) const {
    ResidentNullableRelationProgram program{7, std::move(stages)};
    auto caps = ResidentNullableRelationCapacities::derive(program, 4, 4, 4, 4, max_rows);
    if (!caps) return std::unexpected(caps.error());
    return ResidentNullableRelationRequest::build_with_predicates(generation(), {1, 2}, std::move(program),
                                                                  std::move(predicates), *caps, 1);
  }

  ResidentNullableRelationResult run(const ResidentNullableRelationRequest& r) {
    auto out = execute_nullable_relation(backend, r, cancel);
    EXPECT_TRUE(out.has_value()) << out.error().message();
    return out ? *out : ResidentNullableRelationResult{};
  }

  static Rows rows(const ResidentNullableRelationResult& r) {
    Rows out(r.row_count);
    for (const auto& c : r.columns)
      for (std::size_t i = 0; i < c.rows.size(); ++i) out[i].push_back(c.rows[i]);
    return out;
  }
  static std::vector<Counts> counts(const ResidentNullableRelationResult& r) {
    std::vector<Counts> out;
    for (const auto& x : r.receipts)
      out.push_back({x.input_rows, x.matched_input_rows, x.candidate_rows, x.null_rows, x.output_rows});
    return out;
  }
};

// `n:L` of node slot s, and `type(r)` of relationship slot s, as outputs.
Src label_test(ResidentNullableRelationSlot s, NodeDomain domain) {
  auto out = entity(s);
  out.variant = Src::Variant::EntityLabelPredicate;
  out.domain = std::move(domain);
  return out;
}
Src type_of(ResidentNullableRelationSlot s) {
  auto out = entity(s, BK::Relationship);
  out.variant = Src::Variant::RelationshipType;
  return out;
}

// MATCH (a:1) OPTIONAL MATCH (a)-[r]->(b) RETURN a, r, b
std::vector<ResidentNullableRelationStage> one_hop(Dir dir = Dir::Outgoing) {
  return {scan(kMandatory, 0, labels({1})), expand(kOptional, 0, 1, 2, dir),
          final_project({entity(0), entity(1, BK::Relationship), entity(2)})};
}

TEST_F(NullableRelations, OptionalExpansionNullExtendsInInputOrder) {
  struct Case {
    const char* name;
    std::vector<ResidentNullableRelationStage> stages;
    Rows expected;
  };
  auto mandatory = one_hop();
  std::get<nr::Expand>(mandatory[1]).mode = kMandatory;
  auto typed = one_hop();
  std::get<nr::Expand>(typed[1]).relationship_types = rel_types({2});
  auto unknown_type = one_hop();
  std::get<nr::Expand>(unknown_type[1]).relationship_types = RelDomain::known_empty();
  const std::vector<Case> cases = {
      {"outgoing", one_hop(), {{0, 1, 1}, {0, 0, 2}, {1, 2, 1}, {3, N, N}}},
      {"mandatory drops", mandatory, {{0, 1, 1}, {0, 0, 2}, {1, 2, 1}}},
      // By neighbour across both directions, as the host meets them; the
      // self-loop once.
      {"undirected", one_hop(Dir::Undirected), {{0, 1, 1}, {0, 0, 2}, {1, 1, 0}, {1, 2, 1}, {3, 3, 2}}},
      {"incoming", one_hop(Dir::Incoming), {{0, N, N}, {1, 1, 0}, {1, 2, 1}, {3, 3, 2}}},
      {"typed", typed, {{0, 1, 1}, {1, N, N}, {3, N, N}}},
      {"unknown type", unknown_type, {{0, N, N}, {1, N, N}, {3, N, N}}},
  };
  for (const auto& c : cases) {
    auto r = make(c.stages);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(rows(run(*r)), c.expected) << c.name;
  }
}

TEST_F(NullableRelations, ReceiptsFollowTheManifest) {
  auto r = make(one_hop());
  ASSERT_TRUE(r.has_value());
  auto out = run(*r);
  EXPECT_EQ(counts(out), (std::vector<Counts>{{1, 1, 3, 0, 3}, {3, 2, 3, 1, 4}, {4, 4, 4, 0, 4}}));
  ASSERT_EQ(out.receipts.size(), r->manifest.obligations.size());
  for (std::size_t i = 0; i < out.receipts.size(); ++i) {
    EXPECT_EQ(out.receipts[i].obligation, r->manifest.obligations[i]);
    EXPECT_EQ(out.receipts[i].completion, ResidentDeviceCompletion::CpuReference);
    EXPECT_EQ(out.receipts[i].execution, r->execution);
  }
  EXPECT_EQ(out.fingerprint, r->manifest.fingerprint);
  EXPECT_EQ(out.scratch_bytes, *r->scratch_bytes());
  EXPECT_TRUE(
      validate_nullable_relation_receipts(*r, out.receipts, ResidentDeviceCompletion::CpuReference).has_value());

  // Counts a run of this program cannot produce are refused.
  struct Case {
    const char* name;
    std::function<void(std::vector<ResidentNullableRelationReceipt>&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an extra null row", [](auto& x) { x[1].null_rows += 1; },
       "resident optional expansion receipt violates null-extension semantics"},
      {"a forged input", [](auto& x) { x[1].input_rows += 1; },
       "resident nullable graph-stage receipt has a forged input or capacity"},
      {"the other backend", [](auto& x) { x[2].completion = ResidentDeviceCompletion::Metal; },
       "resident nullable relation result has a forged or wrong-backend receipt"},
      {"a missing receipt", [](auto& x) { x.pop_back(); },
       "resident nullable relation result has a missing or extra stage receipt"},
  };
  for (const auto& c : cases) {
    auto receipts = out.receipts;
    c.change(receipts);
    auto v = validate_nullable_relation_receipts(*r, receipts, ResidentDeviceCompletion::CpuReference);
    EXPECT_EQ(v ? "" : v.error().message(), c.error) << c.name;
  }
}

// MATCH (a:1) OPTIONAL MATCH (a)-[r1]->(b)-[r2]->(c) RETURN a, b, c: as one
// group a partial chain never survives; as two optional hops it does.
TEST_F(NullableRelations, OptionalGroupIsAtomic) {
  auto second = expand(kOptional, 2, 3, 4);
  second.different_from = {1};
  std::vector<ResidentNullableRelationStage> stages = {scan(kMandatory, 0, labels({1})), expand(kOptional, 0, 1, 2),
                                                       second, final_project({entity(0), entity(2), entity(4)})};
  auto grouped = make(stages, {{}, {{1, 2}}});
  ASSERT_TRUE(grouped.has_value()) << grouped.error().message();
  auto out = run(*grouped);
  EXPECT_EQ(rows(out), (Rows{{0, 1, 1}, {0, 2, 3}, {1, N, N}, {3, N, N}}));
  // Stage receipts inside the group never null-extend; the group does.
  EXPECT_EQ(counts(out),
            (std::vector<Counts>{{1, 1, 3, 0, 3}, {3, 2, 3, 0, 3}, {3, 2, 2, 0, 2}, {3, 1, 2, 2, 4}, {4, 4, 4, 0, 4}}));
  EXPECT_TRUE(validate_nullable_relation_receipts(*grouped, out.receipts, ResidentDeviceCompletion::CpuReference));
  auto forged = out.receipts;
  forged[3].output_rows -= 1;  // a parent's chain lost
  EXPECT_EQ(
      validate_nullable_relation_receipts(*grouped, forged, ResidentDeviceCompletion::CpuReference).error().message(),
      "resident atomic OPTIONAL receipt violates complete-path null-extension semantics");
  auto loose = make(stages);
  ASSERT_TRUE(loose.has_value());
  EXPECT_EQ(rows(run(*loose)), (Rows{{0, 1, 1}, {0, 2, 3}, {1, 1, N}, {3, N, N}}));

  // A group filter that rejects one of a parent's chains keeps the other;
  // rejecting both gives the parent its single null row.
  struct Case {
    std::int64_t c_value;
    Rows expected;
  };
  for (const auto& c :
       std::vector<Case>{{2, {{0, 1, 1}, {1, N, N}, {3, N, N}}}, {99, {{0, N, N}, {1, N, N}, {3, N, N}}}}) {
    // c.p1 is absent on node 3 (unknown) and 2 on node 1.
    ResidentNullableRelationPredicateProgram preds{
        {filter(Place::Variant::OptionalGroupCandidates, 0, int_prop_cmp(4, 1, CompareOp::Eq, c.c_value))}, {{1, 2}}};
    auto r = make(stages, preds);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(rows(run(*r)), c.expected) << c.c_value;
  }
}

TEST_F(NullableRelations, FiltersJudgeCandidatesAndRows) {
  // OPTIONAL MATCH (a)-[r]->(b) WHERE b.p1 = 3: a rejected candidate leads to
  // null extension; a relation filter after the stage drops false and unknown.
  auto candidates =
      make(one_hop(), {{filter(Place::Variant::OptionalCandidates, 1, int_prop_cmp(2, 1, CompareOp::Eq, 3))}, {}});
  ASSERT_TRUE(candidates.has_value()) << candidates.error().message();
  auto out = run(*candidates);
  EXPECT_EQ(rows(out), (Rows{{0, 0, 2}, {1, N, N}, {3, N, N}}));
  EXPECT_EQ(counts(out), (std::vector<Counts>{{1, 1, 3, 0, 3}, {3, 2, 1, 0, 1}, {3, 1, 1, 2, 3}, {3, 3, 3, 0, 3}}));

  auto after = make(one_hop(), {{filter(Place::Variant::RelationAfter, 1, int_prop_cmp(2, 1, CompareOp::Eq, 3))}, {}});
  ASSERT_TRUE(after.has_value());
  out = run(*after);
  EXPECT_EQ(rows(out), (Rows{{0, 0, 2}}));
  EXPECT_EQ(counts(out)[2], (Counts{4, 2, 1, 1, 1}));
}

TEST_F(NullableRelations, PredicateLogic) {
  const auto rel = CpuNullableRelation{{0, 0}, 2, {{0, {{0, N}, BK::Node}}}};
  const auto resident = backend.resident(p);
  const auto t = Pred::of_constant(true), f = Pred::of_constant(false), u = Pred::of_constant(std::nullopt);
  // Reads a node binding's missing property as an integer of a non-integer: a data error.
  const auto failing = Pred::compare(Pred::Variant::CompareInteger,
                                     PV::of_property(PV::Variant::IntegerProperty, 0, BK::Node, types::PropertyId{2}),
                                     CompareOp::Eq, PV::of_integer(1));
  struct Case {
    const char* name;
    Pred pred;
    std::uint64_t row;
    CpuNullableTruth expected;
  };
  using T = CpuNullableTruth;
  const std::vector<Case> cases = {
      {"and false short-circuits", Pred::and_(f, failing), 0, T::False},
      {"and unknown false", Pred::and_(u, f), 0, T::False},
      {"and unknown true", Pred::and_(u, t), 0, T::Unknown},
      {"or unknown true", Pred::or_(u, t), 0, T::True},
      {"or true short-circuits", Pred::or_(t, failing), 0, T::True},
      {"not unknown", Pred::not_(u), 0, T::Unknown},
      {"is null of null binding", Pred::is_null(PV::of_binding(0, BK::Node), false), 1, T::True},
      {"is not null of bool",
       Pred::is_null(
           [] {
             PV v;
             v.variant = PV::Variant::Boolean;
             return v;
           }(),
           true),
       0, T::True},
      {"label on null", Pred::has_labels(0, NodeDomain::known_empty()), 1, T::Unknown},
      {"label known empty", Pred::has_labels(0, NodeDomain::known_empty()), 0, T::False},
      {"label held", Pred::has_labels(0, labels({1})), 0, T::True},
      {"missing property", int_prop_cmp(0, 9, CompareOp::Less, 5), 0, T::Unknown},
      {"binding equality",
       Pred::compare(Pred::Variant::CompareInteger, PV::of_binding(0, BK::Node), CompareOp::Eq,
                     PV::of_binding(0, BK::Node)),
       0, T::True},
      {"string order",
       Pred::compare(Pred::Variant::CompareString,
                     PV::of_property(PV::Variant::StringProperty, 0, BK::Node, types::PropertyId{2}), CompareOp::Less,
                     PV::of_string(types::SharedText::copy_of("ab\xC3"))),
       0, T::True},
  };
  for (const auto& c : cases) {
    auto got = cpu_nullable_predicate(*resident, rel, c.row, {}, c.pred, 7);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.name;
  }
  auto err = cpu_nullable_predicate(*resident, rel, 0, {}, failing, 7);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().code(), ErrorCode::QueryType);
  EXPECT_TRUE(cpu_nullable_compare_string("", "a", CompareOp::Less));
  EXPECT_TRUE(cpu_nullable_compare_string("z", "\xC3", CompareOp::Less));
}

TEST_F(NullableRelations, OutputColumns) {
  // MATCH (n) OPTIONAL MATCH (n)-[r]->() RETURN n.p1, n.p2, toString(n.p1), toFloat(n.p1), type(r), n:1
  const auto label = label_test(0, labels({1}));
  const auto type = type_of(1);
  auto r = make({scan(kMandatory, 0), expand(kOptional, 0, 1, 2, Dir::Outgoing),
                 final_project({property(Src::Variant::IntegerProperty, 0, 1),
                                property(Src::Variant::StringProperty, 0, 2, BK::Node, 2),
                                property(Src::Variant::IntegerPropertyToString, 0, 1),
                                property(Src::Variant::IntegerPropertyToFloat, 2, 1), type, label})});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto out = run(*r);
  // Rows: (0, e1, 1), (0, e0, 2), (1, e2, 1), (2, e3, 3), (3, null, null).
  ASSERT_EQ(out.row_count, 5u);
  EXPECT_EQ(out.columns[0].integers, (std::vector<std::int64_t>{1, 1, 2, 3, 0}));
  EXPECT_EQ(out.columns[0].validity, (std::vector<std::uint8_t>{1, 1, 1, 1, 0}));
  EXPECT_EQ(out.columns[1].offsets, (std::vector<std::uint32_t>{0, 2, 4, 4, 5, 5}));
  EXPECT_EQ(std::string(out.columns[1].bytes.begin(), out.columns[1].bytes.end()), "ababc");
  EXPECT_EQ(std::string(out.columns[2].bytes.begin(), out.columns[2].bytes.end()), "1123");
  EXPECT_EQ(out.columns[3].floats, (std::vector<double>{2, 3, 2, 0, 0}));
  EXPECT_EQ(out.columns[3].validity, (std::vector<std::uint8_t>{1, 1, 1, 0, 0}));
  EXPECT_EQ(out.columns[4].tokens, (std::vector<std::uint64_t>{2, 1, 1, 1, 0}));
  EXPECT_EQ(out.columns[5].booleans, (std::vector<std::uint8_t>{1, 1, 1, 0, 1}));

  // A string wider than the sealed width is refused, not cut.
  auto narrow = make({scan(kMandatory, 0), final_project({property(Src::Variant::StringProperty, 0, 2, BK::Node, 1)})});
  ASSERT_TRUE(narrow.has_value());
  auto refused = execute_nullable_relation(backend, *narrow, cancel);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "CPU nullable string output exceeds its sealed property width");
  // An integer read as a float is a mismatch, not a conversion.
  auto as_float = make({scan(kMandatory, 0), final_project({property(Src::Variant::FloatProperty, 0, 1)})});
  ASSERT_TRUE(as_float.has_value());
  refused = execute_nullable_relation(backend, *as_float, cancel);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), ErrorCode::CorruptStorage);
}

// The publication check refuses any result its request cannot have
// produced, column by column; what the executor returns passes it.
TEST_F(NullableRelations, PublicationCheck) {
  const auto label = label_test(0, labels({1}));
  const auto type = type_of(1);
  // Columns: n.p1, n.p2, toString(n.p1), toFloat(m.p1), type(r), n:1, r.
  auto r = make(
      {scan(kMandatory, 0), expand(kOptional, 0, 1, 2, Dir::Outgoing),
       final_project(
           {property(Src::Variant::IntegerProperty, 0, 1), property(Src::Variant::StringProperty, 0, 2, BK::Node, 2),
            property(Src::Variant::IntegerPropertyToString, 0, 1), property(Src::Variant::IntegerPropertyToFloat, 2, 1),
            type, label, entity(1, BK::Relationship)})});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto good = run(*r);
  ASSERT_TRUE(good.validate(*r, ResidentDeviceCompletion::CpuReference).has_value());
  // Row 4 is node 3 without a relationship; rows 0-3 have one.
  using Forge = std::function<void(ResidentNullableRelationResult&)>;
  const std::vector<std::pair<Forge, std::string_view>> cases = {
      {[](auto& x) { x.generation.graph_revision += 1; },
       "resident nullable relation result belongs to a different generation, request, or scratch admission"},
      {[](auto& x) { x.scratch_bytes += 1; },
       "resident nullable relation result belongs to a different generation, request, or scratch admission"},
      {[](auto& x) { x.receipts.back().completion = ResidentDeviceCompletion::Metal; }, ""},
      {[](auto& x) { x.columns.pop_back(); }, "resident nullable relation result omitted or added final columns"},
      {[](auto& x) { x.columns[0].source_descriptor.property = types::PropertyId(2); },
       "resident nullable relation result column disagrees with its final projection"},
      {[](auto& x) { x.columns[6].rows.pop_back(); },
       "resident nullable relation result column disagrees with its final projection"},
      // A scanned node is never null; a relationship row past the image is
      // no relationship; the optional hop that missed a row cannot be
      // proven never null, so its sentinel stands.
      {[](auto& x) { x.columns[0].rows[0] = N; },
       "resident nullable relation result contains an invalid dense row or null sentinel"},
      {[](auto& x) { x.columns[6].rows[0] = 4; },
       "resident nullable relation result contains an invalid dense row or null sentinel"},
      {[](auto& x) { x.columns[0].integers[0] = 5, x.columns[0].validity[0] = 2; },
       "resident nullable integer output has invalid payload, validity, or source-null propagation"},
      {[](auto& x) { x.columns[0].validity.pop_back(); },
       "resident nullable integer output has invalid payload, validity, or source-null propagation"},
      {[](auto& x) { x.columns[3].floats[4] = -0.0; },
       "resident nullable float output has invalid payload, validity, or source-null propagation"},
      {[](auto& x) { x.columns[3].validity[4] = 1; },
       "resident nullable float output has invalid payload, validity, or source-null propagation"},
      {[](auto& x) { x.columns[1].offsets[1] = 3, x.columns[1].offsets[2] = 2; },
       "resident nullable string output has invalid UTF-8, width, validity, or source-null propagation"},
      {[](auto& x) { x.columns[1].bytes[0] = 0xC3; },
       "resident nullable string output has invalid UTF-8, width, validity, or source-null propagation"},
      {[](auto& x) {
         auto& c = x.columns[2];
         c.bytes.insert(c.bytes.begin(), 20, '9');
         for (std::size_t i = 1; i < c.offsets.size(); ++i) c.offsets[i] += 20;
       },
       "resident nullable integer-to-string output has invalid UTF-8, width, validity, or source-null propagation"},
      {[](auto& x) { x.columns[4].tokens[4] = 1; },
       "resident nullable relationship-type output has an invalid token count or non-canonical null payload"},
      {[](auto& x) { x.columns[5].booleans[0] = 2; },
       "resident nullable entity-label output has invalid Boolean bytes or null propagation"},
  };
  for (const auto& [forge, message] : cases) {
    auto bad = good;
    forge(bad);
    const auto checked = bad.validate(*r, ResidentDeviceCompletion::CpuReference);
    ASSERT_FALSE(checked.has_value()) << message;
    EXPECT_EQ(checked.error().code(), ErrorCode::CorruptStorage) << message;
    if (!message.empty()) {
      EXPECT_EQ(checked.error().message(), message);
    }
  }
  // NaN and the infinities are stored values, not corruption.
  auto stored = good;
  stored.columns[3].floats[0] = std::numeric_limits<double>::quiet_NaN();
  stored.columns[3].floats[1] = -std::numeric_limits<double>::infinity();
  EXPECT_TRUE(stored.validate(*r, ResidentDeviceCompletion::CpuReference).has_value());
}

TEST_F(NullableRelations, LimitsBudgetsAndGeneration) {
  nr::ScopeProject with{{{"a", 0, 0, 2}}};
  auto limited = make({scan(kMandatory, 0), with, final_project({entity(0)})});
  ASSERT_TRUE(limited.has_value()) << limited.error().message();
  EXPECT_EQ(rows(run(*limited)), (Rows{{0}, {1}}));

  auto at_budget = make(one_hop(), {}, 4);
  ASSERT_TRUE(at_budget.has_value());
  EXPECT_EQ(run(*at_budget).row_count, 4u);
  auto over = make(one_hop(), {}, 3);
  ASSERT_TRUE(over.has_value());
  auto refused = execute_nullable_relation(backend, *over, cancel);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "CPU nullable relation final output exceeded the admitted client row budget");

  // A request compiled against other visible counts or another revision is
  // not run on this image.
  ResidentNullableRelationProgram program{7, one_hop()};
  auto caps = *ResidentNullableRelationCapacities::derive(program, 4, 4, 3, 4, 100);
  auto stale_counts =
      ResidentNullableRelationRequest::build_with_predicates(generation(), {1, 2}, program, {}, caps, 1);
  ASSERT_TRUE(stale_counts.has_value());
  refused = execute_nullable_relation(backend, *stale_counts, cancel);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "resident nullable relation visible-row capacities do not match the pinned generation");
  auto g = generation();
  ++g.graph_revision;
  caps = *ResidentNullableRelationCapacities::derive(program, 4, 4, 4, 4, 100);
  auto stale = ResidentNullableRelationRequest::build_with_predicates(g, {1, 2}, program, {}, caps, 1);
  ASSERT_TRUE(stale.has_value());
  refused = execute_nullable_relation(backend, *stale, cancel);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure);

  types::CancellationToken cancelled;
  cancelled.cancel();
  refused = execute_nullable_relation(backend, *at_budget, cancelled);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), ErrorCode::Cancelled);
}

// Three optional hops over a few thousand nodes have a worst case of about
// 10^13 rows a stage: the run holds what it produces, not its worst case.
TEST(NullableRelationCapacities, AWorstCaseFarPastTheMachineIsNotReserved) {
  CpuBackend backend{DeviceMemoryGovernor(std::numeric_limits<std::uint64_t>::max(), 0)};
  const types::ProjectId p = project(5);
  constexpr std::uint32_t kNodes = 3000;
  std::vector<NodeSpec> nodes;
  std::vector<EdgeSpec> edges;
  for (std::uint32_t i = 0; i < kNodes; ++i) {
    nodes.push_back({10 + i, {1}, {}});
    edges.push_back({100 + i, i, (i + 1) % kNodes, 1});
  }
  ASSERT_TRUE(backend.admit_project(image_of(make_snapshot(nodes, edges), p, {1, 1})).has_value());
  const auto r = backend.resident(p);
  const ResidentNullableRelationGeneration generation{p, r->bookmark, r->graph_revision, r->layout_version, {}};
  ResidentNullableRelationProgram program{
      7,
      {scan(kMandatory, 0, labels({1})), expand(kOptional, 0, 1, 2, Dir::Outgoing, 1),
       expand(kOptional, 2, 3, 4, Dir::Outgoing, 2), expand(kOptional, 4, 5, 6, Dir::Outgoing, 3),
       final_project({entity(0), entity(6)})}};
  auto caps = ResidentNullableRelationCapacities::derive(program, kNodes, kNodes, kNodes, kNodes, kNodes);
  ASSERT_TRUE(caps.has_value()) << caps.error().message();
  auto request =
      ResidentNullableRelationRequest::build_with_predicates(generation, {1, 2}, std::move(program), {}, *caps, 1);
  ASSERT_TRUE(request.has_value()) << request.error().message();
  types::CancellationToken cancel;
  auto out = execute_nullable_relation(backend, *request, cancel);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(out->row_count, kNodes);
  // Node i reaches i + 3 around the ring.
  EXPECT_EQ(out->columns.at(1).rows.at(0), 3u);
  EXPECT_EQ(out->columns.at(1).rows.at(kNodes - 1), 2u);
}

}  // namespace
}  // namespace qv::execution::testing::cpu_nullable_relation_test
