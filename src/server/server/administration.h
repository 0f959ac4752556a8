#pragma once
// Schema statements as loggable records: planned from the executed statement
// without looking at the project (but CREATE EMBEDDING, which resolves its
// names and embeds its texts when planned, so replay never runs the model),
// applied on the writer thread against the project's names of that moment,
// so that replay reaches the same state.

#include <optional>
#include <vector>

#include "cypher/syntax/ast.h"
#include "graph/index/vector/text_embedding.h"
#include "server/server/database_mutation.h"
#include "server/server/database_state.h"

namespace qv::server {

// The record of a schema statement; none for other statements. CREATE
// EMBEDDING may append the declaration of its new target property to
// `mutations`; its rows carry `execution_index`.
types::Result<std::optional<AdministrativeMutation>> administrative_mutation(
    const cypher::Statement& statement, const ProjectState& project, std::vector<graph::GraphMutation>& mutations,
    const graph::TextEmbedding* embedding, std::uint64_t execution_index);
// Carries a record out on the project (its stores copied first when shared);
// `commit_nanos` is the logged commit time, the "now" of a temporal
// declaration's retention.
types::Result<void> apply_administrative(ProjectState& project, const AdministrativeMutation& record,
                                         std::int64_t commit_nanos);

}  // namespace qv::server
