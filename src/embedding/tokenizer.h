#pragma once
// The model's tokenizer, read from its JSON description: added tokens split
// out first, then the pre-tokenisation regex (Oniguruma), byte-level mapping,
// byte-pair merges, and the template that adds the special tokens. Only the
// components the pinned model's description uses are accepted; anything else
// is refused at load rather than tokenised differently.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "types/error.h"

namespace qv::embedding {

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> attention_mask;
  std::vector<std::pair<std::size_t, std::size_t>> offsets;  // byte span of each token in the input
};

class Tokenizer {
 public:
  // The error is the reason the description is refused.
  static std::expected<Tokenizer, std::string> from_json(std::string_view text);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  std::expected<Encoding, std::string> encode(std::string_view text, bool add_special_tokens) const;
  // Distinct ids of the model's vocabulary and the added tokens.
  std::size_t vocab_size_with_added() const noexcept;
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::embedding
