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

namespace {

// A projection that makes one row of each row: no DISTINCT, aggregate or `*`.
bool row_wise(const op::Project* p) {
  if (!p || p->extends_scope || p->projection.distinct) return false;
  return std::none_of(p->projection.items.begin(), p->projection.items.end(), [](const auto& item) {
    return item.expression.kind() == ExpressionKind::Star || expression_contains_aggregate(item.expression);
  });
}

}  // namespace

std::optional<StreamedLimit> streamed_limit(std::span<const PhysicalOperator> ops, std::size_t index) {
  const auto* match = ops[index].get<op::Match>();
  if (!match || match->optional) return std::nullopt;
  if (index > 0) {
    // Not the clause's first pattern: the walk starts at an earlier one.
    const auto* before = ops[index - 1].get<op::Match>();
    if (before && before->scope == match->scope && !before->optional) return std::nullopt;
  }
  std::size_t last = index;
  while (last + 1 < ops.size()) {
    const auto* next = ops[last + 1].get<op::Match>();
    if (!next || next->scope != match->scope || next->optional) break;
    ++last;
  }
  for (std::size_t i = index; i <= last; ++i) {
    if (!pattern_streams(ops[i].get<op::Match>()->pattern, false)) return std::nullopt;
  }
  for (std::size_t i = last + 1; i < ops.size(); ++i) {
    const auto* other = ops[i].get<op::Match>();
    if (other && other->scope == match->scope) return std::nullopt;
  }
  std::size_t at = last + 1;
  if (at < ops.size() && ops[at].kind() == PhysicalOperatorKind::CardinalityCheckpoint) ++at;
  bool filtered = false;
  for (; at < ops.size() && ops[at].kind() == PhysicalOperatorKind::Filter; ++at) filtered = true;
  if (at + 1 >= ops.size() || !row_wise(ops[at].get<op::Project>())) return std::nullopt;
  StreamedLimit out;
  // ORDER BY ... LIMIT: the heap keeps the best rows seen.
  if (const auto* top = ops[at + 1].get<op::TopK>()) {
    out.end = at + 1;
    out.top_k = top->limit;
    return out;
  }
  if (ops[at + 1].get<op::OrderBy>()) {
    std::size_t i = at + 2;
    if (i < ops.size() && row_wise(ops[i].get<op::Project>())) ++i;
    if (i < ops.size()) {
      if (const auto* s = ops[i].get<op::Skip>()) {
        out.skip = &s->count;
        ++i;
      }
    }
    const op::Limit* l = i < ops.size() ? ops[i].get<op::Limit>() : nullptr;
    if (!l) return std::nullopt;
    out.end = i;
    out.limit = &l->count;
    return out;
  }
  // A LIMIT after row-wise projections: the first rows in path order.
  if (filtered) return std::nullopt;
  for (std::size_t i = at + 1; i < ops.size(); ++i) {
    const PhysicalOperator& o = ops[i];
    if (o.kind() == PhysicalOperatorKind::CardinalityCheckpoint) continue;
    if (const auto* p = o.get<op::Project>()) {
      if (p->projection.distinct) return std::nullopt;
      for (const auto& item : p->projection.items) {
        if (expression_contains_aggregate(item.expression)) return std::nullopt;
      }
      continue;
    }
    if (const auto* s = o.get<op::Skip>(); s && !out.skip) {
      out.skip = &s->count;
      continue;
    }
    if (const auto* l = o.get<op::Limit>()) {
      out.end = i;
      out.limit = &l->count;
      return out;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace qv::cypher
