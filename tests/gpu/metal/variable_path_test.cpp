#include "gpu/metal/variable_path.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>

#include "gpu/metal/device_fixture.h"
#include "gpu/metal/device_work.h"

namespace qv::gpu::variable_path_test {
namespace {

using namespace testing;
using execution::ResidentDirection;
using execution::ResidentExecutionObligation;
using execution::ResidentVariablePathRequest;
using execution::ResidentVariablePathResult;
using execution::ResidentVariablePathSegment;
using K = execution::ResidentObligationKind;
using S = execution::ResidentObligationScope::Kind;
using types::ErrorCode;
using types::LabelId;

ResidentExecutionObligation ob(std::uint64_t id, K kind, S scope, std::uint16_t index = 0) {
  return {id, kind, execution::ResidentObligationScope::of(scope, index)};
}

ResidentVariablePathSegment segment(ResidentDirection d, std::vector<std::uint64_t> types, std::uint32_t min,
                                    std::optional<std::uint32_t> max) {
  ResidentVariablePathSegment s;
  s.direction = d;
  for (auto t : types) s.relationship_types.push_back(types::RelationshipTypeId{t});
  s.minimum_hops = min;
  s.maximum_hops = max;
  return s;
}

// A scan of every visible node (or the explicit rows) through the segments,
// at the pair's image generation.
ResidentVariablePathRequest request(const Pair& pair, std::vector<ResidentVariablePathSegment> segments,
                                    std::optional<std::vector<std::uint32_t>> rows = std::nullopt) {
  ResidentVariablePathRequest r;
  r.project = pair.project;
  r.expected_bookmark = pair.image->bookmark;
  r.expected_graph_revision = pair.image->graph_revision;
  r.expected_layout_version = pair.image->layout_version;
  r.expected_node_slots = pair.image->node_count;
  r.expected_edge_slots = pair.image->edge_count;
  r.layers = 7;
  if (rows) {
    r.input = execution::ResidentVariablePathRows{*rows};
  } else {
    execution::ResidentVariablePathVisibleNodeScan scan;
    scan.node_slots = pair.image->node_count;
    scan.obligation = ob(0x53434e, K::PatternScan, S::PatternScan);
    r.input = scan;
  }
  r.execution = {5, 6};
  for (std::size_t i = 0; i < segments.size(); ++i)
    segments[i].obligation = ob(0x5345470000 + i, K::PatternTraversal, S::PatternLeaf, static_cast<std::uint16_t>(i));
  r.segments = std::move(segments);
  r.final_obligation = ob(0x46494e, K::PatternFilter, S::PatternFinal);
  r.maximum_frontier_paths = 1 << 16;
  r.maximum_output_rows = 1 << 16;
  return r;
}

// The device's result passes the publication check and equals the
// reference's but for the completing device, or both fail with one code.
void expect_same_paths(const Pair& pair, const ResidentVariablePathRequest& r, const std::string& what) {
  const types::CancellationToken cancel;
  auto device = run_device_variable_path(pair.device, *pair.image, r, cancel);
  auto host = pair.reference->execute_variable_path(r, cancel);
  ASSERT_EQ(device.has_value(), host.has_value())
      << what << ": " << (device ? host.error().message() : device.error().message());
  if (!host) {
    if (std::getenv("QV_SHOW_PATHS")) std::printf("%s: %s\n", what.c_str(), host.error().message().c_str());
    EXPECT_EQ(device.error().code(), host.error().code()) << what << ": " << device.error().message();
    return;
  }
  auto checked = ResidentVariablePathResult::validate_for_publication(*device, r, execution::BackendKind::Metal);
  ASSERT_TRUE(checked) << what << ": " << checked.error().message();
  for (auto& receipt : device->receipts) receipt.completion = execution::ResidentDeviceCompletion::CpuReference;
  if (std::getenv("QV_SHOW_PATHS")) std::printf("%s: %zu rows\n", what.c_str(), host->rows.size());
  EXPECT_EQ(device->rows, host->rows) << what;
  EXPECT_EQ(device->receipts, host->receipts) << what;
  EXPECT_EQ(device->input_cardinality, host->input_cardinality) << what;
  EXPECT_EQ(device->fingerprint, host->fingerprint) << what;
  EXPECT_EQ(device->final_relation, host->final_relation) << what;
}

// One table of shapes: directions, hop ranges (empty, from zero, exact,
// unbounded), types (listed, known empty), end labels and properties, a
// path back to its start, two segments, OPTIONAL null rows, a LIMIT,
// layers, explicit rows (duplicates, none) and exceeded bounds.
std::vector<std::pair<std::string, ResidentVariablePathRequest>> shapes(const Pair& pair) {
  const auto o = ResidentDirection::Outgoing, i = ResidentDirection::Incoming, u = ResidentDirection::Undirected;
  std::vector<std::pair<std::string, ResidentVariablePathRequest>> out;
  auto add = [&](std::string what, ResidentVariablePathRequest r) { out.emplace_back(std::move(what), std::move(r)); };
  add("out *1..3", request(pair, {segment(o, {}, 1, 3)}));
  add("in *1..2 type 1", request(pair, {segment(i, {1}, 1, 2)}));
  add("either *1..3", request(pair, {segment(u, {}, 1, 3)}));
  add("either *0..2 types 1|2", request(pair, {segment(u, {1, 2}, 0, 2)}));
  add("out *2..2", request(pair, {segment(o, {}, 2, 2)}));
  add("out *3..1 empty range", request(pair, {segment(o, {}, 3, 1)}));
  add("out * unbounded", request(pair, {segment(o, {2}, 1, std::nullopt)}));
  {
    auto r = request(pair, {segment(o, {}, 1, 2)});
    r.segments[0].relationship_types_known_empty = true;
    add("unknown type", r);
  }
  {
    auto r = request(pair, {segment(u, {}, 1, 3)});
    r.segments[0].target_labels = {LabelId{1}};
    add("end label", r);
  }
  {
    auto r = request(pair, {segment(o, {}, 1, 2)});
    r.segments[0].target_labels_known_empty = true;
    add("unknown end label", r);
  }
  {
    auto r = request(pair, {segment(o, {}, 1, 3)});
    r.segments[0].target_predicates = {
        {types::PropertyId{6}, {types::SharedText::copy_of("a"), types::SharedText::copy_of("ab")}}};
    add("end string in set", r);
  }
  {
    auto r = request(pair, {segment(u, {}, 1, 4)});
    r.segments[0].target_equals_path_start = true;
    add("back to start", r);
  }
  add("two segments", request(pair, {segment(o, {1}, 1, 2), segment(u, {}, 0, 1)}));
  add("two open segments", request(pair, {segment(o, {}, 1, std::nullopt), segment(u, {}, 0, std::nullopt)}));
  {
    auto r = request(pair, {segment(o, {2}, 2, 3)});
    r.optional = true;
    add("optional", r);
  }
  // A pattern comprehension's one-hop lists: every start a parent with its
  // paths or one null row, untyped or of one type (or of none the graph
  // has), from labelled starts, to labelled ends.
  {
    const std::vector<std::uint64_t> none, one = {1};
    for (const auto& typed : {none, one}) {
      for (bool labelled_starts : {false, true}) {
        for (int ends = 0; ends < 3; ++ends) {
          if (ends == 2 && !typed.empty()) continue;
          auto r = request(pair, {segment(o, typed, 1, 1)});
          r.optional = true;
          if (labelled_starts)
            r.input = execution::ResidentVariablePathVisibleNodeScan{
                pair.image->node_count, {LabelId{2}}, {}, ob(0x53434e, K::PatternScan, S::PatternScan)};
          if (ends == 1) r.segments[0].target_labels = {LabelId{1}};
          if (ends == 2) r.segments[0].relationship_types_known_empty = true;
          add("comprehension types " + std::to_string(typed.size()) + " labelled starts " +
                  std::to_string(labelled_starts) + " ends " + std::to_string(ends),
              r);
        }
      }
    }
  }
  // The paths of lists the host then orders or groups: every start a parent
  // of its one-hop paths either way or in, or of its typed paths of one or
  // two hops, or one null row.
  for (const auto& [name, d, types, most] : {std::tuple{"either", u, std::vector<std::uint64_t>{}, 1u},
                                             std::tuple{"in", i, std::vector<std::uint64_t>{}, 1u},
                                             std::tuple{"out typed *1..2", o, std::vector<std::uint64_t>{1}, 2u}}) {
    auto r = request(pair, {segment(d, types, 1, most)});
    r.optional = true;
    add(std::string("comprehension lists ") + name, r);
  }
  // A nested comprehension's per-path counts: each one-hop path's two
  // nodes' outgoing relationships to labelled (or any) live ends, either
  // way, typed, in one layer, a label no node has, a walk past its bound,
  // and the null rows an OPTIONAL request would hand it.
  for (const auto& [name, d, types, label, layers, inner, optional] :
       {std::tuple{"out", o, std::vector<std::uint64_t>{}, std::optional<LabelId>{LabelId{1}}, 7, 1u << 20, false},
        std::tuple{"in typed", i, std::vector<std::uint64_t>{1}, std::optional<LabelId>{LabelId{2}}, 7, 1u << 20,
                   false},
        std::tuple{"out any end", o, std::vector<std::uint64_t>{}, std::optional<LabelId>{}, 7, 1u << 20, false},
        std::tuple{"out no such label", o, std::vector<std::uint64_t>{}, std::optional<LabelId>{LabelId{40}}, 7,
                   1u << 20, false},
        std::tuple{"in one layer", i, std::vector<std::uint64_t>{}, std::optional<LabelId>{}, 1, 1u << 20, false},
        std::tuple{"out past the bound", o, std::vector<std::uint64_t>{}, std::optional<LabelId>{}, 7, 5u, false},
        std::tuple{"optional, which no backend admits", o, std::vector<std::uint64_t>{2},
                   std::optional<LabelId>{LabelId{1}}, 7, 1u << 20, true}}) {
    auto r = request(pair, {segment(d, types, 1, 1)});
    r.layers = static_cast<std::uint8_t>(layers);
    r.optional = optional;
    r.final_projection = execution::vp::PathNodeOutgoingLabelCounts{
        label, inner, ob(0x5650504F53540005, K::PatternTraversal, S::PatternLeaf, 1),
        ob(0x5650504F53540002, K::Aggregate, S::PatternFinal)};
    add(std::string("path-node label counts ") + name, r);
  }
  // Distinct endpoints: one row a (parent, end), the first path in the
  // walk's order to reach it; each way, from zero, typed, unbounded, to
  // labelled ends, back to the start, OPTIONAL, explicit rows with
  // duplicates, and the bounds met.
  for (const auto& [name, d, types, min, max] :
       {std::tuple{"out *1..3", o, std::vector<std::uint64_t>{}, 1u, std::optional<std::uint32_t>{3}},
        std::tuple{"either *0..2", u, std::vector<std::uint64_t>{}, 0u, std::optional<std::uint32_t>{2}},
        std::tuple{"in typed *1..", i, std::vector<std::uint64_t>{1}, 1u, std::optional<std::uint32_t>{}},
        std::tuple{"either *2..4", u, std::vector<std::uint64_t>{}, 2u, std::optional<std::uint32_t>{4}}}) {
    for (int variant = 0; variant < 6; ++variant) {
      auto r = request(pair, {segment(d, types, min, max)});
      r.distinct_endpoints = true;
      std::string what = std::string("distinct ") + name;
      if (variant == 1) {
        r.segments[0].target_labels = {LabelId{1}};
        what += " end label";
      } else if (variant == 2) {
        r.segments[0].target_equals_path_start = true;
        what += " back to start";
      } else if (variant == 3) {
        r.optional = true;
        r.input = execution::ResidentVariablePathRows{{0, 3, 0, 5}};
        what += " optional explicit rows";
      } else if (variant == 4) {
        r.maximum_frontier_paths = 40;
        r.maximum_output_rows = 40;
        what += " frontier bound";
      } else if (variant == 5) {
        r.maximum_output_rows = 4;
        what += " output bound";
      }
      add(what, r);
    }
  }
  {
    auto r = request(pair, {segment(u, {}, 1, 3)});
    r.output_limit = 7;
    add("limit", r);
  }
  {
    auto r = request(pair, {segment(u, {}, 1, 2)});
    r.layers = 1;
    add("one layer", r);
  }
  {
    auto r = request(pair, {segment(o, {}, 1, 3)});
    r.input = execution::ResidentVariablePathVisibleNodeScan{
        pair.image->node_count, {LabelId{2}}, {}, ob(0x53434e, K::PatternScan, S::PatternScan)};
    add("labelled starts", r);
  }
  add("explicit rows", request(pair, {segment(u, {}, 1, 2)}, std::vector<std::uint32_t>{0, 0, 1}));
  add("no rows", request(pair, {segment(u, {}, 1, 2)}, std::vector<std::uint32_t>{}));
  {
    auto r = request(pair, {segment(u, {}, 1, 3)});
    r.maximum_frontier_paths = 20;
    r.maximum_output_rows = 20;
    add("frontier bound", r);
  }
  {
    auto r = request(pair, {segment(u, {}, 1, 3)});
    r.maximum_output_rows = 3;
    add("output bound", r);
  }
  return out;
}

TEST(DeviceVariablePath, ShapesOnRandomGraphsAsTheReference) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    const Pair pair = pair_of(random_graph(30, 60, seed));
    for (const auto& [what, r] : shapes(pair)) expect_same_paths(pair, r, what + " seed " + std::to_string(seed));
  }
}

// Every third row of each direction read only through the image's overlay
// of replaced rows (the cold entries under them damaged): the walks answer
// as the reference, from small frontiers and large.
TEST(DeviceVariablePath, ShapesOverReplacedRowsAsTheReference) {
  for (std::uint32_t seed : {1u, 4u}) {
    const Pair pair = replaced_rows_pair([&] { return random_graph(64, 160, seed); }, 3);
    ASSERT_TRUE(pair.image && pair.image->outgoing_overlay.rows.len() > 5);
    for (auto [what, r] : shapes(pair)) {
      expect_same_paths(pair, r, what + " seed " + std::to_string(seed));
      if (!std::holds_alternative<execution::ResidentVariablePathVisibleNodeScan>(r.input) || r.optional) continue;
      r.input = execution::ResidentVariablePathRows{{0}};
      expect_same_paths(pair, r, what + " from 0, seed " + std::to_string(seed));
    }
  }
}

// A frontier of a few paths walks the relationships' own columns; once it
// reaches an eighth of the nodes, the walk reads the segment's one-byte
// relationship pass instead. From one start the first hops take the first
// road and later ones the second, over deleted relationships and nodes, a
// layer left out and types listed.
TEST(DeviceVariablePath, SmallAndLargeFrontiersAsTheReference) {
  for (std::uint32_t seed : {4u, 5u}) {
    const Pair pair = pair_of(random_graph(64, 160, seed));
    for (auto [what, r] : shapes(pair)) {
      if (!std::holds_alternative<execution::ResidentVariablePathVisibleNodeScan>(r.input) || r.optional) continue;
      for (std::uint32_t start : {0u, 9u, 37u}) {
        r.input = execution::ResidentVariablePathRows{{start}};
        expect_same_paths(pair, r, what + " from " + std::to_string(start) + " seed " + std::to_string(seed));
      }
    }
  }
}

// The same request counting its rows instead of publishing them.
ResidentVariablePathRequest counting(ResidentVariablePathRequest r) {
  r.final_projection = execution::vp::CountPublications{ob(0x434e54, K::Aggregate, S::PatternFinal)};
  return r;
}

// A chain 0-1-2-3-4 with a branch 1-5: from 0, hops one to three reach
// frontiers of 1, 2 and 1 paths and levels of 1, 2 and 1 ends, so a bound
// can hold every frontier and still be exceeded by the ends emitted so
// far, at the first hop, a middle one or the last; or a frontier exceeds
// it first. Small levels are sized after the next pass: the failure and
// the rows are the reference's all the same; so are a count's, whose
// levels are tallied rather than emitted.
TEST(DeviceVariablePath, EndsPastTheFrontierBoundAsTheReference) {
  std::vector<NodeSpec> nodes;
  for (std::uint64_t r = 0; r < 6; ++r) nodes.push_back(NodeSpec{20 + r, {}, {}});
  const std::vector<EdgeSpec> edges = {{1, 0, 1}, {2, 1, 2}, {3, 2, 3}, {4, 3, 4}, {5, 1, 5}};
  const Pair pair = pair_of(make_snapshot(nodes, edges));
  struct Case {
    const char* name;
    std::uint32_t minimum;
    std::vector<std::uint32_t> starts;
    bool distinct;
    std::uint64_t frontier;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"every level fits", 1, {0}, false, 4, false},
      {"last level past the bound", 1, {0}, false, 3, true},
      {"middle level past the bound", 1, {0}, false, 2, true},
      {"a frontier past the bound", 1, {0}, false, 1, true},
      {"from zero hops, fits", 0, {0}, false, 5, false},
      {"from zero hops, last level past", 0, {0}, false, 4, true},
      {"distinct, fits", 1, {0}, true, 4, false},
      {"distinct, last level past", 1, {0}, true, 3, true},
      {"two parents, fit", 1, {0, 0}, false, 8, false},
      {"two parents, middle level past", 1, {0, 0}, false, 5, true},
  };
  for (const Case& c : cases) {
    auto r = request(pair, {segment(ResidentDirection::Outgoing, {}, c.minimum, 3)}, c.starts);
    r.distinct_endpoints = c.distinct;
    r.maximum_frontier_paths = c.frontier;
    r.maximum_output_rows = c.frontier;
    // A count of distinct endpoints keeps the published rows (no plan asks
    // the program for one).
    for (const bool count : {false, true}) {
      if (count && c.distinct) continue;
      const auto run = count ? counting(r) : r;
      const std::string what = std::string(count ? "count, " : "") + c.name;
      expect_same_paths(pair, run, what);
      const auto device = run_device_variable_path(pair.device, *pair.image, run, types::CancellationToken{});
      ASSERT_EQ(device.has_value(), !c.fails) << what << ": " << (device ? "" : device.error().message());
      // Phase 2, the traversal: not the publication's output bound (phase
      // 3), which the rows would exceed next.
      if (!device) {
        EXPECT_EQ(device.error().message(),
                  "native Metal variable-path program exceeded an admitted capacity at phase 2")
            << what;
      }
    }
  }
}

// A count's last hop is tallied where the walk finds its paths, never
// written: every publishing shape counted gives the reference's count,
// receipts and errors, over random graphs (row 0 a hub), replaced rows,
// from single starts (later hops reading the relationship pass) and past
// the frontier and output bounds the table sets. Distinct endpoints are
// counted from the published rows, never from the program.
TEST(DeviceVariablePath, CountsOfShapesAsTheReference) {
  const auto counted = [](const ResidentVariablePathRequest& r) {
    return std::holds_alternative<execution::vp::Publications>(r.final_projection) && !r.distinct_endpoints;
  };
  for (std::uint32_t seed : {1u, 2u}) {
    const Pair pair = pair_of(random_graph(30, 60, seed));
    for (const auto& [what, r] : shapes(pair))
      if (counted(r)) expect_same_paths(pair, counting(r), "count of " + what + " seed " + std::to_string(seed));
  }
  const Pair replaced = replaced_rows_pair([&] { return random_graph(64, 160, 4); }, 3);
  const Pair plain = pair_of(random_graph(64, 160, 5));
  for (const Pair* pair : {&replaced, &plain}) {
    for (auto [what, r] : shapes(*pair)) {
      if (!counted(r)) continue;
      expect_same_paths(*pair, counting(r), "count of " + what);
      if (!std::holds_alternative<execution::ResidentVariablePathVisibleNodeScan>(r.input) || r.optional) continue;
      for (std::uint32_t start : {0u, 37u}) {
        r.input = execution::ResidentVariablePathRows{{start}};
        expect_same_paths(*pair, counting(r), "count of " + what + " from " + std::to_string(start));
      }
    }
  }
}

// One start (node 0) with a skewed tree: 700 relationships out to 1..700
// (two to node 1, a self-loop), each of those out to two others and back
// to 0, so its trails of three hops spread over many lanes and blocks and
// cycle through the start; node 701 has no relationship. Counted and
// published, each case is the reference's.
TEST(DeviceVariablePath, CountsOfOneSkewedStartAsTheReference) {
  constexpr std::uint32_t kFan = 700, kAlone = kFan + 1;
  std::vector<NodeSpec> nodes;
  for (std::uint32_t r = 0; r <= kAlone; ++r) {
    NodeSpec n{100 + r, {}, {}};
    if (r % 3 == 0) n.labels.push_back(1);
    nodes.push_back(std::move(n));
  }
  std::vector<EdgeSpec> edges;
  std::uint64_t id = 9000;
  const auto edge = [&](std::uint32_t a, std::uint32_t b, std::uint64_t type) {
    edges.push_back(EdgeSpec{id++, a, b, type, 1});
  };
  for (std::uint32_t k = 1; k <= kFan; ++k) edge(0, k, 1);
  edge(0, 1, 1);
  edge(0, 0, 2);
  for (std::uint32_t k = 1; k <= kFan; ++k) {
    edge(k, 1 + (k * 7) % kFan, 1);
    edge(k, 1 + (k * 13 + 5) % kFan, 2);
    edge(k, 0, 2);
  }
  const Pair pair = pair_of(make_snapshot(nodes, edges));
  const auto o = ResidentDirection::Outgoing, u = ResidentDirection::Undirected;
  struct Case {
    const char* what;
    ResidentVariablePathSegment last;
    std::vector<std::uint32_t> starts;
    bool optional = false, back_to_start = false, labelled_end = false, two_segments = false;
    std::uint64_t frontier = 1u << 22, output = 1u << 22;
  };
  const Case cases[] = {
      {"out *1..3", segment(o, {}, 1, 3), {0}},
      {"out *3..3, no level before the last", segment(o, {}, 3, 3), {0}},
      {"out *0..2", segment(o, {}, 0, 2), {0}},
      {"out *0..0, no hop", segment(o, {}, 0, 0), {0}},
      {"typed *1..3", segment(o, {1}, 1, 3), {0}},
      {"either way *1..2", segment(u, {}, 1, 2), {0}},
      {"back to the start *1..3", segment(o, {}, 1, 3), {0}, false, true},
      {"to labelled ends *2..3", segment(o, {}, 2, 3), {0}, false, false, true},
      {"two segments", segment(o, {}, 1, 2), {0}, false, false, false, true},
      {"the same start twice", segment(o, {}, 1, 3), {0, 0}},
      {"optional, a start without paths among others", segment(o, {}, 1, 3), {kAlone, 0, kAlone}, true},
      {"optional, no start with a path", segment(o, {}, 1, 3), {kAlone, kAlone}, true},
      {"optional, the last hop alone reaches", segment(o, {}, 3, 3), {0, kAlone}, true},
      {"the last hop past the frontier bound", segment(o, {}, 1, 3), {0}, false, false, false, false, 4000},
      {"the tallied paths past the output bound",
       segment(o, {}, 1, 3),
       {0},
       false,
       false,
       false,
       false,
       1u << 22,
       4000},
  };
  for (const Case& c : cases) {
    std::vector<ResidentVariablePathSegment> segments;
    if (c.two_segments) segments.push_back(segment(o, {1}, 1, 1));
    segments.push_back(c.last);
    auto r = request(pair, segments, c.starts);
    r.optional = c.optional;
    r.segments.back().target_equals_path_start = c.back_to_start;
    if (c.labelled_end) r.segments.back().target_labels = {LabelId{1}};
    r.maximum_frontier_paths = c.frontier;
    r.maximum_output_rows = c.output;
    expect_same_paths(pair, r, c.what);
    expect_same_paths(pair, counting(r), std::string("count, ") + c.what);
  }
}

// The one trail the length groups take (outgoing, any type, one hop or
// more): from every node, labelled starts, explicit rows (duplicates, none),
// ends by a string set, one layer, and the bounds met.
std::vector<std::pair<std::string, ResidentVariablePathRequest>> length_groups(const Pair& pair) {
  std::vector<std::pair<std::string, ResidentVariablePathRequest>> out;
  const auto scan = [&](std::vector<LabelId> labels) {
    return execution::ResidentVariablePathVisibleNodeScan{
        pair.image->node_count, std::move(labels), {}, ob(0x53434e, K::PatternScan, S::PatternScan)};
  };
  struct Shape {
    const char* name;
    execution::ResidentVariablePathInput input;
    bool end_strings;
    std::uint8_t layers;
    std::uint64_t frontier, output;
  };
  const std::uint64_t big = 1 << 16;
  const std::vector<Shape> table = {
      {"every node", scan({}), false, 7, big, big},
      {"labelled starts", scan({LabelId{2}}), false, 7, big, big},
      {"explicit rows", execution::ResidentVariablePathRows{{2, 0, 2}}, false, 7, big, big},
      {"no rows", execution::ResidentVariablePathRows{}, false, 7, big, big},
      {"ends in a string set", scan({}), true, 7, big, big},
      {"one layer", scan({}), false, 1, big, big},
      {"frontier bound", scan({}), false, 7, 6, 6},
      {"output bound", scan({}), false, 7, big, 4},
  };
  for (const auto& t : table) {
    auto r = request(pair, {segment(ResidentDirection::Outgoing, {}, 1, std::nullopt)});
    r.input = t.input;
    if (t.end_strings)
      r.segments[0].target_predicates = {
          {types::PropertyId{6}, {types::SharedText::copy_of("a"), types::SharedText::copy_of("ab")}}};
    r.layers = t.layers;
    r.maximum_frontier_paths = t.frontier;
    r.maximum_output_rows = t.output;
    r.final_projection = execution::vp::GroupedNodePathsByLength{ob(0x5650504F53540002, K::Aggregate, S::PatternFinal),
                                                                 ob(0x5650504F53540003, K::Sort, S::PatternFinal)};
    out.emplace_back(std::string("length groups ") + t.name, std::move(r));
  }
  return out;
}

// One-hop paths beside every one-hop path into a node of a label (or any
// node): every start or a label's, explicit rows (duplicates), typed, to
// labelled ends, a label no node has, one layer, and the secondary and pair
// bounds met.
std::vector<std::pair<std::string, ResidentVariablePathRequest>> pair_equalities(const Pair& pair) {
  std::vector<std::pair<std::string, ResidentVariablePathRequest>> out;
  const auto scan = [&](std::vector<LabelId> labels) {
    return execution::ResidentVariablePathVisibleNodeScan{
        pair.image->node_count, std::move(labels), {}, ob(0x53434e, K::PatternScan, S::PatternScan)};
  };
  struct Shape {
    const char* name;
    execution::ResidentVariablePathInput input;
    std::vector<std::uint64_t> types;
    std::vector<LabelId> end_labels;
    std::optional<LabelId> secondary_label;
    std::uint8_t layers;
    std::uint64_t secondary_bound;
  };
  const std::uint64_t big = 1 << 12;
  const std::vector<Shape> table = {
      {"labelled both", scan({LabelId{2}}), {}, {}, LabelId{2}, 7, big},
      {"every node, any secondary start", scan({}), {}, {}, std::nullopt, 7, big},
      {"explicit rows", execution::ResidentVariablePathRows{{3, 0, 3, 1}}, {}, {}, LabelId{1}, 7, big},
      {"typed to labelled ends", scan({}), {1}, {LabelId{1}}, LabelId{1}, 7, big},
      {"a label no node has", scan({}), {}, {}, LabelId{40}, 7, big},
      {"one layer", scan({LabelId{2}}), {}, {}, LabelId{2}, 1, big},
      {"secondary bound", scan({}), {}, {}, std::nullopt, 7, 3},
      {"pair bound", scan({}), {}, {}, std::nullopt, 7, 7},
  };
  for (const auto& t : table) {
    auto r = request(pair, {segment(ResidentDirection::Outgoing, t.types, 1, 1)});
    r.input = t.input;
    r.segments[0].target_labels = t.end_labels;
    r.layers = t.layers;
    r.final_projection =
        execution::vp::IndependentOneHopPathEquality{t.secondary_label,
                                                     ResidentDirection::Incoming,
                                                     t.secondary_bound,
                                                     t.secondary_bound * t.secondary_bound,
                                                     ob(0x5650504F53540004, K::PatternScan, S::PatternScanN),
                                                     ob(0x5650504F53540005, K::PatternTraversal, S::PatternLeaf, 1),
                                                     ob(0x5650504F53540006, K::PatternCartesian, S::PatternCartesian),
                                                     ob(0x5650504F53540007, K::Expression, S::Expression, 0)};
    out.emplace_back(std::string("pair equalities ") + t.name, std::move(r));
  }
  return out;
}

TEST(DeviceVariablePath, PairEqualitiesAsTheReference) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    const Pair pair = pair_of(random_graph(20, 40, seed));
    for (const auto& [what, r] : pair_equalities(pair))
      expect_same_paths(pair, r, what + " seed " + std::to_string(seed));
  }
}

// Four-hop cycles (a)--(x)--(y)--(z)--(a) with the chords between x and z
// outside the cycle, z kept per chord where a and y hold the integers: the
// property read as integers, as a text column, as no column, and bounds met.
std::vector<std::pair<std::string, ResidentVariablePathRequest>> cycle_chords(const Pair& pair) {
  std::vector<std::pair<std::string, ResidentVariablePathRequest>> out;
  struct Shape {
    const char* name;
    std::uint64_t property;
    std::int64_t start, second;
    std::uint8_t layers;
    std::uint64_t bound;
  };
  const std::vector<Shape> table = {
      {"both hold", 5, 1, 1, 7, 1 << 12},         {"the second differs", 5, 1, 2, 7, 1 << 12},
      {"the start differs", 5, 2, 1, 7, 1 << 12}, {"negative values", 5, -3, 4, 7, 1 << 12},
      {"a text column", 6, 1, 1, 7, 1 << 12},     {"no column", 99, 1, 1, 7, 1 << 12},
      {"one layer", 5, 1, 1, 1, 1 << 12},         {"past the bound", 5, 1, 1, 7, 2},
  };
  const auto u = ResidentDirection::Undirected;
  for (const auto& t : table) {
    auto r = request(pair, {segment(u, {}, 1, 1), segment(u, {}, 1, 1), segment(u, {}, 1, 1), segment(u, {}, 1, 1)});
    r.segments[3].target_equals_path_start = true;
    r.layers = t.layers;
    r.final_projection =
        execution::vp::UndirectedCycleChordNodeFilter{types::PropertyId{t.property},
                                                      t.start,
                                                      t.second,
                                                      t.bound,
                                                      ob(0x5650504F53540005, K::PatternTraversal, S::PatternLeaf, 4),
                                                      ob(0x5650504F53540001, K::PatternFilter, S::PatternFinal)};
    out.emplace_back(std::string("cycle chords ") + t.name, std::move(r));
  }
  return out;
}

// A square 0-1-2-3 with chords 1-3 both ways and twice, a self-loop at 1
// and a tail 2-4-0; property 5 is 1 but at node 4 (2), node 3 lies in the
// second layer; beside it two random graphs.
TEST(DeviceVariablePath, CycleChordsAsTheReference) {
  std::vector<NodeSpec> nodes;
  for (std::uint64_t r = 0; r < 5; ++r) {
    NodeSpec n;
    n.id = 10 + r;
    n.properties.push_back(prop(5, i64(r == 4 ? 2 : 1)));
    n.properties.push_back(prop(6, types::ScalarValue::string("1")));
    n.layer = r == 3 ? types::Layer::KNOWLEDGE : types::Layer::OBSERVED;
    nodes.push_back(n);
  }
  const std::vector<EdgeSpec> edges = {{1, 0, 1, 1}, {2, 1, 2, 1}, {3, 2, 3, 1}, {4, 3, 0, 1}, {5, 1, 3, 2},
                                       {6, 1, 3, 1}, {7, 3, 1, 1}, {8, 1, 1, 1}, {9, 2, 4, 1}, {10, 4, 0, 1}};
  std::vector<Pair> pairs;
  pairs.push_back(pair_of(make_snapshot(nodes, edges)));
  for (std::uint32_t seed : {1u, 2u}) pairs.push_back(pair_of(random_graph(10, 30, seed)));
  std::size_t kept = 0;
  for (std::size_t g = 0; g < pairs.size(); ++g)
    for (const auto& [what, r] : cycle_chords(pairs[g])) {
      expect_same_paths(pairs[g], r, what + " graph " + std::to_string(g));
      const auto host = pairs[g].reference->execute_variable_path(r, types::CancellationToken());
      if (host) kept += std::get<execution::vpr::NodeSlots>(host->final_relation).nodes.size();
    }
  // Some cycles kept their chords' ends.
  EXPECT_GT(kept, 0u);
  // A column of integers beside texts is not read on the device; the host
  // answers.
  const Pair& random = pairs[1];
  auto mixed = cycle_chords(random).front().second;
  std::get<execution::vp::UndirectedCycleChordNodeFilter>(mixed.final_projection).property = types::PropertyId{7};
  const auto refused = run_device_variable_path(random.device, *random.image, mixed, types::CancellationToken());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure);
}

// Every (start, terminal) pair a parent of its one-hop paths of a type (or
// a null row), kept when its start holds the integer and it has a path, or
// when a walk over the type reaches the terminal carrying the label: starts
// of every node, a label's or explicit rows (duplicates), terminals of every
// node, a label's or none, the label absent or no node's, a text column, no
// column, one layer, and the frontier, output and witness bounds met.
std::vector<std::pair<std::string, ResidentVariablePathRequest>> correlated(const Pair& pair) {
  std::vector<std::pair<std::string, ResidentVariablePathRequest>> out;
  const auto scan = [&](std::vector<LabelId> labels) {
    return execution::ResidentVariablePathVisibleNodeScan{
        pair.image->node_count, std::move(labels), {}, ob(0x53434e, K::PatternScan, S::PatternScan)};
  };
  struct Shape {
    const char* name;
    execution::ResidentVariablePathInput input;
    std::vector<LabelId> terminal_labels, end_labels;
    std::optional<LabelId> label;
    std::uint64_t property;
    std::int64_t value;
    std::uint8_t layers;
    std::uint64_t frontier, output, witnesses;
  };
  const std::uint64_t big = 1 << 16;
  const std::vector<Shape> table = {
      {"every pair", scan({}), {}, {LabelId{1}}, LabelId{1}, 5, 3, 7, big, big, big},
      {"labelled starts and terminals", scan({LabelId{2}}), {LabelId{3}}, {}, LabelId{2}, 5, -1, 7, big, big, big},
      {"explicit rows", execution::ResidentVariablePathRows{{2, 0, 2}}, {}, {}, LabelId{1}, 5, 0, 7, big, big, big},
      {"no label", scan({}), {}, {LabelId{1}}, std::nullopt, 5, 3, 7, big, big, big},
      {"a label no node has", scan({}), {}, {}, LabelId{40}, 5, 3, 7, big, big, big},
      {"a terminal label no node has", scan({}), {LabelId{40}}, {}, LabelId{1}, 5, 3, 7, big, big, big},
      {"a text column", scan({}), {}, {}, LabelId{1}, 6, 3, 7, big, big, big},
      {"no column", scan({}), {}, {}, LabelId{1}, 99, 3, 7, big, big, big},
      {"one layer", scan({}), {}, {}, LabelId{2}, 5, 3, 1, big, big, big},
      {"frontier bound", scan({}), {}, {}, LabelId{1}, 5, 3, 7, 30, 30, big},
      {"output bound", scan({}), {}, {}, LabelId{1}, 5, 3, 7, big, 20, big},
      {"witness bound", scan({}), {}, {}, LabelId{1}, 5, 3, 7, big, big, 2},
  };
  for (const auto& t : table) {
    auto r = request(pair, {segment(ResidentDirection::Outgoing, {1}, 1, 1)});
    r.input = t.input;
    r.optional = true;
    r.segments[0].target_labels = t.end_labels;
    r.layers = t.layers;
    r.bound_terminal_scan = execution::ResidentVariablePathBoundTerminalScan{
        t.terminal_labels, {}, ob(0x5445524d, K::PatternScan, S::PatternScan)};
    r.cartesian_obligation = ob(0x434152, K::PatternCartesian, S::PatternCartesian);
    r.maximum_frontier_paths = t.frontier;
    r.maximum_output_rows = t.output;
    r.final_projection =
        execution::vp::CorrelatedOutgoingPathDisjunction{types::PropertyId{t.property},
                                                         t.value,
                                                         types::RelationshipTypeId{1},
                                                         t.label,
                                                         t.witnesses,
                                                         ob(0x5650504F53540005, K::PatternTraversal, S::PatternLeaf, 1),
                                                         ob(0x5650504F53540001, K::PatternFilter, S::PatternFinal),
                                                         ob(0x5650504F53540002, K::Aggregate, S::PatternFinal)};
    out.emplace_back(std::string("correlated ") + t.name, std::move(r));
  }
  return out;
}

// Beside random graphs, a cycle 0 -> 1 -> 2 -> 0 of the type with a tail
// 2 -> 3 of the other type, a deleted node 4 on the way 0 -> 4 -> 3, and a
// node 5 in the second layer reached from 1.
TEST(DeviceVariablePath, CorrelatedDisjunctionsAsTheReference) {
  std::vector<NodeSpec> nodes;
  for (std::uint64_t r = 0; r < 6; ++r) {
    NodeSpec n;
    n.id = 10 + r;
    n.labels = {1};
    n.live = r == 4 ? 0 : 1;
    n.layer = r == 5 ? types::Layer::KNOWLEDGE : types::Layer::OBSERVED;
    n.properties.push_back(prop(5, i64(r == 1 ? 3 : 0)));
    nodes.push_back(n);
  }
  const std::vector<EdgeSpec> edges = {{1, 0, 1, 1}, {2, 1, 2, 1}, {3, 2, 0, 1}, {4, 2, 3, 2},
                                       {5, 0, 4, 1}, {6, 4, 3, 1}, {7, 1, 5, 1}};
  std::vector<Pair> pairs;
  pairs.push_back(pair_of(make_snapshot(nodes, edges)));
  for (std::uint32_t seed : {1u, 2u, 3u}) pairs.push_back(pair_of(random_graph(16, 30, seed)));
  std::size_t kept = 0;
  for (std::size_t g = 0; g < pairs.size(); ++g)
    for (const auto& [what, r] : correlated(pairs[g])) {
      expect_same_paths(pairs[g], r, what + " graph " + std::to_string(g));
      const auto host = pairs[g].reference->execute_variable_path(r, types::CancellationToken());
      if (host) kept += std::get<execution::vpr::NodeSlots>(host->final_relation).nodes.size();
    }
  EXPECT_GT(kept, 0u);
  // The hand-made graph's answer: the cycle's nodes reach the cycle and 5;
  // no walk of the type reaches 3 (its relationships are of the other type
  // or from the deleted node), and nothing walks from 3 or 5.
  const auto every = correlated(pairs[0]).front().second;
  const auto ran = run_device_variable_path(pairs[0].device, *pairs[0].image, every, types::CancellationToken());
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(std::get<execution::vpr::NodeSlots>(ran->final_relation).nodes, (std::vector<std::uint32_t>{0, 1, 2, 5}));
  // Another bound-terminal projection stays with the host.
  auto other = every;
  other.final_projection = execution::vp::Publications{};
  EXPECT_FALSE(metal_variable_path_refusal(other).empty());
}

// Relationships holding integers 5 and 8 (or none), a text 6 and 7 of
// mixed kinds, between the nodes of a random graph.
types::Rc<graph::GraphSnapshot> relationship_property_graph(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<NodeSpec> nodes;
  for (std::uint64_t r = 0; r < 16; ++r) {
    NodeSpec n;
    n.id = 100 + r;
    n.live = rng() % 9 == 0 ? 0 : 1;
    n.layer = static_cast<types::Layer>(rng() % 3);
    if (rng() % 3 == 0) n.labels.push_back(1);
    nodes.push_back(n);
  }
  std::vector<EdgeSpec> edges;
  for (std::uint64_t k = 0; k < 48; ++k) {
    EdgeSpec e{700 + k, static_cast<std::uint32_t>(rng() % 16), static_cast<std::uint32_t>(rng() % 16), 1 + rng() % 2,
               1};
    if (rng() % 4 != 0) e.properties.push_back(prop(5, i64(static_cast<std::int64_t>(rng() % 3) - 1)));
    e.properties.push_back(prop(6, types::ScalarValue::string("1")));
    e.properties.push_back(k % 2 == 0 ? prop(7, i64(1)) : prop(7, types::ScalarValue::string("1")));
    if (rng() % 3 != 0) e.properties.push_back(prop(8, i64(static_cast<std::int64_t>(rng() % 2))));
    edges.push_back(std::move(e));
  }
  return make_snapshot(nodes, edges, 3);
}

// Segments whose relationships hold integers: one value, a negative one,
// two properties, a text column, no column (alone or after a held one), one
// segment of two with them, either way, from zero, OPTIONAL.
TEST(DeviceVariablePath, RelationshipPredicatesAsTheReference) {
  const auto o = ResidentDirection::Outgoing, u = ResidentDirection::Undirected;
  using Predicates = std::vector<execution::ResidentVariablePathIntegerPredicate>;
  const types::PropertyId k5{5}, k6{6}, k8{8}, k99{99};
  struct Shape {
    const char* name;
    ResidentDirection direction;
    std::uint32_t minimum;
    Predicates predicates;
    bool second_segment, optional;
  };
  const std::vector<Shape> table = {
      {"one value", o, 1, {{k5, 1}}, false, false},
      {"a negative value either way", u, 1, {{k5, -1}}, false, false},
      {"from zero", o, 0, {{k5, 0}}, false, false},
      {"two properties", o, 1, {{k5, 0}, {k8, 1}}, false, false},
      {"a text column", o, 1, {{k6, 1}}, false, false},
      {"no column", o, 1, {{k99, 1}}, false, false},
      {"no column after a held one", o, 1, {{k5, 1}, {k99, 1}}, false, false},
      {"the first of two segments", u, 1, {{k5, 1}}, true, false},
      {"optional", o, 1, {{k5, 1}}, false, true},
  };
  std::size_t found = 0;
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    const Pair pair = pair_of(relationship_property_graph(seed));
    for (const auto& t : table) {
      std::vector<ResidentVariablePathSegment> segments = {segment(t.direction, {}, t.minimum, 3)};
      if (t.second_segment) segments.push_back(segment(o, {2}, 1, 1));
      auto r = request(pair, segments);
      r.segments[0].relationship_integer_predicates = t.predicates;
      r.optional = t.optional;
      expect_same_paths(pair, r, std::string("relationship predicates ") + t.name + " seed " + std::to_string(seed));
      const auto host = pair.reference->execute_variable_path(r, types::CancellationToken());
      if (host) found += host->rows.size();
    }
    // Integers among texts in one column are not read on the device.
    auto mixed = request(pair, {segment(o, {}, 1, 2)});
    mixed.segments[0].relationship_integer_predicates = {{types::PropertyId{7}, 1}};
    const auto refused = run_device_variable_path(pair.device, *pair.image, mixed, types::CancellationToken());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure);
  }
  EXPECT_GT(found, 0u);
}

// An image whose relationship integer column lost its rows or a tensor
// after upload fails the run as corrupt storage, naming what changed.
TEST(DeviceVariablePath, RelationshipPredicateOverADamagedColumnFails) {
  const Pair pair = pair_of(relationship_property_graph(1));
  auto r = request(pair, {segment(ResidentDirection::Outgoing, {}, 1, 2)});
  r.segments[0].relationship_integer_predicates = {{types::PropertyId{5}, 1}};
  ASSERT_TRUE(run_device_variable_path(pair.device, *pair.image, r, types::CancellationToken()));
  const std::vector<std::pair<const char*, std::function<void(IntegerColumn&)>>> cases = {
      {"Metal variable-path relationship property row count changed", [](auto& c) { c.rows += 1; }},
      {"Metal variable-path relationship property column disappeared", [](auto& c) { c.values.reset(); }},
      {"Metal variable-path relationship property column disappeared", [](auto& c) { c.validity.reset(); }},
  };
  for (const auto& [message, damage] : cases) {
    GpuResident damaged = *pair.image;
    damage(damaged.edge_properties.integers.at(types::PropertyId{5}));
    const auto failed = run_device_variable_path(pair.device, damaged, r, types::CancellationToken());
    ASSERT_FALSE(failed) << message;
    EXPECT_EQ(failed.error().code(), ErrorCode::CorruptStorage) << message;
    EXPECT_EQ(failed.error().message(), message);
  }
}

TEST(DeviceVariablePath, LengthGroupsAsTheReference) {
  for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    const Pair pair = pair_of(random_graph(14, 16, seed));
    for (const auto& [what, r] : length_groups(pair))
      expect_same_paths(pair, r, what + " seed " + std::to_string(seed));
  }
}

// The pair equalities, cycle chords and correlated walks over images whose
// rows r and r + 1 of every third r are read only through the overlay of
// replaced rows (their cold rows damaged): as the reference.
TEST(DeviceVariablePath, ProjectionWalksOverReplacedRowsAsTheReference) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    const Pair pair = replaced_rows_pair([&] { return random_graph(16, 40, seed); }, 3);
    ASSERT_TRUE(pair.image && !pair.image->incoming_overlay.rows.empty());
    std::vector<std::pair<std::string, ResidentVariablePathRequest>> all = pair_equalities(pair);
    for (auto& shape : cycle_chords(pair)) all.push_back(std::move(shape));
    for (auto& shape : correlated(pair)) all.push_back(std::move(shape));
    for (const auto& [what, r] : all) expect_same_paths(pair, r, what + " seed " + std::to_string(seed));
  }
}

// Hand-made: a cycle 0 -> 1 -> 2 -> 0, a self-loop at 3, parallel 0 -> 1
// relationships and a deleted node 4; pins the order of a few answers.
TEST(DeviceVariablePath, PinnedOrderOverCyclesAndParallels) {
  std::vector<NodeSpec> nodes;
  for (std::uint64_t r = 0; r < 5; ++r) {
    NodeSpec n;
    n.id = 10 + r;
    n.live = r == 4 ? 0 : 1;
    nodes.push_back(n);
  }
  const std::vector<EdgeSpec> edges = {{1, 0, 1, 1}, {2, 1, 2, 1}, {3, 2, 0, 1},
                                       {4, 3, 3, 1}, {5, 0, 1, 1}, {6, 4, 0, 1}};
  const Pair pair = pair_of(make_snapshot(nodes, edges));
  for (const auto& [what, r] : shapes(pair)) expect_same_paths(pair, r, what);
  for (const auto& [what, r] : length_groups(pair)) expect_same_paths(pair, r, what);
  for (const auto& [what, r] : pair_equalities(pair)) expect_same_paths(pair, r, what);
  // An explicit row of the deleted node: refused on both, the host answers.
  const auto deleted =
      request(pair, {segment(ResidentDirection::Outgoing, {}, 1, 2)}, std::vector<std::uint32_t>{0, 4});
  expect_same_paths(pair, deleted, "deleted row");
  const auto refused = run_device_variable_path(pair.device, *pair.image, deleted, types::CancellationToken());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(refused.error().message(), "native Metal variable-path explicit input contains an invisible node");
  const auto r = request(pair, {segment(ResidentDirection::Outgoing, {}, 1, 2)}, std::vector<std::uint32_t>{0});
  const auto device = run_device_variable_path(pair.device, *pair.image, r, types::CancellationToken());
  ASSERT_TRUE(device) << device.error().message();
  std::vector<std::vector<std::uint32_t>> trails;
  for (const auto& row : device->rows) trails.push_back(row.path->relationships);
  // Both one-hop paths first, then their second hops; never one
  // relationship twice.
  const std::vector<std::vector<std::uint32_t>> expected = {{0}, {4}, {0, 1}, {4, 1}};
  EXPECT_EQ(trails, expected);
}

// Distinct ends from many starts that share them: the first 150 of 200
// nodes point into a core of 50 that loops on itself, the last 50 point
// nowhere, so a scan keeps thousands of (start, end) pairs and the device's
// table of them grows several times within a walk and within one hop. Also
// one start, starts that reach nothing, repeated starts, each way, typed,
// unbounded, and a table that cannot be admitted.
TEST(DeviceVariablePath, DistinctEndsFromManyStartsAsTheReference) {
  std::vector<NodeSpec> ns;
  for (std::uint64_t r = 0; r < 200; ++r) ns.push_back(NodeSpec{1000 + r, {}, {}});
  std::vector<EdgeSpec> es;
  for (std::uint32_t k = 0; k < 150; ++k) {
    es.push_back(EdgeSpec{5000 + 3 * k, k, (k * 7 + 1) % 50, 1});
    es.push_back(EdgeSpec{5001 + 3 * k, k, (k * 13 + 3) % 50, 2});
    if (k % 4 == 0) es.push_back(EdgeSpec{5002 + 3 * k, k, (k * 7 + 1) % 50, 1});  // a parallel relationship
  }
  const Pair pair = pair_of(make_snapshot(ns, es, 3));
  const auto o = ResidentDirection::Outgoing, i = ResidentDirection::Incoming, u = ResidentDirection::Undirected;
  const std::vector<std::uint32_t> all_rows = [] {
    std::vector<std::uint32_t> v;
    for (std::uint32_t k = 0; k < 200; ++k) v.push_back((k * 37) % 200);
    return v;
  }();
  const std::vector<std::pair<std::string, std::optional<std::vector<std::uint32_t>>>> inputs = {
      {"scan", std::nullopt},
      {"one start", std::vector<std::uint32_t>{3}},
      {"starts reaching nothing", std::vector<std::uint32_t>{150, 199, 160}},
      {"repeated starts", std::vector<std::uint32_t>{7, 180, 7, 49, 7, 0}},
      {"every node shuffled", all_rows}};
  for (const auto& [name, d, types, min, max] :
       {std::tuple{"out *1..3", o, std::vector<std::uint64_t>{}, 1u, std::optional<std::uint32_t>{3}},
        std::tuple{"either *1..4", u, std::vector<std::uint64_t>{}, 1u, std::optional<std::uint32_t>{4}},
        std::tuple{"in *0..2", i, std::vector<std::uint64_t>{}, 0u, std::optional<std::uint32_t>{2}},
        std::tuple{"out typed *2..", o, std::vector<std::uint64_t>{1}, 2u, std::optional<std::uint32_t>{}}}) {
    for (const auto& [input, rows] : inputs) {
      auto r = request(pair, {segment(d, types, min, max)}, rows);
      r.distinct_endpoints = true;
      r.maximum_frontier_paths = 1 << 20;
      r.maximum_output_rows = 1 << 20;
      expect_same_paths(pair, r, std::string(name) + " from " + input);
    }
  }
  // The table is scratch like any other: under a small device limit it is
  // refused (never a short answer) and nothing stays reserved.
  auto r = request(pair, {segment(u, {}, 1, 4)});
  r.distinct_endpoints = true;
  r.maximum_frontier_paths = 1 << 20;
  r.maximum_output_rows = 1 << 20;
  const auto small = governor(1024);
  const auto refused = run_device_variable_path(pair.device, *pair.image, r, types::CancellationToken(), &small);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure) << refused.error().message();
  EXPECT_EQ(small.available_scratch_bytes(), 1024u);
}

// Runs of many rows and of few, one after another on one device, with
// failures between them: each answers as the reference, whatever scratch
// and row storage the runs before it left (large results build their
// rows' storage on the pool's threads).
TEST(DeviceVariablePath, LargeAndSmallRunsInTurnAsTheReference) {
  const Pair pair = pair_of(random_graph(16000, 32000, 6));
  const auto o = ResidentDirection::Outgoing, u = ResidentDirection::Undirected;
  struct Run {
    const char* name;
    ResidentDirection direction;
    std::vector<std::uint64_t> types;
    std::uint32_t most;
    std::optional<std::vector<std::uint32_t>> rows;
    bool optional;
    std::uint64_t frontier, output;
  };
  const std::uint64_t big = 1 << 20;
  const std::vector<Run> runs = {
      {"every start *1..2", o, {}, 2, std::nullopt, false, big, big},
      {"one start *1..1", o, {}, 1, std::vector<std::uint32_t>{5}, false, big, big},
      {"frontier bound met", u, {}, 2, std::nullopt, false, 30000, 30000},
      {"optional typed *1..2", o, {1}, 2, std::nullopt, true, big, big},
      {"starts with an invisible node", u, {}, 2, std::vector<std::uint32_t>{7, 3, 7}, false, big, big},
      {"every start either way *1..1", u, {}, 1, std::nullopt, false, big, big},
      {"output bound met", o, {}, 2, std::nullopt, false, big, 40000},
      {"every start *1..2 again", o, {}, 2, std::nullopt, false, big, big},
  };
  for (const Run& run : runs) {
    auto r = request(pair, {segment(run.direction, run.types, 1, run.most)}, run.rows);
    r.optional = run.optional;
    r.maximum_frontier_paths = run.frontier;
    r.maximum_output_rows = run.output;
    expect_same_paths(pair, r, run.name);
  }
  // The first run is large enough for the rows' storage to take that road.
  auto first = request(pair, {segment(o, {}, 1, 2)});
  first.maximum_frontier_paths = big;
  first.maximum_output_rows = big;
  const auto many = run_device_variable_path(pair.device, *pair.image, first, types::CancellationToken());
  ASSERT_TRUE(many) << many.error().message();
  EXPECT_GT(many->rows.size() * sizeof(many->rows[0]), std::uint64_t{4} << 20);
}

// Scans of starts over three tiles of node rows (the last ending past its
// whole eight-row words): a sparse label on the rows either side of each
// tile boundary and the last rows (one deleted, one in a layer left out), a
// label on every row of the middle tile, both labels at once, a label no
// node has (alone or second), a string test, one layer, and a frontier
// bound the starts alone meet or just fit. Published and counted, each as
// the reference; then damaged node bytes.
TEST(DeviceVariablePath, ScansOfStartsAcrossTilesAsTheReference) {
  constexpr std::uint32_t kNodes = 2603;
  const std::set<std::uint32_t> sparse = {0, 1, 1022, 1023, 1024, 2047, 2048, 2599, 2602};
  std::vector<NodeSpec> ns;
  for (std::uint32_t r = 0; r < kNodes; ++r) {
    NodeSpec n{1000 + r, {}, {}};
    if (sparse.contains(r)) n.labels.push_back(4);
    if (r >= 1024 && r < 2048) n.labels.push_back(5);
    if (r % 3 == 0) n.labels.push_back(1);
    if (r == 1 || r == 1500) n.live = 0;
    if (r == 1022 || r == 1030) n.layer = static_cast<types::Layer>(2);
    n.properties.push_back(prop(6, types::ScalarValue::string(r % 2 == 0 ? "a" : "b")));
    ns.push_back(std::move(n));
  }
  std::vector<EdgeSpec> es;
  for (std::uint32_t r = 0; r < kNodes; ++r) {
    es.push_back(EdgeSpec{100000 + r, r, (r * 7 + 1) % kNodes, 1});
    if (r % 3 == 0) es.push_back(EdgeSpec{200000 + r, r, (r * 13 + 5) % kNodes, 2});
  }
  const Pair pair = pair_of(make_snapshot(ns, es, 3));
  const auto scan = [&](std::vector<LabelId> labels,
                        std::vector<execution::ResidentVariablePathStringSetPredicate> predicates = {}) {
    return execution::ResidentVariablePathVisibleNodeScan{
        pair.image->node_count, std::move(labels), std::move(predicates), ob(0x53434e, K::PatternScan, S::PatternScan)};
  };
  const execution::ResidentVariablePathStringSetPredicate even{types::PropertyId{6}, {types::SharedText::copy_of("a")}};
  struct Case {
    const char* name;
    execution::ResidentVariablePathVisibleNodeScan input;
    std::uint8_t layers;
    bool optional;
    std::uint64_t frontier;
  };
  const std::uint64_t big = 1 << 16;
  const std::vector<Case> cases = {
      {"every node", scan({}), 7, false, big},
      {"sparse label", scan({LabelId{4}}), 7, false, big},
      {"sparse label, optional", scan({LabelId{4}}), 7, true, big},
      {"sparse label, one layer", scan({LabelId{4}}), 1, false, big},
      {"a full tile", scan({LabelId{5}}), 7, false, big},
      {"both labels", scan({LabelId{4}, LabelId{5}}), 7, false, big},
      {"a label no node has", scan({LabelId{40}}), 7, false, big},
      {"no node has the second label", scan({LabelId{4}, LabelId{40}}), 7, false, big},
      {"sparse label, a string test", scan({LabelId{4}}, {even}), 7, false, big},
      {"every node, a string test", scan({}, {even}), 1, false, big},
      {"starts just fit the frontier", scan({LabelId{4}}), 7, false, 8},
      {"starts past the frontier", scan({LabelId{4}}), 7, false, 7},
      {"every node past the frontier", scan({}), 7, false, 2000},
  };
  for (const Case& c : cases) {
    for (const auto& [hops, types] :
         {std::pair{1u, std::vector<std::uint64_t>{1}}, std::pair{2u, std::vector<std::uint64_t>{}}}) {
      auto r = request(pair, {segment(ResidentDirection::Outgoing, types, hops == 1 ? 0 : 1, hops)});
      r.input = c.input;
      r.layers = c.layers;
      r.optional = c.optional;
      r.maximum_frontier_paths = c.frontier;
      r.maximum_output_rows = c.frontier;
      const std::string what = std::string(c.name) + " *.." + std::to_string(hops);
      expect_same_paths(pair, r, what);
      expect_same_paths(pair, counting(r), "count of " + what);
    }
  }
  // A node byte the proof did not see (written after it): a flag, a layer
  // or a label byte, in the middle tile, the last one and its last rows
  // (past its whole words), of a row with label 1 or without. A scan that
  // reads the byte fails as corrupt though no walk reads the row (the paths
  // have no hop): every scan reads every flag and layer but a scan of one
  // label, which reads those of the rows carrying it only (as a walk reads
  // those of the rows it reaches); the mask reads them all. (A string
  // test's truth column reads the mask's damage as selected: the proof is
  // what refuses such bytes there.)
  struct Damage {
    const char* name;
    const tensor::Tensor* column;
    std::uint32_t row;
    std::uint8_t value;
  };
  const tensor::Tensor* label_one = &pair.image->label_bitmaps.at(LabelId{1});
  const std::vector<Damage> damages = {
      {"flag", &*pair.image->node_active, 1500, 3},
      {"flag of a row without the label", &*pair.image->node_active, 1501, 3},
      {"flag, last row", &*pair.image->node_active, kNodes - 1, 2},
      {"layer", &*pair.image->node_layers, 1101, 3},
      {"layer, last tile", &*pair.image->node_layers, 2100, 9},
      {"layer, last rows", &*pair.image->node_layers, kNodes - 2, 3},
      {"label", label_one, 1203, 2},
      {"label, last rows", label_one, kNodes - 3, 255},
  };
  DeviceWork work(pair.device);
  const auto bytes_of = [&](const tensor::Tensor& t) {
    const auto column = work.column(t, tensor::DType::U8);
    EXPECT_TRUE(column) << column.error().message();
    return static_cast<std::uint8_t*>(column->buffer->contents()) + column->offset;
  };
  for (const Damage& d : damages) {
    std::uint8_t* bytes = bytes_of(*d.column);
    const bool carries = bytes_of(*label_one)[d.row] == 1;
    const std::uint8_t kept = bytes[d.row];
    bytes[d.row] = d.value;
    const bool label = d.column == label_one;
    for (const auto& [input, reads] : {std::pair{scan({}), !label}, std::pair{scan({LabelId{1}}), label || carries},
                                       std::pair{scan({LabelId{1}, LabelId{5}}), true}}) {
      auto r = request(pair, {segment(ResidentDirection::Outgoing, {}, 0, 0)});
      r.input = input;
      const std::string what = std::string(d.name) + " from " + std::to_string(input.labels.size()) + " labels";
      const auto run = run_device_variable_path(pair.device, *pair.image, r, types::CancellationToken());
      ASSERT_EQ(run.has_value(), !reads) << what << (run ? "" : ": " + run.error().message());
      if (!run) {
        EXPECT_EQ(run.error().code(), ErrorCode::CorruptStorage) << what << ": " << run.error().message();
      }
    }
    bytes[d.row] = kept;
  }
}

// Walks over one generation in turn: the relationship pass kept with it
// serves only the layers and types it was made for; a request for others
// makes its own, published and counted as the reference; one asking again
// reuses it. A governor with no room keeps none, and a pass made over
// damaged relationship bytes fails the walks that reach them.
TEST(DeviceVariablePath, KeptRelationshipPassesServeTheirLayersAndTypes) {
  const Pair pair = pair_of(random_graph(64, 160, 6));
  const auto o = ResidentDirection::Outgoing, u = ResidentDirection::Undirected;
  struct Case {
    const char* what;
    std::vector<std::uint64_t> types;
    std::uint32_t layers;
    ResidentDirection direction;
    bool makes;  // a new pass for this case's layers and types
  };
  const std::vector<Case> cases = {
      {"type 1", {1}, 7, o, true},
      {"type 1 again", {1}, 7, o, false},
      {"either, type 1", {1}, 7, u, false},
      {"type 2", {2}, 7, o, true},
      {"types 1|2", {1, 2}, 7, o, true},
      {"any type", {}, 7, o, true},
      {"type 1, layers 1 and 2", {1}, 6, o, true},
      {"type 1, layer 0", {1}, 1, o, true},
      {"type 1, every layer", {1}, 7, o, true},
  };
  for (const Case& c : cases) {
    auto r = request(pair, {segment(c.direction, c.types, 1, 3)});
    r.layers = c.layers;
    const std::uint64_t before = pair.image->path_relationships.makes();
    expect_same_paths(pair, r, c.what);
    expect_same_paths(pair, counting(r), std::string("count of ") + c.what);
    EXPECT_EQ(pair.image->path_relationships.makes(), before + (c.makes ? 1 : 0)) << c.what;
    EXPECT_EQ(pair.image->path_relationships.kept_bytes(), pair.image->edge_count) << c.what;
  }
  {
    // Two segments of other types take turns in the one kept pass.
    auto r = request(pair, {segment(o, {1}, 1, 2), segment(o, {2}, 1, 2)});
    expect_same_paths(pair, r, "two segments");
    expect_same_paths(pair, counting(r), "count of two segments");
  }
  const types::CancellationToken cancel;
  const auto walk = request(pair, {segment(o, {1}, 1, 3)});
  {
    const GpuResident fresh = *pair.image;
    const auto none = governor(0);
    const auto ran = run_device_variable_path(pair.device, fresh, counting(walk), cancel, &none);
    const auto host = pair.reference->execute_variable_path(counting(walk), cancel);
    ASSERT_TRUE(ran && host);
    EXPECT_EQ(ran->final_relation, host->final_relation);
    EXPECT_EQ(fresh.path_relationships.makes(), 0u);
    EXPECT_EQ(fresh.path_relationships.kept_bytes(), 0u);
  }
  {
    // A walk of other types whose frontier stays under an eighth of the
    // nodes leaves the kept pass to the walks it serves; over a generation
    // keeping none it keeps its own.
    const auto narrow = request(pair, {segment(o, {2}, 1, 1)}, std::vector<std::uint32_t>{0, 1, 2});
    struct Turn {
      const ResidentVariablePathRequest* r;
      std::uint64_t makes;  // after the turn
    };
    const GpuResident kept = *pair.image, empty = *pair.image;
    const std::vector<std::pair<const GpuResident*, std::vector<Turn>>> images = {
        {&kept, {{&walk, 1}, {&narrow, 1}, {&walk, 1}, {&narrow, 1}}},
        {&empty, {{&narrow, 1}, {&narrow, 1}}},
    };
    for (const auto& [image, turns] : images) {
      for (const Turn& t : turns) {
        for (const auto& r : {*t.r, counting(*t.r)}) {
          const auto ran = run_device_variable_path(pair.device, *image, r, cancel);
          const auto host = pair.reference->execute_variable_path(r, cancel);
          ASSERT_TRUE(ran && host);
          EXPECT_EQ(ran->final_relation, host->final_relation);
        }
        EXPECT_EQ(image->path_relationships.makes(), t.makes) << (image == &kept ? "kept" : "empty");
      }
    }
  }
  // A relationship from node 0 (every fifth is) in a flag or a layer no
  // image writes, in a copy: its first walk makes the pass over the damage.
  for (const bool layer : {false, true}) {
    GpuResident damaged = *pair.image;
    DeviceWork work(pair.device);
    const auto column = work.column(layer ? damaged.edge_layers : damaged.edge_active, tensor::DType::U8);
    ASSERT_TRUE(column && column->count > 5);
    auto* bytes = const_cast<std::uint8_t*>(column->data<std::uint8_t>());
    const std::uint8_t kept = bytes[5];
    bytes[5] = layer ? 3 : 2;
    for (const auto& r : {walk, counting(walk)}) {
      const auto run = run_device_variable_path(pair.device, damaged, r, cancel);
      ASSERT_FALSE(run) << layer;
      EXPECT_EQ(run.error().code(), ErrorCode::CorruptStorage) << run.error().message();
    }
    bytes[5] = kept;
  }
}

TEST(DeviceVariablePath, ShapesTheDeviceDoesNotCarryAreRefused) {
  const Pair pair = pair_of(random_graph(10, 20, 4));
  const auto o = ResidentDirection::Outgoing;
  std::vector<ResidentVariablePathRequest> refused;
  {
    auto r = request(pair, {segment(o, {}, 1, 2), segment(o, {}, 0, 1)});
    r.distinct_endpoints = true;
    refused.push_back(r);
  }
  {
    auto r = request(pair, {segment(o, {}, 1, 2)});
    r.multiplicity_scans.push_back({{LabelId{1}}, {}, ob(0x4d554c, K::PatternScan, S::PatternScan)});
    r.cartesian_obligation = ob(0x434152, K::PatternCartesian, S::PatternCartesian);
    refused.push_back(r);
  }
  {
    auto r = request(pair, {segment(o, {}, 1, 2)});
    r.bound_terminal_scan =
        execution::ResidentVariablePathBoundTerminalScan{{}, {}, ob(0x5445524d, K::PatternScan, S::PatternScan)};
    r.cartesian_obligation = ob(0x434152, K::PatternCartesian, S::PatternCartesian);
    refused.push_back(r);
  }
  {
    auto r = request(pair, {segment(o, {}, 1, 2)});
    r.optional = true;
    r.final_projection = execution::vp::GroupedParentPathLists{ob(0x414747, K::Aggregate, S::PatternFinal)};
    refused.push_back(r);
  }
  for (const auto& r : refused) {
    ASSERT_TRUE(r.validate()) << r.validate().error().message();
    EXPECT_FALSE(metal_variable_path_refusal(r).empty());
    const auto ran = run_device_variable_path(pair.device, *pair.image, r, types::CancellationToken());
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().code(), ErrorCode::GpuAdmissionFailure);
  }
}

// A cancelled run stops before its device work, with the reference's error.
TEST(DeviceVariablePath, CancelledRunFailsAsTheReference) {
  const Pair pair = pair_of(random_graph(20, 40, 6));
  for (const bool scan : {false, true}) {
    const auto r =
        scan ? request(pair, {segment(ResidentDirection::Undirected, {}, 1, 3)})
             : request(pair, {segment(ResidentDirection::Undirected, {}, 1, 3)}, std::vector<std::uint32_t>{0, 1, 2});
    types::CancellationToken cancel;
    cancel.cancel();
    const auto device = run_device_variable_path(pair.device, *pair.image, r, cancel);
    const auto host = pair.reference->execute_variable_path(r, cancel);
    ASSERT_FALSE(device);
    ASSERT_FALSE(host);
    EXPECT_EQ(device.error().code(), ErrorCode::Cancelled);
    EXPECT_EQ(device.error().message(), host.error().message());
  }
}

// Each pass behind the frame holds its scratch from the governor before it
// runs: under a small device limit the passes are refused with the
// governor's retryable admission failure and nothing stays reserved; under a
// large one they answer as the reference; the publications alone run no
// such pass.
TEST(DeviceVariablePath, PassesBehindTheFrameReserveTheirScratch) {
  const Pair pair = pair_of(random_graph(14, 16, 2));
  std::vector<std::pair<std::string, ResidentVariablePathRequest>> table = {
      length_groups(pair).front(), pair_equalities(pair).front(), cycle_chords(pair).front()};
  {
    auto r = request(pair, {segment(ResidentDirection::Outgoing, {}, 1, 1)});
    r.final_projection = execution::vp::PathNodeOutgoingLabelCounts{
        LabelId{1}, 1u << 20, ob(0x5650504F53540005, K::PatternTraversal, S::PatternLeaf, 1),
        ob(0x5650504F53540002, K::Aggregate, S::PatternFinal)};
    table.emplace_back("path-node label counts", r);
  }
  const types::CancellationToken cancel;
  for (const auto& [what, r] : table) {
    const auto small = governor(4);
    const auto refused = run_device_variable_path(pair.device, *pair.image, r, cancel, &small);
    ASSERT_FALSE(refused) << what;
    EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure) << what;
    EXPECT_TRUE(refused.error().retry_after_ms().has_value()) << what << ": " << refused.error().message();
    EXPECT_EQ(small.available_scratch_bytes(), 4u) << what;
    const auto large = governor(std::uint64_t{1} << 32);
    const std::uint64_t made = pair.image->path_relationships.makes();
    const auto ran = run_device_variable_path(pair.device, *pair.image, r, cancel, &large);
    const auto host = pair.reference->execute_variable_path(r, cancel);
    ASSERT_TRUE(ran && host) << what;
    EXPECT_EQ(ran->final_relation, host->final_relation) << what;
    // All but a relationship pass the run made and left with the generation.
    const std::uint64_t kept =
        pair.image->path_relationships.makes() > made ? pair.image->path_relationships.kept_bytes() : 0;
    EXPECT_EQ(large.available_scratch_bytes() + kept, std::uint64_t{1} << 32) << what;
  }
  const auto none = governor(0);
  const auto paths = request(pair, {segment(ResidentDirection::Outgoing, {}, 1, 2)});
  EXPECT_TRUE(run_device_variable_path(pair.device, *pair.image, paths, cancel, &none));
}

// The frame's words are the header, the receipts and five row areas; an
// area that does not fit in 64 bits names its own boundary.
TEST(DeviceVariablePath, FrameWordsNameTheBoundaryThatOverflows) {
  const Pair pair = pair_of(random_graph(4, 6, 3));
  const auto one = request(pair, {segment(ResidentDirection::Outgoing, {}, 1, 2)});
  const auto two =
      request(pair, {segment(ResidentDirection::Outgoing, {}, 1, 1), segment(ResidentDirection::Outgoing, {}, 1, 1)});
  const std::uint64_t receipts = one.obligations().size();
  const auto words = metal_variable_path_frame_words(one, 3, 5);
  ASSERT_TRUE(words) << words.error().message();
  EXPECT_EQ(*words, 24 + 7 * receipts + 5 * (3 + 3 + 4 + 1 + 3));
  constexpr std::uint64_t k = std::uint64_t{1} << 60;
  struct Case {
    const ResidentVariablePathRequest* request;
    std::uint64_t trail, rows;
    const char* message;
  };
  const std::vector<Case> cases = {
      {&one, 1, 8 * k, "Metal variable-path edge boundary overflow"},
      {&one, 8 * k, 2, "Metal variable-path node boundary overflow"},
      {&one, 4 * k, 2, "Metal variable-path segment boundary overflow"},
      {&two, 1, 2 * k, "Metal variable-path metadata boundary overflow"},
      {&one, 1, 2 * k, "Metal variable-path final boundary overflow"},
  };
  for (const auto& c : cases) {
    const auto failed = metal_variable_path_frame_words(*c.request, c.trail, c.rows);
    ASSERT_FALSE(failed) << c.message;
    EXPECT_EQ(failed.error().code(), types::ErrorCode::Internal) << c.message;
    EXPECT_EQ(failed.error().message(), c.message);
  }
}

// A device result's frame rebuilt as the kernels lay it out.
std::vector<std::uint64_t> frame_of(const ResidentVariablePathRequest& r, const MetalVariablePathPlan& plan,
                                    const execution::ResidentVariablePathResult& ran) {
  const std::uint64_t rows = ran.rows.size(), trail = plan.trail, segments = r.segments.size();
  const auto obligations = r.obligations();
  std::vector<std::uint64_t> frame(*metal_variable_path_frame_words(r, trail, rows), 0);
  frame[0] = kVariablePathAbi;
  frame[1] = 1 | (std::uint64_t{3} << 32);
  const std::uint64_t head[] = {r.execution.high,          r.execution.low,           r.expected_bookmark.term,
                                r.expected_bookmark.index, r.expected_graph_revision, r.expected_layout_version};
  std::copy(std::begin(head), std::end(head), frame.begin() + 2);
  std::memcpy(frame.data() + 8, plan.fingerprint.data(), 32);
  frame[12] = ran.input_cardinality;
  frame[13] = rows;
  frame[14] = rows;
  frame[15] = trail;
  frame[16] = obligations.size();
  frame[17] = frame[18] = 2;
  frame[19] = std::uint64_t{1} << 32;
  frame[23] = 0xffffffff;
  for (std::size_t k = 0; k < obligations.size(); ++k) {
    std::uint64_t* w = frame.data() + 24 + 7 * k;
    const auto& receipt = ran.receipts[k];
    const std::uint64_t words[] = {r.execution.high,
                                   r.execution.low,
                                   obligations[k].id,
                                   *metal_variable_path_obligation_metadata(obligations[k]),
                                   receipt.input_cardinality,
                                   receipt.output_cardinality,
                                   2};
    std::copy(std::begin(words), std::end(words), w);
  }
  const std::uint64_t d = 24 + 7 * obligations.size(), e = d + 3 * rows, n = e + rows * trail,
                      s = n + rows * (trail + 1), m = s + rows * segments;
  for (std::uint64_t k = 0; k < rows; ++k) {
    const auto& row = ran.rows[k];
    frame[m + 3 * k] = row.parent_row;
    frame[m + 3 * k + 1] = 0xffffffff;
    frame[d + 3 * k] = row.start;
    if (!row.path) {
      frame[d + 3 * k + 1] = 0xffffffff;
      continue;
    }
    const auto& p = *row.path;
    frame[m + 3 * k + 2] = 1;
    frame[d + 3 * k + 1] = p.nodes.back();
    frame[d + 3 * k + 2] = p.relationships.size();
    for (std::size_t j = 0; j < p.relationships.size(); ++j) frame[e + k * trail + j] = p.relationships[j];
    for (std::size_t j = 0; j < p.nodes.size(); ++j) frame[n + k * (trail + 1) + j] = p.nodes[j];
    for (std::size_t j = 0; j < p.segment_lineage.size(); ++j) frame[s + k * segments + j] = p.segment_lineage[j];
  }
  return frame;
}

// A sealed frame with one word changed: every change the decoder is meant
// to catch fails with its code, never a crash or a quiet repair.
TEST(DeviceVariablePath, DecoderRejectsChangedFrames) {
  const Pair pair = pair_of(random_graph(12, 30, 5));
  auto r = request(pair, {segment(ResidentDirection::Undirected, {}, 1, 2)});
  r.optional = true;
  const auto plan = MetalVariablePathPlan::build(r);
  ASSERT_TRUE(plan) << plan.error().message();
  const auto ran = run_device_variable_path(pair.device, *pair.image, r, types::CancellationToken());
  ASSERT_TRUE(ran) << ran.error().message();
  // The frame rebuilt from the result as the kernels lay it out.
  const std::vector<std::uint64_t> frame = frame_of(r, *plan, *ran);
  const std::uint64_t rows = ran->rows.size(), trail = plan->trail, segments = r.segments.size();
  const auto obligations = r.obligations();
  const std::uint64_t d = 24 + 7 * obligations.size(),
                      m = d + 3 * rows + rows * trail + rows * (trail + 1) + rows * segments;
  const auto good = decode_metal_variable_path(frame, r, *plan);
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->rows, ran->rows);
  ASSERT_GT(rows, 0u);
  struct Change {
    const char* what;
    std::uint64_t word, value;
    ErrorCode code;
  } changes[] = {
      {"frontier capacity", 1, 3 | (std::uint64_t{2} << 32), ErrorCode::ResultBudgetExceeded},
      {"output capacity", 1, 4 | (std::uint64_t{3} << 32), ErrorCode::ResultBudgetExceeded},
      {"invisible input", 1, 6 | (std::uint64_t{1} << 32), ErrorCode::GpuAdmissionFailure},
      {"corrupt status", 1, 2 | (std::uint64_t{1} << 32), ErrorCode::CorruptStorage},
      {"running", 1, 0, ErrorCode::CorruptStorage},
      {"abi", 0, 7, ErrorCode::CorruptStorage},
      {"execution", 3, 99, ErrorCode::CorruptStorage},
      {"fingerprint", 9, 1, ErrorCode::CorruptStorage},
      {"publications past rows", 13, rows + 1, ErrorCode::CorruptStorage},
      {"trail stride", 15, trail + 1, ErrorCode::CorruptStorage},
      {"receipt count", 16, 1, ErrorCode::CorruptStorage},
      {"terminal mode", 19, 0, ErrorCode::CorruptStorage},
      {"receipt metadata", 24 + 3, 0x507, ErrorCode::CorruptStorage},
      {"receipt completion", 24 + 6, 1, ErrorCode::CorruptStorage},
      {"parent past u32", m, std::uint64_t{1} << 32, ErrorCode::CorruptStorage},
      {"length past stride", d + 2, trail + 1, ErrorCode::CorruptStorage},
      {"invented terminal", m + 1, 0, ErrorCode::CorruptStorage},
      {"match marker", m + 2, 2, ErrorCode::CorruptStorage},
      {"end off the trail", d + 1, 0xfffffffe, ErrorCode::CorruptStorage},
  };
  for (const auto& c : changes) {
    auto changed = frame;
    changed[c.word] = c.value;
    const auto decoded = decode_metal_variable_path(changed, r, *plan);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().code(), c.code) << c.what << ": " << decoded.error().message();
  }
  auto shorter = frame;
  shorter.pop_back();
  EXPECT_FALSE(decode_metal_variable_path(shorter, r, *plan));
  EXPECT_FALSE(decode_metal_variable_path(std::span<const std::uint64_t>(frame.data(), 3), r, *plan));
}

// A row naming an entity the statement's graph does not show is decoded
// for publication, whose check then refuses it; counting the same frame
// refuses it in the same words, a malformed row first, and counts the
// unchanged frame as the rows it decodes to.
TEST(DeviceVariablePath, CountRefusesRowsTheGraphDoesNotShow) {
  const Pair pair = pair_of(random_graph(20, 60, 5));
  auto r = request(pair, {segment(ResidentDirection::Undirected, {2}, 1, 2)});
  r.optional = true;
  r.layers = 3;
  const auto plan = MetalVariablePathPlan::build(r);
  ASSERT_TRUE(plan) << plan.error().message();
  const auto ran = run_device_variable_path(pair.device, *pair.image, r, types::CancellationToken());
  ASSERT_TRUE(ran) << ran.error().message();
  const std::vector<std::uint64_t> frame = frame_of(r, *plan, *ran);
  auto counted = r;
  const auto obligation = ob(0x434e54, K::Aggregate, S::PatternFinal);
  counted.final_projection = execution::vp::CountPublications{obligation};
  // A two-hop trail and a null row. Each case hides one kind of entity, so
  // whichever row meets it first is refused in the same words.
  const execution::ResidentVariablePath* two = nullptr;
  std::uint32_t null_start = UINT32_MAX;
  for (const auto& row : ran->rows) {
    if (!row.path) null_start = row.start;
    else if (!two && row.path->relationships.size() == 2) two = &*row.path;
  }
  ASSERT_NE(two, nullptr);
  ASSERT_NE(null_start, UINT32_MAX);
  struct Shown {
    std::vector<std::uint8_t> node_active, node_layers, edge_active;
  };
  const Shown all{std::vector<std::uint8_t>(pair.image->node_count, 1),
                  std::vector<std::uint8_t>(pair.image->node_count, 0),
                  std::vector<std::uint8_t>(pair.image->edge_count, 1)};
  const auto count = [&](std::span<const std::uint64_t> words, const Shown& shown) {
    const MetalPathVisibility visible{shown.node_active, shown.node_layers, shown.edge_active};
    return count_metal_variable_path(words, r, *plan, counted, visible, types::CancellationToken());
  };
  const std::uint64_t rows = ran->rows.size(), trail = plan->trail;
  // The last row's match marker, behind the rows that name hidden entities.
  const std::uint64_t marker = 24 + 7 * r.obligations().size() + 3 * rows + rows * (2 * trail + 1) +
                               rows * r.segments.size() + 3 * (rows - 1) + 2;
  struct Case {
    const char* what;
    std::function<void(Shown&)> hide;
    // A word of the frame made malformed as well, and its value.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> word;
    std::string refusal;
  };
  const Case cases[] = {
      {"a relationship deleted",
       [&](Shown& s) { s.edge_active[two->relationships[1]] = 0; },
       {},
       execution::kPathDeletedRelationship},
      {"a trail's end deleted",
       [&](Shown& s) { s.node_active[two->nodes.back()] = 0; },
       {},
       execution::kPathDeletedNode},
      {"a trail's node outside the layers",
       [&](Shown& s) { s.node_layers[two->nodes[1]] = 2; },
       {},
       execution::kPathNodeOutsideGraph},
      {"a node past the flags",
       [&](Shown& s) { s.node_active.resize(two->nodes[1]); },
       {},
       execution::kPathDeletedNode},
      {"a null row's start deleted", [&](Shown& s) { s.node_active[null_start] = 0; }, {}, execution::kPathDeletedNode},
      {"a malformed row before", [&](Shown& s) { s.edge_active[two->relationships[1]] = 0; },
       std::pair{marker, std::uint64_t{2}}, "Metal variable-path publication has an invalid match marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto words = frame;
    if (c.word) words[c.word->first] = c.word->second;
    Shown shown = all;
    c.hide(shown);
    // Publication decodes the rows and passes them to its check.
    if (!c.word) {
      auto decoded = decode_metal_variable_path(words, r, *plan);
      ASSERT_TRUE(decoded) << decoded.error().message();
      EXPECT_TRUE(execution::ResidentVariablePathResult::validate_for_publication(std::move(*decoded), r,
                                                                                  execution::BackendKind::Metal));
    }
    const auto refused = count(words, shown);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::CorruptStorage);
    EXPECT_EQ(refused.error().message(), c.refusal);
  }
  const auto counts = count(frame, all);
  ASSERT_TRUE(counts) << counts.error().message();
  const auto validated =
      execution::ResidentVariablePathResult::validate_for_publication(*counts, counted, execution::BackendKind::Metal);
  ASSERT_TRUE(validated) << validated.error().message();
  execution::vpr::PublicationCount expected;
  std::set<std::uint32_t> matched;
  for (const auto& row : ran->rows) {
    if (row.path) matched.insert(row.parent_row);
    (row.path ? expected.paths : expected.null_rows) += 1;
  }
  expected.matched_parents = matched.size();
  EXPECT_EQ(validated->final_relation, execution::ResidentVariablePathFinalRelation(expected));
}

// A frame of several blocks of rows, some parents' rows on both sides of a
// block's end: counted as the rows it decodes to, and a parent's later row
// given another start (its trail kept well formed) refused as the
// publication check refuses it, wherever that row lies.
TEST(DeviceVariablePath, CountHoldsParentsAcrossBlocks) {
  const Pair pair = pair_of(random_graph(6000, 24000, 7));
  auto r = request(pair, {segment(ResidentDirection::Outgoing, {1}, 1, 2)});
  r.optional = true;
  r.maximum_frontier_paths = r.maximum_output_rows = 1 << 20;
  const auto plan = MetalVariablePathPlan::build(r);
  ASSERT_TRUE(plan) << plan.error().message();
  const auto ran = run_device_variable_path(pair.device, *pair.image, r, types::CancellationToken());
  ASSERT_TRUE(ran) << ran.error().message();
  const std::vector<std::uint64_t> frame = frame_of(r, *plan, *ran);
  auto counted = r;
  counted.final_projection = execution::vp::CountPublications{ob(0x434e54, K::Aggregate, S::PatternFinal)};
  const std::vector<std::uint8_t> node_active(pair.image->node_count, 1), node_layers(pair.image->node_count, 0),
      edge_active(pair.image->edge_count, 1);
  const MetalPathVisibility visible{node_active, node_layers, edge_active};
  const auto count = [&](std::span<const std::uint64_t> words) {
    return count_metal_variable_path(words, r, *plan, counted, visible, types::CancellationToken());
  };
  const auto& rows = ran->rows;
  constexpr std::uint64_t kBlock = 8192;
  ASSERT_GT(rows.size(), 2 * kBlock);
  const auto straddles = [&](std::uint64_t k) { return rows[k - 1].parent_row == rows[k].parent_row; };
  std::uint64_t across = 0;
  for (std::uint64_t b = kBlock; b < rows.size() && !across; b += kBlock)
    if (straddles(b)) across = b;
  ASSERT_NE(across, 0u) << "no parent's rows meet a block's end";

  const auto counts = count(frame);
  ASSERT_TRUE(counts) << counts.error().message();
  const auto validated =
      execution::ResidentVariablePathResult::validate_for_publication(*counts, counted, execution::BackendKind::Metal);
  ASSERT_TRUE(validated) << validated.error().message();
  execution::vpr::PublicationCount expected;
  std::set<std::uint32_t> matched;
  for (const auto& row : rows) {
    if (row.path) matched.insert(row.parent_row);
    (row.path ? expected.paths : expected.null_rows) += 1;
  }
  ASSERT_GT(expected.null_rows, 0u);
  expected.matched_parents = matched.size();
  EXPECT_EQ(validated->final_relation, execution::ResidentVariablePathFinalRelation(expected));

  // The first path row after one of its parent's path rows, from `from` on.
  const auto later_row = [&](std::uint64_t from) {
    for (std::uint64_t k = std::max<std::uint64_t>(from, 1); k < rows.size(); ++k)
      if (straddles(k) && rows[k].path && rows[k - 1].path) return k;
    return std::uint64_t{0};
  };
  const std::uint64_t trail = plan->trail, n = rows.size();
  const std::uint64_t descriptors = 24 + 7 * r.obligations().size(), nodes = descriptors + 3 * n + n * trail;
  const struct {
    const char* what;
    std::uint64_t row;
  } cases[] = {
      {"in the first block", later_row(0)},
      {"in a later block", later_row(kBlock + 1)},
      {"first in its block", rows[across].path && rows[across - 1].path ? across : later_row(across)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.row, 0u);
    auto words = frame;
    const std::uint64_t other = (rows[c.row].start + 1) % pair.image->node_count;
    words[descriptors + 3 * c.row] = other;
    words[nodes + c.row * (trail + 1)] = other;
    auto decoded = decode_metal_variable_path(words, r, *plan);
    ASSERT_TRUE(decoded) << decoded.error().message();
    const auto published = execution::ResidentVariablePathResult::validate_for_publication(
        std::move(*decoded), r, execution::BackendKind::Metal);
    ASSERT_FALSE(published);
    const auto refused = count(words);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::CorruptStorage);
    EXPECT_EQ(refused.error().message(), published.error().message());
  }
}

// A frame whose run tallied its last hop instead of publishing it (header
// word 20, one tally a parent): the header's number is the tallies' sum,
// within the answer's bound with the rows, and the parents tallied have a
// path, so an OPTIONAL parent with a null row and a tally is refused; the
// rows' decoder refuses any such frame.
TEST(DeviceVariablePath, CountHoldsTalliesToTheirParents) {
  const Pair pair = pair_of(random_graph(20, 60, 5));
  auto r = request(pair, {segment(ResidentDirection::Undirected, {2}, 1, 2)});
  r.optional = true;
  r.layers = 3;
  const auto plan = MetalVariablePathPlan::build(r);
  ASSERT_TRUE(plan) << plan.error().message();
  const auto ran = run_device_variable_path(pair.device, *pair.image, r, types::CancellationToken());
  ASSERT_TRUE(ran) << ran.error().message();
  const std::vector<std::uint64_t> frame = frame_of(r, *plan, *ran);
  const auto counted = counting(r);
  const std::vector<std::uint8_t> node_active(pair.image->node_count, 1), node_layers(pair.image->node_count, 0),
      edge_active(pair.image->edge_count, 1);
  const MetalPathVisibility visible{node_active, node_layers, edge_active};
  const std::uint64_t parents = ran->input_cardinality, rows = ran->rows.size();
  std::uint32_t with_path = UINT32_MAX, with_null = UINT32_MAX;
  execution::vpr::PublicationCount base;
  std::set<std::uint32_t> matched;
  for (const auto& row : ran->rows) {
    (row.path ? with_path : with_null) = row.parent_row;
    if (row.path) matched.insert(row.parent_row);
    (row.path ? base.paths : base.null_rows) += 1;
  }
  base.matched_parents = matched.size();
  ASSERT_NE(with_path, UINT32_MAX);
  ASSERT_NE(with_null, UINT32_MAX);
  const std::uint64_t room = r.maximum_output_rows - rows;
  const auto tallies = [&](std::uint32_t parent, std::uint32_t n, std::uint64_t size) {
    std::vector<std::uint32_t> t(size, 0);
    if (parent < size) t[parent] = n;
    return t;
  };
  const std::string disagrees = "native Metal variable-path count disagrees with its parents' tallied paths";
  struct Case {
    const char* what;
    std::uint64_t header;
    std::vector<std::uint32_t> tallies;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"tallies on a parent with paths", 5, tallies(with_path, 5, parents), {}},
      {"tallies of none", 0, tallies(with_path, 0, parents), {}},
      {"the bound's last rows tallied", room, tallies(with_path, static_cast<std::uint32_t>(room), parents), {}},
      {"a header without tallies", 3, {}, disagrees},
      {"tallies short of the header", 5, tallies(with_path, 4, parents), disagrees},
      {"tallies past the header", 5, tallies(with_path, 6, parents), disagrees},
      {"no header for the tallies", 0, tallies(with_path, 2, parents), disagrees},
      {"a tally too many", 1, tallies(with_path, 1, parents + 1), disagrees},
      {"tallies past the output bound", room + 1, tallies(with_path, static_cast<std::uint32_t>(room + 1), parents),
       disagrees},
      {"a tally on a parent with a null row", 1, tallies(with_null, 1, parents),
       "OPTIONAL variable-path publication is missing a parent or mixes matched and null rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto words = frame;
    words[20] = c.header;
    if (c.header != 0) {
      const auto decoded = decode_metal_variable_path(words, r, *plan);
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().code(), ErrorCode::CorruptStorage);
    }
    const auto got =
        count_metal_variable_path(words, r, *plan, counted, visible, types::CancellationToken(), c.tallies);
    if (c.refusal) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), ErrorCode::CorruptStorage);
      EXPECT_EQ(got.error().message(), *c.refusal);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    auto expected = base;
    expected.paths += c.header;
    EXPECT_EQ(got->final_relation, execution::ResidentVariablePathFinalRelation(expected));
    EXPECT_EQ(got->receipts.back().input_cardinality, rows + c.header);
  }
}

// The length groups' words laid out from the reference's groups, then one
// word changed at a time: each change fails with CORRUPT_STORAGE, never a
// crash or a quiet repair.
TEST(DeviceVariablePath, LengthGroupDecoderRejectsChangedWords) {
  const Pair pair = pair_of(random_graph(14, 16, 4));
  const auto all = length_groups(pair);
  const auto& r = all.front().second;
  const auto host = pair.reference->execute_variable_path(r, types::CancellationToken());
  ASSERT_TRUE(host) << host.error().message();
  const auto& groups = std::get<execution::vpr::NodeLengthGroups>(host->final_relation);
  ASSERT_GE(groups.groups.size(), 2u);
  const std::uint64_t n = host->rows.size();
  // One descriptor slot past the longest length stays unused.
  const std::uint32_t trail = groups.groups.back().length + 1;
  std::vector<std::uint64_t> words(*metal_path_length_group_words(trail, n), 0);
  words[0] = 1;
  words[1] = groups.groups.size();
  words[2] = n;
  words[3] = ~std::uint64_t{0};
  const std::uint64_t map = 4 + 3 * std::uint64_t{trail};
  std::uint64_t next = 0;
  std::vector<std::uint8_t> used(n, 0);
  for (std::size_t g = 0; g < groups.groups.size(); ++g) {
    const auto& group = groups.groups[g];
    words[4 + 3 * g] = group.length;
    words[5 + 3 * g] = next;
    words[6 + 3 * g] = group.paths.size();
    for (const auto& path : group.paths) {
      std::uint64_t row = 0;
      while (used[row] || host->rows[row].path != path) ++row;
      used[row] = 1;
      words[map + next++] = row;
    }
  }
  const auto good = decode_metal_path_length_groups(words, host->rows, trail);
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(*good, groups);
  const std::uint64_t second = 4 + 3, unused = 4 + 3 * groups.groups.size();
  const struct {
    const char* what;
    std::uint64_t word, value;
  } changes[] = {
      {"running", 0, 0},
      {"corrupt status", 0, 2},
      {"shape status", 0, 5},
      {"more groups", 1, groups.groups.size() + 1},
      {"fewer groups", 1, groups.groups.size() - 1},
      {"groups past the trail", 1, trail + 1},
      {"rows unmapped", 2, n - 1},
      {"a bad row named", 3, (std::uint64_t{1} << 32) | 0},
      {"length zero", 4, 0},
      {"lengths out of order", second, words[4]},
      {"length past the trail", second, trail + 1},
      {"length past u32", second, std::uint64_t{1} << 32},
      {"gap in the map", second + 1, words[second + 1] + 1},
      {"empty group", 4 + 2, 0},
      {"members past the rows", 4 + 2, n + 1},
      {"unused slot filled", unused, trail},
      {"row past the rows", map, n},
      {"row of another length", map, words[map + words[second + 1]]},
      {"row twice", map + 1, words[map]},
  };
  for (const auto& c : changes) {
    auto changed = words;
    changed[c.word] = c.value;
    const auto decoded = decode_metal_path_length_groups(changed, host->rows, trail);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().code(), ErrorCode::CorruptStorage) << c.what << ": " << decoded.error().message();
  }
  auto shorter = words;
  shorter.pop_back();
  EXPECT_FALSE(decode_metal_path_length_groups(shorter, host->rows, trail));
  EXPECT_FALSE(decode_metal_path_length_groups(std::span<const std::uint64_t>(words.data(), 2), host->rows, trail));
  // A null row among the publications is named, never grouped.
  auto rows = host->rows;
  rows[words[map]].path.reset();
  const auto null_row = decode_metal_path_length_groups(words, rows, trail);
  ASSERT_FALSE(null_row);
  EXPECT_EQ(null_row.error().code(), ErrorCode::CorruptStorage);
}

// The pair counts' summary words: the reference's budget errors first, then
// the markers and the header's bounds; a changed word is an error, never a
// quiet repair.
TEST(DeviceVariablePath, PairCountDecoderRejectsChangedWords) {
  const execution::vp::IndependentOneHopPathEquality p{LabelId{1},
                                                       ResidentDirection::Incoming,
                                                       10,
                                                       100,
                                                       ob(4, K::PatternScan, S::PatternScanN),
                                                       ob(5, K::PatternTraversal, S::PatternLeaf, 1),
                                                       ob(6, K::PatternCartesian, S::PatternCartesian),
                                                       ob(7, K::Expression, S::Expression, 0)};
  // 20 node slots, 6 rows; 4 starts, 9 secondary paths, 2 pairs sharing.
  const std::vector<std::uint64_t> words = {1, 4, 9, 2, 0};
  const auto good = decode_metal_path_pair_counts(words, 20, 6, p);
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->selected_starts, 4u);
  EXPECT_EQ(good->secondary_paths, 9u);
  EXPECT_EQ(good->kept_pairs, 6u * 9u - 2u);
  const struct {
    const char* what;
    std::size_t word;
    std::uint64_t value;
    ErrorCode code;
  } changes[] = {
      {"running", 0, 0, ErrorCode::CorruptStorage},
      {"starts past the slots", 1, 21, ErrorCode::CorruptStorage},
      {"paths without starts", 1, 0, ErrorCode::CorruptStorage},
      {"secondary past its bound", 2, 11, ErrorCode::ResultBudgetExceeded},
      {"shared past the rows", 3, 7, ErrorCode::CorruptStorage},
      {"a null row", 4, 1, ErrorCode::CorruptStorage},
      {"a malformed row", 4, 2, ErrorCode::CorruptStorage},
      {"an unknown marker", 4, 3, ErrorCode::CorruptStorage},
  };
  for (const auto& c : changes) {
    auto changed = words;
    changed[c.word] = c.value;
    const auto decoded = decode_metal_path_pair_counts(changed, 20, 6, p);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().code(), c.code) << c.what << ": " << decoded.error().message();
  }
  // 20 rows by 9 secondary paths pass the pair bound of 100.
  EXPECT_EQ(decode_metal_path_pair_counts(words, 20, 20, p).error().code(), ErrorCode::ResultBudgetExceeded);
  // The secondary bound is met before a null row is named, as the
  // reference meets it.
  const std::vector<std::uint64_t> both = {1, 4, 11, 0, 1};
  EXPECT_EQ(decode_metal_path_pair_counts(both, 20, 6, p).error().code(), ErrorCode::ResultBudgetExceeded);
  EXPECT_FALSE(decode_metal_path_pair_counts(std::span<const std::uint64_t>(words.data(), 4), 20, 6, p));
}

// The per-row chord counts checked against the rows: a null or malformed
// row, a kept count past its row's chords, a short frame are corrupt; the
// output and traversal bounds are the reference's budget errors, in its
// order.
TEST(DeviceVariablePath, ChordDecoderRejectsChangedWords) {
  std::vector<execution::ResidentVariablePathPublicationRow> rows(3);
  for (std::uint32_t k = 0; k < 3; ++k) {
    execution::ResidentVariablePath path;
    path.nodes = {0, 1, 2, 3 + k, 0};
    path.relationships = {0, 1, 2, 3};
    path.segment_lineage = {1, 2, 3, 4};
    rows[k].path = path;
  }
  // Chords 2, 0, 1; kept 2, 0, 0.
  const std::vector<std::uint64_t> words = {2, 0, 1, 2, 0, 0};
  const auto good = decode_metal_path_chords(words, rows, 10);
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->traversal, 3u);
  EXPECT_EQ(good->nodes.nodes, (std::vector<std::uint32_t>{3, 3}));
  const struct {
    const char* what;
    std::size_t word;
    std::uint64_t value;
  } changes[] = {
      {"a null row", 1, 0xfffffffe},
      {"a malformed row", 2, 0xffffffff},
      {"kept past the chords", 4, 1},
  };
  for (const auto& c : changes) {
    auto changed = words;
    changed[c.word] = c.value;
    const auto decoded = decode_metal_path_chords(changed, rows, 10);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().code(), ErrorCode::CorruptStorage) << c.what << ": " << decoded.error().message();
  }
  EXPECT_EQ(decode_metal_path_chords(std::span(words.data(), 5), rows, 10).error().code(), ErrorCode::CorruptStorage);
  auto short_trail = rows;
  short_trail[0].path->segment_lineage = {1, 2};
  EXPECT_EQ(decode_metal_path_chords(words, short_trail, 10).error().code(), ErrorCode::CorruptStorage);
  // Two kept ends past a bound of 1; three chords past a bound of 2.
  EXPECT_EQ(decode_metal_path_chords(words, rows, 1).error().message(),
            "Metal cycle-chord output exceeded its admitted capacity");
  EXPECT_EQ(decode_metal_path_chords(words, rows, 2).error().message(),
            "Metal cycle-chord traversal exceeded its admitted capacity");
}

}  // namespace
}  // namespace qv::gpu::variable_path_test
