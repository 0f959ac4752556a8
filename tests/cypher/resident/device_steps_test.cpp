// The dispatcher's steps for a device backend: plans with several
// aggregating projections are declined there without an error (no device
// program of theirs exists), and plans holding a pattern comprehension are
// offered to the pattern count and comprehension families alone, while the
// same plans on the CPU backend go on to the CPU families.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>

#include "cypher/resident_write_run.h"

namespace qv::cypher::resident::device_steps_test {
namespace {

using types::LabelId;
using types::PropertyId;
using types::ScalarValue;

// The CPU operations presented as a device backend.
class DeviceKindBackend final : public execution::CpuBackend {
 public:
  DeviceKindBackend() : execution::CpuBackend(execution::DeviceMemoryGovernor(std::uint64_t{1} << 30, 0)) {}
  execution::BackendKind kind() const override { return execution::BackendKind::Metal; }
};

std::uint64_t answered() {
  const auto counts = resident_route_counts_for_testing();
  return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
}

struct Graph : test_support::WriteGraph {
  Graph() {
    declare({"Person"}, {"id", "age"}, {"KNOWS"});
    for (std::int64_t i = 1; i <= 6; ++i)
      node(static_cast<std::uint64_t>(i), {LabelId(1)},
           {{PropertyId(1), ScalarValue::integer(i)}, {PropertyId(2), ScalarValue::integer(i % 3)}});
    for (std::uint64_t i = 1; i < 6; ++i) edge(10 + i, i, i + 1, {});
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

TEST(DeviceDispatchSteps, DeviceOnlyShapesDeclineWithoutAnError) {
  struct Case {
    const char* text;
    // The device's families answer it (the comprehension family's path
    // request runs on the backend), else the step declines.
    bool device_answers;
  };
  const Case statements[] = {
      // Two aggregating projections.
      {"MATCH (n:Person) WITH n.age AS a, count(*) AS c RETURN sum(c) AS s", false},
      // A pattern comprehension.
      {"MATCH (n:Person) RETURN [(n)-->(m) | m.id] AS next", true},
      {"MATCH (n:Person) RETURN [p = (n)-[:KNOWS]->() | p] AS paths", true},
  };
  for (const auto& [text, device_answers] : statements) {
    SCOPED_TRACE(text);
    Graph cpu_graph;
    auto cpu = test_support::backend_holding(cpu_graph.store);
    const std::uint64_t before = answered();
    auto on_cpu = cpu_graph.read(text, *cpu);
    ASSERT_TRUE(on_cpu) << on_cpu.error().message();
    // The CPU families take the plan: these steps do not stop it there.
    EXPECT_EQ(answered(), before + 1);

    Graph device_graph;
    DeviceKindBackend device;
    auto snapshot = device_graph.store.snapshot();
    ASSERT_TRUE(snapshot);
    ASSERT_TRUE(device.admit_project(
        execution::ResidentProjectImage::graph_only(types::Rc<graph::GraphSnapshot>::make(std::move(*snapshot)))));
    const std::uint64_t device_before = answered();
    auto on_device = device_graph.read(text, device);
    // Declined (no family ran, the host answers on that backend) or taken by
    // a family the step leaves it to: the CPU road's answer either way,
    // never an error of the dispatcher's.
    EXPECT_EQ(answered(), device_before + (device_answers ? 1 : 0));
    ASSERT_TRUE(on_device) << on_device.error().message();
    EXPECT_EQ(on_device->result.batches, on_cpu->result.batches);
  }
}

}  // namespace
}  // namespace qv::cypher::resident::device_steps_test
