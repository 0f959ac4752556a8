#pragma once
// The border between wire values and query values: JSON parameters (with the
// tagged "$quorvanta_type" form for kinds JSON lacks) into result values, and
// result and stored values into typed wire values.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "execution/result/value.h"
#include "server/protocol/typed_value.h"
#include "types/error.h"
#include "types/value.h"

namespace qv::server {

// Values nest at most this deep on the wire; deeper ones are refused rather
// than converted by unbounded recursion.
inline constexpr std::size_t kMaxValueDepth = 128;

// One parameter value. Typed members are range-checked: a time of day within
// one day, a fraction of a second below one second, offsets within ±18 hours,
// zone texts "UTC", a fixed offset or a known zone name.
types::Result<execution::ResultValue> json_to_result(const nlohmann::json& value);
// The same, with the parameter's name in the message of a failure.
types::Result<execution::ResultValue> parameter_to_result(std::string_view name, const nlohmann::json& value);
// The same, consuming the value: it is freed piece by piece as it is
// converted, and is null afterwards, whether or not the conversion succeeds.
types::Result<execution::ResultValue> parameter_to_result(std::string_view name, nlohmann::json&& value);

// Parameters converted in the caller's process, named as in the query.
struct ResolvedParameters {
  std::map<std::string, execution::ResultValue, std::less<>> values;
};

// JSON parameters of an in-process request converted in one walk that also
// counts their compact JSON length as the request's bound does; `parameters`
// is emptied. Null, and `parameters` left as it was, wherever the request's
// own road must give the answer or the error: more parameters or bytes than
// the request allows, a typed map, text dump() refuses, nesting past
// kMaxValueDepth, a value that is not JSON.
std::shared_ptr<ResolvedParameters> resolve_json_parameters(std::map<std::string, nlohmann::json>& parameters);

types::Result<TypedValue> result_to_typed(const execution::ResultValue& value);
// result_to_typed's value appended to `out`, built in its slot (a scalar's
// text written once, where it stays); on failure `out` is as it was.
types::Result<void> append_typed(const execution::ResultValue& value, std::vector<TypedValue>& out);
types::Result<TypedValue> scalar_to_typed(const types::ScalarValue& value);

// "ANY", "NULL", … "MAP": the type text of a result column.
std::string_view column_type_text(execution::ColumnType type) noexcept;

}  // namespace qv::server
