#pragma once
// The embedding model's own network: pre-normalised transformer blocks with
// rotary positions (llama3 frequency scaling), grouped key/value heads and a
// SiLU-gated feed-forward block, attention without a causal limit. 32-bit
// floats on the CPU; matrix products through BLAS.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "artifact_loader/verified_safetensors.h"
#include "embedding/encoder_config.h"
#include "types/error.h"
#include "types/mutex.h"

namespace qv::embedding {

// cos and sin of every position below the capacity, head_dim/2 columns each.
struct RotaryCache {
  std::size_t half = 0;
  std::vector<float> cos;
  std::vector<float> sin;

  static RotaryCache build(const BidirectionalEncoderConfig& config, std::size_t capacity);
  // The scaled frequencies (head_dim/2 of them).
  static std::vector<float> frequencies(const BidirectionalEncoderConfig& config);
  // Rotates one head vector of width 2*half at position t, in place.
  void apply(float* v, std::size_t t) const noexcept;
};

class BidirectionalEncoder {
 public:
  // Fetches every weight by name and shape; the first failure ends the load.
  static types::Result<BidirectionalEncoder> load(const artifact_loader::WeightBuilder& weights,
                                                  const BidirectionalEncoderConfig& config, std::size_t capacity);

  // Hidden states (rows, length, hidden_size), row-major. `mask` (rows ×
  // length, may be empty) excludes the key positions where it is 0 from the
  // attention of their row, so filler appended to equalise lengths does not
  // change a row's real positions; an all-zero row attends to everything.
  types::Result<std::vector<float>> forward(std::span<const std::uint32_t> ids, std::size_t rows, std::size_t length,
                                            std::span<const std::uint32_t> mask = {}) const;

  const BidirectionalEncoderConfig& config() const noexcept { return config_; }
  std::size_t capacity() const noexcept { return capacity_; }
  const RotaryCache& rotary() const noexcept { return rotary_; }

 private:
  struct Layer {
    std::vector<float> input_norm;
    std::vector<float> qkv;  // q, k and v projections stacked: (q + 2kv) x hidden
    std::vector<float> o;
    std::vector<float> post_norm;
    std::vector<float> gate_up;  // gate and up stacked: 2*intermediate x hidden
    std::vector<float> down;
  };

  // Activation buffers kept between calls: a pass then neither allocates nor
  // page-faults its scratch memory. Calls take turns on it.
  struct Workspace {
    types::Mutex mutex;
    std::vector<float> x QV_GUARDED_BY(mutex);
    std::vector<float> qkv QV_GUARDED_BY(mutex);
    std::vector<float> attn QV_GUARDED_BY(mutex);
    std::vector<float> gu QV_GUARDED_BY(mutex);
    std::vector<float> act QV_GUARDED_BY(mutex);
    std::vector<float> scores QV_GUARDED_BY(mutex);
    std::vector<std::uint8_t> key_ok QV_GUARDED_BY(mutex);
  };

  BidirectionalEncoderConfig config_;
  std::size_t capacity_ = 0;
  std::unique_ptr<Workspace> workspace_ = std::make_unique<Workspace>();
  std::vector<float> embed_tokens_;
  std::vector<Layer> layers_;
  std::vector<float> norm_;
  RotaryCache rotary_;
};

}  // namespace qv::embedding
