#pragma once
// Cypher's arithmetic on integers and floats, written once for every
// executor: the host interpreter and the CPU resident programs (the device
// kernels mirror it). Integer operators are checked; a failure is named by
// the message the statement fails with, the same on every road.

#include <cstdint>

namespace qv::execution::arithmetic {

enum class Operator : std::uint8_t { Add, Subtract, Multiply, Divide, Modulo, Power };

// Why an integer operator has no value; None when it has one.
enum class Failure : std::uint8_t { None, AdditionOverflow, Overflow, DivisionByZero, ModuloByZero, NegationOverflow };

// The statement's message: "integer addition overflow" (only `+` names
// itself), "integer arithmetic overflow", "division by zero", "modulo by
// zero", "integer negation overflow"; empty for None.
const char* message(Failure failure) noexcept;

// a % b for b other than 0: the truncated remainder, the sign of a; 0 for
// b = -1, where the quotient of the least integer would overflow.
inline std::int64_t remainder(std::int64_t a, std::int64_t b) noexcept { return b == -1 ? 0 : a % b; }

// a op b over signed 64-bit integers, into `out` when there is a value.
// Power has no integer form (Overflow): two integers raise as floats.
inline Failure integer(Operator op, std::int64_t a, std::int64_t b, std::int64_t& out) noexcept {
  switch (op) {
    case Operator::Add: return __builtin_add_overflow(a, b, &out) ? Failure::AdditionOverflow : Failure::None;
    case Operator::Subtract: return __builtin_sub_overflow(a, b, &out) ? Failure::Overflow : Failure::None;
    case Operator::Multiply: return __builtin_mul_overflow(a, b, &out) ? Failure::Overflow : Failure::None;
    case Operator::Divide:
      if (b == 0) return Failure::DivisionByZero;
      if (a == INT64_MIN && b == -1) return Failure::Overflow;
      out = a / b;
      return Failure::None;
    case Operator::Modulo:
      if (b == 0) return Failure::ModuloByZero;
      out = remainder(a, b);
      return Failure::None;
    case Operator::Power: break;
  }
  return Failure::Overflow;
}

// -a, into `out` when there is a value.
inline Failure negate(std::int64_t a, std::int64_t& out) noexcept {
  if (a == INT64_MIN) return Failure::NegationOverflow;
  out = -a;
  return Failure::None;
}

// a % b and a ^ b over floats: the C library's fmod and pow.
double float_remainder(double a, double b) noexcept;
double float_power(double a, double b) noexcept;

// a op b over floats, IEEE 754 without errors; a NaN as computed (callers
// that store it make it canonical).
inline double floating(Operator op, double a, double b) noexcept {
  switch (op) {
    case Operator::Add: return a + b;
    case Operator::Subtract: return a - b;
    case Operator::Multiply: return a * b;
    case Operator::Divide: return a / b;
    case Operator::Modulo: return float_remainder(a, b);
    case Operator::Power: return float_power(a, b);
  }
  return a + b;
}

}  // namespace qv::execution::arithmetic
