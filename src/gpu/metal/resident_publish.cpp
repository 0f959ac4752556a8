// Committed deltas reaching the device image: staged as a new generation
// beside the published one and published only when every step succeeded.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "execution/backend/node_delta_lists.h"
#include "graph/persistent/node_pool_ahead.h"
#include "gpu/accelerator/metal_pages/release_queue.h"
#include "gpu/accelerator/metal_pages/write_pages.h"
#include "gpu/accelerator/resident_delta.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/resident_rebuild.h"
#include "types/saturating.h"

namespace qv::gpu {

using types::ErrorCode;
using types::fail;
using types::Result;
using types::sat_add;
using types::sat_mul;

namespace {

// Peak staging of one patch: the delta's own bytes four times over and a
// bound for the host copy of each replaced adjacency row's direction.
std::uint64_t patch_staging_bytes(const execution::ResidentProjectDelta& delta, std::uint64_t delta_bytes) {
  const std::uint64_t rows = delta.outgoing_adjacency.size() + delta.incoming_adjacency.size();
  return sat_add(sat_mul(4, delta_bytes), sat_mul(128 * 1024, std::min<std::uint64_t>(rows, 64)));
}

// A replaced generation nothing else holds: its account is given back here,
// as when it was dropped here, and its memory freed in the background (at
// most a few generations wait, see release_queue.h). One a reader still
// holds is dropped here and freed by its last holder, as before.
//
// The next generation's map nodes come from the node pool: after the drop
// the pool's next pages are faulted in too (see release_queue.h).
template <typename Image>
struct Retired {
  std::shared_ptr<const Image> image;
  ~Retired() {
    image.reset();
    // Else nothing is populated: this thread is one a staging may wait for.
    std::shared_ptr<const void> nothing;
    metal_pages::drop_after_hold_then_fault_pool(nothing);
  }
};
template <typename Image>
void retire(std::shared_ptr<const Image> replaced) {
  if (!replaced || replaced.use_count() != 1) return;
  const_cast<Image&>(*replaced).account.release();
  replaced->blocks.kept_account.reset();
  std::shared_ptr<Retired<Image>> retired;
  try {
    retired = std::make_shared<Retired<Image>>();
  } catch (const std::bad_alloc&) {
    metal_pages::release_later(std::move(replaced));
    return;
  }
  retired->image = std::move(replaced);
  metal_pages::release_later(std::move(retired));
}

// The node entries moved into one shared block: the generation keeps the
// delta for a later fold while the host reference lays the same entries on
// its overlay, and both hold the block instead of a copy each.
std::atomic<bool> copy_entries{false};

std::atomic<bool> catching_up{true};
std::atomic<bool> staging_under_gate{false};

std::function<void()>& fold_upload_hook() {
  static std::function<void()> hook;
  return hook;
}
// Longer than the gap between two statements of a load through Python.
std::atomic<std::int64_t> pause_ms{250};

struct FoldCounters {
  std::atomic<std::uint64_t> staged{0}, published{0}, caught_up{0}, dropped{0}, deltas_patched{0}, upload_us{0},
      merged{0}, behind{0}, patched_at_staging{0};
};
FoldCounters fold_counters;

void count(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

void share_node_entries(execution::ResidentProjectDelta& delta) {
  if (delta.node_block || delta.nodes.empty() || copy_entries.load(std::memory_order_relaxed)) return;
  delta.node_block = execution::shared_node_list(std::move(delta.nodes));
  delta.nodes.clear();
}

}  // namespace

Result<execution::ResidentProjectImage> MetalBackend::folded_source(
    const DeviceImage& current, const execution::ResidentProjectDelta* delta) const {
  static const graph::GraphSnapshot kEmpty;
  const graph::GraphSnapshot& base = current.source->graph ? *current.source->graph : kEmpty;
  // The deltas patched in since the source, oldest first, then this one.
  std::vector<const execution::ResidentProjectDelta*> chain;
  for (const PatchedDeltas* p = current.patched.get(); p != nullptr; p = p->previous.get()) chain.push_back(&p->delta);
  std::reverse(chain.begin(), chain.end());
  if (delta != nullptr) chain.push_back(delta);
  execution::ResidentProjectImage next = *current.source;
  if (chain.empty()) return next;
  if (chain.size() == 1) {
    next.graph = QV_TRY(snapshot_after_delta(base, *chain.front()));
  } else {
    next.graph = QV_TRY(snapshot_after_delta(base, merged_deltas(chain)));
  }
  next.bookmark = chain.back()->bookmark;
  // Rebuilt from the new id columns.
  next.node_rows = {};
  next.edge_rows = {};
  return next;
}

Result<std::shared_ptr<const MetalBackend::DeviceImage>> MetalBackend::rebuild_after(
    const DeviceImage& current, const execution::ResidentProjectDelta& delta) const {
  execution::ResidentProjectImage next = QV_TRY(folded_source(current, &delta));
  // The rebuilt host snapshot is the backend's own (the host reference keeps
  // its base and overlays): counted with the image.
  const std::uint64_t host_bytes = next.graph->resident_bytes();
  // The folded source keeps the vector columns it was uploaded with.
  return build_image(std::move(next), host_bytes, current.vectors_behind || !delta.vectors.empty());
}

Result<std::shared_ptr<const MetalBackend::DeviceImage>> MetalBackend::patch_after(
    const DeviceImage& current, const execution::ResidentProjectDelta& delta) const {
  std::optional<metal_pages::WritePages>& capture = metal_pages::write_capture();
  if (capture) return fail(ErrorCode::Internal, "nested Metal native write capture");
  // A walk of every value the delta holds: taken once.
  const std::uint64_t node_bytes = delta.node_staging_bytes();
  const std::uint64_t delta_bytes = sat_add(node_bytes, delta.staging_bytes_besides_nodes());
  auto staging = governor_.reserve_staging(patch_staging_bytes(delta, delta_bytes));
  if (!staging) return std::shared_ptr<const DeviceImage>();  // the rebuild reserves its own
  // Every write of the staging is copy-on-write: readers of the published
  // generation may hold any of its pages.
  capture.emplace(false);
  metal_pages::Capture taken;  // dropped without commit on every early return
  StagedDelta staged = QV_TRY(stage_delta(*current.image, delta, tensor::Device::metal(device_)));
  if (!staged.image) return std::shared_ptr<const DeviceImage>();
  device_.synchronize();
  std::shared_ptr<const GpuResident> gpu = std::make_shared<GpuResident>(std::move(*staged.image));
  const std::uint64_t count = (current.patched ? current.patched->count : 0) + 1;
  std::shared_ptr<const execution::ResidentProjectImage> source = current.source;
  std::shared_ptr<const PatchedDeltas> patched;
  std::uint64_t host_bytes = 0;
  DeviceImage::KeptBlocks blocks;
  if (count > kPatchedDeltasKept) {
    // The kept deltas are laid on the source in one host pass, so that
    // what a rebuild needs stays bounded.
    source = std::make_shared<const execution::ResidentProjectImage>(QV_TRY(folded_source(current, &delta)));
    host_bytes = source->graph->resident_bytes();
  } else {
    patched = std::make_shared<const PatchedDeltas>(PatchedDeltas{current.patched, delta, count});
    // A block the host reference keeps is counted there alone; the blocks
    // recounted on `current` are in this generation's account.
    const std::uint64_t shared_block = delta.node_block_kept_as_run(governor_.holds_shared_pin()) ? node_bytes : 0;
    host_bytes = sat_add(sat_add(current.host_bytes, current.blocks.recounted), delta_bytes - shared_block);
    blocks.uncounted = sat_add(current.blocks.uncounted, shared_block);
  }
  auto account = QV_TRY(
      governor_.reserve_shared(execution::SharedMemoryClass::GraphMemory, sat_add(gpu->resident_bytes, host_bytes)));
  if (!metal_pages::write_capture()) return fail(ErrorCode::Internal, "Metal native write capture was lost");
  metal_pages::write_capture()->commit();
  return std::make_shared<const DeviceImage>(
      DeviceImage{std::move(gpu), std::move(account), std::move(source), std::move(patched), host_bytes,
                  current.vectors_behind || !delta.vectors.empty(), true, std::move(blocks)});
}

void MetalBackend::recount_kept_blocks(const DeviceImage& image) const {
  DeviceImage::KeptBlocks& b = image.blocks;
  if (b.uncounted == 0) return;
  const std::uint64_t total = sat_add(b.recounted, b.uncounted);
  auto account = governor_.reserve_shared(execution::SharedMemoryClass::GraphMemory, total);
  // No room: they stay uncounted until the image's next fold or rebuild
  // lets them go.
  if (!account) return;
  b.kept_account.reset();
  b.kept_account.emplace(std::move(*account));
  b.recounted = total;
  b.uncounted = 0;
}

// The device image reports the bookmark its host reference reports, as
// the reference moves with other projects' commits and held deltas. Only
// an image nobody else holds is stamped, in place (built non-const by
// build_image and patch_after); a view or a run that took it keeps the
// bookmark it was given, and an image so held stays behind until its next
// delta, its statements going to the host meanwhile. Callers hold the map
// lock or own `entry` alone, so no reference is taken meanwhile.
// The reference may already hold a delta of this project the image does not
// (another thread lays one on before publishing its next image): the
// bookmark is taken only while the reference's graph revision is still the
// image's, read after the bookmark, so a delta laid on between the two reads
// shows as a revision the image lacks and nothing is stamped.
void MetalBackend::restamp_held_image(const types::ProjectId& project,
                                      const std::shared_ptr<const DeviceImage>& entry) const {
  if (!entry || !entry->image || entry.use_count() != 1 || entry->image.use_count() != 1) return;
  const std::optional<types::Bookmark> shown = residents_->resident_bookmark(project);
  if (!shown || *shown == entry->image->bookmark || !entry->image->bookmark.applied_by(*shown)) return;
  if (residents_->resident_graph_revision(project) != entry->image->graph_revision) return;
  const_cast<GpuResident&>(*entry->image).bookmark = *shown;
}

// A committed delta: the next generation is made first (patched, else
// rebuilt), so a refused delta leaves both images as they were.
// A transaction's private change on a pinned view: the view's device image
// takes it as the host reference's does, keeping the bookmark it reports.
Result<void> MetalBackend::apply_project_overlay(execution::ResidentProjectDelta delta) {
  GateHold hold(*gate_);
  QV_CHECK(resident_for(delta.project));
  std::shared_ptr<const DeviceImage> current;
  {
    types::LockGuard lock(images_mutex_);
    if (auto it = images_.find(delta.project); it != images_.end()) current = it->second;
  }
  std::shared_ptr<const DeviceImage> next;
  if (current) {
    execution::ResidentProjectDelta own = delta;
    own.bookmark = current->image->bookmark;
    next = QV_TRY(patch_after(*current, own));
    if (!next) next = QV_TRY(rebuild_after(*current, own));
  }
  const types::ProjectId project = delta.project;
  QV_CHECK(residents_->apply_project_overlay(std::move(delta)));
  if (!next) return {};
  current.reset();
  std::shared_ptr<const DeviceImage> replaced;  // released after the lock
  {
    types::LockGuard lock(images_mutex_);
    if (auto it = images_.find(project); it != images_.end()) replaced = std::move(it->second);
    images_.insert_or_assign(project, std::move(next));
  }
  retire(std::move(replaced));
  return {};
}

Result<void> MetalBackend::apply_delta_with(execution::ResidentProjectDelta delta, bool exclusive) {
  GateHold hold(*gate_);
  QV_CHECK(resident_for(delta.project));
  std::shared_ptr<const DeviceImage> current;
  {
    types::LockGuard lock(images_mutex_);
    if (auto it = images_.find(delta.project); it != images_.end()) current = it->second;
  }
  if (!current) return fail(not_resident(delta.project));
  share_node_entries(delta);
  std::shared_ptr<const DeviceImage> next = QV_TRY(patch_after(*current, delta));
  if (!next) next = QV_TRY(rebuild_after(*current, delta));
  const types::ProjectId project = delta.project;
  QV_CHECK(exclusive ? residents_->apply_project_delta_exclusive(std::move(delta))
                     : residents_->apply_project_delta(std::move(delta)));
  restamp_held_image(project, next);
  current.reset();
  std::shared_ptr<const DeviceImage> replaced;  // released after the lock
  {
    types::LockGuard lock(images_mutex_);
    if (auto it = images_.find(project); it != images_.end()) replaced = std::move(it->second);
    images_.insert_or_assign(project, std::move(next));
  }
  retire(std::move(replaced));
  return {};
}

// The host reference takes the run as one change: its bookmarks rise from
// the image's own, which the reported bookmark passed while they were held
// (one delta at a time would be refused as not advancing). Nothing is
// published unless every delta took.
Result<void> MetalBackend::apply_project_deltas(std::vector<execution::ResidentProjectDelta>& deltas) {
  if (deltas.empty()) return {};
  GateHold hold(*gate_);
  const types::ProjectId project = deltas.front().project;
  QV_CHECK(resident_for(project));
  std::shared_ptr<const DeviceImage> next;
  {
    types::LockGuard lock(images_mutex_);
    if (auto it = images_.find(project); it != images_.end()) next = it->second;
  }
  if (!next) return fail(not_resident(project));
  for (const execution::ResidentProjectDelta& delta : deltas) {
    if (delta.project != project) return fail(ErrorCode::Internal, "resident Metal delta run spans projects");
  }
  for (execution::ResidentProjectDelta& delta : deltas) {
    share_node_entries(delta);
    std::shared_ptr<const DeviceImage> staged = QV_TRY(patch_after(*next, delta));
    if (!staged) staged = QV_TRY(rebuild_after(*next, delta));
    next = std::move(staged);
  }
  QV_CHECK(residents_->apply_project_deltas(deltas));
  // The host reference reports the bookmark it was advanced to while the
  // deltas were held, past the last delta's own: so does the image.
  restamp_held_image(project, next);
  std::shared_ptr<const DeviceImage> replaced;  // released after the lock
  {
    types::LockGuard lock(images_mutex_);
    if (auto it = images_.find(project); it != images_.end()) replaced = std::move(it->second);
    images_.insert_or_assign(project, std::move(next));
  }
  retire(std::move(replaced));
  return {};
}

namespace {

// A capture of the graph the image shows (no write laid on the image since
// it was taken).
bool capture_shows(const GpuResident& shown, const execution::ResidentProjectImage& image) {
  return image.graph && image.graph->revision == shown.graph_revision &&
         image.graph->layout_version == shown.layout_version && shown.bookmark.applied_by(image.bookmark);
}

}  // namespace

// The kept delta of `current`'s chain after which its graph was the
// capture's (writes landed while the capture was made into a host image);
// none where the capture shows no point of the chain.
const MetalBackend::PatchedDeltas* MetalBackend::chain_point_shown(const DeviceImage& current,
                                                                   const execution::ResidentProjectImage& image) {
  if (!image.graph || image.graph->layout_version != current.image->layout_version) return nullptr;
  for (const PatchedDeltas* p = current.patched.get(); p != nullptr; p = p->previous.get()) {
    if (p->delta.graph_revision == image.graph->revision) {
      return p->delta.bookmark.applied_by(image.bookmark) ? p : nullptr;
    }
  }
  return nullptr;
}

Result<std::shared_ptr<const MetalBackend::DeviceImage>> MetalBackend::patched_since(
    std::shared_ptr<const DeviceImage> folded, const PatchedDeltas* since, const DeviceImage& current,
    std::uint64_t& patched) const {
  std::vector<const execution::ResidentProjectDelta*> after;
  const PatchedDeltas* p = current.patched.get();
  for (; p != nullptr && p != since; p = p->previous.get()) after.push_back(&p->delta);
  if (p != since) return std::shared_ptr<const DeviceImage>();
  std::reverse(after.begin(), after.end());
  for (const execution::ResidentProjectDelta* delta : after) {
    folded = QV_TRY(patch_after(*folded, *delta));
    if (!folded) return folded;  // declined or no room: a rebuild's upload is not made here
  }
  if (folded->image->graph_revision != current.image->graph_revision ||
      folded->image->layout_version != current.image->layout_version) {
    return std::shared_ptr<const DeviceImage>();
  }
  // It shows `current`'s graph: requests made against `current` name its
  // bookmark, which may have been stamped past its last delta's. Only this
  // function holds the new generation.
  if (folded.use_count() == 1 && folded->image.use_count() == 1) {
    const_cast<GpuResident&>(*folded->image).bookmark = current.image->bookmark;
  }
  patched = after.size();
  return folded;
}

// The folded generation is a fresh upload of the graph the image shows. A
// capture of that same graph is uploaded as it is, so the image shares the
// server's snapshot again, as after its admission; so is a capture of the
// graph after one of the kept deltas, the later ones then patched on; else
// the image's source with every kept delta laid on, which a rebuild after
// the next delta would start from. The upload is the slow part (seconds for a large graph): it
// is made here, before the server takes its exclusive locks, beside the
// published generation, which readers keep for as long as they hold it.
Result<bool> MetalBackend::stage_compaction(const execution::ResidentProjectImage& image) {
  // The fold's buffers are its own until the compaction publishes them:
  // the upload runs beside the device's readers and writers, which take
  // the published generation under the gate meanwhile. What it reads of
  // the published generation (its source, its kept deltas, the image) is
  // immutable while held; the map is read and written under its lock.
  std::optional<GateHold> hold;
  if (staging_under_gate.load(std::memory_order_relaxed)) hold.emplace(*gate_);
  const types::ProjectId project = image.project_id;
  std::shared_ptr<const DeviceImage> current;
  StagedFold replaced;  // an older staging of the project, released after the lock
  {
    types::LockGuard lock(images_mutex_);
    if (auto it = staged_folds_.find(project); it != staged_folds_.end()) {
      replaced = std::move(it->second);
      staged_folds_.erase(it);
    }
    if (auto it = images_.find(project); it != images_.end()) current = it->second;
  }
  if (replaced.folded) count(fold_counters.dropped);
  replaced = {};
  if (!current || !current->patched_since_upload) return true;
  const GpuResident& shown = *current->image;
  const bool shown_by_capture = capture_shows(shown, image);
  // A capture behind the image, of the graph after one of its kept deltas:
  // uploaded as it is (it shares the server's snapshot), the deltas after
  // it then patched on, instead of a host merge of every kept delta and
  // the upload of that.
  const PatchedDeltas* shown_at = shown_by_capture ? nullptr : chain_point_shown(*current, image);
  // The host merge: the image's source with every kept delta laid on,
  // uploaded. Laid on by this backend, the folded snapshot is its own:
  // counted with the image, as a rebuild counts it.
  const auto merged_upload = [&]() -> Result<std::shared_ptr<const DeviceImage>> {
    count(fold_counters.merged);
    execution::ResidentProjectImage next = QV_TRY(folded_source(*current, nullptr));
    const std::uint64_t host_bytes = next.graph ? next.graph->resident_bytes() : 0;
    return build_image(std::move(next), host_bytes, current->vectors_behind);
  };
  Result<std::shared_ptr<const DeviceImage>> built;
  const auto upload_start = std::chrono::steady_clock::now();
  if (shown_by_capture || shown_at) {
    execution::ResidentProjectImage same = image;
    // Requests made against the published generation name its bookmark;
    // behind it, the patches after the delta shown bring it to it.
    same.bookmark = shown_by_capture ? shown.bookmark : shown_at->delta.bookmark;
    built = build_image(std::move(same));
  } else {
    built = merged_upload();
  }
  // No room for a second image beside the published one: nothing is to be
  // folded and nothing changed, and the image goes on as it is (an error
  // would have it rebuilt, which needs the same room).
  count(fold_counters.upload_us, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                                std::chrono::steady_clock::now() - upload_start)
                                                                .count()));
  if (!built && built.error().code() == ErrorCode::GpuAdmissionFailure) return false;
  std::shared_ptr<const DeviceImage> folded = QV_TRY(std::move(built));
  if (shown_at) {
    // Patched as the published generation was, under the gate as every
    // patch is; where one declines, the kept deltas are merged as before.
    count(fold_counters.behind);
    std::uint64_t patched = 0;
    Result<std::shared_ptr<const DeviceImage>> caught = [&] {
      GateHold patching(*gate_);
      return patched_since(std::move(folded), shown_at, *current, patched);
    }();
    if (!caught && caught.error().code() == ErrorCode::GpuAdmissionFailure) return false;
    folded = QV_TRY(std::move(caught));
    count(fold_counters.patched_at_staging, patched);
    if (!folded) {
      built = merged_upload();
      if (!built && built.error().code() == ErrorCode::GpuAdmissionFailure) return false;
      folded = QV_TRY(std::move(built));
    }
  }
  count(fold_counters.staged);
  if (const auto& hook = fold_upload_hook(); hook) hook();
  // Deltas laid on during the upload, or after it before the compaction's
  // locks, are patched onto the fold by the compaction.
  StagedFold fold{std::move(current), std::move(folded), shown_by_capture, image.graph ? image.graph->revision : 0,
                  image.graph ? image.graph->layout_version : 0};
  StagedFold older;  // one staged meanwhile, or a fold of an evicted project: released after the lock
  {
    types::LockGuard lock(images_mutex_);
    if (!images_.contains(project)) {
      older = std::move(fold);
    } else if (auto it = staged_folds_.find(project); it != staged_folds_.end()) {
      older = std::exchange(it->second, std::move(fold));
    } else {
      staged_folds_.emplace(project, std::move(fold));
    }
  }
  if (older.folded) count(fold_counters.dropped);
  return true;
}

Result<bool> MetalBackend::catch_up_fold(StagedFold& staged, const std::shared_ptr<const DeviceImage>& current) const {
  if (!staged.from || !staged.folded || !current) return false;
  if (current == staged.from) return true;
  // Patched from `from` only: the same source, `from`'s chain a tail of
  // `current`'s.
  if (current->source != staged.from->source || current->patched == staged.from->patched) return false;
  std::uint64_t patched = 0;
  std::shared_ptr<const DeviceImage> next =
      QV_TRY(patched_since(staged.folded, staged.from->patched.get(), *current, patched));
  if (!next) return false;
  count(fold_counters.deltas_patched, patched);
  staged.folded = std::move(next);
  staged.from = current;
  staged.patched_on = true;
  return true;
}

std::chrono::milliseconds MetalBackend::compaction_pause() const {
  return std::chrono::milliseconds{pause_ms.load(std::memory_order_relaxed)};
}

void MetalBackend::discard_staged_compaction(const types::ProjectId& project) {
  StagedFold dropped;  // released after the lock
  types::LockGuard lock(images_mutex_);
  if (auto it = staged_folds_.find(project); it != staged_folds_.end()) {
    dropped = std::move(it->second);
    staged_folds_.erase(it);
    if (dropped.folded) count(fold_counters.dropped);
  }
}

// Publishes the fold staged from this capture, under the server's locks.
// Deltas laid on since it was staged are patched onto it first (the same
// patches the published generation took, so it shows the same graph).
// Where none was staged, or another capture is compacted, or the published
// generation was not patched from the fold's (a rebuild or a host fold
// came between), or a patch declines, the device image is not folded this
// time: it keeps its patches and overlays, which answer as the fold would,
// and a later compaction folds it; no upload is made here. The host
// reference folds its own overlay into the capture either way.
Result<bool> MetalBackend::compact_project(execution::ResidentProjectImage image) {
  GateHold hold(*gate_);
  const types::ProjectId project = image.project_id;
  std::shared_ptr<const DeviceImage> current;
  StagedFold staged;  // taken out: a fold not published is freed with it
  {
    types::LockGuard lock(images_mutex_);
    if (auto it = images_.find(project); it != images_.end()) current = it->second;
    if (auto it = staged_folds_.find(project); it != staged_folds_.end()) {
      staged = std::move(it->second);
      staged_folds_.erase(it);
    }
  }
  std::shared_ptr<const DeviceImage> folded;
  const bool same_capture = image.graph && staged.capture_revision == image.graph->revision &&
                            staged.capture_layout == image.graph->layout_version;
  if (current && staged.folded && same_capture) {
    const bool behind = staged.from != current;
    if (behind && catching_up.load(std::memory_order_relaxed)) {
      // A failed patch leaves the published generation as it is, current
      // and answering; only the fold is dropped.
      (void)catch_up_fold(staged, current);
    }
    if (staged.from == current) folded = std::move(staged.folded);
  }
  if (folded) {
    count(fold_counters.published);
    if (staged.patched_on) count(fold_counters.caught_up);
  } else if (staged.folded) {
    count(fold_counters.dropped);
  }
  staged = {};
  const bool host_folded = QV_TRY(residents_->compact_project(std::move(image)));
  // The host reference's overlay, and the node blocks it kept as runs of
  // it, went into its new base: the generation published next holds them
  // alone.
  if (host_folded && (folded || current)) recount_kept_blocks(folded ? *folded : *current);
  if (!folded) return host_folded;
  std::shared_ptr<const DeviceImage> replaced;  // released after the lock
  {
    types::LockGuard lock(images_mutex_);
    auto it = images_.find(project);
    // Only the generation the fold was built from is replaced.
    if (it == images_.end() || it->second != current) return host_folded;
    replaced = std::move(it->second);
    it->second = std::move(folded);
  }
  // The replaced generation holds every delta patched in since its source:
  // freed in the background, not under the server's locks.
  current.reset();
  retire(std::move(replaced));
  return true;
}

namespace testing {
void copy_node_entries(bool copy) { copy_entries.store(copy, std::memory_order_relaxed); }

FoldCounts fold_counts() {
  const auto read = [](const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  return FoldCounts{
      read(fold_counters.staged),  read(fold_counters.published),      read(fold_counters.caught_up),
      read(fold_counters.dropped), read(fold_counters.deltas_patched), read(fold_counters.upload_us),
      read(fold_counters.merged),  read(fold_counters.behind),         read(fold_counters.patched_at_staging)};
}

void reset_fold_counts() {
  for (auto* c : {&fold_counters.staged, &fold_counters.published, &fold_counters.caught_up, &fold_counters.dropped,
                  &fold_counters.deltas_patched, &fold_counters.upload_us, &fold_counters.merged, &fold_counters.behind,
                  &fold_counters.patched_at_staging}) {
    c->store(0, std::memory_order_relaxed);
  }
}

void catch_up_folds(bool catch_up) { catching_up.store(catch_up, std::memory_order_relaxed); }

void stage_folds_under_gate(bool gated) { staging_under_gate.store(gated, std::memory_order_relaxed); }

void on_fold_upload(std::function<void()> hook) { fold_upload_hook() = std::move(hook); }

std::int64_t set_compaction_pause_ms(std::int64_t ms) { return pause_ms.exchange(ms, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace qv::gpu
