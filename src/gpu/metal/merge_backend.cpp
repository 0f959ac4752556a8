// The Metal backend's MERGE: the device program over the device image and
// its host form of the request's generation (device_write_run.h).

#include <memory>

#include <fmt/format.h>

#include "execution/backend/resident_merge.h"
#include "execution/backend/resident_merge_answer.h"
#include "execution/backend/resident_reference.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/device_write_run.h"
#include "gpu/metal/merge_programs.h"
#include "gpu/metal/metal_backend.h"

namespace qv::gpu {

types::Result<execution::ResidentMergeAnswer> MetalBackend::execute_merge(
    const execution::ResidentMergeRequest& request, const execution::ResidentMergeAsk& ask,
    const types::CancellationToken& cancel) const {
  // The host form is held so that the answer's DETACH walks can name it.
  std::shared_ptr<const execution::ResidentReference> form;
  return run_device_write(
      *this, request, cancel, "MERGE", "QUORVANTA_DEBUG_METAL_MERGE", admit_metal_merge,
      [&] { return form = residents_->reference_image(request.project); },
      [&](const GpuResident& image, const execution::ResidentReference& reference) {
        return execute_validated_metal_merge(device_, governor_, image, reference, request, ask, cancel, form);
      },
      [](const execution::ResidentMergeAnswer& a) {
        return fmt::format("{} rows, {} reads", a.result.outcomes.size(), a.result.read_dependencies.size());
      });
}

}  // namespace qv::gpu
