#pragma once
// The bodies of the host operators. The operator loop hands each the whole
// row set of the previous operator (consumed) and takes back a whole new one;
// the statement's other state lives in ExecutionState. On error the rows are
// dropped and the state keeps what was changed before it; the statement as a
// whole fails and its writes are discarded.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cypher/exec/evaluator.h"
#include "cypher/plan/physical_plan.h"

namespace qv::cypher::exec {

using Rows = std::vector<Row>;

// Row loops poll cancellation and then the deadline before rows 0, 4096,
// 8192, ... rather than before every row.
inline constexpr std::uint64_t kPollStride = 4096;
inline types::Result<void> poll_row(std::uint64_t index, const ExecutionContext& context) {
  if (index % kPollStride == 0) return types::check_execution(context);
  return {};
}

// untrusted_result_binding polling the statement's cancellation and
// deadline as it converts, so a long list converts between polls.
types::Result<BindingValue> untrusted_result_binding(ResultValue value, const types::ExecutionContext& polled);

// Whether `count` rows like `sample` still fit in the memory a statement may
// hold: what they take is admitted from the memory governor of the
// statement's backend, in steps, and the host must keep a reserve of free
// memory. Refused with the governor's scratch error before memory runs out.
types::Result<void> admit_rows(std::uint64_t count, const Row& sample, ExecutionState& state,
                               const ExecutionContext& context);
// The same admission for `bytes` an operator holds in all, rows or not.
types::Result<void> admit_held_bytes(std::uint64_t bytes, ExecutionState& state, const ExecutionContext& context);
// Roughly what one row like `row` takes in memory, as admit_rows counts it.
std::uint64_t held_row_bytes(const Row& row);

// ---- filtering, unwinding and projection
// The rows for which the predicate is true, in input order.
types::Result<Rows> filter_rows(Rows rows, const Expression& predicate, ExecutionState& state,
                                const ExecutionContext& context);
// One row per list element; with a demand, stops once that many rows exist.
types::Result<Rows> unwind_rows(Rows rows, const Expression& expression, const std::string& variable,
                                std::optional<std::uint64_t> demand, ExecutionState& state,
                                const ExecutionContext& context);
// The same without a demand, handing the rows on to `take` in pieces of at
// most kUnwindPiece rows as they are made; `produced` counts the operator's
// rows across calls (its row budget is the statement's).
inline constexpr std::size_t kUnwindPiece = 1024;
types::Result<void> unwind_pieces(Rows rows, const Expression& expression, const std::string& variable,
                                  std::uint64_t& produced, ExecutionState& state, const ExecutionContext& context,
                                  const std::function<types::Result<void>(Rows)>& take);
// WITH, RETURN and LET: writes the state's visible variables and output
// columns; groups first when an item aggregates.
types::Result<Rows> project_rows(Rows rows, const op::Project& projection, ExecutionState& state,
                                 const ExecutionContext& context);

// ---- ordering, top-k and distinct
types::Result<Rows> sort_rows(Rows rows, std::span<const SortItem> items, ExecutionState& state,
                              const ExecutionContext& context);
types::Result<Rows> top_k_rows(Rows rows, std::span<const SortItem> items, std::uint64_t limit, ExecutionState& state,
                               const ExecutionContext& context);
// Keeps the first row of every set of rows with equal bindings.
types::Result<Rows> distinct_rows(Rows rows, ExecutionState& state, const ExecutionContext& context);

// ---- writes: each change becomes a GraphMutation applied with apply_mutation
// Applies one mutation to the statement's overlay and records it.
types::Result<void> apply_mutation(graph::GraphMutation mutation, ExecutionState& state);
types::Result<Rows> create_pattern(Rows rows, const Pattern& pattern, ExecutionState& state,
                                   const ExecutionContext& context);
types::Result<Rows> set_items(Rows rows, std::span<const SetItem> items, ExecutionState& state,
                              const ExecutionContext& context);
types::Result<Rows> remove_items(Rows rows, std::span<const RemoveItem> items, ExecutionState& state,
                                 const ExecutionContext& context);
types::Result<Rows> delete_rows(Rows rows, const op::Delete& operation, ExecutionState& state,
                                const ExecutionContext& context);
types::Result<Rows> merge_rows(Rows rows, const op::Merge& operation, ExecutionState& state,
                               const ExecutionContext& context);

}  // namespace qv::cypher::exec
