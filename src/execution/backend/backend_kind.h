#pragma once
// The kind of an execution backend. Only the kind lives here so far; the
// backend interface itself will join it in this folder.

#include <cstdint>

namespace qv::execution {

enum class BackendKind : std::uint8_t { Cpu = 0, Metal = 1, Cuda = 2 };

// The rule set a plan is optimised under, by backend kind (0 also stands for
// "no backend attached").
constexpr std::uint64_t backend_features(std::uint8_t backend_kind) noexcept {
  return backend_kind != 0 ? 0x7FF : 0x6FF;
}

}  // namespace qv::execution
