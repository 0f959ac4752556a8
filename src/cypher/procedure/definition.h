#pragma once
// Stored table-backed procedures: a name, typed input and output fields and
// the stored rows, and the normalisation of a value to a field's type.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "execution/result/value.h"
#include "types/error.h"

namespace qv::cypher {

// Shown by these names in messages.
enum class ProcedureValueType : std::uint8_t { BOOLEAN, INTEGER, FLOAT, NUMBER, STRING };

std::string_view procedure_value_type_name(ProcedureValueType type) noexcept;

struct ProcedureField {
  std::string name;
  bool nullable = false;
  ProcedureValueType type = ProcedureValueType::STRING;
};

struct ProcedureDefinition {
  std::string name;
  std::vector<ProcedureField> inputs;   // declaration order
  std::vector<ProcedureField> outputs;  // declaration order
  std::vector<std::vector<execution::ResultValue>> rows;
  // Declared rows: equals rows.size() for a relation with fields; a relation
  // without fields stores no rows and has this many empty ones.
  std::uint64_t row_count = 0;
};

// The value as the field stores or matches it: an integer for a FLOAT field
// becomes a float; anything the type does not accept is refused with `code`
// and "InvalidArgumentType: expected {type}{?}, received {COLUMN TYPE}".
types::Result<execution::ResultValue> normalize_procedure_value(ProcedureValueType type, execution::ResultValue value,
                                                                bool nullable, types::ErrorCode code);

// Exact equality of a stored value and an argument: an integer and a float
// are equal only when they denote the same number (never through a
// conversion); two nulls are equal; NaN equals nothing.
bool procedure_value_equal(const execution::ResultValue& stored, const execution::ResultValue& argument);

}  // namespace qv::cypher
