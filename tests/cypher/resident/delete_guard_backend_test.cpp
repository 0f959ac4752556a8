// A DELETE with an independent first node runs that node's pipeline on the
// write backend: a backend that does not run node pipelines leaves the
// statement to the host, with the host's answer.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cypher/resident_write_run.h"

namespace qv::cypher::resident::delete_guard_backend_test {
namespace {

using types::LabelId;
using types::PropertyId;
using types::ScalarValue;

// The CPU backend answering no to the node pipeline question.
class WithoutNodePipelines final : public execution::CpuBackend {
 public:
  WithoutNodePipelines() : execution::CpuBackend(execution::DeviceMemoryGovernor(std::uint64_t{1} << 30, 0)) {}
  bool supports_native_node_pipeline() const override { return false; }
};

std::uint64_t answered() {
  return resident_route_counts_for_testing()[static_cast<std::size_t>(ResidentFamily::Delete)];
}

// P nodes 1..4 in a chain of U relationships, and a Q node 5.
struct Graph : test_support::WriteGraph {
  Graph() {
    declare({"P", "Q"}, {"id"}, {"U"});
    for (std::int64_t i = 1; i <= 4; ++i)
      node(static_cast<std::uint64_t>(i), {LabelId(1)}, {{PropertyId(1), ScalarValue::integer(i)}});
    node(5, {LabelId(2)}, {});
    for (std::uint64_t i = 1; i < 4; ++i) edge(10 + i, i, i + 1, {});
  }
  void admit(execution::CpuBackend& b) {
    auto snapshot = store.snapshot();
    ASSERT_TRUE(snapshot);
    ASSERT_TRUE(b.admit_project(
        execution::ResidentProjectImage::graph_only(types::Rc<graph::GraphSnapshot>::make(std::move(*snapshot)))));
  }
};

TEST(ResidentDeleteGuard, ABackendWithoutNodePipelinesLeavesTheGuardedShapeToTheHost) {
  for (const std::string text : {
           "MATCH (q:Q), (n:P) OPTIONAL MATCH (n)-[u:U]->() DELETE u",
           "MATCH (g:P), (n) WITH n, n.id AS v DETACH DELETE n RETURN v LIMIT 2",
       }) {
    SCOPED_TRACE(text);
    Graph g;
    g.hold_image();
    auto host = g.run(text, false, {});
    ASSERT_TRUE(host) << host.error().message();
    const std::uint64_t before = answered();
    auto cpu = g.run(text, true, {});
    ASSERT_TRUE(cpu) << cpu.error().message();
    EXPECT_EQ(answered(), before + 1);
    test_support::expect_same_write(*cpu, *host);

    WithoutNodePipelines without;
    g.admit(without);
    auto declined = test_support::run_write(g.store, without, text, true, {});
    ASSERT_TRUE(declined) << declined.error().message();
    EXPECT_EQ(answered(), before + 1);
    test_support::expect_same_write(*declined, *host);
  }
}

}  // namespace
}  // namespace qv::cypher::resident::delete_guard_backend_test
