#pragma once
// One project's immutable graph image on a device: the canonical node and
// relationship columns, label bitmaps, both adjacency directions and both
// property tables as device tensors, with the bookkeeping readers need.
// Built once per admission and then only read; shared by counted handle.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "execution/backend/resident_image.h"
#include "gpu/accelerator/csr_overlay.h"
#include "gpu/accelerator/generation_memo.h"
#include "gpu/accelerator/generation_proof.h"
#include "gpu/accelerator/index_upload.h"
#include "gpu/accelerator/metal_pages/spare_column.h"
#include "gpu/accelerator/property_upload.h"
#include "gpu/accelerator/row_values.h"
#include "gpu/accelerator/temporal_upload.h"
#include "gpu/accelerator/tensor_upload.h"

namespace qv::gpu {

// Per node row: none, or its (neighbour rows, relationship rows) views.
using AdjacencyRowViews = std::vector<std::optional<std::pair<tensor::Tensor, tensor::Tensor>>>;

struct GpuResident {
  types::ProjectId project;
  types::Bookmark bookmark;
  std::uint64_t graph_revision = 0;
  std::uint64_t layout_version = 0;
  std::uint64_t resident_bytes = 0;
  std::uint64_t node_count = 0;
  std::uint64_t active_node_count = 0;
  std::uint64_t edge_count = 0;
  std::uint64_t active_edge_count = 0;
  // No id filing: the host reference beside the image files ids for the
  // checks that need one, and the id columns give the rest.

  // 64-bit ids and revisions as signed bit patterns; layers and flags one
  // byte per row; rows and offsets u32.
  OptTensor node_ids, edge_ids, node_order_keys, node_revisions, node_active, node_layers;
  // Present in every image (the tensor layer has no empty tensor to start
  // from): node rows + 1 entries, as are the two CSR offsets below.
  OptTensor node_label_offsets;
  OptTensor node_label_values;
  std::map<types::LabelId, tensor::Tensor> label_bitmaps;
  // Rows carrying each label of `label_bitmaps` (a delta drops a bitmap
  // whose last row lets the label go).
  std::map<types::LabelId, std::uint64_t> label_counts;
  OptTensor edge_active, edge_layers, edge_types, edge_sources, edge_targets, edge_revisions;
  // Revisions deltas wrote to rows `node_revisions` / `edge_revisions`
  // already had, read before them; empty at upload. No kernel reads a
  // revision, so a delta need not copy those columns.
  ResidentRowValues node_revision_rows, edge_revision_rows;
  OptTensor outgoing_offsets;
  OptTensor outgoing_neighbors, outgoing_edges;
  OptTensor incoming_offsets;
  OptTensor incoming_neighbors, incoming_edges;
  // Rows a delta replaced, read before the canonical CSR; empty at upload.
  ResidentCsrOverlay outgoing_overlay, incoming_overlay;
  // Empty for a direction in shared buffers.
  std::shared_ptr<const AdjacencyRowViews> outgoing_row_views, incoming_row_views;
  UploadedPropertyColumns node_properties;
  UploadedPropertyColumns edge_properties;
  // Temporal properties by (entity kind, target, property).
  std::map<TemporalKey, IntegerTemporalColumn> integer_temporal_columns;
  std::map<TemporalKey, UploadedPropertyColumns> temporal_properties;
  std::vector<graph::TemporalCanonicalColumn> temporal_canonical_columns;
  std::map<types::PropertyId, VectorColumn> vector_columns;
  std::map<types::PropertyId, AnnIndex> ann_indexes;
  // Tensors the tensor library allocated itself that no field above holds.
  std::vector<tensor::Tensor> owners;
  // The columns spread writes patched beside a spare buffer (empty at
  // upload); the spares count in `resident_bytes`.
  metal_pages::SpareSlots spare_columns;
  // The image's proof, made by the first run over this generation in two
  // parts: the relationships' columns and both adjacency directions here,
  // the node flags, node layers and every label bitmap in `node_checks`
  // (all a node selection reads, so it asks for that part alone).
  GenerationProof nullable_checks;
  GenerationProof node_checks;
  // The graph procedures' visibility (node and relationship masks, the
  // visible rows) for the last layer mask asked: made by the first call over
  // this generation, or carried from the one before when its delta changed
  // no row's presence, layer or endpoints.
  GenerationMemo graph_visibility;
  // The variable-path walks' relationship pass (one byte a relationship:
  // visible under the layer mask and of the segment's types) for the last
  // layers and types asked; made by the first walk over this generation
  // whose frontier is wide enough to pay for it.
  GenerationMemo path_relationships;
  // The pattern predicates' relationship pass (one byte a relationship and
  // leaf) for the last layers and leaf types a wide scan asked.
  GenerationMemo pattern_relationships;
  // The nullable relations' node scan: the rows few enough to list that the
  // last label set and layers asked select.
  GenerationMemo nullable_scan_rows;

  // The image's device memory plan before it exists; saturating.
  static std::uint64_t planned_bytes(const execution::ResidentProjectImage& image) noexcept;
  // Every step's first failure is returned and what was built is released.
  static types::Result<GpuResident> upload(execution::ResidentProjectImage image, const tensor::Device& device);

  // Every tensor a named field holds.
  void for_each_named_tensor(const std::function<void(const tensor::Tensor&)>& f) const;
  // Removes from `owners` every tensor a named field holds.
  void drop_named_tensor_owners();
};

// One byte per node row per label that some node carries.
types::Result<std::map<types::LabelId, tensor::Tensor>> upload_label_bitmaps(
    TensorUpload& upload, const graph::PackedLists<graph::StoreLabelId>& labels);
// Zero-copy per-row views of one adjacency direction.
types::Result<std::shared_ptr<const AdjacencyRowViews>> adjacency_row_views(std::span<const std::uint32_t> offsets,
                                                                            const OptTensor& neighbors,
                                                                            const OptTensor& edges);

}  // namespace qv::gpu
