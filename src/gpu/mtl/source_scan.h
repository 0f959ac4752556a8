#pragma once
// Reading a shader text the way the device's compiler needs it: the
// preprocessor (defines, conditional sections, include and pragma lines) and
// the `kernel` functions of what remains, each with its digest. The build
// reads its kernel texts with the same rules (scripts/gen_metal_kernels.py).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <expected>

namespace qv::gpu::mtl {

// A failure is the compiler's message.
template <typename T>
using TextResult = std::expected<T, std::string>;

std::uint64_t fnv1a64(std::string_view bytes) noexcept;

struct ScannedKernel {
  std::string name;
  std::uint64_t digest = 0;
  std::uint64_t line = 0;  // 1-based
};

// The text with every inactive line and every directive blanked (lines keep
// their numbers); a malformed directive or an active #error fails with
// "program_source:<line>: error: ...".
TextResult<std::string> preprocess_shader_source(std::string_view text);

// The kernels of preprocessed text, in text order: a line that begins with
// `kernel void <name>(`; its text runs to the brace that closes its body.
TextResult<std::vector<ScannedKernel>> scan_kernels(std::string_view text);

}  // namespace qv::gpu::mtl
