#pragma once

// Publication of a temporal arithmetic result for the caller that ran the
// request on an in-process backend.

#include "execution/backend/resident_temporal_arithmetic.h"

namespace qv::execution {

// The checks of `validate_temporal_arithmetic_for_publication` for a request
// the backend that ran it validated, unchanged since (the backend holds it
// by const reference): validating that request again could not fail, and
// costs two passes and a fingerprint on every run.
types::Result<ValidatedResidentTemporalArithmeticResult> validate_temporal_arithmetic_result_of_validated_request(
    ResidentTemporalArithmeticResult result, const ResidentTemporalArithmeticRequest& request,
    std::uint8_t backend_kind);

}  // namespace qv::execution
