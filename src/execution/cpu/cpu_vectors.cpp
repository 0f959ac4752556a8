// Exact vector search and IVF-PQ builds on the CPU backend.

#include <algorithm>
#include <cmath>
#include <cstring>

#include <sys/mman.h>

#include "execution/backend/resident_vectors.h"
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

namespace {

// Decodes rows [start, end), all in one block, to `block`; the rows' words
// are contiguous in the column.
void decode_rows(float* block, const ResidentVectorColumn& column, std::uint64_t start, std::uint64_t end) {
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

DecodedVectorRows DecodedVectorRows::decode(const ResidentVectorColumn& column) {
  DecodedVectorRows m;
  m.rows = column.entity_ids.len();
  m.dimension = column.dimension;
  const std::uint64_t blocks = (m.rows + kBlock - 1) / kBlock;
  m.values = zeroed_floats(blocks * m.dimension * kBlock);
  for (std::uint64_t b = 0; b < blocks; ++b)
    decode_rows(m.values.get() + b * m.dimension * kBlock, column, b * kBlock, std::min(m.rows, (b + 1) * kBlock));
  return m;
}

namespace {

// Whether block b holds an active row that `mask` marks 1; n = the rows
// both cover.
bool block_marked(const ResidentVectorColumn& column, std::span<const std::uint8_t> mask, std::uint64_t n,
                  std::uint64_t b) {
  constexpr std::uint64_t B = DecodedVectorRows::kBlock;
  for (std::uint64_t j = b * B; j < std::min(n, (b + 1) * B); ++j)
    if (mask[j] == 1 && column.is_active(j)) return true;
  return false;
}

}  // namespace

std::uint64_t DecodedVectorRows::marked_blocks(const ResidentVectorColumn& column, std::span<const std::uint8_t> mask) {
  const std::uint64_t n = std::min<std::uint64_t>(column.entity_ids.len(), mask.size());
  std::uint64_t marked = 0;
  for (std::uint64_t b = 0; b * kBlock < n; ++b) marked += block_marked(column, mask, n, b) ? 1 : 0;
  return marked;
}

std::optional<std::uint64_t> DecodedVectorRows::bytes_of(std::uint64_t decoded, std::uint64_t dimension,
                                                         std::uint64_t table) {
  std::uint64_t floats = 0, bytes = 0, table_bytes = 0;
  if (__builtin_mul_overflow(decoded, dimension, &floats) || __builtin_mul_overflow(floats, kBlock, &floats) ||
      __builtin_mul_overflow(floats, sizeof(float), &bytes) ||
      __builtin_mul_overflow(table, sizeof(std::uint64_t), &table_bytes) ||
      __builtin_add_overflow(bytes, table_bytes, &bytes))
    return std::nullopt;
  return bytes;
}

DecodedVectorRows DecodedVectorRows::decode_marked(const ResidentVectorColumn& column,
                                                   std::span<const std::uint8_t> mask,
                                                   std::vector<std::uint64_t> places) {
  DecodedVectorRows m;
  m.rows = column.entity_ids.len();
  m.dimension = column.dimension;
  const std::uint64_t blocks = (m.rows + kBlock - 1) / kBlock;
  const std::uint64_t n = std::min<std::uint64_t>(m.rows, mask.size());
  m.places = std::move(places);
  m.places.assign(blocks, kAbsent);
  std::uint64_t marked = 0;
  for (std::uint64_t b = 0; b * kBlock < n; ++b)
    if (block_marked(column, mask, n, b)) m.places[b] = marked++;
  m.values = zeroed_floats(marked * m.dimension * kBlock);
  for (std::uint64_t b = 0; b < blocks; ++b)
    if (m.places[b] != kAbsent)
      decode_rows(m.values.get() + m.places[b] * m.dimension * kBlock, column, b * kBlock,
                  std::min(m.rows, (b + 1) * kBlock));
  return m;
}

std::shared_ptr<DecodedVectorCache> DecodedVectorCache::successor() const {
  return governor_ ? std::make_shared<DecodedVectorCache>(*governor_) : std::make_shared<DecodedVectorCache>();
}

std::shared_ptr<const DecodedVectorRows> DecodedVectorCache::kept() const {
  types::LockGuard lock(mutex_);
  return rows_;
}

bool DecodedVectorCache::earned(std::uint64_t decoded, std::uint64_t blocks) noexcept {
  const std::uint64_t before = decoded_.fetch_add(decoded, std::memory_order_relaxed);
  return before >= blocks || decoded >= blocks - before;
}

Result<std::shared_ptr<const DecodedVectorRows>> DecodedVectorCache::keep(const ResidentVectorColumn& column,
                                                                          const types::CancellationToken& cancel) {
  constexpr std::uint64_t B = DecodedVectorRows::kBlock;
  types::LockGuard build(build_);
  if (auto made = kept()) return made;
  if (!governor_) return nullptr;
  DecodedVectorRows m;
  m.rows = column.entity_ids.len();
  m.dimension = column.dimension;
  const std::uint64_t blocks = (m.rows + B - 1) / B;
  const auto bytes = DecodedVectorRows::bytes_of(blocks, m.dimension, 0);
  if (!bytes) return nullptr;
  auto reservation = governor_->reserve_shared(SharedMemoryClass::GraphMemory, *bytes);
  if (!reservation) return nullptr;
  m.values = zeroed_floats(blocks * m.dimension * B);
  for (std::uint64_t b = 0; b < blocks; ++b) {
    if (b % 32 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    decode_rows(m.values.get() + b * m.dimension * B, column, b * B, std::min(m.rows, (b + 1) * B));
  }
  // Declared after the reservation, the rows are freed before its bytes go back.
  struct Kept {
    SharedMemoryReservation reservation;
    DecodedVectorRows rows;
  };
  auto whole = std::make_shared<const Kept>(Kept{std::move(*reservation), std::move(m)});
  std::shared_ptr<const DecodedVectorRows> made(whole, &whole->rows);
  types::LockGuard lock(mutex_);
  rows_ = made;
  return made;
}

bool DecodedVectorCache::drop() {
  std::shared_ptr<const DecodedVectorRows> gone;
  {
    types::LockGuard lock(mutex_);
    gone = std::move(rows_);
    rows_.reset();
    decoded_.store(0, std::memory_order_relaxed);
  }
  return gone != nullptr;
}

Result<std::vector<graph::VectorHit>> score_vector_rows(const DecodedVectorRows& matrix,
                                                        const ResidentVectorColumn& rows, std::span<const float> query,
                                                        std::uint64_t k, std::span<const std::uint8_t> mask,
                                                        const types::CancellationToken& cancel) {
  constexpr std::uint64_t B = DecodedVectorRows::kBlock;
  if (mask.size() != rows.entity_ids.len())
    return types::fail(ErrorCode::CorruptStorage, "vector visibility mask has an invalid row count");
  const std::uint64_t m = std::min<std::uint64_t>(query.size(), matrix.dimension);
  const bool euclidean = rows.similarity == static_cast<std::uint8_t>(graph::Similarity::Euclidean);
  // Ids are unique within a column, so the order is total.
  const VectorHitOrder better{euclidean};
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
      keep_best_hit(hits, hit, k, better);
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
  const ResidentReference& r = **found;
  auto it = r.vectors.find(query.property);
  if (it == r.vectors.end()) return types::fail(ErrorCode::IndexUnavailable, "vector column is not resident");
  const ResidentVectorColumn& column = it->second;
  const auto& profile = r.image->indexes.profile;
  if (!profile) return types::fail(profile_mismatch("resident vector column has no embedding profile"));
  if (profile->dimension != column.dimension || static_cast<std::uint8_t>(profile->dtype) != column.dtype ||
      static_cast<std::uint8_t>(profile->similarity) != column.similarity)
    return types::fail(profile_mismatch("resident vector column and embedding profile differ"));
  QV_CHECK(validate_vector_queries(query, column.dimension));
  const bool relationships = query.property.value == kRelationshipEmbeddingProperty;
  const std::uint8_t layers = query.layers.bits;
  const auto visible = [&](std::uint64_t id) -> Result<bool> {
    if (relationships) {
      auto row = r.edge_rows.row(id);
      if (!row || !r.edge_is_visible(*row, {}, layers)) return false;
      auto edge = r.active_delete_edge(*row);
      if (!edge) return types::fail(std::move(edge.error()));
      if (!*edge) return false;
      const auto& [edge_id, source, target] = **edge;
      return r.node_is_visible(source, {}, layers) && r.node_is_visible(target, {}, layers);
    }
    auto row = r.node_rows.row(id);
    return row && r.node_is_visible(*row, {}, layers);
  };
  // The thread's buffers, kept for its next search: only the first search
  // of a column's size allocates them. Their bytes are admitted as scratch
  // while in use.
  thread_local std::vector<std::uint8_t> mask_buffer;
  thread_local std::vector<std::uint64_t> places_buffer;
  const std::uint64_t rows = column.entity_ids.len();
  auto mask_scratch = governor_.reserve_scratch(rows);
  if (!mask_scratch) return types::fail(std::move(mask_scratch.error()));
  mask_buffer.assign(rows, 0);
  const std::span<std::uint8_t> mask(mask_buffer.data(), rows);
  if (query.entity_filter) {
    // Only the candidates' own rows: a small candidate set costs its size.
    // A repeated id marks its row again, to the same value.
    for (const std::uint64_t id : *query.entity_filter) {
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
  // The generation's decode when kept, or earned by this search; else the
  // blocks this search scores, decoded for it alone.
  std::shared_ptr<const DecodedVectorRows> kept = column.decoded ? column.decoded->kept() : nullptr;
  std::optional<DecodedVectorRows> own;
  std::optional<ScratchReservation> own_scratch;
  if (!kept) {
    const std::uint64_t marked = DecodedVectorRows::marked_blocks(column, mask);
    const std::uint64_t blocks = (rows + DecodedVectorRows::kBlock - 1) / DecodedVectorRows::kBlock;
    if (column.decoded && marked != 0 && column.decoded->earned(marked, blocks)) {
      auto made = column.decoded->keep(column, cancel);
      if (!made) return types::fail(std::move(made.error()));
      kept = std::move(*made);
    }
    if (!kept) {
      const auto bytes = DecodedVectorRows::bytes_of(marked, column.dimension, blocks);
      if (!bytes) return types::fail(ErrorCode::GpuAdmissionFailure, "device scratch byte accounting overflow");
      auto scratch = governor_.reserve_scratch(*bytes);
      if (!scratch) return types::fail(std::move(scratch.error()));
      own_scratch.emplace(std::move(*scratch));
      own.emplace(DecodedVectorRows::decode_marked(column, mask, std::move(places_buffer)));
    }
  }
  const DecodedVectorRows& matrix = kept ? *kept : *own;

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
  if (own) places_buffer = std::move(own->places);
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
