#include "cypher/plan/streamed_counts.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "cypher/plan/expression_analysis.h"
#include "cypher/syntax/expression_rules.h"
#include "types/ascii.h"

namespace qv::cypher {

bool pattern_streams(const Pattern& pattern, bool variable) {
  if (pattern.selector.kind != PathSelector::Kind::All || pattern.steps.size() > kStreamedMaxSteps) return false;
  std::vector<std::string_view> names;
  auto named = [&](const std::optional<std::string>& name) {
    if (!name) return true;
    if (std::find(names.begin(), names.end(), *name) != names.end()) return false;
    names.push_back(*name);
    return true;
  };
  if (!named(pattern.variable) || !named(pattern.start.variable)) return false;
  for (const auto& step : pattern.steps) {
    const RelationshipPattern& rel = step.relationship;
    if ((rel.variable_length && (!variable || !rel.max_hops)) || !rel.properties.empty() ||
        !step.node.properties.empty()) {
      return false;
    }
    if (!named(rel.variable) || !named(step.node.variable)) return false;
  }
  return true;
}

bool is_plain_count(const Expression& e, const std::string*& variable) {
  variable = nullptr;
  const auto* f = e.get<expr::Function>();
  if (!f || f->distinct || f->name.size() != 1 || !types::ascii_iequals(f->name[0], "count")) return false;
  if (f->arguments.size() != 1) return false;
  const Expression& a = f->arguments[0];
  if (a.kind() == ExpressionKind::Star) return true;
  const auto* v = a.get<expr::Variable>();
  if (!v) return false;
  variable = &v->name;
  return true;
}

bool start_aggregates_only(const Projection& projection, const std::optional<std::string>& start) {
  static constexpr std::string_view kNames[] = {"count", "sum", "avg", "min", "max"};
  auto of_start = [&](const Expression& e) {
    for (const auto& name : expression_variables(e)) {
      if (!start || name != *start) return false;
    }
    return true;
  };
  bool aggregates = false;
  for (const auto& item : projection.items) {
    // A grouping key the same on every path of a start (nothing random).
    if (!expression_contains_aggregate(item.expression)) {
      if (!of_start(item.expression) || expression::contains_volatile_function(item.expression)) return false;
      continue;
    }
    aggregates = true;
    const auto* f = item.expression.get<expr::Function>();
    if (!f || f->name.size() != 1 || f->arguments.size() != 1) return false;
    if (std::none_of(std::begin(kNames), std::end(kNames),
                     [&](std::string_view n) { return types::ascii_iequals(f->name[0], n); })) {
      return false;
    }
    const Expression& a = f->arguments[0];
    if (a.kind() == ExpressionKind::Star) {
      if (!types::ascii_iequals(f->name[0], "count")) return false;
      continue;
    }
    if (expression_contains_aggregate(a) || !of_start(a)) return false;
  }
  return aggregates;
}

std::optional<std::size_t> streamed_count_projection(std::span<const PhysicalOperator> ops, std::size_t index) {
  const auto* match = ops[index].get<op::Match>();
  if (!match || match->optional || !pattern_streams(match->pattern, true)) return std::nullopt;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto* other = ops[i].get<op::Match>();
    if (i != index && other && other->scope == match->scope) return std::nullopt;
  }
  std::size_t hops = 0;
  for (const auto& step : match->pattern.steps) {
    const std::size_t most = step.relationship.variable_length ? *step.relationship.max_hops : 1;
    if (most > kStreamedMaxHops - hops) return std::nullopt;
    hops += most;
  }
  std::size_t at = index + 1;
  if (at < ops.size() && ops[at].kind() == PhysicalOperatorKind::CardinalityCheckpoint) ++at;
  const auto* project = at < ops.size() ? ops[at].get<op::Project>() : nullptr;
  if (!project || project->extends_scope || project->projection.items.empty()) return std::nullopt;
  if (!counts_only(project->projection, pattern_variables(match->pattern)) &&
      !start_aggregates_only(project->projection, match->pattern.start.variable)) {
    return std::nullopt;
  }
  return at;
}

}  // namespace qv::cypher
