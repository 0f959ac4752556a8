#include "execution/backend/resident_pattern.h"

#include <algorithm>
#include <bit>

namespace qv::execution {
namespace {

using types::ErrorCode;
using types::fail;
using types::Result;
using Op = ResidentPatternPredicateInstruction::Op;
using Scope = ResidentObligationScope::Kind;

std::unexpected<types::Error> admission(const char* message) {
  return fail(ErrorCode::GpuAdmissionFailure, std::string(message));
}
std::unexpected<types::Error> corrupt(const char* message) {
  return fail(ErrorCode::CorruptStorage, std::string(message));
}

bool strictly_increasing(const std::vector<types::RelationshipTypeId>& ids) {
  for (std::size_t i = 1; i < ids.size(); ++i)
    if (!(ids[i - 1].value < ids[i].value)) return false;
  return true;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? UINT64_MAX : s;
}
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The smallest power of two at least max(b, 1): device buffers are rounded so.
Result<std::uint64_t> pow2(std::uint64_t b) {
  const std::uint64_t v = std::max<std::uint64_t>(b, 1);
  if (v > (std::uint64_t{1} << 63))
    return fail(ErrorCode::ResultBudgetExceeded, "resident pattern private-buffer allocation overflow");
  return std::bit_ceil(v);
}

Result<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b, const char* message) {
  std::uint64_t p = 0;
  if (__builtin_mul_overflow(a, b, &p)) return fail(ErrorCode::ResultBudgetExceeded, "{}", message);
  return p;
}
Result<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b, const char* message) {
  std::uint64_t s = 0;
  if (__builtin_add_overflow(a, b, &s)) return fail(ErrorCode::ResultBudgetExceeded, "{}", message);
  return s;
}

}  // namespace

std::vector<ResidentExecutionObligation> ResidentPatternPredicateProgram::obligations() const {
  std::vector<ResidentExecutionObligation> out;
  out.reserve(leaves.size() + 1);
  for (const auto& leaf : leaves) out.push_back(leaf.obligation);
  out.push_back(final_obligation);
  return out;
}

Result<void> ResidentPatternPredicateProgram::validate() const {
  if (execution == ResidentExecutionId{})
    return admission("resident pattern predicate requires a non-zero execution ID");
  if (leaves.empty() || leaves.size() > kResidentPatternMaxLeaves)
    return admission("resident pattern predicate leaf count is outside its bounded contract");
  if (instructions.empty() || instructions.size() > kResidentPatternMaxInstructions)
    return admission("resident pattern predicate Boolean program is outside its bounded contract");
  std::uint64_t types_total = 0;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    const auto& leaf = leaves[i];
    const auto& o = leaf.obligation;
    bool duplicate = false;
    for (std::size_t j = 0; j < i; ++j) duplicate = duplicate || leaves[j].obligation.id == o.id;
    if (o.kind != ResidentObligationKind::PatternTraversal || o.scope.kind != Scope::PatternLeaf ||
        o.scope.index != i || duplicate)
      return admission("resident pattern predicate has invalid or duplicate traversal obligations");
    if (leaf.relationship_types.kind == ResidentPatternTypeFilter::Kind::Listed) {
      if (leaf.relationship_types.types.empty() || !strictly_increasing(leaf.relationship_types.types))
        return admission("resident pattern predicate type IDs must be non-empty, sorted, and unique");
      types_total += leaf.relationship_types.types.size();
    }
    if (leaf.minimum_witnesses < 1 || leaf.maximum_witnesses < leaf.minimum_witnesses)
      return admission("resident pattern predicate has invalid inclusive witness bounds");
    if (leaf.length != ResidentPatternLength::OneHop &&
        (leaf.minimum_witnesses != 1 || leaf.maximum_witnesses != kResidentPatternUnbounded || leaf.property_equality))
      return admission("resident variable-length pattern leaves cannot carry one-hop constraints");
  }
  if (types_total > kResidentPatternMaxTypes)
    return admission("resident pattern predicate type union exceeds its bounded contract");
  bool final_clash = false;
  for (const auto& leaf : leaves) final_clash = final_clash || leaf.obligation.id == final_obligation.id;
  if (final_obligation.kind != ResidentObligationKind::PatternFilter ||
      final_obligation.scope.kind != Scope::PatternFinal || final_clash)
    return admission("resident pattern predicate has an invalid final obligation");
  std::uint64_t depth = 0;
  std::vector<bool> used(leaves.size(), false);
  for (const auto& ins : instructions) {
    switch (ins.op) {
      case Op::And:
      case Op::Or:
        if (depth < 2) return admission("resident pattern predicate binary operation has too few operands");
        --depth;
        break;
      case Op::Leaf:
        if (ins.leaf >= leaves.size())
          return admission("resident pattern predicate Boolean program names an absent leaf");
        used[ins.leaf] = true;
        ++depth;
        break;
      case Op::Not:
        if (depth < 1) return admission("resident pattern predicate NOT has no operand");
        break;
    }
  }
  if (depth != 1 || std::find(used.begin(), used.end(), false) != used.end())
    return admission("resident pattern predicate Boolean program is incomplete");
  return {};
}

std::vector<ResidentExecutionObligation> ResidentPatternPredicateRequest::obligations() const {
  std::vector<ResidentExecutionObligation> out;
  if (!rows) out.push_back(scan_obligation);
  for (auto& o : program.obligations()) out.push_back(o);
  return out;
}

std::uint64_t ResidentPatternPredicateRequest::input_cardinality() const noexcept {
  return rows ? rows->size() : node_slot_count;
}

Result<void> ResidentPatternPredicateRequest::validate() const {
  QV_TRY(program.validate());
  if (input_cardinality() >= (std::uint64_t{1} << 32))
    return admission("resident pattern predicate input exceeds physical resident-row addressing");
  if (rows) {
    if (std::find(rows->begin(), rows->end(), UINT32_MAX) != rows->end())
      return admission("resident pattern predicate requires concrete outer node rows");
    if (output_capacity > rows->size())
      return admission("resident pattern predicate output capacity exceeds its input cardinality");
    return {};
  }
  bool clash = scan_obligation.id == program.final_obligation.id;
  for (const auto& leaf : program.leaves) clash = clash || leaf.obligation.id == scan_obligation.id;
  if (scan_obligation.id == 0 || scan_obligation.kind != ResidentObligationKind::PatternScan ||
      scan_obligation.scope.kind != Scope::PatternScan || clash)
    return admission("resident pattern scan has an invalid or duplicate obligation");
  if (output_capacity > node_slot_count)
    return admission("resident pattern predicate output capacity exceeds its input cardinality");
  return {};
}

Result<std::uint64_t> ResidentPatternPredicateRequest::scratch_bytes() const {
  QV_TRY(validate());
  const std::uint64_t r = input_cardinality();
  const std::uint64_t l = program.leaves.size();
  const std::uint64_t i = program.instructions.size();
  const std::uint64_t b = std::max<std::uint64_t>((r + 1023) / 1024, 1);
  std::uint64_t t = 0;
  std::vector<types::PropertyId> properties;
  for (const auto& leaf : program.leaves) {
    t = QV_TRY(checked_add(t, leaf.relationship_types.types.size(), "resident pattern predicate type packet overflow"));
    if (leaf.property_equality) {
      properties.push_back(leaf.property_equality->start_property);
      properties.push_back(leaf.property_equality->end_property);
    }
  }
  std::sort(properties.begin(), properties.end(), [](auto x, auto y) { return x.value < y.value; });
  properties.erase(std::unique(properties.begin(), properties.end()), properties.end());
  const std::uint64_t p = properties.size();
  const std::uint64_t k = l + (rows ? 1 : 2);  // the leaves, the final obligation and a scan
  const char* shape = "resident pattern predicate scratch shape overflow";
  std::uint64_t total = 0;
  auto add = [&](std::uint64_t bytes) -> Result<void> {
    total = QV_TRY(checked_add(total, bytes, shape));
    return {};
  };
  QV_TRY(add(QV_TRY(pow2(QV_TRY(checked_mul(r, l, "resident pattern predicate mask scratch overflow"))))));
  QV_TRY(add(QV_TRY(pow2(r))));
  if (r >= (std::uint64_t{1} << 62))
    return fail(ErrorCode::ResultBudgetExceeded, "resident pattern predicate local-rank scratch overflow");
  QV_TRY(add(QV_TRY(pow2(4 * r))));
  QV_TRY(add(QV_TRY(pow2(16 * b))));
  QV_TRY(add(QV_TRY(pow2(4 * b))));
  const std::uint64_t bl = QV_TRY(checked_mul(b, l, "resident pattern predicate block leaf-count overflow"));
  if (bl >= (std::uint64_t{1} << 62))
    return fail(ErrorCode::ResultBudgetExceeded, "resident pattern predicate block leaf-count overflow");
  QV_TRY(add(QV_TRY(pow2(4 * bl))));
  QV_TRY(add(QV_TRY(pow2(4 * l + 16))));
  QV_TRY(add(rows ? 4 * std::max<std::uint64_t>(r, 1) : 4));
  const char* packet = "resident pattern predicate packet shape overflow";
  const std::uint64_t leaf_words = QV_TRY(checked_mul(11, l, packet));
  const std::uint64_t instruction_words = QV_TRY(checked_mul(2, i, packet));
  std::uint64_t words = 6;
  for (std::uint64_t term : {leaf_words, instruction_words, t, p}) words = QV_TRY(checked_add(words, term, packet));
  if (words >= (std::uint64_t{1} << 61))
    return fail(ErrorCode::ResultBudgetExceeded, "resident pattern predicate packet byte size overflow");
  QV_TRY(add(8 * words));
  QV_TRY(add(13));
  std::uint64_t frame = QV_TRY(checked_add(12, 9 * k, "resident pattern predicate output frame overflow"));
  frame = QV_TRY(checked_add(frame, output_capacity, "resident pattern predicate output frame overflow"));
  if (frame >= (std::uint64_t{1} << 61))
    return fail(ErrorCode::ResultBudgetExceeded, "resident pattern predicate output byte size overflow");
  const std::uint64_t one = QV_TRY(pow2(8 * frame));
  QV_TRY(add(QV_TRY(checked_mul(2, one, shape))));
  return total;
}

Result<std::pair<std::uint64_t, std::uint64_t>> resident_pattern_boolean_cardinality_bounds(
    const std::vector<ResidentPatternPredicateInstruction>& instructions, const std::vector<std::uint64_t>& witnesses,
    std::uint64_t universe) {
  using Interval = std::pair<std::uint64_t, std::uint64_t>;
  std::vector<Interval> stack;
  for (const auto& ins : instructions) {
    switch (ins.op) {
      case Op::Leaf:
        if (ins.leaf >= witnesses.size())
          return fail(ErrorCode::CorruptStorage, "resident pattern cardinality program names an absent leaf");
        stack.emplace_back(witnesses[ins.leaf], witnesses[ins.leaf]);
        break;
      case Op::Not: {
        if (stack.empty()) return fail(ErrorCode::CorruptStorage, "resident pattern cardinality NOT has no operand");
        const auto [lo, hi] = stack.back();
        stack.back() = {saturating_sub(universe, hi), saturating_sub(universe, lo)};
        break;
      }
      case Op::And:
      case Op::Or: {
        if (stack.empty())
          return fail(ErrorCode::CorruptStorage, "resident pattern cardinality binary operation has no right operand");
        const Interval right = stack.back();
        stack.pop_back();
        if (stack.empty())
          return fail(ErrorCode::CorruptStorage, "resident pattern cardinality binary operation has no left operand");
        const Interval left = stack.back();
        if (ins.op == Op::And) {
          stack.back() = {saturating_sub(saturating_add(left.first, right.first), universe),
                          std::min(left.second, right.second)};
        } else {
          stack.back() = {std::max(left.first, right.first),
                          std::min(saturating_add(left.second, right.second), universe)};
        }
        break;
      }
    }
  }
  if (stack.size() != 1)
    return fail(ErrorCode::CorruptStorage, "resident pattern cardinality program did not reduce to one value");
  return stack[0];
}

Result<ResidentPatternPredicateResult> ResidentPatternPredicateResult::validate(
    ResidentPatternPredicateResult result, const ResidentPatternPredicateRequest& request, BackendKind backend) {
  QV_TRY(request.validate());
  if (!(result.execution == request.program.execution) || !(result.bookmark == request.bookmark) ||
      result.graph_revision != request.graph_revision || result.layout_version != request.layout_version)
    return corrupt("resident pattern predicate result belongs to a different execution or graph image");
  if (backend != BackendKind::Cpu && backend != BackendKind::Metal)
    return admission("selected backend has no validated resident pattern completion status");
  const auto obligations = request.obligations();
  if (result.receipts.size() != obligations.size())
    return corrupt("resident pattern predicate result omitted an execution obligation receipt");
  const auto device =
      backend == BackendKind::Cpu ? ResidentDeviceCompletion::CpuReference : ResidentDeviceCompletion::Metal;
  for (std::size_t i = 0; i < obligations.size(); ++i) {
    const auto& r = result.receipts[i];
    if (!(r.obligation == obligations[i]) || !(r.execution == request.program.execution) || r.completion != device)
      return corrupt("resident pattern predicate receipt has invalid provenance");
  }
  const bool scanned = !request.rows;
  std::uint64_t universe = request.input_cardinality();
  if (scanned) {
    const auto& scan = result.receipts[0];
    if (scan.input_cardinality != request.node_slot_count || scan.output_cardinality > scan.input_cardinality)
      return corrupt("resident pattern scan receipt has impossible cardinality");
    universe = scan.output_cardinality;
  }
  std::vector<std::uint64_t> witnesses;
  for (std::size_t i = 0; i < request.program.leaves.size(); ++i) {
    const auto& r = result.receipts[(scanned ? 1 : 0) + i];
    const bool impossible =
        request.program.leaves[i].relationship_types.kind == ResidentPatternTypeFilter::Kind::Impossible;
    if (r.input_cardinality != universe || r.output_cardinality > universe || (impossible && r.output_cardinality != 0))
      return corrupt("resident pattern traversal receipt has impossible cardinality");
    witnesses.push_back(r.output_cardinality);
  }
  const auto& final = result.receipts.back();
  if (final.input_cardinality != universe || final.output_cardinality > universe ||
      final.output_cardinality != result.rows.size())
    return corrupt("resident pattern predicate final receipt has impossible cardinality");
  const auto [low, high] =
      QV_TRY(resident_pattern_boolean_cardinality_bounds(request.program.instructions, witnesses, universe));
  if (final.output_cardinality < low || final.output_cardinality > high)
    return corrupt("resident pattern predicate final cardinality violates its Boolean bounds");
  if (final.output_cardinality > request.output_capacity)
    return corrupt("resident pattern predicate result exceeded its admitted row capacity");
  if (!scanned) {
    QV_TRY(validate_resident_pattern_row_semijoin(*request.rows, result.rows));
    return result;
  }
  for (std::size_t i = 0; i < result.rows.size(); ++i) {
    if (result.rows[i] >= request.node_slot_count || (i > 0 && result.rows[i - 1] >= result.rows[i]))
      return corrupt("resident pattern scan output is not a unique stable slot subsequence");
  }
  return result;
}

Result<void> validate_resident_pattern_row_semijoin(const std::vector<std::uint32_t>& input,
                                                    const std::vector<std::uint32_t>& output) {
  std::size_t at = 0;
  for (const std::uint32_t row : output) {
    while (at < input.size() && input[at] != row) ++at;
    if (at == input.size()) return corrupt("resident pattern predicate output is not a stable input subsequence");
    ++at;
  }
  // One slot's copies evaluate alike: all kept or none. Input rows that
  // are strictly increasing (a scan's) hold one copy of each slot, and a
  // subsequence of them keeps it or not.
  bool increasing = true;
  for (std::size_t i = 1; i < input.size() && increasing; ++i) increasing = input[i - 1] < input[i];
  if (increasing) return {};
  std::vector<std::uint32_t> in_sorted = input, out_sorted = output;
  std::sort(in_sorted.begin(), in_sorted.end());
  std::sort(out_sorted.begin(), out_sorted.end());
  for (std::size_t i = 0; i < out_sorted.size();) {
    std::size_t j = i;
    while (j < out_sorted.size() && out_sorted[j] == out_sorted[i]) ++j;
    const auto [lo, hi] = std::equal_range(in_sorted.begin(), in_sorted.end(), out_sorted[i]);
    if (static_cast<std::size_t>(hi - lo) != j - i)
      return corrupt("resident pattern predicate inconsistently thinned identical source rows");
    i = j;
  }
  return {};
}

std::vector<ResidentExecutionObligation> ResidentPatternCountRequest::obligations() const {
  return {scan_obligation, traversal_obligation, final_obligation};
}

Result<void> ResidentPatternCountRequest::validate() const {
  if (execution == ResidentExecutionId{}) return admission("resident pattern count requires a non-zero execution ID");
  if (node_slot_count >= (std::uint64_t{1} << 32) || relationship_count >= (std::uint64_t{1} << 32))
    return admission("resident pattern count exceeds physical resident-row addressing");
  if (output_capacity > node_slot_count)
    return admission("resident pattern count output capacity exceeds its node-slot domain");
  if (start_labels.kind == ResidentPatternCountStartLabels::Kind::Labels) {
    const auto& l = start_labels.labels;
    bool increasing = true;
    for (std::size_t i = 1; i < l.size(); ++i) increasing = increasing && l[i - 1].value < l[i].value;
    if (l.empty() || l.size() > 64 || !increasing)
      return admission("resident pattern count labels must be non-empty, sorted, unique, and bounded");
  }
  if (relationship_types.kind == ResidentPatternTypeFilter::Kind::Listed &&
      (relationship_types.types.empty() || relationship_types.types.size() > kResidentPatternMaxTypes ||
       !strictly_increasing(relationship_types.types)))
    return admission("resident pattern count relationship types must be non-empty, sorted, unique, and bounded");
  const auto& s = scan_obligation;
  const auto& t = traversal_obligation;
  const auto& f = final_obligation;
  if (s.id == 0 || t.id == 0 || f.id == 0 || s.id == t.id || s.id == f.id || t.id == f.id ||
      s.kind != ResidentObligationKind::PatternScan || s.scope.kind != Scope::PatternScan ||
      t.kind != ResidentObligationKind::PatternTraversal || t.scope.kind != Scope::PatternLeaf || t.scope.index != 0 ||
      f.kind != ResidentObligationKind::PatternFilter || f.scope.kind != Scope::PatternFinal)
    return admission("resident pattern count has invalid or duplicate execution obligations");
  return {};
}

Result<std::uint64_t> ResidentPatternCountRequest::scratch_bytes() const {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 62;
  std::uint64_t edges = relationship_count;
  if (direction == ResidentDirection::Undirected)
    edges = QV_TRY(checked_mul(edges, 2, "resident undirected pattern count traversal capacity overflow"));
  if (node_slot_count >= kLimit)
    return fail(ErrorCode::ResultBudgetExceeded, "resident pattern count selected-row scratch overflow");
  if (edges >= kLimit)
    return fail(ErrorCode::ResultBudgetExceeded, "resident pattern count expanded-start scratch overflow");
  if (output_capacity >= kLimit)
    return fail(ErrorCode::ResultBudgetExceeded, "resident pattern count row readback scratch overflow");
  const char* total = "resident pattern count total scratch overflow";
  std::uint64_t bytes = QV_TRY(pow2(node_slot_count));
  bytes = QV_TRY(checked_add(bytes, QV_TRY(checked_mul(2, QV_TRY(pow2(4 * node_slot_count)), total)), total));
  bytes = QV_TRY(checked_add(bytes, QV_TRY(checked_mul(3, QV_TRY(pow2(4 * edges)), total)), total));
  bytes = QV_TRY(checked_add(bytes, QV_TRY(checked_mul(2, QV_TRY(pow2(4 * output_capacity)), total)), total));
  return bytes;
}

Result<ResidentPatternCountResult> ResidentPatternCountResult::validate(ResidentPatternCountResult result,
                                                                        const ResidentPatternCountRequest& request,
                                                                        BackendKind backend) {
  QV_CHECK(request.validate());
  if (!(result.execution == request.execution) || !(result.bookmark == request.bookmark) ||
      result.graph_revision != request.graph_revision || result.layout_version != request.layout_version)
    return corrupt("resident pattern count result belongs to a different execution or graph image");
  if (backend != BackendKind::Cpu && backend != BackendKind::Metal)
    return admission("selected backend has no validated resident pattern-count completion status");
  const auto device =
      backend == BackendKind::Cpu ? ResidentDeviceCompletion::CpuReference : ResidentDeviceCompletion::Metal;
  if (!receipts_match(request.execution, request.obligations(), result.receipts, device))
    return corrupt("resident pattern count result has invalid completion provenance");
  const auto& rows = result.rows;
  bool aligned = rows.size() == result.counts.size() && rows.size() <= request.output_capacity &&
                 (request.start_labels.kind != ResidentPatternCountStartLabels::Kind::MissingLabel || rows.empty());
  std::uint64_t total = 0;
  for (std::size_t i = 0; aligned && i < rows.size(); ++i) {
    aligned = rows[i] < request.node_slot_count && (i == 0 || rows[i - 1] < rows[i]) &&
              result.counts[i] <= request.relationship_count;
    if (aligned) total += result.counts[i];  // below 2^32 terms of below 2^32 each: no overflow
  }
  if (!aligned) return corrupt("resident pattern count returned invalid aligned parent rows");
  std::uint64_t most = request.relationship_count;
  if (request.direction == ResidentDirection::Undirected)
    most = QV_TRY(checked_mul(most, 2, "resident undirected pattern count traversal capacity overflow"));
  const auto& scan = result.receipts[0];
  const auto& walk = result.receipts[1];
  const auto& final = result.receipts[2];
  if (scan.input_cardinality != request.node_slot_count || scan.output_cardinality != rows.size() ||
      walk.input_cardinality != rows.size() || walk.output_cardinality != total || total > most ||
      (request.relationship_types.kind == ResidentPatternTypeFilter::Kind::Impossible && total != 0) ||
      final.input_cardinality != rows.size() || final.output_cardinality != rows.size())
    return corrupt("resident pattern count receipts have impossible cardinality");
  return result;
}

Result<void> ResidentPatternPairPredicateProgram::validate() const {
  if (execution == ResidentExecutionId{})
    return admission("resident paired pattern predicate requires a non-zero execution ID");
  const auto& t = traversal_obligation;
  const auto& f = final_obligation;
  if (t.id == 0 || t.kind != ResidentObligationKind::PatternTraversal || t.scope.kind != Scope::PatternLeaf ||
      t.scope.index != 0 || f.id == 0 || f.kind != ResidentObligationKind::PatternFilter ||
      f.scope.kind != Scope::PatternFinal || t.id == f.id)
    return admission("resident paired pattern predicate has invalid traversal/filter obligations");
  if (relationship_types.kind == ResidentPatternTypeFilter::Kind::Listed &&
      (relationship_types.types.empty() || relationship_types.types.size() > kResidentPatternMaxTypes ||
       !strictly_increasing(relationship_types.types)))
    return admission("resident paired pattern type IDs must be bounded, sorted, and unique");
  return {};
}

std::vector<ResidentExecutionObligation> ResidentPatternPairPredicateRequest::obligations() const {
  return {n_scan_obligation, m_scan_obligation, cartesian_obligation, program.traversal_obligation,
          program.final_obligation};
}

Result<void> ResidentPatternPairPredicateRequest::validate() const {
  QV_TRY(program.validate());
  if (node_slot_count >= (std::uint64_t{1} << 32))
    return admission("resident paired pattern node-slot domain exceeds physical graph locator width");
  const auto all = obligations();
  bool unique = true;
  for (std::size_t i = 0; i < all.size(); ++i)
    for (std::size_t j = 0; j < i; ++j) unique = unique && all[i].id != all[j].id;
  auto is = [](const ResidentExecutionObligation& o, ResidentObligationKind kind, Scope scope) {
    return o.id != 0 && o.kind == kind && o.scope.kind == scope;
  };
  if (!unique || !is(n_scan_obligation, ResidentObligationKind::PatternScan, Scope::PatternScanN) ||
      !is(m_scan_obligation, ResidentObligationKind::PatternScan, Scope::PatternScanM) ||
      !is(cartesian_obligation, ResidentObligationKind::PatternCartesian, Scope::PatternCartesian))
    return admission("resident paired pattern scan/cartesian obligation is invalid or duplicate");
  if (output_capacity > node_slot_count * node_slot_count)  // below 2^64: N is below 2^32
    return admission("resident paired pattern output capacity exceeds its Cartesian domain");
  return {};
}

namespace {

Result<std::uint64_t> pair_domain(std::uint64_t n) {
  std::uint64_t d = 0;
  if (__builtin_mul_overflow(n, n, &d)) return admission("resident paired pattern Cartesian domain overflow");
  return d;
}

// Bitset words of one N-bit traversal set.
Result<std::uint64_t> pair_traversal_words(std::uint64_t n) {
  if (n > UINT64_MAX - 64)
    return fail(ErrorCode::ResultBudgetExceeded, "resident paired pattern traversal word count overflow");
  return (n + 63) / 64;
}

}  // namespace

Result<std::uint64_t> ResidentPatternPairPredicateRequest::pair_chunk_rows() const {
  const std::uint64_t domain = QV_TRY(pair_domain(node_slot_count));
  if (domain == 0) return 0;
  std::uint64_t chunk = std::min(domain, kResidentPatternPairChunk);
  if (program.length == ResidentPatternLength::VariableLength) {
    // Three N-bit sets (visited, frontier, next) a pair.
    const std::uint64_t words = QV_TRY(pair_traversal_words(node_slot_count));
    chunk = std::min(chunk, std::max<std::uint64_t>(1, kResidentPatternPairTraversalBytes / (24 * words)));
  }
  return chunk;
}

Result<std::uint64_t> ResidentPatternPairPredicateRequest::scratch_bytes() const {
  QV_TRY(validate());
  const std::uint64_t n = node_slot_count;
  const std::uint64_t chunk = std::max<std::uint64_t>(QV_TRY(pair_chunk_rows()), 1);
  const std::uint64_t tiles = std::max<std::uint64_t>((chunk + 1023) / 1024, 1);
  const char* total_message = "resident paired pattern total scratch overflow";
  std::uint64_t total = 0;
  auto add = [&](std::uint64_t bytes) -> Result<void> {
    total = QV_TRY(checked_add(total, bytes, total_message));
    return {};
  };
  const std::uint64_t flags = QV_TRY(pow2(n));
  if (flags >= (std::uint64_t{1} << 63))
    return fail(ErrorCode::ResultBudgetExceeded, "resident paired pattern scan allocation overflow");
  QV_TRY(add(2 * flags));
  QV_TRY(add(QV_TRY(pow2(chunk))));
  QV_TRY(add(QV_TRY(pow2(4 * chunk))));
  QV_TRY(add(QV_TRY(pow2(16 * tiles))));
  QV_TRY(add(QV_TRY(pow2(4 * tiles))));
  QV_TRY(add(64));
  if (program.length == ResidentPatternLength::VariableLength) {
    const char* traversal = "resident paired pattern traversal scratch overflow";
    const std::uint64_t words = QV_TRY(pair_traversal_words(n));
    const std::uint64_t bits = QV_TRY(checked_mul(QV_TRY(checked_mul(24, chunk, traversal)), words, traversal));
    QV_TRY(add(QV_TRY(pow2(std::max<std::uint64_t>(bits, 8)))));
  } else {
    QV_TRY(add(8));
  }
  QV_TRY(add(8 * (7 + program.relationship_types.types.size())));
  QV_TRY(add(13));
  const char* frame_message = "resident paired pattern output frame overflow";
  if (output_capacity > 6148914691236517186ull) return fail(ErrorCode::ResultBudgetExceeded, "{}", frame_message);
  const std::uint64_t words = 57 + 3 * output_capacity;
  if (words >= (std::uint64_t{1} << 61)) return fail(ErrorCode::ResultBudgetExceeded, "{}", frame_message);
  QV_TRY(add(QV_TRY(checked_mul(2, QV_TRY(pow2(8 * words)), total_message))));
  return total;
}

Result<ValidatedResidentPatternPairPredicateResult> ResidentPatternPairPredicateResult::validate(
    ResidentPatternPairPredicateResult result, const ResidentPatternPairPredicateRequest& request,
    BackendKind backend) {
  QV_TRY(request.validate());
  if (!(result.execution == request.program.execution) || !(result.bookmark == request.bookmark) ||
      result.graph_revision != request.graph_revision || result.layout_version != request.layout_version)
    return corrupt("resident paired pattern result belongs to a different execution or graph image");
  if (backend != BackendKind::Cpu && backend != BackendKind::Metal)
    return admission("selected backend has no validated paired pattern completion status");
  const auto obligations = request.obligations();
  if (result.receipts.size() != obligations.size())
    return corrupt("resident paired pattern result omitted an obligation receipt");
  const auto device =
      backend == BackendKind::Cpu ? ResidentDeviceCompletion::CpuReference : ResidentDeviceCompletion::Metal;
  if (!receipts_match(request.program.execution, obligations, result.receipts, device))
    return corrupt("resident paired pattern receipt has invalid provenance");
  const std::uint64_t n = request.node_slot_count;
  const auto& n_scan = result.receipts[0];
  const auto& m_scan = result.receipts[1];
  const std::uint64_t visible = n_scan.output_cardinality;
  if (n_scan.input_cardinality != n || m_scan.input_cardinality != n || visible > n ||
      m_scan.output_cardinality != visible)
    return corrupt("resident paired pattern scan receipt has impossible cardinality");
  std::uint64_t pairs = 0;
  if (__builtin_mul_overflow(visible, visible, &pairs))
    return corrupt("resident paired pattern visible Cartesian cardinality overflow");
  const auto& cartesian = result.receipts[2];
  const auto& traversal = result.receipts[3];
  const auto& final = result.receipts[4];
  const std::uint64_t kept = traversal.output_cardinality;
  const bool impossible = request.program.relationship_types.kind == ResidentPatternTypeFilter::Kind::Impossible;
  if (cartesian.input_cardinality != pairs || cartesian.output_cardinality != pairs ||
      traversal.input_cardinality != pairs || kept > pairs || (impossible && kept != 0) ||
      final.input_cardinality != pairs || final.output_cardinality != kept || kept != result.n_rows.size())
    return corrupt("resident paired pattern Cartesian/traversal receipt has impossible cardinality");
  if (result.m_rows.size() != kept || result.positions.size() != kept || kept > request.output_capacity)
    return corrupt("resident paired pattern output columns are misaligned or over capacity");
  const std::uint64_t domain = QV_TRY(pair_domain(n));
  for (std::size_t i = 0; i < result.positions.size(); ++i) {
    const std::uint64_t row = result.n_rows[i];
    const std::uint64_t column = result.m_rows[i];
    std::uint64_t expected = 0;
    if (__builtin_mul_overflow(row, n, &expected) || __builtin_add_overflow(expected, column, &expected))
      return corrupt("resident paired pattern row-major position overflow");
    const std::uint64_t p = result.positions[i];
    if (p >= domain || row >= n || column >= n || p != expected || (i > 0 && result.positions[i - 1] >= p))
      return corrupt("resident paired pattern output violates row-major pair alignment");
  }
  return ValidatedResidentPatternPairPredicateResult{std::move(result)};
}

std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>
ValidatedResidentPatternPairPredicateResult::into_columns() && {
  return {std::move(n_rows), std::move(m_rows)};
}

}  // namespace qv::execution
