// The host's free memory as admission sees it: the host's row admission and
// the sizing of resident programs, which the host's memory holds as well,
// ask the same probe.
#pragma once

#include <cstdint>

namespace qv::execution {

// Whether the host still keeps its reserve of free memory (an eighth of its
// memory, at least 256 MiB) after `more` bytes more are taken.
using HostReserveProbe = bool (*)(std::uint64_t more);

// The answer of the current probe; unknown (no /proc) counts as kept.
bool host_keeps_reserve(std::uint64_t more);

// Replaces the probe and returns the one it replaced; null restores the one
// reading the host. Tests use it so that a verdict does not depend on what
// other processes on the machine hold.
HostReserveProbe set_host_reserve_probe(HostReserveProbe probe);

// Whether admission reads the machine's memory (false while a test's probe
// stands in): every other check that meets the machine's free memory asks
// this first, so that one switch holds all of them steady.
bool host_memory_is_read();

}  // namespace qv::execution
