#pragma once
// The node selection mask: one byte per node row of a resident image, 1 for
// a live row in one of the asked layers that carries every asked label: a
// flag of 1, a layer whose bit the mask sets, label bytes of 1; a label no
// node carries selects nothing. The image is proved first (once per
// generation, `prove_metal_image_generation`); a flag or label byte other
// than 0 or 1, or a layer past the last, still met writes 2, which every
// reader of the mask refuses as corrupt.

#include <cstdint>
#include <span>
#include <vector>

#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/device_work.h"
#include "gpu/shaders/graph_operator_pipelines.h"
#include "types/layer_mask.h"

namespace qv::types {
class CancellationToken;
}
namespace qv::gpu::tensor {
class MetalDevice;
}
namespace qv::execution {
class DeviceMemoryGovernor;
struct ResidentReference;
}  // namespace qv::execution

namespace qv::gpu {

// Encodes the mask into `work` (run by the caller's next run); the buffer
// holds `image.node_count` bytes. `nodes_only` as below.
types::Result<mtl::Rc<mtl::Buffer>> node_selection_mask(DeviceWork& work,
                                                        const shaders::MetalGraphOperatorPipelines& pipelines,
                                                        const GpuResident& image,
                                                        std::span<const types::LabelId> labels, types::LayerMask layers,
                                                        bool nodes_only = false);

// The same over the node rows [begin, end) (end at most the image's
// rows): byte i for row begin + i.
// `nodes_only`: the caller reads no relationship column or adjacency, so
// the node part of the image's proof (`prove_metal_image_nodes`) is enough.
types::Result<mtl::Rc<mtl::Buffer>> node_selection_mask_between(DeviceWork& work,
                                                                const shaders::MetalGraphOperatorPipelines& pipelines,
                                                                const GpuResident& image,
                                                                std::span<const types::LabelId> labels,
                                                                types::LayerMask layers, std::uint64_t begin,
                                                                std::uint64_t end, bool nodes_only = false);

// The same selection written straight as tiles of `tile_rows` rows, in one
// pass without the mask, where the rule reads the flags, the layers and at
// most one label whose bitmap covers the rows the flags and layers cover:
// each tile's selected rows (from begin, ascending) at the front of its
// slab of `slabs`, and its count in `counts`, all ones where the tile met a
// damaged byte. A tile whose every row is selected writes its count only:
// its slab reads as its rows in order, unwritten. False, with nothing
// encoded, where the rule needs the mask.
types::Result<bool> node_selection_tiles_between(DeviceWork& work,
                                                 const shaders::MetalGraphOperatorPipelines& pipelines,
                                                 const GpuResident& image, std::span<const types::LabelId> labels,
                                                 types::LayerMask layers, std::uint64_t begin, std::uint64_t end,
                                                 bool nodes_only, const mtl::Rc<mtl::Buffer>& slabs,
                                                 const mtl::Rc<mtl::Buffer>& counts, std::uint64_t tile_rows,
                                                 std::uint64_t tile_group);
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

// The image's columns a selection mask is checked against, as host views
// (a view shorter than the rows reads as absent, so a label no node carries
// is an empty view).
struct NodeSelectionColumns {
  std::uint64_t node_count = 0;
  types::LayerMask layers;
  std::span<const std::uint8_t> active, layer_bytes;
  std::vector<std::span<const std::uint8_t>> labels;  // one bitmap per asked label
};

// The columns of `image` the mask over `labels` in `layers` reads, bound in
// `work`, with the bindings that keep their host views alive.
struct NodeSelectionView {
  NodeSelectionColumns columns;
  std::vector<BoundColumn> held;
};
types::Result<NodeSelectionView> node_selection_columns(DeviceWork& work, const GpuResident& image,
                                                        std::span<const types::LabelId> labels,
                                                        types::LayerMask layers);

// The rows a device's mask of `columns.node_count` bytes selects, ascending,
// once every byte is the one the rule gives over `columns`: a byte other
// than 0 or 1, a row selected the rule leaves out or one left out the rule
// selects, or a mask of another length, is CorruptStorage.
types::Result<std::vector<std::uint32_t>> decode_node_selection_mask(const NodeSelectionColumns& columns,
                                                                     std::span<const std::uint8_t> mask);

// Every node row of `image` visible in `read_layers` with `labels`,
// ascending, with its identity: the device's selection mask, each byte
// checked against the image's columns, each row shown by the host's image
// `reference` as the device showed it (else GpuAdmissionFailure: the host
// answers). A MATCH without keys binds these. A caller that reads no
// relationship asks `nodes_only`: the node part of the image's proof.
types::Result<std::vector<std::pair<std::uint32_t, std::uint64_t>>> scanned_node_identities(
    const tensor::MetalDevice& device, const execution::DeviceMemoryGovernor& governor, const GpuResident& image,
    const execution::ResidentReference& reference, std::span<const types::LabelId> labels, std::uint8_t read_layers,
    const types::CancellationToken& cancel, bool nodes_only = false);

}  // namespace qv::gpu
