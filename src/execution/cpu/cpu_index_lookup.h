#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "execution/cpu/cpu_resident.h"
#include "types/error.h"

namespace qv::execution {

// cpu_indexed_base_node_i64_eq into a caller's buffer, so a caller probing
// once per row reuses one allocation. False, with `out` empty, when no
// index applies.
types::Result<bool> cpu_indexed_base_node_i64_eq_into(const CpuResident& r, std::span<const types::LabelId> labels,
                                                      types::PropertyId property, std::int64_t constant,
                                                      std::vector<std::uint32_t>& out);

}  // namespace qv::execution
