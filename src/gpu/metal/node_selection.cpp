#include "gpu/metal/node_selection.h"

#include <algorithm>

namespace qv::gpu {

using types::Result;
using shaders::GraphOperatorKernel;

namespace {

// Argument records as the kernels declare them (natural alignment).
struct SelectionArgs {
  std::uint64_t row_count, active_count, layer_count, label_count;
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
                                                 types::LayerMask layers) {
  return node_selection_mask_between(work, pipelines, image, labels, layers, 0, image.node_count);
}

BoundColumn column_from(const BoundColumn& c, std::uint64_t first, std::uint64_t element_bytes) {
  if (c.count <= first) return BoundColumn{c.buffer, c.offset, 0};
  return BoundColumn{c.buffer, c.offset + first * element_bytes, c.count - first};
}

Result<mtl::Rc<mtl::Buffer>> node_selection_mask_between(
    DeviceWork& work, const shaders::MetalGraphOperatorPipelines& pipelines, const GpuResident& image,
    std::span<const types::LabelId> labels, types::LayerMask layers, std::uint64_t begin, std::uint64_t end) {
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
  // Byte columns indexed by node row, bound from the range's first row.
  const auto bytes = [&](const std::optional<tensor::Tensor>& t) -> Result<BoundColumn> {
    return column_from(QV_TRY(work.column(t, tensor::DType::U8)), begin, 1);
  };
  const BoundColumn active = QV_TRY(bytes(image.node_active));
  const BoundColumn layer = QV_TRY(bytes(image.node_layers));
  const tensor::Tensor* first = labels.empty() ? nullptr : &image.label_bitmaps.at(labels.front());
  const BoundColumn label = QV_TRY(bytes(first ? std::optional<tensor::Tensor>(*first) : std::nullopt));
  const SelectionArgs args{rows, active.count, layer.count, label.count, layers.bits, first ? 1u : 0u};
  work.dispatch(pipelines[GraphOperatorKernel::NodeSelection], {active, layer, label, mask}, args, rows);
  for (std::size_t i = 1; i < labels.size(); ++i) {
    if (repeated(labels, i)) continue;
    const BoundColumn bitmap = QV_TRY(bytes(image.label_bitmaps.at(labels[i])));
    work.dispatch(pipelines[GraphOperatorKernel::MaskAndBitmap], {mask, bitmap}, MaskAndArgs{rows, bitmap.count}, rows);
  }
  return mask;
}

Result<mtl::Rc<mtl::Buffer>> node_selection_mask_for_rows(DeviceWork& work,
                                                          const shaders::MetalGraphOperatorPipelines& pipelines,
                                                          const GpuResident& image, const BoundColumn& rows,
                                                          std::span<const types::LabelId> labels,
                                                          types::LayerMask layers) {
  const std::uint64_t n = rows.count;
  mtl::Rc<mtl::Buffer> mask = QV_TRY(work.scratch(n));
  if (any_unknown(image, labels)) {
    const BoundColumn none = QV_TRY(work.column(std::nullopt, tensor::DType::U8));
    work.dispatch(pipelines[GraphOperatorKernel::NodeSelectionRows], {rows, none, none, none, mask},
                  RowSelectionArgs{n, 0, 0, 0, 0, 0}, n);
    return mask;
  }
  const BoundColumn active = QV_TRY(work.column(image.node_active, tensor::DType::U8));
  const BoundColumn layer = QV_TRY(work.column(image.node_layers, tensor::DType::U8));
  const tensor::Tensor* first = labels.empty() ? nullptr : &image.label_bitmaps.at(labels.front());
  const BoundColumn label =
      QV_TRY(work.column(first ? std::optional<tensor::Tensor>(*first) : std::nullopt, tensor::DType::U8));
  const RowSelectionArgs args{n, active.count, layer.count, label.count, layers.bits, first ? 1u : 0u};
  work.dispatch(pipelines[GraphOperatorKernel::NodeSelectionRows], {rows, active, layer, label, mask}, args, n);
  for (std::size_t i = 1; i < labels.size(); ++i) {
    if (repeated(labels, i)) continue;
    const BoundColumn bitmap = QV_TRY(work.column(image.label_bitmaps.at(labels[i]), tensor::DType::U8));
    work.dispatch(pipelines[GraphOperatorKernel::MaskAndBitmapRows], {rows, mask, bitmap}, MaskAndArgs{n, bitmap.count},
                  n);
  }
  return mask;
}

}  // namespace qv::gpu
