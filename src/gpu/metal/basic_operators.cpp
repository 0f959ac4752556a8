#include "gpu/metal/basic_operators.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/device_work.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/nullable_relation.h"
#include "gpu/shaders/graph_operator_pipelines.h"

namespace qv::gpu {

using execution::ResidentTriple;
using shaders::GraphOperatorKernel;
using shaders::MetalGraphOperatorPipelines;
using types::ErrorCode;
using types::fail;
using types::Result;

namespace {

// Argument records as the kernels declare them (natural alignment).
struct NodeTileArgs {
  std::uint64_t row_count, tile_rows, tile_count, active_count, layer_count, label_count;
  std::uint32_t layers, use_label;
};
struct CompareTileArgs {
  std::uint64_t row_count, tile_rows, tile_count, value_count, validity_count;
  std::int64_t operand;
  std::uint32_t op;
};
struct ExpandArgs {
  std::uint64_t source_count, tile_rows, tile_count, node_count, offset_count, neighbor_count, edge_count, total,
      chunk_rows, chunk_count, overlay_word_count, overlay_row_count;
  std::uint32_t outgoing;
};

// Rows per compaction tile and sources per expansion tile: enough tiles
// for every core on a million rows, few enough that the one-thread prefix
// over them is short.
constexpr std::uint64_t kTileRows = 2048;
constexpr std::uint64_t kTileGroup = 16;
// A node scan tile's count when it met a damaged flag, layer or label byte.
constexpr std::uint64_t kDamagedTile = ~std::uint64_t{0};
constexpr std::uint64_t kSourceTile = 512;
// Sources in a bounded expansion's first run on the device; each next run
// is four times longer.
constexpr std::uint64_t kFirstBoundedRun = 16384;
// Bytes between a selection's output buffer start and its first row.
constexpr std::uint64_t kOutputSkew = 2048 + 64;
// Output rows per expansion writer.
constexpr std::uint64_t kChunkRows = 4096;
// Small expansions are read from the image's adjacency on the host, as a
// device copy of a few rows costs more than the rows: at most this many
// sources and this many relationships.
constexpr std::uint64_t kHostSources = 1024;
constexpr std::uint64_t kHostRows = 16384;

// Whether the table holds the property in a typed column other than an
// integer one.
bool typed_elsewhere(const UploadedPropertyColumns& c, types::PropertyId p) {
  return c.booleans.contains(p) || c.floats.contains(p) || c.strings.contains(p) || c.dates.contains(p) ||
         c.local_times.contains(p) || c.zoned_times.contains(p) || c.local_date_times.contains(p) ||
         c.zoned_date_times.contains(p) || c.durations.contains(p) || c.lists.contains(p) || c.maps.contains(p) ||
         c.bytes.contains(p);
}

std::uint64_t tiles_of(std::uint64_t n, std::uint64_t per) { return (n + per - 1) / per; }

Result<MetalGraphOperatorPipelines> pipelines_for(const tensor::MetalDevice& device) {
  auto p = shaders::metal_graph_operator_pipelines(device);
  if (!p) return fail(tensor::tensor_error(p.error()));
  return std::move(*p);
}

// The ascending rows, below `args.row_count`, that the collecting kernel
// selects over the inputs: each tile's rows in its slab, then the slabs'
// selected prefixes read back in tile order.
template <typename Args>
Result<std::vector<std::uint32_t>> select_rows(DeviceWork& work, const MetalGraphOperatorPipelines& pipelines,
                                               GraphOperatorKernel collect,
                                               std::initializer_list<DeviceWork::Binding> inputs, Args args,
                                               const types::CancellationToken& cancel, std::string_view overflow) {
  const std::uint64_t rows = args.row_count;
  if (rows > std::uint64_t{UINT32_MAX} + 1) return fail(ErrorCode::ResultBudgetExceeded, std::string(overflow));
  args.tile_rows = kTileRows;
  args.tile_count = tiles_of(rows, kTileRows);
  mtl::Rc<mtl::Buffer> counts = QV_TRY(work.scratch(8 * args.tile_count));
  // The slabs sit half a page off the input columns' page offsets: at a
  // quarter of the rows selected, slab entry n would otherwise share the
  // page offset of the input byte read with it, and every store would
  // stall the next loads (4 KiB aliasing).
  mtl::Rc<mtl::Buffer> slabs = QV_TRY(work.scratch(4 * rows + kOutputSkew));
  const BoundColumn slab_column{slabs, kOutputSkew, rows};
  std::vector<DeviceWork::Binding> bindings(inputs);
  bindings.emplace_back(slab_column);
  bindings.emplace_back(counts);
  work.dispatch(pipelines[collect], std::span<const DeviceWork::Binding>(bindings), args, args.tile_count, kTileGroup);
  QV_CHECK(work.run());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const auto* count = static_cast<const std::uint64_t*>(counts->contents());
  std::uint64_t total = 0;
  for (std::uint64_t t = 0; t < args.tile_count; ++t) {
    if (count[t] == kDamagedTile)
      return fail(ErrorCode::CorruptStorage, "device node scan met a damaged node flag, layer or label");
    if (count[t] > std::min(kTileRows, rows - t * kTileRows)) {
      return fail(ErrorCode::CorruptStorage, "device selection count exceeds its tile");
    }
    total += count[t];
  }
  std::vector<std::uint32_t> out;
  out.reserve(total);
  const std::uint32_t* slab = slab_column.data<std::uint32_t>();
  for (std::uint64_t t = 0; t < args.tile_count; ++t) {
    out.insert(out.end(), slab + t * kTileRows, slab + t * kTileRows + count[t]);
  }
  return out;
}

// One CSR column as the host reads the shared buffer: its first element and
// its element count (none when absent).
struct HostColumn {
  const std::uint32_t* data = nullptr;
  std::uint64_t count = 0;
};

Result<HostColumn> host_column(const OptTensor& t) {
  if (!t) return HostColumn{};
  if (t->dtype() != tensor::DType::U32) return fail(ErrorCode::Internal, "resident adjacency column is not u32");
  const tensor::Tensor::StorageRead read = t->storage_and_layout();
  const auto* metal = std::get_if<tensor::MetalStorage>(&read.storage);
  if (metal == nullptr) return fail(ErrorCode::GpuAdmissionFailure, "resident column is not on a Metal device");
  const std::uint64_t start = read.layout.start_offset, count = t->elem_count();
  if ((read.layout.shape.size() == 1 && read.layout.stride[0] != 1) || start > metal->count ||
      count > metal->count - start) {
    return fail(ErrorCode::CorruptStorage, "resident column lies outside its device buffer");
  }
  // The image keeps the buffer alive and never writes it.
  return HostColumn{static_cast<const std::uint32_t*>(metal->buffer->contents()) + start, count};
}

// The three CSR columns of one direction and its overlay of replaced rows.
struct Adjacency {
  HostColumn offsets, neighbors, edges;
  const ResidentCsrOverlay* overlay = nullptr;
};

Result<Adjacency> adjacency_of(const GpuResident& image, bool outgoing) {
  Adjacency a;
  a.offsets = QV_TRY(host_column(outgoing ? image.outgoing_offsets : image.incoming_offsets));
  a.neighbors = QV_TRY(host_column(outgoing ? image.outgoing_neighbors : image.incoming_neighbors));
  a.edges = QV_TRY(host_column(outgoing ? image.outgoing_edges : image.incoming_edges));
  a.overlay = outgoing ? &image.outgoing_overlay : &image.incoming_overlay;
  return a;
}

// A source's adjacency as the host reference reads a CSR row (a replaced
// row from the overlay); none when the row has none.
std::optional<CsrRowView> row_of(const Adjacency& a, std::uint64_t r) {
  const structure_delta::ColdCsr cold{
      {a.offsets.data, a.offsets.count}, {a.neighbors.data, a.neighbors.count}, {a.edges.data, a.edges.count}};
  return csr_row(*a.overlay, cold, r);
}

Result<std::vector<ResidentTriple>> expand_on_host(const GpuResident& image, const Adjacency& a,
                                                   std::span<const std::uint32_t> sources, bool outgoing,
                                                   std::uint64_t limit, std::uint64_t expected,
                                                   const types::CancellationToken& cancel) {
  std::vector<ResidentTriple> out;
  out.reserve(std::min(limit, expected));
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i % 1024 == 0 && cancel.is_cancelled()) return fail(execution::backend_cancelled());
    if (out.size() >= limit) break;
    const std::uint32_t t = sources[i];
    const std::optional<CsrRowView> row = row_of(a, t);
    if (!row) {
      if (t >= image.node_count) return fail(ErrorCode::QueryType, "expansion source is out of bounds");
      continue;
    }
    const std::uint64_t take = std::min<std::uint64_t>(row->neighbors.size(), limit - out.size());
    for (std::uint64_t k = 0; k < take; ++k) {
      const std::uint32_t n = row->neighbors[k], e = row->edges[k];
      out.push_back(outgoing ? ResidentTriple{t, n, e} : ResidentTriple{n, t, e});
    }
  }
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  return out;
}

}  // namespace

Result<std::vector<std::uint32_t>> device_scan_nodes(const tensor::MetalDevice& device, const GpuResident& image,
                                                     std::optional<types::LabelId> label, types::LayerMask layers,
                                                     const types::CancellationToken& cancel) {
  if (image.node_count == 0) return std::vector<std::uint32_t>{};
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  // The scan reads the node flags, layers and a label bitmap once their
  // part of the image is proved (once a generation); a byte damaged since
  // is still met by the kernel, which marks its tile.
  QV_CHECK(prove_metal_image_nodes(device, image));
  // A label no node carries has no bitmap: the scan selects nothing.
  const tensor::Tensor* bitmap = nullptr;
  if (label) {
    auto it = image.label_bitmaps.find(*label);
    if (it == image.label_bitmaps.end()) return std::vector<std::uint32_t>{};
    bitmap = &it->second;
  }
  const MetalGraphOperatorPipelines pipelines = QV_TRY(pipelines_for(device));
  DeviceWork work(device);
  const BoundColumn active = QV_TRY(work.column(image.node_active, tensor::DType::U8));
  const BoundColumn layer = QV_TRY(work.column(image.node_layers, tensor::DType::U8));
  const BoundColumn labelled =
      QV_TRY(work.column(bitmap ? std::optional<tensor::Tensor>(*bitmap) : std::nullopt, tensor::DType::U8));
  NodeTileArgs args{};
  args.row_count = image.node_count;
  args.active_count = active.count;
  args.layer_count = layer.count;
  args.label_count = labelled.count;
  args.layers = layers.bits;
  args.use_label = bitmap ? 1 : 0;
  return select_rows(work, pipelines, GraphOperatorKernel::NodeTileCollect, {active, layer, labelled}, args, cancel,
                     "node row exceeds u32");
}

Result<std::vector<std::uint32_t>> device_filter_node_i64(const tensor::MetalDevice& device, const GpuResident& image,
                                                          types::PropertyId property, execution::CompareOp op,
                                                          std::int64_t operand,
                                                          const types::CancellationToken& cancel) {
  const UploadedPropertyColumns& columns = image.node_properties;
  const auto found = columns.integers.find(property);
  if (found == columns.integers.end()) {
    // A mixed column, or none, holds no integer column to compare; a typed
    // column of another kind is the caller's error.
    if (columns.mixed.contains(property)) return std::vector<std::uint32_t>{};
    if (typed_elsewhere(columns, property)) {
      return fail(ErrorCode::QueryType, "resident property is not an integer column");
    }
    return std::vector<std::uint32_t>{};
  }
  const IntegerColumn& column = found->second;
  if (column.rows == 0) return std::vector<std::uint32_t>{};
  if (!column.values) return fail(ErrorCode::Internal, "integer column values are absent");
  if (!column.validity) return fail(ErrorCode::Internal, "integer column validity is absent");
  const std::uint64_t rows = std::min(image.node_count, column.validity->elem_count());
  if (rows == 0) return std::vector<std::uint32_t>{};
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const MetalGraphOperatorPipelines pipelines = QV_TRY(pipelines_for(device));
  DeviceWork work(device);
  const BoundColumn values = QV_TRY(work.column(column.values, tensor::DType::I64));
  const BoundColumn validity = QV_TRY(work.column(column.validity, tensor::DType::U8));
  const CompareTileArgs args{rows, 0, 0, values.count, validity.count, operand, static_cast<std::uint32_t>(op)};
  return select_rows(work, pipelines, GraphOperatorKernel::CompareTileCollect, {values, validity}, args, cancel,
                     "selection row exceeds u32");
}

std::uint64_t filter_i64_scratch_bytes(std::uint64_t n) noexcept {
  std::uint64_t bytes = 0;
  return __builtin_mul_overflow(n, 10, &bytes) ? UINT64_MAX : bytes;
}

Result<std::vector<std::uint32_t>> device_filter_i64(const tensor::MetalDevice& device,
                                                     std::span<const std::int64_t> values,
                                                     std::span<const bool> validity, execution::CompareOp op,
                                                     std::int64_t operand, const types::CancellationToken& cancel) {
  static_assert(sizeof(bool) == 1);
  const std::uint64_t rows = values.size();
  if (rows == 0) return std::vector<std::uint32_t>{};
  const MetalGraphOperatorPipelines pipelines = QV_TRY(pipelines_for(device));
  DeviceWork work(device);
  mtl::Rc<mtl::Buffer> v = QV_TRY(work.upload(std::as_bytes(values)));
  mtl::Rc<mtl::Buffer> valid = QV_TRY(work.upload(std::as_bytes(validity)));
  const CompareTileArgs args{rows, 0, 0, rows, rows, operand, static_cast<std::uint32_t>(op)};
  return select_rows(work, pipelines, GraphOperatorKernel::CompareTileCollect, {v, valid}, args, cancel,
                     "selection row exceeds u32");
}

Result<std::vector<ResidentTriple>> device_expand(const tensor::MetalDevice& device, const GpuResident& image,
                                                  std::span<const std::uint32_t> sources, bool outgoing,
                                                  std::uint64_t limit, const types::CancellationToken& cancel) {
  static_assert(sizeof(ResidentTriple) == 12 && std::is_trivially_copyable_v<ResidentTriple>);
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const Adjacency a = QV_TRY(adjacency_of(image, outgoing));
  // With a bound of 0 the walk stops before its first source.
  if (sources.empty() || limit == 0) return std::vector<ResidentTriple>{};
  if (sources.size() <= kHostSources) {
    std::uint64_t expected = 0;
    for (std::uint32_t t : sources) {
      if (const std::optional<CsrRowView> row = row_of(a, t)) expected += row->neighbors.size();
    }
    if (std::min(expected, limit) <= kHostRows) {
      return expand_on_host(image, a, sources, outgoing, limit, expected, cancel);
    }
  }
  const MetalGraphOperatorPipelines pipelines = QV_TRY(pipelines_for(device));
  DeviceWork work(device);
  const BoundColumn offsets =
      QV_TRY(work.column(outgoing ? image.outgoing_offsets : image.incoming_offsets, tensor::DType::U32));
  const BoundColumn neighbors =
      QV_TRY(work.column(outgoing ? image.outgoing_neighbors : image.incoming_neighbors, tensor::DType::U32));
  const BoundColumn edges =
      QV_TRY(work.column(outgoing ? image.outgoing_edges : image.incoming_edges, tensor::DType::U32));
  const BoundColumn words = QV_TRY(work.column(a.overlay->words, tensor::DType::U32));
  // The direction's bitmap of replaced rows, read only with one.
  const BoundColumn bits = QV_TRY(bind_direction_bitmap(work, *a.overlay, offsets));
  // A bounded expansion walks its sources in growing runs and stops at the
  // run that reaches the bound, as the host walk stops at its source.
  std::vector<ResidentTriple> rows;
  std::uint64_t run = limit == UINT64_MAX ? sources.size() : kFirstBoundedRun;
  for (std::uint64_t done = 0; done < sources.size() && rows.size() < limit; done += run, run *= 4) {
    const std::span<const std::uint32_t> part =
        sources.subspan(done, std::min<std::uint64_t>(run, sources.size() - done));
    const std::uint64_t remaining = limit - rows.size();
    mtl::Rc<mtl::Buffer> source_buffer = QV_TRY(work.upload(std::as_bytes(part)));
    ExpandArgs args{};
    args.source_count = part.size();
    args.tile_rows = kSourceTile;
    args.tile_count = tiles_of(part.size(), kSourceTile);
    args.node_count = image.node_count;
    args.offset_count = a.offsets.count;
    args.neighbor_count = a.neighbors.count;
    args.edge_count = a.edges.count;
    args.chunk_rows = kChunkRows;
    args.overlay_word_count = words.count;
    args.overlay_row_count = a.overlay->rows.len();
    args.outgoing = outgoing ? 1 : 0;
    mtl::Rc<mtl::Buffer> tiles = QV_TRY(work.scratch(24 * args.tile_count));
    mtl::Rc<mtl::Buffer> plan = QV_TRY(work.scratch(24));
    mtl::Rc<mtl::Buffer> ends = QV_TRY(work.scratch(8 * args.source_count));
    work.dispatch(pipelines[GraphOperatorKernel::ExpandTileDegrees], {source_buffer, offsets, words, tiles, bits}, args,
                  args.tile_count, kTileGroup);
    work.dispatch(pipelines[GraphOperatorKernel::ExpandPlan], {tiles, plan}, args, 1, 1);
    work.dispatch(pipelines[GraphOperatorKernel::ExpandSourceEnds], {source_buffer, offsets, words, tiles, ends, bits},
                  args, args.tile_count, kTileGroup);
    QV_CHECK(work.run());
    if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
    const auto* header = static_cast<const std::uint64_t*>(plan->contents());
    const std::uint64_t sum = header[0], first_outside = header[1], before_outside = header[2];
    // The host walk stops once the bound is reached, before it looks at the
    // next source: a source outside the image fails only when reached.
    if (first_outside != UINT64_MAX && before_outside < remaining) {
      return fail(ErrorCode::QueryType, "expansion source is out of bounds");
    }
    const std::uint64_t total = std::min(sum, remaining);
    if (total == 0) continue;
    std::uint64_t out_bytes = 0;
    if (total > SIZE_MAX / sizeof(ResidentTriple) || __builtin_mul_overflow(total, 12, &out_bytes)) {
      return fail(ErrorCode::ResultBudgetExceeded, "expansion result exceeds addressable memory");
    }
    mtl::Rc<mtl::Buffer> out = QV_TRY(work.scratch(out_bytes));
    args.total = total;
    args.chunk_count = tiles_of(total, kChunkRows);
    work.dispatch(pipelines[GraphOperatorKernel::ExpandWrite],
                  {source_buffer, offsets, neighbors, edges, words, ends, out, bits}, args, args.chunk_count,
                  kTileGroup);
    QV_CHECK(work.run());
    if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
    // One pass from the shared buffer (the rows are trivially copyable).
    const auto* first = static_cast<const ResidentTriple*>(out->contents());
    if (rows.empty()) {
      rows.assign(first, first + total);
    } else {
      rows.insert(rows.end(), first, first + total);
    }
  }
  return rows;
}

std::shared_ptr<const GpuResident> current_device_image(const MetalBackend& backend, const types::ProjectId& project) {
  std::shared_ptr<const GpuResident> image = backend.device_image(project);
  if (!image) return nullptr;
  const std::optional<std::uint64_t> revision = backend.resident_graph_revision(project);
  if (!revision || *revision != image->graph_revision) return nullptr;
  return image;
}

}  // namespace qv::gpu
