#pragma once
// Append-only vector standing in for the paged vector of the delta log.
#include <cstdint>
#include <vector>

namespace qv::graph::adjacency_detail {

template <typename T>
class LogVec {
 public:
  void push(T value) { v_.push_back(value); }
  const T* get(std::uint64_t i) const noexcept { return i < v_.size() ? &v_[i] : nullptr; }
  std::uint64_t len() const noexcept { return v_.size(); }
  bool empty() const noexcept { return v_.empty(); }
  auto begin() const { return v_.begin(); }
  auto end() const { return v_.end(); }

 private:
  std::vector<T> v_;
};

}  // namespace qv::graph::adjacency_detail
