// Grouped folds of a label's rows read straight from the column pages.

#include "execution/cpu/cpu_group_fused.h"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <limits>
#include <unordered_map>

#include "execution/backend/column_page_tables.h"
#include "execution/backend/execution_backend.h"
#include "execution/cpu/cpu_pipeline.h"
#include "graph/columns/typed_column.h"

namespace qv::execution {

using types::ErrorCode;
using types::Result;

namespace {

using Agg = ResidentGroupAggregate;

// Value properties one pass folds at most; a statement with more takes the
// materialised road.
constexpr std::size_t kFusedValues = 4;

// One column's values along ascending rows, the stored run of the last row
// read kept so that a row on the same page costs a compare.
template <typename T>
class FusedColumn {
 public:
  void build(const graph::PagedVec<T>& values, const graph::Validity& validity) {
    values_.build(values);
    validity_.build(validity);
    present_ = true;
  }
  // Bit j for row 64w + j holding a value; none without a column.
  std::uint64_t bits(std::uint64_t w) const noexcept { return present_ ? validity_.bits(w) : 0; }
  // The value of a row `bits` marks; none where no page backs it.
  [[gnu::always_inline]] const T* at(std::uint64_t row) noexcept {
    if (row - first_ < count_) return base_ + (row - first_);
    return refill(row);
  }

  // Values of rows 64w .. 64w + need - 1 in one stored run (pointer to row
  // 64w's); none where a page boundary or a page not stored falls in
  // between, and `at` then reads row by row.
  const T* span(std::uint64_t w, std::uint64_t need) noexcept {
    const std::uint64_t row = w * 64;
    if (row - first_ < count_ && row + need <= first_ + count_) return base_ + (row - first_);
    std::uint64_t count = 0;
    const T* base = values_.run(row, count);
    if (base == nullptr || count < need) return nullptr;
    base_ = base;
    first_ = row;
    count_ = count;
    return base;
  }

 private:
  const T* refill(std::uint64_t row) noexcept {
    constexpr std::uint64_t cap = graph::PagedLookup<T>::kCapacity;
    const std::uint64_t start = row - row % cap;
    std::uint64_t count = 0;
    const T* base = values_.run(start, count);
    if (base != nullptr && row - start < count) {
      base_ = base;
      first_ = start;
      count_ = count;
      return base + (row - start);
    }
    // A page not stored: its fill value, if it has one.
    first_ = 0;
    count_ = 0;
    return values_.get(row);
  }

  graph::PagedLookup<T> values_;
  ValidityTable validity_;
  const T* base_ = nullptr;
  std::uint64_t first_ = 0;
  std::uint64_t count_ = 0;
  bool present_ = false;
};

enum class ColumnFound : std::uint8_t { Read, Absent, Other };

// The base column of `p` when it is of kind `K` (storage `S`): Absent for
// no column (every row null), Other for a mixed column or another kind.
template <graph::ColumnKind K, typename S, typename T>
ColumnFound base_column(const ResidentReference& r, types::PropertyId p, FusedColumn<T>& out) {
  const graph::PropertyColumns& columns = r.base().node_properties;
  if (columns.is_mixed(p)) return ColumnFound::Other;
  const graph::TypedColumn* c = columns.column(p);
  if (c == nullptr) return ColumnFound::Absent;
  if (c->kind() != K) return ColumnFound::Other;
  const S& column = std::get<S>(c->storage());
  out.build(column.values, column.validity);
  return ColumnFound::Read;
}

// The group of each key: keys in a window not much wider than the rows by a
// direct index, the rest by a hash map; groups numbered as they first appear.
// The pass reads the direct index itself and calls `add` for a key it lacks.
class FusedGroups {
 public:
  explicit FusedGroups(std::uint64_t window) : window_(window) {}

  std::uint32_t of_null() {
    if (!null_) {
      null_ = static_cast<std::uint32_t>(keys_.size());
      keys_.emplace_back();
    }
    return *null_;
  }
  const std::vector<std::optional<std::int64_t>>& keys() const noexcept { return keys_; }
  // The direct index as `of` reads it: group + 1 of key low + d, 0 none.
  const std::uint32_t* dense() const noexcept { return dense_.data(); }
  std::uint64_t dense_size() const noexcept { return dense_.size(); }
  std::uint64_t low() const noexcept { return low_; }

  std::uint32_t add(std::int64_t key) {
    if (!placed_) {
      // Small non-negative keys from 0; others centred on the first key.
      placed_ = true;
      const std::uint64_t half = window_ / 2;
      if (key >= 0 && static_cast<std::uint64_t>(key) < window_) low_ = 0;
      else if (key < std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(half))
        low_ = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min());
      else low_ = static_cast<std::uint64_t>(key - static_cast<std::int64_t>(half));
    }
    const std::uint64_t d = static_cast<std::uint64_t>(key) - low_;
    const auto next = static_cast<std::uint32_t>(keys_.size());
    if (d < window_) {
      if (d >= dense_.size())
        dense_.resize(std::min<std::uint64_t>(window_, std::max<std::uint64_t>({d + 1, dense_.size() * 2, 1024})), 0);
      dense_[d] = next + 1;
    } else {
      auto [it, added] = others_.try_emplace(key, next);
      if (!added) return it->second;
    }
    keys_.emplace_back(key);
    return next;
  }

 private:
  std::uint64_t window_;
  bool placed_ = false;
  std::uint64_t low_ = 0;
  std::vector<std::uint32_t> dense_;  // group + 1; 0 none yet
  std::unordered_map<std::int64_t, std::uint32_t> others_;
  std::optional<std::uint32_t> null_;
  std::vector<std::optional<std::int64_t>> keys_;
};

// One integer value property's accumulators by group, and the sum of the
// magnitudes of all its values, which decides whether a sum or an average
// may be taken from the integer sums (see fold_integer_values).
struct FusedValue {
  types::PropertyId property;
  FusedColumn<std::int64_t> column;
  bool minimum = false;
  bool maximum = false;
  bool deviation = false;
  std::vector<std::uint64_t> counts;
  std::vector<std::uint64_t> sums;  // two's complement; exact when the magnitudes fit
  std::vector<std::int64_t> minimums;
  std::vector<std::int64_t> maximums;
  // Variances keep the accumulator's running mean and squared deviations,
  // stepped row by row in row order, so their rounding is the fold's.
  std::vector<CpuAggregateState> deviations;
  std::uint64_t magnitude = 0;
  bool magnitude_overflow = false;

  void grow() {
    counts.push_back(0);
    sums.push_back(0);
    if (minimum) minimums.push_back(std::numeric_limits<std::int64_t>::max());
    if (maximum) maximums.push_back(std::numeric_limits<std::int64_t>::min());
    if (deviation) deviations.emplace_back();
  }
};

// Whether the governor admits room for this many groups.
using FusedRoom = std::function<bool(std::uint64_t groups)>;

// The rows of a word that hold a value, up to the highest: how far a span
// must reach.
inline std::uint64_t reach(std::uint64_t bits) noexcept {
  return bits == 0 ? 0 : 64 - static_cast<std::uint64_t>(std::countl_zero(bits));
}

// The pass over the visible rows, one visibility word (64 rows) at a time.
// Where the word's key and values lie in stored runs, each row's group and
// accumulators are updated in one loop over the word's bits with the arrays
// held in locals (a new group refreshes them); otherwise row by row through
// the page lookups. `NV` value columns. False at a row whose value no page
// backs (the materialised road reports it).
template <typename K, std::size_t NV>
Result<bool> fused_pass(const ResidentReference& r, const NodeVisibilityBits& visible, FusedColumn<K>* key,
                        FusedGroups& groups, std::vector<FusedValue>& values, std::vector<std::uint64_t>& rows,
                        const FusedRoom& room, const types::CancellationToken& cancel) {
  bool refused = false;
  const std::uint64_t node_rows = r.node_count;
  const std::uint64_t words = std::min<std::uint64_t>(visible.words.size(), (node_rows + 63) / 64);
  std::array<unsigned __int128, NV> magnitude{};
  std::array<bool, NV> minimum{}, maximum{}, deviation{};
  for (std::size_t j = 0; j < NV; ++j) {
    minimum[j] = values[j].minimum;
    maximum[j] = values[j].maximum;
    deviation[j] = values[j].deviation;
  }
  std::uint64_t* row_counts = rows.data();
  std::array<std::uint64_t*, NV> counts{}, sums{};
  std::array<std::int64_t*, NV> minimums{}, maximums{};
  std::array<CpuAggregateState*, NV> deviations{};
  const auto refresh = [&] {
    row_counts = rows.data();
    for (std::size_t j = 0; j < NV; ++j) {
      counts[j] = values[j].counts.data();
      sums[j] = values[j].sums.data();
      minimums[j] = values[j].minimums.data();
      maximums[j] = values[j].maximums.data();
      deviations[j] = values[j].deviations.data();
    }
  };
  const std::uint32_t* dense = groups.dense();
  std::uint64_t dense_size = groups.dense_size();
  std::uint64_t low = groups.low();
  refresh();
  // The group of a keyed row (null when `has` is false), added when new.
  const auto group_of = [&](bool has, std::int64_t k) {
    if (has) {
      const std::uint64_t d = static_cast<std::uint64_t>(k) - low;
      if (d < dense_size && dense[d] != 0) return dense[d] - 1;
    }
    const std::uint32_t g = has ? groups.add(k) : groups.of_null();
    if (g == rows.size()) {
      refused = refused || !room(rows.size() + 1);
      rows.push_back(0);
      for (FusedValue& v : values) v.grow();
      refresh();
    }
    dense = groups.dense();
    dense_size = groups.dense_size();
    low = groups.low();
    return g;
  };
  const auto add = [&](std::size_t j, std::uint32_t g, std::int64_t v) {
    const auto u = static_cast<std::uint64_t>(v);
    ++counts[j][g];
    sums[j][g] += u;
    magnitude[j] += v < 0 ? 0 - u : u;
    if (minimum[j]) minimums[j][g] = std::min(minimums[j][g], v);
    if (maximum[j]) maximums[j][g] = std::max(maximums[j][g], v);
    if (deviation[j]) {
      // The accumulator's Welford step in its order of operations (floats
      // are never contracted in this tree), so the rounding is the same.
      CpuAggregateState& d = deviations[j][g];
      ++d.values;
      const double x = static_cast<double>(v);
      const double delta = x - d.mean;
      d.mean = d.mean + delta / static_cast<double>(d.values);
      d.m2 = d.m2 + delta * (x - d.mean);
    }
  };
  for (std::uint64_t w = 0; w < words; ++w) {
    if (w % 64 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    // The governor refused the room a new group needs: the materialised
    // road answers, or reports that it cannot either.
    if (refused) return false;
    std::uint64_t m = visible.words[w];
    if (const std::uint64_t left = node_rows - w * 64; left < 64) m &= (std::uint64_t{1} << left) - 1;
    if (m == 0) continue;
    const std::uint64_t keyed = key != nullptr ? key->bits(w) & m : 0;
    const K* key_span = keyed != 0 ? key->span(w, reach(keyed)) : nullptr;
    bool stored = keyed == 0 || key_span != nullptr;
    std::array<std::uint64_t, NV> present{};
    std::array<const std::int64_t*, NV> spans{};
    for (std::size_t j = 0; j < NV; ++j) {
      present[j] = values[j].column.bits(w) & m;
      spans[j] = present[j] != 0 ? values[j].column.span(w, reach(present[j])) : nullptr;
      stored = stored && (present[j] == 0 || spans[j] != nullptr);
    }
    if (!stored) {
      for (std::uint64_t b = m; b != 0; b &= b - 1) {
        const auto bit = static_cast<unsigned>(std::countr_zero(b));
        const std::uint64_t row = w * 64 + bit;
        std::uint32_t g = 0;
        if (key != nullptr) {
          const bool has = ((keyed >> bit) & 1) != 0;
          const K* k = has ? key->at(row) : nullptr;
          if (has && k == nullptr) return false;
          g = group_of(has, has ? static_cast<std::int64_t>(*k) : 0);
        }
        ++row_counts[g];
        for (std::size_t j = 0; j < NV; ++j) {
          if (((present[j] >> bit) & 1) == 0) continue;
          const std::int64_t* p = values[j].column.at(row);
          if (p == nullptr) return false;
          add(j, g, *p);
        }
      }
      continue;
    }
    if (key == nullptr && NV == 0) {
      row_counts[0] += static_cast<std::uint64_t>(std::popcount(m));
      continue;
    }
    for (std::uint64_t b = m; b != 0; b &= b - 1) {
      const auto bit = static_cast<unsigned>(std::countr_zero(b));
      std::uint32_t g = 0;
      if (key != nullptr) {
        const bool has = ((keyed >> bit) & 1) != 0;
        g = group_of(has, has ? static_cast<std::int64_t>(key_span[bit]) : 0);
      }
      ++row_counts[g];
      for (std::size_t j = 0; j < NV; ++j)
        if (((present[j] >> bit) & 1) != 0) add(j, g, spans[j][bit]);
    }
  }
  if (refused) return false;
  for (std::size_t j = 0; j < NV; ++j) {
    values[j].magnitude_overflow = magnitude[j] > std::numeric_limits<std::uint64_t>::max();
    values[j].magnitude = static_cast<std::uint64_t>(magnitude[j]);
  }
  return true;
}

template <typename K>
Result<bool> fused_pass_of(const ResidentReference& r, const NodeVisibilityBits& visible, FusedColumn<K>* key,
                           FusedGroups& groups, std::vector<FusedValue>& values, std::vector<std::uint64_t>& rows,
                           const FusedRoom& room, const types::CancellationToken& cancel) {
  switch (values.size()) {
    case 0: return fused_pass<K, 0>(r, visible, key, groups, values, rows, room, cancel);
    case 1: return fused_pass<K, 1>(r, visible, key, groups, values, rows, room, cancel);
    case 2: return fused_pass<K, 2>(r, visible, key, groups, values, rows, room, cancel);
    case 3: return fused_pass<K, 3>(r, visible, key, groups, values, rows, room, cancel);
    default: return fused_pass<K, 4>(r, visible, key, groups, values, rows, room, cancel);
  }
}

bool plain_label_scan(const ResidentNodePipelineRequest& inner) {
  ResidentNodePipelineRequest plain;
  plain.project = inner.project;
  plain.labels = inner.labels;
  plain.layers = inner.layers;
  plain.integer_projections = inner.integer_projections;
  plain.max_output_rows = inner.max_output_rows;
  return !inner.labels.empty() && inner == plain;
}

bool start_bound(const ResidentI64Projection& p) { return p.binding.kind == ResidentNodeBinding::Kind::Start; }

}  // namespace

Result<std::optional<std::vector<std::vector<ResidentGroup>>>> cpu_fused_group_folds(
    const ResidentReference& r, const DeviceMemoryGovernor& governor, const ResidentNodePipelineRequest& inner,
    std::span<const ResidentNodeGroupPipelineRequest* const> requests, const types::CancellationToken& cancel) {
  using Out = std::optional<std::vector<std::vector<ResidentGroup>>>;
  if (requests.empty() || !plain_label_scan(inner) || !r.node_overlay.empty()) return Out();
  // One key for every request (or none for all), integer values only, and
  // the folds the pass keeps accumulators for.
  const ResidentNodeGroupPipelineRequest& first = *requests.front();
  std::vector<FusedValue> values;
  std::vector<std::size_t> value_of(requests.size(), SIZE_MAX);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const ResidentNodeGroupPipelineRequest& q = *requests[i];
    if (q.distinct_relationships || q.distinct_values || q.float_value || q.string_value) return Out();
    if (q.key.has_value() != first.key.has_value() || q.string_key != first.string_key) return Out();
    if (q.key && (!(*q.key == *first.key) || !start_bound(*q.key))) return Out();
    switch (q.aggregate) {
      case Agg::CountRows:
        // The rows alone; a value, if given, is still read, so that a row
        // it cannot be read for fails as on the materialised road.
        if (!q.value) continue;
        break;
      case Agg::CountValues:
      case Agg::Sum:
      case Agg::Average:
      case Agg::Minimum:
      case Agg::Maximum:
      case Agg::PopulationVariance:
      case Agg::PopulationVarianceAlias:
      case Agg::SampleVariance: break;
      default: return Out();
    }
    if (!q.value || !start_bound(*q.value)) return Out();
    std::size_t j = 0;
    while (j < values.size() && !(values[j].property == q.value->property)) ++j;
    if (j == values.size()) {
      if (values.size() == kFusedValues) return Out();
      values.emplace_back();
      values.back().property = q.value->property;
      if (base_column<graph::ColumnKind::Integer, graph::IntegerColumn>(r, q.value->property, values.back().column) ==
          ColumnFound::Other)
        return Out();
    }
    values[j].minimum = values[j].minimum || q.aggregate == Agg::Minimum;
    values[j].maximum = values[j].maximum || q.aggregate == Agg::Maximum;
    values[j].deviation = values[j].deviation || q.aggregate == Agg::PopulationVariance ||
                          q.aggregate == Agg::PopulationVarianceAlias || q.aggregate == Agg::SampleVariance;
    value_of[i] = j;
  }
  FusedColumn<std::int64_t> integer_key;
  FusedColumn<std::uint32_t> string_key;
  if (first.key) {
    const ColumnFound found =
        first.string_key
            ? base_column<graph::ColumnKind::String, graph::StringColumn>(r, first.key->property, string_key)
            : base_column<graph::ColumnKind::Integer, graph::IntegerColumn>(r, first.key->property, integer_key);
    if (found == ColumnFound::Other) return Out();
  }

  const auto bits = QV_TRY(r.node_visibility(inner.labels, inner.layers.bits, cancel));
  if (!bits) return Out();
  std::uint64_t n = 0;
  const std::uint64_t words = std::min<std::uint64_t>(bits->words.size(), (r.node_count + 63) / 64);
  for (std::uint64_t w = 0; w < words; ++w) {
    std::uint64_t m = bits->words[w];
    if (const std::uint64_t left = r.node_count - w * 64; left < 64) m &= (std::uint64_t{1} << left) - 1;
    n += static_cast<std::uint64_t>(std::popcount(m));
  }
  // The row budget the materialised road checks first.
  if (n > inner.max_output_rows) return Out();
  // The direct index, and per group its key, state and accumulators; no
  // more groups than rows.
  const std::uint64_t window = std::min<std::uint64_t>(n + 65536, std::uint64_t{1} << 26);
  // The direct index is admitted whole; the groups' room as they come, in
  // doubling steps.
  const std::uint64_t per_group = 24 + sizeof(CpuAggregateState) * (1 + values.size()) + 32 * values.size();
  constexpr std::uint64_t kFirstGroups = 4096;
  auto index_room = governor.reserve_scratch(window * 4 + kFirstGroups * per_group);
  if (!index_room) return Out();
  std::vector<ScratchReservation> group_room;
  std::uint64_t admitted = kFirstGroups;
  const FusedRoom room = [&](std::uint64_t wanted) {
    if (wanted <= admitted) return true;
    auto more = governor.reserve_scratch(admitted * per_group);
    if (!more) return false;
    group_room.push_back(std::move(*more));
    admitted *= 2;
    return true;
  };

  FusedGroups groups(window);
  std::vector<std::uint64_t> rows;
  if (!first.key) {
    // One group, whatever the row count.
    rows.push_back(0);
    for (FusedValue& v : values) v.grow();
  }
  bool done = false;
  if (!first.key) done = QV_TRY(fused_pass_of<std::int64_t>(r, *bits, nullptr, groups, values, rows, room, cancel));
  else if (first.string_key) done = QV_TRY(fused_pass_of(r, *bits, &string_key, groups, values, rows, room, cancel));
  else done = QV_TRY(fused_pass_of(r, *bits, &integer_key, groups, values, rows, room, cancel));
  if (!done) return Out();

  const graph::Dictionary& strings = r.base().node_properties.strings();
  std::vector<std::vector<ResidentGroup>> out;
  out.reserve(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const ResidentNodeGroupPipelineRequest& q = *requests[i];
    CpuGroupTable table;
    if (first.key) {
      for (const std::optional<std::int64_t>& k : groups.keys()) (void)table.index(k);
    } else {
      (void)table.state(std::nullopt);
    }
    const FusedValue* a = value_of[i] == SIZE_MAX ? nullptr : &values[value_of[i]];
    // An integer sum is the host's checked sum when no running sum can pass
    // INTEGER, and an average's compensated float sum when every running sum
    // stays below 2^53.
    if (a != nullptr && (q.aggregate == Agg::Sum || q.aggregate == Agg::Average)) {
      const std::uint64_t most =
          q.aggregate == Agg::Sum ? std::uint64_t{std::numeric_limits<std::int64_t>::max()} : std::uint64_t{1} << 53;
      if (a->magnitude_overflow || a->magnitude > most) return Out();
    }
    for (std::uint32_t g = 0; g < rows.size(); ++g) {
      CpuAggregateState& s = table.at(g);
      s.rows = rows[g];
      if (a == nullptr || a->counts[g] == 0) continue;
      s.values = a->counts[g];
      switch (q.aggregate) {
        case Agg::Sum: s.sum = static_cast<std::int64_t>(a->sums[g]); break;
        case Agg::Average: s.average.add(static_cast<double>(static_cast<std::int64_t>(a->sums[g]))); break;
        case Agg::Minimum: s.minimum = a->minimums[g]; break;
        case Agg::Maximum: s.maximum = a->maximums[g]; break;
        case Agg::PopulationVariance:
        case Agg::PopulationVarianceAlias:
        case Agg::SampleVariance:
          s.mean = a->deviations[g].mean;
          s.m2 = a->deviations[g].m2;
          break;
        default: break;
      }
    }
    if (table.size() > q.max_output_rows)
      return types::fail(ErrorCode::ResultBudgetExceeded, "resident grouping exceeded the result row budget");
    std::vector<ResidentGroup> listed = table.groups(q.aggregate, q.square_root);
    if (q.string_key) {
      for (ResidentGroup& g : listed) {
        if (g.key) {
          const std::optional<std::string_view> text = strings.resolve(static_cast<std::uint32_t>(*g.key));
          if (!text) return Out();
          g.text = std::string(*text);
        }
        g.key.reset();
      }
      // The null key first, then the texts in byte order.
      std::sort(listed.begin(), listed.end(),
                [](const ResidentGroup& x, const ResidentGroup& y) { return x.text < y.text; });
    }
    out.push_back(std::move(listed));
  }
  return Out(std::move(out));
}

}  // namespace qv::execution
