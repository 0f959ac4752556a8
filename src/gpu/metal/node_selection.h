#pragma once
// The node selection mask: one byte per node row of a resident image, 1 for
// a live row in one of the asked layers that carries every asked label. The
// rule is the host reference's: bit 0 of the flag byte, a layer byte below 8
// whose bit the mask sets, and a label no node carries selects nothing.

#include <span>

#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/device_work.h"
#include "gpu/shaders/graph_operator_pipelines.h"
#include "types/layer_mask.h"

namespace qv::gpu {

// Encodes the mask into `work` (run by the caller's next run); the buffer
// holds `image.node_count` bytes.
types::Result<mtl::Rc<mtl::Buffer>> node_selection_mask(DeviceWork& work,
                                                        const shaders::MetalGraphOperatorPipelines& pipelines,
                                                        const GpuResident& image,
                                                        std::span<const types::LabelId> labels,
                                                        types::LayerMask layers);

// The same over the node rows [begin, end) (end at most the image's
// rows): byte i for row begin + i.
types::Result<mtl::Rc<mtl::Buffer>> node_selection_mask_between(
    DeviceWork& work, const shaders::MetalGraphOperatorPipelines& pipelines, const GpuResident& image,
    std::span<const types::LabelId> labels, types::LayerMask layers, std::uint64_t begin, std::uint64_t end);

// A column of `element_bytes` elements from its element `first` on; empty
// where it holds no more.
BoundColumn column_from(const BoundColumn& c, std::uint64_t first, std::uint64_t element_bytes);

// The same rule at each row of `rows` (u32 node rows; the null marker
// 4294967295 is never selected): one byte per listed row, in list order.
types::Result<mtl::Rc<mtl::Buffer>> node_selection_mask_for_rows(DeviceWork& work,
                                                                 const shaders::MetalGraphOperatorPipelines& pipelines,
                                                                 const GpuResident& image, const BoundColumn& rows,
                                                                 std::span<const types::LabelId> labels,
                                                                 types::LayerMask layers);

}  // namespace qv::gpu
