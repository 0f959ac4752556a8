#include "storage/compact.h"

namespace qv::storage::compact {

using types::ErrorCode;
using types::fail;

Result<std::uint64_t> Reader::uvarint(unsigned bits) {
  const unsigned max_bytes = (bits + 6) / 7;
  const unsigned last_bits = bits - 7 * (max_bytes - 1);
  std::uint64_t v = 0;
  for (unsigned i = 0;; ++i) {
    if (pos_ >= bytes_.size()) return fail(ErrorCode::CorruptStorage, "compact encoding ended early");
    std::uint8_t b = bytes_[pos_++];
    if (i + 1 == max_bytes) {
      if (b >= (1u << last_bits)) {
        return fail(ErrorCode::CorruptStorage, "compact varint is too long for a {}-bit integer", bits);
      }
      return v | (static_cast<std::uint64_t>(b) << (7 * i));
    }
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
}

Result<std::int64_t> Reader::i64() { return unzigzag(QV_TRY(uvarint(64))); }

Result<std::span<const std::uint8_t>> Reader::raw(std::size_t n) {
  if (bytes_.size() - pos_ < n) return fail(ErrorCode::CorruptStorage, "compact encoding ended early");
  auto out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<std::span<const std::uint8_t>> Reader::bytes() {
  std::uint64_t n = QV_TRY(uvarint(64));
  if (n > bytes_.size() - pos_) return fail(ErrorCode::CorruptStorage, "compact encoding ended early");
  return raw(static_cast<std::size_t>(n));
}

Result<std::optional<types::Uuid>> Reader::optional_uuid() {
  auto tag = QV_TRY(raw(1));
  if (tag[0] == 0) return std::optional<types::Uuid>();
  if (tag[0] != 1) return fail(ErrorCode::CorruptStorage, "compact option tag {} is neither 0 nor 1", tag[0]);
  std::uint64_t len = QV_TRY(uvarint(64));
  if (len != 16) return fail(ErrorCode::CorruptStorage, "compact UUID length {} is not 16", len);
  auto b = QV_TRY(raw(16));
  std::array<std::uint8_t, 16> a;
  std::copy(b.begin(), b.end(), a.begin());
  return std::optional<types::Uuid>(types::Uuid(a));
}

Result<std::uint32_t> Reader::variant(std::uint32_t max) {
  std::uint64_t v = QV_TRY(uvarint(32));
  if (v > max) return fail(ErrorCode::CorruptStorage, "compact variant index {} is out of range", v);
  return static_cast<std::uint32_t>(v);
}

}  // namespace qv::storage::compact
