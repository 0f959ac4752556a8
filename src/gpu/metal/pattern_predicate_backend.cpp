// The Metal backend's pattern predicate and paired predicate operations:
// the request's checks in the order the CPU reference makes them, the
// scratch reservation, and the run on the device image.

#include "execution/backend/resident_pattern.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/basic_operators.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/pattern_predicate.h"

namespace qv::gpu {

using types::ErrorCode;
using types::fail;
using types::Result;

Result<execution::ResidentPatternPredicateResult> MetalBackend::execute_pattern_predicate(
    const execution::ResidentPatternPredicateRequest& request, const types::CancellationToken& cancel) const {
  GateHold hold(*gate_);
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  QV_CHECK(request.validate());
  const std::shared_ptr<const GpuResident> image = current_device_image(*this, request.project);
  if (!image) return fail(not_resident(request.project));
  if (!(image->bookmark == request.bookmark) || image->graph_revision != request.graph_revision ||
      image->layout_version != request.layout_version)
    return fail(ErrorCode::GpuAdmissionFailure,
                "resident pattern predicate expected a different bookmark, graph revision, or layout version");
  if (!request.rows && image->node_count != request.node_slot_count)
    return fail(ErrorCode::GpuAdmissionFailure,
                "resident pattern scan node-slot count does not match the resident image");
  if (request.rows)
    for (const std::uint32_t row : *request.rows)
      if (row >= image->node_count)
        return fail(ErrorCode::QueryType, "resident pattern predicate outer row is out of bounds");
  const std::uint64_t scratch = QV_TRY(request.scratch_bytes());
  const execution::ScratchReservation reservation = QV_TRY(governor_.reserve_scratch(scratch));
  return run_device_pattern_predicate(device_, *image, request, cancel, &governor_);
}

Result<execution::ResidentPatternPairPredicateResult> MetalBackend::execute_pattern_predicate_pairs(
    const execution::ResidentPatternPairPredicateRequest& request, const types::CancellationToken& cancel) const {
  GateHold hold(*gate_);
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  QV_CHECK(request.validate());
  const std::shared_ptr<const GpuResident> image = current_device_image(*this, request.project);
  if (!image) return fail(not_resident(request.project));
  if (!(image->bookmark == request.bookmark) || image->graph_revision != request.graph_revision ||
      image->layout_version != request.layout_version)
    return fail(ErrorCode::GpuAdmissionFailure,
                "resident paired pattern expected a different bookmark, graph revision, or layout version");
  if (image->node_count != request.node_slot_count)
    return fail(ErrorCode::GpuAdmissionFailure,
                "resident paired pattern node-slot count does not match the resident image");
  const std::uint64_t scratch = QV_TRY(request.scratch_bytes());
  const execution::ScratchReservation reservation = QV_TRY(governor_.reserve_scratch(scratch));
  QV_TRY(request.pair_chunk_rows());
  return run_device_pattern_pairs(device_, *image, request, cancel);
}

}  // namespace qv::gpu
