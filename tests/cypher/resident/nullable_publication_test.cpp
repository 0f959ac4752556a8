// The nullable-relation family's publication against a backend whose
// answers a test bends: a single-hop path is published only when its
// relationship joins the two nodes the answer names.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cypher/exec/path_fixture.h"
#include "cypher/exec/query_engine.h"
#include "cypher/resident/dispatch.h"
#include "execution/cpu/cpu_backend.h"
#include "graph/index/catalog.h"
#include "graph/temporal/store.h"

namespace qv::cypher::resident::nullable_publication_test {
namespace {

using execution::ResidentNullableRelationResult;
using Bend = std::function<void(ResidentNullableRelationResult&)>;

// A CPU backend holding the store's image; its pinned views bend their
// nullable answers alike.
class BentNullableBackend final : public execution::CpuBackend {
 public:
  BentNullableBackend(const graph::GraphStore& store, const graph::TemporalStore& temporal, std::shared_ptr<Bend> bend)
      : CpuBackend(execution::DeviceMemoryGovernor(1ULL << 30, 0)), store_(store), temporal_(temporal), bend_(bend) {
    auto image = execution::ResidentProjectImage::build(types::ProjectId{}, types::Bookmark{0, store.revision()}, store,
                                                        temporal, graph::IndexCatalog{});
    EXPECT_TRUE(image) << image.error().message();
    if (image) {
      EXPECT_TRUE(admit_project(std::move(*image)));
    }
  }
  types::Result<std::unique_ptr<execution::ExecutionBackend>> pin_project(const types::ProjectId&) const override {
    return std::unique_ptr<execution::ExecutionBackend>(
        std::make_unique<BentNullableBackend>(store_, temporal_, bend_));
  }
  types::Result<ResidentNullableRelationResult> execute_nullable_relation(
      const execution::ResidentNullableRelationRequest& request,
      const types::CancellationToken& cancel) const override {
    auto out = CpuBackend::execute_nullable_relation(request, cancel);
    if (out && *bend_) (*bend_)(*out);
    return out;
  }

 private:
  const graph::GraphStore& store_;
  const graph::TemporalStore& temporal_;
  std::shared_ptr<Bend> bend_;
};

class NullablePublicationTest : public ::testing::Test {
 protected:
  ~NullablePublicationTest() override { set_resident_route_declined_for_testing(false); }

  // The error, or the rows' count, and how many statements the family took.
  std::pair<std::string, std::size_t> run(const std::string& statement, bool declined) {
    set_resident_route_declined_for_testing(declined);
    reset_resident_route_counts_for_testing();
    exec::ExecutionContext c;
    c.graph = &store;
    c.names = &store.catalog();
    c.temporal_store = &temporal;
    c.expected_bookmark = {0, store.revision()};
    c.backend = &backend;
    auto out = exec::QueryEngine::execute(statement, c);
    set_resident_route_declined_for_testing(false);
    const std::size_t taken =
        resident_route_counts_for_testing()[static_cast<std::size_t>(ResidentFamily::NullableRelation)];
    if (!out) return {fmt::format("{}: {}", static_cast<int>(out.error().code()), out.error().message()), taken};
    std::size_t rows = 0;
    for (const auto& batch : out->result.batches) rows += batch.row_count;
    return {fmt::format("{} rows", rows), taken};
  }

  graph::GraphStore store = exec::path_fixture_store();
  graph::TemporalStore temporal;
  std::shared_ptr<Bend> bend = std::make_shared<Bend>();
  BentNullableBackend backend{store, temporal, bend};
};

TEST_F(NullablePublicationTest, APathWhoseRelationshipMissesItsNodesIsACorruptAnswer) {
  // A(1) -> B(2) by 100, A -> C(3) by 101, A -> D(4) by 103: three paths.
  const std::string statement = "MATCH (a:L1) OPTIONAL MATCH p = (a)-[r]->(b) RETURN a, p";
  const auto host = run(statement, true);
  ASSERT_EQ(host.first, "4 rows");
  EXPECT_EQ(run(statement, false), std::pair(host.first, std::size_t{1}));

  const std::string inconsistent = fmt::format("{}: path projection returned inconsistent entity identities",
                                               static_cast<int>(types::ErrorCode::CorruptStorage));
  // Each bend moves one end of the first matched row onto the node of
  // another row (both live nodes), so only the join itself is wrong.
  const struct Case {
    const char* what;
    std::size_t column;  // from the end: 0 the end node, 2 the start node
  } cases[] = {{"end node", 0}, {"start node", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    *bend = [&c](ResidentNullableRelationResult& r) {
      ASSERT_GE(r.columns.size(), 3u);
      auto& rows = r.columns[r.columns.size() - 1 - c.column].rows;
      for (std::size_t i = 1; i < rows.size(); ++i) {
        if (rows[i] != rows[0] && rows[i] != execution::kNullableNullRow && rows[0] != execution::kNullableNullRow) {
          rows[0] = rows[i];
          return;
        }
      }
      FAIL() << "no two rows name different nodes";
    };
    EXPECT_EQ(run(statement, false).first, inconsistent);
  }
}

}  // namespace
}  // namespace qv::cypher::resident::nullable_publication_test
