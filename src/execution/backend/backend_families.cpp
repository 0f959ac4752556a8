// The defaults of a backend without the CPU reference families: every
// question answers no, and a request that arrives anyway is refused as a
// shape this backend cannot run (GpuAdmissionFailure), so the host answers.

#include <fmt/format.h>

#include "execution/backend/execution_backend.h"
#include "execution/backend/resident_boolean.h"
#include "execution/backend/resident_create_node.h"
#include "execution/backend/resident_delete.h"
#include "execution/backend/resident_merge.h"
#include "execution/backend/resident_merge_answer.h"
#include "execution/backend/resident_mutation.h"
#include "execution/backend/resident_nullable_relation.h"
#include "execution/backend/resident_pattern.h"
#include "execution/backend/resident_procedure_table.h"
#include "execution/backend/resident_quantifier.h"
#include "execution/backend/resident_range.h"
#include "execution/backend/resident_row.h"
#include "execution/backend/resident_row_create_lookups.h"
#include "execution/backend/resident_segmented.h"
#include "execution/backend/resident_temporal_arithmetic_publication.h"
#include "execution/backend/resident_to_boolean.h"

namespace qv::execution {
namespace {

types::Error lacks(std::string_view family) {
  return types::Error(types::ErrorCode::GpuAdmissionFailure,
                      fmt::format("execution backend lacks a native resident {} implementation", family));
}

}  // namespace

types::Result<ResidentPatternPredicateResult> ExecutionBackend::execute_pattern_predicate(
    const ResidentPatternPredicateRequest&, const types::CancellationToken&) const {
  return std::unexpected(lacks("pattern predicate"));
}
types::Result<ResidentPatternCountResult> ExecutionBackend::execute_pattern_count(
    const ResidentPatternCountRequest&, const types::CancellationToken&) const {
  return std::unexpected(lacks("pattern count"));
}
types::Result<ResidentPatternPairPredicateResult> ExecutionBackend::execute_pattern_predicate_pairs(
    const ResidentPatternPairPredicateRequest&, const types::CancellationToken&) const {
  return std::unexpected(lacks("pattern pair predicate"));
}
types::Result<ResidentQuantifierProgramResult> ExecutionBackend::execute_quantifier_program(
    const ResidentQuantifierProgramRequest&, const types::CancellationToken&) const {
  return std::unexpected(lacks("quantifier program"));
}
types::Result<ResidentRowProgramResultParts> ExecutionBackend::execute_row_program(
    const ResidentRowProgramRequest&, const types::CancellationToken&) const {
  return std::unexpected(lacks("row program"));
}
types::Result<ResidentNullableRelationResult> ExecutionBackend::execute_nullable_relation(
    const ResidentNullableRelationRequest&, const types::CancellationToken&) const {
  return std::unexpected(lacks("nullable relation"));
}
types::Result<std::vector<ResidentBooleanValue>> ExecutionBackend::execute_to_boolean(
    const ResidentToBooleanRequest&, const types::CancellationToken&) const {
  return std::unexpected(lacks("toBoolean"));
}
types::Result<ResidentBooleanProgramResult> ExecutionBackend::execute_boolean_program(
    const ResidentBooleanProgramRequest&, const types::CancellationToken&) const {
  return std::unexpected(lacks("Boolean program"));
}
types::Result<ResidentBooleanProgramResult> ExecutionBackend::execute_boolean_aggregate_program(
    const ResidentBooleanAggregateProgramRequest&, const types::CancellationToken&) const {
  return std::unexpected(lacks("Boolean aggregate program"));
}
types::Result<ResidentSegmentedAggregationResult> ExecutionBackend::execute_segmented_aggregation(
    const ResidentSegmentedAggregationRequest&, const types::CancellationToken&) const {
  return std::unexpected(lacks("segmented aggregation"));
}
types::Result<ResidentSegmentedAggregationResult> ExecutionBackend::execute_segmented_aggregation(
    const ResidentSegmentedAggregationRequest& request, const ResidentSegmentedRequestDigest&,
    const types::CancellationToken& cancel) const {
  return execute_segmented_aggregation(request, cancel);
}
types::Result<ResidentProcedureTableSelected> ExecutionBackend::execute_procedure_table(
    const ResidentProcedureTableSelection&, const types::CancellationToken&) const {
  return std::unexpected(lacks("procedure table"));
}
types::Result<std::vector<std::int64_t>> ExecutionBackend::execute_range_program(
    const ResidentRangeProgramRequest&, const types::CancellationToken&) const {
  return std::unexpected(lacks("range program"));
}
types::Result<ResidentTemporalArithmeticResult> ExecutionBackend::execute_built_temporal_arithmetic_program(
    const BuiltResidentTemporalArithmeticRequest&, const types::CancellationToken&) const {
  return std::unexpected(lacks("temporal arithmetic program"));
}

std::shared_ptr<const ResidentReference> ExecutionBackend::reference_image(const types::ProjectId&) const { return {}; }

types::Result<ResidentRowCreateLookups> ExecutionBackend::row_create_lookups(const ResidentReference&,
                                                                             const ResidentRowCreateProgram&,
                                                                             const ResidentRowMutationInputs&,
                                                                             std::uint8_t,
                                                                             const types::CancellationToken&) const {
  return std::unexpected(lacks("row mutation"));
}
types::Result<ResidentRowMutationResult> ExecutionBackend::execute_row_mutation(const CheckedRowMutationRequest&,
                                                                                const ResidentReference&,
                                                                                const types::CancellationToken&,
                                                                                const ResidentRowCreateLookups*) const {
  return std::unexpected(lacks("row mutation"));
}
types::Result<void> ExecutionBackend::execute_create_node(const ResidentReference&, const ResidentCreateNodeRequest&,
                                                          const std::array<std::uint8_t, 32>&, std::uint64_t,
                                                          const types::CancellationToken&,
                                                          ResidentCreateNodeResult&) const {
  return std::unexpected(lacks("CREATE"));
}
types::Result<ResidentDeleteResult> ExecutionBackend::execute_delete_pipeline(const ResidentDeleteRequest&,
                                                                              const types::CancellationToken&) const {
  return std::unexpected(lacks("DELETE"));
}
types::Result<std::vector<std::optional<std::int64_t>>> ExecutionBackend::delete_selected_integers(
    const ResidentDeleteRequest&, const ResidentDeleteIntegerSource&, const types::CancellationToken&) const {
  return std::unexpected(lacks("DELETE"));
}
types::Result<std::vector<std::uint64_t>> ExecutionBackend::delete_selected_node_ids(
    const ResidentDeleteRequest&, const types::CancellationToken&) const {
  return std::unexpected(lacks("DELETE"));
}
types::Result<ResidentMergeAnswer> ExecutionBackend::execute_merge(const ResidentMergeRequest&, const ResidentMergeAsk&,
                                                                   const types::CancellationToken&) const {
  return std::unexpected(lacks("MERGE"));
}
types::Result<bool> ExecutionBackend::compact_project(ResidentProjectImage) { return false; }
types::Result<bool> ExecutionBackend::stage_compaction(const ResidentProjectImage&) { return true; }
void ExecutionBackend::discard_staged_compaction(const types::ProjectId&) {}
std::chrono::milliseconds ExecutionBackend::compaction_pause() const { return std::chrono::milliseconds{0}; }

}  // namespace qv::execution
