#pragma once
// RunVec: a persistent vector of integers that holds a run of equal
// elements once, as the row it starts at and its value, while that is at
// most half the bytes of one element a row; past that it holds one element
// a row in a PagedVec and stays so. A column whose rows come in batches of
// one value (each statement's creation stamp on every row it creates) takes
// a run per batch instead of a copy per row.
//
// Both forms are paged vectors, so copying a RunVec is O(1) and a write to
// one version leaves the others as they were. A write inside a run of more
// than one row that would split it, other than at the last row, turns the
// vector to one element a row first: runs never move.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <iterator>
#include <vector>

#include "graph/persistent/paged_vec.h"
#include "graph/persistent/paged_vec_builder.h"
#include "graph/persistent/plain_failure.h"
#include "types/cbor.h"
#include "types/error.h"

namespace qv::graph {

template <std::integral T>
class RunVec;

// Iteration in index order over either form.
template <std::integral T>
class RunVecIter {
 public:
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using reference = const T&;

  RunVecIter() = default;
  explicit RunVecIter(const RunVec<T>* v) : v_(v) {
    if (v_ == nullptr || v_->len_ == 0) return;
    left_ = v_->len_;
    if (!v_->runs_) {
      plain_ = v_->plain_.iter();
      return;
    }
    enter_run(0);
  }
  // From element `from` on.
  RunVecIter(const RunVec<T>* v, std::uint64_t from) : v_(v) {
    if (v_ == nullptr || from >= v_->len_) return;
    left_ = v_->len_ - from;
    row_ = from;
    if (!v_->runs_) {
      plain_ = v_->plain_.iter_from(from);
      return;
    }
    enter_run(v_->run_of(from));
  }

  const T& operator*() const noexcept { return v_->runs_ ? *value_ : *plain_; }
  RunVecIter& operator++() {
    if (left_ == 0) return *this;
    --left_;
    ++row_;
    if (!v_->runs_) {
      ++plain_;
    } else if (left_ != 0 && row_ == run_end_) {
      enter_run(run_ + 1);
    }
    return *this;
  }
  void operator++(int) { ++*this; }
  friend bool operator==(const RunVecIter& it, std::default_sentinel_t) noexcept { return it.left_ == 0; }

 private:
  void enter_run(std::uint64_t r) {
    run_ = r;
    value_ = v_->values_.get(r);
    const std::uint64_t* next = v_->starts_.get(r + 1);
    run_end_ = next != nullptr ? *next : v_->len_;
    if (value_ == nullptr) types::panicf("run vector run {} is missing", r);
  }

  const RunVec<T>* v_ = nullptr;
  PagedVecIter<T> plain_;
  std::uint64_t left_ = 0;
  std::uint64_t row_ = 0;
  std::uint64_t run_ = 0;
  std::uint64_t run_end_ = 0;
  const T* value_ = nullptr;
};

template <std::integral T>
class RunVec {
 public:
  // Below this many rows the runs stay whatever their count: a short
  // vector's bytes do not matter, and the check would flip it early.
  static constexpr std::uint64_t kMinRowsToJudge = 1024;

  RunVec() = default;

  // n elements, all `value`: one run.
  static RunVec repeat(std::uint64_t n, T value) {
    RunVec v;
    if (n == 0) return v;
    v.starts_.push(0);
    v.values_.push(value);
    v.len_ = n;
    return v;
  }

  std::uint64_t len() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  // Whether the vector holds runs (else one element a row), and how many.
  bool holds_runs() const noexcept { return runs_; }
  std::uint64_t run_count() const noexcept { return runs_ ? starts_.len() : 0; }

  // The element at i, or null past the end.
  const T* get(std::uint64_t i) const noexcept {
    if (i >= len_) return nullptr;
    if (!runs_) return plain_.get(i);
    return values_.get(run_of(i));
  }
  const T* back() const noexcept { return len_ == 0 ? nullptr : runs_ ? values_.back() : plain_.back(); }

  RunVecIter<T> iter() const { return RunVecIter<T>(this); }
  RunVecIter<T> iter_from(std::uint64_t from) const { return RunVecIter<T>(this, from); }
  RunVecIter<T> begin() const { return iter(); }
  std::default_sentinel_t end() const noexcept { return {}; }
  std::vector<T> to_vec() const {
    std::vector<T> out;
    out.reserve(len_);
    for (const T& e : *this) out.push_back(e);
    return out;
  }

  void push(T value) {
    if (!runs_) {
      plain_.push(value);
      ++len_;
      return;
    }
    if (len_ != 0 && *values_.back() == value) {
      ++len_;
      return;
    }
    starts_.push(len_);
    values_.push(value);
    ++len_;
    if (too_many_runs()) to_plain();
  }

  // Sets element i; a write that would split a run in its middle turns the
  // vector to one element a row first.
  PlainResult<void> replace(std::uint64_t i, T value) {
    if (i >= len_) return plain_fail("run vector index is out of bounds");
    if (!runs_) return plain_.replace(i, value);
    const std::uint64_t r = run_of(i);
    if (*values_.get(r) == value) return {};
    const std::uint64_t start = *starts_.get(r);
    const std::uint64_t* next = starts_.get(r + 1);
    const std::uint64_t end = next != nullptr ? *next : len_;
    if (end - start == 1) return values_.replace(r, value);
    if (next == nullptr && i == len_ - 1) {
      // The last row leaves the last run: a run of its own.
      starts_.push(i);
      values_.push(value);
      if (too_many_runs()) to_plain();
      return {};
    }
    to_plain();
    return plain_.replace(i, value);
  }

  // The same bytes a PagedVec of these elements writes.
  types::Result<void> serialize(types::cbor::Encoder& enc) const {
    if (!runs_) return plain_.serialize(enc);
    QV_CHECK(enc.write_array_head(len_));
    const std::uint64_t runs = starts_.len();
    for (std::uint64_t r = 0; r < runs; ++r) {
      const T value = *values_.get(r);
      const std::uint64_t* next = starts_.get(r + 1);
      const std::uint64_t end = next != nullptr ? *next : len_;
      for (std::uint64_t i = *starts_.get(r); i < end; ++i) QV_CHECK(ElementSerialization<T>::write(enc, value));
    }
    return {};
  }

  // Reads an array of elements as a PagedVec reads it, straight into runs.
  static types::cbor::DecodeResult<RunVec> deserialize(types::cbor::Decoder& d) {
    const types::cbor::Header h = QV_TRY(d.pull_untagged());
    if (h.kind != types::cbor::Header::Kind::Array)
      return types::cbor::fail_decode(types::cbor::invalid_type(h.unexpected(), "array"));
    types::cbor::Decoder::Seq seq = QV_TRY(d.begin_container(h));
    RunVec v;
    while (QV_TRY(d.next(seq))) v.push(QV_TRY(ElementSerialization<T>::read(d)));
    return v;
  }

 private:
  friend class RunVecIter<T>;

  // More than half the bytes of one element a row (past the first rows).
  bool too_many_runs() const noexcept {
    return len_ >= kMinRowsToJudge && starts_.len() * (sizeof(T) + sizeof(std::uint64_t)) * 2 > len_ * sizeof(T);
  }

  // The run holding row i (< len_): the last start at or below i. The starts
  // are searched page by page, each page's elements in place.
  std::uint64_t run_of(std::uint64_t i) const noexcept {
    constexpr std::uint64_t cap = PagedVec<std::uint64_t>::kPageCapacity;
    const std::uint64_t n = starts_.len();
    const std::uint64_t pages = (n + cap - 1) / cap;
    // The last page whose first start is at or below i (page 0 starts at 0).
    std::uint64_t lo = 0, hi = pages;
    while (hi - lo > 1) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (*starts_.get(mid * cap) <= i) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    const std::uint64_t first = lo * cap;
    const std::uint64_t count = std::min(cap, n - first);
    const std::uint64_t* page = starts_.get(first);
    return first + static_cast<std::uint64_t>(std::upper_bound(page, page + count, i) - page) - 1;
  }

  void to_plain() {
    PagedVecBuilder<T> b;
    b.expect(len_);
    for (const T& e : *this) b.push(e);
    plain_ = std::move(b).finish();
    starts_ = {};
    values_ = {};
    runs_ = false;
  }

  PagedVec<std::uint64_t> starts_;  // ascending, the first 0
  PagedVec<T> values_;              // one per start
  PagedVec<T> plain_;               // one a row, when !runs_
  std::uint64_t len_ = 0;
  bool runs_ = true;
};

}  // namespace qv::graph
