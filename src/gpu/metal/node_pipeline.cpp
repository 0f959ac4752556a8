#include "gpu/metal/node_pipeline.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "execution/backend/backend_road.h"
#include "execution/backend/memory_governor.h"
#include "execution/backend/resident_walk_bound.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/basic_operators.h"
#include "gpu/metal/device_frame.h"
#include "gpu/metal/device_operators.h"
#include "gpu/metal/device_sorting.h"
#include "gpu/metal/device_work.h"
#include "gpu/metal/number_test.h"
#include "gpu/metal/node_selection.h"
#include "gpu/metal/property_filter.h"
#include "gpu/metal/value_programs.h"
#include "gpu/shaders/graph_operator_pipelines.h"
#include "gpu/shaders/node_pipeline_pipelines.h"
#include "types/parallel.h"
#include "types/saturating.h"

namespace qv::gpu {

using execution::ResidentNodeBinding;
using execution::ResidentNodeGroupPipelineRequest;
using execution::ResidentNodePipelineRequest;
using execution::ResidentNodePipelineResult;
using shaders::NodePipelineKernel;
using types::ErrorCode;
using types::Result;

namespace {

// Argument records as the kernels declare them (natural alignment).
struct CompareArgs {
  std::uint64_t row_count, value_count, validity_count;
  std::int64_t operand;
  std::uint32_t op;
};
struct TileArgs {
  std::uint64_t row_count, tile_rows, tile_count;
};
struct TileCompareArgs {
  std::uint64_t row_count, tile_rows, tile_count, value_count, validity_count;
  std::int64_t operand;
  std::uint32_t op;
};
struct RankArgs {
  std::uint64_t count, id_count, validity_count, rank_count;
  std::int64_t flip;
};
struct GatherArgs {
  std::uint64_t count, value_count, validity_count;
  std::int64_t flip;
  std::uint64_t first_row = 0;
  std::uint32_t direct = 0;
};
struct MixedKeyArgs {
  std::uint64_t count, span_count, payload_count, validity_count;
  std::int64_t flip;
  std::uint32_t slot, chunks, skip, lists;
};

// The bytes of a text (a bytes value, a zone name) of a mixed column one
// window of order keys takes, eight at a time, one radix sort each. Rows
// still tied on a window past which they go on are sorted by the next.
constexpr std::uint64_t kMixedOrderTextBytes = 256;
// The classes of the order across kinds (see qv_node_pipeline_gather_mixed_key),
// from -1 (a list's key) on.
constexpr std::size_t kMixedClasses = 14;

// Rows a tile walks in order; a thread a tile.
constexpr std::uint64_t kTileRows = 2048;
constexpr std::uint64_t kTileGroup = 16;

std::uint64_t tiles_of(std::uint64_t n, std::uint64_t per) { return n / per + (n % per != 0 ? 1 : 0); }

types::Error refused(std::string_view what) {
  return types::Error(ErrorCode::GpuAdmissionFailure, fmt::format("{}{}", execution::kNodePipelineShapeRefusal, what));
}

using Held = HeldProperty;

Held held(const GpuResident& image, types::PropertyId p) { return held_property(image, p); }

bool is_start(const ResidentNodeBinding& b) { return b.kind == ResidentNodeBinding::Kind::Start; }

// An integer read the device answers as the host does: an integer column
// or none at all (every row absent).
Result<void> admit_integer_read(const GpuResident& image, const ResidentNodeBinding& binding, types::PropertyId p,
                                std::string_view what) {
  if (!is_start(binding)) return types::fail(refused(fmt::format("{} of a node other than the start node", what)));
  const Held h = held(image, p);
  if (h != Held::Integer && h != Held::None)
    return types::fail(refused(fmt::format("{} of a property held in a column other than an integer column", what)));
  return {};
}

const IntegerColumn* integer_column(const GpuResident& image, types::PropertyId p) {
  const auto it = image.node_properties.integers.find(p);
  return it == image.node_properties.integers.end() ? nullptr : &it->second;
}

Result<shaders::MetalNodePipelinePipelines> node_pipelines(const tensor::MetalDevice& device) {
  auto p = shaders::metal_node_pipeline_pipelines(device);
  if (!p) return types::fail(tensor::tensor_error(p.error()));
  return std::move(*p);
}

Result<shaders::MetalGraphOperatorPipelines> graph_pipelines(const tensor::MetalDevice& device) {
  auto p = shaders::metal_graph_operator_pipelines(device);
  if (!p) return types::fail(tensor::tensor_error(p.error()));
  return std::move(*p);
}

Result<void> poll(const types::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return types::fail(execution::backend_cancelled());
  return {};
}

// The rows the tiles' counts give in all, each count checked against its
// tile.
Result<std::uint64_t> slab_total(const std::uint64_t* count, std::uint64_t rows, std::uint64_t tiles) {
  std::uint64_t total = 0;
  for (std::uint64_t t = 0; t < tiles; ++t) {
    if (count[t] == UINT64_MAX)
      return types::fail(ErrorCode::CorruptStorage, "device node selection read a damaged flag, layer or label byte");
    if (count[t] > std::min(kTileRows, rows - t * kTileRows))
      return types::fail(ErrorCode::CorruptStorage, "device selection count exceeds its tile");
    total += count[t];
  }
  return total;
}

// The slabs the tiles wrote, joined in tile order. Where the tiles keep
// their own row numbers (`own_rows`), a full tile's slab is its rows in
// order, whether written or not; else every slab is read as written.
Result<std::vector<std::uint32_t>> join_slabs(const mtl::Rc<mtl::Buffer>& slabs, const mtl::Rc<mtl::Buffer>& counts,
                                              std::uint64_t rows, std::uint64_t tiles, bool own_rows) {
  const auto* count = static_cast<const std::uint64_t*>(counts->contents());
  const std::uint64_t total = QV_TRY(slab_total(count, rows, tiles));
  std::vector<std::uint32_t> out(total);
  const auto* slab = static_cast<const std::uint32_t*>(slabs->contents());
  std::uint32_t* at = out.data();
  for (std::uint64_t t = 0; t < tiles; ++t) {
    const std::uint64_t first = t * kTileRows;
    if (own_rows && count[t] == std::min(kTileRows, rows - first)) {
      // Blocks of eight the compiler writes as vectors: a run of a label's
      // rows is most of a whole label's read.
      const auto base = static_cast<std::uint32_t>(first);
      std::uint32_t i = 0;
      const auto c = static_cast<std::uint32_t>(count[t]);
      for (; i + 8 <= c; i += 8)
        for (std::uint32_t j = 0; j < 8; ++j) at[i + j] = base + i + j;
      for (; i < c; ++i) at[i] = base + i;
    } else if (count[t] != 0) {
      std::memcpy(at, slab + first, count[t] * sizeof(std::uint32_t));
    }
    at += count[t];
  }
  return out;
}

// A run of node rows [begin, begin + count), held as its ends, not written.
struct RowRun {
  std::uint64_t begin = 0, count = 0;
};

// The tiles' rows as one run where they are one (counted from the rows'
// first): every tile that holds rows holds a run (all its rows, or a slab
// whose first and last rows are its count apart, inside the tile) that
// starts where the one before ended. None where they are not, or hold no
// row.
std::optional<RowRun> slab_run(const mtl::Rc<mtl::Buffer>& slabs, const mtl::Rc<mtl::Buffer>& counts,
                               std::uint64_t rows, std::uint64_t tiles) {
  const auto* count = static_cast<const std::uint64_t*>(counts->contents());
  const auto* slab = static_cast<const std::uint32_t*>(slabs->contents());
  std::optional<RowRun> run;
  for (std::uint64_t t = 0; t < tiles; ++t) {
    if (count[t] == 0) continue;
    const std::uint64_t first = t * kTileRows, here = std::min(kTileRows, rows - first);
    std::uint64_t from = first;
    if (count[t] != here) {
      from = slab[first];
      const std::uint64_t last = slab[first + count[t] - 1];
      if (from < first || last >= first + here || last - from + 1 != count[t]) return std::nullopt;
    }
    if (!run) run = RowRun{from, 0};
    else if (run->begin + run->count != from) return std::nullopt;
    run->count += count[t];
  }
  return run;
}

// The node mask over the rows [begin, end) (labels and layers) and its
// tiles' rows into `slabs` and `counts`.
Result<void> mask_and_collect(DeviceWork& work, const shaders::MetalGraphOperatorPipelines& graph,
                              const shaders::MetalNodePipelinePipelines& set, const GpuResident& image,
                              const ResidentNodePipelineRequest& q, std::uint64_t begin, std::uint64_t end,
                              bool nodes_only, const mtl::Rc<mtl::Buffer>& slabs, const mtl::Rc<mtl::Buffer>& counts) {
  const std::uint64_t n = end - begin;
  mtl::Rc<mtl::Buffer> mask =
      QV_TRY(node_selection_mask_between(work, graph, image, q.labels, q.layers, begin, end, nodes_only));
  const std::uint64_t tiles = tiles_of(n, kTileRows);
  work.dispatch(set[NodePipelineKernel::TileCollect], {mask, slabs, counts}, TileArgs{n, kTileRows, tiles}, tiles,
                kTileGroup);
  return {};
}

// Every start predicate over the tiles' rows of [begin, end), each tile
// keeping its rows that pass in place: one tile pass a predicate, reading
// only the rows still held, where a pass over every node a predicate read
// every value.
Result<void> compare_tiles(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set, const GpuResident& image,
                           const ResidentNodePipelineRequest& q, std::uint64_t begin, std::uint64_t end,
                           const mtl::Rc<mtl::Buffer>& slabs, const mtl::Rc<mtl::Buffer>& counts) {
  const std::uint64_t n = end - begin;
  const std::uint64_t tiles = tiles_of(n, kTileRows);
  const BoundColumn none = QV_TRY(work.column(std::nullopt, tensor::DType::I64));
  for (const execution::ResidentI64Predicate& p : q.predicates) {
    if (!is_start(p.binding)) continue;  // the hop's end is tested after the hop
    // An absent column passes no row: the kernel sees no value at any row.
    const IntegerColumn* c = integer_column(image, p.property);
    BoundColumn values = none, validity = none;
    if (c != nullptr && c->values && c->validity) {
      values = column_from(QV_TRY(work.column(c->values, tensor::DType::I64)), begin, 8);
      validity = column_from(QV_TRY(work.column(c->validity, tensor::DType::U8)), begin, 1);
    }
    const TileCompareArgs args{
        n, kTileRows, tiles, values.count, validity.count, p.operand, static_cast<std::uint32_t>(p.operation)};
    work.dispatch(set[NodePipelineKernel::TileCompare], {values, validity, slabs, counts}, args, tiles, kTileGroup);
  }
  return {};
}

// The start rows among the node rows [begin, end): labels and layers
// collected into tiles (in one pass where the rule allows, else through the
// node mask), then every start predicate over the tiles' rows, ascending.
// Where they are one run of rows and `runs` allows it, `run` holds it and
// `rows` is empty: no row is written.
// Rows joined on the device, in a scratch buffer of the selection's batch.
struct HeldRows {
  mtl::Rc<mtl::Buffer> buffer;
  std::uint64_t count = 0;
  const std::uint32_t* data() const noexcept { return static_cast<const std::uint32_t*>(buffer->contents()); }
};
// Where they are not one run but `runs` allows it and the tiles were
// joined on the device, `held` holds them and `rows` is empty.
struct StartRows {
  std::vector<std::uint32_t> rows;
  std::optional<RowRun> run;
  std::optional<HeldRows> held;
};
// The most tiles the device joins: each tile sums the counts before it.
constexpr std::uint64_t kJoinedTiles = 4096;
Result<StartRows> select_start_rows(DeviceWork& work, const shaders::MetalGraphOperatorPipelines& graph,
                                    const shaders::MetalNodePipelinePipelines& set, const GpuResident& image,
                                    const ResidentNodePipelineRequest& q, const types::CancellationToken& cancel,
                                    bool runs, std::uint64_t begin = 0, std::uint64_t end = UINT64_MAX,
                                    bool test = true) {
  if (image.node_count > std::uint64_t{UINT32_MAX} + 1)
    return types::fail(ErrorCode::ResultBudgetExceeded, "node row exceeds u32");
  end = std::min(end, image.node_count);
  if (begin >= end) return StartRows{};
  const std::uint64_t n = end - begin;
  // A pipeline without hops reads no relationship. A write over its rows
  // runs the selection without its program and proves what it reads itself
  // (a DELETE's claims walk the relationships, so it proves both parts).
  const bool nodes_only = q.hops().empty() && !q.correlated_optional && !q.relationship_null_filter;
  const std::uint64_t tiles = tiles_of(n, kTileRows);
  mtl::Rc<mtl::Buffer> slabs = QV_TRY(work.scratch(4 * n));
  mtl::Rc<mtl::Buffer> counts = QV_TRY(work.scratch(8 * tiles));
  if (!QV_TRY(node_selection_tiles_between(work, graph, image, q.labels, q.layers, begin, end, nodes_only, slabs,
                                           counts, kTileRows, kTileGroup)))
    QV_CHECK(mask_and_collect(work, graph, set, image, q, begin, end, nodes_only, slabs, counts));
  if (test) QV_CHECK(compare_tiles(work, set, image, q, begin, end, slabs, counts));
  // Start tests seldom leave one run: their rows are joined on the device
  // in the same batch, where the host would copy them out and back.
  mtl::Rc<mtl::Buffer> joined;
  const bool tested = test && std::ranges::any_of(q.predicates, [](const auto& p) { return is_start(p.binding); });
  if (runs && tested && begin == 0 && tiles <= kJoinedTiles) {
    joined = QV_TRY(work.scratch(4 * n));
    work.dispatch(set[NodePipelineKernel::TileJoin], {slabs, counts, joined}, TileArgs{n, kTileRows, tiles}, tiles,
                  kTileGroup);
  }
  QV_CHECK(work.run());
  QV_CHECK(poll(cancel));
  StartRows out;
  if (runs) {
    const std::uint64_t total = QV_TRY(slab_total(static_cast<const std::uint64_t*>(counts->contents()), n, tiles));
    if (const std::optional<RowRun> run = slab_run(slabs, counts, n, tiles)) {
      out.run = RowRun{run->begin + begin, run->count};
      return out;
    }
    if (joined && total != 0) {
      out.held = HeldRows{std::move(joined), total};
      return out;
    }
  }
  out.rows = QV_TRY(join_slabs(slabs, counts, n, tiles, true));
  // The tiles count from the range's first row.
  if (begin != 0)
    for (std::uint32_t& row : out.rows) row += static_cast<std::uint32_t>(begin);
  return out;
}

// The rows whose filter is true, in order.
Result<std::vector<std::uint32_t>> keep_true(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set,
                                             const BoundColumn& rows, const mtl::Rc<mtl::Buffer>& truth) {
  const std::uint64_t n = rows.count;
  const std::uint64_t tiles = tiles_of(n, kTileRows);
  mtl::Rc<mtl::Buffer> slabs = QV_TRY(work.scratch(4 * n));
  mtl::Rc<mtl::Buffer> counts = QV_TRY(work.scratch(8 * tiles));
  work.dispatch(set[NodePipelineKernel::TruthCollect], {rows, truth, slabs, counts}, TileArgs{n, kTileRows, tiles},
                tiles, kTileGroup);
  QV_CHECK(work.run());
  return join_slabs(slabs, counts, n, tiles, false);
}

Result<BoundColumn> upload_rows(DeviceWork& work, std::span<const std::uint32_t> rows) {
  mtl::Rc<mtl::Buffer> b = QV_TRY(work.upload(std::as_bytes(rows)));
  return BoundColumn{std::move(b), 0, rows.size()};
}

// The path rows of a node column (see row_source) as a kernel reads them: a bound column,
// or (direct) the run of node rows from `first`, read from no buffer.
struct RowSource {
  BoundColumn rows;
  std::uint64_t count = 0, first = 0;
  bool direct = false;
};

// The key a row sorts by within one order key, as an i64 whose signed
// order is the host's order of the values (descending keys inverted);
// absent where the row has no value.
struct OrderKey {
  tensor::Tensor values;
  tensor::Tensor validity;
};

// One order key being written: its columns, bound for the gathers that
// fill them from a property's columns.
class OrderKeyWriter {
 public:
  static Result<OrderKeyWriter> make(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set,
                                     const BoundColumn& rows, bool descending) {
    return make(work, set, RowSource{rows, rows.count}, descending);
  }
  // Over rows read in place only the typed gathers run (see gather).
  static Result<OrderKeyWriter> make(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set,
                                     const RowSource& rows, bool descending) {
    const tensor::MetalDevice& device = work.device();
    const std::uint64_t n = rows.count;
    // Every gather writes each row's key and validity: no zeroed pages.
    auto values = QV_TRY(scratch_column(device, n, tensor::DType::I64, "quorvanta pipeline order keys"));
    auto validity = QV_TRY(scratch_column(device, n, tensor::DType::U8, "quorvanta pipeline order validity"));
    OrderKey out{std::move(values), std::move(validity)};
    const BoundColumn dest = QV_TRY(work.column(out.values, tensor::DType::I64));
    const BoundColumn valid = QV_TRY(work.column(out.validity, tensor::DType::U8));
    return OrderKeyWriter(work, set, rows, std::move(out), dest, valid, descending ? -1 : 0);
  }

  std::uint64_t count() const noexcept { return rows_.count; }
  std::int64_t flip() const noexcept { return flip_; }
  const BoundColumn& rows() const noexcept { return rows_.rows; }
  const BoundColumn& dest() const noexcept { return dest_; }
  const BoundColumn& valid() const noexcept { return valid_; }

  Result<void> gather(NodePipelineKernel kernel, const OptTensor& values, tensor::DType dtype,
                      const OptTensor& validity) {
    const BoundColumn v = QV_TRY(work_.column(values, dtype));
    const BoundColumn ok = QV_TRY(work_.column(validity, tensor::DType::U8));
    const std::uint64_t n = rows_.count;
    work_.dispatch(set_[kernel], {rows_.rows, v, ok, dest_, valid_},
                   GatherArgs{n, v.count, ok.count, flip_, rows_.first, rows_.direct ? 1u : 0u}, n);
    return {};
  }

  // A text's key: its rank among the dictionary's texts.
  Result<void> string_rank(const UploadedPropertyColumns& c, const OptTensor& ids_of, const OptTensor& validity,
                           const char* missing) {
    if (!c.dictionary || !resident_string_dictionary_has_ranks(*c.dictionary))
      return types::fail(ErrorCode::Internal, missing);
    if (rows_.direct) return types::fail(ErrorCode::Internal, "device text order keys read their rows from a column");
    const BoundColumn ids = QV_TRY(work_.column(ids_of, tensor::DType::U32));
    const BoundColumn ok = QV_TRY(work_.column(validity, tensor::DType::U8));
    const OptTensor rank_column = QV_TRY(resident_string_dictionary_rank_column(*c.dictionary));
    const BoundColumn ranks = QV_TRY(work_.column(rank_column, tensor::DType::U32));
    const std::uint64_t n = rows_.count;
    work_.dispatch(set_[NodePipelineKernel::GatherStringRank], {rows_.rows, ids, ok, ranks, dest_, valid_},
                   RankArgs{n, ids.count, ok.count, ranks.count, flip_}, n);
    return {};
  }

  Result<OrderKey> finish() {
    QV_CHECK(work_.run());
    return std::move(out_);
  }

 private:
  OrderKeyWriter(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set, RowSource rows, OrderKey out,
                 BoundColumn dest, BoundColumn valid, std::int64_t flip)
      : work_(work),
        set_(set),
        rows_(rows),
        out_(std::move(out)),
        dest_(std::move(dest)),
        valid_(std::move(valid)),
        flip_(flip) {}

  DeviceWork& work_;
  const shaders::MetalNodePipelinePipelines& set_;
  RowSource rows_;
  OrderKey out_;
  BoundColumn dest_, valid_;
  std::int64_t flip_;
};

// Whether a key's column is read by the typed gathers alone, which read
// rows in place as well.
bool gathered_in_place(const GpuResident& image, types::PropertyId p) {
  const Held h = held(image, p);
  return h == Held::Integer || h == Held::Ordinal || h == Held::Boolean || h == Held::Float;
}

// The integer (or date, local time) column of a key where both its values
// and its validity hold every row of `run`; none for another key.
const IntegerColumn* run_integer_column(const GpuResident& image, types::PropertyId p, const RowRun& run) {
  const UploadedPropertyColumns& c = image.node_properties;
  const IntegerColumn* col = nullptr;
  if (held(image, p) == Held::Integer) {
    col = &c.integers.at(p);
  } else if (held(image, p) == Held::Ordinal) {
    const auto date = c.dates.find(p);
    col = date != c.dates.end() ? &date->second : &c.local_times.at(p);
  }
  if (col == nullptr || !col->values || !col->validity) return nullptr;
  const std::uint64_t end = run.begin + run.count;
  return col->values->elem_count() >= end && col->validity->elem_count() >= end ? col : nullptr;
}

Result<OrderKey> order_key(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set, const GpuResident& image,
                           const execution::ResidentNodeOrder& key, const RowSource& rows) {
  OrderKeyWriter w = QV_TRY(OrderKeyWriter::make(work, set, rows, key.descending));
  const UploadedPropertyColumns& c = image.node_properties;
  const auto gather = [&](NodePipelineKernel kernel, const OptTensor& values, tensor::DType dtype,
                          const OptTensor& validity) { return w.gather(kernel, values, dtype, validity); };
  switch (held(image, key.property)) {
    case Held::Integer: {
      const IntegerColumn& col = c.integers.at(key.property);
      QV_CHECK(gather(NodePipelineKernel::GatherI64, col.values, tensor::DType::I64, col.validity));
      break;
    }
    case Held::Ordinal: {
      const auto date = c.dates.find(key.property);
      const IntegerColumn& col = date != c.dates.end() ? date->second : c.local_times.at(key.property);
      QV_CHECK(gather(NodePipelineKernel::GatherI64, col.values, tensor::DType::I64, col.validity));
      break;
    }
    case Held::Boolean: {
      const BooleanColumn& col = c.booleans.at(key.property);
      QV_CHECK(gather(NodePipelineKernel::GatherBool, col.values, tensor::DType::U8, col.validity));
      break;
    }
    case Held::Float: {
      const FloatColumn& col = c.floats.at(key.property);
      QV_CHECK(gather(NodePipelineKernel::GatherFloat, col.values, tensor::DType::I64, col.validity));
      break;
    }
    case Held::String: {
      const StringColumn& col = c.strings.at(key.property);
      QV_CHECK(w.string_rank(c, col.ids, col.validity, "resident string column has no dictionary ranks"));
      break;
    }
    default: return types::fail(ErrorCode::Internal, "device pipeline order key was admitted without its column");
  }
  return w.finish();
}

Result<OrderKey> order_key(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set, const GpuResident& image,
                           const execution::ResidentNodeOrder& key, const BoundColumn& rows) {
  return order_key(work, set, image, key, RowSource{rows, rows.count});
}

struct ClockArgs {
  std::uint64_t count, first_count, second_count, third_count, fourth_count, validity_count;
  std::int64_t flip;
  std::uint32_t mode;
};

// Part `part` of a temporal value held in several columns (see
// order_parts), in the host's order of the kind.
Result<OrderKey> temporal_order_key(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set,
                                    const GpuResident& image, const execution::ResidentNodeOrder& key,
                                    const BoundColumn& rows, std::uint32_t part) {
  OrderKeyWriter w = QV_TRY(OrderKeyWriter::make(work, set, rows, key.descending));
  const UploadedPropertyColumns& c = image.node_properties;
  const std::uint64_t n = rows.count;
  const std::int64_t flip = w.flip();
  const BoundColumn& dest = w.dest();
  const BoundColumn& valid = w.valid();
  const auto gather = [&](NodePipelineKernel kernel, const OptTensor& column, tensor::DType dtype,
                          const OptTensor& present) { return w.gather(kernel, column, dtype, present); };
  const auto clock = [&](std::uint32_t mode, std::initializer_list<const OptTensor*> columns,
                         const OptTensor& present) -> Result<void> {
    std::vector<BoundColumn> bound;
    for (const OptTensor* t : columns) bound.push_back(QV_TRY(work.column(*t, tensor::DType::I64)));
    while (bound.size() < 4) bound.push_back(bound.back());
    const BoundColumn ok = QV_TRY(work.column(present, tensor::DType::U8));
    const ClockArgs args{n, bound[0].count, bound[1].count, bound[2].count, bound[3].count, ok.count, flip, mode};
    work.dispatch(set[NodePipelineKernel::GatherClockKey],
                  {rows, bound[0], bound[1], bound[2], bound[3], ok, dest, valid}, args, n);
    return {};
  };
  if (const auto it = c.local_date_times.find(key.property); it != c.local_date_times.end()) {
    const LocalDateTimeColumn& col = it->second;
    if (part == 0) QV_CHECK(gather(NodePipelineKernel::GatherI64, col.seconds, tensor::DType::I64, col.validity));
    else QV_CHECK(gather(NodePipelineKernel::GatherU32, col.nanos, tensor::DType::U32, col.validity));
  } else if (const auto z = c.zoned_date_times.find(key.property); z != c.zoned_date_times.end()) {
    const ZonedDateTimeColumn& col = z->second;
    if (part == 0) {
      QV_CHECK(gather(NodePipelineKernel::GatherI64, col.seconds, tensor::DType::I64, col.validity));
    } else if (part == 1) {
      QV_CHECK(gather(NodePipelineKernel::GatherU32, col.nanos, tensor::DType::U32, col.validity));
    } else {
      QV_CHECK(w.string_rank(c, col.timezones, col.validity, "resident zone names have no dictionary ranks"));
    }
  } else if (const auto t = c.zoned_times.find(key.property); t != c.zoned_times.end()) {
    const ZonedTimeColumn& col = t->second;
    if (part == 0) QV_CHECK(clock(0, {&col.nanos, &col.offsets}, col.validity));
    else QV_CHECK(gather(NodePipelineKernel::GatherI64, col.offsets, tensor::DType::I64, col.validity));
  } else {
    const DurationColumn& col = c.durations.at(key.property);
    QV_CHECK(clock(part == 0 ? 1 : 2, {&col.months, &col.days, &col.seconds, &col.nanos}, col.validity));
  }
  return w.finish();
}

// The chunks of bytes a mixed column's order key reads per value.
std::uint32_t mixed_chunks(const MixedColumn& m) noexcept {
  return static_cast<std::uint32_t>((std::min(m.max_order_bytes, kMixedOrderTextBytes) + 7) / 8);
}

// The mixed columns an order reads: the image's, and the keys made for the
// list columns it orders by (see list_order_column), which read as mixed
// columns of bytes values.
struct OrderColumns {
  const GpuResident& image;
  std::map<types::PropertyId, MixedColumn> lists;
  const MixedColumn* mixed(types::PropertyId p) const {
    if (const auto made = lists.find(p); made != lists.end()) return &made->second;
    const auto it = image.node_properties.mixed.find(p);
    return it == image.node_properties.mixed.end() ? nullptr : &it->second;
  }
};

// The mixed column of a property whose texts, bytes values or zone names
// go on past one window of order keys; none for another.
const MixedColumn* long_mixed_column(const OrderColumns& columns, types::PropertyId p) {
  const MixedColumn* m = columns.mixed(p);
  return m != nullptr && m->max_order_bytes > kMixedOrderTextBytes ? m : nullptr;
}

// The number of parts a key sorts by: three for a zoned datetime column
// (seconds, nanoseconds, zone name), two for a local datetime, zoned time
// (instant, offset) or duration column (its length's two words), one for
// the other typed columns; for a mixed column the class, then a text's
// chunks and length, or a zoned datetime's seconds and nanoseconds before
// its zone name's chunks and length.
std::uint32_t order_parts(const OrderColumns& columns, types::PropertyId p) {
  const UploadedPropertyColumns& c = columns.image.node_properties;
  if (c.zoned_date_times.contains(p)) return 3;
  if (c.local_date_times.contains(p) || c.zoned_times.contains(p) || c.durations.contains(p)) return 2;
  const MixedColumn* mixed = columns.mixed(p);
  if (mixed == nullptr) return 1;
  const std::uint32_t chunks = mixed_chunks(*mixed);
  return 1 + std::max<std::uint32_t>(2, mixed->zoned_date_times ? chunks + 3 : chunks + 1);
}

// Slots `from` to before `to` of a mixed column's order key at `rows`,
// their texts read from chunk `skip` on; the refusals and the damage are
// found on slot 0.
Result<std::vector<OrderKey>> mixed_keys(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set,
                                         const MixedColumn& m, bool descending, const BoundColumn& rows,
                                         std::uint32_t from, std::uint32_t to, std::uint32_t skip, bool lists) {
  std::vector<OrderKey> out;
  const std::uint32_t chunks = mixed_chunks(m);
  const tensor::MetalDevice& device = work.device();
  const std::uint64_t n = rows.count;
  const BoundColumn spans = QV_TRY(work.column(m.spans, tensor::DType::U32));
  const BoundColumn payload = QV_TRY(work.column(m.payload, tensor::DType::U8));
  const BoundColumn validity = QV_TRY(work.column(m.validity, tensor::DType::U8));
  for (std::uint32_t slot = from; slot < to; ++slot) {
    auto values = QV_TRY(device_column(device, n, tensor::DType::I64, "quorvanta pipeline order keys"));
    auto valid = QV_TRY(device_column(device, n, tensor::DType::U8, "quorvanta pipeline order validity"));
    OrderKey k{std::move(values), std::move(valid)};
    const BoundColumn dest = QV_TRY(work.column(k.values, tensor::DType::I64));
    const BoundColumn present = QV_TRY(work.column(k.validity, tensor::DType::U8));
    const MixedKeyArgs args{n,    spans.count, payload.count, validity.count, descending ? -1 : 0,
                            slot, chunks,      skip,          lists ? 1u : 0u};
    work.dispatch(set[NodePipelineKernel::GatherMixedKey], {rows, spans, payload, validity, dest, present}, args, n);
    QV_CHECK(work.run());
    if (slot == 0 && n != 0) {
      const std::uint8_t* bytes = present.data<std::uint8_t>();
      // The image was written from checked values: a malformed one is damage.
      if (std::memchr(bytes, 3, n) != nullptr)
        return types::fail(ErrorCode::CorruptStorage, "resident mixed property payload is invalid");
      if (std::memchr(bytes, 2, n) != nullptr) return types::fail(refused("order keys of maps"));
    }
    out.push_back(std::move(k));
  }
  return out;
}

// The keys a row sorts by within one order key, most significant first:
// one for a typed column; the parts of the order across kinds for a mixed
// column (see qv_node_pipeline_gather_mixed_key), which refuse a list or a
// map value. Only the parts from `from` to before `most` are made; the
// refusals and the damage are found on part 0.
Result<std::vector<OrderKey>> order_keys(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set,
                                         const OrderColumns& columns, const execution::ResidentNodeOrder& key,
                                         const BoundColumn& rows, std::uint32_t most = UINT32_MAX,
                                         std::uint32_t from = 0) {
  std::vector<OrderKey> out;
  const GpuResident& image = columns.image;
  if (held(image, key.property) == Held::Parted) {
    for (std::uint32_t part = from; part < std::min(most, order_parts(columns, key.property)); ++part)
      out.push_back(QV_TRY(temporal_order_key(work, set, image, key, rows, part)));
    return out;
  }
  const MixedColumn* mixed = columns.mixed(key.property);
  if (mixed == nullptr) {
    if (from == 0 && most != 0) out.push_back(QV_TRY(order_key(work, set, image, key, rows)));
    return out;
  }
  return mixed_keys(work, set, *mixed, key.descending, rows, from, std::min(most, order_parts(columns, key.property)),
                    0, columns.lists.contains(key.property));
}

// The rows of a path: one node column per bound node (the start, then
// each hop's end) and one relationship column per hop, all of one length.
struct Path {
  std::vector<std::vector<std::uint32_t>> nodes;
  std::vector<std::vector<std::uint32_t>> rels;
  // The pipeline's scratch, admitted once the start rows are known.
  std::optional<execution::ScratchReservation> scratch;
  // Where set, the path is the start column alone and its rows are this
  // run of node rows, not written (nodes[0] is empty): a page read over a
  // label's run of rows reads each row's columns in place. Only the start
  // selection and the page of an order read it; write_run writes it out
  // for everything else.
  std::optional<RowRun> run;
  // The same for start rows joined on the device (read as they are held).
  std::optional<HeldRows> held;
  std::uint64_t rows() const noexcept {
    return run ? run->count : held ? held->count : nodes.empty() ? 0 : nodes[0].size();
  }
};

// The path's run or held rows written out as its start column.
void write_run(Path& path) {
  if (path.held) {
    path.nodes.at(0).assign(path.held->data(), path.held->data() + path.held->count);
    path.held.reset();
  }
  if (!path.run) return;
  std::vector<std::uint32_t>& c = path.nodes.at(0);
  c.resize(path.run->count);
  std::iota(c.begin(), c.end(), static_cast<std::uint32_t>(path.run->begin));
  path.run.reset();
}

// The node column a binding names in a path of `columns` node columns, as
// the host resolves it; none when the path does not hold it.
std::optional<std::size_t> column_of(const ResidentNodeBinding& b, std::size_t columns) {
  switch (b.kind) {
    case ResidentNodeBinding::Kind::Start:
      if (columns != 0) return 0;
      break;
    case ResidentNodeBinding::Kind::Intermediate:
      if (std::uint64_t{b.index} + 1 < columns) return std::size_t{b.index} + 1;
      break;
    case ResidentNodeBinding::Kind::End:
      if (columns >= 2) return columns - 1;
      break;
  }
  return std::nullopt;
}

Result<std::size_t> bound_column(const ResidentNodeBinding& b, const Path& path) {
  const std::optional<std::size_t> c = column_of(b, path.nodes.size());
  if (!c) return types::fail(ErrorCode::QueryType, "resident node binding is absent from the path row stream");
  // A column the walk left unwritten (nothing was to read it) never reads.
  if (*c != 0 && path.nodes[*c].size() != path.rows())
    return types::fail(ErrorCode::Internal, "device path column read that its walk did not keep");
  return *c;
}

Result<RowSource> row_source(DeviceWork& work, const Path& path, std::size_t c) {
  RowSource out;
  out.count = path.rows();
  if (path.run && c == 0) {
    out.rows = QV_TRY(work.column(std::nullopt, tensor::DType::U32));
    out.first = path.run->begin;
    out.direct = true;
    return out;
  }
  if (path.held && c == 0) {
    out.rows = BoundColumn{path.held->buffer, 0, path.held->count};
    return out;
  }
  out.rows = QV_TRY(upload_rows(work, path.nodes.at(c)));
  return out;
}

// Rows a piece when the host writes a path column across threads: a hop's
// columns run to millions of rows, each written once.
constexpr std::size_t kColumnGrain = std::size_t{1} << 16;

// out[i] = at(i) for every i, across threads where the column is long.
template <typename At>
void write_column(std::span<std::uint32_t> out, const At& at) {
  if (out.size() < 2 * kColumnGrain) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = at(i);
    return;
  }
  types::parallel_for(tbb::blocked_range<std::size_t>(0, out.size(), kColumnGrain),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t i = r.begin(); i < r.end(); ++i) out[i] = at(i);
                      });
}

// Every column at `positions`, in their order.
template <typename Position>
void select_positions(Path& path, std::span<const Position> positions) {
  const auto position = [&](std::size_t i) { return static_cast<std::size_t>(positions[i]); };
  if (path.run) {
    // The positions are inside the run (the callers check them).
    std::vector<std::uint32_t>& c = path.nodes.at(0);
    c.resize(positions.size());
    const std::uint64_t begin = path.run->begin;
    write_column(c, [&](std::size_t i) { return static_cast<std::uint32_t>(begin + position(i)); });
    path.run.reset();
    return;
  }
  if (path.held) {
    // The positions are inside the held rows (the callers check them).
    std::vector<std::uint32_t>& c = path.nodes.at(0);
    c.resize(positions.size());
    const std::uint32_t* held = path.held->data();
    write_column(c, [&](std::size_t i) { return held[position(i)]; });
    path.held.reset();
    return;
  }
  std::vector<std::uint32_t> out;
  const auto pick = [&](std::vector<std::uint32_t>& c) {
    out.resize(positions.size());
    const std::uint32_t* from = c.data();
    write_column(out, [&](std::size_t i) { return from[position(i)]; });
    c.swap(out);
  };
  for (auto& c : path.nodes) pick(c);
  for (auto& c : path.rels) pick(c);
}

// The positions whose byte in `keep` is not 0, ascending.
Result<std::vector<std::uint32_t>> kept_positions(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set,
                                                  const mtl::Rc<mtl::Buffer>& keep, std::uint64_t n) {
  const std::uint64_t tiles = tiles_of(n, kTileRows);
  mtl::Rc<mtl::Buffer> slabs = QV_TRY(work.scratch(4 * n));
  mtl::Rc<mtl::Buffer> counts = QV_TRY(work.scratch(8 * tiles));
  work.dispatch(set[NodePipelineKernel::TileCollect], {keep, slabs, counts}, TileArgs{n, kTileRows, tiles}, tiles,
                kTileGroup);
  QV_CHECK(work.run());
  return join_slabs(slabs, counts, n, tiles, true);
}

// `keep` further kept to the rows whose node passes the predicate; an
// absent column passes none.
Result<void> keep_compared(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set, const GpuResident& image,
                           const execution::ResidentI64Predicate& p, const BoundColumn& rows,
                           const mtl::Rc<mtl::Buffer>& keep) {
  const IntegerColumn* c = integer_column(image, p.property);
  BoundColumn values = QV_TRY(work.column(std::nullopt, tensor::DType::I64)), validity = values;
  if (c != nullptr && c->values && c->validity) {
    values = QV_TRY(work.column(c->values, tensor::DType::I64));
    validity = QV_TRY(work.column(c->validity, tensor::DType::U8));
  }
  const CompareArgs args{rows.count, values.count, validity.count, p.operand, static_cast<std::uint32_t>(p.operation)};
  work.dispatch(set[NodePipelineKernel::RowsCompare], {rows, values, validity, keep}, args, rows.count);
  return {};
}

struct EdgeArgs {
  std::uint64_t count, active_count, layer_count, type_count, wanted_count;
  std::uint32_t layers, end_equals_start;
};
struct ExpandArgs {
  std::uint64_t run_count, row_count, out_offset_count, out_neighbor_count, out_edge_count, in_offset_count,
      in_neighbor_count, in_edge_count, out_overlay_word_count, out_overlay_row_count, in_overlay_word_count,
      in_overlay_row_count;
  std::uint32_t mode, columns;
};
struct FirstArgs {
  std::uint64_t count;
};
struct UnusedArgs {
  std::uint64_t count, used_count;
};
struct WeightArgs {
  std::uint64_t run_count, row_count, slot_count;
  std::uint32_t single;
};
struct EndTotalArgs {
  std::uint64_t run_count, row_count, slot_count, value_count, value_validity_count;
  std::uint32_t single;
};
struct UnusedWeightArgs {
  std::uint64_t row_count, node_count, slot_count, used_columns;
};
struct TwoHopWeightArgs {
  std::uint64_t run_count, row_count, slot_count, node_count, node_slot_count;
  std::uint32_t first_mode, next_mode;
};
struct TwoHopTotalArgs {
  std::uint64_t run_count, row_count, slot_count, node_count, node_slot_count, value_count, value_validity_count;
  std::uint32_t first_mode, next_mode;
};

// A hop's candidates as its kernels leave them: each run's slots, the
// candidates' rows, ends and relationships, and whether each is kept;
// `sources` each walked row's last node. The candidates' rows and their
// node (`from`) are written only where something reads them: otherwise the
// placeholder, and for the rows only where every run is one row, so that a
// run's candidates are its row's (`rows_written` false).
struct Candidates {
  BoundColumn begin_rows, positions, from, ends, rels, sources;
  mtl::Rc<mtl::Buffer> slot_buffer, keep;
  bool rows_written = true;
};
// The candidate columns a caller reads beyond ends and relationships.
constexpr std::uint32_t kCandidateRows = 1, kCandidateNodes = 2;

// A weighted last hop's totals of an integer property of its kept
// candidates' ends, for each row before the hop: the values present, their
// wrapping sum, the least and the greatest (kEndTotalWords a row; a row of
// no value holds 0, 0 and the extremes' identities). `values` and
// `present` are the image's column.
// The words live on the host and the kernels write them in place where
// the device binds their pages (see end_total_output). They are held only
// while the walk's admitted scratch is, which counts 160 bytes for every
// node row and path row the walk can make, so up to five properties'
// totals (32 bytes a row before the hop each) stay within it; they take no
// reservation of their own, which could refuse statements that answer.
constexpr std::size_t kEndTotalWords = 4;
struct EndTotals {
  types::PropertyId property;
  OptTensor values, present;
  std::unique_ptr<std::int64_t[]> words;
  std::uint64_t rows = 0;
  std::span<const std::int64_t> row_words() const noexcept {
    return {words.get(), static_cast<std::size_t>(kEndTotalWords * rows)};
  }
};

// Totals of rows that keep no candidate, `rows` of them from `words`.
void clear_end_words(std::int64_t* words, std::uint64_t rows) {
  for (std::uint64_t p = 0; p < rows; ++p) {
    std::int64_t* at = words + kEndTotalWords * p;
    at[0] = at[1] = 0;
    at[2] = INT64_MAX;
    at[3] = INT64_MIN;
  }
}
void clear_end_totals(std::vector<EndTotals>* totals, std::uint64_t rows) {
  if (!totals) return;
  for (EndTotals& t : *totals) {
    t.rows = rows;
    t.words = std::make_unique_for_overwrite<std::int64_t[]>(kEndTotalWords * std::max<std::uint64_t>(rows, 1));
    clear_end_words(t.words.get(), rows);
  }
}

// `rows` rows of `t`'s words as a kernel's output: the host's words bound
// in place, or where the device does not bind their pages a scratch
// buffer that copy_end_totals copies once the kernels have run.
Result<BoundColumn> end_total_output(DeviceWork& work, EndTotals& t, std::uint64_t rows) {
  const std::uint64_t words = kEndTotalWords * rows;
  t.rows = rows;
  t.words = std::make_unique_for_overwrite<std::int64_t[]>(std::max<std::uint64_t>(words, 1));
  if (std::optional<BoundColumn> bound = host_pages(work.device(), t.words.get(), 8 * words, words))
    return std::move(*bound);
  mtl::Rc<mtl::Buffer> b = QV_TRY(work.scratch(8 * std::max<std::uint64_t>(words, 1)));
  return BoundColumn{std::move(b), 0, words};
}

// One direction's adjacency as the kernels and the slot count read it.
struct Side {
  BoundColumn offsets, neighbors, edges, words;
  // The bitmap of replaced rows, covering every row with offsets whenever
  // a row is replaced (the placeholder otherwise, unread).
  BoundColumn bits;
  // The bound bitmap's words on the host side, checked to mark exactly the
  // replaced rows: a clear bit reads the cold offsets without a lookup.
  // Null where no kernel reads the direction.
  const std::uint32_t* marked = nullptr;
  const ResidentCsrOverlay* overlay = nullptr;
  // The bound columns as the host reads them, made once per hop.
  structure_delta::ColdCsr cold;
  // Node row `s`'s candidates (a replaced row's from the overlay); none
  // where the host reads none.
  std::optional<CsrRowView> row(std::uint32_t s) const noexcept { return csr_row(*overlay, cold, s); }
  // The slot count calls this once per run, serially: with no replaced row
  // it reads the offsets directly, as `csr_row` reads a cold row.
  std::uint64_t degree(std::uint32_t s) const noexcept {
    if (overlay->rows.empty() ||
        (marked != nullptr && std::uint64_t{s} + 1 < offsets.count && ((marked[s / 32] >> (s % 32)) & 1u) == 0)) {
      if (std::uint64_t{s} + 1 >= cold.offsets.size()) return 0;
      const std::uint32_t b = cold.offsets[s], e = cold.offsets[s + 1];
      return b > e || e > cold.neighbors.size() || e > cold.edges.size() ? 0 : e - b;
    }
    const std::optional<CsrRowView> r = row(s);
    return r ? r->neighbors.size() : 0;
  }
};

// `walked`: whether a kernel reads this direction; only then is its
// bitmap checked and bound.
Result<Side> side_of(DeviceWork& work, const GpuResident& image, bool outgoing, bool walked) {
  Side side;
  side.offsets = QV_TRY(work.column(outgoing ? image.outgoing_offsets : image.incoming_offsets, tensor::DType::U32));
  side.neighbors =
      QV_TRY(work.column(outgoing ? image.outgoing_neighbors : image.incoming_neighbors, tensor::DType::U32));
  side.edges = QV_TRY(work.column(outgoing ? image.outgoing_edges : image.incoming_edges, tensor::DType::U32));
  side.overlay = outgoing ? &image.outgoing_overlay : &image.incoming_overlay;
  side.words = QV_TRY(work.column(side.overlay->words, tensor::DType::U32));
  side.bits = QV_TRY(work.column(walked ? side.overlay->bitmap : std::nullopt, tensor::DType::U32));
  if (walked && !side.overlay->rows.empty()) {
    const std::span<const std::uint32_t> stored(side.bits.count == 0 ? nullptr : side.bits.data<std::uint32_t>(),
                                                side.bits.count);
    const std::uint64_t rows = side.offsets.count == 0 ? 0 : side.offsets.count - 1;
    side.marked =
        QV_TRY(bind_overlay_bitmap(*side.overlay, stored, rows, [&](std::uint64_t n) -> Result<std::uint32_t*> {
          mtl::Rc<mtl::Buffer> b = QV_TRY(work.scratch(4 * n));
          side.bits = BoundColumn{std::move(b), 0, n};
          return static_cast<std::uint32_t*>(side.bits.buffer->contents());
        }));
  }
  const auto column = [](const BoundColumn& c) {
    return std::span<const std::uint32_t>(c.data<std::uint32_t>(), c.count);
  };
  side.cold = {column(side.offsets), column(side.neighbors), column(side.edges)};
  return side;
}

// Runs of consecutive path rows equal in every node column: a later hop
// lists a run's paths neighbour by neighbour, as the host does (rows that
// differ only in a relationship, parallel or both ways, form a run). On a
// first hop every row is its own run. `begins`: the runs' first rows and the
// row count after them; `slots`: the candidates before each run (a run's
// rows times its node's candidates, `degree` of the path's last node), and
// their total after them.
struct HopRuns {
  std::vector<std::uint32_t> begins;
  std::vector<std::uint64_t> slots;
};

template <typename Degree>
Result<HopRuns> hop_runs(const Path& path, bool optional, const Degree& degree) {
  const std::uint64_t n = path.rows();
  // An OPTIONAL hop is a clause of its own, whose rows the host orders per
  // input row.
  const bool runs = !optional && path.nodes.size() >= 2;
  const std::vector<std::uint32_t>& sources = path.nodes.back();
  const auto starts = [&](std::uint64_t p) {
    bool same = runs && p != 0;
    for (std::size_t c = 0; same && c < path.nodes.size(); ++c) same = path.nodes[c][p] == path.nodes[c][p - 1];
    return !same;
  };
  // Blocks of rows counted side by side, then written at their places: a
  // row's candidates are its last node's, whichever run it is in.
  const std::uint64_t blocks = tiles_of(n, kColumnGrain);
  std::vector<std::uint64_t> run_count(blocks + 1, 0), slot_count(blocks + 1, 0);
  std::atomic<bool> overflow{false};
  const auto each_block = [&](const auto& body) {
    types::parallel_for(tbb::blocked_range<std::uint64_t>(0, blocks, 1),
                        [&](const tbb::blocked_range<std::uint64_t>& r) {
                          for (std::uint64_t b = r.begin(); b < r.end(); ++b)
                            body(b, b * kColumnGrain, std::min(n, (b + 1) * kColumnGrain));
                        });
  };
  if (!runs) {
    // Every row its own run: each row's degree is read once, kept at its
    // slot and turned into the slots before it in the second pass.
    HopRuns out;
    out.begins.resize(n + 1);
    out.slots.resize(n + 1);
    each_block([&](std::uint64_t b, std::uint64_t begin, std::uint64_t end) {
      std::uint64_t total = 0;
      for (std::uint64_t p = begin; p < end; ++p) {
        const std::uint64_t d = degree(sources[p]);
        out.begins[p] = static_cast<std::uint32_t>(p);
        out.slots[p] = d;
        if (__builtin_add_overflow(total, d, &total)) overflow.store(true, std::memory_order_relaxed);
      }
      slot_count[b + 1] = total;
    });
    for (std::uint64_t b = 0; b < blocks; ++b)
      if (__builtin_add_overflow(slot_count[b + 1], slot_count[b], &slot_count[b + 1])) overflow = true;
    if (overflow.load() || slot_count[blocks] > UINT32_MAX)
      return types::fail(refused("a hop of more than 2^32 candidate rows"));
    each_block([&](std::uint64_t b, std::uint64_t begin, std::uint64_t end) {
      std::uint64_t w = slot_count[b];
      for (std::uint64_t p = begin; p < end; ++p) w += std::exchange(out.slots[p], w);
    });
    out.begins[n] = static_cast<std::uint32_t>(n);
    out.slots[n] = slot_count[blocks];
    return out;
  }
  each_block([&](std::uint64_t b, std::uint64_t begin, std::uint64_t end) {
    std::uint64_t count = 0, total = 0, d = 0;
    for (std::uint64_t p = begin; p < end; ++p) {
      const bool first = starts(p);
      if (first || p == begin) d = degree(sources[p]);
      count += first ? 1 : 0;
      if (__builtin_add_overflow(total, d, &total)) overflow.store(true, std::memory_order_relaxed);
    }
    run_count[b + 1] = count;
    slot_count[b + 1] = total;
  });
  for (std::uint64_t b = 0; b < blocks; ++b) {
    run_count[b + 1] += run_count[b];
    if (__builtin_add_overflow(slot_count[b + 1], slot_count[b], &slot_count[b + 1])) overflow = true;
  }
  if (overflow.load() || slot_count[blocks] > UINT32_MAX)
    return types::fail(refused("a hop of more than 2^32 candidate rows"));
  HopRuns out;
  const std::uint64_t total_runs = run_count[blocks];
  out.begins.resize(total_runs + 1);
  out.slots.resize(total_runs + 1);
  each_block([&](std::uint64_t b, std::uint64_t begin, std::uint64_t end) {
    std::uint64_t r = run_count[b], w = slot_count[b], d = 0;
    for (std::uint64_t p = begin; p < end; ++p) {
      const bool first = starts(p);
      if (first || p == begin) d = degree(sources[p]);
      if (first) {
        out.begins[r] = static_cast<std::uint32_t>(p);
        out.slots[r] = w;
        ++r;
      }
      w += d;
    }
  });
  out.begins[total_runs] = static_cast<std::uint32_t>(n);
  out.slots[total_runs] = slot_count[blocks];
  return out;
}

// The candidates of the rows of `walk` (runs `hr`) along hop `h` (mode
// `m`: 0 out, 1 in, 2 either way, over sides `o` and `i`), each kept where
// it passes the hop's tests and uses no relationship of the walk's.
// `columns` (kCandidateRows, kCandidateNodes): what the caller reads of
// the candidates beside their ends and relationships; the rows are written
// anyway where a run holds several rows or a relationship of the walk is
// tested, and the node where the hop returns to its start.
Result<Candidates> hop_candidates(DeviceWork& work, const shaders::MetalGraphOperatorPipelines& graph,
                                  const shaders::MetalNodePipelinePipelines& set, const GpuResident& image,
                                  const ResidentNodePipelineRequest& q, const Path& walk, const HopRuns& hr,
                                  const execution::ResidentExpansion& h, std::uint32_t m, const Side& o, const Side& i,
                                  std::uint32_t columns) {
  Candidates c;
  const std::uint64_t walk_runs = hr.begins.size() - 1, walk_total = hr.slots[walk_runs];
  if (walk_runs != walk.rows() || !walk.rels.empty()) columns |= kCandidateRows;
  if (h.end_equals_start) columns |= kCandidateNodes;
  c.sources = QV_TRY(upload_rows(work, walk.nodes.back()));
  const BoundColumn& source_rows = c.sources;
  c.begin_rows = QV_TRY(upload_rows(work, hr.begins));
  c.slot_buffer = QV_TRY(work.upload(std::as_bytes(std::span(hr.slots))));
  const auto slot_column = [&](std::uint32_t column) -> Result<BoundColumn> {
    if ((columns & column) != column) return work.column(std::nullopt, tensor::DType::U32);
    mtl::Rc<mtl::Buffer> b = QV_TRY(work.scratch(4 * walk_total));
    return BoundColumn{std::move(b), 0, walk_total};
  };
  c.rows_written = (columns & kCandidateRows) != 0;
  c.positions = QV_TRY(slot_column(kCandidateRows));
  c.from = QV_TRY(slot_column(kCandidateNodes));
  const BoundColumn& from = c.from;
  c.ends = QV_TRY(slot_column(0));
  c.rels = QV_TRY(slot_column(0));
  const BoundColumn &positions = c.positions, &ends = c.ends, &rels = c.rels;
  const BoundColumn& begin_rows = c.begin_rows;
  const mtl::Rc<mtl::Buffer>& slot_buffer = c.slot_buffer;
  const ExpandArgs expand{walk_runs,
                          walk.rows(),
                          o.offsets.count,
                          o.neighbors.count,
                          o.edges.count,
                          i.offsets.count,
                          i.neighbors.count,
                          i.edges.count,
                          o.words.count,
                          o.overlay->rows.len(),
                          i.words.count,
                          i.overlay->rows.len(),
                          m,
                          columns};
  work.dispatch(set[NodePipelineKernel::ExpandRuns],
                {source_rows, begin_rows, slot_buffer, o.offsets, o.neighbors, o.edges, i.offsets, i.neighbors, i.edges,
                 positions, from, ends, rels, o.words, i.words, o.bits, i.bits},
                expand, walk_runs);
  c.keep = QV_TRY(node_selection_mask_for_rows(work, graph, image, ends, h.end_labels, q.layers));
  const mtl::Rc<mtl::Buffer>& keep = c.keep;
  std::vector<std::int64_t> wanted;
  for (const types::RelationshipTypeId& t : h.relationship_types) wanted.push_back(static_cast<std::int64_t>(t.value));
  const mtl::Rc<mtl::Buffer> wanted_buffer = QV_TRY(work.upload(std::as_bytes(std::span(wanted))));
  const BoundColumn active = QV_TRY(work.column(image.edge_active, tensor::DType::U8));
  const BoundColumn layers = QV_TRY(work.column(image.edge_layers, tensor::DType::U8));
  const BoundColumn edge_types = QV_TRY(work.column(image.edge_types, tensor::DType::I64));
  const EdgeArgs args{walk_total,
                      active.count,
                      layers.count,
                      edge_types.count,
                      wanted.size(),
                      q.layers.bits,
                      h.end_equals_start ? 1u : 0u};
  work.dispatch(set[NodePipelineKernel::EdgeKeep], {from, ends, rels, active, layers, edge_types, wanted_buffer, keep},
                args, walk_total);
  std::vector<BoundColumn> used;
  for (const auto& r : walk.rels) {
    used.push_back(QV_TRY(upload_rows(work, r)));
    work.dispatch(set[NodePipelineKernel::EdgeUnused], {used.back(), positions, rels, keep},
                  UnusedArgs{walk_total, used.back().count}, walk_total);
  }
  for (const execution::ResidentI64Predicate& p : h.end_predicates)
    QV_CHECK(keep_compared(work, set, image, p, ends, keep));
  return c;
}

// Each row's end totals of `t`'s property over the candidates `c` (`runs`
// runs of `rows` rows, `slots` candidates), dispatched into `out`.
Result<void> run_end_totals(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set, const EndTotals& t,
                            const Candidates& c, std::uint64_t runs, std::uint64_t rows, std::uint64_t slots,
                            const mtl::Rc<mtl::Buffer>& damaged, const BoundColumn& out) {
  const BoundColumn values = QV_TRY(work.column(t.values, tensor::DType::I64));
  const BoundColumn present = QV_TRY(work.column(t.present, tensor::DType::U8));
  work.dispatch(set[NodePipelineKernel::RunEndTotals],
                {c.begin_rows, c.slot_buffer, c.positions, c.keep, c.ends, values, present, out, damaged},
                EndTotalArgs{runs, rows, slots, values.count, present.count, c.rows_written ? 0u : 1u}, runs);
  return {};
}

// The weights of the candidates `c` (`runs` runs of `rows` rows, `slots`
// candidates) into `counts`.
void run_weights(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set, const Candidates& c,
                 std::uint64_t runs, std::uint64_t rows, std::uint64_t slots, const mtl::Rc<mtl::Buffer>& counts,
                 const mtl::Rc<mtl::Buffer>& damaged) {
  work.dispatch(set[NodePipelineKernel::RunWeights],
                {c.begin_rows, c.slot_buffer, c.positions, c.keep, counts, damaged},
                WeightArgs{runs, rows, slots, c.rows_written ? 0u : 1u}, runs);
}

// Two hops weighed by the start alone (`a` the weights' record): each
// node's end totals of its next hop's kept candidates (`at_nodes`, none
// where no node has one), then each start row's over its first hop's
// kept candidates `c`, less those retaking the first hop's relationship.
Result<std::vector<BoundColumn>> two_hop_end_totals(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set,
                                                    std::vector<EndTotals>* totals, const Candidates& c,
                                                    const std::optional<Candidates>& at_nodes,
                                                    const mtl::Rc<mtl::Buffer>& node_slots,
                                                    const mtl::Rc<mtl::Buffer>& node_keep, const BoundColumn& node_rels,
                                                    const BoundColumn& node_ends, const mtl::Rc<mtl::Buffer>& damaged,
                                                    const TwoHopWeightArgs& a) {
  std::vector<BoundColumn> summed;
  for (std::size_t k = 0; totals && k < totals->size(); ++k) {
    EndTotals& t = (*totals)[k];
    const BoundColumn values = QV_TRY(work.column(t.values, tensor::DType::I64));
    const BoundColumn present = QV_TRY(work.column(t.present, tensor::DType::U8));
    mtl::Rc<mtl::Buffer> node_totals = QV_TRY(work.scratch(8 * kEndTotalWords * a.node_count));
    if (at_nodes) {
      QV_CHECK(run_end_totals(work, set, t, *at_nodes, a.node_count, a.node_count, a.node_slot_count, damaged,
                              BoundColumn{node_totals, 0, kEndTotalWords * a.node_count}));
    } else {
      clear_end_words(static_cast<std::int64_t*>(node_totals->contents()), a.node_count);
    }
    summed.push_back(QV_TRY(end_total_output(work, t, a.row_count)));
    work.dispatch(set[NodePipelineKernel::TwoHopEndTotals],
                  {c.begin_rows, c.slot_buffer, c.keep, c.ends, c.rels, c.sources, node_slots, node_totals, node_keep,
                   node_rels, node_ends, values, present, summed.back(), damaged},
                  TwoHopTotalArgs{a.run_count, a.row_count, a.slot_count, a.node_count, a.node_slot_count, values.count,
                                  present.count, a.first_mode, a.next_mode},
                  a.run_count);
  }
  return summed;
}

// The end totals the kernels wrote into scratch (see end_total_output)
// copied to their words, once their weights are taken.
void copy_end_totals(const std::vector<BoundColumn>& summed, std::vector<EndTotals>* totals) {
  for (std::size_t k = 0; k < summed.size(); ++k) {
    EndTotals& t = (*totals)[k];
    const auto* words = summed[k].data<std::int64_t>();
    if (words != t.words.get()) std::copy(words, words + kEndTotalWords * t.rows, t.words.get());
  }
}

// A hop's weights as its kernels wrote them, unless they found damage: the
// path keeps its rows, without relationships, and an empty end column.
Result<void> take_weights(const mtl::Rc<mtl::Buffer>& counts, const mtl::Rc<mtl::Buffer>& damaged, std::uint64_t rows,
                          std::vector<std::uint32_t>& weights, Path& path) {
  const std::uint32_t bad = *static_cast<const std::uint32_t*>(damaged->contents());
  if ((bad & 1u) != 0)
    return types::fail(ErrorCode::CorruptStorage, "device node selection read a damaged flag, layer or label byte");
  if (bad != 0) return types::fail(ErrorCode::CorruptStorage, "device hop position is outside its rows");
  const auto* counted = static_cast<const std::uint32_t*>(counts->contents());
  weights.resize(rows);
  write_column(weights, [&](std::size_t i) { return counted[i]; });
  path.rels.clear();
  path.nodes.emplace_back();
  return {};
}

// One hop from the path's last node: the candidates in the host's order,
// kept where the end node is visible with the hop's labels, the
// relationship is visible with its types and not used earlier on the path,
// and the end passes the hop's predicates. Without `keep_relationships`
// (a last hop whose readers name no relationship) the path keeps no
// relationship column: none is written or narrowed. `read_nodes` (a last
// hop's; none: every column) marks the node columns, this hop's end among
// them, that anything reads afterwards: on a hop that is not OPTIONAL the
// others but the start are left empty, neither written nor narrowed.
// With `weights` (a last hop that is not OPTIONAL, whose readers only count
// rows by columns before its end) no row is written: the path keeps its
// rows before the hop, `weights` gets each row's kept candidates, and the
// end's column and the relationships stay empty. With `totals` as well,
// each names a property whose end totals each row gets (see EndTotals); a
// later hop then walks its rows' own candidates.
Result<void> expand_hop(DeviceWork& work, const shaders::MetalGraphOperatorPipelines& graph,
                        const shaders::MetalNodePipelinePipelines& set, const GpuResident& image,
                        const ResidentNodePipelineRequest& q, const execution::ResidentExpansion& hop, Path& path,
                        const types::CancellationToken& cancel, bool keep_relationships = true,
                        const std::vector<bool>* read_nodes = nullptr, std::vector<std::uint32_t>* weights = nullptr,
                        const execution::ResidentExpansion* next_hop = nullptr,
                        std::vector<EndTotals>* totals = nullptr) {
  if (weights && (hop.optional || (next_hop && next_hop->optional)))
    return types::fail(ErrorCode::Internal, "device hop weights asked of an OPTIONAL hop");
  const std::uint64_t rows = path.rows();
  const std::uint32_t mode = hop.direction == execution::ResidentDirection::Outgoing   ? 0
                             : hop.direction == execution::ResidentDirection::Incoming ? 1
                                                                                       : 2;
  const Side out = QV_TRY(side_of(work, image, true, mode != 1));
  const Side in = QV_TRY(side_of(work, image, false, mode != 0));
  const std::vector<std::uint32_t>& sources = path.nodes.back();
  const auto candidates_of = [&](const Path& walk, const HopRuns& hr, const execution::ResidentExpansion& h,
                                 std::uint32_t m, const Side& o, const Side& i, std::uint32_t columns) {
    return hop_candidates(work, graph, set, image, q, walk, hr, h, m, o, i, columns);
  };
  const auto candidates = [&](const Path& walk, const HopRuns& hr, std::uint32_t columns) {
    return candidates_of(walk, hr, hop, mode, out, in, columns);
  };
  const auto weights_from = [&](const mtl::Rc<mtl::Buffer>& counts, const mtl::Rc<mtl::Buffer>& damaged) {
    return take_weights(counts, damaged, rows, *weights, path);
  };
  const auto degree = [&](std::uint32_t v) -> std::uint64_t {
    return (mode != 1 ? out.degree(v) : 0) + (mode != 0 ? in.degree(v) : 0);
  };
  // The candidates of `count` sources in all (`at(i)` the i-th).
  const auto candidate_total = [&](std::uint64_t count, const auto& at) {
    std::atomic<std::uint64_t> sum{0};
    types::parallel_for(tbb::blocked_range<std::uint64_t>(0, count, kColumnGrain),
                        [&](const tbb::blocked_range<std::uint64_t>& r) {
                          std::uint64_t d = 0;
                          for (std::uint64_t i = r.begin(); i < r.end(); ++i) d += degree(at(i));
                          sum.fetch_add(d, std::memory_order_relaxed);
                        });
    return sum.load();
  };
  if (weights && next_hop) {
    // A first hop weighted by the next one: each start row's weight is the
    // sum over its kept candidates of the next hop's kept candidates at
    // their end (each node's counted once), less those taking the first
    // hop's relationship again; neither hop writes a row.
    if (!path.rels.empty() || path.nodes.size() != 1)
      return types::fail(ErrorCode::Internal, "device hop weights by the next hop asked past the first hop");
    const std::uint32_t next_mode = next_hop->direction == execution::ResidentDirection::Outgoing   ? 0
                                    : next_hop->direction == execution::ResidentDirection::Incoming ? 1
                                                                                                    : 2;
    const Side next_out = QV_TRY(side_of(work, image, true, next_mode != 1));
    const Side next_in = QV_TRY(side_of(work, image, false, next_mode != 0));
    const auto next_degree = [&](std::uint32_t v) -> std::uint64_t {
      return (next_mode != 1 ? next_out.degree(v) : 0) + (next_mode != 0 ? next_in.degree(v) : 0);
    };
    const HopRuns hop_rows = QV_TRY(hop_runs(path, false, degree));
    const std::uint64_t runs = hop_rows.begins.size() - 1, total = hop_rows.slots[runs];
    const auto no_rows = [&] {
      weights->assign(rows, 0);
      clear_end_totals(totals, rows);
      path.nodes.emplace_back();
      path.nodes.emplace_back();
      return Result<void>{};
    };
    if (image.node_count > UINT32_MAX)
      return types::fail(ErrorCode::Internal, "device hop weights by the next hop asked past 2^32 nodes");
    if (total == 0 || image.node_count == 0) return no_rows();
    Path every;
    every.nodes.emplace_back(image.node_count);
    std::iota(every.nodes[0].begin(), every.nodes[0].end(), std::uint32_t{0});
    const HopRuns node_runs = QV_TRY(hop_runs(every, false, next_degree));
    const std::uint64_t nodes = image.node_count, node_total = node_runs.slots.back();
    mtl::Rc<mtl::Buffer> node_counts = QV_TRY(work.scratch(4 * nodes));
    mtl::Rc<mtl::Buffer> damaged = QV_TRY(work.scratch(4));
    *static_cast<std::uint32_t*>(damaged->contents()) = 0;
    std::optional<Candidates> at_nodes;
    if (node_total != 0) {
      at_nodes = QV_TRY(candidates_of(every, node_runs, *next_hop, next_mode, next_out, next_in, 0));
      run_weights(work, set, *at_nodes, nodes, nodes, node_total, node_counts, damaged);
    } else {
      std::memset(node_counts->contents(), 0, 4 * nodes);
    }
    const Candidates c = QV_TRY(candidates(path, hop_rows, 0));
    // A node of no candidate binds one unread word for each of the next
    // hop's columns.
    const auto node_column = [&](const BoundColumn Candidates::*column) -> Result<BoundColumn> {
      if (at_nodes) return (*at_nodes).*column;
      mtl::Rc<mtl::Buffer> b = QV_TRY(work.scratch(4));
      return BoundColumn{std::move(b), 0, 0};
    };
    const BoundColumn node_rels = QV_TRY(node_column(&Candidates::rels));
    mtl::Rc<mtl::Buffer> node_slots = QV_TRY(work.upload(std::as_bytes(std::span(node_runs.slots))));
    mtl::Rc<mtl::Buffer> node_keep = at_nodes ? at_nodes->keep : QV_TRY(work.scratch(4));
    mtl::Rc<mtl::Buffer> counts = QV_TRY(work.scratch(4 * rows));
    mtl::Rc<mtl::Buffer> walked = QV_TRY(work.scratch(8 * rows));
    work.dispatch(set[NodePipelineKernel::TwoHopWeights],
                  {c.begin_rows, c.slot_buffer, c.keep, c.ends, c.rels, c.sources, node_slots, node_counts, node_keep,
                   node_rels, counts, walked, damaged},
                  TwoHopWeightArgs{runs, rows, total, nodes, node_total, mode, next_mode}, runs);
    const std::vector<BoundColumn> summed = QV_TRY(two_hop_end_totals(
        work, set, totals, c, at_nodes, node_slots, node_keep, node_rels, QV_TRY(node_column(&Candidates::ends)),
        damaged, TwoHopWeightArgs{runs, rows, total, nodes, node_total, mode, next_mode}));
    QV_CHECK(work.run());
    QV_CHECK(poll(cancel));
    // The next hop's candidates of the rows the first one keeps, as the
    // rows' walk would count (and refuse) them.
    const auto* each = static_cast<const std::uint64_t*>(walked->contents());
    std::uint64_t next_total = 0;
    for (std::uint64_t p = 0; p < rows; ++p)
      if (__builtin_add_overflow(next_total, each[p], &next_total)) next_total = UINT64_MAX;
    if (next_total > UINT32_MAX) return types::fail(refused("a hop of more than 2^32 candidate rows"));
    QV_CHECK(weights_from(counts, damaged));
    copy_end_totals(summed, totals);
    path.nodes.emplace_back();
    return {};
  }
  const std::vector<const execution::ResidentExpansion*> hops = q.hops();
  if (weights && !totals && !path.rels.empty() && image.node_count <= UINT32_MAX && path.rels.size() < hops.size() &&
      path.nodes.size() == path.rels.size() + 1) {
    // A later hop's candidates repeat for every row ending at one node: where
    // the rows' candidates outnumber every node's, each node's kept
    // candidates are counted once, and a row's weight is its node's less
    // the kept candidates that take a relationship the row used already.
    // (Past 2^32 candidates the rows' walk refuses below, as it would.)
    const std::uint64_t row_total = candidate_total(rows, [&](std::uint64_t i) { return sources[i]; });
    const std::uint64_t every_total =
        candidate_total(image.node_count, [](std::uint64_t v) { return static_cast<std::uint32_t>(v); });
    if (every_total < row_total && row_total <= UINT32_MAX) {
      Path every;
      every.nodes.emplace_back(image.node_count);
      std::iota(every.nodes[0].begin(), every.nodes[0].end(), std::uint32_t{0});
      const HopRuns node_runs = QV_TRY(hop_runs(every, false, degree));
      const std::uint64_t node_total = node_runs.slots.back();
      const Candidates c = QV_TRY(candidates(every, node_runs, 0));
      const std::uint64_t nodes = image.node_count;
      mtl::Rc<mtl::Buffer> node_counts = QV_TRY(work.scratch(4 * nodes));
      mtl::Rc<mtl::Buffer> counts = QV_TRY(work.scratch(4 * rows));
      mtl::Rc<mtl::Buffer> damaged = QV_TRY(work.scratch(4));
      *static_cast<std::uint32_t*>(damaged->contents()) = 0;
      // Each earlier relationship where the last node's candidates can hold
      // it: a relationship of hop j joins columns j and j + 1, so this hop
      // walks it from the last node only where that node is its source (an
      // outgoing walk) or its target (incoming), either way round for a hop
      // of either direction. Elsewhere the null row, which no kept
      // candidate has, so the kernel reads no candidate for the row.
      const std::uint64_t columns = path.rels.size();
      mtl::Rc<mtl::Buffer> used = QV_TRY(work.scratch(4 * rows * columns));
      auto* packed = static_cast<std::uint32_t*>(used->contents());
      for (std::uint64_t j = 0; j < columns; ++j) {
        const std::vector<std::uint32_t>&r = path.rels[j], &x = path.nodes[j], &y = path.nodes[j + 1];
        if (r.size() != rows || x.size() != rows || y.size() != rows)
          return types::fail(ErrorCode::Internal, "device path columns miss rows");
        const execution::ResidentDirection d = hops[j]->direction;
        write_column(std::span<std::uint32_t>(packed + j * rows, rows), [&](std::size_t i) {
          const std::uint32_t b = sources[i];
          bool walked = b == x[i] || b == y[i];
          if (d != execution::ResidentDirection::Undirected) {
            const bool forward = d == execution::ResidentDirection::Outgoing;
            const std::uint32_t from = forward ? x[i] : y[i], to = forward ? y[i] : x[i];
            walked = (mode != 1 && from == b) || (mode != 0 && to == b);
          }
          return walked ? r[i] : execution::kResidentNullRow;
        });
      }
      const BoundColumn source_rows = QV_TRY(upload_rows(work, sources));
      run_weights(work, set, c, nodes, nodes, node_total, node_counts, damaged);
      work.dispatch(set[NodePipelineKernel::UnusedWeights],
                    {source_rows, c.slot_buffer, node_counts, c.keep, c.rels, used, counts, damaged},
                    UnusedWeightArgs{rows, nodes, node_total, columns}, rows);
      QV_CHECK(work.run());
      QV_CHECK(poll(cancel));
      return weights_from(counts, damaged);
    }
  }
  const HopRuns hop_rows = QV_TRY(hop_runs(path, hop.optional, [&](std::uint32_t s) {
    return (mode != 1 ? out.degree(s) : 0) + (mode != 0 ? in.degree(s) : 0);
  }));
  const std::vector<std::uint32_t>& begins = hop_rows.begins;
  const std::vector<std::uint64_t>& slots = hop_rows.slots;
  const std::uint64_t runs = begins.size() - 1;
  const std::uint64_t total = slots[runs];
  if (total == 0 && weights) {
    weights->assign(rows, 0);
    clear_end_totals(totals, rows);
    path.rels.clear();
    path.nodes.emplace_back();
    return {};
  }
  if (total == 0) {
    // No candidate anywhere: an OPTIONAL hop keeps every row, with nulls.
    if (!hop.optional)
      for (auto& c : path.nodes) c.clear();
    if (!hop.optional)
      for (auto& c : path.rels) c.clear();
    path.rels.emplace_back(path.rows(), execution::kResidentNullRow);
    path.nodes.emplace_back(path.rows(), execution::kResidentNullRow);
    if (!keep_relationships) path.rels.clear();
    return {};
  }
  // Weights read each run's candidates alone; written rows read each
  // candidate's row.
  const Candidates c = QV_TRY(candidates(path, hop_rows, weights ? 0 : kCandidateRows));
  const BoundColumn &positions = c.positions, &ends = c.ends, &rels = c.rels;
  const mtl::Rc<mtl::Buffer>& keep = c.keep;
  if (weights) {
    mtl::Rc<mtl::Buffer> counts = QV_TRY(work.scratch(4 * std::max<std::uint64_t>(rows, 1)));
    mtl::Rc<mtl::Buffer> damaged = QV_TRY(work.scratch(4));
    *static_cast<std::uint32_t*>(damaged->contents()) = 0;
    run_weights(work, set, c, runs, rows, total, counts, damaged);
    std::vector<BoundColumn> summed;
    for (std::size_t k = 0; totals && k < totals->size(); ++k) {
      summed.push_back(QV_TRY(end_total_output(work, (*totals)[k], rows)));
      QV_CHECK(run_end_totals(work, set, (*totals)[k], c, runs, rows, total, damaged, summed.back()));
    }
    QV_CHECK(work.run());
    QV_CHECK(poll(cancel));
    QV_CHECK(weights_from(counts, damaged));
    copy_end_totals(summed, totals);
    return {};
  }
  const std::vector<std::uint32_t> kept = QV_TRY(kept_positions(work, set, keep, total));
  QV_CHECK(poll(cancel));
  const std::uint32_t* at = positions.data<std::uint32_t>();
  const std::uint32_t* rel_rows = rels.data<std::uint32_t>();
  const std::uint32_t* end_rows = ends.data<std::uint32_t>();
  std::vector<std::uint32_t> picked, rel_column, end_column;
  if (!hop.optional) {
    // Every kept candidate is a row, in the candidates' order: the columns
    // are written in place, each row's position checked on the way. The
    // positions are written once, so never cleared first.
    const std::size_t columns = path.nodes.size() + 1;
    const auto read = [&](std::size_t c) { return !read_nodes || (c < read_nodes->size() && (*read_nodes)[c]); };
    const std::unique_ptr<std::uint32_t[]> positions_of = std::make_unique_for_overwrite<std::uint32_t[]>(kept.size());
    const std::span<std::uint32_t> chosen(positions_of.get(), kept.size());
    std::atomic<bool> outside{false};
    write_column(chosen, [&](std::size_t i) {
      const std::uint32_t p = at[kept[i]];
      if (p >= rows) outside.store(true, std::memory_order_relaxed);
      return p;
    });
    if (outside.load()) return types::fail(ErrorCode::CorruptStorage, "device hop position is outside its rows");
    if (keep_relationships) {
      rel_column.resize(kept.size());
      write_column(rel_column, [&](std::size_t i) { return rel_rows[kept[i]]; });
    } else {
      path.rels.clear();
    }
    if (read(columns - 1)) {
      end_column.resize(kept.size());
      write_column(end_column, [&](std::size_t i) { return end_rows[kept[i]]; });
    }
    // Only the columns read later are narrowed; the rest go empty.
    std::vector<std::vector<std::uint32_t>> all;
    if (read_nodes) {
      all = std::move(path.nodes);
      path.nodes.clear();
      for (std::size_t c = 0; c < all.size(); ++c)
        if (c == 0 || read(c)) path.nodes.push_back(std::move(all[c]));
    }
    select_positions(path, std::span<const std::uint32_t>(chosen));
    if (read_nodes) {
      for (std::size_t c = all.size(), k = path.nodes.size(); c-- > 0;)
        all[c] = c == 0 || read(c) ? std::move(path.nodes[--k]) : std::vector<std::uint32_t>{};
      path.nodes = std::move(all);
    }
    if (keep_relationships) path.rels.push_back(std::move(rel_column));
    path.nodes.push_back(std::move(end_column));
    return {};
  }
  for (std::uint32_t k : kept)
    if (at[k] >= rows) return types::fail(ErrorCode::CorruptStorage, "device hop position is outside its rows");
  // The kept candidates go by ascending row; a row that kept none gets one
  // row of nulls in its place.
  picked.reserve(kept.size() + rows);
  rel_column.reserve(kept.size() + rows);
  end_column.reserve(kept.size() + rows);
  const auto add = [&](std::uint32_t p, std::uint32_t e, std::uint32_t m) {
    picked.push_back(p);
    rel_column.push_back(e);
    end_column.push_back(m);
  };
  std::size_t next = 0;
  for (std::uint64_t p = 0; p < rows; ++p) {
    if (next < kept.size() && at[kept[next]] < p)
      return types::fail(ErrorCode::CorruptStorage, "device hop rows are out of order");
    if (next == kept.size() || at[kept[next]] != p)
      add(static_cast<std::uint32_t>(p), execution::kResidentNullRow, execution::kResidentNullRow);
    for (; next < kept.size() && at[kept[next]] == p; ++next)
      add(at[kept[next]], rel_rows[kept[next]], end_rows[kept[next]]);
  }
  select_positions(path, std::span<const std::uint32_t>(picked));
  path.rels.push_back(std::move(rel_column));
  path.nodes.push_back(std::move(end_column));
  if (!keep_relationships) path.rels.clear();
  return {};
}

// Whether a filter reads a property of a row's relationship.
bool reads_relationships(const execution::ResidentPropertyFilterProgram& program) {
  using I = execution::ResidentPropertyFilterInstruction;
  for (const I& ins : program.instructions)
    if (const auto* k = std::get_if<I::Compute>(&ins.instruction))
      for (const execution::ResidentFilterStep& step : k->steps)
        if (step.kind == execution::ResidentFilterStep::Kind::RelationshipProperty) return true;
  return false;
}

// The path rows kept where each filter is true, one filter after another.
Result<void> filter_path(DeviceWork& work, const shaders::MetalGraphOperatorPipelines& graph,
                         const shaders::MetalNodePipelinePipelines& set, const GpuResident& image,
                         std::span<const execution::ResidentPropertyFilterProgram> programs, Path& path,
                         const types::CancellationToken& cancel,
                         std::vector<std::pair<std::uint64_t, std::uint64_t>>* counts = nullptr) {
  for (const execution::ResidentPropertyFilterProgram& program : programs) {
    const std::uint64_t n = path.rows();
    std::vector<BoundColumn> nodes;
    for (const auto& c : path.nodes) nodes.push_back(QV_TRY(upload_rows(work, c)));
    std::vector<BoundColumn> rels;
    if (reads_relationships(program))
      for (const auto& c : path.rels) rels.push_back(QV_TRY(upload_rows(work, c)));
    mtl::Rc<mtl::Buffer> truth = QV_TRY(evaluate_property_filter(work, graph, image, nodes, n, program, cancel, rels));
    if (n != 0) {
      std::vector<std::uint32_t> iota(n);
      for (std::uint64_t i = 0; i < n; ++i) iota[i] = static_cast<std::uint32_t>(i);
      const BoundColumn positions = QV_TRY(upload_rows(work, iota));
      const std::vector<std::uint32_t> kept = QV_TRY(keep_true(work, set, positions, truth));
      select_positions(path, std::span<const std::uint32_t>(kept));
    }
    if (counts) counts->emplace_back(n, path.rows());
    QV_CHECK(poll(cancel));
  }
  return {};
}

struct WithinArgs {
  std::uint64_t count, value_count;
  std::int64_t bound;
  std::uint32_t bound_present, nulls_first;
};

struct PrefixArgs {
  std::uint64_t count, value_count;
  std::int64_t bound;
};

struct PageArgs {
  std::uint64_t row_count, tile_rows, tile_count, value_count, validity_count;
  std::int64_t flip;
  std::uint64_t keep;
  std::uint32_t nulls_first, kind;
  std::uint64_t rank_count;
  std::uint64_t first_row;
  std::uint32_t direct;
  std::uint32_t keys, nulls_first2, kind2;
  std::int64_t flip2;
  std::uint64_t value_count2, validity_count2, rank_count2;
  std::uint32_t tests, op1, op2, unused;
  std::int64_t operand1, operand2;
  std::uint64_t test_limit1, test_limit2;
};
static_assert(sizeof(PageArgs) == 176);
struct PageEntry {
  std::int64_t key, key2;
  std::uint32_t position, later, later2, unused;
};
static_assert(sizeof(PageEntry) == 32);
struct TileWithinArgs {
  std::uint64_t row_count, tile_rows, tile_count, value_count, validity_count;
  std::int64_t flip, bound;
  std::uint32_t bound_present, nulls_first, kind;
  std::uint64_t rank_count;
  std::uint64_t first_row;
  std::uint32_t direct;
};

// The page kernel's tiles: about this many, each of at least a selection
// tile's rows, so that the host orders few kept entries and the tiles still
// spread over every core. A tile's heap takes about keep * (1 + ln(rows /
// keep)) entries, each a walk down it: past a few dozen rows a page, fewer
// tiles of more rows take far fewer.
constexpr std::uint64_t kPageTiles = 128;
constexpr std::uint64_t kLongPageTiles = 32;
constexpr std::uint64_t kLongPage = 32;
// The longest page the page kernel's heaps keep: past it the walks down a
// tile's heap cost more than the top-k's passes (a page of 1,000 rows by
// one key took about twice as long).
constexpr std::uint64_t kPagedRows = 256;

// A key of one part whose first `keep` rows the page kernel finds, read
// as its gather writes it: an integer, date or local time column (kind 0),
// a float's bits (kind 1), or a text's dictionary ids and their ranks
// (kind 2). None for another key or a page too long for its heaps.
struct PagedColumn {
  OptTensor values, validity, ids;
  const StringDictionary* dictionary = nullptr;  // a text's ranks, made when bound
  std::uint32_t kind = 0;
};
std::optional<PagedColumn> paged_column(const OrderColumns& columns, const execution::ResidentNodeOrder& key,
                                        std::uint64_t keep) {
  if (keep == 0 || keep > kPagedRows || columns.mixed(key.property) != nullptr) return std::nullopt;
  const UploadedPropertyColumns& c = columns.image.node_properties;
  PagedColumn out;
  switch (held(columns.image, key.property)) {
    case Held::Integer: {
      const IntegerColumn& col = c.integers.at(key.property);
      out.values = col.values, out.validity = col.validity;
      break;
    }
    case Held::Ordinal: {
      const auto date = c.dates.find(key.property);
      const IntegerColumn& col = date != c.dates.end() ? date->second : c.local_times.at(key.property);
      out.values = col.values, out.validity = col.validity;
      break;
    }
    case Held::Float: {
      const FloatColumn& col = c.floats.at(key.property);
      out.values = col.values, out.validity = col.validity, out.kind = 1;
      break;
    }
    case Held::String: {
      const StringColumn& col = c.strings.at(key.property);
      if (!c.dictionary || !resident_string_dictionary_has_ranks(*c.dictionary) || !col.ids) return std::nullopt;
      out.ids = col.ids, out.validity = col.validity, out.dictionary = &*c.dictionary, out.kind = 2;
      break;
    }
    default: return std::nullopt;
  }
  if (!out.validity || (out.kind == 2 ? !out.ids : !out.values)) return std::nullopt;
  return out;
}

// A paged key's columns bound for the page kernels; the rows a key reads
// are its values' (a text's ids').
struct BoundPage {
  BoundColumn values, validity, ids, ranks;
  std::uint64_t value_count = 0;
};
Result<BoundPage> bind_page(DeviceWork& work, const PagedColumn& column) {
  BoundPage out;
  out.values = QV_TRY(work.column(column.values, tensor::DType::I64));
  out.validity = QV_TRY(work.column(column.validity, tensor::DType::U8));
  out.ids = QV_TRY(work.column(column.ids, tensor::DType::U32));
  const OptTensor ranks =
      column.dictionary ? QV_TRY(resident_string_dictionary_rank_column(*column.dictionary)) : OptTensor();
  out.ranks = QV_TRY(work.column(ranks, tensor::DType::U32));
  out.value_count = column.kind == 2 ? out.ids.count : out.values.count;
  return out;
}

// The first `keep` path rows of a key's stable order, and what each tile
// of `tile_rows` rows kept: its first min(keep, its rows) rows, from
// `offsets[t]` in `kept`. Under start tests a tile's rows are those that
// pass, and it keeps at most that many.
struct IntegerPage {
  std::vector<PageEntry> first, kept;
  std::vector<std::uint64_t> offsets;
  std::uint64_t tile_rows = 0;
};

// The start tests the page scan applies (at most kPageTests), their
// columns bound from the image's first row.
constexpr std::size_t kPageTests = 2;
struct PageTests {
  std::uint32_t count = 0;
  std::array<BoundColumn, kPageTests> values, validity;
  std::array<std::uint32_t, kPageTests> ops{};
  std::array<std::int64_t, kPageTests> operands{};
  std::array<std::uint64_t, kPageTests> limits{};
};

bool entry_before(const PageEntry& a, const PageEntry& b) {
  return std::tie(a.later, a.key, a.later2, a.key2, a.position) <
         std::tie(b.later, b.key, b.later2, b.key2, b.position);
}

// A paged key's second key: its columns and order.
struct PagedTies {
  const PagedColumn& column;
  const execution::ResidentNodeOrder& key;
};

// The first `keep` path rows of `rows` (fewer where it holds fewer) in the
// stable order of one paged key, or of two (`ties` the second): each tile
// keeps its own first rows, the host orders what they kept.
Result<IntegerPage> integer_page(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set,
                                 const PagedColumn& column, const execution::ResidentNodeOrder& key,
                                 const RowSource& rows, std::uint64_t keep,
                                 std::optional<PagedTies> ties = std::nullopt, const PageTests* tests = nullptr) {
  const std::uint64_t n = rows.count;
  IntegerPage out;
  const std::uint32_t tested = tests ? tests->count : 0;
  out.tile_rows = std::max(kTileRows, tiles_of(n, keep > kLongPage ? kLongPageTiles : kPageTiles));
  const std::uint64_t tiles = tiles_of(n, out.tile_rows);
  mtl::Rc<mtl::Buffer> entries = QV_TRY(work.scratch(sizeof(PageEntry) * tiles * keep));
  mtl::Rc<mtl::Buffer> counts = QV_TRY(work.scratch(8 * tiles));
  const BoundPage b = QV_TRY(bind_page(work, column));
  // Without a second key the first's columns stand in for its, unread.
  const BoundPage t = ties ? QV_TRY(bind_page(work, ties->column)) : b;
  const PageArgs args{n,
                      out.tile_rows,
                      tiles,
                      b.value_count,
                      b.validity.count,
                      key.descending ? -1 : 0,
                      keep,
                      key.nulls_first ? 1u : 0u,
                      column.kind,
                      b.ranks.count,
                      rows.first,
                      rows.direct ? 1u : 0u,
                      ties ? 2u : 1u,
                      ties && ties->key.nulls_first ? 1u : 0u,
                      ties ? ties->column.kind : 0u,
                      ties && ties->key.descending ? -1 : 0,
                      t.value_count,
                      t.validity.count,
                      t.ranks.count,
                      tested,
                      tested > 0 ? tests->ops[0] : 0u,
                      tested > 1 ? tests->ops[1] : 0u,
                      0u,
                      tested > 0 ? tests->operands[0] : 0,
                      tested > 1 ? tests->operands[1] : 0,
                      tested > 0 ? tests->limits[0] : 0,
                      tested > 1 ? tests->limits[1] : 0};
  // Without tests (or a second test) the first key's columns stand in, unread.
  const BoundColumn& test_values1 = tested > 0 ? tests->values[0] : b.values;
  const BoundColumn& test_validity1 = tested > 0 ? tests->validity[0] : b.validity;
  const BoundColumn& test_values2 = tested > 1 ? tests->values[1] : test_values1;
  const BoundColumn& test_validity2 = tested > 1 ? tests->validity[1] : test_validity1;
  work.dispatch(set[NodePipelineKernel::TilePage],
                {rows.rows, b.values, b.validity, b.ids, b.ranks, entries, counts, t.values, t.validity, t.ids, t.ranks,
                 test_values1, test_validity1, test_values2, test_validity2},
                args, tiles, 1);
  QV_CHECK(work.run());
  const auto* count = static_cast<const std::uint64_t*>(counts->contents());
  const auto* entry = static_cast<const PageEntry*>(entries->contents());
  out.offsets.push_back(0);
  for (std::uint64_t t = 0; t < tiles; ++t) {
    const std::uint64_t first = t * out.tile_rows, last = std::min(n, first + out.tile_rows);
    const std::uint64_t held = std::min(keep, last - first);
    if (tested != 0 ? count[t] > held : count[t] != held)
      return types::fail(ErrorCode::CorruptStorage, "device pipeline page kept another count of rows");
    for (std::uint64_t j = 0; j < count[t]; ++j) {
      const PageEntry& e = entry[t * keep + j];
      if (e.position < first || e.position >= last || e.later > 1 || e.later2 > 1)
        return types::fail(ErrorCode::CorruptStorage, "device pipeline order position is outside its rows");
      out.kept.push_back(e);
    }
    out.offsets.push_back(out.kept.size());
  }
  out.first = out.kept;
  if (out.first.size() > keep) {
    std::ranges::nth_element(out.first, out.first.begin() + static_cast<std::ptrdiff_t>(keep - 1), entry_before);
    out.first.resize(keep);
  }
  std::ranges::sort(out.first, entry_before);
  return out;
}

// The candidates of a page of several keys whose first is one integer
// key: the page's last row by that key from the page kernel, then the
// positions whose key does not come after it, the same rows
// keep_page_candidates keeps. A tile that kept fewer rows than the page, or
// whose last kept row's key comes after the bound, kept every such row of
// its own; only the others are read again.
Result<void> keep_integer_page_candidates(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set,
                                          const PagedColumn& column, const execution::ResidentNodeOrder& first,
                                          std::size_t c, Path& path, std::uint64_t keep) {
  const std::uint64_t n = path.rows();
  if (n <= keep) return {};
  const RowSource rows = QV_TRY(row_source(work, path, c));
  const IntegerPage page = QV_TRY(integer_page(work, set, column, first, rows, keep));
  if (page.first.size() != keep) return {};
  const PageEntry bound = page.first.back();
  // The last row's group holds the values after the nulls, or before them.
  const bool present = (bound.later == 1) == first.nulls_first;
  if (!present && !first.nulls_first) return {};  // every row may still be on the page
  // A row is within the bound where its group and key are at most the
  // bound's (nulls first: every null; a null bound: the nulls only).
  const auto within = [&](const PageEntry& e) { return std::tie(e.later, e.key) <= std::tie(bound.later, bound.key); };
  const std::uint64_t tiles = page.offsets.size() - 1;
  std::vector<std::uint32_t> listed;
  for (std::uint64_t t = 0; t < tiles; ++t) {
    const auto from = page.kept.begin() + static_cast<std::ptrdiff_t>(page.offsets[t]);
    const auto to = page.kept.begin() + static_cast<std::ptrdiff_t>(page.offsets[t + 1]);
    if (static_cast<std::uint64_t>(to - from) < keep) continue;
    if (within(*std::ranges::max_element(from, to, entry_before))) listed.push_back(static_cast<std::uint32_t>(t));
  }
  std::vector<std::uint32_t> scanned;
  const std::uint64_t* count = nullptr;
  mtl::Rc<mtl::Buffer> slabs, counts;
  if (!listed.empty()) {
    const BoundColumn list = QV_TRY(upload_rows(work, listed));
    slabs = QV_TRY(work.scratch(4 * listed.size() * page.tile_rows));
    counts = QV_TRY(work.scratch(8 * listed.size()));
    const BoundPage b = QV_TRY(bind_page(work, column));
    const TileWithinArgs args{n,
                              page.tile_rows,
                              listed.size(),
                              b.value_count,
                              b.validity.count,
                              first.descending ? -1 : 0,
                              bound.key,
                              present ? 1u : 0u,
                              first.nulls_first ? 1u : 0u,
                              column.kind,
                              b.ranks.count,
                              rows.first,
                              rows.direct ? 1u : 0u};
    work.dispatch(set[NodePipelineKernel::TileWithin],
                  {rows.rows, b.values, b.validity, b.ids, b.ranks, list, slabs, counts}, args, listed.size(), 1);
    QV_CHECK(work.run());
    count = static_cast<const std::uint64_t*>(counts->contents());
  }
  // In position order: a listed tile's slab, else the kept rows within.
  std::vector<std::uint32_t> kept;
  std::vector<std::uint32_t> own;
  for (std::uint64_t t = 0, at = 0; t < tiles; ++t) {
    const std::uint64_t begin = t * page.tile_rows, rows_here = std::min(n, begin + page.tile_rows) - begin;
    if (at < listed.size() && listed[at] == t) {
      if (count[at] > rows_here)
        return types::fail(ErrorCode::CorruptStorage, "device selection count exceeds its tile");
      const auto* slab = static_cast<const std::uint32_t*>(slabs->contents()) + at * page.tile_rows;
      kept.insert(kept.end(), slab, slab + count[at]);
      ++at;
      continue;
    }
    own.clear();
    for (std::uint64_t j = page.offsets[t]; j < page.offsets[t + 1]; ++j)
      if (within(page.kept[j])) own.push_back(page.kept[j].position);
    std::ranges::sort(own);
    kept.insert(kept.end(), own.begin(), own.end());
  }
  if (kept.size() < keep) return types::fail(ErrorCode::CorruptStorage, "device pipeline page lost its rows");
  if (kept.size() * 2 > n) return {};
  select_positions(path, std::span<const std::uint32_t>(kept));
  return {};
}

// A page of several keys, or of one key of several parts: a row after the
// page's last row in the first key's own stable order cannot be on the
// page, so the path keeps only the rows whose first key is at most that
// row's (its ties included), in their order, and the full sort runs on
// those. A key of several parts finds that bound one part at a time: the
// page's last row on the candidates by this part, where a row already
// before the bounds of the earlier parts takes the least key. A typed key
// keeps the path whole where the bound leaves most rows.
Result<void> keep_page_candidates(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set,
                                  const OrderColumns& columns, const execution::ResidentNodeOrder& first, Path& path,
                                  std::uint64_t keep, const types::CancellationToken& cancel) {
  const std::size_t c = QV_TRY(bound_column(first.binding, path));
  if (const std::optional<PagedColumn> column = paged_column(columns, first, keep))
    return keep_integer_page_candidates(work, set, *column, first, c, path, keep);
  write_run(path);
  // Past its first window a long text's length is no part of its order:
  // the bound is found on the parts before it (the class and the window's
  // chunks, a prefix of every kind's order).
  const MixedColumn* mixed = long_mixed_column(columns, first.property);
  const std::uint32_t parts = mixed ? 1 + mixed_chunks(*mixed) : order_parts(columns, first.property);
  // Per path row: before the bounds of the parts so far.
  std::vector<std::uint8_t> before(parts > 1 ? path.rows() : 0, 0);
  for (std::uint32_t part = 0; part < parts; ++part) {
    const std::uint64_t n = path.rows();
    if (n <= keep) return {};
    const BoundColumn rows = QV_TRY(upload_rows(work, path.nodes[c]));
    std::vector<OrderKey> made = QV_TRY(order_keys(work, set, columns, first, rows, part + 1, part));
    if (made.size() != 1) return types::fail(ErrorCode::Internal, "device pipeline order key part is absent");
    const OrderKey& own = made.front();
    const BoundColumn values = QV_TRY(work.column(own.values, tensor::DType::I64));
    const BoundColumn validity = QV_TRY(work.column(own.validity, tensor::DType::U8));
    mtl::Rc<mtl::Buffer> flags;
    OrderKey key{own.values, own.validity};
    if (part != 0) {
      flags = QV_TRY(work.upload(std::as_bytes(std::span<const std::uint8_t>(before))));
      key.values = QV_TRY(device_column(work.device(), n, tensor::DType::I64, "quorvanta pipeline order keys"));
      const BoundColumn past = QV_TRY(work.column(key.values, tensor::DType::I64));
      work.dispatch(set[NodePipelineKernel::KeyPastPrefix], {values, flags, past}, PrefixArgs{n, n, 0}, n);
      QV_CHECK(work.run());
    }
    const BoundColumn keys = QV_TRY(work.column(key.values, tensor::DType::I64));
    bool present = false;
    std::int64_t bound = 0;
    if (part == 0 && columns.mixed(first.property) != nullptr) {
      // A class of the order across kinds: few values, most rows tying, so
      // the page's last row's class comes from the classes' counts.
      std::array<std::uint64_t, kMixedClasses> counts{};
      std::uint64_t nulls = 0;
      const auto* k = keys.data<std::int64_t>();
      const auto* ok = validity.data<std::uint8_t>();
      for (std::uint64_t i = 0; i < n; ++i) {
        if (ok[i] == 0) {
          ++nulls;
          continue;
        }
        const std::int64_t klass = (first.descending ? ~k[i] : k[i]) + 1;
        if (klass < 0 || klass >= static_cast<std::int64_t>(kMixedClasses))
          return types::fail(ErrorCode::CorruptStorage, "resident mixed property payload is invalid");
        ++counts[static_cast<std::size_t>(klass)];
      }
      std::uint64_t seen = first.nulls_first ? nulls : 0;
      for (std::size_t j = 0; j < kMixedClasses && seen < keep; ++j) {
        const std::size_t at = first.descending ? kMixedClasses - 1 - j : j;
        seen += counts[at];
        if (seen >= keep) {
          present = true;
          const auto klass = static_cast<std::int64_t>(at) - 1;
          bound = first.descending ? ~klass : klass;
        }
      }
    } else {
      const tensor::Tensor top = QV_TRY(stable_nullable_integer_order(
          key.values, key.validity, false, first.nulls_first, keep, tensor::Device::metal(work.device()), cancel));
      const std::vector<std::int64_t> page = QV_TRY(read_column<std::int64_t>(top));
      if (page.size() != keep) return {};
      const std::int64_t last = page.back();
      if (last < 0 || static_cast<std::uint64_t>(last) >= n)
        return types::fail(ErrorCode::CorruptStorage, "device pipeline order position is outside its rows");
      present = validity.data<std::uint8_t>()[last] != 0;
      bound = keys.data<std::int64_t>()[last];
    }
    if (!present && !first.nulls_first) return {};  // every row may still be on the page
    mtl::Rc<mtl::Buffer> mask = QV_TRY(work.scratch(n));
    const WithinArgs args{n, validity.count, bound, present ? 1u : 0u, first.nulls_first ? 1u : 0u};
    work.dispatch(set[NodePipelineKernel::KeyWithin], {keys, validity, mask}, args, n);
    // A null bound holds only nulls: their later parts are null too.
    const bool more = present && part + 1 < parts;
    if (more) {
      if (!flags) flags = QV_TRY(work.upload(std::as_bytes(std::span<const std::uint8_t>(before))));
      work.dispatch(set[NodePipelineKernel::KeyBelow], {values, validity, flags}, PrefixArgs{n, validity.count, bound},
                    n);
    }
    const std::vector<std::uint32_t> kept = QV_TRY(kept_positions(work, set, mask, n));
    if (kept.size() < keep) return types::fail(ErrorCode::CorruptStorage, "device pipeline page lost its rows");
    if (parts == 1 && kept.size() * 2 > n) return {};
    if (more) {
      const auto* below = static_cast<const std::uint8_t*>(flags->contents());
      std::vector<std::uint8_t> next(kept.size());
      for (std::size_t i = 0; i < kept.size(); ++i) next[i] = below[kept[i]];
      before.swap(next);
    }
    if (kept.size() != n) select_positions(path, std::span<const std::uint32_t>(kept));
    if (!more) return {};
    QV_CHECK(poll(cancel));
  }
  return {};
}

// The rows of one window's ties: path rows in order, the slots of the
// order they fill, their classes, their texts' lengths and the run each
// belongs to.
struct LongTies {
  std::vector<std::uint32_t> rows, slots;
  std::vector<std::int64_t> classes;
  std::vector<std::uint64_t> lengths;
  std::vector<std::int64_t> runs;
  std::size_t size() const noexcept { return rows.size(); }
  void push(std::uint32_t row, std::uint32_t slot, std::int64_t klass, std::uint64_t length, std::int64_t run) {
    rows.push_back(row), slots.push_back(slot), classes.push_back(klass), lengths.push_back(length);
    runs.push_back(run);
  }
  void pop() { rows.pop_back(), slots.pop_back(), classes.pop_back(), lengths.pop_back(), runs.pop_back(); }
  // Whether the last row is alone in its run.
  bool last_alone() const noexcept {
    return !runs.empty() && (runs.size() < 2 || runs[runs.size() - 2] != runs.back());
  }
};

// The first slot of a row's bytes by its class (see
// qv_node_pipeline_gather_mixed_key); 0 for a kind without bytes.
std::uint32_t bytes_slot(std::int64_t klass) noexcept {
  return klass == 0 ? 3 : klass == 6 || klass == 7 || klass == -1 ? 1 : 0;
}

// The rows of `in` (in order, `keys[j][picked[k]]` the part `first + j`
// of row k) whose text goes on past `window_end` bytes and that tie with a
// neighbour in the order on the parts from `first` to before their length
// slot, within the neighbour's run of `in`: the runs that need the next
// window. A row alone in its run needs no sort and is left out.
LongTies next_ties(std::span<const std::int64_t* const> keys, std::uint32_t first, std::uint32_t chunks,
                   const LongTies& in, std::span<const std::uint32_t> picked, std::uint64_t window_end) {
  LongTies out;
  std::int64_t run = -1;
  for (std::size_t k = 0; k < in.size(); ++k) {
    if (in.lengths[k] <= window_end) continue;
    bool joins = k != 0 && !out.rows.empty() && out.slots.back() + 1 == in.slots[k] && in.runs[k] == in.runs[k - 1] &&
                 in.classes[k] == in.classes[k - 1];
    const std::uint32_t end = bytes_slot(in.classes[k]) + chunks;
    for (std::uint32_t slot = first; joins && slot < end; ++slot)
      joins = keys[slot - first][picked[k]] == keys[slot - first][picked[k - 1]];
    if (!joins) {
      if (out.last_alone()) out.pop();
      ++run;
    }
    out.push(in.rows[k], in.slots[k], in.classes[k], in.lengths[k], run);
  }
  if (out.last_alone()) out.pop();
  return out;
}

// A mixed column's key sorted by its first window of bytes leaves rows tied
// where their texts (bytes values, zone names) share those bytes and go on
// past them. Each run of such rows is sorted by the next window with its
// texts' lengths, the runs kept in place (the run as the most significant
// pass), until no run is left: so the order is the host's byte order, the
// rows equal in every byte in the order the earlier passes left them.
Result<tensor::Tensor> order_long_ties(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set,
                                       const MixedColumn& m, bool lists, const execution::ResidentNodeOrder& key,
                                       std::uint32_t parts, const BoundColumn& rows, const std::vector<OrderKey>& keys,
                                       const tensor::Tensor& positions, const types::CancellationToken& cancel) {
  const std::uint32_t chunks = mixed_chunks(m);
  const std::int64_t flip = key.descending ? -1 : 0;
  std::vector<std::int64_t> order = QV_TRY(read_column<std::int64_t>(positions));
  const std::uint64_t n = order.size();
  const auto words = [&](const std::vector<OrderKey>& of) -> Result<std::vector<const std::int64_t*>> {
    std::vector<const std::int64_t*> out;
    for (const OrderKey& k : of) out.push_back(QV_TRY(work.column(k.values, tensor::DType::I64)).data<std::int64_t>());
    return out;
  };
  std::vector<const std::int64_t*> values = QV_TRY(words(keys));
  const std::uint8_t* valid = QV_TRY(work.column(keys[0].validity, tensor::DType::U8)).data<std::uint8_t>();
  // The first window's candidates: every row in order whose value has
  // bytes, as one run.
  LongTies all;
  std::vector<std::uint32_t> picked;
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto p = static_cast<std::uint32_t>(order[i]);
    const std::int64_t klass = values[0][p] ^ flip;
    const std::uint32_t b = valid[p] == 1 ? bytes_slot(klass) : 0;
    if (b == 0 || b + chunks >= values.size()) continue;
    all.push(p, static_cast<std::uint32_t>(i), klass, static_cast<std::uint64_t>(values[b + chunks][p] ^ flip), 0);
    picked.push_back(p);
  }
  const std::uint64_t window = chunks * std::uint64_t{8};
  LongTies ties = next_ties(values, 0, chunks, all, picked, window);
  const tensor::MetalDevice& device = work.device();
  const tensor::Device tensor_device = tensor::Device::metal(device);
  const std::uint32_t* node_rows = rows.data<std::uint32_t>();
  for (std::uint32_t round = 1; ties.size() != 0; ++round) {
    QV_CHECK(poll(cancel));
    const std::uint64_t t = ties.size();
    std::vector<std::uint32_t> nodes(t);
    for (std::uint64_t k = 0; k < t; ++k) nodes[k] = node_rows[ties.rows[k]];
    const BoundColumn tie_rows = QV_TRY(upload_rows(work, nodes));
    const std::vector<OrderKey> next =
        QV_TRY(mixed_keys(work, set, m, key.descending, tie_rows, 1, parts, round * chunks, lists));
    const std::vector<std::uint8_t> ones(t, 1);
    const tensor::Tensor run_keys = QV_TRY(upload_column<std::int64_t>(
        device, std::span<const std::int64_t>(ties.runs), tensor::DType::I64, "quorvanta pipeline tie runs"));
    const tensor::Tensor run_valid = QV_TRY(upload_column<std::uint8_t>(
        device, std::span<const std::uint8_t>(ones), tensor::DType::U8, "quorvanta pipeline tie runs"));
    tensor::Tensor within = QV_TRY(frame::iota_i64(device, t, "quorvanta pipeline tie positions"));
    for (auto part = next.rbegin(); part != next.rend(); ++part)
      within = QV_TRY(metal_stable_radix_argsort_from_positions(part->values, part->validity, within, false, true,
                                                                key.nulls_first, tensor_device, cancel));
    within = QV_TRY(metal_stable_radix_argsort_from_positions(run_keys, run_valid, within, false, true, key.nulls_first,
                                                              tensor_device, cancel));
    const std::vector<std::int64_t> sorted = QV_TRY(read_column<std::int64_t>(within));
    // The runs keep their slots: the passes only move rows within a run.
    LongTies moved;
    std::vector<std::uint32_t> at(t);
    for (std::uint64_t k = 0; k < t; ++k) {
      const auto s = static_cast<std::uint64_t>(sorted[k]);
      if (s >= t || ties.runs[s] != ties.runs[k])
        return types::fail(ErrorCode::CorruptStorage, "device pipeline order tie moved out of its run");
      at[k] = static_cast<std::uint32_t>(s);
      moved.push(ties.rows[s], ties.slots[k], ties.classes[s], ties.lengths[s], ties.runs[k]);
      order[ties.slots[k]] = ties.rows[s];
    }
    values = QV_TRY(words(next));
    ties = next_ties(values, 1, chunks, moved, at, window * (round + 1));
  }
  return upload_column<std::int64_t>(device, std::span<const std::int64_t>(order), tensor::DType::I64,
                                     "quorvanta pipeline order positions");
}

// The passes of a mixed column's key, whose class (part 0) is the most
// significant. A stable pass moves the rows of one class as a pass over
// those rows alone would, and the class pass at the end keeps the classes
// apart: so a part needs sorting only over the rows of the classes whose
// rows differ in it (an integer's rows hold one value in a text's chunks),
// the other rows left in their slots. The order is the one full passes give.
Result<tensor::Tensor> order_mixed_parts(DeviceWork& work, const std::vector<OrderKey>& parts, tensor::Tensor positions,
                                         bool nulls_first, const types::CancellationToken& cancel) {
  const tensor::MetalDevice& device = work.device();
  const tensor::Device tensor_device = tensor::Device::metal(device);
  const auto full = [&](const OrderKey& part) -> Result<void> {
    positions = QV_TRY(metal_stable_radix_argsort_from_positions(part.values, part.validity, positions, false, true,
                                                                 nulls_first, tensor_device, cancel));
    return {};
  };
  const std::uint64_t n = positions.elem_count();
  const auto host = [&](const OrderKey& k) -> Result<std::pair<const std::int64_t*, const std::uint8_t*>> {
    const std::int64_t* v = QV_TRY(work.column(k.values, tensor::DType::I64)).data<std::int64_t>();
    const std::uint8_t* ok = QV_TRY(work.column(k.validity, tensor::DType::U8)).data<std::uint8_t>();
    return std::pair{v, ok};
  };
  // Each row's class: its place among the distinct class keys (validity
  // and value), fewer than 64 of them.
  const auto [head, head_valid] = QV_TRY(host(parts.front()));
  std::vector<std::pair<bool, std::int64_t>> seen;
  std::vector<std::uint8_t> klass(n);
  bool few = true;
  for (std::uint64_t p = 0; p < n && few; ++p) {
    const std::pair<bool, std::int64_t> key{head_valid[p] == 1, head_valid[p] == 1 ? head[p] : 0};
    const auto g = static_cast<std::size_t>(std::find(seen.begin(), seen.end(), key) - seen.begin());
    if (g == seen.size()) {
      if (seen.size() == 63) few = false;
      seen.push_back(key);
    }
    klass[p] = static_cast<std::uint8_t>(g);
  }
  // Each part's classes in which its rows differ.
  std::vector<std::uint64_t> masks(parts.size(), 0);
  for (std::size_t j = 1; few && j < parts.size(); ++j) {
    QV_CHECK(poll(cancel));
    const auto [v, ok] = QV_TRY(host(parts[j]));
    std::vector<std::pair<bool, std::int64_t>> first(seen.size());
    std::vector<bool> met(seen.size(), false);
    for (std::uint64_t p = 0; p < n; ++p) {
      const std::uint8_t g = klass[p];
      const std::pair<bool, std::int64_t> value{ok[p] == 1, ok[p] == 1 ? v[p] : 0};
      if (!met[g]) {
        met[g] = true;
        first[g] = value;
      } else if (first[g] != value) {
        masks[j] |= std::uint64_t{1} << g;
      }
    }
  }
  const std::uint64_t every = few ? (std::uint64_t{1} << seen.size()) - 1 : 0;
  for (std::size_t j = parts.size(); few && j-- > 1;) {
    const std::uint64_t mask = masks[j];
    if (mask == 0) continue;
    if (mask == every) {
      QV_CHECK(full(parts[j]));
      continue;
    }
    // Neighbouring parts sorted over the same rows take one gather.
    std::size_t low = j;
    while (low > 1 && masks[low - 1] == mask) --low;
    std::vector<std::int64_t> order = QV_TRY(read_column<std::int64_t>(positions));
    std::vector<std::uint64_t> slots;
    for (std::uint64_t k = 0; k < n; ++k)
      if (((mask >> klass[static_cast<std::uint64_t>(order[k])]) & 1) != 0) slots.push_back(k);
    const std::uint64_t m = slots.size();
    if (m > 1) {
      tensor::Tensor within = QV_TRY(frame::iota_i64(device, m, "quorvanta pipeline class positions"));
      std::vector<std::int64_t> values(m);
      std::vector<std::uint8_t> valid(m);
      for (std::size_t at = j + 1; at-- > low;) {
        const auto [v, ok] = QV_TRY(host(parts[at]));
        for (std::uint64_t i = 0; i < m; ++i) {
          const auto p = static_cast<std::uint64_t>(order[slots[i]]);
          values[i] = v[p];
          valid[i] = ok[p];
        }
        const tensor::Tensor sub = QV_TRY(upload_column<std::int64_t>(
            device, std::span<const std::int64_t>(values), tensor::DType::I64, "quorvanta pipeline class keys"));
        const tensor::Tensor sub_valid = QV_TRY(upload_column<std::uint8_t>(
            device, std::span<const std::uint8_t>(valid), tensor::DType::U8, "quorvanta pipeline class keys"));
        within = QV_TRY(metal_stable_radix_argsort_from_positions(sub, sub_valid, within, false, true, nulls_first,
                                                                  tensor_device, cancel));
      }
      const std::vector<std::int64_t> sorted = QV_TRY(read_column<std::int64_t>(within));
      std::vector<std::int64_t> rows(m);
      for (std::uint64_t i = 0; i < m; ++i) rows[i] = order[slots[i]];
      for (std::uint64_t i = 0; i < m; ++i) {
        const auto s = static_cast<std::uint64_t>(sorted[i]);
        if (s >= m) return types::fail(ErrorCode::CorruptStorage, "device pipeline class order is outside its rows");
        order[slots[i]] = rows[s];
      }
      positions = QV_TRY(upload_column<std::int64_t>(device, std::span<const std::int64_t>(order), tensor::DType::I64,
                                                     "quorvanta pipeline order positions"));
    }
    j = low;
  }
  if (!few)
    for (std::size_t j = parts.size(); j-- > 1;) QV_CHECK(full(parts[j]));
  QV_CHECK(full(parts.front()));
  return positions;
}

struct ListKeyArgs {
  std::uint64_t count, span_count, payload_count, validity_count, out_count, node_count;
  std::uint32_t mode, mixed;
};

// The values of a list column (or of a mixed column holding lists) at the
// node rows of `at` as a mixed column whose lists are bytes in the host's
// order of lists (see qv_node_pipeline_list_order_key), read by the mixed
// order key as any other. Each node is written once, however many path
// rows hold it. None for a mixed column none of whose rows there holds a
// list: its own column serves.
Result<std::optional<MixedColumn>> list_order_column(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set,
                                                     const GpuResident& image, const tensor::Tensor& spans_of,
                                                     const OptTensor& payload_of, const OptTensor& validity_of,
                                                     const MixedColumn* mixed, std::span<const std::uint32_t> at,
                                                     const types::CancellationToken& cancel) {
  const tensor::MetalDevice& device = work.device();
  const std::uint64_t nodes = image.node_count;
  std::vector<std::uint8_t> seen(nodes, 0);
  std::vector<std::uint32_t> rows;
  for (std::uint32_t r : at)
    if (r < nodes && seen[r] == 0) {
      seen[r] = 1;
      rows.push_back(r);
    }
  const std::uint64_t k = rows.size();
  if (k == 0 && mixed != nullptr) return std::optional<MixedColumn>();
  auto spans = QV_TRY(device_column(device, std::max<std::uint64_t>(2 * nodes, 2), tensor::DType::U32,
                                    "quorvanta pipeline list key spans"));
  auto valid = QV_TRY(device_column(device, std::max<std::uint64_t>(nodes, 1), tensor::DType::U8,
                                    "quorvanta pipeline list key validity"));
  const BoundColumn out_spans = QV_TRY(work.column(spans, tensor::DType::U32));
  const BoundColumn out_valid = QV_TRY(work.column(valid, tensor::DType::U8));
  std::memset(out_valid.buffer->contents(), 0, out_valid.buffer->length());
  MixedColumn out{std::move(spans), std::nullopt, std::move(valid), 0, 0, false};
  if (mixed != nullptr) {
    out.max_string_bytes = mixed->max_string_bytes;
    out.max_order_bytes = mixed->max_order_bytes;
    out.zoned_date_times = mixed->zoned_date_times;
  }
  if (k == 0) {
    out.payload = QV_TRY(device_column(device, 1, tensor::DType::U8, "quorvanta pipeline list keys"));
    return std::optional<MixedColumn>(std::move(out));
  }
  const BoundColumn row_column = QV_TRY(upload_rows(work, rows));
  const BoundColumn in_spans = QV_TRY(work.column(spans_of, tensor::DType::U32));
  const BoundColumn in_payload = QV_TRY(work.column(payload_of, tensor::DType::U8));
  const BoundColumn in_valid = QV_TRY(work.column(validity_of, tensor::DType::U8));
  mtl::Rc<mtl::Buffer> length_buffer = QV_TRY(work.scratch(4 * k));
  mtl::Rc<mtl::Buffer> status_buffer = QV_TRY(work.scratch(k));
  mtl::Rc<mtl::Buffer> none_buffer = QV_TRY(work.scratch(8));
  const BoundColumn lengths{std::move(length_buffer), 0, k};
  const BoundColumn status{std::move(status_buffer), 0, k};
  const BoundColumn none{std::move(none_buffer), 0, 1};
  ListKeyArgs args{k, in_spans.count, in_payload.count, in_valid.count, 0, nodes, 0, mixed != nullptr ? 1u : 0u};
  work.dispatch(set[NodePipelineKernel::ListOrderKey],
                {row_column, in_spans, in_payload, in_valid, lengths, status, none, none, none}, args, k);
  QV_CHECK(work.run());
  QV_CHECK(poll(cancel));
  const std::uint8_t* verdict = status.data<std::uint8_t>();
  // The image was written from checked values: a malformed one is damage.
  if (std::memchr(verdict, 3, k) != nullptr)
    return types::fail(ErrorCode::CorruptStorage, "resident list property payload is invalid");
  if (std::memchr(verdict, 2, k) != nullptr)
    return types::fail(refused("order keys of lists holding lists or maps or past 2^31 key bytes"));
  if (mixed != nullptr && std::memchr(verdict, 1, k) == nullptr) return std::optional<MixedColumn>();
  // Each key's offset, in place of its length.
  auto* offsets = static_cast<std::uint32_t*>(lengths.buffer->contents());
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < k; ++i) {
    const std::uint64_t length = offsets[i];
    if (length != 0 && verdict[i] == 1) out.max_order_bytes = std::max(out.max_order_bytes, length - 1);
    offsets[i] = static_cast<std::uint32_t>(total);
    total += length;
    if (total > UINT32_MAX) return types::fail(refused("order keys of lists past 2^32 key bytes"));
  }
  out.payload = QV_TRY(
      device_column(device, std::max<std::uint64_t>(total, 1), tensor::DType::U8, "quorvanta pipeline list keys"));
  const BoundColumn keys = QV_TRY(work.column(out.payload, tensor::DType::U8));
  args.out_count = total;
  args.mode = 1;
  work.dispatch(set[NodePipelineKernel::ListOrderKey],
                {row_column, in_spans, in_payload, in_valid, lengths, status, keys, out_spans, out_valid}, args, k);
  QV_CHECK(work.run());
  return std::optional<MixedColumn>(std::move(out));
}

// ORDER BY: stable passes from the least significant key, so that ties
// keep the stream's order, as the host's lexicographic order with the row
// position last gives. Only the first `keep` rows are needed.
Result<void> order_path(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set, const GpuResident& image,
                        const ResidentNodePipelineRequest& q, Path& path, std::uint64_t keep,
                        const types::CancellationToken& cancel) {
  const std::uint64_t n = path.rows();
  if (n <= 1) return {};
  const tensor::MetalDevice& device = work.device();
  const tensor::Device tensor_device = tensor::Device::metal(device);
  // A property no column holds is null at every row: its pass would keep
  // the order.
  std::vector<const execution::ResidentNodeOrder*> keys;
  OrderColumns sources{image, {}};
  for (const execution::ResidentNodeOrder& o : q.orders) {
    if (held(image, o.property) == Held::None) continue;
    keys.push_back(&o);
    if (sources.lists.contains(o.property)) continue;
    const auto list = image.node_properties.lists.find(o.property);
    const auto mixed = image.node_properties.mixed.find(o.property);
    std::optional<MixedColumn> made;
    const std::size_t c = QV_TRY(bound_column(o.binding, path));
    if (list != image.node_properties.lists.end() ||
        (mixed != image.node_properties.mixed.end() && mixed->second.lists))
      write_run(path);
    if (list != image.node_properties.lists.end()) {
      const DocumentColumn& d = list->second;
      made =
          QV_TRY(list_order_column(work, set, image, d.spans, d.payload, d.validity, nullptr, path.nodes[c], cancel));
    } else if (mixed != image.node_properties.mixed.end() && mixed->second.lists) {
      const MixedColumn& m = mixed->second;
      made = QV_TRY(list_order_column(work, set, image, m.spans, m.payload, m.validity, &m, path.nodes[c], cancel));
    }
    if (made) sources.lists.emplace(o.property, std::move(*made));
  }
  if (keys.empty()) return {};
  if (keys.size() == 2 && keep >= 1) {
    // Two one-word keys of one node: the page kernel orders by both, so
    // that ties of the first do not send their rows to a second pass.
    const std::size_t c = QV_TRY(bound_column(keys[0]->binding, path));
    const std::optional<PagedColumn> first = paged_column(sources, *keys[0], keep);
    const std::optional<PagedColumn> second = paged_column(sources, *keys[1], keep);
    if (first && second && QV_TRY(bound_column(keys[1]->binding, path)) == c) {
      const IntegerPage page = QV_TRY(integer_page(work, set, *first, *keys[0], QV_TRY(row_source(work, path, c)), keep,
                                                   PagedTies{*second, *keys[1]}));
      std::vector<std::uint32_t> order(page.first.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = page.first[i].position;
      select_positions(path, std::span<const std::uint32_t>(order));
      return {};
    }
  }
  const bool parted = keys.size() > 1 || order_parts(sources, keys.front()->property) > 1;
  if (parted && integer_order_prefix_is_bounded(n, keep)) {
    QV_CHECK(keep_page_candidates(work, set, sources, *keys.front(), path, keep, cancel));
    if (path.rows() <= 1) return {};
  }
  const std::uint64_t m = path.rows();
  const bool page = !parted && keep >= 1 && (keep <= kPagedRows || integer_order_prefix_is_bounded(m, keep));
  if (page) {
    // A page of one key: the first rows of its stable order only.
    const auto* k = keys.front();
    const std::size_t c = QV_TRY(bound_column(k->binding, path));
    if (const std::optional<PagedColumn> column = paged_column(sources, *k, keep)) {
      const IntegerPage page = QV_TRY(integer_page(work, set, *column, *k, QV_TRY(row_source(work, path, c)), keep));
      std::vector<std::uint32_t> order(page.first.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = page.first[i].position;
      select_positions(path, std::span<const std::uint32_t>(order));
      return {};
    }
    if (path.run && c == 0 && gathered_in_place(image, k->property)) {
      // The key gathered at the run's rows in place; the page's positions
      // are the run's. An integer column that holds every row of the run
      // is ordered where it is, in the key's direction, without a gather.
      std::optional<tensor::Tensor> first;
      if (const IntegerColumn* col = run_integer_column(image, k->property, *path.run)) {
        auto values = col->values->narrow(0, path.run->begin, m);
        if (!values) return types::fail(tensor::tensor_error(values.error()));
        auto validity = col->validity->narrow(0, path.run->begin, m);
        if (!validity) return types::fail(tensor::tensor_error(validity.error()));
        first = QV_TRY(stable_nullable_integer_order(*values, *validity, k->descending, k->nulls_first, keep,
                                                     tensor_device, cancel));
      } else {
        const OrderKey key = QV_TRY(order_key(work, set, image, *k, QV_TRY(row_source(work, path, c))));
        first = QV_TRY(stable_nullable_integer_order(key.values, key.validity, false, k->nulls_first, keep,
                                                     tensor_device, cancel));
      }
      const std::vector<std::int64_t> order = QV_TRY(read_column<std::int64_t>(*first));
      for (std::int64_t at : order)
        if (at < 0 || static_cast<std::uint64_t>(at) >= m)
          return types::fail(ErrorCode::CorruptStorage, "device pipeline order position is outside its rows");
      select_positions(path, std::span<const std::int64_t>(order));
      return {};
    }
  }
  write_run(path);
  std::vector<BoundColumn> columns;
  for (const auto& c : path.nodes) columns.push_back(QV_TRY(upload_rows(work, c)));
  std::optional<tensor::Tensor> positions;
  if (page) {
    const auto* k = keys.front();
    const std::size_t c = QV_TRY(bound_column(k->binding, path));
    const OrderKey key = QV_TRY(order_key(work, set, image, *k, columns[c]));
    positions = QV_TRY(
        stable_nullable_integer_order(key.values, key.validity, false, k->nulls_first, keep, tensor_device, cancel));
  } else {
    positions = QV_TRY(frame::iota_i64(device, m, "quorvanta pipeline order positions"));
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
      const std::size_t c = QV_TRY(bound_column((*it)->binding, path));
      const std::vector<OrderKey> parts = QV_TRY(order_keys(work, set, sources, **it, columns[c]));
      const MixedColumn* mixed = long_mixed_column(sources, (*it)->property);
      if (mixed != nullptr && parts.size() > 1) {
        positions = QV_TRY(order_mixed_parts(work, parts, *positions, (*it)->nulls_first, cancel));
      } else {
        for (auto part = parts.rbegin(); part != parts.rend(); ++part)
          positions = QV_TRY(metal_stable_radix_argsort_from_positions(
              part->values, part->validity, *positions, false, true, (*it)->nulls_first, tensor_device, cancel));
      }
      if (mixed != nullptr)
        positions =
            QV_TRY(order_long_ties(work, set, *mixed, sources.lists.contains((*it)->property), **it,
                                   order_parts(sources, (*it)->property), columns[c], parts, *positions, cancel));
    }
  }
  const std::vector<std::int64_t> order = QV_TRY(read_column<std::int64_t>(*positions));
  for (std::int64_t at : order)
    if (at < 0 || static_cast<std::uint64_t>(at) >= m)
      return types::fail(ErrorCode::CorruptStorage, "device pipeline order position is outside its rows");
  select_positions(path, std::span<const std::int64_t>(order));
  return {};
}

// Whether the start tests pass at least one row in kOftenPassed of a
// sample of the image's rows (runs of 16 spread over them). A scan that
// tests each row the order may keep reads the tests at nearly every row
// until its page holds rows of early keys: where few rows pass, that comes
// late, and the tile passes (one vector pass a test, then only the rows
// that passed) read less. Only the cost depends on it.
constexpr std::uint64_t kOftenPassed = 8;
bool compared(std::int64_t v, std::int64_t operand, std::uint32_t op) {
  switch (static_cast<execution::CompareOp>(op)) {
    case execution::CompareOp::Eq: return v == operand;
    case execution::CompareOp::NotEq: return v != operand;
    case execution::CompareOp::Less: return v < operand;
    case execution::CompareOp::LessOrEqual: return v <= operand;
    case execution::CompareOp::Greater: return v > operand;
    case execution::CompareOp::GreaterOrEqual: return v >= operand;
  }
  return false;
}
bool tests_pass_often(const PageTests& tests, std::uint64_t rows) {
  constexpr std::uint64_t kRuns = 64, kRunRows = 16;
  const std::uint64_t stride = std::max<std::uint64_t>(rows / kRuns, kRunRows);
  std::uint64_t sampled = 0, passed = 0;
  for (std::uint64_t from = 0; from < rows; from += stride)
    for (std::uint64_t r = from; r < std::min(rows, from + kRunRows); ++r) {
      bool pass = true;
      for (std::uint32_t t = 0; t < tests.count; ++t) {
        const std::int64_t v = r < tests.limits[t] ? tests.values[t].data<std::int64_t>()[r] : 0;
        pass = pass && r < tests.limits[t] && tests.validity[t].data<std::uint8_t>()[r] != 0 &&
               compared(v, tests.operands[t], tests.ops[t]);
      }
      ++sampled;
      passed += pass ? 1 : 0;
    }
  return passed * kOftenPassed >= sampled;
}

// The start rows' page where the start tests are a few integer
// comparisons and the order one or two one-word keys of the start node
// that the page kernel keeps: the page scan tests each row where it reads
// its key, in one pass, where the tests' tile passes and the join would
// each read or write every row before it, and a row whose key cannot
// enter the page reads no test. The path holds the first min(skip + take,
// rows that pass) rows: fewer only where that is every row that passes.
// None where another road orders the rows (the same rows and order either
// way).
Result<std::optional<Path>> tested_page(DeviceWork& work, const shaders::MetalGraphOperatorPipelines& graph,
                                        const shaders::MetalNodePipelinePipelines& set, const GpuResident& image,
                                        const ResidentNodePipelineRequest& q, const types::CancellationToken& cancel) {
  const std::uint64_t keep = types::sat_add(q.offset, q.limit);
  if (q.predicates.empty() || q.predicates.size() > kPageTests || keep == 0 || keep > kPagedRows) return std::nullopt;
  // A property no column holds is null at every row and keeps the order,
  // as order_path passes it over.
  std::vector<const execution::ResidentNodeOrder*> keys;
  for (const execution::ResidentNodeOrder& o : q.orders)
    if (held(image, o.property) != Held::None) keys.push_back(&o);
  if (keys.empty() || keys.size() > 2) return std::nullopt;
  const OrderColumns sources{image, {}};
  std::array<std::optional<PagedColumn>, 2> columns;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (!is_start(keys[k]->binding) || order_parts(sources, keys[k]->property) != 1) return std::nullopt;
    columns[k] = paged_column(sources, *keys[k], keep);
    if (!columns[k]) return std::nullopt;
  }
  PageTests tests;
  for (const execution::ResidentI64Predicate& p : q.predicates) {
    const IntegerColumn* c = integer_column(image, p.property);
    if (!is_start(p.binding) || c == nullptr || !c->values || !c->validity) return std::nullopt;
    const std::uint32_t at = tests.count++;
    tests.values[at] = QV_TRY(work.column(c->values, tensor::DType::I64));
    tests.validity[at] = QV_TRY(work.column(c->validity, tensor::DType::U8));
    tests.ops[at] = static_cast<std::uint32_t>(p.operation);
    tests.operands[at] = p.operand;
    tests.limits[at] = std::min(tests.values[at].count, tests.validity[at].count);
    // An empty column holds no value: no row passes, as the tile test finds.
    if (tests.limits[at] == 0) return std::nullopt;
  }
  if (!tests_pass_often(tests, image.node_count)) return std::nullopt;
  Path out;
  StartRows start = QV_TRY(select_start_rows(work, graph, set, image, q, cancel, true, 0, UINT64_MAX, false));
  out.nodes.push_back(std::move(start.rows));
  out.run = start.run;
  if (out.rows() == 0) return out;
  const RowSource rows = QV_TRY(row_source(work, out, 0));
  const IntegerPage page =
      keys.size() == 2
          ? QV_TRY(integer_page(work, set, *columns[0], *keys[0], rows, keep, PagedTies{*columns[1], *keys[1]}, &tests))
          : QV_TRY(integer_page(work, set, *columns[0], *keys[0], rows, keep, std::nullopt, &tests));
  QV_CHECK(poll(cancel));
  std::vector<std::uint32_t> order(page.first.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = page.first[i].position;
  select_positions(out, std::span<const std::uint32_t>(order));
  return out;
}

// The selected, filtered, ordered and paged path rows.
// The most path rows any hop can yield from these start rows, as the CPU
// reference counts them: walks through the adjacency ignoring types, labels,
// layers and relationship uniqueness (which only remove rows), plus an
// OPTIONAL hop's null rows; every hop's rows count. Never above the
// request's own worst case.
Result<std::uint64_t> walk_bound(DeviceWork& work, const GpuResident& image, const ResidentNodePipelineRequest& q,
                                 std::span<const std::uint32_t> starts, std::uint64_t record_bound,
                                 const types::CancellationToken& cancel) {
  const std::vector<const execution::ResidentExpansion*> path = q.hops();
  if (path.empty()) return record_bound;
  // A host count: no kernel reads the bitmaps.
  const Side out = QV_TRY(side_of(work, image, true, false));
  const Side in = QV_TRY(side_of(work, image, false, false));
  const std::uint64_t nodes = image.node_count;
  const auto each_neighbor = [&](std::uint32_t v, execution::ResidentDirection d, auto&& visit) {
    for (const Side* side : {&out, &in}) {
      if ((side == &out) ? d == execution::ResidentDirection::Incoming : d == execution::ResidentDirection::Outgoing)
        continue;
      if (const std::optional<CsrRowView> row = side->row(v))
        for (const std::uint32_t n : row->neighbors) visit(n);
    }
  };
  const auto degree = [&](std::uint32_t v, execution::ResidentDirection d) {
    std::uint64_t n = 0;
    if (d != execution::ResidentDirection::Incoming) n += out.degree(v);
    if (d != execution::ResidentDirection::Outgoing) n += in.degree(v);
    return n;
  };
  // One and two hops are counted from the start rows alone, as the CPU
  // reference counts them: no table of the graph's nodes is made, so a few
  // start rows cost a few rows' work.
  const auto last_hop = [&](std::uint32_t v, std::uint64_t weight, const execution::ResidentExpansion& hop) {
    const std::uint64_t rows = types::sat_mul(weight, degree(v, hop.direction));
    return hop.optional ? types::sat_add(rows, weight) : rows;
  };
  constexpr std::size_t kStride = 4096;
  std::uint64_t total = 0;
  if (path.size() <= 2) {
    // Blocks of start rows summed across threads (saturating sums do not
    // depend on their order), each block polling the token once.
    const std::size_t blocks = tiles_of(starts.size(), kColumnGrain);
    std::vector<std::array<std::uint64_t, 2>> sums(blocks);
    std::atomic<bool> cancelled{false};
    types::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t b = r.begin(); b < r.end(); ++b) {
        if (cancelled.load(std::memory_order_relaxed) || cancel.is_cancelled()) {
          cancelled.store(true, std::memory_order_relaxed);
          return;
        }
        std::uint64_t first = 0, second = 0;
        for (std::size_t i = b * kColumnGrain, end = std::min(starts.size(), i + kColumnGrain); i < end; ++i) {
          if (starts[i] >= nodes) continue;
          if (path.size() == 1) {
            first = types::sat_add(first, last_hop(starts[i], 1, *path[0]));
            continue;
          }
          each_neighbor(starts[i], path[0]->direction, [&](std::uint32_t u) {
            first = types::sat_add(first, 1);
            if (u < nodes) second = types::sat_add(second, last_hop(u, 1, *path[1]));
          });
        }
        sums[b] = {first, second};
      }
    });
    if (cancelled.load()) return types::fail(execution::backend_cancelled());
    std::uint64_t first = 0, second = 0;
    for (const auto& [f, s] : sums) {
      first = types::sat_add(first, f);
      second = types::sat_add(second, s);
    }
    total = path.size() == 1 ? first : std::max(first, second);
  } else {
    total = QV_TRY(execution::resident_walk_row_bound(
        starts, nodes, path, each_neighbor, degree, [&] { return poll(cancel); }, kStride));
  }
  return std::min(total, record_bound);
}

// The path rows of the start rows in `path`: the hops, the predicates of
// later nodes and the property filters, in the stream's order. Without
// `keep_relationships` the path ends with no relationship column (see
// expand_hop).
Result<void> walk_and_filter(DeviceWork& work, const shaders::MetalGraphOperatorPipelines& graph,
                             const shaders::MetalNodePipelinePipelines& set, const GpuResident& image,
                             const ResidentNodePipelineRequest& q, Path& path, const types::CancellationToken& cancel,
                             const execution::DeviceMemoryGovernor* governor, DeviceFilterCounts* counts = nullptr,
                             bool keep_relationships = true, const std::vector<bool>* read_nodes = nullptr,
                             std::vector<std::uint32_t>* weights = nullptr, std::vector<EndTotals>* totals = nullptr) {
  const std::span<const execution::ResidentPropertyFilterProgram> filters(q.property_filters);
  std::size_t path_filters = 0;
  const std::vector<const execution::ResidentExpansion*> hops = q.hops();
  // A filter of a relationship's property reads the last hop's column too.
  const bool filter_rels = std::any_of(filters.begin(), filters.end(), reads_relationships);
  if (!hops.empty()) {
    // Filters between a MATCH and the one that walks on test the start rows
    // before the hops.
    path_filters = std::min<std::size_t>(q.start_property_filters, filters.size());
    QV_CHECK(filter_path(work, graph, set, image, filters.first(path_filters), path, cancel));
    if (governor) {
      // Scratch sized from the walks these start rows can take, not from
      // the graph's worst case, as the CPU reference admits it.
      const std::uint64_t record = QV_TRY(q.pipeline_rows_cap(image.node_count, image.edge_count));
      const std::uint64_t bound = QV_TRY(walk_bound(work, image, q, path.nodes[0], record, cancel));
      const std::uint64_t bytes = QV_TRY(device_node_pipeline_scratch_bytes_for(q, image.node_count, bound));
      path.scratch.emplace(QV_TRY(governor->reserve_scratch(bytes)));
    }
    // Two hops counted by the start alone weight the start rows by both,
    // where the first hop's candidates are at least as many as the second
    // hop's over every node, which that weighting walks (a cost choice).
    bool by_start = weights && read_nodes && hops.size() == 2 && read_nodes->size() == 3 && !(*read_nodes)[1] &&
                    !(*read_nodes)[2] && image.node_count <= UINT32_MAX && path.nodes.size() == 1 &&
                    path.nodes[0].size() == path.rows();
    if (by_start) {
      const Side out = QV_TRY(side_of(work, image, true, false));
      const Side in = QV_TRY(side_of(work, image, false, false));
      const auto degree = [&](const execution::ResidentExpansion& h, std::uint32_t v) -> std::uint64_t {
        return (h.direction != execution::ResidentDirection::Incoming ? out.degree(v) : 0) +
               (h.direction != execution::ResidentDirection::Outgoing ? in.degree(v) : 0);
      };
      const auto total = [&](const execution::ResidentExpansion& h, std::uint64_t count, const auto& at) {
        std::atomic<std::uint64_t> sum{0};
        types::parallel_for(tbb::blocked_range<std::uint64_t>(0, count, kColumnGrain),
                            [&](const tbb::blocked_range<std::uint64_t>& r) {
                              std::uint64_t d = 0;
                              for (std::uint64_t i = r.begin(); i < r.end(); ++i) d += degree(h, at(i));
                              sum.fetch_add(d, std::memory_order_relaxed);
                            });
        return sum.load();
      };
      const std::vector<std::uint32_t>& starts = path.nodes[0];
      by_start = total(*hops[0], starts.size(), [&](std::uint64_t i) { return starts[i]; }) >=
                 total(*hops[1], image.node_count, [](std::uint64_t v) { return static_cast<std::uint32_t>(v); });
    }
    if (by_start) {
      QV_CHECK(
          expand_hop(work, graph, set, image, q, *hops[0], path, cancel, false, nullptr, weights, hops[1], totals));
    } else {
      for (const execution::ResidentExpansion* hop : hops)
        QV_CHECK(expand_hop(work, graph, set, image, q, *hop, path, cancel,
                            keep_relationships || filter_rels || hop != hops.back(),
                            hop == hops.back() ? read_nodes : nullptr, hop == hops.back() ? weights : nullptr, nullptr,
                            hop == hops.back() ? totals : nullptr));
    }
    for (const execution::ResidentI64Predicate& p : q.predicates) {
      if (is_start(p.binding) || path.rows() == 0) continue;
      const std::size_t c = QV_TRY(bound_column(p.binding, path));
      const BoundColumn nodes = QV_TRY(upload_rows(work, path.nodes[c]));
      mtl::Rc<mtl::Buffer> keep = QV_TRY(work.scratch(nodes.count));
      std::memset(keep->contents(), 1, nodes.count);
      QV_CHECK(keep_compared(work, set, image, p, nodes, keep));
      const std::vector<std::uint32_t> positions = QV_TRY(kept_positions(work, set, keep, nodes.count));
      select_positions(path, std::span<const std::uint32_t>(positions));
    }
  }
  if (counts) {
    // The selection's own rows: what enters the row filters.
    counts->selection_input = path.rows();
    counts->property_filters.clear();
  }
  QV_CHECK(filter_path(work, graph, set, image, filters.subspan(path_filters), path, cancel,
                       counts ? &counts->property_filters : nullptr));
  if (!keep_relationships) path.rels.clear();
  return {};
}

// The first node rows a bounded read walks; later ranges grow (see
// next_range), so that a read the first rows satisfy reads about what it
// keeps, and one that must read everything runs a few ranges.
constexpr std::uint64_t kFirstRange = 4096;

// Whether the page can be cut from the path rows of the first start nodes:
// without an order the rows come in start node order, each start's rows
// together, so the page of the whole stream is the page of its first rows.
bool bounded_by_page(const GpuResident& image, const ResidentNodePipelineRequest& q) {
  return q.orders.empty() && !q.mutation && !q.initial_optional && !q.correlated_optional && !q.value_matrix &&
         image.node_count > kFirstRange && image.node_count <= UINT32_MAX &&
         types::sat_add(q.offset, q.limit) < image.node_count;
}

// The next range after `scanned` node rows gave `passed` of the `wanted`
// rows: twice the last one, or more where the rows passed so far say that
// many more nodes are needed (a quarter over that estimate, and as though
// one row had passed where none did), so that a read few rows pass runs a
// few ranges rather than a dozen.
std::uint64_t next_range(std::uint64_t last, std::uint64_t scanned, std::uint64_t passed, std::uint64_t wanted) {
  const std::uint64_t missing = wanted > passed ? wanted - passed : 0;
  const double estimate = static_cast<double>(missing) * static_cast<double>(scanned) /
                          static_cast<double>(std::max<std::uint64_t>(passed, 1)) * 1.25;
  const std::uint64_t doubled = types::sat_add(last, last);
  if (!(estimate < 1.8e19)) return UINT64_MAX;
  return std::max(doubled, static_cast<std::uint64_t>(estimate));
}

// Appends the rows of `part` to `path` (columns of one shape).
Result<void> append_path(Path& path, Path& part) {
  if (path.nodes.empty()) {
    path.nodes = std::move(part.nodes);
    path.rels = std::move(part.rels);
    return {};
  }
  if (part.nodes.size() != path.nodes.size() || part.rels.size() != path.rels.size())
    return types::fail(ErrorCode::Internal, "device pipeline ranges returned paths of different shapes");
  const auto join = [](std::vector<std::uint32_t>& to, const std::vector<std::uint32_t>& from) {
    to.insert(to.end(), from.begin(), from.end());
  };
  for (std::size_t c = 0; c < part.nodes.size(); ++c) join(path.nodes[c], part.nodes[c]);
  for (std::size_t c = 0; c < part.rels.size(); ++c) join(path.rels[c], part.rels[c]);
  return {};
}

// The start rows among `candidates` (ascending node rows an index found for
// one start predicate's key): each tested on the device as the pass over
// the node rows tests a row (live, layers, labels, then every start
// predicate, the indexed one too), so the index only narrows the rows read.
Result<std::vector<std::uint32_t>> start_rows_among(DeviceWork& work, const shaders::MetalGraphOperatorPipelines& graph,
                                                    const shaders::MetalNodePipelinePipelines& set,
                                                    const GpuResident& image, const ResidentNodePipelineRequest& q,
                                                    std::span<const std::uint32_t> candidates,
                                                    const types::CancellationToken& cancel) {
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (candidates[i] >= image.node_count || (i != 0 && candidates[i] <= candidates[i - 1]))
      return types::fail(ErrorCode::Internal, "device start rows given out of order or outside the image");
  if (candidates.empty()) return std::vector<std::uint32_t>{};
  const BoundColumn rows = QV_TRY(upload_rows(work, candidates));
  const mtl::Rc<mtl::Buffer> keep = QV_TRY(node_selection_mask_for_rows(work, graph, image, rows, q.labels, q.layers));
  for (const execution::ResidentI64Predicate& p : q.predicates)
    if (is_start(p.binding)) QV_CHECK(keep_compared(work, set, image, p, rows, keep));
  std::vector<std::uint32_t> out = QV_TRY(kept_positions(work, set, keep, rows.count));
  for (std::uint32_t& at : out) at = candidates[at];
  QV_CHECK(poll(cancel));
  return out;
}

// `starts`, when given, are the candidates of the start rows (see
// start_rows_among), read in place of every node row.
Result<Path> select_rows(const tensor::MetalDevice& device, const GpuResident& image,
                         const ResidentNodePipelineRequest& q, const types::CancellationToken& cancel,
                         const execution::DeviceMemoryGovernor* governor = nullptr,
                         DeviceFilterCounts* counts = nullptr, bool keep_relationships = true,
                         const std::vector<bool>* read_nodes = nullptr, std::vector<std::uint32_t>* weights = nullptr,
                         std::vector<EndTotals>* totals = nullptr, const std::vector<std::uint32_t>* starts = nullptr) {
  QV_CHECK(poll(cancel));
  // Weighted rows stand for the rows after the last hop: nothing may page,
  // order or filter them.
  if (weights && (q.hops().empty() || !q.orders.empty() || q.offset != 0 || q.limit != execution::kResidentNoLimit ||
                  counts || q.property_filters.size() > q.start_property_filters))
    return types::fail(ErrorCode::Internal, "device hop weights asked of a walk that reads its rows");
  if (totals && !weights) return types::fail(ErrorCode::Internal, "device end totals asked of a walk without weights");
  const shaders::MetalGraphOperatorPipelines graph = QV_TRY(graph_pipelines(device));
  const shaders::MetalNodePipelinePipelines set = QV_TRY(node_pipelines(device));
  DeviceWork work(device);
  Path path;
  if (starts) {
    // Few rows: all of them, then the page below, as the ranges would keep
    // the first rows in order.
    path.nodes.push_back(QV_TRY(start_rows_among(work, graph, set, image, q, *starts, cancel)));
    QV_CHECK(walk_and_filter(work, graph, set, image, q, path, cancel, governor, counts, keep_relationships, read_nodes,
                             weights, totals));
  } else if (bounded_by_page(image, q) && !counts) {
    // A page without an order: the start nodes in ranges, in order, until
    // the rows before the page's end have passed, as a pass that stops at
    // its count reads them.
    const std::uint64_t wanted = types::sat_add(q.offset, q.limit);
    std::uint64_t begin = 0;
    for (std::uint64_t size = kFirstRange; begin < image.node_count;
         size = next_range(size, begin, path.rows(), wanted)) {
      const std::uint64_t end = std::min(image.node_count, types::sat_add(begin, size));
      // Each range's scratch goes back to the pool before the next.
      DeviceWork range(device);
      Path part;
      part.nodes.push_back(QV_TRY(select_start_rows(range, graph, set, image, q, cancel, false, begin, end)).rows);
      QV_CHECK(walk_and_filter(range, graph, set, image, q, part, cancel, governor, nullptr, keep_relationships,
                               read_nodes));
      QV_CHECK(append_path(path, part));
      begin = end;
      if (path.rows() >= wanted) break;
    }
  } else {
    // A run of start rows stays unwritten only where the order's page is
    // all that reads them.
    const bool runs = q.hops().empty() && q.property_filters.empty() && !counts && !q.orders.empty() &&
                      !q.correlated_optional && !q.relationship_null_filter;
    if (runs) {
      if (std::optional<Path> tested = QV_TRY(tested_page(work, graph, set, image, q, cancel))) {
        // The page's rows stand for every row that passed: where they are
        // skip + take rows, at least as many passed, and the page is the same.
        Path& page = *tested;
        const std::uint64_t total = page.rows();
        const std::uint64_t skip = std::min(q.offset, total);
        const std::uint64_t take = std::min(q.limit, total - skip);
        if (take > q.max_output_rows) return types::fail(ErrorCode::ResultBudgetExceeded, "query row budget exceeded");
        std::vector<std::uint32_t> rows(take);
        for (std::uint64_t i = 0; i < take; ++i) rows[i] = static_cast<std::uint32_t>(skip + i);
        select_positions(page, std::span<const std::uint32_t>(rows));
        write_run(page);
        QV_CHECK(poll(cancel));
        return std::move(page);
      }
    }
    StartRows start = QV_TRY(select_start_rows(work, graph, set, image, q, cancel, runs));
    path.nodes.push_back(std::move(start.rows));
    path.run = start.run;
    path.held = std::move(start.held);
    QV_CHECK(walk_and_filter(work, graph, set, image, q, path, cancel, governor, counts, keep_relationships, read_nodes,
                             weights, totals));
  }
  std::uint64_t total = path.rows();
  if (weights) {
    if (weights->size() != total) return types::fail(ErrorCode::Internal, "device hop weights miss their rows");
    total = std::accumulate(weights->begin(), weights->end(), std::uint64_t{0});
    if (total > q.max_output_rows) return types::fail(ErrorCode::ResultBudgetExceeded, "query row budget exceeded");
    write_run(path);
    QV_CHECK(poll(cancel));
    return path;
  }
  const std::uint64_t skip = std::min(q.offset, total);
  const std::uint64_t take = std::min(q.limit, total - skip);
  if (take > q.max_output_rows) return types::fail(ErrorCode::ResultBudgetExceeded, "query row budget exceeded");
  if (!q.orders.empty() && take != 0) QV_CHECK(order_path(work, set, image, q, path, skip + take, cancel));
  if (skip != 0 || take != path.rows()) {
    // The rows are all of them, or (ordered) the first skip + take.
    const std::uint64_t from = std::min(skip, path.rows());
    const std::uint64_t count = std::min(take, path.rows() - from);
    std::vector<std::uint32_t> page(count);
    for (std::uint64_t i = 0; i < count; ++i) page[i] = static_cast<std::uint32_t>(from + i);
    select_positions(path, std::span<const std::uint32_t>(page));
  }
  write_run(path);
  QV_CHECK(poll(cancel));
  return path;
}

// The integer column at the rows: value 0 and validity 0 where absent.
Result<void> gather_integers(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set,
                             const IntegerColumn* column, const BoundColumn& rows, std::int64_t* values,
                             std::uint8_t* valid) {
  const std::uint64_t n = rows.count;
  if (n == 0) return {};
  if (column == nullptr || !column->values || !column->validity) {
    std::fill(values, values + n, 0);
    std::fill(valid, valid + n, 0);
    return {};
  }
  const BoundColumn v = QV_TRY(work.column(column->values, tensor::DType::I64));
  const BoundColumn ok = QV_TRY(work.column(column->validity, tensor::DType::U8));
  mtl::Rc<mtl::Buffer> out = QV_TRY(work.scratch(8 * n));
  mtl::Rc<mtl::Buffer> out_valid = QV_TRY(work.scratch(n));
  work.dispatch(set[NodePipelineKernel::GatherI64], {rows, v, ok, out, out_valid}, GatherArgs{n, v.count, ok.count, 0},
                n);
  QV_CHECK(work.run());
  std::memcpy(values, out->contents(), 8 * n);
  std::memcpy(valid, out_valid->contents(), n);
  return {};
}

// A grouping column of the path: an integer column (or, for a string key,
// the dictionary ids of a string column) at the rows of the node it names;
// null everywhere without a column.
enum class GroupRead : std::uint8_t { Integer, StringId, FloatBits, FloatKey };

// Where a grouping column's values come from: the image's columns (none
// without one: every row null), their element type and the gather.
struct GroupSource {
  OptTensor column, present;
  tensor::DType dtype = tensor::DType::I64;
  NodePipelineKernel kernel = NodePipelineKernel::GatherI64;
};

GroupSource group_source(const GpuResident& image, types::PropertyId property, GroupRead read) {
  GroupSource s;
  if (read == GroupRead::StringId) {
    const auto it = image.node_properties.strings.find(property);
    if (it != image.node_properties.strings.end()) {
      s.column = it->second.ids;
      s.present = it->second.validity;
    }
    s.dtype = tensor::DType::U32;
    s.kernel = NodePipelineKernel::GatherStringId;
  } else if (read == GroupRead::FloatBits || read == GroupRead::FloatKey) {
    // The doubles' bits to fold, or for a distinct count their keys in the
    // host's equality (-0.0 as 0.0, every NaN one key).
    const auto it = image.node_properties.floats.find(property);
    if (it != image.node_properties.floats.end()) {
      s.column = it->second.values;
      s.present = it->second.validity;
    }
    if (read == GroupRead::FloatKey) s.kernel = NodePipelineKernel::GatherFloat;
  } else if (const IntegerColumn* ints = integer_column(image, property)) {
    s.column = ints->values;
    s.present = ints->validity;
  }
  if (!s.column || !s.present) s.column = s.present = std::nullopt;
  return s;
}

Result<OrderKey> group_column(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set,
                              const GpuResident& image, const execution::ResidentI64Projection& p, GroupRead read,
                              const Path& path) {
  const std::size_t c = QV_TRY(bound_column(p.binding, path));
  const BoundColumn rows = QV_TRY(upload_rows(work, path.nodes[c]));
  const std::uint64_t n = rows.count;
  auto values = QV_TRY(device_column(work.device(), n, tensor::DType::I64, "quorvanta pipeline group keys"));
  auto validity = QV_TRY(device_column(work.device(), n, tensor::DType::U8, "quorvanta pipeline group validity"));
  OrderKey out{std::move(values), std::move(validity)};
  const BoundColumn dest = QV_TRY(work.column(out.values, tensor::DType::I64));
  const BoundColumn valid = QV_TRY(work.column(out.validity, tensor::DType::U8));
  const GroupSource s = group_source(image, p.property, read);
  const BoundColumn v = QV_TRY(work.column(s.column, s.dtype));
  const BoundColumn ok = QV_TRY(work.column(s.present, tensor::DType::U8));
  work.dispatch(set[s.kernel], {rows, v, ok, dest, valid}, GatherArgs{n, v.count, ok.count, 0}, n);
  QV_CHECK(work.run());
  return out;
}

struct DenseGroupArgs {
  std::uint64_t count, key_count, key_validity_count, value_count, value_validity_count, tile_rows, tiles;
  std::int64_t low;
  std::uint64_t width;
  std::uint32_t key_ids, valued;
  std::int64_t value_low;
  std::uint64_t value_words;
  std::uint32_t value_ids, key_direct;
  std::uint64_t copies;
  std::uint64_t groups, chunk_tiles;
  std::uint32_t key_ranked;
  std::uint64_t key_words;
  std::int64_t key_low;
};
static_assert(sizeof(DenseGroupArgs) == 152);

// Keys spanning at most this many values group by their place in the range.
constexpr std::uint64_t kDenseGroupKeys = 4096;
// A distinct count's bitmap words a tile at most: (key, value) pairs of a
// few hundred keys by a thousand values.
constexpr std::uint64_t kDenseDistinctWords = 32768;
constexpr std::uint64_t kDenseRangeTileRows = 16384;
constexpr std::uint64_t kDenseTileRows = 4096;
// At most this many copies of a count's counters, about one for each core.
constexpr std::uint64_t kCountCopies = 16;
constexpr std::uint64_t kCountSlotGrain = 16'384;
// A count gives each tile a copy of its counters of its own where at least
// this many tiles (enough to keep every core busy) can have one within a
// counter a row; at most twice as many, since the copies are cleared and
// summed whole.
constexpr std::uint64_t kOwnCountTiles = 64;
// A gather of groups' runs spreads over at least this many threads where
// the tiles allow, a few for each core.
constexpr std::uint64_t kGatherThreads = 256;
// A grouping folding in row order scatters its rows straight to their
// groups where a tile holds at least this many rows a slot on average.
constexpr std::uint64_t kScatterRunRows = 16;

// The least and greatest present value of a column at the rows, by tiles;
// none without one.
Result<std::optional<std::pair<std::int64_t, std::int64_t>>> dense_range(
    DeviceWork& work, const shaders::MetalNodePipelinePipelines& set, const BoundColumn& rows,
    const BoundColumn& column, const BoundColumn& valid, bool ids, bool direct = false) {
  DenseGroupArgs args{};
  args.count = rows.count;
  args.key_count = column.count;
  args.key_validity_count = valid.count;
  args.tile_rows = kDenseRangeTileRows;
  args.tiles = tiles_of(rows.count, args.tile_rows);
  args.key_ids = ids ? 1 : 0;
  args.key_direct = direct ? 1 : 0;
  mtl::Rc<mtl::Buffer> ranges = QV_TRY(work.scratch(24 * args.tiles));
  work.dispatch(set[NodePipelineKernel::DenseKeyRange], {rows, column, valid, ranges}, args, args.tiles, 4);
  QV_CHECK(work.run());
  std::optional<std::pair<std::int64_t, std::int64_t>> out;
  const auto* words = static_cast<const std::int64_t*>(ranges->contents());
  for (std::uint64_t t = 0; t < args.tiles; ++t) {
    if (words[3 * t] == 0) continue;
    if (!out) out.emplace(words[3 * t + 1], words[3 * t + 2]);
    out->first = std::min(out->first, words[3 * t + 1]);
    out->second = std::max(out->second, words[3 * t + 2]);
  }
  return out;
}

// A grouping key as the dense kernels read it: a column of the image at
// the rows of the key's node (`column` its place in the path), or one entry
// a row (`direct`: keys of several columns packed into one).
struct DenseKey {
  BoundColumn rows, keys, valid;
  std::optional<std::size_t> column;
  bool ids = false, direct = false;
  // The ids of a text key's dictionary (0 unknown).
  std::uint64_t id_count = 0;
  // Set where the keys' range over the rows is already known (`range`
  // none without a present key), so it is not read again.
  bool ranged = false;
  std::optional<std::pair<std::int64_t, std::int64_t>> range;
  // A text key read as its rank among the ids present: the ids' bitmap
  // from `table_low` (`table_words` words), then the ids present before
  // each word. The tiles map each row's id through it; other kernels read
  // the ranks written a row (`rank_rows`).
  std::optional<mtl::Rc<mtl::Buffer>> table;
  std::int64_t table_low = 0;
  std::uint64_t table_words = 0;
};

Result<DenseKey> dense_key(DeviceWork& work, const GpuResident& image, const execution::ResidentI64Projection& key,
                           bool text, const Path& path) {
  DenseKey k;
  k.column = QV_TRY(bound_column(key.binding, path));
  k.rows = QV_TRY(upload_rows(work, path.nodes[*k.column]));
  const GroupSource ks = group_source(image, key.property, text ? GroupRead::StringId : GroupRead::Integer);
  k.keys = QV_TRY(work.column(ks.column, ks.dtype));
  k.valid = QV_TRY(work.column(ks.present, tensor::DType::U8));
  k.ids = text;
  const auto& dictionary = image.node_properties.dictionary;
  if (text && dictionary && dictionary->offsets.elem_count() > 0) k.id_count = dictionary->offsets.elem_count() - 1;
  return k;
}

// The rows a value is read at: the key's where both name one node.
Result<BoundColumn> dense_value_rows(DeviceWork& work, const DenseKey& key,
                                     const execution::ResidentI64Projection& value, const Path& path) {
  const std::size_t vc = QV_TRY(bound_column(value.binding, path));
  if (key.column && *key.column == vc) return key.rows;
  return upload_rows(work, path.nodes[vc]);
}

// The key's part of a dense grouping's arguments: its range over the rows
// (read once a key), one slot a value and one for null; none where the key
// spans too many values (or as many as the rows), so the caller counts or
// sorts.
Result<std::optional<DenseGroupArgs>> dense_key_args(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set,
                                                     DenseKey& key, std::uint64_t n) {
  if (!key.ranged) {
    key.range = QV_TRY(dense_range(work, set, key.rows, key.keys, key.valid, key.ids, key.direct));
    key.ranged = true;
  }
  const auto& key_range = key.range;
  const std::uint64_t span =
      key_range ? static_cast<std::uint64_t>(key_range->second) - static_cast<std::uint64_t>(key_range->first) : 0;
  if (span >= kDenseGroupKeys || span >= n) return std::optional<DenseGroupArgs>();
  DenseGroupArgs args{};
  args.count = n;
  args.key_count = key.keys.count;
  args.key_validity_count = key.valid.count;
  args.key_ids = key.ids ? 1 : 0;
  args.key_direct = key.direct ? 1 : 0;
  args.key_ranked = key.table ? 1 : 0;
  args.key_low = key.table_low;
  args.key_words = key.table_words;
  args.low = key_range ? key_range->first : 0;
  args.width = key_range ? span + 2 : 1;
  // Tiles of at least four rows a slot (and a bitmap word), so their slots
  // cost less than their rows.
  args.tile_rows = std::max(kDenseTileRows, 4 * args.width);
  return std::optional<DenseGroupArgs>(args);
}

// What one request learnt of its single key that a later request of the
// same run, grouping by the same key over the same rows, would learn again
// by the same passes: the keys' range and, for a ranked text key, the
// table of the ids present and the ids the ranks stand for (`known` once
// recorded); and the last dense run's slot totals with the value they
// folded (none: rows only), which answer a later count of the rows, or a
// later dense form of the same value, without a pass.
struct KeyMemo {
  std::optional<execution::ResidentI64Projection> key;
  bool text = false;
  bool known = false;
  std::optional<std::pair<std::int64_t, std::int64_t>> range;
  std::vector<std::int64_t> ids;
  // A ranked key's table of the ids present (`RankedKey`), none unranked.
  std::vector<std::uint32_t> table;
  std::int64_t table_low = 0;
  // The table's bytes, admitted for as long as they are kept.
  std::optional<execution::ScratchReservation> held;
  bool totaled = false;
  std::int64_t low = 0;
  std::uint64_t width = 0;
  std::optional<execution::ResidentI64Projection> totaled_value;
  std::vector<std::int64_t> totals;

  bool holds(const execution::ResidentI64Projection& k, bool t) const { return key && *key == k && text == t; }
  // Forgets what it held unless it is about this key.
  void start(const execution::ResidentI64Projection& k, bool t) {
    if (holds(k, t)) return;
    *this = KeyMemo{};
    key = k;
    text = t;
  }
};

Result<void> rank_rows(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set, DenseKey& key,
                       std::uint64_t n);

// A grouping by one integer or text key of few values without sorting:
// count, sum, avg, min or max of an integer (or no value), or a distinct
// count of integers or texts of a narrow range. Each row goes to its key's
// slot in the keys' range. The groups are those of the sorted road (null
// key first, keys ascending) with the same values; none (the caller counts
// or sorts) where the keys or a distinct count's values span too many
// values, or a group's sum could overflow on the way, where the sorted road
// keeps running forms in row order.
Result<std::optional<std::vector<execution::ResidentGroup>>> dense_groups(
    DeviceWork& work, const shaders::MetalNodePipelinePipelines& set, const GpuResident& image,
    const ResidentNodeGroupPipelineRequest& r, DenseKey& key, const execution::ResidentI64Projection* folded,
    KeyMemo* memo, const Path& path, const types::CancellationToken& cancel) {
  using Agg = execution::ResidentGroupAggregate;
  using Groups = std::optional<std::vector<execution::ResidentGroup>>;
  const std::uint64_t n = path.rows();
  const bool distinct = r.distinct_values;
  // The distinct tiles read ranks a row.
  if (distinct) QV_CHECK(rank_rows(work, set, key, n));
  const BoundColumn &key_rows = key.rows, &keys = key.keys, &key_valid = key.valid;
  const auto key_args = QV_TRY(dense_key_args(work, set, key, n));
  if (!key_args) return Groups();
  DenseGroupArgs args = *key_args;
  const bool valued = folded != nullptr;
  BoundColumn value_rows = key_rows, values = keys, value_valid = key_valid;
  if (valued) {
    value_rows = QV_TRY(dense_value_rows(work, key, *folded, path));
    const GroupSource vs =
        group_source(image, folded->property, r.string_value ? GroupRead::StringId : GroupRead::Integer);
    values = QV_TRY(work.column(vs.column, vs.dtype));
    value_valid = QV_TRY(work.column(vs.present, tensor::DType::U8));
    args.value_count = values.count;
    args.value_validity_count = value_valid.count;
    args.valued = distinct ? 0 : 1;
  }
  if (distinct) {
    const auto value_range = QV_TRY(dense_range(work, set, value_rows, values, value_valid, r.string_value));
    const std::uint64_t value_span =
        value_range ? static_cast<std::uint64_t>(value_range->second) - static_cast<std::uint64_t>(value_range->first)
                    : 0;
    if (value_span >= 32 * kDenseDistinctWords) return Groups();
    args.value_low = value_range ? value_range->first : 0;
    args.value_words = value_span / 32 + 1;
    // A tile's bitmap no larger than its rows keeps the bitmaps within the
    // scratch the rows admitted.
    if (args.width * args.value_words > std::min(kDenseDistinctWords, n)) return Groups();
    args.value_ids = r.string_value ? 1 : 0;
    args.tile_rows = std::max(args.tile_rows, 4 * args.width * args.value_words);
  }
  args.tiles = tiles_of(n, args.tile_rows);
  constexpr std::uint64_t kWords = 5;
  // Totals of the same key over the same rows hold every slot's row count;
  // the value forms where they folded this value, read as this request
  // reads it.
  const bool shared = memo && !distinct && !r.string_value;
  const bool reused =
      shared && memo->totaled && memo->low == args.low && memo->width == args.width &&
      (r.aggregate == Agg::CountRows || (memo->totaled_value && r.value && *memo->totaled_value == *r.value));
  mtl::Rc<mtl::Buffer> totals;
  if (!reused) {
    mtl::Rc<mtl::Buffer> partials = QV_TRY(work.scratch(8 * kWords * args.width * args.tiles));
    totals = QV_TRY(work.scratch(8 * kWords * args.width));
    work.dispatch(
        set[NodePipelineKernel::DenseGroupTiles],
        {key_rows, keys, key_valid, value_rows, values, value_valid, partials, key.table ? *key.table : partials}, args,
        args.tiles, 4);
    work.dispatch(set[NodePipelineKernel::DenseGroupTotals], {partials, totals}, args, args.width, 64);
  }
  mtl::Rc<mtl::Buffer> distinct_totals;
  if (distinct) {
    mtl::Rc<mtl::Buffer> bits = QV_TRY(work.scratch(4 * args.width * args.value_words * args.tiles));
    distinct_totals = QV_TRY(work.scratch(8 * args.width));
    work.dispatch(set[NodePipelineKernel::DenseDistinctTiles],
                  {key_rows, keys, key_valid, value_rows, values, value_valid, bits}, args, args.tiles, 4);
    work.dispatch(set[NodePipelineKernel::DenseDistinctTotals], {bits, distinct_totals}, args, args.width, 64);
  }
  if (!reused) QV_CHECK(work.run());
  if (cancel.is_cancelled()) return types::fail(execution::backend_cancelled());
  if (shared && !reused) {
    const auto* words = static_cast<const std::int64_t*>(totals->contents());
    memo->totals.assign(words, words + kWords * args.width);
    memo->totaled = true;
    memo->low = args.low;
    memo->width = args.width;
    memo->totaled_value.reset();
    if (folded) memo->totaled_value = *folded;
  }
  const std::int64_t* t = reused || shared ? memo->totals.data() : static_cast<const std::int64_t*>(totals->contents());
  const Agg agg = r.aggregate;
  for (std::uint64_t s = 0; s < args.width && !distinct; ++s) {
    const auto nn = static_cast<std::uint64_t>(t[kWords * s + 1]);
    if (agg == Agg::Sum && !frame::sum_fits_i64(nn, t[kWords * s + 3], t[kWords * s + 4])) return Groups();
    if (agg == Agg::Average && !frame::sum_fits_bits(nn, t[kWords * s + 3], t[kWords * s + 4], 53)) return Groups();
  }
  std::vector<execution::ResidentGroup> out;
  for (std::uint64_t s = 0; s < args.width; ++s) {
    const std::int64_t* w = t + kWords * s;
    if (w[0] == 0) continue;
    execution::ResidentGroup group;
    if (s != 0) group.key = args.low + static_cast<std::int64_t>(s - 1);
    group.rows = static_cast<std::uint64_t>(w[0]);
    const auto nn = static_cast<std::uint64_t>(w[1]);
    if (distinct) {
      group.value = types::ScalarValue::integer(static_cast<const std::int64_t*>(distinct_totals->contents())[s]);
      out.push_back(std::move(group));
      continue;
    }
    switch (agg) {
      case Agg::CountRows: group.value = types::ScalarValue::integer(w[0]); break;
      case Agg::CountValues: group.value = types::ScalarValue::integer(w[1]); break;
      case Agg::Sum: group.value = types::ScalarValue::integer(w[2]); break;
      case Agg::Average:
        if (nn != 0)
          group.value =
              types::ScalarValue::float_(types::canonicalize_nan(static_cast<double>(w[2]) / static_cast<double>(nn)));
        break;
      case Agg::Minimum:
        if (nn != 0) group.value = types::ScalarValue::integer(w[3]);
        break;
      case Agg::Maximum:
        if (nn != 0) group.value = types::ScalarValue::integer(w[4]);
        break;
      default: return types::fail(ErrorCode::Internal, "dense grouping given another aggregate");
    }
    out.push_back(std::move(group));
  }
  return Groups(std::move(out));
}

// Whether the rows' values fold in row order on the device's ordered road
// (every float form, a variance, a sum or average whose partial sums need
// checking on the way).
bool folds_in_order(execution::ResidentGroupAggregate a) {
  using Agg = execution::ResidentGroupAggregate;
  switch (a) {
    case Agg::CountRows:
    case Agg::CountValues:
    case Agg::Sum:
    case Agg::Average:
    case Agg::Minimum:
    case Agg::Maximum:
    case Agg::PopulationVariance:
    case Agg::PopulationVarianceAlias:
    case Agg::SampleVariance: return true;
  }
  return false;
}

// A grouping by one integer or text key of few values whose values fold in
// row order: the rows partitioned by their key's slot without sorting, then
// folded as the sorted road folds its runs. Where a tile holds many rows of
// each slot, a count a slot a tile gives each tile its cursors and one
// scatter writes the values; where it holds few (many slots), that scatter
// would write a line or two a row, lines that neighbouring tiles share, so
// each tile's rows are counting-sorted within the tile's own stretch and
// each group's stretches gathered tile by tile. Either partition is stable,
// so each group holds its rows in stream order and every value, float
// forms and errors included, is the sorted road's. None where the keys
// span too many values.
Result<std::optional<std::vector<execution::ResidentGroup>>> dense_ordered_groups(
    DeviceWork& work, const shaders::MetalNodePipelinePipelines& set, const GpuResident& image,
    const ResidentNodeGroupPipelineRequest& r, DenseKey& key, const Path& path,
    const types::CancellationToken& cancel) {
  using Groups = std::optional<std::vector<execution::ResidentGroup>>;
  const std::uint64_t n = path.rows();
  // The partition and scatter read ranks a row.
  QV_CHECK(rank_rows(work, set, key, n));
  const BoundColumn &key_rows = key.rows, &keys = key.keys, &key_valid = key.valid;
  const auto key_args = QV_TRY(dense_key_args(work, set, key, n));
  if (!key_args) return Groups();
  DenseGroupArgs args = *key_args;
  args.tiles = tiles_of(n, args.tile_rows);
  BoundColumn value_rows = key_rows, values = keys, value_valid = key_valid;
  if (r.value) {
    value_rows = QV_TRY(dense_value_rows(work, key, *r.value, path));
    const GroupSource vs =
        group_source(image, r.value->property, r.float_value ? GroupRead::FloatBits : GroupRead::Integer);
    values = QV_TRY(work.column(vs.column, vs.dtype));
    value_valid = QV_TRY(work.column(vs.present, tensor::DType::U8));
    args.value_count = values.count;
    args.value_validity_count = value_valid.count;
  }
  const std::uint64_t width = args.width, tiles = args.tiles;
  const bool gathered = args.tile_rows < kScatterRunRows * width;
  // Each slot's rows, summed tile by tile in the order the counts lie in.
  std::vector<std::uint64_t> next(width, 0);
  constexpr std::uint64_t kWords = 5;
  mtl::Rc<mtl::Buffer> counted, tile_values, tile_valid;
  if (gathered) {
    args.valued = r.value ? 1 : 0;
    counted = QV_TRY(work.scratch(4 * width * tiles));
    tile_values = QV_TRY(work.scratch(8 * n));
    tile_valid = QV_TRY(work.scratch(n));
    work.dispatch(set[NodePipelineKernel::DensePartitionTiles],
                  {key_rows, keys, key_valid, value_rows, values, value_valid, counted, tile_values, tile_valid}, args,
                  tiles, 4);
  } else {
    // The counts first (no value read), then the cursors from them.
    counted = QV_TRY(work.scratch(8 * kWords * width * tiles));
    work.dispatch(set[NodePipelineKernel::DenseGroupTiles],
                  {key_rows, keys, key_valid, value_rows, values, value_valid, counted, counted}, args, tiles, 4);
  }
  QV_CHECK(work.run());
  QV_CHECK(poll(cancel));
  const auto* ends = static_cast<const std::uint32_t*>(counted->contents());
  const auto* counts = static_cast<const std::int64_t*>(counted->contents());
  // A tile's rows of a slot: the slot's end less the slot before's in the
  // tile's stretch, or the slot's count.
  const auto count_at = [&](std::uint64_t t, std::uint64_t s) -> std::uint64_t {
    if (!gathered) return static_cast<std::uint64_t>(counts[kWords * (t * width + s)]);
    return ends[t * width + s] - (s == 0 ? 0 : ends[t * width + s - 1]);
  };
  for (std::uint64_t t = 0; t < tiles; ++t) {
    if (gathered) {
      const std::uint32_t* own = ends + t * width;
      if (!std::is_sorted(own, own + width) || own[width - 1] != std::min(args.tile_rows, n - t * args.tile_rows))
        return types::fail(ErrorCode::Internal, "dense grouping laid a tile's slots out of order");
    }
    for (std::uint64_t s = 0; s < width; ++s) next[s] += count_at(t, s);
  }
  std::vector<execution::ResidentGroup> groups;
  std::vector<std::uint32_t> starts, slots;
  std::uint64_t run = 0;
  for (std::uint64_t s = 0; s < width; ++s) {
    const std::uint64_t rows = next[s];
    next[s] = run;
    run += rows;
    if (rows == 0) continue;
    execution::ResidentGroup group;
    if (s != 0) group.key = args.low + static_cast<std::int64_t>(s - 1);
    group.rows = rows;
    groups.push_back(std::move(group));
    starts.push_back(static_cast<std::uint32_t>(run - rows));
    slots.push_back(static_cast<std::uint32_t>(s));
  }
  if (run != n) return types::fail(ErrorCode::Internal, "dense grouping counted another number of rows");
  const tensor::MetalDevice& device = work.device();
  tensor::Tensor sorted = QV_TRY(scratch_column(device, n, tensor::DType::I64, "quorvanta dense grouped values"));
  tensor::Tensor sorted_valid =
      QV_TRY(scratch_column(device, n, tensor::DType::U8, "quorvanta dense grouped validity"));
  const BoundColumn out = QV_TRY(work.column(sorted, tensor::DType::I64));
  const BoundColumn out_valid = QV_TRY(work.column(sorted_valid, tensor::DType::U8));
  if (gathered && !groups.empty()) {
    // Enough threads for the cores where the groups are few: each group's
    // tiles in chunks, each chunk's first place from the counts before it.
    const std::uint64_t g = groups.size();
    const std::uint64_t chunk_tiles = tiles_of(tiles, std::min(tiles, tiles_of(kGatherThreads, g)));
    const std::uint64_t chunks = tiles_of(tiles, chunk_tiles);
    std::vector<std::uint32_t> chunk_starts;
    if (chunks > 1) {
      chunk_starts.resize(chunks * g);
      for (std::uint64_t t = 0; t < tiles; ++t) {
        if (t % chunk_tiles == 0)
          for (std::uint64_t k = 0; k < g; ++k)
            chunk_starts[(t / chunk_tiles) * g + k] = static_cast<std::uint32_t>(next[slots[k]]);
        for (std::uint64_t k = 0; k < g; ++k) next[slots[k]] += count_at(t, slots[k]);
      }
    }
    const std::span<const std::uint32_t> run_starts = chunks > 1 ? chunk_starts : starts;
    const mtl::Rc<mtl::Buffer> slot_buffer = QV_TRY(work.upload(std::as_bytes(std::span<const std::uint32_t>(slots))));
    const mtl::Rc<mtl::Buffer> start_buffer = QV_TRY(work.upload(std::as_bytes(run_starts)));
    args.groups = g;
    args.chunk_tiles = chunk_tiles;
    work.dispatch(set[NodePipelineKernel::DenseGatherRuns],
                  {counted, tile_values, tile_valid, slot_buffer, start_buffer, out, out_valid}, args, chunks * g, 4);
  } else if (!gathered) {
    mtl::Rc<mtl::Buffer> cursors = QV_TRY(work.scratch(8 * width * tiles));
    auto* at = static_cast<std::uint64_t*>(cursors->contents());
    for (std::uint64_t t = 0; t < tiles; ++t)
      for (std::uint64_t s = 0; s < width; ++s) {
        at[t * width + s] = next[s];
        next[s] += count_at(t, s);
      }
    args.valued = r.value ? 1 : 0;
    work.dispatch(set[NodePipelineKernel::DenseScatterRows],
                  {key_rows, keys, key_valid, value_rows, values, value_valid, cursors, out, out_valid}, args, tiles,
                  4);
  }
  QV_CHECK(work.run());
  QV_CHECK(poll(cancel));
  const tensor::Tensor first_rows = QV_TRY(upload_column<std::uint32_t>(
      device, std::span<const std::uint32_t>(starts), tensor::DType::U32, "quorvanta dense group starts"));
  QV_CHECK(device_fold_ordered_groups(device, sorted, sorted_valid, first_rows, groups, r.aggregate, r.square_root,
                                      cancel, r.float_value));
  return Groups(std::move(groups));
}

// Several grouping keys of few values packed into one key a row: each
// key's slot in its range (0 the null key), the first key's most
// significant, so that packed keys ascend as the key tuples do (the null
// key first in each place). None where the packed keys could span
// `kDenseGroupKeys` values or more.
struct PackedKey {
  DenseKey key;
  std::vector<std::pair<std::int64_t, std::uint64_t>> ranges;  // each key's least and slots
  std::optional<tensor::Tensor> packed, valid;
};

Result<std::optional<PackedKey>> packed_key(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set,
                                            const GpuResident& image, const ResidentNodeGroupPipelineRequest& r,
                                            const Path& path) {
  const std::uint64_t n = path.rows();
  std::vector<DenseKey> parts;
  PackedKey out;
  std::uint64_t span = 1;
  for (std::size_t k = 0; k <= r.further_keys.size(); ++k) {
    const execution::ResidentI64Projection& p = k == 0 ? *r.key : r.further_keys[k - 1].key;
    const bool text = k == 0 ? r.string_key : r.further_keys[k - 1].string_key;
    parts.push_back(QV_TRY(dense_key(work, image, p, text, path)));
    const DenseKey& d = parts.back();
    const auto range = QV_TRY(dense_range(work, set, d.rows, d.keys, d.valid, d.ids));
    const std::uint64_t wide =
        range ? static_cast<std::uint64_t>(range->second) - static_cast<std::uint64_t>(range->first) : 0;
    if (wide >= kDenseGroupKeys) return std::optional<PackedKey>();
    const std::uint64_t width = range ? wide + 2 : 1;
    if (__builtin_mul_overflow(span, width, &span) || span > kDenseGroupKeys) return std::optional<PackedKey>();
    out.ranges.emplace_back(range ? range->first : 0, width);
  }
  const tensor::MetalDevice& device = work.device();
  out.packed = QV_TRY(scratch_column(device, n, tensor::DType::I64, "quorvanta packed group keys"));
  out.valid = QV_TRY(scratch_column(device, n, tensor::DType::U8, "quorvanta packed group key validity"));
  const BoundColumn packed = QV_TRY(work.column(out.packed, tensor::DType::I64));
  const BoundColumn valid = QV_TRY(work.column(out.valid, tensor::DType::U8));
  for (std::size_t k = 0; k < parts.size(); ++k) {
    DenseGroupArgs args{};
    args.count = n;
    args.key_count = parts[k].keys.count;
    args.key_validity_count = parts[k].valid.count;
    args.key_ids = parts[k].ids ? 1 : 0;
    args.low = out.ranges[k].first;
    args.width = out.ranges[k].second;
    args.valued = k == 0 ? 0 : 1;  // appends to the keys before
    work.dispatch(set[NodePipelineKernel::DensePackKey], {parts[k].rows, parts[k].keys, parts[k].valid, packed, valid},
                  args, n);
  }
  QV_CHECK(work.run());
  // The kernels never read the rows of a key one entry a row; any bound
  // column stands for them.
  out.key.rows = parts[0].rows;
  out.key.keys = packed;
  out.key.valid = valid;
  out.key.direct = true;
  return std::optional<PackedKey>(std::move(out));
}

// A text key whose dictionary ids spread over more values than the dense
// bound though few of them are present (texts sharing a dictionary with
// many others): each row's id as its rank among the ids present (a bitmap
// over the ids, the bits before each word, one lookup a row). Ranks
// ascend as the ids do, so the groups and their order are the ids'. `ids`
// holds the id each rank stands for; `table` the bitmap of the ids present
// from `low` and the ids present before each word, which the ranked key
// maps each row's id through. None where the ids already span few values,
// where many are present, or where the bitmap would outweigh the rows;
// `key` then keeps the range found here.
struct RankedKey {
  DenseKey key;
  std::vector<std::int64_t> ids;
  std::vector<std::uint32_t> table;
  std::int64_t low = 0;
};

// The ranked key over `out`'s table: the key's ids at its rows, each read
// as its rank. Every id present has its rank, so the ranks run from 0 to
// one short of the ids present: no pass reads their range.
Result<void> bind_ranks(DeviceWork& work, const DenseKey& key, RankedKey& out) {
  out.key = key;
  out.key.table = QV_TRY(work.upload(std::as_bytes(std::span<const std::uint32_t>(out.table))));
  out.key.table_low = out.low;
  out.key.table_words = out.table.size() / 2;
  out.key.ranged = true;
  out.key.range.emplace(0, static_cast<std::int64_t>(out.ids.size()) - 1);
  return {};
}

// A ranked key's ranks written one a row at the row's place, for the
// kernels that read a key as it lies; the key's node keeps its place in the
// path, so a value of the same node is read at the same rows. Nothing for
// another key.
Result<void> rank_rows(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set, DenseKey& key,
                       std::uint64_t n) {
  if (!key.table) return {};
  DenseGroupArgs args{};
  args.count = n;
  args.key_count = key.keys.count;
  args.key_validity_count = key.valid.count;
  args.key_ids = 1;
  args.low = key.table_low;
  args.value_words = key.table_words;
  const BoundColumn bits{*key.table, 0, key.table_words};
  const BoundColumn before{*key.table, 4 * key.table_words, key.table_words};
  mtl::Rc<mtl::Buffer> rank_buffer = QV_TRY(work.scratch(8 * n));
  mtl::Rc<mtl::Buffer> valid_buffer = QV_TRY(work.scratch(n));
  const BoundColumn ranks{std::move(rank_buffer), 0, n};
  const BoundColumn valid{std::move(valid_buffer), 0, n};
  work.dispatch(set[NodePipelineKernel::DenseRankIds], {key.rows, key.keys, key.valid, bits, before, ranks, valid},
                args, n);
  QV_CHECK(work.run());
  key.keys = ranks;
  key.valid = valid;
  key.ids = false;
  key.direct = true;
  key.table.reset();
  return {};
}

// The ids present at the rows marked in `args.value_words` words from
// `args.low`, and one word more that is set where an id falls past them.
Result<mtl::Rc<mtl::Buffer>> marked_ids(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set,
                                        const DenseKey& key, const DenseGroupArgs& args) {
  mtl::Rc<mtl::Buffer> bits = QV_TRY(work.scratch(4 * (args.value_words + 1)));
  std::memset(bits->contents(), 0, 4 * (args.value_words + 1));
  work.dispatch(set[NodePipelineKernel::DenseMarkIds], {key.rows, key.keys, key.valid, bits}, args, args.count);
  QV_CHECK(work.run());
  return bits;
}

Result<std::optional<RankedKey>> ranked_text_key(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set,
                                                 DenseKey& key, std::uint64_t n) {
  using Ranked = std::optional<RankedKey>;
  if (!key.ids || key.direct) return Ranked();
  DenseGroupArgs args{};
  args.count = n;
  args.key_count = key.keys.count;
  args.key_validity_count = key.valid.count;
  args.key_ids = 1;
  // A dictionary whose bitmap does not outweigh the rows is marked whole:
  // one pass finds both the ids present and their range. Otherwise (or
  // where an id lies past the dictionary) the range pass bounds the bitmap.
  std::optional<mtl::Rc<mtl::Buffer>> bits;
  std::optional<std::pair<std::int64_t, std::int64_t>> range;
  if (key.id_count > 0 && key.id_count / 32 + 1 <= 8 * n) {
    args.value_words = key.id_count / 32 + 1;
    bits = QV_TRY(marked_ids(work, set, key, args));
    const auto* marked = static_cast<const std::uint32_t*>((*bits)->contents());
    if (marked[args.value_words] != 0) bits.reset();
    std::uint64_t first = 0, last = args.value_words;
    while (bits && first < args.value_words && marked[first] == 0) ++first;
    while (bits && last > first && marked[last - 1] == 0) --last;
    if (bits && first < last)
      range.emplace(static_cast<std::int64_t>(32 * first + std::countr_zero(marked[first])),
                    static_cast<std::int64_t>(32 * (last - 1) + 31 - std::countl_zero(marked[last - 1])));
  }
  if (!bits) range = QV_TRY(dense_range(work, set, key.rows, key.keys, key.valid, true));
  key.ranged = true;
  key.range = range;
  if (!range) return Ranked();
  const auto span = static_cast<std::uint64_t>(range->second) - static_cast<std::uint64_t>(range->first);
  if (span < kDenseGroupKeys || span / 32 + 1 > 8 * n) return Ranked();
  if (!bits) {
    args.low = range->first;
    args.value_words = span / 32 + 1;
    bits = QV_TRY(marked_ids(work, set, key, args));
  }
  const std::uint64_t words = args.value_words;
  const auto* marked = static_cast<const std::uint32_t*>((*bits)->contents());
  RankedKey out;
  out.low = args.low;
  out.table.assign(marked, marked + words);
  out.table.resize(2 * words);
  for (std::uint64_t w = 0; w < words; ++w) {
    out.table[words + w] = static_cast<std::uint32_t>(out.ids.size());
    for (std::uint32_t m = marked[w]; m != 0; m &= m - 1) {
      if (out.ids.size() >= kDenseGroupKeys) return Ranked();
      out.ids.push_back(args.low + static_cast<std::int64_t>(32 * w + std::countr_zero(m)));
    }
  }
  QV_CHECK(bind_ranks(work, key, out));
  return Ranked(std::move(out));
}

// Whether the path's rows are every node: without a hop they are distinct
// node rows, so as many as the nodes are all of them (in some order, which
// a count does not see), and a key may be read at each node's own row.
bool every_node(const GpuResident& image, const Path& path) {
  return path.nodes.size() == 1 && path.rows() == image.node_count;
}

// The groups of a count of rows by a key in one pass: a counter a value of
// the keys' range (`values` from `low`), no ranking or slot tiles. They are
// the dense road's (the null key first, keys ascending, each count its
// rows), however many keys are present. `direct`: the keys are read at each
// row's own place, the rows not at all. `runs`: the keys are held in long
// runs, so shared counters are seldom added to and the tiles take no copies
// of their own. None where a key lies past the range (only a text key's
// can: the range is the dictionary's). With `weights` each row counts as
// its weight, whose sum is `weighted`. With `listed` (every value of the
// keys once, in the order wanted) the keys follow that order instead.
Result<std::optional<std::vector<execution::ResidentGroup>>> counted_groups(
    DeviceWork& work, const shaders::MetalNodePipelinePipelines& set, const BoundColumn& rows, const BoundColumn& keys,
    const BoundColumn& valid, bool ids, bool direct, std::int64_t low, std::uint64_t values, std::uint64_t n,
    const types::CancellationToken& cancel, bool runs = false, const BoundColumn* weights = nullptr,
    std::uint64_t weighted = 0, std::span<const std::uint32_t> listed = {}) {
  using Groups = std::optional<std::vector<execution::ResidentGroup>>;
  if (n > UINT32_MAX) return types::fail(ErrorCode::Internal, "row counts past 32 bits given to the counted grouping");
  DenseGroupArgs args{};
  args.count = n;
  args.key_count = keys.count;
  args.key_validity_count = valid.count;
  args.key_ids = ids ? 1 : 0;
  args.key_direct = direct ? 1 : 0;
  args.low = low;
  args.width = values + 2;
  args.tile_rows = kDenseTileRows;
  args.tiles = tiles_of(n, args.tile_rows);
  // A copy a tile, cleared and added to by its own thread without locked
  // adds, where enough tiles fit within a counter a row (longer tiles where
  // the range is wider). Otherwise copies while they stay within a counter
  // a row; one where the keys' range passes the rows. A range far wider
  // than the keys present (a text key's is the whole dictionary's) does not
  // mean their rows seldom meet: tiles running at once would add to the
  // same few lines.
  const std::uint64_t own_tiles = std::min({args.tiles, n / args.width, 2 * kOwnCountTiles});
  const bool own = !runs && own_tiles > 0 && own_tiles >= std::min(kOwnCountTiles, args.tiles);
  if (own) {
    args.tile_rows = tiles_of(n, own_tiles);
    args.tiles = tiles_of(n, args.tile_rows);
    args.copies = args.tiles;
  } else {
    args.copies = std::clamp<std::uint64_t>(n / args.width, 1, std::min<std::uint64_t>(kCountCopies, args.tiles));
  }
  const std::uint64_t words = args.copies * args.width;
  mtl::Rc<mtl::Buffer> counts = QV_TRY(work.scratch(4 * words));
  auto* c = static_cast<std::uint32_t*>(counts->contents());
  // The copies cleared and later summed by runs of slots across threads: a
  // text key's copies span the dictionary each; a copy a tile makes many
  // short ones.
  const std::uint64_t grain = std::max<std::uint64_t>(64, kCountSlotGrain / args.copies);
  const auto by_slots = [&](const auto& body) {
    types::parallel_for(tbb::blocked_range<std::uint64_t>(0, args.width, grain),
                        [&](const tbb::blocked_range<std::uint64_t>& r) { body(r.begin(), r.end()); });
  };
  if (!own) {
    by_slots([&](std::uint64_t begin, std::uint64_t end) {
      for (std::uint64_t k = 0; k < args.copies; ++k)
        std::fill(c + k * args.width + begin, c + k * args.width + end, 0u);
    });
  }
  if (weights) {
    if (weights->count < n || weighted > UINT32_MAX)
      return types::fail(ErrorCode::Internal, "weighted grouping given too few weights");
    work.dispatch(set[NodePipelineKernel::WeightedCountKeys], {rows, keys, valid, counts, *weights}, args, args.tiles,
                  own ? 1 : 4);
  } else {
    work.dispatch(set[NodePipelineKernel::DenseCountKeys], {rows, keys, valid, counts}, args, args.tiles, own ? 1 : 4);
  }
  QV_CHECK(work.run());
  QV_CHECK(poll(cancel));
  // The copies summed into the first (no slot's sum passes the rows).
  by_slots([&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t k = 1; k < args.copies; ++k)
      for (std::uint64_t s = begin; s < end; ++s) c[s] += c[k * args.width + s];
  });
  if (c[args.width - 1] != 0) return Groups();
  std::vector<execution::ResidentGroup> out;
  out.reserve(static_cast<std::size_t>(std::count_if(c, c + args.width - 1, [](std::uint32_t v) { return v != 0; })));
  std::uint64_t total = 0;
  const auto group_at = [&](std::uint64_t s) {
    if (c[s] == 0) return;
    execution::ResidentGroup group;
    if (s != 0) group.key = low + static_cast<std::int64_t>(s - 1);
    group.rows = c[s];
    group.value = types::ScalarValue::integer(c[s]);
    total += c[s];
    out.push_back(std::move(group));
  };
  group_at(0);
  if (listed.empty()) {
    for (std::uint64_t s = 1; s + 1 < args.width; ++s) group_at(s);
  } else {
    for (const std::uint32_t value : listed) {
      const std::int64_t at = std::int64_t{value} - low;
      if (at >= 0 && static_cast<std::uint64_t>(at) < values) group_at(static_cast<std::uint64_t>(at) + 1);
    }
  }
  if (total != (weights ? weighted : n))
    return types::fail(ErrorCode::Internal, "dense grouping counted another number of rows");
  return Groups(std::move(out));
}

// The first rows' text ids, read on the host side of the shared columns:
// whether they change seldom (runs of 8 rows or more on average), and the
// least and greatest present. Cost choices only: every road counts the
// same groups.
struct SampledIds {
  bool runs = false, any = false;
  std::uint32_t low = UINT32_MAX, high = 0;
};
SampledIds sample_ids(std::span<const std::uint32_t> rows, const BoundColumn& keys, const BoundColumn& valid,
                      bool direct, std::uint64_t n) {
  constexpr std::uint64_t kSampleRows = 4096, kRunRows = 8;
  const std::uint64_t sample = std::min<std::uint64_t>(direct ? n : rows.size(), kSampleRows);
  const auto* row_ids = rows.data();
  const auto* id = keys.data<std::uint32_t>();
  const auto* present = valid.data<std::uint8_t>();
  SampledIds out;
  std::uint64_t changes = 0;
  std::int64_t last = -2;
  for (std::uint64_t i = 0; i < sample; ++i) {
    const std::uint64_t r = direct ? i : row_ids[i];
    const std::int64_t key = r < keys.count && r < valid.count && present[r] != 0 ? std::int64_t{id[r]} : -1;
    changes += key != last ? 1 : 0;
    last = key;
    if (key < 0) continue;
    out.any = true;
    out.low = std::min(out.low, id[r]);
    out.high = std::max(out.high, id[r]);
  }
  out.runs = sample != 0 && changes * kRunRows <= sample;
  return out;
}

// The dictionary's `ids` ids in their texts' byte order (its rank column
// inverted): counted groups listed so come out in the order the answer
// lists them, and are not moved again to be sorted (the order is still
// checked against the texts). Empty where the dictionary has no ranks or
// they are not each id's own place.
Result<std::vector<std::uint32_t>> ids_by_rank(const GpuResident& image, std::uint64_t ids) {
  std::vector<std::uint32_t> out;
  const auto& dictionary = image.node_properties.dictionary;
  if (!dictionary || ids > UINT32_MAX) return out;
  const OptTensor rank_column = QV_TRY(resident_string_dictionary_rank_column(*dictionary));
  if (!rank_column) return out;
  const std::vector<std::uint32_t> ranks = QV_TRY(tensor_to_host<std::uint32_t>(*rank_column));
  if (ranks.size() != ids) return out;
  out.assign(ids, UINT32_MAX);
  for (std::uint32_t id = 0; id < ids; ++id) {
    const std::uint32_t rank = ranks[id];
    if (rank >= ids || out[rank] != UINT32_MAX) return std::vector<std::uint32_t>{};
    out[rank] = id;
  }
  return out;
}

// A count of rows by a text key, a counter a dictionary id: no marking,
// ranking or slot tiles. Where the dictionary holds more texts than the
// rows, the counters span the ids the rows hold (one pass finds their
// range). None where the counters would still outnumber the rows, where a
// count could pass 32 bits, or where an id lies past the dictionary (the
// ranked road bounds those by their range).
Result<std::optional<std::vector<execution::ResidentGroup>>> counted_text_groups(
    DeviceWork& work, const shaders::MetalNodePipelinePipelines& set, const GpuResident& image,
    const execution::ResidentI64Projection& key, const Path& path, const types::CancellationToken& cancel) {
  using Groups = std::optional<std::vector<execution::ResidentGroup>>;
  const std::uint64_t n = path.rows();
  const auto& dictionary = image.node_properties.dictionary;
  const std::uint64_t ids =
      dictionary && dictionary->offsets.elem_count() > 0 ? dictionary->offsets.elem_count() - 1 : 0;
  if (ids == 0 || n == 0 || n > UINT32_MAX) return Groups();
  const std::size_t column = QV_TRY(bound_column(key.binding, path));
  const GroupSource ks = group_source(image, key.property, GroupRead::StringId);
  const BoundColumn keys = QV_TRY(work.column(ks.column, ks.dtype));
  const BoundColumn valid = QV_TRY(work.column(ks.present, tensor::DType::U8));
  // Over every node the rows stay on the host.
  const bool direct = every_node(image, path);
  BoundColumn rows = direct ? keys : QV_TRY(upload_rows(work, path.nodes[column]));
  // A dictionary of few texts against the rows is counted over all its
  // ids, and so are keys held in long runs (their shared counters are
  // seldom added to); else the counters span the range of the ids the rows
  // hold, so that the tiles may have copies of their own.
  const SampledIds sampled = sample_ids(path.nodes[column], keys, valid, direct, n);
  const bool runs = sampled.runs;
  // The ids in byte order are read once, and walked where the counters
  // span a good share of them.
  std::optional<std::vector<std::uint32_t>> by_rank;
  const auto counted = [&](std::int64_t low, std::uint64_t values, bool in_runs) -> Result<Groups> {
    std::span<const std::uint32_t> listed;
    if (ids / 4 <= values + 65536) {
      if (!by_rank) by_rank = QV_TRY(ids_by_rank(image, ids));
      listed = *by_rank;
    }
    return counted_groups(work, set, rows, keys, valid, true, direct, low, values, n, cancel, in_runs, nullptr, 0,
                          listed);
  };
  const std::uint64_t least_tiles = std::min(kOwnCountTiles, tiles_of(n, kDenseTileRows));
  if (ids <= n && (runs || n / (ids + 2) >= least_tiles)) return counted(0, ids, runs);
  // The first rows' range first, where its tiles would have copies of
  // their own: an id outside it lands past the counters, and the count
  // is none; then the range over every row is read.
  if (!runs && sampled.any && sampled.high < ids &&
      n / (std::uint64_t{sampled.high} - sampled.low + 3) >= least_tiles) {
    Groups first = QV_TRY(counted(sampled.low, std::uint64_t{sampled.high} - sampled.low + 1, false));
    if (first) return first;
  }
  rows.count = n;
  const auto range = QV_TRY(dense_range(work, set, rows, keys, valid, true, direct));
  if (!range && ids <= n) return counted(0, ids, runs);
  if (!range || range->first < 0 || static_cast<std::uint64_t>(range->second) >= ids) return Groups();
  const auto span = static_cast<std::uint64_t>(range->second) - static_cast<std::uint64_t>(range->first);
  if (span >= n) return Groups();
  return counted(range->first, span + 1, runs);
}

// The key as its first request left it: its range known, its ranks (if
// ranked) bound in this run's work.
Result<std::optional<RankedKey>> remembered_key(DeviceWork& work, DenseKey& key, const KeyMemo& memo) {
  key.ranged = true;
  key.range = memo.range;
  if (memo.table.empty()) return std::optional<RankedKey>();
  RankedKey out;
  out.ids = memo.ids;
  out.table = memo.table;
  out.low = memo.table_low;
  QV_CHECK(bind_ranks(work, key, out));
  return std::optional<RankedKey>(std::move(out));
}

// Keeps what the request learnt of its key once its range is known; a
// ranked key's table only where the governor admits its bytes past the
// request's own scratch (else a later request ranks again).
void remember_key(const execution::DeviceMemoryGovernor& governor, const execution::ResidentI64Projection& k, bool text,
                  const DenseKey& key, const std::optional<RankedKey>& ranked, KeyMemo& memo) {
  if (!key.ranged || !memo.holds(k, text) || memo.known) return;
  if (ranked) {
    const std::uint64_t bytes = 4 * ranked->table.size();
    auto held = governor.reserve_scratch(bytes);
    // Without the table the range alone would send a later request to the
    // sorted road: it ranks again instead.
    if (!held) return;
    memo.held.emplace(std::move(*held));
  }
  memo.known = true;
  memo.range = key.range;
  if (!ranked) return;
  memo.ids = ranked->ids;
  memo.table = ranked->table;
  memo.table_low = ranked->low;
}

// Each group's rank back as its dictionary id.
Result<void> unrank_keys(std::vector<execution::ResidentGroup>& groups, std::span<const std::int64_t> ids) {
  for (execution::ResidentGroup& g : groups) {
    if (!g.key) continue;
    if (*g.key < 0 || static_cast<std::uint64_t>(*g.key) >= ids.size())
      return types::fail(ErrorCode::Internal, "dense grouping found a rank past the texts present");
    g.key = ids[static_cast<std::size_t>(*g.key)];
  }
  return {};
}

// Each group's packed key back as its key tuple.
Result<void> unpack_keys(std::vector<execution::ResidentGroup>& groups, const PackedKey& p) {
  for (execution::ResidentGroup& g : groups) {
    if (!g.key || *g.key < 0) return types::fail(ErrorCode::Internal, "dense grouping lost a packed key");
    auto left = static_cast<std::uint64_t>(*g.key);
    std::vector<std::optional<std::int64_t>> keys(p.ranges.size());
    for (std::size_t k = p.ranges.size(); k-- > 0;) {
      const auto [low, width] = p.ranges[k];
      const std::uint64_t slot = left % width;
      left /= width;
      if (slot != 0) keys[k] = low + static_cast<std::int64_t>(slot - 1);
    }
    if (left != 0) return types::fail(ErrorCode::Internal, "dense grouping found a packed key past its keys");
    g.key = keys[0];
    g.further_keys.assign(p.ranges.size() - 1, execution::ResidentGroupKey{});
    for (std::size_t k = 1; k < keys.size(); ++k) g.further_keys[k - 1].key = keys[k];
  }
  return {};
}

// A relationship column as i64 values, present where not the null row.
Result<OrderKey> relationship_column(DeviceWork& work, std::span<const std::uint32_t> rels) {
  const std::uint64_t n = rels.size();
  auto values = QV_TRY(device_column(work.device(), n, tensor::DType::I64, "quorvanta pipeline relationship values"));
  auto validity =
      QV_TRY(device_column(work.device(), n, tensor::DType::U8, "quorvanta pipeline relationship validity"));
  OrderKey out{std::move(values), std::move(validity)};
  const BoundColumn v = QV_TRY(work.column(out.values, tensor::DType::I64));
  const BoundColumn ok = QV_TRY(work.column(out.validity, tensor::DType::U8));
  auto* words = reinterpret_cast<std::int64_t*>(static_cast<std::byte*>(v.buffer->contents()) + v.offset);
  auto* present = static_cast<std::uint8_t*>(ok.buffer->contents()) + ok.offset;
  for (std::uint64_t i = 0; i < n; ++i) {
    words[i] = rels[i];
    present[i] = rels[i] != execution::kResidentNullRow ? 1 : 0;
  }
  return out;
}

// The value validity kept at the first row of each (key, value) pair only,
// in the rows' order by key then value (two stable device sorts).
Result<tensor::Tensor> first_values(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set,
                                    const OrderKey& key, const OrderKey& value,
                                    const types::CancellationToken& cancel) {
  const tensor::MetalDevice& device = work.device();
  const tensor::Device tensor_device = tensor::Device::metal(device);
  const std::uint64_t n = value.values.elem_count();
  tensor::Tensor order = QV_TRY(frame::iota_i64(device, n, "quorvanta pipeline distinct positions"));
  order = QV_TRY(metal_stable_radix_argsort_from_positions(value.values, value.validity, order, false, true, true,
                                                           tensor_device, cancel));
  order = QV_TRY(metal_stable_radix_argsort_from_positions(key.values, key.validity, order, false, true, true,
                                                           tensor_device, cancel));
  tensor::Tensor first = QV_TRY(device_column(device, n, tensor::DType::U8, "quorvanta pipeline distinct values"));
  const BoundColumn at = QV_TRY(work.column(order, tensor::DType::I64));
  const BoundColumn keys = QV_TRY(work.column(key.values, tensor::DType::I64));
  const BoundColumn key_valid = QV_TRY(work.column(key.validity, tensor::DType::U8));
  const BoundColumn values = QV_TRY(work.column(value.values, tensor::DType::I64));
  const BoundColumn value_valid = QV_TRY(work.column(value.validity, tensor::DType::U8));
  const BoundColumn out = QV_TRY(work.column(first, tensor::DType::U8));
  work.dispatch(set[NodePipelineKernel::FirstValues], {at, keys, key_valid, values, value_valid, out}, FirstArgs{n}, n);
  QV_CHECK(work.run());
  return first;
}

// The sorted road's groups of the last request that kept them: the rows'
// order by a key tuple read over this call's rows, which a later request
// reading the same key columns folds its own value over without sorting.
struct SortedKeyMemo {
  execution::ResidentI64Projection key;
  bool text = false;
  std::vector<execution::ResidentGroupKeyColumn> further;
  std::optional<DeviceKeyGroups> groups;
  // The order's and groups' bytes, admitted for as long as they are kept.
  std::optional<execution::ScratchReservation> held;

  bool holds(const execution::ResidentI64Projection& k, bool t,
             std::span<const execution::ResidentGroupKeyColumn> f) const {
    return groups && key == k && text == t && std::ranges::equal(further, f);
  }
};

// Whether a request after `at` groups its rows by the same key tuple on the
// sorted road.
bool key_sorted_again(std::span<const ResidentNodeGroupPipelineRequest* const> requests, std::size_t at) {
  const ResidentNodeGroupPipelineRequest& r = *requests[at];
  for (std::size_t j = at + 1; j < requests.size(); ++j) {
    const ResidentNodeGroupPipelineRequest& next = *requests[j];
    if (next.key == r.key && next.string_key == r.string_key && next.further_keys == r.further_keys &&
        !next.distinct_relationships)
      return true;
  }
  return false;
}

// The scratch the written rows' grouping admits for `total` rows after a
// hop, so that a grouping the governor refuses there is refused here too.
Result<execution::ScratchReservation> reserve_written_rows(const execution::DeviceMemoryGovernor& governor,
                                                           std::uint64_t total) {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(total, std::uint64_t{480}, &bytes))
    return types::fail(ErrorCode::ResultBudgetExceeded, "device operator scratch shape overflow");
  return governor.reserve_scratch(bytes);
}

// A count of rows by one integer or text key over the rows before the last
// hop, each row counting as the candidates the hop kept for it (`weights`,
// `total` in all): the groups of the rows after the hop, counted by their
// key's range with no row written. None (the caller writes the rows) where
// the keys span as many values as the rows or more.
Result<std::optional<std::vector<execution::ResidentGroup>>> weighted_count_groups(
    const tensor::MetalDevice& device, const execution::DeviceMemoryGovernor& governor, const GpuResident& image,
    const ResidentNodeGroupPipelineRequest& r, const Path& path, std::span<const std::uint32_t> weights,
    std::uint64_t total, const types::CancellationToken& cancel) {
  using Groups = std::optional<std::vector<execution::ResidentGroup>>;
  const execution::ScratchReservation reservation = QV_TRY(reserve_written_rows(governor, total));
  const std::uint64_t n = path.rows();
  if (total == 0) return Groups(std::vector<execution::ResidentGroup>{});
  if (n > UINT32_MAX || !r.key) return Groups();
  const shaders::MetalNodePipelinePipelines set = QV_TRY(node_pipelines(device));
  DeviceWork work(device);
  const std::size_t column = QV_TRY(bound_column(r.key->binding, path));
  const BoundColumn rows = QV_TRY(upload_rows(work, path.nodes[column]));
  const BoundColumn weight_rows = QV_TRY(upload_rows(work, weights));
  const GroupSource ks = group_source(image, r.key->property, r.string_key ? GroupRead::StringId : GroupRead::Integer);
  const BoundColumn keys = QV_TRY(work.column(ks.column, ks.dtype));
  const BoundColumn valid = QV_TRY(work.column(ks.present, tensor::DType::U8));
  const auto range = QV_TRY(dense_range(work, set, rows, keys, valid, r.string_key));
  const std::int64_t low = range ? range->first : 0;
  const std::uint64_t span =
      range ? static_cast<std::uint64_t>(range->second) - static_cast<std::uint64_t>(range->first) + 1 : 0;
  if (range && span >= n) return Groups();
  return counted_groups(work, set, rows, keys, valid, r.string_key, false, low, span, n, cancel, false, &weight_rows,
                        total);
}

// A sum or average of the last hop's end's integer values by one integer
// or text key (or none) over the rows before the hop, each row standing
// for its weight's rows and its kept candidates' end totals (`totals`,
// kEndTotalWords a row): the dense road's groups of the rows after the hop
// with no row written. The forms kept are counts, a wrapping sum and
// extremes, the same in any order, so the same bounds decide whether the
// sum is exact in any order. None (the caller writes the rows) where the
// keys span too many values or a sum could pass its bound on the way.
Result<std::optional<std::vector<execution::ResidentGroup>>> weighted_value_groups(
    const tensor::MetalDevice& device, const execution::DeviceMemoryGovernor& governor, const GpuResident& image,
    const ResidentNodeGroupPipelineRequest& r, const Path& path, std::span<const std::uint32_t> weights,
    std::span<const std::int64_t> totals, std::uint64_t total, const types::CancellationToken& cancel) {
  using Agg = execution::ResidentGroupAggregate;
  using Groups = std::optional<std::vector<execution::ResidentGroup>>;
  const execution::ScratchReservation reservation = QV_TRY(reserve_written_rows(governor, total));
  const std::uint64_t n = path.rows();
  if (total == 0) return Groups(std::vector<execution::ResidentGroup>{});
  const execution::ResidentI64Projection none{ResidentNodeBinding::start(), types::PropertyId(UINT64_MAX)};
  if (n > UINT32_MAX || weights.size() != n || totals.size() != kEndTotalWords * n ||
      (!r.key && held(image, none.property) != Held::None))
    return Groups();
  const shaders::MetalNodePipelinePipelines set = QV_TRY(node_pipelines(device));
  DeviceWork work(device);
  DenseKey key = QV_TRY(dense_key(work, image, r.key ? *r.key : none, r.key && r.string_key, path));
  std::optional<RankedKey> ranked = QV_TRY(ranked_text_key(work, set, key, n));
  if (ranked) std::swap(key, ranked->key);
  // The weighted tiles read ranks a row.
  QV_CHECK(rank_rows(work, set, key, n));
  const auto key_args = QV_TRY(dense_key_args(work, set, key, n));
  if (!key_args) return Groups();
  DenseGroupArgs args = *key_args;
  args.tiles = tiles_of(n, args.tile_rows);
  const BoundColumn weight_rows = QV_TRY(upload_rows(work, weights));
  // The totals bound where they lie, or copied where the device does not
  // bind their pages.
  std::optional<BoundColumn> summed = host_pages(device, totals.data(), 8 * totals.size(), totals.size());
  if (!summed) {
    mtl::Rc<mtl::Buffer> copied = QV_TRY(work.upload(std::as_bytes(totals)));
    summed = BoundColumn{std::move(copied), 0, totals.size()};
  }
  constexpr std::uint64_t kWords = 5;
  mtl::Rc<mtl::Buffer> partials = QV_TRY(work.scratch(8 * kWords * args.width * args.tiles));
  mtl::Rc<mtl::Buffer> sums = QV_TRY(work.scratch(8 * kWords * args.width));
  work.dispatch(set[NodePipelineKernel::WeightedGroupTiles],
                {key.rows, key.keys, key.valid, weight_rows, *summed, partials}, args, args.tiles, 4);
  work.dispatch(set[NodePipelineKernel::DenseGroupTotals], {partials, sums}, args, args.width, 64);
  QV_CHECK(work.run());
  QV_CHECK(poll(cancel));
  const auto* t = static_cast<const std::int64_t*>(sums->contents());
  std::vector<execution::ResidentGroup> out;
  std::uint64_t rows = 0;
  for (std::uint64_t s = 0; s < args.width; ++s) {
    const std::int64_t* w = t + kWords * s;
    const auto nn = static_cast<std::uint64_t>(w[1]);
    if (r.aggregate == Agg::Sum && !frame::sum_fits_i64(nn, w[3], w[4])) return Groups();
    if (r.aggregate == Agg::Average && !frame::sum_fits_bits(nn, w[3], w[4], 53)) return Groups();
    if (w[0] == 0) continue;
    execution::ResidentGroup group;
    if (s != 0) group.key = args.low + static_cast<std::int64_t>(s - 1);
    group.rows = static_cast<std::uint64_t>(w[0]);
    rows += group.rows;
    if (r.aggregate == Agg::Sum) {
      group.value = types::ScalarValue::integer(w[2]);
    } else if (nn != 0) {
      group.value =
          types::ScalarValue::float_(types::canonicalize_nan(static_cast<double>(w[2]) / static_cast<double>(nn)));
    }
    out.push_back(std::move(group));
  }
  if (rows != total) return types::fail(ErrorCode::Internal, "weighted grouping counted another number of rows");
  if (ranked) QV_CHECK(unrank_keys(out, ranked->ids));
  return Groups(std::move(out));
}

// One request's groups over the path rows, by the device integer grouping
// of its key column (the null key's group without a key) and value column,
// the rows in stream order.
Result<std::vector<execution::ResidentGroup>> fold_groups(
    const tensor::MetalDevice& device, const execution::DeviceMemoryGovernor& governor, const GpuResident& image,
    const ResidentNodeGroupPipelineRequest& r, const Path& path, KeyMemo& memo,
    const execution::ResidentI64Projection* fold_along, SortedKeyMemo& sorted, bool keep_sorted,
    const types::CancellationToken& cancel) {
  const std::uint64_t n = path.rows();
  std::uint64_t bytes = 0;
  // Each further key's column, its sorted copy and its sort's scratch.
  if (__builtin_mul_overflow(n, std::uint64_t{480} + 64 * r.further_keys.size(), &bytes))
    return types::fail(ErrorCode::ResultBudgetExceeded, "device operator scratch shape overflow");
  const execution::ScratchReservation reservation = QV_TRY(governor.reserve_scratch(bytes));
  if (r.distinct_relationships && (n == 0 || path.rels.empty())) {
    return std::vector<execution::ResidentGroup>{
        execution::ResidentGroup{std::nullopt, types::ScalarValue::integer(0), n, std::nullopt}};
  }
  if (n == 0) return std::vector<execution::ResidentGroup>{};
  const shaders::MetalNodePipelinePipelines set = QV_TRY(node_pipelines(device));
  DeviceWork work(device);
  // Without a key every row reads the null key: a property no node holds.
  const execution::ResidentI64Projection none{ResidentNodeBinding::start(), types::PropertyId(UINT64_MAX)};
  if (!r.key && held(image, none.property) != Held::None)
    return types::fail(refused("a keyless aggregate over an image that holds every property id"));
  using Agg = execution::ResidentGroupAggregate;
  using Groups = std::optional<std::vector<execution::ResidentGroup>>;
  // Keys of few values (several packed into one) group without sorting:
  // forms kept in any row order in slots, values that fold in row order
  // (and sums the slots could not check) through a stable partition.
  const bool dense = !r.distinct_relationships && !r.float_value &&
                     (r.aggregate == Agg::CountRows || r.aggregate == Agg::CountValues || r.aggregate == Agg::Sum ||
                      r.aggregate == Agg::Average || r.aggregate == Agg::Minimum || r.aggregate == Agg::Maximum) &&
                     (r.aggregate == Agg::CountRows || r.value);
  const bool ordered = !r.distinct_relationships && !r.distinct_values && !r.string_value && r.value &&
                       folds_in_order(r.aggregate) &&
                       (!dense || r.aggregate == Agg::Sum || r.aggregate == Agg::Average);
  if ((dense || ordered) && (r.further_keys.empty() || (r.key && !r.distinct_values))) {
    std::optional<PackedKey> packed;
    std::optional<RankedKey> ranked;
    std::optional<DenseKey> key;
    if (r.further_keys.empty()) {
      const bool remembered = r.key && memo.holds(*r.key, r.string_key) && memo.known;
      if (r.key && !remembered) memo.start(*r.key, r.string_key);
      // A count of rows that folds no later value needs no ranks; the memo
      // learns nothing, so a later request by the key ranks itself.
      if (r.key && r.string_key && !remembered && r.aggregate == Agg::CountRows && fold_along == nullptr) {
        Groups counted = QV_TRY(counted_text_groups(work, set, image, *r.key, path, cancel));
        if (counted) return std::move(*counted);
      }
      key = QV_TRY(dense_key(work, image, r.key ? *r.key : none, r.string_key, path));
      if (remembered) {
        ranked = QV_TRY(remembered_key(work, *key, memo));
      } else {
        ranked = QV_TRY(ranked_text_key(work, set, *key, n));
      }
      if (ranked) std::swap(*key, ranked->key);
    } else {
      packed = QV_TRY(packed_key(work, set, image, r, path));
      if (packed) key = packed->key;
    }
    Groups groups;
    if (key && dense) {
      // A count of rows folds the value a later request by its key asks
      // for, so that request reads the totals without a pass.
      const execution::ResidentI64Projection* folded = r.aggregate != Agg::CountRows ? &*r.value
                                                       : r.key && !packed            ? fold_along
                                                                                     : nullptr;
      groups =
          QV_TRY(dense_groups(work, set, image, r, *key, folded, r.key && !packed ? &memo : nullptr, path, cancel));
    }
    if (key && !groups && ordered) groups = QV_TRY(dense_ordered_groups(work, set, image, r, *key, path, cancel));
    // An integer key spanning more values than the dense bound, but fewer
    // than the rows, counts its rows at a counter a value of its range.
    if (key && !groups && !packed && !ranked && !key->ids && r.key && r.aggregate == Agg::CountRows && key->range &&
        n <= UINT32_MAX) {
      const std::uint64_t span =
          static_cast<std::uint64_t>(key->range->second) - static_cast<std::uint64_t>(key->range->first);
      if (span < n)
        groups = QV_TRY(counted_groups(work, set, key->rows, key->keys, key->valid, false, every_node(image, path),
                                       key->range->first, span + 1, n, cancel));
    }
    if (r.key && !packed) remember_key(governor, *r.key, r.string_key, ranked ? ranked->key : *key, ranked, memo);
    if (groups) {
      if (packed) QV_CHECK(unpack_keys(*groups, *packed));
      if (ranked) QV_CHECK(unrank_keys(*groups, ranked->ids));
      return std::move(*groups);
    }
  }
  const execution::ResidentI64Projection& key_read = r.key ? *r.key : none;
  const bool key_text = r.key && r.string_key;
  const bool shared = !r.distinct_relationships && sorted.holds(key_read, key_text, r.further_keys);
  // The key column itself is read again only where a distinct count marks
  // each value's first row by key.
  std::optional<OrderKey> key_column;
  if (!shared || r.distinct_values)
    key_column =
        QV_TRY(group_column(work, set, image, key_read, key_text ? GroupRead::StringId : GroupRead::Integer, path));
  if (r.distinct_relationships) {
    OrderKey& key = *key_column;
    // The last hop's relationships as the values of one keyless group.
    OrderKey rels = QV_TRY(relationship_column(work, path.rels.back()));
    rels.validity = QV_TRY(first_values(work, set, key, rels, cancel));
    return device_group_i64_columns(device, std::move(key.values), std::move(key.validity), std::move(rels.values),
                                    std::move(rels.validity), execution::ResidentGroupAggregate::CountValues, false,
                                    cancel);
  }
  const execution::ResidentI64Projection& read = r.value ? *r.value : r.key ? *r.key : none;
  GroupRead how = !r.value && r.string_key ? GroupRead::StringId : GroupRead::Integer;
  if (r.value && r.float_value) how = r.distinct_values ? GroupRead::FloatKey : GroupRead::FloatBits;
  if (r.value && r.string_value) how = GroupRead::StringId;
  // A count of rows reads no value: each group's count is its rows, so no
  // value column is read nor gathered in the groups' order.
  const bool rows_only = r.aggregate == Agg::CountRows && !r.distinct_values;
  std::optional<OrderKey> value;
  if (!rows_only) {
    value = QV_TRY(group_column(work, set, image, read, how, path));
    if (r.distinct_values) value->validity = QV_TRY(first_values(work, set, *key_column, *value, cancel));
  }
  const auto fold = [&](const DeviceKeyGroups& groups) -> Result<std::vector<execution::ResidentGroup>> {
    if (!rows_only)
      return device_fold_key_groups(device, groups, value->values, value->validity, r.aggregate, r.square_root, cancel,
                                    how == GroupRead::FloatBits);
    if (cancel.is_cancelled()) return types::fail(execution::backend_cancelled());
    std::vector<execution::ResidentGroup> out = groups.groups;
    for (execution::ResidentGroup& g : out) g.value = types::ScalarValue::integer(static_cast<std::int64_t>(g.rows));
    return out;
  };
  if (!shared) {
    std::vector<std::pair<tensor::Tensor, tensor::Tensor>> further;
    for (const execution::ResidentGroupKeyColumn& k : r.further_keys) {
      OrderKey column =
          QV_TRY(group_column(work, set, image, k.key, k.string_key ? GroupRead::StringId : GroupRead::Integer, path));
      further.emplace_back(std::move(column.values), std::move(column.validity));
    }
    DeviceKeyGroups groups = QV_TRY(device_key_groups(device, std::move(key_column->values),
                                                      std::move(key_column->validity), cancel, std::move(further)));
    sorted = SortedKeyMemo{};
    if (keep_sorted) {
      // An i64 position a row and a u32 start and a group a group.
      const std::uint64_t bytes = 8 * n + (4 + sizeof(execution::ResidentGroup)) * groups.groups.size();
      auto held = governor.reserve_scratch(bytes);
      if (held) {
        sorted.key = key_read;
        sorted.text = key_text;
        sorted.further = r.further_keys;
        sorted.held.emplace(std::move(*held));
        sorted.groups = std::move(groups);
        return fold(*sorted.groups);
      }
    }
    return fold(groups);
  }
  return fold(*sorted.groups);
}

// String keys named by their texts, then the groups listed as the host
// lists them: key by key, the null key first, integers ascending, texts in
// byte order. Two ids of one text would split a group the host keeps
// whole: such an image is refused.
Result<void> name_string_groups(const GpuResident& image, const ResidentNodeGroupPipelineRequest& r,
                                std::vector<execution::ResidentGroup>& groups) {
  const auto text_key = [&](std::size_t k) { return k == 0 ? r.string_key : r.further_keys[k - 1].string_key; };
  const auto id_at = [&](execution::ResidentGroup& g, std::size_t k) -> std::optional<std::int64_t>& {
    return k == 0 ? g.key : g.further_keys[k - 1].key;
  };
  const std::size_t width = r.further_keys.size() + 1;
  for (const execution::ResidentGroup& g : groups)
    if (g.further_keys.size() + 1 != width)
      return types::fail(ErrorCode::CorruptStorage, "resident grouping returned a short key tuple");
  bool any_text = false;
  for (std::size_t k = 0; k < width; ++k) any_text = any_text || text_key(k);
  if (!any_text) return {};
  // Each text key's id, group by group and key by key.
  std::vector<std::uint32_t> ids;
  std::uint32_t highest = 0;
  for (execution::ResidentGroup& g : groups)
    for (std::size_t k = 0; k < width; ++k) {
      const std::optional<std::int64_t>& id = id_at(g, k);
      if (!text_key(k) || !id) continue;
      if (*id < 0 || *id > std::int64_t{UINT32_MAX})
        return types::fail(ErrorCode::CorruptStorage, "resident string grouping key has no text");
      ids.push_back(static_cast<std::uint32_t>(*id));
      highest = std::max(highest, ids.back());
    }
  // Ids of distinct groups (one text key alone) read their texts in the
  // groups' order, each moved into its group: the groups are read in their
  // order whatever order the ids come in. Where ids repeat (a text key
  // beside others) each text is read once, ascending, and copied into its
  // groups. Each id's place among those is a table over the ids where it is
  // not much larger than the keys, else a search.
  std::vector<std::uint32_t> distinct, place;
  if (!ids.empty() && highest / 4 <= ids.size() + 65536) {
    place.assign(std::size_t{highest} + 1, UINT32_MAX);
    bool again = false;
    for (const std::uint32_t id : ids) {
      again = again || place[id] != UINT32_MAX;
      place[id] = 0;
    }
    if (again) {
      for (std::uint32_t id = 0; id <= highest; ++id)
        if (place[id] != UINT32_MAX) {
          place[id] = static_cast<std::uint32_t>(distinct.size());
          distinct.push_back(id);
        }
    } else {
      place.clear();
    }
  } else if (!ids.empty()) {
    distinct = ids;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    if (distinct.size() == ids.size()) distinct.clear();
  }
  const bool repeats = !distinct.empty();
  const auto text_at = [&](std::size_t use) -> std::size_t {
    if (!repeats) return use;
    if (!place.empty()) return place[ids[use]];
    return static_cast<std::size_t>(std::lower_bound(distinct.begin(), distinct.end(), ids[use]) - distinct.begin());
  };
  const auto& dictionary = image.node_properties.dictionary;
  std::vector<std::string> texts;
  std::vector<std::uint32_t> ranks;
  if (!ids.empty()) {
    if (!dictionary) return types::fail(ErrorCode::CorruptStorage, "resident string grouping key has no dictionary");
    texts = QV_TRY(resident_string_dictionary_texts(*dictionary, repeats ? distinct : ids));
    if (texts.size() != (repeats ? distinct : ids).size())
      return types::fail(ErrorCode::CorruptStorage, "resident string grouping key has no text");
    if (const OptTensor rank_column = QV_TRY(resident_string_dictionary_rank_column(*dictionary))) {
      ranks = QV_TRY(tensor_to_host<std::uint32_t>(*rank_column));
      if (ranks.size() <= highest) ranks.clear();
    }
  }
  // Each key of each group as a word that ascends as the host's order does
  // (a text's byte-order rank in the dictionary), 0 for the null key and 1
  // before the word where present.
  const bool by_rank = !ranks.empty() || ids.empty();
  std::vector<std::int64_t> words(by_rank ? groups.size() * width : 0);
  std::vector<std::uint8_t> present(words.size());
  std::size_t read = 0;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    execution::ResidentGroup& g = groups[i];
    for (std::size_t k = 0; k < width; ++k) {
      std::optional<std::int64_t>& id = id_at(g, k);
      if (!text_key(k)) {
        if (by_rank && id) {
          present[i * width + k] = 1;
          words[i * width + k] = *id;
        }
        continue;
      }
      if (id) {
        if (by_rank) {
          present[i * width + k] = 1;
          words[i * width + k] = ranks[ids[read]];
        }
        std::string& text = texts[text_at(read++)];
        std::optional<std::string>& named = k == 0 ? g.text : g.further_keys[k - 1].text;
        if (repeats) {
          named = text;
        } else {
          named = std::move(text);
        }
      }
      id.reset();
    }
  }
  const auto before = [](const execution::ResidentGroup& a, const execution::ResidentGroup& b) {
    return execution::compare_group_keys(a, b) < 0;
  };
  const auto strictly_ascending = [&] {
    for (std::size_t i = 1; i < groups.size(); ++i)
      if (!before(groups[i - 1], groups[i])) return false;
    return true;
  };
  if (by_rank) {
    // The ranks sort as integers; the order is then checked against the
    // texts themselves, so a rank that disagrees with its text (or a text
    // held twice) leaves the text sort below to decide.
    std::vector<std::uint32_t> order(groups.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    const auto ranked_before = [&](std::uint32_t a, std::uint32_t b) {
      for (std::size_t k = 0; k < width; ++k) {
        const std::size_t x = a * width + k, y = b * width + k;
        if (present[x] != present[y]) return present[x] < present[y];
        if (words[x] != words[y]) return words[x] < words[y];
      }
      return false;
    };
    if (!std::is_sorted(order.begin(), order.end(), ranked_before)) {
      // One text key of distinct ranks over a range not much wider than the
      // groups: each group is placed at its rank (the null key first).
      bool placed = false;
      if (width == 1 && text_key(0) && !ranks.empty()) {
        const std::uint64_t top = static_cast<std::uint64_t>(*std::max_element(words.begin(), words.end())) + 2;
        if (top / 4 <= groups.size() + 65536) {
          std::vector<std::uint32_t> slot(top, UINT32_MAX);
          placed = true;
          for (std::uint32_t i = 0; i < order.size() && placed; ++i) {
            const std::uint64_t at = present[i] ? static_cast<std::uint64_t>(words[i]) + 1 : 0;
            placed = slot[at] == UINT32_MAX;
            slot[at] = i;
          }
          if (placed) {
            std::size_t next = 0;
            for (std::uint32_t i : slot)
              if (i != UINT32_MAX) order[next++] = i;
          }
        }
      }
      if (!placed) std::sort(order.begin(), order.end(), ranked_before);
      std::vector<execution::ResidentGroup> sorted;
      sorted.reserve(groups.size());
      for (std::uint32_t i : order) sorted.push_back(std::move(groups[i]));
      groups = std::move(sorted);
    }
  }
  if (strictly_ascending()) return {};
  std::sort(groups.begin(), groups.end(), before);
  for (std::size_t i = 1; i < groups.size(); ++i)
    if (execution::compare_group_keys(groups[i - 1], groups[i]) == 0)
      return types::fail(refused("string grouping keys whose dictionary holds a text twice"));
  return {};
}

}  // namespace

Result<void> admit_device_node_pipeline(const GpuResident& image, const ResidentNodePipelineRequest& q) {
  if (q.mutation) return types::fail(refused("write programs"));
  if (q.correlated_optional) return types::fail(refused("correlated joins"));
  if (q.initial_optional) return types::fail(refused("an OPTIONAL start"));
  if (q.relationship_null_filter) return types::fail(refused("relationship null filters"));
  // The matrix's pairs multiply every matched row; an order, a page or a
  // projection would have to see the multiplied rows.
  if (q.value_matrix && (!q.orders.empty() || q.offset != 0 || q.limit != UINT64_MAX ||
                         !q.integer_projections.empty() || !q.property_null_projections.empty()))
    return types::fail(refused("value matrices with orders, pages or projections"));
  const std::vector<const execution::ResidentExpansion*> hops = q.hops();
  // The node a binding may name: one of the path's node columns.
  const auto bound = [&](const ResidentNodeBinding& b) { return column_of(b, hops.size() + 1).has_value(); };
  const auto admit_read = [&](const ResidentNodeBinding& b, types::PropertyId p, std::string_view what) {
    return admit_integer_read(image, bound(b) ? ResidentNodeBinding::start() : b, p, what);
  };
  for (const execution::ResidentExpansion* e : hops) {
    if (e->optional && e != hops.back()) return types::fail(refused("OPTIONAL hops before the last"));
    if (!e->relationship_predicates.empty()) return types::fail(refused("relationship property maps"));
    for (const auto& p : e->end_predicates) {
      if (p.binding.kind != ResidentNodeBinding::Kind::End)
        return types::fail(refused("hop predicates of a node other than its end"));
      QV_CHECK(admit_read(p.binding, p.property, "hop predicates"));
    }
  }
  const bool hop = !hops.empty();
  for (const auto& p : q.predicates) QV_CHECK(admit_read(p.binding, p.property, "integer predicates"));
  using I = execution::ResidentPropertyFilterInstruction;
  for (std::size_t f = 0; f < q.property_filters.size(); ++f) {
    // The filters before the hop see the start rows only.
    const bool before_hop = hop && f < q.start_property_filters;
    const auto reads = [&](const ResidentNodeBinding& b) { return before_hop ? is_start(b) : bound(b); };
    for (const auto& ins : q.property_filters[f].instructions) {
      const auto& v = ins.instruction;
      if (const auto* t = std::get_if<I::IsNull>(&v)) {
        if (!reads(t->binding)) return types::fail(refused("property filters of another node"));
      } else if (const auto* s = std::get_if<I::CompareString>(&v)) {
        if (!reads(s->binding)) return types::fail(refused("property filters of another node"));
      } else if (const auto* c = std::get_if<I::CompareNumber>(&v)) {
        if (!reads(c->binding)) return types::fail(refused("property filters of another node"));
      } else if (const auto* c = std::get_if<I::CompareBoolean>(&v)) {
        if (!reads(c->binding)) return types::fail(refused("property filters of another node"));
      } else if (const auto* l = std::get_if<I::NodeLabels>(&v)) {
        if (!reads(l->binding)) return types::fail(refused("property filters of another node"));
        // The end of an OPTIONAL hop may be null, which the label test
        // answers with NULL and the device's row selection with FALSE.
        if (hop && hops.back()->optional && column_of(l->binding, hops.size() + 1) == hops.size())
          return types::fail(refused("label tests of an OPTIONAL hop's end"));
      } else if (const auto* k = std::get_if<I::Compute>(&v); k && device_unknown_key_null_test(*k)) {
        if (!reads(device_unknown_key_null_test(*k)->binding))
          return types::fail(refused("property filters of another node"));
      } else if (const auto* k = std::get_if<I::Compute>(&v)) {
        if (const std::optional<DeviceNumberTest> t = device_number_test(image, *k);
            t && !device_computed_test(image, *k)) {
          if (t->relationship ? before_hop || *t->relationship >= hops.size() : !reads(t->binding))
            return types::fail(refused("property filters of another node or relationship"));
          continue;
        }
        const std::optional<DeviceComputedTest> t = device_computed_test(image, *k);
        if (!t)
          return types::fail(refused(
              "computed tests other than a property against a constant or a list, or arithmetic on integer and float "
              "properties"));
        if (t->relationship) {
          // One of the walk's relationship columns, after its hops.
          if (before_hop || *t->relationship >= hops.size())
            return types::fail(refused("property filters of another relationship"));
          continue;
        }
        if (!reads(t->binding)) return types::fail(refused("property filters of another node"));
      } else if (!std::holds_alternative<I::And>(v) && !std::holds_alternative<I::Or>(v) &&
                 !std::holds_alternative<I::Not>(v)) {
        return types::fail(
            refused("property filters beyond null tests, string, number and Boolean comparisons, label tests and "
                    "their logic"));
      }
    }
  }
  for (const auto& o : q.orders) {
    if (!bound(o.binding)) return types::fail(refused("order keys of another node"));
    const Held h = held(image, o.property);
    if (h == Held::Other && !image.node_properties.lists.contains(o.property))
      return types::fail(refused("order keys of map and bytes columns"));
    if (h == Held::Parted && image.node_properties.zoned_date_times.contains(o.property) &&
        (!image.node_properties.dictionary || !resident_string_dictionary_has_ranks(*image.node_properties.dictionary)))
      return types::fail(refused("zoned datetime order keys without dictionary ranks"));
    if (h == Held::String &&
        (!image.node_properties.dictionary || !resident_string_dictionary_has_ranks(*image.node_properties.dictionary)))
      return types::fail(refused("string order keys without dictionary ranks"));
  }
  for (const auto& p : q.integer_projections) QV_CHECK(admit_read(p.binding, p.property, "integer projections"));
  for (const auto& p : q.property_null_projections) {
    if (!bound(p.binding)) return types::fail(refused("null projections of another node"));
    if (p.property) QV_CHECK(admit_read(p.binding, *p.property, "null projections"));
  }
  return {};
}

Result<void> admit_device_node_group_pipeline(const GpuResident& image, const ResidentNodeGroupPipelineRequest& r) {
  QV_CHECK(admit_device_node_pipeline(image, r.pipeline));
  if (r.distinct_relationships && (r.key || r.value || r.aggregate != execution::ResidentGroupAggregate::CountRows))
    return types::fail(refused("a distinct relationship count of another shape"));
  if (r.string_value && !r.distinct_values)
    return types::fail(refused("string aggregate values outside a distinct count"));
  if (r.distinct_values && (r.aggregate != execution::ResidentGroupAggregate::CountValues || !r.value))
    return types::fail(refused("a distinct count of another shape"));
  if (!r.value && r.aggregate != execution::ResidentGroupAggregate::CountRows)
    return types::fail(refused("a value aggregate without its value"));
  // The key and the value may name any node of the path.
  const std::size_t columns = r.pipeline.hop_count() + 1;
  const auto node = [&](const ResidentNodeBinding& b) {
    return column_of(b, columns) ? ResidentNodeBinding::start() : b;
  };
  if (r.key && r.string_key) {
    if (!column_of(r.key->binding, columns)) return types::fail(refused("grouping keys of another node"));
    const Held h = held(image, r.key->property);
    if (h != Held::String && h != Held::None)
      return types::fail(refused("string grouping keys held in a column other than a string column"));
  } else if (r.key) {
    QV_CHECK(admit_integer_read(image, node(r.key->binding), r.key->property, "grouping keys"));
  }
  if (!r.further_keys.empty()) {
    // A distinct count compares its values under one key column only.
    if (!r.key || r.distinct_values || r.distinct_relationships)
      return types::fail(refused("distinct counts grouped by several keys"));
    for (const execution::ResidentGroupKeyColumn& k : r.further_keys) {
      if (!k.string_key) {
        QV_CHECK(admit_integer_read(image, node(k.key.binding), k.key.property, "grouping keys"));
        continue;
      }
      if (!column_of(k.key.binding, columns)) return types::fail(refused("grouping keys of another node"));
      const Held h = held(image, k.key.property);
      if (h != Held::String && h != Held::None)
        return types::fail(refused("string grouping keys held in a column other than a string column"));
    }
  }
  if (r.value && r.string_value) {
    // Texts are told apart by their ids, which is exact only while no text
    // has two.
    if (!column_of(r.value->binding, columns)) return types::fail(refused("aggregate values of another node"));
    const Held h = held(image, r.value->property);
    if (h != Held::String && h != Held::None)
      return types::fail(refused("string aggregate values held in a column other than a string column"));
    const auto& dictionary = image.node_properties.dictionary;
    if (h == Held::String && (!dictionary || !dictionary->unique_texts))
      return types::fail(refused("distinct texts over a dictionary that may hold a text twice"));
  } else if (r.value && r.float_value) {
    if (!column_of(r.value->binding, columns)) return types::fail(refused("aggregate values of another node"));
    if (held(image, r.value->property) != Held::Float)
      return types::fail(refused("float aggregate values held in a column other than a float column"));
  } else if (r.value) {
    QV_CHECK(admit_integer_read(image, node(r.value->binding), r.value->property, "aggregate values"));
  }
  return {};
}

Result<std::uint64_t> device_node_pipeline_scratch_bytes(const ResidentNodePipelineRequest& q, std::uint64_t node_rows,
                                                         std::uint64_t relationship_rows) {
  const std::uint64_t rows = QV_TRY(q.maximum_pipeline_rows(node_rows, relationship_rows));
  return device_node_pipeline_scratch_bytes_for(q, node_rows, rows);
}

Result<std::uint64_t> device_node_pipeline_scratch_bytes_for(const ResidentNodePipelineRequest& q,
                                                             std::uint64_t node_rows, std::uint64_t rows) {
  std::uint64_t span = 0;
  if (__builtin_add_overflow(node_rows, rows, &span))
    return types::fail(ErrorCode::ResultBudgetExceeded, "Metal resident-pipeline scratch row count overflow");
  const std::uint64_t hops = q.hop_count() + (q.correlated_optional ? 1 : 0);
  const auto shape = [] {
    return types::fail(ErrorCode::ResultBudgetExceeded, "device operator scratch shape overflow");
  };
  std::uint64_t row_bytes = 0, term = 0;
  if (__builtin_mul_overflow(std::uint64_t{9}, q.integer_projections.size(), &row_bytes) ||
      __builtin_mul_overflow(std::uint64_t{8}, hops, &term) || __builtin_add_overflow(row_bytes, term, &row_bytes) ||
      __builtin_add_overflow(row_bytes, q.property_null_projections.size(), &row_bytes))
    return shape();
  row_bytes = row_bytes > UINT64_MAX - 4 ? UINT64_MAX : row_bytes + 4;
  std::uint64_t pipeline = 0;
  if (__builtin_mul_overflow(std::uint64_t{160}, span, &pipeline) || __builtin_mul_overflow(rows, row_bytes, &term) ||
      __builtin_add_overflow(pipeline, term, &pipeline))
    return shape();
  const std::uint64_t continuation = QV_TRY(q.mutation_continuation_scratch_bytes());
  std::uint64_t total = 0;
  if (__builtin_add_overflow(continuation, pipeline, &total))
    return types::fail(ErrorCode::ResultBudgetExceeded, "Metal mutation/effect scratch reservation overflow");
  return total;
}

Result<std::uint64_t> device_node_group_scratch_bytes(const ResidentNodePipelineRequest& pipeline,
                                                      std::uint64_t node_rows, std::uint64_t relationship_rows,
                                                      std::uint64_t max_groups) {
  std::uint64_t rows = node_rows;
  if (pipeline.expansion && __builtin_add_overflow(rows, relationship_rows, &rows))
    return types::fail(ErrorCode::ResultBudgetExceeded, "Metal resident-group scratch row count overflow");
  std::uint64_t total = 0, groups = 0;
  if (__builtin_mul_overflow(std::uint64_t{448}, rows, &total) ||
      __builtin_mul_overflow(std::uint64_t{96}, std::min(rows, max_groups), &groups) ||
      __builtin_add_overflow(total, groups, &total))
    return types::fail(ErrorCode::ResultBudgetExceeded, "device operator scratch shape overflow");
  return total;
}

namespace {

// Each matched row, in its order, paired with every qualifying (left, right)
// in pair order: the host's rows. The pairs do not depend on the row, so
// the device decides them once; the match's scratch is released before the
// paired columns are admitted, which hold the answer's rows and no more.
Result<ResidentNodePipelineResult> device_value_matrix_pipeline(const tensor::MetalDevice& device,
                                                                const GpuResident& image,
                                                                const ResidentNodePipelineRequest& q,
                                                                const types::CancellationToken& cancel,
                                                                const execution::DeviceMemoryGovernor* governor) {
  ResidentNodePipelineRequest match = q;
  match.value_matrix.reset();
  match.max_output_rows = UINT64_MAX;
  ResidentNodePipelineResult rows = QV_TRY(device_node_pipeline(device, image, match, cancel, governor));
  if (rows.start_rows.empty()) return rows;
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs =
      QV_TRY(device_value_matrix_pairs(device, *q.value_matrix, cancel));
  const std::uint64_t n = rows.start_rows.size();
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(n, std::uint64_t{pairs.size()}, &total) || total > UINT32_MAX)
    return types::fail(ErrorCode::ResultBudgetExceeded, "resident value matrix row count overflow");
  if (total > q.max_output_rows) return types::fail(ErrorCode::ResultBudgetExceeded, "query row budget exceeded");
  std::vector<std::vector<std::uint32_t>*> columns{&rows.start_rows};
  if (!rows.end_rows.empty() || !rows.final_relationship_rows.empty()) {
    columns.push_back(&rows.end_rows);
    columns.push_back(&rows.final_relationship_rows);
  }
  for (auto& c : rows.intermediate_rows) columns.push_back(&c);
  for (auto& c : rows.relationship_rows) columns.push_back(&c);
  for (const auto* c : columns)
    if (c->size() != n)
      return types::fail(ErrorCode::CorruptStorage, "device pipeline returned columns with different lengths");
  std::optional<execution::ScratchReservation> scratch;
  if (governor) {
    // Every paired column and the two index columns, four bytes a row each.
    const std::uint64_t bytes = 4 * total * (columns.size() + 2);
    scratch.emplace(QV_TRY(governor->reserve_scratch(bytes)));
  }
  std::vector<std::uint32_t> buffer;
  for (auto* c : columns) {
    buffer.resize(total);
    std::size_t at = 0;
    for (std::uint64_t r = 0; r < n; ++r) {
      if (r % 4096 == 0) QV_CHECK(poll(cancel));
      std::fill_n(buffer.begin() + static_cast<std::ptrdiff_t>(at), pairs.size(), (*c)[r]);
      at += pairs.size();
    }
    c->swap(buffer);
  }
  rows.value_matrix_left.resize(total);
  rows.value_matrix_right.resize(total);
  for (std::uint64_t r = 0, at = 0; r < n; ++r) {
    if (r % 4096 == 0) QV_CHECK(poll(cancel));
    for (const auto& [left, right] : pairs) {
      rows.value_matrix_left[at] = left;
      rows.value_matrix_right[at++] = right;
    }
  }
  return rows;
}

}  // namespace

Result<ResidentNodePipelineResult> device_node_pipeline(const tensor::MetalDevice& device, const GpuResident& image,
                                                        const ResidentNodePipelineRequest& q,
                                                        const types::CancellationToken& cancel,
                                                        const execution::DeviceMemoryGovernor* governor,
                                                        DeviceFilterCounts* counts,
                                                        const std::vector<std::uint32_t>* starts) {
  QV_CHECK(q.validate_mutation());
  QV_CHECK(admit_device_node_pipeline(image, q));
  // Counts are kept of a selection without hops, whose row filters are the
  // property filters in turn.
  if (counts && (q.hop_count() != 0 || q.correlated_optional || q.value_matrix || q.relationship_null_filter))
    return types::fail(refused("filter counts of a walk"));
  if (q.value_matrix) return device_value_matrix_pipeline(device, image, q, cancel, governor);
  ResidentNodePipelineResult out;
  std::optional<execution::ScratchReservation> scratch;
  if (governor && q.hop_count() == 0)
    scratch.emplace(QV_TRY(
        governor->reserve_scratch(QV_TRY(device_node_pipeline_scratch_bytes(q, image.node_count, image.edge_count)))));
  Path path = QV_TRY(select_rows(device, image, q, cancel, governor, counts, true, nullptr, nullptr, nullptr, starts));
  const std::uint64_t n = path.rows();
  const auto finish = [&] {
    out.start_rows = std::move(path.nodes[0]);
    if (path.nodes.size() >= 2) {
      out.end_rows = std::move(path.nodes.back());
      path.nodes.pop_back();
      out.final_relationship_rows = std::move(path.rels.back());
      path.rels.pop_back();
    }
    for (std::size_t c = 1; c < path.nodes.size(); ++c) out.intermediate_rows.push_back(std::move(path.nodes[c]));
    out.relationship_rows = std::move(path.rels);
  };
  if (q.integer_projections.empty() && q.property_null_projections.empty()) {
    finish();
    return out;
  }
  const shaders::MetalNodePipelinePipelines set = QV_TRY(node_pipelines(device));
  DeviceWork work(device);
  std::vector<BoundColumn> columns;
  for (const auto& c : path.nodes) columns.push_back(QV_TRY(upload_rows(work, c)));
  out.integer_projections.reserve(q.integer_projections.size());
  for (const execution::ResidentI64Projection& p : q.integer_projections) {
    execution::ResidentI64Column c{p.binding, p.property, std::vector<std::int64_t>(n, 0),
                                   std::vector<std::uint8_t>(n, 0)};
    const std::size_t at = QV_TRY(bound_column(p.binding, path));
    QV_CHECK(
        gather_integers(work, set, integer_column(image, p.property), columns[at], c.values.data(), c.valid.data()));
    out.integer_projections.push_back(std::move(c));
  }
  out.property_null_projections.reserve(q.property_null_projections.size());
  std::vector<std::int64_t> scratch_values(q.property_null_projections.empty() ? 0 : n);
  for (const execution::ResidentPropertyNullProjection& p : q.property_null_projections) {
    execution::ResidentBooleanColumn c{p.binding, p.property, p.negated,
                                       std::vector<std::uint8_t>(n, p.negated ? 0 : 1)};
    if (p.property) {
      const std::size_t at = QV_TRY(bound_column(p.binding, path));
      QV_CHECK(gather_integers(work, set, integer_column(image, *p.property), columns[at], scratch_values.data(),
                               c.values.data()));
      // The validity is IS NOT NULL; IS NULL is its complement.
      if (!p.negated)
        for (std::uint8_t& v : c.values) v = v != 0 ? 0 : 1;
    }
    out.property_null_projections.push_back(std::move(c));
  }
  QV_CHECK(poll(cancel));
  finish();
  return out;
}

// For a count of rows by one key, the value the requests right after it by
// the same key fold first on the dense road in the slots' totals (a count,
// sum, average or extreme of an integer); none without one.
const execution::ResidentI64Projection* value_folded_next(
    std::span<const ResidentNodeGroupPipelineRequest* const> requests, std::size_t at) {
  using Agg = execution::ResidentGroupAggregate;
  const ResidentNodeGroupPipelineRequest& r = *requests[at];
  if (r.aggregate != Agg::CountRows || !r.key || !r.further_keys.empty() || r.distinct_relationships) return nullptr;
  for (std::size_t j = at + 1; j < requests.size(); ++j) {
    const ResidentNodeGroupPipelineRequest& next = *requests[j];
    if (next.key != r.key || next.string_key != r.string_key || !next.further_keys.empty()) return nullptr;
    const bool dense_value = next.aggregate == Agg::CountValues || next.aggregate == Agg::Sum ||
                             next.aggregate == Agg::Average || next.aggregate == Agg::Minimum ||
                             next.aggregate == Agg::Maximum;
    if (dense_value && next.value && !next.distinct_relationships && !next.distinct_values && !next.float_value &&
        !next.string_value)
      return &*next.value;
  }
  return nullptr;
}

// The node columns the requests read after the last hop (the start's
// always): none, so every column is kept, where anything else reads the
// path after the walk (a predicate past the start, a row filter, an order,
// a page, a projection, an OPTIONAL hop's nulls) or a request names a
// column the path lacks (its error stays the walk's).
std::optional<std::vector<bool>> read_node_columns(const ResidentNodePipelineRequest& q,
                                                   std::span<const ResidentNodeGroupPipelineRequest* const> requests) {
  const std::vector<const execution::ResidentExpansion*> hops = q.hops();
  if (hops.empty() || q.initial_optional || q.correlated_optional || q.relationship_null_filter || q.value_matrix ||
      q.mutation || !q.orders.empty() || q.offset != 0 || q.limit != execution::kResidentNoLimit ||
      !q.integer_projections.empty() || !q.property_null_projections.empty() ||
      q.property_filters.size() > q.start_property_filters)
    return std::nullopt;
  if (std::ranges::any_of(hops, [](const execution::ResidentExpansion* h) { return h->optional; })) return std::nullopt;
  if (std::ranges::any_of(q.predicates, [](const execution::ResidentI64Predicate& p) { return !is_start(p.binding); }))
    return std::nullopt;
  std::vector<bool> read(hops.size() + 1, false);
  read[0] = true;
  const auto mark = [&](const ResidentNodeBinding& b) {
    const std::optional<std::size_t> c = column_of(b, read.size());
    if (c) read[*c] = true;
    return c.has_value();
  };
  for (const ResidentNodeGroupPipelineRequest* r : requests) {
    if (r->key && !mark(r->key->binding)) return std::nullopt;
    if (r->value && !mark(r->value->binding)) return std::nullopt;
    for (const execution::ResidentGroupKeyColumn& k : r->further_keys)
      if (!mark(k.key.binding)) return std::nullopt;
  }
  return read;
}

// A request counting the last hop's end's integer property: each row
// counts where the end holds a value, which a test on the hop's candidates
// can weigh without writing the end.
bool counts_end_values(const ResidentNodeGroupPipelineRequest& r) {
  return r.aggregate == execution::ResidentGroupAggregate::CountValues && r.value &&
         r.value->binding.kind == ResidentNodeBinding::Kind::End && !r.distinct_values && !r.float_value &&
         !r.string_value;
}

// A request summing or averaging the last hop's end's integer property:
// the hop's candidates can total it for each row before the hop.
bool sums_end_values(const ResidentNodeGroupPipelineRequest& r) {
  return (r.aggregate == execution::ResidentGroupAggregate::Sum ||
          r.aggregate == execution::ResidentGroupAggregate::Average) &&
         r.value && r.value->binding.kind == ResidentNodeBinding::Kind::End && !r.distinct_values && !r.float_value &&
         !r.string_value;
}

// Whether every request counts rows (no distinct, no further key), or
// counts, sums or averages the end's values, by a column before the last
// hop's end, so the rows after the hop are read as the rows before it with
// weights (`read` from read_node_columns, its end marked by the read
// values alone).
bool counts_before_last_hop(std::span<const ResidentNodeGroupPipelineRequest* const> requests,
                            const std::vector<bool>& read) {
  if (read.size() < 2) return false;
  return std::ranges::all_of(requests, [&](const ResidentNodeGroupPipelineRequest* r) {
    if (r->key && column_of(r->key->binding, read.size()) == read.size() - 1) return false;
    if (!r->distinct_relationships && r->further_keys.empty() && (counts_end_values(*r) || sums_end_values(*r)))
      return true;
    return r->aggregate == execution::ResidentGroupAggregate::CountRows && !r->distinct_values &&
           !r->distinct_relationships && r->further_keys.empty() && !r->value;
  });
}

// The rows after the last hop written from the rows before it and their
// weights (each row as many times as its weight, in row order): the
// columns nothing reads (the end's, and the middle node's of two hops
// counted by the start) stay empty.
void write_weighted_rows(Path& path, std::span<const std::uint32_t> weights, std::uint64_t total) {
  std::vector<std::uint32_t> positions;
  positions.reserve(total);
  for (std::size_t p = 0; p < weights.size(); ++p)
    positions.insert(positions.end(), weights[p], static_cast<std::uint32_t>(p));
  std::vector<std::vector<std::uint32_t>> all = std::move(path.nodes);
  path.nodes.clear();
  std::vector<bool> written(all.size());
  for (std::size_t c = 0; c < all.size(); ++c) {
    written[c] = c == 0 || all[c].size() == weights.size();
    if (written[c]) path.nodes.push_back(std::move(all[c]));
  }
  select_positions(path, std::span<const std::uint32_t>(positions));
  for (std::size_t c = all.size(), k = path.nodes.size(); c-- > 0;)
    if (written[c]) all[c] = std::move(path.nodes[--k]);
  path.nodes = std::move(all);
}

Result<std::vector<std::vector<execution::ResidentGroup>>> device_node_group_pipelines(
    const tensor::MetalDevice& device, const execution::DeviceMemoryGovernor& governor,
    const std::shared_ptr<const GpuResident>& image, std::span<const ResidentNodeGroupPipelineRequest* const> requests,
    const types::CancellationToken& cancel, const std::vector<std::uint32_t>* starts) {
  using Agg = execution::ResidentGroupAggregate;
  if (requests.empty()) return std::vector<std::vector<execution::ResidentGroup>>{};
  for (const ResidentNodeGroupPipelineRequest* r : requests) QV_CHECK(admit_device_node_group_pipeline(*image, *r));
  const ResidentNodePipelineRequest& pipeline = requests.front()->pipeline;
  QV_CHECK(pipeline.validate_mutation());
  // The governor admits the walks' path rows before any hop allocates them:
  // the group reservation counts one row a node and relationship, fewer
  // than a later hop can make. Only a distinct count reads the last hop's
  // relationships.
  const bool relationships = std::ranges::any_of(
      requests, [](const ResidentNodeGroupPipelineRequest* r) { return r->distinct_relationships; });
  const std::optional<std::vector<bool>> read = read_node_columns(pipeline, requests);
  // Counts by columns before the last hop read the rows before it, each
  // weighted by the candidates the hop kept: the rows after it are written
  // only where a count cannot be folded so. Sums and averages of the end's
  // values take each row's totals of its kept candidates' values in the
  // walk that weighs it. A count of the end's values reads the values
  // present from those totals where the walk totals anyway, or walks one
  // hop (its totals cost a pass over the candidates it holds); otherwise
  // it weighs the rows again by the candidates whose end holds one (the
  // walk once more, its last hop testing the value's presence, so that a
  // later hop keeps counting each node's candidates once), before the walk
  // whose rows are kept, so no two walks hold scratch at once.
  std::optional<std::vector<std::uint32_t>> weights;
  std::vector<EndTotals> totals;
  std::optional<std::vector<bool>> walk_read = read;  // the end unread where weighted
  std::vector<std::pair<types::PropertyId, std::vector<std::uint32_t>>> present;
  std::vector<types::PropertyId> present_from_totals;
  if (read && counts_before_last_hop(requests, *read)) {
    weights.emplace();
    walk_read->back() = false;
    const auto totalled = [&](types::PropertyId p) {
      return std::ranges::any_of(totals, [&](const EndTotals& t) { return t.property == p; });
    };
    const auto total = [&](types::PropertyId p) {
      if (totalled(p)) return;
      const GroupSource vs = group_source(*image, p, GroupRead::Integer);
      totals.push_back(EndTotals{p, vs.column, vs.present, nullptr, 0});
    };
    for (const ResidentNodeGroupPipelineRequest* r : requests)
      if (sums_end_values(*r)) total(r->value->property);
    const bool from_totals = !totals.empty() || pipeline.hop_count() == 1;
    for (const ResidentNodeGroupPipelineRequest* r : requests) {
      if (!counts_end_values(*r) ||
          std::ranges::any_of(present, [&](const auto& p) { return p.first == r->value->property; }) ||
          std::ranges::find(present_from_totals, r->value->property) != present_from_totals.end())
        continue;
      if (from_totals) {
        total(r->value->property);
        present_from_totals.push_back(r->value->property);
        continue;
      }
      ResidentNodePipelineRequest tested = pipeline;
      execution::ResidentExpansion& last =
          tested.continuations.empty() ? *tested.expansion : tested.continuations.back();
      last.end_predicates.push_back(execution::ResidentI64Predicate{ResidentNodeBinding::end(), r->value->property,
                                                                    execution::CompareOp::GreaterOrEqual, INT64_MIN});
      std::vector<std::uint32_t> each;
      QV_TRY(
          select_rows(device, *image, tested, cancel, &governor, nullptr, false, &*walk_read, &each, nullptr, starts));
      present.emplace_back(r->value->property, std::move(each));
    }
  }
  Path path = QV_TRY(select_rows(device, *image, pipeline, cancel, &governor, nullptr, relationships,
                                 walk_read ? &*walk_read : nullptr, weights ? &*weights : nullptr,
                                 totals.empty() ? nullptr : &totals, starts));
  // Each row's values present among its kept candidates' ends: the first
  // of its totals' words (at most its weight).
  for (const types::PropertyId p : present_from_totals) {
    const auto t = std::ranges::find_if(totals, [&](const EndTotals& e) { return e.property == p; });
    if (t == totals.end() || t->rows != path.rows())
      return types::fail(ErrorCode::Internal, "device end totals lost their rows");
    std::vector<std::uint32_t> each(t->rows);
    const std::int64_t* words = t->words.get();
    write_column(each, [&](std::size_t i) { return static_cast<std::uint32_t>(words[kEndTotalWords * i]); });
    present.emplace_back(p, std::move(each));
  }
  std::uint64_t n = weights ? std::accumulate(weights->begin(), weights->end(), std::uint64_t{0}) : path.rows();
  // The rows after the hop where a count cannot be weighed: written from
  // the weights, or walked again where a count reads the end.
  const auto write_rows = [&]() -> Result<void> {
    if (!weights) return {};
    if (present.empty() && totals.empty()) {
      write_weighted_rows(path, *weights, n);
      weights.reset();
      return {};
    }
    weights.reset();
    present.clear();
    totals.clear();
    path = Path{};
    path = QV_TRY(select_rows(device, *image, pipeline, cancel, &governor, nullptr, relationships, &*read, nullptr,
                              nullptr, starts));
    n = path.rows();
    return {};
  };
  std::vector<std::vector<execution::ResidentGroup>> out;
  out.reserve(requests.size());
  KeyMemo memo;
  SortedKeyMemo sorted;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const ResidentNodeGroupPipelineRequest* r = requests[i];
    std::vector<execution::ResidentGroup> groups;
    const std::vector<std::uint32_t>* values = nullptr;
    if (weights && counts_end_values(*r))
      for (const auto& p : present)
        if (p.first == r->value->property) values = &p.second;
    const std::uint64_t valued = values ? std::accumulate(values->begin(), values->end(), std::uint64_t{0}) : 0;
    if (!r->key && !r->distinct_relationships && (r->aggregate == Agg::CountRows || n == 0 || values)) {
      // One group over every row; without rows it holds no value.
      std::optional<types::ScalarValue> value;
      if (r->aggregate == Agg::CountRows) value = types::ScalarValue::integer(static_cast<std::int64_t>(n));
      else if (values) value = types::ScalarValue::integer(static_cast<std::int64_t>(valued));
      else if (r->aggregate == Agg::CountValues || r->aggregate == Agg::Sum) value = types::ScalarValue::integer(0);
      groups.push_back(execution::ResidentGroup{std::nullopt, std::move(value), n, std::nullopt});
    } else {
      std::optional<std::vector<execution::ResidentGroup>> counted;
      const EndTotals* summed = nullptr;
      if (weights && sums_end_values(*r))
        for (const EndTotals& t : totals)
          if (t.property == r->value->property) summed = &t;
      if (summed)
        counted =
            QV_TRY(weighted_value_groups(device, governor, *image, *r, path, *weights, summed->row_words(), n, cancel));
      else if (weights)
        counted = QV_TRY(weighted_count_groups(device, governor, *image, *r, path, *weights, n, cancel));
      if (counted && values) {
        // The groups are the rows'; each counts the rows whose end holds a
        // value (a group of none counts 0).
        const std::optional<std::vector<execution::ResidentGroup>> held =
            QV_TRY(weighted_count_groups(device, governor, *image, *r, path, *values, valued, cancel));
        if (!held) return types::fail(ErrorCode::Internal, "device weighted value count lost its groups");
        // Both list their keys' slots of one range in order, the held
        // groups among the rows'.
        std::size_t k = 0;
        for (execution::ResidentGroup& g : *counted) {
          std::int64_t c = 0;
          if (k < held->size() && (*held)[k].key == g.key) c = static_cast<std::int64_t>((*held)[k++].rows);
          g.value = types::ScalarValue::integer(c);
        }
        if (k != held->size()) return types::fail(ErrorCode::Internal, "device weighted value count lost its groups");
      }
      if (counted) {
        groups = std::move(*counted);
      } else {
        QV_CHECK(write_rows());
        groups = QV_TRY(fold_groups(device, governor, *image, *r, path, memo, value_folded_next(requests, i), sorted,
                                    key_sorted_again(requests, i), cancel));
      }
    }
    if (groups.size() > r->max_output_rows)
      return types::fail(ErrorCode::ResultBudgetExceeded, "resident grouping exceeded the result row budget");
    QV_CHECK(name_string_groups(*image, *r, groups));
    out.push_back(std::move(groups));
  }
  return out;
}

HeldProperty held_property(const GpuResident& image, types::PropertyId p) {
  return held_property(image.node_properties, p);
}

HeldProperty held_property(const UploadedPropertyColumns& c, types::PropertyId p) {
  if (c.mixed.contains(p)) return HeldProperty::Mixed;
  if (c.integers.contains(p)) return HeldProperty::Integer;
  if (c.booleans.contains(p)) return HeldProperty::Boolean;
  if (c.floats.contains(p)) return HeldProperty::Float;
  if (c.strings.contains(p)) return HeldProperty::String;
  if (c.dates.contains(p) || c.local_times.contains(p)) return HeldProperty::Ordinal;
  if (c.zoned_times.contains(p) || c.local_date_times.contains(p) || c.zoned_date_times.contains(p) ||
      c.durations.contains(p))
    return HeldProperty::Parted;
  if (c.lists.contains(p) || c.maps.contains(p) || c.bytes.contains(p) || c.composite_properties.contains(p))
    return HeldProperty::Other;
  return HeldProperty::None;
}

}  // namespace qv::gpu
