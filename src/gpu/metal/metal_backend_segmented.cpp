// The Metal backend's segmented aggregation: the request's checks in the
// order the CPU reference makes them, the scratch reservation, and the run
// on the device.

#include <algorithm>

#include "execution/backend/resident_segmented.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/segmented_programs.h"

namespace qv::gpu {

using types::ErrorCode;
using types::fail;
using types::Result;

Result<execution::ResidentSegmentedAggregationResult> MetalBackend::execute_segmented_aggregation(
    const execution::ResidentSegmentedAggregationRequest& request, const types::CancellationToken& cancel) const {
  // Validates the request as well.
  const std::uint64_t scratch = QV_TRY(execution::ResidentSegmentedAggregationRequest::scratch_bytes(request));
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const std::shared_ptr<const GpuResident> image = device_image(request.project);
  if (!image) return fail(not_resident(request.project));
  if (!(image->bookmark == request.expected_bookmark) || image->graph_revision != request.expected_graph_revision ||
      image->layout_version != request.expected_layout_version) {
    return fail(ErrorCode::GpuAdmissionFailure, "Metal segmented aggregation targets a stale resident generation");
  }
  const SegmentedDevicePlan plan = QV_TRY(plan_segmented_aggregation(request));
  GateHold hold(*gate_);
  const auto reservation = QV_TRY(governor_.reserve_scratch(std::max(scratch, segmented_device_bytes(plan))));
  return device_segmented_aggregation(device_, request, plan, cancel);
}

}  // namespace qv::gpu
