// The Metal backend's DELETE: the device image and its host form of the
// request's generation, then the device program; a shape the device does
// not carry, or an image that does not show the statement's graph yet, is
// refused so that the host answers. The caller checks the answer before
// the write engine publishes.

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "execution/backend/resident_delete.h"
#include "execution/backend/resident_reference.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/basic_operators.h"
#include "gpu/metal/delete_programs.h"
#include "gpu/metal/metal_backend.h"

namespace qv::gpu {

std::shared_ptr<const execution::ResidentReference> MetalBackend::delete_image(const types::ProjectId& project) const {
  // Only a project with a device image: the program runs on the device.
  if (!device_image(project)) return {};
  return residents_->reference_image(project);
}

types::Result<execution::ResidentDeleteResult> MetalBackend::execute_delete_pipeline(
    const execution::ResidentDeleteRequest& request, const types::CancellationToken& cancel) const {
  const auto run = [&]() -> types::Result<execution::ResidentDeleteResult> {
    QV_CHECK(request.validate());
    if (cancel.is_cancelled()) return types::fail(execution::backend_cancelled());
    QV_CHECK(admit_metal_delete(request));
    GateHold hold(*gate_);
    const std::shared_ptr<const GpuResident> image = current_device_image(*this, request.project);
    if (!image) return types::fail(project_not_metal_resident(request.project));
    const std::shared_ptr<const execution::ResidentReference> reference = residents_->reference_image(request.project);
    if (!reference)
      return types::fail(types::ErrorCode::GpuAdmissionFailure,
                         "Metal DELETE targets a different immutable resident generation");
    return execute_metal_delete(device_, governor_, *image, *reference, request, cancel);
  };
  auto result = run();
  if (std::getenv("QUORVANTA_DEBUG_METAL_DELETE") != nullptr) {
    if (result) {
      fmt::print(stderr, "Metal DELETE: {} rows kept, {} intents, {} reads\n", result->selected_rows,
                 result->intents.size(), result->read_dependencies.size());
    } else {
      fmt::print(stderr, "Metal DELETE: {}\n", result.error().message());
    }
  }
  return result;
}

}  // namespace qv::gpu
