#pragma once
// A table of a fixed number of values, fixed when it is made, held inline
// when it has at most N: the tables a statement keeps per command, slot or
// name are that small nearly always, and an allocation each costs more than
// the work they serve.

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <type_traits>
#include <vector>

namespace qv::types {

template <typename T, std::size_t N>
class InlineTable {
  static_assert(!std::is_same_v<T, bool>, "a table of flags holds bytes: std::vector<bool> has no data()");

 public:
  explicit InlineTable(std::size_t size, const T& value = T()) : size_(size) {
    if (size > N) {
      heap_.assign(size, value);
    } else {
      std::fill_n(inline_.begin(), size, value);
    }
  }
  InlineTable(const InlineTable&) = delete;
  InlineTable& operator=(const InlineTable&) = delete;

  T* data() noexcept { return size_ > N ? heap_.data() : inline_.data(); }
  const T* data() const noexcept { return size_ > N ? heap_.data() : inline_.data(); }
  std::size_t size() const noexcept { return size_; }
  T& operator[](std::size_t i) noexcept { return data()[i]; }
  const T& operator[](std::size_t i) const noexcept { return data()[i]; }
  T* begin() noexcept { return data(); }
  T* end() noexcept { return data() + size_; }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + size_; }
  std::span<T> span() noexcept { return {data(), size_}; }
  // Every entry becomes `value`; the size stays.
  void fill(const T& value) { std::fill(begin(), end(), value); }

 private:
  std::size_t size_;
  std::array<T, N> inline_{};
  std::vector<T> heap_;
};

}  // namespace qv::types
