#include "execution/cpu/cpu_pattern.h"

#include <algorithm>
#include <atomic>
#include <span>
#include <vector>

#include "execution/backend/resident_reference.h"
#include "execution/cpu/cpu_variable_path.h"
#include "types/first_fault.h"
#include "types/parallel.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::fail;
using types::Result;
using Op = ResidentPatternPredicateInstruction::Op;
using Filter = ResidentPatternTypeFilter;

// Positions a block of the predicate's pass tests on one worker.
constexpr std::uint64_t kPatternBlock = 2048;

// One leaf's view of the image: its type list as the image keys types, and
// the layers it reads.
struct LeafWalk {
  const ResidentReference& image;
  const ResidentPatternPredicateLeaf& leaf;
  std::vector<std::uint64_t> types;  // empty: any type
  std::uint8_t layers = 0;
  const types::CancellationToken& cancel;
  const char* absent_type;  // the caller's words for a relationship without a type

  // Every relationship the image holds has a type; one without is a damaged
  // image, not a relationship to pass over.
  Result<bool> edge_matches(std::uint32_t neighbour, std::uint32_t relationship) const {
    if (relationship >= image.base().edge_types.size() &&
        image.edge_overlay.get(overlay_row_key(relationship)) == nullptr)
      return fail(ErrorCode::CorruptStorage, absent_type);
    return image.edge_is_visible(relationship, types, layers) && image.node_is_visible(neighbour, {}, layers);
  }

  // Counts qualifying relationships of one orientation until `stop`.
  Result<void> count(std::uint32_t slot, bool outgoing, bool skip_self_loops, std::uint64_t& total,
                     std::uint64_t stop) const {
    const auto [neighbours, relationships] = image.adjacency(outgoing, slot);
    for (std::size_t k = 0; k < neighbours.size() && total < stop; ++k) {
      if (k % 1024 == 0 && cancel.is_cancelled()) return fail(backend_cancelled());
      if (skip_self_loops && neighbours[k] == slot) continue;
      if (!QV_TRY(edge_matches(neighbours[k], relationships[k]))) continue;
      if (leaf.property_equality) {
        auto a = QV_TRY(image.property_value(slot, leaf.property_equality->start_property));
        auto b = QV_TRY(image.property_value(neighbours[k], leaf.property_equality->end_property));
        if (!a || !b) continue;
        if (a->kind() != types::ValueKind::Integer || b->kind() != types::ValueKind::Integer)
          return fail(ErrorCode::GpuAdmissionFailure,
                      "resident pattern property equality requires homogeneous integer node columns");
        if (a->as_integer() != b->as_integer()) continue;
      }
      if (total == UINT64_MAX) return fail(ErrorCode::ResultBudgetExceeded, "resident pattern witness count overflow");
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
        if (relationships[k] != first && QV_TRY(edge_matches(neighbours[k], relationships[k]))) return true;
      }
    }
    return false;
  }

  // The orientations the leaf walks, outgoing first; no allocation, as
  // every row's walk asks.
  std::span<const bool> orientations() const {
    static constexpr bool kOut[] = {true}, kIn[] = {false}, kBoth[] = {true, false};
    switch (leaf.direction) {
      case ResidentDirection::Outgoing: return kOut;
      case ResidentDirection::Incoming: return kIn;
      case ResidentDirection::Undirected: return kBoth;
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
          if (!QV_TRY(edge_matches(neighbours[k], relationships[k]))) continue;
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
Result<void> check_property_columns(const ResidentReference& image, const ResidentPatternPredicateRequest& request,
                                    std::uint64_t slots, const types::CancellationToken& cancel) {
  std::vector<types::PropertyId> properties;
  for (const auto& leaf : request.program.leaves) {
    if (!leaf.property_equality) continue;
    properties.push_back(leaf.property_equality->start_property);
    properties.push_back(leaf.property_equality->end_property);
  }
  std::sort(properties.begin(), properties.end(), [](auto a, auto b) { return a.value < b.value; });
  properties.erase(std::unique(properties.begin(), properties.end()), properties.end());
  for (const auto p : properties) {
    for (std::uint64_t slot = 0; slot < slots; ++slot) {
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
Result<std::shared_ptr<const ResidentReference>> request_image(const CpuBackend& backend, const Request& request,
                                                               const types::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return fail(backend_cancelled());
  QV_CHECK(request.validate());
  std::shared_ptr<const ResidentReference> image = backend.resident(request.project);
  if (!image) return fail(project_not_resident(request.project));
  return image;
}

template <typename Request>
bool image_is(const ResidentReference& image, const Request& request) {
  return image.bookmark == request.bookmark && image.graph_revision == request.graph_revision &&
         image.layout_version == request.layout_version;
}

// A result names the execution and the image it was computed from.
template <typename Out>
void stamp(Out& out, const ResidentExecutionId& execution, const ResidentReference& image) {
  out.execution = execution;
  out.bookmark = image.bookmark;
  out.graph_revision = image.graph_revision;
  out.layout_version = image.layout_version;
}

// The program's value at one position, from each leaf's witness there.
Result<bool> boolean_value(const std::vector<ResidentPatternPredicateInstruction>& program,
                           std::span<const std::uint8_t> witnessed, std::vector<std::uint8_t>& stack) {
  stack.clear();
  for (const auto& ins : program) {
    switch (ins.op) {
      case Op::Leaf:
        if (ins.leaf >= witnessed.size()) return fail(ErrorCode::Internal, "CPU pattern Boolean leaf disappeared");
        stack.push_back(witnessed[ins.leaf]);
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

// The m slots one n reaches by a pair program, ascending and unique. The
// walks mark an epoch-stamped slot table, so no per-n clearing of N bytes.
struct PairWalk {
  LeafWalk edges;
  ResidentPatternLength length;
  std::vector<std::uint32_t> mark;  // == epoch: marked for the current n
  std::vector<std::uint32_t> seen;  // == epoch: visited by the current search
  std::uint32_t epoch = 0;
  std::uint32_t search = 0;
  std::vector<std::uint32_t> targets;
  std::vector<std::uint32_t> frontier, next;

  PairWalk(LeafWalk walk, ResidentPatternLength l, std::uint64_t n)
      : edges(std::move(walk)), length(l), mark(n, 0), seen(n, 0) {}

  void hit(std::uint32_t m) {
    if (mark[m] == epoch) return;
    mark[m] = epoch;
    targets.push_back(m);
  }

  // Entries of one node's adjacency in the program's orientations that pass
  // the relationship check, polling every 256.
  template <typename Visit>
  Result<bool> each(std::uint32_t slot, Visit visit) const {
    std::uint64_t polled = 0;
    for (bool outgoing : edges.orientations()) {
      const auto [neighbours, relationships] = edges.image.adjacency(outgoing, slot);
      for (std::size_t k = 0; k < neighbours.size(); ++k) {
        if (polled++ % 256 == 0 && edges.cancel.is_cancelled()) return fail(backend_cancelled());
        if (neighbours[k] >= mark.size())
          return fail(ErrorCode::CorruptStorage, "resident paired pattern adjacency source is out of bounds");
        if (!QV_TRY(edges.edge_matches(neighbours[k], relationships[k]))) continue;
        if (QV_TRY(visit(neighbours[k], relationships[k]))) return true;
      }
    }
    return false;
  }

  static std::uint32_t next_stamp(std::uint32_t& stamp, std::vector<std::uint32_t>& table) {
    if (++stamp == 0) {  // wrapped: forget every old stamp
      std::fill(table.begin(), table.end(), 0);
      stamp = 1;
    }
    return stamp;
  }

  // Breadth-first from `from` over the qualifying relationships except
  // `excluded`; calls `reached` for every entry's neighbour until it says stop.
  template <typename Reached>
  Result<bool> search_from(std::uint32_t from, std::optional<std::uint32_t> excluded, Reached reached) {
    const std::uint32_t s = next_stamp(search, seen);
    seen[from] = s;
    frontier.assign(1, from);
    for (std::uint64_t level = 0; !frontier.empty() && level < mark.size(); ++level) {
      if (edges.cancel.is_cancelled()) return fail(backend_cancelled());
      next.clear();
      for (const std::uint32_t x : frontier) {
        const bool stop = QV_TRY(each(x, [&](std::uint32_t y, std::uint32_t r) -> Result<bool> {
          if (excluded && r == *excluded) return false;
          if (reached(y)) return true;
          if (seen[y] != s) {
            seen[y] = s;
            next.push_back(y);
          }
          return false;
        }));
        if (stop) return true;
      }
      frontier.swap(next);
    }
    return false;
  }

  // A closed trail of one or more relationships through n.
  Result<bool> on_cycle(std::uint32_t n) {
    return each(n, [&](std::uint32_t x, std::uint32_t first) -> Result<bool> {
      if (x == n) return true;  // a self-loop
      return search_from(x, first, [&](std::uint32_t y) { return y == n; });
    });
  }

  Result<const std::vector<std::uint32_t>*> reach(std::uint32_t n) {
    next_stamp(epoch, mark);
    targets.clear();
    if (edges.leaf.relationship_types.kind == Filter::Kind::Impossible) return &targets;
    switch (length) {
      case ResidentPatternLength::OneHop:
        QV_CHECK(each(n, [&](std::uint32_t m, std::uint32_t) -> Result<bool> {
          hit(m);
          return false;
        }));
        break;
      case ResidentPatternLength::ExactTwo:
        // Two different relationships; the middle node may be n or m.
        QV_CHECK(each(n, [&](std::uint32_t middle, std::uint32_t first) -> Result<bool> {
          QV_CHECK(each(middle, [&](std::uint32_t m, std::uint32_t second) -> Result<bool> {
            if (second != first) hit(m);
            return false;
          }));
          return false;
        }));
        break;
      case ResidentPatternLength::VariableLength:
        QV_CHECK(search_from(n, std::nullopt, [&](std::uint32_t m) {
          if (m != n) hit(m);
          return false;
        }));
        if (QV_TRY(on_cycle(n))) hit(n);
        break;
    }
    std::sort(targets.begin(), targets.end());
    return &targets;
  }
};

}  // namespace

Result<ResidentPatternPredicateResult> execute_cpu_pattern_predicate(const CpuBackend& backend,
                                                                     const ResidentPatternPredicateRequest& request,
                                                                     const types::CancellationToken& cancel) {
  const auto image = QV_TRY(request_image(backend, request, cancel));
  if (!image_is(*image, request))
    return fail(ErrorCode::GpuAdmissionFailure,
                "resident pattern predicate expected a different bookmark, graph revision, or layout version");
  const bool scanned = !request.rows;
  if (scanned && image->node_count != request.node_slot_count)
    return fail(ErrorCode::GpuAdmissionFailure,
                "resident pattern scan node-slot count does not match the resident image");
  if (!scanned)
    for (const std::uint32_t row : *request.rows)
      if (row >= image->node_count)
        return fail(ErrorCode::QueryType, "resident pattern predicate outer row is out of bounds");
  QV_CHECK(check_property_columns(*image, request, image->node_count, cancel));
  const std::uint64_t scratch = QV_TRY(request.scratch_bytes());
  const ScratchReservation reservation = QV_TRY(backend.governor().reserve_scratch(scratch));

  const auto& program = request.program;
  // Position p is slot p of a scan, or the p-th explicit row.
  const std::uint64_t n = request.input_cardinality();
  auto slot_at = [&](std::uint64_t p) { return scanned ? static_cast<std::uint32_t>(p) : (*request.rows)[p]; };
  const std::size_t leaves = program.leaves.size();
  std::vector<LeafWalk> walks;
  walks.reserve(leaves);
  for (const auto& leaf : program.leaves) {
    LeafWalk& walk = walks.emplace_back(*image, leaf, std::vector<std::uint64_t>{}, request.layer_mask, cancel,
                                        "resident edge type is absent");
    if (leaf.relationship_types.kind == Filter::Kind::Listed)
      for (const auto t : leaf.relationship_types.types) walk.types.push_back(t.value);
  }

  // Blocks of positions run side by side. A fault is keyed by where a pass
  // in order meets it: every position's visibility first, then each leaf
  // over every position, then the program over every position; the
  // earliest key is the error, worked out again at its one position.
  const std::uint64_t blocks = (n + kPatternBlock - 1) / kPatternBlock;
  const std::uint64_t final_stage = 1 + leaves;
  const auto key = [n](std::uint64_t stage, std::uint64_t p) { return stage * n + p; };
  std::vector<std::uint8_t> keep(n, 0);
  std::vector<std::uint64_t> visible_in(blocks, 0), kept_in(blocks, 0), witnesses_in(blocks * leaves, 0);
  types::FirstFault fault;
  std::atomic<bool> stopped{false};
  const auto run_block = [&](std::uint64_t b, std::vector<std::uint8_t>& witnessed, std::vector<std::uint8_t>& stack) {
    const std::uint64_t first = b * kPatternBlock, last = std::min(n, first + kPatternBlock);
    std::uint64_t* witnesses = witnesses_in.data() + b * leaves;
    for (std::uint64_t p = first; p < last && fault.open(p); ++p) {
      if ((p - first) % 512 == 0 && cancel.is_cancelled()) {
        stopped.store(true, std::memory_order_relaxed);
        return;
      }
      const std::uint32_t slot = slot_at(p);
      // An explicit row names a node the caller saw: one the image does not
      // hold in the layers is refused, not passed over.
      if (!image->node_is_visible(slot, {}, request.layer_mask)) {
        if (!scanned) fault.note(key(0, p));
        continue;
      }
      ++visible_in[b];
      bool faulted = false;
      for (std::size_t i = 0; i < leaves && !faulted; ++i) {
        faulted = !fault.open(key(1 + i, p));
        if (faulted) break;
        const auto w = walks[i].witness(slot);
        if (!w) {
          fault.note(key(1 + i, p));
          faulted = true;
          break;
        }
        witnessed[i] = *w ? 1 : 0;
        witnesses[i] += witnessed[i];
      }
      if (faulted || !fault.open(key(final_stage, p))) continue;
      const auto value = boolean_value(program.instructions, witnessed, stack);
      if (!value) {
        fault.note(key(final_stage, p));
      } else if (*value) {
        keep[p] = 1;
        ++kept_in[b];
      }
    }
  };
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, blocks, 1),
                      [&](const tbb::blocked_range<std::uint64_t>& range) {
                        std::vector<std::uint8_t> witnessed(leaves, 0), stack;
                        stack.reserve(program.instructions.size());
                        for (std::uint64_t b = range.begin(); b != range.end(); ++b) run_block(b, witnessed, stack);
                      });
  if (stopped.load(std::memory_order_relaxed)) return fail(backend_cancelled());
  if (fault.any()) {
    const std::uint64_t stage = fault.at() / n, p = fault.at() % n;
    if (stage == 0)
      return fail(ErrorCode::QueryType, "resident pattern predicate outer row is not active in the requested layers");
    if (stage < final_stage) QV_CHECK(walks[stage - 1].witness(slot_at(p)));
    if (stage == final_stage) {
      std::vector<std::uint8_t> witnessed(leaves, 0), stack;
      for (std::size_t i = 0; i < leaves; ++i) witnessed[i] = QV_TRY(walks[i].witness(slot_at(p))) ? 1 : 0;
      QV_CHECK(boolean_value(program.instructions, witnessed, stack));
    }
    return fail(ErrorCode::Internal, "CPU pattern fault was not met again");
  }

  ResidentPatternPredicateResult out;
  std::uint64_t universe = 0, kept = 0;
  for (std::uint64_t b = 0; b < blocks; ++b) {
    universe += visible_in[b];
    kept += kept_in[b];
  }
  if (scanned)
    out.receipts.push_back(
        {program.execution, request.scan_obligation, n, universe, ResidentDeviceCompletion::CpuReference});
  for (std::size_t i = 0; i < leaves; ++i) {
    std::uint64_t witnesses = 0;
    for (std::uint64_t b = 0; b < blocks; ++b) witnesses += witnesses_in[b * leaves + i];
    out.receipts.push_back(
        {program.execution, program.leaves[i].obligation, universe, witnesses, ResidentDeviceCompletion::CpuReference});
  }
  if (kept > request.output_capacity)
    return fail(ErrorCode::ResultBudgetExceeded, "resident pattern predicate exceeded its output row budget");
  // Each block's kept slots land after every earlier block's.
  std::vector<std::uint64_t> offsets(blocks, 0);
  for (std::uint64_t b = 1; b < blocks; ++b) offsets[b] = offsets[b - 1] + kept_in[b - 1];
  out.rows.resize(kept);
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, blocks, 1),
                      [&](const tbb::blocked_range<std::uint64_t>& range) {
                        for (std::uint64_t b = range.begin(); b != range.end(); ++b) {
                          std::uint64_t at = offsets[b];
                          for (std::uint64_t p = b * kPatternBlock; p < std::min(n, (b + 1) * kPatternBlock); ++p)
                            if (keep[p]) out.rows[at++] = slot_at(p);
                        }
                      });
  out.receipts.push_back(
      {program.execution, program.final_obligation, universe, kept, ResidentDeviceCompletion::CpuReference});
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
  LeafWalk walk{*image, leaf, {}, request.layer_mask, cancel, "resident pattern-count relationship type is absent"};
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
      // Each orientation's count is a u32 on the device, and so is their sum.
      const auto orientation = [&](bool outgoing, bool skip_self_loops) -> Result<std::uint64_t> {
        std::uint64_t c = 0;
        QV_CHECK(walk.count(row, outgoing, skip_self_loops, c, UINT64_MAX));
        if (c > UINT32_MAX) return fail(ErrorCode::ResultBudgetExceeded, "CPU resident pattern count exceeds u32");
        return c;
      };
      switch (leaf.direction) {
        case ResidentDirection::Outgoing: count = QV_TRY(orientation(true, false)); break;
        case ResidentDirection::Incoming: count = QV_TRY(orientation(false, false)); break;
        case ResidentDirection::Undirected:
          count = QV_TRY(orientation(true, false)) + QV_TRY(orientation(false, true));
          if (count > UINT32_MAX)
            return fail(ErrorCode::ResultBudgetExceeded, "CPU resident undirected pattern count exceeds u32");
          break;
      }
    }
    if (__builtin_add_overflow(total, count, &total))
      return fail(ErrorCode::Internal, "CPU resident pattern-count total overflow");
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

Result<ResidentPatternPairPredicateResult> execute_cpu_pattern_pair_predicate(
    const CpuBackend& backend, const ResidentPatternPairPredicateRequest& request,
    const types::CancellationToken& cancel) {
  const auto image = QV_TRY(request_image(backend, request, cancel));
  if (!image_is(*image, request))
    return fail(ErrorCode::GpuAdmissionFailure,
                "resident paired pattern expected a different bookmark, graph revision, or layout version");
  const std::uint64_t n = request.node_slot_count;
  if (image->node_count != n)
    return fail(ErrorCode::GpuAdmissionFailure,
                "resident paired pattern node-slot count does not match the resident image");
  const ScratchReservation reservation = QV_TRY(backend.governor().reserve_scratch(QV_TRY(request.scratch_bytes())));
  const std::uint64_t chunk = QV_TRY(request.pair_chunk_rows());
  const std::uint64_t domain = n * n;  // below 2^64: the request holds N below 2^32

  const auto& program = request.program;
  std::vector<std::uint8_t> n_visible(n, 0), m_visible(n, 0);
  std::uint64_t vn = 0, vm = 0;
  for (auto* side : {&n_visible, &m_visible}) {
    const bool n_side = side == &n_visible;
    std::uint64_t& count = n_side ? vn : vm;
    for (std::uint64_t slot = 0; slot < n; ++slot) {
      if (slot % 256 == 0 && cancel.is_cancelled()) return fail(backend_cancelled());
      (*side)[slot] = image->node_is_visible(static_cast<std::uint32_t>(slot), {}, request.layer_mask) ? 1 : 0;
      if (__builtin_add_overflow(count, (*side)[slot], &count))
        return fail(ErrorCode::Internal,
                    n_side ? "CPU paired n scan count overflow" : "CPU paired m scan count overflow");
    }
  }
  std::uint64_t pairs = 0;
  if (__builtin_mul_overflow(vn, vm, &pairs)) return fail(ErrorCode::Internal, "CPU paired Cartesian count overflow");

  ResidentPatternPredicateLeaf leaf;
  leaf.relationship_types = program.relationship_types;
  leaf.direction = program.direction;
  LeafWalk edges{*image, leaf, {}, request.layer_mask, cancel, "resident paired pattern relationship type is absent"};
  if (leaf.relationship_types.kind == Filter::Kind::Listed)
    for (const auto t : leaf.relationship_types.types) edges.types.push_back(t.value);
  PairWalk walk(edges, program.length, n);

  // Positions are visited chunk by chunk in row-major order. Within a chunk
  // each n row's slice takes the m slots the walk reaches, so the positions
  // that cannot match are passed over without a traversal each.
  ResidentPatternPairPredicateResult out;
  std::optional<std::uint32_t> reached_for;
  const std::vector<std::uint32_t>* reached = nullptr;
  for (std::uint64_t start = 0; start < domain; start += std::min(chunk, domain - start)) {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(start, std::min(chunk, domain - start), &end))
      return fail(ErrorCode::Internal, "CPU paired pattern chunk end overflow");
    for (std::uint64_t row = start / n; row * n < end; ++row) {
      if (cancel.is_cancelled()) return fail(backend_cancelled());
      const auto slot = static_cast<std::uint32_t>(row);
      if (!n_visible[row]) continue;
      if (reached_for != slot) {
        reached = QV_TRY(walk.reach(slot));
        reached_for = slot;
      }
      const std::uint64_t low = std::max(start, row * n) - row * n;
      const std::uint64_t high = std::min(end, (row + 1) * n) - row * n;
      auto it = std::lower_bound(reached->begin(), reached->end(), low);
      for (std::uint64_t k = 0; it != reached->end() && *it < high; ++it, ++k) {
        if (k % 256 == 255 && cancel.is_cancelled()) return fail(backend_cancelled());
        if (!m_visible[*it]) continue;
        if (out.positions.size() >= request.output_capacity)
          return fail(ErrorCode::ResultBudgetExceeded, "resident paired pattern exceeded its output pair budget");
        out.positions.push_back(row * n + *it);
        out.n_rows.push_back(slot);
        out.m_rows.push_back(*it);
      }
    }
  }
  const std::uint64_t kept = out.positions.size();
  const auto device = ResidentDeviceCompletion::CpuReference;
  const auto& e = program.execution;
  out.receipts = {{e, request.n_scan_obligation, n, vn, device},
                  {e, request.m_scan_obligation, n, vm, device},
                  {e, request.cartesian_obligation, pairs, pairs, device},
                  {e, program.traversal_obligation, pairs, kept, device},
                  {e, program.final_obligation, pairs, kept, device}};
  if (cancel.is_cancelled()) return fail(backend_cancelled());
  stamp(out, e, *image);
  return out;
}

Result<ResidentVariablePathFinalRelation> cpu_path_node_label_counts(
    const ResidentReference& image, const ResidentVariablePathRequest& request,
    const vp::PathNodeOutgoingLabelCounts& counts, const std::vector<ResidentVariablePathPublicationRow>& rows,
    std::uint64_t& traversal, const types::CancellationToken& cancel) {
  const auto budget = [](const char* message) { return fail(ErrorCode::ResultBudgetExceeded, message); };
  std::vector<types::LabelId> label;
  if (counts.label) label.push_back(*counts.label);
  vpr::NodeLabelCounts out;
  out.rows.reserve(rows.size());
  traversal = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (cancel.is_cancelled()) return fail(backend_cancelled());
    const auto& row = rows[i];
    if (!row.path) return fail(ErrorCode::CorruptStorage, "CPU path-node counts received a null primary path");
    if (row.path->nodes.size() != 2)
      return fail(ErrorCode::CorruptStorage, "CPU path-node counts require exactly two primary nodes");
    std::uint64_t found[2] = {0, 0};
    for (std::size_t k = 0; k < 2; ++k) {
      const auto [neighbours, edges] = QV_TRY(cpu_variable_path_adjacency_row(image, row.path->nodes[k], false));
      for (std::size_t j = 0; j < neighbours.size(); ++j) {
        if (!image.edge_is_visible(edges[j], {}, request.layers) ||
            !image.node_is_visible(neighbours[j], label, request.layers))
          continue;
        if (found[k] == UINT64_MAX) return budget("CPU path-node label count overflowed");
        if (traversal == UINT64_MAX) return budget("CPU path-node traversal cardinality overflowed");
        ++found[k];
        ++traversal;
      }
    }
    if (traversal > counts.maximum_inner_paths) return budget("CPU path-node traversal exceeded its admitted capacity");
    if (i > UINT32_MAX) return budget("CPU path-node publication index exceeds u32");
    out.rows.push_back({found[0], found[1], static_cast<std::uint32_t>(i)});
  }
  return ResidentVariablePathFinalRelation(std::move(out));
}

}  // namespace qv::execution
