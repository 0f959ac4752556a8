#include "types/bounded_encoding.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace qv::types {

namespace {

// A large buffer is written once from its start: on huge pages it costs one
// page fault per 2 MiB instead of one per 4 KiB. Only a hint.
void advise_huge_pages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

// The encoder's limit is the buffer's capacity, never past the bound: a
// write that does not fit the buffer comes to overflow(), which refuses it
// past the bound and otherwise grows the buffer geometrically itself.
BoundedEncoding::BoundedEncoding(std::uint64_t bound) : cbor::Encoder(nullptr, 0), bound_(bound) {
  // Small first: most values are small, and a large first block costs a
  // page fault per page on every encoding.
  bytes_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(bound, 1024)));
  set_output(&bytes_);
  limit_ = std::min<std::uint64_t>(bytes_.capacity(), bound_);
}

Result<void> BoundedEncoding::overflow(const std::uint8_t* data, std::size_t n) {
  const std::uint64_t size = bytes_.size();
  if (n > bound_ - size) {
    exceeded_ = true;
    return fail(ErrorCode::Io, "bounded encoding limit exceeded");
  }
  const std::uint64_t want = std::max<std::uint64_t>(size + n, 2 * static_cast<std::uint64_t>(bytes_.capacity()));
  bytes_.reserve(static_cast<std::size_t>(std::min(want, bound_)));
  advise_huge_pages(bytes_.data(), bytes_.capacity());
  limit_ = std::min<std::uint64_t>(bytes_.capacity(), bound_);
  append(data, n);
  return {};
}

namespace detail {

Result<std::vector<std::uint8_t>> finish_bounded(BoundedEncoding& enc, Result<void> written,
                                                 std::string_view context) {
  // The flag decides, even when a nested writer swallowed the refusal.
  if (enc.exceeded()) {
    return fail(Error(ErrorCode::WriteAdmissionFull, "encoded mutation exceeds write-admission bytes")
                    .with_retry_after_ms(25));
  }
  if (!written) return std::unexpected(encoding_failed(context, written.error()));
  return std::move(enc).take();
}

Error encoding_failed(std::string_view context, const Error& e) {
  return Error(ErrorCode::InvalidData, fmt::format("{} encoding failed: {}", context, e.message()));
}

Error reply_invalid(const cbor::DecodeError& e) {
  return Error(ErrorCode::CorruptStorage, fmt::format("database apply response is invalid: {}", e.describe()));
}

}  // namespace detail
}  // namespace qv::types
