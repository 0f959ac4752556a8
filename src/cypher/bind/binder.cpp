#include "cypher/bind/binder.h"

#include <array>

#include <fmt/format.h>

#include "cypher/bind/procedure_call.h"
#include "cypher/syntax/expression_rules.h"

namespace qv::cypher {

namespace {

using types::ErrorCode;

constexpr std::array<std::string_view, 9> kBindingKindText = {
    "NODE", "RELATIONSHIP", "NODE LIST", "RELATIONSHIP LIST", "VALUE LIST", "PATH", "DYNAMIC VALUE", "VALUE", "VALUE",
};

types::Result<void> undefined(std::string_view name) {
  return types::fail(ErrorCode::QuerySyntax, "UndefinedVariable: variable `{}` is not defined", name);
}

// Statements other than queries that need no capability.
bool is_free_statement(const Statement& s) {
  return std::holds_alternative<stmt::ShowTopics>(s) || std::holds_alternative<stmt::ShowQueues>(s) ||
         std::holds_alternative<stmt::ShowExchanges>(s) || std::holds_alternative<stmt::ShowConsumerLag>(s) ||
         std::holds_alternative<stmt::CheckReadOnly>(s);
}

}  // namespace

std::string_view binding_kind_display(BindingKind kind) noexcept {
  return kBindingKindText[static_cast<std::size_t>(kind)];
}

BindingKind element_binding_kind(BindingKind list) noexcept {
  switch (list) {
    case BindingKind::NodeList: return BindingKind::Node;
    case BindingKind::RelationshipList: return BindingKind::Relationship;
    case BindingKind::ValueList: return BindingKind::ElementValue;
    default: return BindingKind::DynamicValue;
  }
}

void restore_binding(Bindings& bindings, const std::string& name, std::optional<BindingKind> previous) {
  if (previous) {
    bindings.insert_or_assign(name, *previous);
  } else {
    bindings.erase(name);
  }
}

void Binder::dependency(DependencyKind kind, std::string_view name) {
  DependencyStamp stamp{kind, std::string(name)};
  dependencies_.insert(std::move(stamp));
}

std::vector<DependencyStamp> Binder::take_dependencies() {
  std::vector<DependencyStamp> out;
  out.reserve(dependencies_.size());
  while (!dependencies_.empty()) out.push_back(std::move(dependencies_.extract(dependencies_.begin()).value()));
  return out;
}

types::Result<void> Binder::require_write() const {
  if (!capabilities_.write) return types::fail(ErrorCode::AuthorizationDenied, "write capability is required");
  return {};
}

void Binder::bind_plain(const std::string& name, BindingKind kind) {
  bindings_.insert_or_assign(name, kind);
  static_source_shapes_.erase(name);
  static_list_shapes_.erase(name);
}

void Binder::bind_defined(const std::string& name, const Expression& e) {
  BindingKind kind = expression_binding_kind(e);
  StaticSourceShape shape = static_source_shape(e);
  auto list = static_list_shape(e);
  bindings_.insert_or_assign(name, kind);
  if (shape != StaticSourceShape::Unknown) {
    static_source_shapes_.insert_or_assign(name, shape);
  } else {
    static_source_shapes_.erase(name);
  }
  set_static_list_shape(name, std::move(list));
}

types::Result<void> Binder::bind_call(const CallClause& call) {
  auto validated = QV_TRY(procedure::validate_call(call, procedures_, parameters_));
  const bool builtin = std::holds_alternative<procedure::Builtin>(validated);
  if (builtin) {
    dependency(DependencyKind::FullNodeScan, "*");
    dependency(DependencyKind::FullRelationshipScan, "*");
  }
  for (const auto& a : call.arguments) QV_CHECK(bind_expression(a));
  for (const auto& item : call.yields) {
    auto* v = item.expression.get<expr::Variable>();
    if (!v) continue;
    const std::string& name = item.alias ? *item.alias : v->name;
    if (bindings_.contains(name))
      return types::fail(ErrorCode::QuerySyntax, "VariableAlreadyBound: procedure YIELD alias `{}` is already bound",
                         name);
    BindingKind kind = BindingKind::Value;
    if (builtin) {
      std::string output = lower_function_name({v->name});
      if (output == "node" || output == "predecessor") kind = BindingKind::Node;
      if (output == "relationship") kind = BindingKind::Relationship;
      if (output == "path") kind = BindingKind::Path;
    }
    bind_plain(name, kind);
  }
  return {};
}

types::Result<void> Binder::bind_clauses(const std::vector<Clause>& clauses) {
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    const Clause& c = clauses[i];
    const bool after_with = i > 0 && std::holds_alternative<clause::With>(clauses[i - 1]);
    const Clause* next = i + 1 < clauses.size() ? &clauses[i + 1] : nullptr;
    types::Result<void> r = std::visit(
        [&](const auto& cl) -> types::Result<void> {
          using T = std::decay_t<decltype(cl)>;
          if constexpr (std::is_same_v<T, clause::Match>) {
            dependency(DependencyKind::FullNodeScan, "*");
            for (const auto& p : cl.patterns) QV_CHECK(bind_pattern(p, PatternContext::Match));
            return {};
          } else if constexpr (std::is_same_v<T, clause::Where>) {
            if (after_with) return {};
            return bind_predicate_expression(cl.expression);
          } else if constexpr (std::is_same_v<T, clause::Unwind> || std::is_same_v<T, clause::For>) {
            QV_CHECK(bind_expression(cl.expression));
            bind_plain(cl.variable, element_binding_kind(expression_binding_kind(cl.expression)));
            return {};
          } else if constexpr (std::is_same_v<T, clause::Let>) {
            for (const auto& item : cl.items) {
              if (expression::contains_aggregate(item.expression))
                return types::fail(ErrorCode::QueryType, "LET does not allow aggregate expressions");
              QV_CHECK(bind_expression(item.expression));
              bind_defined(item.variable, item.expression);
            }
            return {};
          } else if constexpr (std::is_same_v<T, clause::Filter>) {
            return bind_predicate_expression(cl.expression);
          } else if constexpr (std::is_same_v<T, clause::Create>) {
            QV_CHECK(require_write());
            for (const auto& p : cl.patterns) QV_CHECK(bind_pattern(p, PatternContext::Create));
            read_only_ = false;
            return {};
          } else if constexpr (std::is_same_v<T, clause::Merge>) {
            QV_CHECK(require_write());
            QV_CHECK(bind_pattern(cl.pattern, PatternContext::Merge));
            for (const auto& s : cl.on_create) QV_CHECK(bind_set(s));
            for (const auto& s : cl.on_match) QV_CHECK(bind_set(s));
            read_only_ = false;
            return {};
          } else if constexpr (std::is_same_v<T, clause::Set>) {
            QV_CHECK(require_write());
            for (const auto& s : cl.items) QV_CHECK(bind_set(s));
            read_only_ = false;
            return {};
          } else if constexpr (std::is_same_v<T, clause::Remove>) {
            QV_CHECK(require_write());
            for (const auto& item : cl.items) {
              if (auto* p = std::get_if<remove_item::Property>(&item)) {
                if (!bindings_.contains(p->target.variable)) return undefined(p->target.variable);
                dependency(DependencyKind::Property, p->target.property);
              } else {
                const auto& labels = std::get<remove_item::Labels>(item);
                if (!bindings_.contains(labels.variable)) return undefined(labels.variable);
                for (const auto& l : labels.labels) {
                  if (l.kind == LabelName::Kind::Static) {
                    dependency(DependencyKind::Label, l.name);
                  } else {
                    if (l.expression) QV_CHECK(bind_expression(*l.expression));
                    dependency(DependencyKind::Label, "*");
                  }
                }
              }
            }
            read_only_ = false;
            return {};
          } else if constexpr (std::is_same_v<T, clause::Delete>) {
            QV_CHECK(require_write());
            for (const auto& e : cl.expressions) {
              QV_CHECK(bind_expression(e));
              StaticSourceShape shape = static_source_shape(e);
              bool not_entity = shape == StaticSourceShape::Scalar || shape == StaticSourceShape::List ||
                                shape == StaticSourceShape::Map || shape == StaticSourceShape::Temporal ||
                                shape == StaticSourceShape::Duration || e.kind() == ExpressionKind::Binary;
              if (not_entity)
                return types::fail(
                    ErrorCode::QuerySyntax,
                    "InvalidArgumentType: DELETE expression must resolve to a node, relationship, or path");
            }
            read_only_ = false;
            return {};
          } else if constexpr (std::is_same_v<T, clause::With>) {
            return bind_with(cl.projection, next);
          } else if constexpr (std::is_same_v<T, clause::Return>) {
            QV_CHECK(bind_return(cl.projection));
            if (native_execution_) {
              QV_CHECK(validate_native_deleted_return_error_precedence(clauses, i));
              QV_CHECK(validate_native_percentile_range_error_precedence(clauses));
            }
            for (const auto& item : cl.projection.items)
              if (item.alias) bind_defined(*item.alias, item.expression);
            return {};
          } else if constexpr (std::is_same_v<T, clause::OrderBy>) {
            if (after_with) return {};
            for (const auto& s : cl.items) QV_CHECK(bind_expression(s.expression));
            return {};
          } else if constexpr (std::is_same_v<T, clause::Skip>) {
            return bind_row_count_expression(cl.expression, "SKIP");
          } else if constexpr (std::is_same_v<T, clause::Limit>) {
            return bind_row_count_expression(cl.expression, "LIMIT");
          } else if constexpr (std::is_same_v<T, clause::History>) {
            if (!bindings_.contains(cl.history.target.variable)) return undefined(cl.history.target.variable);
            QV_CHECK(bind_expression(cl.history.from));
            QV_CHECK(bind_expression(cl.history.to));
            dependency(DependencyKind::Temporal, cl.history.target.property);
            bind_plain(cl.history.variable, BindingKind::Value);
            return {};
          } else if constexpr (std::is_same_v<T, clause::Window>) {
            QV_CHECK(bind_expression(cl.window.width));
            if (cl.window.every) QV_CHECK(bind_expression(*cl.window.every));
            QV_CHECK(bind_expression(cl.window.event_expression));
            if (cl.window.align) QV_CHECK(bind_expression(*cl.window.align));
            bind_plain(cl.window.variable, BindingKind::Value);
            return {};
          } else if constexpr (std::is_same_v<T, clause::Search>) {
            const auto& s = cl.search;
            if (!bindings_.contains(s.variable)) {
              BindingKind kind = BindingKind::Node;
              if (s.index == "semantic_relationships") kind = BindingKind::Relationship;
              if (s.index == "graph_semantic") kind = BindingKind::DynamicValue;
              bindings_.insert_or_assign(s.variable, kind);
            }
            QV_CHECK(bind_expression(s.input.expression));
            QV_CHECK(bind_expression(s.limit));
            dependency(DependencyKind::Index, s.index);
            if (!s.score_variable.empty()) bind_plain(s.score_variable, BindingKind::Value);
            return {};
          } else if constexpr (std::is_same_v<T, clause::Call>) {
            return bind_call(cl.call);
          } else {
            static_assert(std::is_same_v<T, clause::Finish>);
            if (next) return types::fail(ErrorCode::QueryType, "FINISH must be the final clause of a query branch");
            return {};
          }
        },
        c);
    if (!r) return r;
  }
  return {};
}

types::Result<BoundQuery> bind_internal(Query query, const ProcedureDefinitions* procedures,
                                        const Parameters* parameters, QueryCapabilities capabilities,
                                        bool native_execution) {
  Binder b(procedures, parameters, capabilities, native_execution);
  if (query.write_layer == Layer::KNOWLEDGE && !capabilities.knowledge_write)
    return types::fail(ErrorCode::LayerNotAllowed, "KNOWLEDGE write capability is required");
  if (query.write_layer == Layer::WORKSPACE && !capabilities.workspace_write)
    return types::fail(ErrorCode::LayerNotAllowed, "WORKSPACE write capability is required");
  const Statement& s = query.statement;
  if (auto* q = std::get_if<stmt::Query>(&s)) {
    QV_CHECK(b.bind_clauses(q->body.clauses));
    for (const auto& branch : q->body.unions) {
      b.clear_scope();
      QV_CHECK(b.bind_clauses(branch.body));
    }
  } else if (std::holds_alternative<stmt::ShowProjects>(s)) {
    b.dependency(DependencyKind::ProjectCatalog, "projects");
  } else if (std::holds_alternative<stmt::ShowIndexes>(s)) {
    b.dependency(DependencyKind::Index, "*");
  } else if (std::holds_alternative<stmt::ShowConstraints>(s)) {
    b.dependency(DependencyKind::Constraint, "*");
  } else if (!is_free_statement(s)) {
    if (!capabilities.schema) return types::fail(ErrorCode::AuthorizationDenied, "schema capability is required");
    b.read_only_ = false;
  }
  if (!b.read_only_ && !query.read_layers.contains(query.write_layer))
    return types::fail(ErrorCode::LayerNotAllowed, "write layer is not visible");
  BoundQuery out;
  out.dependencies = b.take_dependencies();
  out.read_only = b.read_only_;
  out.query = std::move(query);
  return out;
}

}  // namespace qv::cypher
