// The Metal backend's MERGE: the device image and its host form of the
// request's generation, then the device program; a shape the device does
// not carry, or an image that does not show the statement's graph yet, is
// refused so that the host answers. The caller checks the answer before
// the write engine publishes.

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "execution/backend/resident_merge.h"
#include "execution/backend/resident_reference.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/basic_operators.h"
#include "gpu/metal/merge_programs.h"
#include "gpu/metal/metal_backend.h"

namespace qv::gpu {

types::Result<execution::ResidentMergeResult> MetalBackend::execute_merge(
    const execution::ResidentMergeRequest& request, const types::CancellationToken& cancel) const {
  const auto run = [&]() -> types::Result<execution::ResidentMergeResult> {
    QV_CHECK(request.validate());
    if (cancel.is_cancelled()) return types::fail(execution::backend_cancelled());
    QV_CHECK(admit_metal_merge(request));
    GateHold hold(*gate_);
    const std::shared_ptr<const GpuResident> image = current_device_image(*this, request.project);
    if (!image) return types::fail(project_not_metal_resident(request.project));
    const std::shared_ptr<const execution::ResidentReference> reference = residents_->reference_image(request.project);
    if (!reference)
      return types::fail(types::ErrorCode::GpuAdmissionFailure,
                         "Metal MERGE targets a different immutable resident generation");
    return execute_metal_merge(device_, governor_, *image, *reference, request, cancel);
  };
  auto result = run();
  if (std::getenv("QUORVANTA_DEBUG_METAL_MERGE") != nullptr) {
    if (result) {
      fmt::print(stderr, "Metal MERGE: {} rows, {} reads\n", result->outcomes.size(), result->read_dependencies.size());
    } else {
      fmt::print(stderr, "Metal MERGE: {}\n", result.error().message());
    }
  }
  return result;
}

}  // namespace qv::gpu
