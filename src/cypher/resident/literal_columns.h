#pragma once
// Expressions whose value is known when the statement is compiled (literals,
// parameters, lists of them, explicit temporal constructors of them), and a
// constant list as one typed input column of a row program.

#include <optional>

#include "cypher/resident/dispatch.h"
#include "cypher/syntax/ast.h"
#include "execution/backend/resident_row.h"
#include "execution/result/value.h"
#include "types/error.h"

namespace qv::cypher::resident {

// The value of a constant expression; none for anything that is not one, and
// for a temporal constructor that fails: the host reports that failure with
// its own text when it evaluates the statement.
std::optional<execution::ResultValue> constant_result_value(const Expression& e, const Parameters& parameters);

// A constant list of scalars of one kind (nulls allowed) as a column with one
// row per element, in list order; an empty or all-null list is an INTEGER
// column. None for anything else: another expression, nested lists, maps,
// entities, bytes, durations, a mixture of kinds.
types::Result<std::optional<execution::ResidentRowColumn>> typed_unwind_column(const Expression& e,
                                                                               const Parameters& parameters);

}  // namespace qv::cypher::resident
