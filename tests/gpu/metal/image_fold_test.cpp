#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "execution/cpu/cpu_backend.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/accelerator/metal_pages/mapping.h"
#include "gpu/accelerator/metal_pages/release_queue.h"
#include "gpu/accelerator/resident_image_fixture.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/resident_rebuild.h"
#include "types/sanitizers.h"

namespace qv::gpu::image_fold_test {
namespace {

using types::ScalarValue;
using namespace resident_image_testing;

// A Metal backend holding a store and the host copy of the graph it shows
// after each committed write.
struct Folding {
  std::unique_ptr<MetalBackend> backend;
  types::ProjectId project;
  types::Rc<graph::GraphSnapshot> store;
  types::Bookmark bookmark{4, 9};
  std::uint64_t revision = 17;

  Folding() {
    backend = *MetalBackend::with_governor(0, execution::DeviceMemoryGovernor(UINT64_MAX, 0));
    store = base_store(300, 900);
    auto image = image_of(store);
    project = image.project_id;
    EXPECT_TRUE(backend->admit_project(std::move(image)));
  }

  // One committed write: a node gained with its first relationship, and
  // relationships added on rows spread over the image and on one hub row
  // growing past its payload span, with a property set, as the writer
  // sends them.
  types::Result<void> write(std::uint32_t step) {
    execution::ResidentProjectDelta d = next_delta();
    const auto n = static_cast<std::uint32_t>(store->node_ids.size());
    const auto m = static_cast<std::uint32_t>(store->edge_ids.size());
    d.node_count = n + 1;
    d.nodes.push_back(node(n, 70'000 + step, {step % 3}, {prop(2, ScalarValue::integer(-step))}));
    d.nodes.push_back(
        node(step, store->node_ids[step].value, {}, {prop(2, ScalarValue::integer(step * 11))}, true, false));
    std::uint32_t e = m;
    d.relationships.push_back(edge(e, 80'000 + e, n, step));
    ++e;
    for (std::uint32_t k = 0; k < 8; ++k) {
      d.relationships.push_back(edge(e, 80'000 + e, (step * 37 + k * 41) % n, (k * 53 + 5) % n));
      ++e;
    }
    d.relationships.push_back(edge(e, 80'000 + e, 1, step + 2));
    ++e;
    d.edge_count = e;
    adjacency_of(*store, d);
    return commit(std::move(d));
  }

  execution::ResidentProjectDelta next_delta() {
    execution::ResidentProjectDelta d;
    d.project = project;
    d.bookmark = types::Bookmark{4, bookmark.index + 1};
    d.graph_revision = revision + 1;
    d.node_count = store->node_ids.size();
    d.edge_count = store->edge_ids.size();
    return d;
  }

  types::Result<void> commit(execution::ResidentProjectDelta d) {
    auto after = QV_TRY(snapshot_after_delta(*store, d));
    QV_CHECK(backend->apply_project_delta(d));
    store = after;
    bookmark = d.bookmark;
    revision = d.graph_revision;
    return {};
  }

  // What the server hands a compaction: a capture of the committed graph,
  // at the server's applied bookmark (`ahead` entries of other projects
  // past this one's last write).
  execution::ResidentProjectImage capture(std::uint64_t ahead = 0) const {
    auto image = image_of(store);
    image.bookmark = types::Bookmark{bookmark.term, bookmark.index + ahead};
    return image;
  }

  // A fresh build of the committed graph.
  GpuResident fresh() const {
    auto built = GpuResident::upload(capture(0), strict_metal());
    EXPECT_TRUE(built) << built.error().message();
    return std::move(*built);
  }

  std::shared_ptr<const GpuResident> image() const { return backend->device_image(project); }
};

// A fold as the server makes it: the upload staged first (outside its
// exclusive locks), then published by the compaction. False from the
// staging: no room, nothing is compacted.
types::Result<bool> fold(Folding& f, execution::ResidentProjectImage capture) {
  if (!QV_TRY(f.backend->stage_compaction(capture))) return false;
  return f.backend->compact_project(std::move(capture));
}

bool has_overlay_rows(const GpuResident& image) {
  return !image.outgoing_overlay.rows.empty() || !image.incoming_overlay.rows.empty();
}

void expect_no_overlay(const GpuResident& image, const std::string& what) {
  for (const ResidentCsrOverlay* o : {&image.outgoing_overlay, &image.incoming_overlay}) {
    EXPECT_TRUE(o->rows.empty()) << what;
    EXPECT_FALSE(o->words.has_value()) << what;
    EXPECT_TRUE(o->pending.empty()) << what;
  }
}

// What the basic operators answer over the project: label scans, an
// integer filter and both expansions from every row.
struct Answers {
  std::vector<std::vector<std::uint32_t>> scans;
  std::vector<std::uint32_t> filtered;
  std::vector<execution::ResidentTriple> out, in;
  friend bool operator==(const Answers&, const Answers&) = default;
};

Answers answers(const Folding& f) {
  Answers a;
  const types::CancellationToken cancel;
  const auto& b = *f.backend;
  for (std::uint64_t label = 0; label < 4; ++label) {
    auto scan = b.scan_nodes(f.project, types::LabelId{label}, types::LayerMask::all(), cancel);
    EXPECT_TRUE(scan) << scan.error().message();
    a.scans.push_back(scan ? *scan : std::vector<std::uint32_t>{});
  }
  auto filtered = b.filter_node_i64(f.project, types::PropertyId{2}, execution::CompareOp::Less, 0, cancel);
  EXPECT_TRUE(filtered) << filtered.error().message();
  if (filtered) a.filtered = *filtered;
  std::vector<std::uint32_t> rows(f.store->node_ids.size());
  for (std::uint32_t r = 0; r < rows.size(); ++r) rows[r] = r;
  auto out = b.expand_project_out(f.project, rows, cancel);
  auto in = b.expand_project_in(f.project, rows, cancel);
  EXPECT_TRUE(out && in);
  if (out) a.out = *out;
  if (in) a.in = *in;
  return a;
}

// After a run of writes with overlay rows, the fold publishes a generation
// that equals a fresh build and answers as before, whether the capture
// shows the image's graph (at its bookmark or a later one) or was taken
// before its last writes; a reader holding the old generation keeps it
// whole; and the folded one is the base of the writes after it, patched or
// rebuilt. A capture of the graph after one of the kept deltas is uploaded
// as it is and the deltas after it patched on (their overlay rows left for
// the next fold); one from before a rebuild shows no kept delta's graph,
// and the kept deltas are merged on the host and uploaded.
enum class Capture { OfTheImage, AheadOfIt, BeforeTheLastWrite, TwoWritesBehind, BeforeARebuild };

void fold_and_write_on(Capture taken) {
  Folding f;
  std::optional<execution::ResidentProjectImage> capture;
  for (std::uint32_t step = 0; step < 6; ++step) {
    if ((taken == Capture::BeforeTheLastWrite && step == 5) || (taken == Capture::TwoWritesBehind && step == 4) ||
        (taken == Capture::BeforeARebuild && step == 4)) {
      capture = f.capture();
    }
    if (taken == Capture::BeforeARebuild && step == 4) {
      // A value into a column of another kind: rebuilt, not patched.
      auto d = f.next_delta();
      d.nodes.push_back(node(1, f.store->node_ids[1].value, {1}, {prop(12, ScalarValue::integer(3))}, true, false));
      ASSERT_TRUE(f.commit(std::move(d)));
      continue;
    }
    ASSERT_TRUE(f.write(step)) << step;
  }
  if (!capture) capture = f.capture(taken == Capture::AheadOfIt ? 3 : 0);
  const std::uint64_t patched_on =
      taken == Capture::BeforeTheLastWrite ? 1 : (taken == Capture::TwoWritesBehind ? 2 : 0);
  const std::shared_ptr<const GpuResident> held = f.image();
  ASSERT_TRUE(held && has_overlay_rows(*held));
  const Answers before = answers(f);
  ASSERT_FALSE(before.out.empty());

  testing::reset_fold_counts();
  auto folded = fold(f, std::move(*capture));
  ASSERT_TRUE(folded) << folded.error().message();
  EXPECT_TRUE(*folded);
  const testing::FoldCounts counts = testing::fold_counts();
  EXPECT_EQ(counts.published, 1u);
  EXPECT_EQ(counts.behind, patched_on > 0 ? 1u : 0u);
  EXPECT_EQ(counts.patched_at_staging, patched_on);
  EXPECT_EQ(counts.merged, taken == Capture::BeforeARebuild ? 1u : 0u);
  std::shared_ptr<const GpuResident> now = f.image();
  ASSERT_TRUE(now);
  EXPECT_NE(now, held);
  if (patched_on > 0) {
    EXPECT_TRUE(has_overlay_rows(*now));
  } else {
    expect_no_overlay(*now, "folded");
  }
  GpuResident fresh = f.fresh();
  {
    GpuResident copy = *now;
    expect_same_image(copy, fresh, "folded");
  }
  EXPECT_EQ(answers(f), before);
  EXPECT_EQ(f.backend->resident_graph_revision(f.project), f.revision);
  EXPECT_EQ(f.backend->resident_bookmark(f.project), f.bookmark);

  // The generation a reader held is untouched: same graph, overlay intact.
  EXPECT_TRUE(has_overlay_rows(*held));
  GpuResident old = *held;
  expect_same_image(old, fresh, "held generation");

  // A second fold has nothing left to fold on the device (the host
  // reference takes the capture again), or folds the writes patched on.
  auto again = fold(f, f.capture());
  ASSERT_TRUE(again) << again.error().message();
  if (patched_on > 0) {
    EXPECT_NE(f.image(), now);
    expect_no_overlay(*f.image(), "folded again");
    GpuResident refolded = *f.image();
    expect_same_image(refolded, fresh, "folded again");
    EXPECT_EQ(answers(f), before);
  } else {
    EXPECT_EQ(f.image(), now);
  }
  // Refolded, `now` is a third generation: let go (with its copy above),
  // so that a rebuild below has room under the thread sanitizer too.
  now.reset();
  metal_pages::drain_releases();

  struct After {
    std::string what;
    std::function<types::Result<void>(Folding&)> write;
  };
  const std::vector<After> afters = {
      {"a patched write", [](Folding& g) { return g.write(6); }},
      {"a write the patch declines",
       [](Folding& g) {
         // A value into a column of another kind rebuilds from the folded base.
         auto d = g.next_delta();
         d.nodes.push_back(node(1, g.store->node_ids[1].value, {1}, {prop(12, ScalarValue::integer(3))}, true, false));
         return g.commit(std::move(d));
       }},
  };
  for (const After& a : afters) {
    auto wrote = a.write(f);
    ASSERT_TRUE(wrote) << a.what << ": " << wrote.error().message();
    GpuResident next = *f.image();
    GpuResident built = f.fresh();
    expect_same_image(next, built, a.what + " after the fold");
  }
}

TEST(ImageFold, AFoldEqualsAFreshBuildAndAnswersAsBefore) {
  const std::pair<Capture, const char*> captures[] = {
      {Capture::OfTheImage, "a capture of the image's graph"},
      {Capture::AheadOfIt, "a capture of it at a later bookmark"},
      {Capture::BeforeTheLastWrite, "a capture before the last write"},
      {Capture::TwoWritesBehind, "a capture two writes behind"},
      {Capture::BeforeARebuild, "a capture from before a rebuild"},
  };
  for (const auto& [taken, what] : captures) {
    SCOPED_TRACE(what);
    fold_and_write_on(taken);
  }
}

// A fold that fails part way leaves the published generation, answering as
// before, and is taken once it can be. Without room for a second image
// beside the published one it is not taken (false, not an error, which
// would have the image rebuilt, needing the same room); a failing upload is
// an error.
TEST(ImageFold, AFailedFoldLeavesThePublishedGeneration) {
  struct Failure {
    std::string what;
    std::function<std::function<void()>(Folding&)> inject;  // returns the undo
    bool error;
  };
  const std::vector<Failure> failures = {
      {"no room beside the published image",
       [](Folding& f) -> std::function<void()> {
         // Every byte the governor has left is held by a query's scratch.
         auto held = std::make_shared<std::optional<execution::ScratchReservation>>();
         auto r = f.backend->reserve_query_scratch(f.backend->available_query_scratch_bytes());
         EXPECT_TRUE(r);
         if (r) held->emplace(std::move(*r));
         return [held] { held->reset(); };
       },
       false},
      {"the upload's allocations fail",
       [](Folding&) -> std::function<void()> {
         metal_pages::testing::set_next_roots(UINT64_MAX, UINT64_MAX);
         // Past every identity drawn so far, so none is drawn twice.
         return [] { metal_pages::testing::set_next_roots(1ull << 62, 1ull << 62); };
       },
       true},
  };
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.what);
    Folding f;
    for (std::uint32_t step = 0; step < 4; ++step) ASSERT_TRUE(f.write(step)) << step;
    const std::shared_ptr<const GpuResident> published = f.image();
    const Answers before = answers(f);
    const std::function<void()> undo = failure.inject(f);
    auto folded = fold(f, f.capture());
    undo();
    if (failure.error) {
      EXPECT_FALSE(folded);
    } else {
      ASSERT_TRUE(folded) << folded.error().message();
      EXPECT_FALSE(*folded);
    }
    EXPECT_EQ(f.image(), published);
    EXPECT_TRUE(has_overlay_rows(*f.image()));
    EXPECT_EQ(answers(f), before);
    EXPECT_EQ(f.backend->resident_graph_revision(f.project), f.revision);
    // Nothing of the failed fold is left behind: a write still patches,
    // and the fold then takes.
    ASSERT_TRUE(f.write(4));
    auto again = fold(f, f.capture());
    ASSERT_TRUE(again && *again) << (again ? "" : again.error().message());
    expect_no_overlay(*f.image(), "after the failure");
    GpuResident now = *f.image();
    GpuResident fresh = f.fresh();
    expect_same_image(now, fresh, "folded after the failure");
  }
}

// A fresh upload has nothing to fold: the device keeps its generation.
TEST(ImageFold, AFreshImageIsLeftAsItIs) {
  Folding f;
  const auto image = f.image();
  auto folded = fold(f, f.capture());
  ASSERT_TRUE(folded) << folded.error().message();
  EXPECT_EQ(f.image(), image);
}

// A staged fold is published onto the generation it was staged from, or
// onto one patched from it once the deltas laid on meanwhile are patched
// onto it too; otherwise (a
// rebuild came between, or the staging is discarded) the device image is
// not folded this time (no upload is made under the compaction) and the
// staged generation is freed. Either way the governor then holds what a
// backend holds that folded where this one staged (published) or never
// staged (not), after the same writes; the image equals a fresh build, a
// reader holding the generation before it keeps it whole, and the next
// staged fold takes.
TEST(ImageFold, AStagedFoldRacingDeltas) {
  enum class Write { Patched, Declined };
  struct Between {
    std::string what;
    std::vector<Write> after;  // laid on between staging and compaction
    bool compact;              // else the staging is discarded
    bool behind;               // the capture is from before the last write (the fold laid on the source)
    bool published;
  };
  const Write P = Write::Patched, D = Write::Declined;
  const std::vector<Between> cases = {
      {"a delta laid on between staging and compaction", {P}, true, false, true},
      {"a delta laid on after staging from an older capture", {P}, true, true, true},
      {"three deltas laid on between staging and compaction", {P, P, P}, true, false, true},
      {"three deltas after staging from an older capture", {P, P, P}, true, true, true},
      {"a delta the patch declines (rebuilt) after a patched one", {P, D}, true, false, false},
      {"a declined delta, then a patched one", {D, P}, true, false, false},
      {"a delta laid on, then the staging discarded", {P}, false, false, false},
      {"the staging discarded", {}, false, false, false},
  };
  for (const Between& c : cases) {
    SCOPED_TRACE(c.what);
    Folding f;
    Folding twin;  // the same writes; folded where f staged when f's fold is published, else never staged
    std::optional<execution::ResidentProjectImage> older, twin_older;
    for (std::uint32_t step = 0; step < 5; ++step) {
      if (c.behind && step == 4) {
        older = f.capture();
        twin_older = twin.capture();
      }
      ASSERT_TRUE(f.write(step)) << step;
      ASSERT_TRUE(twin.write(step)) << step;
    }
    std::uint32_t step = 5;
    const auto write = [&step](Folding& g, Write w) -> types::Result<void> {
      ++step;
      if (w == Write::Patched) return g.write(step - 1);
      // A value into a column of another kind: rebuilt, not patched.
      auto d = g.next_delta();
      d.nodes.push_back(node(1, g.store->node_ids[1].value, {1}, {prop(12, ScalarValue::integer(3))}, true, false));
      return g.commit(std::move(d));
    };
    std::shared_ptr<const GpuResident> published = f.image();
    const std::uint64_t free_before = f.backend->available_query_scratch_bytes();
    execution::ResidentProjectImage capture = older ? *older : f.capture();
    execution::ResidentProjectImage twin_capture = twin_older ? *twin_older : twin.capture();
    const std::vector<Write>& laid = c.after;
    if (c.published) {
      auto twin_folded = fold(twin, std::move(twin_capture));
      ASSERT_TRUE(twin_folded && *twin_folded);
    }
    for (const Write w : laid) ASSERT_TRUE(write(twin, w));
    if (c.compact && !c.published) {
      ASSERT_TRUE(twin.backend->compact_project(std::move(twin_capture)));
    }
    step = 5;
    testing::reset_fold_counts();
    auto staged = f.backend->stage_compaction(capture);
    ASSERT_TRUE(staged && *staged) << (staged ? "" : staged.error().message());
    // Staged beside the published generation, which is untouched.
    EXPECT_EQ(f.image(), published);
    EXPECT_LT(f.backend->available_query_scratch_bytes(), free_before);
    bool no_room = false;
    for (const Write w : laid) {
      auto wr = write(f, w);
      // Under the thread sanitizer's shadow there is no address space for a
      // rebuild's columns beside the published and the staged generations.
      if (QV_TSAN && !wr && wr.error().code() == types::ErrorCode::GpuAdmissionFailure) {
        no_room = true;
        break;
      }
      ASSERT_TRUE(wr) << wr.error().message();
    }
    if (no_room) continue;
    std::shared_ptr<const GpuResident> before = f.image();
    if (c.compact) {
      auto compacted = f.backend->compact_project(std::move(capture));
      ASSERT_TRUE(compacted) << compacted.error().message();
    } else {
      f.backend->discard_staged_compaction(f.project);
    }
    const testing::FoldCounts counts = testing::fold_counts();
    EXPECT_EQ(counts.staged, 1u);
    EXPECT_EQ(counts.published, c.published ? 1u : 0u);
    EXPECT_EQ(counts.dropped, c.published ? 0u : 1u);
    EXPECT_EQ(counts.caught_up, c.published && !laid.empty() ? 1u : 0u);
    if (c.published) {
      EXPECT_EQ(counts.deltas_patched, laid.size());
    }
    GpuResident fresh = f.fresh();
    if (c.published) {
      EXPECT_NE(f.image(), before);
      // The generation a reader held is untouched.
      GpuResident old = *before;
      expect_same_image(old, fresh, "the held generation");
    } else {
      EXPECT_EQ(f.image(), before);
      // Still the patched generation, unless the last write was rebuilt.
      if (!laid.empty() && laid.back() == Write::Patched) {
        EXPECT_TRUE(has_overlay_rows(*f.image()));
      }
    }
    published.reset();
    before.reset();
    metal_pages::drain_releases();
    EXPECT_EQ(f.backend->available_query_scratch_bytes(), twin.backend->available_query_scratch_bytes());
    GpuResident now = *f.image();
    expect_same_image(now, fresh, c.published ? "published" : "not folded");
    EXPECT_EQ(answers(f), answers(twin));
    EXPECT_EQ(f.backend->resident_graph_revision(f.project), f.revision);
    EXPECT_EQ(f.backend->resident_bookmark(f.project), f.bookmark);
    EXPECT_EQ(f.image()->bookmark, f.bookmark);

    auto again = fold(f, f.capture());
    ASSERT_TRUE(again && *again) << (again ? "" : again.error().message());
    expect_no_overlay(*f.image(), "folded after");
    GpuResident folded = *f.image();
    GpuResident rebuilt = f.fresh();
    expect_same_image(folded, rebuilt, "folded after");
    EXPECT_EQ(answers(f), answers(twin));
  }
}

// A fold's upload runs beside the device's statements: a read and writes
// made on another thread while it uploads take the published generation
// (the staging does not hold the device gate), the writes are patched
// onto the fold at its compaction, or it is freed where a rebuild or an
// eviction came between; the image then equals a fresh build.
TEST(ImageFold, ReadsAndWritesDuringAFoldsUpload) {
  enum class During { Read, PatchedWrite, ReadWriteRead, DeclinedWrite, Evicted };
  struct Case {
    std::string what;
    During during;
    bool published;
    std::uint64_t patched;  // deltas patched onto the fold
  };
  const std::vector<Case> cases = {
      {"a read", During::Read, true, 0},
      {"a patched write", During::PatchedWrite, true, 1},
      {"a read, a write, a read", During::ReadWriteRead, true, 1},
      {"a write the patch declines (rebuilt)", During::DeclinedWrite, false, 0},
      {"the project evicted", During::Evicted, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folding f;
    for (std::uint32_t step = 0; step < 5; ++step) ASSERT_TRUE(f.write(step)) << step;
    const Answers before = answers(f);
    const std::shared_ptr<const GpuResident> published = f.image();
    execution::ResidentProjectImage capture = f.capture();
    bool gated = false, ran = false;
    std::optional<Answers> read_first, read_last;
    std::optional<types::Error> failed;
    testing::on_fold_upload([&] {
      gated = f.backend->gate().held_by_me() != 0;
      if (gated) return;  // another thread would wait for it
      std::thread other([&] {
        const auto done = [&](types::Result<void> r) {
          if (!r && !failed) failed = r.error();
        };
        if (c.during == During::Read || c.during == During::ReadWriteRead) read_first = answers(f);
        if (c.during == During::PatchedWrite || c.during == During::ReadWriteRead) done(f.write(5));
        if (c.during == During::DeclinedWrite) {
          auto d = f.next_delta();
          d.nodes.push_back(node(1, f.store->node_ids[1].value, {1}, {prop(12, ScalarValue::integer(3))}, true, false));
          done(f.commit(std::move(d)));
        }
        if (c.during == During::Evicted) done(f.backend->evict_project(f.project));
        if (c.during == During::ReadWriteRead) read_last = answers(f);
        ran = true;
      });
      other.join();
    });
    testing::reset_fold_counts();
    auto staged = f.backend->stage_compaction(capture);
    testing::on_fold_upload({});
    ASSERT_TRUE(staged && *staged) << (staged ? "" : staged.error().message());
    EXPECT_FALSE(gated) << "the upload held the device gate";
    ASSERT_TRUE(ran);
    if (failed) {
      // Under the thread sanitizer's shadow a rebuild beside the published
      // and the staged generations may find no address space.
      if (QV_TSAN && failed->code() == types::ErrorCode::GpuAdmissionFailure) continue;
      FAIL() << failed->message();
    }
    if (read_first) {
      EXPECT_EQ(*read_first, before);
    }
    if (c.during == During::Evicted) {
      // Staged for an image no longer there: freed, not kept.
      const testing::FoldCounts counts = testing::fold_counts();
      EXPECT_EQ(counts.staged, 1u);
      EXPECT_EQ(counts.dropped, 1u);
      EXPECT_FALSE(f.image());
      continue;
    }
    const std::shared_ptr<const GpuResident> laid = f.image();
    auto compacted = f.backend->compact_project(std::move(capture));
    ASSERT_TRUE(compacted) << compacted.error().message();
    const testing::FoldCounts counts = testing::fold_counts();
    EXPECT_EQ(counts.published, c.published ? 1u : 0u);
    EXPECT_EQ(counts.dropped, c.published ? 0u : 1u);
    EXPECT_EQ(counts.deltas_patched, c.patched);
    if (c.published) {
      EXPECT_NE(f.image(), laid);
    }
    GpuResident fresh = f.fresh();
    GpuResident now = *f.image();
    expect_same_image(now, fresh, "after the compaction");
    if (c.published && c.patched == 0) {
      expect_no_overlay(*f.image(), "folded");
    }
    // The generation published before the fold, still held, is whole.
    GpuResident old = *published;
    EXPECT_TRUE(has_overlay_rows(old));
    if (c.during == During::Read) {
      expect_same_image(old, fresh, "the held generation");
    }
    if (read_last) {
      EXPECT_EQ(*read_last, answers(f));
    }
    if (c.during == During::Read) {
      EXPECT_EQ(answers(f), before);
    }
  }
}

// The memory ledger counts each copy of a delta's node entries once: a
// block the host reference keeps as a run of its overlay is counted there
// and not again with the device image that keeps the delta; entries the
// reference copies out (a patch among them) are the image's to count; and
// once the reference compacts, what the image still keeps is counted with
// it, whether the image was folded (and caught up) or not, and by the
// generation a later delta makes. The Metal
// backend's ledger is set against a CPU backend given the same writes: it
// holds that backend's bytes, the device image's and what the image keeps.
TEST(ImageFold, TheLedgerCountsEachNodeBlockOnce) {
  enum class Then { Nothing, CompactedNotFolded, Folded, FoldedAndCaughtUp };
  struct Case {
    std::string what;
    std::vector<bool> with_patch;  // one bulk delta each; true: a patch of a held node in it
    Then then;
  };
  const std::vector<Case> cases = {
      {"new nodes", {false, false, false}, Then::Nothing},
      {"new nodes with a patch", {false, true}, Then::Nothing},
      {"then compacted without the device's fold", {false, true, false}, Then::CompactedNotFolded},
      {"then folded", {false, true}, Then::Folded},
      {"then folded, new nodes laid on between staging and compaction", {false}, Then::FoldedAndCaughtUp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folding f;
    execution::CpuBackend twin(execution::DeviceMemoryGovernor(UINT64_MAX, 0));
    ASSERT_TRUE(twin.admit_project(image_of(f.store)));
    // What the Metal backend holds beyond the twin and its device image.
    const auto kept = [&] {
      metal_pages::drain_releases();
      return twin.available_query_scratch_bytes() - f.backend->available_query_scratch_bytes() -
             f.image()->resident_bytes;
    };
    const std::uint64_t at_admission = kept();
    std::uint32_t step = 0;
    const auto bulk = [&](bool with_patch) -> types::Result<std::uint64_t> {
      execution::ResidentProjectDelta d = f.next_delta();
      const auto first = static_cast<std::uint32_t>(f.store->node_ids.size());
      if (with_patch) {
        d.nodes.push_back(node(1, f.store->node_ids[1].value, {}, {prop(2, ScalarValue::integer(step))}, true, false));
      }
      for (std::uint32_t k = 0; k < 6; ++k) {
        d.nodes.push_back(node(first + k, 90'000 + first + k, {k % 3}, {prop(2, ScalarValue::integer(k + step))}));
      }
      d.node_count = first + 6;
      ++step;
      const std::uint64_t bytes = d.staging_bytes();
      QV_CHECK(twin.apply_project_delta(d));
      QV_CHECK(f.commit(std::move(d)));
      return bytes;
    };
    std::uint64_t all = 0, copied_out = 0;
    for (const bool with_patch : c.with_patch) {
      auto bytes = bulk(with_patch);
      ASSERT_TRUE(bytes) << bytes.error().message();
      all += *bytes;
      if (with_patch) copied_out += *bytes;
    }
    EXPECT_EQ(kept() - at_admission, copied_out) << "laid on";
    if (c.then == Then::Nothing) continue;
    execution::ResidentProjectImage capture = f.capture();
    execution::ResidentProjectImage twin_capture = f.capture();
    std::uint64_t after = c.then == Then::CompactedNotFolded ? all : 0;
    if (c.then != Then::CompactedNotFolded) {
      auto staged = f.backend->stage_compaction(capture);
      ASSERT_TRUE(staged && *staged);
    }
    if (c.then == Then::FoldedAndCaughtUp) {
      // The reference compacts by laying its own copy of what came after
      // the capture again: the image's block is then its alone.
      auto bytes = bulk(false);
      ASSERT_TRUE(bytes) << bytes.error().message();
      after = *bytes;
    }
    testing::reset_fold_counts();
    auto compacted = f.backend->compact_project(std::move(capture));
    ASSERT_TRUE(compacted) << compacted.error().message();
    auto twin_compacted = twin.compact_project(std::move(twin_capture));
    ASSERT_TRUE(twin_compacted) << twin_compacted.error().message();
    EXPECT_EQ(testing::fold_counts().published, c.then == Then::CompactedNotFolded ? 0u : 1u);
    EXPECT_EQ(kept() - at_admission, after) << "compacted";
    GpuResident now = *f.image();
    GpuResident fresh = f.fresh();
    expect_same_image(now, fresh, "compacted");
    // The generation a later delta makes takes over what the compacted
    // one counted beside its account, which goes with it.
    auto later = bulk(false);
    ASSERT_TRUE(later) << later.error().message();
    EXPECT_EQ(kept() - at_admission, after) << "laid on after the compaction";
  }
}

// With the patching of later deltas switched off, a fold is published only
// onto the generation it was staged from, as before.
TEST(ImageFold, AStagedFoldIsNotCaughtUpWhenSwitchedOff) {
  Folding f;
  for (std::uint32_t step = 0; step < 5; ++step) ASSERT_TRUE(f.write(step)) << step;
  testing::catch_up_folds(false);
  testing::reset_fold_counts();
  execution::ResidentProjectImage capture = f.capture();
  auto staged = f.backend->stage_compaction(capture);
  ASSERT_TRUE(staged && *staged);
  ASSERT_TRUE(f.write(5));
  const auto before = f.image();
  auto compacted = f.backend->compact_project(std::move(capture));
  testing::catch_up_folds(true);
  ASSERT_TRUE(compacted) << compacted.error().message();
  EXPECT_EQ(f.image(), before);
  EXPECT_EQ(testing::fold_counts().dropped, 1u);
  GpuResident now = *f.image();
  GpuResident fresh = f.fresh();
  expect_same_image(now, fresh, "not folded");
}

}  // namespace
}  // namespace qv::gpu::image_fold_test
