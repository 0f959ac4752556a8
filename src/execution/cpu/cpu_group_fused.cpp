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

// The node column of `p` when it is of kind `K` (storage `S`): Absent for
// no column (every row null), Other for a mixed column or another kind.
template <graph::ColumnKind K, typename S, typename T>
ColumnFound base_column(const ResidentReference& r, types::PropertyId p, FusedColumn<T>& out) {
  const graph::PropertyColumns& columns = r.node_properties();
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

// The key of each row: none (one group), one column (OneKey) or a tuple of
// columns (TupleKeys). `word` finds the stored runs of a visibility word's
// keyed rows (false where one is not in a run); `stored` gives a row's
// group from those runs, `at` reads it through the page lookups (false at a
// row no page backs). A group met for the first time is handed to `grow`.
struct NoKey {
  static constexpr bool kNone = true;
  bool word(std::uint64_t, std::uint64_t) noexcept { return true; }
  template <typename Grow>
  std::uint32_t stored(unsigned, Grow&) noexcept {
    return 0;
  }
  template <typename Grow>
  bool at(std::uint64_t, unsigned, std::uint32_t& g, Grow&) noexcept {
    g = 0;
    return true;
  }
};

template <typename K>
class OneKey {
 public:
  static constexpr bool kNone = false;
  OneKey(FusedColumn<K>& column, FusedGroups& groups) : column_(column), groups_(groups) { sync(); }
  bool word(std::uint64_t w, std::uint64_t m) noexcept {
    keyed_ = column_.bits(w) & m;
    span_ = keyed_ != 0 ? column_.span(w, reach(keyed_)) : nullptr;
    return keyed_ == 0 || span_ != nullptr;
  }
  template <typename Grow>
  [[gnu::always_inline]] std::uint32_t stored(unsigned bit, Grow& grow) {
    const bool has = ((keyed_ >> bit) & 1) != 0;
    return of(has, has ? static_cast<std::int64_t>(span_[bit]) : 0, grow);
  }
  template <typename Grow>
  bool at(std::uint64_t row, unsigned bit, std::uint32_t& g, Grow& grow) {
    const bool has = ((keyed_ >> bit) & 1) != 0;
    const K* k = has ? column_.at(row) : nullptr;
    if (has && k == nullptr) return false;
    g = of(has, has ? static_cast<std::int64_t>(*k) : 0, grow);
    return true;
  }

 private:
  template <typename Grow>
  [[gnu::always_inline]] std::uint32_t of(bool has, std::int64_t k, Grow& grow) {
    if (has) {
      const std::uint64_t d = static_cast<std::uint64_t>(k) - low_;
      if (d < dense_size_ && dense_[d] != 0) return dense_[d] - 1;
    }
    const std::uint32_t g = has ? groups_.add(k) : groups_.of_null();
    grow(g);
    sync();
    return g;
  }
  void sync() noexcept {
    dense_ = groups_.dense();
    dense_size_ = groups_.dense_size();
    low_ = groups_.low();
  }

  FusedColumn<K>& column_;
  FusedGroups& groups_;
  std::uint64_t keyed_ = 0;
  const K* span_ = nullptr;
  const std::uint32_t* dense_ = nullptr;
  std::uint64_t dense_size_ = 0;
  std::uint64_t low_ = 0;
};

// One column of a key tuple: integers, or a string column's dictionary ids.
struct TupleColumn {
  bool text = false;
  FusedColumn<std::int64_t> integers;
  FusedColumn<std::uint32_t> ids;
};

class TupleKeys {
 public:
  static constexpr bool kNone = false;
  TupleKeys(std::vector<TupleColumn>& columns, CpuTupleGroups& groups) : columns_(columns), groups_(groups) {}
  bool word(std::uint64_t w, std::uint64_t m) noexcept {
    bool stored = true;
    for (std::size_t k = 0; k < columns_.size(); ++k) {
      TupleColumn& c = columns_[k];
      keyed_[k] = (c.text ? c.ids.bits(w) : c.integers.bits(w)) & m;
      integers_[k] = nullptr;
      ids_[k] = nullptr;
      if (keyed_[k] == 0) continue;
      if (c.text) ids_[k] = c.ids.span(w, reach(keyed_[k]));
      else integers_[k] = c.integers.span(w, reach(keyed_[k]));
      stored = stored && (integers_[k] != nullptr || ids_[k] != nullptr);
    }
    return stored;
  }
  template <typename Grow>
  [[gnu::always_inline]] std::uint32_t stored(unsigned bit, Grow& grow) {
    std::uint32_t nulls = 0;
    for (std::size_t k = 0; k < columns_.size(); ++k) {
      const bool has = ((keyed_[k] >> bit) & 1) != 0;
      codes_[k] = !has ? 0 : columns_[k].text ? static_cast<std::int64_t>(ids_[k][bit]) : integers_[k][bit];
      nulls |= has ? 0 : std::uint32_t{1} << k;
    }
    const std::uint32_t g = groups_.index(codes_.data(), nulls);
    grow(g);
    return g;
  }
  template <typename Grow>
  bool at(std::uint64_t row, unsigned bit, std::uint32_t& g, Grow& grow) {
    std::uint32_t nulls = 0;
    for (std::size_t k = 0; k < columns_.size(); ++k) {
      codes_[k] = 0;
      if (((keyed_[k] >> bit) & 1) == 0) {
        nulls |= std::uint32_t{1} << k;
        continue;
      }
      TupleColumn& c = columns_[k];
      if (c.text) {
        const std::uint32_t* id = c.ids.at(row);
        if (id == nullptr) return false;
        codes_[k] = *id;
      } else {
        const std::int64_t* v = c.integers.at(row);
        if (v == nullptr) return false;
        codes_[k] = *v;
      }
    }
    g = groups_.index(codes_.data(), nulls);
    grow(g);
    return true;
  }

 private:
  std::vector<TupleColumn>& columns_;
  CpuTupleGroups& groups_;
  std::array<std::uint64_t, CpuTupleGroups::kMaxWidth> keyed_{};
  std::array<const std::int64_t*, CpuTupleGroups::kMaxWidth> integers_{};
  std::array<const std::uint32_t*, CpuTupleGroups::kMaxWidth> ids_{};
  std::array<std::int64_t, CpuTupleGroups::kMaxWidth> codes_{};
};

// The pass over the visible rows, one visibility word (64 rows) at a time.
// Where the word's keys and values lie in stored runs, each row's group and
// accumulators are updated in one loop over the word's bits with the arrays
// held in locals (a new group refreshes them); otherwise row by row through
// the page lookups. `NV` value columns. False at a row whose value no page
// backs (the materialised road reports it).
template <typename Keys, std::size_t NV>
Result<bool> fused_pass(const ResidentReference& r, const NodeVisibilityBits& visible, Keys& keys,
                        std::vector<FusedValue>& values, std::vector<std::uint64_t>& rows, const FusedRoom& room,
                        const types::CancellationToken& cancel) {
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
  refresh();
  // A group the keys met first: room for its accumulators.
  const auto grow = [&](std::uint32_t g) {
    if (g != rows.size()) return;
    refused = refused || !room(rows.size() + 1);
    rows.push_back(0);
    for (FusedValue& v : values) v.grow();
    refresh();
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
    bool stored = keys.word(w, m);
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
        if (!keys.at(row, bit, g, grow)) return false;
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
    if constexpr (Keys::kNone && NV == 0) {
      row_counts[0] += static_cast<std::uint64_t>(std::popcount(m));
      continue;
    }
    for (std::uint64_t b = m; b != 0; b &= b - 1) {
      const auto bit = static_cast<unsigned>(std::countr_zero(b));
      const std::uint32_t g = keys.stored(bit, grow);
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

template <typename Keys>
Result<bool> fused_pass_of(const ResidentReference& r, const NodeVisibilityBits& visible, Keys& keys,
                           std::vector<FusedValue>& values, std::vector<std::uint64_t>& rows, const FusedRoom& room,
                           const types::CancellationToken& cancel) {
  switch (values.size()) {
    case 0: return fused_pass<Keys, 0>(r, visible, keys, values, rows, room, cancel);
    case 1: return fused_pass<Keys, 1>(r, visible, keys, values, rows, room, cancel);
    case 2: return fused_pass<Keys, 2>(r, visible, keys, values, rows, room, cancel);
    case 3: return fused_pass<Keys, 3>(r, visible, keys, values, rows, room, cancel);
    default: return fused_pass<Keys, 4>(r, visible, keys, values, rows, room, cancel);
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
  if (requests.empty() || !plain_label_scan(inner) || r.node_properties_overlaid()) return Out();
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
    if (q.further_keys != first.further_keys || q.further_keys.size() + 1 > CpuTupleGroups::kMaxWidth) return Out();
    for (const ResidentGroupKeyColumn& k : q.further_keys)
      if (!start_bound(k.key)) return Out();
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
  const bool tupled = !first.further_keys.empty();
  std::vector<TupleColumn> tuple_columns;
  if (tupled) {
    // The first key and the further ones, in the tuple's order.
    tuple_columns.resize(first.further_keys.size() + 1);
    for (std::size_t k = 0; k < tuple_columns.size(); ++k) {
      const bool text = k == 0 ? first.string_key : first.further_keys[k - 1].string_key;
      const types::PropertyId p = k == 0 ? first.key->property : first.further_keys[k - 1].key.property;
      TupleColumn& c = tuple_columns[k];
      c.text = text;
      const ColumnFound found = text ? base_column<graph::ColumnKind::String, graph::StringColumn>(r, p, c.ids)
                                     : base_column<graph::ColumnKind::Integer, graph::IntegerColumn>(r, p, c.integers);
      if (found == ColumnFound::Other) return Out();
    }
  } else if (first.key) {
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
  // A tuple key has no direct index.
  const std::uint64_t window = tupled ? 0 : std::min<std::uint64_t>(n + 65536, std::uint64_t{1} << 26);
  // The direct index is admitted whole; the groups' room as they come, in
  // doubling steps. A tuple group holds its codes and null bits, and up to
  // four 8-byte slots of its table.
  const std::uint64_t per_group = 24 + sizeof(CpuAggregateState) * (1 + values.size()) + 32 * values.size() +
                                  (tupled ? 8 * tuple_columns.size() + 40 : 0);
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
  CpuTupleGroups tuples;
  if (tupled) {
    tuples.reset(tuple_columns.size());
    TupleKeys keys(tuple_columns, tuples);
    done = QV_TRY(fused_pass_of(r, *bits, keys, values, rows, room, cancel));
  } else if (!first.key) {
    NoKey keys;
    done = QV_TRY(fused_pass_of(r, *bits, keys, values, rows, room, cancel));
  } else if (first.string_key) {
    OneKey<std::uint32_t> keys(string_key, groups);
    done = QV_TRY(fused_pass_of(r, *bits, keys, values, rows, room, cancel));
  } else {
    OneKey<std::int64_t> keys(integer_key, groups);
    done = QV_TRY(fused_pass_of(r, *bits, keys, values, rows, room, cancel));
  }
  if (!done) return Out();

  const graph::Dictionary& strings = r.node_properties().strings();
  // A tuple group's place in the listing: its keys compared key by key,
  // texts by the rank of their bytes among the texts the groups hold.
  std::vector<std::uint32_t> listing;
  if (tupled) {
    const std::size_t width = tuple_columns.size();
    const std::uint32_t count = tuples.size();
    std::vector<std::int64_t> order_codes(static_cast<std::size_t>(count) * width);
    for (std::uint32_t g = 0; g < count; ++g)
      std::copy_n(tuples.codes(g), width, order_codes.begin() + static_cast<std::ptrdiff_t>(g * width));
    for (std::size_t k = 0; k < width; ++k) {
      if (!tuple_columns[k].text) continue;
      std::vector<std::int64_t> ids;
      for (std::uint32_t g = 0; g < count; ++g)
        if (((tuples.nulls(g) >> k) & 1) == 0) ids.push_back(tuples.codes(g)[k]);
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      std::vector<std::pair<std::string_view, std::int64_t>> texts;
      texts.reserve(ids.size());
      for (std::int64_t id : ids) {
        const std::optional<std::string_view> text = strings.resolve(static_cast<std::uint32_t>(id));
        if (!text) return Out();
        texts.emplace_back(*text, id);
      }
      std::sort(texts.begin(), texts.end());
      // Two ids of one text would split a group the host keeps whole.
      for (std::size_t i = 1; i < texts.size(); ++i)
        if (texts[i].first == texts[i - 1].first) return Out();
      std::vector<std::int64_t> rank(ids.size());
      for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto at = std::lower_bound(ids.begin(), ids.end(), texts[i].second) - ids.begin();
        rank[static_cast<std::size_t>(at)] = static_cast<std::int64_t>(i);
      }
      for (std::uint32_t g = 0; g < count; ++g) {
        if (((tuples.nulls(g) >> k) & 1) != 0) continue;
        std::int64_t& code = order_codes[g * width + k];
        code = rank[static_cast<std::size_t>(std::lower_bound(ids.begin(), ids.end(), code) - ids.begin())];
      }
    }
    listing = order_tuple_groups(tuples, order_codes);
  }

  std::vector<std::vector<ResidentGroup>> out;
  out.reserve(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const ResidentNodeGroupPipelineRequest& q = *requests[i];
    CpuGroupTable table;
    if (tupled) {
      // Listed from the tuples below.
    } else if (first.key) {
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
    // Group g's accumulator as the fold leaves it.
    const auto fill = [&](std::uint32_t g, CpuAggregateState& s) {
      s.rows = rows[g];
      if (a == nullptr || a->counts[g] == 0) return;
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
    };
    if (tupled) {
      // Listed in the tuples' order, each group named by its keys.
      if (rows.size() > q.max_output_rows)
        return types::fail(ErrorCode::ResultBudgetExceeded, "resident grouping exceeded the result row budget");
      std::vector<ResidentGroup> named(listing.size());
      for (std::size_t at = 0; at < listing.size(); ++at) {
        const std::uint32_t g = listing[at];
        CpuAggregateState s;
        fill(g, s);
        ResidentGroup& group = named[at];
        group.value = s.value(q.aggregate, q.square_root);
        group.rows = s.rows;
        const std::int64_t* codes = tuples.codes(g);
        const std::uint32_t nulls = tuples.nulls(g);
        group.further_keys.resize(tuple_columns.size() - 1);
        for (std::size_t k = 0; k < tuple_columns.size(); ++k) {
          if (((nulls >> k) & 1) != 0) continue;
          std::optional<std::int64_t>& key = k == 0 ? group.key : group.further_keys[k - 1].key;
          std::optional<std::string>& text = k == 0 ? group.text : group.further_keys[k - 1].text;
          if (!tuple_columns[k].text) {
            key = codes[k];
            continue;
          }
          const std::optional<std::string_view> t = strings.resolve(static_cast<std::uint32_t>(codes[k]));
          if (!t) return Out();
          text.emplace(*t);
        }
      }
      out.push_back(std::move(named));
      continue;
    }
    for (std::uint32_t g = 0; g < rows.size(); ++g) fill(g, table.at(g));
    if (table.size() > q.max_output_rows)
      return types::fail(ErrorCode::ResultBudgetExceeded, "resident grouping exceeded the result row budget");
    if (q.string_key) {
      // The null key first, then the texts in byte order.
      std::vector<std::string_view> texts(table.size());
      for (std::uint32_t g = 0; g < texts.size(); ++g) {
        const std::optional<std::int64_t>& id = table.key(g);
        if (!id) continue;
        const std::optional<std::string_view> text = strings.resolve(static_cast<std::uint32_t>(*id));
        if (!text) return Out();
        texts[g] = *text;
      }
      out.push_back(table.text_groups(q.aggregate, q.square_root, texts));
      continue;
    }
    out.push_back(table.groups(q.aggregate, q.square_root));
  }
  return Out(std::move(out));
}

}  // namespace qv::execution
