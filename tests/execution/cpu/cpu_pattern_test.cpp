#include "execution/cpu/cpu_pattern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "cpu_fixture.h"

namespace qv::execution::testing::cpu_pattern_test {
namespace {

using Op = ResidentPatternPredicateInstruction::Op;
using Length = ResidentPatternLength;
using Dir = ResidentDirection;
using Kind = ResidentPatternTypeFilter::Kind;
using ScopeKind = ResidentObligationScope::Kind;

// Nodes rows 0 to 3. Relationships (row: source → target, type): 0: 0→2 t1,
// 1: 0→1 t2, 2: 1→1 t1 (a self-loop), 3: 2→3 t1.
struct PatternPredicates : ::testing::Test {
  CpuBackend backend{DeviceMemoryGovernor(std::uint64_t{1} << 40, 0)};
  types::ProjectId p = project(5);

  void SetUp() override {
    auto g = make_snapshot({{10, {1}, {}}, {11, {1}, {}}, {12, {2}, {}}, {13, {1}, {}}},
                           {{100, 0, 2, 1}, {101, 0, 1, 2}, {102, 1, 1, 1}, {103, 2, 3, 1}});
    ASSERT_TRUE(backend.admit_project(image_of(g, p, {1, 1})).has_value());
  }

  ResidentPatternPredicateRequest request(std::vector<ResidentPatternPredicateLeaf> leaves,
                                          std::vector<ResidentPatternPredicateInstruction> program) const {
    const auto image = backend.resident(p);
    ResidentPatternPredicateRequest r;
    for (std::size_t i = 0; i < leaves.size(); ++i)
      leaves[i].obligation = {2 + i, ResidentObligationKind::PatternTraversal,
                              ResidentObligationScope::of(ScopeKind::PatternLeaf, static_cast<std::uint16_t>(i))};
    r.program.final_obligation = {2 + leaves.size(), ResidentObligationKind::PatternFilter,
                                  ResidentObligationScope::of(ScopeKind::PatternFinal)};
    r.program.leaves = std::move(leaves);
    r.program.instructions = std::move(program);
    r.program.execution = {3, 4};
    r.scan_obligation = {1, ResidentObligationKind::PatternScan, ResidentObligationScope::of(ScopeKind::PatternScan)};
    r.node_slot_count = 4;
    r.output_capacity = 4;
    r.layer_mask = 7;
    r.project = p;
    r.bookmark = image->bookmark;
    r.graph_revision = image->graph_revision;
    r.layout_version = image->layout_version;
    return r;
  }
};

ResidentPatternPredicateLeaf leaf(Length length, Dir direction, std::vector<std::uint64_t> types = {},
                                  std::uint32_t min = 1, std::uint32_t max = kResidentPatternUnbounded) {
  ResidentPatternPredicateLeaf l;
  l.length = length;
  l.direction = direction;
  l.minimum_witnesses = min;
  l.maximum_witnesses = max;
  if (!types.empty()) {
    l.relationship_types.kind = Kind::Listed;
    for (auto t : types) l.relationship_types.types.push_back(types::RelationshipTypeId(t));
  }
  return l;
}

TEST_F(PatternPredicates, WitnessesOverTheAdjacency) {
  ResidentPatternPredicateLeaf impossible = leaf(Length::OneHop, Dir::Outgoing);
  impossible.relationship_types.kind = Kind::Impossible;
  struct Case {
    const char* name;
    ResidentPatternPredicateLeaf leaf;
    std::vector<std::uint32_t> rows;
  };
  const std::vector<Case> cases = {
      {"outgoing", leaf(Length::OneHop, Dir::Outgoing), {0, 1, 2}},
      {"incoming of one type", leaf(Length::OneHop, Dir::Incoming, {1}), {1, 2, 3}},
      // The self-loop is one relationship: node 1 has two, not three.
      {"undirected, exactly two", leaf(Length::OneHop, Dir::Undirected, {}, 2, 2), {0, 1, 2}},
      {"undirected, exactly three", leaf(Length::OneHop, Dir::Undirected, {}, 3, 3), {}},
      {"one or more hops in", leaf(Length::VariableLength, Dir::Incoming), {1, 2, 3}},
      {"two hops out", leaf(Length::ExactTwo, Dir::Outgoing), {0}},
      // A self-loop walked back over itself is not two relationships.
      {"two hops of one type either way", leaf(Length::ExactTwo, Dir::Undirected, {1}), {0, 3}},
      {"impossible types", impossible, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = request({c.leaf}, {{Op::Leaf, 0}});
    auto out = execute_cpu_pattern_predicate(backend, r, {});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->rows, c.rows);
    auto checked = ResidentPatternPredicateResult::validate(*out, r, BackendKind::Cpu);
    ASSERT_TRUE(checked) << checked.error().message();
    EXPECT_EQ(checked->receipts[0].output_cardinality, 4u);
  }
}

TEST_F(PatternPredicates, BooleanProgramAndBudget) {
  // Outgoing and not incoming: nodes 0 and, by its self-loop, neither 1.
  const auto r = request({leaf(Length::OneHop, Dir::Outgoing), leaf(Length::OneHop, Dir::Incoming)},
                         {{Op::Leaf, 0}, {Op::Leaf, 1}, {Op::Not, 0}, {Op::And, 0}});
  auto out = execute_cpu_pattern_predicate(backend, r, {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->rows, (std::vector<std::uint32_t>{0}));
  ASSERT_EQ(out->receipts.size(), 4u);
  EXPECT_EQ(out->receipts[1].output_cardinality, 3u);
  EXPECT_EQ(out->receipts[2].output_cardinality, 3u);
  EXPECT_EQ(out->receipts[3].output_cardinality, 1u);

  auto small = request({leaf(Length::OneHop, Dir::Outgoing)}, {{Op::Leaf, 0}});
  small.output_capacity = 2;
  auto over = execute_cpu_pattern_predicate(backend, small, {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), types::ErrorCode::ResultBudgetExceeded);

  auto stale = request({leaf(Length::OneHop, Dir::Outgoing)}, {{Op::Leaf, 0}});
  stale.graph_revision += 1;
  auto refused = execute_cpu_pattern_predicate(backend, stale, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), types::ErrorCode::GpuAdmissionFailure);
}

// Explicit rows keep their order and copies; a row the image does not hold
// in the layers is refused.
TEST_F(PatternPredicates, ExplicitOuterRows) {
  auto r = request({leaf(Length::OneHop, Dir::Outgoing)}, {{Op::Leaf, 0}});
  r.rows = std::vector<std::uint32_t>{2, 3, 0, 2};
  r.output_capacity = 4;
  auto out = execute_cpu_pattern_predicate(backend, r, {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->rows, (std::vector<std::uint32_t>{2, 0, 2}));
  ASSERT_EQ(out->receipts.size(), 2u);
  EXPECT_EQ(out->receipts[0].input_cardinality, 4u);
  auto checked = ResidentPatternPredicateResult::validate(*out, r, BackendKind::Cpu);
  EXPECT_TRUE(checked) << checked.error().message();

  auto hidden = r;
  hidden.layer_mask = 0;
  auto refused = execute_cpu_pattern_predicate(backend, hidden, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), types::ErrorCode::QueryType);
  EXPECT_EQ(refused.error().message(), "resident pattern predicate outer row is not active in the requested layers");

  auto outside = r;
  outside.rows->push_back(4);
  outside.output_capacity = 5;
  auto beyond = execute_cpu_pattern_predicate(backend, outside, {});
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "resident pattern predicate outer row is out of bounds");
}

// Counts from the nodes of label 1 (rows 0, 1 and 3), every one kept.
TEST_F(PatternPredicates, CountsPerLabelledNode) {
  const auto image = backend.resident(p);
  auto count = [&](Dir direction, Kind kind, std::vector<std::uint64_t> types) {
    ResidentPatternCountRequest r;
    r.start_labels.labels = {types::LabelId(1)};
    r.relationship_types.kind = kind;
    for (auto t : types) r.relationship_types.types.push_back(types::RelationshipTypeId(t));
    r.direction = direction;
    r.scan_obligation = {1, ResidentObligationKind::PatternScan, ResidentObligationScope::of(ScopeKind::PatternScan)};
    r.traversal_obligation = {2, ResidentObligationKind::PatternTraversal,
                              ResidentObligationScope::of(ScopeKind::PatternLeaf, 0)};
    r.final_obligation = {3, ResidentObligationKind::PatternFilter,
                          ResidentObligationScope::of(ScopeKind::PatternFinal)};
    r.execution = {3, 4};
    r.project = p;
    r.bookmark = image->bookmark;
    r.graph_revision = image->graph_revision;
    r.layout_version = image->layout_version;
    r.node_slot_count = 4;
    r.relationship_count = 4;
    r.output_capacity = 4;
    r.layer_mask = 7;
    return r;
  };
  struct Case {
    const char* name;
    ResidentPatternCountRequest request;
    std::vector<std::uint32_t> counts;
  };
  auto missing = count(Dir::Outgoing, Kind::Any, {});
  missing.start_labels = {ResidentPatternCountStartLabels::Kind::MissingLabel, {}};
  const std::vector<Case> cases = {
      {"outgoing", count(Dir::Outgoing, Kind::Any, {}), {2, 1, 0}},
      {"incoming of one type", count(Dir::Incoming, Kind::Listed, {1}), {0, 1, 1}},
      // Node 1's self-loop counts once, beside the relationship from 0.
      {"undirected", count(Dir::Undirected, Kind::Any, {}), {2, 2, 1}},
      {"impossible types", count(Dir::Outgoing, Kind::Impossible, {}), {0, 0, 0}},
      {"missing label", missing, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = execute_cpu_pattern_count(backend, c.request, {});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->counts, c.counts);
    const std::vector<std::uint32_t> labelled{0, 1, 3};
    EXPECT_EQ(out->rows, c.counts.empty() ? std::vector<std::uint32_t>() : labelled);
    auto checked = ResidentPatternCountResult::validate(*out, c.request, BackendKind::Cpu);
    EXPECT_TRUE(checked) << checked.error().message();
  }
  auto small = count(Dir::Outgoing, Kind::Any, {});
  small.output_capacity = 2;
  auto over = execute_cpu_pattern_count(backend, small, {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), types::ErrorCode::ResultBudgetExceeded);
  auto stale = count(Dir::Outgoing, Kind::Any, {});
  stale.relationship_count = 3;
  auto refused = execute_cpu_pattern_count(backend, stale, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), types::ErrorCode::GpuAdmissionFailure);
}

ResidentPatternPairPredicateRequest pair_request(const ResidentReference& image, const types::ProjectId& p,
                                                 std::uint64_t nodes, Length length, Dir direction,
                                                 ResidentPatternTypeFilter types = {}) {
  ResidentPatternPairPredicateRequest r;
  r.program.relationship_types = std::move(types);
  r.program.length = length;
  r.program.direction = direction;
  r.program.traversal_obligation = {4, ResidentObligationKind::PatternTraversal,
                                    ResidentObligationScope::of(ScopeKind::PatternLeaf, 0)};
  r.program.final_obligation = {5, ResidentObligationKind::PatternFilter,
                                ResidentObligationScope::of(ScopeKind::PatternFinal)};
  r.program.execution = {3, 4};
  r.n_scan_obligation = {1, ResidentObligationKind::PatternScan, ResidentObligationScope::of(ScopeKind::PatternScanN)};
  r.m_scan_obligation = {2, ResidentObligationKind::PatternScan, ResidentObligationScope::of(ScopeKind::PatternScanM)};
  r.cartesian_obligation = {3, ResidentObligationKind::PatternCartesian,
                            ResidentObligationScope::of(ScopeKind::PatternCartesian)};
  r.node_slot_count = nodes;
  r.output_capacity = nodes * nodes;
  r.layer_mask = 7;
  r.project = p;
  r.bookmark = image.bookmark;
  r.graph_revision = image.graph_revision;
  r.layout_version = image.layout_version;
  return r;
}

using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

TEST_F(PatternPredicates, PairsOverTheCartesianDomain) {
  const auto image = backend.resident(p);
  const ResidentPatternTypeFilter t1{Kind::Listed, {types::RelationshipTypeId(1)}};
  const ResidentPatternTypeFilter none{Kind::Impossible, {}};
  struct Case {
    const char* name;
    Length length;
    Dir direction;
    ResidentPatternTypeFilter types;
    Pairs pairs;
  };
  const std::vector<Case> cases = {
      {"one hop out", Length::OneHop, Dir::Outgoing, {}, {{0, 1}, {0, 2}, {1, 1}, {2, 3}}},
      {"one hop in of one type", Length::OneHop, Dir::Incoming, t1, {{1, 1}, {2, 0}, {3, 2}}},
      // Each relationship both ways, once; the self-loop once.
      {"one hop either way",
       Length::OneHop,
       Dir::Undirected,
       {},
       {{0, 1}, {0, 2}, {1, 0}, {1, 1}, {2, 0}, {2, 3}, {3, 2}}},
      // (1, 1) by its self-loop; 0 lies on no cycle.
      {"one or more hops out", Length::VariableLength, Dir::Outgoing, {}, {{0, 1}, {0, 2}, {0, 3}, {1, 1}, {2, 3}}},
      // Every pair of the connected nodes, and only 1 with itself: the path
      // 0 - 2 - 0 walks one relationship twice.
      {"one or more hops either way",
       Length::VariableLength,
       Dir::Undirected,
       {},
       {{0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}, {1, 2}, {1, 3}, {2, 0}, {2, 1}, {2, 3}, {3, 0}, {3, 1}, {3, 2}}},
      // 0 → 1 → 1 over the self-loop; 1's self-loop twice is one relationship.
      {"two hops out", Length::ExactTwo, Dir::Outgoing, {}, {{0, 1}, {0, 3}}},
      {"impossible types", Length::OneHop, Dir::Undirected, none, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = pair_request(*image, p, 4, c.length, c.direction, c.types);
    auto out = execute_cpu_pattern_pair_predicate(backend, r, {});
    ASSERT_TRUE(out) << out.error().message();
    auto checked = ResidentPatternPairPredicateResult::validate(*out, r, BackendKind::Cpu);
    ASSERT_TRUE(checked) << checked.error().message();
    Pairs pairs;
    for (std::size_t i = 0; i < checked->n_rows.size(); ++i) pairs.emplace_back(checked->n_rows[i], checked->m_rows[i]);
    EXPECT_EQ(pairs, c.pairs);
    EXPECT_EQ(checked->receipts[2].output_cardinality, 16u);
    EXPECT_EQ(checked->receipts[3].output_cardinality, c.pairs.size());
  }

  auto small = pair_request(*image, p, 4, Length::OneHop, Dir::Outgoing);
  small.output_capacity = 3;
  auto over = execute_cpu_pattern_pair_predicate(backend, small, {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), types::ErrorCode::ResultBudgetExceeded);
  EXPECT_EQ(over.error().message(), "resident paired pattern exceeded its output pair budget");

  auto stale = pair_request(*image, p, 3, Length::OneHop, Dir::Outgoing);
  auto refused = execute_cpu_pattern_pair_predicate(backend, stale, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "resident paired pattern node-slot count does not match the resident image");

  types::CancellationToken cancelled;
  cancelled.cancel();
  auto stopped =
      execute_cpu_pattern_pair_predicate(backend, pair_request(*image, p, 4, Length::OneHop, Dir::Outgoing), cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code(), types::ErrorCode::Cancelled);
}

// Cycles of two relationships: 0 → 1 → 0, and 2 – 3 twice (parallel).
TEST(PatternPairs, CyclesAndAnEmptyDomain) {
  CpuBackend backend{DeviceMemoryGovernor(std::uint64_t{1} << 40, 0)};
  const auto p = project(6);
  auto g = make_snapshot({{10, {1}, {}}, {11, {1}, {}}, {12, {1}, {}}, {13, {1}, {}}},
                         {{100, 0, 1, 1}, {101, 1, 0, 1}, {102, 2, 3, 1}, {103, 2, 3, 1}});
  ASSERT_TRUE(backend.admit_project(image_of(g, p, {1, 1})).has_value());
  const auto image = backend.resident(p);
  struct Case {
    const char* name;
    Length length;
    Dir direction;
    Pairs pairs;
  };
  for (const Case& c : std::vector<Case>{
           {"two hops out", Length::ExactTwo, Dir::Outgoing, {{0, 0}, {1, 1}}},
           // The parallel pair makes 2 – 3 – 2 two relationships.
           {"two hops either way", Length::ExactTwo, Dir::Undirected, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
           {"one or more hops either way",
            Length::VariableLength,
            Dir::Undirected,
            {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 2}, {2, 3}, {3, 2}, {3, 3}}},
       }) {
    SCOPED_TRACE(c.name);
    auto out = execute_cpu_pattern_pair_predicate(backend, pair_request(*image, p, 4, c.length, c.direction), {});
    ASSERT_TRUE(out) << out.error().message();
    Pairs pairs;
    for (std::size_t i = 0; i < out->n_rows.size(); ++i) pairs.emplace_back(out->n_rows[i], out->m_rows[i]);
    EXPECT_EQ(pairs, c.pairs);
  }

  const auto q = project(7);
  ASSERT_TRUE(backend.admit_project(image_of(make_snapshot({}, {}), q, {1, 1})).has_value());
  const auto r = pair_request(*backend.resident(q), q, 0, Length::VariableLength, Dir::Outgoing);
  auto out = execute_cpu_pattern_pair_predicate(backend, r, {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->positions.empty());
  for (const auto& receipt : out->receipts) {
    EXPECT_EQ(receipt.input_cardinality, 0u);
    EXPECT_EQ(receipt.output_cardinality, 0u);
  }
  EXPECT_TRUE(ResidentPatternPairPredicateResult::validate(*out, r, BackendKind::Cpu));
}

// An image whose adjacency names a relationship its type column does not
// reach is damaged: every pattern walk refuses it rather than passing the
// relationship over as if it were of another type.
// Enough nodes that the pass runs in several blocks on the pool. Node i
// has a KNOWS (type 1) to a scattered node when i % 3 == 0 and a LIKES
// (type 2) to i + 1 when i % 5 == 0; every node i % 11 == 10 is deleted and
// has no relationships. `damaged` adds one last relationship, from a node
// late in the rows, whose type is lost.
struct SplitPatternPredicates : ::testing::Test {
  static constexpr std::uint32_t kNodes = 9000;
  static constexpr std::uint32_t kDamagedFrom = 8701;  // live, no relationships of its own
  CpuBackend backend{DeviceMemoryGovernor(std::uint64_t{1} << 40, 0)};
  std::vector<EdgeSpec> edges;
  std::vector<std::uint8_t> live;

  static bool deleted(std::uint32_t i) { return i % 11 == 10; }

  void SetUp() override {
    std::vector<NodeSpec> nodes;
    for (std::uint32_t i = 0; i < kNodes; ++i) {
      nodes.push_back({1000 + i, {1}, {}, static_cast<std::uint8_t>(deleted(i) ? 0 : 1)});
      live.push_back(deleted(i) ? 0 : 1);
    }
    for (std::uint32_t i = 0; i < kNodes; ++i) {
      const std::uint32_t knows = (i * 7919 + 3) % kNodes, likes = (i + 1) % kNodes;
      if (i % 3 == 0 && !deleted(i) && !deleted(knows)) edges.push_back({edges.size() + 1, i, knows, 1});
      if (i % 5 == 0 && !deleted(i) && !deleted(likes)) edges.push_back({edges.size() + 1, i, likes, 2});
    }
    auto g = make_snapshot(nodes, edges);
    ASSERT_TRUE(backend.admit_project(image_of(g, project(9), {1, 1})).has_value());
    auto edges_damaged = edges;
    edges_damaged.push_back({edges.size() + 1, kDamagedFrom, 17, 1});
    auto d = make_snapshot(nodes, edges_damaged);
    d->edge_types.pop_back();
    ASSERT_TRUE(backend.admit_project(image_of(d, project(10), {1, 1})).has_value());
  }

  // Outgoing KNOWS and not incoming of any type; every row may be kept.
  ResidentPatternPredicateRequest request(bool damaged) const {
    const auto p = project(damaged ? 10 : 9);
    const auto image = backend.resident(p);
    ResidentPatternPredicateRequest r;
    r.program.leaves = {leaf(Length::OneHop, Dir::Outgoing, {1}), leaf(Length::OneHop, Dir::Incoming)};
    for (std::size_t i = 0; i < 2; ++i)
      r.program.leaves[i].obligation = {
          2 + i, ResidentObligationKind::PatternTraversal,
          ResidentObligationScope::of(ScopeKind::PatternLeaf, static_cast<std::uint16_t>(i))};
    r.program.instructions = {{Op::Leaf, 0}, {Op::Leaf, 1}, {Op::Not, 0}, {Op::And, 0}};
    r.program.final_obligation = {4, ResidentObligationKind::PatternFilter,
                                  ResidentObligationScope::of(ScopeKind::PatternFinal)};
    r.program.execution = {3, 4};
    r.scan_obligation = {1, ResidentObligationKind::PatternScan, ResidentObligationScope::of(ScopeKind::PatternScan)};
    r.node_slot_count = kNodes;
    r.output_capacity = kNodes;
    r.layer_mask = 7;
    r.project = p;
    r.bookmark = image->bookmark;
    r.graph_revision = image->graph_revision;
    r.layout_version = image->layout_version;
    return r;
  }

  // The program's value per node, from the relationship list.
  std::vector<std::uint8_t> reference(std::uint64_t& knows, std::uint64_t& incoming) const {
    std::vector<std::uint8_t> out_knows(kNodes, 0), in_any(kNodes, 0);
    for (const auto& e : edges) {
      if (!live[e.source] || !live[e.target]) continue;
      if (e.type == 1) out_knows[e.source] = 1;
      in_any[e.target] = 1;
    }
    knows = incoming = 0;
    std::vector<std::uint8_t> kept(kNodes, 0);
    for (std::uint32_t i = 0; i < kNodes; ++i) {
      if (!live[i]) continue;
      knows += out_knows[i];
      incoming += in_any[i];
      kept[i] = out_knows[i] && !in_any[i];
    }
    return kept;
  }
};

// The kept rows, their order, the receipts and the budget as one pass in
// order gives them, over a scan and over explicit rows spread across blocks.
TEST_F(SplitPatternPredicates, BlocksKeepTheRowsInOrder) {
  std::uint64_t knows = 0, incoming = 0;
  const auto kept = reference(knows, incoming);
  std::vector<std::uint32_t> scan_rows;
  for (std::uint32_t i = 0; i < kNodes; ++i)
    if (kept[i]) scan_rows.push_back(i);
  ASSERT_GT(scan_rows.size(), 100u);
  ASSERT_GT(scan_rows.back(), 3 * 2048u);  // kept rows in late blocks too

  auto scan = request(false);
  auto out = execute_cpu_pattern_predicate(backend, scan, {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->rows, scan_rows);
  const std::uint64_t universe = kNodes - static_cast<std::uint64_t>(std::count(live.begin(), live.end(), 0));
  ASSERT_EQ(out->receipts.size(), 4u);
  EXPECT_EQ(out->receipts[0].output_cardinality, universe);
  EXPECT_EQ(out->receipts[1].output_cardinality, knows);
  EXPECT_EQ(out->receipts[2].output_cardinality, incoming);
  EXPECT_EQ(out->receipts[3].output_cardinality, scan_rows.size());
  auto checked = ResidentPatternPredicateResult::validate(*out, scan, BackendKind::Cpu);
  EXPECT_TRUE(checked) << checked.error().message();

  // Explicit rows: scattered, repeated, live ones only.
  auto listed = request(false);
  std::vector<std::uint32_t> rows, listed_rows;
  for (std::uint32_t i = 0; i < 2 * kNodes; ++i) {
    const std::uint32_t row = (i * 4099) % kNodes;
    if (!live[row]) continue;
    rows.push_back(row);
    if (kept[row]) listed_rows.push_back(row);
  }
  listed.rows = rows;
  listed.output_capacity = listed_rows.size();
  auto explicit_out = execute_cpu_pattern_predicate(backend, listed, {});
  ASSERT_TRUE(explicit_out) << explicit_out.error().message();
  EXPECT_EQ(explicit_out->rows, listed_rows);

  // One row short of the budget: refused, whichever block overflows it.
  for (auto* r : {&scan, &listed}) {
    r->output_capacity = (r == &scan ? scan_rows.size() : listed_rows.size()) - 1;
    auto over = execute_cpu_pattern_predicate(backend, *r, {});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code(), types::ErrorCode::ResultBudgetExceeded);
  }
}

// Nodes deleted after the image was made, after a scan of it: the rows,
// the neighbours and the receipts follow the changes.
TEST_F(SplitPatternPredicates, DeletedNodesAnswerAsTheRows) {
  std::uint64_t knows = 0, incoming = 0;
  auto before = execute_cpu_pattern_predicate(backend, request(false), {});
  ASSERT_TRUE(before) << before.error().message();
  ASSERT_FALSE(before->rows.empty());
  // A kept row late, a relationship's source and another's target.
  const std::vector<std::uint32_t> gone = {before->rows.back(), edges[edges.size() / 2].source, edges[100].target};
  ResidentProjectDelta d;
  d.project = project(9);
  d.bookmark = types::Bookmark{1, backend.resident_bookmark(d.project)->index + 1};
  d.node_count = kNodes;
  d.edge_count = edges.size();
  for (const std::uint32_t row : gone) {
    ASSERT_TRUE(live[row]);
    d.nodes.push_back(node_delta(1000 + row, row, {}, true, false));
    live[row] = 0;
  }
  ASSERT_TRUE(backend.apply_project_delta(std::move(d)).has_value());
  const auto kept = reference(knows, incoming);
  std::vector<std::uint32_t> expected;
  for (std::uint32_t i = 0; i < kNodes; ++i)
    if (kept[i]) expected.push_back(i);
  ASSERT_NE(expected, before->rows);

  auto scan = request(false);
  auto out = execute_cpu_pattern_predicate(backend, scan, {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->rows, expected);
  ASSERT_EQ(out->receipts.size(), 4u);
  EXPECT_EQ(out->receipts[0].output_cardinality,
            kNodes - static_cast<std::uint64_t>(std::count(live.begin(), live.end(), 0)));
  EXPECT_EQ(out->receipts[1].output_cardinality, knows);
  EXPECT_EQ(out->receipts[2].output_cardinality, incoming);

  // Explicit rows over the changed image; a deleted one is refused.
  auto listed = request(false);
  listed.rows = std::vector<std::uint32_t>{};
  std::vector<std::uint32_t> listed_rows;
  for (std::uint32_t i = kNodes; i-- > 0;)
    if (live[i]) {
      listed.rows->push_back(i);
      if (kept[i]) listed_rows.push_back(i);
    }
  listed.output_capacity = listed.rows->size();
  auto explicit_out = execute_cpu_pattern_predicate(backend, listed, {});
  ASSERT_TRUE(explicit_out) << explicit_out.error().message();
  EXPECT_EQ(explicit_out->rows, listed_rows);
  listed.rows->push_back(gone[0]);
  listed.output_capacity = listed.rows->size();
  auto refused = execute_cpu_pattern_predicate(backend, listed, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), types::ErrorCode::QueryType);
}

// A fault in a late block is met, and a fault a pass in order meets first
// wins over a later one met first by another block.
TEST_F(SplitPatternPredicates, TheFirstFaultInOrderIsTheError) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint32_t>> rows;
    std::uint64_t capacity;
    types::ErrorCode code;
    const char* message;
  };
  const char* absent = "resident edge type is absent";
  const char* hidden = "resident pattern predicate outer row is not active in the requested layers";
  std::uint32_t dead = kNodes - 1;  // the last deleted row
  while (!deleted(dead)) --dead;
  const std::vector<Case> cases = {
      {"a scan meets the damaged row late", std::nullopt, kNodes, types::ErrorCode::CorruptStorage, absent},
      // Every leaf is tested before any row is kept.
      {"the damaged row before the budget", std::nullopt, 0, types::ErrorCode::CorruptStorage, absent},
      {"an explicit damaged row", std::vector<std::uint32_t>{0, 3, kDamagedFrom}, 3, types::ErrorCode::CorruptStorage,
       absent},
      // Every row's visibility is checked before any leaf: a deleted row
      // late in the list wins over the damaged row first in it.
      {"a hidden row late, the damaged row early", std::vector<std::uint32_t>{}, kNodes, types::ErrorCode::QueryType,
       hidden},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request(true);
    r.rows = c.rows;
    if (r.rows && r.rows->empty()) {
      r.rows->push_back(kDamagedFrom);
      for (std::uint32_t i = 0; i < 3 * 2048; ++i)
        if (live[i]) r.rows->push_back(i);
      r.rows->push_back(dead);
    }
    r.output_capacity = std::min(c.capacity, r.input_cardinality());
    auto out = execute_cpu_pattern_predicate(backend, r, {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), c.code);
    EXPECT_EQ(out.error().message(), c.message);
  }
  // The same request without the damage answers.
  auto intact = request(false);
  EXPECT_TRUE(execute_cpu_pattern_predicate(backend, intact, {}));
}

TEST(PatternImages, RelationshipWithoutATypeIsRefused) {
  CpuBackend backend{DeviceMemoryGovernor(std::uint64_t{1} << 40, 0)};
  const auto p = project(8);
  auto g = make_snapshot({{10, {1}, {}}, {11, {1}, {}}}, {{100, 0, 1, 1}, {101, 1, 0, 1}});
  g->edge_types.pop_back();  // relationship 1 (1 → 0) has lost its type
  ASSERT_TRUE(backend.admit_project(image_of(g, p, {1, 1})).has_value());
  const auto image = backend.resident(p);

  ResidentPatternPredicateRequest predicate;
  predicate.program.leaves = {leaf(Length::OneHop, Dir::Incoming)};
  predicate.program.leaves[0].obligation = {2, ResidentObligationKind::PatternTraversal,
                                            ResidentObligationScope::of(ScopeKind::PatternLeaf, 0)};
  predicate.program.instructions = {{Op::Leaf, 0}};
  predicate.program.final_obligation = {3, ResidentObligationKind::PatternFilter,
                                        ResidentObligationScope::of(ScopeKind::PatternFinal)};
  predicate.program.execution = {3, 4};
  predicate.scan_obligation = {1, ResidentObligationKind::PatternScan,
                               ResidentObligationScope::of(ScopeKind::PatternScan)};
  predicate.node_slot_count = 2;
  predicate.output_capacity = 2;
  predicate.layer_mask = 7;
  predicate.project = p;
  predicate.bookmark = image->bookmark;
  predicate.graph_revision = image->graph_revision;
  predicate.layout_version = image->layout_version;

  ResidentPatternCountRequest count;
  count.start_labels.labels = {types::LabelId(1)};
  count.direction = Dir::Outgoing;
  count.scan_obligation = {1, ResidentObligationKind::PatternScan, ResidentObligationScope::of(ScopeKind::PatternScan)};
  count.traversal_obligation = {2, ResidentObligationKind::PatternTraversal,
                                ResidentObligationScope::of(ScopeKind::PatternLeaf, 0)};
  count.final_obligation = {3, ResidentObligationKind::PatternFilter,
                            ResidentObligationScope::of(ScopeKind::PatternFinal)};
  count.execution = {3, 4};
  count.project = p;
  count.bookmark = image->bookmark;
  count.graph_revision = image->graph_revision;
  count.layout_version = image->layout_version;
  count.node_slot_count = 2;
  count.relationship_count = image->edge_count;
  count.output_capacity = 2;
  count.layer_mask = 7;

  struct Case {
    const char* name;
    types::Result<void> run;
    const char* message;
  };
  const auto outcome = [](auto result) -> types::Result<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const std::vector<Case> cases = {
      {"predicate", outcome(execute_cpu_pattern_predicate(backend, predicate, {})), "resident edge type is absent"},
      {"count", outcome(execute_cpu_pattern_count(backend, count, {})),
       "resident pattern-count relationship type is absent"},
      {"pairs",
       outcome(execute_cpu_pattern_pair_predicate(backend, pair_request(*image, p, 2, Length::OneHop, Dir::Undirected),
                                                  {})),
       "resident paired pattern relationship type is absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.run);
    EXPECT_EQ(c.run.error().code(), types::ErrorCode::CorruptStorage);
    EXPECT_EQ(c.run.error().message(), c.message);
  }
}

}  // namespace
}  // namespace qv::execution::testing::cpu_pattern_test
