#pragma once
// The row CREATE family: `UNWIND $rows AS r CREATE (:L {k: r.k, ...})` with
// nothing after it but a RETURN of the node and its written properties
// becomes a row mutation request of the CREATE body, run on
// the statement's pinned CPU backend and checked before the executor
// publishes it. docs/resident-mutations.md describes the records.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cypher/resident/dispatch.h"
#include "execution/backend/resident_mutation.h"

namespace qv::cypher::resident {

// The literals a written property may hold as the mutation records carry
// them (null, Boolean, integer, float, string); none for any other.
std::optional<types::ScalarValue> plain_literal_scalar(const LiteralValue& v);

// The unwound rows as input rows of the keys a program reads (slots of
// `keys`); none when the value is not a list of maps of plain scalars (the
// host reads other values in ways of its own).
std::optional<execution::ResidentRowMutationInputs> unwound_input_rows(const execution::ResultValue& value,
                                                                       const std::vector<std::string>& keys);

// None declines: the shape is not this family's, or the answer could differ
// from the host's, or the backend cannot serve it as asked.
types::Result<std::optional<ResidentWriteOutput>> run_row_create_plan(const PhysicalPlan& plan,
                                                                      const ResidentInputs& in);

// The RETURN items of a plan that run takes, in order: the column name of
// an item that is the created node itself, none for the program's next
// output. Empty without a RETURN.
std::vector<std::optional<std::string>> row_create_columns(const PhysicalPlan& plan);

}  // namespace qv::cypher::resident
