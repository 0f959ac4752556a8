#include "execution/backend/resident_row_create_values.h"

#include <cmath>
#include <cstring>

#include "execution/result/arithmetic.h"
#include "types/float_bits.h"

namespace qv::execution {
namespace {

using types::ScalarValue;
using types::ValueKind;
using Operation = ResidentRowCreateComputed::Operation;

std::unexpected<types::Error> to_host(const char* message) {
  return types::fail(types::ErrorCode::GpuAdmissionFailure, message);
}

bool number(const ScalarValue& v) noexcept { return v.kind() == ValueKind::Integer || v.kind() == ValueKind::Float; }
double as_double(const ScalarValue& v) noexcept {
  return v.kind() == ValueKind::Integer ? static_cast<double>(v.as_integer()) : v.as_float();
}

ScalarValue concatenated(std::string_view a, std::string_view b) {
  return ScalarValue::string(types::SharedText::build(a.size() + b.size(), [&](std::uint8_t* out) {
    if (!a.empty()) std::memcpy(out, a.data(), a.size());
    if (!b.empty()) std::memcpy(out + a.size(), b.data(), b.size());
  }));
}

}  // namespace

types::Result<ScalarValue> resident_row_create_arithmetic(Operation operation, const ScalarValue& left,
                                                          const ScalarValue& right) {
  // Temporal operands take the host's temporal arithmetic.
  const auto plain = [](const ScalarValue& v) { return v.is_null() || number(v) || v.kind() == ValueKind::String; };
  if (!plain(left) || !plain(right)) return to_host("row CREATE arithmetic on a value of another kind");
  const bool integers = left.kind() == ValueKind::Integer && right.kind() == ValueKind::Integer;
  if (operation == Operation::Add && left.kind() == ValueKind::String && right.kind() == ValueKind::String)
    return concatenated(left.as_string().view(), right.as_string().view());
  if (left.is_null() || right.is_null()) return ScalarValue::null();
  if (!number(left) || !number(right)) return to_host("row CREATE arithmetic on a non-numeric value");
  arithmetic::Operator o;
  switch (operation) {
    case Operation::Add: o = arithmetic::Operator::Add; break;
    case Operation::Subtract: o = arithmetic::Operator::Subtract; break;
    case Operation::Multiply: o = arithmetic::Operator::Multiply; break;
    case Operation::Divide: o = arithmetic::Operator::Divide; break;
    case Operation::Modulo: o = arithmetic::Operator::Modulo; break;
    default: return to_host("row CREATE arithmetic has an unknown operation");
  }
  if (integers) {
    std::int64_t out = 0;
    if (arithmetic::integer(o, left.as_integer(), right.as_integer(), out) == arithmetic::Failure::None)
      return ScalarValue::integer(out);
    // The host raises the failure.
    switch (operation) {
      case Operation::Add: return to_host("row CREATE integer addition overflows");
      case Operation::Subtract: return to_host("row CREATE integer subtraction overflows");
      case Operation::Multiply: return to_host("row CREATE integer multiplication overflows");
      case Operation::Divide: return to_host("row CREATE integer division fails");
      default: return to_host("row CREATE integer modulo by zero");
    }
  }
  return ScalarValue::float_(types::canonicalize_nan(arithmetic::floating(o, as_double(left), as_double(right))));
}

types::Result<ScalarValue> resident_row_create_computed_value(const ResidentRowCreateComputed& computed,
                                                              const ScalarValue& property) {
  return computed.constant_first ? resident_row_create_arithmetic(computed.operation, computed.constant, property)
                                 : resident_row_create_arithmetic(computed.operation, property, computed.constant);
}

bool resident_row_create_computed_constant(Operation operation, const ScalarValue& constant) noexcept {
  if (number(constant)) return static_cast<std::uint8_t>(operation) <= static_cast<std::uint8_t>(Operation::Modulo);
  return constant.kind() == ValueKind::String && operation == Operation::Add;
}

bool resident_row_create_computed_operand(const ResidentRowCreateComputed& computed,
                                          const ScalarValue& property) noexcept {
  if (property.is_null()) return true;
  if (computed.constant.kind() == ValueKind::String) return property.kind() == ValueKind::String;
  return number(property);
}

}  // namespace qv::execution
