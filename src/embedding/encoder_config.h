#pragma once
// The encoder network's configuration as config.json states it, and the one
// configuration the pinned model is allowed to have.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "types/error.h"

namespace qv::embedding {

struct RopeScaling {
  float factor = 0;
  float high_freq_factor = 0;
  float low_freq_factor = 0;
  std::uint64_t original_max_position_embeddings = 0;
  std::string rope_type;
  friend bool operator==(const RopeScaling&, const RopeScaling&) = default;
};

struct BidirectionalEncoderConfig {
  std::uint64_t hidden_size = 0;
  std::uint64_t intermediate_size = 0;
  std::uint64_t vocab_size = 0;
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t num_attention_heads = 0;
  std::uint64_t num_key_value_heads = 0;
  std::uint64_t head_dim = 0;
  double rms_norm_eps = 0;
  float rope_theta = 0;
  std::uint64_t max_position_embeddings = 0;
  std::string hidden_act;
  bool attention_bias = false;
  bool mlp_bias = false;
  std::string pooling;
  bool use_bidirectional_attention = false;
  bool tie_word_embeddings = false;
  RopeScaling rope_scaling;

  // All seventeen keys required, each once and of its type (also accepted: an
  // array of the values in key order). The error is the reader's message.
  static std::expected<BidirectionalEncoderConfig, std::string> from_json(const nlohmann::json& value);
  // One JSON value with white space around it, nothing else.
  static std::expected<BidirectionalEncoderConfig, std::string> parse(std::string_view text);
  nlohmann::json to_json() const;

  // The pinned model's values (max_position_embeddings: its least value).
  static BidirectionalEncoderConfig pinned();
  // Equal to `expected`, floats compared bit for bit, max_position_embeddings
  // at least the expected one.
  bool matches(const BidirectionalEncoderConfig& expected) const;
  bool matches_pinned() const { return matches(pinned()); }
};

}  // namespace qv::embedding
