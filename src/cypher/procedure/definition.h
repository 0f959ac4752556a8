#pragma once
// Stored table-backed procedures: a name, typed input and output fields and
// the stored rows. Only what call validation reads is here so far.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "execution/result/value.h"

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
};

}  // namespace qv::cypher
