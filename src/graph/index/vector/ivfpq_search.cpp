#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "graph/index/vector/ivfpq_index.h"
#include "graph/index/vector/ivfpq_tables.h"
#include "graph/persistent/paged_access.h"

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

namespace {

// Buffers a search reuses from query to query on its thread, so that a
// search allocates only its result once they have grown.
struct SearchScratch {
  std::vector<float> query;
  std::vector<float> coarse_distances;
  std::vector<std::uint64_t> list_order;
  std::vector<float> residual;
  std::vector<float> lut;
  std::vector<std::uint64_t> candidates;
  std::vector<std::uint64_t> chosen;  // bit per entry: among the best candidates
  std::vector<std::uint32_t> bucket_ends;
  std::vector<std::uint64_t> grouped;
  std::vector<std::uint64_t> boundary;
  std::vector<std::uint64_t> fresh;
  std::vector<std::uint64_t> rerank;
  std::vector<const void*> active_pages, id_pages;
  std::vector<std::uint64_t> active_sizes, id_sizes;
  struct Row {
    std::uint64_t row;
    const std::uint64_t* id;     // null: the row is skipped
    const void* page;            // the value page holding the row's words, or null
    std::uint64_t offset;        // of the first word within the page, or into `gathered`
    const std::uint16_t* words;  // within the page; null for words read one by one
  };
  std::vector<Row> rows;
  std::vector<std::uint16_t> gathered;  // words of rows that do not lie in one stored page
  std::vector<float> lanes;
  std::vector<VectorHit> hits;

  // A rare huge query should not pin its memory to the thread for good.
  void trim() {
    constexpr std::size_t kKeepBytes = std::size_t{4} << 20;
    auto fit = [](auto& v) {
      if (v.capacity() * sizeof(v[0]) > kKeepBytes) std::remove_reference_t<decltype(v)>().swap(v);
    };
    fit(candidates);
    fit(grouped);
    fit(boundary);
    fit(chosen);
    fit(fresh);
    fit(rerank);
    fit(rows);
    fit(gathered);
    fit(hits);
    fit(list_order);
    fit(coarse_distances);
  }
};

SearchScratch& search_scratch() {
  thread_local SearchScratch scratch;
  return scratch;
}

// Random access into a PagedVec through a flat table of its pages, built
// into two scratch vectors of its own; reads exactly what PagedVec::get
// reads.
template <typename T>
class FlatPages {
 public:
  FlatPages(const PagedVec<T>& v, std::vector<const void*>& pages, std::vector<std::uint64_t>& sizes) {
    const PageDirectory<T>* dir = v.directory();
    if (dir == nullptr) return;
    constexpr std::uint64_t cap = PagedVec<T>::kPageCapacity;
    len_ = dir->len;
    fill_ = dir->fill_value();
    const std::uint64_t count = len_ / cap + (len_ % cap != 0 ? 1 : 0);
    pages.resize(count);
    sizes.resize(count);
    for (std::uint64_t k = 0; k < count; ++k) {
      std::uint64_t p = 0;
      const ValuePage<T>* page = __builtin_add_overflow(dir->base_page, k, &p) ? nullptr : dir->page(p);
      pages[k] = page != nullptr ? page->data() : nullptr;
      sizes[k] = page != nullptr ? page->size() : 0;
    }
    pages_ = pages.data();
    sizes_ = sizes.data();
  }

  const T* get(std::uint64_t i) const noexcept {
    if (i >= len_) return nullptr;
    constexpr std::uint64_t cap = PagedVec<T>::kPageCapacity;
    const std::uint64_t k = i / cap;
    const std::uint64_t o = i % cap;
    if (pages_[k] != nullptr && o < sizes_[k]) return static_cast<const T*>(pages_[k]) + o;
    return fill_;
  }

 private:
  std::uint64_t len_ = 0;
  const T* fill_ = nullptr;
  const void* const* pages_ = nullptr;
  const std::uint64_t* sizes_ = nullptr;
};

// PageDirectory::page for page numbers that mostly ascend: the leaf found
// for one page serves the following pages of the same leaf.
template <typename T>
class PageFinder {
 public:
  explicit PageFinder(const PageDirectory<T>* dir) : dir_(dir) {}
  const ValuePage<T>* find(std::uint64_t p) noexcept {
    if (p >> 8 != leaf_number_ || leaf_number_ == kNone) {
      leaf_number_ = p >> 8;
      const PageLeafRef<T>* leaf = dir_->pages.get(page_leaf_key(leaf_number_));
      leaf_ = leaf != nullptr ? leaf->get() : nullptr;
    }
    if (leaf_ == nullptr) return nullptr;
    const std::uint64_t slot = p & 0xff;
    return slot < leaf_->slots.size() ? leaf_->slots[slot].get() : nullptr;
  }

 private:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  const PageDirectory<T>* dir_;
  std::uint64_t leaf_number_ = kNone;
  const PageLeaf<T>* leaf_ = nullptr;
};

// Sum of the table entries an entry's codes select, subspace by subspace
// from +0.0. M is the subspace count when fixed at compile time, else 0.
template <std::uint64_t M>
inline float code_distance(const float* lut, std::uint64_t stride, const std::uint8_t* code, std::uint64_t m) noexcept {
  float distance = 0.0f;
  if constexpr (M != 0) {
#pragma GCC unroll 32
    for (std::uint64_t j = 0; j < M; ++j) distance += lut[j * stride + code[j]];
  } else {
    for (std::uint64_t j = 0; j < m; ++j) distance += lut[j * stride + code[j]];
  }
  return distance;
}

// Scans the entries of one list, adding a candidate key per entry; whether
// an entry's row is active is asked later, and only of the entries that can
// matter (see select_candidates). Entries lie scattered over the code table,
// so their codes are prefetched a few steps ahead.
template <std::uint64_t M>
void scan_list(const IvfPqParts& p, const float* lut, std::uint64_t stride, std::uint32_t begin, std::uint32_t end,
               std::vector<std::uint64_t>& out) {
  constexpr std::uint32_t kAhead = 16;
  const std::uint64_t m = M != 0 ? M : p.config.subquantizers;
  const std::uint32_t* positions = p.list_positions.data();
  const std::uint8_t* codes = p.codes.data();
  const std::uint64_t entries = p.rows.size();
  for (std::uint32_t i = begin; i < end; ++i) {
    if (end - i > kAhead) {
      const std::uint32_t f = positions[i + kAhead];
      if (f < entries) __builtin_prefetch(codes + std::uint64_t{f} * m);
    }
    const std::uint32_t e = positions[i];
    if (e >= entries) continue;
    const float distance = code_distance<M>(lut, stride, codes + std::uint64_t{e} * m, m);
    out.push_back(candidate_key(distance, e));
  }
}

// Whether the row of a candidate's entry is active now.
inline bool candidate_active(const IvfPqParts& p, const FlatPages<bool>& active, std::uint64_t key) noexcept {
  const bool* a = active.get(p.rows[key & 0xFFFFFFFFu]);
  return a != nullptr && *a;
}

inline void mark_chosen(std::vector<std::uint64_t>& chosen, std::uint64_t key) noexcept {
  const std::uint64_t e = key & 0xFFFFFFFFu;
  chosen[e / 64] |= std::uint64_t{1} << (e % 64);
}

// Marks in `chosen` (a bit per entry) the first `want` candidates in
// candidate order whose rows are active, or every active one when there are
// fewer. The candidates are first grouped into buckets of neighbouring
// distances, so that activity is read only for the buckets up to the one
// holding the last chosen candidate, and only that bucket is ordered.
void select_candidates(const IvfPqParts& p, const FlatPages<bool>& active, const std::vector<std::uint64_t>& candidates,
                       std::uint64_t want, SearchScratch& s) {
  std::vector<std::uint64_t>& chosen = s.chosen;
  const std::uint64_t n = candidates.size();
  if (want == 0) return;
  if (n <= want) {
    for (const std::uint64_t c : candidates) {
      if (candidate_active(p, active, c)) mark_chosen(chosen, c);
    }
    return;
  }
  constexpr std::uint64_t kBuckets = 2048;
  std::uint32_t lo = 0xFFFFFFFFu;
  std::uint32_t hi = 0;
  for (const std::uint64_t c : candidates) {
    const auto d = static_cast<std::uint32_t>(c >> 32);
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  unsigned shift = 0;
  while ((std::uint64_t{hi - lo} >> shift) >= kBuckets) ++shift;
  const std::uint64_t buckets = (std::uint64_t{hi - lo} >> shift) + 1;
  auto bucket_of = [&](std::uint64_t c) { return (static_cast<std::uint32_t>(c >> 32) - lo) >> shift; };
  std::vector<std::uint32_t>& ends = s.bucket_ends;
  ends.assign(buckets, 0);
  for (const std::uint64_t c : candidates) ++ends[bucket_of(c)];
  std::uint32_t sum = 0;
  for (std::uint32_t& e : ends) {
    sum += e;
    e = sum - e;  // the bucket's start for now; its end once filled
  }
  std::vector<std::uint64_t>& grouped = s.grouped;
  grouped.resize(n);
  for (const std::uint64_t c : candidates) grouped[ends[bucket_of(c)]++] = c;

  std::vector<std::uint64_t>& boundary = s.boundary;
  const std::uint32_t* rows = p.rows.data();
  std::uint64_t taken = 0;
  std::uint64_t i = 0;
  for (std::uint64_t b = 0; b < buckets; ++b) {
    boundary.clear();
    for (; i < ends[b]; ++i) {
      // The rows table and the flags are read at random: fetch ahead.
      if (i + 16 < n) __builtin_prefetch(rows + (grouped[i + 16] & 0xFFFFFFFFu));
      if (i + 8 < n) {
        if (const bool* a = active.get(rows[grouped[i + 8] & 0xFFFFFFFFu])) __builtin_prefetch(a);
      }
      if (candidate_active(p, active, grouped[i])) boundary.push_back(grouped[i]);
    }
    if (taken + boundary.size() <= want) {
      for (const std::uint64_t c : boundary) mark_chosen(chosen, c);
      taken += boundary.size();
      if (taken == want) return;
      continue;
    }
    const std::uint64_t need = want - taken;
    std::nth_element(boundary.begin(), boundary.begin() + static_cast<std::ptrdiff_t>(need), boundary.end());
    for (std::uint64_t j = 0; j < need; ++j) mark_chosen(chosen, boundary[j]);
    return;
  }
}

void prefetch_list_head(const IvfPqParts& p, std::uint32_t begin, std::uint32_t end) {
  const std::uint64_t m = p.config.subquantizers;
  const std::uint64_t entries = p.rows.size();
  for (std::uint32_t i = begin; i < end && i - begin < 16; ++i) {
    const std::uint32_t e = p.list_positions[i];
    if (e < entries) __builtin_prefetch(p.codes.data() + std::uint64_t{e} * m);
  }
}

// Exact scores of the query against eight rows of stored words: the sum
// of squared differences (before the root) or of products, each row summed
// coordinate by coordinate from -0.0 in its own lane.
void score_rows_generic(const float* q, const std::uint16_t* const* rows, std::uint64_t d, EmbeddingDType dtype,
                        bool euclidean, float* lanes, float* out8) noexcept {
  for (std::uint64_t i = 0; i < kDistanceLanes; ++i) {
    const std::uint16_t* w = rows[i];
    for (std::uint64_t t = 0; t < d; ++t) lanes[t * kDistanceLanes + i] = word_to_f32(dtype, w[t]);
  }
  lane_scores(q, lanes, d, euclidean, out8);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QV_IVFPQ_AVX2 1

// The same with AVX2: eight words of each row widened at once (F16C for
// binary16, a shift for bfloat16), the 8 x 8 block turned so that each
// vector holds one coordinate of the eight rows, then one lane per row.
// Both conversions are exact, and no multiply is fused with an add.
template <bool Euclidean, bool F16>
__attribute__((target("avx2,f16c"))) void score_rows_avx2(const float* q, const std::uint16_t* const* rows,
                                                          std::uint64_t d, float* out8) noexcept {
  __m256 acc = _mm256_set1_ps(-0.0f);
  std::uint64_t t = 0;
  for (; t + 8 <= d; t += 8) {
    __m256 r[8];
    for (int i = 0; i < 8; ++i) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[i] + t));
      if constexpr (F16) {
        r[i] = _mm256_cvtph_ps(w);
      } else {
        __m256i b = _mm256_slli_epi32(_mm256_cvtepu16_epi32(w), 16);
        // A NaN comes out quiet, as bf16_to_f32 makes it.
        const __m256i nan =
            _mm256_cmpgt_epi32(_mm256_and_si256(b, _mm256_set1_epi32(0x7FFFFFFF)), _mm256_set1_epi32(0x7F800000));
        b = _mm256_or_si256(b, _mm256_and_si256(nan, _mm256_set1_epi32(0x00400000)));
        r[i] = _mm256_castsi256_ps(b);
      }
    }
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
    const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
    const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
    const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
    const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44);
    const __m256 s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44);
    const __m256 s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44);
    const __m256 s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44);
    const __m256 s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    const __m256 c[8] = {
        _mm256_permute2f128_ps(s0, s4, 0x20), _mm256_permute2f128_ps(s1, s5, 0x20),
        _mm256_permute2f128_ps(s2, s6, 0x20), _mm256_permute2f128_ps(s3, s7, 0x20),
        _mm256_permute2f128_ps(s0, s4, 0x31), _mm256_permute2f128_ps(s1, s5, 0x31),
        _mm256_permute2f128_ps(s2, s6, 0x31), _mm256_permute2f128_ps(s3, s7, 0x31),
    };
    for (int k = 0; k < 8; ++k) {
      const __m256 qv = _mm256_set1_ps(q[t + static_cast<std::uint64_t>(k)]);
      if constexpr (Euclidean) {
        const __m256 diff = _mm256_sub_ps(qv, c[k]);
        acc = _mm256_add_ps(acc, _mm256_mul_ps(diff, diff));
      } else {
        acc = _mm256_add_ps(acc, _mm256_mul_ps(qv, c[k]));
      }
    }
  }
  for (; t < d; ++t) {
    alignas(32) float col[8];
    for (int i = 0; i < 8; ++i) col[i] = F16 ? f16_to_f32(rows[i][t]) : bf16_to_f32(rows[i][t]);
    const __m256 qv = _mm256_set1_ps(q[t]);
    const __m256 x = _mm256_load_ps(col);
    if constexpr (Euclidean) {
      const __m256 diff = _mm256_sub_ps(qv, x);
      acc = _mm256_add_ps(acc, _mm256_mul_ps(diff, diff));
    } else {
      acc = _mm256_add_ps(acc, _mm256_mul_ps(qv, x));
    }
  }
  _mm256_storeu_ps(out8, acc);
}

bool cpu_has_avx2_f16c() noexcept {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
  return has;
}
#endif

void score_rows(const float* q, const std::uint16_t* const* rows, std::uint64_t d, EmbeddingDType dtype, bool euclidean,
                float* lanes, float* out8) noexcept {
#ifdef QV_IVFPQ_AVX2
  if (cpu_has_avx2_f16c()) {
    const bool f16 = dtype == EmbeddingDType::F16;
    if (euclidean) {
      f16 ? score_rows_avx2<true, true>(q, rows, d, out8) : score_rows_avx2<true, false>(q, rows, d, out8);
    } else {
      f16 ? score_rows_avx2<false, true>(q, rows, d, out8) : score_rows_avx2<false, false>(q, rows, d, out8);
    }
    return;
  }
#endif
  score_rows_generic(q, rows, d, dtype, euclidean, lanes, out8);
}

// Rank the lists. Only as many as the probe walk takes are put in order:
// returns how many lead `s.list_order` sorted.
std::uint64_t rank_lists(const IvfPqParts& p, const IvfPqSearchTables& t, const std::vector<float>& q,
                         SearchScratch& s) {
  const std::uint64_t lists = p.coarse.size();
  s.coarse_distances.resize(t.coarse.padded());
  t.coarse.distances(q.data(), s.coarse_distances.data());
  std::vector<std::uint64_t>& order = s.list_order;
  order.resize(lists);
  for (std::uint64_t l = 0; l < lists; ++l)
    order[l] = candidate_key(s.coarse_distances[l], static_cast<std::uint32_t>(l));
  const std::uint64_t sorted = std::min<std::uint64_t>(p.config.probes, lists);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(sorted), order.end());
  return sorted;
}

// Probe: scans lists nearest first into `s.candidates`, at least the
// configured probes and on until k of the candidates are active.
void probe(const IvfPqParts& p, const IvfPqSearchTables& t, const std::vector<float>& q, const FlatPages<bool>& active,
           std::uint64_t k, std::uint64_t sorted, SearchScratch& s) {
  const std::uint64_t d = p.dimension;
  const std::uint64_t lists = p.coarse.size();
  std::vector<std::uint64_t>& order = s.list_order;
  const std::uint64_t m = p.config.subquantizers;
  const std::uint64_t stride = t.max_codebook;
  s.lut.resize(m * stride);
  s.residual.resize(d);
  std::vector<std::uint64_t>& candidates = s.candidates;
  candidates.clear();
  std::uint64_t taken = 0;
  std::uint64_t next = 0;
  // Whether k of the candidates so far are active, reading the flags of
  // only as many as it takes.
  std::uint64_t checked = 0;
  std::uint64_t found = 0;
  auto k_active = [&] {
    for (; found < k && checked < candidates.size(); ++checked) {
      if (candidate_active(p, active, candidates[checked])) ++found;
    }
    return found >= k;
  };
  for (;;) {
    if (taken >= p.config.probes && k_active()) break;
    if (next == lists) break;
    if (next == sorted) {
      std::sort(order.begin() + static_cast<std::ptrdiff_t>(sorted), order.end());
      sorted = lists;
    }
    const std::uint64_t l = order[next++] & 0xFFFFFFFFu;
    ++taken;
    if (l + 1 >= p.list_offsets.size()) continue;
    const std::uint32_t begin = p.list_offsets[l];
    const std::uint32_t end = p.list_offsets[l + 1];
    // The table below takes long enough to hide the first entries' reads.
    prefetch_list_head(p, begin, end);
    const float* centroid = &t.coarse_flat[l * d];
    for (std::uint64_t i = 0; i < d; ++i) s.residual[i] = q[i] - centroid[i];
    // Per subspace and code, the partial distance the entries add up.
    for (std::uint64_t j = 0; j < m; ++j) t.codebooks[j].distances(&s.residual[t.sub_start[j]], &s.lut[j * stride]);
    const float* lut = s.lut.data();
    switch (m) {
      case 8: scan_list<8>(p, lut, stride, begin, end, candidates); break;
      case 16: scan_list<16>(p, lut, stride, begin, end, candidates); break;
      case 32: scan_list<32>(p, lut, stride, begin, end, candidates); break;
      default: scan_list<0>(p, lut, stride, begin, end, candidates); break;
    }
  }
}

// Re-rank set: the best active candidates (a bit per entry, so that they
// come out in entry order, which is row order), then every row changed
// since the build, merged in ascending row order, into `s.rerank`.
void rerank_set(const IvfPqParts& p, const VectorIndex& column, const FlatPages<bool>& active, std::uint64_t k,
                SearchScratch& s) {
  const std::vector<std::uint64_t>& candidates = s.candidates;
  const std::uint64_t entries = p.rows.size();
  std::vector<std::uint64_t>& chosen = s.chosen;
  chosen.assign(entries / 64 + 1, 0);
  select_candidates(p, active, candidates, std::max(p.config.candidate_budget, k), s);

  // Fresh rows: the encoded rows ascend, so one merge walk pairs each row
  // with its entry; runs whose versions all match are compared at once.
  std::vector<std::uint64_t>& fresh = s.fresh;
  fresh.clear();
  {
    const std::uint64_t row_count = column.row_count();
    std::uint64_t e = 0;
    std::uint64_t covered = 0;  // rows below this have a version
    for_each_page_run(
        column.versions(), [&](std::uint64_t first, const std::uint64_t* v, std::uint64_t count, std::uint64_t step) {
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
              if (p.built_versions[e] != version) fresh.push_back(r);
              ++e;
            } else {
              fresh.push_back(r);
            }
          }
        });
    // Encoded rows without a version are stale too.
    for (; e < entries; ++e) {
      if (p.rows[e] >= covered && p.rows[e] < row_count) fresh.push_back(p.rows[e]);
    }
  }
  std::vector<std::uint64_t>& rerank = s.rerank;
  rerank.clear();
  {
    std::uint64_t f = 0;
    auto add = [&](std::uint64_t r) {
      if (rerank.empty() || rerank.back() != r) rerank.push_back(r);
    };
    for (std::uint64_t w = 0; w < chosen.size(); ++w) {
      for (std::uint64_t bits = chosen[w]; bits != 0; bits &= bits - 1) {
        const std::uint64_t r = p.rows[w * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits))];
        while (f < fresh.size() && fresh[f] <= r) add(fresh[f++]);
        add(r);
      }
    }
    while (f < fresh.size()) add(fresh[f++]);
  }
}

// Exact scores of the re-rank set into `s.hits`. The rows lie scattered over
// the column, and each takes a chain of dependent reads (its page record,
// then its words). The rows go through a pipeline: a row's page record is
// fetched two steps of kAhead rows before it is scored, its words one step
// before, so that the reads of many rows overlap instead of queueing behind
// each other.
void exact_scores(const IvfPqParts& p, const VectorIndex& column, const std::vector<float>& q,
                  const FlatPages<bool>& active, SearchScratch& s) {
  const std::uint64_t d = p.dimension;
  const std::vector<std::uint64_t>& rerank = s.rerank;
  auto is_active = [&](std::uint64_t row) {
    const bool* a = active.get(row);
    return a != nullptr && *a;
  };
  const PagedVec<std::uint16_t>& values = column.values();
  const PageDirectory<std::uint16_t>* vdir = values.directory();
  constexpr std::uint64_t cap = PagedVec<std::uint16_t>::kPageCapacity;
  PageFinder<std::uint16_t> finder(vdir);
  const FlatPages<std::uint64_t> ids(column.entity_ids(), s.id_pages, s.id_sizes);
  std::vector<SearchScratch::Row>& pending = s.rows;
  const std::uint64_t n = rerank.size();
  pending.resize(n);
  s.gathered.clear();
  // A row that is skipped keeps a null id.
  auto locate = [&](std::uint64_t i) {
    const std::uint64_t r = rerank[i];
    SearchScratch::Row& row = pending[i];
    row = {r, nullptr, nullptr, 0, nullptr};
    if (!is_active(r)) return;
    const std::uint64_t* id = ids.get(r);
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    // A row beyond the stored words has no vector.
    if (id == nullptr || vdir == nullptr || __builtin_mul_overflow(r, d, &first) ||
        __builtin_add_overflow(first, d, &last) || last > vdir->len)
      return;
    __builtin_prefetch(id);
    row.id = id;
    row.offset = first % cap;
    std::uint64_t page_number = 0;
    if (row.offset + d <= cap && !__builtin_add_overflow(vdir->base_page, first / cap, &page_number)) {
      row.page = finder.find(page_number);
      if (row.page != nullptr) __builtin_prefetch(row.page);
    }
  };
  auto resolve = [&](std::uint64_t i) {
    SearchScratch::Row& row = pending[i];
    if (row.id == nullptr) return;
    const auto* page = static_cast<const ValuePage<std::uint16_t>*>(row.page);
    if (page != nullptr && row.offset + d <= page->size()) {
      row.words = page->data() + row.offset;
      for (std::uint64_t off = 0; off < d; off += 32) __builtin_prefetch(row.words + off);
      return;
    }
    // Not in one stored page (a fill value, or a short page): read word by
    // word, as VectorIndex::vector_into does; a missing word drops the row.
    row.offset = s.gathered.size();
    for (std::uint64_t c = 0; c < d; ++c) {
      const std::uint16_t* w = values.get(row.row * d + c);
      if (w == nullptr) {
        s.gathered.resize(row.offset);
        row.id = nullptr;
        return;
      }
      s.gathered.push_back(*w);
    }
  };

  const bool euclidean = p.similarity == Similarity::Euclidean;
  std::vector<VectorHit>& hits = s.hits;
  hits.clear();
  s.lanes.resize(d * kDistanceLanes);
  // Rows read word by word are found through their offset at scoring time:
  // `gathered` may move while later rows are read.
  const SearchScratch::Row* group_rows[kDistanceLanes];
  const std::uint16_t* group[kDistanceLanes];
  std::uint64_t group_ids[kDistanceLanes];
  float scores[kDistanceLanes];
  std::uint64_t filled = 0;
  auto flush = [&] {
    for (std::uint64_t i = 0; i < filled; ++i) {
      const SearchScratch::Row& row = *group_rows[i];
      group[i] = row.words != nullptr ? row.words : s.gathered.data() + row.offset;
    }
    for (std::uint64_t i = filled; i < kDistanceLanes; ++i) group[i] = group[0];
    score_rows(q.data(), group, d, column.dtype(), euclidean, s.lanes.data(), scores);
    for (std::uint64_t i = 0; i < filled; ++i)
      hits.push_back({group_ids[i], euclidean ? std::sqrt(scores[i]) : scores[i]});
    filled = 0;
  };
  constexpr std::uint64_t kAhead = 16;
  for (std::uint64_t i = 0; i < std::min(n, 2 * kAhead); ++i) locate(i);
  for (std::uint64_t i = 0; i < std::min(n, kAhead); ++i) resolve(i);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i + 2 * kAhead < n) locate(i + 2 * kAhead);
    if (i + kAhead < n) resolve(i + kAhead);
    const SearchScratch::Row& row = pending[i];
    if (row.id == nullptr) continue;
    group_rows[filled] = &row;
    group_ids[filled++] = *row.id;
    if (filled == kDistanceLanes) flush();
  }
  if (filled > 0) flush();
}

// The k best hits, best first.
std::vector<VectorHit> best_hits(std::vector<VectorHit>& hits, std::uint64_t k, Similarity similarity) {
  const bool euclidean = similarity == Similarity::Euclidean;
  const HitBefore before{euclidean};
  std::vector<VectorHit> result;
  if (hits.size() > k) {
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(k), hits.end(), before);
    result.assign(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(k));
  } else {
    sort_hits(hits, similarity);
    result.assign(hits.begin(), hits.end());
  }
  return result;
}

}  // namespace

types::Result<std::vector<VectorHit>> IvfPqIndex::search(const VectorIndex& column, std::span<const float> query,
                                                         std::uint64_t k) const {
  const IvfPqParts& p = parts_;
  const IvfPqSearchTables& t = *tables_;
  const std::uint64_t d = p.dimension;
  if (column.dimension() != d || column.similarity() != p.similarity)
    return types::fail(ErrorCode::EmbeddingProfileMismatch, "ANN profile does not match vector matrix");
  bool ok = query.size() == d;
  for (const float f : query) ok = ok && is_finite_f32(f);
  if (!ok)
    return types::fail(ErrorCode::EmbeddingProfileMismatch,
                       "vector dimension or coordinate is incompatible with the embedding profile");
  SearchScratch& s = search_scratch();
  std::vector<float>& q = s.query;
  q.assign(query.begin(), query.end());
  if (p.similarity == Similarity::Cosine) QV_CHECK(normalize_cosine(q));

  const std::uint64_t sorted = rank_lists(p, t, q, s);
  const FlatPages<bool> active(column.active(), s.active_pages, s.active_sizes);
  probe(p, t, q, active, k, sorted, s);
  rerank_set(p, column, active, k, s);
  exact_scores(p, column, q, active, s);
  std::vector<VectorHit> result = best_hits(s.hits, k, p.similarity);
  s.trim();
  return result;
}

}  // namespace qv::graph
