// Plans survive writes that leave the planner's statistics cost-equivalent,
// and are made again when the counts move by a margin, a label appears or an
// index is created; the rows are right either way.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cypher/plan/plan_cache.h"
#include "fixture.h"
#include "server/server/cypher_query_engine.h"

namespace qv::server::planning_statistics_test {
namespace {

struct Engine {
  testing::Bound b = testing::bound_database();
  std::uint64_t next_request = 1;
  Engine() { b.db->bind_query_engine(std::make_shared<CypherQueryEngine>()); }

  types::Result<std::vector<QueryStreamEvent>> q(std::string text,
                                                 std::map<std::string, nlohmann::json> parameters = {}) {
    auto r = testing::request(std::move(text));
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = 0x43;
    const std::uint64_t n = next_request++;
    for (int i = 0; i < 8; ++i) bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    r.request_id = types::Uuid(bytes);
    r.parameters = std::move(parameters);
    return testing::run(*b.db, std::move(r));
  }
  TypedValue count(std::string text) {
    auto events = q(std::move(text));
    if (!events) types::panic(events.error().message());
    for (const auto& e : *events) {
      if (const auto* batch = e.get_if<BatchEvent>()) return batch->columns.at(0).values.at(0);
    }
    types::panic("no rows");
  }
};

TEST(PlanningStatistics, WritesReusePlansUntilCountsMove) {
  Engine e;
  ASSERT_TRUE(e.q("CREATE PROJECT p"));
  ASSERT_TRUE(e.q("USE p UNWIND range(1, 1000) AS i CREATE (:P {id: i})"));
  const std::string create = "USE p CREATE (:P {id: $id})";
  // Ids of one magnitude: the parameter shape stays the same.
  ASSERT_TRUE(e.q(create, {{"id", 2000}}));
  const std::size_t planned = cypher::plan_cache::size();
  ASSERT_LT(planned, cypher::kPlanCacheMaxEntries) << "the process-wide plan cache is full";
  for (int i = 1; i < 20; ++i) ASSERT_TRUE(e.q(create, {{"id", 2000 + i}}));
  EXPECT_EQ(cypher::plan_cache::size(), planned);
  EXPECT_EQ(e.count("USE p MATCH (n:P) RETURN count(n) AS c"), TypedValue::integer(1020));

  // A third more nodes: the same text is planned again.
  ASSERT_TRUE(e.q("USE p UNWIND range(1, 400) AS i CREATE (:P {id: i})"));
  const std::size_t before = cypher::plan_cache::size();
  ASSERT_TRUE(e.q(create, {{"id", 2020}}));
  // The cache is process-wide: once full, an insert evicts.
  if (before < cypher::kPlanCacheMaxEntries) {
    EXPECT_EQ(cypher::plan_cache::size(), before + 1);
  }

  // A new label and an index each plan anew and see every row.
  ASSERT_TRUE(e.q("USE p CREATE (:Q {id: 1})"));
  EXPECT_EQ(e.count("USE p MATCH (n:Q) RETURN count(n) AS c"), TypedValue::integer(1));
  EXPECT_EQ(e.count("USE p MATCH (n:P {id: 2005}) RETURN count(n) AS c"), TypedValue::integer(1));
  ASSERT_TRUE(e.q("USE p CREATE INDEX p_id FOR (n:P) ON (n.id)"));
  ASSERT_TRUE(e.q(create, {{"id", 2005}}));
  EXPECT_EQ(e.count("USE p MATCH (n:P {id: 2005}) RETURN count(n) AS c"), TypedValue::integer(2));
}

}  // namespace
}  // namespace qv::server::planning_statistics_test
