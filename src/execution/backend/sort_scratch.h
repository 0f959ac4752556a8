#pragma once
// Scratch memory of a device sort of 64-bit integer keys, used to admit and
// to price sorts before they run.

#include <cstdint>

#include "types/error.h"

namespace qv::execution {

struct ResidentOrderColumn;

// Scratch bytes of a device sort of `rows` keys of which `kept` positions are
// kept; 0 when either is 0; RESULT_BUDGET_EXCEEDED when the shape overflows.
types::Result<std::uint64_t> metal_i64_sort_scratch_bytes(std::uint64_t rows, std::uint64_t kept);

// Whether a present key shorter than another could tie it once padded with
// zero bytes (a longer present key ends in 0), so that the device sorts a
// copy with a 1 before every byte, twice the bytes.
bool order_column_needs_prefix_marks(const ResidentOrderColumn& column);

}  // namespace qv::execution
