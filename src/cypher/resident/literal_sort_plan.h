#pragma once
// A read without a graph that orders literal rows (UNWIND of list literals or
// list parameters, projections, ORDER BY, SKIP and LIMIT) is evaluated when
// it is compiled; each ORDER BY item becomes one column of total-order keys,
// the backend orders the row positions by them, and the kept window of rows
// is the answer.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cypher/resident/dispatch.h"
#include "execution/backend/resident_records.h"
#include "execution/result/value.h"

namespace qv::cypher::resident {

// The evaluated rows, by column: `names` are the bound names in slot order,
// `values` the rows' values row-major, `names.size()` a row.
struct LiteralSortRows {
  std::vector<std::string> names;
  std::vector<execution::ResultValue> values;
  std::uint64_t count = 1;  // one empty row before the first UNWIND

  const execution::ResultValue* row(std::uint64_t r) const { return values.data() + r * names.size(); }
  std::optional<std::size_t> slot(std::string_view name) const;
};

struct CompiledResidentLiteralSortPlan {
  // The rows that can reach the output, when fewer than all rows.
  std::optional<std::uint64_t> top_k;
  // How many rows after `skip` are kept; none: all.
  std::optional<std::uint64_t> limit;
  std::vector<std::string> columns;
  LiteralSortRows rows;
  std::vector<execution::ResidentSortKey> keys;
  std::uint64_t skip = 0;
};

// The value of an expression over one row (null for a missing row: no row
// names are bound); none for anything this family does not evaluate.
std::optional<execution::ResultValue> literal_sort_value(const Expression& e, const LiteralSortRows* rows,
                                                         std::uint64_t row, const Parameters& parameters);

// One materialized key column of the expression over every row; none when a
// row has no value.
types::Result<std::optional<execution::ResidentOrderColumn>> literal_sort_order_column(const LiteralSortRows& rows,
                                                                                       const Expression& e,
                                                                                       const Parameters& parameters);

// One key per item, most significant first; none when an item has no column.
types::Result<std::optional<std::vector<execution::ResidentSortKey>>> literal_sort_keys(std::span<const SortItem> items,
                                                                                        const LiteralSortRows& rows,
                                                                                        const Parameters& parameters);

// The backend's selection of a request's first `limit` positions (it sets
// the request's project).
using LiteralSortSelect = std::function<types::Result<std::vector<std::uint32_t>>(execution::ResidentSortRequest&)>;

// None for another shape; errors (ResultBudgetExceeded) for rows, keys or
// offsets past their bounds. Under a SKIP or LIMIT window, with `select`,
// the rows are kept only while they can still reach the window: each time
// the kept rows reach a cap (twice the window, at least 4,096) the backend
// selects the window's best ones and later rows must order before the worst
// of those. `rows` then holds the kept rows, in input order.
types::Result<std::optional<CompiledResidentLiteralSortPlan>> compile_literal_sort(
    const PhysicalPlan& plan, const Parameters& parameters, std::uint64_t row_budget,
    const LiteralSortSelect* select = nullptr);

// Positions a backend returned for `expected` of n rows, checked: as many as
// asked, distinct, in range, in key order with ties by position, and no row
// left out that orders before the last one kept.
types::Result<void> check_sort_positions(std::span<const execution::ResidentSortKey> keys, std::uint64_t n,
                                         std::uint64_t expected, std::span<const std::uint32_t> positions);

// The same for the plan's request.
types::Result<void> check_literal_sort_positions(const CompiledResidentLiteralSortPlan& plan,
                                                 std::span<const std::uint32_t> positions);

types::Result<std::optional<ResidentReadOutput>> run_literal_sort_plan(const PhysicalPlan& plan,
                                                                       const ResidentInputs& inputs,
                                                                       const execution::ResultSink* sink);

}  // namespace qv::cypher::resident
