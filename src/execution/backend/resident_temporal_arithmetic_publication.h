#pragma once

// Publication of a temporal arithmetic result for the caller that ran the
// request on an in-process backend.

#include "execution/backend/resident_temporal_arithmetic.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "types/value.h"

namespace qv::execution {

// A request `ResidentTemporalArithmeticRequest::build` made and validated,
// held behind a pointer to const so that nothing can change it: a backend in
// this process that runs it need not validate it again. A moved-from one
// holds nothing, and running it fails.
class BuiltResidentTemporalArithmeticRequest {
 public:
  // With `evaluate`, the constant sources are evaluated once here and the
  // values kept beside the request (none kept where one fails).
  static types::Result<BuiltResidentTemporalArithmeticRequest> build(
      ResidentTemporalArithmeticGeneration generation, ResidentExecutionId execution, types::LayerMask layers,
      std::vector<ResidentTemporalArithmeticScan> scans, std::vector<ResidentTemporalArithmeticSource> sources,
      std::vector<ResidentTemporalArithmeticInstruction> instructions,
      std::vector<ResidentTemporalArithmeticOutput> outputs, ResidentTemporalArithmeticCapacities capacities,
      std::uint64_t first_obligation, ResidentTemporalArithmeticConstantEvaluator evaluate = nullptr,
      ResidentTemporalArithmeticRows rows = {});
  // The request of `kept`'s program with a run's own stamps: the generation,
  // the execution id, the node slots and row capacity, the obligations
  // numbered from `first_obligation`, and `clock` in the constant sources at
  // `clock_sources` (each one of `kept`'s statement-clock constants). It is
  // the request `build` gives for the same program and stamps, fingerprint
  // included; of the program's rules, which `kept` passed, only those a
  // stamp can break are checked again. `kept`'s constant values travel
  // along; the clock sources' are evaluated again.
  // `recycled`, when it is an earlier restamp of `kept` that nothing else
  // holds, is stamped in place instead of copying `kept`'s program.
  static types::Result<BuiltResidentTemporalArithmeticRequest> restamp(
      const BuiltResidentTemporalArithmeticRequest& kept, ResidentTemporalArithmeticGeneration generation,
      ResidentExecutionId execution, std::uint32_t node_slots, std::uint32_t maximum_rows,
      std::uint64_t first_obligation, std::span<const std::size_t> clock_sources, temporal_input::Current clock,
      BuiltResidentTemporalArithmeticRequest* recycled = nullptr);
  // None for a moved-from one.
  const ResidentTemporalArithmeticRequest* get() const noexcept { return request_.get(); }
  // One a source, read for the constant sources only; empty when they were
  // not evaluated (the run evaluates them).
  std::span<const ResidentTemporalArithmeticConstant> constants() const noexcept {
    return constants_ ? std::span<const ResidentTemporalArithmeticConstant>(*constants_)
                      : std::span<const ResidentTemporalArithmeticConstant>();
  }

 private:
  using Constants = std::vector<ResidentTemporalArithmeticConstant>;
  BuiltResidentTemporalArithmeticRequest(std::shared_ptr<const ResidentTemporalArithmeticRequest> request,
                                         std::shared_ptr<const Constants> constants,
                                         ResidentTemporalArithmeticConstantEvaluator evaluate,
                                         std::shared_ptr<const ResidentTemporalArithmeticRequest> origin)
      : request_(std::move(request)),
        constants_(std::move(constants)),
        evaluate_(evaluate),
        origin_(std::move(origin)) {}
  std::shared_ptr<const ResidentTemporalArithmeticRequest> request_;
  std::shared_ptr<const Constants> constants_;
  ResidentTemporalArithmeticConstantEvaluator evaluate_ = nullptr;
  // The kept request this one is a restamp of; none for a built one.
  std::shared_ptr<const ResidentTemporalArithmeticRequest> origin_;
};

// The checks of `validate_temporal_arithmetic_for_publication` for a request
// the backend that ran it validated, unchanged since (the backend holds it
// by const reference): validating that request again could not fail, and
// costs two passes and a fingerprint on every run.
types::Result<ValidatedResidentTemporalArithmeticResult> validate_temporal_arithmetic_result_of_validated_request(
    ResidentTemporalArithmeticResult result, const ResidentTemporalArithmeticRequest& request,
    std::uint8_t backend_kind);

}  // namespace qv::execution
