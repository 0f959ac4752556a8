#pragma once
// A committed delta applied to a published device image as the next
// generation: the image is cloned (every tensor shared), and each column the
// delta touches is patched by copy-on-write of the pages it changes, so the
// published generation never sees a write. A delta this road does not carry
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

// The node and relationship entries one patched generation takes at most;
// a larger delta is rebuilt in full.
inline constexpr std::uint64_t kMaxPatchedEntities = 16'384;

types::Result<StagedDelta> stage_delta(const GpuResident& current, const execution::ResidentProjectDelta& delta,
                                       const tensor::Device& device);

namespace testing {
// Makes the n-th column patch of this thread's next stagings fail (0: off).
void fail_column_patch(std::uint64_t n);
}  // namespace testing

}  // namespace qv::gpu
