#pragma once
// A segmented program's words for the bound and invariant failures of the
// shared expression evaluator and of the grouping it runs on, which word
// them for their other callers. Both backends' program paths report them
// so; arithmetic errors keep the words the host gives. Its type errors
// never reach a user (the host answers every program that fails on them),
// so they take the program's own words too.

#include <algorithm>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "execution/backend/resident_segmented.h"
#include "types/error.h"

namespace qv::execution {

struct ResidentSegmentedReworded {
  types::ErrorCode code;
  std::string_view from;
  std::string_view to;
  // The program's code where it is not the evaluator's: a form the
  // evaluator does not reproduce is one the program has no complete
  // implementation of, which the compiler leaves to the host.
  std::optional<types::ErrorCode> as = std::nullopt;
  // `from` opens the evaluator's message instead of being all of it.
  bool prefix = false;
};

inline constexpr ResidentSegmentedReworded kSegmentedExpressionWords[] = {
    {types::ErrorCode::CorruptStorage, "quantifier slot is absent",
     "sealed segmented expression references an absent slot"},
    {types::ErrorCode::ResultBudgetExceeded, "resident quantifier list exceeded its admitted capacity",
     "sealed segmented list expression exceeded its admitted capacity"},
    {types::ErrorCode::ResultBudgetExceeded, "resident list comprehension exceeded its admitted capacity",
     "sealed segmented list comprehension exceeded its admitted capacity"},
    {types::ErrorCode::QueryType, "resident quantifier predicate produced a non-Boolean value",
     "sealed segmented graph predicate produced a non-Boolean value"},
    {types::ErrorCode::QueryType, "resident list comprehension requires a list",
     "sealed segmented list comprehension requires a list"},
    {types::ErrorCode::QueryType, "resident quantifier property access requires a map or entity handle",
     "sealed segmented property access requires a map value"},
    {types::ErrorCode::QueryType, "size() requires a list, map, or string", "size() requires a list or string"},
    {types::ErrorCode::QueryType, "unary plus requires a number",
     "sealed segmented arithmetic requires numeric values"},
    {types::ErrorCode::QueryType, "resident quantifier arithmetic received incompatible values",
     "sealed segmented arithmetic requires numeric values"},
    {types::ErrorCode::QueryType, "resident quantifier evaluation does not reproduce ",
     "sealed segmented graph expression has no complete CPU implementation", types::ErrorCode::GpuAdmissionFailure,
     true},
    {types::ErrorCode::Internal, "invalid resident quantifier comparison operation",
     "sealed segmented comparison uses an unsupported binary operation", types::ErrorCode::GpuAdmissionFailure},
    {types::ErrorCode::Internal, "invalid resident quantifier arithmetic operation",
     "sealed segmented graph expression uses an unsupported binary operation", types::ErrorCode::GpuAdmissionFailure},
    {types::ErrorCode::ResultBudgetExceeded, "resident quantifier string concatenation exceeds host capacity",
     "sealed segmented string concatenation exceeds host capacity"},
};
// A NOT's refusal, where no other truth test could have given it.
inline constexpr ResidentSegmentedReworded kSegmentedNotWords[] = {
    {types::ErrorCode::QueryType, "resident quantifier predicate produced a non-Boolean value",
     "NOT requires a Boolean value"},
};
inline constexpr ResidentSegmentedReworded kSegmentedGroupingWords[] = {
    {types::ErrorCode::ResultBudgetExceeded, "segmented aggregation exceeded its admitted group cardinality",
     "sealed segmented graph grouping exceeded its admitted cardinality"},
    {types::ErrorCode::ResultBudgetExceeded, "segmented aggregate count overflow",
     "sealed segmented aggregate count overflow"},
    {types::ErrorCode::ResultBudgetExceeded, "segmented aggregate count exceeds Cypher INTEGER",
     "sealed segmented aggregate count exceeds INTEGER"},
    {types::ErrorCode::Internal, "segmented aggregate group disappeared",
     "sealed segmented aggregate group disappeared"},
    {types::ErrorCode::QueryType, "numeric aggregate received a non-numeric value",
     "sum and average require numeric segmented input values"},
    {types::ErrorCode::ResultBudgetExceeded, "segmented collect state cannot be allocated",
     "sealed segmented collect state cannot be allocated"},
    {types::ErrorCode::ResultBudgetExceeded, "segmented percentile state cannot be allocated",
     "sealed segmented percentile state cannot be allocated"},
};
// An average's refusal of a value that is no number, which the grouping
// words as the host's average and percentiles both do: the program's
// words where no percentile of the stage could have given it.
inline constexpr ResidentSegmentedReworded kSegmentedAverageWords[] = {
    {types::ErrorCode::QueryType, "numeric value required", "sum and average require numeric segmented input values"},
};

inline std::unexpected<types::Error> segmented_program_error(const types::Error& e,
                                                             std::span<const ResidentSegmentedReworded> words) {
  for (const ResidentSegmentedReworded& w : words) {
    if (e.code() != w.code) continue;
    if (w.prefix ? e.message().starts_with(w.from) : e.message() == w.from) {
      return std::unexpected(types::Error(w.as.value_or(w.code), std::string(w.to)));
    }
  }
  return std::unexpected(e);
}

// A grouping's failure in the program's words. An average's refusal is
// told from a percentile's only where the grouping has no percentile.
inline std::unexpected<types::Error> segmented_grouping_error(const types::Error& e,
                                                              const ResidentSegmentedAggregationRequest& grouped) {
  const bool percentiles = std::any_of(grouped.aggregates.begin(), grouped.aggregates.end(), [](const auto& a) {
    return a.kind == ResidentSegmentedAggregateKind::PercentileDisc ||
           a.kind == ResidentSegmentedAggregateKind::PercentileCont;
  });
  if (!percentiles) {
    auto averaged = segmented_program_error(e, kSegmentedAverageWords);
    if (averaged.error().message() != e.message()) return averaged;
  }
  return segmented_program_error(e, kSegmentedGroupingWords);
}

}  // namespace qv::execution
