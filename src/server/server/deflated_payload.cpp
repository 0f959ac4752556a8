#include "server/server/deflated_payload.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <libdeflate.h>
#include <tbb/blocked_range.h>

#include "types/bounded_encoding.h"
#include "types/parallel.h"

namespace qv::server {

using types::ErrorCode;
using types::Result;

namespace {

constexpr std::string_view kMagic = "QVDF1";
// Deflate's best case is about 1032 inner bytes for one stored byte, so a
// larger claim is damage, and a claim is never allocated beyond it.
constexpr std::uint64_t kMaxRatio = 1032;
// No write comes near this (the write-admission bound is 64 MiB by default);
// payloads past it are logged as they are, so a larger claim is damage too.
constexpr std::uint64_t kMaxInnerBytes = 1ull << 30;
// The fastest level: at a few hundred MB/s a core it costs a bulk statement a
// few percent; higher levels save little more on these records.
constexpr int kLevel = 1;

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
};

// One of each a thread, kept: a compressor holds hundreds of KiB of tables.
libdeflate_compressor* thread_compressor() {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(kLevel));
  return c.get();
}
libdeflate_decompressor* thread_decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  return d.get();
}

void put_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// A shortest-or-longer LEB128 of at most 10 bytes whose value fits 64 bits.
std::optional<std::uint64_t> take_varint(std::span<const std::uint8_t> in, std::size_t& at) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (at >= in.size()) return std::nullopt;
    const std::uint8_t b = in[at++];
    if (i == 9 && b > 1) return std::nullopt;
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

types::Error invalid(std::string_view detail) {
  return types::Error(ErrorCode::CorruptStorage, fmt::format("deflated mutation payload is invalid: {}", detail));
}

template <typename Body>
void for_each_piece(std::size_t pieces, const Body& body) {
  if (pieces == 1) {
    body(0);
    return;
  }
  types::parallel_for(tbb::blocked_range<std::size_t>(0, pieces, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t k = r.begin(); k < r.end(); ++k) body(k);
  });
}

}  // namespace

bool is_deflated_payload(std::span<const std::uint8_t> payload) noexcept {
  return payload.size() >= kMagic.size() && std::memcmp(payload.data(), kMagic.data(), kMagic.size()) == 0;
}

std::uint64_t admitted_payload_bytes(std::span<const std::uint8_t> payload) noexcept {
  if (!is_deflated_payload(payload)) return payload.size();
  std::size_t at = kMagic.size();
  const auto n = take_varint(payload, at);
  return n ? std::max<std::uint64_t>(*n, payload.size()) : payload.size();
}

Bytes deflate_payload_pieces(std::span<const std::uint8_t> inner, std::size_t piece) {
  const std::size_t n = inner.size();
  piece = std::max<std::size_t>(piece, 1);
  const std::size_t pieces = n == 0 ? 0 : (n + piece - 1) / piece;
  Bytes head(kMagic.begin(), kMagic.end());
  put_varint(head, n);
  put_varint(head, piece);
  if (pieces == 0) return head;
  // Each piece deflates into its own stretch of one buffer, then the
  // stretches are framed one after another: one allocation for the lot.
  // Both buffers come from the payload pool: a bulk statement's are
  // megabytes, and fresh ones fault on every page the caller writes.
  const std::size_t bound = libdeflate_deflate_compress_bound(nullptr, piece);
  std::vector<std::uint8_t> scratch = types::payload_buffer(pieces * bound);
  scratch.resize(pieces * bound);
  std::vector<std::size_t> lengths(pieces);
  for_each_piece(pieces, [&](std::size_t k) {
    const std::size_t from = k * piece;
    const std::size_t len = std::min(piece, n - from);
    lengths[k] =
        libdeflate_deflate_compress(thread_compressor(), inner.data() + from, len, scratch.data() + k * bound, bound);
  });
  std::size_t total = head.size();
  for (std::size_t k = 0; k < pieces; ++k) total += 10 + lengths[k];
  Bytes out = types::payload_buffer(total);
  out.assign(head.begin(), head.end());
  for (std::size_t k = 0; k < pieces; ++k) {
    put_varint(out, lengths[k]);
    const std::uint8_t* at = scratch.data() + k * bound;
    out.insert(out.end(), at, at + lengths[k]);
  }
  types::recycle_payload(std::move(scratch));
  return out;
}

Bytes deflate_logged_payload(Bytes payload) {
  if (payload.size() < kDeflateFromBytes || payload.size() > kMaxInnerBytes || is_deflated_payload(payload)) {
    return payload;
  }
  Bytes deflated = deflate_payload_pieces(payload, kDeflatePieceBytes);
  // The form not kept goes back to the pool: the next statement encodes
  // into memory already faulted in.
  if (deflated.size() > payload.size() - payload.size() / 8) {
    types::recycle_payload(std::move(deflated));
    return payload;
  }
  types::recycle_payload(std::move(payload));
  return deflated;
}

Result<Bytes> inflate_logged_payload(std::span<const std::uint8_t> payload) {
  if (!is_deflated_payload(payload)) return std::unexpected(invalid("no magic"));
  std::size_t at = kMagic.size();
  const auto n = take_varint(payload, at);
  const auto piece = take_varint(payload, at);
  if (!n || !piece) return std::unexpected(invalid("truncated header"));
  if (*n == 0 || *piece == 0) return std::unexpected(invalid("empty inner bytes or pieces"));
  const std::uint64_t stored = payload.size() - at;
  if (*n > kMaxInnerBytes || *n / kMaxRatio > stored)
    return std::unexpected(invalid("inner length exceeds what its pieces can hold"));
  const std::uint64_t pieces = (*n - 1) / *piece + 1;
  if (pieces > stored / 2) return std::unexpected(invalid("more pieces than stored bytes"));
  struct Piece {
    std::size_t from;
    std::size_t length;
  };
  std::vector<Piece> frames(pieces);
  for (std::uint64_t k = 0; k < pieces; ++k) {
    const auto c = take_varint(payload, at);
    if (!c || *c == 0 || *c > payload.size() - at) {
      return std::unexpected(invalid(fmt::format("piece {} is truncated", k)));
    }
    frames[k] = Piece{at, static_cast<std::size_t>(*c)};
    at += *c;
  }
  if (at != payload.size()) return std::unexpected(invalid("bytes after the last piece"));
  Bytes inner(*n);
  std::vector<std::uint8_t> ok(pieces, 0);
  for_each_piece(pieces, [&](std::size_t k) {
    const std::uint64_t from = k * *piece;
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(*piece, *n - from));
    std::size_t read = 0, wrote = 0;
    const auto r = libdeflate_deflate_decompress_ex(thread_decompressor(), payload.data() + frames[k].from,
                                                    frames[k].length, inner.data() + from, len, &read, &wrote);
    ok[k] = r == LIBDEFLATE_SUCCESS && read == frames[k].length && wrote == len;
  });
  for (std::uint64_t k = 0; k < pieces; ++k) {
    if (!ok[k]) return std::unexpected(invalid(fmt::format("piece {} does not inflate to its length", k)));
  }
  if (is_deflated_payload(inner)) return std::unexpected(invalid("it holds another deflated payload"));
  return inner;
}

}  // namespace qv::server
