#pragma once
// The DELETE family: `MATCH <pattern> [WHERE ...] [WITH ...] [DETACH] DELETE
// x, ...` becomes a resident DELETE request whose selection is a node
// pipeline (or, for `(a)-[*]-(b)`, a variable-length path selection);
// integer comparisons (also of a remainder, `n.id % 10 = 0`) over the
// pattern's entities become the request's own selection filters, and a
// RETURN after the DELETE of integers read before it, type(r), sum, count,
// SKIP, LIMIT and remainder filters becomes its continuation. Run on the
// statement's pinned CPU backend and checked before the executor publishes
// it (docs/resident-mutations.md).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cypher/resident/compile.h"
#include "cypher/resident/dispatch.h"
#include "execution/backend/resident_delete.h"

namespace qv::cypher::resident {

// A sealed, validated request for the generation `target`; none declines (not this family's shape, or
// an answer that could differ from the host's).
types::Result<std::optional<execution::ResidentDeleteRequest>> compile_delete(
    const PhysicalPlan& plan, const CompileInputs& inputs, const execution::ResidentWriteGeneration& target);

// The columns of the plan's `RETURN count(*), count(x), ...` after its
// DELETE; none when the DELETE ends the statement. The host counts the rows
// the DELETE passes on, which are the selected rows, in every column.
std::vector<std::string> deleted_rows_count_columns(const PhysicalPlan& plan);

// Compiles and runs the plan on the image pinned for the write (asked only
// once the shape is recognised); none declines and nothing ran. A statement error the
// host raises as well (a connected node without DETACH) is the error.
types::Result<std::optional<ResidentDeleteWrite>> run_delete_plan(const PhysicalPlan& plan, const ResidentInputs& in);

}  // namespace qv::cypher::resident
