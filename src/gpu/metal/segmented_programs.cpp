#include "gpu/metal/segmented_programs.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "execution/backend/execution_backend.h"
#include "execution/result/number_compare.h"
#include "gpu/metal/device_work.h"
#include "gpu/shaders/segmented_pipelines.h"
#include "types/parallel.h"

namespace qv::gpu {

using execution::ResidentSegmentedAggregationRequest;
using execution::ResidentSegmentedAggregationResult;
using execution::ResidentSegmentedCell;
using execution::ResidentSegmentedRelation;
using types::ErrorCode;
using types::fail;
using types::Result;
using Kind = execution::ResidentSegmentedAggregateKind;
using Tag = execution::ResidentSegmentedValueTag;

namespace segmented_device {

// The kernels read the cells as the host lays them out.
static_assert(sizeof(ResidentSegmentedCell) == 24 && offsetof(ResidentSegmentedCell, payload) == 8);

constexpr std::uint64_t kPacketMagic = 0x3147'4147'4553'5651ull;  // "QVSEGAG1", low byte first
constexpr std::uint64_t kPartialWords = 8;
constexpr std::uint64_t kCanonicalNan = 0x7FF8'0000'0000'0000ull;

struct Args {
  std::uint64_t row_count;
  std::uint64_t column_count;
  std::uint64_t key_count;
  std::uint64_t aggregate_count;
  std::uint64_t table_mask;
  std::uint64_t block_rows;
  std::uint64_t block_count;
  std::uint64_t group_count;
  std::uint64_t segment_count;
};

struct PairArgs {
  std::uint64_t row_count;
  std::uint64_t column_count;
  std::uint64_t table_mask;
  std::uint64_t value_column;
  std::uint64_t mask;
  std::uint64_t keyed;
};

// The refusals the kernels report, by their number.
constexpr std::string_view kRefusals[] = {
    "",
    "grouping keys of lists or maps",
    "a sum, average or percentile of values other than numbers, or a minimum or maximum of values other than numbers "
    "and texts",
    "a minimum or maximum over values of several kinds",
    "an integer sum that overflows",
    "a key table without a free slot",
    "collected values that are lists",
    "DISTINCT values that are lists or maps",
    "sums to be taken in row order",  // not a refusal: the rows are placed and taken again
};
constexpr std::uint64_t kNeedsOrder = 8;
constexpr std::uint64_t kLastRefusal = std::size(kRefusals) - 1;

types::Error refused(std::string_view what) {
  return types::Error(ErrorCode::GpuAdmissionFailure,
                      fmt::format("the device does not answer segmented aggregation with {}", what));
}

// A status the kernels report: a refusal by its number, which declines
// the statement to the host (so the host's error is the one users see).
std::unexpected<types::Error> declined(std::uint64_t status) {
  if (status == 4) {
    return fail(ErrorCode::GpuAdmissionFailure, "integer aggregate overflow in native Metal segmented aggregation");
  }
  if (status == 6) {
    return fail(ErrorCode::GpuAdmissionFailure, "native Metal segmented aggregation does not admit LIST input cells");
  }
  return fail(refused(kRefusals[status]));
}

std::unexpected<types::Error> unknown_status(std::uint64_t status) {
  return fail(ErrorCode::CorruptStorage, "native Metal segmented aggregation returned unknown status {}", status);
}

std::unexpected<types::Error> corrupt(std::string_view what) {
  return fail(ErrorCode::CorruptStorage, "Metal segmented aggregation output packet {}", what);
}

bool counts(Kind k) { return k == Kind::CountAll || k == Kind::CountValue; }

// A number's key as the reference's grouping equals them: a whole float in
// the 64-bit range is the integer it equals, every NaN one value, any
// other float its bits.
std::pair<Tag, std::uint64_t> canonical_key(const ResidentSegmentedCell& c) {
  if (c.tag != Tag::Float) return {c.tag, c.payload};
  const double v = std::bit_cast<double>(c.payload);
  if (const auto i = execution::number_compare::exact_integer(v)) return {Tag::Integer, static_cast<std::uint64_t>(*i)};
  return {Tag::Float, std::isnan(v) ? kCanonicalNan : c.payload};
}

// Whether an aggregate needs its distinct values apart. A minimum or
// maximum of them is the one of all the values (the first of equal ones),
// so it runs over the rows.
bool runs_distinct(const execution::ResidentSegmentedAggregate& a) {
  return a.distinct && a.kind != Kind::Minimum && a.kind != Kind::Maximum;
}

// Below this the cells are copied: binding their pages in place saves
// nothing there.
constexpr std::uint64_t kInPlaceBytes = std::uint64_t{1} << 20;

// Threads to a threadgroup for a kernel of `threads` threads that walk
// `rows` rows between them: about 4,096 rows a threadgroup. The device's
// pool hands whole threadgroups to its workers, so 256 threads of a block
// of rows each (every block of a 1M-row run) went to one worker.
std::uint64_t group_for(std::uint64_t threads, std::uint64_t rows) {
  const std::uint64_t per_thread = std::max<std::uint64_t>(rows / std::max<std::uint64_t>(threads, 1), 1);
  return std::clamp<std::uint64_t>(4096 / per_thread, 1, 256);
}

// The words the placement's counts (one a group and block) may take: four
// a row, so that 1,000 groups of 1M rows keep every block of 4,096 rows.
// A single block always fits (no more groups than rows).
std::uint64_t place_count_words(std::uint64_t rows) { return 4 * rows + 64; }

// The keys' first table: a megabyte, room for 32,768 keys.
constexpr std::uint64_t kFirstTableSlots = 65536;
// The insert's claims: their count, and a line away the table's state.
constexpr std::uint64_t kClaimWords = 32;
constexpr std::uint64_t kClaimState = 16;
constexpr std::uint32_t kTableCounting = 0;
constexpr std::uint32_t kTableFull = 2;
// A grouping by blocks: how many blocks.
constexpr std::uint64_t kGroupBlocks = 64;

}  // namespace segmented_device

using namespace segmented_device;

Result<SegmentedDevicePlan> plan_segmented_aggregation(const ResidentSegmentedAggregationRequest& q,
                                                       std::uint64_t block_rows) {
  if (q.program) return fail(refused("a sealed program"));
  SegmentedDevicePlan plan;
  plan.rows = q.input.row_count;
  plan.columns = q.input.column_count;
  plan.keys = q.grouping_columns.size();
  plan.arena_bytes = q.input.arena.size();
  for (std::uint16_t c : q.grouping_columns) plan.words.push_back(c);
  plan.collect_words.push_back(0);
  for (std::size_t j = 0; j < q.aggregates.size(); ++j) {
    const auto& a = q.aggregates[j];
    switch (a.kind) {
      case Kind::CountAll:
      case Kind::CountValue:
      case Kind::Sum:
      case Kind::Average:
      case Kind::Minimum:
      case Kind::Maximum:
      case Kind::Collect:
      case Kind::PercentileDisc:
      case Kind::PercentileCont: break;
      default: return fail(refused(fmt::format("{}", execution::debug_string(a.kind))));
    }
    const bool percentile = a.kind == Kind::PercentileDisc || a.kind == Kind::PercentileCont;
    // An argument the request's checks let through is left to the host,
    // which names the error.
    if (percentile && (!a.percentile || !(std::bit_cast<double>(*a.percentile) >= 0.0) ||
                       !(std::bit_cast<double>(*a.percentile) <= 1.0))) {
      return fail(refused("a percentile outside 0 to 1"));
    }
    if (a.kind != Kind::CountAll && !a.input_column) {
      return fail(ErrorCode::Internal, "validated segmented value aggregate lost its input column");
    }
    // A DISTINCT aggregate reads its column's mask (its number plus one
    // above the column's 16 bits); the aggregates of one column share it.
    std::uint32_t column = a.input_column.value_or(0);
    if (runs_distinct(a)) {
      auto at = std::find(plan.distinct_columns.begin(), plan.distinct_columns.end(), *a.input_column);
      if (at == plan.distinct_columns.end()) at = plan.distinct_columns.insert(at, *a.input_column);
      column |= static_cast<std::uint32_t>(at - plan.distinct_columns.begin() + 1) << 16;
    }
    if (a.kind == Kind::Collect) {
      plan.collected.push_back(j);
      plan.collect_words.push_back(column);
      ++plan.collect_words[0];
      continue;
    }
    if (percentile) {
      if (plan.percentile_words.empty()) plan.percentile_words.push_back(0);
      plan.percentile_words.push_back(column);
      ++plan.percentile_words[0];
      plan.percentile_picks.insert(plan.percentile_picks.end(),
                                   {plan.packed.size(), static_cast<std::uint64_t>(a.kind), *a.percentile});
    }
    plan.packed.push_back(j);
    plan.words.push_back(static_cast<std::uint32_t>(a.kind));
    plan.words.push_back(column);
  }
  plan.aggregates = plan.packed.size();
  // Per packed aggregate, the one whose partial it reads: a SUM or avg the
  // first SUM or avg of the same column and mask, any other itself.
  for (std::uint64_t j = 0; j < plan.aggregates; ++j) {
    const auto sums = [&](std::uint64_t i) {
      const auto kind = static_cast<Kind>(plan.words[plan.keys + 2 * i]);
      return kind == Kind::Sum || kind == Kind::Average;
    };
    std::uint64_t source = j;
    for (std::uint64_t i = 0; i < j && sums(j); ++i) {
      if (sums(i) && plan.words[plan.keys + 2 * i + 1] == plan.words[plan.keys + 2 * j + 1]) {
        source = i;
        break;
      }
    }
    plan.words.push_back(static_cast<std::uint32_t>(source));
  }
  plan.table_slots = std::max<std::uint64_t>(64, std::bit_ceil(std::max<std::uint64_t>(plan.rows, 1) * 2));
  plan.first_table_slots = std::min(plan.table_slots, kFirstTableSlots);
  plan.block_rows = std::max<std::uint64_t>(block_rows, 1);
  plan.blocks = (plan.rows + plan.block_rows - 1) / plan.block_rows;
  return plan;
}

std::uint64_t segmented_packet_words(const SegmentedDevicePlan& plan, std::uint64_t groups) {
  return kSegmentedPacketHeaderWords + groups * (2 + 2 * plan.aggregates);
}

std::uint64_t segmented_device_bytes(const SegmentedDevicePlan& plan) {
  const std::uint64_t groups = plan.keys == 0 ? 1 : plan.rows;
  const std::uint64_t segments = plan.keys == 0 ? plan.blocks : plan.rows;
  std::uint64_t bytes = plan.rows * plan.columns * sizeof(ResidentSegmentedCell) + plan.words.size() * 4;
  if (plan.keys != 0) {
    bytes += plan.table_slots * 4 * 4;  // the slots: claiming row, first row, size, group
    bytes += plan.rows * 4 * 2;         // row slots, placed rows
    bytes += groups * 4 * 3;            // first rows, sizes, offsets
    bytes += plan.blocks * 4 + 32;
    bytes += kClaimWords * 4;                   // the first table's claims
    bytes += place_count_words(plan.rows) * 4;  // the placement's counts
  }
  bytes += segments * (plan.aggregates * kPartialWords * 8 + 4);
  bytes += segmented_packet_words(plan, groups) * 8;
  // DISTINCT: one pairs' table at a time (two words a slot), a pair's
  // slot a row, and a mask byte a row per DISTINCT column.
  if (!plan.distinct_columns.empty()) {
    bytes += plan.table_slots * 4 * 2 + plan.rows * 4 + plan.rows * plan.distinct_columns.size() + 8;
  }
  // Collected lists: a count, an offset and a start a list, a row an
  // element, a count a block and column.
  const std::uint64_t collected = plan.collected.size();
  if (collected != 0) {
    bytes += plan.collect_words.size() * 4 + groups * collected * 24 + plan.rows * collected * 8 +
             (plan.blocks + 1) * collected * 8 + 24;
  }
  // Percentiles: two words an element, an element a row and percentile.
  const std::uint64_t percentiles = plan.percentile_picks.size() / 3;
  if (percentiles != 0) {
    bytes += plan.percentile_words.size() * 4 + plan.percentile_picks.size() * 8 + plan.rows * percentiles * 16 + 8;
  }
  return bytes;
}

namespace segmented_device {

// The relation a packet gives, every word checked as `decode_segmented_packet`
// says; without the result's fingerprint, which a run inside a DISTINCT
// aggregation does not need.
Result<ResidentSegmentedRelation> decode_relation(const ResidentSegmentedAggregationRequest& q,
                                                  const SegmentedDevicePlan& plan,
                                                  std::span<const std::uint64_t> packet,
                                                  const SegmentedCollectWords& collected) {
  if (packet.size() < kSegmentedPacketHeaderWords) {
    return fail(ErrorCode::CorruptStorage, "native Metal segmented aggregation returned a truncated packet");
  }
  if (packet[0] != kPacketMagic || packet[2] != plan.aggregates || plan.packed.size() != plan.aggregates ||
      plan.packed.size() + plan.collected.size() != q.aggregates.size()) {
    return fail(ErrorCode::CorruptStorage, "native Metal segmented aggregation changed its immutable header");
  }
  const ResidentSegmentedRelation& in = q.input;
  const bool keyed = plan.keys != 0;
  const std::uint64_t groups = packet[1];
  if (keyed ? (groups > plan.rows || (groups == 0) != (plan.rows == 0)) : groups != 1) {
    return fail(ErrorCode::CorruptStorage,
                "native Metal segmented aggregation exceeded its admitted output capacities");
  }
  if (packet.size() != segmented_packet_words(plan, groups)) {
    return fail(ErrorCode::CorruptStorage, "native Metal segmented aggregation returned the wrong packet length");
  }
  if (keyed && groups > q.maximum_output_groups) {
    return fail(ErrorCode::ResultBudgetExceeded, "segmented aggregation exceeded its admitted group cardinality");
  }
  const std::uint64_t width = plan.keys + q.aggregates.size();
  const std::uint64_t stride = 2 + 2 * plan.aggregates;
  std::uint64_t refusal = 0;
  for (std::uint64_t g = 0; g < groups; ++g) {
    const std::uint64_t* w = packet.data() + kSegmentedPacketHeaderWords + g * stride;
    if (w[0] > kLastRefusal) return unknown_status(w[0]);
    const std::uint64_t first = w[1];
    const std::uint64_t before = g == 0 ? 0 : packet[kSegmentedPacketHeaderWords + (g - 1) * stride + 1];
    if (keyed ? (first >= plan.rows || (g == 0 ? first != 0 : first <= before)) : first != 0) {
      return corrupt("does not list its groups in the order they first appear");
    }
    refusal = std::max(refusal, w[0]);
    for (std::uint64_t j = 0; j < plan.aggregates; ++j) {
      const std::uint64_t tag = w[2 + 2 * j];
      const std::uint64_t payload = w[3 + 2 * j];
      if (w[0] != 0) {
        if (tag != 0 || payload != 0) return corrupt("carries values of a refused group");
        continue;
      }
      // A tag past the last kind names no value at all.
      if (tag > static_cast<std::uint64_t>(Tag::Map)) {
        return fail(ErrorCode::CorruptStorage, "native Metal segmented aggregation returned an invalid cell tag");
      }
      const Kind kind = q.aggregates[plan.packed[j]].kind;
      const auto t = static_cast<Tag>(tag);
      bool valid = false;
      if (counts(kind)) {
        valid = t == Tag::Integer && payload <= plan.rows;
      } else if (kind == Kind::Sum || kind == Kind::Average) {
        const bool number =
            t == Tag::Float && (!std::isnan(std::bit_cast<double>(payload)) || payload == kCanonicalNan);
        valid = number || (t == Tag::Null && kind == Kind::Average && payload == 0) ||
                (t == Tag::Integer && kind == Kind::Sum);
      } else if (kind == Kind::PercentileCont) {
        valid = (t == Tag::Null && payload == 0) ||
                (t == Tag::Float && (!std::isnan(std::bit_cast<double>(payload)) || payload == kCanonicalNan));
      } else if (t == Tag::Null) {
        valid = payload == 0;
      } else if (kind == Kind::PercentileDisc && t == Tag::String) {
        valid = false;
      } else if ((t == Tag::Integer || t == Tag::Float || t == Tag::String) && payload < plan.rows) {
        const std::uint64_t cell = payload * plan.columns + *q.aggregates[plan.packed[j]].input_column;
        valid = in.cells[cell].tag == t;
      }
      if (!valid) return corrupt("carries a value its aggregate cannot have");
    }
  }
  if (refusal != 0) return declined(refusal);
  // Each collected list: the rows of its group, in row order, whose value
  // is not null; the lists numbered in group order, then aggregate order.
  const std::uint64_t lists = groups * plan.collected.size();
  if (collected.counts.size() != lists || collected.offsets.size() != lists) {
    return corrupt("has collected lists of the wrong length");
  }
  ResidentSegmentedRelation relation;
  {
    std::uint64_t next = 0;
    for (std::uint64_t i = 0; i < lists; ++i) {
      if (collected.offsets[i] != next || collected.counts[i] > plan.rows ||
          collected.counts[i] > collected.rows.size() - next) {
        return corrupt("does not number its collected lists in order");
      }
      next += collected.counts[i];
    }
    if (next != collected.rows.size()) return corrupt("does not number its collected lists in order");
    const auto same_key = [&](std::uint64_t a, std::uint64_t b) {
      for (const std::uint16_t c : q.grouping_columns) {
        const ResidentSegmentedCell& x = in.cells[a * plan.columns + c];
        const ResidentSegmentedCell& y = in.cells[b * plan.columns + c];
        if (x.tag == Tag::Float || y.tag == Tag::Float) {
          if (canonical_key(x) != canonical_key(y)) return false;
          continue;
        }
        if (x.tag != y.tag || x.auxiliary != y.auxiliary) return false;
        if (x.tag != Tag::String && x.tag != Tag::Bytes) {
          if (x.payload != y.payload) return false;
          continue;
        }
        if (!std::equal(in.arena.begin() + static_cast<std::ptrdiff_t>(x.payload),
                        in.arena.begin() + static_cast<std::ptrdiff_t>(x.payload + x.auxiliary),
                        in.arena.begin() + static_cast<std::ptrdiff_t>(y.payload))) {
          return false;
        }
      }
      return true;
    };
    // The collected rows are checked and their cells gathered in parallel,
    // each read once; then, in the reference's order, the budgets and the
    // texts' bytes. A damaged list is reported as such whatever the budgets.
    const std::uint64_t top_level = groups * width;
    const std::uint64_t per_group = plan.collected.size();
    const bool gather = top_level <= q.maximum_output_cells;
    relation.row_count = static_cast<std::uint32_t>(groups);
    relation.column_count = static_cast<std::uint16_t>(width);
    if (gather) relation.cells.resize(top_level + collected.rows.size());
    const auto has_bytes = [](Tag t) { return t == Tag::String || t == Tag::Bytes || t == Tag::Map; };
    std::atomic<bool> damaged{false};
    std::atomic<bool> texts{false};
    const std::uint64_t elements = collected.rows.size();
    constexpr std::uint64_t kGatherAhead = 16;
    if (elements != 0) {
      types::parallel_for(
          tbb::blocked_range<std::uint64_t>(0, elements, 16384), [&](const tbb::blocked_range<std::uint64_t>& r) {
            // The last list starting at or before the range's first element
            // holds it (an empty list starting there ends there).
            std::uint64_t i = static_cast<std::uint64_t>(
                std::upper_bound(collected.offsets.begin(), collected.offsets.end(), r.begin()) -
                collected.offsets.begin() - 1);
            bool bytes = false;
            for (std::uint64_t x = r.begin(); x < r.end();) {
              while (x >= collected.offsets[i] + collected.counts[i]) ++i;
              const std::uint64_t g = i / per_group;
              const std::uint16_t column = *q.aggregates[plan.collected[i % per_group]].input_column;
              const std::uint64_t first = packet[kSegmentedPacketHeaderWords + g * stride + 1];
              const std::uint64_t stop = std::min(r.end(), collected.offsets[i] + collected.counts[i]);
              for (; x < stop; ++x) {
                // A list's rows lie a group's spacing apart, each a miss
                // in cache and page table: the row some elements ahead is
                // asked for first (clamped, so that a damaged row number
                // names no address outside the input).
                if (x + kGatherAhead < r.end() && plan.rows != 0) {
                  const std::uint64_t ahead = std::min(collected.rows[x + kGatherAhead], plan.rows - 1);
                  __builtin_prefetch(in.cells.data() + ahead * plan.columns);
                  __builtin_prefetch(in.cells.data() + ahead * plan.columns + plan.columns - 1);
                }
                const std::uint64_t row = collected.rows[x];
                const bool ordered = x == collected.offsets[i] ? row >= first : row > collected.rows[x - 1];
                if (row >= plan.rows || !ordered) {
                  damaged = true;
                  return;
                }
                const ResidentSegmentedCell& value = in.cells[row * plan.columns + column];
                if (value.tag == Tag::Null || value.tag == Tag::List || (keyed && !same_key(row, first))) {
                  damaged = true;
                  return;
                }
                bytes = bytes || has_bytes(value.tag);
                if (gather) relation.cells[top_level + x] = value;
              }
            }
            if (bytes) texts = true;
          });
    }
    if (damaged) return corrupt("collects a row its list cannot hold");
    if (!gather) {
      return fail(ErrorCode::ResultBudgetExceeded, "segmented aggregation exceeded its top-level output cell capacity");
    }
    std::vector<std::uint64_t> slot(q.aggregates.size());  // packed index or collected index
    for (std::size_t j = 0; j < plan.packed.size(); ++j) slot[plan.packed[j]] = j;
    for (std::size_t k = 0; k < plan.collected.size(); ++k) slot[plan.collected[k]] = k;
    for (std::uint64_t g = 0; g < groups; ++g) {
      const std::uint64_t* w = packet.data() + kSegmentedPacketHeaderWords + g * stride;
      ResidentSegmentedCell* out = relation.cells.data() + g * width;
      for (std::size_t k = 0; k < plan.keys; ++k) {
        out[k] = in.cells[w[1] * plan.columns + q.grouping_columns[k]];
        if (has_bytes(out[k].tag)) texts = true;
      }
      for (std::size_t a = 0; a < q.aggregates.size(); ++a) {
        const Kind kind = q.aggregates[a].kind;
        const std::uint16_t column = q.aggregates[a].input_column.value_or(0);
        if (kind == Kind::Collect) {
          const std::uint64_t i = g * per_group + slot[a];
          out[plan.keys + a] = {Tag::List, top_level + collected.offsets[i], collected.counts[i]};
          continue;
        }
        const std::uint64_t j = slot[a];
        const auto t = static_cast<Tag>(w[2 + 2 * j]);
        const std::uint64_t payload = w[3 + 2 * j];
        out[plan.keys + a] =
            (kind == Kind::Minimum || kind == Kind::Maximum || kind == Kind::PercentileDisc) && t != Tag::Null
                ? in.cells[payload * plan.columns + column]
                : ResidentSegmentedCell{t, payload, 0};
        if (has_bytes(out[plan.keys + a].tag)) texts = true;
      }
    }
    // Texts follow the ones before, as the reference copies them: a group's
    // keys, then its aggregates' values in their order; the budgets in the
    // order the reference meets them.
    const auto copy = [&](ResidentSegmentedCell& c) -> Result<void> {
      if (!has_bytes(c.tag)) return {};
      if (relation.arena.size() + c.auxiliary > q.maximum_output_arena_bytes) {
        return fail(ErrorCode::ResultBudgetExceeded, "segmented aggregation exceeded its output byte arena");
      }
      const auto from = in.arena.begin() + static_cast<std::ptrdiff_t>(c.payload);
      c.payload = relation.arena.size();
      relation.arena.insert(relation.arena.end(), from, from + static_cast<std::ptrdiff_t>(c.auxiliary));
      return {};
    };
    const bool copying = texts.load();
    for (std::uint64_t g = 0; g < groups; ++g) {
      ResidentSegmentedCell* out = relation.cells.data() + g * width;
      if (copying) {
        for (std::size_t k = 0; k < plan.keys; ++k) QV_CHECK(copy(out[k]));
      }
      for (std::size_t a = 0; a < q.aggregates.size(); ++a) {
        if (q.aggregates[a].kind != Kind::Collect) {
          if (copying) QV_CHECK(copy(out[plan.keys + a]));
          continue;
        }
        const std::uint64_t i = g * per_group + slot[a];
        const std::uint64_t at = top_level + collected.offsets[i];
        if (at + collected.counts[i] > q.maximum_output_cells) {
          return fail(ErrorCode::ResultBudgetExceeded, "segmented collect exceeded its admitted output cell arena");
        }
        if (!copying) continue;
        for (std::uint64_t e = 0; e < collected.counts[i]; ++e) QV_CHECK(copy(relation.cells[at + e]));
      }
    }
  }
  QV_CHECK(ResidentSegmentedRelation::validate_shape(relation, true));
  return relation;
}

// The Metal receipts of a request's relation, and its result.
ResidentSegmentedAggregationResult completed(const ResidentSegmentedAggregationRequest& q,
                                             const std::array<std::uint8_t, 32>& fingerprint,
                                             ResidentSegmentedRelation relation) {
  std::vector<execution::ResidentExecutionReceipt> receipts;
  for (const auto& o : ResidentSegmentedAggregationRequest::obligations(q)) {
    receipts.push_back(
        {q.execution, o, q.input.row_count, relation.row_count, execution::ResidentDeviceCompletion::Metal});
  }
  return ResidentSegmentedAggregationResult::completed_validated(q, fingerprint, std::move(relation),
                                                                 std::move(receipts));
}

// The buffers the list kernels read: the cells, the rows placed by group
// with the groups' offsets and sizes, the DISTINCT masks, a placeholder.
struct ListBuffers {
  const BoundColumn& cells;
  const mtl::Rc<mtl::Buffer>& order;
  const mtl::Rc<mtl::Buffer>& offsets;
  const mtl::Rc<mtl::Buffer>& sizes;
  const mtl::Rc<mtl::Buffer>& masks;
  const mtl::Rc<mtl::Buffer>& none;
};

// Per group and listed column (`words`: their count, then their columns)
// the count and first element of its list, and the rows of the non-null
// values, in group order, then column order, then row order.
struct ListRows {
  mtl::Rc<mtl::Buffer> counts;
  mtl::Rc<mtl::Buffer> offsets;
  mtl::Rc<mtl::Buffer> rows;
  std::uint64_t elements = 0;
};

// Counts the lists and runs them; the rows are written by the work encoded
// last, which the caller runs.
Result<ListRows> list_rows(DeviceWork& work, const shaders::MetalSegmentedPipelines& p, const Args& args,
                           std::uint64_t blocks_of_plan, std::span<const std::uint32_t> words, const ListBuffers& in,
                           const types::CancellationToken& cancel) {
  using K = shaders::SegmentedKernel;
  const std::uint64_t columns = words[0];
  const std::uint64_t groups = args.group_count;
  mtl::Rc<mtl::Buffer> list_plan = QV_TRY(work.upload(std::as_bytes(words)));
  mtl::Rc<mtl::Buffer> blocks = QV_TRY(work.scratch((blocks_of_plan + 1) * columns * 8));
  mtl::Rc<mtl::Buffer> starts = QV_TRY(work.scratch(groups * columns * 8));
  mtl::Rc<mtl::Buffer> counts = QV_TRY(work.scratch(groups * columns * 8));
  mtl::Rc<mtl::Buffer> offsets = QV_TRY(work.scratch(groups * columns * 8));
  ListRows out{std::move(counts), std::move(offsets), in.none, 0};
  mtl::Rc<mtl::Buffer> status = QV_TRY(work.scratch(8));
  mtl::Rc<mtl::Buffer> control = QV_TRY(work.scratch(8));
  std::fill_n(static_cast<std::uint32_t*>(status->contents()), 2, 0u);
  if (blocks_of_plan > 0) {
    work.dispatch(p[K::CollectCount],
                  {in.cells, list_plan, in.order, in.offsets, in.sizes, blocks, starts, status, in.masks}, args,
                  blocks_of_plan, group_for(blocks_of_plan, args.row_count));
  }
  work.dispatch(p[K::CollectBlocks], {blocks, list_plan}, args, 1);
  work.dispatch(p[K::CollectScan], {blocks, starts, out.counts, out.offsets, control, list_plan, in.offsets}, args, 1);
  QV_CHECK(work.run());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const std::uint32_t refusal = *static_cast<const std::uint32_t*>(status->contents());
  if (refusal > kLastRefusal) return unknown_status(refusal);
  if (refusal != 0) return declined(refusal);
  out.elements = *static_cast<const std::uint64_t*>(control->contents());
  if (out.elements > args.row_count * columns) return corrupt("collects more rows than it has");
  out.rows = QV_TRY(work.scratch(std::max<std::uint64_t>(out.elements, 1) * 8));
  if (blocks_of_plan > 0) {
    work.dispatch(
        p[K::CollectWrite],
        {in.cells, list_plan, in.order, in.offsets, in.sizes, blocks, starts, out.offsets, out.rows, in.masks}, args,
        blocks_of_plan, group_for(blocks_of_plan, args.row_count));
  }
  return out;
}

// The percentiles' elements, the words their kernels read, and the
// status their keys report.
struct PercentileRun {
  mtl::Rc<mtl::Buffer> elements;
  mtl::Rc<mtl::Buffer> words;
  mtl::Rc<mtl::Buffer> picks;
  mtl::Rc<mtl::Buffer> status;
};

// Keys every percentile column's values in placed order; encoded for the
// caller to run before the pick.
Result<PercentileRun> key_percentiles(DeviceWork& work, const shaders::MetalSegmentedPipelines& p, const Args& args,
                                      const SegmentedDevicePlan& plan, const ListBuffers& in) {
  using K = shaders::SegmentedKernel;
  PercentileRun run;
  run.words = QV_TRY(work.upload(std::as_bytes(std::span(plan.percentile_words))));
  run.picks = QV_TRY(work.upload(std::as_bytes(std::span(plan.percentile_picks))));
  run.elements = QV_TRY(work.scratch(std::max<std::uint64_t>(plan.rows * (plan.percentile_picks.size() / 3), 1) * 16));
  run.status = QV_TRY(work.scratch(8));
  std::fill_n(static_cast<std::uint32_t*>(run.status->contents()), 2, 0u);
  if (plan.blocks > 0) {
    work.dispatch(p[K::PercentileKeys], {in.cells, run.words, in.order, in.masks, run.elements, run.status}, args,
                  plan.blocks, group_for(plan.blocks, plan.rows));
  }
  return run;
}
}  // namespace segmented_device

Result<ResidentSegmentedRelation> device_segmented_relation(const tensor::MetalDevice& device,
                                                            const ResidentSegmentedAggregationRequest& q,
                                                            const SegmentedDevicePlan& plan,
                                                            const types::CancellationToken& cancel) {
  using K = shaders::SegmentedKernel;
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  auto pipelines = shaders::metal_segmented_pipelines(device);
  if (!pipelines) return fail(tensor::tensor_error(pipelines.error()));
  const auto& p = *pipelines;
  DeviceWork work(device);
  // The cells, which the kernels only read, are bound in place over the
  // pages that hold them (the request outlives the run) rather than copied.
  const auto cell_bytes = std::as_bytes(std::span(q.input.cells));
  BoundColumn cells;
  if (cell_bytes.size() >= kInPlaceBytes) {
    if (auto bound = host_pages(device, cell_bytes.data(), cell_bytes.size(), 0)) cells = std::move(*bound);
  }
  if (!cells.buffer) cells.buffer = QV_TRY(work.upload(cell_bytes));
  mtl::Rc<mtl::Buffer> words = QV_TRY(work.upload(std::as_bytes(std::span(plan.words))));
  mtl::Rc<mtl::Buffer> none = QV_TRY(work.scratch(16));
  const bool keyed = plan.keys != 0;
  mtl::Rc<mtl::Buffer> bytes = QV_TRY(work.upload(std::as_bytes(std::span(q.input.arena))));
  Args args{plan.rows,       plan.columns, plan.keys, plan.aggregates, plan.table_slots - 1,
            plan.block_rows, plan.blocks,  1,         plan.blocks};
  mtl::Rc<mtl::Buffer> order = none, offsets = none, sizes = none, firsts = none;
  // DISTINCT columns' masks: per column, its pairs' table cleared, the rows
  // inserted (after the groups' table, whose slots name the groups) and
  // each row marked first of its pair or not. One table serves every
  // column in turn.
  mtl::Rc<mtl::Buffer> masks = none;
  const std::uint64_t distinct = plan.distinct_columns.size();
  mtl::Rc<mtl::Buffer> distinct_status = none;
  bool keyless_marks = false;
  const auto mark_distinct = [&](const mtl::Rc<mtl::Buffer>& row_slot,
                                 const mtl::Rc<mtl::Buffer>& status) -> Result<void> {
    const std::uint64_t slots = plan.table_slots;
    mtl::Rc<mtl::Buffer> pairs = QV_TRY(work.scratch(slots * 8));
    mtl::Rc<mtl::Buffer> pair_slot = QV_TRY(work.scratch(plan.rows * 4));
    for (std::uint64_t m = 0; m < distinct; ++m) {
      const PairArgs pair{plan.rows, plan.columns, slots - 1, plan.distinct_columns[m], m, keyed ? 1u : 0u};
      work.dispatch(p[K::PairClear], {pairs}, pair, slots);
      work.dispatch(p[K::PairInsert], {cells, row_slot, pairs, pair_slot, status, bytes}, pair, plan.rows);
      work.dispatch(p[K::PairMask], {pair_slot, pairs, masks}, pair, plan.rows);
    }
    return {};
  };
  if (distinct != 0 && plan.rows > 0) masks = QV_TRY(work.scratch(plan.rows * distinct));
  std::uint64_t groups = 1;
  if (keyed && plan.rows == 0) groups = 0;
  bool blocks_of_groups = false;
  mtl::Rc<mtl::Buffer> partials, segment_status, table = none, row_slot = none;
  // The rows placed by group, in row order within each: `order`, with the
  // groups' sizes and first positions.
  const auto place_rows = [&]() -> Result<void> {
    sizes = QV_TRY(work.scratch(groups * 4));
    offsets = QV_TRY(work.scratch(groups * 4));
    order = QV_TRY(work.scratch(plan.rows * 4));
    // The placement's blocks: as many of the plan's as a count per group
    // and block within the admitted words allows.
    Args place = args;
    place.block_count = std::clamp<std::uint64_t>(place_count_words(plan.rows) / groups, 1, plan.blocks);
    place.block_rows = (plan.rows + place.block_count - 1) / place.block_count;
    place.block_count = (plan.rows + place.block_rows - 1) / place.block_rows;
    mtl::Rc<mtl::Buffer> place_counts = QV_TRY(work.scratch(groups * place.block_count * 4));
    const std::uint64_t per_place_block = group_for(place.block_count, plan.rows);
    const std::uint64_t per_group_counts = group_for(groups, groups * place.block_count);
    work.dispatch(p[K::PlaceClear], {place_counts}, place, groups, per_group_counts);
    work.dispatch(p[K::PlaceCount], {row_slot, table, place_counts}, place, place.block_count, per_place_block);
    // The groups' sizes come from the counts, their offsets from the sizes.
    work.dispatch(p[K::PlaceScan], {place_counts, sizes}, place, groups, per_group_counts);
    work.dispatch(p[K::Offsets], {sizes, offsets}, args, 1);
    work.dispatch(p[K::Place], {row_slot, table, place_counts, order, offsets}, place, place.block_count,
                  per_place_block);
    return {};
  };
  if (!keyed && distinct != 0 && plan.rows > 0) {
    keyless_marks = true;
    distinct_status = QV_TRY(work.scratch(8));
    std::fill_n(static_cast<std::uint32_t*>(distinct_status->contents()), 2, 0u);
    QV_CHECK(mark_distinct(none, distinct_status));
  }
  if (keyed && plan.rows > 0) {
    const std::uint64_t slots = plan.table_slots;
    // Four words a slot (its claiming row, first row, size and group), side
    // by side so that a probe reads one line.
    table = QV_TRY(work.scratch(slots * 16));
    row_slot = QV_TRY(work.scratch(plan.rows * 4));
    mtl::Rc<mtl::Buffer> status = QV_TRY(work.scratch(8));
    mtl::Rc<mtl::Buffer> control = QV_TRY(work.scratch(8));
    mtl::Rc<mtl::Buffer> block_base = QV_TRY(work.scratch(plan.blocks * 4));
    std::fill_n(static_cast<std::uint32_t*>(status->contents()), 2, 0u);
    // The keys go to the first table; where they outgrow it, every row
    // again to the full one (the first run's refusals dropped with it).
    mtl::Rc<mtl::Buffer> claims = QV_TRY(work.scratch(kClaimWords * 4));
    auto* claim = static_cast<std::uint32_t*>(claims->contents());
    std::fill_n(claim, kClaimWords, 0u);
    const std::uint64_t first = std::bit_floor(std::clamp<std::uint64_t>(plan.first_table_slots, 1, slots));
    if (first == slots) claim[kClaimState] = kTableFull;
    Args first_args = args;
    first_args.table_mask = first - 1;
    work.dispatch(p[K::Clear], {table}, first_args, first);
    work.dispatch(p[K::Insert], {cells, words, table, row_slot, status, bytes, claims}, first_args, plan.rows);
    if (first != slots) {
      QV_CHECK(work.run());
      if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
      if (claim[kClaimState] != kTableCounting) {
        std::fill_n(static_cast<std::uint32_t*>(status->contents()), 2, 0u);
        claim[kClaimState] = kTableFull;
        work.dispatch(p[K::Clear], {table}, args, slots);
        work.dispatch(p[K::Insert], {cells, words, table, row_slot, status, bytes, claims}, args, plan.rows);
      }
    }
    if (distinct != 0) QV_CHECK(mark_distinct(row_slot, status));
    const std::uint64_t per_block = group_for(plan.blocks, plan.rows);
    work.dispatch(p[K::Firsts], {row_slot, table, block_base}, args, plan.blocks, per_block);
    work.dispatch(p[K::ScanBlocks], {block_base, control}, args, 1);
    QV_CHECK(work.run());
    if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
    const std::uint32_t refusal = *static_cast<const std::uint32_t*>(status->contents());
    if (refusal > kLastRefusal) return unknown_status(refusal);
    if (refusal != 0) return declined(refusal);
    groups = *static_cast<const std::uint64_t*>(control->contents());
    if (groups == 0 || groups > plan.rows)
      return fail(ErrorCode::CorruptStorage,
                  "native Metal segmented aggregation exceeded its admitted output capacities");
    args.group_count = groups;
    args.segment_count = groups;
    firsts = QV_TRY(work.scratch(groups * 4));
    // Few groups: each block of rows keeps a partial of every group, and the
    // rows are not placed (collects and percentiles read them placed). At
    // least two blocks, so that the kernels tell the two forms apart.
    const std::uint64_t block_rows = std::max<std::uint64_t>((plan.rows + kGroupBlocks - 1) / kGroupBlocks, 1);
    const std::uint64_t group_blocks = (plan.rows + block_rows - 1) / block_rows;
    blocks_of_groups =
        plan.collected.empty() && plan.percentile_picks.empty() && group_blocks >= 2 && plan.aggregates != 0 &&
        group_blocks * groups <= plan.rows &&
        (group_blocks * groups * plan.aggregates * kPartialWords + plan.rows - 1) / plan.rows <= plan.group_block_words;
    work.dispatch(p[K::Number], {row_slot, table, block_base, firsts}, args, plan.blocks, per_block);
    if (blocks_of_groups) {
      args.block_rows = block_rows;
      args.block_count = group_blocks;
      args.segment_count = group_blocks * groups;
      const std::uint64_t segments = args.segment_count;
      partials = QV_TRY(work.scratch(segments * plan.aggregates * kPartialWords * 8));
      segment_status = QV_TRY(work.scratch(segments * 4));
      mtl::Rc<mtl::Buffer> given_up = QV_TRY(work.scratch(8));
      std::fill_n(static_cast<std::uint32_t*>(given_up->contents()), 2, 0u);
      work.dispatch(p[K::BlockPartial],
                    {cells, words, row_slot, table, partials, segment_status, bytes, masks, given_up}, args,
                    group_blocks, group_for(group_blocks, plan.rows));
      QV_CHECK(work.run());
      if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
      if (*static_cast<const std::uint32_t*>(given_up->contents()) != 0) {
        // A sum to replay in row order: the rows placed after all.
        blocks_of_groups = false;
        args.block_rows = plan.block_rows;
        args.block_count = plan.blocks;
        args.segment_count = groups;
        QV_CHECK(place_rows());
      }
    } else {
      QV_CHECK(place_rows());
    }
  }
  const std::uint64_t packet_words = segmented_packet_words(plan, groups);
  mtl::Rc<mtl::Buffer> packet = QV_TRY(work.scratch(packet_words * 8));
  auto* header = static_cast<std::uint64_t*>(packet->contents());
  header[0] = kPacketMagic;
  header[1] = groups;
  header[2] = plan.aggregates;
  // The collected lists' words, read back before the packet is decoded.
  const std::uint64_t collects = plan.collected.size();
  const ListBuffers list_in{cells, order, offsets, sizes, masks, none};
  ListRows collected_lists{none, none, none, 0};
  if (groups > 0 && collects != 0) {
    collected_lists = QV_TRY(list_rows(work, p, args, plan.blocks, plan.collect_words, list_in, cancel));
  }
  // The percentiles' elements, and their picks after the groups' other
  // aggregates are written.
  const std::uint64_t percentiles = plan.percentile_picks.size() / 3;
  PercentileRun percentile_run;
  if (groups > 0 && percentiles != 0) {
    percentile_run = QV_TRY(key_percentiles(work, p, args, plan, list_in));
  }
  // Each segment's partials (unless the blocks have made them), then each
  // group's words.
  const auto reduce = [&]() -> Result<void> {
    const std::uint64_t segments = args.segment_count;
    if (!blocks_of_groups) {
      partials = QV_TRY(work.scratch(std::max<std::uint64_t>(segments * plan.aggregates, 1) * kPartialWords * 8));
      segment_status = QV_TRY(work.scratch(std::max<std::uint64_t>(segments, 1) * 4));
      if (segments > 0) {
        work.dispatch(p[K::Partial], {cells, words, order, offsets, sizes, partials, segment_status, bytes, masks},
                      args, segments, group_for(segments, plan.rows));
      }
    }
    work.dispatch(p[K::Finish],
                  {cells, words, order, offsets, sizes, firsts, partials, segment_status, packet, bytes, masks}, args,
                  groups, group_for(groups, plan.rows));
    return {};
  };
  if (groups > 0) {
    QV_CHECK(reduce());
    if (percentiles != 0) {
      const std::uint64_t lists = groups * percentiles;
      work.dispatch(
          p[K::PercentilePick],
          {cells, percentile_run.words, percentile_run.picks, percentile_run.elements, offsets, sizes, packet}, args,
          lists, group_for(lists, plan.rows));
    }
    QV_CHECK(work.run());
  }
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  // A grouping by blocks with sums to take in row order: its rows are
  // placed now (their keys' slots and groups stand) and every group is
  // reduced again from them.
  const std::uint64_t stride = 2 + 2 * plan.aggregates;
  bool placed_again = false;
  for (std::uint64_t g = 0; blocks_of_groups && g < groups && !placed_again; ++g) {
    placed_again = header[kSegmentedPacketHeaderWords + g * stride] == kNeedsOrder;
  }
  if (placed_again) {
    blocks_of_groups = false;
    args.block_rows = plan.block_rows;
    args.block_count = plan.blocks;
    args.segment_count = groups;
    QV_CHECK(place_rows());
    QV_CHECK(reduce());
    QV_CHECK(work.run());
    if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  }
  if (percentile_run.status) {
    const std::uint32_t refusal = *static_cast<const std::uint32_t*>(percentile_run.status->contents());
    if (refusal > kLastRefusal) return unknown_status(refusal);
    if (refusal != 0) return declined(refusal);
  }
  if (keyless_marks) {
    const std::uint32_t refusal = *static_cast<const std::uint32_t*>(distinct_status->contents());
    if (refusal > kLastRefusal) return unknown_status(refusal);
    if (refusal != 0) return declined(refusal);
  }
  const std::uint64_t lists = groups * collects;
  const auto read_words = [](const mtl::Rc<mtl::Buffer>& b, std::uint64_t n) {
    return std::span<const std::uint64_t>(static_cast<const std::uint64_t*>(b->contents()), n);
  };
  const SegmentedCollectWords collected{
      lists ? read_words(collected_lists.counts, lists) : std::span<const std::uint64_t>(),
      lists ? read_words(collected_lists.offsets, lists) : std::span<const std::uint64_t>(),
      lists ? read_words(collected_lists.rows, collected_lists.elements) : std::span<const std::uint64_t>()};
  return decode_relation(q, plan, std::span<const std::uint64_t>(header, packet_words), collected);
}

Result<ResidentSegmentedAggregationResult> decode_segmented_packet(const ResidentSegmentedAggregationRequest& q,
                                                                   const SegmentedDevicePlan& plan,
                                                                   std::span<const std::uint64_t> packet,
                                                                   const SegmentedCollectWords& collected) {
  ResidentSegmentedRelation relation = QV_TRY(decode_relation(q, plan, packet, collected));
  return completed(q, ResidentSegmentedAggregationRequest::validated_fingerprint(q), std::move(relation));
}

Result<ResidentSegmentedAggregationResult> device_segmented_aggregation(const tensor::MetalDevice& device,
                                                                        const ResidentSegmentedAggregationRequest& q,
                                                                        const SegmentedDevicePlan& plan,
                                                                        const types::CancellationToken& cancel,
                                                                        const std::array<std::uint8_t, 32>* taken) {
  if (taken) return completed(q, *taken, QV_TRY(device_segmented_relation(device, q, plan, cancel)));
  // The request's fingerprint hashes every cell: it is taken beside the
  // device's run rather than after it.
  std::array<std::uint8_t, 32> fingerprint{};
  std::optional<Result<ResidentSegmentedRelation>> run;
  types::parallel_invoke([&] { fingerprint = ResidentSegmentedAggregationRequest::validated_fingerprint(q); },
                         [&] { run.emplace(device_segmented_relation(device, q, plan, cancel)); });
  ResidentSegmentedRelation relation = QV_TRY(std::move(*run));
  return completed(q, fingerprint, std::move(relation));
}

}  // namespace qv::gpu
