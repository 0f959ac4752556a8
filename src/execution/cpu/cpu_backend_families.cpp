// The CPU backend's program families: each runs the reference executor of
// its header over this backend.

#include <algorithm>
#include <optional>

#include "execution/backend/resident_bound_merge_payload.h"
#include "execution/backend/resident_merge_answer.h"
#include "execution/backend/resident_row.h"
#include "execution/backend/resident_temporal_arithmetic_publication.h"
#include "execution/cpu/cpu_backend.h"
#include "execution/cpu/cpu_boolean_backend.h"
#include "execution/cpu/cpu_compaction.h"
#include "execution/cpu/cpu_create_node.h"
#include "execution/cpu/cpu_delete.h"
#include "execution/cpu/cpu_merge.h"
#include "execution/cpu/cpu_mutation.h"
#include "execution/cpu/cpu_nullable_relation.h"
#include "execution/cpu/cpu_pattern.h"
#include "execution/cpu/cpu_quantifier.h"
#include "execution/cpu/cpu_range_backend.h"
#include "execution/cpu/cpu_row_loader.h"
#include "execution/cpu/cpu_segmented.h"
#include "execution/cpu/cpu_temporal_arithmetic.h"
#include "execution/cpu/cpu_to_boolean_backend.h"
#include "execution/cpu/cpu_write_entry.h"

namespace qv::execution {

using types::CancellationToken;
using types::Result;

Result<ResidentPatternPredicateResult> CpuBackend::execute_pattern_predicate(
    const ResidentPatternPredicateRequest& request, const CancellationToken& cancel) const {
  return execute_cpu_pattern_predicate(*this, request, cancel);
}
Result<ResidentPatternCountResult> CpuBackend::execute_pattern_count(const ResidentPatternCountRequest& request,
                                                                     const CancellationToken& cancel) const {
  return execute_cpu_pattern_count(*this, request, cancel);
}
Result<ResidentPatternPairPredicateResult> CpuBackend::execute_pattern_predicate_pairs(
    const ResidentPatternPairPredicateRequest& request, const CancellationToken& cancel) const {
  return execute_cpu_pattern_pair_predicate(*this, request, cancel);
}
Result<ResidentQuantifierProgramResult> CpuBackend::execute_quantifier_program(
    const ResidentQuantifierProgramRequest& request, const CancellationToken& cancel) const {
  return execute_cpu_backend_quantifier_program(*this, request, cancel);
}
Result<ResidentRowProgramResultParts> CpuBackend::execute_row_program(const ResidentRowProgramRequest& request,
                                                                      const CancellationToken& cancel) const {
  return execute_cpu_row_program(*this, request, cancel);
}
Result<ResidentNullableRelationResult> CpuBackend::execute_nullable_relation(
    const ResidentNullableRelationRequest& request, const CancellationToken& cancel) const {
  return ::qv::execution::execute_nullable_relation(*this, request, cancel);
}
Result<std::vector<ResidentBooleanValue>> CpuBackend::execute_to_boolean(const ResidentToBooleanRequest& request,
                                                                         const CancellationToken& cancel) const {
  return ::qv::execution::execute_to_boolean(*this, request, cancel);
}
Result<ResidentBooleanProgramResult> CpuBackend::execute_boolean_program(const ResidentBooleanProgramRequest& request,
                                                                         const CancellationToken& cancel) const {
  return execute_cpu_boolean_backend_program(*this, request, cancel);
}
Result<ResidentBooleanProgramResult> CpuBackend::execute_boolean_aggregate_program(
    const ResidentBooleanAggregateProgramRequest& request, const CancellationToken& cancel) const {
  return execute_cpu_boolean_aggregate_backend_program(*this, request, cancel);
}
Result<ResidentSegmentedAggregationResult> CpuBackend::execute_segmented_aggregation(
    const ResidentSegmentedAggregationRequest& request, const CancellationToken& cancel) const {
  return execute_cpu_backend_segmented_aggregation(*this, request, cancel);
}
Result<ResidentSegmentedAggregationResult> CpuBackend::execute_segmented_aggregation(
    const ResidentSegmentedAggregationRequest& request, const ResidentSegmentedRequestDigest& digest,
    const CancellationToken& cancel) const {
  return execute_cpu_backend_segmented_aggregation(*this, request, cancel, &digest);
}
Result<std::vector<std::int64_t>> CpuBackend::execute_range_program(const ResidentRangeProgramRequest& request,
                                                                    const CancellationToken& cancel) const {
  return execute_cpu_range_backend_program(*this, request, cancel);
}
Result<ResidentTemporalArithmeticResult> CpuBackend::execute_built_temporal_arithmetic_program(
    const BuiltResidentTemporalArithmeticRequest& request, const CancellationToken& cancel) const {
  return ::qv::execution::execute_built_temporal_arithmetic_program(*this, request, cancel);
}

ResidentTemporalArithmeticConstantEvaluator CpuBackend::temporal_arithmetic_constants() const {
  return cpu_temporal_arithmetic_constant;
}

Result<ResidentRowCreateLookups> CpuBackend::row_create_lookups(const ResidentReference& image,
                                                                const ResidentRowCreateProgram& program,
                                                                const ResidentRowMutationInputs& inputs,
                                                                std::uint8_t read_layers,
                                                                const CancellationToken& cancel) const {
  return make_cpu_row_create_lookups(image, program, inputs, read_layers, cancel);
}
Result<ResidentRowMutationResult> CpuBackend::execute_row_mutation(const CheckedRowMutationRequest& request,
                                                                   const ResidentReference& image,
                                                                   const CancellationToken& cancel,
                                                                   const ResidentRowCreateLookups* lookups) const {
  return execute_cpu_row_mutation(*this, request, image, cancel, lookups);
}
Result<void> CpuBackend::execute_create_node(const ResidentReference& image, const ResidentCreateNodeRequest& request,
                                             const std::array<std::uint8_t, 32>& fingerprint,
                                             std::uint64_t scratch_bytes, const CancellationToken& cancel,
                                             ResidentCreateNodeResult& out) const {
  return execute_cpu_create_node_request(*this, image, request, fingerprint, scratch_bytes, cancel, out);
}
Result<ResidentDeleteResult> CpuBackend::execute_delete_pipeline(const ResidentDeleteRequest& request,
                                                                 const CancellationToken& cancel) const {
  return execute_cpu_delete_pipeline(*this, request, cancel);
}
Result<std::vector<std::optional<std::int64_t>>> CpuBackend::delete_selected_integers(
    const ResidentDeleteRequest& request, const ResidentDeleteIntegerSource& source,
    const CancellationToken& cancel) const {
  return cpu_delete_selected_integers(*this, request, source, cancel);
}
Result<std::vector<std::uint64_t>> CpuBackend::delete_selected_node_ids(const ResidentDeleteRequest& request,
                                                                        const CancellationToken& cancel) const {
  return cpu_delete_selected_node_ids(*this, request, cancel);
}
Result<ResidentMergeAnswer> CpuBackend::execute_merge(const ResidentMergeRequest& request, const ResidentMergeAsk& ask,
                                                      const CancellationToken& cancel) const {
  ResidentMergeAnswer out;
  out.result = QV_TRY(execute_cpu_merge(*this, request, cancel));
  if (!ask.payload) return out;
  // A DETACH reads what it deletes with a node from the image the run read.
  std::optional<CpuWriteImage> image;
  if (std::any_of(ask.deletes.begin(), ask.deletes.end(), [](const auto& d) { return d.detach; }))
    image = QV_TRY(cpu_write_image_at(*this, request.generation(), "MERGE", cancel,
                                      [](const ResidentReference&) -> Result<std::uint64_t> { return 0; }));
  if (image) out.walks.emplace(image->resident);
  out.lift = QV_TRY(bound_merge::ResidentHeldLift::make(request, ask.deletes));
  out.payload = QV_TRY(bound_merge::lift_merge_result(request, out.lift->lift(), out.result, ask.later_writes,
                                                      image ? image->resident.get() : nullptr,
                                                      out.walks ? &*out.walks : nullptr));
  return out;
}
Result<bool> CpuBackend::compact_project(ResidentProjectImage image) {
  return compact_cpu_project(*this, std::move(image));
}

}  // namespace qv::execution
