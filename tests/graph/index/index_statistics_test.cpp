#include <gtest/gtest.h>

#include <cmath>

#include "graph/index/statistics.h"
#include "graph/index_fake_graph.h"

namespace qv::graph {
namespace index_statistics_tests {

using namespace index_testing;

PropertyStatistics over(std::vector<double> sample, std::uint64_t present) {
  PropertyStatistics s;
  s.histogram = NumericHistogram::from_sorted_sample(sample);
  s.present_count = present;
  return s;
}

TEST(PlannerStatisticsTest, HistogramBucketsAndSelectivity) {
  std::vector<double> v64;
  for (int i = 1; i <= 64; ++i) v64.push_back(i);
  const PropertyStatistics s = over(v64, 64);
  ASSERT_EQ(s.histogram.lower_bounds.size(), 32u);
  EXPECT_EQ(s.histogram.lower_bounds[1], 3.0);
  EXPECT_EQ(s.histogram.upper_bounds[1], 4.0);
  struct Case {
    double bound;
    bool inclusive, upper;
    double want;
  };
  const Case cases64[] = {
      {3, true, true, 0.0234375}, {3.5, false, true, 0.0234375}, {64, false, false, 0.0}, {1, true, false, 0.5}};
  for (const Case& c : cases64)
    EXPECT_DOUBLE_EQ(*s.numeric_range_selectivity(128, c.bound, c.inclusive, c.upper), c.want);

  const PropertyStatistics four = over({1, 2, 3, 4}, 100);
  const Case cases4[] = {
      {3, false, true, 0.25}, {3, true, true, 0.375}, {3, false, false, 0.125}, {3, true, false, 0.25}};
  for (const Case& c : cases4)
    EXPECT_DOUBLE_EQ(*four.numeric_range_selectivity(200, c.bound, c.inclusive, c.upper), c.want);

  EXPECT_FALSE(four.numeric_range_selectivity(0, 3, true, true));
  EXPECT_FALSE(four.numeric_range_selectivity(10, std::nan(""), true, true));
  EXPECT_FALSE(over({}, 5).numeric_range_selectivity(10, 1, true, true));

  std::vector<double> v40(40);
  for (int i = 0; i < 40; ++i) v40[i] = i;
  const auto h40 = NumericHistogram::from_sorted_sample(v40);
  EXPECT_EQ(std::vector<std::uint32_t>(h40.cumulative_counts.begin(), h40.cumulative_counts.begin() + 8),
            (std::vector<std::uint32_t>{2, 3, 4, 5, 7, 8, 9, 10}));
}

TEST(PlannerStatisticsTest, DistinctEstimator) {
  HashSketch full;
  // 256 hashes whose largest is 2^63.
  for (std::uint64_t i = 0; i < 255; ++i) full.insert(i + 1);
  full.insert(std::uint64_t{1} << 63);
  EXPECT_EQ(full.estimate(1000), 510u);
  EXPECT_EQ(full.estimate(400), 400u);
  HashSketch low;
  for (std::uint64_t i = 0; i < 255; ++i) low.insert(i + 1);
  low.insert(std::uint64_t{1} << 60);
  EXPECT_EQ(low.estimate(1000), 1000u);
  HashSketch tiny;
  for (std::uint64_t i = 1; i <= 256; ++i) tiny.insert(i * 16);
  EXPECT_EQ(tiny.estimate(5000), 5000u);
  HashSketch few;
  few.insert(7);
  few.insert(7);
  EXPECT_EQ(few.estimate(2), 1u);
  EXPECT_EQ(few.estimate(0), 0u);
  // A full sketch keeps the smallest hashes.
  full.insert(0);
  EXPECT_EQ(full.size(), 256u);
  EXPECT_EQ(full.largest(), 255u);
}

TEST(PlannerStatisticsTest, AccumulatorIgnoresNullAndNonFinite) {
  PropertyAccumulator acc;
  acc.insert(NodeId(1), PropertyId(2), 0, ScalarValue::integer(4));
  acc.insert(NodeId(2), PropertyId(2), 0, ScalarValue::null());
  acc.insert(NodeId(3), PropertyId(2), 0, ScalarValue::float_(std::nan("")));
  acc.insert(NodeId(4), PropertyId(2), 0, ScalarValue::string("x"));
  const PropertyStatistics s = std::move(acc).finish(10);
  EXPECT_EQ(s.present_count, 3u);
  EXPECT_EQ(s.absent_count, 7u);
  EXPECT_EQ(s.distinct_count, 3u);
  EXPECT_EQ(s.min, 4.0);
  EXPECT_EQ(s.max, 4.0);
  EXPECT_EQ(s.histogram.sample_size, 1u);

  // The kept sample does not depend on the insertion order.
  PropertyAccumulator a, b;
  for (std::uint64_t i = 0; i < 600; ++i)
    a.insert(NodeId(i), PropertyId(1), 1, ScalarValue::integer(static_cast<std::int64_t>(i)));
  for (std::uint64_t i = 600; i-- > 0;)
    b.insert(NodeId(i), PropertyId(1), 1, ScalarValue::integer(static_cast<std::int64_t>(i)));
  EXPECT_EQ(std::move(a).finish(600).histogram, std::move(b).finish(600).histogram);
}

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g.labels = {{LabelId(1), "A"}, {LabelId(2), "B"}};
    g.properties = {{PropertyId(5), "x"}, {PropertyId(6), "unused"}};
    g.add({LabelId(1), LabelId(2)}, {});
    g.add({}, {{PropertyId(5), ScalarValue::integer(3)}});
    for (int i = 0; i < 8; ++i)
      g.add({LabelId(1)}, {{PropertyId(5), ScalarValue::integer(i)}}, types::Layer::KNOWLEDGE);
    const auto gone = g.add({LabelId(1)}, {{PropertyId(5), ScalarValue::integer(100)}});
    g.nodes[gone].deleted = true;
    for (std::uint32_t t = 2; t < 10; ++t) g.edges.push_back({0, t, types::RelationshipTypeId(7)});
    g.edges.push_back({1, 0, types::RelationshipTypeId(7), types::Layer::KNOWLEDGE, true});
  }
  FakeGraph g;
};

TEST_F(SnapshotTest, CollectAndRefresh) {
  IndexCatalog catalog;
  const StatisticsSnapshot s = StatisticsSnapshot::collect_project(g, nullptr, &catalog);
  EXPECT_TRUE(s.current());
  EXPECT_EQ(s.sampled_node_counts, (LayerTriple{2, 8, 0}));
  EXPECT_EQ(s.sampled_relationship_counts, (LayerTriple{8, 0, 0}));
  EXPECT_EQ(s.node_rows, 11u);
  EXPECT_EQ(s.index_generation, catalog.optimizer_generation());
  // Node bytes: 33 + 34 + 8 × 42 over 10 live nodes, rounded up; relationships 41 each.
  EXPECT_EQ(s.average_node_bytes, 41u);
  EXPECT_EQ(s.average_relationship_bytes, 41u);
  EXPECT_EQ(s.label_count(LabelId(1), 7), 9u);
  EXPECT_EQ(s.label_count(LabelId(1), 1), 1u);
  EXPECT_EQ(s.label_count(LabelId(1), 0), 0u);
  const auto& f = s.fanout->at(types::RelationshipTypeId(7))[0];
  EXPECT_EQ(f.relationships, 8u);
  EXPECT_EQ(f.distinct_sources, 1u);
  EXPECT_EQ(f.distinct_targets, 8u);
  EXPECT_DOUBLE_EQ(s.directional_fanout({types::RelationshipTypeId(7)}, 1, true), 8.0);
  ASSERT_TRUE(s.node_properties->contains(PropertyId(6)));
  const auto x = s.node_property(PropertyId(5), 3);
  ASSERT_TRUE(x);
  EXPECT_EQ(x->present_count, 9u);
  EXPECT_EQ(x->absent_count, 1u);
  EXPECT_EQ(x->distinct_count, 1u + 8u);  // layers add their estimates
  EXPECT_EQ(x->min, 0.0);
  EXPECT_EQ(x->max, 7.0);
  const auto unused = s.node_property(PropertyId(6), 7);
  ASSERT_TRUE(unused);
  EXPECT_EQ(unused->present_count, 0u);
  EXPECT_EQ(unused->distinct_count, 1u);

  // After a change of revision the snapshot answers from counts.
  StatisticsSnapshot stale = s;
  g.rev = 2;
  for (int i = 0; i < 8; ++i) g.add({LabelId(1)}, {}, types::Layer::KNOWLEDGE);
  stale.refresh_counts(g, catalog.optimizer_generation());
  EXPECT_FALSE(stale.current());
  EXPECT_EQ(stale.node_counts, (LayerTriple{2, 16, 0}));
  EXPECT_DOUBLE_EQ(stale.directional_fanout({types::RelationshipTypeId(7)}, 1, true), 4.0);
  const auto rescaled = stale.node_property(PropertyId(5), 2);
  ASSERT_TRUE(rescaled);
  EXPECT_EQ(rescaled->present_count, 16u);
  EXPECT_EQ(rescaled->absent_count, 0u);
  EXPECT_FALSE(stale.node_property(PropertyId(6), 7));
}

TEST_F(SnapshotTest, CountSummary) {
  g.nodes.resize(2);
  g.nodes[1].deleted = false;
  const StatisticsSnapshot s = StatisticsSnapshot::count_summary(g, {});
  EXPECT_FALSE(s.current());
  EXPECT_EQ(s.estimated_bytes, 17u * 2 + 41u * 8);
  EXPECT_DOUBLE_EQ(s.directional_fanout({}, 7, true), 4.0);
}

}  // namespace index_statistics_tests
}  // namespace qv::graph
