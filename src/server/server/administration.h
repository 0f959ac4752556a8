#pragma once
// Schema statements as loggable records: planned from the executed statement
// without looking at the project, applied on the writer thread against the
// project's names of that moment, so that replay reaches the same state.

#include <optional>

#include "cypher/syntax/ast.h"
#include "server/server/database_mutation.h"
#include "server/server/database_state.h"

namespace qv::server {

// The record of an index or constraint statement; none for other statements.
types::Result<std::optional<AdministrativeMutation>> administrative_mutation(const cypher::Statement& statement);
// Carries a record out on the project (its stores copied first when shared).
types::Result<void> apply_administrative(ProjectState& project, const AdministrativeMutation& record);

}  // namespace qv::server
