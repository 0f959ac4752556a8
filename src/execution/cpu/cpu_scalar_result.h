#pragma once
// The CPU reference of a prepared scalar program without the round trip of
// its tables through device words: the evaluated tables get the checks a
// decoded device image gets, and the result the CPU receipt.

#include "execution/backend/resident_scalar.h"

namespace qv::execution {

types::Result<ResidentScalarProgramResult> cpu_scalar_program_result(const PreparedScalarProgram& program);

}  // namespace qv::execution
