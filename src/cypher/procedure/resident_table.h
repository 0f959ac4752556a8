#pragma once
// The typed, column-oriented form of a stored procedure that execution
// backends read: immutable once built, fingerprinted with BLAKE3, and
// validated again by every party that receives it, so a damaged table is
// refused before any of its rows is read.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cypher/procedure/definition.h"

namespace qv::cypher {

// Whether the text is an identifier: an ASCII letter or "_", then ASCII
// letters, digits or "_".
bool valid_identifier(std::string_view text) noexcept;
// Dot-separated identifiers.
bool valid_procedure_name(std::string_view name) noexcept;

struct ResidentProcedureField {
  std::string name;
  std::uint32_t source_ordinal = 0;  // the column's index: inputs, then outputs
  bool nullable = false;
  ProcedureValueType value_type = ProcedureValueType::STRING;
  friend bool operator==(const ResidentProcedureField&, const ResidentProcedureField&) = default;
};

// One dense entry per row in every payload vector, null rows included; a
// null row holds zeros (an empty range for strings), a present float is
// never -0.0 and its NaN is the canonical quiet NaN.
struct ResidentProcedureColumn {
  struct Boolean {
    std::vector<std::uint8_t> validity;
    std::vector<std::uint8_t> values;
    friend bool operator==(const Boolean&, const Boolean&) = default;
  };
  struct Integer {
    std::vector<std::uint8_t> validity;
    std::vector<std::int64_t> values;
    friend bool operator==(const Integer&, const Integer&) = default;
  };
  struct Float {
    std::vector<std::uint8_t> validity;
    std::vector<std::uint64_t> values;  // bit patterns
    friend bool operator==(const Float&, const Float&) = default;
  };
  struct Number {
    std::vector<std::uint8_t> validity;
    std::vector<std::uint8_t> kinds;  // 0 null, 1 integer, 2 float
    std::vector<std::int64_t> integers;
    std::vector<std::uint64_t> floats;  // bit patterns
    friend bool operator==(const Number&, const Number&) = default;
  };
  struct String {
    std::vector<std::uint8_t> validity;
    std::vector<std::uint32_t> offsets;  // rows + 1
    std::string arena;
    friend bool operator==(const String&, const String&) = default;
  };
  // Variant order is the type code.
  std::variant<Boolean, Integer, Float, Number, String> data;

  ProcedureValueType type() const noexcept { return static_cast<ProcedureValueType>(data.index()); }
  const std::vector<std::uint8_t>& validity() const noexcept;

  // The cell of row `row`; the name and field serve the messages only.
  types::Result<execution::ResultValue> value_at(std::string_view table, const ResidentProcedureField& field,
                                                 std::uint64_t row) const;
  friend bool operator==(const ResidentProcedureColumn&, const ResidentProcedureColumn&) = default;
};

using Fingerprint = std::array<std::uint8_t, 32>;

struct ResidentProcedureTable {
  std::string name;
  std::vector<ResidentProcedureField> inputs;
  std::vector<ResidentProcedureField> outputs;
  std::vector<ResidentProcedureColumn> columns;  // by source ordinal
  Fingerprint fingerprint{};
  std::uint32_t row_count = 0;

  // Every invariant, the fingerprint last; the first failure is returned.
  types::Result<void> validate() const;
  // Count check, then each argument normalised to its input field.
  types::Result<std::vector<execution::ResultValue>> normalize_arguments(
      std::vector<execution::ResultValue> arguments) const;
  // Ascending indices of the rows whose inputs equal the arguments.
  types::Result<std::vector<std::uint32_t>> matching_rows_reference(
      std::vector<execution::ResultValue> arguments) const;
  // The output values of the given rows, which must strictly ascend.
  types::Result<std::vector<std::vector<execution::ResultValue>>> materialize_output_rows(
      std::span<const std::uint32_t> rows) const;

  friend bool operator==(const ResidentProcedureTable&, const ResidentProcedureTable&) = default;
};

// Builds, fingerprints and validates the typed form of a definition.
types::Result<ResidentProcedureTable> resident_table(const ProcedureDefinition& definition);

// BLAKE3 of the table without its stored fingerprint.
Fingerprint resident_procedure_table_fingerprint(const ResidentProcedureTable& table);

}  // namespace qv::cypher
