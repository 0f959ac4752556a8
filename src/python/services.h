#pragma once
// The database stack an EmbeddedDatabase opens.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "embedded/core.h"

namespace qv::python {

// The database stack for one open; each call builds a new one.
embedded::CoreServices core_services();

// Test-only: the model contract later opens install and load instead of the
// published one (none: the published one again). A test pins its own small
// model this way, served from a local server. `contract` holds the model
// directory name and revision, the trust anchors' path, the configuration's
// JSON text, the tokenizer's vocabulary size, and for "weights", "config"
// and "tokenizer" each a URL, file name, size and SHA-256 in hex. Returns an
// error text for a contract it cannot read.
std::optional<std::string> set_embedding_contract_for_testing(const std::optional<nlohmann::json>& contract);

}  // namespace qv::python
