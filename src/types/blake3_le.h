#pragma once
// Integers fed to a hasher least significant byte first, so that a digest is
// the same whatever the host's byte order.

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "types/blake3_hash.h"

namespace qv::types {

// The bytes of `v`, least significant first, into out[0 .. sizeof(T)).
template <std::unsigned_integral T>
void store_le(T v, std::uint8_t* out) noexcept {
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

template <std::unsigned_integral T>
void blake3_update_le(Blake3& h, T v) noexcept {
  std::uint8_t b[sizeof(T)];
  store_le(v, b);
  h.update(b, sizeof(T));
}

}  // namespace qv::types
