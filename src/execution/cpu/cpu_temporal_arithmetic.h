#pragma once
// The CPU reference of temporal arithmetic programs: the relation of the
// request's scans in slot order, the sources read once or per row, and every
// instruction answered by the host's own duration arithmetic, so a resident
// answer is the host's. A row's type error or range overflow becomes the
// status of a completed result, never a failed execution.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "execution/backend/resident_temporal_arithmetic.h"
#include "execution/backend/resident_temporal_arithmetic_publication.h"
#include "execution/backend/resident_reference.h"
#include "types/error.h"
#include "types/execution_context.h"
#include "types/value.h"

namespace qv::execution {

// Neither operand type nor operation combine.
struct TemporalArithmeticUnsupported {};

// Either operand null gives null; errors keep the host's codes and messages.
types::Result<std::variant<types::ScalarValue, TemporalArithmeticUnsupported>> evaluate_resident_temporal_arithmetic(
    ResidentTemporalArithmeticOperation operation, const types::ScalarValue& left, const types::ScalarValue& right);

// The published form of a result value; a zone text that is a fixed offset
// in the form the programs render becomes a fixed-offset value.
types::Result<ResidentTemporalValue> cpu_scalar_to_resident_temporal(const types::ScalarValue& value);

// The value every row reads from a constant source: the evaluation each run
// makes, and the evaluator a built request keeps the values of.
types::Result<ResidentTemporalArithmeticConstant> cpu_temporal_arithmetic_constant(
    const ResidentTemporalValueInvocation& invocation);

types::Result<ResidentTemporalArithmeticResult> execute_cpu_temporal_arithmetic(
    const ResidentReference& image, const ResidentTemporalArithmeticRequest& request,
    const types::CancellationToken& cancel);
// The same run of a request the caller has validated. `constants`, when not
// empty, are the constant sources' values `cpu_temporal_arithmetic_constant`
// gave for this request's sources (one a source).
types::Result<ResidentTemporalArithmeticResult> execute_validated_cpu_temporal_arithmetic(
    const ResidentReference& image, const ResidentTemporalArithmeticRequest& request,
    const types::CancellationToken& cancel, std::span<const ResidentTemporalArithmeticConstant> constants = {});

class CpuBackend;

// `CpuBackend::execute_temporal_arithmetic_program` of a built request,
// which `build` validated and nothing can have changed since: every step but
// the request's validation (the image's generation, the scratch, the run).
types::Result<ResidentTemporalArithmeticResult> execute_built_temporal_arithmetic_program(
    const CpuBackend& backend, const BuiltResidentTemporalArithmeticRequest& request,
    const types::CancellationToken& cancel);

}  // namespace qv::execution
