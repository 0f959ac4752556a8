#include "gpu/metal/device_vectors.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "execution/backend/resident_vectors.h"
#include "graph/index/vector/vector_types.h"
#include "graph/persistent/id_rows.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/device_work.h"
#include "gpu/metal/node_selection.h"
#include "gpu/shaders/graph_operator_pipelines.h"
#include "gpu/shaders/vector_pipelines.h"
#include "types/parallel.h"
#include "types/saturating.h"

namespace qv::gpu {

using types::ErrorCode;
using types::fail;
using types::Result;
using shaders::VectorKernel;

namespace {

// The argument records of the vector kernels, laid out as the text lays
// out its own.
struct RowMaskArgs {
  std::uint64_t row_count;
  std::uint64_t present_count;
  std::uint64_t entity_row_count;
  std::uint64_t active_count;
  std::uint64_t filter_count;
  std::uint64_t node_count;
  std::uint64_t edge_active_count;
  std::uint64_t edge_layer_count;
  std::uint64_t edge_type_count;
  std::uint64_t edge_source_count;
  std::uint64_t edge_target_count;
  std::uint32_t relationships;
  std::uint32_t use_filter;
  std::uint32_t layers;
  std::uint32_t pad;
};

struct ScoreArgs {
  std::uint64_t row_count;
  std::uint64_t mask_count;
  std::uint64_t value_count;
  std::uint64_t dimension;
  std::uint32_t dtype;
  std::uint32_t euclidean;
};

struct L2Args {
  std::uint64_t rows;
  std::uint64_t dimension;
};

struct AssignArgs {
  std::uint64_t rows;
  std::uint64_t dimension;
  std::uint64_t centroids;
};

types::Error profile_mismatch(std::string_view message) {
  return types::Error(ErrorCode::EmbeddingProfileMismatch, std::string(message));
}

Result<shaders::MetalVectorPipelines> vector_pipelines(const tensor::MetalDevice& device) {
  auto p = shaders::metal_vector_pipelines(device);
  if (!p) return fail(tensor::tensor_error(p.error()));
  return std::move(*p);
}

// The k best marked rows under the reference's order. A distance's root is
// taken before it is ranked, as the reference ranks it. False when a row is
// marked damaged (2).
bool best_hits(std::vector<graph::VectorHit>& hits, const std::uint8_t* mask, const float* sums,
               const std::int64_t* order_keys, std::uint64_t rows, std::uint64_t k, bool euclidean) {
  const execution::VectorHitOrder better{euclidean};
  hits.clear();
  hits.reserve(std::min(k, rows));
  bool damaged = false;
  for (std::uint64_t j = 0; j < rows; ++j) {
    if (mask[j] != 1) {
      damaged = damaged || mask[j] > 1;
      continue;
    }
    const std::uint64_t id = static_cast<std::uint64_t>(order_keys[j]) ^ 0x8000000000000000ull;
    const graph::VectorHit hit{id, euclidean ? std::sqrt(sums[j]) : sums[j]};
    execution::keep_best_hit(hits, hit, k, better);
  }
  std::sort_heap(hits.begin(), hits.end(), better);
  return !damaged;
}

// The same over a large column: each slice's k best at once, then the k
// best of those. The order is a strict total one (ids are unique within a
// column), so the k best are the same set in the same order.
constexpr std::uint64_t kSliceRows = std::uint64_t{1} << 16;

Result<void> best_hits_sliced(std::vector<graph::VectorHit>& hits, std::vector<std::vector<graph::VectorHit>>& slices,
                              const std::uint8_t* mask, const float* sums, const std::int64_t* order_keys,
                              std::uint64_t rows, std::uint64_t k, bool euclidean) {
  const auto damaged = [] {
    return fail(ErrorCode::CorruptStorage, "Metal vector search read a damaged flag, layer or label byte");
  };
  if (rows <= kSliceRows) {
    if (!best_hits(hits, mask, sums, order_keys, rows, k, euclidean)) return damaged();
    return {};
  }
  const std::uint64_t count = (rows + kSliceRows - 1) / kSliceRows;
  if (slices.size() < count) slices.resize(count);
  std::atomic<bool> sound{true};
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, count, 1), [&](const tbb::blocked_range<std::uint64_t>& r) {
    for (std::uint64_t i = r.begin(); i < r.end(); ++i) {
      const std::uint64_t first = i * kSliceRows;
      if (!best_hits(slices[i], mask + first, sums + first, order_keys + first, std::min(kSliceRows, rows - first), k,
                     euclidean))
        sound.store(false, std::memory_order_relaxed);
    }
  });
  if (!sound.load()) return damaged();
  hits.clear();
  for (std::uint64_t i = 0; i < count; ++i) hits.insert(hits.end(), slices[i].begin(), slices[i].end());
  const execution::VectorHitOrder better{euclidean};
  const std::uint64_t kept = std::min<std::uint64_t>(k, hits.size());
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(kept), hits.end(), better);
  hits.resize(kept);
  return {};
}

// Host matrices are checked and copied a slice per worker: both are one
// pass over memory, which one thread does not saturate.
constexpr std::uint64_t kSliceFloats = std::uint64_t{1} << 20;

bool all_finite(std::span<const float> values) {
  const std::uint64_t count = (values.size() + kSliceFloats - 1) / kSliceFloats;
  std::atomic<bool> finite{true};
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, count, 1), [&](const tbb::blocked_range<std::uint64_t>& r) {
    for (std::uint64_t i = r.begin(); i < r.end(); ++i) {
      const auto slice =
          values.subspan(i * kSliceFloats, std::min<std::uint64_t>(kSliceFloats, values.size() - i * kSliceFloats));
      if (!std::all_of(slice.begin(), slice.end(), [](float x) { return std::isfinite(x); }))
        finite.store(false, std::memory_order_relaxed);
    }
  });
  return finite.load(std::memory_order_relaxed);
}

void copy_in_slices(float* to, std::span<const float> from) {
  const std::uint64_t count = (from.size() + kSliceFloats - 1) / kSliceFloats;
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, count, 1), [&](const tbb::blocked_range<std::uint64_t>& r) {
    for (std::uint64_t i = r.begin(); i < r.end(); ++i) {
      const std::uint64_t first = i * kSliceFloats;
      std::memcpy(to + first, from.data() + first, 4 * std::min<std::uint64_t>(kSliceFloats, from.size() - first));
    }
  });
}

// One byte per vector row: 1 where the search may score the row.
Result<mtl::Rc<mtl::Buffer>> candidate_mask(DeviceWork& work, const shaders::MetalVectorPipelines& pipelines,
                                            const GpuResident& image, const VectorColumn& column,
                                            const execution::ResidentVectorQuery& query, bool relationships) {
  const std::uint64_t rows = column.rows;
  const auto graph = shaders::metal_graph_operator_pipelines(work.device());
  if (!graph) return fail(tensor::tensor_error(graph.error()));
  // A node column's search reads no relationship column, so the node part
  // of the image's proof is enough; a relationship column's needs both.
  const mtl::Rc<mtl::Buffer> nodes = QV_TRY(node_selection_mask(work, *graph, image, {}, query.layers, !relationships));
  const BoundColumn present = QV_TRY(work.column(column.present, tensor::DType::U8));
  const BoundColumn entity_rows = QV_TRY(work.column(column.entity_rows, tensor::DType::U32));
  const BoundColumn active = QV_TRY(work.column(column.active, tensor::DType::U8));
  BoundColumn edge_active, edge_layers, edge_types, edge_sources, edge_targets;
  if (relationships) {
    edge_active = QV_TRY(work.column(image.edge_active, tensor::DType::U8));
    edge_layers = QV_TRY(work.column(image.edge_layers, tensor::DType::U8));
    edge_types = QV_TRY(work.column(image.edge_types, tensor::DType::I64));
    edge_sources = QV_TRY(work.column(image.edge_sources, tensor::DType::U32));
    edge_targets = QV_TRY(work.column(image.edge_targets, tensor::DType::U32));
  } else {
    edge_active = edge_layers = edge_types = edge_sources = edge_targets =
        QV_TRY(work.column(std::nullopt, tensor::DType::U8));
  }
  // The filter's own rows: ids the column has no row for name nothing, a
  // repeated id names its row again.
  mtl::Rc<mtl::Buffer> filter = QV_TRY(work.scratch(query.entity_filter ? rows : 1));
  if (query.entity_filter) {
    auto* f = static_cast<std::uint8_t*>(filter->contents());
    std::fill_n(f, rows, std::uint8_t{0});
    for (const std::uint64_t id : *query.entity_filter) {
      const std::uint32_t* row = column.positions.get(graph::id_row_key(id));
      if (row != nullptr && *row < rows) f[*row] = 1;
    }
  }
  mtl::Rc<mtl::Buffer> mask = QV_TRY(work.scratch(rows));
  const RowMaskArgs args{rows,
                         present.count,
                         entity_rows.count,
                         active.count,
                         query.entity_filter ? rows : 0,
                         image.node_count,
                         edge_active.count,
                         edge_layers.count,
                         edge_types.count,
                         edge_sources.count,
                         edge_targets.count,
                         relationships ? 1u : 0u,
                         query.entity_filter ? 1u : 0u,
                         query.layers.bits,
                         0};
  work.dispatch(
      pipelines[VectorKernel::RowMask],
      {present, entity_rows, active, filter, nodes, edge_active, edge_layers, edge_sources, edge_targets, mask}, args,
      rows);
  return mask;
}

}  // namespace

Result<execution::ResidentVectorSearchResult> device_search_vectors(const tensor::MetalDevice& device,
                                                                    const execution::DeviceMemoryGovernor& governor,
                                                                    const VectorSearchImage& source,
                                                                    const execution::ResidentVectorQuery& query,
                                                                    const types::CancellationToken& cancel) {
  const GpuResident& image = source.image;
  if (query.approximate)
    return fail(ErrorCode::IndexUnavailable, "device exact vector search was asked for an IVF-PQ physical plan");
  auto it = image.vector_columns.find(query.property);
  if (it == image.vector_columns.end()) return fail(ErrorCode::IndexUnavailable, "vector column is not resident");
  const VectorColumn& column = it->second;
  const auto& profile = source.profile;
  if (!profile) return fail(profile_mismatch("resident vector column has no embedding profile"));
  if (profile->dimension != column.dimension || static_cast<std::uint8_t>(profile->dtype) != column.dtype ||
      static_cast<std::uint8_t>(profile->similarity) != column.similarity)
    return fail(profile_mismatch("resident vector column and embedding profile differ"));
  QV_CHECK(execution::validate_vector_queries(query, column.dimension));
  const bool relationships = query.property.value == execution::kRelationshipEmbeddingProperty;
  const std::uint64_t rows = column.rows;
  const std::uint64_t d = column.dimension;
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(rows, d, &cells))
    return fail(ErrorCode::CorruptStorage, "resident vector column shape overflow");
  // The filter, the mask and one query's sums, with the node mask.
  const execution::ScratchReservation scratch = QV_TRY(
      governor.reserve_scratch(types::sat_add(types::sat_add(types::sat_mul(rows, 6), image.node_count), 4 * d)));

  const auto similarity = static_cast<graph::Similarity>(column.similarity);
  const bool euclidean = similarity == graph::Similarity::Euclidean;
  const shaders::MetalVectorPipelines pipelines = QV_TRY(vector_pipelines(device));
  DeviceWork work(device);
  mtl::Rc<mtl::Buffer> mask, sums;
  BoundColumn values, order_keys;
  if (rows != 0) {
    mask = QV_TRY(candidate_mask(work, pipelines, image, column, query, relationships));
    values = QV_TRY(work.column(column.values, column.dtype == static_cast<std::uint8_t>(graph::EmbeddingDType::F16)
                                                   ? tensor::DType::F16
                                                   : tensor::DType::BF16));
    order_keys = QV_TRY(work.column(column.order_keys, tensor::DType::I64));
    if (values.count < interleaved_vector_word_count(rows, d) || order_keys.count < rows)
      return fail(ErrorCode::CorruptStorage, "resident vector column is shorter than its rows");
    QV_CHECK(work.run());
    sums = QV_TRY(work.scratch(4 * rows));
  }
  mtl::Rc<mtl::Buffer> q = QV_TRY(work.scratch(4 * std::max<std::uint64_t>(d, 1)));
  auto* qv = static_cast<float*>(q->contents());

  execution::ResidentVectorSearchResult result;
  result.hits.reserve(query.query_count);
  std::vector<std::vector<graph::VectorHit>> slices;  // kept from query to query
  for (std::uint64_t i = 0; i < query.query_count; ++i) {
    if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
    std::copy_n(query.queries.begin() + static_cast<std::ptrdiff_t>(i * d), d, qv);
    QV_CHECK(execution::prepare_vector_query(similarity, std::span<float>(qv, d)));
    std::vector<graph::VectorHit>& hits = result.hits.emplace_back();
    if (rows == 0) continue;
    const ScoreArgs args{rows, rows, values.count, d, column.dtype, euclidean ? 1u : 0u};
    work.dispatch(pipelines[VectorKernel::Scores], {values, mask, q, sums}, args, (rows + 7) / 8);
    QV_CHECK(work.run());
    QV_CHECK(best_hits_sliced(hits, slices, static_cast<const std::uint8_t*>(mask->contents()),
                              static_cast<const float*>(sums->contents()), order_keys.data<std::int64_t>(), rows,
                              query.k, euclidean));
    if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  }
  result.profile = *profile;
  result.project = query.project;
  result.bookmark = source.bookmark;
  result.similarity = column.similarity;
  return result;
}

Result<std::vector<float>> device_exact_l2(const tensor::MetalDevice& device,
                                           const execution::DeviceMemoryGovernor& governor,
                                           std::span<const float> matrix, std::uint64_t rows, std::uint64_t dimension,
                                           std::span<const float> query, const types::CancellationToken& cancel) {
  std::uint64_t cells;
  if (__builtin_mul_overflow(rows, dimension, &cells))
    return fail(ErrorCode::ResultBudgetExceeded, "matrix shape overflow");
  if (dimension == 0 || dimension != query.size() || cells != matrix.size())
    return fail(ErrorCode::QueryType, "matrix and query dimensions do not match");
  if (!all_finite(matrix) || !all_finite(query)) return fail(ErrorCode::QueryType, "vector coordinates must be finite");
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  if (rows == 0) return std::vector<float>{};
  const execution::ScratchReservation scratch =
      QV_TRY(governor.reserve_scratch(types::sat_mul(4, types::sat_add(types::sat_add(cells, dimension), rows))));
  const shaders::MetalVectorPipelines pipelines = QV_TRY(vector_pipelines(device));
  DeviceWork work(device);
  const mtl::Rc<mtl::Buffer> m = QV_TRY(work.scratch(4 * cells));
  copy_in_slices(static_cast<float*>(m->contents()), matrix);
  const mtl::Rc<mtl::Buffer> q = QV_TRY(work.upload(std::as_bytes(query)));
  const mtl::Rc<mtl::Buffer> out = QV_TRY(work.scratch(4 * rows));
  work.dispatch(pipelines[VectorKernel::ExactL2], {m, q, out}, L2Args{rows, dimension}, rows);
  QV_CHECK(work.run());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const auto* sums = static_cast<const float*>(out->contents());
  return std::vector<float>(sums, sums + rows);
}

Result<std::vector<std::uint32_t>> GpuIvfPqBuildKernel::assign(std::span<const float> rows, std::uint64_t row_count,
                                                               std::uint64_t dimension,
                                                               std::span<const float> centroids,
                                                               std::uint64_t centroid_count) const {
  std::uint64_t row_values = 0;
  std::uint64_t centroid_values = 0;
  if (__builtin_mul_overflow(row_count, dimension, &row_values))
    return fail(ErrorCode::IndexUnavailable, "assignment matrix shape overflow");
  if (__builtin_mul_overflow(centroid_count, dimension, &centroid_values))
    return fail(ErrorCode::IndexUnavailable, "centroid matrix shape overflow");
  const auto finite = [](float x) { return graph::is_finite_f32(x); };
  if (rows.size() != row_values || row_count == 0 || dimension == 0 || centroid_count == 0 ||
      centroids.size() != centroid_values || !std::all_of(rows.begin(), rows.end(), finite) ||
      !std::all_of(centroids.begin(), centroids.end(), finite))
    return fail(ErrorCode::IndexUnavailable, "IVF-PQ assignment matrices are invalid");
  // Centroid numbers beyond u32 have no device word; the reference tells
  // whether one is chosen.
  if (centroid_count - 1 > UINT32_MAX)
    return graph::cpu_ivfpq_build_kernel().assign(rows, row_count, dimension, centroids, centroid_count);
  const shaders::MetalVectorPipelines pipelines = QV_TRY(vector_pipelines(device_));
  DeviceWork work(device_);
  const mtl::Rc<mtl::Buffer> x = QV_TRY(work.upload(std::as_bytes(rows)));
  // Groups of 32 centroids, lane by lane, the last one repeated into the
  // lanes past it.
  constexpr std::uint64_t kLanes = 32;
  const std::uint64_t groups = (centroid_count + kLanes - 1) / kLanes;
  const mtl::Rc<mtl::Buffer> c =
      QV_TRY(work.scratch(types::sat_mul(types::sat_mul(groups, dimension), kLanes * sizeof(float))));
  auto* packed = static_cast<float*>(c->contents());
  for (std::uint64_t g = 0; g < groups; ++g) {
    for (std::uint64_t lane = 0; lane < kLanes; ++lane) {
      const std::uint64_t from = std::min(g * kLanes + lane, centroid_count - 1);
      for (std::uint64_t t = 0; t < dimension; ++t)
        packed[(g * dimension + t) * kLanes + lane] = centroids[from * dimension + t];
    }
  }
  const mtl::Rc<mtl::Buffer> out = QV_TRY(work.scratch(4 * row_count));
  work.dispatch(pipelines[VectorKernel::Assign], {x, c, out}, AssignArgs{row_count, dimension, centroid_count},
                row_count);
  QV_CHECK(work.run());
  const auto* nearest = static_cast<const std::uint32_t*>(out->contents());
  return std::vector<std::uint32_t>(nearest, nearest + row_count);
}

}  // namespace qv::gpu
