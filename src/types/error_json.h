#pragma once
// Error codes and JSON readers' messages as the query stream's JSON carries
// them; apart from error.h so that its many users need not see nlohmann.

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "types/error.h"

namespace qv::types {

// Reads one code as it stands under "code" in a query stream's error event:
// a wire name, a one-key object {"NAME": null}, or the code's number.
std::expected<ErrorCode, std::string> error_code_from_json(const nlohmann::json& value);

// How JSON readers' messages name a value they did not expect: "null",
// "boolean `true`", "integer `5`", "string \"a\"", "sequence", "map" …
std::string describe_json_value(const nlohmann::json& value);
std::string describe_json_value(const nlohmann::ordered_json& value);

}  // namespace qv::types
