#pragma once
// One expression compiled once and evaluated over many blocks of rows: the
// form behind evaluate_rows, kept by an operator that feeds it block after
// block (a grouping sink), so that nothing is compiled, looked up or boxed
// per block or per row. A block's values are plain scalars in lanes; a
// block the form does not take on (an error, a value that is not a plain
// scalar, an operator the scalar path leaves to the general one) answers
// false, and the caller evaluates those rows one at a time, which gives
// the same values and the first error in row order.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "cypher/exec/evaluator.h"
#include "graph/persistent/paged_vec.h"

namespace qv::cypher::exec {

// Reads of a paged vector keep the page of the last read: a read on the same
// page is an offset from its first element, without a directory lookup, in
// whatever order rows come (a scan's, or a chunk of one starting far into
// the column). A page is kept only once its first and last elements are
// found where a stored page holds them; a page that is not stored (a fill
// value) is read through `get` every time. So a cursor answers what `get`
// answers.
template <typename T>
class PageCursor {
 public:
  const T* get(const graph::PagedVec<T>& vec, std::uint64_t i) {
    if (&vec == vec_ && i - first_ < count_) return base_ + (i - first_);
    return seat(vec, i);
  }

 private:
  static constexpr std::uint64_t kPage = graph::PagedVec<T>::kPageCapacity;

  [[gnu::noinline]] const T* seat(const graph::PagedVec<T>& vec, std::uint64_t i) {
    vec_ = &vec;
    count_ = 0;
    const T* at = vec.get(i);
    if (at == nullptr) return nullptr;
    const std::uint64_t first = i / kPage * kPage;
    const std::uint64_t count = std::min<std::uint64_t>(kPage, vec.len() - first);
    if (count < 2) return at;
    const T* base = vec.get(first);
    if (base != nullptr && base + (i - first) == at && vec.get(first + count - 1) == base + (count - 1)) {
      base_ = base;
      first_ = first;
      count_ = count;
    }
    return at;
  }

  const graph::PagedVec<T>* vec_ = nullptr;
  const T* base_ = nullptr;
  std::uint64_t first_ = 0;
  std::uint64_t count_ = 0;  // 0 while no page is kept
};

// One value of a lane: null, a boolean, an integer, a float or a string
// whose bytes are borrowed from where they live (the store, the statement's
// overlay, the parameters).
struct LaneValue {
  types::ValueKind kind = types::ValueKind::Null;
  std::int64_t i = 0;  // Integer; Boolean as 0 or 1
  double f = 0;
  std::string_view text;

  void null() noexcept { kind = types::ValueKind::Null; }
  void boolean(bool b) noexcept {
    kind = types::ValueKind::Boolean;
    i = b ? 1 : 0;
  }
  void integer(std::int64_t v) noexcept {
    kind = types::ValueKind::Integer;
    i = v;
  }
  void float_(double v) noexcept {
    kind = types::ValueKind::Float;
    f = v;
  }
  void string(std::string_view t) noexcept {
    kind = types::ValueKind::String;
    text = t;
  }
  // False for a kind a lane does not hold.
  bool borrow(const types::ScalarValue& v) noexcept;
  // The value with its own copy of a string's bytes.
  types::ScalarValue value() const;
  // The value for comparing with a value of another kind, where only the
  // kinds decide for a string: an empty one, which owns nothing.
  types::ScalarValue stand_in() const noexcept;
};

class BlockEvaluator {
 public:
  // The most rows one block holds.
  static constexpr std::size_t kRows = 256;

  // Compiles for the statement as `env` sees it; the view, parameters and
  // the expression must outlive the evaluator and not change meanwhile.
  BlockEvaluator(const Expression& expression, const EvalEnv& env);
  ~BlockEvaluator();
  BlockEvaluator(const BlockEvaluator&) = delete;
  BlockEvaluator& operator=(const BlockEvaluator&) = delete;

  // Whether blocks are evaluated at all (otherwise every run answers false).
  bool compiled() const noexcept;
  // Evaluates up to kRows rows as one block; false when they must be
  // evaluated one at a time.
  bool run(std::span<const Row> rows);
  // The same over rows that are `base` with `name` bound to node row
  // nodes[i] (a name `base` does not bind), without those rows being built.
  bool run_nodes(const Row& base, const std::string& name, std::span<const std::uint32_t> nodes);
  // The same with `name` bound to the integer values[i] instead.
  bool run_integers(const Row& base, const std::string& name, std::span<const std::int64_t> values);
  // Row i's value after a run that answered true.
  const LaneValue& at(std::size_t i) const noexcept { return result_[i * stride_]; }
  // Where a run that answered true leaves the value of `e`, row i at [i],
  // when `e` is a property of a variable that this expression reads too
  // (another evaluator of `e` would read the same column again); else null.
  const LaneValue* lane_of(const Expression& e) const noexcept;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  const LaneValue* result_ = nullptr;
  std::size_t stride_ = 0;  // 0 when the value is one constant
};

}  // namespace qv::cypher::exec
