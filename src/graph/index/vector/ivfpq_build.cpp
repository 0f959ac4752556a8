#include <algorithm>
#include <cstring>

#include "types/blake3_hash.h"
#include "graph/index/vector/ivfpq_index.h"
#include "graph/index/vector/ivfpq_tables.h"
#include "types/saturating.h"

namespace qv::graph {

using types::ErrorCode;

std::uint64_t ivfpq_subspace_start(std::uint64_t d, std::uint64_t j, std::uint64_t m) noexcept {
  if (m == 0) return 0;
  unsigned __int128 p = static_cast<unsigned __int128>(d) * j;
  return static_cast<std::uint64_t>(p / m);
}

namespace {

std::unexpected<types::Error> ivfpq_cancelled() {
  return types::fail(ErrorCode::Cancelled, "IVF-PQ build was cancelled");
}

template <typename... Args>
std::unexpected<types::Error> ivfpq_inconsistent(fmt::format_string<Args...> f, Args&&... args) {
  return types::fail(ErrorCode::CorruptStorage, "IVF-PQ index is structurally inconsistent: {}",
                     fmt::format(f, std::forward<Args>(args)...));
}

bool ivfpq_finite_all(const std::vector<float>& v) {
  for (const float f : v) {
    if (!is_finite_f32(f)) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Structure

types::Result<void> IvfPqIndex::validate_parts(const IvfPqParts& p) {
  const IvfPqConfig& c = p.config;
  const std::uint64_t d = p.dimension;
  const std::uint64_t k = c.coarse_centroids;
  const std::uint64_t m = c.subquantizers;
  if (d == 0) return ivfpq_inconsistent("dimension is 0");
  if (c.size_class_version != 1 || k < 1 || k > 65535 || m < 1 || m > d || c.bits_per_code < 1 || c.bits_per_code > 8 ||
      c.probes < 1 || c.candidate_budget < 1 || c.iterations < 1)
    return ivfpq_inconsistent("configuration is invalid");
  if (p.coarse.size() != k) return ivfpq_inconsistent("{} coarse centroids, {} expected", p.coarse.size(), k);
  for (std::size_t l = 0; l < p.coarse.size(); ++l) {
    if (p.coarse[l].size() != d)
      return ivfpq_inconsistent("coarse centroid {} has {} coordinates, {} expected", l, p.coarse[l].size(), d);
    if (!ivfpq_finite_all(p.coarse[l])) return ivfpq_inconsistent("coarse centroid {} is not finite", l);
  }
  if (p.codebooks.size() != m) return ivfpq_inconsistent("{} codebooks, {} expected", p.codebooks.size(), m);
  const std::uint64_t max_codes = std::uint64_t{1} << c.bits_per_code;
  for (std::uint64_t j = 0; j < m; ++j) {
    const auto& book = p.codebooks[j];
    if (book.empty() || book.size() > max_codes)
      return ivfpq_inconsistent("codebook {} has {} centroids", j, book.size());
    const std::uint64_t w = ivfpq_subspace_start(d, j + 1, m) - ivfpq_subspace_start(d, j, m);
    for (std::size_t c2 = 0; c2 < book.size(); ++c2) {
      if (book[c2].size() != w)
        return ivfpq_inconsistent("codebook {} centroid {} has {} coordinates, {} expected", j, c2, book[c2].size(), w);
      if (!ivfpq_finite_all(book[c2])) return ivfpq_inconsistent("codebook {} centroid {} is not finite", j, c2);
    }
  }
  const std::uint64_t entries = p.rows.size();
  std::uint64_t code_bytes = 0;
  if (__builtin_mul_overflow(entries, m, &code_bytes) || p.codes.size() != code_bytes)
    return ivfpq_inconsistent("{} code bytes for {} entries of {} codes", p.codes.size(), entries, m);
  for (std::uint64_t e = 0; e < entries; ++e) {
    if (e > 0 && p.rows[e] <= p.rows[e - 1]) return ivfpq_inconsistent("encoded rows do not ascend at entry {}", e);
    for (std::uint64_t j = 0; j < m; ++j) {
      if (p.codes[e * m + j] >= p.codebooks[j].size())
        return ivfpq_inconsistent("code of entry {} in subspace {} is beyond its codebook", e, j);
    }
  }
  if (p.built_versions.size() != entries)
    return ivfpq_inconsistent("{} built versions for {} entries", p.built_versions.size(), entries);
  if (p.list_offsets.size() != k + 1)
    return ivfpq_inconsistent("{} list offsets for {} lists", p.list_offsets.size(), k);
  if (p.list_offsets[0] != 0) return ivfpq_inconsistent("the first list offset is not 0");
  for (std::uint64_t l = 0; l < k; ++l) {
    if (p.list_offsets[l + 1] < p.list_offsets[l]) return ivfpq_inconsistent("list offsets decrease at list {}", l);
  }
  if (p.list_offsets[k] != p.list_positions.size())
    return ivfpq_inconsistent("list offsets end at {}, the position table holds {}", p.list_offsets[k],
                              p.list_positions.size());
  for (std::size_t i = 0; i < p.list_positions.size(); ++i) {
    if (p.list_positions[i] >= entries) return ivfpq_inconsistent("list position {} names a missing entry", i);
  }
  return {};
}

IvfPqIndex::IvfPqIndex(IvfPqParts parts) : parts_(std::move(parts)) {
  auto t = std::make_shared<IvfPqSearchTables>();
  const std::uint64_t d = parts_.dimension;
  const std::uint64_t k = parts_.coarse.size();
  t->coarse_flat.reserve(k * d);
  for (const auto& c : parts_.coarse) t->coarse_flat.insert(t->coarse_flat.end(), c.begin(), c.end());
  t->coarse = PackedCentroids(t->coarse_flat.data(), k, d);
  const std::uint64_t m = parts_.codebooks.size();
  t->sub_start.resize(m + 1);
  for (std::uint64_t j = 0; j <= m; ++j) t->sub_start[j] = ivfpq_subspace_start(d, j, m);
  std::vector<float> flat;
  for (std::uint64_t j = 0; j < m; ++j) {
    const auto& book = parts_.codebooks[j];
    const std::uint64_t w = t->sub_start[j + 1] - t->sub_start[j];
    flat.clear();
    for (const auto& c : book) flat.insert(flat.end(), c.begin(), c.end());
    t->codebooks.emplace_back(flat.data(), book.size(), w);
    t->max_codebook = std::max(t->max_codebook, t->codebooks.back().padded());
  }
  tables_ = std::move(t);
}

types::Result<IvfPqIndex> IvfPqIndex::from_parts(IvfPqParts parts) {
  QV_CHECK(validate_parts(parts));
  return IvfPqIndex(std::move(parts));
}

// ---------------------------------------------------------------------------
// Generation

namespace {

// Feeds the compact encoding into BLAKE3 (which stages small pieces itself).
class DigestWriter {
 public:
  void byte(std::uint8_t b) { h_.update_byte(b); }
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      byte(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    byte(static_cast<std::uint8_t>(v));
  }
  void f32(float f) {
    const std::uint32_t b = f32_bits(f);
    for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(b >> (8 * i)));
  }
  void bytes(const std::uint8_t* p, std::size_t n) { h_.update(p, n); }
  Digest32 finish() {
    Digest32 out;
    h_.finalize(out);
    return out;
  }

 private:
  types::Blake3 h_;
};

}  // namespace

Digest32 IvfPqIndex::compute_generation() const {
  const IvfPqParts& p = parts_;
  DigestWriter w;
  w.varint(p.config.size_class_version);
  w.varint(p.config.coarse_centroids);
  w.varint(p.config.subquantizers);
  w.byte(p.config.bits_per_code);
  w.varint(p.config.probes);
  w.varint(p.config.candidate_budget);
  w.varint(p.config.iterations);
  w.varint(p.config.seed);
  w.varint(p.dimension);
  w.byte(static_cast<std::uint8_t>(p.similarity));
  w.varint(p.coarse.size());
  for (const auto& c : p.coarse) {
    w.varint(c.size());
    for (const float f : c) w.f32(f);
  }
  w.varint(p.codebooks.size());
  for (const auto& book : p.codebooks) {
    w.varint(book.size());
    for (const auto& c : book) {
      w.varint(c.size());
      for (const float f : c) w.f32(f);
    }
  }
  w.varint(p.rows.size());
  for (const std::uint32_t r : p.rows) w.varint(r);
  w.varint(p.codes.size());
  w.bytes(p.codes.data(), p.codes.size());
  w.varint(p.list_offsets.size());
  for (const std::uint32_t o : p.list_offsets) w.varint(o);
  w.varint(p.list_positions.size());
  for (const std::uint32_t o : p.list_positions) w.varint(o);
  w.varint(p.built_versions.size());
  for (const std::uint64_t v : p.built_versions) w.varint(v);
  for (int i = 0; i < 32; ++i) w.byte(0);
  return w.finish();
}

types::Result<void> IvfPqIndex::refresh_generation() {
  parts_.build_generation = compute_generation();
  return {};
}

// ---------------------------------------------------------------------------
// Build steps

namespace ivfpq_detail {

types::Result<std::vector<std::uint32_t>> assign_matrix(const IvfPqBuildKernel& kernel, std::span<const float> values,
                                                        std::uint64_t rows, std::uint64_t width,
                                                        std::span<const float> centroids, std::uint64_t k) {
  std::uint64_t nv = 0;
  std::uint64_t nc = 0;
  if (__builtin_mul_overflow(rows, width, &nv))
    return types::fail(ErrorCode::IndexUnavailable, "assignment matrix shape overflow");
  if (__builtin_mul_overflow(k, width, &nc))
    return types::fail(ErrorCode::IndexUnavailable, "centroid matrix shape overflow");
  bool ok = values.size() == nv && rows >= 1 && width >= 1 && k >= 1 && centroids.size() == nc;
  if (ok) {
    for (const float f : values) ok = ok && is_finite_f32(f);
    for (const float f : centroids) ok = ok && is_finite_f32(f);
  }
  if (!ok) return types::fail(ErrorCode::IndexUnavailable, "IVF-PQ assignment matrices are invalid");
  std::vector<std::uint32_t> out = QV_TRY(kernel.assign(values, rows, width, centroids, k));
  bool valid = out.size() == rows;
  for (const std::uint32_t a : out) valid = valid && a < k;
  if (!valid)
    return types::fail(ErrorCode::IndexUnavailable, "IVF-PQ build kernel returned an invalid assignment vector");
  return out;
}

std::uint64_t kmeans_initial_point(std::uint64_t seed, std::uint64_t j, std::uint64_t n, std::uint64_t k) noexcept {
  const std::uint64_t jn = types::sat_mul(j, n);
  const unsigned __int128 sum = static_cast<unsigned __int128>(seed % n) + jn / k;
  return static_cast<std::uint64_t>(sum % n);
}

types::Result<std::vector<float>> kmeans(std::span<const float> points, std::uint64_t n, std::uint64_t width,
                                         std::uint64_t k, std::uint64_t iterations, std::uint64_t seed,
                                         const IvfPqBuildKernel& kernel, const types::CancellationToken& token) {
  if (n == 0) return types::fail(ErrorCode::IndexUnavailable, "k-means training set is empty");
  std::uint64_t total = 0;
  if (width == 0 || k < 1 || k > n || __builtin_mul_overflow(n, width, &total) || points.size() != total)
    return types::fail(ErrorCode::IndexUnavailable, "k-means training dimensions are invalid");
  std::vector<float> centroids(k * width);
  for (std::uint64_t j = 0; j < k; ++j) {
    const std::uint64_t src = kmeans_initial_point(seed, j, n, k);
    std::memcpy(&centroids[j * width], &points[src * width], width * sizeof(float));
  }
  std::vector<std::uint32_t> previous(n, 0xFFFFFFFFu);
  std::vector<double> sums(k * width);
  std::vector<std::uint64_t> counts(k);
  std::uint64_t rounds = 0;
  for (;;) {
    if (token.is_cancelled()) return ivfpq_cancelled();
    std::vector<std::uint32_t> assignment = QV_TRY(assign_matrix(kernel, points, n, width, centroids, k));
    const bool changed = assignment != previous;
    std::fill(sums.begin(), sums.end(), 0.0);
    std::fill(counts.begin(), counts.end(), 0);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t a = assignment[i];
      if (counts[a] != UINT64_MAX) ++counts[a];
      double* s = &sums[a * width];
      const float* p = &points[i * width];
      for (std::uint64_t t = 0; t < width; ++t) s[t] += static_cast<double>(p[t]);
    }
    ++rounds;
    for (std::uint64_t j = 0; j < k; ++j) {
      if (counts[j] == 0) continue;
      const double c = static_cast<double>(counts[j]);
      for (std::uint64_t t = 0; t < width; ++t) centroids[j * width + t] = static_cast<float>(sums[j * width + t] / c);
    }
    previous = std::move(assignment);
    if (!changed || rounds == iterations) break;
  }
  return centroids;
}

}  // namespace ivfpq_detail

namespace {

using ivfpq_detail::assign_matrix;

struct Encoded {
  std::vector<std::uint32_t> rows;
  std::vector<std::uint8_t> codes;
  std::vector<std::uint32_t> list_offsets;
  std::vector<std::uint32_t> list_positions;
  std::vector<std::uint64_t> built_versions;
};

class RowEncoder {
 public:
  RowEncoder(const VectorIndex& column, const IvfPqBuildKernel& kernel, const types::CancellationToken& token,
             const std::vector<float>& coarse, std::uint64_t k, const std::vector<std::vector<float>>& books,
             const std::vector<std::uint64_t>& book_sizes, std::uint64_t m, std::uint64_t batch)
      : column_(column),
        kernel_(kernel),
        token_(token),
        coarse_(coarse),
        k_(k),
        books_(books),
        book_sizes_(book_sizes),
        m_(m),
        d_(column.dimension()),
        batch_(std::max<std::uint64_t>(batch, 1)) {}

  types::Result<Encoded> run() {
    const std::uint64_t expected = column_.len();
    std::uint64_t capacity = 0;
    if (__builtin_mul_overflow(expected, m_, &capacity))
      return types::fail(ErrorCode::IndexUnavailable, "PQ code capacity overflow");
    out_.rows.reserve(expected);
    out_.codes.reserve(capacity);
    out_.built_versions.reserve(expected);
    counts_.assign(k_, 0);
    std::vector<std::uint64_t> pending;
    pending.reserve(batch_);
    std::uint64_t row = 0;
    for (const bool active : column_.active()) {
      if (row % batch_ == 0 && token_.is_cancelled()) return ivfpq_cancelled();
      if (active) {
        pending.push_back(row);
        if (pending.size() == batch_) {
          QV_CHECK(encode_batch(pending));
          pending.clear();
        }
      }
      ++row;
    }
    if (!pending.empty()) QV_CHECK(encode_batch(pending));
    QV_CHECK(publish());
    return std::move(out_);
  }

 private:
  types::Result<void> read_rows(std::span<const std::uint64_t> rows) {
    values_.resize(rows.size() * d_);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!column_.vector_into(rows[i], &values_[i * d_]))
        return types::fail(ErrorCode::CorruptStorage, "canonical vector matrix is structurally inconsistent");
    }
    return {};
  }

  types::Result<void> encode_batch(std::span<const std::uint64_t> rows) {
    if (token_.is_cancelled()) return ivfpq_cancelled();
    QV_CHECK(read_rows(rows));
    const std::uint64_t b = rows.size();
    const std::vector<std::uint32_t> lists = QV_TRY(assign_matrix(kernel_, values_, b, d_, coarse_, k_));
    batch_codes_.assign(b * m_, 0);
    std::vector<float> residual;
    for (std::uint64_t j = 0; j < m_; ++j) {
      if (token_.is_cancelled()) return ivfpq_cancelled();
      const std::uint64_t start = ivfpq_subspace_start(d_, j, m_);
      const std::uint64_t end = ivfpq_subspace_start(d_, j + 1, m_);
      residual.clear();
      ivfpq_residuals(values_, b, d_, lists, coarse_, start, end, residual);
      const std::vector<std::uint32_t> codes =
          QV_TRY(assign_matrix(kernel_, residual, b, end - start, books_[j], book_sizes_[j]));
      for (std::uint64_t i = 0; i < b; ++i) {
        if (codes[i] > 255) return types::fail(ErrorCode::IndexUnavailable, "PQ code exceeds one byte");
        batch_codes_[i * m_ + j] = static_cast<std::uint8_t>(codes[i]);
      }
    }
    for (std::uint64_t i = 0; i < b; ++i) {
      std::uint32_t& count = counts_[lists[i]];
      if (count == 0xFFFFFFFFu) return types::fail(ErrorCode::IndexUnavailable, "IVF list row count exceeds u32");
      ++count;
      if (rows[i] > UINT32_MAX)
        return types::fail(ErrorCode::ResultBudgetExceeded, "IVF source row exceeds the device image limit");
      out_.rows.push_back(static_cast<std::uint32_t>(rows[i]));
      const std::uint64_t* version = column_.versions().get(rows[i]);
      if (version == nullptr)
        return types::fail(ErrorCode::CorruptStorage, "canonical vector revisions are structurally inconsistent");
      out_.built_versions.push_back(*version);
    }
    out_.codes.insert(out_.codes.end(), batch_codes_.begin(), batch_codes_.end());
    return {};
  }

  types::Result<void> publish() {
    const std::uint64_t entries = out_.rows.size();
    out_.list_offsets.assign(k_ + 1, 0);
    for (std::uint64_t l = 0; l < k_; ++l) {
      if (__builtin_add_overflow(out_.list_offsets[l], counts_[l], &out_.list_offsets[l + 1]))
        return types::fail(ErrorCode::IndexUnavailable, "IVF postings exceed u32");
    }
    if (out_.list_offsets[k_] != entries)
      return types::fail(ErrorCode::CorruptStorage, "IVF list counts differ from encoded rows");
    std::vector<std::uint32_t> cursor(out_.list_offsets.begin(), out_.list_offsets.end() - 1);
    out_.list_positions.assign(entries, 0);
    std::vector<std::uint64_t> chunk;
    for (std::uint64_t first = 0; first < entries; first += batch_) {
      if (token_.is_cancelled()) return ivfpq_cancelled();
      const std::uint64_t count = std::min(batch_, entries - first);
      chunk.assign(out_.rows.begin() + first, out_.rows.begin() + first + count);
      QV_CHECK(read_rows(chunk));
      const std::vector<std::uint32_t> lists = QV_TRY(assign_matrix(kernel_, values_, count, d_, coarse_, k_));
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t l = lists[i];
        if (l >= k_) return types::fail(ErrorCode::CorruptStorage, "IVF assignment is out of bounds");
        std::uint32_t& c = cursor[l];
        if (c >= entries) return types::fail(ErrorCode::CorruptStorage, "IVF posting cursor is out of bounds");
        const std::uint64_t e = first + i;
        if (e > UINT32_MAX)
          return types::fail(ErrorCode::ResultBudgetExceeded, "IVF position exceeds the device image limit");
        out_.list_positions[c] = static_cast<std::uint32_t>(e);
        if (c == 0xFFFFFFFFu) return types::fail(ErrorCode::IndexUnavailable, "IVF cursor exceeds u32");
        ++c;
      }
    }
    for (std::uint64_t l = 0; l < k_; ++l) {
      if (cursor[l] != out_.list_offsets[l + 1])
        return types::fail(ErrorCode::CorruptStorage, "IVF list publication did not fill every posting exactly once");
    }
    return {};
  }

  const VectorIndex& column_;
  const IvfPqBuildKernel& kernel_;
  const types::CancellationToken& token_;
  const std::vector<float>& coarse_;
  std::uint64_t k_;
  const std::vector<std::vector<float>>& books_;
  const std::vector<std::uint64_t>& book_sizes_;
  std::uint64_t m_;
  std::uint64_t d_;
  std::uint64_t batch_;
  std::vector<std::uint32_t> counts_;
  std::vector<float> values_;
  std::vector<std::uint8_t> batch_codes_;
  Encoded out_;
};

std::vector<std::vector<float>> ivfpq_split_rows(const std::vector<float>& flat, std::uint64_t count,
                                                 std::uint64_t width) {
  std::vector<std::vector<float>> out(count);
  for (std::uint64_t i = 0; i < count; ++i) out[i].assign(flat.begin() + i * width, flat.begin() + (i + 1) * width);
  return out;
}

}  // namespace

types::Result<IvfPqIndex> IvfPqIndex::build_with_kernel_cancellable(const VectorIndex& column,
                                                                    const IvfPqConfig& config,
                                                                    const IvfPqBuildKernel& kernel,
                                                                    const types::CancellationToken& token) {
  if (token.is_cancelled()) return ivfpq_cancelled();
  const std::uint64_t d = column.dimension();
  const std::uint64_t k = config.coarse_centroids;
  const std::uint64_t m = config.subquantizers;
  if (config.size_class_version != 1 || k < 1 || k > 65535 || m < 1 || m > d || config.bits_per_code < 1 ||
      config.bits_per_code > 8 || config.probes < 1 || config.candidate_budget < 1 || config.iterations < 1)
    return types::fail(ErrorCode::IndexUnavailable, "invalid IVF-PQ configuration");
  const std::uint64_t n = column.len();
  if (n == 0) return types::fail(ErrorCode::IndexUnavailable, "cannot build IVF-PQ on an empty vector matrix");
  const IvfPqBuildPlan plan = QV_TRY(IvfPqBuildPlan::for_shape(n, d, config));
  const std::uint64_t s = plan.training_rows;
  if (s < std::min(n, k))
    return types::fail(ErrorCode::IndexUnavailable, "IVF-PQ training sample is smaller than its coarse-centroid count");
  if (s > n) return types::fail(ErrorCode::IndexUnavailable, "IVF-PQ training sample shape is invalid");

  // Training sample: active ordinals floor(i n / s), in ordinal order.
  std::vector<float> sample;
  sample.reserve(s * d);
  std::uint64_t taken = 0;
  {
    std::uint64_t ordinal = 0;
    std::uint64_t row = 0;
    std::uint64_t wanted = 0;  // floor(0 * n / s)
    for (const bool active : column.active()) {
      if (taken == s) break;
      if (active) {
        if (ordinal == wanted) {
          sample.resize((taken + 1) * d);
          if (!column.vector_into(row, &sample[taken * d]))
            return types::fail(ErrorCode::CorruptStorage, "canonical vector matrix is structurally inconsistent");
          ++taken;
          wanted = static_cast<std::uint64_t>(static_cast<unsigned __int128>(taken) * n / s);
        }
        ++ordinal;
      }
      ++row;
    }
    if (taken < s)
      return types::fail(ErrorCode::CorruptStorage, "canonical vector activity and training sample differ");
  }
  if (token.is_cancelled()) return ivfpq_cancelled();
  if (sample.size() != s * d) return types::fail(ErrorCode::Internal, "vector matrix is structurally inconsistent");

  const std::uint64_t kc = std::min(n, k);
  const std::vector<float> coarse =
      QV_TRY(ivfpq_detail::kmeans(sample, s, d, kc, config.iterations, config.seed, kernel, token));
  const std::vector<std::uint32_t> sample_lists = QV_TRY(assign_matrix(kernel, sample, s, d, coarse, kc));

  const std::uint64_t pc = std::min<std::uint64_t>(s, std::uint64_t{1} << config.bits_per_code);
  std::vector<std::vector<float>> books(m);
  std::vector<std::uint64_t> book_sizes(m, pc);
  std::vector<float> residual;
  for (std::uint64_t j = 0; j < m; ++j) {
    if (token.is_cancelled()) return ivfpq_cancelled();
    const std::uint64_t start = ivfpq_subspace_start(d, j, m);
    const std::uint64_t end = ivfpq_subspace_start(d, j + 1, m);
    residual.clear();
    ivfpq_residuals(sample, s, d, sample_lists, coarse, start, end, residual);
    const std::uint64_t seed_j = config.seed ^ (j * 0x9E3779B97F4A7C15ull);
    books[j] = QV_TRY(ivfpq_detail::kmeans(residual, s, end - start, pc, config.iterations, seed_j, kernel, token));
  }

  RowEncoder encoder(column, kernel, token, coarse, kc, books, book_sizes, m, plan.batch_rows);
  Encoded encoded = QV_TRY(encoder.run());

  IvfPqParts parts;
  parts.config = config;
  parts.dimension = d;
  parts.similarity = column.similarity();
  parts.coarse = ivfpq_split_rows(coarse, kc, d);
  parts.codebooks.resize(m);
  for (std::uint64_t j = 0; j < m; ++j) {
    const std::uint64_t w = ivfpq_subspace_start(d, j + 1, m) - ivfpq_subspace_start(d, j, m);
    parts.codebooks[j] = ivfpq_split_rows(books[j], pc, w);
  }
  parts.rows = std::move(encoded.rows);
  parts.codes = std::move(encoded.codes);
  parts.list_offsets = std::move(encoded.list_offsets);
  parts.list_positions = std::move(encoded.list_positions);
  parts.built_versions = std::move(encoded.built_versions);
  if (token.is_cancelled()) return ivfpq_cancelled();
  // A build that breaks the structure would be a fault of this code or of the kernel.
  if (auto ok = validate_parts(parts); !ok)
    return types::fail(ErrorCode::Internal, "IVF-PQ build produced an inconsistent index: " + ok.error().message());
  IvfPqIndex index(std::move(parts));
  QV_CHECK(index.refresh_generation());
  return index;
}

types::Result<IvfPqIndex> IvfPqIndex::build_with_kernel(const VectorIndex& column, const IvfPqConfig& config,
                                                        const IvfPqBuildKernel& kernel) {
  return build_with_kernel_cancellable(column, config, kernel, types::CancellationToken());
}

}  // namespace qv::graph
