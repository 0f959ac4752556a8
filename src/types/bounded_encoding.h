#pragma once
// The size-bounded CBOR sink into which durable values (database mutations)
// are encoded, and the entry points that encode and decode durable values.
//
//   auto bytes = QV_TRY(encode_database_value_bounded(mutation, "mutation", max_write_bytes));
// where `mutation` has `Result<void> encode(cbor::Encoder&) const` or is a
// callable taking `cbor::Encoder&`. A write that would pass the bound fails
// while encoding, so an oversized value never builds a buffer larger than the
// bound.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "types/cbor.h"
#include "types/error.h"

namespace qv::types {

// A byte sink that accepts at most `bound` bytes in total. A write that would
// pass the bound appends nothing, sets the exceeded flag (never reset) and
// fails with Io "bounded encoding limit exceeded"; a write is never partial.
class BoundedEncoding final : public cbor::Encoder {
 public:
  explicit BoundedEncoding(std::uint64_t bound);
  BoundedEncoding(const BoundedEncoding&) = delete;
  BoundedEncoding& operator=(const BoundedEncoding&) = delete;
  ~BoundedEncoding() override;

  bool exceeded() const noexcept { return exceeded_; }
  std::uint64_t bound() const noexcept { return bound_; }
  // Bytes written so far.
  std::uint64_t size() const noexcept { return static_cast<std::uint64_t>(cur_ - buffer_->data()); }
  // A copy of the bytes written so far, kept by the sink until the next call.
  const std::vector<std::uint8_t>& bytes() const;
  // The bytes written, in a vector of their own (the sink is left empty). A
  // large value keeps the memory it was written into, and the sink takes
  // other memory (a recycled payload buffer when one fits) for its next
  // writes; a small one is copied out.
  std::vector<std::uint8_t> take() &&;

  // One head as two bounded writes: the initial byte, then its argument bytes.
  Result<void> push(cbor::Major major, std::uint64_t arg) { return write_head(major, arg); }
  // A float head in the narrowest precision that gives back all 64 bits.
  Result<void> push_float(double v) { return write_float(v); }
  // A text head, then the text bytes as one write.
  Result<void> serialize_str(std::string_view s) { return write_text(s); }
  // The key as text, then the value (see Encoder::write_value for the forms).
  template <typename T>
  Result<void> serialize_field(std::string_view key, const T& value) {
    return write_field(key, value);
  }

 protected:
  Result<void> overflow(const std::uint8_t* data, std::size_t n) override;

 public:
  // The memory the sink writes into through the encoder's cursor, so that a
  // write is a bounds check and a copy (a vector append is a call per write).
  // Its size is the part already initialised, which writes may overwrite; it
  // grows towards the capacity a step ahead of the cursor, so that memory
  // never written is never zeroed either.
  using Buffer = std::vector<std::uint8_t>;

 private:
  // Points the cursor at the buffer's start, and its end at the initialised
  // size or the bound, whichever is first.
  void reset_cursor(std::size_t used) noexcept;

  // Writes go to the thread's reusable buffer unless another sink of the
  // thread holds it, then to `own_`: a fresh buffer costs a page fault per
  // 4 KiB it grows through, which took most of the time of a large value.
  Buffer own_;
  Buffer* buffer_;
  mutable std::vector<std::uint8_t> copy_;
  std::uint64_t bound_;
  bool borrowed_ = false;
  bool exceeded_ = false;
};

// Large encoded payloads (a statement's mutation) are held by the writer and
// the log past the next statement, so each new one would land on memory
// never touched before and pay a page fault per 4 KiB. Their last holder
// hands them back here; the next large encoding copies into one of them.
// The pool keeps a few buffers up to a byte cap, and is safe from any thread.
// Buffers smaller than kRecycledPayloadMin are left to the allocator.
inline constexpr std::size_t kRecycledPayloadMin = std::size_t{64} << 10;
// Gives `bytes`' memory back for reuse (its contents are dropped); `bytes`
// is left empty either way.
void recycle_payload(std::vector<std::uint8_t>&& bytes) noexcept;
// An empty vector whose capacity is at least `n`, recycled when one fits.
std::vector<std::uint8_t> payload_buffer(std::size_t n);
// Buffers and their capacity in bytes the pool holds now (for tests).
struct RecycledPayloads {
  std::size_t buffers = 0;
  std::size_t bytes = 0;
};
RecycledPayloads recycled_payloads() noexcept;
// Frees every buffer the pool holds.
void drop_recycled_payloads() noexcept;

namespace detail {
Result<std::vector<std::uint8_t>> finish_bounded(BoundedEncoding& enc, Result<void> written, std::string_view context);
Error encoding_failed(std::string_view context, const Error& e);
Error reply_invalid(const cbor::DecodeError& e);
}  // namespace detail

// Encodes one database value into a BoundedEncoding of `limit` bytes. When
// the bound was hit (even if a nested writer swallowed the failure): code
// WriteAdmissionFull, retryable after 25 ms, "encoded mutation exceeds
// write-admission bytes". Another failure: InvalidData "<context> encoding
// failed: <detail>". The bytes are never returned partly.
template <typename V>
Result<std::vector<std::uint8_t>> encode_database_value_bounded(const V& value, std::string_view context,
                                                                std::uint64_t limit) {
  BoundedEncoding enc(limit);
  Result<void> written = enc.write_value(value);
  return detail::finish_bounded(enc, std::move(written), context);
}

// Encodes an optional reply without bound: absent is the single byte 0xF6.
template <typename V>
Result<std::vector<std::uint8_t>> encode_database_value(const std::optional<V>& value, std::string_view context) {
  std::vector<std::uint8_t> out;
  cbor::Encoder enc(out);
  Result<void> written = value ? enc.write_value(*value) : enc.write_null();
  if (!written) return std::unexpected(detail::encoding_failed(context, written.error()));
  return out;
}

// Decodes an optional reply: null or undefined is absent, anything else is
// read by `read` (DecodeResult<T>(cbor::Decoder&)). Failures are
// CorruptStorage "database apply response is invalid: <detail>".
template <typename T, typename F>
Result<std::optional<T>> decode_database_value(std::span<const std::uint8_t> bytes, F&& read) {
  cbor::Decoder d(bytes, cbor::kDefaultNesting);
  auto res = [&]() -> cbor::DecodeResult<std::optional<T>> {
    cbor::Header h = QV_TRY(d.pull_untagged());
    if (h.kind == cbor::Header::Kind::Simple && (h.arg == cbor::kNull || h.arg == cbor::kUndefined)) {
      QV_CHECK(d.expect_end());
      return std::optional<T>();
    }
    d.push_back(h);
    T v = QV_TRY(read(d));
    QV_CHECK(d.expect_end());
    return std::optional<T>(std::move(v));
  }();
  if (!res) return std::unexpected(detail::reply_invalid(res.error()));
  return std::move(*res);
}

}  // namespace qv::types
