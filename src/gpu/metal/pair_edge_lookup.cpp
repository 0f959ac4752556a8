#include "gpu/metal/pair_edge_lookup.h"

#include <algorithm>
#include <array>

#include "execution/backend/execution_backend.h"
#include "execution/backend/memory_governor.h"
#include "gpu/accelerator/csr_overlay.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/device_work.h"
#include "gpu/shaders/merge_pair_pipelines.h"

namespace qv::gpu {

using types::ErrorCode;
using types::fail;
using types::Result;

namespace pair_edge_lookup {

constexpr unsigned kMaxLayer = 2;

// The kernel's argument record, word for word as it reads it.
struct Args {
  std::uint64_t row_count, node_count, offset_count, neighbor_count, active_count, layer_count, type_count;
  std::int64_t type;
  std::uint32_t layers, pad;
  std::uint64_t overlay_word_count, overlay_row_count;
};
static_assert(sizeof(Args) == 88);

template <typename T>
std::span<const T> view_of(const BoundColumn& c) {
  return {c.data<T>(), static_cast<std::size_t>(c.count)};
}

enum class Seen : std::uint8_t { Hidden, Visible, Damaged };

// As the kernel reads a relationship's bytes: a flag other than 0 or 1, or
// a live one's layer past the last, is damage, never a hidden row.
Seen seen(const PairEdgeColumns& c, std::uint32_t rel) {
  const std::uint8_t flag = rel < c.active.size() ? c.active[rel] : 0;
  if (flag > 1) return Seen::Damaged;
  if (flag == 0 || rel >= c.layers.size()) return Seen::Hidden;
  const unsigned layer = c.layers[rel];
  if (layer > kMaxLayer) return Seen::Damaged;
  if (((c.read_layers >> layer) & 1u) == 0) return Seen::Hidden;
  return rel < c.types.size() && c.types[rel] == c.type ? Seen::Visible : Seen::Hidden;
}

// A row's entries as the device walks them, and the position the device
// names its first entry by: the cold entry, or the overlay's payload slot.
struct Row {
  CsrRowView view;
  std::uint64_t base = 0;
};

const ResidentCsrOverlay& none() {
  static const ResidentCsrOverlay empty;
  return empty;
}

Result<Row> row_of(const PairEdgeColumns& c, std::uint64_t i, std::uint32_t node) {
  const ResidentCsrOverlay& overlay = c.overlay ? *c.overlay : none();
  const std::optional<CsrRowView> view =
      csr_row(overlay, structure_delta::ColdCsr{c.offsets, c.neighbors, c.edges}, node);
  if (!view)
    return fail(ErrorCode::CorruptStorage, "Metal pair relationship row {} left a malformed adjacency row unmarked", i);
  if (!view->overlay) return Row{*view, c.offsets[node]};
  if (view->neighbors.size() != view->edges.size())
    return fail(ErrorCode::CorruptStorage,
                "Metal pair relationship row {} read a replaced adjacency row whose lists differ", i);
  const auto* replaced = overlay.rows.get(csr_overlay_key(node));
  const structure_delta::PayloadSpan span = replaced != nullptr ? (*replaced)->span : structure_delta::PayloadSpan{};
  if (view->edges.size() > span.capacity)
    return fail(ErrorCode::CorruptStorage,
                "Metal pair relationship row {} read a replaced adjacency row outside its span", i);
  return Row{*view, span.start};
}

}  // namespace pair_edge_lookup

namespace pel = pair_edge_lookup;

Result<PairEdgeAnswers> decode_pair_edges(const PairEdgeColumns& c, std::span<const std::uint32_t> from,
                                          std::span<const std::uint32_t> to, std::span<const std::uint32_t> words) {
  const std::uint64_t rows = from.size();
  if (to.size() != rows) return fail(ErrorCode::Internal, "Metal pair relationship rows differ in count");
  if (words.size() != rows * kPairEdgeWords)
    return fail(ErrorCode::CorruptStorage, "Metal pair relationship output has {} words for {} rows", words.size(),
                rows);
  PairEdgeAnswers out;
  out.first.assign(rows, kPairEdgeNone);
  out.reaching.assign(rows, 0);
  out.visible.assign(rows, 0);
  for (std::uint64_t i = 0; i < rows; ++i) {
    std::uint32_t visible = 0, reaching = 0, first = kPairEdgeNone, first_rel = kPairEdgeNone;
    const std::uint32_t* w = words.data() + i * kPairEdgeWords;
    if (w[0] == kPairEdgeDamaged)
      return fail(ErrorCode::CorruptStorage, "Metal pair relationship row {} met a damaged relationship flag or layer",
                  i);
    if (w[0] == kPairEdgeBadRow)
      return fail(ErrorCode::CorruptStorage, "Metal pair relationship row {} met a malformed adjacency row", i);
    if (from[i] != kPairEdgeNone) {
      if (from[i] >= c.node_count || std::uint64_t{from[i]} + 1 >= c.offsets.size())
        return fail(ErrorCode::Internal, "Metal pair relationship row {} names node row {} outside the image", i,
                    from[i]);
      const pel::Row row = QV_TRY(pel::row_of(c, i, from[i]));
      for (std::size_t k = 0; k < row.view.edges.size(); ++k) {
        const std::uint32_t rel = row.view.edges[k], node = row.view.neighbors[k];
        const pel::Seen seen = pel::seen(c, rel);
        if (seen == pel::Seen::Damaged)
          return fail(ErrorCode::CorruptStorage,
                      "Metal pair relationship row {} left a damaged relationship flag or layer unmarked", i);
        if (seen == pel::Seen::Hidden) continue;
        ++visible;
        out.read_edges.push_back(rel);
        out.read_nodes.push_back(node);
        if (to[i] == kPairEdgeNone || node != to[i]) continue;
        out.reached.push_back(rel);
        if (reaching++ == 0) {
          first = static_cast<std::uint32_t>(row.base + k);
          first_rel = rel;
        }
      }
    }
    if (w[0] != visible || w[1] != reaching || w[2] != first)
      return fail(ErrorCode::CorruptStorage,
                  "Metal pair relationship row {} words ({}, {}, {}) are not the image's ({}, {}, {})", i, w[0], w[1],
                  w[2], visible, reaching, first);
    out.first[i] = first_rel;
    out.reaching[i] = reaching;
    out.visible[i] = visible;
  }
  return out;
}

Result<PairEdgeAnswers> find_pair_edges(const tensor::MetalDevice& device,
                                        const execution::DeviceMemoryGovernor& governor, const GpuResident& image,
                                        bool outgoing, std::int64_t type, std::uint8_t read_layers,
                                        std::span<const std::uint32_t> from, std::span<const std::uint32_t> to,
                                        const types::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const std::uint64_t rows = from.size();
  if (to.size() != rows) return fail(ErrorCode::Internal, "Metal pair relationship rows differ in count");
  if (rows >= kPairEdgeNone) return fail(ErrorCode::ResultBudgetExceeded, "Metal pair relationship exceeds u32 rows");
  const execution::ScratchReservation reservation =
      QV_TRY(governor.reserve_scratch(4 * (kPairEdgeWords + 2) * std::max<std::uint64_t>(rows, 1)));
  auto pipelines = shaders::metal_merge_pair_pipelines(device);
  if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));

  DeviceWork work(device);
  const BoundColumn offsets =
      QV_TRY(work.column(outgoing ? image.outgoing_offsets : image.incoming_offsets, tensor::DType::U32));
  const BoundColumn neighbors =
      QV_TRY(work.column(outgoing ? image.outgoing_neighbors : image.incoming_neighbors, tensor::DType::U32));
  const BoundColumn edges =
      QV_TRY(work.column(outgoing ? image.outgoing_edges : image.incoming_edges, tensor::DType::U32));
  const BoundColumn active = QV_TRY(work.column(image.edge_active, tensor::DType::U8));
  const BoundColumn layers = QV_TRY(work.column(image.edge_layers, tensor::DType::U8));
  const BoundColumn types = QV_TRY(work.column(image.edge_types, tensor::DType::I64));
  const ResidentCsrOverlay& overlay = outgoing ? image.outgoing_overlay : image.incoming_overlay;
  const BoundColumn overlay_words = QV_TRY(work.column(overlay.words, tensor::DType::U32));
  const BoundColumn bits = QV_TRY(bind_direction_bitmap(work, overlay, offsets));
  const std::array<std::uint32_t, 1> none{kPairEdgeNone};
  const mtl::Rc<mtl::Buffer> from_rows =
      QV_TRY(rows == 0 ? work.upload(std::as_bytes(std::span(none))) : work.upload(std::as_bytes(from)));
  const mtl::Rc<mtl::Buffer> to_rows =
      QV_TRY(rows == 0 ? work.upload(std::as_bytes(std::span(none))) : work.upload(std::as_bytes(to)));
  const mtl::Rc<mtl::Buffer> out = QV_TRY(work.scratch(4 * kPairEdgeWords * std::max<std::uint64_t>(rows, 1)));
  const pel::Args a{rows,
                    image.node_count,
                    offsets.count,
                    std::min(neighbors.count, edges.count),
                    active.count,
                    layers.count,
                    types.count,
                    type,
                    read_layers,
                    0,
                    overlay_words.count,
                    overlay.rows.len()};
  work.dispatch((*pipelines)[shaders::MergePairKernel::Edges],
                {from_rows, to_rows, offsets, neighbors, edges, active, layers, types, out, overlay_words, bits}, a,
                std::max<std::uint64_t>(rows, 1));
  QV_CHECK(work.run());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());

  PairEdgeColumns c;
  c.node_count = image.node_count;
  c.read_layers = read_layers;
  c.type = type;
  c.offsets = pel::view_of<std::uint32_t>(offsets);
  c.neighbors = pel::view_of<std::uint32_t>(neighbors);
  c.edges = pel::view_of<std::uint32_t>(edges);
  c.active = pel::view_of<std::uint8_t>(active);
  c.layers = pel::view_of<std::uint8_t>(layers);
  c.types = pel::view_of<std::int64_t>(types);
  c.overlay = &overlay;
  const std::span<const std::uint32_t> words{static_cast<const std::uint32_t*>(out->contents()),
                                             static_cast<std::size_t>(rows * kPairEdgeWords)};
  return decode_pair_edges(c, from, to, words);
}

}  // namespace qv::gpu
