#include "execution/backend/backend_road.h"

#include "execution/backend/resident_mutation.h"

namespace qv::execution {

bool runs_reference_programs(const ExecutionBackend& backend) noexcept { return backend.kind() == BackendKind::Cpu; }

bool admits_program_scratch(const ExecutionBackend& backend) noexcept { return backend.kind() == BackendKind::Metal; }

std::optional<ResidentDeviceCompletion> receipt_completion(const ExecutionBackend& backend) noexcept {
  switch (backend.kind()) {
    case BackendKind::Cpu: return ResidentDeviceCompletion::CpuReference;
    case BackendKind::Metal: return ResidentDeviceCompletion::Metal;
    default: return std::nullopt;
  }
}

ResidentMutationBackend mutation_road(const ExecutionBackend& backend) noexcept {
  return receipt_completion(backend) == ResidentDeviceCompletion::Metal ? ResidentMutationBackend::Metal
                                                                        : ResidentMutationBackend::Cpu;
}

std::shared_ptr<const ResidentReference> program_image(const ExecutionBackend& backend,
                                                       const types::ProjectId& project) {
  if (auto image = backend.reference_image(project)) return image;
  return backend.node_mutation_image(project);
}

bool is_node_pipeline_shape_refusal(const types::Error& e) noexcept {
  return e.code() == types::ErrorCode::GpuAdmissionFailure && e.message().starts_with(kNodePipelineShapeRefusal);
}

}  // namespace qv::execution
