#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "execution/cpu/cpu_delta_peak.h"
#include "cpu_fixture.h"
#include "graph/persistent/version_diff.h"
#include "support/result_check.h"

namespace qv::execution::cpu_residency_test {
namespace {

using namespace testing;
using types::Bookmark;
using types::ErrorCode;
using types::PropertyId;
using types::ScalarValue;

constexpr std::uint64_t kBig = std::uint64_t{1} << 40;

types::Rc<graph::GraphSnapshot> three_nodes(std::uint64_t revision = 1) {
  return make_snapshot({{10, {1}, {prop(1, i64(1))}}, {20, {1}, {prop(1, i64(2))}}, {30, {}, {}}}, {{7, 0, 1}},
                       revision);
}

std::uint64_t persistent(const CpuBackend& b) { return b.governor().ledger_snapshot().persistent_bytes; }

TEST(CpuResidency, AdmitReplaceEvictKeepTheGovernorEqualToTheResidents) {
  CpuBackend backend(DeviceMemoryGovernor(kBig, 0));
  ASSERT_TRUE(backend.admit_project(image_of(three_nodes(3), project(1), {1, 1})).has_value());
  ASSERT_TRUE(backend.admit_project(image_of(three_nodes(7), project(2), {1, 2})).has_value());
  const auto one = *backend.resident_project_bytes(project(1));
  const auto two = *backend.resident_project_bytes(project(2));
  EXPECT_EQ(persistent(backend), one + two);
  EXPECT_EQ(backend.governor().ledger_snapshot().staging_bytes, 0u);
  EXPECT_EQ(backend.resident_revision(), 7u);
  EXPECT_EQ(backend.resident_bookmark(project(2)), (Bookmark{1, 2}));
  // Re-admission counts only the new resident.
  ASSERT_TRUE(backend.admit_project(image_of(three_nodes(4), project(1), {1, 3})).has_value());
  EXPECT_EQ(persistent(backend), *backend.resident_project_bytes(project(1)) + two);
  // Evicting an absent project only re-states the total.
  ASSERT_TRUE(backend.evict_project(project(9)).has_value());
  ASSERT_TRUE(backend.evict_project(project(2)).has_value());
  EXPECT_EQ(persistent(backend), *backend.resident_project_bytes(project(1)));
  EXPECT_FALSE(backend.resident_graph_revision(project(2)).has_value());
  ASSERT_TRUE(backend.replace_all_projects({}).has_value());
  EXPECT_EQ(persistent(backend), 0u);
  EXPECT_FALSE(backend.resident_revision().has_value());
}

TEST(CpuResidency, FailedReplacementKeepsEverything) {
  CpuBackend backend(DeviceMemoryGovernor(kBig, 0));
  ASSERT_TRUE(backend.admit_project(image_of(three_nodes(), project(1), {1, 1})).has_value());
  const auto before = backend.governor().ledger_snapshot();
  std::vector<ResidentProjectImage> twice;
  twice.push_back(image_of(three_nodes(), project(2), {}));
  twice.push_back(image_of(three_nodes(), project(2), {}));
  auto failed = backend.replace_all_projects(std::move(twice));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), ErrorCode::CorruptStorage);
  EXPECT_EQ(failed.error().message(), "snapshot contains a duplicate project ID");
  EXPECT_EQ(backend.governor().ledger_snapshot(), before);
  EXPECT_TRUE(backend.resident(project(1)) != nullptr);

  CpuBackend tight(DeviceMemoryGovernor(10, 0));
  auto refused = tight.admit_project(image_of(three_nodes(), project(1), {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(tight.governor().ledger_snapshot(), MemoryLedger{});
  EXPECT_EQ(tight.resident(project(1)), nullptr);
}

TEST(CpuResidency, AdmitGraphKeepsOneResidentUnderTheNilProject) {
  CpuBackend backend(DeviceMemoryGovernor(kBig, 0));
  ASSERT_TRUE(backend.admit_graph(three_nodes(1)).has_value());
  ASSERT_TRUE(backend.admit_graph(three_nodes(2)).has_value());
  EXPECT_EQ(backend.resident_graph_revision(types::ProjectId{}), 2u);
  EXPECT_EQ(persistent(backend), *backend.resident_project_bytes(types::ProjectId{}));
  types::CancellationToken cancel;
  auto triples = *backend.expand_out(std::vector<std::uint32_t>{0}, cancel);
  EXPECT_EQ(triples, (std::vector<ResidentTriple>{{0, 1, 0}}));
}

ResidentProjectDelta delta_at(std::uint64_t index);

TEST(CpuResidency, PinnedViewsKeepTheirMoment) {
  CpuBackend backend(DeviceMemoryGovernor(kBig, 0));
  ASSERT_TRUE(backend.admit_project(image_of(three_nodes(), project(1), {1, 5})).has_value());
  auto missing = backend.pin_project(project(2));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "project 00000000-0000-0000-0000-000000000002 has no complete resident image");
  auto pinned = *backend.pin_project(project(1));
  const auto taken = backend.resident(project(1));
  EXPECT_TRUE(*backend.governor().has_live_shared_pins());
  backend.advance_bookmark({2, 9});
  EXPECT_EQ(backend.resident_bookmark(project(1)), (Bookmark{2, 9}));
  EXPECT_EQ(pinned->resident_bookmark(project(1)), (Bookmark{1, 5}));
  EXPECT_EQ(taken->bookmark, (Bookmark{1, 5}));
  // Views taken after the advance report it, and a delta must pass it.
  EXPECT_EQ(backend.resident(project(1))->bookmark, (Bookmark{2, 9}));
  EXPECT_EQ((*backend.pin_project(project(1)))->resident_bookmark(project(1)), (Bookmark{2, 9}));
  EXPECT_EQ(test_support::error_of(backend.apply_project_delta(delta_at(9))).message(),
            "resident CPU delta bookmark did not advance");

  // An overlay on the view changes its content, not its bookmark.
  ResidentProjectDelta overlay;
  overlay.project = project(1);
  overlay.nodes.push_back(node_delta(10, 0, {prop(1, i64(100))}, false));
  overlay.node_count = 3;
  overlay.edge_count = 1;
  const auto retained_before = backend.governor().ledger_snapshot().retained_bytes;
  ASSERT_TRUE(pinned->apply_project_overlay(std::move(overlay)).has_value());
  EXPECT_EQ(pinned->resident_bookmark(project(1)), (Bookmark{1, 5}));
  types::CancellationToken cancel;
  EXPECT_EQ(*pinned->filter_node_i64(project(1), PropertyId{1}, CompareOp::Eq, 100, cancel),
            std::vector<std::uint32_t>{0});
  EXPECT_TRUE(backend.filter_node_i64(project(1), PropertyId{1}, CompareOp::Eq, 100, cancel)->empty());
  // The view's private bytes are admitted while it lives.
  EXPECT_GT(backend.governor().ledger_snapshot().retained_bytes, retained_before);
  pinned.reset();
  EXPECT_EQ(backend.governor().ledger_snapshot().retained_bytes, 0u);
  EXPECT_FALSE(*backend.governor().has_live_shared_pins());

  CpuBackend exhausted(DeviceMemoryGovernor(kBig, 0));
  ASSERT_TRUE(exhausted.admit_project(image_of(three_nodes(), project(1), {1, UINT64_MAX})).has_value());
  auto view = *exhausted.pin_project(project(1));
  ResidentProjectDelta d;
  d.project = project(1);
  EXPECT_EQ(test_support::error_of(view->apply_project_overlay(d)).message(),
            "transaction resident generation index exhausted");
  d.project = project(3);
  EXPECT_EQ(test_support::error_of(view->apply_project_overlay(d)).message(),
            "transaction project has no pinned resident generation");
}

ResidentProjectDelta delta_at(std::uint64_t index) {
  ResidentProjectDelta d;
  d.project = project(1);
  d.bookmark = Bookmark{1, index};
  d.graph_revision = index;
  d.node_count = 3;
  d.edge_count = 1;
  return d;
}

// A bookmark that moved on is set on a resident nobody holds; one that a
// view holds is copied, and the view keeps the bookmark it was given.
TEST(CpuResidency, AnAdvancedBookmarkMovesAnUnsharedResidentAndCopiesAHeldOne) {
  CpuBackend backend(DeviceMemoryGovernor(kBig, 0));
  for (std::uint64_t p : {1, 2}) ASSERT_TRUE(backend.admit_project(image_of(three_nodes(), project(p), {1, 5})));
  const ResidentReference* unshared = backend.resident(project(1)).get();
  const auto view = backend.resident(project(2));
  const std::uint64_t bytes = persistent(backend);
  backend.advance_bookmark({2, 9});
  const auto moved = backend.resident(project(1));
  EXPECT_EQ(moved.get(), unshared);
  EXPECT_EQ(moved->bookmark, (Bookmark{2, 9}));
  const auto copied = backend.resident(project(2));
  EXPECT_NE(copied.get(), view.get());
  EXPECT_EQ(copied->bookmark, (Bookmark{2, 9}));
  EXPECT_EQ(view->bookmark, (Bookmark{1, 5}));
  for (const auto& r : {moved, copied}) {
    EXPECT_EQ(r->node_count, 3u);
    EXPECT_EQ(*r->integer_value(1, PropertyId{1}), 2);
    EXPECT_EQ(r->resident_bytes(), view->resident_bytes());
  }
  EXPECT_EQ(persistent(backend), bytes);
  // A held resident that moved is a view too: the next move copies it.
  backend.advance_bookmark({2, 10});
  EXPECT_NE(backend.resident(project(1)).get(), unshared);
  EXPECT_EQ(moved->bookmark, (Bookmark{2, 9}));
  // A delta must still pass the bookmark the views report.
  EXPECT_EQ(test_support::error_of(backend.apply_project_delta(delta_at(10))).message(),
            "resident CPU delta bookmark did not advance");
}

TEST(CpuDelta, BookmarkMustAdvanceAndEmptyDeltasMoveOnlyTheCounters) {
  CpuBackend backend(DeviceMemoryGovernor(kBig, 0));
  ASSERT_TRUE(backend.admit_project(image_of(three_nodes(), project(1), {3, 5})).has_value());
  auto same = delta_at(5);
  same.bookmark.term = 9;
  auto failed = backend.apply_project_delta(same);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), ErrorCode::CorruptStorage);
  EXPECT_EQ(failed.error().message(), "resident CPU delta bookmark did not advance");
  const auto bytes = *backend.resident_project_bytes(project(1));
  auto empty = delta_at(6);
  empty.node_count = 4;
  ASSERT_TRUE(backend.apply_project_delta(empty).has_value());
  const auto r = backend.resident(project(1));
  EXPECT_EQ(r->bookmark, (Bookmark{1, 6}));
  EXPECT_EQ(r->graph_revision, 6u);
  EXPECT_EQ(r->node_count, 4u);
  EXPECT_EQ(r->resident_bytes(), bytes);
  EXPECT_EQ(backend.governor().ledger_snapshot().staging_bytes, 0u);
  auto absent = delta_at(7);
  absent.project = project(2);
  EXPECT_EQ(test_support::error_of(backend.apply_project_delta(absent)).code(), ErrorCode::GpuAdmissionFailure);
}

TEST(CpuDelta, PatchesAccumulateAndBytesFollowTheFormulas) {
  CpuBackend backend(DeviceMemoryGovernor(kBig, 0));
  ASSERT_TRUE(backend.admit_project(image_of(three_nodes(), project(1), {1, 1})).has_value());
  const auto base = *backend.resident_project_bytes(project(1));
  auto d = delta_at(2);
  d.nodes.push_back(node_delta(10, 0, {prop(2, ScalarValue::string("abc"))}, false));
  EXPECT_EQ(d.staging_bytes(), 22u + (3 + 9));
  ASSERT_TRUE(backend.apply_project_delta(d).has_value());
  // 4096 + 40·1 + 3
  EXPECT_EQ(*backend.resident_project_bytes(project(1)), base + 4'139);
  auto d2 = delta_at(3);
  d2.nodes.push_back(node_delta(10, 0, {prop(1, ScalarValue::null())}, false));
  ASSERT_TRUE(backend.apply_project_delta(d2).has_value());
  auto r = backend.resident(project(1));
  // The second patch carries the first one's name and hides the base age.
  EXPECT_EQ(r->property_value(0, PropertyId{2})->value(), ScalarValue::string("abc"));
  EXPECT_FALSE(r->property_value(0, PropertyId{1})->has_value());
  EXPECT_EQ(r->resident_bytes(), base + 4'096 + 80 + 3);
  // Only a pinned view counts what was written since its pin.
  EXPECT_EQ(r->private_bytes(), 0u);
  EXPECT_EQ(persistent(backend), r->resident_bytes());
  {
    CpuBackend fresh(DeviceMemoryGovernor(kBig, 0));
    ASSERT_TRUE(fresh.admit_project(image_of(three_nodes(), project(1), {1, 1})).has_value());
    auto view = *fresh.pin_project(project(1));
    ASSERT_TRUE(view->apply_project_overlay(d).has_value());
    ASSERT_TRUE(view->apply_project_overlay(d2).has_value());
    EXPECT_EQ(static_cast<CpuBackend&>(*view).resident(project(1))->private_bytes(), 4'096u + 80 + 3);
  }
  // A complete entry followed by a patch gives a complete entry.
  auto d3 = delta_at(4);
  d3.nodes.push_back(node_delta(20, 1, {prop(2, ScalarValue::string("x"))}, true));
  d3.nodes.push_back(node_delta(20, 1, {prop(3, i64(1))}, false));
  ASSERT_TRUE(backend.apply_project_delta(d3).has_value());
  r = backend.resident(project(1));
  EXPECT_FALSE(r->property_value(1, PropertyId{1})->has_value());
  EXPECT_EQ(r->property_value(1, PropertyId{2})->value(), ScalarValue::string("x"));
}

// A delta whose rows ascend (a bulk load's) is laid on as one run: each
// row must read its own entry, a later patch or replacement of some of them
// must not disturb the others or an earlier resident that still holds them,
// and the bytes follow the same formula as entries laid one at a time.
TEST(CpuDelta, AscendingRunsReadAsTheirOwnRows) {
  CpuBackend backend(DeviceMemoryGovernor(kBig, 0));
  ASSERT_TRUE(backend.admit_project(image_of(three_nodes(), project(1), {1, 1})).has_value());
  const auto base = *backend.resident_project_bytes(project(1));
  auto d = delta_at(2);
  // A patch of a base row leads the run; new rows follow, with texts.
  d.nodes.push_back(node_delta(10, 0, {prop(2, ScalarValue::string("base"))}, false));
  for (std::uint32_t row = 3; row < 8; ++row) {
    d.nodes.push_back(
        node_delta(100 + row, row, {prop(1, i64(row)), prop(2, ScalarValue::string("t" + std::to_string(row)))}));
  }
  d.node_count = 8;
  ASSERT_TRUE(backend.apply_project_delta(d).has_value());
  const auto loaded = backend.resident(project(1));
  // 4096 + 40 a property pair + 8 an integer + a text's bytes, each entry.
  EXPECT_EQ(loaded->resident_bytes(), base + (4'096 + 40 + 4) + 5 * (4'096 + 80 + 8 + 2));
  auto reads = [](const ResidentReference& r, std::uint32_t row) {
    auto n = r.property_value(row, PropertyId{1});
    auto t = r.property_value(row, PropertyId{2});
    EXPECT_TRUE(n && t);
    return std::pair{n && *n ? std::optional<ScalarValue>(**n) : std::nullopt,
                     t && *t ? std::optional<ScalarValue>(**t) : std::nullopt};
  };
  EXPECT_EQ(reads(*loaded, 0), std::pair(std::optional(i64(1)), std::optional(ScalarValue::string("base"))));
  for (std::uint32_t row = 3; row < 8; ++row) {
    EXPECT_EQ(reads(*loaded, row),
              std::pair(std::optional(i64(row)), std::optional(ScalarValue::string("t" + std::to_string(row)))))
        << row;
  }

  // Row 4 patched, row 6 replaced whole, one at a time (rows out of order).
  auto later = delta_at(3);
  later.nodes.push_back(node_delta(106, 6, {prop(1, i64(60))}));
  later.nodes.push_back(node_delta(104, 4, {prop(1, i64(40))}, false));
  later.node_count = 8;
  ASSERT_TRUE(backend.apply_project_delta(later).has_value());
  const auto now = backend.resident(project(1));
  EXPECT_EQ(reads(*now, 4), std::pair(std::optional(i64(40)), std::optional(ScalarValue::string("t4"))));
  EXPECT_EQ(reads(*now, 6), std::pair(std::optional(i64(60)), std::optional<ScalarValue>()));
  EXPECT_EQ(reads(*now, 5), std::pair(std::optional(i64(5)), std::optional(ScalarValue::string("t5"))));
  // The resident from before still reads the run as it was laid.
  EXPECT_EQ(reads(*loaded, 4), std::pair(std::optional(i64(4)), std::optional(ScalarValue::string("t4"))));
  EXPECT_EQ(reads(*loaded, 6), std::pair(std::optional(i64(6)), std::optional(ScalarValue::string("t6"))));
  // Row 6 gives up a pair and its text; row 4 keeps both pairs.
  EXPECT_EQ(now->resident_bytes(), loaded->resident_bytes() - 40 - 2);
}

TEST(CpuDelta, AMovedStableIdFailsWithoutChangingAnything) {
  CpuBackend backend(DeviceMemoryGovernor(kBig, 0));
  ASSERT_TRUE(backend.admit_project(image_of(three_nodes(), project(1), {1, 1})).has_value());
  const auto before_resident = backend.resident(project(1));
  const auto before = backend.governor().ledger_snapshot();
  auto d = delta_at(2);
  d.nodes.push_back(node_delta(10, 0, {prop(1, i64(5))}));  // valid
  d.nodes.push_back(node_delta(20, 2, {}));                 // id 20 lives at row 1
  auto failed = backend.apply_project_delta(d);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "stable node ID moved to a different CPU resident row");
  EXPECT_EQ(backend.resident(project(1)), before_resident);
  EXPECT_EQ(backend.governor().ledger_snapshot(), before);
  EXPECT_EQ(*backend.resident(project(1))->integer_value(0, PropertyId{1}), 1);
}

// A run of deltas held back while the reported bookmark moved on: laid on as
// one change from the content's own bookmark, or refused whole with the
// deltas handed back untouched (bookmarks, room), or refused after they
// were taken (a moved stable id) with nothing changed.
TEST(CpuDelta, RunsLandAsOneChangeBehindTheReportedBookmark) {
  auto run_of = [](std::vector<std::uint64_t> indexes) {
    std::vector<ResidentProjectDelta> run;
    for (std::uint64_t i : indexes) {
      auto d = delta_at(i);
      d.nodes.push_back(node_delta(10, 0, {prop(1, i64(static_cast<std::int64_t>(i)))}));
      run.push_back(std::move(d));
    }
    return run;
  };
  CpuBackend backend(DeviceMemoryGovernor(kBig, 0));
  ASSERT_TRUE(backend.admit_project(image_of(three_nodes(), project(1), {1, 1})).has_value());
  backend.advance_bookmark({1, 9});
  // A view taken meanwhile carries the reported bookmark, not the content's.
  EXPECT_EQ(backend.resident(project(1))->bookmark, (Bookmark{1, 9}));
  const auto before = backend.resident(project(1));

  auto backwards = run_of({3, 2});
  auto refused = backend.apply_project_deltas(backwards);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "resident CPU delta bookmark did not advance");
  EXPECT_EQ(backwards.size(), 2u);
  EXPECT_EQ(backend.resident(project(1)), before);

  auto moved = run_of({2, 3});
  moved[1].nodes.push_back(node_delta(20, 2, {}));  // id 20 lives at row 1
  auto failed = backend.apply_project_deltas(moved);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "stable node ID moved to a different CPU resident row");
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(backend.resident(project(1)), before);
  EXPECT_EQ(backend.governor().ledger_snapshot().staging_bytes, 0u);

  auto run = run_of({2, 3, 4});
  ASSERT_TRUE(backend.apply_project_deltas(run).has_value());
  EXPECT_TRUE(run.empty());
  const auto r = backend.resident(project(1));
  EXPECT_EQ(*r->integer_value(0, PropertyId{1}), 4);
  EXPECT_EQ(r->graph_revision, 4u);
  EXPECT_EQ(backend.resident_bookmark(project(1)), (Bookmark{1, 9}));
  // The next run starts past the last delta laid on.
  auto stale = run_of({4});
  EXPECT_FALSE(backend.apply_project_deltas(stale));
  auto next = run_of({5});
  EXPECT_TRUE(backend.apply_project_deltas(next).has_value());

  auto mixed = run_of({6, 7});
  mixed[1].project = project(2);
  EXPECT_EQ(test_support::error_of(backend.apply_project_deltas(mixed)).code(), ErrorCode::Internal);

  // Room for one entry's peak but not for a run's: refused with the run kept.
  auto wide = run_of({2, 3});
  CpuBackend probe(DeviceMemoryGovernor(kBig, 0));
  ASSERT_TRUE(probe.admit_project(image_of(three_nodes(), project(1), {1, 1})).has_value());
  const std::uint64_t one = cpu_delta_peak_bytes(*probe.resident(project(1)), std::span(wide).first(1), false, false);
  ASSERT_LT(one, cpu_delta_peak_bytes(*probe.resident(project(1)), wide, false, false));
  CpuBackend tight(DeviceMemoryGovernor(cpu_image_staging_bytes(image_of(three_nodes(), project(1), {})) + one, 0));
  ASSERT_TRUE(tight.admit_project(image_of(three_nodes(), project(1), {1, 1})).has_value());
  auto no_room = tight.apply_project_deltas(wide);
  ASSERT_FALSE(no_room);
  EXPECT_EQ(no_room.error().code(), ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(wide.size(), 2u);
  std::vector<ResidentProjectDelta> first;
  first.push_back(std::move(wide[0]));
  auto laid_first = tight.apply_project_deltas(first);
  EXPECT_TRUE(laid_first.has_value()) << (laid_first ? std::string() : laid_first.error().message());
}

TEST(CpuDelta, VectorWritesAndTemporalSamples) {
  auto image = image_of(three_nodes(), project(1), {1, 1});
  graph::VectorDeviceImage v;
  v.property = PropertyId{5};
  v.dimension = 2;
  v.entity_ids = {10};
  v.values = {1, 2};
  v.versions = {1};
  v.active = {1};
  image.indexes.vectors.push_back(v);
  CpuBackend backend(DeviceMemoryGovernor(kBig, 0));
  ASSERT_TRUE(backend.admit_project(std::move(image)).has_value());
  const auto before = backend.resident(project(1));
  const auto base = before->resident_bytes();

  auto d = delta_at(2);
  d.vectors.push_back(graph::ResolvedVectorMutation::remove(PropertyId{5}, 99, 2));  // no row: nothing
  d.vectors.push_back(graph::ResolvedVectorMutation::upsert(PropertyId{5}, 10, {7, 8}, 2));
  d.vectors.push_back(graph::ResolvedVectorMutation::upsert(PropertyId{5}, 20, {3, 4}, 2));
  d.temporal.push_back(ResidentTemporalDelta{i64(1), {}, 0});
  EXPECT_EQ(d.staging_bytes(), 32u + 36 + 36 + 56);
  ASSERT_TRUE(backend.apply_project_delta(d).has_value());
  auto r = backend.resident(project(1));
  const auto& c = r->vectors.at(PropertyId{5});
  EXPECT_EQ(c.values.to_vec(), (std::vector<std::uint16_t>{7, 8, 3, 4}));
  EXPECT_EQ(c.private_entities.len(), 0u);
  // The old resident is untouched.
  EXPECT_EQ(before->vectors.at(PropertyId{5}).values.to_vec(), (std::vector<std::uint16_t>{1, 2}));
  // First sample: 65536 + payload 8 + 256; the column grew by one row (512).
  EXPECT_EQ(r->resident_bytes(), base + 65'536 + 264 + 512);
  EXPECT_EQ(r->private_bytes(), 0u);
  {
    // A pinned view counts the same writes as its own.
    auto view = *backend.pin_project(project(1));
    ASSERT_TRUE(view->apply_project_overlay(d).has_value());
    auto seen = static_cast<CpuBackend&>(*view).resident(project(1));
    EXPECT_EQ(seen->vectors.at(PropertyId{5}).private_entities.len(), 2u);
    EXPECT_EQ(seen->private_bytes(), 65'536u + 264 + 2 * (4 + 131'072));
  }

  auto d2 = delta_at(3);
  d2.vectors.push_back(graph::ResolvedVectorMutation::remove(PropertyId{5}, 10, 3));
  d2.temporal.push_back(ResidentTemporalDelta{i64(2), {}, 0});
  ASSERT_TRUE(backend.apply_project_delta(d2).has_value());
  r = backend.resident(project(1));
  EXPECT_FALSE(r->vectors.at(PropertyId{5}).is_active(0));
  EXPECT_EQ(r->vectors.at(PropertyId{5}).values.to_vec(), (std::vector<std::uint16_t>{7, 8, 3, 4}));
  EXPECT_EQ(r->resident_bytes(), base + 65'536 + 2 * 264 + 512);

  struct Case {
    graph::ResolvedVectorMutation write;
    const char* message;
  };
  for (const Case& c : {Case{graph::ResolvedVectorMutation::upsert(PropertyId{5}, 10, {1}, 4),
                             "vector delta dimension differs from the resident profile"},
                        Case{graph::ResolvedVectorMutation::upsert(PropertyId{6}, 10, {1, 2}, 4),
                             "vector delta targets a non-resident canonical column"}}) {
    auto bad = delta_at(4);
    bad.vectors.push_back(c.write);
    auto failed = backend.apply_project_delta(bad);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), ErrorCode::EmbeddingProfileMismatch);
    EXPECT_EQ(failed.error().message(), c.message);
    EXPECT_EQ(backend.resident(project(1)), r);
    EXPECT_EQ(backend.governor().ledger_snapshot().staging_bytes, 0u);
  }
}

TEST(CpuDelta, PeakAdmissionRefusalLeavesTheResident) {
  CpuBackend probe(DeviceMemoryGovernor(kBig, 0));
  ASSERT_TRUE(probe.admit_project(image_of(three_nodes(), project(1), {1, 1})).has_value());
  const auto bytes = persistent(probe);
  auto d = delta_at(2);
  d.nodes.push_back(node_delta(10, 0, {}));
  const std::uint64_t peak = cpu_delta_peak_bytes(*probe.resident(project(1)), std::span(&d, 1), false, false);
  // Room for the image but not for the entry's peak.
  CpuBackend backend(
      DeviceMemoryGovernor(cpu_image_staging_bytes(image_of(three_nodes(), project(1), {})) + peak - 1, 0));
  ASSERT_TRUE(backend.admit_project(image_of(three_nodes(), project(1), {1, 1})).has_value());
  EXPECT_EQ(persistent(backend), bytes);
  auto failed = backend.apply_project_delta(d);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(backend.resident_bookmark(project(1)), (Bookmark{1, 1}));
  EXPECT_EQ(backend.governor().ledger_snapshot().staging_bytes, 0u);
}

TEST(CpuDelta, PagesAreRecordedOnlyWhileReadersPin) {
  CpuBackend backend(DeviceMemoryGovernor(kBig, 0));
  ASSERT_TRUE(backend.admit_project(image_of(three_nodes(), project(1), {1, 1})).has_value());
  auto d = delta_at(2);
  d.nodes.push_back(node_delta(10, 0, {prop(1, i64(3))}));
  ASSERT_TRUE(backend.apply_project_delta(d).has_value());
  EXPECT_EQ(backend.governor().ledger_snapshot().retained_bytes, 0u);
  EXPECT_TRUE(backend.governor().ledger_snapshot().page_births.empty());

  auto view = *backend.pin_project(project(1));
  auto d2 = delta_at(3);
  d2.nodes.push_back(node_delta(10, 0, {prop(1, i64(4))}));
  d2.nodes.push_back(node_delta(40, 3, {}));  // a new id: the id map changes too
  d2.node_count = 4;
  ASSERT_TRUE(backend.apply_project_delta(d2).has_value());
  const auto l = backend.governor().ledger_snapshot();
  // The replaced overlay entry of row 0 (4096 + 40 + 8) and the old trie nodes
  // the pinned view still reads stay admitted.
  EXPECT_GE(l.retained_bytes, 4'144u);
  PageKey row0;
  row0.words = {16, 0, 1, 0, 0, 0};
  EXPECT_EQ(l.page_birth(row0), l.generation);
  EXPECT_EQ(*view->filter_node_i64(project(1), PropertyId{1}, CompareOp::Eq, 3, types::CancellationToken{}),
            std::vector<std::uint32_t>{0});
  view.reset();
  EXPECT_EQ(backend.governor().ledger_snapshot().retained_bytes, 0u);
}

// Node entries handed over as a shared block (another image keeps the same
// entries) leave the resident the plain list leaves, and the block as it
// was: kept as the overlay's run where its rows ascend and every entry is
// whole, copied out where entries are laid on one by one or merged with
// the entry they patch; with and without a view holding the resident.
TEST(CpuDelta, SharedNodeBlocksLeaveWhatTheirListsLeave) {
  struct Case {
    const char* name;
    std::vector<graph::NodeDeviceDelta> nodes;
    std::uint64_t node_count;
    std::vector<graph::NodeDeviceDelta> earlier = {};  // laid on first, as a list
  };
  const std::vector<Case> cases = {
      {"new rows in order",
       {node_delta(40, 3, {prop(1, i64(30))}), node_delta(50, 4, {prop(1, i64(40)), prop(2, i64(4))}),
        node_delta(60, 5, {prop(2, i64(5))})},
       6},
      {"a patch of a held row among new rows",
       {node_delta(10, 0, {prop(2, i64(9))}, false), node_delta(40, 3, {prop(1, i64(30))}),
        node_delta(50, 4, {prop(1, i64(40))})},
       5},
      {"a patch of a row an earlier delta laid on",
       {node_delta(40, 3, {prop(2, i64(9))}, false), node_delta(60, 5, {prop(1, i64(50))})},
       6,
       {node_delta(40, 3, {prop(1, i64(30))}), node_delta(50, 4, {prop(1, i64(40))})}},
      {"rows out of order", {node_delta(50, 4, {prop(1, i64(40))}), node_delta(40, 3, {prop(1, i64(30))})}, 5},
      {"one new row", {node_delta(40, 3, {prop(1, i64(30)), prop(2, i64(3))})}, 4},
      {"a replaced row", {node_delta(20, 1, {prop(2, i64(7))}), node_delta(40, 3, {prop(1, i64(30))})}, 4},
  };
  for (const Case& c : cases) {
    for (bool held : {false, true}) {
      const std::string what = std::string(c.name) + (held ? ", held" : "");
      CpuBackend plain(DeviceMemoryGovernor(kBig, 0));
      CpuBackend shared(DeviceMemoryGovernor(kBig, 0));
      for (CpuBackend* b : {&plain, &shared})
        ASSERT_TRUE(b->admit_project(image_of(three_nodes(), project(1), {1, 1})));
      std::unique_ptr<ExecutionBackend> plain_pin, shared_pin;
      if (held) {
        plain_pin = *plain.pin_project(project(1));
        shared_pin = *shared.pin_project(project(1));
      }
      const auto before = shared.resident(project(1));
      if (!c.earlier.empty()) {
        for (CpuBackend* b : {&plain, &shared}) {
          std::vector<ResidentProjectDelta> earlier(1, delta_at(2));
          earlier[0].node_count = c.node_count - 1;
          earlier[0].nodes = c.earlier;
          ASSERT_TRUE(b->apply_project_deltas(earlier)) << what;
        }
      }
      std::vector<ResidentProjectDelta> plain_run(1, delta_at(3)), shared_run(1, delta_at(3));
      plain_run[0].node_count = shared_run[0].node_count = c.node_count;
      plain_run[0].nodes = c.nodes;
      auto block = std::make_shared<const std::vector<graph::NodeDeviceDelta>>(c.nodes);
      shared_run[0].node_block = block;
      ASSERT_TRUE(plain.apply_project_deltas(plain_run)) << what;
      ASSERT_TRUE(shared.apply_project_deltas(shared_run)) << what;
      EXPECT_EQ(*block, c.nodes) << what;
      const auto a = plain.resident(project(1));
      const auto b = shared.resident(project(1));
      for (std::uint32_t row = 0; row < c.node_count; ++row) {
        for (std::uint64_t p : {1, 2}) {
          auto x = a->integer_value(row, PropertyId{p});
          auto y = b->integer_value(row, PropertyId{p});
          ASSERT_TRUE(x && y) << what;
          EXPECT_EQ(*x, *y) << what << " row " << row << " property " << p;
        }
        const NodeOverlayEntry* in_a = a->node_overlay.get(overlay_row_key(row));
        const NodeOverlayEntry* in_b = b->node_overlay.get(overlay_row_key(row));
        ASSERT_EQ(in_a == nullptr, in_b == nullptr) << what << " row " << row;
        if (in_a) {
          EXPECT_EQ(**in_a, **in_b) << what << " row " << row;
        }
      }
      EXPECT_EQ(a->resident_bytes(), b->resident_bytes()) << what;
      EXPECT_EQ(plain.governor().ledger_snapshot(), shared.governor().ledger_snapshot()) << what;
      if (held) {
        // The held view still shows the graph before the delta.
        EXPECT_EQ(*before->integer_value(0, PropertyId{2}), std::nullopt) << what;
        EXPECT_EQ(before->node_count, 3u) << what;
      }
    }
  }
  // The patches kept the rows' other property: merged, not replaced.
  for (const Case* c : {&cases[1], &cases[2]}) {
    CpuBackend backend(DeviceMemoryGovernor(kBig, 0));
    ASSERT_TRUE(backend.admit_project(image_of(three_nodes(), project(1), {1, 1})));
    if (!c->earlier.empty()) {
      std::vector<ResidentProjectDelta> earlier(1, delta_at(2));
      earlier[0].node_count = c->node_count - 1;
      earlier[0].nodes = c->earlier;
      ASSERT_TRUE(backend.apply_project_deltas(earlier));
    }
    std::vector<ResidentProjectDelta> run(1, delta_at(3));
    run[0].node_block = std::make_shared<const std::vector<graph::NodeDeviceDelta>>(c->nodes);
    run[0].node_count = c->node_count;
    ASSERT_TRUE(backend.apply_project_deltas(run));
    const std::uint32_t row = c->nodes[0].row;
    EXPECT_EQ(*backend.resident(project(1))->integer_value(row, PropertyId{1}), row == 0 ? 1 : 30) << c->name;
    EXPECT_EQ(*backend.resident(project(1))->integer_value(row, PropertyId{2}), 9) << c->name;
    const NodeOverlayEntry* e = backend.resident(project(1))->node_overlay.get(overlay_row_key(row));
    ASSERT_NE(e, nullptr) << c->name;
    EXPECT_EQ((*e)->properties.size(), row == 0 ? 1u : 2u) << c->name;
  }
}

// A run laid on while nobody else holds the resident changes it in place;
// one laid on while a view or a pinned backend holds it goes to a copy, and
// the holder keeps what it saw. Both give the same resident and the same
// accounting.
TEST(CpuDelta, AnUnsharedResidentTakesTheRunInPlaceAndAHeldOneKeepsItsMoment) {
  auto run = [] {
    std::vector<ResidentProjectDelta> deltas;
    auto d = delta_at(2);
    d.nodes.push_back(node_delta(10, 0, {prop(1, i64(20))}, false));
    deltas.push_back(std::move(d));
    auto d2 = delta_at(3);
    d2.nodes.push_back(node_delta(40, 3, {prop(1, i64(30))}));  // a new id: the id map changes too
    d2.node_count = 4;
    deltas.push_back(std::move(d2));
    return deltas;
  };
  CpuBackend alone(DeviceMemoryGovernor(kBig, 0));
  CpuBackend held(DeviceMemoryGovernor(kBig, 0));
  for (CpuBackend* b : {&alone, &held})
    ASSERT_TRUE(b->admit_project(image_of(three_nodes(), project(1), {1, 1})).has_value());
  const ResidentReference* address = alone.resident(project(1)).get();
  const auto view = held.resident(project(1));
  auto first = run();
  auto second = run();
  ASSERT_TRUE(alone.apply_project_deltas(first).has_value());
  ASSERT_TRUE(held.apply_project_deltas(second).has_value());
  EXPECT_EQ(alone.resident(project(1)).get(), address);
  EXPECT_NE(held.resident(project(1)).get(), view.get());
  for (CpuBackend* b : {&alone, &held}) {
    const auto r = b->resident(project(1));
    EXPECT_EQ(r->graph_revision, 3u);
    EXPECT_EQ(r->node_count, 4u);
    EXPECT_EQ(r->node_rows.row(40), 3u);
    EXPECT_EQ(*r->integer_value(0, PropertyId{1}), 20);
    EXPECT_EQ(*r->integer_value(3, PropertyId{1}), 30);
    EXPECT_EQ(r->resident_bytes(), held.resident(project(1))->resident_bytes());
  }
  EXPECT_EQ(persistent(alone), persistent(held));
  EXPECT_EQ(alone.governor().ledger_snapshot().staging_bytes, 0u);
  // The view taken before the run still reads the image as it was.
  EXPECT_EQ(view->graph_revision, 1u);
  EXPECT_EQ(view->node_count, 3u);
  EXPECT_FALSE(view->node_rows.row(40).has_value());
  EXPECT_EQ(*view->integer_value(0, PropertyId{1}), 1);

  // A pinned backend shares the resident it pinned, so a later run goes to a
  // copy and the pinned one keeps its moment; once it is gone the next run is
  // laid on in place again.
  auto pinned = *alone.pin_project(project(1));
  auto d4 = delta_at(4);
  d4.nodes.push_back(node_delta(10, 0, {prop(1, i64(40))}, false));
  ASSERT_TRUE(alone.apply_project_delta(std::move(d4)).has_value());
  types::CancellationToken cancel;
  EXPECT_EQ(*pinned->filter_node_i64(project(1), PropertyId{1}, CompareOp::Eq, 20, cancel),
            std::vector<std::uint32_t>{0});
  EXPECT_EQ(pinned->resident_graph_revision(project(1)), 3u);
  EXPECT_EQ(*alone.filter_node_i64(project(1), PropertyId{1}, CompareOp::Eq, 40, cancel),
            std::vector<std::uint32_t>{0});
  pinned.reset();
  address = alone.resident(project(1)).get();
  auto d5 = delta_at(5);
  d5.nodes.push_back(node_delta(10, 0, {prop(1, i64(50))}, false));
  ASSERT_TRUE(alone.apply_project_delta(std::move(d5)).has_value());
  EXPECT_EQ(alone.resident(project(1)).get(), address);
  EXPECT_EQ(*alone.resident(project(1))->integer_value(0, PropertyId{1}), 50);
}

// A run that fails part way through a resident nobody else holds has changed
// it already: the project is dropped, with its bytes, rather than left half
// laid on, and can be admitted again.
TEST(CpuDelta, AFailurePartWayThroughAnUnsharedResidentDropsIt) {
  CpuBackend backend(DeviceMemoryGovernor(kBig, 0));
  ASSERT_TRUE(backend.admit_project(image_of(three_nodes(), project(1), {1, 1})).has_value());
  ASSERT_TRUE(backend.admit_project(image_of(three_nodes(), project(2), {1, 1})).has_value());
  const auto other = *backend.resident_project_bytes(project(2));
  std::vector<ResidentProjectDelta> run;
  auto d = delta_at(2);
  d.nodes.push_back(node_delta(10, 0, {prop(1, i64(5))}));
  run.push_back(std::move(d));
  auto d2 = delta_at(3);
  d2.nodes.push_back(node_delta(20, 2, {}));  // id 20 lives at row 1
  run.push_back(std::move(d2));
  auto failed = backend.apply_project_deltas(run);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "stable node ID moved to a different CPU resident row");
  EXPECT_EQ(backend.resident(project(1)), nullptr);
  EXPECT_FALSE(backend.resident_bookmark(project(1)).has_value());
  EXPECT_FALSE(backend.resident_graph_revision(project(1)).has_value());
  EXPECT_EQ(persistent(backend), other);
  EXPECT_EQ(backend.governor().ledger_snapshot().staging_bytes, 0u);
  ASSERT_TRUE(backend.admit_project(image_of(three_nodes(), project(1), {1, 3})).has_value());
  EXPECT_EQ(*backend.resident(project(1))->integer_value(0, PropertyId{1}), 1);
  EXPECT_EQ(persistent(backend), other + *backend.resident_project_bytes(project(1)));
}

// Readers that take views and pins while deltas are laid on: each view is
// one moment (delta i sets node 10's value to 1000 + i at revision i, the
// image has 1 at revision 1, and no other row holds such a value), never a
// resident changed under it.
TEST(CpuDelta, ViewsTakenWhileRunsAreLaidOnAreEachOneMoment) {
  CpuBackend backend(DeviceMemoryGovernor(kBig, 0));
  ASSERT_TRUE(backend.admit_project(image_of(three_nodes(), project(1), {1, 1})).has_value());
  constexpr std::uint64_t kLast = 1'000;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> torn{0};
  std::atomic<std::uint64_t> reads{0};
  const auto value_at = [](std::uint64_t revision) {
    return revision == 1 ? std::int64_t{1} : static_cast<std::int64_t>(1000 + revision);
  };
  auto read = [&](bool pin) {
    types::CancellationToken cancel;
    while (!done.load(std::memory_order_acquire)) {
      reads.fetch_add(1, std::memory_order_relaxed);
      if (pin) {
        auto p = backend.pin_project(project(1));
        if (!p) continue;
        const auto revision = (*p)->resident_graph_revision(project(1));
        const auto rows =
            (*p)->filter_node_i64(project(1), PropertyId{1}, CompareOp::Eq, value_at(revision.value_or(0)), cancel);
        if (!rows || *rows != std::vector<std::uint32_t>{0}) torn.fetch_add(1);
      } else {
        const auto r = backend.resident(project(1));
        const auto value = r->integer_value(0, PropertyId{1});
        if (!value || !*value || **value != value_at(r->graph_revision)) torn.fetch_add(1);
      }
    }
  };
  std::thread viewer(read, false);
  std::thread pinner(read, true);
  bool laid = true;
  for (std::uint64_t i = 2; i <= kLast && laid;) {
    // Now and then the readers are let in between two runs.
    if (i % 8 == 0) {
      const std::uint64_t seen = reads.load(std::memory_order_relaxed);
      while (reads.load(std::memory_order_relaxed) < seen + 2) std::this_thread::yield();
    }
    std::vector<ResidentProjectDelta> run;
    const std::uint64_t length = i % 3 == 0 && i < kLast ? 2 : 1;  // some runs of two, laid on as one change
    for (std::uint64_t k = 0; k < length; ++k, ++i) {
      auto d = delta_at(i);
      d.nodes.push_back(node_delta(10, 0, {prop(1, i64(value_at(i)))}, false));
      run.push_back(std::move(d));
    }
    laid = backend.apply_project_deltas(run).has_value();
  }
  done.store(true, std::memory_order_release);
  viewer.join();
  pinner.join();
  EXPECT_TRUE(laid);
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(*backend.resident(project(1))->integer_value(0, PropertyId{1}), value_at(kLast));
}

// The peak reserved for a run covers what laying it on keeps: the trie
// nodes the new resident does not share with the old one (which a reader
// keeps) and the heap blocks it holds beside them. Large runs of each kind a write
// makes: a bulk load's relationships with both ends' adjacency rows, new
// nodes in ascending rows (laid on as one sorted run) and in descending
// ones, and patches of scattered rows over several deltas while a pinned
// view makes the run record its pages.
TEST(CpuDelta, ThePeakReservationCoversWhatARunKeeps) {
  constexpr std::uint32_t kNodes = 20'000;
  // Ids with high bits set, as a writer's origin gives them: deep id keys.
  const auto id_of = [](std::uint64_t i) { return (std::uint64_t{0x5a} << 56) | (i * 2'654'435'761u % 1'000'003); };
  const auto relationships = [&](std::vector<ResidentProjectDelta>& run) {
    auto d = delta_at(2);
    std::map<std::uint32_t, graph::AdjacencyRowDeviceDelta> out, in;
    for (std::uint32_t i = 0; i < 60'000; ++i) {
      graph::EdgeDeviceDelta e;
      e.id = graph::EdgeId{id_of(i)};
      e.row = i;
      e.source = i / 3;
      e.target = static_cast<std::uint32_t>((std::uint64_t{i} * 7'919) % kNodes);
      e.relationship_type = graph::StoreRelationshipTypeId(1);
      auto& o = out[e.source];
      o.row = e.source;
      o.neighbors.push_back(e.target);
      o.edges.push_back(i);
      auto& n = in[e.target];
      n.row = e.target;
      n.neighbors.push_back(e.source);
      n.edges.push_back(i);
      d.relationships.push_back(std::move(e));
    }
    for (auto& [row, a] : out) d.outgoing_adjacency.push_back(std::move(a));
    for (auto& [row, a] : in) d.incoming_adjacency.push_back(std::move(a));
    d.edge_count = 60'000;
    run.push_back(std::move(d));
  };
  const auto new_nodes = [&](bool ascending) {
    return [=](std::vector<ResidentProjectDelta>& run) {
      auto d = delta_at(2);
      for (std::uint32_t i = 0; i < 30'000; ++i) {
        const std::uint32_t k = ascending ? i : 29'999 - i;
        d.nodes.push_back(node_delta(ascending ? (std::uint64_t{1} << 40) + k : id_of(k), kNodes + k,
                                     {prop(1, i64(k)), prop(2, ScalarValue::string("n"))}));
      }
      d.node_count = kNodes + 30'000;
      run.push_back(std::move(d));
    };
  };
  const auto patches = [&](std::vector<ResidentProjectDelta>& run) {
    for (std::uint64_t k = 0; k < 8; ++k) {
      auto d = delta_at(1'001 + k);
      for (std::uint32_t i = 0; i < 4'000; ++i) {
        const std::uint32_t row = static_cast<std::uint32_t>((std::uint64_t{i} * 7'919 + k * 13) % kNodes);
        d.nodes.push_back(node_delta(row + 1, row, {prop(3 + k % 3, i64(i))}, false));
      }
      d.node_count = kNodes;
      run.push_back(std::move(d));
    }
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<ResidentProjectDelta>&)> build;
    bool pinned;
    bool overlaid;  // every node row already in the overlay, whose trie the reader shares
  };
  for (const Case& c : std::vector<Case>{{"a bulk load's relationships", relationships, false, false},
                                         {"new nodes in ascending rows", new_nodes(true), false, false},
                                         {"new nodes in descending rows", new_nodes(false), false, false},
                                         {"patches of scattered rows", patches, false, false},
                                         {"patches of scattered rows, pinned", patches, true, false},
                                         {"patches of scattered overlaid rows", patches, false, true}}) {
    SCOPED_TRACE(c.name);
    std::vector<NodeSpec> specs;
    for (std::uint32_t i = 0; i < kNodes; ++i) specs.push_back({i + 1, {1}, {prop(1, i64(i))}});
    CpuBackend backend(DeviceMemoryGovernor(kBig, 0));
    ASSERT_TRUE(backend.admit_project(image_of(make_snapshot(specs, {}), project(1), {1, 1})).has_value());
    if (c.overlaid) {
      auto d = delta_at(1'000);
      for (std::uint32_t i = 0; i < kNodes; ++i) d.nodes.push_back(node_delta(i + 1, i, {prop(1, i64(-i))}));
      d.node_count = kNodes;
      ASSERT_TRUE(backend.apply_project_delta(std::move(d)).has_value());
    }
    std::vector<ResidentProjectDelta> run;
    c.build(run);
    const auto held = backend.resident(project(1));
    std::unique_ptr<ExecutionBackend> view;
    if (c.pinned) view = *backend.pin_project(project(1));
    const std::uint64_t peak = cpu_delta_peak_bytes(*held, run, false, c.pinned);
    const auto heap = [] {
      const struct mallinfo2 m = mallinfo2();
      return static_cast<std::uint64_t>(m.uordblks + m.hblkhd);
    };
    const std::uint64_t before = heap();
    ASSERT_TRUE(backend.apply_project_deltas(run).has_value());
    std::uint64_t kept = heap() - std::min(heap(), before);
    const auto now = backend.resident(project(1));
    ASSERT_NE(now, held);
    // The trie nodes the new resident does not share with the old one.
    const auto add = [&](const auto& mine, const auto& theirs) {
      for (const graph::ChangedPathNode& n : graph::changed_path_nodes(mine, theirs)) kept += n.this_bytes;
    };
    add(now->node_overlay, held->node_overlay);
    add(now->edge_overlay, held->edge_overlay);
    add(now->out_adjacency_overlay, held->out_adjacency_overlay);
    add(now->in_adjacency_overlay, held->in_adjacency_overlay);
    add(now->node_rows.filed(), held->node_rows.filed());
    add(now->edge_rows.filed(), held->edge_rows.filed());
    EXPECT_LE(kept, peak);
    EXPECT_EQ(backend.governor().ledger_snapshot().staging_bytes, 0u);
  }
}

}  // namespace
}  // namespace qv::execution::cpu_residency_test
