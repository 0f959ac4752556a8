#pragma once
// Vector work on the Metal device: exact k-nearest-neighbour search over a
// project's resident vector columns, exact L2 distances of a host matrix,
// and the nearest-centroid step of an IVF-PQ build. Every score and
// assignment has the host reference's bits: the device sums each row in
// coordinate order from -0.0 with one rounding per operation, as the
// reference does, and hits are ranked under the reference's order.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "execution/backend/execution_backend.h"
#include "graph/index/vector/ivfpq_kernel.h"
#include "gpu/tensor/tensor.h"

namespace qv::gpu {

struct GpuResident;

// What a search reads besides the image: the profile the image was built
// with and the bookmark the backend reports for the project.
struct VectorSearchImage {
  const GpuResident& image;
  const std::optional<graph::EmbeddingProfile>& profile;
  types::Bookmark bookmark;
};

// An exact search (the request must not ask for the IVF-PQ path), with the
// host reference's checks, messages and answer.
types::Result<execution::ResidentVectorSearchResult> device_search_vectors(
    const tensor::MetalDevice& device, const execution::DeviceMemoryGovernor& governor, const VectorSearchImage& image,
    const execution::ResidentVectorQuery& query, const types::CancellationToken& cancel);

// Squared distance of every matrix row to the query, with the host
// reference's checks and messages.
types::Result<std::vector<float>> device_exact_l2(const tensor::MetalDevice& device,
                                                  const execution::DeviceMemoryGovernor& governor,
                                                  std::span<const float> matrix, std::uint64_t rows,
                                                  std::uint64_t dimension, std::span<const float> query,
                                                  const types::CancellationToken& cancel);

// The nearest-centroid step of an IVF-PQ build on the device: the same
// assignment as the CPU kernel, so the built index is the same.
class GpuIvfPqBuildKernel final : public graph::IvfPqBuildKernel {
 public:
  explicit GpuIvfPqBuildKernel(tensor::MetalDevice device) : device_(std::move(device)) {}
  types::Result<std::vector<std::uint32_t>> assign(std::span<const float> rows, std::uint64_t row_count,
                                                   std::uint64_t dimension, std::span<const float> centroids,
                                                   std::uint64_t centroid_count) const override;

 private:
  tensor::MetalDevice device_;
};

}  // namespace qv::gpu
