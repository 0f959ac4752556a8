#pragma once
// The planner statistics snapshot: counts per layer, label and relationship
// type, directional fanout, node property statistics with equi-depth
// histograms, the index catalog's per-index statistics and the temporal
// columns' records. Collected by one scan, or refreshed from cached counts.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "graph/index/catalog.h"
#include "graph/index/index_graph.h"
#include "graph/temporal/store.h"

namespace qv::graph {

// Keeps the 256 smallest distinct hashes inserted.
class HashSketch {
 public:
  static constexpr std::size_t kCapacity = 256;
  void insert(std::uint64_t hash);
  std::size_t size() const noexcept { return hashes_.size(); }
  std::uint64_t largest() const noexcept { return hashes_.empty() ? 0 : *hashes_.rbegin(); }
  // The distinct estimate for n counted insertions.
  std::uint64_t estimate(std::uint64_t n) const noexcept;

 private:
  std::set<std::uint64_t> hashes_;
};

struct NumericHistogram {
  std::vector<double> lower_bounds;
  std::vector<double> upper_bounds;
  std::vector<std::uint32_t> cumulative_counts;
  std::vector<std::uint32_t> distinct_counts;
  std::uint32_t sample_size = 0;

  // From values sorted by IEEE totalOrder; at most 32 buckets.
  static NumericHistogram from_sorted_sample(const std::vector<double>& sample);
  friend bool operator==(const NumericHistogram&, const NumericHistogram&) = default;
};

struct PropertyStatistics {
  std::optional<double> min;
  std::optional<double> max;
  NumericHistogram histogram;
  std::uint64_t present_count = 0;
  std::uint64_t absent_count = 0;
  std::uint64_t distinct_count = 0;

  // Fraction of `population` below (`upper`) or above the bound; absent when
  // there is nothing to estimate from.
  std::optional<double> numeric_range_selectivity(std::uint64_t population, double bound, bool inclusive,
                                                  bool upper) const;
};

class PropertyAccumulator {
 public:
  void insert(types::NodeId node, types::PropertyId property, std::uint8_t layer, const types::ScalarValue& value);
  PropertyStatistics finish(std::uint64_t live_nodes) &&;

 private:
  std::optional<double> min_, max_;
  std::uint64_t present_ = 0;
  HashSketch values_;
  std::map<std::uint64_t, double> sample_;  // priority hash → value, at most 512
};

using PropertyLayers = std::array<PropertyStatistics, 3>;
std::map<types::PropertyId, PropertyLayers> finalize_properties(
    std::map<types::PropertyId, std::array<PropertyAccumulator, 3>> accumulators, const LayerTriple& live);

struct FanoutStatistics {
  std::uint64_t relationships = 0;
  std::uint64_t distinct_sources = 0;
  std::uint64_t distinct_targets = 0;
  double out_fanout = 0.0;
  double in_fanout = 0.0;
};

// Hashes the statistics feed their sketches.
std::uint64_t endpoint_hash(types::NodeId node) noexcept;
std::uint64_t value_hash(const types::ScalarValue& value) noexcept;
std::uint64_t priority_hash(types::NodeId node, types::PropertyId property, std::uint8_t layer) noexcept;
// The count of a triple within a layer mask (bits 1, 2, 4), saturating.
std::uint64_t masked_count(const LayerTriple& t, std::uint8_t mask) noexcept;

class StatisticsSnapshot {
 public:
  static StatisticsSnapshot collect_project(const IndexGraph& graph, const TemporalStore* temporal,
                                            const IndexCatalog* indexes);
  static StatisticsSnapshot count_summary(const IndexGraph& graph,
                                          const std::array<std::uint8_t, 32>& index_generation);
  void refresh_counts(const IndexGraph& graph, const std::array<std::uint8_t, 32>& index_generation);

  bool current() const noexcept { return sampled_revision.has_value() && *sampled_revision == count_revision; }
  std::uint64_t label_count(types::LabelId label, std::uint8_t mask) const;
  std::uint64_t relationship_count(types::RelationshipTypeId type, std::uint8_t mask) const;
  double directional_fanout(const std::vector<types::RelationshipTypeId>& types, std::uint8_t mask,
                            bool outgoing) const;
  std::optional<PropertyStatistics> node_property(types::PropertyId property, std::uint8_t mask) const;
  std::optional<PropertyStatistics> sampled_property(const PropertyLayers& layers, std::uint8_t mask,
                                                     const LayerTriple& sampled, const LayerTriple& now) const;

  std::optional<std::uint64_t> sampled_revision;
  std::shared_ptr<const std::map<types::PropertyId, PropertyLayers>> node_properties;
  std::shared_ptr<const std::map<types::RelationshipTypeId, std::array<FanoutStatistics, 3>>> fanout;
  std::shared_ptr<const std::vector<OptimizerIndexStatistics>> index_statistics;
  std::shared_ptr<const std::vector<TemporalOptimizerColumnStatistics>> temporal_statistics;
  std::uint64_t count_revision = 0;
  LayerTriple sampled_node_counts{};
  LayerTriple sampled_relationship_counts{};
  std::uint64_t auxiliary_bytes = 0;
  std::array<std::uint8_t, 32> schema_generation{};
  std::array<std::uint8_t, 32> index_generation{};
  std::uint64_t estimated_bytes = 0;
  std::uint64_t average_node_bytes = 17;
  std::uint64_t average_relationship_bytes = 41;
  std::uint64_t node_rows = 0;
  LayerTriple node_counts{};
  LayerTriple relationship_counts{};
  LayerTripleMap label_counts;
  LayerTripleMap relationship_type_counts;
};

}  // namespace qv::graph
