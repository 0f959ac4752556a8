// Short builders for the result values the procedure-table tests write out.
#pragma once

#include <cstdint>
#include <string_view>

#include "execution/result/value.h"

namespace qv::cypher::procedure_test {

inline execution::ResultValue I(std::int64_t v) { return execution::ResultValue(types::ScalarValue::integer(v)); }
inline execution::ResultValue F(double v) { return execution::ResultValue(types::ScalarValue::float_(v)); }
inline execution::ResultValue S(std::string_view v) { return execution::ResultValue(types::ScalarValue::string(v)); }

}  // namespace qv::cypher::procedure_test
