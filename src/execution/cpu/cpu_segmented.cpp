#include "execution/cpu/cpu_segmented.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "execution/backend/resident_pipeline.h"
#include "execution/cpu/cpu_backend.h"
#include "execution/cpu/cpu_nullable_relation.h"
#include "execution/backend/resident_reference.h"
#include "execution/cpu/cpu_segmented_program.h"
#include "execution/result/order.h"
#include "types/compensated_sum.h"
#include "types/float_bits.h"
#include "types/hash_mix.h"
#include "execution/result/number_compare.h"

namespace qv::execution {
namespace {

using types::ErrorCode;
using Tag = ResidentSegmentedValueTag;
using Kind = ResidentSegmentedAggregateKind;
using Cell = ResidentSegmentedCell;

constexpr std::weak_ordering kLess = std::weak_ordering::less;
constexpr std::weak_ordering kEqual = std::weak_ordering::equivalent;
constexpr std::weak_ordering kGreater = std::weak_ordering::greater;

void put_u64(std::string& key, std::uint64_t v) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(v >> (56 - 8 * i));
  key.append(bytes, 8);
}

void put_tagged(std::string& key, char tag, std::uint64_t v) {
  key.push_back(tag);
  put_u64(key, v);
}

std::string_view arena_bytes(const ResidentSegmentedRelation& r, const Cell& c) {
  return {reinterpret_cast<const char*>(r.arena.data()) + c.payload, c.auxiliary};
}

// The host's float key: an integral float within the integer range is keyed
// as that integer, every NaN as one NaN, anything else by its bits.
void put_float(std::string& key, double v) {
  if (const std::optional<std::int64_t> i = number_compare::exact_integer(v)) {
    put_tagged(key, 0x02, static_cast<std::uint64_t>(*i));
  } else {
    put_tagged(key, 0x03, std::isnan(v) ? 0x7ff8000000000000ull : std::bit_cast<std::uint64_t>(v));
  }
}

// The cross-kind rank of the host's total order (maps first, null last).
int rank(Tag tag) noexcept {
  switch (tag) {
    case Tag::Map: return 0;
    case Tag::Node: return 1;
    case Tag::Relationship: return 2;
    case Tag::List: return 3;
    case Tag::String:
    case Tag::Bytes: return 12;
    case Tag::Boolean: return 13;
    case Tag::Integer:
    case Tag::Float: return 14;
    case Tag::Null: return 15;
  }
  return 15;
}

types::ScalarValue scalar_of(const ResidentSegmentedRelation& r, const Cell& c) {
  switch (c.tag) {
    case Tag::Boolean: return types::ScalarValue::boolean(c.payload != 0);
    case Tag::Integer: return types::ScalarValue::integer(static_cast<std::int64_t>(c.payload));
    case Tag::Float: return types::ScalarValue::float_(std::bit_cast<double>(c.payload));
    case Tag::String: return types::ScalarValue::string(arena_bytes(r, c));
    case Tag::Bytes:
      return types::ScalarValue::bytes(std::span<const std::uint8_t>(r.arena.data() + c.payload, c.auxiliary));
    default: return types::ScalarValue::null();
  }
}

template <typename T>
std::weak_ordering three_way(const T& a, const T& b) noexcept {
  return a < b ? kLess : (b < a ? kGreater : kEqual);
}

std::optional<double> number_of(const Cell& c) {
  if (c.tag == Tag::Integer) return static_cast<double>(static_cast<std::int64_t>(c.payload));
  if (c.tag == Tag::Float) return std::bit_cast<double>(c.payload);
  return std::nullopt;
}

Cell float_cell(double v) { return {Tag::Float, std::bit_cast<std::uint64_t>(types::canonicalize_nan(v)), 0}; }
Cell integer_cell(std::int64_t v) { return {Tag::Integer, static_cast<std::uint64_t>(v), 0}; }

using types::mix64;

// An open-addressing table of entries by their hash, growing at half load;
// the caller's predicate tells a matching entry.
template <typename Entry>
class HashSlots {
 public:
  // The matching entry's index, or `fresh`'s after adding it; whether added.
  template <typename Matches>
  std::pair<std::size_t, bool> insert(std::uint64_t hash, const Matches& matches, const Entry& fresh) {
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.index == kEmpty) {
        s = {hash, static_cast<std::uint32_t>(entries_.size())};
        entries_.push_back(fresh);
        return {entries_.size() - 1, true};
      }
      if (s.hash == hash && matches(entries_[s.index])) return {s.index, false};
    }
  }
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t index = kEmpty;
  };
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.index == kEmpty) continue;
      std::size_t i = s.hash & mask;
      while (slots_[i].index != kEmpty) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  std::vector<Entry> entries_;
};

struct Reduction {
  std::uint64_t count = 0;
  std::int64_t integer_total = 0;
  bool float_mode = false;
  types::CompensatedSum sum;
  std::optional<std::uint64_t> selected;
  std::vector<std::uint64_t> collected;
  struct Sample {
    double value;
    std::uint64_t cell;
  };
  std::vector<Sample> samples;
  // A value error is kept and raised once every row is read, as the host
  // raises it: the reduction reads no further value.
  std::optional<types::Error> error;
};

// Appends `x`, false when the memory cannot be had, so that the caller
// fails in its own words instead of throwing.
template <typename T>
bool appended(std::vector<T>& v, T x) {
  try {
    v.push_back(x);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

types::Result<void> count_one(std::uint64_t& count) {
  if (count == UINT64_MAX) return types::fail(ErrorCode::ResultBudgetExceeded, "segmented aggregate count overflow");
  ++count;
  return {};
}

// The cells seen so far of every DISTINCT aggregate of every group, keyed
// by (group, aggregate, value).
class DistinctCells {
 public:
  explicit DistinctCells(const ResidentSegmentedRelation& in) : in_(in) {}
  // Whether the value at `cell` is new for the aggregate of the group.
  bool insert(std::uint32_t group, std::uint32_t aggregate, std::uint64_t cell) {
    const std::uint64_t hash =
        mix64(cpu_segmented_key_hash(in_, cell) ^ mix64((std::uint64_t{group} << 16) ^ aggregate));
    return table_
        .insert(
            hash,
            [&](const Entry& e) {
              return e.group == group && e.aggregate == aggregate && cpu_segmented_key_equal(in_, e.cell, in_, cell);
            },
            Entry{group, aggregate, cell})
        .second;
  }

 private:
  struct Entry {
    std::uint32_t group;
    std::uint32_t aggregate;
    std::uint64_t cell;
  };
  const ResidentSegmentedRelation& in_;
  HashSlots<Entry> table_;
};

types::Result<void> accumulate(Reduction& acc, const ResidentSegmentedAggregate& a, const ResidentSegmentedRelation& in,
                               std::uint64_t row, std::uint32_t group, std::uint32_t aggregate,
                               DistinctCells& distinct) {
  if (a.kind == Kind::CountAll) return count_one(acc.count);
  if (!a.input_column)
    return types::fail(ErrorCode::Internal, "validated segmented value aggregate lost its input column");
  const std::uint64_t index = row * in.column_count + *a.input_column;
  if (index >= in.cells.size())
    return types::fail(ErrorCode::Internal, "validated segmented aggregate input cell disappeared");
  const Cell& c = in.cells[index];
  if (c.tag == Tag::Null) return {};
  if (a.distinct && !distinct.insert(group, aggregate, index)) return {};
  switch (a.kind) {
    case Kind::CountAll:
    case Kind::CountValue: return count_one(acc.count);
    case Kind::Sum: {
      if (c.tag == Tag::Integer && !acc.float_mode) {
        if (__builtin_add_overflow(acc.integer_total, static_cast<std::int64_t>(c.payload), &acc.integer_total)) {
          return types::fail(ErrorCode::QueryType, "integer aggregate sum overflow");
        }
        return {};
      }
      auto x = number_of(c);
      if (!x) return types::fail(ErrorCode::QueryType, "numeric aggregate received a non-numeric value");
      if (!acc.float_mode) {
        acc.float_mode = true;
        acc.sum.sum = static_cast<double>(acc.integer_total);
      }
      acc.sum.add(*x);
      return {};
    }
    case Kind::Average: {
      auto x = number_of(c);
      if (!x) return types::fail(ErrorCode::QueryType, "numeric value required");
      acc.sum.add(*x);
      return count_one(acc.count);
    }
    case Kind::Minimum:
    case Kind::Maximum: {
      if (!acc.selected) {
        acc.selected = index;
        return {};
      }
      const auto order = cpu_segmented_compare(in, index, in, *acc.selected);
      if (a.kind == Kind::Minimum ? order < 0 : order > 0) acc.selected = index;
      return {};
    }
    case Kind::Collect:
      if (!appended(acc.collected, index)) {
        return types::fail(ErrorCode::ResultBudgetExceeded, "segmented collect state cannot be allocated");
      }
      return {};
    case Kind::PercentileDisc:
    case Kind::PercentileCont: {
      auto x = number_of(c);
      if (!x) return types::fail(ErrorCode::QueryType, "numeric value required");
      if (!appended(acc.samples, Reduction::Sample{*x, index})) {
        return types::fail(ErrorCode::ResultBudgetExceeded, "segmented percentile state cannot be allocated");
      }
      return {};
    }
  }
  return {};
}

// The output being built: top-level cells first, list elements and arena
// bytes appended in the order cells are copied.
struct Output {
  explicit Output(const ResidentSegmentedAggregationRequest& q) : request(q) {}
  const ResidentSegmentedAggregationRequest& request;
  std::uint64_t top_level = 0;
  std::vector<Cell> grid;
  std::vector<Cell> appended;
  std::vector<std::uint8_t> arena;

  types::Result<Cell> copy_scalar(const ResidentSegmentedRelation& in, std::uint64_t index) {
    if (index >= in.cells.size())
      return types::fail(ErrorCode::Internal, "segmented output references an absent input cell");
    Cell c = in.cells[index];
    if (c.tag == Tag::String || c.tag == Tag::Bytes || c.tag == Tag::Map) {
      std::uint64_t end = 0;
      if (__builtin_add_overflow(c.payload, c.auxiliary, &end)) {
        return types::fail(ErrorCode::CorruptStorage, "validated segmented byte range overflow");
      }
      if (end > in.arena.size())
        return types::fail(ErrorCode::CorruptStorage, "validated segmented byte range disappeared");
      if (arena.size() + c.auxiliary > request.maximum_output_arena_bytes) {
        return types::fail(ErrorCode::ResultBudgetExceeded, "segmented aggregation exceeded its output byte arena");
      }
      const std::uint64_t at = arena.size();
      arena.insert(arena.end(), in.arena.begin() + static_cast<std::ptrdiff_t>(c.payload),
                   in.arena.begin() + static_cast<std::ptrdiff_t>(end));
      c.payload = at;
    }
    return c;
  }

  types::Result<Cell> copy(const ResidentSegmentedRelation& in, std::uint64_t index) {
    if (index < in.cells.size() && in.cells[index].tag == Tag::List) {
      return types::fail(ErrorCode::GpuAdmissionFailure, "segmented aggregation cannot copy a document input cell");
    }
    return copy_scalar(in, index);
  }

  // MIN, MAX and percentileDisc: a flat list chosen by MIN or MAX is copied
  // with its elements.
  types::Result<Cell> copy_selected(const ResidentSegmentedRelation& in, std::uint64_t index) {
    if (index >= in.cells.size() || in.cells[index].tag != Tag::List) return copy_scalar(in, index);
    const Cell& list = in.cells[index];
    std::uint64_t end = 0;
    if (__builtin_add_overflow(list.payload, list.auxiliary, &end)) {
      return types::fail(ErrorCode::CorruptStorage, "validated segmented list range overflow");
    }
    const std::uint64_t base = top_level + appended.size();
    std::uint64_t last = 0;
    if (__builtin_add_overflow(base, list.auxiliary, &last)) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "segmented MIN/MAX list output cell count overflow");
    }
    if (last > request.maximum_output_cells) {
      return types::fail(ErrorCode::ResultBudgetExceeded,
                         "segmented MIN/MAX list exceeded its admitted output cell arena");
    }
    for (std::uint64_t e = list.payload; e < end; ++e) {
      if (e >= in.cells.size()) {
        return types::fail(ErrorCode::CorruptStorage,
                           "validated segmented list suffix disappeared while copying output");
      }
      if (in.cells[e].tag == Tag::List) {
        return types::fail(ErrorCode::CorruptStorage, "validated segmented flat list gained a nested LIST child");
      }
      appended.push_back(QV_TRY(copy_scalar(in, e)));
    }
    return Cell{Tag::List, base, list.auxiliary};
  }

  types::Result<Cell> collect(const ResidentSegmentedRelation& in, const std::vector<std::uint64_t>& cells) {
    const std::uint64_t first = top_level + appended.size();
    if (first + cells.size() > request.maximum_output_cells) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "segmented collect exceeded its admitted output cell arena");
    }
    for (std::uint64_t index : cells) appended.push_back(QV_TRY(copy(in, index)));
    return Cell{Tag::List, first, cells.size()};
  }
};

types::Result<Cell> finish(Reduction& acc, const ResidentSegmentedAggregate& a, const ResidentSegmentedRelation& in,
                           Output& out) {
  switch (a.kind) {
    case Kind::CountAll:
    case Kind::CountValue:
      if (acc.count > static_cast<std::uint64_t>(INT64_MAX)) {
        return types::fail(ErrorCode::ResultBudgetExceeded, "segmented aggregate count exceeds Cypher INTEGER");
      }
      return integer_cell(static_cast<std::int64_t>(acc.count));
    case Kind::Sum: return acc.float_mode ? float_cell(acc.sum.value()) : integer_cell(acc.integer_total);
    case Kind::Average:
      if (acc.count == 0) return Cell{};
      return float_cell(acc.sum.value() / static_cast<double>(acc.count));
    case Kind::Minimum:
    case Kind::Maximum:
      if (!acc.selected) return Cell{};
      return out.copy_selected(in, *acc.selected);
    case Kind::Collect: return out.collect(in, acc.collected);
    case Kind::PercentileDisc:
    case Kind::PercentileCont: {
      if (!a.percentile) return types::fail(ErrorCode::Internal, "validated segmented percentile lost its argument");
      const double p = std::bit_cast<double>(*a.percentile);
      if (!std::isfinite(p) || p < 0.0 || p > 1.0) {
        return types::fail(ErrorCode::QueryType, "NumberOutOfRange: percentile must be finite and in 0..=1");
      }
      if (acc.samples.empty()) return Cell{};
      auto order_bits = [](double x) {
        const auto bits = std::bit_cast<std::int64_t>(x);
        return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
      };
      // Arrival breaks ties, so the order is the same whatever the sort.
      std::stable_sort(acc.samples.begin(), acc.samples.end(),
                       [&](const auto& x, const auto& y) { return order_bits(x.value) < order_bits(y.value); });
      const std::size_t n = acc.samples.size();
      if (a.kind == Kind::PercentileCont) {
        const double pos = p * static_cast<double>(n - 1);
        const auto lo = static_cast<std::size_t>(std::floor(pos));
        const auto hi = static_cast<std::size_t>(std::ceil(pos));
        const double low = acc.samples[lo].value;
        return float_cell(low + (pos - static_cast<double>(lo)) * (acc.samples[hi].value - low));
      }
      std::size_t k = 0;
      if (p != 0.0) {
        const double r = std::ceil(p * static_cast<double>(n));
        k = r >= static_cast<double>(n) ? n - 1 : static_cast<std::size_t>(r) - 1;
      }
      // The chosen sample's input cell is the value it publishes.
      if (acc.samples[k].cell >= in.cells.size()) {
        return types::fail(ErrorCode::Internal, "CPU segmented percentile rank disappeared");
      }
      return out.copy_scalar(in, acc.samples[k].cell);
    }
  }
  return Cell{};
}

// The grouping of a request already validated.
types::Result<ResidentSegmentedAggregationResult> aggregate_valid(
    const ResidentSegmentedAggregationRequest& q, const types::CancellationToken& cancel,
    const std::array<std::uint8_t, 32>* fingerprint = nullptr);

}  // namespace

void cpu_segmented_append_key(std::string& key, const ResidentSegmentedRelation& r, std::uint64_t index) {
  const Cell& c = r.cells[index];
  switch (c.tag) {
    case Tag::Null: key.push_back(0x00); return;
    case Tag::Boolean:
      key.push_back(0x01);
      key.push_back(c.payload ? 1 : 0);
      return;
    case Tag::Integer: put_tagged(key, 0x02, c.payload); return;
    case Tag::Float: put_float(key, std::bit_cast<double>(c.payload)); return;
    case Tag::String:
    case Tag::Bytes:
    case Tag::Map:
      put_tagged(key, c.tag == Tag::String ? 0x04 : (c.tag == Tag::Bytes ? 0x05 : 0x14), c.auxiliary);
      key.append(arena_bytes(r, c));
      return;
    case Tag::Node: put_tagged(key, 0x10, c.payload); return;
    case Tag::Relationship: put_tagged(key, 0x11, c.payload); return;
    case Tag::List:
      put_tagged(key, 0x12, c.auxiliary);
      for (std::uint64_t e = c.payload; e < c.payload + c.auxiliary; ++e) cpu_segmented_append_key(key, r, e);
      return;
  }
}

namespace {

// A cell's equality class and word, as the key encoding gives them; bytes
// and lists carry their length as the word.
std::pair<std::uint8_t, std::uint64_t> key_word(const Cell& c) noexcept {
  switch (c.tag) {
    case Tag::Null: return {0x00, 0};
    case Tag::Boolean: return {0x01, c.payload ? 1u : 0u};
    case Tag::Integer: return {0x02, c.payload};
    case Tag::Float: {
      const double v = std::bit_cast<double>(c.payload);
      if (const std::optional<std::int64_t> i = number_compare::exact_integer(v)) {
        return {0x02, static_cast<std::uint64_t>(*i)};
      }
      return {0x03, std::isnan(v) ? 0x7ff8000000000000ull : c.payload};
    }
    case Tag::String: return {0x04, c.auxiliary};
    case Tag::Bytes: return {0x05, c.auxiliary};
    case Tag::Map: return {0x14, c.auxiliary};
    case Tag::Node: return {0x10, c.payload};
    case Tag::Relationship: return {0x11, c.payload};
    case Tag::List: return {0x12, c.auxiliary};
  }
  return {0xff, 0};
}

bool has_bytes(Tag tag) noexcept { return tag == Tag::String || tag == Tag::Bytes || tag == Tag::Map; }

}  // namespace

std::uint64_t cpu_segmented_key_hash(const ResidentSegmentedRelation& r, std::uint64_t index) {
  const Cell& c = r.cells[index];
  const auto [cls, word] = key_word(c);
  std::uint64_t h = mix64(word ^ (std::uint64_t{cls} << 56) ^ 0x9e3779b97f4a7c15ull);
  if (has_bytes(c.tag)) {
    h ^= std::hash<std::string_view>{}(arena_bytes(r, c));
  } else if (c.tag == Tag::List) {
    // Elements of a flat list are never lists themselves: no recursion.
    for (std::uint64_t e = c.payload; e < c.payload + c.auxiliary; ++e) h = mix64(h ^ cpu_segmented_key_hash(r, e));
  }
  return mix64(h);
}

bool cpu_segmented_key_equal(const ResidentSegmentedRelation& ra, std::uint64_t ia, const ResidentSegmentedRelation& rb,
                             std::uint64_t ib) {
  const Cell& a = ra.cells[ia];
  const Cell& b = rb.cells[ib];
  // Cells of one tag compare as stored, but for floats (NaN, -0.0) and lists.
  if (a.tag == b.tag) {
    switch (a.tag) {
      case Tag::Null:
      case Tag::Boolean:
      case Tag::Integer:
      case Tag::Node:
      case Tag::Relationship: return a.payload == b.payload;
      case Tag::String:
      case Tag::Bytes:
      case Tag::Map: return arena_bytes(ra, a) == arena_bytes(rb, b);
      default: break;
    }
  }
  if (key_word(a) != key_word(b)) return false;
  if (has_bytes(a.tag)) return arena_bytes(ra, a) == arena_bytes(rb, b);
  if (a.tag == Tag::List) {
    for (std::uint64_t i = 0; i < a.auxiliary; ++i) {
      if (!cpu_segmented_key_equal(ra, a.payload + i, rb, b.payload + i)) return false;
    }
  }
  return true;
}

std::weak_ordering cpu_segmented_compare(const ResidentSegmentedRelation& ra, std::uint64_t ia,
                                         const ResidentSegmentedRelation& rb, std::uint64_t ib) {
  const Cell& a = ra.cells[ia];
  const Cell& b = rb.cells[ib];
  if (rank(a.tag) != rank(b.tag)) return three_way(rank(a.tag), rank(b.tag));
  switch (a.tag) {
    case Tag::Null: return kEqual;
    case Tag::Node:
    case Tag::Relationship: return three_way(a.payload, b.payload);
    case Tag::Map: return three_way(arena_bytes(ra, a), arena_bytes(rb, b));
    case Tag::List: {
      const std::uint64_t n = std::min(a.auxiliary, b.auxiliary);
      for (std::uint64_t i = 0; i < n; ++i) {
        const auto o = cpu_segmented_compare(ra, a.payload + i, rb, b.payload + i);
        if (o != 0) return o;
      }
      return three_way(a.auxiliary, b.auxiliary);
    }
    case Tag::Integer:
      if (b.tag == Tag::Integer) {
        return three_way(static_cast<std::int64_t>(a.payload), static_cast<std::int64_t>(b.payload));
      }
      break;
    case Tag::String:
      if (b.tag == Tag::String) return three_way(arena_bytes(ra, a), arena_bytes(rb, b));
      break;
    default: break;
  }
  return compare_plain_scalars(scalar_of(ra, a), scalar_of(rb, b));
}

types::Result<ResidentSegmentedAggregationResult> execute_cpu_segmented_aggregation(
    const ResidentSegmentedAggregationRequest& q, const types::CancellationToken& cancel) {
  QV_CHECK(ResidentSegmentedAggregationRequest::validate(q));
  if (q.program) {
    return types::fail(ErrorCode::GpuAdmissionFailure, "sealed segmented programs run on a pinned resident image");
  }
  return aggregate_valid(q, cancel);
}

namespace {

types::Result<ResidentSegmentedAggregationResult> run_valid(const ResidentReference& resident,
                                                            const ResidentSegmentedAggregationRequest& q,
                                                            const types::CancellationToken& cancel,
                                                            const std::array<std::uint8_t, 32>* fingerprint = nullptr) {
  if (!q.program) return aggregate_valid(q, cancel, fingerprint);
  return execute_cpu_segmented_program(resident, q, cancel);
}

}  // namespace

types::Result<ResidentSegmentedAggregationResult> execute_cpu_segmented_aggregation(
    const ResidentReference& resident, const ResidentSegmentedAggregationRequest& q,
    const types::CancellationToken& cancel) {
  QV_CHECK(ResidentSegmentedAggregationRequest::validate(q));
  return run_valid(resident, q, cancel);
}

namespace {

types::Result<ResidentSegmentedAggregationResult> aggregate_valid(const ResidentSegmentedAggregationRequest& q,
                                                                  const types::CancellationToken& cancel,
                                                                  const std::array<std::uint8_t, 32>* fingerprint) {
  const ResidentSegmentedRelation& in = q.input;
  const std::size_t keys = q.grouping_columns.size();
  const std::size_t width = keys + q.aggregates.size();
  const std::size_t calls = q.aggregates.size();
  // Each group's first row, and its reductions side by side in one array
  // (group g's at g * calls): one load reaches a row's accumulators, where a
  // vector per group cost two once the groups outgrow the caches.
  std::vector<std::uint64_t> groups;
  std::vector<Reduction> reductions;
  // Groups by the cells of their first row.
  HashSlots<std::uint64_t> index;
  DistinctCells distinct(in);
  auto fresh = [&](std::uint64_t row) {
    groups.push_back(row);
    reductions.resize(reductions.size() + calls);
  };
  if (keys == 0) fresh(0);
  for (std::uint64_t r = 0; r < in.row_count; ++r) {
    if (r % 4096 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    std::size_t g = 0;
    if (keys != 0) {
      const std::uint64_t row = r * in.column_count;
      std::uint64_t hash = 0;
      for (std::uint16_t c : q.grouping_columns) hash = mix64(hash ^ cpu_segmented_key_hash(in, row + c));
      const auto [found, added] = index.insert(
          hash,
          [&](std::uint64_t first) {
            const std::uint64_t other = first * in.column_count;
            for (std::uint16_t c : q.grouping_columns) {
              if (!cpu_segmented_key_equal(in, row + c, in, other + c)) return false;
            }
            return true;
          },
          r);
      g = found;
      if (added) {
        if (groups.size() >= q.maximum_output_groups) {
          return types::fail(ErrorCode::ResultBudgetExceeded,
                             "segmented aggregation exceeded its admitted group cardinality");
        }
        fresh(r);
      }
      if (g >= groups.size()) return types::fail(ErrorCode::Internal, "segmented aggregate group disappeared");
    }
    for (std::size_t j = 0; j < q.aggregates.size(); ++j) {
      Reduction& acc = reductions[g * calls + j];
      if (acc.error) continue;
      auto added = accumulate(acc, q.aggregates[j], in, r, static_cast<std::uint32_t>(g), static_cast<std::uint32_t>(j),
                              distinct);
      if (!added && added.error().code() != ErrorCode::QueryType) return std::unexpected(std::move(added).error());
      if (!added) acc.error = std::move(added).error();
    }
  }
  // The host raises the first error of its first failing group, in its own
  // group order: one failing group's first error (by aggregate) is known
  // here, several are the host's to order.
  const types::Error* failed = nullptr;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (std::size_t j = 0; j < calls; ++j) {
      const Reduction& acc = reductions[g * calls + j];
      if (!acc.error) continue;
      if (failed) {
        return types::fail(ErrorCode::GpuAdmissionFailure,
                           "segmented aggregation leaves value errors of several groups to the host");
      }
      failed = &*acc.error;
      break;
    }
  }
  if (failed) return std::unexpected(*failed);

  Output out(q);
  std::uint64_t top_level = 0;
  if (__builtin_mul_overflow(std::uint64_t{groups.size()}, std::uint64_t{width}, &top_level)) {
    return types::fail(ErrorCode::Internal, "segmented output cell count overflow");
  }
  if (top_level > q.maximum_output_cells) {
    return types::fail(ErrorCode::ResultBudgetExceeded,
                       "segmented aggregation exceeded its top-level output cell capacity");
  }
  out.top_level = top_level;
  out.grid.reserve(top_level);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (std::uint16_t c : q.grouping_columns)
      out.grid.push_back(QV_TRY(out.copy(in, groups[g] * in.column_count + c)));
    for (std::size_t j = 0; j < q.aggregates.size(); ++j) {
      out.grid.push_back(QV_TRY(finish(reductions[g * calls + j], q.aggregates[j], in, out)));
    }
  }
  if (groups.size() > UINT32_MAX) return types::fail(ErrorCode::Internal, "segmented output row count exceeds u32");
  if (width > UINT16_MAX) return types::fail(ErrorCode::Internal, "segmented output column count exceeds u16");
  ResidentSegmentedRelation relation;
  relation.row_count = static_cast<std::uint32_t>(groups.size());
  relation.column_count = static_cast<std::uint16_t>(width);
  relation.cells = std::move(out.grid);
  relation.cells.insert(relation.cells.end(), out.appended.begin(), out.appended.end());
  relation.arena = std::move(out.arena);
  QV_CHECK(ResidentSegmentedRelation::validate_shape(relation, true));
  std::vector<ResidentExecutionReceipt> receipts;
  for (const auto& o : ResidentSegmentedAggregationRequest::obligations(q)) {
    receipts.push_back({q.execution, o, in.row_count, relation.row_count, ResidentDeviceCompletion::CpuReference});
  }
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  if (fingerprint) {
    return ResidentSegmentedAggregationResult::completed_validated(q, *fingerprint, std::move(relation),
                                                                   std::move(receipts));
  }
  return ResidentSegmentedAggregationResult::completed_validated(q, std::move(relation), std::move(receipts));
}

}  // namespace

types::Result<ResidentSegmentedAggregationResult> execute_cpu_backend_segmented_aggregation(
    const CpuBackend& backend, const ResidentSegmentedAggregationRequest& request,
    const types::CancellationToken& cancel, const ResidentSegmentedRequestDigest* digest) {
  // Validates the request as well, unless a digest of it stands for that.
  const std::uint64_t scratch = QV_TRY(ResidentSegmentedAggregationRequest::scratch_bytes(request, digest));
  const std::array<std::uint8_t, 32>* fingerprint = digest ? digest->of_request(request) : nullptr;
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  const std::shared_ptr<const ResidentReference> resident = backend.resident(request.project);
  if (!resident) return types::fail(project_not_resident(request.project));
  if (!(resident->bookmark == request.expected_bookmark) ||
      resident->graph_revision != request.expected_graph_revision ||
      resident->layout_version != request.expected_layout_version) {
    return types::fail(ErrorCode::GpuAdmissionFailure, "CPU segmented aggregation targets a stale resident generation");
  }
  ScratchReservation reservation = QV_TRY(backend.governor().reserve_scratch(scratch));
  return run_valid(*resident, request, cancel, fingerprint);
}

}  // namespace qv::execution
