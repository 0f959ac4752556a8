// Exact vector search and IVF-PQ builds on the CPU backend.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "execution/cpu/cpu_backend.h"
#include "graph/index/vector/ivfpq_kernel.h"
#include "graph/index/vector/vector_column.h"

namespace qv::execution {

using types::ErrorCode;
using types::Result;

namespace {

using V4 = float __attribute__((vector_size(16)));

types::Error profile_mismatch(std::string_view message) {
  return types::Error(ErrorCode::EmbeddingProfileMismatch, std::string(message));
}

// The IEEE total order as an unsigned key: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::uint32_t total_order_key(float f) noexcept {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return (b & 0x80000000u) != 0 ? ~b : b | 0x80000000u;
}

}  // namespace

Result<void> validate_vector_queries(const ResidentVectorQuery& query, std::uint64_t dimension) {
  std::uint64_t cells = 0;
  const bool ok = query.query_count != 0 && query.k != 0 &&
                  !__builtin_mul_overflow(query.query_count, dimension, &cells) && cells == query.queries.size() &&
                  std::all_of(query.queries.begin(), query.queries.end(), [](float x) { return std::isfinite(x); });
  if (!ok) return types::fail(profile_mismatch("vector query matrix has an invalid shape or coordinate"));
  return {};
}

DecodedVectorRows DecodedVectorRows::decode(const CpuVectorColumn& column) {
  DecodedVectorRows m;
  m.rows = column.entity_ids.len();
  m.dimension = column.dimension;
  const std::uint64_t blocks = (m.rows + kBlock - 1) / kBlock;
  m.values.assign(blocks * m.dimension * kBlock, 0.0f);
  const auto dtype = static_cast<graph::EmbeddingDType>(column.dtype);
  auto words = column.values.iter();
  for (std::uint64_t r = 0; r < m.rows; ++r) {
    float* block = m.values.data() + (r / kBlock) * m.dimension * kBlock + r % kBlock;
    for (std::uint64_t t = 0; t < m.dimension; ++t) {
      const std::uint16_t* w = words.next();
      block[t * kBlock] = w ? graph::word_to_f32(dtype, *w) : 0.0f;
    }
  }
  return m;
}

Result<std::vector<graph::VectorHit>> score_vector_rows(const DecodedVectorRows& matrix, const CpuVectorColumn& rows,
                                                        std::span<const float> query, std::uint64_t k,
                                                        std::span<const std::uint8_t> mask,
                                                        const types::CancellationToken& cancel) {
  constexpr std::uint64_t B = DecodedVectorRows::kBlock;
  if (mask.size() != rows.entity_ids.len())
    return types::fail(ErrorCode::CorruptStorage, "vector visibility mask has an invalid row count");
  const std::uint64_t m = std::min<std::uint64_t>(query.size(), matrix.dimension);
  const bool euclidean = rows.similarity == static_cast<std::uint8_t>(graph::Similarity::Euclidean);
  std::vector<graph::VectorHit> hits;
  const std::uint64_t n = std::min<std::uint64_t>(matrix.rows, mask.size());
  for (std::uint64_t start = 0; start < n; start += B) {
    if (start % 1024 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    bool any = false;
    for (std::uint64_t j = start; j < std::min(n, start + B); ++j) any = any || (mask[j] == 1 && rows.is_active(j));
    if (!any) continue;
    // Each lane is one row, summed in coordinate order from -0 without
    // fused multiply-add: the same bits as a row at a time.
    V4 acc[4];
    for (auto& a : acc) a = V4{-0.0f, -0.0f, -0.0f, -0.0f};
    const float* block = matrix.values.data() + (start / B) * matrix.dimension * B;
    for (std::uint64_t t = 0; t < m; ++t) {
      const float qt = query[t];
      const V4 q = {qt, qt, qt, qt};
      for (int i = 0; i < 4; ++i) {
        V4 x;
        std::memcpy(&x, block + t * B + 4 * i, sizeof(V4));
        if (euclidean) {
          const V4 d = x - q;
          acc[i] += d * d;
        } else {
          acc[i] += x * q;
        }
      }
    }
    for (std::uint64_t j = start; j < std::min(n, start + B); ++j) {
      if (mask[j] != 1 || !rows.is_active(j)) continue;
      const float sum = acc[(j - start) / 4][(j - start) % 4];
      hits.push_back(graph::VectorHit{*rows.entity_id(j), euclidean ? std::sqrt(sum) : sum});
    }
  }
  const auto better = [euclidean](const graph::VectorHit& a, const graph::VectorHit& b) {
    const std::uint32_t ka = total_order_key(a.score), kb = total_order_key(b.score);
    if (ka != kb) return euclidean ? ka < kb : ka > kb;
    return a.entity_id < b.entity_id;
  };
  if (k < hits.size()) {
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(k), hits.end(), better);
    hits.resize(k);
  } else {
    std::sort(hits.begin(), hits.end(), better);
  }
  return hits;
}

Result<ResidentVectorSearchResult> CpuBackend::search_vectors(const ResidentVectorQuery& query,
                                                              const types::CancellationToken& cancel) const {
  if (query.approximate)
    return types::fail(ErrorCode::IndexUnavailable,
                       "CPU resident execution was asked to substitute for an IVF-PQ physical plan");
  auto found = require(query.project);
  if (!found) return types::fail(std::move(found.error()));
  const CpuResident& r = **found;
  auto it = r.vectors.find(query.property);
  if (it == r.vectors.end()) return types::fail(ErrorCode::IndexUnavailable, "vector column is not resident");
  const CpuVectorColumn& column = it->second;
  const auto& profile = r.image->indexes.profile;
  if (!profile) return types::fail(profile_mismatch("resident vector column has no embedding profile"));
  if (profile->dimension != column.dimension || static_cast<std::uint8_t>(profile->dtype) != column.dtype ||
      static_cast<std::uint8_t>(profile->similarity) != column.similarity)
    return types::fail(profile_mismatch("resident vector column and embedding profile differ"));
  QV_CHECK(validate_vector_queries(query, column.dimension));
  const DecodedVectorRows matrix = DecodedVectorRows::decode(column);

  std::vector<std::uint64_t> allowed;
  if (query.entity_filter) {
    allowed = *query.entity_filter;
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  }
  const bool relationships = query.property.value == kRelationshipEmbeddingProperty;
  const std::uint8_t layers = query.layers.bits;
  std::vector<std::uint8_t> mask(column.entity_ids.len(), 0);
  auto ids = column.entity_ids.iter();
  for (std::uint64_t j = 0; j < mask.size(); ++j) {
    const std::uint64_t id = *ids.next();
    if (query.entity_filter && !std::binary_search(allowed.begin(), allowed.end(), id)) continue;
    if (relationships) {
      auto row = graph::stable_id_row(r.edge_rows, id);
      if (!row || !r.edge_is_visible(*row, {}, layers)) continue;
      auto edge = r.active_delete_edge(*row);
      if (!edge) return types::fail(std::move(edge.error()));
      if (!*edge) continue;
      const auto& [edge_id, source, target] = **edge;
      mask[j] = r.node_is_visible(source, {}, layers) && r.node_is_visible(target, {}, layers) ? 1 : 0;
    } else {
      auto row = graph::stable_id_row(r.node_rows, id);
      mask[j] = row && r.node_is_visible(*row, {}, layers) ? 1 : 0;
    }
  }

  ResidentVectorSearchResult result;
  const auto similarity = static_cast<graph::Similarity>(column.similarity);
  std::vector<float> q(column.dimension);
  for (std::uint64_t i = 0; i < query.query_count; ++i) {
    if (cancel.is_cancelled()) return types::fail(backend_cancelled());
    std::copy_n(query.queries.begin() + static_cast<std::ptrdiff_t>(i * column.dimension), column.dimension, q.begin());
    QV_CHECK(prepare_vector_query(similarity, q));
    auto hits = score_vector_rows(matrix, column, q, query.k, mask, cancel);
    if (!hits) return types::fail(std::move(hits.error()));
    result.hits.push_back(std::move(*hits));
  }
  result.profile = *profile;
  result.project = query.project;
  result.bookmark = r.bookmark;
  result.similarity = column.similarity;
  return result;
}

Result<graph::IvfPqIndex> CpuBackend::build_ivf_pq(const graph::VectorIndex& column, const graph::IvfPqConfig& config,
                                                   const types::CancellationToken& cancel) const {
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  auto plan = graph::IvfPqBuildPlan::for_shape(column.len(), column.dimension(), config);
  if (!plan) return types::fail(std::move(plan.error()));
  // The built index is what the build stages; its working buffers are scratch.
  auto staging = governor_.reserve_staging(plan->index_bytes);
  if (!staging) return types::fail(std::move(staging.error()));
  auto scratch = governor_.reserve_scratch(plan->scratch_bytes);
  if (!scratch) return types::fail(std::move(scratch.error()));
  auto index = graph::IvfPqIndex::build_with_kernel_cancellable(column, config, graph::cpu_ivfpq_build_kernel(), cancel);
  { auto released = std::move(*scratch); }
  return index;
}

}  // namespace qv::execution
