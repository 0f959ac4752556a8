#pragma once
// JSON read strictly: one value, white space around it allowed, and no object
// naming a key twice (the plain reader would silently keep the last one).

#include <string_view>

#include <nlohmann/json.hpp>

#include "types/error.h"

namespace qv::artifact_loader {

// The parsed value, or the reader's message (a duplicate key names it).
std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text);

}  // namespace qv::artifact_loader
