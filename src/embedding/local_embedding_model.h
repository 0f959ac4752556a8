#pragma once
// The text-embedding service: loads the installed files only if they are
// exactly the pinned encoder, then turns passages and queries into
// 384-coordinate unit vectors (mean pooling over the real tokens, normalised,
// truncated to 384 coordinates, normalised again). Passage batches consult
// the on-disk cache, remove duplicates, sort by length and run in bounded
// batches; queries go through an in-memory cache.
//
// Locks: one model lock serialises the tokenizer and the encoder; the
// governor binding is read under its own lock and released before the model
// lock is taken; the query cache and the embedding cache are never locked
// together with the model lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embedding/bidirectional_encoder.h"
#include "embedding/embedding_cache.h"
#include "embedding/pinned_contract.h"
#include "embedding/tokenizer.h"
#include "execution/backend/memory_governor.h"
#include "graph/index/vector/text_embedding.h"
#include "types/mutex.h"

namespace qv::embedding {

enum class EmbeddingDevice : std::uint8_t { Auto, Cpu, Metal, Cuda };

inline constexpr std::size_t kMaxTextBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kBatchRows = 16;
inline constexpr std::size_t kBatchPaddedTokens = 1024;
inline constexpr std::size_t kWindowTokens = 512;
inline constexpr std::size_t kWindowRawTokens = 400;
inline constexpr std::size_t kWindowOverlap = 64;
inline constexpr char kQueryPrefix[] = "query: ";
inline constexpr char kPassagePrefix[] = "passage: ";

// The device the encoder runs on. This build has no accelerator: "auto"
// resolves to the CPU; Metal and CUDA fail.
types::Result<void> resolve_tensor_device(EmbeddingDevice requested, std::uint32_t ordinal);

// Token ids and mask of one text, bounded to `max_tokens` by keeping a head
// and a tail.
struct BoundedInput {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> mask;
};
types::Result<BoundedInput> bound_embedding_input(std::vector<std::uint32_t> ids, std::vector<std::uint32_t> mask,
                                                  std::size_t max_tokens);
// Bytes reserved from the governor for an encoder run over `tokens` tokens.
types::Result<std::uint64_t> admission_estimate(std::uint64_t tokens);
// Unit length in double precision, rounded to floats.
types::Result<void> normalize(std::vector<float>& v);
// Reads a pinned file whole after its verification.
types::Result<std::vector<std::uint8_t>> read_verified_sha256_exact(const std::filesystem::path& path,
                                                                    std::uint64_t size, const Digest32& sha256);

class LocalEmbeddingModel final : public graph::TextEmbedding {
 public:
  static types::Result<types::Rc<LocalEmbeddingModel>> load(
      EmbeddingModelArtifacts artifacts, EmbeddingDevice device, std::uint32_t ordinal,
      const PinnedModelContract& contract = PinnedModelContract::published());

  types::Result<void> bind_memory_governor(execution::DeviceMemoryGovernor governor);
  types::Result<void> warm_up();
  bool warmed() const noexcept { return warmed_.load(std::memory_order_acquire); }

  const graph::EmbeddingProfile& profile() const noexcept override { return artifacts_.profile; }
  types::Result<std::vector<float>> embed(std::string_view text) const override;
  types::Result<std::vector<float>> embed_query(std::string_view text) const override;
  types::Result<std::vector<std::vector<float>>> embed_batch(std::span<const std::string> texts) const override;
  types::Result<std::vector<std::string>> index_windows(std::string_view text) const override;
  types::Result<std::vector<std::string>> query_windows(std::string_view text) const override;
  types::Result<std::vector<std::vector<float>>> embed_batch_cancellable(
      std::span<const std::string> texts, const std::function<bool()>& cancelled) const override;

  const EmbeddingModelArtifacts& artifacts() const noexcept { return artifacts_; }
  const EmbeddingCache* embedding_cache() const noexcept { return cache_.get(); }
  // Encoder runs and their rows so far (observability and tests).
  std::uint64_t encoder_runs() const noexcept { return encoder_runs_.load(std::memory_order_relaxed); }
  std::uint64_t encoded_rows() const noexcept { return encoded_rows_.load(std::memory_order_relaxed); }

  struct Loaded {
    Tokenizer tokenizer;
    BidirectionalEncoder encoder;
    std::size_t max_tokens;
  };

 private:
  LocalEmbeddingModel(EmbeddingModelArtifacts artifacts, Loaded loaded, std::unique_ptr<EmbeddingCache> cache);

  std::optional<execution::DeviceMemoryGovernor> governor_copy() const;
  types::Result<std::vector<float>> embed_for(std::string_view text, bool passage) const;
  types::Result<void> flush_batch(struct BatchState& state, const std::function<bool()>& cancelled) const;
  types::Result<std::vector<std::vector<float>>> run_encoder(
      const std::vector<const BoundedInput*>& rows, const std::optional<execution::DeviceMemoryGovernor>& g) const
      QV_REQUIRES(model_mutex_);
  types::Result<std::vector<std::string>> windows(std::string_view text, bool passage) const;

  std::unique_ptr<EmbeddingCache> cache_;
  EmbeddingModelArtifacts artifacts_;
  mutable types::Mutex model_mutex_;
  Loaded loaded_ QV_GUARDED_BY(model_mutex_);
  mutable types::SharedMutex governor_mutex_;
  std::optional<execution::DeviceMemoryGovernor> governor_ QV_GUARDED_BY(governor_mutex_);
  mutable types::Mutex query_mutex_;
  mutable QueryEmbeddingCache query_cache_ QV_GUARDED_BY(query_mutex_);
  std::atomic<bool> warmed_{false};
  mutable std::atomic<std::uint64_t> encoder_runs_{0};
  mutable std::atomic<std::uint64_t> encoded_rows_{0};
};

}  // namespace qv::embedding
