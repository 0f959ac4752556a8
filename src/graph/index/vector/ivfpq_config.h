#pragma once
// The parameters of an IVF-PQ index, chosen by size class, and the sizing of
// one build.

#include <cstdint>

#include "types/cbor.h"
#include "types/error.h"

namespace qv::graph {

class VectorIndex;

struct IvfPqConfig {
  std::uint16_t size_class_version = 1;
  std::uint64_t coarse_centroids = 1;
  std::uint64_t subquantizers = 1;
  std::uint8_t bits_per_code = 8;
  std::uint64_t probes = 1;
  std::uint64_t candidate_budget = 1;
  std::uint64_t iterations = 16;
  std::uint64_t seed = 0;

  friend bool operator==(const IvfPqConfig&, const IvfPqConfig&) = default;

  types::Result<void> encode(types::cbor::Encoder& enc) const;
  static types::cbor::DecodeResult<IvfPqConfig> decode(types::cbor::Decoder& d);
};

// "QVIVFPQ" and 0x01 as eight big-endian bytes.
inline constexpr std::uint64_t kIvfPqSeed = 0x5156495646505101ull;

// The configuration for n active rows of dimension d.
IvfPqConfig ivf_config_for(std::uint64_t active_rows, std::uint64_t dimension) noexcept;
// The configuration for a column (its active row count and dimension).
IvfPqConfig ivf_config(const VectorIndex& column);

struct IvfPqBuildPlan {
  std::uint64_t vector_rows = 0;
  std::uint64_t dimension = 0;
  std::uint64_t training_rows = 0;
  std::uint64_t batch_rows = 0;
  std::uint64_t scratch_bytes = 0;
  std::uint64_t index_bytes = 0;
  std::uint64_t peak_bytes = 0;

  // Checks the configuration against the shape, fixes the sample and batch
  // sizes and estimates bytes; every failure is IndexUnavailable.
  static types::Result<IvfPqBuildPlan> for_shape(std::uint64_t rows, std::uint64_t dimension,
                                                 const IvfPqConfig& config);

  friend bool operator==(const IvfPqBuildPlan&, const IvfPqBuildPlan&) = default;
};

inline constexpr std::uint64_t kIvfPqMaxTrainingRows = 131072;
inline constexpr std::uint64_t kIvfPqMaxBatchRows = 16384;

}  // namespace qv::graph
