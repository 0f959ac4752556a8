#include "embedding/pinned_contract.h"

#include <cstring>

#include "types/blake3_hash.h"

namespace qv::embedding {

using types::Error;
using types::ErrorCode;

namespace {

constexpr char kHubBase[] = "https://huggingface.co";
constexpr char kRevision[] = "113abe4acafa848e77ead9c0623205e511932348";

PinnedArtifact published_artifact(const char* name) {
  PinnedArtifact a;
  a.url = fmt::format("{}/nvidia/llama-nemotron-embed-1b-v2/resolve/{}/{}?download=true", kHubBase, kRevision, name);
  a.file_name = name;
  return a;
}

}  // namespace

const PinnedModelContract& PinnedModelContract::published() {
  static const PinnedModelContract c = [] {
    PinnedModelContract p;
    p.model_directory_name = "nvidia-llama-nemotron-embed-1b-v2";
    p.revision = kRevision;
    p.weights = published_artifact("model.safetensors");
    p.config = published_artifact("config.json");
    p.tokenizer = published_artifact("tokenizer.json");
    p.encoder_config = BidirectionalEncoderConfig::pinned();
    p.tokenizer_vocab_size = 128256;
    return p;
  }();
  return c;
}

Digest32 encoder_identity_hash(const Digest32& tokenizer_sha256, const Digest32& config_sha256) {
  types::Blake3 h;
  h.update(kEncoderIdentityTag, std::strlen(kEncoderIdentityTag));
  h.update(tokenizer_sha256.data(), tokenizer_sha256.size());
  h.update(config_sha256.data(), config_sha256.size());
  Digest32 out{};
  h.finalize(out);
  return out;
}

types::Result<graph::EmbeddingProfile> pinned_profile(const Digest32& weights_sha256, const Digest32& tokenizer_sha256,
                                                      const Digest32& config_sha256) {
  return graph::EmbeddingProfile::new_(weights_sha256, encoder_identity_hash(tokenizer_sha256, config_sha256),
                                       kEmbeddingDimension, graph::EmbeddingDType::F16, true,
                                       graph::Similarity::Cosine);
}

Error embedding_unavailable(std::string message) { return Error(ErrorCode::EmbeddingUnavailable, std::move(message)); }

Error embedding_io(std::string_view context, int errnum) {
  return Error(ErrorCode::EmbeddingUnavailable, fmt::format("{} failed: {}", context, std::strerror(errnum)));
}

}  // namespace qv::embedding
