#pragma once
// A tiny model of exactly the pinned layout (same configuration keys, tensor
// names and tokenizer format; small sizes; random weights from a fixed seed)
// and the contract that pins it.

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "artifact_loader/sha256.h"
#include "embedding/encoder_config.h"
#include "embedding/pinned_contract.h"

namespace qv::embedding::testing {

inline BidirectionalEncoderConfig tiny_config(std::uint64_t vocab_size) {
  BidirectionalEncoderConfig c = BidirectionalEncoderConfig::pinned();
  c.hidden_size = 384;
  c.intermediate_size = 512;
  c.vocab_size = vocab_size;
  c.num_hidden_layers = 2;
  c.num_attention_heads = 6;
  c.num_key_value_heads = 2;
  c.head_dim = 64;
  return c;
}

// The GPT-2 byte table as the tokenizer format writes it.
inline std::vector<std::string> byte_level_alphabet() {
  std::vector<std::string> out(256);
  int n = 0;
  for (int b = 0; b < 256; ++b) {
    const bool direct = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    const std::uint32_t cp = direct ? static_cast<std::uint32_t>(b) : 256u + static_cast<std::uint32_t>(n++);
    std::string s;
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    out[static_cast<std::size_t>(b)] = s;
  }
  return out;
}

inline constexpr char kLlama3Pattern[] =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// tokenizer.json: byte-level BPE with a few merges learnt from fixed words,
// the llama3 split pattern, and <|begin_of_text|> added in front.
inline nlohmann::ordered_json tiny_tokenizer_json() {
  const auto alpha = byte_level_alphabet();
  nlohmann::ordered_json vocab = nlohmann::ordered_json::object();
  std::map<std::string, int> ids;
  auto add = [&](const std::string& t) {
    if (!ids.contains(t)) {
      const int id = static_cast<int>(ids.size());
      ids[t] = id;
      vocab[t] = id;
    }
  };
  for (const auto& c : alpha) add(c);
  nlohmann::ordered_json merges = nlohmann::ordered_json::array();
  const char* words[] = {" the",      " and",  "ing", " of", " to",     " graph",  " node",
                         " database", "er",    "on",  " a",  " search", " vector", " query",
                         " passage",  "ation", " in", " is", "the",     "re"};
  for (const char* w : words) {
    std::string mapped_prefix;
    std::string word(w);
    std::vector<std::string> chars;
    for (unsigned char c : word) chars.push_back(alpha[c]);
    std::string acc = chars[0];
    for (std::size_t k = 1; k < chars.size(); ++k) {
      const std::string merged = acc + chars[k];
      if (!ids.contains(merged)) {
        merges.push_back(acc + " " + chars[k]);
        add(merged);
      }
      acc = merged;
    }
  }
  const int base = static_cast<int>(ids.size());
  nlohmann::ordered_json added = nlohmann::ordered_json::array();
  const char* specials[] = {"<|begin_of_text|>", "<|end_of_text|>", "<|reserved_special_token_0|>",
                            "<|reserved_special_token_1|>"};
  for (int i = 0; i < 4; ++i)
    added.push_back({{"id", base + i},
                     {"content", specials[i]},
                     {"single_word", false},
                     {"lstrip", false},
                     {"rstrip", false},
                     {"normalized", false},
                     {"special", true}});
  nlohmann::ordered_json j;
  j["version"] = "1.0";
  j["truncation"] = nullptr;
  j["padding"] = nullptr;
  j["added_tokens"] = added;
  j["normalizer"] = nullptr;
  j["pre_tokenizer"] = {
      {"type", "Sequence"},
      {"pretokenizers",
       {{{"type", "Split"}, {"pattern", {{"Regex", kLlama3Pattern}}}, {"behavior", "Isolated"}, {"invert", false}},
        {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", false}}}}};
  j["post_processor"] = {
      {"type", "Sequence"},
      {"processors",
       {{{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", false}, {"use_regex", true}},
        {{"type", "TemplateProcessing"},
         {"single",
          {{{"SpecialToken", {{"id", "<|begin_of_text|>"}, {"type_id", 0}}}},
           {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}}},
         {"pair",
          {{{"SpecialToken", {{"id", "<|begin_of_text|>"}, {"type_id", 0}}}},
           {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
           {{"SpecialToken", {{"id", "<|begin_of_text|>"}, {"type_id", 1}}}},
           {{"Sequence", {{"id", "B"}, {"type_id", 1}}}}}},
         {"special_tokens",
          {{"<|begin_of_text|>",
            {{"id", "<|begin_of_text|>"}, {"ids", {base}}, {"tokens", {"<|begin_of_text|>"}}}}}}}}}};
  j["decoder"] = {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}};
  j["model"] = {{"type", "BPE"},
                {"dropout", nullptr},
                {"unk_token", nullptr},
                {"continuing_subword_prefix", nullptr},
                {"end_of_word_suffix", nullptr},
                {"fuse_unk", false},
                {"byte_fallback", false},
                {"ignore_merges", true},
                {"vocab", vocab},
                {"merges", merges}};
  return j;
}

inline std::uint64_t tiny_vocab_size() {
  const auto j = tiny_tokenizer_json();
  return j["model"]["vocab"].size() + j["added_tokens"].size();
}

// A safetensors file of the encoder's weights for `c`, BF16, from `seed`.
inline std::string safetensors_bytes(const BidirectionalEncoderConfig& c, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::pair<std::string, std::vector<std::uint64_t>>> tensors;
  const std::uint64_t H = c.hidden_size, I = c.intermediate_size, V = c.vocab_size;
  const std::uint64_t q = c.num_attention_heads * c.head_dim, kv = c.num_key_value_heads * c.head_dim;
  tensors.push_back({"embed_tokens.weight", {V, H}});
  for (std::uint64_t i = 0; i < c.num_hidden_layers; ++i) {
    const std::string p = "layers." + std::to_string(i) + ".";
    tensors.push_back({p + "input_layernorm.weight", {H}});
    tensors.push_back({p + "self_attn.q_proj.weight", {q, H}});
    tensors.push_back({p + "self_attn.k_proj.weight", {kv, H}});
    tensors.push_back({p + "self_attn.v_proj.weight", {kv, H}});
    tensors.push_back({p + "self_attn.o_proj.weight", {H, q}});
    tensors.push_back({p + "post_attention_layernorm.weight", {H}});
    tensors.push_back({p + "mlp.gate_proj.weight", {I, H}});
    tensors.push_back({p + "mlp.up_proj.weight", {I, H}});
    tensors.push_back({p + "mlp.down_proj.weight", {H, I}});
  }
  tensors.push_back({"norm.weight", {H}});
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  header["__metadata__"] = {{"format", "pt"}};
  std::string data;
  for (const auto& [name, shape] : tensors) {
    std::uint64_t n = 1;
    for (auto d : shape) n *= d;
    const bool norm = shape.size() == 1;
    const std::uint64_t begin = data.size();
    for (std::uint64_t k = 0; k < n; ++k) {
      // Uniform in [-a, a]: deterministic across standard libraries.
      const float u = static_cast<float>(rng()) / 4294967296.0f * 2.0f - 1.0f;
      const float v = norm ? 1.0f + 0.1f * u : (name.starts_with("embed") ? 1.0f : 0.06f) * u;
      const auto bits = static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(v) >> 16);
      data.push_back(static_cast<char>(bits & 0xFF));
      data.push_back(static_cast<char>(bits >> 8));
    }
    header[name] = {{"dtype", "BF16"}, {"shape", shape}, {"data_offsets", {begin, data.size()}}};
  }
  std::string h = header.dump();
  while (h.size() % 8) h.push_back(' ');
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((h.size() >> (8 * i)) & 0xFF);
  return out + h + data;
}

struct TinyModelFiles {
  std::string weights;
  std::string config;
  std::string tokenizer;
};

inline TinyModelFiles tiny_model_files(std::uint32_t seed = 7) {
  const auto vocab = tiny_vocab_size();
  const auto config = tiny_config(vocab);
  return {safetensors_bytes(config, seed), config.to_json().dump(2), tiny_tokenizer_json().dump()};
}

inline Digest32 sha256_of(const std::string& s) {
  return artifact_loader::Sha256::digest(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// The contract pinning the tiny model, its files served under `base_url`
// (e.g. "https://127.0.0.1:4443").
inline PinnedModelContract tiny_contract(const TinyModelFiles& f, const std::string& base_url = "https://127.0.0.1:1") {
  PinnedModelContract c = PinnedModelContract::published();
  auto artifact = [&](const char* name, const std::string& bytes) {
    PinnedArtifact a;
    a.url = base_url + "/nvidia/llama-nemotron-embed-1b-v2/resolve/" + c.revision + "/" + name + "?download=true";
    a.file_name = name;
    a.size = bytes.size();
    a.sha256 = sha256_of(bytes);
    return a;
  };
  c.weights = artifact("model.safetensors", f.weights);
  c.config = artifact("config.json", f.config);
  c.tokenizer = artifact("tokenizer.json", f.tokenizer);
  c.encoder_config = tiny_config(tiny_vocab_size());
  c.tokenizer_vocab_size = tiny_vocab_size();
  return c;
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The files written straight into `dir`, described as installed artifacts.
inline EmbeddingModelArtifacts place_tiny_model(const std::filesystem::path& dir, const TinyModelFiles& f,
                                                const PinnedModelContract& c) {
  std::filesystem::create_directories(dir);
  write_file(dir / "model.safetensors", f.weights);
  write_file(dir / "config.json", f.config);
  write_file(dir / "tokenizer.json", f.tokenizer);
  EmbeddingModelArtifacts a;
  a.weights_path = dir / "model.safetensors";
  a.config_path = dir / "config.json";
  a.tokenizer_path = dir / "tokenizer.json";
  a.weights_sha256 = c.weights.sha256;
  a.weights_size = c.weights.size;
  a.config_sha256 = c.config.sha256;
  a.config_size = c.config.size;
  a.tokenizer_sha256 = c.tokenizer.sha256;
  a.tokenizer_size = c.tokenizer.size;
  a.profile = *pinned_profile(a.weights_sha256, a.tokenizer_sha256, a.config_sha256);
  return a;
}

}  // namespace qv::embedding::testing
