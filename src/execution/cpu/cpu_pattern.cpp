#include "execution/cpu/cpu_pattern.h"

#include <algorithm>
#include <vector>

#include "execution/cpu/cpu_resident.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::fail;
using types::Result;
using Op = ResidentPatternPredicateInstruction::Op;
using Filter = ResidentPatternTypeFilter;

// One leaf's view of the image: its type list as the image keys types, and
// the layers it reads.
struct LeafWalk {
  const CpuResident& image;
  const ResidentPatternPredicateLeaf& leaf;
  std::vector<std::uint64_t> types;  // empty: any type
  std::uint8_t layers = 0;
  const types::CancellationToken& cancel;

  bool edge_matches(std::uint32_t neighbour, std::uint32_t relationship) const {
    return image.edge_is_visible(relationship, types, layers) && image.node_is_visible(neighbour, {}, layers);
  }

  // Counts qualifying relationships of one orientation until `stop`.
  Result<void> count(std::uint32_t slot, bool outgoing, bool skip_self_loops, std::uint64_t& total,
                     std::uint64_t stop) const {
    const auto [neighbours, relationships] = image.adjacency(outgoing, slot);
    for (std::size_t k = 0; k < neighbours.size() && total < stop; ++k) {
      if (k % 1024 == 0 && cancel.is_cancelled()) return fail(backend_cancelled());
      if (skip_self_loops && neighbours[k] == slot) continue;
      if (!edge_matches(neighbours[k], relationships[k])) continue;
      if (leaf.property_equality) {
        auto a = QV_TRY(image.property_value(slot, leaf.property_equality->start_property));
        auto b = QV_TRY(image.property_value(neighbours[k], leaf.property_equality->end_property));
        if (!a || !b) continue;
        if (a->kind() != types::ValueKind::Integer || b->kind() != types::ValueKind::Integer)
          return fail(ErrorCode::GpuAdmissionFailure,
                      "resident pattern property equality requires homogeneous integer node columns");
        if (a->as_integer() != b->as_integer()) continue;
      }
      ++total;
    }
    return {};
  }

  // A second hop from `middle` other than `first`.
  Result<bool> second_hop(std::uint32_t middle, std::uint32_t first) const {
    for (bool outgoing : orientations()) {
      const auto [neighbours, relationships] = image.adjacency(outgoing, middle);
      for (std::size_t k = 0; k < neighbours.size(); ++k) {
        if (k % 1024 == 0 && cancel.is_cancelled()) return fail(backend_cancelled());
        if (relationships[k] != first && edge_matches(neighbours[k], relationships[k])) return true;
      }
    }
    return false;
  }

  std::vector<bool> orientations() const {
    switch (leaf.direction) {
      case ResidentDirection::Outgoing: return {true};
      case ResidentDirection::Incoming: return {false};
      case ResidentDirection::Undirected: return {true, false};
    }
    return {};
  }

  Result<bool> witness(std::uint32_t slot) const {
    if (leaf.relationship_types.kind == Filter::Kind::Impossible) return false;
    if (leaf.length == ResidentPatternLength::ExactTwo) {
      for (bool outgoing : orientations()) {
        const auto [neighbours, relationships] = image.adjacency(outgoing, slot);
        for (std::size_t k = 0; k < neighbours.size(); ++k) {
          if (k % 1024 == 0 && cancel.is_cancelled()) return fail(backend_cancelled());
          if (!edge_matches(neighbours[k], relationships[k])) continue;
          if (QV_TRY(second_hop(neighbours[k], relationships[k]))) return true;
        }
      }
      return false;
    }
    const std::uint64_t stop = leaf.maximum_witnesses == kResidentPatternUnbounded
                                   ? leaf.minimum_witnesses
                                   : std::uint64_t{leaf.maximum_witnesses} + 1;
    std::uint64_t total = 0;
    switch (leaf.direction) {
      case ResidentDirection::Outgoing: QV_CHECK(count(slot, true, false, total, stop)); break;
      case ResidentDirection::Incoming: QV_CHECK(count(slot, false, false, total, stop)); break;
      case ResidentDirection::Undirected:
        // A self-loop is one relationship, met once.
        QV_CHECK(count(slot, true, false, total, stop));
        if (total < stop) QV_CHECK(count(slot, false, true, total, stop));
        break;
    }
    return total >= leaf.minimum_witnesses && total <= leaf.maximum_witnesses;
  }
};

// Property equalities read integers only; a column holding anything else
// anywhere is refused before any work.
Result<void> check_property_columns(const CpuResident& image, const ResidentPatternPredicateRequest& request,
                                    const types::CancellationToken& cancel) {
  std::vector<types::PropertyId> properties;
  for (const auto& leaf : request.program.leaves) {
    if (!leaf.property_equality) continue;
    properties.push_back(leaf.property_equality->start_property);
    properties.push_back(leaf.property_equality->end_property);
  }
  std::sort(properties.begin(), properties.end(), [](auto a, auto b) { return a.value < b.value; });
  properties.erase(std::unique(properties.begin(), properties.end()), properties.end());
  for (const auto p : properties) {
    for (std::uint64_t slot = 0; slot < request.node_slot_count; ++slot) {
      if (slot % 4096 == 0 && cancel.is_cancelled()) return fail(backend_cancelled());
      auto v = QV_TRY(image.property_value(static_cast<std::uint32_t>(slot), p));
      if (v && v->kind() != types::ValueKind::Integer)
        return fail(ErrorCode::GpuAdmissionFailure, "resident pattern property equality requires integer node columns");
    }
  }
  return {};
}

// The project's image for a valid request that was not cancelled.
template <typename Request>
Result<std::shared_ptr<const CpuResident>> request_image(const CpuBackend& backend, const Request& request,
                                                         const types::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return fail(backend_cancelled());
  QV_CHECK(request.validate());
  std::shared_ptr<const CpuResident> image = backend.resident(request.project);
  if (!image) return fail(project_not_resident(request.project));
  return image;
}

template <typename Request>
bool image_is(const CpuResident& image, const Request& request) {
  return image.bookmark == request.bookmark && image.graph_revision == request.graph_revision &&
         image.layout_version == request.layout_version;
}

// A result names the execution and the image it was computed from.
template <typename Out>
void stamp(Out& out, const ResidentExecutionId& execution, const CpuResident& image) {
  out.execution = execution;
  out.bookmark = image.bookmark;
  out.graph_revision = image.graph_revision;
  out.layout_version = image.layout_version;
}

Result<bool> boolean_value(const std::vector<ResidentPatternPredicateInstruction>& program,
                           const std::vector<std::vector<std::uint8_t>>& masks, std::uint64_t position,
                           std::vector<std::uint8_t>& stack) {
  stack.clear();
  for (const auto& ins : program) {
    switch (ins.op) {
      case Op::Leaf:
        if (ins.leaf >= masks.size() || position >= masks[ins.leaf].size())
          return fail(ErrorCode::Internal, "CPU pattern Boolean leaf disappeared");
        stack.push_back(masks[ins.leaf][position]);
        break;
      case Op::Not:
        if (stack.empty()) return fail(ErrorCode::Internal, "CPU pattern NOT stack underflow");
        stack.back() = stack.back() ? 0 : 1;
        break;
      case Op::And:
      case Op::Or: {
        if (stack.size() < 2) return fail(ErrorCode::Internal, "CPU pattern Boolean stack underflow");
        const std::uint8_t right = stack.back();
        stack.pop_back();
        stack.back() = ins.op == Op::And ? (stack.back() && right) : (stack.back() || right);
        break;
      }
    }
  }
  if (stack.size() != 1) return fail(ErrorCode::Internal, "CPU pattern Boolean program did not produce one value");
  return stack[0] != 0;
}

}  // namespace

Result<ResidentPatternPredicateResult> execute_cpu_pattern_predicate(const CpuBackend& backend,
                                                                     const ResidentPatternPredicateRequest& request,
                                                                     const types::CancellationToken& cancel) {
  const auto image = QV_TRY(request_image(backend, request, cancel));
  if (!image_is(*image, request))
    return fail(ErrorCode::GpuAdmissionFailure,
                "resident pattern predicate expected a different bookmark, graph revision, or layout version");
  if (image->node_count != request.node_slot_count)
    return fail(ErrorCode::GpuAdmissionFailure,
                "resident pattern scan node-slot count does not match the resident image");
  QV_CHECK(check_property_columns(*image, request, cancel));
  const std::uint64_t scratch = QV_TRY(request.scratch_bytes());
  const ScratchReservation reservation = QV_TRY(backend.governor().reserve_scratch(scratch));

  const auto& program = request.program;
  const std::uint64_t n = request.node_slot_count;
  std::vector<std::uint8_t> visible(n, 0);
  std::uint64_t universe = 0;
  for (std::uint64_t slot = 0; slot < n; ++slot) {
    if (slot % 4096 == 0 && cancel.is_cancelled()) return fail(backend_cancelled());
    visible[slot] = image->node_is_visible(static_cast<std::uint32_t>(slot), {}, request.layer_mask) ? 1 : 0;
    universe += visible[slot];
  }
  ResidentPatternPredicateResult out;
  out.receipts.push_back(
      {program.execution, request.scan_obligation, n, universe, ResidentDeviceCompletion::CpuReference});
  std::vector<std::vector<std::uint8_t>> masks;
  masks.reserve(program.leaves.size());
  for (const auto& leaf : program.leaves) {
    LeafWalk walk{*image, leaf, {}, request.layer_mask, cancel};
    if (leaf.relationship_types.kind == Filter::Kind::Listed)
      for (const auto t : leaf.relationship_types.types) walk.types.push_back(t.value);
    std::vector<std::uint8_t> mask(n, 0);
    std::uint64_t witnesses = 0;
    for (std::uint64_t slot = 0; slot < n; ++slot) {
      if (slot % 4096 == 0 && cancel.is_cancelled()) return fail(backend_cancelled());
      if (!visible[slot]) continue;
      mask[slot] = QV_TRY(walk.witness(static_cast<std::uint32_t>(slot))) ? 1 : 0;
      witnesses += mask[slot];
    }
    out.receipts.push_back(
        {program.execution, leaf.obligation, universe, witnesses, ResidentDeviceCompletion::CpuReference});
    masks.push_back(std::move(mask));
  }
  out.rows.reserve(std::min(n, request.output_capacity));
  std::vector<std::uint8_t> stack;
  stack.reserve(program.instructions.size());
  for (std::uint64_t slot = 0; slot < n; ++slot) {
    if (slot % 4096 == 0 && cancel.is_cancelled()) return fail(backend_cancelled());
    if (!visible[slot] || !QV_TRY(boolean_value(program.instructions, masks, slot, stack))) continue;
    if (out.rows.size() >= request.output_capacity)
      return fail(ErrorCode::ResultBudgetExceeded, "resident pattern predicate exceeded its output row budget");
    out.rows.push_back(static_cast<std::uint32_t>(slot));
  }
  out.receipts.push_back(
      {program.execution, program.final_obligation, universe, out.rows.size(), ResidentDeviceCompletion::CpuReference});
  if (cancel.is_cancelled()) return fail(backend_cancelled());
  stamp(out, program.execution, *image);
  return out;
}

Result<ResidentPatternCountResult> execute_cpu_pattern_count(const CpuBackend& backend,
                                                             const ResidentPatternCountRequest& request,
                                                             const types::CancellationToken& cancel) {
  const auto image = QV_TRY(request_image(backend, request, cancel));
  if (!image_is(*image, request) || image->node_count != request.node_slot_count ||
      image->edge_count != request.relationship_count)
    return fail(ErrorCode::GpuAdmissionFailure,
                "resident pattern count expected a different bookmark, graph revision, layout, or dense-row "
                "generation");
  const ScratchReservation reservation = QV_TRY(backend.governor().reserve_scratch(QV_TRY(request.scratch_bytes())));

  ResidentPatternPredicateLeaf leaf;
  leaf.relationship_types = request.relationship_types;
  leaf.direction = request.direction;
  leaf.maximum_witnesses = kResidentPatternUnbounded;
  LeafWalk walk{*image, leaf, {}, request.layer_mask, cancel};
  if (leaf.relationship_types.kind == Filter::Kind::Listed)
    for (const auto t : leaf.relationship_types.types) walk.types.push_back(t.value);
  const bool missing = request.start_labels.kind == ResidentPatternCountStartLabels::Kind::MissingLabel;
  const std::span<const types::LabelId> labels(request.start_labels.labels);
  ResidentPatternCountResult out;
  std::uint64_t total = 0;
  for (std::uint64_t slot = 0; slot < request.node_slot_count && !missing; ++slot) {
    if (slot % 1024 == 0 && cancel.is_cancelled()) return fail(backend_cancelled());
    const auto row = static_cast<std::uint32_t>(slot);
    if (!image->node_is_visible(row, labels, request.layer_mask)) continue;
    if (out.rows.size() >= request.output_capacity)
      return fail(ErrorCode::ResultBudgetExceeded, "resident pattern count exceeded its output row budget");
    std::uint64_t count = 0;
    if (leaf.relationship_types.kind != Filter::Kind::Impossible) {
      constexpr std::uint64_t kNoStop = UINT64_MAX;
      switch (leaf.direction) {
        case ResidentDirection::Outgoing: QV_CHECK(walk.count(row, true, false, count, kNoStop)); break;
        case ResidentDirection::Incoming: QV_CHECK(walk.count(row, false, false, count, kNoStop)); break;
        case ResidentDirection::Undirected:
          QV_CHECK(walk.count(row, true, false, count, kNoStop));
          QV_CHECK(walk.count(row, false, true, count, kNoStop));
          break;
      }
    }
    if (count > UINT32_MAX) return fail(ErrorCode::ResultBudgetExceeded, "CPU resident pattern count exceeds u32");
    total += count;
    out.rows.push_back(row);
    out.counts.push_back(static_cast<std::uint32_t>(count));
  }
  const auto kept = static_cast<std::uint64_t>(out.rows.size());
  const auto device = ResidentDeviceCompletion::CpuReference;
  out.receipts = {{request.execution, request.scan_obligation, request.node_slot_count, kept, device},
                  {request.execution, request.traversal_obligation, kept, total, device},
                  {request.execution, request.final_obligation, kept, kept, device}};
  if (cancel.is_cancelled()) return fail(backend_cancelled());
  stamp(out, request.execution, *image);
  return out;
}

}  // namespace qv::execution
