// Binding of MATCH, CREATE and MERGE patterns, pattern predicates and SET
// items: pattern variables enter the scope with their kinds, reading and
// writing patterns follow their own rules, and the schema names they mention
// are recorded.

#include <set>

#include <fmt/format.h>

#include "cypher/bind/binder.h"

namespace qv::cypher {

namespace {

using types::ErrorCode;

struct PatternBindingOwner {
  Bindings prior_bindings;
  bool has_steps = false;
  std::set<std::string, std::less<>> relationship_variables;
};

bool is_write_mode(PatternContext mode) { return mode == PatternContext::Create || mode == PatternContext::Merge; }

types::Result<void> undefined_variable(std::string_view name) {
  return types::fail(ErrorCode::QuerySyntax, "UndefinedVariable: variable `{}` is not defined", name);
}

}  // namespace

types::Result<void> Binder::bind_pattern(const Pattern& pattern, PatternContext mode) {
  const bool write = is_write_mode(mode);
  if (write && (pattern.selector.kind != PathSelector::Kind::All || pattern.mode != PathMode::DifferentRelationships))
    return types::fail(ErrorCode::QueryType, "path selectors and match modes are legal only in MATCH");
  PatternBindingOwner owner{bindings_, !pattern.steps.empty(), {}};

  auto reusable_variable = [&](const std::string& name, BindingKind kind, bool reusable) -> types::Result<void> {
    auto it = bindings_.find(name);
    if (it == bindings_.end()) {
      bindings_.emplace(name, kind);
    } else {
      const BindingKind found = it->second;
      bool accepted = found == kind;
      if (!accepted && reusable) {
        if (found == BindingKind::DynamicValue) accepted = true;
        if (found == BindingKind::Value) {
          auto shape = static_source_shapes_.find(name);
          accepted = shape != static_source_shapes_.end() && shape->second == StaticSourceShape::Null;
        }
      }
      if (!accepted)
        return types::fail(ErrorCode::QuerySyntax,
                           "VariableTypeConflict: variable `{}` is bound as {} and cannot be used as {}", name,
                           binding_kind_display(found), binding_kind_display(kind));
      it->second = kind;
    }
    static_source_shapes_.erase(name);
    static_list_shapes_.erase(name);
    return {};
  };

  auto bind_node = [&](const NodePattern& node) -> types::Result<void> {
    if (node.variable) {
      QV_CHECK(reusable_variable(*node.variable, BindingKind::Node, mode == PatternContext::Match));
      if (write) {
        auto prior = owner.prior_bindings.find(*node.variable);
        bool constrained = !owner.has_steps || !node.labels.empty() || node.property_predicate_present;
        if (prior != owner.prior_bindings.end() && prior->second == BindingKind::Node && constrained)
          return types::fail(
              ErrorCode::QuerySyntax,
              "VariableAlreadyBound: node variable `{}` was bound before this write pattern and cannot be "
              "redeclared or constrained",
              *node.variable);
      }
    }
    for (const auto& label : node.labels) dependency(DependencyKind::Label, label);
    for (const auto& entry : node.properties) {
      dependency(DependencyKind::Property, entry.key);
      QV_CHECK(bind_expression(entry.value));
    }
    return {};
  };

  QV_CHECK(bind_node(pattern.start));
  for (const auto& step : pattern.steps) {
    const RelationshipPattern& rel = step.relationship;
    if (write) {
      if (rel.variable && bindings_.contains(*rel.variable))
        return types::fail(ErrorCode::QuerySyntax, "VariableAlreadyBound: relationship variable `{}` is already bound",
                           *rel.variable);
      if (mode == PatternContext::Create && rel.direction == Direction::Undirected)
        return types::fail(ErrorCode::QuerySyntax,
                           "RequiresDirectedRelationship: CREATE relationships require exactly one direction");
      if (rel.types.size() != 1)
        return types::fail(ErrorCode::QuerySyntax,
                           "NoSingleRelationshipType: write relationships require exactly one type");
      if (rel.variable_length)
        return types::fail(ErrorCode::QuerySyntax,
                           "CreatingVarLength: write relationships must have a fixed length of one");
    }
    dependency(DependencyKind::FullRelationshipScan, "*");
    for (const auto& t : rel.types) dependency(DependencyKind::RelationshipType, t);
    if (rel.variable) {
      if (write) {
        bind_plain(*rel.variable, BindingKind::Relationship);
      } else {
        if (!owner.relationship_variables.insert(*rel.variable).second)
          return types::fail(
              ErrorCode::QuerySyntax,
              "RelationshipUniquenessViolation: relationship variable `{}` is used more than once in the "
              "same pattern",
              *rel.variable);
        QV_CHECK(reusable_variable(
            *rel.variable, rel.variable_length ? BindingKind::RelationshipList : BindingKind::Relationship, true));
      }
    }
    for (const auto& entry : rel.properties) QV_CHECK(bind_expression(entry.value));
    QV_CHECK(bind_node(step.node));
  }
  if (pattern.variable) {
    if (bindings_.contains(*pattern.variable))
      return types::fail(ErrorCode::QuerySyntax, "VariableAlreadyBound: path variable `{}` is already bound",
                         *pattern.variable);
    bind_plain(*pattern.variable, BindingKind::Path);
  }
  return {};
}

types::Result<void> Binder::bind_pattern_predicate(const Pattern& pattern) {
  if (pattern.variable)
    return types::fail(ErrorCode::QuerySyntax,
                       "UnexpectedSyntax: a named path declaration is not legal in a pattern predicate");
  if (pattern.steps.empty())
    return types::fail(ErrorCode::QuerySyntax, "InvalidArgumentType: a node value alone is not a pattern predicate");
  dependency(DependencyKind::FullNodeScan, "*");
  dependency(DependencyKind::FullRelationshipScan, "*");
  auto require = [&](const std::string& name, BindingKind kind) -> types::Result<void> {
    auto it = bindings_.find(name);
    if (it == bindings_.end()) return undefined_variable(name);
    if (it->second != kind)
      return types::fail(
          ErrorCode::QuerySyntax,
          "VariableTypeConflict: variable `{}` is bound as {} and cannot be used as {} in a pattern predicate", name,
          binding_kind_display(it->second), binding_kind_display(kind));
    return {};
  };
  auto node = [&](const NodePattern& n) -> types::Result<void> {
    if (n.variable) QV_CHECK(require(*n.variable, BindingKind::Node));
    for (const auto& label : n.labels) dependency(DependencyKind::Label, label);
    for (const auto& entry : n.properties) {
      dependency(DependencyKind::Property, entry.key);
      QV_CHECK(bind_expression(entry.value));
    }
    return {};
  };
  QV_CHECK(node(pattern.start));
  for (const auto& step : pattern.steps) {
    const auto& rel = step.relationship;
    if (rel.variable)
      QV_CHECK(require(*rel.variable, rel.variable_length ? BindingKind::RelationshipList : BindingKind::Relationship));
    for (const auto& t : rel.types) dependency(DependencyKind::RelationshipType, t);
    for (const auto& entry : rel.properties) {
      dependency(DependencyKind::Property, entry.key);
      QV_CHECK(bind_expression(entry.value));
    }
    QV_CHECK(node(step.node));
  }
  return {};
}

types::Result<void> Binder::bind_set(const SetItem& item) {
  return std::visit(
      [&](const auto& it) -> types::Result<void> {
        using T = std::decay_t<decltype(it)>;
        if constexpr (std::is_same_v<T, set_item::Property>) {
          if (!bindings_.contains(it.target.variable)) return undefined_variable(it.target.variable);
          dependency(DependencyKind::Property, it.target.property);
          QV_CHECK(bind_expression(it.value));
          if (auto shape = static_list_shape(it.value)) {
            for (auto k : *shape)
              if (k == StaticExpressionKind::List || k == StaticExpressionKind::Map)
                return types::fail(
                    ErrorCode::QueryType,
                    "InvalidPropertyType: property lists must be flat homogeneous lists of scalar values");
          }
          if (it.event_time) QV_CHECK(bind_expression(*it.event_time));
          return {};
        } else if constexpr (std::is_same_v<T, set_item::Labels>) {
          if (!bindings_.contains(it.variable)) return undefined_variable(it.variable);
          for (const auto& l : it.labels) {
            if (l.kind == LabelName::Kind::Static) {
              dependency(DependencyKind::Label, l.name);
            } else {
              if (l.expression) QV_CHECK(bind_expression(*l.expression));
              dependency(DependencyKind::Label, "*");
            }
          }
          return {};
        } else {
          if (!bindings_.contains(it.variable)) return undefined_variable(it.variable);
          return bind_expression(it.value);
        }
      },
      item);
}

}  // namespace qv::cypher
