#pragma once
// The typed-row program kernels (evaluation, its status reduction, sort key
// columns and the result packet) compiled from their own shader text into a
// pipeline set built once per process, one pipeline per kernel in table
// order.

#include <array>
#include <cstdint>
#include <string_view>

#include "gpu/shaders/pipeline_sets.h"

namespace qv::gpu::shaders {

// The text the typed-row kernels live in, as the module carries it.
std::string_view row_program_source();
// Makes the natively built typed-row kernels known to the device's compiler.
void register_row_program_kernels();

enum class RowProgramKernel : std::uint32_t {
  Initialize,
  Evaluate,
  Reduce,
  KeyColumn,
  Finalize,
  ProofClear,
  ProofVerify,
  StringDigit,
  KeyCandidates,
  KeyHistogram,
  TextHistogram,
  TextStep,
  Gather,
  ReduceTiles,
  ProofGather,
  PageSelect,
};
inline constexpr std::size_t kRowProgramKernelCount = 16;
inline constexpr std::array<std::string_view, kRowProgramKernelCount> kRowProgramKernelNames = {
    "qv_row_program_initialize",    "qv_row_program_evaluate",       "qv_row_program_reduce",
    "qv_row_program_key_column",    "qv_row_program_finalize",       "qv_row_program_proof_clear",
    "qv_row_program_proof_verify",  "qv_row_program_string_digit",   "qv_row_program_key_candidates",
    "qv_row_program_key_histogram", "qv_row_program_text_histogram", "qv_row_program_text_step",
    "qv_row_program_gather",        "qv_row_program_reduce_tiles",   "qv_row_program_proof_gather",
    "qv_row_program_page_select",
};

struct MetalRowProgramPipelines {
  std::array<PipelineRef, kRowProgramKernelCount> fields;
  const PipelineRef& operator[](RowProgramKernel k) const noexcept { return fields[static_cast<std::size_t>(k)]; }
};

inline constexpr LoaderMessages kRowProgramLoader = {"loading Metal typed-row kernel {} failed: {}",
                                                     "creating Metal typed-row pipeline {} failed: {}"};

// A copy of the process's typed-row set, built on the first call that
// completes (whatever device later callers pass).
tensor::Result<MetalRowProgramPipelines> metal_row_program_pipelines(const tensor::MetalDevice& device);
// The same build from a given text, without the cache (tests).
tensor::Result<MetalRowProgramPipelines> build_row_program_pipelines(const tensor::MetalDevice& device,
                                                                     std::string_view source);

}  // namespace qv::gpu::shaders
