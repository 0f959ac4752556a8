#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "execution/backend/host_reserve.h"
#include "execution/cpu/cpu_fixture.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/accelerator/metal_pages/release_queue.h"
#include "graph/persistent/node_pool.h"
#include "graph/persistent/node_pool_ahead.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/accelerator/resident_delta.h"
#include "gpu/metal/resident_rebuild.h"

namespace qv::gpu::metal_backend_test {
namespace {

using types::ErrorCode;

execution::DeviceMemoryGovernor governor(std::uint64_t limit = UINT64_MAX) {
  return execution::DeviceMemoryGovernor(limit, 0);
}

// Lifts the release queue's hold and drops what waits, however the test ends.
struct LiftReleases {
  ~LiftReleases() {
    metal_pages::testing::hold_releases(false);
    metal_pages::drain_releases();
  }
};

// The k-th committed delta on the two-node image of the tests below
// (bookmark {5, 6}, graph revision 4): node 1's property 3 set to `value`.
execution::ResidentProjectDelta set_node_property(const types::ProjectId& p, std::uint64_t k, std::int64_t value) {
  using namespace execution::testing;
  execution::ResidentProjectDelta d;
  d.project = p;
  d.bookmark = types::Bookmark{5, 6 + k};
  d.graph_revision = 4 + k;
  d.node_count = 2;
  d.edge_count = 1;
  d.nodes.push_back(graph::NodeDeviceDelta{
      {types::LabelId{7}}, {prop(3, i64(value))}, graph::NodeId{1}, 4 + k, 0, true, false, types::Layer::OBSERVED});
  return d;
}

TEST(MetalFactory, KindsAndTheirErrors) {
  auto cpu = gpu::create_execution_backend_with_governor(7, 0, governor());
  ASSERT_TRUE(cpu);
  EXPECT_EQ((*cpu)->kind(), execution::BackendKind::Cpu);
  auto metal = gpu::create_execution_backend_with_governor(0, 1, governor());
  ASSERT_TRUE(metal) << metal.error().message();
  EXPECT_EQ((*metal)->kind(), execution::BackendKind::Metal);
  for (std::uint8_t kind : {2, 9}) {
    auto cuda = gpu::create_execution_backend_with_governor(0, kind, governor());
    ASSERT_FALSE(cuda);
    EXPECT_EQ(cuda.error().code(), ErrorCode::GpuAdmissionFailure);
    EXPECT_EQ(cuda.error().message(), "CUDA support is not enabled");
  }
  auto beyond = gpu::create_execution_backend_with_governor(1, 1, governor());
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().code(), ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(beyond.error().message(), "Metal device ordinal 1 is unavailable; detected 1 device(s)");
  auto wide = MetalBackend::with_governor(std::uint64_t{1} << 32, governor());
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "Metal device ordinal exceeds u32");
}

TEST(MetalFactory, TheWorkingSetCapsTheGovernor) {
  auto backend = MetalBackend::with_governor(0, governor());
  ASSERT_TRUE(backend);
  const std::uint64_t ws = (*backend)->working_set_bytes();
  EXPECT_GT(ws, 0u);
  EXPECT_LE((*backend)->available_query_scratch_bytes(), ws);
  // A smaller limit stays as it was.
  auto small = MetalBackend::with_governor(0, governor(1 << 20));
  ASSERT_TRUE(small);
  EXPECT_EQ((*small)->available_query_scratch_bytes(), 1u << 20);
}

TEST(MetalFactory, EachBackendHasItsOwnDeviceObjectAndGate) {
  auto a = MetalBackend::with_governor(0, governor());
  auto b = MetalBackend::with_governor(0, governor());
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->device().id(), (*b)->device().id());
  EXPECT_NE(&(*a)->gate(), &(*b)->gate());
  EXPECT_EQ(&(*a)->gate(), metal_device_gate(tensor::Device::metal((*a)->device())));
  EXPECT_EQ(metal_device_gate(tensor::Device::cpu()), nullptr);
}

TEST(MetalBackendOnThisDevice, ProjectsWithoutAnImageAreRefused) {
  auto backend = *MetalBackend::with_governor(0, governor());
  const types::ProjectId project{};
  EXPECT_FALSE(backend->resident_bookmark(project));
  EXPECT_FALSE(backend->resident_graph_revision(project));
  EXPECT_FALSE(backend->shared_project_backing(project));
  EXPECT_TRUE(backend->evict_project(project));
  const types::CancellationToken cancel;
  auto scan = backend->scan_nodes(project, std::nullopt, types::LayerMask::all(), cancel);
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().code(), ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(scan.error().message(), "project " + project.to_string() + " has no complete Metal-resident image");
  EXPECT_EQ(backend->gate().held_by_me(), 0u);  // released on the failure path
  EXPECT_FALSE(backend->pin_project(project));
}

// An admitted project keeps its image: the backend answers its bookmark and
// graph revision, its operations give the reference's rows, and a pinned
// view is a Metal view of that one image, kept while the live backend moves.
TEST(MetalBackendOnThisDevice, KeepsAdmittedImages) {
  using namespace execution::testing;
  auto backend = *MetalBackend::with_governor(0, governor());
  const types::ProjectId p = project(1), other = project(2);
  auto g = make_snapshot({{1, {7}, {prop(3, i64(10))}}, {2, {8}, {}}, {3, {7}, {prop(3, i64(30))}}},
                         {{1, 0, 1}, {2, 2, 1}}, 4);
  ASSERT_TRUE(backend->admit_project(image_of(g, p, types::Bookmark{5, 6})));
  EXPECT_EQ(backend->gate().held_by_me(), 0u);
  EXPECT_EQ(backend->resident_bookmark(p), (types::Bookmark{5, 6}));
  EXPECT_EQ(backend->resident_graph_revision(p), 4u);
  EXPECT_EQ(backend->resident_revision(), 4u);
  EXPECT_TRUE(backend->resident_project_bytes(p));
  EXPECT_FALSE(backend->resident_bookmark(other));

  execution::CpuBackend reference(governor());
  ASSERT_TRUE(reference.admit_project(image_of(g, p, types::Bookmark{5, 6})));
  const types::CancellationToken cancel;
  EXPECT_EQ(*backend->scan_nodes(p, types::LabelId{7}, types::LayerMask::all(), cancel),
            *reference.scan_nodes(p, types::LabelId{7}, types::LayerMask::all(), cancel));
  EXPECT_EQ(*backend->filter_node_i64(p, types::PropertyId{3}, execution::CompareOp::Greater, 20, cancel),
            (std::vector<std::uint32_t>{2}));
  const std::vector<std::uint32_t> sources = {0, 2};
  EXPECT_EQ(*backend->expand_project_out(p, sources, cancel), *reference.expand_project_out(p, sources, cancel));
  auto refused = backend->scan_nodes(other, std::nullopt, types::LayerMask::all(), cancel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "project " + other.to_string() + " has no complete Metal-resident image");

  auto view = *backend->pin_project(p);
  EXPECT_EQ(view->kind(), execution::BackendKind::Metal);
  backend->advance_bookmark(types::Bookmark{9, 9});
  EXPECT_EQ(backend->resident_bookmark(p), (types::Bookmark{9, 9}));
  EXPECT_EQ(view->resident_bookmark(p), (types::Bookmark{5, 6}));
  EXPECT_EQ(*view->scan_nodes(p, std::nullopt, types::LayerMask::all(), cancel), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_FALSE(view->pin_project(other));

  ASSERT_TRUE(backend->evict_project(p));
  EXPECT_FALSE(backend->resident_bookmark(p));
  EXPECT_FALSE(backend->resident_revision());
  EXPECT_EQ(view->resident_graph_revision(p), 4u);  // the view keeps its image
  std::vector<execution::ResidentProjectImage> twice;
  twice.push_back(image_of(g, p, types::Bookmark{1, 1}));
  twice.push_back(image_of(g, p, types::Bookmark{1, 1}));
  auto duplicate = backend->replace_all_projects(std::move(twice));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message(), "snapshot contains a duplicate project ID");
}

// Every admitted project has a device image of its own, counted by the
// governor, rebuilt by a committed delta and gone with its eviction.
TEST(MetalBackendOnThisDevice, KeepsADeviceImagePerProject) {
  using namespace execution::testing;
  execution::DeviceMemoryGovernor ledger = governor();
  auto graph_memory = [&] {
    return ledger.ledger_snapshot().shared_bytes[static_cast<std::size_t>(execution::SharedMemoryClass::GraphMemory)];
  };
  auto backend = *MetalBackend::with_governor(0, ledger);
  const types::ProjectId p = project(1), q = project(2);
  auto g = make_snapshot({{1, {7}, {prop(3, i64(10))}}, {2, {8}, {}}}, {{100, 0, 1}}, 4);
  ASSERT_TRUE(backend->admit_project(image_of(g, p, types::Bookmark{5, 6})));
  auto image = backend->device_image(p);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->node_count, 2u);
  EXPECT_EQ(image->bookmark, (types::Bookmark{5, 6}));
  EXPECT_EQ(backend->resident_project_bytes(p), image->resident_bytes);
  EXPECT_FALSE(backend->device_image(q));
  auto view = *backend->pin_project(p);
  EXPECT_EQ(static_cast<MetalBackend&>(*view).device_image(p), image);  // the pinned view shares the image

  // A committed delta: a patched row, a replaced row, a new row and a new
  // relationship with its adjacency rows.
  execution::ResidentProjectDelta delta;
  delta.project = p;
  delta.bookmark = types::Bookmark{5, 7};
  delta.graph_revision = 5;
  delta.node_count = 3;
  delta.edge_count = 2;
  delta.nodes.push_back(graph::NodeDeviceDelta{{types::LabelId{7}},
                                               {prop(3, types::ScalarValue())},
                                               graph::NodeId{1},
                                               5,
                                               0,
                                               true,
                                               false,
                                               types::Layer::OBSERVED});
  delta.nodes.push_back(graph::NodeDeviceDelta{{types::LabelId{7}, types::LabelId{8}},
                                               {prop(3, i64(20))},
                                               graph::NodeId{2},
                                               5,
                                               1,
                                               true,
                                               true,
                                               types::Layer::OBSERVED});
  delta.nodes.push_back(graph::NodeDeviceDelta{{types::LabelId{9}},
                                               {prop(4, types::ScalarValue::string("x"))},
                                               graph::NodeId{3},
                                               5,
                                               2,
                                               true,
                                               true,
                                               types::Layer::KNOWLEDGE});
  delta.relationships.push_back(graph::EdgeDeviceDelta{
      {}, graph::EdgeId{101}, graph::StoreRelationshipTypeId(5), 5, 1, 2, 0, true, true, types::Layer::OBSERVED});
  delta.outgoing_adjacency.push_back(graph::AdjacencyRowDeviceDelta{{0}, {1}, 2});
  delta.incoming_adjacency.push_back(graph::AdjacencyRowDeviceDelta{{2}, {1}, 0});

  auto after = snapshot_after_delta(*g, delta);
  ASSERT_TRUE(after) << after.error().message();
  const graph::GraphSnapshot& s = **after;
  ASSERT_EQ(s.node_ids.size(), 3u);
  EXPECT_EQ(s.node_ids[2], graph::NodeId{3});
  EXPECT_EQ(s.node_layers[2], types::Layer::KNOWLEDGE);
  EXPECT_EQ(std::vector<types::LabelId>(s.node_labels.get(1)->begin(), s.node_labels.get(1)->end()),
            (std::vector<types::LabelId>{types::LabelId{7}, types::LabelId{8}}));
  EXPECT_FALSE(s.node_properties.get(0, types::PropertyId{3}));  // removed by the patch
  EXPECT_EQ(s.node_properties.get(1, types::PropertyId{3}), i64(20));
  EXPECT_EQ(s.node_properties.get(2, types::PropertyId{4}), types::ScalarValue::string("x"));
  EXPECT_EQ(s.edge_sources, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(std::vector<std::uint32_t>(s.outgoing.offsets().begin(), s.outgoing.offsets().end()),
            (std::vector<std::uint32_t>{0, 1, 1, 2}));
  EXPECT_EQ(std::vector<std::uint32_t>(s.incoming.edges().begin(), s.incoming.edges().end()),
            (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(s.revision, 5u);

  ASSERT_TRUE(backend->apply_project_delta(delta));
  auto rebuilt = backend->device_image(p);
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(rebuilt, image);
  EXPECT_EQ(rebuilt->node_count, 3u);
  EXPECT_EQ(rebuilt->edge_count, 2u);
  EXPECT_EQ(rebuilt->graph_revision, 5u);
  EXPECT_EQ(rebuilt->bookmark, (types::Bookmark{5, 7}));
  EXPECT_EQ(gpu::tensor_to_host<std::uint8_t>(rebuilt->label_bitmaps.at(types::LabelId{9})).value(),
            (std::vector<std::uint8_t>{0, 0, 1}));
  EXPECT_EQ(static_cast<MetalBackend&>(*view).device_image(p), image);  // the view keeps its own
  // Both images are held (the view's and the new one), the new one patched
  // from the first, with the delta kept for a later rebuild.
  EXPECT_EQ(graph_memory(), image->resident_bytes + rebuilt->resident_bytes + delta.staging_bytes());
  EXPECT_EQ(rebuilt->node_ids->elem_count(), 3u);

  // A patch failing midway publishes nothing: both images stay as they were.
  execution::ResidentProjectDelta failing = delta;
  failing.bookmark = types::Bookmark{5, 8};
  failing.nodes[1].properties = {prop(3, i64(30))};
  gpu::testing::fail_column_patch(3);
  auto injected = backend->apply_project_delta(failing);
  gpu::testing::fail_column_patch(0);
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().code(), ErrorCode::Internal);
  EXPECT_EQ(backend->device_image(p), rebuilt);
  EXPECT_EQ(backend->resident_bookmark(p), (types::Bookmark{5, 7}));
  EXPECT_EQ(graph_memory(), image->resident_bytes + rebuilt->resident_bytes + delta.staging_bytes());

  // A delta larger than a patch carries is rebuilt from the source with
  // every delta patched in since.
  execution::ResidentProjectDelta large;
  large.project = p;
  large.bookmark = types::Bookmark{5, 9};
  large.graph_revision = 6;
  large.node_count = 3 + kMaxPatchedEntities + 1;
  large.edge_count = 2;
  for (std::uint32_t i = 0; i <= kMaxPatchedEntities; ++i) {
    large.nodes.push_back(graph::NodeDeviceDelta{
        {types::LabelId{7}}, {}, graph::NodeId{1000 + i}, 6, 3 + i, true, true, types::Layer::OBSERVED});
  }
  ASSERT_TRUE(backend->apply_project_delta(large));
  auto whole = backend->device_image(p);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->node_count, 3u + kMaxPatchedEntities + 1);
  EXPECT_EQ(gpu::tensor_to_host<std::uint8_t>(whole->label_bitmaps.at(types::LabelId{9})).value()[2], 1);
  EXPECT_EQ(whole->edge_count, 2u);
  EXPECT_EQ(whole->bookmark, (types::Bookmark{5, 9}));
  const std::vector<const execution::ResidentProjectDelta*> chain{&delta, &large};
  auto rebuilt_store = snapshot_after_delta(*g, merged_deltas(chain));
  ASSERT_TRUE(rebuilt_store);
  EXPECT_EQ(graph_memory(), image->resident_bytes + whole->resident_bytes + (*rebuilt_store)->resident_bytes());
  rebuilt = whole;

  // A delta whose rows lie outside its graph is refused before either image changes.
  execution::ResidentProjectDelta bad;
  bad.project = p;
  bad.node_count = 3;
  bad.outgoing_adjacency.push_back(graph::AdjacencyRowDeviceDelta{{0}, {0}, 9});
  auto refused = backend->apply_project_delta(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::CorruptStorage);
  EXPECT_EQ(backend->device_image(p), rebuilt);

  ASSERT_TRUE(backend->evict_project(p));
  EXPECT_FALSE(backend->device_image(p));
  std::vector<execution::ResidentProjectImage> both;
  both.push_back(image_of(g, p, types::Bookmark{1, 1}));
  both.push_back(image_of(g, q, types::Bookmark{1, 1}));
  ASSERT_TRUE(backend->replace_all_projects(std::move(both)));
  EXPECT_TRUE(backend->device_image(p) && backend->device_image(q));
}

// A replaced generation nothing else holds is freed in the background:
// its account is given back at the commit as before, a reader of its image
// keeps reading it while it waits, a pinned view keeps it out of the queue,
// a failing delta queues nothing, and closing the backend frees what waits.
TEST(MetalBackendOnThisDevice, ReplacedGenerationsAreFreedInTheBackground) {
  using namespace execution::testing;
  execution::DeviceMemoryGovernor ledger = governor();
  auto graph_memory = [&] {
    return ledger.ledger_snapshot().shared_bytes[static_cast<std::size_t>(execution::SharedMemoryClass::GraphMemory)];
  };
  metal_pages::drain_releases();
  metal_pages::testing::hold_releases(true);
  LiftReleases lift;
  auto backend = *MetalBackend::with_governor(0, ledger);
  const types::ProjectId p = project(1);
  auto g = make_snapshot({{1, {7}, {prop(3, i64(10))}}, {2, {8}, {prop(3, i64(20))}}}, {{100, 0, 1}}, 4);
  ASSERT_TRUE(backend->admit_project(image_of(g, p, types::Bookmark{5, 6})));
  auto set_property = [&](std::uint64_t k, std::int64_t value) { return set_node_property(p, k, value); };
  const types::CancellationToken cancel;
  auto greater = [&](execution::ExecutionBackend& b) {
    return *b.filter_node_i64(p, types::PropertyId{3}, execution::CompareOp::Greater, 15, cancel);
  };

  // A reader of the image alone: the generation itself waits to be freed.
  std::shared_ptr<const GpuResident> read = backend->device_image(p);
  std::weak_ptr<const GpuResident> first = read;
  const std::uint64_t before = graph_memory();
  const execution::ResidentProjectDelta d1 = set_property(1, 30);
  ASSERT_TRUE(backend->apply_project_delta(d1));
  std::shared_ptr<const GpuResident> second = backend->device_image(p);
  EXPECT_EQ(metal_pages::testing::queued_releases(), 1u);
  EXPECT_EQ(graph_memory(), before - read->resident_bytes + second->resident_bytes + d1.staging_bytes());
  EXPECT_EQ(gpu::tensor_to_host<std::int64_t>(*read->node_ids).value(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(greater(*backend), (std::vector<std::uint32_t>{0, 1}));
  read.reset();
  EXPECT_FALSE(first.expired());  // still queued

  // A pinned view holds the whole generation: nothing more is queued, and
  // the view reads its own values.
  auto view = *backend->pin_project(p);
  ASSERT_TRUE(backend->apply_project_delta(set_property(2, 5)));
  EXPECT_EQ(metal_pages::testing::queued_releases(), 1u);
  EXPECT_EQ(greater(*view), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(greater(*backend), (std::vector<std::uint32_t>{1}));

  // A failing delta queues nothing and publishes nothing.
  std::shared_ptr<const GpuResident> shown = backend->device_image(p);
  const std::uint64_t shown_memory = graph_memory();
  gpu::testing::fail_column_patch(1);
  auto failed = backend->apply_project_delta(set_property(3, 40));
  gpu::testing::fail_column_patch(0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(metal_pages::testing::queued_releases(), 1u);
  EXPECT_EQ(backend->device_image(p), shown);
  EXPECT_EQ(graph_memory(), shown_memory);
  shown.reset();
  second.reset();

  // Closed with the first generation still waiting: it is freed.
  view.reset();
  backend.reset();
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(metal_pages::testing::queued_releases(), 0u);
}

// A replaced generation dropped in the background faults in the node
// pool's next pages, which the next generations' map nodes take; one a
// pinned view still holds is dropped by its last holder and claims none.
TEST(MetalBackendOnThisDevice, AReplacedGenerationsDropFaultsInThePoolsNextPages) {
  using namespace execution::testing;
  execution::DeviceMemoryGovernor ledger = governor();
  metal_pages::drain_releases();
  LiftReleases lift;
  auto backend = *MetalBackend::with_governor(0, ledger);
  const types::ProjectId p = project(1);
  auto g = make_snapshot({{1, {7}, {prop(3, i64(10))}}, {2, {8}, {prop(3, i64(20))}}}, {{100, 0, 1}}, 4);
  ASSERT_TRUE(backend->admit_project(image_of(g, p, types::Bookmark{5, 6})));
  const auto ahead = [] {
    const graph::node_pool::testing::Window w = graph::node_pool::testing::window();
    return w.populated_to > w.next ? static_cast<std::size_t>(w.populated_to - w.next) : 0;
  };
  std::vector<void*> taken;
  std::uint64_t k = 0;
  for (const bool pinned : {false, true}) {
    SCOPED_TRACE(pinned ? "pinned" : "alone");
    // Past every page claimed so far, so that only this delta's drop can claim more.
    for (std::size_t i = 0; ahead() != 0 && i < (std::size_t{1} << 20); ++i)
      taken.push_back(graph::node_pool::allocate(1024, 16));
    ASSERT_EQ(ahead(), 0u);
    std::unique_ptr<execution::ExecutionBackend> view;
    if (pinned) view = *backend->pin_project(p);
    ++k;
    // Dropped here as the background thread drops holds, then what the
    // drop left behind.
    metal_pages::testing::hold_releases(true);
    ASSERT_TRUE(backend->apply_project_delta(set_node_property(p, k, static_cast<std::int64_t>(k))));
    metal_pages::wait_for_holds();
    metal_pages::testing::hold_releases(false);
    metal_pages::drain_releases();
    view.reset();
    const graph::node_pool::testing::Window w = graph::node_pool::testing::window();
    EXPECT_EQ(ahead() >= std::min<std::size_t>(metal_pages::kPoolAhead, static_cast<std::size_t>(w.arena_end - w.next)),
              !pinned);
  }
  for (void* b : taken) graph::node_pool::deallocate(b, 1024, 16);
}

// Patched deltas are kept for a later rebuild up to a bound, then laid on
// the source in one host pass; a rebuild after either carries every delta.
TEST(MetalBackendOnThisDevice, KeptDeltasFoldIntoTheSource) {
  using namespace execution::testing;
  execution::DeviceMemoryGovernor ledger = governor();
  auto graph_memory = [&] {
    return ledger.ledger_snapshot().shared_bytes[static_cast<std::size_t>(execution::SharedMemoryClass::GraphMemory)];
  };
  auto backend = *MetalBackend::with_governor(0, ledger);
  const types::ProjectId p = project(1);
  auto g = make_snapshot({{1, {7}, {prop(3, i64(10))}}, {2, {8}, {}}}, {}, 4);
  ASSERT_TRUE(backend->admit_project(image_of(g, p, types::Bookmark{5, 6})));
  std::vector<execution::ResidentProjectDelta> applied;
  std::uint64_t kept = 0;
  for (std::uint64_t i = 1; i <= MetalBackend::kPatchedDeltasKept + 1; ++i) {
    execution::ResidentProjectDelta d;
    d.project = p;
    d.bookmark = types::Bookmark{5, 6 + i};
    d.graph_revision = 4 + i;
    d.node_count = 2;
    d.nodes.push_back(graph::NodeDeviceDelta{{types::LabelId{7}},
                                             {prop(3, i64(static_cast<std::int64_t>(i)))},
                                             graph::NodeId{1},
                                             4 + i,
                                             0,
                                             true,
                                             false,
                                             types::Layer::OBSERVED});
    ASSERT_TRUE(backend->apply_project_delta(d)) << i;
    kept += d.staging_bytes();
    applied.push_back(std::move(d));
    if (i == MetalBackend::kPatchedDeltasKept) {
      EXPECT_EQ(graph_memory(), backend->device_image(p)->resident_bytes + kept);
    }
  }
  std::vector<const execution::ResidentProjectDelta*> chain;
  for (const auto& d : applied) chain.push_back(&d);
  auto folded = snapshot_after_delta(*g, merged_deltas(chain));
  ASSERT_TRUE(folded);
  EXPECT_EQ(graph_memory(), backend->device_image(p)->resident_bytes + (*folded)->resident_bytes());
  auto patched = backend->device_image(p);
  EXPECT_EQ(
      gpu::tensor_to_host<std::int64_t>(*patched->node_properties.integers.at(types::PropertyId{3}).values).value()[0],
      static_cast<std::int64_t>(MetalBackend::kPatchedDeltasKept + 1));

  // A delta that rebuilds starts from the folded source.
  execution::ResidentProjectDelta large;
  large.project = p;
  large.bookmark = types::Bookmark{6, 1000};
  large.graph_revision = 1000;
  large.node_count = 2 + kMaxPatchedEntities + 1;
  for (std::uint32_t i = 0; i <= kMaxPatchedEntities; ++i) {
    large.nodes.push_back(
        graph::NodeDeviceDelta{{}, {}, graph::NodeId{1000 + i}, 6, 2 + i, true, true, types::Layer::OBSERVED});
  }
  auto large_applied = backend->apply_project_delta(large);
  ASSERT_TRUE(large_applied) << large_applied.error().message();
  auto rebuilt = backend->device_image(p);
  EXPECT_EQ(rebuilt->node_count, 2 + kMaxPatchedEntities + 1);
  EXPECT_EQ(
      gpu::tensor_to_host<std::int64_t>(*rebuilt->node_properties.integers.at(types::PropertyId{3}).values).value()[0],
      static_cast<std::int64_t>(MetalBackend::kPatchedDeltasKept + 1));
}

// A transaction's overlay on a pinned view reaches the view's device image
// only, and the view keeps reporting its bookmark.
TEST(MetalBackendOnThisDevice, OverlaysPatchThePinnedViewsImage) {
  using namespace execution::testing;
  auto backend = *MetalBackend::with_governor(0, governor());
  const types::ProjectId p = project(1);
  auto g = make_snapshot({{1, {7}, {prop(3, i64(10))}}, {2, {8}, {}}}, {}, 4);
  ASSERT_TRUE(backend->admit_project(image_of(g, p, types::Bookmark{5, 6})));
  auto live = backend->device_image(p);
  auto view = *backend->pin_project(p);
  auto& metal_view = static_cast<MetalBackend&>(*view);
  execution::ResidentProjectDelta d;
  d.project = p;
  d.graph_revision = 5;
  d.node_count = 2;
  d.nodes.push_back(graph::NodeDeviceDelta{
      {types::LabelId{9}}, {prop(3, i64(11))}, graph::NodeId{2}, 5, 1, true, false, types::Layer::OBSERVED});
  ASSERT_TRUE(view->apply_project_overlay(d));
  auto seen = metal_view.device_image(p);
  ASSERT_TRUE(seen);
  EXPECT_NE(seen, live);
  EXPECT_EQ(seen->bookmark, (types::Bookmark{5, 6}));
  EXPECT_EQ(view->resident_bookmark(p), (types::Bookmark{5, 6}));
  EXPECT_EQ(gpu::tensor_to_host<std::uint8_t>(seen->label_bitmaps.at(types::LabelId{9})).value(),
            (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(
      gpu::tensor_to_host<std::int64_t>(*seen->node_properties.integers.at(types::PropertyId{3}).values).value()[1],
      11);
  EXPECT_EQ(backend->device_image(p), live);  // the live backend's image is untouched
  EXPECT_FALSE(live->label_bitmaps.contains(types::LabelId{9}));
}

// The device image is admitted from its planned bytes: a governor without
// room refuses the project and keeps nothing of it.
TEST(MetalBackendOnThisDevice, AdmissionIsCountedByTheGovernor) {
  using namespace execution::testing;
  auto g = make_snapshot({{1, {7}, {prop(3, i64(10))}}}, {}, 4);
  const std::uint64_t planned = GpuResident::planned_bytes(image_of(g, project(1), types::Bookmark{1, 1}));
  auto small = *MetalBackend::with_governor(0, governor(planned - 1));
  auto refused = small->admit_project(image_of(g, project(1), types::Bookmark{1, 1}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(refused.error().message(),
            "insufficient peak memory for atomic project-image replacement beside model allocations");
  EXPECT_FALSE(small->resident_bookmark(project(1)));
  EXPECT_FALSE(small->device_image(project(1)));
  EXPECT_EQ(small->available_query_scratch_bytes(), planned - 1);  // nothing left held

  execution::DeviceMemoryGovernor shared = governor();
  auto roomy = *MetalBackend::with_governor(0, shared);
  ASSERT_TRUE(roomy->admit_project(image_of(g, project(1), types::Bookmark{1, 1})));
  const std::uint64_t bytes = roomy->device_image(project(1))->resident_bytes;
  EXPECT_GT(bytes, 0u);
  EXPECT_LE(bytes, planned);
  EXPECT_EQ(shared.ledger_snapshot().shared_bytes[static_cast<std::size_t>(execution::SharedMemoryClass::GraphMemory)],
            bytes);
  ASSERT_TRUE(roomy->evict_project(project(1)));
  EXPECT_EQ(shared.ledger_snapshot().shared_bytes[static_cast<std::size_t>(execution::SharedMemoryClass::GraphMemory)],
            0u);
}

// What a graph procedure keeps with the image is the image's memory: told
// by its resident bytes, admitted by the governor, given back with it.
TEST(MetalBackendOnThisDevice, KeptProcedureVisibilityIsTheImagesMemory) {
  using namespace execution::testing;
  execution::DeviceMemoryGovernor shared = governor();
  auto graph_memory = [&] {
    return shared.ledger_snapshot().shared_bytes[static_cast<std::size_t>(execution::SharedMemoryClass::GraphMemory)];
  };
  auto backend = *MetalBackend::with_governor(0, shared);
  auto g = make_snapshot({{1, {7}, {}}, {2, {8}, {}}}, {{100, 0, 1}}, 4);
  ASSERT_TRUE(backend->admit_project(image_of(g, project(1), types::Bookmark{1, 1})));
  const std::uint64_t image_bytes = *backend->resident_project_bytes(project(1));
  const std::uint64_t admitted = graph_memory();
  execution::GraphProcedureRequest q;
  q.kind = static_cast<std::uint32_t>(execution::GraphProcedureKind::WeaklyConnectedComponents);
  q.project = project(1);
  q.row_budget = UINT64_MAX;
  q.layer_mask = 1;  // not every layer: both masks are read
  const std::uint64_t masks = 2 + 1 + 4 * 2;
  for (int call = 0; call < 2; ++call) {
    ASSERT_TRUE(backend->execute_graph_procedure(q, types::CancellationToken{}));
    EXPECT_EQ(backend->resident_project_bytes(project(1)), image_bytes + masks);
    EXPECT_EQ(graph_memory(), admitted + masks);
  }
  ASSERT_TRUE(backend->evict_project(project(1)));
  EXPECT_EQ(graph_memory(), 0u);
}

TEST(DeviceGate, ReentersOnItsThreadAndExcludesOthers) {
  DeviceGate gate;
  gate.lock();
  gate.lock();  // the same thread enters again
  EXPECT_EQ(gate.held_by_me(), 2u);
  std::atomic<bool> entered{false};
  std::thread other([&] {
    GateHold hold(gate);
    entered = true;
  });
  gate.unlock();
  EXPECT_FALSE(entered.load());  // still held once
  gate.unlock();
  other.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(gate.held_by_me(), 0u);
}

TEST(MetalDevices, ResolvingTensorDevices) {
  auto automatic = resolve_tensor_device(0, 0, ErrorCode::EmbeddingUnavailable);
  ASSERT_TRUE(automatic);
  EXPECT_TRUE(automatic->device.is_metal());
  EXPECT_TRUE(automatic->accelerated);
  EXPECT_EQ(automatic->precision, ComputePrecision::Half);
  auto cpu = resolve_tensor_device(1, 5, ErrorCode::EmbeddingUnavailable);
  ASSERT_TRUE(cpu);
  EXPECT_TRUE(cpu->device.is_cpu());
  EXPECT_EQ(cpu->precision, ComputePrecision::Single);
  auto missing = resolve_tensor_device(2, 3, ErrorCode::EmbeddingUnavailable);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::EmbeddingUnavailable);
  EXPECT_EQ(missing.error().message(),
            "Metal device 3 is unavailable: Metal device ordinal 3 is unavailable; detected 1 device(s)");
  EXPECT_EQ(resolve_tensor_device(3, 1, ErrorCode::EmbeddingUnavailable).error().message(),
            "CUDA device 1 was requested but CUDA is not compiled in");
  const auto free = host_available_bytes();
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
}

// While a test holds the host's memory steady, the device's admission does
// not meet the machine's free memory either: an image's staging refused on
// a crowded machine would leave the reads of a test to the host.
TEST(MetalDevices, HostFreeMemoryIsUnknownWhileATestHoldsIt) {
  ASSERT_TRUE(host_available_bytes());
  for (const execution::HostReserveProbe held :
       {+[](std::uint64_t) { return true; }, +[](std::uint64_t) { return false; }}) {
    const execution::HostReserveProbe previous = execution::set_host_reserve_probe(held);
    EXPECT_FALSE(host_available_bytes());
    execution::set_host_reserve_probe(previous);
    EXPECT_TRUE(host_available_bytes());
  }
}

}  // namespace
}  // namespace qv::gpu::metal_backend_test
