#include "cypher/plan/cardinality.h"

#include <cmath>
#include <limits>

#include "blake3.h"
#include "graph/catalog/name_catalog.h"
#include "graph/index/statistics.h"

namespace qv::cypher {

namespace {

constexpr double kMaxFinite = std::numeric_limits<double>::max();

std::vector<types::RelationshipTypeId> resolve_types(const RelationshipPattern& rel, const graph::NameCatalog& catalog) {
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

}  // namespace

PatternDigest pattern_digest(const Pattern& pattern) {
  std::string text = debug_string(pattern);
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, text.data(), text.size());
  PatternDigest out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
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
  const auto& stats = *context.statistics;
  const auto& catalog = *context.catalog;
  double est = estimate_node(pattern.start, mask, stats, catalog);
  const std::uint64_t total = node_total(stats, mask);
  for (const auto& step : pattern.steps) {
    const auto& rel = step.relationship;
    auto types = resolve_types(rel, catalog);
    const double f = fanout(stats, types, mask.bits, rel.direction, false);
    const double selectivity = total == 0 ? 0.0 : estimate_node(step.node, mask, stats, catalog) / static_cast<double>(total);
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
