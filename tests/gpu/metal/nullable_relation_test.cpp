#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <random>

#include "execution/cpu/cpu_backend.h"
#include "gpu/metal/device_fixture.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/nullable_relation.h"

namespace qv::gpu {
namespace nullable_frame_test {

using namespace testing;

using execution::kNullableNullRow;
using Kind = execution::ResidentNullableRelationBindingKind;

// Two rows of a node column and a relationship column over an image of
// three nodes and two relationships: the second row null-extended.
const NullableFrameShape kShape{2, {Kind::Node, Kind::Relationship}, 3, 2};

std::vector<std::uint32_t> sealed() {
  return {kNullableFrameMagic, kNullableFrameVersion, 2, 2, 0, 3, 2, 0, 0, 2, 1,
          kNullableNullRow,    ~kNullableFrameMagic};
}

TEST(NullableRelationFrame, DecodesEachOutputsRowsWithTheirNulls) {
  auto rows = decode_metal_nullable_relation_frame(sealed(), kShape);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, (std::vector<std::vector<std::uint32_t>>{{0, 2}, {1, kNullableNullRow}}));
  const NullableFrameShape none{0, {Kind::Node}, 3, 2};
  auto empty = decode_metal_nullable_relation_frame(
      std::vector<std::uint32_t>{kNullableFrameMagic, 1, 0, 1, 0, 3, 2, 0, ~kNullableFrameMagic}, none);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, (std::vector<std::vector<std::uint32_t>>{{}}));
}

// Every damage the host can meet is corrupt storage, never a result.
TEST(NullableRelationFrame, RejectsEveryDamagedFrame) {
  const std::vector<std::pair<std::string, std::function<void(std::vector<std::uint32_t>&)>>> cases = {
      {"one word short", [](auto& f) { f.pop_back(); }},
      {"one word long", [](auto& f) { f.push_back(0); }},
      {"magic", [](auto& f) { f[0] ^= 1; }},
      {"version", [](auto& f) { f[1] = 2; }},
      {"seal", [](auto& f) { f.back() = 0; }},
      {"row count", [](auto& f) { f[2] = 1; }},
      {"column count", [](auto& f) { f[3] = 1; }},
      {"failed status", [](auto& f) { f[4] = 2; }},
      {"other image's nodes", [](auto& f) { f[5] = 4; }},
      {"other image's relationships", [](auto& f) { f[6] = 3; }},
      {"reserved word", [](auto& f) { f[7] = 1; }},
      {"node past the image", [](auto& f) { f[9] = 3; }},
      {"relationship past the image", [](auto& f) { f[10] = 2; }},
  };
  for (const auto& [what, damage] : cases) {
    auto frame = sealed();
    damage(frame);
    auto rows = decode_metal_nullable_relation_frame(frame, kShape);
    ASSERT_FALSE(rows) << what;
    EXPECT_EQ(rows.error().code(), types::ErrorCode::CorruptStorage) << what;
  }
}

namespace nr = execution::nr;
using execution::ResidentDirection;
using execution::ResidentNullableNodeDomain;
using execution::ResidentNullableRelationRequest;
using execution::ResidentNullableRelationshipDomain;
using Mode = execution::ResidentNullableRelationMatchMode;
using Src = execution::ResidentNullableRelationOutputSource;

nr::Expand hop(Mode mode, ResidentDirection d, std::uint16_t source, std::uint16_t rel, std::uint16_t target,
               std::vector<std::uint64_t> types = {}, std::vector<std::uint64_t> target_labels = {}) {
  nr::Expand e;
  e.mode = mode;
  e.uniqueness_group = 1;
  e.source = source;
  e.relationship = rel;
  e.target = {execution::ResidentNullableRelationTarget::Kind::Introduce, target};
  e.direction = d;
  if (!types.empty()) {
    std::vector<types::RelationshipTypeId> ids;
    for (auto t : types) ids.push_back(types::RelationshipTypeId{t});
    e.relationship_types = ResidentNullableRelationshipDomain::known(std::move(ids));
  }
  if (!target_labels.empty()) {
    std::vector<types::LabelId> ids;
    for (auto l : target_labels) ids.push_back(types::LabelId{l});
    e.target_labels = ResidentNullableNodeDomain::known(std::move(ids));
  }
  return e;
}

struct Shape {
  std::string name;
  std::vector<nr::Expand> hops;
  bool group = false;  // the hops are one atomic OPTIONAL group
  bool keys = false;   // return the integer key of every node
  std::vector<execution::ResidentNullableRelationFilterStage> filters{};
};

using Pred = execution::ResidentNullableRelationPredicate;
using Value = execution::ResidentNullableRelationPredicateValue;
using Placement = execution::ResidentNullableRelationFilterPlacement;
using execution::CompareOp;
Value node_at(std::uint16_t slot) { return Value::of_binding(slot, Kind::Node); }
Value rel_at(std::uint16_t slot) { return Value::of_binding(slot, Kind::Relationship); }
Pred same(Value l, CompareOp op, Value r) {
  return Pred::compare(Pred::Variant::CompareInteger, std::move(l), op, std::move(r));
}
execution::ResidentNullableRelationFilterStage after(std::uint16_t stage, Pred p) {
  return {{Placement::Variant::RelationAfter, stage}, std::move(p)};
}

// Random graphs with parallel relationships, self-loops, dead nodes and
// relationships of two types; every shape's rows, receipts (but for the
// completion) and typed columns are the reference's.
TEST(DeviceNullableRelation, ShapesEqualTheReferenceOnRandomGraphs) {
  using ND = execution::ResidentNullableRelationTarget;
  const auto out = ResidentDirection::Outgoing, in = ResidentDirection::Incoming, both = ResidentDirection::Undirected;
  auto second = [](Mode m, ResidentDirection d, std::vector<std::uint64_t> types = {}) {
    auto e = hop(m, d, 2, 3, 4, std::move(types));
    e.different_from = {1};
    return e;
  };
  auto back = hop(Mode::Optional, out, 2, 3, 0);
  back.target = {ND::Kind::Existing, 0};
  back.uniqueness_group = 2;
  auto later = second(Mode::Optional, in, {2});
  later.uniqueness_group = 2;
  later.different_from = {};
  const std::vector<Shape> shapes = {
      {"one hop out", {hop(Mode::Optional, out, 0, 1, 2)}},
      {"one hop in, typed", {hop(Mode::Optional, in, 0, 1, 2, {1})}},
      {"undirected, labelled target", {hop(Mode::Optional, both, 0, 1, 2, {}, {1})}},
      {"mandatory hop", {hop(Mode::Mandatory, out, 0, 1, 2)}},
      {"two hops, one group", {hop(Mode::Optional, out, 0, 1, 2), second(Mode::Optional, out)}, true},
      {"two undirected hops, one group", {hop(Mode::Optional, both, 0, 1, 2), second(Mode::Optional, both)}, true},
      {"mandatory then optional", {hop(Mode::Mandatory, out, 0, 1, 2), later}},
      {"back to a bound node", {hop(Mode::Mandatory, out, 0, 1, 2), back}},
      {"keys", {hop(Mode::Optional, out, 0, 1, 2)}, false, true},
      // Row filters: three-valued over null-extended rows, after a stage, after
      // a group, and after the scan.
      {"null targets kept",
       {hop(Mode::Optional, out, 0, 1, 2)},
       false,
       false,
       {after(1, Pred::is_null(node_at(2), false))}},
      {"NOT of an unknown equality OR a null test",
       {hop(Mode::Optional, both, 0, 1, 2)},
       false,
       false,
       {after(1, Pred::or_(Pred::not_(same(node_at(0), CompareOp::Eq, node_at(2))), Pred::is_null(rel_at(1), false)))}},
      {"OR of an unknown and a false",
       {hop(Mode::Optional, out, 0, 1, 2, {2})},
       false,
       false,
       {after(1, Pred::or_(same(node_at(0), CompareOp::Eq, node_at(2)), Pred::is_null(rel_at(1), true)))}},
      {"AND of a present target and a different node",
       {hop(Mode::Optional, in, 0, 1, 2)},
       false,
       true,
       {after(1, Pred::and_(Pred::is_null(node_at(2), true), same(node_at(0), CompareOp::NotEq, node_at(2))))}},
      {"after a group",
       {hop(Mode::Optional, out, 0, 1, 2), second(Mode::Optional, out)},
       true,
       false,
       {after(2, Pred::not_(same(rel_at(1), CompareOp::Eq, rel_at(3)))),
        after(2, Pred::or_(Pred::is_null(node_at(4), false), same(node_at(0), CompareOp::Eq, node_at(4))))}},
      {"relationship equality, two filters after one stage",
       {hop(Mode::Mandatory, out, 0, 1, 2), later},
       false,
       false,
       {after(2, Pred::or_(same(rel_at(1), CompareOp::Eq, rel_at(3)), Pred::is_null(rel_at(3), false))),
        after(2, Pred::not_(Pred::and_(Pred::of_constant(std::nullopt), Pred::is_null(node_at(4), true))))}},
      {"constants after the scan",
       {hop(Mode::Optional, out, 0, 1, 2)},
       false,
       false,
       {after(0,
              Pred::or_(Pred::of_constant(false), same(Value::of_integer(1), CompareOp::Less, Value::of_integer(2)))),
        after(1, Pred::and_(Pred::is_null(Value::of_integer(3), true),
                            Pred::not_(same(Value::null(), CompareOp::Eq, node_at(2)))))}},
  };
  std::mt19937 rng(11);
  std::uint64_t rows = 0, nulls = 0;
  std::array<std::uint64_t, 3> judged{};  // filter rows held false, true, unknown
  for (int trial = 0; trial < 6; ++trial) {
    const std::uint32_t n = 1 + rng() % 40;
    std::vector<NodeSpec> nodes;
    for (std::uint32_t i = 0; i < n; ++i) {
      std::vector<graph::PropertyPair> props;
      if (rng() % 4 != 0) props.push_back(prop(7, i64(static_cast<std::int64_t>(rng() % 9) - 4)));
      nodes.push_back({i + 1, rng() % 3 ? std::vector<std::uint64_t>{1} : std::vector<std::uint64_t>{},
                       std::move(props), static_cast<std::uint8_t>(rng() % 8 != 0)});
    }
    std::vector<EdgeSpec> edges;
    const std::uint32_t m = rng() % (3 * n + 1);
    for (std::uint32_t k = 0; k < m; ++k) {
      const std::uint32_t a = rng() % n, b = rng() % 5 == 0 ? a : rng() % n;
      edges.push_back({k + 1, a, b, 1 + rng() % 2, static_cast<std::uint8_t>(rng() % 10 != 0)});
      if (rng() % 6 == 0) edges.push_back({100 + k, a, b, 1, 1});
    }
    const auto g = make_snapshot(nodes, edges);
    const auto project = execution::testing::project(1);
    auto metal = *MetalBackend::with_governor(0, governor());
    execution::CpuBackend cpu(governor());
    ASSERT_TRUE(metal->admit_project(image_of(g, project, types::Bookmark{1, 1})));
    ASSERT_TRUE(cpu.admit_project(image_of(g, project, types::Bookmark{1, 1})));
    const auto image = cpu.resident(project);
    const types::CancellationToken cancel;
    const auto [visible_nodes, visible_edges] = *image->visible_row_counts(7, cancel);
    for (const auto& shape : shapes) {
      SCOPED_TRACE(shape.name + " trial " + std::to_string(trial));
      execution::ResidentNullableRelationProgram p;
      p.layers = 7;
      p.stages.push_back(nr::NodeScan{Mode::Mandatory, 0, {}});
      nr::FinalProject fp;
      const auto node = [&](std::uint16_t slot) {
        Src s;
        s.slot = slot;
        if (shape.keys) {
          s.variant = Src::Variant::IntegerProperty;
          s.property = types::PropertyId{7};
        }
        return s;
      };
      fp.bindings.push_back({"a", node(0)});
      for (const auto& h : shape.hops) {
        p.stages.push_back(h);
        Src r;
        r.slot = *h.relationship;
        r.stored_kind = Kind::Relationship;
        fp.bindings.push_back({"r" + std::to_string(r.slot), r});
        if (h.target.kind == ND::Kind::Introduce)
          fp.bindings.push_back({"n" + std::to_string(h.target.slot), node(h.target.slot)});
      }
      p.stages.push_back(fp);
      execution::ResidentNullableRelationPredicateProgram predicates;
      if (shape.group) predicates.optional_groups.push_back({1, static_cast<std::uint16_t>(shape.hops.size())});
      predicates.filters = shape.filters;
      auto capacities = execution::ResidentNullableRelationCapacities::derive(p, image->node_count, image->edge_count,
                                                                              visible_nodes, visible_edges, 100000);
      ASSERT_TRUE(capacities) << capacities.error().message();
      execution::ResidentNullableRelationGeneration generation{
          project, image->bookmark, image->graph_revision, image->layout_version, {}};
      auto request = ResidentNullableRelationRequest::build_with_predicates(generation, {1, 1}, std::move(p),
                                                                            std::move(predicates), *capacities, 1);
      ASSERT_TRUE(request) << request.error().message();
      auto device = metal->execute_nullable_relation(*request, cancel);
      auto host = cpu.execute_nullable_relation(*request, cancel);
      ASSERT_TRUE(host) << host.error().message();
      ASSERT_TRUE(device) << device.error().message();
      ASSERT_TRUE(device->validate(*request, execution::ResidentDeviceCompletion::Metal));
      for (auto& receipt : device->receipts) receipt.completion = execution::ResidentDeviceCompletion::CpuReference;
      EXPECT_EQ(device->receipts, host->receipts);
      EXPECT_EQ(device->columns, host->columns);
      EXPECT_EQ(device->row_count, host->row_count);
      rows += host->row_count;
      for (const auto& receipt : host->receipts) {
        if (receipt.obligation.kind != execution::ResidentNullableRelationObligationKind::RelationFilter) {
          nulls += receipt.null_rows;
          continue;
        }
        judged[0] += receipt.matched_input_rows;
        judged[1] += receipt.candidate_rows;
        judged[2] += receipt.null_rows;
      }
    }
  }
  // The graphs give rows and null extensions to compare.
  EXPECT_GT(rows, 500u);
  EXPECT_GT(nulls, 50u);
  for (const auto n : judged) EXPECT_GT(n, 20u);
}

// What the device does not run is refused before any device work.
TEST(DeviceNullableRelation, RefusesWhatItDoesNotRun) {
  execution::ResidentNullableRelationRequest r;
  r.program.stages.push_back(nr::NodeScan{Mode::Mandatory, 0, {}});
  r.program.stages.push_back(nr::ScopeProject{{{"a", 0, 1, std::nullopt}}});
  r.program.stages.push_back(nr::FinalProject{});
  auto scope = device_nullable_relation_supported(r);
  ASSERT_FALSE(scope);
  EXPECT_EQ(scope.error().code(), types::ErrorCode::GpuAdmissionFailure);
  r.program.stages.erase(r.program.stages.begin() + 1);
  // Filters whose values, type errors or placement the device cannot
  // judge exactly from the row's cells.
  const std::vector<std::pair<std::string, execution::ResidentNullableRelationFilterStage>> refused = {
      {"candidate filter", {{Placement::Variant::OptionalCandidates, 0}, Pred::of_constant(true)}},
      {"group candidate filter", {{Placement::Variant::OptionalGroupCandidates, 0}, Pred::of_constant(true)}},
      {"after the projection", after(1, Pred::of_constant(true))},
      {"property null test",
       after(0, Pred::is_null(Value::of_property(Value::Variant::IntegerProperty, 0, Kind::Node, types::PropertyId{7}),
                              false))},
      {"integer property comparison",
       after(0, same(Value::of_property(Value::Variant::IntegerProperty, 0, Kind::Node, types::PropertyId{7}),
                     CompareOp::Less, Value::of_integer(3)))},
      {"binding against an integer", after(0, same(node_at(0), CompareOp::Eq, Value::of_integer(3)))},
      {"label test", after(0, Pred::has_labels(0, ResidentNullableNodeDomain::known({types::LabelId{1}})))},
      {"unbound slot", after(0, Pred::is_null(node_at(5), false))},
      {"slot of another kind", after(0, Pred::is_null(rel_at(0), false))},
  };
  for (const auto& [what, filter] : refused) {
    r.predicate_program.filters = {filter};
    auto filtered = device_nullable_relation_supported(r);
    ASSERT_FALSE(filtered) << what;
    EXPECT_EQ(filtered.error().code(), types::ErrorCode::GpuAdmissionFailure) << what;
  }
  r.predicate_program.filters = {after(0, Pred::is_null(node_at(0), true))};
  EXPECT_TRUE(device_nullable_relation_supported(r));
  r.predicate_program.filters.clear();
  EXPECT_TRUE(device_nullable_relation_supported(r));
}

}  // namespace nullable_frame_test
}  // namespace qv::gpu
