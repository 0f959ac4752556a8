#pragma once
// The BLAKE3 digest of one long contiguous input with its chunks hashed on
// the pool side by side, then its tree's levels folded: the tree's shape is
// fixed by the length alone, so the digest is the hasher's. A result sealed
// over megabytes is hashed twice a statement (by its road, then by the
// publication check), each a few milliseconds on one core.

#include <array>
#include <cstddef>
#include <cstdint>

#include <blake3.h>

namespace qv::types {

// Inputs below this are hashed by the hasher on the caller.
inline constexpr std::size_t kBlake3TreeBytes = std::size_t{1} << 20;

// `keyed` is a fresh hasher of the wanted mode (plain, keyed or derived
// key), nothing fed yet. The digest equals the hasher's over the same bytes.
std::array<std::uint8_t, 32> blake3_tree(const blake3_hasher& keyed, const std::uint8_t* data, std::size_t size);

}  // namespace qv::types
