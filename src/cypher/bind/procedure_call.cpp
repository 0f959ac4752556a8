#include "cypher/bind/procedure_call.h"

#include <set>

#include <fmt/format.h>

#include "cypher/syntax/expression_rules.h"

namespace qv::cypher::procedure {

namespace {

using execution::ResultValue;
using types::ErrorCode;

std::string counts_text(const std::vector<std::uint32_t>& counts) {
  std::string out;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i) out += " or ";
    out += std::to_string(counts[i]);
  }
  return out;
}

// A literal or parameter argument gives a value that can be checked now;
// anything else is left to execution.
types::Result<std::optional<ResultValue>> known_argument(const Expression& argument, const Parameters* parameters) {
  const Expression* e = &argument;
  while (auto* u = e->get<expr::Unary>()) e = u->operand.get();
  if (auto* l = e->get<expr::Literal>()) {
    const LiteralValue& v = l->value;
    switch (v.kind()) {
      case LiteralValue::Kind::Null: return ResultValue(types::ScalarValue());
      case LiteralValue::Kind::Boolean: return ResultValue(types::ScalarValue::boolean(v.as_bool()));
      case LiteralValue::Kind::Integer: return ResultValue(types::ScalarValue::integer(v.as_int()));
      case LiteralValue::Kind::Float: return ResultValue(types::ScalarValue::float_(v.as_float()));
      case LiteralValue::Kind::String: return ResultValue(types::ScalarValue::string(v.as_string()));
      case LiteralValue::Kind::Bytes:
        return ResultValue(types::ScalarValue::bytes(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(v.as_string().data()), v.as_string().size())));
    }
  }
  if (auto* p = e->get<expr::Parameter>()) {
    if (!parameters) return std::optional<ResultValue>();
    auto it = parameters->find(p->name);
    if (it == parameters->end())
      return types::fail(ErrorCode::QueryType, "MissingParameter: parameter `${}` is missing", p->name);
    return std::optional<ResultValue>(it->second);
  }
  if (e->kind() == ExpressionKind::List) return ResultValue(ResultValue::List{});
  if (e->kind() == ExpressionKind::Map) return ResultValue(ResultValue::Map{});
  return std::optional<ResultValue>();
}

}  // namespace

const std::vector<BuiltinProcedureSignature>& builtin_procedures() {
  static const std::vector<BuiltinProcedureSignature> kBuiltins = {
      {"graph.bfs", {1}, {"node", "distance"}},
      {"graph.clusteringcoefficient", {0}, {"node", "coefficient"}},
      {"graph.degree", {0}, {"node", "outDegree", "inDegree", "degree"}},
      {"graph.dfs", {1}, {"node", "order"}},
      {"graph.dijkstra", {1, 2}, {"node", "cost", "predecessor"}},
      {"graph.kcore", {0}, {"node", "core"}},
      {"graph.louvain", {0}, {"node", "community"}},
      {"graph.pagerank", {0, 3}, {"node", "score"}},
      {"graph.scc", {0}, {"node", "component"}},
      {"graph.shortestpath", {2}, {"path", "cost"}},
      {"graph.trianglecount", {0}, {"triangleCount"}},
      {"graph.wcc", {0}, {"node", "component"}},
  };
  return kBuiltins;
}

const BuiltinProcedureSignature* find_builtin(std::string_view lower_name) noexcept {
  for (const auto& b : builtin_procedures())
    if (b.name == lower_name) return &b;
  return nullptr;
}

types::Result<void> validate_known_argument(std::string_view procedure, const ProcedureField& field,
                                            const ResultValue& value) {
  if (auto* s = value.as_scalar()) {
    using VK = types::ValueKind;
    const auto t = field.type;
    switch (s->kind()) {
      case VK::Null:
        if (field.nullable) return {};
        break;
      case VK::Boolean:
        if (t == ProcedureValueType::BOOLEAN) return {};
        break;
      case VK::Integer:
        if (t == ProcedureValueType::INTEGER || t == ProcedureValueType::FLOAT || t == ProcedureValueType::NUMBER)
          return {};
        break;
      case VK::Float:
        if (t == ProcedureValueType::FLOAT || t == ProcedureValueType::NUMBER) return {};
        break;
      case VK::String:
        if (t == ProcedureValueType::STRING) return {};
        break;
      default: break;
    }
  }
  return types::fail(ErrorCode::QuerySyntax, "InvalidArgumentType: procedure {} input `{}` expects {}{}", procedure,
                     field.name, procedure_value_type_name(field.type), field.nullable ? "?" : "");
}

types::Result<ValidatedProcedure> validate_call(const CallClause& call, const ProcedureDefinitions* procedures,
                                                const Parameters* parameters) {
  const std::string name = lower_function_name(call.name);
  const ProcedureDefinition* stored = nullptr;
  const BuiltinProcedureSignature* builtin = nullptr;
  if (procedures) {
    if (auto it = procedures->find(name); it != procedures->end()) stored = &it->second;
  }
  if (!stored) {
    builtin = find_builtin(name);
    if (!builtin) return types::fail(ErrorCode::QueryType, "ProcedureNotFound: procedure `{}` is not registered", name);
  }
  for (const auto& a : call.arguments) {
    if (expression::contains_aggregate(a))
      return types::fail(ErrorCode::QuerySyntax,
                         "InvalidAggregation: procedure arguments may not contain aggregate functions");
  }
  const bool omitted = call.argument_mode == CallArgumentMode::Implicit;
  if (stored) {
    if (omitted) {
      if (parameters) {
        for (const auto& field : stored->inputs) {
          auto it = parameters->find(field.name);
          if (it == parameters->end())
            return types::fail(ErrorCode::QueryType, "MissingParameter: implicit procedure argument `${}` is missing",
                               field.name);
          QV_CHECK(validate_known_argument(stored->name, field, it->second));
        }
      }
    } else {
      if (call.arguments.size() != stored->inputs.size())
        return types::fail(ErrorCode::QuerySyntax,
                           "InvalidNumberOfArguments: procedure {} expects {} arguments, received {}", stored->name,
                           stored->inputs.size(), call.arguments.size());
      for (std::size_t i = 0; i < call.arguments.size(); ++i) {
        auto value = QV_TRY(known_argument(call.arguments[i], parameters));
        if (value) QV_CHECK(validate_known_argument(stored->name, stored->inputs[i], *value));
      }
    }
  } else {
    const auto& counts = builtin->argument_counts;
    auto accepts = [&](std::size_t n) {
      for (auto c : counts)
        if (c == n) return true;
      return false;
    };
    if (omitted) {
      if (!accepts(0))
        return types::fail(ErrorCode::QuerySyntax,
                           "InvalidArgumentPassingMode: built-in procedure inputs require explicit arguments");
    } else if (!accepts(call.arguments.size())) {
      return types::fail(ErrorCode::QueryType, "procedure {} expects {} arguments, received {}", builtin->name,
                         counts_text(counts), call.arguments.size());
    }
  }
  if (call.yield_mode != CallYieldMode::Explicit) {
    if (!call.yields.empty()) return types::fail(ErrorCode::Internal, "non-explicit procedure YIELD has named items");
  } else {
    std::set<std::string, std::less<>> yielded;
    for (const auto& item : call.yields) {
      auto* v = item.expression.get<expr::Variable>();
      if (!v) return types::fail(ErrorCode::Internal, "procedure YIELD item is not a variable");
      bool known = false;
      if (stored) {
        for (const auto& f : stored->outputs) known = known || f.name == v->name;
      } else {
        for (auto o : builtin->outputs) known = known || o == v->name;
      }
      if (!known) return types::fail(ErrorCode::QueryType, "procedure has no output `{}`", v->name);
      const std::string& bound = item.alias ? *item.alias : v->name;
      if (!yielded.insert(bound).second)
        return types::fail(ErrorCode::QuerySyntax, "VariableAlreadyBound: procedure YIELD alias `{}` is repeated",
                           bound);
    }
  }
  if (stored) return ValidatedProcedure(Stored{stored});
  return ValidatedProcedure(Builtin{builtin});
}

}  // namespace qv::cypher::procedure
