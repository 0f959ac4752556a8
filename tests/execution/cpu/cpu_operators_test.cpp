#include <cmath>

#include <gtest/gtest.h>

#include "cpu_fixture.h"
#include "support/result_check.h"

namespace qv::execution::cpu_operators_test {
namespace {

using namespace testing;
using types::ErrorCode;
using types::PropertyId;
using types::ScalarValue;
using Rows = std::vector<std::uint32_t>;

constexpr std::uint64_t kBig = std::uint64_t{1} << 40;

struct Operators : ::testing::Test {
  CpuBackend backend{DeviceMemoryGovernor(kBig, 0)};
  types::CancellationToken cancel;
  types::ProjectId p = project(1);

  // Row 1's flag byte is 3: live with an unrelated bit set. Row 3 is dead.
  void SetUp() override {
    auto g = make_snapshot(
        {
            {10, {1}, {prop(1, i64(5))}},
            {20, {1, 2}, {prop(1, i64(-2))}, 3},
            {30, {2}, {prop(1, i64(5)), prop(2, ScalarValue::string("s"))}, 1, types::Layer::KNOWLEDGE},
            {40, {1}, {}, 0},
        },
        {{7, 0, 1}, {8, 0, 2}, {9, 0, 3}, {6, 2, 0}});
    ASSERT_TRUE(backend.admit_project(image_of(g, p, {1, 1})).has_value());
  }

  void apply(ResidentProjectDelta d) {
    d.project = p;
    d.bookmark = types::Bookmark{1, backend.resident_bookmark(p)->index + 1};
    d.node_count = std::max<std::uint64_t>(d.node_count, 4);
    d.edge_count = 4;
    ASSERT_TRUE(backend.apply_project_delta(std::move(d)).has_value());
  }
};

TEST_F(Operators, ScanReadsBitZeroOfTheFlagOnEveryPath) {
  const auto all = types::LayerMask{types::LayerMask::kAll};
  EXPECT_EQ(*backend.scan_nodes(p, std::nullopt, all, cancel), (Rows{0, 1, 2}));
  EXPECT_EQ(*backend.scan_nodes(p, types::LabelId{1}, all, cancel), (Rows{0, 1}));
  EXPECT_EQ(*backend.scan_nodes(p, std::nullopt, types::LayerMask::observed(), cancel), (Rows{0, 1}));
  EXPECT_TRUE(backend.scan_nodes(p, std::nullopt, types::LayerMask{0}, cancel)->empty());
  // With an overlay entry elsewhere, row 1 (flag 3) answers the same.
  ResidentProjectDelta d;
  d.nodes.push_back(node_delta(10, 0, {}, true, false));
  auto fresh = node_delta(50, 4, {});
  fresh.labels = {types::LabelId{1}};
  d.nodes.push_back(fresh);
  d.node_count = 5;
  apply(std::move(d));
  EXPECT_EQ(*backend.scan_nodes(p, std::nullopt, all, cancel), (Rows{1, 2, 4}));
  EXPECT_EQ(*backend.scan_nodes(p, types::LabelId{1}, all, cancel), (Rows{1, 4}));
  EXPECT_EQ(test_support::error_of(backend.scan_nodes(project(2), std::nullopt, all, cancel)).code(),
            ErrorCode::GpuAdmissionFailure);
  cancel.cancel();
  EXPECT_EQ(test_support::error_of(backend.scan_nodes(p, std::nullopt, all, cancel)).code(), ErrorCode::Cancelled);
}

TEST_F(Operators, FilterNodeI64WithAndWithoutOverlays) {
  EXPECT_EQ(*backend.filter_node_i64(p, PropertyId{1}, CompareOp::Eq, 5, cancel), (Rows{0, 2}));
  // NotEq never returns rows without the property; liveness is not tested.
  EXPECT_EQ(*backend.filter_node_i64(p, PropertyId{1}, CompareOp::NotEq, 5, cancel), (Rows{1}));
  EXPECT_EQ(test_support::error_of(backend.filter_node_i64(p, PropertyId{2}, CompareOp::Eq, 5, cancel)).message(),
            "resident property is not an integer column");
  EXPECT_TRUE(backend.filter_node_i64(p, PropertyId{9}, CompareOp::Eq, 5, cancel)->empty());
  ResidentProjectDelta d;
  d.nodes.push_back(node_delta(10, 0, {prop(1, ScalarValue::string("x"))}, false));  // rejects
  d.nodes.push_back(node_delta(20, 1, {prop(9, i64(5))}, false));                    // falls through
  d.nodes.push_back(node_delta(40, 3, {prop(1, i64(5))}, true));
  apply(std::move(d));
  EXPECT_EQ(*backend.filter_node_i64(p, PropertyId{1}, CompareOp::Eq, 5, cancel), (Rows{2, 3}));
  EXPECT_EQ(*backend.filter_node_i64(p, PropertyId{1}, CompareOp::Less, 0, cancel), (Rows{1}));
  EXPECT_EQ(*backend.filter_node_i64(p, PropertyId{9}, CompareOp::Eq, 5, cancel), (Rows{1}));
}

TEST_F(Operators, ExpansionsBoundsAndOverlays) {
  const Rows sources{0, 2};
  EXPECT_EQ(*backend.expand_project_out(p, sources, cancel),
            (std::vector<ResidentTriple>{{0, 1, 0}, {0, 2, 1}, {0, 3, 2}, {2, 0, 3}}));
  EXPECT_EQ(*backend.expand_project_in(p, Rows{0}, cancel), (std::vector<ResidentTriple>{{2, 0, 3}}));
  EXPECT_TRUE(backend.expand_project_out_bounded(p, sources, 0, cancel)->empty());
  EXPECT_EQ(backend.expand_project_out_bounded(p, sources, 4 - 1, cancel)->size(), 3u);
  EXPECT_TRUE(backend.expand_project_out(p, Rows{1}, cancel)->empty());
  EXPECT_EQ(test_support::error_of(backend.expand_project_out(p, Rows{4}, cancel)).message(),
            "expansion source is out of bounds");
  ResidentProjectDelta d;
  d.outgoing_adjacency.push_back(graph::AdjacencyRowDeviceDelta{{3, 2, 1}, {9, 8}, 1});
  apply(std::move(d));
  EXPECT_EQ(*backend.expand_project_out(p, Rows{1}, cancel), (std::vector<ResidentTriple>{{1, 3, 9}, {1, 2, 8}}));
}

TEST_F(Operators, IntersectionJoinAndGrouping) {
  auto inter = [&](std::vector<Rows> sets, std::uint64_t budget) {
    return backend.intersect_sorted_node_sets(ResidentMultiwayIntersectionRequest{std::move(sets), p, budget}, cancel);
  };
  EXPECT_EQ(*inter({{5, 3, 3}, {3, 7}}, 10), (Rows{3}));
  EXPECT_EQ(*inter({{9, 1, 9}}, 10), (Rows{1, 9}));
  EXPECT_EQ(test_support::error_of(inter({{1, 2, 3}}, 2)).message(),
            "cyclic multiway intersection exceeded the row budget");
  EXPECT_TRUE(inter({{1}, {2}, {1}}, 0)->empty());
  EXPECT_TRUE(inter({}, 0)->empty());

  ResidentIntegerJoinRequest join{{0, 1, 2, 3}, {2, 0, 3}, p, PropertyId{1}, PropertyId{1}, 4};
  EXPECT_EQ(*backend.join_node_i64(join, cancel), (std::vector<ResidentJoinPair>{{0, 0}, {0, 1}, {2, 0}, {2, 1}}));
  join.pair_budget = 3;
  EXPECT_EQ(test_support::error_of(backend.join_node_i64(join, cancel)).message(),
            "resident equality join exceeded its pair budget");

  // Keys [null, 5, 5, -2] over rows [3, 0, 2, 1]; values the same property.
  ResidentIntegerGroupRequest group{{3, 0, 2, 1}, p, PropertyId{1}, PropertyId{1}, ResidentGroupAggregate::CountRows};
  auto groups = *backend.group_node_i64(group, cancel);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].key, std::nullopt);
  EXPECT_EQ(groups[1].key, -2);
  EXPECT_EQ(groups[2].key, 5);
  EXPECT_EQ(groups[2].rows, 2u);
  group.aggregate = ResidentGroupAggregate::Sum;
  groups = *backend.group_node_i64(group, cancel);
  EXPECT_EQ(groups[0].value, i64(0));
  EXPECT_EQ(groups[2].value, i64(10));
  group.aggregate = ResidentGroupAggregate::Average;
  EXPECT_EQ((*backend.group_node_i64(group, cancel))[0].value, std::nullopt);
  group.aggregate = ResidentGroupAggregate::SampleVariance;
  groups = *backend.group_node_i64(group, cancel);
  EXPECT_EQ(groups[1].value, std::nullopt);  // one value
  EXPECT_EQ(groups[2].value, ScalarValue::float_(0.0));
  group.aggregate = ResidentGroupAggregate::PopulationVariance;
  group.rows = {0, 1};
  group.key_property = PropertyId{9};  // one null group over 5 and -2
  group.standard_deviation = true;
  groups = *backend.group_node_i64(group, cancel);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_DOUBLE_EQ(groups[0].value->as_float(), 3.5);
}

ResidentOrderColumn column_of(const std::vector<std::optional<std::string>>& keys) {
  ResidentOrderColumn c;
  c.offsets.push_back(0);
  for (const auto& k : keys) {
    if (k) c.bytes.insert(c.bytes.end(), k->begin(), k->end());
    c.offsets.push_back(static_cast<std::uint32_t>(c.bytes.size()));
    c.present.push_back(k ? 1 : 0);
  }
  return c;
}

TEST_F(Operators, SortRowsByPropertyAndMaterializedKeys) {
  // Values [5, null, -2(row 1), 5] from rows [0, 3, 1, 2].
  auto request = [&](bool descending, bool nulls_first) {
    ResidentSortRequest r;
    r.keys.push_back(ResidentSortKey{ResidentNodePropertySource{{0, 3, 1, 2}, PropertyId{1}}, descending, nulls_first});
    r.project = p;
    r.row_count = 4;
    return r;
  };
  EXPECT_EQ(*backend.sort_rows(request(false, false), cancel), (Rows{2, 0, 3, 1}));
  EXPECT_EQ(*backend.sort_rows(request(true, true), cancel), (Rows{1, 0, 3, 2}));
  auto limited = request(false, false);
  limited.limit = 2;
  EXPECT_EQ(*backend.sort_rows(limited, cancel), (Rows{2, 0}));
  limited.limit = 9;
  EXPECT_EQ(backend.sort_rows(limited, cancel)->size(), 4u);

  ResidentSortRequest m;
  m.row_count = 5;
  m.keys.push_back(ResidentSortKey{column_of({"b", "a", "b", "", std::nullopt}), false, false});
  m.keys.push_back(ResidentSortKey{column_of({"2", "9", "1", "0", "0"}), true, false});
  EXPECT_EQ(*backend.sort_rows(m, cancel), (Rows{3, 1, 0, 2, 4}));
  // A limit keeps exactly the first rows of the full, stable order.
  ResidentSortRequest ties;
  ties.row_count = 8;
  ties.keys.push_back(
      ResidentSortKey{column_of({"b", std::nullopt, "a", "b", "a", std::nullopt, "c", "a"}), true, true});
  const Rows all = *backend.sort_rows(ties, cancel);
  EXPECT_EQ(all, (Rows{1, 5, 6, 0, 3, 2, 4, 7}));
  for (std::uint32_t k = 0; k <= 8; ++k) {
    ties.limit = k;
    EXPECT_EQ(*backend.sort_rows(ties, cancel), Rows(all.begin(), all.begin() + k)) << k;
  }
  m.keys.push_back(request(false, false).keys[0]);
  m.keys.back().source = ResidentNodePropertySource{{0, 1, 2, 3, 0}, PropertyId{1}};
  EXPECT_EQ(test_support::error_of(backend.sort_rows(m, cancel)).message(),
            "CPU reference cannot combine resident and materialized sort sources");
  ResidentSortRequest none;
  EXPECT_EQ(test_support::error_of(backend.sort_rows(none, cancel)).code(), ErrorCode::QueryType);
}

}  // namespace
}  // namespace qv::execution::cpu_operators_test

namespace qv::execution::cpu_operators_test {
namespace {

TEST(OperatorsLarge, PagedFilterEqualsARowByRowReading) {
  using namespace testing;
  std::vector<NodeSpec> nodes;
  for (std::uint64_t i = 0; i < 5'000; ++i) {
    std::vector<graph::PropertyPair> props;
    if (i % 7 != 0) props.push_back(prop(1, i64(static_cast<std::int64_t>(i % 101) - 50)));
    nodes.push_back(NodeSpec{i + 1, {}, props});
  }
  CpuBackend backend{DeviceMemoryGovernor(std::uint64_t{1} << 40, 0)};
  ASSERT_TRUE(backend.admit_project(image_of(make_snapshot(nodes, {}), project(1), {1, 1})).has_value());
  types::CancellationToken cancel;
  std::vector<std::uint32_t> all(5'000);
  for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  const auto values = *backend.resident(project(1))->integer_values(all, types::PropertyId{1}, cancel);
  // Many rows out of order read the flattened column; the answers agree.
  std::vector<std::uint32_t> reversed(all.rbegin(), all.rend());
  const auto backwards = *backend.resident(project(1))->integer_values(reversed, types::PropertyId{1}, cancel);
  for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(backwards[values.size() - 1 - i], values[i]);
  EXPECT_EQ(values[7], std::nullopt);
  EXPECT_EQ(values[8], i64(-42).as_integer());
  for (CompareOp op : {CompareOp::Eq, CompareOp::NotEq, CompareOp::Less, CompareOp::LessOrEqual, CompareOp::Greater,
                       CompareOp::GreaterOrEqual}) {
    std::vector<std::uint32_t> expected;
    for (std::uint32_t i = 0; i < values.size(); ++i)
      if (values[i] && compare_i64(*values[i], op, 3)) expected.push_back(i);
    EXPECT_EQ(*backend.filter_node_i64(project(1), types::PropertyId{1}, op, 3, cancel), expected);
  }
}

}  // namespace
}  // namespace qv::execution::cpu_operators_test
