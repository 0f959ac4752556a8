// Chains of hops under a small statement row budget: the resident route takes
// a chain only where the host could not fail the budget on it, with the
// host's answer, and leaves the rest to the host, its error included.
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "cypher/resident/decline.h"
#include "cypher/resident_write_run.h"

namespace qv::cypher::resident::hop_budget_test {
namespace {

using types::LabelId;

// Four nodes and five relationships, 1->2, 1->3, 1->4, 2->3 and a self-loop
// 4->4: the most outgoing entries of a node are 3 (node 1), the most
// incoming 2 (nodes 3 and 4), the most in both directions 3.
struct Graph : test_support::WriteGraph {
  Graph() {
    declare({"Person"}, {"id"}, {"KNOWS"});
    for (std::uint64_t i = 1; i <= 4; ++i) node(i, {LabelId(1)}, {});
    std::uint64_t id = 10;
    for (const auto& [from, to] : {std::pair{1, 2}, {1, 3}, {1, 4}, {2, 3}, {4, 4}}) edge(id++, from, to, {});
    hold_image();
  }

  types::Result<exec::ExecutionOutput> read(const std::string& text, std::uint64_t budget, bool resident) {
    exec::ExecutionContext context;
    context.graph = &store;
    context.names = &store.catalog();
    context.expected_bookmark = types::Bookmark{0, store.revision()};
    context.backend = backend.get();
    context.row_budget = budget;
    set_resident_route_declined_for_testing(!resident);
    auto out = exec::QueryEngine::execute(text, context);
    set_resident_route_declined_for_testing(false);
    return out;
  }
};

std::uint64_t answered() {
  const auto counts = resident_route_counts_for_testing();
  return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
}

TEST(HopBudget, ChainsTakenOnlyWhereTheHostCannotFailTheBudget) {
  struct Case {
    const char* text;
    std::uint64_t budget;
    bool taken;
  };
  // With N = 4 nodes and E = 5 relationships: a directed first hop reaches
  // at most E rows, an undirected one 2E; a later hop multiplies by the
  // largest degree along its direction; an OPTIONAL hop adds its input rows.
  const Case cases[] = {
      // One directed hop: E rows, all of them matched, so the host fails
      // one row below.
      {"MATCH (a)-->(b) RETURN id(a) AS a, id(b) AS b", 5, true},
      {"MATCH (a)-->(b) RETURN id(a) AS a, id(b) AS b", 4, false},
      {"MATCH (a)<--(b) RETURN id(a) AS a, id(b) AS b", 5, true},
      {"MATCH (a)<--(b) RETURN id(a) AS a, id(b) AS b", 4, false},
      // Undirected: 2E, whatever the self-loop gives.
      {"MATCH (a)--(b) RETURN id(a) AS a, id(b) AS b", 10, true},
      {"MATCH (a)--(b) RETURN id(a) AS a, id(b) AS b", 9, false},
      {"MATCH (a)--(b) RETURN id(a) AS a, id(b) AS b", 5, false},
      // Two hops: E times the outgoing 3, the incoming 2 or both's 3.
      {"MATCH (a)-->(b)-->(c) RETURN id(a) AS a, id(c) AS c", 15, true},
      {"MATCH (a)-->(b)-->(c) RETURN id(a) AS a, id(c) AS c", 14, false},
      {"MATCH (a)<--(b)<--(c) RETURN id(a) AS a, id(c) AS c", 10, true},
      {"MATCH (a)<--(b)<--(c) RETURN id(a) AS a, id(c) AS c", 9, false},
      {"MATCH (a)-->(b)<--(c) RETURN id(a) AS a, id(c) AS c", 10, true},
      {"MATCH (a)-->(b)<--(c) RETURN id(a) AS a, id(c) AS c", 9, false},
      {"MATCH (a)<--(b)-->(c) RETURN id(a) AS a, id(c) AS c", 15, true},
      {"MATCH (a)<--(b)-->(c) RETURN id(a) AS a, id(c) AS c", 14, false},
      {"MATCH (a)--(b)-->(c) RETURN id(a) AS a, id(c) AS c", 30, true},
      {"MATCH (a)--(b)-->(c) RETURN id(a) AS a, id(c) AS c", 29, false},
      {"MATCH (a)-->(b)--(c) RETURN id(a) AS a, id(c) AS c", 15, true},
      {"MATCH (a)-->(b)--(c) RETURN id(a) AS a, id(c) AS c", 14, false},
      // Three hops, and the chain of a later MATCH from the start rows.
      {"MATCH (a)-->(b)-->(c)-->(d) RETURN id(d) AS d", 45, true},
      {"MATCH (a)-->(b)-->(c)-->(d) RETURN id(d) AS d", 44, false},
      {"MATCH (a:Person) MATCH (a)<--(b)<--(c) RETURN id(a) AS a, id(c) AS c", 10, true},
      {"MATCH (a:Person) MATCH (a)<--(b)<--(c) RETURN id(a) AS a, id(c) AS c", 9, false},
      // Aggregations after the hops.
      {"MATCH (a)-->(b)-->(c) RETURN count(*) AS walks", 15, true},
      {"MATCH (a)-->(b)-->(c) RETURN count(*) AS walks", 14, false},
      {"MATCH (a)-->(b)-->(c) RETURN id(a) AS a, count(*) AS walks", 15, true},
      // An OPTIONAL hop keeps its input rows: E + N.
      {"MATCH (a) OPTIONAL MATCH (a)-->(b) RETURN id(a) AS a, id(b) AS b", 9, true},
      {"MATCH (a) OPTIONAL MATCH (a)-->(b) RETURN id(a) AS a, id(b) AS b", 8, false},
      {"MATCH (a) OPTIONAL MATCH (a)<--(b) RETURN id(a) AS a, id(b) AS b", 9, true},
      {"MATCH (a) OPTIONAL MATCH (a)--(b) RETURN id(a) AS a, id(b) AS b", 14, true},
      {"MATCH (a) OPTIONAL MATCH (a)--(b) RETURN id(a) AS a, id(b) AS b", 13, false},
  };
  Graph graph;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " under " + std::to_string(c.budget));
    auto host = graph.read(c.text, c.budget, false);
    reset_resident_decline_counts_for_testing();
    const std::uint64_t before = answered();
    auto resident = graph.read(c.text, c.budget, true);
    EXPECT_EQ(answered(), before + (c.taken ? 1 : 0));
    ASSERT_EQ(host.has_value(), resident.has_value()) << (host ? resident.error() : host.error()).message();
    if (!host) {
      EXPECT_FALSE(c.taken);
      EXPECT_EQ(resident.error().code(), host.error().code());
      EXPECT_EQ(resident.error().message(), host.error().message());
      continue;
    }
    EXPECT_EQ(resident->result.schema, host->result.schema);
    EXPECT_EQ(resident->result.batches, host->result.batches);
  }
}

}  // namespace
}  // namespace qv::cypher::resident::hop_budget_test
