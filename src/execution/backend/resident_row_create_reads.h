#pragma once
// The row CREATE program check as a MERGE schedule uses it: the Relationship
// commands in `relationship_reads` read rather than create, and the Match
// commands in `late_matches` may follow a write (a schedule's relationship
// MATCHes and ordered node scans). With neither set it is
// ResidentRowCreateProgram::validate.

#include <cstdint>
#include <set>

#include "execution/backend/resident_mutation.h"
#include "types/error.h"

namespace qv::execution {

types::Result<void> resident_row_create_validate_with_read_relationship_commands(
    const ResidentRowCreateProgram& program, const std::set<std::uint16_t>* relationship_reads,
    const std::set<std::uint16_t>* late_matches);

}  // namespace qv::execution
