// Label tests on nodes and relationships, and the label lists of write clauses.

#include <algorithm>

#include "cypher/exec/evaluator.h"

namespace qv::cypher::exec {

using types::ErrorCode;
using types::Result;
using types::ScalarValue;
using types::ValueKind;

namespace {

std::unexpected<types::Error> query_type(std::string message) {
  return types::fail(ErrorCode::QueryType, std::move(message));
}

ResultValue boolean(bool b) { return ResultValue(ScalarValue::boolean(b)); }

}  // namespace

Result<ResultValue> evaluate_entity_label_predicate(const Expression& subject, std::span<const Expression> names,
                                                    const Row& row, const EvalEnv& env) {
  std::vector<std::string_view> wanted;
  wanted.reserve(names.size());
  for (const auto& n : names) {
    const auto* lit = n.get<expr::Literal>();
    if (!lit || lit->value.kind() != LiteralValue::Kind::String) {
      return types::fail(ErrorCode::Internal, "entity label predicate contains a non-literal name");
    }
    wanted.push_back(lit->value.as_string());
  }
  BindingValue b = QV_TRY(evaluate_binding_with_temporal(subject, row, env));
  if (const auto* ref = b.as_node()) {
    auto node = env.view.node_dense(ref->row);
    if (!node) return query_type("node is deleted");
    for (std::string_view name : wanted) {
      auto id = env.view.label(name);
      if (!id || !node->has_label(*id)) return boolean(false);
    }
    return boolean(true);
  }
  if (const auto* ref = b.as_relationship()) {
    auto edge = env.view.edge_dense(ref->row);
    if (!edge) return query_type("relationship is deleted");
    for (std::string_view name : wanted) {
      auto id = env.view.relationship_type(name);
      if (!id || *id != edge->relationship_type()) return boolean(false);
    }
    return boolean(true);
  }
  if (b.is_absent()) return ResultValue();
  if (const ResultValue* v = b.as_value()) {
    if (v->is_null()) return ResultValue();
    if (const auto* n = v->as_node()) {
      for (std::string_view name : wanted) {
        if (std::find(n->labels.begin(), n->labels.end(), name) == n->labels.end()) return boolean(false);
      }
      return boolean(true);
    }
    if (const auto* e = v->as_relationship()) {
      for (std::string_view name : wanted) {
        if (e->relationship_type != name) return boolean(false);
      }
      return boolean(true);
    }
  }
  return query_type("InvalidArgumentType: entity label predicate requires a NODE or RELATIONSHIP");
}

Result<std::vector<std::string>> evaluate_label_names(std::span<const LabelName> labels, const Row& row,
                                                      const EvalEnv& env) {
  std::vector<std::string> out;
  for (const auto& l : labels) {
    switch (l.kind) {
      case LabelName::Kind::Static: out.push_back(l.name); break;
      case LabelName::Kind::Dynamic: {
        ResultValue v = l.expression ? QV_TRY(evaluate_with_temporal(*l.expression, row, env)) : ResultValue();
        const ScalarValue* s = v.as_scalar();
        if (!s || s->kind() != ValueKind::String) return query_type("dynamic label expression must produce a string");
        out.emplace_back(s->as_string().view());
        break;
      }
      case LabelName::Kind::DynamicAll: {
        ResultValue v = l.expression ? QV_TRY(evaluate_with_temporal(*l.expression, row, env)) : ResultValue();
        const ResultValue::List* list = v.as_list();
        if (!list) return query_type("dynamic $all label expression must produce a list");
        for (const auto& e : *list) {
          const ScalarValue* s = e.as_scalar();
          if (!s || s->kind() != ValueKind::String) return query_type("dynamic $all labels must all be strings");
          out.emplace_back(s->as_string().view());
        }
        break;
      }
    }
  }
  if (std::any_of(out.begin(), out.end(), [](const std::string& s) { return s.empty(); })) {
    return query_type("label names cannot be empty");
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace qv::cypher::exec
