// Pattern counts on the device: the start rows from the node selection
// mask, each start's one-hop count from the predicates' walk, and the rows
// gathered in slot order so every error is the one the reference meets
// first.

#include <algorithm>

#include "execution/backend/execution_backend.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/basic_operators.h"
#include "gpu/metal/device_work.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/node_selection.h"
#include "gpu/metal/pattern_predicate.h"
#include "gpu/shaders/graph_operator_pipelines.h"
#include "gpu/shaders/pattern_pipelines.h"

namespace qv::gpu {

using execution::ResidentPatternCountRequest;
using execution::ResidentPatternCountResult;
using execution::ResidentPatternCountStartLabels;
using types::ErrorCode;
using types::fail;
using types::Result;

namespace {

// The count as a one-leaf program: the walk reads its direction and types
// from the same packet a predicate's leaf has.
execution::ResidentPatternPredicateProgram count_program(const ResidentPatternCountRequest& request) {
  execution::ResidentPatternPredicateProgram p;
  execution::ResidentPatternPredicateLeaf leaf;
  leaf.relationship_types = request.relationship_types;
  leaf.direction = request.direction;
  leaf.obligation = request.traversal_obligation;
  p.leaves = {leaf};
  p.instructions = {{execution::ResidentPatternPredicateInstruction::Op::Leaf, 0}};
  p.final_obligation = request.final_obligation;
  p.execution = request.execution;
  return p;
}

}  // namespace

Result<ResidentPatternCountResult> run_device_pattern_count(const tensor::MetalDevice& device, const GpuResident& image,
                                                            const ResidentPatternCountRequest& request,
                                                            const types::CancellationToken& cancel) {
  const std::uint64_t n = image.node_count;
  if (n > UINT32_MAX || image.edge_count > UINT32_MAX)
    return fail(ErrorCode::GpuAdmissionFailure, "Metal pattern count image exceeds u32 rows");
  ResidentPatternCountResult out;
  std::uint64_t total = 0;
  const bool missing = request.start_labels.kind == ResidentPatternCountStartLabels::Kind::MissingLabel;
  if (!missing && n > 0) {
    const std::vector<std::int64_t> packet = QV_TRY(encode_metal_pattern_predicate(count_program(request)));
    auto graph = shaders::metal_graph_operator_pipelines(device);
    if (!graph) return fail(tensor::tensor_error(graph.error()));
    auto set = shaders::metal_pattern_pipelines(device);
    if (!set) return fail(tensor::tensor_error(set.error()));
    DeviceWork work(device);
    const WalkColumns walk = QV_TRY(bind_walk_columns(work, image));
    const BoundColumn no_bank = QV_TRY(work.column(std::nullopt, tensor::DType::I64));
    const mtl::Rc<mtl::Buffer> packet_buffer =
        QV_TRY(work.upload(std::as_bytes(std::span<const std::int64_t>(packet))));
    const mtl::Rc<mtl::Buffer> selected =
        QV_TRY(node_selection_mask(work, *graph, image, request.start_labels.labels, {request.layer_mask}));
    const mtl::Rc<mtl::Buffer> counts = QV_TRY(work.scratch(4 * n));
    const mtl::Rc<mtl::Buffer> states = QV_TRY(work.scratch(n));

    PatternArgs a{};
    a.execution_high = request.execution.high;
    a.execution_low = request.execution.low;
    a.bookmark_term = request.bookmark.term;
    a.bookmark_index = request.bookmark.index;
    a.graph_revision = request.graph_revision;
    a.layout_version = request.layout_version;
    a.scan_obligation_id = request.scan_obligation.id;
    a.row_count = n;
    set_walk_counts(a, walk);
    a.node_count = n;
    a.edge_count = image.edge_count;
    a.output_capacity = request.output_capacity;
    a.leaf_count = 1;
    a.instruction_count = 1;
    a.packet_word_count = static_cast<std::uint32_t>(packet.size());
    a.layer_mask = request.layer_mask;
    a.receipt_count = 3;
    a.source_mode = 1;

    if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
    work.dispatch((*set)[shaders::PatternKernel::CountSlots],
                  {selected,         packet_buffer,    walk.out_offsets,  walk.out_neighbors,
                   walk.out_edges,   walk.in_offsets,  walk.in_neighbors, walk.in_edges,
                   walk.node_active, walk.node_layers, walk.edge_active,  walk.edge_layers,
                   walk.edge_types,  no_bank,          no_bank,           counts,
                   states,           walk.out_overlay, walk.in_overlay,   walk.out_bits,
                   walk.in_bits},
                  a, n);
    QV_CHECK(work.run());
    if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
    // Slot order, as the reference walks: the budget is met before the
    // count of the slot that passes it.
    const auto* state = static_cast<const std::uint8_t*>(states->contents());
    const auto* count = static_cast<const std::uint32_t*>(counts->contents());
    for (std::uint64_t slot = 0; slot < n; ++slot) {
      if (state[slot] == 0) continue;
      if (out.rows.size() >= request.output_capacity)
        return fail(ErrorCode::ResultBudgetExceeded, "resident pattern count exceeded its output row budget");
      if (state[slot] == 2)
        return fail(ErrorCode::CorruptStorage, "Metal pattern count detected an invalid device program or graph shape");
      if (state[slot] != 1)
        return fail(ErrorCode::ResultBudgetExceeded, "Metal resident undirected pattern count exceeds u32");
      if (__builtin_add_overflow(total, count[slot], &total))
        return fail(ErrorCode::ResultBudgetExceeded, "Metal resident pattern-count total overflow");
      out.rows.push_back(static_cast<std::uint32_t>(slot));
      out.counts.push_back(count[slot]);
    }
  }
  const auto kept = static_cast<std::uint64_t>(out.rows.size());
  const auto metal = execution::ResidentDeviceCompletion::Metal;
  out.receipts = {{request.execution, request.scan_obligation, request.node_slot_count, kept, metal},
                  {request.execution, request.traversal_obligation, kept, total, metal},
                  {request.execution, request.final_obligation, kept, kept, metal}};
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  out.execution = request.execution;
  out.bookmark = image.bookmark;
  out.graph_revision = image.graph_revision;
  out.layout_version = image.layout_version;
  return out;
}

Result<std::vector<std::uint32_t>> run_device_outgoing_label_counts(
    const tensor::MetalDevice& device, const GpuResident& image, std::span<const std::uint8_t> counted,
    std::optional<types::LabelId> label, std::uint8_t layers, execution::ResidentExecutionId execution,
    const types::CancellationToken& cancel) {
  const std::uint64_t n = image.node_count;
  if (n > UINT32_MAX || image.edge_count > UINT32_MAX)
    return fail(ErrorCode::GpuAdmissionFailure, "Metal path-node count image exceeds u32 rows");
  if (counted.size() != n) return fail(ErrorCode::Internal, "Metal path-node count mask does not cover the image");
  std::vector<std::uint32_t> out(n, 0);
  if (n == 0) return out;
  // Any type, outgoing: the one leaf the count slots read. The obligations
  // name this walk only; the path request's receipts carry the cardinalities.
  execution::ResidentPatternPredicateProgram program;
  execution::ResidentPatternPredicateLeaf leaf;
  leaf.direction = execution::ResidentDirection::Outgoing;
  leaf.obligation = {1, execution::ResidentObligationKind::PatternTraversal,
                     execution::ResidentObligationScope::of(execution::ResidentObligationScope::Kind::PatternLeaf, 0)};
  program.leaves = {leaf};
  program.instructions = {{execution::ResidentPatternPredicateInstruction::Op::Leaf, 0}};
  program.execution = execution;
  program.final_obligation = {
      2, execution::ResidentObligationKind::PatternFilter,
      execution::ResidentObligationScope::of(execution::ResidentObligationScope::Kind::PatternFinal)};
  const std::vector<std::int64_t> packet = QV_TRY(encode_metal_pattern_predicate(program));
  auto graph = shaders::metal_graph_operator_pipelines(device);
  if (!graph) return fail(tensor::tensor_error(graph.error()));
  auto set = shaders::metal_pattern_pipelines(device);
  if (!set) return fail(tensor::tensor_error(set.error()));
  DeviceWork work(device);
  const WalkColumns walk = QV_TRY(bind_walk_columns(work, image));
  const BoundColumn no_bank = QV_TRY(work.column(std::nullopt, tensor::DType::I64));
  const mtl::Rc<mtl::Buffer> packet_buffer = QV_TRY(work.upload(std::as_bytes(std::span<const std::int64_t>(packet))));
  const mtl::Rc<mtl::Buffer> selected = QV_TRY(work.upload(std::as_bytes(counted)));
  // The far node's liveness test reads this mask in place of the activity
  // column: a byte of 1 exactly where a node is live in the layers and
  // carries the label (any live node without one), as the reference asks.
  std::vector<types::LabelId> labels;
  if (label) labels.push_back(*label);
  const mtl::Rc<mtl::Buffer> ends = QV_TRY(node_selection_mask(work, *graph, image, labels, {layers}));
  const mtl::Rc<mtl::Buffer> counts = QV_TRY(work.scratch(4 * n));
  const mtl::Rc<mtl::Buffer> states = QV_TRY(work.scratch(n));

  PatternArgs a{};
  a.execution_high = execution.high;
  a.execution_low = execution.low;
  a.scan_obligation_id = 3;
  a.row_count = n;
  a.out_offset_count = walk.out_offsets.count;
  a.out_neighbor_count = walk.out_neighbors.count;
  a.out_edge_count = walk.out_edges.count;
  a.in_offset_count = walk.in_offsets.count;
  a.in_neighbor_count = walk.in_neighbors.count;
  a.in_edge_count = walk.in_edges.count;
  a.out_overlay_word_count = walk.out_overlay.count;
  a.out_overlay_row_count = walk.out_overlay_rows;
  a.in_overlay_word_count = walk.in_overlay.count;
  a.in_overlay_row_count = walk.in_overlay_rows;
  a.node_active_count = n;
  a.node_layer_count = walk.node_layers.count;
  a.edge_active_count = walk.edge_active.count;
  a.edge_layer_count = walk.edge_layers.count;
  a.edge_type_count = walk.edge_types.count;
  a.node_count = n;
  a.edge_count = image.edge_count;
  a.output_capacity = n;
  a.leaf_count = 1;
  a.instruction_count = 1;
  a.packet_word_count = static_cast<std::uint32_t>(packet.size());
  a.layer_mask = layers;
  a.receipt_count = 3;
  a.source_mode = 1;
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  work.dispatch((*set)[shaders::PatternKernel::CountSlots],
                {selected,
                 packet_buffer,
                 walk.out_offsets,
                 walk.out_neighbors,
                 walk.out_edges,
                 walk.in_offsets,
                 walk.in_neighbors,
                 walk.in_edges,
                 ends,
                 walk.node_layers,
                 walk.edge_active,
                 walk.edge_layers,
                 walk.edge_types,
                 no_bank,
                 no_bank,
                 counts,
                 states,
                 walk.out_overlay,
                 walk.in_overlay,
                 walk.out_bits,
                 walk.in_bits},
                a, n);
  QV_CHECK(work.run());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const auto* state = static_cast<const std::uint8_t*>(states->contents());
  const auto* count = static_cast<const std::uint32_t*>(counts->contents());
  for (std::uint64_t slot = 0; slot < n; ++slot) {
    if (state[slot] == 0) continue;
    if (state[slot] != 1)
      return fail(ErrorCode::CorruptStorage, "Metal path-node count detected an invalid device program or graph shape");
    out[slot] = count[slot];
  }
  return out;
}

Result<ResidentPatternCountResult> MetalBackend::execute_pattern_count(const ResidentPatternCountRequest& request,
                                                                       const types::CancellationToken& cancel) const {
  GateHold hold(*gate_);
  // The reference's order of checks, so a request failing two of them
  // names the same one on each road.
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  QV_CHECK(request.validate());
  const std::shared_ptr<const GpuResident> image = current_device_image(*this, request.project);
  if (!image) return fail(not_resident(request.project));
  if (!(image->bookmark == request.bookmark) || image->graph_revision != request.graph_revision ||
      image->layout_version != request.layout_version || image->node_count != request.node_slot_count ||
      image->edge_count != request.relationship_count)
    return fail(ErrorCode::GpuAdmissionFailure,
                "resident pattern count expected a different bookmark, graph revision, layout, or dense-row "
                "generation");
  const std::uint64_t scratch = QV_TRY(request.scratch_bytes());
  const execution::ScratchReservation reservation = QV_TRY(governor_.reserve_scratch(scratch));
  return run_device_pattern_count(device_, *image, request, cancel);
}

}  // namespace qv::gpu
