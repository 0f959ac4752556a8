#pragma once
// The values a row CREATE continuation computes from a created property and
// a constant, with the host's arithmetic. Where the host would fail (an
// integer overflow, a division by zero, operands it refuses) the answer is
// GpuAdmissionFailure, so the statement goes to the host, which reports its
// own error.

#include "execution/backend/resident_mutation.h"
#include "types/error.h"
#include "types/value.h"

namespace qv::execution {

types::Result<types::ScalarValue> resident_row_create_arithmetic(ResidentRowCreateComputed::Operation operation,
                                                                 const types::ScalarValue& left,
                                                                 const types::ScalarValue& right);

// `computed` over the value its property holds on one row.
types::Result<types::ScalarValue> resident_row_create_computed_value(const ResidentRowCreateComputed& computed,
                                                                     const types::ScalarValue& property);

// Whether a constant may stand in a Computed source: an integer or a float,
// or a string under Add.
bool resident_row_create_computed_constant(ResidentRowCreateComputed::Operation operation,
                                           const types::ScalarValue& constant) noexcept;

// Whether a property value is one `computed` takes without leaving the
// statement to the host for the operand's kind (NULL, a number, or a string
// with a string constant).
bool resident_row_create_computed_operand(const ResidentRowCreateComputed& computed,
                                          const types::ScalarValue& property) noexcept;

}  // namespace qv::execution
