#include "types/bounded_encoding.h"

#include <algorithm>

namespace qv::types {

BoundedEncoding::BoundedEncoding(std::uint64_t bound) : cbor::Encoder(nullptr, bound) {
  bytes_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(bound, 65536)));
  set_output(&bytes_);
}

Result<void> BoundedEncoding::overflow(const std::uint8_t*, std::size_t) {
  exceeded_ = true;
  return fail(ErrorCode::Io, "bounded encoding limit exceeded");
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
