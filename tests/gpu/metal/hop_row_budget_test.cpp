// Aggregations and reads over hops on the three roads (the host, the CPU
// programs, the device) under the statement's row budget and under the
// device's own: the device sizes the pipeline by the statement's budget and
// admits its scratch itself, so a device whose free scratch prices fewer
// rows than the walk makes still answers, and a tight statement budget
// gives every road the host's answer, its error included.
#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <optional>
#include <string>

#include "cypher/resident/decline.h"
#include "cypher/resident/dispatch.h"
#include "cypher/resident_write_run.h"
#include "execution/backend/resident_image.h"
#include "gpu/metal/device_fixture.h"
#include "gpu/metal/metal_backend.h"

namespace qv::gpu::hop_row_budget_test {
namespace {

using types::LabelId;
using PV = graph::PropertyPair;

// Persons with `age` and `city`. The small graph: five persons and seven
// relationships, 1->2, 1->3, 1->4, 2->3, 3->1, 4->4 (a self-loop) and 5->1;
// the dense one: 40 persons, each knowing every other; the stars: 30,000
// centres each knowing three leaves of their own, so that a hop either way
// makes 180,000 rows, long enough for the host to write them across threads;
// the tied stars: 4,000 such stars with three parallel relationships from a
// centre to each leaf, so that a second hop walks runs of three rows (equal
// nodes) that the host's blocks of rows split; the mixed one: see
// mixed_graph.
enum class Shape { Small, Dense, Stars, TiedStars, Mixed };
constexpr std::uint64_t kStars = 30'000, kTiedStars = 4'000;

struct Roads : cypher::test_support::WriteGraph {
  // The device's governor, shared with the backend.
  execution::DeviceMemoryGovernor governor{std::uint64_t{1} << 30, 0};
  std::unique_ptr<MetalBackend> metal;

  explicit Roads(Shape shape = Shape::Small) {
    if (shape == Shape::Mixed) {
      mixed_graph();
    } else {
      declare({"Person"}, {"age", "city"}, {"KNOWS"});
      numbered_graph(shape);
    }
    hold_image();
    auto made = MetalBackend::with_governor(0, governor);
    EXPECT_TRUE(made) << made.error().message();
    if (!made) return;
    metal = std::move(*made);
    auto snapshot = store.snapshot();
    EXPECT_TRUE(snapshot);
    if (!snapshot) return;
    EXPECT_TRUE(metal->admit_project(
        execution::ResidentProjectImage::graph_only(types::Rc<graph::GraphSnapshot>::make(std::move(*snapshot)))));
  }

  // Twelve nodes, 3, 7 and 11 Robots (7 a Person too), the rest Persons;
  // `age` 10i, `city` i % 3 but none on 5 and 9, `team` a text of i % 4 but
  // none on 2; KNOWS and LIKES relationships with a self-loop of each type,
  // parallel ones both ways, a cycle and a node with none.
  void mixed_graph() {
    declare({"Person", "Robot"}, {"age", "city", "team"}, {"KNOWS", "LIKES"});
    for (std::uint64_t i = 1; i <= 12; ++i) {
      std::vector<LabelId> labels;
      if (i % 4 != 3 || i == 7) labels.push_back(LabelId(1));
      if (i % 4 == 3) labels.push_back(LabelId(2));
      std::vector<PV> props{PV{types::PropertyId(1), types::ScalarValue::integer(static_cast<std::int64_t>(10 * i))}};
      if (i != 5 && i != 9)
        props.push_back(PV{types::PropertyId(2), types::ScalarValue::integer(static_cast<std::int64_t>(i % 3))});
      if (i != 2) props.push_back(PV{types::PropertyId(3), types::ScalarValue::string("t" + std::to_string(i % 4))});
      node(i, std::move(labels), std::move(props));
    }
    std::uint64_t id = 1000;
    const auto link = [&](std::uint64_t from, std::uint64_t to, std::uint64_t type) {
      (void)store.apply(graph::mutation::InsertEdge{graph::EdgeInput{types::EdgeId(id++),
                                                                     types::NodeId(from),
                                                                     types::NodeId(to),
                                                                     types::RelationshipTypeId(type),
                                                                     types::Layer::OBSERVED,
                                                                     1,
                                                                     {}}});
    };
    for (const auto& [from, to, type] :
         {std::tuple{1, 2, 1}, {1, 3, 1},   {1, 3, 2},   {1, 3, 1},  {2, 1, 2},  {2, 4, 1}, {3, 3, 1},
          {4, 4, 2},           {4, 5, 1},   {5, 6, 2},   {6, 7, 1},  {7, 1, 1},  {7, 8, 2}, {8, 9, 1},
          {9, 7, 1},           {10, 11, 2}, {11, 10, 2}, {11, 3, 1}, {12, 1, 1}, {12, 7, 2}})
      link(static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(to), static_cast<std::uint64_t>(type));
  }

  void numbered_graph(Shape shape) {
    const std::uint64_t stars = shape == Shape::Stars ? kStars : shape == Shape::TiedStars ? kTiedStars : 0;
    const std::uint64_t persons = shape == Shape::Dense ? 40 : stars != 0 ? 4 * stars : 5;
    for (std::uint64_t i = 1; i <= persons; ++i)
      node(i, {LabelId(1)},
           {PV{types::PropertyId(1), types::ScalarValue::integer(static_cast<std::int64_t>(10 * i))},
            PV{types::PropertyId(2), types::ScalarValue::integer(static_cast<std::int64_t>(i % 2))}});
    std::uint64_t id = 1000;
    if (shape == Shape::Dense) {
      for (std::uint64_t a = 1; a <= persons; ++a)
        for (std::uint64_t b = 1; b <= persons; ++b)
          if (a != b) edge(id++, a, b, {});
    } else if (stars != 0) {
      // Centre 4k+1 and its leaves 4k+2..4k+4.
      const int ties = shape == Shape::TiedStars ? 3 : 1;
      for (std::uint64_t k = 0; k < stars; ++k)
        for (std::uint64_t leaf = 2; leaf <= 4; ++leaf)
          for (int t = 0; t < ties; ++t) edge(id++, 4 * k + 1, 4 * k + leaf, {});
    } else {
      for (const auto& [from, to] : {std::pair{1, 2}, {1, 3}, {1, 4}, {2, 3}, {3, 1}, {4, 4}, {5, 1}})
        edge(id++, from, to, {});
    }
  }

  // Applies `changes` to the store as one revision and patches both
  // backends' images with its delta, as a commit does.
  void commit(const std::vector<graph::GraphMutation>& changes) {
    const std::uint64_t revision = store.revision() + 1;
    store.begin_device_change(revision);
    for (const graph::GraphMutation& m : changes) ASSERT_TRUE(store.apply(m));
    auto d = store.device_delta(revision);
    ASSERT_TRUE(d) << d.error().message();
    auto delta = execution::ResidentProjectDelta::of_graph(std::move(*d));
    delta.node_properties = store.nodes().properties;
    delta.bookmark = types::Bookmark{0, store.revision()};
    ASSERT_TRUE(backend->apply_project_delta(delta));
    auto applied = metal->apply_project_delta(std::move(delta));
    ASSERT_TRUE(applied) << applied.error().message();
  }

  // `device_rows`: the rows the engine prices the device's free scratch at
  // (only a device's).
  types::Result<cypher::exec::ExecutionOutput> read(const std::string& text, execution::ExecutionBackend* backend,
                                                    std::uint64_t budget, std::uint64_t device_rows) {
    cypher::exec::ExecutionContext context;
    context.graph = &store;
    context.names = &store.catalog();
    context.expected_bookmark = types::Bookmark{0, store.revision()};
    context.backend = backend;
    context.row_budget = budget;
    context.device_row_budget = backend != nullptr && backend == metal.get() ? device_rows : UINT64_MAX;
    cypher::resident::set_resident_route_declined_for_testing(backend == nullptr);
    auto out = cypher::exec::QueryEngine::execute(text, context);
    cypher::resident::set_resident_route_declined_for_testing(false);
    return out;
  }
};

std::uint64_t answered() {
  const auto counts = cypher::resident::resident_route_counts_for_testing();
  return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
}

std::uint64_t budget_declines() {
  const auto counts = cypher::resident::resident_decline_counts_for_testing();
  std::uint64_t n = 0;
  for (const auto& family : counts) n += family[static_cast<std::size_t>(cypher::resident::DeclineReason::Budget)];
  return n;
}

constexpr std::uint64_t kStatement = 4294967295ull;

struct Case {
  const char* text;
  std::uint64_t budget;       // the statement's
  std::uint64_t device_rows;  // the device's free scratch at its price a row
  bool taken;                 // by a resident family on both device roads
};

// Each road's answer is the host's, rows or error; `taken` says whether the
// CPU programs and the device answered it themselves.
void expect_roads(Roads& roads, const Case& c) {
  SCOPED_TRACE(std::string(c.text) + " under " + std::to_string(c.budget) + ", device rows " +
               std::to_string(c.device_rows));
  const auto host = roads.read(c.text, nullptr, c.budget, c.device_rows);
  for (execution::ExecutionBackend* backend : {static_cast<execution::ExecutionBackend*>(roads.backend.get()),
                                               static_cast<execution::ExecutionBackend*>(roads.metal.get())}) {
    SCOPED_TRACE(backend == roads.metal.get() ? "metal" : "cpu");
    const std::uint64_t before = answered();
    const auto road = roads.read(c.text, backend, c.budget, c.device_rows);
    EXPECT_EQ(answered(), before + (c.taken ? 1 : 0));
    ASSERT_EQ(host.has_value(), road.has_value()) << (host ? road.error().message() : host.error().message());
    if (!host) {
      EXPECT_EQ(road.error().code(), host.error().code());
      EXPECT_EQ(road.error().message(), host.error().message());
      continue;
    }
    EXPECT_EQ(road->result.schema, host->result.schema);
    EXPECT_EQ(road->result.batches, host->result.batches);
  }
}

TEST(HopRowBudget, RoadsAnswerAsTheHostUnderTheStatementsAndTheDevicesBudgets) {
  const Case cases[] = {
      // The device's scratch priced at fewer rows than the nodes, the
      // relationships or the walks: the statement's budget is what the
      // host could fail, and the device admits what it holds itself.
      {"MATCH (p:Person)-[:KNOWS]->(f:Person) RETURN p.city AS city, count(*) AS c", kStatement, 1, true},
      {"MATCH (p:Person)-[:KNOWS]->(f:Person) RETURN p.city, avg(f.age)", kStatement, 3, true},
      {"MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.city AS k, count(*) AS n, sum(b.age) AS s", kStatement, 6, true},
      {"MATCH (p:Person)-[:KNOWS]->(f:Person) RETURN p.city AS k, sum(f.age) AS s ORDER BY s DESC, k LIMIT 1",
       kStatement, 1, true},
      {"MATCH (p:Person)-[:KNOWS]->(:Person)-[:KNOWS]->(f:Person) RETURN p.city AS city, count(*) AS c", kStatement, 2,
       true},
      {"MATCH (p)<--(q)<--(f) RETURN p.age AS a, max(f.age) AS m ORDER BY a LIMIT 2", kStatement, 1, true},
      {"MATCH (a)-->(b) RETURN id(a) AS a, id(b) AS b", kStatement, 1, true},
      {"MATCH (a)-->(b)-->(c) RETURN count(*) AS walks", kStatement, 1, true},
      {"MATCH (a)--(b) WHERE b.age > 20 RETURN a.age AS a, count(*) AS c", kStatement, 4, true},
      {"MATCH (a:Person) MATCH (a)<--(b)<--(c) RETURN id(a) AS a, id(c) AS c", kStatement, 1, true},
      {"MATCH (a) OPTIONAL MATCH (a)-->(b) RETURN id(a) AS a, id(b) AS b", kStatement, 1, true},
      // A tight statement budget: the host fails where a start's walks,
      // or an operator's rows, pass it; the resident roads take only what
      // they can show the host passes, and leave the rest (its error) to it.
      {"MATCH (a)-->(b) RETURN id(a) AS a, id(b) AS b", 0, kStatement, false},
      {"MATCH (a)-->(b) RETURN id(a) AS a, id(b) AS b", 7, 1, true},
      {"MATCH (a)-->(b)-->(c) RETURN id(a) AS a, id(c) AS c", 1, kStatement, false},
      {"MATCH (a)-->(b)-->(c) RETURN id(a) AS a, id(c) AS c", 21, 1, true},
      {"MATCH (a)-->(b)-->(c) RETURN count(*) AS walks", 0, kStatement, false},
      {"MATCH (p)-->(f) RETURN p.city AS k, count(*) AS c ORDER BY c DESC LIMIT 1", 0, 1, false},
      {"MATCH (p)-->(f) RETURN p.city AS k, count(*) AS c ORDER BY c DESC LIMIT 1", 7, 1, true},
      {"MATCH (p)-->(f) RETURN p.city AS k, count(f.city) AS c, count(*) AS n", 0, 1, false},
      {"MATCH (p)-->(f) RETURN p.city AS k, count(f.city) AS c, count(*) AS n", 7, 1, true},
      {"MATCH (a) OPTIONAL MATCH (a)-->(b) RETURN id(a) AS a, id(b) AS b", 2, kStatement, false},
      {"MATCH (a) OPTIONAL MATCH (a)-->(b) RETURN id(a) AS a, id(b) AS b", 5, kStatement, false},
      {"MATCH (a) OPTIONAL MATCH (a)-->(b) RETURN id(a) AS a, id(b) AS b", 12, 1, true},
  };
  Roads roads;
  ASSERT_TRUE(roads.metal);
  for (const Case& c : cases) expect_roads(roads, c);
}

// A device whose governor cannot hold a walk's path rows (about 61,000
// here, of two hops) refuses it before it allocates, and the host answers;
// with room, the device answers.
TEST(HopRowBudget, AWalkPastTheDevicesScratchIsTheHosts) {
  Roads roads(Shape::Dense);
  ASSERT_TRUE(roads.metal);
  const char* text = "MATCH (p)-->(q)-->(f) RETURN p.city AS city, count(*) AS c";
  expect_roads(roads, {text, kStatement, 1, true});
  const std::uint64_t held = roads.metal->available_query_scratch_bytes();
  // Leave a megabyte: room for the statement and the groups, not the walks.
  const auto hold = roads.governor.reserve_scratch(held - (std::uint64_t{1} << 20));
  ASSERT_TRUE(hold) << hold.error().message();
  const auto host = roads.read(text, nullptr, kStatement, kStatement);
  ASSERT_TRUE(host) << host.error().message();
  cypher::resident::reset_resident_decline_counts_for_testing();
  const std::uint64_t before = answered();
  const auto device = roads.read(text, roads.metal.get(), kStatement, kStatement);
  ASSERT_TRUE(device) << device.error().message();
  EXPECT_EQ(answered(), before);
  EXPECT_GT(budget_declines(), 0u);
  EXPECT_EQ(device->result.batches, host->result.batches);
}

// Hops of many rows, each row's nodes and relationships in the host's order:
// the first hop's relationships are what the second hop must not take again,
// and every column is written and then narrowed by the next hop.
TEST(HopRowBudget, LongHopsKeepEveryColumnInTheHostsOrder) {
  Roads roads(Shape::Stars);
  ASSERT_TRUE(roads.metal);
  const char* texts[] = {
      "MATCH (a)-[r]-(b)-[s]-(c) RETURN id(a) AS a, id(r) AS r, id(b) AS b, id(s) AS s, id(c) AS c",
      "MATCH (a)-[r]-(b) RETURN id(a) AS a, id(r) AS r, id(b) AS b",
      "MATCH (a)-[r]-(b)-[s]-(c) RETURN count(*) AS walks",
      "MATCH (a)--(b)--(c) RETURN c.city AS k, count(*) AS n, sum(a.age) AS s",
      "MATCH (p)<--(q)-->(f) WHERE f.age > 50 RETURN p.city AS k, avg(f.age) AS m ORDER BY k",
      "MATCH (a)-[r]-(b)-[s]-(c) RETURN count(DISTINCT s) AS d",
  };
  for (const char* text : texts) expect_roads(roads, {text, kStatement, kStatement, true});
  Roads tied(Shape::TiedStars);
  ASSERT_TRUE(tied.metal);
  for (const char* text : {texts[0], texts[2], texts[3], texts[5]})
    expect_roads(tied, {text, kStatement, kStatement, true});
}

// Groupings after one, two and three hops reading different node columns:
// the walk leaves the columns nothing reads unwritten, so each column a key,
// a further key or a value names (the start, an intermediate, the end) must
// come out narrowed with the rows, and a predicate or an order after the
// walk keeps every column. Each on the small graph (a self-loop, a cycle),
// the complete one and the tied stars (parallel relationships); three hops
// not on the complete graph, whose 2.4M rows the test's governor refuses.
TEST(HopRowBudget, GroupingsReadTheColumnsTheyNameAfterTheWalk) {
  const char* texts[] = {
      "MATCH (a)-->(b) RETURN a.city AS k, count(*) AS n",
      "MATCH (a)-->(b) RETURN a.age AS k, count(*) AS n, avg(b.age) AS m",
      "MATCH (a)-->(b)-->(c) RETURN count(*) AS n, sum(c.age) AS s",
      "MATCH (a)-->(b)-->(c) RETURN b.age AS k, count(*) AS n",
      "MATCH (a)-->(b)-->(c) RETURN c.age AS k, sum(b.age) AS s, min(a.age) AS m",
      "MATCH (a)-->(b)-->(c) RETURN a.city AS x, c.age AS y, max(b.age) AS m",
      "MATCH (x:Person)-[:KNOWS]->(:Person)-[:KNOWS]->(y:Person) RETURN x.age AS k, count(DISTINCT y.age) AS d",
      "MATCH (a)-->(b)-->(c) WHERE c.age > 10 RETURN a.city AS k, count(*) AS n",
      "MATCH (a)-->(b)-->(c) RETURN b.city AS k, avg(c.age) AS m ORDER BY m DESC, k LIMIT 1",
  };
  for (const Shape shape : {Shape::Small, Shape::Dense, Shape::TiedStars}) {
    SCOPED_TRACE("graph " + std::to_string(static_cast<int>(shape)));
    Roads roads(shape);
    ASSERT_TRUE(roads.metal);
    for (const char* text : texts) expect_roads(roads, {text, kStatement, kStatement, true});
    if (shape != Shape::Dense)
      expect_roads(roads,
                   {"MATCH (a)-->(b)-->(c)-->(d) RETURN c.age AS k, count(*) AS n", kStatement, kStatement, true});
  }
}

// Counts by the nodes before the last hop, whose rows the device counts
// from each row's kept candidates without writing them: every filter of the
// hop (types, the end's labels and predicates, a hop back to the start, a
// relationship used earlier on the path, each direction) must thin the
// counts as it thins the rows, keys without a value group as null, and a
// key too wide to count by its range (age) still answers. A later hop's
// rows are counted from every node's candidates, less those taking a
// relationship the row used (the self-loops and the hops both ways).
TEST(HopRowBudget, CountsAfterAHopHonourItsFilters) {
  const char* texts[] = {
      "MATCH (a)-[:KNOWS]->(b:Person) RETURN a.city AS k, count(*) AS n",
      "MATCH (a:Person)<-[:LIKES]-(b) RETURN a.team AS k, count(*) AS n ORDER BY n DESC, k LIMIT 2",
      "MATCH (a)-[r]-(b) WHERE b.age > 40 RETURN a.city AS k, count(*) AS n",
      "MATCH (a)-->(a) RETURN a.team AS k, count(*) AS n",
      "MATCH (a)-[:KNOWS|LIKES]-(b)-[:KNOWS]-(c:Robot) RETURN b.team AS k, count(*) AS n",
      "MATCH (a)-[r]-(b)-[s]-(c) RETURN a.city AS k, count(*) AS n, count(*) AS m",
      "MATCH (a)-[r]-(b)-[s]-(c)-[t]-(d) RETURN b.team AS k, count(*) AS n",
      "MATCH (a)-->(b)<--(c) RETURN a.city AS k, count(*) AS n",
      "MATCH (a:Robot)-[:KNOWS]->(b)-->(c) WHERE a.age > 40 RETURN a.city AS k, count(*) AS n",
      "MATCH (a)<-[:KNOWS]-(b)-->(c)<--(d) RETURN c.team AS k, count(*) AS n",
      "MATCH (a:Robot)-->(b)<--(c) WHERE c.age < 60 RETURN a.team AS t, b.city AS k, count(*) AS n",
      "MATCH (a)-->(b) RETURN a.age AS k, count(*) AS n",
      "MATCH (a)-[:KNOWS]->(b)-->(c) RETURN count(*) AS n",
      "MATCH (a:Robot)-[:LIKES]->(b:Robot) RETURN a.city AS k, count(*) AS n",
      // Counts of the hop's variables and of the end's values, some null.
      "MATCH (a)-[:KNOWS]->(b) RETURN a.city AS k, count(b.city) AS c, count(*) AS n",
      "MATCH (a)-[r]-(b) RETURN a.team AS k, count(b) AS n, count(r) AS m, count(b.city) AS c",
      "MATCH (a)-[r]-(b)-[s]-(c) RETURN count(c.city) AS c, count(*) AS n",
      "MATCH (a)-->(b)-->(c) WHERE c.age > 30 RETURN b.team AS k, count(c.city) AS c",
      "MATCH (a)-[r]-(b)-[s]-(c) RETURN a.city AS k, count(c.city) AS c, count(c.age) AS d, count(s) AS n",
      "MATCH (a:Robot)-[:LIKES]->(b) RETURN a.city AS k, count(b.city) AS c ORDER BY c DESC, k LIMIT 2",
      "MATCH (a)-->(b) RETURN a.age AS k, count(b.city) AS c, count(*) AS n",
      // Sums and averages of the end's values.
      "MATCH (a)-[r]-(b) RETURN a.city AS k, sum(b.age) AS s",
      "MATCH (a)-[:KNOWS]->(b) RETURN a.team AS k, count(*) AS n, avg(b.age) AS m",
      "MATCH (a)-->(b) RETURN sum(b.age) AS s, avg(b.age) AS m",
      "MATCH (a)-[r]-(b)-[s]-(c) RETURN a.team AS k, avg(c.age) AS m ORDER BY k",
      "MATCH (a)<--(b)-->(c) RETURN a.city AS k, sum(c.age) AS s ORDER BY s DESC, k LIMIT 2",
      // Counts of the end's values beside sums of another property, and
      // alone after one hop: the values present read from the walk's
      // totals (two hops by the start take off the candidates retaking the
      // first relationship; keyed by the middle node, runs of several rows).
      "MATCH (a)-[:KNOWS]->(b) RETURN count(b.city) AS c",
      "MATCH (a)-->(b)-->(c) RETURN a.city AS k, count(c.city) AS c, sum(c.age) AS s",
      "MATCH (a)-[r]-(b)-[s]-(c) RETURN a.team AS k, count(c.city) AS c, avg(c.age) AS m ORDER BY k",
      "MATCH (a)<--(b)-->(c) RETURN count(c.city) AS c, sum(c.age) AS s",
      "MATCH (a)-->(b)-->(c) RETURN b.team AS k, count(c.city) AS c, sum(c.age) AS s, count(*) AS n",
      "MATCH (a)-[r]-(b)-[s]-(c) RETURN b.city AS k, count(c.city) AS c, avg(c.city) AS m",
  };
  Roads roads(Shape::Mixed);
  ASSERT_TRUE(roads.metal);
  for (const char* text : texts) expect_roads(roads, {text, kStatement, kStatement, true});
  // The same after a commit: stored nodes' adjacency rows replaced (new
  // relationships, one deleted), a node deleted with its relationships (its
  // row hidden, so that later start rows stand at other places than their
  // nodes: a self-loop past it), labels taken off and put on, a counted
  // value removed.
  using namespace graph::mutation;
  const std::uint64_t r = roads.store.revision() + 1;
  const auto link = [&](std::uint64_t id, std::uint64_t from, std::uint64_t to, std::uint64_t type) {
    return graph::GraphMutation{InsertEdge{graph::EdgeInput{types::EdgeId(id),
                                                            types::NodeId(from),
                                                            types::NodeId(to),
                                                            types::RelationshipTypeId(type),
                                                            types::Layer::OBSERVED,
                                                            r,
                                                            {}}}};
  };
  roads.commit(
      {link(2000, 4, 9, 1), link(2001, 9, 4, 2), link(2002, 6, 6, 1), link(2003, 12, 3, 1), link(2004, 10, 10, 1),
       graph::GraphMutation{DeleteNode{types::NodeId(8), true, r}},
       graph::GraphMutation{DeleteEdge{types::EdgeId(1000), r}},
       graph::GraphMutation{RemoveNodeLabels{types::NodeId(11), {LabelId(2)}, r}},
       graph::GraphMutation{AddNodeLabels{types::NodeId(6), {LabelId(2)}, r}},
       graph::GraphMutation{SetNodeProperty{types::NodeId(4), types::PropertyId(2), types::ScalarValue::null(), r}}});
  for (const char* text : texts) expect_roads(roads, {text, kStatement, kStatement, true});
  // Values whose sums pass 64 bits in some groups and orders, and whose
  // averages pass a double's exact integers: a sum fails as the host's does
  // (or not), in the host's row order, and an average rounds as the host's.
  // A failing statement is the host's error on every road, not counted as a
  // resident answer.
  const auto age = [&](std::uint64_t node, std::int64_t v) {
    return graph::GraphMutation{
        SetNodeProperty{types::NodeId(node), types::PropertyId(1), types::ScalarValue::integer(v), r + 1}};
  };
  constexpr std::int64_t kHigh = std::numeric_limits<std::int64_t>::max() - 3;
  roads.commit(
      {age(1, kHigh), age(7, -kHigh), age(10, (std::int64_t{1} << 53) + 1), age(11, (std::int64_t{1} << 53) + 3)});
  const Case wide[] = {
      {"MATCH (a)-[r]-(b) RETURN a.city AS k, sum(b.age) AS s", kStatement, kStatement, false},
      {"MATCH (a)-[r]-(b) RETURN a.team AS k, sum(b.age) AS s", kStatement, kStatement, false},
      {"MATCH (a)-[:LIKES]->(b) RETURN a.team AS k, sum(b.age) AS s", kStatement, kStatement, true},
      {"MATCH (a)-[:KNOWS]->(b) RETURN a.team AS k, count(*) AS n, avg(b.age) AS m", kStatement, kStatement, true},
      {"MATCH (a)-->(b) RETURN sum(b.age) AS s, avg(b.age) AS m", kStatement, kStatement, false},
      {"MATCH (a)-[r]-(b)-[s]-(c) RETURN a.team AS k, avg(c.age) AS m ORDER BY k", kStatement, kStatement, true},
      {"MATCH (a)<--(b)-->(c) RETURN a.city AS k, sum(c.age) AS s ORDER BY s DESC, k LIMIT 2", kStatement, kStatement,
       false},
      {"MATCH (a)-[:KNOWS]->(b) RETURN a.city AS k, count(b.age) AS c, count(*) AS n", kStatement, kStatement, true},
  };
  for (const Case& c : wide) expect_roads(roads, c);
}

// Sums and averages whose groups sit at the bounds that decide whether a
// sum is exact in any order: two values reaching 2^63 or -2^63 - 1 (the
// host fails) or stopping one short (it answers), averages past a
// double's exact integers, the extremes coming from different rows before
// the hop. Each road gives the host's answer or error; a resident family
// answers exactly where the host does.
TEST(HopRowBudget, SumsAfterAHopMeetTheHostAtTheirBounds) {
  constexpr std::int64_t kHigh = std::numeric_limits<std::int64_t>::max() - 3;
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  constexpr std::int64_t kSixth = std::numeric_limits<std::int64_t>::max() / 6 + 1;
  constexpr std::int64_t kThird = std::numeric_limits<std::int64_t>::max() / 3;
  // Ages of the small graph's nodes 3 and 4: the ends of the starts 2 and
  // 4 (city 0; but for node 1 the city-1 starts 3 and 5 end at node 1),
  // and of the start 1 with node 2. Where nodes 1 and 2 hold no age, two
  // hops from every city-1 start end three times at each of nodes 3 and 4,
  // so six values sum past 2^63 (or -2^63 - 1) or stop one short, the
  // greatest far from the least or not.
  struct Ages {
    std::int64_t three, four;
    bool only_three_and_four;
  };
  const Ages ages[] = {
      {kHigh, 4, false},
      {kHigh, 3, false},
      {4, kHigh, false},
      {-kHigh, -5, false},
      {-kHigh, -4, false},
      {-5, -kHigh, false},
      {kExact + 1, kExact + 3, false},
      {kExact - 1, 1, false},
      {-kExact + 1, -kExact, false},
      {kHigh, -kHigh, false},
      {kSixth, kSixth, true},
      {kSixth - 1, kSixth - 1, true},
      {-kSixth, -kSixth, true},
      {1 - kSixth, 1 - kSixth, true},
      {kSixth, -kSixth, true},
      {kThird, 2, true},
      {-kThird, -2, true},
      {kThird, 1, true},
  };
  const char* texts[] = {
      "MATCH (a)-->(b) WHERE a.age <> 10 RETURN a.city AS k, sum(b.age) AS s",
      "MATCH (a)-->(b) WHERE a.age <> 10 RETURN a.city AS k, avg(b.age) AS m",
      "MATCH (a)-->(b) WHERE a.city = 0 RETURN sum(b.age) AS s, avg(b.age) AS m",
      "MATCH (a)-->(b) WHERE a.age <> 10 RETURN a.city AS k, sum(b.age) AS s ORDER BY s DESC LIMIT 1",
      "MATCH (a)-->(b) RETURN a.city AS k, sum(b.age) AS s, avg(b.age) AS m",
      "MATCH (a)-->(b)-->(c) WHERE a.age <> 10 RETURN a.city AS k, sum(c.age) AS s, avg(c.age) AS m",
      // Every start: the two hops weighed from each node's second hop, the
      // self-loop at node 4 not taken twice.
      "MATCH (a)-->(b)-->(c) RETURN a.city AS k, sum(c.age) AS s, avg(c.age) AS m",
      "MATCH (a)-->(b)-->(c) RETURN sum(c.age) AS s",
  };
  Roads roads;
  ASSERT_TRUE(roads.metal);
  for (const Ages& a : ages) {
    SCOPED_TRACE(std::to_string(a.three) + ", " + std::to_string(a.four) + (a.only_three_and_four ? ", alone" : ""));
    const std::uint64_t r = roads.store.revision() + 1;
    const auto age = [&](std::uint64_t node, std::optional<std::int64_t> v) {
      return graph::GraphMutation{
          graph::mutation::SetNodeProperty{types::NodeId(node), types::PropertyId(1),
                                           v ? types::ScalarValue::integer(*v) : types::ScalarValue::null(), r}};
    };
    const auto kept = [&](std::int64_t v) { return a.only_three_and_four ? std::nullopt : std::optional(v); };
    roads.commit({age(1, kept(10)), age(2, kept(20)), age(3, a.three), age(4, a.four)});
    for (const char* text : texts) {
      const bool answers = roads.read(text, nullptr, kStatement, kStatement).has_value();
      expect_roads(roads, {text, kStatement, kStatement, answers});
    }
  }
}

}  // namespace
}  // namespace qv::gpu::hop_row_budget_test
