#pragma once
// The Metal backend's basic graph operators over a project's device image:
// node scan, the two integer filters and one-hop expansion. Each returns
// what the host reference returns for the same image and call: the same
// rows in the same order, and the same errors.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "execution/backend/execution_backend.h"
#include "gpu/tensor/tensor.h"

namespace qv::gpu {

struct GpuResident;
class MetalBackend;

// Ascending live node rows in the layers that carry the label.
types::Result<std::vector<std::uint32_t>> device_scan_nodes(const tensor::MetalDevice& device, const GpuResident& image,
                                                            std::optional<types::LabelId> label,
                                                            types::LayerMask layers,
                                                            const types::CancellationToken& cancel);
// Ascending node rows whose integer property is present and compares true.
types::Result<std::vector<std::uint32_t>> device_filter_node_i64(const tensor::MetalDevice& device,
                                                                 const GpuResident& image, types::PropertyId property,
                                                                 execution::CompareOp op, std::int64_t operand,
                                                                 const types::CancellationToken& cancel);
// Ascending positions with validity set whose value compares true; the
// caller has checked the lengths and admitted the scratch.
types::Result<std::vector<std::uint32_t>> device_filter_i64(const tensor::MetalDevice& device,
                                                            std::span<const std::int64_t> values,
                                                            std::span<const bool> validity, execution::CompareOp op,
                                                            std::int64_t operand,
                                                            const types::CancellationToken& cancel);
// The scratch `device_filter_i64` takes for `n` elements.
std::uint64_t filter_i64_scratch_bytes(std::uint64_t n) noexcept;
// The first `limit` (source, target, relationship) rows of the sources'
// relationships in the given direction, source by source in order.
types::Result<std::vector<execution::ResidentTriple>> device_expand(const tensor::MetalDevice& device,
                                                                    const GpuResident& image,
                                                                    std::span<const std::uint32_t> sources,
                                                                    bool outgoing, std::uint64_t limit,
                                                                    const types::CancellationToken& cancel);

// The project's device image when it shows the graph the backend's kept
// host resident shows; none when the project has no image, or when a
// statement's overlay has reached the host resident and not the image.
std::shared_ptr<const GpuResident> current_device_image(const MetalBackend& backend, const types::ProjectId& project);

}  // namespace qv::gpu
