#pragma once
// The checks of a temporal value program over its invocations in place, for
// callers that embed invocations in their own records (a temporal arithmetic
// request's constant sources): the same rules, in the same order and with the
// same messages, as `validate` of a request holding them, without building
// that request.

#include <cstdint>
#include <span>

#include "execution/backend/resident_temporal_value.h"
#include "types/error.h"

namespace qv::execution {

// `validate` of the program of `invocations` with `output_registers`.
types::Result<void> validate_temporal_value_invocations(std::span<const ResidentTemporalValueInvocation> invocations,
                                                        std::span<const std::uint16_t> output_registers);

// `validate` of the program of this one invocation with output register 0,
// without allocating.
types::Result<void> validate_single_temporal_value_invocation(const ResidentTemporalValueInvocation& invocation);

}  // namespace qv::execution
