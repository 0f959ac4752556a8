#pragma once
// A deterministic stand-in for the local text encoder.

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "graph/index/vector/text_embedding.h"

namespace qv::server::testing {

// A deterministic stand-in for the local encoder: four coordinates from the
// text's bytes; a text with "|" is windowed at it.
class FakeEmbedding final : public graph::TextEmbedding {
 public:
  explicit FakeEmbedding(std::uint8_t seed = 1) {
    graph::Digest32 model{}, tokenizer{};
    model[0] = seed;
    tokenizer[0] = 2;
    profile_ = *graph::EmbeddingProfile::new_(model, tokenizer, 4, graph::EmbeddingDType::F16, true,
                                              graph::Similarity::Cosine);
  }
  const graph::EmbeddingProfile& profile() const noexcept override { return profile_; }
  types::Result<std::vector<float>> embed(std::string_view text) const override {
    std::vector<float> v{1.0f, 0.0f, 0.0f, 0.0f};
    for (std::size_t i = 0; i < text.size(); ++i) v[1 + i % 3] += static_cast<unsigned char>(text[i]) / 256.0f;
    return v;
  }
  types::Result<std::vector<float>> embed_query(std::string_view text) const override { return embed(text); }
  types::Result<std::vector<std::vector<float>>> embed_batch(std::span<const std::string> texts) const override {
    ++batches;
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back(*embed(t));
    return out;
  }
  types::Result<std::vector<std::string>> index_windows(std::string_view text) const override {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == '|') {
        if (i > start) out.emplace_back(text.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }
  types::Result<std::vector<std::string>> query_windows(std::string_view text) const override {
    return index_windows(text);
  }
  types::Result<std::vector<std::vector<float>>> embed_batch_cancellable(std::span<const std::string> texts,
                                                                         const std::function<bool()>&) const override {
    return embed_batch(texts);
  }
  mutable int batches = 0;

 private:
  graph::EmbeddingProfile profile_;
};

}  // namespace qv::server::testing
