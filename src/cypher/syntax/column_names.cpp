#include "cypher/syntax/column_names.h"

#include <charconv>
#include <cmath>

#include "cypher/syntax/pattern_calls.h"
#include "cypher/syntax/render.h"

namespace qv::cypher {

namespace {

std::string_view operator_text(BinaryOperator op) {
  static constexpr std::string_view k[] = {
      "OR",        "XOR",      "AND", "=", "<>", "<", "<=", ">", ">=", "IN", "STARTS WITH",
      "ENDS WITH", "CONTAINS", "=~",  "+", "+",  "-", "*",  "/", "%",  "^"};
  return k[static_cast<int>(op)];
}

std::string display_literal(const LiteralValue& v) {
  switch (v.kind()) {
    case LiteralValue::Kind::Null: return "null";
    case LiteralValue::Kind::Boolean: return v.as_bool() ? "true" : "false";
    case LiteralValue::Kind::Integer: return std::to_string(v.as_int());
    case LiteralValue::Kind::Float: return display_float(v.as_float());
    case LiteralValue::Kind::String: {
      std::string out = "'";
      for (char c : v.as_string()) {
        if (c == '\\') out += "\\\\";
        else if (c == '\'') out += "\\'";
        else out += c;
      }
      return out + "'";
    }
    case LiteralValue::Kind::Bytes: {
      std::string out = "0x";
      for (unsigned char c : v.as_string()) out += fmt::format("{:02x}", c);
      return out;
    }
  }
  return debug_string(v);
}

bool is_label_test(const expr::Function& f) {
  if (f.distinct || f.name.size() != 1 || f.name[0] != kEntityLabelPredicateName || f.arguments.size() < 2)
    return false;
  for (std::size_t i = 1; i < f.arguments.size(); ++i) {
    auto* l = f.arguments[i].get<expr::Literal>();
    if (!l || l->value.kind() != LiteralValue::Kind::String) return false;
  }
  return true;
}

void describe_display(const Expression& e, detail::Pieces& p) {
  auto text = [&](std::string s) { p.emplace_back(std::move(s)); };
  auto child = [&](const Expression& c) { p.emplace_back(&c); };
  auto joined = [&](const std::vector<Expression>& xs) {
    for (std::size_t i = 0; i < xs.size(); ++i) {
      if (i) text(", ");
      child(xs[i]);
    }
  };
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, expr::Literal>) text(display_literal(n.value));
        else if constexpr (std::is_same_v<T, expr::Parameter>) text("$" + n.name);
        else if constexpr (std::is_same_v<T, expr::Variable>) text(n.name);
        else if constexpr (std::is_same_v<T, expr::Property>) {
          child(*n.base);
          text("." + n.key);
        } else if constexpr (std::is_same_v<T, expr::List>) {
          text("[");
          joined(n.items);
          text("]");
        } else if constexpr (std::is_same_v<T, expr::Map>) {
          text("{");
          for (std::size_t i = 0; i < n.entries.size(); ++i) {
            text((i ? ", " : "") + n.entries[i].key + ": ");
            child(n.entries[i].value);
          }
          text("}");
        } else if constexpr (std::is_same_v<T, expr::MapProjection>) {
          child(*n.source);
          text("{");
          for (std::size_t i = 0; i < n.items.size(); ++i) {
            const auto& it = n.items[i];
            std::string sep = i ? ", " : "";
            switch (it.kind) {
              case MapProjectionItem::Kind::AllProperties: text(sep + ".*"); break;
              case MapProjectionItem::Kind::Property: text(sep + "." + it.name); break;
              case MapProjectionItem::Kind::Variable: text(sep + it.name); break;
              case MapProjectionItem::Kind::Entry:
                text(sep + it.name + ": ");
                child(*it.value);
                break;
            }
          }
          text("}");
        } else if constexpr (std::is_same_v<T, expr::Case>) {
          text("CASE");
          if (n.operand) {
            text(" ");
            child(*n.operand);
          }
          for (const auto& a : n.alternatives) {
            text(" WHEN ");
            child(a.when);
            text(" THEN ");
            child(a.then);
          }
          if (n.default_) {
            text(" ELSE ");
            child(*n.default_);
          }
          text(" END");
        } else if constexpr (std::is_same_v<T, expr::ListComprehension>) {
          text("[" + n.variable + " IN ");
          child(*n.list);
          if (n.predicate) {
            text(" WHERE ");
            child(*n.predicate);
          }
          if (n.projection) {
            text(" | ");
            child(*n.projection);
          }
          text("]");
        } else if constexpr (std::is_same_v<T, expr::Reduce>) {
          text("reduce(" + n.accumulator + " = ");
          child(*n.initial);
          text(", " + n.variable + " IN ");
          child(*n.list);
          text(" | ");
          child(*n.expression);
          text(")");
        } else if constexpr (std::is_same_v<T, expr::ListPredicate>) {
          static constexpr std::string_view words[] = {"all", "any", "none", "single"};
          text(std::string(words[static_cast<int>(n.kind)]) + "(" + n.variable + " IN ");
          child(*n.list);
          text(" WHERE ");
          child(*n.predicate);
          text(")");
        } else if constexpr (std::is_same_v<T, expr::Function>) {
          if (is_label_test(n)) {
            child(n.arguments[0]);
            for (std::size_t i = 1; i < n.arguments.size(); ++i)
              text(":" + std::string(n.arguments[i].template get<expr::Literal>()->value.as_string()));
            return;
          }
          std::string name;
          for (std::size_t i = 0; i < n.name.size(); ++i) name += (i ? "." : "") + n.name[i];
          text(name + "(" + (n.distinct ? "DISTINCT " : ""));
          joined(n.arguments);
          text(")");
        } else if constexpr (std::is_same_v<T, expr::Existential>) {
          text("EXISTS { ... }");
        } else if constexpr (std::is_same_v<T, expr::Unary>) {
          text(n.operation == UnaryOperator::Not ? "NOT " : n.operation == UnaryOperator::Positive ? "+" : "-");
          child(*n.operand);
        } else if constexpr (std::is_same_v<T, expr::Binary>) {
          child(*n.left);
          text(" " + std::string(operator_text(n.operation)) + " ");
          child(*n.right);
        } else if constexpr (std::is_same_v<T, expr::IsNull>) {
          child(*n.expression);
          text(n.negated ? " IS NOT NULL" : " IS NULL");
        } else if constexpr (std::is_same_v<T, expr::Index>) {
          child(*n.expression);
          text("[");
          child(*n.index);
          text("]");
        } else if constexpr (std::is_same_v<T, expr::Slice>) {
          child(*n.expression);
          text("[");
          if (n.start) child(*n.start);
          text("..");
          if (n.end) child(*n.end);
          text("]");
        } else {
          text("*");
        }
      },
      e.node);
}

}  // namespace

std::string display_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  // sci is [-]D[.DDD]e[+-]XX: the shortest round-trip digits and their exponent.
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exponent = std::stoi(std::string(sci.substr(epos + 1)));
  std::string out = negative ? "-" : "";
  int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string expression_display_name(const Expression& e) {
  std::string out;
  detail::render_expression(e, out, describe_display);
  return out;
}

std::string ProjectionItem::column_name() const {
  if (alias) return *alias;
  // A variable written in backticks is the variable: its column is its name.
  if (const auto* v = expression.get<expr::Variable>(); v && source_text && source_text->starts_with('`'))
    return v->name;
  if (source_text) return *source_text;
  return expression_display_name(expression);
}

}  // namespace qv::cypher
