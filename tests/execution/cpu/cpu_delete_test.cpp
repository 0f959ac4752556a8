#include "execution/cpu/cpu_delete.h"

#include <gtest/gtest.h>

#include <climits>

#include "execution/cpu/cpu_fixture.h"

namespace qv::execution::cpu_delete_test {
namespace {

using testing::make_snapshot;
using types::EntityKind;
using types::ErrorCode;
using Origin = ResidentDeleteIntentOrigin;
using Scope = ResidentObligationScope;
using OKind = ResidentObligationKind;

constexpr types::PropertyId kId{1};

ResidentReference resident(const std::vector<testing::NodeSpec>& nodes,
                           const std::vector<testing::EdgeSpec>& edges = {}) {
  return ResidentReference::from_image(ResidentProjectImage::graph_only(make_snapshot(nodes, edges)));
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
    q.commands.push_back(
        {targets[c], {}, detach, {id, OKind::MutationRhs, scope}, {id + 1, OKind::MutationEffect, scope}});
    id += 2;
  }
  q.maximum_delete_intents = 1000 * std::max<std::size_t>(targets.size(), 1);  // every row, every command
  q.maximum_read_dependencies = 1000;
  q.seal();
  return q;
}

// The request with `stages` after its DELETE returning `output` as "out";
// obligations follow the commands' ids.
ResidentDeleteRequest with_continuation(ResidentDeleteRequest q, std::vector<ResidentDeletePostStage> stages,
                                        ResidentDeleteOutputSource output, std::uint64_t rows = 1000) {
  std::uint64_t id = 100;
  ResidentDeleteContinuation k;
  for (std::size_t j = 0; j < stages.size(); ++j)
    k.stage_obligations.push_back(
        {id++, stages[j].obligation_kind(), Scope::of(Scope::Kind::Expression, static_cast<std::uint16_t>(j))});
  k.final_relation_obligation = {id, OKind::Sort,
                                 Scope::of(Scope::Kind::Expression, static_cast<std::uint16_t>(stages.size()))};
  k.stages = std::move(stages);
  k.output = {"out", output};
  k.maximum_output_rows = k.maximum_output_cells = rows;
  q.continuation = std::move(k);
  q.seal();
  return q;
}

ResidentDeletePostStage stage(ResidentDeletePostStage::Kind kind) {
  ResidentDeletePostStage st;
  st.kind = kind;
  return st;
}
ResidentDeletePostStage paging(ResidentDeletePostStage::Kind kind, std::uint64_t rows) {
  auto st = stage(kind);
  st.rows = rows;
  return st;
}
ResidentDeletePostStage modulo(ResidentDeleteIntegerSource source, std::int64_t divisor, std::int64_t operand) {
  auto st = stage(ResidentDeletePostStage::Kind::FilterIntegerModuloEquals);
  st.source = source;
  st.divisor = divisor;
  st.operand = operand;
  return st;
}
ResidentDeletePostStage compare(ResidentDeleteIntegerSource source, CompareOp op, std::int64_t operand) {
  auto st = stage(ResidentDeletePostStage::Kind::FilterIntegerCompare);
  st.source = source;
  st.comparison = op;
  st.operand = operand;
  return st;
}
ResidentDeletePostStage sum(ResidentDeleteIntegerSource source) {
  auto st = stage(ResidentDeletePostStage::Kind::SumInteger);
  st.source = source;
  return st;
}
ResidentDeletePostStage project(ResidentDeleteOutputSource output) {
  auto st = stage(ResidentDeletePostStage::Kind::Project);
  st.output = output;
  return st;
}

const ResidentEntityBinding kStart = ResidentEntityBinding::of_node(ResidentNodeBinding::start());
const ResidentEntityBinding kEnd = ResidentEntityBinding::of_node(ResidentNodeBinding::end());
const ResidentEntityBinding kRel = ResidentEntityBinding::relationship(0);

types::Result<ValidatedResidentDeleteResult> run(const ResidentDeleteRequest& q, const ResidentReference& image) {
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
ResidentReference chain() {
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
  // A binding outside the rows is the query's fault, not the backend's.
  auto end_without_hop = request({kStart}, true);
  end_without_hop.commands[0].target = kEnd;
  end_without_hop.seal();
  EXPECT_EQ(end_without_hop.validate().error().code(), ErrorCode::QueryType);
  const std::vector<std::pair<const char*, Change>> cases = {
      {"no commands", [](ResidentDeleteRequest& q) { q.commands.clear(); }},
      {"mixed detach",
       [](ResidentDeleteRequest& q) {
         const auto scope = Scope::of(Scope::Kind::MutationCommand, 1);
         q.commands.push_back({kStart, {}, false, {50, OKind::MutationRhs, scope}, {51, OKind::MutationEffect, scope}});
       }},
      {"zero divisor",
       [](ResidentDeleteRequest& q) {
         q.selection_filters.push_back(
             {kStart, kId, 0, CompareOp::Eq, 0, {9, OKind::Filter, Scope::of(Scope::Kind::Filter)}, {}, {}});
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

// The selected rows' values after the DELETE: read before it, in row order.
TEST(CpuDelete, ContinuationStagesOverTheSelectedRows) {
  const auto image = chain();  // ids 10, 11, -7, INT64_MIN
  using K = ResidentDeletePostStage::Kind;
  using Src = ResidentDeleteIntegerSource;
  using Out = ResidentDeleteOutputSource;
  const auto id = Src::of_property(kStart, kId);
  const auto value = Out::of_integer(id);
  const auto aggregate = Out::of_integer(Src::of_aggregate());
  struct Case {
    const char* name;
    std::vector<ResidentDeletePostStage> stages;
    Out output;
    std::vector<std::optional<std::int64_t>> rows;
  };
  const std::int64_t min = INT64_MIN;
  for (const Case& c : std::vector<Case>{
           {"values", {project(value)}, value, {10, 11, -7, min}},
           {"count", {stage(K::Count)}, aggregate, {4}},
           {"count projected", {stage(K::Count), project(aggregate)}, aggregate, {4}},
           {"constant",
            {project(Out::of_integer(Src::of_constant(5)))},
            Out::of_integer(Src::of_constant(5)),
            {5, 5, 5, 5}},
           {"skip and limit", {project(value), paging(K::Skip, 1), paging(K::Limit, 2)}, value, {11, -7}},
           {"skip past the end", {paging(K::Skip, 5)}, value, {}},
           {"limit zero", {paging(K::Limit, 0), stage(K::Count)}, aggregate, {0}},
           {"sum of no rows", {paging(K::Skip, 9), sum(id)}, aggregate, {0}},
           // -7 = -2 * 3 - 1: the remainder takes the dividend's sign.
           {"remainder", {modulo(id, 3, -1)}, value, {-7}},
           {"remainder by -1", {modulo(id, -1, 0)}, value, {10, 11, -7, min}},  // INT64_MIN % -1 is 0
           {"sum", {modulo(id, 2, 1), sum(id)}, aggregate, {11}},
           {"comparison", {compare(id, CompareOp::Less, -7)}, value, {min}},
           {"comparisons in turn",
            {compare(id, CompareOp::NotEq, 11), compare(id, CompareOp::GreaterOrEqual, min), sum(id)},
            aggregate,
            {min + 3}},
           {"comparison of a null", {compare(Src::of_property(kStart, std::nullopt), CompareOp::NotEq, 0)}, value, {}},
           {"unknown key",
            {project(Out::of_integer(Src::of_property(kStart, std::nullopt)))},
            Out::of_integer(Src::of_property(kStart, std::nullopt)),
            {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
       }) {
    auto r = run(with_continuation(request({kStart}, true), c.stages, c.output), image);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    ASSERT_TRUE(r->final_relation) << c.name;
    std::vector<std::optional<std::int64_t>> rows;
    for (std::size_t i = 0; i < r->final_relation->row_count; ++i)
      rows.push_back(r->final_relation->validity[i] ? std::optional(r->final_relation->values[i]) : std::nullopt);
    EXPECT_EQ(rows, c.rows) << c.name;
    EXPECT_EQ(claims(*r).size(), 7u) << c.name;  // the deletion is the same whatever is returned
  }
}

TEST(CpuDelete, ContinuationValuesTheHostMustJudge) {
  // A value that is not an integer, and a sum past INT64_MAX, are the host's
  // to return or to report: the run is refused, not answered.
  using Src = ResidentDeleteIntegerSource;
  const auto id = Src::of_property(kStart, kId);
  const auto texts = resident({{10, {}, {{kId, types::ScalarValue::string("x")}}}});
  auto q = with_continuation(request({kStart}, true), {project(ResidentDeleteOutputSource::of_integer(id))},
                             ResidentDeleteOutputSource::of_integer(id));
  EXPECT_EQ(run(q, texts).error().code(), ErrorCode::GpuAdmissionFailure);
  const auto large = resident({{10, {}, {id_of(INT64_MAX)}}, {11, {}, {id_of(1)}}});
  q = with_continuation(request({kStart}, true), {sum(id)},
                        ResidentDeleteOutputSource::of_integer(Src::of_aggregate()));
  EXPECT_EQ(run(q, large).error().code(), ErrorCode::GpuAdmissionFailure);
}

TEST(CpuDelete, RelationshipTypesOfDeletedRelationships) {
  // 10 -[20:1]-> 11, 11 -[21:2]-> 12: the type of each deleted relationship.
  const auto image = resident({{10, {}, {}}, {11, {}, {}}, {12, {}, {}}}, {{20, 0, 1, 1}, {21, 1, 2, 2}});
  const auto type = ResidentDeleteOutputSource::of_relationship_type(kRel);
  auto r = run(with_continuation(request({kRel}, false, true), {project(type)}, type), image);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->final_relation->values, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(r->final_relation->validity, (std::vector<std::uint8_t>{1, 1}));
}

// Two hops: 10 -[20]-> 11 -[21]-> 12, and 12 -[22]-> 12 (a loop).
TEST(CpuDelete, LongerPatternsBindEveryHop) {
  const auto image = chain();
  auto two_hops = [](std::vector<ResidentEntityBinding> targets, bool detach) {
    auto q = request(std::move(targets), detach, true);
    q.selection.continuations.push_back(ResidentExpansion{});
    q.seal();
    return q;
  };
  const auto middle = ResidentEntityBinding::of_node(ResidentNodeBinding::intermediate(0));
  auto r = run(two_hops({middle}, true), image);
  ASSERT_TRUE(r) << r.error().message();
  // Rows 10-11-12, 11-12-12 and 12-12-12 are not one trail (22 twice):
  // the middles are 11 and 12.
  EXPECT_EQ(claims(*r), (std::vector<Claim>{{EntityKind::Relationship, 20, Origin::DetachIncident},
                                            {EntityKind::Relationship, 21, Origin::DetachIncident},
                                            {EntityKind::Relationship, 22, Origin::DetachIncident},
                                            {EntityKind::Node, 11, Origin::Explicit},
                                            {EntityKind::Node, 12, Origin::Explicit}}));
  r = run(two_hops({ResidentEntityBinding::relationship(1)}, false), image);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(claims(*r), (std::vector<Claim>{{EntityKind::Relationship, 21, Origin::Explicit},
                                            {EntityKind::Relationship, 22, Origin::Explicit}}));
  // The middle binding of a one-hop selection is outside its rows.
  auto one_hop = request({middle}, true, true);
  EXPECT_EQ(one_hop.validate().error().message(), "resident DELETE target binding is outside the selected row");
}

TEST(CpuDelete, CollectedOrdinalDeletesOneSelectedRow) {
  const auto image = chain();
  auto q = request({kStart}, true);
  auto at = [&](std::uint32_t index) {
    auto c = q;
    c.commands[0].selector = ResidentDeleteTargetSelector::collected_ordinal(index);
    c.seal();
    return c;
  };
  auto r = run(at(2), image);  // the third row: node 12, with its two relationships
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(claims(*r), (std::vector<Claim>{{EntityKind::Relationship, 21, Origin::DetachIncident},
                                            {EntityKind::Relationship, 22, Origin::DetachIncident},
                                            {EntityKind::Node, 12, Origin::Explicit}}));
  EXPECT_EQ(r->intents.back().source_row, 2u);
  // Past the rows: no attempt, nothing deleted.
  r = run(at(9), image);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->intents.empty());
  // A result claiming another row for the ordinal is not published.
  DeviceMemoryGovernor governor(1 << 30, 0);
  auto raw = *execute_cpu_delete(at(2), image, governor, types::CancellationToken());
  raw.intents.back().source_row = 1;
  raw.completion_fingerprint = raw.compute_completion_fingerprint();
  EXPECT_EQ(ResidentDeleteResult::validate_for_publication(std::move(raw), at(2), ResidentMutationBackend::Cpu)
                .error()
                .message(),
            "resident DELETE collected-ordinal intent changed its selected-row provenance");
}

TEST(CpuDelete, PublicationRejectsForgedContinuationRows) {
  const auto image = chain();
  using Src = ResidentDeleteIntegerSource;
  const auto value = ResidentDeleteOutputSource::of_integer(Src::of_property(kStart, kId));
  const auto q = with_continuation(request({kStart}, true),
                                   {project(value), paging(ResidentDeletePostStage::Kind::Limit, 2)}, value);
  DeviceMemoryGovernor governor(1 << 30, 0);
  const auto good = *execute_cpu_delete(q, image, governor, types::CancellationToken());
  using Tamper = std::function<void(ResidentDeleteResult&)>;
  const std::vector<std::pair<const char*, Tamper>> cases = {
      {"no rows", [](ResidentDeleteResult& r) { r.final_relation.reset(); }},
      {"extra row",
       [](ResidentDeleteResult& r) {
         r.final_relation->values.push_back(1);
         r.final_relation->validity.push_back(1);
         ++r.final_relation->row_count;
       }},
      {"validity", [](ResidentDeleteResult& r) { r.final_relation->validity[0] = 2; }},
      {"limit ignored", [](ResidentDeleteResult& r) { r.receipts[r.receipts.size() - 2].output_cardinality = 3; }},
      {"stream broken", [](ResidentDeleteResult& r) { r.receipts[r.receipts.size() - 3].input_cardinality = 3; }},
  };
  for (const auto& [name, tamper] : cases) {
    ResidentDeleteResult bad = good;
    tamper(bad);
    bad.completion_fingerprint = bad.compute_completion_fingerprint();
    auto checked = ResidentDeleteResult::validate_for_publication(std::move(bad), q, ResidentMutationBackend::Cpu);
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error().code(), ErrorCode::CorruptStorage) << name;
  }
  auto checked = ResidentDeleteResult::validate_for_publication(good, q, ResidentMutationBackend::Cpu);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(checked->final_relation->values, (std::vector<std::int64_t>{10, 11}));
}

TEST(CpuDelete, ContinuationValidation) {
  using K = ResidentDeletePostStage::Kind;
  using Src = ResidentDeleteIntegerSource;
  using Out = ResidentDeleteOutputSource;
  const auto aggregate = Out::of_integer(Src::of_aggregate());
  const auto id = Src::of_property(kStart, kId);
  struct Case {
    const char* name;
    std::vector<ResidentDeletePostStage> stages;
    Out output;
    const char* message;  // none: valid
  };
  for (const Case& c : std::vector<Case>{
           {"count then project", {stage(K::Count), project(aggregate)}, aggregate, nullptr},
           {"count then limit",
            {stage(K::Count), paging(K::Limit, 1)},
            aggregate,
            "resident DELETE pagination cannot follow aggregation"},
           {"two aggregates",
            {sum(id), stage(K::Count)},
            aggregate,
            "resident DELETE continuation contains multiple aggregates"},
           {"aggregate unaggregated",
            {project(aggregate)},
            aggregate,
            "resident DELETE aggregate source is used before aggregation"},
           {"zero divisor",
            {modulo(id, 0, 0)},
            Out::of_integer(id),
            "resident DELETE filter has an invalid aggregate position or divisor"},
           {"filter after count",
            {stage(K::Count), modulo(Src::of_constant(1), 2, 1)},
            aggregate,
            "resident DELETE filter has an invalid aggregate position or divisor"},
           {"comparison after count",
            {stage(K::Count), compare(Src::of_constant(1), CompareOp::Eq, 1)},
            aggregate,
            "resident DELETE filter has an invalid aggregate position"},
           {"end of a node selection",
            {project(Out::of_integer(Src::of_property(kEnd, kId)))},
            Out::of_integer(Src::of_property(kEnd, kId)),
            "resident DELETE continuation property binding is outside the selected row"},
           {"type of a node",
            {project(Out::of_relationship_type(kStart))},
            Out::of_relationship_type(kStart),
            "resident DELETE relationship-type output has an unavailable binding or follows aggregation"},
           {"null entity without a proof",
            {project(Out::of_null_entity(EntityKind::Node))},
            Out::of_null_entity(EntityKind::Node),
            "resident DELETE nullable entity output lacks one matching static-empty target"},
           {"no stages",
            {},
            Out::of_integer(Src::of_constant(1)),
            "resident DELETE continuation has an invalid stage or output capacity"},
       }) {
    auto q = with_continuation(request({kStart}, true), c.stages, c.output);
    auto v = q.validate();
    if (!c.message) {
      EXPECT_TRUE(v) << c.name << ": " << v.error().message();
    } else {
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error().message(), c.message) << c.name;
    }
  }
  // Sealed, the continuation is part of the immutable request.
  auto q = with_continuation(request({kStart}, true), {paging(K::Skip, 2)}, Out::of_integer(id));
  q.continuation->stages[0].rows = 3;
  EXPECT_EQ(q.validate().error().message(), "resident DELETE fingerprint does not match its immutable command");
  // Its cells need scratch: 9 bytes each.
  auto plain = request({kStart}, true);
  q.continuation->stages[0].rows = 2;
  q.seal();
  EXPECT_EQ(*q.scratch_bytes(), *plain.scratch_bytes() + 9 * 1000);
}

TEST(CpuDelete, IntentCapacityCoversEveryAttempt) {
  auto q = request({kStart, kStart}, true);  // two commands over up to 1000 rows
  q.maximum_delete_intents = 1999;
  q.seal();
  EXPECT_EQ(q.validate().error().message(),
            "resident DELETE intent capacity does not cover every selected command attempt");
  q.maximum_delete_intents = 2000;
  q.seal();
  EXPECT_TRUE(q.validate());
  // An ordinal beyond the row bound attempts nothing.
  q.commands[1].selector = ResidentDeleteTargetSelector::collected_ordinal(1000);
  q.maximum_delete_intents = 1000;
  q.seal();
  EXPECT_TRUE(q.validate());
}

// OPTIONAL MATCH (n:Missing) DELETE n RETURN n: the proof that nothing
// matches is run, and the one null row deletes nothing.
TEST(CpuDelete, StaticallyEmptyOptionalSelection) {
  const auto image = chain();
  const auto null_node = ResidentDeleteOutputSource::of_null_entity(EntityKind::Node);
  auto empty = [&](std::vector<types::LabelId> labels) {
    auto q = request({kStart}, true);
    q.selection.labels = std::move(labels);
    q.selection.initial_optional = true;
    q.selection_is_statically_empty = true;
    return with_continuation(std::move(q), {project(null_node)}, null_node);
  };
  const auto q = empty({types::LabelId{99}});
  auto r = run(q, image);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->selected_rows, 1u);
  EXPECT_TRUE(r->intents.empty());
  EXPECT_TRUE(r->read_dependencies.empty());
  EXPECT_EQ(r->final_relation->validity, std::vector<std::uint8_t>{0});
  // A proof that finds a row is refused: the host answers.
  EXPECT_EQ(run(empty({}), image).error().message(),
            "CPU resident DELETE static-empty proof matched a fenced graph row");
  // A result claiming a read of the empty selection is not published.
  DeviceMemoryGovernor governor(1 << 30, 0);
  auto raw = *execute_cpu_delete(q, image, governor, types::CancellationToken());
  raw.read_dependencies.push_back({EntityKind::Node, 0});
  raw.receipts[1].input_cardinality = raw.receipts[1].output_cardinality = 1;
  raw.completion_fingerprint = raw.compute_completion_fingerprint();
  EXPECT_EQ(
      ResidentDeleteResult::validate_for_publication(std::move(raw), q, ResidentMutationBackend::Cpu).error().message(),
      "resident DELETE static-empty OPTIONAL proof returned a non-null graph effect");
  // The proof belongs to an OPTIONAL selection only.
  auto mandatory = empty({types::LabelId{99}});
  mandatory.selection.initial_optional = false;
  mandatory.seal();
  EXPECT_EQ(mandatory.validate().error().message(), "resident DELETE static-empty proof requires an OPTIONAL selector");
}

TEST(CpuDelete, OptionalSelectionNullRowDeletesNothing) {
  const auto image = chain();
  auto q = request({kStart}, false);
  q.selection.labels = {types::LabelId{99}};
  q.selection.initial_optional = true;
  q.seal();
  auto r = run(q, image);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->selected_rows, 1u);  // the null row
  EXPECT_TRUE(r->intents.empty());
  // Filters over a nullable selection are not a shape the program runs.
  ResidentDeleteSelectionFilter f;
  f.binding = kStart;
  f.property = kId;
  auto filtered = request({kStart}, false, false, {f});
  filtered.selection.initial_optional = true;
  filtered.seal();
  EXPECT_EQ(filtered.validate().error().message(),
            "resident DELETE initial OPTIONAL selection must be one nullable fixed pattern");
}

// An optional hop null-extends the rows of a start without one: nothing to
// delete there, while the start itself is still deleted (or still connected).
TEST(CpuDelete, OptionalHopNullRowsDeleteNothing) {
  const auto image = chain();
  auto optional = [](ResidentDeleteRequest q) {
    q.selection.expansion->optional = true;
    q.seal();
    return q;
  };
  auto r = run(optional(request({kRel}, false, true)), image);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->selected_rows, 4u);  // 13 has no relationship: one null row
  EXPECT_EQ(claims(*r), (std::vector<Claim>{{EntityKind::Relationship, 20, Origin::Explicit},
                                            {EntityKind::Relationship, 21, Origin::Explicit},
                                            {EntityKind::Relationship, 22, Origin::Explicit}}));
  EXPECT_EQ(r->read_dependencies.size(), 7u);
  auto d = run(optional(request({kStart, kEnd}, true, true)), image);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(claims(*d), (std::vector<Claim>{{EntityKind::Relationship, 20, Origin::DetachIncident},
                                            {EntityKind::Relationship, 21, Origin::DetachIncident},
                                            {EntityKind::Relationship, 22, Origin::DetachIncident},
                                            {EntityKind::Node, 10, Origin::Explicit},
                                            {EntityKind::Node, 11, Origin::Explicit},
                                            {EntityKind::Node, 12, Origin::Explicit},
                                            {EntityKind::Node, 13, Origin::Explicit}}));
  // A filter on the optional end drops the null row; 11 keeps edge 20.
  ResidentDeleteSelectionFilter f;
  f.binding = kEnd;
  f.property = kId;
  f.operation = CompareOp::Less;
  f.operand = 0;
  auto kept = run(optional(request({kRel, kStart}, false, true, {f})), image);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(), "DeleteConnectedNode: node still has relationships");
}

// A final hop that is optional after a mandatory start walks from the
// starts the start's filters kept: every start is read, and the hops of the
// kept ones only. With its null rows dropped it is a later mandatory walk.
TEST(CpuDelete, StartFiltersRunBeforeALaterWalk) {
  const auto image = chain();
  auto later = [](ResidentDeleteRequest q, std::optional<bool> null_filter) {
    q.selection.expansion->optional = true;
    q.selection.relationship_null_filter = null_filter;
    q.seal();
    return q;
  };
  ResidentDeleteSelectionFilter even;  // keeps 10 and INT64_MIN (13)
  even.binding = kStart;
  even.property = kId;
  even.modulus = 2;
  even.operand = 0;
  ResidentDeleteSelectionFilter positive;  // keeps 10 and 11
  positive.binding = kStart;
  positive.property = kId;
  positive.operation = CompareOp::Greater;
  positive.operand = 0;
  struct Case {
    const char* name;
    std::optional<bool> null_filter;
    std::vector<ResidentDeleteSelectionFilter> filters;
    std::uint64_t rows;
    std::vector<Claim> claims;
    std::size_t reads;  // four starts, then the kept starts' hops
  };
  for (const Case& c : std::vector<Case>{
           {"optional", std::nullopt, {even}, 2, {{EntityKind::Relationship, 20, Origin::Explicit}}, 5},
           {"mandatory", false, {even}, 1, {{EntityKind::Relationship, 20, Origin::Explicit}}, 5},
           {"two filters", false, {even, positive}, 1, {{EntityKind::Relationship, 20, Origin::Explicit}}, 5},
           {"every start kept",
            false,
            {},
            3,
            {{EntityKind::Relationship, 20, Origin::Explicit},
             {EntityKind::Relationship, 21, Origin::Explicit},
             {EntityKind::Relationship, 22, Origin::Explicit}},
            7},
       }) {
    auto r = run(later(request({kRel}, false, true, c.filters), c.null_filter), image);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->selected_rows, c.rows) << c.name;
    EXPECT_EQ(claims(*r), c.claims) << c.name;
    EXPECT_EQ(r->read_dependencies.size(), c.reads) << c.name;
  }
  // A start value of another kind is the host's to judge, kept or not.
  const auto text = resident({{10, {}, {{kId, types::ScalarValue::string("x")}}}});
  auto refused = run(later(request({kRel}, false, true, {even}), false), text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure);
}

// Rows selected by node id: a filter of ids over the scanned rows, or start
// candidates looked up by id, which read no other start.
TEST(CpuDelete, NodesSelectedById) {
  const auto image = chain();
  auto by_id = [](ResidentEntityBinding b, std::vector<std::uint64_t> ids) {
    ResidentDeleteSelectionFilter f;
    f.binding = b;
    f.property = kId;  // unused: the ids decide
    f.node_ids = std::move(ids);
    return f;
  };
  struct Case {
    const char* name;
    bool hop;
    std::vector<ResidentDeleteSelectionFilter> filters;
    std::optional<std::vector<std::uint64_t>> starts;
    std::vector<types::LabelId> labels;
    std::vector<Claim> claims;
    std::vector<std::pair<EntityKind, std::uint32_t>> reads;
  };
  const std::vector<std::pair<EntityKind, std::uint32_t>> every_node = {
      {EntityKind::Node, 0}, {EntityKind::Node, 1}, {EntityKind::Node, 2}, {EntityKind::Node, 3}};
  for (const Case& c : std::vector<Case>{
           {"filter",
            false,
            {by_id(kStart, {11, 13, 99})},
            std::nullopt,
            {},
            {{EntityKind::Relationship, 20, Origin::DetachIncident},
             {EntityKind::Relationship, 21, Origin::DetachIncident},
             {EntityKind::Node, 11, Origin::Explicit},
             {EntityKind::Node, 13, Origin::Explicit}},
            every_node},
           {"empty filter", false, {by_id(kStart, {})}, std::nullopt, {}, {}, every_node},
           {"looked up",
            false,
            {},
            std::vector<std::uint64_t>{12},
            {},
            {{EntityKind::Relationship, 21, Origin::DetachIncident},
             {EntityKind::Relationship, 22, Origin::DetachIncident},
             {EntityKind::Node, 12, Origin::Explicit}},
            {{EntityKind::Node, 2}}},
           {"no such node", false, {}, std::vector<std::uint64_t>{20}, {}, {}, {}},
           {"a label it lacks", false, {}, std::vector<std::uint64_t>{12}, {types::LabelId{3}}, {}, {}},
           {"looked up, then filtered",
            false,
            {by_id(kStart, {10})},
            std::vector<std::uint64_t>{11, 12},
            {},
            {},
            {{EntityKind::Node, 1}, {EntityKind::Node, 2}}},
           {"walked from",
            true,
            {by_id(kEnd, {11, 12})},
            std::vector<std::uint64_t>{11},
            {},
            {{EntityKind::Relationship, 20, Origin::DetachIncident},
             {EntityKind::Relationship, 21, Origin::DetachIncident},
             {EntityKind::Node, 11, Origin::Explicit}},
            {{EntityKind::Node, 1}, {EntityKind::Node, 2}, {EntityKind::Relationship, 1}}},
       }) {
    auto q = request({kStart}, true, c.hop, c.filters);
    q.start_node_ids = c.starts;
    q.selection.labels = c.labels;
    q.seal();
    auto r = run(q, image);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(claims(*r), c.claims) << c.name;
    std::vector<std::pair<EntityKind, std::uint32_t>> reads;
    for (const auto& d : r->read_dependencies) reads.emplace_back(d.kind, d.row);
    EXPECT_EQ(reads, c.reads) << c.name;
  }
  // Ids out of order, or a filter of a relationship's id, are refused.
  auto unordered = request({kStart}, true);
  unordered.start_node_ids = std::vector<std::uint64_t>{12, 11};
  unordered.seal();
  EXPECT_EQ(unordered.validate().error().code(), ErrorCode::GpuAdmissionFailure);
  auto relationship = request({kStart}, true, true, {by_id(kRel, {20})});
  EXPECT_EQ(relationship.validate().error().code(), ErrorCode::QueryType);
  auto repeated = request({kStart}, true, false, {by_id(kStart, {11, 11})});
  EXPECT_EQ(repeated.validate().error().code(), ErrorCode::QueryType);
  // The ids are part of the sealed request.
  auto looked_up = request({kStart}, true);
  const auto plain = looked_up.fingerprint;
  looked_up.start_node_ids = std::vector<std::uint64_t>{};
  looked_up.seal();
  EXPECT_NE(looked_up.fingerprint, plain);
  const auto none = looked_up.fingerprint;
  looked_up.start_node_ids = std::vector<std::uint64_t>{11};
  looked_up.seal();
  EXPECT_NE(looked_up.fingerprint, none);
}

}  // namespace
}  // namespace qv::execution::cpu_delete_test
