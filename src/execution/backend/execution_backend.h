#pragma once
// The one contract between the query side and an execution device. The
// operations appear in their fixed order; families whose request and result
// records are not part of this library yet join with those records.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "execution/backend/backend_kind.h"
#include "execution/backend/graph_procedures.h"
#include "execution/backend/memory_governor.h"
#include "execution/backend/resident_delta.h"
#include "execution/backend/resident_image.h"
#include "execution/backend/resident_operators.h"
#include "execution/backend/resident_pipeline.h"
#include "execution/backend/resident_vectors.h"
#include "graph/index/vector/ivfpq_config.h"
#include "execution/backend/resident_records.h"
#include "execution/backend/resident_scalar.h"
#include "execution/backend/resident_temporal_arithmetic.h"
#include "execution/backend/resident_temporal_value.h"
#include "execution/backend/resident_variable_path.h"
#include "graph/index/vector/vector_shared.h"
#include "graph/index/vector/vector_types.h"
#include "graph/store/shared_backing.h"
#include "graph/temporal/canonical.h"
#include "types/error.h"
#include "types/execution_context.h"
#include "types/layer_mask.h"

namespace qv::execution {

// Records of the program families below; their headers are included where
// a request is built or a result read.
struct ResidentReference;
class ResidentRowCreateLookups;
class CheckedRowMutationRequest;
class BuiltResidentTemporalArithmeticRequest;
enum class ResidentBooleanValue : std::uint8_t;
struct ResidentBooleanAggregateProgramRequest;
struct ResidentBooleanProgramRequest;
struct ResidentBooleanProgramResult;
struct ResidentCreateNodeRequest;
struct ResidentCreateNodeResult;
struct ResidentDeleteIntegerSource;
struct ResidentDeleteRequest;
struct ResidentDeleteResult;
struct ResidentMergeRequest;
struct ResidentMergeAnswer;
struct ResidentMergeAsk;
struct ResidentNullableRelationRequest;
struct ResidentNullableRelationResult;
struct ResidentPatternCountRequest;
struct ResidentPatternCountResult;
struct ResidentPatternPairPredicateRequest;
struct ResidentPatternPairPredicateResult;
struct ResidentPatternPredicateRequest;
struct ResidentPatternPredicateResult;
struct ResidentQuantifierProgramRequest;
struct ResidentQuantifierProgramResult;
struct ResidentProcedureTableSelection;
struct ResidentProcedureTableSelected;
struct ResidentRangeProgramRequest;
struct ResidentRowCreateProgram;
struct ResidentRowMutationInputs;
struct ResidentRowMutationResult;
struct ResidentRowProgramRequest;
struct ResidentRowProgramResultParts;
struct ResidentSegmentedAggregationRequest;
struct ResidentSegmentedAggregationResult;
class ResidentSegmentedRequestDigest;
struct ResidentToBooleanRequest;

// A resident project's columns as a backend keeps them in memory it shares
// with the host; each part shares the buffers, so the host can read them in
// place of its own copies.
struct ProjectSharedBacking {
  std::vector<graph::TemporalCanonicalColumn> temporal_columns;
  std::vector<graph::SharedVectorBacking> vectors;
  graph::GraphSharedBacking graph;
};

class ExecutionBackend {
 public:
  virtual ~ExecutionBackend() = default;

  // 0
  virtual BackendKind kind() const = 0;
  // 1: trains and encodes an approximate index over the column's active
  // vectors, admitting the build's staging and scratch bytes first.
  virtual types::Result<graph::IvfPqIndex> build_ivf_pq(const graph::VectorIndex& column,
                                                        const graph::IvfPqConfig& config,
                                                        const types::CancellationToken& cancel) const = 0;
  // 2: bytes of query scratch the governor could still admit.
  virtual std::uint64_t available_query_scratch_bytes() const = 0;
  // 3: admits scratch on the backend's governor; callers also count host-side
  // buffers against the device budget with it.
  virtual types::Result<ScratchReservation> reserve_query_scratch(std::uint64_t bytes) const = 0;
  // 4: accounted resident bytes of the project's image.
  virtual std::optional<std::uint64_t> resident_project_bytes(const types::ProjectId& project) const = 0;
  // 5: none when the project is not resident or its image shares no memory
  // with the host.
  virtual std::optional<ProjectSharedBacking> shared_project_backing(const types::ProjectId& project) const = 0;

  // Residency. The operations that change it take the backend exclusively;
  // the others read a consistent set of residents.
  // 6: a backend holding only this project's current image and a pin of the
  // governor's current generation; later changes of the owner do not reach it.
  virtual types::Result<std::unique_ptr<ExecutionBackend>> pin_project(const types::ProjectId& project) const = 0;
  // 7
  virtual types::Result<void> admit_project(ResidentProjectImage image) = 0;
  // 8: a project id twice is an error; on any failure the previous images stay.
  virtual types::Result<void> replace_all_projects(std::vector<ResidentProjectImage> images) = 0;
  // 9
  virtual types::Result<void> apply_project_delta(ResidentProjectDelta delta) = 0;
  // 10
  virtual types::Result<void> apply_project_delta_exclusive(ResidentProjectDelta delta) = 0;
  // Consecutive deltas of one project, in order, as 9 would apply them one
  // after another; the bookmarks must rise from the image's own, which the
  // bookmark the backend reports may have passed meanwhile. A backend may
  // apply them as one change (all or none). What is taken leaves `deltas`:
  // after a failure it holds the deltas nothing was laid on from (empty when
  // the failure came after they were taken), which may be retried. This one
  // applies them in turn and stops at the first failure.
  virtual types::Result<void> apply_project_deltas(std::vector<ResidentProjectDelta>& deltas) {
    std::vector<ResidentProjectDelta> taken = std::move(deltas);
    deltas.clear();
    for (ResidentProjectDelta& delta : taken) QV_CHECK(apply_project_delta(std::move(delta)));
    return {};
  }
  // 11: lays a statement's uncommitted changes over a pinned image without
  // changing the bookmark it reports.
  virtual types::Result<void> apply_project_overlay(ResidentProjectDelta delta) = 0;
  // 12: kept under the nil project id.
  virtual types::Result<void> admit_graph(types::Rc<graph::GraphSnapshot> snapshot) = 0;
  // 13: absent projects are not an error.
  virtual types::Result<void> evict_project(const types::ProjectId& project) = 0;
  // 14
  virtual void advance_bookmark(types::Bookmark bookmark) = 0;
  // 15
  virtual std::optional<std::uint64_t> resident_revision() const = 0;
  // 16
  virtual std::optional<std::uint64_t> resident_graph_revision(const types::ProjectId& project) const = 0;
  // 17
  virtual std::optional<types::Bookmark> resident_bookmark(const types::ProjectId& project) const = 0;

  // 18: live node rows in the mask carrying the label, ascending.
  virtual types::Result<std::vector<std::uint32_t>> scan_nodes(const types::ProjectId& project,
                                                               std::optional<types::LabelId> label,
                                                               types::LayerMask layers,
                                                               const types::CancellationToken& cancel) const = 0;
  // 19: node rows whose integer property compares true, ascending.
  virtual types::Result<std::vector<std::uint32_t>> filter_node_i64(const types::ProjectId& project,
                                                                    types::PropertyId property, CompareOp op,
                                                                    std::int64_t constant,
                                                                    const types::CancellationToken& cancel) const = 0;
  // 20-23: adjacency of every source, in source order; the bounded forms
  // emit at most `limit` triples.
  virtual types::Result<std::vector<ResidentTriple>> expand_project_out(
      const types::ProjectId& project, std::span<const std::uint32_t> sources,
      const types::CancellationToken& cancel) const = 0;
  virtual types::Result<std::vector<ResidentTriple>> expand_project_in(
      const types::ProjectId& project, std::span<const std::uint32_t> sources,
      const types::CancellationToken& cancel) const = 0;
  virtual types::Result<std::vector<ResidentTriple>> expand_project_out_bounded(
      const types::ProjectId& project, std::span<const std::uint32_t> sources, std::uint64_t limit,
      const types::CancellationToken& cancel) const = 0;
  virtual types::Result<std::vector<ResidentTriple>> expand_project_in_bounded(
      const types::ProjectId& project, std::span<const std::uint32_t> sources, std::uint64_t limit,
      const types::CancellationToken& cancel) const = 0;
  // 24: ascending, unique intersection under a row budget.
  virtual types::Result<std::vector<std::uint32_t>> intersect_sorted_node_sets(
      const ResidentMultiwayIntersectionRequest& request, const types::CancellationToken& cancel) const = 0;
  // 25: exact nearest-vector search over a resident vector column.
  virtual types::Result<ResidentVectorSearchResult> search_vectors(const ResidentVectorQuery& query,
                                                                   const types::CancellationToken& cancel) const = 0;
  // 26: the ORDER BY permutation, truncated to the limit.
  virtual types::Result<std::vector<std::uint32_t>> sort_rows(const ResidentSortRequest& request,
                                                              const types::CancellationToken& cancel) const = 0;
  // 27
  virtual types::Result<std::vector<ResidentJoinPair>> join_node_i64(const ResidentIntegerJoinRequest& request,
                                                                     const types::CancellationToken& cancel) const = 0;
  // 28
  virtual types::Result<std::vector<ResidentGroup>> group_node_i64(const ResidentIntegerGroupRequest& request,
                                                                   const types::CancellationToken& cancel) const = 0;

  // Node pipelines. The dispatcher asks the supports_native_ question of a
  // family before it tries that family's compiler; every answer is validated
  // with the family's result check before it is published. A backend that
  // has no such family keeps these defaults: it says no, and refuses the
  // request as a shape it cannot run (GpuAdmissionFailure).
  virtual bool supports_native_node_pipeline() const { return false; }
  virtual bool supports_native_node_group_pipeline() const { return false; }
  virtual bool supports_native_temporal_pipeline() const { return false; }
  virtual bool supports_native_variable_path() const { return false; }
  // 40: the rows of one fused read.
  virtual types::Result<ResidentNodePipelineResult> execute_node_pipeline(const ResidentNodePipelineRequest& request,
                                                                          const types::CancellationToken& cancel) const;
  // 41: the groups of one aggregating read, in key order (null key first).
  virtual types::Result<std::vector<ResidentGroup>> execute_node_group_pipeline(
      const ResidentNodeGroupPipelineRequest& request, const types::CancellationToken& cancel) const;
  // 42: one group array per request, `first` first; stops at the first error.
  virtual types::Result<std::vector<std::vector<ResidentGroup>>> execute_node_group_pipelines(
      const ResidentNodeGroupPipelineRequest& first, std::span<const ResidentNodeGroupPipelineRequest> rest,
      const types::CancellationToken& cancel) const;
  // 43: the samples of one integer temporal property of the pipeline's rows.
  virtual types::Result<ResidentTemporalPipelineResult> execute_temporal_pipeline(
      const ResidentTemporalPipelineRequest& request, const types::CancellationToken& cancel) const;
  // 48: the path rows, final relation and receipts of one variable-length
  // path request over the project's resident image.
  virtual types::Result<ResidentVariablePathResult> execute_variable_path(const ResidentVariablePathRequest& request,
                                                                          const types::CancellationToken& cancel) const;

  // Value programs over constants; the same defaults as the node pipelines.
  virtual bool supports_native_scalar_program() const { return false; }
  // 44: the materialized cells of one scalar program, decoded and checked.
  virtual types::Result<ResidentScalarProgramResult> execute_scalar_program(
      const PreparedScalarProgram& program, const types::CancellationToken& cancel) const;
  virtual bool supports_native_temporal_value_program() const { return false; }
  // 45: the values of a temporal value program's outputs, in output order,
  // under a scratch reservation of the program's `scratch_bytes`.
  virtual types::Result<std::vector<ResidentTemporalValue>> execute_temporal_value_program(
      const ResidentTemporalValueProgramRequest& request, const types::CancellationToken& cancel) const;
  virtual bool supports_native_temporal_arithmetic_program() const { return false; }
  // 45: the columns of a temporal arithmetic program over the project's
  // resident image, under a scratch reservation of its `scratch_bytes`.
  virtual types::Result<ResidentTemporalArithmeticResult> execute_temporal_arithmetic_program(
      const ResidentTemporalArithmeticRequest& request, const types::CancellationToken& cancel) const;

  // The program families the CPU reference runs; the same defaults again.
  // A backend that answers true to a family's question runs its requests.
  virtual bool supports_native_pattern_predicate() const { return false; }
  // 44-46: the pattern programs: the visible nodes a condition holds for,
  // the counts of one path pattern, the pairs a pattern joins.
  virtual types::Result<ResidentPatternPredicateResult> execute_pattern_predicate(
      const ResidentPatternPredicateRequest& request, const types::CancellationToken& cancel) const;
  virtual types::Result<ResidentPatternCountResult> execute_pattern_count(const ResidentPatternCountRequest& request,
                                                                          const types::CancellationToken& cancel) const;
  virtual types::Result<ResidentPatternPairPredicateResult> execute_pattern_predicate_pairs(
      const ResidentPatternPairPredicateRequest& request, const types::CancellationToken& cancel) const;
  virtual bool supports_native_quantifier_program() const { return false; }
  // 37
  virtual types::Result<ResidentQuantifierProgramResult> execute_quantifier_program(
      const ResidentQuantifierProgramRequest& request, const types::CancellationToken& cancel) const;
  virtual bool supports_native_row_program() const { return false; }
  // 34: the typed row program's rows, scratch and receipts.
  virtual types::Result<ResidentRowProgramResultParts> execute_row_program(
      const ResidentRowProgramRequest& request, const types::CancellationToken& cancel) const;
  virtual bool supports_native_nullable_relation() const { return false; }
  // 43
  virtual types::Result<ResidentNullableRelationResult> execute_nullable_relation(
      const ResidentNullableRelationRequest& request, const types::CancellationToken& cancel) const;
  virtual bool supports_native_to_boolean() const { return false; }
  // 50: one value per input, in input order.
  virtual types::Result<std::vector<ResidentBooleanValue>> execute_to_boolean(
      const ResidentToBooleanRequest& request, const types::CancellationToken& cancel) const;
  virtual bool supports_native_boolean_program() const { return false; }
  // 56
  virtual types::Result<ResidentBooleanProgramResult> execute_boolean_program(
      const ResidentBooleanProgramRequest& request, const types::CancellationToken& cancel) const;
  virtual bool supports_native_boolean_aggregate_program() const { return false; }
  // 60
  virtual types::Result<ResidentBooleanProgramResult> execute_boolean_aggregate_program(
      const ResidentBooleanAggregateProgramRequest& request, const types::CancellationToken& cancel) const;
  virtual bool supports_native_segmented_aggregation() const { return false; }
  // 62
  virtual types::Result<ResidentSegmentedAggregationResult> execute_segmented_aggregation(
      const ResidentSegmentedAggregationRequest& request, const types::CancellationToken& cancel) const;
  // The same with the request's fingerprint taken by the caller, put in the
  // result in place of hashing the request again.
  virtual types::Result<ResidentSegmentedAggregationResult> execute_segmented_aggregation(
      const ResidentSegmentedAggregationRequest& request, const ResidentSegmentedRequestDigest& digest,
      const types::CancellationToken& cancel) const;
  // 63: the selection itself runs beside the procedure's table, under this
  // backend's scratch admission.
  virtual bool supports_native_procedure_table() const { return false; }
  // The selection on a device of the backend's own; the CPU backend's runs
  // beside the table and never comes here.
  virtual types::Result<ResidentProcedureTableSelected> execute_procedure_table(
      const ResidentProcedureTableSelection& request, const types::CancellationToken& cancel) const;
  virtual bool supports_native_range_program() const { return false; }
  // 66: the range's values, in order.
  virtual types::Result<std::vector<std::int64_t>> execute_range_program(const ResidentRangeProgramRequest& request,
                                                                         const types::CancellationToken& cancel) const;
  // 54 for a request `build` validated and nothing changed since: run
  // without validating it again.
  virtual types::Result<ResidentTemporalArithmeticResult> execute_built_temporal_arithmetic_program(
      const BuiltResidentTemporalArithmeticRequest& request, const types::CancellationToken& cancel) const;
  // The evaluation of a temporal arithmetic program's constant sources that
  // a built request keeps the values of; none where the run evaluates them.
  virtual ResidentTemporalArithmeticConstantEvaluator temporal_arithmetic_constants() const { return nullptr; }

  // The write families. Their compilers read the project's image in the CPU
  // reference form (`reference_image`) and hand the run the image they read;
  // a backend without that form answers none and false, and the host writes.
  virtual std::shared_ptr<const ResidentReference> reference_image(const types::ProjectId& project) const;
  // The governor that admits the reference programs' scratch; null with no
  // reference image.
  virtual const DeviceMemoryGovernor* reference_governor() const { return nullptr; }
  virtual bool supports_native_row_mutation() const { return false; }
  virtual bool supports_native_create_node() const { return false; }
  virtual bool supports_native_delete() const { return false; }
  virtual bool supports_native_merge() const { return false; }
  virtual bool supports_native_node_mutation() const { return false; }
  // The image a node pipeline's mutation program is compiled against and
  // reads: the reference form where the backend runs such programs.
  virtual std::shared_ptr<const ResidentReference> node_mutation_image(const types::ProjectId& project) const {
    return reference_image(project);
  }
  // The image a CREATE of nodes is checked and run against: the reference
  // form where the backend keeps one for its write programs (a backend may
  // run them without offering that form to the read families).
  virtual std::shared_ptr<const ResidentReference> create_node_image(const types::ProjectId& project) const {
    return reference_image(project);
  }
  // The image a DELETE is built against: the reference form where the
  // backend runs such programs.
  virtual std::shared_ptr<const ResidentReference> delete_image(const types::ProjectId& project) const {
    return reference_governor() ? reference_image(project) : nullptr;
  }
  // The image a row CREATE is built and run against: the reference form
  // where the backend runs such programs.
  virtual std::shared_ptr<const ResidentReference> row_mutation_image(const types::ProjectId& project) const {
    return reference_image(project);
  }
  // The keyed lookups of a row CREATE program's MATCHes over `image`, the
  // image its request is built against: they size the request, and a run
  // over the same image takes them.
  virtual types::Result<ResidentRowCreateLookups> row_create_lookups(const ResidentReference& image,
                                                                     const ResidentRowCreateProgram& program,
                                                                     const ResidentRowMutationInputs& inputs,
                                                                     std::uint8_t read_layers,
                                                                     const types::CancellationToken& cancel) const;
  // 31: a checked row CREATE over `image`, the image the request was built
  // against, with the keyed lookups made over it (may be null).
  virtual types::Result<ResidentRowMutationResult> execute_row_mutation(const CheckedRowMutationRequest& request,
                                                                        const ResidentReference& image,
                                                                        const types::CancellationToken& cancel,
                                                                        const ResidentRowCreateLookups* lookups) const;
  // 33: a validated request, unchanged since, over `image`; the answer
  // goes into `out`.
  virtual types::Result<void> execute_create_node(const ResidentReference& image,
                                                  const ResidentCreateNodeRequest& request,
                                                  const std::array<std::uint8_t, 32>& fingerprint,
                                                  std::uint64_t scratch_bytes, const types::CancellationToken& cancel,
                                                  ResidentCreateNodeResult& out) const;
  // 30
  virtual types::Result<ResidentDeleteResult> execute_delete_pipeline(const ResidentDeleteRequest& request,
                                                                      const types::CancellationToken& cancel) const;
  // The integer `source` of every row the request's selection keeps, and
  // the node id of each, in selection order: a DELETE's paging reads them.
  virtual types::Result<std::vector<std::optional<std::int64_t>>> delete_selected_integers(
      const ResidentDeleteRequest& request, const ResidentDeleteIntegerSource& source,
      const types::CancellationToken& cancel) const;
  virtual types::Result<std::vector<std::uint64_t>> delete_selected_node_ids(
      const ResidentDeleteRequest& request, const types::CancellationToken& cancel) const;
  // The answer (resident_merge_answer.h) carries the run said as the
  // body's payload where `ask` wants it.
  virtual types::Result<ResidentMergeAnswer> execute_merge(const ResidentMergeRequest& request,
                                                           const ResidentMergeAsk& ask,
                                                           const types::CancellationToken& cancel) const;
  // Folds a project's overlay of row changes into `image`, a newer capture;
  // false where this backend keeps no such overlay or cannot take it.
  virtual types::Result<bool> compact_project(ResidentProjectImage image);
  // Called with the capture before compact_project, under no exclusive
  // lock, so that work too slow to hold writers and readers back for is
  // done while they go on; compact_project then only publishes it. False:
  // nothing is to be compacted this time (no room to build beside the
  // published image). This backend stages nothing.
  virtual types::Result<bool> stage_compaction(const ResidentProjectImage& image);
  // Frees what stage_compaction kept when no compact_project follows.
  virtual void discard_staged_compaction(const types::ProjectId& project);
  // How long a project's writes must have paused before a compaction asked
  // for is staged, unless the writes laid on have doubled again meanwhile:
  // a backend whose fold is costly beside a load (a device upload) has
  // them wait; zero: each compaction is staged as soon as it is asked for.
  virtual std::chrono::milliseconds compaction_pause() const;

  // 70: a built-in graph procedure over the project's resident image.
  virtual types::Result<GraphProcedureResult> execute_graph_procedure(const GraphProcedureRequest& request,
                                                                      const types::CancellationToken& cancel) const = 0;

  // 71: positions of valid values that compare true with the constant.
  virtual types::Result<std::vector<std::uint32_t>> filter_i64(std::span<const std::int64_t> values,
                                                               std::span<const bool> validity, CompareOp op,
                                                               std::int64_t constant,
                                                               const types::CancellationToken& cancel) const = 0;
  // 72: outgoing expansion over the graph admitted by `admit_graph`.
  virtual types::Result<std::vector<ResidentTriple>> expand_out(std::span<const std::uint32_t> sources,
                                                                const types::CancellationToken& cancel) const = 0;
  // 73: squared Euclidean distance of every row of a row-major host matrix
  // to the query.
  virtual types::Result<std::vector<float>> exact_l2(std::span<const float> matrix, std::uint64_t rows,
                                                     std::uint64_t dimension, std::span<const float> query,
                                                     const types::CancellationToken& cancel) const = 0;
};

// The comparison of every integer predicate: stored value on the left.
constexpr bool compare_i64(std::int64_t lhs, CompareOp op, std::int64_t rhs) noexcept {
  switch (op) {
    case CompareOp::Eq: return lhs == rhs;
    case CompareOp::NotEq: return lhs != rhs;
    case CompareOp::Less: return lhs < rhs;
    case CompareOp::LessOrEqual: return lhs <= rhs;
    case CompareOp::Greater: return lhs > rhs;
    case CompareOp::GreaterOrEqual: return lhs >= rhs;
  }
  return false;
}

// "GPU operation cancelled" (Cancelled).
types::Error backend_cancelled();
// The check graph and path operators run between bounded steps: the token,
// then the deadline.
types::Result<void> ensure_graph_execution(const types::CancellationToken& cancel,
                                           std::optional<types::MonotonicInstant> deadline);
// Normalises a cosine query in place; other similarities leave it alone.
types::Result<void> prepare_vector_query(graph::Similarity similarity, std::span<float> query);
// The checks of a vector query against a column dimension.
types::Result<void> validate_vector_queries(const ResidentVectorQuery& query, std::uint64_t dimension);
// Decimal text to an integer by truncation toward zero; none when the text is
// not a decimal number or the integer does not fit.
std::optional<std::int64_t> parse_resident_decimal_i64(std::string_view text) noexcept;

// "project {} has no complete resident image" (GpuAdmissionFailure).
types::Error project_not_resident(const types::ProjectId& project);

// Builds the backend of `kind` (0 CPU, 1 Metal, anything else CUDA) over the
// governor. The ordinal is ignored for the CPU.
types::Result<std::unique_ptr<ExecutionBackend>> create_execution_backend_with_governor(std::uint32_t ordinal,
                                                                                        std::uint8_t kind,
                                                                                        DeviceMemoryGovernor governor);

}  // namespace qv::execution
