// For every test of this binary the host counts as keeping its reserve of
// free memory, so that no verdict depends on what other processes on the
// machine hold (statements holding rows are refused while it runs short).
#include <cstdint>

#include "cypher/exec/host_memory.h"

namespace {

[[maybe_unused]] const qv::cypher::exec::HostReserveProbe machine_probe =
    qv::cypher::exec::set_host_reserve_probe([](std::uint64_t) { return true; });

}  // namespace
