#pragma once
// The value of a literal, or of a parameter looked up in the query
// parameters, when it is a scalar; nothing for any other expression or a
// missing or non-scalar parameter.

#include <optional>

#include "cypher/bind/binder.h"
#include "types/value.h"

namespace qv::cypher {

std::optional<types::ScalarValue> scalar_constant(const Expression& e, const Parameters& parameters);

}  // namespace qv::cypher
