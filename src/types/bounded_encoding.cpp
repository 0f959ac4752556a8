#include "types/bounded_encoding.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "types/huge_pages.h"

namespace qv::types {

namespace {

// The thread's reusable buffer, kept between values up to kKeptBytes of
// capacity so that a thread holds at most that much while idle.
constexpr std::size_t kKeptBytes = std::size_t{8} << 20;
constexpr std::size_t kFirstBytes = 65536;

struct ThreadBuffer {
  BoundedEncoding::Buffer bytes;
  bool in_use = false;
};

ThreadBuffer& thread_buffer() noexcept {
  thread_local ThreadBuffer buffer;
  return buffer;
}

// Grows the buffer to at least `capacity` bytes, keeping the first `used`.
void grow(BoundedEncoding::Buffer& b, std::size_t capacity, std::size_t used) {
  if (capacity <= b.capacity) return;
  std::unique_ptr<std::uint8_t[]> fresh(new std::uint8_t[capacity]);
  advise_huge_pages(fresh.get(), capacity);
  if (used > 0) std::memcpy(fresh.get(), b.data.get(), used);
  b.data = std::move(fresh);
  b.capacity = capacity;
}

}  // namespace

// The cursor's end is the buffer's capacity, never past the bound: a write
// that does not fit comes to overflow(), which refuses it past the bound and
// otherwise grows the buffer geometrically itself.
BoundedEncoding::BoundedEncoding(std::uint64_t bound) : cbor::Encoder(nullptr, 0), buffer_(&own_), bound_(bound) {
  ThreadBuffer& shared = thread_buffer();
  if (!shared.in_use) {
    shared.in_use = true;
    buffer_ = &shared.bytes;
    borrowed_ = true;
  }
  grow(*buffer_, static_cast<std::size_t>(std::min<std::uint64_t>(bound, kFirstBytes)), 0);
  reset_cursor(0);
}

BoundedEncoding::~BoundedEncoding() {
  if (!borrowed_) return;
  ThreadBuffer& shared = thread_buffer();
  if (shared.bytes.capacity > kKeptBytes) shared.bytes = Buffer();
  shared.in_use = false;
}

void BoundedEncoding::reset_cursor(std::size_t used) noexcept {
  std::uint8_t* base = buffer_->data.get();
  cur_ = base + used;
  end_ = base + static_cast<std::size_t>(std::min<std::uint64_t>(buffer_->capacity, bound_));
}

const std::vector<std::uint8_t>& BoundedEncoding::bytes() const {
  copy_.assign(buffer_->data.get(), cur_);
  return copy_;
}

std::vector<std::uint8_t> BoundedEncoding::take() && {
  std::vector<std::uint8_t> out(buffer_->data.get(), cur_);
  reset_cursor(0);
  return out;
}

Result<void> BoundedEncoding::overflow(const std::uint8_t* data, std::size_t n) {
  const std::uint64_t size = this->size();
  if (n > bound_ - size) {
    exceeded_ = true;
    return fail(ErrorCode::Io, "bounded encoding limit exceeded");
  }
  const std::uint64_t want = std::max<std::uint64_t>(size + n, 2 * static_cast<std::uint64_t>(buffer_->capacity));
  grow(*buffer_, static_cast<std::size_t>(std::min(want, bound_)), static_cast<std::size_t>(size));
  reset_cursor(static_cast<std::size_t>(size));
  put(data, n);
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
