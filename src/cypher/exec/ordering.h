#pragma once
// Row ordering shared by ORDER BY, top-k and a device sort's answer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cypher/exec/evaluator_rows.h"
#include "cypher/exec/operator_loop.h"
#include "cypher/exec/operators.h"

namespace qv::cypher::exec {

// The rows in the order of the positions; rows no position names are
// dropped. A position out of range or named twice is a corrupt answer.
types::Result<Rows> reorder_rows(Rows rows, std::span<const std::uint32_t> positions);

// ORDER BY ... LIMIT fed one row at a time: `add` reads the row only during
// the call and keeps a shared copy of a row that enters the top `limit`, so
// a row a walk lends can be added as it is. The rows come back in the
// stable order of the sort items, ties in the order they were added.
class TopKSink {
 public:
  TopKSink(std::span<const SortItem> items, std::uint64_t limit, ExecutionState& state,
           const ExecutionContext& context);
  // The key evaluators keep a reference to the sink's environment.
  TopKSink(const TopKSink&) = delete;
  TopKSink& operator=(const TopKSink&) = delete;
  types::Result<void> add(const Row& row);
  // The same as `add` for each row in order (the first error included),
  // with keys of a plain scalar form evaluated a block of rows at a time.
  types::Result<void> add_rows(std::span<const Row> rows);
  // The same as `add_rows` over rows that are `base` with `name` (a name
  // `base` does not bind) bound to each node row in turn; only the rows that
  // enter the top `limit` (or that the general path reads) are built.
  types::Result<void> add_nodes(const Row& base, const std::string& name, std::span<const std::uint32_t> nodes);
  // Appends the node rows of store rows [begin, end), ascending.
  using NodeRangeScan = std::function<void(std::uint64_t begin, std::uint64_t end, std::vector<std::uint32_t>& out)>;
  // The same as `add_nodes` over the node rows that `scan` lists over store
  // rows [0, rows), without their list being made: parts of the rows are
  // listed and ranked together on several threads. False, with nothing
  // added, when that does not pay (few rows, many kept) or some key is not
  // computed as lanes (an error included); the caller then lists the rows
  // and takes `add_nodes`, which meets the first error in order.
  types::Result<bool> add_scanned_nodes(const Row& base, const std::string& name, std::uint64_t rows,
                                        const NodeRangeScan& scan);
  // Whether `add_rows` evaluates keys a block at a time.
  bool takes_blocks() const noexcept { return block_keys_; }
  types::Result<Rows> finish();

 private:
  struct Entry {
    std::uint64_t position;
    std::size_t slot;  // index of the entry's keys in `slots_` and its row in `kept_`
  };
  bool before(const ResultValue* ka, std::uint64_t pa, const ResultValue* kb, std::uint64_t pb) const;
  // Whether plain scalar keys beat the worst kept row's (the heap is full).
  bool beats_worst(std::span<const types::ScalarValue* const> keys) const;
  // With the heap full: `candidate_` and its row take the worst's place when
  // they come before it.
  void replace_worst(const Row& row, std::uint64_t position);
  // The block evaluators of the keys, compiled on first use; false when
  // some key is not computed a block at a time.
  bool lanes_compiled();
  // Whether row i of the block the evaluators ran last beats the worst kept
  // row (the heap is full), compared without any value being made.
  bool lanes_beat_worst(std::size_t i);
  // Rows [0, n) of the block the evaluators ran last; `row_of(i)` gives
  // row i, built only when the row is kept or the heap is still filling.
  template <typename RowOf>
  types::Result<void> add_lanes(std::size_t n, RowOf&& row_of);
  // The positions in `nodes` of rows that may enter the top `limit`,
  // ascending: each chunk of the node rows keeps its own top rows, chunks
  // on several threads, and the first `limit` of those are taken. None when some block is not computed as lanes (the caller
  // then takes the rows in order, meeting the first error as it comes).
  types::Result<std::optional<std::vector<std::uint32_t>>> parallel_candidates(const Row& base, const std::string& name,
                                                                               std::span<const std::uint32_t> nodes);

  std::span<const SortItem> items_;
  std::uint64_t limit_;
  const ExecutionContext& context_;
  EvalEnv env_;
  std::uint64_t seen_ = 0;
  std::vector<ResultValue> slots_;
  std::vector<Entry> heap_;
  std::vector<Row> kept_;
  std::vector<ResultValue> candidate_;
  std::vector<types::ScalarValue> scalar_candidate_;
  bool block_keys_ = false;  // every key is of a form evaluated a block at a time
  std::vector<const types::ScalarValue*> block_row_;
  bool lanes_tried_ = false;
  bool lanes_ = false;
  std::vector<std::unique_ptr<BlockEvaluator>> key_lanes_;
  // The worst kept row's keys as lane values (strings borrowed from its
  // slots), per key whether it has one; refreshed after the heap changes.
  bool worst_known_ = false;
  std::vector<LaneValue> worst_;
  std::vector<std::uint8_t> worst_is_lane_;
};

// ORDER BY ... LIMIT right after a projection that maps each row to one row
// (WITH or RETURN without DISTINCT, aggregates or `*`): the top-k runs over
// the projection's input, its keys written in terms of that input, and only
// the kept rows are projected. The shapes are the projection followed by
// TopK, or by ORDER BY, an optional row-wise projection (hidden sort
// columns dropped), an optional SKIP and a LIMIT. None when the operators at
// `index` have neither shape, or when a key reads an item that could differ
// when evaluated twice (rand(), subqueries); `rows` is then untouched.
types::Result<std::optional<SequenceStep>> top_k_before_projection(std::span<const PhysicalOperator> operators,
                                                                   std::uint64_t index, Rows& rows,
                                                                   ExecutionState& state,
                                                                   const ExecutionContext& context);

// The shape top_k_before_projection runs, found once: the projection's keys
// over its input, the rows to keep (SKIP included), and what follows.
struct TopKBeforeProjection {
  const op::Project* projection = nullptr;
  const op::Project* narrowing = nullptr;  // drops hidden sort columns
  std::vector<SortItem> keys;
  std::uint64_t limit = 0;  // SKIP plus LIMIT
  std::uint64_t skip = 0;
  std::uint64_t consumed = 0;

  // The kept rows, in order, projected, narrowed and skipped.
  types::Result<Rows> project(Rows kept, ExecutionState& state, const ExecutionContext& context) const;
};
types::Result<std::optional<TopKBeforeProjection>> plan_top_k_before_projection(
    std::span<const PhysicalOperator> operators, std::uint64_t index, ExecutionState& state,
    const ExecutionContext& context);

}  // namespace qv::cypher::exec
