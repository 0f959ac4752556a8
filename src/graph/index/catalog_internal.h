#pragma once
// Helpers the parts of IndexCatalog share; not for use outside them.

#include <algorithm>
#include <string_view>
#include <vector>

#include "graph/index/definitions.h"
#include "graph/index/runtime_index.h"
#include "types/ids.h"

namespace qv::graph::catalog_detail {

// The automatic semantic indexes' names, which no command may take.
inline bool reserved_name(std::string_view name) noexcept {
  return name == kSemanticNodes || name == kSemanticRelationships || name == kGraphSemantic;
}

inline bool has_label(const std::vector<types::LabelId>& labels, types::LabelId label) noexcept {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

}  // namespace qv::graph::catalog_detail
