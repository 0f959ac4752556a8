#pragma once
// The project's embedding identity, sealed by its own digest, and the vector
// change records a write carries.
// Stored form, byte by byte: docs/formats/embedding-profile.md.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "graph/index/vector/vector_types.h"
#include "types/cbor.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::graph {

using Digest32 = std::array<std::uint8_t, 32>;

struct EmbeddingProfile {
  Digest32 model_hash{};
  Digest32 tokenizer_hash{};
  std::uint32_t dimension = 0;
  EmbeddingDType dtype = EmbeddingDType::F16;
  bool normalized = false;
  Similarity similarity = Similarity::Cosine;
  Digest32 profile_hash{};

  // A profile with its digest filled in; a zero dimension is refused.
  static types::Result<EmbeddingProfile> new_(const Digest32& model_hash, const Digest32& tokenizer_hash,
                                              std::uint32_t dimension, EmbeddingDType dtype, bool normalized,
                                              Similarity similarity);
  // Recomputes the digest from the six defining fields and compares it.
  types::Result<void> validate() const;
  // Validates, then quantizes as a column of this profile's shape does.
  types::Result<std::vector<std::uint16_t>> quantize(std::span<const float> coordinates) const;

  friend bool operator==(const EmbeddingProfile&, const EmbeddingProfile&) = default;

  // CBOR: a map of the seven fields, digests as arrays of 32 integers.
  types::Result<void> encode(types::cbor::Encoder& enc) const;
  // From a state file: digests also as 32-byte byte strings; the digest is
  // taken as stored.
  static types::cbor::DecodeResult<EmbeddingProfile> decode(types::cbor::Decoder& d);
  // From a buffered mutation record: also the array form and positional keys.
  static types::cbor::DecodeResult<EmbeddingProfile> from_item(const types::cbor::Item& it);
};

// The digest of the six defining fields (BLAKE3 of their compact encoding).
Digest32 embedding_profile_digest(const EmbeddingProfile& p);

// One vector change of a write, already resolved to a vector column.
struct ResolvedVectorMutation {
  enum class Kind : std::uint8_t { Upsert = 0, Remove = 1 };
  Kind kind = Kind::Upsert;
  types::PropertyId property;
  std::uint64_t entity_id = 0;
  std::vector<std::uint16_t> coordinates;  // Upsert only: quantized words
  std::uint64_t revision = 0;

  static ResolvedVectorMutation upsert(types::PropertyId property, std::uint64_t entity_id,
                                       std::vector<std::uint16_t> coordinates, std::uint64_t revision) {
    return {Kind::Upsert, property, entity_id, std::move(coordinates), revision};
  }
  static ResolvedVectorMutation remove(types::PropertyId property, std::uint64_t entity_id, std::uint64_t revision) {
    return {Kind::Remove, property, entity_id, {}, revision};
  }
  friend bool operator==(const ResolvedVectorMutation&, const ResolvedVectorMutation&) = default;
};

// Writes the key "vectors" and then the list, in the order given.
types::Result<void> write_vector_mutations(types::cbor::Encoder& enc, std::span<const ResolvedVectorMutation> list);
// Reads the list (the value of "vectors") from a buffered record.
types::cbor::DecodeResult<std::vector<ResolvedVectorMutation>> read_vector_mutations(const types::cbor::Item& it);

}  // namespace qv::graph
