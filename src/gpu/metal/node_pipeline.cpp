#include "gpu/metal/node_pipeline.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/device_frame.h"
#include "gpu/metal/device_operators.h"
#include "gpu/metal/device_sorting.h"
#include "gpu/metal/device_work.h"
#include "gpu/metal/node_selection.h"
#include "gpu/metal/property_filter.h"
#include "gpu/shaders/graph_operator_pipelines.h"
#include "gpu/shaders/node_pipeline_pipelines.h"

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
struct GatherArgs {
  std::uint64_t count, value_count, validity_count;
  std::int64_t flip;
};

// Rows a tile walks in order; a thread a tile.
constexpr std::uint64_t kTileRows = 2048;
constexpr std::uint64_t kTileGroup = 16;
// The largest page the device's top-k keeps.
constexpr std::uint64_t kTopKRows = 256;

std::uint64_t tiles_of(std::uint64_t n, std::uint64_t per) { return n / per + (n % per != 0 ? 1 : 0); }

types::Error refused(std::string_view what) {
  return types::Error(ErrorCode::GpuAdmissionFailure, fmt::format("the device node pipeline does not carry {}", what));
}

// How the image holds a node property.
enum class Held : std::uint8_t { None, Integer, Boolean, Float, String, Mixed, Other };

Held held(const GpuResident& image, types::PropertyId p) {
  const UploadedPropertyColumns& c = image.node_properties;
  if (c.mixed.contains(p)) return Held::Mixed;
  if (c.integers.contains(p)) return Held::Integer;
  if (c.booleans.contains(p)) return Held::Boolean;
  if (c.floats.contains(p)) return Held::Float;
  if (c.strings.contains(p)) return Held::String;
  if (c.dates.contains(p) || c.local_times.contains(p) || c.zoned_times.contains(p) || c.local_date_times.contains(p) ||
      c.zoned_date_times.contains(p) || c.durations.contains(p) || c.lists.contains(p) || c.maps.contains(p) ||
      c.bytes.contains(p) || c.composite_properties.contains(p))
    return Held::Other;
  return Held::None;
}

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

// The slabs the tiles wrote, joined in tile order.
Result<std::vector<std::uint32_t>> join_slabs(const mtl::Rc<mtl::Buffer>& slabs, const mtl::Rc<mtl::Buffer>& counts,
                                              std::uint64_t rows, std::uint64_t tiles) {
  const auto* count = static_cast<const std::uint64_t*>(counts->contents());
  std::uint64_t total = 0;
  for (std::uint64_t t = 0; t < tiles; ++t) {
    if (count[t] > std::min(kTileRows, rows - t * kTileRows))
      return types::fail(ErrorCode::CorruptStorage, "device selection count exceeds its tile");
    total += count[t];
  }
  std::vector<std::uint32_t> out(total);
  const auto* slab = static_cast<const std::uint32_t*>(slabs->contents());
  std::uint64_t at = 0;
  for (std::uint64_t t = 0; t < tiles; ++t) {
    if (count[t] != 0) std::memcpy(out.data() + at, slab + t * kTileRows, count[t] * sizeof(std::uint32_t));
    at += count[t];
  }
  return out;
}

// The start rows: labels and layers, then every start predicate, folded
// into one node mask and compacted into ascending rows.
Result<std::vector<std::uint32_t>> select_start_rows(DeviceWork& work,
                                                     const shaders::MetalGraphOperatorPipelines& graph,
                                                     const shaders::MetalNodePipelinePipelines& set,
                                                     const GpuResident& image, const ResidentNodePipelineRequest& q,
                                                     const types::CancellationToken& cancel) {
  const std::uint64_t n = image.node_count;
  if (n > std::uint64_t{UINT32_MAX} + 1) return types::fail(ErrorCode::ResultBudgetExceeded, "node row exceeds u32");
  if (n == 0) return std::vector<std::uint32_t>{};
  mtl::Rc<mtl::Buffer> mask = QV_TRY(node_selection_mask(work, graph, image, q.labels, q.layers));
  const BoundColumn none = QV_TRY(work.column(std::nullopt, tensor::DType::I64));
  for (const execution::ResidentI64Predicate& p : q.predicates) {
    // An absent column passes no row: the kernel sees no value at any row.
    const IntegerColumn* c = integer_column(image, p.property);
    BoundColumn values = none, validity = none;
    if (c != nullptr && c->values && c->validity) {
      values = QV_TRY(work.column(c->values, tensor::DType::I64));
      validity = QV_TRY(work.column(c->validity, tensor::DType::U8));
    }
    const CompareArgs args{n, values.count, validity.count, p.operand, static_cast<std::uint32_t>(p.operation)};
    work.dispatch(set[NodePipelineKernel::MaskCompare], {values, validity, mask}, args, n);
  }
  const std::uint64_t tiles = tiles_of(n, kTileRows);
  mtl::Rc<mtl::Buffer> slabs = QV_TRY(work.scratch(4 * n));
  mtl::Rc<mtl::Buffer> counts = QV_TRY(work.scratch(8 * tiles));
  work.dispatch(set[NodePipelineKernel::TileCollect], {mask, slabs, counts}, TileArgs{n, kTileRows, tiles}, tiles,
                kTileGroup);
  QV_CHECK(work.run());
  QV_CHECK(poll(cancel));
  return join_slabs(slabs, counts, n, tiles);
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
  return join_slabs(slabs, counts, n, tiles);
}

Result<BoundColumn> upload_rows(DeviceWork& work, std::span<const std::uint32_t> rows) {
  mtl::Rc<mtl::Buffer> b = QV_TRY(work.upload(std::as_bytes(rows)));
  return BoundColumn{std::move(b), 0, rows.size()};
}

// The key a row sorts by within one order key, as an i64 whose signed
// order is the host's order of the values (descending keys inverted);
// absent where the row has no value.
struct OrderKey {
  tensor::Tensor values;
  tensor::Tensor validity;
};

Result<OrderKey> order_key(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set, const GpuResident& image,
                           const execution::ResidentNodeOrder& key, const BoundColumn& rows) {
  const tensor::MetalDevice& device = work.device();
  const std::uint64_t n = rows.count;
  OrderKey out{QV_TRY(device_column(device, n, tensor::DType::I64, "quorvanta pipeline order keys")),
               QV_TRY(device_column(device, n, tensor::DType::U8, "quorvanta pipeline order validity"))};
  const BoundColumn dest = QV_TRY(work.column(out.values, tensor::DType::I64));
  const BoundColumn valid = QV_TRY(work.column(out.validity, tensor::DType::U8));
  const UploadedPropertyColumns& c = image.node_properties;
  const std::int64_t flip = key.descending ? -1 : 0;
  const auto gather = [&](NodePipelineKernel kernel, const OptTensor& values, tensor::DType dtype,
                          const OptTensor& validity) -> Result<void> {
    const BoundColumn v = QV_TRY(work.column(values, dtype));
    const BoundColumn ok = QV_TRY(work.column(validity, tensor::DType::U8));
    work.dispatch(set[kernel], {rows, v, ok, dest, valid}, GatherArgs{n, v.count, ok.count, flip}, n);
    return {};
  };
  switch (held(image, key.property)) {
    case Held::Integer: {
      const IntegerColumn& col = c.integers.at(key.property);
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
    default: return types::fail(ErrorCode::Internal, "device pipeline order key was admitted without its column");
  }
  QV_CHECK(work.run());
  return out;
}

// ORDER BY: stable passes from the least significant key, so that ties
// keep the stream's order, as the host's lexicographic order with the row
// position last gives.
Result<std::vector<std::uint32_t>> order_rows(DeviceWork& work, const shaders::MetalNodePipelinePipelines& set,
                                              const GpuResident& image, const ResidentNodePipelineRequest& q,
                                              std::vector<std::uint32_t> rows, std::uint64_t keep,
                                              const types::CancellationToken& cancel) {
  const std::uint64_t n = rows.size();
  if (n <= 1) return rows;
  const tensor::MetalDevice& device = work.device();
  const tensor::Device tensor_device = tensor::Device::metal(device);
  const BoundColumn bound = QV_TRY(upload_rows(work, rows));
  // A property no column holds is null at every row: its pass would keep
  // the order.
  std::vector<const execution::ResidentNodeOrder*> keys;
  for (const execution::ResidentNodeOrder& o : q.orders)
    if (held(image, o.property) != Held::None) keys.push_back(&o);
  if (keys.empty()) return rows;
  std::optional<tensor::Tensor> positions;
  if (keys.size() == 1 && keep >= 1 && keep <= kTopKRows) {
    // A small page of one key: the first rows of its stable order only.
    const OrderKey key = QV_TRY(order_key(work, set, image, *keys.front(), bound));
    positions = QV_TRY(stable_nullable_integer_order(key.values, key.validity, false, keys.front()->nulls_first, keep,
                                                     tensor_device, cancel));
  } else {
    positions = QV_TRY(frame::iota_i64(device, n, "quorvanta pipeline order positions"));
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
      const OrderKey key = QV_TRY(order_key(work, set, image, **it, bound));
      positions = QV_TRY(metal_stable_radix_argsort_from_positions(key.values, key.validity, *positions, false, true,
                                                                   (*it)->nulls_first, tensor_device, cancel));
    }
  }
  const tensor::Tensor uploaded =
      QV_TRY(upload_column<std::uint32_t>(device, rows, tensor::DType::U32, "quorvanta pipeline rows"));
  return read_column<std::uint32_t>(QV_TRY(device_index_select(uploaded, *positions)));
}

// The selected, filtered, ordered and paged start rows.
Result<std::vector<std::uint32_t>> select_rows(const tensor::MetalDevice& device, const GpuResident& image,
                                               const ResidentNodePipelineRequest& q,
                                               const types::CancellationToken& cancel) {
  QV_CHECK(poll(cancel));
  const shaders::MetalGraphOperatorPipelines graph = QV_TRY(graph_pipelines(device));
  const shaders::MetalNodePipelinePipelines set = QV_TRY(node_pipelines(device));
  DeviceWork work(device);
  std::vector<std::uint32_t> rows = QV_TRY(select_start_rows(work, graph, set, image, q, cancel));
  for (const execution::ResidentPropertyFilterProgram& program : q.property_filters) {
    const BoundColumn bound = QV_TRY(upload_rows(work, rows));
    const std::vector<BoundColumn> nodes{bound};
    mtl::Rc<mtl::Buffer> truth =
        QV_TRY(evaluate_property_filter(work, graph, image, nodes, rows.size(), program, cancel));
    if (!rows.empty()) rows = QV_TRY(keep_true(work, set, bound, truth));
    QV_CHECK(poll(cancel));
  }
  const std::uint64_t total = rows.size();
  const std::uint64_t skip = std::min(q.offset, total);
  const std::uint64_t take = std::min(q.limit, total - skip);
  if (take > q.max_output_rows) return types::fail(ErrorCode::ResultBudgetExceeded, "query row budget exceeded");
  if (!q.orders.empty() && take == 0) rows.clear();
  if (!q.orders.empty() && take != 0)
    rows = QV_TRY(order_rows(work, set, image, q, std::move(rows), skip + take, cancel));
  if (skip != 0 || take != rows.size()) {
    // The rows are all of them, or (ordered) the first skip + take, or none.
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(skip, rows.size())));
    rows.resize(std::min<std::uint64_t>(take, rows.size()));
  }
  QV_CHECK(poll(cancel));
  return rows;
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

}  // namespace

Result<void> admit_device_node_pipeline(const GpuResident& image, const ResidentNodePipelineRequest& q) {
  if (q.mutation) return types::fail(refused("write programs"));
  if (q.expansion || !q.continuations.empty() || q.correlated_optional)
    return types::fail(refused("relationship expansions"));
  if (q.initial_optional) return types::fail(refused("an OPTIONAL start"));
  if (q.relationship_null_filter) return types::fail(refused("relationship null filters"));
  if (q.value_matrix) return types::fail(refused("value matrices"));
  for (const auto& p : q.predicates) QV_CHECK(admit_integer_read(image, p.binding, p.property, "integer predicates"));
  using I = execution::ResidentPropertyFilterInstruction;
  for (const auto& program : q.property_filters) {
    for (const auto& ins : program.instructions) {
      const auto& v = ins.instruction;
      if (const auto* t = std::get_if<I::IsNull>(&v)) {
        if (!is_start(t->binding)) return types::fail(refused("property filters of another node"));
      } else if (const auto* s = std::get_if<I::CompareString>(&v)) {
        if (!is_start(s->binding)) return types::fail(refused("property filters of another node"));
      } else if (!std::holds_alternative<I::And>(v) && !std::holds_alternative<I::Or>(v) &&
                 !std::holds_alternative<I::Not>(v)) {
        return types::fail(refused("property filters beyond null tests, string predicates and their logic"));
      }
    }
  }
  for (const auto& o : q.orders) {
    if (!is_start(o.binding)) return types::fail(refused("order keys of another node"));
    const Held h = held(image, o.property);
    if (h != Held::Integer && h != Held::Boolean && h != Held::Float && h != Held::None)
      return types::fail(refused("order keys other than integer, Boolean and float columns"));
  }
  for (const auto& p : q.integer_projections)
    QV_CHECK(admit_integer_read(image, p.binding, p.property, "integer projections"));
  for (const auto& p : q.property_null_projections) {
    if (!is_start(p.binding)) return types::fail(refused("null projections of another node"));
    if (p.property) QV_CHECK(admit_integer_read(image, p.binding, *p.property, "null projections"));
  }
  return {};
}

Result<void> admit_device_node_group_pipeline(const GpuResident& image, const ResidentNodeGroupPipelineRequest& r) {
  QV_CHECK(admit_device_node_pipeline(image, r.pipeline));
  if (r.distinct_relationships) return types::fail(refused("distinct relationship counts"));
  if (r.string_key || r.string_value) return types::fail(refused("string grouping keys and values"));
  if (r.float_value) return types::fail(refused("float aggregate values"));
  if (r.distinct_values) return types::fail(refused("distinct value counts"));
  if (!r.value && r.aggregate != execution::ResidentGroupAggregate::CountRows)
    return types::fail(refused("a value aggregate without its value"));
  if (r.key) QV_CHECK(admit_integer_read(image, r.key->binding, r.key->property, "grouping keys"));
  if (r.value) QV_CHECK(admit_integer_read(image, r.value->binding, r.value->property, "aggregate values"));
  return {};
}

Result<std::uint64_t> device_node_pipeline_scratch_bytes(const ResidentNodePipelineRequest& q, std::uint64_t node_rows,
                                                         std::uint64_t relationship_rows) {
  const std::uint64_t rows = QV_TRY(q.maximum_pipeline_rows(node_rows, relationship_rows));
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

Result<ResidentNodePipelineResult> device_node_pipeline(const tensor::MetalDevice& device, const GpuResident& image,
                                                        const ResidentNodePipelineRequest& q,
                                                        const types::CancellationToken& cancel) {
  QV_CHECK(q.validate_mutation());
  QV_CHECK(admit_device_node_pipeline(image, q));
  ResidentNodePipelineResult out;
  out.start_rows = QV_TRY(select_rows(device, image, q, cancel));
  const std::uint64_t n = out.start_rows.size();
  if (q.integer_projections.empty() && q.property_null_projections.empty()) return out;
  const shaders::MetalNodePipelinePipelines set = QV_TRY(node_pipelines(device));
  DeviceWork work(device);
  const BoundColumn rows = QV_TRY(upload_rows(work, out.start_rows));
  out.integer_projections.reserve(q.integer_projections.size());
  for (const execution::ResidentI64Projection& p : q.integer_projections) {
    execution::ResidentI64Column c{p.binding, p.property, std::vector<std::int64_t>(n, 0),
                                   std::vector<std::uint8_t>(n, 0)};
    QV_CHECK(gather_integers(work, set, integer_column(image, p.property), rows, c.values.data(), c.valid.data()));
    out.integer_projections.push_back(std::move(c));
  }
  out.property_null_projections.reserve(q.property_null_projections.size());
  std::vector<std::int64_t> scratch_values(q.property_null_projections.empty() ? 0 : n);
  for (const execution::ResidentPropertyNullProjection& p : q.property_null_projections) {
    execution::ResidentBooleanColumn c{p.binding, p.property, p.negated,
                                       std::vector<std::uint8_t>(n, p.negated ? 0 : 1)};
    if (p.property) {
      QV_CHECK(
          gather_integers(work, set, integer_column(image, *p.property), rows, scratch_values.data(), c.values.data()));
      // The validity is IS NOT NULL; IS NULL is its complement.
      if (!p.negated)
        for (std::uint8_t& v : c.values) v = v != 0 ? 0 : 1;
    }
    out.property_null_projections.push_back(std::move(c));
  }
  QV_CHECK(poll(cancel));
  return out;
}

Result<std::vector<std::vector<execution::ResidentGroup>>> device_node_group_pipelines(
    const tensor::MetalDevice& device, const execution::DeviceMemoryGovernor& governor,
    const std::shared_ptr<const GpuResident>& image, std::span<const ResidentNodeGroupPipelineRequest* const> requests,
    const types::CancellationToken& cancel) {
  using Agg = execution::ResidentGroupAggregate;
  if (requests.empty()) return std::vector<std::vector<execution::ResidentGroup>>{};
  for (const ResidentNodeGroupPipelineRequest* r : requests) QV_CHECK(admit_device_node_group_pipeline(*image, *r));
  const ResidentNodePipelineRequest& pipeline = requests.front()->pipeline;
  QV_CHECK(pipeline.validate_mutation());
  const std::vector<std::uint32_t> rows = QV_TRY(select_rows(device, *image, pipeline, cancel));
  const std::uint64_t n = rows.size();
  std::vector<std::vector<execution::ResidentGroup>> out;
  out.reserve(requests.size());
  for (const ResidentNodeGroupPipelineRequest* r : requests) {
    std::vector<execution::ResidentGroup> groups;
    if (!r->key && (r->aggregate == Agg::CountRows || n == 0)) {
      // One group over every row; without rows it holds no value.
      std::optional<types::ScalarValue> value;
      if (r->aggregate == Agg::CountRows) value = types::ScalarValue::integer(static_cast<std::int64_t>(n));
      else if (r->aggregate == Agg::CountValues || r->aggregate == Agg::Sum) value = types::ScalarValue::integer(0);
      groups.push_back(execution::ResidentGroup{std::nullopt, std::move(value), n, std::nullopt});
    } else {
      execution::ResidentIntegerGroupRequest g;
      g.rows = rows;
      g.project = image->project;
      g.aggregate = r->aggregate;
      g.standard_deviation = r->square_root;
      if (r->key) {
        g.key_property = r->key->property;
      } else {
        // Without a key every row is in the null key's group: a property
        // the image holds nowhere reads null at every row.
        g.key_property = types::PropertyId(UINT64_MAX);
        if (held(*image, g.key_property) != Held::None)
          return types::fail(refused("a keyless aggregate over an image that holds every property id"));
      }
      g.value_property = r->value ? r->value->property : g.key_property;
      const DeviceOperatorScope scope{device, governor, image->project, image};
      groups = QV_TRY(device_group_node_i64(scope, g, cancel));
    }
    if (groups.size() > r->max_output_rows)
      return types::fail(ErrorCode::ResultBudgetExceeded, "resident grouping exceeded the result row budget");
    out.push_back(std::move(groups));
  }
  return out;
}

}  // namespace qv::gpu
