// The host's free memory, as row admission sees it.
#pragma once

#include "execution/backend/host_reserve.h"

namespace qv::cypher::exec {

// Whether the host still keeps its reserve of free memory after `more`
// bytes more are taken.
using HostReserveProbe = execution::HostReserveProbe;

// Replaces the probe row admission (and the sizing of resident programs)
// asks and returns the one it replaced; null restores the one reading the
// host. Tests use it so that a verdict does not depend on what other
// processes on the machine hold.
inline HostReserveProbe set_host_reserve_probe(HostReserveProbe probe) {
  return execution::set_host_reserve_probe(probe);
}

}  // namespace qv::cypher::exec
