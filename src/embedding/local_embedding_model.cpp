#include "embedding/local_embedding_model.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>

#include "artifact_loader/artifact_files.h"
#include "artifact_loader/verified_safetensors.h"

namespace qv::embedding {

using types::Error;
using types::ErrorCode;
using types::Result;

namespace {

constexpr char kCancelled[] = "embedding operation was cancelled for interactive work";

Error unavailable(std::string m) { return Error(ErrorCode::EmbeddingUnavailable, std::move(m)); }
Error mismatch(std::string m) { return Error(ErrorCode::EmbeddingProfileMismatch, std::move(m)); }
Error local_failure(const Error& e) { return unavailable("local text embedding failed: " + e.message()); }

Result<void> check_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxTextBytes)
    return types::fail(ErrorCode::ResultBudgetExceeded, "embedding text is empty or exceeds its byte budget");
  return {};
}

Result<Encoding> encode(const Tokenizer& tok, std::string_view prefix, std::string_view text, bool special) {
  std::string joined;
  joined.reserve(prefix.size() + text.size());
  joined.append(prefix).append(text);
  auto enc = tok.encode(joined, special);
  if (!enc) return std::unexpected(unavailable("embedding tokenization failed: " + enc.error()));
  return std::move(*enc);
}

Result<BoundedInput> tokenize_for(const Tokenizer& tok, std::size_t max_tokens, std::string_view prefix,
                                  std::string_view text) {
  Encoding enc = QV_TRY(encode(tok, prefix, text, true));
  BoundedInput b = QV_TRY(bound_embedding_input(std::move(enc.ids), std::move(enc.attention_mask), max_tokens));
  if (std::all_of(b.mask.begin(), b.mask.end(), [](std::uint32_t m) { return m == 0; }))
    return types::fail(ErrorCode::ResultBudgetExceeded, "embedding token sequence has an empty attention mask");
  return b;
}

// Mean over the real tokens of one row, normalised, cut to 384, normalised.
Result<std::vector<float>> pool_row(const float* hidden, std::size_t length, std::size_t width,
                                    std::span<const std::uint32_t> mask) {
  std::uint32_t count = 0;
  for (std::uint32_t m : mask) {
    if (count > std::numeric_limits<std::uint32_t>::max() - m)
      return std::unexpected(unavailable("attention count overflowed"));
    count += m;
  }
  if (count == 0) return std::unexpected(unavailable("embedding tokenizer produced an empty attention mask"));
  std::vector<float> sum(width, 0.0f);
  for (std::size_t t = 0; t < length; ++t) {
    const float w = t < mask.size() ? static_cast<float>(mask[t]) : 0.0f;
    const float* h = hidden + t * width;
    for (std::size_t i = 0; i < width; ++i) sum[i] += h[i] * w;
  }
  const float reciprocal = 1.0f / static_cast<float>(count);
  for (float& v : sum) v *= reciprocal;
  QV_CHECK(normalize(sum));
  if (sum.size() > kEmbeddingDimension) sum.resize(kEmbeddingDimension);
  QV_CHECK(normalize(sum));
  if (sum.size() != kEmbeddingDimension ||
      std::any_of(sum.begin(), sum.end(), [](float f) { return !std::isfinite(f); }))
    return std::unexpected(unavailable("embedding encoder returned non-finite or incomplete coordinates"));
  return sum;
}

bool char_boundary(std::string_view s, std::size_t at) {
  return at == 0 || at >= s.size() || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80;
}

}  // namespace

Result<void> resolve_tensor_device(EmbeddingDevice requested, std::uint32_t ordinal) {
  switch (requested) {
    case EmbeddingDevice::Auto:  // no accelerator is compiled into this build
    case EmbeddingDevice::Cpu: return {};
    case EmbeddingDevice::Metal:
      return types::fail(ErrorCode::EmbeddingUnavailable, "Metal device {} is unavailable: Metal is not compiled in",
                         ordinal);
    case EmbeddingDevice::Cuda:
      return types::fail(ErrorCode::EmbeddingUnavailable, "CUDA device {} was requested but CUDA is not compiled in",
                         ordinal);
  }
  return {};
}

Result<BoundedInput> bound_embedding_input(std::vector<std::uint32_t> ids, std::vector<std::uint32_t> mask,
                                           std::size_t max_tokens) {
  if (ids.empty() || ids.size() != mask.size() || max_tokens == 0)
    return types::fail(ErrorCode::ResultBudgetExceeded, "embedding token sequence is empty or malformed");
  const std::size_t n = ids.size();
  if (n <= max_tokens) return BoundedInput{std::move(ids), std::move(mask)};
  const std::size_t head = max_tokens <= 16 ? max_tokens - 1 : 16;
  const std::size_t tail = max_tokens - head;
  BoundedInput b;
  b.ids.assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(head));
  b.ids.insert(b.ids.end(), ids.end() - static_cast<std::ptrdiff_t>(tail), ids.end());
  b.mask.assign(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(head));
  b.mask.insert(b.mask.end(), mask.end() - static_cast<std::ptrdiff_t>(tail), mask.end());
  return b;
}

Result<std::uint64_t> admission_estimate(std::uint64_t tokens) {
  auto mul = [](std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); };
  std::uint64_t H, F, A, sum;
  if (tokens >= (1ull << 53) || !mul(tokens, 2048 * 12, H))
    return types::fail(ErrorCode::GpuAdmissionFailure, "embedding hidden-state admission estimate overflowed");
  if (tokens >= (1ull << 51) || !mul(tokens, 8192 * 6, F))
    return types::fail(ErrorCode::GpuAdmissionFailure, "embedding feed-forward admission estimate overflowed");
  if (!mul(tokens, 3072 * 6, A))
    return types::fail(ErrorCode::GpuAdmissionFailure, "embedding attention admission estimate overflowed");
  if (__builtin_add_overflow(H, F, &sum) || __builtin_add_overflow(A, sum, &sum) ||
      __builtin_add_overflow(sum, std::uint64_t{8'388'608}, &sum))
    return types::fail(ErrorCode::GpuAdmissionFailure, "embedding activation admission estimate overflowed");
  return sum;
}

Result<void> normalize(std::vector<float>& v) {
  double sq = 0;
  for (float f : v) sq += static_cast<double>(f) * static_cast<double>(f);
  const double norm = std::sqrt(sq);
  if (v.empty() || !(norm > 2.220446049250313e-16) || !std::isfinite(norm))
    return types::fail(ErrorCode::EmbeddingUnavailable, "embedding vector has zero or invalid norm");
  for (float& f : v) f = static_cast<float>(static_cast<double>(f) / norm);
  return {};
}

Result<std::vector<std::uint8_t>> read_verified_sha256_exact(const std::filesystem::path& path, std::uint64_t size,
                                                             const Digest32& sha256) {
  auto fd = artifact_loader::open_verified_once(path, size, sha256);
  if (!fd) return std::unexpected(local_failure(fd.error()));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd->get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(unavailable(std::strerror(errno)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != size) return std::unexpected(unavailable("embedding artifact changed while it was read"));
  return bytes;
}

LocalEmbeddingModel::LocalEmbeddingModel(EmbeddingModelArtifacts artifacts, Loaded loaded,
                                         std::unique_ptr<EmbeddingCache> cache)
    : cache_(std::move(cache)), artifacts_(std::move(artifacts)), loaded_(std::move(loaded)) {}

Result<types::Rc<LocalEmbeddingModel>> LocalEmbeddingModel::load(EmbeddingModelArtifacts a, EmbeddingDevice device,
                                                                 std::uint32_t ordinal,
                                                                 const PinnedModelContract& contract) {
  const auto& p = a.profile;
  const auto rebuilt = QV_TRY(
      graph::EmbeddingProfile::new_(p.model_hash, p.tokenizer_hash, p.dimension, p.dtype, p.normalized, p.similarity));
  if (rebuilt.profile_hash != p.profile_hash) return std::unexpected(mismatch("embedding profile hash is invalid"));
  if (a.weights_size == 0 || a.tokenizer_size == 0 || a.config_size == 0 ||
      a.max_sequence_length != kMaxSequenceLength || p.model_hash != a.weights_sha256 ||
      p.tokenizer_hash != encoder_identity_hash(a.tokenizer_sha256, a.config_sha256) ||
      p.dimension != kEmbeddingDimension || p.dtype != graph::EmbeddingDType::F16 || !p.normalized ||
      p.similarity != graph::Similarity::Cosine)
    return std::unexpected(mismatch("embedding artifacts differ from the pinned 384-coordinate FP16 cosine profile"));
  if (a.weights_sha256 != contract.weights.sha256 || a.weights_size != contract.weights.size ||
      a.tokenizer_sha256 != contract.tokenizer.sha256 || a.tokenizer_size != contract.tokenizer.size ||
      a.config_size != contract.config.size || a.config_sha256 != contract.config.sha256)
    return std::unexpected(mismatch("embedding files differ from the pinned encoder revision"));
  QV_CHECK(resolve_tensor_device(device, ordinal));

  const auto config_bytes = QV_TRY(read_verified_sha256_exact(a.config_path, a.config_size, a.config_sha256));
  auto config = BidirectionalEncoderConfig::parse(
      std::string_view(reinterpret_cast<const char*>(config_bytes.data()), config_bytes.size()));
  if (!config) return std::unexpected(unavailable("embedding model config is invalid: " + config.error()));
  if (!config->matches(contract.encoder_config) || a.max_sequence_length != kMaxSequenceLength)
    return std::unexpected(mismatch("embedding configuration differs from the pinned encoder contract"));

  const auto tok_bytes = QV_TRY(read_verified_sha256_exact(a.tokenizer_path, a.tokenizer_size, a.tokenizer_sha256));
  auto tokenizer =
      Tokenizer::from_json(std::string_view(reinterpret_cast<const char*>(tok_bytes.data()), tok_bytes.size()));
  if (!tokenizer) return std::unexpected(unavailable("embedding tokenizer is invalid: " + tokenizer.error()));
  if (tokenizer->vocab_size_with_added() != contract.tokenizer_vocab_size)
    return std::unexpected(mismatch("embedding tokenizer vocabulary differs from the pinned encoder"));

  auto weights =
      artifact_loader::mmap_verified_safetensors_sha256_exact(a.weights_path, a.weights_size, a.weights_sha256);
  if (!weights) return std::unexpected(local_failure(weights.error()));
  auto encoder = BidirectionalEncoder::load(*weights, *config, static_cast<std::size_t>(a.max_sequence_length));
  if (!encoder) return std::unexpected(local_failure(encoder.error()));

  auto cache = EmbeddingCache::open(artifact_loader::sha256_hex(p.profile_hash));
  const std::size_t max_tokens = static_cast<std::size_t>(a.max_sequence_length);
  Loaded loaded{std::move(*tokenizer), std::move(*encoder), max_tokens};
  return types::Rc<LocalEmbeddingModel>(new LocalEmbeddingModel(std::move(a), std::move(loaded), std::move(cache)));
}

Result<void> LocalEmbeddingModel::bind_memory_governor(execution::DeviceMemoryGovernor governor) {
  types::UniqueLock lock(governor_mutex_);
  if (governor_ && !governor_->belongs_with(governor))
    return types::fail(ErrorCode::GpuAdmissionFailure, "embedding encoder is already bound to another memory governor");
  governor_ = std::move(governor);
  return {};
}

std::optional<execution::DeviceMemoryGovernor> LocalEmbeddingModel::governor_copy() const {
  types::SharedLock lock(governor_mutex_);
  return governor_;
}

// Runs the encoder over rows padded to the longest; the mask keeps the filler
// out of every row's attention and pooling. Caller holds the model lock.
Result<std::vector<std::vector<float>>> LocalEmbeddingModel::run_encoder(
    const std::vector<const BoundedInput*>& rows, const std::optional<execution::DeviceMemoryGovernor>& g) const {
  std::size_t P = 0;
  for (const auto* r : rows) P = std::max(P, r->ids.size());
  std::optional<execution::SharedMemoryReservation> reservation;
  if (g) {
    const std::uint64_t bytes = QV_TRY(admission_estimate(static_cast<std::uint64_t>(rows.size()) * P));
    reservation.emplace(QV_TRY(g->reserve_shared(execution::SharedMemoryClass::EncoderState, bytes)));
  }
  std::vector<std::uint32_t> ids(rows.size() * P, 0), mask(rows.size() * P, 0);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (rows[r]->mask.size() != rows[r]->ids.size())
      return std::unexpected(unavailable("embedding tokenizer produced an invalid batched attention mask"));
    std::copy(rows[r]->ids.begin(), rows[r]->ids.end(), ids.begin() + static_cast<std::ptrdiff_t>(r * P));
    std::copy(rows[r]->mask.begin(), rows[r]->mask.end(), mask.begin() + static_cast<std::ptrdiff_t>(r * P));
  }
  auto hidden = loaded_.encoder.forward(ids, rows.size(), P, mask);
  if (!hidden) return std::unexpected(local_failure(hidden.error()));
  encoder_runs_.fetch_add(1, std::memory_order_relaxed);
  encoded_rows_.fetch_add(rows.size(), std::memory_order_relaxed);
  const std::size_t width = loaded_.encoder.config().hidden_size;
  if (hidden->size() != rows.size() * P * width)
    return std::unexpected(unavailable("embedding encoder returned an invalid batched hidden-state shape"));
  std::vector<std::vector<float>> out;
  out.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r)
    out.push_back(QV_TRY(pool_row(hidden->data() + r * P * width, P, width, std::span(mask.data() + r * P, P))));
  return out;
}

Result<std::vector<float>> LocalEmbeddingModel::embed_for(std::string_view text, bool passage) const {
  QV_CHECK(check_text(text));
  if (!passage) {
    types::LockGuard lock(query_mutex_);
    if (auto hit = query_cache_.lookup(std::string(text))) return std::move(*hit);
  }
  const auto governor = governor_copy();
  std::vector<float> vector;
  {
    types::LockGuard lock(model_mutex_);
    const BoundedInput input =
        QV_TRY(tokenize_for(loaded_.tokenizer, loaded_.max_tokens, passage ? kPassagePrefix : kQueryPrefix, text));
    auto rows = QV_TRY(run_encoder({&input}, governor));
    vector = std::move(rows.front());
  }
  if (!passage) {
    types::LockGuard lock(query_mutex_);
    query_cache_.insert(std::string(text), vector);
  }
  return vector;
}

Result<std::vector<float>> LocalEmbeddingModel::embed(std::string_view text) const { return embed_for(text, true); }

Result<std::vector<float>> LocalEmbeddingModel::embed_query(std::string_view text) const {
  return embed_for(text, false);
}

Result<std::vector<std::vector<float>>> LocalEmbeddingModel::embed_batch(std::span<const std::string> texts) const {
  static const std::function<bool()> never = [] { return false; };
  return embed_batch_cancellable(texts, never);
}

struct BatchState {
  std::vector<BoundedInput> inputs;  // per unique missing text
  std::vector<std::size_t> batch;    // indices into inputs
  std::vector<std::optional<std::vector<float>>> results;
  std::optional<execution::DeviceMemoryGovernor> governor;
  const std::vector<std::string_view>* unique = nullptr;
};

Result<void> LocalEmbeddingModel::flush_batch(BatchState& s, const std::function<bool()>& cancelled) const {
  if (s.batch.empty()) return {};
  if (cancelled()) return types::fail(ErrorCode::Cancelled, kCancelled);
  std::vector<const BoundedInput*> rows;
  for (std::size_t u : s.batch) rows.push_back(&s.inputs[u]);
  {
    types::LockGuard lock(model_mutex_);
    if (cancelled()) return types::fail(ErrorCode::Cancelled, kCancelled);
    auto vectors = QV_TRY(run_encoder(rows, s.governor));
    for (std::size_t i = 0; i < s.batch.size(); ++i) s.results[s.batch[i]] = std::move(vectors[i]);
  }
  if (cache_) {
    std::vector<std::pair<Digest32, std::vector<float>>> finished;
    for (std::size_t u : s.batch)
      if (s.results[u]) finished.emplace_back(EmbeddingCache::key((*s.unique)[u]), *s.results[u]);
    QV_CHECK(cache_->append(finished));
  }
  s.batch.clear();
  return {};
}

Result<std::vector<std::vector<float>>> LocalEmbeddingModel::embed_batch_cancellable(
    std::span<const std::string> texts, const std::function<bool()>& cancelled) const {
  for (const auto& t : texts) QV_CHECK(check_text(t));
  if (cancelled()) return types::fail(ErrorCode::Cancelled, kCancelled);
  std::vector<std::optional<std::vector<float>>> out(texts.size());
  std::vector<std::string_view> unique;
  std::unordered_map<std::string_view, std::size_t> unique_index;
  std::vector<std::pair<std::size_t, std::size_t>> missing;  // (position, unique index)
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (cache_) {
      if (auto hit = cache_->lookup(EmbeddingCache::key(texts[i]))) {
        out[i] = std::move(*hit);
        continue;
      }
    }
    auto [it, inserted] = unique_index.emplace(texts[i], unique.size());
    if (inserted) unique.push_back(texts[i]);
    missing.emplace_back(i, it->second);
  }
  if (!missing.empty()) {
    BatchState s;
    s.unique = &unique;
    s.results.resize(unique.size());
    s.governor = governor_copy();
    {
      types::LockGuard lock(model_mutex_);
      for (std::string_view text : unique) {
        if (cancelled()) return types::fail(ErrorCode::Cancelled, kCancelled);
        s.inputs.push_back(QV_TRY(tokenize_for(loaded_.tokenizer, loaded_.max_tokens, kPassagePrefix, text)));
      }
    }
    std::vector<std::size_t> order(unique.size());
    for (std::size_t u = 0; u < order.size(); ++u) order[u] = u;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return s.inputs[a].ids.size() < s.inputs[b].ids.size(); });
    std::size_t longest = 0;
    for (std::size_t u : order) {
      const std::size_t t = s.inputs[u].ids.size();
      const std::size_t k = s.batch.size();
      if (k > 0 && (std::max(longest, t) * (k + 1) > kBatchPaddedTokens || k >= kBatchRows)) {
        QV_CHECK(flush_batch(s, cancelled));
        longest = 0;
      }
      s.batch.push_back(u);
      longest = std::max(longest, t);
    }
    QV_CHECK(flush_batch(s, cancelled));
    for (const auto& [pos, u] : missing) {
      if (!s.results[u]) return std::unexpected(unavailable("an embedding row went missing"));
      out[pos] = *s.results[u];
    }
  }
  std::vector<std::vector<float>> vectors;
  vectors.reserve(out.size());
  for (auto& v : out) {
    if (!v) return std::unexpected(unavailable("an embedding row went missing"));
    vectors.push_back(std::move(*v));
  }
  return vectors;
}

Result<std::vector<std::string>> LocalEmbeddingModel::windows(std::string_view text, bool passage) const {
  types::LockGuard lock(model_mutex_);
  const std::string_view prefix = passage ? kPassagePrefix : kQueryPrefix;
  std::vector<std::string> out;
  if (text.empty()) return out;
  const Tokenizer& tok = loaded_.tokenizer;
  if (QV_TRY(encode(tok, prefix, text, true)).ids.size() <= kWindowTokens) {
    out.emplace_back(text);
    return out;
  }
  const Encoding raw = QV_TRY(encode(tok, "", text, false));
  const std::size_t Q = raw.ids.size();
  if (Q == 0) {
    out.emplace_back(text);
    return out;
  }
  std::size_t r = 0;
  for (;;) {
    const std::size_t s = r == 0 ? 0 : std::min(raw.offsets[r].first, text.size());
    std::size_t e = std::min(Q, r + kWindowRawTokens);
    std::size_t b;
    for (;;) {
      b = e == Q ? text.size() : std::min(raw.offsets[e].first, text.size());
      bool ok = s < b && char_boundary(text, s) && char_boundary(text, b);
      if (ok) ok = QV_TRY(encode(tok, prefix, text.substr(s, b - s), true)).ids.size() <= kWindowTokens;
      if (ok) break;
      --e;
      if (e <= r)
        return types::fail(ErrorCode::ResultBudgetExceeded,
                           "embedding tokenizer could not produce a bounded rolling window");
    }
    out.emplace_back(text.substr(s, b - s));
    if (e == Q) break;
    const std::size_t next = std::max(r + 1, e >= kWindowOverlap ? e - kWindowOverlap : 0);
    if (next >= Q) break;
    r = next;
  }
  return out;
}

Result<std::vector<std::string>> LocalEmbeddingModel::index_windows(std::string_view text) const {
  return windows(text, true);
}

Result<std::vector<std::string>> LocalEmbeddingModel::query_windows(std::string_view text) const {
  return windows(text, false);
}

Result<void> LocalEmbeddingModel::warm_up() {
  if (warmed_.load(std::memory_order_acquire)) return {};
  const auto v = QV_TRY(embed_for("warmup", false));
  if (v.size() != kEmbeddingDimension)
    return std::unexpected(unavailable("embedding warmup returned an invalid vector width"));
  // No Core ML programs exist in this build, so the query step is the whole
  // warm-up.
  warmed_.store(true, std::memory_order_release);
  return {};
}

}  // namespace qv::embedding
