#pragma once
// The single-threaded reference backend: every device result must equal its
// results bit for bit.

#include "execution/backend/execution_backend.h"

namespace qv::execution {

class CpuBackend final : public ExecutionBackend {
 public:
  explicit CpuBackend(DeviceMemoryGovernor governor) : governor_(std::move(governor)) {}

  BackendKind kind() const override { return BackendKind::Cpu; }
  std::uint64_t available_query_scratch_bytes() const override { return governor_.available_scratch_bytes(); }
  types::Result<ScratchReservation> reserve_query_scratch(std::uint64_t bytes) const override {
    return governor_.reserve_scratch(bytes);
  }
  types::Result<std::vector<std::uint32_t>> filter_i64(std::span<const std::int64_t> values,
                                                       std::span<const bool> validity, CompareOp op,
                                                       std::int64_t constant,
                                                       const types::CancellationToken& cancel) const override;
  types::Result<std::vector<float>> exact_l2(std::span<const float> matrix, std::uint64_t rows, std::uint64_t dimension,
                                             std::span<const float> query,
                                             const types::CancellationToken& cancel) const override;

  const DeviceMemoryGovernor& governor() const noexcept { return governor_; }

 private:
  DeviceMemoryGovernor governor_;
};

}  // namespace qv::execution
