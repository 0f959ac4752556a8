#pragma once
// The CPU reference of a prepared scalar program without the round trip of
// its tables through device words: the evaluated tables get the checks a
// decoded device image gets, and the result the CPU receipt.

#include "execution/backend/resident_scalar.h"

namespace qv::execution {

types::Result<ResidentScalarProgramResult> cpu_scalar_program_result(const PreparedScalarProgram& program);

// The pools one cell is checked against.
struct ScalarProgramTables {
  std::span<const ResidentScalarCell> cells;
  std::span<const ResidentScalarMapEntry> map_entries;
  std::span<const ResidentScalarListEntry> list_entries;
  std::span<const std::uint32_t> string_offsets;
};

// The table checks of one cell, for tables whose string table has a valid
// shape with a slot per instruction (the cells past `input_cells` are the
// instructions' results).
types::Result<void> validate_scalar_program_cell(const ScalarProgramTables& tables, std::size_t cell,
                                                 std::size_t input_cells);

}  // namespace qv::execution
