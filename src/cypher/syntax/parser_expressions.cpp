// Parser core, expressions and keyword expression forms.

#include <limits>

#include "cypher/syntax/parser.h"
#include "cypher/syntax/stack_growth.h"

namespace qv::cypher {

using types::ErrorCode;

Parser::Parser(TokenList tokens)
    : tokens_(std::move(tokens.tokens)), decoded_(std::move(tokens.decoded)), text_(tokens.source) {}

const Token& Parser::current() const noexcept {
  if (position_ < tokens_.size()) return tokens_[position_];
  if (!tokens_.empty()) return tokens_.back();
  return fallback_end_;
}

const Token* Parser::token_at(std::size_t index) const noexcept {
  return index < tokens_.size() ? &tokens_[index] : nullptr;
}

void Parser::advance() noexcept {
  if (position_ < tokens_.size()) ++position_;
}

bool Parser::at_symbol(Symbol s) const noexcept {
  return position_ < tokens_.size() && tokens_[position_].is_symbol(s);
}

bool Parser::eat_word(std::string_view keyword) noexcept {
  if (position_ < tokens_.size() && is_word(tokens_[position_], keyword)) {
    advance();
    return true;
  }
  return false;
}

Result<void> Parser::expect_word(std::string_view keyword) {
  if (eat_word(keyword)) return {};
  return error("expected Cypher keyword");
}

bool Parser::peek_word_at(std::string_view keyword) const noexcept {
  auto* t = token_at(position_ + 1);
  return t && is_word(*t, keyword);
}

Result<void> Parser::expect_symbol(Symbol s) {
  if (at_symbol(s)) {
    advance();
    return {};
  }
  return error("expected Cypher punctuation");
}

Result<std::string> Parser::identifier() {
  if (position_ < tokens_.size() && tokens_[position_].kind == TokenKind::Identifier) {
    std::string name(text_of(tokens_[position_]));
    advance();
    return name;
  }
  return error("expected identifier");
}

Result<std::string> Parser::string_literal() {
  if (position_ < tokens_.size() && tokens_[position_].kind == TokenKind::String) {
    std::string value(text_of(tokens_[position_]));
    advance();
    return value;
  }
  return error("expected string literal");
}

Result<std::optional<std::uint32_t>> Parser::eat_integer_u32() {
  if (position_ >= tokens_.size() || tokens_[position_].kind != TokenKind::Integer)
    return std::optional<std::uint32_t>();
  std::uint64_t v = tokens_[position_].integer();
  advance();
  if (v > std::numeric_limits<std::uint32_t>::max()) return error("hop bound exceeds u32");
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(v));
}

Error Parser::make_error(std::string_view message) const {
  const Token& t = current();
  return syntax_error(message, t.line, t.column, t.start);
}

Error Parser::detail_error(std::string_view classifier, std::string_view detail) const {
  const Token& t = current();
  return syntax_detail_error(classifier, detail, t.line, t.column, t.start);
}

// ----- expression entry -----

Result<Expression> Parser::expression(std::uint8_t min_binding_power) {
  if (depth_ >= kMaxExpressionDepth) return types::fail(ErrorCode::QuerySyntax, "expression nesting is too deep");
  ++depth_;
  auto result = detail::with_sufficient_stack([&] { return nested_expression(min_binding_power); });
  if (depth_ > 0) --depth_;
  return result;
}

Result<Expression> Parser::existential_subquery_expression() {
  return detail::with_sufficient_stack([&] { return parse_existential_subquery_expression(); });
}

Result<Expression> Parser::predicate_expression() {
  bool saved = pattern_predicates_allowed_;
  pattern_predicates_allowed_ = true;
  auto e = expression(0);
  pattern_predicates_allowed_ = saved;
  return e;
}

bool Parser::pattern_follows(std::size_t paren_index) const noexcept {
  std::size_t open = 1;
  for (std::size_t i = paren_index + 1; i < tokens_.size(); ++i) {
    const Token& t = tokens_[i];
    if (t.kind == TokenKind::End) return false;
    if (t.is_symbol(Symbol::LeftParen)) {
      ++open;
    } else if (t.is_symbol(Symbol::RightParen)) {
      if (--open == 0) return relationship_follows_node(tokens_, i + 1);
    }
  }
  return false;
}

// ----- expressions -----

Result<Expression> Parser::nested_expression(std::uint8_t min_binding_power) {
  return operator_loop(QV_TRY(prefix_expression()), min_binding_power);
}

// The operand an operator loop starts from: a prefix operator with its
// operand, a pattern predicate, or a primary expression.
Result<Expression> Parser::prefix_expression() {
  const Token& t = current();
  if (t.is_symbol(Symbol::Plus)) {
    advance();
    return Expression::unary(UnaryOperator::Positive, QV_TRY(expression(80)));
  }
  if (t.is_symbol(Symbol::Minus)) {
    advance();
    const Token& n = current();
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (n.kind == TokenKind::Integer && n.integer() == kMinMagnitude) {
      advance();
      return Expression::integer(std::numeric_limits<std::int64_t>::min());
    }
    if (n.kind == TokenKind::Integer && n.integer() > kMinMagnitude)
      return std::unexpected(detail_error("IntegerOverflow", "integer literal is out of range"));
    return Expression::unary(UnaryOperator::Negative, QV_TRY(expression(80)));
  }
  if (t.is_symbol(Symbol::LeftParen) && pattern_predicates_allowed_ && pattern_follows(position_))
    return Expression::pattern_predicate(QV_TRY(pattern(PatternContext::Predicate)));
  if (is_word(t, "NOT")) {
    advance();
    return Expression::unary(UnaryOperator::Not, QV_TRY(expression(25)));
  }
  return primary();
}

Result<Expression> Parser::primary() {
  const Token& t = current();
  auto next_is = [&](Symbol s) {
    auto* n = token_at(position_ + 1);
    return n && n->is_symbol(s);
  };
  switch (t.kind) {
    case TokenKind::Identifier:
      if (is_word(t, "CASE")) return case_expression();
      if (is_word(t, "TRUE") || is_word(t, "FALSE")) {
        bool v = is_word(t, "TRUE");
        advance();
        return Expression::boolean(v);
      }
      if (is_word(t, "NULL")) {
        advance();
        return Expression::null();
      }
      if (is_word(t, "REDUCE") && next_is(Symbol::LeftParen)) return reduce_expression();
      if (is_word(t, "EXISTS") && next_is(Symbol::LeftBrace)) return existential_subquery_expression();
      if ((is_word(t, "ALL") || is_word(t, "ANY") || is_word(t, "NONE") || is_word(t, "SINGLE")) &&
          next_is(Symbol::LeftParen))
        return list_predicate_expression();
      return name_expression();
    case TokenKind::String: {
      Expression e = Expression::string(std::string(text_of(t)));
      advance();
      return e;
    }
    case TokenKind::Integer: {
      if (t.integer() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(detail_error("IntegerOverflow", "integer literal is out of range"));
      Expression e = Expression::integer(static_cast<std::int64_t>(t.integer()));
      advance();
      return e;
    }
    case TokenKind::Float: {
      Expression e = Expression::literal(LiteralValue::real(t.number()));
      advance();
      return e;
    }
    case TokenKind::Parameter: {
      Expression e(expr::Parameter{std::string(text_of(t))});
      advance();
      return e;
    }
    case TokenKind::Symbol:
      switch (t.symbol) {
        case Symbol::LeftParen: {
          advance();
          Expression inner = QV_TRY(expression(0));
          QV_CHECK(expect_symbol(Symbol::RightParen));
          return inner;
        }
        case Symbol::LeftBracket: return bracket_expression();
        case Symbol::LeftBrace: {
          advance();
          return Expression::map(QV_TRY(map_entries()));
        }
        case Symbol::Star: advance(); return Expression(expr::Star{});
        default: break;
      }
      break;
    case TokenKind::End: break;
  }
  return error("expected expression");
}

Result<Expression> Parser::name_expression() {
  std::string first = QV_TRY(identifier());
  auto* dot = token_at(position_);
  auto* second = token_at(position_ + 1);
  auto* paren = token_at(position_ + 2);
  bool namespaced = dot && dot->is_symbol(Symbol::Dot) && second && second->kind == TokenKind::Identifier && paren &&
                    paren->is_symbol(Symbol::LeftParen);
  // Most names are plain variables; only calls need the name vector.
  if (!namespaced && !at_symbol(Symbol::LeftParen)) return Expression::variable(std::move(first));
  std::vector<std::string> name;
  name.reserve(namespaced ? 2 : 1);
  name.push_back(std::move(first));
  if (namespaced) {
    advance();
    name.push_back(QV_TRY(identifier()));
  }
  advance();
  bool distinct = eat_word("DISTINCT");
  std::vector<Expression> args;
  if (at_symbol(Symbol::Star)) {
    advance();
    QV_CHECK(expect_symbol(Symbol::RightParen));
    args.emplace_back(expr::Star{});
  } else if (at_symbol(Symbol::RightParen)) {
    advance();
  } else {
    args = QV_TRY(expression_list());
    QV_CHECK(expect_symbol(Symbol::RightParen));
  }
  return Expression::function(std::move(name), std::move(args), distinct);
}

Result<Expression> Parser::bracket_expression() {
  advance();  // [
  if (current().kind == TokenKind::Identifier && peek_word_at("IN")) {
    expr::ListComprehension c;
    c.variable = QV_TRY(identifier());
    QV_CHECK(expect_word("IN"));
    c.list = box(QV_TRY(expression(0)));
    if (eat_word("WHERE")) c.predicate = box(QV_TRY(predicate_expression()));
    if (at_symbol(Symbol::Pipe)) {
      advance();
      c.projection = box(QV_TRY(expression(0)));
    }
    QV_CHECK(expect_symbol(Symbol::RightBracket));
    return Expression(std::move(c));
  }
  if (at_symbol(Symbol::RightBracket)) {
    advance();
    return Expression::list({});
  }
  std::size_t look = position_;
  auto* eq = token_at(position_ + 1);
  if (current().kind == TokenKind::Identifier && eq && eq->is_symbol(Symbol::Equal)) look = position_ + 2;
  auto* lp = token_at(look);
  if (lp && lp->is_symbol(Symbol::LeftParen) && pattern_follows(look)) {
    Pattern p = QV_TRY(pattern(PatternContext::Comprehension));
    if (p.steps.empty())
      return std::unexpected(
          detail_error("UnexpectedSyntax", "a pattern comprehension requires a relationship pattern"));
    std::optional<Expression> where;
    if (eat_word("WHERE")) where = QV_TRY(predicate_expression());
    QV_CHECK(expect_symbol(Symbol::Pipe));
    Expression projection = QV_TRY(expression(0));
    QV_CHECK(expect_symbol(Symbol::RightBracket));
    return Expression::pattern_comprehension(std::move(p), std::move(where), std::move(projection));
  }
  auto items = QV_TRY(expression_list());
  QV_CHECK(expect_symbol(Symbol::RightBracket));
  return Expression::list(std::move(items));
}

namespace {

struct Infix {
  std::uint8_t left_power;
  BinaryOperator op;
  int words;  // tokens to consume
  bool comparison;
};

std::optional<Infix> infix_symbol(Symbol s) {
  switch (s) {
    case Symbol::DoublePipe: return Infix{40, BinaryOperator::Concat, 1, false};
    case Symbol::Plus: return Infix{40, BinaryOperator::Add, 1, false};
    case Symbol::Minus: return Infix{40, BinaryOperator::Subtract, 1, false};
    case Symbol::Star: return Infix{50, BinaryOperator::Multiply, 1, false};
    case Symbol::Slash: return Infix{50, BinaryOperator::Divide, 1, false};
    case Symbol::Percent: return Infix{50, BinaryOperator::Modulo, 1, false};
    case Symbol::Caret: return Infix{70, BinaryOperator::Power, 1, false};
    case Symbol::Equal: return Infix{30, BinaryOperator::Equal, 1, true};
    case Symbol::NotEqual: return Infix{30, BinaryOperator::NotEqual, 1, true};
    case Symbol::Less: return Infix{30, BinaryOperator::Less, 1, true};
    case Symbol::LessOrEqual: return Infix{30, BinaryOperator::LessOrEqual, 1, true};
    case Symbol::Greater: return Infix{30, BinaryOperator::Greater, 1, true};
    case Symbol::GreaterOrEqual: return Infix{30, BinaryOperator::GreaterOrEqual, 1, true};
    case Symbol::RegexMatch: return Infix{30, BinaryOperator::RegexMatch, 1, false};
    default: return std::nullopt;
  }
}

}  // namespace

Result<Expression> Parser::operator_loop(Expression left, std::uint8_t min_binding_power) {
  std::uint64_t applied = 0;
  // The right operand of the last comparison, shared by a chained one.
  const Expression* pending = nullptr;
  for (;;) {
    if (position_ >= tokens_.size()) break;
    const Token& t = tokens_[position_];
    std::optional<Infix> infix;
    if (t.kind == TokenKind::Identifier) {
      if (is_word(t, "OR")) infix = Infix{10, BinaryOperator::Or, 1, false};
      else if (is_word(t, "XOR")) infix = Infix{15, BinaryOperator::Xor, 1, false};
      else if (is_word(t, "AND")) infix = Infix{20, BinaryOperator::And, 1, false};
      else if (is_word(t, "IN")) infix = Infix{35, BinaryOperator::In, 1, false};
      else if (is_word(t, "CONTAINS")) infix = Infix{35, BinaryOperator::Contains, 1, false};
      else if ((is_word(t, "STARTS") || is_word(t, "ENDS")) && peek_word_at("WITH"))
        infix = Infix{35, is_word(t, "STARTS") ? BinaryOperator::StartsWith : BinaryOperator::EndsWith, 2, false};
      else if (is_word(t, "IS")) {
        if (min_binding_power > 35) break;
        advance();
        bool negated = eat_word("NOT");
        QV_CHECK(expect_word("NULL"));
        left = Expression(expr::IsNull{box(std::move(left)), negated});
      } else {
        break;
      }
    } else if (t.kind == TokenKind::Symbol) {
      switch (t.symbol) {
        case Symbol::Dot: {
          advance();
          std::string key = QV_TRY(identifier());
          left = Expression(expr::Property{box(std::move(left)), std::move(key)});
          break;
        }
        case Symbol::LeftBrace: {
          advance();
          expr::MapProjection mp;
          if (at_symbol(Symbol::RightBrace)) {
            advance();
          } else {
            for (;;) {
              MapProjectionItem item;
              if (at_symbol(Symbol::Dot)) {
                advance();
                if (at_symbol(Symbol::Star)) {
                  advance();
                  item.kind = MapProjectionItem::Kind::AllProperties;
                } else {
                  item.kind = MapProjectionItem::Kind::Property;
                  item.name = QV_TRY(identifier());
                }
              } else {
                item.name = QV_TRY(identifier());
                if (at_symbol(Symbol::Colon)) {
                  advance();
                  item.kind = MapProjectionItem::Kind::Entry;
                  item.value = QV_TRY(expression(0));
                } else {
                  item.kind = MapProjectionItem::Kind::Variable;
                }
              }
              mp.items.push_back(std::move(item));
              if (at_symbol(Symbol::Comma)) {
                advance();
                continue;
              }
              QV_CHECK(expect_symbol(Symbol::RightBrace));
              break;
            }
          }
          mp.source = box(std::move(left));
          left = Expression(std::move(mp));
          break;
        }
        case Symbol::LeftBracket: {
          advance();
          if (at_symbol(Symbol::DotDot)) {
            advance();
            ExprBox end;
            if (!at_symbol(Symbol::RightBracket)) end = box(QV_TRY(expression(0)));
            QV_CHECK(expect_symbol(Symbol::RightBracket));
            left = Expression(expr::Slice{box(std::move(left)), nullptr, std::move(end)});
          } else {
            Expression first = QV_TRY(expression(0));
            if (at_symbol(Symbol::RightBracket)) {
              advance();
              left = Expression(expr::Index{box(std::move(left)), box(std::move(first))});
            } else if (at_symbol(Symbol::DotDot)) {
              advance();
              ExprBox end;
              if (!at_symbol(Symbol::RightBracket)) end = box(QV_TRY(expression(0)));
              QV_CHECK(expect_symbol(Symbol::RightBracket));
              left = Expression(expr::Slice{box(std::move(left)), box(std::move(first)), std::move(end)});
            } else {
              return error("expected Cypher punctuation");
            }
          }
          break;
        }
        case Symbol::Colon: {
          advance();
          std::vector<std::string> labels;
          labels.push_back(QV_TRY(identifier()));
          while (at_symbol(Symbol::Colon)) {
            advance();
            labels.push_back(QV_TRY(identifier()));
          }
          if (label_predicate_count_ != std::numeric_limits<std::uint64_t>::max()) ++label_predicate_count_;
          left = Expression::entity_label_predicate(std::move(left), std::move(labels));
          break;
        }
        default:
          infix = infix_symbol(t.symbol);
          if (!infix) goto done;
      }
    } else {
      break;
    }
    if (infix) {
      if (infix->left_power < min_binding_power) break;
      for (int i = 0; i < infix->words; ++i) advance();
      Expression right = QV_TRY(expression(static_cast<std::uint8_t>(infix->left_power + 1)));
      if (infix->comparison) {
        if (pending) {
          Expression shared(*pending);
          auto inner =
              std::make_unique<Expression>(expr::Binary{box(std::move(shared)), infix->op, box(std::move(right))});
          pending = std::get<expr::Binary>(inner->node).right.get();
          left = Expression(expr::Binary{box(std::move(left)), BinaryOperator::And, std::move(inner)});
        } else {
          auto rb = box(std::move(right));
          pending = rb.get();
          left = Expression(expr::Binary{box(std::move(left)), infix->op, std::move(rb)});
        }
      } else {
        pending = nullptr;
        left = Expression::binary(std::move(left), infix->op, std::move(right));
      }
    }
    if (++applied >= kMaxOperatorChain)
      return types::fail(ErrorCode::QuerySyntax, "expression operator chain is too long");
  }
done:
  return left;
}

Result<std::vector<Expression>> Parser::expression_list() {
  std::vector<Expression> out;
  out.push_back(QV_TRY(expression(0)));
  while (at_symbol(Symbol::Comma)) {
    advance();
    out.push_back(QV_TRY(expression(0)));
  }
  return out;
}

Result<std::vector<MapEntry>> Parser::map_entries() {
  std::vector<MapEntry> out;
  if (at_symbol(Symbol::RightBrace)) {
    advance();
    return out;
  }
  for (;;) {
    std::string key = QV_TRY(identifier());
    QV_CHECK(expect_symbol(Symbol::Colon));
    Expression value = QV_TRY(expression(0));
    out.push_back(MapEntry{std::move(key), std::move(value)});
    if (at_symbol(Symbol::Comma)) {
      advance();
      continue;
    }
    if (at_symbol(Symbol::RightBrace)) {
      advance();
      return out;
    }
    return error("expected Cypher punctuation");
  }
}

// ----- keyword forms -----

Result<Expression> Parser::case_expression() {
  QV_CHECK(expect_word("CASE"));
  expr::Case c;
  if (!at_word("WHEN")) c.operand = box(QV_TRY(expression(0)));
  while (eat_word("WHEN")) {
    Expression when = QV_TRY(expression(0));
    QV_CHECK(expect_word("THEN"));
    Expression then = QV_TRY(expression(0));
    c.alternatives.push_back(CaseAlternative{std::move(when), std::move(then)});
  }
  if (c.alternatives.empty()) return error("CASE requires at least one WHEN branch");
  if (eat_word("ELSE")) c.default_ = box(QV_TRY(expression(0)));
  QV_CHECK(expect_word("END"));
  return Expression(std::move(c));
}

Result<Expression> Parser::reduce_expression() {
  QV_CHECK(expect_word("REDUCE"));
  QV_CHECK(expect_symbol(Symbol::LeftParen));
  expr::Reduce r;
  r.accumulator = QV_TRY(identifier());
  QV_CHECK(expect_symbol(Symbol::Equal));
  r.initial = box(QV_TRY(expression(0)));
  QV_CHECK(expect_symbol(Symbol::Comma));
  r.variable = QV_TRY(identifier());
  QV_CHECK(expect_word("IN"));
  r.list = box(QV_TRY(expression(0)));
  QV_CHECK(expect_symbol(Symbol::Pipe));
  r.expression = box(QV_TRY(expression(0)));
  QV_CHECK(expect_symbol(Symbol::RightParen));
  return Expression(std::move(r));
}

Result<Expression> Parser::list_predicate_expression() {
  expr::ListPredicate p;
  const Token& t = current();
  if (is_word(t, "ALL")) p.kind = ListPredicateKind::All;
  else if (is_word(t, "ANY")) p.kind = ListPredicateKind::Any;
  else if (is_word(t, "NONE")) p.kind = ListPredicateKind::None;
  else if (is_word(t, "SINGLE")) p.kind = ListPredicateKind::Single;
  else return error("expected list predicate");
  advance();
  QV_CHECK(expect_symbol(Symbol::LeftParen));
  p.variable = QV_TRY(identifier());
  QV_CHECK(expect_word("IN"));
  p.list = box(QV_TRY(expression(0)));
  QV_CHECK(expect_word("WHERE"));
  p.predicate = box(QV_TRY(predicate_expression()));
  QV_CHECK(expect_symbol(Symbol::RightParen));
  return Expression(std::move(p));
}

Result<Expression> Parser::parse_existential_subquery_expression() {
  QV_CHECK(expect_word("EXISTS"));
  QV_CHECK(expect_symbol(Symbol::LeftBrace));
  auto sub = std::make_unique<ExistentialSubquery>();
  if (at_symbol(Symbol::LeftParen)) {
    clause::Match m;
    m.patterns.push_back(QV_TRY(pattern(PatternContext::Match)));
    sub->body.clauses.emplace_back(std::move(m));
    if (eat_word("WHERE")) {
      auto predicate = QV_TRY(predicate_expression());
      sub->body.clauses.emplace_back(clause::Where{std::move(predicate)});
    }
  } else {
    sub->body = QV_TRY(query_body());
  }
  QV_CHECK(expect_symbol(Symbol::RightBrace));
  if (!sub->body.unions.empty())
    return types::fail(ErrorCode::QuerySyntax,
                       "InvalidClauseComposition: UNION is not supported inside an existential subquery");
  for (const auto& c : sub->body.clauses) {
    if (std::holds_alternative<clause::Create>(c) || std::holds_alternative<clause::Merge>(c) ||
        std::holds_alternative<clause::Set>(c) || std::holds_alternative<clause::Remove>(c) ||
        std::holds_alternative<clause::Delete>(c))
      return types::fail(ErrorCode::QuerySyntax, "InvalidClauseComposition: existential subqueries are read-only");
    if (std::holds_alternative<clause::History>(c) || std::holds_alternative<clause::Window>(c) ||
        std::holds_alternative<clause::Search>(c) || std::holds_alternative<clause::Call>(c))
      return types::fail(ErrorCode::QuerySyntax,
                         "InvalidClauseComposition: clause is not supported inside an existential subquery");
  }
  return Expression(expr::Existential{std::move(sub)});
}

}  // namespace qv::cypher
