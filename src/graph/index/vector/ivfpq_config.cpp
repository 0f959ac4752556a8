#include "graph/index/vector/ivfpq_config.h"

#include <algorithm>

#include "graph/index/vector/vector_column.h"

namespace qv::graph {

namespace cbor = types::cbor;
using types::ErrorCode;

namespace {

struct SizeClass {
  std::uint64_t below;  // first row count of the next class
  std::uint64_t probe_cap;
  std::uint64_t candidate_budget;
  std::uint64_t max_lists;
  std::uint64_t max_subquantizers;
};

constexpr SizeClass kSizeClasses[] = {
    {10'000, 8, 256, 64, 8},          {100'000, 12, 512, 256, 12},        {1'000'000, 24, 1024, 1024, 16},
    {10'000'000, 48, 2048, 4096, 32}, {100'000'000, 96, 4096, 16384, 48}, {UINT64_MAX, 128, 8192, 65535, 48},
};

constexpr std::uint64_t kSubquantizerChoices[] = {48, 32, 24, 16, 12, 8, 4, 2, 1};

constexpr std::string_view kConfigFields[] = {
    "size_class_version", "coarse_centroids", "subquantizers", "bits_per_code", "probes",
    "candidate_budget",   "iterations",       "seed"};

}  // namespace

IvfPqConfig ivf_config_for(std::uint64_t n, std::uint64_t d) noexcept {
  const SizeClass* cls = &kSizeClasses[5];
  for (const SizeClass& c : kSizeClasses) {
    if (n < c.below) {
      cls = &c;
      break;
    }
  }
  IvfPqConfig cfg;
  cfg.size_class_version = 1;
  cfg.coarse_centroids = std::min(std::max<std::uint64_t>(n, 1), cls->max_lists);
  cfg.probes = std::min(cfg.coarse_centroids, cls->probe_cap);
  cfg.candidate_budget = cls->candidate_budget;
  const std::uint64_t cap = std::min(cls->max_subquantizers, d);
  cfg.subquantizers = 1;
  for (const std::uint64_t m : kSubquantizerChoices) {
    if (m <= cap && (d == 0 || d % m == 0)) {
      cfg.subquantizers = m;
      break;
    }
  }
  cfg.bits_per_code = 8;
  cfg.iterations = 16;
  cfg.seed = kIvfPqSeed;
  return cfg;
}

IvfPqConfig ivf_config(const VectorIndex& column) { return ivf_config_for(column.len(), column.dimension()); }

types::Result<IvfPqBuildPlan> IvfPqBuildPlan::for_shape(std::uint64_t n, std::uint64_t d, const IvfPqConfig& c) {
  auto unavailable = [](const char* message) { return types::fail(ErrorCode::IndexUnavailable, message); };
  if (n < 1 || n > UINT32_MAX || d < 1)
    return unavailable("IVF-PQ build shape is empty or exceeds dense-row addressing");
  const std::uint64_t s = std::min(n, kIvfPqMaxTrainingRows);
  const std::uint64_t B = std::min(n, kIvfPqMaxBatchRows);
  const std::uint64_t k = c.coarse_centroids;
  const std::uint64_t m = c.subquantizers;
  const std::uint64_t b = c.bits_per_code;
  if (c.size_class_version != 1 || k < 1 || k > s || m < 1 || m > d || b < 1 || b > 8 || c.probes < 1 || c.probes > k ||
      c.candidate_budget < 1 || c.iterations < 1)
    return unavailable("IVF-PQ build configuration does not fit its deterministic training sample");
  const std::uint64_t pc = std::min<std::uint64_t>(s, std::uint64_t{1} << b);
  const std::uint64_t ds = (d + m - 1) / m;
  std::uint64_t S = 0;
  if (__builtin_mul_overflow(4 * s, std::max(pc, k), &S) || S > 268435456) S = 268435456;

  constexpr std::uint64_t k62 = std::uint64_t{1} << 62;
  constexpr std::uint64_t k61 = std::uint64_t{1} << 61;
  auto mul = [](std::uint64_t a, std::uint64_t x, std::uint64_t& out) { return __builtin_mul_overflow(a, x, &out); };
  auto add = [](std::uint64_t a, std::uint64_t x, std::uint64_t& out) { return __builtin_add_overflow(a, x, &out); };

  std::uint64_t row_bytes = 0, entries = 0, kd = 0, pcd = 0, pcm = 0;
  if (add(m, 16, row_bytes)) return unavailable("IVF row bytes overflow");
  if (mul(n, row_bytes, entries)) return unavailable("IVF derived byte estimate overflow");
  if (mul(k, d, kd) || kd >= k62) return unavailable("coarse bytes overflow");
  if (mul(pc, d, pcd) || pcd >= k62) return unavailable("codebook bytes overflow");
  std::uint64_t offsets = 0, offsets4 = 0;
  if (mul(pc, m, pcm) || pcm > k62 - 2 || m > k62 - 2 || add(pcm, m, offsets) || mul(4, offsets, offsets4) ||
      add(offsets4, 8, offsets4))
    return unavailable("codebook offsets overflow");
  // index_bytes = n(m+16) + 4kd + 4 pc d + 4(k+1) + 4(pc m + m) + 8
  std::uint64_t index_bytes = entries, t = 0;
  {
    bool bad = mul(4, kd, t) || add(index_bytes, t, index_bytes);
    bad = bad || mul(4, pcd, t) || add(index_bytes, t, index_bytes);
    bad = bad || add(k, 1, t) || mul(4, t, t) || add(index_bytes, t, index_bytes);
    bad = bad || add(index_bytes, offsets4, index_bytes);
    if (bad) return unavailable("IVF derived byte estimate overflow");
  }
  std::uint64_t sd = 0, sds = 0;
  if (mul(s, d, sd) || sd >= k62) return unavailable("training bytes overflow");
  if (kd >= k61) return unavailable("training sums overflow");
  if (mul(s, ds, sds) || sds >= k62) return unavailable("PQ training bytes overflow");
  std::uint64_t bd = 0, bds = 0, brow = 0, batch = 0;
  {
    bool bad = mul(B, d, bd) || bd >= k62 || mul(B, ds, bds) || bds >= k62 || mul(B, row_bytes, brow);
    std::uint64_t inner = 0;
    bad = bad || add(bds, bd, inner) || mul(4, inner, inner) || add(brow, inner, batch);
    if (bad) return unavailable("build batch bytes overflow");
  }
  // peak = 16kd + 8sd + 4 pc d + 4 s ds + batch + S
  std::uint64_t peak = 0;
  {
    bool bad = sd >= k61;
    bad = bad || mul(16, kd, peak);
    bad = bad || mul(8, sd, t) || add(peak, t, peak);
    bad = bad || mul(4, pcd, t) || add(peak, t, peak);
    bad = bad || mul(4, sds, t) || add(peak, t, peak);
    bad = bad || add(peak, batch, peak) || add(peak, S, peak);
    if (bad) return unavailable("IVF scratch estimate overflow");
  }
  return IvfPqBuildPlan{n, d, s, B, S, index_bytes, peak};
}

types::Result<void> IvfPqConfig::encode(cbor::Encoder& enc) const {
  QV_CHECK(enc.write_map_head(8));
  QV_CHECK(enc.write_field("size_class_version", size_class_version));
  QV_CHECK(enc.write_field("coarse_centroids", coarse_centroids));
  QV_CHECK(enc.write_field("subquantizers", subquantizers));
  QV_CHECK(enc.write_field("bits_per_code", bits_per_code));
  QV_CHECK(enc.write_field("probes", probes));
  QV_CHECK(enc.write_field("candidate_budget", candidate_budget));
  QV_CHECK(enc.write_field("iterations", iterations));
  return enc.write_field("seed", seed);
}

cbor::DecodeResult<IvfPqConfig> IvfPqConfig::decode(cbor::Decoder& d) {
  IvfPqConfig c;
  const cbor::FieldMask seen =
      QV_TRY(cbor::read_fields(d, kConfigFields, [&](std::size_t f) -> cbor::DecodeResult<void> {
        switch (f) {
          case 0: c.size_class_version = QV_TRY(d.read_u16()); break;
          case 1: c.coarse_centroids = QV_TRY(d.read_u64()); break;
          case 2: c.subquantizers = QV_TRY(d.read_u64()); break;
          case 3: c.bits_per_code = QV_TRY(d.read_u8()); break;
          case 4: c.probes = QV_TRY(d.read_u64()); break;
          case 5: c.candidate_budget = QV_TRY(d.read_u64()); break;
          case 6: c.iterations = QV_TRY(d.read_u64()); break;
          default: c.seed = QV_TRY(d.read_u64()); break;
        }
        return {};
      }));
  QV_CHECK(cbor::require_fields(seen, kConfigFields, 0xFF));
  return c;
}

}  // namespace qv::graph
