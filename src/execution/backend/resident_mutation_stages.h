#pragma once
// The stages a read after a write runs over its row list (filters, paging,
// sums, counts): one loop for every road, so that each road keeps the same
// rows and gives the same receipts. A road supplies its reads and runs any
// stage only it carries (or refuses it) in `other`.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "execution/backend/resident_mutation_program.h"
#include "execution/result/arithmetic.h"

namespace qv::execution {
types::Error backend_cancelled();
}

namespace qv::execution::node_mutation {

// What a road gives the loop:
//   cancelled()                    -> bool
//   column_of(property source)     -> Result<std::size_t>
//   integer(column, row)           -> Result<std::optional<std::int64_t>>
//   compute_row_value(index)       -> Result<void>, the row value computed on the list's rows
//   row_value_null(index, row)     -> bool
//   overflowing_sum()              -> the error an overflowing sum leaves (the host's answer)
//   other(stage, list, aggregate)  -> Result<void>, a stage this loop does not run
//   receipt(obligation, in, out)
template <typename Cancelled, typename ColumnOf, typename Integer, typename ComputeRowValue, typename RowValueNull,
          typename OverflowingSum, typename Other, typename Receipt>
struct MutationStageRoad {
  Cancelled cancelled;
  ColumnOf column_of;
  Integer integer;
  ComputeRowValue compute_row_value;
  RowValueNull row_value_null;
  OverflowingSum overflowing_sum;
  Other other;
  Receipt receipt;
};
// Arguments in the members' order (clang 16 deduces no aggregate from a
// designated list).
template <typename... T>
MutationStageRoad<T...> mutation_stage_road(T... hooks) {
  return {std::move(hooks)...};
}

// Runs `c`'s stages over `list` (the rows, in order); an aggregate stage
// leaves its one value in `aggregate` and empties the list.
template <typename Road>
types::Result<void> run_mutation_stages(const ResidentMutationContinuation& c, std::vector<std::uint64_t>& list,
                                        std::optional<std::int64_t>& aggregate, Road& road) {
  using Stage = ResidentMutationPostStage::Kind;
  using Source = ResidentMutationProjectionSource::Kind;
  constexpr std::size_t kPollRows = 4096;
  const auto polled = [&](std::size_t i) { return i % kPollRows == 0 && road.cancelled(); };
  for (std::size_t j = 0; j < c.stages.size(); ++j) {
    if (road.cancelled()) return types::fail(backend_cancelled());
    const auto& stage = c.stages[j];
    const std::uint64_t before = aggregate ? 1 : list.size();
    switch (stage.kind) {
      case Stage::Project:
        for (const auto& col : stage.columns)
          if (col.kind == Source::RowValue) QV_CHECK(road.compute_row_value(col.computed));
        break;
      case Stage::FilterIntegerModuloEquals: {
        const std::size_t column = QV_TRY(road.column_of(stage.source));
        std::vector<std::uint64_t> kept;
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (polled(i)) return types::fail(backend_cancelled());
          const auto v = QV_TRY(road.integer(column, list[i]));
          // Truncating, with the dividend's sign; INT64_MIN % -1 is 0.
          if (v && arithmetic::remainder(*v, stage.divisor) == stage.operand) kept.push_back(list[i]);
        }
        list = std::move(kept);
        break;
      }
      case Stage::Skip:
        list.erase(list.begin(),
                   list.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(stage.rows, list.size())));
        break;
      case Stage::Limit: list.resize(std::min<std::uint64_t>(stage.rows, list.size())); break;
      case Stage::SumInteger: {
        const std::size_t column = QV_TRY(road.column_of(stage.source));
        std::int64_t sum = 0;
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (polled(i)) return types::fail(backend_cancelled());
          const auto v = QV_TRY(road.integer(column, list[i]));
          if (v && __builtin_add_overflow(sum, *v, &sum)) return road.overflowing_sum();
        }
        aggregate = sum;
        list.clear();
        break;
      }
      case Stage::CountRows:
        aggregate = static_cast<std::int64_t>(list.size());
        list.clear();
        break;
      case Stage::CountRowValues: {
        // Evaluated on every row the count sees, as the host's aggregation
        // does: a row the host fails on fails here too.
        QV_CHECK(road.compute_row_value(stage.computed));
        std::int64_t counted = 0;
        for (std::uint64_t k : list)
          if (!road.row_value_null(stage.computed, k)) ++counted;
        aggregate = counted;
        list.clear();
        break;
      }
      default: QV_CHECK(road.other(stage, list, aggregate)); break;
    }
    road.receipt(c.stage_obligations.at(j), before, aggregate ? 1 : list.size());
  }
  return {};
}

// An output read from a property on the list's rows: its integer (0 where
// null), or whether the row's value is not null.
template <typename Road, typename IsNull>
types::Result<void> fill_property_output(ResidentMutationRelationColumn& col,
                                         const ResidentMutationProjectionSource& source,
                                         const std::vector<std::uint64_t>& list, Road& road, const IsNull& is_null) {
  col.kind = ResidentMutationRelationColumn::Kind::Integer;
  col.source = source;
  const std::size_t column = QV_TRY(road.column_of(source.property));
  col.values.reserve(list.size());
  col.validity.reserve(list.size());
  for (std::uint64_t k : list) {
    if (source.kind == ResidentMutationProjectionSource::Kind::PropertyIsNotNull) {
      col.values.push_back(is_null(column, k) ? 0 : 1);
      col.validity.push_back(1);
      continue;
    }
    const auto v = QV_TRY(road.integer(column, k));
    col.values.push_back(v ? *v : 0);
    col.validity.push_back(v ? 1 : 0);
  }
  return {};
}

// An output of a row value on the list's rows; the last output naming the
// value takes it, earlier ones copy it.
inline void fill_row_value_output(ResidentMutationRelationColumn& col, std::uint16_t computed,
                                  const std::vector<std::uint64_t>& list, std::vector<ResidentQuantifierValue>& from,
                                  bool last) {
  col.kind = ResidentMutationRelationColumn::Kind::RowValue;
  col.computed = computed;
  // Every row in order, seen for the last time: the column is the values as
  // they stand, not a fresh copy of a million of them.
  bool whole = last && list.size() == from.size();
  for (std::uint64_t k = 0; whole && k < list.size(); ++k) whole = list[k] == k;
  if (whole) {
    col.computed_values = std::move(from);
    return;
  }
  col.computed_values.reserve(list.size());
  for (std::uint64_t k : list) col.computed_values.push_back(last ? std::move(from[k]) : from[k]);
}

}  // namespace qv::execution::node_mutation
