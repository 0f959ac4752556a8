#include "cypher/procedure/definition.h"

#include <array>
#include <string>


namespace qv::cypher {

std::string_view procedure_value_type_name(ProcedureValueType type) noexcept {
  static constexpr std::array<std::string_view, 5> kNames = {"BOOLEAN", "INTEGER", "FLOAT", "NUMBER", "STRING"};
  return kNames[static_cast<std::size_t>(type)];
}

types::Result<execution::ResultValue> normalize_procedure_value(ProcedureValueType type,
                                                                execution::ResultValue value, bool nullable,
                                                                types::ErrorCode code) {
  using types::ValueKind;
  if (const types::ScalarValue* s = value.as_scalar()) {
    switch (s->kind()) {
      case ValueKind::Null:
        if (nullable) return value;
        break;
      case ValueKind::Boolean:
        if (type == ProcedureValueType::BOOLEAN) return value;
        break;
      case ValueKind::Integer:
        if (type == ProcedureValueType::INTEGER || type == ProcedureValueType::NUMBER) return value;
        if (type == ProcedureValueType::FLOAT) {
          return execution::ResultValue(types::ScalarValue::float_(static_cast<double>(s->as_integer())));
        }
        break;
      case ValueKind::Float:
        if (type == ProcedureValueType::FLOAT || type == ProcedureValueType::NUMBER) return value;
        break;
      case ValueKind::String:
        if (type == ProcedureValueType::STRING) return value;
        break;
      default:
        break;
    }
  }
  std::string received(execution::column_type_name(value.column_type()));
  for (char& c : received) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return types::fail(code, "InvalidArgumentType: expected {}{}, received {}", procedure_value_type_name(type),
                     nullable ? "?" : "", received);
}

}  // namespace qv::cypher
