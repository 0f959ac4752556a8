#pragma once
// A quantifier program over a range without an UNWIND stage takes every row
// through its stages on its own, so both backends run the range a block of
// rows at a time and hold only the rows they publish.

#include <cstdint>

namespace qv::execution {

struct ResidentQuantifierProgramRequest;

// Rows of such a range one block takes through the stages.
inline constexpr std::uint64_t kQuantifierRangeBlockRows = std::uint64_t{1} << 16;

// Whether the source is a range and the stages are projections and filters,
// with at most a closing count of all rows; and whether that count is the
// one row published, so that a run holds a block of rows, not `max_rows`.
bool quantifier_streams_range(const ResidentQuantifierProgramRequest& request) noexcept;
bool quantifier_counts_streamed_range(const ResidentQuantifierProgramRequest& request) noexcept;

}  // namespace qv::execution
