// Group accumulators of the CPU grouping operators.

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "execution/backend/execution_backend.h"
#include "execution/cpu/cpu_pipeline.h"
#include "execution/result/order.h"
#include "types/float_bits.h"

namespace qv::execution {

using types::ErrorCode;
using types::Result;

Result<void> CpuAggregateState::add_row() {
  if (rows == UINT64_MAX) return types::fail(ErrorCode::ResultBudgetExceeded, "group count overflow");
  ++rows;
  return {};
}

namespace {

void welford(double x, std::uint64_t k, double& mean, double& m2) noexcept {
  // In the host's order of operations.
  const double d = x - mean;
  mean = mean + d / static_cast<double>(k);
  m2 = m2 + d * (x - mean);
}

}  // namespace

Result<void> CpuAggregateState::add_float(double x, ResidentGroupAggregate aggregate) {
  using Agg = ResidentGroupAggregate;
  if (values == UINT64_MAX) return types::fail(ErrorCode::ResultBudgetExceeded, "value count overflow");
  ++values;
  floats = true;
  const auto order = [](double a, double b) {
    return compare_plain_scalars(types::ScalarValue::float_(a), types::ScalarValue::float_(b));
  };
  switch (aggregate) {
    case Agg::Minimum:
      if (!float_minimum || order(x, *float_minimum) < 0) float_minimum = x;
      break;
    case Agg::Maximum:
      if (!float_maximum || order(x, *float_maximum) > 0) float_maximum = x;
      break;
    case Agg::Sum:
    case Agg::Average: average.add(x); break;
    case Agg::PopulationVariance:
    case Agg::PopulationVarianceAlias:
    case Agg::SampleVariance: welford(x, values, mean, m2); break;
    case Agg::CountRows:
    case Agg::CountValues: break;
  }
  return {};
}

Result<void> CpuAggregateState::add_value(std::int64_t v, ResidentGroupAggregate aggregate) {
  using Agg = ResidentGroupAggregate;
  if (values == UINT64_MAX) return types::fail(ErrorCode::ResultBudgetExceeded, "value count overflow");
  ++values;
  switch (aggregate) {
    case Agg::Minimum: minimum = minimum ? std::min(*minimum, v) : v; break;
    case Agg::Maximum: maximum = maximum ? std::max(*maximum, v) : v; break;
    case Agg::Sum:
      if (__builtin_add_overflow(sum, v, &sum))
        return types::fail(ErrorCode::QueryType, "integer aggregate sum overflow");
      break;
    case Agg::Average: average.add(static_cast<double>(v)); break;
    case Agg::PopulationVariance:
    case Agg::PopulationVarianceAlias:
    case Agg::SampleVariance: welford(static_cast<double>(v), values, mean, m2); break;
    case Agg::CountRows:
    case Agg::CountValues: break;
  }
  return {};
}

std::optional<types::ScalarValue> CpuAggregateState::value(ResidentGroupAggregate aggregate, bool square_root) const {
  using Agg = ResidentGroupAggregate;
  switch (aggregate) {
    case Agg::CountRows: return types::ScalarValue::integer(static_cast<std::int64_t>(rows));
    case Agg::CountValues: return types::ScalarValue::integer(static_cast<std::int64_t>(values));
    case Agg::Sum:
      if (floats) return types::ScalarValue::float_(types::canonicalize_nan(average.value()));
      return types::ScalarValue::integer(sum);
    case Agg::Average:
      if (values == 0) return std::nullopt;
      return types::ScalarValue::float_(types::canonicalize_nan(average.value() / static_cast<double>(values)));
    case Agg::Minimum:
      if (float_minimum) return types::ScalarValue::float_(*float_minimum);
      if (!minimum) return std::nullopt;
      return types::ScalarValue::integer(*minimum);
    case Agg::Maximum:
      if (float_maximum) return types::ScalarValue::float_(*float_maximum);
      if (!maximum) return std::nullopt;
      return types::ScalarValue::integer(*maximum);
    case Agg::PopulationVariance:
    case Agg::PopulationVarianceAlias:
    case Agg::SampleVariance: {
      const bool sample = aggregate == Agg::SampleVariance;
      if (values == 0 || (sample && values == 1)) return std::nullopt;
      double variance = m2 / static_cast<double>(sample ? values - 1 : values);
      if (!(variance >= 0.0)) variance = 0.0;  // negative or NaN
      return types::ScalarValue::float_(square_root ? std::sqrt(variance) : variance);
    }
  }
  return std::nullopt;
}

Result<const ResidentI64Column*> CpuStringKeys::read(const ResidentReference& r, const ResidentI64Projection& key,
                                                     std::span<const std::uint32_t> rows,
                                                     const types::CancellationToken& cancel) {
  if (column_ && column_->binding == key.binding && column_->property == key.property &&
      column_->values.size() == rows.size())
    return &*column_;
  column_.reset();
  extra_.clear();
  extra_keys_.clear();
  strings_ = &r.node_properties().strings();
  StringReader reader;
  reader.build(r, key.property);
  const std::uint64_t n = rows.size();
  ResidentI64Column out{key.binding, key.property, std::vector<std::int64_t>(n, 0), std::vector<std::uint8_t>(n, 0)};
  std::string hold;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i % 4096 == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    if (reader.direct()) {
      const std::optional<std::uint32_t> id = QV_TRY(reader.id(rows[i]));
      if (!id) continue;
      out.values[i] = *id;
      out.valid[i] = 1;
      continue;
    }
    const std::optional<std::string_view> text = QV_TRY(reader.read(rows[i], hold));
    if (!text) continue;
    out.valid[i] = 1;
    if (const std::optional<std::uint32_t> id = strings_->id(*text)) {
      out.values[i] = *id;
      continue;
    }
    auto [it, added] = extra_keys_.try_emplace(std::string(*text), static_cast<std::uint32_t>(extra_.size()));
    if (added) extra_.push_back(it->first);
    out.values[i] = static_cast<std::int64_t>(strings_->size() + it->second);
  }
  column_ = std::move(out);
  return &*column_;
}

Result<std::string_view> CpuStringKeys::view(std::int64_t key) const {
  const auto k = static_cast<std::uint64_t>(key);
  if (strings_ != nullptr && k < strings_->size()) {
    if (const std::optional<std::string_view> t = strings_->resolve(static_cast<std::uint32_t>(k))) return *t;
  } else if (strings_ != nullptr && k - strings_->size() < extra_.size()) {
    return std::string_view(extra_[k - strings_->size()]);
  }
  return types::fail(ErrorCode::CorruptStorage, "resident string property names no dictionary text");
}

Result<std::string> CpuStringKeys::text(std::int64_t key) const { return std::string(QV_TRY(view(key))); }

namespace {

std::uint64_t mix(std::int64_t key) noexcept {
  std::uint64_t z = static_cast<std::uint64_t>(key) + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

void CpuGroupTable::grow() {
  const std::size_t capacity = slots_.empty() ? 64 : slots_.size() * 2;
  slots_.assign(capacity, 0);
  const std::uint64_t mask = capacity - 1;
  for (std::uint32_t i = 0; i < states_.size(); ++i) {
    if (!keys_[i] || in_dense(*keys_[i])) continue;
    std::uint64_t h = mix(*keys_[i]) & mask;
    while (slots_[h] != 0) h = (h + 1) & mask;
    slots_[h] = i + 1;
  }
}

void CpuGroupTable::index_densely(std::int64_t low, std::uint64_t count) {
  dense_low_ = low;
  dense_.assign(count, 0);
}

std::uint32_t CpuGroupTable::index(std::optional<std::int64_t> key) {
  if (key && !dense_.empty()) {
    if (in_dense(*key)) {
      std::uint32_t& slot = dense_[static_cast<std::uint64_t>(*key) - static_cast<std::uint64_t>(dense_low_)];
      if (slot == 0) {
        slot = static_cast<std::uint32_t>(states_.size() + 1);
        states_.emplace_back();
        keys_.push_back(key);
      }
      return slot - 1;
    }
  }
  if (!key) {
    if (!null_state_) {
      null_state_ = static_cast<std::uint32_t>(states_.size());
      states_.emplace_back();
      keys_.emplace_back();
    }
    return *null_state_;
  }
  if ((states_.size() + 1) * 2 > slots_.size()) grow();
  const std::uint64_t mask = slots_.size() - 1;
  std::uint64_t h = mix(*key) & mask;
  while (slots_[h] != 0) {
    const std::uint32_t i = slots_[h] - 1;
    if (keys_[i] == key) return i;
    h = (h + 1) & mask;
  }
  slots_[h] = static_cast<std::uint32_t>(states_.size() + 1);
  states_.emplace_back();
  keys_.push_back(key);
  return static_cast<std::uint32_t>(states_.size() - 1);
}

void CpuGroupTable::index_all(const std::int64_t* values, const std::uint8_t* valid, std::uint64_t n,
                              std::uint32_t* slots) {
  const std::uint64_t width = dense_.size();
  const auto low = static_cast<std::uint64_t>(dense_low_);
  for (std::uint64_t i = 0; i < n; ++i) {
    // The direct index inline; groups are added in row order either way.
    const std::uint64_t d = static_cast<std::uint64_t>(values[i]) - low;
    if (valid[i] != 0 && d < width && dense_[d] != 0) {
      slots[i] = dense_[d] - 1;
      continue;
    }
    slots[i] = index(valid[i] != 0 ? std::optional<std::int64_t>(values[i]) : std::nullopt);
  }
}

std::uint32_t CpuTupleGroups::add(const std::int64_t* codes, std::uint32_t nulls, std::uint64_t h, std::uint64_t slot) {
  const std::uint32_t g = count_++;
  records_.insert(records_.end(), codes, codes + width_);
  records_.push_back(nulls);
  slots_[slot] = (h & 0xFFFFFFFF00000000ULL) | (g + 1);
  // At most half full; a group's hash is found again from its tuple.
  if ((std::uint64_t{count_} + 1) * 2 > slots_.size()) {
    slots_.assign(slots_.size() * 2, 0);
    const std::uint64_t mask = slots_.size() - 1;
    for (std::uint32_t i = 0; i < count_; ++i) {
      const std::uint64_t hi = hash(this->codes(i), this->nulls(i));
      std::uint64_t s = hi & mask;
      while (slots_[s] != 0) s = (s + 1) & mask;
      slots_[s] = (hi & 0xFFFFFFFF00000000ULL) | (i + 1);
    }
  }
  return g;
}

std::vector<std::uint32_t> order_tuple_groups(const CpuTupleGroups& groups, std::span<const std::int64_t> order_codes) {
  const std::size_t width = groups.width();
  const std::uint32_t count = groups.size();
  std::vector<std::uint32_t> order(count);
  // Where the keys' spans multiply within 64 bits, each tuple packs into one
  // integer (a key's codes from 1 up, 0 its null; the first key most
  // significant) and the pairs sort in place, without the indirection.
  std::vector<std::int64_t> low(width, std::numeric_limits<std::int64_t>::max());
  std::vector<std::int64_t> high(width, std::numeric_limits<std::int64_t>::min());
  for (std::uint32_t g = 0; g < count; ++g)
    for (std::size_t k = 0; k < width; ++k) {
      if (((groups.nulls(g) >> k) & 1) != 0) continue;
      low[k] = std::min(low[k], order_codes[g * width + k]);
      high[k] = std::max(high[k], order_codes[g * width + k]);
    }
  std::vector<std::uint64_t> spans(width, 1);
  unsigned __int128 product = 1;
  for (std::size_t k = 0; k < width && product <= std::numeric_limits<std::uint64_t>::max(); ++k) {
    const unsigned __int128 span =
        low[k] > high[k]
            ? 1
            : static_cast<unsigned __int128>(static_cast<std::uint64_t>(high[k]) - static_cast<std::uint64_t>(low[k])) +
                  2;
    product *= span;
    spans[k] = static_cast<std::uint64_t>(span);
  }
  if (product <= std::numeric_limits<std::uint64_t>::max()) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> packed(count);
    for (std::uint32_t g = 0; g < count; ++g) {
      std::uint64_t p = 0;
      for (std::size_t k = 0; k < width; ++k) {
        const bool null = ((groups.nulls(g) >> k) & 1) != 0;
        const std::uint64_t code =
            null ? 0 : static_cast<std::uint64_t>(order_codes[g * width + k]) - static_cast<std::uint64_t>(low[k]) + 1;
        p = p * spans[k] + code;
      }
      packed[g] = {p, g};
    }
    std::sort(packed.begin(), packed.end());
    for (std::uint32_t i = 0; i < count; ++i) order[i] = packed[i].second;
    return order;
  }
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const std::int64_t* x = order_codes.data() + a * width;
    const std::int64_t* y = order_codes.data() + b * width;
    const std::uint32_t xn = groups.nulls(a), yn = groups.nulls(b);
    for (std::size_t k = 0; k < width; ++k) {
      const bool x_null = ((xn >> k) & 1) != 0, y_null = ((yn >> k) & 1) != 0;
      if (x_null != y_null) return x_null;
      if (!x_null && x[k] != y[k]) return x[k] < y[k];
    }
    return false;
  });
  return order;
}

Result<std::vector<std::uint64_t>> count_distinct_per_group(std::span<const std::uint32_t> slots,
                                                            std::span<const std::uint64_t> codes,
                                                            std::span<const std::uint8_t> present, std::uint64_t groups,
                                                            const types::CancellationToken& cancel) {
  constexpr std::uint64_t kStride = 4096;
  const std::uint64_t n = codes.size();
  // No groups is what an empty input gives: no counts then, and a present row
  // without a group is caught below.
  if (present.size() != n || (!slots.empty() && slots.size() != n) || groups >= UINT32_MAX)
    return types::fail(ErrorCode::Internal, "resident distinct count has ragged columns");
  const auto group_of = [&](std::uint64_t i) -> std::uint64_t { return slots.empty() ? 0 : slots[i]; };
  std::vector<std::uint64_t> counts(groups, 0);
  bool any = false;
  std::uint64_t low = 0, high = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (present[i] == 0) continue;
    if (group_of(i) >= groups) return types::fail(ErrorCode::Internal, "resident distinct count row has no group");
    low = any ? std::min(low, codes[i]) : codes[i];
    high = any ? std::max(high, codes[i]) : codes[i];
    any = true;
  }
  if (!any) return counts;
  // Codes over a narrow range: one bit per (group, code), when the bitmap
  // stays within a few bytes a row.
  const std::uint64_t width = high - low + 1;  // 0: every code
  const std::uint64_t budget = std::max<std::uint64_t>(n * 16, std::uint64_t{1} << 22);
  if (width != 0 && width <= budget / groups) {
    std::vector<std::uint64_t> seen((groups * width + 63) / 64, 0);
    for (std::uint64_t i = 0; i < n; ++i) {
      if (i % kStride == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
      if (present[i] == 0) continue;
      const std::uint64_t g = group_of(i);
      const std::uint64_t bit = g * width + (codes[i] - low);
      const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
      counts[g] += (seen[bit / 64] & mask) == 0 ? 1 : 0;
      seen[bit / 64] |= mask;
    }
    return counts;
  }
  // Otherwise an open-addressing set of the pairs (group + 1 marks a used
  // slot), kept at most half full.
  std::vector<std::uint64_t> pair_codes(1024, 0);
  std::vector<std::uint32_t> pair_groups(1024, 0);
  std::uint64_t used = 0;
  const auto slot_of = [](std::uint64_t code, std::uint32_t group, std::uint64_t mask) {
    return mix(static_cast<std::int64_t>(code ^ (std::uint64_t{group} * 0x9e3779b97f4a7c15ULL))) & mask;
  };
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i % kStride == 0 && cancel.is_cancelled()) return types::fail(backend_cancelled());
    if (present[i] == 0) continue;
    if ((used + 1) * 2 > pair_codes.size()) {
      std::vector<std::uint64_t> codes_before = std::move(pair_codes);
      std::vector<std::uint32_t> groups_before = std::move(pair_groups);
      pair_codes.assign(codes_before.size() * 2, 0);
      pair_groups.assign(codes_before.size() * 2, 0);
      const std::uint64_t mask = pair_codes.size() - 1;
      for (std::uint64_t k = 0; k < codes_before.size(); ++k) {
        if (groups_before[k] == 0) continue;
        std::uint64_t h = slot_of(codes_before[k], groups_before[k], mask);
        while (pair_groups[h] != 0) h = (h + 1) & mask;
        pair_codes[h] = codes_before[k];
        pair_groups[h] = groups_before[k];
      }
    }
    const std::uint64_t mask = pair_codes.size() - 1;
    const auto g = static_cast<std::uint32_t>(group_of(i) + 1);
    std::uint64_t h = slot_of(codes[i], g, mask);
    while (pair_groups[h] != 0 && (pair_groups[h] != g || pair_codes[h] != codes[i])) h = (h + 1) & mask;
    if (pair_groups[h] != 0) continue;
    pair_groups[h] = g;
    pair_codes[h] = codes[i];
    ++used;
    ++counts[g - 1];
  }
  return counts;
}

std::vector<ResidentGroup> CpuGroupTable::groups(ResidentGroupAggregate aggregate, bool square_root) const {
  std::vector<std::uint32_t> order(states_.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // nullopt orders before every key.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys_[a] < keys_[b]; });
  std::vector<ResidentGroup> out;
  out.reserve(order.size());
  for (std::uint32_t i : order)
    out.push_back(ResidentGroup{keys_[i], states_[i].value(aggregate, square_root), states_[i].rows, std::nullopt});
  return out;
}

std::vector<ResidentGroup> CpuGroupTable::text_groups(ResidentGroupAggregate aggregate, bool square_root,
                                                      std::span<const std::string_view> texts) const {
  // A text's first eight bytes as a big-endian word (zeros past its end):
  // where two words differ they order as their texts do, so most
  // comparisons read no text.
  struct Entry {
    std::uint64_t head;
    std::string_view text;
    std::uint32_t group;
  };
  std::vector<Entry> entries;
  entries.reserve(states_.size());
  std::optional<std::uint32_t> null_group;
  for (std::uint32_t i = 0; i < states_.size(); ++i) {
    if (!keys_[i]) {
      null_group = i;
      continue;
    }
    const std::string_view t = texts[i];
    std::uint64_t head = 0;
    for (std::size_t b = 0; b < 8; ++b)
      head = head << 8 | (b < t.size() ? static_cast<std::uint8_t>(t[b]) : std::uint8_t{0});
    entries.push_back(Entry{head, t, i});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.head != b.head) return a.head < b.head;
    if (const int c = a.text.compare(b.text); c != 0) return c < 0;
    return a.group < b.group;
  });
  // The values and counts are read from the states in their own order, so
  // that the listing reads small arrays, not the states, out of order.
  std::vector<std::optional<types::ScalarValue>> values;
  std::vector<std::uint64_t> rows;
  values.reserve(states_.size());
  rows.reserve(states_.size());
  for (const CpuAggregateState& s : states_) {
    values.push_back(s.value(aggregate, square_root));
    rows.push_back(s.rows);
  }
  std::vector<ResidentGroup> out;
  out.reserve(states_.size());
  if (null_group)
    out.push_back(ResidentGroup{std::nullopt, std::move(values[*null_group]), rows[*null_group], std::nullopt});
  for (const Entry& e : entries)
    out.push_back(ResidentGroup{std::nullopt, std::move(values[e.group]), rows[e.group], std::string(e.text)});
  return out;
}

}  // namespace qv::execution
