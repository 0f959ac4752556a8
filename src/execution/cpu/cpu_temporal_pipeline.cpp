// The temporal pipeline on the CPU backend.

#include "execution/cpu/cpu_backend.h"

namespace qv::execution {

types::Result<ResidentTemporalPipelineResult> CpuBackend::execute_temporal_pipeline(
    const ResidentTemporalPipelineRequest&, const types::CancellationToken&) const {
  return types::fail(types::ErrorCode::Internal, "resident temporal pipeline is not built");
}

}  // namespace qv::execution
