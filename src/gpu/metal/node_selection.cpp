#include "gpu/metal/node_selection.h"

#include <algorithm>

#include "execution/backend/execution_backend.h"
#include "execution/backend/memory_governor.h"
#include "execution/backend/resident_reference.h"
#include "gpu/metal/nullable_relation.h"
#include "gpu/tensor/tensor.h"
#include "types/error.h"
#include "types/parallel_first_fault.h"

namespace qv::gpu {

using types::Result;
using shaders::GraphOperatorKernel;

namespace {

// Argument records as the kernels declare them (natural alignment).
struct SelectionArgs {
  std::uint64_t row_count, active_count, layer_count, label_count;
  std::uint32_t layers, use_label;
};
struct NodeTileArgs {
  std::uint64_t row_count, tile_rows, tile_count, active_count, layer_count, label_count;
  std::uint32_t layers, use_label;
};
struct MaskAndArgs {
  std::uint64_t row_count, bitmap_count;
};
struct RowSelectionArgs {
  std::uint64_t count, active_count, layer_count, label_count;
  std::uint32_t layers, use_label;
};

bool any_unknown(const GpuResident& image, std::span<const types::LabelId> labels) {
  for (types::LabelId l : labels)
    if (!image.label_bitmaps.contains(l)) return true;
  return false;
}

// Whether label i repeats one before it (and so asks nothing more).
bool repeated(std::span<const types::LabelId> labels, std::size_t i) {
  return std::find(labels.begin(), labels.begin() + static_cast<std::ptrdiff_t>(i), labels[i]) !=
         labels.begin() + static_cast<std::ptrdiff_t>(i);
}

}  // namespace

Result<mtl::Rc<mtl::Buffer>> node_selection_mask(DeviceWork& work,
                                                 const shaders::MetalGraphOperatorPipelines& pipelines,
                                                 const GpuResident& image, std::span<const types::LabelId> labels,
                                                 types::LayerMask layers, bool nodes_only) {
  return node_selection_mask_between(work, pipelines, image, labels, layers, 0, image.node_count, nodes_only);
}

BoundColumn column_from(const BoundColumn& c, std::uint64_t first, std::uint64_t element_bytes) {
  if (c.count <= first) return BoundColumn{c.buffer, c.offset, 0};
  return BoundColumn{c.buffer, c.offset + first * element_bytes, c.count - first};
}

namespace {

// The flag, layer and first label's bytes a selection reads, bound from
// node row `begin`; `labelled` when a label is asked for.
struct SelectionBytes {
  BoundColumn active, layer, label;
  bool labelled = false;
};

Result<SelectionBytes> selection_bytes(DeviceWork& work, const GpuResident& image,
                                       std::span<const types::LabelId> labels, std::uint64_t begin) {
  const auto bytes = [&](const std::optional<tensor::Tensor>& t) -> Result<BoundColumn> {
    return column_from(QV_TRY(work.column(t, tensor::DType::U8)), begin, 1);
  };
  const tensor::Tensor* first = labels.empty() ? nullptr : &image.label_bitmaps.at(labels.front());
  SelectionBytes out;
  out.active = QV_TRY(bytes(image.node_active));
  out.layer = QV_TRY(bytes(image.node_layers));
  out.label = QV_TRY(bytes(first ? std::optional<tensor::Tensor>(*first) : std::nullopt));
  out.labelled = first != nullptr;
  return out;
}

}  // namespace

Result<mtl::Rc<mtl::Buffer>> node_selection_mask_between(DeviceWork& work,
                                                         const shaders::MetalGraphOperatorPipelines& pipelines,
                                                         const GpuResident& image,
                                                         std::span<const types::LabelId> labels,
                                                         types::LayerMask layers, std::uint64_t begin,
                                                         std::uint64_t end, bool nodes_only) {
  // The mask trusts the flags, layers and labels only of a proved image.
  QV_CHECK(nodes_only ? prove_metal_image_nodes(work.device(), image)
                      : prove_metal_image_generation(work.device(), image));
  end = std::min(end, image.node_count);
  const std::uint64_t rows = end > begin ? end - begin : 0;
  mtl::Rc<mtl::Buffer> mask = QV_TRY(work.scratch(rows));
  // A label no node carries has no bitmap: no row is selected, which the
  // kernel writes when asked for no layer.
  if (any_unknown(image, labels)) {
    const BoundColumn none = QV_TRY(work.column(std::nullopt, tensor::DType::U8));
    work.dispatch(pipelines[GraphOperatorKernel::NodeSelection], {none, none, none, mask},
                  SelectionArgs{rows, 0, 0, 0, 0, 0}, rows);
    return mask;
  }
  const auto [active, layer, label, labelled] = QV_TRY(selection_bytes(work, image, labels, begin));
  const SelectionArgs args{rows, active.count, layer.count, label.count, layers.bits, labelled ? 1u : 0u};
  work.dispatch(pipelines[GraphOperatorKernel::NodeSelection], {active, layer, label, mask}, args, rows);
  for (std::size_t i = 1; i < labels.size(); ++i) {
    if (repeated(labels, i)) continue;
    const BoundColumn bitmap =
        column_from(QV_TRY(work.column(image.label_bitmaps.at(labels[i]), tensor::DType::U8)), begin, 1);
    work.dispatch(pipelines[GraphOperatorKernel::MaskAndBitmap], {mask, bitmap}, MaskAndArgs{rows, bitmap.count}, rows);
  }
  return mask;
}

Result<bool> node_selection_tiles_between(DeviceWork& work, const shaders::MetalGraphOperatorPipelines& pipelines,
                                          const GpuResident& image, std::span<const types::LabelId> labels,
                                          types::LayerMask layers, std::uint64_t begin, std::uint64_t end,
                                          bool nodes_only, const mtl::Rc<mtl::Buffer>& slabs,
                                          const mtl::Rc<mtl::Buffer>& counts, std::uint64_t tile_rows,
                                          std::uint64_t tile_group) {
  for (std::size_t i = 1; i < labels.size(); ++i)
    if (!repeated(labels, i)) return false;
  if (any_unknown(image, labels)) return false;
  end = std::min(end, image.node_count);
  const std::uint64_t rows = end > begin ? end - begin : 0;
  const auto [active, layer, label, labelled] = QV_TRY(selection_bytes(work, image, labels, begin));
  // The tiles look for damage only where every column they read reaches;
  // the mask looks wherever the flags and layers reach.
  if (labelled && label.count < std::min({rows, active.count, layer.count})) return false;
  QV_CHECK(nodes_only ? prove_metal_image_nodes(work.device(), image)
                      : prove_metal_image_generation(work.device(), image));
  const std::uint64_t tiles = rows == 0 ? 0 : (rows - 1) / tile_rows + 1;
  const NodeTileArgs args{rows,        tile_rows,   tiles,       active.count,
                          layer.count, label.count, layers.bits, labelled ? 1u : 0u};
  work.dispatch(pipelines[GraphOperatorKernel::NodeTileRuns], {active, layer, label, slabs, counts}, args, tiles,
                tile_group);
  return true;
}

Result<mtl::Rc<mtl::Buffer>> node_selection_mask_for_rows(DeviceWork& work,
                                                          const shaders::MetalGraphOperatorPipelines& pipelines,
                                                          const GpuResident& image, const BoundColumn& rows,
                                                          std::span<const types::LabelId> labels,
                                                          types::LayerMask layers) {
  QV_CHECK(prove_metal_image_generation(work.device(), image));
  const std::uint64_t n = rows.count;
  mtl::Rc<mtl::Buffer> mask = QV_TRY(work.scratch(n));
  if (any_unknown(image, labels)) {
    const BoundColumn none = QV_TRY(work.column(std::nullopt, tensor::DType::U8));
    work.dispatch(pipelines[GraphOperatorKernel::NodeSelectionRows], {rows, none, none, none, mask},
                  RowSelectionArgs{n, 0, 0, 0, 0, 0}, n);
    return mask;
  }
  const auto [active, layer, label, labelled] = QV_TRY(selection_bytes(work, image, labels, 0));
  // Where the rows outnumber the node rows any column reaches, the rule is
  // applied once a node and each row reads its node's byte: the same bytes,
  // damage included, with one scattered read a row instead of one a column.
  std::vector<BoundColumn> further;
  std::uint64_t reach = std::max({active.count, layer.count, label.count});
  for (std::size_t i = 1; i < labels.size(); ++i) {
    if (repeated(labels, i)) continue;
    further.push_back(QV_TRY(work.column(image.label_bitmaps.at(labels[i]), tensor::DType::U8)));
    reach = std::max(reach, further.back().count);
  }
  if (n > reach) {
    const mtl::Rc<mtl::Buffer> nodes = QV_TRY(work.scratch(reach));
    work.dispatch(pipelines[GraphOperatorKernel::NodeSelection], {active, layer, label, nodes},
                  SelectionArgs{reach, active.count, layer.count, label.count, layers.bits, labelled ? 1u : 0u}, reach);
    for (const BoundColumn& bitmap : further)
      work.dispatch(pipelines[GraphOperatorKernel::MaskAndBitmap], {nodes, bitmap}, MaskAndArgs{reach, bitmap.count},
                    reach);
    work.dispatch(pipelines[GraphOperatorKernel::NodeMaskRows], {rows, nodes, mask}, MaskAndArgs{n, reach}, n);
    return mask;
  }
  const RowSelectionArgs args{n, active.count, layer.count, label.count, layers.bits, labelled ? 1u : 0u};
  work.dispatch(pipelines[GraphOperatorKernel::NodeSelectionRows], {rows, active, layer, label, mask}, args, n);
  for (const BoundColumn& bitmap : further)
    work.dispatch(pipelines[GraphOperatorKernel::MaskAndBitmapRows], {rows, mask, bitmap}, MaskAndArgs{n, bitmap.count},
                  n);
  return mask;
}

namespace {

// The selection rule at one row, as the kernel applies it: 1 selected, 0
// not, 2 a damaged flag, layer or label byte.
std::uint8_t selected(const NodeSelectionColumns& c, std::uint64_t r) {
  if (r >= c.active.size() || r >= c.layer_bytes.size()) return 0;
  const unsigned flag = c.active[r], layer = c.layer_bytes[r];
  if (flag > 1 || layer > 2) return 2;
  bool keep = flag == 1 && ((c.layers.bits >> layer) & 1u) != 0;
  for (const auto& bitmap : c.labels) {
    const unsigned marked = r < bitmap.size() ? bitmap[r] : 0;
    if (marked > 1) return 2;
    keep = keep && marked == 1;
  }
  return keep ? 1 : 0;
}

}  // namespace

Result<NodeSelectionView> node_selection_columns(DeviceWork& work, const GpuResident& image,
                                                 std::span<const types::LabelId> labels, types::LayerMask layers) {
  NodeSelectionView v;
  v.columns.node_count = image.node_count;
  v.columns.layers = layers;
  v.held.push_back(QV_TRY(work.column(image.node_active, tensor::DType::U8)));
  v.held.push_back(QV_TRY(work.column(image.node_layers, tensor::DType::U8)));
  for (const types::LabelId l : labels) {
    const auto it = image.label_bitmaps.find(l);
    v.held.push_back(QV_TRY(
        work.column(it != image.label_bitmaps.end() ? std::optional(it->second) : std::nullopt, tensor::DType::U8)));
  }
  const auto view = [](const BoundColumn& c) {
    return std::span<const std::uint8_t>(c.data<std::uint8_t>(), static_cast<std::size_t>(c.count));
  };
  v.columns.active = view(v.held[0]);
  v.columns.layer_bytes = view(v.held[1]);
  for (std::size_t i = 2; i < v.held.size(); ++i) v.columns.labels.push_back(view(v.held[i]));
  return v;
}

Result<std::vector<std::uint32_t>> decode_node_selection_mask(const NodeSelectionColumns& c,
                                                              std::span<const std::uint8_t> mask) {
  if (mask.size() != c.node_count)
    return types::fail(types::ErrorCode::CorruptStorage, "Metal node selection mask has {} bytes for {} node rows",
                       mask.size(), c.node_count);
  if (c.node_count > UINT32_MAX)
    return types::fail(types::ErrorCode::CorruptStorage, "Metal node selection mask exceeds u32 node rows");
  // Checked side by side, blocks of rows at a time; the first fault in
  // row order is the one reported.
  const char* fault = types::first_fault_of(c.node_count, 16384, [&](std::uint64_t r) -> const char* {
    const std::uint8_t rule = selected(c, r);
    if (rule > 1) return "Metal node selection read a damaged flag, layer or label byte";
    if (mask[r] > 1) return "Metal node selection mask holds a non-boolean byte";
    if (mask[r] != rule) return "Metal node selection mask does not answer its rows";
    return nullptr;
  });
  if (fault) return types::fail(types::ErrorCode::CorruptStorage, "{}", fault);
  std::vector<std::uint32_t> rows;
  for (std::uint64_t r = 0; r < c.node_count; ++r)
    if (mask[r] != 0) rows.push_back(static_cast<std::uint32_t>(r));
  return rows;
}

Result<std::vector<std::pair<std::uint32_t, std::uint64_t>>> scanned_node_identities(
    const tensor::MetalDevice& device, const execution::DeviceMemoryGovernor& governor, const GpuResident& image,
    const execution::ResidentReference& reference, std::span<const types::LabelId> labels, std::uint8_t read_layers,
    const types::CancellationToken& cancel, bool nodes_only) {
  const auto refused = [](const char* what) {
    return types::fail(types::ErrorCode::GpuAdmissionFailure, "Metal MATCH scan does not carry {}", what);
  };
  const std::uint64_t n = image.node_count;
  if (n > UINT32_MAX) return refused("a MATCH over more than 2^32 node rows");
  if (n == 0) return std::vector<std::pair<std::uint32_t, std::uint64_t>>{};
  std::vector<std::uint32_t> rows;
  {
    const execution::ScratchReservation reservation = QV_TRY(governor.reserve_scratch(n));
    auto pipelines = shaders::metal_graph_operator_pipelines(device);
    if (!pipelines) return types::fail(tensor::tensor_error(pipelines.error()));
    DeviceWork work(device);
    const NodeSelectionView columns =
        QV_TRY(node_selection_columns(work, image, labels, types::LayerMask{read_layers}));
    const mtl::Rc<mtl::Buffer> mask =
        QV_TRY(node_selection_mask(work, *pipelines, image, labels, types::LayerMask{read_layers}, nodes_only));
    QV_CHECK(work.run());
    if (cancel.is_cancelled()) return types::fail(execution::backend_cancelled());
    rows = QV_TRY(
        decode_node_selection_mask(columns.columns, std::span(static_cast<const std::uint8_t*>(mask->contents()), n)));
  }
  std::vector<std::pair<std::uint32_t, std::uint64_t>> nodes(rows.size());
  const char* fault = types::first_fault_of(rows.size(), 16384, [&](std::uint64_t i) -> const char* {
    const std::uint32_t row = rows[i];
    if (row >= reference.node_count || !reference.node_is_visible(row, labels, read_layers))
      return "a MATCHed node the host's image does not show";
    const auto id = reference.mutation_target_id(0, row);
    if (!id || !*id) return "a MATCHed node without an identity";
    nodes[i] = {row, (*id)->second};
    return nullptr;
  });
  if (fault) return refused(fault);
  return nodes;
}

}  // namespace qv::gpu
