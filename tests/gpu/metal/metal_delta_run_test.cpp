#include <gtest/gtest.h>

#include "execution/cpu/cpu_fixture.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/accelerator/resident_delta.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/resident_rebuild.h"
#include "gpu/accelerator/resident_image_fixture.h"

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

// A bulk load of many statements laid on in held runs (past the deltas a
// generation keeps, so that some patch folds the kept ones into its source):
// new texts sharing prefixes, non-ASCII, empty and held ones, and a patch
// of a held node now and then. Each generation equals a fresh build of the
// graph after its deltas, whether the node entries were shared with the
// host reference or copied; an image a reader took between runs keeps what
// it showed.
TEST(MetalDeltaRun, LoadsOfManyStatementsEqualAFreshBuild) {
  using namespace execution::testing;
  using resident_image_testing::expect_same_image;
  for (bool copied : {false, true}) {
    gpu::testing::copy_node_entries(copied);
    const std::string road = copied ? "copied" : "shared";
    auto backend = *MetalBackend::with_governor(0, execution::DeviceMemoryGovernor(UINT64_MAX, 0));
    const types::ProjectId p = project(1);
    auto base =
        make_snapshot({{1, {7}, {prop(3, i64(0)), prop(4, types::ScalarValue::string("held"))}}, {2, {8}, {}}}, {}, 4);
    ASSERT_TRUE(backend->admit_project(image_of(base, p, Bookmark{5, 6})));
    std::vector<execution::ResidentProjectDelta> all;  // as sent, for the expected graph
    std::uint64_t rows = 2;
    constexpr std::uint64_t kStatements = MetalBackend::kPatchedDeltasKept + 40;
    constexpr std::uint64_t kRun = 7;
    const char* texts[] = {"held", "", "Z\xc3\xbcrich", "name-", "name-1", "\xe6\x9d\xb1\xe4\xba\xac"};
    for (std::uint64_t first = 1; first <= kStatements; first += kRun) {
      std::vector<execution::ResidentProjectDelta> run;
      for (std::uint64_t i = first; i < first + kRun && i <= kStatements; ++i) {
        execution::ResidentProjectDelta d;
        d.project = p;
        d.bookmark = Bookmark{5, 6 + i};
        d.graph_revision = 4 + i;
        const std::uint64_t n = 1 + i % 5;
        for (std::uint64_t k = 0; k < n; ++k) {
          const std::uint64_t row = rows + k;
          const std::string text = std::string(texts[(i + k) % 6]) + (k % 2 ? std::to_string(i * 31 % 97) : "");
          d.nodes.push_back(graph::NodeDeviceDelta{
              {types::LabelId{7}},
              {prop(3, i64(static_cast<std::int64_t>(row))), prop(4, types::ScalarValue::string(text))},
              graph::NodeId{100 + row},
              4 + i,
              static_cast<std::uint32_t>(row),
              true,
              true,
              types::Layer::OBSERVED});
        }
        rows += n;
        if (i % 50 == 0) {
          // A SET on node 1: a patch of its property 3, its text kept.
          d.nodes.insert(d.nodes.begin(), graph::NodeDeviceDelta{{types::LabelId{7}},
                                                                 {prop(3, i64(static_cast<std::int64_t>(i)))},
                                                                 graph::NodeId{1},
                                                                 4 + i,
                                                                 0,
                                                                 true,
                                                                 false,
                                                                 types::Layer::OBSERVED});
        }
        d.node_count = rows;
        all.push_back(d);
        run.push_back(std::move(d));
      }
      const auto held = backend->device_image(p);
      const std::uint64_t held_nodes = held->node_count;
      const std::int64_t held_value = node_one_value(*held);
      backend->advance_bookmark(run.back().bookmark);
      auto laid = backend->apply_project_deltas(run);
      ASSERT_TRUE(laid) << road << " at " << first << ": " << laid.error().message();
      EXPECT_EQ(held->node_count, held_nodes) << road;
      EXPECT_EQ(node_one_value(*held), held_value) << road;
      if (first % (5 * kRun) != 1 && first + kRun <= kStatements) continue;
      std::vector<const execution::ResidentProjectDelta*> chain;
      for (const auto& d : all) chain.push_back(&d);
      auto after = snapshot_after_delta(*base, merged_deltas(chain));
      ASSERT_TRUE(after) << after.error().message();
      auto fresh =
          GpuResident::upload(image_of(*after, p, all.back().bookmark), resident_image_testing::strict_metal());
      ASSERT_TRUE(fresh) << fresh.error().message();
      GpuResident shown = *backend->device_image(p);
      expect_same_image(shown, *fresh, road + " after " + std::to_string(all.size()) + " statements");
    }
    EXPECT_EQ(node_one_value(*backend->device_image(p)), 250) << road;
    // A statement of more nodes than a patch carries: the image is built
    // again from its source with the kept deltas laid on.
    execution::ResidentProjectDelta big;
    big.project = p;
    big.bookmark = Bookmark{5, 7 + kStatements};
    big.graph_revision = 5 + kStatements;
    for (std::uint64_t k = 0; k < kMaxPatchedEntities + 1; ++k, ++rows) {
      big.nodes.push_back(graph::NodeDeviceDelta{{types::LabelId{8}},
                                                 {prop(4, types::ScalarValue::string(texts[k % 6]))},
                                                 graph::NodeId{100 + rows},
                                                 big.graph_revision,
                                                 static_cast<std::uint32_t>(rows),
                                                 true,
                                                 true,
                                                 types::Layer::OBSERVED});
    }
    big.node_count = rows;
    all.push_back(big);
    std::vector<execution::ResidentProjectDelta> last;
    last.push_back(std::move(big));
    backend->advance_bookmark(last.back().bookmark);
    ASSERT_TRUE(backend->apply_project_deltas(last)) << road;
    std::vector<const execution::ResidentProjectDelta*> chain;
    for (const auto& d : all) chain.push_back(&d);
    auto after = snapshot_after_delta(*base, merged_deltas(chain));
    ASSERT_TRUE(after) << after.error().message();
    auto fresh = GpuResident::upload(image_of(*after, p, all.back().bookmark), resident_image_testing::strict_metal());
    ASSERT_TRUE(fresh) << fresh.error().message();
    GpuResident rebuilt = *backend->device_image(p);
    expect_same_image(rebuilt, *fresh, road + " rebuilt");
    EXPECT_EQ(backend->resident_graph_revision(p), 5 + kStatements) << road;
  }
  gpu::testing::copy_node_entries(false);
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
