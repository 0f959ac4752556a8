#pragma once
// BLAKE3, the tree's one hash for checksums, content addresses, digests and
// hash keys: a hasher fed piece by piece, and the digest of one buffer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <blake3.h>

namespace qv::types {

class Blake3 {
 public:
  Blake3() noexcept { blake3_hasher_init(&h_); }
  // The key-derivation mode: a hasher keyed by a context string.
  static Blake3 derived_key(const char* context) noexcept {
    Blake3 b;
    blake3_hasher_init_derive_key(&b.h_, context);
    return b;
  }

  Blake3& update(const void* data, std::size_t size) noexcept {
    blake3_hasher_update(&h_, data, size);
    return *this;
  }
  Blake3& update(std::span<const std::uint8_t> bytes) noexcept { return update(bytes.data(), bytes.size()); }
  Blake3& update(std::string_view text) noexcept { return update(text.data(), text.size()); }
  Blake3& update_byte(std::uint8_t b) noexcept { return update(&b, 1); }

  // The first out.size() bytes of the output; the state stays usable.
  void finalize(std::span<std::uint8_t> out) const noexcept { blake3_hasher_finalize(&h_, out.data(), out.size()); }
  template <std::size_t N = 32>
  std::array<std::uint8_t, N> digest() const noexcept {
    std::array<std::uint8_t, N> out{};
    finalize(out);
    return out;
  }

 private:
  blake3_hasher h_;
};

inline std::array<std::uint8_t, 32> blake3_of(std::span<const std::uint8_t> bytes) noexcept {
  return Blake3().update(bytes).digest();
}
inline std::array<std::uint8_t, 32> blake3_of(std::string_view text) noexcept { return Blake3().update(text).digest(); }

}  // namespace qv::types
