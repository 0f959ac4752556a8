#include <algorithm>
#include <cmath>
#include <cstring>

#include "graph/index/vector/ivfpq_index.h"
#include "graph/index/vector/ivfpq_tables.h"
#include "graph/index/vector/paged_access.h"

namespace qv::graph {

using types::ErrorCode;

float public_score(Similarity similarity, std::span<const float> a, std::span<const float> b) noexcept {
  const std::uint64_t n = std::min(a.size(), b.size());
  if (similarity == Similarity::Euclidean) {
    const float s = squared_l2(a.data(), b.data(), n);
    return n == 0 ? s : std::sqrt(s);
  }
  return dot_product(a.data(), b.data(), n);
}

namespace {

// Whether a ranks before b.
struct HitBefore {
  bool ascending;
  bool operator()(const VectorHit& a, const VectorHit& b) const noexcept {
    const std::int32_t ka = total_order_key(a.score);
    const std::int32_t kb = total_order_key(b.score);
    if (ka != kb) return ascending ? ka < kb : ka > kb;
    return a.entity_id < b.entity_id;
  }
};

// Candidate order as one unsigned key: the distance's total-order key, then
// the number.
inline std::uint64_t candidate_key(float distance, std::uint32_t number) noexcept {
  const auto k = static_cast<std::uint32_t>(total_order_key(distance)) ^ 0x80000000u;
  return (static_cast<std::uint64_t>(k) << 32) | number;
}

}  // namespace

void sort_hits(std::vector<VectorHit>& hits, Similarity similarity) {
  const HitBefore before{similarity == Similarity::Euclidean};
  if (hits.size() <= 20) {
    for (std::size_t i = 1; i < hits.size(); ++i) {
      VectorHit h = hits[i];
      std::size_t j = i;
      while (j > 0 && before(h, hits[j - 1])) {
        hits[j] = hits[j - 1];
        --j;
      }
      hits[j] = h;
    }
    return;
  }
  std::stable_sort(hits.begin(), hits.end(), before);
}

types::Result<std::vector<VectorHit>> IvfPqIndex::search(const VectorIndex& column, std::span<const float> query,
                                                         std::uint64_t k) const {
  const IvfPqParts& p = parts_;
  const SearchTables& t = *tables_;
  const std::uint64_t d = p.dimension;
  if (column.dimension() != d || column.similarity() != p.similarity)
    return types::fail(ErrorCode::EmbeddingProfileMismatch, "ANN profile does not match vector matrix");
  bool ok = query.size() == d;
  for (const float f : query) ok = ok && is_finite_f32(f);
  if (!ok)
    return types::fail(ErrorCode::EmbeddingProfileMismatch,
                       "vector dimension or coordinate is incompatible with the embedding profile");
  std::vector<float> q(query.begin(), query.end());
  if (p.similarity == Similarity::Cosine) QV_CHECK(normalize_cosine(q));

  // Rank the lists. Only as many as the probe walk takes are put in order.
  const std::uint64_t lists = p.coarse.size();
  std::vector<float> dist(t.coarse.padded());
  t.coarse.distances(q.data(), dist.data());
  std::vector<std::uint64_t> order(lists);
  for (std::uint64_t l = 0; l < lists; ++l) order[l] = candidate_key(dist[l], static_cast<std::uint32_t>(l));
  std::uint64_t sorted = std::min<std::uint64_t>(p.config.probes, lists);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(sorted), order.end());

  const PagedLookup<bool> active(column.active());
  auto is_active = [&](std::uint64_t row) {
    const bool* a = active.get(row);
    return a != nullptr && *a;
  };

  // Probe.
  const std::uint64_t m = p.config.subquantizers;
  const std::uint64_t stride = t.max_codebook;
  std::vector<float> lut(m * stride);
  std::vector<float> residual(d);
  std::vector<std::uint64_t> candidates;
  std::uint64_t taken = 0;
  std::uint64_t next = 0;
  for (;;) {
    if (candidates.size() >= k && taken >= p.config.probes) break;
    if (next == lists) break;
    if (next == sorted) {
      std::sort(order.begin() + static_cast<std::ptrdiff_t>(sorted), order.end());
      sorted = lists;
    }
    const std::uint64_t l = order[next++] & 0xFFFFFFFFu;
    ++taken;
    if (l + 1 >= p.list_offsets.size()) continue;
    const float* centroid = &t.coarse_flat[l * d];
    for (std::uint64_t i = 0; i < d; ++i) residual[i] = q[i] - centroid[i];
    // Per subspace and code, the partial distance the entries add up.
    for (std::uint64_t j = 0; j < m; ++j) t.codebooks[j].distances(&residual[t.sub_start[j]], &lut[j * stride]);
    const std::uint32_t begin = p.list_offsets[l];
    const std::uint32_t end = p.list_offsets[l + 1];
    for (std::uint32_t i = begin; i < end; ++i) {
      const std::uint32_t e = p.list_positions[i];
      if (e >= p.rows.size() || !is_active(p.rows[e])) continue;
      const std::uint8_t* code = &p.codes[std::uint64_t{e} * m];
      float distance = 0.0f;
      for (std::uint64_t j = 0; j < m; ++j) distance += lut[j * stride + code[j]];
      candidates.push_back(candidate_key(distance, e));
    }
  }

  // Re-rank set: the best candidates, then every row changed since the build.
  const std::uint64_t keep = std::min<std::uint64_t>(std::max(p.config.candidate_budget, k), candidates.size());
  if (keep < candidates.size())
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end());
  std::vector<std::uint64_t> rerank;
  rerank.reserve(keep + 64);
  for (std::uint64_t i = 0; i < keep; ++i) rerank.push_back(p.rows[candidates[i] & 0xFFFFFFFFu]);

  // Fresh rows: the encoded rows ascend, so one merge walk pairs each row
  // with its entry; runs whose versions all match are compared at once.
  {
    const std::uint64_t row_count = column.row_count();
    const std::uint64_t entries = p.rows.size();
    std::uint64_t e = 0;
    std::uint64_t covered = 0;  // rows below this have a version
    for_each_page_run(column.versions(), [&](std::uint64_t first, const std::uint64_t* v, std::uint64_t count,
                                             std::uint64_t step) {
      if (first >= row_count) return;
      count = std::min(count, row_count - first);
      covered = first + count;
      while (e < entries && p.rows[e] < first) ++e;
      if (step == 1 && e + count <= entries && p.rows[e] == first && p.rows[e + count - 1] == first + count - 1 &&
          std::memcmp(v, &p.built_versions[e], count * sizeof(std::uint64_t)) == 0) {
        e += count;
        return;
      }
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t r = first + i;
        const std::uint64_t version = v[i * step];
        if (e < entries && p.rows[e] == r) {
          if (p.built_versions[e] != version) rerank.push_back(r);
          ++e;
        } else {
          rerank.push_back(r);
        }
      }
    });
    // Encoded rows without a version are stale too.
    for (; e < entries; ++e) {
      if (p.rows[e] >= covered && p.rows[e] < row_count) rerank.push_back(p.rows[e]);
    }
  }
  std::sort(rerank.begin(), rerank.end());
  rerank.erase(std::unique(rerank.begin(), rerank.end()), rerank.end());

  // Exact scores, eight rows per pass.
  const bool euclidean = p.similarity == Similarity::Euclidean;
  std::vector<VectorHit> hits;
  hits.reserve(rerank.size());
  std::vector<float> row_buf(d);
  std::vector<float> lanes(d * kDistanceLanes, 0.0f);
  std::uint64_t lane_ids[kDistanceLanes];
  std::uint64_t filled = 0;
  float scores[kDistanceLanes];
  auto flush = [&] {
    lane_scores(q.data(), lanes.data(), d, euclidean, scores);
    for (std::uint64_t i = 0; i < filled; ++i)
      hits.push_back({lane_ids[i], euclidean ? std::sqrt(scores[i]) : scores[i]});
    filled = 0;
  };
  // Rows are scattered over the column: find every row's words first and
  // prefetch them, so the memory reads overlap instead of queueing.
  struct Pending {
    std::uint64_t row;
    std::uint64_t id;
    const std::uint16_t* words;  // null: read word by word
  };
  std::vector<Pending> pending;
  pending.reserve(rerank.size());
  const PagedLookup<std::uint64_t> ids(column.entity_ids());
  for (const std::uint64_t r : rerank) {
    if (!is_active(r)) continue;
    const std::uint64_t* id = ids.get(r);
    if (id == nullptr) continue;
    const std::uint16_t* w = column.row_words(r);
    if (w != nullptr) {
      for (std::uint64_t off = 0; off < d; off += 32) __builtin_prefetch(w + off);
    }
    pending.push_back({r, *id, w});
  }
  for (const Pending& pr : pending) {
    if (pr.words != nullptr) {
      column.widen(pr.words, row_buf.data());
    } else if (!column.vector_into(pr.row, row_buf.data())) {
      continue;
    }
    for (std::uint64_t i = 0; i < d; ++i) lanes[i * kDistanceLanes + filled] = row_buf[i];
    lane_ids[filled++] = pr.id;
    if (filled == kDistanceLanes) flush();
  }
  if (filled > 0) flush();

  const HitBefore before{euclidean};
  if (hits.size() > k) {
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(k), hits.end(), before);
    hits.resize(k);
  } else {
    sort_hits(hits, p.similarity);
  }
  return hits;
}

}  // namespace qv::graph
