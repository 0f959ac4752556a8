#pragma once
// Turning texts into stored vectors through the text-embedding service: the
// initial rows of an embedding definition and the vector changes that keep
// the automatic semantic indexes in step with the graph's texts.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "graph/index/catalog.h"
#include "graph/index/index_graph.h"
#include "graph/index/vector/embedding_profile.h"
#include "graph/index/vector/text_embedding.h"
#include "graph/semantic/overlay.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::graph {

// One vector per text, in order. A text the service splits into several
// windows gets the mean of its windows' vectors (normalized again when the
// profile is); all windows go to the service in one batch.
types::Result<std::vector<std::vector<float>>> embed_complete_texts(const TextEmbedding& model,
                                                                    std::span<const std::string> texts);

// The vector changes for rendered semantic texts: per group (nodes into the
// "semantic_nodes" column, then relationships into "semantic_relationships"),
// first a removal for every entity without text, then an upsert for every
// entity with one, each stamped with `stamp`.
types::Result<std::vector<ResolvedVectorMutation>> resolve_semantic_texts(const SemanticTexts& texts,
                                                                          const TextEmbedding& model,
                                                                          std::uint64_t stamp);

// The initial rows of an embedding definition: every live node carrying
// `label` whose `source` property holds a string, in row order, embedded and
// quantized with the service's profile and stamped with `stamp`. Nodes without
// the property (or with NULL) are skipped; any other value is refused.
types::Result<std::vector<EmbeddingRow>> embedding_rows(const IndexGraph& graph, types::LabelId label,
                                                        types::PropertyId source, const TextEmbedding& model,
                                                        std::uint64_t stamp);

}  // namespace qv::graph
