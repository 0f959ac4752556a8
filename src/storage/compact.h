#pragma once
// The compact varint binary encoding of log entries and segment records:
// unsigned integers as LEB128 (7 bits a byte, low group first), signed ones
// zigzag-mapped first, optional values as a 0/1 tag, UUIDs as the length 16
// and their bytes. Every decoding failure is CorruptStorage.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "types/error.h"
#include "types/ids.h"

namespace qv::storage::compact {

using types::Result;

inline void put_uvarint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
inline std::uint64_t zigzag(std::int64_t v) noexcept {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
inline std::int64_t unzigzag(std::uint64_t v) noexcept {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}
inline void put_ivarint(std::vector<std::uint8_t>& out, std::int64_t v) { put_uvarint(out, zigzag(v)); }
inline void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> b) {
  put_uvarint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}
// 0x00, or 0x01 then the length 16 and the bytes in standard order.
inline void put_optional_uuid(std::vector<std::uint8_t>& out, const std::optional<types::Uuid>& id) {
  if (!id) {
    out.push_back(0);
    return;
  }
  out.push_back(1);
  out.push_back(16);
  out.insert(out.end(), id->bytes().begin(), id->bytes().end());
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  // Unsigned varints of a width: at most ceil(bits / 7) bytes, and the last
  // byte may carry only the bits that remain.
  Result<std::uint64_t> u64() { return uvarint(64); }
  Result<std::uint64_t> uvarint(unsigned bits);
  Result<std::int64_t> i64();
  Result<std::span<const std::uint8_t>> bytes();
  Result<std::span<const std::uint8_t>> raw(std::size_t n);
  Result<std::optional<types::Uuid>> optional_uuid();
  // An enumeration index of at most `max`, stored as a 32-bit varint.
  Result<std::uint32_t> variant(std::uint32_t max);

  std::size_t position() const noexcept { return pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace qv::storage::compact
