#pragma once
// The single-threaded reference backend: every device result must equal its
// results bit for bit. It keeps one immutable, shared resident per project;
// residency changes build a new resident and swap it in.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "execution/backend/execution_backend.h"
#include "execution/backend/resident_reference.h"
#include "execution/cpu/cpu_scratch.h"
#include "types/mutex.h"

namespace qv::execution {

// Peak extra bytes of turning the image into a CPU resident.
std::uint64_t cpu_image_staging_bytes(const ResidentProjectImage& image) noexcept;

// A vector column decoded to f32 in blocks of 32 rows, coordinate-major
// inside a block, so rows are scored side by side with the same per-row
// arithmetic as one at a time.
struct DecodedVectorRows {
  static constexpr std::uint64_t kBlock = 32;
  std::uint64_t rows = 0;
  std::uint64_t dimension = 0;
  // blocks × dimension × kBlock floats, zeroed; large matrices are mapped
  // with huge pages so a search does not pay a fault per 4 KiB.
  std::shared_ptr<float[]> values;
  // When not empty, the place in `values` of each block, kAbsent for a
  // block that was not decoded; when empty, block b is at place b.
  static constexpr std::uint64_t kAbsent = ~std::uint64_t{0};
  std::vector<std::uint64_t> places;
  const float* block(std::uint64_t b) const noexcept {
    const std::uint64_t place = places.empty() ? b : places[b];
    return place == kAbsent ? nullptr : values.get() + place * dimension * kBlock;
  }
  float at(std::uint64_t row, std::uint64_t t) const noexcept { return block(row / kBlock)[t * kBlock + row % kBlock]; }
  static DecodedVectorRows decode(const ResidentVectorColumn& column);
  // The blocks decode_marked decodes for `mask`.
  static std::uint64_t marked_blocks(const ResidentVectorColumn& column, std::span<const std::uint8_t> mask);
  // The bytes of `decoded` blocks of `dimension` floats and a block table
  // of `table` entries; none on overflow.
  static std::optional<std::uint64_t> bytes_of(std::uint64_t decoded, std::uint64_t dimension, std::uint64_t table);
  // Only the blocks holding an active row that `mask` marks 1; the other
  // blocks stay zero and are never scored, so a small candidate set costs
  // its own rows rather than the column's. `places` is reused for the
  // block table.
  static DecodedVectorRows decode_marked(const ResidentVectorColumn& column, std::span<const std::uint8_t> mask,
                                         std::vector<std::uint64_t> places = {});
};

// The whole of one vector column decoded once for every search of one
// generation of it. A shared column never changes, so every copy of the
// resident holding the column unchanged shares this; a delta that changes
// the column gives its copy a fresh one. The decode is made once the
// generation's searches have decoded a column's worth of blocks between
// them (a few small searches never pay for the whole column), and only when
// the governor admits its bytes, held as graph memory while the decode
// lives. The governor is the root one: a reader's pinned governor would
// keep its generation pinned for as long as the decode lives.
class DecodedVectorCache {
 public:
  DecodedVectorCache() = default;
  explicit DecodedVectorCache(DeviceMemoryGovernor governor) : governor_(std::move(governor)) {}
  DecodedVectorCache(const DecodedVectorCache&) = delete;
  DecodedVectorCache& operator=(const DecodedVectorCache&) = delete;

  // An empty cache for a changed copy of the column, admitted alike.
  std::shared_ptr<DecodedVectorCache> successor() const;
  // The kept decode; none before it is made.
  std::shared_ptr<const DecodedVectorRows> kept() const;
  // Counts `decoded` blocks a search decodes by itself; true once the
  // generation's searches have decoded `blocks` (the column's) or more.
  bool earned(std::uint64_t decoded, std::uint64_t blocks) noexcept;
  // The kept decode, made now when missing; none without a governor or
  // when it refuses the bytes (the search then decodes its own rows).
  types::Result<std::shared_ptr<const DecodedVectorRows>> keep(const ResidentVectorColumn& column,
                                                               const types::CancellationToken& cancel);
  // Lets the decode go (for room); it must be earned again. Searches using
  // it keep it, and its bytes, until they return. True when one was kept.
  bool drop();

 private:
  std::optional<DeviceMemoryGovernor> governor_;
  std::atomic<std::uint64_t> decoded_{0};
  // One decode at a time; readers of `rows_` take only `mutex_`. Order:
  // `build_`, then `mutex_`.
  types::Mutex build_ QV_ACQUIRED_BEFORE(mutex_);
  mutable types::Mutex mutex_;
  // Points into an object that also holds the decode's reservation, so the
  // bytes are given back only after the last user frees the memory.
  std::shared_ptr<const DecodedVectorRows> rows_ QV_GUARDED_BY(mutex_);
};

// Hits of the eligible active rows for one prepared query, best first,
// at most k.
types::Result<std::vector<graph::VectorHit>> score_vector_rows(const DecodedVectorRows& matrix,
                                                               const ResidentVectorColumn& rows,
                                                               std::span<const float> query, std::uint64_t k,
                                                               std::span<const std::uint8_t> mask,
                                                               const types::CancellationToken& cancel);

// Appends to `patch` every pair of `previous` whose key it lacks, in order.
void merge_property_patch(std::vector<graph::PropertyPair>& patch, const std::vector<graph::PropertyPair>& previous);

// The node scan and the integer column filter over one resident; the
// backend's operations and the pipelines share them.
types::Result<std::vector<std::uint32_t>> cpu_scan_nodes(const ResidentReference& r,
                                                         std::optional<types::LabelId> label, types::LayerMask layers,
                                                         const types::CancellationToken& cancel);
// Rows carrying every label of `labels`.
types::Result<std::vector<std::uint32_t>> cpu_scan_nodes(const ResidentReference& r,
                                                         std::span<const types::LabelId> labels,
                                                         types::LayerMask layers,
                                                         const types::CancellationToken& cancel);
// The same rows into `out` (cleared first), whose capacity is reused.
types::Result<void> cpu_scan_nodes_into(const ResidentReference& r, std::span<const types::LabelId> labels,
                                        types::LayerMask layers, const types::CancellationToken& cancel,
                                        std::vector<std::uint32_t>& out);
types::Result<std::vector<std::uint32_t>> cpu_filter_node_i64(const ResidentReference& r, types::PropertyId property,
                                                              CompareOp op, std::int64_t constant,
                                                              const types::CancellationToken& cancel);
// Of the rows cpu_filter_node_i64 gives for `property = constant`, those
// carrying the label of a captured equality or range index on one of
// `labels` and that property alone, found through the index, ascending; none
// when no such index applies.
types::Result<std::optional<std::vector<std::uint32_t>>> cpu_indexed_node_i64_eq(const ResidentReference& r,
                                                                                 std::span<const types::LabelId> labels,
                                                                                 types::PropertyId property,
                                                                                 std::int64_t constant);
// The same over the captured image alone while the image holds pending
// node changes: base rows whose captured value is `constant`. The caller
// re-reads each row's current value and adds the rows the overlay holds.
types::Result<std::optional<std::vector<std::uint32_t>>> cpu_indexed_base_node_i64_eq(
    const ResidentReference& r, std::span<const types::LabelId> labels, types::PropertyId property,
    std::int64_t constant);

// Not final: a test may present these operations under another backend kind.
class CpuBackend : public ExecutionBackend {
 public:
  explicit CpuBackend(DeviceMemoryGovernor governor) : governor_(std::move(governor)) {}

  BackendKind kind() const override { return BackendKind::Cpu; }
  std::uint64_t available_query_scratch_bytes() const override { return governor_.available_scratch_bytes(); }
  types::Result<ScratchReservation> reserve_query_scratch(std::uint64_t bytes) const override {
    return governor_.reserve_scratch(bytes);
  }
  std::optional<std::uint64_t> resident_project_bytes(const types::ProjectId& project) const override;
  // Host memory is all the CPU backend has: nothing is shared with a device.
  std::optional<ProjectSharedBacking> shared_project_backing(const types::ProjectId&) const override {
    return std::nullopt;
  }
  types::Result<graph::IvfPqIndex> build_ivf_pq(const graph::VectorIndex& column, const graph::IvfPqConfig& config,
                                                const types::CancellationToken& cancel) const override;

  types::Result<std::unique_ptr<ExecutionBackend>> pin_project(const types::ProjectId& project) const override;
  types::Result<void> admit_project(ResidentProjectImage image) override;
  types::Result<void> replace_all_projects(std::vector<ResidentProjectImage> images) override;
  types::Result<void> apply_project_delta(ResidentProjectDelta delta) override;
  // All or none, on one copy of the resident; a refusal for room or for
  // the bookmarks leaves `deltas` as given.
  types::Result<void> apply_project_deltas(std::vector<ResidentProjectDelta>& deltas) override;
  types::Result<void> apply_project_delta_exclusive(ResidentProjectDelta delta) override {
    return apply_project_delta(std::move(delta));
  }
  types::Result<void> apply_project_overlay(ResidentProjectDelta delta) override;
  types::Result<void> admit_graph(types::Rc<graph::GraphSnapshot> snapshot) override;
  types::Result<void> evict_project(const types::ProjectId& project) override;
  void advance_bookmark(types::Bookmark bookmark) override;
  std::optional<std::uint64_t> resident_revision() const override;
  std::optional<std::uint64_t> resident_graph_revision(const types::ProjectId& project) const override;
  std::optional<types::Bookmark> resident_bookmark(const types::ProjectId& project) const override;

  types::Result<std::vector<std::uint32_t>> scan_nodes(const types::ProjectId& project,
                                                       std::optional<types::LabelId> label, types::LayerMask layers,
                                                       const types::CancellationToken& cancel) const override;
  types::Result<std::vector<std::uint32_t>> filter_node_i64(const types::ProjectId& project, types::PropertyId property,
                                                            CompareOp op, std::int64_t constant,
                                                            const types::CancellationToken& cancel) const override;
  types::Result<std::vector<ResidentTriple>> expand_project_out(const types::ProjectId& project,
                                                                std::span<const std::uint32_t> sources,
                                                                const types::CancellationToken& cancel) const override;
  types::Result<std::vector<ResidentTriple>> expand_project_in(const types::ProjectId& project,
                                                               std::span<const std::uint32_t> sources,
                                                               const types::CancellationToken& cancel) const override;
  types::Result<std::vector<ResidentTriple>> expand_project_out_bounded(
      const types::ProjectId& project, std::span<const std::uint32_t> sources, std::uint64_t limit,
      const types::CancellationToken& cancel) const override;
  types::Result<std::vector<ResidentTriple>> expand_project_in_bounded(
      const types::ProjectId& project, std::span<const std::uint32_t> sources, std::uint64_t limit,
      const types::CancellationToken& cancel) const override;
  types::Result<std::vector<std::uint32_t>> intersect_sorted_node_sets(
      const ResidentMultiwayIntersectionRequest& request, const types::CancellationToken& cancel) const override;
  types::Result<ResidentVectorSearchResult> search_vectors(const ResidentVectorQuery& query,
                                                           const types::CancellationToken& cancel) const override;
  types::Result<std::vector<std::uint32_t>> sort_rows(const ResidentSortRequest& request,
                                                      const types::CancellationToken& cancel) const override;
  types::Result<std::vector<ResidentJoinPair>> join_node_i64(const ResidentIntegerJoinRequest& request,
                                                             const types::CancellationToken& cancel) const override;
  types::Result<std::vector<ResidentGroup>> group_node_i64(const ResidentIntegerGroupRequest& request,
                                                           const types::CancellationToken& cancel) const override;
  bool supports_native_node_pipeline() const override { return true; }
  bool supports_native_node_group_pipeline() const override { return true; }
  bool supports_native_temporal_pipeline() const override { return true; }
  bool supports_native_scalar_program() const override { return true; }
  types::Result<ResidentScalarProgramResult> execute_scalar_program(
      const PreparedScalarProgram& program, const types::CancellationToken& cancel) const override;
  bool supports_native_temporal_value_program() const override { return true; }
  types::Result<std::vector<ResidentTemporalValue>> execute_temporal_value_program(
      const ResidentTemporalValueProgramRequest& request, const types::CancellationToken& cancel) const override;
  bool supports_native_temporal_arithmetic_program() const override { return true; }
  types::Result<ResidentTemporalArithmeticResult> execute_temporal_arithmetic_program(
      const ResidentTemporalArithmeticRequest& request, const types::CancellationToken& cancel) const override;
  bool supports_native_variable_path() const override { return true; }
  types::Result<ResidentNodePipelineResult> execute_node_pipeline(
      const ResidentNodePipelineRequest& request, const types::CancellationToken& cancel) const override;
  types::Result<std::vector<ResidentGroup>> execute_node_group_pipeline(
      const ResidentNodeGroupPipelineRequest& request, const types::CancellationToken& cancel) const override;
  types::Result<std::vector<std::vector<ResidentGroup>>> execute_node_group_pipelines(
      const ResidentNodeGroupPipelineRequest& first, std::span<const ResidentNodeGroupPipelineRequest> rest,
      const types::CancellationToken& cancel) const override;
  types::Result<ResidentTemporalPipelineResult> execute_temporal_pipeline(
      const ResidentTemporalPipelineRequest& request, const types::CancellationToken& cancel) const override;
  types::Result<ResidentVariablePathResult> execute_variable_path(
      const ResidentVariablePathRequest& request, const types::CancellationToken& cancel) const override;
  // The CPU reference families, each the free function of its header
  // (cpu_backend_families.cpp).
  bool supports_native_pattern_predicate() const override { return true; }
  types::Result<ResidentPatternPredicateResult> execute_pattern_predicate(
      const ResidentPatternPredicateRequest& request, const types::CancellationToken& cancel) const override;
  types::Result<ResidentPatternCountResult> execute_pattern_count(
      const ResidentPatternCountRequest& request, const types::CancellationToken& cancel) const override;
  types::Result<ResidentPatternPairPredicateResult> execute_pattern_predicate_pairs(
      const ResidentPatternPairPredicateRequest& request, const types::CancellationToken& cancel) const override;
  bool supports_native_quantifier_program() const override { return true; }
  types::Result<ResidentQuantifierProgramResult> execute_quantifier_program(
      const ResidentQuantifierProgramRequest& request, const types::CancellationToken& cancel) const override;
  bool supports_native_row_program() const override { return true; }
  types::Result<ResidentRowProgramResultParts> execute_row_program(
      const ResidentRowProgramRequest& request, const types::CancellationToken& cancel) const override;
  bool supports_native_nullable_relation() const override { return true; }
  types::Result<ResidentNullableRelationResult> execute_nullable_relation(
      const ResidentNullableRelationRequest& request, const types::CancellationToken& cancel) const override;
  bool supports_native_to_boolean() const override { return true; }
  types::Result<std::vector<ResidentBooleanValue>> execute_to_boolean(
      const ResidentToBooleanRequest& request, const types::CancellationToken& cancel) const override;
  bool supports_native_boolean_program() const override { return true; }
  types::Result<ResidentBooleanProgramResult> execute_boolean_program(
      const ResidentBooleanProgramRequest& request, const types::CancellationToken& cancel) const override;
  bool supports_native_boolean_aggregate_program() const override { return true; }
  types::Result<ResidentBooleanProgramResult> execute_boolean_aggregate_program(
      const ResidentBooleanAggregateProgramRequest& request, const types::CancellationToken& cancel) const override;
  bool supports_native_segmented_aggregation() const override { return true; }
  types::Result<ResidentSegmentedAggregationResult> execute_segmented_aggregation(
      const ResidentSegmentedAggregationRequest& request, const types::CancellationToken& cancel) const override;
  types::Result<ResidentSegmentedAggregationResult> execute_segmented_aggregation(
      const ResidentSegmentedAggregationRequest& request, const ResidentSegmentedRequestDigest& digest,
      const types::CancellationToken& cancel) const override;
  bool supports_native_procedure_table() const override { return true; }
  types::Result<ResidentProcedureTableSelected> execute_procedure_table(
      const ResidentProcedureTableSelection& request, const types::CancellationToken& cancel) const override;
  bool supports_native_range_program() const override { return true; }
  types::Result<std::vector<std::int64_t>> execute_range_program(const ResidentRangeProgramRequest& request,
                                                                 const types::CancellationToken& cancel) const override;
  types::Result<ResidentTemporalArithmeticResult> execute_built_temporal_arithmetic_program(
      const BuiltResidentTemporalArithmeticRequest& request, const types::CancellationToken& cancel) const override;
  ResidentTemporalArithmeticConstantEvaluator temporal_arithmetic_constants() const override;
  types::Result<ResidentRowCreateLookups> row_create_lookups(const ResidentReference& image,
                                                             const ResidentRowCreateProgram& program,
                                                             const ResidentRowMutationInputs& inputs,
                                                             std::uint8_t read_layers,
                                                             const types::CancellationToken& cancel) const override;
  std::shared_ptr<const ResidentReference> reference_image(const types::ProjectId& project) const override {
    return resident(project);
  }
  const DeviceMemoryGovernor* reference_governor() const override { return &governor_; }
  bool supports_native_row_mutation() const override { return true; }
  bool supports_native_create_node() const override { return true; }
  bool supports_native_delete() const override { return true; }
  bool supports_native_merge() const override { return true; }
  bool supports_native_node_mutation() const override { return true; }
  types::Result<ResidentRowMutationResult> execute_row_mutation(const CheckedRowMutationRequest& request,
                                                                const ResidentReference& image,
                                                                const types::CancellationToken& cancel,
                                                                const ResidentRowCreateLookups* lookups) const override;
  types::Result<void> execute_create_node(const ResidentReference& image, const ResidentCreateNodeRequest& request,
                                          const std::array<std::uint8_t, 32>& fingerprint, std::uint64_t scratch_bytes,
                                          const types::CancellationToken& cancel,
                                          ResidentCreateNodeResult& out) const override;
  types::Result<ResidentDeleteResult> execute_delete_pipeline(const ResidentDeleteRequest& request,
                                                              const types::CancellationToken& cancel) const override;
  types::Result<std::vector<std::optional<std::int64_t>>> delete_selected_integers(
      const ResidentDeleteRequest& request, const ResidentDeleteIntegerSource& source,
      const types::CancellationToken& cancel) const override;
  types::Result<std::vector<std::uint64_t>> delete_selected_node_ids(
      const ResidentDeleteRequest& request, const types::CancellationToken& cancel) const override;
  // The payload, where asked, is the reference's outcomes lifted once.
  types::Result<ResidentMergeAnswer> execute_merge(const ResidentMergeRequest& request, const ResidentMergeAsk& ask,
                                                   const types::CancellationToken& cancel) const override;
  types::Result<bool> compact_project(ResidentProjectImage image) override;
  // Refused: graph procedures on the CPU run on the host interpreter.
  types::Result<GraphProcedureResult> execute_graph_procedure(const GraphProcedureRequest& request,
                                                              const types::CancellationToken& cancel) const override;

  types::Result<std::vector<std::uint32_t>> filter_i64(std::span<const std::int64_t> values,
                                                       std::span<const bool> validity, CompareOp op,
                                                       std::int64_t constant,
                                                       const types::CancellationToken& cancel) const override;
  types::Result<std::vector<ResidentTriple>> expand_out(std::span<const std::uint32_t> sources,
                                                        const types::CancellationToken& cancel) const override;
  types::Result<std::vector<float>> exact_l2(std::span<const float> matrix, std::uint64_t rows, std::uint64_t dimension,
                                             std::span<const float> query,
                                             const types::CancellationToken& cancel) const override;

  const DeviceMemoryGovernor& governor() const noexcept { return governor_; }
  // The project's current resident, shared; none when not resident.
  std::shared_ptr<const ResidentReference> resident(const types::ProjectId& project) const;
  // The new persistent total with `bytes` standing for the project's resident.
  std::uint64_t total_after(const types::ProjectId& project, std::uint64_t bytes) const;

 private:
  // A project's resident and the bookmark its views report. Moving every
  // project's bookmark on each write would copy every resident; the copy
  // that carries the new bookmark is made when a view is next taken.
  struct Slot {
    std::shared_ptr<const ResidentReference> resident;
    types::Bookmark bookmark;
    // The bookmark of the last admission or delta the content holds (a view
    // carries the reported one, which may be ahead of it).
    types::Bookmark applied;
  };
  using ProjectMap = std::map<types::ProjectId, Slot>;

  static Slot slot_of(std::shared_ptr<const ResidentReference> resident) {
    const types::Bookmark bookmark = resident->bookmark;
    return Slot{std::move(resident), bookmark, bookmark};
  }
  // The resident as it stands, its own bookmark possibly behind the slot's;
  // for what reads no bookmark.
  std::shared_ptr<const ResidentReference> stored(const types::ProjectId& project) const;
  types::Result<std::shared_ptr<const ResidentReference>> require(const types::ProjectId& project) const;
  // Group requests over the same rows: one run of their inner pipeline,
  // folded for each.
  types::Result<std::vector<std::vector<ResidentGroup>>> fold_group_requests(
      std::span<const ResidentNodeGroupPipelineRequest* const> requests, const types::CancellationToken& cancel) const;
  // Callers hold the exclusive lock. A run of one project's deltas on one
  // copy of its resident; `past_reported`: the first must pass the bookmark
  // the slot reports (a delta applied as it comes), else the resident's own.
  // The deltas are taken (left empty) once the run passed its checks and
  // got its room. The resident the run replaces is moved to `replaced`, for
  // the caller to free once the lock is released: readers wait for the run,
  // not for the trie paths it drops.
  types::Result<void> apply_deltas_locked(std::vector<ResidentProjectDelta>& deltas, bool past_reported,
                                          std::shared_ptr<const ResidentReference>& replaced) QV_REQUIRES(mutex_);
  types::Result<void> apply_delta_locked(ResidentProjectDelta delta, std::shared_ptr<const ResidentReference>& replaced)
      QV_REQUIRES(mutex_) {
    std::vector<ResidentProjectDelta> one;
    one.push_back(std::move(delta));
    return apply_deltas_locked(one, true, replaced);
  }
  std::uint64_t total_after_locked(const types::ProjectId& project, std::uint64_t bytes) const
      QV_REQUIRES_SHARED(mutex_);

  mutable types::SharedMutex mutex_;
  // Mutable: taking a view may store the resident copy with the current
  // bookmark, under the exclusive lock.
  mutable ProjectMap projects_ QV_GUARDED_BY(mutex_);
  DeviceMemoryGovernor governor_;
  // The grouping route's row buffers, kept between runs.
  mutable CpuScratchPool scratch_;
};

}  // namespace qv::execution
