#pragma once
// A committed delta applied to a published device image as the next
// generation: the image is cloned (every tensor shared), and each column the
// delta touches is patched by copy-on-write of the pages it changes, or, for
// a write spread over most of them, in a spare buffer no reader holds, so
// the published generation never sees a write. A delta this road does not carry
// is declined, and the caller builds the next generation in full.

#include <cstdint>
#include <optional>
#include <string>

#include "execution/backend/resident_delta.h"
#include "gpu/accelerator/gpu_resident.h"

namespace qv::gpu {

// The next generation, or none with the reason the delta needs a full
// build. An error names a delta that contradicts the image; nothing of a
// failed staging survives it.
struct StagedDelta {
  std::optional<GpuResident> image;
  std::string declined;
};

// The node and relationship entries one patched generation takes at least:
// a larger delta is patched too while it names no more entities than the
// image has node and relationship rows (its cost follows the delta, where a
// rebuild's follows the whole image), and rebuilt in full beyond that.
inline constexpr std::uint64_t kMaxPatchedEntities = 16'384;

// Whether a delta of this many entities is patched onto an image of these
// rows rather than rebuilt.
constexpr bool patched_entities(std::uint64_t entities, std::uint64_t image_rows) noexcept {
  return entities <= kMaxPatchedEntities || entities <= image_rows;
}

types::Result<StagedDelta> stage_delta(const GpuResident& current, const execution::ResidentProjectDelta& delta,
                                       const tensor::Device& device);

// The image with one direction's planned overlay written: the word column
// extended by copy-on-write with the planned writes, `pending` cleared, the
// byte account following the words' buffers. A plan without writes is taken
// as it is. The given image is left as it was, also on failure.
types::Result<GpuResident> materialise_overlay(const GpuResident& current, bool outgoing,
                                               structure_delta::PlannedOverlay planned, const tensor::Device& device);

namespace testing {
// Makes the n-th column patch of this thread's next stagings fail (0: off).
void fail_column_patch(std::uint64_t n);
// Bounds this thread's next stagings plan their overlays under (the
// default ones when given `{}`).
void limit_overlays(const structure_delta::OverlayLimits& limits);
// Bounds the revisions this thread's next stagings keep beside their
// columns before folding them in (0: the default bound).
void limit_row_values(std::uint64_t entries);
// Keeps this thread's stagings' comparisons of the stored values on the
// staging thread however many rows they compare (the stagings are the
// same either way).
void compare_on_one_thread(bool one);
}  // namespace testing

}  // namespace qv::gpu
