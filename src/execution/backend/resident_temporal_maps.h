#pragma once
// The compilers' test of a temporal constructor's map: whether the
// programs' reading of it gives the host's answer. Answered by the CPU
// reference of temporal value programs (execution/cpu/cpu_temporal_value.cpp),
// which holds both readings.

#include <cstdint>
#include <span>

#include "execution/backend/resident_temporal_value.h"

namespace qv::execution {

// Whether the programs' reading of a constructor's map gives the host's
// answer (or a map that reads registers or nested temporal values, which
// the host's constructor answers). They part on a fractional year (exact
// against the host's binary64 spill), a float sum the host rounds, a local
// time in a named zone outside the zone table's years, and a zone text only
// one of the two offset readings takes or reads otherwise; a program holding
// such a map is left to the host.
bool resident_temporal_map_reads_as_host(ResidentTemporalValueFunction family, std::span<const std::uint8_t> packet);

}  // namespace qv::execution
