#include "execution/cpu/cpu_variable_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "cpu_fixture.h"

namespace qv::execution::testing::cpu_variable_path_test {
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

// (input, output) of the last `n` receipts.
using Cardinalities = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
Cardinalities last_receipts(const std::vector<ResidentExecutionReceipt>& receipts, std::size_t n) {
  Cardinalities out;
  for (std::size_t i = receipts.size() >= n ? receipts.size() - n : 0; i < receipts.size(); ++i) {
    out.emplace_back(receipts[i].input_cardinality, receipts[i].output_cardinality);
  }
  return out;
}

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
    ResidentVariablePathRequest r;
    r.layers = 7;
    r.input = ResidentVariablePathRows{std::move(rows)};
    r.execution = {1, 2};
    for (std::size_t i = 0; i < segs.size(); ++i) {
      segs[i].obligation =
          ob(0x5650534547000000 + i, K::PatternTraversal, S::PatternLeaf, static_cast<std::uint16_t>(i));
    }
    r.segments = std::move(segs);
    r.final_obligation = ob(0x565046494E414C01, K::PatternFilter, S::PatternFinal);
    r.maximum_frontier_paths = 64;
    r.maximum_output_rows = 64;
    return on(std::move(r), p);
  }

  // The request aimed at a project's image, at its generation.
  ResidentVariablePathRequest on(ResidentVariablePathRequest r, const types::ProjectId& q) {
    const auto resident = backend.resident(q);
    r.project = q;
    r.expected_bookmark = resident->bookmark;
    r.expected_node_slots = resident->node_count;
    r.expected_edge_slots = resident->edge_count;
    r.expected_graph_revision = resident->graph_revision;
    r.expected_layout_version = resident->layout_version;
    return r;
  }

  types::Result<CpuVariablePathExecution> run_on(const ResidentVariablePathRequest& r, const types::ProjectId& q) {
    return execute_cpu_variable_path_resident(*backend.resident(q), on(r, q), cancel);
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

// A counted request's count is the rows the same request publishes: its
// paths, the null rows OPTIONAL adds and the parents that have a path, with
// the same receipts and one for the count; over the cycle, the self-loop,
// both directions, zero hops, labelled and named ends, two segments,
// bound terminals and OPTIONAL parents without a path.
TEST_F(VariablePaths, CountsAreThePublishedRows) {
  auto labelled = segment(Dir::Outgoing, {}, 1, 3);
  labelled.target_labels = {LabelId{1}};
  auto named = segment(Dir::Undirected, {}, 0, 2);
  named.target_predicates = {{PropertyId{2}, {types::SharedText::copy_of("c"), types::SharedText::copy_of("d")}}};
  auto back = segment(Dir::Outgoing, {1}, 1, std::nullopt);
  back.target_equals_path_start = true;
  auto unknown_label = segment(Dir::Outgoing, {}, 1, 2);
  unknown_label.target_labels_known_empty = true;
  // The last hop is counted as it is made: bounded ends that read the path's
  // start and labels there, and a last hop from a path of two segments.
  auto back_bounded = segment(Dir::Outgoing, {1}, 1, 2);
  back_bounded.target_equals_path_start = true;
  auto labelled_undirected = segment(Dir::Undirected, {}, 2, 3);
  labelled_undirected.target_labels = {LabelId{1}};
  struct Case {
    const char* name;
    ResidentVariablePathRequest request;
    bool optional = false;
    bool bound = false;
  };
  const std::vector<Case> cases = {
      {"outgoing 1..3 over the cycle", request({0, 1, 4}, {segment(Dir::Outgoing, {1}, 1, 3)}), false, false},
      {"undirected 1..2 over the self-loop", request({3, 0}, {segment(Dir::Undirected, {}, 1, 2)}), false, false},
      {"incoming 0..2", request({0, 3}, {segment(Dir::Incoming, {}, 0, 2)}), false, false},
      {"labelled ends", request({0, 4}, {labelled}), false, false},
      {"named ends from zero hops", request({0, 2}, {named}), false, false},
      {"back to the start, unbounded", request({0, 1}, {back}), false, false},
      {"two segments", request({0, 4}, {segment(Dir::Outgoing, {1}, 1, 1), segment(Dir::Outgoing, {1}, 0, 1)}), false,
       false},
      {"OPTIONAL, some parents without a path", request({0, 5, 2}, {segment(Dir::Outgoing, {1}, 1, 2)}), true, false},
      {"OPTIONAL, no path at all", request({0, 1}, {unknown_label}), true, false},
      {"bound terminals", request({0, 4}, {segment(Dir::Outgoing, {1}, 1, 3)}), true, true},
      {"back to the start within two hops", request({0, 1, 3}, {back_bounded}), false, false},
      {"undirected 2..3 to labelled ends, past the self-loop", request({0, 3, 2}, {labelled_undirected}), false, false},
      {"exactly two hops, incoming", request({0, 3, 1}, {segment(Dir::Incoming, {}, 2, 2)}), true, false},
      {"two segments, the last of up to two hops",
       request({0, 4, 2}, {segment(Dir::Outgoing, {1}, 1, 1), segment(Dir::Outgoing, {1}, 1, 2)}), false, false},
      {"two segments, bound terminals",
       request({0, 1}, {segment(Dir::Outgoing, {}, 0, 1), segment(Dir::Undirected, {}, 1, 2)}), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto published = c.request;
    published.optional = c.optional;
    if (c.bound) {
      published.bound_terminal_scan =
          ResidentVariablePathScan{{LabelId{2}}, {}, ob(0x56505445524D0001, K::PatternScan, S::PatternScan)};
      published.cartesian_obligation = ob(0x5650434152540001, K::PatternCartesian, S::PatternCartesian);
    }
    auto counted = published;
    const auto obligation = ob(0x565046494E414C02, K::Aggregate, S::PatternFinal);
    counted.final_projection = vp::CountPublications{obligation};
    const auto rows = run(published);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    vpr::PublicationCount expected;
    std::set<std::uint32_t> matched;
    for (const auto& row : rows->rows) {
      if (row.path) {
        ++expected.paths;
        matched.insert(row.parent_row);
      } else {
        ++expected.null_rows;
      }
    }
    expected.matched_parents = matched.size();
    const auto count = run(counted);
    ASSERT_TRUE(count.has_value()) << count.error().message();
    EXPECT_TRUE(count->rows.empty());
    EXPECT_EQ(count->final_relation, ResidentVariablePathFinalRelation(expected));
    EXPECT_EQ(count->parent_count, rows->parent_count);
    auto receipts = rows->receipts;
    receipts.push_back({counted.execution, obligation, rows->rows.size(), 1, ResidentDeviceCompletion::CpuReference});
    EXPECT_EQ(count->receipts, receipts);
    auto result = backend.execute_variable_path(counted, cancel);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    const auto validated =
        ResidentVariablePathResult::validate_for_publication(std::move(*result), counted, BackendKind::Cpu);
    ASSERT_TRUE(validated.has_value()) << validated.error().message();
  }
  // The count holds the rows' capacity as publication does.
  auto narrow = request({0}, {segment(Dir::Outgoing, {1}, 1, 3)});
  narrow.final_projection = vp::CountPublications{ob(0x565046494E414C02, K::Aggregate, S::PatternFinal)};
  narrow.maximum_output_rows = 2;
  EXPECT_EQ(run(narrow).error().message(), "CPU variable-path publication exceeded its output row capacity");
  // And the frontier's: a count refuses exactly where publication does, by
  // the paths its last hop makes and by those it ends the segment with:
  // the capacities run from below the first hop's paths past every path.
  for (const std::uint64_t capacity : {1, 2, 3, 4, 5, 6, 7, 9, 12, 64}) {
    SCOPED_TRACE(capacity);
    for (auto last : {segment(Dir::Undirected, {}, 1, 2), labelled_undirected}) {
      auto published = request({0}, {last});
      published.maximum_frontier_paths = capacity;
      published.maximum_output_rows = capacity;
      auto counted = published;
      counted.final_projection = vp::CountPublications{ob(0x565046494E414C02, K::Aggregate, S::PatternFinal)};
      const auto rows = run(published);
      const auto count = run(counted);
      ASSERT_EQ(rows.has_value(), count.has_value());
      if (!rows) {
        EXPECT_EQ(count.error().message(), rows.error().message());
        continue;
      }
      EXPECT_EQ(std::get<vpr::PublicationCount>(count->final_relation).paths, rows->rows.size());
    }
  }
}

// Counts and published rows against every trail a small dense graph has,
// enumerated here from its relationship list: parallel relationships, a
// two-node cycle, self-loops (one at a start), cycles back to the start,
// relationships of a second type, and dead relationships the adjacency
// still lists (one parallel to a live one, one back to the start), which a
// walk must skip at every hop, the last included. Each way, with and
// without a type, from zero hops and up to five, to any end, back to the
// start and to a labelled end.
TEST_F(VariablePaths, CountsAreEveryTrailOfADenseGraph) {
  struct Rel {
    std::uint32_t source, target;
    std::uint64_t type;
    bool live;
  };
  const std::vector<Rel> rels = {
      {0, 1, 1, true}, {1, 0, 1, true},  {0, 0, 1, true},  {1, 2, 1, true},  {2, 0, 1, true},
      {0, 1, 1, true}, {1, 2, 1, false}, {2, 3, 2, true},  {3, 0, 1, false}, {3, 4, 1, true},
      {4, 2, 1, true}, {2, 2, 2, true},  {4, 0, 1, false}, {1, 4, 2, false},
  };
  std::vector<EdgeSpec> edges;
  for (std::size_t i = 0; i < rels.size(); ++i) {
    edges.push_back({200 + i, rels[i].source, rels[i].target, rels[i].type, static_cast<std::uint8_t>(rels[i].live)});
  }
  const auto dense = project(9);
  ASSERT_TRUE(backend
                  .admit_project(image_of(
                      make_snapshot({{20, {1}, {}}, {21, {1}, {}}, {22, {1}, {}}, {23, {1}, {}}, {24, {2}, {}}}, edges),
                      dense, {1, 1}))
                  .has_value());
  enum class End { Any, Start, Labelled };
  // Trails from `start`: each hop over a live relationship of the types
  // not yet in the trail, out of and into the node it is at (a self-loop
  // once undirected).
  const auto trails_of = [&](std::uint32_t start, Dir d, std::uint64_t type, std::uint32_t min, std::uint32_t max,
                             End end) {
    std::uint64_t n = 0;
    std::vector<std::uint32_t> used;
    const auto walk = [&](auto& self, std::uint32_t at) -> void {
      const bool target = end == End::Any || (end == End::Start ? at == start : at == 4);
      if (used.size() >= min && target) ++n;
      if (used.size() == max) return;
      for (std::uint32_t e = 0; e < rels.size(); ++e) {
        const Rel& r = rels[e];
        if (!r.live || (type != 0 && r.type != type) || std::ranges::find(used, e) != used.end()) continue;
        const bool out = d != Dir::Incoming && r.source == at;
        const bool in = d != Dir::Outgoing && r.target == at && !(d == Dir::Undirected && r.source == at);
        if (!out && !in) continue;
        used.push_back(e);
        self(self, out ? r.target : r.source);
        used.pop_back();
      }
    };
    walk(walk, start);
    return n;
  };
  const std::pair<std::uint32_t, std::uint32_t> bounds[] = {{1, 1}, {1, 2}, {0, 2}, {2, 2}, {1, 3}, {1, 5}};
  for (const Dir d : {Dir::Outgoing, Dir::Incoming, Dir::Undirected}) {
    for (const std::uint64_t type : {0, 1}) {
      for (const auto& [min, max] : bounds) {
        for (const End end : {End::Any, End::Start, End::Labelled}) {
          SCOPED_TRACE(::testing::Message() << "direction " << static_cast<int>(d) << " type " << type << " *" << min
                                            << ".." << max << " end " << static_cast<int>(end));
          auto s = segment(d, type == 0 ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{type}, min, max);
          s.target_equals_path_start = end == End::Start;
          if (end == End::Labelled) s.target_labels = {LabelId{2}};
          auto published = request({0, 1, 2, 3}, {s});
          published.maximum_frontier_paths = std::uint64_t{1} << 20;
          published.maximum_output_rows = std::uint64_t{1} << 20;
          auto counted = published;
          counted.final_projection = vp::CountPublications{ob(0x565046494E414C02, K::Aggregate, S::PatternFinal)};
          std::uint64_t expected = 0;
          for (std::uint32_t start = 0; start < 4; ++start) expected += trails_of(start, d, type, min, max, end);
          const auto rows = run_on(published, dense);
          ASSERT_TRUE(rows.has_value()) << rows.error().message();
          EXPECT_EQ(rows->rows.size(), expected);
          const auto count = run_on(counted, dense);
          ASSERT_TRUE(count.has_value()) << count.error().message();
          EXPECT_EQ(std::get<vpr::PublicationCount>(count->final_relation).paths, expected);
        }
      }
    }
  }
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
  r.bound_terminal_scan =
      ResidentVariablePathScan{{LabelId{2}}, {}, ob(0x56505445524D0001, K::PatternScan, S::PatternScan)};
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
  r.input = ResidentVariablePathVisibleNodeScan{
      6,
      {LabelId{1}},
      {{PropertyId{2}, {types::SharedText::copy_of("a"), types::SharedText::copy_of("e")}}},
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

// The final projections computed from the rows: groups, averages, minimum
// lengths and orders, with their receipts; each one's refusals of rows or
// properties it cannot take.
TEST_F(VariablePaths, FinalProjectionsOverRows) {
  const auto agg = [](std::uint64_t id) { return ob(0x5650414747000000 + id, K::Aggregate, S::PatternFinal); };
  const auto sort = [](std::uint64_t id) { return ob(0x5650534F52540000 + id, K::Sort, S::PatternFinal); };
  const auto filter = [](std::uint64_t id) { return ob(0x5650464C54000000 + id, K::Filter, S::PatternFinal); };
  // From 0 outgoing without bound: lengths 1 {0,1} {0,3}; 2 {0,1,2} {0,3,3};
  // 3 {0,1,2,0}; 4 {0,1,2,0,3}; 5 {0,1,2,0,3,3}.
  auto trail = request({0}, {segment(Dir::Outgoing, {}, 1, std::nullopt)});
  // The execution of a request that must succeed.
  const auto final_of = [&](const ResidentVariablePathRequest& r) {
    auto out = run(r);
    EXPECT_TRUE(out.has_value()) << out.error().message();
    return out ? std::move(*out) : CpuVariablePathExecution{};
  };

  auto by_length = trail;
  by_length.final_projection = vp::GroupedNodePathsByLength{agg(1), sort(1)};
  const auto lengths = final_of(by_length);
  const auto& groups = std::get<vpr::NodeLengthGroups>(lengths.final_relation).groups;
  std::vector<std::pair<std::uint32_t, std::size_t>> sizes;
  for (const auto& g : groups) sizes.emplace_back(g.length, g.paths.size());
  EXPECT_EQ(sizes, (std::vector<std::pair<std::uint32_t, std::size_t>>{{1, 2}, {2, 2}, {3, 1}, {4, 1}, {5, 1}}));
  EXPECT_EQ(groups[1].paths[1].nodes, (Trail{0, 3, 3}));
  EXPECT_EQ(last_receipts(lengths.receipts, 2), (Cardinalities{{7, 5}, {5, 5}}));

  auto averages = trail;
  averages.final_projection = vp::GroupedEndNodeAveragePathLength{agg(1)};
  EXPECT_EQ(std::get<vpr::EndNodeAverages>(final_of(averages).final_relation).groups,
            (std::vector<vpr::EndNodeAverageGroup>{{0, 3.0}, {1, 1.0}, {2, 2.0}, {3, 3.0}}));
  auto labelled_end = request({0}, {segment(Dir::Outgoing, {1}, 1, std::nullopt)});
  labelled_end.segments[0].target_labels = {LabelId{2}};
  labelled_end.final_projection = vp::GroupedEndNodeAveragePathLength{agg(1)};
  EXPECT_EQ(std::get<vpr::EndNodeAverages>(final_of(labelled_end).final_relation).groups,
            (std::vector<vpr::EndNodeAverageGroup>{{2, 2.0}}));

  // The path back to its start is left out; node 3, reached at lengths 1, 2,
  // 4 and 5, counts once, at length 1.
  auto minimum = trail;
  minimum.final_projection = vp::GroupedMinimumPathLengthEndpointLists{filter(1), agg(1), agg(2)};
  const auto minimums = final_of(minimum);
  EXPECT_EQ(std::get<vpr::MinimumLengthEndpointGroups>(minimums.final_relation).groups,
            (std::vector<vpr::MinimumLengthEndpointGroup>{{1, 0, {1, 3}}, {2, 0, {2}}}));
  EXPECT_EQ(last_receipts(minimums.receipts, 3), (Cardinalities{{7, 6}, {6, 3}, {3, 2}}));

  // Parents 4, 5, 4: the two 4s share one list, 5 has only its null row.
  auto lists = request({4, 5, 4}, {segment(Dir::Outgoing, {1}, 1, 1)});
  lists.optional = true;
  lists.final_projection = vp::GroupedParentPathLists{agg(1)};
  const auto grouped = final_of(lists);
  const auto& list_groups = std::get<vpr::ParentPathListGroups>(grouped.final_relation).groups;
  ASSERT_EQ(list_groups.size(), 2u);
  ASSERT_EQ(list_groups[0].paths.size(), 1u);
  EXPECT_EQ(list_groups[0].paths[0].nodes, (Trail{4, 5}));
  EXPECT_EQ(list_groups[0].parent_count, 2u);
  EXPECT_TRUE(list_groups[1].paths.empty());
  EXPECT_EQ(list_groups[1].parent_count, 1u);

  // Ordering needs integers: nodes 0..3 with keys 5, none, 7, none; edges
  // 0→1 (9), 0→2 (none), 0→3 (4), 2→1 ("x" under another key).
  auto g = make_snapshot(
      {{30, {}, {prop(3, i64(5))}}, {31, {}, {}}, {32, {}, {prop(3, i64(7))}}, {33, {}, {prop(3, str("s"))}}},
      {{300, 0, 1, 1}, {301, 0, 2, 1}, {302, 0, 3, 1}, {303, 2, 1, 1}});
  graph::PropertyColumns edge_properties;
  for (const auto& row :
       std::vector<std::vector<graph::PropertyPair>>{{prop(4, i64(9))}, {}, {prop(4, i64(4))}, {prop(5, str("x"))}}) {
    ASSERT_TRUE(edge_properties.push_row(row).has_value());
  }
  g->edge_properties = std::move(edge_properties);
  const auto q = project(5);
  ASSERT_TRUE(backend.admit_project(image_of(g, q, {1, 1})).has_value());
  const auto on_q = [&](const ResidentVariablePathRequest& r) { return run_on(r, q); };
  // Keys 5, none, 7 for parents 0, 1, 2: ordered 0, 2, 1; a parent's list
  // holds the indices of its path rows.
  auto ordered = request({0, 1, 2}, {segment(Dir::Undirected, {}, 1, 1)});
  ordered.optional = true;
  ordered.final_projection = vp::OrderedParentPathLists{PropertyId{3}, true, agg(1), sort(1)};
  auto ran = on_q(ordered);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  const auto& parent_lists = std::get<vpr::OrderedParentPathLists>(ran->final_relation).lists;
  std::vector<std::uint32_t> parent_order;
  for (const auto& l : parent_lists) {
    parent_order.push_back(l.parent_row);
    for (std::uint32_t i : l.publications) EXPECT_EQ(ran->rows[i].parent_row, l.parent_row);
  }
  EXPECT_EQ(parent_order, (std::vector<std::uint32_t>{0, 2, 1}));
  EXPECT_EQ(parent_lists[0].publications.size(), 3u);
  auto text_key = ordered;
  text_key.input = ResidentVariablePathRows{{3}};
  EXPECT_EQ(on_q(text_key).error().message(), "ordered parent path lists currently require an INTEGER property");

  // Relationship keys 9, none, 4 in row order: 4, 9, then the missing key.
  auto one_hop = request({0}, {segment(Dir::Outgoing, {}, 1, 1)});
  one_hop.final_projection = vp::OrderedOneHopRelationships{PropertyId{4}, true, sort(1)};
  ran = on_q(one_hop);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  std::vector<std::uint32_t> relationships;
  for (std::uint32_t i : std::get<vpr::OrderedRows>(ran->final_relation).publications) {
    relationships.push_back(ran->rows[i].path->relationships[0]);
  }
  EXPECT_EQ(relationships, (std::vector<std::uint32_t>{2, 0, 1}));
  auto text_relationship = one_hop;
  text_relationship.input = ResidentVariablePathRows{{2}};
  text_relationship.final_projection = vp::OrderedOneHopRelationships{PropertyId{5}, true, sort(1)};
  EXPECT_EQ(on_q(text_relationship).error().message(), "CPU ordered one-hop relationships require an INTEGER property");
}

// Paths start -- middle -> sink grouped by their middle node: groups of two
// paths or more are kept, and a kept middle counts when its property differs
// from the excluded text as the query's `<>` would have it: another text or
// an integer differ, the same text and a missing value do not.
TEST_F(VariablePaths, GroupedIntermediateCount) {
  // Middles 0 "excluded", 1 the integer 7, 2 nothing, 3 "other", 4 "single"
  // (one path only); starts 5 and 6; sink 7.
  auto g = make_snapshot({{40, {}, {prop(6, str("excluded"))}},
                          {41, {}, {prop(6, i64(7))}},
                          {42, {}, {}},
                          {43, {}, {prop(6, str("other"))}},
                          {44, {}, {prop(6, str("single"))}},
                          {45, {}, {}},
                          {46, {}, {}},
                          {47, {}, {}}},
                         {{400, 5, 0, 1},
                          {401, 6, 0, 1},
                          {402, 5, 1, 1},
                          {403, 6, 1, 1},
                          {404, 5, 2, 1},
                          {405, 6, 2, 1},
                          {406, 5, 3, 1},
                          {407, 6, 3, 1},
                          {408, 5, 4, 1},
                          {409, 0, 7, 1},
                          {410, 1, 7, 1},
                          {411, 2, 7, 1},
                          {412, 3, 7, 1},
                          {413, 4, 7, 1}});
  const auto q = project(6);
  ASSERT_TRUE(backend.admit_project(image_of(g, q, {1, 1})).has_value());
  auto r = request({5, 6}, {segment(Dir::Undirected, {}, 1, 1), segment(Dir::Outgoing, {}, 1, 1)});
  vp::GroupedIntermediateCount count;
  count.group_segment = 0;
  count.excluded_property = PropertyId{6};
  std::memcpy(count.excluded_value.data(), "excluded", 8);
  count.minimum_group_size = 2;
  count.group_obligation = ob(0x5650414747000001, K::Aggregate, S::PatternFinal);
  count.group_filter_obligation = ob(0x5650464C54000001, K::PatternFilter, S::PatternFinal);
  count.property_filter_obligation = ob(0x5650464C54000002, K::PatternFilter, S::PatternFinal);
  count.final_aggregate_obligation = ob(0x5650414747000002, K::Aggregate, S::PatternFinal);
  r.final_projection = count;
  auto out = run_on(r, q);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->rows.size(), 9u);
  EXPECT_EQ(std::get<vpr::OptionalInteger>(out->final_relation).value, 2);
  EXPECT_EQ(last_receipts(out->receipts, 4), (Cardinalities{{9, 5}, {5, 4}, {4, 2}, {2, 1}}));
}

// Rows 0 -> 1, 0 -> 3, 1 -> 2 against the one-hop paths into label-1
// nodes (1 <- 0, 0 <- 2, 5 <- 4): nine pairs, the one sharing relationship
// 100 left out, none equal; the secondary paths are bounded.
TEST_F(VariablePaths, IndependentPathEqualities) {
  auto r = request({0, 1}, {segment(Dir::Outgoing, {}, 1, 1)});
  vp::IndependentOneHopPathEquality eq{types::LabelId{1},
                                       ResidentDirection::Incoming,
                                       3,
                                       9,
                                       ob(0x5650504F53540004, K::PatternScan, S::PatternScanN),
                                       ob(0x5650504F53540005, K::PatternTraversal, S::PatternLeaf, 1),
                                       ob(0x5650504F53540006, K::PatternCartesian, S::PatternCartesian),
                                       ob(0x5650504F53540007, K::Expression, S::Expression, 0)};
  r.final_projection = eq;
  auto out = run(r);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(std::get<vpr::PairEqualities>(out->final_relation).values, std::vector<bool>(8, false));
  EXPECT_EQ(last_receipts(out->receipts, 4), (Cardinalities{{6, 4}, {4, 3}, {9, 8}, {8, 8}}));
  eq.maximum_secondary_paths = 2;
  eq.maximum_pair_rows = 4;
  r.final_projection = eq;
  EXPECT_EQ(run(r).error().message(), "CPU independent path traversal exceeded its admitted capacity");
}

// Start 0 with every node as its terminal: no start holds the integer, so
// only a walk over type-1 relationships to a label-1 terminal keeps one:
// 0 itself over the cycle 0 -> 1 -> 2 -> 0, and 1; not 2 (label 2) nor the
// unreachable 4 and 5. The witnesses are bounded.
TEST_F(VariablePaths, CorrelatedPathDisjunction) {
  auto r = request({0}, {segment(Dir::Outgoing, {1}, 1, 1)});
  r.optional = true;
  r.bound_terminal_scan = ResidentVariablePathScan{{}, {}, ob(0x56505343414E0002, K::PatternScan, S::PatternScan)};
  r.cartesian_obligation = ob(0x5650434152540001, K::PatternCartesian, S::PatternCartesian);
  vp::CorrelatedOutgoingPathDisjunction either{PropertyId{7},
                                               1,
                                               types::RelationshipTypeId{1},
                                               types::LabelId{1},
                                               6,
                                               ob(0x5650504F53540005, K::PatternTraversal, S::PatternLeaf, 1),
                                               ob(0x5650504F53540001, K::PatternFilter, S::PatternFinal),
                                               ob(0x5650504F53540002, K::Aggregate, S::PatternFinal)};
  r.final_projection = either;
  auto out = run(r);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(std::get<vpr::NodeSlots>(out->final_relation).nodes, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(last_receipts(out->receipts, 3), (Cardinalities{{6, 2}, {6, 2}, {2, 2}}));
  either.maximum_secondary_witnesses = 1;
  r.final_projection = either;
  EXPECT_EQ(run(r).error().message(), "CPU correlated path traversal exceeded its admitted capacity");
}

// SUM of a relationship property over the product with every one-hop path:
// 0 when no relationship holds the property, as Cypher's sum over no values
// gives it, so the relation always holds a value, and a relation without one
// fails the result check.
TEST_F(VariablePaths, RelationshipPropertySumOverNoValuesIsZero) {
  // 0 -> 1 holds p7 = 4, 2 -> 1 none.
  auto g = make_snapshot({{50, {}, {}}, {51, {}, {}}, {52, {}, {}}}, {{500, 0, 1, 1}, {501, 2, 1, 1}});
  graph::PropertyColumns edge_properties;
  for (const auto& row : std::vector<std::vector<graph::PropertyPair>>{{prop(7, i64(4))}, {}}) {
    ASSERT_TRUE(edge_properties.push_row(row).has_value());
  }
  g->edge_properties = std::move(edge_properties);
  const auto q = project(7);
  ASSERT_TRUE(backend.admit_project(image_of(g, q, {1, 1})).has_value());
  struct Case {
    std::uint64_t property;
    std::int64_t sum;
  };
  // Two rows (0 -> 1 <- 2 and back), each summed once per one-hop path.
  for (const Case c : {Case{7, 8}, Case{8, 0}}) {
    SCOPED_TRACE(c.property);
    auto r = on(request({0, 2}, {segment(Dir::Outgoing, {}, 1, 1), segment(Dir::Incoming, {}, 1, 1)}), q);
    r.maximum_output_rows = 4;
    r.final_projection =
        vp::IndependentPathRelationshipPropertySum{0,
                                                   PropertyId{c.property},
                                                   2,
                                                   8,
                                                   ob(0x5650504F53540004, K::PatternScan, S::PatternScanN),
                                                   ob(0x5650504F53540005, K::PatternTraversal, S::PatternLeaf, 2),
                                                   ob(0x5650504F53540006, K::PatternCartesian, S::PatternCartesian),
                                                   ob(0x5650504F53540002, K::Aggregate, S::PatternFinal)};
    ASSERT_TRUE(r.validate().has_value()) << r.validate().error().message();
    auto out = run_on(r, q);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(std::get<vpr::OptionalInteger>(out->final_relation).value, std::optional<std::int64_t>(c.sum));
    auto made = ResidentVariablePathResult::completed(r, out->parent_count, out->rows, out->final_relation,
                                                      ResidentDeviceCompletion::CpuReference, out->receipts);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    EXPECT_TRUE(ResidentVariablePathResult::validate_for_publication(*made, r, BackendKind::Cpu).has_value());
    made->final_relation = vpr::OptionalInteger{};
    const auto refused = ResidentVariablePathResult::validate_for_publication(*made, r, BackendKind::Cpu);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "variable-path backend returned the wrong sealed final relation");
  }
}

// The ring 0 - 1 - 2 - 3 - 0 with two parallel chords 1 - 3, walked from 0
// both ways: each trail gives its end-of-third-hop node once per chord when
// the start and the node after two hops hold the integers. The output is
// bounded.
TEST_F(VariablePaths, CycleChords) {
  auto g =
      make_snapshot({{30, {}, {prop(7, ScalarValue::integer(1))}},
                     {31, {}, {}},
                     {32, {}, {prop(7, ScalarValue::integer(2))}},
                     {33, {}, {}}},
                    {{100, 0, 1, 1}, {101, 1, 2, 1}, {102, 2, 3, 1}, {103, 3, 0, 1}, {104, 1, 3, 1}, {105, 3, 1, 2}});
  const auto q = project(5);
  ASSERT_TRUE(backend.admit_project(image_of(g, q, {1, 1})).has_value());
  auto r = request({0}, std::vector<ResidentVariablePathSegment>(4, segment(Dir::Undirected, {}, 1, 1)));
  r.segments[3].target_equals_path_start = true;
  vp::UndirectedCycleChordNodeFilter chord{PropertyId{7},
                                           1,
                                           2,
                                           4,
                                           ob(0x5650504F53540005, K::PatternTraversal, S::PatternLeaf, 4),
                                           ob(0x5650504F53540001, K::PatternFilter, S::PatternFinal)};
  r.final_projection = chord;
  auto out = run_on(r, q);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(std::get<vpr::NodeSlots>(out->final_relation).nodes, (std::vector<std::uint32_t>{3, 3, 1, 1}));
  EXPECT_EQ(last_receipts(out->receipts, 2), (Cardinalities{{2, 4}, {4, 4}}));
  chord.second_value = 5;
  r.final_projection = chord;
  out = run_on(r, q);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(std::get<vpr::NodeSlots>(out->final_relation).nodes.empty());
  EXPECT_EQ(last_receipts(out->receipts, 2), (Cardinalities{{2, 4}, {4, 0}}));
  chord.second_value = 2;
  chord.maximum_chord_rows = 3;
  r.final_projection = chord;
  EXPECT_EQ(run_on(r, q).error().message(), "CPU cycle-chord output exceeded its admitted capacity");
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

TEST_F(VariablePaths, FrontiersOfManyChunksKeepEveryTrail) {
  // A complete graph of 7 nodes walked 1..6 hops from every node holds
  // millions of words in one frontier: every trail must survive the
  // candidates' move from chunk to chunk and the reuse of the chunks step
  // after step, in hop-count order, and a cancel still stops the walk.
  constexpr std::uint32_t n = 7, hops = 6;
  std::vector<NodeSpec> nodes;
  std::vector<EdgeSpec> edges;
  for (std::uint32_t v = 0; v < n; ++v) nodes.push_back({100 + v, {1}, {}});
  for (std::uint32_t a = 0; a < n; ++a) {
    for (std::uint32_t b = 0; b < n; ++b) {
      if (a != b) edges.push_back({1000 + edges.size(), a, b, 1});
    }
  }
  const types::ProjectId q = project(9);
  ASSERT_TRUE(backend.admit_project(image_of(make_snapshot(nodes, edges), q, {1, 1})).has_value());

  // Every trail by depth-first search: relationship rows from each start.
  std::vector<Trail> expected;
  Trail trail;
  const auto walk = [&](const auto& self, std::uint32_t at) -> void {
    if (!trail.empty()) expected.push_back(trail);
    if (trail.size() == hops) return;
    for (std::uint32_t e = 0; e < edges.size(); ++e) {
      if (edges[e].source != at || std::find(trail.begin(), trail.end(), e) != trail.end()) continue;
      trail.push_back(e);
      self(self, edges[e].target);
      trail.pop_back();
    }
  };
  std::vector<std::uint32_t> starts;
  for (std::uint32_t v = 0; v < n; ++v) {
    starts.push_back(v);
    walk(walk, v);
  }

  auto r = request(starts, {segment(Dir::Outgoing, {1}, 1, hops)});
  r.maximum_frontier_paths = std::uint32_t{1} << 24;
  r.maximum_output_rows = r.maximum_frontier_paths;
  auto out = run_on(r, q);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  std::vector<Trail> got;
  std::size_t previous = 0;
  for (const auto& row : out->rows) {
    ASSERT_TRUE(row.path.has_value());
    ASSERT_GE(row.path->relationships.size(), previous);
    previous = row.path->relationships.size();
    ASSERT_EQ(row.path->nodes.size(), row.path->relationships.size() + 1);
    ASSERT_EQ(row.path->nodes.front(), starts[row.parent_row]);
    got.push_back(row.path->relationships);
  }
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);

  cancel.cancel();
  EXPECT_EQ(run_on(r, q).error().code(), ErrorCode::Cancelled);
}

TEST_F(VariablePaths, InvisibleStartRowsAreRefused) {
  auto g = make_snapshot({{20, {}, {}, 0}, {21, {}, {}}}, {});
  const auto q = project(4);
  ASSERT_TRUE(backend.admit_project(image_of(g, q, {1, 1})).has_value());
  auto out = run_on(request({0}, {segment(Dir::Outgoing, {}, 1, 1)}), q);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "CPU variable-path explicit input contains an invisible node");
}

TEST_F(VariablePaths, BackendResultsPassTheirChecks) {
  auto r = request({0}, {segment(Dir::Undirected, {}, 1, 2)});
  auto result = backend.execute_variable_path(r, cancel);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  auto validated = ResidentVariablePathResult::validate_for_publication(std::move(*result), r, BackendKind::Cpu);
  ASSERT_TRUE(validated.has_value()) << validated.error().message();
  EXPECT_FALSE(validated->rows.empty());
  auto unknown = r;
  unknown.project = project(9);
  EXPECT_EQ(backend.execute_variable_path(unknown, cancel).error().code(), ErrorCode::GpuAdmissionFailure);
}

TEST_F(VariablePaths, AdjacencyReader) {
  const auto resident = backend.resident(p);
  using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(*cpu_variable_path_adjacency(*resident, 0, false), (Pairs{{1, 0}, {3, 4}}));
  EXPECT_EQ(*cpu_variable_path_adjacency(*resident, 3, true), (Pairs{{0, 4}, {3, 3}}));
  EXPECT_TRUE(cpu_variable_path_adjacency(*resident, 5, false)->empty());
  EXPECT_EQ(cpu_variable_path_adjacency(*resident, 6, false).error().code(), ErrorCode::CorruptStorage);
}

// Per one-hop row, each node's visible outgoing relationships to nodes with
// the label (any node without one): a self-loop counts once, the walk is
// bounded by the request and both receipts carry it.
TEST_F(VariablePaths, PathNodeLabelCounts) {
  const auto counted = [&](std::optional<LabelId> label, std::uint64_t inner) {
    auto r = request({0, 3}, {segment(Dir::Outgoing, {}, 1, 1)});
    r.final_projection =
        vp::PathNodeOutgoingLabelCounts{label, inner, ob(0x5650504F53540005, K::PatternTraversal, S::PatternLeaf, 1),
                                        ob(0x5650504F53540002, K::Aggregate, S::PatternFinal)};
    return run(r);
  };
  struct Case {
    std::optional<LabelId> label;
    std::vector<vpr::NodeLabelCountRow> rows;
    std::uint64_t walked;
  };
  // Rows 0→1, 0→3 and the self-loop 3→3; node 0 reaches 1 (label 1) and 3,
  // node 1 reaches 2 (label 2), node 3 itself (no label).
  for (const Case& c :
       {Case{LabelId{1}, {{1, 0, 0}, {1, 0, 1}, {0, 0, 2}}, 2}, Case{LabelId{2}, {{0, 1, 0}, {0, 0, 1}, {0, 0, 2}}, 1},
        Case{std::nullopt, {{2, 1, 0}, {2, 1, 1}, {1, 1, 2}}, 8}}) {
    auto out = counted(c.label, 8);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(std::get<vpr::NodeLabelCounts>(out->final_relation).rows, c.rows);
    EXPECT_EQ(last_receipts(out->receipts, 2), (Cardinalities{{6, c.walked}, {c.walked, 3}}));
  }
  auto over = counted(std::nullopt, 7);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code(), ErrorCode::ResultBudgetExceeded);
  EXPECT_EQ(over.error().message(), "CPU path-node traversal exceeded its admitted capacity");
}

}  // namespace
}  // namespace qv::execution::testing::cpu_variable_path_test
