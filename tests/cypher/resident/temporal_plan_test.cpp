// A temporal plan's answer from the backend is checked before anything is
// published: a result that breaks its request or names an entity the
// statement's store does not hold is CorruptStorage, never repaired.

#include <gtest/gtest.h>

#include <functional>

#include "cypher/resident/compile.h"
#include "cypher/resident/decline.h"
#include "cypher/planned_statement.h"
#include "cypher/resident/temporal_plan.h"
#include "execution/cpu/cpu_backend.h"
#include "graph/index/catalog.h"
#include "graph/store_test_util.h"
#include "graph/temporal/store.h"

namespace qv::cypher::resident::temporal_plan_test {
namespace {

namespace st = qv::graph::store_test;
namespace mu = qv::graph::mutation;
using execution::ResidentTemporalPipelineResult;
using types::ErrorCode;

// A CPU backend whose temporal answers a test can bend.
class BentBackend final : public execution::CpuBackend {
 public:
  BentBackend() : CpuBackend(execution::DeviceMemoryGovernor(1ULL << 32, 0)) {}
  std::function<void(ResidentTemporalPipelineResult&)> bend;
  bool refuse = false;  // admits no request, as a device short of scratch
  types::Result<ResidentTemporalPipelineResult> execute_temporal_pipeline(
      const execution::ResidentTemporalPipelineRequest& request,
      const types::CancellationToken& cancel) const override {
    if (refuse) return types::fail(ErrorCode::GpuAdmissionFailure, "no scratch for the request");
    auto out = CpuBackend::execute_temporal_pipeline(request, cancel);
    if (out && bend) bend(*out);
    return out;
  }
};

class TemporalPlanTest : public ::testing::Test {
 protected:
  // Nodes 1 and 2 of L1, each with two samples of the integer series p1,
  // and a relationship 1 -> 2.
  TemporalPlanTest() : store(st::declared_store()) {
    for (std::uint64_t id : {1, 2}) {
      EXPECT_TRUE(store.apply(mu::InsertNode{st::node(id, {st::L(1)}, {{st::P(1), st::I(0)}})}));
    }
    EXPECT_TRUE(store.apply(mu::InsertEdge{st::edge(10, 1, 2)}));
    EXPECT_TRUE(temporal.declare(graph::TemporalDeclaration{types::EntityKind::Node, 1, types::PropertyId(1),
                                                            graph::TemporalType::Integer, INT64_MAX},
                                 0));
    for (std::uint64_t id : {1, 2}) {
      for (std::int64_t t : {3, 7}) {
        graph::TemporalSample s{id, types::PropertyId(1), t, 1, st::I(t * 10)};
        EXPECT_TRUE(temporal.append(graph::entity_kind_code(types::EntityKind::Node), 1, s, 0));
      }
    }
    auto image = execution::ResidentProjectImage::build(types::ProjectId{}, types::Bookmark{0, store.revision()}, store,
                                                        temporal, graph::IndexCatalog{});
    EXPECT_TRUE(image);
    if (image) {
      EXPECT_TRUE(backend.admit_project(std::move(*image)));
    }
  }

  types::Result<std::optional<ResidentReadOutput>> run(std::string_view text, std::uint64_t budget = UINT64_MAX) {
    auto p = test_support::planned(text);
    if (!p) return types::fail(ErrorCode::Internal, "unplanned");
    CompileInputs c;
    c.catalog = &store.catalog();
    c.graph = &store;
    c.temporal_store = &temporal;
    c.parameters = &parameters;
    c.sequence_bound = store.revision();
    auto compiled = compile(*p, c);
    EXPECT_TRUE(compiled && *compiled && (*compiled)->temporal) << text;
    if (!compiled || !*compiled) return types::fail(ErrorCode::Internal, "no temporal plan");
    ResidentInputs in;
    in.execution = &execution;
    in.graph = &store;
    in.names = &store.catalog();
    in.temporal_store = &temporal;
    in.parameters = &parameters;
    in.expected_bookmark = {0, store.revision()};
    in.row_budget = budget;
    in.backend = &backend;
    return run_temporal_plan(*p, **compiled, backend, in, nullptr);
  }

  graph::GraphStore store;
  graph::TemporalStore temporal;
  BentBackend backend;
  Parameters parameters;
  types::ExecutionContext execution;
};

constexpr const char* kHistory = "MATCH (a:L1)-[r]->(b:L1) HISTORY b.p1 FROM 0 TO 10 AS h RETURN a, r, h.value";

TEST_F(TemporalPlanTest, AnAnswerWithinItsRequestIsPublished) {
  auto out = run(kHistory);
  ASSERT_TRUE(out && *out) << (out ? "declined" : out.error().message());
  EXPECT_EQ((*out)->family, ResidentFamily::TemporalPipeline);
  std::size_t rows = 0;
  for (const auto& b : (*out)->result.batches) rows += b.row_count;
  EXPECT_EQ(rows, 2u);
  // The sampled nodes are the statement's reads.
  EXPECT_EQ((*out)->dependencies.entities.size(), 2u);
}

// A request the backend does not admit is the host's, declined for the
// budget as a node pipeline's is.
TEST_F(TemporalPlanTest, ARefusedRequestIsDeclinedForTheBudget) {
  backend.refuse = true;
  (void)take_noted_decline();
  auto out = run(kHistory);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_FALSE(*out);
  EXPECT_EQ(take_noted_decline(), DeclineReason::Budget);
}

TEST_F(TemporalPlanTest, BrokenAnswersAreCorrupt) {
  struct Case {
    const char* what;
    std::function<void(ResidentTemporalPipelineResult&)> bend;
    std::uint64_t budget;
    const char* message;
  };
  const char* lengths = "resident temporal pipeline returned columns with different lengths";
  for (const Case& c : {
           Case{"more rows than the budget", nullptr, 1, lengths},
           Case{"a short sample column", [](auto& r) { r.sample_values.pop_back(); }, UINT64_MAX, lengths},
           Case{"a short end node column", [](auto& r) { r.end_rows.pop_back(); }, UINT64_MAX, lengths},
           Case{"a window on a plain history", [](auto& r) { r.window_starts.assign(r.start_rows.size(), 0); },
                UINT64_MAX, lengths},
           Case{"a node the store lacks", [](auto& r) { r.end_rows[0] = 77; }, UINT64_MAX,
                "resident temporal pipeline selected a deleted node"},
           Case{"a relationship the store lacks", [](auto& r) { r.relationship_rows[0] = 77; }, UINT64_MAX,
                "resident temporal pipeline selected a deleted relationship"},
           Case{"a sample outside the range", [](auto& r) { r.sample_times[0] = 10; }, UINT64_MAX,
                "resident temporal pipeline result does not match its request: sample time outside the range"},
           Case{"a payload on a null sample", [](auto& r) { r.sample_present[0] = 0; }, UINT64_MAX,
                "resident temporal pipeline result does not match its request: null sample carries a payload"},
       }) {
    backend.bend = c.bend;
    auto out = run(kHistory, c.budget);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().code(), ErrorCode::CorruptStorage) << c.what;
    EXPECT_EQ(out.error().message(), c.message) << c.what;
  }
}

}  // namespace
}  // namespace qv::cypher::resident::temporal_plan_test
