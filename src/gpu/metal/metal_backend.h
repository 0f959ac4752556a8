#pragma once
// The execution backend on one Metal device. On this platform the device is
// the software device (gpu/mtl): the backend opens it, caps the governor at
// its working set, installs the host-memory probe and builds the pipeline
// sets. Every admitted project gets its device image (gpu/accelerator's
// GpuResident), admitted by the governor from its planned bytes; a committed
// delta patches it into a new generation, or rebuilds it in full when the
// patch does not carry the delta. Scans, filters, expansions, sorts, joins,
// groupings, intersections, graph procedures, the node and group pipelines,
// the value programs over constants (scalar values, toBoolean, range,
// Boolean programs and their aggregates), typed-row programs over literal
// rows, vector search and procedure-table selections run as kernels over
// that image (a procedure table travels in its request), with the host
// reference's results bit for bit. A standalone CREATE of a node, and the
// property SETs of a node pipeline, compute their intents on the device,
// which the host checks before it publishes. The
// host reference's resident is still
// kept beside it: residency bookkeeping and the capabilities of the other
// whole-statement device programs (which answer false, so those plans stay
// on the host) are not the device's yet.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>

#include "execution/backend/execution_backend.h"
#include "execution/backend/memory_governor.h"
#include "execution/backend/resident_procedure_table.h"
#include "gpu/metal/device_gate.h"
#include "gpu/tensor/tensor.h"
#include "types/mutex.h"

namespace qv::gpu {

struct GpuResident;
struct SegmentedRangePlan;

// Opens the Metal device at `ordinal` and checks it is the one the system
// lists there; the error is a message.
std::expected<tensor::MetalDevice, std::string> construct_metal_device(std::uint32_t ordinal);

// Free plus inactive host pages, in bytes (saturating); none when the
// statistics cannot be read or a test's probe of the host's reserve stands
// in (execution::host_memory_is_read).
std::optional<std::uint64_t> host_available_bytes();

enum class ComputePrecision : std::uint8_t { Half, Single };
struct ResolvedTensorDevice {
  tensor::Device device;
  std::uint32_t ordinal = 0;
  bool accelerated = false;
  ComputePrecision precision = ComputePrecision::Single;
};
// Selector 0 automatic, 1 CPU, 2 Metal, 3 or more CUDA; failures carry `code`.
types::Result<ResolvedTensorDevice> resolve_tensor_device(std::uint32_t selector, std::uint32_t ordinal,
                                                          types::ErrorCode code);

class MetalBackend final : public execution::ExecutionBackend {
 public:
  static types::Result<std::unique_ptr<MetalBackend>> with_governor(std::uint64_t ordinal,
                                                                    execution::DeviceMemoryGovernor governor);
  // Waits for the replaced generations still being freed in the background.
  ~MetalBackend() override;

  const tensor::MetalDevice& device() const noexcept { return device_; }
  // The project's device image; none when it has none.
  std::shared_ptr<const GpuResident> device_image(const types::ProjectId& project) const;
  // Tests: the project's published image replaced by another of the same
  // generation (false when the project has no image).
  bool replace_device_image_for_testing(const types::ProjectId& project, std::shared_ptr<const GpuResident> image);
  DeviceGate& gate() const noexcept { return *gate_; }
  std::uint64_t working_set_bytes() const noexcept { return working_set_bytes_; }
  // Committed deltas a patched image keeps for its next rebuild before they
  // are laid on its source in one host pass.
  static constexpr std::uint64_t kPatchedDeltasKept = 256;

  execution::BackendKind kind() const override { return execution::BackendKind::Metal; }
  types::Result<graph::IvfPqIndex> build_ivf_pq(const graph::VectorIndex& column, const graph::IvfPqConfig& config,
                                                const types::CancellationToken& cancel) const override;
  std::uint64_t available_query_scratch_bytes() const override { return governor_.available_scratch_bytes(); }
  types::Result<execution::ScratchReservation> reserve_query_scratch(std::uint64_t bytes) const override {
    return governor_.reserve_scratch(bytes);
  }
  std::optional<std::uint64_t> resident_project_bytes(const types::ProjectId& project) const override;
  std::optional<execution::ProjectSharedBacking> shared_project_backing(const types::ProjectId&) const override {
    return std::nullopt;
  }

  types::Result<std::unique_ptr<ExecutionBackend>> pin_project(const types::ProjectId& project) const override;
  types::Result<void> admit_project(execution::ResidentProjectImage image) override;
  types::Result<void> replace_all_projects(std::vector<execution::ResidentProjectImage> images) override;
  types::Result<void> apply_project_delta(execution::ResidentProjectDelta delta) override;
  types::Result<void> apply_project_delta_exclusive(execution::ResidentProjectDelta delta) override;
  // A held run: each delta patched (else rebuilt) on the generation before
  // it, the last one published once the whole run took.
  types::Result<void> apply_project_deltas(std::vector<execution::ResidentProjectDelta>& deltas) override;
  types::Result<void> apply_project_overlay(execution::ResidentProjectDelta delta) override;
  // Folds the device image's patches and overlay rows into a fresh upload
  // of the graph it shows, and the host reference's overlay into `image`;
  // the folded generation is published only when both took.
  types::Result<bool> compact_project(execution::ResidentProjectImage image) override;
  // Builds the folded generation compact_project publishes (the upload of
  // the capture) beside the published one, kept as staged for the project.
  types::Result<bool> stage_compaction(const execution::ResidentProjectImage& image) override;
  void discard_staged_compaction(const types::ProjectId& project) override;
  // A fold uploads the image and holds the device meanwhile, stalling a
  // load's statements: it waits for the writes to pause.
  std::chrono::milliseconds compaction_pause() const override;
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
                                                            execution::CompareOp op, std::int64_t constant,
                                                            const types::CancellationToken& cancel) const override;
  types::Result<std::vector<execution::ResidentTriple>> expand_project_out(
      const types::ProjectId& project, std::span<const std::uint32_t> sources,
      const types::CancellationToken& cancel) const override;
  types::Result<std::vector<execution::ResidentTriple>> expand_project_in(
      const types::ProjectId& project, std::span<const std::uint32_t> sources,
      const types::CancellationToken& cancel) const override;
  types::Result<std::vector<execution::ResidentTriple>> expand_project_out_bounded(
      const types::ProjectId& project, std::span<const std::uint32_t> sources, std::uint64_t limit,
      const types::CancellationToken& cancel) const override;
  types::Result<std::vector<execution::ResidentTriple>> expand_project_in_bounded(
      const types::ProjectId& project, std::span<const std::uint32_t> sources, std::uint64_t limit,
      const types::CancellationToken& cancel) const override;
  types::Result<std::vector<std::uint32_t>> intersect_sorted_node_sets(
      const execution::ResidentMultiwayIntersectionRequest& request,
      const types::CancellationToken& cancel) const override;
  types::Result<execution::ResidentVectorSearchResult> search_vectors(
      const execution::ResidentVectorQuery& query, const types::CancellationToken& cancel) const override;
  types::Result<std::vector<std::uint32_t>> sort_rows(const execution::ResidentSortRequest& request,
                                                      const types::CancellationToken& cancel) const override;
  types::Result<std::vector<execution::ResidentJoinPair>> join_node_i64(
      const execution::ResidentIntegerJoinRequest& request, const types::CancellationToken& cancel) const override;
  types::Result<std::vector<execution::ResidentGroup>> group_node_i64(
      const execution::ResidentIntegerGroupRequest& request, const types::CancellationToken& cancel) const override;
  types::Result<execution::GraphProcedureResult> execute_graph_procedure(
      const execution::GraphProcedureRequest& request, const types::CancellationToken& cancel) const override;
  // Node and group pipelines over the device image; shapes the device does
  // not carry are refused (GpuAdmissionFailure) and answered by the host.
  bool supports_native_node_pipeline() const override { return true; }
  bool supports_native_node_group_pipeline() const override { return true; }
  // HISTORY reads: the node pipeline and the selection of the versions in
  // range run on the device; the host lays the selected versions out.
  bool supports_native_temporal_pipeline() const override { return true; }
  types::Result<execution::ResidentTemporalPipelineResult> execute_temporal_pipeline(
      const execution::ResidentTemporalPipelineRequest& request, const types::CancellationToken& cancel) const override;
  types::Result<execution::ResidentNodePipelineResult> execute_node_pipeline(
      const execution::ResidentNodePipelineRequest& request, const types::CancellationToken& cancel) const override;
  types::Result<std::vector<execution::ResidentGroup>> execute_node_group_pipeline(
      const execution::ResidentNodeGroupPipelineRequest& request,
      const types::CancellationToken& cancel) const override;
  types::Result<std::vector<std::vector<execution::ResidentGroup>>> execute_node_group_pipelines(
      const execution::ResidentNodeGroupPipelineRequest& first,
      std::span<const execution::ResidentNodeGroupPipelineRequest> rest,
      const types::CancellationToken& cancel) const override;
  // Typed-row programs over literal or graph rows with Boolean, integer,
  // float, string, date and local-time registers run on the device; other
  // shapes are refused, so the host answers them.
  bool supports_native_row_program() const override { return true; }
  types::Result<execution::ResidentRowProgramResultParts> execute_row_program(
      const execution::ResidentRowProgramRequest& request, const types::CancellationToken& cancel) const override;
  // Procedure-table selections; the table travels in the request.
  bool supports_native_procedure_table() const override { return true; }
  types::Result<execution::ResidentProcedureTableSelected> execute_procedure_table(
      const execution::ResidentProcedureTableSelection& request, const types::CancellationToken& cancel) const override;
  types::Result<std::vector<std::uint32_t>> filter_i64(std::span<const std::int64_t> values,
                                                       std::span<const bool> validity, execution::CompareOp op,
                                                       std::int64_t constant,
                                                       const types::CancellationToken& cancel) const override;
  types::Result<std::vector<execution::ResidentTriple>> expand_out(
      std::span<const std::uint32_t> sources, const types::CancellationToken& cancel) const override;
  // The value programs over constants run on the device.
  bool supports_native_to_boolean() const override { return true; }
  types::Result<std::vector<execution::ResidentBooleanValue>> execute_to_boolean(
      const execution::ResidentToBooleanRequest& request, const types::CancellationToken& cancel) const override;
  bool supports_native_boolean_program() const override { return true; }
  types::Result<execution::ResidentBooleanProgramResult> execute_boolean_program(
      const execution::ResidentBooleanProgramRequest& request, const types::CancellationToken& cancel) const override;
  bool supports_native_boolean_aggregate_program() const override { return true; }
  types::Result<execution::ResidentBooleanProgramResult> execute_boolean_aggregate_program(
      const execution::ResidentBooleanAggregateProgramRequest& request,
      const types::CancellationToken& cancel) const override;
  bool supports_native_scalar_program() const override { return true; }
  types::Result<execution::ResidentScalarProgramResult> execute_scalar_program(
      const execution::PreparedScalarProgram& program, const types::CancellationToken& cancel) const override;
  // Temporal value programs whose rows the device's map kernels build; any
  // other program is refused, and the host answers it.
  bool supports_native_temporal_value_program() const override { return true; }
  types::Result<std::vector<execution::ResidentTemporalValue>> execute_temporal_value_program(
      const execution::ResidentTemporalValueProgramRequest& request,
      const types::CancellationToken& cancel) const override;
  // Temporal arithmetic over a range, a list parameter or one row, with the sources and
  // operations its kernels compute; any other program is refused, and the
  // host answers it.
  bool supports_native_temporal_arithmetic_program() const override { return true; }
  types::Result<execution::ResidentTemporalArithmeticResult> execute_temporal_arithmetic_program(
      const execution::ResidentTemporalArithmeticRequest& request,
      const types::CancellationToken& cancel) const override;
  types::Result<execution::ResidentTemporalArithmeticResult> execute_built_temporal_arithmetic_program(
      const execution::BuiltResidentTemporalArithmeticRequest& request,
      const types::CancellationToken& cancel) const override;
  // Quantifier programs of projections, filters and UNWINDs the device's row kernel
  // runs; any other program is refused, and the host answers it.
  bool supports_native_quantifier_program() const override { return true; }
  types::Result<execution::ResidentQuantifierProgramResult> execute_quantifier_program(
      const execution::ResidentQuantifierProgramRequest& request,
      const types::CancellationToken& cancel) const override;
  // Count, sum, avg, min and max over a host-built relation, keyless or by
  // keys of integers, truth values and entities, and the sealed program over a graph relation whose
  // first stage is that aggregate; other requests are refused (GpuAdmissionFailure) and answered by
  // the host.
  bool supports_native_segmented_aggregation() const override { return true; }
  types::Result<execution::ResidentSegmentedAggregationResult> execute_segmented_aggregation(
      const execution::ResidentSegmentedAggregationRequest& request,
      const types::CancellationToken& cancel) const override;
  types::Result<execution::ResidentSegmentedAggregationResult> execute_segmented_aggregation(
      const execution::ResidentSegmentedAggregationRequest& request,
      const execution::ResidentSegmentedRequestDigest& digest, const types::CancellationToken& cancel) const override;
  // Either of the above: `digest` the request's, where the caller took it.
  types::Result<execution::ResidentSegmentedAggregationResult> run_segmented_aggregation(
      const execution::ResidentSegmentedAggregationRequest& request,
      const execution::ResidentSegmentedRequestDigest* digest, const types::CancellationToken& cancel) const;
  types::Result<execution::ResidentSegmentedAggregationResult> execute_segmented_graph_program(
      const execution::ResidentSegmentedAggregationRequest& request, std::uint64_t scratch,
      const types::CancellationToken& cancel) const;
  types::Result<execution::ResidentSegmentedAggregationResult> execute_segmented_range_grouped(
      const execution::ResidentSegmentedAggregationRequest& request, const SegmentedRangePlan& run,
      std::uint64_t scratch, const types::CancellationToken& cancel) const;
  bool supports_native_range_program() const override { return true; }
  types::Result<std::vector<std::int64_t>> execute_range_program(const execution::ResidentRangeProgramRequest& request,
                                                                 const types::CancellationToken& cancel) const override;
  // A standalone CREATE of one node: the device computes the intent, the
  // host checks it and publishes. Values the device does not build yet are
  // refused (GpuAdmissionFailure) and written by the host.
  bool supports_native_create_node() const override { return true; }
  std::shared_ptr<const execution::ResidentReference> create_node_image(const types::ProjectId& project) const override;
  types::Result<void> execute_create_node(const execution::ResidentReference& image,
                                          const execution::ResidentCreateNodeRequest& request,
                                          const std::array<std::uint8_t, 32>& fingerprint, std::uint64_t scratch_bytes,
                                          const types::CancellationToken& cancel,
                                          execution::ResidentCreateNodeResult& out) const override;
  // A row CREATE of nodes: the device computes the intents, the host checks
  // them and publishes. Other programs are refused (GpuAdmissionFailure)
  // and written by the host.
  bool supports_native_row_mutation() const override { return true; }
  std::shared_ptr<const execution::ResidentReference> row_mutation_image(
      const types::ProjectId& project) const override;
  types::Result<execution::ResidentRowCreateLookups> row_create_lookups(
      const execution::ResidentReference& image, const execution::ResidentRowCreateProgram& program,
      const execution::ResidentRowMutationInputs& inputs, std::uint8_t read_layers,
      const types::CancellationToken& cancel) const override;
  types::Result<execution::ResidentRowMutationResult> execute_row_mutation(
      const execution::CheckedRowMutationRequest& request, const execution::ResidentReference& image,
      const types::CancellationToken& cancel, const execution::ResidentRowCreateLookups* lookups) const override;
  // The MERGE of row-bound nodes: the device looks the rows' keys up, the
  // host checks the lookup and builds the outcomes. Other shapes are
  // refused (GpuAdmissionFailure) and answered by the host.
  bool supports_native_merge() const override { return true; }
  // The payload, where asked, is what the device's packets say.
  types::Result<execution::ResidentMergeAnswer> execute_merge(const execution::ResidentMergeRequest& request,
                                                              const execution::ResidentMergeAsk& ask,
                                                              const types::CancellationToken& cancel) const override;
  // DELETE and DETACH DELETE of a node scan's rows: the device computes the
  // intents, the host checks them and publishes. Other shapes are refused
  // (GpuAdmissionFailure) and answered by the host.
  bool supports_native_delete() const override { return true; }
  std::shared_ptr<const execution::ResidentReference> delete_image(const types::ProjectId& project) const override;
  types::Result<execution::ResidentDeleteResult> execute_delete_pipeline(
      const execution::ResidentDeleteRequest& request, const types::CancellationToken& cancel) const override;
  // `SET n.p = <value>` over a node pipeline's start nodes: the device
  // computes the typed intents, the host checks them and publishes. Other
  // programs are refused (GpuAdmissionFailure) and written by the host.
  bool supports_native_node_mutation() const override { return true; }
  std::shared_ptr<const execution::ResidentReference> node_mutation_image(
      const types::ProjectId& project) const override;
  // Variable-length paths over the device image; shapes the device does not
  // carry are refused (GpuAdmissionFailure) and answered by the host.
  bool supports_native_variable_path() const override { return true; }
  types::Result<execution::ResidentVariablePathResult> execute_variable_path(
      const execution::ResidentVariablePathRequest& request, const types::CancellationToken& cancel) const override;
  // Pattern predicates, paired predicates and pattern counts over the
  // device image.
  bool supports_native_pattern_predicate() const override { return true; }
  types::Result<execution::ResidentPatternCountResult> execute_pattern_count(
      const execution::ResidentPatternCountRequest& request, const types::CancellationToken& cancel) const override;
  types::Result<execution::ResidentPatternPredicateResult> execute_pattern_predicate(
      const execution::ResidentPatternPredicateRequest& request, const types::CancellationToken& cancel) const override;
  types::Result<execution::ResidentPatternPairPredicateResult> execute_pattern_predicate_pairs(
      const execution::ResidentPatternPairPredicateRequest& request,
      const types::CancellationToken& cancel) const override;
  // OPTIONAL MATCH chains over the device image; the shapes it does not run
  // are refused (GpuAdmissionFailure) and answered by the host. The plan is
  // compiled against the kept reference image of the same generation (the
  // node mutation image).
  bool supports_native_nullable_relation() const override { return true; }
  types::Result<execution::ResidentNullableRelationResult> execute_nullable_relation(
      const execution::ResidentNullableRelationRequest& request, const types::CancellationToken& cancel) const override;
  types::Result<std::vector<float>> exact_l2(std::span<const float> matrix, std::uint64_t rows, std::uint64_t dimension,
                                             std::span<const float> query,
                                             const types::CancellationToken& cancel) const override;

 private:
  // A node pipeline carrying a mutation program, under the gate.
  types::Result<execution::ResidentNodePipelineResult> execute_node_mutation(
      const GpuResident& image, const execution::ResidentNodePipelineRequest& request,
      const types::CancellationToken& cancel) const;
  // The committed deltas patched into a device image since it was built,
  // last first.
  struct PatchedDeltas {
    std::shared_ptr<const PatchedDeltas> previous;
    execution::ResidentProjectDelta delta;
    std::uint64_t count = 0;  // deltas in the chain up to this one
  };
  // A device image with the governor's admission of its bytes, and the
  // image it was built from with the deltas patched in since (together the
  // base of the next rebuild). The account holds `host_bytes` of host
  // memory kept with the image.
  struct DeviceImage {
    std::shared_ptr<const GpuResident> image;
    execution::SharedMemoryReservation account;
    // Shared by the generations patched from it: a patch copies no host
    // arrays (the index postings among them), only a fold makes a new one.
    std::shared_ptr<const execution::ResidentProjectImage> source;
    std::shared_ptr<const PatchedDeltas> patched;
    std::uint64_t host_bytes = 0;
    // A committed change to vectors since the image was uploaded: the
    // image's vector columns are behind the graph it shows.
    bool vectors_behind = false;
    // Patched since its upload: its overlays and columns differ from a
    // fresh build's, so a compaction has something to fold.
    bool patched_since_upload = false;
    // The node blocks of the kept deltas, which the host reference keeps
    // as runs of its overlay and counts there (`uncounted`, not in
    // `account`), until it compacts without them: then they are this
    // image's alone and counted in `kept_account` (`recounted`). Changed
    // only under the device gate, where it is read.
    struct KeptBlocks {
      std::uint64_t uncounted = 0;
      std::uint64_t recounted = 0;
      std::optional<execution::SharedMemoryReservation> kept_account;
    };
    mutable KeptBlocks blocks;
  };
  // After the host reference compacted its overlay: the kept deltas' node
  // blocks it counted are counted with the image.
  void recount_kept_blocks(const DeviceImage& image) const;
  using DeviceImages = std::map<types::ProjectId, std::shared_ptr<const DeviceImage>>;
  // Stamps an image only `entry` holds with the bookmark the host
  // reference reports for its project (resident_publish.cpp).
  void restamp_held_image(const types::ProjectId& project, const std::shared_ptr<const DeviceImage>& entry) const;
  // A fold uploaded ahead of its compaction: published while `from` is
  // still the published generation, or once the deltas laid on since are
  // patched onto it, by the compaction of the capture it was staged with.
  struct StagedFold {
    std::shared_ptr<const DeviceImage> from;
    std::shared_ptr<const DeviceImage> folded;
    bool capture_shown = false;
    // The capture it was staged with: only that capture publishes it.
    std::uint64_t capture_revision = 0;
    std::uint64_t capture_layout = 0;
    bool patched_on = false;  // deltas laid on after staging were patched onto it
  };
  // Brings a staged fold up to `current`: the deltas patched on since
  // `from` are patched on the fold too, and `from` becomes `current`.
  // False (the fold left as it was) where `current` was not patched from
  // `from` (a rebuild, a host fold of the kept deltas) or a patch declines.
  types::Result<bool> catch_up_fold(StagedFold& staged, const std::shared_ptr<const DeviceImage>& current) const;
  // The node of `current`'s chain whose delta left the graph `image` shows.
  static const PatchedDeltas* chain_point_shown(const DeviceImage& current,
                                                const execution::ResidentProjectImage& image);
  // `folded` with the deltas `current` took after `since` (a node of its
  // chain) patched on, stamped with `current`'s bookmark; none where
  // `since` is not in the chain, a patch declines or the graphs differ.
  types::Result<std::shared_ptr<const DeviceImage>> patched_since(std::shared_ptr<const DeviceImage> folded,
                                                                  const PatchedDeltas* since,
                                                                  const DeviceImage& current,
                                                                  std::uint64_t& patched) const;

  MetalBackend(tensor::MetalDevice device, execution::DeviceMemoryGovernor governor, DeviceGate* gate,
               std::uint64_t working_set, std::unique_ptr<execution::ExecutionBackend> residents, DeviceImages images)
      : device_(std::move(device)),
        governor_(std::move(governor)),
        gate_(gate),
        working_set_bytes_(working_set),
        residents_(std::move(residents)),
        images_(std::move(images)) {}

  // Plans, admits and uploads one image; the caller publishes it. The
  // account also holds `host_bytes` of host memory kept with the image.
  types::Result<std::shared_ptr<const DeviceImage>> build_image(execution::ResidentProjectImage image,
                                                                std::uint64_t host_bytes = 0,
                                                                bool vectors_behind = false) const;
  // The project's device image when its graph is the kept host resident's
  // and its vector columns are current; else none.
  std::shared_ptr<const DeviceImage> current_vector_image(const types::ProjectId& project) const;
  // The device image after a committed delta, rebuilt in full.
  types::Result<std::shared_ptr<const DeviceImage>> rebuild_after(const DeviceImage& current,
                                                                  const execution::ResidentProjectDelta& delta) const;
  // The source with every kept delta laid on it, as the next rebuild's base.
  types::Result<execution::ResidentProjectImage> folded_source(const DeviceImage& current,
                                                               const execution::ResidentProjectDelta* delta) const;
  // The next generation patched from the current one; none when the delta
  // needs a full rebuild.
  types::Result<std::shared_ptr<const DeviceImage>> patch_after(const DeviceImage& current,
                                                                const execution::ResidentProjectDelta& delta) const;
  types::Result<void> apply_delta_with(execution::ResidentProjectDelta delta, bool exclusive);

  // The frame's step for an operation on a project: no image is resident.
  types::Error not_resident(const types::ProjectId& project) const;
  // The kept images, when the project has one; else the frame's refusal.
  types::Result<const execution::ExecutionBackend*> resident_for(const types::ProjectId& project) const;

  tensor::MetalDevice device_;
  execution::DeviceMemoryGovernor governor_;
  DeviceGate* gate_;
  std::uint64_t working_set_bytes_;
  // The admitted images (the live backend's), or the one image of a pinned
  // view, with the operations over them.
  std::unique_ptr<execution::ExecutionBackend> residents_;
  mutable types::Mutex images_mutex_;
  DeviceImages images_ QV_GUARDED_BY(images_mutex_);
  std::map<types::ProjectId, StagedFold> staged_folds_ QV_GUARDED_BY(images_mutex_);
};

// "project {} has no complete Metal-resident image" (GpuAdmissionFailure).
types::Error project_not_metal_resident(const types::ProjectId& project);

// The factory with the Metal backend: kind 0 the CPU backend, 1 the Metal
// backend at the ordinal, anything else "CUDA support is not enabled".
types::Result<std::unique_ptr<execution::ExecutionBackend>> create_execution_backend_with_governor(
    std::uint32_t ordinal, std::uint8_t kind, execution::DeviceMemoryGovernor governor);

namespace testing {
// Makes the device image copy each delta's node entries for itself, as it
// did before it shared them with the host reference (for measuring the two
// side by side); false shares them again. Process-wide.
void copy_node_entries(bool copy);
// What became of the folds staged for compactions, process-wide since the
// last reset: staged, published (of those, after the deltas laid on
// meanwhile were patched on), freed unpublished, and the deltas so patched.
struct FoldCounts {
  std::uint64_t staged = 0;
  std::uint64_t published = 0;
  std::uint64_t caught_up = 0;
  std::uint64_t dropped = 0;
  std::uint64_t deltas_patched = 0;
  // The wall time of the folds' uploads (held under the device gate where
  // stage_folds_under_gate is on).
  std::uint64_t upload_us = 0;
  // Folds uploaded from a host merge of the kept deltas (the image ahead of
  // the capture at no point of its chain, or a patch after it declined).
  std::uint64_t merged = 0;
  // Folds uploaded from a capture behind the image, the deltas after it
  // patched on at staging (`patched_at_staging` of them in all).
  std::uint64_t behind = 0;
  std::uint64_t patched_at_staging = 0;
};
FoldCounts fold_counts();
void reset_fold_counts();
// False: a staged fold is published only onto the generation it was staged
// from, as before deltas laid on meanwhile were patched onto it (for
// measuring the two side by side). Process-wide.
void catch_up_folds(bool catch_up);
// The pause the Metal backend asks compactions to wait for (250 ms; 0: none,
// as before), read when a database binds it; returns the previous one.
std::int64_t set_compaction_pause_ms(std::int64_t ms);
// True: a fold's staging holds the device gate for its whole upload, as
// before it ran beside the device's statements (for measuring the two side
// by side). Process-wide.
void stage_folds_under_gate(bool gated);
// Called on the staging thread once a fold's upload is made, before it is
// kept for its compaction (empty: none). Set while no fold is staged.
void on_fold_upload(std::function<void()> hook);
}  // namespace testing

}  // namespace qv::gpu
