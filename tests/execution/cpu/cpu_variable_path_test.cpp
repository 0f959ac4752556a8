#include "execution/cpu/cpu_variable_path.h"

#include <gtest/gtest.h>

#include "cpu_fixture.h"

namespace qv::execution::testing {
namespace {

using types::ErrorCode;
using types::LabelId;
using types::PropertyId;
using types::ScalarValue;
using K = ResidentObligationKind;
using S = ResidentObligationScope::Kind;
using Dir = ResidentDirection;
using Trail = std::vector<std::uint32_t>;

constexpr std::uint64_t kBig = std::uint64_t{1} << 40;

ResidentExecutionObligation ob(std::uint64_t id, K kind, S scope, std::uint16_t index = 0) {
  return {id, kind, ResidentObligationScope::of(scope, index)};
}
ScalarValue str(std::string_view s) { return ScalarValue::string(std::string(s)); }

ResidentVariablePathSegment segment(Dir d, std::vector<std::uint64_t> types, std::uint32_t min,
                                    std::optional<std::uint32_t> max) {
  ResidentVariablePathSegment s;
  s.direction = d;
  for (auto t : types) s.relationship_types.push_back(types::RelationshipTypeId{t});
  s.minimum_hops = min;
  s.maximum_hops = max;
  return s;
}

// Six nodes (slot: labels, name): 0: {1} "a", 1: {1} "b", 2: {2} "c",
// 3: {} "d", 4: {1} "e", 5: {1} "f". Relationships (row: source → target,
// type): 0: 0→1 t1, 1: 1→2 t1, 2: 2→0 t1 (a cycle), 3: 3→3 t1 (a
// self-loop), 4: 0→3 t2, 5: 4→5 t1.
struct VariablePaths : ::testing::Test {
  CpuBackend backend{DeviceMemoryGovernor(kBig, 0)};
  types::CancellationToken cancel;
  types::ProjectId p = project(3);

  void SetUp() override {
    auto g = make_snapshot(
        {
            {10, {1}, {prop(2, str("a"))}},
            {11, {1}, {prop(2, str("b"))}},
            {12, {2}, {prop(2, str("c"))}},
            {13, {}, {prop(2, str("d"))}},
            {14, {1}, {prop(2, str("e"))}},
            {15, {1}, {prop(2, str("f"))}},
        },
        {{100, 0, 1, 1}, {101, 1, 2, 1}, {102, 2, 0, 1}, {103, 3, 3, 1}, {104, 0, 3, 2}, {105, 4, 5, 1}});
    ASSERT_TRUE(backend.admit_project(image_of(g, p, {1, 1})).has_value());
  }

  // Explicit start rows, one segment, the image's generation.
  ResidentVariablePathRequest request(std::vector<std::uint32_t> rows, std::vector<ResidentVariablePathSegment> segs) {
    const auto resident = backend.resident(p);
    ResidentVariablePathRequest r;
    r.project = p;
    r.expected_bookmark = resident->bookmark;
    r.expected_graph_revision = resident->graph_revision;
    r.expected_layout_version = resident->layout_version;
    r.expected_node_slots = resident->node_count;
    r.expected_edge_slots = resident->edge_count;
    r.layers = 7;
    r.input = ResidentVariablePathRows{std::move(rows)};
    r.execution = {1, 2};
    for (std::size_t i = 0; i < segs.size(); ++i) {
      segs[i].obligation = ob(0x5650534547000000 + i, K::PatternTraversal, S::PatternLeaf, static_cast<std::uint16_t>(i));
    }
    r.segments = std::move(segs);
    r.final_obligation = ob(0x565046494E414C01, K::PatternFilter, S::PatternFinal);
    r.maximum_frontier_paths = 64;
    r.maximum_output_rows = 64;
    return r;
  }

  types::Result<CpuVariablePathExecution> run(const ResidentVariablePathRequest& r) {
    return execute_cpu_variable_path_resident(*backend.resident(p), r, cancel);
  }

  // The node trails of the rows, a null row as an empty trail.
  std::vector<Trail> trails(const ResidentVariablePathRequest& r) {
    auto out = run(r);
    EXPECT_TRUE(out.has_value()) << out.error().message();
    std::vector<Trail> t;
    if (!out) return t;
    for (const auto& row : out->rows) t.push_back(row.path ? row.path->nodes : Trail{});
    return t;
  }
};

TEST_F(VariablePaths, ExpansionOrderAndTrails) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> rows;
    std::vector<ResidentVariablePathSegment> segments;
    std::vector<Trail> expected;
  };
  const std::vector<Case> cases = {
      // Around the cycle: nodes repeat, relationships do not.
      {"cycle", {0}, {segment(Dir::Outgoing, {1}, 1, 3)}, {{0, 1}, {0, 1, 2}, {0, 1, 2, 0}}},
      // Every path of one hop count before any of the next; extensions of one
      // candidate in adjacency order.
      {"by hop count", {0}, {segment(Dir::Outgoing, {}, 1, 2)}, {{0, 1}, {0, 3}, {0, 1, 2}, {0, 3, 3}}},
      // A self-loop is walked once undirected; outgoing before incoming.
      {"undirected self-loop", {3}, {segment(Dir::Undirected, {}, 1, 1)}, {{3, 3}, {3, 0}}},
      // One relationship cannot be used twice, so hop 2 finds nothing.
      {"one relationship", {4}, {segment(Dir::Undirected, {}, 1, 2)}, {{4, 5}}},
      {"incoming", {0}, {segment(Dir::Incoming, {1}, 1, 2)}, {{0, 2}, {0, 2, 1}}},
      {"zero hops", {0}, {segment(Dir::Outgoing, {1}, 0, 1)}, {{0}, {0, 1}}},
      {"zero only", {0}, {segment(Dir::Outgoing, {1}, 0, 0)}, {{0}}},
      // A minimum above every possible path length (six relationships).
      {"unreachable minimum", {0}, {segment(Dir::Outgoing, {}, 7, std::nullopt)}, {}},
      {"unbounded", {4}, {segment(Dir::Outgoing, {}, 1, std::nullopt)}, {{4, 5}}},
      // Repeated start rows are separate parents.
      {"repeated start", {0, 0}, {segment(Dir::Outgoing, {1}, 1, 1)}, {{0, 1}, {0, 1}}},
      // Two segments: the second continues every path the first emitted.
      {"two segments",
       {0},
       {segment(Dir::Outgoing, {1}, 1, 1), segment(Dir::Outgoing, {1}, 0, 1)},
       {{0, 1}, {0, 1, 2}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trails(request(c.rows, c.segments)), c.expected) << c.name;
  }
}

TEST_F(VariablePaths, RowsCarryLineageParentsAndReceipts) {
  auto r = request({0, 4}, {segment(Dir::Outgoing, {1}, 1, 1), segment(Dir::Outgoing, {1}, 0, 1)});
  auto out = run(r);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(out->rows.size(), 3u);
  EXPECT_EQ(out->rows[0].path->segment_lineage, (Trail{1, 1}));
  EXPECT_EQ(out->rows[0].path->relationships, (Trail{0}));
  EXPECT_EQ(out->rows[0].parent_row, 0u);
  EXPECT_EQ(out->rows[1].path->nodes, (Trail{4, 5}));
  EXPECT_EQ(out->rows[1].parent_row, 1u);
  EXPECT_EQ(out->rows[2].path->segment_lineage, (Trail{1, 2}));
  EXPECT_EQ(out->parent_count, 2u);
  ASSERT_EQ(out->receipts.size(), 3u);
  EXPECT_EQ(out->receipts[0].input_cardinality, 2u);
  EXPECT_EQ(out->receipts[0].output_cardinality, 2u);
  EXPECT_EQ(out->receipts[1].input_cardinality, 2u);
  EXPECT_EQ(out->receipts[1].output_cardinality, 3u);
  EXPECT_EQ(out->receipts[2].output_cardinality, 3u);
}

TEST_F(VariablePaths, TargetsLabelsAndPredicates) {
  auto labelled = segment(Dir::Outgoing, {}, 1, 3);
  labelled.target_labels = {LabelId{1}};
  EXPECT_EQ(trails(request({0}, {labelled})), (std::vector<Trail>{{0, 1}, {0, 1, 2, 0}}));
  auto named = segment(Dir::Outgoing, {}, 1, 3);
  named.target_predicates = {{PropertyId{2}, {types::SharedText::copy_of("c"), types::SharedText::copy_of("d")}}};
  EXPECT_EQ(trails(request({0}, {named})), (std::vector<Trail>{{0, 3}, {0, 1, 2}, {0, 3, 3}}));
  auto back = segment(Dir::Outgoing, {1}, 1, std::nullopt);
  back.target_equals_path_start = true;
  EXPECT_EQ(trails(request({0}, {back})), (std::vector<Trail>{{0, 1, 2, 0}}));
  auto unknown_types = segment(Dir::Outgoing, {}, 1, 2);
  unknown_types.relationship_types_known_empty = true;
  EXPECT_TRUE(trails(request({0}, {unknown_types})).empty());
  auto unknown_label = segment(Dir::Outgoing, {}, 0, 2);
  unknown_label.target_labels_known_empty = true;
  auto optional = request({0}, {unknown_label});
  optional.optional = true;
  EXPECT_EQ(trails(optional), (std::vector<Trail>{{}}));
}

TEST_F(VariablePaths, DistinctEndpoints) {
  auto r = request({0}, {segment(Dir::Outgoing, {}, 1, 3)});
  r.distinct_endpoints = true;
  EXPECT_EQ(trails(r), (std::vector<Trail>{{0, 1}, {0, 3}, {0, 1, 2}}));
  // Node 3, first reached below the minimum, is never emitted for this
  // parent, though a longer path reaches it again.
  auto late = request({0}, {segment(Dir::Outgoing, {}, 2, 3)});
  late.distinct_endpoints = true;
  EXPECT_EQ(trails(late), (std::vector<Trail>{{0, 1, 2}}));
}

TEST_F(VariablePaths, BoundTerminalsAndOptionalRows) {
  auto r = request({0, 4}, {segment(Dir::Outgoing, {1}, 1, 3)});
  r.bound_terminal_scan = ResidentVariablePathScan{{LabelId{2}}, {}, ob(0x56505445524D0001, K::PatternScan, S::PatternScan)};
  r.cartesian_obligation = ob(0x5650434152540001, K::PatternCartesian, S::PatternCartesian);
  r.optional = true;
  auto out = run(r);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(out->rows.size(), 2u);
  EXPECT_EQ(out->rows[0].path->nodes, (Trail{0, 1, 2}));
  EXPECT_EQ(out->rows[0].terminal, 2u);
  // Node 4's paths all end elsewhere: one null row carrying its terminal.
  EXPECT_FALSE(out->rows[1].path.has_value());
  EXPECT_EQ(out->rows[1].start, 4u);
  EXPECT_EQ(out->rows[1].terminal, 2u);
  EXPECT_EQ(out->parent_count, 2u);
  // Receipts: terminal scan, Cartesian, segment, final.
  ASSERT_EQ(out->receipts.size(), 4u);
  EXPECT_EQ(out->receipts[0].output_cardinality, 1u);
  EXPECT_EQ(out->receipts[1].input_cardinality, 2u);
}

TEST_F(VariablePaths, ScansMultiplyParents) {
  auto r = request({}, {segment(Dir::Outgoing, {1}, 1, 1)});
  r.input = ResidentVariablePathVisibleNodeScan{6, {LabelId{1}}, {{PropertyId{2}, {types::SharedText::copy_of("a"), types::SharedText::copy_of("e")}}},
                                                ob(0x56505343414E0001, K::PatternScan, S::PatternScan)};
  r.multiplicity_scans = {{{LabelId{2}}, {}, ob(0x56504D554C540001, K::PatternScan, S::PatternScan)},
                          {{}, {}, ob(0x56504D554C540002, K::PatternScan, S::PatternScan)}};
  r.cartesian_obligation = ob(0x5650434152540001, K::PatternCartesian, S::PatternCartesian);
  auto out = run(r);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // Starts 0 and 4, times one node of label 2, times six nodes.
  EXPECT_EQ(out->parent_count, 12u);
  ASSERT_EQ(out->rows.size(), 12u);
  EXPECT_EQ(out->rows[0].path->nodes, (Trail{0, 1}));
  EXPECT_EQ(out->rows[1].path->nodes, (Trail{4, 5}));
  EXPECT_EQ(out->rows[11].parent_row, 11u);
}

TEST_F(VariablePaths, CapacitiesLimitsAndRefusals) {
  // Exactly the frontier capacity fits; one more path does not.
  auto fits = request({0}, {segment(Dir::Outgoing, {}, 1, 1)});
  fits.maximum_frontier_paths = 2;
  fits.maximum_output_rows = 2;
  EXPECT_EQ(trails(fits).size(), 2u);
  auto over = fits;
  over.maximum_frontier_paths = 1;
  over.maximum_output_rows = 1;
  over.input = ResidentVariablePathRows{{0}};
  auto failed = run(over);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "CPU variable-path expansion exceeded its admitted frontier capacity");
  // A parent product equal to the capacity is accepted.
  auto parents = request({4, 4}, {segment(Dir::Outgoing, {}, 1, 1)});
  parents.maximum_frontier_paths = 2;
  parents.maximum_output_rows = 2;
  EXPECT_EQ(trails(parents).size(), 2u);
  // The output limit truncates before the capacity is checked.
  auto limited = request({0}, {segment(Dir::Outgoing, {1}, 1, 3)});
  limited.output_limit = 2;
  limited.maximum_output_rows = 2;
  EXPECT_EQ(trails(limited), (std::vector<Trail>{{0, 1}, {0, 1, 2}}));
  auto narrow = request({0}, {segment(Dir::Outgoing, {1}, 1, 3)});
  narrow.maximum_output_rows = 2;
  EXPECT_EQ(run(narrow).error().message(), "CPU variable-path publication exceeded its output row capacity");
  auto stale = request({0}, {segment(Dir::Outgoing, {1}, 1, 3)});
  stale.expected_graph_revision += 1;
  EXPECT_EQ(run(stale).error().message(), "CPU variable-path request targets a stale resident generation");
  auto cancelled = request({0}, {segment(Dir::Outgoing, {1}, 1, 3)});
  cancel.cancel();
  EXPECT_EQ(run(cancelled).error().code(), ErrorCode::Cancelled);
}

TEST_F(VariablePaths, InvisibleStartRowsAreRefused) {
  auto g = make_snapshot({{20, {}, {}, 0}, {21, {}, {}}}, {});
  const auto q = project(4);
  ASSERT_TRUE(backend.admit_project(image_of(g, q, {1, 1})).has_value());
  auto r = request({0}, {segment(Dir::Outgoing, {}, 1, 1)});
  const auto resident = backend.resident(q);
  r.project = q;
  r.expected_node_slots = resident->node_count;
  r.expected_edge_slots = resident->edge_count;
  r.expected_graph_revision = resident->graph_revision;
  auto out = execute_cpu_variable_path_resident(*resident, r, cancel);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "CPU variable-path explicit input contains an invisible node");
}

TEST_F(VariablePaths, BackendResultsPassTheirChecks) {
  auto r = request({0}, {segment(Dir::Undirected, {}, 1, 2)});
  auto result = execute_cpu_variable_path(backend, r, cancel);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  auto validated = ResidentVariablePathResult::validate_for_publication(std::move(*result), r, BackendKind::Cpu);
  ASSERT_TRUE(validated.has_value()) << validated.error().message();
  EXPECT_FALSE(validated->rows.empty());
  auto unknown = r;
  unknown.project = project(9);
  EXPECT_EQ(execute_cpu_variable_path(backend, unknown, cancel).error().code(), ErrorCode::GpuAdmissionFailure);
}

TEST_F(VariablePaths, AdjacencyReader) {
  const auto resident = backend.resident(p);
  using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(*cpu_variable_path_adjacency(*resident, 0, false), (Pairs{{1, 0}, {3, 4}}));
  EXPECT_EQ(*cpu_variable_path_adjacency(*resident, 3, true), (Pairs{{0, 4}, {3, 3}}));
  EXPECT_TRUE(cpu_variable_path_adjacency(*resident, 5, false)->empty());
  EXPECT_EQ(cpu_variable_path_adjacency(*resident, 6, false).error().code(), ErrorCode::CorruptStorage);
}

}  // namespace
}  // namespace qv::execution::testing
