#include "cypher/plan/cardinality.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "types/blake3_hash.h"
#include "graph/catalog/name_catalog.h"
#include "graph/index/statistics.h"

namespace qv::cypher {

namespace {

constexpr double kMaxFinite = std::numeric_limits<double>::max();

std::vector<types::RelationshipTypeId> resolve_types(const RelationshipPattern& rel,
                                                     const graph::NameCatalog& catalog) {
  std::vector<types::RelationshipTypeId> ids;
  ids.reserve(rel.types.size());
  for (const auto& t : rel.types)
    if (auto id = catalog.relationship_type_id(t)) ids.push_back(*id);
  return ids;
}

double fanout(const graph::StatisticsSnapshot& s, const std::vector<types::RelationshipTypeId>& types,
              std::uint8_t mask, Direction direction, bool reversed) {
  switch (direction) {
    case Direction::Outgoing: return s.directional_fanout(types, mask, !reversed);
    case Direction::Incoming: return s.directional_fanout(types, mask, reversed);
    case Direction::Undirected:
      return s.directional_fanout(types, mask, true) + s.directional_fanout(types, mask, false);
  }
  return 0.0;
}

bool close_counts(std::uint64_t a, std::uint64_t b) noexcept {
  if (a == b) return true;
  if (a == 0 || b == 0) return false;
  const auto [lo, hi] = std::minmax(a, b);
  return static_cast<double>(hi) <= static_cast<double>(lo) * kStatisticsDrift;
}

bool close_triples(const graph::LayerTriple& a, const graph::LayerTriple& b) noexcept {
  for (std::size_t l = 0; l < a.size(); ++l) {
    if (!close_counts(a[l], b[l])) return false;
  }
  return true;
}

// The same keys in both maps, each pair of triples close.
bool close_maps(const graph::LayerTripleMap& a, const graph::LayerTripleMap& b) {
  if (a.len() != b.len()) return false;
  if (a.root().get() == b.root().get()) return true;
  auto ia = a.iter();
  auto ib = b.iter();
  while (true) {
    const auto* ea = ia.next();
    const auto* eb = ib.next();
    if (ea == nullptr || eb == nullptr) return ea == eb;
    if (ea->key != eb->key || !close_triples(ea->value, eb->value)) return false;
  }
}

}  // namespace

bool cost_equivalent(const graph::StatisticsSnapshot& planned, const graph::StatisticsSnapshot& now) {
  if (&planned == &now) return true;
  // The sampled parts are shared between refreshes of one collection.
  return planned.schema_generation == now.schema_generation && planned.index_generation == now.index_generation &&
         planned.current() == now.current() && planned.sampled_revision == now.sampled_revision &&
         planned.node_properties == now.node_properties && planned.fanout == now.fanout &&
         planned.index_statistics == now.index_statistics && planned.temporal_statistics == now.temporal_statistics &&
         planned.sampled_node_counts == now.sampled_node_counts &&
         planned.sampled_relationship_counts == now.sampled_relationship_counts &&
         planned.auxiliary_bytes == now.auxiliary_bytes && planned.average_node_bytes == now.average_node_bytes &&
         planned.average_relationship_bytes == now.average_relationship_bytes &&
         close_counts(planned.node_rows, now.node_rows) && close_counts(planned.estimated_bytes, now.estimated_bytes) &&
         close_triples(planned.node_counts, now.node_counts) &&
         close_triples(planned.relationship_counts, now.relationship_counts) &&
         close_maps(planned.label_counts, now.label_counts) &&
         close_maps(planned.relationship_type_counts, now.relationship_type_counts);
}

PatternDigest pattern_digest(const Pattern& pattern) {
  std::string text = debug_string(pattern);
  types::Blake3 h;
  h.update(text.data(), text.size());
  PatternDigest out{};
  h.finalize(out);
  return out;
}

std::uint64_t node_total(const graph::StatisticsSnapshot& statistics, LayerMask mask) noexcept {
  return graph::sum_in_mask(statistics.node_counts, mask);
}

double estimate_node(const NodePattern& node, LayerMask mask, const graph::StatisticsSnapshot& statistics,
                     const graph::NameCatalog& catalog) {
  const std::uint64_t total = node_total(statistics, mask);
  if (total == 0) return 0.0;
  double e = static_cast<double>(total);
  for (const auto& label : node.labels) {
    auto id = catalog.label_id(label);
    double count = id ? static_cast<double>(statistics.label_count(*id, mask.bits)) : 0.0;
    e = std::min(e, count);
  }
  for (const auto& entry : node.properties) {
    double factor = 0.0;
    if (auto id = catalog.property_id(entry.key)) {
      if (auto summary = statistics.node_property(*id, mask.bits)) {
        const double p = static_cast<double>(summary->present_count);
        const double d = static_cast<double>(summary->distinct_count);
        if (p != 0.0 && d != 0.0) factor = p / static_cast<double>(total) / d;
      }
    }
    e *= factor;
  }
  if (!(e >= 0.0)) return 0.0;
  return e;
}

double estimate_pattern(const Pattern& pattern, LayerMask mask, const OptimizerContext& context) {
  const double budget = static_cast<double>(context.row_budget);
  if (context.observed) {
    auto it = context.observed->find(pattern_digest(pattern));
    if (it != context.observed->end()) return static_cast<double>(std::min(it->second, context.row_budget));
  }
  // Without statistics nothing is known: no rows are promised.
  if (!context.statistics || !context.catalog) return 0.0;
  const auto& stats = *context.statistics;
  const auto& catalog = *context.catalog;
  double est = estimate_node(pattern.start, mask, stats, catalog);
  const std::uint64_t total = node_total(stats, mask);
  for (const auto& step : pattern.steps) {
    const auto& rel = step.relationship;
    auto types = resolve_types(rel, catalog);
    const double f = fanout(stats, types, mask.bits, rel.direction, false);
    const double selectivity =
        total == 0 ? 0.0 : estimate_node(step.node, mask, stats, catalog) / static_cast<double>(total);
    std::uint32_t lo = 1, hi = 1;
    if (rel.variable_length) {
      lo = rel.min_hops.value_or(1);
      hi = rel.max_hops ? std::min<std::uint32_t>(*rel.max_hops, 64) : 8;
    }
    const double r = f * selectivity;
    double factor = 0.0;
    if (lo <= hi) {
      double power = 1.0;
      for (std::uint32_t k = 0; k < lo; ++k) power *= r;
      for (std::uint32_t k = lo; k <= hi; ++k) {
        factor += power;
        power *= r;
      }
    }
    est *= factor;
    if (!std::isfinite(est)) return budget;
  }
  return std::min(est, budget);
}

double pattern_directional_work(const std::vector<PatternStep>& steps, LayerMask mask,
                                const graph::StatisticsSnapshot& statistics, const graph::NameCatalog& catalog,
                                bool reversed, double start) {
  double work = start;
  auto visit = [&](const PatternStep& step) {
    auto types = resolve_types(step.relationship, catalog);
    double f = fanout(statistics, types, mask.bits, step.relationship.direction, reversed);
    if (!(f >= 0.0)) f = 0.0;
    work = work + work * f;
    if (!std::isfinite(work)) work = kMaxFinite;
  };
  if (reversed) {
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) visit(*it);
  } else {
    for (const auto& s : steps) visit(s);
  }
  return work;
}

}  // namespace qv::cypher
