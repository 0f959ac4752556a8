#pragma once
// Temporal operations of the typed-row reference interpreter over whole
// register columns: a component of every row (`d.year`, `dt.timezone`) and
// a constant duration added to every row. Each row is answered by the
// host's temporal functions, so a resident column is the host's rows.

#include <cstdint>

#include "execution/backend/resident_row.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::execution {

// The accessor's value of every row: an integer column, or a text column
// for `timezone` and `offset`. Null rows (and rows the host answers with
// null) stay null.
types::Result<ResidentRowColumn> temporal_accessor(const ResidentRowColumn& column, std::uint8_t accessor,
                                                   const types::CancellationToken& cancel);

// Every row plus the duration, in a column of the same kind whose zone
// texts are never wider than the input's.
types::Result<ResidentRowColumn> temporal_add_duration(const ResidentRowColumn& column, std::int64_t months,
                                                       std::int64_t days, std::int64_t seconds, std::int32_t nanos,
                                                       const types::CancellationToken& cancel);

}  // namespace qv::execution
