#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>

#include "artifact_loader/verified_safetensors.h"
#include "embedding/bidirectional_encoder.h"
#include "embedding/temp_home.h"
#include "embedding/tiny_model.h"

namespace qv::embedding {
namespace {

artifact_loader::WeightBuilder builder(const std::string& bytes, const std::filesystem::path& p) {
  testing::write_file(p, bytes);
  auto b = artifact_loader::mmap_verified_safetensors_sha256_exact(p, bytes.size(), testing::sha256_of(bytes));
  EXPECT_TRUE(b) << b.error().message();
  return *b;
}

TEST(Encoder, CapacityRowsAndRotary) {
  testing::TempHome home;
  const auto config = testing::tiny_config(testing::tiny_vocab_size());
  auto enc = BidirectionalEncoder::load(builder(testing::safetensors_bytes(config, 3), home.path() / "m.safetensors"),
                                        config, 8);
  ASSERT_TRUE(enc) << enc.error().message();
  const std::vector<std::uint32_t> eight = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(enc->forward(eight, 1, 8));
  for (std::size_t len : {0u, 9u}) {
    std::vector<std::uint32_t> ids(len, 1);
    auto r = enc->forward(ids, 1, len);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "embedding token sequence exceeds the encoder capacity");
  }
  // Rows see only their own positions.
  const std::vector<std::uint32_t> a = {10, 20, 30, 40}, b = {50, 60, 70, 80};
  std::vector<std::uint32_t> both = a;
  both.insert(both.end(), b.begin(), b.end());
  auto alone = enc->forward(a, 1, 4);
  auto pair = enc->forward(both, 2, 4);
  ASSERT_TRUE(alone && pair);
  for (std::size_t i = 0; i < alone->size(); ++i) EXPECT_NEAR((*alone)[i], (*pair)[i], 1e-5f);
  // Masked filler does not change the real positions.
  const std::vector<std::uint32_t> padded = {10, 20, 30, 40, 0, 0}, mask = {1, 1, 1, 1, 0, 0};
  auto masked = enc->forward(padded, 1, 6, mask);
  ASSERT_TRUE(masked);
  for (std::size_t i = 0; i < alone->size(); ++i) EXPECT_NEAR((*alone)[i], (*masked)[i], 1e-5f);
  // Position 0 is the identity rotation.
  const auto& rot = enc->rotary();
  for (std::size_t j = 0; j < rot.half; ++j) {
    EXPECT_EQ(rot.cos[j], 1.0f);
    EXPECT_EQ(rot.sin[j], 0.0f);
  }
}

TEST(Encoder, PinnedRotaryScaling) {
  const auto c = BidirectionalEncoderConfig::pinned();
  const auto f = RotaryCache::frequencies(c);
  ASSERT_EQ(f.size(), 32u);
  for (std::size_t i = 0; i < f.size(); ++i) {
    const float base = 1.0f / std::pow(500000.0f, static_cast<float>(2 * i) / 64.0f);
    const float w = 6.2831855f / base;
    if (w < 2048.0f) {
      EXPECT_EQ(f[i], base) << i;
    }
    if (w > 8192.0f) {
      EXPECT_EQ(f[i], base / 32.0f) << i;
    }
    if (w >= 2048.0f && w <= 8192.0f) {
      EXPECT_LE(f[i], base);
      EXPECT_GE(f[i], base / 32.0f);
    }
  }
}

TEST(Encoder, WrongWeightShapeFailsTheLoad) {
  testing::TempHome home;
  auto config = testing::tiny_config(testing::tiny_vocab_size());
  auto other = config;
  other.num_key_value_heads = 6;  // k_proj of 384 rows instead of 128
  auto r = BidirectionalEncoder::load(builder(testing::safetensors_bytes(other, 3), home.path() / "m.safetensors"),
                                      config, 8);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "shape mismatch for safetensors field layers.0.self_attn.k_proj.weight: expected [128, 384], got [384, 384]");
}

TEST(EncoderConfig, ReaderRules) {
  const auto pinned = BidirectionalEncoderConfig::pinned();
  auto j = pinned.to_json();
  auto ok = BidirectionalEncoderConfig::parse(j.dump());
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->matches_pinned());
  for (const char* eps : {"0.00001", "1e-5", "1.0E-5"}) {
    std::string text = j.dump();
    const auto at = text.find("\"rms_norm_eps\":");
    const auto end = text.find(',', at);
    text.replace(at, end - at, std::string("\"rms_norm_eps\":") + eps);
    auto r = BidirectionalEncoderConfig::parse("  " + text + "\n");
    ASSERT_TRUE(r) << eps;
    EXPECT_TRUE(r->matches_pinned()) << eps;
  }
  // The array form, in key order.
  nlohmann::json arr = nlohmann::json::array();
  for (const char* k :
       {"hidden_size", "intermediate_size", "vocab_size", "num_hidden_layers", "num_attention_heads",
        "num_key_value_heads", "head_dim", "rms_norm_eps", "rope_theta", "max_position_embeddings", "hidden_act",
        "attention_bias", "mlp_bias", "pooling", "use_bidirectional_attention", "tie_word_embeddings", "rope_scaling"})
    arr.push_back(j[k]);
  auto from_array = BidirectionalEncoderConfig::parse(arr.dump());
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_TRUE(from_array->matches_pinned());
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"hidden_size": 1, "hidden_size": 2})", "duplicate field `hidden_size`"},
      {j.dump() + " x", "parse error"},
      {[&] {
         auto k = j;
         k["attention_bias"] = 0;
         return k.dump();
       }(),
       "invalid type"},
      {[&] {
         auto k = j;
         k["rope_scaling"].erase("factor");
         return k.dump();
       }(),
       "missing field `factor`"},
  };
  for (const auto& [text, needle] : bad) {
    auto r = BidirectionalEncoderConfig::parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find(needle), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace qv::embedding
