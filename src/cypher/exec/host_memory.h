// The host's free memory, as row admission sees it.
#pragma once

#include <cstdint>

namespace qv::cypher::exec {

// Whether the host still keeps its reserve of free memory after `more`
// bytes more are taken.
using HostReserveProbe = bool (*)(std::uint64_t more);

// Replaces the probe row admission asks and returns the one it replaced;
// null restores the one reading the host. Tests use it so that a verdict
// does not depend on what other processes on the machine hold.
HostReserveProbe set_host_reserve_probe(HostReserveProbe probe);

}  // namespace qv::cypher::exec
