#pragma once
// The BLAKE3 digest of one long input with its chunks hashed on the pool
// side by side, then its tree's nodes folded: the tree's shape is fixed by
// the length alone, so the digest is the hasher's. A result sealed over
// megabytes is hashed twice a statement (by its road, then by the
// publication check), each a few milliseconds on one core. The input is
// either contiguous or a stream a writer lays out piece by piece (a
// request's fingerprint encodes each cell as it goes), each task writing
// the bytes of its own chunks.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include <blake3.h>

namespace qv::types {

// Inputs below this are hashed by the hasher on the caller.
inline constexpr std::size_t kBlake3TreeBytes = std::size_t{1} << 20;

// The most bytes one call of a stream's writer is asked for.
inline constexpr std::size_t kBlake3TreeWriteBytes = std::size_t{64} * BLAKE3_CHUNK_LEN;

// `keyed` is a fresh hasher of the wanted mode (plain, keyed or derived
// key), nothing fed yet. The digest equals the hasher's over the same bytes.
std::array<std::uint8_t, 32> blake3_tree(const blake3_hasher& keyed, const std::uint8_t* data, std::size_t size);

// A stream of `size` bytes that `write(context, offset, count, out)` lays
// out: bytes [offset, offset + count) into `out`, count at most
// kBlake3TreeWriteBytes. It is called from several threads at once, each
// call for its own range, and may be asked for any range in any order.
using Blake3TreeWrite = void (*)(const void* context, std::size_t offset, std::size_t count, std::uint8_t* out);
std::array<std::uint8_t, 32> blake3_tree(const blake3_hasher& keyed, std::size_t size, Blake3TreeWrite write,
                                         const void* context);

// One piece of bytes of such a stream laid out in pieces: the part of
// [offset, offset + count) it holds is copied to `out`, `out` and `count`
// moved past it; gives the offset within the next piece.
inline std::size_t blake3_stream_bytes(std::span<const std::uint8_t> piece, std::size_t offset, std::size_t& count,
                                       std::uint8_t*& out) {
  if (offset >= piece.size()) return offset - piece.size();
  const std::size_t n = std::min(count, piece.size() - offset);
  std::memcpy(out, piece.data() + offset, n);
  out += n;
  count -= n;
  return 0;
}

// The same over any callable `write(offset, count, out)`.
template <typename Write>
std::array<std::uint8_t, 32> blake3_tree_written(const blake3_hasher& keyed, std::size_t size, const Write& write) {
  return blake3_tree(
      keyed, size,
      [](const void* context, std::size_t offset, std::size_t count, std::uint8_t* out) {
        (*static_cast<const Write*>(context))(offset, count, out);
      },
      &write);
}

}  // namespace qv::types
