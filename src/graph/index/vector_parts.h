#pragma once
// The vector half of the catalog as the scalar half sees it: stored vector
// columns, approximate (IVF-PQ) indexes and the embedding profile, held as
// their stored records. The catalog keeps, persists, copies and flattens them
// and asks them for the few numbers its statistics need; building and
// searching them belongs to the vector module.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "types/cbor.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/rc.h"

namespace qv::graph {

namespace cbor = types::cbor;

// The flat copy of one vector column for the execution backends.
struct VectorDeviceImage {
  types::PropertyId property;
  std::uint64_t dimension = 0;
  std::string similarity;  // "Cosine", "Dot" or "Euclidean"
  std::string dtype;       // "F16" or "Bf16"
  std::vector<std::uint64_t> entity_ids;
  std::vector<std::uint16_t> values;
  std::vector<std::uint64_t> versions;
  std::vector<std::uint8_t> active;
};

// A stored vector column record.
class VectorColumnRecord final : public types::RefCounted {
 public:
  static cbor::DecodeResult<types::Rc<VectorColumnRecord>> deserialize(cbor::Decoder& d);
  types::Result<void> serialize(cbor::Encoder& enc) const { return record_.encode(enc); }

  // Live (active) vectors.
  std::uint64_t len() const noexcept { return live_; }
  // Rows, active or not (the length of entity_ids).
  std::uint64_t rows() const noexcept { return rows_; }
  std::uint64_t dimension() const noexcept { return dimension_; }
  // Fails (CorruptStorage) with "vector shape overflow" or "canonical vector
  // matrix is structurally inconsistent".
  types::Result<VectorDeviceImage> device_image(types::PropertyId property) const;

 private:
  cbor::Item record_;
  std::uint64_t dimension_ = 0;
  std::uint64_t rows_ = 0;
  std::uint64_t live_ = 0;
};

// A stored IVF-PQ index record.
class ApproximateIndexRecord final : public types::RefCounted {
 public:
  static cbor::DecodeResult<types::Rc<ApproximateIndexRecord>> deserialize(cbor::Decoder& d);
  types::Result<void> serialize(cbor::Encoder& enc) const { return record_.encode(enc); }
  std::uint64_t candidate_budget() const noexcept { return candidate_budget_; }

 private:
  cbor::Item record_;
  std::uint64_t candidate_budget_ = 0;
};

// A stored embedding profile record.
class ProfileRecord final : public types::RefCounted {
 public:
  static cbor::DecodeResult<types::Rc<ProfileRecord>> deserialize(cbor::Decoder& d);
  types::Result<void> serialize(cbor::Encoder& enc) const { return record_.encode(enc); }
  std::uint64_t dimension() const noexcept { return dimension_; }
  const std::array<std::uint8_t, 32>& profile_hash() const noexcept { return profile_hash_; }

 private:
  cbor::Item record_;
  std::uint64_t dimension_ = 0;
  std::array<std::uint8_t, 32> profile_hash_{};
};

}  // namespace qv::graph
