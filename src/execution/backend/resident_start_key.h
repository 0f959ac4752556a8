#pragma once

#include <optional>
#include <string>
#include <utility>

#include "execution/backend/resident_pipeline.h"

namespace qv::execution {

// A text equality of the start node that the request's first row filter
// is TRUE only where it holds (that test, or a conjunction of tests that
// never fail with it among its terms), where that filter tests the start
// rows before any other: the property and the text a seek through an index
// finds the start rows by. None otherwise.
std::optional<std::pair<types::PropertyId, std::string>> resident_start_text_key(const ResidentNodePipelineRequest& q);

}  // namespace qv::execution
