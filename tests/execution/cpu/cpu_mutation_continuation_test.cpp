// The property count a SET's RETURN reads of a node (`size(keys(n))`): the
// base columns with the node's pending change applied, as the host's keys(n)
// lists them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "execution/cpu/cpu_fixture.h"
#include "execution/cpu/cpu_mutation_continuation.h"

namespace qv::execution::cpu_mutation_continuation_test {
namespace {

using testing::make_snapshot;
using testing::node_delta;
using types::PropertyId;
using types::ScalarValue;

TEST(CpuMutationContinuation, PropertyCountsReadPendingChanges) {
  struct Change {
    std::uint32_t row;
    std::vector<graph::PropertyPair> properties;
    bool complete;
  };
  struct Case {
    const char* name;
    std::vector<Change> changes;
    std::vector<std::int64_t> counts;  // rows 0..3
  };
  const auto i = [](std::int64_t v) { return ScalarValue::integer(v); };
  const std::vector<Case> cases = {
      {"base columns only", {}, {2, 1, 0, 1}},
      // A removed value, a property no base column holds, the same one
      // changed twice, a value over one the base holds.
      {"partial changes",
       {{0, {{PropertyId(1), ScalarValue::null()}}, false},
        {1, {{PropertyId(5), i(1)}, {PropertyId(5), i(2)}}, false},
        {3, {{PropertyId(1), i(4)}}, false}},
       {1, 2, 0, 1}},
      // A complete change replaces what the base holds.
      {"complete changes",
       {{0, {}, true}, {2, {{PropertyId(3), ScalarValue::string("y")}, {PropertyId(6), i(0)}}, true}},
       {0, 1, 2, 1}},
  };
  const auto snapshot = make_snapshot({{7, {1}, {{PropertyId(1), i(5)}, {PropertyId(3), ScalarValue::string("x")}}},
                                       {8, {1}, {{PropertyId(1), i(-7)}}},
                                       {9, {1}, {}},
                                       {10, {1}, {{PropertyId(1), i(9)}}}},
                                      {});
  for (const auto& c : cases) {
    ResidentReference r = ResidentReference::from_image(ResidentProjectImage::graph_only(snapshot));
    for (const auto& change : c.changes)
      r.node_overlay.insert_cow(overlay_row_key(change.row),
                                std::make_shared<const graph::NodeDeviceDelta>(
                                    node_delta(7 + change.row, change.row, change.properties, change.complete)));
    for (std::uint32_t row = 0; row < 4; ++row) {
      auto count = cpu_node_property_count(r, row);
      ASSERT_TRUE(count) << c.name << ": " << count.error().message();
      EXPECT_EQ(*count, c.counts[row]) << c.name << " row " << row;
    }
    EXPECT_FALSE(cpu_node_property_count(r, 4)) << c.name;
  }
}

}  // namespace
}  // namespace qv::execution::cpu_mutation_continuation_test
