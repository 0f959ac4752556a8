// The Metal backend's segmented aggregation: the request's checks in the
// order the CPU reference makes them, the scratch reservation, and the run
// on the device.

#include <algorithm>
#include <optional>

#include "execution/backend/resident_reference.h"
#include "execution/backend/resident_segmented.h"
#include "execution/backend/resident_segmented_words.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/segmented_graph_programs.h"
#include "gpu/metal/segmented_programs.h"
#include "gpu/metal/segmented_range_programs.h"

namespace qv::gpu {

using types::ErrorCode;
using types::fail;
using types::Result;

namespace {

// The grouped rows' relation on the device, under its own scratch. The
// grouped rows are done with after it: their memory goes back before the
// stages after the aggregate allocate theirs.
Result<execution::ResidentSegmentedRelation> grouped_on_device(const execution::DeviceMemoryGovernor& governor,
                                                               const tensor::MetalDevice& device,
                                                               execution::ResidentSegmentedAggregationRequest& grouped,
                                                               const types::CancellationToken& cancel) {
  Result<execution::ResidentSegmentedRelation> result = [&]() -> decltype(result) {
    const SegmentedDevicePlan device_plan = QV_TRY(plan_segmented_aggregation(grouped));
    const auto reservation = QV_TRY(governor.reserve_scratch(segmented_device_bytes(device_plan)));
    return device_segmented_relation(device, grouped, device_plan, cancel);
  }();
  { const auto done = std::move(grouped.input); }
  if (!result) return execution::segmented_grouping_error(result.error(), grouped);
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  return result;
}

}  // namespace

Result<execution::ResidentSegmentedAggregationResult> MetalBackend::execute_segmented_aggregation(
    const execution::ResidentSegmentedAggregationRequest& request, const types::CancellationToken& cancel) const {
  return run_segmented_aggregation(request, nullptr, cancel);
}

Result<execution::ResidentSegmentedAggregationResult> MetalBackend::execute_segmented_aggregation(
    const execution::ResidentSegmentedAggregationRequest& request,
    const execution::ResidentSegmentedRequestDigest& digest, const types::CancellationToken& cancel) const {
  return run_segmented_aggregation(request, &digest, cancel);
}

// Only the host-built form hashes a relation of its own; the sealed forms'
// inputs are empty, their fingerprints taken where their results are made.
Result<execution::ResidentSegmentedAggregationResult> MetalBackend::run_segmented_aggregation(
    const execution::ResidentSegmentedAggregationRequest& request,
    const execution::ResidentSegmentedRequestDigest* digest, const types::CancellationToken& cancel) const {
  // Validates the request as well, unless a digest of it stands for that.
  const std::uint64_t scratch = QV_TRY(execution::ResidentSegmentedAggregationRequest::scratch_bytes(request, digest));
  const std::array<std::uint8_t, 32>* fingerprint = digest ? digest->of_request(request) : nullptr;
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const std::shared_ptr<const GpuResident> image = device_image(request.project);
  if (!image) return fail(not_resident(request.project));
  if (!(image->bookmark == request.expected_bookmark) || image->graph_revision != request.expected_graph_revision ||
      image->layout_version != request.expected_layout_version) {
    return fail(ErrorCode::GpuAdmissionFailure, "Metal segmented aggregation targets a stale resident generation");
  }
  if (request.program && std::holds_alternative<execution::segmented_source::Range>(request.program->source)) {
    // The SUM after LIMITs has a kernel of its own; every other range
    // program is planned over runs of the range.
    if (const auto form = execution::ResidentSegmentedAggregationProgram::range_limit_sum(*request.program)) {
      GateHold hold(*gate_);
      const auto reservation =
          QV_TRY(governor_.reserve_scratch(std::max(scratch, segmented_range_sum_device_bytes(form->limits.size()))));
      return device_segmented_range_sum_program(device_, request, cancel);
    }
    const SegmentedRangePlan plan = QV_TRY(plan_segmented_range_program(request));
    if (plan.grouped) return execute_segmented_range_grouped(request, plan, scratch, cancel);
    GateHold hold(*gate_);
    const auto reservation = QV_TRY(governor_.reserve_scratch(std::max(scratch, segmented_range_device_bytes(plan))));
    return device_segmented_range_program(device_, request, plan, cancel);
  }
  if (request.program) return execute_segmented_graph_program(request, scratch, cancel);
  const SegmentedDevicePlan plan = QV_TRY(plan_segmented_aggregation(request));
  GateHold hold(*gate_);
  const auto reservation = QV_TRY(governor_.reserve_scratch(std::max(scratch, segmented_device_bytes(plan))));
  return device_segmented_aggregation(device_, request, plan, cancel, fingerprint);
}

// The relation on the device's nullable relation program, its aggregate
// on the device's grouping; each reserves its own scratch in turn, after
// the request's own reservation the CPU backend makes has been admitted.
Result<execution::ResidentSegmentedAggregationResult> MetalBackend::execute_segmented_graph_program(
    const execution::ResidentSegmentedAggregationRequest& request, std::uint64_t scratch,
    const types::CancellationToken& cancel) const {
  const SegmentedGraphPlan plan = QV_TRY(plan_segmented_graph_program(request));
  GateHold hold(*gate_);
  { const auto admitted = QV_TRY(governor_.reserve_scratch(scratch)); }
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const auto& source = std::get<execution::segmented_source::GraphRelation>(request.program->source);
  const execution::ResidentNullableRelationResult relation = QV_TRY(execute_nullable_relation(source.request, cancel));
  QV_CHECK(relation.validate(source.request, execution::ResidentDeviceCompletion::Metal));
  // The image whose columns the stages around the aggregate read.
  std::shared_ptr<const GpuResident> image;
  if (plan.keys || plan.property_reads) {
    image = device_image(request.project);
    if (!image || !(image->bookmark == request.expected_bookmark) ||
        image->graph_revision != request.expected_graph_revision ||
        image->layout_version != request.expected_layout_version) {
      return fail(ErrorCode::GpuAdmissionFailure, "Metal segmented aggregation targets a stale resident generation");
    }
  }
  std::vector<std::uint8_t> presence;
  if (plan.keys) {
    const std::uint64_t bytes = std::uint64_t{relation.row_count} * (plan.keys->order.size() + sizeof(std::uint32_t));
    const auto reservation = QV_TRY(governor_.reserve_scratch(bytes));
    presence = QV_TRY(segmented_graph_key_presence(device_, *image, request, plan, relation, cancel));
  }
  execution::ResidentSegmentedAggregationRequest grouped =
      QV_TRY(segmented_graph_grouped_request(request, plan, relation, presence));
  {
    // The computed columns' cells, program words and answer words.
    const auto bytes =
        grouped.input.cells.size() * sizeof(execution::ResidentSegmentedCell) +
        std::uint64_t{grouped.input.row_count} * (plan.key_programs.size() + plan.input_programs.size()) * 24;
    const auto reservation = QV_TRY(governor_.reserve_scratch(bytes));
    QV_CHECK(segmented_graph_arithmetic(device_, plan, grouped, cancel));
  }
  const std::uint64_t aggregated_rows = grouped.input.row_count;
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  // The grouped relation alone: the program's result is made from it, so
  // the grouped rows are never fingerprinted.
  Result<execution::ResidentSegmentedRelation> result = grouped_on_device(governor_, device_, grouped, cancel);
  if (!result) return fail(result.error());
  // The stable ids the host orders entity keys by, from the image of the
  // same generation.
  std::shared_ptr<const execution::ResidentReference> ids;
  if (plan.host_order && plan.entity_keys) {
    ids = residents_->reference_image(request.project);
    if (!ids || !(ids->bookmark == request.expected_bookmark) ||
        ids->graph_revision != request.expected_graph_revision ||
        ids->layout_version != request.expected_layout_version) {
      return fail(ErrorCode::GpuAdmissionFailure, "Metal segmented aggregation found no entity ids of its generation");
    }
  }
  // The key-value lists' scratch, from their worst case over the groups.
  const std::uint64_t list_bytes = segmented_graph_list_device_bytes(
      plan, result->row_count, request.program->slot_count, result->arena.size(), request.maximum_output_arena_bytes);
  std::optional<execution::ScratchReservation> lists;
  if (list_bytes != 0) lists.emplace(QV_TRY(governor_.reserve_scratch(list_bytes)));
  // A property read's entities and gathered words, one read at a time.
  std::optional<execution::ScratchReservation> reads;
  if (plan.property_reads) reads.emplace(QV_TRY(governor_.reserve_scratch(std::uint64_t{result->row_count} * 20)));
  return finish_segmented_graph_program(request, plan, relation, aggregated_rows, *result, ids.get(), image.get(),
                                        device_, cancel);
}

// The run's values as the rows of the graph form's aggregate: the
// computed columns and the grouping on the device, each reserving its
// scratch in turn once the request's own reservation is admitted.
Result<execution::ResidentSegmentedAggregationResult> MetalBackend::execute_segmented_range_grouped(
    const execution::ResidentSegmentedAggregationRequest& request, const SegmentedRangePlan& run, std::uint64_t scratch,
    const types::CancellationToken& cancel) const {
  const SegmentedGraphPlan plan = QV_TRY(plan_segmented_range_grouped(request, run));
  GateHold hold(*gate_);
  { const auto admitted = QV_TRY(governor_.reserve_scratch(scratch)); }
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const std::uint64_t columns = plan.key_bindings.size() + plan.input_bindings.size() + 1;
  const auto rows = QV_TRY(governor_.reserve_scratch(run.count * columns * sizeof(execution::ResidentSegmentedCell)));
  execution::ResidentSegmentedAggregationRequest grouped = QV_TRY(segmented_range_grouped_request(request, plan));
  {
    const auto bytes =
        std::uint64_t{grouped.input.row_count} * (plan.key_programs.size() + plan.input_programs.size()) * 24;
    const auto reservation = QV_TRY(governor_.reserve_scratch(bytes));
    QV_CHECK(segmented_graph_arithmetic(device_, plan, grouped, cancel));
  }
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  Result<execution::ResidentSegmentedRelation> result = grouped_on_device(governor_, device_, grouped, cancel);
  if (!result) return fail(result.error());
  return finish_segmented_range_grouped(request, plan, *result, device_, cancel);
}

}  // namespace qv::gpu
