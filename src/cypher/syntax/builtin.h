#pragma once
// The built-in scalar functions, resolved from their lower-cased dotted name
// once, when the call's node is made; evaluation switches on the value.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cypher/syntax/ast.h"

namespace qv::cypher {

enum class BuiltinFunction : std::uint8_t {
  Unresolved,  // a node made without resolving its name: resolved when evaluated
  Other,       // not a built-in scalar function
  // Constants and numbers.
  E,
  Pi,
  Rand,
  Abs,
  Sign,
  Ceil,
  Floor,
  Round,
  Sqrt,
  Exp,
  Log,
  Log10,
  Sin,
  Cos,
  Tan,
  Cot,
  Asin,
  Acos,
  Atan,
  Degrees,
  Radians,
  Atan2,
  Power,
  // Strings.
  Lower,
  ToLower,
  Upper,
  Trim,
  LTrim,
  RTrim,
  Left,
  Right,
  Substring,
  Replace,
  Split,
  // Conversions.
  ToBoolean,
  ToInteger,
  ToFloat,
  ToString,
  // Temporal.
  Date,
  Time,
  DateTime,
  LocalTime,
  LocalDateTime,
  DateTruncate,
  TimeTruncate,
  DateTimeTruncate,
  LocalTimeTruncate,
  LocalDateTimeTruncate,
  Duration,
  DurationBetween,
  DurationInMonths,
  DurationInDays,
  DurationInSeconds,
  DateTimeFromEpoch,
  DateTimeFromEpochMillis,
  // Lists, maps, entities, paths.
  Size,
  Length,
  IsEmpty,
  Head,
  Last,
  Tail,
  Reverse,
  ToList,
  Keys,
  Properties,
  Nodes,
  Relationships,
  StartNode,
  EndNode,
  Id,
  Revision,
  Range,
  Type,
  Labels,
  Coalesce,
  // Vectors.
  VectorDot,
  VectorCosine,
  VectorDistance,
  VectorNormalize,
};

// The built-in a lower-cased dotted name names; Other for every other name.
BuiltinFunction builtin_of(std::string_view lowered) noexcept;
// A built-in's lower-cased dotted name; empty for Unresolved and Other.
std::string_view builtin_name(BuiltinFunction b) noexcept;
// A call's name parts joined with "." and ASCII letters lower-cased.
std::string lower_function_name(const std::vector<std::string>& parts);
// The built-in a call's name parts name, any case.
BuiltinFunction resolve_builtin(const std::vector<std::string>& name);

}  // namespace qv::cypher
