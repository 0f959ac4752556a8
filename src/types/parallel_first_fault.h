#pragma once
// The first fault of a check run over [0, count) in blocks side by side:
// the message a pass in order would meet first, whichever block meets its
// fault first (see first_fault.h).

#include <cstdint>

#include "types/first_fault.h"
#include "types/parallel.h"

namespace qv::types {

// `check(i)` gives a message on a fault, else null, and the same message
// again when asked at the same position; a block stops past an earlier
// fault. Null when no position faults.
template <typename Check>
const char* first_fault_of(std::uint64_t count, std::uint64_t grain, const Check& check) {
  FirstFault fault;
  const auto search = [&](const tbb::blocked_range<std::uint64_t>& range) {
    for (std::uint64_t i = range.begin(); i != range.end() && fault.open(i); ++i) {
      if (check(i) != nullptr) {
        fault.note(i);
        return;
      }
    }
  };
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, count, grain), search);
  return fault.any() ? check(fault.at()) : nullptr;
}

}  // namespace qv::types
