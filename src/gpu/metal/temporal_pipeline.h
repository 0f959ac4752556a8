#pragma once
// The temporal pipeline's history selection on the device: which versions of
// a series lie in a read's time range and below its sequence bound.

#include <cstdint>
#include <span>
#include <vector>

#include "gpu/tensor/tensor.h"
#include "types/error.h"

namespace qv::gpu {

// Versions of one series as the selection reads them: event times and
// sequence indexes, one entry each per version.
struct TemporalVersionRun {
  std::span<const std::int64_t> times;
  std::span<const std::uint64_t> sequences;
};

// One flag per version of the runs, in order, 1 selected; the device's words
// checked one by one.
types::Result<std::vector<std::uint8_t>> run_temporal_selection(const tensor::MetalDevice& device,
                                                                std::span<const TemporalVersionRun> runs,
                                                                std::int64_t from, std::int64_t to,
                                                                std::uint64_t sequence_bound);
// The selection's words as flags; a word other than 0 or 1 is CorruptStorage.
types::Result<std::vector<std::uint8_t>> decode_temporal_selection(std::span<const std::uint32_t> words);

}  // namespace qv::gpu
