#pragma once
// Conservative static descriptions of expressions: the runtime kind an
// expression is certain to have, and the coarser shape of its value source.
// Both answer Unknown whenever they are not certain, never a wrong definite
// answer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cypher/syntax/ast.h"
#include "cypher/syntax/builtin.h"
#include "types/error.h"

namespace qv::cypher {

// Numeric order matters: a kind at most Boolean is Unknown, Null or Boolean.
enum class StaticExpressionKind : std::uint8_t {
  Unknown,
  Null,
  Boolean,
  Number,
  String,
  Bytes,
  List,
  Map,
  Node,
  Relationship,
  Path,
  Temporal,
  Duration,
};

enum class StaticSourceShape : std::uint8_t {
  Unknown,
  Null,
  Scalar,
  List,
  Map,
  Node,
  Relationship,
  Path,
  Temporal,
  Duration,
};

using StaticTypeScope = std::map<std::string, StaticExpressionKind, std::less<>>;

StaticExpressionKind static_kind_of_shape(StaticSourceShape shape) noexcept;

// The kind the expression is certain to have in `scope`; raises the type
// errors that are certain. The scope is left as it was on success.
types::Result<StaticExpressionKind> conservative_static_expression_kind(const Expression& e, StaticTypeScope& scope);
types::Result<StaticExpressionKind> homogeneous_literal_list_element_kind(const Expression& e, StaticTypeScope& scope);

void restore_static_type(StaticTypeScope& scope, const std::string& name, std::optional<StaticExpressionKind> previous);

// A map literal or a non-null literal, looking through unary plus and minus.
bool statically_non_list(const Expression& e);
std::optional<double> static_numeric_literal(const Expression& e);

// The temporal clock functions: date, time, datetime, localtime and
// localdatetime, each with .transaction, .statement and .realtime.
bool is_temporal_clock_function(std::string_view lower_name) noexcept;

// A reserved pattern-comprehension call of the recognised form.
bool is_pattern_comprehension_call(const Expression& e);

}  // namespace qv::cypher
