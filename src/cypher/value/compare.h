#pragma once
// Cypher comparison: the ordering behind <, <=, > and >= (which may be unknown,
// or unordered when a NaN takes part), three-valued equality behind = and <>,
// and IN-list membership. Integers and floats compare exactly, without
// rounding either side.
//
// Stored list and map documents take part as the List and Map values they
// decode to; decoding is the only thing that allocates or fails. Nested lists
// and maps are walked with heap stacks, never by recursion.

#include <cstdint>
#include <span>

#include "cypher/syntax/ast.h"
#include "execution/result/value.h"
#include "types/error.h"

namespace qv::cypher::value {

using execution::ResultValue;
using types::Result;

// The outcome of an ordering comparison, one signed byte.
enum class Ordering : std::int8_t {
  Less = -1,
  Equal = 0,
  Greater = 1,
  Unknown = 2,    // a null, operands of different classes, or values without order
  Unordered = 3,  // a NaN took part in a same-class comparison
};

// A three-valued truth: false, true or null.
enum class Truth : std::uint8_t { False = 0, True = 1, Null = 2 };

inline Truth truth_of(bool b) noexcept { return b ? Truth::True : Truth::False; }

// A number as the triple (class, exponent key, mantissa key) whose
// lexicographic order is the exact numeric order of integers and doubles.
// Classes: 1 -inf, 2 negative, 3 zero, 4 positive, 5 +inf, 6 NaN.
struct NumberKey {
  std::uint8_t number_class = 3;
  std::uint16_t exponent = 0;
  std::uint64_t mantissa = 0;

  friend constexpr auto operator<=>(const NumberKey&, const NumberKey&) = default;
};

NumberKey number_key(std::int64_t v) noexcept;
NumberKey number_key(double v) noexcept;

// The integer relative to the float, exactly (Less, Equal or Greater).
Ordering compare_i64_f64(std::int64_t integer, double f) noexcept;

// The two comparisons for scalars that are not list or map documents (which
// must be decoded first and go through the functions below); never fail.
Ordering compare_plain_scalars(const types::ScalarValue& left, const types::ScalarValue& right) noexcept;
Truth equal_plain_scalars(const types::ScalarValue& left, const types::ScalarValue& right) noexcept;

Result<Ordering> partial_compare(const ResultValue& left, const ResultValue& right);

// The truth of `left op right` for an ordering operator: unknown gives null,
// unordered false. Any other operator with ordered operands is an internal
// error.
Result<Truth> compare_predicate(const ResultValue& left, const ResultValue& right, BinaryOperator op);

Result<Truth> equal(const ResultValue& left, const ResultValue& right);

// needle IN items.
Result<Truth> contains(std::span<const ResultValue> items, const ResultValue& needle);

}  // namespace qv::cypher::value
