#pragma once
// Row estimates of node and path patterns and the expansion work of walking
// a path, from planner statistics and the name catalog only. They never fail:
// every lookup that finds nothing yields a defined number.

#include <array>
#include <cstdint>
#include <map>

#include "cypher/bind/binder.h"
#include "cypher/plan/physical_plan.h"

namespace qv::graph {
class NameCatalog;
class IndexCatalog;
class StatisticsSnapshot;
}  // namespace qv::graph

namespace qv::cypher {

using PatternDigest = std::array<std::uint8_t, 32>;
using ObservedCardinalities = std::map<PatternDigest, std::uint64_t>;

// The read-only context of one optimisation run.
struct OptimizerContext {
  const graph::IndexCatalog* index_catalog = nullptr;  // optional
  std::uint64_t scratch_byte_budget = UINT64_MAX;
  std::uint64_t row_budget = UINT64_MAX;
  const ObservedCardinalities* observed = nullptr;  // optional
  const graph::StatisticsSnapshot* statistics = nullptr;
  const graph::NameCatalog* catalog = nullptr;
  const Parameters* parameters = nullptr;  // optional: none means empty
  std::uint8_t backend_kind = 0;
  bool checkpoints = false;
};

// BLAKE3 of the pattern's full structural text.
PatternDigest pattern_digest(const Pattern& pattern);

std::uint64_t node_total(const graph::StatisticsSnapshot& statistics, LayerMask mask) noexcept;
double estimate_node(const NodePattern& node, LayerMask mask, const graph::StatisticsSnapshot& statistics,
                     const graph::NameCatalog& catalog);
double estimate_pattern(const Pattern& pattern, LayerMask mask, const OptimizerContext& context);
double pattern_directional_work(const std::vector<PatternStep>& steps, LayerMask mask,
                                const graph::StatisticsSnapshot& statistics, const graph::NameCatalog& catalog,
                                bool reversed, double start);

// How far apart two counts may be (as a ratio) for a plan costed with one to
// serve the other.
inline constexpr double kStatisticsDrift = 1.25;

// Whether plans costed with `planned` may serve a graph whose statistics are
// `now`: the same samples, schema and index generations, the same labels and
// relationship types counted, every count within kStatisticsDrift of the
// other and none gone from zero to non-zero or back. Statistics only steer
// cost choices (order, direction, access path among equals), so a plan made
// with such statistics gives the same rows.
bool cost_equivalent(const graph::StatisticsSnapshot& planned, const graph::StatisticsSnapshot& now);

}  // namespace qv::cypher
