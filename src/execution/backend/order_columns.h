#pragma once
// The order of row positions under materialized ORDER BY key columns.

#include <cstdint>
#include <span>

#include "execution/backend/resident_records.h"

namespace qv::execution {

// Whether position a orders before position b, ties by position: the one
// strict order every sort of such keys gives. Every key's source must be a
// ResidentOrderColumn holding both positions.
bool order_columns_before(std::span<const ResidentSortKey> keys, std::uint64_t a, std::uint64_t b);

}  // namespace qv::execution
