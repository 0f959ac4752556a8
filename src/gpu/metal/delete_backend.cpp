// The Metal backend's DELETE: the device program over the device image and
// its host form of the request's generation (device_write_run.h).

#include <fmt/format.h>

#include "execution/backend/resident_delete.h"
#include "execution/backend/resident_reference.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/delete_programs.h"
#include "gpu/metal/device_write_run.h"
#include "gpu/metal/metal_backend.h"

namespace qv::gpu {

std::shared_ptr<const execution::ResidentReference> MetalBackend::delete_image(const types::ProjectId& project) const {
  // Only a project with a device image: the program runs on the device.
  if (!device_image(project)) return {};
  return residents_->reference_image(project);
}

types::Result<execution::ResidentDeleteResult> MetalBackend::execute_delete_pipeline(
    const execution::ResidentDeleteRequest& request, const types::CancellationToken& cancel) const {
  return run_device_write(
      *this, request, cancel, "DELETE", "QUORVANTA_DEBUG_METAL_DELETE", admit_metal_delete,
      [&] { return residents_->reference_image(request.project); },
      [&](const GpuResident& image, const execution::ResidentReference& reference) {
        return execute_metal_delete(device_, governor_, image, reference, request, cancel);
      },
      [](const execution::ResidentDeleteResult& r) {
        return fmt::format("{} rows kept, {} intents, {} reads", r.selected_rows, r.intents.size(),
                           r.read_dependencies.size());
      });
}

}  // namespace qv::gpu
