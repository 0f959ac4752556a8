#pragma once
// The small value types every vector structure shares: the similarity and
// the 16-bit coordinate format, their CBOR names, the word conversions and
// the total order of scores.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "types/cbor.h"
#include "types/error.h"

namespace qv::graph {

// Variant indexes are part of the profile and index digests.
enum class EmbeddingDType : std::uint8_t { F16 = 0, Bf16 = 1 };
enum class Similarity : std::uint8_t { Cosine = 0, Dot = 1, Euclidean = 2 };

inline constexpr std::string_view kEmbeddingDTypeNames[] = {"F16", "Bf16"};
inline constexpr std::string_view kSimilarityNames[] = {"Cosine", "Dot", "Euclidean"};

constexpr std::string_view name_of(EmbeddingDType t) noexcept { return kEmbeddingDTypeNames[static_cast<int>(t)]; }
constexpr std::string_view name_of(Similarity s) noexcept { return kSimilarityNames[static_cast<int>(s)]; }

// Written as the variant name; read from a text string holding it, or from
// the one-entry map form {name: item} (name as text or bytes). A bare byte
// string or any other item is an invalid type expecting "enum".
types::Result<void> write_enum(types::cbor::Encoder& enc, EmbeddingDType t);
types::Result<void> write_enum(types::cbor::Encoder& enc, Similarity s);
types::cbor::DecodeResult<EmbeddingDType> read_dtype(types::cbor::Decoder& d);
types::cbor::DecodeResult<Similarity> read_similarity(types::cbor::Decoder& d);
// From buffered items (database mutation records): a name, a one-entry map
// from a name or a position, as the buffered readers take variants.
types::cbor::DecodeResult<EmbeddingDType> item_dtype(const types::cbor::Item& it);
types::cbor::DecodeResult<Similarity> item_similarity(const types::cbor::Item& it);

// ---------------------------------------------------------------------------
// Coordinate words

inline std::uint32_t f32_bits(float f) noexcept { return std::bit_cast<std::uint32_t>(f); }
inline float f32_from_bits(std::uint32_t b) noexcept { return std::bit_cast<float>(b); }

// IEEE binary32 to binary16, round to nearest even; beyond the range an
// infinity. Exact for every input.
inline std::uint16_t f32_to_f16(float value) noexcept {
  constexpr std::uint32_t kInf32 = 255u << 23;
  constexpr std::uint32_t kMax16 = (127u + 16u) << 23;  // 65536: everything above rounds to infinity
  constexpr std::uint32_t kDenormMagic = ((127u - 15u) + (23u - 10u) + 1u) << 23;
  std::uint32_t f = f32_bits(value);
  const std::uint32_t sign = f & 0x80000000u;
  f ^= sign;
  std::uint32_t o;
  if (f >= kMax16) {
    o = f > kInf32 ? (0x7C00u | 0x200u | ((f >> 13) & 0x3FFu)) : 0x7C00u;
  } else if (f < (113u << 23)) {
    // Subnormal or zero: the addition rounds the mantissa into place.
    const float r = f32_from_bits(f) + f32_from_bits(kDenormMagic);
    o = f32_bits(r) - kDenormMagic;
  } else {
    const std::uint32_t mant_odd = (f >> 13) & 1u;
    f += (static_cast<std::uint32_t>(15 - 127) << 23) + 0xFFFu;
    f += mant_odd;
    o = f >> 13;
  }
  return static_cast<std::uint16_t>(o | (sign >> 16));
}

// binary16 to binary32, exact. Scaling the shifted bits by 2^112 is exact
// for normal and subnormal halves alike; infinities and NaNs get the full
// exponent. Branch-free, so loops over rows vectorize.
inline float f16_to_f32(std::uint16_t h) noexcept {
  const std::uint32_t o = (static_cast<std::uint32_t>(h) & 0x7FFFu) << 13;
  std::uint32_t b = f32_bits(f32_from_bits(o) * 0x1p112f);
  b |= o >= 0x0F800000u ? 0x7F800000u : 0u;
  return f32_from_bits(b | ((static_cast<std::uint32_t>(h) & 0x8000u) << 16));
}

// bfloat16 by rounding to nearest even on the upper half.
inline std::uint16_t f32_to_bf16(float value) noexcept {
  const std::uint32_t b = f32_bits(value);
  std::uint32_t w = b >> 16;
  if ((b & 0x8000u) != 0 && (b & 0x17FFFu) != 0) w += 1;
  return static_cast<std::uint16_t>(w);
}

inline float bf16_to_f32(std::uint16_t w) noexcept {
  std::uint32_t b = static_cast<std::uint32_t>(w) << 16;
  if ((w & 0x7F80u) == 0x7F80u && (w & 0x7Fu) != 0) b |= 0x00400000u;
  return f32_from_bits(b);
}

inline float word_to_f32(EmbeddingDType t, std::uint16_t w) noexcept {
  return t == EmbeddingDType::F16 ? f16_to_f32(w) : bf16_to_f32(w);
}
inline std::uint16_t f32_to_word(EmbeddingDType t, float f) noexcept {
  return t == EmbeddingDType::F16 ? f32_to_f16(f) : f32_to_bf16(f);
}
// Whether a stored word is a finite number of its format.
inline bool word_is_finite(EmbeddingDType t, std::uint16_t w) noexcept {
  return t == EmbeddingDType::F16 ? (w & 0x7C00u) != 0x7C00u : (w & 0x7F80u) != 0x7F80u;
}

// ---------------------------------------------------------------------------
// Order and scores

// IEEE 754 totalOrder as a signed integer: -NaN < -inf < ... < -0 < +0 < ... < +NaN.
inline std::int32_t total_order_key(float f) noexcept {
  const auto b = static_cast<std::int32_t>(f32_bits(f));
  return b ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(b >> 31) >> 1);
}
inline bool total_less(float a, float b) noexcept { return total_order_key(a) < total_order_key(b); }

inline bool is_finite_f32(float f) noexcept { return (f32_bits(f) & 0x7F800000u) != 0x7F800000u; }

// Squared Euclidean distance summed in order from -0.0, one rounding per
// operation.
inline float squared_l2(const float* a, const float* b, std::uint64_t n) noexcept {
  float s = -0.0f;
  for (std::uint64_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

inline float dot_product(const float* a, const float* b, std::uint64_t n) noexcept {
  float s = -0.0f;
  for (std::uint64_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

}  // namespace qv::graph
