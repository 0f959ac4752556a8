#include "gpu/metal/segmented_range_programs.h"

#include <algorithm>
#include <bit>
#include <limits>

#include <fmt/format.h>

#include "execution/backend/execution_backend.h"
#include "gpu/metal/device_sorting.h"
#include "gpu/metal/device_work.h"
#include "gpu/shaders/segmented_pipelines.h"

namespace qv::gpu {

using execution::ResidentSegmentedAggregationRequest;
using execution::ResidentSegmentedAggregationResult;
using execution::ResidentSegmentedCell;
using execution::ResidentSegmentedRelation;
using types::ErrorCode;
using types::fail;
using types::Result;

namespace segmented_range {

using Tag = execution::ResidentSegmentedValueTag;
using Kind = execution::ResidentSegmentedAggregateKind;
using Slot = execution::ResidentQuantifierSlot;
using EKind = execution::ResidentQuantifierExpression::Kind;
using Binary = execution::ResidentQuantifierBinary;
namespace src = execution::segmented_source;
namespace op = execution::segmented_operation;

constexpr std::uint64_t kMagic = 0x3152'474e'4152'4751ull;  // "QGRANGR1", low byte first
constexpr std::uint64_t kSumOverflow = 1;
constexpr std::uint64_t kMeanInexact = 2;
constexpr std::uint64_t kMeanReplayed = 4;

struct Args {
  std::int64_t start;
  std::int64_t step;
  std::uint64_t count;
  std::uint64_t turn;
  std::uint64_t block_values;
  std::uint64_t block_count;
};

std::unexpected<types::Error> refused(std::string_view what) {
  return fail(ErrorCode::GpuAdmissionFailure, "the device does not run a sealed segmented range program with {}", what);
}

std::unexpected<types::Error> corrupt(std::string_view what) {
  return fail(ErrorCode::CorruptStorage, "Metal segmented range packet {}", what);
}

// A run of the range's indices, [begin, end).
struct Window {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

using Wide = __int128;

// floor(a / b) and ceil(a / b) for b > 0.
Wide floor_div(Wide a, Wide b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
Wide ceil_div(Wide a, Wide b) { return -floor_div(-a, b); }

// The indices i whose value start + i * step stands in `op` to `c`, cut to
// `w`. A falling range compares as the rising range of the negated values
// with the comparison turned.
Window kept(Window w, std::int64_t start, std::int64_t step, Binary op, std::int64_t c) {
  Wide origin = start, stride = step, bound = c;
  if (step < 0) {
    origin = -origin;
    stride = -stride;
    bound = -bound;
    switch (op) {
      case Binary::Less: op = Binary::Greater; break;
      case Binary::LessOrEqual: op = Binary::GreaterOrEqual; break;
      case Binary::Greater: op = Binary::Less; break;
      case Binary::GreaterOrEqual: op = Binary::LessOrEqual; break;
      default: break;
    }
  }
  // Rising now: value_i = origin + i * stride, stride > 0.
  const Wide d = bound - origin;
  Wide lo = 0, hi = Wide{w.end};  // inclusive
  switch (op) {
    case Binary::Less: hi = ceil_div(d, stride) - 1; break;
    case Binary::LessOrEqual: hi = floor_div(d, stride); break;
    case Binary::Greater: lo = floor_div(d, stride) + 1; break;
    case Binary::GreaterOrEqual: lo = ceil_div(d, stride); break;
    default:  // Equal
      lo = ceil_div(d, stride);
      hi = floor_div(d, stride);
      break;
  }
  const Wide begin = std::max<Wide>(lo, w.begin);
  const Wide end = std::min<Wide>(hi + 1, w.end);
  if (begin >= end) return {w.begin, w.begin};
  return {static_cast<std::uint64_t>(begin), static_cast<std::uint64_t>(end)};
}

// Narrows `w` to the indices `predicate` keeps: comparisons (=, <, <=, >,
// >=) of the value with an integer literal either way round, null literals
// (which keep nothing) and their conjunctions. False for any other
// predicate.
template <typename Holds>
bool narrow(Window& w, const execution::ResidentQuantifierExpression& predicate, std::int64_t start, std::int64_t step,
            const Holds& holds) {
  using Value = execution::ResidentQuantifierValue;
  if (predicate.kind != EKind::Binary || predicate.children.size() != 2) return false;
  const auto& left = predicate.children[0];
  const auto& right = predicate.children[1];
  Binary op = predicate.binary;
  if (op == Binary::And) {
    // Both sides are evaluated for every row, with no error either way.
    Window a = w, b = w;
    if (!narrow(a, left, start, step, holds) || !narrow(b, right, start, step, holds)) return false;
    w = {std::max(a.begin, b.begin), std::max(std::max(a.begin, b.begin), std::min(a.end, b.end))};
    return true;
  }
  if (op != Binary::Equal && op != Binary::Less && op != Binary::LessOrEqual && op != Binary::Greater &&
      op != Binary::GreaterOrEqual) {
    return false;
  }
  const execution::ResidentQuantifierExpression* literal = nullptr;
  if (holds(left) && right.kind == EKind::Literal) {
    literal = &right;
  } else if (holds(right) && left.kind == EKind::Literal) {
    literal = &left;
    switch (op) {
      case Binary::Less: op = Binary::Greater; break;
      case Binary::LessOrEqual: op = Binary::GreaterOrEqual; break;
      case Binary::Greater: op = Binary::Less; break;
      case Binary::GreaterOrEqual: op = Binary::LessOrEqual; break;
      default: break;
    }
  } else {
    return false;
  }
  if (literal->literal.kind == Value::Kind::Null) {
    w.end = w.begin;
    return true;
  }
  if (literal->literal.kind != Value::Kind::Integer) return false;
  w = kept(w, start, step, op, literal->literal.integer);
  return true;
}

const op::Aggregate& aggregate_of(const ResidentSegmentedAggregationRequest& q, const SegmentedRangePlan& plan) {
  return std::get<op::Aggregate>(q.program->stages[plan.aggregate_stage].operation);
}

Result<SegmentedRangePlan> plan(const ResidentSegmentedAggregationRequest& q, std::uint64_t block_values) {
  const auto* range = q.program ? std::get_if<src::Range>(&q.program->source) : nullptr;
  if (!range) return refused("a source other than a range");
  const auto& program = *q.program;
  SegmentedRangePlan plan;
  // The reference counts the values first: its errors come before any
  // other.
  std::uint64_t pending = QV_TRY(range->request.value_count());
  plan.cardinalities.emplace_back(1, pending);
  std::vector<Slot> slots{range->output};
  const auto holds = [&](const execution::ResidentQuantifierExpression& e) {
    return e.kind == EKind::Slot && std::find(slots.begin(), slots.end(), e.slot) != slots.end();
  };
  // The values left are those of the range's indices [first, first +
  // pending): LIMITs cut the window's end, and each filter, a comparison
  // of the value with an integer, keeps a run of it, since the values are
  // monotone in the index.
  std::uint64_t first = 0;
  bool materialised = false;
  std::size_t at = 0;
  for (; at < program.stages.size(); ++at) {
    const auto& operation = program.stages[at].operation;
    if (const auto* limit = std::get_if<op::Limit>(&operation)) {
      const std::uint64_t kept = std::min<std::uint64_t>(pending, limit->rows);
      plan.cardinalities.emplace_back(pending, kept);
      pending = kept;
      continue;
    }
    if (const auto* filter = std::get_if<op::Filter>(&operation)) {
      Window window{first, first + pending};
      if (!narrow(window, filter->predicate, range->request.start, range->request.step, holds)) {
        return refused("a filter other than comparisons of the value with integers");
      }
      // The reference makes the rows at its first filter, under the row
      // budget.
      if (!materialised && pending > program.maximum_intermediate_rows) {
        return fail(ErrorCode::ResultBudgetExceeded,
                    "sealed segmented pre-aggregate rows exceed the configured intermediate row budget");
      }
      materialised = true;
      const std::uint64_t kept = window.end - window.begin;
      plan.cardinalities.emplace_back(pending, kept);
      first = window.begin;
      pending = kept;
      continue;
    }
    if (const auto* project = std::get_if<op::Project>(&operation)) {
      if (project->bindings.empty() || !std::all_of(project->bindings.begin(), project->bindings.end(),
                                                    [&](const auto& b) { return holds(b.expression); })) {
        return refused("a projection that computes");
      }
      std::vector<Slot> next = project->keep_scope ? slots : std::vector<Slot>{};
      for (const auto& b : project->bindings) {
        std::erase(next, b.output);
        next.push_back(b.output);
      }
      slots = std::move(next);
      plan.cardinalities.emplace_back(pending, pending);
      continue;
    }
    break;
  }
  const auto* aggregate =
      at < program.stages.size() ? std::get_if<op::Aggregate>(&program.stages[at].operation) : nullptr;
  if (!aggregate)
    return refused("a row stage other than a LIMIT, a comparing filter or a renaming before its aggregate");
  // The reference streams only a global aggregate of the value's counts,
  // sums, means and extremes; it makes the rows for any other.
  bool streamed = at + 1 == program.stages.size() && aggregate->groups.empty() && !aggregate->reductions.empty();
  for (const auto& r : aggregate->reductions) {
    if (r.kind == Kind::CountAll) {
      streamed &= !r.distinct;
      continue;
    }
    const bool taken = r.kind == Kind::CountValue || r.kind == Kind::Sum || r.kind == Kind::Average ||
                       r.kind == Kind::Minimum || r.kind == Kind::Maximum;
    streamed &= !r.distinct && taken && r.input && holds(*r.input);
  }
  plan.grouped = !streamed;
  plan.slots = slots;
  if (pending > program.maximum_intermediate_rows) {
    return fail(ErrorCode::ResultBudgetExceeded,
                "sealed segmented pre-aggregate rows exceed the configured intermediate row budget");
  }
  plan.aggregate_stage = at;
  // Every value of the window lies in the range, so its first one does.
  plan.start = static_cast<std::int64_t>(static_cast<std::uint64_t>(range->request.start) +
                                         first * static_cast<std::uint64_t>(range->request.step));
  plan.step = range->request.step;
  plan.count = pending;
  // The values keep the first one's sign (negative rising, positive
  // falling) up to the turn; unsigned, so that no bound overflows.
  const auto start = static_cast<std::uint64_t>(plan.start);
  if (plan.step > 0 && plan.start < 0) {
    const auto step = static_cast<std::uint64_t>(plan.step);
    plan.turn = (0 - start + step - 1) / step;
  } else if (plan.step < 0 && plan.start > 0) {
    const std::uint64_t step = 0 - static_cast<std::uint64_t>(plan.step);
    plan.turn = (start + step - 1) / step;
  }
  plan.turn = std::min(plan.turn, plan.count);
  // A block's halves add without overflow up to 2^32 values.
  plan.block_values = std::clamp<std::uint64_t>(block_values, 1, std::uint64_t{1} << 32);
  plan.blocks = (plan.count + plan.block_values - 1) / plan.block_values;
  return plan;
}

// Whether a mean the exact sum does not give is added again on one thread
// in the reference's order: over few values only, whose one-thread cost
// stays small; past them it is the host's.
bool replays_mean(const ResidentSegmentedAggregationRequest& q, const SegmentedRangePlan& plan) {
  const auto& reductions = std::get<op::Aggregate>(q.program->stages[plan.aggregate_stage].operation).reductions;
  return plan.count <= kSegmentedRangeReplayedMeanValues &&
         std::any_of(reductions.begin(), reductions.end(), [](const auto& r) { return r.kind == Kind::Average; });
}

std::uint64_t device_bytes(const SegmentedRangePlan& plan) {
  return std::max<std::uint64_t>(plan.blocks, 1) * 32 + kSegmentedRangePacketWords * 8;
}

Result<ResidentSegmentedAggregationResult> decode(const ResidentSegmentedAggregationRequest& q,
                                                  const SegmentedRangePlan& plan,
                                                  std::span<const std::uint64_t> packet) {
  if (packet.size() != kSegmentedRangePacketWords) {
    return fail(ErrorCode::CorruptStorage, "native Metal segmented range-SUM program returned the wrong packet length");
  }
  if (packet[0] != kMagic || packet[2] != plan.count) {
    return fail(ErrorCode::CorruptStorage,
                "native Metal segmented range-SUM program changed its immutable result header");
  }
  const std::uint64_t flags = packet[1];
  if ((flags & ~(kSumOverflow | kMeanInexact | kMeanReplayed)) != 0) {
    return fail(ErrorCode::CorruptStorage, "native Metal segmented range-SUM program returned a malformed status");
  }
  if ((flags & kMeanReplayed) != 0 && ((flags & kMeanInexact) != 0 || !replays_mean(q, plan)))
    return corrupt("replays a mean it was not asked for");
  if (plan.count == 0 && (flags != 0 || packet[3] != 0 || packet[4] != 0)) return corrupt("sums no values");
  const auto& aggregate = aggregate_of(q, plan);
  const auto uses = [&](Kind k) {
    return std::any_of(aggregate.reductions.begin(), aggregate.reductions.end(),
                       [&](const auto& r) { return r.kind == k; });
  };
  // The reference checks the sum as it adds, before any mean is taken.
  if (uses(Kind::Sum) && (flags & kSumOverflow) != 0) {
    return fail(ErrorCode::QueryType, "integer aggregate sum overflow");
  }
  if ((flags & kSumOverflow) != 0 && (flags & (kMeanInexact | kMeanReplayed)) == 0)
    return corrupt("has an exact mean of no sum");
  if (uses(Kind::Average) && (flags & kMeanInexact) != 0) return refused("a mean that may round");
  const double mean = std::bit_cast<double>(packet[4]);
  if (mean != mean) return corrupt("has no mean");
  const auto integer = [](std::uint64_t v) { return ResidentSegmentedCell{Tag::Integer, v, 0}; };
  const auto first = static_cast<std::uint64_t>(plan.start);
  const std::uint64_t last = first + (plan.count == 0 ? 0 : (plan.count - 1) * static_cast<std::uint64_t>(plan.step));
  const std::uint64_t low = plan.step > 0 ? first : last, high = plan.step > 0 ? last : first;
  std::vector<Slot> slots;
  std::vector<ResidentSegmentedCell> cells;
  for (const auto& r : aggregate.reductions) {
    slots.push_back(r.output);
    switch (r.kind) {
      case Kind::CountAll:
      case Kind::CountValue: cells.push_back(integer(plan.count)); break;
      case Kind::Sum: cells.push_back(integer(packet[3])); break;
      case Kind::Average:
        cells.push_back(plan.count == 0 ? ResidentSegmentedCell{} : ResidentSegmentedCell{Tag::Float, packet[4], 0});
        break;
      default:
        cells.push_back(plan.count == 0 ? ResidentSegmentedCell{} : integer(r.kind == Kind::Minimum ? low : high));
        break;
    }
  }
  ResidentSegmentedRelation out;
  out.row_count = 1;
  out.column_count = static_cast<std::uint16_t>(q.program->outputs.size());
  for (const auto& o : q.program->outputs) {
    const auto at = std::find(slots.begin(), slots.end(), o.source);
    if (at == slots.end()) {
      return fail(ErrorCode::CorruptStorage, "sealed segmented graph output references an absent slot");
    }
    out.cells.push_back(cells[static_cast<std::size_t>(at - slots.begin())]);
  }
  if (out.cells.size() > q.maximum_output_cells) {
    return fail(ErrorCode::ResultBudgetExceeded, "sealed segmented graph output exceeded its cell capacity");
  }
  QV_CHECK(ResidentSegmentedRelation::validate_shape(out, true));
  const auto completion = execution::ResidentDeviceCompletion::Metal;
  std::vector<execution::ResidentExecutionReceipt> receipts;
  const auto& source = std::get<src::Range>(q.program->source);
  receipts.push_back(
      {q.execution, source.obligation, plan.cardinalities[0].first, plan.cardinalities[0].second, completion});
  for (std::size_t i = 0; i < plan.aggregate_stage; ++i) {
    const auto& [in, kept] = plan.cardinalities[i + 1];
    receipts.push_back({q.execution, q.program->stages[i].obligation, in, kept, completion});
  }
  receipts.push_back({q.execution, q.program->stages[plan.aggregate_stage].obligation, plan.count, 1, completion});
  for (const auto& r : aggregate.reductions) receipts.push_back({q.execution, r.obligation, plan.count, 1, completion});
  return ResidentSegmentedAggregationResult::completed_with_graph_dependencies(q, std::move(out), std::move(receipts),
                                                                               {});
}

Result<ResidentSegmentedAggregationResult> run(const tensor::MetalDevice& device,
                                               const ResidentSegmentedAggregationRequest& q,
                                               const SegmentedRangePlan& plan, const types::CancellationToken& cancel) {
  using K = shaders::SegmentedKernel;
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  auto pipelines = shaders::metal_segmented_pipelines(device);
  if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));
  const auto& p = *pipelines;
  DeviceWork work(device);
  const Args args{plan.start, plan.step, plan.count, plan.turn, plan.block_values, plan.blocks};
  mtl::Rc<mtl::Buffer> partials = QV_TRY(work.scratch(std::max<std::uint64_t>(plan.blocks, 1) * 32));
  mtl::Rc<mtl::Buffer> packet = QV_TRY(work.scratch(kSegmentedRangePacketWords * 8));
  if (plan.blocks > 0) work.dispatch(p[K::RangePartial], {partials}, args, plan.blocks);
  work.dispatch(p[K::RangeFinish], {partials, packet}, args, 1);
  if (replays_mean(q, plan)) work.dispatch(p[K::RangeMean], {packet}, args, 1);
  QV_CHECK(work.run());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  return decode(q, plan,
                std::span<const std::uint64_t>(static_cast<const std::uint64_t*>(packet->contents()),
                                               kSegmentedRangePacketWords));
}

}  // namespace segmented_range

namespace segmented_range_sum {

using segmented_range::refused;
using Tag = execution::ResidentSegmentedValueTag;
namespace src = execution::segmented_source;
namespace op = execution::segmented_operation;
using Form = execution::ResidentSegmentedAggregationProgram::RangeLimitSum;

constexpr std::uint64_t kInputMagic = 0x4e49'4d55'5352'5347ull;   // "GSRSUMIN", low byte first
constexpr std::uint64_t kOutputMagic = 0x554f'4d55'5352'5347ull;  // "GSRSUMOU"
constexpr std::uint64_t kVersion = 1;
constexpr std::uint64_t kDescriptorWords = 17;
constexpr std::uint64_t kHeader = kSegmentedRangeSumHeaderWords;

enum Status : std::uint32_t {
  NotExecuted = 0,
  Success = 1,
  InvalidDescriptor = 2,
  RangeType = 3,
  ZeroStep = 4,
  RangeBudget = 5,
  IntermediateBudget = 6,
  FinalSumOverflow = 7,
};

struct Args {
  std::uint32_t limit_count;
  std::uint32_t output_word_count;
  std::uint32_t reserved0;
  std::uint32_t reserved1;
};

std::unexpected<types::Error> corrupt(std::string_view message) {
  return std::unexpected(types::Error(ErrorCode::CorruptStorage, std::string(message)));
}

// The host's error for a status the kernel wrote other than success.
types::Error metal_segmented_range_sum_error(std::uint32_t status) {
  switch (status) {
    case NotExecuted:
    case InvalidDescriptor:
      return types::Error(
          ErrorCode::CorruptStorage,
          fmt::format("native Metal segmented range-SUM program rejected its packet with status {}", status));
    case RangeType: return types::Error(ErrorCode::QueryType, "InvalidArgumentType: range requires INTEGER arguments");
    case ZeroStep: return types::Error(ErrorCode::QueryType, "NumberOutOfRange: range step must not be zero");
    case RangeBudget: return types::Error(ErrorCode::ResultBudgetExceeded, "range exceeds the query row budget");
    case IntermediateBudget:
      return types::Error(ErrorCode::ResultBudgetExceeded,
                          "sealed segmented pre-aggregate rows exceed the configured intermediate row budget");
    case FinalSumOverflow: return types::Error(ErrorCode::QueryType, "integer aggregate sum overflow");
    default:
      return types::Error(ErrorCode::CorruptStorage,
                          fmt::format("native Metal segmented range-SUM program returned unknown status {}", status));
  }
}

// (LIMIT count, output words) of a form, each within u32.
Result<std::pair<std::uint32_t, std::uint32_t>> sizes(const Form& form) {
  const std::uint64_t limits = form.limits.size();
  if (limits > std::numeric_limits<std::uint64_t>::max() - kHeader) {
    return fail(ErrorCode::Internal, "Metal segmented range-SUM output size overflow");
  }
  const std::uint32_t count = QV_TRY(checked_u32(limits, "Metal segmented range-SUM LIMIT count"));
  const std::uint32_t words = QV_TRY(checked_u32(limits + kHeader, "Metal segmented range-SUM output words"));
  return std::pair{count, words};
}

// The fingerprint as four words, each read low byte first.
Result<std::array<std::uint64_t, 4>> fingerprint_words(const ResidentSegmentedAggregationRequest& q) {
  const auto bytes = QV_TRY(ResidentSegmentedAggregationRequest::fingerprint(q));
  std::array<std::uint64_t, 4> words{};
  for (std::size_t i = 0; i < bytes.size(); ++i) words[i / 8] |= std::uint64_t{bytes[i]} << (8 * (i % 8));
  return words;
}

Result<ResidentSegmentedAggregationResult> decode(const ResidentSegmentedAggregationRequest& q,
                                                  std::span<const std::uint64_t> packet) {
  if (!q.program) return refused("a request without a sealed program");
  const Form form = QV_TRY(execution::ResidentSegmentedAggregationProgram::range_limit_sum(*q.program));
  const auto [limit_count, words] = QV_TRY(sizes(form));
  if (packet.size() != words)
    return corrupt("native Metal segmented range-SUM program returned the wrong packet length");
  const auto print = QV_TRY(fingerprint_words(q));
  if (packet[0] != kOutputMagic || packet[1] != kVersion || packet[3] != q.execution.high ||
      packet[4] != q.execution.low || packet[8] != limit_count || packet[9] != words ||
      !std::equal(print.begin(), print.end(), packet.begin() + 10)) {
    return corrupt("native Metal segmented range-SUM program changed its immutable result header");
  }
  if (packet[2] > std::numeric_limits<std::uint32_t>::max())
    return corrupt("native Metal segmented range-SUM program returned a malformed status");
  const auto status = static_cast<std::uint32_t>(packet[2]);
  if (status != Success) return std::unexpected(metal_segmented_range_sum_error(status));
  const auto values = form.range->value_count();
  if (!values)
    return corrupt("native Metal segmented range-SUM program reported success for an invalid Range descriptor");
  if (packet[5] != *values)
    return corrupt("native Metal segmented range-SUM program returned an invalid source cardinality");
  const auto completion = execution::ResidentDeviceCompletion::Metal;
  const auto& source = std::get<src::Range>(q.program->source);
  std::vector<execution::ResidentExecutionReceipt> receipts;
  receipts.push_back({q.execution, source.obligation, 1, *values, completion});
  std::uint64_t previous = *values;
  for (std::size_t i = 0; i < form.limits.size(); ++i) {
    const std::uint64_t rows = std::get<op::Limit>(form.limits[i].operation).rows;
    const std::uint64_t kept = packet[kHeader + i];
    if (kept != std::min(rows, previous))
      return corrupt("native Metal segmented range-SUM program returned an invalid LIMIT cardinality");
    receipts.push_back({q.execution, form.limits[i].obligation, previous, kept, completion});
    previous = kept;
  }
  if (previous > q.program->maximum_intermediate_rows || packet[6] != previous) {
    return corrupt("native Metal segmented range-SUM program returned an invalid selected cardinality");
  }
  receipts.push_back({q.execution, form.aggregate->obligation, previous, 1, completion});
  receipts.push_back({q.execution, form.sum->obligation, previous, 1, completion});
  ResidentSegmentedRelation out;
  out.row_count = 1;
  out.column_count = 1;
  out.cells.push_back({Tag::Integer, packet[7], 0});
  if (out.cells.size() > q.maximum_output_cells) {
    return fail(ErrorCode::ResultBudgetExceeded, "sealed segmented graph output exceeded its cell capacity");
  }
  QV_CHECK(ResidentSegmentedRelation::validate_shape(out, true));
  return ResidentSegmentedAggregationResult::completed_with_graph_dependencies(q, std::move(out), std::move(receipts),
                                                                               {});
}

Result<ResidentSegmentedAggregationResult> run(const tensor::MetalDevice& device,
                                               const ResidentSegmentedAggregationRequest& q,
                                               const types::CancellationToken& cancel) {
  if (!q.program) return refused("a request without a sealed program");
  const Form form = QV_TRY(execution::ResidentSegmentedAggregationProgram::range_limit_sum(*q.program));
  const auto [limit_count, words] = QV_TRY(sizes(form));
  std::vector<std::uint32_t> limits;
  limits.reserve(form.limits.size());
  for (const auto& stage : form.limits) {
    const auto* limit = std::get_if<op::Limit>(&stage.operation);
    if (!limit) {
      return fail(ErrorCode::Internal,
                  "internal error: entered unreachable code: range_limit_sum returned a non-LIMIT pre-aggregate stage");
    }
    limits.push_back(limit->rows);
  }
  const auto print = QV_TRY(fingerprint_words(q));
  const auto& range = *form.range;
  const auto flag = [](bool b) { return static_cast<std::int64_t>(b ? 1 : 0); };
  const std::array<std::int64_t, kDescriptorWords> descriptor = {
      static_cast<std::int64_t>(kInputMagic),
      static_cast<std::int64_t>(kVersion),
      static_cast<std::int64_t>(q.execution.high),
      static_cast<std::int64_t>(q.execution.low),
      range.start,
      range.end,
      range.step,
      flag(range.integer_operands[0]),
      flag(range.integer_operands[1]),
      flag(range.integer_operands[2]),
      static_cast<std::int64_t>(range.max_values),
      static_cast<std::int64_t>(q.program->maximum_intermediate_rows),
      static_cast<std::int64_t>(limit_count),
      static_cast<std::int64_t>(print[0]),
      static_cast<std::int64_t>(print[1]),
      static_cast<std::int64_t>(print[2]),
      static_cast<std::int64_t>(print[3]),
  };
  const Args args{limit_count, words, 0, 0};
  // The kernel's contract: at least one LIMIT, the header before their
  // counts.
  if (args.limit_count == 0 || std::uint64_t{args.output_word_count} != args.limit_count + kHeader ||
      limits.size() != args.limit_count) {
    return fail(ErrorCode::Internal, "Metal segmented range-SUM tensor contract is invalid");
  }
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  auto pipelines = shaders::metal_segmented_pipelines(device);
  if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));
  DeviceWork work(device);
  const mtl::Rc<mtl::Buffer> input = QV_TRY(work.upload(std::as_bytes(std::span(descriptor))));
  const mtl::Rc<mtl::Buffer> counts = QV_TRY(work.upload(std::as_bytes(std::span(limits))));
  const mtl::Rc<mtl::Buffer> output = QV_TRY(work.scratch(std::uint64_t{words} * 8));
  output->set_label("quorvanta segmented range-SUM output");
  work.dispatch((*pipelines)[shaders::SegmentedKernel::RangeSum], {input, counts, output}, args, 256, 256);
  QV_CHECK(work.run());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  return decode(q, std::span<const std::uint64_t>(static_cast<const std::uint64_t*>(output->contents()), words));
}

}  // namespace segmented_range_sum

// Every helper stays in its namespace: the folder's unity build joins this
// file with the others.
Result<SegmentedRangePlan> plan_segmented_range_program(const ResidentSegmentedAggregationRequest& request,
                                                        std::uint64_t block_values) {
  return segmented_range::plan(request, block_values);
}

std::uint64_t segmented_range_device_bytes(const SegmentedRangePlan& plan) {
  return segmented_range::device_bytes(plan);
}

Result<ResidentSegmentedAggregationResult> decode_segmented_range_packet(const ResidentSegmentedAggregationRequest& q,
                                                                         const SegmentedRangePlan& plan,
                                                                         std::span<const std::uint64_t> packet) {
  return segmented_range::decode(q, plan, packet);
}

Result<ResidentSegmentedAggregationResult> device_segmented_range_program(const tensor::MetalDevice& device,
                                                                          const ResidentSegmentedAggregationRequest& q,
                                                                          const SegmentedRangePlan& plan,
                                                                          const types::CancellationToken& cancel) {
  return segmented_range::run(device, q, plan, cancel);
}

std::uint64_t segmented_range_sum_device_bytes(std::size_t limits) {
  return 17 * 8 + limits * 4 + (limits + kSegmentedRangeSumHeaderWords) * 8;
}

Result<ResidentSegmentedAggregationResult> decode_segmented_range_sum_packet(
    const ResidentSegmentedAggregationRequest& q, std::span<const std::uint64_t> packet) {
  return segmented_range_sum::decode(q, packet);
}

Result<ResidentSegmentedAggregationResult> device_segmented_range_sum_program(
    const tensor::MetalDevice& device, const ResidentSegmentedAggregationRequest& q,
    const types::CancellationToken& cancel) {
  return segmented_range_sum::run(device, q, cancel);
}

}  // namespace qv::gpu
