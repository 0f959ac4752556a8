// The Metal backend's node and group pipeline operations: the gate, the
// device image, then the device pipeline, which admits its scratch from
// the walks its start rows can take. An image that does not hold the
// statement's graph yet, like a shape the device does not carry, is
// refused so that the host answers.

#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/basic_operators.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/node_pipeline.h"

namespace qv::gpu {

using execution::ResidentGroup;
using execution::ResidentNodeGroupPipelineRequest;
using types::Result;

Result<execution::ResidentNodePipelineResult> MetalBackend::execute_node_pipeline(
    const execution::ResidentNodePipelineRequest& request, const types::CancellationToken& cancel) const {
  GateHold hold(*gate_);
  const std::shared_ptr<const GpuResident> image = current_device_image(*this, request.project);
  if (!image) return types::fail(project_not_metal_resident(request.project));
  QV_CHECK(admit_device_node_pipeline(*image, request));
  return device_node_pipeline(device_, *image, request, cancel, &governor_);
}

Result<std::vector<ResidentGroup>> MetalBackend::execute_node_group_pipeline(
    const ResidentNodeGroupPipelineRequest& request, const types::CancellationToken& cancel) const {
  std::vector<std::vector<ResidentGroup>> out = QV_TRY(execute_node_group_pipelines(request, {}, cancel));
  return std::move(out.front());
}

Result<std::vector<std::vector<ResidentGroup>>> MetalBackend::execute_node_group_pipelines(
    const ResidentNodeGroupPipelineRequest& first, std::span<const ResidentNodeGroupPipelineRequest> rest,
    const types::CancellationToken& cancel) const {
  GateHold hold(*gate_);
  const std::shared_ptr<const GpuResident> image = current_device_image(*this, first.pipeline.project);
  if (!image) return types::fail(project_not_metal_resident(first.pipeline.project));
  // Requests over the same rows (their pipelines differ at most in what
  // they project) share one selection; others run one after another, as
  // the reference runs them.
  const auto rows_of = [](const execution::ResidentNodePipelineRequest& p) {
    execution::ResidentNodePipelineRequest q = p;
    q.integer_projections.clear();
    q.property_null_projections.clear();
    return q;
  };
  const execution::ResidentNodePipelineRequest shared = rows_of(first.pipeline);
  std::vector<const ResidentNodeGroupPipelineRequest*> all{&first};
  bool aligned = true;
  std::uint64_t budget = first.max_output_rows;
  for (const ResidentNodeGroupPipelineRequest& r : rest) {
    aligned = aligned && rows_of(r.pipeline) == shared;
    budget = std::max(budget, r.max_output_rows);
    all.push_back(&r);
  }
  for (const ResidentNodeGroupPipelineRequest* r : all) QV_CHECK(admit_device_node_group_pipeline(*image, *r));
  if (!aligned) return ExecutionBackend::execute_node_group_pipelines(first, rest, cancel);
  const std::uint64_t bytes =
      QV_TRY(device_node_group_scratch_bytes(first.pipeline, image->node_count, image->edge_count, budget));
  const execution::ScratchReservation scratch = QV_TRY(governor_.reserve_scratch(bytes));
  return device_node_group_pipelines(device_, governor_, image, all, cancel);
}

}  // namespace qv::gpu
