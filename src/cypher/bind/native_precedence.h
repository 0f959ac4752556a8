#pragma once
// Under native execution the binder raises, for a fixed set of shapes, the
// error the host interpreter is certain to meet first at run time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cypher/bind/static_kinds.h"

namespace qv::cypher {

// The value of an integer literal, looking through unary plus and minus
// (nothing for the negation of the smallest integer, for NOT and any other form).
std::optional<std::int64_t> inline_integer_literal(const Expression& e);

bool has_static_runtime_argument_contract(std::string_view lower_name) noexcept;
std::optional<std::string_view> static_runtime_argument_error(std::string_view lower_name,
                                                              StaticExpressionKind kind) noexcept;
std::optional<std::string> static_out_of_percentile_range_variable(const Expression& e);

}  // namespace qv::cypher
