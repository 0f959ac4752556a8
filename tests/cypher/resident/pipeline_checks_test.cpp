// A node pipeline's answer names only live nodes of the statement's store
// in its visible layers and live relationships; any other row is
// CorruptStorage, the first such row in the columns' order named (the start,
// the end, the intermediate nodes, then the relationships), however a column
// is checked and however its rows repeat.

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

constexpr std::uint64_t kMany = 40000;         // L1 nodes, checked in blocks
constexpr std::uint64_t kFew = 12;             // of them also L2, checked in turn
constexpr std::uint64_t kSources = kMany / 2;  // each with two T1 relationships to the next two

class PipelineChecksTest : public ::testing::Test {
 protected:
  // kMany observed L1 nodes (the first kFew also L2), then one L1 node in
  // the workspace layer, which the statement does not see, then a deleted
  // L1 node; the first kSources nodes each have T1 relationships to the two
  // nodes after them, and a deleted T1 relationship follows them.
  PipelineChecksTest() : store(st::declared_store()) {
    for (std::uint64_t id = 1; id <= kMany; ++id) {
      std::vector<graph::StoreLabelId> labels{st::L(1)};
      if (id <= kFew) labels.push_back(st::L(2));
      EXPECT_TRUE(store.apply(mu::InsertNode{st::node(id, labels)}));
    }
    EXPECT_TRUE(store.apply(mu::InsertNode{st::node(kMany + 1, {st::L(1), st::L(2)}, {}, 1, types::Layer::WORKSPACE)}));
    for (std::uint64_t id = 1; id <= kSources; ++id)
      for (const std::uint64_t step : {1, 2})
        EXPECT_TRUE(store.apply(mu::InsertEdge{st::edge(100'000 + 2 * id + step, id, id + step)}));
    EXPECT_TRUE(store.apply(mu::InsertNode{st::node(kMany + 2, {st::L(1), st::L(2)})}));
    EXPECT_TRUE(store.apply(mu::DeleteNode{st::N(kMany + 2), false, store.revision()}));
    EXPECT_TRUE(store.apply(mu::InsertEdge{st::edge(300'000, 1, 2)}));
    EXPECT_TRUE(store.apply(mu::DeleteEdge{st::E(300'000), store.revision()}));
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
  const std::uint32_t deleted_node = static_cast<std::uint32_t>(kMany + 1);
  const std::uint32_t past_nodes = static_cast<std::uint32_t>(kMany + 2);  // the first row past the store's
  const char* deleted = "resident node pipeline selected a deleted node";
  const char* outside = "resident node pipeline selected a node outside the query's visible layers";
  struct Case {
    const char* what;
    const char* text;
    std::function<void(ResidentNodePipelineResult&)> bend;
    const char* message;  // none: the answer stands, of `rows` rows
    std::uint64_t rows = 0;
  };
  const std::uint32_t gone = 1u << 30;  // a relationship row past the store's
  const std::uint32_t deleted_relationship = static_cast<std::uint32_t>(2 * kSources);
  const std::uint32_t past_relationships = static_cast<std::uint32_t>(2 * kSources + 1);
  const char* gone_relationship = "resident node pipeline selected a deleted relationship";
  // Sets row i of a column the result has (else leaves the result as it is,
  // which the case's expectation then misses).
  using Column = std::vector<std::uint32_t>* (*)(ResidentNodePipelineResult&);
  const auto in = [](Column column, std::size_t i, std::uint32_t row) {
    return [=](ResidentNodePipelineResult& r) {
      std::vector<std::uint32_t>* c = column(r);
      if (c != nullptr && i < c->size()) (*c)[i] = row;
    };
  };
  const auto at = [&](std::size_t i, std::uint32_t row) {
    return in([](ResidentNodePipelineResult& r) { return &r.start_rows; }, i, row);
  };
  const auto at_end = [&](std::size_t i, std::uint32_t row) {
    return in([](ResidentNodePipelineResult& r) { return &r.end_rows; }, i, row);
  };
  const auto at_middle = [&](std::size_t i, std::uint32_t row) {
    return in(
        [](ResidentNodePipelineResult& r) { return r.intermediate_rows.empty() ? nullptr : &r.intermediate_rows[0]; },
        i, row);
  };
  const auto at_last_relationship = [&](std::size_t i, std::uint32_t row) {
    return in([](ResidentNodePipelineResult& r) { return &r.final_relationship_rows; }, i, row);
  };
  const auto at_first_relationship = [&](std::size_t i, std::uint32_t row) {
    return in(
        [](ResidentNodePipelineResult& r) { return r.relationship_rows.empty() ? nullptr : &r.relationship_rows[0]; },
        i, row);
  };
  const auto both = [](auto first, auto second) {
    return [=](ResidentNodePipelineResult& r) {
      first(r);
      second(r);
    };
  };
  const char* many = "MATCH (a:L1) RETURN a";
  const char* few = "MATCH (a:L2) RETURN a";
  // Each start's two rows are next to each other: rows 2k and 2k + 1.
  const char* many_hops = "MATCH (a:L1)-[r:T1]->(b) RETURN a, r, b";
  const char* few_hops = "MATCH (a:L2)-[r:T1]->(b) RETURN a, r, b";
  const char* two_hops = "MATCH (a:L2)-[r:T1]->(b)-[s:T1]->(c) RETURN a, r, b, s, c";
  for (const Case& c : {
           Case{"many rows as they are", many, nullptr, nullptr, kMany},
           Case{"a hidden node, then a missing one blocks later", many, both(at(9000, hidden), at(31000, missing)),
                outside},
           Case{"a missing node, then a hidden one blocks later", many, both(at(9000, missing), at(31000, hidden)),
                deleted},
           Case{"a hidden node in the last row", many, at(kMany - 1, hidden), outside},
           Case{"a missing node in the first row", many, at(0, missing), deleted},
           Case{"a node the store deleted", many, at(12000, deleted_node), deleted},
           Case{"the first node row past the store's", many, at(25000, past_nodes), deleted},
           Case{"few rows as they are", few, nullptr, nullptr, kFew},
           Case{"few rows, a node the store deleted", few, at(4, deleted_node), deleted},
           Case{"few rows, the first node row past the store's", few, at(6, past_nodes), deleted},
           Case{"few rows, a hidden one and then a missing one", few, both(at(3, hidden), at(5, missing)), outside},
           Case{"few rows, a missing one and then a hidden one", few, both(at(3, missing), at(5, hidden)), deleted},
           Case{"many hop rows as they are", many_hops, nullptr, nullptr, 2 * kSources},
           Case{"a start's second row hidden", many_hops, at(1001, hidden), outside},
           Case{"a start's second row missing in the last row", many_hops, at(2 * kSources - 1, missing), deleted},
           Case{"an end hidden late", many_hops, at_end(33001, hidden), outside},
           Case{"a relationship gone late", many_hops, at_last_relationship(30001, gone), gone_relationship},
           Case{"a relationship gone in the first row", many_hops, at_last_relationship(0, gone), gone_relationship},
           Case{"a relationship the store deleted", many_hops, at_last_relationship(22001, deleted_relationship),
                gone_relationship},
           Case{"the first relationship row past the store's", many_hops,
                at_last_relationship(17000, past_relationships), gone_relationship},
           Case{"a relationship the store deleted before a hidden start", many_hops,
                both(at_last_relationship(10, deleted_relationship), at(39000, hidden)), outside},
           Case{"a relationship gone before a hidden end", many_hops,
                both(at_last_relationship(100, gone), at_end(30000, hidden)), outside},
           Case{"an end missing before a hidden start", many_hops, both(at_end(500, missing), at(20000, hidden)),
                outside},
           Case{"few hop rows as they are", few_hops, nullptr, nullptr, 2 * kFew},
           Case{"few hop rows, a relationship gone", few_hops, at_last_relationship(5, gone), gone_relationship},
           Case{"few hop rows, a start's second row hidden", few_hops, at(7, hidden), outside},
           Case{"few hop rows, a relationship the store deleted", few_hops,
                at_last_relationship(8, deleted_relationship), gone_relationship},
           Case{"few hop rows, the first relationship row past the store's", few_hops,
                at_last_relationship(3, past_relationships), gone_relationship},
           Case{"two hops as they are", two_hops, nullptr, nullptr, 4 * kFew},
           Case{"two hops, a middle node missing", two_hops, at_middle(9, missing), deleted},
           Case{"two hops, a middle node hidden where it repeats", two_hops, at_middle(3, hidden), outside},
           Case{"two hops, a first relationship gone where it repeats", two_hops, at_first_relationship(1, gone),
                gone_relationship},
       }) {
    backend.bend = c.bend;
    auto out = run(c.text);
    if (!c.message) {
      ASSERT_TRUE(out && *out) << c.what << ": " << (out ? "declined" : out.error().message());
      std::size_t rows = 0;
      for (const auto& b : (*out)->result.batches) rows += b.row_count;
      EXPECT_EQ(rows, c.rows) << c.what;
      continue;
    }
    ASSERT_FALSE(out) << c.what << (out && *out ? " answered" : " declined");
    EXPECT_EQ(out.error().code(), ErrorCode::CorruptStorage) << c.what;
    EXPECT_EQ(out.error().message(), c.message) << c.what;
  }
}

}  // namespace
}  // namespace qv::cypher::resident::pipeline_checks_test
