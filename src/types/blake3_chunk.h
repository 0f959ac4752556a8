#pragma once
// The digest of a stream that fits one BLAKE3 chunk, as the chain of its
// blocks' compressions: a request's fingerprint is a few hundred bytes of
// small fields, and the hasher's buffering and output stages around the
// compressions cost more than they do.

#include <array>
#include <cstddef>
#include <cstdint>

#include <blake3.h>

namespace qv::types {

// `keyed` is a fresh hasher of the wanted mode (plain, keyed or derived
// key), nothing fed yet; `chunk` holds the stream's `size` bytes
// (size <= BLAKE3_CHUNK_LEN) in a buffer of BLAKE3_CHUNK_LEN bytes whose
// tail past the stream is overwritten. The digest equals the hasher's.
std::array<std::uint8_t, 32> blake3_one_chunk(const blake3_hasher& keyed, std::uint8_t* chunk,
                                              std::size_t size) noexcept;

}  // namespace qv::types
