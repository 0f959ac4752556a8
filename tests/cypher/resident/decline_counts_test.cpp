// Every decline names its reason, and the dispatcher counts them per family:
// a family whose shape the plan is not, and a family the backend does not
// run, which the dispatcher skips without asking its compiler.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cypher/resident/decline.h"
#include "cypher/resident_write_run.h"

namespace qv::cypher::resident {
namespace {

using types::LabelId;
using types::PropertyId;
using types::ScalarValue;

// The CPU backend without the scalar-values family.
class NoScalarBackend final : public execution::CpuBackend {
 public:
  NoScalarBackend() : execution::CpuBackend(execution::DeviceMemoryGovernor(std::uint64_t{1} << 30, 0)) {}
  bool supports_native_scalar_program() const override { return false; }
};

struct Graph : test_support::WriteGraph {
  Graph() {
    declare({"Person"}, {"id"}, {});
    for (std::int64_t i = 1; i <= 3; ++i)
      node(static_cast<std::uint64_t>(i), {LabelId(1)}, {{PropertyId(1), ScalarValue::integer(i)}});
  }

  types::Result<exec::ExecutionOutput> read(const std::string& text, execution::ExecutionBackend& backend) {
    exec::ExecutionContext context;
    context.graph = &store;
    context.names = &store.catalog();
    context.expected_bookmark = types::Bookmark{0, store.revision()};
    context.backend = &backend;
    return exec::QueryEngine::execute(text, context);
  }
};

std::uint64_t declines(ResidentFamily family, DeclineReason reason) {
  return resident_decline_counts_for_testing()[static_cast<std::size_t>(family)][static_cast<std::size_t>(reason)];
}

TEST(DeclineCounts, EachDeclineIsCountedWithItsReason) {
  Graph graph;
  auto cpu = test_support::backend_holding(graph.store);
  reset_resident_decline_counts_for_testing();
  reset_resident_route_counts_for_testing();
  auto on_cpu = graph.read("RETURN 1 AS x", *cpu);
  ASSERT_TRUE(on_cpu) << on_cpu.error().message();
  EXPECT_EQ(resident_route_counts_for_testing()[static_cast<std::size_t>(ResidentFamily::ScalarValues)], 1u);
  // The range family, tried before it, is not this plan's.
  EXPECT_EQ(declines(ResidentFamily::Range, DeclineReason::NotThisShape), 1u);
  for (std::size_t r = 0; r < kDeclineReasons; ++r)
    EXPECT_EQ(declines(ResidentFamily::ScalarValues, static_cast<DeclineReason>(r)), 0u);

  NoScalarBackend lacking;
  auto snapshot = graph.store.snapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(lacking.admit_project(
      execution::ResidentProjectImage::graph_only(types::Rc<graph::GraphSnapshot>::make(std::move(*snapshot)))));
  reset_resident_decline_counts_for_testing();
  reset_resident_route_counts_for_testing();
  auto on_lacking = graph.read("RETURN 1 AS x", lacking);
  ASSERT_TRUE(on_lacking) << on_lacking.error().message();
  EXPECT_EQ(resident_route_counts_for_testing()[static_cast<std::size_t>(ResidentFamily::ScalarValues)], 0u);
  EXPECT_EQ(declines(ResidentFamily::ScalarValues, DeclineReason::BackendLacksCapability), 1u);
  EXPECT_EQ(on_lacking->result.batches, on_cpu->result.batches);
}

TEST(DeclineCounts, ReasonsHaveNames) {
  EXPECT_EQ(decline_reason_name(DeclineReason::NotThisShape), "not_this_shape");
  EXPECT_EQ(decline_reason_name(DeclineReason::BackendLacksCapability), "backend_lacks_capability");
  EXPECT_EQ(decline_reason_name(static_cast<DeclineReason>(kDeclineReasons)), "unknown");
}

}  // namespace
}  // namespace qv::cypher::resident
