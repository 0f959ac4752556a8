#pragma once
// The temporal value kernels (the map constructors of dates, times,
// datetimes and durations, datetimes in named zones, truncation, durations between values, field reads of durations, comparisons, toString and
// the arithmetic of temporal values and durations) compiled from their own shader text into a
// pipeline set built once per process, one pipeline per kernel in table
// order.

#include <array>
#include <cstdint>
#include <string_view>

#include "gpu/shaders/pipeline_sets.h"

namespace qv::gpu::shaders {

// The text the temporal kernels live in, as the module carries it.
std::string_view temporal_source();
// Makes the natively built temporal kernels known to the device's compiler.
void register_temporal_kernels();

// One map kernel per constructor, in the constructors' order.
enum class TemporalKernel : std::uint32_t {
  MapDate,
  MapLocalTime,
  MapTime,
  MapLocalDateTime,
  MapDateTime,
  MapDuration,
  Truncate,
  DurationProperty,
  NamedDateTime,
  DurationBetween,
  Arithmetic,
  ArithmeticRange,
  ArithmeticProperty,
  ArithmeticPack,
  Compare,
  TruncateText,
  ToString,
};
inline constexpr std::size_t kTemporalKernelCount = 17;
inline constexpr std::array<std::string_view, kTemporalKernelCount> kTemporalKernelNames = {
    "qv_temporal_map_date_program",       "qv_temporal_map_local_time_program",
    "qv_temporal_map_time_program",       "qv_temporal_map_local_datetime_program",
    "qv_temporal_map_datetime_program",   "qv_temporal_map_duration_program",
    "qv_temporal_truncate_program",       "qv_temporal_duration_property_program",
    "qv_temporal_named_datetime_program", "qv_temporal_duration_between_program",
    "qv_temporal_arithmetic_program",     "qv_temporal_arithmetic_range",
    "qv_temporal_arithmetic_property",    "qv_temporal_arithmetic_pack",
    "qv_temporal_compare_program",        "qv_temporal_truncate_text_program",
    "qv_temporal_to_string_program",
};

static_assert(!kTemporalKernelNames.back().empty(), "every temporal kernel has its name");

struct MetalTemporalPipelines {
  std::array<PipelineRef, kTemporalKernelCount> fields;
  const PipelineRef& operator[](TemporalKernel k) const noexcept { return fields[static_cast<std::size_t>(k)]; }
};

inline constexpr LoaderMessages kTemporalLoader = {"loading Metal temporal kernel {} failed: {}",
                                                   "creating Metal temporal pipeline {} failed: {}"};

// A copy of the process's temporal set, built on the first call that
// completes (whatever device later callers pass).
tensor::Result<MetalTemporalPipelines> metal_temporal_pipelines(const tensor::MetalDevice& device);

}  // namespace qv::gpu::shaders
