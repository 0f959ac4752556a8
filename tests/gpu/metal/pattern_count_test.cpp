#include <gtest/gtest.h>

#include <random>

#include "gpu/metal/device_fixture.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/pattern_predicate.h"

namespace qv::gpu::pattern_count_test {
namespace {

using namespace testing;
using execution::ResidentDirection;
using execution::ResidentObligationKind;
using execution::ResidentObligationScope;
using execution::ResidentPatternCountRequest;
using execution::ResidentPatternCountResult;
using execution::ResidentPatternCountStartLabels;
using execution::ResidentPatternTypeFilter;
using Scope = ResidentObligationScope::Kind;
using types::ErrorCode;
using types::LabelId;
using types::RelationshipTypeId;

ResidentPatternCountRequest count_of(const Pair& pair, std::vector<LabelId> labels, ResidentDirection direction,
                                     ResidentPatternTypeFilter types = {}, std::uint8_t layers = 7) {
  ResidentPatternCountRequest r;
  r.start_labels = {ResidentPatternCountStartLabels::Kind::Labels, std::move(labels)};
  r.relationship_types = std::move(types);
  r.scan_obligation = {11, ResidentObligationKind::PatternScan, ResidentObligationScope::of(Scope::PatternScan)};
  r.traversal_obligation = {12, ResidentObligationKind::PatternTraversal,
                            ResidentObligationScope::of(Scope::PatternLeaf, 0)};
  r.final_obligation = {13, ResidentObligationKind::PatternFilter, ResidentObligationScope::of(Scope::PatternFinal)};
  r.project = pair.project;
  r.bookmark = types::Bookmark{1, 1};
  r.graph_revision = pair.image->graph_revision;
  r.layout_version = pair.image->layout_version;
  r.node_slot_count = pair.image->node_count;
  r.relationship_count = pair.image->edge_count;
  r.execution = {3, 4};
  r.output_capacity = r.node_slot_count;
  r.direction = direction;
  r.layer_mask = layers;
  return r;
}

// The device's answer and the reference's: the same rows, counts and
// receipts but for the completion marker, or the same error.
void expect_same_count(const Pair& pair, const ResidentPatternCountRequest& r, const std::string& what) {
  const types::CancellationToken cancel;
  auto device = run_device_pattern_count(pair.device, *pair.image, r, cancel);
  auto host = pair.reference->execute_pattern_count(r, cancel);
  ASSERT_EQ(device.has_value(), host.has_value())
      << what << ": " << (device ? host.error().message() : device.error().message());
  if (!host) {
    EXPECT_EQ(device.error().code(), host.error().code()) << what;
    EXPECT_EQ(device.error().message(), host.error().message()) << what;
    return;
  }
  auto checked = ResidentPatternCountResult::validate(*device, r, execution::BackendKind::Metal);
  ASSERT_TRUE(checked) << what << ": " << checked.error().message();
  for (auto& receipt : device->receipts) receipt.completion = execution::ResidentDeviceCompletion::CpuReference;
  EXPECT_EQ(device->rows, host->rows) << what;
  EXPECT_EQ(device->counts, host->counts) << what;
  EXPECT_EQ(device->receipts, host->receipts) << what;
  EXPECT_EQ(device->execution, host->execution) << what;
  EXPECT_EQ(device->bookmark, host->bookmark) << what;
}

const ResidentPatternTypeFilter kAny{};
const ResidentPatternTypeFilter kOne{ResidentPatternTypeFilter::Kind::Listed, {RelationshipTypeId{1}}};
const ResidentPatternTypeFilter kTwo{ResidentPatternTypeFilter::Kind::Listed, {RelationshipTypeId{2}}};
const ResidentPatternTypeFilter kBoth{ResidentPatternTypeFilter::Kind::Listed,
                                      {RelationshipTypeId{1}, RelationshipTypeId{2}}};
const ResidentPatternTypeFilter kNone{ResidentPatternTypeFilter::Kind::Impossible, {}};

// Hand-made graph, every node labelled 1 but 4: 0 has a self-loop (type 1),
// two parallel relationships to 1 and one of type 2 to 2; 1 -> 0; 3 is
// deleted and its relationship to 4 unseen; 4 is alone. Each case's counts
// are pinned as well as compared.
TEST(DevicePatternCount, SelfLoopsParallelsTypesAndDirections) {
  std::vector<NodeSpec> nodes;
  for (std::uint64_t r = 0; r < 6; ++r) {
    NodeSpec n;
    n.id = 10 + r;
    n.live = r == 3 ? 0 : 1;
    if (r != 4) n.labels = {1};
    if (r == 5) n.labels = {1, 2};
    nodes.push_back(n);
  }
  const std::vector<EdgeSpec> edges = {{1, 0, 0, 1}, {2, 0, 1, 1}, {3, 0, 1, 1},   {4, 0, 2, 2},
                                       {5, 1, 0, 1}, {6, 3, 4, 1}, {7, 5, 4, 1, 0}};
  const Pair pair = pair_of(make_snapshot(nodes, edges));
  const auto u = ResidentDirection::Undirected, o = ResidentDirection::Outgoing, i = ResidentDirection::Incoming;
  struct Case {
    const char* what;
    std::vector<LabelId> labels;
    ResidentDirection direction;
    ResidentPatternTypeFilter types;
    std::vector<std::uint32_t> rows, counts;
  } cases[] = {
      {"out, any type", {LabelId{1}}, o, kAny, {0, 1, 2, 5}, {4, 1, 0, 0}},
      {"in, any type", {LabelId{1}}, i, kAny, {0, 1, 2, 5}, {2, 2, 1, 0}},
      // The self-loop is met once each way, so once undirected.
      {"undirected, any type", {LabelId{1}}, u, kAny, {0, 1, 2, 5}, {5, 3, 1, 0}},
      {"out, type 1", {LabelId{1}}, o, kOne, {0, 1, 2, 5}, {3, 1, 0, 0}},
      {"undirected, type 2", {LabelId{1}}, u, kTwo, {0, 1, 2, 5}, {1, 0, 1, 0}},
      {"in, types 1 and 2", {LabelId{1}}, i, kBoth, {0, 1, 2, 5}, {2, 2, 1, 0}},
      {"no type", {LabelId{1}}, u, kNone, {0, 1, 2, 5}, {0, 0, 0, 0}},
      {"two labels", {LabelId{1}, LabelId{2}}, o, kAny, {5}, {0}},
      {"unknown label", {LabelId{7}}, o, kAny, {}, {}},
  };
  for (const auto& c : cases) {
    const auto r = count_of(pair, c.labels, c.direction, c.types);
    expect_same_count(pair, r, c.what);
    const auto device = run_device_pattern_count(pair.device, *pair.image, r, types::CancellationToken());
    ASSERT_TRUE(device) << c.what;
    EXPECT_EQ(device->rows, c.rows) << c.what;
    EXPECT_EQ(device->counts, c.counts) << c.what;
  }
  auto missing = count_of(pair, {}, o);
  missing.start_labels = {ResidentPatternCountStartLabels::Kind::MissingLabel, {}};
  expect_same_count(pair, missing, "missing label");
}

// No node slots: no start, and receipts of zeros.
TEST(DevicePatternCount, EmptyGraph) {
  const Pair pair = pair_of(make_snapshot({}, {}));
  ASSERT_TRUE(pair.image);
  expect_same_count(pair, count_of(pair, {LabelId{1}}, ResidentDirection::Undirected), "empty");
}

// Random graphs (deleted nodes, every layer, two types, a hub, parallel
// relationships and self-loops) under every label set, direction, type
// filter and layer mask.
void expect_random_requests(const Pair& pair) {
  std::mt19937 rng(8);
  const ResidentPatternTypeFilter filters[] = {kAny, kOne, kTwo, kBoth, kNone};
  const ResidentDirection directions[] = {ResidentDirection::Outgoing, ResidentDirection::Incoming,
                                          ResidentDirection::Undirected};
  const std::vector<std::vector<LabelId>> labels = {
      {LabelId{1}}, {LabelId{2}}, {LabelId{1}, LabelId{3}}, {LabelId{1}, LabelId{2}, LabelId{3}}, {LabelId{9}}};
  for (int round = 0; round < 40; ++round) {
    const auto r = count_of(pair, labels[rng() % labels.size()], directions[rng() % 3], filters[rng() % 5],
                            static_cast<std::uint8_t>(1 + rng() % 7));
    expect_same_count(pair, r, "round " + std::to_string(round));
  }
}

TEST(DevicePatternCount, RandomRequestsMatchTheReference) {
  expect_random_requests(pair_of(random_graph(3000, 9000, 23)));
}

// Rows r and r + 1 of every third r read only through the image's overlay
// of replaced rows (their cold rows damaged).
TEST(DevicePatternCount, RandomRequestsOverReplacedRowsMatchTheReference) {
  const Pair pair = replaced_rows_pair([] { return random_graph(3000, 9000, 23); }, 3);
  ASSERT_TRUE(pair.image && pair.image->outgoing_overlay.rows.len() > 500);
  expect_random_requests(pair);
}

// The row budget fails at the start that passes it, on each road; a
// request for another generation is refused as the reference refuses it.
TEST(DevicePatternCount, BudgetAndGenerationErrorsMatchTheReference) {
  const Pair pair = pair_of(random_graph(500, 1500, 4));
  auto r = count_of(pair, {LabelId{1}}, ResidentDirection::Undirected);
  const auto all = pair.reference->execute_pattern_count(r, types::CancellationToken());
  ASSERT_TRUE(all);
  ASSERT_GT(all->rows.size(), 2u);
  r.output_capacity = all->rows.size() - 1;
  expect_same_count(pair, r, "budget");
  r.output_capacity = all->rows.size();
  expect_same_count(pair, r, "budget met exactly");

  auto made = MetalBackend::with_governor(0, governor());
  ASSERT_TRUE(made) << made.error().message();
  MetalBackend& backend = **made;
  ASSERT_TRUE(backend.admit_project(image_of(random_graph(500, 1500, 4), pair.project, types::Bookmark{1, 1})));
  auto stale = r;
  stale.relationship_count += 1;
  const auto device = backend.execute_pattern_count(stale, types::CancellationToken());
  const auto host = pair.reference->execute_pattern_count(stale, types::CancellationToken());
  ASSERT_FALSE(device);
  ASSERT_FALSE(host);
  EXPECT_EQ(device.error().code(), host.error().code());
  EXPECT_EQ(device.error().message(), host.error().message());
  const auto fresh = backend.execute_pattern_count(r, types::CancellationToken());
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE(ResidentPatternCountResult::validate(*fresh, r, execution::BackendKind::Metal));
  EXPECT_EQ(fresh->counts, all->counts);
}

// A damaged internal link of a direction's trie is corrupt storage, never
// a count over the rows' stale cold entries. Every row's walk meets it.
TEST(DevicePatternCount, ADamagedTrieLinkIsCorruptStorage) {
  const types::CancellationToken cancel;
  for (const bool outgoing : {true, false}) {
    const Pair pair = replaced_rows_pair([] { return random_graph(300, 900, 23); }, 3);
    ASSERT_TRUE(pair.image);
    const auto r = count_of(pair, {LabelId{1}}, outgoing ? ResidentDirection::Outgoing : ResidentDirection::Incoming);
    const auto intact = run_device_pattern_count(pair.device, *pair.image, r, cancel);
    ASSERT_TRUE(intact) << intact.error().message();
    ASSERT_FALSE(intact->rows.empty());
    damage_trie_link(*pair.image, outgoing, 3, 16);
    const auto damaged = run_device_pattern_count(pair.device, *pair.image, r, cancel);
    ASSERT_FALSE(damaged) << outgoing;
    EXPECT_EQ(damaged.error().code(), ErrorCode::CorruptStorage) << damaged.error().message();
  }
}

}  // namespace
}  // namespace qv::gpu::pattern_count_test
