#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "blake3.h"
#include "graph/index/vector/embedding_profile.h"
#include "graph/index/vector/vector_column.h"
#include "graph/index/vector/vector_image.h"
#include "types/cbor.h"
#include "support/result_check.h"

namespace qv::graph::vector_column_test {
namespace {

namespace cbor = types::cbor;
using types::ErrorCode;

template <typename T>
std::vector<std::uint8_t> to_cbor(const T& v) {
  std::vector<std::uint8_t> out;
  cbor::Encoder enc(out);
  EXPECT_TRUE(v.encode(enc).has_value());
  return out;
}

EmbeddingProfile profile(std::uint32_t dim = 384, Similarity s = Similarity::Cosine, bool normalized = true) {
  return *EmbeddingProfile::new_({}, {}, dim, EmbeddingDType::F16, normalized, s);
}

TEST(VectorWords, F16ConversionsAreExact) {
  // Every half widens as the compiler's own _Float16 does, and narrows back.
  for (std::uint32_t h = 0; h < 65536; ++h) {
    _Float16 ref;
    const auto bits = static_cast<std::uint16_t>(h);
    std::memcpy(&ref, &bits, 2);
    const float f = f16_to_f32(bits);
    if (std::isnan(static_cast<float>(ref))) {
      ASSERT_TRUE(std::isnan(f));
      continue;
    }
    ASSERT_EQ(f32_bits(f), f32_bits(static_cast<float>(ref))) << h;
    ASSERT_EQ(f32_to_f16(f), bits) << h;
  }
  std::mt19937 rng(3);
  std::uniform_int_distribution<std::uint32_t> any;
  for (int i = 0; i < 200000; ++i) {
    const float f = f32_from_bits(any(rng));
    if (std::isnan(f)) continue;
    const _Float16 ref = static_cast<_Float16>(f);
    std::uint16_t rb;
    std::memcpy(&rb, &ref, 2);
    ASSERT_EQ(f32_to_f16(f), rb) << f;
  }
  EXPECT_EQ(f32_to_f16(70000.0f), 0x7C00);
  EXPECT_EQ(f32_to_f16(65519.0f), 0x7BFF);
  EXPECT_EQ(f32_to_f16(65520.0f), 0x7C00);
}

TEST(VectorWords, Bf16RoundsToNearestEven) {
  EXPECT_EQ(f32_to_bf16(f32_from_bits(0x3F808000)), 0x3F80);
  EXPECT_EQ(f32_to_bf16(f32_from_bits(0x3F818000)), 0x3F82);
  EXPECT_EQ(f32_to_bf16(f32_from_bits(0x3F808001)), 0x3F81);
  EXPECT_EQ(f32_bits(bf16_to_f32(0x3F82)), 0x3F820000u);
  EXPECT_EQ(f32_bits(bf16_to_f32(0x7F81)), 0x7FC10000u);  // NaN gets the quiet bit
}

TEST(EmbeddingProfile, DigestAndValidation) {
  const EmbeddingProfile p = profile();
  // 64 zero bytes, 0x80 0x03, F16, normalized, Cosine.
  std::vector<std::uint8_t> input(64, 0);
  input.insert(input.end(), {0x80, 0x03, 0x00, 0x01, 0x00});
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, input.data(), input.size());
  Digest32 expect;
  blake3_hasher_finalize(&h, expect.data(), 32);
  EXPECT_EQ(p.profile_hash, expect);
  EXPECT_TRUE(p.validate().has_value());
  EXPECT_NE(profile(384, Similarity::Cosine, false).profile_hash, p.profile_hash);

  EmbeddingProfile bad = p;
  bad.profile_hash[5] ^= 1;
  EXPECT_EQ(test_support::error_of(bad.validate()).message(), "embedding profile hash is invalid");
  EXPECT_EQ(test_support::error_of(bad.quantize(std::vector<float>(384, 1.0f))).message(),
            "embedding profile hash is invalid");
  EXPECT_NE(bad, p);
  auto zero = EmbeddingProfile::new_({}, {}, 0, EmbeddingDType::F16, false, Similarity::Dot);
  EXPECT_EQ(test_support::error_of(zero).code(), ErrorCode::EmbeddingProfileMismatch);
  EXPECT_EQ(test_support::error_of(zero).message(), "embedding dimension must be positive");
}

TEST(EmbeddingProfile, QuantizeRefusals) {
  const EmbeddingProfile p = profile(384);
  std::vector<float> v(383, 1.0f);
  EXPECT_EQ(test_support::error_of(p.quantize(v)).message(),
            "vector dimension or coordinate is incompatible with the embedding profile");
  v.assign(384, 1.0f);
  v[7] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(test_support::error_of(p.quantize(v)).message(),
            "vector dimension or coordinate is incompatible with the embedding profile");
  EXPECT_EQ(test_support::error_of(p.quantize(std::vector<float>(384, 0.0f))).message(), "cosine vector has zero norm");
  const auto words = profile(384, Similarity::Dot).quantize(std::vector<float>(384, 0.0f));
  ASSERT_TRUE(words.has_value());
  EXPECT_EQ(*words, std::vector<std::uint16_t>(384, 0));
}

TEST(EmbeddingProfile, CborRoundTripAndReaderRules) {
  EmbeddingProfile p = profile(384, Similarity::Euclidean);
  for (int i = 0; i < 32; ++i) p.model_hash[i] = static_cast<std::uint8_t>(i * 9);  // both integer forms
  p.profile_hash = embedding_profile_digest(p);
  const auto bytes = to_cbor(p);
  cbor::Decoder d(bytes);
  EXPECT_EQ(*EmbeddingProfile::decode(d), p);
  EXPECT_EQ(*EmbeddingProfile::from_item(*cbor::decode_item(bytes)), p);

  auto read_json_like = [](auto build) {
    std::vector<std::uint8_t> out;
    cbor::Encoder enc(out);
    build(enc);
    cbor::Decoder d(out);
    return EmbeddingProfile::decode(d);
  };
  auto digest = [](cbor::Encoder& e) { (void)e.write_byte_array(Digest32{}); };
  struct Case {
    const char* what;
    std::function<void(cbor::Encoder&)> build;
    const char* error;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"reordered with extra nested key",
       [&](cbor::Encoder& e) {
         (void)e.write_map_head(8);
         (void)e.write_text("similarity");
         (void)e.write_text("Dot");
         (void)e.write_text("extra");
         (void)e.write_map_head(1);
         (void)e.write_text("x");
         (void)e.write_uint(1);
         (void)e.write_text("profile_hash");
         digest(e);
         (void)e.write_text("dtype");
         (void)e.write_text("Bf16");
         (void)e.write_text("normalized");
         (void)e.write_bool(false);
         (void)e.write_text("dimension");
         (void)e.write_uint(0);
         (void)e.write_text("tokenizer_hash");
         (void)e.write_bytes(Digest32{});
         (void)e.write_text("model_hash");
         digest(e);
       },
       nullptr},
      {"missing similarity",
       [&](cbor::Encoder& e) {
         (void)e.write_map_head(6);
         (void)e.write_text("model_hash");
         digest(e);
         (void)e.write_text("tokenizer_hash");
         digest(e);
         (void)e.write_text("dimension");
         (void)e.write_uint(3);
         (void)e.write_text("dtype");
         (void)e.write_text("F16");
         (void)e.write_text("normalized");
         (void)e.write_bool(false);
         (void)e.write_text("profile_hash");
         digest(e);
       },
       "missing field `similarity`"},
      {"duplicate dtype",
       [&](cbor::Encoder& e) {
         (void)e.write_map_head(2);
         (void)e.write_text("dtype");
         (void)e.write_text("F16");
         (void)e.write_text("dtype");
         (void)e.write_text("F16");
       },
       "duplicate field `dtype`"},
      {"lower-case dtype",
       [&](cbor::Encoder& e) {
         (void)e.write_map_head(1);
         (void)e.write_text("dtype");
         (void)e.write_text("f16");
       },
       "unknown variant `f16`, expected `F16` or `Bf16`"},
      {"normalized as integer",
       [&](cbor::Encoder& e) {
         (void)e.write_map_head(1);
         (void)e.write_text("normalized");
         (void)e.write_uint(1);
       },
       "expected bool"},
      {"dimension beyond u32",
       [&](cbor::Encoder& e) {
         (void)e.write_map_head(1);
         (void)e.write_text("dimension");
         (void)e.write_uint(4294967296ull);
       },
       "u32"},
      {"short digest",
       [&](cbor::Encoder& e) {
         (void)e.write_map_head(1);
         (void)e.write_text("model_hash");
         std::array<std::uint8_t, 31> s{};
         (void)e.write_byte_array(s);
       },
       "invalid length 31, expected an array of length 32"},
  };
  for (const Case& c : cases) {
    auto r = read_json_like(c.build);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
      EXPECT_EQ(r->dtype, EmbeddingDType::Bf16);
      EXPECT_EQ(r->dimension, 0u);
      EXPECT_EQ(test_support::error_of(r->validate()).message(), "embedding dimension must be positive");
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.what << ": " << r.error().message();
    }
  }
}

TEST(VectorMutations, RoundTripAndArrayForm) {
  const std::vector<ResolvedVectorMutation> list = {
      ResolvedVectorMutation::upsert(types::PropertyId(7), 42, {0, 65535, 23, 24}, 9),
      ResolvedVectorMutation::remove(types::PropertyId(8), 43, 10),
  };
  std::vector<std::uint8_t> out;
  cbor::Encoder enc(out);
  ASSERT_TRUE(enc.write_map_head(1).has_value());
  ASSERT_TRUE(write_vector_mutations(enc, list).has_value());
  const cbor::Item record = *cbor::decode_item(out);
  EXPECT_EQ(record.key(0).str(), "vectors");
  EXPECT_EQ(*read_vector_mutations(record.value(0)), list);

  // An Upsert as the array of its values; a coordinate beyond 16 bits.
  auto item_of = [](auto build) {
    std::vector<std::uint8_t> b;
    cbor::Encoder e(b);
    build(e);
    return *cbor::decode_item(b);
  };
  const cbor::Item arr = item_of([](cbor::Encoder& e) {
    (void)e.write_array_head(1);
    (void)e.write_map_head(1);
    (void)e.write_text("Upsert");
    (void)e.write_array_head(4);
    (void)e.write_uint(7);
    (void)e.write_uint(42);
    (void)e.write_array_head(4);
    for (int w : {0, 65535, 23, 24}) (void)e.write_uint(w);
    (void)e.write_uint(9);
  });
  EXPECT_EQ(read_vector_mutations(arr)->at(0), list[0]);
  const cbor::Item wide = item_of([](cbor::Encoder& e) {
    (void)e.write_array_head(1);
    (void)e.write_map_head(1);
    (void)e.write_text("Upsert");
    (void)e.write_array_head(4);
    (void)e.write_uint(7);
    (void)e.write_uint(42);
    (void)e.write_array_head(1);
    (void)e.write_uint(65536);
    (void)e.write_uint(9);
  });
  EXPECT_FALSE(read_vector_mutations(wide).has_value());
  std::vector<std::uint8_t> empty;
  cbor::Encoder e2(empty);
  ASSERT_TRUE(write_vector_mutations(e2, {}).has_value());
  cbor::Decoder d(empty);
  EXPECT_EQ(*d.read_text(), "vectors");
  EXPECT_TRUE(read_vector_mutations(*d.read_item())->empty());
}

TEST(VectorColumn, UpsertRemoveAndReadBack) {
  VectorIndex col = *VectorIndex::new_with_dtype(2, Similarity::Dot, EmbeddingDType::F16);
  EXPECT_EQ(test_support::error_of(VectorIndex::new_with_dtype(0, Similarity::Dot, EmbeddingDType::F16)).message(),
            "vector dimension must be positive");
  const auto w1 = *col.quantize(std::vector<float>{1.5f, -2.0f});
  ASSERT_TRUE(col.upsert_quantized(100, w1, 1).has_value());
  EXPECT_EQ(col.len(), 1u);
  const VectorIndex before = col;  // a snapshot keeps its contents
  col.remove(100, 2);
  EXPECT_EQ(col.len(), 0u);
  EXPECT_EQ(*col.vector(0), (std::vector<float>{1.5f, -2.0f}));  // inactive rows still read back
  col.remove(555, 3);                                            // unknown: nothing changes
  EXPECT_EQ(col.row_count(), 1u);
  ASSERT_TRUE(col.upsert_quantized(100, *col.quantize(std::vector<float>{3.0f, 4.0f}), 4).has_value());
  EXPECT_EQ(col.len(), 1u);
  EXPECT_EQ(col.row_of(100), 0u);
  EXPECT_EQ(*col.versions().get(0), 4u);
  EXPECT_EQ(*col.vector(0), (std::vector<float>{3.0f, 4.0f}));
  EXPECT_EQ(*before.vector(0), (std::vector<float>{1.5f, -2.0f}));
  EXPECT_EQ(before.len(), 1u);
  EXPECT_FALSE(col.vector(1).has_value());

  // 70000 quantizes to infinity, which the column refuses.
  const auto inf = *col.quantize(std::vector<float>{70000.0f, 0.0f});
  EXPECT_EQ(inf[0], 0x7C00);
  const auto r = col.upsert_quantized(101, inf, 5);
  EXPECT_EQ(test_support::error_of(r).message(), "quantized vector is incompatible with the embedding profile");
  EXPECT_EQ(col.row_count(), 1u);
  EXPECT_EQ(test_support::error_of(col.upsert_quantized(101, std::vector<std::uint16_t>{1}, 5)).code(),
            ErrorCode::EmbeddingProfileMismatch);
}

TEST(VectorColumn, CborRoundTripAndDeviceImage) {
  VectorIndex col = *VectorIndex::new_with_dtype(3, Similarity::Cosine, EmbeddingDType::Bf16);
  for (std::uint64_t e = 0; e < 5000; ++e) {
    const std::vector<float> v = {float(e % 7) + 1.0f, float(e % 3), 2.0f};
    ASSERT_TRUE(col.upsert_quantized(e * 3, *col.quantize(v), e).has_value());
  }
  col.remove(6, 99);
  const auto bytes = to_cbor(col);
  cbor::Decoder d(bytes);
  const VectorIndex back = *VectorIndex::decode(d);
  EXPECT_EQ(to_cbor(back), bytes);
  EXPECT_EQ(back.len(), 4999u);
  EXPECT_EQ(back.row_of(9), 3u);

  const VectorDeviceImage img = *vector_device_image(types::PropertyId(5), back);
  EXPECT_EQ(img.entity_ids.size(), 5000u);
  EXPECT_EQ(img.values.size(), 15000u);
  EXPECT_EQ(img.active[2], 0);
  EXPECT_EQ(img.active[3], 1);
  EXPECT_EQ(img.versions[2], 99u);
  EXPECT_EQ(img.values, back.values().to_vec());
  const VectorDeviceImage empty =
      *vector_device_image(types::PropertyId(1), *VectorIndex::new_with_dtype(4, Similarity::Dot, EmbeddingDType::F16));
  EXPECT_TRUE(empty.values.empty());
}

TEST(VectorColumn, DeviceImageRefusesInconsistentLengths) {
  // A stored column whose lengths disagree: 3 entities, dimension 4, 11 words.
  std::vector<std::uint8_t> out;
  cbor::Encoder e(out);
  (void)e.write_map_head(8);
  (void)e.write_field("dimension", 4);
  (void)e.write_field("similarity", "Dot");
  (void)e.write_field("dtype", "F16");
  (void)e.write_text("entity_ids");
  (void)e.write_array_head(3);
  for (int i = 0; i < 3; ++i) (void)e.write_uint(i);
  (void)e.write_text("values");
  (void)e.write_array_head(11);
  for (int i = 0; i < 11; ++i) (void)e.write_uint(0);
  (void)e.write_text("versions");
  (void)e.write_array_head(3);
  for (int i = 0; i < 3; ++i) (void)e.write_uint(i);
  (void)e.write_text("active");
  (void)e.write_array_head(3);
  for (int i = 0; i < 3; ++i) (void)e.write_bool(true);
  (void)e.write_text("rows");
  (void)e.write_map_head(0);
  cbor::Decoder d(out);
  const VectorIndex col = *VectorIndex::decode(d);
  const auto img = vector_device_image(types::PropertyId(1), col);
  EXPECT_EQ(test_support::error_of(img).code(), ErrorCode::CorruptStorage);
  EXPECT_EQ(test_support::error_of(img).message(), "canonical vector matrix is structurally inconsistent");
  EXPECT_FALSE(col.vector(2).has_value());  // its last row runs past the words
}

TEST(VectorColumn, StoredDimensionBeyondItsWordsReadsNoVector) {
  // A stored column claiming a dimension far beyond its words: reading a row
  // must not size a buffer by the claim.
  std::vector<std::uint8_t> out;
  cbor::Encoder e(out);
  (void)e.write_map_head(8);
  (void)e.write_field("dimension", std::uint64_t{1} << 60);
  (void)e.write_field("similarity", "Dot");
  (void)e.write_field("dtype", "F16");
  (void)e.write_text("entity_ids");
  (void)e.write_array_head(1);
  (void)e.write_uint(7);
  (void)e.write_text("values");
  (void)e.write_array_head(2);
  (void)e.write_uint(0);
  (void)e.write_uint(0);
  (void)e.write_text("versions");
  (void)e.write_array_head(1);
  (void)e.write_uint(1);
  (void)e.write_text("active");
  (void)e.write_array_head(1);
  (void)e.write_bool(true);
  (void)e.write_text("rows");
  (void)e.write_map_head(0);
  cbor::Decoder d(out);
  const VectorIndex col = *VectorIndex::decode(d);
  EXPECT_FALSE(col.vector(0).has_value());
  EXPECT_FALSE(col.vector(UINT64_MAX).has_value());
}

}  // namespace
}  // namespace qv::graph::vector_column_test
