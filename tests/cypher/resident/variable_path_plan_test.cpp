// Variable-length path statements on the resident route against the host,
// over the small graph of the host's own path tests: path modes, selectors,
// unbounded and zero-length steps give the host's rows in the host's order.

#include "cypher/resident/variable_path_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cypher/exec/path_fixture.h"
#include "cypher/exec/query_engine.h"
#include "cypher/resident/dispatch.h"
#include "execution/backend/host_reserve.h"
#include "execution/cpu/cpu_backend.h"
#include "graph/index/catalog.h"
#include "graph/temporal/store.h"

namespace qv::cypher::resident::variable_path_plan_test {
namespace {

using execution::ResultValue;

std::string text(const ResultValue& v) {
  if (const auto* s = v.as_scalar()) {
    if (s->kind() == types::ValueKind::Integer) return std::to_string(s->as_integer());
    if (s->kind() == types::ValueKind::Float) return fmt::format("{}", s->as_float());
    if (s->kind() == types::ValueKind::Boolean) return s->as_boolean() ? "true" : "false";
    if (s->kind() == types::ValueKind::String) return "'" + std::string(s->as_string().view()) + "'";
    return s->kind() == types::ValueKind::Null ? "null" : "scalar";
  }
  if (const auto* n = v.as_node()) return std::to_string(n->id.value);
  if (const auto* e = v.as_relationship()) return "r" + std::to_string(e->id.value);
  if (const auto* l = v.as_list()) {
    std::string out = "[";
    for (const auto& item : *l) out += text(item) + (&item == &l->back() ? "" : ",");
    return out + "]";
  }
  if (const auto* m = v.as_map()) {
    std::string out = "{";
    for (const auto& [key, item] : *m) out += key + ":" + text(item) + ",";
    return out + "}";
  }
  if (const auto* p = v.as_path()) {
    std::string out;
    for (std::size_t i = 0; i < p->nodes.size(); ++i) {
      out += std::to_string(p->nodes[i].id.value);
      if (i < p->relationships.size()) out += fmt::format("-{}-", p->relationships[i].id.value);
    }
    return out;
  }
  return "value";
}

class VariablePathPlanTest : public ::testing::Test {
 protected:
  explicit VariablePathPlanTest(graph::GraphStore graph = exec::path_fixture_store())
      : store(std::move(graph)), backend(execution::DeviceMemoryGovernor(1ULL << 30, 0)) {
    auto image = execution::ResidentProjectImage::build(types::ProjectId{}, types::Bookmark{0, store.revision()}, store,
                                                        temporal, graph::IndexCatalog{});
    EXPECT_TRUE(image) << image.error().message();
    if (image) {
      EXPECT_TRUE(backend.admit_project(std::move(*image)));
    }
  }
  ~VariablePathPlanTest() override { set_resident_route_declined_for_testing(false); }

  struct Answer {
    std::string rows;  // rows in order, "|" after each
    std::string columns;
    std::string error;
    std::size_t resident = 0;  // statements the variable path family answered
  };

  Answer run(const std::string& statement, bool declined) {
    set_resident_route_declined_for_testing(declined);
    reset_resident_route_counts_for_testing();
    exec::ExecutionContext c;
    c.graph = &store;
    c.names = &store.catalog();
    c.temporal_store = &temporal;
    c.expected_bookmark = {0, store.revision()};
    c.backend = &backend;
    c.parameters.emplace("s", ResultValue(types::ScalarValue::integer(10)));
    auto out = exec::QueryEngine::execute(statement, c);
    set_resident_route_declined_for_testing(false);
    Answer a;
    a.resident = resident_route_counts_for_testing()[static_cast<std::size_t>(ResidentFamily::VariablePath)];
    if (!out) {
      a.error = fmt::format("{}: {}", static_cast<int>(out.error().code()), out.error().message());
      return a;
    }
    for (const auto& [name, type] : out->result.schema) a.columns += name + " ";
    for (const auto& batch : out->result.batches) {
      for (std::size_t r = 0; r < batch.row_count; ++r) {
        for (const auto& column : batch.columns) a.rows += text(column.values[r]) + " ";
        a.rows += "|";
      }
    }
    return a;
  }

  // Each statement gives the host's rows on the resident route, answered
  // there as often as said (0: the host answers it).
  void expect_host_rows(const std::vector<std::pair<std::string, std::size_t>>& cases) {
    for (const auto& [statement, resident_count] : cases) {
      SCOPED_TRACE(statement);
      const Answer host = run(statement, true);
      const Answer resident = run(statement, false);
      EXPECT_EQ(host.error, "");
      EXPECT_EQ(resident.rows, host.rows);
      EXPECT_EQ(resident.columns, host.columns);
      EXPECT_EQ(resident.resident, resident_count);
    }
  }

  graph::GraphStore store;
  graph::TemporalStore temporal;
  execution::CpuBackend backend;
};

// The fixture over a graph of its own.
template <graph::GraphStore (*Make)()>
class StorePlanTest : public VariablePathPlanTest {
 protected:
  StorePlanTest() : VariablePathPlanTest(Make()) {}
};

TEST_F(VariablePathPlanTest, ModesAndSelectorsGiveTheHostsRowsInOrder) {
  const char* between = "(a {p1: 1})-[:T1*]->(b {p1: 2})";
  // Expected rows, or "*" where the host's answer alone is compared.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {fmt::format("MATCH p = {} RETURN p", between), "1-100-2 |1-101-3-102-2 |1-103-4-104-2 |1-101-3-105-4-104-2 |"},
      {fmt::format("MATCH p = ANY {} RETURN p", between), "1-100-2 |"},
      {fmt::format("MATCH p = ALL SHORTEST {} RETURN p", between), "1-100-2 |"},
      {fmt::format("MATCH p = SHORTEST 2 {} RETURN p", between), "1-100-2 |1-101-3-102-2 |"},
      {fmt::format("MATCH p = SHORTEST 2 GROUPS {} RETURN p", between), "1-100-2 |1-101-3-102-2 |1-103-4-104-2 |"},
      // One group per (start, end) pair, the groups' paths in path order.
      {"MATCH p = ANY SHORTEST (a {p1: 1})-[:T1*]->(b) RETURN p", "1-100-2 |1-101-3 |1-103-4 |"},
      {"MATCH p = ALL SHORTEST (a)-[:T1*]->(b) RETURN p", "1-100-2 |1-101-3 |1-103-4 |3-102-2 |3-105-4 |4-104-2 |"},
      {"MATCH p = SHORTEST 1 (a)-[:T1*]-(b {p1: 2}) RETURN count(*) AS n", "4 |"},
      {"MATCH p = ANY SHORTEST (a {p1: 1})-[*]->(b) RETURN b LIMIT 2", "2 |3 |"},
      {"MATCH p = (a:L1 {p1: 1})-[*0..1]->(b:L1) RETURN p", "1 |1-100-2 |"},
      {"MATCH p = (a {p1: 1})-[:T1*2..2]->(b {p1: 2}) RETURN p", "1-101-3-102-2 |1-103-4-104-2 |"},
      {"MATCH p = (a)-[*3..2]->(b) RETURN p", ""},
      // Acyclic paths never come back to a node, so the self loop is out;
      // different relationships take it once.
      {"MATCH p = ACYCLIC (a {p1: 3})-[*1..3]->(b {p1: 3}) RETURN p", ""},
      {"MATCH p = ACYCLIC (a {p1: 3})-[*0..]->(b) RETURN p", "3 |3-102-2 |3-105-4 |3-105-4-104-2 |"},
      {"MATCH p = (a {p1: 3})-[*0..]->(b) RETURN p",
       "3 |3-102-2 |3-106-3 |3-105-4 |3-106-3-102-2 |3-106-3-105-4 |3-105-4-104-2 |3-106-3-105-4-104-2 |"},
      {"MATCH p = (a {p1: 3})-[:T2*1..3]->(b) RETURN p", "3-106-3 |"},
      {"MATCH p = ACYCLIC (a)-[*]-(b {p1: 4}) RETURN count(p) AS n", "*"},
      {"MATCH p = ANY SHORTEST (a {p1: 2})-[*2..5]-(b) RETURN p, length(p)", "*"},
      // Node maps past the first hop hold on the rows before the selector.
      {"MATCH p = ANY (a {p1: 1})-[:T1*]->(b {p1: 4}) RETURN p", "1-103-4 |"},
      {"MATCH p = (a)-[:T1*1..2]->(b {p1: 2.0})-[:T1*0..1]->(c) RETURN p", "*"},
      {"MATCH p = (a)-[:T1*]->(b {p1: null}) RETURN p", ""},
      {"MATCH p = (a)-[:T1*]->(b {p9: 1}) RETURN p", ""},
      // Relationship maps hold on every relationship of their step.
      {"MATCH p = (a {p1: 1})-[:T1*1..2 {p1: 5}]->(b) RETURN p", "1-100-2 |"},
      {"MATCH p = (a)-[*0..2 {p1: 5.0}]->(b {p1: 2}) RETURN p", "2 |1-100-2 |"},
      {"MATCH p = (a)-[*1..2 {p1: 5, p2: 'x'}]->(b) RETURN p", ""},
      {"MATCH p = (a)-[*1..2 {p9: 5}]->(b) RETURN p", ""},
      {"MATCH p = (a)-[*1..2 {p1: null}]->(b) RETURN p", ""},
  };
  for (const auto& [statement, rows] : cases) {
    SCOPED_TRACE(statement);
    const Answer host = run(statement, true);
    const Answer resident = run(statement, false);
    EXPECT_EQ(host.error, "");
    if (rows != "*") {
      EXPECT_EQ(host.rows, rows);
    }
    EXPECT_EQ(resident.rows, host.rows);
    EXPECT_EQ(resident.resident, 1u);
  }
}

// Paths grouped by length in the backend: one row per length in the
// query's order, each list in the host's path order.
TEST_F(VariablePathPlanTest, PathsGroupedByLengthGiveTheHostsLists) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"MATCH p = (a)-[*]->(b) RETURN collect(nodes(p)) AS x, length(p) AS y ORDER BY y", 1},
      {"MATCH q = (s:L1 {p1: 1})-[*1..]->(t) RETURN length(q) AS n, COLLECT(NODES(q)) AS l ORDER BY n DESC", 1},
      {"MATCH p = (a {p1: 3})-[*]->(b) RETURN collect(nodes(p)) AS x, length(p) AS y ORDER BY y DESC LIMIT 2", 1},
      {"MATCH p = (a)-[*]->(b) RETURN collect(nodes(p)) AS x, length(p) AS y ORDER BY y LIMIT 0", 1},
      {"MATCH p = (a:L1 {p1: 2})-[*]->(b) RETURN collect(nodes(p)) AS x, length(p) AS y ORDER BY y", 1},
      // Other steps, lists and orders are the host's.
      {"MATCH p = (a)-[*0..]->(b) RETURN collect(nodes(p)) AS x, length(p) AS y ORDER BY y", 0},
      {"MATCH p = (a)-[:T1*]->(b) RETURN collect(nodes(p)) AS x, length(p) AS y ORDER BY y", 0},
      {"MATCH p = (a)-[*]->(b:L1) RETURN collect(nodes(p)) AS x, length(p) AS y ORDER BY y", 0},
      {"MATCH p = (a)-[*]-(b) RETURN collect(nodes(p)) AS x, length(p) AS y ORDER BY y", 0},
      {"MATCH p = (a)-[*]->(b) RETURN collect(relationships(p)) AS x, length(p) AS y ORDER BY y", 0},
      {"MATCH p = (a)-[*]->(b) RETURN collect(DISTINCT nodes(p)) AS x, length(p) AS y ORDER BY y", 0},
      {"MATCH p = ACYCLIC (a)-[*]->(b) RETURN collect(nodes(p)) AS x, length(p) AS y ORDER BY y", 0},
  };
  expect_host_rows(cases);
  EXPECT_EQ(run("MATCH p = (a {p1: 3})-[*]->(b) RETURN collect(nodes(p)) AS x, length(p) AS y ORDER BY y", false).rows,
            "[[3,2],[3,3],[3,4]] 1 |[[3,3,2],[3,3,4],[3,4,2]] 2 |[[3,3,4,2]] 3 |");
}

// Lengths averaged per end node in the backend, in the host's group order.
TEST_F(VariablePathPlanTest, AverageLengthsPerEndNodeGiveTheHostsRows) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"MATCH p = (a)-[*]->(m) RETURN m, avg(length(p))", 1},
      {"MATCH q = (s:L1)-[:T1*1..]->(t) RETURN avg(length(q)) AS mean, t", 1},
      {"MATCH p = (a {p1: 3})-[*]->(m:L1) RETURN m, avg(length(p)) AS x", 1},
      {"MATCH p = (a)-[:Nowhere*]->(m) RETURN m, avg(length(p))", 0},
      {"MATCH p = (a)-[*2..]->(m) RETURN m, avg(length(p))", 0},
      {"MATCH p = (a)-[*]-(m) RETURN m, avg(length(p))", 0},
      {"MATCH p = (a)-[*]->(m) RETURN a, avg(length(p))", 0},
  };
  expect_host_rows(cases);
  // Into B from C: 3-102-2, 3-106-3-102-2, 3-105-4-104-2 and
  // 3-106-3-105-4-104-2.
  EXPECT_EQ(run("MATCH p = (a {p1: 3})-[*]->(m:L1) RETURN m, avg(length(p)) AS x", false).rows, "2 2 |");
}

// Aggregating shapes the backend computes whole: minimum lengths per
// endpoint pair grouped again, counts of paths through well-connected middle
// nodes, and counts of paths through a relationship an earlier MATCH bound.
// Each gives the host's rows; the shapes beside them stay on the host.
TEST_F(VariablePathPlanTest, SealedAggregatesGiveTheHostsRows) {
  const std::string minimum = "WHERE a <> b WITH a, b, min(length(p)) AS m RETURN a.p1, collect(b.p1), m";
  auto middle = [](const std::string& key, const std::string& text) {
    return "WITH g, count(*) AS c WHERE c > 1 WITH g WHERE g." + key + " <> '" + text + "' RETURN count(*) AS n";
  };
  const std::string around = "MATCH p = (n)-[*0..1]-()-[r]-()-[*0..1]-(m) RETURN count(p) AS n";
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"MATCH p = (a:L1 {p1: 1})-[:T1*]->(b:L1) " + minimum, 1},
      {"MATCH p = (a)-[*]->(b) " + minimum, 1},
      {"MATCH p = (a)-[:T1*1..]->(b) WHERE b <> a WITH b, a, min(length(p)) AS m RETURN m, collect(b.p1) AS l, a.p1",
       1},
      // A key no node holds: one null group, empty lists.
      {"MATCH p = (a)-[*]->(b) WHERE a <> b WITH a, b, min(length(p)) AS m RETURN a.p2, collect(b.p2), m", 1},
      {"MATCH p = (a)-[*]->(b) WITH a, b, min(length(p)) AS m RETURN a.p1, collect(b.p1), m", 0},
      {"MATCH p = (a)-[*]-(b) " + minimum, 0},
      {"MATCH p = (a)-[*2..]->(b) " + minimum, 0},
      // An integer differs from the excluded text and is counted; a missing
      // value is not.
      {"MATCH (s {p1: 1})--(g)-->() " + middle("p1", "abcdefgh"), 1},
      {"MATCH (s)--(g)-->() " + middle("p1", "abcdefgh"), 1},
      {"MATCH (s:L1)--(g)-->() " + middle("p2", "abcdefgh"), 1},
      {"MATCH (s)--(g)-->() " + middle("p1", "abc"), 0},
      {"MATCH (s)--(g)-->() WITH g, count(*) AS c WHERE c > 2 WITH g WHERE g.p1 <> 'abcdefgh' RETURN count(*)", 0},
      {"MATCH (s)-->(g)-->() " + middle("p1", "abcdefgh"), 0},
      // The self loop counts once, every other relationship twice.
      {"MATCH ()-[r:T1]-() " + around, 1},
      {"MATCH ()-[r:T2]-() " + around, 1},
      {"MATCH ()-[r]-() " + around, 1},
      {"MATCH ()-[r:Nowhere]-() " + around, 1},
      {"MATCH ()-[r:T1]-() MATCH (n)-[r]-()-[:T1*0..2]->(m) RETURN count(*) AS n", 1},
      {"MATCH ()-[r]->() " + around, 0},
      {"MATCH (x)-[r]-() " + around, 0},
      // Paths as grouping keys: every trail its own group, in key order.
      {"MATCH p = ()-[*1..]->() WITH count(*) AS c, p AS q RETURN nodes(q)", 1},
      {"MATCH p = (a {p1: 3})-[*0..2]-(b) WITH p AS q, count(*) AS c RETURN q, length(q) AS n", 1},
      {"MATCH p = (a)-[*0..1]->()-[*0..1]->(b) WITH count(*) AS c, p AS q RETURN nodes(q)", 0},
      {"MATCH p = ()-[*1..]->() WITH count(*) AS c, p AS q RETURN nodes(q), c", 0},
      // Relationships as grouping keys, matched again.
      {"MATCH (a)-[r]->(b) WITH a, r AS k, b, count(*) AS c MATCH (a)-[k]->(b) RETURN k", 1},
      {"MATCH (a)<-[r:T1]-(b:L1) WITH b, r AS k, a, count(*) AS c MATCH (b)-[k]->(a) RETURN k AS x", 1},
      {"MATCH ()-[r]->() WITH r AS k, count(*) AS c MATCH ()-[k]->() RETURN k", 1},
      {"MATCH (a)-[r]-(b) WITH a, r AS k, b, count(*) AS c MATCH (a)-[k]->(b) RETURN k", 0},
      {"MATCH (a)-[r]->(b) WITH a, r AS k, b, count(*) AS c MATCH (b)-[k]->(a) RETURN k", 0},
      // A relationship property summed over the product with every
      // one-hop path: the sum times the number of those paths.
      {"MATCH ()-->() WITH 1 AS x MATCH ()-[r]->()<--() RETURN sum(r.p1)", 1},
      {"MATCH ()<--() WITH 1 AS x, 'a' AS y MATCH (s)-[r]->(m)<--(t) RETURN sum(r.p1) AS total", 1},
      // No relationship holds p2: a sum over no values is 0.
      {"MATCH ()-->() WITH 1 AS x MATCH ()-[r]->()<--() RETURN sum(r.p2)", 1},
      {"MATCH ()-->() WITH 1 AS x MATCH ()-[r]->()<--() RETURN sum(r.p9)", 0},
      {"MATCH ()--() WITH 1 AS x MATCH ()-[r]->()<--() RETURN sum(r.p1)", 0},
      {"MATCH ()-->() WITH DISTINCT 1 AS x MATCH ()-[r]->()<--() RETURN sum(r.p1)", 0},
      {"MATCH ()-->() WITH 1 AS x MATCH ()-[r:T1]->()<--() RETURN sum(r.p1)", 0},
      // A second relationship or node of the label leaves the order open.
      {"MATCH (a)-->(b) RETURN DISTINCT b ORDER BY b.p1", 0},
      {"MATCH (n:L1) WITH n ORDER BY n.p1 LIMIT 1 MATCH (n)-->() RETURN n", 0},
  };
  expect_host_rows(cases);
  EXPECT_EQ(run("MATCH p = (a:L1 {p1: 1})-[:T1*]->(b:L1) " + minimum, false).rows, "1 [2] 1 |");
  // r = 100 (p1 = 5) meets 102 and 104 at B; seven one-hop paths.
  EXPECT_EQ(run("MATCH ()-->() WITH 1 AS x MATCH ()-[r]->()<--() RETURN sum(r.p1)", false).rows, "70 |");
}

// Counts of path rows: no publication counts 0, the unmatched row of an
// OPTIONAL MATCH counts once, and zero-length paths count as paths.
TEST_F(VariablePathPlanTest, PathCountsGiveTheHostsCount) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"MATCH p = (a {p1: 9})-[*]->(b) RETURN count(*) AS n", "0 |"},
      {"MATCH p = (a {p1: 1})-[:T1*]->(b {p1: 2}) RETURN count(*) AS n", "4 |"},
      {"MATCH p = (a {p1: 2})-[*0..]->(b) RETURN count(*) AS n", "1 |"},
      {"MATCH (a {p1: 2}) OPTIONAL MATCH p = (a)-[*]->(b) RETURN count(*) AS n", "1 |"},
  };
  for (const auto& [statement, rows] : cases) {
    SCOPED_TRACE(statement);
    const Answer host = run(statement, true);
    const Answer resident = run(statement, false);
    EXPECT_EQ(host.rows, rows);
    EXPECT_EQ(resident.rows, host.rows);
    EXPECT_EQ(resident.error, host.error);
    EXPECT_EQ(resident.resident, 1u);
  }
}

// A host short of memory cannot hold the program's paths either: the family
// is not offered them, and the host answers what it would have.
TEST_F(VariablePathPlanTest, APathCountTheHostCannotSpareIsTheHosts) {
  struct Restore {
    execution::HostReserveProbe previous = execution::set_host_reserve_probe([](std::uint64_t) { return false; });
    ~Restore() { execution::set_host_reserve_probe(previous); }
  } short_of_memory;
  for (const char* statement : {"MATCH p = (a {p1: 1})-[:T1*]->(b {p1: 2}) RETURN count(*) AS n",
                                "MATCH p = (a {p1: 2})-[*0..]->(b) RETURN count(*) AS n"}) {
    SCOPED_TRACE(statement);
    const Answer host = run(statement, true);
    const Answer resident = run(statement, false);
    EXPECT_EQ(host.error, "");
    EXPECT_EQ(resident.rows, host.rows);
    EXPECT_EQ(resident.resident, 0u);
  }
}

// RETURN * names every variable of the pattern; count(r) of a relationship
// variable counts the path rows.
TEST_F(VariablePathPlanTest, WildcardsAndRelationshipCountsGiveTheHostsColumns) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"MATCH p = (a {p1: 1})-[r:T1*]->(b) RETURN *", 1},
      {"MATCH (z {p1: 1})-[*1..2]->(b) RETURN *, b.p1 AS x", 1},
      {"MATCH (a {p1: 3})-[*0..1]->(m)-[:T1*1..2]->(b) RETURN *", 1},
      {"MATCH (a)-[r*1..2]->(b) RETURN count(r) AS n", 1},
      {"MATCH (a)-[*1..2]->(b)-[s]->(c) RETURN count(s)", 1},
      {"MATCH (a)-[r*1..2]->(b) RETURN count(DISTINCT r)", 0},
      // A relationship of a fixed step has no column of its own here.
      {"MATCH (a)-[r*1..2]->(b)-[s]->(c) RETURN *", 0},
  };
  expect_host_rows(cases);
  EXPECT_EQ(run("MATCH p = (a {p1: 1})-[r:T1*1..1]->(b) RETURN *", false).columns, "a b p r ");
}

// A path from a start (and to a terminal) that earlier MATCH clauses bound:
// per pair of bound nodes its paths, and under OPTIONAL one null row where
// none passes the WHERE.
TEST_F(VariablePathPlanTest, BoundEndpointsGiveTheHostsRowsPerPair) {
  const std::string pairs = "MATCH (a:L1), (b:L1) ";
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      // The WHERE belongs to the OPTIONAL MATCH: no path passes it, so every
      // pair keeps its null row.
      {pairs + "OPTIONAL MATCH (a)-[r*1..]-(b) WHERE r IS NULL AND a <> b RETURN b", 1},
      {pairs + "OPTIONAL MATCH (a)-[r*1..]-(b) WHERE a <> b AND r IS NOT NULL RETURN a, b, r", 1},
      {pairs + "OPTIONAL MATCH (a)-[r*1..2]->(b) RETURN a, b, r", 1},
      {pairs + "OPTIONAL MATCH p = (a)-[*0..1]-(b) WHERE b = a RETURN a, b, p", 1},
      {pairs + "OPTIONAL MATCH p = (a)-[r*1..2]->(b) RETURN *", 1},
      {pairs + "OPTIONAL MATCH (a)-[r*]->(b) RETURN count(*) AS n", 1},
      {pairs + "OPTIONAL MATCH (a)-[r*]->(b) RETURN count(b) AS n", 1},
      {pairs + "OPTIONAL MATCH (a)-[r*]->(b) RETURN a.p1, b LIMIT 3", 1},
      {pairs + "MATCH p = (a)-[*]-(b) WHERE a <> b RETURN p", 1},
      {pairs + "MATCH p = (a)-[*]-(b) WHERE a = b AND a <> b RETURN p", 1},
      {"MATCH (a:L1) MATCH (b:L1) OPTIONAL MATCH p = (a)-[:T1*]->(m)-[*0..1]->(b) RETURN a, m, b, p", 1},
      {"MATCH (a {p1: 3}), (b:L1) OPTIONAL MATCH p = (a)-[*]->(b) RETURN b, p", 1},
      // Without a terminal: per start its paths, or its null row.
      {"MATCH (a:L1) OPTIONAL MATCH p = (a)-[*1..2]->(c) RETURN a, c, length(p)", 1},
      {"MATCH (a) OPTIONAL MATCH p = (a)-[*1..2]->(a) RETURN a, p", 1},
      {"MATCH (a:L1) MATCH (a)-[*1..2]-(c) WHERE a <> c RETURN a, c", 1},
      // The host's: a count that may meet a null path, other filters, a
      // terminal map of another kind, a path that starts at the terminal.
      {pairs + "OPTIONAL MATCH (a)-[r*]->(b) RETURN count(r) AS n", 0},
      {pairs + "OPTIONAL MATCH (a)-[r*]->(b) WHERE a.p1 = 1 RETURN a, b", 0},
      {"MATCH (a:L1), (b {p1: 2}) OPTIONAL MATCH (a)-[r*]->(b) RETURN a, b", 0},
      {pairs + "OPTIONAL MATCH (b)-[r*]->(a) RETURN a, b", 0},
  };
  expect_host_rows(cases);
  EXPECT_EQ(run(pairs + "OPTIONAL MATCH (a)-[r*1..]-(b) WHERE r IS NULL AND a <> b RETURN b", false).rows,
            "1 |2 |1 |2 |");
}

// A WITH keeps the first two-hop trail's relationships as a list and a
// second MATCH walks them again: from its start to its end, or the other
// way round, which only a trail back to its start allows.
TEST_F(VariablePathPlanTest, RelationshipListRematchGivesTheHostsFirstTrail) {
  const std::string with = "MATCH (a)-[r1]->()-[r2]->(b) WITH [r1, r2] AS rs, a AS x, b AS y LIMIT 1 ";
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {with + "MATCH (x)-[rs*1..]->(y) RETURN x, y", 1},
      {with + "MATCH (x)-[rs*]->(y) RETURN y, x", 1},
      {with + "MATCH (y)-[rs*1..]->(x) RETURN y, x", 1},
      {"MATCH ()-[r1]->()-[r2]->() WITH [r1, r2] AS rs LIMIT 1 MATCH (s)-[rs*1..]->(t) RETURN s, t", 1},
      {"MATCH (a:L1)-[r1]->()-[r2:T1]->(b) WITH [r1, r2] AS l, a AS x, b AS y LIMIT 1 "
       "MATCH (x)-[l*2..]->(y) RETURN x, y",
       1},
      {"MATCH (a)-[r1:T2]->()-[r2]->(b) WITH [r1, r2] AS rs, a AS x, b AS y LIMIT 1 "
       "MATCH (x)-[rs*1..]->(y) RETURN x, y",
       1},
      // Another count, order, direction or bound is the host's.
      {"MATCH (a)-[r1]->()-[r2]->(b) WITH [r1, r2] AS rs, a AS x, b AS y LIMIT 2 MATCH (x)-[rs*1..]->(y) RETURN x, y",
       0},
      {"MATCH (a)-[r1]->()-[r2]->(b) WITH [r2, r1] AS rs, a AS x, b AS y LIMIT 1 MATCH (x)-[rs*1..]->(y) RETURN x, y",
       0},
      {with + "MATCH (x)<-[rs*1..]-(y) RETURN x, y", 0},
      {with + "MATCH (x)-[rs*1..1]->(y) RETURN x, y", 0},
      {"MATCH (a)<-[r1]-()-[r2]->(b) WITH [r1, r2] AS rs, a AS x, b AS y LIMIT 1 MATCH (x)-[rs*1..]->(y) RETURN x, y",
       0},
  };
  expect_host_rows(cases);
  EXPECT_EQ(run(with + "MATCH (x)-[rs*1..]->(y) RETURN x, y", false).rows, "1 2 |");
  EXPECT_EQ(run(with + "MATCH (y)-[rs*1..]->(x) RETURN y, x", false).rows, "");
}

// Every pair of a one-hop path out of an L1 node and one into an L1 node,
// except the pair that shares relationship 100: the host's MATCH keeps its
// relationships apart, so no pair holds equal paths.
TEST_F(VariablePathPlanTest, IndependentPathEqualityGivesTheHostsPairs) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"MATCH p1 = (:L1)-->(), p2 = (:L1)<--() RETURN p1 = p2", 1},
      {"MATCH q = (:L1)-->(), p = (:L1)<--() RETURN p = q AS same", 1},
      {"MATCH p1 = (:L1)-->(), p2 = (:L2)<--() RETURN p1 = p2", 0},
      {"MATCH p1 = (:L1)-[:T1]->(), p2 = (:L1)<--() RETURN p1 = p2", 0},
      {"MATCH p1 = (:L1)-->() MATCH p2 = (:L1)<--() RETURN p1 = p2", 0},
      {"MATCH p1 = (:L1)-->(), p2 = (:L1)<--() RETURN p1 <> p2", 0},
  };
  expect_host_rows(cases);
  const auto rows = run("MATCH p1 = (:L1)-->(), p2 = (:L1)<--() RETURN p1 = p2", false).rows;
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '|'), 8);
}

// One relationship (1 -> 2) and one L1 node among three: the shapes whose
// order a single node or relationship decides run on the backend, and stay
// on the host once a second one exists.
graph::GraphStore single_relationship_store() {
  namespace st = qv::graph::store_test;
  namespace mu = qv::graph::mutation;
  graph::GraphStore g = st::declared_store();
  for (std::uint64_t id = 1; id <= 3; ++id) {
    EXPECT_TRUE(g.apply(
        mu::InsertNode{st::node(id, {st::L(id == 1 ? 1 : 2)}, {{st::P(1), st::I(static_cast<std::int64_t>(id))}})}));
  }
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(100, 1, 2)}));
  return g;
}

using SingleRelationshipPlanTest = StorePlanTest<single_relationship_store>;

// One path, one value of each kind: the kinds alone order them, both ways,
// under a LIMIT too; a second relationship leaves it to the host.
TEST_F(SingleRelationshipPlanTest, MixedTypeOrderGivesTheHostsValues) {
  const std::string unwind =
      "MATCH p = (n:L1)-[r:T1]->() UNWIND [n, r, p, 1.5, ['list'], 'text', null, false, 0.0 / 0.0, {a: 'map'}] AS ";
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {unwind + "types WITH types ORDER BY types RETURN types", 1},
      {unwind + "types WITH types ORDER BY types DESC RETURN types", 1},
      {unwind + "v WITH v ORDER BY v LIMIT 5 RETURN v", 1},
      {unwind + "v WITH v ORDER BY v DESC LIMIT 3 RETURN v", 1},
      {"MATCH p = (n:L1)-[r:T1]->() UNWIND [n, r, p, 1.5, [1], 'text', null, false, 0.0 / 0.0, {a: 'map'}] AS t "
       "WITH t ORDER BY t RETURN t",
       0},
      {"MATCH q = (m)-[e]->() UNWIND [m, e, q, -2.0, ['x'], '', null, true, 0.0 / 0.0, {k: 'v'}] AS t "
       "WITH t ORDER BY t RETURN t",
       1},
      {"MATCH p = (n:L1)-[r:T1]->() UNWIND [n, r, p, 1.5, ['list'], 'text', null, false, 1.0 / 0.0, {a: 'map'}] AS t "
       "WITH t ORDER BY t RETURN t",
       0},
      {unwind + "types WITH types ORDER BY types LIMIT 11 RETURN types", 0},
  };
  expect_host_rows(cases);
  EXPECT_EQ(run(unwind + "types WITH types ORDER BY types RETURN types", false).rows,
            "{a:'map',} |1 |r100 |['list'] |1-100-2 |'text' |false |1.5 |nan |null |");
}

TEST_F(SingleRelationshipPlanTest, SingletonShapesGiveTheHostsRows) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"MATCH (a)-->(b) RETURN DISTINCT b ORDER BY b.p1", 1},
      {"MATCH (a)<--(b) RETURN DISTINCT a ORDER BY a.p1 DESC", 1},
      {"MATCH (a)-->(b:L1) RETURN DISTINCT a ORDER BY a.p1", 1},
      {"MATCH (a)--(b) RETURN DISTINCT b ORDER BY b.p1", 0},
      {"MATCH (n:L1) WITH n ORDER BY n.p1 LIMIT 1 MATCH (n)-->() RETURN n", 1},
      {"MATCH (n:L1) WITH n ORDER BY n.p1 DESC LIMIT 1 MATCH (n)<--(m) RETURN n", 1},
      {"MATCH (n:L2) WITH n ORDER BY n.p1 LIMIT 1 MATCH (n)-->() RETURN n", 0},
      // No two relationships meet: no rows to sum.
      {"MATCH ()-->() WITH 1 AS x MATCH ()-[r]->()<--() RETURN sum(r.p1)", 1},
  };
  expect_host_rows(cases);
  EXPECT_EQ(run("MATCH (a)-->(b) RETURN DISTINCT b ORDER BY b.p1", false).rows, "2 |");
}

// Two relationships into node 2 holding the values; the sum of a float or
// past the integer range is the host's, its error included.
graph::GraphStore meeting_store(types::ScalarValue first, types::ScalarValue second) {
  namespace st = qv::graph::store_test;
  namespace mu = qv::graph::mutation;
  graph::GraphStore g = st::declared_store();
  for (std::uint64_t id = 1; id <= 3; ++id) EXPECT_TRUE(g.apply(mu::InsertNode{st::node(id, {}, {})}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(100, 1, 2, 1, {{st::P(1), std::move(first)}})}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(101, 3, 2, 1, {{st::P(1), std::move(second)}})}));
  return g;
}

TEST(VariablePathSumTest, OtherValuesAndOverflowsGiveTheHostsAnswer) {
  using types::ScalarValue;
  const std::string statement = "MATCH ()-->() WITH 1 AS x MATCH ()-[r]->()<--() RETURN sum(r.p1) AS s";
  struct Case {
    ScalarValue first, second;
    std::size_t resident;
  };
  const std::vector<Case> cases = {
      {ScalarValue::integer(3), ScalarValue::null(), 1},
      {ScalarValue::integer(INT64_MAX / 2 - 1), ScalarValue::integer(1), 1},
      {ScalarValue::float_(2.5), ScalarValue::integer(4), 0},
      {ScalarValue::integer(INT64_MAX), ScalarValue::integer(1), 0},
      {ScalarValue::integer(INT64_MAX / 2), ScalarValue::integer(2), 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    struct Fixture : VariablePathPlanTest {
      explicit Fixture(graph::GraphStore g) : VariablePathPlanTest(std::move(g)) {}
      using VariablePathPlanTest::run;
      void TestBody() override {}
    } f(meeting_store(c.first, c.second));
    SCOPED_TRACE(i);
    const auto host = f.run(statement, true);
    const auto resident = f.run(statement, false);
    EXPECT_EQ(resident.rows, host.rows);
    EXPECT_EQ(resident.error, host.error);
    EXPECT_EQ(resident.resident, c.resident);
  }
}

// 1 -> 2 -> 1: the first two-hop trail returns to its start, so the
// list walks from its end too.
graph::GraphStore two_cycle_store() {
  namespace st = qv::graph::store_test;
  namespace mu = qv::graph::mutation;
  graph::GraphStore g = st::declared_store();
  for (std::uint64_t id = 1; id <= 3; ++id) EXPECT_TRUE(g.apply(mu::InsertNode{st::node(id, {}, {})}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(100, 1, 2)}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(101, 2, 1)}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(102, 2, 3)}));
  return g;
}

using TwoCyclePlanTest = StorePlanTest<two_cycle_store>;

TEST_F(TwoCyclePlanTest, RelationshipListRematchFromTheEndKeepsATrailBackToItsStart) {
  const std::string with = "MATCH (a)-[r1]->()-[r2]->(b) WITH [r1, r2] AS rs, a AS x, b AS y LIMIT 1 ";
  expect_host_rows({{with + "MATCH (y)-[rs*1..]->(x) RETURN y, x", 1}, {with + "MATCH (x)-[rs*]->(y) RETURN x, y", 1}});
  EXPECT_EQ(run(with + "MATCH (y)-[rs*1..]->(x) RETURN x, y", false).rows, "1 1 |");
}

// A T1 cycle 1 -> 2 -> 3 -> 1 (1 and 3 L1, 2 and 3 L2), 4 -> 5 by T1 and
// back by T2, 1 -> 4 by T2; p1 = 1 on 1, 3 and 5. `extra` is one more
// property pair on node 4.
graph::GraphStore disjunction_store(std::vector<graph::PropertyPair> extra = {}) {
  namespace st = qv::graph::store_test;
  namespace mu = qv::graph::mutation;
  graph::GraphStore g = st::declared_store();
  const std::vector<std::vector<graph::StoreLabelId>> labels = {
      {st::L(1)}, {st::L(2)}, {st::L(1), st::L(2)}, {st::L(2)}, {}};
  const std::vector<std::int64_t> p1 = {1, 2, 1, 4, 1};
  for (std::size_t i = 0; i < labels.size(); ++i) {
    std::vector<graph::PropertyPair> props = {{st::P(1), st::I(p1[i])}};
    if (i == 3) props.insert(props.end(), extra.begin(), extra.end());
    EXPECT_TRUE(g.apply(mu::InsertNode{st::node(i + 1, labels[i], std::move(props))}));
  }
  for (const auto& [id, from, to, type] : std::vector<std::array<std::uint64_t, 4>>{
           {100, 1, 2, 1}, {101, 2, 3, 1}, {102, 3, 1, 1}, {103, 4, 5, 1}, {104, 5, 4, 2}, {105, 1, 4, 2}}) {
    EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(id, from, to, type)}));
  }
  return g;
}

graph::GraphStore plain_disjunction_store() { return disjunction_store(); }
using DisjunctionPlanTest = StorePlanTest<plain_disjunction_store>;

// A pair passes by its start's integer and a one-hop path, or by a walk of
// any length to an end with the other label; a start is its own end only
// over a cycle.
TEST_F(DisjunctionPlanTest, CorrelatedPathDisjunctionGivesTheHostsNodesInOrder) {
  const std::string hop = "(a)-[:T1]->(b:L2)", walk = "(a)-[:T1*]->(b:L1)";
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"MATCH (a), (b) WHERE (a.p1 = 1 AND " + hop + ") OR " + walk + " RETURN DISTINCT b", 1},
      {"MATCH (a), (b) WITH a, b WHERE (a.p1 = 1 AND " + hop + ") OR " + walk + " RETURN DISTINCT b", 1},
      {"MATCH (x), (y) WHERE (x)-[:T1*]->(y:L2) OR ((x)-[:T1]->(y:L1) AND 2 = x.p1) RETURN DISTINCT y", 1},
      {"MATCH (a), (b) WHERE (a.p1 = 2 AND " + hop + ") OR (a)-[:T1*]->(b:Missing) RETURN DISTINCT b", 1},
      {"MATCH (a), (b) WHERE (a.p1 = 4 AND (a)-[:T1]->(b:Missing)) OR (a)-[:T1*]->(b:L2) RETURN DISTINCT b", 1},
      // Other types, bounds, keys or projections are the host's.
      {"MATCH (a), (b) WHERE (a.p1 = 1 AND " + hop + ") OR (a)-[:T2*]->(b:L1) RETURN DISTINCT b", 0},
      {"MATCH (a), (b) WHERE (a.p1 = 1 AND " + hop + ") OR (a)-[:T1*1..2]->(b:L1) RETURN DISTINCT b", 0},
      {"MATCH (a), (b) WHERE (a.p1 = 1.0 AND " + hop + ") OR " + walk + " RETURN DISTINCT b", 0},
      {"MATCH (a), (b) WHERE (a.ghost = 1 AND " + hop + ") OR " + walk + " RETURN DISTINCT b", 0},
      {"MATCH (a), (b) WHERE (a.p1 = 1 AND " + hop + ") OR " + walk + " RETURN b", 0},
      {"MATCH (a), (b) WHERE (a.p1 = 1 AND " + hop + ") AND " + walk + " RETURN DISTINCT b", 0},
  };
  expect_host_rows(cases);
  EXPECT_EQ(run("MATCH (a), (b) WHERE (a.p1 = 1 AND " + hop + ") OR " + walk + " RETURN DISTINCT b", false).rows,
            "1 |2 |3 |");
}

// A float on one node: the host's equality holds for 1.0 too, so the
// integer comparison of the backend would differ.
TEST(CorrelatedDisjunctionTest, AKeyHoldingAFloatIsTheHosts) {
  struct Fixture : VariablePathPlanTest {
    Fixture() : VariablePathPlanTest(disjunction_store({{graph::store_test::P(2), types::ScalarValue::float_(1.0)}})) {}
    using VariablePathPlanTest::expect_host_rows;
    void TestBody() override {}
  } f;
  f.expect_host_rows(
      {{"MATCH (a), (b) WHERE (a.p2 = 1 AND (a)-[:T1]->(b:L2)) OR (a)-[:T1*]->(b:L1) RETURN DISTINCT b", 0},
       {"MATCH (a), (b) WHERE (a.p1 = 1 AND (a)-[:T1]->(b:L2)) OR (a)-[:T1*]->(b:L1) RETURN DISTINCT b", 1}});
}

// Relationship keys with ties whose slot order is not the host's path
// order (101 before 104, but 2 -> 1 before 2 -> 3), an absent key and a
// float on another key.
graph::GraphStore keyed_relationships_store() {
  namespace st = qv::graph::store_test;
  namespace mu = qv::graph::mutation;
  graph::GraphStore g = st::declared_store();
  for (std::uint64_t id = 1; id <= 3; ++id) EXPECT_TRUE(g.apply(mu::InsertNode{st::node(id, {st::L(1)}, {})}));
  struct Edge {
    std::uint64_t id, from, to;
    std::optional<std::int64_t> key;
  };
  for (const Edge& e :
       std::vector<Edge>{{100, 1, 2, 3}, {101, 2, 3, 1}, {102, 1, 3, 3}, {103, 3, 1, std::nullopt}, {104, 2, 1, 1}}) {
    std::vector<graph::PropertyPair> props = {{st::P(2), types::ScalarValue::float_(2.5)}};
    if (e.key) props.push_back({st::P(1), st::I(*e.key)});
    EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(e.id, e.from, e.to, 1, std::move(props))}));
  }
  return g;
}

using KeyedRelationshipsPlanTest = StorePlanTest<keyed_relationships_store>;

TEST_F(KeyedRelationshipsPlanTest, OrderedRelationshipRematchGivesTheHostsOrder) {
  const std::string ordered = " WITH r AS x, r.p1 AS y ORDER BY y RETURN x AS x";
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"MATCH (a)-[r]->(b) WITH a, r, b MATCH (a)-[r]->(b)" + ordered, 1},
      {"MATCH (a:L1)<-[r:T1]-(b) WITH b, a, r MATCH (b)-[r]->(a)" + ordered, 1},
      {"MATCH (s)-[k]->(t) WITH s, k, t MATCH (s)-[k]->(t) WITH k AS rel, k.p1 AS key ORDER BY key RETURN rel", 1},
      // Another direction, order, key or rematch is the host's.
      {"MATCH (a)<-[r]-(b) WITH a, r, b MATCH (a)-[r]->(b)" + ordered, 0},
      {"MATCH (a)-[r]-(b) WITH a, r, b MATCH (a)-[r]->(b)" + ordered, 0},
      {"MATCH (a)-[r]->(b) WITH a, r, b MATCH (a)-[r]->(b) WITH r AS x, r.p1 AS y ORDER BY y DESC RETURN x AS x", 0},
      {"MATCH (a)-[r]->(b) WITH a, r, b MATCH (a)-[r]->(b) WITH r AS x, r.p2 AS y ORDER BY y RETURN x AS x", 0},
      {"MATCH (a)-[r]->(b) WITH a, r, b MATCH (a)-[r]->(b) WITH r AS x, r.ghost AS y ORDER BY y RETURN x AS x", 0},
  };
  expect_host_rows(cases);
  EXPECT_EQ(run("MATCH (a)-[r]->(b) WITH a, r, b MATCH (a)-[r]->(b)" + ordered, false).rows,
            "r104 |r101 |r100 |r102 |r103 |");
}

// Text keys with a tie and an absent key, integer dependencies and targets:
// sorted 2, 4 ('a', in scan order), 5, 1, 3 (absent last); node 2 skipped.
graph::GraphStore ordered_join_store() {
  namespace st = qv::graph::store_test;
  namespace mu = qv::graph::mutation;
  using types::ScalarValue;
  graph::GraphStore g = st::declared_store();
  struct Node {
    std::optional<std::string> key;
    std::optional<std::int64_t> dependency;
    std::int64_t target;
  };
  const std::vector<Node> nodes = {{"c", 2, 1}, {"a", 1, 2}, {std::nullopt, 3, 1}, {"a", 4, 3}, {"b", std::nullopt, 4}};
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    std::vector<graph::PropertyPair> props = {{st::P(3), st::I(nodes[i].target)}};
    if (nodes[i].key) props.push_back({st::P(2), ScalarValue::string(*nodes[i].key)});
    if (nodes[i].dependency) props.push_back({st::P(1), st::I(*nodes[i].dependency)});
    EXPECT_TRUE(g.apply(mu::InsertNode{st::node(i + 1, {}, std::move(props))}));
  }
  return g;
}

using OrderedJoinPlanTest = StorePlanTest<ordered_join_store>;

TEST_F(OrderedJoinPlanTest, SkipOrderedJoinGivesTheHostsNodesInOrder) {
  const std::string join = "MATCH (a) WITH a.p2 AS x, a.p1 AS y ORDER BY x SKIP 1 MATCH (b) WHERE ";
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {join + "b.p3 = y RETURN DISTINCT b", 1},
      {"MATCH (n) WITH n.p2 AS k, n.p1 AS d ORDER BY k SKIP 1 MATCH (m) WHERE d = m.p3 RETURN DISTINCT m", 1},
      {join + "b.p3 = y RETURN b", 0},
      {join + "b.p3 > y RETURN DISTINCT b", 0},
      {"MATCH (a) WITH a.p2 AS x, a.p1 AS y ORDER BY x DESC SKIP 1 MATCH (b) WHERE b.p3 = y RETURN DISTINCT b", 0},
      {"MATCH (a) WITH a.p2 AS x, a.p1 AS y ORDER BY x SKIP 2 MATCH (b) WHERE b.p3 = y RETURN DISTINCT b", 0},
      // A key of another kind is the host's: the backend refuses it.
      {"MATCH (a) WITH a.p3 AS x, a.p1 AS y ORDER BY x SKIP 1 MATCH (b) WHERE b.p3 = y RETURN DISTINCT b", 0},
  };
  expect_host_rows(cases);
  EXPECT_EQ(run(join + "b.p3 = y RETURN DISTINCT b", false).rows, "5 |2 |4 |");
}

// Walks repeat relationships, which no request expresses: the host answers,
// its error included.
TEST_F(VariablePathPlanTest, WalksStayOnTheHost) {
  for (const char* statement : {"MATCH p = REPEATABLE ELEMENTS (a {p1: 3})-[:T2*2..2]->(b) RETURN p",
                                "MATCH p = REPEATABLE ELEMENTS (a)-[*]->(b) RETURN p"}) {
    SCOPED_TRACE(statement);
    const Answer host = run(statement, true);
    const Answer resident = run(statement, false);
    EXPECT_EQ(resident.rows, host.rows);
    EXPECT_EQ(resident.error, host.error);
    EXPECT_EQ(resident.resident, 0u);
  }
}

// A ring 1 - 2 - 3 - 4 - 1 with two parallel chords 2 - 4, a second ring
// 1 - 2 - 3 - 2 - 1 over parallel relationships whose chord is the self loop
// on 2, and a ring 1 - 2 - 3 - 5 - 1 with the chord 2 - 5. p1 is 10 on 1, 30
// on 3, 20 on 2 and 4; p2 holds one float, so its column is not integers.
graph::GraphStore chord_store() {
  namespace st = qv::graph::store_test;
  namespace mu = qv::graph::mutation;
  graph::GraphStore g = st::declared_store();
  const std::vector<std::int64_t> p1 = {10, 20, 30, 20, 0};
  for (std::size_t i = 0; i < p1.size(); ++i) {
    std::vector<graph::PropertyPair> props;
    if (i < 4) props.push_back({st::P(1), st::I(p1[i])});
    props.push_back(
        {st::P(2), i == 4 ? types::ScalarValue::float_(30.0) : types::ScalarValue::integer(p1[i] == 30 ? 30 : 10)});
    EXPECT_TRUE(g.apply(mu::InsertNode{st::node(i + 1, {}, std::move(props))}));
  }
  for (const auto& [id, from, to, type] : std::vector<std::array<std::uint64_t, 4>>{{100, 1, 2, 1},
                                                                                    {101, 2, 3, 1},
                                                                                    {102, 3, 4, 2},
                                                                                    {103, 4, 1, 1},
                                                                                    {104, 2, 4, 1},
                                                                                    {105, 4, 2, 2},
                                                                                    {106, 1, 2, 1},
                                                                                    {107, 3, 2, 1},
                                                                                    {108, 2, 2, 1},
                                                                                    {109, 3, 5, 1},
                                                                                    {110, 5, 1, 1},
                                                                                    {111, 2, 5, 1}}) {
    EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(id, from, to, type)}));
  }
  return g;
}

using ChordPlanTest = StorePlanTest<chord_store>;

// The rows of the statement as a sorted multiset.
std::vector<std::string> row_multiset(const std::string& rows) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t bar = rows.find('|'); bar != std::string::npos; bar = rows.find('|', from)) {
    out.push_back(rows.substr(from, bar - from));
    from = bar + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The cycle with a chord gives the host's rows (the host's cyclic join
// orders them its own way and the statement has no order), one per cycle
// and chord: parallel chords twice, a self loop chord once.
TEST_F(ChordPlanTest, CycleChordGivesTheHostsRows) {
  const std::string ring = "MATCH (a)--(b)--(c)--(d)--(a), (b)--(d) ";
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {ring + "WHERE a.p1 = 10 AND c.p1 = 30 RETURN d", 1},
      {ring + "WHERE 30 = c.p1 AND a.p1 = 10 RETURN d", 1},
      {ring + "WHERE a.p1 = 10 AND c.p1 = 30 RETURN b", 1},
      {ring + "WHERE a.p1 = 10 AND c.p1 = 30 RETURN d AS x", 1},
      {ring + "WHERE a.p1 = 20 AND c.p1 = 20 RETURN d", 1},
      {"MATCH (d)--(b), (a)--(b)--(c)--(d)--(a) WHERE a.p1 = 10 AND c.p1 = 30 RETURN d", 1},
      {"MATCH (c)--(d)--(a)--(b)--(c), (b)--(d) WHERE a.p1 = 10 AND c.p1 = 30 RETURN d", 1},
      {"MATCH (w)--(x)--(y)--(z)--(w), (x)--(z) WHERE w.p1 = $s AND y.p1 = 30 RETURN z", 1},
      // Declined: a third equality, two keys, a chord between neighbours,
      // a ring that does not close, a typed step, a float in the column.
      {ring + "WHERE a.p1 = 10 AND c.p1 = 30 AND b.p1 = 20 RETURN d", 0},
      {ring + "WHERE a.p1 = 10 AND c.p2 = 30 RETURN d", 0},
      {"MATCH (a)--(b)--(c)--(d)--(a), (a)--(b) WHERE a.p1 = 10 AND c.p1 = 30 RETURN d", 0},
      {"MATCH (a)--(b)--(c)--(d)--(e), (b)--(d) WHERE a.p1 = 10 AND c.p1 = 30 RETURN d", 0},
      {"MATCH (a)--(b)-[:T1]-(c)--(d)--(a), (b)--(d) WHERE a.p1 = 10 AND c.p1 = 30 RETURN d", 0},
      {ring + "WHERE a.p2 = 10 AND c.p2 = 30 RETURN d", 0},
  };
  for (const auto& [statement, resident_count] : cases) {
    SCOPED_TRACE(statement);
    const Answer host = run(statement, true);
    const Answer resident = run(statement, false);
    EXPECT_EQ(host.error, "");
    EXPECT_FALSE(host.rows.empty());
    EXPECT_EQ(row_multiset(resident.rows), row_multiset(host.rows));
    EXPECT_EQ(resident.columns, host.columns);
    EXPECT_EQ(resident.resident, resident_count);
  }
}

}  // namespace
}  // namespace qv::cypher::resident::variable_path_plan_test
