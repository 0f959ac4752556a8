#pragma once
// The texts the automatic semantic indexes embed: every live node and
// relationship of a store, or only those a batch of graph mutations makes
// stale. Entries without text mark embeddings to remove.

#include <span>

#include "graph/semantic/overlay.h"
#include "graph/store/graph_store.h"
#include "types/error.h"

namespace qv::graph {

// Every live node and relationship of the store, in ascending id order.
types::Result<SemanticTexts> semantic_texts(const GraphStore& store);

// The entities whose texts `batch` changes, rendered as they stand after
// `preceding` and `batch` are applied to `store` (the state before both).
// `preceding` only shapes that view; it is not examined for changes.
types::Result<SemanticTexts> semantic_text_delta(const GraphStore& store, std::span<const GraphMutation> preceding,
                                                 std::span<const GraphMutation> batch);

}  // namespace qv::graph
