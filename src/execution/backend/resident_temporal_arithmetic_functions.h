#pragma once
// The function instructions of temporal arithmetic programs. Operations 1 to
// 4 (Add to Divide) combine two operands with the host's duration
// arithmetic; these apply one of the host's temporal functions to a row's
// values (a null argument gives null, as every such function call does):
// - Convert: `left` taken as a value of the family `right` names (Integer
//   0 date ... 4 datetime, or 5 duration of a text), the one-argument
//   constructor;
// - Truncate: `left` truncated to a unit, `right` Integer family * 16 + unit
//   (the unit's code in `temporal_arithmetic_truncation_unit_name`);
// - Between, InMonths, InDays, InSeconds: the durations from `left` to
//   `right`;
// - Component: the accessor (`ResidentTemporalAccessor` code in `right`,
//   never a text one) of `left`, an Integer register.
// - Entry: one entry of a map argument, `left` its value (any register, a
//   number or null), `right` Integer the key's code
//   (`resident_temporal_map_key_code`); an Entry register;
// - Construct: the constructor of a map whose values vary by row,
//   `date({year: n.y, month: n.m, day: 1})`: `left` the first of the
//   `count` Entry registers that end just before it (keys distinct),
//   `right` Integer family * 32 + count (family 0 date ... 4 datetime, 5
//   duration).
// A Text register holds a node's text property; only Convert and Entry read
// it (the host's parse of an ISO text, `date(n.s)`, or a map's zone), so
// every other use is Invalid; an Entry register is read by Construct alone.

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
inline constexpr Op Entry = static_cast<Op>(12);
inline constexpr Op Construct = static_cast<Op>(13);
inline constexpr std::uint8_t kLastOperation = 13;

// The register types of a text column and of a map entry (after Float).
inline constexpr ResidentTemporalArithmeticValueType Text = static_cast<ResidentTemporalArithmeticValueType>(9);
inline constexpr ResidentTemporalArithmeticValueType EntryValue = static_cast<ResidentTemporalArithmeticValueType>(10);
// Construct's family of `duration(map)`, and the most entries a map holds
// (one a key).
inline constexpr std::int64_t kDurationFamily = 5;
inline constexpr std::int64_t kMaxMapEntries = 30;

// One of the four durations between two values.
constexpr bool between(Op op) noexcept { return op >= Between && op <= InSeconds; }
// Not an arithmetic operator.
constexpr bool function(Op op) noexcept { return op >= Convert && op <= Construct; }
}  // namespace temporal_arithmetic_function

// The key of a map key code (1 year ... 30 nanoseconds) in the host's
// spelling; empty for any other code.
std::string_view temporal_arithmetic_map_key_name(std::uint8_t code) noexcept;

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
