#include "types/bounded_encoding.h"

#include <algorithm>
#include <cstdint>

#include "types/huge_pages.h"

namespace qv::types {

namespace {

// The thread's reusable buffer, kept between values up to kKeptBytes of
// capacity so that a thread holds at most that much while idle.
constexpr std::size_t kKeptBytes = std::size_t{8} << 20;

struct ThreadBuffer {
  std::vector<std::uint8_t> bytes;
  bool in_use = false;
};

ThreadBuffer& thread_buffer() noexcept {
  thread_local ThreadBuffer buffer;
  return buffer;
}

}  // namespace

// The encoder's limit is the buffer's capacity, never past the bound: a
// write that does not fit the buffer comes to overflow(), which refuses it
// past the bound and otherwise grows the buffer geometrically itself.
BoundedEncoding::BoundedEncoding(std::uint64_t bound) : cbor::Encoder(nullptr, 0), buffer_(&own_), bound_(bound) {
  ThreadBuffer& shared = thread_buffer();
  if (!shared.in_use) {
    shared.in_use = true;
    shared.bytes.clear();
    buffer_ = &shared.bytes;
    borrowed_ = true;
  }
  buffer_->reserve(static_cast<std::size_t>(std::min<std::uint64_t>(bound, 65536)));
  set_output(buffer_);
  limit_ = std::min<std::uint64_t>(buffer_->capacity(), bound_);
}

BoundedEncoding::~BoundedEncoding() {
  if (!borrowed_) return;
  ThreadBuffer& shared = thread_buffer();
  shared.bytes.clear();
  if (shared.bytes.capacity() > kKeptBytes) std::vector<std::uint8_t>().swap(shared.bytes);
  shared.in_use = false;
}

std::vector<std::uint8_t> BoundedEncoding::take() && {
  if (!borrowed_) return std::move(own_);
  std::vector<std::uint8_t> out(buffer_->begin(), buffer_->end());
  buffer_->clear();
  return out;
}

Result<void> BoundedEncoding::overflow(const std::uint8_t* data, std::size_t n) {
  const std::uint64_t size = buffer_->size();
  if (n > bound_ - size) {
    exceeded_ = true;
    return fail(ErrorCode::Io, "bounded encoding limit exceeded");
  }
  const std::uint64_t want = std::max<std::uint64_t>(size + n, 2 * static_cast<std::uint64_t>(buffer_->capacity()));
  buffer_->reserve(static_cast<std::size_t>(std::min(want, bound_)));
  advise_huge_pages(buffer_->data(), buffer_->capacity());
  limit_ = std::min<std::uint64_t>(buffer_->capacity(), bound_);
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
