#pragma once
// A fixed-width column of a graph capture: its own vector, or a view of a
// block the store holds unchanged (a column read back from disk in one
// block), so that the capture and the store keep one copy of it. Reads never
// copy; every write first makes the column a vector of its own.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "graph/persistent/shared_allocation.h"
#include "graph/persistent/shared_flat.h"

namespace qv::graph {

template <typename T>
class SnapshotColumn {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using const_iterator = const T*;
  using iterator = const T*;

  SnapshotColumn() = default;
  SnapshotColumn(std::vector<T> values) noexcept : owned_(std::move(values)) { sync(); }  // NOLINT: a vector is one
  SnapshotColumn(std::initializer_list<T> values) : owned_(values) { sync(); }
  static SnapshotColumn viewing(const SharedFlat<T>& view) {
    SnapshotColumn c;
    c.block_ = view.allocation();
    c.data_ = view.data();
    c.size_ = static_cast<std::size_t>(view.len());
    return c;
  }
  SnapshotColumn(const SnapshotColumn& o) : owned_(o.owned_), block_(o.block_) { take_view(o); }
  SnapshotColumn(SnapshotColumn&& o) noexcept : owned_(std::move(o.owned_)), block_(std::move(o.block_)) {
    take_view(o);
    o.clear();
  }
  SnapshotColumn& operator=(const SnapshotColumn& o) {
    if (this != &o) {
      owned_ = o.owned_;
      block_ = o.block_;
      take_view(o);
    }
    return *this;
  }
  SnapshotColumn& operator=(SnapshotColumn&& o) noexcept {
    if (this != &o) {
      owned_ = std::move(o.owned_);
      block_ = std::move(o.block_);
      take_view(o);
      o.clear();
    }
    return *this;
  }
  SnapshotColumn& operator=(std::vector<T> values) noexcept {
    block_.reset();
    owned_ = std::move(values);
    sync();
    return *this;
  }
  SnapshotColumn& operator=(std::initializer_list<T> values) {
    block_.reset();
    owned_ = values;
    sync();
    return *this;
  }
  ~SnapshotColumn() = default;

  // Whether the elements are a view of a block held elsewhere.
  bool is_view() const noexcept { return static_cast<bool>(block_); }

  const T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  const T& front() const noexcept { return data_[0]; }
  const T& back() const noexcept { return data_[size_ - 1]; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  std::span<const T> span() const noexcept { return {data_, size_}; }
  operator std::span<const T>() const noexcept { return span(); }  // NOLINT: reads as the span it is
  std::vector<T> to_vector() const { return {begin(), end()}; }

  // Writes: a view is first copied into a vector of its own.
  void set(std::size_t i, T value) {
    own();
    owned_[i] = std::move(value);
  }
  void push_back(T value) {
    own();
    owned_.push_back(std::move(value));
    sync();
  }
  template <typename... Args>
  void emplace_back(Args&&... args) {
    own();
    owned_.emplace_back(std::forward<Args>(args)...);
    sync();
  }
  void resize(std::size_t n) {
    own();
    owned_.resize(n);
    sync();
  }
  void resize(std::size_t n, const T& value) {
    own();
    owned_.resize(n, value);
    sync();
  }
  void reserve(std::size_t n) {
    own();
    owned_.reserve(n);
    sync();
  }
  void pop_back() {
    own();
    owned_.pop_back();
    sync();
  }
  void clear() noexcept {
    block_.reset();
    owned_.clear();
    sync();
  }
  template <typename... Args>
  void assign(Args&&... args) {
    block_.reset();
    owned_.assign(std::forward<Args>(args)...);
    sync();
  }

  friend bool operator==(const SnapshotColumn& a, const SnapshotColumn& b) noexcept {
    return std::ranges::equal(a.span(), b.span());
  }
  friend bool operator==(const SnapshotColumn& a, const std::vector<T>& b) noexcept {
    return std::ranges::equal(a.span(), b);
  }

 private:
  void own() {
    if (!block_) return;
    owned_.assign(data_, data_ + size_);
    block_.reset();
    sync();
  }
  // Reads go through one pointer and length, as a vector's do: the view's,
  // or the vector's after each change to it.
  void sync() noexcept {
    if (block_) return;
    data_ = owned_.data();
    size_ = owned_.size();
  }
  void take_view(const SnapshotColumn& o) noexcept {
    if (block_) {
      data_ = o.data_;
      size_ = o.size_;
    } else {
      sync();
    }
  }

  std::vector<T> owned_;
  // The block a view reads; null for a vector of its own.
  SharedAllocationRef block_;
  const T* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace qv::graph
