#include "execution/cpu/cpu_delete.h"

#include <gtest/gtest.h>

#include <climits>

#include "execution/cpu/cpu_fixture.h"

namespace qv::execution {
namespace {

using testing::make_snapshot;
using types::EntityKind;
using types::ErrorCode;
using Origin = ResidentDeleteIntentOrigin;
using Scope = ResidentObligationScope;
using OKind = ResidentObligationKind;

constexpr types::PropertyId kId{1};

CpuResident resident(const std::vector<testing::NodeSpec>& nodes, const std::vector<testing::EdgeSpec>& edges = {}) {
  return CpuResident::from_image(ResidentProjectImage::graph_only(make_snapshot(nodes, edges)));
}

graph::PropertyPair id_of(std::int64_t v) { return {kId, types::ScalarValue::integer(v)}; }

// A sealed request over every node (hop: one outgoing expansion) with one
// command per target and the given filters.
ResidentDeleteRequest request(std::vector<ResidentEntityBinding> targets, bool detach, bool hop = false,
                              std::vector<ResidentDeleteSelectionFilter> filters = {}) {
  ResidentDeleteRequest q;
  q.execution = {1, 2};
  q.selection.layers = types::LayerMask::all();
  if (hop) q.selection.expansion = ResidentExpansion{};
  q.selection.max_output_rows = 1000;
  std::uint64_t id = 1;
  q.selection_obligation = {id++, OKind::MutationSelect, Scope::of(Scope::Kind::Selection)};
  for (std::size_t k = 0; k < filters.size(); ++k) {
    filters[k].obligation = {id++, OKind::Filter, Scope::of(Scope::Kind::Filter, static_cast<std::uint16_t>(k))};
    q.selection_filters.push_back(filters[k]);
  }
  q.read_dependency_obligation = {id++, OKind::MutationReadSet, Scope::of(Scope::Kind::Selection)};
  for (std::size_t c = 0; c < targets.size(); ++c) {
    const auto scope = Scope::of(Scope::Kind::MutationCommand, static_cast<std::uint16_t>(c));
    q.commands.push_back({targets[c], detach, {id, OKind::MutationRhs, scope}, {id + 1, OKind::MutationEffect, scope}});
    id += 2;
  }
  q.maximum_delete_intents = 1000;
  q.maximum_read_dependencies = 1000;
  q.seal();
  return q;
}

const ResidentEntityBinding kStart = ResidentEntityBinding::of_node(ResidentNodeBinding::start());
const ResidentEntityBinding kEnd = ResidentEntityBinding::of_node(ResidentNodeBinding::end());
const ResidentEntityBinding kRel = ResidentEntityBinding::relationship(0);

types::Result<ValidatedResidentDeleteResult> run(const ResidentDeleteRequest& q, const CpuResident& image) {
  DeviceMemoryGovernor governor(1 << 30, 0);
  auto raw = execute_cpu_delete(q, image, governor, types::CancellationToken());
  if (!raw) return types::fail(raw.error());
  return ResidentDeleteResult::validate_for_publication(std::move(*raw), q, ResidentMutationBackend::Cpu);
}

struct Claim {
  EntityKind kind;
  std::uint64_t id;
  Origin origin;
  friend bool operator==(const Claim&, const Claim&) = default;
};
std::vector<Claim> claims(const ValidatedResidentDeleteResult& r) {
  std::vector<Claim> out;
  for (const auto& i : r.intents) out.push_back({i.target_kind, i.target_id, i.origin});
  return out;
}

// Nodes 10, 11, 12, 13 (rows 0..3); 10 -> 11 (edge 20), 11 -> 12 (edge 21),
// 12 -> 12 (edge 22, a self-loop); 13 stands alone.
CpuResident chain() {
  return resident({{10, {}, {id_of(10)}}, {11, {}, {id_of(11)}}, {12, {}, {id_of(-7)}}, {13, {}, {id_of(INT64_MIN)}}},
                  {{20, 0, 1}, {21, 1, 2}, {22, 2, 2}});
}

TEST(CpuDelete, DetachTakesEachIncidentRelationshipOnce) {
  const auto image = chain();
  auto r = run(request({kStart}, true), image);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(claims(*r), (std::vector<Claim>{{EntityKind::Relationship, 20, Origin::DetachIncident},
                                            {EntityKind::Relationship, 21, Origin::DetachIncident},
                                            {EntityKind::Relationship, 22, Origin::DetachIncident},
                                            {EntityKind::Node, 10, Origin::Explicit},
                                            {EntityKind::Node, 11, Origin::Explicit},
                                            {EntityKind::Node, 12, Origin::Explicit},
                                            {EntityKind::Node, 13, Origin::Explicit}}));
  // Edge 21 is shared by nodes 11 and 12: the lower node id claims it.
  EXPECT_EQ(r->intents[1].source_row, 1u);
  EXPECT_EQ(r->selected_rows, 4u);
  EXPECT_EQ(r->read_dependencies.size(), 4u);
}

TEST(CpuDelete, PlainDeleteOfAConnectedNodeFails) {
  const auto image = chain();
  auto r = run(request({kStart}, false), image);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::QueryType);
  EXPECT_EQ(r.error().message(), "DeleteConnectedNode: node still has relationships");
}

TEST(CpuDelete, RelationshipDeletedWithItsNodesPassesTheConnectedTest) {
  // 10 -[20]-> 11 alone: DELETE r, a, b deletes all three without DETACH.
  const auto image = resident({{10, {}, {}}, {11, {}, {}}}, {{20, 0, 1}});
  auto r = run(request({kRel, kStart, kEnd}, false, true), image);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(claims(*r), (std::vector<Claim>{{EntityKind::Relationship, 20, Origin::Explicit},
                                            {EntityKind::Node, 10, Origin::Explicit},
                                            {EntityKind::Node, 11, Origin::Explicit}}));
  // Deleting only the start leaves it connected.
  EXPECT_EQ(run(request({kStart}, false, true), image).error().message(),
            "DeleteConnectedNode: node still has relationships");
}

TEST(CpuDelete, FiltersCompareRemaindersOfIntegers) {
  const auto image = chain();
  auto filter = [](std::optional<std::int64_t> modulus, CompareOp op, std::int64_t operand) {
    ResidentDeleteSelectionFilter f;
    f.binding = kStart;
    f.property = kId;
    f.modulus = modulus;
    f.operation = op;
    f.operand = operand;
    return f;
  };
  struct Case {
    ResidentDeleteSelectionFilter filter;
    std::vector<std::uint64_t> deleted;
  };
  for (const Case& c : std::vector<Case>{
           {filter(10, CompareOp::Eq, 0), {10}},
           {filter(3, CompareOp::Eq, -1), {12}},              // -7 = -2 * 3 - 1: the sign follows the dividend
           {filter(-1, CompareOp::Eq, 0), {10, 11, 12, 13}},  // INT64_MIN % -1 is 0
           {filter(std::nullopt, CompareOp::Greater, 10), {11}},
           {filter(2, CompareOp::NotEq, 0), {11, 12}},
       }) {
    auto r = run(request({kStart}, true, false, {c.filter}), image);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::uint64_t> nodes;
    for (const auto& i : r->intents)
      if (i.target_kind == EntityKind::Node) nodes.push_back(i.target_id);
    EXPECT_EQ(nodes, c.deleted) << c.filter.operand;
  }
  // An unknown key selects nothing; a value that is not an integer is the
  // host's to judge.
  auto unknown = filter(10, CompareOp::Eq, 0);
  unknown.property.reset();
  EXPECT_TRUE(run(request({kStart}, true, false, {unknown}), image)->intents.empty());
  const auto texts = resident({{10, {}, {{kId, types::ScalarValue::string("x")}}}});
  EXPECT_EQ(run(request({kStart}, true, false, {filter(10, CompareOp::Eq, 0)}), texts).error().code(),
            ErrorCode::GpuAdmissionFailure);
}

TEST(CpuDelete, PublicationRejectsClaimsTheRequestDoesNotAllow) {
  const auto image = chain();
  const auto q = request({kStart}, true);
  DeviceMemoryGovernor governor(1 << 30, 0);
  const auto good = *execute_cpu_delete(q, image, governor, types::CancellationToken());
  using Tamper = std::function<void(ResidentDeleteResult&)>;
  const std::vector<std::pair<const char*, Tamper>> cases = {
      {"repeated intent", [](ResidentDeleteResult& r) { r.intents[1] = r.intents[0]; }},
      {"node detached", [](ResidentDeleteResult& r) { r.intents.back().origin = Origin::DetachIncident; }},
      {"foreign execution",
       [](ResidentDeleteResult& r) {
         r.execution = {9, 9};
       }},
      {"attempts", [](ResidentDeleteResult& r) { r.command_attempts[0] = 9; }},
      {"read set order", [](ResidentDeleteResult& r) { std::swap(r.read_dependencies[0], r.read_dependencies[1]); }},
      {"intent row", [](ResidentDeleteResult& r) { r.intents[0].source_row = 99; }},
  };
  for (const auto& [name, tamper] : cases) {
    ResidentDeleteResult bad = good;
    tamper(bad);
    bad.completion_fingerprint = bad.compute_completion_fingerprint();
    auto checked = ResidentDeleteResult::validate_for_publication(std::move(bad), q, ResidentMutationBackend::Cpu);
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error().code(), ErrorCode::CorruptStorage) << name;
  }
  // A result sealed for one request is not another's.
  auto other = q;
  other.commands[0].detach = false;
  other.seal();
  EXPECT_FALSE(ResidentDeleteResult::validate_for_publication(good, other, ResidentMutationBackend::Cpu));
  // Nor is a changed payload under its old seal.
  ResidentDeleteResult unsealed = good;
  unsealed.intents.pop_back();
  EXPECT_FALSE(ResidentDeleteResult::validate_for_publication(std::move(unsealed), q, ResidentMutationBackend::Cpu));
}

TEST(CpuDelete, RequestValidation) {
  using Change = std::function<void(ResidentDeleteRequest&)>;
  const std::vector<std::pair<const char*, Change>> cases = {
      {"no commands", [](ResidentDeleteRequest& q) { q.commands.clear(); }},
      {"end without hop", [](ResidentDeleteRequest& q) { q.commands[0].target = kEnd; }},
      {"mixed detach",
       [](ResidentDeleteRequest& q) {
         const auto scope = Scope::of(Scope::Kind::MutationCommand, 1);
         q.commands.push_back({kStart, false, {50, OKind::MutationRhs, scope}, {51, OKind::MutationEffect, scope}});
       }},
      {"zero divisor",
       [](ResidentDeleteRequest& q) {
         q.selection_filters.push_back(
             {kStart, kId, 0, CompareOp::Eq, 0, {9, OKind::Filter, Scope::of(Scope::Kind::Filter)}});
       }},
      {"ordered selection", [](ResidentDeleteRequest& q) { q.selection.orders.emplace_back(); }},
      {"no intents", [](ResidentDeleteRequest& q) { q.maximum_delete_intents = 0; }},
  };
  for (const auto& [name, change] : cases) {
    auto q = request({kStart}, true);
    change(q);
    q.seal();
    EXPECT_EQ(q.validate().error().code(), ErrorCode::GpuAdmissionFailure) << name;
  }
  auto q = request({kStart}, true);
  q.maximum_delete_intents = 2;  // fingerprint stale
  EXPECT_FALSE(q.validate());
}

}  // namespace
}  // namespace qv::execution
