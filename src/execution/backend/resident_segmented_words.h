#pragma once
// A segmented program's words for the bound and invariant failures of the
// shared expression evaluator and of the grouping it runs on, which word
// them for their other callers. Both backends' program paths report them
// so; arithmetic errors keep the words the host gives. Its type errors
// never reach a user (the host answers every program that fails on them),
// so they take the program's own words too.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "types/error.h"

namespace qv::execution {

struct ResidentSegmentedReworded {
  types::ErrorCode code;
  std::string_view from;
  std::string_view to;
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
};
inline constexpr ResidentSegmentedReworded kSegmentedGroupingWords[] = {
    {types::ErrorCode::ResultBudgetExceeded, "segmented aggregation exceeded its admitted group cardinality",
     "sealed segmented graph grouping exceeded its admitted cardinality"},
    {types::ErrorCode::ResultBudgetExceeded, "segmented aggregate count overflow",
     "sealed segmented aggregate count overflow"},
    {types::ErrorCode::ResultBudgetExceeded, "segmented aggregate count exceeds Cypher INTEGER",
     "sealed segmented aggregate count exceeds INTEGER"},
};

inline std::unexpected<types::Error> segmented_program_error(const types::Error& e,
                                                             std::span<const ResidentSegmentedReworded> words) {
  for (const ResidentSegmentedReworded& w : words) {
    if (e.code() == w.code && e.message() == w.from) return std::unexpected(types::Error(w.code, std::string(w.to)));
  }
  return std::unexpected(e);
}

}  // namespace qv::execution
