// What the host's reserve of free memory is judged against: the machine's
// memory and, where the process is held to less, its own caps. A cap the
// probe did not see would let a program sized to the machine end the process.
#pragma once

#include <cstdint>
#include <optional>

namespace qv::execution {

// One bound on the memory the process can take, in bytes.
struct MemoryBound {
  std::uint64_t limit = 0;
  std::uint64_t used = 0;
};

struct HostMemoryBounds {
  // The machine: its memory, and what of it is not available.
  std::optional<MemoryBound> machine;
  // The process's address-space cap and its virtual size.
  std::optional<MemoryBound> address_space;
  // The control group's memory limit and its use less the file pages it
  // can drop.
  std::optional<MemoryBound> control_group;
};

// Whether every known bound still keeps its reserve (an eighth of its
// limit, at least 256 MiB) after `more` bytes more are taken.
bool keeps_reserve(const HostMemoryBounds& bounds, std::uint64_t more);

// The bounds as the host shows them now; one it cannot read is left out.
HostMemoryBounds read_host_memory_bounds();

}  // namespace qv::execution
