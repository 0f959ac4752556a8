// Built-in graph procedures and the statement's device backend: which path a
// call takes, what the device is asked, and the rows of its answers.

#include <gtest/gtest.h>

#include <limits>

#include "cypher/exec/procedures.h"
#include "cypher/exec/query_engine.h"
#include "engine_fixture.h"
#include "execution/cpu/cpu_backend.h"

namespace qv::cypher::exec::resident_procedures_test {
namespace {

namespace gp = execution::graph_procedure;
using types::ErrorCode;
using Lines = std::vector<std::string>;

// The CPU operators under the Metal kind, with a canned procedure answer. A
// pinned view is another such device holding the pinned image.
class FakeDevice final : public execution::CpuBackend {
 public:
  explicit FakeDevice(const graph::GraphStore& store)
      : execution::CpuBackend(execution::DeviceMemoryGovernor(1ULL << 32, 0)), store_(store) {}

  execution::BackendKind kind() const override { return execution::BackendKind::Metal; }
  void admit() {
    auto snapshot = store_.snapshot();
    ASSERT_TRUE(snapshot);
    ASSERT_TRUE(admit_project(
        execution::ResidentProjectImage::graph_only(types::Rc<graph::GraphSnapshot>::make(std::move(*snapshot)))));
  }
  types::Result<std::unique_ptr<execution::ExecutionBackend>> pin_project(const types::ProjectId&) const override {
    auto pinned = std::make_unique<FakeDevice>(store_);
    pinned->admit();
    pinned->answer = answer;
    pinned->requests = requests;
    return std::unique_ptr<execution::ExecutionBackend>(std::move(pinned));
  }
  types::Result<execution::GraphProcedureResult> execute_graph_procedure(
      const execution::GraphProcedureRequest& request, const types::CancellationToken&) const override {
    requests->push_back(request);
    return answer;
  }

  execution::GraphProcedureResult answer;
  std::shared_ptr<std::vector<execution::GraphProcedureRequest>> requests =
      std::make_shared<std::vector<execution::GraphProcedureRequest>>();

 private:
  const graph::GraphStore& store_;
};

class ResidentProcedureTest : public ::testing::Test {
 protected:
  ResidentProcedureTest() {
    context.graph = &g;
    context.names = &g.catalog();
    context.expected_bookmark = {0, g.revision()};
    context.next_node_id = 1000;
    context.next_edge_id = 1000;
    context.write_revision = g.revision() + 1;
  }
  Lines rows(std::string_view query) { return test::engine_lines(query, context); }

  // Nodes 1..4 (p1 = id for 1..3); 1->2, 1->3, 3->4.
  graph::GraphStore g = test::engine_fixture_store();
  ExecutionContext context;
  FakeDevice device{g};
};

TEST_F(ResidentProcedureTest, TheHostRunsEverythingTheDeviceIsNotChosenFor) {
  const char* degree = "CALL graph.degree() YIELD node, degree RETURN node.p1, degree";
  const Lines host = rows(degree);
  ASSERT_EQ(host.size(), 4u);
  // A CPU backend, current or not, never gets a procedure.
  execution::CpuBackend cpu(execution::DeviceMemoryGovernor(1ULL << 32, 0));
  context.backend = &cpu;
  EXPECT_EQ(rows(degree), host);
  // A device below the size rule: the host as well.
  device.admit();
  context.backend = &device;
  EXPECT_EQ(rows(degree), host);
  EXPECT_TRUE(device.requests->empty());
}

TEST_F(ResidentProcedureTest, TheGpuClassRunsOnTheDevice) {
  device.admit();
  context.backend = &device;
  context.gpu_execution_class = true;
  device.answer = gp::Degree{{0, 2}, {2, 1}, {0, 1}};
  EXPECT_EQ(rows("CALL graph.degree() YIELD node, degree RETURN node.p1, degree"), (Lines{"1,2", "3,2"}));
  ASSERT_EQ(device.requests->size(), 1u);
  EXPECT_EQ(device.requests->back().kind, 0u);
  EXPECT_EQ(device.requests->back().layer_mask, LayerMask::authority().bits);

  // Arguments become dense rows and parameters.
  device.answer = gp::ShortestPath{1, {0, 2}, {1}};
  EXPECT_EQ(rows("CALL graph.shortestpath(1, 3) YIELD cost RETURN cost"), (Lines{"1"}));
  EXPECT_EQ(device.requests->back().kind, 3u);
  EXPECT_EQ(device.requests->back().source, 0u);
  EXPECT_EQ(device.requests->back().parameter, 2u);
  device.answer = gp::ShortestPath{};
  EXPECT_EQ(rows("CALL graph.shortestpath(1, 4) YIELD cost RETURN cost"), Lines{});
  device.answer = gp::Dijkstra{{2}, {1.5}, {std::nullopt}};
  EXPECT_EQ(rows("CALL graph.dijkstra(3, 'p1') YIELD node, predecessor RETURN node.p1, predecessor"),
            (Lines{"3,null"}));
  EXPECT_EQ(device.requests->back().kind, 5u);
  EXPECT_EQ(device.requests->back().parameter, 1u);
  device.answer = gp::PageRank{{1}, {0.5}};
  ASSERT_EQ(rows("CALL graph.pagerank(0.5, 0.001, 7) YIELD node RETURN node.p1"), (Lines{"2"}));
  EXPECT_EQ(device.requests->back().parameter, std::bit_cast<std::uint64_t>(0.5));
  EXPECT_EQ(device.requests->back().max_iterations, 7u);

  // What the device gives back is checked.
  device.answer = gp::Bfs{{0, 1}, {0}};
  test::expect_engine_failure("CALL graph.bfs(1)", context, "resident BFS columns have different lengths",
                              ErrorCode::CorruptStorage);
  test::expect_engine_failure("CALL graph.bfs(-1)", context,
                              "graph procedure node argument must be a node or non-negative stable node ID",
                              ErrorCode::QueryType);
}

TEST_F(ResidentProcedureTest, TheDeviceMustHoldTheStatementsGraph) {
  context.backend = &device;
  context.gpu_execution_class = true;
  // Not resident: nothing to run on.
  test::expect_engine_failure("CALL graph.wcc()", context,
                              "active accelerator has no current resident graph for this graph procedure",
                              ErrorCode::GpuAdmissionFailure);
  // Resident at another bookmark.
  device.admit();
  context.expected_bookmark = {0, g.revision() + 5};
  test::expect_engine_failure("CALL graph.wcc()", context,
                              "active accelerator has no current resident graph for this graph procedure",
                              ErrorCode::GpuAdmissionFailure);
  context.expected_bookmark = {0, g.revision()};
  // The statement's own writes reach the pinned image before the call.
  device.answer = gp::Components{{0, 4}, {0, 4}};
  EXPECT_EQ(rows("CREATE (:L1 {p1: 9}) WITH 1 AS x CALL graph.wcc() YIELD node RETURN node.p1"), (Lines{"1", "9"}));
}

TEST(ResidentProcedureFields, ShapesAndLimits) {
  auto fields = [](execution::GraphProcedureResult r) { return resident_procedure_fields(r); };
  auto degree = fields(gp::Degree{{3}, {UINT32_MAX}, {UINT32_MAX}});
  ASSERT_TRUE(degree);
  ASSERT_EQ(degree->size(), 1u);
  ASSERT_EQ((*degree)[0].size(), 4u);
  EXPECT_EQ((*degree)[0][3].first, "degree");
  EXPECT_EQ((*degree)[0][3].second.as_value()->as_scalar()->as_integer(), 2 * std::int64_t{UINT32_MAX});
  auto self = fields(gp::ShortestPath{0, {5}, {}});
  ASSERT_TRUE(self);
  EXPECT_EQ(self->size(), 1u);
  auto none = fields(gp::TriangleCount{std::numeric_limits<std::uint64_t>::max()});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "integer result overflow");
  struct Case {
    execution::GraphProcedureResult result;
    const char* message;
  };
  const Case broken[] = {
      {gp::ShortestPath{2, {1, 2}, {7}}, "resident shortest path has an invalid shape"},
      {gp::Dijkstra{{1}, {}, {std::nullopt}}, "resident Dijkstra columns have different lengths"},
      {gp::Components{{1}, {}}, "resident component columns have different lengths"},
      {gp::KCore{{}, {1}}, "resident k-core columns have different lengths"},
  };
  for (const Case& c : broken) {
    auto r = fields(c.result);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage);
  }
}

TEST(CpuBackendProcedures, AreRefused) {
  execution::CpuBackend cpu(execution::DeviceMemoryGovernor(1ULL << 20, 0));
  auto refused = cpu.execute_graph_procedure(execution::GraphProcedureRequest{}, types::CancellationToken{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "execution backend lacks a native resident graph-procedure implementation");
  EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure);
}

}  // namespace
}  // namespace qv::cypher::exec::resident_procedures_test
