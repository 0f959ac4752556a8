#pragma once
// The CPU reference of temporal value programs: invocations are answered by
// the host's own temporal functions (parsing, durations between values,
// comparison, text) and by the programs' own map constructors where those
// give the host's answer, so a resident answer is the host's answer. An argument the host refuses becomes an `InvalidArgument` value.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "execution/backend/resident_temporal_maps.h"
#include "execution/backend/resident_temporal_value.h"
#include "types/error.h"
#include "types/execution_context.h"
#include "types/value.h"

namespace qv::execution {

// A constructor's text as the programs read it: by the constructors' own
// grammar, so that every road accepts the same texts and gives the same
// values (docs/cypher.md, "Temporal texts"). A text the grammar refuses is
// an `InvalidArgument` value, and the host then answers with its own error.
ResidentTemporalValue parse_resident_temporal_string(ResidentTemporalValueFunction family, std::string_view text);

// One invocation against the first `computed` registers; `base` is the day
// that `Date` days count from (always 1970-01-01).
types::Result<ResidentTemporalValue> evaluate_resident_temporal_invocation(
    const ResidentTemporalValueInvocation& invocation, std::span<const ResidentTemporalValue> registers,
    std::size_t computed, DateValue base = DateValue{0});

// Validates, then evaluates every invocation in order and returns the
// effective output registers' values. Cancellation is polled before the
// first invocation, every 4,096 invocations and after the outputs are built.
types::Result<std::vector<ResidentTemporalValue>> execute_cpu_temporal_value_program(
    const ResidentTemporalValueProgramRequest& request, const types::CancellationToken& cancel);

// The same run of a request its caller has just validated (the backend,
// whose scratch figure validates it): validating again could not fail.
types::Result<std::vector<ResidentTemporalValue>> execute_validated_cpu_temporal_value_program(
    const ResidentTemporalValueProgramRequest& request, const types::CancellationToken& cancel);

// The stored value of a register; none for `InvalidArgument` and for a fixed
// offset of a day or more.
std::optional<types::ScalarValue> resident_temporal_value_scalar(const ResidentTemporalValue& value);

}  // namespace qv::execution
