#pragma once
// Integers fed to a hasher least significant byte first, so that a digest is
// the same whatever the host's byte order.

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "types/blake3_hash.h"

namespace qv::types {

template <std::unsigned_integral T>
void blake3_update_le(Blake3& h, T v) noexcept {
  std::uint8_t b[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(b, sizeof(T));
}

}  // namespace qv::types
