#pragma once
// The one model the encoder accepts: its three files (URL, name, exact size,
// SHA-256), its configuration and vocabulary size, and the artifacts record
// an installation hands to the loader. The contract is a value so tests can
// pin a tiny model of the same layout served from a local server.

#include <cstdint>
#include <filesystem>
#include <string>

#include "embedding/encoder_config.h"
#include "graph/index/vector/embedding_profile.h"
#include "types/error.h"

namespace qv::embedding {

using Digest32 = graph::Digest32;

inline constexpr std::uint32_t kEmbeddingDimension = 384;
inline constexpr std::uint64_t kMaxSequenceLength = 8192;
inline constexpr char kEncoderIdentityTag[] = "quorvanta-embedding-encoder-v1";

struct PinnedArtifact {
  std::string url;
  std::string file_name;
  std::uint64_t size = 0;
  Digest32 sha256{};
};

struct PinnedModelContract {
  std::string model_directory_name;  // under ~/.quorvanta/models
  std::string revision;
  PinnedArtifact weights;
  PinnedArtifact config;
  PinnedArtifact tokenizer;
  BidirectionalEncoderConfig encoder_config;
  std::uint64_t tokenizer_vocab_size = 0;
  // PEM trust anchors for the download; empty: the system's copy of the
  // Mozilla CA program's roots.
  std::filesystem::path trust_anchors;

  // The published model. Its files' sizes and digests are not known to this
  // build (zero): installation refuses it until they are compiled in.
  static const PinnedModelContract& published();
  bool has_pinned_files() const noexcept { return weights.size != 0 && config.size != 0 && tokenizer.size != 0; }
};

struct EmbeddingModelArtifacts {
  std::filesystem::path weights_path;
  std::filesystem::path tokenizer_path;
  std::filesystem::path config_path;
  graph::EmbeddingProfile profile;
  Digest32 weights_sha256{};
  std::uint64_t weights_size = 0;
  Digest32 tokenizer_sha256{};
  std::uint64_t tokenizer_size = 0;
  Digest32 config_sha256{};
  std::uint64_t config_size = 0;
  std::uint64_t max_sequence_length = kMaxSequenceLength;
};

// BLAKE3 of the identity tag, the tokenizer's and the configuration's digest.
Digest32 encoder_identity_hash(const Digest32& tokenizer_sha256, const Digest32& config_sha256);
// The profile of a model with these pinned files: 384 F16 normalised cosine.
types::Result<graph::EmbeddingProfile> pinned_profile(const Digest32& weights_sha256, const Digest32& tokenizer_sha256,
                                                      const Digest32& config_sha256);

// EMBEDDING_UNAVAILABLE with a fixed text.
types::Error embedding_unavailable(std::string message);
// EMBEDDING_UNAVAILABLE: "<context> failed: <operating-system text>".
types::Error embedding_io(std::string_view context, int errnum);

}  // namespace qv::embedding
