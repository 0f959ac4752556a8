#include "cypher/procedure/definition.h"

#include <array>
#include <cmath>
#include <string>

namespace qv::cypher {

std::string_view procedure_value_type_name(ProcedureValueType type) noexcept {
  static constexpr std::array<std::string_view, 5> kNames = {"BOOLEAN", "INTEGER", "FLOAT", "NUMBER", "STRING"};
  return kNames[static_cast<std::size_t>(type)];
}

types::Result<execution::ResultValue> normalize_procedure_value(ProcedureValueType type, execution::ResultValue value,
                                                                bool nullable, types::ErrorCode code) {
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
      default: break;
    }
  }
  std::string received(execution::column_type_name(value.column_type()));
  for (char& c : received) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return types::fail(code, "InvalidArgumentType: expected {}{}, received {}", procedure_value_type_name(type),
                     nullable ? "?" : "", received);
}

namespace {

// A float equals an integer only when it is integral and in range; the test
// is exact, never a conversion of the integer to a float.
bool float_equals_integer(double f, std::int64_t i) {
  if (!std::isfinite(f) || std::trunc(f) != f) return false;
  // [-2^63, 2^63) holds every int64; 2^63 itself is out of range.
  if (f < -9223372036854775808.0 || f >= 9223372036854775808.0) return false;
  return static_cast<std::int64_t>(f) == i;
}

}  // namespace

bool procedure_value_equal(const execution::ResultValue& stored, const execution::ResultValue& argument) {
  const auto* a = stored.as_scalar();
  const auto* b = argument.as_scalar();
  if (a && b) {
    using types::ValueKind;
    if (a->is_null() && b->is_null()) return true;
    if (a->kind() == ValueKind::Integer && b->kind() == ValueKind::Float) {
      return float_equals_integer(b->as_float(), a->as_integer());
    }
    if (a->kind() == ValueKind::Float && b->kind() == ValueKind::Integer) {
      return float_equals_integer(a->as_float(), b->as_integer());
    }
    if (a->kind() == ValueKind::Float && b->kind() == ValueKind::Float) return a->as_float() == b->as_float();
  }
  return stored == argument;
}

}  // namespace qv::cypher
