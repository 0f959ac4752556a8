#include "cypher/procedure/definition.h"

#include <array>

namespace qv::cypher {

std::string_view procedure_value_type_name(ProcedureValueType type) noexcept {
  static constexpr std::array<std::string_view, 5> kNames = {"BOOLEAN", "INTEGER", "FLOAT", "NUMBER", "STRING"};
  return kNames[static_cast<std::size_t>(type)];
}

}  // namespace qv::cypher
