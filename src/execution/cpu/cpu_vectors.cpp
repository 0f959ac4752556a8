// Exact vector search and IVF-PQ builds on the CPU backend.

#include <algorithm>
#include <cmath>
#include <cstring>

#include <sys/mman.h>

#include "execution/cpu/cpu_backend.h"
#include "graph/index/vector/ivfpq_kernel.h"
#include "graph/index/vector/vector_column.h"
#include "graph/persistent/id_rows.h"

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

// Zeroed floats; from 2 MiB on an anonymous mapping advised to use huge
// pages (the kernel hands it out zeroed).
std::shared_ptr<float[]> zeroed_floats(std::uint64_t n) {
  constexpr std::uint64_t kHuge = std::uint64_t{2} << 20;
  const std::uint64_t bytes = n * sizeof(float);
  if (bytes >= kHuge) {
    const std::uint64_t mapped = (bytes + kHuge - 1) / kHuge * kHuge;
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      (void)::madvise(p, mapped, MADV_HUGEPAGE);
      return std::shared_ptr<float[]>(static_cast<float*>(p), [mapped](float* q) { ::munmap(q, mapped); });
    }
  }
  return std::shared_ptr<float[]>(new float[n]());
}

constexpr std::size_t kLanes = DecodedVectorRows::kBlock / 4;

template <bool Euclidean>
void block_sums(V4 (&acc)[kLanes], const float* block, const float* query, std::uint64_t m) {
  constexpr std::uint64_t B = DecodedVectorRows::kBlock;
  for (auto& a : acc) a = V4{-0.0f, -0.0f, -0.0f, -0.0f};
  for (std::uint64_t t = 0; t < m; ++t) {
    const float qt = query[t];
    const V4 q = {qt, qt, qt, qt};
    for (std::size_t i = 0; i < kLanes; ++i) {
      V4 x;
      std::memcpy(&x, block + t * B + 4 * i, sizeof(V4));
      if constexpr (Euclidean) {
        const V4 d = x - q;
        acc[i] += d * d;
      } else {
        acc[i] += x * q;
      }
    }
  }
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

namespace {

// Decodes rows [start, end), all in one block, to `block`; the rows' words
// are contiguous in the column.
void decode_rows(float* block, const CpuVectorColumn& column, std::uint64_t start, std::uint64_t end) {
  constexpr std::uint64_t B = DecodedVectorRows::kBlock;
  const std::uint64_t d = column.dimension;
  const auto dtype = static_cast<graph::EmbeddingDType>(column.dtype);
  auto words = column.values.iter_from(start * d);
  for (std::uint64_t r = start; r < end; ++r) {
    for (std::uint64_t t = 0; t < d; ++t) {
      const std::uint16_t* w = words.next();
      block[t * B + r % B] = w ? graph::word_to_f32(dtype, *w) : 0.0f;
    }
  }
}

}  // namespace

DecodedVectorRows DecodedVectorRows::decode(const CpuVectorColumn& column) {
  DecodedVectorRows m;
  m.rows = column.entity_ids.len();
  m.dimension = column.dimension;
  const std::uint64_t blocks = (m.rows + kBlock - 1) / kBlock;
  m.values = zeroed_floats(blocks * m.dimension * kBlock);
  for (std::uint64_t b = 0; b < blocks; ++b)
    decode_rows(m.values.get() + b * m.dimension * kBlock, column, b * kBlock, std::min(m.rows, (b + 1) * kBlock));
  return m;
}

DecodedVectorRows DecodedVectorRows::decode_marked(const CpuVectorColumn& column, std::span<const std::uint8_t> mask) {
  DecodedVectorRows m;
  m.rows = column.entity_ids.len();
  m.dimension = column.dimension;
  const std::uint64_t blocks = (m.rows + kBlock - 1) / kBlock;
  const std::uint64_t n = std::min<std::uint64_t>(m.rows, mask.size());
  m.places.assign(blocks, kAbsent);
  std::uint64_t marked = 0;
  for (std::uint64_t b = 0; b * kBlock < n; ++b) {
    bool any = false;
    for (std::uint64_t j = b * kBlock; j < std::min(n, (b + 1) * kBlock) && !any; ++j)
      any = mask[j] == 1 && column.is_active(j);
    if (any) m.places[b] = marked++;
  }
  m.values = zeroed_floats(marked * m.dimension * kBlock);
  for (std::uint64_t b = 0; b < blocks; ++b)
    if (m.places[b] != kAbsent)
      decode_rows(m.values.get() + m.places[b] * m.dimension * kBlock, column, b * kBlock,
                  std::min(m.rows, (b + 1) * kBlock));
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
  // Ascending scores for distances, descending for similarities; equal
  // scores by ascending entity id (ids are unique within a column).
  const auto better = [euclidean](const graph::VectorHit& a, const graph::VectorHit& b) {
    const std::uint32_t ka = total_order_key(a.score), kb = total_order_key(b.score);
    if (ka != kb) return euclidean ? ka < kb : ka > kb;
    return a.entity_id < b.entity_id;
  };
  std::vector<graph::VectorHit> hits;
  const std::uint64_t n = std::min<std::uint64_t>(matrix.rows, mask.size());
  hits.reserve(std::min(k, n));
  for (std::uint64_t start = 0; start < n; start += B) {
    if (start % 1024 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    bool any = false;
    for (std::uint64_t j = start; j < std::min(n, start + B); ++j) any = any || (mask[j] == 1 && rows.is_active(j));
    if (!any) continue;
    // Each lane is one row, summed in coordinate order from -0 without
    // fused multiply-add: the same bits as a row at a time.
    V4 acc[kLanes];
    const float* block = matrix.block(start / B);
    if (block == nullptr) return types::fail(ErrorCode::Internal, "vector rows to score were not decoded");
    if (euclidean) block_sums<true>(acc, block, query.data(), m);
    else block_sums<false>(acc, block, query.data(), m);
    for (std::uint64_t j = start; j < std::min(n, start + B); ++j) {
      if (mask[j] != 1 || !rows.is_active(j)) continue;
      const float sum = acc[(j - start) / 4][(j - start) % 4];
      const graph::VectorHit hit{*rows.entity_id(j), euclidean ? std::sqrt(sum) : sum};
      // The k best under a strict total order: the worst kept hit on top.
      if (hits.size() < k) {
        hits.push_back(hit);
        std::push_heap(hits.begin(), hits.end(), better);
      } else if (better(hit, hits.front())) {
        std::pop_heap(hits.begin(), hits.end(), better);
        hits.back() = hit;
        std::push_heap(hits.begin(), hits.end(), better);
      }
    }
  }
  std::sort_heap(hits.begin(), hits.end(), better);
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
  std::vector<std::uint64_t> allowed;
  if (query.entity_filter) {
    allowed = *query.entity_filter;
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  }
  const bool relationships = query.property.value == kRelationshipEmbeddingProperty;
  const std::uint8_t layers = query.layers.bits;
  const auto visible = [&](std::uint64_t id) -> Result<bool> {
    if (relationships) {
      auto row = graph::stable_id_row(r.edge_rows, id);
      if (!row || !r.edge_is_visible(*row, {}, layers)) return false;
      auto edge = r.active_delete_edge(*row);
      if (!edge) return types::fail(std::move(edge.error()));
      if (!*edge) return false;
      const auto& [edge_id, source, target] = **edge;
      return r.node_is_visible(source, {}, layers) && r.node_is_visible(target, {}, layers);
    }
    auto row = graph::stable_id_row(r.node_rows, id);
    return row && r.node_is_visible(*row, {}, layers);
  };
  std::vector<std::uint8_t> mask(column.entity_ids.len(), 0);
  if (query.entity_filter) {
    // Only the candidates' own rows: a small candidate set costs its size.
    for (const std::uint64_t id : allowed) {
      const std::uint64_t* row = column.rows_by_entity.get(graph::id_row_key(id));
      if (row == nullptr || *row >= mask.size() || column.entity_id(*row) != id) continue;
      auto shown = visible(id);
      if (!shown) return types::fail(std::move(shown.error()));
      mask[*row] = *shown ? 1 : 0;
    }
  } else {
    auto ids = column.entity_ids.iter();
    for (std::uint64_t j = 0; j < mask.size(); ++j) {
      auto shown = visible(*ids.next());
      if (!shown) return types::fail(std::move(shown.error()));
      mask[j] = *shown ? 1 : 0;
    }
  }
  const DecodedVectorRows matrix = DecodedVectorRows::decode_marked(column, mask);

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
  auto index =
      graph::IvfPqIndex::build_with_kernel_cancellable(column, config, graph::cpu_ivfpq_build_kernel(), cancel);
  { auto released = std::move(*scratch); }
  return index;
}

}  // namespace qv::execution
