#pragma once
// Pattern comprehensions: `MATCH (a) RETURN [(a)-->(b) | b.name]`, one list
// a matched node of the paths one outgoing step from it, with the whole
// path, a property of its end node or of its relationship as the item. The
// paths are one OPTIONAL variable-length path request whose publications
// are grouped by the node they start from.

#include <optional>

#include "cypher/resident/dispatch.h"
#include "graph/catalog/name_catalog.h"

namespace qv::cypher::resident {

struct PatternComprehensionItem {
  enum class Kind : std::uint8_t { Path, TargetNodeProperty, RelationshipProperty };
  Kind kind = Kind::Path;
  std::optional<types::PropertyId> property;  // a property kind whose key the catalog knows
  friend bool operator==(const PatternComprehensionItem&, const PatternComprehensionItem&) = default;
};

// The comprehension's item: none for a pattern or a projection without a
// form here.
std::optional<PatternComprehensionItem> compile_pattern_comprehension_item(const Pattern& pattern,
                                                                           const Expression& projection,
                                                                           const graph::NameCatalog& names);

// One named node with at most one label and nothing else.
bool plain_named_node_source(const Pattern& pattern);

types::Result<std::optional<ResidentReadOutput>> run_pattern_comprehension_plan(const PhysicalPlan& plan,
                                                                                const ResidentInputs& inputs,
                                                                                const execution::ResultSink* sink);

}  // namespace qv::cypher::resident
