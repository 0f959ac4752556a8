#include "execution/backend/resident_nullable_relation.h"

#include <gtest/gtest.h>

#include <functional>

#include "../nullable_relation_builders.h"

namespace qv::execution::testing::resident_nullable_relation_test {
namespace {

using namespace nullable;
using types::ErrorCode;
using Dir = ResidentDirection;
using Stages = std::vector<ResidentNullableRelationStage>;
using OK = ResidentNullableRelationObligationKind;

ResidentNullableRelationProgram program(Stages stages, std::uint8_t layers = 7) { return {layers, std::move(stages)}; }

std::string analysis_error(const ResidentNullableRelationProgram& p) {
  auto a = p.analyze_with_receipts();
  return a ? "" : a.error().message();
}

TEST(NullableRelationProgram, AnalysisRefusesMalformedPrograms) {
  auto two_group = [](std::uint32_t g1, std::uint32_t g2, std::vector<std::uint16_t> diff, bool anonymous) {
    auto e2 = expand(kMandatory, 2, anonymous ? std::nullopt : std::optional<std::uint16_t>(3), 4, Dir::Outgoing, g2);
    e2.different_from = std::move(diff);
    return program(
        {scan(kMandatory, 0), expand(kMandatory, 0, 1, 2, Dir::Outgoing, g1), e2, final_project({entity(0)})});
  };
  auto bad_label = entity(1, BK::Relationship);
  bad_label.variant = Src::Variant::EntityLabelPredicate;
  bad_label.domain = rel_types({1, 2});
  struct Case {
    const char* name;
    ResidentNullableRelationProgram p;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ok", program({scan(kMandatory, 0), final_project({entity(0)})}), ""},
      {"layers 0", program({scan(kMandatory, 0), final_project({entity(0)})}, 0),
       "resident nullable relation requires a valid non-empty layer mask"},
      {"layers 8", program({scan(kMandatory, 0), final_project({entity(0)})}, 8),
       "resident nullable relation requires a valid non-empty layer mask"},
      {"final only", program({final_project({entity(0)})}),
       "resident nullable final projection names an absent source slot"},
      {"no final", program({scan(kMandatory, 0)}), "resident nullable relation omitted its final projection"},
      {"after final", program({scan(kMandatory, 0), final_project({entity(0)}), scan(kMandatory, 1)}),
       "resident nullable relation has work after its final projection"},
      {"slot 255", program({scan(kMandatory, 255), final_project({entity(255)})}), ""},
      {"slot 256", program({scan(kMandatory, 256), final_project({entity(0)})}),
       "resident nullable relation reuses or exceeds a binding slot"},
      {"reintroduced after projection",
       program({scan(kMandatory, 0), scan(kMandatory, 1), nr::ScopeProject{{{"a", 0, 0, {}}}}, scan(kMandatory, 1),
                final_project({entity(0)})}),
       "resident nullable relation reuses or exceeds a binding slot"},
      {"moved to a fresh slot",
       program({scan(kMandatory, 0), nr::ScopeProject{{{"a", 0, 5, {}}}}, final_project({entity(5)})}), ""},
      {"unsorted labels", program({scan(kMandatory, 0, labels({7, 7})), final_project({entity(0)})}),
       "resident nullable node domain must use sorted unique known labels or KnownEmpty"},
      {"kind mismatch", program({scan(kMandatory, 0), final_project({entity(0, BK::Relationship)})}),
       "resident nullable final projection source kind disagrees with the staged relation"},
      {"uniqueness ok", two_group(3, 3, {1}, false), ""},
      {"uniqueness omitted", two_group(3, 3, {}, false),
       "resident nullable expansion omits or forges its exact DifferentRelationships exclusions"},
      {"uniqueness forged", two_group(3, 4, {1}, false),
       "resident nullable expansion omits or forges its exact DifferentRelationships exclusions"},
      {"group reopens", two_group(3, 2, {}, false),
       "resident nullable relationship uniqueness group reopens out of order"},
      {"anonymous in group", two_group(3, 3, {1}, true),
       "resident nullable multi-expansion uniqueness group omits an anonymous relationship slot"},
      {"type output of two types",
       program({scan(kMandatory, 0), expand(kMandatory, 0, 1, 2), final_project({bad_label})}),
       "resident nullable relationship type-predicate output requires one exact type or KnownEmpty"},
  };
  for (const auto& c : cases) EXPECT_EQ(analysis_error(c.p), c.error) << c.name;
}

TEST(NullableRelationProgram, StaticNullability) {
  using NN = ResidentNullableRelationNullability;
  auto nullability = [](Stages s, std::uint16_t slot, const std::vector<ResidentNullableRelationReceipt>* r = nullptr) {
    auto a = program(std::move(s)).analyze_with_receipts(r);
    EXPECT_TRUE(a.has_value()) << a.error().message();
    return a ? a->final_scope.at(slot).nullability : NN::NeverNull;
  };
  EXPECT_EQ(nullability({scan(kOptional, 0, NodeDomain::known_empty()), final_project({entity(0)})}, 0),
            NN::AlwaysNull);
  EXPECT_EQ(nullability({scan(kOptional, 0, labels({1})), final_project({entity(0)})}, 0), NN::MaybeNull);
  std::vector<ResidentNullableRelationReceipt> receipts(2);
  EXPECT_EQ(nullability({scan(kOptional, 0, labels({1})), final_project({entity(0)})}, 0, &receipts), NN::AlwaysNull);
  receipts[0].candidate_rows = 1;
  EXPECT_EQ(nullability({scan(kOptional, 0, labels({1})), final_project({entity(0)})}, 0, &receipts), NN::NeverNull);
  // A mandatory hop from a maybe-null source proves the source present.
  Stages s = {scan(kOptional, 0), expand(kMandatory, 0, 1, 2), final_project({entity(0)})};
  EXPECT_EQ(nullability(s, 0), NN::NeverNull);
  // An optional hop from an always-null source that claims a candidate is refused.
  std::vector<ResidentNullableRelationReceipt> three(3);
  three[1].candidate_rows = 1;
  auto forged =
      program({scan(kOptional, 0, NodeDomain::known_empty()), expand(kOptional, 0, 1, 2), final_project({entity(0)})})
          .analyze_with_receipts(&three);
  ASSERT_FALSE(forged.has_value());
  EXPECT_EQ(forged.error().code(), ErrorCode::CorruptStorage);

  auto p = program(
      {scan(kMandatory, 0), scan(kMandatory, 1), nr::ScopeProject{{{"a", 0, 0, {}}}}, final_project({entity(0)})});
  EXPECT_EQ(p.binding_is_statically_never_null(1, BK::Node).error().message(),
            "resident nullable static-non-null proof names a binding outside final scope");
  EXPECT_EQ(p.binding_is_statically_never_null(0, BK::Relationship).error().code(), ErrorCode::QueryType);
  EXPECT_TRUE(*p.binding_is_statically_never_null(0, BK::Node));
}

TEST(NullableRelationProgram, PredicateProgramPlacementAndTrees) {
  // Stages: 0 scan a, 1 optional a-[r1]->b, 2 optional b-[r2]->c, 3 final.
  auto second = expand(kOptional, 2, 3, 4);
  second.different_from = {1};
  const auto p = program({scan(kMandatory, 0), expand(kOptional, 0, 1, 2), second, final_project({entity(0)})});
  const auto t = Pred::of_constant(true);
  auto nest = [&](int depth) {
    Pred x = t;
    for (int i = 1; i < depth; ++i) x = Pred::not_(x);
    return x;
  };
  using G = std::vector<ResidentNullableRelationOptionalGroup>;
  struct Case {
    const char* name;
    ResidentNullableRelationPredicateProgram preds;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"group ok", {{}, G{{1, 2}}}, ""},
      {"group of one",
       {{}, G{{1, 1}}},
       "resident nullable OPTIONAL groups must be ordered, non-overlapping, and multi-hop"},
      {"group seeded by mandatory",
       {{}, G{{0, 1}}},
       "resident nullable OPTIONAL group has an invalid seed or expansion stage"},
      {"after the stage before final", {{filter(Place::Variant::RelationAfter, 2, t)}, {}}, ""},
      {"after final",
       {{filter(Place::Variant::RelationAfter, 3, t)}, {}},
       "resident nullable relation filter is outside a complete stage boundary"},
      {"inside a group",
       {{filter(Place::Variant::RelationAfter, 1, t)}, G{{1, 2}}},
       "resident nullable relation filter is outside a complete stage boundary"},
      {"after a group", {{filter(Place::Variant::RelationAfter, 2, t)}, G{{1, 2}}}, ""},
      {"candidates of a mandatory scan",
       {{filter(Place::Variant::OptionalCandidates, 0, t)}, {}},
       "resident nullable candidate filter does not target one optional stage"},
      {"candidates inside a group",
       {{filter(Place::Variant::OptionalCandidates, 2, t)}, G{{1, 2}}},
       "resident nullable candidate filter does not target one optional stage"},
      {"absent group",
       {{filter(Place::Variant::OptionalGroupCandidates, 0, t)}, {}},
       "resident nullable candidate filter references an absent OPTIONAL group"},
      {"out of scope",
       {{filter(Place::Variant::RelationAfter, 0, int_prop_cmp(2, 1, CompareOp::Eq, 1))}, {}},
       "resident nullable predicate references a binding outside its stage scope"},
      {"depth 32", {{filter(Place::Variant::RelationAfter, 0, nest(32))}, {}}, ""},
      {"depth 33",
       {{filter(Place::Variant::RelationAfter, 0, nest(33))}, {}},
       "resident nullable predicate exceeds its bounded tree contract"},
      {"integer against text",
       {{filter(Place::Variant::RelationAfter, 0,
                Pred::compare(Pred::Variant::CompareInteger,
                              PV::of_property(PV::Variant::IntegerProperty, 0, BK::Node, types::PropertyId{1}),
                              CompareOp::Eq, PV::of_string(types::SharedText::copy_of("x"))))},
        {}},
       "resident nullable comparison has incompatible operand types"},
      {"less of bindings",
       {{filter(Place::Variant::RelationAfter, 1,
                Pred::compare(Pred::Variant::CompareInteger, PV::of_binding(0, BK::Node), CompareOp::Less,
                              PV::of_binding(2, BK::Node)))},
        {}},
       "resident nullable comparison has incompatible operand types"},
      {"text literal of 65,537 bytes",
       {{filter(Place::Variant::RelationAfter, 0,
                Pred::compare(Pred::Variant::CompareString, PV::null(), CompareOp::Eq,
                              PV::of_string(types::SharedText::copy_of(std::string(65537, 'x')))))},
        {}},
       "resident nullable string literal exceeds its bounded command contract"},
  };
  for (const auto& c : cases) {
    auto r = c.preds.validate_for(p);
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.name;
  }
  EXPECT_TRUE(
      Pred::not_(Pred::and_(t, Pred::compare(Pred::Variant::CompareString, PV::null(), CompareOp::Less, PV::null())))
          .contains_string_property_equality());
  EXPECT_FALSE(Pred::or_(Pred::is_null(PV::null(), false), Pred::has_labels(0, NodeDomain::any()))
                   .contains_relationship_endpoint_seed());
}

TEST(NullableRelationCapacities, ReachableRowsKeepOptionalHopsTight) {
  struct Case {
    const char* name;
    Stages stages;
    std::uint64_t v, r;
    std::vector<std::uint64_t> input, candidates, output;
    std::vector<std::uint64_t> walks{};  // the image's walk bounds, one a stage
  };
  constexpr std::uint64_t kNo = kNoNullableWalkBound;
  const auto chain = [](Dir first, Dir second, std::uint16_t from = 2) {
    auto next = expand(kOptional, from, 3, 4, second);
    next.different_from = {1};
    return Stages{scan(kMandatory, 0), expand(kOptional, 0, 1, 2, first), next, final_project({entity(0)})};
  };
  Stages limited = {scan(kMandatory, 0), nr::ScopeProject{{{"a", 0, 0, 5}}}, final_project({entity(0)})};
  const std::vector<Case> cases = {
      {"scan", {scan(kMandatory, 0), final_project({entity(0)})}, 10, 0, {1, 10}, {10, 10}, {10, 10}},
      {"empty scan", {scan(kMandatory, 0), final_project({entity(0)})}, 0, 0, {1, 0}, {0, 0}, {0, 0}},
      {"optional empty scan", {scan(kOptional, 0), final_project({entity(0)})}, 0, 0, {1, 1}, {0, 1}, {1, 1}},
      // The scan's factor is consumed, not multiplied: 50 matched + 100 null rows.
      {"optional hop",
       {scan(kMandatory, 0), expand(kOptional, 0, 1, 2), final_project({entity(0)})},
       100,
       50,
       {1, 100, 150},
       {100, 50, 150},
       {100, 150, 150}},
      {"undirected hop",
       {scan(kMandatory, 0), expand(kOptional, 0, 1, 2, Dir::Undirected), final_project({entity(0)})},
       100,
       50,
       {1, 100, 200},
       {100, 100, 200},
       {100, 200, 200}},
      {"limit", limited, 1000, 0, {1, 1000, 5}, {1000, 5, 5}, {1000, 5, 5}},
      // A second hop without a walk bound: every row times every relationship.
      {"two hops",
       chain(Dir::Outgoing, Dir::Outgoing),
       100,
       50,
       {1, 100, 150, 7650},
       {100, 50, 7500, 7650},
       {100, 150, 7650, 7650}},
      // With one: the 30 walks the image holds, beside the 150 rows that pass.
      {"two hops, walk bound",
       chain(Dir::Outgoing, Dir::Outgoing),
       100,
       50,
       {1, 100, 150, 180},
       {100, 50, 30, 180},
       {100, 150, 180, 180},
       {kNo, kNo, 30, kNo}},
      {"undirected then incoming, walk bound",
       chain(Dir::Undirected, Dir::Incoming),
       100,
       50,
       {1, 100, 200, 207},
       {100, 100, 7, 207},
       {100, 200, 207, 207},
       {kNo, kNo, 7, kNo}},
      // A bound looser than the rows times the relationships changes nothing.
      {"two hops, loose walk bound",
       chain(Dir::Outgoing, Dir::Outgoing),
       100,
       50,
       {1, 100, 150, 7650},
       {100, 50, 7500, 7650},
       {100, 150, 7650, 7650},
       {kNo, kNo, 8000, kNo}},
      // The second hop starts from the scanned node, not the one the first
      // introduced: a bound given for it does not hold and is not used.
      {"second hop from the start",
       chain(Dir::Outgoing, Dir::Outgoing, 0),
       100,
       50,
       {1, 100, 150, 7650},
       {100, 50, 7500, 7650},
       {100, 150, 7650, 7650},
       {kNo, kNo, 30, kNo}},
  };
  for (const auto& c : cases) {
    auto caps = ResidentNullableRelationCapacities::derive(program(c.stages), 10, 10, c.v, c.r, 100, c.walks);
    ASSERT_TRUE(caps.has_value()) << c.name << ": " << caps.error().message();
    EXPECT_EQ(caps->stage_input_rows, c.input) << c.name;
    EXPECT_EQ(caps->stage_candidate_rows, c.candidates) << c.name;
    EXPECT_EQ(caps->stage_output_rows, c.output) << c.name;
  }
  auto over = ResidentNullableRelationCapacities::derive(program(cases[0].stages), 1ull << 32, 0, 0, 0, 0);
  EXPECT_EQ(over.error().message(), "resident nullable relation node-slot count exceeds u32");
  const std::vector<std::uint64_t> short_walks{kNo, kNo};
  EXPECT_EQ(ResidentNullableRelationCapacities::derive(program(chain(Dir::Outgoing, Dir::Outgoing)), 10, 10, 100, 50,
                                                       100, short_walks)
                .error()
                .message(),
            "resident nullable relation walk bounds do not name every stage");
  // The bounds are part of the capacities the program is checked against.
  auto bounded =
      *ResidentNullableRelationCapacities::derive(program(cases[7].stages), 10, 10, 100, 50, 100, cases[7].walks);
  EXPECT_TRUE(bounded.validate_for(program(cases[7].stages)));
  bounded.stage_walk_bounds[2] = 29;
  EXPECT_EQ(bounded.validate_for(program(cases[7].stages)).error().message(),
            "resident nullable relation capacities do not match the immutable program");

  ResidentNullableReachableRows a{2, {{1, {1, 2}}}}, b{1, {{1, {1}}}};
  auto u = ResidentNullableReachableRows::optional_union(a, b, 10);
  EXPECT_EQ(*u, (ResidentNullableReachableRows{3, {{1, {1}}}}));
  u = ResidentNullableReachableRows::optional_union({2, {{1, {1}}}}, {1, {{4, {4}}}}, 10);
  EXPECT_EQ(*u, (ResidentNullableReachableRows{30, {}}));
  EXPECT_EQ(ResidentNullableReachableRows::optional_union({1ull << 63, {{1, {1}}}}, {1, {}}, 2).error().code(),
            ErrorCode::ResultBudgetExceeded);
}

TEST(NullableRelationCapacities, LanesAndWidths) {
  auto lanes = [](Stages s, std::vector<ResidentNullableRelationFilterStage> f = {}) {
    return ResidentNullableRelationPropertyLaneRegistry::build(program(std::move(s)), f);
  };
  auto str16 = property(Src::Variant::StringProperty, 0, 2, BK::Node, 16);
  auto str32 = property(Src::Variant::StringProperty, 0, 2, BK::Node, 32);
  EXPECT_EQ(lanes({scan(kMandatory, 0), final_project({str16, str32})}).error().message(),
            "resident nullable string property lane has inconsistent exact output widths");
  EXPECT_EQ(lanes({scan(kMandatory, 0), final_project({property(Src::Variant::IntegerProperty, 0, 1),
                                                       property(Src::Variant::StringPropertyToInteger, 0, 1)})})
                .error()
                .message(),
            "resident nullable property lane is assigned incompatible scalar shapes");
  auto one = lanes({scan(kMandatory, 0), final_project({property(Src::Variant::IntegerProperty, 0, 1)})},
                   {filter(Place::Variant::RelationAfter, 0, int_prop_cmp(0, 1, CompareOp::Eq, 1))});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->lanes.size(), 1u);
  auto caps = ResidentNullableRelationCapacities::derive(
      program({scan(kMandatory, 0),
               final_project({entity(0), str16, property(Src::Variant::IntegerPropertyToString, 0, 3)})}),
      1, 1, 1, 1, 1);
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(caps->final_output_bytes_per_row, 58u);
  EXPECT_EQ(caps->final_output_fixed_bytes, 8u);
}

struct NullableRequest : ::testing::Test {
  // A mandatory scan, an optional hop and the final projection, with one
  // relation filter after the scan.
  ResidentNullableRelationProgram p =
      program({scan(kMandatory, 0), expand(kOptional, 0, 1, 2), final_project({entity(0)})});
  ResidentNullableRelationPredicateProgram preds{{filter(Place::Variant::RelationAfter, 0, Pred::of_constant(true))},
                                                 {}};
  ResidentNullableRelationCapacities caps = *ResidentNullableRelationCapacities::derive(p, 10, 10, 10, 10, 100);

  types::Result<ResidentNullableRelationRequest> build(ResidentExecutionId id = {1, 2}, std::uint64_t first = 1) {
    return ResidentNullableRelationRequest::build_with_predicates({}, id, p, preds, caps, first);
  }
};

TEST_F(NullableRequest, ObligationsFollowTheProofSchedule) {
  auto r = build();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->manifest.obligations, (std::vector<ResidentNullableRelationObligation>{{1, 0, OK::MandatoryNodeScan},
                                                                                      {2, 1, OK::RelationFilter},
                                                                                      {3, 2, OK::OptionalExpand},
                                                                                      {4, 3, OK::FinalProjection}}));
  EXPECT_EQ(build({0, 0}).error().message(), "resident nullable relation requires a non-zero execution ID");
  EXPECT_EQ(build({1, 2}, 0).error().message(), "resident nullable relation requires non-zero obligation IDs");
  EXPECT_EQ(build({1, 2}, ~std::uint64_t{0} - 2).error().message(),
            "resident nullable relation obligation ID overflow");
  auto other = build({1, 3});
  EXPECT_NE(other->manifest.fingerprint, r->manifest.fingerprint);
  // E adds 6 x the largest stage output for the filter; D 80 per obligation.
  auto without = ResidentNullableRelationRequest::build_with_predicates({}, {1, 2}, p, {}, caps, 1);
  EXPECT_EQ(*r->scratch_bytes() - *without->scratch_bytes(), 6 * 20 + 80u);
}

TEST_F(NullableRequest, ValidationRefusesTampering) {
  const auto good = *build();
  struct Case {
    const char* name;
    std::function<void(ResidentNullableRelationRequest&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"swapped ids", [](auto& r) { std::swap(r.manifest.obligations[0].id, r.manifest.obligations[1].id); },
       "resident nullable relation fingerprint does not match its immutable request"},
      {"swapped kinds", [](auto& r) { std::swap(r.manifest.obligations[0].kind, r.manifest.obligations[1].kind); },
       "resident nullable relation manifest has a missing, duplicate, or wrong-stage obligation"},
      {"altered capacity", [](auto& r) { r.capacities.stage_output_rows[1] += 1; },
       "resident nullable relation capacities do not match the immutable program"},
      {"renamed column", [](auto& r) { std::get<nr::FinalProject>(r.program.stages[2]).bindings[0].name = "x"; },
       "resident nullable relation fingerprint does not match its immutable request"},
      {"extra lane",
       [](auto& r) {
         r.property_lanes.lanes.push_back(
             {BK::Node, types::PropertyId{1}, ResidentNullableRelationPropertyShape::Integer});
       },
       "resident nullable property lane registry is missing, inventing, or mismatching a predicate or projection "
       "dependency"},
      {"zero execution, invalid program",
       [](auto& r) {
         r.execution = {};
         r.program.layers = 0;
       },
       "resident nullable relation requires a non-zero execution ID"},
  };
  for (const auto& c : cases) {
    auto r = good;
    c.change(r);
    auto v = r.validate();
    EXPECT_EQ(v ? "" : v.error().message(), c.error) << c.name;
  }
}

TEST(NullableRequestGroups, IntroducedBindings) {
  auto second = expand(kOptional, 2, 3, 4);
  second.different_from = {1};
  auto p = program({scan(kMandatory, 0), expand(kOptional, 0, 1, 2), second, final_project({entity(0)})});
  auto caps = *ResidentNullableRelationCapacities::derive(p, 4, 4, 4, 4, 100);
  auto r = ResidentNullableRelationRequest::build_with_predicates({}, {1, 2}, p, {{}, {{1, 2}}}, caps, 1);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  using P = std::pair<ResidentNullableRelationSlot, BK>;
  EXPECT_EQ(*r->optional_group_introduced_bindings(0),
            (std::vector<P>{{1, BK::Relationship}, {2, BK::Node}, {3, BK::Relationship}, {4, BK::Node}}));
  EXPECT_EQ(r->optional_group_introduced_bindings(1).error().message(), "resident nullable OPTIONAL group disappeared");
}

}  // namespace
}  // namespace qv::execution::testing::resident_nullable_relation_test
