#pragma once
// The kind of an execution backend and the rule set plans are optimised under.

#include <cstdint>

namespace qv::execution {

enum class BackendKind : std::uint8_t { Cpu = 0, Metal = 1, Cuda = 2 };

// Whether the device "auto" selects the Metal backend. On Linux the Metal
// backend runs on the software device and carries no device programs yet,
// so "auto" keeps the CPU backend; an explicit "metal" opens the Metal one.
inline constexpr bool kAutoSelectsMetal = false;

// The rule set a plan is optimised under, by backend kind (0 also stands for
// "no backend attached").
constexpr std::uint64_t backend_features(std::uint8_t backend_kind) noexcept {
  return backend_kind != 0 ? 0x7FF : 0x6FF;
}

}  // namespace qv::execution
