#include "cypher/exec/multiway.h"

#include <algorithm>
#include <set>

#include "cypher/exec/resident_routes.h"

namespace qv::cypher::exec {
namespace {

using types::ErrorCode;
using types::Result;

void sort_unique(std::vector<std::uint32_t>& rows) {
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
}

std::vector<std::uint32_t> intersect(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  std::vector<std::uint32_t> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// The relationships one joined row binds per pattern; every name of a step
// is bound, since the patterns' anonymous relationships carry hidden names.
void pattern_relationships(const Row& row, const Pattern& pattern, std::vector<std::uint32_t>& out) {
  for (const auto& step : pattern.steps) {
    const BindingValue* b = step.relationship.variable ? row.get(*step.relationship.variable) : nullptr;
    if (!b) continue;
    if (const auto* r = b->as_relationship()) {
      out.push_back(r->row);
    } else if (const auto* list = b->as_list()) {
      for (const auto& item : *list) {
        if (const auto* r = item.as_relationship()) out.push_back(r->row);
      }
    }
  }
}

// Whether two different patterns bound one relationship in the row.
bool shares_relationship(const Row& row, MultiwayPatterns patterns) {
  std::vector<std::uint32_t> earlier, own;
  for (const auto& [pattern, access] : patterns) {
    own.clear();
    pattern_relationships(row, pattern, own);
    for (std::uint32_t r : own) {
      if (std::find(earlier.begin(), earlier.end(), r) != earlier.end()) return true;
    }
    earlier.insert(earlier.end(), own.begin(), own.end());
  }
  return false;
}

}  // namespace

Result<std::optional<std::uint32_t>> bound_node(const Row& row, const std::optional<std::string>& name) {
  using Answer = std::optional<std::uint32_t>;
  if (!name) return Answer();
  const BindingValue* b = row.get(*name);
  if (!b) return Answer();
  if (const auto* n = b->as_node()) return Answer(n->row);
  const ResultValue* v = b->as_value();
  if (b->is_absent() || (v && v->is_null())) return Answer();
  return types::fail(ErrorCode::QueryType, "cyclic join node variable has a non-node value");
}

Result<std::vector<std::uint32_t>> adjacency_candidates(std::uint32_t node, const PatternStep& step, bool reverse,
                                                        const Row& row, ExecutionState& state,
                                                        const ExecutionContext& context) {
  const RelationshipPattern& rel = step.relationship;
  Direction direction = rel.direction;
  if (reverse && direction == Direction::Outgoing) {
    direction = Direction::Incoming;
  } else if (reverse && direction == Direction::Incoming) {
    direction = Direction::Outgoing;
  }
  const GraphReadView& view = state.view();
  std::vector<RelationshipTypeId> types;
  for (const auto& name : rel.types) {
    if (auto id = view.relationship_type(name)) types.push_back(*id);
  }
  std::vector<std::uint32_t> out;
  if (!rel.types.empty() && types.empty()) return out;
  for (auto [r, n] : QV_TRY(expand_relationship(node, direction, state, context))) {
    auto e = view.edge_dense(r);
    if (!e) continue;
    if (!types.empty() && std::find(types.begin(), types.end(), e->relationship_type()) == types.end()) continue;
    if (!QV_TRY(relationship_properties_match(r, rel.properties, row, state, context))) continue;
    out.push_back(n);
  }
  return out;
}

Result<std::vector<std::uint32_t>> multiway_node_candidates(const std::string& name, MultiwayPatterns patterns,
                                                            const Row& row, ExecutionState& state,
                                                            const ExecutionContext& context) {
  std::vector<std::vector<std::uint32_t>> sets;
  for (const auto& [pattern, access] : patterns) {
    if (pattern.steps.empty()) continue;
    const PatternStep& first = pattern.steps.front();
    if (pattern.start.variable == name) {
      sets.push_back(QV_TRY(start_nodes(row, pattern.start, access, false, state, context)));
      if (auto end = QV_TRY(bound_node(row, first.node.variable))) {
        sets.push_back(QV_TRY(adjacency_candidates(*end, first, true, row, state, context)));
      }
    }
    if (first.node.variable == name) {
      sets.push_back(QV_TRY(start_nodes(row, first.node, ScanAccessPath{}, false, state, context)));
      if (auto start = QV_TRY(bound_node(row, pattern.start.variable))) {
        sets.push_back(QV_TRY(adjacency_candidates(*start, first, false, row, state, context)));
      }
    }
  }
  for (auto& s : sets) sort_unique(s);
  if (sets.empty()) return std::vector<std::uint32_t>{};
  if (sets.size() >= 2) {
    if (auto resident = QV_TRY(resident_intersect(sets, state, context))) return std::move(*resident);
  }
  std::stable_sort(sets.begin(), sets.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  std::vector<std::uint32_t> result = std::move(sets.front());
  for (std::size_t i = 1; i < sets.size() && !result.empty(); ++i) result = intersect(result, sets[i]);
  return result;
}

Result<void> bind_multiway_nodes(MultiwayPatterns patterns, Row row, ExecutionState& state,
                                 const ExecutionContext& context, std::vector<Row>& out) {
  QV_CHECK(types::check_execution(context));
  std::set<std::string> open;
  for (const auto& [pattern, access] : patterns) {
    if (pattern.start.variable && !row.get(*pattern.start.variable)) open.insert(*pattern.start.variable);
    if (!pattern.steps.empty()) {
      const auto& end = pattern.steps.front().node.variable;
      if (end && !row.get(*end)) open.insert(*end);
    }
  }
  if (open.empty()) {
    std::vector<Row> rows;
    rows.push_back(std::move(row));
    for (const auto& [pattern, access] : patterns) {
      rows = QV_TRY(match_pattern(std::move(rows), pattern, access, false, state, context));
      if (rows.empty()) return {};
    }
    // One relationship is bound once per joined row, across the patterns.
    for (Row& r : rows) {
      if (!shares_relationship(r, patterns)) out.push_back(std::move(r));
    }
    return {};
  }
  std::optional<std::pair<std::string, std::vector<std::uint32_t>>> chosen;
  for (const auto& name : open) {
    auto candidates = QV_TRY(multiway_node_candidates(name, patterns, row, state, context));
    if (!chosen || candidates.size() < chosen->second.size()) chosen.emplace(name, std::move(candidates));
  }
  for (std::uint32_t candidate : chosen->second) {
    QV_CHECK(types::check_execution(context));
    Row bound = row;
    bound.insert(chosen->first, BindingValue::node(candidate));
    QV_CHECK(bind_multiway_nodes(patterns, std::move(bound), state, context, out));
    if (out.size() > context.row_budget) return {};
  }
  return {};
}

}  // namespace qv::cypher::exec
