// Host MATCH reads answered by a resident backend, and the statement-local
// overlay that keeps such a backend current with the statement's writes.

#include <gtest/gtest.h>

#include <algorithm>

#include "cypher/exec/match.h"
#include "cypher/exec/query_engine.h"
#include "cypher/exec/resident_overlay.h"
#include "cypher/exec/resident_routes.h"
#include "cypher/exec/writes.h"
#include "cypher/resident/dispatch.h"
#include "engine_fixture.h"
#include "execution/cpu/cpu_backend.h"
#include "graph/store_test_util.h"
#include "graph/temporal/store.h"

namespace qv::cypher::exec::resident_reads_test {
namespace {

namespace st = qv::graph::store_test;
namespace mu = qv::graph::mutation;
using types::ErrorCode;

// A triangle 1-T1->2-T1->3 with 1-T2->3, then 3-T1->4, a self loop on 4 and
// 5-T1->1. Nodes 1, 2 and 5 carry L1, node 3 L2. p1 is an integer column
// (the node id); p2 mixes a float, an integer and a string.
graph::GraphStore fixture() {
  graph::GraphStore g = st::declared_store();
  auto add = [&](std::uint64_t id, std::vector<graph::StoreLabelId> labels, std::vector<graph::PropertyPair> props) {
    props.insert(props.begin(), {st::P(1), st::I(static_cast<std::int64_t>(id))});
    EXPECT_TRUE(g.apply(mu::InsertNode{st::node(id, std::move(labels), std::move(props))}));
  };
  add(1, {st::L(1)}, {});
  add(2, {st::L(1)}, {{st::P(2), st::S("two")}});
  add(3, {st::L(2)}, {});
  add(4, {}, {{st::P(2), types::ScalarValue::float_(2.0)}});
  add(5, {st::L(1)}, {{st::P(2), st::I(2)}});
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(100, 1, 2, 1)}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(101, 2, 3, 1)}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(102, 1, 3, 2)}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(103, 3, 4, 1)}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(104, 4, 4, 2)}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(105, 5, 1, 1)}));
  return g;
}

// The CPU operators, counting the reads the host hands them.
class CountingBackend final : public execution::CpuBackend {
 public:
  CountingBackend() : execution::CpuBackend(execution::DeviceMemoryGovernor(1ULL << 32, 0)) {}
  struct Calls {
    int scans = 0, filters = 0, expansions = 0, intersections = 0;
    int total() const { return scans + filters + expansions + intersections; }
  };
  mutable Calls calls;

  types::Result<std::vector<std::uint32_t>> scan_nodes(const types::ProjectId& project,
                                                       std::optional<types::LabelId> label, types::LayerMask layers,
                                                       const types::CancellationToken& cancel) const override {
    ++calls.scans;
    return CpuBackend::scan_nodes(project, label, layers, cancel);
  }
  types::Result<std::vector<std::uint32_t>> filter_node_i64(const types::ProjectId& project, types::PropertyId property,
                                                            execution::CompareOp op, std::int64_t constant,
                                                            const types::CancellationToken& cancel) const override {
    ++calls.filters;
    return CpuBackend::filter_node_i64(project, property, op, constant, cancel);
  }
  types::Result<std::vector<execution::ResidentTriple>> expand_project_out(
      const types::ProjectId& project, std::span<const std::uint32_t> sources,
      const types::CancellationToken& cancel) const override {
    ++calls.expansions;
    return CpuBackend::expand_project_out(project, sources, cancel);
  }
  types::Result<std::vector<execution::ResidentTriple>> expand_project_in(
      const types::ProjectId& project, std::span<const std::uint32_t> sources,
      const types::CancellationToken& cancel) const override {
    ++calls.expansions;
    return CpuBackend::expand_project_in(project, sources, cancel);
  }
  types::Result<std::vector<std::uint32_t>> intersect_sorted_node_sets(
      const execution::ResidentMultiwayIntersectionRequest& request,
      const types::CancellationToken& cancel) const override {
    ++calls.intersections;
    return CpuBackend::intersect_sorted_node_sets(request, cancel);
  }
};

// The graph-only image of a store: the nil project at (0, graph revision).
void admit(execution::ExecutionBackend& backend, const graph::GraphStore& store) {
  auto snapshot = store.snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  auto image = execution::ResidentProjectImage::graph_only(types::Rc<graph::GraphSnapshot>::make(std::move(*snapshot)));
  ASSERT_TRUE(backend.admit_project(std::move(image)));
}

class ResidentReadsTest : public ::testing::Test {
 protected:
  ResidentReadsTest() {
    context.graph = &g;
    context.names = &g.catalog();
    context.expected_bookmark = {0, g.revision()};
    context.next_node_id = 100;
    context.next_edge_id = 1000;
    context.write_revision = g.revision() + 1;
    admit(backend, g);
  }
  // The rows of the statement on the host and with the backend attached
  // (the host's reads through it; the resident route declined, as its own
  // tests compare it); also what the backend was asked.
  std::pair<std::vector<std::string>, std::vector<std::string>> both(std::string_view query) {
    context.backend = nullptr;
    auto host = test::engine_lines(query, context);
    backend.calls = {};
    context.backend = &backend;
    resident::set_resident_route_declined_for_testing(true);
    auto resident = test::engine_lines(query, context);
    resident::set_resident_route_declined_for_testing(false);
    context.backend = nullptr;
    return {std::move(host), std::move(resident)};
  }

  graph::GraphStore g = fixture();
  CountingBackend backend;
  ExecutionContext context;
};

TEST_F(ResidentReadsTest, BothRoutesGiveTheSameRowsInTheSameOrder) {
  struct Case {
    const char* query;
    bool filtered;  // an integer comparison reaches the backend
  };
  const Case cases[] = {
      {"MATCH (a)-[r]->(b) RETURN id(a), id(r), id(b)", false},
      // The self loop comes once although both directions hold it.
      {"MATCH (a)-[r]-(b) RETURN id(a), id(r), id(b)", false},
      {"MATCH (a:L1)<-[:T1]-(b) RETURN id(a), id(b)", false},
      {"MATCH (a {p1: 2})-->(b) RETURN id(a), id(b)", true},
      // A float 1.0 is no integer: nothing is pushed down.
      {"MATCH (a {p1: 1.0})-->(b) RETURN id(b)", false},
      // p2 mixes kinds: the backend's integer filter would miss the float
      // 2.0 that equals 2, so the host tests every node.
      {"MATCH (a {p2: 2})-->(b) RETURN id(a), id(b)", false},
      // A planned comparison is pushed down as it is, unless its value is
      // no integer or the column mixes kinds.
      {"MATCH (a:L1) WHERE a.p1 > 1 MATCH (a)-->(b) RETURN id(a), id(b)", true},
      {"MATCH (a) WHERE a.p1 >= 1.5 MATCH (a)-->(b) RETURN id(a), id(b)", false},
      {"MATCH (a) WHERE a.p2 <= 2 MATCH (a)-->(b) RETURN id(a), id(b)", false},
      {"MATCH (a)-[*1..3]->(b) RETURN id(a), id(b)", false},
      {"MATCH (a)-[:T1*0..2]-(b:L2) RETURN id(a), id(b)", false},
      {"MATCH (a)-->(b)-->(c), (a)-->(c) RETURN id(a), id(b), id(c)", false},
      {"MATCH (a)-->(b), (b)-->(c), (c)<--(a) RETURN id(a), id(b), id(c)", false},
      {"MATCH (a:L1) WHERE (a)-->(:L2) RETURN id(a)", false},
      // DISTINCT keeps the optional expansion on the host (the plain form
      // is the nullable relation family's).
      {"MATCH (a:L1) OPTIONAL MATCH (a)-[:T2]->(b) RETURN DISTINCT id(a), id(b)", false},
  };
  for (const Case& c : cases) {
    auto [host, resident] = both(c.query);
    EXPECT_FALSE(host.empty()) << c.query;
    EXPECT_EQ(host, resident) << c.query;
    EXPECT_GT(backend.calls.scans, 0) << c.query;
    EXPECT_GT(backend.calls.expansions, 0) << c.query;
    EXPECT_EQ(backend.calls.filters > 0, c.filtered) << c.query;
  }
  // The cyclic join intersects its candidate sets on the backend.
  both("MATCH (a)-->(b), (b)-->(c), (c)<--(a) RETURN id(a), id(b), id(c)");
  EXPECT_GT(backend.calls.intersections, 0);
}

TEST_F(ResidentReadsTest, AStaleImageLeavesTheReadsToTheHost) {
  const char* query = "MATCH (a)-[r]-(b:L1) RETURN id(a), id(r), id(b)";
  const auto expected = both(query).first;
  // Another bookmark.
  context.expected_bookmark = {0, g.revision() + 1};
  auto [host, resident] = both(query);
  EXPECT_EQ(resident, expected);
  EXPECT_EQ(backend.calls.total(), 0);
  context.expected_bookmark = {0, g.revision()};

  // The same bookmark but an image of an earlier graph.
  graph::GraphStore older = fixture();
  ASSERT_TRUE(g.apply(mu::InsertEdge{st::edge(106, 2, 5, 1, {}, 2)}));
  CountingBackend behind;
  admit(behind, older);
  context.backend = &behind;
  auto lines = test::engine_lines(query, context);
  context.backend = nullptr;
  EXPECT_EQ(lines, test::engine_lines(query, context));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "2,106,5"), 1);
  EXPECT_EQ(behind.calls.total(), 0);
}

TEST_F(ResidentReadsTest, WritesOfTheStatementTurnTheImageStale) {
  // The first MATCH may ask the backend; after the CREATE the view is ahead
  // of the image and the second MATCH reads the view, new node included.
  const char* query =
      "MATCH (a:L1 {p1: 1}) CREATE (a)-[:T1]->(:L2 {p1: 9}) WITH a MATCH (a)-->(b) RETURN b.p1 ORDER BY b.p1";
  auto [host, resident] = both(query);
  EXPECT_EQ(host, (std::vector<std::string>{"2", "3", "9"}));
  EXPECT_EQ(resident, host);
}

// A plan's scan bound: the start scan reads at most that many rows that
// carry every pattern label, in ascending order, before the node test, on
// the host and with a usable backend alike.
TEST_F(ResidentReadsTest, ABoundedStartScanReadsOnlyItsRows) {
  GraphReadView view(g);
  ExecutionState state(view, nullptr);
  auto starts = [&](std::vector<std::string> labels, std::vector<MapEntry> properties = {}) {
    NodePattern node;
    node.variable = "n";
    for (auto& l : labels) node.labels.emplace_back(std::move(l));
    node.properties = std::move(properties);
    auto rows = start_nodes(Row{}, node, ScanAccessPath{}, false, state, context);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<std::uint32_t>{};
  };
  auto p1 = [](std::int64_t v) { return std::vector<MapEntry>{{"p1", Expression::literal(LiteralValue::integer(v))}}; };
  using D = std::vector<std::uint32_t>;
  for (execution::ExecutionBackend* b :
       {static_cast<execution::ExecutionBackend*>(nullptr), static_cast<execution::ExecutionBackend*>(&backend)}) {
    context.backend = b;
    backend.calls = {};
    state.direct_node_scan_limit = 2;
    EXPECT_EQ(starts({"L1"}), (D{0, 1}));
    EXPECT_EQ(starts({}), (D{0, 1}));
    // Node 5 (row 4) is the only one with p1 = 5, beyond the two rows read.
    EXPECT_EQ(starts({"L1"}, p1(5)), D{});
    EXPECT_EQ(starts({"L1"}, p1(2)), D{1});
    state.direct_node_scan_limit = 0;
    EXPECT_EQ(starts({"L1"}), D{});
    // No resident scan under a bound; the integer filter still narrows.
    EXPECT_EQ(backend.calls.scans, 0);
    EXPECT_EQ(backend.calls.filters, b ? 2 : 0);
    state.direct_node_scan_limit = UINT64_MAX;
    EXPECT_EQ(starts({"L1"}, p1(5)), D{4});
    EXPECT_EQ(backend.calls.scans, b ? 1 : 0);
  }
  context.backend = nullptr;

  // Every pattern label restricts the bounded scan, a node the statement
  // created included; the unknown label still gives nothing.
  ASSERT_TRUE(view.apply(mu::InsertNode{st::node(50, {st::L(1), st::L(2)}, {}, g.revision() + 1)}));
  const std::uint32_t created = view.node(types::NodeId(50))->dense();
  state.direct_node_scan_limit = 5;
  EXPECT_EQ(starts({"L2", "L1"}), D{created});
  EXPECT_EQ(starts({"L1", "Nowhere"}), D{});
  state.direct_node_scan_limit = 3;
  EXPECT_EQ(starts({"L1"}), (D{0, 1, 4}));

  // Through the engine: LIMIT over a plain label scan sets the bound.
  for (const char* query : {"MATCH (n:L1) RETURN id(n) LIMIT 2", "MATCH (n:L1) RETURN id(n) SKIP 1 LIMIT 1"}) {
    auto [host, resident] = both(query);
    EXPECT_EQ(host, resident) << query;
    EXPECT_EQ(backend.calls.scans, 0) << query;
  }
  EXPECT_EQ(both("MATCH (n:L1) RETURN id(n) LIMIT 2").first, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(both("MATCH (n:L1) RETURN id(n) SKIP 1 LIMIT 1").first, (std::vector<std::string>{"2"}));
}

// A statement holding its own pinned backend.
class OverlayTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kClock = 1'000'000'000'000;

  OverlayTest() {
    admit(backend, g);
    context.graph = &g;
    context.names = &g.catalog();
    context.expected_bookmark = {0, g.revision()};
    EXPECT_TRUE(temporal.declare(graph::TemporalDeclaration{types::EntityKind::Node, 2, types::PropertyId(3),
                                                            graph::TemporalType::Integer, kClock},
                                 kClock));
    state.write_revision = g.revision() + 1;
    auto pinned = backend.pin_project(context.project_id);
    EXPECT_TRUE(pinned);
    if (pinned) state.overlay_backend = std::move(*pinned);
  }

  types::Result<void> write(graph::GraphMutation m) { return try_apply_mutation(m, state); }
  void sample(std::uint64_t entity, std::int64_t value) {
    graph::TemporalSample s{entity, types::PropertyId(3), kClock, state.write_revision,
                            types::ScalarValue::integer(value)};
    ASSERT_TRUE(temporal_view.append(types::EntityKind::Node, 2, s, kClock));
  }
  std::uint64_t overlay_bytes(const ExecutionState& s) {
    return s.overlay_backend->resident_project_bytes(context.project_id).value_or(0);
  }
  std::vector<std::uint32_t> start(std::string_view labels, ExecutionState& s) {
    NodePattern node;
    node.variable = "n";
    node.labels.emplace_back(labels);
    auto rows = start_nodes(Row{}, node, ScanAccessPath{}, false, s, context);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<std::uint32_t>{};
  }

  graph::GraphStore g = fixture();
  execution::CpuBackend backend{execution::DeviceMemoryGovernor(1ULL << 32, 0)};
  ExecutionContext context;
  graph::TemporalStore temporal;
  TemporalReadView temporal_view{&temporal};
  GraphReadView view{g};
  ExecutionState state{view, &temporal_view};
};

TEST_F(OverlayTest, RefreshLaysTheStatementsWritesOverThePinnedImage) {
  ASSERT_TRUE(refresh_resident_overlay(state, context));
  EXPECT_EQ(resident_read_backend(state, context), state.overlay_backend.get());
  const std::uint64_t pinned_bytes = overlay_bytes(state);

  // A created node: the image is behind the view until refreshed.
  ASSERT_TRUE(write(mu::InsertNode{st::node(50, {st::L(1)}, {{st::P(1), st::I(50)}}, state.write_revision)}));
  EXPECT_EQ(resident_read_backend(state, context), nullptr);
  ASSERT_TRUE(refresh_resident_overlay(state, context));
  EXPECT_EQ(state.overlay_applied, 1u);
  ASSERT_EQ(resident_read_backend(state, context), state.overlay_backend.get());
  const std::uint32_t created = view.node(types::NodeId(50))->dense();
  const auto resident = start("L1", state);
  EXPECT_NE(std::find(resident.begin(), resident.end(), created), resident.end());
  ExecutionState host(view, &temporal_view);
  EXPECT_EQ(resident, start("L1", host));
  // The owner's image never sees the statement's writes.
  auto owner = backend.scan_nodes(context.project_id, st::L(1), types::LayerMask::authority(), context.cancellation);
  ASSERT_TRUE(owner);
  EXPECT_EQ(std::find(owner->begin(), owner->end(), created), owner->end());

  // Nothing new: no change. A declaration alone moves the count only.
  const std::uint64_t after_create = overlay_bytes(state);
  EXPECT_GT(after_create, pinned_bytes);
  ASSERT_TRUE(refresh_resident_overlay(state, context));
  ASSERT_TRUE(intern_label("Fresh", state));
  ASSERT_TRUE(refresh_resident_overlay(state, context));
  EXPECT_EQ(state.overlay_applied, 2u);
  EXPECT_EQ(overlay_bytes(state), after_create);

  // A temporal sample alone reaches the overlay; a later graph write does not
  // send it again: refreshing step by step leaves the image that one refresh
  // of everything leaves.
  sample(3, 7);
  ASSERT_TRUE(refresh_resident_overlay(state, context));
  EXPECT_EQ(state.overlay_temporal_applied, 1u);
  EXPECT_GT(overlay_bytes(state), after_create);
  ASSERT_TRUE(write(mu::SetNodeProperty{types::NodeId(1), st::P(1), st::I(10), state.write_revision}));
  ASSERT_TRUE(refresh_resident_overlay(state, context));
  EXPECT_EQ(state.overlay_applied, 3u);

  ExecutionState once(view, &temporal_view);
  once.graph_mutations = state.graph_mutations;
  once.overlay_backend = std::move(*backend.pin_project(context.project_id));
  ASSERT_TRUE(refresh_resident_overlay(once, context));
  EXPECT_EQ(overlay_bytes(once), overlay_bytes(state));
  auto filtered = [&](const ExecutionState& s) {
    return *s.overlay_backend->filter_node_i64(context.project_id, st::P(1), execution::CompareOp::Eq, 10,
                                               context.cancellation);
  };
  EXPECT_EQ(filtered(state), std::vector<std::uint32_t>{0});
  EXPECT_EQ(filtered(once), filtered(state));
}

TEST_F(OverlayTest, FailuresAndTheStateWithoutOverlay) {
  // A mutation the store refuses: its error, the count unchanged, and the
  // next refresh tries again.
  state.graph_mutations.push_back(mu::SetNodeProperty{types::NodeId(999), st::P(1), st::I(1), state.write_revision});
  auto failed = refresh_resident_overlay(state, context);
  ASSERT_FALSE(failed);
  EXPECT_EQ(state.overlay_applied, 0u);
  EXPECT_FALSE(refresh_resident_overlay(state, context));
  state.graph_mutations.clear();

  // The transaction's pending writes are replayed on the first refresh.
  context.pending_graph_mutations.push_back(mu::InsertNode{st::node(60, {st::L(2)}, {}, state.write_revision)});
  GraphReadView pending_view(g);
  ASSERT_TRUE(pending_view.apply(context.pending_graph_mutations[0]));
  ExecutionState pending(pending_view, &temporal_view);
  pending.overlay_backend = std::move(*backend.pin_project(context.project_id));
  EXPECT_EQ(resident_read_backend(pending, context), nullptr);
  ASSERT_TRUE(refresh_resident_overlay(pending, context));
  EXPECT_EQ(pending.overlay_applied, 1u);
  EXPECT_EQ(resident_read_backend(pending, context), pending.overlay_backend.get());
  const std::uint32_t row = pending_view.node(types::NodeId(60))->dense();
  EXPECT_EQ(start("L2", pending), (std::vector<std::uint32_t>{2, row}));

  // Without an overlay backend nothing is counted.
  ExecutionState bare(pending_view, &temporal_view);
  ASSERT_TRUE(refresh_resident_overlay(bare, context));
  EXPECT_EQ(bare.overlay_applied, 0u);

  // An overlay of a project the pinned backend does not hold.
  context.project_id = *types::ProjectId::parse("00000000-0000-0000-0000-000000000001");
  context.pending_graph_mutations.push_back(mu::DeleteNode{types::NodeId(60), true, state.write_revision});
  auto refused = refresh_resident_overlay(pending, context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "transaction project has no pinned resident generation");
  EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(pending.overlay_applied, 1u);
}

}  // namespace
}  // namespace qv::cypher::exec::resident_reads_test
