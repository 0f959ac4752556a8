#pragma once
// The function instructions of temporal arithmetic programs. Operations 1 to
// 4 (Add to Divide) combine two operands with the host's duration
// arithmetic; these apply one of the host's temporal functions to a row's
// values (a null argument gives null, as every such function call does):
// - Convert: `left` taken as a value of the family `right` names (Integer
//   0 date ... 4 datetime), the one-argument constructor;
// - Truncate: `left` truncated to a unit, `right` Integer family * 16 + unit
//   (the unit's code in `temporal_arithmetic_truncation_unit_name`);
// - Between, InMonths, InDays, InSeconds: the durations from `left` to
//   `right`;
// - Component: the accessor (`ResidentTemporalAccessor` code in `right`,
//   never a text one) of `left`, an Integer register.
// A Text register holds a node's text property; only Convert reads it (the
// host's parse of an ISO text, `date(n.s)`), so every other use is Invalid.

#include <cstdint>
#include <optional>
#include <string_view>

#include "execution/backend/resident_temporal_arithmetic.h"

namespace qv::execution {

namespace temporal_arithmetic_function {
using Op = ResidentTemporalArithmeticOperation;
inline constexpr Op Convert = static_cast<Op>(5);
inline constexpr Op Truncate = static_cast<Op>(6);
inline constexpr Op Between = static_cast<Op>(7);
inline constexpr Op InMonths = static_cast<Op>(8);
inline constexpr Op InDays = static_cast<Op>(9);
inline constexpr Op InSeconds = static_cast<Op>(10);
inline constexpr Op Component = static_cast<Op>(11);
inline constexpr std::uint8_t kLastOperation = 11;

// The register type of a text column (after Float).
inline constexpr ResidentTemporalArithmeticValueType Text = static_cast<ResidentTemporalArithmeticValueType>(9);

// One of the four durations between two values.
constexpr bool between(Op op) noexcept { return op >= Between && op <= InSeconds; }
// Not an arithmetic operator.
constexpr bool function(Op op) noexcept { return op >= Convert && op <= Component; }
}  // namespace temporal_arithmetic_function

// The unit of a truncation code in the host's spelling (0 millennium ...
// 13 microsecond); empty for any other code.
std::string_view temporal_arithmetic_truncation_unit_name(std::uint8_t code) noexcept;

// The register type of an instruction of any operation from its operands'
// types (none: a null operand); Invalid where they do not fit.
ResidentTemporalArithmeticValueType inferred_temporal_arithmetic_instruction_type(
    ResidentTemporalArithmeticOperation operation, const ResidentTemporalArithmeticOperand& right,
    std::optional<ResidentTemporalArithmeticValueType> left_type,
    std::optional<ResidentTemporalArithmeticValueType> right_type) noexcept;

}  // namespace qv::execution
