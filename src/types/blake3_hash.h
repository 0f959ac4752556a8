#pragma once
// BLAKE3, the tree's one hash for checksums, content addresses, digests and
// hash keys: a hasher fed piece by piece, and the digest of one buffer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include <blake3.h>

namespace qv::types {

// Small pieces are staged and handed to the library in runs of whole
// chunks: canonical encodings feed thousands of one- to eight-byte fields,
// each library call costs more than copying them, and the library
// compresses chunks side by side only when handed more than one at once (a
// chunk at a time takes its blocks one by one). A stream that never leaves
// the stage and fits one chunk is digested as that chunk's chain of
// compressions, without the library's staging and output stages. The
// digest is the same either way.
class Blake3 {
 public:
  Blake3() noexcept { blake3_hasher_init(&h_); }
  // Copies take only the staged bytes: a keyed hasher is copied per use.
  Blake3(const Blake3& other) noexcept : h_(other.h_), staged_(other.staged_), fed_(other.fed_) {
    std::memcpy(stage_, other.stage_, staged_);
  }
  Blake3& operator=(const Blake3& other) noexcept {
    if (this == &other) return *this;
    h_ = other.h_;
    staged_ = other.staged_;
    fed_ = other.fed_;
    std::memcpy(stage_, other.stage_, staged_);
    return *this;
  }
  // The key-derivation mode: a hasher keyed by a context string.
  static Blake3 derived_key(const char* context) noexcept {
    Blake3 b;
    blake3_hasher_init_derive_key(&b.h_, context);
    return b;
  }

  Blake3& update(const void* data, std::size_t size) noexcept {
    // An empty piece may come with a null pointer (an empty span or view),
    // which memcpy must not be given.
    if (size == 0) return *this;
    if (size > kStage - staged_) {
      update_past_stage(data, size);
      return *this;
    }
    std::memcpy(stage_ + staged_, data, size);
    staged_ += size;
    return *this;
  }
  Blake3& update(std::span<const std::uint8_t> bytes) noexcept { return update(bytes.data(), bytes.size()); }
  Blake3& update(std::string_view text) noexcept { return update(text.data(), text.size()); }
  Blake3& update_byte(std::uint8_t b) noexcept {
    if (staged_ == kStage) flush();
    stage_[staged_++] = b;
    return *this;
  }

  // The first out.size() bytes of the output; the state stays usable.
  // Finalizing hands the staged bytes over, so one hasher is not finalized
  // from two threads at once (copies are independent).
  void finalize(std::span<std::uint8_t> out) const noexcept;
  template <std::size_t N = 32>
  std::array<std::uint8_t, N> digest() const noexcept {
    std::array<std::uint8_t, N> out{};
    finalize(out);
    return out;
  }

 private:
  // As many chunks as the widest compression takes at once.
  static constexpr std::size_t kStage = 16 * BLAKE3_CHUNK_LEN;
  void update_past_stage(const void* data, std::size_t size) noexcept;
  void flush() const noexcept {
    if (staged_ == 0) return;
    blake3_hasher_update(&h_, stage_, staged_);
    staged_ = 0;
    fed_ = true;
  }
  mutable blake3_hasher h_;
  mutable std::size_t staged_ = 0;
  mutable bool fed_ = false;  // whether any bytes went to the library
  // Never read past staged_; the one-chunk digest overwrites the rest.
  mutable std::uint8_t stage_[kStage];
};

inline std::array<std::uint8_t, 32> blake3_of(std::span<const std::uint8_t> bytes) noexcept {
  return Blake3().update(bytes).digest();
}
inline std::array<std::uint8_t, 32> blake3_of(std::string_view text) noexcept { return Blake3().update(text).digest(); }

}  // namespace qv::types
