// When a plan costed with older statistics may serve newer ones: the plan
// cache keeps such plans across writes that move counts only a little.
#include <gtest/gtest.h>

#include <functional>

#include "cypher/plan/cardinality.h"
#include "graph/index/statistics.h"
#include "graph/persistent/map_key.h"

namespace qv::cypher::cost_equivalence_test {
namespace {

graph::StatisticsSnapshot base() {
  graph::StatisticsSnapshot s;
  s.count_revision = 10;
  s.node_rows = 1000;
  s.node_counts = {1000, 0, 0};
  s.relationship_counts = {400, 0, 0};
  s.estimated_bytes = 17 * 1000 + 41 * 400;
  s.label_counts.insert(graph::map_key(0, 1), graph::LayerTriple{800, 0, 0});
  s.label_counts.insert(graph::map_key(0, 2), graph::LayerTriple{200, 0, 0});
  s.relationship_type_counts.insert(graph::map_key(0, 1), graph::LayerTriple{400, 0, 0});
  return s;
}

TEST(CostEquivalence, SmallDriftKeepsThePlanAnythingElseDoesNot) {
  using Change = std::function<void(graph::StatisticsSnapshot&)>;
  struct Case {
    const char* what;
    Change change;
    bool equivalent;
  };
  const std::vector<Case> cases = {
      {"a later revision with the same counts", [](auto& s) { s.count_revision = 99; }, true},
      {"counts grown within the margin",
       [](auto& s) {
         s.count_revision = 11;
         s.node_rows = 1200;
         s.node_counts = {1200, 0, 0};
         s.estimated_bytes = 17 * 1200 + 41 * 400;
         s.label_counts.insert(graph::map_key(0, 2), graph::LayerTriple{250, 0, 0});
       },
       true},
      {"a label count beyond the margin",
       [](auto& s) {
         s.label_counts.insert(graph::map_key(0, 2), graph::LayerTriple{251, 0, 0});
       },
       false},
      {"a total beyond the margin",
       [](auto& s) {
         s.node_counts = {1251, 0, 0};
       },
       false},
      {"a shrunk relationship count",
       [](auto& s) {
         s.relationship_type_counts.insert(graph::map_key(0, 1), graph::LayerTriple{300, 0, 0});
       },
       false},
      {"a layer that was empty gains one node",
       [](auto& s) {
         s.label_counts.insert(graph::map_key(0, 1), graph::LayerTriple{800, 1, 0});
       },
       false},
      {"a label newly counted",
       [](auto& s) {
         s.label_counts.insert(graph::map_key(0, 3), graph::LayerTriple{1, 0, 0});
       },
       false},
      {"a label no longer counted", [](auto& s) { (void)s.label_counts.remove(graph::map_key(0, 2)); }, false},
      {"another schema", [](auto& s) { s.schema_generation[0] = 1; }, false},
      {"other indexes", [](auto& s) { s.index_generation[31] = 1; }, false},
      {"other samples",
       [](auto& s) {
         s.node_properties = std::make_shared<const std::map<types::PropertyId, graph::PropertyLayers>>();
       },
       false},
      {"sampled now", [](auto& s) { s.sampled_revision = s.count_revision; }, false},
  };
  const graph::StatisticsSnapshot planned = base();
  for (const auto& c : cases) {
    graph::StatisticsSnapshot now = base();
    c.change(now);
    EXPECT_EQ(cost_equivalent(planned, now), c.equivalent) << c.what;
    EXPECT_EQ(cost_equivalent(now, planned), c.equivalent) << c.what << " (reversed)";
  }
}

TEST(CostEquivalence, SmallCountsMoveThePlanOften) {
  graph::StatisticsSnapshot planned = base();
  graph::StatisticsSnapshot now = base();
  planned.label_counts.insert(graph::map_key(0, 2), graph::LayerTriple{4, 0, 0});
  now.label_counts.insert(graph::map_key(0, 2), graph::LayerTriple{5, 0, 0});
  EXPECT_TRUE(cost_equivalent(planned, now));
  now.label_counts.insert(graph::map_key(0, 2), graph::LayerTriple{6, 0, 0});
  EXPECT_FALSE(cost_equivalent(planned, now));
}

}  // namespace
}  // namespace qv::cypher::cost_equivalence_test
