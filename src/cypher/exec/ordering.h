#pragma once
// Row ordering shared by ORDER BY, top-k and a device sort's answer.

#include <cstdint>
#include <span>

#include "cypher/exec/operators.h"

namespace qv::cypher::exec {

// The rows in the order of the positions; rows no position names are
// dropped. A position out of range or named twice is a corrupt answer.
types::Result<Rows> reorder_rows(Rows rows, std::span<const std::uint32_t> positions);

}  // namespace qv::cypher::exec
