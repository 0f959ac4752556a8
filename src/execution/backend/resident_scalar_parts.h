#pragma once
// What the CPU reference of scalar programs (execution/cpu/cpu_scalar_program.cpp)
// and the decoding of a backend's words (resident_scalar_program.cpp) share:
// the cell readers and the checks of an evaluated image's tables.

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "execution/backend/resident_scalar.h"
#include "types/error.h"
#include "types/float_bits.h"

namespace qv::execution {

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

namespace scalar_program_parts {

// Pairs one structural comparison may visit; images that share sub-lists
// could otherwise make it walk exponentially many paths.
inline constexpr std::uint64_t kStructuralVisitBudget = 1u << 20;

inline double as_float(const ResidentScalarCell& c) { return std::bit_cast<double>(c.payload); }
inline std::int64_t as_int(const ResidentScalarCell& c) { return static_cast<std::int64_t>(c.payload); }

inline ResidentScalarCell integer_cell(std::int64_t v) { return {kScalarTagInteger, static_cast<std::uint64_t>(v), 0}; }
inline ResidentScalarCell float_cell(double v) {
  return {kScalarTagFloat, std::bit_cast<std::uint64_t>(types::canonicalize_nan(v)), 0};
}

std::optional<std::span<const std::uint8_t>> slot_bytes(const ResidentScalarView& v, std::uint64_t identity);
std::optional<std::string_view> cell_text(const ResidentScalarView& v, const ResidentScalarCell& c);

// The receipt's eight words after the output words.
void put_receipt(std::vector<std::uint32_t>& words, const std::array<std::uint8_t, 32>& receipt);

// An evaluated image's tables, owned by a decoded image or by a result.
struct ImageTables {
  std::span<const ResidentScalarCell> cells;
  std::span<const ResidentScalarMapEntry> map_entries;
  std::span<const ResidentScalarListEntry> list_entries;
  std::span<const std::uint32_t> string_offsets;
  std::span<const std::uint8_t> string_bytes;

  static ImageTables of(const ResidentScalarProgramRequest& image) {
    return {image.cells, image.map_entries, image.list_entries, image.string_offsets, image.string_bytes};
  }
};

types::Result<void> check_list_outputs(const ResidentScalarProgramRequest& request,
                                       std::span<const ResidentScalarListArena> arenas, const ImageTables& image);
types::Result<void> check_string_outputs(const ResidentScalarProgramRequest& request, const ImageTables& image);
types::Result<void> take_output_words(ResidentScalarProgramResult& result, std::size_t cells,
                                      std::span<const std::uint32_t> outputs);
types::Result<ResidentScalarProgramResult> checked_scalar_result(const PreparedScalarProgram& program,
                                                                 ResidentScalarProgramRequest image,
                                                                 std::span<const std::uint32_t> outputs,
                                                                 ResidentDeviceCompletion completion);

}  // namespace scalar_program_parts
}  // namespace qv::execution
