#include "cypher/resident/program_lowering.h"

#include <algorithm>
#include <string>
#include <utility>

namespace qv::cypher::resident {
namespace {

namespace x = execution;
using QExpr = x::ResidentQuantifierExpression;
using QKind = QExpr::Kind;

std::optional<x::ResidentQuantifierBinary> binary_of(BinaryOperator op, const ProgramLoweringRules& rules) {
  using B = x::ResidentQuantifierBinary;
  switch (op) {
    case BinaryOperator::Or: return rules.connectives ? std::optional(B::Or) : std::nullopt;
    case BinaryOperator::Xor: return rules.connectives ? std::optional(B::Xor) : std::nullopt;
    case BinaryOperator::And: return rules.connectives ? std::optional(B::And) : std::nullopt;
    case BinaryOperator::StartsWith: return rules.string_predicates ? std::optional(B::StartsWith) : std::nullopt;
    case BinaryOperator::EndsWith: return rules.string_predicates ? std::optional(B::EndsWith) : std::nullopt;
    case BinaryOperator::Contains: return rules.string_predicates ? std::optional(B::Contains) : std::nullopt;
    case BinaryOperator::Equal: return B::Equal;
    case BinaryOperator::NotEqual: return B::NotEqual;
    case BinaryOperator::Less: return B::Less;
    case BinaryOperator::LessOrEqual: return B::LessOrEqual;
    case BinaryOperator::Greater: return B::Greater;
    case BinaryOperator::GreaterOrEqual: return B::GreaterOrEqual;
    case BinaryOperator::Add: return B::Add;
    case BinaryOperator::Subtract: return B::Subtract;
    case BinaryOperator::Multiply: return B::Multiply;
    case BinaryOperator::Divide: return B::Divide;
    case BinaryOperator::Modulo: return B::Modulo;
    default: return std::nullopt;  // IN, =~, || and ^ have no program form
  }
}

std::optional<x::ResidentQuantifierFunction> function_of(const expr::Function& f, const ProgramLoweringRules& rules) {
  using F = x::ResidentQuantifierFunction;
  if (f.distinct) return std::nullopt;
  const BuiltinFunction b = f.builtin != BuiltinFunction::Unresolved ? f.builtin : resolve_builtin(f.name);
  if (std::find(rules.functions.begin(), rules.functions.end(), b) == rules.functions.end()) return std::nullopt;
  const std::size_t n = f.arguments.size();
  switch (b) {
    case BuiltinFunction::Coalesce: return n == 0 ? std::nullopt : std::optional(F::Coalesce);
    case BuiltinFunction::Size: return n == 1 ? std::optional(F::Size) : std::nullopt;
    case BuiltinFunction::Head: return n == 1 ? std::optional(F::Head) : std::nullopt;
    case BuiltinFunction::Tail: return n == 1 ? std::optional(F::Tail) : std::nullopt;
    case BuiltinFunction::Reverse: return n == 1 ? std::optional(F::Reverse) : std::nullopt;
    case BuiltinFunction::ToString: return n == 1 ? std::optional(F::ToString) : std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<QExpr> lower_program_expression(const Expression& e, const ProgramLoweringRules& rules,
                                              const OwnLoweringHook& own, std::size_t depth) {
  if (depth > 32) return std::nullopt;
  if (OwnLowering mine = own(e, depth); mine.handled) return std::move(mine.form);
  const auto sub = [&](const Expression& c) { return lower_program_expression(c, rules, own, depth + 1); };
  switch (e.kind()) {
    case ExpressionKind::Property: {
      const auto& p = *e.get<expr::Property>();
      if (!p.base) return std::nullopt;
      auto base = sub(*p.base);
      if (!base) return std::nullopt;
      QExpr out;
      out.kind = QKind::Property;
      out.key = p.key;
      out.children.push_back(std::move(*base));
      return out;
    }
    case ExpressionKind::List: {
      QExpr out;
      out.kind = QKind::List;
      for (const auto& item : e.get<expr::List>()->items) {
        auto q = sub(item);
        if (!q) return std::nullopt;
        out.children.push_back(std::move(*q));
      }
      return out;
    }
    case ExpressionKind::Map: {
      // Keys in order; a key written twice is the host's to resolve.
      std::vector<std::pair<std::string, QExpr>> entries;
      for (const auto& entry : e.get<expr::Map>()->entries) {
        auto q = sub(entry.value);
        if (!q) return std::nullopt;
        entries.emplace_back(entry.key, std::move(*q));
      }
      std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      QExpr out;
      out.kind = QKind::Map;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0 && entries[i - 1].first == entries[i].first) return std::nullopt;
        out.keys.push_back(entries[i].first);
        out.children.push_back(std::move(entries[i].second));
      }
      return out;
    }
    case ExpressionKind::Case: {
      if (!rules.case_expressions) return std::nullopt;
      const auto& c = *e.get<expr::Case>();
      QExpr out;
      out.kind = QKind::Case;
      if (c.operand) {
        auto q = sub(*c.operand);
        if (!q) return std::nullopt;
        out.operand = std::make_unique<QExpr>(std::move(*q));
      }
      for (const auto& alt : c.alternatives) {
        auto when = sub(alt.when);
        auto then = sub(alt.then);
        if (!when || !then) return std::nullopt;
        out.children.push_back(std::move(*when));
        out.children.push_back(std::move(*then));
      }
      if (c.default_) {
        auto q = sub(*c.default_);
        if (!q) return std::nullopt;
        out.default_ = std::make_unique<QExpr>(std::move(*q));
      }
      return out;
    }
    case ExpressionKind::Function: {
      const auto& f = *e.get<expr::Function>();
      const auto function = function_of(f, rules);
      if (!function) return std::nullopt;
      QExpr out;
      out.kind = QKind::Function;
      out.function = *function;
      for (const auto& a : f.arguments) {
        auto q = sub(a);
        if (!q) return std::nullopt;
        out.children.push_back(std::move(*q));
      }
      return out;
    }
    case ExpressionKind::Unary: {
      const auto& u = *e.get<expr::Unary>();
      if (!u.operand) return std::nullopt;
      auto q = sub(*u.operand);
      if (!q) return std::nullopt;
      QExpr out;
      out.kind = QKind::Unary;
      out.unary = static_cast<x::ResidentQuantifierUnary>(static_cast<std::uint8_t>(u.operation) + 1);
      out.children.push_back(std::move(*q));
      return out;
    }
    case ExpressionKind::Binary: {
      const auto& b = *e.get<expr::Binary>();
      const auto op = binary_of(b.operation, rules);
      if (!op || !b.left || !b.right) return std::nullopt;
      auto left = sub(*b.left);
      auto right = sub(*b.right);
      if (!left || !right) return std::nullopt;
      return QExpr::of_binary(std::move(*left), *op, std::move(*right));
    }
    case ExpressionKind::IsNull: {
      const auto& n = *e.get<expr::IsNull>();
      if (!n.expression) return std::nullopt;
      auto q = sub(*n.expression);
      if (!q) return std::nullopt;
      QExpr out;
      out.kind = QKind::IsNull;
      out.negated = n.negated;
      out.children.push_back(std::move(*q));
      return out;
    }
    default: return std::nullopt;
  }
}

}  // namespace qv::cypher::resident
