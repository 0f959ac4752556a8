#include "execution/result/arithmetic.h"

#include <cmath>

namespace qv::execution::arithmetic {

const char* message(Failure failure) noexcept {
  switch (failure) {
    case Failure::None: return "";
    case Failure::AdditionOverflow: return "integer addition overflow";
    case Failure::Overflow: return "integer arithmetic overflow";
    case Failure::DivisionByZero: return "division by zero";
    case Failure::ModuloByZero: return "modulo by zero";
    case Failure::NegationOverflow: return "integer negation overflow";
  }
  return "integer arithmetic overflow";
}

double float_remainder(double a, double b) noexcept { return std::fmod(a, b); }
double float_power(double a, double b) noexcept { return std::pow(a, b); }

}  // namespace qv::execution::arithmetic
