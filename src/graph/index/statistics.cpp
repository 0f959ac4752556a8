#include "graph/index/statistics.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "types/blake3_hash.h"
#include "types/saturating.h"

namespace qv::graph {

using types::sat_add;
using types::sat_mul;
using types::ScalarValue;
using types::ValueKind;

namespace {

std::uint64_t first8(const std::uint8_t* d) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | d[i];
  return v;
}

void le(types::Blake3& h, std::uint64_t v, int bytes) noexcept {
  std::uint8_t b[8];
  for (int i = 0; i < bytes; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(b, static_cast<std::size_t>(bytes));
}

std::uint64_t finish8(types::Blake3& h) noexcept {
  std::uint8_t out[8];
  h.finalize(out);
  return first8(out);
}

// IEEE 754 totalOrder as a signed integer order.
std::int64_t total_order_key(double d) noexcept {
  auto k = std::bit_cast<std::int64_t>(d);
  return k ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(k >> 63) >> 1);
}
bool f64_total_less(double a, double b) noexcept { return total_order_key(a) < total_order_key(b); }

std::uint64_t payload_bytes(const ScalarValue& v) noexcept {
  switch (v.kind()) {
    case ValueKind::Null: return 0;
    case ValueKind::Boolean: return 1;
    case ValueKind::Integer:
    case ValueKind::Float:
    case ValueKind::Date:
    case ValueKind::LocalTime: return 8;
    case ValueKind::String: return sat_add(v.as_string().size(), 4);
    case ValueKind::Bytes: return sat_add(v.as_bytes().size(), 4);
    case ValueKind::List: return sat_add(v.as_list().bytes().size(), 4);
    case ValueKind::Map: return sat_add(v.as_map().bytes().size(), 4);
    case ValueKind::ZonedTime:
    case ValueKind::LocalDateTime: return 12;
    case ValueKind::ZonedDateTime: return sat_add(12, v.zone_name().size());
    case ValueKind::Duration: return 28;
  }
  return 0;
}

std::uint64_t div_ceil(std::uint64_t a, std::uint64_t b) noexcept { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

// ---------------------------------------------------------------------------
// Sketches and hashes

void HashSketch::insert(std::uint64_t hash) {
  if (hashes_.size() == kCapacity && hash > *hashes_.rbegin()) return;
  if (!hashes_.insert(hash).second) return;
  if (hashes_.size() > kCapacity) hashes_.erase(std::prev(hashes_.end()));
}

std::uint64_t HashSketch::estimate(std::uint64_t n) const noexcept {
  const std::uint64_t k = hashes_.size();
  if (n == 0 || k == 0) return 0;
  if (n <= kCapacity || k < kCapacity) return k;
  const double u = static_cast<double>(largest()) * 0x1p-64;
  if (u <= 0x1p-52) return n;
  const double r = std::round(255.0 / u);
  const std::uint64_t e = r >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(r);
  return std::clamp(e, k, n);
}

std::uint64_t endpoint_hash(types::NodeId node) noexcept {
  types::Blake3 h;
  static constexpr char kTag[] = "endpoint";  // with its terminating zero
  h.update(kTag, sizeof kTag);
  le(h, node.value, 8);
  return finish8(h);
}

std::uint64_t priority_hash(types::NodeId node, types::PropertyId property, std::uint8_t layer) noexcept {
  types::Blake3 h;
  le(h, node.value, 8);
  le(h, property.value, 8);
  le(h, layer, 1);
  return finish8(h);
}

std::uint64_t value_hash(const ScalarValue& v) noexcept {
  types::Blake3 h;
  le(h, static_cast<std::uint8_t>(v.kind()), 1);
  auto bytes = [&](const types::SharedBytes& b) { h.update(b.data(), b.size()); };
  switch (v.kind()) {
    case ValueKind::Null: break;
    case ValueKind::Boolean: le(h, v.as_boolean() ? 1 : 0, 1); break;
    case ValueKind::Integer: le(h, static_cast<std::uint64_t>(v.as_integer()), 8); break;
    case ValueKind::Float: le(h, std::bit_cast<std::uint64_t>(v.as_float()), 8); break;
    case ValueKind::String: bytes(v.as_string()); break;
    case ValueKind::Bytes: bytes(v.as_bytes()); break;
    case ValueKind::Date: le(h, static_cast<std::uint64_t>(v.as_date()), 8); break;
    case ValueKind::LocalTime: le(h, static_cast<std::uint64_t>(v.as_local_time()), 8); break;
    case ValueKind::ZonedTime: {
      const auto t = v.as_zoned_time();
      le(h, static_cast<std::uint64_t>(t.nanos), 8);
      le(h, static_cast<std::uint32_t>(t.offset_seconds), 4);
      break;
    }
    case ValueKind::LocalDateTime: {
      const auto t = v.as_local_date_time();
      le(h, static_cast<std::uint64_t>(t.seconds), 8);
      le(h, t.nanos, 4);
      break;
    }
    case ValueKind::ZonedDateTime: {
      const auto t = v.as_zoned_date_time();
      le(h, static_cast<std::uint64_t>(t.seconds), 8);
      le(h, t.nanos, 4);
      bytes(t.timezone);
      break;
    }
    case ValueKind::Duration: {
      const auto t = v.as_duration();
      le(h, static_cast<std::uint64_t>(t.months), 8);
      le(h, static_cast<std::uint64_t>(t.days), 8);
      le(h, static_cast<std::uint64_t>(t.seconds), 8);
      le(h, static_cast<std::uint32_t>(t.nanos), 4);
      break;
    }
    case ValueKind::List: bytes(v.as_list().bytes()); break;
    case ValueKind::Map: bytes(v.as_map().bytes()); break;
  }
  return finish8(h);
}

std::uint64_t masked_count(const LayerTriple& t, std::uint8_t mask) noexcept {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (mask & (1u << i)) n = sat_add(n, t[i]);
  }
  return n;
}

// ---------------------------------------------------------------------------
// Property statistics

NumericHistogram NumericHistogram::from_sorted_sample(const std::vector<double>& sample) {
  NumericHistogram h;
  const std::uint64_t n = sample.size();
  h.sample_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
  if (n == 0) return h;
  const std::uint64_t buckets = std::min<std::uint64_t>(n, 32);
  std::uint64_t start = 0;
  for (std::uint64_t b = 1; b <= buckets; ++b) {
    const std::uint64_t end = div_ceil(sat_mul(n, b), buckets);
    std::uint32_t distinct = 1;
    for (std::uint64_t i = start + 1; i < end; ++i) {
      if (std::bit_cast<std::uint64_t>(sample[i]) != std::bit_cast<std::uint64_t>(sample[i - 1])) ++distinct;
    }
    h.lower_bounds.push_back(sample[start]);
    h.upper_bounds.push_back(sample[end - 1]);
    h.cumulative_counts.push_back(static_cast<std::uint32_t>(end));
    h.distinct_counts.push_back(distinct);
    start = end;
  }
  return h;
}

std::optional<double> PropertyStatistics::numeric_range_selectivity(std::uint64_t population, double bound,
                                                                    bool inclusive, bool upper) const {
  const NumericHistogram& h = histogram;
  const double s = h.sample_size;
  if (population == 0 || !std::isfinite(bound) || present_count == 0 || h.sample_size == 0 || h.upper_bounds.empty() ||
      h.lower_bounds.size() != h.upper_bounds.size())
    return std::nullopt;
  const bool below_rule = inclusive != upper;
  const std::size_t buckets = std::min(h.upper_bounds.size(), h.cumulative_counts.size());
  double c = buckets == 0 ? 0.0 : h.cumulative_counts[buckets - 1];
  for (std::size_t j = 0; j < buckets; ++j) {
    const double before = j == 0 ? 0.0 : h.cumulative_counts[j - 1];
    const double count = std::max(0.0, h.cumulative_counts[j] - before);
    const double lo = h.lower_bounds[j], hi = h.upper_bounds[j];
    double f = (bound - lo) / (hi - lo);
    f = std::isnan(f) ? 0.0 : std::clamp(f, 0.0, 1.0);
    if (below_rule) {
      if (bound <= lo) {
        c = before;
        break;
      }
      if (bound <= hi) {
        c = before + std::min(f, 1.0) * count;
        break;
      }
    } else {
      if (bound < lo) {
        c = before;
        break;
      }
      if (bound < hi) {
        const double d = std::max<std::uint32_t>(j < h.distinct_counts.size() ? h.distinct_counts[j] : 1, 1);
        c = before + std::min(f + 1.0 / d, 1.0) * count;
        break;
      }
    }
  }
  double fraction = upper ? c / s : (s - c) / s;
  fraction = std::clamp(fraction, 0.0, 1.0);
  return (static_cast<double>(present_count) / static_cast<double>(population)) * fraction;
}

void PropertyAccumulator::insert(types::NodeId node, types::PropertyId property, std::uint8_t layer,
                                 const ScalarValue& value) {
  if (value.is_null()) return;
  present_ = sat_add(present_, 1);
  values_.insert(value_hash(value));
  double x;
  switch (value.kind()) {
    case ValueKind::Integer: x = static_cast<double>(value.as_integer()); break;
    case ValueKind::Date: x = static_cast<double>(value.as_date()); break;
    case ValueKind::LocalTime: x = static_cast<double>(value.as_local_time()); break;
    case ValueKind::Float:
      x = value.as_float();
      if (!std::isfinite(x)) return;
      break;
    default: return;
  }
  min_ = min_ ? std::min(*min_, x) : x;
  max_ = max_ ? std::max(*max_, x) : x;
  const std::uint64_t priority = priority_hash(node, property, layer);
  if (sample_.size() == 512 && priority > sample_.rbegin()->first) return;
  sample_.insert_or_assign(priority, x);
  if (sample_.size() > 512) sample_.erase(std::prev(sample_.end()));
}

PropertyStatistics PropertyAccumulator::finish(std::uint64_t live_nodes) && {
  PropertyStatistics s;
  s.distinct_count = values_.estimate(present_);
  std::vector<double> sample;
  sample.reserve(sample_.size());
  for (const auto& [p, v] : sample_) sample.push_back(v);
  std::stable_sort(sample.begin(), sample.end(), f64_total_less);
  s.histogram = NumericHistogram::from_sorted_sample(sample);
  s.present_count = present_;
  s.min = min_;
  s.max = max_;
  s.absent_count = live_nodes > present_ ? live_nodes - present_ : 0;
  return s;
}

std::map<types::PropertyId, PropertyLayers> finalize_properties(
    std::map<types::PropertyId, std::array<PropertyAccumulator, 3>> accumulators, const LayerTriple& live) {
  std::map<types::PropertyId, PropertyLayers> out;
  for (auto& [p, layers] : accumulators) {
    PropertyLayers& s = out[p];
    for (std::size_t l = 0; l < 3; ++l) s[l] = std::move(layers[l]).finish(live[l]);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Snapshot

StatisticsSnapshot StatisticsSnapshot::collect_project(const IndexGraph& graph, const TemporalStore* temporal,
                                                       const IndexCatalog* indexes) {
  StatisticsSnapshot s;
  std::tie(s.label_counts, s.relationship_type_counts) = graph.optimizer_count_generations();
  std::map<types::PropertyId, std::array<PropertyAccumulator, 3>> props;
  for (types::PropertyId p : graph.declared_properties()) props[p];
  struct FanoutAcc {
    std::uint64_t relationships = 0;
    HashSketch sources, targets;
  };
  std::map<types::RelationshipTypeId, std::array<FanoutAcc, 3>> fan;

  std::uint64_t node_bytes = 0, edge_bytes = 0;
  const std::uint64_t nodes = std::min<std::uint64_t>(graph.node_rows(), std::uint64_t{1} << 32);
  for (std::uint64_t r = 0; r < nodes; ++r) {
    const auto row = static_cast<std::uint32_t>(r);
    if (graph.node_is_deleted(row)) continue;
    const auto layer = static_cast<std::uint8_t>(graph.node_layer(row));
    s.sampled_node_counts[layer] = sat_add(s.sampled_node_counts[layer], 1);
    node_bytes = sat_add(node_bytes, sat_add(17, sat_mul(8, graph.node_labels(row).size())));
    const types::NodeId id = graph.node_id(row);
    for (const auto& [p, v] : graph.node_properties(row)) {
      node_bytes = sat_add(node_bytes, sat_add(9, payload_bytes(v)));
      props[p][layer].insert(id, p, layer, v);
    }
  }
  const std::uint64_t edges = std::min<std::uint64_t>(graph.edge_rows(), std::uint64_t{1} << 32);
  for (std::uint64_t r = 0; r < edges; ++r) {
    const auto row = static_cast<std::uint32_t>(r);
    if (graph.edge_is_deleted(row)) continue;
    const auto layer = static_cast<std::uint8_t>(graph.edge_layer(row));
    s.sampled_relationship_counts[layer] = sat_add(s.sampled_relationship_counts[layer], 1);
    edge_bytes = sat_add(edge_bytes, 41);
    FanoutAcc& acc = fan[graph.edge_type(row)][layer];
    acc.relationships = sat_add(acc.relationships, 1);
    acc.sources.insert(endpoint_hash(graph.node_id(graph.edge_source(row))));
    acc.targets.insert(endpoint_hash(graph.node_id(graph.edge_target(row))));
    for (const auto& [p, v] : graph.edge_properties(row))
      edge_bytes = sat_add(edge_bytes, sat_add(9, payload_bytes(v)));
  }

  std::uint64_t index_bytes = 0, temporal_bytes = 0;
  if (indexes != nullptr) {
    auto stats = indexes->optimizer_statistics();
    for (const auto& st : stats) index_bytes = sat_add(index_bytes, st.estimated_bytes);
    s.index_statistics = std::make_shared<const std::vector<OptimizerIndexStatistics>>(std::move(stats));
    s.index_generation = indexes->optimizer_generation();
  } else {
    s.index_statistics = std::make_shared<const std::vector<OptimizerIndexStatistics>>();
  }
  if (temporal != nullptr) {
    auto stats = temporal->optimizer_statistics();
    for (const auto& st : stats) temporal_bytes = sat_add(temporal_bytes, st.estimated_bytes);
    s.temporal_statistics = std::make_shared<const std::vector<TemporalOptimizerColumnStatistics>>(std::move(stats));
  } else {
    s.temporal_statistics = std::make_shared<const std::vector<TemporalOptimizerColumnStatistics>>();
  }
  s.schema_generation = graph.schema_generation();
  s.count_revision = graph.revision();
  s.sampled_revision = graph.revision();
  s.node_rows = graph.node_rows();
  s.node_counts = s.sampled_node_counts;
  s.relationship_counts = s.sampled_relationship_counts;
  const auto [live_nodes, live_edges] = graph.live_counts();
  s.average_node_bytes = live_nodes == 0 ? 0 : div_ceil(node_bytes, live_nodes);
  s.average_relationship_bytes = live_edges == 0 ? 0 : div_ceil(edge_bytes, live_edges);
  s.auxiliary_bytes = sat_add(index_bytes, temporal_bytes);
  s.estimated_bytes = sat_add(sat_add(node_bytes, edge_bytes), s.auxiliary_bytes);
  s.node_properties = std::make_shared<const std::map<types::PropertyId, PropertyLayers>>(
      finalize_properties(std::move(props), s.sampled_node_counts));
  auto fanout = std::make_shared<std::map<types::RelationshipTypeId, std::array<FanoutStatistics, 3>>>();
  for (auto& [type, layers] : fan) {
    auto& out = (*fanout)[type];
    for (std::size_t l = 0; l < 3; ++l) {
      const std::uint64_t n = layers[l].relationships;
      FanoutStatistics& f = out[l];
      f.relationships = n;
      f.distinct_sources = layers[l].sources.estimate(n);
      f.distinct_targets = layers[l].targets.estimate(n);
      f.out_fanout = f.distinct_sources == 0 ? 0.0 : static_cast<double>(n) / static_cast<double>(f.distinct_sources);
      f.in_fanout = f.distinct_targets == 0 ? 0.0 : static_cast<double>(n) / static_cast<double>(f.distinct_targets);
    }
  }
  s.fanout = std::move(fanout);
  return s;
}

StatisticsSnapshot StatisticsSnapshot::count_summary(const IndexGraph& graph,
                                                     const std::array<std::uint8_t, 32>& index_generation) {
  StatisticsSnapshot s;
  s.node_properties = std::make_shared<const std::map<types::PropertyId, PropertyLayers>>();
  s.fanout = std::make_shared<const std::map<types::RelationshipTypeId, std::array<FanoutStatistics, 3>>>();
  s.index_statistics = std::make_shared<const std::vector<OptimizerIndexStatistics>>();
  s.temporal_statistics = std::make_shared<const std::vector<TemporalOptimizerColumnStatistics>>();
  s.refresh_counts(graph, index_generation);
  return s;
}

void StatisticsSnapshot::refresh_counts(const IndexGraph& graph, const std::array<std::uint8_t, 32>& generation) {
  std::tie(label_counts, relationship_type_counts) = graph.optimizer_count_generations();
  node_counts = graph.node_layer_totals();
  relationship_counts = graph.relationship_layer_totals();
  node_rows = graph.node_rows();
  count_revision = graph.revision();
  schema_generation = graph.schema_generation();
  index_generation = generation;
  const auto [live_nodes, live_edges] = graph.live_counts();
  estimated_bytes =
      sat_add(sat_add(sat_mul(average_node_bytes, live_nodes), sat_mul(average_relationship_bytes, live_edges)),
              auxiliary_bytes);
}

std::uint64_t StatisticsSnapshot::label_count(types::LabelId label, std::uint8_t mask) const {
  const LayerTriple* t = label_counts.get(map_key(0, label.value));
  return t == nullptr ? 0 : masked_count(*t, mask);
}

std::uint64_t StatisticsSnapshot::relationship_count(types::RelationshipTypeId type, std::uint8_t mask) const {
  const LayerTriple* t = relationship_type_counts.get(map_key(0, type.value));
  return t == nullptr ? 0 : masked_count(*t, mask);
}

double StatisticsSnapshot::directional_fanout(const std::vector<types::RelationshipTypeId>& types, std::uint8_t mask,
                                              bool outgoing) const {
  const std::uint64_t nodes = masked_count(node_counts, mask);
  auto listed_relationships = [&] {
    std::uint64_t n = 0;
    for (auto t : types) n = sat_add(n, relationship_count(t, mask));
    return n;
  };
  if (!types.empty() && current()) {
    std::uint64_t r = 0, d = 0;
    for (auto t : types) {
      auto it = fanout ? fanout->find(t) : decltype(fanout->end()){};
      if (!fanout || it == fanout->end()) continue;
      for (std::size_t l = 0; l < 3; ++l) {
        if (!(mask & (1u << l))) continue;
        r = sat_add(r, it->second[l].relationships);
        d = sat_add(d, outgoing ? it->second[l].distinct_sources : it->second[l].distinct_targets);
      }
    }
    if (d > 0) return static_cast<double>(r) / static_cast<double>(d);
    return nodes == 0 ? 0.0 : static_cast<double>(listed_relationships()) / static_cast<double>(nodes);
  }
  if (nodes == 0) return 0.0;
  const std::uint64_t num = types.empty() ? masked_count(relationship_counts, mask) : listed_relationships();
  return static_cast<double>(num) / static_cast<double>(nodes);
}

std::optional<PropertyStatistics> StatisticsSnapshot::node_property(types::PropertyId property,
                                                                    std::uint8_t mask) const {
  if (!node_properties) return std::nullopt;
  auto it = node_properties->find(property);
  if (it == node_properties->end()) return std::nullopt;
  return sampled_property(it->second, mask, sampled_node_counts, node_counts);
}

std::optional<PropertyStatistics> StatisticsSnapshot::sampled_property(const PropertyLayers& layers, std::uint8_t mask,
                                                                       const LayerTriple& sampled,
                                                                       const LayerTriple& now) const {
  if ((mask & 7) == 0) return std::nullopt;
  std::vector<double> pseudo;
  PropertyStatistics out;
  std::uint64_t present = 0, absent = 0, distinct = 0;
  for (std::size_t l = 0; l < 3; ++l) {
    if (!(mask & (1u << l))) continue;
    const PropertyStatistics& s = layers[l];
    const auto& h = s.histogram;
    std::uint64_t p = 0;
    const std::size_t n = std::min(h.upper_bounds.size(), h.cumulative_counts.size());
    for (std::size_t j = 0; j < n; ++j) {
      if (h.cumulative_counts[j] > p) pseudo.insert(pseudo.end(), h.cumulative_counts[j] - p, h.upper_bounds[j]);
      p = h.cumulative_counts[j];
    }
    present = sat_add(present, s.present_count);
    absent = sat_add(absent, s.absent_count);
    distinct = sat_add(distinct, s.distinct_count);
    if (s.min) out.min = out.min ? std::min(*out.min, *s.min) : *s.min;
    if (s.max) out.max = out.max ? std::max(*out.max, *s.max) : *s.max;
  }
  std::stable_sort(pseudo.begin(), pseudo.end(), f64_total_less);
  if (pseudo.size() >= 513) {
    std::vector<double> cut(512);
    const std::uint64_t n = pseudo.size();
    for (std::uint64_t i = 0; i < 512; ++i) cut[i] = pseudo[i * n / 512];
    pseudo = std::move(cut);
  }
  out.histogram = NumericHistogram::from_sorted_sample(pseudo);
  distinct = std::max<std::uint64_t>(distinct, 1);
  if (current()) {
    out.present_count = present;
    out.absent_count = absent;
    out.distinct_count = distinct;
    return out;
  }
  const std::uint64_t s_count = masked_count(sampled, mask), y = masked_count(now, mask);
  if (present == 0 || s_count == 0) return std::nullopt;
  const unsigned __int128 prod = static_cast<unsigned __int128>(present) * y;
  const unsigned __int128 q = prod / s_count + (prod % s_count != 0 ? 1 : 0);
  const std::uint64_t scaled = q > y ? y : static_cast<std::uint64_t>(q);
  out.present_count = scaled;
  out.absent_count = y - scaled;
  out.distinct_count = std::min(scaled, distinct);
  return out;
}

}  // namespace qv::graph
