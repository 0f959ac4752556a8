// A node pipeline's answer names only live nodes of the statement's store
// in its visible layers; any other row is CorruptStorage, the first such row
// in the column's order named, however the column is checked.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "cypher/planned_statement.h"
#include "cypher/resident/pipeline_plan.h"
#include "execution/cpu/cpu_backend.h"
#include "graph/index/catalog.h"
#include "graph/store_test_util.h"

namespace qv::cypher::resident::pipeline_checks_test {
namespace {

namespace st = qv::graph::store_test;
namespace mu = qv::graph::mutation;
using execution::ResidentNodePipelineResult;
using types::ErrorCode;

// A CPU backend whose node pipeline answers a test can bend; its pin is
// another such backend over the same image, bent alike.
class BentBackend final : public execution::CpuBackend {
 public:
  BentBackend() : CpuBackend(execution::DeviceMemoryGovernor(1ULL << 32, 0)) {}
  std::function<void(ResidentNodePipelineResult&)> bend;
  std::optional<execution::ResidentProjectImage> image;
  types::Result<std::unique_ptr<ExecutionBackend>> pin_project(const types::ProjectId&) const override {
    auto pinned = std::make_unique<BentBackend>();
    pinned->bend = bend;
    QV_CHECK(pinned->admit_project(*image));
    return std::unique_ptr<ExecutionBackend>(std::move(pinned));
  }
  types::Result<ResidentNodePipelineResult> execute_node_pipeline(
      const execution::ResidentNodePipelineRequest& request, const types::CancellationToken& cancel) const override {
    auto out = CpuBackend::execute_node_pipeline(request, cancel);
    if (out && bend) bend(*out);
    return out;
  }
};

constexpr std::uint64_t kMany = 40000;  // L1 nodes, checked in blocks
constexpr std::uint64_t kFew = 12;      // of them also L2, checked in turn

class PipelineChecksTest : public ::testing::Test {
 protected:
  // kMany observed L1 nodes (the first kFew also L2), then one L1 node in
  // the workspace layer, which the statement does not see.
  PipelineChecksTest() : store(st::declared_store()) {
    for (std::uint64_t id = 1; id <= kMany; ++id) {
      std::vector<graph::StoreLabelId> labels{st::L(1)};
      if (id <= kFew) labels.push_back(st::L(2));
      EXPECT_TRUE(store.apply(mu::InsertNode{st::node(id, labels)}));
    }
    EXPECT_TRUE(store.apply(mu::InsertNode{st::node(kMany + 1, {st::L(1), st::L(2)}, {}, 1, types::Layer::WORKSPACE)}));
    auto image = execution::ResidentProjectImage::build(types::ProjectId{}, types::Bookmark{0, store.revision()}, store,
                                                        temporal, graph::IndexCatalog{});
    EXPECT_TRUE(image);
    if (image) {
      backend.image = *image;
      EXPECT_TRUE(backend.admit_project(std::move(*image)));
    }
  }

  types::Result<std::optional<ResidentReadOutput>> run(std::string_view text) {
    auto p = test_support::planned(text);
    if (!p) return types::fail(ErrorCode::Internal, "unplanned");
    ResidentInputs in;
    in.execution = &execution;
    in.graph = &store;
    in.names = &store.catalog();
    in.temporal_store = &temporal;
    in.parameters = &parameters;
    in.expected_bookmark = {0, store.revision()};
    in.backend = &backend;
    return run_basic_plan(*p, in, nullptr);
  }

  graph::GraphStore store;
  graph::TemporalStore temporal;
  BentBackend backend;
  Parameters parameters;
  types::ExecutionContext execution;
};

TEST_F(PipelineChecksTest, TheFirstRowOutsideTheStoreOrItsLayersIsCorrupt) {
  const std::uint32_t hidden = static_cast<std::uint32_t>(kMany);  // the workspace node's row
  const std::uint32_t missing = 1u << 30;
  const char* deleted = "resident node pipeline selected a deleted node";
  const char* outside = "resident node pipeline selected a node outside the query's visible layers";
  struct Case {
    const char* what;
    const char* text;
    std::function<void(ResidentNodePipelineResult&)> bend;
    const char* message;  // none: the answer stands
  };
  const auto at = [](std::size_t i, std::uint32_t row) {
    return [=](ResidentNodePipelineResult& r) {
      if (i < r.start_rows.size()) r.start_rows[i] = row;
    };
  };
  const auto both = [](auto first, auto second) {
    return [=](ResidentNodePipelineResult& r) {
      first(r);
      second(r);
    };
  };
  const char* many = "MATCH (a:L1) RETURN a";
  const char* few = "MATCH (a:L2) RETURN a";
  for (const Case& c : {
           Case{"many rows as they are", many, nullptr, nullptr},
           Case{"a hidden node, then a missing one blocks later", many, both(at(9000, hidden), at(31000, missing)),
                outside},
           Case{"a missing node, then a hidden one blocks later", many, both(at(9000, missing), at(31000, hidden)),
                deleted},
           Case{"a hidden node in the last row", many, at(kMany - 1, hidden), outside},
           Case{"a missing node in the first row", many, at(0, missing), deleted},
           Case{"few rows as they are", few, nullptr, nullptr},
           Case{"few rows, a hidden one and then a missing one", few, both(at(3, hidden), at(5, missing)), outside},
           Case{"few rows, a missing one and then a hidden one", few, both(at(3, missing), at(5, hidden)), deleted},
       }) {
    backend.bend = c.bend;
    auto out = run(c.text);
    if (!c.message) {
      ASSERT_TRUE(out && *out) << c.what << ": " << (out ? "declined" : out.error().message());
      std::size_t rows = 0;
      for (const auto& b : (*out)->result.batches) rows += b.row_count;
      EXPECT_EQ(rows, c.text == many ? kMany : kFew) << c.what;
      continue;
    }
    ASSERT_FALSE(out) << c.what << (out && *out ? " answered" : " declined");
    EXPECT_EQ(out.error().code(), ErrorCode::CorruptStorage) << c.what;
    EXPECT_EQ(out.error().message(), c.message) << c.what;
  }
}

}  // namespace
}  // namespace qv::cypher::resident::pipeline_checks_test
