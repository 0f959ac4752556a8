#pragma once
// Shared by the fuzz targets: a property that must hold for every input.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <stdlib.h>

// A broken property aborts, so libFuzzer keeps the input and a replay fails.
#define QV_FUZZ_CHECK(cond)                                                                   \
  do {                                                                                        \
    if (!(cond)) {                                                                            \
      std::fprintf(stderr, "fuzz property failed: %s at %s:%d\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)

namespace qv::fuzz {

// Bytes of the input taken from the front, for choices that steer a target.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}
  std::uint8_t byte() noexcept {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  std::span<const std::uint8_t> rest() const noexcept { return {data_, size_}; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

// The next `count` elements of T from the input, zeros past its end.
template <typename T>
std::vector<T> take(const std::uint8_t*& at, const std::uint8_t* end, std::size_t count) {
  std::vector<T> out(count);
  const std::size_t bytes = std::min<std::size_t>(count * sizeof(T), static_cast<std::size_t>(end - at));
  if (bytes > 0) std::memcpy(out.data(), at, bytes);
  at += bytes;
  return out;
}

// A directory for the target's scratch files, made once and removed at exit.
// The path is never freed: exit handlers run after static destructors
// registered later, and the handler still has to read it.
inline const std::filesystem::path& scratch_dir(const char* prefix) {
  static const std::filesystem::path* dir = [prefix] {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    return new std::filesystem::path(tmpl);
  }();
  static const bool registered = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    });
    return true;
  }();
  (void)registered;
  return *dir;
}

// XORs the input's bytes after the first into a packet's words, four bytes a
// word, little end first; says whether any word changed.
inline bool flip_words(std::vector<std::uint32_t>& words, const std::uint8_t* data, std::size_t size) {
  bool changed = false;
  for (std::size_t i = 1; i < size; ++i) {
    const std::size_t w = (i - 1) / 4;
    if (w >= words.size() || data[i] == 0) continue;
    words[w] ^= static_cast<std::uint32_t>(data[i]) << (8 * ((i - 1) % 4));
    changed = true;
  }
  return changed;
}

}  // namespace qv::fuzz
