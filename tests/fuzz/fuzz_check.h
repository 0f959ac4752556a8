#pragma once
// Shared by the fuzz targets: a property that must hold for every input.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

// A broken property aborts, so libFuzzer keeps the input and a replay fails.
#define QV_FUZZ_CHECK(cond)                                                                  \
  do {                                                                                       \
    if (!(cond)) {                                                                           \
      std::fprintf(stderr, "fuzz property failed: %s at %s:%d\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                          \
    }                                                                                        \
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

}  // namespace qv::fuzz
