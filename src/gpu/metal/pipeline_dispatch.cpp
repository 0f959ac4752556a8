// The Metal backend's node and group pipeline operations: the gate, the
// device image, then the device pipeline, which admits its scratch from
// the walks its start rows can take. An image that does not hold the
// statement's graph yet, like a shape the device does not carry, is
// refused so that the host answers. A node pipeline carrying a SET program
// selects on the device, then runs the typed SET kernel over its rows.

#include "execution/backend/resident_reference.h"
#include "execution/backend/resident_start_key.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/basic_operators.h"
#include "gpu/metal/merge_programs.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/mutation_programs.h"
#include "gpu/metal/node_pipeline.h"

namespace qv::gpu {

using execution::ResidentGroup;
using execution::ResidentNodeGroupPipelineRequest;
using types::Result;

namespace {

// The candidates of a selection's start rows through the image's index: the
// rows holding the key of a start predicate of integer equality, else (with
// `texts`) of a text equality its first row filter asks of the start node
// (that filter tests the start rows before any other), whose property a
// captured equality or range index of one of its labels covers; the key is
// found on the device among the index's sorted keys (with the rows the
// image's pending changes hold by their current key). None where no index
// answers, or `reference` is of another generation than `image`: the device
// then reads every node row.
Result<std::optional<std::vector<std::uint32_t>>> indexed_start_rows(
    const tensor::MetalDevice& device, const execution::DeviceMemoryGovernor& governor,
    const execution::ResidentReference& reference, const GpuResident& image,
    const execution::ResidentNodePipelineRequest& q, bool texts, const types::CancellationToken& cancel) {
  using Rows = std::optional<std::vector<std::uint32_t>>;
  if (q.labels.empty() || q.initial_optional || q.value_matrix || q.mutation) return Rows();
  std::vector<std::pair<types::PropertyId, execution::ResidentMatchKey>> keys;
  for (const execution::ResidentI64Predicate& p : q.predicates)
    if (p.binding.kind == execution::ResidentNodeBinding::Kind::Start && p.operation == execution::CompareOp::Eq)
      keys.emplace_back(p.property, execution::ResidentMatchKey{p.operand});
  if (texts)
    if (auto text = execution::resident_start_text_key(q))
      keys.emplace_back(text->first, execution::ResidentMatchKey{std::move(text->second)});
  if (keys.empty()) return Rows();
  if (reference.bookmark != image.bookmark || reference.graph_revision != image.graph_revision) return Rows();
  for (const auto& [property, key] : keys) {
    const NodeKeyScope scope{q.labels, property, q.layers.bits, false};
    auto found = QV_TRY(merge_programs::indexed_node_keys(
        device, governor, reference, scope, std::span<const execution::ResidentMatchKey>(&key, 1), cancel));
    if (!found) continue;
    const std::span<const std::uint32_t> rows = found->rows_of(0);
    return Rows(std::vector<std::uint32_t>(rows.begin(), rows.end()));
  }
  return Rows();
}

// The same for a read, through the host's reference of its project.
Result<std::optional<std::vector<std::uint32_t>>> indexed_read_start_rows(
    const tensor::MetalDevice& device, const execution::DeviceMemoryGovernor& governor,
    const execution::ExecutionBackend& residents, const GpuResident& image,
    const execution::ResidentNodePipelineRequest& q, const types::CancellationToken& cancel) {
  const std::shared_ptr<const execution::ResidentReference> reference = residents.reference_image(q.project);
  if (!reference) return std::optional<std::vector<std::uint32_t>>();
  return indexed_start_rows(device, governor, *reference, image, q, true, cancel);
}

}  // namespace

Result<execution::ResidentNodePipelineResult> MetalBackend::execute_node_pipeline(
    const execution::ResidentNodePipelineRequest& request, const types::CancellationToken& cancel) const {
  GateHold hold(*gate_);
  const std::shared_ptr<const GpuResident> image = current_device_image(*this, request.project);
  if (!image) return types::fail(project_not_metal_resident(request.project));
  if (request.mutation) return execute_node_mutation(*image, request, cancel);
  QV_CHECK(admit_device_node_pipeline(*image, request));
  const auto starts = QV_TRY(indexed_read_start_rows(device_, governor_, *residents_, *image, request, cancel));
  return device_node_pipeline(device_, *image, request, cancel, &governor_, nullptr, starts ? &*starts : nullptr);
}

Result<execution::ResidentNodePipelineResult> execute_metal_node_mutation(
    const tensor::MetalDevice& device, const execution::DeviceMemoryGovernor& governor, const GpuResident& image,
    const execution::ResidentReference& reference, const execution::ResidentNodePipelineRequest& request,
    const types::CancellationToken& cancel) {
  QV_CHECK(request.validate_mutation());
  QV_CHECK(admit_metal_typed_mutation(*request.mutation));
  // A start-node selection without paging: a label scan, its start
  // predicates and its property filters, whose counts the device keeps.
  if (request.hop_count() != 0 || request.initial_optional || request.correlated_optional ||
      request.relationship_null_filter || request.value_matrix || !request.orders.empty() || request.offset != 0)
    return types::fail(types::ErrorCode::GpuAdmissionFailure,
                       "Metal typed mutation runs over a start-node selection only");
  execution::ResidentNodePipelineRequest selection = request;
  selection.mutation.reset();
  QV_CHECK(admit_device_node_pipeline(image, selection));
  // Only an integer key narrows the rows read: each stage's counts are
  // those of the rows its start predicates keep, whichever rows were read,
  // while a text key's filter counts every row it tests.
  const auto starts = QV_TRY(indexed_start_rows(device, governor, reference, image, selection, false, cancel));
  DeviceFilterCounts counts;
  execution::ResidentNodePipelineResult out =
      QV_TRY(device_node_pipeline(device, image, selection, cancel, &governor, &counts, starts ? &*starts : nullptr));
  // The stages in the program's order: a start predicate reads the rows the
  // start pass kept (it kept them by that predicate), a property filter what
  // the filters before it kept, as the reference counts them.
  MetalMutationSelection passed{counts.selection_input, {}};
  for (const execution::ResidentMutationFilterStage& stage : QV_TRY(request.mutation_filter_stages())) {
    using Kind = execution::ResidentMutationFilterStage::Kind;
    if (stage.kind == Kind::Predicate) {
      passed.stages.emplace_back(counts.selection_input, counts.selection_input);
    } else if (stage.kind == Kind::PropertyFilter && stage.first < counts.property_filters.size()) {
      passed.stages.push_back(counts.property_filters[stage.first]);
    } else {
      return types::fail(types::ErrorCode::GpuAdmissionFailure, "Metal typed mutation does not count this filter");
    }
  }
  // The values the program reads, in the reference form of the same
  // generation.
  if (reference.bookmark != image.bookmark || reference.graph_revision != image.graph_revision)
    return types::fail(types::ErrorCode::GpuAdmissionFailure, "Metal typed mutation has no image of its generation");
  const MetalTypedMutationPacket packet =
      QV_TRY(encode_metal_typed_mutation(*request.mutation, reference, out.start_rows, &passed));
  // The packets, the rows' statuses, the output and what the read after the
  // writes holds are admitted as the run's scratch; past what the governor
  // admits, the host writes.
  const std::uint64_t continuation = QV_TRY(request.mutation_continuation_scratch_bytes());
  const std::uint64_t packets = 8 * (packet.args.output_words + packet.inputs.size() + packet.pool.size() +
                                     packet.program.size() + packet.args.row_count);
  std::uint64_t bytes = 0;
  if (__builtin_add_overflow(packets, continuation, &bytes))
    return types::fail(types::ErrorCode::ResultBudgetExceeded, "Metal mutation/effect scratch reservation overflow");
  auto scratch = governor.reserve_scratch(bytes);
  if (!scratch)
    return types::fail(types::ErrorCode::GpuAdmissionFailure, "Metal typed mutation output exceeds the scratch budget");
  if (cancel.is_cancelled()) return types::fail(execution::backend_cancelled());
  out.mutation = QV_TRY(run_and_decode_metal_typed_mutation(device, *request.mutation, packet, cancel));
  if (request.mutation->continuation)
    QV_CHECK(run_metal_mutation_continuation(device, governor, reference, *request.mutation, out.start_rows, cancel,
                                             *out.mutation));
  return out;
}

Result<execution::ResidentNodePipelineResult> MetalBackend::execute_node_mutation(
    const GpuResident& image, const execution::ResidentNodePipelineRequest& request,
    const types::CancellationToken& cancel) const {
  // The values the program reads, in the reference form of the same
  // generation.
  const std::shared_ptr<const execution::ResidentReference> reference = residents_->reference_image(request.project);
  if (!reference)
    return types::fail(types::ErrorCode::GpuAdmissionFailure, "Metal typed mutation has no image of its generation");
  return execute_metal_node_mutation(device_, governor_, image, *reference, request, cancel);
}

Result<std::vector<ResidentGroup>> MetalBackend::execute_node_group_pipeline(
    const ResidentNodeGroupPipelineRequest& request, const types::CancellationToken& cancel) const {
  std::vector<std::vector<ResidentGroup>> out = QV_TRY(execute_node_group_pipelines(request, {}, cancel));
  return std::move(out.front());
}

Result<std::vector<std::vector<ResidentGroup>>> MetalBackend::execute_node_group_pipelines(
    const ResidentNodeGroupPipelineRequest& first, std::span<const ResidentNodeGroupPipelineRequest> rest,
    const types::CancellationToken& cancel) const {
  GateHold hold(*gate_);
  const std::shared_ptr<const GpuResident> image = current_device_image(*this, first.pipeline.project);
  if (!image) return types::fail(project_not_metal_resident(first.pipeline.project));
  // Requests over the same rows (their pipelines differ at most in what
  // they project) share one selection; others run one after another, as
  // the reference runs them.
  const auto rows_of = [](const execution::ResidentNodePipelineRequest& p) {
    execution::ResidentNodePipelineRequest q = p;
    q.integer_projections.clear();
    q.property_null_projections.clear();
    return q;
  };
  const execution::ResidentNodePipelineRequest shared = rows_of(first.pipeline);
  std::vector<const ResidentNodeGroupPipelineRequest*> all{&first};
  bool aligned = true;
  std::uint64_t budget = first.max_output_rows;
  for (const ResidentNodeGroupPipelineRequest& r : rest) {
    aligned = aligned && rows_of(r.pipeline) == shared;
    budget = std::max(budget, r.max_output_rows);
    all.push_back(&r);
  }
  for (const ResidentNodeGroupPipelineRequest* r : all) QV_CHECK(admit_device_node_group_pipeline(*image, *r));
  if (!aligned) return ExecutionBackend::execute_node_group_pipelines(first, rest, cancel);
  const std::uint64_t bytes =
      QV_TRY(device_node_group_scratch_bytes(first.pipeline, image->node_count, image->edge_count, budget));
  // The index's search takes its scratch and gives it back before the
  // groups reserve theirs.
  const auto starts = QV_TRY(indexed_read_start_rows(device_, governor_, *residents_, *image, first.pipeline, cancel));
  const execution::ScratchReservation scratch = QV_TRY(governor_.reserve_scratch(bytes));
  return device_node_group_pipelines(device_, governor_, image, all, cancel, starts ? &*starts : nullptr);
}

}  // namespace qv::gpu
