#pragma once
// The log form of a large payload: its bytes deflated in pieces ("QVDF" "1").
// A bulk statement's CBOR names every field of every entity it writes, so it
// shrinks about twentyfold; the log then writes, syncs, rewrites at close and
// scans at open that much less. Pieces are deflated and inflated side by side.
//
//   "QVDF" "1", varint n (inner bytes, >= 1), varint p (inner bytes a piece,
//   >= 1), then ceil(n / p) pieces: varint c (>= 1), c bytes of raw DEFLATE
//   that inflate to exactly the piece's bytes (p, the last n - (k - 1) p).
//   Nothing follows the last piece. The inner bytes are a CBOR mutation or a
//   compact broker form, never a deflated payload again.

#include <cstddef>
#include <cstdint>
#include <span>

#include "server/server/write_path.h"
#include "types/error.h"

namespace qv::server {

// Payloads below this stay as they are: a small write pays nothing.
inline constexpr std::size_t kDeflateFromBytes = 32 * 1024;
// Inner bytes a piece (deflate's window is 32 KiB, so little is lost).
inline constexpr std::size_t kDeflatePieceBytes = 256 * 1024;

bool is_deflated_payload(std::span<const std::uint8_t> payload) noexcept;

// `payload` as the log keeps it: deflated when it has at least
// kDeflateFromBytes and deflating saves at least an eighth, else unchanged.
Bytes deflate_logged_payload(Bytes payload);

// Deflates `inner` in pieces of `piece` bytes, whatever the saving (tests and
// fuzz seeds; the commit path goes through deflate_logged_payload).
Bytes deflate_payload_pieces(std::span<const std::uint8_t> inner, std::size_t piece);

// The bytes a write is charged for at admission: a deflated payload's inner
// length (read from its header), so that the bound means what it did before
// deflating; any other payload's own length.
std::uint64_t admitted_payload_bytes(std::span<const std::uint8_t> payload) noexcept;

// The inner bytes of a payload for which is_deflated_payload holds.
// CorruptStorage "deflated mutation payload is invalid: <detail>"; a damaged
// piece is named by the lowest failing index.
types::Result<Bytes> inflate_logged_payload(std::span<const std::uint8_t> payload);

}  // namespace qv::server
