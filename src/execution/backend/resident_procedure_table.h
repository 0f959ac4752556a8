#pragma once
// A procedure table's selection as it crosses the backend interface: the
// table's columns as views of their typed arrays, the input fields naming
// their columns, the canonical arguments, and the identity the answer must
// echo. The table itself lives with the procedures above the backends; its
// owner validates the request before it hands it over and the answer after,
// so a backend only encodes what it is given and checks what comes back.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "execution/backend/resident_records.h"

namespace qv::execution {

class ResultValue;

struct ResidentProcedureTableColumnView {
  // The code a device packet carries for the column's payload.
  enum class Type : std::uint8_t { Boolean = 1, Integer = 2, Float = 3, Number = 4, String = 5 };
  Type type = Type::Boolean;
  std::span<const std::uint8_t> validity;  // a byte a row, non-zero when present
  std::span<const std::uint8_t> booleans;  // Boolean: 0 or 1 a row
  std::span<const std::int64_t> integers;  // Integer, Number
  std::span<const std::uint64_t> floats;   // Float, Number: bit patterns
  std::span<const std::uint8_t> kinds;     // Number: 0 null, 1 integer, 2 float
  std::span<const std::uint32_t> offsets;  // String: rows + 1 byte offsets
  std::string_view bytes;                  // String
};

// Whether each of the column's arrays holds one entry a row (strings one
// more offset, ascending, the last within the bytes): what a backend checks
// of a view before it reads it.
inline bool procedure_table_column_shaped(const ResidentProcedureTableColumnView& c, std::uint64_t rows) {
  using T = ResidentProcedureTableColumnView::Type;
  if (c.validity.size() != rows) return false;
  switch (c.type) {
    case T::Boolean: return c.booleans.size() == rows;
    case T::Integer: return c.integers.size() == rows;
    case T::Float: return c.floats.size() == rows;
    case T::Number: return c.kinds.size() == rows && c.integers.size() == rows && c.floats.size() == rows;
    case T::String: {
      if (c.offsets.size() != rows + 1 || c.offsets.back() > c.bytes.size()) return false;
      for (std::uint64_t r = 0; r < rows; ++r)
        if (c.offsets[r] > c.offsets[r + 1]) return false;
      return true;
    }
  }
  return false;
}

// Word 7 of the device packet: the kind Procedure (11 counted from 1) with
// the scope Expression (2) over operand 0xFFFF, the one obligation a
// selection carries.
inline constexpr std::uint64_t kProcedureTableObligationMetadata = 0x00000000FFFF020BULL;

struct ResidentProcedureTableSelection {
  std::uint32_t row_count = 0;
  std::span<const ResidentProcedureTableColumnView> columns;  // by column index
  std::span<const std::uint32_t> input_columns;               // one column index an input field
  std::span<const ResultValue> arguments;                     // one an input field, canonical
  ResidentExecutionObligation obligation;
  ResidentExecutionId execution;
  std::array<std::uint8_t, 32> table_fingerprint{};
  std::array<std::uint8_t, 32> request_fingerprint{};
  std::uint32_t output_capacity = 0;
  // What the backend's governor admits for the run.
  std::uint64_t scratch_bytes = 0;
};

struct ResidentProcedureTableSelected {
  std::vector<std::uint32_t> rows;  // ascending
  ResidentExecutionReceipt receipt;
};

}  // namespace qv::execution
