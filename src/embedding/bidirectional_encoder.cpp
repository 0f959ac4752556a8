#include "embedding/bidirectional_encoder.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>

// The pthread build of OpenBLAS starts its whole thread pool when it loads,
// and each thread spins on sched_yield for a while before it sleeps: cores
// taken from a process that may never encode anything. Its shutdown entry
// (absent from other builds, hence weak) stops the pool; the first threaded
// product starts it again.
extern "C" int blas_thread_shutdown_(void) __attribute__((weak));

namespace qv::embedding {

using types::ErrorCode;
using types::Result;

namespace {

// Runs once this library is loaded, after OpenBLAS (which it depends on) and
// before any thread of ours can run a product.
[[maybe_unused]] const bool kBlasPoolParked = [] {
  if (blas_thread_shutdown_ != nullptr) blas_thread_shutdown_();
  return true;
}();

void rms_norm(const float* x, float* out, const float* weight, std::size_t width, double eps) {
  double sum = 0;
  for (std::size_t i = 0; i < width; ++i) sum += static_cast<double>(x[i]) * x[i];
  const float inv = static_cast<float>(1.0 / std::sqrt(sum / static_cast<double>(width) + eps));
  for (std::size_t i = 0; i < width; ++i) out[i] = x[i] * inv * weight[i];
}

// out (m x n) = a (m x k) · bᵀ where b is (n x k), all row-major.
void matmul_bt(const float* a, std::size_t lda, const float* b, std::size_t m, std::size_t n, std::size_t k, float* out,
               std::size_t ldc) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), static_cast<int>(n), static_cast<int>(k),
              1.0f, a, static_cast<int>(lda), b, static_cast<int>(k), 0.0f, out, static_cast<int>(ldc));
}

}  // namespace

std::vector<float> RotaryCache::frequencies(const BidirectionalEncoderConfig& c) {
  const auto d = static_cast<float>(c.head_dim);
  const float theta = c.rope_theta;
  const float F = c.rope_scaling.factor;
  const float L = c.rope_scaling.low_freq_factor;
  const float H = c.rope_scaling.high_freq_factor;
  const auto O = static_cast<float>(c.rope_scaling.original_max_position_embeddings);
  const float low_wavelength = O / L;
  const float high_wavelength = O / H;
  std::vector<float> out;
  for (std::uint64_t i = 0; 2 * i < c.head_dim; ++i) {
    const float exponent = static_cast<float>(2 * i) / d;
    float f = 1.0f / std::pow(theta, exponent);
    const float w = 6.2831855f / f;
    if (w < high_wavelength) {
      // unchanged
    } else if (w > low_wavelength) {
      f = f / F;
    } else {
      const float s = (O / w - L) / (H - L);
      f = s * f + (1.0f - s) * f / F;
    }
    out.push_back(f);
  }
  return out;
}

RotaryCache RotaryCache::build(const BidirectionalEncoderConfig& config, std::size_t capacity) {
  RotaryCache r;
  const std::vector<float> f = frequencies(config);
  r.half = f.size();
  r.cos.resize(capacity * r.half);
  r.sin.resize(capacity * r.half);
  for (std::size_t p = 0; p < capacity; ++p) {
    for (std::size_t j = 0; j < r.half; ++j) {
      const float angle = static_cast<float>(p) * f[j];
      r.cos[p * r.half + j] = std::cos(angle);
      r.sin[p * r.half + j] = std::sin(angle);
    }
  }
  return r;
}

void RotaryCache::apply(float* v, std::size_t t) const noexcept {
  const float* c = cos.data() + t * half;
  const float* s = sin.data() + t * half;
  for (std::size_t j = 0; j < half; ++j) {
    const float x1 = v[j];
    const float x2 = v[j + half];
    v[j] = x1 * c[j] - x2 * s[j];
    v[j + half] = x1 * s[j] + x2 * c[j];
  }
}

Result<BidirectionalEncoder> BidirectionalEncoder::load(const artifact_loader::WeightBuilder& weights,
                                                        const BidirectionalEncoderConfig& config,
                                                        std::size_t capacity) {
  const std::uint64_t H = config.hidden_size, I = config.intermediate_size, V = config.vocab_size;
  const std::uint64_t nq = config.num_attention_heads, nkv = config.num_key_value_heads, hd = config.head_dim;
  if (H == 0 || I == 0 || V == 0 || nq == 0 || nkv == 0 || hd == 0 || nq % nkv != 0 || hd % 2 != 0 || capacity == 0 ||
      H > (1u << 20) || I > (1u << 22) || nq * hd > (1u << 20) || capacity > (1u << 20))
    return types::fail(ErrorCode::EmbeddingUnavailable, "embedding encoder configuration has unusable sizes");
  BidirectionalEncoder e;
  e.config_ = config;
  e.capacity_ = capacity;
  auto take = [](artifact_loader::Tensor t) { return std::move(t.data); };
  e.embed_tokens_ = take(QV_TRY(weights.pp("embed_tokens").get({V, H}, "weight")));
  auto layers = weights.pp("layers");
  for (std::uint64_t i = 0; i < config.num_hidden_layers; ++i) {
    auto l = layers.pp(std::to_string(i));
    Layer layer;
    layer.input_norm = take(QV_TRY(l.pp("input_layernorm").get({H}, "weight")));
    auto attn = l.pp("self_attn");
    auto q = take(QV_TRY(attn.pp("q_proj").get({nq * hd, H}, "weight")));
    auto k = take(QV_TRY(attn.pp("k_proj").get({nkv * hd, H}, "weight")));
    auto v = take(QV_TRY(attn.pp("v_proj").get({nkv * hd, H}, "weight")));
    layer.o = take(QV_TRY(attn.pp("o_proj").get({H, nq * hd}, "weight")));
    layer.post_norm = take(QV_TRY(l.pp("post_attention_layernorm").get({H}, "weight")));
    auto mlp = l.pp("mlp");
    auto gate = take(QV_TRY(mlp.pp("gate_proj").get({I, H}, "weight")));
    auto up = take(QV_TRY(mlp.pp("up_proj").get({I, H}, "weight")));
    layer.down = take(QV_TRY(mlp.pp("down_proj").get({H, I}, "weight")));
    // Stacked so each block runs one product for q, k, v and one for gate, up.
    layer.qkv = std::move(q);
    layer.qkv.insert(layer.qkv.end(), k.begin(), k.end());
    layer.qkv.insert(layer.qkv.end(), v.begin(), v.end());
    layer.gate_up = std::move(gate);
    layer.gate_up.insert(layer.gate_up.end(), up.begin(), up.end());
    e.layers_.push_back(std::move(layer));
  }
  e.norm_ = take(QV_TRY(weights.pp("norm").get({H}, "weight")));
  e.rotary_ = RotaryCache::build(config, capacity);
  return e;
}

Result<std::vector<float>> BidirectionalEncoder::forward(std::span<const std::uint32_t> ids, std::size_t rows,
                                                         std::size_t length,
                                                         std::span<const std::uint32_t> mask) const {
  if (rows == 0 || ids.size() != rows * length || (!mask.empty() && mask.size() != ids.size()))
    return types::fail(ErrorCode::EmbeddingUnavailable, "token id tensor must have the shape (rows, length)");
  if (length - 1 >= capacity_)  // wraps for length 0
    return types::fail(ErrorCode::EmbeddingUnavailable, "embedding token sequence exceeds the encoder capacity");
  const std::size_t H = config_.hidden_size, I = config_.intermediate_size;
  const std::size_t nq = config_.num_attention_heads, nkv = config_.num_key_value_heads, hd = config_.head_dim;
  const std::size_t group = nq / nkv;
  const std::size_t A = nq * hd;
  const std::size_t W = (nq + 2 * nkv) * hd;
  const std::size_t T = rows * length;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));

  for (std::size_t t = 0; t < T; ++t)
    if (ids[t] >= config_.vocab_size)
      return types::fail(ErrorCode::EmbeddingUnavailable, "embedding token id {} is outside the vocabulary", ids[t]);
  Workspace& ws = *workspace_;
  types::LockGuard lock(ws.mutex);
  auto grow = [](auto& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
  };
  float* const x = grow(ws.x, T * H);
  float* const qkv = grow(ws.qkv, T * W);
  float* const attn = grow(ws.attn, T * A);
  float* const gu = grow(ws.gu, T * 2 * I);
  float* const act = grow(ws.act, T * I);
  float* const scores = grow(ws.scores, length * length);
  std::uint8_t* const key_ok = grow(ws.key_ok, length);
  std::vector<float> out(T * H);
  float* const h = out.data();
  for (std::size_t t = 0; t < T; ++t)
    std::copy_n(embed_tokens_.data() + static_cast<std::size_t>(ids[t]) * H, H, x + t * H);
  for (const Layer& layer : layers_) {
    for (std::size_t t = 0; t < T; ++t)
      rms_norm(x + t * H, h + t * H, layer.input_norm.data(), H, config_.rms_norm_eps);
    matmul_bt(h, H, layer.qkv.data(), T, W, H, qkv, W);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t t = 0; t < length; ++t) {
        float* base = qkv + (r * length + t) * W;
        for (std::size_t j = 0; j < nq + nkv; ++j) rotary_.apply(base + j * hd, t);
      }
    for (std::size_t r = 0; r < rows; ++r) {
      bool any = false;
      for (std::size_t u = 0; u < length; ++u) {
        key_ok[u] = mask.empty() || mask[r * length + u] != 0;
        any = any || key_ok[u];
      }
      if (!any) std::fill(key_ok, key_ok + length, std::uint8_t{1});
      const float* row = qkv + r * length * W;
      for (std::size_t j = 0; j < nq; ++j) {
        const std::size_t g = j / group;
        const float* q = row + j * hd;
        const float* k = row + A + g * hd;
        const float* v = row + A + nkv * hd + g * hd;
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(length), static_cast<int>(length),
                    static_cast<int>(hd), scale, q, static_cast<int>(W), k, static_cast<int>(W), 0.0f, scores,
                    static_cast<int>(length));
        for (std::size_t t = 0; t < length; ++t) {
          float* s = scores + t * length;
          float mx = -std::numeric_limits<float>::infinity();
          for (std::size_t u = 0; u < length; ++u)
            if (key_ok[u]) mx = std::max(mx, s[u]);
          float sum = 0;
          for (std::size_t u = 0; u < length; ++u) {
            s[u] = key_ok[u] ? std::exp(s[u] - mx) : 0.0f;
            sum += s[u];
          }
          const float inv = 1.0f / sum;
          for (std::size_t u = 0; u < length; ++u) s[u] *= inv;
        }
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(length), static_cast<int>(hd),
                    static_cast<int>(length), 1.0f, scores, static_cast<int>(length), v, static_cast<int>(W), 0.0f,
                    attn + r * length * A + j * hd, static_cast<int>(A));
      }
    }
    // x += o_proj(attn)
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(T), static_cast<int>(H), static_cast<int>(A),
                1.0f, attn, static_cast<int>(A), layer.o.data(), static_cast<int>(A), 1.0f, x, static_cast<int>(H));
    for (std::size_t t = 0; t < T; ++t) rms_norm(x + t * H, h + t * H, layer.post_norm.data(), H, config_.rms_norm_eps);
    matmul_bt(h, H, layer.gate_up.data(), T, 2 * I, H, gu, 2 * I);
    for (std::size_t t = 0; t < T; ++t) {
      const float* g = gu + t * 2 * I;
      const float* u = g + I;
      float* a = act + t * I;
      for (std::size_t i = 0; i < I; ++i) a[i] = g[i] / (1.0f + std::exp(-g[i])) * u[i];
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(T), static_cast<int>(H), static_cast<int>(I),
                1.0f, act, static_cast<int>(I), layer.down.data(), static_cast<int>(I), 1.0f, x, static_cast<int>(H));
  }
  for (std::size_t t = 0; t < T; ++t) rms_norm(x + t * H, h + t * H, norm_.data(), H, config_.rms_norm_eps);
  return out;
}

}  // namespace qv::embedding
