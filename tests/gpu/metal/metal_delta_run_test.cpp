#include <gtest/gtest.h>

#include "execution/cpu/cpu_fixture.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/accelerator/resident_delta.h"
#include "gpu/metal/metal_backend.h"

namespace qv::gpu::metal_delta_run_test {
namespace {

using types::Bookmark;

// A run of deltas held back while the reported bookmark moved past them, as
// the writer holds them: each sets node 1's property 3 to its index.
struct HeldRun {
  std::unique_ptr<MetalBackend> backend;
  types::ProjectId p = execution::testing::project(1);
  std::vector<execution::ResidentProjectDelta> deltas;
};

HeldRun held_run(std::uint64_t count) {
  using namespace execution::testing;
  HeldRun run;
  run.backend = *MetalBackend::with_governor(0, execution::DeviceMemoryGovernor(UINT64_MAX, 0));
  auto g = make_snapshot({{1, {7}, {prop(3, i64(0))}}, {2, {8}, {}}}, {}, 4);
  EXPECT_TRUE(run.backend->admit_project(image_of(g, run.p, Bookmark{5, 6})));
  for (std::uint64_t i = 1; i <= count; ++i) {
    execution::ResidentProjectDelta d;
    d.project = run.p;
    d.bookmark = Bookmark{5, 6 + i};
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
    run.deltas.push_back(std::move(d));
  }
  run.backend->advance_bookmark(Bookmark{5, 6 + count});
  return run;
}

std::int64_t node_one_value(const GpuResident& image) {
  return gpu::tensor_to_host<std::int64_t>(*image.node_properties.integers.at(types::PropertyId{3}).values).value()[0];
}

// Held deltas are laid on although the reported bookmark already passed
// them; the device image and the host reference end at the run's last one.
TEST(MetalDeltaRun, HeldRunsReachTheDeviceImage) {
  for (std::uint64_t count : {1u, 2u, 5u}) {
    HeldRun run = held_run(count);
    auto before = run.backend->device_image(run.p);
    auto laid = run.backend->apply_project_deltas(run.deltas);
    ASSERT_TRUE(laid) << count << ": " << laid.error().message();
    auto image = run.backend->device_image(run.p);
    ASSERT_TRUE(image);
    EXPECT_NE(image, before);
    EXPECT_EQ(image->bookmark, (Bookmark{5, 6 + count})) << count;
    EXPECT_EQ(image->graph_revision, 4 + count) << count;
    EXPECT_EQ(node_one_value(*image), static_cast<std::int64_t>(count)) << count;
    EXPECT_EQ(run.backend->resident_graph_revision(run.p), 4 + count) << count;
    EXPECT_EQ(run.backend->resident_bookmark(run.p), (Bookmark{5, 6 + count})) << count;
  }
}

// The device image reports the host reference's bookmark: after a run laid
// on once another project's commits moved the bookmark past the run's last
// delta, and after later commits of another project; an image a reader
// holds keeps the bookmark it was taken with.
TEST(MetalDeltaRun, TheDeviceImageFollowsTheReportedBookmark) {
  HeldRun run = held_run(2);
  run.backend->advance_bookmark(Bookmark{5, 20});
  ASSERT_TRUE(run.backend->apply_project_deltas(run.deltas));
  EXPECT_EQ(run.backend->resident_bookmark(run.p), (Bookmark{5, 20}));
  EXPECT_EQ(run.backend->device_image(run.p)->bookmark, (Bookmark{5, 20}));
  EXPECT_EQ(node_one_value(*run.backend->device_image(run.p)), 2);
  run.backend->advance_bookmark(Bookmark{5, 21});
  EXPECT_EQ(run.backend->device_image(run.p)->bookmark, (Bookmark{5, 21}));
  const auto held = run.backend->device_image(run.p);
  run.backend->advance_bookmark(Bookmark{5, 22});
  EXPECT_EQ(held->bookmark, (Bookmark{5, 21}));
  EXPECT_EQ(run.backend->resident_bookmark(run.p), (Bookmark{5, 22}));
}

// A run failing at any delta publishes none of it: the device image and the
// host reference stay at the run's start.
TEST(MetalDeltaRun, AFailedRunPublishesNothing) {
  for (std::uint64_t failing_patch : {1u, 2u, 3u}) {
    HeldRun run = held_run(3);
    auto before = run.backend->device_image(run.p);
    gpu::testing::fail_column_patch(failing_patch);
    auto laid = run.backend->apply_project_deltas(run.deltas);
    gpu::testing::fail_column_patch(0);
    ASSERT_FALSE(laid) << failing_patch;
    EXPECT_EQ(run.backend->device_image(run.p), before) << failing_patch;
    EXPECT_EQ(run.backend->resident_graph_revision(run.p), 4u) << failing_patch;
    // Nothing was taken: the run may be laid on again.
    ASSERT_EQ(run.deltas.size(), 3u) << failing_patch;
    ASSERT_TRUE(run.backend->apply_project_deltas(run.deltas)) << failing_patch;
    EXPECT_EQ(node_one_value(*run.backend->device_image(run.p)), 3) << failing_patch;
  }
}

}  // namespace
}  // namespace qv::gpu::metal_delta_run_test
