#pragma once
// The equality lookup of one property bound to one value, the shape of
// `MATCH (n:L {key: value})`: what IndexCatalog::equality_candidates answers
// for those bindings, appended to a caller's vector without building the
// bindings or a vector of its own.

#include <cstdint>
#include <vector>

#include "graph/index/catalog.h"

namespace qv::graph {

enum class OneKeyProbe : std::uint8_t {
  Answered,    // the rows are appended (ascending, each once)
  NoIndex,     // no Online index applies; nothing appended
  Unanswered,  // an index over the property several times applies: ask equality_candidates
};

types::Result<OneKeyProbe> append_equality_rows(const IndexCatalog& catalog, types::LabelId label,
                                                types::PropertyId property, const types::ScalarValue& value,
                                                std::vector<std::uint32_t>& out);

}  // namespace qv::graph
