#pragma once
// A count over a range program whose stages are filters and projections of
// integers, truth values and nulls, evaluated 1,024 values at a time.

#include <cstdint>
#include <optional>
#include <vector>

#include "types/error.h"

namespace qv::types {
class CancellationToken;
}

namespace qv::execution {

struct ResidentQuantifierProgramRequest;

// Per row stage the rows that entered it, then the rows counted. None when
// the program is not a range, row stages and a count(*) of the block form,
// or when a value meets what the block form does not answer (an operator's
// error, a non-Boolean predicate): the row path answers then, with its own
// error. A cancel fails the run.
types::Result<std::optional<std::vector<std::uint64_t>>> count_range_in_blocks(
    const ResidentQuantifierProgramRequest& request, const types::CancellationToken& cancel);

}  // namespace qv::execution
